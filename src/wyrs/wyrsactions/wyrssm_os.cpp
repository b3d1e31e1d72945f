// wyrssm_os.cpp: the product's side of the library's seams.
#include "wyrssm_os.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Provides the real functions behind the library's table of platform calls, and the means to swap
// that table for a scope. The table is built on first use by make_default, and callers reach the
// platform through wyrssm_os_current, so a replacement takes effect at their next call. Fixed
// waits pass through wyrssm_scaled_ms, which reads its divisor from the same table.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int run_awaited(const std::vector<std::string>& argv) {
  // execv does no PATH search, so only full paths are accepted.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(args[0], args.data());
    // _exit keeps the child from flushing stdio buffers copied from the parent. A failed execv
    // reaches the caller as 127.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void exit_now(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

int divisor_from_environment() {
  const char* v = getenv("QD_WYRS_TIME_DIVISOR");
  if (!v || !*v) return 1;
  char* end = nullptr;
  const long d = strtol(v, &end, 10);
  // The whole text must be a number: "10x" and "100000" both give 1.
  return (*end == 0 && d > 0 && d < 100000) ? static_cast<int>(d) : 1;
}

wyrssm_os make_default() {
  wyrssm_os os;
  os.gvk_init = ::gvk_init;
  os.gvk_join = ::gvk_join;
  os.gvk_dispatch_timed = ::gvk_dispatch_timed;
  os.gvk_change_state_value = ::gvk_change_state_value;
  os.gvk_send_message = ::gvk_send_message;
  os.gvk_vote = ::gvk_vote;
  os.queue_event = SM_ACTQueueEvent;
  os.send_deferred_reply = SM_ACTSendDeferredReply;
  os.now_ms = monotonic_ms;
  os.run_command = run_awaited;
  os.exit_process = exit_now;
  os.time_divisor = divisor_from_environment();
  return os;
}

}  // namespace

wyrssm_os& wyrssm_os_current() {
  static wyrssm_os os = make_default();
  return os;
}

// The old table is copied before the body overwrites it, so nested overrides must end in reverse
// order.
wyrssm_os_override::wyrssm_os_override(const wyrssm_os& replacement) : saved_(wyrssm_os_current()) {
  wyrssm_os_current() = replacement;
}

wyrssm_os_override::~wyrssm_os_override() { wyrssm_os_current() = saved_; }

long wyrssm_scaled_ms(long ms) {
  const int d = wyrssm_os_current().time_divisor > 0 ? wyrssm_os_current().time_divisor : 1;
  const long scaled = ms / d;
  return scaled > 0 ? scaled : 1;
}

void wyrssm_fatal_exit(int status) {
  wyrssm_os_current().exit_process(status);
  // A test's replacement that returns: end the process all the same.
  _exit(status);
}
