// Three node processes (qdrm_node) on 127.0.0.2 to .4 exchange reliable
// messages over real UDP sockets through a shim that drops 20% and
// duplicates 5% of the datagrams sent: every message arrives exactly once
// and in order; a node killed with SIGKILL and started again is
// resynchronised and delivery resumes in both directions.
//
// The nodes' clocks run 1000 times faster than real time, so that the one
// second retransmission interval lasts a millisecond.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdrm_node_process.h"
#include "qdrm_test_util.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

using qdrm_test::node_process;
using qdrm_test::stats;
constexpr int kNodes = 3;
constexpr const char* kAddresses = "127.0.0.2,127.0.0.3,127.0.0.4";

std::string address(int i) { return "127.0.0." + std::to_string(i + 2); }

class Multinode : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = qdrm_test::free_udp_port({address(0), address(1), address(2)});
    ASSERT_NE(port, 0);
    services_ = qdwin::instance_dir() + "/services";
    std::ofstream(services_) << "qdrm " << port << "/udp\n";
    for (int i = 0; i < kNodes; ++i) start(i);
  }

  void start(int i) {
    const std::string node = std::to_string(i);
    nodes_[i] = std::make_unique<node_process>(
        i, services_,
        std::vector<std::string>{"--node", node, "--addresses", kAddresses, "--service", "qdrm",
                                 "--scale", "1000", "--drop", "20", "--dup", "5", "--seed", node});
    ASSERT_TRUE(nodes_[i]->ready()) << "node " << i;
  }

  void TearDown() override {
    for (auto& n : nodes_)
      if (n) n->send("quit");
    for (auto& n : nodes_) n.reset();
  }

  bool wait_for(const std::function<bool(const std::vector<stats>&)>& done, int limit_ms,
                std::vector<stats>* last) {
    return qdrm_test::wait_for_stats(nodes_, done, limit_ms, last);
  }

  std::string services_;
  std::unique_ptr<node_process> nodes_[kNodes];
};

TEST_F(Multinode, TenThousandMessagesPerPairArriveOnceAndInOrderDespiteLossAndDuplicates) {
  constexpr long kPerPair = 10000;
  for (int i = 0; i < kNodes; ++i)
    for (int j = 0; j < kNodes; ++j)
      if (i != j) nodes_[i]->send("send " + std::to_string(j) + " " + std::to_string(kPerPair));
  std::vector<stats> s;
  const bool done = wait_for(
      [&](const std::vector<stats>& all) {
        for (const stats& n : all)
          if (n.at("acked") != 2 * kPerPair || n.at("waiting") != 0) return false;
        return true;
      },
      240000, &s);
  ASSERT_EQ(s.size(), static_cast<size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    stats& n = s[i];
    EXPECT_EQ(n["acked"], 2 * kPerPair);
    EXPECT_EQ(n["failed"], 0);
    EXPECT_EQ(n["waiting"], 0);
    EXPECT_GT(n["dropped"], 0);
    EXPECT_GT(n["duplicated"], 0);
    EXPECT_EQ(n["forged"], 0);
    for (int j = 0; j < kNodes; ++j) {
      if (i == j) continue;
      const std::string k = std::to_string(j);
      EXPECT_EQ(n["d" + k], kPerPair) << "from " << j;
      EXPECT_EQ(n["e" + k], 0) << "from " << j;
      EXPECT_EQ(n["f" + k], 0) << "from " << j;
    }
  }
  EXPECT_TRUE(done);
}

TEST_F(Multinode, KilledNodeIsResynchronisedAfterItsRestartAndDeliveryResumes) {
  // Some traffic in both directions first, so that every pair has numbers.
  for (int i = 0; i < kNodes; ++i)
    for (int j = 0; j < kNodes; ++j)
      if (i != j) nodes_[i]->send("send " + std::to_string(j) + " 300");
  std::vector<stats> s;
  ASSERT_TRUE(wait_for(
      [](const std::vector<stats>& all) {
        for (const stats& n : all)
          if (n.at("acked") != 600) return false;
        return true;
      },
      60000, &s));

  // Kill node 2 while node 0 streams to it, then start it again.
  nodes_[0]->send("send 2 3000");
  ASSERT_TRUE(
      wait_for([](const std::vector<stats>& all) { return all[2].at("d0") >= 1000; }, 60000, &s));
  nodes_[2]->kill9();
  nodes_[2].reset();
  start(2);
  nodes_[1]->send("send 2 500");
  nodes_[2]->send("send 0 500");
  nodes_[2]->send("send 1 500");
  ASSERT_TRUE(wait_for(
      [](const std::vector<stats>& all) {
        return all[0].at("waiting") == 0 && all[1].at("waiting") == 0 &&
               all[2].at("waiting") == 0 && all[0].at("d2") == 800 && all[1].at("d2") == 800;
      },
      120000, &s));
  // The restarted node: node 0's stream resumed where the dead node left it
  // and runs to its end without gaps; node 1's continues after its 300.
  EXPECT_EQ(s[2]["e0"], 0);
  EXPECT_EQ(s[2]["f0"] + s[2]["d0"], 3300);
  EXPECT_GE(s[2]["f0"], 999);
  EXPECT_EQ(s[2]["e1"], 0);
  EXPECT_EQ(s[2]["f1"], 300);
  EXPECT_EQ(s[2]["d1"], 500);
  EXPECT_EQ(s[2]["acked"], 1000);
  // The survivors see the new incarnation's stream from 0, after the old one.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(s[i]["e2"], 0);
    EXPECT_EQ(s[i]["failed"], 0);
  }
  EXPECT_EQ(s[0]["acked"], 600 + 3000);
  EXPECT_EQ(s[1]["acked"], 600 + 500);
}

}  // namespace
