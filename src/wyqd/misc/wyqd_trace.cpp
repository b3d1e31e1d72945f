// wyqd_trace.cpp: trace lines to the front end and the daemon's trace file.
#include "wyqd_trace.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "wytr.h"

namespace {
// Guards g_fd and stays held over the file write, so a reopen cannot close the descriptor under a
// writer. A g_fd of -1 means no file is open.
std::mutex g_lock;
int g_fd = -1;
constexpr wytr_event kEvent{0x06400000u};
constexpr uint32_t kComponent = 0x65000000u;
}  // namespace

void wyqd_trace_open(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  if (!path.empty()) g_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

namespace {
void trace_text(uint32_t trace_class, const char* format, va_list args) {
  char text[4096];
  // Longer texts are cut to 4095 characters here, for the front end and the file alike.
  vsnprintf(text, sizeof text, format, args);
  // Only this record depends on the mask. It goes out before the lock is taken and still carries
  // any trailing line end.
  if (trcevents & trace_class) kEvent(kComponent, "%s", text);
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fd < 0) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  char line[4200];
  // Trailing line ends are stripped because the format below adds its own: "abc\n\n" is written as
  // "abc" and one line end.
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = 0;
  int len = snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %s\n", parts.tm_hour, parts.tm_min,
                     parts.tm_sec, static_cast<int>(now.tv_usec / 1000), text);
  if (len > 0) {
    // The longest line is 13 characters of time, 4095 of text and a line end, 4109 in all, which
    // fits the 4200 bytes.
    ssize_t w = write(g_fd, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
    (void)w;
  }
}
}  // namespace

void wyqd_trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_text(0x40000u, format, args);
  va_end(args);
}

void wyqd_trace_in(uint32_t trace_class, const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_text(trace_class, format, args);
  va_end(args);
}

void wyqd_trace_point(uint32_t trace_class, const char* function, bool entry) {
  if (trcevents & trace_class) kEvent(kComponent, "%s %s", entry ? "Entering" : "Exiting", function);
}

// The result points into path, so it lives only as long as path does. "a/b.cpp" gives "b.cpp".
const char* wyqd_base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void wyqd_trace_vote(const char* file, int line, int vote) {
  // Every value other than 1 and 2 reads as REJECT, 0 included.
  const char* word = vote == 1 ? "APPROVE" : vote == 2 ? "CONTINUE" : "REJECT";
  wyqd_trace("File %s Line %d vote %s", wyqd_base_name(file), line, word);
}
