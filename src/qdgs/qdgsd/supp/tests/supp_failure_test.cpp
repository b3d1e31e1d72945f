// The failure protocol and the providers' failures in a group of this
// node: entries, batching in the protocol manager, cancelling one failure
// of a batch, source-group readiness, the writers bounded by the caller's
// count, the outcomes (approved, explicit and implicit rejection, all
// providers failed) and the providers' reports of their failures.
#include <cstring>
#include <string>
#include <vector>

#include "SFailureProtocol.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SProtocolMgr.h"
#include "SProtocolQueue.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"
#include "gtest/gtest.h"
#include "supp_notice_words.h"
#include "trace_capture.h"

namespace {

constexpr NodeNum kOtherNode = 5;
constexpr int16_t kBatchLeaves = 2;

SGroupAttributes* Attrs(int16_t batchControl, int16_t phases) {
  char field[32] = {};
  std::memcpy(field, "g1", 2);
  return new SGroupAttributes(batchControl, phases, 1, 3, 0, 0, 0, field, nullptr, 1, 148, 2);
}

// A group leader's group of this node with its own protocol manager; its
// providers are of another node, made members at once.
class FailGroup : public SGroup {
 public:
  explicit FailGroup(int16_t batchControl, int16_t phases = 1) : SGroup(nullptr, Name(), TRUE) {
    delete attributes;
    attributes = Attrs(batchControl, phases);
    protocolMgr = CreateProtocolMgr();
  }
  SProvider* Member(uint16_t instance) {
    return new SProvider(kOtherNode, instance, instance, this, FALSE, FALSE, 2, 2);
  }
  void RequireSource() { sourceRequired = TRUE; }
  SProtocolMgr& Mgr() { return *protocolMgr; }

 private:
  static SGroupName* Name() {
    static SGroupName kept;
    kept = SGroupName("g1");
    return &kept;
  }
};

SFailureProtocol* FailureAt(SProtocolQueue& queue, int i) {
  return dynamic_cast<SFailureProtocol*>(queue.At(i));
}

// Three client failures reach the group leader's failure queue: one
// protocol with the three in a group that batches leaves, else three.
TEST(SFailureProtocol, ClientFailuresBatchWhenTheGroupBatchesLeaves) {
  const struct {
    int16_t batch;
    int protocols;
    int firstEntries;
  } cases[] = {{kBatchLeaves, 1, 3}, {3, 1, 3}, {1, 3, 1}, {0, 3, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.batch);
    FailGroup g(k.batch);
    SProvider* p[4];
    for (uint16_t i = 0; i < 4; ++i) p[i] = g.Member(static_cast<uint16_t>(i + 1));
    for (int i = 0; i < 3; ++i) p[i]->SupplicantFailed();
    EXPECT_EQ(g.Mgr().UnsentQueue().Count(), 3);
    EXPECT_TRUE(p[0]->FailureRunning());
    EXPECT_TRUE(p[0]->FailureProtocolQueued());
    g.SetImplicitFailureRejection(TRUE);
    EXPECT_EQ(g.Mgr().SendToGL(), 3);
    ASSERT_EQ(g.Mgr().FailureQueue().Count(), k.protocols);
    SFailureProtocol* first = FailureAt(g.Mgr().FailureQueue(), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->NumberChanging(), k.firstEntries);
    EXPECT_EQ(first->BatchingAllowed(), k.batch & 2);
    EXPECT_EQ(first->Entry(0).reason, SVProtocol::kProcessFailed);
    // Batching clears the implicit-rejection mode; a plain queue keeps it.
    EXPECT_EQ(g.IsImplicitFailureRejection(), k.protocols == 1 ? FALSE : TRUE);
  }
}

// A failure of a provider already in the batch keeps one entry with the
// worse (larger) reason; a new provider is appended and the counts follow.
TEST(SFailureProtocol, BatchTogetherKeepsTheWorseReason) {
  TraceCapture capture(TRACE_DEBUG3);
  FailGroup g(kBatchLeaves);
  SProvider* a = g.Member(1);
  SProvider* b = g.Member(2);
  SFailureProtocol queued(a, SVProtocol::kProcessFailed, &g);
  SFailureProtocol other(a, SVProtocol::kNodeFailed, &g);
  other.AppendChangingMember(b, SVProtocol::kCastOut);
  queued.BatchTogether(&other);
  EXPECT_NE(capture.text().find("Overwriting provider failure[16with worse failure[64]"),
            std::string::npos);
  ASSERT_EQ(queued.NumberChanging(), 2);
  EXPECT_EQ(queued.Entry(0).reason, SVProtocol::kNodeFailed);
  EXPECT_EQ(queued.Entry(1).provider, b);
  EXPECT_EQ(queued.NumberCastOuts(), 1);
  // A cast-out among the entries makes the notices cast-out ones.
  EXPECT_EQ(other.NumberChanging(), 2);
  // Node failures and cast-outs never travel to the group leader.
  EXPECT_TRUE(queued.SendsToGL());
  EXPECT_FALSE(other.SendsToGL());
}

// A local provider whose client failed is no voter on its own failure, and
// the other local members are the notice's recipients.
TEST(SFailureProtocol, FailedLocalProvidersAreNoVoters) {
  FailGroup g(kBatchLeaves, 2);
  SProvider* p[3];
  for (uint16_t i = 0; i < 3; ++i)
    p[i] = new SProvider(gMyNodeId.nodeNumber, static_cast<uint16_t>(i + 1), 1, &g, FALSE, FALSE, 2,
                         2);
  ASSERT_EQ(g.NumberOfLocalProviders(), 3);
  p[2]->SupplicantFailed();
  ASSERT_EQ(g.Mgr().UnsentQueue().Count(), 1);
  auto* failure = FailureAt(g.Mgr().UnsentQueue(), 0);
  EXPECT_TRUE(failure->Entry(0).isLocal);
  EXPECT_EQ(failure->NumberLocalFailing(), 1);
  EXPECT_EQ(failure->NumberLocalVoters(), 2);
  EXPECT_EQ(failure->NumberLocalRecipients(), 3);
}

// The host-membership group's manager folds consecutive failures into one,
// in arrival order, without a group leader.
TEST(SFailureProtocol, HostMembershipFoldsConsecutiveFailures) {
  FailGroup g(0);
  SProtocolMgrHostMbr mgr(&g);
  SProvider* p[3];
  for (uint16_t i = 0; i < 3; ++i) p[i] = g.Member(static_cast<uint16_t>(i + 1));
  for (SProvider* x : p)
    mgr.SaveUnsentProtocol(new SFailureProtocol(x, SVProtocol::kNodeFailed, &g));
  EXPECT_EQ(mgr.SendToGL(), 1);
  ASSERT_EQ(mgr.SentQueue().Count(), 1);
  auto* folded = FailureAt(mgr.SentQueue(), 0);
  ASSERT_NE(folded, nullptr);
  ASSERT_EQ(folded->NumberChanging(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(folded->Entry(i).provider, p[i]);
}

// A failure report (the tally's or another daemon's) names providers with
// their reasons: one protocol for all in a group that batches leaves, else
// one each in order; an unknown provider and one already node-failed are
// skipped.
TEST(SFailureProtocol, ReportedFailuresReachTheGroup) {
  const struct {
    int16_t batch;
    std::vector<int> entries;
  } cases[] = {{kBatchLeaves, {3}}, {0, {1, 1, 1}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.batch);
    FailGroup g(k.batch);
    for (uint16_t i = 1; i <= 5; ++i) g.Member(i);
    g.ProviderAt(4)->MarkAsFailed(SVProtocol::kNodeFailed);
    SProviderId ids[] = {SProviderId(9, kOtherNode, 9, 2, 2), *g.ProviderAt(0)->GetProviderId(),
                         *g.ProviderAt(4)->GetProviderId(), *g.ProviderAt(1)->GetProviderId(),
                         *g.ProviderAt(2)->GetProviderId()};
    int reasons[] = {16, 16, 16, 64, 32};
    SuppSeam().FailedProviders(&g, 5, reasons, ids);
    ASSERT_EQ(g.Mgr().UnsentQueue().Count(), static_cast<int>(k.entries.size()));
    for (size_t i = 0; i < k.entries.size(); ++i)
      EXPECT_EQ(FailureAt(g.Mgr().UnsentQueue(), static_cast<int>(i))->NumberChanging(),
                k.entries[i]);
    EXPECT_TRUE(g.ProviderAt(0)->IsFailed());
    EXPECT_TRUE(g.ProviderAt(1)->IsNodeFailed());
    EXPECT_TRUE(g.ProviderAt(2)->IsCastOut());
    EXPECT_TRUE(g.ProviderAt(0)->FailureRunning());
  }
}

// The entry array grows in steps of 32, also when merging.
TEST(SFailureProtocol, EntriesGrowInStepsOf32) {
  FailGroup g(kBatchLeaves);
  SFailureProtocol f(g.Member(1), SVProtocol::kProcessFailed, &g);
  EXPECT_EQ(f.NumberSlots(), 32);
  for (uint16_t i = 2; i <= 33; ++i) f.AppendChangingMember(g.Member(i), SVProtocol::kNodeFailed);
  EXPECT_EQ(f.NumberChanging(), 33);
  EXPECT_EQ(f.NumberSlots(), 64);
  EXPECT_EQ(f.Entry(32).provider->GetProviderId()->instance, 33);
}

// The group leader's driver waits while the oldest queued failure of a
// reflection target still waits for its source.
TEST(SFailureProtocol, UnreadyFailuresHoldTheTargetGroup) {
  FailGroup g(kBatchLeaves);
  EXPECT_FALSE(g.Mgr().HaveUnreadyFailures());
  g.RequireSource();
  SProvider* a = g.Member(1);
  a->NodeFailed(FALSE, FALSE);
  EXPECT_TRUE(g.State() & kAwaitingSourceGroup);
  g.Mgr().SendToGL();
  ASSERT_EQ(g.Mgr().FailureQueue().Count(), 1);
  EXPECT_TRUE(g.Mgr().HaveUnreadyFailures());
  EXPECT_FALSE(a->SourceProvidersGone());       // a node-failed provider is not cast out
  a->MarkAsFailed(SVProtocol::kProcessFailed);  // its source is done now
  EXPECT_FALSE(g.Mgr().HaveUnreadyFailures());
  EXPECT_FALSE(g.State() & kAwaitingSourceGroup);
}

class Writers : public SFailureProtocol {
 public:
  using SFailureProtocol::GetRequestType;
  using SFailureProtocol::SFailureProtocol;
};

TEST(SFailureProtocol, CancelFailureOfOneEntryOfABatch) {
  FailGroup g(kBatchLeaves);
  SProvider* a = g.Member(1);
  SProvider* b = g.Member(2);
  SProvider* c = g.Member(3);
  Writers f(a, SVProtocol::kProcessFailed, &g);
  f.AppendChangingMember(b, SVProtocol::kCastOut);
  f.AppendChangingMember(c, SVProtocol::kProcessFailed);
  EXPECT_EQ(f.GetRequestType(), 7);
  SProviderId unknown(9, kOtherNode, 9, 2, 2);
  int remaining = 7;
  EXPECT_EQ(f.CancelFailure(&unknown, &remaining), nullptr);
  EXPECT_EQ(remaining, -1);
  // Cancelling the proposer makes the next first entry's provider it.
  EXPECT_EQ(f.CancelFailure(a->GetProviderId(), &remaining), a);
  EXPECT_EQ(remaining, 2);
  EXPECT_EQ(f.GetProposer(), b);
  EXPECT_EQ(f.CancelFailure(b->GetProviderId(), &remaining), b);
  EXPECT_EQ(f.NumberCastOuts(), 0);
  EXPECT_EQ(f.GetRequestType(), 2);
  // The last entry stays: the caller disposes of the protocol.
  EXPECT_EQ(f.CancelFailure(c->GetProviderId(), &remaining), c);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(f.NumberChanging(), 1);
}

// In a group with a source group, the failure waits until every failed
// provider's source is done; a merge does not lower a done protocol.
TEST(SFailureProtocol, SourceGroupDoneWaitsForEveryEntry) {
  FailGroup g(kBatchLeaves);
  g.RequireSource();
  SProvider* a = g.Member(1);
  SProvider* b = g.Member(2);
  a->MarkAsFailed(SVProtocol::kProcessFailed);  // failure ready
  SFailureProtocol f(a, SVProtocol::kProcessFailed, &g);
  EXPECT_TRUE(f.SourceGroupDone());
  SFailureProtocol late(b, SVProtocol::kNodeFailed, &g);
  EXPECT_FALSE(late.SourceGroupDone());
  f.BatchTogether(&late);
  EXPECT_TRUE(f.SourceGroupDone());
  EXPECT_TRUE(b->SourceProvidersGone());
  EXPECT_TRUE(late.SourceGroupDone());
}

// The writers never write more entries than the caller's count, and their
// count field holds the number of entries that follow.
TEST(SFailureProtocol, WritersStayWithinTheCallersCount) {
  FailGroup g(kBatchLeaves);
  Writers f(g.Member(1), SVProtocol::kProcessFailed, &g);
  f.AppendChangingMember(g.Member(2), SVProtocol::kNodeFailed);
  f.AppendChangingMember(g.Member(3), SVProtocol::kCastOut);
  EXPECT_EQ(f.GetRequestType(), 7);
  const struct {
    int count;
    int written;
  } cases[] = {{3, 3}, {2, 2}, {0, 0}, {-1, 0}, {5, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.count);
    char buf[256];
    std::memset(buf, 0x55, sizeof buf);
    char* end = f.FillChangingProviders(k.count, 4, buf, TRUE);
    EXPECT_EQ(end - buf, 4 + 4 * k.written);
    EXPECT_EQ(Get32(buf), static_cast<uint32_t>(k.written));
    for (int i = 0; i < k.written; ++i) {
      EXPECT_EQ(Get16(buf + 4 + 4 * i), i + 1);
      EXPECT_EQ(Get16(buf + 6 + 4 * i), kOtherNode);
    }
    EXPECT_EQ(static_cast<unsigned char>(*end), 0x55);

    std::memset(buf, 0x55, sizeof buf);
    end = f.FillChangingProviders(k.count, 2, buf, FALSE);
    EXPECT_EQ(end - buf, 2 + 8 * k.written);
    EXPECT_EQ(Get16(buf), k.written);

    // Broadcast form: a 4-byte count, then reason, zero and 8-byte id.
    std::memset(buf, 0x55, sizeof buf);
    end = f.FillLeaveInfo(k.count, buf);
    EXPECT_EQ(end - buf, 4 + 16 * k.written);
    EXPECT_EQ(Get32(buf), static_cast<uint32_t>(k.written));
    const uint32_t reasons[] = {16, 64, 32};
    for (int i = 0; i < k.written; ++i) {
      EXPECT_EQ(Get32(buf + 4 + 16 * i), reasons[i]);
      EXPECT_EQ(Get32(buf + 8 + 16 * i), 0u);
      EXPECT_EQ(Get16(buf + 12 + 16 * i), i + 1);
    }

    // Notification form: leave codes 2, 4 and 16, each with a zero.
    std::memset(buf, 0x55, sizeof buf);
    end = f.FillLeaveInfo(k.count, 4, 4, buf);
    EXPECT_EQ(end - buf, 8 * k.written);
    const uint32_t codes[] = {2, 4, 16};
    for (int i = 0; i < k.written; ++i) {
      EXPECT_EQ(Get32(buf + 8 * i), codes[i]);
      EXPECT_EQ(Get32(buf + 4 + 8 * i), 0u);
    }
  }
}

int Destructed() { return static_cast<int>(SuppCounted<SProvider>::Counts().destructed); }

// One-phase failure on the group leader of a one-node group: approved at
// once, the failed provider leaves the group and is deleted, the notice is
// a failure-leave one naming it.
TEST(SFailureProtocol, ApprovedFailureRemovesAndDeletesTheProvider) {
  FailGroup g(kBatchLeaves);
  SProvider* a = g.Member(1);
  g.Member(2);
  const int before = Destructed();
  const SProtocolToken token = g.ProtocolToken();
  a->SupplicantFailed();
  g.Mgr().SendToGL();
  SVProtocol* next = g.Mgr().GetNextProtocol();
  ASSERT_NE(next, nullptr);
  g.Mgr().ExecuteThisProtocol(next);
  EXPECT_EQ(g.Mgr().GetExecutingProtocol(), nullptr);
  EXPECT_EQ(Destructed() - before, 1);
  EXPECT_EQ(g.NumberOfProviders(), 1);
  EXPECT_EQ(g.ProviderAt(0)->GetProviderId()->instance, 2);
  EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kFailureApproved), 1);
  EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kTotalExecuted), 1);
  EXPECT_NE(g.ProtocolToken(), token);
}

// Every provider fails: the n-phase failure runs as one phase and the group
// is left without providers (and without attributes).
TEST(SFailureProtocol, AllProvidersFailedRunsInOnePhase) {
  // (Before the group: the capture drops the queued jobs when it ends.)
  TraceCapture capture(TRACE_DEBUG);
  FailGroup g(kBatchLeaves, 2);
  g.Member(1)->SupplicantFailed();
  g.Member(2)->SupplicantFailed();
  const int before = Destructed();
  g.Mgr().SendToGL();
  ASSERT_EQ(g.Mgr().FailureQueue().Count(), 1);
  g.Mgr().ExecuteThisProtocol(g.Mgr().GetNextProtocol());
  EXPECT_NE(capture.text().find("In failure protocol, no providers left in the group!"),
            std::string::npos);
  EXPECT_EQ(Destructed() - before, 2);
  EXPECT_EQ(g.NumberOfProviders(), 0);
  EXPECT_EQ(g.GetAttributes(), nullptr);
}

// A group that does not batch: two failed providers make two protocols;
// while the first runs, the second's provider still counts in the group but
// cannot vote, so the first runs in one phase too instead of phase after
// phase waiting for nobody.
TEST(SFailureProtocol, NoProviderLeftToVoteRunsInOnePhase) {
  TraceCapture capture(TRACE_DEBUG);
  FailGroup g(0, 2);
  g.Member(1)->SupplicantFailed();
  g.Member(2)->SupplicantFailed();
  const int before = Destructed();
  g.Mgr().SendToGL();
  ASSERT_EQ(g.Mgr().FailureQueue().Count(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    SVProtocol* next = g.Mgr().GetNextProtocol();
    ASSERT_NE(next, nullptr);
    g.Mgr().ExecuteThisProtocol(next);
    EXPECT_EQ(capture.text().find("Protocol is continuing..."), std::string::npos);
    EXPECT_EQ(Destructed() - before, i + 1);
  }
  EXPECT_EQ(g.NumberOfProviders(), 0);
}

class Outcome : public SFailureProtocol {
 public:
  using SFailureProtocol::BuildNotification;
  using SFailureProtocol::SFailureProtocol;
};

// A group with one local subscriber, which counts the notices it is given.
class WatchedGroup : public FailGroup {
 public:
  using FailGroup::FailGroup;
  int NumberOfLocalMembers() override { return NumberOfLocalProviders() + 1; }
  int SendSubscriberNotification(SSuppNotice* notice) override {
    if (notice) ++subscriberNotices;
    return 1;
  }
  int subscriberNotices = 0;
};

// An explicit rejection (summary bit 0x2, or a group that does not batch
// leaves) still removes and deletes the failed providers, and the
// subscribers hear of it; an implicit one leaves them in the group, tells
// the subscribers nothing and queues a copy with the same entries.
TEST(SFailureProtocol, ExplicitAndImplicitRejection) {
  const struct {
    int16_t batch;
    int summary;
    bool removed;
  } cases[] = {{kBatchLeaves, 0x2, true}, {0, 0, true}, {0, 0x2, true}, {kBatchLeaves, 0, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.batch) + "/" + std::to_string(k.summary));
    WatchedGroup g(k.batch, 2);
    SProvider* a = g.Member(1);
    SProvider* b = g.Member(2);
    g.Member(3);
    Outcome f(a, SVProtocol::kProcessFailed, &g);
    f.AppendChangingMember(b, SVProtocol::kNodeFailed);
    f.SetThisPhase(2);
    f.SetState(Executing | ExecutingPostBroadcast | ESVProtocolState::Rejected);
    f.SetSummaryCode(k.summary);
    const int before = Destructed();
    f.ExecutePostBroadcast();
    EXPECT_TRUE(f.IsCompleted());
    EXPECT_EQ(Destructed() - before, k.removed ? 2 : 0);
    EXPECT_EQ(g.NumberOfProviders(), k.removed ? 1 : 3);
    EXPECT_EQ(g.subscriberNotices, k.removed ? 1 : 0);
    if (k.removed) {
      EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kFailureExplicit), 1);
      EXPECT_EQ(g.Mgr().UnsentQueue().Count(), 0);
      continue;
    }
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kFailureImplicit), 1);
    EXPECT_TRUE(g.IsImplicitFailureRejection());
    ASSERT_EQ(g.Mgr().UnsentQueue().Count(), 1);
    SFailureProtocol* copy = FailureAt(g.Mgr().UnsentQueue(), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->NumberChanging(), 2);
    EXPECT_EQ(copy->Entry(1).provider, b);
    EXPECT_EQ(copy->Entry(1).reason, SVProtocol::kNodeFailed);
    EXPECT_EQ(copy->GetThisPhase(), 1);
    EXPECT_EQ(copy->GetNumberPhases(), 2);
    EXPECT_FALSE(copy->SendsToGL());
  }
}

// The notice of each outcome: type, request and the sections present.
TEST(SFailureProtocol, NoticesOfTheOutcomes) {
  const struct {
    int16_t phases;
    int phase;
    int state;
    int summary;
    uint32_t type;
    uint32_t fields;
    uint32_t changed;
  } cases[] = {
      {1, 1, ESVProtocolState::Approved, 1, kNoticeApproved, 0x17F, 0x20},
      {2, 1, ESVProtocolState::Continuing, 0, kNoticeNPhase, 0x17F, 0x03},
      {2, 2, ESVProtocolState::Approved, 1, kNoticeApproved, 0x1F, 0x20},
      {2, 2, ESVProtocolState::Rejected, 0x2, kNoticeRejected, 0x17F, 0x20},
      {2, 2, ESVProtocolState::Rejected, 0, kNoticeRejected, 0x17F, 0x40},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.phases) + "/" + std::to_string(k.phase) + "/" +
                 std::to_string(k.state));
    FailGroup g(kBatchLeaves, k.phases);
    g.Member(2);
    Outcome f(g.Member(1), SVProtocol::kProcessFailed, &g);
    f.SetThisPhase(k.phase);
    f.SetState(k.state);
    f.SetSummaryCode(k.summary);
    EXPECT_GT(f.BuildNotification(), 4);
    const SSuppNotice* n = f.GetNotice();
    ASSERT_NE(n, nullptr);
    const char* b = reinterpret_cast<const char*>(n->Body());
    EXPECT_EQ(Get32(b), k.type);
    EXPECT_EQ(Get32(b + 8), 2u);  // failure leave
    EXPECT_EQ(Get32(b + 20), k.fields);
    const char* p = WhatChangedField(b);
    EXPECT_EQ(Get16(p), 8u);
    EXPECT_EQ(Get32(p + 4), k.changed);
  }
}

// ---- The providers' reports of their failures --------------------------------

TEST(SProviderFailure, ClientFailureIsTakenUpOnce) {
  FailGroup g(0);
  SProvider* a = g.Member(1);
  a->SupplicantFailed();
  EXPECT_TRUE(a->IsFailed());
  EXPECT_TRUE(a->IsFailureReady());
  EXPECT_EQ(a->GetSupplicant(), nullptr);
  EXPECT_EQ(a->ClientPid(), 0u);
  EXPECT_EQ(g.Mgr().UnsentQueue().Count(), 1);
  // Later reports of any kind only mark the status.
  a->SupplicantFailed();
  EXPECT_FALSE(a->NodeFailed(FALSE, FALSE));
  EXPECT_TRUE(a->IsNodeFailed());
  EXPECT_FALSE(a->SourceProvidersGone());
  EXPECT_FALSE(a->IsCastOut());
  EXPECT_EQ(g.Mgr().UnsentQueue().Count(), 1);
  EXPECT_FALSE(a->ChangedResponsivenessResult(1));
}

// A conditional provider whose client fails while its join waits: the
// group leader cancels the join instead of running a failure, and the
// provider is deleted by a delayed job.
TEST(SProviderFailure, ClientFailureCancelsAWaitingJoin) {
  FailGroup g(0);
  auto* joiner = new SProvider(kOtherNode, 7, 7, &g, TRUE, TRUE, 2, 2);
  auto* join = dynamic_cast<SJoinProtocol*>(joiner->GetLastRequest());
  ASSERT_NE(join, nullptr);
  // The join waits in the group leader's join queue.
  g.Mgr().SendToGL();
  ASSERT_EQ(g.Mgr().JoinQueue().Count(), 1);
  const uint32_t joinsGone = SuppCounted<SJoinProtocol>::Counts().destructed;
  const uint32_t deletes = SuppCounted<SDelayedDeleteMember>::Counts().constructed;
  joiner->SupplicantFailed();
  EXPECT_EQ(g.Mgr().UnsentQueue().Count() + g.Mgr().JoinQueue().Count(), 0);
  EXPECT_EQ(SuppCounted<SJoinProtocol>::Counts().destructed - joinsGone, 1u);
  EXPECT_EQ(SuppCounted<SDelayedDeleteMember>::Counts().constructed - deletes, 1u);
  // (The pending job goes with the provider.)
  delete joiner;
  EXPECT_EQ(SuppCounted<SDelayedDeleteMember>::Counts().destructed,
            SuppCounted<SDelayedDeleteMember>::Counts().constructed);
}

TEST(SProviderFailure, NodeFailureAndCastOutQueueTheirFailure) {
  FailGroup g(0);
  SProvider* a = g.Member(1);
  SProvider* b = g.Member(2);
  // No protocol executes: no vote can be built, none is cast.
  EXPECT_FALSE(a->NodeFailed(TRUE, FALSE));
  EXPECT_TRUE(b->SourceProvidersGone());
  ASSERT_EQ(g.Mgr().UnsentQueue().Count(), 2);
  auto* nodeFailure = FailureAt(g.Mgr().UnsentQueue(), 0);
  auto* castOut = FailureAt(g.Mgr().UnsentQueue(), 1);
  ASSERT_TRUE(nodeFailure && castOut);
  EXPECT_EQ(nodeFailure->Entry(0).reason, SVProtocol::kNodeFailed);
  EXPECT_EQ(castOut->Entry(0).reason, SVProtocol::kCastOut);
  EXPECT_FALSE(castOut->SendsToGL());
}

// Leaving masks the client's failure; being expelled holds it back until
// the expel is rejected.
TEST(SProviderFailure, LeavingAndExpelledProvidersHoldTheFailureBack) {
  FailGroup g(0);
  SProvider* leaving = g.Member(1);
  SProvider* expelled = g.Member(2);
  leaving->ProviderLeaving();
  leaving->SupplicantFailed();
  expelled->YouAreBeingExpelled(1);
  EXPECT_EQ(expelled->DeactStatus(), -1);
  expelled->SupplicantFailed();
  EXPECT_FALSE(expelled->SourceProvidersGone());
  EXPECT_EQ(g.Mgr().UnsentQueue().Count(), 0);
  expelled->YourExpelWasRejected();
  EXPECT_FALSE(expelled->IsExpelled());
  EXPECT_TRUE(expelled->FailureProtocolQueued());
  ASSERT_EQ(g.Mgr().UnsentQueue().Count(), 1);
  EXPECT_EQ(FailureAt(g.Mgr().UnsentQueue(), 0)->Entry(0).provider, expelled);
}

TEST(SProviderFailure, RejectedJoinAndApprovedExpel) {
  FailGroup g(0);
  SProvider member(kOtherNode, 1, 1, nullptr, FALSE, FALSE, 2, 2);
  member.JoinRejected();  // a member only traces and stays
  EXPECT_EQ(member.GetStatus() & MemberRejected, static_cast<uint32_t>(MemberRejected));
  const int before = Destructed();
  auto* conditional = new SProvider(kOtherNode, 2, 2, &g, TRUE, FALSE, 2, 2);
  conditional->YourExpelWasApproved(&g);  // a conditional one stays too
  conditional->JoinRejected();
  EXPECT_EQ(Destructed() - before, 1);
  SProvider* expelled = g.Member(3);
  expelled->YouAreBeingExpelled(0);
  g.RemoveRealProvider(expelled, TRUE);
  expelled->YourExpelWasApproved(&g);
  EXPECT_EQ(Destructed() - before, 2);
}

}  // namespace
