// The service commands' shared calls (svc_calls.h).
#include "svc_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "qdwin/node.h"

namespace svc_calls {

using namespace qdwin;

// Turns the service manager's answers into plain values for the command programs, and holds their
// waiting and logging helpers. The functions keep no state between calls and work on a service
// handle that the caller has opened and still owns afterwards.
svc_text::status_view view_of(const std::string& name, const SERVICE_STATUS& s,
                              const std::string& display_name) {
  svc_text::status_view v;
  v.name = name;
  v.display_name = display_name;
  v.type = s.dwServiceType;
  v.state = s.dwCurrentState;
  v.controls = s.dwControlsAccepted;
  v.win32_exit = s.dwWin32ExitCode;
  v.specific_exit = s.dwServiceSpecificExitCode;
  v.check_point = s.dwCheckPoint;
  v.wait_hint = s.dwWaitHint;
  return v;
}

std::string display_name_of(SC_HANDLE service, const std::string& name) {
  DWORD needed = 0;
  // The call without a buffer is made for the size it leaves in needed; 0 or more than 1 MiB falls
  // back to name.
  QueryServiceConfig(service, nullptr, 0, &needed);
  if (needed == 0 || needed > (1u << 20)) return name;
  std::vector<char> buf(needed);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
  if (!QueryServiceConfig(service, c, needed, &needed) || !c->lpDisplayName ||
      !*c->lpDisplayName)
    return name;
  return c->lpDisplayName;
}

bool wait_while_pending(SC_HANDLE service, int timeout_ms, SERVICE_STATUS* status,
                        void (*on_wait)()) {
  const auto start = std::chrono::steady_clock::now();
  auto last_tick = start;
  for (int round = 0; round < 1000000; ++round) {
    if (!QueryServiceStatus(service, status)) return false;
    const DWORD s = status->dwCurrentState;
    if (s == SERVICE_STOPPED || s == SERVICE_RUNNING || s == SERVICE_PAUSED) return true;
    const auto now = std::chrono::steady_clock::now();
    // A timeout returns true as well, so the caller must look at the state in *status to tell it
    // from a finished change.
    if (now - start >= std::chrono::milliseconds(timeout_ms)) return true;
    if (on_wait && now - last_tick >= std::chrono::seconds(1)) {
      on_wait();
      last_tick = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::vector<std::string> split_multi(const char* list) {
  std::vector<std::string> out;
  // Each step skips a string and its NUL: "A\0B\0\0" gives A, then B, and stops at the empty
  // string. A null list gives no entries.
  for (const char* p = list; p && *p; p += out.back().size() + 1) out.emplace_back(p);
  return out;
}

bool append_net_log(const std::string& line) {
  const std::string dir = log_dir();
  if (!make_dirs(dir)) return false;
  const int fd = ::open((dir + "/net.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  // A short write counts as a failure, though part of the line may then be in the log.
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

int pending_limit_ms() {
  long divisor = 1;
  if (const char* d = std::getenv("QD_SVC_TIME_DIVISOR")) {
    char* end = nullptr;
    const long v = std::strtol(d, &end, 10);
    // The whole text must be a number in range: "10" gives 9000 ms, while "10x" or "0" keeps
    // 90000.
    if (end != d && *end == '\0' && v >= 1 && v <= 1000) divisor = v;
  }
  return int(90000 / divisor);
}

}  // namespace svc_calls
