// Shared locks and node semaphores of the platform layer over the kernel
// objects of qdwin.
//
// A process keeps one handle per semaphore value it used (g_sems), opened on
// first use: the stand-in for the handle a Windows process inherits, which
// also keeps the semaphore alive while the process may still use it.
#include "qdpl_shared.h"

#include <map>
#include <mutex>

#include "qdwin/errors.h"

namespace {

// Guards g_sems. sem_handle, qdpl_sem_shared_new and qdpl_sem_shared_delete take it, but none of
// them holds it while waiting on or posting a semaphore.
std::mutex g_sems_mutex;
// Allocated with new and not destroyed at exit, so a thread that still posts or waits while static
// objects are torn down finds a live map.
std::map<qdpl_sem_shared, qdwin::handle>* g_sems = new std::map<qdpl_sem_shared, qdwin::handle>;

// The process's handle of a value, opened when needed; null with rc set.
qdwin::handle sem_handle(qdpl_sem_shared sem, qdpl_rc* rc) {
  // Zero is not a valid semaphore value, so it is refused before the map or the kernel is asked.
  if (sem == 0) {
    *rc = QDPL_RC_INVALID_PARAMETER;
    return nullptr;
  }
  // Held over lookup, open and insert together, so two threads that use a new value at once end up
  // sharing one handle instead of opening two.
  std::lock_guard<std::mutex> lock(g_sems_mutex);
  auto it = g_sems->find(sem);
  if (it != g_sems->end()) return it->second;
  qdwin::handle h = qdwin::open_node_semaphore(sem);
  // A value with no semaphore behind it gives QDPL_RC_NOT_FOUND; other open errors give
  // QDPL_RC_FAILED. Nothing is stored, so a later call tries again.
  if (!h) {
    *rc = qdwin::get_last_error() == qdwin::ERROR_FILE_NOT_FOUND ? QDPL_RC_NOT_FOUND
                                                                 : QDPL_RC_FAILED;
    return nullptr;
  }
  g_sems->emplace(sem, h);
  return h;
}

// Both modes lead to the same work in the delete functions; the value is only checked.
bool mode_ok(int mode) { return mode == 2 || mode == 3; }

}  // namespace

extern "C" {

// With attach 1 the named mutex must exist already, else QDPL_RC_NOT_FOUND; with attach 0 it is
// created. *lock is written only on success.
qdpl_rc qdpl_lock_shared_new(qdpl_lock_shared* lock, const char* name, int attach) {
  if (!lock || !name || !*name || (attach != 0 && attach != 1)) return QDPL_RC_INVALID_PARAMETER;
  qdwin::handle h = attach ? qdwin::open_mutex(name) : qdwin::create_mutex(name, false);
  if (!h) {
    return qdwin::get_last_error() == qdwin::ERROR_FILE_NOT_FOUND ? QDPL_RC_NOT_FOUND
                                                                  : QDPL_RC_FAILED;
  }
  *lock = h;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_lock_shared_req_block(qdpl_lock_shared lock) {
  if (!lock) return QDPL_RC_INVALID_PARAMETER;
  uint32_t r = qdwin::wait(lock, qdwin::INFINITE);
  // As on Windows, an abandoned wait still gives the caller ownership: the last owner ended
  // without releasing. It must be released like a normal one, and the data it guards may be half
  // updated.
  return r == qdwin::WAIT_OBJECT_0 || r == qdwin::WAIT_ABANDONED ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_lock_shared_rel(qdpl_lock_shared lock) {
  if (!lock) return QDPL_RC_INVALID_PARAMETER;
  return qdwin::release_mutex(lock) ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_lock_shared_delete(qdpl_lock_shared lock, int mode) {
  if (!lock || !mode_ok(mode)) return QDPL_RC_INVALID_PARAMETER;
  return qdwin::close_handle(lock) ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_sem_shared_new(qdpl_sem_shared* sem, const char* name, int attach) {
  (void)name;
  // The name is ignored and attach 1 is refused: other processes reach the semaphore through its
  // value, with qdpl_sem_shared_attach or simply by using it.
  if (!sem || attach != 0) return QDPL_RC_INVALID_PARAMETER;
  uint32_t value = 0;
  qdwin::handle h = qdwin::create_node_semaphore(0, QDPL_SEM_SHARED_MAX, &value);
  if (!h) return QDPL_RC_FAILED;
  std::lock_guard<std::mutex> lock(g_sems_mutex);
  // The creator's handle goes straight into the map, so its later posts and waits find it without
  // opening the semaphore again.
  g_sems->emplace(value, h);
  *sem = value;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_sem_shared_attach(qdpl_sem_shared sem) {
  qdpl_rc rc = QDPL_RC_OK;
  return sem_handle(sem, &rc) ? QDPL_RC_OK : rc;
}

qdpl_rc qdpl_sem_shared_post(qdpl_sem_shared sem) {
  qdpl_rc rc = QDPL_RC_OK;
  qdwin::handle h = sem_handle(sem, &rc);
  if (!h) return rc;
  return qdwin::release_semaphore(h, 1) ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_sem_shared_wait_timed(qdpl_sem_shared sem, int ms) {
  qdpl_rc rc = QDPL_RC_OK;
  qdwin::handle h = sem_handle(sem, &rc);
  if (!h) return rc;
  // A negative ms waits without limit; running out of time is reported as QDPL_RC_TIMEOUT, apart
  // from real failures.
  uint32_t r = qdwin::wait(h, ms < 0 ? qdwin::INFINITE : ms);
  if (r == qdwin::WAIT_OBJECT_0) return QDPL_RC_OK;
  return r == qdwin::WAIT_TIMEOUT ? QDPL_RC_TIMEOUT : QDPL_RC_FAILED;
}

qdpl_rc qdpl_sem_shared_delete(qdpl_sem_shared sem, int mode) {
  if (sem == 0 || !mode_ok(mode)) return QDPL_RC_INVALID_PARAMETER;
  qdwin::handle h;
  {
    std::lock_guard<std::mutex> lock(g_sems_mutex);
    auto it = g_sems->find(sem);
    if (it == g_sems->end()) return QDPL_RC_NOT_FOUND;
    h = it->second;
    // The entry leaves the map before the handle is closed, so a lookup that starts later opens a
    // new handle instead of getting this one. A second delete without use in between gives
    // QDPL_RC_NOT_FOUND.
    g_sems->erase(it);
  }
  return qdwin::close_handle(h) ? QDPL_RC_OK : QDPL_RC_FAILED;
}

}  // extern "C"
