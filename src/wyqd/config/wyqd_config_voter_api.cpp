// wyqd_config_voter_api.cpp: configuration changes on the local MSCS.
//
// Invariants:
//   1. Every handle a routine opens is closed on every path (handle
//      holders below), the handle of a deleted object included.
//   2. A routine's result is its first failing step's code; its out
//      arguments are written only by the steps that produce them.
#include "wyqd_config_voter_api.h"

#include <new>
#include <vector>

#include "qdgl_exc.h"
#include "wygb.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_util.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Carries out changes to groups, resources, networks, dependencies and the cluster name on the
// local MSCS. A typical routine maps a product uuid to an open MSCS object through the config
// helpers, puts the handle in a holder, checks that the needed wy_MS function is bound, calls it
// and traces a failure. The creating routines go the other way and hand back the MSCS identifier
// of the new object. The cluster handle wyqd_ms_cluster and the bound function pointers are shared
// state that is read here and not set. Bodies run inside an exception guard, so a throw unwinds
// the holders before it becomes a result code.
constexpr uint32_t kNameChars = 260;
constexpr uint32_t kPropertiesStored = 5024;  // ERROR_RESOURCE_PROPERTIES_STORED
// Reported through *status with a result of 0: the subtree counts the name resource as online
// while MSCS does not, so no property was set.
constexpr uint32_t kNameOnlineOnlyInSubtree = 0x20690000u;

std::wstring etext(uint32_t rc) { return wyqd_wide(error_message(rc)); }

// Hands rc back unchanged, so that a caller can trace and return in one statement.
uint32_t ms_failed(const char* function, uint32_t rc) {
  wyqd_trace("MS %s FAILED rc=%d\n%ls", function, rc, etext(rc).c_str());
  return rc;
}

template <class F>
uint32_t guarded(F body) {
  return wyqd_config_guarded("Catch in Server ERROR exc rc=%d\n", body);
}

// Closes its handle when it goes out of scope.
template <class H, uint32_t (*Close)(H)>
struct held {
  // Null means there is nothing to close, which is what a failed open leaves here.
  H h = nullptr;
  held() = default;
  explicit held(H handle) : h(handle) {}
  // A copy would close the same handle a second time.
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  ~held() {
    if (h) Close(h);
  }
};
using held_group = held<HGROUP, wyqd_config_ms_group_close>;
using held_resource = held<HRESOURCE, wyqd_config_ms_resource_close>;
using held_network = held<HNETWORK, wyqd_config_ms_network_close>;

// A local MSCS identifier of the object of that kind and name.
uint32_t mscs_id_of(const std::wstring& name, _WYUT_CLUSTER_OBJECT kind, std::wstring* id) {
  wchar_t buffer[kNameChars] = {};
  DWORD size = kNameChars;
  // WYUT_UUID_MSCS asks for the identifier MSCS itself uses, not the product uuid. On failure *id
  // keeps its old content.
  uint32_t rc = wyut_name_to_uuid(wyqd_ms_cluster, name.c_str(), kind, buffer, &size, WYUT_UUID_MSCS);
  if (rc == 0) id->assign(buffer);
  return rc;
}

// The texts of an array of UNI values.
std::vector<std::wstring> texts_of(const qdgl_value_array& a) {
  std::vector<std::wstring> out;
  for (unsigned i = 0; i < a.get_size(); ++i) out.push_back(wyqd_wide(a[i]));
  return out;
}

// Opens the dependent and the other resource and calls change on them.
template <class F>
uint32_t dependency(const std::wstring& resource, const std::wstring& other, const char* name, F change) {
  // Both resources are opened before change is tested, so a resource that cannot be opened is
  // reported ahead of an unbound function. The argument order matters: the first handle is the
  // resource that depends, the second the one it depends on.
  return guarded([&]() -> uint32_t {
    uint32_t rc = 0;
    held_resource dependent(wyqd_config_ms_resource_open_uuid(resource, &rc));
    if (!dependent.h) return rc;
    held_resource target(wyqd_config_ms_resource_open_uuid(other, &rc));
    if (!target.h) return rc;
    if (!change) return WYQD_RC_MS_API_NULL;
    rc = change(dependent.h, target.h);
    if (rc != 0) ms_failed(name, rc);
    return rc;
  });
}

}  // namespace

uint32_t wyqd_config_mscs_create_group(const std::wstring& name, std::wstring* mscs_id) {
  return guarded([&]() -> uint32_t {
    // Deletion is required before anything is created, because the undo below needs it.
    if (!wy_MSCreateClusterGroup || !wy_MSDeleteClusterGroup) return WYQD_RC_MS_API_NULL;
    held_group group(wy_MSCreateClusterGroup(wyqd_ms_cluster, name.c_str()));
    // The last error is fetched before ms_failed traces, since a trace could overwrite it.
    if (!group.h) return ms_failed("CreateClusterGroup", get_last_error());
    uint32_t rc = mscs_id_of(name, WYUT_CLUSTER_GROUP, mscs_id);
    if (rc != 0) {
      // A group nobody could name again: taken back out of MSCS.
      wyqd_trace("Failed name_to_uuid %ls rc = %d\n", name.c_str(), rc);
      // The caller gets the lookup's code; the result of this deletion is dropped. The holder
      // still closes the handle afterwards.
      wyqd_config_ms_group_delete(group.h);
    }
    return rc;
  });
}

uint32_t wyqd_config_mscs_set_group_node_list(const std::wstring&, const qdgl_value&, int) { return 0; }
uint32_t wyqd_config_mscs_add_resource_node(const std::wstring&, const std::wstring&, int) { return 0; }
uint32_t wyqd_config_mscs_remove_resource_node(const std::wstring&, const std::wstring&, int) { return 0; }

uint32_t wyqd_config_mscs_change_resource_group(const std::wstring& resource, const std::wstring& new_group,
                                                std::wstring* old_group, qdgl_value* moved) {
  // Moving one resource can make MSCS move others tied to it by dependencies, so the moved set is
  // found by comparing the target group's Contains value before and after. If it held A, B and
  // then holds A, B, R, S, then R and S were moved. *old_group is written before the move and so
  // is set even when the move fails. A failure after the move does not reverse it and leaves
  // *moved unwritten.
  return guarded([&]() -> uint32_t {
    wchar_t buffer[kNameChars] = {};
    DWORD size = kNameChars;
    uint32_t rc = wyut_wyqd_to_mscs_uuid(wyqd_ms_cluster, WYUT_CLUSTER_GROUP, new_group.c_str(), buffer, &size);
    if (rc != 0) return rc;
    // The cluster registry names group keys by MSCS identifier, hence the mapping of new_group
    // first.
    const std::wstring group_key = std::wstring(L"Groups\\") + buffer;
    qdgl_value_array before;
    // This must be read before the move. A group without a Contains value reads as empty, so
    // everything found later counts as moved.
    rc = wyqd_config_multi_sz_get(group_key, L"Contains", &before);
    if (rc != 0) return rc;
    std::wstring name;
    rc = wyqd_config_resource_uuid_to_name(resource, &name);
    if (rc != 0) return rc;
    held_resource r(wyqd_config_ms_resource_open(name, &rc));
    if (!r.h) return rc;
    std::wstring holder, holder_uuid;
    rc = wyqd_config_ms_resource_group_name(r.h, &holder);
    if (rc == 0) rc = wyqd_config_group_name_to_uuid(holder, &holder_uuid);
    if (rc != 0) return rc;
    *old_group = holder_uuid;
    held_group g(wyqd_config_ms_group_open_uuid(new_group, &rc));
    if (!g.h) return rc;
    if (!wy_MSChangeClusterResourceGroup) return WYQD_RC_MS_API_NULL;
    rc = wy_MSChangeClusterResourceGroup(r.h, g.h);
    if (rc != 0) return ms_failed("ChangeClusterResourceGroup", rc);
    qdgl_value_array after;
    rc = wyqd_config_multi_sz_get(group_key, L"Contains", &after);
    if (rc != 0) return rc;
    after -= qdgl_value(before);
    // What MSCS moved, in its order, by product uuid.
    qdgl_value_array uuids;
    // Contains lists MSCS identifiers while callers work with product uuids, so each one is
    // mapped.
    for (const std::wstring& id : texts_of(after)) {
      std::wstring uuid;
      rc = wyqd_config_resource_mscs_to_uuid(id, &uuid);
      if (rc != 0) return rc;
      uuids += wyqd_uni_value(uuid);
    }
    *moved = qdgl_value(uuids);
    return 0u;
  });
}

uint32_t wyqd_config_mscs_add_dependency(const std::wstring& resource, const std::wstring& depends_on) {
  return dependency(resource, depends_on, "AddClusterResourceDependency", wy_MSAddClusterResourceDependency);
}

uint32_t wyqd_config_mscs_remove_dependency(const std::wstring& resource, const std::wstring& depended_on) {
  return dependency(resource, depended_on, "RemoveClusterResourceDependency",
                    wy_MSRemoveClusterResourceDependency);
}

uint32_t wyqd_config_mscs_delete_group(const std::wstring& group, std::wstring* name) {
  return guarded([&]() -> uint32_t {
    // The name is fetched while the group still exists; *name is therefore set even if the open or
    // the deletion then fails.
    uint32_t rc = wyqd_config_group_uuid_to_name(group, name);
    if (rc != 0) return rc;
    held_group g(wyqd_config_ms_group_open_uuid(group, &rc));
    if (!g.h) return rc;
    return wyqd_config_ms_group_delete(g.h);
  });
}

uint32_t wyqd_config_mscs_create_resource(const std::wstring& group, const std::wstring& name,
                                          const std::wstring& type, uint32_t flags, std::wstring* mscs_id) {
  return guarded([&]() -> uint32_t {
    uint32_t rc = 0;
    held_group g(wyqd_config_ms_group_open_uuid(group, &rc));
    if (!g.h) return rc;
    if (!wy_MSCreateClusterResource) return WYQD_RC_MS_API_NULL;
    held_resource r(wy_MSCreateClusterResource(g.h, name.c_str(), type.c_str(), flags));
    // Creation reports failure by a null handle, so the code has to come from the last error.
    if (!r.h) return ms_failed("CreateClusterResource", get_last_error());
    rc = mscs_id_of(name, WYUT_CLUSTER_RESOURCE, mscs_id);
    if (rc != 0) wyqd_trace("Failed name_to_uuid rc = %d\n", rc);
    return rc;
  });
}

uint32_t wyqd_config_mscs_delete_resource(const std::wstring& resource, std::wstring* name, std::wstring* group) {
  return guarded([&]() -> uint32_t {
    uint32_t rc = wyqd_config_resource_uuid_to_name(resource, name);
    if (rc != 0) return rc;
    held_resource r(wyqd_config_ms_resource_open_uuid(resource, &rc));
    if (!r.h) return rc;
    // The owning group has to be asked for before the deletion, as MSCS cannot tell it afterwards.
    rc = wyqd_config_resource_group_uuid(resource, group);
    if (rc != 0) return rc;
    return wyqd_config_ms_resource_delete(r.h);
  });
}

uint32_t wyqd_config_mscs_set_network_priority_order(const qdgl_value_array& networks) {
  return guarded([&]() -> uint32_t {
    std::vector<std::wstring> uuids = texts_of(networks);
    std::vector<HNETWORK> handles;
    try {
      // All slots start null, so the closing loop can tell opened handles from the rest. With
      // three networks and a failure on the second, only slot 0 is filled: no order is set, slot 0
      // is closed and the second's code is returned.
      handles.assign(uuids.size(), nullptr);
    } catch (const std::bad_alloc&) {
      // Rethrown as the product's own exception so that the guard returns its code instead of the
      // general failure.
      throw exc_not_enough_memory_t(__FILE__, __LINE__, "network handles");
    }
    uint32_t rc = 0;
    for (size_t i = 0; i < uuids.size() && rc == 0; ++i) handles[i] = wyqd_config_ms_network_open_uuid(uuids[i], &rc);
    if (rc == 0) {
      // The order of the array is the priority order. An empty list still reaches MSCS, with a
      // count of 0.
      rc = wy_MSSetClusterNetworkPriorityOrder
               ? wy_MSSetClusterNetworkPriorityOrder(wyqd_ms_cluster, static_cast<DWORD>(handles.size()),
                                                     handles.data())
               : WYQD_RC_MS_API_NULL;
      if (rc != 0) ms_failed("SetClusterNetworkPriority", rc);
    }
    for (HNETWORK h : handles)
      if (h) wyqd_config_ms_network_close(h);
    return rc;
  });
}

namespace {
// Opens the object by uuid and renames it with set.
template <class Held, class Open, class Set>
uint32_t rename(const std::wstring& uuid, const std::wstring& name, Open open, Set set, const char* function) {
  return guarded([&]() -> uint32_t {
    uint32_t rc = 0;
    Held h(open(uuid, &rc));
    if (!h.h) return rc;
    // set is a copy of the bound pointer taken when the wrapper was called; null means it was not
    // bound.
    if (!set) return WYQD_RC_MS_API_NULL;
    rc = set(h.h, name.c_str());
    return rc ? ms_failed(function, rc) : 0;
  });
}
}  // namespace

uint32_t wyqd_config_mscs_set_group_name(const std::wstring& group, const std::wstring& name) {
  return rename<held_group>(group, name, wyqd_config_ms_group_open_uuid, wy_MSSetClusterGroupName,
                            "SetClusterGroupName");
}

uint32_t wyqd_config_mscs_set_resource_name(const std::wstring& resource, const std::wstring& name) {
  return rename<held_resource>(resource, name, wyqd_config_ms_resource_open_uuid, wy_MSSetClusterResourceName,
                               "SetClusterResourceName");
}

uint32_t wyqd_config_mscs_set_network_name(const std::wstring& network, const std::wstring& name) {
  return rename<held_network>(network, name, wyqd_config_ms_network_open_uuid, wy_MSSetClusterNetworkName,
                              "SetClusterNetworkName");
}

uint32_t wyqd_config_mscs_set_cluster_name(const std::wstring& name, uint32_t* status) {
  // A result of 0 does not by itself mean the new name is in effect; *status tells. MSCS online:
  // the property is set, and *status is 0 or 5024. Online only in the subtree: nothing is set and
  // *status is 0x20690000. Online in neither: nothing is set and *status is 0.
  return guarded([&]() -> uint32_t {
    *status = 0;
    int subtree_online = 0;
    uint32_t rc = wyqd_config_cluster_name_resource_online(&subtree_online);
    if (rc != 0) return rc;
    wyqd_trace("bTallowmereWYClusterNameOnline is %x\n", subtree_online);
    // A failed open is not an error here; it counts as not online in MSCS.
    uint32_t ignored = 0;
    held_resource r(wyqd_config_ms_resource_open(L"WYClusterName", &ignored));
    bool mscs_online = false;
    if (r.h && wy_MSGetClusterResourceState)
      mscs_online = wy_MSGetClusterResourceState(r.h, nullptr, nullptr, nullptr, nullptr) == ClusterResourceOnline;
    if (mscs_online) {
      void* list = nullptr;
      DWORD room = 0, length = 0, count = 0;
      // Builds the property list holding the single private property Name; length is then the
      // input size for the control call.
      rc = wyut_proplist_sz(&list, &room, &length, &count, L"Name", name.c_str());
      if (rc == 0)
        rc = wy_MSClusterResourceControl ? wy_MSClusterResourceControl(r.h, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES,
                                                                       list, length, nullptr, 0, nullptr)
                                         : WYQD_RC_MS_API_NULL;
      wyut_proplist_free(list);
      // 5024 means MSCS stored the property but it takes effect only when the resource is next
      // brought online. That counts as success, with the code passed on in *status.
      if (rc == kPropertiesStored) {
        *status = kPropertiesStored;
        rc = 0;
      }
      return rc;
    }
    if (subtree_online) *status = kNameOnlineOnlyInSubtree;
    return 0u;
  });
}
