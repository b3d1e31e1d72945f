// wyqd_clusapi_pending.cpp: the exported functions whose families are
// not served by the cluster service yet.  They follow the routing rule of
// every exported function (wyqd_api_route): the Microsoft library's
// handles go there with the arguments unchanged; this library's handles
// are refused with ERROR_CALL_NOT_IMPLEMENTED (120) until their family
// lands, and never reach the Microsoft library.
#include <type_traits>

#include "qdwin/errors.h"
#include "wyqd_clusapi.h"
#include "wyqd_ms_api.h"

using namespace qdwin;

namespace {

constexpr uint32_t WYQD_API_NOT_YET_SERVED = 120;

// wyqd_api_set runs before the return type is looked at, so the code is passed on even when the
// result itself cannot carry it, as with a null handle.
template <class R>
R wyqd_pending_fail(uint32_t rc) {
  uint32_t mapped = wyqd_api_set(rc);
  // The choice must be made at compile time: nullptr does not convert to DWORD and an integer does
  // not static_cast to a pointer, so plain ifs would not compile.
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, DWORD> || std::is_same_v<R, LONG>) {
    return static_cast<R>(mapped);
  } else if constexpr (std::is_same_v<R, BOOL>) {
    return 0;
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace

BOOL CloseClusterNotifyPort(HCHANGE change) {
  uint32_t rc = 0;
  int route = wyqd_api_route({change}, true, &rc);
  if (route == WYQD_KIND_MS) {
    // The pointer to the Microsoft function can be null, so it is tested before the call and the
    // caller gets a code instead of a crash.
    if (!wy_MSCloseClusterNotifyPort) return wyqd_pending_fail<BOOL>(WYQD_API_MS_NULL);
    BOOL result = wy_MSCloseClusterNotifyPort(change);
    // The last error is cleared only on success; after a failure it stays as the Microsoft
    // function left it, for the caller to read.
    if (result) qdwin::set_last_error(0);
    return result;
  }
  // On other routes rc keeps what wyqd_api_route wrote into it.
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<BOOL>(rc);
}

HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key) {
  uint32_t rc = 0;
  // Both handles go into one routing decision, so the cluster handle counts as well as the port.
  int route = wyqd_api_route({change, cluster}, true, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCreateClusterNotifyPort) return wyqd_pending_fail<HCHANGE>(WYQD_API_MS_NULL);
    HCHANGE result = wy_MSCreateClusterNotifyPort(change, cluster, filter, notify_key);
    if (result) qdwin::set_last_error(0);
    return result;
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<HCHANGE>(rc);
}

DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, LPDWORD filter_type, LPWSTR name, LPDWORD name_chars, DWORD milliseconds) {
  uint32_t rc = 0;
  int route = wyqd_api_route({change}, true, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSGetClusterNotify) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    // The result here is itself the code, so zero and nonzero alike pass through wyqd_api_set.
    return wyqd_api_set(static_cast<uint32_t>(wy_MSGetClusterNotify(change, notify_key, filter_type, name, name_chars, milliseconds)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD RegisterClusterNotify(HCHANGE change, DWORD filter, HANDLE object, DWORD_PTR notify_key) {
  uint32_t rc = 0;
  // Only the port decides the route; object is handed on without being looked at.
  int route = wyqd_api_route({change}, true, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSRegisterClusterNotify) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSRegisterClusterNotify(change, filter, object, notify_key)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}
