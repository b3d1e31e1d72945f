// wy_nodeid_sync: the node identifier synchronisation tool: the hives
// prepared, every node renumbered by its place in the node list, the hives
// saved as Cluster.ID and unloaded.
#include <cstdio>

#include "wyconfig_files.h"
#include "wyconfig_nodeid.h"
#include "wyconfig_nodes.h"
#include "wyconfig_program.h"

int main(int, char**) {
  uint32_t rc = wyconfig_lib_init_hive();
  if (rc != 0) WYCONFIG_LOG(rc, "wyrg_init_hive() failed.");
  else rc = wyut_nodeid_sync_func();
  std::printf(rc == 0 ? "wy_nodeid_sync Success\n" : "wy_nodeid_sync Failure\n");
  wyconfig_exit(rc);
}
