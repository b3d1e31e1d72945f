// qdgl_timer.h: the process-wide timer (compatibility build).
//
// One thread wakes once a second and calls the callbacks whose time has
// come: periodic entries every given number of seconds, alarms once.  An
// entry fires at the first tick at which its interval has fully passed, so
// a periodic entry of n seconds fires every n to n + 1 seconds (the next due
// time counts from the moment it fired; missed periods are not made up) and
// an alarm of n seconds fires once, n to n + 1 seconds after registration.
// An interval of 0 or less fires at every tick (periodic) or at the next
// one (alarm).  Time is measured by a monotonic clock: setting the system
// clock moves no entry.  Entries due in the same tick fire in the order of
// registration; an entry registered by a callback during a tick is visited
// in that same tick.
//
// Identifiers are never reused within a process: a stale identifier removes
// nothing.  The timer owns every callback from registration on and deletes
// it when the entry is removed, after an alarm fired, or when the timer is
// destroyed (without calling it).
//
// Calls and failures:
//   - create: exc_already_exists_t ("exc_already_exists") when the instance
//     exists; exc_not_enough_memory_t ("not enough memory"); exc_unmapped_t
//     with code 0x20000004 when the thread cannot be started.
//   - getSelf without an instance: exc_assertion_failed_t ("unexpected null
//     pointer"); destroy without one: exc_does_not_exist_t
//     ("exc_does_not_exist").
//   - add_periodic / add_alarm: a null callback throws
//     exc_invalid_parameter_t ("exc_invalid_parameter"); other failures
//     exc_unmapped_t with code 0x20000004 (the callback then stays the
//     caller's).
//   - remove: false when no entry has the identifier.
//   - terminate: stops the thread (waiting at most 2000 ms for it); 0.
//   - A callback that throws ends the timer's thread: no entry fires after
//     that; destroy still works.
//
// Threads: registering and removing may be called from any thread, also
// from a callback on the timer's thread; callbacks run on the timer's thread
// with the entries' lock held, so they block registration and removal by
// other threads until the tick ends.  A callback may remove any entry (its
// own included) and may call destroy: nothing fires after destroy, and the
// timer's state outlives a tick that is still running.  create and destroy
// are called once each, at start-up and shut-down.
#pragma once

#if !defined(QDGL_BUILD_COMPAT)
#error "qdgl_timer.h belongs to the compatibility build (link wygl)"
#endif

#include <atomic>
#include <memory>
#include <thread>

#include "qdgl_build.h"
#include "qdgl_callback.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_timer_rec;
class qdgl_worker_done;

class qdgl_timer : qdgl_ban_copy_and_assignment {
 public:
  static void create();
  static qdgl_timer& getSelf();
  static void destroy();

  // Registers callback to fire every seconds, first seconds from now; the
  // entry's identifier.
  long add_periodic(qdgl_callback<int>* callback, int seconds);
  // Registers callback to fire once, seconds from now.
  long add_alarm(qdgl_callback<int>* callback, int seconds);
  // Deletes the entry and its callback; false when there is none.
  bool remove(long identifier);
  int terminate();

 private:
  qdgl_timer();
  ~qdgl_timer();
  long add(qdgl_callback<int>* callback, int seconds, bool periodic, uint32_t trace_id);
  bool on_timer_thread() const;

  std::shared_ptr<qdgl_timer_rec> rec_;
  std::shared_ptr<qdgl_worker_done> done_;
  std::thread thread_;
  static std::atomic<qdgl_timer*> self_;
};

QDGL_NAMESPACE_END
