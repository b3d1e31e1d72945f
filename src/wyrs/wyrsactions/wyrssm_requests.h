// wyrssm_requests.h: what every node does with the cluster requests that
// travel through the resource services' group: the LOCK, UNLOCK, PAUSE
// and RESUME state-value protocols and the provider messages (the
// router's handlers of wyrssm_gs.h, registered at load).
//
// Texts: "<WORD> <object> <request data>", the object a group machine's
// name (LOCK, UNLOCK) or a node number (PAUSE, RESUME), the request data
// ending with the request's rc text (wyrssm_rc.h); a message "<EVENT>
// <target machine> <data>".  The node that proposed answers its request:
// by "RC" with the request data queued to its own wyrsclsm, or at once
// with wyrssm_rc_reply.
//
//   protocol  outcome     every node                       the proposer
//   LOCK      n-phase     lock the entry for the proposer  (votes too)
//                         (wyrssm_lock_for_node); vote approve when it
//                         was taken or there is nothing to guard here (no
//                         entry, not in sync), reject when the wait timed
//                         out (258), failed or the machine unloads (4)
//   LOCK      approved    -                                RC
//   LOCK      rejected    unlock the entry                 answer 5
//   UNLOCK    approved    unlock the entry                 RC
//   UNLOCK    rejected    -                                answer 5
//   PAUSE     approved    node up: State 2 to the state    node not up: 5050;
//                         manager (notified when first     else "Paused" = 1
//                         provider); sleep 1000 ms         written, answer it
//   RESUME    approved    node paused: State 0 as above;   node not paused:
//                         the resumed node resumes itself  5058; else "Paused"
//                         in MSCS; NODE_RESUME to the      deleted, answer it
//                         in-sync group machines
//   PAUSE, RESUME rejected -                               answer 5
//   any       collided    -                                COLLIDE_<WORD> to
//                                                          wyrsclsm (it proposes
//                                                          again)
//
// Provider messages, approved: the event goes to the target machine of
// this node only for these pairs, anything else is traced ("Warning -
// unexpected event %s for group %s!") and dropped:
//   GROUP_START, GROUP_DELETE                           cf_sm
//   GROUP_ONLINE, _OFFLINE, _MOVE, _FAILED, _RESET,
//   RESOURCE_ONLINE, _OFFLINE, _FAIL                    a group machine, when in sync here
//   RC                                                  wyrsclsm
//   TIMESERVRESET                                       wyrstssm
// A target without an entry: the proposer answers a group or resource
// request 5013 or 5007 (the request data after the data's first word;
// GROUP_OFFLINE: the whole data).  A collided message of this node goes
// back to wyrsclsm as "COLLIDE" with its text.
//
// All of it runs on the dispatch thread (LOCK's n-phase may wait there
// while local work holds the group, at most the lock wait).
#pragma once

#include <string>

#include "gvk.h"

// The machine kind an event of a provider message may be delivered to
// (wyrssm_entry.h's kinds), -1 for an event no machine takes this way;
// for cf_sm, wyrsclsm and wyrstssm the target must also be that name.
int wyrssm_message_route(const char* event, const char* target, int kind);

// The handlers (registered at load; tests call them).
void wyrssm_message_approved(const gvk_approved_notification_t* n, const char* text, int length);
void wyrssm_message_collided(const gvk_delayed_error_notification_t* n);
