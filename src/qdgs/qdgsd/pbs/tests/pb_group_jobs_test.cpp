// The broadcast service and the meta-group layer together (no recorder in
// between): every kind of job that acts on a group dies with the group,
// whether the group is destroyed or reset, and peers cannot make this node
// drop a group or take over the name server's groups.  Only the name server
// is a stand-in here.
#include <functional>
#include <string>
#include <vector>

#include "MGDelayedJobs.h"
#include "MGMessages.h"
#include "MGNameServerCalls.h"
#include "MGProtocols.h"
#include "PBBroadcast.h"
#include "PBReceive.h"
#include "SGroup.h"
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

namespace MGNameServer {
int Lookup(MGGroup* group, ELookup) {
  RecordNs("Lookup", group);
  return 0;
}
int Update(MGGroup* group) {
  RecordNs("Update", group);
  return 0;
}
int Delete(MGGroup* group) {
  RecordNs("Delete", group);
  return 0;
}
void Sent() { RecordNs("Sent", nullptr); }
void Acked() { RecordNs("Acked", nullptr); }
void Nacked() { RecordNs("Nacked", nullptr); }
void Recovered() { RecordNs("Recovered", nullptr); }
}  // namespace MGNameServer

void NsIncoming(NodeNum, PBContainer*) { RecordNs("NsIncoming", nullptr); }

namespace {

using namespace pbs_test;

// A supplicant group that logs its upcalls.
class LoggingSGroup : public SGroup {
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
    FormDomain({2, 3, 4});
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

// What each job would do to the group, its SGroup, the name server and the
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
// the group, its members and its SGroup stay.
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
// second SGroup is refused whatever its lookup, and the first stays bound.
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

}  // namespace
