// The supplicant's request handlers on the product seam with fake client members: what
// reaches the layers above, what is refused and logged, the token bounds,
// the credentials, a second init, failure reporting and deletion.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "DelayedJob.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProtocolToken.h"
#include "SSuppContainer.h"
#include "SSuppControl.h"
#include "STSuppNames.h"
#include "SVSuppMember.h"
#include "gtest/gtest.h"
#include "supp_client_pair.h"
#include "supp_client_seam.h"
#include "trace_capture.h"

namespace {

using suppclient::ClientSeam;

SGroupAttributes* Attributes(const char* group) {
  char name[32] = {};
  std::strncpy(name, group, sizeof name - 1);
  return new SGroupAttributes(0, 1, 0, 0, 0, 0, 0, name, nullptr, 1, 148, 2);
}

SSuppContainer* Container() { return new SSuppContainer(0, nullptr); }

// Moves the dispatcher's clock on a second: a client's diagnostic written
// before is written again, not counted as a repeat.
void NextSecond() {
  TimeClass t = currentTime;
  t += TimeClass(1, 0);
  DelayedJob::SetCurrentTime(t);
}

class SupplicantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = std::make_unique<TraceCapture>(kAllButBlock);
    seam_ = std::make_unique<ClientSeam>();
    gMyNodeId.nodeNumber = 3;
    sup_ = endpoint_.Connect();
    ASSERT_NE(sup_, nullptr);
  }
  void TearDown() override {
    delete sup_;
    seam_.reset();
    trace_.reset();
    gMyNodeId.nodeNumber = 0;
  }

  void Init(uint32_t declaredPid = static_cast<uint32_t>(getpid()), uint32_t version = 2) {
    sup_->HandleInitMessage(declaredPid, nullptr, nullptr, 0, 0, version, new STSuppNames("/tmp"));
  }
  void Join(SToken token, const char* group = "g1") {
    sup_->HandleJoinMessage(token, 7, new SMemberName("prov"), Attributes(group), Container());
  }
  void Subscribe(SToken token) {
    sup_->HandleSubscribeMessage(token, 0x3, new SMemberName("sub"), new SGroupName("g1"),
                                 Container());
  }
  bool Logged(const std::string& s) const { return trace_->text().find(s) != std::string::npos; }

  ClientEndpoint endpoint_;
  std::unique_ptr<TraceCapture> trace_;
  std::unique_ptr<ClientSeam> seam_;
  SSupplicant* sup_ = nullptr;
};

// Every request but the responsiveness answer is refused before init, and
// what it carried is destroyed.
TEST_F(SupplicantTest, RequestsBeforeInitAreRefusedAndDisposedOf) {
  const uint32_t namesBefore = SuppCounted<STSuppNames>::Counts().destructed;
  Join(1);
  Subscribe(2);
  sup_->HandleUnsubscriberMessage(2);
  SVProtocol* protocol = seam_->MakeProtocol("state");
  sup_->HandleProtocolProposal(1, nullptr, protocol);
  SVote* vote = seam_->MakeVote("v");
  sup_->HandleVoteMessage(1, vote);

  for (const char* line : {"In HandleJoinMessage without having received the init message!",
                           "In HandleSubscribeMessage without having received the init message!",
                           "In HandleUnsubscriberMessage without having received the init message!",
                           "Received protocol proposal without having received the init message!",
                           "Receive vote without having received the init message!"})
    EXPECT_TRUE(Logged(line)) << line;
  EXPECT_EQ(seam_->Count("CreateProvider"), 0);
  EXPECT_EQ(seam_->Count("CreateSubscriber"), 0);
  EXPECT_FALSE(seam_->Alive(protocol));
  EXPECT_FALSE(seam_->Alive(vote));
  // Two member names, one group name (the subscription's) and the two the
  // attributes hold were destroyed.
  EXPECT_GE(SuppCounted<STSuppNames>::Counts().destructed - namesBefore, 3u);
  EXPECT_TRUE(Logged(" Client uninitialized."));
}

// A table of requests after init: what each hands on to the layers above
// and what it logs.
TEST_F(SupplicantTest, HandlersPassOnOrRefuseByToken) {
  Init();
  Join(3);
  ASSERT_NE(sup_->MemberAt(3), nullptr);
  EXPECT_EQ(sup_->GetProviderCount(), 1);
  EXPECT_EQ(seam_->calls.back().detail,
            "instance=7 node=3 clientLevel=2 suppLevel=2 group=(unknown) local=1");
  Subscribe(5);
  ASSERT_NE(sup_->MemberAt(5), nullptr);
  EXPECT_EQ(sup_->GetSubscriberCount(), 1);

  struct Case {
    const char* name;
    bool vote;  // else a proposal
    SToken token;
    const char* passedAs;  // the member's record, or null when refused
    const char* line;
  } cases[] = {
      {"vote for a provider", true, 3, "RegisterVote", nullptr},
      {"vote beyond the list", true, 8, nullptr,
       "Token received with vote is too large.  Given[8] max[8]"},
      {"vote for an empty entry", true, 4, nullptr,
       "Have a vote, but no member exists for token[4]"},
      {"vote with token 0xFFFFFFFF", true, static_cast<SToken>(0xFFFFFFFFu), nullptr,
       "Token received with vote is too large.  Given[-1] max[8]"},
      {"vote with token 0x7FFFFFF0", true, 0x7FFFFFF0, nullptr,
       "Token received with vote is too large.  Given[2147483632] max[8]"},
      {"proposal of a provider", false, 3, "HandleProtocolProposalMessage", nullptr},
      {"proposal beyond the list", false, 100, nullptr,
       "Token received with proposal is too large.  Given[100] max[8]"},
      {"proposal with a negative token", false, -2, nullptr,
       "Token received with proposal is too large.  Given[-2] max[8]"},
      {"proposal for an empty entry", false, 6, nullptr, "No member for token[6]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextSecond();
    trace_->clear();
    seam_->calls.clear();
    void* handle = nullptr;
    if (c.vote) {
      SVote* v = seam_->MakeVote(c.name);
      handle = v;
      sup_->HandleVoteMessage(c.token, v);
    } else {
      SVProtocol* p = seam_->MakeProtocol(c.name);
      handle = p;
      sup_->HandleProtocolProposal(c.token, nullptr, p);
    }
    EXPECT_FALSE(seam_->Alive(handle));  // taken by the member or destroyed
    if (c.passedAs) {
      ASSERT_EQ(seam_->calls.size(), 1u);
      EXPECT_EQ(seam_->calls[0].what, c.passedAs);
      EXPECT_EQ(seam_->calls[0].token, c.token);
      EXPECT_EQ(seam_->calls[0].detail, c.name);
    } else {
      EXPECT_EQ(seam_->Count(c.vote ? "DestroyVote" : "DestroyProtocol"), 1);
      EXPECT_TRUE(Logged(c.line)) << trace_->text();
    }
  }
}

TEST_F(SupplicantTest, JoinTokensReserveGrowAndRefuse) {
  Init();
  Join(3);
  Join(3);  // occupied
  EXPECT_TRUE(Logged("Attempting to add member instance into occupied slot!"));
  EXPECT_EQ(seam_->Count("CreateProvider"), 1);
  Join(20);  // 20 >= 8 + 8: token + 2
  EXPECT_EQ(sup_->GetCapacity(), 22);
  Join(25);  // 25 < 22 + 8: one step
  EXPECT_EQ(sup_->GetCapacity(), 30);
  for (SToken bad : {SSupplicant::kTokenLimit, -5, static_cast<SToken>(0xFFFFFFFFu)}) {
    trace_->clear();
    NextSecond();
    Join(bad);
    EXPECT_TRUE(Logged("Token received with new member is out of range.  Given[")) << bad;
  }
  EXPECT_EQ(sup_->GetCapacity(), 30);
  EXPECT_EQ(seam_->Count("CreateProvider"), 3);
  EXPECT_EQ(sup_->GetProviderCount(), 3);
  // The largest usable token still works and bounds the list.
  Join(SSupplicant::kTokenLimit - 1);
  EXPECT_EQ(sup_->GetCapacity(), SSupplicant::kTokenLimit + 1);
  EXPECT_NE(sup_->MemberAt(SSupplicant::kTokenLimit - 1), nullptr);
}

TEST_F(SupplicantTest, RefusedCreateLeavesTheTokenFree) {
  Init();
  seam_->refuseMembers = true;
  Join(2);
  EXPECT_FALSE(sup_->IsReserved(2));
  EXPECT_EQ(sup_->MemberAt(2), nullptr);
  seam_->refuseMembers = false;
  Join(2);
  EXPECT_NE(sup_->MemberAt(2), nullptr);
}

TEST_F(SupplicantTest, SubscriptionsUnsubscribeAndInvalidSubscribers) {
  Init();
  Join(1);
  Subscribe(2);
  sup_->HandleUnsubscriberMessage(1);
  EXPECT_TRUE(Logged("Member with token[1] is not subscriber!"));
  EXPECT_NE(sup_->MemberAt(1), nullptr);
  sup_->HandleUnsubscriberMessage(2);
  EXPECT_TRUE(Logged("member with token[2] unsubscribed!"));
  EXPECT_EQ(sup_->MemberAt(2), nullptr);
  EXPECT_EQ(sup_->GetSubscriberCount(), 0);
  sup_->HandleUnsubscriberMessage(6);
  EXPECT_TRUE(Logged("Attempting to remove invalid entry from supplicant's membership list."));
  EXPECT_TRUE(Logged("No subscriber to unsubscribe for token[6]"));
  sup_->HandleUnsubscriberMessage(40);
  EXPECT_TRUE(Logged("Token received with member lookup is too large.  Given[40] max[8]"));

  seam_->subscribersValid = FALSE;
  Subscribe(4);
  EXPECT_EQ(seam_->Count("SubscriberIsValid"), 2);
  EXPECT_EQ(sup_->MemberAt(4), nullptr);
  EXPECT_FALSE(sup_->IsReserved(4));
  EXPECT_EQ(sup_->GetSubscriberCount(), 0);
}

// The identity is the session's: a declared process id that differs is
// logged and not used; user and group are the kernel's.
TEST_F(SupplicantTest, InitKeepsTheSessionsCredentials) {
  Init(12345, 2);
  EXPECT_TRUE(sup_->IsInitialized());
  EXPECT_EQ(sup_->GetProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(sup_->GetUserId(), static_cast<uint32_t>(getuid()));
  EXPECT_EQ(sup_->GetGroupId(), static_cast<uint32_t>(getgid()));
  EXPECT_TRUE(Logged("Supplicant declared process id [12345] but its session's process id is [" +
                     std::to_string(getpid()) + "]; the session's is used."));
  EXPECT_TRUE(Logged("Initialized supplicant!"));
  EXPECT_TRUE(Logged(" Client initialized: pid: " + std::to_string(getpid())));
  EXPECT_TRUE(Logged("  uid/gid/version: [" + std::to_string(getuid()) + "/" +
                     std::to_string(getgid()) + "/2]"));
}

TEST_F(SupplicantTest, SecondInitChangesNothing) {
  SResponsiveness* first = seam_->MakeResponsiveness("first");
  sup_->HandleInitMessage(getpid(), first, new STSuppNames("script"), 0, 0, 2,
                          new STSuppNames("/a"));
  SResponsiveness* second = seam_->MakeResponsiveness("second");
  const uint32_t namesBefore = SuppCounted<STSuppNames>::Counts().destructed;
  sup_->HandleInitMessage(1, second, new STSuppNames("other"), 0, 0, 1, new STSuppNames("/b"));
  EXPECT_TRUE(Logged("Received second init message from supplicant!"));
  EXPECT_EQ(sup_->GetResponsiveness(), first);
  EXPECT_TRUE(seam_->Alive(first));
  EXPECT_FALSE(seam_->Alive(second));
  EXPECT_EQ(sup_->GetVersion(), 2u);
  EXPECT_EQ(SuppCounted<STSuppNames>::Counts().destructed - namesBefore, 2u);
  // The checker gets the client's answers.
  sup_->HandleResponsivenessMessage(new SProtocolToken(SequenceNum(1), 2), 1);
  EXPECT_EQ(seam_->Count("HandleResponsivenessMessage"), 1);
}

TEST_F(SupplicantTest, ResponsivenessAnswerWithoutChecker) {
  sup_->HandleResponsivenessMessage(new SProtocolToken(SequenceNum(1), 2), 1);
  EXPECT_TRUE(Logged("Responsiveness message from supplicant but no responsivenss object."));
}

TEST_F(SupplicantTest, ResponsivenessChangeTellsEveryMember) {
  Init();
  Join(1);
  Subscribe(2);
  sup_->ChangedResponsivenessStatus(0);
  EXPECT_EQ(seam_->Count("ChangedResponsivenessResult"), 2);
  EXPECT_TRUE(Logged("Changed responsiveness status to[Not OK] Number members/providers[2/1]"));
}

TEST_F(SupplicantTest, FailureIsReportedOnceAndStopsNotices) {
  // The client's set-up watch is queued from its connection on.
  const uint32_t queued = DelayedJob::LowPriorityQueue().noElements();
  EXPECT_EQ(sup_->ConnectionFailed(), 0);
  EXPECT_EQ(sup_->ConnectionFailed(), 1);
  EXPECT_TRUE(Logged("Connection has already been reported as failing."));
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), queued + 1);
  sup_->SendNotice(nullptr);
  EXPECT_TRUE(Logged("Socket reported as failed, bypassing the write."));
  // A client deleted before its failure job ran takes the job with it.
  delete sup_;
  sup_ = nullptr;
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
}

// The failure job deletes its client (and is deleted by the dispatcher).
TEST_F(SupplicantTest, FailureJobDeletesTheClient) {
  Init();
  Join(1);
  const int live = SSupplicant::LiveCount();
  ASSERT_EQ(sup_->ConnectionFailed(), 0);
  sup_ = nullptr;  // the job owns its fate now
  DelayedJob::RunDueJobs();
  EXPECT_EQ(SSupplicant::LiveCount(), live - 1);
  EXPECT_EQ(seam_->Count("SupplicantFailed"), 1);
  EXPECT_TRUE(Logged("Supplicant failed, and is being deleted."));
}

// Deleting a client tells its members in token order, then leaves the
// registry; the fake members forget their client.
TEST_F(SupplicantTest, DeletionTellsEachMemberInTokenOrder) {
  Init();
  Subscribe(4);
  Join(1);
  const int live = SSupplicant::LiveCount();
  seam_->calls.clear();
  delete sup_;
  sup_ = nullptr;
  ASSERT_EQ(seam_->calls.size(), 2u);
  EXPECT_EQ(seam_->calls[0].what, "SupplicantFailed");
  EXPECT_EQ(seam_->calls[0].token, 1);
  EXPECT_EQ(seam_->calls[1].what, "SupplicantFailed");
  EXPECT_EQ(seam_->calls[1].token, 4);
  EXPECT_EQ(SSupplicant::LiveCount(), live - 1);
  EXPECT_TRUE(Logged("Supplicant being deleted - has member:\n"));
  for (auto* m : seam_->Members()) EXPECT_EQ(m->Client(), nullptr);
}

// The same diagnostic of one client within a second is counted, not
// written again, also among others; the counts are written before its next
// diagnostic of a later second; then it is written again.  Another client
// is not affected, and its counts are written at its end.
TEST_F(SupplicantTest, RepeatedDiagnosticsWithinASecondAreCounted) {
  const std::string kOccupied = "Attempting to add member instance into occupied slot!";
  const std::string kNoVoter = "Have a vote, but no member exists for token[";
  auto occurrences = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = trace_->text().find(s); at != std::string::npos;
         at = trace_->text().find(s, at + 1))
      ++n;
    return n;
  };
  auto vote = [&](SToken token) { sup_->HandleVoteMessage(token, seam_->MakeVote("v")); };
  NextSecond();
  Init();
  Join(3);
  trace_->clear();
  const uint32_t counted = SSupplicant::RepeatedDiagnostics();
  for (int i = 0; i < 50; ++i) {
    Join(3);
    vote(4);
    vote(5);
  }
  EXPECT_EQ(occurrences(kOccupied), 1u);
  EXPECT_EQ(occurrences(kNoVoter + "4]"), 1u);
  EXPECT_EQ(occurrences(kNoVoter + "5]"), 1u);  // another value: another diagnostic
  EXPECT_EQ(SSupplicant::RepeatedDiagnostics() - counted, 3 * 49u);
  EXPECT_FALSE(Logged("... repeated"));
  // A second later: the counts first, then the diagnostic again.
  NextSecond();
  Join(3);
  const size_t repeated = trace_->text().find("... repeated 49 times: " + kOccupied);
  ASSERT_NE(repeated, std::string::npos) << trace_->text();
  EXPECT_TRUE(Logged("... repeated 49 times: " + kNoVoter));
  EXPECT_EQ(occurrences(kOccupied), 3u);  // with the count's line
  EXPECT_LT(repeated, trace_->text().rfind(kOccupied));
  // Another client's first one is written.
  SSupplicant* other = endpoint_.Connect();
  ASSERT_NE(other, nullptr);
  other->HandleInitMessage(static_cast<uint32_t>(getpid()), nullptr, nullptr, 0, 0, 2,
                           new STSuppNames("/tmp"));
  for (int i = 0; i < 3; ++i)
    other->HandleJoinMessage(3, 7, new SMemberName("prov"), Attributes("g1"), Container());
  EXPECT_EQ(occurrences(kOccupied), 4u);
  delete other;
  EXPECT_TRUE(Logged("... repeated 1 times: " + kOccupied));  // written at its end
}

// A client that has not sent its init within the set-up bound is dropped as
// failed (and deleted by its failure job); one that has is kept.
TEST_F(SupplicantTest, ClientWithoutSetUpIsDroppedAfterTheBound) {
  SSupplicant* ready = endpoint_.Connect();
  ASSERT_NE(ready, nullptr);
  ready->HandleInitMessage(static_cast<uint32_t>(getpid()), nullptr, nullptr, 0, 0, 2,
                           new STSuppNames("/tmp"));
  const int live = SSupplicant::LiveCount();
  for (uint32_t s = 1; s < SSupplicant::kSetupSeconds; ++s) {
    NextSecond();
    DelayedJob::RunDueJobs();
  }
  EXPECT_FALSE(Logged("Dropping client"));
  EXPECT_EQ(SSupplicant::LiveCount(), live);
  NextSecond();
  sup_ = nullptr;  // its failure job deletes it now
  DelayedJob::RunDueJobs();
  DelayedJob::RunDueJobs();
  EXPECT_TRUE(Logged("] as failed: it did not complete its set-up within its time limit."))
      << trace_->text();
  EXPECT_EQ(SSupplicant::LiveCount(), live - 1);
  EXPECT_EQ(ready->IsInitialized(), TRUE);
  delete ready;
}

}  // namespace
