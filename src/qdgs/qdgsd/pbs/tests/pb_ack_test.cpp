// Acknowledgements: the member's lazy ACK, the leader's counting of ACKs
// and NACKs with the outcome reports, and the low-water mark.
#include "PBAcks.h"
#include "PBBroadcast.h"
#include "PBSend.h"
#include "pbs_test_support.h"
#include "pbs_upcall_recorder.h"

namespace {

using namespace pbs_test;
using Calls = std::vector<std::string>;

// Drives the acknowledgement code from both sides, with this node leading one group and being a
// plain member of another. Member tests feed a made-up broadcast to pbs_send and move the clock
// until the lazy ACK appears in prm_.sent. Leader tests broadcast, hand ACK or NACK headers to
// pbs_deal_with_acks and compare the recorded upcalls. The low-water mark tests set the marks and
// the recovery cache by hand.
class Acks : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ResetUpcalls();
    FormDomain({2, 3, 4});
    led_ = Created("led", 5, {2, 3, 4});     // this node (2) leads
    member_ = Created("mem", 6, {3, 2, 4});  // node 3 leads
  }
  // A received broadcast of the member group numbered seq.
  PBContainer* Received(uint16_t seq, uint8_t mgType = 0) {
    // The caller owns the one reference and must drop it.
    auto* c = new PBContainer(2);
    PBMessageHeader* h = c->header();
    h->setDomain(member_->domainId);
    h->setGroup(member_->gid);
    h->hwm = seq;
    h->lwm = seq - 1;
    h->ackFlag = kPBAckLazy;
    h->messageType = kPB_SUPP_BCAST;
    h->mgMessageType = mgType;
    // pbs_send traces a message whose hwm differs from the group's HWM, so the mark moves along
    // with it.
    member_->HWM = SequenceNum(seq);
    return c;
  }
  // An ACK (or NACK) header from a member for sequence seq.
  static PBMessageHeader Ack(uint16_t seq, uint8_t type = kPB_ACK) {
    PBMessageHeader h{};
    h.hwm = seq;
    h.messageType = type;
    return h;
  }
  SequenceNum Broadcast(MGGroup* g, int flag) {
    auto* c = new PBContainer(1);
    SequenceNum seq;
    pbs_broadcast(g, c, flag, seq);
    // Drops only the caller's reference; what the group still needs it holds itself.
    c->decRef();
    return seq;
  }
  MGGroup* led_ = nullptr;
  MGGroup* member_ = nullptr;
};

// The messages arrive at 0, 100 and 200 ms, each with a latency of 500, so the last one sets the
// deadline at 700 ms. The clock stands at 699 after the 499 step and at 700 after the next.
TEST_F(Acks, BurstGivesOneAckAtTheLatestDeadline) {
  FrameTrace trace(TRACE_FYI);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    PBContainer* c = Received(seq, 4);
    pbs_send(member_, c, 500);
    c->decRef();
    if (seq < 3) AdvanceMs(100);
  }
  AdvanceMs(499);
  EXPECT_TRUE(prm_.sent.empty());
  AdvanceMs(1);
  ASSERT_EQ(prm_.sent.size(), 1u);
  const Sent& s = prm_.sent[0];
  EXPECT_EQ(s.nodes, std::vector<int>{3});
  // 16 bytes is the bare header: an ACK has no payload.
  EXPECT_EQ(s.wire.size(), 16u);
  // Unnumbered: a lost one must not hold the member's later messages to
  // its leader back until node messaging's next redrive.
  EXPECT_EQ(s.options, kPbsDatagram);
  EXPECT_EQ(s.header().messageType, kPB_ACK);
  EXPECT_EQ(s.header().ackFlag, 0);
  EXPECT_EQ(s.header().hwm, 3);
  EXPECT_EQ(s.header().lwm, 2);
  EXPECT_EQ(s.header().mgMessageType, 4);
  EXPECT_EQ(s.header().group(), member_->gid);
  EXPECT_EQ(member_->lazyAck, nullptr);
  EXPECT_TRUE(trace.has("Sent node 3 an ACK in Container at "));
}

// The first message sets a deadline of 400 ms. The second, with latency 0, updates the content to
// hwm 2 but leaves the deadline, so nothing goes out before then.
TEST_F(Acks, LatencyZeroDoesNotPullAPendingAckForward) {
  PBContainer* a = Received(1);
  pbs_send(member_, a, 400);
  PBContainer* b = Received(2);
  pbs_send(member_, b, 0);
  AdvanceMs(0);
  EXPECT_TRUE(prm_.sent.empty());
  AdvanceMs(400);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().hwm, 2);
  a->decRef();
  b->decRef();
}

TEST_F(Acks, APendingAckCanBeSentAtOnce) {
  EXPECT_EQ(pbs_send_pending_ack(member_), 0);  // none pending: nothing
  EXPECT_TRUE(prm_.sent.empty());
  PBContainer* c = Received(4, 3);
  pbs_send(member_, c, 500);
  c->decRef();
  EXPECT_EQ(pbs_send_pending_ack(member_), 0);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{3});
  EXPECT_EQ(prm_.sent[0].header().messageType, kPB_ACK);
  EXPECT_EQ(prm_.sent[0].header().hwm, 4);
  EXPECT_EQ(member_->lazyAck, nullptr);
  // Runs well past the original 500 ms deadline to show that the early sending also cancelled the
  // timed one.
  AdvanceMs(1000);
  EXPECT_EQ(prm_.sent.size(), 1u) << "sent once";
}

// For a leader pbs_send returns before it looks at the message, so it does not matter that this
// one belongs to the other group.
TEST_F(Acks, LeaderAcknowledgesNothing) {
  PBContainer* c = Received(1);
  pbs_send(led_, c, 0);
  EXPECT_EQ(led_->lazyAck, nullptr);
  c->decRef();
}

TEST_F(Acks, RefusedAckIsLoggedAndDropped) {
  FrameTrace trace(TRACE_ERROR);
  prm_.refuseWith = PRM_E_NO_MEMORY;
  PBContainer* c = Received(1);
  pbs_send(member_, c, 0);
  c->decRef();
  AdvanceMs(0);
  EXPECT_EQ(member_->lazyAck, nullptr);
  // No result target may stay behind, since a refused send brings no result that would free it.
  EXPECT_EQ(PBPrmResultTarget::Count(), 0);
  EXPECT_TRUE(trace.has("PrmSendTo() failed with rc = -1, PrmErrno = 1013"));
  EXPECT_NE(ProductLog().find("QDGS Daemon:  PrmSendTo FAILED with rc = ffffffff"),
            std::string::npos);
}

// Two members owe an ACK for sequence 1. One for sequence 0 and a repeated one from node 3 leave
// the count alone; node 4's brings it to zero and reports the outcome within the call.
TEST_F(Acks, EveryMemberAcknowledges) {
  Broadcast(led_, kPBAckNow);
  MGNodeInfo* m3 = Member(led_, 3);
  MGNodeInfo* m4 = Member(led_, 4);
  PBMessageHeader older = Ack(0);
  pbs_deal_with_acks(led_, m3, &older);  // an older broadcast's: nothing
  EXPECT_EQ(led_->pendingAckCount, 2);
  PBMessageHeader ack = Ack(1);
  pbs_deal_with_acks(led_, m3, &ack);
  pbs_deal_with_acks(led_, m3, &ack);  // not outstanding any more: nothing
  EXPECT_EQ(led_->pendingAckCount, 1);
  EXPECT_TRUE(Upcalls().empty());
  m3->HWM = m4->HWM = SequenceNum(1);
  pbs_deal_with_acks(led_, m4, &ack);
  EXPECT_EQ(led_->pendingBroadcast, nullptr);
  EXPECT_EQ(led_->rebroadcastTimer, nullptr);
  EXPECT_EQ(led_->ackType, kNotExpectingAcks);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent led", "MGAcked led"}));
}

TEST_F(Acks, FailedMemberFinishesThroughTheDispatcher) {
  Broadcast(led_, kPBAckLazy);
  PBMessageHeader ack = Ack(1);
  pbs_deal_with_acks(led_, Member(led_, 3), &ack);
  // A null header stands for a member that failed instead of answering. It completes the count,
  // but the report comes only when the queued job runs at AdvanceMs(0).
  pbs_deal_with_acks(led_, Member(led_, 4), nullptr);
  EXPECT_TRUE(Upcalls().empty());
  AdvanceMs(0);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent led", "MGAcked led"}));
}

// Node 3 has not answered, yet the NACK from node 4 alone ends the wait and turns the outcome into
// MGNacked.
TEST_F(Acks, OneNackEndsAnAnsweredBroadcast) {
  FrameTrace trace(TRACE_ERROR);
  Broadcast(led_, kPBAnswered);
  PBMessageHeader nack = Ack(1, kPB_NACK);
  pbs_deal_with_acks(led_, Member(led_, 4), &nack);
  EXPECT_EQ(led_->pendingBroadcast, nullptr);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent led", "MGNacked led"}));
  EXPECT_TRUE(trace.has("Node 4 NACKed a normal meta-group broadcast"));
}

TEST_F(Acks, AckHackReportsOnlyTheSending) {
  // Four broadcasts stay unacknowledged; the fifth, five ahead of the LWM, switches the group to
  // kAckHack. Its ACKs then yield MGSent without MGAcked.
  for (int i = 0; i < 5; ++i) Broadcast(led_, kPBNoAck);
  ASSERT_EQ(led_->ackType, kAckHack);
  for (MGNodeInfo* m : {Member(led_, 3), Member(led_, 4)}) m->HWM = SequenceNum(5);
  PBMessageHeader ack = Ack(5);
  pbs_deal_with_acks(led_, Member(led_, 3), &ack);
  pbs_deal_with_acks(led_, Member(led_, 4), &ack);
  EXPECT_EQ(Upcalls(), Calls{"MGSent led"});
}

TEST_F(Acks, LowWaterMarkFollowsTheLowestMember) {
  FrameTrace trace(TRACE_WEIRD);
  led_->HWM = SequenceNum(10);
  led_->LWM = SequenceNum(5);
  // Number 6 is left out on purpose. The lowest mark is 7, so the LWM goes from 5 over 6, which is
  // traced as missing, to 7, which is released.
  for (uint16_t seq = 7; seq <= 10; ++seq) led_->recoveryCache.append(seq, new PBContainer(0));
  Member(led_, 3)->HWM = SequenceNum(9);
  Member(led_, 4)->HWM = SequenceNum(7);
  pbs_recalc_group_LWM(led_);
  EXPECT_EQ(led_->LWM.value(), 7);
  EXPECT_EQ(led_->recoveryCache.numberOfElements(), 3);  // 8 to 10
  EXPECT_TRUE(trace.has("Message 6 missing from recovery cache, but we were going to throw it"));
  Member(led_, 4)->HWM = SequenceNum();
  pbs_recalc_group_LWM(led_);  // a Nil mark holds the LWM
  EXPECT_EQ(led_->LWM.value(), 7);
}

// 0xFFFF is the Nil value, so 0 follows 0xFFFE: from there the LWM takes two steps, to 0 and 1,
// and empties the cache.
TEST_F(Acks, LowWaterMarkAcrossTheWrapAndFromNil) {
  led_->HWM = SequenceNum(1);
  led_->LWM = SequenceNum(0xFFFE);
  for (uint16_t seq : {0, 1}) led_->recoveryCache.append(seq, new PBContainer(0));
  Member(led_, 3)->HWM = Member(led_, 4)->HWM = SequenceNum(1);
  pbs_recalc_group_LWM(led_);
  EXPECT_EQ(led_->LWM.value(), 1);
  EXPECT_EQ(led_->recoveryCache.numberOfElements(), 0);
  // A Nil LWM ends at the minimum (the loop must end).
  led_->HWM = SequenceNum(4);
  led_->LWM = SequenceNum();
  // With the minimum at 3, the entries 2 and 3 are released and 4 stays.
  for (uint16_t seq : {2, 3, 4}) led_->recoveryCache.append(seq, new PBContainer(0));
  Member(led_, 3)->HWM = Member(led_, 4)->HWM = SequenceNum(3);
  pbs_recalc_group_LWM(led_);
  EXPECT_EQ(led_->LWM.value(), 3);
  EXPECT_EQ(led_->recoveryCache.numberOfElements(), 1);
}

}  // namespace
