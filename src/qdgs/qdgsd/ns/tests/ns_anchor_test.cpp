// The name server's group table: tokens, node sets, lookup queues and the
// dump-state merge.
#include <string>
#include <vector>

#include "NsAnchor.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"

namespace {

// Each NsGroup enters itself in the global gNsAnchor when constructed, and deleting it frees its
// slot. Tests therefore create groups with a bare new and leave them behind, and TearDown finds
// and deletes whatever the table still holds. Starting from a cleared table is what lets tests
// expect exact tokens such as 1.1.
class GroupTable : public ::testing::Test {
 protected:
  void SetUp() override { gNsAnchor.Clear(); }
  void TearDown() override {
    uint32_t number = 0;
    // NextGroup searches upward from the given number and writes the number it found into number.
    // The step reads that local variable and not the group, so deleting g in the body is fine.
    for (NsGroup* g = gNsAnchor.NextGroup(1, number); g;
         g = gNsAnchor.NextGroup(number + 1, number))
      delete g;
    gNsAnchor.Clear();
  }
  static GroupId Token(GroupNum n, uint16_t s) { return GroupId{n, SequenceNum(s)}; }
  // Keeps the set's array order and does not sort, so expected vectors list nodes in the order
  // they were inserted.
  static std::vector<NodeNum> Members(const NsGroup* g) {
    std::vector<NodeNum> out;
    for (int32_t i = 0; i < g->theIPS.Count(); ++i) out.push_back(g->theIPS.At(i));
    return out;
  }
};

TEST_F(GroupTable, FirstGroupGrowsToSixteenAndGetsOneDotOne) {
  auto* g = new NsGroup("alpha", 3);
  EXPECT_TRUE(g->registered());
  EXPECT_EQ(g->gid, Token(1, 1));
  EXPECT_EQ(gNsAnchor.max(), 16u);
  EXPECT_TRUE(g->noGL);
  EXPECT_TRUE(g->seqNum.isNil());
  EXPECT_TRUE(g->theIPS.IsEmpty());
  EXPECT_TRUE(g->lookupQ.IsEmpty());
  EXPECT_EQ(gNsAnchor.Lookup("alpha"), g);
  EXPECT_EQ(gNsAnchor.Lookup(Token(1, 1)), g);
  EXPECT_EQ(gNsAnchor.Lookup("Alpha"), nullptr);
}

TEST_F(GroupTable, SeventeenthGroupGrowsToThirtyTwo) {
  std::vector<NsGroup*> groups;
  for (int i = 0; i < 17; ++i) groups.push_back(new NsGroup(("g" + std::to_string(i)).c_str(), 1));
  EXPECT_EQ(groups[16]->gid, Token(17, 1));
  EXPECT_EQ(gNsAnchor.max(), 32u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(gNsAnchor.Get(static_cast<GroupNum>(i + 1)), groups[i]);
}

// A freed slot remembers its incarnation. The third group is 3.1; after its deletion slot 3 is the
// lowest free one, so the next group gets 3.2. A holder of the old token 3.1 is thus refused
// instead of reaching the wrong group. The gid in the trace is the zero-based index, here 3 - 1 =
// 2.
TEST_F(GroupTable, ReusedNumberCarriesNewerIncarnation) {
  new NsGroup("a", 1);
  new NsGroup("b", 1);
  auto* c = new NsGroup("c", 1);
  ASSERT_EQ(c->gid, Token(3, 1));
  delete c;
  auto* d = new NsGroup("d", 1);
  EXPECT_EQ(d->gid, Token(3, 2));
  FrameTrace trace(TRACE_ERROR);
  EXPECT_EQ(gNsAnchor.Lookup(Token(3, 1)), nullptr);
  EXPECT_TRUE(
      trace.has("invalid token: 3.1 max = 16 gid = 2 flag = 0"
                " nsa[gid].incarnationNumber = 2 nsa[gid].nsGroup = "));
}

TEST_F(GroupTable, InvalidTokensAreRefused) {
  auto* g = new NsGroup("a", 1);
  // The first three tokens give an index (number minus one) outside 0 to 15, so their trace ends
  // before any slot field: 0 gives -1, Nil gives 65534, 40 gives 39. Token 2.0 has a valid index
  // and even matches the unused slot's incarnation 0, so it is refused because the slot holds no
  // group.
  struct Case {
    GroupId token;
    const char* text;
  } cases[] = {
      {Token(0, 1), "invalid token: 0.1 max = 16 gid = -1 flag = 0\n"},
      {GroupId{}, "invalid token: 65535.Nil max = 16 gid = 65534 flag = 0\n"},
      {Token(40, 1), "invalid token: 40.1 max = 16 gid = 39 flag = 0\n"},
      {Token(2, 0), "invalid token: 2.0 max = 16 gid = 1 flag = 0 nsa[gid].incarnationNumber = 0"},
  };
  for (const Case& c : cases) {
    FrameTrace trace(TRACE_ERROR);
    EXPECT_EQ(gNsAnchor.Lookup(c.token), nullptr);
    EXPECT_TRUE(trace.has(c.text)) << trace.text();
    EXPECT_EQ(gNsAnchor.Remove(c.token), -1);
    EXPECT_TRUE(trace.has("bad token ")) << trace.text();
  }
  EXPECT_EQ(gNsAnchor.Get(1), g);
  EXPECT_EQ(gNsAnchor.Get(0), nullptr);
  EXPECT_EQ(gNsAnchor.Get(17), nullptr);
}

// Remove needs the whole token to match, so a right number with the wrong incarnation must not
// evict the group now in the slot.
TEST_F(GroupTable, RemoveOfOtherIncarnationKeepsTheGroup) {
  auto* g = new NsGroup("a", 1);
  FrameTrace trace(TRACE_ERROR);
  EXPECT_EQ(gNsAnchor.Remove(Token(1, 7)), -1);
  EXPECT_TRUE(trace.has("bad token 1.7"));
  EXPECT_EQ(gNsAnchor.Lookup(Token(1, 1)), g);
}

TEST_F(GroupTable, InsertAtGrowsAndKeepsSlots) {
  auto* a = new NsGroup("a", 1);
  FrameTrace trace(TRACE_DEBUG);
  auto* b = new NsGroup("b", Token(40, 5));
  EXPECT_TRUE(b->registered());
  // The table grows in steps of 16, far enough to hold the requested number: 40 rounds up to 48.
  EXPECT_EQ(gNsAnchor.max(), 48u);
  EXPECT_TRUE(trace.has("expanding NsAnchor from 16 to 48 for groupId 40.5"));
  EXPECT_TRUE(trace.has("instantiating group b by gid, with gid 40.5"));
  EXPECT_EQ(gNsAnchor.Get(1), a);
  EXPECT_EQ(gNsAnchor.Lookup(Token(40, 5)), b);
  // The next new group still takes the lowest free slot.
  auto* c = new NsGroup("c", 1);
  EXPECT_EQ(c->gid, Token(2, 1));
}

TEST_F(GroupTable, InsertAtRefusesNumbersNeverHandedOut) {
  // One token for each refused kind: number zero, the Nil number 0xFFFF, a number just past the
  // last slot 65520, and a good number with the Nil incarnation.
  for (GroupId token : {Token(0, 1), Token(0xFFFF, 1), Token(65521, 1), Token(5, 0xFFFF)}) {
    FrameTrace trace(TRACE_ERROR);
    auto* g = new NsGroup("x", token);
    EXPECT_FALSE(g->registered());
    EXPECT_EQ(g->gid, GroupId{});
    EXPECT_TRUE(trace.has("refusing to install group number "));
    delete g;
    // A refused group keeps a Nil token, and its destructor must not try to remove that from the
    // table, which would log a bad token.
    EXPECT_FALSE(trace.has("bad token"));
  }
  EXPECT_EQ(gNsAnchor.max(), 0u);
  auto* top = new NsGroup("top", Token(65520, 1));
  EXPECT_TRUE(top->registered());
  EXPECT_EQ(gNsAnchor.max(), 65520u);
}

TEST_F(GroupTable, FullTableHandsOutNoZeroOrNil) {
  // Take every slot: the last number handed out is 65520.
  std::vector<NsGroup*> groups;
  groups.reserve(NsAnchor::kMaxSlots);
  for (uint32_t i = 0; i < NsAnchor::kMaxSlots; ++i) groups.push_back(new NsGroup("g", 1));
  EXPECT_EQ(groups.back()->gid, Token(65520, 1));
  FrameTrace trace(TRACE_ERROR);
  auto* extra = new NsGroup("extra", 1);
  EXPECT_FALSE(extra->registered());
  EXPECT_EQ(extra->gid, GroupId{});
  EXPECT_TRUE(trace.has("ran out of tokens!"));
  delete extra;
  EXPECT_EQ(gNsAnchor.max(), 65520u);
  // Freeing one slot makes it available again, with the next incarnation.
  delete groups[100];
  // Numbers start at 1, so groups[100] held number 101. It is the only free slot, and its
  // incarnation goes from 1 to 2.
  auto* again = new NsGroup("again", 1);
  EXPECT_EQ(again->gid, Token(101, 2));
}

// 0xFFFF means Nil and is skipped in both directions: 0xFFFE is followed by 0, and 0 is preceded
// by 0xFFFE. Both calls rewrite the token passed to them, here the group's own gid.
TEST_F(GroupTable, IncarnationsWrapAroundNil) {
  auto* g = new NsGroup("w", Token(2, 0xFFFE));
  gNsAnchor.NewIncarnation(g->gid);
  EXPECT_EQ(g->gid, Token(2, 0));
  gNsAnchor.PreviousIncarnation(g->gid);
  EXPECT_EQ(g->gid, Token(2, 0xFFFE));
  EXPECT_EQ(gNsAnchor.Lookup(Token(2, 0xFFFE)), g);
}

TEST(NodeSet, GrowsAndShrinksInSteps) {
  NsIPS ips;
  EXPECT_EQ(ips.Capacity(), 16);
  for (NodeNum n = 0; n < 17; ++n) ips.Insert(n);
  EXPECT_EQ(ips.Capacity(), 32);
  EXPECT_EQ(ips.Remove(0), 0);
  EXPECT_EQ(ips.Capacity(), 32);  // 16 members: 32 - 16 is not above 16
  // Now 15 members remain and 32 - 15 = 17 is above 16, so the array gives back one step. The
  // slack of a full step keeps a set hovering around 16 members from resizing on every change.
  EXPECT_EQ(ips.Remove(1), 0);
  EXPECT_EQ(ips.Capacity(), 16);
  EXPECT_EQ(ips.Count(), 15);
  EXPECT_EQ(ips.In(16), 1);
  EXPECT_EQ(ips.In(0), 0);
  EXPECT_EQ(ips.Remove(999), 0);  // absent: nothing changes
  EXPECT_EQ(ips.Count(), 15);
}

// Only an empty set makes Remove fail with -1; a node absent from a non-empty set still returns 0.
TEST(NodeSet, RemoveFromEmptyIsRefused) {
  FrameTrace trace(TRACE_ERROR);
  NsIPS ips;
  EXPECT_EQ(ips.Remove(3), -1);
  EXPECT_TRUE(trace.has(" NsIPS:remove: empty: n <= 0 0"));
}

TEST(NodeSet, PrintsMembersInArrayOrder) {
  FrameTrace trace(TRACE_FYI);
  NsIPS ips;
  for (NodeNum n : {5, 2, 9}) ips.Insert(n);
  ips.Remove(5);  // the last member moves into its place
  gTraceStream << TRACE_FYI << "set:" << ips << endl;
  EXPECT_TRUE(trace.has("set: 9 2\n")) << trace.text();
}

// An entry is identified by node and lookup type together. A repeated provider lookup keeps its
// place while a repeated subscriber lookup goes to the back, so 1P 2s 3P becomes 1P 3P 2s. An
// unknown type is still queued and prints as a question mark with its value.
TEST(LookupQueue, DuplicatesAndOrder) {
  FrameTrace trace(TRACE_FYI | TRACE_WEIRD);
  NsLookupQ q;
  q.Enqueue(1, kProvider);
  q.Enqueue(2, kSubscriber);
  q.Enqueue(3, kProvider);
  q.Enqueue(1, kProvider);    // stays in place
  q.Enqueue(2, kSubscriber);  // moves to the tail
  q.Enqueue(4, static_cast<ELookup>(7));
  EXPECT_EQ(q.Count(), 4);
  gTraceStream << TRACE_FYI << "q:" << q << endl;
  EXPECT_TRUE(trace.has("q: 1P 3P 2s 4?7\n")) << trace.text();
  EXPECT_TRUE(trace.has("lookup already in the queue."));
  q.DeleteNode(4);
  NodeNum node = 0;
  ELookup type = kNoLookup;
  std::vector<NodeNum> order;
  while (q.Dequeue(node, type) == 0) order.push_back(node);
  EXPECT_EQ(order, (std::vector<NodeNum>{1, 3, 2}));
  // The loop ends on a Dequeue of the empty queue, but that message is an error trace and this
  // FrameTrace takes only FYI and WEIRD.
  EXPECT_TRUE(trace.text().find("Dequeue called on empty queue") == std::string::npos);
}

TEST(LookupQueue, DequeueOfEmptyAndDeleteNodeOfAllTypes) {
  FrameTrace trace(TRACE_ERROR);
  NsLookupQ q;
  NodeNum node = 7;
  ELookup type = kProvider;
  EXPECT_EQ(q.Dequeue(node, type), -1);
  // A failed Dequeue leaves the caller's node untouched, so callers must check the result before
  // using it.
  EXPECT_EQ(node, 7);
  EXPECT_TRUE(trace.has(" NsLookupQ::Dequeue called on empty queue"));
  q.Enqueue(5, kProvider);
  q.Enqueue(6, kProvider);
  q.Enqueue(5, kSubscriber);
  // Drops both the provider and the subscriber entry of node 5, leaving only node 6.
  q.DeleteNode(5);
  EXPECT_EQ(q.Count(), 1);
}

TEST_F(GroupTable, PrintShowsEveryField) {
  auto* g = new NsGroup("pg", 1);
  g->theIPS.Insert(4);
  g->lookupQ.Enqueue(6, kSubscriber);
  auto* h = new NsGroup("led", 1);
  // GL counts only while noGL is zero, so both fields have to be set to give a group a leader.
  h->noGL = 0;
  h->GL = 2;
  h->seqNum = SequenceNum(9);
  FrameTrace trace(TRACE_FYI);
  gNsAnchor.Print();
  EXPECT_TRUE(trace.has("1.1 pg: noGL  seqNum: Nil theIPS: 4 lookupQ: 6s\n")) << trace.text();
  EXPECT_TRUE(trace.has("2.1 led: GL: 2 seqNum: 9 theIPS: lookupQ:\n")) << trace.text();
  EXPECT_LT(trace.text().find("1.1 pg"), trace.text().find("2.1 led"));
}

// ---- Dump-state merge ----------------------------------------------------

TEST_F(GroupTable, MergeCreatesNewGroupWithReportedLeader) {
  // The arguments are the reporting node, group name, token, whether that node leads the group,
  // and the sequence number. The reporter joins the node set either way, but becomes GL only when
  // it claims to lead.
  fDumpState(3, "db", Token(5, 2), true, SequenceNum(40));
  NsGroup* g = gNsAnchor.Lookup(Token(5, 2));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name, qdgs_String("db"));
  EXPECT_FALSE(g->noGL);
  EXPECT_EQ(g->GL, 3);
  EXPECT_EQ(g->seqNum, SequenceNum(40));
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{3}));
  fDumpState(4, "db", Token(5, 2), false, SequenceNum(40));
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{3, 4}));
  EXPECT_EQ(g->GL, 3);
}

TEST_F(GroupTable, MergeConflictIsIgnored) {
  auto* g = new NsGroup("db", 1);  // 1.1
  FrameTrace trace(TRACE_ERROR | TRACE_FYI);
  // Name and number must agree in both directions. Here the name is known under another number,
  // and below the number is known under another name. Either way the whole report is dropped: no
  // group, member or leader changes.
  fDumpState(3, "db", Token(2, 1), true, SequenceNum(4));  // name known under 1
  EXPECT_TRUE(
      trace.has("Ignoring DumpState message due to conflict with exsiting information."
                " bad message from node: 3 name: db nsGroupName: "));
  EXPECT_TRUE(trace.has(" name db is gid: 1.1 GL  none"));
  EXPECT_EQ(gNsAnchor.Get(2), nullptr);
  fDumpState(3, "other", Token(1, 1), true, SequenceNum(4));  // number known for "db"
  EXPECT_TRUE(trace.has(" gid 1.1 is name: db GL  none"));
  EXPECT_TRUE(g->theIPS.IsEmpty());
  EXPECT_TRUE(g->noGL);
}

TEST_F(GroupTable, MergeRefusesNumbersNeverHandedOut) {
  FrameTrace trace(TRACE_ERROR);
  for (GroupId t : {Token(0, 1), Token(0xFFFF, 3), Token(65521, 1), Token(9, 0xFFFF)})
    fDumpState(3, "bad", t, true, SequenceNum(4));
  EXPECT_EQ(gNsAnchor.Lookup("bad"), nullptr);
  // The token is refused before the table grows, so a bad report cannot enlarge it.
  EXPECT_EQ(gNsAnchor.max(), 0u);
}

TEST_F(GroupTable, MergeTakesTheLaterIncarnation) {
  auto* g = new NsGroup("db", Token(3, 4));
  FrameTrace trace(TRACE_WEIRD);
  fDumpState(2, "db", Token(3, 7), false, SequenceNum());
  EXPECT_TRUE(trace.has("group db gid mis-match: taking most current."));
  EXPECT_EQ(g->gid, Token(3, 7));
  EXPECT_EQ(gNsAnchor.IncarnationAt(3), SequenceNum(7));
  // An older incarnation does not undo the token, yet node 5 still joins the set, since name and
  // number match.
  fDumpState(5, "db", Token(3, 2), false, SequenceNum());  // older: kept
  EXPECT_EQ(g->gid, Token(3, 7));
  EXPECT_EQ(Members(g), (std::vector<NodeNum>{2, 5}));
}

// The later sequence number wins and a tie keeps the first leader. Later is judged across the
// wrap: 3 follows 0xFFFE by way of 0, 1 and 2, so node 6 wins the last case although its number is
// smaller.
TEST_F(GroupTable, MergeOfTwoLeadersKeepsTheHigherSequence) {
  struct Case {
    uint16_t first, second;
    NodeNum leader;
  } cases[] = {{10, 12, 6}, {12, 10, 5}, {10, 10, 5}, {0xFFFE, 3, 6}};
  for (const Case& c : cases) {
    fDumpState(5, "db", Token(1, 1), true, SequenceNum(c.first));
    FrameTrace trace(TRACE_ERROR);
    fDumpState(6, "db", Token(1, 1), true, SequenceNum(c.second));
    NsGroup* g = gNsAnchor.Get(1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GL, c.leader) << c.first << " vs " << c.second;
    EXPECT_TRUE(trace.has(".  Highest seqNum wins!"));
    // The next case reports token 1.1 again and must create a fresh group, not merge into this
    // one.
    delete g;
  }
}

// A Nil sequence loses to a real one whichever leader reports first. Zero is a real number, so in
// the second half node 6 with 0 displaces node 5 with Nil.
TEST_F(GroupTable, MergeLeaderWithNilSequenceNeverReplacesOne) {
  fDumpState(5, "db", Token(1, 1), true, SequenceNum(3));
  fDumpState(6, "db", Token(1, 1), true, SequenceNum());
  EXPECT_EQ(gNsAnchor.Get(1)->GL, 5);
  delete gNsAnchor.Get(1);
  fDumpState(5, "dc", Token(1, 1), true, SequenceNum());
  fDumpState(6, "dc", Token(1, 1), true, SequenceNum(0));
  EXPECT_EQ(gNsAnchor.Get(1)->GL, 6);
}

// A repeated report is logged as an error, but the node is not entered twice.
TEST_F(GroupTable, MergeOfKnownMemberTwice) {
  fDumpState(5, "db", Token(1, 1), false, SequenceNum());
  FrameTrace trace(TRACE_ERROR);
  fDumpState(5, "db", Token(1, 1), false, SequenceNum());
  EXPECT_TRUE(trace.has(" node 5 already in IPS for group db with GL "));
  EXPECT_EQ(Members(gNsAnchor.Get(1)), (std::vector<NodeNum>{5}));
}

}  // namespace
