// The name server's protocols: the choice of the next protocol, the insert
// with its commit and abort, the delete, the die protocol and the process
// exit, the take-over's phase 1, abort and commit broadcasts, and the
// broadcast callbacks for broadcasts that do not expect them.
#include "ns_protocol_support.h"

namespace {

using nstest::AddMember;
using nstest::Bcast;

// Both helpers fill the group's lists and then let StartNextProtocol choose, so the insert is
// reached by the normal path. InsertRunning starts from an established name server,
// FirstInsertRunning from kAscending. The tests then play the broadcast service by calling Sent,
// Acked or Nacked, since the recorded broadcasts never complete by themselves.
class NsProtocols : public nstest::ProtocolTest {
 protected:
  // The name server with members 4 (itself) and 3, and node 5 waiting.
  void InsertRunning() {
    BecomeNameServer();
    AddMember(ns->nsGroup, 4, 9);
    AddMember(ns->nsGroup, 3, 1);
    ns->nsGroup->insertionList.add(NodeId{5, SequenceNum(2)});
    // Two old nodes, 4 and 3, then one new node, 5. This must be set before StartNextProtocol,
    // because the recorder copies it into the phase 1 container during that call.
    nstest::gInsertBody = {2, 1, 4, 3, 5, 2};
    ns->StartNextProtocol();
    ASSERT_EQ(ns->outstandingBroadcast, NS::kInsertPhase1Bcast);
  }

  // The first insert of a new domain: this daemon alone.
  void FirstInsertRunning() {
    // The state is set directly, without an election. The insert body stays empty, as SetUp
    // cleared it.
    ns->nsState = NS::kAscending;
    ns->domainId = gMyNodeId;
    AddMember(ns->nsGroup, 4, 9);
    ns->nsGroup->insertionList.add(gMyNodeId);
    ns->StartNextProtocol();
  }
};

// Each row drops the most urgent work of the row before, so the chosen protocol moves from die to
// delete to insert to none.
TEST_F(NsProtocols, NextProtocolDiesBeforeDeletingBeforeInserting) {
  struct Case {
    bool die, del, ins;
    NS::ENsProtocol protocol;
    NS::ENsBroadcast broadcast;
    const char* text;
  } cases[] = {
      {true, true, true, NS::kDieProtocol, NS::kDieBcast,
       "About to start NS Die, Domain, Die protocol."},
      {false, true, true, NS::kDeleteProtocol, NS::kDeleteBcast,
       "About to start NS Delete protocol for DeletionList:  6.1."},
      {false, false, true, NS::kInsertProtocol, NS::kInsertPhase1Bcast,
       "About to start NS Insert protocol for InsertionList:  5.2."},
      {false, false, false, NS::kNoProtocol, NS::kNoBcast, "No NS protocol to run!"},
  };
  BecomeNameServer();
  for (const Case& c : cases) {
    // No broadcast is completed here, so the previous row's protocol would still count as running
    // and StartNextProtocol would start nothing.
    ns->protocolInProgress = NS::kNoProtocol;
    ns->outstandingBroadcast = NS::kNoBcast;
    ns->dieDomainDie = c.die;
    NodeId gone{0, SequenceNum()};
    // Empties both lists, so that a node left by an earlier row cannot decide this one.
    while (ns->nsGroup->deletionList.removeFirst(gone)) {}
    while (ns->nsGroup->insertionList.removeFirst(gone)) {}
    if (c.del) ns->nsGroup->deletionList.add(NodeId{6, SequenceNum(1)});
    if (c.ins) ns->nsGroup->insertionList.add(NodeId{5, SequenceNum(2)});
    trace.clear();
    ns->StartNextProtocol();
    EXPECT_EQ(ns->protocolInProgress, c.protocol) << c.text;
    EXPECT_EQ(ns->outstandingBroadcast, c.broadcast) << c.text;
    EXPECT_TRUE(trace.has(c.text)) << trace.text();
  }
  // The counts cover all four rows. One call each shows that the rows with more urgent work did
  // not start the delete or the insert as well.
  EXPECT_EQ(Calls("deleteProtocol"), 1);
  EXPECT_EQ(Calls("insertP1ToAll"), 1);
  // The die broadcast: 9 bytes, flag 4, with the 30 s die timer.
  ASSERT_EQ(bcasts.size(), 1u);
  EXPECT_EQ(bcasts[0].kind(), static_cast<uint32_t>('X'));
  EXPECT_EQ(bcasts[0].payload.size(), 9u);
  EXPECT_EQ(bcasts[0].ackFlag, 4);
  EXPECT_EQ(bcasts[0].pbType, kPB_SUPP_BCAST);
  EXPECT_EQ(DueIn(NsTimer::kDie), 30u);
}

// Even a planned dissolution, the most urgent work, has to wait: no broadcast goes out and no die
// timer is made.
TEST_F(NsProtocols, NothingStartsWhileAProtocolRuns) {
  BecomeNameServer();
  ns->protocolInProgress = NS::kDeleteProtocol;
  ns->outstandingBroadcast = NS::kDeleteBcast;
  ns->dieDomainDie = true;
  ns->StartNextProtocol();
  EXPECT_EQ(ns->protocolInProgress, NS::kDeleteProtocol);
  EXPECT_TRUE(bcasts.empty());
  EXPECT_EQ(ns->Timer(NsTimer::kDie), nullptr);
}

TEST_F(NsProtocols, InsertHoldsItsPhase1AndStampsTheCodeLevel) {
  ns->nsCodeLevel = kFernhollow;
  InsertRunning();
  // Starting the insert copies the name server's code level into the global one.
  EXPECT_EQ(gCodeLevel.Level(), kFernhollow);
  EXPECT_EQ(DueIn(NsTimer::kInserting), 300u);
  ASSERT_NE(ns->theInsertP1Message, nullptr);
  EXPECT_EQ(ns->theInsertP1Message->refcount(), 2);  // the cache's and ours
  PBContainer* held = ns->theInsertP1Message;
  // The test takes a third reference, so that the container can still be examined after the name
  // server lets go of it.
  held->incRef();
  // The next protocol gives the reference back.
  ns->protocolInProgress = NS::kNoProtocol;
  // With node 5 gone there is nothing to run, yet StartNextProtocol must still drop the held phase
  // 1.
  ns->nsGroup->insertionList.remove(5);
  ns->StartNextProtocol();
  EXPECT_EQ(ns->theInsertP1Message, nullptr);
  // Three references less the name server's leave two: the cache's and the test's.
  EXPECT_EQ(held->refcount(), 2);
  held->decRef();
  // The code level is global, so it is put back for the tests that follow.
  gCodeLevel = kAshmere;
}

TEST_F(NsProtocols, FirstInsertCommitsAndCrownsThenStartsTheNext) {
  FirstInsertRunning();
  // Sent of the insert phase 1 ends nothing: it ends by acknowledgement.
  ns->Sent();
  EXPECT_EQ(ns->outstandingBroadcast, NS::kInsertPhase1Bcast);
  // The acknowledgement stops the insert timer and sends the commit, which in turn ends when it is
  // sent, not when it is acknowledged.
  ns->Acked();
  EXPECT_EQ(ns->outstandingBroadcast, NS::kCommitBcast);
  EXPECT_EQ(Calls("commitToAll"), 1);
  EXPECT_EQ(ns->Timer(NsTimer::kInserting), nullptr);
  // Queued while the commit is still outstanding, so that its completion finds work to start.
  ns->nsGroup->deletionList.add(NodeId{6, SequenceNum(1)});
  ns->Sent();
  EXPECT_EQ(Calls("commit"), 1);
  // Completing its own first insert is what makes the ascending daemon the name server.
  EXPECT_EQ(ns->nsState, NS::kBecomeNS);
  EXPECT_FALSE(ns->noNS);
  EXPECT_TRUE(
      trace.has("NS  Insert  protocol completed. lastProtocolInProgress = "
                "NS::ENsProtocol(1):kInsertProtocol lastOutstandingBroadcast = "
                "NS::ENsBroadcast(2):kCommitBcast"));
  // Queued work starts at once.
  EXPECT_EQ(ns->protocolInProgress, NS::kDeleteProtocol);
}

TEST_F(NsProtocols, DeleteRunsFirstThenTheInsert) {
  BecomeNameServer();
  ns->nsGroup->deletionList.add(NodeId{6, SequenceNum(1)});
  ns->nsGroup->insertionList.add(NodeId{5, SequenceNum(2)});
  ns->StartNextProtocol();
  EXPECT_EQ(ns->outstandingBroadcast, NS::kDeleteBcast);
  EXPECT_EQ(Calls("insertP1ToAll"), 0);
  NodeId gone{0, SequenceNum()};
  // The recorder leaves the list alone. With node 6 still on it, the completion would choose
  // another delete instead of the insert.
  ns->nsGroup->deletionList.removeFirst(gone);  // the delete broadcast took it
  ns->Sent();
  EXPECT_TRUE(trace.has("NS  Delete  protocol completed."));
  EXPECT_EQ(ns->outstandingBroadcast, NS::kInsertPhase1Bcast);
  EXPECT_EQ(Calls("insertP1ToAll"), 1);
}

TEST_F(NsProtocols, AscendingWithALatchedProclaimAbortsItsInsertAndFollowsTheLatch) {
  FirstInsertRunning();
  // The latch says that another daemon proclaimed itself meanwhile, so the acknowledgement must
  // lead to an abort and not to a commit.
  ns->gotProclaimWhileAscending = true;
  ns->pendingNS = NodeId{2, SequenceNum(3)};
  ns->Acked();
  EXPECT_TRUE(trace.has("Unexpected ACK of InsertP1."));
  ASSERT_EQ(bcasts.size(), 1u);
  EXPECT_EQ(bcasts[0].kind(), static_cast<uint32_t>('A'));
  EXPECT_EQ(bcasts[0].u32(4), static_cast<uint32_t>('I'));
  EXPECT_EQ(bcasts[0].payload.size(), 12u);
  EXPECT_EQ(bcasts[0].ackFlag, 4);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kAbortBcast);
  // The insert stays in progress while its abort is out. Only the end of the abort finishes it.
  EXPECT_EQ(ns->protocolInProgress, NS::kInsertProtocol);
  ns->Acked();
  EXPECT_EQ(Calls("insertAbort"), 1);
  EXPECT_EQ(Calls("reinit"), 1);
  EXPECT_TRUE(trace.has("NS Insert protocol completed -- by abortion."));
  // The daemon now waits to be inserted by the latched name server, and the latch is used up.
  EXPECT_EQ(ns->nsState, NS::kPendingInsert);
  EXPECT_FALSE(ns->gotProclaimWhileAscending);
  EXPECT_EQ(ns->Timer(NsTimer::kProclaim), nullptr);  // no proclaim from here
}

TEST_F(NsProtocols, RefusedFirstInsertStartsOver) {
  FirstInsertRunning();
  ns->gotProclaimWhileAscending = true;
  // Unlike the acknowledgement in the test before, a refusal drops the latch, so the daemon starts
  // over instead of turning to the latched node.
  ns->Nacked();
  EXPECT_FALSE(ns->gotProclaimWhileAscending);
  EXPECT_EQ(ns->Timer(NsTimer::kInserting), nullptr);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kAbortBcast);
  ns->Nacked();  // a refused abort ends like an acknowledged one
  EXPECT_EQ(Calls("insertAbort"), 1);
  // Back to kUncertain, which grovels to the lowest up node.
  EXPECT_EQ(ns->nsState, NS::kGrovel);
}

TEST_F(NsProtocols, NameServerAbortTakesTheNewNodesOffTheDeletionListAndProclaims) {
  InsertRunning();
  ns->nsGroup->deletionList.add(NodeId{5, SequenceNum(2)});
  // Node 5 is new in the held phase 1 and node 3 is old. The abort may take only the new one off
  // the deletion list, so 3 is left for the delete that follows.
  ns->nsGroup->deletionList.add(NodeId{3, SequenceNum(1)});
  ns->Nacked();
  // Cleared here so that the removal messages checked below can only come from the end of the
  // abort.
  trace.clear();
  ns->Acked();
  EXPECT_TRUE(trace.has("Removed node 5 from deletion list."));
  EXPECT_FALSE(trace.has("Removed node 3"));
  // Zero seconds: the proclaim is due at once.
  EXPECT_EQ(DueIn(NsTimer::kProclaim), 0u);
  // The old member on the deletion list is deleted next.
  EXPECT_EQ(ns->protocolInProgress, NS::kDeleteProtocol);
  EXPECT_EQ(ns->nsState, NS::kBecomeNS);
}

TEST_F(NsProtocols, AbortOfAPhase1WithCountsPastItsPayloadLeavesTheDeletionList) {
  BecomeNameServer();
  ns->nsGroup->insertionList.add(NodeId{5, SequenceNum(2)});
  nstest::gInsertBody = {2, 40, 4, 5};  // 42 nodes announced, 2 present
  // The announced counts, 2 + 40, reach far past the four 16-bit values in the container. The
  // abort has to notice this before it walks the nodes, and then removes none.
  ns->StartNextProtocol();
  ns->nsGroup->deletionList.add(NodeId{5, SequenceNum(2)});
  ns->Nacked();
  ns->Acked();
  EXPECT_TRUE(trace.has("lists more nodes than it holds"));
  EXPECT_EQ(ns->protocolInProgress, NS::kDeleteProtocol);  // 5 still to delete
}

TEST_F(NsProtocols, DissolutionPlannedDuringAnInsertDiesAfterTheAbort) {
  InsertRunning();
  ns->dieDomainDie = true;
  // The abort is asked for directly, naming the broadcast given up. Once it ends,
  // StartNextProtocol finds dieDomainDie set and chooses the die protocol.
  ns->SendAbort(NS::kInsertPhase1Bcast);
  ns->Acked();
  EXPECT_EQ(ns->Timer(NsTimer::kProclaim), nullptr);  // no proclaim while dying
  EXPECT_EQ(ns->protocolInProgress, NS::kDieProtocol);
  EXPECT_EQ(bcasts.back().kind(), static_cast<uint32_t>('X'));
  EXPECT_TRUE(rec.exits.empty());
  // The process exit comes only with the answer to the die broadcast, which is why no exit was
  // recorded before this call.
  ns->Acked();
  EXPECT_EQ(rec.exits, std::vector<int>{10});
  EXPECT_TRUE(trace.has("Got DieBcast Ack - we're outta here!"));
  EXPECT_TRUE(
      trace.has("A better domain has been discovered.  I successfully dissolved ours, "
                "and am exiting to join it!"));
  ns->Nacked();  // refused: the same end
  // Exits are recorded instead of taken, so the test runs on and the second answer adds another
  // 10.
  EXPECT_EQ(rec.exits, (std::vector<int>{10, 10}));
}

TEST_F(NsProtocols, TakeOverPhase1AndItsRefusal) {
  AddMember(ns->nsGroup, 2, 3, MGNodeInfo::kPresumedDown);  // the failed name server
  // Node 2 is now down in the group and gone from the up nodes, which leaves this daemon as the
  // only member able to take over.
  ns->thePMNodeList.RemoveNode(2);
  AddMember(ns->nsGroup, 4, 9);
  ns->inRecovery = true;
  ns->nsState = NS::kRecoverAscending;
  // An insert was under way when the name server failed. The take-over replaces it as the running
  // protocol and remembers it in insertInterrupted.
  ns->protocolInProgress = NS::kInsertProtocol;
  ns->StartTakeOverPhase1();
  EXPECT_TRUE(ns->insertInterrupted);
  EXPECT_EQ(ns->protocolInProgress, NS::kTakeOverProtocol);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kTakeOverPhase1Bcast);
  ASSERT_EQ(bcasts.size(), 1u);
  const Bcast& t = bcasts[0];
  EXPECT_EQ(t.kind(), static_cast<uint32_t>('T'));
  EXPECT_EQ(t.payload.size(), 16u);
  EXPECT_EQ(t.ackFlag, 5);
  // Our own id, 4.9, stands in the message twice, at offsets 4 and 8.
  EXPECT_EQ(t.u16(4), 4);
  EXPECT_EQ(t.u16(6), 9);
  EXPECT_EQ(t.u16(8), 4);
  EXPECT_EQ(t.u16(10), 9);
  EXPECT_EQ(t.u32(12), 0u);
  // A refused phase 1 is answered with an abort naming T, and the take-over stays in progress
  // until that abort ends.
  ns->Nacked();
  ASSERT_EQ(bcasts.size(), 2u);
  EXPECT_EQ(bcasts[1].u32(4), static_cast<uint32_t>('T'));
  EXPECT_EQ(ns->protocolInProgress, NS::kTakeOverProtocol);
  ns->Acked();
  // Two broadcasts went out, the phase 1 and its abort, and the end of the abort calls unget
  // twice.
  EXPECT_EQ(Calls("unget"), 2);
  EXPECT_EQ(Calls("recoveredNot"), 1);
  EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
  // A late refusal of the same abort withdraws nothing more.
  ns->Nacked();
  EXPECT_EQ(Calls("unget"), 2);
  // Back through kRecoverUncertain, which chooses this daemon again.
  EXPECT_EQ(ns->nsState, NS::kRecoverAscend);
}

TEST_F(NsProtocols, TakeOverPhase2AckAndCommit) {
  BecomeNameServer();
  ns->protocolInProgress = NS::kTakeOverProtocol;
  ns->outstandingBroadcast = NS::kTakeOverPhase2Bcast;
  // With one of two reports missing, the acknowledgement alone must not send the commit. It is
  // only noted in gotTakeOverPhase2Ack.
  ns->dumpStateMessagesNeeded = 2;  // one member's report is still missing
  ns->dumpStateMessagesGotten = 1;
  ns->Acked();
  EXPECT_TRUE(ns->gotTakeOverPhase2Ack);
  EXPECT_EQ(Calls("recovered"), 1);
  // Called by hand in place of the missing report. The single broadcast counted next shows that
  // the acknowledgement had sent none.
  ns->SendTakeOverCommit();
  ASSERT_EQ(bcasts.size(), 1u);
  EXPECT_EQ(bcasts[0].kind(), static_cast<uint32_t>('C'));
  EXPECT_EQ(bcasts[0].payload.size(), 12u);
  EXPECT_EQ(bcasts[0].ackFlag, 3);
  EXPECT_EQ(bcasts[0].u16(4), 4);
  EXPECT_EQ(bcasts[0].u16(6), 9);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kTakeOverCommitBcast);
  // The take-over commit ends when sent, like the insert's commit.
  ns->Sent();
  EXPECT_EQ(Calls("deleteDomainIds"), 1);
  EXPECT_TRUE(trace.has("NS  TakeOver  protocol completed."));
  EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
  EXPECT_TRUE(trace.has("No NS protocol to run!"));
}

TEST_F(NsProtocols, CallbacksForBroadcastsThatDoNotExpectThem) {
  struct Case {
    NS::ENsBroadcast outstanding;
    // A member pointer lets one loop drive all three callbacks.
    void (NS::*call)();
    // True where the callback does not fit the broadcast and must be traced. A Sent for a
    // broadcast that ends by acknowledgement is normal and is ignored without a message.
    bool bad;
  } cases[] = {
      {NS::kNoBcast, &NS::Acked, true},           {NS::kCommitBcast, &NS::Acked, true},
      {NS::kDeleteBcast, &NS::Nacked, true},      {NS::kTakeOverCommitBcast, &NS::Nacked, true},
      {NS::kInsertPhase1Bcast, &NS::Sent, false}, {NS::kAbortBcast, &NS::Sent, false},
      {NS::kDieBcast, &NS::Sent, false},
  };
  BecomeNameServer();
  for (const Case& c : cases) {
    // Set afresh for each row, so that a change made by one callback cannot hide in the next.
    ns->protocolInProgress = NS::kDeleteProtocol;
    ns->outstandingBroadcast = c.outstanding;
    trace.clear();
    (ns.get()->*c.call)();
    EXPECT_EQ(trace.has("bad outstandingBroadcast"), c.bad) << c.outstanding;
    EXPECT_EQ(ns->outstandingBroadcast, c.outstanding);
    EXPECT_EQ(ns->protocolInProgress, NS::kDeleteProtocol);
  }
  EXPECT_TRUE(rec.exits.empty());
  // An abort acknowledged for a protocol that has none changes nothing.
  ns->outstandingBroadcast = NS::kAbortBcast;
  // The running protocol is still kDeleteProtocol from the last row, and a delete has no abort.
  ns->Acked();
  EXPECT_EQ(ns->outstandingBroadcast, NS::kAbortBcast);
}

}  // namespace
