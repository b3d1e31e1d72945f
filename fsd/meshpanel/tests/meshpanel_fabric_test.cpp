// The console (meshpanel_cli) against real switch services: meshwatch on
// node02 to node04 (127.0.0.2 to 127.0.0.4), each in a network namespace of
// its own with a switch manager stand-in sharing one fabric, the console at
// 127.0.0.5 in a fourth.  One run through a console's day: discovery, the
// Monitor a selection sends, a configured fabric started, two secondaries
// fenced, an injected ERROR event, then the primary's service killed.
// Needs root; skips with the reason otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd_node.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

using namespace fsd;
using fsdtest::occurrences;

constexpr int kNodes = 3;
const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr const char* kConsole = "127.0.0.5";

class ConsoleFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns_cluster::unavailable(); !why.empty()) GTEST_SKIP() << "namespaces: " << why;
    std::string error;
    ASSERT_TRUE(cluster_.start_loopback_with_localhost({kAddresses, kAddresses + 4}, &error)) << error;
    const std::string fabric = fsdtest::shared_fabric_dir();
    for (int k = 1; k <= kNodes; ++k) {
      // The switch manager stand-in numbers a fabric's nodes in the order
      // they join: node02 is switch node 0, node03 1, node04 2 (started one
      // after the other); adapter 1 is on fabric F1, adapter 2 has no
      // fabric name.
      nodes_.push_back(std::make_unique<fsdtest::switch_node>(
          "node0" + std::to_string(k + 1), kAddresses[k - 1], fsdtest::switch_node_options{2, fabric, 1000}));
      const fsdtest::switch_node& n = *nodes_.back();
      registries_.push_back(std::make_unique<qdtest::held_child>(
          qdtest::bin("ntnoded"), std::vector<std::string>{}, n.instance() + "/ntnoded.ready", n.env()));
      ASSERT_TRUE(registries_.back()->ok());
      ASSERT_EQ(n.install_service(static_cast<uint32_t>(k - 1), "F1"), "");
      services_.push_back(cluster_.spawn(k, n.service_argv(100), n.instance() + "/meshwatch.out", false));
      ASSERT_GT(services_.back(), 0);
      ASSERT_TRUE(qdtest::wait_until([&] { return occurrences(log(k), "Receiving on port 6745. \n") == 1; }, 15000))
          << log(k);
    }
  }
  void TearDown() override { cluster_.stop(); }

  std::string log(int k) { return qdtest::read_file(nodes_[k - 1]->instance() + "/log/MESHWTCH.LOG"); }
  // The console's next output line holding text (all lines kept in out_).
  std::string expect(const std::string& text, int ms = 15000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && cli_->next_line(line, ms) == qdtest::line_child::got_line) {
      out_ += line + "\n";
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  // meshpanel_cli in the console's namespace (forked from a thread inside
  // it), its instance directory dir.
  void start_console(const std::string& dir) {
    netns_cluster::thread_in inside(cluster_, 4);
    ASSERT_TRUE(inside.ok());
    out_.clear();
    cli_ = std::make_unique<qdtest::line_child>(
        qdtest::test_bin("meshpanel_cli"), std::vector<std::string>{"--lang", "9"},
        std::vector<std::string>{"QD_INSTANCE_DIR=" + dir, std::string("QD_NODE_ADDRESS=") + kConsole});
    cluster_.adopt(cli_->pid());
  }
  // Ends the console: its trace file's text.
  std::string end_console(const std::string& dir) {
    cli_->send("answer ok");
    cli_->send("end");
    EXPECT_FALSE(expect("closed").empty()) << out_;
    EXPECT_EQ(qdtest::wait_child(cli_->pid(), 5000), 0);
    const std::string trace = qdtest::read_file(dir + "/AgentAPI." + std::to_string(cli_->pid()));
    // scripts/run-console-demo shows what each console printed and traced,
    // and node02's service log.
    if (const char* demo = std::getenv("QD_CONSOLE_DEMO_DIR")) {
      const std::string n = std::to_string(++consoles_);
      qdtest::write_file(std::string(demo) + "/console" + n + ".out", out_);
      qdtest::write_file(std::string(demo) + "/console" + n + ".AgentAPI", trace);
      qdtest::write_file(std::string(demo) + "/node02.MESHWTCH.LOG", log(1));
    }
    return trace;
  }

  netns_cluster cluster_;
  std::vector<std::unique_ptr<fsdtest::switch_node>> nodes_;
  std::vector<std::unique_ptr<qdtest::held_child>> registries_;
  std::vector<pid_t> services_;
  std::unique_ptr<qdtest::line_child> cli_;
  std::string out_;
  int consoles_ = 0;
};

TEST_F(ConsoleFabricTest, DiscoveryStartMonitorFenceEventAndALostPrimary) {
  const std::string console = qdtest::node_dir("node01");
  ASSERT_EQ(::chdir(console.c_str()), 0);  // the trace file's folder
  const std::string added = std::string(kConsole) + " added to Interested Parties list for adapter 1";

  // The first console: discovery, then F1 configured and started.
  // Adapter 2 of each node has no fabric name (hint 7); F1's adapters
  // make the fabric (hints 3, 5).
  start_console(console);
  ASSERT_FALSE(expect("ready").empty());
  cli_->send("discover 3 2");
  ASSERT_FALSE(expect("hint 7 unassigned 3").empty()) << out_;
  EXPECT_NE(out_.find("hint 3 fabric F1 state 3"), std::string::npos) << out_;
  EXPECT_NE(out_.find("hint 5 fabric F1 state 3"), std::string::npos) << out_;
  cli_->send("configure F1 NODE8CHIP1.TOP SWD1/A 1");
  ASSERT_FALSE(expect("configure ok").empty()) << out_;
  cli_->send("start F1 node02[1]");
  ASSERT_FALSE(expect("hint 5 fabric F1 state 7").empty()) << out_;
  ASSERT_FALSE(expect("StartFabric SUCCESS.").empty()) << out_;
  ASSERT_FALSE(expect("hint 5 fabric F1 state 8").empty()) << out_;
  EXPECT_TRUE(qdtest::wait_until([&] { return occurrences(log(1), added) == 1; }, 5000)) << log(1);
  std::string ctl;
  ASSERT_EQ(nodes_[0]->meshmgrctl(0, {"requests"}, &ctl), 0) << ctl;
  EXPECT_NE(ctl.find("backupadapter=4294967295"), std::string::npos) << "the default backup\n" << ctl;
  end_console(console);

  // A second console finds F1 active with a reachable primary (state 6);
  // selecting it sends Monitor and the service registers the console.
  start_console(console);
  ASSERT_FALSE(expect("ready").empty());
  cli_->send("discover 3 2");
  ASSERT_FALSE(expect("hint 5 fabric F1 state 6").empty()) << out_;
  cli_->send("select F1");
  ASSERT_FALSE(expect("Monitor SUCCESS.").empty()) << out_;
  cli_->send("state F1");
  ASSERT_FALSE(expect("state F1 8").empty()) << out_;
  EXPECT_TRUE(qdtest::wait_until([&] { return occurrences(log(1), added) == 2; }, 5000)) << log(1);

  // An ERROR event: 2002 with one integer is the message's text; with two
  // arguments it is not found.
  ASSERT_EQ(nodes_[0]->meshmgrctl(0, {"error", "2002", "5"}, &ctl), 0) << ctl;
  ASSERT_FALSE(expect("Node number 5 is already offline.").empty()) << out_;
  ASSERT_EQ(nodes_[0]->meshmgrctl(0, {"error", "2002", "5", "6"}, &ctl), 0) << ctl;
  ASSERT_FALSE(expect("message id (2002) could not be found").empty()) << out_;

  // Two secondaries fenced.
  cli_->send("fence F1 1,2");
  ASSERT_FALSE(expect("Offline SUCCESS.").empty()) << out_;
  // A refresh of the monitored fabric: status query 11, answered by the
  // primary (transition 23).
  cli_->send("refresh");
  ASSERT_FALSE(expect("hint 5 fabric F1 state 7").empty()) << out_;
  ASSERT_FALSE(expect("hint 5 fabric F1 state 8").empty()) << out_;

  // The primary's service dies: a refresh gets CONNECTERR and the box.
  cluster_.kill9(services_[0]);
  cli_->send("refresh");
  ASSERT_FALSE(expect("box We lost contact with the primary NODE02 [1] of the fabric F1. You could wait for the "
                      "backup to take over or start the fabric with a new primary.")
                   .empty())
      << out_;
  const std::string trace = end_console(console);
  for (const std::string& line :
       {std::string("Send Hello request to  port = 6745"), std::string("Receiving Hello responses on port "),
        std::string("Found active communications interface using address ") + kConsole,
        std::string("Fabric F1 change status from Pending to Active Not Monitored by receive the transition 4"),
        std::string("Fabric F1 change status from Pending to Active Monitored by receive the transition 23"),
        std::string("Error Command Complete status = CONNECTERR")})
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  // Every line of the trace, of every thread, in the one form.
  const std::regex form(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d+ -  thread = \d+ \S+ :::.* )");
  for (size_t from = 0, end; (end = trace.find('\n', from)) != std::string::npos; from = end + 1)
    EXPECT_TRUE(std::regex_match(trace.substr(from, end - from), form)) << trace.substr(from, end - from);
}

}  // namespace
