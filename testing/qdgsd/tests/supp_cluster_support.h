// What the client-connection tests over real daemons share: the daemons of
// their domains and the control-channel command to a node's daemon.
//
// Threads: the test's thread.
#pragma once

#include <string>

#include "driver_client.h"
#include "gsd_cluster.h"
#include "qdtest.h"

namespace supp_cluster {

constexpr int kSettle = 240000;  // formation and settling on a loaded machine
constexpr int kEvent = 60000;
// TRACE_DEBUG (0x1000) and TRACE_DEBUG3 (0x4000) on top of the harness's
// levels: the client layer writes its client records there.
constexpr int kLogLevel = 1567 | 0x1000 | 0x4000;

// A domain of nodes name-server test daemons at the client layer's levels.
inline gsd_cluster::options Daemons(int nodes) {
  gsd_cluster::options o;
  o.nodes = nodes;
  o.daemon = qdtest::test_bin("qdgsd_nstest");
  o.log_level = kLogLevel;
  o.start_timeout_ms = kSettle;
  return o;
}

// One command to node n's daemon; its reply, "" when it failed.
inline std::string Command(gsd_cluster::cluster& c, int n, const std::string& text,
                           int timeout_ms = 30000) {
  std::string reply;
  qdgsd_driver::call_result rc = qdgsd_driver::call_result::failed;
  c.as_node(n, [&] {
    rc = qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, timeout_ms);
  });
  return rc == qdgsd_driver::call_result::ok && reply.rfind("ok", 0) == 0 ? reply : "";
}

}  // namespace supp_cluster
