// The multi-node harness's own tests: five nodes come up and go without a
// trace (twice, side by side under CTest); a lossy, duplicating link loses
// and repeats no numbered qdrm send; a partition is seen as deaths on both
// sides within the detection time and cuts the data path, and the heal is
// seen as joins; process control and the supervisor's restart; under
// daemon control, kill --node and restart of a node with its cluster
// service.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gsd_cluster.h"
#include "gsd_cluster_fixture.h"
#include "gtest/gtest.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

using gsd_cluster::cluster;
using gsd_cluster::fault_path;

constexpr int kLong = 60000;

// Whether a socket of type can bind address:port now.
bool bindable(int type, const std::string& address, uint16_t port) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(address.c_str());
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::vector<uint16_t> tcp_ports_of(const cluster& c) {
  std::vector<uint16_t> ports;
  for (int n = 1; n <= c.size(); ++n) {
    std::istringstream in(qdtest::read_file(c.node_dir(n) + "/services"));
    for (std::string name, port; in >> name >> port;)
      if (port.find("/tcp") != std::string::npos) ports.push_back(std::stoi(port));
  }
  return ports;
}

gsd_cluster::options daemon_options(int nodes, const std::string& daemon) {
  gsd_cluster::options o;
  o.nodes = nodes;
  o.daemon = daemon;
  return o;
}

// Five nodes with qdgsd: each daemon hears of all five, and the teardown
// leaves no process, port, socket, file or kernel object behind.
void FiveNodesComeAndGo() {
  std::vector<pid_t> pids;
  std::vector<uint16_t> tcp;
  std::string dir;
  uint16_t messaging = 0, heartbeat = 0;
  {
    cluster c(daemon_options(5, qdtest::bin("qdgsd")));
    ASSERT_TRUE(c.up()) << c.error();
    dir = c.directory();
    for (int n = 1; n <= 5; ++n) {
      for (int other = 1; other <= 5; ++other) {
        if (other == n) continue;
        EXPECT_TRUE(c.wait_log(n, "qdtsd.log", "node " + std::to_string(other) + " joined", kLong))
            << n << " of " << other;
      }
      EXPECT_TRUE(c.wait_log(n, "qdgsd.log", ": UP: ", kLong));
      pids.push_back(c.daemon_pid(n));
      pids.push_back(c.topology_pid(n));
      EXPECT_GT(c.daemon_pid(n), 0);
    }
    tcp = tcp_ports_of(c);
    EXPECT_EQ(tcp.size(), 5u);
    messaging = c.messaging_port();
    heartbeat = c.heartbeat_port();
    EXPECT_EQ(c.sanitizer_reports(), "");
    if (::testing::Test::HasFailure()) c.dump_logs(std::cout);
  }
  for (pid_t p : pids) EXPECT_NE(kill(p, 0), 0) << "pid " << p << " still there";
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  const std::string unix_sockets = qdtest::read_file("/proc/net/unix");
  EXPECT_EQ(unix_sockets.find(dir), std::string::npos);
  for (int n = 1; n <= 5; ++n) {
    const std::string a = gsd_cluster::node_address(1, n);
    EXPECT_TRUE(bindable(SOCK_DGRAM, a, messaging)) << a;
    EXPECT_TRUE(bindable(SOCK_DGRAM, a, heartbeat)) << a;
    EXPECT_TRUE(bindable(SOCK_STREAM, a, tcp[static_cast<size_t>(n - 1)])) << a;
  }
}

// Two cases of one program: CTest runs them side by side.
TEST(FiveNodes, ComeUpAndLeaveNothingFirst) { FiveNodesComeAndGo(); }
TEST(FiveNodes, ComeUpAndLeaveNothingSecond) { FiveNodesComeAndGo(); }

// ---- the probe clusters ----

void Command(cluster& c, int n, const std::string& line) {
  std::ofstream(c.node_dir(n) + "/probe.cmd", std::ios::app) << line << "\n";
}

// The sequence numbers node n logged from node from, in log order.
std::vector<long> Received(const cluster& c, int n, int from) {
  std::vector<long> seqs;
  std::istringstream in(c.log(n, "probe.log"));
  const std::string prefix = "recv " + std::to_string(from) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) seqs.push_back(std::stol(line.substr(prefix.size())));
  return seqs;
}

// Every node sees every other joined.
bool AllJoined(const cluster& c, int timeout_ms) {
  for (int n = 1; n <= c.size(); ++n)
    for (int other = 1; other <= c.size(); ++other)
      if (other != n &&
          !c.wait_log(n, "qdtsd.log", "node " + std::to_string(other) + " joined", timeout_ms))
        return false;
  return true;
}

// Probes whose qdrm retransmits every 20 ms, so that a lossy link is done
// in seconds.
gsd_cluster::options probe_options(int nodes) {
  gsd_cluster::options o = daemon_options(nodes, qdtest::test_bin("gsd_rm_probe"));
  o.daemon_args = {"--scale", "50"};
  return o;
}

struct ThreeProbes {
  static gsd_cluster::options Options() { return probe_options(3); }
};
using LossyLink = GsdClusterFixture<ThreeProbes>;

TEST_F(LossyLink, EveryNumberedSendArrivesOnceAndInOrder) {
  cluster& c = Cluster();
  ASSERT_TRUE(AllJoined(c, kLong));
  gsd_link_fault lossy;
  lossy.drop = 20;
  lossy.dup = 5;
  ASSERT_TRUE(c.set_link(2, 3, lossy));
  ASSERT_TRUE(c.set_link(3, 2, lossy));
  constexpr int kCount = 500;
  Command(c, 2, "send 3 " + std::to_string(kCount));
  ASSERT_TRUE(c.wait_log(2, "probe.log", "acked 3 " + std::to_string(kCount), 120000));
  const auto got = Received(c, 3, 2);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(c.count(3, "probe.log", "order "), 0);
  EXPECT_EQ(c.count(2, "probe.log", "failed "), 0);
  // The shim did drop and repeat: node 2's sends were retransmitted.
  Command(c, 2, "stats");
  ASSERT_TRUE(c.wait_log(2, "probe.log", "shim ", 10000));
  const std::string log = c.log(2, "probe.log");
  const size_t at = log.find("shim ");
  long sent = 0, dropped = 0, duplicated = 0;
  ASSERT_EQ(sscanf(log.c_str() + at, "shim sent=%ld dropped=%ld duplicated=%ld", &sent, &dropped,
                   &duplicated),
            3);
  EXPECT_GT(dropped, kCount / 10);
  EXPECT_GT(duplicated, 0);
  EXPECT_GT(sent, kCount + dropped / 2);
}

// A detection time of 1 s: the case counts deaths that must not happen,
// and a loaded machine (sanitizers, parallel tests) can starve a beat of
// half a second.
struct SixProbes {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = probe_options(6);
    o.interval_ms = 200;
    return o;
  }
};
using Partition = GsdClusterFixture<SixProbes>;

TEST_F(Partition, EachSideSeesTheOtherDeadAndTheHealJoins) {
  cluster& c = Cluster();
  ASSERT_TRUE(AllJoined(c, kLong));
  const std::vector<int> left = {2, 3}, right = {4, 5, 6};
  // The detection time, plus one interval and time for the processes to run.
  const int detection = c.settings().interval_ms * c.settings().missed;
  const int bound = detection + c.settings().interval_ms + 1000;
  ASSERT_TRUE(c.partition({left, right}));
  for (int a : left)
    for (int b : right) {
      EXPECT_TRUE(c.wait_log(a, "qdtsd.log", "node " + std::to_string(b) + " died", bound))
          << a << " about " << b;
      EXPECT_TRUE(c.wait_log(b, "qdtsd.log", "node " + std::to_string(a) + " died", bound))
          << b << " about " << a;
    }
  // Node 1, on no side, keeps everyone; the sides keep their own.
  EXPECT_EQ(c.count(1, "qdtsd.log", " died"), 0);
  EXPECT_EQ(c.count(2, "qdtsd.log", "node 3 died"), 0);
  EXPECT_EQ(c.count(5, "qdtsd.log", "node 4 died"), 0);

  // The data path is cut: nothing crosses while the partition lasts.
  Command(c, 2, "send 4 20");
  Command(c, 2, "send 1 20");
  ASSERT_TRUE(c.wait_log(2, "probe.log", "acked 1 20", kLong));
  usleep(1500000);  // many retransmission intervals
  EXPECT_TRUE(Received(c, 4, 2).empty());

  ASSERT_TRUE(c.heal());
  for (int a : left)
    for (int b : right) {
      EXPECT_TRUE(c.wait_log(a, "qdtsd.log", "node " + std::to_string(b) + " joined", kLong, 2));
      EXPECT_TRUE(c.wait_log(b, "qdtsd.log", "node " + std::to_string(a) + " joined", kLong, 2));
    }
  ASSERT_TRUE(c.wait_log(2, "probe.log", "acked 4 20", kLong));
  const auto got = Received(c, 4, 2);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(Partition, ADataOnlyPartitionCutsMessagesButNotHeartbeats) {
  cluster& c = Cluster();
  ASSERT_TRUE(AllJoined(c, kLong));
  const int deaths = c.count(3, "qdtsd.log", "node 5 died");
  ASSERT_TRUE(c.partition({{3}, {5}}, fault_path::data));
  Command(c, 3, "send 5 10");
  usleep(1500000);
  EXPECT_TRUE(Received(c, 5, 3).empty());
  EXPECT_EQ(c.count(3, "qdtsd.log", "node 5 died"), deaths);
  ASSERT_TRUE(c.heal(fault_path::data));
  ASSERT_TRUE(c.wait_log(3, "probe.log", "acked 5 10", kLong));
  EXPECT_EQ(Received(c, 5, 3).size(), 10u);
}

TEST_F(Partition, StoppedHeartbeatsAreAFalseDeath) {
  cluster& c = Cluster();
  ASSERT_TRUE(AllJoined(c, kLong));
  const int deaths = c.count(2, "qdtsd.log", "node 1 died");
  const int joins = c.count(2, "qdtsd.log", "node 1 joined");
  ASSERT_TRUE(c.stop_beats(1));
  for (int n = 2; n <= 6; ++n) EXPECT_TRUE(c.wait_log(n, "qdtsd.log", "node 1 died", kLong));
  EXPECT_GT(c.daemon_pid(1), 0);  // the daemon runs on
  ASSERT_TRUE(c.start_beats(1));
  EXPECT_TRUE(c.wait_log(2, "qdtsd.log", "node 1 joined", kLong, joins + 1));
  EXPECT_EQ(c.count(2, "qdtsd.log", "node 1 died"), deaths + 1);
}

TEST_F(Partition, ProcessControlKillStopAndRestart) {
  cluster& c = Cluster();
  // kill -9: the supervisor notes the exit; a restart is a new process.
  const pid_t first = c.daemon_pid(6);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(c.kill_daemon(6));
  EXPECT_EQ(c.daemon_pid(6), 0);
  ASSERT_EQ(c.exits(6).size(), 1u);
  EXPECT_EQ(c.exits(6)[0], 128 + SIGKILL);
  ASSERT_TRUE(c.start_daemon(6));
  EXPECT_NE(c.daemon_pid(6), first);

  // Set to restart, the supervisor starts the next one on its own.
  c.set_restart(6, true);
  const pid_t second = c.daemon_pid(6);
  ASSERT_TRUE(c.kill_daemon(6));
  ASSERT_TRUE(qdtest::wait_until([&] { return c.daemon_pid(6) > 0; }, 10000));
  EXPECT_NE(c.daemon_pid(6), second);
  EXPECT_TRUE(c.wait_ready(6, kLong));
  c.set_restart(6, false);

  // SIGSTOP: up (its beats go on) but stopped; nothing is delivered to it
  // until SIGCONT.
  ASSERT_TRUE(c.stop_daemon(6));
  Command(c, 1, "send 6 5");
  usleep(500000);
  EXPECT_TRUE(Received(c, 6, 1).empty());
  ASSERT_TRUE(c.continue_daemon(6));
  EXPECT_TRUE(qdtest::wait_until([&] { return Received(c, 6, 1).size() == 5u; }, kLong));
  EXPECT_EQ(c.count(1, "qdtsd.log", "node 6 died"), 0);

  // restart_daemon: a new incarnation that reports ready.
  const pid_t third = c.daemon_pid(6);
  ASSERT_TRUE(c.restart_daemon(6));
  EXPECT_NE(c.daemon_pid(6), third);
}

// gscluster: runs one command; its exit code, its output in *out.
int Gscluster(const std::vector<std::string>& args, std::string* out) {
  const std::string file = qdwin::instance_dir() + "/gscluster.out";
  const int rc = qdtest::run_to_file(qdtest::bin("gscluster"), "gscluster", args, file, {}, 120000);
  *out = qdtest::read_file(file);
  return rc;
}

TEST(Gscluster, UpCommandsAndDown) {
  const std::string dir = qdwin::instance_dir() + "/by-hand";
  std::string out;
  // Direct mode: the harness's own supervisor (kill, stop and restart as such).
  ASSERT_EQ(Gscluster({"up", "2", dir, "--interval", "50", "--missed", "4", "--daemon",
                       qdtest::bin("qdgsd")},
                      &out),
            0)
      << out;
  EXPECT_NE(out.find("2 nodes up in " + dir + " on 127.0.0.1 to 127.0.0.2"), std::string::npos)
      << out;
  ASSERT_EQ(Gscluster({"status", dir}, &out), 0) << out;
  std::vector<pid_t> pids;
  for (int n = 1; n <= 2; ++n) {
    const std::string key = "node " + std::to_string(n) + " 127.0.0." + std::to_string(n);
    const size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    int daemon = 0, topology = 0, database = 0;
    ASSERT_EQ(sscanf(out.c_str() + at + key.size(), " up: qdgsd %d qdtsd %d qdqld %d", &daemon,
                     &topology, &database),
              3)
        << out;
    pids.push_back(daemon);
    pids.push_back(topology);
    pids.push_back(database);
  }
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {{"kill", dir, "2", "--node"}, 0, "gscluster: node 2: daemon and qdtsd killed"},
      {{"restart", dir, "2"}, 0, "gscluster: node 2 restarted: daemon pid "},
      {{"partition", dir, "1", "2"}, 0, "gscluster: partitioned: 1 | 2"},
      {{"heal", dir}, 0, "gscluster: healed"},
      {{"link", dir, "1", "2", "drop=10"}, 0, "gscluster: link set: 1 2 drop=10"},
      {{"link", dir, "1", "2", "drop=200"}, 1, "gscluster: line 1: bad fault \"drop=200\""},
      {{"link", dir, "1", "5", "drop=10"}, 1, "gscluster: node 5: the cluster has nodes 1 to 2"},
      {{"kill", dir, "3"}, 1, "gscluster: node 3: the cluster has nodes 1 to 2"},
      {{"restart", dir}, 1, "gscluster: restart needs a node number"},
      {{"partition", dir, "1,2"}, 1, "gscluster: a partition has two sides or more"},
      {{"partition", dir, "1", "../2"}, 1, "gscluster: node ../2: the cluster has nodes 1 to 2"},
      {{"logs", dir, "1", "qdtsd.log"}, 0, "==== node1: qdtsd.log ("},
      {{"logs", dir, "1", "-n", "1"}, 0, "the last 1 lines"},
      {{"logs", dir, "9"}, 1, "gscluster: node 9: the cluster has nodes 1 to 2"},
      {{"logs", dir, "1", "../../x"}, 1, "gscluster: no log"},
      {{"logs", dir, "1", "-n", "x"}, 2, "gscluster: logs: -n takes a number of lines"},
      {{"stop", dir, "2"}, 0, "gscluster: node 2: daemon stopped (SIGSTOP)"},
      {{"cont", dir, "2"}, 0, "gscluster: node 2: daemon continues (SIGCONT)"},
      {{"kill", dir, "2"}, 0, "gscluster: node 2: daemon killed; its qdtsd runs"},
      {{"stop", dir, "2"}, 1, "gscluster: node 2: its daemon is not running"},
      {{"kill", dir, "2"}, 1, "gscluster: node 2: its daemon is not running"},
      {{"up", "2", dir, "--gs-only"}, 1, "gscluster: a cluster runs in"},
      {{"frobnicate", dir}, 2, "gscluster: unknown command \"frobnicate\""},
      {{"status"}, 2, "gscluster: status needs the cluster directory"},
  };
  const std::string node1Topology = dir + "/node1/log/qdtsd.log";
  for (const Case& c : cases) {
    EXPECT_EQ(Gscluster(c.args, &out), c.rc) << c.args[0] << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args[0] << ": " << out;
    // A node death is seen before the node comes back (a restart within
    // the detection time would hide it).
    if (c.args.size() == 4 && c.args[3] == "--node") {
      EXPECT_TRUE(qdtest::wait_until(
          [&] { return qdtest::read_file(node1Topology).find("node 2 died") != std::string::npos; },
          kLong));
    }
  }
  EXPECT_NE(qdtest::read_file(dir + "/net_shim.conf").find("link 1 2 drop=10\n"),
            std::string::npos);
  // The others saw node 2 die and come back.
  EXPECT_NE(qdtest::read_file(node1Topology).find("node 2 joined"), std::string::npos);
  ASSERT_EQ(Gscluster({"down", dir}, &out), 0) << out;
  for (pid_t p : pids) EXPECT_NE(kill(p, 0), 0) << p;
  EXPECT_FALSE(qdtest::exists(dir + "/gscluster.fifo"));
  EXPECT_TRUE(qdtest::exists(dir + "/node1/log/qdgsd.log"));  // the logs stay
  EXPECT_EQ(Gscluster({"status", dir}, &out), 1);
  EXPECT_NE(out.find("gscluster: no cluster runs in"), std::string::npos) << out;
}

// The processes whose environment names instance as QD_INSTANCE_DIR, by
// program name (the last part of the path they run), zombies left out.
std::vector<std::pair<std::string, pid_t>> processes_of(const std::string& instance) {
  std::vector<std::pair<std::string, pid_t>> found;
  const std::string want = std::string("QD_INSTANCE_DIR=") + instance;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = qdtest::read_file(e.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0) continue;
    const std::string env = qdtest::read_file(e.path().string() + "/environ");
    bool mine = false;
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, want) == 0) mine = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!mine) continue;
    const std::string exe = std::filesystem::read_symlink(e.path() / "exe", ec).filename().string();
    if (!exe.empty()) found.emplace_back(exe, static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

pid_t pid_of(const std::vector<std::pair<std::string, pid_t>>& list, const std::string& program) {
  for (const auto& [name, pid] : list)
    if (name == program) return pid;
  return 0;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Under daemon control with the cluster service: kill --node ends the
// node's qdccd and every daemon it ran, wyqdd and MSCS too, and ntsvcd;
// restart brings the node back under daemon control, its wyqdd joining
// again and serving.
TEST(Gscluster, KillNodeEndsEveryDaemonAndRestartBringsItBackUnderDaemonControl) {
  const std::string dir = qdwin::instance_dir() + "/cc";
  std::string out;
  ASSERT_EQ(Gscluster({"up", "2", dir, "--wyqd"}, &out), 0) << out;
  const std::string node2 = dir + "/node2";
  const std::string trace = node2 + "/log/wyqd.trc";
  ASSERT_TRUE(qdtest::wait_until([&] { return count_of(qdtest::read_file(trace), "is ready to serve") == 1; },
                                 kLong))
      << qdtest::read_file(trace);
  const auto before = processes_of(node2);
  for (const char* program : {"qdccd", "qdqld", "qdtsd", "qdgsd", "wyqdd", "clussvc", "ntsvcd"})
    EXPECT_GT(pid_of(before, program), 0) << program;
  ASSERT_EQ(Gscluster({"kill", dir, "2", "--node"}, &out), 0) << out;
  EXPECT_NE(out.find("gscluster: node 2: qdccd and every daemon it ran killed"), std::string::npos) << out;
  for (const auto& [name, pid] : before) {
    if (name == "ntnoded") continue;  // the node's kernel stands in for the machine
    EXPECT_TRUE(qdtest::wait_until([&] { return pid_of(processes_of(node2), name) != pid; }, 10000))
        << name << " " << pid << " still runs";
  }
  ASSERT_EQ(Gscluster({"restart", dir, "2"}, &out), 0) << out;
  EXPECT_NE(out.find("gscluster: node 2 restarted: daemon pid "), std::string::npos) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return count_of(qdtest::read_file(trace), "is ready to serve") == 2; },
                                 kLong))
      << qdtest::read_file(trace);
  const auto after = processes_of(node2);
  const pid_t qdccd = pid_of(after, "qdccd");
  EXPECT_GT(qdccd, 0);
  EXPECT_NE(qdccd, pid_of(before, "qdccd"));
  // Its daemons are qdccd's children again.
  for (const char* program : {"qdqld", "qdtsd", "qdgsd", "wyqdd"}) {
    const pid_t pid = pid_of(after, program);
    ASSERT_GT(pid, 0) << program;
    const std::string stat = qdtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    int parent = 0;
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &parent), 1) << stat;
    EXPECT_EQ(parent, qdccd) << program;
  }
  ASSERT_EQ(Gscluster({"down", dir}, &out), 0) << out;
}

// --service with the whole product (the cluster service and the resource
// services): each node's service MVQD, started by its service manager, runs
// daemon control, which runs wyqdd and wyrsd after qdgsd; the status shows
// the nodes up and the product's group online through the cluster API;
// down stops the service and leaves nothing of the nodes running.
TEST(Gscluster, TheServiceStartsDaemonControlWithTheClusterService) {
  const std::string dir = qdwin::instance_dir() + "/service";
  std::string out;
  // The resource services' fixed waits divided by 10 (their start, the group's online).
  qdtest::env_guard divisor({"QD_WYRS_TIME_DIVISOR"});
  setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
  ASSERT_EQ(Gscluster({"up", "2", dir, "--service"}, &out), 0) << out;
  std::vector<pid_t> pids;
  for (int n = 1; n <= 2; ++n) {
    const auto running = processes_of(dir + "/node" + std::to_string(n));
    for (const char* program : {"MVQD", "qdccd", "qdgsd", "wyqdd", "wyrsd", "clussvc"}) {
      EXPECT_GT(pid_of(running, program), 0) << n << " " << program;
      pids.push_back(pid_of(running, program));
    }
    const std::string query = dir + "/node" + std::to_string(n) + "/query.out";
    EXPECT_EQ(qdtest::run_to_file(qdtest::bin("ntsc"), "ntsc", {"query", "MVQD"}, query,
                                  {"QD_INSTANCE_DIR=" + dir + "/node" + std::to_string(n),
                                   "QD_HOSTS_FILE=" + dir + "/hosts", "SystemRoot=C:\\WINNT"},
                                  20000),
              0);
    EXPECT_NE(qdtest::read_file(query).find("RUNNING"), std::string::npos) << qdtest::read_file(query);
  }
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        Gscluster({"status", dir}, &out);
        return out.find("'s wyqdd):\n  node NODE1 up\n  node NODE2 up\n  group WYClusterGroup online on NODE1\n") !=
               std::string::npos;
      },
      kLong))
      << out;
  ASSERT_EQ(Gscluster({"down", dir}, &out), 0) << out;
  for (pid_t p : pids) {
    if (p > 0) {
      EXPECT_TRUE(qdtest::wait_until([&] { return kill(p, 0) != 0; }, 10000)) << p;
    }
  }
}

// The usage: asked for (or no arguments), on standard output with exit 0;
// after a wrong command, on standard error with exit 2.
TEST(Gscluster, UsageOnStandardOutputWhenAskedOnStandardErrorWhenWrong) {
  const std::string gs = qdtest::bin("gscluster");
  struct Case {
    const char* args;
    const char* keep;  // which stream the test keeps
    int rc;
    bool usage;
  };
  const Case cases[] = {
      {"--help", "2>/dev/null", 0, true},         {"", "2>/dev/null", 0, true},
      {"help", "2>/dev/null", 0, true},           {"--help", ">/dev/null", 0, false},
      {"frobnicate /tmp", ">/dev/null", 2, true}, {"frobnicate /tmp", "2>/dev/null", 2, false},
      {"up x /tmp/y", ">/dev/null", 2, true},
  };
  const std::string file = qdwin::instance_dir() + "/usage.out";
  for (const Case& c : cases) {
    const std::string line = gs + " " + c.args + " " + c.keep;
    EXPECT_EQ(qdtest::run_to_file("/bin/sh", "sh", {"-c", line}, file, {}, 20000), c.rc) << line;
    const std::string out = qdtest::read_file(file);
    EXPECT_EQ(out.find("usage: gscluster up N DIR") != std::string::npos, c.usage)
        << line << ": " << out;
  }
}

// Clusters gscluster cannot lay are refused before anything starts, each
// with its reason.
TEST(Gscluster, RefusesClustersItCannotLay) {
  const std::string gs = qdtest::bin("gscluster"), dir = qdwin::instance_dir() + "/refused";
  const struct {
    std::string args, reason;
  } cases[] = {
      {"up 65 " + dir, "up: N is 1 to 64, not \"65\""},
      {"up 3 " + dir + " --delay 2", "up: --delay goes with --hosts"},
      {"up 32 " + dir + " --wyrs --qdpa " + dir + ".disk",
       "up: partition arbitration (--qdpa) takes at most 31 nodes, not 32"},
      // The default (the whole product) runs under daemon control; --daemon
      // runs group services only, unless a part above it is named.
      {"up 3 " + dir + " --wyqd --daemon " + qdtest::bin("qdgsd"),
       "up: --wyqd and --wyrs run under daemon control only"},
      {"up 3 " + dir + " --daemon " + qdtest::bin("qdgsd") + " --qdpa " + dir + ".disk", "up: --qdpa goes with --wyrs"},
  };
  const std::string file = qdwin::instance_dir() + "/refused.out";
  for (const auto& c : cases) {
    const std::string line = gs + " " + c.args + " 2>&1 >/dev/null";
    EXPECT_EQ(qdtest::run_to_file("/bin/sh", "sh", {"-c", line}, file, {}, 20000), 2) << line;
    EXPECT_NE(qdtest::read_file(file).find(c.reason), std::string::npos)
        << line << ": " << qdtest::read_file(file);
    EXPECT_FALSE(std::filesystem::exists(dir)) << line;
  }
}

// The line of node n in a status report ("" when there is none).
std::string StatusLine(const std::string& status, int n) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("node " + std::to_string(n) + " ", 0) == 0) return line;
  return "";
}

// status: each node's state and its daemon's own view of the domain, from
// a status query of a client on the node; a dead node is down until it is
// back; during a partition each side's view; the faults in force.
TEST(Gscluster, StatusShowsEachNodesStateAndViewOfTheDomain) {
  const std::string dir = qdwin::instance_dir() + "/status";
  std::string out;
  // Direct mode: the harness's own supervisor (kill, stop and restart as such).
  ASSERT_EQ(Gscluster({"up", "3", dir, "--interval", "50", "--missed", "4", "--daemon",
                       qdtest::bin("qdgsd")},
                      &out),
            0)
      << out;
  auto status = [&] {
    EXPECT_EQ(Gscluster({"status", dir}, &out), 0) << out;
    return out;
  };
  // Polls the status until every node's line holds its text.
  auto until = [&](const std::vector<std::string>& want) {
    return qdtest::wait_until(
        [&] {
          const std::string s = status();
          for (size_t i = 0; i < want.size(); ++i)
            if (StatusLine(s, static_cast<int>(i) + 1).find(want[i]) == std::string::npos)
              return false;
          return true;
        },
        kLong);
  };
  EXPECT_TRUE(until({" up: ", " up: ", " up: "})) << out;
  EXPECT_TRUE(until({"certain, name server 1", "certain, name server 1", "certain, name server 1"}))
      << out;
  EXPECT_NE(out.find("partition: none\nlink faults: none"), std::string::npos) << out;

  ASSERT_EQ(Gscluster({"kill", dir, "3", "--node"}, &out), 0) << out;
  const std::string down = status();
  EXPECT_NE(StatusLine(down, 3).find(" down: qdgsd 0 qdtsd 0"), std::string::npos) << down;
  EXPECT_NE(StatusLine(down, 3).find("the node is dead to the others"), std::string::npos) << down;
  for (int n = 1; n <= 2; ++n)
    EXPECT_NE(StatusLine(down, n).find("certain, name server 1"), std::string::npos) << down;
  ASSERT_EQ(Gscluster({"restart", dir, "3"}, &out), 0) << out;
  EXPECT_NE(out.find("gscluster: restarting node 3: "), std::string::npos) << out;
  EXPECT_TRUE(until({"certain, name server 1", "certain, name server 1", "certain, name server 1"}))
      << out;

  ASSERT_EQ(Gscluster({"partition", dir, "1", "2,3"}, &out), 0) << out;
  ASSERT_EQ(Gscluster({"link", dir, "2", "3", "delay=5"}, &out), 0) << out;
  // Node 1 stays the name server of its side; nodes 2 and 3 recover and
  // the crown prince, node 2, takes over theirs.
  EXPECT_TRUE(until({"certain, name server 1", "certain, name server 2", "certain, name server 2"}))
      << out;
  EXPECT_NE(out.find("partition: 1 | 2,3 (data path and heartbeats)\nlink 2 3 delay=5"),
            std::string::npos)
      << out;

  ASSERT_EQ(Gscluster({"heal", dir}, &out), 0) << out;
  ASSERT_EQ(Gscluster({"restart", dir, "3"}, &out), 0) << out;
  EXPECT_TRUE(until({" up: ", " up: ", " up: "})) << out;
  EXPECT_TRUE(until({"certain, name server ", "certain, name server ", "certain, name server "}))
      << out;
  // One domain again: all three certain of the same name server.
  const std::string line = StatusLine(out, 1);
  const std::string ns = line.substr(line.find("certain, name server "));
  EXPECT_TRUE(until({ns, ns, ns})) << out;
  EXPECT_NE(out.find("partition: none"), std::string::npos) << out;
  ASSERT_EQ(Gscluster({"down", dir}, &out), 0) << out;
}

// Under daemon control (the topology daemons are daemon control's, the
// harness holds no pid of theirs) a partition of data path and heartbeats
// is healed on both: each side hears the other join again.
TEST(Gscluster, HealEndsThePartitionOfTheTopologyUnderDaemonControl) {
  const std::string dir = qdwin::instance_dir() + "/heal-cc";
  std::string out;
  ASSERT_EQ(Gscluster({"up", "3", dir, "--gs-only"}, &out), 0) << out;
  auto qdtsd_log = [&](int n) { return qdtest::read_file(dir + "/node" + std::to_string(n) + "/log/qdtsd.log"); };
  auto count = [&](int n, const std::string& text) {
    const std::string log = qdtsd_log(n);
    int k = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++k;
    return k;
  };
  auto until = [&](int n, const std::string& text, int times) {
    return qdtest::wait_until([&] { return count(n, text) >= times; }, kLong);
  };
  for (int n = 1; n <= 2; ++n) EXPECT_TRUE(until(n, "node 3 joined", 1)) << qdtsd_log(n);
  ASSERT_EQ(Gscluster({"partition", dir, "1,2", "3"}, &out), 0) << out;
  EXPECT_TRUE(until(3, "node 1 died", 1)) << qdtsd_log(3);
  EXPECT_TRUE(until(1, "node 3 died", 1)) << qdtsd_log(1);
  const int joined = count(3, "node 1 joined");
  ASSERT_EQ(Gscluster({"heal", dir}, &out), 0) << out;
  EXPECT_TRUE(until(3, "node 1 joined", joined + 1)) << qdtsd_log(3);
  EXPECT_TRUE(until(1, "node 3 joined", 2)) << qdtsd_log(1);
  ASSERT_EQ(Gscluster({"down", dir}, &out), 0) << out;
}

// A node's topology daemon started again by daemon control sooner than
// the others' detection time (100 ms beats, 50 missed: 5 s) is seen to die
// and join, so that the first name server's new qdgsd, there, is taken
// into the domain: before, the others kept following its old daemon and
// the new one waited in its own coronation until daemon control gave up.
TEST(Gscluster, ATopologyDaemonStartedAgainIsSeenToDieAndJoinAndItsNodeRejoins) {
  const std::string dir = qdwin::instance_dir() + "/restart-cc";
  std::string out;
  ASSERT_EQ(Gscluster({"up", "3", dir, "--gs-only", "--interval", "100", "--missed", "50"}, &out), 0) << out;
  auto log = [&](int n, const std::string& file) {
    return qdtest::read_file(dir + "/node" + std::to_string(n) + "/log/" + file);
  };
  ASSERT_TRUE(qdtest::wait_until([&] { return count_of(log(2, "qdtsd.log"), "node 1 joined") == 1; }, kLong))
      << log(2, "qdtsd.log");
  const pid_t qdtsd = pid_of(processes_of(dir + "/node1"), "qdtsd");
  ASSERT_GT(qdtsd, 0);
  ASSERT_EQ(kill(qdtsd, SIGKILL), 0);
  for (int n = 2; n <= 3; ++n) {
    EXPECT_TRUE(qdtest::wait_until([&] { return count_of(log(n, "qdtsd.log"), "node 1 joined") == 2; }, kLong))
        << n << "\n" << log(n, "qdtsd.log");
    EXPECT_EQ(count_of(log(n, "qdtsd.log"), "node 1 died"), 1u) << n;
  }
  // Every node certain of one name server again, node 1's new daemon
  // within daemon control's start-up limit.
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        Gscluster({"status", dir}, &out);
        return count_of(out, "certain, name server 2") == 3;
      },
      kLong))
      << out;
  EXPECT_EQ(count_of(log(1, "qdlg.log"), "QDCC COMPONENT TIMEOUT"), 0u) << log(1, "qdlg.log");
  ASSERT_EQ(Gscluster({"down", dir}, &out), 0) << out;
}

TEST(Harness, FindsSanitizerReportsInTheNodesStandardError) {
  gsd_cluster::options o;
  o.nodes = 2;
  cluster c(o);
  ASSERT_TRUE(c.up()) << c.error();
  EXPECT_EQ(c.sanitizer_reports(), "");
  qdtest::write_file(c.log_dir(2) + "/daemon.stderr", "x.cpp:3:1: runtime error: overflow\n");
  qdtest::write_file(c.log_dir(1) + "/notes.txt", "ERROR: AddressSanitizer (not a stderr file)\n");
  EXPECT_EQ(c.sanitizer_reports(), "node 2 daemon.stderr:\nx.cpp:3:1: runtime error: overflow\n");
}

// A client process of a node runs with the node's environment, as the test's
// user or as another one.
TEST(Harness, StartsClientsOfANodeAsTheUserAsked) {
  gsd_cluster::options o;
  o.nodes = 2;
  cluster c(o);
  ASSERT_TRUE(c.up()) << c.error();
  const std::string out = c.log_dir(2) + "/client.out";
  const std::string script = "echo \"$QD_INSTANCE_DIR $QD_NODE_ADDRESS $(id -u) $(id -g)\"";
  pid_t p = c.start_client(2, "/bin/sh", {"-c", script}, out);
  ASSERT_GT(p, 0);
  ASSERT_EQ(qdtest::wait_child(p, kLong), 0);
  EXPECT_EQ(qdtest::read_file(out), c.node_dir(2) + " " + c.address(2) + " " +
                                        std::to_string(getuid()) + " " + std::to_string(getgid()) +
                                        "\n");
  if (getuid() != 0) GTEST_SKIP() << "needs root to take another user";
  const std::string other = c.log_dir(2) + "/other.out";
  p = c.start_client(2, "/bin/sh", {"-c", script}, other, qdtest::nobody_uid, 0);
  ASSERT_GT(p, 0);
  ASSERT_EQ(qdtest::wait_child(p, kLong), 0);
  EXPECT_EQ(qdtest::read_file(other),
            c.node_dir(2) + " " + c.address(2) + " " + std::to_string(qdtest::nobody_uid) + " 0\n");
}

// A daemon that left its domain (exit status 10 to 15) is started again,
// as daemon control does; one that ended otherwise stays down.  The daemon
// here is a shell that ends with 12 on its first run and with 9 after.
TEST(Harness, RestartsADaemonThatEndedWithANameServerStatus) {
  gsd_cluster::options o = daemon_options(1, "/bin/sh");
  o.control_channel = false;
  o.wait_ready = false;
  o.daemon_args = {"-c",
                   "f=\"$QD_INSTANCE_DIR/ran\"; [ -e \"$f\" ] && exit 9; : > \"$f\"; exit 12"};
  cluster c(o);
  ASSERT_TRUE(c.up()) << c.error();
  ASSERT_TRUE(qdtest::wait_until([&] { return c.exits(1).size() >= 2; }, kLong));
  EXPECT_EQ(c.exits(1), (std::vector<int>{12, 9}));
  // Nothing more starts after the 9 (the supervisor looks every 10 ms).
  usleep(500000);
  EXPECT_EQ(c.exits(1).size(), 2u);
  EXPECT_EQ(c.daemon_pid(1), 0);
}

TEST(Harness, RefusesClustersItCannotBuild) {
  for (int nodes : {0, gsd_cluster::kMaxNodes + 1}) {
    cluster c(daemon_options(nodes, ""));
    EXPECT_FALSE(c.up());
    EXPECT_EQ(c.error(), "a cluster has 1 to 64 nodes");
  }
  // Host names and delayed links are the namespace mode's.
  for (const bool hosts : {true, false}) {
    gsd_cluster::options o = daemon_options(3, "");
    o.hosts = hosts;
    o.link_delay_ms = hosts ? 0 : 2;
    cluster c(o);
    EXPECT_FALSE(c.up());
    EXPECT_EQ(c.error(), "hosts and link delays need the namespace mode (netns)");
  }
  gsd_cluster::options o;
  o.first_address = 250;
  o.nodes = 6;
  cluster c(o);
  EXPECT_FALSE(c.up());
  EXPECT_EQ(c.error(), "node addresses must stay inside 127.0.0.1 to 127.0.0.254");
}

}  // namespace
