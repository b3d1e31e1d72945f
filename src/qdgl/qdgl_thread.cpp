// Threads: joinable threads with an exit code, fire-and-forget threads and
// sleep.
//
// A joinable thread is started detached; its record (function, argument,
// result and an end flag under a lock) is shared by the handles and the
// running thread and freed by whichever lets go last, so a handle may be
// closed while the thread runs on.
#include "qdgl_thread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "qdgl_trc_printf.h"
#include "qdwin/errors.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_thread_rec {
  std::atomic<int> refs{2};  // the starting handle and the thread
  qdgl_thread::function_type function = nullptr;
  void* argument = nullptr;
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;
  uint32_t result = 0;
};

namespace {

constexpr size_t kJoinableStack = 1024 * 1024;

void let_go(qdgl_thread_rec* r) {
  if (r && r->refs.fetch_sub(1) == 1) delete r;
}

// The Windows error of a failed thread start.
uint32_t start_error(int e) {
  return e == EAGAIN ? qdwin::ERROR_NOT_ENOUGH_MEMORY : qdwin::error_from_errno(e);
}

// Starts a detached thread with a stack of stack bytes running start(arg);
// 0 or the errno value.
int start_detached(size_t stack, void* (*start)(void*), void* arg) {
  pthread_attr_t a;
  int rc = pthread_attr_init(&a);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&a, stack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &a, start, arg);
  pthread_attr_destroy(&a);
  return rc;
}

void* joinable_start(void* p) {
  qdgl_thread_rec* r = static_cast<qdgl_thread_rec*>(p);
  const uint32_t result = r->function(r->argument);
  {
    std::lock_guard<std::mutex> hold(r->lock);
    r->result = result;
    r->ended = true;
  }
  r->ended_cv.notify_all();
  let_go(r);
  return nullptr;
}

}  // namespace

qdgl_thread::qdgl_thread() : handle_(nullptr), exit_code_(0), thread_id_(0) {}

qdgl_thread::qdgl_thread(const qdgl_thread& other)
    : qdgl_ban_assignment(),
      trc_base(other),
      handle_(other.handle_),
      exit_code_(other.exit_code_),
      thread_id_(other.thread_id_) {
  if (handle_) handle_->refs.fetch_add(1);
}

qdgl_thread::qdgl_thread(function_type function, void* argument)
    : trc_base(0), handle_(nullptr), exit_code_(0), thread_id_(0) {
  if (trcevents & 0x800)
    qdgl_trc_printf(qdgl_hook(0x1E), 0x14020000u, this, "%p, %p", reinterpret_cast<void*>(function),
                    argument);
  qdgl_thread_rec* r = new (std::nothrow) qdgl_thread_rec;
  if (!r) exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::ERROR_NOT_ENOUGH_MEMORY);
  r->function = function;
  r->argument = argument;
  const int rc = start_detached(kJoinableStack, joinable_start, r);
  if (rc != 0) {
    delete r;
    exc_t::throw_w32_error(__FILE__, __LINE__, start_error(rc));
  }
  handle_ = r;
  thread_id_ = reinterpret_cast<uintptr_t>(r);
}

qdgl_thread::~qdgl_thread() { let_go(handle_); }

uint32_t qdgl_thread::get_result() {
  if (handle_) throw exc_object_busy_t(__FILE__, __LINE__, "exc_object_busy");
  return exit_code_;
}

void qdgl_thread::collect() { collect(-1); }

bool qdgl_thread::collect(long ms) {
  if (!handle_) return true;
  {
    std::unique_lock<std::mutex> hold(handle_->lock);
    if (ms < 0) {
      handle_->ended_cv.wait(hold, [&] { return handle_->ended; });
    } else if (!handle_->ended_cv.wait_for(hold, std::chrono::milliseconds(ms),
                                           [&] { return handle_->ended; })) {
      return false;
    }
    exit_code_ = handle_->result;
  }
  let_go(handle_);
  handle_ = nullptr;
  return true;
}

qdgl_thread_sync::qdgl_thread_sync(function_type function, void* argument)
    : qdgl_thread(function, argument) {
  collect();
}

qdgl_thread_async::qdgl_thread_async(function_type function, void* argument)
    : qdgl_thread(function, argument) {}

void qdgl_thread_async::wait() { collect(); }

bool qdgl_thread_async::wait(long ms) { return collect(ms); }

// Fire-and-forget threads.

unsigned qdgl_pl_thread::rounded_stack_size(unsigned stack_size) {
  if (stack_size < 8192) return 8192;
  const unsigned long long pages = stack_size / 4096ull + 1;
  return static_cast<unsigned>(std::min<unsigned long long>(pages * 4096ull, 0xFFFFF000ull));
}

namespace {
struct pl_start {
  qdgl_pl_thread::function_type function;
  void* argument;
#if defined(QDGL_BUILD_CORE)
  qdpl_thread handle;
#endif
};

#if defined(QDGL_BUILD_COMPAT)
void* pl_run(void* p) {
  pl_start s = *static_cast<pl_start*>(p);
  delete static_cast<pl_start*>(p);
  s.function(s.argument);
  return nullptr;
}

// Starts the thread of s (null when it could not be had); throws the
// Windows error when no thread starts.
void pl_launch(pl_start* s, unsigned stack_size) {
  if (!s) exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::ERROR_NOT_ENOUGH_MEMORY);
  const size_t stack =
      std::max<size_t>(qdgl_pl_thread::rounded_stack_size(stack_size), qdgl_min_stack_size);
  const int rc = start_detached(stack, pl_run, s);
  if (rc != 0) {
    delete s;
    exc_t::throw_w32_error(__FILE__, __LINE__, start_error(rc));
  }
}
#else
// Runs on the new thread: releases the platform's handle (the thread is then
// detached and its resources go when it ends), then runs the function.
void pl_run(void* p) {
  pl_start s = *static_cast<pl_start*>(p);
  delete static_cast<pl_start*>(p);
  qdpl_thread_delete(s.handle);
  s.function(s.argument);
}

// Starts the thread of s (null when it could not be had); throws the
// platform's code when no thread starts.
void pl_launch(pl_start* s, unsigned stack_size) {
  if (!s) exc_t::throw_qdpl_error(__FILE__, __LINE__, QDPL_RC_NO_MEMORY);
  s->handle = nullptr;
  const int stack = static_cast<int>(std::min<unsigned>(stack_size, 0x7FFFFFFFu));
  // The platform stores the handle before the thread runs, so pl_run finds it.
  const qdpl_rc rc = qdpl_thread_new(&s->handle, stack, s, pl_run);
  if (rc != 0) {
    delete s;
    exc_t::throw_qdpl_error(__FILE__, __LINE__, rc);
  }
}
#endif
}  // namespace

qdgl_pl_thread::qdgl_pl_thread(function_type function, void* argument, unsigned stack_size) {
  pl_start* s = new (std::nothrow) pl_start;
  if (s) {
    s->function = function;
    s->argument = argument;
  }
  pl_launch(s, stack_size);
}

qdgl_pl_thread::~qdgl_pl_thread() {}

#if defined(QDGL_BUILD_COMPAT)
void qdgl_sleep(int ms) {
  if (ms < 0) {
    for (;;) pause();
  }
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}
#endif

QDGL_NAMESPACE_END
