// The broadcast service and the meta-group layer together (no recorder in
// between): every kind of job that acts on a group dies with the group,
// whether the group is destroyed or reset, and peers cannot make this node
// drop a group or take over the name server's groups.  Only the name server
// is a stand-in here.
#include <functional>
#include <string>
#include <vector>

#include "MGDelayedJobs.h"
#include "MGGroupUser.h"
#include "MGMessages.h"
#include "MGNameServerCalls.h"
#include "MGProtocols.h"
#include "PBBroadcast.h"
#include "PBReceive.h"
#include "PBRecovery.h"
#include "pbs_test_support.h"

namespace {

std::vector<std::string>& NsCalls() {
  static std::vector<std::string> calls;
  return calls;
}

void RecordNs(const std::string& what, MGGroup* group) {
  NsCalls().push_back(what + (group ? " " + std::string(group->name.text()) : std::string()));
}

}  // namespace

namespace {

// The name server's calls as the meta-group layer's table, and the
// meta-group layer's upcalls, registered as the program starts.
MGNameServerTable RecordingNameServer() {
  MGNameServerTable t;
  t.lookup = [](MGGroup* group, ELookup) {
    RecordNs("Lookup", group);
    return 0;
  };
  t.update = [](MGGroup* group) {
    RecordNs("Update", group);
    return 0;
  };
  t.remove = [](MGGroup* group) {
    RecordNs("Delete", group);
    return 0;
  };
  t.sent = [] { RecordNs("Sent", nullptr); };
  t.acked = [] { RecordNs("Acked", nullptr); };
  t.nacked = [] { RecordNs("Nacked", nullptr); };
  t.recovered = [] { RecordNs("Recovered", nullptr); };
  t.incoming = [](NodeNum, PBContainer*) { RecordNs("NsIncoming", nullptr); };
  return t;
}
const bool gRegistered = (MGRegisterNameServer(RecordingNameServer()), MGRegisterUpcalls(), true);

}  // namespace

namespace {

using namespace pbs_test;

// A supplicant group that logs its upcalls.
class LoggingSGroup : public MGGroupUser {
 public:
  std::vector<std::string> log;
  void IncomingMessage(PBContainer*) override { log.push_back("Incoming"); }
  void SelfInsertedCallback(int goodness, int leader) override {
    log.push_back("SelfInserted " + std::to_string(goodness) + " " + std::to_string(leader));
  }
  void SelfDeletedCallback() override { log.push_back("SelfDeleted"); }
  void WeAreGroupLeader() override { log.push_back("WeAreGroupLeader"); }
  void MetaGroupInsertDone(NodeNum n) override { log.push_back("InsertDone " + std::to_string(n)); }
  void MetaGroupDeleteDone(NodeNum n) override { log.push_back("DeleteDone " + std::to_string(n)); }
  void BroadcastSent() override { log.push_back("BroadcastSent"); }
};

class GroupJobs : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    NsCalls().clear();
    MGInsertedGroups::initialize();
    gPbsNodeDown = [](MGGroup* g, MGNodeInfo* m) { pbs_node_down(g, m); };
    FormDomain({2, 3, 4});
  }
  void TearDown() override {
    ServiceTest::TearDown();
    gPbsNodeDown = nullptr;
  }
  // A committed meta-group of this node (2) with these members in order,
  // its broadcast state set up as the insert protocol leaves it.
  MGGroup* Live(const char* name, GroupNum number, std::initializer_list<NodeNum> members) {
    auto* g = new MGGroup(name);
    g->gid = GroupId{number, SequenceNum(3)};
    pbs_create_group(g);
    g->nodeInfoList.pbsGroupCreated = 1;
    for (NodeNum n : members) MGCreateMGNodeInfo(g, NodeId{n, SequenceNum(1)})->removeOnAbort = 0;
    g->layer.justCreated = 0;
    g->layer.resendLookupOnGLFailure = 0;
    return g;
  }
};

// What each job would do to the group, its MGGroupUser, the name server and the
// network if it ran: a test that it never runs on a freed or reset group.
struct JobCase {
  const char* job;
  std::function<void(MGGroup*)> queue;
};

TEST_F(GroupJobs, DestroyedOrResetGroupLeavesNoJobRunningOnIt) {
  const JobCase cases[] = {
      {"PBDriveMGSent",
       [](MGGroup* g) {
         g->protocolInProgress = supplicantBcast;
         g->sentPending = 1;
         new PBDriveMGSent(g, 4);
       }},
      {"MGDelayedLookupCallback", [](MGGroup* g) { new MGDelayedLookupCallback(g); }},
      {"MGDelayedLookup",
       [](MGGroup* g) {
         g->layer.lastLookup = kProvider;
         new MGDelayedLookup(g);
       }},
      {"MGDelayedUpdate", [](MGGroup* g) { new MGDelayedUpdate(g); }},
      {"MGDelayedDeleteProtocol",
       [](MGGroup* g) {
         g->deletionList.add(NodeId{4, SequenceNum(0)});
         new MGDelayedDeleteProtocol(g);
       }},
      {"MGDelayedRestartJoinProtocol",
       [](MGGroup* g) {
         g->layer.justCreated = 1;
         g->layer.restartJoinProtocol = new MGDelayedRestartJoinProtocol(g);
       }},
      {"MGDelayedSelfDelete", [](MGGroup* g) { MGDeleteSelf(g); }},
  };
  for (const JobCase& c : cases) {
    for (bool destroy : {true, false}) {
      SCOPED_TRACE(std::string(c.job) + (destroy ? " destroyed" : " reset"));
      NsCalls().clear();
      prm_.sent.clear();
      MGGroup* g = Live("grp", 6, {2, 3, 4});
      LoggingSGroup s;
      g->sGroup = &s;
      c.queue(g);
      ASSERT_EQ(DelayedJob::LowPriorityQueue().noElements(), 1u);
      if (destroy) {
        g->sGroup = nullptr;
        delete g;
      } else {
        MGResetGroup(g, false);
        EXPECT_EQ(g->numberOfJobs(), 0);
        EXPECT_EQ(g->driveMGSent, nullptr);
        EXPECT_EQ(g->layer.delayedDelete, nullptr);
        EXPECT_EQ(g->layer.restartJoinProtocol, nullptr);
      }
      EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
      Advance(61);
      EXPECT_TRUE(s.log.empty());
      EXPECT_TRUE(NsCalls().empty());
      EXPECT_TRUE(prm_.sent.empty());
      if (!destroy) {
        g->sGroup = nullptr;
        delete g;
      }
    }
  }
}

// A kDeleteDone arrives from the network at a member that never asked to
// leave (from the GL and from another member alike): traced and dropped;
// the group, its members and its MGGroupUser stay.
TEST_F(GroupJobs, ForgedDeleteDoneFromThePeersIsDropped) {
  FrameTrace trace(static_cast<TraceLevel>(TRACE_ERROR | TRACE_WEIRD));
  MGGroup* g = Live("grp", 6, {3, 2, 4});  // node 3 leads
  LoggingSGroup s;
  g->sGroup = &s;
  for (NodeNum from : {3, 4}) {
    PBContainer* done = MGCreateDeleteDone();
    pbs_stamp_header(g, done, false);
    done->header()->ackFlag = 0;
    if (pbs_inhale_input_message(from, done) == 0) done->decRef();
  }
  EXPECT_TRUE(trace.has("grp:awaitingDeleteDone == 0"));
  EXPECT_TRUE(trace.has("grp:Received message from non-GL.  Should be: 3 not 4"));
  EXPECT_EQ(MGGroup::locate("grp"), g);
  EXPECT_EQ(g->nodeInfoList.numberOfElements(), 3);
  EXPECT_TRUE(s.log.empty());
  EXPECT_TRUE(NsCalls().empty());
  g->sGroup = nullptr;
}

// The name server's meta-group serves the host-membership group only: a
// second MGGroupUser is refused whatever its lookup, and the first stays bound.
TEST_F(GroupJobs, NameServerGroupRefusesASecondSGroup) {
  MGGroup* ns = MGGroup::locate(kNameServerGroupName);
  ASSERT_NE(ns, nullptr);
  LoggingSGroup host;
  LoggingSGroup other;
  EXPECT_EQ(MGInsertSelf(kNameServerGroupName, kSubscriber, &host), ns);
  for (ELookup lookup : {kSubscriber, kProvider})
    EXPECT_EQ(MGInsertSelf(kNameServerGroupName, lookup, &other), nullptr);
  EXPECT_EQ(ns->sGroup, &host);
  Advance(0);
  EXPECT_TRUE(other.log.empty());
  ns->sGroup = nullptr;
}

// A GL alone that leaves: the report of its acknowledged delete broadcast
// gives the group up, with the report's job still running.
TEST_F(GroupJobs, LeaderAloneLeavesFromTheRunningReport) {
  MGGroup* g = Live("grp", 6, {2});
  LoggingSGroup s;
  g->sGroup = &s;
  MGSubmitDeleteRequest(g);
  ASSERT_NE(g->driveMGSent, nullptr);
  Advance(0);
  EXPECT_EQ(MGGroup::locate("grp"), nullptr);
  ASSERT_FALSE(s.log.empty());
  EXPECT_EQ(s.log.back(), "SelfDeleted");
  EXPECT_EQ(NsCalls(), std::vector<std::string>{"Delete grp"});
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
}

// The report that ends one protocol starts the next ones: a member's
// failure finishes an acknowledged broadcast, the delete broadcast then
// goes out alone and its own report starts phase 1 for the waiting node,
// which is not committed before that node acknowledges.
TEST_F(GroupJobs, ProtocolStartedByAReportGetsAReportOfItsOwn) {
  MGGroup* g = Live("grp", 6, {2, 3});
  LoggingSGroup s;
  g->sGroup = &s;
  auto* m = new PBContainer(8);
  MGBcast(g, m, 2, kPB_SUPP_BCAST);
  m->decRef();
  ASSERT_EQ(g->protocolInProgress, ackedSupplicantBcast);
  MGHandleInsertRequest(g, 4, nullptr);
  MGNodeDown(3);
  prm_.sent.clear();
  Advance(0);
  EXPECT_EQ(g->protocolInProgress, insertP1);
  ASSERT_EQ(prm_.sent.size(), 1u);
  EXPECT_EQ(prm_.sent[0].header().mgMessageType, MGLayer::kInsertBcastP1);
  EXPECT_EQ(prm_.sent[0].nodes, std::vector<int>{4});
  EXPECT_EQ(s.log, (std::vector<std::string>{"BroadcastSent", "DeleteDone 3"}));
  g->sGroup = nullptr;
}

// This node is left alone by the GL's death and its recovery's report finds
// it listed for deletion (awaitingDeleteDone): the report ends its own
// deletion, which resets the group or gives it up under the running job.
TEST_F(GroupJobs, LeavingNodeLeftAloneLeavesFromTheRecoveryReport) {
  for (bool rejoin : {false, true}) {
    SCOPED_TRACE(rejoin ? "looked up again" : "given up");
    NsCalls().clear();
    MGGroup* g = Live("grp", 6, {3, 2});  // node 3 leads
    LoggingSGroup s;
    g->sGroup = &s;
    g->layer.performLookupAfterDelete = rejoin;
    g->layer.lastLookup = kProvider;
    MGNodeDown(3);
    ASSERT_NE(g->driveMGRecovered, nullptr);
    g->layer.deleteSubmitted = 1;
    g->layer.awaitingDeleteDone = 1;
    Advance(0);
    if (rejoin) {
      EXPECT_EQ(MGGroup::locate("grp"), g);
      EXPECT_EQ(NsCalls(), (std::vector<std::string>{"Delete grp", "Lookup grp"}));
      g->sGroup = nullptr;
      delete g;
    } else {
      EXPECT_EQ(MGGroup::locate("grp"), nullptr);
      EXPECT_EQ(NsCalls(), std::vector<std::string>{"Delete grp"});
      ASSERT_FALSE(s.log.empty());
      EXPECT_EQ(s.log.back(), "SelfDeleted");
    }
    EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  }
}

}  // namespace
