// The road of one request through the cluster API library on real daemons:
// the cluster service's least daemon wyqd_host (with its families) on nodes
// 2 to 4 of a four-node domain of qdgsd (Windows nodes, each with its
// one-node MSCS, T = 2 s), and the example client clusapi_shell as the
// caller on each node.  A registry write on node 2 is voted, applied and
// stamped on every node; 200 writes go on while node 4 dies (its daemons
// killed with kill -9) (the survivors stay equal, node 4 started again
// takes their hive when it joins); a write whose reply is cut after the
// vote is sent once more and applied once.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"

namespace {

constexpr int kNodes = 4;
constexpr int kWait = 60000;
const char kGroup[] = "CLUSAPI_ROAD_GROUP";
const std::string P = "Tallowmere\\Property";
uint16_t g_port = 0;

using qdtest::read_file;
using wyqd_test::count;

// The node's rows; the daemon's port under its own name and under the
// client library's default service name "wyqdl".
void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_test", kGroup, kNodes);
  const std::string dir = getenv("QD_INSTANCE_DIR");
  std::ofstream services(dir + "/services", std::ios::app);
  services << "wyqd_test " << g_port << "/tcp\n"
           << "wyqdl " << g_port << "/tcp\n";
  mkdir((dir + "/ha").c_str(), 0700);
  const std::string cookie = dir + "/ha/default.cookie";
  qdtest::write_file(cookie, "road-test-cookie\n");
  chmod(cookie.c_str(), 0600);
}

class ClusapiRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint16_t> ports;
    const gsd_cluster::options o = wyqd_test::cluster_options(kNodes, rows, &ports, 1);
    g_port = ports[0];
    cluster_ = new gsd_cluster::cluster(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    // Group g1, whose key the shell writes, on both sides of every node's
    // registry (MSCS's and the product's), as a joiner's persistent-state
    // reset needs it.
    for (int n = 2; n <= kNodes; ++n) {
      const std::string seed = C().log_dir(n) + "/seed.txt";
      ASSERT_TRUE(qdtest::write_file(seed, "group g1 g1\n"));
      ASSERT_EQ("", Run(n, qdtest::test_bin("wyqd_hive_seed"), {seed})) << n;
    }
    for (int n = 2; n <= kNodes; ++n) Start(n, {"-cc", "--seed-hosts", "--timestamp", "9"});
    for (int n = 2; n <= kNodes; ++n) ASSERT_TRUE(Ready(n)) << "node " << n << ": " << read_file(Out(n));
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->sanitizer_reports(), "");
    }
    if (HasFailure() && cluster_) cluster_->dump_logs(std::cerr, 8192);
    for (int n = 0; n <= kNodes; ++n)
      if (hosts_[n] > 0) {
        kill(hosts_[n], SIGKILL);
        qdtest::wait_child(hosts_[n], 5000);
        hosts_[n] = 0;
      }
    if (cluster_) cluster_->down();
    delete cluster_;
    cluster_ = nullptr;
  }

  gsd_cluster::cluster& C() { return *cluster_; }
  std::string Out(int n) { return C().log_dir(n) + "/wyqd_host.out"; }
  void Start(int n, const std::vector<std::string>& args) {
    hosts_[n] = C().start_client(n, qdtest::test_bin("wyqd_host"), args, Out(n));
  }
  bool Ready(int n) {
    return qdtest::wait_until([&] { return read_file(Out(n)).find("ready\n") != std::string::npos; }, kWait);
  }
  // A program on node n: its output.
  std::string Run(int n, const std::string& program, const std::vector<std::string>& args,
                  int ms = 30000) {
    const std::string out = C().log_dir(n) + "/run." + std::to_string(++runs_);
    pid_t p = C().start_client(n, program, args, out);
    if (p <= 0) return "not started";
    qdtest::wait_child(p, ms);
    return read_file(out);
  }
  // clusapi_shell on node n, one call per argument.
  std::string Shell(int n, const std::vector<std::string>& lines, int ms = 30000) {
    return Run(n, qdtest::test_bin("clusapi_shell"), lines, ms);
  }
  std::string NtReg(int n, const std::vector<std::string>& args) {
    return Run(n, qdtest::bin("ntreg"), args);
  }
  // The product subtree's TimeStamp on node n (0xFFFFFFFF when unread).
  uint32_t Stamp(int n) {
    const std::string t = NtReg(n, {"query", "HKLM\\Cluster\\Tallowmere", "/v", "TimeStamp"});
    const size_t at = t.find("0x");
    return at == std::string::npos ? 0xFFFFFFFFu
                                   : static_cast<uint32_t>(strtoul(t.c_str() + at, nullptr, 16));
  }
  // The data line of a value read through the shell on node n.
  std::string Get(int n, const std::string& name) {
    const std::string got = Shell(n, {"open", "get Groups\\g1 " + name});
    const size_t at = got.find("ClusterRegQueryValue: result=0 error=0\n");
    return at == std::string::npos ? got : got.substr(at);
  }

  gsd_cluster::cluster* cluster_ = nullptr;
  pid_t hosts_[kNodes + 1] = {};
  int runs_ = 0;
};

TEST_F(ClusapiRoad, OneWriteOnEveryNodeAKilledNodeAndACutReply) {
  // The product subtree the cluster service answers OpenCluster from, and
  // the key the shell writes, laid by wyqdrpc's voted writes on node 2.
  {
    using wyqd_test::create;
    using wyqd_test::set;
    using wyqd_test::sz;
    std::string text;
    for (const std::string& l : {create("Tallowmere", "Property"),
                                 set(P, "ClusterName", 1, sz("WYCLUSTER")), create(P, "Groups"),
                                 create(P + "\\Groups", "g1")})
      text += l + "\n";
    const std::string file = C().log_dir(2) + "/fixture";
    qdtest::write_file(file, text);
    const std::string got = Run(2, qdtest::test_bin("wyqdrpc"),
                                {"--script", file, "wyqd_test", C().address(2)});
    ASSERT_EQ(4, count(got, "reply: 0  ")) << got;
  }

  // One write on node 2, read on nodes 3 and 4: 4-byte characters, so
  // "NODE2" with its terminator is 24 bytes.
  uint32_t stamp[kNodes + 1];
  for (int n = 2; n <= kNodes; ++n) stamp[n] = Stamp(n);
  std::string got = Shell(2, {"open", "set Groups\\g1 Owner sz NODE2"});
  EXPECT_NE(got.find("OpenCluster: result=0 error=0\n"), std::string::npos) << got;
  EXPECT_NE(got.find("ClusterRegSetValue: result=0 error=0\n"), std::string::npos) << got;
  for (int n = 3; n <= kNodes; ++n)
    EXPECT_EQ(0u, Get(n, "Owner").find("ClusterRegQueryValue: result=0 error=0\n  type=1\n"
                                      "  size=24\n  data=NODE2\n"))
        << n;
  // A list's normal end is no failure; a failure carries the system's text.
  got = Shell(3, {"open", "keys Groups", "get Groups\\g1 NoSuchValue"});
  EXPECT_NE(got.find("  g1\nClusterRegEnumKey: end of the list, 1 item\n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("ClusterRegQueryValue: result=2 error=2 (The system cannot find the file "
                     "specified.)\n"),
            std::string::npos)
      << got;
  for (int n = 2; n <= kNodes; ++n) {
    got = NtReg(n, {"query", "HKLM\\Cluster\\Tallowmere\\Property\\Groups\\g1"});
    EXPECT_NE(got.find("Owner"), std::string::npos) << n << ": " << got;
    EXPECT_NE(got.find("NODE2"), std::string::npos) << n << ": " << got;
    EXPECT_EQ(stamp[n] + 1, Stamp(n)) << n;
  }

  // 200 writes from node 2; node 4's qdgsd and daemon killed after the
  // 100th.  Nodes 2 and 3 stay equal, their stamps risen by the writes that
  // returned 0; the others returned a mapped code (never a status).
  const uint32_t before = Stamp(2);
  ASSERT_EQ(before, Stamp(3));
  int succeeded = 0;
  for (int half = 0; half < 2; ++half) {
    std::vector<std::string> lines = {"open"};
    for (int i = 1; i <= 100; ++i)
      lines.push_back("set Groups\\g1 Count dword " + std::to_string(half * 100 + i));
    got = Shell(2, lines, 120000);
    const int ok = count(got, "ClusterRegSetValue: result=0 error=0\n");
    ASSERT_EQ(100, count(got, "ClusterRegSetValue: result=")) << got;
    for (size_t at = got.find("SetValue: result="); at != std::string::npos;
         at = got.find("SetValue: result=", at + 1))  // a mapped code, never a status
      EXPECT_LT(strtoul(got.c_str() + at + 17, nullptr, 10), 0x20000000ul) << got;
    if (half == 0) {
      EXPECT_EQ(100, ok) << got;
      // The node's death (qdgsd, qdtsd, its services) with its cluster
      // service: a qdgsd killed alone leaves its node's heartbeat going, and
      // the survivors' group protocol waits for it.
      ASSERT_TRUE(C().kill_node(4));
      kill(hosts_[4], SIGKILL);
      qdtest::wait_child(hosts_[4], 5000);
      hosts_[4] = 0;
    }
    succeeded += ok;
  }
  EXPECT_GE(succeeded, 100);
  EXPECT_EQ(before + static_cast<uint32_t>(succeeded), Stamp(2));
  EXPECT_EQ(Stamp(2), Stamp(3));
  const std::string count2 = Get(2, "Count");
  EXPECT_EQ(0u, count2.find("ClusterRegQueryValue: result=0 error=0\n  type=4\n")) << count2;
  EXPECT_EQ(count2, Get(3, "Count"));

  // Node 4 started again joins and takes the survivors' hive.  Its cluster
  // service ends (32) while the new qdgsd is not yet a member of the
  // domain, as daemon control would see it; it is started again then, a
  // few times at most.
  ASSERT_TRUE(C().restart_node(4));
  bool rejoined = false;
  for (int attempt = 0; attempt < 5 && !rejoined; ++attempt) {
    unlink(Out(4).c_str());  // its "ready" is the new daemon's
    Start(4, {"-cc", "--seed-hosts"});
    int status = 0;
    bool ended = false;
    qdtest::wait_until([&] {
      if (read_file(Out(4)).find("ready\n") != std::string::npos) return rejoined = true;
      return ended = waitpid(hosts_[4], &status, WNOHANG) == hosts_[4];
    }, kWait);
    if (ended) hosts_[4] = 0;
    if (!rejoined) sleep(2);
  }
  ASSERT_TRUE(rejoined) << read_file(Out(4));
  EXPECT_EQ(Stamp(2), Stamp(4));
  EXPECT_EQ(count2, Get(4, "Count"));

  // A write through a relay that cuts the registry family's first reply
  // after the vote: the library sends it once more and gets its reply; it
  // was carried out once on each node.
  const uint16_t relay_port = qdtest::free_port(SOCK_STREAM, C().address(2));
  const std::string relay_out = C().log_dir(2) + "/relay.out";
  const pid_t relay = C().start_client(2, qdtest::test_bin("wyqd_relay"),
                                       {C().address(2), std::to_string(relay_port),
                                        C().address(2), std::to_string(g_port), "0x02"},
                                       relay_out);
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return read_file(relay_out).find("listening") != std::string::npos; }, 10000));
  {
    std::ofstream services(C().node_dir(2) + "/services", std::ios::app);
    services << "clusapi_relay " << relay_port << "/tcp\n";
  }
  ASSERT_EQ("", NtReg(2, {"add", "HKLM\\SOFTWARE\\Mervox\\MVQD\\WYQD_Client", "/v",
                          "local_port", "/t", "REG_SZ", "/d", "clusapi_relay"}));
  for (int n = 2; n <= kNodes; ++n) stamp[n] = Stamp(n);
  got = Shell(2, {"open", "set Groups\\g1 Owner sz RELAYED"});
  EXPECT_NE(got.find("ClusterRegSetValue: result=0 error=0\n"), std::string::npos) << got;
  EXPECT_NE(read_file(relay_out).find("cut"), std::string::npos);
  for (int n = 2; n <= kNodes; ++n) EXPECT_EQ(stamp[n] + 1, Stamp(n)) << n;
  EXPECT_NE(Get(3, "Owner").find("data=RELAYED\n"), std::string::npos);
  kill(relay, SIGKILL);
  qdtest::wait_child(relay, 5000);
}

}  // namespace
