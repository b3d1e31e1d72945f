// The process-wide timer: a thread that ticks once a second and calls the
// callbacks that are due.
//
// The entries, their lock and the stop flag live in a record that the timer
// object and its thread share: a timer destroyed while a tick runs (by a
// callback, or by another thread after the 2000 ms wait) leaves the thread a
// valid record, which the last of the two frees with every entry left.
#include "qdgl_timer.h"

#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include "qdgl_sync.h"
#include "qdgl_trc_text.h"
#include "qdgl_worker_os.h"
#include "qdwin/errors.h"
#include "qdwin/process.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kCtor = 0x14230100u;
constexpr uint32_t kDtor = 0x14230200u;
constexpr uint32_t kTerminate = 0x14230300u;
constexpr uint32_t kAddPeriodic = 0x14230400u;
constexpr uint32_t kAddAlarm = 0x14230500u;
constexpr uint32_t kRemove = 0x14230600u;
constexpr uint32_t kThread = 0x14230700u;
constexpr uint32_t kCreate = 0x14230800u;
constexpr uint32_t kDestroy = 0x14230900u;

constexpr long kTickMs = 1000;
constexpr long kStopWaitMs = 2000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct entry {
  qdgl_callback<int>* callback;
  int interval;  // seconds
  int64_t due;   // monotonic ms
  bool periodic;
  long id;
  bool dead;  // removed or fired (alarm) during a tick; freed when it ends
};

}  // namespace

struct qdgl_timer_rec {
  ~qdgl_timer_rec() {
    for (entry* e : entries) {
      delete e->callback;
      delete e;
    }
  }

  // Frees the entries marked dead.  Under the guard, outside a tick.
  void sweep() {
    size_t kept = 0;
    for (entry* e : entries) {
      if (e->dead) {
        delete e->callback;
        delete e;
      } else {
        entries[kept++] = e;
      }
    }
    entries.resize(kept);
  }

  qdgl_guard guard;             // protects everything below but the atomics
  std::vector<entry*> entries;  // in the order of registration
  long next_id = 1;
  bool in_tick = false;
  int64_t tick_now = 0;         // the time of the tick in progress
  qdgl_sync_sema_private wake;  // posted only to stop
  std::atomic<bool> running{true};
  std::thread::id thread;
};

namespace {

// One tick: fires the due entries under the guard.
void tick(qdgl_timer_rec& r) {
  qdgl_guard_hold g(r.guard);
  struct tick_end {
    qdgl_timer_rec& r;
    ~tick_end() {
      r.in_tick = false;
      r.sweep();
    }
  } end{r};
  r.in_tick = true;
  const int64_t now = now_ms();
  r.tick_now = now;
  // By index: callbacks may append entries (visited in this tick) and mark
  // entries dead, but nothing is freed before the tick ends.
  for (size_t i = 0; i < r.entries.size() && r.running.load(); ++i) {
    entry* e = r.entries[i];
    if (e->dead || now - e->due < 0) continue;
    e->due = now + static_cast<int64_t>(e->interval) * 1000;
    int value = 0;
    e->callback->call(value);
    if (!e->periodic) e->dead = true;
  }
}

void tick_until_stopped(qdgl_timer_rec& r) {
  QDGL_TRACE(qdgl_trc_detail3, kThread, &r, "Thread Started with ID:%d Handle=%p\n",
             static_cast<int>(qdwin::current_thread_id()), static_cast<void*>(&r));
  try {
    while (r.running.load()) {
      r.wake.wait(kTickMs);
      r.wake.reset();
      if (!r.running.load()) break;
      tick(r);
    }
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kThread, &r, "In catch ERROR\n");
  }
}

}  // namespace

std::atomic<qdgl_timer*> qdgl_timer::self_{nullptr};

qdgl_timer::qdgl_timer()
    : rec_(std::make_shared<qdgl_timer_rec>()), done_(std::make_shared<qdgl_worker_done>()) {
  QDGL_TRACE_POINT(qdgl_trc_entry, kCtor, this);
  qdgl_trc_scope<kCtor, 33, 0x1000> scope(this);
  rec_->wake.reset();
  qdgl_worker_launch<qdgl_timer_rec, tick_until_stopped>(&thread_, rec_, done_, kCtor, this);
  rec_->thread = thread_.get_id();
}

qdgl_timer::~qdgl_timer() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kDtor, this);
  qdgl_trc_scope<kDtor, 33, 0x1000> scope(this);
  if (rec_->running.load()) terminate();
  // A thread still inside a tick keeps the record (and the entries) alive
  // until the tick ends; it is joined at the latest at process exit.
  if (thread_.joinable()) qdgl_worker_orphan(std::move(thread_), done_);
}

bool qdgl_timer::on_timer_thread() const { return std::this_thread::get_id() == rec_->thread; }

void qdgl_timer::create() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kCreate, nullptr);
  qdgl_trc_scope<kCreate, 33, 0x1000> scope;
  try {
    if (self_.load()) {
      QDGL_TRACE(qdgl_trc_error, kCreate, nullptr, "Already Exists\n");
      throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
    }
    qdgl_timer* t;
    try {
      t = new qdgl_timer();
    } catch (const std::bad_alloc&) {
      throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    }
    self_ = t;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kCreate, nullptr, "In catch ERROR\n");
    throw;
  }
}

qdgl_timer& qdgl_timer::getSelf() {
  qdgl_timer* t = self_.load();
  if (!t) throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  return *t;
}

void qdgl_timer::destroy() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kDestroy, nullptr);
  qdgl_trc_scope<kDestroy, 33, 0x1000> scope;
  try {
    qdgl_timer* t = self_.exchange(nullptr);
    if (!t) throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
    delete t;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kDestroy, nullptr, "In catch ERROR\n");
    throw;
  }
}

long qdgl_timer::add_periodic(qdgl_callback<int>* callback, int seconds) {
  QDGL_TRACE(qdgl_trc_entry, kAddPeriodic, this, "%p, %d", static_cast<void*>(callback), seconds);
  qdgl_trc_scope<kAddPeriodic, 33, 0x1000> scope(this);
  return add(callback, seconds, true, kAddPeriodic);
}

long qdgl_timer::add_alarm(qdgl_callback<int>* callback, int seconds) {
  QDGL_TRACE(qdgl_trc_entry, kAddAlarm, this, "%p, %d", static_cast<void*>(callback), seconds);
  qdgl_trc_scope<kAddAlarm, 33, 0x1000> scope(this);
  return add(callback, seconds, false, kAddAlarm);
}

long qdgl_timer::add(qdgl_callback<int>* callback, int seconds, bool periodic, uint32_t trace_id) {
  if (!callback) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  try {
    std::unique_ptr<entry> e(new entry{callback, seconds, 0, periodic, 0, false});
    qdgl_guard_hold g(rec_->guard);
    // Registered by a callback, the entry counts from its tick's time, so
    // an interval of 0 or less fires in that same tick.  Otherwise from the
    // next whole millisecond: the clock is read truncated to milliseconds,
    // and a due time counted from the truncated now could come up to 1 ms
    // before the interval has passed.
    e->due = (rec_->in_tick ? rec_->tick_now : now_ms() + 1) + static_cast<int64_t>(seconds) * 1000;
    e->id = rec_->next_id++;
    rec_->entries.push_back(e.get());
    return e.release()->id;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, trace_id, this, "In catch ERROR\n");
    exc_t::throw_w32_error(__FILE__, __LINE__, QDGL_RC_GENERAL_FAILURE);
    throw;
  }
}

bool qdgl_timer::remove(long identifier) {
  QDGL_TRACE(qdgl_trc_entry, kRemove, this, "%ld", identifier);
  qdgl_trc_scope<kRemove, 33, 0x1000> scope(this);
  try {
    qdgl_guard_hold g(rec_->guard);
    for (size_t i = 0; i < rec_->entries.size(); ++i) {
      entry* e = rec_->entries[i];
      if (e->dead || e->id != identifier) continue;
      if (rec_->in_tick) {
        // The tick may be inside this very callback: free it at the end.
        e->dead = true;
      } else {
        rec_->entries.erase(rec_->entries.begin() + static_cast<long>(i));
        delete e->callback;
        delete e;
      }
      return true;
    }
    return false;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kRemove, this, "In catch ERROR\n");
    exc_t::throw_w32_error(__FILE__, __LINE__, QDGL_RC_GENERAL_FAILURE);
    throw;
  }
}

// From a callback on the timer's thread there is nothing to wait for: the
// thread ends when the callback returns.
int qdgl_timer::terminate() {
  QDGL_TRACE(qdgl_trc_entry, kTerminate, this, "Handle=%p", static_cast<void*>(rec_.get()));
  qdgl_trc_scope<kTerminate, 33, 0x1000> scope(this);
  try {
    rec_->running = false;
    rec_->wake.post();
    if (thread_.joinable() && !on_timer_thread() && done_->wait(kStopWaitMs)) thread_.join();
    return 0;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kTerminate, this, "In catch ERROR\n");
    return static_cast<int>(QDGL_RC_GENERAL_FAILURE);
  }
}

QDGL_NAMESPACE_END
