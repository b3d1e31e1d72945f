// wyqd_state_api.cpp: the exported state calls of groups, resources,
// nodes, networks and network interfaces (one reading request each,
// answered by the receiving cluster service), and the actions on groups,
// resources and nodes (served by the receiving cluster service through its
// node's resource services; 997 is an expected status).
#include <string.h>

#include <cwchar>
#include <string>

#include "qdwin/errors.h"
#include "wyqd_action_family.h"
#include "wyqd_api_request.h"
#include "wyqd_clusapi.h"
#include "wyqd_ms_api.h"
#include "wyqd_state_family.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// A name of a state's reply into the caller's buffer, as the Microsoft
// interface returns names: with no buffer the size needed (terminator
// counted); a buffer too small (a count of 0 too) leaves it untouched, sets
// the size needed and gives 234; else the name and its terminator, the
// count without it.
uint32_t give_name(const std::wstring& got, LPWSTR buffer, LPDWORD chars) {
  DWORD needed = static_cast<DWORD>(got.size() + 1);
  if (!chars) return 0;  // nowhere to give it (no buffer either: checked before)
  if (!buffer) {
    *chars = needed;
    return 0;
  }
  if (*chars < needed) {
    *chars = needed;
    wyqd_api_trace_rc("Message", __FILE__, __LINE__, 234);
    return 234;
  }
  wmemcpy(buffer, got.c_str(), needed);
  *chars = needed - 1;
  return 0;
}

template <class R>
R failed_state(uint32_t rc) {
  wyqd_api_set(rc);
  return static_cast<R>(-1);
}

// The state of object h (a kind 1 handle) with the names that follow it.
template <class R, class Names>
R service_state(wyqd_handle* h, int command, Names names) {
  if (!h->id) return failed_state<R>(WYQD_API_INVALID_PARAMETER);
  int state = -1;
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(h->owner, command, &reply,
                                 [&](qdgl_output& o) { o << wyqd_api_uni(h->id); },
                                 [&](qdgl_input& in) -> uint32_t {
                                   state = wyqd_api_read_int(in);
                                   return names(in);
                                 });
  if (rc == 0) rc = reply;
  if (rc != 0) return failed_state<R>(rc);
  return static_cast<R>(state);
}

template <class R, class H, class MsFn, class... A>
R state_call(H handle, MsFn ms, int command, A... ms_args) {
  uint32_t rc = 0;
  int route = wyqd_api_route({handle}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!ms) return failed_state<R>(WYQD_API_MS_NULL);
    return ms(handle, ms_args...);
  }
  if (route == 0) return failed_state<R>(rc);
  return service_state<R>(wyqd_service_handle(handle), command, [](qdgl_input&) { return 0u; });
}

}  // namespace

CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, LPWSTR node_name,
                                                LPDWORD node_chars) {
  uint32_t rc = 0;
  int route = wyqd_api_route({group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSGetClusterGroupState) return failed_state<CLUSTER_GROUP_STATE>(WYQD_API_MS_NULL);
    return wy_MSGetClusterGroupState(group, node_name, node_chars);
  }
  if (route == 0) return failed_state<CLUSTER_GROUP_STATE>(rc);
  if (node_name && !node_chars) return failed_state<CLUSTER_GROUP_STATE>(WYQD_API_INVALID_PARAMETER);
  return service_state<CLUSTER_GROUP_STATE>(
      wyqd_service_handle(group), WYQD_CMD_GET_CLUSTER_GROUP_STATE,
      [&](qdgl_input& in) { return give_name(wyqd_api_read_uni(in), node_name, node_chars); });
}

CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, LPWSTR node_name,
                                                      LPDWORD node_chars, LPWSTR group_name,
                                                      LPDWORD group_chars) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSGetClusterResourceState)
      return failed_state<CLUSTER_RESOURCE_STATE>(WYQD_API_MS_NULL);
    return wy_MSGetClusterResourceState(resource, node_name, node_chars, group_name, group_chars);
  }
  if (route == 0) return failed_state<CLUSTER_RESOURCE_STATE>(rc);
  // A buffer needs its count.
  if ((node_name && !node_chars) || (group_name && !group_chars))
    return failed_state<CLUSTER_RESOURCE_STATE>(WYQD_API_INVALID_PARAMETER);
  return service_state<CLUSTER_RESOURCE_STATE>(
      wyqd_service_handle(resource), WYQD_CMD_GET_CLUSTER_RESOURCE_STATE, [&](qdgl_input& in) {
        std::wstring node = wyqd_api_read_uni(in), grp = wyqd_api_read_uni(in);
        uint32_t a = give_name(node, node_name, node_chars);
        uint32_t b = give_name(grp, group_name, group_chars);
        return a != 0 ? a : b;
      });
}

CLUSTER_NODE_STATE GetClusterNodeState(HNODE node) {
  return state_call<CLUSTER_NODE_STATE>(node, wy_MSGetClusterNodeState,
                                        WYQD_CMD_GET_CLUSTER_NODE_STATE);
}
CLUSTER_NETWORK_STATE GetClusterNetworkState(HNETWORK network) {
  return state_call<CLUSTER_NETWORK_STATE>(network, wy_MSGetClusterNetworkState,
                                           WYQD_CMD_GET_CLUSTER_NETWORK_STATE);
}
CLUSTER_NETINTERFACE_STATE GetClusterNetInterfaceState(HNETINTERFACE netinterface) {
  return state_call<CLUSTER_NETINTERFACE_STATE>(netinterface,
                                                wy_MSGetClusterNetInterfaceState,
                                                WYQD_CMD_GET_CLUSTER_NET_INTERFACE_STATE);
}

// ---- actions ---------------------------------------------------------------

namespace {

// One action: the object's id and the second text; the status answered.
uint32_t action(wyqd_handle* h, int command, const wchar_t* second) {
  if (!h->id) return WYQD_API_INVALID_PARAMETER;
  uint32_t status = 0;
  uint32_t rc = wyqd_api_request_all(
      h->owner, command, &status,
      [&](qdgl_output& o) { o << wyqd_api_uni(h->id) << wyqd_api_uni(second); },
      [](qdgl_input&, uint32_t) { return 0u; });
  if (rc == 0 && status != 0 && status != 997)
    wyqd_trace("\nERROR-->server status = %d (0x%x), Line %d,File %s", static_cast<int>(status),
               status, __LINE__, wyqd_base_name(__FILE__));
  return rc != 0 ? rc : status;
}

// The actions with a destination node (the node, when given, must be of
// the group's cluster kind: kinds mixed give 6).
template <class MsFn>
DWORD to_node(MsFn ms, int command, HGROUP group, HNODE node) {
  uint32_t rc = 0;
  int route = wyqd_api_route({group, node}, false, &rc);
  if (route == WYQD_KIND_MS) return wyqd_api_set(ms ? ms(group, node) : WYQD_API_MS_NULL);
  if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* n = wyqd_service_handle(node);
    rc = action(wyqd_service_handle(group), command, n ? (n->id ? n->id : L"") : L"NULL");
  }
  return wyqd_api_set(rc);
}

template <class H, class MsFn>
DWORD plain(MsFn ms, int command, H handle) {
  uint32_t rc = 0;
  int route = wyqd_api_route({handle}, false, &rc);
  if (route == WYQD_KIND_MS) return wyqd_api_set(ms ? ms(handle) : WYQD_API_MS_NULL);
  if (route == WYQD_KIND_SERVICE) rc = action(wyqd_service_handle(handle), command, L"");
  return wyqd_api_set(rc);
}

}  // namespace

DWORD OnlineClusterGroup(HGROUP group, HNODE node) {
  return to_node(wy_MSOnlineClusterGroup, WYQD_CMD_ONLINE_CLUSTER_GROUP, group, node);
}
DWORD MoveClusterGroup(HGROUP group, HNODE node) {
  return to_node(wy_MSMoveClusterGroup, WYQD_CMD_MOVE_CLUSTER_GROUP, group, node);
}
DWORD OnlineClusterResource(HRESOURCE r) {
  return plain(wy_MSOnlineClusterResource, WYQD_CMD_ONLINE_CLUSTER_RESOURCE, r);
}
DWORD OfflineClusterGroup(HGROUP g) {
  return plain(wy_MSOfflineClusterGroup, WYQD_CMD_OFFLINE_CLUSTER_GROUP, g);
}
DWORD FailClusterResource(HRESOURCE r) {
  return plain(wy_MSFailClusterResource, WYQD_CMD_FAIL_CLUSTER_RESOURCE, r);
}
DWORD OfflineClusterResource(HRESOURCE r) {
  return plain(wy_MSOfflineClusterResource, WYQD_CMD_OFFLINE_CLUSTER_RESOURCE, r);
}
DWORD PauseClusterNode(HNODE n) {
  return plain(wy_MSPauseClusterNode, WYQD_CMD_PAUSE_CLUSTER_NODE, n);
}
DWORD ResumeClusterNode(HNODE n) {
  return plain(wy_MSResumeClusterNode, WYQD_CMD_RESUME_CLUSTER_NODE, n);
}

DWORD EvictClusterNode(HNODE node) {
  uint32_t rc = 0;
  int route = wyqd_api_route({node}, false, &rc);
  if (route == WYQD_KIND_SERVICE) return wyqd_api_set(50);
  if (route == WYQD_KIND_MS) {
    rc = wy_MSEvictClusterNode ? wy_MSEvictClusterNode(node) : WYQD_API_MS_NULL;
    if (rc == 0) rc = wyqd_handle_unstore(node);
  }
  return wyqd_api_set(rc);
}
