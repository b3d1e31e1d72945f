// wyconfig_tools.h: the steps of wyconfig and wyregistry that reach the
// nodes' Microsoft clusters through the cluster API (MervoxClusApi, which
// serves a process named wyconfig or wyregistry from the Microsoft library
// on the node that OpenCluster names).  Results are Windows error codes,
// 0 success; every failure is one line of the error log (wyconfig_files.h)
// naming the failing call or step.
//
// The road of wyconfig -install (wyconfig_install):
//   wyrg_init_hive            every node's hive saved as Cluster.ORG and
//                             mounted, clussvc stopped      (a failure ends it)
//   wyut_cleanup_hive(clean)  per node: old product subtree out, its groups
//                             made non-persistent or removed (logged only)
//   wyut_nodeid_sync_func     node k of the list is node k everywhere;
//                             hives saved as Cluster.ID and unloaded
//   wyrg_mscs_start           clussvc -noquorumlogging on every node
//   wyregistry_func           WYClusterGroup and wytimeserv on every node,
//                             the first node's configuration copied into
//                             every node's Tallowmere, the List branch, the
//                             product group persistent, hives saved as Cluster
//   (5000 ms) wyrg_mscs_stop  clussvc stopped again
// From nodeid sync on, each step runs only when the one before succeeded.
//
// Threads: the tool's main thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qdwin/cluster.h"
#include "qdwin/registry.h"
#include "wyconfig_reg.h"

// ---- 22.122-style clean-up -------------------------------------------------

// The object name of an identifier inside one node's hive (kind "GROUPS"
// or "RESOURCES", scope "GLOBAL" the product subtree or "LOCAL" the
// Microsoft part): <base>\<id>'s "Name".  0 or the failure (87 a bad kind
// or scope).
uint32_t wyut_ntreg_uuid_to_name(qdwin::HKEY root, std::wstring* name, const std::wstring& id,
                                 const char* kind, const char* scope);
// The identifier of the sub-key of <base> whose "Name" equals name (exact
// case); every sub-key is examined, the last match wins; without a match
// *id is left as it was.  0 or the failure.
uint32_t wyut_ntreg_name_to_uuid(qdwin::HKEY root, const std::wstring& name, std::wstring* id,
                                 const char* kind, const char* scope);
// key\sub with everything below it, through the cluster API.
uint32_t wyut_del_recursive(qdwin::HKEY key, const wchar_t* sub);
// sub (relative to the cluster root) on the node: through the node's
// cluster when it opens; where it does not (its clussvc stopped, as under
// wyconfig after wyrg_init_hive) through the node's registry root, in the
// hive mounted there as Cluster.  2 when sub does not exist.
uint32_t wyut_del_recursive_name(const std::wstring& host, const wchar_t* sub);
// The clean-up of every node in list order (clean 1: the product's groups
// and resources, with their hidden _Mervox_ resources, removed from the
// Microsoft part; 0: made non-persistent), the old Tallowmere removed, and
// WYClusterGroup taken offline.  Every node is visited; the result is the
// first failed subtree removal, 0 when none failed.
uint32_t wyut_cleanup_hive(int clean);

// ---- 22.124: the product group and the time service type ------------------

uint32_t del_mscs_timeservice_res(qdwin::HCLUSTER cluster);
uint32_t delete_wyclustergroup(qdwin::HCLUSTER cluster);
uint32_t create_timeserv_res_type(qdwin::HCLUSTER cluster);
uint32_t create_wyclustergroup(qdwin::HCLUSTER cluster, const std::wstring& cluster_name,
                               const std::wstring& address, const std::wstring& mask,
                               const std::wstring& network, qdwin::DWORD persistent_state);
// Every node line of wyconfig.txt, while nothing fails: 0 or the first
// failure.  persistent_state: the group's "PersistentState" (0 wyconfig,
// 1 wyregistry).
uint32_t wyclustergroup(qdwin::DWORD persistent_state = 0);

// ---- 22.125 and 22.126: the product subtree --------------------------------

// What one build keeps: the cluster name, the first node's cluster and root
// (the source of every copy and of the name look-ups), the node counter,
// and each node's cluster opened once for the whole build.
class wyconfig_build {
 public:
  wyconfig_build() = default;
  wyconfig_build(const wyconfig_build&) = delete;
  wyconfig_build& operator=(const wyconfig_build&) = delete;
  ~wyconfig_build();

  // The node's cluster and its root key (full access), opened at the first
  // call: 0, or the failure logged as "OpenCluster() failed" or
  // "GetClusterKey() failed".
  uint32_t node(const std::wstring& host, qdwin::HCLUSTER* cluster, qdwin::HKEY* root);
  // Closes every node's key and cluster.
  void close_all();
  // The first node's groups (kind 2) and resources (kind 1), read from its
  // cluster root once for the build: the name of an identifier, and the
  // first identifier whose name matches without case.  0, or the kind's
  // not-found error (5013, 5007), or the failure of the read.
  uint32_t source_name(uint32_t kind, const std::wstring& id, std::wstring* name);
  uint32_t source_id(uint32_t kind, const std::wstring& name, std::wstring* id);

  std::wstring cluster_name;
  std::vector<std::wstring> hosts;  // the node lines, in order
  std::wstring first_host;
  qdwin::HCLUSTER first_cluster = nullptr;
  qdwin::HKEY first_root = nullptr;
  std::wstring first_cluster_name;  // the first node's Microsoft cluster name
  unsigned counter = 1;
  // What the copy read from the first node's root, by path below it: the
  // values (the two lists already filtered) and the sub-keys, read once for
  // the build and written into every node.
  std::map<std::wstring, std::vector<std::pair<std::wstring, wyconfig_value>>> source_values;
  std::map<std::wstring, std::vector<std::wstring>> source_keys;
  // The resources of the two Microsoft groups the copy leaves out.
  std::set<std::wstring> ms_resources;
  bool ms_resources_read = false;

 private:
  struct opened {
    qdwin::HCLUSTER cluster = nullptr;
    qdwin::HKEY root = nullptr;
  };
  std::map<std::wstring, opened> nodes_;
  uint32_t load_names();
  bool names_loaded_ = false;
  std::map<std::wstring, std::wstring> names_[2];  // [kind - 1]: identifier -> name
  std::map<std::wstring, std::wstring> ids_[2];    // [kind - 1]: lower-case name -> identifier
};

// The copy of the source's Microsoft configuration into the target's
// product subtree, and the target's own node and interface entries into
// every node's: 0 or the first failure (each step logs its own).
uint32_t enum_cluster_hive(wyconfig_build& build, qdwin::HKEY source, qdwin::HKEY target,
                           const std::wstring& node);
// The List branch's GroupResources, GroupNodes and ResourceNodes on every
// node: 0 or the first failure.
uint32_t create_other_subkeys(wyconfig_build& build);
// WYClusterGroup's "PersistentState" 1 in every node's product subtree;
// every node visited, the first failure the result.
uint32_t wyut_wyclustergroup_persistent_state();
// The registry build as wyconfig runs it (install step 5).
uint32_t wyregistry_func();
// The program wyregistry: clean-up (0), the product group made persistent
// in the Microsoft clusters, the build, the hives saved as Cluster.
uint32_t wyregistry_main();

// ---- 22.121: wyconfig ------------------------------------------------------

// The whole tool for its arguments (without the program name): the exit
// code (-1 after the usage, which names program).
int wyconfig_main(const char* program, const std::vector<std::string>& args);
