// A member daemon's reading of the group leader's protocol broadcasts: each
// payload is built by the broadcast writer on a group leader's group and
// delivered to a member's group, whose protocol objects are then checked.
// Announcements, membership with priming, the value sections, time-out
// providers, the dummy vote of an unprimed member, rejected broadcasts with
// data, unknown request kinds and malformed payloads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SAnnouncementProtocol.h"
#include "SDaemonMessage.h"
#include "SFailureProtocol.h"
#include "SGroupAttributes.h"
#include "SJoinProtocol.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SReflectionProtocol.h"
#include "SStateValue.h"
#include "supp_announce_support.h"
#include "trace_capture.h"

namespace {

using announcetest::Half;
using announcetest::PutHalf;
using announcetest::PutWord;
using announcetest::RecordingSeam;
using announcetest::TestGroup;
using announcetest::Word;

constexpr NodeNum kLeader = 5;
constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3;

SGroupAttributes* Attributes(int16_t phases) {
  char name[32] = "g1";
  return new SGroupAttributes(0, phases, 1, 0, 0, 0, 0, name, nullptr, 1, 148, 1);
}

std::string Text(const STSuppNames* v) {
  return v != nullptr ? std::string(reinterpret_cast<const char*>(v->Data()), v->Length()) : "";
}

// A protocol of the group leader, or the executing protocol of a member,
// that records its runs.
class Proposal : public SVProtocol {
 public:
  Proposal(SGroup* group, ESVProtocolType type = StateValueChange)
      : SVProtocol(type, group, nullptr, nullptr) {}
  int GetRequestType() override { return 5; }
  void Execute() override { ++runs; }
  int runs = 0;
};

// A received message of bytes for group, already off the group's queue, to
// be handed to a handler by the test (which deletes it).
SDaemonMessage* Received(TestGroup* group, const std::vector<uint8_t>& bytes) {
  auto* c = new PBContainer(static_cast<int>(bytes.size()));
  std::memcpy(c->payload(), bytes.data(), bytes.size());
  auto* m = new SDaemonMessage(group, c, nullptr);
  c->decRef();
  m->RemoveIncomingMessage();
  return m;
}

class BroadcastReadTest : public ::testing::Test {
 protected:
  BroadcastReadTest()
      : trace_(kLevels),
        leader_(TRUE, std::unique_ptr<SGroupAttributes>(Attributes(2)).get()),
        member_(FALSE) {
    seam_.nodes = 2;
  }

  // The broadcast of kind that the writer builds on the leader's group for
  // protocol p.
  std::vector<uint8_t> Build(SVProtocol* p, ESDaemonMsgType kind, int contents, int count = 0,
                             int announced = 0) {
    SDaemonMessage m(kind, &leader_, p, p->GetProtocolToken(), p->GetProposer());
    m.CreateProtocolBcast(p->GetType(), contents, p->GetState(), count, announced, 0);
    const auto* at = reinterpret_cast<const uint8_t*>(m.GetContainer()->payload());
    return std::vector<uint8_t>(at, at + m.GetContainer()->payloadLength());
  }
  SVProtocol* Running() { return member_.GetProtocolMgr()->GetExecutingProtocol(); }
  bool Logged(const std::string& line) const {
    return trace_.text().find(line) != std::string::npos;
  }

  TraceCapture trace_;
  RecordingSeam seam_;
  TestGroup leader_;
  TestGroup member_;
};

// A one-phase announcement (request kind 0, contents 0x80) makes the
// member's announcement protocol with the listed providers, reason 4; run
// at once, it tells the local providers and is gone.
TEST_F(BroadcastReadTest, OnePhaseAnnouncementCreatesAndCompletesIt) {
  SProvider* quiet = leader_.Member(7, 4, 13);
  SAnnouncementProtocol announcement(1, &leader_, quiet);
  announcement.Execute();
  ASSERT_EQ(seam_.broadcasts.size(), 1u);
  const std::vector<uint8_t> bytes = seam_.broadcasts[0].payload;
  EXPECT_EQ(Half(bytes, 4), kOnePhaseBcastMsg);
  EXPECT_EQ(Half(bytes, 8), 0);  // request kind: announcement
  EXPECT_EQ(Word(bytes, 48), 0x80u);

  member_.SetLocalMembers(1);
  const SuppCountPair before = SuppCounted<SAnnouncementProtocol>::Counts();
  // The member keeps the protocol while it runs: watch it through the notice.
  EXPECT_EQ(member_.Deliver(bytes, kLeader), 1);
  EXPECT_TRUE(Logged("Protocol one phase bcast received."));
  EXPECT_TRUE(Logged("GL told us to create an announcement protocol!"));
  const SuppCountPair after = SuppCounted<SAnnouncementProtocol>::Counts();
  EXPECT_EQ(after.constructed, before.constructed + 1);
  EXPECT_EQ(after.destructed, before.destructed + 1);
  EXPECT_EQ(Running(), nullptr);
  ASSERT_EQ(seam_.noticeTypes.size(), 1u);
  EXPECT_EQ(seam_.noticeTypes[0], kNoticeAnnouncement);
  const std::vector<uint8_t>& notice = seam_.noticeBodies[0];
  EXPECT_EQ(Word(notice, 8), 0x100u);
  EXPECT_EQ(Word(notice, 12), 1u);
  EXPECT_EQ(Half(notice, 16), 4);
  EXPECT_EQ(Half(notice, 18), 7);
  EXPECT_EQ(member_.GetProtocolMgr()->Counter(SProtocolMgr::kAnnouncementApproved), 1);
}

// The same broadcast read without running: the providers and reasons.
TEST_F(BroadcastReadTest, AnnouncementHoldsTheListedProvidersWithReasonFour) {
  SAnnouncementProtocol announcement(0, &leader_, nullptr);
  for (uint16_t i = 1; i <= 3; ++i) {
    SProviderId id(i, static_cast<NodeNum>(10 + i), static_cast<uint16_t>(2 * i + 1), 2, 2);
    announcement.AppendChangingMember(&id, 8);
  }
  announcement.SetNumberPhases(1);
  announcement.SetSummaryCode(0x40);
  announcement.SetState(ESVProtocolState::Approved | ExecutingPostBroadcast);
  // An announcement's broadcast carries its own providers.
  std::vector<uint8_t> bytes = Build(&announcement, kOnePhaseBcastMsg, 0x80, 0, 3);
  SDaemonMessage* m = Received(&member_, bytes);
  EXPECT_TRUE(m->HandleOnePhaseBroadcast());
  delete m;
  auto* made = dynamic_cast<SAnnouncementProtocol*>(Running());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetType(), ResponsivenessAnnouncement);
  ASSERT_EQ(made->NumberChanging(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(made->ChangingReason(i), 4);
    EXPECT_EQ(made->ChangingId(i).instance, i + 1);
    EXPECT_EQ(made->ChangingId(i).node, 11 + i);
    EXPECT_EQ(made->ChangingId(i).serial, 2 * i + 3);
  }
  EXPECT_EQ(made->GetSummaryCode(), 0x40);
  EXPECT_NE(made->GetState() & ESVProtocolState::Approved, 0);
}

// A first-phase join broadcast with membership and a state value primes an
// unprimed member (current providers, group state value), makes the joiner
// (waiting, not a member yet) the proposer and sets the proposed value read
// right after the membership section.
TEST_F(BroadcastReadTest, MembershipPrimesAndNamesTheJoiner) {
  leader_.Member(5, 1, 3);
  leader_.Member(6, 2, 5);
  leader_.StoreNewStateValue(new SStateValue("abc", 3), FALSE);
  auto* join = new SJoinProtocol(&leader_);
  SProvider* joiner = new SProvider(7, 3, 11, &leader_, TRUE, FALSE, 2, 2);
  join->AppendChangingMember(joiner);
  join->SetProposer(joiner);
  join->SetNumberPhases(2);
  join->SetThisPhase(1);
  join->SetTimeLimit(9);
  join->SetState(ESVProtocolState::Continuing | Executing | ExecutingPostBroadcast);
  join->SetProposedState(new SStateValue("xyz!", 4));
  const std::vector<uint8_t> bytes = Build(join, kFirstPhaseBcastMsg, 0x03, 1);

  member_.SetFlag(kNeedsPriming);
  // The member's join only reads here; its run is not this test's.
  SDaemonMessage* m = Received(&member_, bytes);
  EXPECT_TRUE(m->HandleFirstPhaseBroadcast(TRUE));
  delete m;
  EXPECT_FALSE(member_.Has(kNeedsPriming));
  EXPECT_TRUE(Logged("Grabbed attributes from protocol broadcast."));
  EXPECT_TRUE(Logged("Protocol bcast w/membership. Current/new[2/1] providers."));
  EXPECT_TRUE(Logged("Being primed["));
  EXPECT_EQ(member_.NumberOfProviders(), 2);
  SProviderId first(1, 5, 3, 2, 2);
  SProviderId second(2, 6, 5, 2, 2);
  EXPECT_NE(member_.FindProvider(&first), nullptr);
  EXPECT_NE(member_.FindProvider(&second), nullptr);
  EXPECT_EQ(Text(member_.Value()), "abc");
  ASSERT_NE(member_.GetAttributes(), nullptr);
  EXPECT_EQ(member_.GetAttributes()->membershipPhases, 2);

  auto* made = dynamic_cast<SJoinProtocol*>(Running());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetNumberPhases(), 2);
  EXPECT_EQ(made->GetThisPhase(), 1);
  EXPECT_EQ(made->GetTimeLimit(), 9);
  EXPECT_TRUE(*made->GetProtocolToken() == *join->GetProtocolToken());
  ASSERT_EQ(made->NumberChanging(), 1);
  auto* proposer = dynamic_cast<SProvider*>(made->GetProposer());
  ASSERT_NE(proposer, nullptr);
  EXPECT_TRUE(*proposer->GetProviderId() == *joiner->GetProviderId());
  // The joiner waits for this join: it is no member and starts no join.
  SProviderId joinerId = *joiner->GetProviderId();
  EXPECT_EQ(member_.FindProvider(&joinerId), nullptr);
  EXPECT_EQ(member_.GetProtocolMgr()->UnsentQueue().Count(), 0);
  EXPECT_EQ(Text(made->GetProposedState()), "xyz!");
  // A join that never ran leaves its waiting joiners to the test.
  member_.GetProtocolMgr()->ClearExecutingProtocol();
  delete proposer;
  leader_.GetProtocolMgr()->ClearExecutingProtocol();
  delete joiner;
}

// An unprimed member drops what it cannot follow: after a dummy vote for
// the first phase of an n-phase protocol and for a next phase, without one
// for a one-phase and an approved broadcast.
TEST_F(BroadcastReadTest, UnprimedMemberDummyVotesOnlyInNPhase) {
  struct Case {
    ESDaemonMsgType kind;
    bool dummyVote;
    const char* line;
  };
  const Case cases[] = {
      {kFirstPhaseBcastMsg, true, "Protocol first-phase bcast received, but I am not primed."},
      {kOnePhaseBcastMsg, false, "Protocol first-phase bcast received, but I am not primed."},
      {kNPhaseBcastMsg, true, "Protocol n-phase bcast received, but I am not primed."},
      {kApprovedBcastMsg, false, "Protocol approved bcast received, but I am not primed."},
      {kRejectedBcastMsg, false, "Protocol rejected bcast received, but I am not primed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    trace_.clear();
    TestGroup member(FALSE);
    member.SetFlag(kNeedsPriming);
    const bool first = c.kind == kFirstPhaseBcastMsg || c.kind == kOnePhaseBcastMsg;
    // A later phase finds the protocol executing (a first phase would
    // displace it).
    Proposal* running = first ? nullptr : new Proposal(&member);
    if (running != nullptr) member.GetProtocolMgr()->SetExecutingProtocol(running);
    Proposal p(&leader_, Join);
    p.SetNumberPhases(c.kind == kOnePhaseBcastMsg ? 1 : 2);
    p.SetProposedState(new SStateValue("v", 1));
    EXPECT_EQ(member.Deliver(Build(&p, c.kind, 0x02), kLeader), 1);
    EXPECT_TRUE(Logged(c.line));
    ASSERT_EQ(member.toGL.size(), c.dummyVote ? 1u : 0u);
    if (c.dummyVote) {
      const std::vector<uint8_t>& vote = member.toGL[0].payload;
      ASSERT_EQ(vote.size(), 52u);
      EXPECT_EQ(Half(vote, 4), kVoteSubmissionMsg);
      EXPECT_EQ(Word(vote, 12), 65000u);
      EXPECT_EQ(Word(vote, 16), 0xFEEDBEEFu);
      EXPECT_EQ(Half(vote, 20), 0xFFFF);  // the special provider
      EXPECT_EQ(Word(vote, 32), 0u);
      EXPECT_EQ(Word(vote, 40), 1u);
      EXPECT_FALSE(member.toGL[0].flag);
    }
    // Nothing of the broadcast was applied.
    if (first) {
      EXPECT_EQ(member.GetProtocolMgr()->GetExecutingProtocol(), nullptr);
    } else {
      EXPECT_EQ(member.GetProtocolMgr()->GetExecutingProtocol(), running);
      EXPECT_EQ(running->GetProposedState(), nullptr);
      EXPECT_EQ(running->runs, 0);
    }
  }
}

// A next-phase broadcast with 0x02 sets the executing protocol's proposed
// value and nothing else of its sections; time-out providers (0x80) go
// into a time-limit announcement the protocol gets; then it runs.
TEST_F(BroadcastReadTest, NextPhaseSetsValueAndTimeOuts) {
  auto* running = new Proposal(&member_);
  member_.GetProtocolMgr()->SetExecutingProtocol(running);
  Proposal p(&leader_);
  p.SetNumberPhases(2);
  p.SetThisPhase(2);
  p.SetSummaryCode(0x14);
  p.SetState(ESVProtocolState::Continuing | Executing | ExecutingPostBroadcast);
  p.SetProposedState(new SStateValue("next", 4));
  auto* silent = new SAnnouncementProtocol(&leader_);
  SProviderId a(3, 8, 5, 2, 2);
  SProviderId b(4, 9, 7, 2, 2);
  silent->AppendChangingMember(&a);
  silent->AppendChangingMember(&b);
  p.SetAnnouncement(silent);
  EXPECT_EQ(member_.Deliver(Build(&p, kNPhaseBcastMsg, 0x82, 0, 2), kLeader), 1);
  EXPECT_TRUE(Logged("Protocol n-phase bcast received."));
  EXPECT_FALSE(Logged("Badly formatted continuing protocol broadcast!"));
  EXPECT_EQ(Text(running->GetProposedState()), "next");
  EXPECT_EQ(running->GetProviderMessage(), nullptr);
  EXPECT_EQ(running->GetThisPhase(), 2);
  EXPECT_EQ(running->GetSummaryCode(), 0x14);
  EXPECT_EQ(running->GetState(),
            static_cast<int>(ESVProtocolState::Continuing | Executing | ExecutingPostBroadcast));
  SAnnouncementProtocol* got = running->GetAnnouncement();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetType(), TimeLimitAnnouncement);
  ASSERT_EQ(got->NumberChanging(), 2);
  EXPECT_TRUE(got->ChangingId(0) == a);
  EXPECT_TRUE(got->ChangingId(1) == b);
  EXPECT_EQ(got->ChangingReason(1), 4);
  EXPECT_EQ(running->runs, 1);

  // An approved broadcast adds to the same announcement.
  SProviderId c(5, 10, 9, 2, 2);
  silent->AppendChangingMember(&c);
  p.SetState(ESVProtocolState::Approved | Executing | ExecutingPostBroadcast);
  EXPECT_EQ(member_.Deliver(Build(&p, kApprovedBcastMsg, 0x80, 0, 1), kLeader), 1);
  EXPECT_TRUE(Logged("Protocol approved bcast received."));
  EXPECT_EQ(running->GetAnnouncement(), got);
  EXPECT_EQ(got->NumberChanging(), 3);
  EXPECT_EQ(running->runs, 2);
}

TEST_F(BroadcastReadTest, NextPhaseWithProviderMessageAndStrayMembershipFlag) {
  auto* running = new Proposal(&member_);
  member_.GetProtocolMgr()->SetExecutingProtocol(running);
  // The membership section comes first on the wire; the reader still finds
  // the provider message behind it.
  auto* joiner = new SProvider(7, 3, 11, &leader_, TRUE, FALSE, 2, 2);
  auto* join = new SJoinProtocol(&leader_);
  join->AppendChangingMember(joiner);
  join->SetProviderMessage(new SProviderMessage("hello", 5));
  EXPECT_EQ(member_.Deliver(Build(join, kNPhaseBcastMsg, 0x05, 1), kLeader), 1);
  EXPECT_TRUE(Logged("Badly formatted continuing protocol broadcast!"));
  EXPECT_EQ(Text(running->GetProviderMessage()), "hello");
  EXPECT_EQ(member_.NumberOfProviders(), 0);
  leader_.GetProtocolMgr()->ClearExecutingProtocol();
  delete joiner;
}

// A rejected broadcast that carries a state value is logged and the value
// is ignored.
TEST_F(BroadcastReadTest, RejectedBroadcastIgnoresItsStateValue) {
  auto* running = new Proposal(&member_);
  member_.GetProtocolMgr()->SetExecutingProtocol(running);
  Proposal p(&leader_);
  p.SetNumberPhases(2);
  p.SetState(ESVProtocolState::Rejected | Executing | ExecutingPostBroadcast);
  p.SetProposedState(new SStateValue("no", 2));
  EXPECT_EQ(member_.Deliver(Build(&p, kRejectedBcastMsg, 0x02), kLeader), 1);
  EXPECT_TRUE(Logged("Protocol rejected bcast received."));
  EXPECT_TRUE(Logged("Have rejection broadcast, but it contains optional data!"));
  EXPECT_EQ(running->GetProposedState(), nullptr);
  EXPECT_NE(running->GetState() & ESVProtocolState::Rejected, 0);
  EXPECT_EQ(running->runs, 1);
}

TEST_F(BroadcastReadTest, LaterPhaseWithoutExecutingProtocolIsDropped) {
  Proposal p(&leader_);
  p.SetProposedState(new SStateValue("x", 1));
  EXPECT_EQ(member_.Deliver(Build(&p, kNPhaseBcastMsg, 0x02), kLeader), 1);
  EXPECT_EQ(Running(), nullptr);
  EXPECT_EQ(member_.toGL.size(), 0u);
}

// A first phase of an unknown request kind makes no protocol; one the
// daemon does not follow yet leaves the executing protocol untouched.
TEST_F(BroadcastReadTest, UnknownAndUnfollowedKinds) {
  auto* running = new Proposal(&member_);
  member_.GetProtocolMgr()->SetExecutingProtocol(running);
  Proposal p(&leader_, Merge);
  p.SetNumberPhases(1);
  p.SetThisPhase(3);
  std::vector<uint8_t> bytes = Build(&p, kOnePhaseBcastMsg, 0);
  ASSERT_EQ(Half(bytes, 8), 9);
  EXPECT_EQ(member_.Deliver(bytes, kLeader), 1);
  EXPECT_TRUE(Logged("Cannot yet handle merge protocol requests."));
  EXPECT_EQ(Running(), running);

  // A kind that is no broadcast is refused by the broadcast handling.
  trace_.clear();
  Proposal reflection(&leader_, SourceStateReflection);
  reflection.SetNumberPhases(1);
  reflection.SetThisPhase(4);
  std::vector<uint8_t> answer = Build(&reflection, kOnePhaseBcastMsg, 0);
  answer[4] = kPrimeGroupInfoMsg;
  SDaemonMessage* m = Received(&member_, answer);
  m->HandleProtocolBroadcasts();
  delete m;
  EXPECT_TRUE(Logged("Unknown supplicant broadcast type [13] received."));
  EXPECT_EQ(Running(), running);
  EXPECT_TRUE(member_.toGL.empty());
}

// A reflection's broadcast makes the member's copy of it, which displaces
// the executing protocol and the reflection still waiting on this daemon.
TEST_F(BroadcastReadTest, ReflectionBroadcastReplacesTheWaitingReflection) {
  auto* running = new Proposal(&member_);
  member_.GetProtocolMgr()->SetExecutingProtocol(running);
  member_.GetProtocolMgr()->SaveReflectionProtocol(new Proposal(&member_, SourceStateReflection));
  Proposal reflection(&leader_, SourceStateReflection);
  reflection.SetNumberPhases(2);
  reflection.SetSourceState(new SStateValue("src", 3));
  reflection.AddState(ESVProtocolState::Continuing | ExecutingPostBroadcast);
  EXPECT_EQ(member_.Deliver(Build(&reflection, kFirstPhaseBcastMsg, 0x08), kLeader), 1);
  EXPECT_TRUE(Logged("GL told us to create a reflection protocol!"));
  EXPECT_EQ(member_.GetProtocolMgr()->PendingReflection(), nullptr);
  auto* copy = dynamic_cast<SReflectionProtocol*>(Running());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetNumberPhases(), 2);
  EXPECT_TRUE(member_.toGL.empty() || member_.toGL[0].type == kVoteSubmissionMsg);
}

// A failure-leave broadcast makes the member's failure protocol: each
// failed provider the member knows is appended with its reason and told its
// failure runs; an unknown one is reported and skipped; the group's special
// provider proposes it.
TEST_F(BroadcastReadTest, FailuresNameTheFailedProviders) {
  SProvider* goneThere = leader_.Member(6, 2, 7);
  SProvider* unknownThere = leader_.Member(8, 4, 9);
  SFailureProtocol failure(goneThere, SVProtocol::kProcessFailed, &leader_);
  failure.AppendChangingMember(unknownThere, SVProtocol::kNodeFailed);
  ASSERT_EQ(failure.NumberChanging(), 2);
  failure.SetNumberPhases(1);
  failure.SetState(ESVProtocolState::Approved | ExecutingPostBroadcast);
  const std::vector<uint8_t> bytes = Build(&failure, kOnePhaseBcastMsg, 0x40, 2);
  ASSERT_EQ(Half(bytes, 8), 2);  // GVK_FAILURE_LEAVE

  SProvider* gone = member_.Member(6, 2, 7);
  SDaemonMessage* m = Received(&member_, bytes);
  EXPECT_TRUE(m->HandleOnePhaseBroadcast());
  delete m;
  EXPECT_TRUE(Logged("GL told us to create a failure leave protocol!"));
  EXPECT_TRUE(Logged("Protocol bcast w/failures. Count[2]."));
  EXPECT_TRUE(Logged("Received failure protocol, could not find provider, pId[ProviderId[4/8/(9"));
  auto* made = dynamic_cast<SFailureProtocol*>(Running());
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->NumberChanging(), 1);
  EXPECT_EQ(made->GetProposer(), member_.SpecialProvider());
  EXPECT_TRUE(gone->FailureRunning());
}

// A one-phase announcement of the older release (level 1, and level 0 read
// as 1): 6-byte ids, whose client level comes from the serial's parity.
TEST_F(BroadcastReadTest, LevelOneAnnouncementIds) {
  for (uint16_t level : {1, 0}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> b(68, 0);
    PutHalf(b, 0, 0x50);
    PutHalf(b, 2, level);
    PutHalf(b, 4, kOnePhaseBcastMsg);
    PutHalf(b, 6, 68);
    PutHalf(b, 8, 0);
    PutHalf(b, 10, kLeader);
    PutWord(b, 12, 3);
    PutWord(b, 16, 9);
    PutHalf(b, 20, 2);
    PutHalf(b, 22, 8);
    PutHalf(b, 24, 5);
    PutHalf(b, 28, 1);
    PutHalf(b, 30, 1);
    PutWord(b, 36, 0x40);
    PutWord(b, 44, ESVProtocolState::Approved | ExecutingPostBroadcast);
    PutWord(b, 48, 0x80);
    PutWord(b, 52, 2);
    PutHalf(b, 56, 3);
    PutHalf(b, 58, 8);
    PutHalf(b, 60, 5);
    PutHalf(b, 62, 4);
    PutHalf(b, 64, 9);
    PutHalf(b, 66, 6);
    TestGroup member(FALSE);
    SDaemonMessage* m = Received(&member, b);
    EXPECT_TRUE(m->HandleOnePhaseBroadcast());
    delete m;
    auto* made =
        dynamic_cast<SAnnouncementProtocol*>(member.GetProtocolMgr()->GetExecutingProtocol());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetSummaryCode(), 0x40);
    EXPECT_EQ(made->GetProtocolToken()->Count(), 9);
    ASSERT_EQ(made->NumberChanging(), 2);
    EXPECT_EQ(made->ChangingId(0).instance, 3);
    EXPECT_EQ(made->ChangingId(0).node, 8);
    EXPECT_EQ(made->ChangingId(0).serial, 5);
    EXPECT_EQ(made->ChangingId(0).clientLevel, 2);
    EXPECT_EQ(made->ChangingId(1).instance, 4);
    EXPECT_EQ(made->ChangingId(1).serial, 6);
    EXPECT_EQ(made->ChangingId(1).clientLevel, 1);
    EXPECT_EQ(made->ChangingId(1).suppLevel, 2);
  }
  EXPECT_TRUE(Logged("Incoming SDaemonMessage has level zero!  Assume Fernhollow."));
}

// A first-phase join of the older release primes the member from 52-byte
// attributes and 6-byte ids.
TEST_F(BroadcastReadTest, LevelOneMembershipPrimes) {
  std::vector<uint8_t> b(140, 0);
  PutHalf(b, 0, 0x50);
  PutHalf(b, 2, 1);
  PutHalf(b, 4, kFirstPhaseBcastMsg);
  PutHalf(b, 6, 140);
  PutHalf(b, 8, 1);  // GVK_JOIN
  PutHalf(b, 10, kLeader);
  PutWord(b, 12, 3);
  PutWord(b, 16, 9);
  PutHalf(b, 20, 3);
  PutHalf(b, 22, 7);
  PutHalf(b, 24, 11);
  PutHalf(b, 28, 2);
  PutHalf(b, 30, 1);
  PutWord(b, 44, ESVProtocolState::Continuing | Executing | ExecutingPostBroadcast);
  PutWord(b, 48, 0x01);
  // Attributes: version, size, client version, batch, phases, reflection
  // phases, default vote, merge, two time limits; 16-byte names.
  const uint16_t attributes[] = {1, 52, 1, 0, 2, 1, 1, 0, 0, 0};
  for (size_t i = 0; i < 10; ++i) PutHalf(b, 52 + 2 * i, attributes[i]);
  b[72] = 'g';
  b[73] = '1';
  PutWord(b, 104, 2);
  PutWord(b, 108, 1);
  const uint16_t ids[][3] = {{1, 5, 3}, {2, 6, 4}, {3, 7, 11}};
  for (size_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < 3; ++k) PutHalf(b, 112 + 6 * i + 2 * k, ids[i][k]);
  PutWord(b, 132, 3);
  b[136] = 'a';
  b[137] = 'b';
  b[138] = 'c';

  member_.SetFlag(kNeedsPriming);
  SDaemonMessage* m = Received(&member_, b);
  EXPECT_TRUE(m->HandleFirstPhaseBroadcast(TRUE));
  delete m;
  EXPECT_FALSE(member_.Has(kNeedsPriming));
  ASSERT_NE(member_.GetAttributes(), nullptr);
  EXPECT_EQ(member_.GetAttributes()->membershipPhases, 2);
  EXPECT_EQ(Text(member_.Value()), "abc");
  ASSERT_EQ(member_.NumberOfProviders(), 2);
  SProviderId first(1, 5, 3, 2, 2);
  SProvider* p = member_.FindProvider(&first);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetClientLevel(), 2);
  SProviderId second(2, 6, 4, 1, 2);
  p = member_.FindProvider(&second);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetClientLevel(), 1);
  auto* made = dynamic_cast<SJoinProtocol*>(Running());
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->NumberChanging(), 1);
  SProvider* joiner = made->Joiner(0);
  EXPECT_EQ(made->GetProposer(), joiner);
  EXPECT_EQ(joiner->GetProviderId()->serial, 11);
  member_.GetProtocolMgr()->ClearExecutingProtocol();
  delete joiner;
}

// Malformed broadcasts: every cut of a membership broadcast, and counts or
// lengths that point past the payload, are dropped with one line and
// counted; nothing is created and nothing crashes.
TEST_F(BroadcastReadTest, MalformedSectionsAreDropped) {
  leader_.Member(5, 1, 3);
  leader_.StoreNewStateValue(new SStateValue("abc", 3), FALSE);
  auto* join = new SJoinProtocol(&leader_);
  auto* joiner = new SProvider(7, 3, 11, &leader_, TRUE, FALSE, 2, 2);
  join->AppendChangingMember(joiner);
  join->SetNumberPhases(2);
  join->SetProposedState(new SStateValue("xyz", 3));
  const std::vector<uint8_t> good = Build(join, kFirstPhaseBcastMsg, 0x03, 1);
  leader_.GetProtocolMgr()->ClearExecutingProtocol();
  delete joiner;

  std::vector<std::vector<uint8_t>> bad;
  // Cuts, the header's length field following the cut (so that only the
  // sections are short).  The length formula leaves 4 bytes to spare here.
  ASSERT_EQ(good.size(), 244u);
  for (size_t cut = 28; cut < good.size() - 4; cut += 4) {
    std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(cut));
    PutHalf(b, 6, static_cast<uint16_t>(cut));
    bad.push_back(b);
  }
  // The current provider count, the joiner count, the state value length.
  const size_t counts = 52 + SGroupAttributes::kPackedSize;
  for (size_t at : {counts, counts + 4}) {
    for (uint32_t v : {0x7FFFFFFFu, 0xFFFFFFFFu, 1000u}) {
      std::vector<uint8_t> b = good;
      PutWord(b, at, v);
      bad.push_back(b);
    }
  }
  const size_t valueAt = counts + 8 + 8 * 2;
  {
    std::vector<uint8_t> b = good;
    b[valueAt] = 0xF0;
    bad.push_back(b);
  }
  int expectedDrops = 0;
  for (const std::vector<uint8_t>& b : bad) {
    SCOPED_TRACE(b.size());
    TestGroup member(FALSE);
    member.SetFlag(kNeedsPriming);
    trace_.clear();
    EXPECT_EQ(member.Deliver(b, kLeader), 1);
    EXPECT_EQ(member.GetProtocolMgr()->GetExecutingProtocol(), nullptr);
    EXPECT_EQ(member.NumberOfProviders(), 0);
    EXPECT_TRUE(member.Has(kNeedsPriming));
    EXPECT_TRUE(Logged("Dropping malformed daemon message"));
    EXPECT_GE(member.DroppedTotal(), 1);
    ++expectedDrops;
  }
  EXPECT_GT(expectedDrops, 20);
  // The good one still reads.
  TestGroup member(FALSE);
  member.SetFlag(kNeedsPriming);
  EXPECT_EQ(member.Deliver(good, kLeader), 1);
  EXPECT_FALSE(member.Has(kNeedsPriming));
  EXPECT_EQ(member.DroppedTotal(), 0);
  auto* read = dynamic_cast<SJoinProtocol*>(member.GetProtocolMgr()->GetExecutingProtocol());
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->NumberChanging(), 1);
  SProvider* waiting = read->Joiner(0);
  member.GetProtocolMgr()->ClearExecutingProtocol();
  delete waiting;
}

}  // namespace
