/* qdpl: the product's platform layer.
 *
 * Memory, sleep, threads, private semaphores and locks for the core
 * components, in the product's own procedural style: every operation that
 * reports a status returns 0 on success, QDPL_RC_TIMEOUT (0x20000002) when a
 * timed operation ran out of time, and another 0x20xxxxxx code on failure
 * (0x2002nnnn are this layer's own).  Handles are opaque.
 *
 * Every call may be made from any thread.  A semaphore or lock handle must
 * not be deleted while another thread still uses it.
 */
#ifndef QDPL_H
#define QDPL_H

#include <stddef.h>

#include "qd_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long qdpl_rc;

/* The codes (QDPL_RC_OK, QDPL_RC_TIMEOUT, ...) are in qd_status.h. */

/* Memory.  qdpl_malloc returns null when no block can be had; qdpl_realloc
 * returns null and leaves the old block valid; qdpl_free(null) does nothing. */
void* qdpl_malloc(int size);
void* qdpl_realloc(void* p, int size);
void qdpl_free(void* p);

/* Suspends the calling thread; ms = -1 suspends it without end. */
void qdpl_sleep(int ms);

/* Seconds and milliseconds since the platform layer started in this process. */
qdpl_rc qdpl_query_init_time(int* seconds, int* milliseconds);

/* Threads.  The stack is never made smaller than QDPL_MIN_STACK (the trace
 * front ends format into a 64 KB buffer on the stack).  The handle is stored
 * before the routine runs. */
#define QDPL_MIN_STACK (256 * 1024)
typedef struct qdpl_thread_s* qdpl_thread;
typedef void (*qdpl_thread_routine)(void* argument);
qdpl_rc qdpl_thread_new(qdpl_thread* thread, int stack, void* argument,
                        qdpl_thread_routine routine);
/* Waits for the thread to end and releases its handle. */
qdpl_rc qdpl_thread_join(qdpl_thread thread);
/* Ends the calling thread; does not return. */
void qdpl_thread_end(void);
/* Releases the handle of a thread; the thread itself runs on. */
qdpl_rc qdpl_thread_delete(qdpl_thread thread);

/* Counting semaphore of the process, count 0 at creation. */
typedef struct qdpl_sem_s* qdpl_sem;
qdpl_rc qdpl_sem_private_new(qdpl_sem* sem);
qdpl_rc qdpl_sem_private_post(qdpl_sem sem);
qdpl_rc qdpl_sem_private_wait(qdpl_sem sem);
qdpl_rc qdpl_sem_private_wait_timed(qdpl_sem sem, int ms);
qdpl_rc qdpl_sem_private_delete(qdpl_sem sem);

/* Mutual-exclusion lock of the process (not recursive). */
typedef struct qdpl_lock_s* qdpl_lock;
qdpl_rc qdpl_lock_private_new(qdpl_lock* lock);
qdpl_rc qdpl_lock_private_req_block(qdpl_lock lock);
qdpl_rc qdpl_lock_private_rel(qdpl_lock lock);
qdpl_rc qdpl_lock_private_delete(qdpl_lock lock);

#ifdef __cplusplus
}
#endif

#endif /* QDPL_H */
