// Child processes over posix_spawn, waited for through a process descriptor.
#include "qdwin/winproc.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "qdwin/errors.h"
#include "qdwin/security.h"
#include "winproc_impl.h"

// Starts child processes, watches them, reads their exit codes and ends them behind Windows-style
// handles, and turns command lines into words and back. Handles from the create functions are
// children collected with waitpid; those from open_process are not, and are watched through a
// process descriptor. Waiting, exit code queries, termination and closing all go through reap,
// which stores the end in the handle once so that later calls answer from there. A 32-bit exit
// code travels beside the wait status in a record, written before the process ends and read by
// reap afterwards.
extern char** environ;

namespace qdwin {

using namespace winproc_impl;

namespace {

// stat follows links, so a link to a program counts. The regular-file test is needed because
// directories usually pass the X_OK check too.
bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string running_program_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero, so the length has to come from n.
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// The file the first word names, or "" when there is none.
std::string find_program(const std::string& word) {
  // A word with a slash is a path already and is not searched for.
  if (word.find('/') != std::string::npos) return executable_file(word) ? word : std::string();
  std::vector<std::string> dirs;
  // The order decides which program wins: the running program's own directory, then the current
  // one, then PATH from left to right.
  dirs.push_back(running_program_dir());
  dirs.push_back(".");
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  // The <= lets an empty last entry count as the current directory, as shells do. For "/bin:" the
  // first pass adds "/bin" and sets start to 5, the size, and the second pass adds ".".
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    dirs.push_back(end > start ? list.substr(start, end - start) : std::string("."));
    start = end + 1;
  }
  for (const std::string& d : dirs) {
    // The running program's directory is empty when the link could not be read; joining it would
    // search the root directory.
    if (d.empty()) continue;
    const std::string candidate = d + "/" + word;
    if (executable_file(candidate)) return candidate;
  }
  return std::string();
}

// The exit code of a child that ended with status: its record when the
// record agrees with how it ended, else the status's own.
uint32_t exit_code_of(const process_object* p, int status) {
  char kind = 0;
  uint32_t code = 0;
  // The record is removed whether or not it is believed below, because the child has been
  // collected and its status is final.
  if (read_record(p->pid, p->start_time, &kind, &code, true)) {
    // A record counts only if its code maps to the status the child really returned. A child that
    // wrote one and then ended some other way is reported by its status.
    if (kind == kExited && WIFEXITED(status) && WEXITSTATUS(status) == shell_status(code))
      return code;
    if (kind == kKilled && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return code;
  }
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  // The shell's convention: a child ended by SIGKILL (9) without a matching record gives 137.
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return ERROR_GEN_FAILURE;
}

// Compares the address only, so it can be asked before any field of the handle is read.
bool pseudo(const process_object* p) { return p == current_process(); }

// Whether the process descriptor says the process has ended.
bool descriptor_ended(int pidfd) {
  // A process descriptor turns readable when its process ends, and the zero timeout makes this a
  // check that does not wait.
  struct pollfd pfd = {pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&pfd, 1, 0)) < 0 && errno == EINTR) {}
  return n > 0;
}

// Notes the end of a process opened by id once its descriptor says so.
int note_end_of_opened(process_object* p) {
  if (!descriptor_ended(p->pidfd)) return 0;
  char kind = 0;
  uint32_t code = 0;
  p->ended = true;
  // The record stays in place, since the parent may still have to read it. Without one the code is
  // 0: only a parent can collect the real status.
  p->exit_code = read_record(p->pid, p->start_time, &kind, &code, false) ? code : 0;
  return 1;
}

// Collects the process's end when it has come (or, blocking, waits for it).
// 1 ended, 0 still running, -1 failed (last error set).
int reap(process_object* p, bool block) {
  // Must come first: a child can be collected once, and a second waitpid for the same id would
  // fail or, if the id was reused, hit another child.
  if (p->ended) return 1;
  if (pseudo(p)) return 0;
  if (!p->child) {
    // waitpid works on children only, so a process opened by id is watched through its descriptor.
    while (block && !descriptor_ended(p->pidfd)) {
      struct pollfd pfd = {p->pidfd, POLLIN, 0};
      ::poll(&pfd, 1, -1);
    }
    return note_end_of_opened(p);
  }
  for (;;) {
    int status = 0;
    // Asks for this one id, so the ends of other children stay available to their own handles.
    const pid_t r = ::waitpid(p->pid, &status, block ? 0 : WNOHANG);
    if (r == p->pid) {
      p->ended = true;
      // The record is looked up by the start time saved in the handle, as the /proc entry is gone
      // once the child is collected.
      p->exit_code = exit_code_of(p, status);
      if (p->pidfd >= 0) ::close(p->pidfd);
      // Marks the descriptor as closed, so that close_process does not close a number that may by
      // then belong to something else.
      p->pidfd = -1;
      return 1;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    set_last_error_from_errno();
    return -1;
  }
}

// The words as a null-terminated vector for exec (pointing into words).
std::vector<char*> argument_vector(const std::vector<std::string>& words) {
  // The pointers are borrowed: words must outlive the vector and stay unchanged until the exec is
  // done.
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The handle of a started child, with its process descriptor when there is one.
process_handle new_process_object(pid_t pid) {
  // Called before anyone waits for the child, so the id cannot have been reused yet. If no
  // descriptor can be had, the handle still works: waits look again every 2 ms and termination
  // goes by id.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // Not reaped yet, so its /proc entry still holds its start time.
  return new process_object{pid, pidfd >= 0 ? pidfd : -1, true, false, 0, start_time_of(pid)};
}

// Deadlines use this clock because setting the system time does not move it.
int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Splits by the Windows quoting rules: blanks separate words outside quotes, and backslashes are
// special only in front of a quote. Null or blank input gives no words, and an unclosed quote runs
// to the end of the line.
std::vector<std::string> command_line_words(const char* command_line) {
  std::vector<std::string> words;
  if (!command_line) return words;
  const char* p = command_line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string word;
    // Quotes may open and close inside a word: a"b c"d is the single word ab cd.
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') ++n, ++p;
        if (*p == '"') {
          // Each pair before a quote gives one backslash, and an odd one left over makes the quote
          // literal. Three backslashes and a quote give one backslash and a quote character; two
          // give one backslash and leave the quote to the branch below, which toggles quoting.
          word.append(n / 2, '\\');
          if (n % 2) {
            word.push_back('"');
            ++p;
          }
          continue;
        }
        // With no quote after them the backslashes are plain text, so C:\dir stays as it is.
        word.append(n, '\\');
        continue;
      }
      if (*p == '"') {
        quoted = !quoted;
        ++p;
        continue;
      }
      word.push_back(*p++);
    }
    // A bare "" reaches this point with an empty word, so empty arguments are kept.
    words.push_back(word);
  }
  return words;
}

process_handle create_process(const char* command_line, uint32_t flags) {
  const std::vector<std::string> words = command_line_words(command_line);
  if (words.empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string program = find_program(words[0]);
  if (program.empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // argv[0] is the word as the caller wrote it; the path that was found goes to posix_spawn
  // separately.
  std::vector<char*> argv = argument_vector(words);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals survive an exec, so without these flags the child would inherit
  // the caller's.
  short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (flags & DETACHED_PROCESS) {
    spawn_flags |= POSIX_SPAWN_SETSID;
    // The actions run in the order they are added: descriptor 0 must be open before it is copied
    // to 1 and 2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else if (flags & CREATE_NEW_PROCESS_GROUP) {
    spawn_flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // Only the three standard descriptors reach the child. This comes last, after they have been set
  // up.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The action of these two signals cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, spawn_flags);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    // posix_spawn returns its error number, so rc is converted here and not errno.
    set_last_error(error_from_errno(rc));
    return nullptr;
  }
  return new_process_object(pid);
}

namespace {

// The child's side of create_process_argv: only async-signal-safe calls.
// Reports the errno of the step that failed through report and ends.
[[noreturn]] void start_child(const char* program, char* const* argv, const char* directory,
                              const process_identity* identity, uint32_t flags, int report) {
  // Holds the first failure; every later step is skipped once it is set, so the parent learns the
  // original cause.
  int err = 0;
  if (flags & DETACHED_PROCESS) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::setsid() < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(null, 2) < 0) {
      err = errno;
    } else if (null > 2) {
      ::close(null);
    }
  } else if (flags & CREATE_NEW_PROCESS_GROUP) {
    if (::setpgid(0, 0) < 0) err = errno;
  }
  if (!err && identity) {
    const gid_t gid = static_cast<gid_t>(identity->gid);
    // The order matters: after setuid has given up root, the kernel would refuse to change the
    // groups.
    if (::setgroups(1, &gid) < 0 || ::setgid(gid) < 0 ||
        ::setuid(static_cast<uid_t>(identity->uid)) < 0) {
      err = errno;
    }
  }
  // Done after the identity change, so the directory has to be reachable for the new user.
  if (!err && directory && ::chdir(directory) < 0) err = errno;
  if (!err) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
    // default for each.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every other descriptor closes at exec, the report pipe among them.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(program, argv, environ);
    // Reached only when execve failed, as it does not return on success.
    err = errno;
  }
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {}
  ::_exit(127);
}

}  // namespace

// Uses fork so that the identity and directory can be changed in the child before the exec. The
// report pipe tells the outcome: a successful exec closes it and the parent reads end of file,
// while a failed step sends its errno.
process_handle create_process_argv(const std::vector<std::string>& words, const char* directory,
                                   const process_identity* identity, uint32_t flags) {
  if (words.empty() || words[0].empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only root can take on another identity, so anyone else may name just their own.
  if (identity && ::geteuid() != 0 &&
      (identity->uid != ::geteuid() || identity->gid != ::getegid())) {
    set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A path is not checked here; if it cannot be run, execve's errno comes back through the pipe.
  const std::string program =
      words[0].find('/') != std::string::npos ? words[0] : find_program(words[0]);
  if (program.empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Built before the fork, because the child may not allocate memory.
  std::vector<char*> argv = argument_vector(words);
  // Only the caller's own identity needs no change.
  const process_identity* change =
      identity && (identity->uid != ::geteuid() || identity->gid != ::getegid()) ? identity
                                                                                 : nullptr;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    start_child(program.c_str(), argv.data(), directory, change, flags, report[1]);
  }
  ::close(report[1]);
  if (pid < 0) {
    set_last_error_from_errno();
    ::close(report[0]);
    return nullptr;
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  // The child has reported a failure and is about to exit; it is collected here since no handle
  // will exist to do so.
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    set_last_error(error_from_errno(child_errno));
    return nullptr;
  }
  return new_process_object(pid);
}

uint32_t process_id(process_handle h) {
  if (pseudo(h)) return static_cast<uint32_t>(::getpid());
  return h ? static_cast<uint32_t>(h->pid) : 0;
}

uint32_t wait_process(process_handle h, long ms) {
  if (!h || pseudo(h)) {
    set_last_error(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (ms < 0) return reap(h, true) == 1 ? WAIT_OBJECT_0 : WAIT_FAILED;
  const int64_t deadline = monotonic_ms() + ms;
  for (;;) {
    // Checked before the time left, so a wait of 0 ms is one look at the process.
    const int r = reap(h, false);
    if (r == 1) return WAIT_OBJECT_0;
    if (r < 0) return WAIT_FAILED;
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) return WAIT_TIMEOUT;
    if (h->pidfd >= 0) {
      struct pollfd p = {h->pidfd, POLLIN, 0};
      // poll takes an int, so a longer wait is cut into pieces and the loop works out the rest.
      const int n = ::poll(&p, 1, static_cast<int>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF));
      if (n < 0 && errno != EINTR) {
        set_last_error_from_errno();
        return WAIT_FAILED;
      }
    } else {
      ::usleep(static_cast<useconds_t>(left < 2 ? left * 1000 : 2000));
    }
  }
}

bool get_exit_code_process(process_handle h, uint32_t* code) {
  if (!h || !code) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  const int r = reap(h, false);
  if (r < 0) return false;
  *code = r == 1 ? h->exit_code : STILL_ACTIVE;
  return true;
}

bool close_process(process_handle h) {
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  if (pseudo(h)) return true;
  // Any result but 0 for a child means there is nothing left to wait for.
  if (h->child && reap(h, false) == 0) {
    // Still running: someone must collect its end, or it stays a zombie of
    // ours for as long as we live.
    const pid_t pid = h->pid;
    try {
      // The id is copied into the thread because the handle is deleted below while the thread may
      // still be waiting.
      std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      }).detach();
    } catch (...) {}
  }
  if (h->pidfd >= 0) ::close(h->pidfd);
  delete h;
  return true;
}

bool close_std_handles() {
  // open returns the lowest free number, so null may itself be 0, 1 or 2. It is then left in place
  // and not closed at the end.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    set_last_error_from_errno();
    return false;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != null && ::dup2(null, fd) < 0) {
      set_last_error_from_errno();
      if (null > 2) ::close(null);
      return false;
    }
  }
  if (null > 2) ::close(null);
  return true;
}

bool set_std_error_file(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  // Happens when standard error was closed. The close-on-exec flag must then be cleared for
  // children to inherit it; in the other case dup2 makes a copy without the flag.
  if (fd == 2) {
    ::fcntl(fd, F_SETFD, 0);
    return true;
  }
  const bool ok = ::dup2(fd, 2) == 2;
  if (!ok) set_last_error_from_errno();
  ::close(fd);
  return ok;
}

bool set_current_directory(const char* path) {
  if (::chdir(path) == 0) return true;
  set_last_error_from_errno();
  return false;
}

// ---- 32-bit exit codes and other processes --------------------------------

void exit_process(uint32_t code) {
  // _exit skips the stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  // The result is ignored: without a record, the parent falls back to the status from
  // shell_status.
  write_record(::getpid(), start_time_of(::getpid()), kExited, code);
  ::_exit(shell_status(code));
}

bool terminate_process(process_handle h, uint32_t code) {
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  if (pseudo(h)) {
    std::fflush(nullptr);
    // Written first, as nothing in this process runs after SIGKILL.
    write_record(::getpid(), start_time_of(::getpid()), kKilled, code);
    ::kill(::getpid(), SIGKILL);
    ::_exit(shell_status(code));
  }
  // A process that has ended cannot be terminated. Without a descriptor the start time must still
  // match, or the id could name a later process.
  if (reap(h, false) != 0 || (h->pidfd < 0 && start_time_of(h->pid) != h->start_time)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  // Comes before the signal, so the record is already there when reap sees the end.
  write_record(h->pid, h->start_time, kKilled, code);
  // Through the descriptor when there is one: never a later process of that id.
  const int rc =
      h->pidfd >= 0
          ? static_cast<int>(::syscall(SYS_pidfd_send_signal, h->pidfd, SIGKILL, nullptr, 0))
          : ::kill(h->pid, SIGKILL);
  if (rc != 0) {
    set_last_error(errno == ESRCH ? uint32_t{ERROR_ACCESS_DENIED} : error_from_errno(errno));
    return false;
  }
  return true;
}

process_handle open_process(uint32_t pid) {
  const pid_t id = static_cast<pid_t>(pid);
  // The range is checked before the id is used: a larger value would turn negative as a pid_t. A
  // start time of 0 means there is no such process.
  const uint64_t before = pid > 0 && pid <= 0x7FFFFFFF ? start_time_of(id) : 0;
  if (before == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct stat st;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    set_last_error(errno == ENOENT ? uint32_t{ERROR_INVALID_PARAMETER}
                                   : uint32_t{ERROR_ACCESS_DENIED});
    return nullptr;
  }
  // Required here, unlike for children: without it there would be no way to see this process end.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
  if (pidfd < 0) {
    set_last_error(errno == ESRCH ? uint32_t{ERROR_INVALID_PARAMETER} : error_from_errno(errno));
    return nullptr;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // The same process before and after the descriptor was taken, still running.
  if (start_time_of(id) != before || descriptor_ended(pidfd)) {
    ::close(pidfd);
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Marked as not a child, so reap never calls waitpid for it.
  return new process_object{id, pidfd, false, false, 0, before};
}

uint32_t wait_multiple(uint32_t count, const process_handle* handles, long ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // All handles are checked before any is reaped, so a bad one fails the call without side
  // effects.
  for (uint32_t i = 0; i < count; ++i) {
    if (!handles[i] || pseudo(handles[i])) {
      set_last_error(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  const int64_t deadline = ms < 0 ? INT64_MAX : monotonic_ms() + ms;
  for (;;) {
    struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
    nfds_t n = 0;
    bool polling = true;  // every handle has a descriptor to sleep on
    for (uint32_t i = 0; i < count; ++i) {
      // Handles are looked at in order, so if several have ended the lowest index is returned.
      const int r = reap(handles[i], false);
      if (r == 1) return WAIT_OBJECT_0 + i;
      if (r < 0) return WAIT_FAILED;
      if (handles[i]->pidfd >= 0)
        fds[n++] = {handles[i]->pidfd, POLLIN, 0};
      else
        polling = false;
    }
    const int64_t left = deadline == INT64_MAX ? -1 : deadline - monotonic_ms();
    if (left == 0 || (left < 0 && deadline != INT64_MAX)) return WAIT_TIMEOUT;
    int timeout = left < 0 || left > 0x7FFFFFFF ? -1 : static_cast<int>(left);
    // A child without a descriptor cannot wake poll, so the sleep is cut to 2 ms and the handles
    // are looked at again.
    if (!polling && (timeout < 0 || timeout > 2)) timeout = 2;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      set_last_error_from_errno();
      return WAIT_FAILED;
    }
  }
}

// The reverse of command_line_words: splitting the result gives the same words back.
std::string quoted_command_line(const std::vector<std::string>& words) {
  std::string line;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (w) line.push_back(' ');
    // An empty word needs quotes or it would vanish. Backslashes alone need none, as they are
    // literal when no quote follows.
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += word;
      continue;
    }
    line.push_back('"');
    for (size_t i = 0;; ++i) {
      size_t slashes = 0;
      while (i < word.size() && word[i] == '\\') ++slashes, ++i;
      if (i == word.size()) {
        // Doubled so that the closing quote keeps its meaning: a word ending in one backslash is
        // written with two.
        line.append(slashes * 2, '\\');  // before the closing quote
        break;
      }
      if (word[i] == '"') {
        // One backslash before a quote becomes three and the quote, which reads back as one
        // backslash and a literal quote.
        line.append(slashes * 2 + 1, '\\');
      } else {
        line.append(slashes, '\\');
      }
      line.push_back(word[i]);
    }
    line.push_back('"');
  }
  return line;
}

std::string get_command_line() {
  std::vector<std::string> words;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Each argument ends with a zero byte, so two in a row give an empty word, which is kept.
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  // Quoting is rebuilt from the words, so it may differ from what the caller typed.
  return quoted_command_line(words);
}

}  // namespace qdwin
