// gvk_leave: asks for the provider's own departure from its group.
#include "gvk_internal.h"

namespace {

// Sends the daemon a provider's request to leave its group. leave runs under the library lock:
// proposal_record finds the record and makes sure that no other protocol is under way, the message
// is built from the tokens copied out of that record, and the request is noted once it is written.
constexpr uint32_t kId = ID_LEAVE;

int32_t leave(int32_t token, const gvk_leave_request_t* r) {
  gvk_protocol_info info;
  // The token is checked before the request pointer, so an unknown token with a null request gives
  // GVK_UNKNOWN_TOKEN.
  int32_t rc = proposal_record(token, &info, "Provider token %ld not found by get_proto_info().\n");
  if (rc != GVK_OK) return rc;
  if (!r) return GVK_INVALID_ARGUMENT;
  if (r->gs_num_phases != 1 && r->gs_num_phases != 2) {
    gvk_log(0x02320009, "Bad number of phases has been specified.\n");
    return GVK_INVALID_ARGUMENT;
  }
  rc = send_body(KGS_LEAVE_MSG, kgs::leave::kFixed, [&](char* b) {
    fill_head(b, token, info.current_token, info.provider);
    put32(b + kgs::proposal::kPhases, r->gs_num_phases);
    put16(b + kgs::proposal::kTimeLimit, r->gs_time_limit);
    put32(b + kgs::leave::kCode, r->gs_leave_code);
  });
  // Noted only after a successful write, so a request that never went out is not recorded as
  // submitted.
  if (rc == GVK_OK) submit_proto_request(token);
  return rc;
}

}  // namespace

int32_t gvk_leave(int32_t provider_token, const gvk_leave_request_t* leave_info) {
  gvk_trace_entry(kId);
  if (gvk_tracing(kId)) {
    gvk_trace(kId, "provider_token=%lx", static_cast<unsigned long>(provider_token));
    if (!leave_info)
      gvk_trace(kId, "leave_info == NULL");
    else
      gvk_trace(kId,
                "gs_leave_request = \n  gs_num_phases=%lx gs_time_limit=%lx\n  gs_leave_code=%lx\n",
                static_cast<unsigned long>(leave_info->gs_num_phases),
                static_cast<unsigned long>(leave_info->gs_time_limit),
                static_cast<unsigned long>(leave_info->gs_leave_code));
  }
  return gvk_locked_call(kId, [&] { return leave(provider_token, leave_info); });
}
