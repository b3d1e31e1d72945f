// The name server between real daemons: five qdgsd started in random order
// form one domain whose name server is the lowest node, and every other
// daemon becomes a certain member of it.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 5;
// The election waits up to its coronation time (20 s) and grovels back off
// up to 60 s between tries: generous for a loaded machine.
constexpr int kSettle = 180000;

struct FiveDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = kNodes;
    o.daemon = qdtest::bin("qdgsd");
    o.start_daemons = false;  // the case starts them in its own order
    return o;
  }
};
using NsDomain = GsdClusterFixture<FiveDaemons>;

TEST_F(NsDomain, DaemonsStartedInRandomOrderSettleWithTheLowestNodeAsNameServer) {
  gsd_cluster::cluster& c = Cluster();
  std::vector<int> order;
  for (int n = 1; n <= kNodes; ++n) order.push_back(n);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::shuffle(order.begin(), order.end(), random);
  std::string started;
  for (int n : order) started += " " + std::to_string(n);
  std::cout << "start order:" << started << " (seed " << seed << ")\n";
  std::uniform_int_distribution<int> pause(0, 500000);
  for (int n : order) {
    ASSERT_TRUE(c.start_daemon(n, false)) << n;
    usleep(static_cast<useconds_t>(pause(random)));
  }
  // The first certainty of each daemon is its readiness report.
  for (int n = 1; n <= kNodes; ++n) ASSERT_TRUE(c.wait_ready(n, kSettle)) << "node " << n;

  // Node 1, incarnation 42, is the name server; the others are its members.
  EXPECT_EQ(c.count(1, "qdgsd.log", "We (1.42) have entered the kBecomeNS state, and become NS!"),
            1);
  for (int n = 2; n <= kNodes; ++n) {
    EXPECT_GE(
        c.count(n, "qdgsd.log", "We have entered the kCertain state!  Our NameServer is: 1.42"), 1)
        << n;
    EXPECT_EQ(c.count(n, "qdgsd.log", "kBecomeNS state"), 0) << n;
  }
  // Nobody left its domain or gave up on a name server.
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_TRUE(c.exits(n).empty()) << n;
    EXPECT_EQ(c.count(n, "qdgsd.log", "Entering nsState NS::ENsState(8):kRecoverUncertain"), 0)
        << n;
  }
}

}  // namespace
