// Node entries and node tables: slots and their growth, node entries made,
// found, failed and reinserted, the insertee map, the vote and its maps,
// and the printers byte for byte.
#include <memory>
#include <string>
#include <vector>

#include "SNodeEntry.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "gtest/gtest.h"
#include "supp_member_support.h"
#include "trace_capture.h"

namespace {

using suppmbr::GroupSeam;
using suppmbr::TestMember;

constexpr TraceLevel kAll = TRACE_ERROR | TRACE_WEIRD | TRACE_FYI | TRACE_DEBUG | TRACE_DEBUG3;

// Locals of a test body, the tables among them, are gone before TearDown runs, and the members
// outlive both. The capture is declared first and so destroyed last.
class NodeTableTest : public ::testing::Test {
 protected:
  bool Has(const std::string& s) const { return capture_.text().find(s) != std::string::npos; }
  // A member on node, kept until the test ends (after the tables).
  TestMember* Member(SToken token, NodeNum node, int type = 1) {
    // Held by pointer, so the addresses given to entries and tables stay good when the vector
    // grows. Tests also use the index, which follows the order of creation.
    members_.push_back(std::make_unique<TestMember>(token, node, type));
    return members_.back().get();
  }
  // The text a printer writes on one line (the capture keeps it too).
  template <typename F>
  std::string Printed(F print) {
    // The capture is emptied so that the markers can be found without older traces in the way, and
    // the saved text is written back afterwards so that later Has calls still find it.
    std::string before = capture_.text();
    capture_.clear();
    gTraceStream << TRACE_FYI << "<";
    print(gTraceStream);
    gTraceStream << ">" << endl;
    std::string t = capture_.text();
    capture_.out << before << t;
    size_t from = t.find('<');
    // Searching from the end keeps a closing mark inside the printed text from cutting it short.
    // When a marker is missing, the uncut text is returned.
    size_t to = t.rfind('>');
    return from == std::string::npos || to == std::string::npos ? t
                                                                : t.substr(from + 1, to - from - 1);
  }
  void TearDown() override {
    for (auto& m : members_) m->LeaveLists();
  }

  TraceCapture capture_{kAll};
  GroupSeam seam_;
  std::vector<std::unique_ptr<TestMember>> members_;
};

// AddMember returns the slot it used, and the member remembers that slot as its list position.
// Members of type 1 count as providers and the one of type 2 does not, hence 9 members but 8
// providers.
TEST_F(NodeTableTest, EntrySlotsGrowByEightAndReuseTheHint) {
  SNodeEntry entry(8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(entry.AddMember(Member(i, 1)), i);
  EXPECT_EQ(entry.NumberSlots(), 8);
  EXPECT_EQ(entry.AddMember(Member(8, 1, 2)), 8);  // the ninth grows the array
  EXPECT_EQ(entry.NumberSlots(), 16);
  EXPECT_EQ(entry.NumberExpansions(), 1);
  EXPECT_EQ(entry.NumberMembers(), 9);
  EXPECT_EQ(entry.NumberProviders(), 8);
  EXPECT_EQ(members_[8]->GetNodeListPosition(), 8);

  int remaining = -1;
  EXPECT_EQ(entry.RemoveMember(3, &remaining), members_[3].get());
  EXPECT_EQ(remaining, 8);
  EXPECT_EQ(members_[3]->GetNodeNum(), kNoNode);  // it left the node
  EXPECT_EQ(entry.AddMember(Member(20, 1)), 3);   // the freed slot is the hint
  EXPECT_EQ(entry.AddMember(Member(21, 1)), 9);   // hint taken: the first empty from 0
  // Out of range and empty slots remove nothing.
  EXPECT_EQ(entry.RemoveMember(-1, &remaining), nullptr);
  EXPECT_EQ(entry.RemoveMember(16, &remaining), nullptr);
  EXPECT_EQ(entry.RemoveMember(12, &remaining), nullptr);
  // Slots 0 to 9 are full and 10 to 15 are empty. The hint names 12, the slot of the last
  // RemoveMember call, and not the lowest empty one, so the next free slot should not be taken for
  // the first gap.
  EXPECT_EQ(entry.NextFreeSlot(), 12);
  // Ten is 9 members less one plus two. The variable last held 8, so a call that removes nothing
  // still stores the present count.
  EXPECT_EQ(remaining, 10);
  EXPECT_EQ(Printed([&](TraceStream& ts) { entry.WriteSummary(ts); }),
            "# members[10] # providers[9] # slots[16]\nNumber array expansions[1]\nnode "
            "status[Inserted");
}

TEST_F(NodeTableTest, FindMemberUsesTheIdentityRule) {
  SNodeTable table(128, nullptr);
  TestMember* a = Member(1, 5);
  a->SetId(SProviderId(7, 5, 33, 2, 2));
  table.AddMember(5, a);
  // The third value decides the match: 0 fits the member's 33, and 33 fits itself even though the
  // last two values differ, while 35 does not fit. The last id names node 9, which has no entry in
  // this table.
  SProviderId any(7, 5, 0, 2, 2), same(7, 5, 33, 1, 1), other(7, 5, 35, 2, 2), far(7, 9, 0, 2, 2);
  Boolean known = FALSE;
  EXPECT_EQ(table.FindMember(&any, &known), a);
  EXPECT_EQ(known, TRUE);
  EXPECT_EQ(table.FindMember(&same), a);
  EXPECT_EQ(table.FindMember(&other, &known), nullptr);
  EXPECT_EQ(table.FindMember(&far, &known), nullptr);
  EXPECT_EQ(known, FALSE);
  EXPECT_EQ(table.NumberProviders(5), 1);
  EXPECT_EQ(table.NumberMembers(5), 1);
  // A node without an entry answers -1, which keeps it apart from an entry with no members, whose
  // count is 0. Node 6000 lies beyond the array and gets the same answer.
  EXPECT_EQ(table.NumberProviders(6), -1);
  EXPECT_EQ(table.NumberMembers(6000), -1);
  EXPECT_EQ(table.RemoveMember(5, a->GetNodeListPosition()), a);
  EXPECT_EQ(table.NumberMembers(), 0);
}

// A highest node of 128 needs 129 entries, for 0 to 128, and the node map made for 129 rounds up
// to 160.
TEST_F(NodeTableTest, TheTableStartsWith129EntriesAndGrowsBy128) {
  SNodeTable table(128, nullptr);
  EXPECT_EQ(table.ArraySize(), 129);
  EXPECT_EQ(table.NodeMap()->HighestAllowable(), 160u);
  EXPECT_EQ(table.NodeMap()->WordCount(), 5u);
  // With FALSE the lookup does not create an entry: a node beyond the array gives null and a
  // trace, and the array is still 129 long when AddNode follows.
  EXPECT_EQ(table.FindNodeEntry(300, FALSE), nullptr);
  EXPECT_TRUE(Has("Given node[300] too high and not creating!"));
  EXPECT_EQ(table.AddNode(300), 1);
  // The array and the map grow by separate rules: the array goes to 300 + 128 = 428, the map to
  // 300 + 32 = 332, rounded up to 352.
  EXPECT_EQ(table.ArraySize(), 428);
  EXPECT_EQ(table.NumberExpansions(), 1);
  EXPECT_EQ(table.NodeMap()->HighestAllowable(), 352u);  // 300 is not below 160 + 128
  EXPECT_TRUE(Has("Rounding highest node in expanded map value to [352] from [332]."));
  EXPECT_TRUE(table.NodeMap()->NodeIsSet(300));
  // AddNode returns the number of valid nodes, so adding 300 again gives 1 and a second node gives
  // 2.
  EXPECT_EQ(table.AddNode(300), 1);
  EXPECT_EQ(table.AddNode(2), 2);
  EXPECT_EQ(table.RemoveNode(2), 1);
  EXPECT_TRUE(Has("Removing node[2] from node table."));
  EXPECT_TRUE(
      Has("Constructed the SNodeTable object: Highest node:129 valid nodes:0number "
          "members:0\nNumber array expansions: 0Nodes:[]"));
}

// While the seam's flag is set, a new node is put in the insertee map and kept out of the node
// map. The valid node count covers both, here 2, though the node map holds 1.
TEST_F(NodeTableTest, TheInserteeMapHoldsNewNodesUntilMerged) {
  SNodeTable table(128, seam_.MakeGroup("g"));
  table.AddNode(1);
  seam_.useInsertee = TRUE;
  // Adding a member to a node the table does not know yet makes the node's entry too, so no
  // AddNode is needed first.
  table.AddMember(4, Member(1, 4));
  EXPECT_TRUE(Has("Adding node [4] to insertee map."));
  EXPECT_EQ(table.NumberValidNodes(), 2);
  EXPECT_EQ(table.NodeMap()->NumberNodes(), 1);
  ASSERT_NE(table.InserteeMap(), nullptr);
  EXPECT_EQ(table.InserteeMap()->HighestAllowable(), 160u);
  seam_.useInsertee = FALSE;
  EXPECT_EQ(table.MergeInserteeNodes(), 2);
  EXPECT_TRUE(Has("Merged inserteeMap with [1] nodes into nodeMap."));
  // The merge gives up the insertee map after moving its nodes, so callers must expect null from
  // here on. Merging with no such map just returns the count of valid nodes.
  EXPECT_EQ(table.InserteeMap(), nullptr);
  EXPECT_TRUE(table.NodeMap()->NodeIsSet(4));
  EXPECT_EQ(table.MergeInserteeNodes(), 2);  // nothing more to merge

  seam_.useInsertee = TRUE;
  table.AddNode(9);
  table.RemoveNodeFromNodeMaps(9);
  EXPECT_TRUE(Has("Removed node [9] from insertee map."));
  // Taking out its last node leaves the insertee map in place but empty, unlike a merge.
  EXPECT_EQ(table.InserteeMap()->NumberNodes(), 0);
}

// StartVote opens a vote map holding the nodes that still owe a vote. RegisterVote clears the
// voter's bit and returns how many are left, or -1 when no vote is open.
TEST_F(NodeTableTest, VoteMapsOpenCountAndClose) {
  SNodeTable table(128, nullptr);
  EXPECT_EQ(table.RegisterVote(1), -1);
  EXPECT_TRUE(Has("Attempting to vote, but no vote map!"));
  EXPECT_EQ(table.UpdateVoteMap(), 0);
  EXPECT_TRUE(Has("In UpdateVoteMap(), but no voting map."));
  for (NodeNum n : {1, 2, 3}) table.AddNode(n);
  EXPECT_EQ(table.StartVote(), 3);
  EXPECT_FALSE(Has("Assume we're handling failure!"));
  EXPECT_EQ(table.RegisterVote(2), 2);
  // A second vote from node 2 changes nothing but leaves the node map's own trace about a node
  // that isn't there.
  EXPECT_EQ(table.RegisterVote(2), 2);
  EXPECT_TRUE(Has("Trying to remove node [2] from map, but it isn't here!"));
  EXPECT_EQ(Printed([&](TraceStream& ts) { table.WriteVotedNodes(ts); }), "[2 ]");
  EXPECT_EQ(Printed([&](TraceStream& ts) { table.WriteUnvotedNodes(ts); }), "[1 3 ]");
  table.AddNode(200);  // a node joins while the vote is open
  // Two nodes still owe a vote but the node map has four, so the vote map is replaced by one with
  // the four nodes. The vote node 2 had already cast is forgotten and must be registered again.
  EXPECT_EQ(table.UpdateVoteMap(), 4);
  EXPECT_TRUE(Has("Vote map has [2] node map has [4]"));
  EXPECT_TRUE(Has("Vote map small [2 < 4] replace it."));
  EXPECT_EQ(table.VoteMap()->HighestAllowable(), 288u);
  EXPECT_EQ(Printed([&](TraceStream& ts) { table.WriteUnvotedNodes(ts); }), "[1 2 3 200 ]");
  for (NodeNum n : {1, 2, 3}) table.RegisterVote(n);
  // The last vote closes the voting and drops the map, which is why the same call returns -1 just
  // after.
  EXPECT_EQ(table.RegisterVote(200), 0);
  EXPECT_TRUE(Has("Voting completed!"));
  EXPECT_EQ(table.VoteMap(), nullptr);
  EXPECT_EQ(table.RegisterVote(200), -1);
  EXPECT_EQ(Printed([&](TraceStream& ts) { table.WriteUnvotedNodes(ts); }), "[]");

  // This clears the bit in the map but leaves the table's entry for node 3, so the table counts 4
  // nodes and the map 3. The vote goes by the map.
  table.RemoveNodeFromNodeMaps(3);  // the map and the table disagree
  EXPECT_EQ(table.StartVote(), 3);
  EXPECT_TRUE(Has("\nNodetable has 4 nodes vote map has 3 nodes!  Assume we're handling failure!"));
}

TEST_F(NodeTableTest, TheVoteMapGrowsWithTheNodeMap) {
  SNodeTable table(128, nullptr);
  table.AddNode(1);
  struct Step {
    NodeNum added;
    uint32_t highest;
    int nodes;
  } steps[] = {{5, 160, 2}, {200, 288, 3}, {416, 448, 4}};
  table.StartVote();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.added);
    table.AddNode(s.added);
    // Nobody votes in this test, so the owing nodes equal the nodes added so far, and the vote map
    // must follow the node map in both size and content.
    EXPECT_EQ(table.UpdateVoteMap(), s.nodes);
    ASSERT_NE(table.VoteMap(), nullptr);
    EXPECT_EQ(table.VoteMap()->HighestAllowable(), s.highest);
    EXPECT_EQ(table.NodeMap()->HighestAllowable(), s.highest);
    EXPECT_EQ(table.VoteMap()->NumberNodes(), s.nodes);
  }
  EXPECT_EQ(Printed([&](TraceStream& ts) { table.WriteUnvotedNodes(ts); }), "[1 5 200 416 ]");
}

// With no members to inform, nothing can delay the removal: the entry goes at once and the count
// of informed members is 0. Node 1 has voted, so node 2's was the last vote owed and done comes
// back TRUE.
TEST_F(NodeTableTest, AFailedNodeWithoutMembersOwingTheLastVote) {
  SNodeTable table(128, nullptr);
  table.AddNode(1);
  table.AddNode(2);
  table.StartVote();
  table.RegisterVote(1);
  Boolean done = TRUE;
  EXPECT_EQ(table.NodeFailed(2, TRUE, &done), 0);
  EXPECT_EQ(done, TRUE);
  EXPECT_EQ(table.NumberValidNodes(), 1);
  EXPECT_EQ(table.FindNodeEntry(2, FALSE), nullptr);
  EXPECT_FALSE(table.NodeMap()->NodeIsSet(2));
  // Here the vote map stays open with no nodes in it, whereas RegisterVote drops the map itself
  // when it reaches 0.
  EXPECT_EQ(table.VoteMap()->NumberNodes(), 0);  // the caller closes the vote
  EXPECT_TRUE(Has("SNodeTable::NodeFailed, informed[0] members."));

  EXPECT_EQ(table.NodeFailed(7, TRUE, &done), 0);
  // done still held TRUE from the first call, so this shows that it is written even when the node
  // has no entry.
  EXPECT_EQ(done, FALSE);
  EXPECT_TRUE(Has("SNodeTable::NodeFailed, no entry for given node[7]."));
  EXPECT_FALSE(Has("no entry for node, and need a vote!"));
}

// The failed node leaves the node map at once, but its entry and its bit in the vote map stay
// while it has members. The entry is marked deleted and goes away with the last of them.
TEST_F(NodeTableTest, AFailedNodeWithMembersWaitsForTheirVotes) {
  SNodeTable table(128, nullptr);
  table.AddNode(1);
  TestMember* a = Member(1, 2);
  TestMember* b = Member(2, 2);
  TestMember* c = Member(3, 2);
  // Set before the failure so that a casts the vote when it is told; the first value recorded for
  // the later members turns FALSE because of it.
  a->castsVote = true;
  for (TestMember* m : {a, b, c}) table.AddMember(2, m);
  table.StartVote();
  Boolean done = TRUE;
  EXPECT_EQ(table.NodeFailed(2, TRUE, &done), 3);
  EXPECT_EQ(done, FALSE);
  EXPECT_TRUE(table.VoteMap()->NodeIsSet(2));
  EXPECT_FALSE(table.NodeMap()->NodeIsSet(2));
  // In slot order; a cast the vote, so the others need none; c is last.
  EXPECT_EQ(a->told, (std::vector<std::pair<Boolean, Boolean>>{{TRUE, FALSE}}));
  EXPECT_EQ(b->told, (std::vector<std::pair<Boolean, Boolean>>{{FALSE, FALSE}}));
  EXPECT_EQ(c->told, (std::vector<std::pair<Boolean, Boolean>>{{FALSE, TRUE}}));
  SNodeEntry* entry = table.FindNodeEntry(2, FALSE);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Status(), SNodeEntry::kEntryDeleted);
  EXPECT_TRUE(Has("SNodeEntry::NodeFailed informed[3] members."));
  EXPECT_TRUE(Has("SNodeTable::NodeFailed, informed[3] members."));

  // The last member of the failed node takes its entry with it.
  table.RemoveMember(2, a->GetNodeListPosition());
  table.RemoveMember(2, b->GetNodeListPosition());
  EXPECT_NE(table.FindNodeEntry(2, FALSE), nullptr);
  table.RemoveMember(2, c->GetNodeListPosition());
  EXPECT_EQ(table.FindNodeEntry(2, FALSE), nullptr);
  EXPECT_TRUE(Has("Removed failed node[2] from group."));
  EXPECT_EQ(table.NumberValidNodes(), 1);
  EXPECT_EQ(table.NumberMembers(), 0);

  // A live node keeps its empty entry.
  TestMember* d = Member(4, 1);
  table.AddMember(1, d);
  table.RemoveMember(1, d->GetNodeListPosition());
  EXPECT_NE(table.FindNodeEntry(1, FALSE), nullptr);
  EXPECT_EQ(table.RemoveMember(9, 0), nullptr);
  EXPECT_TRUE(Has("SNodeTable::RemoveMember, no entry for given node[9]!"));
}

TEST_F(NodeTableTest, ANodeThatComesBackIsReinserted) {
  SNodeTable table(128, nullptr);
  TestMember* a = Member(1, 3);
  table.AddMember(3, a);
  // No vote is asked for, so a null pointer is passed for the done flag. The member is still
  // there, which keeps the entry in its deleted state for AddNode to find.
  table.NodeFailed(3, FALSE, nullptr);
  EXPECT_FALSE(table.NodeMap()->NodeIsSet(3));
  EXPECT_EQ(table.AddNode(3), 1);
  EXPECT_TRUE(Has("Node [3] being reinserted from delete state."));
  EXPECT_TRUE(table.NodeMap()->NodeIsSet(3));
  EXPECT_EQ(table.FindNodeEntry(3, FALSE)->Status(), SNodeEntry::kEntryInserted);
  // An entry that is already inserted answers FALSE, so a caller can tell a real return from a
  // repeated insert.
  EXPECT_EQ(table.FindNodeEntry(3, FALSE)->NodeReInserted(3), FALSE);
  table.RemoveMember(3, a->GetNodeListPosition());
  EXPECT_NE(table.FindNodeEntry(3, FALSE), nullptr);  // live again: the entry stays
}

// The count covers members that answered TRUE and not all members on the node: a and b are both
// there, but just a is set to do so. A node without an entry gives 0 and a trace.
TEST_F(NodeTableTest, SourceProvidersGone) {
  SNodeTable table(128, nullptr);
  TestMember* a = Member(1, 2);
  TestMember* b = Member(2, 2);
  a->sourceAnswer = TRUE;
  table.AddMember(2, a);
  table.AddMember(2, b);
  EXPECT_EQ(table.SourceProvidersGone(2), 1);
  EXPECT_TRUE(Has("SNodeEntry::SourceProvidersGone informed[1] members."));
  EXPECT_TRUE(Has("Source providers on node[2] failed, told[1] members."));
  EXPECT_EQ(table.SourceProvidersGone(5), 0);
  EXPECT_TRUE(Has("Source providers failed, but we have no providers on node[5]"));
}

// The table for 4 has room for 5 entries but makes them when a node is first used, so two are
// counted, for nodes 1 and 3. Both printers are compared with their exact spacing, missing blanks
// included.
TEST_F(NodeTableTest, PrintersAndCounts) {
  SuppCountPair tables = SuppCounted<SNodeTable>::Counts();
  SuppCountPair entries = SuppCounted<SNodeEntry>::Counts();
  {
    SNodeTable table(4, nullptr);
    table.AddNode(1);
    table.AddMember(3, Member(1, 3, 2));
    EXPECT_EQ(Printed([&](TraceStream& ts) { table.WriteSummary(ts); }),
              "Highest node:5 valid nodes:2number members:1\nNumber array expansions: 0");
    std::string full = Printed([&](TraceStream& ts) { table.WriteData(ts); });
    // Finding the text at position 0 tests how the output begins. What the member prints after its
    // status is left open.
    EXPECT_EQ(full.rfind("Highest node:5 valid nodes:2number members:1\nNumber array expansions: "
                         "0Nodes:[# members[0] # providers[0] # slots[8]\nNumber array "
                         "expansions[0]\nnode status[Inserted Members:[]# members[1] # "
                         "providers[0] # slots[8]\nNumber array expansions[0]\nnode "
                         "status[Inserted Members:[SVSuppMember:  token[1] status[NotIn ]",
                         0),
              0u)
        << full;
    // TearDown calls this a second time for the same member, so LeaveLists has to bear being
    // repeated. The entry still counts the member when the table is destroyed, as the last trace
    // expected below shows.
    members_.back()->LeaveLists();
  }
  EXPECT_EQ(SuppCounted<SNodeTable>::Counts().constructed - tables.constructed, 1u);
  EXPECT_EQ(SuppCounted<SNodeTable>::Counts().destructed - tables.destructed, 1u);
  EXPECT_EQ(SuppCounted<SNodeEntry>::Counts().constructed - entries.constructed, 2u);
  EXPECT_EQ(SuppCounted<SNodeEntry>::Counts().destructed - entries.destructed, 2u);
  EXPECT_TRUE(Has("Destructing SNodeEntry which has members!"));
}

}  // namespace
