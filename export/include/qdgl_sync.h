// qdgl_sync.h: locks, semaphores, monitors and guards.
//
// Thin wrappers over the node's kernel objects (qdwin/kobj.h):
//   - qdgl_sync_lock_private / qdgl_sync_lock_shared: an unnamed / named
//     mutex, recursive (the holder may request again and must release as
//     often);
//   - qdgl_sync_sema_private / qdgl_sync_sema_shared: an unnamed / named
//     manual-reset event (a wait does not clear it; once posted every wait
//     returns at once until reset());
//   - qdgl_sync_monitor: holds a lock for a block and turns an abandoned lock
//     into exc_owner_died_t; qdgl_sync_unlock_monitor lets go of a held lock
//     for a block;
//   - qdgl_guard (compatibility build): a critical section of the process.
// Named objects take the caller's names unchanged (the kernel-object layer
// puts them into the node's namespace) and are how processes meet.
//
// Failures: creating, opening, posting, resetting or waiting that fails
// throws the system error (exc_t::throw_w32_error of the last Windows error);
// releasing a mutex the caller does not hold throws the system error of
// ERROR_NOT_OWNER.  Creating a named object with qdgl_action_create when it
// exists throws exc_already_exists_t ("exc_already_exists").  Wait outcomes
// an object cannot produce throw exc_should_not_execute_t.
//
// Threads: any object may be used from any thread (and, when named, from any
// process); the kernel object does all locking.  A lock's stored wait result
// is per object, meaningful right after the caller's own request.
#pragma once

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdwin/kobj.h"

#if defined(QDGL_BUILD_COMPAT)
#include <mutex>
#endif

QDGL_NAMESPACE_BEGIN

// What a named object's constructor does: bit 0 create, bit 1 accept an
// existing object.  Without bit 0 the object is only opened.
enum qdgl_action_indicator {
  qdgl_action_create = 1,          // create; fail when it exists
  qdgl_action_open = 2,            // open an existing object
  qdgl_action_create_or_open = 3,  // create, or open when it exists
};

// Result of a wait.
enum qdgl_wait_error_indicator {
  qdgl_wait_acquired = 0,
  qdgl_wait_timed_out = 1,
  qdgl_wait_owner_died = 2,  // acquired; the previous owner ended holding it
  qdgl_wait_failed = 3,
};

class qdgl_sync : qdgl_ban_copy_and_assignment {
 public:
  virtual ~qdgl_sync();
};

// Owns one kernel-object handle; the destructor closes it.
class qdgl_sync_imp : public qdgl_sync {
 public:
  ~qdgl_sync_imp() override;

 protected:
  explicit qdgl_sync_imp(qdwin::handle h) : handle_(h) {}
  qdwin::handle handle_;
};

class qdgl_sync_lock : public qdgl_sync_imp {
 public:
  ~qdgl_sync_lock() override;
  // Waits without a time limit.  Stores 0 when acquired, 2 when acquired
  // from an owner that died (the caller holds it), 3 and throws on failure.
  virtual void request();
  // The same with a time limit in ms (negative: none); 1 on timeout.
  // Returns the stored result.
  virtual qdgl_wait_error_indicator request(long ms);
  virtual void release();

 protected:
  explicit qdgl_sync_lock(qdwin::handle h) : qdgl_sync_imp(h), wait_error_(qdgl_wait_acquired) {}
  virtual qdgl_wait_error_indicator get_wait_error() const;

 private:
  friend class qdgl_sync_monitor;
  friend class qdgl_sync_unlock_monitor;
  qdgl_wait_error_indicator wait_error_;
};

// An unnamed mutex that nobody owns.
class qdgl_sync_lock_private : public qdgl_sync_lock {
 public:
  qdgl_sync_lock_private();
};

// A named mutex: created (not owned) with bit 0 of the action, else opened.
class qdgl_sync_lock_shared : public qdgl_sync_lock {
 public:
  qdgl_sync_lock_shared(const char* name, qdgl_action_indicator action);
};

// A manual-reset event.
class qdgl_sync_sema : public qdgl_sync_imp {
 public:
  enum state_indicator { state_reset = 0, state_set = 1 };

  ~qdgl_sync_sema() override;
  virtual void post();
  virtual void reset();
  // 0 when signalled, 1 on timeout (ms negative: no time limit).
  virtual qdgl_wait_error_indicator wait(long ms);
  // Waits without a time limit until signalled.
  virtual void wait();

 protected:
  explicit qdgl_sync_sema(qdwin::handle h) : qdgl_sync_imp(h) {}
};

class qdgl_sync_sema_private : public qdgl_sync_sema {
 public:
  explicit qdgl_sync_sema_private(state_indicator s = state_reset);
};

// A named event, signalled from the start when s is set and it is new (an
// existing event keeps its state).
class qdgl_sync_sema_shared : public qdgl_sync_sema {
 public:
  qdgl_sync_sema_shared(const char* name, qdgl_action_indicator action,
                        state_indicator s = state_reset);
};

// Holds a lock for its lifetime.  An abandoned lock is released at once and
// reported as exc_owner_died_t ("exc_owner_died"); the timed form throws
// exc_timeout_t ("exc_timeout") without holding the lock.  The destructor
// releases; a release failure is thrown unless another exception is already
// unwinding the stack.
class qdgl_sync_monitor {
 public:
  explicit qdgl_sync_monitor(qdgl_sync_lock& l);
  qdgl_sync_monitor(qdgl_sync_lock& l, long ms);
  qdgl_sync_monitor(const qdgl_sync_monitor&) = delete;
  qdgl_sync_monitor& operator=(const qdgl_sync_monitor&) = delete;
  ~qdgl_sync_monitor() noexcept(false);

 private:
  qdgl_sync_lock& lock_;
  int unwinding_;  // exceptions in flight at construction
};

// Releases a held lock for its lifetime and requests it again at the end.
// When the lock was abandoned meanwhile, the destructor releases it and
// throws exc_owner_died_t; when another exception is already unwinding the
// stack it throws nothing and keeps the lock held (for the enclosing
// monitor to release), leaving result 2 in the lock.
class qdgl_sync_unlock_monitor {
 public:
  explicit qdgl_sync_unlock_monitor(qdgl_sync_lock& l);
  qdgl_sync_unlock_monitor(const qdgl_sync_unlock_monitor&) = delete;
  qdgl_sync_unlock_monitor& operator=(const qdgl_sync_unlock_monitor&) = delete;
  ~qdgl_sync_unlock_monitor() noexcept(false);

 private:
  qdgl_sync_lock& lock_;
  int unwinding_;
};

#if defined(QDGL_BUILD_COMPAT)
// A critical section of the process: recursive within one thread, no time
// limit, no failure reported.
class qdgl_guard : qdgl_ban_copy_and_assignment {
 public:
  qdgl_guard() = default;
  void enterCriticalRegion() { m_.lock(); }
  void leaveCriticalRegion() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};
#endif

QDGL_NAMESPACE_END
