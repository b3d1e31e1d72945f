// Node events in the election and recovery states, the member statuses of
// a recovery (presumed down, undown, potato), the crown prince, the end of
// a failed take-over, the waiting reports, and topology events that reach
// the name server through the topology client.
#include "GsdExit.h"
#include "PMClient.h"
#include "fake_topology.h"
#include "ns_protocol_support.h"

namespace {

using nstest::AddMember;

PMNodeList Nodes(std::initializer_list<uint16_t> nodes) {
  PMNodeList l(kMAX_NODES);
  for (uint16_t n : nodes) l.AddNode(n);
  return l;
}

class NsNodeEvents : public nstest::ProtocolTest {
 protected:
  // The base class sets up first; the trace levels are then set so that the texts checked below,
  // debug lines among them, are written.
  void SetUp() override {
    ProtocolTest::SetUp();
    gTraceStream.SetGlobalLevel(TRACE_ERROR | TRACE_WEIRD | TRACE_FYI | TRACE_DEBUG |
                                TRACE_WARNING);
  }
  void Up(std::initializer_list<uint16_t> n) { ns->PMEvent(Nodes(n), kPMNodesJoined); }
  void Down(std::initializer_list<uint16_t> n) { ns->PMEvent(Nodes(n), kPMNodesDied); }
  // Sets the up list without an event, so no state change runs. The lowest up node is derived from
  // that list and has to be computed again with it.
  void OnlyUp(std::initializer_list<uint16_t> n) {
    ns->thePMNodeList = Nodes(n);
    ns->lnn = ns->LowestUpNode();
  }
  // A member of domain 2.3 with members 2 (the name server), 3, 4 (this
  // daemon) and 5, in joining order.
  void Domain() {
    BecomeMember();
    // The order of these calls is the joining order, and the choice of a crown prince goes by it:
    // the earliest suitable member wins, not the lowest node number.
    for (auto [node, inc] : {std::pair<NodeNum, uint16_t>{2, 3}, {3, 1}, {4, 9}, {5, 1}})
      members[node] = AddMember(ns->nsGroup, node, inc);
  }
  MGNodeInfo::ENsNodeStatus StatusOf(NodeNum n) const { return members.at(n)->status; }
  // The name server 2 failed: this daemon follows crown prince 3.
  void Kowtowing() {
    Domain();
    Down({2});
    // A failed ASSERT leaves just this helper and not the calling test, which would then go on
    // from the wrong state.
    ASSERT_EQ(ns->nsState, NS::kKowtow);
    ASSERT_EQ(ns->theCP, members[3]);
  }

  // Points at the entries in the name server's group. Domain() sets the pointers again, which a
  // test needs after it has emptied that list.
  std::map<NodeNum, MGNodeInfo*> members;
};

// The fixture starts with nodes 2 to 6 up, so this group brings no difference and no state may
// react to it.
TEST_F(NsNodeEvents, AnEqualNewGroupChangesNothingInAnyState) {
  for (int s = NS::kUncertain; s <= NS::kRecoverAscending; ++s) {
    ns->nsState = static_cast<NS::ENsState>(s);
    trace.clear();
    ns->PMEvent(Nodes({2, 3, 4, 5, 6}), kPMNewNodeGroup);
    EXPECT_EQ(ns->nsState, s);
    EXPECT_FALSE(trace.has("out-of-sync")) << s;
  }
}

TEST_F(NsNodeEvents, ADifferingNewGroupBecomesJoinsAndDeaths) {
  ns->nsState = NS::kCertain;
  ns->domainId = NodeId{2, SequenceNum(3)};
  // Against nodes 2 to 6 the new group lacks 3, 5 and 6 and adds 7. The differences are handled as
  // ordinary joins and deaths, after which the list equals the group.
  ns->PMEvent(Nodes({2, 4, 7}), kPMNewNodeGroup);
  EXPECT_TRUE(
      trace.has("thePMNodeList is out-of-sync with HB.  We will now take action to get "
                "back in sync."));
  EXPECT_TRUE(trace.has("Adding these nodes:  7"));
  EXPECT_TRUE(trace.has("Deleting these nodes:  3 5 6"));
  EXPECT_TRUE(ns->thePMNodeList == Nodes({2, 4, 7}));
  EXPECT_EQ(ns->nsState, NS::kCertain);  // the name server stayed up
}

TEST_F(NsNodeEvents, UncertainReDecidesAndRemembersASingleNodeEvent) {
  OnlyUp({4});
  ns->SetNumberOfConfiguredNodes(4);
  // Node 6 is higher than this daemon's 4, so node 4 stays the lowest up node and starts to ascend
  // instead of grovelling.
  Up({6});
  ASSERT_EQ(ns->nsState, NS::kAscend);
  // The 60 s base of a single-node event; a higher node coming up resets
  // the pending timer to the 20 s rule and clears the flag.
  EXPECT_EQ(DueIn(NsTimer::kCoronation), 60u);
  Up({7});
  EXPECT_EQ(DueIn(NsTimer::kCoronation), 20u);
  EXPECT_FALSE(ns->singleNodeEvent);
  EXPECT_TRUE(trace.has("4 configured nodes; resetting the coronation timer to 20"));
  // A lower node: the daemon grovels to it.
  Up({2});
  EXPECT_EQ(ns->nsState, NS::kGrovel);
  // Leaving the ascend must drop both the queue of grovellers and the coronation timer; otherwise
  // the daemon could still crown itself while it grovels to node 2.
  EXPECT_EQ(ns->theGrovelQ, nullptr);
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
}

TEST_F(NsNodeEvents, AscendCoronationResetByConfiguredNodes) {
  struct Case {
    int configured;
    uint32_t reset;
  } cases[] = {{1, 20}, {63, 20}, {64, 40}, {512, 160}};
  for (const Case& c : cases) {
    // The state is assigned directly, so the entry actions of the ascend do not run and the flag
    // and timer set below remain as given.
    ns->nsState = NS::kAscend;
    ns->singleNodeEvent = true;
    ns->SetNumberOfConfiguredNodes(c.configured);
    // A value that no rule here yields, so a timer left alone would show up as 999. The reset is
    // 20 s for 63 configured nodes and 40 s from 64 on.
    ns->SetTimer(NsTimer::kCoronation, 999);
    OnlyUp({4});
    Up({9});
    EXPECT_EQ(DueIn(NsTimer::kCoronation), c.reset) << c.configured;
  }
  // After the timer popped nothing is rescheduled; the flag is cleared.
  ns->CancelTimer(NsTimer::kCoronation);
  ns->singleNodeEvent = true;
  Up({10});
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
  EXPECT_FALSE(ns->singleNodeEvent);
}

TEST_F(NsNodeEvents, AscendCrownsWhenTheLastSilentNodeDies) {
  OnlyUp({4, 6, 7});
  ns->SetNumberOfConfiguredNodes(3);
  // Goes through ChangeState because the entry into the ascend creates the queue that the next
  // line adds to.
  ns->ChangeState(NS::kUncertain, NS::kAscend);
  // Node 6 has grovelled and node 7 has not, so node 7 is the one still waited for.
  ns->theGrovelQ->AddNode(6);
  ns->nsGroup->insertionList.add(NodeId{6, SequenceNum(1)});
  ns->nsGroup->insertionList.add(NodeId{7, SequenceNum(1)});
  // Flag and timer together form the situation after the timer popped: from here on the missing
  // node alone holds up the coronation.
  ns->coronationTimerPopped = true;
  ns->CancelTimer(NsTimer::kCoronation);
  Down({7});
  EXPECT_EQ(ns->nsState, NS::kAscending);
  NodeIncarnation inc;
  // The dead node must leave the insertion list before the insert starts, which then covers just
  // 4.9 and 6.1.
  EXPECT_FALSE(ns->nsGroup->insertionList.incarnation(7, inc));
  EXPECT_TRUE(trace.has("About to start NS Insert protocol for InsertionList:  4.9 6.1."));
}

TEST_F(NsNodeEvents, GrovelPendingInsertAndInsertingFollowTheirTarget) {
  ns->nsState = NS::kGrovel;
  Down({2, 3});  // lnn becomes this daemon
  EXPECT_EQ(ns->nsState, NS::kAscend);

  OnlyUp({2, 3, 4, 5});
  ns->CancelTimer(NsTimer::kCoronation);
  // The ascend above left a queue and a timer behind. Both are removed by hand, as the next state
  // is assigned without a state change that would do it.
  delete ns->theGrovelQ;
  ns->theGrovelQ = nullptr;
  ns->nsState = NS::kPendingInsert;
  ns->pendingNS = NodeId{3, SequenceNum(1)};
  // Node 5 is neither this daemon nor the pending name server, so its death does not matter. Node
  // 3 is the one waited for, and losing it sends the daemon to the lowest node still up.
  Down({5});
  EXPECT_EQ(ns->nsState, NS::kPendingInsert);
  Down({3});
  EXPECT_EQ(ns->nsState, NS::kGrovel);  // through kUncertain, to node 2
}

TEST_F(NsNodeEvents, InsertingWhenTheNameServerDiesIsUnsureAndRecovers) {
  ns->nsState = NS::kInserting;
  ns->domainId = NodeId{2, SequenceNum(3)};
  members[2] = AddMember(ns->nsGroup, 2, 3);
  members[4] = AddMember(ns->nsGroup, 4, 9);
  Down({2});
  // The name server died with the insert still open, and the daemon records that in unsure before
  // it recovers.
  EXPECT_TRUE(ns->unsure);
  EXPECT_EQ(ns->theOldNS, members[2]);
  EXPECT_EQ(StatusOf(2), MGNodeInfo::kPresumedDown);
  // The group holds just 2 and 4, and with 2 down this daemon is the only candidate.
  EXPECT_EQ(ns->theCP, members[4]);
  EXPECT_EQ(ns->nsState, NS::kRecoverAscend);
}

TEST_F(NsNodeEvents, CertainRecoversWhenItsNameServerDies) {
  Domain();
  // The death of a plain member does not start a recovery. Node 5 is found presumed down once the
  // name server has died too, and each death is passed on once.
  Down({5});
  EXPECT_EQ(ns->nsState, NS::kCertain);
  Down({2});
  EXPECT_TRUE(trace.has("NS died!! Initiating NS Recovery."));
  EXPECT_TRUE(ns->inRecovery);
  EXPECT_TRUE(ns->noNS);
  EXPECT_EQ(ns->nsState, NS::kKowtow);
  EXPECT_EQ(ns->theCP, members[3]);
  EXPECT_EQ(StatusOf(5), MGNodeInfo::kPresumedDown);
  EXPECT_EQ(Calls("nodeDown 2"), 1);
  EXPECT_EQ(Calls("nodeDown 5"), 1);
}

TEST_F(NsNodeEvents, KowtowSwitchesToABetterCrownPrince) {
  Kowtowing();
  // Status and count are set together, since the count must equal the number of undown members.
  members[3]->status = MGNodeInfo::kUnDown;
  ns->unDownNodeCount = 1;
  Up({2});  // the old name server's node, listed before the crown prince
  EXPECT_EQ(ns->theCP, members[2]);
  EXPECT_EQ(StatusOf(2), MGNodeInfo::kUnDown);
  EXPECT_EQ(StatusOf(3), MGNodeInfo::kPresumedDown);
  // The count stays at 1: the former crown prince goes back to presumed down as node 2 becomes
  // undown.
  EXPECT_EQ(ns->unDownNodeCount, 1);
  EXPECT_EQ(Calls("nodeUndown 2"), 1);
  EXPECT_TRUE(trace.has("node 2.3 went unDown! unDownNodeCount = 1 nsState = "));
}

TEST_F(NsNodeEvents, KowtowWhenTheCrownPrinceDiesChoosesAgain) {
  Kowtowing();
  members[5]->status = MGNodeInfo::kPotatoe;
  Down({5});  // a potato: nothing
  EXPECT_EQ(ns->nsState, NS::kKowtow);
  // With 2 and 3 down and 5 a potato, this daemon is the one member left to choose.
  Down({3});
  EXPECT_EQ(StatusOf(3), MGNodeInfo::kPresumedDown);
  // Next in list order: this daemon.
  EXPECT_EQ(ns->theCP, members[4]);
  EXPECT_EQ(ns->nsState, NS::kRecoverAscend);
}

TEST_F(NsNodeEvents, KowtowEndsAtOnceWhenTheOldNameServerIsStillUp) {
  struct Case {
    bool unsure;
    NS::ENsState back;
  } cases[] = {{false, NS::kCertain}, {true, NS::kInserting}};
  for (const Case& c : cases) {
    // Both cases call Domain(), so the members of the first are removed before the second adds
    // them again.
    ns->nsGroup->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
    Domain();
    ns->unsure = c.unsure;
    ns->inRecovery = true;  // already recovering: the statuses stay
    // The name server's node was reported down and is back.
    ns->theOldNS = members[2];
    // The crown prince is the old name server itself, so there is nothing to take over and the
    // recovery can end on entering kKowtow.
    ns->theCP = members[2];
    members[3]->status = MGNodeInfo::kUnDown;
    ns->unDownNodeCount = 1;
    ns->nsState = NS::kRecoverUncertain;
    rec.calls.clear();
    ns->ChangeState(NS::kRecoverUncertain, NS::kKowtow);
    // The flag unsure picks the state to return to: an insert that was open goes on, while a full
    // member is certain again.
    EXPECT_EQ(ns->nsState, c.back);
    EXPECT_FALSE(ns->inRecovery);
    EXPECT_FALSE(ns->unsure);
    EXPECT_EQ(Calls("recovered"), 1);
    // Node 3 was undown before. Ending the recovery puts each member back to up.
    for (auto& [node, m] : members) EXPECT_EQ(m->status, MGNodeInfo::kUp) << node;
  }
}

TEST_F(NsNodeEvents, TakeOverAbortsWhenTheCrownPrinceFails) {
  Kowtowing();
  ns->nsState = NS::kTakeOver;
  ns->pendingNS = NodeId{3, SequenceNum(1)};
  ns->protocolInProgress = NS::kTakeOverProtocol;
  ns->domainId = NodeId{3, SequenceNum(1)};  // switched by the accepted phase 1
  // Node 5 is not the one taking over, so it is marked and the attempt continues.
  Down({5});
  EXPECT_EQ(StatusOf(5), MGNodeInfo::kPresumedDown);
  EXPECT_EQ(ns->nsState, NS::kTakeOver);
  Down({3});
  EXPECT_TRUE(
      trace.has("NS CP 3.1 failed!  We are in NS::ENsState(10):kTakeOver, and we are "
                "reverting to NS::ENsState(8):kRecoverUncertain"));
  EXPECT_TRUE(trace.has("Aborting TakeOver attempt from 3.1 in NS::ENsState(10):kTakeOver"));
  EXPECT_TRUE(trace.has("*theOldNS != domainId. setting domainId = *theOldNS;. "));
  // The accepted phase 1 had moved the domain to 3.1. Giving up must bring back 2.3, or messages
  // would be judged by a domain that never came about.
  EXPECT_EQ(ns->domainId, (NodeId{2, SequenceNum(3)}));
  EXPECT_EQ(Calls("unget"), 1);
  EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
  EXPECT_EQ(ns->theCP, members[4]);  // chosen again: this daemon
  EXPECT_EQ(ns->nsState, NS::kRecoverAscend);
}

TEST_F(NsNodeEvents, RecoverAscendUnDownsReturningMembersAndYieldsToABetterOne) {
  Domain();
  // With 2 and 3 gone, this daemon is the first member up and becomes crown prince itself.
  Down({2, 3});
  ASSERT_EQ(ns->nsState, NS::kRecoverAscend);
  ASSERT_EQ(ns->theCP, members[4]);
  ns->pbsHasRecovered = true;
  Down({5});
  EXPECT_EQ(StatusOf(5), MGNodeInfo::kPresumedDown);
  Up({5});  // after this daemon: undown, the recovery must be confirmed again
  EXPECT_EQ(StatusOf(5), MGNodeInfo::kUnDown);
  EXPECT_FALSE(ns->pbsHasRecovered);
  EXPECT_TRUE(
      trace.has("node 5.1 went unDown after pbsHasRecovered! unDownNodeCount = 1.  "
                "We're waiting for another NS::Recovered callback!"));
  // The call settles an undown member: its status becomes up and the count falls from 1 to 0.
  ns->NodeIsVelk(ns->nsGroup, members[5]);
  EXPECT_EQ(StatusOf(5), MGNodeInfo::kUp);
  EXPECT_EQ(ns->unDownNodeCount, 0);
  Up({3});  // before this daemon: the better crown prince
  EXPECT_EQ(ns->theCP, members[3]);
  EXPECT_EQ(StatusOf(3), MGNodeInfo::kUnDown);
  EXPECT_EQ(ns->nsState, NS::kKowtow);
}

TEST_F(NsNodeEvents, RecoverAscendingAbortsForABetterCrownPrince) {
  Domain();
  Down({2, 3});
  // State, protocol and broadcast are assigned by hand, which places the daemon in the middle of a
  // take-over without running one.
  ns->nsState = NS::kRecoverAscending;
  ns->protocolInProgress = NS::kTakeOverProtocol;
  ns->outstandingBroadcast = NS::kAbortBcast;
  Up({3});  // the abort already runs: nothing
  EXPECT_EQ(ns->theCP, members[4]);
  ns->outstandingBroadcast = NS::kTakeOverPhase1Bcast;
  // Node 3 goes down first so that its return is a real join. With phase 1 outstanding instead of
  // the abort, the same join now cancels the take-over.
  Down({3});
  Up({3});
  EXPECT_EQ(ns->theCP, members[3]);
  EXPECT_TRUE(
      trace.has("Cancelling take-over. exitRecoverAscendingForABetterCP. the better CP is"));
  EXPECT_EQ(Calls("cancel"), 1);
  ASSERT_FALSE(bcasts.empty());
  // The abort goes out as an 'A' message whose second word, 'T', says which protocol it ends.
  EXPECT_EQ(bcasts.back().kind(), static_cast<uint32_t>('A'));
  EXPECT_EQ(bcasts.back().u32(4), static_cast<uint32_t>('T'));
  Down({5});
  EXPECT_EQ(StatusOf(5), MGNodeInfo::kPresumedDown);
}

TEST_F(NsNodeEvents, AscendingAndTheNameServerReactToJoinsAndDeaths) {
  ns->nsState = NS::kAscending;
  ns->domainId = gMyNodeId;
  ns->protocolInProgress = NS::kInsertProtocol;
  ns->outstandingBroadcast = NS::kInsertPhase1Bcast;
  ns->gotProclaimWhileAscending = true;
  ns->pendingNS = NodeId{6, SequenceNum(2)};
  ns->nsGroup->insertionList.add(NodeId{6, SequenceNum(2)});
  // The latched proclaim came from node 6. Its death must clear the latch and also remove it from
  // the insertion list, or the daemon would wait for a dead node.
  Down({6});
  EXPECT_FALSE(ns->gotProclaimWhileAscending);
  EXPECT_TRUE(trace.has("but the proclaimer 6.2 has failed.  Unlatching."));
  NodeIncarnation inc;
  EXPECT_FALSE(ns->nsGroup->insertionList.incarnation(6, inc));
  // Makes node 4 the lowest up node again, so the arrival of node 1 is what ends the insert.
  OnlyUp({4, 5});
  Up({1});  // a lower node: the first insert is given up
  EXPECT_EQ(Calls("cancel"), 1);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kAbortBcast);
  EXPECT_EQ(ns->Timer(NsTimer::kInserting), nullptr);

  BecomeNameServer();
  // The first half of the test left an insert in progress, which would keep the name server from
  // reacting to the join.
  ns->protocolInProgress = NS::kNoProtocol;
  ns->CancelTimer(NsTimer::kProclaim);
  Up({7});
  // A join makes the name server proclaim itself at once, so the timer is due in 0 seconds.
  EXPECT_EQ(DueIn(NsTimer::kProclaim), 0u);
  ns->CancelTimer(NsTimer::kProclaim);
  ns->dieDomainDie = true;
  ns->protocolInProgress = NS::kDeleteProtocol;  // the die waits for it
  // A domain that is to die must not invite new nodes, so this join sets no proclaim timer.
  Up({8});
  EXPECT_EQ(ns->Timer(NsTimer::kProclaim), nullptr);
  ns->dieDomainDie = false;
  ns->protocolInProgress = NS::kNoProtocol;
  trace.clear();
  // Node 8 came up but was never inserted here, so its death leaves nothing to delete.
  Down({8});
  EXPECT_TRUE(trace.has("No NS protocol to run!"));
}

// A null text marks the states that accept the call: the member becomes a potato and leaves the
// undown count. In the other states the call is just reported, and status and count stay as they
// were.
TEST_F(NsNodeEvents, PotatoesByState) {
  struct Case {
    NS::ENsState state;
    bool isCP;
    const char* text;
  } cases[] = {
      {NS::kRecoverAscend, true, nullptr},
      {NS::kRecoverAscending, false, nullptr},
      {NS::kCertain, false, "NS::ENsState(6):kCertain Bad NS State for NodeIsaPotatoe call!"},
      {NS::kGrovel, false, "Bad NS State for NodeIsaPotatoe call!"},
  };
  Domain();
  for (const Case& c : cases) {
    // Each case starts from an undown member and a count of 1, since an accepted case changes
    // both.
    members[5]->status = MGNodeInfo::kUnDown;
    ns->unDownNodeCount = 1;
    ns->theCP = c.isCP ? members[5] : members[3];
    ns->nsState = c.state;
    trace.clear();
    ns->NodeIsaPotatoe(ns->nsGroup, members[5]);
    EXPECT_EQ(ns->nsState, c.state);
    if (c.text) {
      EXPECT_TRUE(trace.has(c.text));
      EXPECT_EQ(StatusOf(5), MGNodeInfo::kUnDown);
    } else {
      EXPECT_EQ(StatusOf(5), MGNodeInfo::kPotatoe);
      EXPECT_EQ(ns->unDownNodeCount, 0);
    }
  }
}

TEST_F(NsNodeEvents, APotatoCrownPrinceSendsTheDaemonBack) {
  Kowtowing();
  ns->NodeIsaPotatoe(ns->nsGroup, members[3]);
  EXPECT_EQ(StatusOf(3), MGNodeInfo::kPotatoe);
  EXPECT_EQ(ns->theCP, members[4]);
  EXPECT_EQ(ns->nsState, NS::kRecoverAscend);
  // In kTakeOver the attempt ends.
  ns->nsState = NS::kTakeOver;
  // Node 5 is made crown prince by hand, as the first part has already turned node 3 into a
  // potato.
  ns->theCP = members[5];
  ns->pendingNS = NodeId{5, SequenceNum(1)};
  ns->NodeIsaPotatoe(ns->nsGroup, members[5]);
  EXPECT_TRUE(trace.has("NS CP 5.1 is a Potatoe!  We are in NS::ENsState(10):kTakeOver"));
  EXPECT_EQ(Calls("unget"), 1);
  EXPECT_EQ(ns->theCP, members[4]);
}

TEST_F(NsNodeEvents, TheNameServerFriesAPotato) {
  // Only a name server can remove members, so here the potato is put out of the domain rather than
  // skipped in a recovery.
  BecomeNameServer();
  MGNodeInfo* m = AddMember(ns->nsGroup, 5, 1);
  ns->NodeIsaPotatoe(ns->nsGroup, m);
  EXPECT_TRUE(trace.has("Potatoe Alert!  Frying "));
  // The fried member goes onto the deletion list: the delete protocol runs.
  EXPECT_TRUE(trace.has("About to start NS Delete protocol for DeletionList: "));
}

TEST_F(NsNodeEvents, VelkOutsideTheRecoveryIsAnError) {
  Domain();
  // The daemon is certain and no recovery runs, so the call has nothing to confirm.
  ns->NodeIsVelk(ns->nsGroup, members[3]);
  EXPECT_TRUE(trace.has("NS::ENsState(6):kCertain Bad NS State for NodeIsVelk call!"));
}

TEST_F(NsNodeEvents, ChooseCPTakesTheFirstUpMemberThatIsUpOrPresumedDown) {
  Domain();
  members[2]->status = MGNodeInfo::kUnDown;
  members[3]->status = MGNodeInfo::kPotatoe;
  members[4]->status = MGNodeInfo::kPresumedDown;
  // Node 2 is ruled out as undown and not up, node 3 as a potato. Node 4 comes next, and being
  // chosen turns it from presumed down to undown. Node 5 would do as well but comes later in the
  // list.
  ns->thePMNodeList.RemoveNode(2);
  ns->ChooseCP();
  EXPECT_EQ(ns->theCP, members[4]);
  EXPECT_EQ(StatusOf(4), MGNodeInfo::kUnDown);
  members[4]->status = MGNodeInfo::kPotatoe;
  // Now 4 is a potato too and 5 is not up. With no candidate left the crown prince is null, which
  // callers have to expect.
  ns->thePMNodeList.RemoveNode(5);
  ns->ChooseCP();
  EXPECT_EQ(ns->theCP, nullptr);
}

TEST_F(NsNodeEvents, WaitingReports) {
  Domain();
  // The marks on the members and the counts of the group must agree, because the reports give the
  // number as well as the nodes.
  members[3]->pendingAck = 1;
  members[5]->pendingRecover = 1;
  ns->nsGroup->pendingAckCount = 1;
  ns->nsGroup->pendingRecoverCount = 1;
  ns->theCP = members[3];
  ns->pendingNS = NodeId{3, SequenceNum(1)};
  // The ascend report lists the up nodes missing from this queue: of 2 to 6, without 3, 4 and 6,
  // that leaves 2 and 5.
  ns->theGrovelQ = new PMNodeList(Nodes({3, 4, 6}));
  struct Case {
    NS::ENsState state;
    NS::ENsBroadcast outstanding;
    const char* text;  // null: nothing written
  } cases[] = {
      {NS::kGrovel, NS::kNoBcast, ".  Currently waiting for (check tovik & govik on) node 2"},
      {NS::kPendingInsert, NS::kNoBcast, ".  Waiting for (check tovik & govik on) node 3.1"},
      {NS::kInserting, NS::kNoBcast, ".  Waiting for (check tovik & govik on) node 2.3 to finish"},
      {NS::kAscend, NS::kNoBcast,
       ".  Waiting to hear from (check tovik & govik on) these 2 nodes: 2 5"},
      {NS::kAscending, NS::kNoBcast,
       ".  Waiting to hear from (check tovik & govik on) these 1 nodes to finish: "},
      {NS::kKowtow, NS::kNoBcast, "Domain not recovered for "},
      {NS::kTakeOver, NS::kNoBcast, " waiting for (check tovik & govik on) node 3.1 to finish"},
      {NS::kRecoverAscend, NS::kNoBcast,
       ".  Waiting to hear from (check tovik & govik on) these 1 nodes: "},
      {NS::kRecoverAscending, NS::kTakeOverPhase1Bcast, "these 1 nodes to finish: "},
      {NS::kRecoverAscending, NS::kAbortBcast, "these 1 nodes to abort: "},
      {NS::kUncertain, NS::kNoBcast, nullptr},
      {NS::kCertain, NS::kNoBcast, nullptr},
      {NS::kBecomeNS, NS::kNoBcast, nullptr},
      {NS::kRecoverUncertain, NS::kNoBcast, nullptr},
  };
  OnlyUp({2, 3, 4, 5, 6});
  for (const Case& c : cases) {
    ns->nsState = c.state;
    ns->outstandingBroadcast = c.outstanding;
    trace.clear();
    ns->ReportWaiting(TRACE_WARNING);
    if (c.text)
      EXPECT_TRUE(trace.has(c.text)) << c.state << "\n" << trace.text();
    else
      EXPECT_EQ(trace.text().find("Domain not"), std::string::npos) << c.state;
  }
}

// Topology events reach this name server through the topology client's
// receiver thread and the dispatcher.
TEST_F(NsNodeEvents, TopologyEventsThroughTheTopologyClientDriveTheElection) {
  // Held until the last line of the test. The checks in between are EXPECTs, which do not return
  // early and skip the clean-up.
  TraceStreamLockTake();
  Dispatcher();
  FakeTopology topology;
  topology.myNode = 4;
  topology.configuredNodes = 3;
  // The client's sleeps are replaced with nothing, so the test does not wait for them.
  topology.os->sleep = [](int) {};
  NameServerSeam* saved = gNameServerSeam;
  // The client reaches the name server through this global. It must be put back before the test
  // ends, as ns belongs to the fixture.
  gNameServerSeam = ns.get();
  OnlyUp({4});
  NodeNum node = 0;
  PMClient::Init(&node);
  topology.Push(FakeTopology::NodeEvent(Hb_New_Group, {4}));
  // The event arrives on another thread, so the test serves the dispatcher until the condition
  // holds instead of checking at once.
  EXPECT_TRUE(Serve([&] { return ns->nsState == NS::kAscend; }));
  EXPECT_TRUE(trace.has("3 configured nodes; setting the coronation timer to 60"));
  topology.Push(FakeTopology::NodeEvent(Hb_Join, {5}));
  EXPECT_TRUE(
      Serve([&] { return trace.has("3 configured nodes; resetting the coronation timer to 20"); }));
  // Node 3 is lower than this daemon's 4, so the ascend ends and the daemon grovels to it.
  topology.Push(FakeTopology::NodeEvent(Hb_Join, {3}));
  EXPECT_TRUE(Serve([&] { return ns->nsState == NS::kGrovel; }));
  EXPECT_EQ(ns->lnn, 3);
  // The thread is told to stop before its topology closes, and the old seam returns only after the
  // client is reset, so the seam still points at ns while the client shuts down.
  if (PMThread* t = PMClient::Thread()) t->RequestStop();
  topology.Close();
  PMClient::ResetForTest();
  gNameServerSeam = saved;
  TraceStreamLockGive();
}

}  // namespace
