// The name server object: start-up, timers, its meta-group and states.
#include "ns_test_support.h"

namespace {

using nstest::AddMember;
using nstest::NameServerTest;

using NsObject = NameServerTest;

// Runs Init on a second NS while the fixture's own object still exists. The stale group is made
// before the call, so its disappearance can only come from Init.
TEST_F(NsObject, InitLeavesOneUncertainTimerAndBothGroups) {
  NS fresh;
  MGGroup* stale = new MGGroup("left over");
  trace.clear();
  fresh.Init();  // deletes every meta-group first, the fixture's too
  EXPECT_EQ(MGGroup::locate("left over"), nullptr);
  (void)stale;
  EXPECT_EQ(fresh.nsState, NS::kUncertain);
  EXPECT_TRUE(fresh.noNS);
  EXPECT_EQ(fresh.thePMNodeList.NumberOfNodes(), 1);
  EXPECT_TRUE(fresh.thePMNodeList.IsMember(4));
  EXPECT_EQ(fresh.lnn, 4);
  ASSERT_NE(fresh.nsGroup, nullptr);
  ASSERT_NE(fresh.grovelGroup, nullptr);
  EXPECT_EQ(MGGroup::locate("ZtheNameServerXY"), fresh.nsGroup);
  EXPECT_EQ(MGGroup::locate(" theGROVELgroup"), fresh.grovelGroup);
  EXPECT_EQ(fresh.nsGroup->gid.groupNumber, 0);
  EXPECT_EQ(fresh.grovelGroup->gid.groupNumber, 0);
  EXPECT_EQ(fresh.nsGroup->nodeInfoList.pbsGroupCreated, 1);
  EXPECT_EQ(rec.initGroup, fresh.grovelGroup);
  // Goes through each timer slot below kKinds, so an extra timer left by Init fails with its
  // index, and so does a missing uncertain timer.
  for (int k = 0; k < NsTimer::kKinds; ++k) {
    auto kind = static_cast<NsTimer::ENsTimer>(k);
    EXPECT_EQ(fresh.Timer(kind) != nullptr, kind == NsTimer::kUncertain) << k;
  }
  // The fixture's object has its own uncertain timer; the fresh one adds one.
  EXPECT_EQ(DelayedJob::HighPriorityQueue().noElements(), 2u);
  NsTimer* t = fresh.Timer(NsTimer::kUncertain);
  // Init gives the uncertain timer 300 seconds, measured here against the dispatcher's
  // currentTime.
  EXPECT_EQ(t->DueTime().seconds, currentTime.seconds + 300);
  EXPECT_TRUE(trace.has("NS::Init complete.  We are 4.9"));
  EXPECT_TRUE(trace.has("HB connect complete.  govikd process started on "));
}

// The timer's constructor enters it in the slot of its kind and the destructor empties that slot.
// The test never sets the slot itself, so both ends of that bookkeeping are checked.
TEST_F(NsObject, TimersHoldTheirSlots) {
  auto* t = new NsTimer(*ns, NsTimer::kCoronation, 20, 0);
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), t);
  EXPECT_TRUE(trace.has("Constructing NsTimer::ENsTimer(2):kCoronation"));
  delete t;
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
  EXPECT_TRUE(trace.has("Destructing NsTimer::ENsTimer(2):kCoronation"));
  // No timer kind has the value 9. Constructor and destructor must both cope with it and only
  // trace that the kind is undefined.
  auto* odd = new NsTimer(*ns, static_cast<NsTimer::ENsTimer>(9), 1, 0);
  EXPECT_TRUE(trace.has("unknown NsTimer type Undefined NsTimer::ENsTimer being constructed."));
  delete odd;
  EXPECT_TRUE(trace.has("being destructed."));
}

TEST_F(NsObject, PoppedTimerIsGoneFromItsSlot) {
  // A coronation timer is one-shot (a grovel timer reschedules itself).
  new NsTimer(*ns, NsTimer::kCoronation, 0, 0);
  // With a delay of zero the timer is due at once, so this run pops it. The test keeps no pointer
  // and deletes nothing, because the slot must already be empty afterwards.
  RunJobs();
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
  EXPECT_TRUE(trace.has("NsTimer popped: NsTimer::ENsTimer(2):kCoronation"));
}

TEST_F(NsObject, EnumerationPrinters) {
  trace.clear();
  // The value 13 is one past kRecoverAscending, which prints as 12, and -1 lies below zero. Both
  // must give the "Undefined" text instead of a name.
  gTraceStream << TRACE_FYI << NS::kBecomeNS << "|" << NS::kRecoverAscending << "|"
               << static_cast<NS::ENsState>(13) << "|" << NS::kTakeOverProtocol << "|"
               << NS::kTakeOverCommitBcast << "|" << static_cast<NS::ENsBroadcast>(-1) << endl;
  EXPECT_TRUE(
      trace.has("NS::ENsState(7):kBecomeNS|NS::ENsState(12):kRecoverAscending|"
                "Undefined NS::ENsState|NS::ENsProtocol(4):kTakeOverProtocol|"
                "NS::ENsBroadcast(8):kTakeOverCommitBcast|Undefined NS::ENsBroadcast"))
      << trace.text();
}

// Members are added in the order 2, 3, 5, 6. Leader and iteration pass over the presumed-down 2
// and the potato 5, which leaves 3 as leader and 3, 6 as the visited members.
TEST_F(NsObject, NameServerGroupHidesDownMembers) {
  MGGroup* g = ns->nsGroup;
  AddMember(g, 2, 1, MGNodeInfo::kPresumedDown);
  MGNodeInfo* up = AddMember(g, 3, 1, MGNodeInfo::kUp);
  AddMember(g, 5, 1, MGNodeInfo::kPotatoe);
  MGNodeInfo* undown = AddMember(g, 6, 1, MGNodeInfo::kUnDown);
  EXPECT_EQ(g->GL(), up);
  std::vector<MGNodeInfo*> seen;
  for (MGNodeInfo* m = g->initIteration(); m; m = g->iterateNext()) {
    seen.push_back(m);
    // Asking for the leader must not disturb the caller's iteration. If GL used the same
    // iteration, the walk could lose its place or trace the multiple attempt checked below.
    EXPECT_EQ(g->GL(), up);  // asked while a user iterates
  }
  g->endIteration();
  EXPECT_EQ(seen, (std::vector<MGNodeInfo*>{up, undown}));
  EXPECT_FALSE(trace.has("Multiple iteration attempt"));
  // The size still counts all four members, including the two that the iteration hides.
  EXPECT_EQ(ns->DomainSize(), 4);
}

TEST_F(NsObject, NameServerGroupOfPotatoesHasNoLeader) {
  AddMember(ns->nsGroup, 2, 1, MGNodeInfo::kPotatoe);
  AddMember(ns->nsGroup, 3, 1, MGNodeInfo::kPotatoe);
  EXPECT_EQ(ns->nsGroup->GL(), nullptr);
  // With only hidden members the iteration yields nothing from its first call, yet it is still
  // closed with endIteration.
  EXPECT_EQ(ns->nsGroup->initIteration(), nullptr);
  ns->nsGroup->endIteration();
}

TEST_F(NsObject, ConfiguredNodesAndTopologyEvents) {
  ns->SetNumberOfConfiguredNodes(5);
  EXPECT_EQ(ns->theNumberOfConfiguredNodes, 5);
  EXPECT_TRUE(trace.has("Updating theNumberOfConfiguredNodes from 0 to 5"));
  PMNodeList died(kMAX_NODES);
  died.AddNode(2);
  // A died event takes the listed nodes away: without node 2 the lowest up node is 3.
  ns->PMEvent(died, kPMNodesDied);
  EXPECT_EQ(ns->lnn, 3);
  PMNodeList all(kMAX_NODES);
  all.AddNode(1);
  all.AddNode(4);
  // A new node group replaces the whole list instead of adding to it: only 1 and 4 remain, so the
  // count is 2 and the lowest node 1.
  ns->PMEvent(all, kPMNewNodeGroup);
  EXPECT_EQ(ns->lnn, 1);
  EXPECT_EQ(ns->thePMNodeList.NumberOfNodes(), 2);
}

TEST_F(NsObject, StatePredicatesAndChange) {
  EXPECT_TRUE(NS::IsSettled(NS::kCertain));
  EXPECT_TRUE(NS::IsSettled(NS::kBecomeNS));
  EXPECT_FALSE(NS::IsSettled(NS::kAscending));
  EXPECT_TRUE(NS::IsRecovering(NS::kRecoverUncertain));
  EXPECT_TRUE(NS::IsRecovering(NS::kRecoverAscending));
  EXPECT_FALSE(NS::IsRecovering(NS::kBecomeNS));
  // The first argument is the state being left, the second the one entered.
  ns->ChangeState(NS::kUncertain, NS::kGrovel);
  EXPECT_EQ(ns->nsState, NS::kGrovel);
  EXPECT_FALSE(ns->WeAreTheNS());
  BecomeNameServer();
  EXPECT_TRUE(ns->WeAreTheNS());
  // The state stays as it was and only the domain's node changes, so WeAreTheNS must depend on
  // both. NSNode follows domainId.
  ns->domainId.nodeNumber = 2;
  EXPECT_FALSE(ns->WeAreTheNS());
  EXPECT_EQ(ns->NSNode(), 2);
}

}  // namespace
