// Point-to-point sends and their tracking: pbs_send, pbs_submit,
// pbs_sticky_submit, pbs_NACK_this, pbs_send_ARQ, the pending records, the
// trackers and the submission's retransmission.
#include <cstring>

#include "PBSend.h"
#include "PBTimers.h"
#include "pbs_test_support.h"

namespace {

using namespace pbs_test;

// The two groups give a test both roles: this node is first in ns_ and so leads it, while group_
// is led by node 3. A test picks leader or member behaviour by the group it passes in.
class Sends : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ns_ = FormDomain({2, 3, 4});
    group_ = Created("grp", 5, {3, 2, 4});  // node 3 leads, this is node 2
  }
  // The caller owns the one reference the new container starts with and must drop it with decRef
  // or hand it on, since TearDown compares containers made with containers destroyed. The payload
  // runs through the alphabet, so 5 bytes read "abcde".
  PBContainer* Message(int payload, uint8_t type = kPB_SUPP_MSG) {
    auto* c = new PBContainer(payload);
    c->header()->messageType = type;
    for (int i = 0; i < payload; ++i) c->payload()[i] = static_cast<char>('a' + i % 26);
    return c;
  }
  MGGroup* ns_ = nullptr;
  MGGroup* group_ = nullptr;
};

TEST_F(Sends, SendStampsTracksAndFinishes) {
  FrameTrace trace(TRACE_FYI | TRACE_ERROR);
  group_->HWM = SequenceNum(7);
  group_->LWM = SequenceNum(6);
  PBContainer* c = Message(5);
  // A value no send should leave in place: the expected 0 below shows that pbs_send writes the
  // flag itself and does not pass on what the caller left there.
  c->header()->ackFlag = 9;
  ASSERT_EQ(pbs_send(group_, 4, c), 0);
  ASSERT_EQ(prm_.sent.size(), 1u);
  const Sent& s = prm_.sent[0];
  EXPECT_EQ(s.nodes, std::vector<int>{4});
  EXPECT_EQ(s.options, 0u);
  // 16 bytes of header and 5 of payload.
  EXPECT_EQ(s.wire.size(), 21u);
  EXPECT_EQ(s.header().ackFlag, 0);
  EXPECT_EQ(s.header().hwm, 7);
  EXPECT_EQ(s.header().lwm, 6);
  EXPECT_EQ(s.header().group(), group_->gid);
  EXPECT_EQ(s.header().domain(), (NodeId{1, SequenceNum(1)}));
  EXPECT_EQ(s.payload(), "abcde");
  EXPECT_EQ(c->refcount(), 2);  // the record's reference
  EXPECT_EQ(PBPendingMessage::CountFor(4), 1);
  EXPECT_TRUE(trace.has("Sent node 4 Container at "));
  // A use count above 0 makes no job; the final report deletes the record
  // at the next pass.
  pbs_prm_callback(PrmResult{4, s.handle, 0, 0, 1});
  Advance(0);
  EXPECT_EQ(PBPendingMessage::CountFor(4), 1);
  Finish(s);
  // The final report only queues a job, so the record still counts here and goes when Advance(0)
  // runs that job.
  EXPECT_EQ(PBPendingMessage::CountFor(4), 1);
  Advance(0);
  EXPECT_EQ(PBPendingMessage::Count(), 0);
  EXPECT_EQ(c->refcount(), 1);
  c->decRef();
}

// One container goes out twice while its first send is still unfinished. The fake copies the bytes
// of each send, so the second send cannot alter what was recorded for the first.
TEST_F(Sends, GrovelGroupSendsDatagramsTheNameServerGroupReliably) {
  PBContainer* c = Message(0);
  pbs_send(grovel_, 3, c);
  pbs_send(ns_, 3, c);
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[0].options, kPbsDatagram);
  EXPECT_EQ(prm_.sent[1].options, 0u);
  EXPECT_EQ(prm_.sent[0].wire.size(), 16u);
  // The records of both unfinished sends still hold the container. TearDown reports every send as
  // ended, which frees the records and then the container before the final count.
  c->decRef();
}

TEST_F(Sends, SendDeletesThePendingLazyAck) {
  struct Job : DelayedJob {
    explicit Job(MGGroup* g) : DelayedJob("PBLazyAck", 5, 0, false), g_(g) {}
    // The destructor clears the group's pointer, so finding it null after the send proves that the
    // job was really deleted. The empty queue below confirms it.
    ~Job() override { g_->lazyAck = nullptr; }
    MGGroup* g_;
  };
  group_->lazyAck = new Job(group_);
  PBContainer* c = Message(1);
  pbs_send(group_, 3, c);
  EXPECT_EQ(group_->lazyAck, nullptr);
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  c->decRef();
}

// Every send refuses a payload over the limit: nothing sent, kept or armed.
TEST_F(Sends, OversizePayloadIsRefusedEverywhere) {
  FrameTrace trace(TRACE_ERROR);
  // One byte over the limit, 10224 + 1 = 10225, which is the length the traces must name.
  PBContainer* big = Message(kPBMaxPayloadLength + 1);
  pbs_send(group_, 3, big);
  pbs_submit(group_, big);
  pbs_sticky_submit(group_, big, 0);
  EXPECT_TRUE(prm_.sent.empty());
  // Still only the test's own reference: the refusal comes before a record, a tracker or the
  // sticky cache could take one.
  EXPECT_EQ(big->refcount(), 1);
  EXPECT_EQ(group_->pendingType1, nullptr);
  EXPECT_EQ(group_->retransmissionTimer, nullptr);
  EXPECT_EQ(group_->stickyCache.numberOfElements(), 0);
  EXPECT_TRUE(trace.has("pbs_send: payload of 10225 bytes exceeds the limit of 10224"));
  EXPECT_TRUE(trace.has("pbs_submit: payload of 10225"));
  EXPECT_TRUE(trace.has("pbs_sticky_submit: payload of 10225"));
  big->decRef();
  // The limit itself is allowed: 10224 bytes of payload and 16 of header make a message of 10240.
  PBContainer* largest = Message(kPBMaxPayloadLength);
  pbs_send(group_, 3, largest);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].wire.size(), 10240u);
  largest->decRef();
}

// A send the library refuses at once keeps no record, whichever operation
// made it.
TEST_F(Sends, RefusedSendsLeaveNoRecord) {
  FrameTrace trace(TRACE_ERROR);
  // With refuse at 0 the fake decides by node: 2 is this node and gives 1009, 1025 is past the
  // highest node and gives 1015. Node 3 would be accepted, so its refusal with 1013 has to be
  // forced.
  struct Case {
    NodeNum node;
    int refuse;
    const char* text;
  } cases[] = {
      {2, 0, "PrmErrno = 1009"},
      {1025, 0, "PrmErrno = 1015"},
      {3, PRM_E_NO_MEMORY, "PrmErrno = 1013"},
  };
  for (const Case& k : cases) {
    // Without this, text left from the previous case could satisfy the trace checks of the next
    // one.
    trace.clear();
    prm_.refuseWith = k.refuse;
    PBContainer* c = Message(3);
    pbs_send(group_, k.node, c);
    pbs_NACK_this(k.node, c, UnknownGroup);
    pbs_send_ARQ(group_, k.node, kPB_ARQ);
    EXPECT_EQ(PBPendingMessage::Count(), 0) << k.node;
    EXPECT_EQ(PBPrmResultTarget::Count(), 0) << k.node;
    EXPECT_EQ(c->refcount(), 1) << k.node;
    EXPECT_TRUE(trace.has(std::string("PrmSentTo() failed with rc = -1, ") + k.text)) << k.node;
    EXPECT_TRUE(trace.has(std::string("PrmSendTo() failed with rc = -1, ") + k.text)) << k.node;
    // The library never took these sends, so dropping their records must not ask it to withdraw
    // anything.
    EXPECT_TRUE(prm_.purged.empty());
    c->decRef();
  }
  // A refused submission: no tracker; the retransmission gives it up.
  prm_.refuseWith = PRM_E_NO_MEMORY;
  PBContainer* c = Message(3);
  pbs_submit(group_, c);
  EXPECT_EQ(group_->pendingType1Tracker, nullptr);
  EXPECT_EQ(PBPrmResultTarget::Count(), 0);
  ASSERT_NE(group_->retransmissionTimer, nullptr);
  // refuseWith is still set, so the copy due after 10 s is refused as well. That second refusal
  // makes the group drop the container and its timer, which leaves the test's reference alone.
  Advance(10);
  EXPECT_EQ(group_->pendingType1, nullptr);
  EXPECT_EQ(group_->retransmissionTimer, nullptr);
  EXPECT_EQ(c->refcount(), 1);
  c->decRef();
}

TEST_F(Sends, SubmitSendsOneAtATimeAndRetransmits) {
  FrameTrace trace(TRACE_FYI);
  PBContainer* first = Message(4);
  PBContainer* second = Message(4);
  pbs_submit(group_, first);
  pbs_submit(group_, second);
  ASSERT_EQ(prm_.sent.size(), 1u);
  // A copy, not a reference: the retransmissions below append to prm_.sent, which may move its
  // elements, and s is still needed afterwards.
  const Sent s = prm_.sent[0];
  EXPECT_EQ(s.nodes, std::vector<int>{3});  // the GL
  EXPECT_EQ(s.options, kPbsDatagram);
  EXPECT_EQ(s.header().ackFlag, kPBSubmitted);
  EXPECT_EQ(group_->pendingType1, first);
  ASSERT_NE(group_->pendingType1Tracker, nullptr);
  EXPECT_EQ(group_->pendingType1Tracker->Container(), first);
  // The second submission was neither sent nor kept, because the first still occupies
  // pendingType1.
  EXPECT_EQ(second->refcount(), 1);
  // Unanswered: a copy every 10 s, each tracked by a new registered tracker.
  PBPendingType1* older = group_->pendingType1Tracker;
  Advance(9);
  EXPECT_EQ(prm_.sent.size(), 1u);
  Advance(1);
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[1].wire, s.wire);
  EXPECT_TRUE(trace.has("Sent node 3 another copy of Container at "));
  ASSERT_NE(group_->pendingType1Tracker, older);
  // The older tracker's result does not clear the newer registration.
  PBPendingType1* newer = group_->pendingType1Tracker;
  // The first copy's tracker ends while the second copy's is registered. Its clean-up may clear
  // the group's pointer only when that pointer names itself, otherwise the live tracker would be
  // lost to the group.
  Finish(s);
  Advance(0);
  EXPECT_EQ(group_->pendingType1Tracker, newer);
  Advance(10);
  EXPECT_EQ(prm_.sent.size(), 3u);
  second->decRef();
  first->decRef();
  EXPECT_EQ(first->refcount(), 3);  // pendingType1 and two unfinished trackers
  Finish(prm_.sent[1]);
  Finish(prm_.sent[2]);
  Advance(0);
  EXPECT_EQ(group_->pendingType1Tracker, nullptr);
  // The last reference is pendingType1: results from the library end the trackers but do not count
  // as an answer to the submission.
  EXPECT_EQ(first->refcount(), 1);
}

TEST_F(Sends, SubmitDuringRecovery) {
  FrameTrace trace(TRACE_FYI);
  PBContainer* c = Message(2);
  group_->groupIsInRecovery = 1;
  pbs_submit(group_, c);  // a member keeps it for after the recovery
  EXPECT_TRUE(prm_.sent.empty());
  EXPECT_EQ(group_->pendingType1, c);
  EXPECT_EQ(group_->retransmissionTimer, nullptr);
  // The group now holds the container through pendingType1, so it outlives the test's reference.
  c->decRef();
  PBContainer* d = Message(2);
  ns_->groupIsInRecovery = 1;  // this node leads the name server's group
  pbs_submit(ns_, d);
  EXPECT_EQ(ns_->pendingType1, nullptr);
  EXPECT_EQ(d->refcount(), 1);
  EXPECT_TRUE(trace.has("Ignored submitted message, as we are a recovering GL"));
  d->decRef();
}

TEST_F(Sends, StickySubmit) {
  FrameTrace trace(TRACE_FYI);
  PBContainer* c = Message(2);
  pbs_sticky_submit(group_, c, 0);
  // Submitting the same container again sends it again but adds no second cache entry: two sends,
  // one element.
  pbs_sticky_submit(group_, c, 1);
  EXPECT_EQ(group_->stickyCache.numberOfElements(), 1);
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[0].header().ackFlag, kPBSticky);
  EXPECT_EQ(prm_.sent[0].options, 0u);
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{3});
  EXPECT_EQ(PBPendingMessage::CountFor(3), 2);
  pbs_cancel_sticky_submit(group_, c);
  EXPECT_EQ(group_->stickyCache.numberOfElements(), 0);
  ns_->groupIsInRecovery = 1;
  pbs_sticky_submit(ns_, c, 0);
  EXPECT_EQ(ns_->stickyCache.numberOfElements(), 0);
  // The count is still 2, so neither the cancellation nor the submission ignored during recovery
  // sent anything.
  EXPECT_EQ(prm_.sent.size(), 2u);
  EXPECT_TRUE(trace.has("Ignored sticky message, as we are a recovering GL"));
  c->decRef();
}

TEST_F(Sends, NackCarriesTheRefusedHeader) {
  FrameTrace trace(TRACE_ERROR | TRACE_FYI);
  PBContainer* refused = Message(3, kPB_MG_BCAST);
  PBMessageHeader* r = refused->header();
  // These ids differ from the domain 1.1 and from the groups of this fixture, so finding them in
  // the NACK shows they were taken from the refused message.
  r->setDomain(NodeId{7, SequenceNum(8)});
  r->setGroup(GroupId{9, SequenceNum(10)});
  r->hwm = 0xFFFF;
  r->lwm = 11;
  r->ackFlag = 2;
  r->mgMessageType = 6;
  pbs_NACK_this(4, refused, UnknownGroup);
  ASSERT_EQ(prm_.sent.size(), 1u);
  const Sent& s = prm_.sent[0];
  EXPECT_EQ(s.options, kPbsDatagram);
  // 16 bytes of header and 20 of payload: a 4-byte reason followed by the 16-byte header of the
  // refused message. The offsets read below count from the start of the payload.
  ASSERT_EQ(s.wire.size(), 36u);
  EXPECT_EQ(s.header().messageType, kPB_NACK);
  EXPECT_EQ(s.header().domain(), r->domain());
  EXPECT_EQ(s.header().group(), r->group());
  EXPECT_EQ(s.header().hwm, 0xFFFF);
  EXPECT_EQ(s.header().ackFlag, 2);
  EXPECT_EQ(s.header().mgMessageType, 6);
  uint32_t reason;
  uint16_t hwm;
  // The fields are copied out because a position inside a character buffer need not be aligned for
  // a wider integer.
  std::memcpy(&reason, s.wire.data() + 16, 4);
  std::memcpy(&hwm, s.wire.data() + 16 + 12, 2);
  EXPECT_EQ(reason, 2u);
  EXPECT_EQ(hwm, 0xFFFF);
  EXPECT_EQ(static_cast<uint8_t>(s.wire[16 + 17]), kPB_MG_BCAST);
  EXPECT_TRUE(trace.has("Sent node 4 a NACK in Container at "));
  EXPECT_EQ(PBPendingMessage::CountFor(4), 1);
  Finish(s);
  Advance(0);
  EXPECT_EQ(PBPendingMessage::Count(), 0);
  // A refused ACK is not NACKed, except for an unknown code level, whose
  // NACK names the grovel group.
  r->messageType = kPB_ACK;
  pbs_NACK_this(4, refused, ImAPotatoe);
  EXPECT_EQ(prm_.sent.size(), 1u);
  EXPECT_TRUE(trace.has("Asked to nack a NACK -- ignoring request"));
  pbs_NACK_this(4, refused, UnknownCodeLevel);
  ASSERT_EQ(prm_.sent.size(), 2u);
  EXPECT_EQ(prm_.sent[1].header().group(), grovel_->gid);
  EXPECT_EQ(prm_.sent[1].header().domain(), grovel_->domainId);
  refused->decRef();
}

TEST_F(Sends, ArqListsTheMessagesHeldOutOfOrder) {
  group_->HWM = SequenceNum(4);
  pbs_send_ARQ(group_, 3, kPB_ARQ);
  ASSERT_EQ(prm_.sent.size(), 1u);
  // Nothing is held out of order yet, so the request is a bare header and its hwm of 4 says all
  // there is to say.
  EXPECT_EQ(prm_.sent[0].wire.size(), 16u);
  EXPECT_EQ(prm_.sent[0].header().ackFlag, kPBNoAck);
  EXPECT_EQ(prm_.sent[0].header().messageType, kPB_ARQ);
  EXPECT_EQ(prm_.sent[0].header().hwm, 4);
  // Message 5 is missing while 6 and 7 are held. They go in as 7, 6 and must be listed as 6, 7,
  // two bytes each. The cache takes over each container's only reference, so there is no decRef
  // here.
  for (uint16_t seq : {7, 6}) group_->outOfOrderCache.append(SequenceNum(seq), Message(0));
  pbs_send_ARQ(group_, 3, kPB_GIME);
  ASSERT_EQ(prm_.sent.size(), 2u);
  const std::string p = prm_.sent[1].payload();
  ASSERT_EQ(p.size(), 4u);
  uint16_t a, b;
  std::memcpy(&a, p.data(), 2);
  std::memcpy(&b, p.data() + 2, 2);
  EXPECT_EQ(a, 6);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(prm_.sent[1].header().messageType, kPB_GIME);
  // Both trackers live until their results.
  EXPECT_EQ(PBPrmResultTarget::Count(), 2);
  Finish(prm_.sent[0]);
  Finish(prm_.sent[1]);
  Advance(0);
  EXPECT_EQ(PBPrmResultTarget::Count(), 0);
}

TEST_F(Sends, PurgeNodeWithdrawsWhatTheLibraryHolds) {
  PBContainer* c = Message(1);
  PBPendingMessage::PurgeNode(3);  // no list: nothing
  EXPECT_TRUE(prm_.purged.empty());
  pbs_send(group_, 3, c);
  pbs_send(group_, 3, c);
  pbs_send(group_, 4, c);
  Finish(prm_.sent[1]);  // its job is queued
  PBPendingMessage::PurgeNode(3);
  // Only the first send is withdrawn. The second was already reported finished, so its record and
  // queued job are simply deleted, and the send to node 4 is left alone.
  EXPECT_EQ(prm_.purged, std::vector<int>{prm_.sent[0].handle});
  EXPECT_EQ(PBPendingMessage::CountFor(3), 0);
  EXPECT_EQ(PBPendingMessage::CountFor(4), 1);
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);  // the job went too
  // One reference is the test's, the other belongs to the record for node 4.
  EXPECT_EQ(c->refcount(), 2);
  c->decRef();
}

// Records leave their node's list in whatever order their results come;
// a purge then withdraws exactly the ones still in the library.
TEST_F(Sends, PendingRecordsFinishInAnyOrderThenPurge) {
  PBContainer* c = Message(1);
  for (int i = 0; i < 6; ++i) pbs_send(group_, 3, c);
  pbs_send(group_, 4, c);
  // Sends 0 to 5 went to node 3 and send 6 to node 4. Ending 4, 0 and 2 takes records from the
  // front and from inside the list and leaves 1, 3 and 5.
  for (int i : {4, 0, 2}) Finish(prm_.sent[i]);
  Advance(0);
  EXPECT_EQ(PBPendingMessage::CountFor(3), 3);
  EXPECT_EQ(PBPendingMessage::CountFor(4), 1);
  Finish(prm_.sent[5]);
  Advance(0);
  PBPendingMessage::PurgeNode(3);
  // Send 5 has finished too, so 1 and 3 remain, and they are withdrawn in the order they were
  // sent.
  EXPECT_EQ(prm_.purged, (std::vector<int>{prm_.sent[1].handle, prm_.sent[3].handle}));
  EXPECT_EQ(PBPendingMessage::CountFor(3), 0);
  // The node's list is made afresh for the next send.
  pbs_send(group_, 3, c);
  EXPECT_EQ(PBPendingMessage::CountFor(3), 1);
  Finish(prm_.sent.back());
  Finish(prm_.sent[6]);
  Advance(0);
  EXPECT_EQ(PBPendingMessage::Count(), 0);
  EXPECT_EQ(c->refcount(), 1);
  c->decRef();
}

// A tracker deleted before its result withdraws the send; one whose result
// is queued deletes the job instead.
TEST_F(Sends, TrackerDeletedEarly) {
  PBContainer* c = Message(1);
  // A tracker has its handle as soon as it is constructed, so it can be tested here without any
  // send.
  auto* inLibrary = new PBPrmTrackingObject(c);
  const int handle = inLibrary->Handle();
  delete inLibrary;
  EXPECT_EQ(prm_.purged, std::vector<int>{handle});
  auto* finished = new PBPrmTrackingObject(c);
  pbs_prm_callback(PrmResult{3, finished->Handle(), 0, 0, 0});
  delete finished;
  // Still the one purge from the first tracker: the second had its result, so there was nothing
  // left to withdraw.
  EXPECT_EQ(prm_.purged.size(), 1u);
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  EXPECT_EQ(c->refcount(), 1);
  c->decRef();
}

// A group destroyed with a submission outstanding leaves no job on it; the
// tracker's late result touches no group.
TEST_F(Sends, DestroyedGroupLeavesNothingBehind) {
  PBContainer* c = Message(1);
  pbs_submit(group_, c);
  ASSERT_NE(group_->retransmissionTimer, nullptr);
  const Sent s = prm_.sent[0];
  delete group_;
  // Deleting the group early leaves this pointer dangling, so it is cleared.
  group_ = nullptr;
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  Finish(s);
  Advance(0);
  EXPECT_EQ(PBPrmResultTarget::Count(), 0);
  // The group's hold on the submission went with the group and the tracker's went with its late
  // result.
  EXPECT_EQ(c->refcount(), 1);
  c->decRef();
}

}  // namespace
