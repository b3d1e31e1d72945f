// qdrm over the topology client: three node processes (qdrm_node) take
// their node numbers and routes from their nodes' topology daemons (the
// stand-in qdtsd, heartbeating on 127.0.0.2 to .4) and exchange reliable
// messages through a shim that drops 20% and duplicates 5% of them.  A node
// whose processes are killed loses its route at the others; once it is
// back, delivery resumes where it stopped.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdrm_node_process.h"
#include "qdrm_test_util.h"
#include "qdtest.h"
#include "qdts_test_util.h"
#include "qdwin/node.h"

namespace {

using qdrm_test::node_process;
using qdrm_test::stats;

constexpr int kNodes = 3;
constexpr const char* kServer = "qdrm_topology";

class OverTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    heartbeat_port_ = qdts_test::free_udp_port();
    const uint16_t port = qdrm_test::free_udp_port({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ASSERT_GT(heartbeat_port_, 0);
    ASSERT_NE(port, 0);
    ASSERT_NE(port, heartbeat_port_);
    services_ = qdwin::instance_dir() + "/services";
    std::ofstream(services_) << "qdrm " << port << "/udp\n";
    for (int n = 0; n < kNodes; ++n) {
      dirs_[n] = qdtest::node_dir("node" + std::to_string(n));
      const std::string saved = qdwin::instance_dir();
      ::setenv("QD_INSTANCE_DIR", dirs_[n].c_str(), 1);
      qdts_test::write_settings(kServer);
      ::setenv("QD_INSTANCE_DIR", saved.c_str(), 1);
    }
    for (int n = 0; n < kNodes; ++n) start_node(n);
  }

  void TearDown() override {
    for (auto& n : nodes_)
      if (n) n->send("quit");
    for (auto& n : nodes_) n.reset();
    for (pid_t& p : daemons_) stop_daemon(p);
  }

  void start_node(int n) {
    daemons_[n] = qdts_test::start_standin(
        dirs_[n], qdts_test::standin_conf(kServer, n, kNodes, 1, 2, heartbeat_port_, 200, 4),
        kServer);
    ASSERT_GT(daemons_[n], 0);
    nodes_[n] = std::make_unique<node_process>(
        n, services_,
        std::vector<std::string>{"--topology", "qdts", "--nodes", "3", "--service", "qdrm",
                                 "--scale", "1000", "--drop", "20", "--dup", "5"});
    ASSERT_TRUE(nodes_[n]->ready()) << "node " << n;
  }

  static void stop_daemon(pid_t& p) {
    if (p <= 0) return;
    ::kill(p, SIGKILL);
    qdtest::wait_child(p, 10000);
    p = -1;
  }

  bool wait_for(const std::function<bool(const std::vector<stats>&)>& done, int limit_ms,
                std::vector<stats>* last) {
    return qdrm_test::wait_for_stats(nodes_, done, limit_ms, last);
  }

  int heartbeat_port_ = 0;
  std::string services_;
  std::string dirs_[kNodes];
  pid_t daemons_[kNodes] = {-1, -1, -1};
  std::unique_ptr<node_process> nodes_[kNodes];
};

TEST_F(OverTopology, MessagesFollowTheRoutesAndResumeAfterANodeRestarts) {
  constexpr long kPerPair = 1000;
  for (int i = 0; i < kNodes; ++i)
    for (int j = 0; j < kNodes; ++j)
      if (i != j) nodes_[i]->send("send " + std::to_string(j) + " " + std::to_string(kPerPair));
  std::vector<stats> s;
  ASSERT_TRUE(wait_for(
      [&](const std::vector<stats>& all) {
        for (const stats& n : all)
          if (n.at("acked") != 2 * kPerPair) return false;
        return true;
      },
      120000, &s));
  for (int i = 0; i < kNodes; ++i)
    for (int j = 0; j < kNodes; ++j) {
      if (i == j) continue;
      const std::string k = std::to_string(j);
      EXPECT_EQ(s[i]["d" + k], kPerPair) << j << "->" << i;
      EXPECT_EQ(s[i]["e" + k], 0) << j << "->" << i;
    }

  // Node 2 dies with its topology daemon while node 0 sends to it.
  nodes_[2]->kill9();
  nodes_[2].reset();
  stop_daemon(daemons_[2]);
  nodes_[0]->send("send 2 200");
  ::usleep(1500000);  // longer than the daemons' detection time
  start_node(2);
  nodes_[2]->send("send 0 200");
  ASSERT_TRUE(wait_for(
      [](const std::vector<stats>& all) {
        return all[0].at("waiting") == 0 && all[2].at("waiting") == 0 && all[0].at("d2") == 1200;
      },
      120000, &s));
  EXPECT_EQ(s[2]["e0"], 0);
  EXPECT_EQ(s[2]["f0"] + s[2]["d0"], kPerPair + 200);
  EXPECT_EQ(s[0]["e2"], 0);
  EXPECT_EQ(s[0]["acked"], 2 * kPerPair + 200);
  EXPECT_EQ(s[0]["failed"], 0);
}

}  // namespace
