// Platform layer: memory, sleep, time since start, threads, private
// semaphores and locks.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "qdpl.h"

namespace {

// Taken while the program's static objects are initialised, so qdpl_query_init_time counts from
// about process start. The monotonic clock keeps the result unaffected when the system time is
// set.
struct timespec g_start = [] {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}();

// Gives an absolute end time for a wait of ms, which must not be negative. With 1500 ms at 10.7 s,
// the sum is 11 s and 1200000000 ns, which the carry turns into 12.2 s; one carry is enough
// because both nanosecond parts are below a second.
struct timespec deadline_after(int ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

struct qdpl_thread_s {
  pthread_t tid;
};

namespace {
// What the new thread runs; owned by the thread itself, so releasing the
// handle early (qdpl_thread_delete) never frees what the thread still reads.
struct thread_start_info {
  qdpl_thread_routine routine;
  void* argument;
};
}  // namespace

struct qdpl_sem_s {
  sem_t sem;
};

struct qdpl_lock_s {
  pthread_mutex_t mutex;
};

extern "C" {

// A size of 0 asks for one byte, so null means a negative size or a failed allocation, not an
// empty block.
void* qdpl_malloc(int size) { return size < 0 ? nullptr : malloc(size > 0 ? size : 1); }

// Size 0 becomes 1 because realloc with 0 may free the block. When null comes back, the old block
// is still valid and still the caller's.
void* qdpl_realloc(void* p, int size) {
  return size < 0 ? nullptr : realloc(p, size > 0 ? size : 1);
}

void qdpl_free(void* p) { free(p); }

void qdpl_sleep(int ms) {
  if (ms < 0) {
    // pause returns after each handled signal, hence the loop: a negative time never returns.
    for (;;) pause();
  }
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the unslept rest back into ts, so an interrupted sleep goes on with what is
  // left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

qdpl_rc qdpl_query_init_time(int* seconds, int* milliseconds) {
  if (!seconds || !milliseconds) return QDPL_RC_INVALID_PARAMETER;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and still come out right: from 10.9 s to 12.1 s is
  // 2000 - 800 = 1200 ms, given as 1 and 200.
  long long ms =
      (now.tv_sec - g_start.tv_sec) * 1000LL + (now.tv_nsec - g_start.tv_nsec) / 1000000LL;
  *seconds = static_cast<int>(ms / 1000);
  *milliseconds = static_cast<int>(ms % 1000);
  return QDPL_RC_OK;
}

static void* thread_start(void* p) {
  thread_start_info info = *static_cast<thread_start_info*>(p);
  // Freed before the routine runs, since a routine that ends through qdpl_thread_end never comes
  // back here.
  delete static_cast<thread_start_info*>(p);
  info.routine(info.argument);
  return nullptr;
}

qdpl_rc qdpl_thread_new(qdpl_thread* thread, int stack, void* argument,
                        qdpl_thread_routine routine) {
  if (!thread || !routine) return QDPL_RC_INVALID_PARAMETER;
  qdpl_thread_s* t = new (std::nothrow) qdpl_thread_s{};
  thread_start_info* info = new (std::nothrow) thread_start_info{routine, argument};
  if (!t || !info) {
    delete t;
    delete info;
    return QDPL_RC_NO_MEMORY;
  }
  *thread = t;  // visible before the routine runs
  pthread_attr_t a;
  pthread_attr_init(&a);
  size_t size = stack > QDPL_MIN_STACK ? static_cast<size_t>(stack) : QDPL_MIN_STACK;
  pthread_attr_setstacksize(&a, size);
  // The thread is joinable, so its handle needs either qdpl_thread_join or qdpl_thread_delete, not
  // both. On success info belongs to the new thread; on failure nobody else has it and it is freed
  // below.
  int rc = pthread_create(&t->tid, &a, thread_start, info);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    *thread = nullptr;
    delete t;
    delete info;
    return rc == EAGAIN ? QDPL_RC_NO_RESOURCES : QDPL_RC_FAILED;
  }
  return QDPL_RC_OK;
}

qdpl_rc qdpl_thread_join(qdpl_thread thread) {
  if (!thread) return QDPL_RC_INVALID_PARAMETER;
  int rc = pthread_join(thread->tid, nullptr);
  // The handle is gone even when the join failed.
  delete thread;
  return rc == 0 ? QDPL_RC_OK : QDPL_RC_FAILED;
}

void qdpl_thread_end(void) { pthread_exit(nullptr); }

qdpl_rc qdpl_thread_delete(qdpl_thread thread) {
  if (!thread) return QDPL_RC_INVALID_PARAMETER;
  // The thread keeps running; the system reclaims its resources when it ends.
  pthread_detach(thread->tid);
  delete thread;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_sem_private_new(qdpl_sem* sem) {
  if (!sem) return QDPL_RC_INVALID_PARAMETER;
  qdpl_sem_s* s = new (std::nothrow) qdpl_sem_s;
  if (!s) return QDPL_RC_NO_MEMORY;
  if (sem_init(&s->sem, 0, 0) != 0) {
    delete s;
    return QDPL_RC_FAILED;
  }
  *sem = s;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_sem_private_post(qdpl_sem sem) {
  if (!sem) return QDPL_RC_INVALID_PARAMETER;
  return sem_post(&sem->sem) == 0 ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_sem_private_wait(qdpl_sem sem) {
  if (!sem) return QDPL_RC_INVALID_PARAMETER;
  while (sem_wait(&sem->sem) != 0) {
    if (errno != EINTR) return QDPL_RC_FAILED;
  }
  return QDPL_RC_OK;
}

qdpl_rc qdpl_sem_private_wait_timed(qdpl_sem sem, int ms) {
  if (!sem) return QDPL_RC_INVALID_PARAMETER;
  if (ms < 0) return qdpl_sem_private_wait(sem);
  struct timespec deadline = deadline_after(ms);
  // The deadline is absolute and on the same clock as deadline_after, so retries after signals do
  // not lengthen the wait. With ms 0 an available count is still taken.
  while (sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return QDPL_RC_TIMEOUT;
    if (errno != EINTR) return QDPL_RC_FAILED;
  }
  return QDPL_RC_OK;
}

qdpl_rc qdpl_sem_private_delete(qdpl_sem sem) {
  if (!sem) return QDPL_RC_INVALID_PARAMETER;
  // No thread may still be waiting on the semaphore here.
  sem_destroy(&sem->sem);
  delete sem;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_lock_private_new(qdpl_lock* lock) {
  if (!lock) return QDPL_RC_INVALID_PARAMETER;
  qdpl_lock_s* l = new (std::nothrow) qdpl_lock_s;
  if (!l) return QDPL_RC_NO_MEMORY;
  // Default attributes: unlike the named shared locks, this lock is not recursive, so its owner
  // must not request it again.
  pthread_mutex_init(&l->mutex, nullptr);
  *lock = l;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_lock_private_req_block(qdpl_lock lock) {
  if (!lock) return QDPL_RC_INVALID_PARAMETER;
  return pthread_mutex_lock(&lock->mutex) == 0 ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_lock_private_rel(qdpl_lock lock) {
  if (!lock) return QDPL_RC_INVALID_PARAMETER;
  return pthread_mutex_unlock(&lock->mutex) == 0 ? QDPL_RC_OK : QDPL_RC_FAILED;
}

qdpl_rc qdpl_lock_private_delete(qdpl_lock lock) {
  if (!lock) return QDPL_RC_INVALID_PARAMETER;
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
  return QDPL_RC_OK;
}

}  // extern "C"
