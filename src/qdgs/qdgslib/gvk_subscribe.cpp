// gvk_subscribe: follows a group's state and membership without joining.
#include "gvk_internal.h"

namespace {

// Checks a subscription request, takes a token for it with alloc_grp_info, stores the callback
// under that token and sends the daemon one fixed-size message. Tracing comes first, outside
// gvk_locked_call; the checks, the token and the send run inside it. A request refused by a check
// uses up no token.
constexpr uint32_t kId = ID_SUBSCRIBE;

int32_t subscribe(int32_t* token_out, const gvk_subscribe_request_t* r) {
  if (!r || !token_out) return GVK_INVALID_ARGUMENT;
  // The low four bits are the valid ones: 0xF and 0 pass, 0x10 is refused.
  if (r->gs_subscription_control & ~0xFu) {
    gvk_log(0x02320014, "An invalid subscription control flag has been specified.\n");
    return GVK_INVALID_ARGUMENT;
  }
  const char* name = r->gs_subscription_group;
  if (!name || !name[0]) {
    gvk_log(0x02320016, "An invalid subscription group has been specified.\n");
    return GVK_INVALID_ARGUMENT;
  }
  if (adapter_group_name(name)) return GVK_UNSUPPORTED;
  // strlen leaves out the terminator, so under version 2 a name of 32 characters passes and one of
  // 33 is refused.
  size_t limit = supplicant_version() < 2 ? 16 : 32;
  if (strlen(name) > limit) {
    gvk_log(0x0232000C,
            "An invalid group has been specified: gs_subscription_group is %s, _testNameLength is "
            "%d\n",
            name, static_cast<int>(limit));
    return GVK_NAME_TOO_LONG;
  }
  int token = alloc_grp_info();
  gvk_trace(kId, "alloc_grp_info returned: *subscriber_token=%lx",
            static_cast<unsigned long>(static_cast<uint32_t>(token)));
  if (token < 0) {
    gvk_log(0x03320006, "There is not enough memory to store group information!\n");
    return GVK_OUT_OF_MEMORY;
  }
  *token_out = token;
  // The token has already been written to the caller here, so a later failure shows in the return
  // code alone.
  if (store_subscribe_callback(token, r->gs_subscription_callback) != 0) return GVK_FAILED;
  namespace at = kgs::subscribe;
  return send_body(KGS_SUBSCRIBE_MSG, at::kFixed, [&](char* b) {
    put32(b + at::kToken, static_cast<uint32_t>(token));
    put32(b + at::kControl, r->gs_subscription_control);
    // strncpy pads a short name with zeros; a name as long as the field is sent without a
    // terminator.
    strncpy(b + at::kGroupName, name, kgs::kGroupNameSize);
  });
}

}  // namespace

int32_t gvk_subscribe(int32_t* subscriber_token, const gvk_subscribe_request_t* sub_prop) {
  gvk_trace_entry(kId);
  if (gvk_tracing(kId)) {
    if (!sub_prop)
      gvk_trace(kId, "sub_prop == NULL");
    else
      gvk_trace(kId,
                "gs_subscribe_request = \n  gs_subscription_control = %lx\n  "
                "gs_subscription_group = %s\n  gs_subscription_callback = %p\n",
                static_cast<unsigned long>(sub_prop->gs_subscription_control),
                make_ptr_safe(sub_prop->gs_subscription_group),
                reinterpret_cast<void*>(sub_prop->gs_subscription_callback));
  }
  return gvk_locked_call(kId, [&] { return subscribe(subscriber_token, sub_prop); });
}
