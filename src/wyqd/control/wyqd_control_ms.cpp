// wyqd_control_ms.cpp: one MSCS object's control (wyqd_control_ms.h).
#include "wyqd_control_ms.h"

#include "qdwin/errors.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// One body serves the five object kinds: the open, control and close functions are parameters, and
// the handle type follows from open. The text in what is used only for the traces. When a function
// is unbound or the open fails, *bytes is left as the caller set it.
template <class Open, class Control, class Close>
uint32_t control(Open open, Control ctl, Close close, const char* what, const wchar_t* name, int code, void* in,
                 uint32_t in_size, void* out, uint32_t out_size, uint32_t* bytes) {
  // All three are tested before the open, so no handle is opened that could not then be used and
  // closed.
  if (!open || !ctl || !close) return wyqd_ms_api_null(__FILE__, __LINE__);
  auto h = open(wyqd_ms_cluster, name);
  if (!h) {
    // Taken before the trace, whose own calls could change the thread's last error.
    const uint32_t e = get_last_error();
    wyqd_trace("MS OpenCluster%s(%ls) FAILED rc=%d\n", what, name, e);
    return e;
  }
  DWORD got = 0;
  const uint32_t rc = ctl(h, nullptr, static_cast<DWORD>(code), in, in_size, out, out_size, &got);
  // Stored whatever rc is, because the caller needs the size most when the call did not fit: a
  // 256-byte buffer for a 300-byte answer gives 234 and 300. It is 0 if the control set nothing.
  if (bytes) *bytes = got;
  // rc is already fixed here, so a failed close cannot hide the control's own result.
  if (!close(h)) wyqd_trace("MS CloseCluster%s FAILED rc=%d\n", what, get_last_error());
  return rc;
}

}  // namespace

// Each case must pass the three functions of one kind, since the handle from the open goes
// straight to the other two. An unknown kind returns without calling MSCS or setting *bytes.
uint32_t wyqd_control_object_control(int kind, const wchar_t* name, int code, void* in, uint32_t in_size,
                                     void* out, uint32_t out_size, uint32_t* bytes) {
  switch (kind) {
    case WYUT_CLUSTER_RESOURCE:
      return control(wy_MSOpenClusterResource, wy_MSClusterResourceControl, wy_MSCloseClusterResource, "Resource",
                     name, code, in, in_size, out, out_size, bytes);
    case WYUT_CLUSTER_GROUP:
      return control(wy_MSOpenClusterGroup, wy_MSClusterGroupControl, wy_MSCloseClusterGroup, "Group", name, code,
                     in, in_size, out, out_size, bytes);
    case WYUT_CLUSTER_NETWORK:
      return control(wy_MSOpenClusterNetwork, wy_MSClusterNetworkControl, wy_MSCloseClusterNetwork, "Network", name,
                     code, in, in_size, out, out_size, bytes);
    case WYUT_CLUSTER_NETINTERFACE:
      return control(wy_MSOpenClusterNetInterface, wy_MSClusterNetInterfaceControl, wy_MSCloseClusterNetInterface,
                     "NetInterface", name, code, in, in_size, out, out_size, bytes);
    case WYUT_CLUSTER_NODE:
      return control(wy_MSOpenClusterNode, wy_MSClusterNodeControl, wy_MSCloseClusterNode, "Node", name, code, in,
                     in_size, out, out_size, bytes);
    default: return WYQD_RC_INVALID_COMMAND;
  }
}

// A resource type is addressed by name on the cluster handle itself, so there is nothing to open
// or close, and the code of the call is returned untraced.
uint32_t wyqd_control_type_control(const wchar_t* type, int code, void* in, uint32_t in_size, void* out,
                                   uint32_t out_size, uint32_t* bytes) {
  if (!wy_MSClusterResourceTypeControl) return wyqd_ms_api_null(__FILE__, __LINE__);
  DWORD got = 0;
  const uint32_t rc = wy_MSClusterResourceTypeControl(wyqd_ms_cluster, type, nullptr, static_cast<DWORD>(code), in,
                                                      in_size, out, out_size, &got);
  if (bytes) *bytes = got;
  return rc;
}
