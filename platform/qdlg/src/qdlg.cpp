// The product log: one line per entry, appended with O_APPEND so entries of
// concurrent writers of the node never interleave.
#include "qdlg.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "qdwin/node.h"

namespace {
// Orders the threads of this process; between processes O_APPEND does that work.
std::mutex g_mutex;
// One buffer per thread, so a returned path stays valid until the same thread asks again, which
// qdlg_log_write does too.
thread_local char t_path[4096];
}  // namespace

extern "C" const char* qdlg_log_path(void) {
  std::string p = qdwin::log_dir() + "/qdlg.log";
  snprintf(t_path, sizeof t_path, "%s", p.c_str());
  return t_path;
}

extern "C" void qdlg_log_write(unsigned long id, const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  int n = 0;
  text[0] = 0;
  if (format) n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // A text that cannot be formatted is dropped; a null format still logs an entry with empty text.
  if (n < 0) return;
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = 0;

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char line[4400];
  int m = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %08lx %u %s\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ts.tv_nsec / 1000000L, id & 0xFFFFFFFFUL, static_cast<unsigned>(getpid()), text);
  if (m <= 0) return;
  // snprintf returns the length it wanted, which may exceed the buffer; a cut line gets its line
  // end back below.
  size_t size = static_cast<size_t>(m) < sizeof line ? static_cast<size_t>(m) : sizeof line - 1;
  if (size == sizeof line - 1) line[size - 1] = '\n';

  std::lock_guard<std::mutex> lock(g_mutex);
  int fd = open(qdlg_log_path(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The entry goes out in a single write, since a second one could land after another process's
  // entry.
  ssize_t w = write(fd, line, size);
  (void)w;
  close(fd);
}
