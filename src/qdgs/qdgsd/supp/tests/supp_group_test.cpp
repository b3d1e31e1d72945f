// The process group: its state word and prints, the one pending run of its
// protocols, and its reactions to its insertion, to leadership and to nodes
// entering the meta-group.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CodeLevel.h"
#include "DelayedJob.h"
#include "MGGroup.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "SStateValue.h"
#include "SVProtocol.h"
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
  void MakeProviderGroup() { creationType = kProvider; }
  void SaveUnsentProtocol(SVProtocol* protocol) override { saved.push_back(protocol); }
  std::vector<SVProtocol*> saved;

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

// A group whose protocol manager and message queues record what the run
// asks of them.  Each queued protocol completes at once when finishAtOnce
// (a group of one node), else stays running.
class SchedGroup : public TestGroup {
 public:
  explicit SchedGroup(Boolean gl) : TestGroup("g1", gl) {}
  std::vector<std::string> calls;
  std::vector<SVProtocol*> queued;
  int unsent = 0;
  int incoming = 0;
  Boolean unreadyFailures = FALSE;
  Boolean joinReady = FALSE;
  bool finishAtOnce = true;

  int SendUnsentToGL() override {
    calls.push_back("SendToGL");
    int n = unsent;
    unsent = 0;
    return n;
  }
  int ReadQueuedMessages(Boolean future) override {
    calls.push_back(future ? "ReadFuture" : "ReadIncoming");
    int n = incoming;
    incoming = 0;
    return n;
  }
  Boolean HaveUnreadyFailures() override { return unreadyFailures; }
  Boolean JoinIsReady() override { return joinReady; }
  SVProtocol* GetNextProtocol() override {
    if (queued.empty()) return nullptr;
    SVProtocol* p = queued.front();
    queued.erase(queued.begin());
    return p;
  }
  void ExecuteThisProtocol(SVProtocol*) override {
    calls.push_back("Execute");
    StartingProtocol();
    if (finishAtOnce) EndedProtocol();
  }
  void ExecuteCurrent() override {
    calls.push_back("ExecuteCurrent");
    EndedProtocol();
  }
  void BroadcastGroupInfo(int count) override {
    calls.push_back("Prime " + std::to_string(count));
    SetFlag(kWaitingForBroadcastSent);
  }
  void SetFutureQueued(int n) { futureQueued = n; }
  void RejectUnsentSubscriptions() override { calls.push_back("RejectSubscriptions"); }
  Boolean JoinIsExecuting() override { return joinExecuting; }
  Boolean joinExecuting = FALSE;
  SVProtocol* ExecutingProtocol() override { return executing; }
  SVProtocol* executing = nullptr;
};

std::string Joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& c : calls) out += (out.empty() ? "" : ",") + c;
  return out;
}

// A proposal of the group's providers.
class Proposal : public SVProtocol {
 public:
  explicit Proposal(SGroup* group) : SVProtocol(StateValueChange, group, nullptr, nullptr) {}
  int GetRequestType() override { return 5; }
};

// Attributes of a join of g1 with the given batching.
SGroupAttributes* Attrs(int16_t batchControl, int16_t phases = 1) {
  char name[32] = "g1";
  return new SGroupAttributes(batchControl, phases, 1, 0, 0, 0, 0, name, nullptr, 1, 148, 1);
}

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
  SchedGroup g(TRUE);
  g.MakeProviderGroup();
  g.SetFlag(kInsertPending);
  Capture capture(TRACE_FYI);
  g.SelfInsertedCallback(FALSE, TRUE);
  EXPECT_EQ(g.State(), uint32_t{kNotInserted});
  EXPECT_EQ(g.WeAreGL(), FALSE);
  EXPECT_EQ(Jobs().noElements(), 0u);
  EXPECT_TRUE(g.calls.empty());
  EXPECT_NE(capture.text().find("Bad goodness for provider insertion?  MG layer is corrupted!"),
            std::string::npos);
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
  g.Attributes() = Attrs(0);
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

TEST_F(Group, CompareAttributesLatchesTheFirstAndComparesTheNext) {
  TestGroup g("g1");
  std::unique_ptr<SGroupAttributes> one(Attrs(0)), two(Attrs(0, 2));
  EXPECT_EQ(g.CompareAttributes(*one), TRUE);
  ASSERT_NE(g.Attributes(), nullptr);
  EXPECT_EQ(g.CompareAttributes(*one), TRUE);
  EXPECT_EQ(g.CompareAttributes(*two), FALSE);
  char packed[152] = {};
  two->Pack(packed);
  EXPECT_EQ(g.CompareAttributes(packed, 2), FALSE);
  one->Pack(packed);
  EXPECT_EQ(g.CompareAttributes(packed, 2), TRUE);
}

TEST_F(Group, AssignAttributesKeepsThemWhileTheGroupHasProviders) {
  TestGroup g("g1");
  std::unique_ptr<SGroupAttributes> first(Attrs(0)), second(Attrs(3, 2));
  char packed[152] = {};
  second->Pack(packed);
  g.Attributes() = new SGroupAttributes(*first);
  g.SetProviderCount(1);
  EXPECT_EQ(g.AssignAttributesIfNeeded(packed, 2), FALSE);
  EXPECT_EQ(g.BatchJoins(), FALSE);
  g.SetProviderCount(0);
  EXPECT_EQ(g.AssignAttributesIfNeeded(packed, 2), TRUE);
  EXPECT_EQ(g.BatchJoins(), TRUE);
  EXPECT_EQ(g.BatchLeaves(), TRUE);
}

TEST_F(Group, BatchingFollowsTheBatchControlBits) {
  struct Case {
    int16_t control;
    Boolean joins, leaves;
  } cases[] = {{0, FALSE, FALSE}, {1, TRUE, FALSE}, {2, FALSE, TRUE}, {3, TRUE, TRUE}};
  for (const Case& c : cases) {
    TestGroup g("g1");
    g.Attributes() = Attrs(c.control);
    EXPECT_EQ(g.BatchJoins(), c.joins) << c.control;
    EXPECT_EQ(g.BatchLeaves(), c.leaves) << c.control;
  }
  TestGroup none("g1");
  EXPECT_EQ(none.BatchJoins(), FALSE);
}

TEST_F(Group, DiscardOldAttributesDropsThem) {
  TestGroup g("g1", TRUE);
  g.Attributes() = Attrs(0);
  Capture capture(TRACE_FYI);
  g.DiscardOldAttributes(FALSE);
  EXPECT_EQ(g.Attributes(), nullptr);
  EXPECT_NE(capture.text().find("GL, discard current attributes."), std::string::npos);
}

TEST_F(Group, NameServerGroupNamesTakeNoClientAndAreNeverInserted) {
  for (const char* name : {"ZtheNameServerXY", " theGROVELgroup"}) {
    TestGroup g(name);
    EXPECT_EQ(g.AcceptsMember(nullptr), FALSE) << name;
    g.EstablishMetaGroup();
    EXPECT_EQ(g.State(), uint32_t{kNotInserted}) << name;
    EXPECT_EQ(Jobs().noElements(), 1u) << name;
  }
  TestGroup ordinary("ZtheNameServerX");
  EXPECT_EQ(ordinary.AcceptsMember(nullptr), TRUE);
}

TEST_F(Group, StateInfoIsTheDefaultValuePacked) {
  TestGroup g("g1");
  EXPECT_EQ(g.StateValueLength(), 4);
  unsigned char out[8];
  std::memset(out, 0xEE, sizeof out);
  char* end = g.FillCurrStateInfo(2, out);
  EXPECT_EQ(end, reinterpret_cast<char*>(out) + 6);
  const unsigned char expected[6] = {4, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 6), 0);
  EXPECT_EQ(out[6], 0xEE);
}

TEST_F(Group, ProposalToAGroupNotConnectedIsQueuedWithErrorSix) {
  struct Case {
    uint32_t flags;
    int error;
  } cases[] = {
      {kInsertPending, 6},
      {kNotInserted, 6},
      {kInserted | kIdle | kDeletePending, 6},
      {kInserted | kIdle, 0},
      {kInserted | kRunningProtocol, 0},
  };
  for (const Case& c : cases) {
    TestGroup g("g1");
    g.SetFlag(c.flags);
    Proposal p(&g);
    g.SubmitProtocolProposal(&p);
    ASSERT_EQ(g.saved.size(), 1u) << std::hex << c.flags;
    EXPECT_EQ(g.saved[0], &p);
    EXPECT_EQ(p.GetError(), c.error) << std::hex << c.flags;
    EXPECT_NE(g.PendingDelayedProtocol(), nullptr);
  }
}

TEST_F(Group, LeaderRunsEveryQueuedProtocolOfAOneNodeGroupInOneRun) {
  SchedGroup g(TRUE);
  g.SetFlag(kInserted | kIdle);
  Proposal a(&g), b(&g);
  g.queued = {&a, &b};
  g.ExecutePendingProtocols();
  EXPECT_EQ(Joined(g.calls),
            "ReadIncoming,SendToGL,Execute,ReadIncoming,SendToGL,Execute,ReadIncoming,SendToGL,"
            "ReadIncoming,SendToGL");
  EXPECT_EQ(g.State(), uint32_t{kInserted | kIdle});
}

TEST_F(Group, LeaderWaitingForBroadcastSentStopsAfterItsQueues) {
  SchedGroup g(TRUE);
  g.SetFlag(kInserted | kRunningProtocol | kWaitingForBroadcastSent);
  Capture capture(TRACE_DEBUG3);
  g.ExecutePendingProtocols();
  EXPECT_EQ(Joined(g.calls), "ReadIncoming,SendToGL");
  EXPECT_NE(capture.text().find("Cannot continue, waiting for BroadcastSent callback."),
            std::string::npos);
}

TEST_F(Group, LeaderWithUnreadyFailuresStops) {
  SchedGroup g(TRUE);
  g.SetFlag(kInserted | kIdle);
  g.unreadyFailures = TRUE;
  Proposal a(&g);
  g.queued = {&a};
  g.ExecutePendingProtocols();
  EXPECT_EQ(Joined(g.calls), "ReadIncoming,SendToGL");
  EXPECT_EQ(g.queued.size(), 1u);
}

TEST_F(Group, RunningProtocolAdvancesBeforeFutureMessagesAreRead) {
  SchedGroup g(TRUE);
  g.SetFlag(kInserted | kRunningProtocol);
  g.SetFutureQueued(2);
  g.ExecutePendingProtocols();
  EXPECT_EQ(Joined(g.calls),
            "ReadIncoming,SendToGL,ExecuteCurrent,ReadFuture,ReadIncoming,SendToGL,ReadIncoming,"
            "SendToGL");
}

TEST_F(Group, MemberSendsToLeaderOnlyWhenIdleUnprimedOrNotInserted) {
  struct Case {
    uint32_t flags;
    const char* calls;
  } cases[] = {
      {kInserted | kIdle, "ReadIncoming,SendToGL"},
      {kInserted | kNeedsPriming | kRunningProtocol, "ReadIncoming,SendToGL"},
      {kNotInserted, "ReadIncoming,SendToGL"},
      {kInserted | kRunningProtocol, "ReadIncoming"},
      {kInsertPending, ""},
  };
  for (const Case& c : cases) {
    SchedGroup g(FALSE);
    g.SetFlag(c.flags);
    g.ExecutePendingProtocols();
    EXPECT_EQ(Joined(g.calls), c.calls) << std::hex << c.flags;
  }
}

TEST_F(Group, PrimingGoesByBroadcastUnlessAJoinIsReady) {
  SchedGroup g(TRUE);
  g.SetFlag(kInserted | kIdle);
  g.AddPrimingRequest();
  g.AddPrimingRequest();
  g.joinReady = TRUE;
  EXPECT_EQ(g.PrimeThoseWhoNeedIt(), FALSE);
  EXPECT_EQ(g.TakePrimingRequests(), 2);
  g.AddPrimingRequest();
  g.AddPrimingRequest();
  g.joinReady = FALSE;
  g.ExecutePendingProtocols();
  EXPECT_EQ(Joined(g.calls), "ReadIncoming,SendToGL,Prime 2");
  EXPECT_EQ(g.TakePrimingRequests(), 0);
  // The broadcast's callback schedules the next run.
  g.ClearDelayedProtocol(TRUE);
  g.BroadcastSent();
  EXPECT_EQ(g.State() & kWaitingForBroadcastSent, 0u);
  EXPECT_NE(g.PendingDelayedProtocol(), nullptr);
}

TEST_F(Group, BadInsertionOfASubscriberGroupRefusesTheWaitingSubscriptions) {
  SchedGroup g(FALSE);  // made by the derived-class constructor: a subscriber group
  g.SetFlag(kInsertPending);
  g.SelfInsertedCallback(FALSE, FALSE);
  EXPECT_EQ(Joined(g.calls), "RejectSubscriptions");
  EXPECT_EQ(g.State(), uint32_t{kNotInserted});
}

TEST_F(Group, NewLeaderWithoutInformationKeepsTheAttributesOfARunningJoin) {
  SchedGroup g(FALSE);
  g.SetFlag(kInserted | kNeedsPriming | kRunningProtocol);
  g.Attributes() = Attrs(1);
  g.joinExecuting = TRUE;
  g.HandleGroupLeadership();
  EXPECT_NE(g.Attributes(), nullptr);
  EXPECT_EQ(g.IsPrimed(), TRUE);
  EXPECT_NE(g.PendingDelayedProtocol(), nullptr);
}

TEST_F(Group, VotingInfoNamesThePhaseOfAnNPhaseProtocolOnly) {
  SchedGroup g(TRUE);
  auto text = [&g] {
    Capture capture(TRACE_FYI);
    g.WriteVotingInfo(0, gTraceStream, TRACE_FYI);
    return capture.text();
  };
  EXPECT_NE(text().find("No protocol is currently executing in the group."), std::string::npos);
  Proposal p(&g);
  p.SetNumberPhases(1);
  g.executing = &p;
  EXPECT_NE(text().find("Running protocol is a one-phase protocol, thus no voting info."),
            std::string::npos);
  p.SetNumberPhases(3);
  p.SetThisPhase(2);
  EXPECT_NE(text().find("GL in phase [2] of an n-phase protocol of"), std::string::npos) << text();
}

TEST_F(Group, InserteeMapAndFutureRequestsFollowTheRunningProtocol) {
  SchedGroup g(FALSE);
  Proposal p(&g);
  p.SetNumberPhases(2);
  g.executing = &p;
  g.SetFlag(kInserted | kRunningProtocol);
  EXPECT_EQ(g.UseInserteeMap(), TRUE);
  p.SetNumberPhases(1);
  EXPECT_EQ(g.UseInserteeMap(), FALSE);
  p.SetNumberPhases(2);
  g.SetFlag(kNeedsPriming);
  EXPECT_EQ(g.UseInserteeMap(), FALSE);
  SProtocolToken token = *p.GetProtocolToken();
  EXPECT_EQ(g.AcceptFutureRequests(&token), p.IsDecided());
  g.ClearFlag(kRunningProtocol);
  EXPECT_EQ(g.AcceptFutureRequests(&token), FALSE);
}

}  // namespace
