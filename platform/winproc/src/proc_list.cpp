// The node's process list and program base names, from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/security.h"
#include "qdwin/winproc.h"
#include "winproc_impl.h"

namespace qdwin {
namespace {

// Most of a process's environment that is read: the variables the product
// sets come first, and a hostile process gains nothing by a longer one.
constexpr size_t kMaxEnviron = 256 * 1024;

std::string resolved(const std::string& path) {
  if (path.empty()) return path;
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The value of name in pid's environment; false when it has none.
bool environ_value(pid_t pid, const std::string& environ, const char* name, std::string* value) {
  const std::string key = std::string(name) + "=";
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(at, key.size(), key) == 0) {
      *value = environ.substr(at + key.size(), end - at - key.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The instance directory pid runs for, as instance_dir() reads its own;
// false when its environment cannot be read or is empty.
bool instance_of(pid_t pid, std::string* instance) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string environ;
  char buf[8192];
  ssize_t n;
  while (environ.size() < kMaxEnviron &&
         ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) environ.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (environ.empty()) return false;  // a kernel thread or a zombie: no node's
  std::string v;
  if ((environ_value(pid, environ, "QD_INSTANCE_DIR", &v) && !v.empty()) ||
      (environ_value(pid, environ, "QD_INSTALL_DIR", &v) && !v.empty())) {
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    *instance = resolved(v);
  } else {
    instance->clear();
  }
  return true;
}

}  // namespace

bool EnumProcesses(uint32_t* ids, uint32_t bytes, uint32_t* returned) {
  if (!ids || !returned) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  *returned = 0;
  const std::string mine = resolved(instance_dir());
  DIR* d = ::opendir("/proc");
  if (!d) {
    set_last_error_from_errno();
    return false;
  }
  const uint32_t room = bytes / sizeof(uint32_t);
  uint32_t count = 0;
  while (dirent* e = ::readdir(d)) {
    if (count == room) break;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0 || pid > 0x7FFFFFFF) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || st.st_uid != ::geteuid()) continue;
    std::string instance;
    if (!instance_of(static_cast<pid_t>(pid), &instance) || instance != mine) continue;
    ids[count++] = static_cast<uint32_t>(pid);
  }
  ::closedir(d);
  *returned = count * static_cast<uint32_t>(sizeof(uint32_t));
  set_last_error(ERROR_SUCCESS);
  return true;
}

std::string windows_base_name(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  const std::string deleted = " (deleted)";
  if (base.size() > deleted.size() &&
      base.compare(base.size() - deleted.size(), deleted.size(), deleted) == 0)
    base.resize(base.size() - deleted.size());
  if (base.size() < 4 || strcasecmp(base.c_str() + base.size() - 4, ".exe") != 0) base += ".exe";
  return base;
}

uint32_t GetModuleBaseName(process_handle h, char* name, uint32_t size) {
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!name || size == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const pid_t pid = static_cast<pid_t>(process_id(h));
  uint32_t code = 0;
  // The handle's own process only: not one that ended, nor a later one of its id.
  const bool mine =
      h == current_process() || (get_exit_code_process(h, &code) && code == STILL_ACTIVE &&
                                 winproc_impl::start_time_of(pid) == h->start_time);
  char exe[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = mine ? ::readlink(link.c_str(), exe, sizeof exe - 1) : -1;
  if (n <= 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  const std::string base = windows_base_name(std::string(exe, static_cast<size_t>(n)));
  const uint32_t len = static_cast<uint32_t>(base.size() < size ? base.size() : size - 1);
  std::memcpy(name, base.data(), len);
  name[len] = 0;
  set_last_error(ERROR_SUCCESS);
  return len;
}

}  // namespace qdwin
