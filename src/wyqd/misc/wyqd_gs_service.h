// wyqd_gs_service.h: the group peer's vote function, the handling of client
// group requests among running daemons, and the join and synchronisation of
// the daemons' registries and managers.
//
// Router (local stage x group state -> handler, for provider messages):
//   HOLD    SYNCING|RUNNING   hold: RUNNING, approve; approved -> READY
//   INIT    BIDDING           bidding (highest time stamp wins)
//   INIT    STARTUP           start-up stream (winner's registry in its vote)
//   INIT    RUNNING|SYNCING   late joiner
//   READY   RUNNING           running member: client requests (below)
//   READY   SYNCING           syncing member
//   SYNCEDI STARTUP|RUNNING   after the start-up stream
//   SYNCEDJ SYNCING|RUNNING   after the join stream
// HOLD with another state raises an assertion; any other pair quits the
// group and shuts down with 36.
//
// A client group request on a running daemon: n-phase -> the process lock
// qdgl_gs_lock taken (held to the outcome), the family's voter run, its
// code heading the vote message (1722, 1727, 0x20000004: node shutdown
// 0x80000051); approved -> the group's code compared with this daemon's
// (differs: 0x80000050), the approved message recorded against the client
// (the reply as the group gives it), the worker run (its failure under -cc:
// 0x80000050), the registry time stamp +1 for families other than 0, 5, 8;
// rejected -> the lock released.
//
// Join of a running group: the oldest member streams notification manager,
// server manager, control cache and registry to the joiner over a plain
// RPC connection (WY_INTERNALSYNCCONFIG, bounded wait); the members HOLD; the
// joiner (SYNCEDJ) brings MSCS up and proposes RUNNING.  A joiner whose
// stream failed replies first, then proposes RUNNING (the holders return to
// READY) and shuts down with 34; the oldest member rejects such a join and
// at the rejection proposes RUNNING, which the READY members (SYNCING)
// take as the group running again.  SYNCCONFIG is
// accepted only while this daemon is being synchronised (stage INIT, group
// state SYNCING or STARTUP, not ready) and from the oldest member's address
// (as this daemon saw it in its last notification before it synchronised).
//
// A member's failure during a join (group state SYNCING) ends that join:
// the READY and HOLD members set RUNNING and approve; the joiner approves
// too (its copy, when done, finds the group RUNNING: 34, and it joins
// anew), so that a dead stream source never holds the survivors up.
//
// Quorum and time limits (wyqd_quorum.h): every notification updates the
// members' view; a client request that reaches the voters of a group
// without quorum is voted 5925 and applied nowhere.  A time-limit
// announcement naming this daemon makes it leave and shut down (80, daemon
// control starts it again); one naming others makes this daemon ask for
// their one-phase expel before its next proposal; an approved expel naming
// this daemon does the same as the announcement.
//
// Threads: everything here but the server routine runs on the peer's
// dispatch thread, one notification at a time; the RUNNING proposer and the
// registry sender run on threads of their own.
#pragma once

#include "wygl_gs_peer.h"
#include "wyqd_ha_rpc_server.h"

qdgl_gs_vote_value wyqd_gs_service(qdgl_gs_peer& peer, qdgl_gs_notif& notif);
// Before the join: the quorum's configured nodes and the handling of a
// vote time limit that a member missed (the late member leaves and starts
// again; the first other member expels it, one-phase).
void wyqd_gs_service_configure(qdgl_gs_peer& peer);
// True once this daemon, late for a vote, has left the group to start
// again: a request that fails meanwhile is no reason to shut the node down.
bool wyqd_gs_service_leaving();
int wyqd_internal_sync_config(wyqd_ha_rpc_server_request& request);
// Installs the join's server routine and the connect family.
void wyqd_gs_service_install();
