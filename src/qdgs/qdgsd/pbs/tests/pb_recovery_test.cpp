// Recovery after the failure of a member or of the group leader.
#include <cstring>

#include "PBBroadcast.h"
#include "PBReceive.h"
#include "PBRecovery.h"
#include "PBSend.h"
#include "PBTimers.h"
#include "pbs_test_support.h"
#include "pbs_upcall_recorder.h"

namespace {

using namespace pbs_test;
using Calls = std::vector<std::string>;

class Recovery : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ResetUpcalls();
    FormDomain({2, 3, 4});
  }
  std::vector<uint8_t> SentTypes() const {
    std::vector<uint8_t> v;
    for (const Sent& s : prm_.sent) v.push_back(s.header().messageType);
    return v;
  }
};

TEST_F(Recovery, SurvivorAloneRecoversAtOnce) {
  MGGroup* g = Created("two", 5, {3, 2});
  g->HWM = g->LWM = SequenceNum(4);
  pbs_node_down(g, Member(g, 3));
  EXPECT_TRUE(g->weAreTheGL);
  EXPECT_TRUE(g->groupIsInRecovery);
  EXPECT_NE(g->driveMGRecovered, nullptr);
  EXPECT_TRUE(Upcalls().empty());  // never inside the operation
  Advance(0);
  EXPECT_EQ(Upcalls(), Calls{"MGRecovered two"});
  EXPECT_FALSE(g->groupIsInRecovery);
}

TEST_F(Recovery, NewLeaderWaitsForEveryMemberInStep) {
  MGGroup* g = Created("three", 5, {3, 2, 4});
  g->HWM = g->LWM = SequenceNum(4);
  pbs_node_down(g, Member(g, 3));
  ASSERT_TRUE(g->weAreTheGL);
  EXPECT_EQ(g->pendingRecoverCount, 1);
  ASSERT_NE(g->solicitRecoverTimer, nullptr);
  Advance(10);
  ASSERT_EQ(SentTypes(), std::vector<uint8_t>{kPB_SOLICIT_RECOVER});
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{4});
  // The member reports in step: the recovery ends, MGRecovered once.
  auto* rec = new PBContainer(0);
  pbs_stamp_header(g, rec, false);
  rec->header()->messageType = kPB_RECOVER;
  rec->header()->ackFlag = kPBNoAck;
  EXPECT_EQ(pbs_inhale_input_message(4, rec), 0);
  EXPECT_EQ(pbs_inhale_input_message(4, rec), 0);  // a second one changes nothing
  rec->decRef();
  EXPECT_EQ(g->pendingRecoverCount, 0);
  EXPECT_FALSE(g->groupIsInRecovery);
  EXPECT_EQ(g->solicitRecoverTimer, nullptr);
  EXPECT_EQ(Upcalls(), Calls{"MGRecovered three"});
}

TEST_F(Recovery, MemberAheadOfTheNewLeaderIsAskedToGiveItsMessages) {
  MGGroup* g = Created("three", 5, {3, 2, 4});
  g->HWM = g->LWM = SequenceNum(4);
  pbs_node_down(g, Member(g, 3));
  auto* rec = new PBContainer(0);
  pbs_stamp_header(g, rec, false);
  rec->header()->messageType = kPB_RECOVER;
  rec->header()->hwm = 6;
  pbs_inhale_input_message(4, rec);
  rec->decRef();
  EXPECT_EQ(SentTypes(), std::vector<uint8_t>{kPB_GIME});
  EXPECT_EQ(g->pendingRecoverCount, 1);
}

// The dead leader had counted a joiner in (its record on the members
// names the insertion's broadcast), but the insertion never reached the
// joiner: its report names no message.  The new leader sends it the newest
// instead of ignoring it as behind its record, and its next report, in
// step, ends the recovery.
TEST_F(Recovery, JoinerThatMissedItsInsertionIsSentTheNewest) {
  MGGroup* g = Created("three", 5, {3, 2, 4});
  g->HWM = g->LWM = SequenceNum(4);
  auto* newest = new PBContainer(1);
  newest->header()->messageType = kPB_MG_BCAST;
  newest->header()->hwm = 4;
  ASSERT_EQ(g->recoveryCache.append(SequenceNum(4), newest), 1);
  Member(g, 4)->HWM = SequenceNum(4);
  pbs_node_down(g, Member(g, 3));
  ASSERT_TRUE(g->weAreTheGL);
  prm_.sent.clear();
  auto report = [&](uint16_t hwm) {
    auto* rec = new PBContainer(0);
    pbs_stamp_header(g, rec, false);
    rec->header()->messageType = kPB_RECOVER;
    rec->header()->hwm = hwm;
    pbs_inhale_input_message(4, rec);
    rec->decRef();
  };
  report(SequenceNum::kNil);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().hwm, 4);
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{4});
  EXPECT_EQ(g->pendingRecoverCount, 1);
  EXPECT_TRUE(g->groupIsInRecovery);
  report(4);
  EXPECT_EQ(g->pendingRecoverCount, 0);
  EXPECT_FALSE(g->groupIsInRecovery);
  EXPECT_EQ(Upcalls(), Calls{"MGRecovered three"});
}

TEST_F(Recovery, MemberReportsToTheNewLeaderUntilRecovered) {
  MGGroup* g = Created("three", 5, {3, 4, 2});
  g->HWM = g->LWM = SequenceNum(4);
  auto* sub = new PBContainer(1);
  sub->header()->messageType = kPB_SUPP_MSG;
  pbs_submit(g, sub);
  sub->decRef();
  prm_.sent.clear();
  pbs_node_down(g, Member(g, 3));
  EXPECT_FALSE(g->weAreTheGL);
  EXPECT_TRUE(g->groupIsInRecovery);
  EXPECT_EQ(g->retransmissionTimer, nullptr);
  EXPECT_NE(g->pendingType1, nullptr);  // kept for the new leader
  Advance(0);
  ASSERT_EQ(SentTypes(), std::vector<uint8_t>{kPB_RECOVER});
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{3});  // the list still names 3 first
  Advance(10);
  EXPECT_EQ(prm_.sent.size(), 2u);
}

TEST_F(Recovery, RecoveredResubmitsToTheNewLeader) {
  MGGroup* g = Created("two", 5, {4, 2});
  g->HWM = g->LWM = SequenceNum(1);
  auto* sub = new PBContainer(1);
  sub->header()->messageType = kPB_SUPP_MSG;
  g->groupIsInRecovery = 1;
  pbs_submit(g, sub);  // held during recovery
  pbs_sticky_submit(g, sub, 0);
  sub->decRef();
  EXPECT_TRUE(prm_.sent.empty());
  new PBReRecoverTimer(g);
  pbs_recovered(g);
  EXPECT_EQ(g->reRecoverTimer, nullptr);
  EXPECT_FALSE(g->groupIsInRecovery);
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[0].header().ackFlag, kPBSubmitted);
  EXPECT_EQ(prm_.sent[1].header().ackFlag, kPBSticky);
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{4});
  EXPECT_EQ(g->stickyCache.numberOfElements(), 1);
}

TEST_F(Recovery, FailedMemberCountsAsAcknowledgedAndFreesTheLowWaterMark) {
  MGGroup* g = Created("three", 5, {2, 3, 4});
  auto* c = new PBContainer(1);
  SequenceNum seq;
  pbs_broadcast(g, c, kPBAckNow, seq);
  c->decRef();
  Member(g, 3)->HWM = SequenceNum(1);
  Member(g, 3)->pendingAck = 0;
  --g->pendingAckCount;
  pbs_node_down(g, Member(g, 4));
  EXPECT_EQ(g->LWM.value(), 1);
  EXPECT_EQ(g->recoveryCache.numberOfElements(), 0);
  Advance(0);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent three", "MGAcked three"}));
}

TEST_F(Recovery, ReturningMemberIsSolicitedAndRestartedRecovery) {
  MGGroup* g = Created("three", 5, {2, 3, 4});
  pbs_node_undown(g, Member(g, 3));
  EXPECT_TRUE(g->groupIsInRecovery);
  EXPECT_EQ(g->pendingRecoverCount, 1);
  EXPECT_TRUE(Member(g, 3)->lookingForJVennick);
  EXPECT_EQ(SentTypes(), std::vector<uint8_t>{kPB_SOLICIT_RECOVER});
  pbs_recovered__NOT(g);
  EXPECT_EQ(g->pendingRecoverCount, 2);
  EXPECT_TRUE(Member(g, 4)->pendingRecover);
  EXPECT_TRUE(Member(g, 4)->HWM.isNil());
  EXPECT_NE(g->solicitRecoverTimer, nullptr);
}

// A member that comes back twice before it reports counts once: its one
// RECOVER in step ends the recovery.
TEST_F(Recovery, MemberReturningTwiceInOneRecoveryCountsOnce) {
  MGGroup* g = Created("three", 5, {2, 3, 4});
  g->HWM = g->LWM = SequenceNum(4);
  pbs_node_undown(g, Member(g, 3));
  pbs_node_undown(g, Member(g, 3));
  EXPECT_EQ(g->pendingRecoverCount, 1);
  EXPECT_EQ(SentTypes(), (std::vector<uint8_t>{kPB_SOLICIT_RECOVER, kPB_SOLICIT_RECOVER}));
  auto* rec = new PBContainer(0);
  pbs_stamp_header(g, rec, false);
  rec->header()->messageType = kPB_RECOVER;
  rec->header()->ackFlag = kPBNoAck;
  EXPECT_EQ(pbs_inhale_input_message(3, rec), 0);
  rec->decRef();
  EXPECT_EQ(g->pendingRecoverCount, 0);
  EXPECT_FALSE(g->groupIsInRecovery);
  EXPECT_EQ(g->solicitRecoverTimer, nullptr);
  EXPECT_EQ(Upcalls(), (Calls{"NodeIsVelk three 3", "MGRecovered three"}));
}

TEST_F(Recovery, ReturningLeaderIsPinged) {
  MGGroup* g = Created("three", 5, {3, 2, 4});
  pbs_node_undown(g, Member(g, 3));
  EXPECT_TRUE(g->groupIsInRecovery);
  EXPECT_TRUE(Member(g, 3)->lookingForJVennick);
  EXPECT_EQ(SentTypes(), std::vector<uint8_t>{kPB_PING});
  ASSERT_NE(g->rePingTimer, nullptr);
  // Its new daemon may not listen yet when its node is reported up: the
  // first PINGs go 1 s apart, then every 10 s.
  for (int s = 1; s <= 5; ++s) {
    Advance(1);
    EXPECT_EQ(SentTypes().size(), 1u + s) << s;
  }
  Advance(9);
  EXPECT_EQ(SentTypes().size(), 6u);
  Advance(1);
  EXPECT_EQ(SentTypes(), std::vector<uint8_t>(7, kPB_PING));
}

// Destroyed with every kind of job pending, the group leaves none running.
TEST_F(Recovery, DestroyedGroupLeavesNoJob) {
  MGGroup* g = Created("three", 5, {3, 2, 4});
  pbs_node_undown(g, Member(g, 3));  // re-ping
  new PBReRecoverTimer(g);
  new PBSolicitRecoverTimer(g);
  new PBDriveMGRecovered(g);
  new PBInactivityTimer(g);
  new PBRebroadcastTimer(g);
  new PBDriveMGSent(g, 4);
  g->sentPending = 1;
  delete g;
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  Advance(30);
  EXPECT_TRUE(Upcalls().empty());
}

}  // namespace

namespace {

// A group set up again (a reset) keeps no job of its earlier life.
TEST_F(Recovery, ResetGroupCancelsItsJobs) {
  MGGroup* g = Created("three", 5, {2, 3, 4});
  g->sentPending = 1;
  new PBDriveMGSent(g, 4);
  new PBSolicitRecoverTimer(g);
  new PBInactivityTimer(g);
  pbs_create_group(g);
  EXPECT_EQ(g->driveMGSent, nullptr);
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  Advance(30);
  EXPECT_TRUE(Upcalls().empty());
}

TEST_F(Recovery, RedriveTimerRetriesEveryFifteenSeconds) {
  new PBRedrivePrmTimer;
  Advance(14);
  EXPECT_EQ(prm_.retries, 0);
  Advance(1);
  EXPECT_EQ(prm_.retries, 1);
  Advance(15);
  EXPECT_EQ(prm_.retries, 2);
  delete redriveTimer;
  EXPECT_EQ(redriveTimer, nullptr);
}

}  // namespace
