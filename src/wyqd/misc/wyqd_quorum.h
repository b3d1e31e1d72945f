// wyqd_quorum.h: whether this daemon may serve voted requests, from its
// view of the group's members.
//
// Rule: a voted request (command with WYQD_CMD_GROUP of a family that
// changes the cluster, wyqd_quorum_applies) is served only while
// the group this daemon is a member of holds a strict majority of the
// cluster's configured nodes (the distinct computer ids of qd_topology).
// At exactly half a side serves only where the resource services' shared
// disk is configured (wyqd_arbitration.h) and its partition arbitration
// names that side: the disk's cluster state map has a generation newer than
// the one it had while this daemon's group last held a majority (or, before
// that, when this daemon first read it), and its members are exactly the group's
// nodes.  The map is read again at each voted request while at half, so the
// side serves from the moment the arbitration's winners write it; the
// losing side never serves.  Without a shared disk no side serves at half:
// a 2-node cluster then serves voted requests only while both nodes are
// members.  Without quorum the
// server dispatch answers a voted request at once with WYQD_RC_NO_QUORUM
// (Win32 ERROR_CLUSTER_NO_QUORUM), nothing proposed; requests without the
// group bit (reads) and the session families are served as before.  A
// voter that finds its group without quorum votes the same code and applies
// nothing (a request proposed before the quorum was lost).  When the majority comes back the daemon rejoins as it
// always does (its registry taken from the group).
//
// The view: the distinct nodes of the providers that the group's
// notifications name, updated on the dispatch thread by
// wyqd_quorum_observe: every notification's current providers, plus the
// joiners of an approved join, less the leavers of an approved failure
// leave, leave or expel.  Each change of the verdict is traced once:
// "quorum held: N of M configured nodes are members" or "quorum lost: N of
// M configured nodes are members; voted requests are refused with 5925".
//
// Threads: wyqd_quorum_observe on the dispatch thread; wyqd_quorum_held
// and wyqd_quorum_members from any thread.
#pragma once

#include <stdint.h>

#include <vector>

#include "gvk.h"

struct wyqd_arbitration_map;

// ERROR_CLUSTER_NO_QUORUM.
constexpr uint32_t WYQD_RC_NO_QUORUM = 5925u;

// Whether the rule covers the command: the group bit, and a family that
// changes the cluster (not 0 internal, 5 notify, 8 connect: sessions and
// ports, whose tables a rejoin replaces).
bool wyqd_quorum_applies(int command);
// Configured nodes (0: unknown, then every view holds quorum).
void wyqd_quorum_configure(int configured_nodes);
// One notification of the group (its protocol, notification type and
// proposal) as the vote function receives it.
void wyqd_quorum_observe(gvk_request_t protocol, gvk_notification_type_t type,
                         const gvk_proposal_t* proposal);
// The verdict for members of configured: members * 2 > configured.
bool wyqd_quorum_rule(int members, int configured);
// The verdict at exactly half for a side (qdpa node numbers, ascending)
// given the disk's map and the generation seen while a majority was held.
bool wyqd_quorum_arbitration_rule(const std::vector<int>& side, const wyqd_arbitration_map& map,
                                  bool baseline_known, uint32_t baseline);
// The verdict now; at exactly half with a shared disk it reads the disk
// (its change traced once: "quorum held: N of M configured nodes are members
// and the shared disk's arbitration names them (generation G)" or "quorum
// lost: ... does not name them; ...").
bool wyqd_quorum_held();
// The providers of the current view, in the order first seen.
std::vector<int32_t> wyqd_quorum_members();
// Forgets the view (a new join starts from nothing).
void wyqd_quorum_reset();
