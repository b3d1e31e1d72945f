// wyrg_init: prepares the cluster hive on every node of the node list (its
// arguments are ignored).
#include "wyrg.h"
#include "wyrg_tool.h"

int main(int, char** argv) {
  wyrg_tool_start();
  const std::string p = wyrg_tool_name(argv[0]);
  wyrg_tool_result(p, wyrg_init_hive());
}
