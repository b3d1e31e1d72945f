// gvk_join: makes the process a provider of a group.
#include "gvk_internal.h"

namespace {

// Checks a join request, reserves a group record for it and sends the request to the daemon.
// gvk_join traces the arguments before any lock is taken, then runs join under the library lock.
// The checks come before alloc_grp_info, so a request they refuse uses up no record. The record's
// token goes back to the caller and also into the message, and the callbacks are stored in the
// record before the message is written. GVK_OK means that the request was written, not that the
// group has been joined.
constexpr uint32_t kId = ID_JOIN;

// Runs before join has checked anything, so it must itself cope with a null request, null
// attributes and null names.
void trace_args(const gvk_join_request_t* r) {
  if (!gvk_tracing(kId)) return;
  if (!r) {
    gvk_trace(kId, "proposal_info == NULL");
    return;
  }
  // The instance number is cut to 16 bits, the same bits that join puts into the message.
  gvk_trace(kId, "gs_provider_instance_number = %lx gs_provider_local_name = %s",
            static_cast<unsigned long>(static_cast<uint16_t>(r->gs_provider_instance_number)),
            make_ptr_safe(r->gs_provider_local_name));
  gvk_trace(kId,
            "gs_n_phase_protocol_callback = %p\ngs_protocol_approved_callback = "
            "%p\ngs_protocol_rejected_callback = %p\ngs_protocol_announcement_callback = "
            "%p\ngs_protocol_merge_callback = %p\n",
            reinterpret_cast<void*>(r->gs_n_phase_protocol_callback),
            reinterpret_cast<void*>(r->gs_protocol_approved_callback),
            reinterpret_cast<void*>(r->gs_protocol_rejected_callback),
            reinterpret_cast<void*>(r->gs_protocol_announcement_callback),
            reinterpret_cast<void*>(r->gs_protocol_merge_callback));
  const gvk_group_attributes_t* a = r->gs_group_attributes;
  if (!a) {
    gvk_trace(kId, "gattr == NULL");
    return;
  }
  gvk_trace(
      kId,
      "gs_group_attributes = \n  gs_version=%lx gs_client_version=%lx\n  "
      "gs_batch_control=%lx gs_num_phases=%lx\n  gs_source_reflection_num_phases=%lx "
      "gs_group_default_vote=%lx\n  gs_merge_control=%lx gs_time_limit=%lx\n  "
      "gs_source_reflection_time_limit=%lx gs_group_name=%s\n  gs_source_group_name=%s",
      static_cast<unsigned long>(a->gs_version), static_cast<unsigned long>(a->gs_client_version),
      static_cast<unsigned long>(a->gs_batch_control), static_cast<unsigned long>(a->gs_num_phases),
      static_cast<unsigned long>(a->gs_source_reflection_num_phases),
      static_cast<unsigned long>(a->gs_group_default_vote),
      static_cast<unsigned long>(a->gs_merge_control), static_cast<unsigned long>(a->gs_time_limit),
      static_cast<unsigned long>(a->gs_source_reflection_time_limit),
      make_ptr_safe(a->gs_group_name), make_ptr_safe(a->gs_source_group_name));
}

// Expects the library lock to be held, as gvk_locked_call arranges. The order of the checks
// decides which code a request with several errors gets.
int32_t join(int32_t* provider_token, const gvk_join_request_t* r) {
  if (!r || !r->gs_group_attributes || !provider_token) return GVK_INVALID_ARGUMENT;
  const gvk_group_attributes_t* a = r->gs_group_attributes;
  // A merge callback is needed only when merge control is not 0.
  if (a->gs_merge_control != 0 && !r->gs_protocol_merge_callback) {
    gvk_log(0x02320007, "No Merge callback has been specified.\n");
    return GVK_INVALID_ARGUMENT;
  }
  // Only the two low bits may be set: 3 passes, while 4 leaves 4 after the mask and is refused.
  if (a->gs_batch_control & ~3u) {
    gvk_log(0x02320008, "Bad Batch Control flag has been specified.\n");
    return GVK_INVALID_ATTRIBUTES;
  }
  if (a->gs_num_phases != 1 && a->gs_num_phases != 2) {
    gvk_log(0x02320009, "Bad number of phases has been specified.\n");
    return GVK_INVALID_ATTRIBUTES;
  }
  // A null or an empty source group name both count as having no source group.
  if (a->gs_source_group_name && a->gs_source_group_name[0]) {
    gvk_log(0x02320015, "Not Supported.\n");
    return GVK_UNSUPPORTED;
  }
  if (a->gs_group_default_vote != 1 && a->gs_group_default_vote != 3) {
    gvk_log(0x0232000B, "Bad group default vote.\n");
    return GVK_INVALID_ATTRIBUTES;
  }
  if (a->gs_merge_control > 3) return GVK_INVALID_ATTRIBUTES;
  // The name limit depends on the version given at set-up: 16 characters for version 1, 32 for
  // version 2. A name of exactly that length still passes.
  size_t limit = supplicant_version() < 2 ? 16 : 32;
  const char* name = a->gs_group_name;
  if (!name || !name[0]) {
    gvk_log(0x02320016, "Not Allowed.\n");
    return GVK_NOT_ALLOWED;
  }
  if (strlen(name) > limit) {
    gvk_log(0x0232000C, "Bad group name: names is %s, length is %d.\n", name,
            static_cast<int>(limit));
    return GVK_NAME_TOO_LONG;
  }
  // enMembership is also in the list of adapter_group_name, but this test comes first, so it
  // yields GVK_NOT_ALLOWED where the other adapter names yield GVK_UNSUPPORTED.
  if (strcmp(name, "HostMembership") == 0 || strcmp(name, "enMembership") == 0) {
    gvk_log(0x02320016, "Not allowed: %s\n", name);
    return GVK_NOT_ALLOWED;
  }
  if (adapter_group_name(name)) return GVK_UNSUPPORTED;
  // A null local name is treated as an empty one, so strlen and strncpy below always get a string.
  const char* local = make_ptr_safe(r->gs_provider_local_name);
  if (strlen(local) > 16) return GVK_NAME_TOO_LONG;

  int token = alloc_grp_info();
  gvk_trace(kId, "alloc_grp_info() returned: *provider_token = %lx",
            static_cast<unsigned long>(static_cast<uint32_t>(token)));
  if (token < 0) {
    gvk_log(0x03320006, "No memory available to store group information.\n");
    return GVK_OUT_OF_MEMORY;
  }
  *provider_token = token;
  // The values follow the member order of grp_callbacks. The last slot, the subscription callback,
  // stays null because a provider does not subscribe through this call.
  grp_callbacks callbacks{r->gs_n_phase_protocol_callback,  r->gs_protocol_approved_callback,
                          r->gs_protocol_rejected_callback, r->gs_protocol_announcement_callback,
                          r->gs_protocol_merge_callback,    nullptr};
  if (store_join_callbacks(token, &callbacks) != 0) return GVK_FAILED;
  if (store_batch_attr(token, a->gs_batch_control) != 0) return GVK_FAILED;
  namespace at = kgs::join;
  // send_body zeroes the body before the lambda runs, so bytes not written here go out as 0.
  return send_body(KGS_JOIN_MSG, at::kSent, [&](char* b) {
    put32(b + at::kToken, static_cast<uint32_t>(token));
    // The order of this list is the order on the wire. Moving an entry changes which attribute the
    // daemon reads at that offset.
    const uint32_t words[at::kAttributeCount] = {
        static_cast<uint16_t>(a->gs_version),
        static_cast<uint16_t>(a->gs_sizeof_group_attributes),
        static_cast<uint16_t>(a->gs_client_version),
        a->gs_batch_control,
        a->gs_num_phases,
        a->gs_source_reflection_num_phases,
        a->gs_group_default_vote,
        a->gs_merge_control,
        a->gs_time_limit,
        a->gs_source_reflection_time_limit};
    // Each attribute takes two bytes: the first lands at kVersion, and the last listed, index 9,
    // at kVersion + 18.
    for (uint32_t i = 0; i < at::kAttributeCount; i++) put16(b + at::kVersion + 2 * i, words[i]);
    // strncpy pads a shorter name with zeros and adds no NUL to one that fills the whole field, so
    // the field has to be read by its size.
    strncpy(b + at::kGroupName, name, kgs::kGroupNameSize);
    put16(b + at::kInstance, static_cast<uint16_t>(r->gs_provider_instance_number));
    strncpy(b + at::kMemberName, local, kgs::kMemberNameSize);
  });
}

}  // namespace

int32_t gvk_join(int32_t* provider_token, const gvk_join_request_t* proposal_info) {
  gvk_trace_entry(kId);
  trace_args(proposal_info);
  return gvk_locked_call(kId, [&] { return join(provider_token, proposal_info); });
}
