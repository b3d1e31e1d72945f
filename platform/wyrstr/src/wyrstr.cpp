// The resource services' trace file: one appended line per entry.
#include "wyrstr.h"

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "qdwin/node.h"

namespace {
constexpr size_t kLineMax = 4096;
std::mutex g_path_lock;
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

  const int fd = open(wyrs_trace_path(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}
