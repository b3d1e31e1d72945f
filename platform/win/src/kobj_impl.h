// qdwin internals: the layout of kernel objects, shared by the object
// calls (kobj.cpp) and the waits, threads and timers (kobj_wait.cpp).
//
// A mutex, event or file mapping has a header page (shared memory, see
// kobj.cpp).  A thread or a waitable timer is an object of this process
// only: its state is a local_state that every handle and, for a thread,
// the running thread itself hold.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/kobj.h"

namespace qdwin {
namespace kimpl {

constexpr uint32_t kMagic = 0x4A424F51;  // "QOBJ"
constexpr size_t kHeaderSize = 4096;

enum kind_t : uint32_t {
  kMutex = 1,
  kEvent = 2,
  kMapping = 3,
  kThread = 4,
  kTimer = 5,
  kSemaphore = 6
};

struct mutex_state {
  pthread_mutex_t m;
  uint32_t owner_tid;  // valid while held; maintained under m
  uint32_t depth;      // recursion depth of the owner
  uint32_t abandoned;  // set when an owner closed its last handle while holding
};

// Invariants:
//  1. seq changes after every change of state and every pulse; waiters
//     sleep on it (futex), so no change goes unseen.
//  2. A manual-reset pulse stores pulse_seq; a waiter that entered when seq
//     was before it is released.  An auto-reset pulse with waiters adds one
//     to auto_pulses, which one waiter that entered before auto_pulse_seq
//     takes back; the last waiter to leave clears what is left.
struct event_state {
  std::atomic<uint32_t> state;  // 1 signalled
  std::atomic<uint32_t> seq;    // futex word of waiters
  uint32_t manual;
  std::atomic<uint32_t> waiters;  // threads in a wait on it (all processes)
  std::atomic<uint32_t> pulse_seq;
  std::atomic<uint32_t> auto_pulse_seq;
  std::atomic<uint32_t> auto_pulses;
};

// A counting semaphore: count never exceeds maximum; seq changes after
// every post, and waiters sleep on it (futex).
struct semaphore_state {
  std::atomic<uint32_t> count;
  std::atomic<uint32_t> seq;
  uint32_t maximum;
};

struct header {
  uint32_t magic;
  uint32_t kind;
  uint64_t size;  // bytes of a mapping's data
  union {
    mutex_state mutex;
    event_state event;
    semaphore_state semaphore;
  };
};
static_assert(sizeof(header) <= kHeaderSize);

// A thread or waitable timer of this process.
struct local_state {
  std::atomic<uint32_t> seq{0};  // futex word: bumped on every change
  // Thread.
  std::atomic<uint32_t> ended{0};
  uint32_t exit_code = 259;  // STILL_ACTIVE until ended
  // Timer, under m.  State diagram:
  //   idle --set--> armed --due--> armed+signalled (fired counts the periods)
  //   any --set--> armed, not signalled;  armed --cancel--> idle (signal kept)
  //   auto-reset: a satisfied wait clears signalled.
  std::mutex m;
  bool manual = false;
  bool armed = false;
  bool signalled = false;
  int64_t first_due_ns = 0;  // on the timers' clock
  int64_t period_ns = 0;
  uint64_t fired = 0;      // expirations so far
  uint64_t delivered = 0;  // expirations whose routine ran (or was dropped)
  timer_routine routine = nullptr;
  void* argument = nullptr;
  uint32_t routine_thread = 0;  // the thread whose alertable waits run it
};

}  // namespace kimpl

struct kobj {
  int fd = -1;  // this handle's own description, holding the shared lock
  kimpl::kind_t kind = kimpl::kMutex;
  kimpl::header* hdr = nullptr;  // the header page, mapped
  std::string path;              // empty for unnamed objects
  uint64_t size = 0;
  std::shared_ptr<kimpl::local_state> local;  // threads and timers
};

namespace kimpl {

inline bool check(handle h, kind_t kind) {
  if (!h || h->kind != kind) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

inline long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const struct timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, 0);
}

// Wakes every waiter of a local object after a change.
inline void bump(local_state& s) {
  s.seq.fetch_add(1, std::memory_order_acq_rel);
  futex(&s.seq, FUTEX_WAKE, 0x7fffffff, nullptr);
}

// A non-blocking wait on a mutex (kobj.cpp): WAIT_OBJECT_0, WAIT_ABANDONED,
// WAIT_TIMEOUT or WAIT_FAILED; ms as wait().
uint32_t wait_mutex(kobj* k, long ms);

}  // namespace kimpl
}  // namespace qdwin
