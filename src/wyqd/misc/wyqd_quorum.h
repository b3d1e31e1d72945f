// wyqd_quorum.h: whether this daemon may serve voted requests, from its
// view of the group's members.
//
// Rule: a voted request (command with WYQD_CMD_GROUP of a family that
// changes the cluster, wyqd_quorum_applies) is served only while
// the group this daemon is a member of holds a strict majority of the
// cluster's configured nodes (the distinct computer ids of qd_topology).
// At exactly half no side serves: the partition arbitration of the shared
// disk is not consulted by the cluster service, so a 2-node cluster serves
// voted requests only while both nodes are members.  Without quorum the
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
bool wyqd_quorum_held();
// The providers of the current view, in the order first seen.
std::vector<int32_t> wyqd_quorum_members();
// Forgets the view (a new join starts from nothing).
void wyqd_quorum_reset();
