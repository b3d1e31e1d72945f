// Watcher of one child process.
#include "ChildExitWatcher.h"

#include <mutex>

#include "SigChildren.h"
#include "qdgsd_child_wait_os.h"

// Lets one thread per watcher wait for a child process to end and brings the exit code to the main
// thread through the dispatcher. The constructor fills a shared state and starts the thread; the
// thread stores the code there and posts, and HandleInput reads it back. Watcher and thread each
// hold that state by shared pointer, so its lock outlives whichever of them ends first. Process
// calls go through a table that can be replaced and reset.
qdgsd_child_wait_os_calls& qdgsd_child_wait_os() {
  static qdgsd_child_wait_os_calls calls;
  return calls;
}

void qdgsd_child_wait_reset_os() { qdgsd_child_wait_os() = qdgsd_child_wait_os_calls{}; }

struct ChildExitWatcher::Shared {
  std::mutex lock;
  ChildExitWatcher* watcher;  // null once the watcher is gone
  // Closed by the thread, or by the destructor when no thread started; null afterwards.
  qdwin::process_handle process;
  int32_t exitCode = 0;
};

namespace {

// Carries the shared pointer through the thread's void* argument. WatchChild deletes it, or the
// constructor when the start fails.
struct ThreadArgument {
  std::shared_ptr<ChildExitWatcher::Shared> shared;
};

void WatchChild(void* argument) {
  auto* arg = static_cast<ThreadArgument*>(argument);
  std::shared_ptr<ChildExitWatcher::Shared> shared = std::move(arg->shared);
  delete arg;
  uint32_t code = 0;
  // Waits without the lock; holding it would block the destructor until the child ends.
  if (qdgsd_child_wait_os().waitProcess(shared->process, -1) != qdwin::WAIT_OBJECT_0 ||
      !qdgsd_child_wait_os().exitCode(shared->process, &code)) {
    code = static_cast<uint32_t>(-1);
  }
  qdgsd_child_wait_os().closeProcess(shared->process);
  std::lock_guard<std::mutex> hold(shared->lock);
  shared->process = nullptr;
  if (shared->watcher) {
    shared->exitCode = static_cast<int32_t>(code);
    // Posts under the lock, so the destructor cannot get past clearing the pointer while Post
    // still uses the watcher.
    gDispatchControl->Post(shared->watcher);
  }
}

}  // namespace

ChildExitWatcher::ChildExitWatcher(pid_t pid, qdwin::process_handle process)
    : pid_(pid), shared_(std::make_shared<Shared>()) {
  shared_->watcher = this;
  shared_->process = process;
  auto* arg = new ThreadArgument{shared_};
  qdpl_thread thread = nullptr;
  qdpl_rc rc = qdpl_thread_new(&thread, QDPL_MIN_STACK, arg, WatchChild);
  if (rc != QDPL_RC_OK) {
    delete arg;
    startError_ = rc;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to create thread! - qdpl_rc is " << static_cast<long>(rc)
                 << endl;
    return;
  }
  threadId_ = reinterpret_cast<uintptr_t>(thread);
  qdpl_thread_delete(thread);  // the thread runs on by itself
}

ChildExitWatcher::~ChildExitWatcher() {
  std::lock_guard<std::mutex> hold(shared_->lock);
  shared_->watcher = nullptr;
  // No thread ever took the handle.
  if (!Started() && shared_->process) {
    qdgsd_child_wait_os().closeProcess(shared_->process);
    shared_->process = nullptr;
  }
}

void ChildExitWatcher::HandleInput() {
  pid_t pid = pid_;
  int32_t code;
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    code = shared_->exitCode;
  }
  TSigChildren* record = gDispatchControl->Children()->Locate(pid);
  if (record == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "No TSigChildren for pid ["
                 << static_cast<int>(pid) << "] with result [" << static_cast<int>(code) << "]"
                 << endl;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Calling TSigChildren ["
               << static_cast<const void*>(record) << "] for pid [" << static_cast<int>(pid)
               << "] with result [" << static_cast<int>(code) << "]" << endl;
  // The record's owner may delete this watcher here: use locals only.
  record->ChildFinished(code, 0);
  delete record;
}

void ChildExitWatcher::WriteData(TraceStream& ts) {
  ts << "ChildExitWatcher[pid " << static_cast<int>(pid_) << "]";
}
