// The task doer: work items run in order on a worker thread of its own.
//
// Everything the worker touches lives in a record that the worker and the
// doer share, so a doer destroyed by one of its own work items leaves the
// worker a valid record to finish with.
#include "qdgl_task_doer.h"

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include "qdgl_sync.h"
#include "qdgl_trc_text.h"
#include "qdgl_worker_os.h"
#include "qdwin/errors.h"
#include "qdwin/process.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kCtor = 0x14220100u;
constexpr uint32_t kDtor = 0x14220200u;
constexpr uint32_t kAddTask = 0x14220300u;
constexpr uint32_t kRun = 0x14220400u;
constexpr uint32_t kSuspend = 0x14220500u;
constexpr uint32_t kTerminate = 0x14220600u;
constexpr uint32_t kWorker = 0x14220700u;

}  // namespace

struct qdgl_task_doer_rec {
  explicit qdgl_task_doer_rec(bool start)
      : state(start ? qdgl_task_doer::running : qdgl_task_doer::suspended),
        resumed(start ? qdgl_sync_sema::state_set : qdgl_sync_sema::state_reset) {}
  ~qdgl_task_doer_rec() {
    for (qdgl_task_message_base* m : queue) delete m;
  }

  std::atomic<int> state;
  qdgl_guard guard;                // protects queue
  qdgl_sync_sema_private wake;     // posted by add_task and terminate
  qdgl_sync_sema_private resumed;  // set unless suspended
  std::deque<qdgl_task_message_base*> queue;
  std::atomic<bool> abandoned{false};  // the doer was destroyed by a work item
  std::thread::id worker;
};

namespace {

// Holds the worker while the doer is suspended; false once it is terminated.
bool wait_resumed(qdgl_task_doer_rec& r) {
  for (;;) {
    const int s = r.state.load();
    if (s == qdgl_task_doer::terminated) return false;
    if (s != qdgl_task_doer::suspended) return true;
    r.resumed.wait();
  }
}

void work(qdgl_task_doer_rec& r) {
  QDGL_TRACE(qdgl_trc_detail3, kWorker, &r, "Thread Started with ID:%d\n",
             static_cast<int>(qdwin::current_thread_id()));
  std::deque<qdgl_task_message_base*> batch;
  bool running = false;  // the front of the batch is running
  try {
    while (r.state.load() != qdgl_task_doer::terminated) {
      r.wake.wait();
      r.wake.reset();
      if (!wait_resumed(r)) break;
      {
        qdgl_guard_hold g(r.guard);
        batch.swap(r.queue);
      }
      while (!batch.empty()) {
        if (r.abandoned.load() || !wait_resumed(r)) break;
        running = true;
        batch.front()->run();
        running = false;
        delete batch.front();
        batch.pop_front();
      }
      if (!batch.empty()) break;
    }
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kWorker, &r, "In catch ERROR\n");
    // The item that threw is done with; the ones after it are not run.
    if (running) {
      delete batch.front();
      batch.pop_front();
    }
  }
  // Items taken but not run go back to the queue for the doer's destructor,
  // unless the doer is already gone.
  if (r.abandoned.load()) {
    for (qdgl_task_message_base* m : batch) delete m;
  } else if (!batch.empty()) {
    qdgl_guard_hold g(r.guard);
    r.queue.insert(r.queue.begin(), batch.begin(), batch.end());
  }
}

}  // namespace

qdgl_task_message_base::~qdgl_task_message_base() = default;

qdgl_task_doer::qdgl_task_doer(int stack_size, int start)
    : rec_(std::make_shared<qdgl_task_doer_rec>(start != 0)),
      done_(std::make_shared<qdgl_worker_done>()) {
  QDGL_TRACE(qdgl_trc_entry, kCtor, this, "%d, %d", stack_size, start);
  qdgl_trc_scope<kCtor, 33, 0x1000> scope(this);
  rec_->wake.reset();
  try {
    qdgl_worker_launch<qdgl_task_doer_rec, work>(&thread_, rec_, done_, kCtor, this);
  } catch (...) {
    rec_->state = terminated;
    throw;
  }
  rec_->worker = thread_.get_id();
}

qdgl_task_doer::~qdgl_task_doer() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kDtor, this);
  qdgl_trc_scope<kDtor, 33, 0x1000> scope(this);
  if (rec_->state.load() != terminated) terminate();
  if (thread_.joinable()) {
    if (on_worker()) {
      // Destroyed by a work item: the worker ends when that item returns.
      rec_->abandoned = true;
      qdgl_worker_orphan(std::move(thread_), done_);
    } else {
      thread_.join();
    }
  }
  qdgl_guard_hold g(rec_->guard);
  if (!rec_->queue.empty()) {
    QDGL_TRACE(qdgl_trc_error, kDtor, this, "In destructor there %d messags to be executed\n",
               static_cast<int>(rec_->queue.size()));
    for (qdgl_task_message_base* m : rec_->queue) delete m;
    rec_->queue.clear();
  }
}

bool qdgl_task_doer::on_worker() const { return std::this_thread::get_id() == rec_->worker; }

void qdgl_task_doer::add_task(const qdgl_task_message_base& message) {
  QDGL_TRACE_POINT(qdgl_trc_entry, kAddTask, this);
  qdgl_trc_scope<kAddTask, 33, 0x1000> scope(this);
  try {
    std::unique_ptr<qdgl_task_message_base> copy(message.clone());
    if (!copy) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
    {
      qdgl_guard_hold g(rec_->guard);
      rec_->queue.push_back(copy.get());
      copy.release();
    }
    rec_->wake.post();
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kAddTask, this, "In catch ERROR\n");
    exc_t::throw_w32_error(__FILE__, __LINE__, QDGL_RC_GENERAL_FAILURE);
  }
}

namespace {

// run() and suspend(): lets the worker go on, or holds it between items.
// The Windows error of a stopped worker, or 0.
int set_suspended(qdgl_task_doer_rec& r, bool suspend, uint32_t id, const void* self) {
  try {
    if (r.state.load() == qdgl_task_doer::terminated) {
      char text[512];
      QDGL_TRACE(qdgl_trc_error, id, self,
                 suspend ? "ERROR SuspendThread rc=%d\n%s" : "ERROR ResumeThread rc=%d\n%s",
                 static_cast<int>(qdwin::ERROR_INVALID_HANDLE),
                 qdgl_error_text(qdwin::ERROR_INVALID_HANDLE, text, sizeof text));
      return qdwin::ERROR_INVALID_HANDLE;
    }
    if (suspend) {
      r.resumed.reset();
      r.state = qdgl_task_doer::suspended;
    } else {
      r.state = qdgl_task_doer::running;
      r.resumed.post();
    }
    return 0;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, id, self, "In catch ERROR\n");
    return static_cast<int>(QDGL_RC_GENERAL_FAILURE);
  }
}

}  // namespace

int qdgl_task_doer::run() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kRun, this);
  qdgl_trc_scope<kRun, 33, 0x1000> scope(this);
  return set_suspended(*rec_, false, kRun, this);
}

int qdgl_task_doer::suspend() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kSuspend, this);
  qdgl_trc_scope<kSuspend, 33, 0x1000> scope(this);
  return set_suspended(*rec_, true, kSuspend, this);
}

// Called from a work item, the worker cannot be waited for: it ends once
// the item returns.  A suspended worker is released to end.
int qdgl_task_doer::terminate() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kTerminate, this);
  qdgl_trc_scope<kTerminate, 33, 0x1000> scope(this);
  try {
    rec_->state = terminated;
    rec_->wake.post();
    rec_->resumed.post();
    if (thread_.joinable() && !on_worker()) thread_.join();
    return 0;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kTerminate, this, "In catch ERROR\n");
    return static_cast<int>(QDGL_RC_GENERAL_FAILURE);
  }
}

qdgl_task_doer::STATE qdgl_task_doer::get_state() const {
  return static_cast<STATE>(rec_->state.load());
}

QDGL_NAMESPACE_END
