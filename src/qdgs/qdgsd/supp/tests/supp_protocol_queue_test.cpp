// The protocol manager's circular queues: order across wrap-around, the
// full signal and expansion keeping the order.
#include <cstdint>
#include <vector>

#include "SProtocolQueue.h"
#include "gtest/gtest.h"

namespace {

// Distinct fake protocol addresses; the queue never dereferences them.
SVProtocol* P(uintptr_t i) { return reinterpret_cast<SVProtocol*>(i * 16); }

TEST(SProtocolQueue, EmptyQueueGivesNull) {
  SProtocolQueue q(32);
  EXPECT_EQ(q.Take(), nullptr);
  EXPECT_EQ(q.Peek(), nullptr);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Size(), 32);
}

TEST(SProtocolQueue, FullAtTheLastSlotAndExpandKeepsOrder) {
  SProtocolQueue q(32);
  for (uintptr_t i = 1; i <= 31; ++i) EXPECT_FALSE(q.Append(P(i))) << i;
  EXPECT_TRUE(q.Append(P(32)));  // the 32nd fills the queue
  q.Expand(64);
  EXPECT_EQ(q.Size(), 64);
  EXPECT_EQ(q.Count(), 32);
  EXPECT_EQ(q.Head(), 0);
  EXPECT_EQ(q.Tail(), 32);
  EXPECT_EQ(q.Peek(), P(1));
  for (uintptr_t i = 1; i <= 32; ++i) EXPECT_EQ(q.Take(), P(i));
  EXPECT_EQ(q.Take(), nullptr);
}

TEST(SProtocolQueue, WrapAroundThenExpandKeepsOrder) {
  SProtocolQueue q(4);
  q.Append(P(1));
  q.Append(P(2));
  q.Append(P(3));
  EXPECT_EQ(q.Take(), P(1));
  EXPECT_EQ(q.Take(), P(2));
  EXPECT_FALSE(q.Append(P(4)));  // tail wraps to 0
  EXPECT_EQ(q.Tail(), 0);
  EXPECT_FALSE(q.Append(P(5)));
  EXPECT_TRUE(q.Append(P(6)));  // tail meets head
  q.Expand(8);
  std::vector<SVProtocol*> got;
  while (SVProtocol* p = q.Take()) got.push_back(p);
  EXPECT_EQ(got, (std::vector<SVProtocol*>{P(3), P(4), P(5), P(6)}));
}

TEST(SProtocolQueue, WalkReappendingKeepsTheOrderOfWhatStays) {
  SProtocolQueue q(8);
  for (uintptr_t i = 1; i <= 5; ++i) q.Append(P(i));
  const int32_t n = q.Count();
  for (int32_t i = 0; i < n; ++i) {
    SVProtocol* p = q.Take();
    if (p != P(2) && p != P(4)) q.Append(p);
  }
  ASSERT_EQ(q.Count(), 3);
  EXPECT_EQ(q.At(0), P(1));
  EXPECT_EQ(q.At(1), P(3));
  EXPECT_EQ(q.At(2), P(5));
}

}  // namespace
