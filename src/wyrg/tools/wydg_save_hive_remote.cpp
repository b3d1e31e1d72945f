// wydg_save_hive_remote NODE: saves that node's mounted cluster hive as
// Cluster.Info in its product directory (overwriting an earlier one).
#include "wyrg.h"
#include "wyrg_tool.h"

int main(int argc, char** argv) {
  wyrg_tool_start();
  const std::string p = wyrg_tool_name(argv[0]);
  if (argc != 2) {
    printf("Usage: %s [specific node name]\n", p.c_str());
    printf("\t Example) %s HostName\n", p.c_str());
    wyrg_tool_exit(static_cast<uint32_t>(-1));
  }
  const uint32_t rc = wyrg_save_hive_on_node(L"Cluster.Info", wyrg_net_hkey::overwrite, argv[1]);
  if (rc != 0)
    printf("Save hive Failed rc = %x(%d)\n", rc, static_cast<int>(rc));
  else
    printf("Save hive for %s Successful!\n", argv[1]);
  wyrg_tool_exit(rc);
}
