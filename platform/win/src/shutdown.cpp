// Shutdown requests as lines of the node's shutdown log, under its lock.
#include "qdwin/shutdown.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log_line.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/security.h"

namespace qdwin {
namespace {

// Only the log's tail is read: the pending request's line is always among
// its last lines (an initiate is followed by at most its abort or complete).
constexpr off_t kTailBytes = 64 * 1024;

// Records the error and yields false, so a failing check can end its caller in one return
// statement.
bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

// The log, open and locked; closing the descriptor drops the lock.
class locked_log {
 public:
  // The constructor can't return a code, so a failure is kept in error_, and callers must check
  // error() before pending() or append(), because fd_ is -1 then. O_APPEND puts each write at the
  // end of the file, and O_NOFOLLOW makes the open fail if shutdown.log is a symbolic link.
  explicit locked_log(const std::string& dir) : path_(dir + "/shutdown.log") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = error_from_errno(errno);
      return;
    }
    // Waits until the current holder lets go; a signal can interrupt the wait, so EINTR tries
    // again. The lock belongs to this one open, so a second locked_log on the same directory waits
    // even within the same process. Never create one while another is alive in the same thread.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      error_ = error_from_errno(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~locked_log() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint32_t error() const { return error_; }

  // The last initiate line and whether it is still pending; *last_id the
  // highest id seen.
  bool pending(shutdown_request* out, uint64_t* last_id) const;
  // Returns 0 on success. The line goes out in one write, and a short write is reported as
  // ERROR_WRITE_FAULT instead of being continued.
  uint32_t append(const std::string& line) const {
    ssize_t n;
    while ((n = ::write(fd_, line.data(), line.size())) < 0 && errno == EINTR) {}
    if (n < 0) return error_from_errno(errno);
    return static_cast<size_t>(n) == line.size() ? 0u : uint32_t{ERROR_WRITE_FAULT};
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint32_t error_ = 0;
};

// The text after "key": in line, "" when the key is missing.
std::string_view field(std::string_view line, const char* key) {
  // The quotes and colon are part of the search, so a key name inside a message doesn't match: its
  // quotes are escaped there. For key id, the line part "id":7} gives 7}.
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  return at == std::string_view::npos ? std::string_view() : line.substr(at + k.size());
}

int64_t number_field(std::string_view line, const char* key) {
  // strtoll needs a terminated string, which a view isn't, so a short piece is copied; 24
  // characters hold any 64-bit number. Parsing stops at the comma or brace, and a missing key
  // gives 0.
  const std::string v(field(line, key).substr(0, 24));
  return std::strtoll(v.c_str(), nullptr, 10);
}

bool bool_field(std::string_view line, const char* key) {
  return field(line, key).substr(0, 4) == "true";
}

// The JSON string after key, unescaped (the forms json_string writes).
std::string string_field(std::string_view line, const char* key) {
  std::string_view v = field(line, key);
  std::string out;
  if (v.empty() || v[0] != '"') return out;
  // Ends at the first unescaped quote; an escaped one is consumed together with its backslash
  // further down and can't end the loop.
  for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char c = v[++i];
    if (c == 'n')
      out.push_back('\n');
    else if (c == 'r')
      out.push_back('\r');
    else if (c == 't')
      out.push_back('\t');
    else if (c == 'u' && i + 4 < v.size()) {
      out.push_back(
          static_cast<char>(std::strtol(std::string(v.substr(i + 1, 4)).c_str(), nullptr, 16)));
      i += 4;
    } else
      out.push_back(c);
  }
  return out;
}

// Replays the tail from oldest to newest line. Each initiate overwrites *out and opens a request,
// and a matching abort or complete closes it, so after a close *out still holds the last request
// although the result is false.
bool locked_log::pending(shutdown_request* out, uint64_t* last_id) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  // A log of 100000 bytes is read from offset 34464; a shorter one from the start.
  const off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n;
  while ((n = ::pread(fd_, text.data(), text.size(), from)) < 0 && errno == EINTR) {}
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // Without any newline, find gives npos, npos + 1 wraps to 0 and nothing is erased.
  if (from > 0) text.erase(0, text.find('\n') + 1);  // a cut first line
  bool open = false;
  *last_id = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const std::string event = string_field(line, "event");
    const uint64_t id = static_cast<uint64_t>(number_field(line, "id"));
    // Closing lines repeat their request's id, so the highest id seen is that of the newest
    // request, and the next one takes it plus one.
    if (id > *last_id) *last_id = id;
    if (event == "initiate") {
      open = true;
      out->id = id;
      out->seconds = static_cast<uint32_t>(number_field(line, "seconds"));
      out->force = bool_field(line, "force");
      out->reboot = bool_field(line, "reboot");
      out->due_ms = number_field(line, "due_ms");
      out->message = string_field(line, "message");
    } else if ((event == "abort" || event == "complete") && open && id == out->id) {
      open = false;
    }
  }
  return open;
}

std::string closing_line(const char* event, uint64_t id) {
  return "{\"time\":\"" + logline::utc_time_text() + "\",\"event\":\"" + event +
         "\",\"id\":" + std::to_string(id) + "}\n";
}

// Ends the pending request of the log in dir with an event line; only_id
// (0: any) must be its id.
bool close_pending(const std::string& dir, const char* event, uint64_t only_id) {
  // The lock is held from the check to the append, so no other process can close the same request
  // in between.
  locked_log log(dir);
  if (log.error()) return fail(log.error());
  shutdown_request current;
  uint64_t last_id = 0;
  if (!log.pending(&current, &last_id) || (only_id != 0 && current.id != only_id))
    return fail(ERROR_NO_SHUTDOWN_IN_PROGRESS);
  if (const uint32_t rc = log.append(closing_line(event, current.id))) return fail(rc);
  set_last_error(ERROR_SUCCESS);
  return true;
}

// The privilege is tested before the machine name is resolved, so a caller without it gets
// ERROR_PRIVILEGE_NOT_HELD whatever machine it names.
bool check_caller(const char* machine, std::string* dir) {
  if (!privilege_enabled(SE_SHUTDOWN_NAME)) return fail(ERROR_PRIVILEGE_NOT_HELD);
  if (const uint32_t rc = logline::machine_log_dir(machine, dir)) return fail(rc);
  return true;
}

}  // namespace

bool InitiateSystemShutdown(const char* machine, const char* message, uint32_t seconds, bool force,
                            bool reboot) {
  if ((message && std::strlen(message) > MAX_SHUTDOWN_MESSAGE) || seconds > MAX_SHUTDOWN_TIMEOUT)
    return fail(ERROR_INVALID_PARAMETER);
  std::string dir;
  if (!check_caller(machine, &dir)) return false;
  // Checking for a pending request and adding a new one happen under one lock. Otherwise two
  // callers could both find none and write the same id.
  locked_log log(dir);
  if (log.error()) return fail(log.error());
  shutdown_request current;
  uint64_t last_id = 0;
  if (log.pending(&current, &last_id)) return fail(ERROR_SHUTDOWN_IN_PROGRESS);
  // due_ms is the wall clock plus the delay, so 2 seconds adds 2000. The cast to int64_t keeps the
  // product from wrapping, which 32 bits would do above 4294967 seconds.
  std::string line = "{\"time\":\"" + logline::utc_time_text() +
                     "\",\"event\":\"initiate\",\"id\":" + std::to_string(last_id + 1) +
                     ",\"seconds\":" + std::to_string(seconds) +
                     ",\"force\":" + (force ? "true" : "false") +
                     ",\"reboot\":" + (reboot ? "true" : "false") +
                     ",\"due_ms\":" + std::to_string(logline::wall_ms() + int64_t{seconds} * 1000) +
                     ",\"message\":";
  // Escaping keeps a message with newlines or quotes on one log line, which pending() relies on.
  logline::json_string(&line, message ? message : "");
  line += "}\n";
  if (const uint32_t rc = log.append(line)) return fail(rc);
  set_last_error(ERROR_SUCCESS);
  return true;
}

bool AbortSystemShutdown(const char* machine) {
  std::string dir;
  if (!check_caller(machine, &dir)) return false;
  return close_pending(dir, "abort", 0);
}

// False means either nothing pending or a failure; the last error tells them apart, being
// ERROR_SUCCESS when the log was examined.
bool shutdown_pending(const std::string& instance, shutdown_request* out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  // Opening the log creates the file but not its directory.
  make_dirs(instance + "/log");
  locked_log log(instance + "/log");
  if (log.error()) return fail(log.error());
  uint64_t last_id = 0;
  const bool pending = log.pending(out, &last_id);
  set_last_error(ERROR_SUCCESS);
  return pending;
}

// Passing the id keeps a finished request from closing a newer one: with request 2 pending,
// completing 1 fails with ERROR_NO_SHUTDOWN_IN_PROGRESS.
bool shutdown_complete(const std::string& instance, uint64_t id) {
  return close_pending(instance + "/log", "complete", id);
}

}  // namespace qdwin
