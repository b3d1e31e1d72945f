// Voluntary leaves from real clients on a real daemon: raw-frame clients
// (supp_client.h) join, leave one-phase and n-phase, vote and read the
// notices byte for byte.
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
using supp_cluster::kNPhase;
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;

using namespace supp_cluster::wire;

struct OneDaemon {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(1); }
};

class LeaveCluster : public supp_cluster::RawClientCluster<OneDaemon> {
 protected:
  static bool Vote(client* c, uint32_t token, const ProtocolNotice& n) {
    const std::string f = n.Field(kTokenField);
    return c->send(supp_client::kVote,
                   supp_client::vote_body(token, static_cast<uint16_t>(Word(f, 0)), Word(f, 4),
                                          kVoteApprove, 0));
  }

  // Provider token/instance leaves in phases with leave code, under the
  // group token of notice n.
  static bool Leave(client* c, uint32_t token, uint16_t instance, const ProtocolNotice& n,
                    uint32_t phases, uint32_t code) {
    const std::string f = n.Field(kTokenField);
    return c->send(supp_client::kLeave,
                   supp_client::proposal_header(token, static_cast<uint16_t>(Word(f, 0)),
                                                Word(f, 4), instance, 1, phases, 0) +
                       u32(code));
  }

  // The leave record of a notice: count 1, reason 1 and the code.
  static void ExpectLeaveInfo(const ProtocolNotice& n, uint32_t code) {
    const std::string f = n.Field(kLeaveInfo);
    EXPECT_EQ(Word(f, 0), 1u);
    EXPECT_EQ(Word(f, 4), 1u);
    EXPECT_EQ(Word(f, 8), code);
  }
};

// A one-phase leave: the remaining provider and the leaver's own client
// get the approved notice (type 4, what-changed 0x20, mask 0x17F, the
// leave record), and the leaver is gone from the current providers.
TEST_F(LeaveCluster, OnePhaseLeaveReachesTheOthersAndTheLeaver) {
  ProtocolNotice joinA, joinB, seen;
  client* a = Joined("lv1", 1, 1, &joinA);
  ASSERT_NE(a, nullptr);
  client* b = Joined("lv1", 2, 2, &joinB);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Next(a, kApproved, &seen)) << "A saw no approved join of B";

  ASSERT_TRUE(Leave(b, 2, 2, joinB, 1, 0x55));
  for (client* c : {a, b}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(c, kApproved, &n)) << "no approved leave";
    EXPECT_EQ(n.request, kLeaveRequest);
    EXPECT_EQ(n.WhatChanged(), 0x20u);
    EXPECT_EQ(n.mask, 0x17Fu);
    EXPECT_EQ(n.Proposer(), Id(2, 1));
    EXPECT_EQ(n.Providers(kCurrentProviders), std::vector<std::string>{Id(1, 1)});
    ExpectLeaveInfo(n, 0x55);
  }
}

// An n-phase leave: every provider, the leaver too, gets the phase-1
// notice (type 3, what-changed 0x3, mask 0x17F); the leaver is then out
// and the others' votes approve it.  The n-phase leave of the group's last
// provider is then approved without a vote.
TEST_F(LeaveCluster, NPhaseLeaveAndTheLastProvider) {
  ProtocolNotice joinA, joinB, seen;
  client* a = Joined("lv2", 1, 11, &joinA);
  ASSERT_NE(a, nullptr);
  client* b = Joined("lv2", 2, 12, &joinB);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Next(a, kApproved, &seen)) << "A saw no approved join of B";

  ASSERT_TRUE(Leave(b, 12, 2, seen, 2, 7));
  ProtocolNotice phaseB, phaseA, done;
  ASSERT_TRUE(Next(b, kNPhase, &phaseB)) << "the leaver got no phase-1 notice";
  EXPECT_EQ(phaseB.request, kLeaveRequest);
  EXPECT_EQ(phaseB.WhatChanged(), 0x3u);
  EXPECT_EQ(phaseB.mask, 0x17Fu);
  ExpectLeaveInfo(phaseB, 7);
  ASSERT_TRUE(Next(a, kNPhase, &phaseA)) << "the remaining provider got no phase-1 notice";
  ASSERT_TRUE(Vote(a, 11, phaseA));
  for (int i = 0; i < 3 && !Next(a, kApproved, &done); ++i) {
    ASSERT_TRUE(Next(a, kNPhase, &phaseA));
    ASSERT_TRUE(Vote(a, 11, phaseA));
  }
  EXPECT_EQ(done.request, kLeaveRequest);
  EXPECT_EQ(done.Providers(kCurrentProviders), std::vector<std::string>{Id(1, 1)});

  // A, now alone, leaves n-phase: the phase-1 notice, then approval with
  // no vote of anyone.
  ASSERT_TRUE(Leave(a, 11, 1, done, 2, 8));
  ASSERT_TRUE(Next(a, kNPhase, &phaseA)) << "the last provider got no phase-1 notice";
  EXPECT_EQ(phaseA.WhatChanged(), 0x3u);
  // The leave ended: a new provider joins the group as its only member.
  ProtocolNotice joinC;
  client* c = Joined("lv2", 3, 13, &joinC);
  ASSERT_NE(c, nullptr) << "the last provider's leave did not end";
  EXPECT_EQ(joinC.Providers(kCurrentProviders), std::vector<std::string>{Id(3, 1)});
}

}  // namespace
