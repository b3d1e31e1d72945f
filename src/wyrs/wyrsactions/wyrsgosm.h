// wyrsgosm.h: the group-ownership machine's actions (one machine per
// cluster group on every node, named by the group's UUID, loaded from
// "wyrsgosm.smd").  The definition file routes events to them; each action
// reports its answer as the machine's return event.
//
// Transitions (smd/wyrsgosm.smd; resting states wait for an event):
//   from           event                      to             function
//   initializing   SUCCESS                    initialized    wyrsgosm_initialize
//   initializing   FAILURE                    failed         wyrsgosm_fail
//   initialized    SUCCESS                    ready          wyrscfsm_notify_initialized
//   ready          SUCCESS                    syncing        wyrscfsm_wait_for_ready
//   syncing        SYNC_APPROVED              examining      wyrsgosm_sync (proposes)
//   syncing        SYNC_COLLIDE               syncing
//   examining      OWNED/OWNED_OTHER/UNOWNED  check_owned/check_other/check_unowned
//                                                            wyrsgosm_examine_ownership
//   check_unowned  SHOULD_OWN                 getting        wyrsgosm_should_own_unowned
//                  OTHER_SHOULD_OWN, NO_POSSIBLE_OWNERS      monitor_unowned
//                  NO_POSSIBLE_LNN            mark_lnn -> monitor_unowned_lnn
//                                                            wyrsgosm_mark_unowned_lnn
//   check_owned    NO_CHANGE_OWNER            monitor_owned  wyrsgosm_should_own_owned
//                  OTHER_SHOULD_OWN           releasing
//   check_other    NO_CHANGE_OTHER_OWNER      monitor_owned_other
//                                                            wyrsgosm_should_own_owned_other
//                  OWNER_DIED                 mark_unowned -> check_unowned
//                                                            wyrsgosm_mark_unowned
//                  SHOULD_OWN                 give_wait -> getting
//                                                            wyrsgosm_wait_for_give
//   getting        SUCCESS                    get_wait       wyrsgosm_get
//   get_wait       GET_START_MINE             vote approve, outcome GET_APPROVED ->
//                                             got (wyrsgosm_get_approved) -> owning,
//                                             GET_DENIED -> denied (wyrsgosm_get_denied)
//                                             -> examining
//   get_wait       GET_COLLIDE                collide (wyrsgosm_get_collide) -> get_wait
//   owning         SUCCESS / FAILURE          monitor_owned / releasing
//                                                            wyrsgosm_notify_owned
//   releasing      SUCCESS                    giving         wyrsgosm_release_ownership
//   giving         SUCCESS                    monitor_unowned  wyrsgssm_giveup
//   monitor_owned  requests, node events      (wyrsgosm_notify_*, check_owned)
//   any            SHUTDOWN                   shutdown -> quiesced  wyrsgosm_shutdown
// In every resting state: GET_START_MINE outside get_wait is voted reject,
// a foreign GET_START is voted reject in monitor_owned (outcome: back) and
// approved elsewhere (outcome: examining); GET_COLLIDE outside get_wait ->
// wyrsgosm_get_denied -> examining.  A request that arrives while a vote
// waits for its outcome is answered 5023 once (wyrsgosm_invalid_state,
// _nodeid) and the vote goes on waiting in a twin state without action.
//
// Lock: the actions take and release the group entry's local lock as the
// table of each action says (wyrsgosm.cpp); a lock answered 4 (the machine
// unloads) gives "SHUTDOWN".
#pragma once

#include "wyrs_smact.h"

extern "C" {
int wyrsgosm_initialize(SmActionContext* ctx);
int wyrsgosm_fail(SmActionContext* ctx);
int wyrsgosm_shutdown(SmActionContext* ctx);
int wyrsgosm_sync(SmActionContext* ctx);
int wyrsgosm_get(SmActionContext* ctx);
int wyrsgosm_get_collide(SmActionContext* ctx);
int wyrsgosm_get_denied(SmActionContext* ctx);
int wyrsgosm_get_approved(SmActionContext* ctx);
int wyrsgosm_notify_owned(SmActionContext* ctx);
int wyrsgosm_release_ownership(SmActionContext* ctx);
int wyrsgosm_mark_unowned(SmActionContext* ctx);
int wyrsgosm_mark_unowned_lnn(SmActionContext* ctx);
int wyrsgosm_wait_for_give(SmActionContext* ctx);
int wyrsgosm_examine_ownership(SmActionContext* ctx);
int wyrsgosm_should_own_unowned(SmActionContext* ctx);
int wyrsgosm_should_own_owned(SmActionContext* ctx);
int wyrsgosm_should_own_owned_other(SmActionContext* ctx);
int wyrsgosm_notify_online(SmActionContext* ctx);
int wyrsgosm_notify_move(SmActionContext* ctx);
int wyrsgosm_target(SmActionContext* ctx);
int wyrsgosm_non_null_target(SmActionContext* ctx);
int wyrsgosm_notify_group_failed(SmActionContext* ctx);
int wyrsgosm_notify_group_reset(SmActionContext* ctx);
int wyrsgosm_notify_offline(SmActionContext* ctx);
int wyrsgosm_notify_resource_online(SmActionContext* ctx);
int wyrsgosm_notify_resource_offline(SmActionContext* ctx);
int wyrsgosm_notify_resource_fail(SmActionContext* ctx);
int wyrsgosm_send_rc_lnn(SmActionContext* ctx);
int wyrsgosm_send_rc_lnn_nodeid(SmActionContext* ctx);
int wyrsgosm_invalid_state(SmActionContext* ctx);
int wyrsgosm_invalid_state_nodeid(SmActionContext* ctx);
}
