// The host-membership group against the name server's meta-group of this
// process: insertion at the first subscription, the walk of the up nodes
// that stops at a tentative one, daemons that come and go, the self-deleted
// callback, client joins and the operations that must not reach it.
#include <string>
#include <utility>
#include <vector>

#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "MGProtocols.h"
#include "SGroupAttributes.h"
#include "SGroupHostMbr.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SNodeTable.h"
#include "SProtocolMgr.h"
#include "SProtocolQueue.h"
#include "SProvider.h"
#include "SSubscribeProtocol.h"
#include "gtest/gtest.h"
#include "supp_membership_refusals.h"
#include "trace_capture.h"

namespace {

// A group that subscribes to the host-membership group as a target group
// and records the outcomes.
class WatchingGroup : public SGroup {
 public:
  WatchingGroup() : SGroup(nullptr, Name(), TRUE) { protocolMgr = CreateProtocolMgr(); }
  void YourSubscriptionIsFinished(SGroup* source, Boolean ready) override {
    outcomes.emplace_back(source, ready);
  }
  std::vector<std::pair<SGroup*, Boolean>> outcomes;

 private:
  static SGroupName* Name() {
    static SGroupName kept("hm24watch");
    return &kept;
  }
};

class HostMbrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gMyNodeId;
    gMyNodeId.nodeNumber = 1;
    ns_ = new MGGroup(kNameServerGroupName);
    ns_->gid = GroupId{0, SequenceNum(1)};
    ns_->layer.justCreated = 0;
    group_ = new SGroupHostMbr();
  }
  void TearDown() override {
    delete group_;
    TraceCapture::DropAllJobs();
    ns_->sGroup = nullptr;
    MGGroup::deleteAll();
    gMyNodeId = saved_;
  }

  // A daemon of the name server's meta-group; tentative: its insertion is
  // not committed yet.
  void Node(NodeNum node, bool tentative = false) {
    auto* m = new MGNodeInfo(NodeId{node, SequenceNum(1)});
    m->groupBackPointer = ns_;
    m->removeOnAbort = tentative ? 1 : 0;
    ns_->nodeInfoList.append(m, false);
  }
  // A target-group subscription to the host-membership group; one that is
  // decided at once stays the caller's.
  void Subscribe() {
    const size_t before = watcher_.outcomes.size();
    auto* p = new SSubscribeProtocol(&watcher_, group_, new SGroupName(SGroupHostMbr::kGroupName),
                                     watcher_.SpecialProvider());
    if (watcher_.outcomes.size() > before) delete p;
  }
  // Runs the queued jobs as the dispatcher would; how many ran.
  static int RunJobs() {
    int ran = 0;
    for (; ran < 200; ++ran) {
      DelayedJob* job = DelayedJob::HighPriorityQueue().top();
      if (!job) job = DelayedJob::LowPriorityQueue().top();
      if (!job) break;
      job->main();
      delete job;
    }
    return ran;
  }
  // The members as (instance, node) in table order.
  std::vector<std::pair<int, int>> Members() const {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < group_->ProviderCapacity(); ++i) {
      if (SProvider* p = group_->ProviderAt(i))
        out.emplace_back(p->GetProviderId()->instance, p->GetProviderId()->node);
    }
    return out;
  }
  // Subscribes on nodes 1, 2 and 5 and runs the insertion.
  void Insert() {
    for (NodeNum n : {1, 2, 5}) Node(n);
    Subscribe();
    RunJobs();
  }
  bool Logged(const std::string& text) const {
    return trace_.text().find(text) != std::string::npos;
  }

  TraceCapture trace_{kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3};
  NodeId saved_{};
  MGGroup* ns_ = nullptr;
  SGroupHostMbr* group_ = nullptr;
  WatchingGroup watcher_;
};

TEST_F(HostMbrTest, ConstructionContactsNoMetaGroup) {
  EXPECT_TRUE(SGroupHostMbr::Exists());
  EXPECT_EQ(group_->State(), uint32_t(kNotInserted));
  EXPECT_EQ(ns_->sGroup, nullptr);
  EXPECT_TRUE(group_->WeAreGL());
  EXPECT_EQ(group_->NumberOfNodes(), 1);
  ASSERT_NE(group_->GetAttributes(), nullptr);
  EXPECT_EQ(group_->GetAttributes()->batchControl, 3);
  EXPECT_EQ(group_->GetAttributes()->mergeControl, 0);
  EXPECT_EQ(group_->GetAttributes()->defaultVote, 1);
  EXPECT_TRUE(group_->NameIs(SGroupName("HostMembership")));
  // A second one is reported and built all the same.
  auto* second = new SGroupHostMbr();
  EXPECT_TRUE(Logged("HostMembership SGroup already exists!  Cannot create another!"));
  delete second;
}

// The first subscription inserts the group; the insertion callback adds
// the up nodes at once, without a join protocol, up to the first tentative
// node; the waiting subscription then runs, and later ones are served at
// once.
TEST_F(HostMbrTest, FirstSubscriptionInsertsAndTheWalkStopsAtATentativeNode) {
  for (NodeNum n : {1, 2, 5}) Node(n);
  Node(6, true);
  Node(7);
  Subscribe();
  EXPECT_EQ(ns_->sGroup, group_);
  EXPECT_EQ(group_->State(), uint32_t(kInsertPending | kNeedsPriming));
  EXPECT_EQ(group_->GetProtocolMgr()->SubscribeQueue().Count(), 1);
  EXPECT_TRUE(watcher_.outcomes.empty());
  RunJobs();
  EXPECT_EQ(Members(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 5}}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(group_->ProviderAt(i)->IsAmHmProvider());
  EXPECT_EQ(group_->GetProtocolMgr()->Counter(SProtocolMgr::kJoinExecuted), 0);
  EXPECT_EQ(group_->State(), uint32_t(kIdle));
  EXPECT_TRUE(Logged("Added node number[5] to HostMembership group."));
  EXPECT_FALSE(Logged("Added node number[7] to HostMembership group."));
  ASSERT_EQ(watcher_.outcomes.size(), 1u);
  EXPECT_EQ(watcher_.outcomes[0], std::make_pair(static_cast<SGroup*>(group_), TRUE));
  Subscribe();
  ASSERT_EQ(watcher_.outcomes.size(), 2u);
  EXPECT_EQ(watcher_.outcomes[1].second, TRUE);
}

// A daemon coming up joins through a join protocol of the special
// provider; a daemon going down fails through the node table; a node the
// table does not know is reported.  Nothing leaks.
TEST_F(HostMbrTest, DaemonsComeAndGo) {
  const SuppCountPair before = SuppCounted<SProvider>::Counts();
  Insert();
  group_->MetaGroupInsertDone(4);
  group_->MetaGroupInsertDone(3);
  EXPECT_EQ(Members().size(), 3u);  // only once the join runs
  RunJobs();
  EXPECT_EQ(Members(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 5}, {0, 4}, {0, 3}}));
  // The two joins ran as one batch.
  EXPECT_EQ(group_->GetProtocolMgr()->Counter(SProtocolMgr::kJoinApproved), 1);
  group_->MetaGroupDeleteDone(2);
  group_->MetaGroupDeleteDone(5);
  RunJobs();
  EXPECT_EQ(Members(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 4}, {0, 3}}));
  EXPECT_LE(group_->GetNodeTable()->NumberMembers(2), 0);  // -1: no entry left
  group_->MetaGroupDeleteDone(9);
  RunJobs();
  EXPECT_TRUE(Logged("Deleted node [9]not found in host membership nodeTable!"));
  EXPECT_EQ(Members().size(), 3u);
  delete group_;
  group_ = nullptr;
  const SuppCountPair after = SuppCounted<SProvider>::Counts();
  // Every member made here is gone, and so is the group's special provider,
  // made before the count was taken.
  EXPECT_EQ(after.constructed - before.constructed + 1, after.destructed - before.destructed);
}

// A bad insertion callback leaves the group Not Inserted and refuses the
// waiting subscriptions; the next subscription inserts it again.
TEST_F(HostMbrTest, BadInsertionRefusesTheWaitingSubscriptions) {
  Node(1);
  ns_->layer.justCreated = 1;  // the name server's meta-group is not formed
  Subscribe();
  RunJobs();
  EXPECT_TRUE(group_->State() & kNotInserted);
  ASSERT_EQ(watcher_.outcomes.size(), 1u);
  EXPECT_EQ(watcher_.outcomes[0].second, FALSE);
  EXPECT_TRUE(Members().empty());
  ns_->layer.justCreated = 0;
  Subscribe();
  RunJobs();
  EXPECT_EQ(Members(), (std::vector<std::pair<int, int>>{{0, 1}}));
  ASSERT_EQ(watcher_.outcomes.size(), 2u);
  EXPECT_EQ(watcher_.outcomes[1].second, TRUE);
}

// The self-deleted callback takes each member out of the group's and the
// node table before deleting it: a later node deletion or insertion finds
// clean tables, and the group stays, Not Inserted.
TEST_F(HostMbrTest, SelfDeletedCallbackLeavesNoStaleMembers) {
  Insert();
  ASSERT_EQ(Members().size(), 3u);
  const SuppCountPair before = SuppCounted<SProvider>::Counts();
  group_->SelfDeletedCallback();
  EXPECT_EQ(SuppCounted<SProvider>::Counts().destructed - before.destructed, 3u);
  EXPECT_TRUE(Members().empty());
  EXPECT_TRUE(group_->State() & kNotInserted);
  for (NodeNum n : {1, 2, 5}) EXPECT_LE(group_->GetNodeTable()->NumberMembers(n), 0);
  group_->MetaGroupDeleteDone(2);
  RunJobs();
  EXPECT_TRUE(Logged("Deleted node [2]not found in host membership nodeTable!"));
  EXPECT_TRUE(Members().empty());
  // A later subscription inserts it again.
  ns_->sGroup = nullptr;
  Subscribe();
  RunJobs();
  EXPECT_EQ(Members().size(), 3u);
}

// A client's join is refused with error 8 when it runs, and no member
// enters; the operations a membership group never needs are reported.
TEST_F(HostMbrTest, ClientJoinsAndForeignOperationsAreRefused) {
  Insert();
  // A local joiner without the membership mark; the refusal deletes it.
  auto* client = new SProvider(1, 7, 9, group_, TRUE, FALSE, 2, 2);
  auto* join = new SJoinProtocol(group_, client, client);
  group_->JoinTheGroup(join);
  EXPECT_EQ(join->GetError(), 8);
  RunJobs();
  EXPECT_EQ(Members().size(), 3u);
  EXPECT_EQ(group_->GetProtocolMgr()->Counter(SProtocolMgr::kJoinApproved), 0);
  EXPECT_FALSE(group_->AcceptsMember(nullptr));
  EXPECT_TRUE(group_->AcceptsMember(group_->SpecialProvider()));
  EXPECT_FALSE(group_->ProviderSupplicantFailed(nullptr, FALSE, FALSE));
  EXPECT_EQ(group_->FindAndClearUnsentProtocol(nullptr, 0, 0), nullptr);
  group_->IncomingMessage(nullptr);
  group_->SendBroadcast(nullptr, FALSE);
  group_->InsertTargetGroup(&watcher_);
  EXPECT_EQ(group_->RemoveTargetGroup(&watcher_), 0);
  EXPECT_EQ(group_->SendLocalNotification(nullptr), 3);
  for (const char* op :
       {"ProviderSupplicantFailed", "FindAndClearUnsentProtocol", "IncomingMessage",
        "SendBroadcast", "InsertTargetGroup", "RemoveTargetGroup"}) {
    EXPECT_TRUE(Logged(std::string("Routine SGroupHostMbr::") + op + " should never be called."))
        << op;
  }
}

// The group is neither a source nor a target of reflections.
TEST_F(HostMbrTest, SourceAndTargetOperationsAreRefused) {
  Insert();
  ExpectSourceTargetRefused(*group_, watcher_, trace_, "SGroupHostMbr");
  EXPECT_EQ(Members().size(), 3u);
}

}  // namespace
