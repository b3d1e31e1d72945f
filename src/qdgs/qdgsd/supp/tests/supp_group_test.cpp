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
#include "SJoinProtocol.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "SProtocolMgr.h"
#include "SProtocolQueue.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SStateValue.h"
#include "SVProtocol.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// The tests drive a process group directly: they set its state flags by hand, call one callback or
// one run, then check the state word, the shared job queue, the tables or the trace text.
// TestGroup opens the protected parts, and SchedGroup replaces the steps of a run with ones that
// log their names, so the order of a run can be compared as one string. Node number, code level,
// trace output and job queue are process-wide, so whatever a test changes there must be put back.
// The fixture makes this daemon node 3; providers of node 5 are therefore remote.
constexpr NodeNum kOwnNode = 3;

// A derived group, as the membership groups make it, with its protected
// state open to the test.
class TestGroup : public SGroup {
 public:
  explicit TestGroup(const char* name, Boolean gl = FALSE) : SGroup(nullptr, Name(name), gl) {}
  using SGroup::ClearFlag;
  using SGroup::SetFlag;
  SNodeTable* Nodes() const { return nodeTable; }
  // Returned by reference so that a test can replace the pointer itself. A plain assignment frees
  // nothing, so attributes already in place must be deleted first.
  SGroupAttributes*& Attributes() { return attributes; }
  SStateValue* Value() const { return stateValue; }
  // Changes the count alone and leaves the table slots empty, so a test sets it back to 0 before
  // the group is destroyed.
  void SetProviderCount(int n) { providerCount = n; }
  void MakeProviderGroup() { creationType = kProvider; }
  void MakeProtocolMgr() { protocolMgr = CreateProtocolMgr(); }
  // Records the pointer instead of queueing the protocol. The group does not take it over here, so
  // the test still owns it: a local Proposal, or a join the test deletes.
  void SaveUnsentProtocol(SVProtocol* protocol) override { saved.push_back(protocol); }
  std::vector<SVProtocol*> saved;

 private:
  static SGroupName* Name(const char* text) {
    // The base constructor is given a pointer, so the name must outlive this call. There is one
    // static object, and the next call overwrites its text.
    static SGroupName kept;
    kept = SGroupName(text);
    return &kept;
  }
};

// Trace output into a string; unlike TraceCapture it leaves the queued jobs
// to the groups that hold them.
struct Capture {
  std::ostringstream out;
  // The stream is reset before the level is set, so settings of an earlier test cannot leak in.
  // Only one capture can be live at a time, because the output is a single process-wide pointer.
  explicit Capture(TraceLevel level) {
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(level);
    TraceLogSetOutputForTest(&out);
  }
  ~Capture() {
    // The output is detached first, while the string stream still exists; later trace lines would
    // otherwise be written to a destroyed object.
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
    // The count is handed over once and zeroed, so a later pass of the same run sees no new work
    // and the run can end.
    int n = unsent;
    unsent = 0;
    return n;
  }
  int ReadQueuedMessages(Boolean future) override {
    // The flag selects just the logged name; both kinds of read draw on the same counter.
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
    // Goes through the group's real state changes, so after EndedProtocol the group is idle again
    // and the run may take the next protocol in the same call.
    StartingProtocol();
    if (finishAtOnce) EndedProtocol();
  }
  void ExecuteCurrent() override {
    calls.push_back("ExecuteCurrent");
    EndedProtocol();
  }
  void BroadcastGroupInfo(int count) override {
    calls.push_back("Prime " + std::to_string(count));
    // Leaves the group as a broadcast under way would: it stays blocked until BroadcastSent()
    // clears the flag.
    SetFlag(kWaitingForBroadcastSent);
  }
  void SetFutureQueued(int n) { futureQueued = n; }
  void RejectUnsentSubscriptions() override { calls.push_back("RejectSubscriptions"); }
  void FulfillWaitingSubscribers(Boolean execute) override {
    calls.push_back(execute ? "ServeSubscribers" : "DropSubscribers");
  }
  Boolean JoinIsExecuting() override { return joinExecuting; }
  Boolean joinExecuting = FALSE;
  // A borrowed pointer which the test sets. The group's questions about the running protocol are
  // answered from it, independently of the kRunningProtocol flag.
  SVProtocol* ExecutingProtocol() override { return executing; }
  SVProtocol* executing = nullptr;
};

std::string Joined(const std::vector<std::string>& calls) {
  std::string out;
  // The separator goes in front of each name but the first: {"A", "B"} gives "A,B", and a run that
  // called nothing gives an empty string.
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
  // The initialiser zeroes the rest of the 32 bytes, so the fixed-size name field holds no stray
  // stack bytes when attributes are compared or packed.
  char name[32] = "g1";
  return new SGroupAttributes(batchControl, phases, 1, 0, 0, 0, 0, name, nullptr, 1, 148, 1);
}

// This queue is shared by all groups of the process, so a count of jobs is meaningful only because
// the fixture empties it before each test.
PriorityQueue& Jobs() { return DelayedJob::LowPriorityQueue(); }

// Runs the group's pending job as the dispatcher would.
void RunPendingJob() {
  // The job is deleted here, after main(), because no dispatcher runs in the test. A failed ASSERT
  // returns from this helper only, and the calling test goes on.
  DelayedJob* job = Jobs().top();
  ASSERT_NE(job, nullptr);
  ASSERT_STREQ(job->Name(), "SDelayedProtocol");
  job->main();
  delete job;
}

std::string StateText(SGroup& g) {
  // Opens a capture of its own, and closing it turns trace output off. It must not be called while
  // the test still needs another capture.
  Capture capture(TRACE_FYI);
  g.WriteState(gTraceStream, TRACE_FYI);
  return capture.text();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved and restored because the node number is a process-wide value that decides which
    // providers count as local.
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
  // 64 and 8 are the starting sizes that the table growth tests further down build on.
  EXPECT_EQ(g.ProviderCapacity(), 64);
  EXPECT_EQ(g.LocalProviderCapacity(), 8);
  EXPECT_EQ(g.Value()->Length(), 4u);
}

TEST_F(Group, StatePrintNamesTheSetFlagsInOrderAndLeavesTwoOut) {
  TestGroup g("g1");
  // The names come out in the print's own order, not the order written here.
  // kImplicitFailureRejection and kAwaitingSourceGroup are set but get no name, so three names
  // remain of five flags.
  g.SetFlag(kIdle | kInserted | kNeedsPriming | kImplicitFailureRejection | kAwaitingSourceGroup);
  EXPECT_NE(StateText(g).find("group state[Inserted |Needs Priming |Idle |]"), std::string::npos)
      << StateText(g);
}

TEST_F(Group, GoodInsertionAsLeaderIsInsertedIdleAndLeaderByBirth) {
  TestGroup g("g1");
  g.SetFlag(kInsertPending | kNeedsPriming);
  // The first argument says the insertion succeeded, the second that this node leads. Success
  // clears kInsertPending, and leading also clears kNeedsPriming, since a leader has nobody to be
  // primed by.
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
  // The same success without leadership: the group becomes idle but stays unprimed until the
  // leader's information arrives.
  g.SelfInsertedCallback(TRUE, FALSE);
  EXPECT_EQ(g.State(), uint32_t{kInserted | kNeedsPriming | kIdle});
  EXPECT_EQ(g.WeAreGL(), FALSE);
  EXPECT_EQ(g.IsPrimed(), FALSE);
}

TEST_F(Group, BadInsertionOfAProviderGroupIsOnlyReported) {
  SchedGroup g(TRUE);
  // The derived-class constructor makes a subscriber group, so the creation type has to be changed
  // to reach the provider branch, which traces and neither schedules a run nor refuses
  // subscriptions.
  g.MakeProviderGroup();
  g.SetFlag(kInsertPending);
  Capture capture(TRACE_FYI);
  // The group was built as leader and the callback also says leader, yet a failed insertion leaves
  // it without leadership.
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
  // The first call queues the run. The second and third find it pending and each trace that no
  // other is needed, hence one job and two trace lines.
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
  // Both ends of the link must go: the job leaves the queue and the group forgets it. A pointer
  // left behind would make later events believe a run is pending, and they would queue none.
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
  // The run must forget its own job before that job is deleted. Only then does the next event see
  // nothing pending and queue a new one.
  g.IncomingMessage(nullptr);
  EXPECT_NE(g.PendingDelayedProtocol(), nullptr);
}

TEST_F(Group, DestroyedGroupCancelsItsPendingJob) {
  {
    // The inner scope destroys the group while the queue is still watched. A job that outlived its
    // group would run on a dead object.
    TestGroup g("g1");
    g.EstablishDelayedProtocol(0);
    ASSERT_EQ(Jobs().noElements(), 1u);
  }
  EXPECT_EQ(Jobs().noElements(), 0u);
}

TEST_F(Group, NodeInsertedBeforeOwnInsertionAnswerMakesIdleWithBothNodes) {
  TestGroup g("g1");
  g.SetFlag(kInsertPending | kNeedsPriming);
  // News of node 5 arrives while this node's own insertion is unanswered. It is taken as proof
  // that the own insertion went through, so the pending flag goes and node 3 is entered in the map
  // along with node 5.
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
  // Unlike HandleMetaGroupInsertDone() above, which acts at once, this callback only queues the
  // event. The node map changes when the run reads the queue, and the trace offsets show that 4
  // was handled before 6.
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
  // kNeedsPriming on a group that becomes leader means it never got the old leader's information.
  // The attributes it holds cannot be relied on, so the run drops them and goes back to the
  // default 4-byte state value.
  g.SetFlag(kInserted | kNeedsPriming | kIdle);
  g.Attributes() = Attrs(0);
  g.WeAreGroupLeader();
  EXPECT_EQ(g.WeAreGL(), FALSE);  // deferred to the run
  RunPendingJob();
  EXPECT_EQ(g.WeAreGL(), TRUE);
  EXPECT_EQ(g.GlByFailure(), TRUE);
  EXPECT_EQ(g.Attributes(), nullptr);
  EXPECT_EQ(g.Value()->Length(), 4u);
  // kNeedsPriming is gone because the new leader now defines the group's state, and
  // kResendingRequests is set by the takeover.
  EXPECT_EQ(g.State(), uint32_t{kInserted | kIdle | kResendingRequests});
  Capture capture(TRACE_FYI);
  g.WriteData(gTraceStream, TRACE_FYI);
  EXPECT_NE(capture.text().find("[due to failure]!  "), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("Resending Requests |"), std::string::npos) << capture.text();
}

TEST_F(Group, NameTooLongForCodeLevelOneLeavesTheGroupNotInserted) {
  ECodeLevel saved = gCodeLevel.Level();
  // The limit on the name depends on the code level, a process-wide value, so it is lowered just
  // for the call and put back before the checks. The name has 17 characters.
  gCodeLevel = kFernhollow;
  TestGroup g("seventeen-bytes-x");
  g.SetFlag(kInserted | kIdle);
  g.EstablishMetaGroup();
  gCodeLevel = saved;
  // The earlier kInserted and kIdle are cleared and not merely joined by kNotInserted. A run is
  // still queued for the group.
  EXPECT_EQ(g.State(), uint32_t{kNotInserted});
  EXPECT_NE(StateText(g).find("group state[Not Inserted |]"), std::string::npos) << StateText(g);
  EXPECT_EQ(Jobs().noElements(), 1u);
}

TEST_F(Group, UnexpectedBroadcastSentIsReportedAndHandled) {
  TestGroup g("g1");
  g.SetFlag(kInserted | kIdle);
  Capture capture(TRACE_FYI | TRACE_ERROR);
  // The group is neither leader nor waiting, so both conditions are traced. The callback is not
  // dropped for that: a run is scheduled all the same.
  g.BroadcastSent();
  EXPECT_NE(capture.text().find("In BroadcastSent() but not GL."), std::string::npos);
  EXPECT_NE(capture.text().find("Received BroadcastSent(), but not waiting for callback!"),
            std::string::npos);
  EXPECT_EQ(Jobs().noElements(), 1u);
}

TEST_F(Group, InvalidForSubscriptions) {
  // Having no providers counts against a group only once it is inserted and primed. While
  // insertion or priming is outstanding the true number is unknown, so 0 is accepted; a group not
  // inserted is invalid even with 2.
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
  // Taking the requests also zeroes the count, so the same requests cannot be answered twice.
  EXPECT_EQ(g.TakePrimingRequests(), 2);
  EXPECT_EQ(g.TakePrimingRequests(), 0);
}

TEST_F(Group, ObjectsAndJobsBalance) {
  // The counters cover the whole process and earlier tests have moved them, so the checks use
  // differences from these starting values.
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
  // With no attributes yet, the group adopts the first set it is shown and reports a match. Later
  // calls compare without replacing, so the set with 2 phases fails against the latched one with
  // 1.
  EXPECT_EQ(g.CompareAttributes(*one), TRUE);
  ASSERT_NE(g.Attributes(), nullptr);
  EXPECT_EQ(g.CompareAttributes(*one), TRUE);
  EXPECT_EQ(g.CompareAttributes(*two), FALSE);
  char packed[152] = {};
  two->Pack(packed);
  EXPECT_EQ(g.CompareAttributes(packed, 2), FALSE);
  // The same buffer is packed again with the matching set, so the packed form is seen to give both
  // answers.
  one->Pack(packed);
  EXPECT_EQ(g.CompareAttributes(packed, 2), TRUE);
}

TEST_F(Group, AssignAttributesKeepsThemWhileTheGroupHasProviders) {
  TestGroup g("g1");
  std::unique_ptr<SGroupAttributes> first(Attrs(0)), second(Attrs(3, 2));
  char packed[152] = {};
  second->Pack(packed);
  g.Attributes() = new SGroupAttributes(*first);
  // One provider is enough to protect the attributes: the packed set with batch control 3 is
  // refused and joins stay unbatched. At count 0 the same bytes are accepted and both kinds of
  // batching turn on.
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
    // The control value is a bit mask: bit 1 batches joins and bit 2 batches leaves, so 3 gives
    // both and 2 gives leaves alone.
    Boolean joins, leaves;
  } cases[] = {{0, FALSE, FALSE}, {1, TRUE, FALSE}, {2, FALSE, TRUE}, {3, TRUE, TRUE}};
  for (const Case& c : cases) {
    TestGroup g("g1");
    g.Attributes() = Attrs(c.control);
    EXPECT_EQ(g.BatchJoins(), c.joins) << c.control;
    EXPECT_EQ(g.BatchLeaves(), c.leaves) << c.control;
  }
  // A group that has no attributes yet answers FALSE, so callers need not check for them first.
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
  // The name must match as a whole: one letter less than the first reserved name and the group
  // takes clients again. The client is null throughout, so the name alone decides here.
  TestGroup ordinary("ZtheNameServerX");
  EXPECT_EQ(ordinary.AcceptsMember(nullptr), TRUE);
}

TEST_F(Group, StateInfoIsTheDefaultValuePacked) {
  TestGroup g("g1");
  EXPECT_EQ(g.StateValueLength(), 4);
  unsigned char out[8];
  std::memset(out, 0xEE, sizeof out);
  // The argument 2 is the width of the length field. Two bytes hold 4, low byte first, and the
  // four zero bytes of the default value follow, so the end is at offset 6 and the 0xEE there must
  // survive.
  char* end = g.FillCurrStateInfo(2, out);
  EXPECT_EQ(end, reinterpret_cast<char*>(out) + 6);
  const unsigned char expected[6] = {4, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 6), 0);
  EXPECT_EQ(out[6], 0xEE);
}

TEST_F(Group, ProposalToAGroupNotConnectedIsQueuedWithErrorSix) {
  // Error 6 marks the proposal but does not reject it: each case still saves it and schedules a
  // run. kDeletePending brings the error even on a group that is inserted and idle.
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
  // Each pass reads messages and sends requests before it takes a protocol, so work that arrived
  // during one protocol is seen before the next starts. Two passes execute a and b, and two more
  // find nothing and end the run.
  EXPECT_EQ(Joined(g.calls),
            "ReadIncoming,SendToGL,Execute,ReadIncoming,SendToGL,Execute,ReadIncoming,SendToGL,"
            "ReadIncoming,SendToGL");
  EXPECT_EQ(g.State(), uint32_t{kInserted | kIdle});
}

TEST_F(Group, LeaderWaitingForBroadcastSentStopsAfterItsQueues) {
  SchedGroup g(TRUE);
  // A protocol is running, but with the broadcast outstanding it may not advance: the queues are
  // served and ExecuteCurrent is not reached.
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
  // The proposal is still queued, so the run stopped before even asking for the next protocol.
  // Taking it and not executing it would lose it.
  EXPECT_EQ(g.queued.size(), 1u);
}

TEST_F(Group, RunningProtocolAdvancesBeforeFutureMessagesAreRead) {
  SchedGroup g(TRUE);
  g.SetFlag(kInserted | kRunningProtocol);
  g.SetFutureQueued(2);
  g.ExecutePendingProtocols();
  // The current protocol advances, and here ends, before messages held for a later one are read.
  // Once the group is idle, the run goes round again to look for new work.
  EXPECT_EQ(Joined(g.calls),
            "ReadIncoming,SendToGL,ExecuteCurrent,ReadFuture,ReadIncoming,SendToGL,ReadIncoming,"
            "SendToGL");
}

// A member whose primed group is running a protocol reads messages but holds its requests back.
// Lacking priming lifts that restriction, and while the insertion is pending the run does nothing
// at all.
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
  // A ready join stops the priming broadcast, and the two requests stay counted instead of being
  // lost; taking them here also clears the count for the second half.
  EXPECT_EQ(g.PrimeThoseWhoNeedIt(), FALSE);
  EXPECT_EQ(g.TakePrimingRequests(), 2);
  g.AddPrimingRequest();
  g.AddPrimingRequest();
  g.joinReady = FALSE;
  g.ExecutePendingProtocols();
  // Two requests are answered by one broadcast carrying their number, and the count is then 0.
  EXPECT_EQ(Joined(g.calls), "ReadIncoming,SendToGL,Prime 2");
  EXPECT_EQ(g.TakePrimingRequests(), 0);
  // The broadcast's callback schedules the next run.
  g.ClearDelayedProtocol(TRUE);
  // The pending run was cleared just before, so the one found afterwards can come only from this
  // callback.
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
  // The running join is what makes the difference from a leader that starts afresh: it still needs
  // the attributes, so they are kept although the group was never primed.
  g.joinExecuting = TRUE;
  g.HandleGroupLeadership();
  EXPECT_NE(g.Attributes(), nullptr);
  EXPECT_EQ(g.IsPrimed(), TRUE);
  EXPECT_NE(g.PendingDelayedProtocol(), nullptr);
}

// Subscriptions that waited for the old leader's priming are served (or
// refused) by a daemon that becomes the leader, idle or mid-protocol.
TEST_F(Group, NewLeaderServesTheWaitingSubscriptions) {
  for (uint32_t activity : {uint32_t{kIdle}, uint32_t{kRunningProtocol}}) {
    SchedGroup g(FALSE);
    g.SetFlag(kInserted | activity);
    g.HandleGroupLeadership();
    // The logged name stands for a TRUE argument. The waiting subscriptions are handled at once in
    // both states, not left to the next run.
    EXPECT_EQ(Joined(g.calls), "ServeSubscribers") << activity;
  }
}

TEST_F(Group, VotingInfoNamesThePhaseOfAnNPhaseProtocolOnly) {
  SchedGroup g(TRUE);
  // Each call opens a new capture, so a text found by one check cannot come from an earlier print.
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
  // The map is used only while a protocol of more than one phase runs in a primed group. The test
  // breaks one condition at a time: first the phases, then the priming.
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
  // The executing pointer is still set, so the answer turns FALSE because of the flag alone.
  g.ClearFlag(kRunningProtocol);
  EXPECT_EQ(g.AcceptFutureRequests(&token), FALSE);
}

}  // namespace

// ---- Member tables, look-ups, fills and joins ----------------------------------

// A joiner (conditional until appended) of node with instance and serial,
// levels 2 and 2; local when node is this daemon's.
SProvider* Member(SGroup* g, NodeNum node, uint16_t instance, uint16_t serial = 1) {
  return new SProvider(node, instance, serial, g, TRUE, FALSE, 2, 2);
}

// The table grows already when the 64th provider is appended, not the 65th. A batch sizes it in
// one step from its announced count: 200 + 64 = 264 at the first append, instead of growing
// repeatedly.
TEST_F(Group, ProviderTableGrowsBy64OrToTheBatchNeedPlus64) {
  const struct {
    int appends;
    Boolean batch;
    int batchCount;
    int capacity;
    const char* text;
  } cases[] = {
      {63, FALSE, 0, 64, nullptr},
      {64, FALSE, 0, 128, "expanding provider array, from 64 to 128"},
      {1, TRUE, 200, 264, "expanding provider array, from 64 to 264"},
  };
  for (const auto& c : cases) {
    TestGroup g("g1", TRUE);
    Capture capture(TRACE_DEBUG);
    for (int i = 0; i < c.appends; ++i) {
      SProvider* p = Member(&g, 5, static_cast<uint16_t>(i));
      EXPECT_EQ(g.AppendRealProvider(p, FALSE, c.batch, c.batchCount), i + 1);
      EXPECT_EQ(p->GetGroupListPosition(), i);
    }
    EXPECT_EQ(g.ProviderCapacity(), c.capacity) << c.appends;
    if (c.text) {
      EXPECT_EQ(Occurrences(capture.text(), c.text), 1u) << capture.text();
    }
    EXPECT_EQ(g.Nodes()->NumberProviders(5), c.appends);
  }
}

TEST_F(Group, NinthLocalProviderGrowsTheLocalTableByEight) {
  TestGroup g("g1", TRUE);
  Capture capture(TRACE_DEBUG);
  std::vector<SProvider*> locals;
  for (int i = 0; i < 9; ++i) {
    locals.push_back(Member(&g, kOwnNode, static_cast<uint16_t>(10 + i)));
    g.AppendRealProvider(locals.back(), TRUE, FALSE, 0);
  }
  EXPECT_EQ(g.LocalProviderCapacity(), 16);
  EXPECT_EQ(locals[8]->GetLocalListPosition(), 8);
  EXPECT_EQ(g.NumberOfLocalProviders(), 9);
  EXPECT_NE(capture.text().find("expanding local provider array, from 8 to 16"), std::string::npos);
  // A freed local slot is taken again before the table grows.
  g.RemoveRealProvider(locals[2], TRUE);
  SProvider* again = Member(&g, kOwnNode, 30);
  g.AppendRealProvider(again, TRUE, FALSE, 0);
  EXPECT_EQ(again->GetLocalListPosition(), 2);
  EXPECT_EQ(g.LocalProviderCapacity(), 16);
  delete locals[2];
}

TEST_F(Group, LookUpsMatchTheSerialOnlyWhereBothSidesHaveOne) {
  TestGroup g("g1", TRUE);
  SProvider* remote = Member(&g, 5, 7, 11);
  SProvider* local = Member(&g, kOwnNode, 8, 21);
  g.AppendRealProvider(remote, FALSE, FALSE, 0);
  g.AppendRealProvider(local, TRUE, FALSE, 0);
  // A serial of 0 means none is known and matches any. Serial 13 against the stored 11 fails
  // FindProvider, while FindInstance ignores serials and still finds the provider.
  const struct {
    SProviderId id;
    SProvider* provider;
    SProvider* instance;
  } cases[] = {
      {SProviderId(7, 5, 11, 2, 2), remote, remote},
      {SProviderId(7, 5, 13, 2, 2), nullptr, remote},
      {SProviderId(7, 5, 0, 2, 2), remote, remote},
      {SProviderId(8, kOwnNode, 21, 2, 2), local, local},
      {SProviderId(8, kOwnNode, 23, 2, 2), nullptr, local},
      {SProviderId(9, 5, 11, 2, 2), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SProviderId id = c.id;
    EXPECT_EQ(g.FindProvider(&id), c.provider) << id.instance << "/" << id.serial;
    EXPECT_EQ(g.FindInstance(&id), c.instance) << id.instance << "/" << id.serial;
    EXPECT_EQ(id.serial, c.id.serial);  // the caller's id is left as it was
  }
  EXPECT_EQ(g.FindLocalInstance(8), local);
  EXPECT_EQ(g.FindLocalInstance(7), nullptr);
}

TEST_F(Group, LevelChecksCountTheProvidersBelowTheLevel) {
  TestGroup g("g1", TRUE);
  // One provider is lower in its first level and another in its second, so each check at 2 counts
  // exactly one. Being equal to the level does not count as below: at 1 the result is 0.
  g.AppendRealProvider(new SProvider(5, 1, 1, &g, TRUE, FALSE, 1, 2), FALSE, FALSE, 0);
  g.AppendRealProvider(new SProvider(5, 2, 1, &g, TRUE, FALSE, 2, 1), FALSE, FALSE, 0);
  g.AppendRealProvider(new SProvider(5, 3, 1, &g, TRUE, FALSE, 2, 2), FALSE, FALSE, 0);
  EXPECT_EQ(g.CheckProvidersClientLevel(2), 1);
  EXPECT_EQ(g.CheckProvidersSuppLevel(2), 1);
  EXPECT_EQ(g.CheckProvidersClientLevel(3), 3);
  EXPECT_EQ(g.CheckProvidersClientLevel(1), 0);
}

TEST_F(Group, RemovalCompactsAndTheLastProviderResetsValueAndAttributes) {
  TestGroup g("g1", TRUE);
  g.Attributes() = Attrs(0);
  SProvider* p[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = Member(&g, 5, static_cast<uint16_t>(i));
    g.AppendRealProvider(p[i], FALSE, FALSE, 0);
  }
  const SStateValue* before = g.Value();
  // A removal without compaction leaves a hole for the batch's last one.
  EXPECT_EQ(g.RemoveRealProvider(0, -1, FALSE), p[0]);
  EXPECT_EQ(g.ProviderAt(0), nullptr);
  EXPECT_EQ(g.RemoveRealProvider(p[1], TRUE), 1);
  EXPECT_EQ(g.ProviderAt(0), p[2]);
  EXPECT_EQ(p[2]->GetGroupListPosition(), 0);
  EXPECT_EQ(g.Nodes()->NumberProviders(5), 1);
  EXPECT_NE(g.GetAttributes(), nullptr);
  Capture capture(TRACE_FYI);
  // The count reaching 0 is what triggers the reset: the attributes go and a new default state
  // value replaces the old one.
  EXPECT_EQ(g.RemoveRealProvider(p[2], TRUE), 0);
  EXPECT_EQ(g.GetAttributes(), nullptr);
  EXPECT_NE(g.Value(), before);
  EXPECT_EQ(g.StateValueLength(), 4);
  EXPECT_NE(capture.text().find("GL, discard current attributes."), std::string::npos);
  // An empty slot is reported and changes nothing.
  EXPECT_EQ(g.RemoveRealProvider(3, -1, TRUE), nullptr);
  EXPECT_NE(capture.text().find("Trying to remove from empty provider slot."), std::string::npos);
  EXPECT_EQ(g.NumberOfProviders(), 0);
  for (SProvider* x : p) delete x;
}

// The last provider's removal keeps the attributes only on a daemon that
// is not the group leader while joins it sent wait for the leader.
TEST_F(Group, LastProviderGoneKeepsTheAttributesOnlyForANonLeadersPendingJoins) {
  const struct {
    Boolean gl;
    bool pendingJoin;
    bool kept;
    const char* text;
  } cases[] = {
      {FALSE, true, true, "Not GL, but have [1] pending joins, keep attributes for now."},
      {FALSE, false, false, "Not GL, discard current attributes."},
      {TRUE, true, false, "GL, discard current attributes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestGroup g("g1", c.gl);
    g.MakeProtocolMgr();
    SProtocolMgr& mgr = *g.GetProtocolMgr();
    g.Attributes() = Attrs(0);
    SProvider* p = Member(&g, 5, 1);
    g.AppendRealProvider(p, FALSE, FALSE, 0);
    std::unique_ptr<SProvider> joiner(c.pendingJoin ? Member(&g, 5, 2) : nullptr);
    if (c.pendingJoin) {
      auto* join = new SJoinProtocol(joiner.get(), &g, FALSE);
      // A leader's joins wait in its join queue, while those of another daemon wait in its sent
      // queue. The join is put where a real one would be waiting, since that is where pending
      // joins must be found.
      if (c.gl) {
        mgr.AddProtocol(join);
      } else {
        mgr.SaveSentProtocol(join);
      }
    }
    Capture capture(TRACE_FYI);
    EXPECT_EQ(g.RemoveRealProvider(p, TRUE), 0);
    delete p;
    EXPECT_EQ(g.GetAttributes() != nullptr, c.kept);
    EXPECT_NE(capture.text().find(c.text), std::string::npos) << capture.text();
    // The join goes before its joiner.
    delete mgr.NextProtocol(c.gl ? mgr.JoinQueue() : mgr.SentQueue());
  }
}

TEST_F(Group, FillCurrProvidersWritesNoMoreThanTheCallersCount) {
  TestGroup g("g1", TRUE);
  for (uint16_t i = 0; i < 3; ++i) g.AppendRealProvider(Member(&g, 5, i, 1), FALSE, FALSE, 0);
  // The fill writes the smaller of the caller's count and the 3 providers, and its count field
  // gives the ids really written: asked for 5 it writes 3, asked for 2 it writes 2. A caller can
  // thus size the buffer from its own count.
  const struct {
    int count;
    int width;
    Boolean shortIds;
    int written;  // ids in the fill, and the count field's value
  } cases[] = {
      {3, 2, TRUE, 3}, {2, 2, TRUE, 2}, {5, 4, FALSE, 3}, {1, 4, FALSE, 1}, {0, 2, TRUE, 0},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> out(64, 0xAB);
    Capture capture(TRACE_FYI);
    char* end = g.FillCurrProviders(c.count, c.width, out.data(), c.shortIds);
    const int idSize = c.shortIds ? SProviderId::kClientFormSize : SProviderId::kDaemonFormSize;
    const int used = c.width + c.written * idSize;
    EXPECT_EQ(end - reinterpret_cast<char*>(out.data()), used) << c.count;
    uint32_t field = out[0] | (out[1] << 8);
    if (c.width == 4) field |= (uint32_t{out[2]} << 16) | (uint32_t{out[3]} << 24);
    EXPECT_EQ(field, static_cast<uint32_t>(c.written)) << c.count;
    // The buffer was filled with 0xAB, so a changed byte after the expected end shows a write past
    // it.
    for (int i = used; i < 64; ++i) ASSERT_EQ(out[i], 0xAB) << c.count << " byte " << i;
    for (int k = 0; k < c.written; ++k) {
      const unsigned char* at = out.data() + c.width + k * idSize;
      EXPECT_EQ(at[0] | (at[1] << 8), k);  // instance, in table order
    }
    // A count that differs from the table is traced in both directions, too small as well as too
    // large.
    EXPECT_EQ(capture.text().find("but input count == ") != std::string::npos, c.count != 3);
  }
}

TEST_F(Group, MemberIdsAndDataPrintTheTables) {
  TestGroup g("g1", TRUE);
  g.AppendRealProvider(Member(&g, 5, 7, 11), FALSE, FALSE, 0);
  g.AppendRealProvider(Member(&g, kOwnNode, 8, 21), TRUE, FALSE, 0);
  Capture capture(TRACE_FYI);
  g.WriteMemberIds(gTraceStream, 11, TRACE_FYI);
  g.WriteData(gTraceStream, TRACE_FYI);
  const std::string text = capture.text();
  // An id prints as instance, node and then serial with the two levels, so instance 7 on node 5
  // with serial 11 is [7/5/(11/2/2)]. A local provider appears in both lists.
  EXPECT_NE(text.find("Providers[[7/5/(11/2/2)][8/3/(21/2/2)]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Local providers[[8/3/(21/2/2)]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Local subscribers[]"), std::string::npos) << text;
  EXPECT_NE(text.find(" Provider list: "), std::string::npos) << text;
  EXPECT_NE(text.find(" Local provider list: "), std::string::npos) << text;
  EXPECT_NE(text.find(" counts: (prov/localprov/subs) [2/1/0]"), std::string::npos) << text;
}

TEST_F(Group, DestroyedGroupDeletesEachProviderOnceAndItsQueuedMessages) {
  SuppCountPair providers = SuppCounted<SProvider>::Counts();
  SuppCountPair messages = SuppCounted<SDaemonMessage>::Counts();
  {
    TestGroup g("g1", TRUE);
    // Local providers stand in the group table and in the local table as well, so the destructor
    // must free them through one of the two, or they would be deleted twice.
    g.AppendRealProvider(Member(&g, kOwnNode, 1), TRUE, FALSE, 0);
    g.AppendRealProvider(Member(&g, kOwnNode, 2), TRUE, FALSE, 0);
    g.AppendRealProvider(Member(&g, 5, 3), FALSE, FALSE, 0);
    // The meta-group events wait as daemon messages on the incoming queue.
    g.MetaGroupInsertDone(4);
    g.MetaGroupDeleteDone(6);
    // No run takes place, so the three events are still unread messages when the group ends, and
    // its destructor has to free them.
    g.WeAreGroupLeader();
    EXPECT_EQ(SuppCounted<SDaemonMessage>::Counts().constructed - messages.constructed, 3u);
  }
  SuppCountPair p = SuppCounted<SProvider>::Counts();
  SuppCountPair m = SuppCounted<SDaemonMessage>::Counts();
  EXPECT_EQ(p.constructed - providers.constructed, 4u);  // three and the special provider
  EXPECT_EQ(p.destructed - providers.destructed, 4u);
  EXPECT_EQ(m.destructed - messages.destructed, 3u);
}

// A join of a provider of node 5 to g, with g's attributes, not yet handed
// to g.
SJoinProtocol* JoinOf(SGroup* g, SProvider* p) { return new SJoinProtocol(p, g, FALSE); }

TEST_F(Group, DelayedJoinHandsTheJoinBackOrDropsItWhenTheProposerIsGone) {
  TestGroup g("g1", TRUE);
  g.SetFlag(kInserted | kIdle);
  SProvider* alive = Member(&g, 5, 1);
  SProvider* dead = Member(&g, 5, 2);
  dead->MarkAsFailed(16);
  SuppCountPair joins = SuppCounted<SJoinProtocol>::Counts();
  Capture capture(TRACE_FYI);
  // A join whose proposer has already failed is deleted on the spot and gets no job; 0 is the
  // number of joins waiting.
  EXPECT_EQ(g.EstablishDelayedJoin(JoinOf(&g, dead)), 0);
  EXPECT_NE(capture.text().find("Deleting delayed join, since proposer is dead."),
            std::string::npos);
  EXPECT_EQ(SuppCounted<SJoinProtocol>::Counts().destructed - joins.destructed, 1u);
  SJoinProtocol* join = JoinOf(&g, alive);
  EXPECT_EQ(g.EstablishDelayedJoin(join), 1);
  EXPECT_NE(capture.text().find("Queued delayed join, now have [1]."), std::string::npos);
  DelayedJob* job = Jobs().top();
  ASSERT_NE(job, nullptr);
  ASSERT_STREQ(job->Name(), "SDelayedJoinProtocol");
  job->main();
  delete job;
  // The one waiting join was counted down to 0 by its job, so this extra call brings the count to
  // -1.
  EXPECT_EQ(g.DelayedJoinDone(), -1);  // the job counted itself done
  ASSERT_EQ(g.saved.size(), 1u);
  EXPECT_EQ(g.saved[0], join);
  EXPECT_EQ(Jobs().noElements(), 1u);  // the idle group schedules a run
  delete join;
  delete alive;  // (dead went with its refused join: a rejected joiner deletes itself)
}

TEST_F(Group, DestroyedGroupDeletesItsWaitingJoinsAndTheirJobs) {
  SuppCountPair joins = SuppCounted<SJoinProtocol>::Counts();
  SuppCountPair jobs = SuppCounted<SDelayedJoinProtocol>::Counts();
  SProvider* p;
  {
    TestGroup g("g1", TRUE);
    p = Member(&g, 5, 1);
    // Both joins have the same proposer, yet each gets its own job. The group must cancel two jobs
    // and delete two joins when it ends.
    g.EstablishDelayedJoin(JoinOf(&g, p));
    g.EstablishDelayedJoin(JoinOf(&g, p));
    EXPECT_EQ(Jobs().noElements(), 2u);
    // The provider is deleted after the group is gone, so it is detached while the group still
    // exists.
    p->RemoveFromGroup();
  }
  EXPECT_EQ(Jobs().noElements(), 0u);
  EXPECT_EQ(SuppCounted<SJoinProtocol>::Counts().destructed - joins.destructed, 2u);
  EXPECT_EQ(SuppCounted<SDelayedJoinProtocol>::Counts().destructed - jobs.destructed, 2u);
  delete p;
}

TEST_F(Group, JoinOfANotInsertedGroupTakesItsAttributesAndInsertsAgain) {
  ECodeLevel saved = gCodeLevel.Level();
  gCodeLevel = kFernhollow;
  TestGroup g("seventeen-bytes-x", TRUE);
  g.SetFlag(kNotInserted);
  // Needed only while the join is built, because the join takes its attributes from the group.
  // They are removed again below, so those found at the end must have come from the join.
  g.Attributes() = Attrs(0);
  SProvider* p = Member(&g, 5, 1);
  SJoinProtocol* join = JoinOf(&g, p);
  delete g.Attributes();
  // The accessor gives the group's own pointer. It must be null after the delete, or the group
  // would go on using freed attributes.
  g.Attributes() = nullptr;
  // The join makes the group try its insertion again, so the lowered code level has to last until
  // this call returns. The new try also gives up the leadership set by the constructor.
  g.JoinTheGroup(join);
  gCodeLevel = saved;
  ASSERT_EQ(g.saved.size(), 1u);
  EXPECT_EQ(g.State(), uint32_t{kNotInserted});  // the name is still too long
  ASSERT_NE(g.GetAttributes(), nullptr);
  EXPECT_FALSE(g.WeAreGL());
  delete join;
  delete p;
}

TEST_F(Group, GroupOfAJoinSavesTheJoinInItsProtocolManager) {
  ECodeLevel saved = gCodeLevel.Level();
  gCodeLevel = kFernhollow;
  SuppCountPair mgrs = SuppCounted<SProtocolMgr>::Counts();
  SProvider* p = nullptr;
  {
    std::unique_ptr<SGroupAttributes> attrs(Attrs(1));
    char name[32] = "seventeen-bytes-x";
    SGroupAttributes longName(1, 1, 1, 0, 0, 0, 0, name, nullptr, 1, 148, 1);
    p = new SProvider(5, 1, 1, nullptr, FALSE, FALSE, 2, 2);
    SJoinProtocol* join = new SJoinProtocol(p, nullptr, TRUE);
    // This constructor tries the insertion itself, which is why the code level is lowered
    // beforehand. The long name makes it fail, and the join must nevertheless be kept in the
    // unsent queue. The test does not delete the join: it is left to the protocol manager.
    SGroup g(join, p, longName);
    gCodeLevel = saved;
    EXPECT_EQ(g.State(), uint32_t{kNotInserted});
    ASSERT_NE(g.GetProtocolMgr(), nullptr);
    EXPECT_EQ(g.GetProtocolMgr()->UnsentQueue().Count(), 1);
    EXPECT_TRUE(g.BatchJoins());
    EXPECT_EQ(g.ExecutingProtocol(), nullptr);
    EXPECT_EQ(g.GetProtocolMgr()->NumberOfPendingJoins(TRUE), 0);
    p->RemoveFromGroup();
  }
  delete p;
  gCodeLevel = saved;
  EXPECT_EQ(SuppCounted<SProtocolMgr>::Counts().destructed - mgrs.destructed, 1u);
}

TEST_F(Group, SubscriberTableGrowsByEightAndRemovalChecksTheNodeTable) {
  TestGroup g("g1", TRUE);
  std::vector<SProvider*> members;
  Capture capture(static_cast<TraceLevel>(TRACE_DEBUG | TRACE_FYI));
  for (int i = 0; i < 9; ++i) {
    members.push_back(Member(&g, kOwnNode, static_cast<uint16_t>(40 + i)));
    EXPECT_EQ(g.InsertSubscriber(members.back()), i + 1);
  }
  EXPECT_NE(capture.text().find("expanding subscriber array, from 8 to 16"), std::string::npos);
  EXPECT_EQ(members[8]->GetGroupListPosition(), 8);
  SProvider* gone = members[3];
  // A subscriber is known by two positions, one in the group's table and one in its node's. Both
  // must be given, and a mismatch would be traced.
  EXPECT_EQ(g.RemoveSubscriber(3, gone->GetNodeListPosition()), gone);
  EXPECT_EQ(g.NumberOfSubscribers(), 8);
  EXPECT_EQ(gone->GetGroupListPosition(), -1);
  EXPECT_EQ(capture.text().find("does not match in node table"), std::string::npos);
  // Slot 3 stays empty after the removal: subscribers are not moved up, so the positions the
  // others have stored remain valid. A second removal there is reported and leaves the count at 8.
  EXPECT_EQ(g.SubscriberGone(3, 0), nullptr);
  EXPECT_NE(capture.text().find("Trying to remove from empty subscriber slot."), std::string::npos)
      << capture.text();
  EXPECT_EQ(g.NumberOfSubscribers(), 8);
  members.erase(members.begin() + 3);
  delete gone;
  for (SProvider* m : members)
    g.UnsubscribeFromTheGroup(m->GetGroupListPosition(), m->GetNodeListPosition());
  EXPECT_EQ(g.NumberOfSubscribers(), 0);
  for (SProvider* m : members) delete m;
}

// A provider that records the protocols it is given to vote in.
class VotingProvider : public SProvider {
 public:
  VotingProvider(SGroup* g, uint16_t instance)
      : SProvider(kOwnNode, instance, 1, g, TRUE, FALSE, 2, 2) {}
  void SetVotingProtocol(SVProtocol* protocol) override { voting = protocol; }
  void ClearVotingProtocol(SVProtocol* protocol) override {
    // Clears the vote only for the protocol it was set for, so a late clear for another protocol
    // leaves the current one in place.
    if (voting == protocol) voting = nullptr;
  }
  SVProtocol* voting = nullptr;
};

TEST_F(Group, LocalFanOutsReachEachLocalProviderAndCountThePopulation) {
  TestGroup g("g1", TRUE);
  Proposal proposal(&g);
  // Each fan-out returns the number of members reached, so an empty group gives 0 for protocols
  // and notices alike.
  EXPECT_EQ(g.SendLocalProtocol(&proposal), 0);
  EXPECT_EQ(g.SendLocalNotification(nullptr), 0);
  EXPECT_EQ(g.SendSubscriberNotification(nullptr), 0);
  VotingProvider* a = new VotingProvider(&g, 1);
  VotingProvider* b = new VotingProvider(&g, 2);
  VotingProvider* c = new VotingProvider(&g, 3);
  g.AppendRealProvider(a, TRUE, FALSE, 0);
  g.AppendRealProvider(c, FALSE, FALSE, 0);  // in the group, not the local table
  g.AppendRealProvider(b, TRUE, FALSE, 0);
  // a held the first local slot and b the second. The fan-out must step over the empty slot to
  // reach b and must not stop there, and it counts 1 because c, although of this node, was never
  // put in the local table.
  g.RemoveRealProvider(a, TRUE);  // leaves a hole in the local table
  EXPECT_EQ(g.SendLocalProtocol(&proposal), 1);
  EXPECT_EQ(b->voting, &proposal);
  EXPECT_EQ(c->voting, nullptr);
  EXPECT_EQ(g.ClearLocalProtocol(&proposal), 1);
  EXPECT_EQ(b->voting, nullptr);
  delete a;
}
