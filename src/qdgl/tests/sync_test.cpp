// Locks, semaphores, monitors and guards, in the build this program links.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "qdgl_sync.h"
#include "qdgl_sync_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"

namespace {

// Exposes the stored wait result.
template <class L>
struct probe : L {
  using L::L;
  // `this->` is needed because the base is a template parameter: an unqualified `get_wait_error()`
  // would not be looked up in it.
  qdgl_wait_error_indicator last() const { return this->get_wait_error(); }
};

// Code and dynamic type of the exc_t that fn throws (code 0: nothing thrown).
struct thrown {
  uint32_t code = 0;
  // `std::type_index` has no default constructor, so a start value is required; `typeid(void)`
  // matches no exception class, which makes a type check fail when nothing was thrown.
  std::type_index type = typeid(void);
  std::string text;
};
// Catches by reference, so `typeid(e)` yields the class actually thrown and not `exc_t`. The text
// is copied into a string that outlives the exception. Anything not derived from `exc_t` passes
// through to the caller.
thrown catch_exc(const std::function<void()>& fn) {
  thrown t;
  try {
    fn();
  } catch (const exc_t& e) {
    t.code = e.code;
    t.type = typeid(e);
    t.text = e.text;
  }
  return t;
}

// The code a Windows error becomes in this build.
uint32_t w32_code(uint32_t error) {
  // The compat build expects the raw Windows number; otherwise three numbers are translated and
  // the rest pass unchanged. So 288 becomes 288 or 0x20030001 depending on the build, while 31
  // stays 31 in both.
  if (qdgl_build_compat) return error;
  switch (error) {
    case 2: return 0x20030022u;
    case 6: return 0x2003000Du;
    case 288: return 0x20030001u;
    default: return error;
  }
}

// Runs fn on another thread and waits for it.
void on_other_thread(const std::function<void()>& fn) { std::thread(fn).join(); }

// Each test runs with exception reports silenced, and the previous setting is put back afterwards.
// Tests inject faults by assigning to members of `os_`, which is a fresh member for every test
// because the framework builds a new fixture each time.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { was_quiet_ = exc_t::be_quiet(true); }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  qdtest::scoped_os<qdgl_sync_os_calls> os_{qdgl_sync_os, qdgl_sync_reset_os};
  bool was_quiet_ = false;
};

TEST_F(SyncTest, TimedRequestOnHeldAndFreeMutex) {
  qdgl_sync_lock_private priv;
  qdgl_sync_lock_shared shared("sync_test.timed", qdgl_action_create);
  for (qdgl_sync_lock* l :
       {static_cast<qdgl_sync_lock*>(&priv), static_cast<qdgl_sync_lock*>(&shared)}) {
    EXPECT_EQ(l->request(0), qdgl_wait_acquired);
    // The attempt has to come from another thread: the mutex is recursive, so the holder itself
    // would simply acquire it again.
    on_other_thread([&] { EXPECT_EQ(l->request(0), qdgl_wait_timed_out); });
    on_other_thread([&] { EXPECT_EQ(l->request(30), qdgl_wait_timed_out); });
    l->release();
    on_other_thread([&] {
      EXPECT_EQ(l->request(0), qdgl_wait_acquired);
      // Without this release the thread would end as owner and leave the mutex abandoned.
      l->release();
    });
  }
}

TEST_F(SyncTest, MutexesAreRecursive) {
  qdgl_sync_lock_private l;
  l.request();
  l.request();
  // Third nested acquisition. The two releases below bring the count from 3 to 1, so another
  // thread still times out; the third release frees the mutex and a fourth has no owner to act
  // for.
  EXPECT_EQ(l.request(0), qdgl_wait_acquired);
  l.release();
  l.release();
  on_other_thread([&] { EXPECT_EQ(l.request(0), qdgl_wait_timed_out); });
  l.release();
  // A release by a thread that does not hold it throws the system error.
  const thrown t = catch_exc([&] { l.release(); });
  EXPECT_EQ(t.code, w32_code(288));
}

TEST_F(SyncTest, ReleaseByAnotherThreadThrows) {
  qdgl_sync_lock_shared l("sync_test.owner", qdgl_action_create);
  l.request();
  on_other_thread([&] { EXPECT_EQ(catch_exc([&] { l.release(); }).code, w32_code(288)); });
  // The refused release must have left ownership alone, since this one, by the true owner, has to
  // succeed.
  l.release();
}

TEST_F(SyncTest, SharedActions) {
  qdgl_sync_lock_shared first("sync_test.actions", qdgl_action_create);
  // Create without accepting an existing object.
  const thrown t =
      catch_exc([] { qdgl_sync_lock_shared again("sync_test.actions", qdgl_action_create); });
  EXPECT_EQ(t.type, std::type_index(typeid(exc_already_exists_t)));
  EXPECT_EQ(t.text, "exc_already_exists");
  // Create or open, and open: the same mutex.
  qdgl_sync_lock_shared both("sync_test.actions", qdgl_action_create_or_open);
  qdgl_sync_lock_shared opened("sync_test.actions", qdgl_action_open);
  first.request();
  // `both` and `opened` are separate objects, so a time-out on each shows that they share the
  // mutex taken through `first`. From this thread the requests would succeed by recursion.
  on_other_thread([&] {
    EXPECT_EQ(both.request(0), qdgl_wait_timed_out);
    EXPECT_EQ(opened.request(0), qdgl_wait_timed_out);
  });
  first.release();
  // Open of a missing name: the system error of a missing object.
  const thrown missing =
      catch_exc([] { qdgl_sync_lock_shared m("sync_test.missing", qdgl_action_open); });
  EXPECT_EQ(missing.code, w32_code(2));
  if (qdgl_build_core) {
    EXPECT_EQ(missing.type, std::type_index(typeid(exc_does_not_exist_t)));
  }
  // The name is free again once its last holder closed it.
  { qdgl_sync_lock_shared gone("sync_test.gone", qdgl_action_create); }
  // The construction is itself the check: had the name survived, `qdgl_action_create` would throw
  // and fail the test.
  qdgl_sync_lock_shared fresh("sync_test.gone", qdgl_action_create);
}

TEST_F(SyncTest, ThreadEndingWhileHoldingAbandonsTheMutex) {
  probe<qdgl_sync_lock_shared> l("sync_test.abandon", qdgl_action_create);
  on_other_thread([&] { l.request(); });  // ends holding it
  // The exception leaves the constructor, so the destructor of `m` never runs; the constructor has
  // to release the mutex itself.
  const thrown t = catch_exc([&] { qdgl_sync_monitor m(l); });
  EXPECT_EQ(t.type, std::type_index(typeid(exc_owner_died_t)));
  EXPECT_EQ(t.text, "exc_owner_died");
  // The monitor released the mutex before throwing: it is free.
  on_other_thread([&] {
    EXPECT_EQ(l.request(0), qdgl_wait_acquired);
    l.release();
  });
  // A bare request reports it and leaves the caller holding the mutex.
  on_other_thread([&] { l.request(); });
  // Unlike a monitor, `request()` does not throw for a dead owner. The result is kept in the lock
  // and the caller now owns the mutex, so the release below is required.
  l.request();
  EXPECT_EQ(l.last(), qdgl_wait_owner_died);
  on_other_thread([&] { EXPECT_EQ(l.request(0), qdgl_wait_timed_out); });
  l.release();
}

TEST_F(SyncTest, TimedMonitor) {
  qdgl_sync_lock_private l;
#if !defined(__SANITIZE_THREAD__)         // TSan does not model robust mutex recovery
  on_other_thread([&] { l.request(); });  // abandoned
  EXPECT_EQ(catch_exc([&] { qdgl_sync_monitor m(l, 100); }).type,
            std::type_index(typeid(exc_owner_died_t)));
#endif
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    qdgl_sync_monitor m(l);
    held = true;
    // Keeps `m` alive, and with it the mutex held, until the main thread has seen its time-out;
    // the limit stops the holder from waiting forever.
    qdtest::wait_until([&] { return done.load(); }, 10000);
  });
  ASSERT_TRUE(qdtest::wait_until([&] { return held.load(); }, 10000));
  const thrown t = catch_exc([&] { qdgl_sync_monitor m(l, 20); });
  EXPECT_EQ(t.type, std::type_index(typeid(exc_timeout_t)));
  EXPECT_EQ(t.text, "exc_timeout");
  // Must precede the join, because the holder leaves its wait only when it sees `done` or reaches
  // its limit.
  done = true;
  holder.join();
  { qdgl_sync_monitor m(l, 1000); }  // free again, and released by the monitor
  on_other_thread([&] {
    EXPECT_EQ(l.request(0), qdgl_wait_acquired);
    l.release();
  });
}

TEST_F(SyncTest, UnlockMonitorLetsGoForItsBlock) {
  qdgl_sync_lock_private l;
  {
    qdgl_sync_monitor m(l);
    {
      // `u` releases the lock when built and takes it back when destroyed. It must be nested
      // inside `m`, so that the lock is held again by the time `m` releases it.
      qdgl_sync_unlock_monitor u(l);
      on_other_thread([&] {
        EXPECT_EQ(l.request(0), qdgl_wait_acquired);
        l.release();
      });
    }
    on_other_thread([&] { EXPECT_EQ(l.request(0), qdgl_wait_timed_out); });
  }
  on_other_thread([&] {
    EXPECT_EQ(l.request(0), qdgl_wait_acquired);
    l.release();
  });
}

TEST_F(SyncTest, UnlockMonitorReportsAnAbandonedLock) {
  probe<qdgl_sync_lock_private> l;
  const thrown t = catch_exc([&] {
    qdgl_sync_monitor m(l);
    qdgl_sync_unlock_monitor u(l);
    // The thread can take the lock because `u` has let it go. The destructor of `u` runs first at
    // the end of the lambda, requests the lock again, finds the dead owner and throws; that
    // destructor must therefore permit exceptions, or the program would terminate.
    on_other_thread([&] { l.request(); });  // abandoned meanwhile
  });
  EXPECT_EQ(t.type, std::type_index(typeid(exc_owner_died_t)));
  // Both the unlock monitor and the enclosing monitor let go.
  on_other_thread([&] {
    EXPECT_EQ(l.request(0), qdgl_wait_acquired);
    l.release();
  });
}

TEST_F(SyncTest, UnlockMonitorWhileUnwindingKeepsTheFirstException) {
  probe<qdgl_sync_lock_private> l;
  const thrown t = catch_exc([&] {
    qdgl_sync_monitor m(l);
    qdgl_sync_unlock_monitor u(l);
    on_other_thread([&] { l.request(); });
    // `u` is now destroyed during unwinding, where a second exception escaping its destructor
    // would end the program. The dead owner can then be seen only in the stored wait result, which
    // is why `l` lives outside the lambda.
    throw exc_invalid_state_t("f.cpp", 1, "first");
  });
  EXPECT_EQ(t.text, "first");
  EXPECT_EQ(l.last(), qdgl_wait_owner_died);
  on_other_thread([&] {
    EXPECT_EQ(l.request(0), qdgl_wait_acquired);
    l.release();
  });
}

TEST_F(SyncTest, SemaphoreStaysPostedUntilReset) {
  qdgl_sync_sema_private s;
  EXPECT_EQ(s.wait(0), qdgl_wait_timed_out);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // It does not matter whether a waiter gets here before or after the single `post()`: the
      // semaphore stays posted, so all three pass.
      s.wait();
      ++woken;
    });
  s.post();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);
  // Two successful waits in a row show that a wait does not use up the posted state; only
  // `reset()` clears it.
  EXPECT_EQ(s.wait(0), qdgl_wait_acquired);
  EXPECT_EQ(s.wait(0), qdgl_wait_acquired);
  s.reset();
  EXPECT_EQ(s.wait(0), qdgl_wait_timed_out);
  EXPECT_EQ(s.wait(20), qdgl_wait_timed_out);
  qdgl_sync_sema_private set(qdgl_sync_sema::state_set);
  EXPECT_EQ(set.wait(0), qdgl_wait_acquired);
}

TEST_F(SyncTest, SharedSemaphores) {
  qdgl_sync_sema_shared a("sync_test.sema", qdgl_action_create, qdgl_sync_sema::state_reset);
  EXPECT_EQ(catch_exc([] { qdgl_sync_sema_shared b("sync_test.sema", qdgl_action_create); }).type,
            std::type_index(typeid(exc_already_exists_t)));
  // An existing event keeps its state.
  qdgl_sync_sema_shared b("sync_test.sema", qdgl_action_create_or_open, qdgl_sync_sema::state_set);
  // `b` asked for `state_set`, yet the wait times out: the initial state applies only when the
  // call creates the event.
  EXPECT_EQ(b.wait(0), qdgl_wait_timed_out);
  qdgl_sync_sema_shared c("sync_test.sema", qdgl_action_open);
  a.post();
  EXPECT_EQ(c.wait(0), qdgl_wait_acquired);
  c.reset();
  EXPECT_EQ(b.wait(0), qdgl_wait_timed_out);
  EXPECT_EQ(catch_exc([] { qdgl_sync_sema_shared m("sync_test.nosema", qdgl_action_open); }).code,
            w32_code(2));
  qdgl_sync_sema_shared fresh("sync_test.fresh", qdgl_action_create, qdgl_sync_sema::state_set);
  EXPECT_EQ(fresh.wait(0), qdgl_wait_acquired);
}

// Faults injected through the kernel-object calls.
TEST_F(SyncTest, FailedAndImpossibleWaitOutcomes) {
  // The replacement `wait` below captures nothing, so the values it returns have to be static. The
  // loop sets them anew before each case.
  static uint32_t outcome;
  static uint32_t error;
  os_->wait = [](qdwin::handle, long) {
    qdwin::set_last_error(error);
    return outcome;
  };
  probe<qdgl_sync_lock_private> l;
  qdgl_sync_sema_private s;
  struct {
    uint32_t outcome, error;
    bool timed;
    uint32_t code;  // 0: no exception
  } const lock_cases[] = {
      {qdwin::WAIT_FAILED, 6, false, w32_code(6)},
      {qdwin::WAIT_FAILED, 6, true, w32_code(6)},
      // A failure without an error number is still a failure.
      {qdwin::WAIT_FAILED, 0, false, w32_code(31)},
      {0x1234u, 0, true, 0x20030004u},
      {qdwin::WAIT_TIMEOUT, 0, false, 0x20030004u},  // untimed waits cannot time out
      {qdwin::WAIT_TIMEOUT, 0, true, 0},
  };
  for (const auto& c : lock_cases) {
    SCOPED_TRACE(testing::Message() << c.outcome << " " << c.error << " " << c.timed);
    outcome = c.outcome;
    error = c.error;
    const thrown t = catch_exc([&] {
      if (c.timed)
        l.request(10);
      else
        l.request();
    });
    EXPECT_EQ(t.code, c.code);
    // An outcome that throws is also stored as `qdgl_wait_failed`. Only the last case returns
    // normally and stores a time-out.
    EXPECT_EQ(l.last(), c.code ? qdgl_wait_failed : qdgl_wait_timed_out);
    const thrown m = catch_exc([&] { qdgl_sync_monitor mon(l); });
    if (!c.timed) {
      // The monitor here waits without a limit, so its code is comparable only with the untimed
      // cases. In the last case the timed request gives 0, but the monitor meets the same
      // `WAIT_TIMEOUT` and throws 0x20030004.
      EXPECT_EQ(m.code, c.code);
    }
    // Semaphores: the same outcomes.
    const thrown st = catch_exc([&] {
      if (c.timed)
        s.wait(10);
      else
        s.wait();
    });
    EXPECT_EQ(st.code, c.code);
  }
  outcome = qdwin::WAIT_ABANDONED;  // an event cannot be abandoned
  EXPECT_EQ(catch_exc([&] { s.wait(5); }).code, 0x20030004u);
}

TEST_F(SyncTest, FailedCreationAndSignalling) {
  os_->create_mutex = [](const char*, bool, bool*) -> qdwin::handle {
    qdwin::set_last_error(8);
    return nullptr;
  };
  // The expected code is written out because `w32_code(8)` returns 8 in every build, whereas the
  // core build reports 0x20000001 for this failure.
  EXPECT_EQ(catch_exc([] { qdgl_sync_lock_private l; }).code, qdgl_build_core ? 0x20000001u : 8u);
  EXPECT_EQ(catch_exc([] { qdgl_sync_lock_shared l("sync_test.c", qdgl_action_create); }).code,
            qdgl_build_core ? 0x20000001u : 8u);
  os_.reset();
  qdgl_sync_sema_private s;
  // Installed only after `s` exists, so the faults strike the signalling and not the construction.
  os_->set_event = [](qdwin::handle) {
    qdwin::set_last_error(6);
    return false;
  };
  os_->reset_event = os_->set_event;
  EXPECT_EQ(catch_exc([&] { s.post(); }).code, w32_code(6));
  EXPECT_EQ(catch_exc([&] { s.reset(); }).code, w32_code(6));
}

// A process killed while it holds a named mutex: the next monitor reports
// the dead owner and the mutex is free afterwards.
TEST_F(SyncTest, ChildKilledWhileHoldingANamedMutex) {
  qdgl_sync_lock_shared l("sync_test.child_mutex", qdgl_action_create);
  qdgl_sync_sema_shared ready("sync_test.child_ready", qdgl_action_create);
  const pid_t child = qdtest::spawn(qdtest::test_bin(QDGL_TEST_CHILD),
                                    {"hold", "sync_test.child_mutex", "sync_test.child_ready"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(ready.wait(20000), qdgl_wait_acquired) << "the child did not take the mutex";
  // The child is the owner, so this request can be made from the test's own thread without
  // recursion hiding the result.
  EXPECT_EQ(l.request(0), qdgl_wait_timed_out);
  kill(child, SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  // Waiting for its end first ensures that the monitor below meets a dead owner and not a live
  // one.
  EXPECT_EQ(qdtest::wait_child(child, 20000), 128 + SIGKILL);
  const thrown t = catch_exc([&] { qdgl_sync_monitor m(l); });
  EXPECT_EQ(t.type, std::type_index(typeid(exc_owner_died_t)));
  on_other_thread([&] {
    EXPECT_EQ(l.request(0), qdgl_wait_acquired);
    l.release();
  });
}

#if defined(QDGL_BUILD_COMPAT)
TEST_F(SyncTest, GuardIsRecursiveAndExcludesThreads) {
  qdgl_guard g;
  g.enterCriticalRegion();
  g.enterCriticalRegion();
  g.leaveCriticalRegion();
  g.leaveCriticalRegion();
  // Deliberately not atomic: only the guard protects it. Two threads add 20000 each, so an update
  // lost through overlapping would leave the total below 40000.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      g.enterCriticalRegion();
      ++counter;
      g.leaveCriticalRegion();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}
#endif

}  // namespace
