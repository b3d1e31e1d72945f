// gvk_dispatch: handles a waiting notification (flag 0) or waits for one
// (flag 1).
#include "gvk_internal.h"

int32_t gvk_dispatch(int32_t dispatch_flag) {
  const uint32_t id = ID_DISPATCH;
  gvk_trace_entry(id);
  gvk_trace(id, "dispatch_flag=%lx", static_cast<unsigned long>(dispatch_flag));
  if (dispatch_flag != 0 && dispatch_flag != 1) return gvk_trace_exit(id, GVK_INVALID_ARGUMENT);
  return gvk_trace_exit(id, gvk_dispatch_timed(dispatch_flag == 0 ? 0 : 0xFFFFFFFFu));
}
