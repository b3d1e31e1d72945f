// wyconfig_registry.cpp: the registry build (the product group, the copy
// into every node's Tallowmere, the List branch, the persistent state, the
// saved hives) and the program wyregistry's variant of it.
#include <cstdio>

#include "wyconfig_clus.h"
#include "wyconfig_files.h"
#include "wyconfig_nodes.h"
#include "wyconfig_tools.h"
#include "wyut.h"

using namespace qdwin;

namespace {

const wyconfig_clus_ops kClus;

uint32_t make_key(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  uint32_t rc = static_cast<uint32_t>(kClus.create(root, path.c_str(), &key));
  // Only the key's existence matters to the callers, so the handle is closed at once.
  if (rc == 0) kClus.close(key);
  else wyconfig_trace("ClusterRegCreateKey()", rc, path);
  return WYCONFIG_LOGGED(rc, "ClusterRegCreateKey() failed");
}

// The node numbers under the target's Tallowmere\List\Nodes.
uint32_t list_nodes(HKEY root, std::vector<std::wstring>* nodes) {
  HKEY key = nullptr;
  // The branch must already exist in the target: a missing one fails the open and with it the
  // whole List step.
  uint32_t rc = static_cast<uint32_t>(kClus.open(root, L"Tallowmere\\List\\Nodes", &key));
  if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterRegOpenKey() failed");
  rc = wyconfig_sub_keys(kClus, key, nodes);
  kClus.close(key);
  return WYCONFIG_LOGGED(rc, "ClusterRegEnumKey() failed");
}

// The groups and resources of the source cluster that get list entries:
// each group's identifier with its listed resources, and the resources.
struct listed {
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> groups;
  std::vector<std::wstring> resources;
};

uint32_t listed_objects(wyconfig_build& build, listed* out) {
  HCLUSTER source = build.first_cluster;
  std::vector<std::wstring> groups;
  uint32_t rc = wyconfig_cluster_names(source, CLUSTER_ENUM_GROUP, &groups);
  if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterOpenEnum(groups) failed");
  // Filled in the group pass and used in the resource pass below, which enumerates the cluster's
  // resources without regard to their group.
  std::vector<std::wstring> left_out;  // resource names of the two Microsoft groups
  for (const std::wstring& name : groups) {
    HGROUP group = OpenClusterGroup(source, name.c_str());
    if (!group) return WYCONFIG_LOGGED(get_last_error(), "OpenClusterGroup() failed");
    std::vector<std::wstring> contains;
    rc = wyconfig_group_names(group, CLUSTER_GROUP_ENUM_CONTAINS, &contains);
    // Closed before rc is tested, so the failure return leaves no open group behind.
    CloseClusterGroup(group);
    if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterGroupOpenEnum() failed");
    if (wyconfig_ms_group(name)) {
      left_out.insert(left_out.end(), contains.begin(), contains.end());
      continue;
    }
    std::wstring g;
    rc = build.source_id(WYUT_CLUSTER_GROUP, name, &g);
    if (rc != 0) return WYCONFIG_LOGGED(rc, "wyut_name_to_uuid() failed");
    std::vector<std::wstring> ids;
    for (const std::wstring& r : contains) {
      if (wyconfig_hidden(r)) continue;
      std::wstring id;
      rc = build.source_id(WYUT_CLUSTER_RESOURCE, r, &id);
      if (rc != 0) return WYCONFIG_LOGGED(rc, "wyut_name_to_uuid() failed");
      ids.push_back(id);
    }
    // A group whose resources are all hidden, or that has none, is still listed, with an empty
    // ids.
    out->groups.emplace_back(g, ids);
  }
  std::vector<std::wstring> resources;
  rc = wyconfig_cluster_names(source, CLUSTER_ENUM_RESOURCE, &resources);
  if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterOpenEnum(resources) failed");
  for (const std::wstring& r : resources) {
    if (wyconfig_hidden(r)) continue;
    bool skip = false;
    // An exact comparison is enough here, as both names come from enumerations of the same
    // cluster.
    for (const std::wstring& l : left_out) skip = skip || l == r;
    if (skip) continue;
    std::wstring id;
    rc = build.source_id(WYUT_CLUSTER_RESOURCE, r, &id);
    if (rc != 0) return WYCONFIG_LOGGED(rc, "wyut_name_to_uuid() failed");
    out->resources.push_back(id);
  }
  return 0;
}

// Steps 2 to 4 of the build: the product group, the copy on every node
// line, the List branch.  fgets_failure: a missing line 1 or 2 is logged as
// "fgetws() failed" (the registry tool's form).
uint32_t build_subtree(wyconfig_build& build, DWORD persistent_state, bool fgets_failure) {
  // The product group comes first, so that the configuration copied from the first node further
  // down already contains it.
  uint32_t rc = WYCONFIG_LOGGED(wyclustergroup(persistent_state), "wyclustergroup() failed");
  if (rc != 0) return rc;
  std::vector<std::wstring> lines;
  rc = wyconfig_read_config(&lines, fgets_failure ? 0 : 3);
  // Guards the indexing below: with two lines begin() + 2 equals end(), hosts would be empty and
  // hosts[0] invalid.
  if (rc == 0 && lines.size() < 3) {
    rc = 13;
    WYCONFIG_LOG(rc, lines.size() < 2 ? "fgetws() failed" : "wyconfig.txt: no node line");
  }
  if (rc != 0) return rc;
  build.cluster_name = lines[0];
  // lines[1] is not used here; a file of five lines gives three hosts, lines[2] to lines[4].
  build.hosts.assign(lines.begin() + 2, lines.end());
  build.first_host = build.hosts[0];
  rc = build.node(build.first_host, &build.first_cluster, &build.first_root);
  if (rc != 0) return rc;
  wchar_t name[100] = {};
  DWORD chars = 100;
  CLUSTERVERSIONINFO version{};
  // The structure's size has to be set before GetClusterInformation, which uses it to tell which
  // version of the structure the caller passes.
  version.dwVersionInfoSize = sizeof version;
  rc = GetClusterInformation(build.first_cluster, name, &chars, &version);
  if (rc != 0) return WYCONFIG_LOGGED(rc, "GetClusterInformation() failed");
  build.first_cluster_name = name;
  for (const std::wstring& host : build.hosts) {
    HCLUSTER cluster = nullptr;
    HKEY root = nullptr;
    rc = build.node(host, &cluster, &root);
    // The source is the first node's root on every pass, also for the first node itself, whose
    // product subtree is filled from its own cluster. The first failure ends the build, and later
    // hosts are not reached.
    if (rc == 0) rc = WYCONFIG_LOGGED(enum_cluster_hive(build, build.first_root, root, host), "enum_cluster_hive() failed");
    if (rc != 0) return rc;
  }
  // Has to wait until the loop has finished every copy, because the List keys are derived from the
  // node numbers found in each target's own product subtree.
  rc = WYCONFIG_LOGGED(create_other_subkeys(build), "create_other_subkeys() failed");
  // Done on success and failure alike. In wyregistry_func the build object lives on through the
  // later steps, so without this call its keys and clusters would stay open while the hives are
  // saved.
  build.close_all();
  return rc;
}

uint32_t save_hives() { return WYCONFIG_LOGGED(wyconfig_lib_save_hive(L"Cluster"), "wyrg_save_hive() failed."); }

}  // namespace

uint32_t create_other_subkeys(wyconfig_build& build) {
  // Collected once from the first node and then written to every host; only the node numbers are
  // read from each target again.
  listed objects;
  uint32_t rc = listed_objects(build, &objects);
  if (rc != 0) return rc;
  for (const std::wstring& host : build.hosts) {
    HCLUSTER cluster = nullptr;
    HKEY root = nullptr;
    rc = build.node(host, &cluster, &root);
    std::vector<std::wstring> nodes;
    if (rc == 0) rc = list_nodes(root, &nodes);
    // Each loop condition tests rc, so one failed key ends all the nested loops and reaches the
    // return below. A group with two resources on three nodes takes six make_key calls: its own
    // GroupResources key, three under GroupNodes and two under GroupResources.
    for (size_t i = 0; rc == 0 && i < objects.groups.size(); ++i) {
      const auto& [g, resources] = objects.groups[i];
      rc = make_key(root, L"Tallowmere\\List\\GroupResources\\" + g);
      for (size_t n = 0; rc == 0 && n < nodes.size(); ++n)
        rc = make_key(root, L"Tallowmere\\List\\GroupNodes\\" + g + L"\\" + nodes[n]);
      for (size_t r = 0; rc == 0 && r < resources.size(); ++r)
        rc = make_key(root, L"Tallowmere\\List\\GroupResources\\" + g + L"\\" + resources[r]);
    }
    // One key for each pair of resource and node: four listed resources and three nodes make
    // twelve.
    for (size_t i = 0; rc == 0 && i < objects.resources.size(); ++i)
      for (size_t n = 0; rc == 0 && n < nodes.size(); ++n)
        rc = make_key(root, L"Tallowmere\\List\\ResourceNodes\\" + objects.resources[i] + L"\\" + nodes[n]);
    if (rc != 0) return rc;
  }
  return 0;
}

// Opens each node's cluster itself instead of using a wyconfig_build, whose handles build_subtree
// has closed by then. Within a node each step runs only while rc is 0, and whatever was opened is
// closed before the next node.
uint32_t wyut_wyclustergroup_persistent_state() {
  std::vector<std::wstring> hosts;
  uint32_t result = wyconfig_node_hosts(&hosts);
  if (result != 0) return WYCONFIG_LOGGED(result, "OpenCluster() failed");
  for (const std::wstring& host : hosts) {
    uint32_t rc = 0;
    HCLUSTER cluster = OpenCluster(host.c_str());
    if (!cluster) {
      // The fallback 1722 keeps a failed open from counting as success when no last error is set.
      rc = WYCONFIG_LOGGED(get_last_error() ? get_last_error() : 1722, "OpenCluster() failed");
    } else {
      std::wstring g;
      // The identifier is looked up in each node's own cluster and then forms the path of the
      // group's key below.
      rc = WYCONFIG_LOGGED(
          wyconfig_name_to_uuid(cluster, L"WYClusterGroup", WYUT_CLUSTER_GROUP, WYUT_UUID_WYQD, &g),
          "wyut_name_to_uuid() failed");
      // Stays null when the lookup or GetClusterKey fails, which is what the test before the close
      // relies on.
      HKEY root = nullptr;
      if (rc == 0 && !(root = GetClusterKey(cluster, KEY_ALL_ACCESS)))
        rc = WYCONFIG_LOGGED(get_last_error(), "GetClusterKey() failed");
      HKEY key = nullptr;
      if (rc == 0)
        rc = WYCONFIG_LOGGED(static_cast<uint32_t>(kClus.open(root, (L"Tallowmere\\Property\\Groups\\" + g).c_str(), &key)),
                             "ClusterRegOpenKey() failed");
      if (rc == 0) {
        const DWORD one = 1;
        rc = WYCONFIG_LOGGED(static_cast<uint32_t>(kClus.set(key, L"PersistentState", REG_DWORD,
                                                             reinterpret_cast<const BYTE*>(&one), sizeof one)),
                             "ClusterRegSetValue() failed");
        // Inside the branch where the open succeeded, so the key is closed whether or not the
        // value could be set.
        kClus.close(key);
      }
      if (root) kClus.close(root);
      CloseCluster(cluster);
      if (rc != 0) WYCONFIG_LOGGED(rc, "OpenCluster() failed");
    }
    // Keeps the first failure while the loop goes on: results 0, 5 and 1722 on three nodes return
    // 5, and the third node was still tried.
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

uint32_t wyregistry_func() {
  wyconfig_note_started("wyregistry");
  wyconfig_build build;
  // Builds with state 0 and sets the product subtree's PersistentState to 1 in a step of its own;
  // wyregistry_main passes 1 instead and has no such step.
  uint32_t rc = build_subtree(build, 0, false);
  if (rc == 0)
    rc = WYCONFIG_LOGGED(wyut_wyclustergroup_persistent_state(), "wyut_wyclustergroup_persistent_state() failed.");
  // Saved last, so the hive files include the PersistentState just written.
  if (rc == 0) rc = save_hives();
  return rc;
}

uint32_t wyregistry_main() {
  wyconfig_note_started("wyregistry");
  // A failed clean-up skips both the build and the save, so nothing is built on top of a
  // half-removed subtree.
  uint32_t rc = WYCONFIG_LOGGED(wyut_cleanup_hive(0), "wyut_cleanup_hive() failed");
  if (rc == 0) {
    // The inner block destroys build before the hives are saved.
    wyconfig_build build;
    rc = build_subtree(build, 1, true);
  }
  if (rc == 0) rc = save_hives();
  // One of the two lines is printed on every path, as no step above returns early; rc then goes to
  // the completion note and becomes the program's exit code.
  std::printf(rc == 0 ? "Tallowmere Registry Creation Completed Successfully\n"
                      : "Tallowmere Registry Creation failed\n");
  std::fflush(stdout);
  wyconfig_note_completed("wyregistry", rc);
  return rc;
}
