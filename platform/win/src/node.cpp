// Node identity: instance directory, installation directory and the
// directories and object namespace derived from them.
#include "qdwin/node.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qdwin {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string strip_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// FNV-1a, 64 bits: stable across processes and builds.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string ensured(const std::string& dir) {
  make_dirs(dir);
  return dir;
}

// Why dir, a directory of this user's in a place that every user may write
// to, cannot be trusted ("" when it can): made here with mode 0700 when
// missing, it must be a directory, not a link, owned by this user and
// closed to group and others.  A directory another user made first would
// hand that user the node's sockets and kernel objects.
std::string untrusted_because(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::string("cannot be made: ") + std::strerror(errno);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  char why[96];
  if (st.st_uid != geteuid()) {
    std::snprintf(why, sizeof why, "is owned by uid %u, not by this user (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    return why;
  }
  if ((st.st_mode & 077) != 0) {
    std::snprintf(why, sizeof why, "is open to group or others (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  return "";
}

// The per-user fallback directory /tmp/qd-<uid>/<leaf>, each level checked;
// a program that would have to use an untrusted one stops here and says why.
std::string private_fallback(const char* leaf) {
  const std::string top = "/tmp/qd-" + std::to_string(getuid());
  for (const std::string& dir : {top, top + "/" + leaf}) {
    const std::string why = untrusted_because(dir);
    if (why.empty()) continue;
    std::fprintf(stderr, "%s: refusing to start: directory %s %s\n", program_invocation_short_name,
                 dir.c_str(), why.c_str());
    std::_Exit(EXIT_FAILURE);
  }
  return top + "/" + leaf;
}

}  // namespace

std::string instance_dir() {
  std::string d = env("QD_INSTANCE_DIR");
  if (d.empty()) d = env("QD_INSTALL_DIR");
  return strip_slashes(d);
}

std::string install_dir() {
  std::string d = env("QD_INSTALL_DIR");
  if (!d.empty()) return strip_slashes(d);
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  std::string bin = exe.substr(0, exe.rfind('/'));
  std::string top = bin.substr(0, bin.rfind('/'));
  return top.empty() ? "/" : top;
}

std::string program_path(const std::string& program) { return install_dir() + "/bin/" + program; }

std::string run_dir() {
  std::string inst = instance_dir();
  if (inst.empty()) return private_fallback("run");
  return ensured(inst + "/run");
}

std::string log_dir() {
  std::string inst = instance_dir();
  if (inst.empty()) return private_fallback("log");
  return ensured(inst + "/log");
}

std::string object_namespace() {
  std::string inst = instance_dir();
  char real[PATH_MAX];
  if (!inst.empty() && realpath(inst.c_str(), real)) inst = real;
  char buf[64];
  std::snprintf(buf, sizeof buf, "qd.%u.%016llx.", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(fnv1a(inst)));
  return buf;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace qdwin
