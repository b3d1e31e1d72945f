// gvk_quit: drops every group record, closes the session and deletes the
// lock.
#include "gvk_internal.h"

// Ends the library's session and returns 0 at once if none is open; the lock is released before it
// is deleted, and deinitialize raises the ends count by which gvk_relock notices a quit made
// inside a callback.
int32_t gvk_quit(void) {
  const uint32_t id = ID_QUIT;
  gvk_trace_entry(id);
  if (!qdpl_big_lock || !gvk_lock(id)) return gvk_trace_exit(id, initialized() ? GVK_FAILED : 0);
  if (!initialized()) {
    gvk_unlock(id);
    return gvk_trace_exit(id, 0);
  }
  int32_t result = 0;
  free_all_groups();
  qdpl_rc rc = qdgs_os().session_delete(supplicant.session);
  if (rc != 0) {
    gvk_log(0x0332001F, "rc from qdpl_session_delete(qdpl_big_lock) is %d\n", static_cast<int>(rc));
    result = GVK_SHUTDOWN_FAILED;
  }
  deinitialize();
  gvk_unlock(id);
  // The global is cleared before the deletion, so a call that starts now finds no lock and reports
  // GVK_NOT_INITIALIZED.
  qdpl_lock lock = qdpl_big_lock;
  qdpl_big_lock = nullptr;
  rc = qdgs_os().lock_delete(lock);
  if (rc != 0 && result == 0) {
    gvk_log(0x0332001F, "rc from qdpl_lock_private_delete(qdpl_big_lock) is %d\n",
            static_cast<int>(rc));
    result = GVK_SHUTDOWN_FAILED;
  }
  return gvk_trace_exit(id, result);
}
