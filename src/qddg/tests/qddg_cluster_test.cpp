// qddg as an administrator runs it, on the nodes of a 3-node cluster
// (stand-in database and topology daemons, real qdgsd), compared byte for
// byte: the frame's usages, the topology summary and monitor (node 3's
// beats stopped and started, a configuration reload, SIGINT), the group
// services answer and detailed query, the database report, "all", and the
// ends by interrupt and by lost daemons.  One cluster serves every case;
// the last case takes daemons away.
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gsd_cluster.h"
#include "gsd_cluster_fixture.h"
#include "gtest/gtest.h"
#include "qdql_api.h"
#include "qdtest.h"

namespace {

struct ThreeNodes {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 3;
    o.daemon = qdtest::bin("qdgsd");
    return o;
  }
};
class Qddg : public GsdClusterFixture<ThreeNodes> {
 public:
  using GsdClusterFixture<ThreeNodes>::Cluster;
};

constexpr int kWait = 10000;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// One qddg process on a node: its standard output in a file of its own.
class Tool {
 public:
  // program: "qddg", or "qddg_quick" (the tests' build, whose event loop
  // pauses 100 ms).
  Tool(int node, const std::vector<std::string>& args, const std::string& program_name = "qddg") {
    static int count = 0;
    out_ = qdtest::node_dir("qddg_out") + "/run" + std::to_string(++count);
    std::vector<std::string> words{"qddg"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string program =
        program_name == "qddg" ? qdtest::bin("qddg") : qdtest::test_bin(program_name);
    const std::string out = out_, err = out_ + ".err";
    Qddg::Cluster().as_node(node, [&] {
      pid_ = qdtest::fork_child([&] {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        execv(program.c_str(), argv.data());
        return 127;
      });
    });
  }
  // A sanitizer's report in the tool's standard error fails the case.
  ~Tool() {
    const std::string err = qdtest::read_file(out_ + ".err");
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return qdtest::read_file(out_); }
  bool wait_out(const std::string& text) const {
    return qdtest::wait_until([&] { return out().find(text) != std::string::npos; }, kWait);
  }
  int wait(int timeout_ms = kWait) { return qdtest::wait_child(pid_, timeout_ms); }
  // True once the tool catches signal sig (its handler installed, as
  // /proc/<pid>/status's SigCgt mask shows): a signal sent before that
  // would end it with the default action, however loaded the machine.
  bool wait_catches(int sig) const {
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    return qdtest::wait_until(
        [&] {
          const std::string text = qdtest::read_file(status);
          const size_t at = text.find("SigCgt:\t");
          if (at == std::string::npos) return false;
          const unsigned long long mask = std::strtoull(text.c_str() + at + 8, nullptr, 16);
          return ((mask >> (sig - 1)) & 1u) != 0;
        },
        kWait);
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

struct Result {
  int code;
  std::string out;
};
Result RunTool(int node, const std::vector<std::string>& args) {
  Tool t(node, args);
  const int code = t.wait();
  return {code, t.out()};
}

const std::string kGeneralUsage =
    "usage:\tqddg <component> <diagnostic options> <help>\r\n"
    "\tcomponent\t\t\t\tqdgs | qdts | qdql | all\r\n"
    "\tdiagnostic options\r\n"
    "\t\tnone specified\t\t\tSummary report\r\n"
    "\t\tdetail\t\t\t\tDetailed report\r\n"
    "\t\tmonitor\t-<monitored entity>\tContinuous report\r\n"
    "\t\tmonitored entity\t\tQD component entity\r\n"
    "\t\thelp\t\t\t\tHelp text\r\n"
    "\r\n"
    "NOTE\r\n"
    "\r\n"
    "The \"detail\" diagnostic option works for \"qdgs\" and \"qdql\" components.\r\n"
    "The \"monitor\" diagnostic option works for the \"qdts\" component only.\r\n";
std::string DetailUsage(const std::string& component) {
  return "usage:\tqddg " + component +
         " <diagnostic options> <help>\r\n\tdiagnostic options\r\n"
         "\t\tnone specified\tSummary report\r\n\t\tdetail\t\tDetailed report\r\n"
         "\t\thelp\t\tHelp text\r\n";
}
const std::string kTsUsage =
    "usage:\tqddg qdts <diagnostic options> <help>\r\n"
    "\tdiagnostic options\r\n"
    "\t\tnone specified\t\t\tSummary report\r\n"
    "\t\tmonitor -<monitored entity>\tContinuous report\r\n"
    "\t\tmonitored entity\t\tQD component entity\r\n"
    "\t\thelp\t\t\t\tHelp text\r\n"
    "\tmonitored entity options\r\n"
    "\t\tnone specified\tAll notifications\r\n"
    "\t\t-adapter\tAdapter notifications\r\n"
    "\t\t-node\t\tNode notifications\r\n";
const std::string kUnsupported = "Unsupported option\r\n\r\n";
const std::string kDashes48 = std::string(48, '-') + "\r\n";

std::string Cell(const std::string& s) {
  return s + std::string(s.size() < 16 ? 16 - s.size() : 0, ' ');
}

// The configuration summary of the harness's three nodes.
std::string TsSummary() {
  const std::string d64 = std::string(64, '-') + "\r\n";
  std::string s =
      "\r\nTotal configured nodes\t\t= 3\r\nTotal configured adapters\t= 3\r\n"
      "Total configured networks (MAX)\t= 1\r\n\r\nADAPTER INFORMATION\r\n\r\n" +
      d64 + Cell("adapter id") + Cell("node") + Cell("ip address") + Cell("type") + "\r\n" + d64;
  for (int n = 1; n <= 3; ++n)
    s += Cell(std::to_string(n)) + Cell(std::to_string(n)) + Cell("127.0.0." + std::to_string(n)) +
         "en0\r\n";
  s += d64 + "\r\nNODE INFORMATION\r\n1\r\n2\r\n3\r\n\r\nNETWORK INFORMATION\r\n\r\n" + kDashes48 +
       Cell("id") + Cell("name") + Cell("type") + "\r\n" + kDashes48 + Cell("0") + Cell("net0") +
       Cell("ether") + "\r\n" + kDashes48;
  return s;
}

// The subscriptions (name and option) node n's topology daemon took from
// process pid.
std::vector<std::string> Subscriptions(int n, pid_t pid) {
  std::vector<std::string> subs;
  std::istringstream in(Qddg::Cluster().log(n, "qdtsd_requests.log"));
  const std::string mine = " client " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("code 29 ", 0) != 0 || line.find(mine) == std::string::npos) continue;
    const size_t o = line.find("option "), c = line.find(" count ");
    subs.push_back(line.substr(o, c - o));
  }
  return subs;
}

// The database report of node n, as its stand-in daemon writes it.
std::regex SqlReport(int n) {
  const pid_t db = Qddg::Cluster().database_pid(n);
  return std::regex("Start mode:\t\tstandalone\r\nComputer ID:\t\t-?[0-9]+\r\nInstance ID:\t\t" +
                    std::to_string(db) + "\r\nGroup name:\t\t\r\nQD_INSTALL_DIR:\t\t" +
                    qdtest::bin("..").substr(0, qdtest::bin("..").size() - 7) +
                    "\r\nQD_INSTANCE_DIR:\t" + Qddg::Cluster().node_dir(n) +
                    "\r\nLast restarted:\t\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}");
}
const char kGsAnswer[] =
    "\r\n\nStart of Snapshot Query Info:[^\r]*\nGROUP SERVICES CLIENT INFORMATION\n[^\r]*"
    "Domain Established by 1\n[^\r]*End of Snapshot Query Info\\.[ \n]*\r\n";

std::string DiagFile(int n, const char* name) {
  return Qddg::Cluster().node_dir(n) + "/diag/" + name;
}

// ---- the frame ----

void CommandLinesAndUsages() {
  const std::string all_usage =
      "QDQL\r\n" + DetailUsage("qdql") + "QDGL\r\n" + DetailUsage("qdgs") + "QDTS\r\n" + kTsUsage;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{},
       "Core Quadrel\r\nVersion 3.0\r\nBldlvl: " QDDG_TEST_BUILD_LEVEL "\r\n\r\n" + kGeneralUsage},
      {{"foo"}, kGeneralUsage},
      {{""}, kGeneralUsage},
      {{"qdgs", "qdts"}, DetailUsage("qdgs")},
      {{"QDGS", "HELP"}, DetailUsage("qdgs")},
      {{"qdgs", "monitor"}, kUnsupported + DetailUsage("qdgs")},
      {{"qdgs", "-foo"}, DetailUsage("qdgs")},
      {{"qdql", "monitor"}, kUnsupported + DetailUsage("qdql")},
      {{"QDTS", "detail"}, kUnsupported + kTsUsage},
      {{"qdts", "-foo"}, kTsUsage},
      {{"all", "-node"},
       "Global flags are not supported\r\n" + kGeneralUsage + "\nComponent\r\n" + all_usage},
      {{"all", "bogus"}, kGeneralUsage + "\nComponent\r\n" + all_usage},
      {{"all", "help"}, DetailUsage("qdql") + DetailUsage("qdgs") + kTsUsage},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(1, c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.code, 0) << what;
    EXPECT_EQ(r.out, c.out) << what;
  }
}

// ---- topology ----

void TopologySummary() {
  Tool plain(1, {"qdts"});
  EXPECT_EQ(plain.wait(), 0);
  EXPECT_EQ(plain.out(), TsSummary());
  EXPECT_EQ(Subscriptions(1, plain.pid()), std::vector<std::string>{});
  Tool node(1, {"qdts", "-node"});
  EXPECT_EQ(node.wait(), 0);
  EXPECT_EQ(node.out(), TsSummary());
  EXPECT_EQ(Subscriptions(1, node.pid()), std::vector<std::string>{"option 7 name all nodes"});
}

void TopologyMonitor() {
  gsd_cluster::cluster& c = Qddg::Cluster();
  Tool all(1, {"qdts", "monitor"}, "qddg_quick");
  Tool adapters(1, {"qdts", "MONITOR", "-adapter"}, "qddg_quick");
  ASSERT_TRUE(all.wait_out("Group name:\tall nodes\r\n"));
  ASSERT_TRUE(adapters.wait_out("Group name:\tall adapters\r\n"));
  EXPECT_EQ(Subscriptions(1, all.pid()),
            (std::vector<std::string>{"option 7 name all adapters", "option 7 name all nodes"}));
  EXPECT_EQ(Subscriptions(1, adapters.pid()),
            std::vector<std::string>{"option 7 name all adapters"});

  const std::string node_death =
      "Event:\t1\tHb_Death \r\nGroup name:\tall nodes\r\nGroup type:\tHb_Node_Group \r\n\r\n"
      "Nodes:\r\n3\r\n\r\n" +
      kDashes48;
  const std::string adapter_death =
      "Event:\t1\tHb_Death \r\nGroup name:\tall adapters\r\nGroup type:\tHb_Adapter_Group \r\n"
      "\r\n\r\n" +
      kDashes48;
  ASSERT_TRUE(c.stop_beats(3));
  EXPECT_TRUE(all.wait_out(node_death));
  EXPECT_TRUE(all.wait_out(adapter_death));
  EXPECT_TRUE(adapters.wait_out(adapter_death));
  const std::string update =
      "Event:\t128\tHb_Config_Update \r\nGroup name:\tHb_Config_Group\r\n"
      "Group type:\tHb_Node_Group \r\n\r\n" +
      kDashes48;
  ASSERT_TRUE(c.qdtsctl(1, "reload"));
  EXPECT_TRUE(all.wait_out(update));

  // SIGINT, then node 3's return ends the waits at once.
  const auto start = std::chrono::steady_clock::now();
  kill(all.pid(), SIGINT);
  kill(adapters.pid(), SIGINT);
  EXPECT_TRUE(all.wait_out("Closing...\r\n"));
  EXPECT_TRUE(adapters.wait_out("Closing...\r\n"));
  ASSERT_TRUE(c.start_beats(3));
  EXPECT_EQ(all.wait(12000), 1);
  EXPECT_EQ(adapters.wait(12000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));

  const std::string out = all.out();
  const std::string head = TsSummary() + "\r\nEVENTS\r\n\r\n";
  ASSERT_EQ(out.substr(0, head.size()), head);
  // Each subscription's new group first: the adapters' with their members.
  const std::regex adapter_group(
      "Event:\t4\tHb_New_Group \r\nGroup name:\tall adapters\r\nGroup type:\tHb_Adapter_Group \r\n"
      "\r\nGroup id:\t[0-9]+\r\nIncarnation:\t[0-9]+\r\nGroup "
      "status:\tHb_Group_(Stable|Unstable)\r\n"
      "Group leader:\t[0-9]+\r\n\r\nADAPTER GROUP MEMBERS\r\n\r\nAdapter id\tIncarnation\r\n"
      "1\t\t[0-9]+\r\n2\t\t[0-9]+\r\n3\t\t[0-9]+\r\n\r\n-{48}\r\n");
  EXPECT_TRUE(std::regex_search(out, adapter_group)) << out;
  EXPECT_NE(
      out.find("Event:\t4\tHb_New_Group \r\nGroup name:\tall nodes\r\nGroup type:\tHb_Node_Group "
               "\r\n\r\nNodes:\r\n1\r\n2\r\n3\r\n\r\n" +
               kDashes48),
      std::string::npos)
      << out;
  EXPECT_LT(out.find(node_death), out.find(update));
  EXPECT_EQ(adapters.out().find("all nodes"), std::string::npos);
  // Nothing but whole events and "Closing..." after the head.
  const std::regex tail(
      "(Event:[^\n]*\n(Group[^\n]*\n|[^E\n][^\n]*\n|\r\n)*-{48}\r\n|Closing\\.\\.\\.\r\n)*");
  EXPECT_TRUE(std::regex_match(out.substr(head.size()), tail)) << out;
}

// ---- group services ----

void GroupServices() {
  const Result summary = RunTool(1, {"qdgs"});
  EXPECT_EQ(summary.code, 0);
  EXPECT_TRUE(std::regex_match(summary.out, std::regex(kGsAnswer))) << summary.out;

  const std::string file = DiagFile(1, "qdgs_info.db");
  unlink(file.c_str());
  const Result detail = RunTool(1, {"qdgs", "detail", "-ns", "-gr"});
  EXPECT_EQ(detail.code, 0);
  EXPECT_EQ(detail.out, "\r\nThe daemon writes the detailed report into " + file + "\r\n");
  // The daemon writes the sections asked for (name server, groups) after
  // the tool has gone.
  auto readable = [&](const char* table) {
    qdql_context* db = nullptr;
    if (qdql_database_open(&db, file.c_str(), static_cast<qdql_action_requested>(18),
                           qdql_process_scope) != 0)
      return false;
    qdql_relation* t = nullptr;
    const bool ok = qdql_table_new(&t, db, "select * from %i", table) == 0;
    if (t) qdql_table_delete(t);
    qdql_database_close(db);
    return ok;
  };
  // The daemon's database daemon creates the file when it opens it; an
  // open of ours before that would hold the file and fail the daemon's.
  struct stat st;
  EXPECT_TRUE(qdtest::wait_until([&] { return stat(file.c_str(), &st) == 0; }, kWait));
  EXPECT_TRUE(qdtest::wait_until([&] { return readable("Group_Info"); }, kWait));
  EXPECT_TRUE(readable("NameServer_Info"));
  EXPECT_FALSE(readable("Client_Info"));
}

// ---- the database ----

void Database() {
  const std::string file = DiagFile(1, "qdql_info.db");
  for (const auto& args : {std::vector<std::string>{"qdql"}, {"qdql", "-x"}, {"qdql", "detail"}}) {
    unlink(file.c_str());
    const Result r = RunTool(1, args);
    EXPECT_EQ(r.code, 0) << args.back();
    EXPECT_TRUE(std::regex_match(r.out, SqlReport(1))) << r.out;
    EXPECT_EQ(qdtest::exists(file), args.back() == "detail") << args.back();
  }
}

// ---- all ----

void All() {
  const Result summary = RunTool(1, {"all"});
  EXPECT_EQ(summary.code, 0);
  const std::string ts = TsSummary();
  ASSERT_GT(summary.out.size(), ts.size());
  EXPECT_EQ(summary.out.substr(summary.out.size() - ts.size()), ts);
  const std::string first = summary.out.substr(0, summary.out.size() - ts.size());
  const size_t gs = first.find("\r\n\nStart of Snapshot");
  ASSERT_NE(gs, std::string::npos) << first;
  EXPECT_TRUE(std::regex_match(first.substr(0, gs), SqlReport(1))) << first;
  EXPECT_TRUE(std::regex_match(first.substr(gs), std::regex(kGsAnswer))) << first;
  EXPECT_FALSE(qdtest::exists(DiagFile(1, "qdql_info.db")));

  const Result detail = RunTool(1, {"all", "detail"});
  EXPECT_EQ(detail.code, 0);
  ASSERT_EQ(detail.out.substr(0, kUnsupported.size()), kUnsupported);
  const std::string rest = detail.out.substr(kUnsupported.size());
  ASSERT_GT(rest.size(), kTsUsage.size());
  const std::string gs_detail =
      "\r\nThe daemon writes the detailed report into " + DiagFile(1, "qdgs_info.db") + "\r\n";
  ASSERT_GT(rest.size(), kTsUsage.size() + gs_detail.size());
  EXPECT_EQ(rest.substr(rest.size() - kTsUsage.size() - gs_detail.size(), gs_detail.size()), gs_detail);
  EXPECT_TRUE(std::regex_match(rest.substr(0, rest.size() - kTsUsage.size() - gs_detail.size()),
                               SqlReport(1)))
      << rest;
  EXPECT_EQ(rest.substr(rest.size() - kTsUsage.size()), kTsUsage);
  EXPECT_TRUE(qdtest::exists(DiagFile(1, "qdql_info.db")));
}

void AllMonitor() {
  const std::string ts = TsSummary();
  Tool monitor(1, {"all", "monitor"});
  const std::string head = kUnsupported + kUnsupported + DetailUsage("qdql") + DetailUsage("qdgs") +
                           ts + "\r\nEVENTS\r\n\r\n";
  ASSERT_TRUE(monitor.wait_out("Group name:\tall nodes\r\n"));
  kill(monitor.pid(), SIGINT);
  EXPECT_TRUE(monitor.wait_out("Closing...\r\n"));
  ASSERT_TRUE(Qddg::Cluster().qdtsctl(1, "reload"));
  EXPECT_EQ(monitor.wait(12000), 1);
  EXPECT_EQ(monitor.out().substr(0, head.size()), head);
}

// ---- interrupts in the first parts of "all", lost daemons (last: it
// takes daemons away) ----

// SIGINT while "all" waits in its database part (node 2's database daemon
// stopped), then in its group services part (node 3's qdgsd stopped).
void InterruptsWhileBlocked(gsd_cluster::cluster& c, pid_t db2) {
  ASSERT_EQ(kill(db2, SIGSTOP), 0);
  Tool in_sql(2, {"all"});
  ASSERT_TRUE(in_sql.wait_catches(SIGINT));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(in_sql.pid(), SIGINT);
  EXPECT_EQ(in_sql.wait(3000), 1);
  EXPECT_EQ(in_sql.out(), "Closing...\r\n");
  kill(db2, SIGCONT);

  // The group services part waits for node 3's stopped daemon.
  ASSERT_TRUE(c.stop_daemon(3));
  Tool in_gs(3, {"all"});
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return in_gs.out().find("Last restarted:") != std::string::npos; }, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(in_gs.pid(), SIGINT);
  EXPECT_EQ(in_gs.wait(3000), 1);
  const std::string out = in_gs.out();
  ASSERT_GT(out.size(), 12u);
  EXPECT_EQ(out.substr(out.size() - 12), "Closing...\r\n");
  EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - 12), SqlReport(3))) << out;
}

void InterruptsAndLostDaemons() {
  gsd_cluster::cluster& c = Qddg::Cluster();
  const pid_t db2 = c.database_pid(2);
  // ThreadSanitizer holds a signal back while the thread it lands on stays
  // blocked in a call: the interrupts of a tool waiting on a stopped daemon
  // are left to the other builds there.
  if (!kThreadSanitizer) InterruptsWhileBlocked(c, db2);

  // Lost daemons: the exception's text form, exit 2.
  ASSERT_TRUE(c.kill_daemon(3));
  const Result gs = RunTool(3, {"qdgs"});
  EXPECT_EQ(gs.code, 2);
  EXPECT_TRUE(std::regex_match(
      gs.out, std::regex("exc '[^']*qddg_gs\\.cpp' [0-9]+ [0-9]+ 'unmapped GVK error'\r\n")))
      << gs.out;
  ASSERT_EQ(kill(db2, SIGKILL), 0);
  const Result sql = RunTool(2, {"qdql"});
  EXPECT_EQ(sql.code, 2);
  EXPECT_TRUE(std::regex_match(
      sql.out,
      std::regex("exc '[^']*qddg_sql\\.cpp' [0-9]+ 537067522 'exc_postcondition_failed'\r\n")))
      << sql.out;
}

// Two cases of one cluster each (a cluster comes up in one to five
// seconds): the reports, then the monitor, the interrupts and the lost
// daemons, which end with daemons taken away.
TEST_F(Qddg, Reports) {
  for (auto [name, fn] : {std::pair<const char*, void (*)()>{"usages", CommandLinesAndUsages},
                          {"topology", TopologySummary},
                          {"group services", GroupServices},
                          {"database", Database},
                          {"all", All}}) {
    SCOPED_TRACE(name);
    fn();
  }
}

TEST_F(Qddg, MonitorAndInterrupts) {
  for (auto [name, fn] : {std::pair<const char*, void (*)()>{"monitor", TopologyMonitor},
                          {"all monitor", AllMonitor},
                          {"interrupts and lost daemons", InterruptsAndLostDaemons}}) {
    SCOPED_TRACE(name);
    fn();
  }
}

}  // namespace
