// Waits on several objects, alertable waits, threads and waitable timers.
//
// One wait loop serves every wait but a single mutex's: read each object's
// futex word, try to take the objects in index order, then sleep on all
// the words at once (futex_waitv; where the kernel lacks it, on the first
// word for at most a millisecond) until a word changes, the wait's time is
// up, a timer among the handles is due, or -- alertable -- one of the
// thread's timer routines is due.  Mutexes have no word of ours (they are
// robust pthread mutexes): a wait that includes one wakes every
// millisecond to try it.
//
// Timers keep no thread: a timer's expiries are counted from its clock
// when somebody looks (advance()), and the waits sleep until the next one.
// Completion routines are kept per thread (g_routines): the thread that
// set a timer with a routine runs it in its own alertable waits.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kobj_impl.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/kobj_os.h"
#include "qdwin/process.h"

#ifndef SYS_futex_waitv
// The public waits and sleep_ex end in wait_core, except a wait on one mutex that is not
// alertable, which goes to wait_mutex. A thread's end and the setting or cancelling of a timer
// change the shared local_state first and call bump() afterwards, so a woken waiter finds the new
// state. A timer set with a routine is also entered in g_routines, where run_due_routines finds it
// when the setting thread waits alertably. The registry's mutex and a timer's m are not held
// together, and neither is held while a routine runs.
#define SYS_futex_waitv 449
#endif

namespace qdwin {

using namespace kimpl;

namespace {

// Stands for "no limit" as well as "not due": a minimum with it leaves any finite time as it is.
constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kMutexPollNs = 1000000;

int64_t clock_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t real_monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

int64_t real_system_time() {
  constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 to 1970, 100 ns
  return kEpochDiff + clock_ns(CLOCK_REALTIME) / 100;
}

const kobj_os_calls kRealCalls = {real_monotonic_ns, real_system_time};
// The timers read both clocks through this table. wait_core's own time limit reads CLOCK_MONOTONIC
// directly, so a replaced monotonic_ns moves the expiries but not a wait's deadline.
kobj_os_calls g_os = kRealCalls;

// The test subtracts because a + b could itself overflow: with a = kNever - 5 and b = 10, a is
// above kNever - 10 and the result is kNever.
int64_t add_clamped(int64_t a, int64_t b) { return b > 0 && a > kNever - b ? kNever : a + b; }

// ---- Timers (callers hold t.m) ---------------------------------------------

// Counts the expiries up to now; a new one signals the timer.
void advance(local_state& t, int64_t now) {
  if (!t.armed || now < t.first_due_ns) return;
  // The count comes from the clock, so a late look loses no period: with first_due_ns 100,
  // period_ns 50 and now 230 it is 1 + 130 / 50 = 3, for the expiries at 100, 150 and 200. A
  // period of 0 means a single expiry and must not reach the division.
  const uint64_t n = t.period_ns == 0 ? 1 : 1 + static_cast<uint64_t>((now - t.first_due_ns) / t.period_ns);
  // Without this test, each look after an expiry would signal an auto-reset timer again although a
  // wait had already taken that signal.
  if (n > t.fired) {
    t.fired = n;
    t.signalled = true;
  }
}

// When the next expiry is due; kNever when none is.
int64_t next_due(const local_state& t) {
  if (!t.armed) return kNever;
  if (t.period_ns == 0) return t.fired == 0 ? t.first_due_ns : kNever;
  // With 100, 50 and three expiries counted, the next is at 250. fired must be current, so callers
  // run advance() first.
  return add_clamped(t.first_due_ns, static_cast<int64_t>(t.fired) * t.period_ns);
}

// ---- Completion routines per thread ----------------------------------------

std::mutex g_routines_mutex;
// Weak references, so an entry does not keep a closed timer's state alive. If another thread sets
// the timer again, the old entry stays and the routine_thread tests pass over it.
std::multimap<uint32_t, std::weak_ptr<local_state>> g_routines;  // by thread id

void add_routine_timer(uint32_t thread, const std::shared_ptr<local_state>& t) {
  std::lock_guard<std::mutex> lock(g_routines_mutex);
  for (auto it = g_routines.begin(); it != g_routines.end();) {
    // Sweeps the entries of all threads, as nothing else removes them.
    if (it->second.expired())
      it = g_routines.erase(it);
    else
      ++it;
  }
  auto range = g_routines.equal_range(thread);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.lock() == t) return;
  g_routines.emplace(thread, t);
}

// Returns owning pointers and releases the registry before a timer is touched. Each state so
// outlives its routine's call, and the routine may call set_waitable_timer, which locks the
// registry itself.
std::vector<std::shared_ptr<local_state>> routine_timers(uint32_t thread) {
  std::vector<std::shared_ptr<local_state>> out;
  std::lock_guard<std::mutex> lock(g_routines_mutex);
  auto range = g_routines.equal_range(thread);
  for (auto it = range.first; it != range.second; ++it)
    if (auto t = it->second.lock()) out.push_back(std::move(t));
  return out;
}

// Runs the thread's due routines, each once; true when any ran.
bool run_due_routines(uint32_t thread) {
  bool ran = false;
  for (const auto& t : routine_timers(thread)) {
    timer_routine routine = nullptr;
    void* argument = nullptr;
    int64_t late_ns = 0;
    {
      std::lock_guard<std::mutex> lock(t->m);
      if (t->routine_thread != thread || !t->routine) continue;
      const int64_t now = g_os.monotonic_ns();
      advance(*t, now);
      if (t->fired <= t->delivered) continue;
      // Marks every expiry so far as delivered before the call: three missed periods give one
      // call, and an alertable wait inside the routine does not run it again for the same expiry.
      t->delivered = t->fired;
      routine = t->routine;
      argument = t->argument;
      // Lateness against the latest counted expiry: with first 100, period 50, fired 3 and now
      // 230, that expiry was at 200 and late_ns is 30.
      late_ns = now - (t->first_due_ns + static_cast<int64_t>(t->fired - 1) * t->period_ns);
    }
    const uint64_t due = static_cast<uint64_t>(g_os.system_time() - late_ns / 100);
    // Runs with t->m released, so the routine may set or cancel its own timer. It is told when the
    // expiry was due, not when it runs, as the low and then the high 32 bits.
    routine(argument, static_cast<uint32_t>(due), static_cast<uint32_t>(due >> 32));
    ran = true;
  }
  return ran;
}

// Nanoseconds (timers' clock) until the thread's next routine is due.
int64_t next_routine_in(uint32_t thread) {
  int64_t next = kNever;
  for (const auto& t : routine_timers(thread)) {
    std::lock_guard<std::mutex> lock(t->m);
    if (t->routine_thread != thread || !t->routine) continue;
    const int64_t now = g_os.monotonic_ns();
    advance(*t, now);
    // An expiry counted but not yet run gives 0, whichever thread's look counted it; next_due
    // would already name the following period, or kNever for a single expiry.
    const int64_t due = t->fired > t->delivered ? now : next_due(*t);
    if (due != kNever) next = std::min(next, std::max<int64_t>(0, due - now));
  }
  return next;
}

// ---- Taking objects ------------------------------------------------------------

std::atomic<uint32_t>* word_of(handle h) {
  if (h->local) return &h->local->seq;
  if (h->kind == kEvent) return &h->hdr->event.seq;
  if (h->kind == kSemaphore) return &h->hdr->semaphore.seq;
  return nullptr;
}

uint32_t try_event(event_state& e, uint32_t entered) {
  if (e.manual) {
    if (e.state.load(std::memory_order_acquire)) return WAIT_OBJECT_0;
    // The signed difference keeps the order when seq wraps: entered 0xFFFFFFFE and pulse_seq 1
    // give 3, a later pulse. Nothing is taken, so one pulse releases every waiter that entered
    // before it.
    const int32_t since = static_cast<int32_t>(e.pulse_seq.load(std::memory_order_acquire) - entered);
    return since > 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  uint32_t one = 1;
  // Of several waiters that see the event signalled, one turns 1 into 0; the others go on to look
  // for a pulse.
  if (e.state.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) return WAIT_OBJECT_0;
  if (static_cast<int32_t>(e.auto_pulse_seq.load(std::memory_order_acquire) - entered) <= 0)
    return WAIT_TIMEOUT;
  uint32_t pulses = e.auto_pulses.load(std::memory_order_acquire);
  while (pulses > 0)
    if (e.auto_pulses.compare_exchange_weak(pulses, pulses - 1, std::memory_order_acq_rel))
      return WAIT_OBJECT_0;
  return WAIT_TIMEOUT;
}

// Tries one object without blocking and applies the effect of a satisfied wait: a semaphore loses
// one count and an auto-reset event or timer its signal, while a thread or a manual-reset object
// stays signalled.
uint32_t try_take(handle h, uint32_t entered) {
  switch (h->kind) {
    case kMutex: return wait_mutex(h, 0);
    case kEvent: return try_event(h->hdr->event, entered);
    case kSemaphore: {
      std::atomic<uint32_t>& count = h->hdr->semaphore.count;
      uint32_t c = count.load(std::memory_order_acquire);
      while (c > 0)
        if (count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return WAIT_OBJECT_0;
      return WAIT_TIMEOUT;
    }
    case kThread: return h->local->ended.load(std::memory_order_acquire) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    case kTimer: {
      local_state& t = *h->local;
      std::lock_guard<std::mutex> lock(t.m);
      advance(t, g_os.monotonic_ns());
      if (!t.signalled) return WAIT_TIMEOUT;
      if (!t.manual) t.signalled = false;
      return WAIT_OBJECT_0;
    }
    default: set_last_error(ERROR_INVALID_HANDLE); return WAIT_FAILED;
  }
}

// Nanoseconds (timers' clock) until the timer's next expiry.
int64_t timer_due_in(local_state& t) {
  std::lock_guard<std::mutex> lock(t.m);
  const int64_t now = g_os.monotonic_ns();
  advance(t, now);
  const int64_t due = next_due(t);
  return due == kNever ? kNever : std::max<int64_t>(0, due - now);
}

// Must match the kernel's struct futex_waitv in field order and width, as the system call reads an
// array of these.
struct futex_waiter {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
std::atomic<bool> g_no_waitv{false};

// Sleeps until one of the words differs from its value or ns pass (kNever:
// no limit).
void sleep_on(std::atomic<uint32_t>* const* words, const uint32_t* values, size_t n, int64_t ns) {
  if (n == 0) {
    // Reached by plain sleeps and by waits on mutexes alone. The cap of an hour keeps kNever out
    // of nanosleep; wait_core loops and sleeps again.
    const int64_t step = std::min<int64_t>(ns, 3600LL * 1000000000);
    struct timespec ts = {static_cast<time_t>(step / 1000000000), static_cast<long>(step % 1000000000)};
    nanosleep(&ts, nullptr);
    return;
  }
  if (!g_no_waitv.load(std::memory_order_relaxed)) {
    futex_waiter w[MAXIMUM_WAIT_OBJECTS];
    // The private flag is left out because events and semaphores lie in memory shared between
    // processes.
    for (size_t i = 0; i < n; ++i)
      w[i] = futex_waiter{values[i], reinterpret_cast<uint64_t>(words[i]), FUTEX_32, 0};
    struct timespec deadline;
    struct timespec* tp = nullptr;
    if (ns != kNever) {
      // futex_waitv takes an absolute time, the FUTEX_WAIT below a relative one.
      const int64_t at = add_clamped(clock_ns(CLOCK_MONOTONIC), ns);
      deadline = {static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
      tp = &deadline;
    }
    // A wake, a changed word, a timeout and a signal all return alike, since the caller tries its
    // objects again anyway.
    if (syscall(SYS_futex_waitv, w, n, 0, tp, CLOCK_MONOTONIC) >= 0 || errno != ENOSYS) return;
    g_no_waitv.store(true, std::memory_order_relaxed);
  }
  const int64_t step = n > 1 ? std::min(ns, kMutexPollNs) : ns;
  struct timespec rel = {static_cast<time_t>(step / 1000000000), static_cast<long>(step % 1000000000)};
  futex(words[0], FUTEX_WAIT, values[0], step == kNever ? nullptr : &rel);
}

// Leaves the waits on events of a wait, however it ends.
class event_waits {
 public:
  event_waits(const handle* handles, uint32_t count, uint32_t* entered)
      : handles_(handles), count_(count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (handles[i]->kind != kEvent) continue;
      event_state& e = handles[i]->hdr->event;
      // Counted before seq is read, so a pulse after the read finds this waiter. entered then
      // stays fixed for the whole wait, which lets a later try still see a pulse given between two
      // tries.
      e.waiters.fetch_add(1, std::memory_order_acq_rel);
      entered[i] = e.seq.load(std::memory_order_acquire);
    }
  }
  ~event_waits() {
    for (uint32_t i = 0; i < count_; ++i) {
      if (handles_[i]->kind != kEvent) continue;
      event_state& e = handles_[i]->hdr->event;
      if (e.waiters.fetch_sub(1, std::memory_order_acq_rel) == 1) e.auto_pulses.store(0);
    }
  }
  event_waits(const event_waits&) = delete;
  event_waits& operator=(const event_waits&) = delete;

 private:
  const handle* handles_;
  uint32_t count_;
};

uint32_t wait_core(uint32_t count, const handle* handles, long ms, bool alertable) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  bool has_mutex = false;
  for (uint32_t i = 0; i < count; ++i) {
    const handle h = handles[i];
    if (!h || h->kind == kMapping || (!h->local && !h->hdr)) {
      set_last_error(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    has_mutex |= h->kind == kMutex;
  }
  const uint32_t me = current_thread_id();
  // With ms 0 the deadline is the current time: the objects get one try, then WAIT_TIMEOUT without
  // a sleep.
  const int64_t deadline = ms < 0 ? kNever : add_clamped(clock_ns(CLOCK_MONOTONIC), ms * 1000000LL);
  uint32_t entered[MAXIMUM_WAIT_OBJECTS] = {};
  // Made only after the handles are checked, since the constructor dereferences them; every return
  // from here on undoes its counts.
  event_waits waits(handles, count, entered);
  std::atomic<uint32_t>* words[MAXIMUM_WAIT_OBJECTS] = {};
  uint32_t values[MAXIMUM_WAIT_OBJECTS] = {};
  for (;;) {
    // Routines come before the objects, so this return has taken none of them even if one is
    // signalled.
    if (alertable && run_due_routines(me)) return WAIT_IO_COMPLETION;
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // The words must be read before the objects are tried: a change of a word after the failed
      // try then makes the sleep end at once. Read later, the new value would be slept on.
      if (std::atomic<uint32_t>* w = word_of(handles[i])) {
        words[n] = w;
        values[n++] = w->load(std::memory_order_acquire);
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t r = try_take(handles[i], entered[i]);
      if (r == WAIT_FAILED) return r;
      // The index is added to either success code: an abandoned mutex at index 2 gives
      // WAIT_ABANDONED + 2. Objects after the first one taken are left untouched.
      if (r != WAIT_TIMEOUT) return r + i;
    }
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    if (deadline != kNever && now >= deadline) return WAIT_TIMEOUT;
    int64_t ns = deadline == kNever ? kNever : deadline - now;
    for (uint32_t i = 0; i < count; ++i)
      if (handles[i]->kind == kTimer) ns = std::min(ns, timer_due_in(*handles[i]->local));
    if (alertable) ns = std::min(ns, next_routine_in(me));
    if (has_mutex) ns = std::min(ns, kMutexPollNs);
    if (ns > 0) sleep_on(words, values, n, ns);
  }
}

// Creator and new thread each hold a reference, so the record lasts until both are done. tid is
// guarded by m, and 0 means not yet reported.
struct thread_start {
  std::shared_ptr<local_state> state;
  thread_routine routine;
  void* argument;
  std::mutex m;
  std::condition_variable started;
  uint32_t tid = 0;
};

void* thread_main(void* p) {
  auto* carried = static_cast<std::shared_ptr<thread_start>*>(p);
  std::shared_ptr<thread_start> own = std::move(*carried);
  delete carried;
  std::shared_ptr<local_state> state = own->state;
  const thread_routine routine = own->routine;
  void* const argument = own->argument;
  {
    std::lock_guard<std::mutex> lock(own->m);
    own->tid = current_thread_id();
  }
  own->started.notify_all();
  // The reference is kept until after notify_all, as the creator may already have returned, and
  // dropped before a routine that may run long.
  own.reset();
  const uint32_t code = routine(argument);
  // The code is written before the release store of ended, so whoever reads ended as 1 also reads
  // this code.
  state->exit_code = code;
  state->ended.store(1, std::memory_order_release);
  bump(*state);
  return nullptr;
}

}  // namespace

kobj_os_calls& kobj_os() { return g_os; }
void kobj_reset_os() { g_os = kRealCalls; }

uint32_t wait_multiple(uint32_t count, const handle* handles, long ms) {
  return wait_multiple_ex(count, handles, ms, false);
}

uint32_t wait_multiple_ex(uint32_t count, const handle* handles, long ms, bool alertable) {
  // wait_core takes a count of 0 as a plain sleep, so it is refused here.
  if (count == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return wait_core(count, handles, ms, alertable);
}

uint32_t wait_ex(handle h, long ms, bool alertable) {
  if (h && h->kind == kMutex && !alertable) return wait_mutex(h, ms);
  return wait_core(1, &h, ms, alertable);
}

uint32_t sleep_ex(long ms, bool alertable) {
  const uint32_t r = wait_core(0, nullptr, ms, alertable);
  return r == WAIT_TIMEOUT ? 0 : r;
}

handle create_thread(size_t stack_size, thread_routine routine, void* argument,
                     uint32_t* thread_id) {
  if (!routine) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto start = std::make_shared<thread_start>();
  start->state = std::make_shared<local_state>();
  start->routine = routine;
  start->argument = argument;
  kobj* k = new (std::nothrow) kobj;
  auto* carried = new (std::nothrow) std::shared_ptr<thread_start>(start);
  if (!k || !carried) {
    delete k;
    delete carried;
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  k->kind = kThread;
  k->local = start->state;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max(stack_size, MIN_THREAD_STACK));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, carried);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to free carried in this case; after a successful start it belongs to
    // thread_main.
    delete carried;
    delete k;
    set_last_error(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(rc));
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(start->m);
  // The predicate also covers a thread that reported its id before this wait began.
  start->started.wait(lock, [&] { return start->tid != 0; });
  if (thread_id) *thread_id = start->tid;
  set_last_error(ERROR_SUCCESS);
  return k;
}

bool get_exit_code_thread(handle h, uint32_t* code) {
  if (!check(h, kThread)) return false;
  if (!code) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  *code = h->local->ended.load(std::memory_order_acquire) ? h->local->exit_code : STILL_ACTIVE;
  return true;
}

handle create_waitable_timer(const char* name, bool manual_reset) {
  if (name) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  kobj* k = new (std::nothrow) kobj;
  if (!k) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  k->kind = kTimer;
  k->local = std::make_shared<local_state>();
  k->local->manual = manual_reset;
  set_last_error(ERROR_SUCCESS);
  return k;
}

bool set_waitable_timer(handle h, int64_t due, long period_ms, timer_routine routine,
                        void* argument, bool resume) {
  (void)resume;  // no power management here
  if (!check(h, kTimer)) return false;
  if (period_ms < 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int64_t now = g_os.monotonic_ns();
  int64_t first;
  if (due < 0) {
    // A negative due is relative, in units of 100 ns: -50000 becomes 5000000 ns, or 5 ms. The
    // range test comes first so that neither the negation nor the product overflows.
    first = due < -(kNever / 100) ? kNever : add_clamped(now, -due * 100);
  } else {
    const int64_t ahead = due - g_os.system_time();  // 100 ns units; past: due now
    // An absolute time is converted once, here, so a later change of the system clock does not
    // move the expiry.
    first = ahead <= 0 ? now : ahead > kNever / 100 ? kNever : add_clamped(now, ahead * 100);
  }
  local_state& t = *h->local;
  const uint32_t me = current_thread_id();
  {
    std::lock_guard<std::mutex> lock(t.m);
    t.armed = true;
    t.signalled = false;
    t.first_due_ns = first;
    t.period_ns = static_cast<int64_t>(period_ms) * 1000000;
    t.fired = 0;
    t.delivered = 0;
    t.routine = routine;
    t.argument = argument;
    t.routine_thread = routine ? me : 0;
  }
  if (routine) add_routine_timer(me, h->local);
  // Waiters are woken although the signal was just cleared, because they must work out anew how
  // long to sleep.
  bump(t);
  return true;
}

bool cancel_waitable_timer(handle h) {
  if (!check(h, kTimer)) return false;
  local_state& t = *h->local;
  {
    std::lock_guard<std::mutex> lock(t.m);
    // Counts an expiry already due before disarming, so its signal is kept even if nobody had
    // looked; setting delivered to fired then drops a routine that has not run.
    advance(t, g_os.monotonic_ns());
    t.armed = false;
    t.delivered = t.fired;
  }
  bump(t);
  return true;
}

}  // namespace qdwin
