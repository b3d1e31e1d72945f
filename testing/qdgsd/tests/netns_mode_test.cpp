// The harness's namespace mode: three nodes, each in a network namespace of
// its own on its usual 127.0.0.x, see each other's membership, a driver's
// point-to-point messages cross the bridge, a partition, a kill and a stop
// work as without namespaces, and the teardown leaves no namespace (so no link), no
// process and no file; nine hosts with delayed links under daemon control
// through a whole node's death and boot.  Skipped without root or the ip
// command.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster.h"
#include "gsd_cluster_fixture.h"
#include "gtest/gtest.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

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
  std::string reply;
  qdgsd_driver::call_result rc = qdgsd_driver::call_result::failed;
  c.as_node(n, [&] {
    rc = qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 10000);
  });
  return rc == qdgsd_driver::call_result::ok && reply.rfind("ok", 0) == 0 ? reply : "";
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

  // SIGSTOP and SIGCONT of node 2's driver, then sends to the new node 3.
  ASSERT_TRUE(c.stop_daemon(2));
  ASSERT_TRUE(c.continue_daemon(2));
  ASSERT_NE(Driver(c, 3, "create g1 1 2 3"), "");
  ASSERT_NE(Driver(c, 2, "send g1 3 5 100"), "");
  EXPECT_TRUE(qdtest::wait_until([&] { return ContainersFrom(c, 3, 2) == 5; }, kLong))
      << ContainersFrom(c, 3, 2);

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

// Nine hosts as a user lays them (gscluster up 9 DIR --gs-only --hosts --delay 2):
// qdgsd under daemon control on each, every node its own namespace, host
// name and a link delayed 2 ms each way.
struct NineHosts {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 9;
    o.daemon = qdtest::bin("qdgsd");
    o.daemon_control = true;
    o.netns = o.hosts = true;
    o.link_delay_ms = 2;
    return o;
  }
};
using Hosts = GsdClusterFixture<NineHosts>;

// What a client of node n prints (at most 10 s), "" when it fails.
std::string ClientOutput(const cluster& c, int n, const std::string& program,
                         const std::vector<std::string>& args) {
  const std::string out = c.log_dir(n) + "/client.out";
  unlink(out.c_str());
  const pid_t pid = c.start_client(n, program, args, out);
  return pid > 0 && qdtest::wait_child(pid, 10000) == 0 ? qdtest::read_file(out) : "";
}

bool Certain(const cluster& c, int n) {
  return ClientOutput(c, n, qdtest::bin("gvkwatch"), {"-q", "1", "-t", "2"})
             .find("Domain Established by ") != std::string::npos;
}

// Every node certain, each its own host; a whole node killed (kill -9 of
// every process of it) is down in every survivor's group services, and its
// boot brings it back into the domain, seen up by every survivor.
TEST_F(Hosts, NineDelayedHostsThroughANodesDeathAndBoot) {
  cluster& c = Cluster();
  for (int n = 1; n <= 9; ++n) {
    EXPECT_EQ(ClientOutput(c, n, "/bin/hostname", {}), "node" + std::to_string(n) + "\n") << n;
    EXPECT_TRUE(qdtest::wait_until([&] { return Certain(c, n); }, kLong)) << "node " << n;
  }
  constexpr int kVictim = 5;
  const std::string down = "in main: DOWN: " + std::to_string(kVictim),
                    up = "in main: UP: " + std::to_string(kVictim);
  std::vector<int> ups(10);
  for (int n = 1; n <= 9; ++n) ups[static_cast<size_t>(n)] = c.count(n, "qdgsd.log", up);
  ASSERT_TRUE(c.kill_node(kVictim));
  for (int n = 1; n <= 9; ++n) {
    if (n != kVictim) {
      EXPECT_TRUE(c.wait_log(n, "qdgsd.log", down, kLong)) << "node " << n;
    }
  }
  ASSERT_TRUE(c.restart_node(kVictim));
  EXPECT_TRUE(qdtest::wait_until([&] { return Certain(c, kVictim); }, kLong));
  for (int n = 1; n <= 9; ++n) {
    if (n != kVictim) {
      EXPECT_TRUE(c.wait_log(n, "qdgsd.log", up, kLong, ups[static_cast<size_t>(n)] + 1))
          << "node " << n;
    }
  }
}

// gscluster up --netns: the status names each node's namespace; "down"
// kills what runs in them and deletes them.
TEST(NamespaceModeCommand, GsclusterUpStatusAndDown) {
  if (const std::string why = gsd_cluster::netns_unavailable(); !why.empty())
    GTEST_SKIP() << "namespace mode: " << why;
  const std::string dir = qdwin::instance_dir() + "/by-hand", out = dir + ".out";
  auto gscluster = [&](const std::vector<std::string>& args) {
    const int rc =
        qdtest::run_to_file(qdtest::bin("gscluster"), "gscluster", args, out, {}, 120000);
    return std::make_pair(rc, qdtest::read_file(out));
  };
  auto [rc, text] = gscluster({"up", "2", dir, "--netns", "--daemon", qdtest::bin("qdgsd")});
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("2 nodes up in " + dir +
                      " on 127.0.0.1 to 127.0.0.2, each in a network "
                      "namespace"),
            std::string::npos)
      << text;
  std::tie(rc, text) = gscluster({"status", dir});
  ASSERT_EQ(rc, 0) << text;
  std::vector<unsigned long> inodes;
  std::vector<std::string> names;
  for (int n = 1; n <= 2; ++n) {
    const std::string key = "node " + std::to_string(n) + " 127.0.0." + std::to_string(n);
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t name_at = text.find(" namespace ", at);
    ASSERT_NE(name_at, std::string::npos) << text;
    // The name runs to the daemon's view of the domain (after ';').
    const std::string name =
        text.substr(name_at + 11, text.find_first_of(";\n", name_at) - name_at - 11);
    struct stat st {};
    ASSERT_EQ(stat(("/run/netns/" + name).c_str(), &st), 0) << name;
    inodes.push_back(static_cast<unsigned long>(st.st_ino));
    names.push_back(name);
    EXPECT_GE(netns_cluster::processes_in(inodes.back()).size(), 3u) << name;
  }
  std::tie(rc, text) = gscluster({"down", dir});
  ASSERT_EQ(rc, 0) << text;
  for (unsigned long ino : inodes) EXPECT_TRUE(netns_cluster::processes_in(ino).empty());
  for (const auto& name : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}

}  // namespace
