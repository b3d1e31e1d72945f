// The cluster service's request families on real daemons: wyqd_host on
// nodes 2 to 4 of a five-node domain of qdgsd (Windows nodes, each with its
// one-node MSCS), ha_ping_timeout 2000 (T = 2); node 5 joins for one step.  A fixture of nodes,
// groups, resources, networks and interfaces is laid into the product
// subtree by voted registry writes from node 2 and the same group and
// resources are created in each node's clussvc; then the registry, query,
// state, comm and action families are driven through wyqdrpc, with a test
// agent standing for the resource services engine.
//
// The daemons, agents and clients are processes; the test reads the
// notification logs, the agents' request logs, the daemons' standard
// output and the tools' output.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdql_class.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"
#include "wyqd_notify_trace.h"

namespace {

constexpr int kNodes = 5;
constexpr int kWait = 60000;
const char kGroup[] = "WYQD_FAMILY_GROUP";
// A type name longer than the 96-character first buffers of the queries
// and key paths, and short enough for the replication stream, whose key
// names are of at most 99 characters (a joiner takes the hive through it).
const std::string kLongType(99, 'T');
uint16_t g_port = 0, g_agent_port = 0;

std::string read(const std::string& path) { return qdtest::read_file(path); }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using wyqd_test::create;
using wyqd_test::dw;
using wyqd_test::kAll;
using wyqd_test::multi;
using wyqd_test::set;
using wyqd_test::sz;

void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_test", kGroup, kNodes);
  const auto kChange = static_cast<qdql_action_requested>(18);
  qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
  // Node 2 has no wyrs_environment row (the agent name's default); the
  // others name their agent.
  c.exec("delete from wyrs_environment where 1=1");
  if (n != 2) c.exec("insert into wyrs_environment ( agent_name ) values ( %s )", "wyqdagent");
  const std::string dir = getenv("QD_INSTANCE_DIR");
  std::ofstream services(dir + "/services", std::ios::app);
  // wyqdl: the cluster API library's default service name (the probe).
  services << "wyqd_test " << g_port << "/tcp\n"
           << "wyqdl " << g_port << "/tcp\n"
           << "wyrsl " << g_agent_port << "/tcp\n"
           << "wyqdagent " << g_agent_port << "/tcp\n";
  mkdir((dir + "/ha").c_str(), 0700);
  const std::string cookie = dir + "/ha/default.cookie";
  qdtest::write_file(cookie, "families-test-cookie\n");
  chmod(cookie.c_str(), 0600);
}

class WyqdFamilies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint16_t> ports;
    const gsd_cluster::options o = wyqd_test::cluster_options(kNodes, rows, &ports, 2);
    g_port = ports[0];
    g_agent_port = ports[1];
    cluster_ = new gsd_cluster::cluster(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    for (int n = 2; n <= 4; ++n) {
      for (const std::vector<std::string>& a :
           {std::vector<std::string>{"group", "G1"}, {"resource", "R1", "IP Address", "G1"},
            {"resource", "R2", "IP Address", "G1"}})
        ASSERT_EQ(0, Tool(n, qdtest::bin("mscsctl"), a)) << n;
    }
    // Node 4's configuration releases throw once sent (ConfigCasesOnEveryNode).
    for (int n = 2; n <= 4; ++n)
      Start(n, n == 4 ? std::vector<std::string>{"-cc", "--timestamp", "9", "--release-throws"}
                      : std::vector<std::string>{"-cc", "--timestamp", "9"});
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->sanitizer_reports(), "");
    }
    if (HasFailure() && cluster_) cluster_->dump_logs(std::cerr, 8192);
    for (pid_t& p : hosts_)
      if (p > 0) kill(p, SIGKILL);
    for (pid_t& p : agents_)
      if (p > 0) kill(p, SIGKILL);
    for (pid_t* table : {hosts_, agents_})
      for (int n = 0; n <= kNodes; ++n)
        if (table[n] > 0) {
          qdtest::wait_child(table[n], 5000);
          table[n] = 0;
        }
    if (cluster_) cluster_->down();
    delete cluster_;
    cluster_ = nullptr;
  }

  static gsd_cluster::cluster& C() { return *cluster_; }
  static std::string Out(int n) { return C().log_dir(n) + "/wyqd_host.out"; }
  // The changes node n offered its ports: its manager's trace lines.
  static std::string Notify(int n) { return wyqd_notify_lines(read(C().log_dir(n) + "/wyqd.trc")); }
  // Every node's worker writes its notification on its own group callback,
  // after the reply may have reached the client: wait for the line.
  static bool NotifyHas(int n, const std::string& line) {
    return qdtest::wait_until([&] { return Notify(n).find(line) != std::string::npos; }, 10000);
  }
  static std::string AgentLog(int n) { return C().log_dir(n) + "/agent.log"; }
  static void Start(int n, const std::vector<std::string>& args) {
    hosts_[n] = C().start_client(n, qdtest::test_bin("wyqd_host"), args, Out(n));
  }
  static bool Ready(int n, int ms = kWait) {
    return qdtest::wait_until([&] { return read(Out(n)).find("ready\n") != std::string::npos; }, ms);
  }
  static int Tool(int n, const std::string& program, const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string out = C().log_dir(n) + "/tool." + std::to_string(++runs);
    pid_t p = C().start_client(n, program, args, out);
    return p > 0 ? qdtest::wait_child(p, 30000) : -1;
  }
  // wyqdrpc on node n with its arguments: its output.
  static std::string Rpc(int n, const std::vector<std::string>& args, int ms = 30000) {
    static int runs = 0;
    const std::string out = C().log_dir(n) + "/wyqdrpc." + std::to_string(++runs);
    pid_t p = C().start_client(n, qdtest::test_bin("wyqdrpc"), args, out);
    if (p <= 0) return "not started";
    qdtest::wait_child(p, ms);
    return read(out);
  }
  // One request to node n's daemon (a plain connection).
  static std::string Ask(int n, std::vector<std::string> words) {
    std::vector<std::string> all = {"wyqd_test", C().address(n)};
    all.insert(all.end(), words.begin(), words.end());
    return Rpc(n, all);
  }
  // Requests of lines (tab-separated words) on one connection to node n.
  static std::string Script(int n, const std::vector<std::string>& lines) {
    static int runs = 0;
    const std::string file = C().log_dir(n) + "/script." + std::to_string(++runs);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    qdtest::write_file(file, text);
    return Rpc(n, {"--script", file, "wyqd_test", C().address(n)}, 120000);
  }
  // A value's data of node n's cluster hive (path below HKLM\Cluster) as
  // ntreg shows it (a multi-string's texts joined by "\0"); "absent" when
  // it has none.
  static std::string RegData(int n, const std::string& path, const std::string& value) {
    static int runs = 0;
    const std::string out = C().log_dir(n) + "/ntreg." + std::to_string(++runs);
    pid_t p = C().start_client(n, qdtest::bin("ntreg"), {"query", "HKLM\\Cluster\\" + path, "/v", value}, out);
    qdtest::wait_child(p, 10000);
    const std::string t = read(out);
    const size_t at = t.find("    " + value + "    REG_");
    if (at == std::string::npos) return "absent";
    const size_t data = t.find("    ", at + value.size() + 8);
    const size_t end = t.find('\n', at);
    return data == std::string::npos || data > end ? "" : t.substr(data + 4, end - data - 4);
  }
  // MSCS's resource keys of node n, with every value (ntreg query /s).
  static std::string MscsResources(int n) {
    static int runs = 0;
    const std::string out = C().log_dir(n) + "/ntreg.resources." + std::to_string(++runs);
    pid_t p = C().start_client(n, qdtest::bin("ntreg"), {"query", "HKLM\\Cluster\\Resources", "/s"}, out);
    qdtest::wait_child(p, 10000);
    return read(out);
  }
  // A REG_DWORD's value; 0xFFFFFFFF when it cannot be read.
  static uint32_t Dword(int n, const std::string& path, const std::string& value) {
    const std::string t = RegData(n, path, value);
    return t.rfind("0x", 0) == 0 ? static_cast<uint32_t>(strtoul(t.c_str(), nullptr, 16)) : 0xFFFFFFFFu;
  }
  static uint32_t Stamp(int n) { return Dword(n, "Tallowmere", "TimeStamp"); }
  // A cluster API client of node n running commands (wyqd_notify_probe),
  // its output in *out.
  static pid_t Probe(int n, const std::vector<std::string>& commands, std::string* out) {
    static int runs = 0;
    *out = C().log_dir(n) + "/probe." + std::to_string(++runs);
    return C().start_client(n, qdtest::test_bin("wyqd_notify_probe"), commands, *out);
  }
  static std::string ProbeRun(int n, const std::vector<std::string>& commands) {
    std::string out;
    pid_t p = Probe(n, commands, &out);
    if (p <= 0) return "not started";
    qdtest::wait_child(p, 60000);
    return read(out);
  }
  static bool OutHas(const std::string& out, const std::string& line, int times = 1, int ms = 30000) {
    return qdtest::wait_until([&] { return count(read(out), line) >= times; }, ms);
  }
  // Node n's ports as its manager dumps them (the tests' family).
  static std::string Ports(int n) {
    const std::string got = Ask(n, {"0x0F0003"});
    const size_t at = got.find("values: 0 ");
    return at == std::string::npos ? got : got.substr(at);
  }
  static void StartAgent(int n, const std::string& name, const std::vector<std::string>& env) {
    if (agents_[n] > 0) {
      kill(agents_[n], SIGKILL);
      qdtest::wait_child(agents_[n], 5000);
    }
    std::vector<std::string> args = {"WYQD_AGENT_LOG=" + AgentLog(n)};
    args.insert(args.end(), env.begin(), env.end());
    const std::string out = C().log_dir(n) + "/agent.out";
    args.push_back(qdtest::test_bin("wyqd_test_agent"));
    args.insert(args.end(), {"-t", out, name});
    // The node's agents append to one file: wait for this one's line.
    const int serving = count(read(out), "serving");
    agents_[n] = C().start_client(n, "/usr/bin/env", args, "");
    ASSERT_TRUE(qdtest::wait_until([&] { return count(read(out), "serving") > serving; }, 10000))
        << read(out);
  }

 public:
  // The scenario's steps, in the order they run.
  void FixtureLaid();
  void RegistryWritesMirrored();
  void RegistryReadsAndErrors();
  void QueriesAnswerFromTheFixture();
  void CloseGroupNotifiesEveryNode();
  void StateFromTheRegistry();
  void BatchOfStateChanges();
  void ActionsReachTheAgent();
  void SlowMoveRunsOnce();
  void ControlsOnEveryNode();
  void FifthNodeJoins();
  void ConfigChangesOnEveryNode();
  void ConfigCasesOnEveryNode();
  void NotificationsThroughTheLibrary();
  void NotificationsMendedAndDeadClients();
  void GsdKilledDuringHold();

 protected:
  static gsd_cluster::cluster* cluster_;
  static pid_t hosts_[kNodes + 1];
  static pid_t agents_[kNodes + 1];
};

gsd_cluster::cluster* WyqdFamilies::cluster_ = nullptr;
pid_t WyqdFamilies::hosts_[kNodes + 1] = {};
pid_t WyqdFamilies::agents_[kNodes + 1] = {};

const std::string P = "Tallowmere\\Property";

void WyqdFamilies::FixtureLaid() {
  for (int n = 2; n <= 4; ++n) ASSERT_TRUE(Ready(n)) << "node " << n << ": " << read(Out(n));
  std::vector<std::string> lines = {
      create("Tallowmere", "Property"),
      set(P, "ClusterName", 1, sz("WYCLUSTER")),
      set(P, "MajorVersion", 4, dw(4)),
      set(P, "MinorVersion", 4, dw(0)),
      set(P, "BuildNumber", 4, dw(1381)),
      set(P, "VendorId", 1, sz("Mervox")),
      set(P, "CSDVersion", 1, sz("SP6")),
  };
  for (const char* k : {"Nodes", "ResourceTypes", "Resources", "Groups", "Networks", "NetworkInterfaces"})
    lines.push_back(create(P, k));
  for (int n = 2; n <= 4; ++n) {
    lines.push_back(create(P + "\\Nodes", std::to_string(n)));
    lines.push_back(set(P + "\\Nodes\\" + std::to_string(n), "Name", 1, sz("NODE" + std::to_string(n))));
  }
  lines.push_back(create(P + "\\ResourceTypes", "IP Address"));
  lines.push_back(create(P + "\\ResourceTypes", kLongType));
  const std::string g = P + "\\Groups\\g-1111";
  lines.push_back(create(P + "\\Groups", "g-1111"));
  lines.push_back(set(g, "Name", 1, sz("G1")));
  lines.push_back(set(g, "Contains", 7, multi({"r-1", "r-2"})));
  lines.push_back(set(g, "PreferredOwners", 1, sz("3")));
  // A group whose resource list is of another type.
  lines.push_back(create(P + "\\Groups", "g-3333"));
  lines.push_back(set(P + "\\Groups\\g-3333", "Name", 1, sz("G3")));
  lines.push_back(set(P + "\\Groups\\g-3333", "Contains", 4, dw(1)));
  const std::string r = P + "\\Resources\\";
  for (const char* id : {"r-1", "r-2", "r-3"}) lines.push_back(create(P + "\\Resources", id));
  lines.push_back(set(r + "r-1", "Name", 1, sz("R1")));
  lines.push_back(set(r + "r-1", "PossibleOwners", 7, multi({"2", "3"})));
  lines.push_back(set(r + "r-2", "Name", 1, sz("R2")));
  lines.push_back(set(r + "r-2", "DependsOn", 7, multi({"r-1", "r-1"})));  // named twice
  lines.push_back(set(r + "r-3", "Name", 1, sz("R3")));
  lines.push_back(set(r + "r-3", "PossibleOwners", 7, multi({})));
  for (const char* id : {"n-1", "n-2"}) lines.push_back(create(P + "\\Networks", id));
  lines.push_back(set(P + "\\Networks\\n-1", "Name", 1, sz("public")));
  lines.push_back(set(P + "\\Networks\\n-2", "Name", 1, sz("private")));
  const std::string i = P + "\\NetworkInterfaces\\i-1";
  lines.push_back(create(P + "\\NetworkInterfaces", "i-1"));
  lines.push_back(set(i, "Name", 1, sz("NODE2 - public")));
  lines.push_back(set(i, "Node", 1, sz("2")));
  lines.push_back(set(i, "Network", 1, sz("n-1")));
  // The state subtree.
  const std::string s = "Tallowmere\\State";
  lines.push_back(create("Tallowmere", "State"));
  for (const char* k : {"Groups", "Resources", "Nodes", "Networks", "NetworkInterfaces"})
    lines.push_back(create(s, k));
  lines.push_back(create(s + "\\Groups", "g-1111"));
  lines.push_back(set(s + "\\Groups\\g-1111", "State", 4, dw(0)));
  lines.push_back(set(s + "\\Groups\\g-1111", "Node", 1, sz("3")));
  lines.push_back(create(s + "\\Groups", "g-2222"));  // its Node is no node
  lines.push_back(set(s + "\\Groups\\g-2222", "State", 4, dw(1)));
  lines.push_back(set(s + "\\Groups\\g-2222", "Node", 1, sz("99")));
  for (const char* id : {"r-1", "r-2"}) lines.push_back(create(s + "\\Resources", id));
  lines.push_back(set(s + "\\Resources\\r-1", "State", 4, dw(2)));
  lines.push_back(set(s + "\\Resources\\r-2", "State", 4, dw(0xFFFFFFFFu)));
  lines.push_back(create(s + "\\Nodes", "2"));
  lines.push_back(set(s + "\\Nodes\\2", "State", 4, dw(0)));
  lines.push_back(create(s + "\\Networks", "n-1"));
  lines.push_back(set(s + "\\Networks\\n-1", "State", 4, dw(3)));
  const std::string got = Script(2, lines);
  EXPECT_EQ(static_cast<int>(lines.size()), count(got, "values: 0 "));
  EXPECT_EQ(0, count(got, "values: 0 \n")) << got;
  ASSERT_EQ(static_cast<int>(lines.size()), count(got, "reply: 0  ")) << got;
}

void WyqdFamilies::RegistryWritesMirrored() {
  uint32_t stamp[kNodes + 1];
  int notified[kNodes + 1];
  for (int n = 2; n <= 4; ++n) {
    stamp[n] = Stamp(n);
    notified[n] = count(Notify(n), "registry_value Tallowmere\\Property\n");
  }
  const std::string got = Ask(2, {"0x1020000", "uni:" + P, kAll, "uni:X", "int:1", "bin:" + sz("v")});
  EXPECT_NE(got.find("reply: 0  16908288  "), std::string::npos) << got;
  EXPECT_NE(got.find("\"Tallowmere\\Property\" 983103 \"X\" 1 bin:8"), std::string::npos) << got;
  for (int n = 3; n <= 4; ++n) {
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + P, "int:0x20019", "uni:X", "int:64"}).find("values: 0 1 bin:8"),
              std::string::npos) << n;
    // The mirror: the cluster's root key.
    EXPECT_NE(Ask(n, {"0x20000", "uni:", "int:0x20019", "uni:X", "int:64"}).find("values: 0 1 bin:8"),
              std::string::npos) << n;
  }
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(notified[n] + 1, count(Notify(n), "registry_value Tallowmere\\Property\n")) << n;
    EXPECT_EQ(stamp[n] + 1, Stamp(n)) << n;
  }
  // Applied and notified, not mirrored: a group's key, Tallowmere\List and
  // paths that only look like the mirrored key as text.
  const std::string got2 = Script(2, {
      set(P + "\\Groups\\g-1111", "Y", 1, sz("y")),
      create("Tallowmere", "List"),
      set("Tallowmere\\List", "Y", 1, sz("y")),
      create("Tallowmere", "PropertyX"),
      create("", "X"),
      set("Tallowmere\\PropertyX", "Y", 1, sz("y")),
      set(P + "\\groups\\g-1111", "Z", 1, sz("z")),
  });
  EXPECT_EQ(7, count(got2, "reply: 0  ")) << got2;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "registry_value Tallowmere\\PropertyX\n")) << n;
    EXPECT_TRUE(NotifyHas(n, "registry_value Tallowmere\\Property\\groups\\g-1111\n")) << n;
    EXPECT_TRUE(NotifyHas(n, "registry_value Tallowmere\\List\n")) << n;
  }
  for (const char* root : {"X", "List", "Groups\\g-1111"})
    EXPECT_EQ(std::string::npos, Ask(3, {"0x20000", std::string("uni:") + root, "int:0x20019", "uni:Y", "int:64"})
                                     .find("values: 0 "))
        << root;
  EXPECT_NE(Ask(4, {"0x20000", "uni:" + P + "\\Groups\\g-1111", "int:0x20019", "uni:Z", "int:0"}).find("values: 0 1 8"),
            std::string::npos);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(0, kill(hosts_[n], 0)) << n;
}

void WyqdFamilies::RegistryReadsAndErrors() {
  const uint32_t stamp = Stamp(3);
  const std::string before = Notify(3);
  // A write on a missing key: 2, nothing notified, the stamp unchanged.
  EXPECT_NE(Ask(3, {"0x1020000", "uni:" + P + "\\Missing", kAll, "uni:X", "int:1", "bin:" + sz("v")})
                .find("values: 2\n"),
            std::string::npos);
  EXPECT_EQ(before, Notify(3));
  EXPECT_EQ(stamp, Stamp(3));
  // Creating a key that exists: 0, disposition 2, notified, stamped.
  std::string got = Script(3, {create("Tallowmere", "Property")});
  EXPECT_NE(got.find(" 2 \"Tallowmere\" 983103 \"Property\""), std::string::npos) << got;
  EXPECT_EQ(stamp + 1, Stamp(3));
  EXPECT_TRUE(NotifyHas(3, "registry_name Tallowmere Property"));
  // Query of a value's size; enumerations; key information.
  EXPECT_NE(Ask(3, {"0x20000", "uni:" + P, "int:0x20019", "uni:ClusterName", "int:0"}).find("values: 0 1 40\n"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x20000", "uni:" + P, "int:0x20019", "uni:ClusterName", "int:8"}).find("values: 234 40\n"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x20008", "uni:" + P + "\\Nodes", "int:0x20019", "int:3", "int:32"}).find("values: 259\n"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x20008", "uni:" + P, "int:0x20019", "int:0", "int:1"}).find("values: 234 "),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x20008", "uni:" + P + "\\Nodes", "int:0x20019", "int:1", "int:32"}).find("values: 0 \"3\" bin:8"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x2000B", "uni:" + P + "\\Nodes", "int:0x20019", "int:0"}).find("values: 0 3\n"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x2000B", "uni:" + P + "\\Nodes", "int:0x20019", "int:32"}).find("values: 0 3 bin:8\n"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x20009", "uni:" + P + "\\Nodes\\3", "int:0x20019", "int:0", "int:32", "int:0"})
                .find("values: 0 \"Name\"\n"),
            std::string::npos);
  // Sizes a client must not give: refused before anything is allocated.
  for (const char* bad : {"int:-1", "int:0x7FFFFFFF"}) {
    EXPECT_NE(Ask(3, {"0x20000", "uni:" + P, "int:0x20019", "uni:ClusterName", bad}).find("reply: 536870912  "),
              std::string::npos) << bad;
    EXPECT_NE(Ask(3, {"0x20008", "uni:" + P, "int:0x20019", "int:0", bad}).find("reply: 536870912  "),
              std::string::npos) << bad;
    EXPECT_NE(Ask(3, {"0x20009", "uni:" + P, "int:0x20019", "int:0", "int:32", bad}).find("reply: 536870912  "),
              std::string::npos) << bad;
    EXPECT_NE(Ask(3, {"0x2000A", "uni:" + P, "int:0x20019", "int:4", bad}).find("reply: 536870912  "),
              std::string::npos) << bad;
  }
  // Object keys.
  EXPECT_NE(Ask(3, {"0x20004", "uni:g-1111", "int:0x20019"}).find("values: 0 \"Tallowmere\\Property\\Groups\\g-1111\""),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x20003", "uni:Nothing", "int:0x20019"}).find("values: 2\n"), std::string::npos);
  // A type key path longer than the first buffer: it grows.
  const std::string& longname = kLongType;
  EXPECT_NE(Ask(3, {"0x20003", "uni:" + longname, "int:0x20019"})
                .find("values: 0 \"Tallowmere\\Property\\ResourceTypes\\" + longname + "\"\n"),
            std::string::npos);
}

void WyqdFamilies::QueriesAnswerFromTheFixture() {
  EXPECT_NE(Ask(4, {"0x10009", "int:5", "uni:"}).find(
                "values: 0 6 \"NODE2\" 1 \"NODE3\" 1 \"NODE4\" 1 \"R1\" 4 \"R2\" 4 \"R3\" 4\n"),
            std::string::npos);
  EXPECT_NE(Ask(4, {"0x10009", "int:0", "uni:"}).find("reply: 0  0  \\0"), std::string::npos);
  // A subkey name longer than 95 characters is read again in a larger buffer.
  EXPECT_NE(Ask(4, {"0x10009", "int:2", "uni:"}).find("values: 0 2 \"IP Address\" 2 \"" + kLongType + "\" 2\n"),
            std::string::npos);
  EXPECT_NE(Ask(4, {"0x10006", "int:1", "uni:g-3333"}).find("values: 536870912\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x10006", "int:2", "uni:g-3333"}).find("values: 0 0\n"), std::string::npos);
  // A resource without PossibleOwners lists every node; an empty list none.
  EXPECT_NE(Ask(4, {"0x1000A", "int:4", "uni:r-2"}).find("values: 0 3 \"NODE2\" 4 \"NODE3\" 4 \"NODE4\" 4\n"),
            std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000A", "int:4", "uni:r-3"}).find("values: 0 0\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000A", "int:4", "uni:r-1"}).find("values: 0 2 \"NODE2\" 4 \"NODE3\" 4\n"),
            std::string::npos);
  // r-2 names r-1 twice in DependsOn: listed twice both ways.
  EXPECT_NE(Ask(4, {"0x1000A", "int:1", "uni:r-2"}).find("values: 0 2 \"R1\" 1 \"R1\" 1\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000A", "int:2", "uni:r-1"}).find("values: 0 2 \"R2\" 2 \"R2\" 2\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x10006", "int:3", "uni:g-1111"}).find("values: 0 3 \"R1\" 1 \"R2\" 1 \"NODE3\" 2\n"),
            std::string::npos);
  EXPECT_NE(Ask(4, {"0x10007", "int:1", "uni:n-1"}).find("values: 0 1 \"NODE2 - public\" 1\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x10008", "int:1", "uni:3"}).find("values: 0 0\n"), std::string::npos);
  // GetClusterNetInterface.
  EXPECT_NE(Ask(4, {"0x1000D", "uni:NODE2", "uni:public"}).find("values: 0 \"NODE2 - public\"\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000D", "uni:NODE9", "uni:public"}).find("values: 2\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000D", "uni:NODE3", "uni:public"}).find("values: 259\n"), std::string::npos);
  // Open by name, identity, MSCS's dependency check.
  EXPECT_NE(Ask(4, {"0x10001", "uni:g1"}).find("values: 0 \"g-1111\"\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x10005", "uni:R9"}).find("values: 5007\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x10000"}).find("values: 0 \"WYCLUSTER\"\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000B"}).find("values: 0 \"WYCLUSTER\" 4 0 1381 \"Mervox\" \"SP6\"\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000F", "uni:r-1", "uni:r-2"}).find("values: 0 1\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000F", "uni:r-1", "uni:r-1"}).find("values: 0 0\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1000F", "uni:r-1", "uni:r-3"}).find("values: 5007\n"), std::string::npos);
  EXPECT_NE(Ask(4, {"0x1FFFF"}).find("values: 543490048\n"), std::string::npos);
  // R1 depends on no Network Name resource in MSCS: its code, whatever the length.
  const std::string rnn0 = Ask(4, {"0x1000E", "uni:r-1", "int:0"});
  const std::string rnn1000 = Ask(4, {"0x1000E", "uni:r-1", "int:1000"});
  EXPECT_NE(rnn0.find("values: 5002\n"), std::string::npos) << rnn0;
  EXPECT_NE(rnn1000.find("values: 5002\n"), std::string::npos) << rnn1000;
  EXPECT_NE(Ask(4, {"0x1000E", "uni:r-9", "int:1000"}).find("values: 5007\n"), std::string::npos);
}

void WyqdFamilies::CloseGroupNotifiesEveryNode() {
  uint32_t stamp[kNodes + 1];
  for (int n = 2; n <= 4; ++n) stamp[n] = Stamp(n);
  const std::string got = Ask(3, {"0x101000D", "uni:g-1111", "int:77"});
  EXPECT_NE(got.find("values: 0 16842765 "), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "closed_handle g-1111 G1 77\n")) << n;
    EXPECT_EQ(stamp[n] + 1, Stamp(n)) << n;
  }
  // An enumeration's id text is its name; an unknown group answers wyut's code.
  EXPECT_NE(Ask(3, {"0x1010012", "uni:enum-7", "int:78"}).find("values: 0 "), std::string::npos);
  EXPECT_NE(Ask(3, {"0x101000D", "uni:g-none", "int:79"}).find("values: 5013\n"), std::string::npos);
  EXPECT_NE(Ask(3, {"0x101000C", "uni:" + std::string(300, 'c'), "int:80"}).find("values: 536870912\n"),
            std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "closed_handle enum-7 enum-7 78\n")) << n;
    EXPECT_EQ(std::string::npos, Notify(n).find("g-none")) << n;
    EXPECT_EQ(stamp[n] + 2, Stamp(n)) << n;
  }
}

void WyqdFamilies::StateFromTheRegistry() {
  // MSCS reports R1 offline; the registry's State 2 is the answer.
  EXPECT_NE(Ask(2, {"0x40004", "uni:r-1"}).find("reply: 0 2 "), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40004", "uni:r-1"}).find("values: 0 2 \"NODE3\" \"G1\"\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40004", "uni:r-2"}).find("reply: 0 4294967295 "), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40003", "uni:3"}).find("reply: 2 \\0"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40003", "uni:2"}).find("values: 0 0\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40001", "uni:n-1"}).find("values: 0 3\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40000", "uni:g-1111"}).find("values: 0 0 \"NODE3\"\n"), std::string::npos);
  // A group whose Node is no known node: its state and an empty name.
  EXPECT_NE(Ask(2, {"0x40000", "uni:g-2222"}).find("values: 0 1 \"\"\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x40005", "uni:r-1"}).find("values: 543490048\n"), std::string::npos);
}

void WyqdFamilies::BatchOfStateChanges() {
  int before[kNodes + 1];
  for (int n = 2; n <= 4; ++n) before[n] = count(Notify(n), "_state ");
  // Three records: a resource, the group unchanged, a network.
  std::string got = Ask(3, {"0x1090002", "int:3", "int:0", "uni:r-1", "uni:R1", "int:4", "int:0", "int:1",
                            "uni:g-1111", "uni:G1", "int:0", "int:0", "int:3", "uni:n-1", "uni:public",
                            "int:4", "int:0"});
  EXPECT_NE(got.find("reply: 0 17367042  "), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n) {
    const std::string log = Notify(n);
    EXPECT_EQ(before[n] + 3, count(log, "_state ")) << n;
    const size_t a = log.rfind("resource_state r-1 R1\n"), b = log.rfind("group_state g-1111 G1\n"),
                 c = log.rfind("network_state n-1 public\n");
    EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << log;
    EXPECT_NE(Ask(n, {"0x40004", "uni:r-1"}).find("values: 0 4 "), std::string::npos) << n;
    EXPECT_NE(Ask(n, {"0x40001", "uni:n-1"}).find("values: 0 4\n"), std::string::npos) << n;
  }
  // Two records of one object (the second stored) and one of type 7: the
  // batch answers 0x20000000, the others are applied, every node serves on.
  got = Ask(2, {"0x1090002", "int:3", "int:0", "uni:r-1", "uni:R1", "int:5", "int:0", "int:7", "uni:x-1",
                "uni:X", "int:1", "int:0", "int:0", "uni:r-1", "uni:R1", "int:6", "int:0"});
  EXPECT_NE(got.find("reply: 536870912 "), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n)
    EXPECT_NE(Ask(n, {"0x40004", "uni:r-1"}).find("values: 0 6 "), std::string::npos) << n;
  // A record of the sender's own state is notified, not stored.
  got = Ask(4, {"0x1090002", "int:1", "int:3", "uni:n-1", "uni:public", "int:9", "int:1"});
  EXPECT_NE(got.find("reply: 0 "), std::string::npos) << got;
  EXPECT_NE(Ask(4, {"0x40001", "uni:n-1"}).find("values: 0 4\n"), std::string::npos);
  // A count above the records given: refused whole, nothing applied.
  got = Ask(4, {"0x1090002", "int:3", "int:3", "uni:n-1", "uni:public", "int:5", "int:0"});
  EXPECT_NE(got.find("reply: 536870912 \\0"), std::string::npos) << got;
  EXPECT_NE(Ask(4, {"0x40001", "uni:n-1"}).find("values: 0 4\n"), std::string::npos);
  // No key below the base key: 2, still notified.
  got = Ask(4, {"0x1090002", "int:1", "int:2", "uni:7", "uni:NODE7", "int:1", "int:0"});
  EXPECT_NE(got.find("reply: 2 "), std::string::npos) << got;
  EXPECT_TRUE(NotifyHas(4, "node_state 7 NODE7\n"));
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(0, kill(hosts_[n], 0)) << n;
}

void WyqdFamilies::ActionsReachTheAgent() {
  StartAgent(2, "wyrsl", {"WYQD_AGENT_RC=997", "WYQD_AGENT_TEXT=pending"});
  EXPECT_NE(Ask(2, {"0x1060000", "uni:G1", "uni:NODE3"}).find("values: 997\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_ONLINE wyrsclsm G1 NODE3\n"), std::string::npos);
  EXPECT_NE(read(Out(2)).find("Defaulting g_wyrs_agent_name to wyrsl\n"), std::string::npos);
  EXPECT_NE(read(Out(2)).find("pending\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1060003", "uni:G1", "uni:"}).find("values: 997\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_OFFLINE wyrsclsm G1\n"), std::string::npos);
  // Refused without a word to the agent.
  const std::string sent = read(AgentLog(2));
  EXPECT_NE(Ask(2, {"0x1060009", "uni:G1", "uni:x"}).find("values: 543490048\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1060002", "uni:a b", "uni:"}).find("values: 536870912\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1060000", "uni:G1", "uni:N\"x"}).find("values: 536870912\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1060005", "uni:" + std::string(78, 'r'), "uni:"}).find("values: 536870912\n"),
            std::string::npos);
  EXPECT_EQ(sent, read(AgentLog(2)));
  EXPECT_NE(Ask(2, {"0x1060005", "uni:" + std::string(77, 'r'), "uni:"}).find("values: 997\n"), std::string::npos);
  // Node 3 names its agent; none listens there.
  EXPECT_NE(Ask(3, {"0x1060006", "uni:NODE3", "uni:"}).find("values: 537001995\n"), std::string::npos);
  EXPECT_NE(Ask(3, {"0x1060003", "uni:G1", "uni:"}).find("values: 536870912\n"), std::string::npos);
  EXPECT_NE(read(Out(3)).find("Using agent_name wyqdagent\n"), std::string::npos);
  EXPECT_NE(read(Out(3)).find("No reply received\n"), std::string::npos);
}

// The agent answers after 3T: the HA client's read wait runs out and it
// sends again; the agent sees one event, the client gets the one reply.
void WyqdFamilies::SlowMoveRunsOnce() {
  StartAgent(2, "wyrsl", {"WYQD_AGENT_RC=997", "WYQD_AGENT_DELAY_MS=6500"});
  const int before = count(read(AgentLog(2)), "LOCAL_GROUP_MOVE");
  const std::string got = Rpc(2, {"--ha", "wyqd_test", C().address(2), "0x1060001", "uni:G1", "uni:NULL"}, 60000);
  EXPECT_NE(got.find("values: 997\n"), std::string::npos) << got;
  EXPECT_EQ(before + 1, count(read(AgentLog(2)), "deferredevent LOCAL_GROUP_MOVE wyrsclsm G1 NULL\n"));
  EXPECT_NE(read(C().log_dir(2) + "/wyqd.trc").find("HA RPC Connection is retrying command"), std::string::npos);
}

// A cluster property list (wide names and texts, as the daemons' MSCS
// reads them): the count, then name, value and end mark per property.
std::string prop_sz(const std::string& name, const std::string& text) {
  const uint32_t wc = sizeof(wchar_t);
  return dw(0x40003) + dw(uint32_t((name.size() + 1) * wc)) + sz(name) + dw(0x10003) +
         dw(uint32_t((text.size() + 1) * wc)) + sz(text) + dw(0);
}
std::string prop_dw(const std::string& name, uint32_t v) {
  return dw(0x40003) + dw(uint32_t((name.size() + 1) * sizeof(wchar_t))) + sz(name) + dw(0x10002) + dw(4) + dw(v) +
         dw(0);
}
std::string proplist(const std::vector<std::string>& props) {
  std::string h = dw(uint32_t(props.size()));
  for (const std::string& p : props) h += p;
  return "bin:" + h;
}

// The control family: node reads performed by their owner and then
// answered from the cache, property changes held at the agent and stored on
// every node, the reads MSCS answers directly, the cluster name's checks
// and the sizes no client may give.
void WyqdFamilies::ControlsOnEveryNode() {
  StartAgent(2, "wyrsl", {});
  for (int n = 2; n <= 4; ++n) {
    for (const std::vector<std::string>& a :
         {std::vector<std::string>{"resource", "WYClusterName", "Network Name", "G1"},
          {"resource", "NN1", "Network Name", "G1"}})
      ASSERT_EQ(0, Tool(n, qdtest::bin("mscsctl"), a)) << n;
  }
  const std::string R = P + "\\Resources\\", S = "Tallowmere\\State\\Resources\\";
  std::vector<std::string> lines;
  for (const char* id : {"r-wy", "r-nn"}) {
    lines.push_back(create(P + "\\Resources", id));
    lines.push_back(create("Tallowmere\\State\\Resources", id));
    lines.push_back(set(S + id, "State", 4, dw(3)));
  }
  lines.push_back(set(R + "r-wy", "Name", 1, sz("WYClusterName")));
  lines.push_back(set(R + "r-nn", "Name", 1, sz("NN1")));
  for (int n = 2; n <= 4; ++n)
    lines.push_back(set(P + "\\Nodes\\" + std::to_string(n), "NodeName", 1, sz("NODE" + std::to_string(n))));
  lines.push_back(create(P + "\\Nodes", "9"));
  lines.push_back(set(P + "\\Nodes\\9", "NodeName", 1, sz("NODE9")));
  const std::string i9 = P + "\\NetworkInterfaces\\i-9";
  lines.push_back(create(P + "\\NetworkInterfaces", "i-9"));
  for (const char* v : {"Adapter", "Address", "Name"}) lines.push_back(set(i9, v, 1, sz(std::string(v) + "9")));
  lines.push_back(set(i9, "Network", 1, sz("n-1")));
  lines.push_back(set(i9, "Node", 1, sz("9")));
  ASSERT_EQ(static_cast<int>(lines.size()), count(Script(2, lines), "reply: 0  "));

  // A node read for node 3 from node 2: performed by node 3 (node 2's MSCS
  // has no NODE3), then answered from node 2's cache without a proposal.
  const std::string node_read = "0x1030002";
  std::string got = Ask(2, {node_read, "uni:3", "uni:", "int:0x4000059", "int:0", "int:1024"});
  EXPECT_NE(got.find("values: 0 0 0 \"\" 0 0 \"3\" \"\" 67108953 0 bin:"), std::string::npos) << got;
  const size_t bin_at = got.find("bin:");
  const std::string length = bin_at == std::string::npos ? "" : got.substr(bin_at + 4, got.find_first_of(" \n", bin_at) - bin_at - 4);
  const uint32_t stamp = Stamp(2);
  got = Ask(2, {node_read, "uni:3", "uni:", "int:0x4000059", "int:0", "int:1024"});
  EXPECT_NE(got.find("values: 0 0 0 \"\" 0 0 \"3\" \"\" 67108953 0 bin:" + length + "\n"), std::string::npos) << got;
  // A smaller buffer, or none: 234 with the cached length.
  for (const char* small : {"int:8", "int:0"}) {
    got = Ask(2, {node_read, "uni:3", "uni:", "int:0x4000059", "int:0", small});
    EXPECT_NE(got.find("values: 0 0 0 \"\" 0 234 " + length + "\n"), std::string::npos) << small << got;
  }
  EXPECT_EQ(stamp, Stamp(2));
  // A node that is no member: nobody answers (rc 0, status 0, no bytes).
  got = Ask(2, {node_read, "uni:9", "uni:", "int:0x4000059", "int:0", "int:1024"});
  EXPECT_NE(got.find("values: 0 0 0 \"\" 0 0 \"9\" 0 67108953 0 0\n"), std::string::npos) << got;
  // Sizes no client may give: refused before the cache or the group.
  for (const char* bad : {"int:-1", "int:0x7FFFFFFF"}) {
    EXPECT_NE(Ask(2, {node_read, "uni:3", "uni:", "int:0x4000059", "int:0", bad}).find("reply: 536870912 "),
              std::string::npos) << bad;
    EXPECT_NE(Ask(2, {"0x30000", "uni:g-1111", "uni:", "int:0x3000059", "int:0", bad}).find("values: 536870912 0 0\n"),
              std::string::npos) << bad;
    EXPECT_NE(Ask(2, {"0x1030006", "uni:g-1111", "uni:", "int:0x340005E", proplist({prop_dw("X", 1)}), bad})
                  .find("values: 536870912\n"),
              std::string::npos) << bad;
  }
  EXPECT_EQ(stamp, Stamp(2));
  // A node property set flushes node 3's answers and is noted everywhere.
  got = Ask(3, {"0x1030008", "uni:3", "uni:", "int:0x440005E", proplist({prop_sz("Description", "third")}), "int:0"});
  EXPECT_NE(got.find("values: 0 "), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "node_property 3 ")) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + P + "\\Nodes\\3", "int:0x20019", "uni:Description", "int:64"})
                  .find("values: 0 1 bin:24"),
              std::string::npos) << n;
  }
  got = Ask(2, {node_read, "uni:3", "uni:", "int:0x4000059", "int:0", "int:1024"});
  EXPECT_NE(got.find("values: 0 0 0 \"\" 0 0 \"3\" "), std::string::npos) << got;
  EXPECT_LT(stamp, Stamp(2));

  // A group's common properties: set on every node's MSCS, stored under its
  // key, noted, the agent told; its PersistentState read from the subtree.
  const std::string before = read(AgentLog(2));
  got = Ask(2, {"0x1030006", "uni:g-1111", "uni:", "int:0x340005E", proplist({prop_dw("PersistentState", 1)}), "int:0"});
  EXPECT_NE(got.find("values: 0\n"), std::string::npos) << got;
  EXPECT_NE(read(AgentLog(2)).find("LOCAL_GROUP_LOCK wyrsclsm g-1111\n", before.size()), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("LOCAL_GROUP_UNLOCK wyrsclsm 16973830 0 g-1111\n", before.size()), std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "group_property g-1111 ")) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + P + "\\Groups\\g-1111", "int:0x20019", "uni:PersistentState", "int:4"})
                  .find("values: 0 4 bin:4\n"),
              std::string::npos) << n;
  }
  // MSCS's list (its PersistentState 1) with the value of the group's
  // product key: 1, then 2 when that is set, 0 when it is deleted.
  const std::string group_read[] = {"0x30000", "uni:g-1111", "uni:", "int:0x3000059", "int:0", "int:1024"};
  auto persistent = [&](uint32_t v) {
    const std::string got = Ask(4, std::vector<std::string>(std::begin(group_read), std::end(group_read)));
    return got.find("values: 0 bin:") != std::string::npos &&
           got.find(prop_dw("PersistentState", v)) != std::string::npos;
  };
  EXPECT_TRUE(persistent(1));
  ASSERT_EQ(1, count(Script(4, {set(P + "\\Groups\\g-1111", "PersistentState", 4, dw(2))}), "reply: 0  "));
  EXPECT_TRUE(persistent(2));
  EXPECT_NE(Ask(4, {"0x1020003", "uni:" + P + "\\Groups\\g-1111", kAll, "uni:PersistentState"}).find("reply: 0 "),
            std::string::npos);
  EXPECT_TRUE(persistent(0));
  EXPECT_NE(Ask(4, {"0x30000", "uni:g-1111", "uni:", "int:0x3000059", "int:0", "int:10"}).find("values: 234 "),
            std::string::npos);
  EXPECT_NE(Ask(4, {"0x30000", "uni:g-1111", "uni:", "int:0x3000059", "int:0", "int:0"}).find("values: 234 "),
            std::string::npos);
  // A release the agent fails: traced only, the reply keeps the outcome.
  StartAgent(2, "wyrsl", {"WYQD_AGENT_UNLOCK_RC=5"});
  got = Ask(2, {"0x1030006", "uni:g-1111", "uni:", "int:0x340005E", proplist({prop_dw("Y", 3)}), "int:0"});
  EXPECT_NE(got.find("values: 0\n"), std::string::npos) << got;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return read(C().log_dir(2) + "/wyqd.trc").find("release 16973830 0 g-1111  failed rc=5") != std::string::npos; },
      10000));
  StartAgent(2, "wyrsl", {});
  // Renaming the product's own group: 5, nothing held; a blank in the
  // object: 0x20000000, nothing held.
  ASSERT_EQ(2, count(Script(2, {create(P + "\\Groups", "g-wy"), set(P + "\\Groups\\g-wy", "Name", 1, sz("WYClusterGroup"))}),
                     "reply: 0  "));
  const std::string held = read(AgentLog(2));
  EXPECT_NE(Ask(2, {"0x1030006", "uni:g-wy", "uni:", "int:0x340005E", proplist({prop_sz("Name", "X")}), "int:0"})
                .find("values: 5\n"),
            std::string::npos);
  EXPECT_NE(Ask(2, {"0x1030006", "uni:g 1", "uni:", "int:0x340005E", proplist({prop_dw("X", 1)}), "int:0"})
                .find("values: 536870912\n"),
            std::string::npos);
  EXPECT_EQ(held, read(AgentLog(2)));
  // Disk information of an "IP Address" resource; an unknown command.
  EXPECT_NE(Ask(3, {"0x103000C", "uni:r-1", "uni:", "int:0x1000191", "int:0", "int:0"}).find("values: 1 0 0\n"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x30002", "uni:r-1"}).find("values: 543490048\n"), std::string::npos);
  // An interface whose owner is no member: answered from the subtree.
  got = Ask(3, {"0x1030004", "uni:i-9", "uni:", "int:0x6000055", "int:0", "int:1024"});
  EXPECT_NE(got.find("values: 0 0 0 \"\" 0 0 \"i-9\" 0 100663381 0 bin:"), std::string::npos) << got;
  EXPECT_EQ(std::string::npos, got.find("bin:0")) << got;
  EXPECT_NE(Ask(3, {"0x1030004", "uni:i-9", "uni:", "int:0x6000059", "int:0", "int:1024"}).find("values: 50 "),
            std::string::npos);

  // "address" of an online "IP Address" resource: 5024, stored as
  // "Address" in the product key and MSCS's key on every node.
  got = Ask(2, {"0x1030007", "uni:r-1", "uni:", "int:0x1400086", proplist({prop_sz("address", "10.0.0.9")}), "int:0"});
  EXPECT_NE(got.find("values: 0 16973831 "), std::string::npos) << got;
  EXPECT_NE(got.find(" 5024 "), std::string::npos) << got;
  EXPECT_NE(read(AgentLog(2)).find("LOCAL_GROUP_UNLOCK wyrsclsm 16973831 0 g-1111 r-1\n"), std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "resource_property r-1 ")) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + R + "r-1\\Parameters", "int:0x20019", "uni:Address", "int:0"})
                  .find("values: 0 1 36\n"),
              std::string::npos) << n;
    EXPECT_NE(MscsResources(n).find("Address"), std::string::npos) << n;
  }
  // A "Network Name" rename changing only case: no MSCS call, status 0.
  got = Ask(2, {"0x1030007", "uni:r-nn", "uni:", "int:0x1400086", proplist({prop_sz("Name", "netone")}), "int:0"});
  EXPECT_NE(got.find(" 0 \"r-nn\" "), std::string::npos) << got;
  ASSERT_EQ(1, count(Script(2, {set(S + "r-nn", "State", 4, dw(2))}), "reply: 0  "));
  got = Ask(2, {"0x1030007", "uni:r-nn", "uni:", "int:0x1400086", proplist({prop_sz("Name", "NETONE")}), "int:0"});
  EXPECT_NE(got.find(" 0 \"r-nn\" "), std::string::npos) << got;
  got = Ask(2, {"0x1030007", "uni:r-nn", "uni:", "int:0x1400086", proplist({prop_sz("Name", "nettwo")}), "int:0"});
  EXPECT_NE(got.find(" 5024 \"r-nn\" "), std::string::npos) << got;

  // "WYClusterName" renamed: a free name is stored (ClusterName,
  // RemapPipeNames, cluster_property); a computer of another cluster, or a
  // name no computer may have, 52.
  got = Ask(2, {"0x1030007", "uni:r-wy", "uni:", "int:0x1400086", proplist({prop_sz("Name", "FREENAME")}), "int:0"});
  EXPECT_NE(got.find(" 0 \"r-wy\" "), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "cluster_property r-wy FREENAME\n")) << n;
    EXPECT_NE(Ask(n, {"0x10000"}).find("values: 0 \"FREENAME\"\n"), std::string::npos) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + R + "r-wy\\Parameters", "int:0x20019", "uni:RemapPipeNames", "int:4"})
                  .find("values: 0 4 bin:4\n"),
              std::string::npos) << n;
    EXPECT_NE(MscsResources(n).find("RemapPipeNames"), std::string::npos) << n;
  }
  for (const char* taken : {"NODE1", "bad!name"}) {
    got = Ask(2, {"0x1030007", "uni:r-wy", "uni:", "int:0x1400086", proplist({prop_sz("Name", taken)}), "int:0"});
    EXPECT_NE(got.find(" 52\n"), std::string::npos) << taken << got;
  }
  got = Ask(2, {"0x1030007", "uni:r-wy", "uni:", "int:0x1400086", proplist({prop_sz("Name", "WYCLUSTER")}), "int:0"});
  EXPECT_NE(got.find(" 0 \"r-wy\" "), std::string::npos) << got;
  // An interface without a subkey: every node's owner lookup fails (2).
  EXPECT_NE(Ask(3, {"0x1030004", "uni:i-none", "uni:", "int:0x6000055", "int:0", "int:64"}).find("values: 2\n"),
            std::string::npos);

  // A group change whose reply is cut after approval: the re-sent request
  // gets the same reply, the change is made once.
  int noted[kNodes + 1];
  for (int n = 2; n <= 4; ++n) noted[n] = count(Notify(n), "group_property g-1111 ");
  const uint16_t relay_port = qdtest::free_port(SOCK_STREAM, C().address(2));
  const std::string relay_out = C().log_dir(2) + "/relay.ctl";
  const pid_t relay = C().start_client(
      2, qdtest::test_bin("wyqd_relay"),
      {C().address(2), std::to_string(relay_port), C().address(2), std::to_string(g_port), "0x03"}, relay_out);
  ASSERT_TRUE(qdtest::wait_until([&] { return read(relay_out).find("listening") != std::string::npos; }, 10000));
  got = Rpc(2, {"--ha", std::to_string(relay_port), C().address(2), "0x1030006", "uni:g-1111", "uni:",
                "int:0x340005E", proplist({prop_dw("Z", 7)}), "int:0"});
  EXPECT_NE(read(relay_out).find("cut"), std::string::npos);
  EXPECT_NE(got.find("values: 0\n"), std::string::npos) << got;
  kill(relay, SIGKILL);
  qdtest::wait_child(relay, 5000);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(qdtest::wait_until([&] { return count(Notify(n), "group_property g-1111 ") > noted[n]; }, 10000)) << n;
    EXPECT_EQ(noted[n] + 1, count(Notify(n), "group_property g-1111 ")) << n;
  }

  for (int n = 2; n <= 4; ++n) EXPECT_EQ(0, kill(hosts_[n], 0)) << n;
}

// The values line of a wyqdrpc output ("" when it has none).
std::string values_line(const std::string& got) {
  const size_t at = got.find("values: ");
  return at == std::string::npos ? "" : got.substr(at, got.find('\n', at) - at);
}

// Node 5 joins after the controls: it answers node 3's read from the cache
// it took with the join (no proposal), and it takes a port of node 3 with
// two queued changes; a later get consumes the same event on every node.
// Then gets of W = P x 1000 and just above it (P = T = 2 s: a ping sender
// only for the second, its period against its wait), and node 5 leaves.
void WyqdFamilies::FifthNodeJoins() {
  // Before the port is made (its filter would take these changes): a
  // joiner resets the persistent state of each product group's MSCS group
  // and stops at one its MSCS lacks: G3 and WYClusterGroup, which only the
  // product subtree has, are away during the join.
  const std::vector<std::string> product_only = {"g-3333", "g-wy"};
  for (const std::string& g : product_only)
    EXPECT_NE(Ask(2, {"0x1020002", "uni:" + P + "\\Groups", kAll, "uni:" + g}).find("values: 0"), std::string::npos)
        << g;
  // Node 5's product key, which the join's fix-up copies into its MSCS.
  ASSERT_EQ(2, count(Script(2, {create(P + "\\Nodes", "5"), set(P + "\\Nodes\\5", "Name", 1, sz("NODE5"))}),
                     "reply: 0  "));
  const std::string joined = C().log_dir(3) + "/gate.joined", consumed = C().log_dir(3) + "/gate.consumed";
  std::string watch;
  pid_t w = Probe(3, {"open", "watch 0xC0 11", "await " + joined + " 90000", "next 0", "await " + consumed + " 60000",
                      "next 0", "next 2000", "next 2001", "unwatch"},
                  &watch);
  ASSERT_GT(w, 0);
  ASSERT_TRUE(OutHas(watch, "watch: 0")) << read(watch);
  // Keys outside MSCS's object keys, whose subkeys the join reads as
  // groups and resources.
  EXPECT_NE(ProbeRun(2, {"open", "set J\\j1 V 1", "set J\\j2 V 1"}).find("set: 0\nset: 0"),
            std::string::npos);
  ASSERT_TRUE(qdtest::wait_until([&] { return Ports(3).find(" queued 2\n") != std::string::npos; }, 10000))
      << Ports(3);
  const std::string ports = Ports(3);
  for (int n : {2, 4}) EXPECT_EQ(ports, Ports(n)) << n;
  // Each daemon caches the answers it relays: node 3's read through every
  // node, so that whichever member streams the join holds it.
  const std::vector<std::string> node_read = {"0x1030002", "uni:3", "uni:", "int:0x4000059", "int:0", "int:1024"};
  const uint32_t stamp2 = Stamp(2);
  const std::string cached = values_line(Ask(2, node_read));
  ASSERT_NE(cached.find("values: 0 0 0 \"\" 0 0 \"3\" \"\" 67108953 0 bin:"), std::string::npos) << cached;
  ASSERT_EQ(stamp2, Stamp(2));  // node 2's cache: nothing proposed
  for (int n : {3, 4}) EXPECT_EQ(cached, values_line(Ask(n, node_read))) << n;

  Start(5, {"-cc"});
  ASSERT_TRUE(Ready(5)) << read(Out(5));
  EXPECT_EQ(ports, Ports(5));
  const std::string trace5 = read(C().log_dir(5) + "/wyqd.trc");
  EXPECT_NE(trace5.find("Stream in "), std::string::npos);
  EXPECT_EQ(trace5.find("Stream in 0 cache entries"), std::string::npos);
  // Node 3's read from node 5's own cache: the same answer, no proposal.
  const uint32_t stamp5 = Stamp(5);
  EXPECT_EQ(cached, values_line(Ask(5, node_read)));
  const std::string length = cached.substr(cached.find("bin:") + 4);
  EXPECT_EQ("values: 0 0 0 \"\" 0 234 " + length,
            values_line(Ask(5, {"0x1030002", "uni:3", "uni:", "int:0x4000059", "int:0", "int:8"})));
  EXPECT_EQ(stamp5, Stamp(5));

  // A later get: the front event leaves every node's queue, node 5's too.
  qdtest::write_file(joined, "");
  EXPECT_TRUE(OutHas(watch, "next: 0 11 0x40 4 J\\j1\n")) << read(watch);
  EXPECT_TRUE(qdtest::wait_until([&] { return Ports(5).find(" queued 1\n") != std::string::npos; }, 10000))
      << Ports(5);
  const std::string after = Ports(5);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(after, Ports(n)) << n;
  EXPECT_EQ(std::string::npos, after.find(" queued 2\n"));

  // W = 2000: no ping sender; W = 2001: one, its period of 2 s racing the
  // wait's end.  Both time out with 258 and the port serves on.
  const std::string trace3 = C().log_dir(3) + "/wyqd.trc";
  const int pings = count(read(trace3), "Ping for a waiting get");
  qdtest::write_file(consumed, "");
  EXPECT_TRUE(OutHas(watch, "next: 0 11 0x40 4 J\\j2\n")) << read(watch);
  EXPECT_TRUE(OutHas(watch, "next: 258 0 0x0 260 \n")) << read(watch);
  EXPECT_EQ(pings, count(read(trace3), "Ping for a waiting get"));
  EXPECT_TRUE(OutHas(watch, "next: 258 0 0x0 260 \n", 2)) << read(watch);
  EXPECT_TRUE(OutHas(watch, "unwatch: 0")) << read(watch);
  qdtest::wait_child(w, 10000);
  EXPECT_LE(count(read(trace3), "Ping for a waiting get"), pings + 1);
  for (const char* fault : {"Failed to remove ping alaram", "Ping Failed", "Event do not match"})
    EXPECT_EQ(std::string::npos, read(trace3).find(fault)) << fault;
  for (int n = 2; n <= 5; ++n)
    EXPECT_TRUE(qdtest::wait_until([&] { return Ports(n).find("notify port") == std::string::npos; }, 10000))
        << n << " " << Ports(n);

  // Node 5 leaves; the later steps run on nodes 2 to 4.
  kill(hosts_[5], SIGTERM);
  EXPECT_EQ(0, qdtest::wait_child(hosts_[5], 30000));
  hosts_[5] = 0;
  EXPECT_NE(Ask(2, {"0x1020002", "uni:" + P + "\\Nodes", kAll, "uni:5"}).find("values: 0"), std::string::npos);
  EXPECT_EQ(5, count(Script(2, {create(P + "\\Groups", "g-3333"), set(P + "\\Groups\\g-3333", "Name", 1, sz("G3")),
                                set(P + "\\Groups\\g-3333", "Contains", 4, dw(1)), create(P + "\\Groups", "g-wy"),
                                set(P + "\\Groups\\g-wy", "Name", 1, sz("WYClusterGroup"))}),
                     "reply: 0  "));
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(0, kill(hosts_[n], 0)) << n;
    EXPECT_NE(Ask(n, {"0xA0000"}).find("values: 543490048"), std::string::npos) << n;
  }
}

// Configuration changes: a group created from node 2 reaches every node's
// MSCS and product subtree, node 2's agent is told; checks that refuse
// before any hold or proposal; a deletion held and released.
void WyqdFamilies::ConfigChangesOnEveryNode() {
  // The agents of node 2 share their trace file: each start waits for the
  // new one's line.
  auto agent_on_2 = [&](const std::vector<std::string>& env) {
    const int serving = count(read(C().log_dir(2) + "/agent.out"), "serving");
    StartAgent(2, "wyrsl", env);
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return count(read(C().log_dir(2) + "/agent.out"), "serving") > serving; }, 10000));
  };
  agent_on_2({});
  // The product subtree's list keys, as the product's setup lays them.
  std::vector<std::string> lists;
  for (const char* k : {"Groups", "GroupNodes", "GroupResources", "Resources", "ResourceNodes", "ResourceTypes"})
    lists.push_back(create("Tallowmere\\List", k));
  ASSERT_EQ(6, count(Script(2, lists), "reply: 0  "));
  std::string got = Ask(2, {"0x1070000", "uni:G9"});
  ASSERT_NE(got.find("values: 0 "), std::string::npos) << got;
  const size_t at = got.find("\"G9\" \"");
  ASSERT_NE(at, std::string::npos) << got;
  const std::string id = got.substr(at + 6, got.find('"', at + 6) - at - 6);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "created_group " + id + " G9\n")) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + P + "\\Groups\\" + id, "int:0x20019", "uni:Name", "int:64"})
                  .find("values: 0 1 bin:12"),
              std::string::npos)
        << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:Tallowmere\\State\\Groups\\" + id, "int:0x20019", "uni:State", "int:4"})
                  .find("values: 0 4 bin:4"),
              std::string::npos)
        << n;
  }
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_START wyrsclsm " + id + "\n"), std::string::npos);
  // Refused unread, and texts the agent would split: nothing held.
  const std::string sent = read(AgentLog(2));
  EXPECT_NE(Ask(2, {"0x107000A", "uni:X"}).find("values: 543490048\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x107000B"}).find("values: 543490048\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1070003", "uni:r-1", "uni:a b"}).find("values: 536870912\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1070006", "uni:g\"1"}).find("values: 536870912\n"), std::string::npos);
  EXPECT_EQ(sent, read(AgentLog(2)));
  // An online group: 5023 after a hold and its release.
  EXPECT_NE(Ask(2, {"0x1070006", "uni:g-1111"}).find("values: 5023\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_LOCK wyrsclsm g-1111\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_UNLOCK wyrsclsm 17235974 5023 g-1111\n"),
            std::string::npos);
  // The new group, offline and empty: deleted on every node.
  got = Ask(2, {"0x1070006", "uni:" + id});
  EXPECT_NE(got.find("values: 0\n"), std::string::npos) << got;
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_UNLOCK wyrsclsm 17235974 0 " + id + "\n"),
            std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "deleted_group " + id + " G9\n")) << n;
    EXPECT_EQ(Ask(n, {"0x20000", "uni:" + P + "\\Groups\\" + id, "int:0x20019", "uni:Name", "int:64"})
                  .find("values: 0 "),
              std::string::npos)
        << n;
  }
  // A resource created in a new group: entered in its Contains, its MSCS
  // key copied, the hold released with the new resource's uuid; a group
  // with resources is not deleted (145); a failed creation releases with
  // the dummy uuid.
  got = Ask(2, {"0x1070000", "uni:G10"});
  const size_t at10 = got.find("\"G10\" \"");
  ASSERT_NE(at10, std::string::npos) << got;
  const std::string g10 = got.substr(at10 + 7, got.find('"', at10 + 7) - at10 - 7);
  got = Ask(2, {"0x1070007", "uni:" + g10, "uni:R10", "uni:IP Address", "int:0"});
  const size_t rat = got.find("\"" + g10 + "\" \"");
  ASSERT_NE(rat, std::string::npos) << got;
  const size_t rfrom = rat + g10.size() + 4;
  const std::string r10 = got.substr(rfrom, got.find('"', rfrom) - rfrom);
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_LOCK wyrsclsm " + g10 + "\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("deferredevent LOCAL_GROUP_UNLOCK wyrsclsm 17235975 0 " + g10 + " " + r10 + "\n"),
            std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(NotifyHas(n, "created_resource " + r10 + " R10 " + g10 + " G10\n")) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + P + "\\Groups\\" + g10, "int:0x20019", "uni:Contains", "int:0"})
                  .find("values: 0 7 "),
              std::string::npos)
        << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:" + P + "\\Resources\\" + r10, "int:0x20019", "uni:Name", "int:64"})
                  .find("values: 0 1 bin:16"),
              std::string::npos)
        << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:Tallowmere\\State\\Resources\\" + r10, "int:0x20019", "uni:State", "int:4"})
                  .find("values: 0 4 bin:4"),
              std::string::npos)
        << n;
  }
  EXPECT_NE(Ask(2, {"0x1070006", "uni:" + g10}).find("values: 145\n"), std::string::npos);
  got = Ask(2, {"0x1070007", "uni:" + g10, "uni:R11", "uni:No Such Type", "int:0"});
  EXPECT_EQ(std::string::npos, got.find("values: 0 ")) << got;
  EXPECT_NE(read(AgentLog(2)).find(" " + g10 + " XXXX_Mervox_DUMMY_UUID_XXXX\n"), std::string::npos);
  // The product's own group is not renamed; nothing is held for it.
  ASSERT_EQ(2, count(Script(2, {create(P + "\\Groups", "g-wy"), set(P + "\\Groups\\g-wy", "Name", 1, sz("WYClusterGroup"))}),
                     "reply: 0  "));
  const std::string before = read(AgentLog(2));
  EXPECT_NE(Ask(2, {"0x107000D", "uni:g-wy", "uni:Other"}).find("values: 5\n"), std::string::npos);
  EXPECT_EQ(before, read(AgentLog(2)));
  // Refused before any hold: groups of different owners (5016), a
  // dependency across groups (87), a priority list that is not exactly the
  // internal networks (87).
  EXPECT_NE(Ask(2, {"0x1070002", "uni:r-1", "uni:" + g10}).find("values: 5016\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1070004", "uni:r-1", "uni:" + r10}).find("values: 87\n"), std::string::npos);
  ASSERT_EQ(3, count(Script(2, {set(P + "\\Networks\\n-1", "Role", 4, dw(1)), set(P + "\\Networks\\n-2", "Role", 4, dw(3)),
                                create(P + "\\Networks", "n-3")}),
                     "reply: 0  "));
  ASSERT_EQ(1, count(Script(2, {set(P + "\\Networks\\n-3", "Role", 4, dw(2))}), "reply: 0  "));
  for (const char* list : {"unis:n-1", "unis:n-1,n-1", "unis:n-1,n-3", "unis:n-1,n-2,n-3"})
    EXPECT_NE(Ask(2, {"0x107000C", list}).find("values: 87\n"), std::string::npos) << list;
  EXPECT_EQ(before, read(AgentLog(2)));
  // A move between groups of one owner: both held in ascending uuid order,
  // released the other way round, one change_cluster_group on every node.
  ASSERT_EQ(1, count(Script(2, {set("Tallowmere\\State\\Groups\\" + g10, "Node", 1, sz("3"))}), "reply: 0  "));
  got = Ask(2, {"0x1070002", "uni:r-1", "uni:" + g10});
  EXPECT_NE(got.find("values: 0\n"), std::string::npos) << got;
  const std::string low = std::min(g10, std::string("g-1111")), high = std::max(g10, std::string("g-1111"));
  const std::string agent = read(AgentLog(2)).substr(before.size());
  const size_t l1 = agent.find("LOCAL_GROUP_LOCK wyrsclsm " + low + "\n"),
               l2 = agent.find("LOCAL_GROUP_LOCK wyrsclsm " + high + "\n"),
               u2 = agent.find("LOCAL_GROUP_UNLOCK wyrsclsm 17235970 0 " + high + "\n"),
               u1 = agent.find("LOCAL_GROUP_UNLOCK wyrsclsm 17235970 0 " + low + "\n");
  EXPECT_TRUE(l1 < l2 && l2 < u2 && u2 < u1 && u1 != std::string::npos) << agent;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(1, count(Notify(n), "change_cluster_group g-1111 G1 " + g10 + " G10\n")) << n;
    EXPECT_NE(Ask(n, {"0x20000", "uni:Tallowmere\\State\\Resources\\r-1", "int:0x20019", "uni:Group", "int:0"})
                  .find("values: 0 1 "),
              std::string::npos)
        << n;
  }
  // A move into the resource's own group holds and releases it twice.
  const size_t moved_mark = read(AgentLog(2)).size();
  Ask(2, {"0x1070002", "uni:r-1", "uni:" + g10});
  const std::string twice = read(AgentLog(2)).substr(moved_mark);
  EXPECT_EQ(2, count(twice, "LOCAL_GROUP_LOCK wyrsclsm " + g10 + "\n")) << twice;
  EXPECT_EQ(2, count(twice, "LOCAL_GROUP_UNLOCK wyrsclsm 17235970 ")) << twice;
  // The reply of a creation cut after approval: the re-sent request gets
  // the same reply, one group is made.
  const uint16_t relay_port = qdtest::free_port(SOCK_STREAM, C().address(2));
  const std::string relay_out = C().log_dir(2) + "/relay.out";
  const pid_t relay = C().start_client(
      2, qdtest::test_bin("wyqd_relay"),
      {C().address(2), std::to_string(relay_port), C().address(2), std::to_string(g_port), "0x07"}, relay_out);
  ASSERT_TRUE(qdtest::wait_until([&] { return read(relay_out).find("listening") != std::string::npos; }, 10000));
  got = Rpc(2, {"--ha", std::to_string(relay_port), C().address(2), "0x1070000", "uni:G20"});
  EXPECT_NE(read(relay_out).find("cut"), std::string::npos);
  EXPECT_NE(got.find("values: 0 17235968 "), std::string::npos) << got;
  EXPECT_NE(got.find("\"G20\" \""), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(1, count(Notify(n), " G20\n")) << n;
  kill(relay, SIGKILL);
  qdtest::wait_child(relay, 5000);
  // An online resource is not deleted: 5023 after a hold and its release.
  EXPECT_NE(Ask(2, {"0x1070008", "uni:r-1"}).find("values: 5023\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(2)).find("LOCAL_GROUP_UNLOCK wyrsclsm 17235976 5023 " + g10 + " r-1\n"), std::string::npos);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(0, kill(hosts_[n], 0)) << n;
}

// The first quoted text after marker in a tool's output ("" when none).
std::string quoted_after(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t open = text.find('"', at + marker.size());
  if (open == std::string::npos) return "";
  return text.substr(open + 1, text.find('"', open + 1) - open - 1);
}

// More configuration cases on the cluster the steps before left (G10 with
// R10 and R1 in it, networks n-1 Role 1 and n-2 Role 3, the list keys),
// each row a request from node 2 and what every node then shows.
void WyqdFamilies::ConfigCasesOnEveryNode() {
  const std::string g10 = quoted_after(Ask(2, {"0x10001", "uni:G10"}), "values: 0 ");
  const std::string r10 = quoted_after(Ask(2, {"0x10005", "uni:R10"}), "values: 0 ");
  ASSERT_FALSE(g10.empty() || r10.empty());
  StartAgent(2, "wyrsl", {});
  auto agent = [&] { return read(AgentLog(2)); };
  auto values = [&](int n, const std::string& path, const std::string& name) {
    return Ask(n, {"0x20000", "uni:" + path, "int:0x20019", "uni:" + name, "int:0"});
  };
  auto subkeys = [&](int n, const std::string& path) {
    return Ask(n, {"0x2000B", "uni:" + path, "int:0x20019", "int:0"});
  };
  auto notified = [&](const std::string& line, int times) {
    for (int n = 2; n <= 4; ++n)
      EXPECT_TRUE(qdtest::wait_until([&] { return count(Notify(n), line) == times; }, 10000))
          << n << " " << line << count(Notify(n), line);
  };

  // The priority order of both internal networks (n-2 now names MSCS's
  // one network too): Priority 1 and 2 on every node, one cluster_property
  // per network; the reply is the outcome's text and the connection serves
  // the next request.
  ASSERT_EQ(1, count(Script(2, {set(P + "\\Networks\\n-2", "Name", 1, sz("PUBLIC"))}), "reply: 0  "));
  int props[kNodes + 1];
  for (int n = 2; n <= 4; ++n) props[n] = count(Notify(n), "cluster_property  WYCLUSTER\n");
  std::string got = Script(2, {"0x107000C\tunis:n-2,n-1", "0x10000"});
  EXPECT_NE(got.find("values: 0 17235980 "), std::string::npos) << got;
  EXPECT_NE(got.find("values: 0 \"WYCLUSTER\"\n"), std::string::npos) << got;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return count(Notify(n), "cluster_property  WYCLUSTER\n") == props[n] + 2; }, 10000)) << n;
    EXPECT_EQ(1u, Dword(n, "Tallowmere\\Property\\Networks\\n-2", "Priority")) << n;
    EXPECT_EQ(2u, Dword(n, "Tallowmere\\Property\\Networks\\n-1", "Priority")) << n;
  }
  // Lists that are not the internal networks once each: 87, nothing set.
  for (const char* list : {"unis:", "unis:n-2", "unis:n-2,n-2", "unis:n-2,n-9", "unis:n-2,n-1,n-3"})
    EXPECT_NE(Ask(2, {"0x107000C", list}).find("values: 87\n"), std::string::npos) << list;
  EXPECT_EQ(1u, Dword(3, "Tallowmere\\Property\\Networks\\n-2", "Priority"));

  // Resource types: created on every node's MSCS and product subtree;
  // again 5010 from every MSCS; one known to nodes 2 and 3 only is
  // deleted (node 4 votes 0 like them).
  got = Ask(2, {"0x1070005", "uni:T51", "uni:Type 51", "uni:clusres.dll", "int:5000", "int:60000"});
  EXPECT_NE(got.find("values: 0 17235973 "), std::string::npos) << got;
  notified("created_resource_type T51 T51\n", 1);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_NE(values(n, P + "\\ResourceTypes\\T51", "DllName").find("values: 0 1 "), std::string::npos) << n;
    EXPECT_NE(subkeys(n, "Tallowmere\\List\\ResourceTypes").find("values: 0 "), std::string::npos) << n;
  }
  EXPECT_NE(Ask(2, {"0x1070005", "uni:T51", "uni:Type 51", "uni:clusres.dll", "int:5000", "int:60000"})
                .find("values: 5010\n"),
            std::string::npos);
  for (int n = 2; n <= 3; ++n) ASSERT_EQ(0, Tool(n, qdtest::bin("mscsctl"), {"type", "T52", "clusres.dll"})) << n;
  got = Ask(2, {"0x1070009", "uni:T52"});
  EXPECT_NE(got.find("values: 0 17235977 "), std::string::npos) << got;
  notified("deleted_resource_type T52 T52\n", 1);
  for (int n = 2; n <= 3; ++n)
    EXPECT_NE(Ask(n, {"0x20003", "uni:T52", "int:0x20019"}).find("values: 2\n"), std::string::npos) << n;

  // A resource whose deletion requires every node (its type says so in
  // MSCS): 5005 while node 4's State is not up, after a hold and its
  // release; deleted once node 4 is up again.
  ASSERT_EQ(3, count(Script(2, {set("ResourceTypes\\T51", "Characteristics", 4, dw(4)),
                                create("Tallowmere\\State\\Nodes", "4"),
                                set("Tallowmere\\State\\Nodes\\4", "State", 4, dw(1))}),
                     "reply: 0  "));
  got = Ask(2, {"0x1070007", "uni:" + g10, "uni:R51", "uni:T51", "int:0"});
  const std::string r51 = quoted_after(got, "\"" + g10 + "\" ");
  ASSERT_FALSE(r51.empty()) << got;
  std::string sent = agent();
  EXPECT_NE(Ask(2, {"0x1070008", "uni:" + r51}).find("values: 5005\n"), std::string::npos);
  EXPECT_NE(agent().find("LOCAL_GROUP_UNLOCK wyrsclsm 17235976 5005 " + g10 + " " + r51 + "\n", sent.size()),
            std::string::npos) << agent().substr(sent.size());
  ASSERT_EQ(1, count(Script(2, {set("Tallowmere\\State\\Nodes\\4", "State", 4, dw(0))}), "reply: 0  "));
  EXPECT_NE(Ask(2, {"0x1070008", "uni:" + r51}).find("values: 0\n"), std::string::npos);
  notified("deleted_resource " + r51 + " R51 " + g10 + " G10\n", 1);
  EXPECT_NE(Ask(2, {"0x1070009", "uni:T51"}).find("values: 0 "), std::string::npos);
  notified("deleted_resource_type T51 T51\n", 1);
  for (int n = 2; n <= 4; ++n)
    EXPECT_NE(values(n, P + "\\ResourceTypes\\T51", "DllName").find("values: 2\n"), std::string::npos) << n;

  // The product's own group with its cluster name resource (r-wy of the
  // controls, moved into it from G1, of the same owner): renaming either is
  // refused with 5, deleting the resource with 5026; no agent event.
  got = Ask(2, {"0x1070000", "uni:WYClusterGroup"});
  const std::string wyg = quoted_after(got, "\"WYClusterGroup\" ");
  ASSERT_FALSE(wyg.empty()) << got;
  ASSERT_EQ(1, count(Script(2, {set("Tallowmere\\State\\Groups\\" + wyg, "Node", 1, sz("3"))}), "reply: 0  "));
  ASSERT_NE(Ask(2, {"0x1070002", "uni:r-wy", "uni:" + wyg}).find("values: 0\n"), std::string::npos);
  const std::string wyn = "r-wy";
  sent = agent();
  const struct {
    std::vector<std::string> request;
    const char* answer;
  } refused[] = {
      {{"0x107000D", "uni:" + wyg, "uni:Other"}, "values: 5\n"},
      {{"0x107000E", "uni:" + wyn, "uni:Other"}, "values: 5\n"},
      {{"0x1070008", "uni:" + wyn}, "values: 5026\n"},
      // Texts the agent would split, in every position: nothing held.
      {{"0x1070003", "uni:" + r10, "uni:a b"}, "values: 536870912\n"},
      {{"0x1070003", "uni:" + r10, "uni:3\t"}, "values: 536870912\n"},
      {{"0x107000F", "uni:" + r10, "uni:'3'"}, "values: 536870912\n"},
      {{"0x1070004", "uni:r 1", "uni:" + r10}, "values: 536870912\n"},
      {{"0x1070001", "uni:" + g10 + " x", "unis:2"}, "values: 536870912\n"},
      {{"0x1070008", "uni:"}, "values: 536870912\n"},
  };
  for (const auto& c : refused) EXPECT_NE(Ask(2, c.request).find(c.answer), std::string::npos) << c.request[0];
  EXPECT_EQ(sent, agent());
  for (int n = 2; n <= 4; ++n)
    EXPECT_NE(values(n, P + "\\Groups\\" + wyg, "Name").find("values: 0 1 "), std::string::npos) << n;

  // Possible owners of R10 (its PossibleOwners taken out of the subtree
  // first where it is there: a resource made through the cluster API has
  // none, which means every node), each row a change and the value then on
  // every node.
  const std::string taken_out =
      Script(2, {"0x1020003\tuni:" + P + "\\Resources\\" + r10 + "\t" + kAll + "\tuni:PossibleOwners"});
  ASSERT_EQ(1, count(taken_out, "reply: 0  ") + count(taken_out, "reply: 2  ")) << taken_out;
  const struct {
    const char* code;
    const char* node;
    const char* owners;
  } owners[] = {
      // Every node key but 3 (the controls laid node 9's).
      {"0x107000F", "3", "2\\04\\09"},
      {"0x1070003", "3", "2\\04\\09\\03"},
      {"0x1070003", "2", "4\\09\\03\\02"},  // once, at the end
      {"0x107000F", "4", "9\\03\\02"},
      {"0x107000F", "3", "9\\02"},
      {"0x107000F", "9", "2"},
      {"0x107000F", "2", ""},  // the last one: an empty list stays
  };
  int removed = 0;
  for (const auto& o : owners) {
    EXPECT_NE(Ask(2, {o.code, "uni:" + r10, std::string("uni:") + o.node}).find("values: 0\n"), std::string::npos)
        << o.code << " " << o.node;
    if (std::string(o.code) == "0x107000F") notified("resource_property " + r10 + " R10\n", ++removed);
    for (int n = 2; n <= 4; ++n)
      EXPECT_EQ(o.owners, RegData(n, P + "\\Resources\\" + r10, "PossibleOwners"))
          << o.code << " " << o.node << " node " << n;
  }

  // A dependency added twice: MSCS refuses the second (5003), the subtree
  // lists it once; listed twice in the subtree, one removal takes out every
  // copy and the emptied DependsOn goes.
  got = Ask(2, {"0x1070007", "uni:" + g10, "uni:R13", "uni:IP Address", "int:0"});
  const std::string r13 = quoted_after(got, "\"" + g10 + "\" ");
  ASSERT_FALSE(r13.empty()) << got;
  EXPECT_NE(Ask(2, {"0x1070004", "uni:" + r13, "uni:" + r10}).find("values: 0\n"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1070004", "uni:" + r13, "uni:" + r10}).find("values: 5003\n"), std::string::npos);
  for (int n = 2; n <= 4; ++n)
    EXPECT_NE(Ask(n, {"0x1000A", "int:1", "uni:" + r13}).find("values: 0 1 \"R10\" 1\n"), std::string::npos) << n;
  ASSERT_EQ(1, count(Script(2, {set(P + "\\Resources\\" + r13, "DependsOn", 7, multi({r10, r10}))}), "reply: 0  "));
  EXPECT_NE(Ask(2, {"0x1070010", "uni:" + r13, "uni:" + r10}).find("values: 0\n"), std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_NE(Ask(n, {"0x1000A", "int:1", "uni:" + r13}).find("values: 0 0\n"), std::string::npos) << n;
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return values(n, P + "\\Resources\\" + r13, "DependsOn").find("values: 2\n") != std::string::npos; },
        10000)) << n;
  }

  // Preferred owners: a list, then the empty list, which deletes
  // PreferredOwners and empties List\GroupNodes\<group>.  (A worker that
  // fails midway stops a node under daemon control: the unit test shows
  // what such a worker leaves.)
  EXPECT_NE(Ask(2, {"0x1070001", "uni:" + g10, "unis:2,3"}).find("values: 0\n"), std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return subkeys(n, "Tallowmere\\List\\GroupNodes\\" + g10).find("values: 0 2\n") != std::string::npos; },
        10000)) << n;
    EXPECT_NE(values(n, P + "\\Groups\\" + g10, "PreferredOwners").find("values: 0 7 "), std::string::npos) << n;
  }
  EXPECT_NE(Ask(2, {"0x1070001", "uni:" + g10, "unis:"}).find("values: 0\n"), std::string::npos);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return values(n, P + "\\Groups\\" + g10, "PreferredOwners").find("values: 2\n") != std::string::npos; },
        10000)) << n;
    EXPECT_NE(subkeys(n, "Tallowmere\\List\\GroupNodes\\" + g10).find("values: 0 0\n"), std::string::npos) << n;
  }

  // A group whose list keys are gone (its State is what the server checks):
  // deleted, notified.
  got = Ask(2, {"0x1070000", "uni:G54"});
  const std::string g54 = quoted_after(got, "\"G54\" ");
  ASSERT_FALSE(g54.empty()) << got;
  auto drop = [&](const std::string& parent) {
    return "0x1020002\tuni:" + parent + "\t" + kAll + "\tuni:" + g54;
  };
  ASSERT_EQ(3, count(Script(2, {drop("Tallowmere\\List\\Groups"), drop("Tallowmere\\List\\GroupNodes"),
                                drop("Tallowmere\\List\\GroupResources")}),
                     "reply: 0  "));
  EXPECT_NE(Ask(2, {"0x1070006", "uni:" + g54}).find("values: 0\n"), std::string::npos);
  notified("deleted_group " + g54 + " G54\n", 1);
  for (int n = 2; n <= 4; ++n)
    EXPECT_NE(values(n, P + "\\Groups\\" + g54, "Name").find("values: 2\n"), std::string::npos) << n;

  // A release that throws (node 4's seam): traced, and the reply keeps
  // the outcome's 0.
  StartAgent(4, "wyqdagent", {});
  got = Ask(4, {"0x1070000", "uni:G55"});
  const std::string g55 = quoted_after(got, "\"G55\" ");
  ASSERT_FALSE(g55.empty()) << got;
  EXPECT_NE(Ask(4, {"0x1070006", "uni:" + g55}).find("values: 0\n"), std::string::npos);
  EXPECT_NE(read(AgentLog(4)).find("LOCAL_GROUP_UNLOCK wyrsclsm 17235974 0 " + g55 + "\n"), std::string::npos);
  EXPECT_NE(read(C().log_dir(4) + "/wyqd.trc").find("release 17235974 0 " + g55 + "  failed rc=536870916"),
            std::string::npos);
  notified("deleted_group " + g55 + " G55\n", 1);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(0, kill(hosts_[n], 0)) << n;
}

// Last, as it ends node 2's group services: its qdgsd killed while the
// agent answers a creation's hold late.  The proposal fails and the hold
// is still released (with the dummy uuid).
void WyqdFamilies::GsdKilledDuringHold() {
  std::string got = Ask(2, {"0x10001", "uni:G10"});
  const size_t at = got.find("values: 0 \"");
  ASSERT_NE(at, std::string::npos) << got;
  const std::string g10 = got.substr(at + 11, got.find('"', at + 11) - at - 11);
  StartAgent(2, "wyrsl", {"WYQD_AGENT_DELAY_MS=2000"});
  const size_t mark = read(AgentLog(2)).size();
  const std::string out = C().log_dir(2) + "/wyqdrpc.killed";
  const pid_t client = C().start_client(
      2, qdtest::test_bin("wyqdrpc"),
      {"wyqd_test", C().address(2), "0x1070007", "uni:" + g10, "uni:R12", "uni:IP Address", "int:0"}, out);
  ASSERT_TRUE(qdtest::wait_until([&] { return read(AgentLog(2)).find("LOCAL_GROUP_LOCK wyrsclsm " + g10 + "\n",
                                                                      mark) != std::string::npos; },
                                 10000))
      << read(out) << read(AgentLog(2)).substr(mark);
  ASSERT_TRUE(C().kill_daemon(2));
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return count(read(AgentLog(2)), " " + g10 + " XXXX_Mervox_DUMMY_UUID_XXXX\n") == 2; }, 30000))
      << read(AgentLog(2));
  qdtest::wait_child(client, 30000);
  EXPECT_EQ(std::string::npos, read(out).find("values: 0 ")) << read(out);
}

// A port of a client of node 3, sets through node 2 and a group made
// through node 4: what GetClusterNotify hands out, short buffers, empty
// waits, a registration on one group's key and a close during a get.
void WyqdFamilies::NotificationsThroughTheLibrary() {
  const std::string groups = "Groups\\";  // below the cluster's key
  std::string watch;
  pid_t w = Probe(3, {"open", "watch 0xC0 7", "next 0", "next 30000 0", "next 0 10", "next 0",
                      "register key " + groups + "G1 0xC0 8", "next 30000", "next 30000", "next 30000",
                      "again 0x4000 9", "next 30000", "next 5000", "next 5000", "closein 1500", "next INFINITE"},
                  &watch);
  ASSERT_GT(w, 0);
  ASSERT_TRUE(OutHas(watch, "next: 258 0 0x0 260 \n")) << read(watch);  // W 0 on an empty port
  // The port is one on every node: same uuid, owner, registrations.
  const std::string ports = Ports(3);
  EXPECT_NE(ports.find("registrations 1 queued 0"), std::string::npos) << ports;
  for (int n : {2, 4}) EXPECT_EQ(ports, Ports(n)) << n;
  EXPECT_NE(ProbeRun(2, {"open", "set " + groups + "g1 V 1"}).find("set: 0"), std::string::npos);
  // Length 0: 234 with 9 + 2, still queued; length 10: the event.
  EXPECT_TRUE(OutHas(watch, "next: 234 0 0x0 11 \n")) << read(watch);
  EXPECT_TRUE(OutHas(watch, "next: 0 7 0x40 9 Groups\\g1\n")) << read(watch);
  EXPECT_TRUE(OutHas(watch, "register: 0")) << read(watch);
  // On G1's key (whole components, without case): nothing for G10,
  // "Parameters" for g1\Parameters, besides the port-wide registration.
  EXPECT_NE(ProbeRun(2, {"open", "set " + groups + "G10 V 1", "set " + groups + "g1\\Parameters V 1"}).find("set: 0\nset: 0"),
            std::string::npos);
  EXPECT_TRUE(OutHas(watch, "next: 0 7 0x40 10 Groups\\G10\nnext: 0 8 0x40 10 Parameters\nnext: 0 7 0x40 20 Groups\\g1\\Parameters\n"))
      << read(watch);
  // A group made through node 4, on a port-wide registration.
  EXPECT_TRUE(OutHas(watch, "again: same")) << read(watch);
  EXPECT_NE(ProbeRun(4, {"open", "group GN1"}).find("group: 0"), std::string::npos);
  EXPECT_TRUE(OutHas(watch, "next: 0 9 0x4000 3 GN1\n")) << read(watch);
  // The close during a get without end: 6, the port gone on every node.
  EXPECT_TRUE(OutHas(watch, "next: 6 ")) << read(watch);
  EXPECT_TRUE(OutHas(watch, "closein: 0")) << read(watch);
  qdtest::wait_child(w, 10000);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(std::string::npos, Ports(n).find("notify port")) << n;
  // The same through the example client, clusapi_shell.
  const std::string shell = C().log_dir(3) + "/shell.watch", setter = C().log_dir(2) + "/shell.set";
  pid_t sh = C().start_client(3, qdtest::test_bin("clusapi_shell"), {"open", "watch 0xC0 7", "next 30000", "unwatch"},
                              shell);
  ASSERT_TRUE(OutHas(shell, "CreateClusterNotifyPort: result=0 error=0\n")) << read(shell);
  pid_t st = C().start_client(2, qdtest::test_bin("clusapi_shell"), {"open", "set Groups\\sh1 V dword 1"}, setter);
  qdtest::wait_child(st, 30000);
  qdtest::wait_child(sh, 30000);
  EXPECT_NE(read(shell).find("GetClusterNotify: result=0 error=0\n  key=7\n  filter=0x40\n  name=Groups\\sh1\n"),
            std::string::npos)
      << read(shell) << read(setter);
  EXPECT_NE(read(shell).find("CloseClusterNotifyPort: result=0"), std::string::npos) << read(shell);
}

// The mended faults and a client's death: three gets of one port
// (two at once), another process naming the port, 10,001 events, a get
// without end pinging for its client, and that client killed.
void WyqdFamilies::NotificationsMendedAndDeadClients() {
  const std::string groups = "Groups\\";  // below the cluster's key
  std::string gets;
  pid_t g = Probe(3, {"open", "watch 0xC0 5", "sleep 3000", "nextpar 2 20000", "next 20000"}, &gets);
  ASSERT_TRUE(OutHas(gets, "watch: 0")) << read(gets);
  std::string dump = Ports(3);
  const size_t at = dump.find("notify port ");
  ASSERT_NE(at, std::string::npos) << dump;
  const std::string uuid = dump.substr(at + 12, 36);
  // Another process naming the port, on the serving node and elsewhere.
  EXPECT_NE(Ask(3, {"0x1050002", "uni:" + uuid, "int:64", "int:1", "uni:x", "int:0"}).find("values: 536870912"),
            std::string::npos);
  EXPECT_NE(Ask(3, {"0x1050001", "uni:" + uuid, "int:0", "int:10"}).find("values: 536870912"), std::string::npos);
  EXPECT_NE(Ask(2, {"0x1050003", "uni:" + uuid}).find("values: 536870912"), std::string::npos);
  EXPECT_EQ(dump, Ports(3));
  EXPECT_NE(ProbeRun(2, {"open", "set " + groups + "m1 V 1", "set " + groups + "m2 V 1", "set " + groups + "m3 V 1"})
                .find("set: 0\nset: 0\nset: 0"),
            std::string::npos);
  qdtest::wait_child(g, 60000);
  const std::string got = read(gets);
  for (const char* m : {"Groups\\m1\n", "Groups\\m2\n", "Groups\\m3\n"}) EXPECT_EQ(1, count(got, m)) << got;
  EXPECT_EQ(3, count(got, "next: 0 5 0x40 9 ")) << got;
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(0, kill(hosts_[n], 0)) << n;  // no node stopped
    EXPECT_EQ(std::string::npos, read(C().log_dir(n) + "/wyqd.trc").find("Event do not match")) << n;
  }
  // 10,001 changes: 10,000 queued on every node.
  std::string bulk;
  pid_t b = Probe(4, {"open", "watch 0xC0 6", "sleep 60000"}, &bulk);
  ASSERT_TRUE(OutHas(bulk, "watch: 0")) << read(bulk);
  EXPECT_NE(Ask(2, {"0x10F0002", "int:10001", "uni:" + P + "\\" + groups + "bulk"}).find("values: 0 "), std::string::npos);
  for (int n = 2; n <= 4; ++n)
    EXPECT_TRUE(qdtest::wait_until([&] { return Ports(n).find("queued 10000\n") != std::string::npos; }, 20000))
        << Ports(n);
  kill(b, SIGKILL);
  qdtest::wait_child(b, 5000);
  // A get without end pings for its client every T s; kill -9 inside it:
  // its port gone on every node within 8 x T.
  std::string waiter;
  const int pings = count(read(C().log_dir(4) + "/wyqd.trc"), "Ping for a waiting get");
  pid_t f = Probe(4, {"open", "watch 0x10 4", "next INFINITE"}, &waiter);
  ASSERT_TRUE(OutHas(waiter, "watch: 0")) << read(waiter);
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return count(read(C().log_dir(4) + "/wyqd.trc"), "Ping for a waiting get") >= pings + 2; }, 8000));
  kill(f, SIGKILL);
  qdtest::wait_child(f, 5000);
  for (int n = 2; n <= 4; ++n)
    EXPECT_TRUE(qdtest::wait_until([&] { return Ports(n).find("notify port") == std::string::npos; }, 8 * 2000 + 4000))
        << n << " " << Ports(n);
}

// One scenario: each step builds on the cluster the steps before it left.
TEST_F(WyqdFamilies, RegistryQueryStateCommAndActions) {
  struct step {
    const char* name;
    void (WyqdFamilies::*run)();
  };
  const step steps[] = {{"FixtureLaid", &WyqdFamilies::FixtureLaid},
                        {"RegistryWritesMirrored", &WyqdFamilies::RegistryWritesMirrored},
                        {"RegistryReadsAndErrors", &WyqdFamilies::RegistryReadsAndErrors},
                        {"QueriesAnswerFromTheFixture", &WyqdFamilies::QueriesAnswerFromTheFixture},
                        {"CloseGroupNotifiesEveryNode", &WyqdFamilies::CloseGroupNotifiesEveryNode},
                        {"StateFromTheRegistry", &WyqdFamilies::StateFromTheRegistry},
                        {"BatchOfStateChanges", &WyqdFamilies::BatchOfStateChanges},
                        {"ActionsReachTheAgent", &WyqdFamilies::ActionsReachTheAgent},
                        {"SlowMoveRunsOnce", &WyqdFamilies::SlowMoveRunsOnce},
                        {"ControlsOnEveryNode", &WyqdFamilies::ControlsOnEveryNode},
                        {"FifthNodeJoins", &WyqdFamilies::FifthNodeJoins},
                        {"ConfigChangesOnEveryNode", &WyqdFamilies::ConfigChangesOnEveryNode},
                        {"ConfigCasesOnEveryNode", &WyqdFamilies::ConfigCasesOnEveryNode},
                        {"NotificationsThroughTheLibrary", &WyqdFamilies::NotificationsThroughTheLibrary},
                        {"NotificationsMendedAndDeadClients", &WyqdFamilies::NotificationsMendedAndDeadClients},
                        {"GsdKilledDuringHold", &WyqdFamilies::GsdKilledDuringHold}};
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    (this->*s.run)();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
