// MVQD's private log: MVQD.log in the node's log directory, at most three
// generations (MVQD.log, MVQD.1.log, MVQD.2.log).
//
// Invariants:
//   1. Every write holds the node-wide mutex "MervoxCoreQuadrelServiceErrorMutex",
//      so writers of any thread and process never interleave or race a rotation.
//   2. A log of more than 100000 bytes is rotated before the next write; one
//      of exactly 100000 bytes is not.
//   3. The older logs keep the log's directory: only the file name's
//      extension is replaced, never a dot of a directory.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "mvqd.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/node.h"

namespace mvqd {
namespace {

constexpr long kRotateAbove = 100000;

std::string g_install;
std::string g_log;
qdwin::handle g_log_mutex = nullptr;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2d/%.2d/%.2d %.2d:%.2d:%.2d", t.tm_mon + 1, t.tm_mday,
                t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// Appends text to the log, rotating first (invariant 2); the caller holds
// the mutex.
void append(const std::string& text) {
  struct stat st{};
  if (::stat(g_log.c_str(), &st) == 0 && st.st_size > kRotateAbove) rotate_log(g_log);
  FILE* f = std::fopen(g_log.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "OpenLog(): Could not open logfile %s\n", g_log.c_str());
    return;
  }
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

void locked_append(const std::string& text) {
  if (g_log.empty()) return;
  const uint32_t w = qdwin::wait_ex(g_log_mutex, qdwin::INFINITE, true);
  append(text);
  if (w == qdwin::WAIT_OBJECT_0 || w == qdwin::WAIT_ABANDONED) qdwin::release_mutex(g_log_mutex);
}

}  // namespace

const std::string& log_path() { return g_log; }
const std::string& install_dir() { return g_install; }

long time_divisor() {
  const char* d = std::getenv("QD_MVQD_TIME_DIVISOR");
  if (d == nullptr) return 1;
  char* end = nullptr;
  const long v = std::strtol(d, &end, 10);
  return (end != d && *end == '\0' && v >= 1 && v <= 1000) ? v : 1;
}

void rotate_log(const std::string& path) {
  const std::filesystem::path p(path);
  std::filesystem::path base = p;
  base.replace_extension();
  const std::string first = base.string() + ".1.log", second = base.string() + ".2.log";
  std::error_code ec;
  if (std::filesystem::exists(first, ec)) {
    std::filesystem::remove(second, ec);
    std::filesystem::rename(first, second, ec);
  }
  std::filesystem::rename(path, first, ec);
}

int init_log() {
  const char* install = std::getenv("QD_INSTALL_DIR");
  if (install == nullptr) {
    std::fprintf(stderr, "InitSvcEnv: Environment variable %s has not been set\n",
                 "QD_INSTALL_DIR");
    return kExitEnvironment;
  }
  g_install.assign(install, ::strnlen(install, 500));
  // The node's log directory (created when missing): nodes share the
  // installation, each logs in its own tree.
  std::string dir = qdwin::log_dir();
  if (dir.empty() || dir.back() != '/') dir += '/';
  g_log_mutex = qdwin::create_mutex("MervoxCoreQuadrelServiceErrorMutex", false);
  if (g_log_mutex == nullptr) {
    std::fprintf(stderr, "InitLog(): CreateMutex error - %d\n", int(qdwin::get_last_error()));
    return kExitEnvironment;
  }
  g_log = dir + "MVQD.log";
  locked_append("\n" + stamp() + " MervoxCoreQuadrelService started");
  return kExitOk;
}

void log(const char* format, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  locked_append("\n" + stamp() + " MESSAGE : " + msg);
}

}  // namespace mvqd
