// Turning trace off (closing the buffer and waking its keeper) and
// emptying the record area.
#include <cstring>

#include "qdwin/kobj.h"
#include "trc_internal.h"

using trc::attachment;
using trc::state;

// Both calls take the process lock, attach where needed, then take the buffer mutex and change the
// header only while holding it. trcOff signals the keeper, marks the header closed and detaches.
// trcClear leaves the buffer on and puts the empty record back in memory and file.
extern "C" int trcOff(int key) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  if (!trc::attach_locked(key, 0, nullptr)) {
    trcErrno = TRC_ENOENT;
    return -1;
  }
  if (!trc::sem_take()) return -1;
  trcHeader* h = trcPtr;
  trc::set_shared_flags(0);
  // The keeper waits on an event of its own; a missing event is no failure.
  int32_t keeper = trc::load_keeper_pid(h);
  if (keeper > 0) {
    qdwin::handle ev = qdwin::open_event(trc::keeper_event_name(keeper).c_str());
    if (ev) {
      qdwin::set_event(ev);
      qdwin::close_handle(ev);
    }
  }
  trc::close_header(h);
  trc::detach_locked();
  return 0;
}

extern "C" int trcClear(int key) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  attachment& a = state();
  bool attached_here = false;
  if (!trcPtr) {
    if (!trc::attach_locked(key, 0, nullptr)) return -1;
    attached_here = true;
  }
  if (!trc::sem_take()) {
    // Saved because the detach must not hide why the mutex could not be taken.
    int err = trcErrno;
    if (attached_here) trc::detach_locked();
    trcErrno = err;
    return -1;
  }
  trcHeader* h = trcPtr;
  int fail = 0;
  if (h->closed)
    fail = TRC_ENOENT;
  else if (h->flags & TRC_FLAG_NATIVE)
    fail = TRC_EINVAL;
  if (fail) {
    // A closed buffer is let go even if the process was attached before this call; an open one it
    // already had stays attached.
    if (attached_here || h->closed)
      trc::detach_locked();
    else
      trc::sem_release();
    trcErrno = fail;
    return -1;
  }
  unsigned char empty[12];
  trc::empty_records(empty);
  h->write_offset = TRC_EMPTY_RECORD;
  if (h->flags & TRC_FLAG_MEMORY) std::memcpy(trcBufferPtr, empty, sizeof empty);
  if ((h->flags & TRC_FLAG_FILE) && a.file >= 0) {
    trc::file_write_at(a.file, TRC_HEADER_SIZE, empty, sizeof empty);
    trcFileFlush(a.file);
  }
  if (attached_here)
    trc::detach_locked();
  else
    trc::sem_release();
  return 0;
}
