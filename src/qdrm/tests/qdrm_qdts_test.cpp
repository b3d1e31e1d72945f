// The default topology seam over the topology client qdts, against a
// topology daemon scripted in the test process: the own node number, the
// route of a node (the address qdrm sends to) and the addresses that may
// speak for a node.
#include <arpa/inet.h>

#include <memory>

#include <gtest/gtest.h>

#include "qdrm.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"
#include "qdtest_seam.h"
#include "qdts.h"
#include "qdts_test_util.h"

namespace {

constexpr const char* kServer = "qdrm_qdts_fake";

void ignore(PrmResult) {}

class QdtsTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    qdts_test::topology_layout layout;
    layout.my_node = 1;
    layout.nodes = 4;
    layout.per_node = 2;
    layout.missing = {6, 7};  // node 3 has no adapter
    qdts_test::write_settings(kServer);
    daemon_ = std::make_unique<qdts_test::fake_daemon>(kServer, qdts_test::config_message(layout),
                                                       layout.nodes);
  }
  void TearDown() override {
    hb_terminate();
    daemon_.reset();
  }
  std::unique_ptr<qdts_test::fake_daemon> daemon_;
};

TEST_F(QdtsTopology, NodeNumberAddressesAndRoutes) {
  qdrm_topology* t = qdrm_topology_default();
  short me = -1;
  int error = 0;
  ASSERT_TRUE(t->my_node(&me, &error)) << error;
  EXPECT_EQ(me, 1);

  struct item {
    short node;
    uint32_t address;
    bool has;
  };
  const item items[] = {
      {2, qdts_test::adapter_address(4), true},   {2, qdts_test::adapter_address(5), true},
      {2, qdts_test::adapter_address(3), false},  {0, qdts_test::adapter_address(0), true},
      {3, qdts_test::adapter_address(6), false},  {9, qdts_test::adapter_address(0), false},
      {-1, qdts_test::adapter_address(0), false},
  };
  for (const item& i : items) EXPECT_EQ(t->node_has_address(i.node, i.address), i.has) << i.node;

  uint32_t route[11];
  short count = 0;
  daemon_->set_sequence(5, 5);
  daemon_->write_entry(2, 5, 1, 0, qdrm_test::ip("127.0.0.4"));
  ASSERT_TRUE(t->ip_route(2, route, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(route[0], qdrm_test::ip("127.0.0.4"));
  // A stale entry, a route that is not an IP route, and an empty one.
  daemon_->write_entry(0, 4, 1, 0, qdrm_test::ip("127.0.0.2"));
  EXPECT_FALSE(t->ip_route(0, route, &count));
  daemon_->write_entry(0, 5, 1, 1, qdrm_test::ip("127.0.0.2"));
  EXPECT_FALSE(t->ip_route(0, route, &count));
  daemon_->write_entry(0, 5, 0, 0, 0);
  EXPECT_FALSE(t->ip_route(0, route, &count));
}

TEST_F(QdtsTopology, InitTakesTheNodeNumberFromTheTopologyClient) {
  qdrm_test::fake_hub hub;
  qdrm_test::fake_net net(hub, qdrm_test::ip("127.0.0.3"));
  qdtest::scoped_seam<qdrm_net> use_net(qdrm_net_set, &net);
  int s = -1;
  EXPECT_EQ(PrmInit("5000", ignore, &s), 0);
  EXPECT_EQ(PrmSendTo(1, "x", 1, 1, 0), -1);  // node 1 is this node
  EXPECT_EQ(PrmErrno, PRM_E_SELF);
}

}  // namespace
