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

template <class R>
R wyqd_pending_fail(uint32_t rc) {
  uint32_t mapped = wyqd_api_set(rc);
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

DWORD qdwin::AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource, depends_on}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSAddClusterResourceDependency) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSAddClusterResourceDependency(resource, depends_on)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::AddClusterResourceNode(HRESOURCE resource, HNODE node) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource, node}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSAddClusterResourceNode) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSAddClusterResourceNode(resource, node)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::ChangeClusterResourceGroup(HRESOURCE resource, HGROUP group) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource, group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSChangeClusterResourceGroup) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSChangeClusterResourceGroup(resource, group)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

BOOL qdwin::CloseClusterNotifyPort(HCHANGE change) {
  uint32_t rc = 0;
  int route = wyqd_api_route({change}, true, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCloseClusterNotifyPort) return wyqd_pending_fail<BOOL>(WYQD_API_MS_NULL);
    BOOL result = wy_MSCloseClusterNotifyPort(change);
    if (result) qdwin::set_last_error(0);
    return result;
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<BOOL>(rc);
}

HGROUP qdwin::CreateClusterGroup(HCLUSTER cluster, LPCWSTR name) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCreateClusterGroup) return wyqd_pending_fail<HGROUP>(WYQD_API_MS_NULL);
    HGROUP result = wy_MSCreateClusterGroup(cluster, name);
    if (result) qdwin::set_last_error(0);
    return result;
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<HGROUP>(rc);
}

HCHANGE qdwin::CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key) {
  uint32_t rc = 0;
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

HRESOURCE qdwin::CreateClusterResource(HGROUP group, LPCWSTR name, LPCWSTR type, DWORD flags) {
  uint32_t rc = 0;
  int route = wyqd_api_route({group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCreateClusterResource) return wyqd_pending_fail<HRESOURCE>(WYQD_API_MS_NULL);
    HRESOURCE result = wy_MSCreateClusterResource(group, name, type, flags);
    if (result) qdwin::set_last_error(0);
    return result;
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<HRESOURCE>(rc);
}

DWORD qdwin::CreateClusterResourceType(HCLUSTER cluster, LPCWSTR name, LPCWSTR display_name, LPCWSTR dll_name, DWORD looks_alive_ms, DWORD is_alive_ms) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCreateClusterResourceType) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSCreateClusterResourceType(cluster, name, display_name, dll_name, looks_alive_ms, is_alive_ms)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::DeleteClusterGroup(HGROUP group) {
  uint32_t rc = 0;
  int route = wyqd_api_route({group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSDeleteClusterGroup) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSDeleteClusterGroup(group)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::DeleteClusterResource(HRESOURCE resource) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSDeleteClusterResource) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSDeleteClusterResource(resource)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::DeleteClusterResourceType(HCLUSTER cluster, LPCWSTR name) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSDeleteClusterResourceType) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSDeleteClusterResourceType(cluster, name)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, LPDWORD filter_type, LPWSTR name, LPDWORD name_chars, DWORD milliseconds) {
  uint32_t rc = 0;
  int route = wyqd_api_route({change}, true, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSGetClusterNotify) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSGetClusterNotify(change, notify_key, filter_type, name, name_chars, milliseconds)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::RegisterClusterNotify(HCHANGE change, DWORD filter, HANDLE object, DWORD_PTR notify_key) {
  uint32_t rc = 0;
  int route = wyqd_api_route({change}, true, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSRegisterClusterNotify) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSRegisterClusterNotify(change, filter, object, notify_key)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource, depends_on}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSRemoveClusterResourceDependency) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSRemoveClusterResourceDependency(resource, depends_on)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::RemoveClusterResourceNode(HRESOURCE resource, HNODE node) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource, node}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSRemoveClusterResourceNode) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSRemoveClusterResourceNode(resource, node)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterGroupName(HGROUP group, LPCWSTR name) {
  uint32_t rc = 0;
  int route = wyqd_api_route({group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterGroupName) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterGroupName(group, name)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterGroupNodeList(HGROUP group, DWORD count, HNODE* nodes) {
  uint32_t rc = 0;
  int route = wyqd_api_route({group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterGroupNodeList) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterGroupNodeList(group, count, nodes)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterName(HCLUSTER cluster, LPCWSTR name) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterName) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterName(cluster, name)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterNetworkName(HNETWORK network, LPCWSTR name) {
  uint32_t rc = 0;
  int route = wyqd_api_route({network}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterNetworkName) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterNetworkName(network, name)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterNetworkPriorityOrder(HCLUSTER cluster, DWORD count, HNETWORK* networks) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterNetworkPriorityOrder) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterNetworkPriorityOrder(cluster, count, networks)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterQuorumResource(HRESOURCE resource, LPCWSTR device_name, DWORD max_log_size) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterQuorumResource) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterQuorumResource(resource, device_name, max_log_size)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}

DWORD qdwin::SetClusterResourceName(HRESOURCE resource, LPCWSTR name) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSSetClusterResourceName) return wyqd_pending_fail<DWORD>(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(wy_MSSetClusterResourceName(resource, name)));
  }
  if (route == WYQD_KIND_SERVICE || route == WYQD_KIND_NOCLUSTER) rc = WYQD_API_NOT_YET_SERVED;
  return wyqd_pending_fail<DWORD>(rc);
}
