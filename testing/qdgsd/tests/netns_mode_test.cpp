// The harness's namespace mode: three nodes, each in a network namespace of
// its own on its usual 127.0.0.x, see each other's membership, a driver's
// point-to-point messages cross the bridge, a partition and a kill work as
// without namespaces, and the teardown leaves no namespace (so no link), no
// process and no file.  Skipped without root or the ip command.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster.h"
#include "gsd_cluster_fixture.h"
#include "gtest/gtest.h"
#include "netns_cluster.h"
#include "qdtest.h"

namespace {

using gsd_cluster::cluster;

constexpr int kLong = 60000;

struct ThreeDriversApart {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 3;
    o.daemon = qdtest::test_bin("qdgsd_driver");
    o.netns = true;
    return o;
  }
};
using NamespaceMode = GsdClusterFixture<ThreeDriversApart>;

// One command to node n's driver (through its control channel, a local
// session in the node's directory); the reply, "" unless it began "ok".
std::string Driver(const cluster& c, int n, const std::string& text) {
  qdtest::env_guard saved({"QD_INSTANCE_DIR", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"});
  setenv("QD_INSTANCE_DIR", c.node_dir(n).c_str(), 1);
  setenv("QD_NODE_ADDRESS", c.address(n).c_str(), 1);
  setenv("QD_SERVICES_FILE", (c.node_dir(n) + "/services").c_str(), 1);
  std::string reply;
  if (qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 10000) !=
          qdgsd_driver::call_result::ok ||
      reply.rfind("ok", 0) != 0)
    return "";
  return reply;
}

// The "containers=" figure of the stream from node from in n's "received".
long ContainersFrom(const cluster& c, int n, int from) {
  std::istringstream words(Driver(c, n, "received"));
  bool ours = false;
  for (std::string w; words >> w;) {
    if (w == "from=" + std::to_string(from))
      ours = true;
    else if (w.rfind("from=", 0) == 0)
      ours = false;
    else if (ours && w.rfind("containers=", 0) == 0)
      return std::stol(w.substr(11));
  }
  return 0;
}

bool SeesJoined(const cluster& c, int n, int other, int times = 1) {
  return c.wait_log(n, "qdtsd.log", "node " + std::to_string(other) + " joined", kLong, times);
}

TEST_F(NamespaceMode, MembershipSendsFaultsAndATeardownThatLeavesNothing) {
  cluster& c = Cluster();
  const netns_cluster* net = c.namespaces();
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->members(), 3);
  const std::vector<unsigned long> inodes = net->namespace_inodes();
  ASSERT_EQ(inodes.size(), 4u);  // the bridge's and the three nodes'

  // Each node's daemon and topology daemon run in the node's namespace,
  // which holds the node's own address.
  std::vector<pid_t> pids;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(net->address(n), c.address(n));
    const auto inside = netns_cluster::processes_in(inodes[static_cast<size_t>(n)]);
    for (pid_t p : {c.daemon_pid(n), c.topology_pid(n)}) {
      EXPECT_NE(std::find(inside.begin(), inside.end(), p), inside.end()) << "node " << n;
      pids.push_back(p);
    }
    EXPECT_GE(inside.size(), 3u) << "node " << n << ": qdqld, qdtsd and the driver";
    pids.insert(pids.end(), inside.begin(), inside.end());
  }

  // Membership on every node, over heartbeats that cross the bridge.
  for (int n = 1; n <= 3; ++n)
    for (int other = 1; other <= 3; ++other)
      if (other != n) {
        EXPECT_TRUE(SeesJoined(c, n, other)) << n << " of " << other;
      }

  // Point-to-point sends of node 2's driver arrive at node 3.
  for (int n : {2, 3}) ASSERT_NE(Driver(c, n, "create g1 1 2 3"), "") << n;
  const long before = ContainersFrom(c, 3, 2);
  ASSERT_NE(Driver(c, 2, "send g1 3 20 1000"), "");
  EXPECT_TRUE(qdtest::wait_until([&] { return ContainersFrom(c, 3, 2) == before + 20; }, kLong))
      << ContainersFrom(c, 3, 2);
  EXPECT_TRUE(c.wait_log(3, "qdgsd.log", "Node 2 sent us Container at ", kLong));

  // A partition {1} | {2, 3} on both paths: deaths on each side, joins at
  // the heal; sends between 2 and 3 go on meanwhile.
  const int joins = c.count(2, "qdtsd.log", "node 1 joined");
  ASSERT_TRUE(c.partition({{1}, {2, 3}}));
  EXPECT_TRUE(c.wait_log(1, "qdtsd.log", "node 2 died", kLong));
  EXPECT_TRUE(c.wait_log(2, "qdtsd.log", "node 1 died", kLong));
  ASSERT_TRUE(c.heal());
  EXPECT_TRUE(SeesJoined(c, 2, 1, joins + 1));

  // kill -9 and a new incarnation, started in the node's namespace again.
  ASSERT_TRUE(c.kill_daemon(3));
  ASSERT_TRUE(c.start_daemon(3));
  const auto inside3 = netns_cluster::processes_in(inodes[3]);
  EXPECT_NE(std::find(inside3.begin(), inside3.end(), c.daemon_pid(3)), inside3.end());
  pids.push_back(c.daemon_pid(3));

  EXPECT_EQ(c.sanitizer_reports(), "");
  if (HasFailure()) c.dump_logs(std::cout);

  // The teardown: no namespace (their veths and the bridge go with them),
  // no process, no file.
  const std::string dir = c.directory();
  std::vector<std::string> names = {net->bridge_name()};
  for (int n = 1; n <= 3; ++n) names.push_back(net->name(n));
  c.down();
  for (const auto& name : names)
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name;
  for (unsigned long ino : inodes) EXPECT_TRUE(netns_cluster::processes_in(ino).empty()) << ino;
  for (pid_t p : pids) EXPECT_NE(kill(p, 0), 0) << "pid " << p << " still there";
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  EXPECT_EQ(qdtest::read_file("/proc/net/unix").find(dir), std::string::npos);
}

}  // namespace
