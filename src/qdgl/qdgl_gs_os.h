// The seam between the core group-services wrapper and the outside: the
// client library's calls, the platform layer's sleep and the
// configuration-access name lookup.  Tests replace single entries
// through qdtest::scoped_os(qdgl_gs_os, qdgl_gs_reset_os); every entry is
// called on the thread that called the wrapper.  Replace entries only while
// no wrapper call runs.
#pragma once

#include <stdint.h>

#include "gvk.h"
#include "qdcf.h"
#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_gs_os_calls {
  int32_t (*send_message)(int32_t provider_token, const gvk_message_request_t* request);
  void (*sleep)(int ms);
  // qdcf_get_name; the result is freed with free_name.
  uint32_t (*get_name)(qdcf_name_kind kind, const char* name, char** result);
  void (*free_name)(char* name);
  // The client library's set-up, join, leave, quit, vote and timed dispatch.
  int32_t (*init)(int32_t* descriptor, int32_t socket_control, gvk_responsiveness_t* r,
                  const char* deactivate_script, gvk_responsiveness_cb_t responsiveness_cb,
                  gvk_delayed_error_cb_t delayed_error_cb, gvk_query_cb_t query_cb);
  int32_t (*join)(int32_t* provider_token, const gvk_join_request_t* request);
  int32_t (*leave)(int32_t provider_token, const gvk_leave_request_t* request);
  int32_t (*quit)();
  int32_t (*vote)(int32_t provider_token, int32_t vote_value, const gvk_state_value_t* state,
                  const gvk_provider_message_t* message, int32_t default_vote);
  int32_t (*dispatch_timed)(uint32_t timeout_ms);
};

// The calls in use (the real ones until replaced).
qdgl_gs_os_calls& qdgl_gs_os();
// Puts the real calls back.
void qdgl_gs_reset_os();

QDGL_NAMESPACE_END
