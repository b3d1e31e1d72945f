// The resource services' trace file: one appended line per entry.
//
// The process keeps one append-mode descriptor on the file, so an entry costs
// one write(2) instead of a directory check, an open and a close.
// Invariants (all under g_lock):
//  1. g_fd >= 0 only while g_instance is the instance directory it was
//     opened for; a change of QD_INSTANCE_DIR closes it and the next entry
//     opens the new node's file.
//  2. g_fd was opened O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode 0600: a link in
//     place of the file is never followed, and programs started by the
//     process do not inherit it.
//  3. A file removed since it was opened (no links left) is re-opened: the
//     descriptor is examined when kRecheckNs has passed since the last look
//     (an fstat per entry would cost as much as the write), so entries of
//     at most that long after a removal go to the removed file.
#include "wyrstr.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "qdwin/node.h"

namespace {
constexpr size_t kLineMax = 4096;
constexpr int64_t kRecheckNs = 1000000000;
std::mutex g_path_lock;

std::mutex g_lock;
int g_fd = -1;
std::string g_instance;
int64_t g_checked_ns = 0;  // CLOCK_MONOTONIC of the last look at g_fd's file

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The descriptor for the current node's file, -1 when it cannot be opened.
int trace_fd() {
  const std::string instance = qdwin::instance_dir();
  const int64_t now = monotonic_ns();
  if (g_fd >= 0 && instance == g_instance) {
    if (now - g_checked_ns < kRecheckNs) return g_fd;
    g_checked_ns = now;
    struct stat st;
    if (fstat(g_fd, &st) == 0 && st.st_nlink > 0) return g_fd;
  }
  if (g_fd >= 0) close(g_fd);
  g_fd = open(wyrs_trace_path(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  g_instance = instance;
  g_checked_ns = now;
  return g_fd;
}
}  // namespace

extern "C" const char* wyrs_trace_path(void) {
  static thread_local std::string path;
  std::lock_guard<std::mutex> hold(g_path_lock);
  path = qdwin::log_dir() + "/wyrs_trace.log";
  return path.c_str();
}

extern "C" void wyrs_trace(const char* location, const char* text) {
  if (!location) location = "";
  if (!text) text = "";
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[80];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L);
  std::string line;
  line.reserve(64 + len);
  line.append(stamp).append(" ").append(location).append(": ").append(text, len);
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  line.push_back('\n');

  // The write stays under the lock: another thread's change of node must not
  // close the descriptor (or let its number be reused) in the middle of it.
  std::lock_guard<std::mutex> hold(g_lock);
  const int fd = trace_fd();
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
}
