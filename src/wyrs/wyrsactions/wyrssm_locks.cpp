// wyrssm_locks.cpp: the group entry locks (see the state table in
// wyrssm_entry.h).  Each test of a wait state and the taking of the lock
// happen in one hold of the entry's mutex, so a local and a remote locker
// never both pass.
#include <chrono>

#include "wyrssm_entry.h"
#include "wyrssm_os.h"
#include "wyrssm_trace.h"

namespace {

// Keeps local work and protocols run for other nodes off the same group entry, using two flags and
// an owner in state->locked_by. Each side waits for the flag the other side clears: the local lock
// waits for protocols_allowed and clears mscs_free, while the node lock waits for mscs_free and
// clears protocols_allowed. Unlocking sets the flag again and wakes the waiters on the entry's
// condition variable. Functions that take a name hold a reference for the length of the call;
// those that take a pointer rely on the caller's.
bool in_sync(wyrssm_entry* e) {
  wyrssm_table_guard hold;
  return e->state != nullptr;
}

// The named entry with a reference, when it is in sync; else null (traced).
wyrssm_entry* synced_entry(const char* name) {
  wyrssm_entry* e = wyrssm_get_entry(name);
  if (!e) {
    wyrssm_trace("UUID %s not found\n", name);
    return nullptr;
  }
  if (!in_sync(e)) {
    wyrssm_put_entry(e);
    wyrssm_trace("UUID %s is not in sync\n", name);
    return nullptr;
  }
  return e;
}

// Waits under the entry's mutex until unloading (4) or ready() (0); 258
// when the (scaled) 600 s pass first.
template <class Ready>
int wait_for(wyrssm_entry* e, std::unique_lock<std::mutex>& m, Ready ready) {
  const auto limit = std::chrono::milliseconds(wyrssm_scaled_ms(WYRSSM_LOCK_WAIT_MS));
  // Unloading ends the wait even if the flag never gets set. The condition is tested once more at
  // the deadline, so 258 means that neither held.
  const bool done = e->cv.wait_for(m, limit, [&] { return e->unloading || ready(); });
  if (!done) return 258;
  // Unloading wins over a flag that is also set, so a caller never takes a lock on an entry that
  // is going away.
  return e->unloading ? 4 : 0;
}

}  // namespace

// The mutex is released on return, so 0 only says that the flag was set at that moment; taking the
// lock needs the wait inside wyrssm_lock_local.
int wyrssm_wait_protocols_allowed(wyrssm_entry* e) {
  std::unique_lock<std::mutex> m(e->m);
  const int rc = wait_for(e, m, [e] { return e->protocols_allowed; });
  if (rc != 0 && rc != 4) wyrssm_trace("Wait error: %d: %d\n", rc, rc);
  return rc;
}

int wyrssm_wait_mscs_free(wyrssm_entry* e) {
  std::unique_lock<std::mutex> m(e->m);
  const int rc = wait_for(e, m, [e] { return e->mscs_free; });
  if (rc != 0 && rc != 4) wyrssm_trace("Wait error: %d\n", rc);
  return rc;
}

int wyrssm_lock_local(wyrssm_entry* e) {
  if (!in_sync(e)) {
    wyrssm_trace("Entry %s is not in sync\n", e->name);
    return -1;
  }
  std::unique_lock<std::mutex> m(e->m);
  const int rc = wait_for(e, m, [e] { return e->protocols_allowed; });
  if (rc != 0) {
    if (rc != 4) wyrssm_trace("Wait error: %d: %d\n", rc, rc);
    return rc;
  }
  // protocols_allowed stays as it is, so this lock holds back node locks but not other local
  // callers.
  e->mscs_free = false;
  e->state->locked_by = WYRSSM_LOCK_LOCAL;
  wyrssm_trace("Entry %s is locked locally\n", e->name);
  return 0;
}

int wyrssm_unlock_local(wyrssm_entry* e) {
  if (!e || !in_sync(e)) return 1;
  {
    std::lock_guard<std::mutex> m(e->m);
    if (e->state->locked_by == WYRSSM_LOCK_LOCAL)
      e->state->locked_by = WYRSSM_LOCK_UNOWNED;
    else
      wyrssm_trace("entry->state->locked_by = %d\n", e->state->locked_by);
    // Set whoever the owner is, because wyrssm_mark_mscs_in_use clears this flag without recording
    // an owner.
    e->mscs_free = true;
  }
  e->cv.notify_all();
  return 1;
}

int wyrssm_lock_for_node(const char* name, int node) {
  wyrssm_entry* e = synced_entry(name);
  if (!e) return -1;
  int rc;
  {
    wyrssm_trace("Wait for USING_MSCS\n");
    std::unique_lock<std::mutex> m(e->m);
    rc = wait_for(e, m, [e] { return e->mscs_free; });
    if (rc == 0) {
      wyrssm_trace("Disallow protocols\n");
      e->protocols_allowed = false;
      // The unlock functions tell a node's lock by its owner value, so node must differ from
      // WYRSSM_LOCK_LOCAL and WYRSSM_LOCK_UNOWNED.
      e->state->locked_by = node;
      wyrssm_trace("Done\n");
    } else if (rc != 4) {
      wyrssm_trace("Wait error: %d\n", rc);
    }
  }
  // The mutex lies inside the entry, so the block above releases it before the reference is given
  // up.
  wyrssm_put_entry(e);
  return rc;
}

int wyrssm_unlock_by_name(const char* name) {
  wyrssm_entry* e = synced_entry(name);
  if (!e) return -1;
  {
    std::lock_guard<std::mutex> m(e->m);
    const int holder = e->state->locked_by;
    if (holder == WYRSSM_LOCK_UNOWNED) {
      wyrssm_trace("Weird - unlocking %s which is unowned\n", name);
    } else if (holder == WYRSSM_LOCK_LOCAL) {
      // Local work holds it; a node's unlock must not end that.
      wyrssm_trace("Entry %s is locked locally - left locked\n", name);
    } else {
      e->protocols_allowed = true;
      e->state->locked_by = WYRSSM_LOCK_UNOWNED;
      wyrssm_trace("Entry %s is unlocked\n", name);
    }
  }
  e->cv.notify_all();
  wyrssm_put_entry(e);
  return 0;
}

int wyrssm_unlock_entry(wyrssm_entry* e) {
  {
    std::lock_guard<std::mutex> m(e->m);
    // No sync check comes first here, so state may be null; that counts as unowned and changes
    // nothing.
    const int holder = e->state ? e->state->locked_by : WYRSSM_LOCK_UNOWNED;
    if (holder != WYRSSM_LOCK_UNOWNED && holder != WYRSSM_LOCK_LOCAL) {
      e->protocols_allowed = true;
      wyrssm_trace("Entry %s is unlocked\n", e->name);
      e->state->locked_by = WYRSSM_LOCK_UNOWNED;
    } else {
      wyrssm_trace("Weird - trying to unlock improperly; ignoring\n");
    }
  }
  e->cv.notify_all();
  return 0;
}

void wyrssm_allow_protocols(wyrssm_entry* e) {
  {
    std::lock_guard<std::mutex> m(e->m);
    e->protocols_allowed = true;
  }
  e->cv.notify_all();
}

// Nobody is notified, since clearing a flag cannot make a waiter's condition true.
void wyrssm_disallow_protocols(wyrssm_entry* e) {
  std::lock_guard<std::mutex> m(e->m);
  e->protocols_allowed = false;
}

void wyrssm_mark_mscs_in_use(wyrssm_entry* e) {
  std::lock_guard<std::mutex> m(e->m);
  e->mscs_free = false;
}

int wyrssm_locked_by(wyrssm_entry* e) {
  std::lock_guard<std::mutex> m(e->m);
  return e->state ? e->state->locked_by : WYRSSM_LOCK_UNOWNED;
}
