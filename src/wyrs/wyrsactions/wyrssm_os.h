// wyrssm_os.h: the seams of the resource actions library wyrssm.
//
// Everything wyrssm asks of the platform that a test must be able to vary
// goes through this one table: the name of the Microsoft cluster library,
// the group-services client calls (so that a test can answer a proposal
// with 16, a vote with 20, a dispatch with 512), the local clock, the
// outside commands it runs ("net stop MVQD", the trace dump), the fatal
// end of the process, and a test-only divisor of its fixed waits.
//
// The defaults are the product's: "MSClusapi.dll", the qdgs client
// library, the engine's queue and deferred reply, CLOCK_MONOTONIC, fork/execv with an argument vector (never a
// shell) awaited, _exit, and the divisor read once from
// QD_WYRS_TIME_DIVISOR (as the engine's; 1 when unset or not a positive
// number).  A test replaces members with wyrssm_os_override for a scope;
// the table is read without a lock, so overrides are made while no other
// thread of the library runs.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "gvk.h"
#include "wyrsse_action.h"

struct wyrssm_os {
  // The library bound by wyrssm_fp_init.
  const char* ms_library = "MSClusapi.dll";
  // The group-services client (gvk.h).
  int32_t (*gvk_init)(int32_t*, int32_t, gvk_responsiveness_t*, const char*,
                      gvk_responsiveness_cb_t, gvk_delayed_error_cb_t, gvk_query_cb_t);
  int32_t (*gvk_join)(int32_t*, const gvk_join_request_t*);
  int32_t (*gvk_dispatch_timed)(uint32_t);
  int32_t (*gvk_change_state_value)(int32_t, const gvk_state_change_request_t*);
  int32_t (*gvk_send_message)(int32_t, const gvk_message_request_t*);
  int32_t (*gvk_vote)(int32_t, int32_t, const gvk_state_value_t*, const gvk_provider_message_t*,
                      int32_t);
  // Queues an event on a machine of this node's engine (SM_ACTQueueEvent).
  int (*queue_event)(const char* event, const char* machine, const char* data, int priority,
                     int purgeable);
  // Answers a deferred request of the cluster service and closes it
  // (SM_ACTSendDeferredReply): 0 sent, -1 not.
  int (*send_deferred_reply)(SmActionContext* ctx, int id, int rc, int err, const char* text);
  // Milliseconds of a monotonic clock.
  int64_t (*now_ms)();
  // Runs argv[0] (a full path) with the vector and waits: its exit status,
  // or -1 when it could not be started.
  int (*run_command)(const std::vector<std::string>& argv);
  // Ends the process with the status (never returns in the product; a
  // test's replacement may throw).
  void (*exit_process)(int status);
  // Divides the library's fixed waits (the 600 s lock wait, the 1000 ms
  // resend pace, the wait for group services); 1 in the product.
  int time_divisor;
};

// The table in force.
wyrssm_os& wyrssm_os_current();

// A scoped replacement of the whole table (restored on destruction).
class wyrssm_os_override {
 public:
  explicit wyrssm_os_override(const wyrssm_os& replacement);
  ~wyrssm_os_override();
  wyrssm_os_override(const wyrssm_os_override&) = delete;
  wyrssm_os_override& operator=(const wyrssm_os_override&) = delete;

 private:
  wyrssm_os saved_;
};

// A fixed wait of the library in milliseconds, divided by the divisor (at
// least 1 ms).
long wyrssm_scaled_ms(long ms);

// The fatal exit of the library: flushes the trace and ends the process
// with the status through the seam.
[[noreturn]] void wyrssm_fatal_exit(int status);
