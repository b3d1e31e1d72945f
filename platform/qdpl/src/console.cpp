// Console events of the platform layer: SIGINT (kind 1) and SIGTERM (kind 2)
// are handed to the enabled handler on one dedicated thread.  This module
// owns both signals' dispositions.
//
// The signal handler only writes the kind into a pipe (async-signal-safe, and
// it works whichever thread the signal lands on); the
// event thread reads the pipe and calls the handler once per event.  All
// state is trivially destructible, so a handler that calls exit() finds
// nothing torn down.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qdpl_session.h"

namespace {

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<qdpl_exception_handler> gHandlers[3];
int gPipe[2] = {-1, -1};
bool gThreadStarted = false;
bool gAtforkSet = false;

// Read inside the signal handler.
static_assert(std::atomic<qdpl_exception_handler>::is_always_lock_free);

int SignalOf(int kind) { return kind == QDPL_EXCEPTION_CTRLC ? SIGINT : SIGTERM; }

void OnSignal(int sig) {
  int saved = errno;
  unsigned char kind = sig == SIGINT ? QDPL_EXCEPTION_CTRLC : QDPL_EXCEPTION_CTRLBREAK;
  ssize_t r = write(gPipe[1], &kind, 1);
  (void)r;  // a full pipe already holds undelivered events
  errno = saved;
}

void* EventThread(void*) {
  for (;;) {
    unsigned char kind;
    ssize_t n = read(gPipe[0], &kind, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (kind != QDPL_EXCEPTION_CTRLC && kind != QDPL_EXCEPTION_CTRLBREAK) continue;
    qdpl_exception_handler h = gHandlers[kind].load();
    if (h) h(kind);
  }
}

// Whether the signal is caught by this module now.
bool Caught(int sig) {
  if (sig == SIGINT) return gHandlers[QDPL_EXCEPTION_CTRLC].load() != nullptr;
  return gHandlers[QDPL_EXCEPTION_CTRLBREAK].load() != nullptr;
}

// Gives the signal the disposition that the current state asks for.
bool UpdateDisposition(int sig) {
  struct sigaction sa {};
  sa.sa_handler = Caught(sig) ? OnSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0;
}

// A child of fork has no event thread: it starts with the default actions.
void AfterForkInChild() {
  if (gHandlers[QDPL_EXCEPTION_CTRLC].exchange(nullptr)) signal(SIGINT, SIG_DFL);
  if (gHandlers[QDPL_EXCEPTION_CTRLBREAK].exchange(nullptr)) signal(SIGTERM, SIG_DFL);
  if (gPipe[0] >= 0) close(gPipe[0]);
  if (gPipe[1] >= 0) close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
  gThreadStarted = false;
  pthread_mutex_init(&gLock, nullptr);
}

// Under gLock.
void SetAtforkOnce() {
  if (gAtforkSet) return;
  pthread_atfork(nullptr, nullptr, AfterForkInChild);
  gAtforkSet = true;
}

qdpl_rc StartThread() {
  if (gThreadStarted) return QDPL_RC_OK;
  if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC) != 0) return QDPL_RC_NO_RESOURCES;
  fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, QDPL_MIN_STACK);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread itself takes no signals; they reach it through the pipe.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  int r = pthread_create(&t, &attr, EventThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) return QDPL_RC_NO_RESOURCES;
  gThreadStarted = true;
  return QDPL_RC_OK;
}

}  // namespace

extern "C" {

qdpl_rc qdpl_exception_enable(int kind, qdpl_exception_handler handler) {
  if ((kind != QDPL_EXCEPTION_CTRLC && kind != QDPL_EXCEPTION_CTRLBREAK) || handler == nullptr)
    return QDPL_RC_INVALID_PARAMETER;
  pthread_mutex_lock(&gLock);
  SetAtforkOnce();
  qdpl_rc rc = StartThread();
  if (rc == QDPL_RC_OK) {
    qdpl_exception_handler old = gHandlers[kind].exchange(handler);
    if (!UpdateDisposition(SignalOf(kind))) {
      gHandlers[kind].store(old);
      rc = QDPL_RC_FAILED;
    }
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}

qdpl_rc qdpl_exception_disable(int kind) {
  if (kind != QDPL_EXCEPTION_CTRLC && kind != QDPL_EXCEPTION_CTRLBREAK)
    return QDPL_RC_INVALID_PARAMETER;
  pthread_mutex_lock(&gLock);
  qdpl_rc rc = QDPL_RC_OK;
  if (gHandlers[kind].exchange(nullptr) == nullptr) {
    rc = QDPL_RC_NOT_FOUND;
  } else {
    UpdateDisposition(SignalOf(kind));
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}

}  // extern "C"
