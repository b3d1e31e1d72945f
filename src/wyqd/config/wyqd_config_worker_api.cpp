// wyqd_config_worker_api.cpp: approved configuration changes recorded in
// the product subtree, each with its notification.
//
// Invariants:
//   1. A routine stops at its first failing step and returns that code;
//      the notification is raised only after every step succeeded.
//   2. Absent keys and values being deleted count as deleted.
#include "wyqd_config_worker_api.h"

#include "qdgl_exc.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_family.h"
#include "wyqd_config_util.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"
#include "wyut.h"

namespace {

// Paths are relative to the cluster registry root and carry no trailing separator, so under() can
// append a uuid or a type name. They are objects with run-time construction, so no routine here
// may be called before this file's statics are built.
const std::wstring kPropGroups = L"Tallowmere\\Property\\Groups";
const std::wstring kPropResources = L"Tallowmere\\Property\\Resources";
const std::wstring kPropNetworks = L"Tallowmere\\Property\\Networks";
const std::wstring kPropTypes = L"Tallowmere\\Property\\ResourceTypes";
const std::wstring kListGroups = L"Tallowmere\\List\\Groups";
const std::wstring kListGroupNodes = L"Tallowmere\\List\\GroupNodes";
const std::wstring kListGroupResources = L"Tallowmere\\List\\GroupResources";
const std::wstring kListResources = L"Tallowmere\\List\\Resources";
const std::wstring kListResourceNodes = L"Tallowmere\\List\\ResourceNodes";
const std::wstring kListTypes = L"Tallowmere\\List\\ResourceTypes";
const std::wstring kStateGroups = L"Tallowmere\\State\\Groups";
const std::wstring kStateResources = L"Tallowmere\\State\\Resources";

// Win32 ERROR_RESOURCE_PROPERTIES_STORED; the cluster rename is recorded for this status alone.
constexpr uint32_t kPropertiesStored = 5024;

// Adds exactly one separator: under(kStateGroups, L"g1") gives Tallowmere\State\Groups\g1. Neither
// part is checked, so an empty b leaves a path that ends in the separator.
std::wstring under(const std::wstring& a, const std::wstring& b) { return a + L"\\" + b; }

wyqd_notify_manager::uni u(const std::wstring& w) { return wyqd_uni(w); }

// Runs the body at once and on the same thread, which is why the bodies can capture parameters and
// locals by reference.
template <class F>
uint32_t guarded(F body) {
  return wyqd_config_guarded("Catch ERROR exc rc=%d\n", body);
}

// Runs steps in order until one fails: rc stays the first failure.
struct steps {
  // Once rc is non-zero, then() no longer calls what it is given. A later step may therefore use
  // what an earlier one filled in, such as mscs_id in the resource creation, without checking it
  // again.
  uint32_t rc = 0;
  template <class F>
  steps& then(F f) {
    if (rc == 0) rc = f();
    return *this;
  }
};

// Reads the multi-string, changes it, writes it back (set: an empty list
// deletes the value).
template <class F>
uint32_t edit_list(const std::wstring& path, const std::wstring& name, F change) {
  // A failed read returns before change runs, so a list that could not be read is never
  // overwritten with a partial one.
  qdgl_value_array list;
  uint32_t rc = wyqd_config_multi_sz_get(path, name, &list);
  if (rc != 0) return rc;
  change(list);
  return wyqd_config_multi_sz_set(path, name, qdgl_value(list));
}

// A dependency appended or removed, then resource_property.
uint32_t change_dependency(const std::wstring& resource, const std::wstring& other, bool add) {
  // The uuid list is written before the name is looked up. If the lookup fails, the dependency
  // change stays recorded, the lookup's code is returned and no notification goes out.
  return guarded([&]() -> uint32_t {
    std::wstring name;
    steps s;
    s.then([&] {
       return edit_list(under(kPropResources, resource), L"DependsOn", [&](qdgl_value_array& l) {
         if (add)
           l += wyqd_uni_value(other);
         else
           l -= wyqd_uni_value(other);
       });
     }).then([&] { return wyqd_config_resource_uuid_to_name(resource, &name); });
    if (s.rc == 0) wyqd_notify_manager::getSelf().resource_property(u(resource), u(name));
    return s.rc;
  });
}

}  // namespace

// The State key has to exist before its Node and State values are set, and the Property key before
// Name. If creating the Property key fails with 5, for example, the three List keys and the State
// key with both values remain, Name is skipped, 5 is returned and nobody is notified.
uint32_t wyqd_config_subtree_create_group(const std::wstring& group, const std::wstring& name) {
  return guarded([&]() -> uint32_t {
    const std::wstring state = under(kStateGroups, group);
    steps s;
    s.then([&] { return wyqd_config_key_create(kListGroups, group); })
        .then([&] { return wyqd_config_key_create(kListGroupNodes, group); })
        .then([&] { return wyqd_config_key_create(kListGroupResources, group); })
        .then([&] { return wyqd_config_key_create(kStateGroups, group); })
        .then([&] { return wyqd_config_sz_set(state, L"Node", L"-1"); })
        .then([&] { return wyqd_config_dword_set(state, L"State", 1); })
        .then([&] { return wyqd_config_key_create(kPropGroups, group); })
        .then([&] { return wyqd_config_sz_set(under(kPropGroups, group), L"Name", name); });
    if (s.rc == 0) wyqd_notify_manager::getSelf().created_group(u(group), u(name));
    return s.rc;
  });
}

// GroupNodes holds one subkey per node, so it is deleted as a tree. The name comes from the caller
// because the Property key that stores it is already gone when the notification is raised. Since
// absent keys count as deleted, a run that stopped halfway can be repeated.
uint32_t wyqd_config_subtree_delete_group(const std::wstring& group, const std::wstring& name) {
  return guarded([&]() -> uint32_t {
    steps s;
    s.then([&] { return wyqd_config_key_delete(kListGroups, group); })
        .then([&] { return wyqd_config_key_delete_tree(kListGroupNodes, group); })
        .then([&] { return wyqd_config_key_delete(kListGroupResources, group); })
        .then([&] { return wyqd_config_key_delete(kStateGroups, group); })
        .then([&] { return wyqd_config_key_delete_tree(kPropGroups, group); });
    if (s.rc == 0) wyqd_notify_manager::getSelf().deleted_group(u(group), u(name));
    return s.rc;
  });
}

// The group's name is resolved first, so an unknown group fails before any key is created. The
// resource must already exist in MSCS on this node, because its Property key is filled from the
// MSCS key. The last step drops the copied DependsOn: in the subtree that value holds product
// uuids written by change_dependency, and MSCS's own entries must not mix with them.
uint32_t wyqd_config_subtree_create_resource(const std::wstring& group, const std::wstring& resource,
                                             const std::wstring& name) {
  return guarded([&]() -> uint32_t {
    const std::wstring state = under(kStateResources, resource), prop = under(kPropResources, resource);
    std::wstring group_name, mscs_id;
    steps s;
    s.then([&] { return wyqd_config_group_uuid_to_name(group, &group_name); })
        .then([&] { return wyqd_config_key_create(kListResources, resource); })
        .then([&] { return wyqd_config_key_create(kListResourceNodes, resource); })
        .then([&] { return wyqd_config_group_add_resources(wyqd_uni_value(resource), group); })
        .then([&] { return wyqd_config_key_create(kStateResources, resource); })
        .then([&] { return wyqd_config_dword_set(state, L"State", 3); })
        .then([&] { return wyqd_config_sz_set(state, L"Group", group); })
        .then([&] { return wyqd_config_sz_set(state, L"Node", L"-1"); })
        .then([&] { return wyqd_config_key_create(kPropResources, resource); })
        .then([&] {
          // size goes in as the buffer's capacity in characters. mscs_id is set only on success;
          // on failure the returned code keeps the copy step from running with an incomplete
          // source path.
          wchar_t buffer[260] = {};
          qdwin::DWORD size = 260;
          uint32_t rc = wyut_name_to_uuid(wyqd_ms_cluster, name.c_str(), WYUT_CLUSTER_RESOURCE, buffer,
                                          &size, WYUT_UUID_MSCS);
          if (rc != 0)
            wyqd_trace("Failed to convert local UUID for Resource %ls rc=%d\n", name.c_str(), rc);
          else
            mscs_id = buffer;
          return rc;
        })
        .then([&] {
          // The destination is the first argument of the copy and the source the second. The
          // source is the resource's MSCS key, named by the identifier found in the step before.
          const std::wstring from = L"Resources\\" + mscs_id;
          uint32_t rc = wyqd_config_key_copy(prop, from);
          if (rc != 0) wyqd_trace("Failed subree copy from:%ls To:%ls rc=%d\n", from.c_str(), prop.c_str(), rc);
          return rc;
        })
        .then([&] { return wyqd_config_value_delete(prop, L"DependsOn"); });
    if (s.rc == 0)
      wyqd_notify_manager::getSelf().created_resource(u(resource), u(name), u(group), u(group_name));
    return s.rc;
  });
}

// The group is passed in by the caller and its name is read before anything is deleted, so the
// group must still be recorded at this point. If it is not, the routine fails with the resource's
// keys untouched.
uint32_t wyqd_config_subtree_delete_resource(const std::wstring& resource, const std::wstring& name,
                                             const std::wstring& group) {
  return guarded([&]() -> uint32_t {
    std::wstring group_name;
    steps s;
    s.then([&] { return wyqd_config_group_uuid_to_name(group, &group_name); })
        .then([&] { return wyqd_config_key_delete(kListResources, resource); })
        .then([&] { return wyqd_config_group_remove_resources(wyqd_uni_value(resource), group); })
        .then([&] { return wyqd_config_key_delete_tree(kListResourceNodes, resource); })
        .then([&] { return wyqd_config_key_delete(kStateResources, resource); })
        .then([&] { return wyqd_config_key_delete_tree(kPropResources, resource); });
    if (s.rc == 0)
      wyqd_notify_manager::getSelf().deleted_resource(u(resource), u(name), u(group), u(group_name));
    return s.rc;
  });
}

// Both group names are resolved before the first write, so a bad group uuid changes nothing. Each
// resource's State key is then pointed at the new group, and only afterwards are the two groups'
// member lists changed. With an empty moved array the loop does nothing, but the list steps and
// the notification still follow.
uint32_t wyqd_config_subtree_change_resource_group(const std::wstring&, const std::wstring& old_group,
                                                   const std::wstring& new_group, const qdgl_value_array& moved) {
  return guarded([&]() -> uint32_t {
    std::wstring old_name, new_name;
    qdgl_value_array names;
    steps s;
    s.then([&] { return wyqd_config_group_uuid_to_name(old_group, &old_name); })
        .then([&] { return wyqd_config_group_uuid_to_name(new_group, &new_name); })
        .then([&] {
          // names grows in step with moved, so entry i of both describes the same resource in the
          // notification. Group is written before the name lookup: if moved is {r1, r2} and the
          // lookup for r2 fails, both already show the new group while the member lists still show
          // the old one.
          for (unsigned i = 0; i < moved.get_size(); ++i) {
            const std::wstring uuid = wyqd_wide(moved[i]);
            std::wstring name;
            uint32_t rc = wyqd_config_sz_set(under(kStateResources, uuid), L"Group", new_group);
            if (rc == 0) rc = wyqd_config_resource_uuid_to_name(uuid, &name);
            if (rc != 0) return rc;
            names += wyqd_uni_value(name);
            wyqd_trace("Moved Resource UUID:%ls\n", uuid.c_str());
          }
          // The lambda's return type is deduced, so this has to match the uint32_t returned above;
          // a plain 0 would be an int and would not compile.
          return 0u;
        })
        .then([&] { return wyqd_config_group_remove_resources(qdgl_value(moved), old_group); })
        .then([&] { return wyqd_config_group_add_resources(qdgl_value(moved), new_group); });
    if (s.rc == 0)
      wyqd_notify_manager::getSelf().change_cluster_group(qdgl_value(moved), qdgl_value(names), u(old_group),
                                                          u(old_name), u(new_group), u(new_name));
    return s.rc;
  });
}

uint32_t wyqd_config_subtree_add_dependency(const std::wstring& resource, const std::wstring& depends_on) {
  return change_dependency(resource, depends_on, true);
}

uint32_t wyqd_config_subtree_remove_dependency(const std::wstring& resource, const std::wstring& depended_on) {
  return change_dependency(resource, depended_on, false);
}

// Takes the node out of PossibleOwners. When the value is absent the full node list is the
// starting point: with nodes n1, n2 and n3 and no value, removing n2 writes n1 and n3.
uint32_t wyqd_config_subtree_remove_resource_node(const std::wstring& resource, const std::wstring& node,
                                                  int notify) {
  return guarded([&]() -> uint32_t {
    const std::wstring prop = under(kPropResources, resource);
    qdgl_value_array owners;
    uint32_t type = 0, size = 0;
    // Only the return code matters here; no data is fetched. It separates an absent value (2
    // ERROR_FILE_NOT_FOUND, 3 ERROR_PATH_NOT_FOUND) from a present one, and any other code ends
    // the routine before something is written.
    uint32_t rc = wyqd_cluster_value_get(prop.c_str(), WYQD_CONFIG_KEY_READ, L"PossibleOwners", &type, nullptr, &size);
    if (rc == 0)
      rc = wyqd_config_multi_sz_get(prop, L"PossibleOwners", &owners);
    else if (rc == 2 || rc == 3)
      rc = wyqd_config_node_list(&owners);  // absent: every node may own it
    if (rc != 0) return rc;
    owners -= wyqd_uni_value(node);
    // Written with put, not with the set that deletes the value for an empty list. Removing the
    // last owner must leave an empty value behind, because an absent one means that every node may
    // own the resource.
    rc = wyqd_config_multi_sz_put(prop, L"PossibleOwners", qdgl_value(owners));
    // wyqd_config_subtree_add_resource_node passes 0, since for it the removal is only the first
    // half of the change.
    if (rc != 0 || !notify) return rc;
    std::wstring name;
    rc = wyqd_config_resource_uuid_to_name(resource, &name);
    if (rc == 0) wyqd_notify_manager::getSelf().resource_property(u(resource), u(name));
    return rc;
  });
}

// With nodes n1, n2 and n3 and no value stored, adding n2 first writes n1, n3 and then n1, n3, n2.
uint32_t wyqd_config_subtree_add_resource_node(const std::wstring& resource, const std::wstring& node) {
  return guarded([&]() -> uint32_t {
    // Taken out first: listed once, at the end; an absent list becomes
    // every node's.
    uint32_t rc = wyqd_config_subtree_remove_resource_node(resource, node, 0);
    // Code 2 from the removal does not stop the addition; the key creation and the list read below
    // decide the result instead.
    if (rc != 0 && rc != 2) return rc;
    rc = wyqd_config_key_create(under(kListResourceNodes, resource), node);
    if (rc != 0) return rc;
    const std::wstring prop = under(kPropResources, resource);
    qdgl_value_array owners;
    // Read again because the removal worked on its own copy and has just rewritten the value.
    rc = wyqd_config_multi_sz_get(prop, L"PossibleOwners", &owners);
    if (rc != 0) return rc;
    owners += wyqd_uni_value(node);
    return wyqd_config_multi_sz_put(prop, L"PossibleOwners", qdgl_value(owners));
  });
}

// Replaces the node set instead of merging: the group's tree is deleted and rebuilt, so nodes
// missing from the new list disappear. The subkeys show membership only; the order of preference
// is kept in PreferredOwners. A failure in the loop leaves the nodes created so far and the old
// PreferredOwners. An empty list leaves a bare group key and no PreferredOwners.
uint32_t wyqd_config_subtree_set_group_node_list(const std::wstring& group, const qdgl_value_array& nodes) {
  return guarded([&]() -> uint32_t {
    const std::wstring list = under(kListGroupNodes, group);
    steps s;
    s.then([&] { return wyqd_config_key_delete_tree(kListGroupNodes, group); })
        .then([&] { return wyqd_config_key_create(kListGroupNodes, group); })
        .then([&] {
          for (unsigned i = 0; i < nodes.get_size(); ++i) {
            uint32_t rc = wyqd_config_key_create(list, wyqd_wide(nodes[i]));
            if (rc != 0) return rc;
          }
          return 0u;
        })
        .then([&] { return wyqd_config_multi_sz_set(under(kPropGroups, group), L"PreferredOwners", qdgl_value(nodes)); });
    return s.rc;
  });
}

namespace {
// Shared by the resource, group and network renames, which differ only in folder and notification.
// notify receives the uuid and the new name, and is called only after the name has been stored.
template <class Notify>
uint32_t set_name(const std::wstring& folder, const std::wstring& uuid, const std::wstring& name, Notify notify) {
  return guarded([&]() -> uint32_t {
    uint32_t rc = wyqd_config_sz_set(under(folder, uuid), L"Name", name);
    if (rc == 0) notify(u(uuid), u(name));
    return rc;
  });
}
}  // namespace

uint32_t wyqd_config_subtree_set_resource_name(const std::wstring& resource, const std::wstring& name) {
  return set_name(kPropResources, resource, name, [](auto a, auto b) {
    wyqd_notify_manager::getSelf().resource_property(a, b);
  });
}

uint32_t wyqd_config_subtree_set_group_name(const std::wstring& group, const std::wstring& name) {
  return set_name(kPropGroups, group, name, [](auto a, auto b) { wyqd_notify_manager::getSelf().group_property(a, b); });
}

uint32_t wyqd_config_subtree_set_network_name(const std::wstring& network, const std::wstring& name) {
  return set_name(kPropNetworks, network, name, [](auto a, auto b) {
    wyqd_notify_manager::getSelf().network_property(a, b);
  });
}

// The position in the array becomes the priority, counted from 1: {a, b} stores 1 for a and 2 for
// b. Networks left out of the array keep the value they had. Each network raises its own
// notification, so if b fails, a is already stored and announced. An empty array returns 0 without
// touching anything.
uint32_t wyqd_config_subtree_set_network_priority_order(const qdgl_value_array& networks) {
  return guarded([&]() -> uint32_t {
    for (unsigned i = 0; i < networks.get_size(); ++i) {
      std::wstring cluster;
      uint32_t rc = wyqd_config_dword_set(under(kPropNetworks, wyqd_wide(networks[i])), L"Priority", i + 1);
      if (rc == 0) rc = wyqd_config_cluster_name_get(&cluster);
      if (rc != 0) return rc;
      wyqd_notify_manager::getSelf().cluster_property(u(L""), u(cluster));
    }
    return 0u;
  });
}

uint32_t wyqd_config_subtree_set_cluster_name(const std::wstring& name, uint32_t mscs_status) {
  // Any other status counts as nothing to record, and is not passed on as an error.
  if (mscs_status != kPropertiesStored) return 0;
  return guarded([&]() -> uint32_t {
    wyqd_config_cluster_name_resource_set_name(name);  // best effort, traced by the helper
    std::wstring old_name;
    // The old name is fetched before ClusterName is overwritten, because the notification carries
    // both names.
    uint32_t rc = wyqd_config_cluster_name_get(&old_name);
    if (rc == 0) rc = wyqd_config_sz_set(L"Tallowmere\\Property", L"ClusterName", name);
    if (rc == 0) wyqd_notify_manager::getSelf().cluster_property(u(old_name), u(name));
    return rc;
  });
}

// Types are keyed by their name, not by a uuid, so the notification gets the same string twice.
// This routine and the matching delete do not run under guarded(), so an exception passes through
// to the caller.
uint32_t wyqd_config_subtree_create_resource_type(const std::wstring& type) {
  uint32_t rc = wyqd_config_key_create(kListTypes, type);
  if (rc != 0) {
    wyqd_trace("Failed key_create Tallowmere\\List\\ResourceTypes rc = %d\n", rc);
  } else if ((rc = wyqd_config_key_create(kPropTypes, type)) != 0) {
    wyqd_trace("Failed key_create Tallowmere\\Property\\ResourceTypes rc = %d\n", rc);
  } else {
    // Takes over the MSCS key of the type, which therefore has to exist under ResourceTypes before
    // this is called.
    rc = wyqd_config_key_copy(under(kPropTypes, type), L"ResourceTypes\\" + type);
  }
  if (rc != 0) {
    wyqd_trace("Failed create_free rc = %d\n", rc);
    return rc;
  }
  wyqd_notify_manager::getSelf().created_resource_type(u(type), u(type));
  return 0;
}

// The List entry goes first. If deleting the Property tree then fails, the type is no longer
// listed but its properties remain; calling again finishes the job, since the absent List key
// counts as deleted.
uint32_t wyqd_config_subtree_delete_resource_type(const std::wstring& type) {
  uint32_t rc = wyqd_config_key_delete(kListTypes, type);
  if (rc != 0) {
    wyqd_trace("Failed key_delete Tallowmere\\List\\ResourceTypes rc=%d\n", rc);
    return rc;
  }
  rc = wyqd_config_key_delete_tree(kPropTypes, type);
  if (rc != 0) {
    wyqd_trace("Failed key_delete Tallowmere\\Property\\ResourceTypes rc=%d\n", rc);
    return rc;
  }
  wyqd_notify_manager::getSelf().deleted_resource_type(u(type), u(type));
  return 0;
}

// Collects the keys a command depends on, then tries to open each one. Index 0 of args is read as
// the first uuid, not as the command. The result holds only for the moment of the check, and
// nothing is locked or changed.
uint32_t wyqd_config_subtree_check(int command, const std::vector<std::wstring>& args) {
  // A request with too few arguments yields an empty string here instead of an out-of-range read.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::wstring(); };
  std::vector<std::wstring> keys;
  switch (command) {
    case WYQD_CMD_CREATE_CLUSTER_GROUP:
      // Only the parent folders can be required, since the new group's own keys do not exist yet.
      keys = {kListGroups, kListGroupNodes, kListGroupResources, kStateGroups, kPropGroups};
      break;
    case WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST:
      keys = {kListGroupNodes, under(kPropGroups, arg(0))};
      break;
    case WYQD_CMD_CHANGE_CLUSTER_RESOURCE_GROUP:
      // Argument 0 is the resource and argument 1 the new group, whose member list and Property
      // key the move depends on.
      keys = {under(kStateResources, arg(0)), under(kPropGroups, arg(1)), under(kListGroupResources, arg(1))};
      break;
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_NODE:
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_NODE:
      keys = {under(kPropResources, arg(0)), under(kListResourceNodes, arg(0))};
      break;
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_DEPENDENCY:
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_DEPENDENCY:
    case WYQD_CMD_SET_CLUSTER_RESOURCE_NAME:
      keys = {under(kPropResources, arg(0))};
      break;
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE_TYPE:
      keys = {kListTypes, kPropTypes};
      break;
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE:
      // The group in argument 0 must already exist, while for the new resource only the parent
      // folders are needed.
      keys = {under(kPropGroups, arg(0)), under(kListGroupResources, arg(0)), kListResources, kListResourceNodes,
              kStateResources, kPropResources};
      break;
    case WYQD_CMD_SET_CLUSTER_GROUP_NAME:
      keys = {under(kPropGroups, arg(0))};
      break;
    case WYQD_CMD_SET_CLUSTER_NETWORK_NAME:
      keys = {under(kPropNetworks, arg(0))};
      break;
    case WYQD_CMD_SET_CLUSTER_NETWORK_PRIORITY_ORDER:
      // Here each argument is a network uuid, so the number of keys follows the request; with no
      // arguments the check passes.
      for (const std::wstring& n : args) keys.push_back(under(kPropNetworks, n));
      break;
    // Also reached by any command that has no case above, which is then accepted without a check.
    default:
      // The deletes: what is absent counts as deleted.
      return 0;
  }
  for (const std::wstring& key : keys) {
    qdwin::HKEY h = nullptr;
    const uint32_t rc = wyqd_cluster_key_get(key.c_str(), WYQD_CONFIG_KEY_READ, &h);
    if (rc == 0) {
      // The open only proves that the key exists, so the handle is released at once; otherwise
      // each key that passes would leak one.
      wyqd_cluster_key_get_free(h);
      continue;
    }
    wyqd_trace("Refused: %ls cannot be opened rc=%d; the request would fail on every node", key.c_str(), rc);
    return rc;
  }
  return 0;
}
