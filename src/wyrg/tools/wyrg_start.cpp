// wyrg_start clussvc|MVQD [node]: starts the Microsoft cluster service or
// the product's service on every node of the node list, or on one node.
#include "wyrg.h"
#include "wyrg_tool.h"

int main(int argc, char** argv) {
  wyrg_tool_start();
  const std::string p = wyrg_tool_name(argv[0]);
  const wyrg_service_words w = wyrg_service_tool_words(argc, argv, p);
  wyrg_tool_result(p, w.node ? wyrg_service_start_on_node(w.service, w.timeout_s, w.argument, w.mode, w.node)
                             : wyrg_service_start(w.service, w.timeout_s, w.argument, w.mode));
}
