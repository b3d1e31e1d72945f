// wyrsrgsm.h: the resource-group machine's actions ("rg_" + the group UUID,
// loaded from "wyrsrgsm.smd" by the group-ownership machine).  They do the
// work in the local Microsoft cluster on the node that owns the group; the
// group-ownership machine takes the group's local lock before it passes an
// event here, and every work action releases it when done.  Actions that
// serve a cluster request report the Microsoft call's result to the node
// where the request arrived (wyrssm_rc_broadcast).
//
// Transitions (smd/wyrsrgsm.smd):
//   from                event              to                  function
//   initializing        SUCCESS            initialized         wyrsrgsm_initialize
//   initializing        FAILURE            failed              wyrsrgsm_fail
//   initialized         SUCCESS            wait_for_ownership  wyrscfsm_notify_initialized
//   wait_for_ownership  OWN                bringup -> owned    wyrsrgsm_bringup_state
//   wait_for_ownership  RELEASE            releasing
//   owned               GROUP_ONLINE ...   owned               wyrsrgsm_bring_online, ...
//   owned               RELEASE            releasing -> wait_for_ownership
//                                                              wyrsrgsm_release_ownership
//   any                 SHUTDOWN           shutdown -> quiesced  wyrsrgsm_shutdown
//
// Fixed waits (divided by the test factor, wyrssm_scaled_ms): 5000 ms after
// a successful online, offline or fail, 5000 ms between offline tries,
// 3000 ms between polls of a resource's state.  A release gives up after 24
// offline tries and counts a resource done at Offline, Failed or unknown,
// or after 40 polls, so a failed resource never holds the group's lock.
#pragma once

#include "wyrs_smact.h"

extern "C" {
int wyrsrgsm_initialize(SmActionContext* ctx);
int wyrsrgsm_bringup_state(SmActionContext* ctx);
int wyrsrgsm_bring_online(SmActionContext* ctx);
int wyrsrgsm_bring_online_no_rc(SmActionContext* ctx);
int wyrsrgsm_bring_resource_online(SmActionContext* ctx);
int wyrsrgsm_bring_offline(SmActionContext* ctx);
int wyrsrgsm_bring_resource_offline(SmActionContext* ctx);
int wyrsrgsm_fail_resource(SmActionContext* ctx);
int wyrsrgsm_release_ownership(SmActionContext* ctx);
int wyrsrgsm_shutdown(SmActionContext* ctx);
int wyrsrgsm_fail(SmActionContext* ctx);
}

// Limits of a release (tests read them).
enum { WYRSRGSM_OFFLINE_TRIES = 24, WYRSRGSM_STATE_POLLS = 40 };
