// Adapter-membership groups: the table of adapter groups, the group's
// topology subscription and insertion callback, adapters that come up
// (the first at once, later ones through joins), adapter deaths, the
// self-deleted callback and the operations that must not reach it.
#include <string>
#include <vector>

#include "PMAdaptMbr.h"
#include "PMClient.h"
#include "SGroupAdaptMbr.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SNodeTable.h"
#include "SProvider.h"
#include "fake_topology.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

TEST(SGroupAdaptMbrTable, NamesRowsAndAccess) {
  const struct {
    const char* name;
    int16_t row;
  } cases[] = {{"enMembership", 0},    {"!SwitchGroupie!", 1}, {"trMembership", 2},
               {"fddiMembership", 3},  {"rs232Membership", 4}, {"tmscsiMembership", 5},
               {"slipMembership", 6},  {"enMembershi", -1},    {"enMembershipX", -1},
               {"HostMembership", -1}, {"enmembership", -1}};
  const NodeId saved = gMyNodeId;
  for (NodeNum node : {NodeNum(0), NodeNum(2)}) {
    gMyNodeId.nodeNumber = node;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on node " + std::to_string(node));
      SGroupName name(c.name);
      Boolean noAccess = TRUE;
      EXPECT_EQ(SGroupAdaptMbr::FindNetworkNumber(name, &noAccess), c.row);
      EXPECT_EQ(noAccess, (c.row == 1 && node == 0) ? TRUE : FALSE);
      EXPECT_EQ(SGroupAdaptMbr::IsAdapterGroupName(name), c.row >= 0 ? TRUE : FALSE);
    }
  }
  gMyNodeId = saved;
}

TEST(SGroupAdaptMbrTable, KindTableAndAttributes) {
  SGroupAdaptMbr::InstallKindTable();
  ASSERT_NE(gAdaptMbrKindOf(0), nullptr);
  EXPECT_STREQ(gAdaptMbrKindOf(0)->networkType, "ether");
  EXPECT_STREQ(gAdaptMbrKindOf(1)->adapterType, "qds");
  EXPECT_STREQ(gAdaptMbrKindOf(6)->groupName, "slipMembership");
  EXPECT_EQ(gAdaptMbrKindOf(7), nullptr);
  EXPECT_EQ(gAdaptMbrKindOf(-1), nullptr);

  SGroupAttributes* a = SGroupAdaptMbr::CreateAMGroupAttributes(SGroupName("trMembership"));
  EXPECT_EQ(a->batchControl, 3);
  EXPECT_EQ(a->membershipPhases, 1);
  EXPECT_EQ(a->reflectionPhases, 1);
  EXPECT_EQ(a->defaultVote, 1);
  EXPECT_EQ(a->mergeControl, 3);
  EXPECT_EQ(a->membershipTimeLimit, 0);
  EXPECT_EQ(a->version, 1);
  EXPECT_EQ(a->size, 0);
  EXPECT_EQ(a->clientVersion, 0);
  SGroupName* n = a->CopyGroupName();
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(*n == "trMembership");
  delete n;
  delete a;
}

PriorityQueue& Jobs() { return DelayedJob::LowPriorityQueue(); }

class AdaptGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gMyNodeId;
    gMyNodeId.nodeNumber = 1;
    SGroupAdaptMbr::InstallKindTable();
    topology_.networks = {{0, "ether", "e0"}, {1, "token", "t1"}};
    topology_.adapters = {{10, {"en0", 1}}, {11, {"en1", 2}}, {12, {"en2", 3}}, {13, {"tr0", 4}}};
  }
  void TearDown() override {
    TraceCapture::DropAllJobs();
    PMClient::ResetForTest();
    gMyNodeId = saved_;
  }

  SGroupAdaptMbr* NewGroup(const char* text) {
    SGroupName name(text);
    SGroupAttributes* attrs = SGroupAdaptMbr::CreateAMGroupAttributes(name);
    auto* g = new SGroupAdaptMbr(nullptr, nullptr, &name, attrs);
    delete attrs;
    return g;
  }
  // Runs the queued jobs as the dispatcher would; how many ran.
  int RunJobs() {
    int ran = 0;
    for (; ran < 100; ++ran) {
      DelayedJob* job = Jobs().top();
      if (!job) break;
      job->main();
      delete job;
    }
    return ran;
  }
  // The group's adapters: (node, instance) in table order.
  static std::vector<std::pair<int, int>> Members(SGroupAdaptMbr& g) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < 64; ++i) {
      if (SProvider* p = g.ProviderAt(i))
        out.emplace_back(p->GetProviderId()->node, p->GetProviderId()->instance);
    }
    return out;
  }
  void Event(SGroupAdaptMbr& g, Hb_Event e, const std::vector<std::pair<short, int>>& adapters) {
    Hb_Group hb = FakeTopology::AdapterGroup(e, adapters);
    g.TopologySubscription()->HandleEvent(e, &hb, 0);
  }

  TraceCapture trace_{kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3};
  FakeTopology topology_;
  NodeId saved_{};
};

TEST_F(AdaptGroupTest, SubscribesAndInsertsThroughItsCallback) {
  SGroupAdaptMbr* g = NewGroup("enMembership");
  ASSERT_NE(g->TopologySubscription(), nullptr);
  ASSERT_EQ(topology_.subscribed.size(), 1u);
  EXPECT_EQ(topology_.subscribed[0].first, "ether0");
  ASSERT_NE(g->PendingInsertCB(), nullptr);
  EXPECT_EQ(g->State(), uint32_t(kInsertPending | kNeedsPriming));
  EXPECT_TRUE(g->WeAreGL());
  RunJobs();
  EXPECT_EQ(g->PendingInsertCB(), nullptr);
  EXPECT_EQ(g->State(), uint32_t(kIdle | kNeedsPriming));
  EXPECT_NE(trace_.text().find("SelfInsertedCallback[HB]: [goodness: True"), std::string::npos);
  delete g;
  EXPECT_EQ(topology_.unsubscribed, (std::vector<std::string>{"ether0"}));
}

TEST_F(AdaptGroupTest, NoGroupWithoutANetworkOrASubscription) {
  // A name outside the table: never inserted, no subscription.
  SGroupAdaptMbr* unknown = NewGroup("HostMembership");
  EXPECT_EQ(unknown->TopologySubscription(), nullptr);
  EXPECT_EQ(unknown->State(), uint32_t(kNotInserted));
  EXPECT_TRUE(unknown->GroupInvalidForSubscriptions());
  delete unknown;
  // A failed subscription: the callback makes it Not Inserted and ends the
  // subscription.
  topology_.failSubscribeName = "ether0";
  SGroupAdaptMbr* failed = NewGroup("enMembership");
  RunJobs();
  EXPECT_EQ(failed->State(), uint32_t(kNotInserted));
  EXPECT_EQ(failed->TopologySubscription(), nullptr);
  delete failed;
}

// The switch network's group on node 0 is reported and subscribed all the
// same.
TEST_F(AdaptGroupTest, SwitchGroupOnNodeZeroIsReportedAndSubscribed) {
  gMyNodeId.nodeNumber = 0;
  SGroupAdaptMbr* g = NewGroup("!SwitchGroupie!");
  EXPECT_NE(trace_.text().find("Do not have access to an adapter group on this node."),
            std::string::npos);
  EXPECT_NE(g->TopologySubscription(), nullptr);
  EXPECT_EQ(g->State(), uint32_t(kInsertPending | kNeedsPriming));
  delete g;
  trace_.clear();
  gMyNodeId.nodeNumber = 1;
  g = NewGroup("!SwitchGroupie!");
  EXPECT_EQ(trace_.text().find("Do not have access"), std::string::npos);
  delete g;
}

TEST_F(AdaptGroupTest, AdaptersComeUpAndDie) {
  const SuppCountPair before = SuppCounted<SProvider>::Counts();
  SGroupAdaptMbr* g = NewGroup("enMembership");
  RunJobs();
  // The initial report: the first adapter enters at once, the others join;
  // an adapter of another type (tr0) gives instance -1 and is left out.
  Event(*g, Hb_New_Group, {{10, 0}, {11, 1}, {13, 3}});
  EXPECT_EQ(Members(*g), (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_FALSE(g->State() & kNeedsPriming);
  EXPECT_NE(trace_.text().find("Expected adapter type [en] but got [tr0]"), std::string::npos);
  RunJobs();
  EXPECT_EQ(Members(*g), (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}}));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(g->ProviderAt(i)->IsAmHmProvider());
  // A later join.
  Event(*g, Hb_Join, {{12, 2}});
  RunJobs();
  EXPECT_EQ(Members(*g), (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}}));
  // Two adapters die: one failure protocol removes both.
  Event(*g, Hb_Death, {{10, 0}, {12, 2}});
  RunJobs();
  EXPECT_EQ(Members(*g), (std::vector<std::pair<int, int>>{{2, 1}}));
  delete g;
  const SuppCountPair after = SuppCounted<SProvider>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, after.destructed - before.destructed);
}

TEST_F(AdaptGroupTest, EmptyInitialReportAdmitsSubscribers) {
  SGroupAdaptMbr* g = NewGroup("enMembership");
  RunJobs();
  Event(*g, Hb_New_Group, {});
  EXPECT_FALSE(g->State() & kNeedsPriming);
  EXPECT_NE(trace_.text().find("Null MetaGroupInsertDone() called for AM group."),
            std::string::npos);
  EXPECT_EQ(Members(*g).size(), 0u);
  delete g;
}

// The self-deleted callback takes every provider out of the group's and
// the node table before deleting it: a later adapter report finds clean
// tables, and the group is Not Inserted but stays.
TEST_F(AdaptGroupTest, SelfDeletedCallbackLeavesNoStaleMembers) {
  SGroupAdaptMbr* g = NewGroup("enMembership");
  RunJobs();
  Event(*g, Hb_New_Group, {{10, 0}, {11, 1}});
  RunJobs();
  ASSERT_EQ(Members(*g).size(), 2u);
  const SuppCountPair before = SuppCounted<SProvider>::Counts();
  g->SelfDeletedCallback();
  const SuppCountPair after = SuppCounted<SProvider>::Counts();
  EXPECT_EQ(after.destructed - before.destructed, 2u);
  EXPECT_TRUE(Members(*g).empty());
  EXPECT_TRUE(g->State() & kNotInserted);
  EXPECT_EQ(g->GetNodeTable()->NumberMembers(1), 0);
  EXPECT_EQ(g->GetNodeTable()->NumberMembers(2), 0);
  // A failure report now names nobody.
  Event(*g, Hb_Death, {{10, 0}});
  RunJobs();
  EXPECT_TRUE(Members(*g).empty());
  delete g;
}

TEST_F(AdaptGroupTest, RefusedOperationsAreReported) {
  SGroupAdaptMbr* g = NewGroup("enMembership");
  RunJobs();
  g->MetaGroupDeleteDone(2);
  EXPECT_FALSE(g->ProviderSupplicantFailed(nullptr, FALSE, FALSE));
  EXPECT_NE(
      trace_.text().find("Routine SGroupAdaptMbr::MetaGroupDeleteDone should never be called."),
      std::string::npos);
  EXPECT_NE(trace_.text().find(
                "Routine SGroupAdaptMbr::ProviderSupplicantFailed should never be called."),
            std::string::npos);
  EXPECT_FALSE(g->AcceptsMember(nullptr));
  EXPECT_TRUE(g->AcceptsMember(g->SpecialProvider()));
  delete g;
}

}  // namespace
