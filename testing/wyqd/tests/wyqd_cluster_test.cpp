// The cluster service on real daemons: wyqd_host on nodes 2 to 4 of a
// five-node domain of qdgsd (Windows nodes, each with its one-node MSCS),
// registry time stamps 7, 9 and 9, ha_ping_timeout 2000 (T = 2): the
// start-up bidding and stream, the handshakes, an HA client's records and
// pings, the replay of a request whose reply was cut, the voters' verdicts,
// a failing worker, a fifth node's join (a failed hive backup first, then
// with a held client's record) and a normal shutdown; a lone daemon on node
// 1 in a group of its own answers "not ready" while it bids.
//
// The daemons and clients are processes; the test reads their trace files
// (log/wyqd.trc), the notification log, the test family's log and the
// tools' output.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "wyqd_nodes.h"
#include "qdtest.h"
#include "wyqd_notify_trace.h"

namespace {

constexpr int kNodes = 5;
constexpr int kWait = 60000;
uint16_t g_port = 0;

std::string read(const std::string& path) { return qdtest::read_file(path); }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_node_settings s;
  s.port = g_port;
  s.nodes = kNodes;
  // Node 1 runs a group of its own with a longer quorum time-out.
  if (n == 1) {
    s.group = "WYQD_LONE_GROUP";
    s.quorum_timeout_ms = 4000;
  }
  wyqd_node_rows(n, cluster_db, computer_db, s);
}

class WyqdCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> addresses;
    for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
    g_port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
    gsd_cluster::options o;
    o.nodes = kNodes;
    o.daemon = qdtest::bin("qdgsd");
    o.nt_nodes = o.service_manager = o.mscs = true;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
    o.database_rows = rows;
    cluster_ = new gsd_cluster::cluster(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    // Nodes 2 to 4 at once, stamps 7, 9, 9.
    const char* stamps[] = {"", "", "7", "9", "9"};
    for (int n = 2; n <= 4; ++n) Start(n, {"-cc", "--timestamp", stamps[n], "--origin", "NODE" + std::to_string(n)});
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->sanitizer_reports(), "");
    }
    if (HasFailure() && cluster_) cluster_->dump_logs(std::cerr, 8192);
    for (pid_t& p : hosts_)
      if (p > 0) kill(p, SIGKILL);
    if (cluster_) cluster_->down();
    delete cluster_;
    cluster_ = nullptr;
  }

  static gsd_cluster::cluster& C() { return *cluster_; }
  static std::string Out(int n) { return C().log_dir(n) + "/wyqd_host.out"; }
  static std::string Trace(int n) { return read(C().log_dir(n) + "/wyqd.trc"); }
  // Every node's hive lists the cluster's nodes, as the join's fix-up needs.
  static void Start(int n, std::vector<std::string> args) {
    args.push_back("--seed-hosts");
    // The groups here are not the topology's five nodes (node 1 runs one
    // of its own): the quorum rule has a test of its own.
    args.insert(args.end(), {"--configured", "0"});
    hosts_[n] = C().start_client(n, qdtest::test_bin("wyqd_host"), args, Out(n));
  }
  static bool Ready(int n, int ms = kWait) {
    return qdtest::wait_until([&] { return read(Out(n)).find("ready\n") != std::string::npos; }, ms);
  }
  static bool TraceHas(int n, const std::string& text, int times = 1, int ms = kWait) {
    return qdtest::wait_until([&] { return count(Trace(n), text) >= times; }, ms);
  }
  // wyqdrpc on node n: its output (standard output and error).
  static std::string Rpc(int n, const std::vector<std::string>& args, int ms = 30000) {
    static int runs = 0;
    const std::string out = C().log_dir(n) + "/wyqdrpc." + std::to_string(++runs);
    pid_t p = C().start_client(n, qdtest::test_bin("wyqdrpc"), args, out);
    if (p <= 0) return "not started";
    qdtest::wait_child(p, ms);
    return read(out);
  }
  static std::string Address(int n) { return C().address(n); }
  // Node n's notification ports as its manager dumps them (the tests'
  // family).
  static std::string Ports(int n) {
    const std::string got = Rpc(n, On(n, {"0x0F0003"}));
    const size_t at = got.find("values: 0 ");
    return at == std::string::npos ? got : got.substr(at);
  }
  static std::vector<std::string> On(int n, std::vector<std::string> words) {
    std::vector<std::string> all = {"wyqd_test", Address(n)};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }
  static std::string Reg(int n, const std::string& value) {
    static int runs = 0;
    const std::string out = C().log_dir(n) + "/ntreg." + std::to_string(++runs);
    pid_t p = C().start_client(n, qdtest::bin("ntreg"),
                               {"query", "HKLM\\Cluster\\Tallowmere", "/v", value}, out);
    qdtest::wait_child(p, 10000);
    return read(out);
  }

  // The scenario's steps, in the order they run.
  void StartUpBiddingAndStream();
  void Handshakes();
  void HaClientRecordsPingsAndDeath();
  void CutReplyIsReplayed();
  void SlowRequestRunsOnce();
  void VotersAllRefuse();
  void ForgedSyncConfigRefused();
  void FailingWorker();
  void FifthNodeJoins();
  void LoneDaemonNotReadyWhileBidding();
  void NormalShutdown();
  void LibraryWithoutQuorumSetStops();
  void AcceptFailureStops();
  void OneDifferingVoter();
  void AllVotersFatal();

  static gsd_cluster::cluster* cluster_;
  static pid_t hosts_[kNodes + 1];
};

gsd_cluster::cluster* WyqdCluster::cluster_ = nullptr;
pid_t WyqdCluster::hosts_[kNodes + 1] = {};

void WyqdCluster::StartUpBiddingAndStream() {
  for (int n = 2; n <= 4; ++n) {
    ASSERT_TRUE(Ready(n)) << "node " << n << ": " << read(Out(n));
    EXPECT_TRUE(TraceHas(n, "JOIN completeed successfully!")) << n;
  }
  // Node 2's registry is a 9-node's.
  const std::string origin = Reg(2, "Origin");
  EXPECT_EQ(origin.find("NODE2"), std::string::npos) << origin;
  EXPECT_TRUE(origin.find("NODE3") != std::string::npos || origin.find("NODE4") != std::string::npos)
      << origin;
  EXPECT_NE(Reg(2, "TimeStamp").find("0x9"), std::string::npos) << Reg(2, "TimeStamp");
}

void WyqdCluster::Handshakes() {
  ASSERT_TRUE(Ready(3));
  const std::string plain = "16777222  1  \"u\" 1  ";
  EXPECT_NE(Rpc(3, On(3, {})).find("handshake: 0 -1 -1 0"), std::string::npos);
  EXPECT_NE(Rpc(3, {"--raw", plain + "\"V1.0 3/13/00 09:10:09\"", "wyqd_test", Address(3)})
                .find("reply: 0  -1  -1  0  \\0"),
            std::string::npos);
  EXPECT_NE(Rpc(3, {"--ha", "wyqd_test", Address(3)}).find("handshake: 0 2 1 2"), std::string::npos);
  EXPECT_NE(Rpc(3, {"--first", "wyqd_test", Address(3), "0x10000"}).find("reply: \\0"),
            std::string::npos);
  EXPECT_TRUE(TraceHas(3, "First Command invalid cmd:0x10000 Expected:0x1080001 or 0x1000006"));
  EXPECT_NE(Rpc(3, {"--raw", plain + "\"V0\"", "wyqd_test", Address(3)}).find("reply: 0  -1  -1  0  "),
            std::string::npos);
  EXPECT_TRUE(TraceHas(3, "ERROR: Version Mismatch"));
  Rpc(3, {"--raw", plain, "wyqd_test", Address(3)});
  // Served on: family 0x0A is no family.
  EXPECT_NE(Rpc(3, On(3, {"0xA0000"})).find("values: 543490048"), std::string::npos);
}

void WyqdCluster::HaClientRecordsPingsAndDeath() {
  ASSERT_TRUE(Ready(4));
  const std::string out = C().log_dir(3) + "/held.out";
  pid_t p = C().start_client(3, qdtest::test_bin("wyqdrpc"), {"--ha", "--hold", "60", "wyqd_test", Address(3)}, out);
  ASSERT_GT(p, 0);
  for (int n = 2; n <= 4; ++n)
    EXPECT_TRUE(TraceHas(n, "Connection Established Client ID:1 UUID:", 1, 20000)) << n;
  // Idle, it pings every 2 x T = 4 s.
  const int before = count(Trace(3), " cmd = 1080004");
  EXPECT_TRUE(TraceHas(3, " cmd = 1080004", before + 1, 8000));
  kill(p, SIGKILL);
  qdtest::wait_child(p, 5000);
  for (int n = 2; n <= 4; ++n)
    EXPECT_TRUE(qdtest::wait_until([&] { return wyqd_notify_lines(read(C().log_dir(n) + "/wyqd.trc")).find("client_died") != std::string::npos; }, 20000))
        << n;
}

void WyqdCluster::CutReplyIsReplayed() {
  ASSERT_TRUE(Ready(2));
  const uint16_t relay_port = qdtest::free_port(SOCK_STREAM, Address(3));
  const std::string relay_out = C().log_dir(3) + "/relay.out";
  pid_t relay = C().start_client(3, qdtest::test_bin("wyqd_relay"),
                                 {Address(3), std::to_string(relay_port), Address(3),
                                  std::to_string(g_port), "0x0F"},
                                 relay_out);
  ASSERT_TRUE(qdtest::wait_until([&] { return read(relay_out).find("listening") != std::string::npos; }, 10000));
  std::vector<int> ran;
  for (int n = 2; n <= 4; ++n) ran.push_back(count(read(C().log_dir(n) + "/wyqd_test_family.log"), "worker ran"));
  const std::string got = Rpc(3, {"--ha", std::to_string(relay_port), Address(3), "0x10F0001", "int:0", "int:0", "int:0", "int:0"});
  EXPECT_NE(read(relay_out).find("cut"), std::string::npos);
  EXPECT_NE(got.find("values: 0 17760257"), std::string::npos) << got;
  EXPECT_NE(Trace(3).find("HA RPC Connection is retrying command"), std::string::npos);
  for (int n = 2; n <= 4; ++n)
    EXPECT_EQ(ran[n - 2] + 1, count(read(C().log_dir(n) + "/wyqd_test_family.log"), "worker ran")) << n;
  kill(relay, SIGKILL);
  qdtest::wait_child(relay, 5000);
}

// The server routine sleeps 3T: the HA client's reads time out and it sends
// again; the re-sends wait for the request in progress and get its reply.
void WyqdCluster::SlowRequestRunsOnce() {
  std::vector<int> ran;
  for (int n = 2; n <= 4; ++n) ran.push_back(count(read(C().log_dir(n) + "/wyqd_test_family.log"), "worker ran"));
  const std::string got = Rpc(3, {"--ha", "wyqd_test", Address(3), "0x10F0001", "int:6000", "int:0", "int:0", "int:0"});
  EXPECT_NE(got.find("values: 0 17760257"), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n)
    EXPECT_EQ(ran[n - 2] + 1, count(read(C().log_dir(n) + "/wyqd_test_family.log"), "worker ran")) << n;
}

void WyqdCluster::VotersAllRefuse() {
  ASSERT_TRUE(Ready(2));
  const std::string stamp = Reg(2, "TimeStamp");
  const std::string got = Rpc(2, On(2, {"0x10F0001", "int:0", "int:5", "int:0", "int:0"}));
  EXPECT_NE(got.find("values: 5"), std::string::npos) << got;
  EXPECT_EQ(stamp, Reg(2, "TimeStamp"));
}

void WyqdCluster::ForgedSyncConfigRefused() {
  const std::string stamp = Reg(3, "TimeStamp");
  const std::string got = Rpc(2, On(3, {"0x1000004", "int:0", "int:0"}));
  EXPECT_NE(got.find("values: 543490048"), std::string::npos) << got;
  EXPECT_TRUE(TraceHas(3, "WY_INTERNALSYNCCONFIG refused"));
  EXPECT_EQ(stamp, Reg(3, "TimeStamp"));
}

// A worker failing on node 4 alone: under -cc that node stops with 80; the
// others serve on.  (Without -cc, on the lone daemon: traced only.)
void WyqdCluster::FailingWorker() {
  ASSERT_TRUE(Ready(2));
  const std::string got = Rpc(2, On(2, {"0x10F0001", "int:0", "int:0", "int:4", "int:7"}), 20000);
  EXPECT_NE(got.find("values: 0 17760257"), std::string::npos) << got;
  EXPECT_EQ(80, qdtest::wait_child(hosts_[4], 20000));
  hosts_[4] = 0;
  EXPECT_TRUE(TraceHas(4, "approved notification, final_rc = 7 (7)"));
  EXPECT_TRUE(TraceHas(4, "shutdown due to internal logic error"));
  for (int n = 2; n <= 3; ++n)
    EXPECT_NE(Rpc(n, On(n, {"0xA0000"})).find("values: 543490048"), std::string::npos) << n;
}

// The UUID of the last "Connection Established" in a trace.
std::string last_uuid(const std::string& trace) {
  const std::string mark = "Connection Established Client ID:";
  size_t at = trace.rfind(mark);
  if (at == std::string::npos) return "";
  at = trace.find("UUID:", at);
  if (at == std::string::npos) return "";
  size_t end = trace.find_first_of("\r\n ", at + 5);
  return trace.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// Node 5 joins nodes 2 and 3: first its hive backup fails (it answers,
// stops with 34, the holders return to READY), then it joins with an HA
// client of node 2 held open and takes that client's record.
void WyqdCluster::FifthNodeJoins() {
  ASSERT_TRUE(Ready(2));
  const char kHeld[] = "wyqd_gs_notif_type=4 wyqd_gs_local_state=H";
  Start(5, {"-cc", "--backup-fails"});
  EXPECT_EQ(34, qdtest::wait_child(hosts_[5], 60000)) << read(Out(5));
  hosts_[5] = 0;
  EXPECT_TRUE(TraceHas(5, "Failed to save the Cluster hive"));
  EXPECT_TRUE(TraceHas(5, "Problem in DCRP, others go on"));
  // The join rejected, the oldest's RUNNING makes the group run again.
  for (int n = 2; n <= 3; ++n) {
    EXPECT_TRUE(TraceHas(n, "Join rejected, the members resume with RUNNING")) << n;
    EXPECT_NE(Rpc(n, On(n, {"0xA0000"})).find("values: 543490048"), std::string::npos) << n;
  }
  EXPECT_TRUE(qdtest::wait_until([&] {
    return (Trace(2) + Trace(3)).find("RUNNING after a rejected join: group state R") != std::string::npos;
  }, kWait));

  const std::string out = C().log_dir(2) + "/held5.out";
  pid_t held = C().start_client(2, qdtest::test_bin("wyqdrpc"), {"--ha", "--hold", "60", "wyqd_test", Address(2)}, out);
  ASSERT_GT(held, 0);
  const int established = count(Trace(3), "Connection Established Client ID:");
  ASSERT_TRUE(TraceHas(3, "Connection Established Client ID:", established + 1, 20000));
  const std::string uuid = last_uuid(Trace(3));
  ASSERT_FALSE(uuid.empty());
  const int held_before[] = {count(Trace(2), kHeld), count(Trace(3), kHeld)};

  // A notification port with three changes queued: node 5 takes it with
  // the state transfer, uuid, owner, registration and queue alike.
  EXPECT_NE(Rpc(2, On(2, {"0x1050000", "uni:", "int:0xC0", "int:7", "int:0"})).find("values: 0 "), std::string::npos);
  EXPECT_NE(Rpc(2, On(2, {"0x10F0002", "int:3", "uni:Tallowmere\\Property\\Groups\\j"})).find("values: 0 "),
            std::string::npos);
  const std::string ports = Ports(2);
  EXPECT_NE(ports.find(" registrations 1 queued 3\n"), std::string::npos) << ports;

  Start(5, {"-cc"});
  ASSERT_TRUE(Ready(5)) << read(Out(5));
  EXPECT_EQ(ports, Ports(5));
  for (int n = 2; n <= 3; ++n)
    EXPECT_TRUE(TraceHas(n, kHeld, held_before[n - 2] + 1)) << n;
  EXPECT_TRUE(TraceHas(5, "Everything went fine with DCRP"));
  EXPECT_NE(Rpc(5, On(5, {"0xA0000"})).find("values: 543490048"), std::string::npos);
  kill(hosts_[5], SIGUSR1);
  EXPECT_TRUE(qdtest::wait_until([&] {
    const std::string t = Trace(5);
    size_t at = t.rfind("status stage R state R ready 1 connections [");
    return at != std::string::npos && t.find(uuid, at) != std::string::npos;
  }, 10000)) << uuid;
  // The dump's port lines follow its status line.
  EXPECT_TRUE(qdtest::wait_until([&] {
    const std::string t = Trace(5);
    const size_t at = t.rfind("status stage R state R ready 1 connections [");
    return at != std::string::npos && t.find(" registrations 1 queued 3", at) != std::string::npos;
  }, 10000)) << Trace(5).substr(Trace(5).rfind("status stage"));
  kill(held, SIGKILL);
  qdtest::wait_child(held, 5000);
  EXPECT_TRUE(qdtest::wait_until([&] { return wyqd_notify_lines(read(C().log_dir(5) + "/wyqd.trc")).find("client_died") != std::string::npos; }, 20000));
}

void WyqdCluster::LoneDaemonNotReadyWhileBidding() {
  Start(1, {});
  std::string got;
  ASSERT_TRUE(qdtest::wait_until([&] {
    got = Rpc(1, On(1, {"0x10000"}), 5000);
    return got.find("values: ") != std::string::npos;
  }, 20000)) << got;
  EXPECT_NE(got.find("values: 543490050"), std::string::npos) << got;
  EXPECT_TRUE(Ready(1)) << read(Out(1));
  // Without -cc a failing worker is traced and the daemon serves on.
  got = Rpc(1, On(1, {"0x10F0001", "int:0", "int:0", "int:0", "int:7"}));
  EXPECT_NE(got.find("values: 0 17760257"), std::string::npos) << got;
  EXPECT_TRUE(TraceHas(1, "approved notification, final_rc = 7 (7)"));
  EXPECT_NE(Rpc(1, On(1, {"0xA0000"})).find("values: 543490048"), std::string::npos);
}

void WyqdCluster::NormalShutdown() {
  ASSERT_TRUE(Ready(1));
  kill(hosts_[1], SIGTERM);
  EXPECT_EQ(0, qdtest::wait_child(hosts_[1], 20000));
  hosts_[1] = 0;
  EXPECT_NE(read(C().log_dir(1) + "/qdlg.log").find("Normal shutdown! "), std::string::npos);
}

// "msclusapi.dll" of an installation whose library lacks
// SetClusterQuorumResource: the lone daemon stops when it brings the
// Microsoft cluster up.
void WyqdCluster::LibraryWithoutQuorumSetStops() {
  const std::string install = C().node_dir(1) + "/noquorum";
  ASSERT_EQ(0, system(("mkdir -p " + install + "/lib && ln -sf " + qdtest::test_bin("libmsclusapi_noquorum.so") +
                       " " + install + "/lib/libmsclusapi.so").c_str()));
  const size_t logged = read(C().log_dir(1) + "/qdlg.log").size();
  pid_t p = C().start_client(1, "/usr/bin/env", {"QD_INSTALL_DIR=" + install, qdtest::test_bin("wyqd_host")}, Out(1));
  ASSERT_GT(p, 0);
  EXPECT_EQ(53, qdtest::wait_child(p, 30000));
  EXPECT_NE(read(C().log_dir(1) + "/qdlg.log").find("Failed to initialize WYQD.DLL! ", logged), std::string::npos);
}

// Node 5's voter alone answers 5: the nodes whose vote differs from the
// outcome the client reads stop with 80, the others serve on.
void WyqdCluster::OneDifferingVoter() {
  const std::string got = Rpc(2, On(2, {"0x10F0001", "int:0", "int:5", "int:5", "int:0"}), 20000);
  const bool refused = got.find("values: 5") != std::string::npos;
  ASSERT_TRUE(refused || got.find("values: 0 17760257") != std::string::npos) << got;
  for (int n = 2; n <= 5; ++n) {
    if ((n == 5) == refused || hosts_[n] <= 0) continue;
    EXPECT_EQ(80, qdtest::wait_child(hosts_[n], 20000)) << n;
    hosts_[n] = 0;
  }
  for (int n = 2; n <= 5; ++n) {
    if (hosts_[n] <= 0) continue;
    EXPECT_NE(Rpc(n, On(n, {"0xA0000"})).find("values: 543490048"), std::string::npos) << n;
  }
}

// Accepts that fail (no descriptors left): the daemon stops with 65 and
// does not hang.
void WyqdCluster::AcceptFailureStops() {
  pid_t p = C().start_client(1, qdtest::test_bin("wyqd_host"), {"--accept-fails"}, Out(1));
  ASSERT_GT(p, 0);
  EXPECT_EQ(65, qdtest::wait_child(p, 30000));
}

void WyqdCluster::AllVotersFatal() {
  ASSERT_TRUE(Ready(2));
  int to = 2;
  while (to < 5 && hosts_[to] <= 0) ++to;
  Rpc(to, On(to, {"0x10F0001", "int:0", "int:536870916", "int:0", "int:0"}), 10000);
  for (int n = 2; n <= 5; ++n) {
    if (hosts_[n] <= 0) continue;
    EXPECT_EQ(81, qdtest::wait_child(hosts_[n], 20000)) << n;
    hosts_[n] = 0;
    EXPECT_NE(read(C().log_dir(n) + "/qdlg.log").find("Failed to maintain consistency of config. by FATAL error"), std::string::npos) << n;
  }
}

// One scenario: each step builds on the cluster the steps before it left.
TEST_F(WyqdCluster, StartUpRequestsJoinAndShutdown) {
  {
    SCOPED_TRACE("StartUpBiddingAndStream");
    StartUpBiddingAndStream();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("Handshakes");
    Handshakes();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("HaClientRecordsPingsAndDeath");
    HaClientRecordsPingsAndDeath();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("CutReplyIsReplayed");
    CutReplyIsReplayed();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("SlowRequestRunsOnce");
    SlowRequestRunsOnce();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("VotersAllRefuse");
    VotersAllRefuse();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("ForgedSyncConfigRefused");
    ForgedSyncConfigRefused();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("FailingWorker");
    FailingWorker();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("FifthNodeJoins");
    FifthNodeJoins();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("LoneDaemonNotReadyWhileBidding");
    LoneDaemonNotReadyWhileBidding();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("NormalShutdown");
    NormalShutdown();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("LibraryWithoutQuorumSetStops");
    LibraryWithoutQuorumSetStops();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("AcceptFailureStops");
    AcceptFailureStops();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("OneDifferingVoter");
    OneDifferingVoter();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("AllVotersFatal");
    AllVotersFatal();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
