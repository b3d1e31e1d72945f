// Adapter-membership subscriptions: which networks a kind subscribes, the
// initial membership, joins and deaths handed to the group, adapters of the
// wrong type, table growth, failed subscriptions and the destructor.
#include <string>
#include <vector>

#include "PMAdaptMbr.h"
#include "PMClient.h"
#include "fake_topology.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"

namespace {

// Stands in for the group that a PMAdaptMbr reports to. Each override only records its call, so a
// test can compare which callbacks came, with which nodes and instances, and in what order. The
// insert callback with arguments runs once per adapter, while the one without is counted apart
// because it marks an empty first membership.
struct RecordingGroup : AdaptMbrGroup {
  std::vector<std::pair<NodeNum, int32_t>> inserted;
  int emptyInserts = 0;
  struct Failed {
    std::vector<int> reasons;
    std::vector<SProviderId> providers;
  };
  std::vector<Failed> failed;
  std::vector<int> scheduled;
  void MetaGroupInsertDone(NodeNum node, int32_t instance) override {
    inserted.emplace_back(node, instance);
  }
  void MetaGroupInsertDone() override { ++emptyInserts; }
  // Reasons and providers arrive as two parallel arrays with one count. Both are copied here, so
  // the record does not depend on how long the caller keeps its arrays.
  void FailedProviders(int count, int reasons[], SProviderId providers[]) override {
    failed.push_back({std::vector<int>(reasons, reasons + count),
                      std::vector<SProviderId>(providers, providers + count)});
  }
  void ScheduleSelfInsertedCallback(int valid) override { scheduled.push_back(valid); }
  void WriteGroup(TraceStream& ts) override { ts << "Information for SGroup: test" << endl; }
};

// Each row holds the kind's name, its network type and its adapter type. The last two are matched
// as beginnings: "ether" also takes a network of type "ethernet", and "en" takes the adapter "en0"
// but not "tr0".
const AdaptMbrKind kKinds[] = {
    {"ether_group", "ether", "en"},
    {"token_group", "token", "tr"},
};
const AdaptMbrKind* Kinds(int kind) { return kind >= 0 && kind < 2 ? &kKinds[kind] : nullptr; }

class PMAdaptMbrTest : public ::testing::Test {
 protected:
  // The kind lookup and the fake's tables have to be filled before a test constructs its
  // PMAdaptMbr, since the constructor already subscribes. A network is given as number, type and
  // name; an adapter as number, then its type name and node, so adapter 11 is "en1" on node 2.
  void SetUp() override {
    Dispatcher();
    gAdaptMbrKindOf = Kinds;
    topology_.networks = {{0, "ether", "e0"}, {1, "token", "t1"}, {3, "ethernet", "e3"}};
    topology_.adapters = {{10, {"en0", 1}}, {11, {"en1", 2}}, {12, {"en2", 3}}, {13, {"tr0", 4}}};
  }
  // PMClient keeps its table in static state that outlives the fixture. Without the reset, the
  // next test could not count on its object landing in slot 0.
  void TearDown() override { PMClient::ResetForTest(); }
  FrameTrace trace_{kDefaultTraceLevel | TRACE_DEBUG};
  FakeTopology topology_;
  RecordingGroup group_;
};

TEST_F(PMAdaptMbrTest, AKindSubscribesEveryNetworkOfItsType) {
  PMAdaptMbr p(&group_, 0, "ether_group");
  EXPECT_TRUE(p.Valid());
  // Networks 0 and 3 match and the token network 1 does not. Slots are indexed by network number,
  // not packed, which is why slot 3 is filled while slot 1 stays null with a count of only 2.
  EXPECT_EQ(p.SubscriptionCount(), 2);
  EXPECT_STREQ(p.SubscriptionName(0), "ether0");
  EXPECT_STREQ(p.SubscriptionName(3), "ether3");
  EXPECT_EQ(p.SubscriptionName(1), nullptr);
  EXPECT_EQ(p.FindSubscription("ether3"), 3);
  EXPECT_EQ(p.FindSubscription("token1"), -1);
  // The constructor reports its outcome to the group exactly once, with 1 for a valid object.
  EXPECT_EQ(group_.scheduled, (std::vector<int>{1}));
  ASSERT_EQ(topology_.subscribed.size(), 2u);
  // The subscription name joins the kind's network type and the network number, so the "ethernet"
  // network 3 becomes "ether3". The mask 7 is 1 + 2 + 4, the values of Hb_Death, Hb_Join and
  // Hb_New_Group.
  EXPECT_EQ(topology_.subscribed[1], (std::pair<std::string, unsigned>{"ether3", 7}));
  EXPECT_EQ(PMClient::AdaptMbrAt(0), &p);
  EXPECT_TRUE(trace_.has("PMAdaptMbr Constructed"));
  EXPECT_TRUE(trace_.has("NeedInitial   ether3"));
  // A second walk adds nothing: existing subscriptions stay.
  EXPECT_EQ(p.Subscribe(), 0);
  // The returned name belongs to the caller, who releases it with qdpl_free.
  char* name = p.GetName();
  EXPECT_STREQ(name, "ether_group");
  qdpl_free(name);
}

TEST_F(PMAdaptMbrTest, TheInitialMembershipThenJoinsAndDeaths) {
  PMAdaptMbr p(&group_, 0, "ether_group");
  using E = FakeTopology;
  // A join before the first Hb_New_Group is ignored.
  Hb_Group g = E::AdapterGroup(Hb_Join, {{10, 0}});
  // The last argument is the network number, which picks the subscription; 0 means "ether0" here.
  // Each subscription waits for its own first Hb_New_Group.
  p.HandleEvent(Hb_Join, &g, 0);
  EXPECT_TRUE(trace_.has("Need initial event for group [ether0]."));
  EXPECT_TRUE(group_.inserted.empty());

  g = E::AdapterGroup(Hb_New_Group, {{10, 0}, {11, 1}});
  p.HandleEvent(Hb_New_Group, &g, 0);
  // The node comes from the topology's adapter table and the instance from the event: adapter 10
  // with instance 0 gives {1, 0}.
  EXPECT_EQ(group_.inserted, (std::vector<std::pair<NodeNum, int32_t>>{{1, 0}, {2, 1}}));
  EXPECT_TRUE(trace_.has("Adapters(instance/node)[0/1 1/2 ]"));

  g = E::AdapterGroup(Hb_New_Group, {{12, 2}});
  // A repeated Hb_New_Group is traced but hands nothing on, so adapter 12 stays unknown to the
  // group until the join below brings it.
  p.HandleEvent(Hb_New_Group, &g, 0);
  EXPECT_TRUE(trace_.has("Have new_group event for group [ether0] already have initial."));
  EXPECT_EQ(group_.inserted.size(), 2u);

  g = E::AdapterGroup(Hb_Join, {{12, 2}});
  p.HandleEvent(Hb_Join, &g, 0);
  EXPECT_TRUE(trace_.has("Reported adapter joins for [1] adapters."));
  EXPECT_EQ(group_.inserted.back(), (std::pair<NodeNum, int32_t>{3, 2}));

  g = E::AdapterGroup(Hb_Death, {{10, 0}, {11, 1}, {12, 2}});
  // Deaths are gathered into one FailedProviders call for the whole event, unlike joins, which are
  // reported adapter by adapter.
  p.HandleEvent(Hb_Death, &g, 0);
  ASSERT_EQ(group_.failed.size(), 1u);
  EXPECT_EQ(group_.failed[0].reasons, (std::vector<int>{128, 128, 128}));
  ASSERT_EQ(group_.failed[0].providers.size(), 3u);
  // Adapter 10 + i sits on node i + 1 and was sent with instance i, so the order of the event is
  // kept.
  for (int i = 0; i < 3; ++i) {
    const SProviderId& id = group_.failed[0].providers[i];
    EXPECT_EQ(id.node, i + 1);
    EXPECT_EQ(id.instance, i);
    EXPECT_EQ(id.serial, 0);
    EXPECT_EQ(id.clientLevel, 2);
    EXPECT_EQ(id.suppLevel, 2);
  }
  EXPECT_TRUE(trace_.has("Reporting adapter deaths for [3] adapters."));

  g = E::AdapterGroup(Hb_Death, {});
  p.HandleEvent(Hb_Death, &g, 0);
  EXPECT_EQ(group_.failed.size(), 1u);  // a death without adapters calls nothing
}

TEST_F(PMAdaptMbrTest, AnEmptyInitialMembership) {
  PMAdaptMbr p(&group_, 0, "ether_group");
  Hb_Group g = FakeTopology::AdapterGroup(Hb_New_Group, {});
  p.HandleEvent(Hb_New_Group, &g, 3);
  EXPECT_EQ(group_.emptyInserts, 1);
  EXPECT_TRUE(trace_.has("Received initial Hb_New_Group with NO adapters."));
}

TEST_F(PMAdaptMbrTest, AdaptersOfAnotherTypeAreLeftOut) {
  PMAdaptMbr p(&group_, 0, "ether_group");
  // Adapter 13 has the wrong type and 99 is not in the table. The good adapter 10 comes after 13,
  // which shows that a refused adapter is skipped and does not end the walk.
  Hb_Group g = FakeTopology::AdapterGroup(Hb_New_Group, {{13, 0}, {10, 0}, {99, 0}});
  p.HandleEvent(Hb_New_Group, &g, 0);
  EXPECT_EQ(group_.inserted, (std::vector<std::pair<NodeNum, int32_t>>{{1, 0}}));
  EXPECT_TRUE(trace_.has("Expected adapter type [en] but got [tr0]"));
  EXPECT_TRUE(trace_.has("Received unknown adapter [13] for PMAdaptMbr name [ether0] from tovik."));
  EXPECT_TRUE(trace_.has("Cannot get adapter type for adapter number [99]."));
  EXPECT_EQ(p.AdapterInstance(11), 1);
}

TEST_F(PMAdaptMbrTest, NetworkNumbersOfSixteenAndMoreGrowTheTable) {
  // The order matters: 20 comes first and sizes the table for both. By the same rule, 16 first
  // would give 16 + 8 = 24 slots, and 20 would fit into those.
  topology_.networks = {{20, "ether", "e20"}, {16, "ether", "e16"}};
  PMAdaptMbr p(&group_, 0, "ether_group");
  EXPECT_EQ(p.SubscriptionSlots(), 28);  // 20 + 8; 16 fits then
  EXPECT_STREQ(p.SubscriptionName(20), "ether20");
  EXPECT_STREQ(p.SubscriptionName(16), "ether16");
}

TEST_F(PMAdaptMbrTest, AFailedSubscriptionStopsTheWalk) {
  // This has to be set before the constructor runs. The failed object still exists, but it is
  // invalid and tells the group so with a 0.
  topology_.failSubscribeName = "ether0";
  PMAdaptMbr p(&group_, 0, "ether_group");
  EXPECT_FALSE(p.Valid());
  EXPECT_EQ(p.SubscriptionCount(), 0);
  EXPECT_EQ(p.SubscriptionName(3), nullptr);  // the walk stopped at network 0
  EXPECT_EQ(group_.scheduled, (std::vector<int>{0}));
  EXPECT_TRUE(trace_.has("hb_subscribe() failed, PMAdaptMbr name [ether0] error [22]"));
}

TEST_F(PMAdaptMbrTest, EventsComeThroughPMClientAndTheDestructorUnsubscribes) {
  {
    // The inner block ends the object's life before the checks on unsubscribing below.
    PMAdaptMbr p(&group_, 0, "ether_group");
    PMEventBuffer buffer{};
    buffer.event = Hb_New_Group;
    // No network number is passed on this path; PMClient finds both the object and its
    // subscription by the group name. Only "ether3" receives its first membership here.
    std::strcpy(buffer.groupName, "ether3");
    buffer.group = FakeTopology::AdapterGroup(Hb_New_Group, {{11, 1}});
    PMClient::HandleEvent(&buffer);
    EXPECT_EQ(group_.inserted, (std::vector<std::pair<NodeNum, int32_t>>{{2, 1}}));
    EXPECT_TRUE(trace_.has("An AMEvent for group [ether3] of type [Hb_New_Group]."));
    // Clearing the trace makes sure the texts checked next come from WriteData and not from the
    // constructor or the event.
    trace_.clear();
    gTraceStream << TRACE_LOCATION << TRACE_FYI;
    p.WriteData(gTraceStream, TRACE_ERROR);
    EXPECT_TRUE(trace_.has("PMAdaptMbr [[Valid] index [0]]"));
    EXPECT_TRUE(trace_.has(" Network name/num/type/adapt_type [ether_group/0/ether/en]"));
    EXPECT_TRUE(trace_.has(" Hb Net count (slots) [2 (16)]"));
    EXPECT_TRUE(trace_.has("HaveInitial   ether3"));
    EXPECT_TRUE(trace_.has("Information for SGroup: test"));
  }
  EXPECT_EQ(topology_.unsubscribed, (std::vector<std::string>{"ether0", "ether3"}));
  EXPECT_EQ(PMClient::AdaptMbrSlotsInUse(), 0);
  // The network name is looked up without any PMAdaptMbr, so it still works after the destructor.
  // An unknown number gives an empty string.
  EXPECT_EQ(PMAdaptMbr::NetworkName(3), "e3");
  EXPECT_TRUE(trace_.has("hb network number [3] and name [e3]"));
  EXPECT_EQ(PMAdaptMbr::NetworkName(9), "");
}

}  // namespace
