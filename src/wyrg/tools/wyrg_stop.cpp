// wyrg_stop clussvc|MVQD [node]: stops the Microsoft cluster service or the
// product's service on every node of the node list, or on one node.
#include <strings.h>

#include "wyrg.h"
#include "wyrg_tool.h"

int main(int argc, char** argv) {
  wyrg_tool_start();
  const std::string p = wyrg_tool_name(argv[0]);
  if (argc < 2 || argc > 3) wyrg_service_tool_usage(p);
  const char* node = argc == 3 ? argv[2] : nullptr;
  uint32_t rc = 0;
  if (strcasecmp(argv[1], "clussvc") == 0) {
    rc = node ? wyrg_service_stop_on_node(L"clussvc", 360, wyrg_service::demand_start, node)
              : wyrg_service_stop(L"clussvc", 360, wyrg_service::demand_start);
  } else if (strcasecmp(argv[1], "MVQD") == 0) {
    rc = node ? wyrg_service_stop_on_node(L"MVQD", 500, wyrg_service::keep_start_type, node)
              : wyrg_service_stop(L"MVQD", 500, wyrg_service::keep_start_type);
  } else {
    wyrg_service_tool_usage(p);
  }
  wyrg_tool_result(p, rc);
}
