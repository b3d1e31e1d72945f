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

// Starts every daemon that does not run yet, in node order, and waits until
// each is settled: a case that runs in a process of its own starts from a
// cluster without daemons, one that follows another finds them settled.
bool Settled(gsd_cluster::cluster& c) {
  for (int n = 1; n <= kNodes; ++n)
    if (c.daemon_pid(n) == 0 && !c.start_daemon(n, false)) return false;
  for (int n = 1; n <= kNodes; ++n)
    if (!c.wait_ready(n, kSettle)) return false;
  return true;
}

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

// The name server reported dead while it lives (stopped with SIGSTOP while
// its node's heartbeats stop; continued and its node reported up again
// before the crown prince may take over): the members recover, find the
// old name server alive again (it answers their probe) and return to it;
// nobody exits and no second domain forms.
TEST_F(NsDomain, ANameServerReportedDeadWhileAliveIsKowtowedBackTo) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_TRUE(Settled(c));
  ASSERT_TRUE(c.stop_daemon(1));
  ASSERT_TRUE(c.stop_beats(1));
  for (int n = 2; n <= kNodes; ++n)
    ASSERT_TRUE(c.wait_log(n, "qdgsd.log", "NS died!! Initiating NS Recovery.", kSettle)) << n;
  ASSERT_TRUE(c.continue_daemon(1));
  ASSERT_TRUE(c.start_beats(1));
  // Back to the old name server once it answers: every member waits for
  // it as crown prince (kKowtow) and follows it again.
  for (int n = 2; n <= kNodes; ++n) {
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log", "Entering nsState NS::ENsState(9):kKowtow", kSettle))
        << n;
    EXPECT_TRUE(c.wait_log(
        n, "qdgsd.log", "We have entered the kCertain state!  Our NameServer is: 1.42", kSettle, 2))
        << n;
  }
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_TRUE(c.exits(n).empty()) << n;
    EXPECT_EQ(c.count(n, "qdgsd.log", "have entered the kBecomeNS state"), n == 1 ? 1 : 0) << n;
  }
}

// kill -9 of the name server's node: the crown prince (the lowest
// survivor, node 2) takes the domain over, which is then named after it;
// the killed node's daemon, started again with a new incarnation, grovels
// and is inserted.
TEST_F(NsDomain, TheCrownPrinceTakesOverAndTheKilledNodeRejoins) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_TRUE(Settled(c));
  ASSERT_TRUE(c.kill_daemon(1));
  ASSERT_TRUE(c.kill_topology(1));
  ASSERT_TRUE(c.wait_log(2, "qdgsd.log", "NS  TakeOver  protocol completed.", kSettle));
  for (int n = 3; n <= kNodes; ++n) {
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log",
                           "We have entered the kCertain state!  Our NameServer is: 2.42", kSettle))
        << n;
  }
  ASSERT_TRUE(c.start_topology(1));
  ASSERT_TRUE(c.start_daemon(1, false));
  ASSERT_TRUE(c.wait_ready(1, kSettle));
  EXPECT_TRUE(c.wait_log(1, "qdgsd.log",
                         "We have entered the kCertain state!  Our NameServer is: 2.42", kSettle));
  for (int n = 2; n <= kNodes; ++n) EXPECT_TRUE(c.exits(n).empty()) << n;
}

// A partition {1, 2} | {3, 4, 5}: the side without the name server (node 1,
// or node 2 after the take-over above) takes over with node 3, the other
// keeps its domain.  After the heal the bigger domain wins: the name server of the
// smaller one dissolves it and exits with 10, its member with 12; both are
// started again and join the better domain.
TEST_F(NsDomain, AfterAPartitionHealsTheBetterDomainWins) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_TRUE(Settled(c));
  // The name server of {1, 2}: node 2 after the take-over case, else node 1.
  const int leader = c.count(2, "qdgsd.log", "We (2.42) have entered the kBecomeNS state") ? 2 : 1;
  const int member = 3 - leader;
  std::vector<size_t> before;
  for (int n = 1; n <= kNodes; ++n) before.push_back(c.exits(n).size());
  ASSERT_TRUE(c.partition({{1, 2}, {3, 4, 5}}));
  ASSERT_TRUE(c.wait_log(3, "qdgsd.log",
                         "We (3.42) have entered the kBecomeNS state, and become NS!", kSettle));
  ASSERT_TRUE(c.heal());
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return c.exits(1).size() > before[0] && c.exits(2).size() > before[1]; }, kSettle));
  EXPECT_EQ(c.exits(leader).back(), 10);
  EXPECT_EQ(c.exits(member).back(), 12);
  // The dissolving run's log (moved down by the restart, or not yet).
  const std::string dissolved =
      "A better domain has been discovered.  I successfully dissolved ours, and am exiting to "
      "join it!";
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return c.count(leader, "qdgsd.log.1", dissolved) + c.count(leader, "qdgsd.log", dissolved) >
               0;
      },
      kSettle));
  // Both come back as members of node 3's domain; all five agree.
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(c.wait_ready(n, kSettle)) << n;
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log",
                           "We have entered the kCertain state!  Our NameServer is: 3.42", kSettle))
        << n;
  }
  for (int n = 3; n <= kNodes; ++n) EXPECT_EQ(c.exits(n).size(), before[n - 1]) << n;
}

}  // namespace
