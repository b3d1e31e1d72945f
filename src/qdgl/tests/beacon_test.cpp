// Beacons (waited for by threads and processes, abandoned by a killed
// holder) and the platform semaphore (wake-ups, one waiter, failures).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <typeinfo>

#include "qdgl_beacon.h"
#include "qdgl_pl_sema_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

// Puts up named beacons and waits for them from other threads, with a child process as holder in
// one test, then checks the platform semaphore and forces its calls to fail. A timed wait on a
// beacon gives 0 once the name is gone and 1 while a beacon still stands. The fixture silences
// exception text for the length of a test and puts the earlier setting back. Its os_ member gives
// access to the table of semaphore calls, where a test can put its own functions.
class BeaconTest : public ::testing::Test {
 protected:
  void SetUp() override { was_quiet_ = exc_t::be_quiet(true); }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  qdtest::scoped_os<qdgl_pl_sema_os_calls> os_{qdgl_pl_sema_os, qdgl_pl_sema_reset_os};
  bool was_quiet_ = false;
};

TEST_F(BeaconTest, AMissingBeaconIsGone) {
  // This form returns nothing to check. Coming back at all is the result, since a wait that took
  // the name for a live beacon would hang here.
  qdgl_beacon::wait("no_such_beacon");
  EXPECT_EQ(qdgl_beacon::wait("no_such_beacon", 100), 0);
  EXPECT_EQ(qdgl_beacon::wait("no_such_beacon", 0), 0);
}

TEST_F(BeaconTest, ALiveBeaconOutlastsATimedWait) {
  qdgl_beacon beacon("live");
  int rc = -1;
  const auto start = std::chrono::steady_clock::now();
  std::thread([&] { rc = qdgl_beacon::wait("live", 200); }).join();
  EXPECT_EQ(rc, 1);
  // The bound is 190 rather than 200 so that a wake-up a few milliseconds early does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

// Run on threads other than the holder's, as other processes would.
int wait_elsewhere(const char* name, long ms) {
  // Neither result of a wait is -1, so a call that never assigned rc would show.
  int rc = -1;
  std::thread([&] { rc = qdgl_beacon::wait(name, ms); }).join();
  return rc;
}

TEST_F(BeaconTest, ANameHoldsOneBeacon) {
  auto first = std::make_unique<qdgl_beacon>("one");
  bool refused = false;
  // The refusal has to be caught inside the thread, because an exception that leaves a thread
  // function ends the program.
  std::thread([&] {
    try {
      qdgl_beacon second("one");
    } catch (const exc_already_exists_t&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(wait_elsewhere("one", 0), 1);  // the first still stands
  first.reset();
  EXPECT_EQ(wait_elsewhere("one", 0), 0);
  qdgl_beacon again("one");  // free again once gone
  EXPECT_EQ(wait_elsewhere("one", 0), 1);
}

TEST_F(BeaconTest, DestroyingTheBeaconWakesItsWaiters) {
  auto beacon = std::make_unique<qdgl_beacon>("wake");
  std::atomic<int> done{0};
  std::thread untimed([&] {
    qdgl_beacon::wait("wake");
    ++done;
  });
  std::thread timed([&] {
    // Counts only a wait that ended because the beacon went. A timeout after 30 s would leave the
    // total at 1.
    if (qdgl_beacon::wait("wake", 30000) == 0) ++done;
  });
  // Gives both threads 100 ms to reach their waits, so that the beacon normally goes while they
  // are blocked.
  usleep(100000);
  EXPECT_EQ(done.load(), 0);
  beacon.reset();
  untimed.join();
  timed.join();
  EXPECT_EQ(done.load(), 2);
}

TEST_F(BeaconTest, ABeaconAbandonedByAKilledProcessIsGone) {
  // Made before the child starts, which gets its name as an argument. Its post tells this process
  // that the beacon can now be waited for.
  qdgl_sync_sema_shared ready("beacon_ready", qdgl_action_create);
  const pid_t holder =
      qdtest::spawn(qdtest::test_bin("qdgl_test_beacon"), {"abandoned", "beacon_ready"});
  ASSERT_EQ(ready.wait(10000), qdgl_wait_acquired);
  EXPECT_EQ(qdgl_beacon::wait("abandoned", 50), 1);
  std::atomic<bool> gone{false};
  std::thread waiter([&] {
    qdgl_beacon::wait("abandoned");
    gone = true;
  });
  usleep(100000);
  EXPECT_FALSE(gone.load());
  // SIGKILL lets the holder run no destructor, so the beacon must vanish through the death of the
  // process alone.
  kill(holder, SIGKILL);
  waiter.join();
  EXPECT_TRUE(gone.load());
  // Death by a signal is reported as 128 plus its number, as a shell does.
  EXPECT_EQ(qdtest::wait_child(holder, 10000), 128 + SIGKILL);
  EXPECT_EQ(qdgl_beacon::wait("abandoned", 0), 0);
}

TEST_F(BeaconTest, ANameOfAnotherKindPassesItsErrorThrough) {
  qdgl_sync_sema_shared event("an_event", qdgl_action_create);
  EXPECT_THROW(qdgl_beacon::wait("an_event", 0), exc_invalid_handle_t);
}

// Platform semaphores.

TEST_F(BeaconTest, APostWithoutAWaiterIsDropped) {
  qdgl_pl_sync_sema s;
  EXPECT_FALSE(s.is_waited());
  s.post();
  // The earlier post is not remembered, so the wait runs its full 100 ms and gives the timeout
  // code.
  EXPECT_EQ(s.wait(100ul), 0x20000002ul);
  EXPECT_FALSE(s.is_waited());
}

TEST_F(BeaconTest, APostWakesTheWaiter) {
  qdgl_pl_sync_sema s;
  // Both rounds use one semaphore, so the second also shows that the first left it usable.
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    std::atomic<unsigned long> rc{99};
    std::thread waiter([&] {
      if (timed) {
        rc = s.wait(30000ul);
      } else {
        s.wait();
        rc = 0;
      }
    });
    // The post must come after the thread has blocked, since an earlier one would be dropped and
    // the waiter left waiting.
    ASSERT_TRUE(qdtest::wait_until([&] { return s.is_waited(); }, 10000));
    // Only a blocked thread makes it waited; a second waiter is refused.
    try {
      s.wait(0ul);
      ADD_FAILURE() << "nothing thrown";
    } catch (const exc_t& e) {
      EXPECT_EQ(typeid(e), typeid(exc_should_not_execute_t));
      EXPECT_STREQ(e.text, "exc_should_not_execute");
    }
    // The refused second wait must not clear the mark of the first.
    EXPECT_TRUE(s.is_waited());
    s.post();
    waiter.join();
    EXPECT_EQ(rc.load(), 0ul);
    EXPECT_FALSE(s.is_waited());
  }
}

TEST_F(BeaconTest, PlatformFailuresThrowTheirStatus) {
  auto& os = *os_;
  // A lambda without captures converts to the plain function pointer that the table holds.
  os.create = [](qdpl_sem*) -> qdpl_rc { return QDPL_RC_NO_RESOURCES; };
  try {
    qdgl_pl_sync_sema s;
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    EXPECT_EQ(typeid(e), typeid(exc_unmapped_t));
    EXPECT_EQ(e.code, QDPL_RC_NO_RESOURCES);
  }
  // The real calls are needed to make the next semaphore. The reference os stays in use for the
  // replacements below.
  os_.reset();
  auto s = std::make_unique<qdgl_pl_sync_sema>();
  os.wait = [](qdpl_sem) -> qdpl_rc { return QDPL_RC_FAILED; };
  os.wait_timed = [](qdpl_sem, int) -> qdpl_rc { return QDPL_RC_INVALID_PARAMETER; };
  EXPECT_THROW(s->wait(), exc_unmapped_t);
  // A failed wait has to take its mark back, or the next wait would be refused with
  // exc_should_not_execute_t instead of reaching the platform.
  EXPECT_FALSE(s->is_waited());
  try {
    s->wait(10ul);
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    EXPECT_EQ(typeid(e), typeid(exc_unmapped_t));
    EXPECT_EQ(e.code, QDPL_RC_INVALID_PARAMETER);
  }
  EXPECT_FALSE(s->is_waited());
  // Really deletes the semaphore and only then reports a failure, so nothing leaks.
  os.destroy = [](qdpl_sem sem) -> qdpl_rc {
    qdpl_sem_private_delete(sem);
    return QDPL_RC_FAILED;
  };
  // Taken out of the unique_ptr because an exception thrown during that pointer's own destruction
  // would end the program.
  qdgl_pl_sync_sema* raw = s.release();
  EXPECT_THROW(delete raw, exc_unmapped_t);  // the memory goes all the same
}

}  // namespace
