// Lookup, the two-phase insert, the protocol sequencer and group reset.
#include "MGDelayedJobs.h"
#include "mg_standins.h"

namespace {

class MGInsert : public MGTest {
 protected:
  // The broadcasts made so far, as (kind, ackFlag).
  std::vector<std::pair<int, int>> Broadcasts() const {
    std::vector<std::pair<int, int>> out;
    for (const MGCall& c : Recorder().Of("broadcast")) out.emplace_back(c.kind, c.ackFlag);
    return out;
  }
  // A joining node's group after its lookup named gl.
  MGGroup* Joined(RecordingSGroup& s, NodeNum gl) {
    // MGInsertSelf has to come first, since an answer with no lookup outstanding is refused. The
    // gid is filled in by hand before the answer is delivered. With gl naming this node, the group
    // is fully inserted on return; with another node, it waits for phase one.
    MGGroup* g = MGInsertSelf("grp", kProvider, &s);
    g->gid = GroupId{6, SequenceNum(3)};
    MGLookupCallback(g, gl, 1);
    return g;
  }
};

TEST_F(MGInsert, FirstNodeBecomesGroupLeaderFromTheLookupAnswer) {
  NsGroup({2, 4});
  RecordingSGroup s;
  MGGroup* g = MGInsertSelf("grp", kProvider, &s);
  ASSERT_NE(g, nullptr);
  // The lookup goes out inside MGInsertSelf itself, and the restart job is armed along with it, so
  // a lost answer or request still leads to another attempt.
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Lookup grp 1"}));
  EXPECT_TRUE(g->layer.outstandingLookup);
  EXPECT_NE(g->layer.restartJoinProtocol, nullptr);
  RunJobs();
  EXPECT_TRUE(s.log.empty()) << "no callback from MGInsertSelf itself";
  g->gid = GroupId{6, SequenceNum(3)};
  // The answer names node 2, this node, so there is no leader to ask: the callback makes the group
  // good, clears justCreated and drops the restart job without phase one or commit.
  MGLookupCallback(g, 2, 1);
  EXPECT_EQ(s.Text(), "SelfInserted 1 1;");
  EXPECT_FALSE(g->layer.justCreated);
  EXPECT_FALSE(g->layer.resendLookupOnGLFailure);
  EXPECT_EQ(g->layer.restartJoinProtocol, nullptr);
  EXPECT_TRUE(g->iAmGL());
  EXPECT_EQ(Recorder().Count("create"), 1);
  EXPECT_EQ(Recorder().Count("broadcast") + Recorder().Count("submit"), 0);
  RunJobs();
  EXPECT_EQ(Recorder().ns.back(), "Update grp");
  // The group outlives the local s, so its pointer is cleared before s goes out of scope.
  g->sGroup = nullptr;
}

TEST_F(MGInsert, LaterNodeSubmitsAnInsertRequestToTheGroupLeader) {
  NsGroup({2, 4});
  RecordingSGroup s;
  MGGroup* g = Joined(s, 4);
  // Just the leader is known at this point. This node is not in its own member list until phase
  // one brings the full list.
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{4}));
  ASSERT_EQ(Recorder().Count("submit"), 1);
  EXPECT_EQ(Recorder().Of("submit")[0].kind, MGLayer::kInsertRequest);
  EXPECT_TRUE(s.log.empty());
  // Submitting the request does not complete the join: justCreated stays set and the SGroup hears
  // nothing until the commit.
  EXPECT_TRUE(g->layer.justCreated);
  g->sGroup = nullptr;
}

TEST_F(MGInsert, LookupAnswersThatEndOrRepeatTheAttempt) {
  NsGroup({2, 4});
  {  // A subscriber's lookup of a missing group fails: the group goes.
    RecordingSGroup s;
    MGGroup* g = MGInsertSelf("missing", kSubscriber, &s);
    // The zero answer both tells the SGroup of the failure and destroys the group, so g must not
    // be used after this call.
    MGLookupCallback(g, 0, 0);
    EXPECT_EQ(s.Text(), "SelfInserted 0 0;");
    EXPECT_EQ(MGGroup::locate("missing"), nullptr);
  }
  {  // A lookup that names a dead GL is asked again.
    RecordingSGroup s;
    MGGroup* g = MGInsertSelf("grp", kProvider, &s);
    g->gid = GroupId{6, SequenceNum(3)};
    // Node 7 is not among the name server's members {2, 4}, which is how the leader is found to be
    // dead. It is not entered as a member.
    MGLookupCallback(g, 7, 1);
    EXPECT_TRUE(Traced("The GL of grp has failed.  We will reissue a lookup"));
    EXPECT_TRUE(Members(g).empty());
    RunJobs();
    EXPECT_EQ(Recorder().ns.back(), "Lookup grp 1");
    // An answer with no lookup outstanding changes nothing.
    MGLookupCallback(g, 2, 1);
    // The call before this one settled the reissued lookup, so this one is surplus. The list stays
    // {2} instead of gaining a second 2.
    MGLookupCallback(g, 2, 1);
    EXPECT_TRUE(Traced(":got a MGLookupCallback when 0 == MY(outstandingLookup)"));
    EXPECT_EQ(Members(g), (std::vector<NodeNum>{2}));
    g->sGroup = nullptr;
  }
}

TEST_F(MGInsert, SecondInsertSelfTellsThePresentStateWithoutALookup) {
  NsGroup({2});
  RecordingSGroup s;
  MGGroup* g = Joined(s, 2);
  Recorder().Clear();
  EXPECT_EQ(MGInsertSelf("grp", kProvider, &s), g);
  EXPECT_TRUE(Traced(":attempting to insert a group that's already inserted"));
  EXPECT_TRUE(Recorder().ns.empty());
  RunJobs();
  // The first entry comes from the lookup answer in Joined, the second from the job queued by the
  // repeated MGInsertSelf.
  EXPECT_EQ(s.Text(), "SelfInserted 1 1;SelfInserted 1 1;");

  // Being left: the lookup follows the deletion, no callback now.
  g->layer.deleteSubmitted = 1;
  EXPECT_EQ(MGInsertSelf("grp", kProvider, &s), g);
  EXPECT_TRUE(g->layer.performLookupAfterDelete);
  RunJobs();
  // Still the two entries from before: with a delete submitted, the present state is not reported,
  // as it is about to change.
  EXPECT_EQ(s.log.size(), 2u);
  g->sGroup = nullptr;
}

TEST_F(MGInsert, GroupsOfTheNameServerServeOneSGroupOnly) {
  for (const char* name : {kNameServerGroupName, kGrovelGroupName}) {
    // The group is created before MGInsertSelf is called, which then returns this same object. A
    // second SGroup gets nullptr and leaves the binding alone, while the bound one may ask again.
    MGGroup* g = new MGGroup(name);
    g->gid = GroupId{0, SequenceNum(1)};
    RecordingSGroup host;
    RecordingSGroup other;
    EXPECT_EQ(MGInsertSelf(name, kSubscriber, &host), g);
    EXPECT_EQ(MGInsertSelf(name, kProvider, &other), nullptr) << name;
    EXPECT_EQ(g->sGroup, &host);
    EXPECT_EQ(MGInsertSelf(name, kSubscriber, &host), g);
    RunJobs();
    EXPECT_EQ(other.log.size(), 0u);
    g->sGroup = nullptr;
    delete g;
  }
}

TEST_F(MGInsert, RequestsDuringAProtocolShareOnePhaseOneAfterAQueuedDelete) {
  NsGroup({2, 3, 4, 5});
  MGGroup* g = Established("grp", 6, {2, 3});
  RecordingSGroup s;
  g->sGroup = &s;
  // A protocol under way makes the three requests below wait in the lists instead of starting
  // broadcasts.
  g->protocolInProgress = supplicantBcast;
  PBContainer* m = MGCreateInsertRequest();
  MGHandleInsertRequest(g, 5, m);
  MGHandleInsertRequest(g, 4, m);
  PBContainer* d = MGCreateDeleteRequest();
  MGHandleDeleteRequest(g, 3, d);
  EXPECT_TRUE(Broadcasts().empty());

  MGSent(g);  // the supplicant broadcast went out: the delete goes first
  ASSERT_EQ(Broadcasts().size(), 1u);
  // The delete overtakes both inserts although it was requested last, so the phase one that
  // follows already lists the members without node 3.
  EXPECT_EQ(Broadcasts()[0], std::make_pair(int{MGLayer::kDeleteBcast}, 4));
  EXPECT_EQ(g->protocolInProgress, kAckedDelete);
  MGSent(g);
  MGAcked(g);
  ASSERT_EQ(Recorder().Count("send"), 1);
  EXPECT_EQ(Recorder().Of("send")[0].node, 3);
  EXPECT_EQ(Recorder().Of("send")[0].kind, MGLayer::kDeleteDone);

  ASSERT_EQ(Broadcasts().size(), 2u);
  const MGCall p1 = Recorder().Of("broadcast")[1];
  EXPECT_EQ(p1.kind, MGLayer::kInsertBcastP1);
  EXPECT_EQ(p1.ackFlag, 4);
  // The fields are the count of old members, the count of new ones, then the nodes in that order:
  // 1 old and 2 new, old {2}, new {4, 5}. Both requests share the one broadcast.
  EXPECT_EQ(p1.fields, (std::vector<uint16_t>{1, 2, 2, 4, 5}));
  EXPECT_EQ(g->protocolInProgress, insertP1);
  MGSent(g);
  MGAcked(g);
  EXPECT_EQ(Broadcasts().back(), std::make_pair(int{MGLayer::kInsertCommit}, 3));
  EXPECT_EQ(g->protocolInProgress, unackedMGBcast);
  // The commit is complete once sent. Unlike the delete and phase one above, it needs no MGAcked
  // before the group returns to noProtocol.
  MGSent(g);
  EXPECT_EQ(g->protocolInProgress, noProtocol);
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 4, 5}));
  // BroadcastSent appears once, for the supplicant broadcast. The MGSent calls for the delete,
  // phase one and commit advance the protocol without that upcall.
  EXPECT_EQ(s.Text(), "BroadcastSent;DeleteDone 3;InsertDone 4;InsertDone 5;");
  m->decRef();
  d->decRef();
  g->sGroup = nullptr;
}

TEST_F(MGInsert, InsertRequestsThatAreIgnored) {
  NsGroup({2, 3, 5, 7, 9});
  MGGroup* g = Established("grp", 6, {2, 3});
  // Keeps accepted requests on insertionList, where they can be counted, instead of letting them
  // start phase one.
  g->protocolInProgress = supplicantBcast;
  // A node the name server took out of the domain (a late retransmission of
  // its dead daemon's request): not inserted.
  MGHandleInsertRequest(g, 8, nullptr);
  EXPECT_TRUE(Traced(":ignoring an insert request of [8], a node outside the domain"));
  EXPECT_EQ(g->insertionList.numberOfElements(), 0);
  MGHandleInsertRequest(g, 3, nullptr);
  EXPECT_TRUE(Traced(":trying to insert [3] a node that is already a member"));
  MGHandleInsertRequest(g, 5, nullptr);
  MGHandleInsertRequest(g, 5, nullptr);
  EXPECT_TRUE(Traced(":trying to insert [5] a node that is already on the insertion list"));
  g->deletionList.add(NodeId{7, SequenceNum(0)});
  MGHandleInsertRequest(g, 7, nullptr);
  EXPECT_TRUE(Traced(":trying to insert [7] a node that is on the deletion list"));
  EXPECT_EQ(g->insertionList.numberOfElements(), 2);
  // Not the GL: refused.
  gMyNodeId.nodeNumber = 3;
  // Node 9 is in the domain and on neither list, so the refusal can only come from this node no
  // longer being the leader.
  MGHandleInsertRequest(g, 9, nullptr);
  EXPECT_TRUE(Traced(":Received an insert request when I am not GL"));
  EXPECT_EQ(g->insertionList.numberOfElements(), 2);
}

TEST_F(MGInsert, NewMemberTakesPhaseOneAndTheCommit) {
  NsGroup({2, 4, 6});
  RecordingSGroup s;
  MGGroup* g = Joined(s, 4);
  // Two old members {4, 6} and two new {2, 9}; this node is one of the new. The result is the old
  // list followed by the new.
  PBContainer* p1 = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {2, 2, 4, 6, 2, 9});
  MGIncoming(g, 4, p1);
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{4, 6, 2, 9}));
  // Phase one, not the commit, ends the restart job and the wish to look up again.
  EXPECT_EQ(g->layer.restartJoinProtocol, nullptr);
  EXPECT_FALSE(g->layer.resendLookupOnGLFailure);
  EXPECT_EQ(g->protocolInProgress, insertP1);
  PBContainer* commit = Message(g, MGLayer::kInsertCommit, kPB_MG_BCAST);
  MGIncoming(g, 4, commit);
  // The joiner gets SelfInserted for itself, good but not leader, and InsertDone for the other
  // three members, old and new alike.
  EXPECT_EQ(s.Text(), "SelfInserted 1 0;InsertDone 4;InsertDone 6;InsertDone 9;");
  EXPECT_FALSE(g->layer.justCreated);
  EXPECT_EQ(g->protocolInProgress, noProtocol);
  p1->decRef();
  commit->decRef();
  g->sGroup = nullptr;
}

// The leader (4) died with this joiner's phase one out; the new leader (6),
// which this node's second lookup named, passes the dead leader's phase
// one on.  The old members before the sender are left out, also when the
// dead leader's node is up again (its new daemon knows nothing of the
// group), else this node took it for its leader and refused the new one's
// broadcasts; the new leader's commit inserts this node.
TEST_F(MGInsert, NewMemberTakesAPhaseOnePassedOnByTheNewLeader) {
  // Node 4 stays in the domain here, which covers the case of the dead leader's node being up
  // again.
  NsGroup({2, 4, 6});
  RecordingSGroup s;
  MGGroup* g = Joined(s, 6);
  // Old members {4, 6}, new {2}, sent by 6. Node 4 stands before the sender and is dropped,
  // leaving {6, 2} with 6 as leader.
  PBContainer* p1 = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {2, 1, 4, 6, 2});
  MGIncoming(g, 6, p1);
  EXPECT_TRUE(Traced(":phase one of an earlier leader passed on by 6; 1 old members left out"));
  EXPECT_FALSE(Traced(":The GL is not who I think it should be"));
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{6, 2}));
  EXPECT_EQ(g->protocolInProgress, insertP1);
  PBContainer* commit = Message(g, MGLayer::kInsertCommit, kPB_MG_BCAST);
  MGIncoming(g, 6, commit);
  EXPECT_EQ(s.Text(), "SelfInserted 1 0;InsertDone 6;");
  p1->decRef();
  commit->decRef();
  g->sGroup = nullptr;
}

TEST_F(MGInsert, CommitWithoutPhaseOneIsIgnoredByANewMember) {
  NsGroup({2, 4});
  RecordingSGroup s;
  MGGroup* g = Joined(s, 4);
  PBContainer* commit = Message(g, MGLayer::kInsertCommit, kPB_MG_BCAST);
  MGIncoming(g, 4, commit);
  EXPECT_TRUE(Traced(":Should be in insertP1, not 0"));
  // Without phase one the member list is incomplete, so the join has to stay open.
  EXPECT_TRUE(g->layer.justCreated);
  EXPECT_TRUE(s.log.empty());
  commit->decRef();
  g->sGroup = nullptr;
}

TEST_F(MGInsert, EstablishedMemberComparesTheOldMembers) {
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3});
  // Node 5 has left this member's list, but the sender may still count it as old. Old {2, 5, 3}
  // therefore matches members {2, 3} plus the pending deletion.
  g->deletionList.add(NodeId{5, SequenceNum(0)});
  PBContainer* ok = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {3, 1, 2, 5, 3, 8});
  MGIncoming(g, 2, ok);
  EXPECT_FALSE(Traced(":nodeInfoList != old members of group"));
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 3, 8}));
  // Old {2, 9} against the present {2, 3, 8}: node 9 is neither a member nor on the deletion list.
  PBContainer* odd = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {2, 1, 2, 9, 10});
  MGIncoming(g, 2, odd);
  EXPECT_TRUE(Traced(":nodeInfoList != old members of group"));
  ok->decRef();
  odd->decRef();
}

TEST_F(MGInsert, InsertAbortResetsANewMemberAndLooksUpAgain) {
  NsGroup({2, 4});
  RecordingSGroup s;
  MGGroup* g = Joined(s, 4);
  PBContainer* p1 = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {1, 1, 4, 2});
  MGIncoming(g, 4, p1);
  // Clears the calls made by the join and phase one, so that entries 0 and 1 below belong to the
  // abort.
  Recorder().Clear();
  PBContainer* abort = Message(g, MGLayer::kInsertAbortMG, kPB_MG_BCAST);
  MGIncoming(g, 4, abort);
  EXPECT_TRUE(Traced(":received kInsertAbortMG."));
  EXPECT_TRUE(Members(g).empty());
  EXPECT_TRUE(g->layer.justCreated);
  // Phase one had cleared this flag; the reset sets it again because the node is back to waiting
  // on a leader.
  EXPECT_TRUE(g->layer.resendLookupOnGLFailure);
  EXPECT_EQ(Recorder().Count("delete"), 1);
  // The abort is acknowledged before the reset drops the pending ACK.
  ASSERT_GE(Recorder().calls.size(), 2u);
  EXPECT_EQ(Recorder().calls[0].what, "ack");
  EXPECT_EQ(Recorder().calls[1].what, "delete");
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Lookup grp 1"}));
  p1->decRef();
  abort->decRef();
  g->sGroup = nullptr;
}

TEST_F(MGInsert, NameServerInsertAbortOfAnEstablishedMemberDropsOnlyTheNew) {
  MGGroup* ns = NsGroup({1, 2});
  MGCreateMGNodeInfo(ns, NodeId{7, SequenceNum(3)});
  MGInsertAbort(ns);
  EXPECT_EQ(Members(ns), (std::vector<NodeNum>{1, 2}));
  // The same call now meets a group not yet inserted itself, so its whole member list goes, not
  // just the added node.
  ns->layer.justCreated = 1;
  MGInsertAbort(ns);
  EXPECT_TRUE(Members(ns).empty());
  EXPECT_TRUE(Recorder().ns.empty()) << "no lookup, no delete for the name server's group";
}

TEST_F(MGInsert, UpdateWindowOfTheSequenceNumbers) {
  MGGroup* g = Established("grp", 6, {2, 3});
  g->layer.lastUpdateSeqNum = SequenceNum(0);
  struct Case {
    uint16_t hwmBefore;
    bool update;
  };
  // Reports at 20001 and 20001 numbers later (40002); none after the wrap.
  const Case cases[] = {{0, false},     {19999, false}, {20000, true},
                        {40000, false}, {40001, true},  {65534, false}};
  // The cases depend on their order, as lastUpdateSeqNum carries over. The broadcast raises HWM by
  // one first: from 20000 it reaches 20001, more than 20000 past 0, and reports; from 40000 it
  // reaches 40001, exactly 20000 past 20001, and does not.
  for (const Case& c : cases) {
    g->HWM = SequenceNum(c.hwmBefore);
    const SequenceNum before = g->layer.lastUpdateSeqNum;
    Recorder().ns.clear();
    PBContainer* m = MGCreateInsertCommit();
    // Gives up the creator's reference to m, so no decRef follows.
    MGBroadcastAndRelease(g, m, 3);
    EXPECT_EQ(!Recorder().ns.empty(), c.update) << c.hwmBefore;
    if (c.update) {
      EXPECT_EQ(g->layer.lastUpdateSeqNum, g->HWM);
    } else {
      EXPECT_EQ(g->layer.lastUpdateSeqNum, before);
    }
  }
}

TEST_F(MGInsert, ResetDropsTheQueuedBroadcastAndItsReference) {
  MGGroup* g = Established("grp", 6, {2, 3});
  g->protocolInProgress = insertP1;
  PBContainer* m = new PBContainer(4);
  MGBcast(g, m, 3, kPB_SUPP_BCAST);
  // One reference is the test's, the other belongs to the broadcast held back while insertP1 is in
  // progress.
  EXPECT_EQ(m->refcount(), 2);
  MGResetGroup(g, false);
  EXPECT_EQ(m->refcount(), 1);
  EXPECT_EQ(g->layer.delayedSupplicantBroadcast, nullptr);
  m->decRef();
}

}  // namespace
