// Node-id lists: order, incarnation updates, removal and the printed form.
#include <string>
#include <vector>

#include "MGNodeIdList.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"

namespace {

// The list can only be printed to a trace stream, so it is written between brackets and cut out
// again, which drops the location text in front. When a bracket is missing the whole trace is
// returned, so that a failing comparison shows what was written.
std::string Printed(const MGNodeIdList& list) {
  FrameTrace trace(TRACE_FYI);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "[" << list << "]" << endl;
  const std::string t = trace.text();
  const auto from = t.find('[');
  const auto to = t.rfind(']');
  return from == std::string::npos || to == std::string::npos ? t
                                                              : t.substr(from + 1, to - from - 1);
}

NodeId Id(NodeNum n, uint16_t inc) { return NodeId{n, SequenceNum(inc)}; }

// Only the start of the message, enough to tell whether it was logged; NilReplacedMessageText
// checks the full wording.
const char kNilReplaced[] = "Being asked to replace a node";

TEST(MGNodeIdList, KeptInNodeOrder) {
  MGNodeIdList list;
  EXPECT_TRUE(list.add(Id(5, 1)));
  EXPECT_TRUE(list.add(Id(2, 8)));
  EXPECT_TRUE(list.add(Id(9, 0)));
  EXPECT_EQ(Printed(list), " 2.8 5.1 9.0");
  NodeId first;
  ASSERT_TRUE(list.removeFirst(first));
  EXPECT_EQ(first, Id(2, 8));
  EXPECT_EQ(list.numberOfElements(), 2);
}

// The newer incarnation wins, and 0xFFFF stands for nil. Adding nil never replaces a known value,
// while a held nil is replaced by a real one with a message. Numbers wrap past nil, so 0 is newer
// than 0xFFFE and the reverse pair keeps 0.
TEST(MGNodeIdList, IncarnationUpdates) {
  struct Case {
    uint16_t held;
    uint16_t added;
    uint16_t kept;
    bool message;
  } cases[] = {
      {5, 7, 7, false},      {5, 4, 5, false},      {5, 5, 5, false},
      {5, 0xFFFF, 5, false}, {0xFFFF, 6, 6, true},  {0xFFFF, 0xFFFF, 0xFFFF, false},
      {0xFFFE, 0, 0, false}, {0, 0xFFFE, 0, false},
  };
  for (const Case& c : cases) {
    // The product log grows from case to case, so only the text after this position belongs to the
    // current one.
    const size_t logBefore = ProductLog().size();
    MGNodeIdList list;
    list.add(Id(3, c.held));
    // The result is true even when the held incarnation stays, and the node never gets a second
    // record.
    EXPECT_TRUE(list.add(Id(3, c.added)));
    NodeIncarnation inc;
    ASSERT_TRUE(list.incarnation(3, inc));
    EXPECT_EQ(inc.value(), c.kept) << c.held << " <- " << c.added;
    EXPECT_EQ(list.numberOfElements(), 1);
    const std::string log = ProductLog().substr(logBefore);
    EXPECT_EQ(log.find(kNilReplaced) != std::string::npos, c.message)
        << c.held << " <- " << c.added;
  }
}

TEST(MGNodeIdList, NilReplacedMessageText) {
  MGNodeIdList list;
  list.add(Id(3, 0xFFFF));
  list.add(Id(3, 6));
  const std::string log = ProductLog();
  EXPECT_NE(log.find("QDGS Daemon:  Being asked to replace a node" + std::string(30, ' ') +
                     "with no incarnation, nodeId = 60003."),
            std::string::npos)
      << log;
}

// Calls that find nothing must leave their output argument alone; the values 7.7 and 12 are there
// to show it.
TEST(MGNodeIdList, AbsentAndEmpty) {
  MGNodeIdList list;
  NodeId untouched = Id(7, 7);
  EXPECT_FALSE(list.removeFirst(untouched));
  EXPECT_EQ(untouched, Id(7, 7));
  EXPECT_FALSE(list.remove(4));
  NodeIncarnation inc(12);
  EXPECT_FALSE(list.incarnation(4, inc));
  EXPECT_EQ(inc.value(), 12);
  EXPECT_EQ(Printed(list), "Nil");
  list.add(Id(4, 2));
  EXPECT_EQ(Printed(list), " 4.2");
  EXPECT_FALSE(list.remove(5));
  EXPECT_TRUE(list.remove(4));
  EXPECT_EQ(list.numberOfElements(), 0);
  EXPECT_EQ(Printed(list), "Nil");
}

TEST(MGNodeIdList, DrainedInOrderAndFreedByItsDestructor) {
  std::vector<NodeNum> order;
  {
    MGNodeIdList list;
    for (NodeNum n : {2047, 0, 1024, 1, 3}) list.add(Id(n, 1));
    NodeId id;
    // Two of the five nodes are taken, 0 and 1, so 3, 1024 and 2047 are still in the list when it
    // goes out of scope.
    for (int i = 0; i < 2 && list.removeFirst(id); ++i) order.push_back(id.nodeNumber);
  }  // three records left: freed here (ASan reports a leak otherwise)
  EXPECT_EQ(order, (std::vector<NodeNum>{0, 1}));
}

}  // namespace
