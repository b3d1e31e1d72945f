/*
 * Tests the private primitives of the platform layer within one process: semaphores, locks,
 * threads, memory and time. Real threads provide the contention, and results are read after a join
 * or, for threads whose handle was given up, by polling a counter. The later thread test shares
 * the atomic g_ran with its routines. Bad arguments are expected to return a status, not to crash.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "qdpl.h"

namespace {

// Two posts allow exactly two waits: the third times out again, so posts are counted rather than
// merged into one flag. The last wait needs a post from another thread.
TEST(QdplSem, CountsPostsAndTimesOut) {
  qdpl_sem s;
  ASSERT_EQ(qdpl_sem_private_new(&s), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_private_wait_timed(s, 0), QDPL_RC_TIMEOUT);
  EXPECT_EQ(qdpl_sem_private_wait_timed(s, 20), QDPL_RC_TIMEOUT);
  qdpl_sem_private_post(s);
  qdpl_sem_private_post(s);
  EXPECT_EQ(qdpl_sem_private_wait_timed(s, 0), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_private_wait(s), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_private_wait_timed(s, 0), QDPL_RC_TIMEOUT);
  std::thread t([&] { qdpl_sem_private_post(s); });
  EXPECT_EQ(qdpl_sem_private_wait_timed(s, 5000), QDPL_RC_OK);
  t.join();
  EXPECT_EQ(qdpl_sem_private_delete(s), QDPL_RC_OK);
}

// Carries the address of the creator's handle variable into the thread and brings back what the
// thread saw there and its real stack size.
struct thread_arg {
  qdpl_thread* place;
  qdpl_thread seen;
  size_t stack;
};

void routine(void* p) {
  thread_arg* a = static_cast<thread_arg*>(p);
  a->seen = *a->place;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &a->stack);
  pthread_attr_destroy(&attr);
}

// The routine reads t through the pointer in a. It finds the final handle only if qdpl_thread_new
// stores it before the routine runs. The 4096 bytes asked for must be raised to at least
// QDPL_MIN_STACK.
TEST(QdplThread, HandleStoredBeforeRoutineAndStackClampedUp) {
  qdpl_thread t = nullptr;
  thread_arg a{&t, nullptr, 0};
  ASSERT_EQ(qdpl_thread_new(&t, 4096, &a, routine), QDPL_RC_OK);
  qdpl_thread copy = t;
  ASSERT_EQ(qdpl_thread_join(t), QDPL_RC_OK);
  EXPECT_EQ(a.seen, copy);
  EXPECT_GE(a.stack, static_cast<size_t>(QDPL_MIN_STACK));
}

TEST(QdplLock, ExcludesThreads) {
  qdpl_lock l;
  ASSERT_EQ(qdpl_lock_private_new(&l), QDPL_RC_OK);
  // Deliberately not atomic: only the lock keeps increments from being lost, so two threads of
  // 10000 rounds must give exactly 20000.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      qdpl_lock_private_req_block(l);
      ++counter;
      qdpl_lock_private_rel(l);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 20000);
  qdpl_lock_private_delete(l);
}

TEST(QdplMisc, MemoryAndTime) {
  void* p = qdpl_malloc(16);
  ASSERT_NE(p, nullptr);
  void* q = qdpl_realloc(p, 64);
  ASSERT_NE(q, nullptr);
  qdpl_free(q);
  qdpl_free(nullptr);
  // A negative size yields null instead of being turned into a huge unsigned one.
  EXPECT_EQ(qdpl_malloc(-1), nullptr);
  int s = -1, ms = -1;
  EXPECT_EQ(qdpl_query_init_time(&s, &ms), QDPL_RC_OK);
  EXPECT_GE(s, 0);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(qdpl_query_init_time(nullptr, &ms), QDPL_RC_INVALID_PARAMETER);
}

TEST(QdplArgs, NullHandlesAreInvalid) {
  EXPECT_EQ(qdpl_sem_private_new(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_sem_private_post(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_lock_private_rel(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_thread_new(nullptr, 0, nullptr, routine), QDPL_RC_INVALID_PARAMETER);
}

}  // namespace

namespace {
std::atomic<int> g_ran{0};
void count_routine(void* p) { g_ran += *static_cast<int*>(p); }

TEST(QdplThread, HandleReleasedAtOnceStillRunsTheRoutine) {
  // Static, since the threads are not joined and may read it after the loop has gone on.
  static int one = 1;
  for (int i = 0; i < 50; ++i) {
    qdpl_thread t;
    ASSERT_EQ(qdpl_thread_new(&t, 0, &one, count_routine), QDPL_RC_OK);
    ASSERT_EQ(qdpl_thread_delete(t), QDPL_RC_OK);
  }
  // With the handles released there is nothing to join, so the count is polled for about 5 s at
  // most, 1000 rounds of 5 ms.
  for (int i = 0; i < 1000 && g_ran.load() < 50; ++i) qdpl_sleep(5);
  EXPECT_EQ(g_ran.load(), 50);
}
}  // namespace
