// The voting protocol base against a group whose answers the test sets: the
// one-node skeleton (approve, continue, reject), validity and delayed
// errors, token arithmetic, printing and the error tables; and the vote
// record and the daemon message object it builds on.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "SDaemonMessage.h"
#include "SGroupAttributes.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppNotice.h"
#include "SVProtocol.h"
#include "SVSuppMember.h"
#include "SVote.h"
#include "supp_seam_support.h"
#include "trace_capture.h"

namespace {

// A group name as a join request carries it: a 32-byte field.
constexpr char kName[32] = "g1";

// Every level the tests read, function entries left out.
constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3;

// The group of the protocol: its token, role and local members as the test
// sets them, and when it was asked to run its next protocol.
class TestGroup : public SGroup {
 public:
  // Token 100/40 is the base of the expected values below: a completed one-phase protocol moves it
  // to 101/41. Starting as leader matters too, because a voting protocol does not go on when
  // weAreGL is FALSE.
  TestGroup() {
    protocolToken = SProtocolToken(SequenceNum(100), 40);
    weAreGL = TRUE;
  }
  void EstablishDelayedProtocol(int seconds) override { delayedSeconds = seconds; }
  void WriteName(TraceStream& ts) override { ts << "g1"; }

  // This callback carries no node, so 0xFFFF stands in and the record reads "leader 65535".
  void HandleGroupLeadership() override { Handled("leader", 0xFFFF); }
  void HandleMetaGroupInsertDone(NodeNum node) override { Handled("insert", node); }
  void HandleMetaGroupDelete(NodeNum node) override { Handled("delete", node); }
  // Records each callback as text, so one vector shows both kind and order. The size is compared
  // after the push, so it is at least 1 here and an appendAt of 0 never matches. The new message
  // needs no variable, because its constructor puts it in this group's incoming queue, in the
  // middle of the read that is calling us.
  void Handled(const std::string& what, NodeNum node) {
    handled.push_back(what + " " + std::to_string(node));
    if (appendAt == static_cast<int>(handled.size()))
      new SDaemonMessage(this, ::kMetaGroupDeleteMsg, 99);
  }
  SDaemonMessage* IncomingHead() const { return messageQueueHead; }
  SDaemonMessage* FutureHead() const { return futureQueueHead; }
  int Queued() const { return queuedMessages; }
  int FutureQueued() const { return futureQueued; }
  int FutureCumulative() const { return futureCumulative; }

  std::vector<std::string> handled;
  int appendAt = 0;  // after that many handled, one more callback joins

  void SetToken(const SProtocolToken& t) { protocolToken = t; }
  void SetGL(Boolean gl) { weAreGL = gl; }
  void SetLocalSubscribers(int n) { subscriberCount = n; }

  // Stays -1 until the group is asked, which tells "not asked" from a request with 0 seconds.
  int delayedSeconds = -1;
};

// What the protocol asks of its group beyond the group's own operations.
class ProtocolSeam : public ScopedProductSeam {
 public:
  int nodes = 1;
  SGroupAttributes* attributes = nullptr;
  std::vector<std::string> asked;
  std::vector<ESSuppNoticeTypes> notices;
  std::vector<Boolean> broadcasts;  // ackType2 of each
  std::string storedValue;
  std::unique_ptr<SStateValue> current;
  // -1 means that no broadcast was sent, or that one was sent without a message.
  int lastBroadcastType = -1;
  int dropped = 0;

  int NumberOfNodes(SGroup*) override { return nodes; }
  void MergeInserteeNodes(SGroup*) override { asked.push_back("MergeInsertee"); }
  void SendBroadcast(SGroup*, SDaemonMessage* m, Boolean ack2) override {
    broadcasts.push_back(ack2);
    lastBroadcastType = m != nullptr ? m->GetType() : -1;
  }
  // Takes over the value: current deletes it at the next store or with the seam. The protocol must
  // therefore let go of its own pointer, or the value would be deleted twice. The bytes are copied
  // by length, so no terminating zero is needed.
  void StoreNewStateValue(SGroup*, SStateValue* value, Boolean) override {
    storedValue.assign(reinterpret_cast<const char*>(value->Data()), value->Length());
    current.reset(value);
  }
  void SendLocalNotification(SGroup*, SSuppNotice* n) override {
    notices.push_back(n->NoticeType());
  }
  void SendSubscriberNotification(SGroup*, SSuppNotice*) override {
    asked.push_back("Subscribers");
  }
  void SendLocalProtocol(SGroup*, SVProtocol*) override { asked.push_back("SendLocalProtocol"); }
  void ClearLocalProtocol(SGroup*, SVProtocol*) override { asked.push_back("ClearLocalProtocol"); }
  SGroupAttributes* GroupAttributes(SGroup*) override { return attributes; }
  void CountDroppedProtocol(SGroup*) override { ++dropped; }
};

// A plain protocol of the given kind (a join's request type).
class TestProtocol : public SVProtocol {
 public:
  // With phases 1 the protocol decides without a vote; with 2 it takes the voting path. The number
  // is not the count of phases run, as one test drives three phases with 2.
  TestProtocol(SGroup* group, int16_t phases, SVSuppMember* proposer = nullptr,
               SSuppContainer* request = nullptr)
      : SVProtocol(Join, group, proposer, request) {
    SetNumberPhases(phases);
  }
  int GetRequestType() override { return kRequestJoin; }
  using SVProtocol::Approved;
  using SVProtocol::Rejected;
};

// A local member that keeps the notices it is sent.
class LocalMember : public SVSuppMember {
 public:
  explicit LocalMember(SGroup* group) : SVSuppMember(5, nullptr, 1, nullptr, 1, group, nullptr) {
    local = TRUE;
  }
  void SupplicantFailed() override {}
  Boolean NodeFailed(Boolean, Boolean) override { return FALSE; }
  // Copies type and body during the call, so a test can read them whatever becomes of the notice.
  // Entry i of types belongs to entry i of bodies.
  void SendMessage(SSuppNotice* n) override {
    types.push_back(n->NoticeType());
    bodies.emplace_back(n->Body(), n->Body() + n->BodyLength());
  }
  void WriteShort(TraceStream& ts) override { ts << "[member 5]"; }
  void SetStatus(uint32_t s) { status = s; }
  void SetLast(SVProtocol* p) { lastRequest = p; }

  std::vector<ESSuppNoticeTypes> types;
  std::vector<std::vector<uint8_t>> bodies;
};

// Reads a little-endian 32-bit word, so the bytes 10 00 00 00 in hex give 16. The top byte is cast
// before the shift because a value of 0x80 or more would not fit a signed int. The caller must
// make sure that four bytes exist from at onwards.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The trace is declared first, so it is already capturing while the seam and the group are built
// and still there when they go. Each test gets new objects and so starts again at token 100/40
// with one node.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() : trace_(kLevels), group_(&groupObject_) {}
  // Searches all text since the capture began or was last cleared, so an earlier message can
  // satisfy a later check. Call trace_.clear() first when that matters.
  bool Logged(const std::string& s) const { return trace_.text().find(s) != std::string::npos; }

  TraceCapture trace_;
  ProtocolSeam seam_;
  TestGroup groupObject_;
  TestGroup* group_;
};

TEST_F(ProtocolTest, OnePhaseInOneNodeGroupCompletesWithoutBroadcast) {
  // One local subscriber gives the notice a recipient. With none, no notice is built at all, as
  // the next test shows.
  group_->SetLocalSubscribers(1);
  TestProtocol p(group_, 1);
  EXPECT_EQ(p.GetState(), Unsubmitted);
  // The protocol takes the group's token when it is constructed, not when it executes; the
  // outdated-token test depends on this.
  EXPECT_EQ(*p.GetProtocolToken(), SProtocolToken(SequenceNum(100), 40));
  p.Execute();
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
  EXPECT_TRUE(p.GetState() & ExecutingPostBroadcast);
  EXPECT_TRUE(p.IsCompleted());
  EXPECT_EQ(p.GetSummaryCode(), 1);
  EXPECT_TRUE(seam_.broadcasts.empty());
  // Sequence and count advance by one; the group takes the token.
  EXPECT_EQ(group_->ProtocolToken(), SProtocolToken(SequenceNum(101), 41));
  EXPECT_EQ(seam_.notices, std::vector<ESSuppNoticeTypes>{kNoticeApproved});
  EXPECT_EQ(seam_.asked, (std::vector<std::string>{"MergeInsertee", "Subscribers"}));
  // The group was asked to go on with its next protocol at once: 0 replaced the initial -1.
  EXPECT_EQ(group_->delayedSeconds, 0);
  ASSERT_NE(p.GetNotice(), nullptr);
  // Executing a completed protocol does nothing more.
  seam_.asked.clear();
  p.Execute();
  EXPECT_TRUE(seam_.asked.empty());
}

TEST_F(ProtocolTest, NoRecipientsNoNotice) {
  TestProtocol p(group_, 1);
  p.Execute();
  EXPECT_TRUE(p.IsCompleted());
  EXPECT_TRUE(seam_.notices.empty());
  EXPECT_EQ(p.GetNotice(), nullptr);
}

// With one node there is no broadcast to wait for, so a single Execute runs through to the voting
// state. Nobody local can vote, yet the protocol must not stall, so a vote is submitted for the
// node while the outcome stays open.
TEST_F(ProtocolTest, NPhaseInOneNodeGroupWithoutVotersSubmitsTheDummyVote) {
  // The reject vote given here is the group's default, which the protocol picks up during Execute
  // because it has none of its own.
  SGroupAttributes attributes(0, 2, 1, SVote::kRejectVote, 0, 0, 0, kName, nullptr, 1, 148, 1);
  seam_.attributes = &attributes;
  TestProtocol p(group_, 2);
  p.Execute();
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Continuing);
  EXPECT_TRUE(p.GetState() & ExecutingNeedsVotes);
  EXPECT_TRUE(p.VoteSubmitted());
  EXPECT_FALSE(p.IsDecided());
  EXPECT_EQ(p.GetDefaultVote(), SVote::kRejectVote);
  // Only the count advances for a phase, and the aggregate vote follows.
  EXPECT_EQ(*p.GetProtocolToken(), SProtocolToken(SequenceNum(100), 41));
  EXPECT_EQ(p.Vote().GetProtocolToken(), *p.GetProtocolToken());
  // The group keeps its old token while votes are outstanding and takes the protocol's only on
  // completion.
  EXPECT_EQ(group_->ProtocolToken(), SProtocolToken(SequenceNum(100), 40));
  EXPECT_EQ(seam_.asked, (std::vector<std::string>{"MergeInsertee", "SendLocalProtocol"}));
  // Waiting for votes: Execute does nothing.
  seam_.asked.clear();
  p.Execute();
  EXPECT_TRUE(seam_.asked.empty());
}

TEST_F(ProtocolTest, AProtocolsOwnDefaultVoteIsKept) {
  SGroupAttributes attributes(0, 2, 1, SVote::kRejectVote, 0, 0, 0, kName, nullptr, 1, 148, 1);
  seam_.attributes = &attributes;
  TestProtocol p(group_, 2);
  // Set before Execute, which would otherwise take the reject vote from the group's attributes.
  p.SetDefaultVote(SVote::kApproveVote);
  p.Execute();
  EXPECT_EQ(p.GetDefaultVote(), SVote::kApproveVote);
}

// The count goes from 40 to 41, 42 and 43 over the three phases while the sequence stays at 100.
// The approval then adds one to both, giving 101/44.
TEST_F(ProtocolTest, ThreePhasesThenApprovalEndsAtSequencePlusOneCountPlusFour) {
  TestProtocol p(group_, 2);
  for (int phase = 1; phase <= 3; ++phase) {
    p.SetThisPhase(phase);
    // KeepState takes the flags that stay, so the complement clears these three. Without this, the
    // flags left by the previous phase would make the next Execute return without doing anything,
    // and the count would stop at 41.
    p.KeepState(~(ExecutingPostBroadcast | ExecutingNeedsVotes | ExecutingVoteSubmitted));
    p.Execute();
  }
  EXPECT_EQ(*p.GetProtocolToken(), SProtocolToken(SequenceNum(100), 43));
  p.KeepState(~(ExecutingPostBroadcast | ExecutingNeedsVotes | ExecutingVoteSubmitted));
  // Called directly in place of a vote count that ends in approval; the using declaration in
  // TestProtocol makes it reachable.
  p.Approved();
  EXPECT_TRUE(p.IsCompleted());
  EXPECT_EQ(group_->ProtocolToken(), SProtocolToken(SequenceNum(101), 44));
  EXPECT_EQ(seam_.asked.back(), "ClearLocalProtocol");
}

// A rejection uses up a sequence number just as an approval does: the phase takes 100/40 to 100/41
// and the rejection takes it to 101/42. Local members hear of it, but subscribers are not told,
// since nothing in the group changed.
TEST_F(ProtocolTest, RejectionCompletesAndNotifiesRejected) {
  group_->SetLocalSubscribers(2);
  TestProtocol p(group_, 2);
  p.Execute();
  p.KeepState(~(ExecutingPostBroadcast | ExecutingNeedsVotes | ExecutingVoteSubmitted));
  p.Rejected();
  EXPECT_TRUE(p.IsCompleted());
  EXPECT_EQ(seam_.notices.back(), kNoticeRejected);
  EXPECT_EQ(group_->ProtocolToken(), SProtocolToken(SequenceNum(101), 42));
  EXPECT_EQ(std::count(seam_.asked.begin(), seam_.asked.end(), "Subscribers"), 0);
}

// With more than one node, Execute stops after sending and the protocol goes on only when its own
// broadcast comes back. The one-phase broadcast is sent with ack2 FALSE, the first broadcast of a
// voting protocol with TRUE. Both protocols can use one group here because neither completes, so
// the group's token does not move.
TEST_F(ProtocolTest, SeveralNodesBroadcastInsteadOfCompleting) {
  seam_.nodes = 3;
  TestProtocol one(group_, 1);
  one.Execute();
  EXPECT_FALSE(one.IsCompleted());
  EXPECT_TRUE(one.GetState() & ExecutingPostBroadcast);
  EXPECT_EQ(seam_.broadcasts, std::vector<Boolean>{FALSE});
  EXPECT_EQ(seam_.lastBroadcastType, kOnePhaseBcastMsg);

  TestProtocol n(group_, 2);
  n.Execute();
  EXPECT_EQ(seam_.broadcasts.back(), TRUE);
  EXPECT_EQ(seam_.lastBroadcastType, kFirstPhaseBcastMsg);
  // The broadcast arrives back: the local vote starts.
  n.ExecutePostBroadcast();
  EXPECT_TRUE(n.GetState() & ExecutingNeedsVotes);
}

// The refusal comes before any change: the token is not advanced and no post-broadcast state is
// entered.
TEST_F(ProtocolTest, NotTheLeaderOnlyLogsContinuing) {
  group_->SetGL(FALSE);
  TestProtocol p(group_, 2);
  p.Execute();
  EXPECT_TRUE(Logged("Cannot deal with continuing protocol if not GL!"));
  EXPECT_EQ(*p.GetProtocolToken(), SProtocolToken(SequenceNum(100), 40));
  EXPECT_FALSE(p.GetState() & ExecutingPostBroadcast);
}

TEST_F(ProtocolTest, ProviderMessageIsDeliveredOnce) {
  group_->SetLocalSubscribers(1);
  // Two nodes make Execute stop at the broadcast, so the message can be seen still attached. With
  // one node the post-broadcast step would follow inside Execute.
  seam_.nodes = 2;
  TestProtocol p(group_, 2);
  p.SetProviderMessage(new SProviderMessage("hello"));
  p.Execute();
  EXPECT_EQ(p.ProviderMessageLength(), 5u);
  p.ExecutePostBroadcast();
  // The message is gone from the protocol after delivery, so a later phase cannot deliver it
  // again, and the length of a missing message reads as 0.
  EXPECT_EQ(p.GetProviderMessage(), nullptr);
  EXPECT_EQ(p.ProviderMessageLength(), 0u);
}

TEST_F(ProtocolTest, ApprovedProposedStateGoesToTheGroup) {
  group_->SetLocalSubscribers(1);
  TestProtocol p(group_, 1);
  p.SetProposedState(new SStateValue("new-state"));
  p.Execute();
  EXPECT_EQ(seam_.storedValue, "new-state");
  // The value now belongs to the receiver of StoreNewStateValue, so the protocol must no longer
  // point to it.
  EXPECT_EQ(p.GetProposedState(), nullptr);
  ASSERT_NE(p.GetNotice(), nullptr);
}

// The protocol is made at 100/40 and the group then moves to 101/41, as it would if another
// protocol completed in between. IsProtocolValid finds the mismatch and records the error;
// ProtocolIsInvalid then sends the notice, cuts both links between protocol and proposer, and
// counts the drop. The two calls must come in this order, since the second reports the error set
// by the first.
TEST_F(ProtocolTest, OutdatedTokenAnswersTheProposerWithCollide) {
  LocalMember proposer(group_);
  TestProtocol p(group_, 1, &proposer);
  proposer.SetLast(&p);
  group_->SetToken(SProtocolToken(SequenceNum(101), 41));
  EXPECT_FALSE(p.IsProtocolValid());
  EXPECT_EQ(p.GetError(), kOutdatedSequence);
  EXPECT_TRUE(p.GetState() & InError);
  EXPECT_TRUE(Logged("Protocol is in error with  [Outdated sequence number]"));
  p.ProtocolIsInvalid();
  // Asserted rather than expected, because the next line reads bodies[0].
  ASSERT_EQ(proposer.types, std::vector<ESSuppNoticeTypes>{kNoticeDelayedError});
  // 16 is what DelayedErrorCode gives for error 4, the outdated sequence; the notice carries this
  // return code and not the internal error number.
  EXPECT_EQ(Word(proposer.bodies[0], 12), 16u);  // GVK_COLLIDE
  EXPECT_EQ(p.GetProposer(), nullptr);
  EXPECT_EQ(proposer.GetLastRequest(), nullptr);
  EXPECT_EQ(seam_.dropped, 1);
}

// A failed member cannot receive anything, so the notice is left out, but the rest of the clean-up
// must still happen: the link to the proposer is cut and the drop is counted.
TEST_F(ProtocolTest, GoneProposerGetsNoNoticeButIsDisowned) {
  LocalMember proposer(group_);
  proposer.SetStatus(MemberFailed);
  TestProtocol p(group_, 1, &proposer);
  p.SetError(kProposerDied);
  EXPECT_FALSE(p.IsProtocolValid());
  p.ProtocolIsInvalid();
  EXPECT_TRUE(proposer.types.empty());
  EXPECT_EQ(p.GetProposer(), nullptr);
  EXPECT_EQ(seam_.dropped, 1);
}

TEST_F(ProtocolTest, WithoutAGroupTheWildCardToken) {
  TestProtocol p(nullptr, 1);
  EXPECT_EQ(*p.GetProtocolToken(), wildCardProtocolToken);
  EXPECT_EQ(wildCardProtocolToken.Sequence().value(), 65000);
  // Count is signed and this value lies above INT32_MAX, so it is compared as unsigned.
  EXPECT_EQ(static_cast<uint32_t>(wildCardProtocolToken.Count()), 0xFEEDBEEFu);
}

TEST_F(ProtocolTest, WriteStateNamesFlagsInTableOrder) {
  TestProtocol p(group_, 2);
  // Continuing is given before ExecutingNeedsVotes but printed after it: the output order comes
  // from the name table, not from the caller.
  p.SetState(Executing | ESVProtocolState::Continuing | ExecutingNeedsVotes);
  trace_.clear();
  gTraceStream << TRACE_LOCATION << TRACE_FYI;
  p.WriteState(gTraceStream);
  gTraceStream << endl;
  EXPECT_TRUE(Logged(" state[Executing+ExecutingNeedsVotes+Continuing]"));
}

TEST_F(ProtocolTest, BaseVersionsOfDerivedOperationsLogAndDoNothing) {
  TestProtocol p(group_, 1);
  char buf[8] = {};
  // Getting buf back unchanged, not a pointer further on, says that no bytes were filled in.
  EXPECT_EQ(p.FillChangingProviders(1, 4, buf, TRUE), buf);
  EXPECT_EQ(p.FillExpelInfo(1, buf), buf);
  EXPECT_EQ(p.AppendChangingMember(nullptr), 0);
  EXPECT_EQ(p.GetExpelFlag(), nullptr);
  EXPECT_TRUE(Logged("In base SVProtocol::FillChangingProviders!  Should not be here."));
  EXPECT_TRUE(Logged("Calling base GetExpelFlag in a non-expel protocol!"));
}

TEST_F(ProtocolTest, ObjectCountsBalance) {
  // The counters are shared by the whole test program, so only differences from a snapshot mean
  // anything. The inner block ends the protocol before the counts are read again. The vote count
  // shows that a protocol also destroys the vote it holds.
  const SuppCountPair before = SuppCounted<SVProtocol>::Counts();
  const SuppCountPair votes = SuppCounted<SVote>::Counts();
  { TestProtocol p(group_, 1); }
  EXPECT_EQ(SuppCounted<SVProtocol>::Counts().constructed, before.constructed + 1);
  EXPECT_EQ(SuppCounted<SVProtocol>::Counts().destructed, before.destructed + 1);
  EXPECT_EQ(SuppCounted<SVote>::Counts().destructed, votes.destructed + 1);
}

struct ErrorCase {
  int error;
  int returnCode;
  const char* text;
};

// Return codes are not unique: errors 4 and 6 both give 16, and 7 and 9 both give 6, so only the
// text tells them apart. Error 8 has a code of its own but no text, so it prints like the unknown
// 13.
TEST(ProtocolTables, DelayedErrorCodesAndTexts) {
  const ErrorCase cases[] = {
      {1, 10, "Nonexistent group"},
      {2, 13, "Mismatched attributes"},
      {3, 15, "Duplicate instance number"},
      {4, 16, "Outdated sequence number"},
      {5, 12, "No source provider"},
      {6, 16, "Provider has pending protocol"},
      {7, 6, "Proposer not recognized"},
      {8, 11, "Unknown error code!"},
      {9, 6, "Proposer died"},
      {10, 23, "Unknown provider"},
      {11, 21, "Protocol Not Supported"},
      {12, 4, "Group name too long"},
      {13, 1, "Unknown error code!"},
  };
  for (const ErrorCase& c : cases) {
    // A new capture for each case, so that a text printed by an earlier case cannot satisfy this
    // one.
    TraceCapture trace(kLevels);
    EXPECT_EQ(SVProtocol::DelayedErrorCode(c.error), c.returnCode) << c.error;
    TestProtocol p(nullptr, 1);
    p.SetError(c.error);
    gTraceStream << TRACE_LOCATION << TRACE_FYI;
    p.WriteError(gTraceStream);
    gTraceStream << endl;
    EXPECT_NE(trace.text().find(std::string(" [") + c.text + "]"), std::string::npos) << c.error;
    if (c.error == 13) {
      EXPECT_NE(trace.text().find("Strange protocol error condition"), std::string::npos);
    }
  }
}

// The reasons 1, 2, 16, 32, 64 and 128 are single bits mapped to codes. Reason 4 is not expected
// in a leave: it still yields code 2 but is logged.
TEST(ProtocolTables, LeaveReasonCodes) {
  const std::pair<int, int> cases[] = {{1, 1},  {2, 8},   {16, 2}, {32, 16},
                                       {64, 4}, {128, 0}, {4, 2}};
  for (auto [reason, code] : cases) EXPECT_EQ(SVProtocol::LeaveReasonCode(reason), code) << reason;
  TraceCapture trace(kLevels);
  // Repeats the call from the loop because the capture began only after it; the result was checked
  // there.
  SVProtocol::LeaveReasonCode(4);
  EXPECT_NE(trace.text().find("Shouldn't be sending these as leave reasons!"), std::string::npos);
}

// The sequence wraps from 0xFFFE straight to 0, so 0xFFFF is never reached by advancing, and a
// step of -1 undoes this exactly. The count uses the full signed range and goes from INT32_MAX to
// INT32_MIN.
TEST(ProtocolToken, AdvanceWrapsSequenceAndCount) {
  SProtocolToken t(SequenceNum(0xFFFE), 0x7FFFFFFF);
  t.Advance(1, 1);
  EXPECT_EQ(t.Sequence().value(), 0);
  EXPECT_EQ(t.Count(), INT32_MIN);
  t.Advance(-1, -1);
  EXPECT_EQ(t, SProtocolToken(SequenceNum(0xFFFE), 0x7FFFFFFF));
  EXPECT_NE(t, SProtocolToken(SequenceNum(0xFFFE), 0));
}

TEST(Vote, ResetKeepsFailuresButDropsTimeOuts) {
  TraceCapture trace;
  SProviderId ids[2] = {SProviderId(1, 2, 3, 2, 2), SProviderId(4, 5, 7, 2, 2)};
  int votes[2] = {SVote::kTimeLimitExceeded, SVote::kProviderProcessFailed};
  SVote v(SProtocolToken(SequenceNum(1), 2), ids, votes, 2);
  EXPECT_EQ(v.FailureCapacity(), 8);
  // The time-out adds 0x04 and the process failure 0x10. After the reset only 0x10 is left, so the
  // summary must be rebuilt from the failures that stay.
  EXPECT_EQ(v.GetFailureSummary(), 0x14u);
  v.ResetForNextPhase();
  ASSERT_EQ(v.NumberOfFailures(), 1);
  EXPECT_EQ(v.FailureVote(0), SVote::kProviderProcessFailed);
  // The surviving failure moves from index 1 to 0, and its provider id must move with its vote.
  EXPECT_TRUE(v.FailedProvider(0) == ids[1]);
  EXPECT_EQ(v.GetFailureSummary(), 0x10u);
  EXPECT_EQ(v.NumberOfVoters(), 0);
}

// The lengths decide, not the pointers: "abc" with length 3 becomes a state value, while "ignored"
// with length 0 leaves the vote without a provider message. TakeStateValue hands the value to the
// caller, who must delete it, and the vote then reports that it has none.
TEST(Vote, NormalVoteCopiesValuesAndTakesAreOwned) {
  TraceCapture trace;
  SVote v(SProtocolToken(SequenceNum(1), 2), SVote::kApproveVote, SVote::kRejectVote, 1, 3, "abc",
          0, "ignored");
  EXPECT_TRUE(v.HasStateValue());
  EXPECT_FALSE(v.HasProviderMessage());
  std::unique_ptr<SStateValue> taken(v.TakeStateValue());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Length(), 3u);
  EXPECT_FALSE(v.HasStateValue());
  EXPECT_STREQ(SVote::VoteValueName(-8), "Time limit exceeded");
  EXPECT_STREQ(SVote::VoteValueName(42), "Unknown vote?!?");
}

// Time-outs and dead nodes are filtered out, so the first vote reports nothing. Of the three
// failures in the second vote, only the two process failures arrive, each with reason 16, the same
// value as their 0x10 bit in the summary.
TEST(Vote, ReportsOnlyProcessFailures) {
  TraceCapture trace;
  struct FailureSeam : ScopedProductSeam {
    std::vector<int> reasons;
    void FailedProviders(SGroup*, int count, int* r, SProviderId*) override {
      reasons.assign(r, r + count);
    }
  } seam;
  SProviderId ids[3] = {SProviderId(1, 1, 1, 2, 2), SProviderId(2, 1, 1, 2, 2),
                        SProviderId(3, 1, 1, 2, 2)};
  int none[2] = {SVote::kTimeLimitExceeded, SVote::kNodeDied};
  SVote a(SProtocolToken(), ids, none, 2);
  a.ReportFailedProviders(nullptr);
  EXPECT_TRUE(seam.reasons.empty());
  int some[3] = {SVote::kProviderProcessFailed, SVote::kNodeDied, SVote::kProviderProcessFailed};
  SVote b(SProtocolToken(), ids, some, 3);
  b.ReportFailedProviders(nullptr);
  EXPECT_EQ(seam.reasons, (std::vector<int>{16, 16}));
}

// Three callbacks queued; one more joins while the appendAt-th is handled.
struct QueueCase {
  // With 1, the extra callback joins while two others are still waiting, so the first call reads
  // all 4. With 3, it joins while the last one is being handled, so that call reads 3 and leaves 1
  // for the next call.
  int appendAt;
  int readFirst;   // the first call reads
  int leftQueued;  // and leaves queued
};

TEST_F(ProtocolTest, QueuedCallbacksAreReadInArrivalOrder) {
  for (QueueCase c : {QueueCase{1, 4, 0}, QueueCase{3, 3, 1}}) {
    // Both cases share one group, and appendAt is compared with the size of this record, so it
    // must start empty.
    group_->handled.clear();
    group_->appendAt = c.appendAt;
    new SDaemonMessage(group_, kWeAreGroupLeaderMsg, 0);
    new SDaemonMessage(group_, kMetaGroupInsertDoneMsg, 4);
    new SDaemonMessage(group_, kMetaGroupDeleteMsg, 5);
    EXPECT_EQ(group_->Queued(), 3);
    EXPECT_EQ(SDaemonMessage::ReadQueuedMessages(group_->IncomingHead(), TRUE, FALSE), c.readFirst);
    EXPECT_EQ(group_->Queued(), c.leftQueued);
    EXPECT_EQ(group_->handled[0], "leader 65535");
    EXPECT_EQ(group_->handled[1], "insert 4");
    EXPECT_EQ(group_->handled[2], "delete 5");
    group_->appendAt = 0;
    // In the first case the queue is already empty and the head is null; the call must cope with
    // that and leave the count at 0.
    SDaemonMessage::ReadQueuedMessages(group_->IncomingHead(), TRUE, FALSE);
    EXPECT_EQ(group_->handled.back(), "delete 99");
    EXPECT_EQ(group_->Queued(), 0);
    EXPECT_EQ(group_->IncomingHead(), nullptr);
  }
}

// Type 25 is no known message, and a join request is a known message but not a callback. Both are
// still taken off the queue and counted as read, so a message that cannot be handled does not
// block those behind it.
TEST_F(ProtocolTest, UnknownKindsAreLoggedAndDropped) {
  new SDaemonMessage(group_, static_cast<ESDaemonMsgType>(25), 0);
  new SDaemonMessage(group_, kJoinRequestMsg, 0);
  EXPECT_EQ(SDaemonMessage::ReadQueuedMessages(group_->IncomingHead(), TRUE, FALSE), 2);
  EXPECT_TRUE(Logged("Got unknown message type [25]"));
  EXPECT_TRUE(Logged("Unknown callback message [25]"));
  EXPECT_TRUE(group_->handled.empty());
}

TEST_F(ProtocolTest, FutureCopyTakesOverAndIsReadFromTheFutureQueue) {
  auto* first = new SDaemonMessage(group_, kMetaGroupInsertDoneMsg, 7);
  SDaemonMessage* head = group_->IncomingHead();
  ASSERT_EQ(head, first);
  // Taken out of the incoming queue first, because the message is deleted below and the queue must
  // not keep a pointer to it.
  first->RemoveIncomingMessage();
  auto* copy = new SDaemonMessage(first);
  EXPECT_FALSE(first->OwnsContainer());
  EXPECT_TRUE(copy->OwnsContainer());
  // The container now belongs to the copy, so deleting the original must leave it alone; the copy
  // is still read afterwards.
  delete first;
  EXPECT_TRUE(Logged("Message contents promoted to future.  Do not delete container."));
  EXPECT_EQ(group_->FutureQueued(), 1);
  EXPECT_EQ(group_->FutureCumulative(), 1);
  EXPECT_EQ(SDaemonMessage::ReadQueuedMessages(group_->FutureHead(), TRUE, TRUE), 1);
  EXPECT_EQ(group_->handled, std::vector<std::string>{"insert 7"});
  EXPECT_EQ(group_->FutureQueued(), 0);
  // Counts every message ever put on the future queue, so reading does not lower it, unlike
  // FutureQueued.
  EXPECT_EQ(group_->FutureCumulative(), 1);
}

TEST(DaemonMessage, HeaderFlagsAndPrinters) {
  TraceCapture trace(kLevels);
  SProtocolToken token(SequenceNum(9), 3);
  SDaemonMessage m(kJoinRequestMsg, nullptr, nullptr, &token, nullptr);
  const uint8_t* h = m.HeaderImage();
  EXPECT_EQ(h[2], 2);  // level
  EXPECT_EQ(h[12], 9);
  EXPECT_EQ(h[16], 3);
  m.MessageToGL(TRUE);
  m.MessageBcastType(4);
  // Of 0x91, only 0x10 is left once the leader mark is cleared and the invalid type 5 has been
  // refused.
  EXPECT_EQ(m.HeaderFlags(), 0x91);
  m.MessageToGL(FALSE);
  m.MessageBcastType(5);
  EXPECT_EQ(m.HeaderFlags(), 0x10);
  EXPECT_NE(trace.text().find("Setting invalid bcast type[5]in supp message."), std::string::npos);
  // A type without a name gives null, so a caller has to check before printing it.
  EXPECT_EQ(SDaemonMessage::TypeName(20), nullptr);
  EXPECT_EQ(SDaemonMessage::RequestTypeOf(Join), 1);
  // A result of 0 means that there is no request type. For a responsiveness announcement that is a
  // regular answer; for the unknown 16 it comes with a log line.
  EXPECT_EQ(SDaemonMessage::RequestTypeOf(ResponsivenessAnnouncement), 0);
  EXPECT_EQ(SDaemonMessage::RequestTypeOf(16), 0);
  EXPECT_NE(trace.text().find("Unknown daemon message request type[16]"), std::string::npos);
}

}  // namespace
