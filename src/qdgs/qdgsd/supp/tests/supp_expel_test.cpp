// The expel protocol in a group of this node: the resolution of the ids it
// names (unknown id 10, a level-1 provider 11), self-expel, the approved
// and rejected outcomes, the writers bounded by the caller's count, the
// deactivate flag owned and freed once, a transient expel dropped when a
// target goes, and the copy built from a broadcast.
#include <cstring>
#include <string>
#include <vector>

#include "SDaemonMessage.h"
#include "SExpelProtocol.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SSuppNotice.h"
#include "STSuppNames.h"
#include "gtest/gtest.h"
#include "supp_notice_words.h"
#include "trace_capture.h"

namespace {

constexpr NodeNum kOtherNode = 5;
constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG;

// A group leader's group of this node with its own protocol manager.
class ExpelGroup : public SGroup {
 public:
  explicit ExpelGroup(int16_t phases = 1) : SGroup(nullptr, Name(), TRUE) {
    char field[32] = {};
    std::memcpy(field, "ex1", 3);
    delete attributes;
    attributes = new SGroupAttributes(0, phases, 1, 1, 0, 0, 0, field, nullptr, 1, 148, 2);
    protocolMgr = CreateProtocolMgr();
  }
  SProvider* Remote(uint16_t instance, unsigned char level = 2) {
    return new SProvider(kOtherNode, instance, 2 * instance + 1, this, FALSE, FALSE, level, 2);
  }
  SProvider* Local(uint16_t instance, unsigned char level = 2) {
    return new SProvider(gMyNodeId.nodeNumber, instance, 2 * instance + 1, this, FALSE, FALSE,
                         level, 2);
  }
  SProtocolMgr& Mgr() { return *protocolMgr; }

 private:
  static SGroupName* Name() {
    static SGroupName kept;
    kept = SGroupName("ex1");
    return &kept;
  }
};

int ProvidersDestructed() { return static_cast<int>(SuppCounted<SProvider>::Counts().destructed); }

// The client form of a provider's id (serial 0), as a client names it.
SProviderId Named(const SProvider* p) {
  const SProviderId* id = const_cast<SProvider*>(p)->GetProviderId();
  return SProviderId(id->instance, id->node, 0, 2, 2);
}

SProviderId* Ids(const std::vector<SProviderId>& ids) {
  if (ids.empty()) return nullptr;
  auto* out = new SProviderId[ids.size()];
  for (size_t i = 0; i < ids.size(); ++i) out[i] = ids[i];
  return out;
}

SExpelProtocol* NewExpel(ExpelGroup& g, const std::vector<SProviderId>& ids, int16_t phases = 1,
                         uint16_t deactPhase = 0, const char* flag = nullptr) {
  SProtocolToken token = g.ProtocolToken();
  return new SExpelProtocol(&token, phases, 0, deactPhase, static_cast<int>(ids.size()), Ids(ids),
                            flag ? new STSuppNames(flag) : nullptr, nullptr);
}

class Probe : public SExpelProtocol {
 public:
  using SExpelProtocol::BuildNotification;
  using SExpelProtocol::RejectedPostBroadcast;
  using SExpelProtocol::SExpelProtocol;
};

// The ids are resolved once, in order, stopping at the first that fails;
// a level-1 provider anywhere in the group refuses every expel.
TEST(SExpelProtocol, ResolvesItsIdsOrRefuses) {
  const struct {
    const char* name;
    bool unknownSecond;
    unsigned char targetLevel;
    unsigned char bystanderLevel;
    int error;
    int targets;
  } cases[] = {
      {"both found", false, 2, 2, kNoError, 2},
      {"second unknown", true, 2, 2, kUnknownProvider, 1},
      {"level-1 target", false, 1, 2, kProtocolNotSupported, 0},
      {"level-1 bystander", false, 2, 1, kProtocolNotSupported, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ExpelGroup g;
    SProvider* first = g.Remote(1, k.targetLevel);
    SProvider* second = g.Local(2);
    g.Remote(3, k.bystanderLevel);
    std::vector<SProviderId> ids = {Named(first), Named(second)};
    if (k.unknownSecond) ids[1].instance = 77;
    SProtocolToken token = g.ProtocolToken();
    Probe p(&token, 1, 0, 0, 2, Ids(ids), nullptr, nullptr);
    p.SetGroup(&g);
    EXPECT_EQ(p.NumberRawTargets(), 2);
    EXPECT_EQ(p.IsProtocolValid() ? 0 : 1, k.error == kNoError ? 0 : 1);
    EXPECT_EQ(p.GetError(), k.error);
    EXPECT_EQ(p.NumberChanging(), k.targets);
    EXPECT_EQ(p.NumberRawTargets(), 0);
    EXPECT_EQ((p.GetState() & InError) != 0, k.error != kNoError);
    if (k.targets > 0) {
      EXPECT_EQ(p.Entry(0).provider, first);
      EXPECT_EQ(p.Entry(0).reason, SVProtocol::kExpelled);
    }
    // A second check resolves nothing again.
    p.IsProtocolValid();
    EXPECT_EQ(p.NumberChanging(), k.targets);
  }
}

// The proposer runs the expel on a one-node group: the targets leave and
// are deleted once; a proposer that expels itself disowns the protocol
// first.  Expelling every provider runs too.
TEST(SExpelProtocol, ApprovedExpelRemovesAndDeletesItsTargets) {
  const struct {
    const char* name;
    bool self;
    int others;
    const char* logged;
  } cases[] = {
      {"another provider", false, 1, nullptr},
      {"self", true, 1, " expelled itself from the group.  Love it!"},
      {"every provider", true, 0, "attempting to expel all remaining providers!"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TraceCapture trace(kLevels);
    ExpelGroup g;
    SProvider* proposer = g.Local(1);
    SProvider* target = k.self ? proposer : g.Local(2);
    for (int i = 0; i < k.others; ++i) g.Local(static_cast<uint16_t>(10 + i));
    const int remaining = g.NumberOfProviders() - 1;
    SExpelProtocol* expel = NewExpel(g, {Named(target)});
    SProviderId id = *proposer->GetProviderId();
    const int before = ProvidersDestructed();
    proposer->HandleProtocolProposalMessage(&id, expel);
    g.Mgr().SendToGL();
    SVProtocol* next = g.Mgr().GetNextProtocol();
    ASSERT_EQ(next, expel);
    g.Mgr().ExecuteThisProtocol(next);
    EXPECT_EQ(ProvidersDestructed() - before, 1);
    EXPECT_EQ(g.NumberOfProviders(), remaining);
    EXPECT_EQ(g.Mgr().GetExecutingProtocol(), nullptr);
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kExpelExecuted), 1);
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kExpelApproved), 1);
    if (k.logged) {
      EXPECT_NE(trace.text().find(k.logged), std::string::npos);
    }
  }
}

// An unknown id reaches the proposer as an invalid protocol: nothing is
// expelled and nothing runs.
TEST(SExpelProtocol, AnUnknownIdExpelsNobody) {
  ExpelGroup g;
  SProvider* proposer = g.Local(1);
  g.Local(2);
  SProviderId unknown(99, gMyNodeId.nodeNumber, 0, 2, 2);
  SExpelProtocol* expel = NewExpel(g, {unknown});
  SProviderId id = *proposer->GetProviderId();
  const int before = ProvidersDestructed();
  proposer->HandleProtocolProposalMessage(&id, expel);
  g.Mgr().SendToGL();
  EXPECT_EQ(g.Mgr().GetNextProtocol(), nullptr);
  EXPECT_EQ(ProvidersDestructed() - before, 0);
  EXPECT_EQ(g.NumberOfProviders(), 2);
}

// A rejected expel keeps its targets in the group and clears their mark.
TEST(SExpelProtocol, RejectionKeepsTheTargets) {
  ExpelGroup g(2);
  SProvider* a = g.Remote(1);
  SProvider* b = g.Remote(2);
  g.Remote(3);
  // The copy is the group's executing protocol, which its manager deletes.
  Probe& p = *new Probe(&g);
  p.AppendChangingMember(a);
  p.AppendChangingMember(b);
  p.SetNumberPhases(2);
  p.SetThisPhase(1);
  p.SetState(Executing | ESVProtocolState::Continuing | ExecutingPostBroadcast);
  a->YouAreBeingExpelled(0);
  b->YouAreBeingExpelled(0);
  p.SetState(Executing | ESVProtocolState::Rejected);
  const int before = ProvidersDestructed();
  p.RejectedPostBroadcast();
  EXPECT_EQ(ProvidersDestructed() - before, 0);
  EXPECT_EQ(g.NumberOfProviders(), 3);
  EXPECT_FALSE(a->IsExpelled());
  EXPECT_FALSE(b->IsExpelled());
  EXPECT_EQ(p.NumberChanging(), 2);
  EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kExpelRejected), 1);
  g.Mgr().ClearExecutingProtocol();
}

// The changing providers, leave and expel information: never more entries
// than the caller's count, whatever the number of targets.
TEST(SExpelProtocol, WritersKeepToTheCallersCount) {
  ExpelGroup g;
  SProvider* a = g.Remote(1);
  SProvider* b = g.Remote(2);
  Probe p(nullptr, 1, 0, 2, 0, nullptr, new STSuppNames("fl"), nullptr);
  p.SetGroup(&g);
  p.AppendChangingMember(a);
  p.AppendChangingMember(b);
  const struct {
    int count;
    int written;
  } cases[] = {{2, 2}, {1, 1}, {0, 0}, {3, 2}, {-1, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.count);
    char buf[96];
    std::memset(buf, 0x5A, sizeof buf);
    char* end = p.FillChangingProviders(k.count, 4, buf, TRUE);
    EXPECT_EQ(Get32(buf), static_cast<uint32_t>(k.written));
    EXPECT_EQ(end - buf, 4 + 4 * k.written);
    EXPECT_EQ(static_cast<unsigned char>(*end), 0x5A);

    std::memset(buf, 0x5A, sizeof buf);
    end = p.FillLeaveInfo(k.count, 4, 4, buf);
    EXPECT_EQ(end - buf, 8 * k.written);
    if (k.written) {
      EXPECT_EQ(Get32(buf), 8u);  // the leave code of an expel
    }
    EXPECT_EQ(static_cast<unsigned char>(*end), 0x5A);

    // Phase, flag length, count, the 8-byte ids, the flag; 4-aligned.
    std::memset(buf, 0x5A, sizeof buf);
    end = p.FillExpelInfo(k.count, buf);
    EXPECT_EQ(Get32(buf), 2u);
    EXPECT_EQ(Get32(buf + 4), 2u);
    EXPECT_EQ(Get32(buf + 8), static_cast<uint32_t>(k.written));
    const int flagAt = 12 + 8 * k.written;
    EXPECT_EQ(std::string(buf + flagAt, 2), "fl");
    EXPECT_EQ(end - buf, flagAt + 4);
    EXPECT_EQ(static_cast<unsigned char>(*end), 0x5A);
  }
}

// The protocol owns its flag: a new flag frees the old one, the same one
// is kept, the destructor frees the last; every flag is freed exactly once.
TEST(SExpelProtocol, TheDeactivateFlagIsFreedOnce) {
  const SuppCountPair before = SuppCounted<STSuppNames>::Counts();
  {
    auto* first = new STSuppNames("one");
    Probe p(nullptr, 2, 0, 1, 0, nullptr, first, nullptr);
    EXPECT_EQ(p.GetExpelFlag(), first);
    EXPECT_EQ(p.DeactivateFlagLength(), 3);
    p.SetExpelFlag(first);
    EXPECT_EQ(p.GetExpelFlag(), first);
    auto* second = new STSuppNames("a b");
    p.SetExpelFlag(second);
    EXPECT_EQ(p.GetExpelFlag(), second);
    EXPECT_EQ(SuppCounted<STSuppNames>::Counts().destructed - before.destructed, 1u);
    p.SetExpelFlag(nullptr);
    EXPECT_EQ(p.DeactivateFlagLength(), 0);
    p.SetExpelFlag(new STSuppNames("three"));
  }
  const SuppCountPair after = SuppCounted<STSuppNames>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 3u);
  EXPECT_EQ(after.destructed - before.destructed, 3u);
}

// A queued expel whose target goes away is dropped with it.
TEST(SExpelProtocol, ATransientExpelGoesWithAFailedTarget) {
  TraceCapture trace(kLevels);
  ExpelGroup g;
  SProvider* proposer = g.Local(1);
  SProvider* target = g.Remote(2);
  g.Remote(3);
  SExpelProtocol* expel = NewExpel(g, {Named(target)});
  SProviderId id = *proposer->GetProviderId();
  const SuppCountPair before = SuppCounted<SExpelProtocol>::Counts();
  proposer->HandleProtocolProposalMessage(&id, expel);
  g.Mgr().SendToGL();
  ASSERT_EQ(g.Mgr().TransientProtocol(), expel);
  g.Mgr().ClearProvidersTransientProtocol(target);
  EXPECT_EQ(g.Mgr().TransientProtocol(), nullptr);
  EXPECT_NE(trace.text().find("Deleting transient  expel protocol because provider  ("),
            std::string::npos);
  EXPECT_EQ(SuppCounted<SExpelProtocol>::Counts().destructed - before.destructed, 1u);
}

// The notices: fields and what-changed by phases, phase and outcome; the
// expel information is there in the first phase and the outcome.
TEST(SExpelProtocol, NoticeFieldsByPhaseAndOutcome) {
  const struct {
    int16_t phases;
    int phase;
    int state;
    int type;
    uint32_t fields;
    uint32_t changed;
  } cases[] = {
      {1, 1, ESVProtocolState::Approved, 4, 0x1FF, 0x220},
      {2, 1, ESVProtocolState::Continuing, 3, 0x1BF, 0x203},
      {2, 2, ESVProtocolState::Continuing, 3, 0x00F, 0x202},
      {2, 2, ESVProtocolState::Approved, 4, 0x0DF, 0x220},
      {2, 2, ESVProtocolState::Rejected, 5, 0x1BF, 0x240},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.phases) + "/" + std::to_string(k.phase) + "/" +
                 std::to_string(k.state));
    ExpelGroup g(k.phases);
    SProvider* target = g.Remote(3);
    g.Remote(4);
    Probe p(nullptr, k.phases, 0, 1, 0, nullptr, new STSuppNames("fl"), nullptr);
    p.SetGroup(&g);
    p.SetProposer(g.Remote(5));
    p.AppendChangingMember(target);
    p.SetThisPhase(k.phase);
    p.SetState(Executing | k.state);
    ASSERT_GT(p.BuildNotification(), 0);
    SSuppNotice* n = p.GetNotice();
    ASSERT_NE(n, nullptr);
    const char* b = reinterpret_cast<const char*>(n->Body());
    EXPECT_EQ(Get32(b), static_cast<uint32_t>(k.type));
    EXPECT_EQ(Get32(b + 8), 4u);  // expel
    EXPECT_EQ(Get32(b + 20), k.fields);
    EXPECT_EQ(Get32(WhatChangedField(b) + 4), k.changed);
  }
}

}  // namespace
