// Process and thread identity, the tick count, detached process start.
#include "qdwin/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "qdwin/errors.h"

namespace qdwin {

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

namespace {
thread_local uint32_t t_tid = 0;
// A child made by fork starts with its own thread id, not the cached parent's.
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
}  // namespace

uint32_t current_thread_id() {
  if (t_tid == 0) t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return t_tid;
}

uint32_t tick_count() {
  struct timespec ts;
  // The coarse clock: as cheap as a memory read, and as fine as GetTickCount.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

namespace {
bool read_full(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void write_full(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}
}  // namespace

uint32_t spawn_detached(const std::string& program, const std::vector<std::string>& argv) {
  if (access(program.c_str(), X_OK) != 0) {
    set_last_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
    return 0;
  }
  // Everything the children need is built before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);

  int report[2];  // grandchild pid, then errno of a failed exec
  if (pipe2(report, O_CLOEXEC) != 0) {
    set_last_error_from_errno();
    return 0;
  }
  pid_t child = fork();
  if (child < 0) {
    set_last_error_from_errno();
    close(report[0]);
    close(report[1]);
    return 0;
  }
  if (child == 0) {
    // Intermediate child: start the detached grandchild and exit at once, so
    // that it is adopted by init and never becomes our zombie.
    setsid();
    pid_t gc = fork();
    if (gc != 0) {
      int32_t pid = gc > 0 ? gc : 0;
      write_full(report[1], &pid, sizeof pid);
      _exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // No descriptor of ours is inherited beyond the standard ones, except the
    // close-on-exec report pipe, which exec closes.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1]) close(fd);
    execv(program.c_str(), args.data());
    int32_t err = errno;
    write_full(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  int32_t pid = 0, err = 0;
  bool have_pid = read_full(report[0], &pid, sizeof pid);
  bool exec_failed = have_pid && read_full(report[0], &err, sizeof err);
  close(report[0]);
  if (!have_pid || pid == 0) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (exec_failed) {
    set_last_error(err == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(err));
    return 0;
  }
  set_last_error(ERROR_SUCCESS);
  return static_cast<uint32_t>(pid);
}

bool process_alive(uint32_t pid) {
  if (pid == 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X'))
    return false;
  return true;
}

bool running_program_file(uint64_t device, uint64_t inode) {
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/exe";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device &&
        static_cast<uint64_t>(st.st_ino) == inode) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<file_id> running_image_files() {
  std::set<std::pair<uint64_t, uint64_t>> seen;
  DIR* d = opendir("/proc");
  if (!d) return {};
  // Bounded: /proc lists each process once; a process's maps is read a
  // line at a time and ends with its file.
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    struct stat owner;
    if (fstatat(dirfd(d), e->d_name, &owner, 0) != 0 || owner.st_uid != geteuid()) continue;
    const std::string path = std::string("/proc/") + e->d_name + "/maps";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;
    char line[4096 + 128];
    while (std::fgets(line, sizeof line, f)) {
      // "start-end perms offset major:minor inode path"
      char* p = std::strchr(line, ' ');
      if (!p || p[1] == 0 || p[3] == 0 || p[3] != 'x') continue;  // perms "r-xp": executable
      p = std::strchr(p + 1, ' ');                                  // the offset
      if (p) p = std::strchr(p + 1, ' ');                           // major:minor
      if (!p) continue;
      char* end = nullptr;
      const unsigned long major = std::strtoul(p + 1, &end, 16);
      if (*end != ':') continue;
      const unsigned long minor = std::strtoul(end + 1, &end, 16);
      const unsigned long long inode = std::strtoull(end, &end, 10);
      if (inode == 0) continue;
      seen.insert({static_cast<uint64_t>(makedev(major, minor)), inode});
    }
    std::fclose(f);
  }
  closedir(d);
  std::vector<file_id> out;
  out.reserve(seen.size());
  for (const auto& s : seen) out.push_back({s.first, s.second});
  return out;
}

}  // namespace qdwin
