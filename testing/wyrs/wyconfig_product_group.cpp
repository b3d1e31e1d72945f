// wyconfig_product_group FILE: the product group of a test cluster, laid as
// the configuration tool lays it.  Run as a client of the first node of its
// wyconfig.txt (<instance>/config/wyconfig.txt):
//
//   1. the tool's own steps (wyclustergroup, PersistentState 0) on every
//      node of the file: the Microsoft "Time Service" resource removed, the
//      type wytimeserv (DLL "wyrs_timeserv_dll.dll") renewed, the group
//      WYClusterGroup with WYClusterIPAddress, WYClusterName and
//      WYTimeService created;
//   2. into FILE, the wyqd_hive_seed lines of the group's product
//      keys with the first node's identifiers, as the registry build copies
//      them into every node's Tallowmere: its three resources, the group
//      with them, and PersistentState 1 of each (the resource services
//      bring it online on the node they choose).
//
// Exit status 0, or the first failure (the steps' error log,
// trc/wyconfig_errors.txt, names it; stderr too).  Its name begins with
// "wyconfig", so the cluster API serves its OpenCluster from the Microsoft
// library of the node it names, as it serves the tool's.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clusapi.h"
#include "wyconfig_clus.h"
#include "wyconfig_files.h"
#include "wyconfig_tools.h"
#include "wyut.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wyconfig_product_group FILE\n");
    return 87;
  }
  uint32_t rc = wyclustergroup(0);
  if (rc != 0) {
    std::fprintf(stderr, "wyconfig_product_group: the product group was not laid (%u; see trc/wyconfig_errors.txt)\n",
                 rc);
    return static_cast<int>(rc);
  }
  std::vector<std::wstring> lines;
  if ((rc = wyconfig_read_config(&lines)) != 0) return static_cast<int>(rc);
  qdwin::HCLUSTER cluster = OpenCluster(lines[2].c_str());
  if (!cluster) {
    rc = qdwin::get_last_error();
    std::fprintf(stderr, "wyconfig_product_group: OpenCluster(%s) failed (%u)\n",
                 wyconfig_to_utf8(lines[2]).c_str(), rc);
    return static_cast<int>(rc);
  }
  struct object {
    const wchar_t* name;
    uint32_t kind;
    std::wstring id;
  } objects[] = {{L"WYClusterIPAddress", WYUT_CLUSTER_RESOURCE, {}},
                 {L"WYClusterName", WYUT_CLUSTER_RESOURCE, {}},
                 {L"WYTimeService", WYUT_CLUSTER_RESOURCE, {}},
                 {L"WYClusterGroup", WYUT_CLUSTER_GROUP, {}}};
  for (object& o : objects) {
    if ((rc = wyconfig_name_to_uuid(cluster, o.name, o.kind, WYUT_UUID_MSCS, &o.id)) != 0) {
      std::fprintf(stderr, "wyconfig_product_group: %s not found (%u)\n", wyconfig_to_utf8(o.name).c_str(), rc);
      CloseCluster(cluster);
      return static_cast<int>(rc);
    }
  }
  CloseCluster(cluster);
  std::string seed, contains;
  for (int i = 0; i < 3; ++i) {
    const std::string id = wyconfig_to_utf8(objects[i].id);
    seed += "resource " + id + " " + wyconfig_to_utf8(objects[i].name) + " product\n";
    seed += "value Tallowmere\\Property\\Resources\\" + id + " PersistentState dword 1\n";
    contains += (i ? "," : "") + id;
  }
  const std::string group = wyconfig_to_utf8(objects[3].id);
  seed += "group " + group + " WYClusterGroup " + contains + " product\n";
  seed += "value Tallowmere\\Property\\Groups\\" + group + " PersistentState dword 1\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << seed;
  out.close();
  if (!out) {
    std::fprintf(stderr, "wyconfig_product_group: cannot write %s\n", argv[1]);
    return 29;  // ERROR_WRITE_FAULT
  }
  return 0;
}
