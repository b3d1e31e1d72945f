// gvk_unsubscribe: ends a subscription.
#include "gvk_internal.h"

// Ends a subscription in the local table and then tells the daemon, all inside gvk_locked_call.
// The token must be known and must belong to a subscriber; both refusals return GVK_UNKNOWN_TOKEN
// and differ in the log text.
int32_t gvk_unsubscribe(int32_t subscriber_token) {
  const uint32_t id = ID_UNSUBSCRIBE;
  gvk_trace_entry(id);
  gvk_trace(id, "subscriber_token=%lx", static_cast<unsigned long>(subscriber_token));
  return gvk_locked_call(id, [&]() -> int32_t {
    gvk_protocol_info info;
    if (get_proto_info(subscriber_token, &info) != 0) {
      gvk_log(0x0232000E, "Subscriber token %ld not found by get_proto_info().\n",
              static_cast<long>(subscriber_token));
      return GVK_UNKNOWN_TOKEN;
    }
    // Providers' tokens are found by get_proto_info too, so the flag is what keeps a provider from
    // being unsubscribed here.
    if (!(info.flags & GRP_SUBSCRIBED)) {
      gvk_log(0x0232000E, "Subscriber token %ld has not subscribed to group.\n",
              static_cast<long>(subscriber_token));
      return GVK_UNKNOWN_TOKEN;
    }
    // This comes before the write, and a failed write does not undo it.
    unsubscribe_grp_info(subscriber_token);
    char body[kgs::unsubscribe::kFixed];
    put32(body + kgs::unsubscribe::kToken, static_cast<uint32_t>(subscriber_token));
    kgs_msg_hdr header{KGS_UNSUBSCRIBE_MSG, kgs::unsubscribe::kFixed};
    int rc = write_comm(&header, body);
    if (rc != 0) {
      gvk_log(0x0332001F, "unsubscribe: RC from write_comm for message body is %lx\n",
              static_cast<unsigned long>(static_cast<uint32_t>(rc)));
      return GVK_WRITE_FAILED;
    }
    return GVK_OK;
  });
}
