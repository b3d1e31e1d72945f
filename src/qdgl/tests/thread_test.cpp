// Tests of threads and sleep: stack sizes, joinable threads with their exit
// codes, fire-and-forget threads.
#include "qdgl_thread.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qdtest.h"

namespace {

// A gate a test opens for its thread function; every wait is bounded.
struct gate {
  std::atomic<bool> open{false};
  std::atomic<bool> done{false};
  uint32_t result = 0;
  bool wait_open() const {
    return qdtest::wait_until([&] { return open.load(); }, 10000);
  }
};

uint32_t gated(void* p) {
  gate* g = static_cast<gate*>(p);
  g->wait_open();
  const uint32_t result = g->result;
  g->done = true;  // the last touch: the test may let go of the gate now
  return result;
}

uint32_t returns_three(void* p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  static_cast<std::atomic<bool>*>(p)->store(true);
  return 3;
}

// Uses well over 64 KB of stack, as a formatting trace call does.
void deep(void* p) {
  volatile char buffer[96 * 1024];
  memset(const_cast<char*>(buffer), 1, sizeof buffer);
  static_cast<std::atomic<int>*>(p)->fetch_add(buffer[sizeof buffer - 1]);
}

}  // namespace

TEST(Thread, CompatStackRounding) {
  const struct {
    unsigned requested, rounded;
  } rows[] = {{0, 8192},
              {4096, 8192},
              {8191, 8192},
              {8192, 12288},
              {10000, 12288},
              {1048576, 1052672},
              {0xFFFFFFFFu, 0xFFFFF000u}};
  for (const auto& r : rows)
    EXPECT_EQ(qdgl_pl_thread::rounded_stack_size(r.requested), r.rounded) << r.requested;
}

TEST(Thread, PlThreadsGetEnoughStack) {
  std::atomic<int> ran{0};
  for (unsigned stack : {0u, 4096u, 65536u, 1048576u}) qdgl_pl_thread t(deep, &ran, stack);
  EXPECT_TRUE(qdtest::wait_until([&] { return ran.load() == 4; }, 10000));
}

TEST(Thread, AsyncWaitAndResult) {
  gate g;
  g.result = 7;
  qdgl_thread_async t(gated, &g);
  EXPECT_THROW(t.get_result(), exc_object_busy_t);
  EXPECT_FALSE(t.wait(0));  // still running
  EXPECT_FALSE(t.wait(10));
  EXPECT_THROW(t.get_result(), exc_object_busy_t);
  g.open = true;
  t.wait();
  EXPECT_TRUE(g.done);
  EXPECT_EQ(t.get_result(), 7u);
  EXPECT_TRUE(t.wait(0));  // nothing left to wait for
  EXPECT_EQ(t.get_result(), 7u);
}

TEST(Thread, AsyncTimedWaitCollects) {
  gate g;
  g.result = 0xDEADBEEF;
  g.open = true;
  qdgl_thread_async t(gated, &g);
  EXPECT_TRUE(t.wait(10000));
  EXPECT_EQ(t.get_result(), 0xDEADBEEFu);
}

TEST(Thread, SyncReturnsAfterTheEnd) {
  std::atomic<bool> finished{false};
  qdgl_thread_sync t(returns_three, &finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(t.get_result(), 3u);
}

TEST(Thread, DestroyingLeavesTheThreadRunning) {
  gate g;
  { qdgl_thread_async t(gated, &g); }
  EXPECT_FALSE(g.done);
  g.open = true;
  EXPECT_TRUE(qdtest::wait_until([&] { return g.done.load(); }, 10000));
}

TEST(Thread, CopiesShareTheThread) {
  gate g;
  g.result = 5;
  qdgl_thread_async t(gated, &g);
  qdgl_thread copy(t);
  EXPECT_THROW(copy.get_result(), exc_object_busy_t);
  g.open = true;
  t.wait();
  EXPECT_EQ(t.get_result(), 5u);
  EXPECT_THROW(copy.get_result(), exc_object_busy_t);  // not collected through the copy

  qdgl_thread none;
  EXPECT_EQ(none.get_result(), 0u);
}

#if defined(QDGL_BUILD_COMPAT)
TEST(Thread, Sleep) {
  qdgl_sleep(0);
  const auto start = std::chrono::steady_clock::now();
  qdgl_sleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}
#endif
