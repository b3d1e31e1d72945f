// The process-wide timer: the instance's life, alarms and periodic entries,
// identifiers, callbacks that add, remove, throw or destroy the timer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qdgl_sync.h"
#include "qdgl_timer.h"
#include "qdgl_worker_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// One firing: which callback, at which tick (the count of a callback that
// fires at every tick), when.
struct firing {
  int tag;
  int tick;
  clock_type::time_point at;
};

// The timer's thread writes here while the test thread reads. The mutex covers fires; the two
// counters are atomic and need no lock.
struct fire_log {
  std::mutex m;
  std::vector<firing> fires;
  std::atomic<int> ticks{0};
  std::atomic<int> deleted{0};

  // The firings of one tag in the order they happened, copied so that the caller needs no lock.
  std::vector<firing> of(int tag) {
    std::lock_guard<std::mutex> g(m);
    std::vector<firing> out;
    for (const firing& f : fires)
      if (f.tag == tag) out.push_back(f);
    return out;
  }
  std::vector<int> tags() {
    std::lock_guard<std::mutex> g(m);
    std::vector<int> out;
    for (const firing& f : fires) out.push_back(f.tag);
    return out;
  }
};
fire_log* log_;

// A callback that logs each firing and then does its action. Every destruction counts, with no
// distinction between original and clone, so the totals in the tests are exact numbers of objects.
// Tests hand probes over with new and never delete them: the timer owns them.
class probe : public qdgl_callback<int> {
 public:
  explicit probe(int tag, std::function<void()> action = nullptr)
      : tag_(tag), action_(std::move(action)) {}
  ~probe() override { ++log_->deleted; }
  void call(int& value) override {
    EXPECT_EQ(value, 0);
    {
      // The inner block releases the lock before the action runs. An action may sleep for seconds,
      // throw or destroy the timer, and the test thread must be able to read the log meanwhile.
      std::lock_guard<std::mutex> g(log_->m);
      log_->fires.push_back({tag_, log_->ticks.load(), clock_type::now()});
    }
    if (action_) action_();
  }
  qdgl_callback<int>* clone() const override { return new probe(tag_, action_); }

 private:
  int tag_;
  std::function<void()> action_;
};

// Counts the ticks; registered first, so it fires first in every tick.
class tick_counter : public qdgl_callback<int> {
 public:
  ~tick_counter() override { ++log_->deleted; }
  void call(int&) override { ++log_->ticks; }
  qdgl_callback<int>* clone() const override { return new tick_counter; }
};

class TimerTest : public ::testing::Test {
 protected:
  // log_ has to be set before a test creates its first probe, since even a probe's destructor
  // writes to it.
  void SetUp() override {
    log_ = &log;
    was_quiet_ = exc_t::be_quiet(true);
  }
  void TearDown() override {
    // destroy() throws if the test has already destroyed the timer or never had one; that is fine
    // here. Otherwise it deletes the remaining callbacks while the log they write to still exists.
    try {
      qdgl_timer::destroy();
    } catch (const exc_t&) {}
    exc_t::be_quiet(was_quiet_);
  }
  // Creates the instance, so a test may call this once only: a second create() throws
  // exc_already_exists_t. Later uses in the same test go through getSelf().
  qdgl_timer& timer() {
    qdgl_timer::create();
    return qdgl_timer::getSelf();
  }
  bool fired(int tag, size_t times, int ms) {
    return qdtest::wait_until([&] { return log.of(tag).size() >= times; }, ms);
  }
  fire_log log;
  qdtest::scoped_os<qdgl_worker_os_calls> os_{qdgl_worker_os, qdgl_worker_reset_os};
  bool was_quiet_ = false;
};

// The exception type and code that fn throws.
template <class E>
void expect_exc(const std::function<void()>& fn, const char* text) {
  // Catching by base reference keeps the dynamic type, so typeid demands exactly E; a class
  // derived from E would fail.
  try {
    fn();
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    EXPECT_EQ(typeid(e), typeid(E));
    EXPECT_STREQ(e.text, text);
  }
}

TEST_F(TimerTest, TheInstanceLife) {
  expect_exc<exc_assertion_failed_t>([] { qdgl_timer::getSelf(); }, "unexpected null pointer");
  expect_exc<exc_does_not_exist_t>([] { qdgl_timer::destroy(); }, "exc_does_not_exist");
  qdgl_timer::create();
  expect_exc<exc_already_exists_t>([] { qdgl_timer::create(); }, "exc_already_exists");
  qdgl_timer* first = &qdgl_timer::getSelf();
  qdgl_timer::destroy();
  expect_exc<exc_assertion_failed_t>([] { qdgl_timer::getSelf(); }, "unexpected null pointer");
  qdgl_timer::create();
  EXPECT_NE(&qdgl_timer::getSelf(), nullptr);
  (void)first;
}

TEST_F(TimerTest, ATwoSecondAlarmFiresOnceTwoToThreeSecondsLater) {
  qdgl_timer& t = timer();
  const auto start = clock_type::now();
  const long id = t.add_alarm(new probe(1), 2);
  ASSERT_TRUE(fired(1, 1, 6000));
  // Measured from the time stored in the log, so the delay of the polling above does not count.
  const double after = std::chrono::duration<double>(log.of(1)[0].at - start).count();
  EXPECT_GE(after, 2.0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LE(after, 6.0);  // sanitized builds run far slower under load
#else
  EXPECT_LE(after, 3.5);  // 3 s, and room for a busy machine
#endif
  // Long enough for a further tick, in which an alarm that was wrongly kept would fire again.
  usleep(1500000);
  EXPECT_EQ(log.of(1).size(), 1u);
  EXPECT_EQ(log.deleted.load(), 1);  // the timer deleted it after it fired
  EXPECT_FALSE(t.remove(id));
}

TEST_F(TimerTest, PeriodicEntriesKeepTheirPeriod) {
  qdgl_timer& t = timer();
  t.add_periodic(new probe(1), 1);
  t.add_periodic(new probe(2), 2);
  // The third firing of the 2 s entry leaves two gaps of about 2 s behind it, by which time the 1
  // s entry must have fired at least 4 times.
  ASSERT_TRUE(fired(2, 3, 12000));
  // The tag doubles as the period in seconds: for tag 2 each gap must lie between 1.95 and 3.5 s.
  for (int tag : {1, 2}) {
    const auto f = log.of(tag);
    SCOPED_TRACE(tag);
    for (size_t i = 1; i < f.size(); ++i) {
      const double gap = std::chrono::duration<double>(f[i].at - f[i - 1].at).count();
      EXPECT_GE(gap, tag - 0.05);
      EXPECT_LE(gap, tag + 1.5);
    }
  }
  EXPECT_GE(log.of(1).size(), 4u);
}

TEST_F(TimerTest, ZeroIntervalsFireAtEveryTick) {
  qdgl_timer& t = timer();
  // Registered first, so the counter has already moved on when the probe logs its tick.
  t.add_periodic(new tick_counter, 0);
  // A negative interval behaves like 0. Firing at every tick means that neighbouring log entries
  // differ by exactly 1.
  t.add_periodic(new probe(1), -5);
  ASSERT_TRUE(fired(1, 3, 8000));
  const auto f = log.of(1);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i].tick, f[i - 1].tick + 1);
}

TEST_F(TimerTest, EntriesAddedByACallbackAreVisitedInTheSameTick) {
  qdgl_timer& t = timer();
  t.add_periodic(new tick_counter, 0);
  // The action calls back into the timer from within a tick. The entries with 0 and -1 are due at
  // once and must fire before that tick ends; the one with 100 must not fire during the test.
  t.add_alarm(new probe(1,
                        [&t] {
                          t.add_alarm(new probe(2), 0);
                          t.add_alarm(new probe(3), -1);
                          t.add_alarm(new probe(4), 100);
                        }),
              0);
  ASSERT_TRUE(fired(3, 1, 8000));
  // Leaves room for another tick, so a repeated firing would show in the exact list below.
  usleep(1200000);
  EXPECT_EQ(log.tags(), (std::vector<int>{1, 2, 3}));
  const auto all = log.of(1)[0].tick;
  EXPECT_EQ(log.of(2)[0].tick, all);
  EXPECT_EQ(log.of(3)[0].tick, all);
}

TEST_F(TimerTest, IdentifiersAreNotReused) {
  qdgl_timer& t = timer();
  EXPECT_FALSE(t.remove(12345));
  const long first = t.add_alarm(new probe(1), 0);
  ASSERT_TRUE(fired(1, 1, 8000));
  // Lets the timer finish deleting the fired alarm, so that its memory is free for the next entry.
  usleep(100000);
  // The fired alarm's memory may well hold the next entry; its identifier
  // must not name it.
  const long second = t.add_periodic(new probe(2), 0);
  EXPECT_NE(first, second);
  EXPECT_FALSE(t.remove(first));
  ASSERT_TRUE(fired(2, 1, 8000));
  EXPECT_TRUE(t.remove(second));
  EXPECT_FALSE(t.remove(second));
  // One deletion after the alarm fired and one through remove(); the failed removals delete
  // nothing.
  EXPECT_EQ(log.deleted.load(), 2);
}

TEST_F(TimerTest, DestroyDeletesTheCallbacksWithoutCallingThem) {
  qdgl_timer& t = timer();
  // Intervals of 100 s keep all entries from firing before destroy(), which must have deleted all
  // 3 + 1 callbacks by the time it returns.
  for (int i = 0; i < 3; ++i) t.add_periodic(new probe(i), 100);
  t.add_alarm(new probe(9), 100);
  qdgl_timer::destroy();
  EXPECT_EQ(log.deleted.load(), 4);
  EXPECT_TRUE(log.tags().empty());
}

TEST_F(TimerTest, ACallbackRemovesItsOwnEntryAndTheNextOne) {
  qdgl_timer& t = timer();
  // Atomic because the test thread stores the identifiers while the callback on the timer's thread
  // may read them.
  std::atomic<long> own{0}, next{0};
  std::atomic<int> removed{0};
  // Intervals of 1 s: all three are registered before the first can fire.
  own = t.add_periodic(new probe(1,
                                 [&] {
                                   // remove() yields true, true and false here, which adds up to
                                   // 2. The closure is still in use after its own entry is
                                   // removed, so the probe may be deleted only once its call has
                                   // returned.
                                   removed += t.remove(own);
                                   removed += t.remove(next);
                                   removed += t.remove(own);  // already gone
                                 }),
                       1);
  next = t.add_periodic(new probe(2), 1);
  t.add_periodic(new probe(3), 1);
  // Two firings of the third entry mean that a later tick has passed, in which 1 or 2 would have
  // fired again. The deletions then number 2, as entry 3 is still registered.
  ASSERT_TRUE(fired(3, 2, 8000));
  EXPECT_EQ(removed.load(), 2);
  EXPECT_EQ(log.of(1).size(), 1u);
  EXPECT_TRUE(log.of(2).empty());
  EXPECT_EQ(log.deleted.load(), 2);
}

TEST_F(TimerTest, ACallbackDestroysTheTimer) {
  timer().add_alarm(new probe(1, [] { qdgl_timer::destroy(); }), 1);
  // getSelf() and not timer(), which would try to create a second instance.
  qdgl_timer::getSelf().add_alarm(new probe(2), 1);
  qdgl_timer::getSelf().add_periodic(new probe(3), 100);
  ASSERT_TRUE(fired(1, 1, 8000));
  // The destruction happens inside the callback, so its own probe goes only after it returns; the
  // test has to wait for the count. That wait also keeps the log alive for the last destructor.
  EXPECT_TRUE(qdtest::wait_until([&] { return log.deleted.load() == 3; }, 5000));
  EXPECT_TRUE(log.of(2).empty());
  expect_exc<exc_assertion_failed_t>([] { qdgl_timer::getSelf(); }, "unexpected null pointer");
}

TEST_F(TimerTest, DestroyWhileATickOutlastsTheStopWait) {
  qdgl_sync_sema_private in_tick;
  timer().add_alarm(new probe(1,
                              [&] {
                                in_tick.post();
                                // Longer than destroy() is ready to wait for the tick. The limit
                                // of 2.9 s below proves that it returned while this callback was
                                // still asleep.
                                usleep(3000000);
                              }),
                    1);
  qdgl_timer::getSelf().add_alarm(new probe(2), 1);
  // Makes sure the tick is under way before destroy() is called.
  ASSERT_EQ(in_tick.wait(8000), qdgl_wait_acquired);
  const auto start = clock_type::now();
  qdgl_timer::destroy();
  EXPECT_LT(seconds_since(start), 2.9);  // gave up waiting for the tick
  // The tick ends on its own; nothing fires after the destruction.
  EXPECT_TRUE(qdtest::wait_until([&] { return log.deleted.load() == 2; }, 8000));
  EXPECT_TRUE(log.of(2).empty());
}

TEST_F(TimerTest, AThrowingCallbackStopsTheTimer) {
  qdgl_timer& t = timer();
  t.add_alarm(
      new probe(1, [] { throw exc_invalid_state_t(__FILE__, __LINE__, "exc_invalid_state"); }), 0);
  t.add_periodic(new probe(2), 0);
  ASSERT_TRUE(fired(1, 1, 8000));
  // Covers at least two ticks; probe 2 would fire in the first of them if the timer still ran.
  usleep(2500000);
  EXPECT_TRUE(log.of(2).empty());
  // A stopped timer still accepts entries and owns them, so destroy() deletes all three probes.
  t.add_alarm(new probe(3), 0);
  qdgl_timer::destroy();
  EXPECT_EQ(log.deleted.load(), 3);
}

TEST_F(TimerTest, TerminateStopsTheTicks) {
  qdgl_timer& t = timer();
  // Stops the ticks but keeps the instance: entries can still be added, and destroy() is still
  // needed to delete them.
  EXPECT_EQ(t.terminate(), 0);
  t.add_alarm(new probe(1), 0);
  usleep(1500000);
  EXPECT_TRUE(log.tags().empty());
  qdgl_timer::destroy();
  EXPECT_EQ(log.deleted.load(), 1);
}

TEST_F(TimerTest, BadRegistrations) {
  qdgl_timer& t = timer();
  expect_exc<exc_invalid_parameter_t>([&] { t.add_alarm(nullptr, 1); }, "exc_invalid_parameter");
  expect_exc<exc_invalid_parameter_t>([&] { t.add_periodic(nullptr, 1); }, "exc_invalid_parameter");
}

TEST_F(TimerTest, ThreadThatCannotStart) {
  os_->start = [](std::thread*, void (*)(void*), void*) {
    qdwin::set_last_error(qdwin::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  };
  try {
    qdgl_timer::create();
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    EXPECT_EQ(typeid(e), typeid(exc_unmapped_t));
    EXPECT_EQ(e.code, 0x20000004u);
  }
  // The failed create() must not leave an instance registered, so getSelf() throws just as it did
  // before any create().
  expect_exc<exc_assertion_failed_t>([] { qdgl_timer::getSelf(); }, "unexpected null pointer");
}

}  // namespace
