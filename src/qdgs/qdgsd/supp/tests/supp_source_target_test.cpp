// Source and target groups on one daemon: the target table, the readiness
// checks, the set-up of a target's source (found, missing, its own name),
// the reflections a stored state value makes, the reflection protocol's
// phases, and a source or target destroyed under the other.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Identifiers.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SReflectionProtocol.h"
#include "SStateValue.h"
#include "SSubscribeProtocol.h"
#include "SSuppControl.h"
#include "gtest/gtest.h"

namespace {

constexpr NodeNum kOwnNode = 3;
constexpr NodeNum kOtherNode = 5;

// Attributes of group name that reflect source (none when null), with
// reflection phases.
std::unique_ptr<SGroupAttributes> Attributes(const char* name, const char* source,
                                             int16_t reflectionPhases = 1) {
  char group[32] = {};
  char from[32] = {};
  std::memcpy(group, name, std::min(std::strlen(name), sizeof group));
  if (source) std::memcpy(from, source, std::min(std::strlen(source), sizeof from));
  return std::make_unique<SGroupAttributes>(0, 1, reflectionPhases, 1, 0, 0, 7, group,
                                            source ? from : nullptr, 1, 40, 2);
}

// A group of this daemon that the test builds without a meta-group: its
// state flags and members are the test's.
class Group : public SGroup {
 public:
  Group(const char* name, const char* source = nullptr, int16_t reflectionPhases = 1)
      : SGroup(Attributes(name, source, reflectionPhases).get(), Name(name), TRUE) {
    protocolMgr = CreateProtocolMgr();
  }
  void SetState(uint32_t s) { state = s; }
  // A provider of node in the group (its node table included).
  SProvider* AddProvider(NodeNum node, uint16_t instance) {
    return new SProvider(node, instance, instance, this, FALSE, FALSE, 2, 2);
  }
  SProtocolMgr& Mgr() { return *protocolMgr; }
  using SGroup::FindTargetGroupSlot;
  using SGroup::SetupSourceGroup;

 private:
  static SGroupName* Name(const char* text) {
    static SGroupName kept;
    kept = SGroupName(text);
    return &kept;
  }
};

// A registry of its own per test (the set-up looks the source up there).
class SourceTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gMyNodeId;
    gMyNodeId.nodeNumber = kOwnNode;
    ASSERT_EQ(SSuppControl::CreateSuppControl(), 0);
  }
  void TearDown() override {
    delete SSuppControl::Instance();
    gMyNodeId = saved_;
  }

 private:
  NodeId saved_;
};

TEST_F(SourceTarget, TargetTableGrowsByEightAndIgnoresRepeatsAndStrangers) {
  Group source("s24src");
  std::vector<std::unique_ptr<Group>> targets;
  for (int i = 0; i < 9; ++i) {
    targets.push_back(std::make_unique<Group>(("s24t" + std::to_string(i)).c_str()));
    source.InsertTargetGroup(targets.back().get());
    EXPECT_EQ(source.FindTargetGroupSlot(targets.back().get()), i);
    EXPECT_EQ(source.TargetCapacity(), i < 8 ? 8 : 16) << "after target " << i;
  }
  EXPECT_EQ(source.TargetCount(), 9);
  source.InsertTargetGroup(targets[3].get());
  EXPECT_EQ(source.TargetCount(), 9);

  Group stranger("s24x");
  EXPECT_EQ(source.RemoveTargetGroup(&stranger), 9);
  EXPECT_EQ(source.RemoveTargetGroup(targets[2].get()), 8);
  EXPECT_EQ(source.FindTargetGroupSlot(targets[2].get()), -1);
  // The freed entry is the next one taken.
  source.InsertTargetGroup(&stranger);
  EXPECT_EQ(source.FindTargetGroupSlot(&stranger), 2);
  for (auto& t : targets) source.RemoveTargetGroup(t.get());
  source.RemoveTargetGroup(&stranger);
  EXPECT_EQ(source.TargetCount(), 0);
}

TEST_F(SourceTarget, ReadinessForAGroupLeaderFollowsTheSourcesInsertion) {
  const struct {
    const char* what;
    uint32_t sourceState;
    int check;
    Boolean ready;
  } cases[] = {
      {"insert pending, check 4", kInsertPending | kNeedsPriming, 4, TRUE},
      {"inserted, needs priming, check 10", kInserted | kNeedsPriming, 10, FALSE},
      {"inserted and primed, check 10", kInserted | kIdle, 10, TRUE},
      {"inserted and primed, check 4", kInserted | kIdle, 4, FALSE},
      {"not inserted, check 10", kNotInserted, 10, FALSE},
      {"any state, check 1", kNotInserted, 1, TRUE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Group source("s24src");
    source.SetState(kInserted | kIdle);
    source.AddProvider(kOwnNode, 1);
    Group target("s24tgt", "s24src");
    ASSERT_EQ(target.SourceGroup(), &source);
    source.SetState(k.sourceState);
    EXPECT_EQ(target.SourceGroupReadyForGL(k.check), k.ready);
  }
  Group plain("s24p");
  EXPECT_EQ(plain.SourceGroupReadyForGL(10), TRUE) << "no source required";
}

TEST_F(SourceTarget, SetUpLinksAFoundSourceAndSubscribesToAMissingOne) {
  Group source("s24src");
  source.SetState(kInserted | kIdle);
  source.AddProvider(kOwnNode, 1);
  Group target("s24tgt", "s24src");
  EXPECT_TRUE(target.SourceGroupRequired());
  EXPECT_TRUE(target.SourceEstablished());
  EXPECT_EQ(source.FindTargetGroupSlot(&target), 0);
  // Setting up again links it once.
  target.SetupSourceGroup();
  EXPECT_EQ(source.TargetCount(), 1);

  // A missing source is made here, a group of its name with the target's
  // subscription waiting in it; the target is linked when it ends.
  Group waiting("s24wait", "s24new");
  EXPECT_TRUE(waiting.SourceGroupRequired());
  EXPECT_FALSE(waiting.SourceEstablished());
  EXPECT_EQ(waiting.SourceGroupReadyForGL(1), FALSE);
  SGroup* made = SSuppControl::Instance()->FindGroup(SGroupName("s24new"));
  ASSERT_NE(made, nullptr);
  waiting.YourSubscriptionIsFinished(made, FALSE);
  EXPECT_TRUE(waiting.SourceEstablished());
  EXPECT_EQ(waiting.SourceGroup(), made);
  EXPECT_EQ(made->TargetCount(), 1);
  delete made;
  EXPECT_EQ(waiting.SourceGroup(), nullptr);

  // A group that names itself has no source and makes no second group.
  const int groups = SGroup::GroupCount();
  Group self("s24self", "s24self");
  EXPECT_FALSE(self.SourceGroupRequired());
  EXPECT_EQ(SGroup::GroupCount(), groups + 1);
}

TEST_F(SourceTarget, JoinCheckWantsASourceProviderOnTheJoinersNode) {
  Group source("s24src");
  source.SetState(kInserted | kIdle);
  source.AddProvider(kOtherNode, 1);
  Group target("s24tgt", "s24src");
  SProviderId remote(1, kOtherNode, 2, 2, 2);
  SProviderId elsewhere(1, 7, 2, 2, 2);
  SProviderId local(1, kOwnNode, 2, 2, 2);
  EXPECT_EQ(target.SourceTargetJoinCheck(&remote), TRUE);
  EXPECT_EQ(target.SourceTargetJoinCheck(&elsewhere), FALSE);
  EXPECT_EQ(target.SourceTargetJoinCheck(&local), FALSE) << "no local source provider";
}

// A stored value with reflection: one reflection per target, carrying a
// copy; a later value replaces the one still waiting; a source without
// providers keeps its value and reflects nothing.
TEST_F(SourceTarget, StoredValueIsReflectedIntoEachTarget) {
  Group source("s24src");
  source.SetState(kInserted | kIdle);
  source.AddProvider(kOwnNode, 1);
  std::vector<std::unique_ptr<Group>> targets;
  for (const char* name : {"s24t1", "s24t2", "s24t3"})
    targets.push_back(std::make_unique<Group>(name, "s24src"));
  const SuppCountPair before = SuppCounted<SReflectionProtocol>::Counts();
  source.StoreNewStateValue(new SStateValue("one", 3), TRUE);
  source.StoreNewStateValue(new SStateValue("two", 3), TRUE);
  const SuppCountPair after = SuppCounted<SReflectionProtocol>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 6u);
  EXPECT_EQ(after.destructed - before.destructed, 3u) << "the first three were replaced";
  for (auto& t : targets) {
    auto* r = dynamic_cast<SReflectionProtocol*>(t->Mgr().PendingReflection());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->GetSourceState(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->GetSourceState()->Data()), 3), "two");
    EXPECT_EQ(r->GetSourceGroup(), &source);
    EXPECT_EQ(r->GetProposer(), source.SpecialProvider());
    EXPECT_EQ(r->GetGroup(), t.get());
  }
  // Without reflect nothing is made.
  source.StoreNewStateValue(new SStateValue("three", 5), FALSE);
  EXPECT_EQ(SuppCounted<SReflectionProtocol>::Counts().constructed, after.constructed);

  Group empty("s24e");
  const SStateValue* kept = empty.StateValue();
  empty.StoreNewStateValue(new SStateValue("x", 1), TRUE);
  EXPECT_EQ(empty.StateValue(), kept);
}

// A target without providers runs its reflection in one phase; an n-phase
// reflection drops the source value after its first phase.
TEST_F(SourceTarget, ReflectionPhases) {
  Group source("s24src");
  source.SetState(kInserted | kIdle);
  source.AddProvider(kOwnNode, 1);
  Group lonely("s24t1", "s24src", 2);
  lonely.SetState(kInserted | kIdle);
  Group busy("s24t2", "s24src", 2);
  busy.SetState(kInserted | kIdle);
  busy.AddProvider(kOtherNode, 1);
  source.StoreNewStateValue(new SStateValue("v", 1), TRUE);

  SVProtocol* one = lonely.Mgr().GetNextProtocol();
  ASSERT_NE(one, nullptr);
  lonely.Mgr().ExecuteThisProtocol(one);
  EXPECT_EQ(lonely.Mgr().GetExecutingProtocol(), nullptr) << "approved and completed";
  EXPECT_EQ(lonely.Mgr().Counter(SProtocolMgr::kReflectionApproved), 1);

  SVProtocol* n = busy.Mgr().GetNextProtocol();
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n->GetSourceState(), nullptr);
  busy.Mgr().ExecuteThisProtocol(n);
  ASSERT_EQ(busy.Mgr().GetExecutingProtocol(), n) << "still voting";
  EXPECT_EQ(n->GetNumberPhases(), 2);
  EXPECT_NE(n->GetState() & Continuing, 0);
  EXPECT_EQ(n->GetSourceState(), nullptr) << "the value went with the first phase";
}

// A source destroyed under its targets: each drops its link (and looks
// for it again on its next set-up), and a waiting reflection forgets the
// source and its special provider.  A target destroyed first leaves the
// source's table.
TEST_F(SourceTarget, SourceOrTargetDestroyedUnderTheOther) {
  auto source = std::make_unique<Group>("s24src");
  source->SetState(kInserted | kIdle);
  source->AddProvider(kOwnNode, 1);
  Group first("s24t1", "s24src");
  auto second = std::make_unique<Group>("s24t2", "s24src");
  EXPECT_EQ(source->TargetCount(), 2);
  second.reset();
  EXPECT_EQ(source->TargetCount(), 1);

  source->StoreNewStateValue(new SStateValue("v", 1), TRUE);
  auto* waiting = dynamic_cast<SReflectionProtocol*>(first.Mgr().PendingReflection());
  ASSERT_NE(waiting, nullptr);
  source.reset();
  EXPECT_EQ(first.SourceGroup(), nullptr);
  EXPECT_FALSE(first.SourceEstablished());
  EXPECT_TRUE(first.SourceGroupRequired());
  EXPECT_EQ(first.SourceGroupReadyForGL(10), FALSE);
  EXPECT_EQ(waiting->GetSourceGroup(), nullptr);
  EXPECT_EQ(waiting->GetProposer(), nullptr);
  // The reflection still runs (the value is its own copy).
  first.SetState(kInserted | kIdle);
  SVProtocol* next = first.Mgr().GetNextProtocol();
  ASSERT_EQ(next, waiting);
  first.Mgr().ExecuteThisProtocol(next);
  EXPECT_EQ(first.Mgr().Counter(SProtocolMgr::kReflectionApproved), 1);
}

}  // namespace
