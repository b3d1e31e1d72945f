// Log file set-up and rotation of older log files.
#include "LogFile.h"

#include "qdgsd_log_os.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "GsEnv.h"
#include "GsdExit.h"
#include "Identifiers.h"
#include "TraceStream.h"
#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"

namespace {

constexpr unsigned long kMsgRotateFailed = 0x3380107;
constexpr unsigned long kMsgLogFailed = 0x3380104;
// Used when logfile_length cannot be read; that failure does not stop the daemon.
constexpr int32_t kDefaultLength = 5000;

uint32_t DefaultResolver(const char* name, char** path) {
  return qdcf_get_name(qdcf_name_log, name, path);
}

// The resolved path of an acceptable name; false otherwise.
bool Resolve(const std::string& name, std::string& path) {
  if (!LogFileNameAcceptable(name.c_str())) return false;
  char* p = nullptr;
  // Success with a null path counts as failure too, so the copy below never reads a null pointer.
  if (qdgsd_log_os().resolveName(name.c_str(), &p) != 0 || p == nullptr) return false;
  path = p;
  qdpl_free(p);
  return true;
}

// The state is 0 when no open was tried, otherwise the stream's state bits. Name "a/b" on node 3
// with a Nil incarnation gives " ERROR 0 We (3.Nil) could not open log file: a/b." on standard
// output and in the product log.
[[noreturn]] void CannotOpen(int state, const std::string& path) {
  std::string line = " ERROR " + std::to_string(state) + " We (" +
                     std::to_string(static_cast<unsigned>(gMyNodeId.nodeNumber)) + "." +
                     (gMyNodeId.incarnation.isNil()
                          ? std::string("Nil")
                          : std::to_string(static_cast<unsigned>(gMyNodeId.incarnation.value()))) +
                     ") could not open log file: " + path + ".";
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  qdlg_log_write(kMsgLogFailed, "QDGS Daemon: %s", line.c_str());
  GsdExit(3);
}

}  // namespace

qdgsd_log_os_calls& qdgsd_log_os() {
  static qdgsd_log_os_calls calls = {DefaultResolver};
  return calls;
}

void qdgsd_log_reset_os() { qdgsd_log_os() = {DefaultResolver}; }

// Accepts only a name that cannot lead to another directory. The ".." test matches anywhere, so
// "a..b" is refused as well.
bool LogFileNameAcceptable(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
  return std::strstr(name, "..") == nullptr;
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty or null list gives one empty
// name. The result therefore always has at least one element.
std::vector<std::string> SplitLogFileNames(const char* names) {
  std::vector<std::string> out;
  std::string all = names ? names : "";
  size_t start = 0;
  for (;;) {
    size_t semi = all.find(';', start);
    out.push_back(all.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// Shifts each log to the next name, from the oldest end. For "a;b;c" it removes c, renames b to c,
// then a to b, which leaves a free for the new log; the .bak files move alongside. A single name
// moves nothing. Only running out of memory while splitting returns -1.
int RotateLogFiles(const char* logfileNames) {
  std::vector<std::string> names;
  try {
    names = SplitLogFileNames(logfileNames);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int n = static_cast<int>(names.size());
  // Must run downwards: going upwards, a would be renamed onto b before b had moved on to c.
  for (int i = n - 2; i >= 0; --i) {
    std::string from, to;
    // An unacceptable or unresolvable name ends the rotation, and the function still returns 0.
    if (!Resolve(names[i], from) || !Resolve(names[i + 1], to)) break;
    if (i == n - 2) {
      // Only the last name has its files removed; every other target was vacated by the rename in
      // the pass before.
      std::remove(to.c_str());
      std::remove((to + ".bak").c_str());
    }
    // The results are not checked, so a log or .bak file that does not exist yet is simply passed
    // over.
    std::rename(from.c_str(), to.c_str());
    std::rename((from + ".bak").c_str(), (to + ".bak").c_str());
  }
  return 0;
}

// Needs gs_get_env_init to have succeeded. Rotation has to come before the open, which empties the
// first file. A failed rotation is only logged, while missing names or a bad first name end the
// process.
void OpenLogFile() {
  void* value = nullptr;
  int32_t length = kDefaultLength;
  if (gs_get_env(&value, "logfile_length") == 0) {
    length = *static_cast<int32_t*>(value);
    qdpl_free(value);
  }
  value = nullptr;
  if (gs_get_env(&value, "logfile_names") != 0) {
    qdlg_log_write(kMsgLogFailed, "QDGS Daemon:  The log file names could not be read.\n");
    CannotOpen(0, "");
  }
  std::string names = static_cast<char*>(value);
  qdpl_free(value);

  int rc = RotateLogFiles(names.c_str());
  if (rc != 0) {
    qdlg_log_write(kMsgRotateFailed,
                   "QDGS Daemon:  Failed to rename the previously existing Group Services "
                   "logfiles, rc is %ld.\n",
                   static_cast<long>(rc));
  }

  // Without a semicolon, find gives npos and substr takes the whole string.
  std::string first = names.substr(0, names.find(';'));
  if (!LogFileNameAcceptable(first.c_str())) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "The log file name [" << first.c_str()
                 << "] is not a plain file name." << endl;
    CannotOpen(0, first);
  }
  std::string path;
  char* resolved = nullptr;
  if (qdgsd_log_os().resolveName(first.c_str(), &resolved) == 0 && resolved != nullptr) {
    path = resolved;
    qdpl_free(resolved);
  } else {
    // The name has already passed the check, so when it cannot be resolved it is used as a
    // relative path.
    path = first;
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Failed to get the absolute pathname of the logfile." << first.c_str() << endl;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "logFileName is " << path.c_str() << endl;
  TraceLogConfigure(names.c_str(), length, path.c_str());
  {
    // Open it here first, so a log that cannot be opened ends the process
    // through the daemon's own exit.
    std::ofstream probe(path, std::ios::out | std::ios::trunc);
    if (!probe.is_open()) CannotOpen(static_cast<int>(probe.rdstate()), path);
  }
  // The probe's scope has closed the file by now, so the trace stream opens it afresh.
  TraceLogOpen(") could not open log file: ");
}
