// Meta-group records, their member lists and the group and node indexes.
#include <string>
#include <vector>

#include "MGGroup.h"
#include "MGGroupList.h"
#include "MGNameServerCalls.h"
#include "PBContainer.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"

namespace {

// Groups made through Group() enter the global group list, and TearDown deletes whatever a test
// leaves there. Tests therefore delete a group only when the deletion itself matters or a loop
// needs it gone.
class MetaGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both indexes are static, so they are set up anew for each test.
    MGGroupsInNode::initialize();
    MGInsertedGroups::initialize();
    // This node is 4; iAmGL is true only in groups that node 4 leads.
    gMyNodeId = NodeId{4, SequenceNum(9)};
  }
  void TearDown() override {
    MGGroup::deleteAll();
    EXPECT_EQ(MGGroup::numberOfGroups(), 0);
    // The hook is shared by all tests, so it must not stay installed. It is cleared after
    // deleteAll, so the clean-up still runs with it in place.
    gPbsNodeDown = nullptr;
  }

  // The constructor lists the group by name. The incarnation 7 shows up in dumps: number 3 prints
  // as 3.7.
  static MGGroup* Group(const char* name, GroupNum number) {
    auto* g = new MGGroup(name);
    g->gid = GroupId{number, SequenceNum(7)};
    return g;
  }
  // A member entered the way the insert protocol enters it.
  static MGNodeInfo* Member(MGGroup* g, NodeNum node, uint16_t incarnation = 1,
                            MGNodeInfo::ENsNodeStatus status = MGNodeInfo::kUp) {
    auto* m = new MGNodeInfo(NodeId{node, SequenceNum(incarnation)});
    // Set before the append: the node index files a record by its group's number, and the record
    // knows its group only through this pointer.
    m->groupBackPointer = g;
    m->status = status;
    g->nodeInfoList.append(m, false);
    return m;
  }
  static std::vector<NodeNum> Members(MGGroup* g) {
    std::vector<NodeNum> out;
    for (MGNodeInfo* m = g->initIteration(); m; m = g->iterateNext())
      out.push_back(m->nodeId.nodeNumber);
    g->endIteration();
    return out;
  }
  // The log lines written by fn, without their prefixes.
  template <typename F>
  static std::string Lines(TraceLevel level, F fn) {
    // Captures only while this object lives, so fn has to run and the text be read inside its
    // scope.
    FrameTrace trace(level);
    fn();
    return trace.text();
  }
};

// The text of the one line that contains marker, after the stream's prefix.
std::string LineBody(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  // No marker gives an empty text, which compares unequal to the expected line. Otherwise the
  // result starts at the marker itself and runs to the end of its line: "3.7 " finds "3.7 dbgrp: 1
  // 4".
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(MetaGroups, NewGroup) {
  MGGroup* g = Group("dbgrp", 3);
  // Takes back the number set by Group(), so the default id of 0xFFFF with a nil incarnation can
  // be checked.
  g->gid = GroupId{};
  EXPECT_EQ(g->GL(), nullptr);
  EXPECT_FALSE(g->iAmGL());
  EXPECT_EQ(g->gid, (GroupId{0xFFFF, SequenceNum()}));
  EXPECT_TRUE(g->layer.justCreated);
  EXPECT_TRUE(g->layer.resendLookupOnGLFailure);
  EXPECT_FALSE(g->layer.outstandingLookup);
  EXPECT_EQ(g->layer.lastUpdateSeqNum.value(), 0);
  EXPECT_EQ(g->protocolInProgress, 0);
  EXPECT_TRUE(g->HWM.isNil());
  EXPECT_TRUE(g->domainId.incarnation.isNil());
  EXPECT_EQ(MGGroup::locate("dbgrp"), g);
  EXPECT_EQ(MGGroup::numberOfGroups(), 1);
}

TEST_F(MetaGroups, MembersInJoiningOrderFirstLeads) {
  MGGroup* g = Group("g", 5);
  Member(g, 4);
  MGNodeInfo* one = Member(g, 1);
  Member(g, 3);
  // Joining order, not numeric order; the first entry is the leader.
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{4, 1, 3}));
  EXPECT_EQ(g->GL()->nodeId.nodeNumber, 4);
  EXPECT_TRUE(g->iAmGL());  // node 4, whatever the incarnation
  // Removal promotes the next member and takes the record out of the node index in the same step,
  // which the lookups below rely on.
  EXPECT_TRUE(g->nodeInfoList.remove(g->GL(), false));
  EXPECT_EQ(g->GL(), one);
  EXPECT_FALSE(g->iAmGL());
  EXPECT_EQ(MGGroupsInNode::locate(5, 4, 1), nullptr);
  EXPECT_EQ(MGGroupsInNode::locate(5, 1, 0), one);
}

TEST_F(MetaGroups, DuplicateAppendsLeaveOneCopy) {
  MGGroup* g = Group("g", 5);
  MGNodeInfo* m = Member(g, 2);
  // The same record again: traced, and the list stays at one element.
  std::string text = Lines(TRACE_ERROR, [&] { g->nodeInfoList.append(m, false); });
  EXPECT_NE(text.find("Tried to insert the same group twice for one element. nodeInfo 2 already "
                      "exists in group g"),
            std::string::npos)
      << text;
  EXPECT_EQ(g->nodeInfoList.numberOfElements(), 1);
  // A second record of the same node and group: refused by the node index,
  // the member list untouched.
  auto* other = new MGNodeInfo(NodeId{2, SequenceNum(3)});
  // The incarnation differs, yet the append is refused: one group holds one record per node
  // number.
  other->groupBackPointer = g;
  EXPECT_FALSE(MGGroupsInNode::append(other, false));
  EXPECT_EQ(g->nodeInfoList.numberOfElements(), 1);
  // A refused record was not taken over, so the test still has to free it.
  delete other;
}

TEST_F(MetaGroups, RemovingAMemberNotHeld) {
  MGGroup* g = Group("g", 5);
  // Lives on the stack and was not appended, so the failed remove must leave the object alone.
  MGNodeInfo stranger(NodeId{6, SequenceNum(1)});
  stranger.groupBackPointer = g;
  std::string text =
      Lines(TRACE_ERROR, [&] { EXPECT_FALSE(g->nodeInfoList.remove(&stranger, true)); });
  EXPECT_NE(text.find("Could not find nodeInfo 6 in group g"), std::string::npos) << text;
}

std::vector<NodeNum> gReported;
void NoteNodeDown(MGGroup*, MGNodeInfo* m) { gReported.push_back(m->nodeId.nodeNumber); }

TEST_F(MetaGroups, LeavingMembersReportedToTheBroadcastService) {
  gPbsNodeDown = NoteNodeDown;
  // A leaving member is reported once the broadcast service's group exists, unless this node is
  // awaiting kDeleteDone. In group 0 the status counts as well: kPotatoe and kPresumedDown go
  // unreported and kUnDown is reported. In group 5 the status makes no difference.
  struct Case {
    GroupNum group;
    bool pbsGroupCreated;
    bool awaitingDeleteDone;
    MGNodeInfo::ENsNodeStatus status;
    bool reported;
  } cases[] = {
      {5, false, false, MGNodeInfo::kUp, false},
      {5, true, false, MGNodeInfo::kUp, true},
      {5, true, false, MGNodeInfo::kPotatoe, true},
      {0, true, false, MGNodeInfo::kPotatoe, false},
      {0, true, false, MGNodeInfo::kPresumedDown, false},
      {0, true, false, MGNodeInfo::kUnDown, true},
      {5, true, true, MGNodeInfo::kUp, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A name of its own for each case lets the check below tell whose trace line it found.
    const std::string name = "case" + std::to_string(i++);
    MGGroup* g = Group(name.c_str(), c.group);
    g->nodeInfoList.pbsGroupCreated = c.pbsGroupCreated;
    g->layer.awaitingDeleteDone = c.awaitingDeleteDone;
    MGNodeInfo* m = Member(g, 7, 1, c.status);
    gReported.clear();
    std::string text = Lines(TRACE_DEBUG, [&] { EXPECT_TRUE(g->nodeInfoList.remove(m, false)); });
    EXPECT_EQ(gReported.size(), c.reported ? 1u : 0u) << name;
    // The trace line appears in exactly the awaitingDeleteDone case, in place of the report.
    EXPECT_EQ(text.find("after a pbs_delete_group for group " + name) != std::string::npos,
              c.awaitingDeleteDone)
        << name;
    delete g;
  }
}

TEST_F(MetaGroups, MemberIteration) {
  MGGroup* g = Group("g", 5);
  std::string text = Lines(TRACE_ERROR | TRACE_WEIRD, [&] {
    // A null result does not mean that no walk was started: an empty list still needs its
    // endIteration, as the missing complaint below shows.
    EXPECT_EQ(g->nodeInfoList.initIteration(), nullptr);  // empty: starts all the same
    g->nodeInfoList.endIteration();
  });
  EXPECT_EQ(text.find("Attempt to end iteration"), std::string::npos) << text;
  Member(g, 2);
  Member(g, 5);
  text = Lines(TRACE_ERROR | TRACE_WEIRD, [&] {
    EXPECT_NE(g->nodeInfoList.initIteration(), nullptr);
    // A second start returns null and leaves the cursor where it was, so the next step gives node
    // 5 and does not begin again at 2.
    EXPECT_EQ(g->nodeInfoList.initIteration(), nullptr);
    EXPECT_EQ(g->nodeInfoList.iterateNext()->nodeId.nodeNumber, 5);  // the first one goes on
    // Running off the end does not close the walk. Further steps return null until endIteration,
    // and it is the second endIteration that is reported.
    EXPECT_EQ(g->nodeInfoList.iterateNext(), nullptr);
    EXPECT_EQ(g->nodeInfoList.iterateNext(), nullptr);
    g->nodeInfoList.endIteration();
    g->nodeInfoList.endIteration();
    EXPECT_EQ(g->nodeInfoList.iterateNext(), nullptr);
  });
  EXPECT_NE(text.find("Multiple iteration attempt in group g"), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid cursor in group g"), std::string::npos) << text;
  EXPECT_NE(text.find("Attempt to end iteration before iteration started in group g"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Attempt to iterate without initialization in group g"), std::string::npos)
      << text;
  MGGroup* empty = Group("e", 6);
  text = Lines(TRACE_ERROR, [&] { empty->nodeInfoList.endIteration(); });
  // With no members, the list gives its group as EmptyGroup and not as "e".
  EXPECT_NE(text.find("started in group EmptyGroup"), std::string::npos) << text;
}

TEST_F(MetaGroups, MemberListPrinterAndRemoveMultiple) {
  MGGroup* g = Group("g", 5);
  Member(g, 2);
  // New records print removeOnAbort:1, so clearing it on one member shows that the flag is printed
  // per record.
  Member(g, 5)->removeOnAbort = 0;
  std::string text =
      Lines(TRACE_FYI, [&] { gTraceStream << TRACE_FYI << "[" << g->nodeInfoList << "]" << endl; });
  EXPECT_NE(text.find("[ 2[removeOnAbort:1] 5[removeOnAbort:0]]"), std::string::npos) << text;
  // The property selects which members go; this one accepts all of them. The node index has to
  // lose them too, or it would keep records that the list has dropped.
  g->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
  EXPECT_EQ(g->nodeInfoList.numberOfElements(), 0);
  EXPECT_EQ(MGGroupsInNode::locate(5, 2, 1), nullptr);
  text =
      Lines(TRACE_FYI, [&] { gTraceStream << TRACE_FYI << "[" << g->nodeInfoList << "]" << endl; });
  EXPECT_NE(text.find("[Nil]"), std::string::npos) << text;
}

TEST_F(MetaGroups, NodeInfoPrinter) {
  MGGroup* ns = Group("ZtheNameServerXY", 0);
  MGGroup* g = Group("g", 5);
  // The group decides the form. In an ordinary group only the node number prints, so the first
  // case hides its status and needDSM. In the name server's group the incarnation, the status and
  // the flags that are set follow, and an unknown status prints as its number with a note.
  struct Case {
    MGGroup* group;
    MGNodeInfo::ENsNodeStatus status;
    bool needDSM, newNode;
    const char* expected;
  } cases[] = {
      {g, MGNodeInfo::kPotatoe, true, false, "[3]"},
      {ns, MGNodeInfo::kUp, false, false, "[3.6 kUp]"},
      {ns, MGNodeInfo::kPresumedDown, true, false, "[3.6 kPresumedDown needDSM]"},
      {ns, MGNodeInfo::kUnDown, false, true, "[3.6 kUnDown newNode]"},
      {ns, MGNodeInfo::kPotatoe, true, true, "[3.6 kPotatoe needDSM newNode]"},
      {ns, static_cast<MGNodeInfo::ENsNodeStatus>(9), false, false,
       "[3.6 9 Undefined MGNodeInfo::ENsNodeStatus]"},
  };
  for (const Case& c : cases) {
    // Not appended anywhere: printing needs only the back pointer.
    MGNodeInfo m(NodeId{3, SequenceNum(6)});
    m.groupBackPointer = c.group;
    m.status = c.status;
    m.needDSM = c.needDSM;
    m.newNode = c.newNode;
    std::string text =
        Lines(TRACE_FYI, [&] { gTraceStream << TRACE_FYI << "[" << &m << "]" << endl; });
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected << "\n" << text;
  }
  std::string text = Lines(TRACE_FYI, [&] {
    // The cast gives the null pointer the type that selects the node record's printer.
    gTraceStream << TRACE_FYI << "[" << static_cast<const MGNodeInfo*>(nullptr) << "]" << endl;
  });
  EXPECT_NE(text.find("[nil]"), std::string::npos);
}

TEST_F(MetaGroups, ReleaseDeletesAFreshGroup) {
  MGGroup* g = Group("g", 5);
  // Nothing else holds a fresh group, so this deletes it and g dangles; the checks below go by
  // name.
  g->release();
  EXPECT_EQ(MGGroup::locate("g"), nullptr);
  EXPECT_EQ(MGGroup::numberOfGroups(), 0);
}

// A job that notes its deletion.
struct NotedJob : DelayedJob {
  // Points at a local of the test, which has to outlive the job.
  bool* deleted;
  explicit NotedJob(bool* d) : DelayedJob("NotedJob", 100, 0, false), deleted(d) {}
  ~NotedJob() override { *deleted = true; }
  void main() override {}
};

TEST_F(MetaGroups, ResetAndDestructionDeleteLeftoverJobs) {
  FrameTrace trace(TRACE_NONE);
  // The log keeps growing across tests, so only the part after this mark is searched.
  const size_t before = ProductLog().size();
  MGGroup* g = Group("g", 5);
  bool deleted = false;
  // The layer owns its jobs: reset must delete a leftover one, clear the pointer and complain,
  // since none should be left by then.
  g->layer.delayedDelete = new NotedJob(&deleted);
  g->layer.outstandingLookup = 1;
  g->layer.reset();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(g->layer.delayedDelete, nullptr);
  EXPECT_FALSE(g->layer.outstandingLookup);
  std::string log = ProductLog().substr(before);
  EXPECT_NE(log.find("QDGS Daemon:  :delayedDelete should be 0."), std::string::npos) << log;

  bool restartDeleted = false;
  g->layer.restartJoinProtocol = new NotedJob(&restartDeleted);
  auto* queued = new PBContainer(4);
  g->layer.delayedSupplicantBroadcast = new DelayedSupplicantBroadcast{queued, 2};
  // The counter is global, so the difference is compared: destroying the group has to free exactly
  // the one queued container.
  const uint32_t destroyed = PBContainer::Destroyed();
  delete g;
  EXPECT_TRUE(restartDeleted);
  EXPECT_EQ(PBContainer::Destroyed(), destroyed + 1);
  log = ProductLog().substr(before);
  EXPECT_NE(
      log.find("Group deleted while a supplicant" + std::string(27, ' ') + "protocol is pending."),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Shouldn't have a restart protocol" + std::string(26, ' ') +
                     "queued when the group"),
            std::string::npos)
      << log;
}

TEST_F(MetaGroups, LayerPrinter) {
  MGGroup* g = Group("g", 5);
  // Only the lookup fields are set. The other lines show a new group's defaults, among them
  // justCreated=1 and resendLookupOnGLFailure=1, with the line breaks and indents compared too.
  g->layer.outstandingLookup = 1;
  g->layer.lastLookup = kProvider;
  std::string text = Lines(TRACE_FYI, [&] { gTraceStream << TRACE_FYI << g->layer << endl; });
  EXPECT_NE(
      text.find("MGLayer {\n  justCreated=1\n  inRecovery=0\n  deleteSubmitted=0\n  "
                "awaitingDeleteDone=0\n"
                "  outstandingLookup=1\n  resendLookupOnGLFailure=1\n  performLookupAfterDelete=0\n"
                "  lastLookup=kProvider\n  delayedSupplicantBroadcast=NULL\n  No delayedDelete\n"
                "  No restartJoinProtocol\n  state=0\n}"),
      std::string::npos)
      << text;
}

TEST_F(MetaGroups, DumpAll) {
  // With no groups the dump writes nothing at all, not even a heading.
  std::string text = Lines(TRACE_FYI, [] { MGGroup::dumpAll(); });
  EXPECT_EQ(text, "");
  MGGroup* db = Group("dbgrp", 3);
  Member(db, 1);
  Member(db, 4);
  MGGroup* ns = Group("ZtheNameServerXY", 0);
  // Replaces the incarnation 7 from Group(), which gives the line its marker "0.2 ".
  ns->gid = GroupId{0, SequenceNum(2)};
  Member(ns, 2, 5, MGNodeInfo::kPotatoe);
  // A group without members prints its outstanding lookup where the members would stand.
  MGGroup* lonely = Group("lonely", 8);
  lonely->layer.outstandingLookup = 1;
  lonely->layer.lastLookup = kSubscriber;
  text = Lines(TRACE_FYI, [] { MGGroup::dumpAll(); });
  EXPECT_EQ(LineBody(text, "3.7 "), "3.7 dbgrp: 1 4") << text;
  // Members of the name server's group print with their incarnation, 2.5; ordinary groups list
  // bare node numbers.
  EXPECT_EQ(LineBody(text, "0.2 "), "0.2 ZtheNameServerXY: 2.5") << text;
  EXPECT_EQ(LineBody(text, "8.7 "), "8.7 lonely: outstandingLookup kSubscriber") << text;
}

TEST_F(MetaGroups, GroupListMisuse) {
  MGGroup* a = Group("aa", 1);
  MGGroup* dup = nullptr;
  // The constructor cannot refuse: the object exists but is not listed, so the caller still has to
  // delete it.
  std::string text = Lines(TRACE_ERROR, [&] { dup = Group("aa", 2); });
  EXPECT_NE(text.find("Attempt to insert a duplicate copy of group aa"), std::string::npos) << text;
  EXPECT_EQ(MGGroup::numberOfGroups(), 1);
  // The unlisted duplicate goes; the listed group stays (removal by identity).
  text = Lines(TRACE_ERROR, [&] { delete dup; });
  EXPECT_NE(text.find("Attempt to remove group aa, could not locate"), std::string::npos) << text;
  EXPECT_EQ(MGGroup::locate("aa"), a);

  Group("ab", 3);
  Group("ba", 4);
  text = Lines(TRACE_ERROR | TRACE_DEBUG, [&] {
    MGGroup* first = MGGroup::initGroupIteration();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(MGGroup::initGroupIteration(), nullptr);  // the first iteration goes on
    EXPECT_NE(MGGroup::iterateNextGroup(), nullptr);
    // locate shares the walk's cursor. A find that fails runs it to the end, so the next step
    // returns null even though a group was still to come.
    EXPECT_EQ(MGGroup::locate("nothere"), nullptr);  // a failed find ends the walk
    EXPECT_EQ(MGGroup::iterateNextGroup(), nullptr);
    MGGroup::endGroupIteration();
    // The first call closes the walk; this one is the misuse that gets traced.
    MGGroup::endGroupIteration();
    EXPECT_EQ(MGGroup::iterateNextGroup(), nullptr);
  });
  EXPECT_NE(text.find("Multiple attempts to iterate"), std::string::npos) << text;
  EXPECT_NE(text.find("Cannot end iteration that has not started"), std::string::npos) << text;
  EXPECT_NE(text.find("Must init iteration before iterateNext"), std::string::npos) << text;
  // A lookup during the walk continues behind the group found.
  int seen = 0;
  // The limit of 10 ends the loop should a lookup ever set the walk back, so the test fails on the
  // count and does not hang.
  for (MGGroup* g = MGGroup::initGroupIteration(); g && seen < 10;
       g = MGGroup::iterateNextGroup()) {
    EXPECT_EQ(MGGroup::locate(g->name.text()), g);
    ++seen;
  }
  MGGroup::endGroupIteration();
  EXPECT_EQ(seen, 3);
}

TEST_F(MetaGroups, EmptyListIterationAndDeleteAll) {
  std::string text = Lines(TRACE_DEBUG | TRACE_ERROR, [] {
    // On an empty list the walk counts as started although null comes back, so the second start is
    // reported as a multiple attempt.
    EXPECT_EQ(MGGroup::initGroupIteration(), nullptr);
    EXPECT_EQ(MGGroup::initGroupIteration(), nullptr);  // still needs its end
    MGGroup::endGroupIteration();
    MGGroup::deleteAll();
  });
  EXPECT_NE(text.find("List is empty!"), std::string::npos) << text;
  EXPECT_NE(text.find("Multiple attempts to iterate"), std::string::npos) << text;
  Group("a", 1);
  Group("b", 2);
  Group("c", 3);
  MGGroup::deleteAll();
  EXPECT_EQ(MGGroup::numberOfGroups(), 0);
}

TEST(GroupSet, BucketsOfNames) {
  // The bucket is the sum of the first two characters modulo the size: "ab", "ba" and "abcdef" all
  // give (97 + 98) % 30 = 15, and "a" gives 7. Characters count as unsigned: two 0xff bytes make
  // 510 % 30 = 0, while signed ones would give -2, an index before the table.
  struct Case {
    const char* name;
    int bucket;
  } cases[] = {
      {"a", 'a' % 30},
      {"ab", ('a' + 'b') % 30},
      {"ba", ('a' + 'b') % 30},
      {"abcdef", ('a' + 'b') % 30},
      {"", 0},
      {"\xff\xff", (255 + 255) % 30},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupSet::Hash(c.name, 30), c.bucket) << c.name;
}

TEST_F(MetaGroups, SetsRefusePresentKeysAndEndCleanly) {
  MGGroup* x = Group("x1", 9);
  // 39 % 30 is 9, so both groups share a bucket and only the full key tells them apart.
  MGGroup* y = Group("x2", 39);  // same bucket of 30, another key
  InsertedGroups set;
  EXPECT_EQ(set.first(), nullptr);
  EXPECT_TRUE(set.add(x));
  EXPECT_FALSE(set.add(x));
  EXPECT_TRUE(set.add(y));
  EXPECT_EQ(set.locate(39), y);
  EXPECT_EQ(set.first(), x);
  EXPECT_EQ(set.next(), y);
  // Past the end, next keeps returning null and does not wrap round to the first element.
  EXPECT_EQ(set.next(), nullptr);
  EXPECT_EQ(set.next(), nullptr);
  // Removal compares the object and not just the key, or this would throw out x.
  EXPECT_FALSE(set.remove(Group("x3", 9)));  // same key, not the held one
  EXPECT_EQ(set.numberOfElements(), 2);
}

TEST_F(MetaGroups, NodeIndex) {
  MGGroup* g = Group("g", 5);
  MGNodeInfo* down = Member(g, 3, 1, MGNodeInfo::kPresumedDown);
  MGNodeInfo* undown = Member(g, 6, 1, MGNodeInfo::kUnDown);
  // With 0 as the last argument a kPresumedDown record is hidden, and with 1 it is found. A
  // kUnDown record is found even with 0.
  EXPECT_EQ(MGGroupsInNode::locate(5, 3, 0), nullptr);
  EXPECT_EQ(MGGroupsInNode::locate(5, 3, 1), down);
  EXPECT_EQ(MGGroupsInNode::locate(5, 6, 0), undown);
  EXPECT_EQ(MGGroupsInNode::locate(6, 3, 1), nullptr);

  const size_t before = ProductLog().size();
  // Node 11 has had no group, which passes without a message. Node 3 below, whose only group was
  // removed, is logged as having none.
  EXPECT_EQ(MGGroupsInNode::initIteration(11), nullptr);  // never in a group: no message
  EXPECT_EQ(ProductLog().size(), before);
  EXPECT_EQ(MGGroupsInNode::iterateNext(3), nullptr);
  EXPECT_NE(ProductLog().find("Iteration not initialized.  node = 3"), std::string::npos);
  EXPECT_EQ(MGGroupsInNode::initIteration(3), down);
  // Walks are kept per node. A second start is refused, and the first goes on to its end, as node
  // 3 is in one group.
  EXPECT_EQ(MGGroupsInNode::initIteration(3), nullptr);
  EXPECT_NE(ProductLog().find("Multiple iterations detected. node = 3"), std::string::npos);
  EXPECT_EQ(MGGroupsInNode::iterateNext(3), nullptr);
  MGGroupsInNode::endIteration(3);
  g->nodeInfoList.remove(down, false);
  EXPECT_EQ(MGGroupsInNode::initIteration(3), nullptr);
  EXPECT_NE(ProductLog().find("No Groups in node = 3"), std::string::npos);

  // Node numbers of 2048 and more: reported, no table touched.
  for (NodeNum n : {NodeNum(2048), NodeNum(0xFFFF)}) {
    auto* far = new MGNodeInfo(NodeId{n, SequenceNum(1)});
    far->groupBackPointer = g;
    EXPECT_FALSE(MGGroupsInNode::append(far, false));
    EXPECT_FALSE(MGGroupsInNode::remove(far, false));
    EXPECT_EQ(MGGroupsInNode::locate(5, n, 1), nullptr);
    EXPECT_EQ(MGGroupsInNode::initIteration(n), nullptr);
    EXPECT_EQ(g->nodeInfoList.numberOfElements(), 1);
    // Both calls were refused, so the record is still the test's own.
    delete far;
  }
  EXPECT_NE(
      ProductLog().find(
          "nodeinfo->nodeNum is greater than or equal to kMAX_NODES, \n (nodeinfo->nodeNum = 800)"),
      std::string::npos);
  EXPECT_NE(ProductLog().find("nodeNum is greater than or equal to kMAX_NODES, \n (nodeNum = "
                              "ffff), (kMAX_NODES = 800)"),
            std::string::npos);
  // A remove of a record not in its node's set.
  MGNodeInfo stranger(NodeId{6, SequenceNum(1)});
  // Now equal in node, incarnation and group to the record held for node 6, but a different
  // object, so the remove must fail and leave the held one.
  stranger.groupBackPointer = g;
  EXPECT_FALSE(MGGroupsInNode::remove(&stranger, true));
  EXPECT_NE(ProductLog().find("Attempt to remove non-existent element"), std::string::npos);
}

TEST_F(MetaGroups, InsertedGroupsRemoveNode) {
  MGGroup* groups[3] = {Group("a", 1), Group("b", 2), Group("c", 33)};
  for (MGGroup* g : groups) {
    // Two structures have to agree: each group's insertionList of nodes, and the index from a node
    // to the groups that are inserting it. Both are filled by hand here.
    g->insertionList.add(NodeId{7, SequenceNum(1)});
    g->insertionList.add(NodeId{8, SequenceNum(1)});
    MGInsertedGroups::append(g, 7);
  }
  std::string text = Lines(TRACE_ERROR, [&] { MGInsertedGroups::append(groups[0], 7); });
  EXPECT_NE(text.find("Datastructure problem - attempting to append a duplicate copy"),
            std::string::npos);
  // Goes through the index of node 7 to take it off the three groups' lists; node 8 must stay on
  // them.
  MGInsertedGroups::removeNode(7);
  for (MGGroup* g : groups) {
    NodeIncarnation inc;
    EXPECT_FALSE(g->insertionList.incarnation(7, inc)) << g->name.text();
    EXPECT_TRUE(g->insertionList.incarnation(8, inc)) << g->name.text();
  }
  // The set of node 7 remains, empty, while a node that was not indexed has none at all. The two
  // removes below fail with different messages for that reason.
  EXPECT_EQ(MGInsertedGroups::Of(7)->numberOfElements(), 0);
  MGInsertedGroups::removeNode(9);  // never had a set: nothing
  EXPECT_EQ(MGInsertedGroups::Of(9), nullptr);
  text = Lines(TRACE_ERROR, [&] {
    MGInsertedGroups::remove(groups[0], 9);
    MGInsertedGroups::remove(groups[0], 7);
  });
  EXPECT_NE(text.find("Datastructure problem - Node 9 isn't in any insertion list"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Attempt to remove a non-existent element"), std::string::npos) << text;
  // Group number 0 is kept out of this index: append and remove both refuse it.
  MGGroup* ns = Group("ns", 0);
  text = Lines(TRACE_ERROR, [&] {
    MGInsertedGroups::append(ns, 7);
    MGInsertedGroups::remove(ns, 7);
  });
  EXPECT_NE(text.find("ns:Do not append inserted nodes in NS group"), std::string::npos) << text;
  EXPECT_NE(text.find("ns:Do not remove inserted nodes in NS group"), std::string::npos) << text;
}

// The name server's calls are a registered table: a call before the name
// server registered aborts naming itself, never calling through null; an
// incomplete table is refused at registration.
TEST(MGNameServerCallsDeathTest, UnregisteredTableFailsClearly) {
  // In this style the death-test child runs the test binary anew and does not go on from a bare
  // fork, which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so clearing the table and aborting leave this process
  // as it was. The pattern is matched against standard error.
  EXPECT_DEATH(
      {
        MGClearNameServer();
        (void)MGNameServer::Lookup(nullptr, kProvider);
      },
      "MGNameServer::Lookup before the name server registered its calls");
  EXPECT_DEATH(
      {
        MGClearNameServer();
        NsIncoming(1, nullptr);
      },
      "NsIncoming before the name server registered its calls");
  MGNameServerTable table;
  // With lookup set, update is the first empty entry, and the message has to name that one.
  table.lookup = [](MGGroup*, ELookup) { return 0; };
  EXPECT_DEATH(MGRegisterNameServer(table), "name server table's update entry is empty");
  // The refused registration happened in the child; here no table has been installed.
  EXPECT_FALSE(MGNameServerRegistered());
}

}  // namespace
