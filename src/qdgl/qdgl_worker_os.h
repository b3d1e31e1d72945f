// The worker threads of the task doer and the timer: their start, behind a
// table that tests may replace to make it fail; the end mark a worker sets
// as its last act; the keeping of workers that could not be joined where
// their owner let go of them; and a holder of critical sections.
//
// Internal to the compatibility build of the general library.  Replace the
// start entry only while no doer or timer is being made;
// qdgl_worker_reset_os() restores the real call.  Everything else may be
// used from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qdgl_build.h"
#include "qdgl_sync.h"
#include "qdgl_trc_text.h"
#include "qdwin/errors.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_worker_os_calls {
  // Starts function(argument) on a new joinable thread stored in *thread.
  // false with the last Windows error set when no thread could be started.
  // The thread has the system's default stack, well above the 64 KB that
  // tracing needs.
  bool (*start)(std::thread* thread, void (*function)(void*), void* argument);
};

qdgl_worker_os_calls& qdgl_worker_os();
void qdgl_worker_reset_os();

// Set by a worker once it touches nothing of its owner any more.
class qdgl_worker_done {
 public:
  void set();
  // True once set; waits at most ms (negative: without limit).
  bool wait(long ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// What a worker holds: its owner's shared record, and the end mark that it
// sets once it has let go of the record.
template <class Rec>
struct qdgl_worker_hold {
  std::shared_ptr<Rec> rec;
  std::shared_ptr<qdgl_worker_done> done;
};

// The thread function of a worker started with a new qdgl_worker_hold<Rec>
// as argument: runs Body on the record, lets go of it, sets the mark.
template <class Rec, void (*Body)(Rec&)>
void qdgl_worker_main(void* argument) {
  std::unique_ptr<qdgl_worker_hold<Rec>> hold(static_cast<qdgl_worker_hold<Rec>*>(argument));
  Body(*hold->rec);
  const std::shared_ptr<qdgl_worker_done> done = hold->done;
  hold.reset();
  done->set();
}

// Starts a worker running Body on rec, which sets done when it ends.  When
// no thread can be started: error trace "ERROR CreateThread rc=%d\n%s"
// (trace_id, object) and exc_t::throw_w32_error with 0x20000004.
template <class Rec, void (*Body)(Rec&)>
void qdgl_worker_launch(std::thread* thread, const std::shared_ptr<Rec>& rec,
                        const std::shared_ptr<qdgl_worker_done>& done, uint32_t trace_id,
                        const void* object) {
  auto* argument = new qdgl_worker_hold<Rec>{rec, done};
  if (qdgl_worker_os().start(thread, qdgl_worker_main<Rec, Body>, argument)) return;
  const uint32_t error = qdwin::get_last_error();
  delete argument;
  char text[512];
  QDGL_TRACE(qdgl_trc_error, trace_id, object, "ERROR CreateThread rc=%d\n%s",
             static_cast<int>(error), qdgl_error_text(error, text, sizeof text));
  exc_t::throw_w32_error(__FILE__, __LINE__, QDGL_RC_GENERAL_FAILURE);
}

// Takes over a worker that its owner cannot join: one destroyed from its own
// thread, or one still busy when its owner gave up waiting.  Kept workers
// are joined at process exit, before the static objects of this library and
// of the platform go (a worker not done within 2000 ms is left to the exit).
void qdgl_worker_orphan(std::thread&& thread, std::shared_ptr<qdgl_worker_done> done);

// Holds a critical section for a block.
class qdgl_guard_hold {
 public:
  explicit qdgl_guard_hold(qdgl_guard& g) : guard_(g) { guard_.enterCriticalRegion(); }
  qdgl_guard_hold(const qdgl_guard_hold&) = delete;
  qdgl_guard_hold& operator=(const qdgl_guard_hold&) = delete;
  ~qdgl_guard_hold() { guard_.leaveCriticalRegion(); }

 private:
  qdgl_guard& guard_;
};

QDGL_NAMESPACE_END
