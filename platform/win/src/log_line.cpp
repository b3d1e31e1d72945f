// One-line records of the node logs.
#include "log_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qdwin/errors.h"
#include "qdwin/node.h"

namespace qdwin {
namespace logline {

// Finds the log directory for a machine name and supplies the time text, the JSON quoting and the
// append from which a log record is made. The functions share no state; failures come back as
// Windows error numbers, with 0 for success. Only for another node is the server probed and the
// directory created.
uint32_t machine_log_dir(const char* machine, std::string* dir) {
  std::string name = machine ? machine : "";
  if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
  if (name.empty() || same_name(name, node_name())) {
    *dir = log_dir();
    return 0;
  }
  host_entry host;
  if (!find_host(name, &host)) return ERROR_BAD_NETPATH;
  // Another name for this same node in the hosts table; it needs no probe.
  if (host.instance == instance_dir()) {
    *dir = log_dir();
    return 0;
  }
  if (node_server_probe(name) != 0) return RPC_S_SERVER_UNAVAILABLE;
  *dir = host.instance + "/log";
  if (!make_dirs(*dir)) return ERROR_PATH_NOT_FOUND;
  return 0;
}

int64_t wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string utc_time_text() {
  // Seconds and milliseconds come from one reading, so they belong together.
  const int64_t ms = wall_ms();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

void json_string(std::string* out, std::string_view s) {
  out->push_back('"');
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out->append(esc);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// O_APPEND places each write at the file's current end, after what other writers added. A short
// write is reported, not continued, and a symbolic link as the last path component makes the open
// fail.
uint32_t append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return error_from_errno(errno);
  ssize_t n;
  while ((n = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {}
  // Saved because close may change errno.
  const int e = errno;
  ::close(fd);
  if (n < 0) return error_from_errno(e);
  return static_cast<size_t>(n) == line.size() ? 0u : uint32_t{ERROR_WRITE_FAULT};
}

}  // namespace logline
}  // namespace qdwin
