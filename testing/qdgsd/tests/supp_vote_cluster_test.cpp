// Votes from real clients end to end on real qdgsd daemons (the
// name-server test daemon), with raw-frame clients (supp_client.h) that read
// the notices byte for byte.  On a one-node domain: an n-phase join with a
// 2-second vote time limit whose voter stays silent is approved with the
// time-limit and default-approve bits and the late voter is announced, or
// rejected under a default of reject; a second vote in one phase changes
// nothing.  On a three-node domain the silent voter is on the group
// leader's node and the other node's vote travels to it.  The clients stay
// connected until the daemons end.
#include <ostream>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_client::u16;
using supp_cluster::kAnnouncement;
using supp_cluster::kApproved;
using supp_cluster::kEvent;
using supp_cluster::kNPhase;
using supp_cluster::kRejected;
using supp_cluster::Word;

// Offsets of the join request's attributes (after the provider token).
constexpr size_t kPhasesAt = 12;
constexpr size_t kDefaultVoteAt = 16;
constexpr size_t kTimeLimitAt = 20;

// An n-phase join of group with a default vote and a vote time limit.
std::string NPhaseJoin(uint32_t token, const std::string& group, uint16_t instance,
                       uint16_t defaultVote, uint16_t timeLimit) {
  std::string body = supp_client::join_body(token, group, instance);
  body.replace(kPhasesAt, 2, u16(2));
  body.replace(kDefaultVoteAt, 2, u16(defaultVote));
  body.replace(kTimeLimitAt, 2, u16(timeLimit));
  return body;
}

// The body repeats its type word: token 4, request 8, summary 12.
uint32_t Summary(const supp_client::notice& n) { return Word(n.body, 12); }

struct OneDaemon {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(1); }
};
struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

template <typename Config>
class VoteCluster : public supp_cluster::RawClientCluster<Config> {
 protected:
  static bool Vote(client* c, uint32_t token, const supp_client::notice& nphase, uint32_t vote) {
    return supp_cluster::VoteOn(*c, token, nphase, vote);
  }
};

using OneNodeVotes = VoteCluster<OneDaemon>;
using ThreeNodeVotes = VoteCluster<ThreeDaemons>;

// A silent voter under default approve: its own join is approved with 0x10
// and 0x4 once the 2-second limit has passed, and a time-limit
// announcement (summary 0x10) names it.  Then a second joiner's join: the
// first member votes approve and then reject; the second vote is refused,
// and with the joiner's approve the join is approved explicitly (0x1).
TEST_F(OneNodeVotes, SilentVoterUnderDefaultApproveAndASecondVote) {
  client* a = Initialized();
  client* b = Initialized();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(supp_client::kJoin, NPhaseJoin(1, "v1", 1, 1, 2)));
  supp_client::notice n;
  ASSERT_TRUE(a->read_type(kNPhase, &n, kEvent)) << "no n-phase notice of A's join";
  ASSERT_TRUE(a->read_type(kApproved, &n, kEvent)) << "A's join was not decided";
  EXPECT_EQ(Summary(n), 0x10u | 0x4u);
  ASSERT_TRUE(a->read_type(kAnnouncement, &n, kEvent)) << "no time-limit announcement";
  EXPECT_EQ(Word(n.body, 8), 0x10u);  // summary
  ASSERT_EQ(Word(n.body, 12), 1u);    // one provider: A, instance 1 on node 1
  EXPECT_EQ(n.body.substr(16, 4), u16(1) + u16(1));

  ASSERT_TRUE(b->send(supp_client::kJoin, NPhaseJoin(2, "v1", 2, 1, 2)));
  supp_client::notice forA, forB;
  ASSERT_TRUE(a->read_type(kNPhase, &forA, kEvent)) << "A was not asked about B's join";
  ASSERT_TRUE(b->read_type(kNPhase, &forB, kEvent)) << "B was not asked about its join";
  ASSERT_TRUE(Vote(a, 1, forA, 1));
  ASSERT_TRUE(Vote(a, 1, forA, 3));
  EXPECT_TRUE(C().wait_log(1, "qdgsd.log", "Provider trying to vote, but no vote wanted.", kEvent));
  ASSERT_TRUE(Vote(b, 2, forB, 1));
  for (client* c : {a, b}) {
    ASSERT_TRUE(c->read_type(kApproved, &n, kEvent)) << "B's join was not approved";
    EXPECT_EQ(Summary(n), 0x1u);
  }
}

// A silent voter under default reject: its join is rejected with 0x10 and
// 0x8.
TEST_F(OneNodeVotes, SilentVoterUnderDefaultRejectIsRejected) {
  client* a = Initialized();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->send(supp_client::kJoin, NPhaseJoin(1, "v2", 1, 3, 2)));
  supp_client::notice n;
  ASSERT_TRUE(a->read_type(kNPhase, &n, kEvent)) << "no n-phase notice";
  ASSERT_TRUE(a->read_type(kRejected, &n, kEvent)) << "the join was not rejected";
  EXPECT_EQ(Summary(n), 0x10u | 0x8u);
}

// Node 3 leads the group; a client of node 2 joins it.  One of the two
// clients votes approve, the other stays silent past the 2-second limit:
// both see the join approved with 0x10 and 0x4, then the announcement
// naming the silent one.  Silent on the leader's node, the other node's
// vote travels to the leader; silent on node 2, its failure vote does.
struct SilentCase {
  const char* group;
  bool leaderSilent;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.group; }

class ThreeNodeSilentVoter : public ThreeNodeVotes,
                             public ::testing::WithParamInterface<SilentCase> {};

TEST_P(ThreeNodeSilentVoter, ApprovedUnderTheDefaultAndAnnounced) {
  const SilentCase& k = GetParam();
  client* a = Initialized(3);
  client* b = Initialized(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(supp_client::kJoin, NPhaseJoin(1, k.group, 1, 1, 2)));
  supp_client::notice n;
  ASSERT_TRUE(a->read_type(kNPhase, &n, kEvent)) << "no n-phase notice of A's join";
  ASSERT_TRUE(Vote(a, 1, n, 1));
  ASSERT_TRUE(a->read_type(kApproved, &n, kEvent)) << "A's join was not approved";
  EXPECT_EQ(Summary(n), 0x1u);

  ASSERT_TRUE(b->send(supp_client::kJoin, NPhaseJoin(2, k.group, 2, 1, 2)));
  supp_client::notice forA, forB;
  ASSERT_TRUE(a->read_type(kNPhase, &forA, kEvent)) << "A was not asked about B's join";
  ASSERT_TRUE(b->read_type(kNPhase, &forB, kEvent)) << "B was not asked about its join";
  if (k.leaderSilent)
    ASSERT_TRUE(Vote(b, 2, forB, 1));
  else
    ASSERT_TRUE(Vote(a, 1, forA, 1));
  const std::string silent = k.leaderSilent ? u16(1) + u16(3) : u16(2) + u16(2);
  for (client* c : {a, b}) {
    SCOPED_TRACE(c == a ? "node 3" : "node 2");
    ASSERT_TRUE(c->read_type(kApproved, &n, kEvent)) << "B's join was not approved";
    EXPECT_EQ(Summary(n), 0x10u | 0x4u);
    ASSERT_TRUE(c->read_type(kAnnouncement, &n, kEvent)) << "no time-limit announcement";
    EXPECT_EQ(Word(n.body, 8), 0x10u);
    ASSERT_EQ(Word(n.body, 12), 1u);
    EXPECT_EQ(n.body.substr(16, 4), silent);
  }
}

INSTANTIATE_TEST_SUITE_P(Votes, ThreeNodeSilentVoter,
                         ::testing::Values(SilentCase{"g3", true}, SilentCase{"g4", false}),
                         [](const auto& info) {
                           return std::string(info.param.leaderSilent ? "OnTheLeadersNode"
                                                                      : "OnAnotherNode");
                         });

}  // namespace
