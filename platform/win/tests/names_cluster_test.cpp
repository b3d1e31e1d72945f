// Node names on a three-node cluster of the harness (NODE1 to NODE3 on
// 127.0.0.1 to .3, each with its ntnoded): every node's own name, lookups
// by name and address through the hosts table, and which servers answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/netapi.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

using namespace qdwin;

class NamesCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    gsd_cluster::options o;
    o.nodes = 3;
    o.nt_nodes = true;
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
  }

  // What node n's processes see, in a child process with its environment:
  // "own-name computer-name NODE3's-address name-of-127.0.0.2".
  std::string seen_on(int n) {
    const std::string out = cluster_->directory() + "/seen" + std::to_string(n);
    const pid_t child = qdtest::fork_child([&] {
      setenv("QD_INSTANCE_DIR", cluster_->node_dir(n).c_str(), 1);
      setenv("QD_NODE_ADDRESS", cluster_->address(n).c_str(), 1);
      setenv("QD_HOSTS_FILE", (cluster_->directory() + "/hosts").c_str(), 1);
      char host[16] = {};
      char computer[16] = {};
      uint32_t size = sizeof computer;
      uint32_t node3 = 0;
      std::string node2;
      if (qdwin::gethostname(host, sizeof host) != 0 || !GetComputerName(computer, &size) ||
          !qdwin::gethostbyname("NODE3", &node3) || !qdwin::gethostbyaddr(::inet_addr("127.0.0.2"), &node2))
        return 1;
      in_addr a;
      a.s_addr = node3;
      return qdtest::write_file(out, std::string(host) + " " + computer + " " + qdwin::inet_ntoa(a) + " " + node2)
                 ? 0
                 : 2;
    });
    EXPECT_EQ(qdtest::wait_child(child, 10000), 0) << "node " << n;
    return qdtest::read_file(out);
  }

  // NetServerGetInfo(server, 100) as node 1's processes see it.
  uint32_t server_info_on_node1(const char* server) {
    qdtest::env_guard env{"QD_INSTANCE_DIR", "QD_HOSTS_FILE", "QD_NODE_ADDRESS"};
    setenv("QD_INSTANCE_DIR", cluster_->node_dir(1).c_str(), 1);
    setenv("QD_NODE_ADDRESS", cluster_->address(1).c_str(), 1);
    setenv("QD_HOSTS_FILE", (cluster_->directory() + "/hosts").c_str(), 1);
    void* info = nullptr;
    const uint32_t rc = NetServerGetInfo(server, 100, &info);
    NetApiBufferFree(info);
    return rc;
  }

  std::unique_ptr<gsd_cluster::cluster> cluster_;
};

TEST_F(NamesCluster, EachNodeItsNameAndTheTableForTheOthers) {
  EXPECT_EQ(seen_on(1), "NODE1 NODE1 127.0.0.3 NODE2");
  EXPECT_EQ(seen_on(2), "NODE2 NODE2 127.0.0.3 NODE2");
  EXPECT_EQ(seen_on(3), "NODE3 NODE3 127.0.0.3 NODE2");

  EXPECT_EQ(server_info_on_node1("\\\\NODE2"), 0u);
  EXPECT_EQ(server_info_on_node1("node3"), 0u);
  EXPECT_EQ(server_info_on_node1("\\\\NODE9"), ERROR_BAD_NETPATH);
  cluster_->kill_ntnoded(2);
  EXPECT_EQ(server_info_on_node1("\\\\NODE2"), ERROR_BAD_NETPATH);
  EXPECT_EQ(server_info_on_node1("\\\\NODE3"), 0u);
}

}  // namespace
