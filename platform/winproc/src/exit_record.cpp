// Exit records: the 32-bit exit codes a POSIX exit status cannot carry, one
// small file per ended process in a per-user private directory.
//
// Invariants:
//  1. A record is named "<pid>-<start time>": it belongs to one process
//     only, whatever later process reuses the id.
//  2. A record appears whole (written aside, then renamed into place).
//  3. Only this user reads or writes the directory: it is used only when it
//     is a directory (not a link) owned by this user with mode 0700.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdwin/private_dir.h"
#include "qdwin/process.h"
#include "winproc_impl.h"

namespace qdwin {
namespace winproc_impl {
namespace {

// Records older than this whose process is gone are nobody's any more.
constexpr time_t kStaleSeconds = 600;

const std::string& record_dir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/qdwinproc-" + std::to_string(static_cast<unsigned long>(geteuid()));
    return private_dir_usable(d, "exit record") ? d : std::string();
  }();
  return dir;
}

std::string record_name(pid_t pid, uint64_t start) {
  return record_dir() + "/" + std::to_string(pid) + "-" + std::to_string(start);
}

// Removes the stale records of processes that are gone.
void prune() {
  DIR* d = ::opendir(record_dir().c_str());
  if (!d) return;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    unsigned long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(e->d_name, "%lu-%llu", &pid, &start) != 2) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now - st.st_mtime < kStaleSeconds) continue;
    if (start_time_of(static_cast<pid_t>(pid)) == start) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

uint64_t start_time_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  ++p;
  // Field 22 (start time): p is at the blank before field 3, the state.
  for (int field = 3; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
  return p ? std::strtoull(p + 1, nullptr, 10) : 0;
}

bool write_record(pid_t pid, uint64_t start, char kind, uint32_t code) {
  if (record_dir().empty() || start == 0) return false;
  const std::string name = record_name(pid, start);
  const std::string aside = name + ".w" + std::to_string(current_thread_id());
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%c %u\n", kind, code);
  const bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  if (!ok || ::rename(aside.c_str(), name.c_str()) != 0) {
    ::unlink(aside.c_str());
    return false;
  }
  prune();
  return true;
}

bool read_record(pid_t pid, uint64_t start, char* kind, uint32_t* code, bool remove) {
  if (record_dir().empty() || start == 0) return false;
  const std::string name = record_name(pid, start);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  struct stat st;
  const bool mine = ::fstat(fd, &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode);
  ::close(fd);
  unsigned long value = 0;
  char k = 0;
  const bool ok = mine && n > 0 && std::sscanf(text, "%c %lu", &k, &value) == 2 &&
                  (k == kExited || k == kKilled) && value <= 0xFFFFFFFFul;
  if (remove) ::unlink(name.c_str());
  if (!ok) return false;
  *kind = k;
  *code = static_cast<uint32_t>(value);
  return true;
}

}  // namespace winproc_impl
}  // namespace qdwin
