// Dispatch of delivered messages, the supplicant broadcast queue, the
// broadcast callbacks, group-leader recovery and domain change.
#include "MGDelayedJobs.h"
#include "mg_standins.h"

namespace {

class MGDispatch : public MGTest {
 protected:
  void Deliver(MGGroup* g, NodeNum from, PBContainer* m) {
    MGIncoming(g, from, m);
    m->decRef();
  }
  // The caller owns the one reference. Tests compare refcount with it: 2 while the group has the
  // container queued, 1 when it does not.
  static PBContainer* Supp() {
    auto* c = new PBContainer(8);
    return c;
  }
  // Broadcasts only, in the order issued; submits and point-to-point sends are left out.
  std::vector<int> Kinds() const {
    std::vector<int> out;
    for (const MGCall& c : Recorder().Of("broadcast")) out.push_back(c.kind);
    return out;
  }
  RecordingSGroup s;
};

TEST_F(MGDispatch, MessagesGoWhereTheirTypeAndKindSay) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3});
  g->sGroup = &s;
  // The type is looked at before the kind: kInsertRequest in a supplicant message goes to the
  // SGroup and starts no insert.
  Deliver(g, 2, Message(g, MGLayer::kInsertRequest, kPB_SUPP_BCAST));
  Deliver(g, 2, Message(g, MGLayer::kInsertRequest, kPB_SUPP_MSG));
  EXPECT_EQ(s.Text(), "IncomingMessage 3;IncomingMessage 5;");
  struct Case {
    EMGMessageType kind;
    EPBMessageType type;
    const char* line;
  };
  // Kind and type have to fit together. kInsertCommit is a valid kind, but only as a broadcast, so
  // it is refused when it comes as kPB_MG_MSG.
  const Case illegal[] = {
      {MGLayer::kIAmNotGL, kPB_MG_MSG, ":Illegal MGMessageHeader: MGLayer::EMGMessageType(8)"},
      {MGLayer::kGroupDumpMessage, kPB_MG_BCAST,
       ":Illegal MGMessageHeader: MGLayer::EMGMessageType(7)"},
      {MGLayer::kInsertCommit, kPB_MG_MSG, ":Illegal MGMessageHeader: MGLayer::EMGMessageType(2)"},
      {MGLayer::kInsertRequest, kPB_ACK, ":Illegal PBMessageHeader.messageType."},
  };
  for (const Case& c : illegal) {
    Deliver(g, 2, Message(g, c.kind, c.type));
    EXPECT_TRUE(Traced(c.line)) << c.line;
  }
  // Still the two supplicant messages from above: none of the illegal ones was passed up or
  // answered.
  EXPECT_EQ(s.log.size(), 2u);
  EXPECT_TRUE(Recorder().calls.empty());
  // Another group number is traced and still dispatched.
  PBContainer* m = Message(g, MGLayer::kInsertRequest, kPB_SUPP_BCAST);
  // The group handed to MGIncoming decides where the message goes, not the number in its header.
  m->header()->groupNumber = 9;
  Deliver(g, 2, m);
  EXPECT_TRUE(Traced(":Message's group num incorrect: 9 instead of: 6"));
  EXPECT_EQ(s.log.size(), 3u);
  g->sGroup = nullptr;
}

TEST_F(MGDispatch, NameServerGroupGoesToTheNameServer) {
  MGGroup* ns = NsGroup({2, 3});
  // Even a meta-group kind such as kDeleteBcast goes up whole in this group; the meta-group layer
  // does not interpret it.
  Deliver(ns, 3, Message(ns, MGLayer::kDeleteBcast, kPB_MG_BCAST, {3, 0}));
  MGSent(ns);
  MGAcked(ns);
  MGNacked(ns);
  MGRecovered(ns);
  EXPECT_EQ(Recorder().ns,
            (std::vector<std::string>{"NsIncoming 3", "Sent", "Acked", "Nacked", "Recovered"}));
  EXPECT_EQ(Members(ns), (std::vector<NodeNum>{2, 3}));
}

TEST_F(MGDispatch, SupplicantBroadcastsOneAtATime) {
  MGGroup* g = Established("grp", 6, {2, 3});
  g->sGroup = &s;
  PBContainer* a = Supp();
  // Ack flag 2 asks for acknowledgements, so the protocol survives MGSent, although BroadcastSent
  // is reported then, and ends with MGAcked.
  MGBcast(g, a, 2, kPB_SUPP_BCAST);
  EXPECT_EQ(g->protocolInProgress, ackedSupplicantBcast);
  ASSERT_EQ(Recorder().Count("broadcast"), 1);
  EXPECT_EQ(Recorder().Of("broadcast")[0].type, kPB_SUPP_BCAST);
  MGSent(g);
  EXPECT_EQ(s.Text(), "BroadcastSent;");
  EXPECT_EQ(g->protocolInProgress, ackedSupplicantBcast);

  PBContainer* b = Supp();
  MGBcast(g, b, 3, kPB_SUPP_BCAST);
  // The queue holds its own reference, so the caller may drop its own while the message waits.
  EXPECT_EQ(b->refcount(), 2);
  PBContainer* c = Supp();
  // There is a single queue slot. A further broadcast is traced and dropped without a reference
  // being taken, and b keeps its place.
  MGBcast(g, c, 3, kPB_SUPP_BCAST);
  EXPECT_TRUE(Traced(":supplicant attempt to broadcast a second message before first one"));
  EXPECT_EQ(c->refcount(), 1);
  EXPECT_EQ(Recorder().Count("broadcast"), 1);

  MGAcked(g);  // the queued one goes out
  ASSERT_EQ(Recorder().Count("broadcast"), 2);
  EXPECT_EQ(Recorder().Of("broadcast")[1].ackFlag, 3);
  // The flag queued with b decides the new protocol: 3 needs no acknowledgements, so the next
  // MGSent ends it.
  EXPECT_EQ(g->protocolInProgress, supplicantBcast);
  EXPECT_EQ(b->refcount(), 1);
  MGSent(g);
  EXPECT_EQ(g->protocolInProgress, noProtocol);
  EXPECT_EQ(s.Text(), "BroadcastSent;BroadcastSent;");
  for (PBContainer* m : {a, b, c}) m->decRef();
  g->sGroup = nullptr;
}

TEST_F(MGDispatch, ARefusedBroadcastEndsItsProtocolAndTheQueuedOneGoesOut) {
  MGGroup* g = Established("grp", 6, {2, 3});
  g->sGroup = &s;
  // Flag 2 would wait for MGAcked and flag 3 for MGSent. After a refusal neither callback comes,
  // so the protocol has to be ended on the spot or the group would stay busy.
  for (int flag : {2, 3}) {
    Recorder().refuseBroadcasts = true;
    PBContainer* big = Supp();
    MGBcast(g, big, flag, kPB_SUPP_BCAST);
    EXPECT_TRUE(Traced(":the broadcast service refused the broadcast"));
    EXPECT_EQ(g->protocolInProgress, noProtocol) << "flag " << flag;
    EXPECT_EQ(s.Text(), "") << "nothing went out";
    big->decRef();
  }
  // A queued broadcast that is refused when its turn comes leaves the group
  // free for the next.
  Recorder().refuseBroadcasts = false;
  PBContainer* first = Supp();
  MGBcast(g, first, 3, kPB_SUPP_BCAST);
  PBContainer* queued = Supp();
  MGBcast(g, queued, 3, kPB_SUPP_BCAST);
  ASSERT_NE(g->layer.delayedSupplicantBroadcast, nullptr);
  Recorder().refuseBroadcasts = true;
  // One call does both steps: it ends first's protocol and tries the queued broadcast, which is
  // refused.
  MGSent(g);
  EXPECT_EQ(g->protocolInProgress, noProtocol);
  EXPECT_EQ(g->layer.delayedSupplicantBroadcast, nullptr);
  Recorder().refuseBroadcasts = false;
  PBContainer* next = Supp();
  MGBcast(g, next, 3, kPB_SUPP_BCAST);
  EXPECT_EQ(g->protocolInProgress, supplicantBcast);
  // Refused attempts are recorded too: two from the loop, then first, queued and next.
  EXPECT_EQ(Recorder().Count("broadcast"), 5);
  // Only first was reported as sent; next is still under way.
  EXPECT_EQ(s.Text(), "BroadcastSent;");
  for (PBContainer* m : {first, queued, next}) m->decRef();
  g->sGroup = nullptr;
}

TEST_F(MGDispatch, BroadcastQueuedDuringAnInsertGoesOutAfterTheCommit) {
  NsGroup({2, 3, 5});
  MGGroup* g = Established("grp", 6, {2, 3});
  // Starts phase one of the insert of node 5, which occupies the group, so the supplicant
  // broadcast below has to queue.
  MGHandleInsertRequest(g, 5, nullptr);
  PBContainer* m = Supp();
  MGBcast(g, m, 3, kPB_SUPP_BCAST);
  MGSent(g);
  MGAcked(g);
  // The acknowledgement of phase one leads straight to the commit; the queued message must not
  // slip in between.
  EXPECT_EQ(Kinds(), (std::vector<int>{MGLayer::kInsertBcastP1, MGLayer::kInsertCommit}));
  // The commit is unacknowledged, so its MGSent frees the group and releases the queued broadcast.
  MGSent(g);
  ASSERT_EQ(Recorder().Count("broadcast"), 3);
  EXPECT_EQ(Recorder().Of("broadcast")[2].type, kPB_SUPP_BCAST);
  m->decRef();
}

TEST_F(MGDispatch, NotYetLeaderQueuesItsBroadcast) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3});
  PBContainer* m = Supp();
  // Node 2 still leads in this node's list, so the message is kept in the queue slot, neither sent
  // nor refused.
  MGBcast(g, m, 3, kPB_SUPP_BCAST);
  EXPECT_TRUE(Traced("I should be GL"));
  EXPECT_NE(g->layer.delayedSupplicantBroadcast, nullptr);
  EXPECT_EQ(Recorder().Count("broadcast"), 0);
  m->decRef();
}

TEST_F(MGDispatch, NacksEndInADefinedState) {
  struct Case {
    int protocol;
    bool justCreated;
    int after;  // protocolInProgress afterwards
    bool reset;
  };
  const Case cases[] = {
      {ackedSupplicantBcast, false, noProtocol, false},
      {insertP1, false, unackedMGBcast, false},  // stable group: as acknowledged
      {insertP1, true, noProtocol, true},        // new node: gives up and rejoins
      {supplicantBcast, false, supplicantBcast, false},
  };
  // protocolInProgress is set by hand to stand for a broadcast under way. supplicantBcast is left
  // alone because that protocol ends with MGSent, not with an acknowledgement or its refusal.
  for (const Case& c : cases) {
    MGGroup* g = Established("grp", 6, {2, 3});
    g->protocolInProgress = c.protocol;
    g->layer.justCreated = c.justCreated;
    MGNacked(g);
    EXPECT_EQ(g->protocolInProgress, c.after) << c.protocol;
    // A reset shows as an empty member list.
    EXPECT_EQ(Members(g).empty(), c.reset) << c.protocol;
    delete g;
  }
}

TEST_F(MGDispatch, NewLeaderAfterAFailureSendsOneDeleteAndTakesOver) {
  NsGroup({2, 3, 4});
  MGGroup* g = Established("grp", 6, {4, 2, 3});
  g->sGroup = &s;
  MGNodeDown(4);
  RunJobs();
  // The delete job has run, but recovery blocks it. The deletion of 4 stays queued and goes out
  // from MGRecovered.
  EXPECT_EQ(Recorder().Count("broadcast"), 0);
  MGRecovered(g);
  EXPECT_TRUE(Traced("grp:Recovered as GL"));
  EXPECT_FALSE(g->layer.inRecovery);
  ASSERT_EQ(Recorder().Count("broadcast"), 1);
  EXPECT_EQ(Recorder().Of("broadcast")[0].fields, (std::vector<uint16_t>{2, 1, 4}));
  EXPECT_EQ(s.Count("WeAreGroupLeader"), 1);
  // Reported once, during recovery; finishing the recovery does not repeat it.
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Update grp"}));
  MGSent(g);
  EXPECT_EQ(g->protocolInProgress, noProtocol);
  // The one broadcast covered the failure, so MGSent finds nothing more to delete.
  EXPECT_EQ(Recorder().Count("broadcast"), 1);
  g->sGroup = nullptr;
}

TEST_F(MGDispatch, NewNodeThatBecomesLeaderDuringAnInsertAbortsTheGroup) {
  NsGroup({2, 4, 5});
  MGGroup* g = MGInsertSelf("grp", kProvider, &s);
  g->gid = GroupId{6, SequenceNum(3)};
  MGLookupCallback(g, 4, 1);
  PBContainer* p1 = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {1, 2, 4, 2, 5});
  MGIncoming(g, 4, p1);
  p1->decRef();
  // The leader dies between phase one and the commit, leaving this node, itself still joining,
  // first in line.
  MGNodeDown(4);
  EXPECT_TRUE(g->layer.inRecovery);
  Recorder().Clear();
  MGRecovered(g);
  ASSERT_EQ(Recorder().Count("broadcast"), 1);
  // A node that is only joining cannot commit the insert on the old leader's behalf. It aborts the
  // group, itself included, with an acknowledged broadcast.
  EXPECT_EQ(Recorder().Of("broadcast")[0].kind, MGLayer::kInsertAbortMG);
  EXPECT_EQ(Recorder().Of("broadcast")[0].ackFlag, 4);
  EXPECT_EQ(g->protocolInProgress, kAckedDelete);
  MGSent(g);
  MGAcked(g);
  ASSERT_EQ(Recorder().Count("send"), 1);
  // Only node 5 gets a message; the node sends none to itself.
  EXPECT_EQ(Recorder().Of("send")[0].node, 5);
  // Its own deletion done, it joins again from scratch.
  EXPECT_EQ(MGGroup::locate("grp"), g);
  EXPECT_TRUE(Members(g).empty());
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Delete grp", "Lookup grp 1"}));
  EXPECT_FALSE(s.deleted);
  g->sGroup = nullptr;
}

TEST_F(MGDispatch, EstablishedMemberThatBecomesLeaderDuringAnInsertCommitsIt) {
  MGGroup* g = Established("grp", 6, {4, 2});
  // Node 7 enters as a pending member, as if phase one had arrived, and protocolInProgress is set
  // to match.
  MGCreateMGNodeInfo(g, NodeId{7, SequenceNum()});
  g->protocolInProgress = insertP1;
  MGNodeDown(4);
  Recorder().Clear();
  MGRecovered(g);
  ASSERT_EQ(Recorder().Count("broadcast"), 1);
  EXPECT_EQ(Recorder().Of("broadcast")[0].kind, MGLayer::kInsertCommit);
  // The commit clears the mark, so a later abort no longer takes node 7 out.
  EXPECT_FALSE(MGGroupsInNode::locate(6, 7, 1)->removeOnAbort);
}

TEST_F(MGDispatch, DomainChangeMovesOnlyTheOldDomainsGroups) {
  const NodeId oldD{1, SequenceNum(4)};
  // Ids print as number.incarnation in the trace: oldD is 1.4, newD 2.9 and group a 6.3.
  const NodeId newD{2, SequenceNum(9)};
  MGGroup* a = Established("a", 6, {2});
  a->domainId = oldD;
  MGGroup* b = Established("b", 7, {2});
  MGGroup* c = Established("c", 8, {2});
  c->domainId = NodeId{5, SequenceNum(5)};
  MGDomainChanged(oldD, newD);
  EXPECT_EQ(a->domainId, newD);
  // A group with no domain yet is not given the new one, and c, in a third domain, is reported and
  // left as it was.
  EXPECT_TRUE(b->domainId.incarnation.isNil());
  EXPECT_EQ(c->domainId, (NodeId{5, SequenceNum(5)}));
  EXPECT_TRUE(Traced("6.3 a: domain changed from 1.4 to 2.9"));
  EXPECT_TRUE(Traced("7.3 b: domain NOT changed."));
  EXPECT_TRUE(Traced("8.3 c: has a strange domainId 5.5.  Expected 1.4"));
}

TEST_F(MGDispatch, ReissueAsksAgainForOutstandingLookupsOnly) {
  MGGroup* a = Established("a", 6, {2});
  a->layer.outstandingLookup = 1;
  a->layer.lastLookup = kSubscriber;
  Established("b", 7, {2});
  MGReissueLookups();
  // The 2 is kSubscriber, taken from lastLookup; group b has no outstanding lookup and is skipped.
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Lookup a 2"}));
}

}  // namespace
