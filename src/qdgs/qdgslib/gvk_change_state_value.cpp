// gvk_change_state_value: proposes a new group state value.
#include "gvk_internal.h"

// Traces the request when tracing is on, then does the real work inside gvk_locked_call, where
// send_proposal gets the phases, time limit and state bytes out of change_info. The trace runs
// before that locked call, so it makes its own null check before it reads change_info.
int32_t gvk_change_state_value(int32_t provider_token,
                               const gvk_state_change_request_t* change_info) {
  const uint32_t id = ID_CHANGE_STATE;
  gvk_trace_entry(id);
  if (gvk_tracing(id)) {
    gvk_trace(id, "provider_token=%lx", static_cast<unsigned long>(provider_token));
    if (!change_info) {
      gvk_trace(id, "change_info == NULL");
    } else {
      gvk_trace(id, "gs_state_change_request = \n  gs_num_phases=%lx gs_time_limit=%lx\n",
                static_cast<unsigned long>(change_info->gs_num_phases),
                static_cast<unsigned long>(change_info->gs_time_limit));
      gvk_trace(id, "gs_state_value = \n  gs_length=%lx\n",
                static_cast<unsigned long>(change_info->gs_state_value.gs_length));
      gvk_trace_bytes(id, "  gs_state=", change_info->gs_state_value.gs_state,
                      change_info->gs_state_value.gs_length);
    }
  }
  return gvk_locked_call(id, [&]() -> int32_t {
    // With no request to send, the token is still checked first: a failure from proposal_record is
    // returned ahead of GVK_INVALID_ARGUMENT, which is the answer only for a good token.
    if (!change_info) {
      gvk_protocol_info info;
      int32_t rc = proposal_record(provider_token, &info, "Bad provider token: %ld\n");
      return rc != GVK_OK ? rc : GVK_INVALID_ARGUMENT;
    }
    return send_proposal(id, KGS_CHANGE_STATE_MSG, provider_token, change_info->gs_num_phases,
                         change_info->gs_time_limit, change_info->gs_state_value.gs_length,
                         change_info->gs_state_value.gs_state, 4, "Bad provider token: %ld\n",
                         "Number of Phases is invalid\n");
  });
}
