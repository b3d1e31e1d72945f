// gvk_query: asks the daemon for a text report of its state.
#include "gvk_internal.h"

// Checks the detail flags and the mask, then sends both with the target to the daemon under the
// library lock; GVK_OK means only that the request was written.
int32_t gvk_query(gvk_query_detail_t detail, gvk_query_target_t target,
                  gvk_query_detail_mask_t detail_mask) {
  const uint32_t id = ID_QUERY;
  gvk_trace_entry(id);
  gvk_trace(id, "gs_query_detail=%lx\n", static_cast<unsigned long>(detail));
  gvk_trace(id, "gs_query_target=%lx\n", static_cast<unsigned long>(target));
  gvk_trace(id, "gs_query_detail_mask=%lx\n", static_cast<unsigned long>(detail_mask));
  return gvk_locked_call(id, [&]() -> int32_t {
    // At least one of the two low bits is needed: 1, 2 and 3 pass, 0 and 4 do not.
    if (detail == 0 || (detail & ~3u)) {
      gvk_log(0x02320020, "Invalid Query Detail flag\n");
      return GVK_INVALID_ARGUMENT;
    }
    // The mask works likewise with its 14 low bits, so 0x4000 is refused.
    if (detail_mask == 0 || (detail_mask & ~0x3FFFu)) {
      gvk_log(0x02320021, "Invalid Query Detail Mask\n");
      return GVK_INVALID_ARGUMENT;
    }
    return send_body(KGS_QUERY_MSG, kgs::query::kFixed, [&](char* b) {
      put32(b + kgs::query::kDetail, detail);
      put32(b + kgs::query::kTarget, target);
      put32(b + kgs::query::kMask, detail_mask);
    });
  });
}
