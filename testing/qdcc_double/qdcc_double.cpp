// A test double of the component side of daemon control (libqdcc.so), for
// daemons that tests start directly (no daemon control runs): it answers
// qdcc.h's calls by reports through a channel that the environment names,
// and runs the stop callback on QDCC_DOUBLE_STOP_SIGNAL.  A test puts its
// directory first on the daemon's library path (qdtest::qdcc_double_env).
//
//   QDCC_READY_FD    decimal number of an inherited, writable descriptor
//                    (made close-on-exec on first use);
//   QDCC_READY_FILE  path of a file to which each report is appended
//                    (created with mode 0600 when missing).
// QDCC_READY_FD is used when both are set.  Every report is one line,
// written with one write():
//   "alive <pid>\n"  "ready <pid>\n"  "node_shutdown <pid> <reboot>\n"
//   "blue_screen <pid> <value>\n"
// The stop signal (SIGUSR2) wakes the double's own thread, which runs the
// callback once; later signals are absorbed.  SIGTERM is left alone.
// Codes as qdcc.h; QDCC_RC_NOT_CONTROLLED when neither variable is set.
#include "qdcc.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "qdtest.h"
#include "qdpl.h"

namespace qdcc {
namespace {

struct thread_start {
  void (*routine)(void*);
  void* argument;
};

void thread_trampoline(void* p) {
  thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  start.routine(start.argument);
}

bool start_thread(void (*routine)(void*), void* argument) {
  auto* start = new thread_start{routine, argument};
  qdpl_thread thread = nullptr;
  if (qdpl_thread_new(&thread, 0, start, thread_trampoline) != QDPL_RC_OK) {
    delete start;
    return false;
  }
  qdpl_thread_delete(thread);
  return true;
}

void on_stop_signal(int);

bool claim_stop_signal(bool claim) {
  struct sigaction sa {};
  sa.sa_handler = claim ? on_stop_signal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(QDCC_DOUBLE_STOP_SIGNAL, &sa, nullptr) == 0;
}

// State of this process's registration, under g_mutex.
struct registration {
  bool channel_open = false;
  int fd = -1;       // QDCC_READY_FD, or -1 for the file
  std::string file;  // QDCC_READY_FILE
  bool alive = false;
  bool ready = false;
};
std::mutex g_mutex;
registration g_reg;

// Write end of the stop pipe; the signal handler takes it once, so later
// signals are absorbed.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs inside the stop signal's handler.
void on_stop_signal(int) {
  int saved = errno;
  int fd = g_wake_fd.exchange(-1);
  if (fd >= 0) {
    char byte = 1;
    ssize_t n = ::write(fd, &byte, 1);
    (void)n;
  }
  errno = saved;
}

struct stop_args {
  int read_fd;
  qdcc_stop_callback stop;
};

// Waits for the first stop signal; end of file means the registration was
// undone and the callback is not run.
void stop_thread(void* p) {
  stop_args args = *static_cast<stop_args*>(p);
  delete static_cast<stop_args*>(p);
  char byte;
  ssize_t n;
  do {
    n = ::read(args.read_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(args.read_fd);
  if (n == 1) args.stop();
}

// Strict decimal descriptor number.
bool parse_fd(const char* text, int* fd) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < 0 || v > INT_MAX) return false;
  *fd = static_cast<int>(v);
  return true;
}

qdcc_rc open_channel_locked() {
  if (g_reg.channel_open) return QDCC_RC_OK;
  const char* fd_text = ::getenv("QDCC_READY_FD");
  const char* file = ::getenv("QDCC_READY_FILE");
  if (fd_text && *fd_text) {
    int fd;
    if (!parse_fd(fd_text, &fd)) return QDCC_RC_NO_CHANNEL;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return QDCC_RC_NO_CHANNEL;
    int fdflags = fcntl(fd, F_GETFD);
    if (fdflags >= 0) fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC);
    g_reg.fd = fd;
  } else if (file && *file) {
    g_reg.fd = -1;
    g_reg.file = file;
  } else {
    return QDCC_RC_NOT_CONTROLLED;
  }
  g_reg.channel_open = true;
  return QDCC_RC_OK;
}

// One write of the whole line; a pipe whose reader is gone gives a failure
// code, not SIGPIPE.
bool write_line(int fd, const char* line, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = ::write(fd, line, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == static_cast<ssize_t>(len);
}

// Appends "<word> <pid>[ <value>]\n" to the channel.
qdcc_rc report_locked(const char* word, const long* value) {
  qdcc_rc rc = open_channel_locked();
  if (rc != QDCC_RC_OK) return rc;
  char line[128];
  long pid = static_cast<long>(getpid());
  int len = value ? snprintf(line, sizeof line, "%s %ld %ld\n", word, pid, *value)
                  : snprintf(line, sizeof line, "%s %ld\n", word, pid);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof line) return QDCC_RC_NO_CHANNEL;
  size_t n = static_cast<size_t>(len);
  if (g_reg.fd >= 0) return write_line(g_reg.fd, line, n) ? QDCC_RC_OK : QDCC_RC_NO_CHANNEL;
  int fd = ::open(g_reg.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return QDCC_RC_NO_CHANNEL;
  bool ok = write_line(fd, line, n);
  ::close(fd);
  return ok ? QDCC_RC_OK : QDCC_RC_NO_CHANNEL;
}

// Undoes the stop set-up: the stop signal back to its default action, the
// stop thread woken by end of file.
void teardown_stop_locked() {
  claim_stop_signal(false);
  int fd = g_wake_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

qdcc_rc setup_stop_locked(qdcc_stop_callback stop) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return QDCC_RC_NO_THREAD;
  fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
  auto* args = new stop_args{p[0], stop};
  if (!start_thread(stop_thread, args)) {
    delete args;
    ::close(p[0]);
    ::close(p[1]);
    return QDCC_RC_NO_THREAD;
  }
  g_wake_fd.store(p[1]);
  if (!claim_stop_signal(true)) {
    teardown_stop_locked();
    return QDCC_RC_NO_THREAD;
  }
  return QDCC_RC_OK;
}

}  // namespace
}  // namespace qdcc

using namespace qdcc;

extern "C" qdcc_rc qdcc_service_alive(qdcc_stop_callback stop) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!stop || g_reg.alive) return QDCC_RC_INVALID_PARAMETER;
  qdcc_rc rc = open_channel_locked();
  if (rc != QDCC_RC_OK) return rc;
  rc = setup_stop_locked(stop);
  if (rc != QDCC_RC_OK) return rc;
  rc = report_locked("alive", nullptr);
  if (rc != QDCC_RC_OK) {
    teardown_stop_locked();
    return rc;
  }
  g_reg.alive = true;
  return QDCC_RC_OK;
}

extern "C" qdcc_rc qdcc_service_ready(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_reg.alive || g_reg.ready) return QDCC_RC_INVALID_PARAMETER;
  qdcc_rc rc = report_locked("ready", nullptr);
  if (rc == QDCC_RC_OK) g_reg.ready = true;
  return rc;
}

extern "C" qdcc_rc qdcc_node_shutdown(int reboot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  long value = reboot;
  return report_locked("node_shutdown", &value);
}

extern "C" qdcc_rc qdcc_blue_screen(int value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  long v = value;
  return report_locked("blue_screen", &v);
}
