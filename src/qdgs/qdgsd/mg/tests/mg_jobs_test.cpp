// Meta-group delayed jobs, and the cancellation of every job that points
// at a group when the group is reset or destroyed.
#include "MGDelayedJobs.h"
#include "mg_standins.h"

namespace {

// Checks when the meta-group's delayed jobs run and that none outlives its group. A job registers
// with its group on construction and waits in the shared low-priority queue, which Advance and
// RunJobs drive. Some jobs are also reachable through pointers in the group's layer, and these
// must be null again once the job is gone. Resetting or deleting a group empties its registry and
// the queue together.
class MGJobs : public MGTest {};

// Counts the jobs of all groups, so the exact numbers below hold just while no other group has
// work queued.
int Queued() { return static_cast<int>(DelayedJob::LowPriorityQueue().noElements()); }

TEST_F(MGJobs, SecondSelfDeleteIsInert) {
  MGGroup* g = Established("grp", 6, {2});
  auto* first = new MGDelayedSelfDelete(g);
  auto* second = new MGDelayedSelfDelete(g);
  EXPECT_TRUE(Traced(":group already has a delayed delete"));
  EXPECT_EQ(g->layer.delayedDelete, first);
  // The constructor finds delayedDelete taken and leaves its own group null, which makes main() do
  // nothing but trace.
  EXPECT_EQ(second->group, nullptr);
  second->main();
  EXPECT_TRUE(Traced(":group == NULL in main"));
  EXPECT_EQ(Recorder().calls.size(), 0u);
  // With no group, the second job's destructor must leave the pointer to the first alone.
  delete second;
  EXPECT_EQ(g->layer.delayedDelete, first);
  delete first;
  EXPECT_EQ(g->layer.delayedDelete, nullptr);
}

TEST_F(MGJobs, SelfDeleteRunsTheDeleteRequestAfter25Seconds) {
  // As node 3 this node is not the leader, so the delete shows up as a submitted request.
  gMyNodeId.nodeNumber = 3;
  MGGroup* g = Established("grp", 6, {2, 3});
  new MGDelayedSelfDelete(g);
  Advance(24);
  EXPECT_EQ(Recorder().Count("submit"), 0);
  Advance(1);
  ASSERT_EQ(Recorder().Count("submit"), 1);
  EXPECT_EQ(Recorder().Of("submit")[0].kind, MGLayer::kDeleteRequest);
  EXPECT_TRUE(g->layer.deleteSubmitted);
  EXPECT_EQ(g->layer.delayedDelete, nullptr);
}

TEST_F(MGJobs, RestartJoinFindingTheInsertCommittedEndsItself) {
  MGGroup* g = Established("grp", 6, {4});
  g->layer.restartJoinProtocol = new MGDelayedRestartJoinProtocol(g);
  Advance(60);
  EXPECT_TRUE(
      Traced(":MY(justCreated) should be 1 and protocolInProgress(0) should be "
             "noProtocol."));
  EXPECT_EQ(g->layer.restartJoinProtocol, nullptr);
  // The job neither queues itself again nor leaves its layer pointer behind.
  EXPECT_EQ(Queued(), 0);
}

TEST_F(MGJobs, RestartJoinOfAWaitingGroupLooksUpAgainEvery60Seconds) {
  MGGroup* g = Established("grp", 6, {4});
  g->layer.justCreated = 1;
  // No MGInsertSelf ran here, so the kind of lookup to repeat is set by hand.
  g->layer.lastLookup = kProvider;
  g->layer.restartJoinProtocol = new MGDelayedRestartJoinProtocol(g);
  Advance(60);
  EXPECT_TRUE(Traced("grp:A join request didn't go through in time.  Attempting to resubmit it."));
  EXPECT_TRUE(Members(g).empty());
  EXPECT_EQ(Recorder().ns, (std::vector<std::string>{"Lookup grp 1"}));
  // The reset empties the member list, yet a restart job must still be armed, or a second lost
  // request would leave the join hanging.
  ASSERT_NE(g->layer.restartJoinProtocol, nullptr);
  Advance(59);
  EXPECT_EQ(Recorder().ns.size(), 1u);
  Advance(1);
  EXPECT_EQ(Recorder().ns.size(), 2u);
}

TEST_F(MGJobs, LookupCallbackTellsThePresentState) {
  MGGroup* g = Established("grp", 6, {2, 4});
  RecordingSGroup s;
  g->sGroup = &s;
  new MGDelayedLookupCallback(g);
  RunJobs();
  EXPECT_EQ(s.Text(), "SelfInserted 1 1;");

  // The name server's meta-group before its commit: not good, and unbound.
  MGGroup* ns = NsGroup({2});
  ns->layer.justCreated = 1;
  RecordingSGroup host;
  ns->sGroup = &host;
  new MGDelayedLookupCallback(ns);
  RunJobs();
  EXPECT_EQ(host.Text(), "SelfInserted 0 0;");
  // The job unbinds the SGroup itself after a bad result, so the test clears just g's pointer at
  // the end.
  EXPECT_EQ(ns->sGroup, nullptr);
  g->sGroup = nullptr;
}

// A job of the broadcast service that reports to a group (as its
// broadcast-sent job does) uses the same registry.
struct ReportingJob : MGDelayedCallback {
  explicit ReportingJob(MGGroup* g) : MGDelayedCallback(g, "PBDriveMGSent", 0) {}
  void run() override { ++runs; }
  // Static, so that it can be read after the job objects are gone; each pass sets it back to zero.
  static int runs;
};
int ReportingJob::runs = 0;

TEST_F(MGJobs, DestroyedOrResetGroupCancelsEveryJobOnIt) {
  for (bool destroy : {true, false}) {
    MGGroup* g = Established("grp", 6, {2, 4});
    ReportingJob::runs = 0;
    new ReportingJob(g);
    new MGDelayedLookupCallback(g);
    new MGDelayedLookup(g);
    new MGDelayedUpdate(g);
    new MGDelayedDeleteProtocol(g);
    new MGDelayedSelfDelete(g);
    g->layer.restartJoinProtocol = new MGDelayedRestartJoinProtocol(g);
    EXPECT_EQ(Queued(), 7);
    EXPECT_EQ(g->numberOfJobs(), 7);
    if (destroy) {
      delete g;
    } else {
      MGResetGroup(g, false);
      EXPECT_EQ(g->numberOfJobs(), 0);
    }
    EXPECT_EQ(Queued(), 0);
    // Goes past the 25 and 60 second delays, so a job left behind would have run by now.
    Advance(100);
    EXPECT_EQ(ReportingJob::runs, 0);
    EXPECT_TRUE(Recorder().ns.empty());
    if (!destroy) delete g;
  }
}

// An MGGroupUser that gives its group up inside the upcall.
struct DestroyingSGroup : RecordingSGroup {
  MGGroup* group = nullptr;
  void SelfInsertedCallback(int goodness, int groupLeader) override {
    RecordingSGroup::SelfInsertedCallback(goodness, groupLeader);
    // Unbinds first, so the group holds no pointer to this object while it is destroyed.
    group->sGroup = nullptr;
    delete group;
  }
};

TEST_F(MGJobs, GroupDestroyedInsideARunningJobMakesItInert) {
  MGGroup* ns = NsGroup({2});
  ns->layer.justCreated = 1;
  DestroyingSGroup s;
  s.group = ns;
  ns->sGroup = &s;
  // The upcall deletes the group while this job is still running, so on return the job must not
  // touch it again.
  new MGDelayedLookupCallback(ns);
  RunJobs();
  EXPECT_EQ(s.Text(), "SelfInserted 0 0;");
  EXPECT_EQ(MGGroup::numberOfGroups(), 0);
  EXPECT_EQ(Queued(), 0);
}

}  // namespace
