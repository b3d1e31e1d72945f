// Domains, the per-group broadcast state, header stamping and the status
// lines of the broadcast service.
#include <string>

#include "MGGroup.h"
#include "MGGroupList.h"
#include "PBAcks.h"
#include "PBDomain.h"
#include "PBThread.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "pbs_test_support.h"

namespace {

// Fixture whose tests begin with just the initial record in domainList, holding the grovel group.
// The domain list, the groups and domainEstablished outlive a single test, so SetUp and TearDown
// put them back by hand.
class Domains : public ::testing::Test {
 protected:
  void SetUp() override {
    MGGroupsInNode::initialize();
    // This daemon is node 2. The leadership checks below rest on it: {2, 7} is led here, while {3,
    // 2} is led by node 3.
    gMyNodeId = NodeId{2, SequenceNum(9)};
    grovel_ = new MGGroup(" theGROVELgroup");
    grovel_->gid = GroupId{0, SequenceNum()};
    domainEstablished = false;
    pbs_init_domains(grovel_);
  }
  void TearDown() override {
    pbs_domains_reset_for_test();
    MGGroup::deleteAll();
  }

  static MGGroup* Group(const char* name, GroupNum number, std::initializer_list<NodeNum> members) {
    return pbs_test::Group(name, number, members);
  }
  // The count stops at 100, so a list linked into a ring by mistake fails an expectation instead
  // of hanging the test.
  static int Length() {
    int n = 0;
    for (PBDomain* d = domainList; d && n < 100; d = d->next) ++n;
    return n;
  }
  // New domains go in at the head, which leaves the initial record at the tail. The list must not
  // be empty, since the first record is dereferenced unchecked.
  static PBDomain* Initial() {
    PBDomain* d = domainList;
    while (d->next) d = d->next;
    return d;
  }

  MGGroup* grovel_ = nullptr;
};

TEST_F(Domains, InitialRecordHoldsTheGrovelGroup) {
  ASSERT_EQ(Length(), 1);
  EXPECT_EQ(domainList->domainId, (NodeId{0xFFFF, SequenceNum()}));
  EXPECT_EQ(domainList->numGroups, 1u);
  EXPECT_EQ(domainList->groups[0], grovel_);
  EXPECT_TRUE(grovel_->HWM.isNil());
  EXPECT_FALSE(grovel_->weAreTheGL);
}

// The table is indexed by group number, so group 40 needs slots 0 to 40, which makes numGroups 41.
// Growing must carry over the name server's slot 0 and leave the unused slots between them null.
TEST_F(Domains, CreateGroupGrowsTheTableToTheGroupNumber) {
  MGGroup* ns = Group("ZtheNameServerXY", 0, {3});
  const NodeId id{3, SequenceNum(4)};
  pbs_form_domain(ns, &id);
  ASSERT_EQ(domainList->numGroups, kPBInitialDomainGroups);
  MGGroup* g40 = Group("forty", 40, {3, 2});
  pbs_create_group(g40);
  ASSERT_EQ(domainList->numGroups, 41u);
  EXPECT_EQ(domainList->groups[0], ns);
  for (int i = 1; i < 40; ++i) EXPECT_EQ(domainList->groups[i], nullptr) << i;
  EXPECT_EQ(domainList->groups[40], g40);
  EXPECT_EQ(g40->domainId, id);
  EXPECT_FALSE(g40->weAreTheGL);  // node 3 leads
  EXPECT_TRUE(g40->HWM.isNil());
  // The name server's group: led by this daemon whoever is first.
  EXPECT_TRUE(ns->weAreTheGL);
  EXPECT_EQ(ns->HWM.value(), 0);
  EXPECT_EQ(ns->LWM.value(), 0);
  EXPECT_TRUE(domainEstablished);
}

TEST_F(Domains, GroupLedByThisDaemonStartsAtZero) {
  MGGroup* g = Group("mine", 5, {2, 7});
  // Plants an old type-1 mark on the first member, so the Nil check below proves that
  // pbs_create_group clears it.
  g->nodeInfoList.initIteration()->lastType1 = SequenceNum(4);
  g->nodeInfoList.endIteration();
  pbs_create_group(g);
  EXPECT_TRUE(g->weAreTheGL);
  EXPECT_EQ(g->HWM.value(), 0);
  for (MGNodeInfo* m = g->initIteration(); m; m = g->iterateNext()) {
    EXPECT_EQ(m->HWM.value(), 0);
    EXPECT_TRUE(m->lastType1.isNil());
  }
  g->endIteration();
  // A member added later takes the group's mark.
  g->HWM = SequenceNum(9);
  // The member is linked in by hand, back pointer included, before pbs_new_node. It must get the
  // group's current 9, not the 0 that the first members started from.
  auto* late = new MGNodeInfo(NodeId{8, SequenceNum(1)});
  late->groupBackPointer = g;
  g->nodeInfoList.append(late, false);
  pbs_new_node(g, late);
  EXPECT_EQ(late->HWM.value(), 9);
}

TEST_F(Domains, DomainIdsReplacedAndForgotten) {
  MGGroup* ns = Group("ZtheNameServerXY", 0, {2});
  const NodeId a{2, SequenceNum(1)}, b{2, SequenceNum(2)}, c{2, SequenceNum(3)};
  pbs_form_domain(ns, &a);
  MGGroup* g = Group("g", 6, {2});
  pbs_create_group(g);
  // Each replacement adds a record in front and keeps the older ones, so the list becomes c, b, a,
  // initial: four records sharing the same groups.
  pbs_new_domain_ID(&a, &b, nullptr);
  pbs_new_domain_ID(&b, &c, nullptr);
  ASSERT_EQ(Length(), 4);
  // A message with the old id still finds its group.
  ASSERT_NE(pbs_find_domain(a), nullptr);
  EXPECT_EQ(pbs_find_domain(a)->groups[6], g);
  EXPECT_EQ(pbs_find_domain(c)->groups[6], g);
  const NodeId absent{9, SequenceNum(9)};
  pbs_new_domain_ID(&absent, &absent, nullptr);  // not known: nothing
  pbs_delete_domain_ID(&absent);
  pbs_delete_domain_ID(&Initial()->domainId);  // the initial record is never a kept one
  EXPECT_EQ(Length(), 4);
  // The id passed is the one that stays; the other formed domains go. From c, b, a, initial the
  // list shrinks to b, initial.
  pbs_delete_domain_ID(&b);
  ASSERT_EQ(Length(), 2);
  EXPECT_EQ(domainList->domainId, b);
  EXPECT_EQ(domainList->next, Initial());
  EXPECT_EQ(Initial()->groups[0], grovel_);
}

// Joining leaves the mark at 12 with the announcement waiting to be acknowledged. The phase 1
// message, still stamped with the old domain id, then moves the mark to 13 and takes over the
// pending acknowledgement.
TEST_F(Domains, ANewIdWithItsMessageKeepsCountsAndAcknowledgesIt) {
  MGGroup* ns = Group("ZtheNameServerXY", 0, {3, 2});
  auto* announcement = new PBContainer(8);
  announcement->header()->setDomain(NodeId{3, SequenceNum(5)});
  announcement->header()->hwm = 12;
  pbs_join_domain(ns, announcement);
  announcement->decRef();
  auto* phase1 = new PBContainer(16);
  phase1->header()->setDomain(NodeId{3, SequenceNum(5)});
  phase1->header()->hwm = 13;
  const NodeId old{3, SequenceNum(5)}, fresh{2, SequenceNum(9)};
  pbs_new_domain_ID(&old, &fresh, phase1);
  EXPECT_EQ(domainList->domainId, fresh);
  EXPECT_EQ(domainList->groups[0], ns);
  EXPECT_EQ(ns->HWM.value(), 13);
  PBContainer* cached = nullptr;
  ASSERT_EQ(ns->recoveryCache.lookup(SequenceNum(13), cached), 1);
  EXPECT_EQ(cached, phase1);
  auto* ack = dynamic_cast<PBLazyAck*>(ns->lazyAck);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->Container(), phase1);
  EXPECT_EQ(phase1->refcount(), 3);  // ours, the cache's, the acknowledgement's
  phase1->decRef();
  pbs_reinit();
}

TEST_F(Domains, DeleteGroupAndReinit) {
  EXPECT_EQ(pbs_reinit(), 0);  // no domain: nothing
  EXPECT_EQ(Length(), 1);
  MGGroup* ns = Group("ZtheNameServerXY", 0, {2});
  const NodeId a{2, SequenceNum(1)};
  pbs_form_domain(ns, &a);
  MGGroup* g = Group("g", 6, {2});
  pbs_create_group(g);
  // Four containers hang on the group, one in each place that can hold one. The pending slot and
  // both append calls take over the creating reference, while stickyCache.insert adds its own, so
  // only sticky needs a decRef here.
  g->pendingBroadcast = new PBContainer(3);
  g->recoveryCache.append(1, new PBContainer(0));
  g->outOfOrderCache.append(3, new PBContainer(0));
  auto* sticky = new PBContainer(0);
  g->stickyCache.insert(sticky);
  sticky->decRef();
  // Read after sticky's decRef, so the difference of 4 is due to pbs_delete_group alone.
  const uint32_t destroyed = PBContainer::Destroyed();
  pbs_delete_group(g);
  EXPECT_EQ(PBContainer::Destroyed(), destroyed + 4);
  // The group object outlives pbs_delete_group, which empties its caches and its table slot only,
  // so g can still be read here.
  EXPECT_EQ(g->recoveryCache.numberOfElements(), 0);
  EXPECT_EQ(g->stickyCache.numberOfElements(), 0);
  EXPECT_EQ(g->pendingBroadcast, nullptr);
  EXPECT_EQ(domainList->groups[6], nullptr);
  EXPECT_EQ(Initial()->groups[0], grovel_);
  pbs_reinit();
  EXPECT_EQ(Length(), 1);
  EXPECT_FALSE(domainEstablished);
  EXPECT_EQ(domainList->groups[0], grovel_);
}

TEST_F(Domains, JoinTakesTheAnnouncedDomainAndKeepsTheAnnouncement) {
  MGGroup* ns = Group("ZtheNameServerXY", 0, {3, 2});
  auto* announcement = new PBContainer(8);
  announcement->header()->setDomain(NodeId{3, SequenceNum(5)});
  announcement->header()->hwm = 12;
  EXPECT_EQ(pbs_join_domain(ns, announcement), 0);
  ASSERT_EQ(Length(), 2);
  EXPECT_EQ(domainList->domainId, (NodeId{3, SequenceNum(5)}));
  EXPECT_EQ(domainList->numGroups, kPBInitialDomainGroups);
  EXPECT_EQ(domainList->groups[0], ns);
  EXPECT_TRUE(domainEstablished);
  EXPECT_FALSE(ns->weAreTheGL);  // node 3 leads
  EXPECT_EQ(ns->HWM.value(), 12);
  // The low mark starts one below the announcement, 12 - 1 = 11, so message 12 counts as not yet
  // held by everyone and stays in the recovery cache.
  EXPECT_EQ(ns->LWM.value(), 11);
  // One reference each for the cache and the acknowledgement due at once.
  EXPECT_EQ(announcement->refcount(), 3);
  PBContainer* cached = nullptr;
  ASSERT_EQ(ns->recoveryCache.lookup(SequenceNum(12), cached), 1);
  EXPECT_EQ(cached, announcement);
  auto* ack = dynamic_cast<PBLazyAck*>(ns->lazyAck);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->Container(), announcement);
  announcement->decRef();
  // The test's own reference is gone by now and two remain. The count rises by one only if
  // pbs_reinit releases both.
  const uint32_t destroyed = PBContainer::Destroyed();
  pbs_reinit();  // the cache and the pending acknowledgement give theirs back
  EXPECT_EQ(PBContainer::Destroyed(), destroyed + 1);
  EXPECT_EQ(Length(), 1);
}

// Sequence numbers run from 0xFFFE straight to 0, so the number before 0 is 0xFFFE and not 0xFFFF,
// as plain 16-bit subtraction would give.
TEST_F(Domains, JoinAtSequenceZeroWrapsTheLowWaterMark) {
  MGGroup* ns = Group("ZtheNameServerXY", 0, {2});
  auto* announcement = new PBContainer(0);
  announcement->header()->setDomain(NodeId{4, SequenceNum(1)});
  announcement->header()->hwm = 0;
  pbs_join_domain(ns, announcement);
  EXPECT_EQ(ns->HWM.value(), 0);
  EXPECT_EQ(ns->LWM.value(), 0xFFFE);
  announcement->decRef();
  pbs_reinit();
}

// With true the header keeps the hwm the caller wrote, here 99; with false it gets the group's own
// 7. The low mark, domain and group come from the group.
TEST_F(Domains, StampHeader) {
  MGGroup* g = Group("g", 6, {2});
  g->domainId = NodeId{3, SequenceNum(4)};
  g->HWM = SequenceNum(7);
  g->LWM = SequenceNum(5);
  gCodeLevel = kFernhollow;
  // The container is built under one code level and stamped under another, which shows that
  // stamping writes the level in force at that moment.
  PBContainer c(0);
  gCodeLevel = kAshmere;
  c.header()->hwm = 99;
  PBMessageHeader* h = pbs_stamp_header(g, &c, true);
  EXPECT_EQ(h, c.header());
  EXPECT_EQ(h->hwm, 99);
  EXPECT_EQ(h->lwm, 5);
  EXPECT_EQ(h->domain(), g->domainId);
  EXPECT_EQ(h->group(), g->gid);
  EXPECT_EQ(h->codeLevel, 2);
  EXPECT_EQ(c.codeLevel(), kAshmere);
  pbs_stamp_header(g, &c, false);
  EXPECT_EQ(h->hwm, 7);
}

TEST_F(Domains, StatusLines) {
  // Starts over with no group at all, so that pbs_status has nothing to print. grovel_ must not be
  // used after this.
  MGGroup::deleteAll();
  pbs_domains_reset_for_test();
  pbs_init_domains(nullptr);
  {
    FrameTrace trace(TRACE_FYI);
    pbs_status();
    EXPECT_EQ(trace.text(), "");
  }
  MGGroup* g = Group("grp", 1, {2, 3});
  pbs_create_group(g);
  g->HWM = g->LWM = SequenceNum(7);
  for (MGNodeInfo* m = g->initIteration(); m; m = g->iterateNext()) m->HWM = SequenceNum(7);
  g->endIteration();
  FrameTrace trace(TRACE_FYI);
  pbs_status();
  const std::string t = trace.text();
  EXPECT_NE(t.find("1.1 grp: HWM 7 LWM 7 weAreTheGL  \n"), std::string::npos) << t;
  EXPECT_NE(t.find(":   pendingAckCount=0 kNotExpectingAcks  pendingRecoverCount=0\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\t3: HWM=7: lastType1=Nil   \n"), std::string::npos) << t;
  g->pendingBroadcast = new PBContainer(0);
  // 9 matches no known acknowledgement type, so the line must show the raw number as UNKNOWN(9).
  g->ackType = 9;
  g->blackBalled = 1;
  trace.clear();
  pbs_status();
  EXPECT_NE(
      trace.text().find(
          " pendingBroadcast  pendingAckCount=0 UNKNOWN(9) blackBalled  pendingRecoverCount=0"),
      std::string::npos)
      << trace.text();
  // Also gives back the container left in pendingBroadcast above.
  pbs_delete_group(g);
}

}  // namespace
