// gvk_init: the first call of every client, a front to gvk_setup.
#include "gvk_internal.h"

// Traces the arguments when argument tracing is on, hands them to gvk_setup together with the
// library version, and returns the resulting code through the exit trace. No lock is taken here,
// since gvk_setup is what makes it. A null responsiveness_control is merely traced; refusing it is
// left to gvk_setup.
int32_t gvk_init(int32_t* descriptor, int32_t socket_control,
                 gvk_responsiveness_t* responsiveness_control, const char* deactivate_script,
                 gvk_responsiveness_cb_t responsiveness_cb, gvk_delayed_error_cb_t delayed_error_cb,
                 gvk_query_cb_t query_cb) {
  const uint32_t id = ID_INIT;
  gvk_trace_entry(id);
  if (gvk_tracing(id)) {
    if (!responsiveness_control) {
      gvk_trace(id, "responsiveness_control == NULL");
    } else {
      gvk_trace(id,
                "responsivenes_control = \n  gs_responsiveness_type=%lx\n  "
                "gs_responsiveness_interval=%lx\n  gs_responsiveness_response_time_limit=%lx\n  "
                "gs_counter_location=%p\n  gs_counter_length=%lx\n",
                static_cast<unsigned long>(responsiveness_control->gs_responsiveness_type),
                static_cast<unsigned long>(responsiveness_control->gs_responsiveness_interval),
                static_cast<unsigned long>(
                    responsiveness_control->gs_responsiveness_response_time_limit & 0xFFFF),
                responsiveness_control->gs_counter_location,
                static_cast<unsigned long>(responsiveness_control->gs_counter_length));
    }
    gvk_trace(id,
              "deactivate_script = %p\nresponsiveness_cb_addr = %p\ndelayed_error_cb_addr = "
              "%p\nquery_cb_addr = %p\n",
              static_cast<const void*>(deactivate_script),
              reinterpret_cast<void*>(responsiveness_cb), reinterpret_cast<void*>(delayed_error_cb),
              reinterpret_cast<void*>(query_cb));
    gvk_trace(id, "UNUSED: socket_control = %lx\n", static_cast<unsigned long>(socket_control));
  }
  // The 7 is the count gvk_setup checks before it reads its variable arguments. The compiler does
  // not check what follows it, so the seven arguments must keep the number, order and types of the
  // va_arg calls there.
  int32_t rc = gvk_setup(gvk_version, 7, descriptor, socket_control, responsiveness_control,
                         deactivate_script, responsiveness_cb, delayed_error_cb, query_cb);
  // A null descriptor is allowed; gvk_setup stores 0 through a non-null one when it succeeds.
  if (descriptor)
    gvk_trace(id, "UNUSED: *descriptor_addr = %lx\n", static_cast<unsigned long>(*descriptor));
  return gvk_trace_exit(id, rc);
}
