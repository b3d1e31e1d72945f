// A component under daemon control, for the qdcc tests.
//
//   qdcc_child serve       registers, reports ready, waits for the stop;
//                          the callback exits 0 on qdcc's thread (3 on the
//                          main thread)
//   qdcc_child slowstop    as serve; the callback takes 300 ms and exits
//                          10 + the number of times it was entered
//   qdcc_child requests    registers, asks for a node shutdown with reboot,
//                          for a dump and withdraws it, reports ready, exits 0
//   qdcc_child spawn FD    registers, then runs "qdcc_child closed FD" and
//                          exits with its code
//   qdcc_child closed FD   0 when descriptor FD is not open, else 1
//   qdcc_child console-after FILE
//                          as serve, then enables CTRL-C and CTRL-BREAK
//                          handlers (they exit 20 + the kind); outside
//                          daemon control it goes on unregistered; creates
//                          FILE once all is set up
//   qdcc_child console-before FILE
//                          the same with the console handlers enabled
//                          before the registration
//   qdcc_child slowconsole as slowstop, with the console handlers enabled
//                          after the registration
//
// Any qdcc failure exits 1, as components do; 4 when no stop came in time.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdcc.h"
#include "qdpl_session.h"

namespace {

std::atomic<int> g_entered{0};

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

void stop_exit() { _exit(on_main_thread() ? 3 : 0); }

void stop_slow() {
  int n = ++g_entered;
  usleep(300 * 1000);
  _exit(10 + n);
}

void console_exit(int kind) { _exit(20 + kind); }

bool enable_console() {
  return qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, console_exit) == QDPL_RC_OK &&
         qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, console_exit) == QDPL_RC_OK;
}

int wait_for_stop() {
  for (int i = 0; i < 600; ++i) usleep(100 * 1000);
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "closed" && argc == 3) return fcntl(atoi(argv[2]), F_GETFD) < 0 ? 0 : 1;
  const bool slow = mode == "slowstop" || mode == "slowconsole";
  const bool console_before = mode == "console-before";
  const bool console_after = mode == "console-after" || mode == "slowconsole";
  if (console_before && !enable_console()) return 1;
  qdcc_rc rc = qdcc_service_alive(slow ? stop_slow : stop_exit);
  const bool by_hand = rc == QDCC_RC_NOT_CONTROLLED && (console_before || console_after);
  if (rc != 0 && !by_hand) return 1;
  if (console_after && !enable_console()) return 1;
  if (console_before || console_after) {
    if (argc == 3) {
      int fd = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return 1;
      close(fd);
    }
    if (by_hand) return wait_for_stop();
  }
  if (mode == "spawn" && argc == 3) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(argv[0], argv[0], "closed", argv[2], static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 5;
    return WEXITSTATUS(status);
  }
  if (mode == "requests") {
    if (qdcc_node_shutdown(1) != 0 || qdcc_blue_screen(1) != 0 || qdcc_blue_screen(-1) != 0)
      return 1;
    return qdcc_service_ready() == 0 ? 0 : 1;
  }
  if (qdcc_service_ready() != 0) return 1;
  return wait_for_stop();
}
