/* qdpl shared locks and semaphores: the kernel objects of daemon control.
 *
 * Locks are named mutexes of the node (qdwin/kobj.h): recursive per thread,
 * and freed for the next taker when their owner thread or process ends
 * without releasing them.  A named lock lives while any process holds a
 * handle of it.  Callers may also wait on the handle directly (qdwin::wait,
 * a zero time-out probes it) and release it with qdwin::release_mutex.
 *
 * Semaphores are counting semaphores of the node (count 0 at creation,
 * at most QDPL_SEM_SHARED_MAX).  Their handle is a 32-bit value that every
 * process of the node uses as it stands, the way a Windows child uses an
 * inherited handle: the first use of a value in a process opens the
 * semaphore and keeps it open until qdpl_sem_shared_delete (or the end of
 * the process), so the semaphore lives while any user does.  A new
 * semaphore never gets the value of one that still lives.
 *
 * Status codes (qd_status.h): 0 success; QDPL_RC_INVALID_PARAMETER for a
 * null output, a null or empty name, an attach or mode value not allowed, a
 * zero semaphore value; QDPL_RC_NOT_FOUND when a lock to attach, or the
 * semaphore of a value, does not exist; QDPL_RC_TIMEOUT when a timed wait
 * ran out; QDPL_RC_FAILED for another failure (a release by a thread that
 * does not own the lock; a post beyond the maximum, Windows'
 * ERROR_TOO_MANY_POSTS 298, left as the last error of qdwin/errors.h).
 *
 * Any thread.  A lock handle must not be deleted while another thread uses
 * it.
 */
#ifndef QDPL_SHARED_H
#define QDPL_SHARED_H

#include <stdint.h>

#include "qdpl.h"
#include "qdwin/kobj.h"

/* The named mutex itself. */
typedef qdwin::handle qdpl_lock_shared;
/* The node-wide value of a semaphore; 0 is never one. */
typedef uint32_t qdpl_sem_shared;

#define QDPL_SEM_SHARED_MAX 0x7FFFFFFFL

extern "C" {

/* attach 0 creates the named lock (or opens it when it exists), attach 1
 * opens an existing one only (QDPL_RC_NOT_FOUND when there is none). */
qdpl_rc qdpl_lock_shared_new(qdpl_lock_shared* lock, const char* name, int attach);
/* Waits without limit until the calling thread owns the lock, also when the
 * former owner ended without releasing it; recursive. */
qdpl_rc qdpl_lock_shared_req_block(qdpl_lock_shared lock);
/* Releases one level of the calling thread's ownership. */
qdpl_rc qdpl_lock_shared_rel(qdpl_lock_shared lock);
/* Closes the handle; mode 2 or 3.  A thread that closes the process's last
 * handle while owning the lock abandons it to the next taker. */
qdpl_rc qdpl_lock_shared_delete(qdpl_lock_shared lock, int mode);

/* Creates a new semaphore (attach must be 0; the name is recorded for
 * nobody and may be null) and gives its value; this process holds it. */
qdpl_rc qdpl_sem_shared_new(qdpl_sem_shared* sem, const char* name, int attach);
/* Opens the semaphore of a value in this process without using it, so that
 * it lives while this process does; 0 when the process holds it already. */
qdpl_rc qdpl_sem_shared_attach(qdpl_sem_shared sem);
/* Adds one to the count. */
qdpl_rc qdpl_sem_shared_post(qdpl_sem_shared sem);
/* Takes one from the count, waiting at most ms milliseconds (ms < 0: without
 * limit): 0 after a post, QDPL_RC_TIMEOUT when none came in time. */
qdpl_rc qdpl_sem_shared_wait_timed(qdpl_sem_shared sem, int ms);
/* Closes this process's handle of the value; mode 2 or 3.  QDPL_RC_NOT_FOUND
 * when the process does not hold it. */
qdpl_rc qdpl_sem_shared_delete(qdpl_sem_shared sem, int mode);

}

#endif /* QDPL_SHARED_H */
