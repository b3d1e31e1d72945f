// wyconfig_cleanup.cpp: the per-node clean-up of the cluster hive before
// the product subtree is built again.
#include <cstdio>
#include <cstring>

#include "wyconfig_clus.h"
#include "wyconfig_files.h"
#include "wyconfig_nodes.h"
#include "wyconfig_os.h"
#include "wyconfig_tools.h"

using namespace qdwin;

namespace {

// Clears what an earlier build left in each node's cluster hive. wyut_cleanup_hive visits the
// nodes in list order; where a product subtree exists, it first treats the Microsoft groups and
// resources that the subtree names, then deletes the subtree, and on every node it ends by taking
// the product group offline. Product identifiers are turned into the node's own by way of the
// object's name, which needs the subtree still in place. Most failures are only traced; a failed
// node list or subtree deletion reaches the caller.
const wyconfig_reg_ops kReg;
// The same operations as kReg, but for keys that come from GetClusterKey. A key is opened and
// closed through the same set.
const wyconfig_clus_ops kClus;

// The base key of a kind and scope, or null.
const wchar_t* base_of(const char* kind, const char* scope) {
  // Kind and scope are matched exactly, capitals included: "GROUPS" with "LOCAL" gives
  // Cluster\Groups. Anything else gives null, which the two lookup functions turn into 87, invalid
  // parameter.
  if (!kind || !scope) return nullptr;
  bool global = !std::strcmp(scope, "GLOBAL"), local = !std::strcmp(scope, "LOCAL");
  if (!global && !local) return nullptr;
  if (!std::strcmp(kind, "GROUPS")) return global ? L"Cluster\\Tallowmere\\Property\\Groups" : L"Cluster\\Groups";
  if (!std::strcmp(kind, "RESOURCES"))
    return global ? L"Cluster\\Tallowmere\\Property\\Resources" : L"Cluster\\Resources";
  return nullptr;
}

// A value of root\path (registry root), traced on failure.
uint32_t read_at(HKEY root, const std::wstring& path, const wchar_t* name, wyconfig_value* value) {
  HKEY key = nullptr;
  uint32_t rc = static_cast<uint32_t>(kReg.open(root, path.c_str(), &key));
  if (rc == 0) {
    rc = wyconfig_read_value(kReg, key, name, value);
    kReg.close(key);
  }
  // Traces a missing value too, so an absent Contains leaves a line in the trace although
  // contains_of then treats it as empty.
  if (rc != 0) wyconfig_trace("RegQueryValueEx()", rc, path + L"\\" + name);
  return rc;
}

// A Microsoft identifier for the product identifier id: through its name;
// without a match, id itself.
uint32_t to_local(HKEY root, const std::wstring& id, const char* kind, std::wstring* local) {
  std::wstring name;
  uint32_t rc = wyut_ntreg_uuid_to_name(root, &name, id, kind, "GLOBAL");
  *local = id;
  // A search without a match returns 0 and leaves *local alone, which is why it was preset to id.
  // Callers must still check the result, as *local also holds id after a failure.
  if (rc == 0) rc = wyut_ntreg_name_to_uuid(root, name, local, kind, "LOCAL");
  return rc;
}

// The resource identifiers of a multi-string value, none when it is missing.
uint32_t contains_of(HKEY root, const std::wstring& key, std::vector<std::wstring>* ids) {
  ids->clear();
  wyconfig_value v;
  uint32_t rc = read_at(root, key, L"Contains", &v);
  // Code 2, not found, covers a missing key as well as a missing value; both count as an empty
  // list.
  if (rc == 2) return 0;
  if (rc == 0) *ids = wyconfig_multi_sz_items(v.data);
  return rc;
}

// Deletes root\Cluster\<folder>\<id> through the registry root.
uint32_t delete_local(HKEY root, const wchar_t* folder, const std::wstring& id) {
  std::wstring path = std::wstring(L"Cluster\\") + folder;
  HKEY base = nullptr;
  uint32_t rc = static_cast<uint32_t>(kReg.open(root, path.c_str(), &base));
  if (rc == 0) {
    rc = wyconfig_delete_tree(kReg, base, id.c_str());
    kReg.close(base);
  }
  if (rc != 0) wyconfig_trace("RegDeleteKey()", rc, path + L"\\" + id);
  return rc;
}

// clean 1, one product group: its Microsoft group (and the group's hidden
// resources, which the product subtree never names) out of the Microsoft
// part, then each resource it contains.
uint32_t remove_group(HKEY root, const std::wstring& host, const std::wstring& g) {
  std::wstring local;
  uint32_t rc = to_local(root, g, "GROUPS", &local);
  if (rc != 0) return rc;
  std::vector<std::wstring> ms_contains;
  // Has to be read before delete_local removes the group's key below. If the read fails, only the
  // hidden resources are skipped and the removal goes on.
  if (contains_of(root, L"Cluster\\Groups\\" + local, &ms_contains) == 0) {
    for (const std::wstring& r : ms_contains) {
      std::wstring name;
      // Resources with ordinary names are left for the second loop, which finds them through the
      // product subtree.
      if (wyut_ntreg_uuid_to_name(root, &name, r, "RESOURCES", "LOCAL") == 0 && wyconfig_hidden(name)) {
        uint32_t d = wyut_del_recursive_name(host, (L"Resources\\" + r).c_str());
        if (d != 0) WYCONFIG_LOGGED(d, "wyut_del_recursive_wrapper() failed");
      }
    }
  }
  rc = delete_local(root, L"Groups", local);
  if (rc != 0) return rc;
  std::vector<std::wstring> contains;
  rc = contains_of(root, L"Cluster\\Tallowmere\\Property\\Groups\\" + g, &contains);
  if (rc != 0) return rc;
  for (const std::wstring& r : contains) {
    std::wstring lr;
    uint32_t m = to_local(root, r, "RESOURCES", &lr);
    // A failed mapping stands in for the deletion's result: nothing is deleted, the code is logged
    // and the next resource follows.
    uint32_t d = m != 0 ? m : wyut_del_recursive_name(host, (L"Resources\\" + lr).c_str());
    if (d != 0) WYCONFIG_LOGGED(d, "wyut_del_recursive_wrapper() failed");
  }
  // Failures on single resources do not count, so product_groups carries on with the next group.
  return 0;
}

// Sets "PersistentState" 0 of root\Cluster\<folder>\<id>.
uint32_t not_persistent(HKEY root, const wchar_t* folder, const std::wstring& id) {
  std::wstring path = std::wstring(L"Cluster\\") + folder + L"\\" + id;
  HKEY key = nullptr;
  uint32_t rc = static_cast<uint32_t>(kReg.open(root, path.c_str(), &key));
  if (rc == 0) {
    const DWORD zero = 0;
    rc = static_cast<uint32_t>(kReg.set(key, L"PersistentState", REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&zero), sizeof zero));
    kReg.close(key);
  }
  if (rc != 0) wyconfig_trace("RegSetValueEx(PersistentState)", rc, path);
  return rc;
}

// clean 0, one product group: its Microsoft group and resources made
// non-persistent.
uint32_t group_not_persistent(HKEY root, const std::wstring& g) {
  std::wstring local;
  uint32_t rc = to_local(root, g, "GROUPS", &local);
  if (rc == 0) rc = not_persistent(root, L"Groups", local);
  if (rc != 0) return rc;
  std::vector<std::wstring> contains;
  rc = contains_of(root, L"Cluster\\Tallowmere\\Property\\Groups\\" + g, &contains);
  if (rc != 0) return rc;
  for (const std::wstring& r : contains) {
    std::wstring lr;
    if (to_local(root, r, "RESOURCES", &lr) != 0) continue;  // a mapping failure skips it
    if (not_persistent(root, L"Resources", lr) != 0) break;   // a key failure ends the list
  }
  // Also reached when the loop above broke off: trouble with a resource does not keep the
  // following groups from being handled.
  return 0;
}

// The product groups' loop of one node: the first failure ends it.
void product_groups(HKEY root, const std::wstring& host, int clean) {
  HKEY groups = nullptr;
  uint32_t rc = static_cast<uint32_t>(kReg.open(root, L"Cluster\\Tallowmere\\Property\\Groups", &groups));
  if (rc != 0) {
    wyconfig_trace("RegOpenKeyEx()", rc, L"Cluster\\Tallowmere\\Property\\Groups");
    return;
  }
  std::vector<std::wstring> ids;
  rc = wyconfig_sub_keys(kReg, groups, &ids);
  kReg.close(groups);
  // An enumeration failure is traced, but the identifiers gathered so far are still worked
  // through.
  if (rc != 0) wyconfig_trace("RegEnumKeyEx()", rc, L"Cluster\\Tallowmere\\Property\\Groups");
  for (const std::wstring& g : ids) {
    // Only 1 removes; any other value of clean takes the milder path.
    rc = clean == 1 ? remove_group(root, host, g) : group_not_persistent(root, g);
    if (rc != 0) {
      wyconfig_trace(clean == 1 ? "wyut_cleanup_groups()" : "wyut_init_mscs_persistent_state()", rc, g);
      break;
    }
  }
}

// Step 3 on every node: WYClusterGroup offline, when its cluster opens.
void offline_product_group(const std::wstring& host) {
  HCLUSTER cluster = OpenCluster(host.c_str());
  if (!cluster) {
    wyconfig_trace("OpenCluster()", get_last_error(), host);
    return;
  }
  // A cluster without the group is normal, for instance before the first build, and is passed over
  // without a trace.
  if (HGROUP group = OpenClusterGroup(cluster, L"WYClusterGroup")) {
    DWORD rc = OfflineClusterGroup(group);
    // 997 is the pending code: the group is still going offline, which is no failure.
    if (rc != 0 && rc != 997) wyconfig_trace("OfflineClusterGroup()", rc, L"WYClusterGroup");
    // Gives the group 5 seconds to go down before the handles close, whatever the call returned.
    // Three nodes with the group add 15 seconds in all. The wait goes through the replaceable
    // system calls.
    wyconfig_os().sleep(5000);
    CloseClusterGroup(group);
  }
  CloseCluster(cluster);
}

}  // namespace

uint32_t wyut_ntreg_uuid_to_name(HKEY root, std::wstring* name, const std::wstring& id, const char* kind,
                                 const char* scope) {
  const wchar_t* base = base_of(kind, scope);
  if (!base || !name) return 87;
  wyconfig_value v;
  uint32_t rc = read_at(root, std::wstring(base) + L"\\" + id, L"Name", &v);
  // *name is written only on success, so a caller's earlier value survives a failure.
  if (rc == 0) *name = wyconfig_sz_text(v.data);
  return rc;
}

uint32_t wyut_ntreg_name_to_uuid(HKEY root, const std::wstring& name, std::wstring* id, const char* kind,
                                 const char* scope) {
  const wchar_t* base = base_of(kind, scope);
  if (!base || !id) return 87;
  HKEY key = nullptr;
  uint32_t rc = static_cast<uint32_t>(kReg.open(root, base, &key));
  if (rc != 0) {
    wyconfig_trace("RegOpenKeyEx()", rc, base);
    return rc;
  }
  std::vector<std::wstring> subs;
  rc = wyconfig_sub_keys(kReg, key, &subs);
  // Not entered when the enumeration failed. A subkey that cannot be opened or has no readable
  // Name is passed over and does not change the result.
  for (size_t i = 0; rc == 0 && i < subs.size(); ++i) {
    HKEY sub = nullptr;
    wyconfig_value v;
    if (kReg.open(key, subs[i].c_str(), &sub) != 0) continue;
    uint32_t q = wyconfig_read_value(kReg, sub, L"Name", &v);
    kReg.close(sub);
    if (q == 0 && wyconfig_sz_text(v.data) == name) *id = subs[i];  // the last match wins
  }
  kReg.close(key);
  if (rc != 0) wyconfig_trace("RegEnumKeyEx()", rc, base);
  // 0 means that the search ran, not that it found something: without a match *id keeps what the
  // caller put there.
  return rc;
}

uint32_t wyut_del_recursive(HKEY key, const wchar_t* sub) {
  uint32_t rc = wyconfig_delete_tree(kClus, key, sub);
  if (rc != 0) wyconfig_trace("ClusterRegDeleteKey()", rc, sub ? sub : L"");
  return rc;
}

// Deletes a key below a node's cluster hive by one of two routes. If the cluster opens, the
// deletion goes through the cluster API; if not, for whatever reason, through the registry. sub
// must not be null, as the trace at the end appends it.
uint32_t wyut_del_recursive_name(const std::wstring& host, const wchar_t* sub) {
  HCLUSTER cluster = OpenCluster(host.c_str());
  uint32_t rc = 0;
  if (cluster) {
    HKEY root = GetClusterKey(cluster, KEY_ALL_ACCESS);
    if (!root) {
      rc = get_last_error();
    } else {
      HKEY probe = nullptr;
      // Opened only to see whether the key exists: a missing key is returned as an error and no
      // deletion is tried.
      rc = static_cast<uint32_t>(kClus.open(root, sub, &probe));
      if (rc == 0) {
        kClus.close(probe);
        rc = wyut_del_recursive(root, sub);
      }
      kClus.close(root);
    }
    CloseCluster(cluster);
  } else {
    // The node's cluster service is stopped: the same keys in the hive
    // mounted below its registry root.
    HKEY node = nullptr;
    rc = wyconfig_open_node_root(host, &node);
    if (rc == 0) {
      HKEY hive = nullptr;
      rc = static_cast<uint32_t>(kReg.open(node, L"Cluster", &hive));
      if (rc == 0) {
        rc = wyconfig_delete_tree(kReg, hive, sub);
        kReg.close(hive);
      }
      wyconfig_close_node_root(node);
    }
  }
  if (rc != 0) wyconfig_trace("wyut_del_recursive_name()", rc, host + L":" + sub);
  return rc;
}

uint32_t wyut_cleanup_hive(int clean) {
  std::vector<std::wstring> hosts;
  uint32_t result = wyconfig_node_hosts(&hosts);
  // Without a node list nothing is touched on any node.
  if (result != 0) return result;
  for (const std::wstring& host : hosts) {
    std::printf("starting ...wyut_cleanup_hive(on node %s) \n", wyconfig_to_utf8(host).c_str());
    // Pushes the line out at once, so it is visible while the node is being worked on.
    std::fflush(stdout);
    HKEY root = nullptr;
    uint32_t rc = wyconfig_open_node_root(host, &root);
    if (rc != 0) {
      wyconfig_trace("RegConnectRegistry()", rc, host);
    } else {
      HKEY mark = nullptr;
      // Only tests for the subtree. Code 2 means there is none, so the node needs no clean-up and
      // nothing is traced.
      rc = static_cast<uint32_t>(kReg.open(root, L"Cluster\\Tallowmere", &mark));
      if (rc == 0) {
        kReg.close(mark);
        // Must come before the deletion below, since it reads the groups, names and Contains lists
        // from the subtree.
        product_groups(root, host, clean);
        uint32_t d = wyut_del_recursive_name(host, L"Tallowmere");
        // Keeps the first failure while the other nodes are still cleaned: if NODE3 gives 5 and
        // NODE1 gives 2, the result is 5.
        if (d != 0 && result == 0) result = d;
      } else if (rc != 2) {
        wyconfig_trace("RegOpenKeyEx()", rc, L"Cluster\\Tallowmere");
      }
      wyconfig_close_node_root(root);
    }
    // Runs even if the node's registry could not be reached or held no subtree, as it opens the
    // cluster by itself.
    offline_product_group(host);
  }
  return result;
}
