// Waits on several objects, pulses, waitable threads and timers, and the
// alertable waits in which timer routines run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/kobj_os.h"
#include "qdwin/process.h"

using namespace qdwin;

namespace {

long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

// A thread that ends with code 7 once its event is set.
uint32_t ends_on_event(void* event) {
  // The limit lets the thread end even if the event is never set; code 1 then tells that apart
  // from the expected 7.
  return wait(static_cast<handle>(event), 10000) == WAIT_OBJECT_0 ? 7u : 1u;
}

TEST(Wait, MultipleReturnsEachIndex) {
  // Manual-reset, so the signal stays set whether or not the thread has reached its wait.
  handle go = create_event(nullptr, true, false);
  uint32_t tid = 0;
  handle thread = create_thread(0, ends_on_event, go, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, 0u);
  handle event = create_event(nullptr, false, false);
  handle timer = create_waitable_timer(nullptr, false);
  ASSERT_NE(timer, nullptr);
  // The position in this array is what the result reports: WAIT_OBJECT_0 plus 0 for the thread, 1
  // for the event, 2 for the timer.
  const handle h[3] = {thread, event, timer};
  EXPECT_EQ(wait_multiple(3, h, 0), WAIT_TIMEOUT);
  uint32_t code = 0;
  ASSERT_TRUE(get_exit_code_thread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  ASSERT_TRUE(set_event(event));
  EXPECT_EQ(wait_multiple(3, h, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(wait_multiple(3, h, 0), WAIT_TIMEOUT);  // the auto-reset event was taken

  const auto start = std::chrono::steady_clock::now();
  // A negative due time is relative and counts units of 100 ns, so 30 times 10000 is 30 ms. The
  // check below allows 25 ms for rounding.
  ASSERT_TRUE(set_waitable_timer(timer, -30 * 10000, 0, nullptr, nullptr, false));  // 30 ms
  EXPECT_EQ(wait_multiple(3, h, 5000), WAIT_OBJECT_0 + 2);
  EXPECT_GE(elapsed_ms(start), 25);
  EXPECT_EQ(wait_multiple(3, h, 0), WAIT_TIMEOUT);  // a synchronisation timer: once

  // Several signalled: the lowest index.
  ASSERT_TRUE(set_waitable_timer(timer, 0, 0, nullptr, nullptr, false));
  ASSERT_TRUE(set_event(event));
  // Only the object returned is consumed. The event at index 1 goes first and the timer stays
  // signalled for the next call.
  EXPECT_EQ(wait_multiple(3, h, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(wait_multiple(3, h, 0), WAIT_OBJECT_0 + 2);

  ASSERT_TRUE(set_event(go));
  EXPECT_EQ(wait_multiple(3, h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(wait(thread, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(get_exit_code_thread(thread, &code));
  EXPECT_EQ(code, 7u);
  for (handle x : {thread, event, timer, go}) EXPECT_TRUE(close_handle(x));
}

TEST(Wait, LimitsAndBadHandles) {
  std::vector<handle> events;
  // One more than the 64 objects a single wait accepts; the wait below on exactly 64 shows that
  // the last index, 63, still works.
  for (int i = 0; i < 65; ++i) events.push_back(create_event(nullptr, true, false));
  EXPECT_EQ(wait_multiple(65, events.data(), 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(set_event(events[63]));
  EXPECT_EQ(wait_multiple(64, events.data(), 1000), WAIT_OBJECT_0 + 63);
  EXPECT_EQ(wait_multiple(0, events.data(), 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);

  // A mapping is a valid handle but not something to wait on. In both pairs the bad handle comes
  // second, behind a good one, so each entry has to be checked before the wait.
  handle mapping = create_file_mapping(nullptr, 4096);
  const handle bad[2][2] = {{events[0], nullptr}, {events[0], mapping}};
  for (const auto& pair : bad) {
    EXPECT_EQ(wait_multiple(2, pair, 0), WAIT_FAILED);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(wait(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(close_handle(handle{}));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(set_waitable_timer(events[0], 0, 0, nullptr, nullptr, false));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  // Only unnamed timers can be created.
  EXPECT_EQ(create_waitable_timer("named", false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_NOT_SUPPORTED);
  close_handle(mapping);
  for (handle e : events) close_handle(e);
}

TEST(Wait, MutexAmongOthers) {
  handle mutex = create_mutex(nullptr, false);
  handle event = create_event(nullptr, false, false);
  const handle h[2] = {mutex, event};
  handle held = create_event(nullptr, true, false);
  handle release = create_event(nullptr, true, false);
  // Ownership belongs to a thread, so another thread must take the mutex to make this one wait.
  // The held event shows that it has been taken before the waits below begin.
  std::thread owner([&] {
    wait(mutex, INFINITE);
    set_event(held);
    wait(release, 10000);
    release_mutex(mutex);
  });
  ASSERT_EQ(wait(held, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(wait_multiple(2, h, 20), WAIT_TIMEOUT);
  set_event(release);
  // The successful wait makes this thread the owner, so the release further down must come from
  // here.
  EXPECT_EQ(wait_multiple(2, h, 5000), WAIT_OBJECT_0);  // now ours
  owner.join();
  EXPECT_TRUE(release_mutex(mutex));

  // An owner that ends without releasing leaves it abandoned.
  std::thread quitter([&] { wait(mutex, INFINITE); });
  quitter.join();
  // The abandoned result also carries the index, here 0. Ownership passes to the waiter all the
  // same, which is why the mutex is released next.
  EXPECT_EQ(wait_multiple(2, h, 5000), WAIT_ABANDONED + 0);
  EXPECT_TRUE(release_mutex(mutex));
  for (handle x : {mutex, event, held, release}) close_handle(x);
}

// Starts n threads that each wait up to ms on event, counting those
// released; returns once all are in their wait (as far as a pause shows).
struct waiters {
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  // Each thread counts itself just before it waits, so the count alone does not show that it is
  // waiting; the pause covers that gap. The handle and the limit are captured by value because the
  // threads outlive the constructor's parameters, while started is last touched before the loop
  // lets the constructor return.
  waiters(handle event, int n, long ms) {
    std::atomic<int> started{0};
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, event, ms] {
        ++started;
        if (wait(event, ms) == WAIT_OBJECT_0) ++released;
      });
    while (started < n) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Must be called before the object goes away: destroying a thread that was not joined ends the
  // program.
  void join() {
    for (auto& t : threads) t.join();
  }
};

TEST(Wait, PulseReleasesOnlyPresentWaiters) {
  handle manual = create_event(nullptr, true, false);
  {
    waiters w(manual, 3, 10000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pulse_event(manual));
    w.join();
    EXPECT_EQ(w.released, 3);
    // Far below the 10 s limit of the waits, so it was the pulse that ended them.
    EXPECT_LT(elapsed_ms(start), 5000);
  }
  EXPECT_EQ(wait(manual, 30), WAIT_TIMEOUT);  // left reset for later waiters

  handle autoreset = create_event(nullptr, false, false);
  ASSERT_TRUE(pulse_event(autoreset));  // nobody waits: nothing kept
  EXPECT_EQ(wait(autoreset, 0), WAIT_TIMEOUT);
  {
    // The limit is short because two of the three threads are meant to run into it: a pulse of an
    // auto-reset event releases one waiter.
    waiters w(autoreset, 3, 800);
    ASSERT_TRUE(pulse_event(autoreset));
    w.join();
    EXPECT_EQ(w.released, 1);
  }
  EXPECT_EQ(wait(autoreset, 0), WAIT_TIMEOUT);
  close_handle(manual);
  close_handle(autoreset);
}

struct routine_log {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
  std::atomic<uint32_t> time_high{0};
};
// The run is counted last, so a reader that sees the new count also finds the thread and time of
// that run.
void log_routine(void* argument, uint32_t, uint32_t high) {
  auto* log = static_cast<routine_log*>(argument);
  log->thread = current_thread_id();
  log->time_high = high;
  ++log->runs;
}

TEST(Wait, TimerRoutineRunsOnItsThreadInAlertableWaitsOnly) {
  routine_log log;
  handle timer = create_waitable_timer(nullptr, false);
  // Due after 10 ms and then every 10 ms, so it expires several times during the waits below that
  // must not run the routine.
  ASSERT_TRUE(set_waitable_timer(timer, -10 * 10000, 10, log_routine, &log, false));

  // Another thread's alertable wait does not run it.
  std::thread other([] { EXPECT_EQ(sleep_ex(60, true), 0u); });
  other.join();
  // Neither does work, nor a wait that is not alertable.
  const auto busy = std::chrono::steady_clock::now();
  while (elapsed_ms(busy) < 40) {
  }
  handle never = create_event(nullptr, true, false);
  EXPECT_EQ(wait_ex(never, 40, false), WAIT_TIMEOUT);
  EXPECT_EQ(sleep_ex(20, false), 0u);
  EXPECT_EQ(log.runs, 0);

  const auto start = std::chrono::steady_clock::now();
  // The routine is already due, so the sleep ends early and returns WAIT_IO_COMPLETION instead of
  // 0.
  EXPECT_EQ(sleep_ex(5000, true), WAIT_IO_COMPLETION);
  EXPECT_LT(elapsed_ms(start), 1000);
  EXPECT_EQ(log.runs, 1);  // the expiries meanwhile run once
  EXPECT_EQ(log.thread, current_thread_id());
  EXPECT_GT(log.time_high, 0u);  // a file time of this century
  // The event is never set, so only the routine can end this wait before its limit.
  EXPECT_EQ(wait_ex(never, 5000, true), WAIT_IO_COMPLETION);  // the next period
  EXPECT_EQ(log.runs, 2);

  // Cancelled: nothing more runs.
  ASSERT_TRUE(cancel_waitable_timer(timer));
  // With nothing left to run, an alertable sleep lasts its full time and returns 0.
  EXPECT_EQ(sleep_ex(40, true), 0u);
  EXPECT_EQ(log.runs, 2);
  close_handle(timer);
  close_handle(never);
}

TEST(Wait, TimerDueTimesAndResets) {
  // Due at once: 0, and an absolute time in the past.
  handle sync = create_waitable_timer(nullptr, false);
  ASSERT_TRUE(set_waitable_timer(sync, 0, 0, nullptr, nullptr, false));
  EXPECT_EQ(wait(sync, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait(sync, 20), WAIT_TIMEOUT);
  // A positive due time is absolute; one that has passed signals the timer at once.
  ASSERT_TRUE(set_waitable_timer(sync, 125911584000000000LL, 0, nullptr, nullptr, false));  // 2000
  EXPECT_EQ(wait(sync, 0), WAIT_OBJECT_0);

  // A manual-reset timer stays signalled until set again; cancel keeps it.
  handle manual = create_waitable_timer(nullptr, true);
  ASSERT_TRUE(set_waitable_timer(manual, -1, 0, nullptr, nullptr, false));
  EXPECT_EQ(wait(manual, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(wait(manual, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(cancel_waitable_timer(manual));
  EXPECT_EQ(wait(manual, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(set_waitable_timer(manual, -600000000LL, 0, nullptr, nullptr, false));  // 60 s
  // Setting the timer again clears the signal it had kept, and the new due time is a minute away.
  EXPECT_EQ(wait(manual, 0), WAIT_TIMEOUT);
  // A negative period is refused, though a negative due time is allowed.
  EXPECT_FALSE(set_waitable_timer(manual, -1, -5, nullptr, nullptr, false));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  close_handle(sync);
  close_handle(manual);
}

// Global, so that the clock lambda can read it without a capture.
int64_t g_fake_ns = 0;

TEST(Wait, TimersFollowTheirClock) {
  qdtest::scoped_os<kobj_os_calls> os(kobj_os, kobj_reset_os);
  g_fake_ns = 1000000000;
  os->monotonic_ns = [] { return g_fake_ns; };
  routine_log log;
  handle timer = create_waitable_timer(nullptr, false);
  ASSERT_TRUE(set_waitable_timer(timer, -10000000, 100, log_routine, &log, false));  // 1 s, 100 ms
  EXPECT_EQ(wait(timer, 0), WAIT_TIMEOUT);
  EXPECT_EQ(sleep_ex(0, true), 0u);
  // The clock goes from 1 s to 2.35 s. The timer was due at 2 s and then every 100 ms, so it has
  // expired at 2.0, 2.1, 2.2 and 2.3 s. Those four expiries leave one signal and one run of the
  // routine.
  g_fake_ns += 1000000000 + 350000000;  // the first expiry and three periods
  EXPECT_EQ(wait(timer, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait(timer, 0), WAIT_TIMEOUT);
  // Signal and routine are separate: the plain wait above took the signal, yet the routine is
  // still pending for the first alertable wait.
  EXPECT_EQ(sleep_ex(0, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(sleep_ex(0, true), 0u);
  // Now 2.45 s, past the expiry at 2.4 s, so one more run is due.
  g_fake_ns += 100000000;
  EXPECT_EQ(sleep_ex(0, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(log.runs, 2);
  close_handle(timer);
}

// Records the stack size the thread was given.
uint32_t stack_size_of_self(void* out) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t*>(out) = size;
  return 0;
}

TEST(Wait, ThreadsGetTheLeastStackAndOutliveTheirHandle) {
  size_t size = 0;
  // Asks for 16 KB, and the thread must still get at least MIN_THREAD_STACK. It writes to a local
  // variable here, so the test waits for its end before reading it.
  handle t = create_thread(16 * 1024, stack_size_of_self, &size, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(wait(t, 5000), WAIT_OBJECT_0);
  EXPECT_GE(size, MIN_THREAD_STACK);
  close_handle(t);

  // Its handle closed, the thread runs on and ends by itself.
  static handle go;
  static std::atomic<bool> done;
  go = create_event(nullptr, true, false);
  done = false;
  handle early = create_thread(
      0,
      [](void*) -> uint32_t {
        const uint32_t r = wait(go, 10000);
        done = true;  // go is not touched after this
        return r;
      },
      nullptr, nullptr);
  // Closed before the event is set, so the thread is still running, or not yet started, when its
  // only handle goes.
  ASSERT_TRUE(close_handle(early));
  ASSERT_TRUE(set_event(go));
  // The flag is set after the thread's last use of the event, so the event may be closed once it
  // is seen.
  EXPECT_TRUE(qdtest::wait_until([] { return done.load(); }, 10000));
  close_handle(go);
  EXPECT_EQ(create_thread(0, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

}  // namespace
