// qdgl_task_doer.h: a worker thread that runs queued work items in order
// (compatibility build).
//
// A qdgl_task_doer owns one worker thread.  add_task queues a copy (clone)
// of a work item and wakes the worker, which runs the queued copies one at a
// time, oldest first, and deletes each after it ran.  A caller never blocks
// on the work itself.
//
// Suspension holds the worker between two work items: suspend() lets the
// item at hand finish and then runs nothing until run(); a doer created
// suspended runs nothing until run().  terminate() stops the worker and
// waits for its end: the worker finishes the item at hand and runs nothing
// more; whatever is still queued then (or added later) is never run, and
// the destructor deletes it without running it.
//
// A work item whose run() throws ends the worker: the items after it stay
// queued (and are deleted by the destructor).
//
// Calls and failures:
//   - the constructor throws exc_unmapped_t with code 0x20000004 when the
//     worker cannot be started (the state is then terminated);
//   - add_task throws exc_unmapped_t with code 0x20000004 when the copy
//     cannot be made or queued (a null clone included); it never runs the
//     item itself;
//   - run() and suspend() return 0, or ERROR_INVALID_HANDLE (6) when the
//     worker has been stopped; terminate() returns 0.
//
// Threads: add_task may be called from any thread.  run, suspend, terminate
// and destruction belong to the owner and are not called concurrently with
// each other; they may also be called from a work item on the worker itself
// (terminate and the destructor then do not wait for the worker, which ends
// after the item at hand; after the destructor the worker runs nothing
// more).  Work items run on the worker only, never under the queue's lock.
#pragma once

#if !defined(QDGL_BUILD_COMPAT)
#error "qdgl_task_doer.h belongs to the compatibility build (link wygl)"
#endif

#include <memory>
#include <thread>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

// A work item.  The doer keeps and runs its own copies.
class qdgl_task_message_base {
 public:
  qdgl_task_message_base() = default;
  qdgl_task_message_base(const qdgl_task_message_base&) = default;
  virtual ~qdgl_task_message_base();
  // Does the work, on the worker thread.
  virtual void run() = 0;
  // A new copy on the heap.
  virtual qdgl_task_message_base* clone() const = 0;
};

struct qdgl_task_doer_rec;
class qdgl_worker_done;

class qdgl_task_doer : qdgl_ban_copy_and_assignment {
 public:
  enum STATE { running = 0, suspended = 1, terminated = 2 };

  // stack_size is not used (the worker always has the stack the library's
  // tracing needs); start non-zero: the worker runs at once, else suspended.
  explicit qdgl_task_doer(int stack_size = 65536, int start = 1);
  ~qdgl_task_doer();

  void add_task(const qdgl_task_message_base& message);
  int run();
  int suspend();
  int terminate();
  STATE get_state() const;

 private:
  bool on_worker() const;

  std::shared_ptr<qdgl_task_doer_rec> rec_;
  std::shared_ptr<qdgl_worker_done> done_;
  std::thread thread_;
};

QDGL_NAMESPACE_END
