// Joins of the cluster service under daemon control on three Windows nodes
// laid out as "gscluster up 3 DIR --wyqd" lays them (each node's hive with
// the product's subtree of the hosts' nodes and group g1, its clussvc
// stopped for wyqdd to start; the nodes started together):
//
//   - node 3's wyqdd killed -9 while it writes the copy of node 1's
//     registry (600 more keys than the product's): the members return to
//     READY and serve the writes in progress; daemon control starts the
//     node's daemons again, the new wyqdd puts the cut-short registry back
//     from its backup and joins; its registry is node 1's, but the values
//     that are node 3's own (its MSCS cluster's name, also as the recovery
//     state's SubClusterName of every node) stay node 3's;
//   - nodes 2 and 3 killed with their nodes and booted at once: both join,
//     each with node 1's registry and the write made while they were away;
//   - CreateClusterGroup on a hive without Tallowmere\List: every voter
//     refuses it with 2 and every node serves on.
//
// QD_WYQD_REJOIN_KEYS=N lays N keys instead of 600 and prints the time
// from the restarted node's wyqdd start to its "ready" (the copy's
// measure); a large N needs QD_WYQD_REJOIN_START_S, the harness's wait for
// each daemon (wyqdd's start-up time-out under daemon control), raised.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_nodes.h"
#include "wyqd_test_rows.h"

namespace {

using wyqd_test::count;

constexpr int kNodes = 3;
constexpr int kWait = 120000;

long env_number(const char* name, long fallback, long low, long high) {
  const char* v = getenv(name);
  char* end = nullptr;
  const long n = v ? strtol(v, &end, 10) : 0;
  return v && end != v && *end == 0 && n >= low && n <= high ? n : fallback;
}

const long kKeys = env_number("QD_WYQD_REJOIN_KEYS", 600, 1, 1000000);
const int kStartMs = static_cast<int>(env_number("QD_WYQD_REJOIN_START_S", 60, 10, 36000)) * 1000;

std::string read(const std::string& path) { return qdtest::read_file(path); }

class WyqdRejoin : public ::testing::Test {
 protected:
  void SetUp() override {
    gsd_cluster::options o = wyqd_node_options(kNodes, settings_);
    settings_.service = "wyqdl";  // the cluster API library's own service name
    // A client's read wait (and so its patience: the wait and two re-sends,
    // about three waits) outlasts the members' hold for a joiner's copy,
    // during which no voted request is served (4 s here, more on a loaded
    // machine); with the harness's 2 s a write made then was answered
    // 10054 after its re-sends although it was applied after the join.
    settings_.ha_ping_timeout_ms = 10000;
    o.daemon = qdtest::bin("qdgsd");
    o.daemon_control = true;
    o.cluster_service = qdtest::bin("wyqdd");
    o.start_daemons = false;
    o.start_timeout_ms = kStartMs;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=10", "QD_WYQD_TIME_DIVISOR=20"};
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
  }
  void TearDown() override {
    if (!cluster_) return;
    EXPECT_EQ(cluster_->sanitizer_reports(), "");
    if (HasFailure()) {
      cluster_->dump_logs(std::cerr, 8192);
      std::cerr << cluster_->keep_after_failed_start("the test failed") << "\n";
    }
    cluster_->down();
    cluster_.reset();
  }

  gsd_cluster::cluster& C() { return *cluster_; }
  std::string Log(int n, const std::string& file) { return read(C().log_dir(n) + "/" + file); }
  std::string Trace(int n) { return Log(n, "wyqd.trc"); }
  int Run(int n, const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr,
          int ms = 60000) {
    static int runs = 0;
    const std::string path = C().log_dir(n) + "/run." + std::to_string(++runs);
    const pid_t p = C().start_client(n, program, args, path);
    if (p <= 0) return -2;
    const int status = qdtest::wait_child(p, ms);
    if (out) *out = read(path);
    return status;
  }
  std::string Tool(int n, const std::string& tool, const std::vector<std::string>& args) {
    std::string out;
    Run(n, qdtest::bin(tool), args, &out, kWait);
    return out;
  }
  std::string Shell(int n, const std::vector<std::string>& lines) {
    std::string out;
    Run(n, qdtest::test_bin("clusapi_shell"), lines, &out, kWait);
    return out;
  }
  // One request through wyqdrpc to node n's daemon: its output.
  std::string Ask(int n, const std::vector<std::string>& words) {
    std::vector<std::string> all = {settings_.service, C().address(n)};
    all.insert(all.end(), words.begin(), words.end());
    std::string out;
    Run(n, qdtest::test_bin("wyqdrpc"), all, &out);
    return out;
  }
  // Every node's hive laid from extra (after the product's subtree, the
  // hosts' nodes, the cluster's name and group g1), clussvc stopped; then
  // the nodes started together until each is ready.
  void Start(const std::string& extra) {
    std::vector<std::future<int>> laid;
    for (int n = 1; n <= kNodes; ++n) {
      const std::string seed = C().log_dir(n) + "/seed.txt";
      ASSERT_TRUE(qdtest::write_file(
          seed, "value Tallowmere\\Property ClusterName sz WYCLUSTER\ngroup g1 G1\n" + extra));
      laid.push_back(std::async(std::launch::async, [this, n, seed] {
        return Run(n, qdtest::test_bin("wyqd_hive_seed"), {"--hosts", seed}, nullptr,
                   static_cast<int>(600000 + 20 * kKeys));
      }));
    }
    for (int n = 1; n <= kNodes; ++n) ASSERT_EQ(laid[static_cast<size_t>(n - 1)].get(), 0) << n;
    for (int n = 1; n <= kNodes; ++n) {
      Tool(n, "ntsc", {"stop", "clussvc"});
      ASSERT_TRUE(qdtest::wait_until(
          [&] { return Tool(n, "ntsc", {"query", "clussvc"}).find("STOPPED") != std::string::npos; }, 20000));
    }
    std::vector<std::future<bool>> started;
    for (int n = 1; n <= kNodes; ++n)
      started.push_back(std::async(std::launch::async, [this, n] { return C().start_daemon(n, true); }));
    for (int n = 1; n <= kNodes; ++n) ASSERT_TRUE(started[static_cast<size_t>(n - 1)].get()) << n;
  }
  // The product's subtree of node n as ntreg lists it, without the lines
  // of the values named.
  std::string Subtree(int n, const std::string& path, const std::vector<std::string>& without) {
    const std::string out = Tool(n, "ntreg", {"query", "HKLM\\Cluster\\" + path, "/s"});
    std::string kept;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      end = end == std::string::npos ? out.size() : end + 1;
      const std::string line = out.substr(at, end - at);
      bool drop = false;
      for (const std::string& w : without) drop = drop || line.find(w) != std::string::npos;
      if (!drop) kept += line;
      at = end;
    }
    return kept;
  }

  wyqd_node_settings settings_;
  std::unique_ptr<gsd_cluster::cluster> cluster_;
};

TEST_F(WyqdRejoin, AJoinerKilledInItsCopyComesBackAndTheOthersServeOn) {
  std::string keys;
  for (long k = 0; k < kKeys; ++k)
    keys += "value Tallowmere\\Bench\\k" + std::to_string(k) + " Data sz value of key " + std::to_string(k) + "\n";
  Start(keys);
  EXPECT_NE(Shell(1, {"open", "set Groups\\g1 Count dword 1"}).find("ClusterRegSetValue: result=0 error=0\n"),
            std::string::npos);

  // Node 3 dies and boots; while its new wyqdd writes the copy (the mark
  // of a replacement is there), it is killed.
  const std::string mark = C().node_dir(3) + "/drive/C/WINNT/Cluster/CLUSDB.join";
  const int holds = count(Trace(2), "local state = HOLD");
  // The boot waits until node 3 is ready again (daemon control's second
  // attempt, after the kill below).
  auto booted = std::async(std::launch::async, [this] { return C().restart_node(3, true); });
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(mark); }, std::max(kWait, kStartMs))) << Trace(3);
  // Writes in progress on node 1 meanwhile (they wait while the members
  // hold), each to a value of its own and the last to Count.
  std::vector<std::string> sets = {"open"};
  for (int i = 2; i <= 10; ++i) sets.push_back("set Groups\\g1 W" + std::to_string(i) + " dword " + std::to_string(i));
  sets.push_back("set Groups\\g1 Count dword 11");
  auto writes = std::async(std::launch::async, [&] { return Shell(1, sets); });
  const pid_t joiner = C().component_pid(3, "wyqdd");
  ASSERT_GT(joiner, 0);
  ASSERT_EQ(kill(joiner, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();

  // The members serve on: every write answered with success, node 2 back
  // to READY after its hold.
  const std::string got = writes.get();
  EXPECT_EQ(10, count(got, "ClusterRegSetValue: result=0 error=0\n")) << got;
  const std::string t2 = Trace(2);
  const size_t hold = t2.rfind("local state = HOLD");
  if (count(t2, "local state = HOLD") > holds) {
    EXPECT_NE(t2.find("local state = READY", hold), std::string::npos) << t2.substr(hold);
  }

  // Daemon control starts node 3's daemons again; the new wyqdd finds the
  // mark, puts its old registry back and joins.
  EXPECT_TRUE(booted.get()) << Trace(3);
  ASSERT_GE(count(Trace(3), "JOIN completeed successfully!"), 2) << Trace(3);
  const double rejoin_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_NE(Trace(3).find("A replacement of the Cluster hive was cut short"), std::string::npos);
  EXPECT_FALSE(qdtest::exists(mark));
  if (getenv("QD_WYQD_REJOIN_KEYS"))
    std::cout << kKeys << " keys: kill -9 of the joiner to its successor's READY " << rejoin_s << " s\n";

  // Node 3 holds node 1's registry with the last write, and its own values;
  // every write made while the joiner was killed is on every node.
  EXPECT_NE(Shell(3, {"open", "get Groups\\g1 Count"}).find("  data=11\n"), std::string::npos);
  std::vector<std::string> gets = {"open"};
  for (int i = 2; i <= 10; ++i) gets.push_back("get Groups\\g1 W" + std::to_string(i));
  for (int n = 1; n <= kNodes; ++n) {
    const std::string values = Shell(n, gets);
    for (int i = 2; i <= 10; ++i)
      EXPECT_NE(values.find("  data=" + std::to_string(i) + "\n"), std::string::npos) << "node " << n << " W" << i;
  }
  const std::vector<std::string> own = {"SubClusterName"};
  EXPECT_EQ(Subtree(3, "Tallowmere", own), Subtree(1, "Tallowmere", own));
  const std::string names = Subtree(3, "Tallowmere\\State\\Nodes", {});
  EXPECT_EQ(count(names, "SubClusterName"), kNodes) << names;
  EXPECT_EQ(count(names, "CLUSTER3"), kNodes) << names;
  const std::string cluster = Tool(3, "ntreg", {"query", "HKLM\\Cluster", "/v", "ClusterName"});
  EXPECT_NE(cluster.find("CLUSTER3"), std::string::npos) << cluster;
  // Every node serves.
  for (int n = 1; n <= kNodes; ++n)
    EXPECT_NE(Shell(n, {"open", "set Groups\\g1 Count dword " + std::to_string(20 + n)})
                  .find("ClusterRegSetValue: result=0 error=0\n"),
              std::string::npos)
        << n;
}

TEST_F(WyqdRejoin, TwoJoinersAtOnceEachTakeTheRegistry) {
  std::string keys;
  for (long k = 0; k < kKeys; ++k)
    keys += "value Tallowmere\\Bench\\k" + std::to_string(k) + " Data sz value of key " + std::to_string(k) + "\n";
  Start(keys);
  // A write on every node; nodes 2 and 3 die, and node 1, alone of three,
  // refuses the next write (no majority); both boot at once.
  EXPECT_NE(Shell(1, {"open", "set Groups\\g1 Count dword 7"}).find("ClusterRegSetValue: result=0 error=0\n"),
            std::string::npos);
  ASSERT_TRUE(C().kill_node(2));
  ASSERT_TRUE(C().kill_node(3));
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return Shell(1, {"open", "set Groups\\g1 Count dword 8"}).find("ClusterRegSetValue: result=5925") !=
               std::string::npos;
      },
      60000));
  // What the killed daemons traced up to their end (an orderly stop traces
  // its exit code too); the checks below read what came after.
  const size_t traced[] = {0, 0, Trace(2).size(), Trace(3).size()};
  auto two = std::async(std::launch::async, [this] { return C().restart_node(2, true); });
  auto three = std::async(std::launch::async, [this] { return C().restart_node(3, true); });
  EXPECT_TRUE(two.get()) << Trace(2);
  EXPECT_TRUE(three.get()) << Trace(3);
  const std::vector<std::string> own = {"SubClusterName"};
  for (int n = 2; n <= kNodes; ++n) {
    EXPECT_GE(count(Trace(n), "JOIN completeed successfully!"), 2) << n;
    EXPECT_EQ(Trace(n).find("exitCode", traced[n]), std::string::npos) << n;
    EXPECT_EQ(Subtree(n, "Tallowmere", own), Subtree(1, "Tallowmere", own)) << n;
    EXPECT_NE(Shell(n, {"open", "get Groups\\g1 Count"}).find("  data=7\n"), std::string::npos) << n;
  }
  for (int n = 1; n <= kNodes; ++n)
    EXPECT_NE(Shell(n, {"open", "set Groups\\g1 Count dword " + std::to_string(n)})
                  .find("ClusterRegSetValue: result=0 error=0\n"),
              std::string::npos)
        << n;
}

TEST_F(WyqdRejoin, CreateGroupThatEveryWorkerWouldFailIsRefusedByTheVoters) {
  Start("delete Tallowmere\\List\n");
  std::vector<pid_t> daemons;
  for (int n = 1; n <= kNodes; ++n) daemons.push_back(C().component_pid(n, "wyqdd"));
  std::string got = Ask(2, {"0x1070000", "uni:G1new"});
  EXPECT_NE(got.find("values: 2"), std::string::npos) << got;
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_NE(Trace(n).find("Refused: Tallowmere\\List\\"), std::string::npos) << n;
    EXPECT_EQ(Trace(n).find("shutdown due to internal logic error"), std::string::npos) << n;
  }
  // Nothing was made in MSCS either; every node serves on.
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_EQ(C().component_pid(n, "wyqdd"), daemons[static_cast<size_t>(n - 1)]) << n;
    EXPECT_EQ(Tool(n, "ntreg", {"query", "HKLM\\Cluster\\Groups", "/s"}).find("G1new"), std::string::npos) << n;
    EXPECT_NE(Shell(n, {"open", "set Groups\\g1 Count dword " + std::to_string(n)})
                  .find("ClusterRegSetValue: result=0 error=0\n"),
              std::string::npos)
        << n;
  }
}

}  // namespace
