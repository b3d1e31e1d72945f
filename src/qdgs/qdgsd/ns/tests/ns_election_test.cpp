// The election: state entry and exit actions, coronation, the election's
// timers and the first readiness report.
#include "GsdStart.h"
#include "ns_test_support.h"
#include "qdgsd_start_os.h"
#include "qdgsd_utils_os.h"
#include "qdtest_seam.h"

namespace {

using nstest::AddMember;
using nstest::NameServerTest;

// Counts calls of the serviceReady stub. It is a global because the stub's lambda captures
// nothing.
int gReadyReports = 0;

// Time stands still here until Advance moves it, so timer values can be compared exactly. Calls
// into the layers below are replaced by stubs that note a name in rec.calls.
class NsElection : public NameServerTest {
 protected:
  void SetUp() override {
    NameServerTest::SetUp();
    gTraceStream.SetGlobalLevel(TRACE_ERROR | TRACE_WEIRD | TRACE_FYI | TRACE_DEBUG |
                                TRACE_WARNING | TRACE_FSM);
    // The stubs capture nothing and so reach the recorder through gRec. Returning 0 lets the name
    // server carry on as after a successful call.
    gNsLower.pbsFormDomain = [](MGGroup*, const NodeId*) {
      nstest::gRec->calls.push_back("form");
      return 0;
    };
    gNsLower.pbsReinit = [] {
      nstest::gRec->calls.push_back("reinit");
      return 0;
    };
    gNsLower.mgInsertAbort = [](MGGroup*) { nstest::gRec->calls.push_back("abort"); };
    start_ = currentTime;
    // The counter outlives the fixture, so it is reset for each test.
    gReadyReports = 0;
  }
  // The dispatcher's clock moves on by s seconds and due jobs run.
  void Advance(uint32_t s) {
    // The clock is moved first and the jobs run afterwards, so a timer due exactly at the new time
    // pops. The time jumps in one step; a test that records when something happened has to advance
    // second by second.
    TimeClass now = currentTime;
    now += TimeClass(s, 0);
    DelayedJob::SetCurrentTime(now);
    RunJobs();
  }
  // A timer that is not set gives 0xFFFFFFFF, distinct from 0 for one that is due now.
  uint32_t DueIn(NsTimer::ENsTimer kind) const {
    NsTimer* t = ns->Timer(kind);
    return t ? (t->DueTime() - currentTime).seconds : 0xFFFFFFFFu;
  }
  // The node list and lnn are set together because the tests keep them consistent by hand. This
  // has to happen before ChangeState enters kUncertain, where lnn decides between candidacy and
  // grovelling.
  void OnlyMeUp() {
    ns->thePMNodeList = PMNodeList(kMAX_NODES);
    ns->thePMNodeList.AddNode(4);
    ns->lnn = 4;
  }
  // Tells whether a call happened at least once; it checks neither the count nor the order.
  bool Called(const std::string& c) const {
    return std::find(rec.calls.begin(), rec.calls.end(), c) != rec.calls.end();
  }
  TimeClass start_;
};

TEST_F(NsElection, SingleConfiguredNodeCrownsItselfWithoutWaiting) {
  OnlyMeUp();
  ns->SetNumberOfConfiguredNodes(1);
  // One call runs the whole chain kUncertain, kAscend, kAscending, since with one configured node
  // there is nobody to wait for. The two trace lines checked at the end prove that kAscend was
  // passed through.
  ns->ChangeState(NS::kUncertain, NS::kUncertain);
  EXPECT_EQ(ns->nsState, NS::kAscending);
  EXPECT_TRUE(trace.has("1 configured node; no coronation timer needed"));
  EXPECT_EQ(ns->domainId, gMyNodeId);
  EXPECT_TRUE(Called("form"));
  NodeIncarnation inc;
  // The new name server puts itself on the insertion list, with its own incarnation, and so joins
  // its domain like any other node.
  EXPECT_TRUE(ns->nsGroup->insertionList.incarnation(4, inc));
  EXPECT_EQ(inc, gMyNodeId.incarnation);
  EXPECT_EQ(ns->theGrovelQ, nullptr);  // exists only in kAscend
  EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
  EXPECT_TRUE(trace.has("Entering nsState NS::ENsState(2):kAscend"));
  EXPECT_TRUE(trace.has("Leaving  nsState NS::ENsState(2):kAscend"));
}

// The wait grows with the number of configured nodes. singleNodeEvent doubles it for 64 nodes,
// from 40 to 80 s, but leaves 512 nodes at 160 s. A recovery waits less: 15 to 60 s over the sizes
// tried here.
TEST_F(NsElection, CoronationTimes) {
  struct Case {
    NS::ENsState state;
    int n;
    bool single;
    uint32_t seconds;
  } cases[] = {
      {NS::kAscend, 2, false, 20},          {NS::kAscend, 64, false, 40},
      {NS::kAscend, 64, true, 80},          {NS::kAscend, 512, false, 160},
      {NS::kAscend, 512, true, 160},        {NS::kRecoverAscend, 100, false, 15},
      {NS::kRecoverAscend, 128, false, 30}, {NS::kRecoverAscend, 256, false, 45},
      {NS::kRecoverAscend, 512, false, 60},
  };
  for (const Case& c : cases) {
    ns->SetNumberOfConfiguredNodes(c.n);
    ns->singleNodeEvent = c.single;
    ns->ChangeState(NS::kUncertain, c.state);
    EXPECT_EQ(DueIn(NsTimer::kCoronation), c.seconds) << c.n << " " << c.single;
    // The grovel queue belongs to kAscend; kRecoverAscend starts the same timer without creating
    // one.
    EXPECT_EQ(ns->theGrovelQ != nullptr, c.state == NS::kAscend);
    ns->ChangeState(c.state, NS::kPendingInsert);  // leaving cancels it
    EXPECT_EQ(ns->Timer(NsTimer::kCoronation), nullptr);
    EXPECT_EQ(ns->theGrovelQ, nullptr);
    EXPECT_FALSE(ns->singleNodeEvent);
    EXPECT_EQ(ns->nsGroup->insertionList.numberOfElements(), 0);
    // Passing through kUncertain ends in kGrovel, because lnn is 2, and that starts a grovel
    // timer. It is cancelled so that it does not reach into the next row.
    ns->ChangeState(NS::kPendingInsert, NS::kUncertain);
    ns->CancelTimer(NsTimer::kGrovel);
  }
}

// After the timer has popped, the candidate needs grovels from the nodes that are up, here three,
// and no longer from the eight configured. Its own grovel counts as the first.
TEST_F(NsElection, CoronationWaitsUntilEveryUpNodeGrovelled) {
  ns->SetNumberOfConfiguredNodes(8);
  ns->lnn = 4;
  ns->thePMNodeList = PMNodeList(kMAX_NODES);
  for (NodeNum n : {4, 5, 6}) ns->thePMNodeList.AddNode(n);
  ns->ChangeState(NS::kUncertain, NS::kUncertain);
  ASSERT_EQ(ns->nsState, NS::kAscend);
  Advance(20);
  EXPECT_TRUE(ns->coronationTimerPopped);
  EXPECT_EQ(ns->nsState, NS::kAscend);
  EXPECT_TRUE(trace.has("coronationTimerPopped! 3 nodes up, 1 nodes grovelled to us."));
  // Adding to the queue directly skips the message path, so TryCoronation has to be called by
  // hand. With node 5 there are 2 of 3; node 6 completes the set.
  ns->theGrovelQ->AddNode(5);
  ns->TryCoronation();
  EXPECT_EQ(ns->nsState, NS::kAscend);
  ns->theGrovelQ->AddNode(6);
  ns->TryCoronation();
  EXPECT_EQ(ns->nsState, NS::kAscending);
}

TEST_F(NsElection, GrovelsBackOffFromLowestUpNode) {
  ns->ChangeState(NS::kUncertain, NS::kUncertain);  // lnn 2: grovel to it
  ASSERT_EQ(ns->nsState, NS::kGrovel);
  std::vector<uint32_t> at;
  // Second 0 runs the jobs without advancing, which catches the first grovel, due on entry.
  // One-second steps then give the exact time of each later one.
  for (uint32_t t = 0; t <= 150; ++t) {
    size_t before = rec.sends.size();
    if (t) Advance(1);
    RunJobs();
    if (rec.sends.size() != before) at.push_back(t);
  }
  // Three gaps of 5 s, then 10, 20, 40 and 60: 15+10=25, 25+20=45, 45+40=85, 85+60=145. Doubling
  // once more would have given 80, so the gap is capped at 60.
  EXPECT_EQ(at, (std::vector<uint32_t>{0, 5, 10, 15, 25, 45, 85, 145}));
  ASSERT_FALSE(rec.sends.empty());
  const auto& s = rec.sends.front();
  EXPECT_EQ(s.group, ns->grovelGroup);
  EXPECT_EQ(s.node, 2);
  EXPECT_EQ(s.messageType, kPB_SUPP_MSG);
  EXPECT_EQ(s.payload.size(), 10u);
  EXPECT_EQ(s.kind(), static_cast<uint32_t>(NsMsg::kGrovel));
  EXPECT_EQ(s.u16(4), 9);
  // Entering kGrovel again resets the back-off, so the next grovel is due at once instead of after
  // another 60 s.
  ns->ChangeState(NS::kGrovel, NS::kUncertain);  // and back: the count starts over
  EXPECT_EQ(ns->nsState, NS::kGrovel);
  EXPECT_EQ(ns->grovelCount, 0u);
  EXPECT_EQ(DueIn(NsTimer::kGrovel), 0u);
}

TEST_F(NsElection, PendingInsertGrovelsToLatchedServerThenGivesUp) {
  ns->nsState = NS::kGrovel;
  // The latch has to be in place before the state is entered, since the grovels of kPendingInsert
  // go to this node and not to the lowest one up.
  ns->pendingNS = NodeId{3, SequenceNum(7)};
  ns->ChangeState(NS::kGrovel, NS::kPendingInsert);
  EXPECT_EQ(DueIn(NsTimer::kGrovel), 5u);
  // 300 s counted from the first grovel, which is itself 5 s away. The two Advance calls below, 5
  // and 300, add up to just this moment.
  EXPECT_EQ(DueIn(NsTimer::kPendingInsert), 305u);
  Advance(5);
  ASSERT_EQ(rec.sends.size(), 1u);
  EXPECT_EQ(rec.sends[0].node, 3);
  Advance(300);
  EXPECT_TRUE(trace.has("PendingInsert Timer Popped!  in NS::ENsState(3):kPendingInsert"));
  EXPECT_EQ(ns->Timer(NsTimer::kPendingInsert), nullptr);
  // The latch is dropped on giving up; a nil incarnation marks that no server is pending.
  EXPECT_TRUE(ns->pendingNS.incarnation.isNil());
  EXPECT_EQ(ns->nsState, NS::kGrovel);  // through kUncertain, lnn 2
}

// An insertion that has not finished after 450 s is abandoned: the lower layers are told to abort
// and to reinitialise, and the election starts again through kUncertain, which leads to kGrovel as
// node 2 is the lowest up.
TEST_F(NsElection, InsertingTimesOutBackToUncertain) {
  ns->nsState = NS::kGrovel;
  ns->ChangeState(NS::kGrovel, NS::kInserting);
  EXPECT_EQ(DueIn(NsTimer::kInserting), 450u);
  Advance(450);
  EXPECT_TRUE(trace.has("I'm giving up and reverting to the Uncertain state!"));
  EXPECT_TRUE(Called("abort"));
  EXPECT_TRUE(Called("reinit"));
  EXPECT_EQ(ns->nsState, NS::kGrovel);
  EXPECT_EQ(ns->Timer(NsTimer::kInserting), nullptr);
}

// The dispatcher's clock counts seconds from the machine's boot; the dates
// of the first-certainty and epoch lines are the wall clock's at those
// moments, not that count printed as a date.
time_t gWall = 0;

TEST_F(NsElection, DatesAreTheWallClocksNotTheDispatchersSeconds) {
  qdtest::scoped_os<qdgsd_utils_os_calls> os(qdgsd_utils_os, qdgsd_utils_reset_os);
  gWall = 1797465447;  // Dec 17 2026
  os->wallSeconds = [] { return gWall; };
  // Both start times are set to now, so the 7 s advanced below are the time reported as needed to
  // reach certainty.
  ns->epochStartTime = currentTime;
  ns->hbConnectTime = currentTime;
  ns->nsState = NS::kInserting;
  ns->domainId = NodeId{2, SequenceNum(3)};
  Advance(7);
  // The two clocks are moved separately. Durations come from the dispatcher's clock and dates from
  // gWall, so mixing them up would show in the traced text.
  gWall += 7;
  ns->ChangeState(NS::kInserting, NS::kCertain);
  // Formatted before gWall moves on by another 60 s. The line that ends the epoch must still show
  // this date, which proves that the start was stored and not read again.
  const std::string certain = TimeClass::DateString(&gWall);
  EXPECT_TRUE(trace.has("First NS Certain state reached! on " + certain +
                        ". it took (0:0:7) to reach certainty."));
  Advance(60);
  gWall += 60;
  ns->ChangeState(NS::kCertain, NS::kPendingInsert);
  EXPECT_TRUE(
      trace.has("Our epoch of certainty has ended.  It started on " + certain + ", (0:1:0) ago."));
}

TEST_F(NsElection, FirstSettledStateReportsReadyOnce) {
  qdtest::scoped_os os(qdgsd_start_os, qdgsd_start_reset_os);
  os->serviceReady = [] {
    ++gReadyReports;
    return qdcc_rc{};
  };
  // The report is made when this flag is set and a settled state is reached; the flag is cleared
  // with it.
  gReportReadyPending = 1;
  ns->nsState = NS::kInserting;
  ns->domainId = NodeId{2, SequenceNum(3)};
  ns->ChangeState(NS::kInserting, NS::kCertain);
  EXPECT_EQ(gReadyReports, 1);
  EXPECT_EQ(gReportReadyPending, 0);
  EXPECT_FALSE(ns->noNS);
  EXPECT_EQ(rec.reissues, 1);
  EXPECT_EQ(ns->Timer(NsTimer::kUncertain), nullptr);
  EXPECT_TRUE(trace.has("First NS Certain state reached! on "));
  EXPECT_TRUE(trace.has("We have entered the kCertain state!  Our NameServer is: 2.3"));
  EXPECT_FALSE(trace.has("Domain finally "));  // under 300 s
  ns->ChangeState(NS::kCertain, NS::kPendingInsert);
  // Leaving kCertain starts a new epoch of uncertainty, whose first report is due after 300 s.
  EXPECT_EQ(DueIn(NsTimer::kUncertain), 300u);
  EXPECT_TRUE(trace.has("Our epoch of certainty has ended."));
  gReportReadyPending = 1;  // even if asked again, once per process
  // 301 s takes the uncertainty past the 300 s from which reaching certainty also traces how long
  // it took.
  Advance(301);
  // Without clearing, the lines of the first certainty could satisfy the checks below.
  trace.clear();
  ns->nsState = NS::kInserting;
  ns->ChangeState(NS::kInserting, NS::kCertain);
  EXPECT_EQ(gReadyReports, 1);
  EXPECT_TRUE(trace.has("Domain finally established!  It took "));
  EXPECT_TRUE(trace.has("Our epoch of uncertainty has ended."));
}

TEST_F(NsElection, NameServerProclaimsToUpNodesOutsideItsDomain) {
  AddMember(ns->nsGroup, 4, 9);
  AddMember(ns->nsGroup, 3, 2);
  // A member presumed down still counts in the domain size but is not visible, so it is proclaimed
  // to like an outsider. Hence the size 3 in the message, although node 5 is among the receivers.
  AddMember(ns->nsGroup, 5, 2, MGNodeInfo::kPresumedDown);  // hidden: proclaimed to
  ns->nsGroup->HWM = SequenceNum(17);
  ns->nsState = NS::kAscending;
  ns->domainId = gMyNodeId;
  ns->ChangeState(NS::kAscending, NS::kBecomeNS);
  EXPECT_TRUE(trace.has("have entered the kBecomeNS state, and become NS!"));
  RunJobs();
  std::vector<NodeNum> to;
  for (const auto& s : rec.sends) to.push_back(s.node);
  // Node 4 is the sender and node 3 a visible member, which leaves 2, 5 and 6.
  EXPECT_EQ(to, (std::vector<NodeNum>{2, 5, 6}));
  const auto& p = rec.sends.front();
  EXPECT_EQ(p.payload.size(), 20u);
  EXPECT_EQ(p.kind(), static_cast<uint32_t>(NsMsg::kProclaim));
  EXPECT_EQ(p.u16(4), 4);
  EXPECT_EQ(p.u16(6), 9);
  EXPECT_EQ(p.u16(8), 17);
  EXPECT_EQ(p.u32(12), 3u);
  EXPECT_EQ(DueIn(NsTimer::kProclaim), 5u);
  for (NodeNum n : {2, 6}) AddMember(ns->nsGroup, n, 1);
  rec.sends.clear();
  Advance(5);
  ASSERT_EQ(rec.sends.size(), 1u);  // node 5 still hidden
  // A domain about to dissolve must not attract new members: the timer pops without sending and is
  // not set again.
  ns->dieDomainDie = true;
  rec.sends.clear();
  Advance(5);
  EXPECT_TRUE(rec.sends.empty());
  EXPECT_EQ(ns->Timer(NsTimer::kProclaim), nullptr);
}

// The exit status tells the two sides apart: 11 for the name server that dissolved its domain, 12
// for a member whose server did. Exits are recorded instead of carried out, so the loop can go on
// to the next row.
TEST_F(NsElection, DieTimerEndsTheProcess) {
  struct Case {
    NS::ENsState state;
    int status;
    const char* line;
  } cases[] = {
      {NS::kBecomeNS, 11, "I attempted to dissolve ours, and am exiting to join it!"},
      {NS::kCertain, 12, "My NS discovered a better domain and dissolved ours."},
  };
  for (const Case& c : cases) {
    rec.exits.clear();
    trace.clear();
    ns->nsState = c.state;
    new NsTimer(*ns, NsTimer::kDie, 0, 500000);
    Advance(1);
    EXPECT_EQ(rec.exits, std::vector<int>{c.status});
    EXPECT_TRUE(trace.has(c.line));
    EXPECT_TRUE(trace.has("Die timer popped - we're outta here!"));
  }
}

// The next report depends on how long the uncertainty has lasted: after 300 s it comes 1500 s
// later, at 1800 in all, then in steps of 1800 s, and from 7200 s on in steps of 7200. The row
// with 7199 pins that limit.
TEST_F(NsElection, UncertainTimerReportsLessOftenOverTime) {
  ns->nsState = NS::kGrovel;
  struct Case {
    uint32_t elapsed;
    uint32_t next;
  } cases[] = {{300, 1500}, {1800, 1800}, {7199, 1800}, {7200, 7200}};
  for (const Case& c : cases) {
    // Restarting the epoch in each row makes the time advanced equal to the uncertainty that the
    // timer sees.
    ns->epochStartTime = currentTime;
    ns->SetTimer(NsTimer::kUncertain, c.elapsed);
    Advance(c.elapsed);
    EXPECT_EQ(DueIn(NsTimer::kUncertain), c.next) << c.elapsed;
  }
}

TEST_F(NsElection, RecoveredCrownsTheCrownPrinceOnlyInRecoverAscend) {
  ns->SetNumberOfConfiguredNodes(4);
  ns->nsState = NS::kRecoverUncertain;
  ns->ChangeState(NS::kRecoverUncertain, NS::kRecoverAscend);
  // Recovered does not crown at once: it sets pbsHasRecovered, and the state moves on when the 15
  // s coronation timer has popped as well.
  ns->Recovered();
  EXPECT_TRUE(ns->pbsHasRecovered);
  EXPECT_EQ(ns->nsState, NS::kRecoverAscend);
  Advance(15);
  EXPECT_EQ(ns->nsState, NS::kRecoverAscending);
  trace.clear();
  // By now the candidate is past kRecoverAscend, so a further call is traced as unexpected.
  ns->Recovered();
  EXPECT_TRUE(
      trace.has("Unexpected Recovered call.  nsState = NS::ENsState(12):kRecoverAscending "
                "pbsHasRecovered"));
}

TEST_F(NsElection, BecomeNSIsNeverLeftAndBadStatesAreTraced) {
  ns->ChangeState(NS::kBecomeNS, NS::kCertain);
  EXPECT_TRUE(trace.has("ERROR: Don't leave the kBecomeNS state!"));
  // 13 and, below, timer type 8 are values without an enumerator. They must end in a trace line
  // instead of being acted on.
  ns->ChangeState(NS::kCertain, static_cast<NS::ENsState>(13));
  EXPECT_TRUE(trace.has("invalid switch state Undefined NS::ENsState chg = 0"));
  new NsTimer(*ns, static_cast<NsTimer::ENsTimer>(8), 0, 0);
  RunJobs();
  EXPECT_TRUE(trace.has("invalid type Undefined NsTimer::ENsTimer"));
}

}  // namespace
