// The take-over between real daemons: the node of the name server of a
// settled domain of three dies (its daemon and its topology daemon killed
// with kill -9); the lowest survivor, its crown prince,
// takes the domain over through the three phases (the domain id becomes its
// own NodeId) and the other member commits to it; the killed daemon, started
// again with a new incarnation, joins the new name server's domain.  And a
// partition of five: each side keeps or forms a domain; after the heal the
// smaller domain dissolves itself (its name server exits with 10, its member
// with 12), the two are started again and join the larger one.
#include <unistd.h>

#include <string>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 3;
// Detection (0.5 s), the recovery coronation (at least 15 s) and the
// phases: generous for a loaded machine.
constexpr int kTakeOver = 180000;

struct ThreeDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = kNodes;
    o.daemon = qdtest::bin("qdgsd");
    return o;
  }
};
using NsTakeOverNodes = GsdClusterFixture<ThreeDaemons>;

TEST_F(NsTakeOverNodes, TheCrownPrinceTakesOverAndTheKilledDaemonJoinsItsDomain) {
  gsd_cluster::cluster& c = Cluster();
  // Up waited for every daemon's first certainty: node 1 leads, 42 is the
  // first incarnation of each node.
  ASSERT_TRUE(
      c.wait_log(1, "qdgsd.log", "have entered the kBecomeNS state, and become NS!", kTakeOver));
  ASSERT_TRUE(c.kill_daemon(1));
  ASSERT_TRUE(c.kill_topology(1));

  // Node 2 takes over: phase 1 acknowledged, phase 2, the commit.
  const bool tookOver = c.wait_log(2, "qdgsd.log", "NS  TakeOver  protocol completed.", kTakeOver);
  EXPECT_TRUE(tookOver);
  EXPECT_EQ(c.count(2, "qdgsd.log", "We (2.42) have entered the kBecomeNS state, and become NS!"),
            1);
  EXPECT_GE(c.count(2, "qdgsd.log", "Entering nsState NS::ENsState(12):kRecoverAscending"), 1);
  // Node 3 kowtows, takes phase 1 and phase 2 from node 2 itself, reports
  // its groups and commits.
  EXPECT_TRUE(
      c.wait_log(3, "qdgsd.log", " Got a TakeOver Commit message I like from 2", kTakeOver));
  EXPECT_GE(c.count(3, "qdgsd.log", " Got a TakeOverPhase1 message I like from 2"), 1);
  EXPECT_GE(c.count(3, "qdgsd.log", " Got a TakeOverPhase2 message I like from 2.42"), 1);
  EXPECT_GE(c.count(2, "qdgsd.log", " Got a DumpState message I like from sourceNode = 3"), 1);
  EXPECT_GE(c.count(3, "qdgsd.log", "We have entered the kCertain state!  Our NameServer is: 2.42"),
            1);

  // The node comes back, its daemon with a new incarnation, and is inserted.
  if (!tookOver) {
    c.dump_logs(std::cerr);
    return;
  }
  ASSERT_TRUE(c.start_topology(1));
  ASSERT_TRUE(c.start_daemon(1, false));
  EXPECT_TRUE(c.wait_log(
      1, "qdgsd.log", "We have entered the kCertain state!  Our NameServer is: 2.42", kTakeOver));
  for (int n = 2; n <= kNodes; ++n) EXPECT_TRUE(c.exits(n).empty()) << n;
  if (HasFailure()) c.dump_logs(std::cerr);
}

struct FiveDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 5;
    o.daemon = qdtest::bin("qdgsd");
    return o;
  }
};
using NsPartitionNodes = GsdClusterFixture<FiveDaemons>;

TEST_F(NsPartitionNodes, AfterTheHealTheSmallerDomainDissolvesAndJoinsTheLarger) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_TRUE(
      c.wait_log(1, "qdgsd.log", "have entered the kBecomeNS state, and become NS!", kTakeOver));
  for (int n = 2; n <= 5; ++n)
    ASSERT_TRUE(c.wait_log(n, "qdgsd.log", "Our NameServer is: 1.42", kTakeOver)) << n;
  ASSERT_TRUE(c.partition({{1, 2}, {3, 4, 5}}));
  // {1, 2} keeps its name server; {3, 4, 5} is taken over by node 3.
  ASSERT_TRUE(c.wait_log(3, "qdgsd.log", "NS  TakeOver  protocol completed.", kTakeOver));
  for (int n = 4; n <= 5; ++n)
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log", " Got a TakeOver Commit message I like from 3", 60000))
        << n;
  EXPECT_TRUE(c.exits(1).empty());
  EXPECT_TRUE(c.exits(2).empty());

  ASSERT_TRUE(c.heal());
  // Node 1 learns of the larger domain and dissolves its own.
  EXPECT_TRUE(
      c.wait_log(2, "qdgsd.log", " Got a DieDomainDie message I \"like\" from ", kTakeOver));
  const auto exited = [&](int n, int status) {
    for (int i = 0; i < 600; ++i) {
      for (int s : c.exits(n))
        if (s == status) return true;
      usleep(100000);
    }
    return false;
  };
  EXPECT_TRUE(exited(1, 10));
  EXPECT_TRUE(exited(2, 12));
  // Started again by the supervisor, both join node 3's domain.
  for (int n = 1; n <= 2; ++n)
    EXPECT_TRUE(c.wait_log(
        n, "qdgsd.log", "We have entered the kCertain state!  Our NameServer is: 3.42", kTakeOver))
        << n;
  for (int n = 3; n <= 5; ++n) EXPECT_TRUE(c.exits(n).empty()) << n;
  if (HasFailure()) c.dump_logs(std::cerr);
}

}  // namespace
