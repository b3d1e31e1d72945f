// A partition between real daemons: of five in one domain, each side of a
// cut keeps or forms a domain (the larger side through a take-over); after
// the heal the smaller domain dissolves itself (its name server exits with
// 10, its member with 12), and the two, started again, join the larger one.
#include <unistd.h>

#include <string>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"

namespace {

// Detection (0.5 s), the recovery coronation (at least 15 s), the take-over
// phases and the restarts: generous for a loaded machine.
constexpr int kTakeOver = 180000;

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
