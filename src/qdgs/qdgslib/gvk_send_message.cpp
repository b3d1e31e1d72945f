// gvk_send_message: proposes a provider message that every provider sees.
#include "gvk_internal.h"

// Traces the request, then passes the message to send_proposal under the library lock, which
// checks it, writes it and notes the request as submitted.
int32_t gvk_send_message(int32_t provider_token, const gvk_message_request_t* prov_msg_info) {
  const uint32_t id = ID_SEND_MESSAGE;
  const char* not_found = "Provider token %ld not found by get_proto_info().\n";
  gvk_trace_entry(id);
  if (gvk_tracing(id)) {
    gvk_trace(id, "provider_token=%lx", static_cast<unsigned long>(provider_token));
    if (!prov_msg_info) {
      gvk_trace(id, "prov_msg_info == NULL");
    } else {
      gvk_trace(id, "gs_message_request = \n  gs_num_phases=%lx gs_time_limit=%lx\n",
                static_cast<unsigned long>(prov_msg_info->gs_num_phases),
                static_cast<unsigned long>(prov_msg_info->gs_time_limit));
      gvk_trace(id, "gs_message = \n  gs_length=%lx\n",
                static_cast<unsigned long>(prov_msg_info->gs_message.gs_length));
      // The message is a counted byte string without a promised terminator, so its length has to
      // go along.
      gvk_trace_bytes(id, "  gs_message=", prov_msg_info->gs_message.gs_message,
                      prov_msg_info->gs_message.gs_length);
    }
  }
  return gvk_locked_call(id, [&]() -> int32_t {
    // The token is still looked up for a null request, so that a bad token, a group not joined or
    // a collision is reported ahead of GVK_INVALID_ARGUMENT.
    if (!prov_msg_info) {
      gvk_protocol_info info;
      int32_t rc = proposal_record(provider_token, &info, not_found);
      return rc != GVK_OK ? rc : GVK_INVALID_ARGUMENT;
    }
    // The tail of 0 adds no unused bytes after the message.
    return send_proposal(id, KGS_PROVIDER_MSG_MSG, provider_token, prov_msg_info->gs_num_phases,
                         prov_msg_info->gs_time_limit, prov_msg_info->gs_message.gs_length,
                         prov_msg_info->gs_message.gs_message, 0, not_found,
                         "Bad number of phases has been specified.\n");
  });
}
