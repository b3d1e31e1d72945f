// Locks, semaphores and monitors over the node's kernel objects.
#include "qdgl_sync.h"

#include <exception>

#include "qdgl_sync_os.h"
#include "qdwin/errors.h"

QDGL_NAMESPACE_BEGIN

namespace {

qdgl_sync_os_calls real_calls() {
  return {
      [](const char* n, bool o, bool* e) { return qdwin::create_mutex(n, o, e); },
      qdwin::open_mutex,
      qdwin::release_mutex,
      [](const char* n, bool m, bool s, bool* e) { return qdwin::create_event(n, m, s, e); },
      qdwin::open_event,
      qdwin::set_event,
      qdwin::reset_event,
      qdwin::wait,
      qdwin::close_handle,
  };
}

// Throws the calling thread's last Windows error.  A failure that left no
// error number is still thrown (as ERROR_GEN_FAILURE), never taken for
// success.
[[noreturn]] void throw_system_error(const char* file, int line) {
  uint32_t e = qdwin::get_last_error();
  if (e == 0) e = qdwin::ERROR_GEN_FAILURE;
  exc_t::throw_w32_error(file, line, e);
  throw exc_should_not_execute_t(file, line, "exc_should_not_execute");
}

[[noreturn]] void throw_should_not_execute(const char* file, int line) {
  throw exc_should_not_execute_t(file, line, "exc_should_not_execute");
}

[[noreturn]] void throw_owner_died(const char* file, int line) {
  throw exc_owner_died_t(file, line, "exc_owner_died");
}

// Creates (bit 0 of the action) or opens a named object.  The create call
// reports whether the object existed; without bit 1 that is an error.
template <class Create, class Open>
qdwin::handle make_named(qdgl_action_indicator action, Create create, Open open) {
  qdwin::handle h;
  if (action & qdgl_action_create) {
    bool existed = false;
    h = create(&existed);
    if (!h) throw_system_error(__FILE__, __LINE__);
    if (existed && !(action & qdgl_action_open)) {
      qdgl_sync_os().close_handle(h);
      throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
    }
    return h;
  }
  h = open();
  if (!h) throw_system_error(__FILE__, __LINE__);
  return h;
}

qdwin::handle new_private_mutex() {
  qdwin::handle h = qdgl_sync_os().create_mutex(nullptr, false, nullptr);
  if (!h) throw_system_error(__FILE__, __LINE__);
  return h;
}

qdwin::handle new_private_event(bool signalled) {
  qdwin::handle h = qdgl_sync_os().create_event(nullptr, true, signalled, nullptr);
  if (!h) throw_system_error(__FILE__, __LINE__);
  return h;
}

// Waits on a mutex or an event and returns the result.  An untimed wait
// cannot time out and an event cannot be abandoned: such outcomes, like a
// failed wait, set `result` to 3 before throwing, so that a lock keeps the
// failure as its last result.
qdgl_wait_error_indicator wait_on(qdwin::handle h, long ms, bool mutex,
                                  qdgl_wait_error_indicator& result) {
  switch (qdgl_sync_os().wait(h, ms)) {
    case qdwin::WAIT_OBJECT_0: return qdgl_wait_acquired;
    case qdwin::WAIT_TIMEOUT:
      if (ms != qdwin::INFINITE) return qdgl_wait_timed_out;
      break;
    case qdwin::WAIT_ABANDONED:
      if (mutex) return qdgl_wait_owner_died;
      break;
    case qdwin::WAIT_FAILED: result = qdgl_wait_failed; throw_system_error(__FILE__, __LINE__);
    default: break;
  }
  result = qdgl_wait_failed;
  throw_should_not_execute(__FILE__, __LINE__);
}

// Whether more exceptions are in flight now than when a monitor was made.
bool unwinding_since(int at_construction) { return std::uncaught_exceptions() > at_construction; }

}  // namespace

qdgl_sync_os_calls& qdgl_sync_os() {
  static qdgl_sync_os_calls calls = real_calls();
  return calls;
}

void qdgl_sync_reset_os() { qdgl_sync_os() = real_calls(); }

qdgl_sync::~qdgl_sync() = default;

qdgl_sync_imp::~qdgl_sync_imp() {
  if (handle_) qdgl_sync_os().close_handle(handle_);
}

// Locks.

qdgl_sync_lock::~qdgl_sync_lock() = default;

void qdgl_sync_lock::request() {
  wait_error_ = wait_on(handle_, qdwin::INFINITE, true, wait_error_);
}

qdgl_wait_error_indicator qdgl_sync_lock::request(long ms) {
  wait_error_ = wait_on(handle_, ms, true, wait_error_);
  return wait_error_;
}

void qdgl_sync_lock::release() {
  if (!qdgl_sync_os().release_mutex(handle_)) throw_system_error(__FILE__, __LINE__);
}

qdgl_wait_error_indicator qdgl_sync_lock::get_wait_error() const { return wait_error_; }

qdgl_sync_lock_private::qdgl_sync_lock_private() : qdgl_sync_lock(new_private_mutex()) {}

qdgl_sync_lock_shared::qdgl_sync_lock_shared(const char* name, qdgl_action_indicator action)
    : qdgl_sync_lock(make_named(
          action,
          [name](bool* existed) { return qdgl_sync_os().create_mutex(name, false, existed); },
          [name] { return qdgl_sync_os().open_mutex(name); })) {}

// Semaphores.

qdgl_sync_sema::~qdgl_sync_sema() = default;

void qdgl_sync_sema::post() {
  if (!qdgl_sync_os().set_event(handle_)) throw_system_error(__FILE__, __LINE__);
}

void qdgl_sync_sema::reset() {
  if (!qdgl_sync_os().reset_event(handle_)) throw_system_error(__FILE__, __LINE__);
}

qdgl_wait_error_indicator qdgl_sync_sema::wait(long ms) {
  qdgl_wait_error_indicator result = qdgl_wait_acquired;
  return wait_on(handle_, ms, false, result);
}

void qdgl_sync_sema::wait() {
  qdgl_wait_error_indicator result = qdgl_wait_acquired;
  wait_on(handle_, qdwin::INFINITE, false, result);
}

qdgl_sync_sema_private::qdgl_sync_sema_private(state_indicator s)
    : qdgl_sync_sema(new_private_event(s == state_set)) {}

qdgl_sync_sema_shared::qdgl_sync_sema_shared(const char* name, qdgl_action_indicator action,
                                             state_indicator s)
    : qdgl_sync_sema(make_named(
          action,
          [name, s](bool* existed) {
            return qdgl_sync_os().create_event(name, true, s == state_set, existed);
          },
          [name] { return qdgl_sync_os().open_event(name); })) {}

// Monitors.

qdgl_sync_monitor::qdgl_sync_monitor(qdgl_sync_lock& l)
    : lock_(l), unwinding_(std::uncaught_exceptions()) {
  l.request();
  if (l.get_wait_error() == qdgl_wait_owner_died) {
    l.release();
    throw_owner_died(__FILE__, __LINE__);
  }
}

qdgl_sync_monitor::qdgl_sync_monitor(qdgl_sync_lock& l, long ms)
    : lock_(l), unwinding_(std::uncaught_exceptions()) {
  switch (l.request(ms)) {
    case qdgl_wait_timed_out: throw exc_timeout_t(__FILE__, __LINE__, "exc_timeout");
    case qdgl_wait_owner_died: l.release(); throw_owner_died(__FILE__, __LINE__);
    default: break;
  }
}

// A release failure while another exception unwinds the stack (for example
// after an unlock monitor reported an abandoned lock and let go of it) is
// dropped: throwing now would end the process.
qdgl_sync_monitor::~qdgl_sync_monitor() noexcept(false) {
  if (!unwinding_since(unwinding_)) {
    lock_.release();
    return;
  }
  try {
    lock_.release();
  } catch (const exc_t&) {}
}

qdgl_sync_unlock_monitor::qdgl_sync_unlock_monitor(qdgl_sync_lock& l)
    : lock_(l), unwinding_(std::uncaught_exceptions()) {
  l.release();
}

qdgl_sync_unlock_monitor::~qdgl_sync_unlock_monitor() noexcept(false) {
  if (!unwinding_since(unwinding_)) {
    lock_.request();
    if (lock_.get_wait_error() == qdgl_wait_owner_died) {
      lock_.release();
      throw_owner_died(__FILE__, __LINE__);
    }
    return;
  }
  // Unwinding: keep the lock held for the enclosing monitor and leave the
  // abandoned state (result 2) in the lock rather than throw a second time.
  try {
    lock_.request();
  } catch (const exc_t&) {}
}

QDGL_NAMESPACE_END
