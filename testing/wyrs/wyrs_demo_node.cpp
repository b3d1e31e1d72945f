// wyrs_demo_node: lays out a resource services node for the demo and starts
// it -- qdqld with the wyrs_environment row (initial file cf.smd), the test
// machines in smd/, the cookie setting, wyrsd -cc -- then leaves both
// running and writes one line into the file info: "<node dir> <address>
// <wyrsd pid> <qdqld pid>".  The node is node<n> of QD_INSTANCE_DIR.  (The
// daemons keep this program's standard output and error.)
//   wyrs_demo_node <n> <info>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "qdtest.h"
#include "wyrs_node.h"

int main(int argc, char** argv) {
  const int n = argc > 2 ? atoi(argv[1]) : 0;
  if (n < 1 || n > 254) {
    fprintf(stderr, "usage: %s <node number> <info file>\n", argv[0]);
    return 2;
  }
  wyrs_test::node_config config;
  config.time_divisor = 1;
  const std::string address = "127.0.0." + std::to_string(n);
  wyrs_test::wyrs_node node(n, qdtest::free_ports(1, SOCK_STREAM, {address})[0], config);
  if (!node.start()) {
    fprintf(stderr, "%s: the node did not start; its trace: %s/trc/wyrsl.trc\n", argv[0],
            node.dir().c_str());
    return 1;
  }
  const std::string info = node.dir() + " " + node.address() + " " +
                           std::to_string(node.pid()) + " " + std::to_string(node.db_pid()) + "\n";
  if (!qdtest::write_file(argv[2], info)) return 1;
  node.release();
  return 0;
}
