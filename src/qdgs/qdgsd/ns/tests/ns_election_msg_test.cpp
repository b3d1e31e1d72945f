// The election messages: grovel, proclaim and my-leader-is in each state.
#include "ns_test_support.h"

namespace {

using nstest::AddMember;
using nstest::NameServerTest;

// Packs each word low byte first, so 0x0102 becomes the bytes 02 01. A u32 field is written as two
// words, low half first: Proclaim's size 3 goes out as 3, 0, and a message kind as its letter
// followed by 0.
std::vector<uint8_t> Words16(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

// Each helper builds one election message by hand and passes it to Deliver as if it came from the
// source node. The tests mostly set nsState directly, so they must also set up by hand whatever
// the state's entry action would have created.
class NsElectionMsg : public NameServerTest {
 protected:
  void SetUp() override {
    NameServerTest::SetUp();
    // Many cases prove a decision by its trace line, so the trace levels are set before any
    // message is delivered.
    gTraceStream.SetGlobalLevel(TRACE_ERROR | TRACE_WEIRD | TRACE_FYI | TRACE_FSM_FYI);
  }
  // 'G': incarnation, four reserved bytes.
  void Grovel(NodeNum source, uint16_t inc, uint8_t codeLevel = 2) {
    // Five words make the 10 byte grovel: the kind in bytes 0-3, the incarnation at offset 4, then
    // the reserved part. The code level travels in the header, not in the payload.
    PBContainer* c = Message(Words16({'G', 0, inc, 0, 0}), kPB_SUPP_MSG, NodeId{0, SequenceNum()});
    c->header()->codeLevel = codeLevel;
    Deliver(source, c);
  }
  // 'P': domain id, seqNum, reserved, size (u32), reserved.
  void Proclaim(NodeNum source, NodeId d, uint16_t seq, uint16_t size) {
    // Ten words, 20 bytes: node and incarnation at offsets 4 and 6, seqNum at 8, size at 12. The
    // size parameter is 16 bits wide, so the high half of the u32 is a constant 0.
    Deliver(source,
            Message(Words16({'P', 0, d.nodeNumber, d.incarnation.value(), seq, 0, size, 0, 0, 0}),
                    kPB_SUPP_MSG, NodeId{0, SequenceNum()}));
  }
  // 'M': leader, sender incarnation, seqNum, reserved.
  void Mli(NodeNum source, NodeId leader, uint16_t inc, uint16_t seq) {
    // Eight words, 16 bytes: the leader at offsets 4 and 6, the sender's own incarnation at 8 and
    // seqNum at 10. The sender's incarnation is separate from the leader's because a receiver uses
    // it to tell whether the sender has restarted.
    Deliver(
        source,
        Message(Words16({'M', 0, leader.nodeNumber, leader.incarnation.value(), inc, seq, 0, 0}),
                kPB_SUPP_MSG, NodeId{0, SequenceNum()}));
  }
  // Writes the latched server straight into the fields. ChangeState is not called, so no entry
  // action runs and no timer starts; a case that looks at the grovel timer has to set it itself.
  void Pending(NodeId latched, uint16_t seq, int32_t size) {
    ns->nsState = NS::kPendingInsert;
    ns->pendingNS = latched;
    ns->pendingSeqNum = SequenceNum(seq);
    ns->pendingDomainSize = size;
  }
  // Gives the whole seconds left. A missing timer yields 0xFFFFFFFF, so it cannot be taken for one
  // that is due now, which yields 0.
  uint32_t DueIn(NsTimer::ENsTimer kind) const {
    NsTimer* t = ns->Timer(kind);
    return t ? (t->DueTime() - currentTime).seconds : 0xFFFFFFFFu;
  }
};

// This node, 4, counts itself among the grovellers. With three configured nodes the grovels of 5
// and 6 complete the set, and the coronation happens without waiting for its timer.
TEST_F(NsElectionMsg, GrovelsInAscendFillTheQueueAndCrown) {
  ns->SetNumberOfConfiguredNodes(3);
  ns->thePMNodeList = PMNodeList(kMAX_NODES);
  for (NodeNum n : {4, 5, 6}) ns->thePMNodeList.AddNode(n);
  ns->lnn = 4;
  // Entering kUncertain picks the next state at once: kAscend when this node is the lowest one up,
  // kGrovel otherwise. That is why lnn and the node list have to be set first.
  ns->ChangeState(NS::kUncertain, NS::kUncertain);
  ASSERT_EQ(ns->nsState, NS::kAscend);
  ASSERT_NE(ns->Timer(NsTimer::kCoronation), nullptr);
  // Code level 1 instead of the helper's default 2 makes the name server change its own level. Two
  // of three nodes have now grovelled, so the candidate stays in kAscend.
  Grovel(5, 2, 1);
  EXPECT_EQ(ns->nsState, NS::kAscend);
  EXPECT_EQ(ns->nsCodeLevel.Level(), kFernhollow);
  EXPECT_TRUE(trace.has("Changing codeLevel from "));
  Grovel(6, 3);
  EXPECT_TRUE(trace.has("Number of grovels equals number of configured nodes 3"));
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
  EXPECT_EQ(ns->nsState, NS::kAscending);
  NodeIncarnation inc;
  // The insertion list keeps the incarnation that each grovel carried, 3 for node 6 and 2 for node
  // 5.
  ASSERT_TRUE(ns->nsGroup->insertionList.incarnation(6, inc));
  EXPECT_EQ(inc, SequenceNum(3));
  ASSERT_TRUE(ns->nsGroup->insertionList.incarnation(5, inc));
  EXPECT_EQ(inc, SequenceNum(2));
}

// A certain member does not take in a groveller itself. It points the asker to its own name
// server, 2.3, and sends its group's HWM as the sequence number.
TEST_F(NsElectionMsg, GrovelFromAnotherNodeIsAnsweredWithMyLeader) {
  BecomeMember();  // domain 2.3
  ns->nsGroup->HWM = SequenceNum(44);
  Grovel(5, 1);
  ASSERT_EQ(rec.sends.size(), 1u);
  const auto& m = rec.sends[0];
  EXPECT_EQ(m.group, ns->grovelGroup);
  EXPECT_EQ(m.node, 5);
  EXPECT_EQ(m.payload.size(), 16u);
  EXPECT_EQ(m.kind(), static_cast<uint32_t>(NsMsg::kMyLeaderIs));
  EXPECT_EQ(m.u16(4), 2);
  EXPECT_EQ(m.u16(6), 3);
  EXPECT_EQ(m.u16(8), 9);  // our own incarnation
  EXPECT_EQ(m.u16(10), 44);
  rec.sends.clear();
  // The incarnation decides: 3 equals that of domain 2.3 and is stale, 4 is newer. Neither is
  // answered, since pointing the name server to itself would make no sense, and the state does not
  // change.
  Grovel(2, 3);  // from our name server, not newer: stale
  Grovel(2, 4);
  EXPECT_TRUE(rec.sends.empty());
  EXPECT_TRUE(trace.has("Got a stale Grovel message from my NS 2.3"));
  EXPECT_TRUE(trace.has("Got a non-stale grovel from the NS!!!"));
  EXPECT_EQ(ns->nsState, NS::kCertain);
}

// While waiting on 3.7, a grovel from node 3 with incarnation 7 is old news, and one from node 5
// is directed to 3.7. Incarnation 8 means node 3 has restarted, so the latch is dropped and the
// election begins again.
TEST_F(NsElectionMsg, GrovelFromRestartedPendingServerStartsOver) {
  Pending(NodeId{3, SequenceNum(7)}, 1, 2);
  Grovel(3, 7);
  EXPECT_EQ(ns->nsState, NS::kPendingInsert);
  EXPECT_TRUE(trace.has("Got a stale Grovel message from my pendingNS, node 3"));
  Grovel(5, 1);
  ASSERT_EQ(rec.sends.size(), 1u);
  EXPECT_EQ(rec.sends[0].u16(4), 3);
  EXPECT_EQ(rec.sends[0].u16(6), 7);
  Grovel(3, 8);
  EXPECT_EQ(ns->nsState, NS::kGrovel);  // kUncertain, then lnn 2
  EXPECT_TRUE(ns->pendingNS.incarnation.isNil());
}

// The stored incarnation of node 5 is 2. A grovel with 2 changes nothing, one with 3 shows a
// restart and puts the node on the insertion list, and so does a grovel from node 6, which is no
// member: two entries in the end.
TEST_F(NsElectionMsg, NameServerReinsertsRestartedMemberOnly) {
  BecomeNameServer();
  AddMember(ns->nsGroup, 4, 9);
  AddMember(ns->nsGroup, 5, 2);
  Grovel(5, 2);
  EXPECT_TRUE(trace.has("Got a stale Grovel message from node 5 in my domain."));
  EXPECT_EQ(ns->nsGroup->insertionList.numberOfElements(), 0);
  Grovel(5, 3);
  EXPECT_TRUE(trace.has("I'm deleting and inserting this node."));
  Grovel(6, 1);
  EXPECT_TRUE(trace.has("Got a Grovel message from node 6 not in my domain."));
  EXPECT_EQ(ns->nsGroup->insertionList.numberOfElements(), 2);
}

TEST_F(NsElectionMsg, PendingInsertLatchesOnlyBetterProclaims) {
  struct Case {
    NodeId d;
    uint16_t seq, size;
    bool latched;
    // Seconds left on a grovel timer that was set to 60: 5 after a proclaim from another node, 0
    // after one from the latched node itself.
    uint32_t grovelIn;
  } cases[] = {
      {{2, SequenceNum(5)}, 1, 3, true, 5},   // equal size, lower node
      {{6, SequenceNum(5)}, 1, 3, false, 5},  // equal size, higher node
      {{6, SequenceNum(5)}, 1, 4, true, 5},   // bigger
      {{3, SequenceNum(7)}, 1, 1, true, 0},   // latched node, same incarnation and seq
      {{3, SequenceNum(7)}, 0, 9, false, 0},  // latched node, older seq
      {{3, SequenceNum(8)}, 0, 1, true, 0},   // latched node restarted
  };
  // Every row starts from the same latch, 3.7 with seqNum 1 and size 3, because a latched proclaim
  // overwrites it.
  for (const Case& c : cases) {
    Pending(NodeId{3, SequenceNum(7)}, 1, 3);
    ns->grovelHastened = false;
    ns->SetTimer(NsTimer::kGrovel, 60);
    Proclaim(c.d.nodeNumber, c.d, c.seq, c.size);
    // The size has to be compared too. In the fourth row node, incarnation and seqNum equal the
    // latch, and just the change from 3 to 1 shows that the proclaim was taken.
    bool latched = ns->pendingNS == c.d && ns->pendingSeqNum == SequenceNum(c.seq) &&
                   ns->pendingDomainSize == c.size;
    EXPECT_EQ(latched, c.latched) << c.d.nodeNumber << " " << c.size;
    EXPECT_EQ(DueIn(NsTimer::kGrovel), c.grovelIn) << c.d.nodeNumber;
  }
  // The hastened grovel is set once until the next grovel goes out.
  Pending(NodeId{3, SequenceNum(7)}, 1, 3);
  ns->grovelHastened = false;
  ns->SetTimer(NsTimer::kGrovel, 60);
  Proclaim(6, NodeId{6, SequenceNum(1)}, 1, 1);
  // The first proclaim moved the timer to 5. It is put back to 60 so that a second hastening would
  // show; grovelHastened prevents one.
  ns->SetTimer(NsTimer::kGrovel, 60);
  Proclaim(6, NodeId{6, SequenceNum(1)}, 1, 1);
  EXPECT_EQ(DueIn(NsTimer::kGrovel), 60u);
}

TEST_F(NsElectionMsg, ProclaimEndsGrovellingAndCandidacy) {
  ns->nsState = NS::kGrovel;
  Proclaim(3, NodeId{3, SequenceNum(2)}, 9, 4);
  EXPECT_EQ(ns->nsState, NS::kPendingInsert);
  EXPECT_EQ(ns->pendingNS, (NodeId{3, SequenceNum(2)}));
  EXPECT_EQ(ns->pendingSeqNum, SequenceNum(9));
  EXPECT_EQ(ns->pendingDomainSize, 4);
  // A candidate gives up for a proclaim unless a newer grovel from the
  // proclaimer is on its insertion list.
  ns->CancelTimer(NsTimer::kGrovel);
  // The next state is set by hand, not through ChangeState, so the timers started on entry to
  // kPendingInsert are cancelled here.
  ns->CancelTimer(NsTimer::kPendingInsert);
  ns->nsState = NS::kAscend;
  // The queue is normally created on entry to kAscend, which this case bypasses.
  ns->theGrovelQ = new PMNodeList(2048);
  ns->nsGroup->insertionList.add(NodeId{5, SequenceNum(6)});
  // Node 5 has already grovelled with incarnation 6, so its proclaim as 5.5 predates that restart.
  // The same proclaim as 5.6 is current and ends the candidacy.
  Proclaim(5, NodeId{5, SequenceNum(5)}, 1, 1);
  EXPECT_EQ(ns->nsState, NS::kAscend);
  EXPECT_TRUE(trace.has("Ignorning stale proclaim from 5. msg incarnation # = 5"));
  Proclaim(5, NodeId{5, SequenceNum(6)}, 1, 1);
  EXPECT_EQ(ns->nsState, NS::kPendingInsert);
}

// Once ascending, a proclaim no longer changes the state; it is remembered in
// gotProclaimWhileAscending and the pending fields. A repeat with seqNum 9 leaves the marker size
// 1 alone, while seqNum 10 replaces it with 4.
TEST_F(NsElectionMsg, AscendingLatchesRepeatedProclaimOnlyWithNewerSeq) {
  ns->nsState = NS::kAscending;
  Proclaim(3, NodeId{3, SequenceNum(2)}, 9, 4);
  EXPECT_TRUE(ns->gotProclaimWhileAscending);
  EXPECT_EQ(ns->pendingSeqNum, SequenceNum(9));
  ns->pendingDomainSize = 1;  // marks whether the next one is latched
  Proclaim(3, NodeId{3, SequenceNum(2)}, 9, 4);
  EXPECT_EQ(ns->pendingDomainSize, 1);
  Proclaim(3, NodeId{3, SequenceNum(2)}, 10, 4);
  EXPECT_EQ(ns->pendingDomainSize, 4);
  EXPECT_EQ(ns->nsState, NS::kAscending);
}

// This name server is node 4 with a domain of two, so with equal sizes the lower node number wins:
// it beats node 6 and loses to node 2.
TEST_F(NsElectionMsg, NameServersMeeting) {
  BecomeNameServer();
  AddMember(ns->nsGroup, 4, 9);
  AddMember(ns->nsGroup, 3, 1);
  // Equal size (2), higher node: we outrank him and proclaim at once.
  Proclaim(6, NodeId{6, SequenceNum(1)}, 1, 2);
  EXPECT_TRUE(trace.has(".  I outrank him, so I'm ignoring it."));
  EXPECT_FALSE(ns->dieDomainDie);
  EXPECT_EQ(DueIn(NsTimer::kProclaim), 0u);
  // Equal size, lower node: our domain dissolves.
  Proclaim(2, NodeId{2, SequenceNum(1)}, 1, 2);
  EXPECT_TRUE(trace.has(".  He outranks me, so I'm killing my domain!"));
  EXPECT_TRUE(ns->dieDomainDie);
  EXPECT_EQ(ns->Timer(NsTimer::kProclaim), nullptr);
  // The die protocol runs: every message of group 0 is dropped.
  EXPECT_EQ(ns->protocolInProgress, NS::kDieProtocol);
  trace.clear();
  Proclaim(2, NodeId{2, SequenceNum(1)}, 1, 9);
  EXPECT_TRUE(trace.has("we're DIEING, and ignoring"));
  // Planned while another protocol still runs: the proclaim is ignored.
  ns->protocolInProgress = NS::kInsertProtocol;
  // dieDomainDie is still set from the lost comparison, so this is the state in which the end is
  // decided but another protocol has to finish first.
  trace.clear();
  Proclaim(2, NodeId{2, SequenceNum(1)}, 1, 9);
  EXPECT_TRUE(trace.has("I'm already Dieing (or planning to), so I'm ignoring this message."));
}

// A name server proclaims to nodes outside its visible membership. A proclaim from our own server
// with a seqNum above our HWM, 11 against 10, therefore means that it has removed us.
TEST_F(NsElectionMsg, MemberDroppedByItsServerExits) {
  BecomeMember();  // 2.3
  ns->nsGroup->HWM = SequenceNum(10);
  Proclaim(2, NodeId{2, SequenceNum(3)}, 10, 5);  // seq not newer: stale
  EXPECT_TRUE(rec.exits.empty());
  Proclaim(5, NodeId{5, SequenceNum(3)}, 99, 9);  // another domain: ignored
  EXPECT_TRUE(rec.exits.empty());
  Proclaim(2, NodeId{2, SequenceNum(3)}, 11, 5);
  EXPECT_EQ(rec.exits, std::vector<int>{15});
  EXPECT_TRUE(trace.has("He must have deleted me, so I'm exiting to comply."));
}

TEST_F(NsElectionMsg, MyLeaderIs) {
  // Naming a down node is ignored in every state.
  for (NS::ENsState s : {NS::kGrovel, NS::kPendingInsert, NS::kCertain}) {
    ns->nsState = s;
    Mli(5, NodeId{9, SequenceNum(1)}, 1, 1);
    EXPECT_EQ(ns->nsState, s);
  }
  EXPECT_TRUE(trace.has("Ignoring MLI message directing me to down node 9"));
  ns->nsState = NS::kGrovel;
  Mli(5, NodeId{3, SequenceNum(2)}, 1, 8);
  EXPECT_EQ(ns->nsState, NS::kPendingInsert);
  EXPECT_EQ(ns->pendingNS, (NodeId{3, SequenceNum(2)}));
  EXPECT_EQ(ns->pendingSeqNum, SequenceNum(8));
  // A my-leader-is carries no domain size, so the latch starts with 0.
  EXPECT_EQ(ns->pendingDomainSize, 0);
  // From another node: the grovel is hastened once.
  Mli(6, NodeId{2, SequenceNum(2)}, 1, 8);
  EXPECT_TRUE(ns->grovelHastened);
  EXPECT_EQ(ns->pendingNS, (NodeId{3, SequenceNum(2)}));
  // From the latched node with a newer incarnation: follow it, grovel now.
  Mli(3, NodeId{2, SequenceNum(4)}, 5, 3);
  // The sender's incarnation 5 is newer than the latched 2, so the old latch on node 3 is void and
  // its word about the new leader counts.
  EXPECT_EQ(ns->pendingNS, (NodeId{2, SequenceNum(4)}));
  EXPECT_EQ(DueIn(NsTimer::kGrovel), 0u);
}

// Each message has a valid kind but ends early: the proclaim has 8 of 20 bytes, the my-leader-is 8
// of 16, the grovel 6 of 10. They must be dropped before a field beyond the end is read, leaving
// the state alone.
TEST_F(NsElectionMsg, ShortElectionMessagesAreRefused) {
  ns->nsState = NS::kGrovel;
  Deliver(3, Message(Words16({'P', 0, 3, 1}), kPB_SUPP_MSG, NodeId{0, SequenceNum()}));
  Deliver(3, Message(Words16({'M', 0, 3, 1}), kPB_SUPP_MSG, NodeId{0, SequenceNum()}));
  Deliver(3, Message(Words16({'G', 0, 3}), kPB_SUPP_MSG, NodeId{0, SequenceNum()}));
  EXPECT_EQ(ns->nsState, NS::kGrovel);
  EXPECT_TRUE(trace.has("Malformed NsMsg::ENsMsgType(P):kProclaim from node 3"));
  EXPECT_TRUE(trace.has("too short.  Ignoring."));
}

}  // namespace
