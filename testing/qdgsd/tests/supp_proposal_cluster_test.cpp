// Provider messages and state changes from real clients end to end, on a
// one-node and on a three-node domain of the name-server test daemon:
// raw-frame clients (supp_client.h) read the notices byte for byte and vote,
// and a client of the client library (gvkwatch) sees what the library makes
// of them.  The clients stay
// connected until the daemon ends (a client that leaves its group goes
// through the failure protocol, which this daemon does not serve yet).
#include <sys/types.h>

#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_client::u32;
using supp_cluster::Id;
using supp_cluster::kApproved;
using supp_cluster::kDelayedError;
using supp_cluster::kEvent;
using supp_cluster::kNPhase;
using supp_cluster::kRejected;
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;

// Request kinds and notice fields.
using namespace supp_cluster::wire;
constexpr int32_t kCollide = 16;

struct OneDaemon {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(1); }
};
struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

// The protocol token of a notice: sequence and count.
struct Token {
  uint32_t sequence = 0, count = 0;
  bool operator==(const Token&) const = default;
};
Token TokenOf(const ProtocolNotice& n) {
  const std::string f = n.Field(kTokenField);
  return Token{Word(f, 0), Word(f, 4)};
}

template <typename Config>
class ProposalClusterOf : public supp_cluster::RawClientCluster<Config> {
 protected:
  // A state change or provider message of provider token/instance of node
  // with protocol token t and value.
  static bool Propose(client* c, uint16_t kind, uint32_t token, uint16_t instance, Token t,
                      const std::string& value, uint32_t phases = 1, uint16_t node = 1) {
    return c->send(kind, supp_client::proposal_header(token, static_cast<uint16_t>(t.sequence),
                                                      t.count, instance, node, phases, 0) +
                             u32(static_cast<uint32_t>(value.size())) + value);
  }

  // A vote of provider token in the phase of notice n.
  static bool Vote(client* c, uint32_t token, const ProtocolNotice& n, uint32_t vote) {
    const Token t = TokenOf(n);
    return c->send(
        supp_client::kVote,
        supp_client::vote_body(token, static_cast<uint16_t>(t.sequence), t.count, vote, 0));
  }

  // A delayed error on c: its request kind and return code.
  static bool DelayedError(client* c, uint32_t* request, uint32_t* code) {
    supp_client::notice n;
    if (!c->read_type(kDelayedError, &n, kEvent)) return false;
    *request = Word(n.body, 8);
    *code = Word(n.body, 12);
    return true;
  }
};

using ProposalCluster = ProposalClusterOf<OneDaemon>;
using ThreeNodeProposals = ProposalClusterOf<ThreeDaemons>;

// Two providers of "m1": A's one-phase provider message reaches both in
// the approved notice, with request kind 6, summary 0x1 and the message;
// A's state change then gives both the new current state value; each
// protocol moves the token's sequence and count by one.  A proposal with the
// token from before is refused with GVK_COLLIDE for its request kind.
TEST_F(ProposalCluster, OnePhaseMessageAndStateChange) {
  ProtocolNotice joinA, joinB;
  client* a = Joined("m1", 1, 1, &joinA);
  ASSERT_NE(a, nullptr);
  client* b = Joined("m1", 2, 2, &joinB);
  ASSERT_NE(b, nullptr);
  ProtocolNotice seenByA;
  ASSERT_TRUE(Next(a, kApproved, &seenByA)) << "A saw no approved join of B";
  const Token afterJoins = TokenOf(joinB);
  EXPECT_EQ(TokenOf(seenByA), afterJoins);

  ASSERT_TRUE(Propose(a, supp_client::kProviderMessage, 1, 1, afterJoins, "hello"));
  Token afterMessage;
  for (client* c : {a, b}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(c, kApproved, &n)) << "no approved provider message";
    EXPECT_EQ(n.request, kProviderMessageRequest);
    EXPECT_EQ(n.summary, 0x1u);
    EXPECT_EQ(n.Value(kMessageField), "hello");
    EXPECT_EQ(n.Proposer(), Id(1, 1));
    EXPECT_NE(n.WhatChanged() & 0x10, 0u);
    afterMessage = TokenOf(n);
    EXPECT_EQ(afterMessage, (Token{afterJoins.sequence + 1, afterJoins.count + 1}));
  }

  ASSERT_TRUE(Propose(a, supp_client::kChangeState, 1, 1, afterMessage, "state-2"));
  for (client* c : {a, b}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(c, kApproved, &n)) << "no approved state change";
    EXPECT_EQ(n.request, kStateChangeRequest);
    EXPECT_EQ(n.summary, 0x1u);
    EXPECT_EQ(n.Value(kProposedState), "state-2");
    EXPECT_EQ(n.Value(kCurrentState), "state-2");
    EXPECT_EQ(TokenOf(n), (Token{afterMessage.sequence + 1, afterMessage.count + 1}));
  }

  // B still holds the token from before the state change.
  ASSERT_TRUE(Propose(b, supp_client::kChangeState, 2, 2, afterMessage, "late"));
  uint32_t request = 0, code = 0;
  ASSERT_TRUE(DelayedError(b, &request, &code)) << "the outdated proposal was not refused";
  EXPECT_EQ(request, kStateChangeRequest);
  EXPECT_EQ(code, static_cast<uint32_t>(kCollide));
}

// A two-phase message runs and waits for its votes: both providers get it
// in the n-phase notice; a proposal that arrives while another already
// waits on the group leader is refused at once with GVK_COLLIDE.
TEST_F(ProposalCluster, ProposalThatCannotWaitCollides) {
  ProtocolNotice joined;
  client* a = Joined("m2", 1, 1, &joined);
  ASSERT_NE(a, nullptr);
  client* b = Joined("m2", 2, 2, &joined);
  ASSERT_NE(b, nullptr);
  client* c = Joined("m2", 3, 3, &joined);
  ASSERT_NE(c, nullptr);
  const Token t = TokenOf(joined);

  ASSERT_TRUE(Propose(a, supp_client::kProviderMessage, 1, 1, t, "two-phase", 2));
  for (client* each : {a, b, c}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(each, kNPhase, &n)) << "no n-phase notice";
    EXPECT_EQ(n.request, kProviderMessageRequest);
    EXPECT_EQ(n.Value(kMessageField), "two-phase");
  }
  // B's state change waits on the group leader for A's message; the daemon
  // logs each proposal it keeps.
  const auto kept = [] {
    const std::string log = Cluster().log(1);
    size_t n = 0;
    for (size_t at = log.find("Stored unsent protocol"); at != std::string::npos;
         at = log.find("Stored unsent protocol", at + 1))
      ++n;
    return n;
  };
  const size_t before = kept();
  ASSERT_TRUE(Propose(b, supp_client::kChangeState, 2, 2, t, "from-b"));
  ASSERT_TRUE(qdtest::wait_until([&] { return kept() > before; }, kEvent));
  ASSERT_TRUE(Propose(c, supp_client::kProviderMessage, 3, 3, t, "from-c"));
  uint32_t request = 0, code = 0;
  ASSERT_TRUE(DelayedError(c, &request, &code)) << "C's proposal did not collide";
  EXPECT_EQ(request, kProviderMessageRequest);
  EXPECT_EQ(code, static_cast<uint32_t>(kCollide));
}

// The client library's calls: gvkwatch joins, sends a provider message and
// then changes the state value, each one-phase, and prints the approved
// notices with the message and the new current state value.
TEST_F(ProposalCluster, ClientLibraryProposals) {
  const std::string file = Cluster().log_dir(1) + "/gvkpropose.out";
  const pid_t p = Cluster().start_client(
      1, qdtest::bin("gvkwatch"),
      {"-j", "m3", "-p", "1", "-m", "hi there", "-c", "s3", "-n", "3", "-t", "60"}, file);
  ASSERT_GT(p, 0);
  (void)qdtest::wait_child(p, 2 * kEvent);
  const std::string out = qdtest::read_file(file);
  for (const char* line :
       {"join m3 rc=0", "message rc=0", "state rc=0", "protocol=6 summary=0x1",
        "message=\"hi there\"", "protocol=5 summary=0x1", "state=\"s3\" current-state=\"s3\""})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("delayed-error"), std::string::npos) << out;
}

// ---- Three daemons ---------------------------------------------------------------

// A provider of the three-node group: its client, token, instance and node.
struct Member {
  client* c = nullptr;
  uint32_t token = 0;
  uint16_t instance = 0;
  uint16_t node = 0;
};

class ThreeMembers : public ThreeNodeProposals {
 protected:
  // One member per node joins group one-phase (node 1 first, so that it is
  // the group leader); each reads approved joins until it sees all three.
  // The token of the last join, as every member saw it.
  bool JoinAll(const std::string& group, Member* m, Token* t) {
    for (int i = 0; i < 3; ++i) {
      ProtocolNotice n;
      m[i] = Member{nullptr, static_cast<uint32_t>(10 + i), static_cast<uint16_t>(i + 1),
                    static_cast<uint16_t>(i + 1)};
      m[i].c = Joined(group, m[i].instance, m[i].token, &n, m[i].node);
      if (m[i].c == nullptr) return false;
      // The last join's approval, as its joiner saw it.
      if (i == 2) *t = TokenOf(n);
    }
    for (int i = 0; i < 2; ++i) {
      ProtocolNotice n;
      for (int read = i; read < 2; ++read) {
        if (!Next(m[i].c, kApproved, &n)) return false;
      }
      if (!(TokenOf(n) == *t)) return false;
    }
    return true;
  }

  // m[proposer] proposes a two-phase kind with value; every member gets the
  // n-phase notice with it and votes votes[i]; the final notices of type
  // final_type in out.
  void TwoPhaseRound(Member* m, int proposer, uint16_t kind, const std::string& value, Token t,
                     const uint32_t* votes, uint32_t final_type, ProtocolNotice* out) {
    const Member& p = m[proposer];
    ASSERT_TRUE(Propose(p.c, kind, p.token, p.instance, t, value, 2, p.node));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ProtocolNotice n;
      ASSERT_TRUE(Next(m[i].c, kNPhase, &n)) << "no n-phase notice";
      EXPECT_EQ(n.request,
                static_cast<uint32_t>(kind == supp_client::kChangeState ? kStateChangeRequest
                                                                        : kProviderMessageRequest));
      EXPECT_EQ(n.Value(kind == supp_client::kChangeState ? kProposedState : kMessageField), value);
      EXPECT_EQ(n.Proposer(), Id(p.instance, p.node));
      ASSERT_TRUE(Vote(m[i].c, m[i].token, n, votes[i]));
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(Next(m[i].c, final_type, &out[i])) << "no final notice";
    }
  }
};

// Two-phase provider messages and a state change across three daemons: all
// approve: approved everywhere with 0x1; one rejects: rejected everywhere
// with 0x2; an approved state change gives every member the new current
// value, and every member sees the same token, one sequence on from the
// last protocol's.
TEST_F(ThreeMembers, TwoPhaseProposalsAcrossThreeDaemons) {
  Member m[3];
  Token t;
  ASSERT_TRUE(JoinAll("n1", m, &t));
  const uint32_t all[] = {kVoteApprove, kVoteApprove, kVoteApprove};
  const uint32_t oneRejects[] = {kVoteApprove, kVoteApprove, kVoteReject};

  ProtocolNotice done[3];
  TwoPhaseRound(m, 1, supp_client::kProviderMessage, "to all", t, all, kApproved, done);
  for (const ProtocolNotice& n : done) {
    EXPECT_EQ(n.request, kProviderMessageRequest);
    EXPECT_EQ(n.summary, 0x1u);
    EXPECT_EQ(TokenOf(n), TokenOf(done[0]));
  }
  EXPECT_EQ(TokenOf(done[0]).sequence, t.sequence + 1);
  t = TokenOf(done[0]);

  TwoPhaseRound(m, 2, supp_client::kProviderMessage, "not all", t, oneRejects, kRejected, done);
  for (const ProtocolNotice& n : done) {
    EXPECT_EQ(n.summary, 0x2u);
    EXPECT_EQ(TokenOf(n), TokenOf(done[0]));
  }
  EXPECT_EQ(TokenOf(done[0]).sequence, t.sequence + 1);
  t = TokenOf(done[0]);

  TwoPhaseRound(m, 0, supp_client::kChangeState, "state-3", t, all, kApproved, done);
  for (const ProtocolNotice& n : done) {
    EXPECT_EQ(n.request, kStateChangeRequest);
    EXPECT_EQ(n.summary, 0x1u);
    EXPECT_EQ(n.Value(kCurrentState), "state-3");
    EXPECT_EQ(TokenOf(n), TokenOf(done[0]));
  }
  EXPECT_EQ(TokenOf(done[0]).sequence, t.sequence + 1);
  EXPECT_GT(TokenOf(done[0]).count, t.count + 1);
}

// Members on nodes 2 and 3 propose at once with the same token: one
// message runs and every member gets it approved; the other proposer gets
// GVK_COLLIDE for request kind 6, and its proposal again, with the new
// token, is approved.
TEST_F(ThreeMembers, ProposalsFromTwoNodesAtOnce) {
  Member m[3];
  Token t;
  ASSERT_TRUE(JoinAll("n2", m, &t));
  ASSERT_TRUE(Propose(m[1].c, supp_client::kProviderMessage, m[1].token, m[1].instance, t, "from 2",
                      1, m[1].node));
  ASSERT_TRUE(Propose(m[2].c, supp_client::kProviderMessage, m[2].token, m[2].instance, t, "from 3",
                      1, m[2].node));
  ProtocolNotice first;
  ASSERT_TRUE(Next(m[0].c, kApproved, &first)) << "neither message ran";
  const std::string ran = first.Value(kMessageField);
  ASSERT_TRUE(ran == "from 2" || ran == "from 3") << ran;
  const Member& loser = ran == "from 2" ? m[2] : m[1];
  // The loser's two notices come in either order: its proposal collides on
  // its own daemon when the other message starts there (the error comes
  // first), or its daemon takes the proposal only after the other message
  // ran (the approval comes first and the outdated token is refused).
  bool loserSawFirst = false, collided = false;
  for (int read = 0; read < 64 && !(loserSawFirst && collided); ++read) {
    supp_client::notice n;
    if (loser.c->read(&n, kEvent) != supp_client::client::read_result::notice) break;
    ProtocolNotice approved;
    if (n.type == kDelayedError && !collided) {
      collided = true;
      EXPECT_EQ(Word(n.body, 8), kProviderMessageRequest);
      EXPECT_EQ(Word(n.body, 12), static_cast<uint32_t>(kCollide));
    } else if (n.type == kApproved && !loserSawFirst && Decode(n, &approved)) {
      loserSawFirst = true;
      EXPECT_EQ(approved.Value(kMessageField), ran);
    }
  }
  ASSERT_TRUE(collided) << "the other proposal did not collide";
  ASSERT_TRUE(loserSawFirst) << "the loser saw no approved message";

  const std::string again = ran == "from 2" ? "from 3 again" : "from 2 again";
  ASSERT_TRUE(Propose(loser.c, supp_client::kProviderMessage, loser.token, loser.instance,
                      TokenOf(first), again, 1, loser.node));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ProtocolNotice n;
    // The first approved notice is the message that ran (already read on
    // node 1's member and on the loser's).
    if (i != 0 && &m[i] != &loser) {
      ASSERT_TRUE(Next(m[i].c, kApproved, &n));
      EXPECT_EQ(n.Value(kMessageField), ran);
    }
    ASSERT_TRUE(Next(m[i].c, kApproved, &n)) << "the resubmission was not approved";
    EXPECT_EQ(n.Value(kMessageField), again);
  }
}

}  // namespace
