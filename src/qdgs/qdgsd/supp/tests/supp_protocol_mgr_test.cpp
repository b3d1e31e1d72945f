// The protocol manager: the order in which waiting protocols run, the
// transient slot and its collisions, executing and displacing protocols,
// queue growth, shipping and the destruction of what remains; join batching
// and cancelling a joiner; the provider's list positions and printers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SVProtocol.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

constexpr NodeNum kOtherNode = 5;

// A protocol that records what the manager does with it.
struct Record {
  std::vector<int> destroyed, executed, refused;
};

class FakeProtocol : public SVProtocol {
 public:
  FakeProtocol(Record& r, int id, ESVProtocolType type, Boolean valid = TRUE, bool completes = true)
      : SVProtocol(type, nullptr, nullptr, nullptr),
        rec(r),
        id_(id),
        valid_(valid),
        completes_(completes) {}
  ~FakeProtocol() override { rec.destroyed.push_back(id_); }
  Boolean IsProtocolValid() override { return valid_; }
  void ProtocolIsInvalid() override { rec.refused.push_back(id_); }
  void Execute() override {
    rec.executed.push_back(id_);
    if (completes_) AddState(Completed);
  }
  void SendToGL(Boolean) override {}
  void DisownProtocol() override {}
  int Id() const { return id_; }

 protected:
  int GetRequestType() override { return 1; }

 private:
  Record& rec;
  int id_;
  Boolean valid_;
  bool completes_;
};

int IdOf(SVProtocol* p) { return p ? static_cast<FakeProtocol*>(p)->Id() : 0; }

TEST(SProtocolMgr, GetNextProtocolOrder) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.ShipTheProtocol(new FakeProtocol(r, 1, Join));
  mgr.ShipTheProtocol(new FakeProtocol(r, 2, SourceStateReflection));
  mgr.ShipTheProtocol(new FakeProtocol(r, 3, FailureLeave));
  mgr.ShipTheProtocol(new FakeProtocol(r, 4, TimeLimitAnnouncement));
  std::vector<int> order;
  while (SVProtocol* p = mgr.GetNextProtocol()) {
    order.push_back(IdOf(p));
    delete p;
  }
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
}

TEST(SProtocolMgr, TransientSlotCollisions) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.ShipTheProtocol(new FakeProtocol(r, 1, StateValueChange));
  // A second one cannot wait: refused at once with error 6.
  auto* second = new FakeProtocol(r, 2, ProviderMessage);
  mgr.ShipTheProtocol(second);
  EXPECT_EQ(r.refused, std::vector<int>{2});
  EXPECT_EQ(r.destroyed, std::vector<int>{2});
  EXPECT_EQ(IdOf(mgr.TransientProtocol()), 1);
  // A queued failure makes the waiting one collide when the next is chosen.
  mgr.ShipTheProtocol(new FakeProtocol(r, 3, FailureLeave));
  SVProtocol* next = mgr.GetNextProtocol();
  EXPECT_EQ(IdOf(next), 3);
  delete next;
  EXPECT_EQ(r.refused, (std::vector<int>{2, 1}));
  EXPECT_EQ(mgr.TransientProtocol(), nullptr);
  // Alone, the transient protocol is taken.
  mgr.ShipTheProtocol(new FakeProtocol(r, 4, Leave));
  next = mgr.GetNextProtocol();
  EXPECT_EQ(IdOf(next), 4);
  delete next;
}

TEST(SProtocolMgr, ExecuteThisProtocolCompletesOrRefuses) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.ExecuteThisProtocol(new FakeProtocol(r, 1, Join));
  EXPECT_EQ(r.executed, std::vector<int>{1});
  EXPECT_EQ(r.destroyed, std::vector<int>{1});
  EXPECT_EQ(mgr.GetExecutingProtocol(), nullptr);

  mgr.ExecuteThisProtocol(new FakeProtocol(r, 2, Join, FALSE));
  EXPECT_EQ(r.refused, std::vector<int>{2});
  EXPECT_EQ(r.destroyed, (std::vector<int>{1, 2}));

  auto* running = new FakeProtocol(r, 3, Join, TRUE, false);
  mgr.ExecuteThisProtocol(running);
  EXPECT_EQ(mgr.GetExecutingProtocol(), running);
  EXPECT_NE(running->GetState() & Executing, 0);
  EXPECT_TRUE(mgr.ExecutingProtocolIsThisType(Join));
  mgr.ExecuteCurrent();
  EXPECT_EQ(r.executed, (std::vector<int>{1, 3, 3}));
  running->AddState(Completed);
  mgr.ExecuteCurrent();
  EXPECT_EQ(mgr.GetExecutingProtocol(), nullptr);
  EXPECT_EQ(r.destroyed.back(), 3);
}

TEST(SProtocolMgr, SetExecutingProtocolDestroysTheDisplacedOne) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.SetExecutingProtocol(new FakeProtocol(r, 1, Join));
  TraceCapture capture(TRACE_FYI);
  mgr.SetExecutingProtocol(new FakeProtocol(r, 2, Join));
  EXPECT_NE(capture.text().find("GL sent us a protocol to execute, but there is a protocol here."),
            std::string::npos);
  EXPECT_EQ(r.destroyed, std::vector<int>{1});
  EXPECT_EQ(IdOf(mgr.GetExecutingProtocol()), 2);
}

TEST(SProtocolMgr, ThirtySecondProtocolExpandsTheQueue) {
  Record r;
  TraceCapture capture(TRACE_FYI);
  {
    SProtocolMgr mgr(nullptr, 0);
    for (int i = 1; i <= 32; ++i) mgr.SaveUnsentProtocol(new FakeProtocol(r, i, Join));
    EXPECT_EQ(mgr.UnsentQueue().Size(), 64);
    EXPECT_EQ(mgr.UnsentQueue().Count(), 32);
    EXPECT_EQ(IdOf(mgr.UnsentQueue().Peek()), 1);
    EXPECT_EQ(mgr.UnsentQueue().Peek()->GetState(), Unsubmitted);
  }
  const std::string t = capture.text();
  EXPECT_NE(t.find("Expanding [unsent] queue from [32] to [64] slots."), std::string::npos);
  EXPECT_NE(t.find("Deleted 32 unsent protocols from the protocol manager."), std::string::npos);
  EXPECT_EQ(r.destroyed.size(), 32u);
}

TEST(SProtocolMgr, SendToGLShipsTheValidAndRefusesTheRest) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  EXPECT_EQ(mgr.SendToGL(), 0);
  mgr.SaveUnsentProtocol(new FakeProtocol(r, 1, Join));
  mgr.SaveUnsentProtocol(new FakeProtocol(r, 2, Join, FALSE));
  mgr.SaveUnsentProtocol(new FakeProtocol(r, 3, Join));
  EXPECT_EQ(mgr.SendToGL(), 2);
  EXPECT_EQ(r.refused, std::vector<int>{2});
  EXPECT_EQ(mgr.JoinQueue().Count(), 2);
  EXPECT_EQ(mgr.NumberOfPendingJoins(TRUE), 2);
  EXPECT_TRUE(mgr.JoinIsReady());
  EXPECT_EQ(mgr.JoinQueue().Peek()->GetState(), Submitted);
}

TEST(SProtocolMgr, SummaryListsCountersAndQueues) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.Count(SProtocolMgr::kJoinExecuted);
  mgr.Count(SProtocolMgr::kJoinApproved);
  TraceCapture capture(TRACE_FYI);
  mgr.TraceSummary(gTraceStream, TRACE_FYI);
  const std::string t = capture.text();
  for (const char* s :
       {"Protocol Manager summary information:", "join count: executed/approved/rejected[1/1/0]",
        "No transient protocol", "No currently executing protocol", "Unsent queue:[No entries]",
        "Announcement queue:[No entries]"}) {
    EXPECT_NE(t.find(s), std::string::npos) << s;
  }
}

// ---- Joins in a group ------------------------------------------------------

// Attributes as a client's join gives them (names in 32-byte fields).
SGroupAttributes* Attrs(int16_t batchControl, const char* name) {
  char field[32] = {};
  std::memcpy(field, name, std::min(std::strlen(name), sizeof field));
  return new SGroupAttributes(batchControl, 1, 1, 0, 0, 0, 0, field, nullptr, 1, 148, 2);
}

class TestGroup : public SGroup {
 public:
  explicit TestGroup(int16_t batchControl) : SGroup(nullptr, Name(), TRUE) {
    delete attributes;
    attributes = Attrs(batchControl, "g1");
  }

 private:
  static SGroupName* Name() {
    static SGroupName kept;
    kept = SGroupName("g1");
    return &kept;
  }
};

struct Joiners {
  std::vector<std::unique_ptr<SProvider>> providers;
  SProvider* Make(SGroup* g, uint16_t instance, uint16_t serial = 1) {
    providers.push_back(
        std::make_unique<SProvider>(kOtherNode, instance, serial, g, TRUE, FALSE, 2, 2));
    return providers.back().get();
  }
};

TEST(SJoinProtocol, BatchingMergesIntoTheFirstQueuedJoin) {
  for (int16_t batch : {int16_t{1}, int16_t{0}}) {
    TestGroup g(batch);
    Joiners j;
    SProtocolMgr mgr(&g, 0);
    for (uint16_t i = 1; i <= 3; ++i) {
      mgr.AddProtocol(new SJoinProtocol(j.Make(&g, i), &g, FALSE));
    }
    if (batch) {
      ASSERT_EQ(mgr.JoinQueue().Count(), 1);
      auto* join = static_cast<SJoinProtocol*>(mgr.JoinQueue().Peek());
      EXPECT_EQ(join->NumberChanging(), 3);
      EXPECT_EQ(join->Joiner(2), j.providers[2].get());
    } else {
      EXPECT_EQ(mgr.JoinQueue().Count(), 3);
    }
  }
}

TEST(SJoinProtocol, DuplicateJoinerLeavesTheBatchAsItWas) {
  TestGroup g(1);
  Joiners j;
  SJoinProtocol batch(j.Make(&g, 1), &g, FALSE);
  SJoinProtocol second(j.Make(&g, 2), &g, FALSE);
  ASSERT_TRUE(batch.BatchTogether(&second));
  SJoinProtocol again(j.Make(&g, 2, 0), &g, FALSE);  // serial 0 matches any
  EXPECT_FALSE(batch.BatchTogether(&again));
  EXPECT_EQ(batch.NumberChanging(), 2);
  EXPECT_FALSE(again.BatchingAllowed());
}

TEST(SJoinProtocol, SlotsGrowAndFillWritesNoMoreThanTheCallersCount) {
  TestGroup g(1);
  Joiners j;
  SJoinProtocol join(j.Make(&g, 1), &g, FALSE);
  EXPECT_EQ(join.SlotCapacity(), 32);
  for (uint16_t i = 2; i <= 33; ++i) join.AppendChangingMember(j.Make(&g, i));
  EXPECT_EQ(join.SlotCapacity(), 64);
  EXPECT_EQ(join.NumberChanging(), 33);

  char out[16] = {};
  char* end = join.FillChangingProviders(2, 4, out, TRUE);
  EXPECT_EQ(end - out, 4 + 2 * 4);
  EXPECT_EQ(out[0], 2);  // the count matches the entries written
  EXPECT_EQ(out[4], 1);  // first joiner's instance
  EXPECT_EQ(out[8], 2);
}

TEST(SJoinProtocol, CancellingTheRequesterMakesTheNextOneRequester) {
  TestGroup g(1);
  Joiners j;
  SProvider* first = j.Make(&g, 1);
  SJoinProtocol batch(first, &g, FALSE);
  SJoinProtocol second(j.Make(&g, 2), &g, FALSE);
  ASSERT_TRUE(batch.BatchTogether(&second));
  int remaining = 0;
  EXPECT_EQ(batch.CancelJoiner(first->GetProviderId(), &remaining), first);
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(batch.GetRequester(), j.providers[1].get());
  EXPECT_EQ(batch.GetProposer(), j.providers[1].get());
  EXPECT_EQ(batch.ChangersRemovedCount(), 1);
  // The last joiner stays: the caller disposes of the protocol.
  EXPECT_EQ(batch.CancelJoiner(j.providers[1]->GetProviderId(), &remaining), j.providers[1].get());
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(batch.NumberChanging(), 1);
  SProviderId absent(9, kOtherNode, 0, 2, 2);
  EXPECT_EQ(batch.CancelJoiner(&absent, &remaining), nullptr);
  EXPECT_EQ(remaining, -1);
}

TEST(SJoinProtocol, BroadcastBuiltJoinPrintsRequesterNotSet) {
  TestGroup g(1);
  SJoinProtocol join(&g);
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI;
  join.WriteData(gTraceStream);
  gTraceStream << endl;
  EXPECT_NE(capture.text().find("requester not set."), std::string::npos);
  EXPECT_EQ(join.GetAttributes(), nullptr);
  EXPECT_TRUE(join.BatchingAllowed());
}

TEST(SJoinProtocol, ReservedGroupNamesCarryError8) {
  for (const char* name : {"ZtheNameServerXY", " theGROVELgroup", "HostMembership"}) {
    auto* attrs = Attrs(1, name);
    SJoinProtocol join(nullptr, nullptr, attrs, nullptr);
    EXPECT_EQ(join.GetError(), 8) << name;
  }
  auto* attrs = Attrs(1, "g1");
  SJoinProtocol join(nullptr, nullptr, attrs, nullptr);
  EXPECT_EQ(join.GetError(), 0);
}

// ---- Providers ---------------------------------------------------------------

TEST(SProvider, ListPositions) {
  TestGroup g(1);
  SProvider remote(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2);
  EXPECT_FALSE(remote.SetLocalListPosition(0));
  EXPECT_EQ(remote.GetLocalListPosition(), -1);
  EXPECT_TRUE(remote.SetGroupConditionalListPosition(3));
  EXPECT_TRUE(remote.IsConditional());
  remote.SetGroupListPosition(0);
  EXPECT_FALSE(remote.IsConditional());
  EXPECT_EQ(remote.GetConditionalListPosition(), -1);
  EXPECT_NE(remote.GetStatus() & MemberIn, 0u);
  EXPECT_EQ(remote.GetStatus() & NotIn, 0u);
  remote.RemoveFromGroup();
  EXPECT_EQ(remote.GetLocalListPosition(), -1);
}

TEST(SProvider, SpecialProviderAndPrinters) {
  TestGroup g(1);
  SProvider special(&g);
  EXPECT_TRUE(special.IsSpecial());
  EXPECT_TRUE(special.IsFailureReady());
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI;
  special.WriteShort(gTraceStream);
  special.WriteVotingRow(gTraceStream);
  gTraceStream << endl;
  EXPECT_NE(capture.text().find(" [kgsProvider] "), std::string::npos);
  EXPECT_NE(capture.text().find("\tYes\tNo\tNo"), std::string::npos);
}

TEST(SProvider, DeactivateScriptReportReachesTheProvider) {
  TestGroup g(1);
  SProvider p(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2);
  DeactivateScriptOwner& owner = p;
  owner.DeactivateScriptCompleted(3, 0);  // forwarded to DeactivateScriptEnded
  SUCCEED();
}

}  // namespace
