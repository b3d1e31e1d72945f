// The task doer: order on the worker, suspension, termination (also from
// the worker itself), failing work items, the destructor's clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qdgl_sync.h"
#include "qdgl_task_doer.h"
#include "qdgl_worker_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "trace_records.h"

namespace {

// What the work items of a test did.
struct journal {
  // Guards ran and threads, which the worker fills while the test thread reads them. The deletion
  // count is atomic instead, so a destructor on either thread can raise it without the lock.
  std::mutex m;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  std::atomic<int> copies_deleted{0};

  // Both vectors grow under one lock, so threads[i] is the thread that ran item ran[i].
  void add(int id) {
    std::lock_guard<std::mutex> g(m);
    ran.push_back(id);
    threads.push_back(std::this_thread::get_id());
  }
  // Hands out a copy, so a test can compare it while the worker goes on appending.
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return ran;
  }
  size_t count() { return snapshot().size(); }
};
// Set by SetUp to the fixture's journal. Items reach it from whichever thread runs or deletes
// them, so no item may outlive the test that added it.
journal* log_;

// A work item: optionally waits for a gate, records its id, then does its
// action (which may throw).
class note : public qdgl_task_message_base {
 public:
  // The gate is borrowed: the semaphore must stay alive until the item has run.
  explicit note(int id, std::function<void()> action = nullptr, qdgl_sync_sema* gate = nullptr)
      : id_(id), action_(std::move(action)), gate_(gate) {}
  // Leaves copy_ at false on purpose; clone() alone sets it. The temporary that a test passes to
  // add_task is therefore never counted when it dies.
  note(const note& o) : qdgl_task_message_base(o), id_(o.id_), action_(o.action_), gate_(o.gate_) {}
  ~note() override {
    if (copy_) ++log_->copies_deleted;
  }
  // The id is recorded before the action, so an item whose action throws or destroys the doer
  // still shows up as run. The wait is bounded, so a gate that nobody opens cannot hang the worker
  // for good.
  void run() override {
    if (gate_) gate_->wait(30000);
    log_->add(id_);
    if (action_) action_();
  }
  qdgl_task_message_base* clone() const override {
    note* n = new note(*this);
    n->copy_ = true;
    return n;
  }

 private:
  int id_;
  std::function<void()> action_;
  qdgl_sync_sema* gate_;
  bool copy_ = false;
};

// clone() gives nothing.
class no_copy : public qdgl_task_message_base {
 public:
  void run() override {}
  qdgl_task_message_base* clone() const override { return nullptr; }
};

class TaskDoerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &journal_;
    was_quiet_ = exc_t::be_quiet(true);
  }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  // Polls until at least n items have recorded their ids. An item's action and the deletion of its
  // copy may still be going on when this returns true.
  bool ran_at_least(size_t n, int ms = 10000) {
    return qdtest::wait_until([&] { return journal_.count() >= n; }, ms);
  }
  journal journal_;
  qdtest::scoped_os<qdgl_worker_os_calls> os_{qdgl_worker_os, qdgl_worker_reset_os};
  bool was_quiet_ = false;
};

// The upper end is excluded: iota(1, 3) gives {1, 2}.
std::vector<int> iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(TaskDoerTest, RunsInOrderOnItsOwnWorker) {
  qdgl_task_doer doer;
  EXPECT_EQ(doer.get_state(), qdgl_task_doer::running);
  for (int i = 0; i < 200; ++i) doer.add_task(note(i));
  ASSERT_TRUE(ran_at_least(200));
  EXPECT_EQ(journal_.snapshot(), iota(0, 200));
  // All 200 items have recorded themselves by now, but threads has no snapshot function, so it is
  // read under the lock.
  std::lock_guard<std::mutex> g(journal_.m);
  for (const auto& t : journal_.threads) {
    EXPECT_EQ(t, journal_.threads[0]);
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

TEST_F(TaskDoerTest, ItemsAddedWhileBusyRunInOrderAfterwards) {
  qdgl_task_doer doer;
  qdgl_sync_sema_private gate;
  doer.add_task(note(0, nullptr, &gate));
  for (int i = 1; i <= 3; ++i) doer.add_task(note(i));
  // Gives the worker time to reach the closed gate. An item records its id only after the gate, so
  // the count must still be 0.
  usleep(100000);
  EXPECT_EQ(journal_.count(), 0u);
  gate.post();
  ASSERT_TRUE(ran_at_least(4));
  EXPECT_EQ(journal_.snapshot(), iota(0, 4));
}

// Only the order within one adder is fixed; the four may interleave freely. An id holds both
// parts: 2049 is item 49 of thread 2, and last[2] must be below 49 when it turns up. Starting at
// -1 lets item 0 pass.
TEST_F(TaskDoerTest, EachThreadsItemsKeepTheirOrder) {
  qdgl_task_doer doer;
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&doer, t] {
      for (int i = 0; i < 50; ++i) doer.add_task(note(t * 1000 + i));
    });
  for (auto& a : adders) a.join();
  ASSERT_TRUE(ran_at_least(200));
  std::vector<int> last(4, -1);
  for (int id : journal_.snapshot()) {
    EXPECT_GT(id % 1000, last[id / 1000]);
    last[id / 1000] = id % 1000;
  }
}

TEST_F(TaskDoerTest, CreatedSuspendedRunsNothingUntilRun) {
  // The 0 as second argument creates the worker suspended; items queue up until run().
  qdgl_task_doer doer(65536, 0);
  EXPECT_EQ(doer.get_state(), qdgl_task_doer::suspended);
  for (int i = 0; i < 3; ++i) doer.add_task(note(i));
  usleep(200000);
  EXPECT_EQ(journal_.count(), 0u);
  EXPECT_EQ(doer.run(), 0);
  EXPECT_EQ(doer.get_state(), qdgl_task_doer::running);
  ASSERT_TRUE(ran_at_least(3));
  EXPECT_EQ(journal_.snapshot(), iota(0, 3));
}

TEST_F(TaskDoerTest, SuspendHoldsTheWorkerBetweenItems) {
  qdgl_task_doer doer;
  qdgl_sync_sema_private gate;
  doer.add_task(note(0, nullptr, &gate));
  doer.add_task(note(1));
  // Item 0 should be at its gate before suspend() is called. If the worker were held before taking
  // it, the wait for one finished item below would time out.
  usleep(50000);
  EXPECT_EQ(doer.suspend(), 0);
  EXPECT_EQ(doer.get_state(), qdgl_task_doer::suspended);
  gate.post();  // the item at hand finishes
  ASSERT_TRUE(ran_at_least(1));
  usleep(200000);
  EXPECT_EQ(journal_.snapshot(), std::vector<int>{0});
  EXPECT_EQ(doer.run(), 0);
  ASSERT_TRUE(ran_at_least(2));
  EXPECT_EQ(journal_.snapshot(), iota(0, 2));
}

TEST_F(TaskDoerTest, ItemsAddedAfterTerminateNeverRunAndTheDestructorDeletesThem) {
  trace_test::session trace;
  ASSERT_TRUE(trace.ok());
  {
    qdgl_task_doer doer;
    EXPECT_EQ(doer.terminate(), 0);
    EXPECT_EQ(doer.get_state(), qdgl_task_doer::terminated);
    EXPECT_EQ(doer.terminate(), 0);
    doer.add_task(note(1));
    doer.add_task(note(2));
    usleep(100000);
    EXPECT_EQ(journal_.count(), 0u);
    EXPECT_EQ(doer.run(), static_cast<int>(qdwin::ERROR_INVALID_HANDLE));
    EXPECT_EQ(doer.suspend(), static_cast<int>(qdwin::ERROR_INVALID_HANDLE));
    // Switched on just before the doer goes out of scope, so that the destructor's record is
    // caught.
    trace_test::set_events(0x8);
  }
  trace_test::set_events(0);
  // Both queued clones were deleted by the destructor, and the next check shows that neither was
  // run on the way.
  EXPECT_EQ(journal_.copies_deleted.load(), 2);
  EXPECT_EQ(journal_.count(), 0u);
  bool found = false;
  for (const auto& r : trace.with_hook(QDGL_TRC_ORIGIN | 0x040000u))
    found |= r.id == 0x14220200u && r.data == "In destructor there 2 messags to be executed\n";
  EXPECT_TRUE(found);
}

TEST_F(TaskDoerTest, AThrowingItemEndsTheWorker) {
  {
    qdgl_task_doer doer;
    doer.add_task(note(1));
    doer.add_task(
        note(2, [] { throw exc_invalid_state_t(__FILE__, __LINE__, "exc_invalid_state"); }));
    doer.add_task(note(3));
    ASSERT_TRUE(ran_at_least(2));
    usleep(200000);
    doer.add_task(note(4));
    usleep(100000);
    // The queue stays closed after item 2 threw: 3 was waiting already and 4 came later, and
    // neither runs.
    EXPECT_EQ(journal_.snapshot(), iota(1, 3));
    EXPECT_EQ(journal_.copies_deleted.load(), 2);  // 1 after it ran, 2 when it threw
  }
  EXPECT_EQ(journal_.snapshot(), iota(1, 3));
  EXPECT_EQ(journal_.copies_deleted.load(), 4);  // 3 and 4 by the destructor
}

TEST_F(TaskDoerTest, TerminateFromTheWorkerDoesNotWaitForItself) {
  qdgl_task_doer doer;
  std::atomic<int> rc{-1};
  // terminate() is called on the worker's own thread, where waiting for the worker to end would
  // never return. rc starts at -1, so a 0 can only come from the finished call.
  doer.add_task(note(1, [&] { rc = doer.terminate(); }));
  doer.add_task(note(2));
  ASSERT_TRUE(qdtest::wait_until([&] { return rc.load() == 0; }, 10000));
  EXPECT_EQ(doer.get_state(), qdgl_task_doer::terminated);
  usleep(100000);
  EXPECT_EQ(journal_.snapshot(), std::vector<int>{1});
}

TEST_F(TaskDoerTest, DestroyedByItsOwnItem) {
  auto* doer = new qdgl_task_doer;
  qdgl_sync_sema_private gate, done;
  // The gate holds item 1 back until 2 and 3 are queued, so the deletion meets a queue that is not
  // empty.
  doer->add_task(note(
      1,
      [&] {
        // Runs on the worker inside item 1. The closure lives in that item's clone and is used
        // again for done.post(), so the clone must survive the doer's destruction until run()
        // returns.
        delete doer;
        done.post();
      },
      &gate));
  doer->add_task(note(2));
  doer->add_task(note(3));
  gate.post();  // the doer is not touched after this
  ASSERT_EQ(done.wait(10000), qdgl_wait_acquired);
  // Every copy goes, none runs after the destruction.
  EXPECT_TRUE(qdtest::wait_until([&] { return journal_.copies_deleted.load() == 3; }, 10000));
  EXPECT_EQ(journal_.snapshot(), std::vector<int>{1});
}

TEST_F(TaskDoerTest, TerminateWhileSuspended) {
  {
    qdgl_task_doer doer(65536, 0);
    doer.add_task(note(1));
    // Must return although the worker is suspended, and must not let the queued item slip through;
    // the destructor then deletes its clone.
    EXPECT_EQ(doer.terminate(), 0);
    EXPECT_EQ(journal_.count(), 0u);
  }
  EXPECT_EQ(journal_.count(), 0u);
  EXPECT_EQ(journal_.copies_deleted.load(), 1);
}

TEST_F(TaskDoerTest, DestroyingARunningDoerStopsItsWorker) {
  {
    qdgl_task_doer doer;
    doer.add_task(note(1));
    ASSERT_TRUE(ran_at_least(1));
  }
  EXPECT_EQ(journal_.copies_deleted.load(), 1);
}

TEST_F(TaskDoerTest, WorkerThatCannotStart) {
  // Stands in for the thread start and reports failure through the last error, which the
  // constructor has to turn into an exception.
  os_->start = [](std::thread*, void (*)(void*), void*) {
    qdwin::set_last_error(qdwin::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  };
  try {
    qdgl_task_doer doer;
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    EXPECT_EQ(typeid(e), typeid(exc_unmapped_t));
    EXPECT_EQ(e.code, 0x20000004u);
  }
}

TEST_F(TaskDoerTest, ItemsThatCannotBeCopied) {
  qdgl_task_doer doer;
  try {
    doer.add_task(no_copy());
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    EXPECT_EQ(e.code, 0x20000004u);
  }
  // The failed add must leave nothing behind in the queue: the worker still takes the next item.
  doer.add_task(note(1));
  ASSERT_TRUE(ran_at_least(1));
}

}  // namespace
