// The group leader's broadcast: numbering, the recovery cache, the
// multicast's destinations and tracker, the outcome reports (PBDriveMGSent),
// the acknowledged-stream switch, pbs_cancel_broadcast, pbs_unget, and the
// rebroadcast and inactivity timers.
#include "PBBroadcast.h"
#include "PBTimers.h"
#include "pbs_test_support.h"
#include "pbs_upcall_recorder.h"

namespace {

using namespace pbs_test;
using Calls = std::vector<std::string>;

class Broadcasts : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ResetUpcalls();
    FormDomain({2, 3, 4});
    group_ = Created("grp", 5, {2, 3, 4});  // this node (2) leads
  }
  PBContainer* Message(int payload = 3) {
    auto* c = new PBContainer(payload);
    c->header()->messageType = kPB_SUPP_BCAST;
    return c;
  }
  // Broadcasts one message and drops the caller's reference.
  SequenceNum Broadcast(MGGroup* g, int flag, int payload = 3) {
    PBContainer* c = Message(payload);
    SequenceNum seq;
    EXPECT_EQ(pbs_broadcast(g, c, flag, seq), 0);
    c->decRef();
    return seq;
  }
  MGGroup* group_ = nullptr;
};

TEST_F(Broadcasts, UnacknowledgedBroadcastIsNumberedCachedAndReported) {
  FrameTrace trace(TRACE_FYI);
  ASSERT_TRUE(group_->weAreTheGL);
  ASSERT_EQ(group_->HWM.value(), 0);
  SequenceNum seq = Broadcast(group_, kPBNoAck);
  EXPECT_EQ(seq.value(), 1);
  EXPECT_EQ(group_->HWM.value(), 1);
  ASSERT_EQ(prm_.sent.size(), 1u);
  const Sent& s = prm_.sent[0];
  EXPECT_TRUE(s.mcast);
  EXPECT_EQ(s.nodes, (std::vector<int>{3, 4}));
  EXPECT_EQ(s.options, kPbsDatagram);
  EXPECT_EQ(s.header().hwm, 1);
  EXPECT_EQ(s.header().lwm, 0);
  EXPECT_EQ(s.header().ackFlag, kPBNoAck);
  EXPECT_EQ(group_->recoveryCache.numberOfElements(), 1);
  EXPECT_EQ(group_->ackType, kNotExpectingAcks);
  EXPECT_EQ(group_->pendingBroadcast, nullptr);
  EXPECT_NE(group_->inactivityTimer, nullptr);
  EXPECT_TRUE(group_->sentPending);
  EXPECT_TRUE(trace.has("Sent broadcast in Container at "));
  // The multicast's end reports MGSent once.
  Finish(s, 0, -1);
  Advance(0);
  EXPECT_EQ(Upcalls(), Calls{"MGSent grp"});
  EXPECT_FALSE(group_->sentPending);
}

TEST_F(Broadcasts, AcknowledgedBroadcastWaitsForEveryMember) {
  Broadcast(group_, kPBAckLazy);
  EXPECT_EQ(group_->ackType, kType4Broadcast);
  ASSERT_NE(group_->pendingBroadcast, nullptr);
  EXPECT_EQ(group_->pendingAckCount, 2);
  EXPECT_NE(group_->rebroadcastTimer, nullptr);
  EXPECT_EQ(group_->inactivityTimer, nullptr);
  EXPECT_TRUE(Member(group_, 3)->pendingAck);
  EXPECT_TRUE(Member(group_, 4)->pendingAck);
  // Member 4 acknowledges (as the ACK path will): the resend goes to 3 only.
  Member(group_, 4)->pendingAck = 0;
  Advance(3);
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[1].nodes, std::vector<int>{3});
  EXPECT_EQ(prm_.sent[1].header().hwm, 1);
  Advance(3);
  EXPECT_EQ(prm_.sent.size(), 3u);
  // Cancelled: nothing more is sent and nothing is reported.
  pbs_cancel_broadcast(group_);
  EXPECT_EQ(group_->pendingBroadcast, nullptr);
  EXPECT_EQ(group_->rebroadcastTimer, nullptr);
  EXPECT_EQ(group_->pendingBroadcastTracker, nullptr);
  EXPECT_EQ(group_->ackType, kNotExpectingAcks);
  EXPECT_FALSE(Member(group_, 3)->pendingAck);
  Advance(10);
  EXPECT_EQ(prm_.sent.size(), 3u);
  EXPECT_TRUE(Upcalls().empty());
  pbs_cancel_broadcast(group_);  // nothing outstanding: nothing changes
  EXPECT_EQ(group_->HWM.value(), 1);
}

// Alone in its group the GL's broadcast completes at once.
TEST_F(Broadcasts, LeaderAlone) {
  struct Case {
    int flag;
    Calls calls;
  } cases[] = {
      {kPBAckLazy, {"MGSent alone", "MGAcked alone"}},
      {kPBAckNow, {"MGSent alone", "MGAcked alone"}},
      {kPBNoAck, {"MGSent alone"}},
  };
  MGGroup* alone = Created("alone", 6, {2});
  for (const Case& k : cases) {
    Upcalls().clear();
    Broadcast(alone, k.flag);
    Advance(0);
    EXPECT_EQ(Upcalls(), k.calls) << k.flag;
    EXPECT_EQ(alone->LWM, alone->HWM) << k.flag;
    EXPECT_EQ(alone->recoveryCache.numberOfElements(), 0);
    EXPECT_EQ(alone->ackType, kNotExpectingAcks);
  }
  EXPECT_TRUE(prm_.sent.empty());
}

TEST_F(Broadcasts, StreamSwitchesToAcknowledgedFiveAheadOfTheLowWaterMark) {
  for (int i = 1; i <= 4; ++i) {
    Broadcast(group_, kPBNoAck);
    EXPECT_EQ(prm_.sent.back().header().ackFlag, kPBNoAck) << i;
  }
  Broadcast(group_, kPBNoAck);
  EXPECT_EQ(prm_.sent.back().header().ackFlag, kPBAckNow);
  EXPECT_EQ(group_->ackType, kAckHack);
  EXPECT_NE(group_->pendingBroadcast, nullptr);
  // A kAckHack broadcast's tracker reports nothing: the ACK path does.
  Finish(prm_.sent.back(), 0, -1);
  Advance(0);
  EXPECT_TRUE(Upcalls().empty());
  // Alone, the fifth reverts to an unacknowledged one.
  MGGroup* alone = Created("alone", 6, {2});
  alone->LWM = SequenceNum(0);
  alone->HWM = SequenceNum(0);
  alone->ackType = kAckHack;
  Broadcast(alone, kPBNoAck);
  EXPECT_EQ(alone->ackType, kNotExpectingAcks);
}

TEST_F(Broadcasts, DistanceAcrossTheWrap) {
  EXPECT_EQ(pbs_seq_distance(SequenceNum(3), SequenceNum(0xFFFE)), 4);
  EXPECT_EQ(pbs_seq_distance(SequenceNum(5), SequenceNum(0)), 5);
  EXPECT_EQ(pbs_seq_distance(SequenceNum(0), SequenceNum(5)), 0);
  EXPECT_EQ(pbs_seq_distance(SequenceNum(), SequenceNum(5)), 0);
  EXPECT_EQ(pbs_seq_distance(SequenceNum(5), SequenceNum()), 0);
  group_->HWM = group_->LWM = SequenceNum(0xFFFC);
  for (int i = 0; i < 4; ++i) Broadcast(group_, kPBNoAck);
  EXPECT_EQ(group_->HWM.value(), 1);  // 0xFFFD, 0xFFFE, 0, 1
  EXPECT_EQ(prm_.sent.back().header().ackFlag, kPBNoAck);
  Broadcast(group_, kPBNoAck);
  EXPECT_EQ(prm_.sent.back().header().ackFlag, kPBAckNow);
}

TEST_F(Broadcasts, OversizeBroadcastIsNeverNumbered) {
  FrameTrace trace(TRACE_ERROR);
  PBContainer* big = Message(kPBMaxPayloadLength + 1);
  SequenceNum seq(7);
  EXPECT_EQ(pbs_broadcast(group_, big, kPBAckLazy, seq), 1);
  EXPECT_TRUE(seq.isNil());
  EXPECT_EQ(group_->HWM.value(), 0);
  EXPECT_TRUE(prm_.sent.empty());
  EXPECT_EQ(group_->recoveryCache.numberOfElements(), 0);
  EXPECT_EQ(big->refcount(), 1);
  EXPECT_TRUE(trace.has("pbs_broadcast: payload of 10225 bytes exceeds the limit"));
  big->decRef();
}

// A refused multicast stays numbered and cached; the meta-group layer
// still hears that it went.
TEST_F(Broadcasts, RefusedMulticastIsReported) {
  prm_.refuseWith = PRM_E_NO_MEMORY;
  Broadcast(group_, kPBNoAck);
  EXPECT_EQ(group_->HWM.value(), 1);
  EXPECT_EQ(group_->recoveryCache.numberOfElements(), 1);
  EXPECT_EQ(group_->pendingBroadcastTracker, nullptr);
  Advance(0);
  EXPECT_EQ(Upcalls(), Calls{"MGSent grp"});
}

TEST_F(Broadcasts, UngetWithdrawsTheNewest) {
  Broadcast(group_, kPBNoAck);
  Broadcast(group_, kPBNoAck);
  Member(group_, 3)->HWM = SequenceNum(2);
  Member(group_, 3)->lastType1 = SequenceNum(2);
  Member(group_, 4)->HWM = SequenceNum(1);
  pbs_unget(group_);
  EXPECT_EQ(group_->HWM.value(), 1);
  EXPECT_EQ(group_->recoveryCache.numberOfElements(), 1);
  EXPECT_EQ(Member(group_, 3)->HWM.value(), 1);
  EXPECT_EQ(Member(group_, 3)->lastType1.value(), 1);
  EXPECT_EQ(Member(group_, 4)->HWM.value(), 1);
  group_->LWM = SequenceNum(1);
  pbs_unget(group_);  // LWM follows HWM down
  EXPECT_EQ(group_->HWM.value(), 0);
  EXPECT_EQ(group_->LWM.value(), 0);
  EXPECT_EQ(group_->recoveryCache.numberOfElements(), 1);  // below LWM: kept
  group_->HWM = SequenceNum();
  pbs_unget(group_);  // Nil: nothing
  EXPECT_TRUE(group_->HWM.isNil());
}

TEST_F(Broadcasts, InactivityResendsTheNewestToMembersBehind) {
  FrameTrace trace(TRACE_FYI);
  Broadcast(group_, kPBNoAck);
  Advance(20);
  Broadcast(group_, kPBNoAck);  // pushes the deadline to 30 s after this one
  Member(group_, 3)->HWM = SequenceNum(2);
  Member(group_, 4)->HWM = SequenceNum(1);
  Advance(29);
  EXPECT_EQ(prm_.sent.size(), 2u);
  Advance(1);
  ASSERT_EQ(prm_.sent.size(), 3u);
  EXPECT_EQ(prm_.sent[2].nodes, std::vector<int>{4});
  EXPECT_EQ(prm_.sent[2].header().ackFlag, kPBAckNow);
  EXPECT_EQ(prm_.sent[2].header().hwm, 2);
  EXPECT_TRUE(trace.has("Synced broadcast in "));
  EXPECT_EQ(group_->ackType, kInternalSync);
  EXPECT_EQ(group_->pendingAckCount, 1);
  EXPECT_NE(group_->rebroadcastTimer, nullptr);
  Advance(3);
  EXPECT_EQ(prm_.sent.size(), 4u);
  EXPECT_TRUE(trace.has("Resent broadcast in "));
  // The next broadcast ends the sync.
  Broadcast(group_, kPBNoAck);
  EXPECT_EQ(group_->pendingBroadcast, nullptr);
  EXPECT_EQ(group_->rebroadcastTimer, nullptr);
}

TEST_F(Broadcasts, InactivityWithEveryoneInStepSendsNothing) {
  Broadcast(group_, kPBNoAck);
  group_->LWM = group_->HWM;
  Advance(30);
  EXPECT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(group_->inactivityTimer, nullptr);
  EXPECT_EQ(group_->rebroadcastTimer, nullptr);
}

// No job outlives its group: destroyed with a PBDriveMGSent, timers and a
// tracker pending, nothing runs on it afterwards.
TEST_F(Broadcasts, DestroyedGroupCancelsItsJobs) {
  MGGroup* alone = Created("alone", 6, {2});
  Broadcast(alone, kPBAckLazy);
  ASSERT_NE(alone->driveMGSent, nullptr);
  Broadcast(group_, kPBAckLazy);
  const Sent s = prm_.sent.back();
  delete alone;
  delete group_;
  group_ = nullptr;
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  Finish(s, 0, -1);
  Advance(10);
  EXPECT_TRUE(Upcalls().empty());
  EXPECT_EQ(PBPrmResultTarget::Count(), 0);
}

TEST_F(Broadcasts, DriveMGSentMergesKeepingTheOutcome) {
  group_->sentPending = 1;
  new PBDriveMGSent(group_, 4);
  new PBDriveMGSent(group_, 3);
  group_->blackBalled = 1;
  Advance(0);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent grp", "MGNacked grp"}));
}

// A callback that starts the next broadcast (the name server's commit after
// its insert phase 1 was acknowledged) queues a report of its own while the
// first one runs.
TEST_F(Broadcasts, ABroadcastStartedByTheAckedCallbackGetsItsOwnReport) {
  MGGroup* alone = Created("alone", 6, {2});
  gOnAcked = [](MGGroup* g) {
    gOnAcked = nullptr;
    g->sentPending = 1;
    new PBDriveMGSent(g, 3);
  };
  alone->sentPending = 1;
  new PBDriveMGSent(alone, 4);
  Advance(0);
  Advance(0);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent alone", "MGAcked alone", "MGSent alone"}));
  EXPECT_EQ(alone->driveMGSent, nullptr);
  delete alone;
}

}  // namespace
