// Daemon control on a 3-node cluster of the real daemons: each node started
// by "qdccmgr start" (its qdccd running qdqld, qdtsd and qdgsd with -cc),
// the domain's host membership seen by a subscriber on node 1, and a kill -9
// of node 3's qdgsd: node 3's controller logs the exit and its waits, starts
// the node's three again (new pids, state 8) and node 1 sees (0,3) leave and
// join.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdcc_block.h"
#include "qdcc_tables.h"
#include "qdtest.h"

namespace {

constexpr int kWait = 12000;

struct ThreeNodes {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 3;
    o.daemon = qdtest::bin("qdgsd");
    o.daemon_control = true;
    o.start_timeout_ms = kWait;
    return o;
  }
};
using DaemonControlCluster = GsdClusterFixture<ThreeNodes>;

// The "subscription" lines of a gvkwatch output file.
std::vector<std::string> notifications(const std::string& file) {
  std::istringstream in(qdtest::read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("subscription ", 0) == 0) out.push_back(line);
  return out;
}

std::string current(const std::string& line) {
  const size_t at = line.find("current=[");
  return at == std::string::npos ? "" : line.substr(at + 9, line.find(']', at) - at - 9);
}

TEST_F(DaemonControlCluster, StartsEachNodeAndRestartsAKilledDaemon) {
  gsd_cluster::cluster& c = Cluster();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(qdtest::read_file(c.log_dir(n) + "/qdccmgr.out"),
              " Start command successfully completed \n");
    EXPECT_TRUE(c.daemon_ready(n)) << n;
  }
  const std::string watch = c.log_dir(1) + "/hostmbr.out";
  const pid_t w = c.start_client(1, qdtest::bin("gvkwatch"),
                                 {"-s", "HostMembership", "-n", "100", "-t", "60"}, watch);
  ASSERT_GT(w, 0);
  const std::string all = "0x00010000 0x00020000 0x00030000";
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        const auto n = notifications(watch);
        return !n.empty() && current(n.back()) == all;
      },
      kWait))
      << qdtest::read_file(watch);
  const size_t before = notifications(watch).size();
  const pid_t old[3] = {c.database_pid(3), c.topology_pid(3), c.daemon_pid(3)};
  ASSERT_GT(old[2], 0);
  // A run of over a second (the harness's restart_time_span 0) starts the
  // retry count afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(::kill(old[2], SIGKILL), 0);
  const std::string exit_line =
      " QDCC PROCESS EXIT qdgsd  prcosess id = " + std::to_string(old[2]) + " ";
  EXPECT_TRUE(c.wait_log(3, "qdlg.log", exit_line, kWait)) << c.log(3, "qdlg.log");
  EXPECT_TRUE(c.wait_log(3, "qdlg.log", " QDCC retry counter = 0 ", kWait));
  EXPECT_TRUE(c.wait_log(3, "qdlg.log", " QDCC wait time = 0 ", kWait));
  EXPECT_GE(c.count(3, "qdlg.log", "GOING to wait 1000 for pid "), 1);
  ASSERT_TRUE(qdtest::wait_until([&] { return c.daemon_ready(3); }, kWait));
  EXPECT_NE(c.database_pid(3), old[0]);
  EXPECT_NE(c.topology_pid(3), old[1]);
  EXPECT_NE(c.daemon_pid(3), old[2]);
  // Node 1 sees node 3's daemon leave and join again.
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        const auto n = notifications(watch);
        bool left = false;
        for (size_t i = before; i < n.size(); ++i) {
          if (current(n[i]) == "0x00010000 0x00020000") left = true;
          if (left && current(n[i]) == all) return true;
        }
        return false;
      },
      kWait))
      << qdtest::read_file(watch);
  ::kill(w, SIGKILL);
  qdtest::wait_child(w, 2000);
}

}  // namespace
