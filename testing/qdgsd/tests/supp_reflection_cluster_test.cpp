// State reflection and adapter-membership groups end to end on a real
// three-node domain of the name-server test daemon, through raw-frame
// clients (the client library lets no client name a source group nor
// subscribe to an adapter group).
//
// Reflection: providers of a source group S on nodes 1 and 2, and of a
// target group T (its join names S) on the same nodes.  A state change in
// S reaches T's providers as an approved reflection (request kind 8) with
// the new value in the source-state field 0x400; a target that reflects in
// n phases (TN) gets the value in its first phase only.  A join of T on node 3,
// where S has no provider, is refused (no source provider).  When S's
// provider on node 2 goes, T's provider there is cast out: T's provider
// on node 1 sees it leave with leave code 16.
//
// "enMembership": a subscriber on node 1 follows the topology stand-in's
// adapters: the first notification lists the en adapters of nodes 1 and 2
// (node 3's adapter, "tr0", has another prefix and is left out); when node
// 2's adapter stops beating it leaves, when it beats again it joins.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;

using namespace supp_cluster::wire;
constexpr uint32_t kNoSourceProvider = 12;  // the delayed error's return code
constexpr uint16_t kCastOutCode = 16;

struct ThreeDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = supp_cluster::Daemons(3);
    o.adapter_names[3] = "tr0";
    return o;
  }
};

// A subscription notification: what it carries and its fields by id.
struct Subscription {
  uint32_t carried = 0;
  std::vector<std::string> current, changing;
};

// Reads the provider list of a field at at (count, then 4-byte ids).
std::vector<std::string> Ids(const std::string& b, size_t at, size_t end) {
  std::vector<std::string> ids;
  const uint32_t n = Word(b, at);
  for (uint32_t i = 0; i < n && i < 64 && at + 8 + 4 * i <= end; ++i)
    ids.push_back(b.substr(at + 4 + 4 * i, 4));
  return ids;
}

bool DecodeSubscription(const supp_client::notice& n, Subscription* out) {
  const std::string& b = n.body;
  if (b.size() < 12) return false;
  out->carried = Word(b, 8);
  size_t at = 12;
  while (at + 4 <= b.size()) {
    const uint16_t id = supp_cluster::Half(b, at);
    const uint16_t length = supp_cluster::Half(b, at + 2);
    if (at + 4 + length > b.size()) return false;
    if (id == 0x10) out->current = Ids(b, at + 4, at + 4 + length);
    if (id == 0x20) out->changing = Ids(b, at + 4, at + 4 + length);
    at += 4 + length;
  }
  return true;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ReflectionCluster : public supp_cluster::RawClientCluster<ThreeDaemons> {
 protected:
  // A raw client of node that joined group one-phase as instance (token),
  // its attributes naming source; its approved join in *joined, or, when
  // refused is given, the return code of the delayed error in *refused.
  static client* JoinedWithSource(const std::string& group, const std::string& source,
                                  uint16_t instance, uint32_t token, int node,
                                  ProtocolNotice* joined, uint32_t* refused = nullptr,
                                  uint16_t reflectionPhases = 1) {
    client* c = Initialized(node);
    if (!c) return nullptr;
    std::string join = supp_client::join_body(token, group, instance);
    join.replace(12, 2, supp_client::u16(1));              // one-phase membership
    join.replace(56, 32, supp_client::field(source, 32));  // the source group
    join.replace(14, 2, supp_client::u16(reflectionPhases));
    if (!c->send(supp_client::kJoin, join)) return nullptr;
    if (refused) {
      supp_client::notice n;
      if (!c->read_type(kDelayedError, &n, kEvent)) return nullptr;
      if (Word(n.body, 8) != kJoinRequest) return nullptr;
      *refused = Word(n.body, 12);
      return c;
    }
    return Next(c, kApproved, joined) ? c : nullptr;
  }

  // The next approved notice on c of request kind; false when none came.
  static bool NextOfKind(client* c, uint32_t request, ProtocolNotice* out) {
    for (int i = 0; i < 20; ++i) {
      if (!Next(c, kApproved, out)) return false;
      if (out->request == request) return true;
    }
    return false;
  }

  static bool NextSubscription(client* c, Subscription* out) {
    supp_client::notice n;
    *out = Subscription{};
    return c->read_type(kSubscriptionNotice, &n, kEvent) && DecodeSubscription(n, out);
  }
};

TEST_F(ReflectionCluster, SourceStateReachesTheTargetsProviders) {
  ProtocolNotice n;
  client* a = Joined("s24rs", 1, 1, &n, 1);
  ASSERT_NE(a, nullptr);
  client* b = Joined("s24rs", 1, 1, &n, 2);
  ASSERT_NE(b, nullptr);
  ProtocolNotice seen;
  ASSERT_TRUE(NextOfKind(a, kJoinRequest, &seen)) << "A saw no join of B";

  ProtocolNotice t1Joined, t2Joined;
  client* t1 = JoinedWithSource("s24rt", "s24rs", 1, 1, 1, &t1Joined);
  ASSERT_NE(t1, nullptr) << "T's join on node 1";
  client* t2 = JoinedWithSource("s24rt", "s24rs", 1, 1, 2, &t2Joined);
  ASSERT_NE(t2, nullptr) << "T's join on node 2";
  ASSERT_TRUE(NextOfKind(t1, kJoinRequest, &seen)) << "T1 saw no join of T2";
  // TN reflects S in n phases.
  client* n1 = JoinedWithSource("s24rn", "s24rs", 1, 1, 1, &t1Joined, nullptr, 2);
  ASSERT_NE(n1, nullptr) << "TN's join on node 1";
  client* n2 = JoinedWithSource("s24rn", "s24rs", 1, 1, 2, &t2Joined, nullptr, 2);
  ASSERT_NE(n2, nullptr) << "TN's join on node 2";
  ASSERT_TRUE(NextOfKind(n1, kJoinRequest, &seen)) << "N1 saw no join of N2";

  // A state change of S with S's token after B's join (B's approved join).
  const std::string t = n.Field(kTokenField);
  ASSERT_GE(t.size(), 8u);
  ASSERT_TRUE(a->send(
      supp_client::kChangeState,
      supp_client::proposal_header(1, static_cast<uint16_t>(Word(t, 0)), Word(t, 4), 1, 1, 1, 0) +
          u32(6) + "refl-1"));
  for (client* c : {a, b}) {
    ProtocolNotice changed;
    ASSERT_TRUE(NextOfKind(c, kStateChangeRequest, &changed)) << "no approved state change in S";
  }
  for (client* c : {t1, t2}) {
    ProtocolNotice reflected;
    ASSERT_TRUE(NextOfKind(c, kReflectionRequest, &reflected)) << "no reflection in T";
    EXPECT_NE(reflected.mask & kSourceState, 0u);
    EXPECT_EQ(reflected.Value(kSourceState), "refl-1");
    EXPECT_NE(reflected.WhatChanged() & 0x100, 0u);
  }
  // In n phases the first phase carries the value, the outcome no more.
  for (client* c : {n1, n2}) {
    supp_client::notice phase;
    ASSERT_TRUE(c->read_type(kNPhase, &phase, kEvent)) << "no first phase of TN's reflection";
    ProtocolNotice first;
    ASSERT_TRUE(supp_cluster::Decode(phase, &first));
    EXPECT_EQ(first.request, kReflectionRequest);
    EXPECT_EQ(first.Value(kSourceState), "refl-1");
    ASSERT_TRUE(supp_cluster::VoteOn(*c, 1, phase, 1));
  }
  for (client* c : {n1, n2}) {
    ProtocolNotice outcome;
    ASSERT_TRUE(NextOfKind(c, kReflectionRequest, &outcome)) << "TN's reflection not approved";
    EXPECT_EQ(outcome.mask & kSourceState, 0u);
  }

  // Node 3 has no provider of S: T's join there is refused.
  uint32_t code = 0;
  ASSERT_NE(JoinedWithSource("s24rt", "s24rs", 1, 1, 3, nullptr, &code), nullptr)
      << "no refusal of T's join on node 3";
  EXPECT_EQ(code, kNoSourceProvider);

  // S's provider on node 2 goes: T's provider there is cast out.
  b->close();
  ProtocolNotice leave;
  bool castOut = false;
  for (int i = 0; i < 10 && !castOut; ++i) {
    ASSERT_TRUE(Next(t1, kApproved, &leave)) << "T1 saw no cast-out of T2";
    const std::vector<std::string> changing = leave.Providers(kChangingProviders);
    castOut = changing.size() == 1 && changing[0] == Id(1, 2);
  }
  ASSERT_TRUE(castOut);
  EXPECT_EQ(Word(leave.Field(kLeaveInfo), 0), 1u);
  EXPECT_EQ(Word(leave.Field(kLeaveInfo), 4), kCastOutCode);
}

// Runs last: stopping node 2's only adapter makes node 2 look down.
TEST_F(ReflectionCluster, EnMembershipFollowsTheAdapters) {
  client* s = Initialized(1);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(
      s->send(supp_client::kSubscribe, u32(9) + u32(0xF) + supp_client::field("enMembership", 32)));
  Subscription first;
  ASSERT_TRUE(NextSubscription(s, &first)) << "no first notification";
  EXPECT_NE(first.carried & 0x8, 0u);
  EXPECT_EQ(Sorted(first.current), Sorted({Id(0, 1), Id(0, 2)}))
      << "node 3's tr0 has another prefix";

  ASSERT_TRUE(C().stop_adapter_beats(2, 2));
  Subscription gone;
  ASSERT_TRUE(NextSubscription(s, &gone)) << "no leave of node 2's adapter";
  EXPECT_NE(gone.carried & 0x4, 0u);
  EXPECT_EQ(gone.changing, std::vector<std::string>{Id(0, 2)});
  EXPECT_EQ(gone.current, std::vector<std::string>{Id(0, 1)});

  ASSERT_TRUE(C().start_adapter_beats(2, 2));
  Subscription back;
  ASSERT_TRUE(NextSubscription(s, &back)) << "no join of node 2's adapter";
  EXPECT_NE(back.carried & 0x2, 0u);
  EXPECT_EQ(back.changing, std::vector<std::string>{Id(0, 2)});
  EXPECT_EQ(Sorted(back.current), Sorted({Id(0, 1), Id(0, 2)}));
}

}  // namespace
