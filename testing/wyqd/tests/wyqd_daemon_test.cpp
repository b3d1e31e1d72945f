// The program wyqdd under daemon control (gsd_cluster's daemon_control with
// the cluster service as each node's fourth component) on five Windows
// nodes, each with its one-node MSCS: registry time stamps 7, 9, 9 on nodes
// 2 to 4 (the bidding, the stream, clussvc started "-noquorumlogging" for
// demand start), node 5's join while the others hold, the refusals of the
// start-up on node 1 (usage, no group services, a held hive key, MSCS
// running), a lone daemon on node 1 bidding after its quorum time-out (with
// clussvc started during the bidding) and at once with 0, node 3's clussvc
// killed (aliveness), node 4's clussvc whose stop never completes, and a
// clussvc that never starts.  The polls run 20 times faster
// (QD_WYQD_TIME_DIVISOR); the same variable in the test's own environment
// names another divisor, 1 running the product's timing (the 180 polls of
// a clussvc that never starts then last 3 minutes: run the program with a
// filter, CTest's time-out is the scaled run's).
//
// A second case takes cluster-api's road of one request on wyqdd: a value
// set through clusapi_shell on node 2 read on nodes 3 and 4, node 4's port
// watching, kill -9 of node 3's wyqdd in the middle of a series of sets.
//
// The daemons are processes; the test reads their trace files
// (log/wyqd.trc), product logs (log/qdlg.log), shutdown logs, clussvc's
// cluster.log and the tools' output.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_nodes.h"
#include "wyqd_test_rows.h"

namespace {

constexpr int kNodes = 5;
constexpr int kWait = 60000;

// The daemons' poll divisor: 20, or QD_WYQD_TIME_DIVISOR's (1 to 1000).
int divisor() {
  const char* v = getenv("QD_WYQD_TIME_DIVISOR");
  char* end = nullptr;
  const long n = v ? strtol(v, &end, 10) : 0;
  return v && end != v && *end == 0 && n >= 1 && n <= 1000 ? static_cast<int>(n) : 20;
}
const int kDivisor = divisor();
// A manager's word and a component's start-up outlast the 180 polls of a
// clussvc that never starts (their scaled bounds stay as they were).
const int kManagerWait = std::max(120000, 300000 / kDivisor);
const int kStartTimeout = std::max(30000, 240000 / kDivisor);
uint16_t g_port = 0;

std::string read(const std::string& path) { return qdtest::read_file(path); }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

wyqd_node_settings settings_of(int n, int lone_quorum_ms) {
  wyqd_node_settings s;
  s.port = g_port;
  s.nodes = kNodes;
  // Node 1 runs a group of its own.
  if (n == 1) {
    s.group = "WYQD_LONE_GROUP";
    s.quorum_timeout_ms = lone_quorum_ms;
  }
  return s;
}

void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_node_rows(n, cluster_db, computer_db, settings_of(n, 1500));
  // The cluster API library's default service name, for clusapi_shell.
  std::ofstream services(std::string(getenv("QD_INSTANCE_DIR")) + "/services", std::ios::app);
  services << "wyqdl " << g_port << "/tcp\n";
}

// The milliseconds of the day of the first trace line after from that
// holds text ("HH:MM:SS.mmm text"), -1 when there is none.
long line_ms(const std::string& trace, const std::string& text, size_t from = 0) {
  const size_t at = trace.find(text, from);
  if (at == std::string::npos) return -1;
  const size_t line = trace.rfind('\n', at);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  int h = 0, m = 0, s = 0, ms = 0;
  if (sscanf(trace.c_str() + start, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

class WyqdDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> addresses;
    for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
    g_port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  }
  void SetUp() override {
    gsd_cluster::options o;
    o.nodes = kNodes;
    o.daemon = qdtest::bin("qdgsd");
    o.daemon_control = true;
    o.cluster_service = qdtest::bin("wyqdd");
    o.start_daemons = false;
    o.nt_nodes = o.service_manager = o.mscs = true;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=10", "QD_WYQD_TIME_DIVISOR=" + std::to_string(kDivisor)};
    o.start_timeout_ms = kStartTimeout;
    o.database_rows = rows;
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    const int stamps[] = {0, 3, 7, 9, 9, 2};
    for (int n = 1; n <= kNodes; ++n) Prepare(n, stamps[n]);
  }
  void TearDown() override {
    if (!cluster_) return;
    EXPECT_EQ(cluster_->sanitizer_reports(), "");
    if (HasFailure()) cluster_->dump_logs(std::cerr, 8192);
    cluster_->down();
    cluster_.reset();
  }

  gsd_cluster::cluster& C() { return *cluster_; }
  std::string Log(int n, const std::string& file) { return read(C().log_dir(n) + "/" + file); }
  std::string Trace(int n) { return Log(n, "wyqd.trc"); }
  bool TraceHas(int n, const std::string& text, int times = 1, int ms = kWait) {
    return qdtest::wait_until([&] { return count(Trace(n), text) >= times; }, ms);
  }
  // A tool on node n: its exit status, its output in *out.
  int Run(int n, const std::string& program, const std::vector<std::string>& args,
          std::string* out = nullptr, int ms = 30000) {
    static int runs = 0;
    const std::string path = C().log_dir(n) + "/run." + std::to_string(++runs);
    pid_t p = C().start_client(n, program, args, path);
    if (p <= 0) return -2;
    const int status = qdtest::wait_child(p, ms);
    if (out) *out = read(path);
    return status;
  }
  int Tool(int n, const std::string& tool, const std::vector<std::string>& args, std::string* out = nullptr) {
    return Run(n, qdtest::bin(tool), args, out);
  }
  std::string Query(int n) {
    std::string out;
    Tool(n, "ntsc", {"query", "clussvc"}, &out);
    return out;
  }
  bool ClussvcState(int n, const std::string& state, int ms = 20000) {
    return qdtest::wait_until([&] { return Query(n).find(state) != std::string::npos; }, ms);
  }
  // The product's subtree as ntreg lists it, without the nodes' recovery
  // state "SubClusterName": each node's simulated MSCS is a cluster of its
  // own with a name of its own, which the recovery-state reset writes there.
  std::string Tallowmere(int n) {
    std::string out;
    Tool(n, "ntreg", {"query", "HKLM\\Cluster\\Tallowmere", "/s"}, &out);
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      end = end == std::string::npos ? out.size() : end + 1;
      const std::string line = out.substr(at, end - at);
      if (line.find("SubClusterName") == std::string::npos) kept += line;
      at = end;
    }
    return kept;
  }
  // The node's hive laid as an installed product has it (the product's
  // subtree with every node of the hosts table, the time stamp), clussvc
  // stopped.
  void Prepare(int n, int stamp) {
    const std::string seed = C().log_dir(n) + "/seed.txt";
    ASSERT_TRUE(qdtest::write_file(seed, "stamp " + std::to_string(stamp) + "\n"));
    ASSERT_EQ(Run(n, qdtest::test_bin("wyqd_hive_seed"), {"--hosts", seed}), 0) << n;
    ASSERT_EQ(Tool(n, "ntsc", {"stop", "clussvc"}), 0) << n;
    ASSERT_TRUE(ClussvcState(n, "STOPPED")) << Query(n);
  }
  pid_t Manager(int n, const std::string& word) {
    static int runs = 0;
    return C().start_client(n, qdtest::bin("qdccmgr"), {word},
                            C().log_dir(n) + "/qdccmgr." + word + "." + std::to_string(++runs));
  }
  int ManagerRun(int n, const std::string& word) { return qdtest::wait_child(Manager(n, word), kManagerWait); }
  void TestModes(int n, const std::string& text) {
    ASSERT_TRUE(qdtest::write_file(C().node_dir(n) + "/clussvc.test", text));
  }
  // The pid of clussvc's last start on node n (its cluster log).
  pid_t ClussvcPid(int n) {
    const std::string log = Log(n, "cluster.log");
    const size_t at = log.rfind("clussvc: pid ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(atol(log.c_str() + at + 13));
  }
  bool ShutdownRecorded(int n, int times = 1, int ms = 20000) {
    return qdtest::wait_until([&] { return count(Log(n, "shutdown.log"), "\"initiate\"") >= times; }, ms);
  }
  // Runs the manager's word on node n and, when its daemons end, waits
  // until node 2's topology saw node n die (a node started again before
  // that would find its old incarnation still in the domain).
  int ManagerEnds(int n, const std::string& word) {
    const std::string died = "node " + std::to_string(n) + " died";
    const int before = count(Log(2, "qdtsd.log"), died);
    const int status = ManagerRun(n, word);
    EXPECT_TRUE(qdtest::wait_until([&] { return count(Log(2, "qdtsd.log"), died) > before; }, 15000)) << n;
    return status;
  }
  void Rewrite(int n, int lone_quorum_ms) {
    C().as_node(n, [&] {
      const std::string config = C().node_dir(n) + "/config/";
      wyqd_node_db_rows(n, config + "qdcluster.cfg", config + "qdcomputer.cfg", settings_of(n, lone_quorum_ms));
    });
  }

  void StartUpRefusals();
  void BiddingAndStream();
  void FifthNodeJoins();
  void LoneDaemonBids();
  void ClussvcKilled();
  void StopNeverCompletes();
  void MscsRunningAtStart(int n);
  void ClussvcNeverStarts();
  // One scenario of a case, named in its failures; its wall time is a
  // property of the test's XML report ("<name>_ms").
  template <class F>
  void Scenario(const char* name, F run) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    run();
    RecordProperty(std::string(name) + "_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count()));
  }
  // clusapi_shell on node n, one call per argument: its output.
  std::string Shell(int n, const std::vector<std::string>& lines) {
    std::string out;
    Run(n, qdtest::test_bin("clusapi_shell"), lines, &out, 60000);
    return out;
  }
  // The pid of node n's wyqdd (0 when none runs).
  pid_t WyqddPid(int n) { return wyqd_node_process(qdtest::bin("wyqdd"), C().node_dir(n)); }

  std::unique_ptr<gsd_cluster::cluster> cluster_;
};

void WyqdDaemon::StartUpRefusals() {
  const std::string wyqdd = qdtest::bin("wyqdd");
  const std::string hive = C().node_dir(1) + "/drive/C/WINNT/Cluster/CLUSDB";
  struct stat before {};
  ASSERT_EQ(stat(hive.c_str(), &before), 0) << hive;
  // Usage: nothing touched, reason 1.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x"}, {"-cc", "-cc"}}) {
    EXPECT_EQ(Run(1, wyqdd, args), 1) << args.size();
  }
  EXPECT_EQ(count(Trace(1), "Usage: " + wyqdd + " [-cc]\n-cc Cluster Coordinator enabled"), 2) << Trace(1);
  EXPECT_EQ(count(Log(1, "qdlg.log"), "03650001"), 2) << Log(1, "qdlg.log");
  EXPECT_EQ(count(Log(1, "qdlg.log"), "Failed to informa WYQDD service is alive! "), 2);
  EXPECT_EQ(Trace(1).find("Proceed to load Cluster hive"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(stat(hive.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_NE(Query(1).find("STOPPED"), std::string::npos);

  // A key of the mounted hive held open by another process: reason 16.
  ASSERT_EQ(Tool(1, "ntreg", {"load", "HKLM\\Cluster", "C:\\WINNT\\Cluster\\CLUSDB"}), 0);
  const std::string held = C().node_dir(1) + "/held.ready";
  pid_t holder = C().start_client(1, qdtest::bin("ntreg"), {"hold", "HKLM\\Cluster\\Tallowmere", held},
                                  C().log_dir(1) + "/hold.out");
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(held); }, 10000));
  EXPECT_EQ(Run(1, wyqdd, {}, nullptr, 60000), 16);
  EXPECT_NE(Trace(1).find("Failed to load the Cluster hivei rc = "), std::string::npos);
  kill(holder, SIGKILL);
  qdtest::wait_child(holder, 5000);
  ASSERT_EQ(Tool(1, "ntreg", {"unload", "HKLM\\Cluster"}), 0);

  // No group services on node 1 yet: reason 32.
  EXPECT_EQ(Run(1, wyqdd, {}, nullptr, 60000), 32);
  EXPECT_NE(Trace(1).find("Group Services probably is not running."), std::string::npos);
  EXPECT_NE(Log(1, "qdlg.log").find("Failed to join cluster! "), std::string::npos);
}

void WyqdDaemon::BiddingAndStream() {
  // Nodes 2 to 4 at once: the bidding needs them all inside the quorum time-out.
  std::vector<pid_t> managers;
  for (int n = 2; n <= 4; ++n) managers.push_back(Manager(n, "start"));
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(qdtest::wait_child(managers[n - 2], kManagerWait), 0) << n;
  // Every node entered the bidding; the first bids after the quorum
  // time-out decide it, and a node whose time-out ends after the decision
  // does not bid any more.
  int bids = 0;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(TraceHas(n, "local state = INIT group state = BIDDING", 1, 1)) << n;
    bids += count(Trace(n), "Initiate WY_INTERNALBIDDING") > 0 ? 1 : 0;
    EXPECT_TRUE(TraceHas(n, "JOIN completeed successfully!", 1, 1)) << n;
    EXPECT_TRUE(ClussvcState(n, "4  RUNNING")) << Query(n);
    std::string qc;
    Tool(n, "ntsc", {"qc", "clussvc"}, &qc);
    EXPECT_NE(qc.find("DEMAND_START"), std::string::npos) << qc;
    EXPECT_NE(Log(n, "cluster.log").find("started with arguments: clussvc -noquorumlogging\n"), std::string::npos)
        << Log(n, "cluster.log");
  }
  EXPECT_GE(bids, 1);
  const std::string hive = Tallowmere(3);
  EXPECT_NE(hive.find("TimeStamp"), std::string::npos) << hive;
  EXPECT_NE(hive.find("0x9"), std::string::npos) << hive;
  EXPECT_EQ(Tallowmere(2), hive);
  EXPECT_EQ(Tallowmere(4), hive);
}

void WyqdDaemon::FifthNodeJoins() {
  EXPECT_EQ(ManagerRun(5, "start"), 0);
  EXPECT_TRUE(TraceHas(5, "JOIN completeed successfully!", 1, 1));
  EXPECT_EQ(Trace(5).find("Initiate WY_INTERNALBIDDING"), std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    const std::string t = Trace(n);
    const size_t hold = t.find("local state = HOLD");
    ASSERT_NE(hold, std::string::npos) << n;
    EXPECT_NE(t.find("local state = READY", hold), std::string::npos) << n;
  }
  EXPECT_EQ(Tallowmere(5), Tallowmere(3));
}

void WyqdDaemon::LoneDaemonBids() {
  // Quorum time-out 1500 ms, clussvc started by hand during the bidding.
  pid_t m = Manager(1, "start");
  ASSERT_TRUE(TraceHas(1, "local state = INIT group state = BIDDING"));
  ASSERT_EQ(Tool(1, "ntsc", {"start", "clussvc"}), 0);
  EXPECT_EQ(qdtest::wait_child(m, kManagerWait), 0);
  std::string t = Trace(1);
  const size_t run = t.find("wyqd_quorum_timeout = 1500");
  ASSERT_NE(run, std::string::npos);
  EXPECT_GE(line_ms(t, "Initiate WY_INTERNALBIDDING", run) - line_ms(t, "wyqd_quorum_timeout", run), 1500);
  EXPECT_NE(t.find("MSCS already running; it is to be terminated", run), std::string::npos);
  EXPECT_NE(t.find("JOIN completeed successfully!", run), std::string::npos);
  EXPECT_TRUE(ClussvcState(1, "4  RUNNING"));
  EXPECT_EQ(count(Log(1, "cluster.log"), "started with arguments: clussvc -noquorumlogging"), 1);
  // A normal stop: MSCS stopped with it.
  EXPECT_EQ(ManagerEnds(1, "stop"), 0);
  EXPECT_TRUE(TraceHas(1, "MSCS stopped successfully"));
  EXPECT_TRUE(ClussvcState(1, "STOPPED"));

  // Quorum time-out 0: the first bid at once.
  Rewrite(1, 0);
  const size_t from = Trace(1).size();
  EXPECT_EQ(ManagerRun(1, "start"), 0);
  t = Trace(1);
  EXPECT_NE(t.find("wyqd_quorum_timeout = 0", from), std::string::npos);
  EXPECT_LT(line_ms(t, "Initiate WY_INTERNALBIDDING", from) - line_ms(t, "wyqd_quorum_timeout", from), 500);
  EXPECT_NE(t.find("JOIN completeed successfully!", from), std::string::npos);
  EXPECT_EQ(ManagerEnds(1, "stop"), 0);
  // A stopped clussvc is not sent a stop again (the tests' host stops it
  // before the start-up, which then refuses its word).
  const size_t stopped = Trace(1).size();
  EXPECT_TRUE(ClussvcState(1, "STOPPED"));
  EXPECT_EQ(Run(1, qdtest::test_bin("wyqd_host"), {"-x"}), 1);
  t = Trace(1);
  EXPECT_NE(t.find("MSCS stopped successfully", stopped), std::string::npos);
  EXPECT_EQ(t.find("To call ControlService", stopped), std::string::npos);
}

void WyqdDaemon::ClussvcKilled() {
  const pid_t clussvc = ClussvcPid(3);
  ASSERT_GT(clussvc, 0);
  const size_t from2 = Trace(2).size(), from4 = Trace(4).size();
  ASSERT_EQ(kill(clussvc, SIGKILL), 0);
  // is_mscs_alive_interval is 1000 ms: one test after the death.
  EXPECT_TRUE(TraceHas(3, "MSCS aliveness failure! rc = ", 1, 5000));
  EXPECT_TRUE(TraceHas(3, "exitCode = 52 shutdown node? = Yes!", 1, 10000));
  EXPECT_NE(Log(3, "qdlg.log").find("03650034"), std::string::npos);
  EXPECT_NE(Log(3, "qdlg.log").find("MSCS failed aliveness test! "), std::string::npos);
  EXPECT_TRUE(ShutdownRecorded(3));
  // The others serve on: no shutdown, MSCS alive.
  for (int n : {2, 4}) {
    EXPECT_EQ(Trace(n).find("exitCode =", n == 2 ? from2 : from4), std::string::npos) << n;
    EXPECT_TRUE(ClussvcState(n, "4  RUNNING")) << n;
  }
}

void WyqdDaemon::StopNeverCompletes() {
  // Node 4's clussvc answers its stop with STOP_PENDING for good.
  EXPECT_EQ(ManagerRun(4, "stop"), 0);
  EXPECT_TRUE(TraceHas(4, "MSCS failed to STOP"));
  EXPECT_TRUE(TraceHas(4, "MSCS failed to shutdown cleanly  - Rebooting"));
  const std::string t = Trace(4);
  // 30 polls of 1000 / kDivisor ms.
  EXPECT_GE(line_ms(t, "MSCS failed to STOP") - line_ms(t, "To call ControlService"), 30 * 1000 / kDivisor - 100);
  EXPECT_TRUE(ShutdownRecorded(4));
}

void WyqdDaemon::MscsRunningAtStart(int n) {
  // Node n leaves its group first.
  EXPECT_EQ(ManagerEnds(n, "stop"), 0);
  ASSERT_EQ(Tool(n, "ntsc", {"start", "clussvc"}), 0);
  ASSERT_TRUE(ClussvcState(n, "4  RUNNING"));
  const size_t from = Trace(n).size();
  const int shutdowns = count(Log(n, "shutdown.log"), "\"initiate\"");
  EXPECT_NE(ManagerEnds(n, "start"), 0);
  const std::string t = Trace(n);
  EXPECT_NE(t.find("MSCS was already running", from), std::string::npos);
  EXPECT_GE(line_ms(t, "exitCode = 49", from) - line_ms(t, "Shutting down NT in 5 seconds", from),
            5000 / kDivisor - 50);
  EXPECT_NE(t.find("exitCode = 49 shutdown node? = Yes!", from), std::string::npos);
  EXPECT_EQ(t.find("Proceed to load Cluster hive", from), std::string::npos);
  const std::string log = Log(n, "qdlg.log");
  EXPECT_NE(log.find("03650031"), std::string::npos);
  EXPECT_NE(log.find("WYQDD enforced a node shutdown to terminate any possible applications! "),
            std::string::npos);
  EXPECT_NE(log.find("MSCS was running before starting Mervox Quadrel! "), std::string::npos);
  EXPECT_TRUE(ShutdownRecorded(n, shutdowns + 1));
  EXPECT_TRUE(ClussvcState(n, "STOPPED"));
}

void WyqdDaemon::ClussvcNeverStarts() {
  TestModes(1, "start_delay_ms 600000\n");
  const size_t from = Trace(1).size();
  const int shutdowns = count(Log(1, "shutdown.log"), "\"initiate\"");
  EXPECT_NE(ManagerEnds(1, "start"), 0);
  const std::string t = Trace(1);
  EXPECT_NE(t.find("MSCS failed to start", from), std::string::npos);
  EXPECT_NE(t.find("Failed to start MSCS", from), std::string::npos);
  EXPECT_NE(t.find("exitCode = 50 shutdown node? = Yes!", from), std::string::npos);
  // 180 polls of 1000 / kDivisor ms.
  EXPECT_GE(line_ms(t, "MSCS failed to start", from) - line_ms(t, "Initiate WY_INTERNALBIDDING", from),
            180 * 1000 / kDivisor - 200);
  EXPECT_TRUE(ShutdownRecorded(1, shutdowns + 1));
}

TEST_F(WyqdDaemon, StartUpJoinMscsControlAndRefusals) {
  TestModes(4, "stop_never_completes\n");
  Scenario("StartUpRefusals", [&] { StartUpRefusals(); });
  Scenario("BiddingAndStream", [&] { BiddingAndStream(); });
  Scenario("FifthNodeJoins", [&] { FifthNodeJoins(); });
  Scenario("LoneDaemonBids", [&] { LoneDaemonBids(); });
  Scenario("ClussvcNeverStarts", [&] { ClussvcNeverStarts(); });
  Scenario("MscsRunningAtStart", [&] { MscsRunningAtStart(5); });
  Scenario("ClussvcKilled", [&] { ClussvcKilled(); });
  Scenario("StopNeverCompletes", [&] { StopNeverCompletes(); });
}

// Cluster-api's road of one request on wyqdd under daemon control, nodes 2
// to 4: a set of group g1's "Owner" through clusapi_shell on node 2, read
// through the shells of nodes 3 and 4; a port on node 4 watching the
// registry (filter 0xC0); kill -9 of node 3's wyqdd between two halves of
// a series of sets.  Daemon control starts node 3's set again, but its new
// wyqdd finds MSCS still running (a killed wyqdd cannot stop its clussvc)
// and, by the product's rule, enforces a node shutdown: exit 49, the
// request recorded, its controller ending.  The recorded shutdown is then
// carried out as gscluster boots a node under daemon control (the node's
// service manager and its services anew, then "qdccmgr start"): node 3
// joins while nodes 2 and 4 hold and comes back with the value.  The
// watcher receives one event per set that returned 0.
TEST_F(WyqdDaemon, RoadOfOneRequestWithAKilledDaemon) {
  // Group g1 on both sides (a join's persistent-state reset names every
  // product group in MSCS), laid in the hive that clussvc's stop unmounted.
  const std::string g1 = C().log_dir(1) + "/g1.txt";
  ASSERT_TRUE(qdtest::write_file(g1, "group g1 G1\n"));
  for (int n = 2; n <= 4; ++n) {
    ASSERT_EQ(Tool(n, "ntreg", {"load", "HKLM\\Cluster", "C:\\WINNT\\Cluster\\CLUSDB"}), 0) << n;
    ASSERT_EQ(Run(n, qdtest::test_bin("wyqd_hive_seed"), {g1}), 0) << n;
    ASSERT_EQ(Tool(n, "ntreg", {"unload", "HKLM\\Cluster"}), 0) << n;
  }
  std::vector<pid_t> managers;
  for (int n = 2; n <= 4; ++n) managers.push_back(Manager(n, "start"));
  for (int n = 2; n <= 4; ++n) ASSERT_EQ(qdtest::wait_child(managers[n - 2], kManagerWait), 0) << n;
  for (int n = 2; n <= 4; ++n) ASSERT_TRUE(TraceHas(n, "JOIN completeed successfully!")) << n;
  // The cluster's name, which OpenCluster answers from, by a voted write.
  {
    using wyqd_test::set;
    using wyqd_test::sz;
    const std::string file = C().log_dir(2) + "/fixture";
    ASSERT_TRUE(qdtest::write_file(file, set("Tallowmere\\Property", "ClusterName", 1, sz("WYCLUSTER")) + "\n"));
    std::string out;
    Run(2, qdtest::test_bin("wyqdrpc"), {"--script", file, "wyqd_test", C().address(2)}, &out);
    ASSERT_EQ(1, count(out, "reply: 0  ")) << out;
  }

  // The watcher: one get per set to come (1 + 2 x kHalf), then an empty
  // port; the sets after the kill may all be refused (below), so their
  // gets wait less.
  constexpr int kHalf = 10;
  std::vector<std::string> watch = {"open", "watch 0xC0 1"};
  for (int i = 0; i < 1 + kHalf; ++i) watch.push_back("next 30000");
  for (int i = 0; i < kHalf; ++i) watch.push_back("next 3000");
  watch.push_back("next 2000");
  const std::string watched = C().log_dir(4) + "/shell.watch";
  const pid_t watcher = C().start_client(4, qdtest::test_bin("clusapi_shell"), watch, watched);
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return read(watched).find("CreateClusterNotifyPort: result=0 error=0\n") != std::string::npos; }, kWait))
      << read(watched);

  std::string got = Shell(2, {"open", "set Groups\\g1 Owner sz NODE2"});
  EXPECT_NE(got.find("ClusterRegSetValue: result=0 error=0\n"), std::string::npos) << got;
  for (int n = 3; n <= 4; ++n) {
    got = Shell(n, {"open", "get Groups\\g1 Owner"});
    EXPECT_NE(got.find("ClusterRegQueryValue: result=0 error=0\n  type=1\n"), std::string::npos) << n << got;
    EXPECT_NE(got.find("data=NODE2\n"), std::string::npos) << n << got;
  }

  // The series: kHalf sets, node 3's wyqdd killed, kHalf more at once.
  // Nodes 2 and 4 alone are 2 of the 5 configured nodes: once the group
  // knows node 3 gone, their sets are refused with 5925 (no quorum).
  int approved = 1;
  const int joins = count(Trace(3), "JOIN completeed successfully!");
  for (int half = 0; half < 2; ++half) {
    std::vector<std::string> lines = {"open"};
    for (int i = 1; i <= kHalf; ++i) lines.push_back("set Groups\\g1 Count dword " + std::to_string(half * kHalf + i));
    got = Shell(2, lines);
    EXPECT_EQ(kHalf, count(got, "ClusterRegSetValue: result=")) << got;
    approved += count(got, "ClusterRegSetValue: result=0 error=0\n");
    if (half == 1) {
      EXPECT_EQ(kHalf, count(got, "ClusterRegSetValue: result=0 ") + count(got, "ClusterRegSetValue: result=5925 "))
          << got;
    }
    if (half == 0) {
      const pid_t wyqdd = WyqddPid(3);
      ASSERT_GT(wyqdd, 0);
      ASSERT_EQ(kill(wyqdd, SIGKILL), 0);
    }
  }
  EXPECT_GE(approved, 1 + kHalf);

  // What the product does with the restarted wyqdd: MSCS was running.
  EXPECT_TRUE(TraceHas(3, "exitCode = 49 shutdown node? = Yes!", 1, kWait)) << Trace(3);
  EXPECT_TRUE(qdtest::wait_until([&] { return count(Log(3, "qdlg.log"), "QDCC NODE SHUTDOWN") >= 1; }, 20000));
  EXPECT_NE(Log(3, "qdlg.log").find("MSCS was running before starting Mervox Quadrel! "), std::string::npos);
  EXPECT_TRUE(ShutdownRecorded(3));
  EXPECT_EQ(count(Trace(3), "JOIN completeed successfully!"), joins);

  // The watcher saw each approved set once, and no more.
  EXPECT_EQ(qdtest::wait_child(watcher, kWait), 0);
  got = read(watched);
  EXPECT_EQ(approved, count(got, "GetClusterNotify: result=0 error=0\n  key=1\n  filter=0x40\n  name=Groups\\g1\n"))
      << got;
  EXPECT_EQ(1 + 2 * kHalf - approved + 1, count(got, "GetClusterNotify: result=258 ")) << got;

  // The shutdown carried out as a boot of node 3: it joins while the
  // others hold, and reads the last value.
  const int holds2 = count(Trace(2), "local state = HOLD");
  ASSERT_TRUE(ClussvcState(3, "STOPPED")) << Query(3);
  C().kill_ntsvcd(3);
  ASSERT_TRUE(C().start_ntsvcd(3));
  ASSERT_EQ(ManagerRun(3, "start"), 0);
  EXPECT_TRUE(TraceHas(3, "JOIN completeed successfully!", joins + 1)) << Trace(3);
  EXPECT_TRUE(TraceHas(2, "local state = HOLD", holds2 + 1));
  EXPECT_NE(Trace(2).find("local state = READY", Trace(2).rfind("local state = HOLD")), std::string::npos);
  std::string count_of[5];
  for (int n = 2; n <= 3; ++n) {
    got = Shell(n, {"open", "get Groups\\g1 Count"});
    const size_t at = got.find("ClusterRegQueryValue: result=0 error=0\n  type=4\n");
    ASSERT_NE(at, std::string::npos) << n << got;
    count_of[n] = got.substr(at);
  }
  EXPECT_EQ(count_of[2], count_of[3]);
  EXPECT_EQ(Tallowmere(3), Tallowmere(2));
  EXPECT_EQ(Tallowmere(4), Tallowmere(2));
  EXPECT_NE(Shell(3, {"open", "get Groups\\g1 Owner"}).find("data=NODE2\n"), std::string::npos);
}

}  // namespace
