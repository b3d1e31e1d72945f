// Three switch services and a console, each in a network namespace of its
// own on the loopback plan (nodes at 127.0.0.2 to 127.0.0.4, the console at
// 127.0.0.5), the switch manager stand-ins sharing one fabric: a broadcast
// hello, a fabric started through node 1 and passed on to the others, a
// Monitor passed on, and what a console cannot make the nodes do (a forged
// Monitor, a foreign origin); the fabric names a passed-on Monitor and
// EndMonitor are matched with; and a console on a node itself (127.0.0.1
// stays on each namespace's lo).  Needs root; skips with the reason otherwise.
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/fsd_protocol.h"
#include "fsd_node.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

using namespace fsd;

constexpr int kNodes = 3;
const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

using fsdtest::occurrences;

uint32_t host_address(const char* dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class SwitchFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns_cluster::unavailable(); !why.empty()) GTEST_SKIP() << "namespaces: " << why;
    std::string error;
    ASSERT_TRUE(cluster_.start_loopback_with_localhost({kAddresses, kAddresses + 4}, &error)) << error;
    const std::string fabric = fsdtest::shared_fabric_dir();
    for (int k = 1; k <= kNodes; ++k) {
      nodes_.push_back(std::make_unique<fsdtest::switch_node>(
          "NODE" + std::to_string(k), kAddresses[k - 1], fsdtest::switch_node_options{2, fabric, 1000}));
      const fsdtest::switch_node& n = *nodes_.back();
      registries_.push_back(std::make_unique<qdtest::held_child>(
          qdtest::bin("ntnoded"), std::vector<std::string>{}, n.instance() + "/ntnoded.ready", n.env()));
      ASSERT_TRUE(registries_.back()->ok());
      ASSERT_EQ(n.install_service(static_cast<uint32_t>(k), "FAB1"), "");
      ASSERT_GT(cluster_.spawn(k, n.service_argv(100), n.instance() + "/meshwatch.out", false), 0);
    }
    for (int k = 1; k <= kNodes; ++k)
      ASSERT_TRUE(qdtest::wait_until([&] { return occurrences(log(k), "Receiving on port 6745. \n") == 1; }, 15000))
          << log(k);
    // Every node's status names the three nodes (heartbeats every second).
    ::sleep(2);
  }
  void TearDown() override { cluster_.stop(); }

  std::string log(int k) { return qdtest::read_file(nodes_[k - 1]->instance() + "/log/MESHWTCH.LOG"); }

  netns_cluster cluster_;
  std::vector<std::unique_ptr<fsdtest::switch_node>> nodes_;
  std::vector<std::unique_ptr<qdtest::held_child>> registries_;
};

TEST_F(SwitchFabricTest, BroadcastHelloStartFabricAndPassedOnMonitors) {
  {
    // A console on node 2 itself: its hello to 127.0.0.1 is answered with
    // exaddr 127.0.0.1.
    netns_cluster::thread_in inside(cluster_, 2);
    ASSERT_TRUE(inside.ok());
    fsdtest::test_console c("127.0.0.1");
    c.hello("127.0.0.1", 6745);
    std::vector<std::string> answers = c.receive(1000);
    ASSERT_EQ(answers.size(), 2u);
    for (const std::string& a : answers) {
      HelloResponse r;
      ASSERT_TRUE(decode_hello_response(a.data(), a.size(), &r));
      EXPECT_EQ(r.exaddr, 0x7F000001u);
      EXPECT_EQ(r.swaddr, host_address(kAddresses[1]));
      EXPECT_EQ(text_of(r.computername), "NODE2");
    }
  }
  netns_cluster::thread_in inside(cluster_, 4);  // the console's namespace
  ASSERT_TRUE(inside.ok());
  fsdtest::test_console c(kAddresses[3]);

  // A broadcast hello: two answers from each node.
  c.hello("255.255.255.255", 6745);
  std::vector<std::string> answers = c.receive(1000);
  ASSERT_EQ(answers.size(), 6u);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  uint16_t node1_port = 0;
  for (const std::string& a : answers) {
    HelloResponse r;
    ASSERT_TRUE(decode_hello_response(a.data(), a.size(), &r));
    seen.insert({r.exaddr, r.number});
    if (r.exaddr == host_address(kAddresses[0])) node1_port = r.port;
  }
  for (int k = 0; k < kNodes; ++k)
    for (uint32_t n = 1; n <= 2; ++n) EXPECT_EQ(seen.count({host_address(kAddresses[k]), n}), 1u) << k << " " << n;
  ASSERT_NE(node1_port, 0);

  // StartFabric through node 1: every node stores the same definition and
  // registers the console.
  FsdRequest start;
  start.type = kStartFabric;
  start.adapter = 1;
  start.Seq = 1;
  start.eventport = 0x1234;
  set_text(start.fabricname, "FAB1");
  set_text(start.sfd.fabricname, "FAB1");
  set_text(start.sfd.topologyname, "NODE8CHIP1");
  set_text(start.sfd.chip1data, "DRAWER1/A");
  FsdResponse started;
  std::string bytes = c.command(kAddresses[0], node1_port, start);
  ASSERT_TRUE(decode_fsd_response(bytes.data(), bytes.size(), &started)) << bytes.size();
  EXPECT_EQ(started.status, 0u);
  EXPECT_EQ(started.message.completion, static_cast<uint32_t>(kSuccess));
  const std::string sfd = qdtest::read_file(nodes_[0]->instance() + "/top/FAB1.NODE8CHIP1.sfd");
  EXPECT_EQ(sfd.size(), kSfdSize);
  for (int k = 2; k <= kNodes; ++k) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return qdtest::read_file(nodes_[k - 1]->instance() + "/top/FAB1.NODE8CHIP1.sfd") == sfd; }, 5000))
        << k;
    EXPECT_NE(log(k).find("Receive Monitor request packet form 127.0.0.2 \n"), std::string::npos) << log(k);
  }

  // A Monitor through node 1 registers the console on nodes 2 and 3: an
  // event of node 3's adapter 1 reaches it.
  FsdRequest monitor;
  monitor.type = kMonitor;
  monitor.adapter = 1;
  monitor.Seq = 2;
  monitor.eventport = c.port();
  bytes = c.command(kAddresses[0], node1_port, monitor);
  EXPECT_EQ(bytes.size(), kFsdResponseSize);
  for (int k = 2; k <= kNodes; ++k)
    EXPECT_TRUE(qdtest::wait_until([&] { return occurrences(log(k), "Receive Monitor request packet form") == 2; }, 5000))
        << log(k);
  std::string out;
  c.drain();
  ASSERT_EQ(nodes_[2]->meshmgrctl(0, {"message", "NODECHANGE"}, &out), 0) << out;
  std::vector<std::string> events = c.receive(1000);
  ASSERT_EQ(events.size(), 1u);
  MeshmgrResponse ev;
  ASSERT_TRUE(decode_event_record(events[0].data(), events[0].size(), &ev));
  EXPECT_EQ(ev.msgtype, static_cast<uint32_t>(kNodeChange));

  // A Monitor forged by the console registers nothing anywhere.
  FsdRequest forged = monitor;
  forged.consoleaddr = host_address("127.0.0.99");
  forged.fwdflags = kFwdStoreSfd;
  set_text(forged.fabricname, "FAB1");
  set_text(forged.sfd.fabricname, "..");
  unsigned char raw[kFsdRequestSize];
  encode_fsd_request(forged, raw);
  c.datagram("255.255.255.255", 6745, std::string(reinterpret_cast<char*>(raw), sizeof raw));
  // A hello whose origin names another host is answered to its sender.
  c.drain();
  c.hello(kAddresses[0], 6745, host_address("127.0.0.77"));
  EXPECT_EQ(c.receive(1000).size(), 2u);
  for (int k = 1; k <= kNodes; ++k) EXPECT_EQ(log(k).find("127.0.0.99 added"), std::string::npos) << log(k);

  // The names a passed-on request is matched with: a Monitor the
  // registry's fabric name, an EndMonitor the status's.  Node 3's registry
  // now names FAB7 for adapter 1, its status still FAB1.
  ASSERT_EQ(nodes_[2]->install_service(3, "FAB7"), "");
  FsdRequest second = monitor;
  second.Seq = 3;
  second.eventport = static_cast<uint16_t>(c.port() + 1);
  EXPECT_EQ(c.command(kAddresses[0], node1_port, second).size(), kFsdResponseSize);
  EXPECT_TRUE(qdtest::wait_until([&] { return occurrences(log(2), "Receive Monitor request packet form") == 3; }, 5000))
      << log(2);
  EXPECT_EQ(occurrences(log(3), "Receive Monitor request packet form"), 2u) << "FAB1 is not node 3's registry name";
  FsdRequest end = monitor;
  end.type = kEndMonitor;
  end.Seq = 4;
  EXPECT_EQ(c.command(kAddresses[0], node1_port, end).size(), kFsdResponseSize);
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return occurrences(log(3), "removed from Interested Parties list for adapter 1") == 1; }, 5000))
      << log(3);
  c.drain();
  ASSERT_EQ(nodes_[2]->meshmgrctl(0, {"message", "NODECHANGE"}, &out), 0) << out;
  EXPECT_TRUE(c.receive(500).empty()) << "node 3 no longer sends the console its events";
}

}  // namespace
