// PMNodeList: membership, iteration across word boundaries, set operations,
// error states and the printed form.
#include <string>
#include <vector>

#include "Identifiers.h"
#include "NodeList.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Exercises a bit set of node numbers stored in 32-bit words, mostly by filling a list, changing
// it and reading it back in ascending order. Iteration keeps its position and its error state
// inside the list itself, so reading the members changes the object: a finished walk leaves
// kPMNoMoreNodes behind, and a check of the error state has to consider which call came last. The
// helpers here build a list from node numbers and walk one to its end; the tests compare the
// outcome with plain vectors.
std::vector<uint16_t> Members(PMNodeList& l) {
  std::vector<uint16_t> out;
  uint16_t n = 0;
  for (bool more = l.GetFirstNode(n); more; more = l.GetNextNode(n)) out.push_back(n);
  return out;
}

PMNodeList Of(std::initializer_list<uint16_t> nodes, unsigned size = kMAX_NODES) {
  PMNodeList l(size);
  for (uint16_t n : nodes) l.AddNode(n);
  return l;
}

TEST(PMNodeList, NewListIsEmpty) {
  PMNodeList l(kMAX_NODES);
  EXPECT_EQ(l.WordCount(), 64u);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(l.Word(i), 0u);
  EXPECT_EQ(l.NumberOfNodes(), 0);
  uint16_t n = 9;
  EXPECT_FALSE(l.GetFirstNode(n));
  EXPECT_EQ(l.GetError(), kPMNoMoreNodes);
  // The word count is rounded up: 40 nodes need a second word, 32 fit exactly in one.
  EXPECT_EQ(PMNodeList(40).WordCount(), 2u);
  EXPECT_EQ(PMNodeList(32).WordCount(), 1u);
}

TEST(PMNodeList, AddRemoveAndRange) {
  // The steps run in order on one list, so each count builds on the rows before. Adding a present
  // node or removing an absent one succeeds without changing the count. Asking for an absent node
  // in range returns false with error 0, while a node past 2047 sets error 1, which the next call
  // in range clears again.
  struct Step {
    char op;  // a add, r remove, m member
    uint16_t node;
    bool result;
    int error;
    int count;
  } steps[] = {
      {'a', 2047, true, 0, 1},   {'a', 2048, false, 1, 1}, {'a', 5, true, 0, 2},
      {'a', 5, true, 0, 2},      {'m', 5, true, 0, 2},     {'m', 6, false, 0, 2},
      {'m', 4000, false, 1, 2},  {'r', 6, true, 0, 2},     {'r', 5, true, 0, 1},
      {'r', 65535, false, 1, 1}, {'m', 2047, true, 0, 1},
  };
  PMNodeList l(kMAX_NODES);
  for (const Step& s : steps) {
    bool r = s.op == 'a'   ? l.AddNode(s.node)
             : s.op == 'r' ? l.RemoveNode(s.node)
                           : l.IsMember(s.node);
    EXPECT_EQ(r, s.result) << s.op << s.node;
    EXPECT_EQ(l.GetError(), s.error) << s.op << s.node;
    EXPECT_EQ(l.NumberOfNodes(), s.count) << s.op << s.node;
  }
}

TEST(PMNodeList, IterationCrossesWordBoundariesWithoutShiftingBy32) {
  // Node 31 is the top bit of its word, so the search after it must go on at bit 0 of the next
  // word; shifting a 32-bit value by 32 is undefined in C++. Node 2047 is the top bit of the last
  // word, where no next word exists.
  struct Case {
    std::vector<uint16_t> nodes;
  } cases[] = {{{0, 31, 32, 2047}},
               {{31}},
               {{31, 63, 64}},
               {{2047}},
               {{30, 31}},
               {{0, 1, 2, 3}},
               {{95, 96, 127, 128, 2016, 2047}}};
  for (const Case& c : cases) {
    PMNodeList l(kMAX_NODES);
    for (uint16_t n : c.nodes) l.AddNode(n);
    EXPECT_EQ(Members(l), c.nodes);
    EXPECT_EQ(l.GetError(), kPMNoMoreNodes);
  }
  PMNodeList l = Of({0, 31, 32, 2047});
  TraceCapture cap;
  gTraceStream << TRACE_ERROR << "[" << l << "]" << static_cast<const PMNodeList&>(PMNodeList(8))
               << endl;
  EXPECT_EQ(cap.text(), " TRACE_ERROR : in main: [ 0 31 32 2047]\n");
  // The list was fresh from AddNode with error 0, so this state comes from printing, which walks
  // the list's own iteration.
  EXPECT_EQ(l.GetError(), kPMNoMoreNodes);
}

TEST(PMNodeList, AllNodesOfASizeThatIsNotAMultipleOf32) {
  PMNodeList l(40);
  EXPECT_TRUE(l.AddAllNodes());
  EXPECT_EQ(l.NumberOfNodes(), 40);
  // Adding all nodes fills whole words, so bits for 40 to 63 are set too. Counting and iterating
  // must therefore stop at the list's size, not at the last set bit: 40 members, ending with 39.
  EXPECT_EQ(l.Word(1), 0xFFFFFFFFu);
  auto m = Members(l);
  ASSERT_EQ(m.size(), 40u);
  EXPECT_EQ(m.back(), 39);
  EXPECT_TRUE(l.RemoveAllNodes());
  EXPECT_EQ(l.NumberOfNodes(), 0);
  EXPECT_TRUE(Members(l).empty());
}

TEST(PMNodeList, SetOperationsRecount) {
  PMNodeList a = Of({1, 2, 3});
  a -= Of({2, 9});
  EXPECT_EQ(Members(a), (std::vector<uint16_t>{1, 3}));
  a -= Of({});
  EXPECT_EQ(a.NumberOfNodes(), 2);
  EXPECT_EQ(a.GetError(), kPMNoMoreNodes);
  PMNodeList b = Of({1});
  b |= Of({1, 4});
  EXPECT_EQ(b.NumberOfNodes(), 2);
  // Read before Members() walks b, so the end state comes from the |= itself. Node 1 is in both
  // lists and counts once.
  EXPECT_EQ(b.GetError(), kPMNoMoreNodes);
  EXPECT_EQ(Members(b), (std::vector<uint16_t>{1, 4}));
}

TEST(PMNodeList, EqualityIgnoresIterationAndErrorState) {
  PMNodeList a = Of({3, 700});
  PMNodeList b = Of({700, 3});
  uint16_t n;
  a.GetFirstNode(n);
  // Out of range, so no bit changes; only the error state now differs from that of a.
  b.AddNode(5000);  // error state 1
  EXPECT_TRUE(a == b);
  b.AddNode(4);
  EXPECT_FALSE(a == b);
}

TEST(PMNodeList, CopiesAndAssignmentsOfAnySize) {
  PMNodeList a = Of({1, 40, 2000});
  uint16_t n;
  a.GetFirstNode(n);
  a.GetNextNode(n);
  PMNodeList copy(a);
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.NumberOfNodes(), 3);
  EXPECT_TRUE(copy.GetNextNode(n));  // the iteration position came along
  EXPECT_EQ(n, 2000);

  PMNodeList small(64);
  // Two words hold nodes 0 to 63, so 1 and 40 arrive and 2000 is dropped.
  small = a;  // keeps its own size: only the words it has
  EXPECT_EQ(small.Size(), 64u);
  EXPECT_TRUE(small.IsMember(1));
  EXPECT_TRUE(small.IsMember(40));
  PMNodeList big(kMAX_NODES);
  big.AddNode(2000);
  big = Of({5}, 64);  // the words beyond the source are cleared
  EXPECT_FALSE(big.IsMember(2000));
  EXPECT_TRUE(big.IsMember(5));
  EXPECT_TRUE(big == Of({5}));
  big |= Of({1000});
  // The right side has a single word; node 1000 lies in word 31 and must survive the subtraction.
  big -= Of({5}, 32);
  EXPECT_EQ(Members(big), (std::vector<uint16_t>{1000}));
  PMNodeList& self = big;
  big = self;
  EXPECT_EQ(Members(big), (std::vector<uint16_t>{1000}));
}

TEST(PMNodeList, ErrorStatePrinter) {
  TraceCapture cap;
  gTraceStream << TRACE_ERROR << kPMNoError << " " << kPMNodeOutOfRange << " " << kPMNoMoreNodes
               << " " << static_cast<EPMNodeListError>(7) << endl;
  EXPECT_EQ(cap.text(),
            " TRACE_ERROR : in main: kPMNoError kPMNodeOutOfRange kPMNoMoreNodes 7 Undefined "
            "EPMNodeListError\n");
}

}  // namespace
