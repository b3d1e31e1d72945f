// gvk_vote: the provider's vote in the current phase of a protocol.
#include "gvk_internal.h"

namespace {

// Sends a provider's vote to the daemon, with an optional new state value and an optional message.
// The token's record must show a running protocol with a vote due, and the arguments are checked
// before a body is built. The record is marked as voted after the send has succeeded, and all of
// this runs inside gvk_locked_call.
constexpr uint32_t kId = ID_VOTE;

int32_t vote(int32_t token, int32_t value, const gvk_state_value_t* state,
             const gvk_provider_message_t* message, int32_t default_value) {
  gvk_protocol_info info;
  if (get_proto_info(token, &info) != 0) {
    gvk_log(0x0232000E, "Provider token %ld not found by get_proto_info().\n",
            static_cast<long>(token));
    return GVK_UNKNOWN_TOKEN;
  }
  // Both bits must be set: a protocol that is active with no vote due is refused as well.
  if ((info.flags & (GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE)) != (GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE)) {
    gvk_log(0x0232000F, "Not in a voting protocol.\n");
    return GVK_NO_VOTE_DUE;
  }
  if (value < 1 || value > 3) {
    gvk_log(0x02320012, "Bad vote submitted.\n");
    return GVK_INVALID_ARGUMENT;
  }
  // Unlike the vote itself, the default vote may be 0, which is what a caller passes to name none
  // of the values 1 to 3.
  if (default_value < 0 || default_value > 3) {
    gvk_log(0x02320013, "Bad default vote submitted.\n");
    return GVK_INVALID_ARGUMENT;
  }
  // A null state or message counts as length 0 and is sent as a zero length field.
  long s = state ? state->gs_length : 0;
  long m = message ? message->gs_length : 0;
  if (s < 0 || m < 0 || (s && !state->gs_state) || (m && !message->gs_message) ||
      s + m + kgs::vote::kFixed > kMaxBody)
    return GVK_INVALID_ARGUMENT;
  namespace at = kgs::vote;
  // The state bytes sit in the middle of the body, so the message length and the message move back
  // with s; their offsets are computed from it.
  int32_t rc = send_body(KGS_VOTE_MSG, s + m + at::kFixed, [&](char* b) {
    fill_head(b, token, info.transient_token, info.provider);
    put32(b + at::kVote, static_cast<uint32_t>(value));
    put32(b + at::kDefaultVote, static_cast<uint32_t>(default_value));
    put32(b + at::kStateLength, static_cast<uint32_t>(s));
    if (s) memcpy(b + at::kState, state->gs_state, s);
    put32(b + at::MessageLengthAt(s), static_cast<uint32_t>(m));
    if (m) memcpy(b + at::MessageAt(s), message->gs_message, m);
  });
  // A failed send skips this, so the record is not marked as voted.
  if (rc == GVK_OK) submit_proto_vote(token);
  return rc;
}

}  // namespace

int32_t gvk_vote(int32_t provider_token, int32_t vote_value,
                 const gvk_state_value_t* proposed_state_value,
                 const gvk_provider_message_t* provider_message, int32_t default_vote_value) {
  gvk_trace_entry(kId);
  if (gvk_tracing(kId)) {
    gvk_trace(kId, "provider_token=%lx,\nvote_value=%lx,\ndefault_vote_value=%lx\n",
              static_cast<unsigned long>(provider_token), static_cast<unsigned long>(vote_value),
              static_cast<unsigned long>(default_vote_value));
    if (!proposed_state_value)
      gvk_trace(kId, "proposed_state_value = NULL\n");
    else
      gvk_trace_bytes(kId, "proposed_state_value = \n  gs_state=", proposed_state_value->gs_state,
                      proposed_state_value->gs_length);
    if (!provider_message)
      gvk_trace(kId, "provider_message = NULL\n");
    else
      gvk_trace_bytes(kId, "provider_mssage = \n  gs_message=", provider_message->gs_message,
                      provider_message->gs_length);
  }
  return gvk_locked_call(kId, [&] {
    return vote(provider_token, vote_value, proposed_state_value, provider_message,
                default_vote_value);
  });
}
