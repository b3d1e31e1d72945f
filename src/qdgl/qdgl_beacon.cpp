// Beacons (named mutexes held for a process's life) and the wrapper of the
// platform layer's private semaphore (core build).
#include "qdgl_beacon.h"

#include <limits.h>

#include "qdgl_pl_sema_os.h"

QDGL_NAMESPACE_BEGIN

namespace {

qdgl_pl_sema_os_calls real_calls() {
  return {qdpl_sem_private_new, qdpl_sem_private_post, qdpl_sem_private_wait,
          qdpl_sem_private_wait_timed, qdpl_sem_private_delete};
}

}  // namespace

qdgl_pl_sema_os_calls& qdgl_pl_sema_os() {
  static qdgl_pl_sema_os_calls calls = real_calls();
  return calls;
}

void qdgl_pl_sema_reset_os() { qdgl_pl_sema_os() = real_calls(); }

// Beacons.

// Nobody else can own a mutex that was just created except a waiter passing
// through it, so taking it without a time limit cannot hang and never
// fails spuriously.
qdgl_beacon::qdgl_beacon(const char* name) : qdgl_sync_lock_shared(name, qdgl_action_create) {
  request();
}

qdgl_beacon::~qdgl_beacon() {
  try {
    release();
  } catch (const exc_t&) {}
}

void qdgl_beacon::wait(const char* name) {
  try {
    qdgl_sync_lock_shared lock(name, qdgl_action_open);
    qdgl_sync_monitor hold(lock);
  } catch (const exc_does_not_exist_t&) {
  } catch (const exc_owner_died_t&) {}
}

int qdgl_beacon::wait(const char* name, long milliseconds) {
  try {
    qdgl_sync_lock_shared lock(name, qdgl_action_open);
    qdgl_sync_monitor hold(lock, milliseconds);
  } catch (const exc_does_not_exist_t&) {
  } catch (const exc_owner_died_t&) {
  } catch (const exc_timeout_t&) {
    return 1;
  }
  return 0;
}

// Platform semaphores.

qdgl_pl_sync_sema::qdgl_pl_sync_sema() : handle_(nullptr), waited_(0) {
  exc_t::throw_qdpl_error(__FILE__, __LINE__, qdgl_pl_sema_os().create(&handle_));
}

qdgl_pl_sync_sema::~qdgl_pl_sync_sema() noexcept(false) {
  exc_t::throw_qdpl_error(__FILE__, __LINE__, qdgl_pl_sema_os().destroy(handle_));
}

void qdgl_pl_sync_sema::post() {
  if (waited_.load() == 0) return;
  exc_t::throw_qdpl_error(__FILE__, __LINE__, qdgl_pl_sema_os().post(handle_));
  waited_ = 0;
}

void qdgl_pl_sync_sema::begin_wait() {
  uint32_t idle = 0;
  if (!waited_.compare_exchange_strong(idle, 1))
    throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

void qdgl_pl_sync_sema::wait() {
  begin_wait();
  const qdpl_rc rc = qdgl_pl_sema_os().wait(handle_);
  waited_ = 0;
  exc_t::throw_qdpl_error(__FILE__, __LINE__, rc);
}

unsigned long qdgl_pl_sync_sema::wait(unsigned long milliseconds) {
  begin_wait();
  const int ms =
      milliseconds > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
  const qdpl_rc rc = qdgl_pl_sema_os().wait_timed(handle_, ms);
  waited_ = 0;
  if (rc == QDPL_RC_TIMEOUT) return rc;
  exc_t::throw_qdpl_error(__FILE__, __LINE__, rc);
  return 0;
}

QDGL_NAMESPACE_END
