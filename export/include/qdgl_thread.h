// qdgl_thread.h: threads and sleep.
//
// qdgl_pl_thread starts a function of one pointer argument on a thread of
// its own and forgets it (fire and forget): the compatibility build starts
// it itself, the core build through the platform layer (qdpl_thread_new).
// qdgl_thread_sync runs a function on a new thread and waits for its end;
// qdgl_thread_async starts it and waits later (wait), after which
// get_result gives the function's 32-bit exit code.  No thread is started
// with a stack smaller than the trace front ends need (256 KB; they format
// into a 64 KB buffer on the stack): requested sizes are clamped up.
//
// Failures: a thread that cannot be started throws the system error
// (compatibility build) or the platform-layer status (core build,
// exc_t::throw_qdpl_error); get_result before the end was collected throws
// exc_object_busy_t ("exc_object_busy"); a failed wait throws the system
// error.
//
// Threads: a qdgl_thread object is driven by the thread that made it; wait
// and get_result are not called from two threads at once.  The starter keeps
// the argument alive for as long as the thread uses it.
#pragma once

#include <stdint.h>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

#if defined(QDGL_BUILD_CORE)
#include "qdpl.h"
#endif

QDGL_NAMESPACE_BEGIN

// Smallest stack of any thread the library starts.
inline constexpr unsigned qdgl_min_stack_size = 256u * 1024u;

struct qdgl_thread_rec;

// A joinable thread.  Copies share the thread (the handle is duplicated);
// destroying an object whose thread still runs leaves the thread running.
class qdgl_thread : qdgl_ban_assignment, public qdgl_trc_class<0x14020000u, qdgl_thread> {
 public:
  // The thread function: its result is the thread's exit code.
  typedef uint32_t (*function_type)(void* argument);

  // No thread.
  qdgl_thread();
  qdgl_thread(const qdgl_thread& other);
  virtual ~qdgl_thread();

  // The exit code; exc_object_busy_t while the end was not collected.
  uint32_t get_result();

 protected:
  // Starts function(argument) at once (default stack, 1 MB).
  qdgl_thread(function_type function, void* argument);
  // Waits for the end without a time limit and collects it.
  void collect();
  // Waits at most ms milliseconds (negative: no limit); true when the end
  // was collected, false on timeout.
  bool collect(long ms);

 private:
  using trc_base = qdgl_trc_class<0x14020000u, qdgl_thread>;
  qdgl_thread_rec* handle_;
  uint32_t exit_code_;
  unsigned long thread_id_;
};

// Runs function(argument) on a new thread; returns once it ended.
class qdgl_thread_sync : public qdgl_thread {
 public:
  qdgl_thread_sync(function_type function, void* argument);
};

// Starts function(argument) on a new thread and returns at once.
class qdgl_thread_async : public qdgl_thread {
 public:
  qdgl_thread_async(function_type function, void* argument);
  // Waits for the end and collects it.
  void wait();
  // Waits at most ms milliseconds; true when the thread ended.
  bool wait(long ms);
};

// Starts function(argument) on a detached thread and forgets it.
class qdgl_pl_thread : qdgl_ban_copy_and_assignment {
 public:
  typedef void (*function_type)(void* argument);

  // stack_size: compatibility build, 8192 bytes below 8192, else the size
  // cut to whole 4096-byte pages plus one page; core build, passed to the
  // platform layer unchanged.  Both never below qdgl_min_stack_size.
  qdgl_pl_thread(function_type function, void* argument, unsigned stack_size);
  // Does not wait for the thread.
  ~qdgl_pl_thread();

  // The compatibility build's page rounding of a requested size (before the
  // clamp to qdgl_min_stack_size).
  static unsigned rounded_stack_size(unsigned stack_size);
};

#if defined(QDGL_BUILD_COMPAT)
// Suspends the calling thread for ms milliseconds (negative: without end).
void qdgl_sleep(int ms);
#endif

QDGL_NAMESPACE_END
