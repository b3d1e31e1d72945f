// qdgl_beacon.h: beacons and the platform semaphore (core build).
//
// A qdgl_beacon is a named mutex that one process creates and holds for as
// long as it lives, so that other processes (or threads) can wait until it
// is gone: destroyed, or abandoned by a holder that ended without
// destroying it.  Its name is free again once it is gone.
//
// A qdgl_pl_sync_sema wraps a private semaphore of the platform layer
// (qdpl) for one waiting thread.  A post is a wake-up for the thread that
// waits now, not a count: a post made while no thread waits is dropped.
//
// Failures:
//   - a beacon name already in use: exc_already_exists_t from the
//     constructor; kernel-object failures: the system error;
//   - qdgl_beacon::wait: a beacon that does not exist or whose holder died
//     counts as gone; other failures pass through (a name that belongs to
//     another kind of object: exc_invalid_handle_t);
//   - a second thread waiting on a qdgl_pl_sync_sema that has a waiter:
//     exc_should_not_execute_t ("exc_should_not_execute"); a platform call
//     that fails: exc_unmapped_t with its status (exc_t::throw_qdpl_error),
//     except the time-out of the timed wait, which is returned.
//
// Threads: a beacon belongs to the thread that made it (that thread holds
// the mutex; a wait from it returns at once); any thread of any process may
// wait for it.  A qdgl_pl_sync_sema has one waiting thread at a time and
// any number of posting threads.
#pragma once

#if !defined(QDGL_BUILD_CORE)
#error "qdgl_beacon.h belongs to the core build (link qdgl)"
#endif

#include <stdint.h>

#include <atomic>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_sync.h"
#include "qdpl.h"

QDGL_NAMESPACE_BEGIN

class qdgl_beacon : public qdgl_sync_lock_shared {
 public:
  // Creates the named mutex (it must not exist yet) and takes it.
  explicit qdgl_beacon(const char* name);
  // Releases the mutex and closes it; never throws (a release refused
  // because another thread destroys the beacon still closes the handle, and
  // the mutex counts as abandoned for its waiters).
  ~qdgl_beacon() override;

  // Waits without limit until the beacon name is gone.
  static void wait(const char* name);
  // Waits at most milliseconds: 0 when the beacon is gone, 1 when the time
  // ran out while it still exists.
  static int wait(const char* name, long milliseconds);
};

class qdgl_pl_sync_sema : qdgl_ban_copy_and_assignment {
 public:
  qdgl_pl_sync_sema();
  // Throws the status of a failing delete.
  ~qdgl_pl_sync_sema() noexcept(false);

  // Wakes the waiting thread; does nothing when no thread waits.
  void post();
  // Blocks until the next post.
  void wait();
  // The same for at most milliseconds: 0 when posted, 0x20000002 when the
  // time ran out.
  unsigned long wait(unsigned long milliseconds);
  // True while a thread is blocked in wait.
  bool is_waited() const { return waited_.load() == 1; }

 private:
  void begin_wait();

  qdpl_sem handle_;
  std::atomic<uint32_t> waited_;
};

QDGL_NAMESPACE_END
