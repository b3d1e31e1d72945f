// The delete protocol: node failures, voluntary departures, the group
// leader leaving, and kDeleteDone only from a leave that was asked for.
#include "MGDelayedJobs.h"
#include "mg_standins.h"

namespace {

std::vector<std::string> gNodeDowns;
// Takes the place of the broadcast service's node-down hook and keeps one text per call, such as
// "grp 3", so a test can check the order as well as the count.
void RecordNodeDown(MGGroup* g, MGNodeInfo* m) {
  gNodeDowns.push_back(std::string(g->name.text()) + " " + std::to_string(m->nodeId.nodeNumber));
}

class MGDelete : public MGTest {
 protected:
  void SetUp() override {
    MGTest::SetUp();
    // The vector is file-wide and would carry entries over from the test before.
    gNodeDowns.clear();
    gPbsNodeDown = RecordNodeDown;
  }
  // Lays out the body as sender, count, nodes: sender 2 with {5, 9} gives {2, 2, 5, 9}. The sender
  // field can differ from the delivering node, because a departing leader puts its successor
  // there.
  PBContainer* DeleteBcast(MGGroup* g, uint16_t sender, std::vector<uint16_t> nodes) {
    std::vector<uint16_t> f{sender, static_cast<uint16_t>(nodes.size())};
    f.insert(f.end(), nodes.begin(), nodes.end());
    return Message(g, MGLayer::kDeleteBcast, kPB_MG_BCAST, f);
  }
  // Gives up the test's reference once dispatch returns, so m must not be used by the caller
  // afterwards.
  void Deliver(MGGroup* g, NodeNum from, PBContainer* m) {
    MGIncoming(g, from, m);
    m->decRef();
  }
  // Bound to groups by plain pointer and owned by the fixture; tests whose group outlives the
  // scenario unbind it before they end.
  RecordingSGroup s;
};

TEST_F(MGDelete, FailedMembersGoOutInOneUnacknowledgedBroadcast) {
  MGGroup* g = Established("grp", 6, {2, 3, 4, 5});
  g->sGroup = &s;
  MGNodeDown(3);
  // The first failure has already made the delete job, so node 4 only joins the list and both
  // leave in one broadcast.
  MGNodeDown(4);
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 5}));
  EXPECT_EQ(gNodeDowns, (std::vector<std::string>{"grp 3", "grp 4"}));
  EXPECT_EQ(g->numberOfJobs(), 1) << "only the first queued node makes a delete job";
  RunJobs();
  ASSERT_EQ(Recorder().Count("broadcast"), 1);
  const MGCall b = Recorder().Of("broadcast")[0];
  EXPECT_EQ(b.kind, MGLayer::kDeleteBcast);
  EXPECT_EQ(b.ackFlag, 3);
  // Sender 2, count 2, then nodes 3 and 4.
  EXPECT_EQ(b.fields, (std::vector<uint16_t>{2, 2, 3, 4}));
  // The supplicant layer hears of the deletions when the broadcast is issued, before MGSent.
  EXPECT_EQ(s.Text(), "DeleteDone 3;DeleteDone 4;");
  // Ack flag 3 waits for no acknowledgements: MGSent alone ends the protocol.
  MGSent(g);
  EXPECT_EQ(g->protocolInProgress, noProtocol);
  g->sGroup = nullptr;
}

TEST_F(MGDelete, JoiningNodeThatLosesItsLeaderLooksUpAgain) {
  NsGroup({2, 4});
  MGGroup* g = MGInsertSelf("grp", kProvider, &s);
  // Set by hand because MGLookupCallback carries only the leader and the success flag, not the
  // group's id.
  g->gid = GroupId{6, SequenceNum(3)};
  MGLookupCallback(g, 4, 1);
  Recorder().Clear();
  // The joiner knows its leader but has no member list yet, so there is nobody to recover with and
  // nothing to delete. It starts over with a new lookup instead.
  MGNodeDown(4);
  EXPECT_TRUE(Members(g).empty());
  EXPECT_EQ(g->deletionList.numberOfElements(), 0);
  EXPECT_FALSE(g->layer.inRecovery);
  RunJobs();
  // The 1 is kProvider, so the repeated lookup keeps the mode of the first.
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Lookup grp 1"}));
  g->sGroup = nullptr;
}

TEST_F(MGDelete, LeaderFailurePutsTheGroupInRecoveryAndTheNextMemberReports) {
  // Joining order decides who leads: 4 comes first, and this node, 2, is next in line.
  MGGroup* g = Established("grp", 6, {4, 2, 3});
  MGNodeDown(4);
  EXPECT_TRUE(g->layer.inRecovery);
  EXPECT_TRUE(g->iAmGL());
  // iAmGL turns true as soon as 4 is removed, but leadership alone is not enough to start a
  // protocol; recovery has to end first. The name server is told without waiting for that.
  EXPECT_FALSE(MGCanStartProtocol(g));
  RunJobs();
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Update grp"}));
  EXPECT_EQ(Recorder().Count("broadcast"), 0) << "no protocol while in recovery";
}

TEST_F(MGDelete, MemberTakesTheLeadersBroadcastForNodesItDropped) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3, 5});
  g->sGroup = &s;
  // A member that sees a failure itself drops the node and remembers it in deletionList until the
  // leader's broadcast confirms it.
  MGNodeDown(5);
  EXPECT_EQ(g->deletionList.numberOfElements(), 1);
  Deliver(g, 2, DeleteBcast(g, 2, {5, 9}));
  EXPECT_EQ(g->deletionList.numberOfElements(), 0);
  EXPECT_TRUE(Traced(":Nodenum 9 from delete message not found"));
  // Node 5 was already dropped and node 9 was not a member, yet both are reported upward.
  EXPECT_EQ(s.Text(), "DeleteDone 5;DeleteDone 9;");
  // A body shorter than its count is dropped.
  Deliver(g, 2, Message(g, MGLayer::kDeleteBcast, kPB_MG_BCAST, {2, 3, 2}));
  // The count said 3 but only one node number followed. Acting on it would have removed node 2,
  // the leader.
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 3}));
  g->sGroup = nullptr;
}

TEST_F(MGDelete, VoluntaryDepartureOfAMember) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3, 4});
  g->sGroup = &s;
  MGDeleteSelf(g);
  Advance(25);
  ASSERT_EQ(Recorder().Count("submit"), 1);
  EXPECT_EQ(Recorder().Of("submit")[0].kind, MGLayer::kDeleteRequest);
  Deliver(g, 2, DeleteBcast(g, 2, {3}));
  // Finding itself in the broadcast does not end the leaver's membership. It keeps all three
  // members and waits for kDeleteDone, which triggers the name server report and the destruction
  // of the group.
  EXPECT_TRUE(g->layer.awaitingDeleteDone);
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 3, 4}));
  Deliver(g, 2, Message(g, MGLayer::kDeleteDone, kPB_MG_MSG));
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Delete grp"}));
  EXPECT_TRUE(s.deleted);
  EXPECT_EQ(MGGroup::locate("grp"), nullptr);
}

TEST_F(MGDelete, ForgedDeleteDoneIsTracedAndDropped) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3, 4});
  g->sGroup = &s;
  // Node 2 is the leader and node 4 is not; neither can complete a leave that this node did not
  // ask for.
  for (NodeNum from : {2, 4}) Deliver(g, from, Message(g, MGLayer::kDeleteDone, kPB_MG_MSG));
  EXPECT_TRUE(Traced("grp:awaitingDeleteDone == 0"));
  EXPECT_TRUE(Traced("grp:Received message from non-GL.  Should be: 2 not 4"));
  EXPECT_EQ(MGGroup::locate("grp"), g);
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 3, 4}));
  EXPECT_TRUE(Recorder().ns.empty());
  EXPECT_FALSE(s.deleted);
  g->sGroup = nullptr;
}

TEST_F(MGDelete, LateDeleteDoneOfAnotherNodeStillCompletesAnAskedLeave) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3, 4});
  g->sGroup = &s;
  // Puts the group by hand into the state of a leave already requested and announced, with a
  // rejoin wanted afterwards.
  g->layer.deleteSubmitted = 1;
  g->layer.awaitingDeleteDone = 1;
  g->layer.performLookupAfterDelete = 1;
  g->layer.lastLookup = kProvider;
  // Node 4 is not the leader, but that is only traced here: awaitingDeleteDone is set, so the
  // leave completes.
  Deliver(g, 4, Message(g, MGLayer::kDeleteDone, kPB_MG_MSG));
  EXPECT_TRUE(Traced(":Received message from non-GL."));
  // performLookupAfterDelete: the group and its MGGroupUser stay and rejoin.
  EXPECT_EQ(MGGroup::locate("grp"), g);
  EXPECT_FALSE(s.deleted);
  // The departure is reported before the new lookup, which reuses lastLookup (kProvider, 1).
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Delete grp", "Lookup grp 1"}));
  EXPECT_TRUE(Members(g).empty());
  g->sGroup = nullptr;
}

TEST_F(MGDelete, LeaderLeavingHandsTheGroupToTheNextMember) {
  MGGroup* g = Established("grp", 6, {2, 3, 4});
  g->sGroup = &s;
  MGSubmitDeleteRequest(g);
  ASSERT_EQ(Recorder().Count("broadcast"), 1);
  const MGCall b = Recorder().Of("broadcast")[0];
  EXPECT_EQ(b.ackFlag, 4);
  // Node 2 sends this but names its successor 3 as the sender, then count 1 and itself as the node
  // leaving.
  EXPECT_EQ(b.fields, (std::vector<uint16_t>{3, 1, 2}));
  EXPECT_EQ(g->protocolInProgress, kAckedDelete);
  // Ack flag 4 makes this an acknowledged delete: the group lives on past MGSent and goes only
  // with MGAcked.
  MGSent(g);
  MGAcked(g);
  EXPECT_EQ(Recorder().Count("send"), 0) << "no kDeleteDone to itself";
  EXPECT_TRUE(s.deleted);
  EXPECT_EQ(MGGroup::locate("grp"), nullptr);
}

TEST_F(MGDelete, MemberRecoversAsPeonWhenTheLeaderLeaves) {
  // Node 3 is next in line and node 4 is not. The leader announced its own departure, so neither
  // goes into recovery, and both trace "Recovered as Peon" even though 3 then takes over.
  for (NodeNum me : {3, 4}) {
    gMyNodeId.nodeNumber = me;
    MGGroup* g = Established("grp", 6, {2, 3, 4});
    RecordingSGroup sg;
    g->sGroup = &sg;
    Deliver(g, 2, DeleteBcast(g, 3, {2}));
    EXPECT_FALSE(g->layer.inRecovery);
    EXPECT_EQ(Recorder().Count("recovered"), 1);
    EXPECT_EQ(sg.Text(), me == 3 ? "DeleteDone 2;WeAreGroupLeader;" : "DeleteDone 2;");
    EXPECT_TRUE(Traced("grp:Recovered as Peon"));
    g->sGroup = nullptr;
    // Group names are unique in the group list, so this "grp" has to go before the next turn makes
    // another.
    delete g;
    Recorder().Clear();
  }
}

TEST_F(MGDelete, DeleteRequestFromOutsideIsAnsweredAtOnceAndQueued) {
  MGGroup* g = Established("grp", 6, {2, 3});
  // A protocol already under way keeps the delete from starting, which leaves the entry in
  // deletionList to be inspected.
  g->protocolInProgress = supplicantBcast;
  MGHandleDeleteRequest(g, 9, nullptr);
  EXPECT_TRUE(Traced(":Received a delete message from outside group.  NodeNum = 9"));
  ASSERT_EQ(Recorder().Count("send"), 1);
  EXPECT_EQ(Recorder().Of("send")[0].node, 9);
  NodeIncarnation mark;
  ASSERT_TRUE(g->deletionList.incarnation(9, mark));
  // Mark 1 stands for a departure the node asked for; a node that failed is entered with 0.
  EXPECT_EQ(mark.value(), 1);
}

TEST_F(MGDelete, LeavingNodeThatDiesKeepsItsAcknowledgedDeletion) {
  MGGroup* g = Established("grp", 6, {2, 3, 4});
  MGHandleDeleteRequest(g, 3, nullptr);
  EXPECT_EQ(g->protocolInProgress, kAckedDelete);
  // The acknowledged delete of 3 is already out, so its failure adds no second entry. Node 4 then
  // has to wait behind that protocol and is queued.
  MGNodeDown(3);
  EXPECT_EQ(g->deletionList.numberOfElements(), 0);
  MGNodeDown(4);
  NodeIncarnation mark;
  ASSERT_TRUE(g->deletionList.incarnation(4, mark));
  EXPECT_EQ(mark.value(), 0);
}

}  // namespace
