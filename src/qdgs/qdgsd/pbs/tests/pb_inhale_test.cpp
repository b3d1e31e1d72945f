// Receiving: the checks of a received message, in-order delivery with gap
// repair, duplicates, directed messages and submissions, retransmission
// requests, NACKs and pings.
#include <cstring>

#include "PBAcks.h"
#include "PBBroadcast.h"
#include "PBReceive.h"
#include "PBSend.h"
#include "pbs_test_support.h"
#include "pbs_upcall_recorder.h"

namespace {

using namespace pbs_test;
using Calls = std::vector<std::string>;

class Inhale : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ResetUpcalls();
    ns_ = FormDomain({2, 3, 4});
    member_ = Created("mem", 6, {3, 2, 4});  // node 3 leads, this is node 2
    led_ = Created("led", 5, {2, 3, 4});     // this node leads
  }
  // A message as it arrives in group g (stamped as its sender would).
  PBContainer* Msg(MGGroup* g, uint8_t type, uint8_t flag, uint16_t hwm, uint16_t lwm = 0,
                   int payload = 2) {
    auto* c = new PBContainer(payload);
    PBMessageHeader* h = c->header();
    h->setDomain(g->domainId);
    h->setGroup(g->gid);
    h->hwm = hwm;
    h->lwm = lwm;
    h->ackFlag = flag;
    h->messageType = type;
    for (int i = 0; i < payload; ++i) c->payload()[i] = static_cast<char>('0' + hwm % 10);
    return c;
  }
  // Inhales; a container left to the caller is released here.
  int In(NodeNum from, PBContainer* c) {
    int kept = pbs_inhale_input_message(from, c);
    if (kept == 0) c->decRef();
    return kept;
  }
  std::vector<uint16_t> DeliveredSeqs() const {
    std::vector<uint16_t> v;
    for (const Delivered& d : Deliveries()) v.push_back(d.header.hwm);
    return v;
  }
  // n broadcasts of the GL's group g with this flag.
  static void Broadcast(MGGroup* g, uint8_t flag, int n = 1) {
    for (int i = 0; i < n; ++i) {
      auto* c = new PBContainer(1);
      c->header()->messageType = kPB_SUPP_BCAST;
      SequenceNum seq;
      pbs_broadcast(g, c, flag, seq);
      c->decRef();
    }
  }
  // The sequence numbers of what was sent, in order.
  std::vector<uint16_t> SentSeqs() const {
    std::vector<uint16_t> v;
    for (const Sent& s : prm_.sent) v.push_back(s.header().hwm);
    return v;
  }
  uint32_t NackReason(const Sent& s) const {
    uint32_t r;
    std::memcpy(&r, s.wire.data() + kPBHeaderLength, 4);
    return r;
  }
  MGGroup* ns_ = nullptr;
  MGGroup* member_ = nullptr;
  MGGroup* led_ = nullptr;
};

TEST_F(Inhale, UnknownCodeLevelIsNackedEvenForAnAck) {
  PBContainer* ack = Msg(member_, kPB_ACK, 0, 1);
  ack->header()->codeLevel = 3;
  EXPECT_EQ(In(3, ack), 0);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().messageType, kPB_NACK);
  EXPECT_EQ(NackReason(prm_.sent[0]), UnknownCodeLevel);
}

TEST_F(Inhale, BeforeADomainOnlyTheNameServersTrafficIsTaken) {
  pbs_domains_reset_for_test();
  domainEstablished = false;
  pbs_init_domains(grovel_);
  PBContainer* msg = Msg(grovel_, kPB_MG_MSG, 0, 0xFFFF);
  EXPECT_EQ(In(4, msg), 1);
  EXPECT_EQ(Upcalls(), Calls{"MGIncoming  theGROVELgroup 4"});
  EXPECT_EQ(In(4, Msg(grovel_, kPB_PING, 3, 0xFFFF)), 0);
  EXPECT_EQ(In(4, Msg(grovel_, kPB_ACK, 0, 0xFFFF)), 0);
  EXPECT_EQ(In(4, Msg(grovel_, kPB_NACK, 0, 0xFFFF, 0, 20)), 0);
  ASSERT_EQ(prm_.sent.size(), 1u);  // only the PING is answered
  EXPECT_EQ(NackReason(prm_.sent[0]), ImAPotatoe);
}

TEST_F(Inhale, UnknownDomainGroupAndTypeAreNackedWhenNackable) {
  struct Case {
    uint8_t type, flag;
    NodeId domain;
    GroupId group;
    int reason;  // -1: no NACK
  } cases[] = {
      {kPB_PING, 3, {9, SequenceNum(9)}, member_->gid, UnknownDomain},
      {kPB_SUPP_MSG, 0, {9, SequenceNum(9)}, member_->gid, -1},
      {kPB_SUPP_BCAST, 2, member_->domainId, {6, SequenceNum(2)}, UnknownGroup},
      {kPB_SUPP_BCAST, 3, member_->domainId, {40, SequenceNum(1)}, -1},
      {77, 0, member_->domainId, member_->gid, UnknownMessageType},
      {kPB_SUPP_BCAST, 7, member_->domainId, member_->gid, UnknownACKFlag},
  };
  for (const Case& k : cases) {
    prm_.sent.clear();
    PBContainer* c = Msg(member_, k.type, k.flag, 1);
    c->header()->setDomain(k.domain);
    c->header()->setGroup(k.group);
    EXPECT_EQ(In(3, c), 0);
    if (k.reason < 0) {
      EXPECT_TRUE(prm_.sent.empty()) << int(k.type);
    } else {
      ASSERT_EQ(prm_.sent.size(), 1u) << int(k.type);
      EXPECT_EQ(NackReason(prm_.sent[0]), static_cast<uint32_t>(k.reason)) << int(k.type);
    }
  }
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(Inhale, GapIsRepairedAndDeliveryStaysInOrder) {
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1)), 1);
  EXPECT_EQ(member_->HWM.value(), 1);
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 4)), 1);  // held back
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().messageType, kPB_ARQ);
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{3});
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 4)), 0);  // already held
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[1].payload(), std::string("\x04\x00", 2));  // it lists 4
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 2)), 1);
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 3)), 1);
  EXPECT_EQ(DeliveredSeqs(), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(member_->outOfOrderCache.numberOfElements(), 0);
  EXPECT_EQ(member_->HWM.value(), 4);
  EXPECT_EQ(member_->recoveryCache.numberOfElements(), 4);
  // The GL's LWM releases what every member holds.
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 5, 3)), 1);
  EXPECT_EQ(member_->LWM.value(), 3);
  EXPECT_EQ(member_->recoveryCache.numberOfElements(), 2);
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 2)), 0);  // old: silently dropped
}

TEST_F(Inhale, DuplicatesOfTheNewest) {
  FrameTrace trace(TRACE_WEIRD);
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1));
  prm_.sent.clear();
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1)), 0);
  EXPECT_TRUE(trace.has("Received duplicate type-3 broadcast"));
  In(3, Msg(member_, kPB_SUPP_BCAST, 4, 2));
  Advance(0);
  ASSERT_EQ(prm_.sent.size(), 1u);  // the ACK
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 4, 2)), 1);
  Advance(0);
  ASSERT_EQ(prm_.sent.size(), 2u);  // acknowledged again
  EXPECT_EQ(prm_.sent[1].header().messageType, kPB_ACK);
  EXPECT_EQ(prm_.sent[1].header().hwm, 2);
  EXPECT_EQ(DeliveredSeqs(), (std::vector<uint16_t>{1, 2}));
  // A newer broadcast answers a submission; a flag-2 copy of the newest
  // while one waits makes the submission go again at once.
  PBContainer* sub = Msg(member_, kPB_SUPP_MSG, 0, 0);
  pbs_submit(member_, sub);
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 2, 3)), 1);
  EXPECT_EQ(member_->pendingType1, nullptr);
  EXPECT_EQ(member_->retransmissionTimer, nullptr);
  pbs_submit(member_, sub);
  sub->decRef();
  const size_t before = prm_.sent.size();
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 2, 3)), 0);
  Advance(0);
  ASSERT_EQ(prm_.sent.size(), before + 1);
  EXPECT_EQ(prm_.sent.back().header().ackFlag, kPBSubmitted);
  EXPECT_NE(member_->pendingType1, nullptr);
}

// A copy of the newest broadcast, for each flag, on a member with nothing
// submitted: 2 and 4 are acknowledged again at once, 3 is traced and
// dropped, 5 is acknowledged when nothing is left to compare (the LWM has
// caught up) and refused when it differs from the cached copy.
TEST_F(Inhale, DuplicateOfTheNewestByFlag) {
  struct Case {
    uint8_t flag;
    bool caughtUp;  // LWM = HWM before the copy arrives
    int kept;
    int sent;  // kPB_ACK, kPB_NACK or -1
  } cases[] = {
      {kPBAckLazy, false, 1, kPB_ACK},   {kPBNoAck, false, 0, -1},
      {kPBAckNow, false, 1, kPB_ACK},    {kPBAnswered, true, 1, kPB_ACK},
      {kPBAnswered, false, 0, kPB_NACK},
  };
  GroupNum number = 7;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << int(k.flag) << (k.caughtUp ? " caught up" : ""));
    const std::string name = "dup" + std::to_string(number);
    MGGroup* g = Created(name.c_str(), number++, {3, 2, 4});
    In(3, Msg(g, kPB_SUPP_BCAST, 3, 1));
    In(3, Msg(g, kPB_SUPP_BCAST, 3, 2));
    if (k.caughtUp) g->LWM = g->HWM;
    Advance(1);
    prm_.sent.clear();
    ResetUpcalls();
    EXPECT_EQ(In(3, Msg(g, kPB_SUPP_BCAST, k.flag, 2)), k.kept);
    Advance(0);
    if (k.sent < 0) {
      EXPECT_TRUE(prm_.sent.empty());
    } else {
      ASSERT_EQ(prm_.sent.size(), 1u);
      EXPECT_EQ(prm_.sent[0].header().messageType, k.sent);
      EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{3});
      if (k.sent == kPB_ACK) {
        EXPECT_EQ(prm_.sent[0].header().hwm, 2);
      }
    }
    EXPECT_TRUE(Deliveries().empty()) << "a copy is never delivered again";
    EXPECT_EQ(g->HWM.value(), 2);
  }
}

// A gap of one: the early broadcast is held, an ARQ goes to the GL, and the
// missing one releases both in order.
TEST_F(Inhale, GapOfOneIsHeldUntilFilled) {
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1));
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 3)), 1);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().messageType, kPB_ARQ);
  EXPECT_EQ(prm_.sent[0].header().hwm, 1);
  EXPECT_EQ(prm_.sent[0].payload(), "") << "asked before it is held";
  EXPECT_EQ(member_->outOfOrderCache.numberOfElements(), 1);
  EXPECT_EQ(DeliveredSeqs(), std::vector<uint16_t>{1});
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 2)), 1);
  EXPECT_EQ(DeliveredSeqs(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(member_->outOfOrderCache.numberOfElements(), 0);
}

// A request that reaches below the LWM: what the cache no longer holds is
// traced and skipped, the rest is resent.
TEST_F(Inhale, ArqBelowTheLowWaterMarkServesWhatIsLeft) {
  FrameTrace trace(TRACE_WEIRD);
  Broadcast(led_, kPBNoAck, 5);
  Member(led_, 3)->HWM = Member(led_, 4)->HWM = SequenceNum(3);
  pbs_recalc_group_LWM(led_);
  ASSERT_EQ(led_->LWM.value(), 3);
  ASSERT_EQ(led_->recoveryCache.numberOfElements(), 2);
  Member(led_, 3)->HWM = SequenceNum();  // marks forgotten, as a restarted recovery leaves them
  prm_.sent.clear();
  EXPECT_EQ(In(3, Msg(led_, kPB_ARQ, 3, 1, 0, 0)), 0);
  EXPECT_EQ(SentSeqs(), (std::vector<uint16_t>{4, 5}));
  EXPECT_TRUE(trace.has("Received ARQ from node 3 that's hopelessly out-of-date"));
  EXPECT_TRUE(trace.has("Message 2 missing from recovery cache"));
  EXPECT_TRUE(trace.has("Message 3 missing from recovery cache"));
}

// A member's NACK moves its mark to the GL's HWM, so it no longer holds the
// LWM back; a member whose mark is Nil moves the LWM with its first ACK.
TEST_F(Inhale, NackMovesTheMarkAndANilMarkMovesTheLwm) {
  Broadcast(led_, kPBAckNow);
  ASSERT_EQ(led_->HWM.value(), 1);
  PBContainer* nack = Msg(led_, kPB_NACK, 4, 1, 0, 20);
  const uint32_t reason = UnknownACKFlag;
  std::memcpy(nack->payload(), &reason, 4);
  In(4, nack);
  EXPECT_EQ(Member(led_, 4)->HWM.value(), 1);
  EXPECT_EQ(led_->LWM.value(), 0);  // node 3 still holds it
  Member(led_, 3)->HWM = SequenceNum();
  In(3, Msg(led_, kPB_ACK, 0, 1));
  EXPECT_EQ(Member(led_, 3)->HWM.value(), 1);
  EXPECT_EQ(led_->LWM.value(), 1);
  EXPECT_EQ(led_->recoveryCache.numberOfElements(), 0);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent led", "MGNacked led"}));
}

TEST_F(Inhale, DuplicateAnsweredBroadcastMustMatchItsCachedCopy) {
  FrameTrace trace(TRACE_WEIRD);
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1));
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 2));  // HWM 2, LWM 0: 2 is cached
  PBContainer* other = Msg(member_, kPB_SUPP_BCAST, 5, 2);
  other->payload()[0] = 'x';
  prm_.sent.clear();
  EXPECT_EQ(In(3, other), 0);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(NackReason(prm_.sent[0]), NameServerNack);
  EXPECT_TRUE(trace.has("Duplicate nackable bcast that is not duplicate"));
}

TEST_F(Inhale, BroadcastsFromNonLeadersAndNonMembersAreDropped) {
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1));
  EXPECT_EQ(In(4, Msg(member_, kPB_SUPP_BCAST, 3, 2)), 0);
  EXPECT_EQ(In(9, Msg(member_, kPB_SUPP_BCAST, 3, 2)), 0);
  EXPECT_EQ(DeliveredSeqs(), std::vector<uint16_t>{1});
  EXPECT_EQ(member_->HWM.value(), 1);
}

TEST_F(Inhale, AnsweredBroadcastIsDeliveredUnnumbered) {
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1));
  EXPECT_EQ(In(3, Msg(member_, kPB_MG_BCAST, 5, 2)), 1);
  EXPECT_EQ(member_->HWM.value(), 1);
  EXPECT_EQ(member_->recoveryCache.numberOfElements(), 1);
  EXPECT_EQ(DeliveredSeqs(), (std::vector<uint16_t>{1, 2}));
}

TEST_F(Inhale, DirectedMessagesAndSubmissions) {
  FrameTrace trace(TRACE_WEIRD);
  // On the leader a member's submission carries its mark; a repeat is old.
  led_->HWM = SequenceNum(3);
  EXPECT_EQ(In(4, Msg(led_, kPB_SUPP_MSG, 1, 2)), 1);
  EXPECT_EQ(Member(led_, 4)->lastType1.value(), 2);
  EXPECT_EQ(Member(led_, 4)->HWM.value(), 2);
  EXPECT_EQ(In(4, Msg(led_, kPB_SUPP_MSG, 1, 2)), 0);
  EXPECT_TRUE(trace.has("Old or duplicate type-1 message discarded"));
  EXPECT_EQ(In(4, Msg(led_, kPB_MG_MSG, 0, 2)), 1);
  EXPECT_EQ(In(9, Msg(led_, kPB_SUPP_MSG, 0, 2)), 0);  // not a member
  EXPECT_TRUE(trace.has("Ignored message from node 9 who isn't in the group"));
  EXPECT_EQ(Deliveries().size(), 2u);
}

TEST_F(Inhale, ArqIsServedFromTheCacheExceptWhatIsHeld) {
  FrameTrace trace(TRACE_WEIRD | TRACE_FYI);
  Broadcast(led_, kPBNoAck, 5);
  ASSERT_EQ(led_->HWM.value(), 5);
  Member(led_, 3)->HWM = SequenceNum(1);
  prm_.sent.clear();
  PBContainer* arq = Msg(led_, kPB_ARQ, 3, 1, 0, 3);  // lists 3, and an odd byte
  const uint16_t three = 3;
  std::memcpy(arq->payload(), &three, 2);
  EXPECT_EQ(In(3, arq), 0);
  EXPECT_EQ(SentSeqs(), (std::vector<uint16_t>{2, 4, 5}));
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{3});
  EXPECT_TRUE(trace.has("Sent node 3 a replacement copy of "));
  // Behind the last report: ignored.
  prm_.sent.clear();
  Member(led_, 3)->HWM = SequenceNum(4);
  EXPECT_EQ(In(3, Msg(led_, kPB_GIME, 3, 2, 0, 0)), 0);
  EXPECT_TRUE(prm_.sent.empty());
  EXPECT_TRUE(trace.has("less than last reported HWM (4), so I'm ignoring him"));
}

TEST_F(Inhale, AcksAndNacksReachTheCounting) {
  Broadcast(led_, kPBAckNow);
  EXPECT_EQ(In(3, Msg(led_, kPB_ACK, 0, 1)), 0);
  EXPECT_EQ(led_->pendingAckCount, 1);
  EXPECT_EQ(Member(led_, 3)->HWM.value(), 1);
  PBContainer* nack = Msg(led_, kPB_NACK, 4, 1, 0, 20);
  const uint32_t reason = UnknownACKFlag;
  std::memcpy(nack->payload(), &reason, 4);
  EXPECT_EQ(In(4, nack), 0);
  EXPECT_EQ(led_->pendingBroadcast, nullptr);
  EXPECT_EQ(Upcalls(), (Calls{"MGSent led", "MGNacked led"}));
}

// A NACK of the GL while the group recovers: a group unknown to the GL, or
// a joiner the GL does not count, makes the meta-group layer start again; a
// full member refused as a stranger is left to the recovery.
TEST_F(Inhale, RecoveryNacksOfTheGroupLeader) {
  struct Case {
    uint32_t reason;
    bool joiner;
    bool nacked;
  } cases[] = {
      {UnknownGroup, false, true},
      {UnknownGroup, true, true},
      {YoureNotInMyGroup, true, true},
      {YoureNotInMyGroup, false, false},
  };
  for (const Case& k : cases) {
    ResetUpcalls();
    member_->groupIsInRecovery = 1;
    member_->layer.justCreated = k.joiner;
    PBContainer* nack = Msg(member_, kPB_NACK, 0, 0, 0, 20);
    std::memcpy(nack->payload(), &k.reason, 4);
    EXPECT_EQ(In(3, nack), 0);
    const Calls nacked{"MGNacked mem"};
    EXPECT_EQ(Upcalls() == nacked, k.nacked) << k.reason << " joiner " << k.joiner;
  }
  member_->groupIsInRecovery = 0;
  member_->layer.justCreated = 0;
}

TEST_F(Inhale, PotatoNackTakesANameServerMemberDown) {
  PBContainer* nack = Msg(ns_, kPB_NACK, 0, 0, 0, 20);
  const uint32_t reason = ImAPotatoe;
  std::memcpy(nack->payload(), &reason, 4);
  EXPECT_EQ(In(4, nack), 0);
  EXPECT_EQ(Upcalls(), Calls{"NodeIsaPotatoe ZtheNameServerXY 4"});
}

TEST_F(Inhale, PingsOnlyInTheNameServersGroup) {
  EXPECT_EQ(In(3, Msg(ns_, kPB_PING, 3, 0, 0, 0)), 0);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().messageType, kPB_PING_RSP);
  EXPECT_EQ(In(3, Msg(member_, kPB_PING, 3, 0, 0, 0)), 0);
  EXPECT_EQ(prm_.sent.size(), 1u);
  MGNodeInfo* m3 = Member(ns_, 3);
  m3->lookingForJVennick = 1;
  EXPECT_EQ(In(3, Msg(ns_, kPB_PING_RSP, 3, 0, 0, 0)), 0);
  EXPECT_FALSE(m3->lookingForJVennick);
  EXPECT_EQ(Upcalls(), Calls{"NodeIsVelk ZtheNameServerXY 3"});
}

TEST_F(Inhale, SequenceWrapStaysInOrder) {
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 0xFFFD, 0xFFFC));
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 1, 0xFFFC));  // ahead of 0xFFFE and 0
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 0, 0xFFFC));
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 0xFFFE, 0xFFFC));
  EXPECT_EQ(DeliveredSeqs(), (std::vector<uint16_t>{0xFFFD, 0xFFFE, 0, 1}));
  EXPECT_EQ(member_->HWM.value(), 1);
  EXPECT_EQ(member_->outOfOrderCache.numberOfElements(), 0);
}

// An earlier submission of node 3 arriving again with its HWM raised by
// 1280 (one byte, the HWM's high one): refused whole, so node 3's type-1
// mark stays where it was and its next real submission is taken.
TEST_F(Inhale, ReplayedSubmissionAheadOfTheLeaderIsRefused) {
  FrameTrace trace(TRACE_ERROR | TRACE_WEIRD);
  Broadcast(led_, kPBNoAck, 3);
  PBContainer* earlier = Msg(led_, kPB_SUPP_MSG, kPBSubmitted, 2);
  earlier->incRef();
  EXPECT_EQ(In(3, earlier), 1);
  ASSERT_EQ(Member(led_, 3)->lastType1.value(), 2);
  PBContainer* replay = Msg(led_, kPB_SUPP_MSG, kPBSubmitted, 2);
  std::memcpy(replay->wire(), earlier->wire(), earlier->wireLength());
  earlier->decRef();
  replay->wire()[9] = static_cast<char>(replay->wire()[9] + 5);
  ASSERT_EQ(replay->header()->hwm, 2 + 1280);
  const uint32_t refused = gPbsRefusedSequenceWords;
  EXPECT_EQ(In(3, replay), 0);
  EXPECT_EQ(gPbsRefusedSequenceWords, refused + 1);
  EXPECT_EQ(Member(led_, 3)->lastType1.value(), 2);
  EXPECT_EQ(Member(led_, 3)->HWM.value(), 2);
  EXPECT_TRUE(trace.has("from node 3: its sequence numbers lie beyond what it can have sent"));
  EXPECT_FALSE(trace.has("greater than group's"));  // no state was looked at
  EXPECT_EQ(In(3, Msg(led_, kPB_SUPP_MSG, kPBSubmitted, 3)), 1);
  EXPECT_EQ(Member(led_, 3)->lastType1.value(), 3);
  EXPECT_FALSE(trace.has("Old or duplicate type-1 message discarded"));
  EXPECT_EQ(Deliveries().size(), 2u);
}

// Sequence words on both sides of the window, for each message that moves
// state with them.  On the leader (HWM 3, node 3 owing an ACK of broadcast
// 3) a member's HWM may not pass the leader's own outside recovery, and
// only the window past it in recovery; on a member (HWM 5) the leader's
// HWM and LWM may lie at most the window (64) ahead.
TEST_F(Inhale, SequenceWordsBeyondTheWindowChangeNothing) {
  struct Case {
    const char* what;
    bool onLeader;
    bool recovering;
    uint8_t type, flag;
    uint16_t hwm, lwm;
    bool refused;
  } cases[] = {
      {"ack one past the leader", true, false, kPB_ACK, 0, 4, 0, true},
      {"ack of the newest", true, false, kPB_ACK, 0, 3, 0, false},
      {"nack far ahead", true, false, kPB_NACK, 4, 3 + 1280, 0, true},
      {"directed far ahead", true, false, kPB_MG_MSG, 0, 3 + 1280, 0, true},
      {"recover in the window", true, true, kPB_RECOVER, 3, 3 + 64, 0, false},
      {"recover past it", true, true, kPB_RECOVER, 3, 3 + 65, 0, true},
      {"broadcast in the window", false, false, kPB_SUPP_BCAST, 3, 5 + 64, 4, false},
      {"broadcast past it", false, false, kPB_SUPP_BCAST, 3, 5 + 65, 4, true},
      {"lwm past it", false, false, kPB_SUPP_BCAST, 3, 6, 5 + 1280, true},
      {"directed lwm past it", false, false, kPB_SUPP_MSG, 0, 5, 5 + 1280, true},
      {"directed lwm in the window", false, false, kPB_SUPP_MSG, 0, 5, 5, false},
  };
  GroupNum number = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "win" + std::to_string(number);
    MGGroup* g = k.onLeader ? Created(name.c_str(), number++, {2, 3, 4})
                            : Created(name.c_str(), number++, {3, 2, 4});
    if (k.onLeader) {
      Broadcast(g, kPBNoAck, 2);
      Broadcast(g, kPBAckNow);
      ASSERT_EQ(g->HWM.value(), 3);
      g->groupIsInRecovery = k.recovering;
      Member(g, 3)->pendingRecover = k.recovering;
      g->pendingRecoverCount = k.recovering ? 1 : 0;
    } else {
      for (uint16_t n = 1; n <= 5; ++n) In(3, Msg(g, kPB_SUPP_BCAST, kPBNoAck, n, 0));
      ASSERT_EQ(g->HWM.value(), 5);
    }
    prm_.sent.clear();
    ResetUpcalls();
    const uint32_t refused = gPbsRefusedSequenceWords;
    const SequenceNum mark = Member(g, 3)->HWM, lwm = g->LWM;
    const uint32_t owed = g->pendingAckCount;
    const int cached = g->recoveryCache.numberOfElements();
    PBContainer* c = Msg(g, k.type, k.flag, k.hwm, k.lwm, k.type == kPB_NACK ? 20 : 2);
    if (k.type == kPB_NACK) {
      const uint32_t reason = UnknownACKFlag;
      std::memcpy(c->payload(), &reason, 4);
    }
    In(3, c);
    EXPECT_EQ(gPbsRefusedSequenceWords - refused, k.refused ? 1u : 0u);
    if (k.refused) {
      EXPECT_TRUE(prm_.sent.empty());
      EXPECT_TRUE(Upcalls().empty());
      EXPECT_EQ(Member(g, 3)->HWM, mark);
      EXPECT_EQ(g->LWM, lwm);
      EXPECT_EQ(g->pendingAckCount, owed);
      EXPECT_FALSE(g->blackBalled);
      EXPECT_EQ(g->recoveryCache.numberOfElements(), cached);
      EXPECT_EQ(g->outOfOrderCache.numberOfElements(), 0);
    } else if (k.type == kPB_SUPP_BCAST) {
      EXPECT_EQ(g->outOfOrderCache.numberOfElements(), 1);  // held, its gap asked for
    }
    g->groupIsInRecovery = 0;
  }
}

// The window is measured around the circle: a leader's broadcast just past
// the wrap is in order, not ahead by nearly the whole range.
TEST_F(Inhale, SequenceWindowCountsAcrossTheWrap) {
  In(3, Msg(member_, kPB_SUPP_BCAST, 3, 0xFFFD, 0xFFFC));
  const uint32_t refused = gPbsRefusedSequenceWords;
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 40, 0xFFFC)), 1);  // 42 ahead: held
  EXPECT_EQ(In(3, Msg(member_, kPB_SUPP_BCAST, 3, 68, 0xFFFC)), 0);  // 70 ahead
  EXPECT_EQ(gPbsRefusedSequenceWords, refused + 1);
  EXPECT_EQ(member_->HWM.value(), 0xFFFD);
  EXPECT_EQ(member_->outOfOrderCache.numberOfElements(), 1);
}

}  // namespace

namespace {

// The receiver hands every datagram to the ordering layer; a sender beyond
// the node tables is dropped before any table is looked at.
TEST_F(Inhale, ReceiverHandsUpThroughTheOrderingLayer) {
  FrameTrace trace(TRACE_WEIRD);
  PBContainer* c = Msg(member_, kPB_SUPP_BCAST, 3, 1);
  EXPECT_EQ(gPbsInputHandler(2048, c), 0);
  EXPECT_EQ(gPbsInputHandler(-3, c), 0);
  EXPECT_TRUE(trace.has("Dropped message from node 2048 beyond the node tables"));
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(gPbsInputHandler(3, c), 1);
  EXPECT_EQ(DeliveredSeqs(), std::vector<uint16_t>{1});
}

}  // namespace
