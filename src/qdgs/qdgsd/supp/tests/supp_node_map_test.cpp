// Node bit maps: rounding and growth steps, counts, clearing errors, merge,
// copies and both printers.
#include <cstdint>
#include <string>
#include <vector>

#include "SNodeMap.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

bool Has(const TraceCapture& c, const std::string& s) {
  return c.text().find(s) != std::string::npos;
}

// Cuts away whatever the trace puts ahead of "Highest allowable:", so the expected texts can be
// compared whole. If those words are missing, the full capture comes back and the failed
// comparison shows it.
std::string Printed(const SNodeMap& map) {
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI;
  map.WriteData(gTraceStream);
  std::string t = capture.text();
  size_t at = t.find("Highest allowable:");
  return at == std::string::npos ? t : t.substr(at);
}

// A map is sized in words of 32 bits: 129 needs 5 words and so allows 160, 128 fills 4 exactly, 1
// takes a whole word and 0 takes none. The rounding is traced just where it changed the value.
TEST(SNodeMap, ConstructionRoundsUpToWholeWords) {
  struct Case {
    NodeNum high;
    uint32_t allowable, words;
    bool traced;
  } cases[] = {
      {129, 160, 5, true}, {128, 128, 4, false}, {NodeNum{0}, 0, 0, false}, {1, 32, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    TraceCapture capture(TRACE_FYI);
    SNodeMap map(c.high);
    EXPECT_EQ(map.HighestAllowable(), c.allowable);
    EXPECT_EQ(map.WordCount(), c.words);
    EXPECT_EQ(map.TotalBits(), c.words * 32);
    EXPECT_EQ(map.NumberNodes(), 0);
    EXPECT_EQ(Has(capture, "Rounding highest node in map value to [" + std::to_string(c.allowable) +
                               "] from [" + std::to_string(c.high) + "]."),
              c.traced);
  }
}

// A node below the present limit plus 128 raises the limit by 128. One at or above that raises it
// to the node plus 32, rounded up to a multiple of 32.
TEST(SNodeMap, GrowthStepsOf128OrTheNodePlus32) {
  TraceCapture capture(TRACE_FYI);
  SNodeMap map(129);
  EXPECT_EQ(map.HighestAllowable(), 160u);
  EXPECT_EQ(map.AddNode(200), 1);  // below 160 + 128
  EXPECT_EQ(map.HighestAllowable(), 288u);
  EXPECT_EQ(map.WordCount(), 9u);
  EXPECT_EQ(map.NumberExpansions(), 1);
  EXPECT_EQ(map.AddNode(416), 2);  // not below 288 + 128: 416 + 32
  EXPECT_EQ(map.HighestAllowable(), 448u);
  EXPECT_EQ(map.NumberExpansions(), 2);
  // 288 and 448 are multiples of 32 already, so neither growth had to round.
  EXPECT_FALSE(Has(capture, "expanded map"));

  SNodeMap fresh(129);
  EXPECT_EQ(fresh.AddNode(400), 1);  // 400 + 32 rounded up
  EXPECT_EQ(fresh.HighestAllowable(), 448u);
  EXPECT_TRUE(Has(capture, "Rounding highest node in expanded map value to [448] from [432]."));

  // Node 400 ends at 416 here but at 448 in the fresh map, because the limit it is measured
  // against has already risen to 288.
  SNodeMap grown(129);
  grown.AddNode(200);
  grown.AddNode(400);  // below 288 + 128
  EXPECT_EQ(grown.HighestAllowable(), 416u);
  EXPECT_TRUE(grown.NodeIsSet(200));
  EXPECT_TRUE(grown.NodeIsSet(400));
  EXPECT_FALSE(grown.NodeIsSet(399));
  EXPECT_FALSE(grown.NodeIsSet(60000));

  // 0xFFFF + 32 is 65567, rounded up to 65568. That no longer fits in 16 bits, so the limit must
  // be kept in a wider integer.
  SNodeMap top(NodeNum{0});
  EXPECT_EQ(top.AddNode(0xFFFF), 1);  // the largest node number still fits
  EXPECT_EQ(top.HighestAllowable(), 65568u);
  EXPECT_TRUE(top.NodeIsSet(0xFFFF));
}

// AddNode and RemoveNode return the number of nodes after the call, so a repeated add or remove
// shows up as an unchanged count.
TEST(SNodeMap, AddingTwiceAndClearingCountOnce) {
  TraceCapture capture(TRACE_ERROR | TRACE_FYI);
  SNodeMap map(64);
  EXPECT_EQ(map.AddNode(3), 1);
  EXPECT_EQ(map.AddNode(3), 1);
  EXPECT_EQ(map.AddNode(63), 2);
  EXPECT_EQ(map.RemoveNode(3), 1);
  EXPECT_EQ(map.RemoveNode(3), 1);
  EXPECT_TRUE(Has(capture, "Trying to remove node [3] from map, but it isn't here!"));
  // A map of 64 holds nodes 0 to 63, so 64 is one past the end and the count stays at 1, for node
  // 63.
  EXPECT_EQ(map.RemoveNode(64), 1);
  EXPECT_TRUE(Has(capture, "Trying to clear bit for non-defined node [64]"));
  EXPECT_TRUE(Has(
      capture,
      "Highest allowable:64 number valid:1\nNumber array expansions: 0 words: 2 total bits:64"));
  EXPECT_EQ(map.NumberNodes(), 1);
  EXPECT_FALSE(Has(capture, "Validnodes"));
}

TEST(SNodeMap, MergeAddsTheOtherNodesAndGrows) {
  TraceCapture capture(TRACE_FYI);
  SNodeMap a(64), b(256), empty(32);
  a.AddNode(1);
  a.AddNode(40);
  b.AddNode(2);
  b.AddNode(200);
  // Merging a smaller map without nodes leaves the limit at 64, while merging b must raise it far
  // enough to hold node 200.
  a.Merge(empty);
  EXPECT_EQ(a.HighestAllowable(), 64u);
  a.Merge(b);
  EXPECT_EQ(a.HighestAllowable(), 256u);
  EXPECT_EQ(a.NumberNodes(), 4);
  for (NodeNum n : {1, 2, 40, 200}) EXPECT_TRUE(a.NodeIsSet(n)) << n;
  EXPECT_EQ(b.NumberNodes(), 2);
}

TEST(SNodeMap, CopiesAreDeep) {
  SNodeMap a(129);
  a.AddNode(5);
  a.AddNode(300);
  SNodeMap b(a);
  SNodeMap c(&a);
  // Removed after both copies were made: if they shared the words with a, node 5 would vanish from
  // b too.
  a.RemoveNode(5);
  EXPECT_TRUE(b.NodeIsSet(5));
  EXPECT_TRUE(c.NodeIsSet(300));
  EXPECT_EQ(b.NumberNodes(), 2);
  EXPECT_EQ(b.HighestAllowable(), a.HighestAllowable());
  // The expansion count is copied along with the bits: b itself did not grow, the 1 comes from
  // node 300 in a.
  EXPECT_EQ(b.NumberExpansions(), 1);
}

// Nodes 31 and 32 are the last bit of the first word and the first bit of the second, so a slip at
// the word boundary would show in the list.
TEST(SNodeMap, Printers) {
  SNodeMap map(129);
  map.AddNode(0);
  map.AddNode(31);
  map.AddNode(32);
  EXPECT_EQ(Printed(map),
            "Highest allowable:160 number valid:3\nNumber array expansions: 0 words: 5 total "
            "bits:160 Bits set[0 31 32 ]\n");
  SNodeMap none(32);
  EXPECT_EQ(Printed(none),
            "Highest allowable:32 number valid:0\nNumber array expansions: 0 words: 1 total "
            "bits:32 Bits set[]\n");
}

// The counters are shared by the whole test program, so differences are compared. The inner block
// destroys the three maps, one for each way of constructing, before the second reading.
TEST(SNodeMap, ObjectCounts) {
  SuppCountPair before = SuppCounted<SNodeMap>::Counts();
  {
    SNodeMap a(32);
    SNodeMap b(a);
    SNodeMap c(&a);
  }
  SuppCountPair after = SuppCounted<SNodeMap>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 3u);
  EXPECT_EQ(after.destructed - before.destructed, 3u);
}

}  // namespace
