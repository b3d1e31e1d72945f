// The process group: its state word and prints, the one pending run of its
// protocols, and its reactions to its insertion, to leadership and to nodes
// entering the meta-group.
#include <sstream>
#include <string>

#include "CodeLevel.h"
#include "DelayedJob.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "SStateValue.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

constexpr NodeNum kOwnNode = 3;

// A derived group, as the membership groups make it, with its protected
// state open to the test.
class TestGroup : public SGroup {
 public:
  explicit TestGroup(const char* name, Boolean gl = FALSE) : SGroup(nullptr, Name(name), gl) {}
  using SGroup::ClearFlag;
  using SGroup::SetFlag;
  SNodeTable* Nodes() const { return nodeTable; }
  SGroupAttributes*& Attributes() { return attributes; }
  SStateValue* Value() const { return stateValue; }
  void SetProviderCount(int n) { providerCount = n; }

 private:
  static SGroupName* Name(const char* text) {
    static SGroupName kept;
    kept = SGroupName(text);
    return &kept;
  }
};

// Trace output into a string; unlike TraceCapture it leaves the queued jobs
// to the groups that hold them.
struct Capture {
  std::ostringstream out;
  explicit Capture(TraceLevel level) {
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(level);
    TraceLogSetOutputForTest(&out);
  }
  ~Capture() {
    TraceLogSetOutputForTest(nullptr);
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(TRACE_NONE);
  }
  std::string text() const { return out.str(); }
};

PriorityQueue& Jobs() { return DelayedJob::LowPriorityQueue(); }

// Runs the group's pending job as the dispatcher would.
void RunPendingJob() {
  DelayedJob* job = Jobs().top();
  ASSERT_NE(job, nullptr);
  ASSERT_STREQ(job->Name(), "SDelayedProtocol");
  job->main();
  delete job;
}

std::string StateText(SGroup& g) {
  Capture capture(TRACE_FYI);
  g.WriteState(gTraceStream, TRACE_FYI);
  return capture.text();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    savedNode_ = gMyNodeId.nodeNumber;
    gMyNodeId.nodeNumber = kOwnNode;
    TraceCapture::DropAllJobs();
  }
  void TearDown() override {
    TraceCapture::DropAllJobs();
    gMyNodeId.nodeNumber = savedNode_;
  }
  NodeNum savedNode_ = 0;
};

TEST_F(Group, DerivedGroupStartsWithNoStateAndTheFirstToken) {
  TestGroup g("g1", TRUE);
  EXPECT_EQ(g.State(), 0u);
  EXPECT_NE(StateText(g).find("group state[No state set.]"), std::string::npos) << StateText(g);
  EXPECT_EQ(g.ProtocolToken(), SProtocolToken(SequenceNum(1), 1));
  EXPECT_EQ(g.WeAreGL(), TRUE);
  EXPECT_EQ(g.ProviderCapacity(), 64);
  EXPECT_EQ(g.LocalProviderCapacity(), 8);
  EXPECT_EQ(g.Value()->Length(), 4u);
}

TEST_F(Group, StatePrintNamesTheSetFlagsInOrderAndLeavesTwoOut) {
  TestGroup g("g1");
  g.SetFlag(kIdle | kInserted | kNeedsPriming | kImplicitFailureRejection | kAwaitingSourceGroup);
  EXPECT_NE(StateText(g).find("group state[Inserted |Needs Priming |Idle |]"), std::string::npos)
      << StateText(g);
}

TEST_F(Group, GoodInsertionAsLeaderIsInsertedIdleAndLeaderByBirth) {
  TestGroup g("g1");
  g.SetFlag(kInsertPending | kNeedsPriming);
  g.SelfInsertedCallback(TRUE, TRUE);
  EXPECT_EQ(g.State(), uint32_t{kInserted | kIdle});
  EXPECT_EQ(g.WeAreGL(), TRUE);
  EXPECT_TRUE(g.Nodes()->NodeMap()->NodeIsSet(kOwnNode));
  EXPECT_EQ(Jobs().noElements(), 1u);
  Capture capture(TRACE_FYI);
  g.WriteData(gTraceStream, TRACE_FYI);
  EXPECT_NE(capture.text().find("I am Group Leader [to leadership born]!  "), std::string::npos)
      << capture.text();
}

TEST_F(Group, GoodInsertionAsMemberKeepsNeedsPriming) {
  TestGroup g("g1");
  g.SetFlag(kInsertPending | kNeedsPriming);
  g.SelfInsertedCallback(TRUE, FALSE);
  EXPECT_EQ(g.State(), uint32_t{kInserted | kNeedsPriming | kIdle});
  EXPECT_EQ(g.WeAreGL(), FALSE);
  EXPECT_EQ(g.IsPrimed(), FALSE);
}

TEST_F(Group, BadInsertionOfAProviderGroupIsOnlyReported) {
  TestGroup g("g1", TRUE);
  g.SetFlag(kInsertPending);
  Capture capture(TRACE_FYI);
  g.SelfInsertedCallback(FALSE, TRUE);
  EXPECT_EQ(g.State(), uint32_t{kNotInserted});
  EXPECT_EQ(g.WeAreGL(), FALSE);
  EXPECT_EQ(Jobs().noElements(), 0u);
}

TEST_F(Group, ThreeContainersGiveOneJob) {
  TestGroup g("g1");
  Capture capture(TRACE_DEBUG3);
  for (int i = 0; i < 3; ++i) g.IncomingMessage(nullptr);
  EXPECT_EQ(Jobs().noElements(), 1u);
  EXPECT_EQ(Occurrences(capture.text(),
                        "Have a delayed protocol element already.  No need to queue another."),
            2u);
}

TEST_F(Group, StartingProtocolCancelsThePendingJobAndEndingMakesIdle) {
  TestGroup g("g1");
  g.SetFlag(kInserted | kIdle);
  g.EstablishDelayedProtocol(0);
  ASSERT_EQ(Jobs().noElements(), 1u);
  g.StartingProtocol();
  EXPECT_EQ(Jobs().noElements(), 0u);
  EXPECT_EQ(g.PendingDelayedProtocol(), nullptr);
  EXPECT_EQ(g.State(), uint32_t{kInserted | kRunningProtocol});
  g.EndedProtocol();
  EXPECT_EQ(g.State(), uint32_t{kInserted | kIdle});
}

TEST_F(Group, ARunClearsThePendingJobSoTheNextEventQueuesAnother) {
  TestGroup g("g1");
  g.SetFlag(kInserted | kIdle);
  g.EstablishDelayedProtocol(0);
  RunPendingJob();
  EXPECT_EQ(g.PendingDelayedProtocol(), nullptr);
  g.IncomingMessage(nullptr);
  EXPECT_NE(g.PendingDelayedProtocol(), nullptr);
}

TEST_F(Group, DestroyedGroupCancelsItsPendingJob) {
  {
    TestGroup g("g1");
    g.EstablishDelayedProtocol(0);
    ASSERT_EQ(Jobs().noElements(), 1u);
  }
  EXPECT_EQ(Jobs().noElements(), 0u);
}

TEST_F(Group, NodeInsertedBeforeOwnInsertionAnswerMakesIdleWithBothNodes) {
  TestGroup g("g1");
  g.SetFlag(kInsertPending | kNeedsPriming);
  g.HandleMetaGroupInsertDone(5);
  EXPECT_EQ(g.IsInsertPending(), FALSE);
  EXPECT_NE(g.State() & kIdle, 0u);
  EXPECT_TRUE(g.Nodes()->NodeMap()->NodeIsSet(kOwnNode));
  EXPECT_TRUE(g.Nodes()->NodeMap()->NodeIsSet(5));
}

TEST_F(Group, MetaGroupEventsAreHandledInArrivalOrderByTheRun) {
  TestGroup g("g1");
  g.SetFlag(kInserted | kIdle);
  Capture capture(TRACE_FYI);
  g.MetaGroupInsertDone(4);
  g.MetaGroupInsertDone(6);
  EXPECT_FALSE(g.Nodes()->NodeMap()->NodeIsSet(4));  // nothing inside the callback
  RunPendingJob();
  const std::string text = capture.text();
  size_t four = text.find("Handling node number [4] inserted into meta-group.");
  size_t six = text.find("Handling node number [6] inserted into meta-group.");
  ASSERT_NE(four, std::string::npos) << text;
  ASSERT_NE(six, std::string::npos) << text;
  EXPECT_LT(four, six);
  EXPECT_TRUE(g.Nodes()->NodeMap()->NodeIsSet(4));
  EXPECT_TRUE(g.Nodes()->NodeMap()->NodeIsSet(6));
}

TEST_F(Group, LeaderByFailureWithoutInformationStartsAfresh) {
  TestGroup g("g1");
  g.SetFlag(kInserted | kNeedsPriming | kIdle);
  g.Attributes() = new SGroupAttributes(0, 1, 1, 0, 0, 0, 0, "g1", nullptr, 1, 148, 1);
  g.WeAreGroupLeader();
  EXPECT_EQ(g.WeAreGL(), FALSE);  // deferred to the run
  RunPendingJob();
  EXPECT_EQ(g.WeAreGL(), TRUE);
  EXPECT_EQ(g.GlByFailure(), TRUE);
  EXPECT_EQ(g.Attributes(), nullptr);
  EXPECT_EQ(g.Value()->Length(), 4u);
  EXPECT_EQ(g.State(), uint32_t{kInserted | kIdle | kResendingRequests});
  Capture capture(TRACE_FYI);
  g.WriteData(gTraceStream, TRACE_FYI);
  EXPECT_NE(capture.text().find("[due to failure]!  "), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("Resending Requests |"), std::string::npos) << capture.text();
}

TEST_F(Group, NameTooLongForCodeLevelOneLeavesTheGroupNotInserted) {
  ECodeLevel saved = gCodeLevel.Level();
  gCodeLevel = kFernhollow;
  TestGroup g("seventeen-bytes-x");
  g.SetFlag(kInserted | kIdle);
  g.EstablishMetaGroup();
  gCodeLevel = saved;
  EXPECT_EQ(g.State(), uint32_t{kNotInserted});
  EXPECT_NE(StateText(g).find("group state[Not Inserted |]"), std::string::npos) << StateText(g);
  EXPECT_EQ(Jobs().noElements(), 1u);
}

TEST_F(Group, UnexpectedBroadcastSentIsReportedAndHandled) {
  TestGroup g("g1");
  g.SetFlag(kInserted | kIdle);
  Capture capture(TRACE_FYI | TRACE_ERROR);
  g.BroadcastSent();
  EXPECT_NE(capture.text().find("In BroadcastSent() but not GL."), std::string::npos);
  EXPECT_NE(capture.text().find("Received BroadcastSent(), but not waiting for callback!"),
            std::string::npos);
  EXPECT_EQ(Jobs().noElements(), 1u);
}

TEST_F(Group, InvalidForSubscriptions) {
  struct Case {
    uint32_t flags;
    int providers;
    Boolean invalid;
  } cases[] = {
      {kNotInserted, 2, TRUE},
      {kInsertPending, 0, FALSE},
      {kInserted | kNeedsPriming, 0, FALSE},
      {kInserted | kIdle, 2, FALSE},
      {kInserted | kIdle, 0, TRUE},
  };
  for (const Case& c : cases) {
    TestGroup g("g1");
    g.SetFlag(c.flags);
    g.SetProviderCount(c.providers);
    EXPECT_EQ(g.GroupInvalidForSubscriptions(), c.invalid) << std::hex << c.flags;
    g.SetProviderCount(0);
  }
}

TEST_F(Group, PrimingRequestsAreCountedAndTaken) {
  TestGroup g("g1");
  EXPECT_EQ(g.AddPrimingRequest(), 1);
  EXPECT_EQ(g.AddPrimingRequest(), 2);
  EXPECT_EQ(g.TakePrimingRequests(), 2);
  EXPECT_EQ(g.TakePrimingRequests(), 0);
}

TEST_F(Group, ObjectsAndJobsBalance) {
  SuppCountPair groups = SuppCounted<SGroup>::Counts();
  SuppCountPair jobs = SuppCounted<SDelayedProtocol>::Counts();
  int count = SGroup::GroupCount();
  {
    TestGroup a("a"), b("b");
    EXPECT_EQ(SGroup::GroupCount(), count + 2);
    a.EstablishDelayedProtocol(0);
    b.EstablishDelayedProtocol(0);
  }
  EXPECT_EQ(SGroup::GroupCount(), count);
  EXPECT_EQ(SuppCounted<SGroup>::Counts().constructed - groups.constructed, 2u);
  EXPECT_EQ(SuppCounted<SGroup>::Counts().destructed - groups.destructed, 2u);
  EXPECT_EQ(SuppCounted<SDelayedProtocol>::Counts().constructed - jobs.constructed, 2u);
  EXPECT_EQ(SuppCounted<SDelayedProtocol>::Counts().destructed - jobs.destructed, 2u);
}

}  // namespace
