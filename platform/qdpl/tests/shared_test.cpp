// Shared locks and node semaphores across threads and processes: recursion,
// owner death, counts, time-outs, values that die with their last holder and
// are never handed out while they live.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qdpl_shared.h"
#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/node.h"

namespace {

// The process id in the name keeps concurrent test runs apart: tag "hold" in process 1234 gives
// "shared_test.hold.1234" under the run directory.
std::string ready_path(const std::string& tag) {
  return qdwin::run_dir() + "/shared_test." + tag + "." + std::to_string(getpid());
}

// Whether another thread could take the lock now (it is released again).
bool free_for_other_thread(qdpl_lock_shared lock) {
  // The probe runs on a fresh thread because the mutex is recursive: a wait by the calling thread
  // would succeed even while that thread holds the lock. The join comes before took is read, so
  // the plain bool needs no lock.
  bool took = false;
  std::thread t([&] {
    uint32_t r = qdwin::wait(lock, 0);
    // An abandoned mutex is acquired too, so both results count as taken and both need the
    // release; a thread ending without it would leave the lock abandoned for the next taker.
    took = r == qdwin::WAIT_OBJECT_0 || r == qdwin::WAIT_ABANDONED;
    if (took) qdwin::release_mutex(lock);
  });
  t.join();
  return took;
}

TEST(SharedLock, RecursivePerThreadAndReleasedOnlyByItsOwner) {
  qdpl_lock_shared lock = nullptr;
  ASSERT_EQ(qdpl_lock_shared_new(&lock, "shared_test.recursive", 0), QDPL_RC_OK);
  qdpl_lock_shared again = nullptr;
  // Mode 1 only opens an existing lock, mode 0 also creates it. Both handles name one mutex, so
  // the ownership depth below is shared: two requests make it 2, and a release through either
  // handle takes one level off.
  ASSERT_EQ(qdpl_lock_shared_new(&again, "shared_test.recursive", 1), QDPL_RC_OK);
  ASSERT_EQ(qdpl_lock_shared_req_block(lock), QDPL_RC_OK);
  ASSERT_EQ(qdpl_lock_shared_req_block(again), QDPL_RC_OK);  // same mutex, same thread
  EXPECT_FALSE(free_for_other_thread(lock));
  // The depth is 2 here. A release from a thread that owns nothing must fail and leave the depth
  // alone, or the checks after it would find the lock free one release too early.
  std::thread([&] { EXPECT_EQ(qdpl_lock_shared_rel(lock), QDPL_RC_FAILED); }).join();
  EXPECT_EQ(qdpl_lock_shared_rel(lock), QDPL_RC_OK);
  EXPECT_FALSE(free_for_other_thread(lock));  // one level still held
  EXPECT_EQ(qdpl_lock_shared_rel(again), QDPL_RC_OK);
  EXPECT_TRUE(free_for_other_thread(lock));
  EXPECT_EQ(qdpl_lock_shared_rel(lock), QDPL_RC_FAILED);  // not owned any more
  // Each successful new is paired with its own delete; modes 2 and 3 are both accepted.
  EXPECT_EQ(qdpl_lock_shared_delete(again, 2), QDPL_RC_OK);
  EXPECT_EQ(qdpl_lock_shared_delete(lock, 3), QDPL_RC_OK);
}

TEST(SharedLock, ArgumentsAndMissingLocks) {
  qdpl_lock_shared lock = nullptr;
  EXPECT_EQ(qdpl_lock_shared_new(&lock, "shared_test.never_made", 1), QDPL_RC_NOT_FOUND);
  EXPECT_EQ(qdpl_lock_shared_new(nullptr, "x", 0), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_lock_shared_new(&lock, "", 0), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_lock_shared_new(&lock, nullptr, 0), QDPL_RC_INVALID_PARAMETER);
  // The mode is 0 or 1; 2 is the first value past the range.
  EXPECT_EQ(qdpl_lock_shared_new(&lock, "x", 2), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_lock_shared_req_block(nullptr), QDPL_RC_INVALID_PARAMETER);
  ASSERT_EQ(qdpl_lock_shared_new(&lock, "shared_test.modes", 0), QDPL_RC_OK);
  // A refused delete mode leaves the handle open, so the delete after it still succeeds and is the
  // one that closes the lock.
  EXPECT_EQ(qdpl_lock_shared_delete(lock, 1), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_lock_shared_delete(lock, 2), QDPL_RC_OK);
  // Gone with its last handle.
  EXPECT_EQ(qdpl_lock_shared_new(&lock, "shared_test.modes", 1), QDPL_RC_NOT_FOUND);
}

TEST(SharedLock, OwnerDeathFreesTheLockForTheNextTaker) {
  const std::string ready = ready_path("hold");
  auto holder = std::make_unique<qdtest::held_child>(qdtest::test_bin("qdpl_shared_peer"),
                                                     std::vector<std::string>{"hold", "shared_test.death"},
                                                     ready);
  // The peer writes its ready file only after it owns the lock, so a ready peer means the lock
  // exists and is held. Without this step the attach below could come too early and find no lock.
  ASSERT_TRUE(holder->ok());
  qdpl_lock_shared lock = nullptr;
  // This handle has to be opened while the peer lives. It keeps the mutex in existence past the
  // peer's death; otherwise the lock would vanish with its last handle and there would be nothing
  // to inherit.
  ASSERT_EQ(qdpl_lock_shared_new(&lock, "shared_test.death", 1), QDPL_RC_OK);
  EXPECT_EQ(qdwin::wait(lock, 0), qdwin::WAIT_TIMEOUT);  // held by the peer
  std::thread waiter([&] {
    // The taker gets plain QDPL_RC_OK although the former owner died holding the lock. The result
    // is the same whether this wait begins before or after the kill.
    EXPECT_EQ(qdpl_lock_shared_req_block(lock), QDPL_RC_OK);  // blocks until the death
    EXPECT_EQ(qdpl_lock_shared_rel(lock), QDPL_RC_OK);
  });
  holder->stop();  // SIGKILL: the peer never releases
  waiter.join();
  EXPECT_TRUE(free_for_other_thread(lock));
  EXPECT_EQ(qdpl_lock_shared_delete(lock, 3), QDPL_RC_OK);
  unlink(ready.c_str());
}

TEST(SharedSemaphore, CountsPostsOfAnotherProcessAndTimesOut) {
  qdpl_sem_shared sem = 0;
  ASSERT_EQ(qdpl_sem_shared_new(&sem, "shared_test.count", 0), QDPL_RC_OK);
  EXPECT_NE(sem, 0u);
  EXPECT_EQ(qdpl_sem_shared_wait_timed(sem, 0), QDPL_RC_TIMEOUT);
  EXPECT_EQ(qdpl_sem_shared_wait_timed(sem, 30), QDPL_RC_TIMEOUT);
  // The value alone identifies the semaphore to the other process; it travels as decimal text,
  // which the peer parses in base 10.
  pid_t poster = qdtest::spawn(qdtest::test_bin("qdpl_shared_peer"),
                               {"post", std::to_string(sem), "3"});
  // Exit code 0 means that all three posts succeeded. Waiting for it first lets the loop below use
  // a time-out of 0: three waits take the count from 3 to 0, and a fourth times out.
  EXPECT_EQ(qdtest::wait_child(poster, 10000), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qdpl_sem_shared_wait_timed(sem, 0), QDPL_RC_OK) << i;
  EXPECT_EQ(qdpl_sem_shared_wait_timed(sem, 0), QDPL_RC_TIMEOUT);
  // A waiter is woken by a post that comes later.
  std::thread late([&] {
    // The pause gives the main thread time to block first. The 10 s limit below is only a ceiling,
    // as the post should end the wait after about 20 ms.
    usleep(20 * 1000);
    EXPECT_EQ(qdpl_sem_shared_post(sem), QDPL_RC_OK);
  });
  EXPECT_EQ(qdpl_sem_shared_wait_timed(sem, 10000), QDPL_RC_OK);
  late.join();
  EXPECT_EQ(qdpl_sem_shared_delete(sem, 2), QDPL_RC_OK);
  // The first delete gave up this process's hold, the last one, so the value no longer names
  // anything.
  EXPECT_EQ(qdpl_sem_shared_delete(sem, 2), QDPL_RC_NOT_FOUND);
}

TEST(SharedSemaphore, ValueDiesWithItsLastHolder) {
  qdpl_sem_shared sem = 0;
  ASSERT_EQ(qdpl_sem_shared_new(&sem, nullptr, 0), QDPL_RC_OK);
  ASSERT_EQ(qdpl_sem_shared_delete(sem, 2), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_shared_post(sem), QDPL_RC_NOT_FOUND);
  EXPECT_EQ(qdpl_sem_shared_wait_timed(sem, 0), QDPL_RC_NOT_FOUND);
  EXPECT_EQ(qdpl_sem_shared_post(0), QDPL_RC_INVALID_PARAMETER);
  // Mode 1 is refused for semaphores: an existing one is reached through its value, with attach,
  // not through new.
  EXPECT_EQ(qdpl_sem_shared_new(&sem, nullptr, 1), QDPL_RC_INVALID_PARAMETER);

  // A peer's semaphore lives while the peer does, and this process keeps
  // it alive once it used the value.
  const std::string ready = ready_path("newsem");
  qdpl_sem_shared peer_sem = 0;
  {
    qdtest::held_child peer(qdtest::test_bin("qdpl_shared_peer"), {"newsem"}, ready);
    ASSERT_TRUE(peer.ok());
    // The peer writes the number to a temporary file and renames it, so the ready file is never
    // seen half written.
    peer_sem = static_cast<qdpl_sem_shared>(std::stoul(qdtest::read_file(ready)));
    // Attaching must happen inside this block, while the peer still holds the semaphore. From then
    // on this process is a holder too, which the post and wait after the block rely on.
    EXPECT_EQ(qdpl_sem_shared_attach(peer_sem), QDPL_RC_OK);
  }
  EXPECT_EQ(qdpl_sem_shared_post(peer_sem), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_shared_wait_timed(peer_sem, 0), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_shared_delete(peer_sem, 3), QDPL_RC_OK);
  EXPECT_EQ(qdpl_sem_shared_attach(peer_sem), QDPL_RC_NOT_FOUND);
  unlink(ready.c_str());
}

TEST(SharedSemaphore, LiveValuesAreNeverHandedOutAgain) {
  std::set<qdpl_sem_shared> live;
  for (int i = 0; i < 100; ++i) {
    qdpl_sem_shared sem = 0;
    ASSERT_EQ(qdpl_sem_shared_new(&sem, nullptr, 0), QDPL_RC_OK);
    // insert reports false for a value already in the set. Nothing is deleted until all 100 exist,
    // so a repeat would mean a live value was given out twice.
    EXPECT_TRUE(live.insert(sem).second) << sem;
  }
  for (qdpl_sem_shared sem : live) EXPECT_EQ(qdpl_sem_shared_delete(sem, 2), QDPL_RC_OK);
}

TEST(Semaphore, MaximumAndArguments) {
  qdwin::handle h = qdwin::create_semaphore(nullptr, 1, 2);
  ASSERT_NE(h, nullptr);
  long previous = -1;
  // The count goes from 1 to its maximum of 2, and previous receives the count before the post.
  EXPECT_TRUE(qdwin::release_semaphore(h, 1, &previous));
  EXPECT_EQ(previous, 1);
  // A third unit would pass the maximum, so nothing is added: exactly two of the waits below
  // succeed and the third times out.
  EXPECT_FALSE(qdwin::release_semaphore(h, 1));
  EXPECT_EQ(qdwin::get_last_error(), qdwin::ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(qdwin::release_semaphore(h, 0));
  EXPECT_EQ(qdwin::get_last_error(), qdwin::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(qdwin::wait(h, 0), qdwin::WAIT_OBJECT_0);
  EXPECT_EQ(qdwin::wait(h, 0), qdwin::WAIT_OBJECT_0);
  EXPECT_EQ(qdwin::wait(h, 0), qdwin::WAIT_TIMEOUT);
  // wait_multiple takes one semaphore count only.
  qdwin::handle ev = qdwin::create_event(nullptr, true, true);
  qdwin::handle both[2] = {h, ev};
  EXPECT_TRUE(qdwin::release_semaphore(h, 1));
  // Both objects are signalled, and the lowest index wins, which takes the semaphore from 1 to 0.
  // The second call therefore reaches the event at index 1, which is manual-reset and stays
  // signalled.
  EXPECT_EQ(qdwin::wait_multiple(2, both, 0), qdwin::WAIT_OBJECT_0);
  EXPECT_EQ(qdwin::wait_multiple(2, both, 0), qdwin::WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(qdwin::close_handle(ev));
  EXPECT_TRUE(qdwin::close_handle(h));
  EXPECT_EQ(qdwin::create_semaphore(nullptr, 3, 2), nullptr);
  EXPECT_EQ(qdwin::create_semaphore(nullptr, 0, 0), nullptr);
  // A name of another kind is refused, as for the other objects.
  qdwin::handle m = qdwin::create_mutex("shared_test.kind", false);
  ASSERT_NE(m, nullptr);
  // The mutex stays open during this check; with its last handle closed the name would be gone,
  // and the error would be file not found instead.
  EXPECT_EQ(qdwin::open_semaphore("shared_test.kind"), nullptr);
  EXPECT_EQ(qdwin::get_last_error(), qdwin::ERROR_INVALID_HANDLE);
  EXPECT_TRUE(qdwin::close_handle(m));
}

}  // namespace
