// The real operating-system calls of daemon control.
#include "qdcc_os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "qdcc_misc.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/shutdown.h"

namespace {

// Carries out the process work of daemon control through pidfds, /proc and the qdwin process
// calls, and offers it as a table of function pointers. To end a recorded process a caller opens a
// descriptor, has runs_program confirm it, then passes that same descriptor to kill. g_calls is
// the shared state: it starts as a copy of kReal, is handed out by reference and has no lock. The
// shutdown text and its string lookup at the end do not use the table.
qdwin::process_handle real_create(const std::vector<std::string>& argv, uint32_t* error) {
  qdwin::process_handle h =
      qdwin::create_process_argv(argv, nullptr, nullptr, qdwin::DETACHED_PROCESS);
  if (!h) {
    if (error) *error = qdwin::get_last_error();
    return nullptr;
  }
  // High priority is tried; an unprivileged user keeps the normal one.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(qdwin::process_id(h)), -5);
  return h;
}

int real_open_pid(uint32_t pid) {
  // Pid 0 stands for "none recorded", so callers may pass an unset pid straight in and get -1.
  if (pid == 0) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// The state letter of /proc/<pid>/stat, 0 when unreadable.
char state_of(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself contain ')' or spaces, so the last ')' is the
  // anchor: in "12 (a) b) S 1" the letter two places after it is S.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

bool real_runs_program(int pidfd, uint32_t pid, const std::string& path) {
  if (pidfd < 0) return false;
  // A descriptor becomes readable once its process has ended.
  struct pollfd p = {pidfd, POLLIN, 0};
  // Any result but 0 refuses the proof: 1 means the process has ended, -1 that poll failed.
  if (::poll(&p, 1, 0) != 0) return false;
  const char s = state_of(pid);
  if (s == 0 || s == 'Z' || s == 'X') return false;
  char want[4096], have[4096];
  // The exe link reads back as a resolved path, so path must be resolved too before the two can be
  // compared.
  if (!::realpath(path.c_str(), want)) return false;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(exe.c_str(), have, sizeof have - 1);
  if (n <= 0) return false;
  // readlink writes no terminator; the size passed above leaves one byte free for it.
  have[n] = 0;
  // Checked again after the reads: the descriptor still names a live process.
  return std::strcmp(want, have) == 0 && ::poll(&p, 1, 0) == 0;
}

uint32_t real_watcher_process(uint32_t tid) {
  if (tid == 0) return 0;
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::string key;
  uint32_t tgid = 0;
  while (status >> key) {
    if (key == "Tgid:") {
      status >> tgid;
      break;
    }
  }
  if (tgid == 0) return 0;
  std::ifstream comm("/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // The kernel may have given the tid to an unrelated thread, so the name decides whether tgid is
  // returned.
  return name == QDCC_WATCHER_THREAD_NAME ? tgid : 0;
}

bool real_kill(int pidfd) {
  if (pidfd < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

uint32_t real_run(const std::vector<std::string>& argv, long timeout_ms) {
  qdwin::process_handle h = qdwin::create_process_argv(argv, nullptr, nullptr, 0);
  if (!h) return 0xFFFFFFFFu;
  uint32_t code = 0xFFFFFFFFu;
  if (qdwin::wait_process(h, timeout_ms) == qdwin::WAIT_OBJECT_0) {
    qdwin::get_exit_code_process(h, &code);
  } else {
    // After a timeout the child is killed and waited for once more; code keeps 0xFFFFFFFF. The
    // child has not been reaped yet, so its pid still names it.
    const int fd = real_open_pid(qdwin::process_id(h));
    real_kill(fd);
    if (fd >= 0) ::close(fd);
    qdwin::wait_process(h, 5000);
  }
  qdwin::close_process(h);
  return code;
}

uint32_t real_shutdown(const std::string& message, uint32_t delay_seconds, bool force,
                       bool reboot) {
  return qdwin::InitiateSystemShutdown(nullptr, message.c_str(), delay_seconds, force, reboot)
             ? 0u
             : qdwin::get_last_error();
}

void real_sleep(long ms) {
  if (ms <= 0) return;
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // nanosleep writes the time left back into ts, so an interrupted sleep resumes instead of
  // starting over. 1500 ms becomes 1 s and 500000000 ns.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

const qdcc_os_calls kReal = {real_create, real_open_pid, real_runs_program, real_watcher_process,
                             real_kill,   real_run,      real_shutdown,     real_sleep};

qdcc_os_calls g_calls = kReal;

}  // namespace

qdcc_os_calls& qdcc_os() { return g_calls; }
void qdcc_reset_os() { g_calls = kReal; }

std::string qdcc_shutdown_message() {
  const char* lang = nullptr;
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* s = std::getenv(v);
    // An empty variable counts as unset: LC_ALL="" with LANG=ja_JP.UTF-8 selects Japanese.
    if (s && *s) {
      lang = s;
      break;
    }
  }
  if (lang && std::strncmp(lang, "ja", 2) == 0)
    return "重要なサービスの停止のために、このクラスタノードをシャットダウンしています";
  return "This cluster node is being shut down due to a core service failure";
}

int qdcc_load_string(uint32_t id, char* buffer, int chars) {
  if (buffer == nullptr || chars <= 0) {
    qdwin::set_last_error(qdwin::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (id != 1) {
    buffer[0] = '\0';
    qdwin::set_last_error(qdwin::ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  const std::string text = qdcc_shutdown_message();
  // One byte is kept for the terminator: with chars 5 the English text is cut to "This" and 4 is
  // returned.
  const size_t n = std::min(text.size(), static_cast<size_t>(chars - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}
