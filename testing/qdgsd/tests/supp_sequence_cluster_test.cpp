// Sequence numbers out of window on real qdgsd daemons (the name-server test
// daemon): on a three-node domain, node 3's last submission to the leader of
// group rp arrives at the leader once more with its HWM raised by 1280 (the
// HWM's high byte, byte 9 of the message, up by 5: a replayed or corrupted
// datagram that node messaging let through).  The leader refuses it with
// one trace line and keeps node 3's marks, so the next join, which needs
// node 3's vote, is approved as usual.
#include <string>

#include "gsd_cluster_fixture.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_cluster::kApproved;
using supp_cluster::kEvent;
using supp_cluster::kNPhase;

constexpr char kRefused[] = "its sequence numbers lie beyond what it can have sent";

struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

class SequenceWindowCluster : public supp_cluster::RawClientCluster<ThreeDaemons> {
 protected:
  // Every client's n-phase notice of the join, each one's approve vote, then
  // every client's approved notice; false with a message on the first miss.
  static testing::AssertionResult JoinVotedThrough(const std::vector<client*>& members,
                                                   const std::vector<uint32_t>& tokens) {
    std::vector<supp_client::notice> asked(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (!members[i]->read_type(kNPhase, &asked[i], kEvent))
        return testing::AssertionFailure() << "client " << i << " was not asked";
      if (!supp_cluster::VoteOn(*members[i], tokens[i], asked[i], 1))
        return testing::AssertionFailure() << "client " << i << " could not vote";
    }
    for (size_t i = 0; i < members.size(); ++i) {
      supp_client::notice n;
      if (!members[i]->read_type(kApproved, &n, kEvent))
        return testing::AssertionFailure() << "client " << i << " saw no approval";
    }
    return testing::AssertionSuccess();
  }
};

TEST_F(SequenceWindowCluster, SubmissionReplayedAheadOfTheLeaderIsRefusedOnce) {
  // Node 1's client joins first: node 1's daemon leads rp.
  client* a = Initialized(1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->send(supp_client::kJoin, supp_client::join_body(1, "rp", 1)));
  ASSERT_TRUE(JoinVotedThrough({a}, {1}));
  client* b = Initialized(3);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(supp_client::kJoin, supp_client::join_body(2, "rp", 2)));
  ASSERT_TRUE(JoinVotedThrough({a, b}, {1, 2}));

  ASSERT_EQ(supp_cluster::Command(C(), 3, "resend rp 9 5"), "ok");
  EXPECT_TRUE(C().wait_log(1, "qdgsd.log", kRefused, kEvent)) << "the leader took it";

  client* c = Initialized(2);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(supp_client::kJoin, supp_client::join_body(3, "rp", 3)));
  EXPECT_TRUE(JoinVotedThrough({a, b, c}, {1, 2, 3}));
  EXPECT_EQ(C().count(1, "qdgsd.log", kRefused), 1);
}

}  // namespace
