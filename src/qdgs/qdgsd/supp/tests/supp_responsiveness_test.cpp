// Ping checks of a client: the check and its timer, answers, late answers,
// time-outs, busy clients, a time limit of 0 and the end of a client whose
// checker still has a job queued.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DelayedJob.h"
#include "SProtocolToken.h"
#include "SResponsiveness.h"
#include "SSuppBuilders.h"
#include "STSuppNames.h"
#include "SVSuppMember.h"
#include "SuppCounts.h"
#include "supp_client_pair.h"
#include "trace_capture.h"

namespace {

constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG;
constexpr uint32_t kStart = 5000;

// A provider of the client that records the results it is told and can be
// made busy voting.
class RecordingMember : public SVSuppMember {
 public:
  RecordingMember(SToken token, SSupplicant* client)
      : SVSuppMember(token, nullptr, 1, client, 1, nullptr, nullptr) {}
  ~RecordingMember() override { votingProtocol = nullptr; }
  void SupplicantFailed() override {}
  Boolean NodeFailed(Boolean, Boolean) override { return FALSE; }
  void SendMessage(SSuppNotice*) override {}
  void WriteShort(TraceStream& ts) override { ts << "[recording member]"; }
  int ChangedResponsivenessResult(int rc) override {
    told.push_back(rc);
    return 1;
  }
  // Any non-null protocol marks the member busy; it is never called.
  void SetBusy(bool busy) {
    votingProtocol = busy ? reinterpret_cast<SVProtocol*>(&told) : nullptr;
  }

  std::vector<int> told;
};

class ResponsivenessTest : public ::testing::Test {
 protected:
  ResponsivenessTest() : trace_(kLevels) {
    DelayedJob::SetCurrentTime(TimeClass(kStart, 0));
    client_ = endpoint_.Connect();
    if (client_) {
      client_->HandleInitMessage(getpid(), nullptr, nullptr, 0, 0, 2, new STSuppNames("/tmp"));
      member_ = new RecordingMember(3, client_);
    }
  }
  ~ResponsivenessTest() override {
    delete checker_;
    if (client_ && member_) client_->RemoveMember(member_);
    delete member_;
    delete client_;
  }

  // A checker as the client's init request makes it.
  void Make(uint32_t interval, uint16_t limit) {
    checker_ = SuppBuilders().NewResponsiveness(client_, 1, interval, limit, 0, 0);
  }
  void At(uint32_t seconds) {
    DelayedJob::SetCurrentTime(TimeClass(kStart + seconds, 0));
    DelayedJob::RunDueJobs();
  }
  void Answer(const SProtocolToken& token, int rc) {
    checker_->HandleResponsivenessMessage(new SProtocolToken(token), rc);
  }
  bool Logged(const std::string& s) const { return trace_.text().find(s) != std::string::npos; }

  TraceCapture trace_;  // first: its end drops jobs after the checker is gone
  ClientEndpoint endpoint_;
  SSupplicant* client_ = nullptr;
  RecordingMember* member_ = nullptr;
  SResponsiveness* checker_ = nullptr;
};

TEST_F(ResponsivenessTest, AnsweredCheckCountsGoodAndTheNextFollowsTheAnswerByOneInterval) {
  ASSERT_NE(client_, nullptr);
  Make(10, 5);
  ASSERT_NE(checker_->GetResponseTimer(), nullptr);
  EXPECT_EQ(checker_->GetToken(), SProtocolToken(SequenceNum(1), 1));
  At(9);
  EXPECT_NE(checker_->GetResponseTimer(), nullptr);  // not due yet
  At(10);
  EXPECT_TRUE(Logged("Responsiveness check popped"));
  EXPECT_EQ(checker_->GetResponseTimer(), nullptr);
  ASSERT_NE(checker_->GetTimeLimitJob(), nullptr);
  At(12);
  Answer(SProtocolToken(SequenceNum(1), 1), 1);
  EXPECT_EQ(checker_->GetTimeLimitJob(), nullptr);
  EXPECT_EQ(checker_->GetToken(), SProtocolToken(SequenceNum(2), 2));
  EXPECT_EQ(checker_->ChecksDone(), 1);
  EXPECT_EQ(checker_->Good(), 1);
  EXPECT_EQ(checker_->Changed(), FALSE);
  EXPECT_TRUE(member_->told.empty());
  ASSERT_NE(checker_->GetResponseTimer(), nullptr);
  EXPECT_EQ(checker_->GetResponseTimer()->DueTime().seconds, kStart + 22);
}

TEST_F(ResponsivenessTest, MissedCheckTellsMembersNotOkThenALateAnswerIsDroppedAndOkIsTold) {
  ASSERT_NE(client_, nullptr);
  Make(10, 5);
  At(10);
  At(15);  // no answer within the limit
  EXPECT_TRUE(Logged("Supplicant responsiveness check timed out!"));
  EXPECT_EQ(checker_->Late(), 1);
  EXPECT_EQ(checker_->Bad(), 1);
  EXPECT_EQ(checker_->LastResponse(), 0);
  EXPECT_EQ(member_->told, std::vector<int>({0}));
  EXPECT_EQ(checker_->GetToken(), SProtocolToken(SequenceNum(2), 2));
  ASSERT_NE(checker_->GetResponseTimer(), nullptr);
  // The answer to the missed check arrives: old, nothing changes.
  Answer(SProtocolToken(SequenceNum(1), 1), 1);
  EXPECT_TRUE(Logged("Received old responsivesness message."));
  EXPECT_EQ(checker_->ChecksDone(), 1);
  EXPECT_EQ(checker_->LastResponse(), 0);
  // Even the current token is refused while no check is outstanding.
  Answer(checker_->GetToken(), 1);
  EXPECT_EQ(checker_->ChecksDone(), 1);
  At(25);  // the next check, answered in time with the advanced token
  Answer(SProtocolToken(SequenceNum(2), 2), 1);
  EXPECT_EQ(checker_->LastResponse(), 1);
  EXPECT_EQ(member_->told, std::vector<int>({0, 1}));
  EXPECT_EQ(checker_->Good(), 1);
  EXPECT_EQ(checker_->Bad(), 1);
  EXPECT_EQ(checker_->Late(), 1);
  EXPECT_TRUE(Logged("Changed responsiveness status to["));
}

TEST_F(ResponsivenessTest, BusyClientIsBypassedAsGoodWithoutANotice) {
  ASSERT_NE(client_, nullptr);
  Make(10, 5);
  member_->SetBusy(true);
  At(10);
  EXPECT_TRUE(Logged("Bypassing responsiveness check, supplicant is busy."));
  EXPECT_EQ(checker_->GetTimeLimitJob(), nullptr);
  EXPECT_EQ(checker_->ChecksBypassed(), 1);
  EXPECT_EQ(checker_->ChecksDone(), 1);
  EXPECT_EQ(checker_->Good(), 1);
  EXPECT_EQ(checker_->GetToken(), SProtocolToken(SequenceNum(1), 1));  // unchanged
  ASSERT_NE(checker_->GetResponseTimer(), nullptr);
  EXPECT_EQ(checker_->GetResponseTimer()->DueTime().seconds, kStart + 20);
  member_->SetBusy(false);
  At(20);
  EXPECT_NE(checker_->GetTimeLimitJob(), nullptr);  // checked this time
  EXPECT_TRUE(member_->told.empty());
}

TEST_F(ResponsivenessTest, TimeLimitZeroWaitsForEverAndIntervalZeroNeverChecks) {
  ASSERT_NE(client_, nullptr);
  Make(10, 0);
  At(10);
  EXPECT_EQ(checker_->GetTimeLimitJob(), nullptr);
  EXPECT_EQ(checker_->GetResponseTimer(), nullptr);
  At(100000);
  EXPECT_EQ(checker_->ChecksDone(), 0);
  EXPECT_FALSE(Logged("timed out"));
  Answer(SProtocolToken(SequenceNum(1), 1), 7);  // counts good, prints Not OK
  EXPECT_EQ(checker_->Good(), 1);
  EXPECT_EQ(member_->told, std::vector<int>({7}));
  delete checker_;
  checker_ = nullptr;
  Make(0, 5);
  EXPECT_EQ(checker_->GetResponseTimer(), nullptr);
}

TEST_F(ResponsivenessTest, ResultOtherThanOnePrintsNotOkAndTheTypeHasItsName) {
  ASSERT_NE(client_, nullptr);
  Make(10, 5);
  At(10);
  Answer(checker_->GetToken(), 2);
  trace_.clear();
  gTraceStream << TRACE_LOCATION << TRACE_FYI;
  checker_->WriteData(gTraceStream);
  checker_->WriteType(gTraceStream);
  gTraceStream << endl;
  EXPECT_TRUE(Logged("lastResponse[Not OK]"));
  EXPECT_TRUE(Logged("Results(good/bad/late)[1/0/0]"));
  EXPECT_TRUE(Logged(" type[GVK_PING_RESPONSIVENESS]"));
}

// The client goes while its checker has a job queued: the job is cancelled
// with it and nothing runs on the freed checker.
class PendingJobTest : public ResponsivenessTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PendingJobTest, ClientEndsWithAJobQueued) {
  ASSERT_NE(client_, nullptr);
  const SuppCountPair timers = SuppCounted<SResponseTimer>::Counts();
  const SuppCountPair limits = SuppCounted<STimeLimitResponse>::Counts();
  const SuppCountPair checkers = SuppCounted<SResponsiveness>::Counts();
  SSupplicant* other = endpoint_.Connect();
  ASSERT_NE(other, nullptr);
  SResponsiveness* owned = SuppBuilders().NewResponsiveness(other, 1, 10, 5, 0, 0);
  other->HandleInitMessage(getpid(), owned, nullptr, 0, 0, 2, new STSuppNames("/tmp"));
  EXPECT_EQ(other->GetResponsiveness(), owned);
  At(GetParam());  // 0: the timer is queued; 10: the time limit is
  EXPECT_NE(DelayedJob::LowPriorityQueue().noElements(), 0u);
  delete other;
  At(100);
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  EXPECT_EQ(SuppCounted<SResponsiveness>::Counts().constructed - checkers.constructed,
            SuppCounted<SResponsiveness>::Counts().destructed - checkers.destructed);
  EXPECT_EQ(SuppCounted<SResponseTimer>::Counts().constructed - timers.constructed,
            SuppCounted<SResponseTimer>::Counts().destructed - timers.destructed);
  EXPECT_EQ(SuppCounted<STimeLimitResponse>::Counts().constructed - limits.constructed,
            SuppCounted<STimeLimitResponse>::Counts().destructed - limits.destructed);
}

INSTANTIATE_TEST_SUITE_P(Jobs, PendingJobTest, ::testing::Values(0u, 10u));

}  // namespace
