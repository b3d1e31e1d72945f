// svcstub: a service program for tests, configured by its Parameters key
// (SYSTEM\CurrentControlSet\Services\<service>\Parameters).
//
//   svcstub [NAME ...]      the dispatcher's table: the names (share-process
//                           services of one ImagePath), else "svcstub" (an
//                           own process runs any service under that entry)
//
// Parameters (REG_DWORD unless named):
//   StartDelay, StopDelay   ms spent START_PENDING (a check point every
//                           200 ms) / STOP_PENDING
//   RunningFirst            1: reports RUNNING and PAUSED at once, then
//                           START_PENDING again for StartDelay
//   HangOnStart             1: never reports RUNNING
//   HangOnStop              1: the handler never returns from stop
//   Crash                   1: dies (SIGKILL, no exit handler runs) without
//                           STOPPED once RUNNING; 2: so on the stop control
//   Accept                  controls accepted (default stop | shutdown, 5)
//   Win32ExitCode, ServiceSpecificExitCode   reported with STOPPED
//   ExitCode                the process's exit code once its dispatcher returned
//   Log (REG_SZ)            the log file (default <instance>/log/svcstub.log)
//   HandlerName (REG_SZ)    the name it registers its handler under (default
//                           its service's)
//
// The log, one line per event: "<service> <pid> main {"a","b"}" (the
// ServiceMain's argv), "<service> <pid> control <n>", "<service> <pid>
// stopped", "svcstub <pid> exit <code>".  From a shell it prints why its
// dispatcher failed and ends with status 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

using namespace qdwin;

namespace {

constexpr int kMaxServices = 8;

struct params {
  uint32_t start_delay = 0, stop_delay = 0, hang_on_start = 0, hang_on_stop = 0, crash = 0;
  uint32_t running_first = 0;
  uint32_t accept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  uint32_t win32_exit = 0, specific_exit = 0, exit_code = 0;
  std::string log;
  std::string handler_name;
};

struct stub {
  std::string name;
  params p;
  SERVICE_STATUS_HANDLE h = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  bool stop = false;
};

std::mutex g_mu;
std::condition_variable g_cv;
stub g_stubs[kMaxServices];
int g_count = 0;
std::string g_default_log;

uint32_t dword(HKEY k, const char* name, uint32_t fallback) {
  uint32_t v = 0;
  DWORD type = 0, size = sizeof v;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != 0 || type != REG_DWORD)
    return fallback;
  return v;
}

void text(HKEY k, const char* name, std::string* out) {
  char buf[1024];
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == 0 && type == REG_SZ) {
    buf[size] = 0;
    *out = buf;
  }
}

params read_params(const std::string& service) {
  params p;
  p.log = g_default_log;
  HKEY k = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return p;
  p.start_delay = dword(k, "StartDelay", 0);
  p.stop_delay = dword(k, "StopDelay", 0);
  p.hang_on_start = dword(k, "HangOnStart", 0);
  p.running_first = dword(k, "RunningFirst", 0);
  p.hang_on_stop = dword(k, "HangOnStop", 0);
  p.crash = dword(k, "Crash", 0);
  p.accept = dword(k, "Accept", p.accept);
  p.win32_exit = dword(k, "Win32ExitCode", 0);
  p.specific_exit = dword(k, "ServiceSpecificExitCode", 0);
  p.exit_code = dword(k, "ExitCode", 0);
  text(k, "Log", &p.log);
  text(k, "HandlerName", &p.handler_name);
  RegCloseKey(k);
  return p;
}

// One append a line; the files stay open (a control is logged at once).
void log_line(const std::string& file, const std::string& line) {
  static std::mutex mu;
  static std::map<std::string, int> fds;
  std::lock_guard<std::mutex> g(mu);
  int& fd = fds[file];
  if (fd <= 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

void log_event(const stub& s, const std::string& what) {
  log_line(s.p.log, s.name + " " + std::to_string(getpid()) + " " + what);
}

// Under g_mu.
void report(stub& s, uint32_t state, uint32_t wait_hint = 0) {
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : s.p.accept;
  s.status.dwWaitHint = wait_hint;
  if (state == SERVICE_STOPPED) {
    s.status.dwWin32ExitCode = s.p.specific_exit ? ERROR_SERVICE_SPECIFIC_ERROR : s.p.win32_exit;
    s.status.dwServiceSpecificExitCode = s.p.specific_exit;
  }
  SetServiceStatus(s.h, &s.status);
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void hang() {
  for (;;) sleep_ms(1000);
}

[[noreturn]] void crash() {
  ::kill(getpid(), SIGKILL);
  hang();
}

void on_control(int i, DWORD control) {
  stub& s = g_stubs[i];
  log_event(s, "control " + std::to_string(control));
  std::unique_lock<std::mutex> lk(g_mu);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (s.p.hang_on_stop) {
        lk.unlock();
        hang();
      }
      if (s.p.crash == 2) crash();
      report(s, SERVICE_STOP_PENDING, s.p.stop_delay + 1000);
      s.stop = true;
      g_cv.notify_all();
      break;
    case SERVICE_CONTROL_PAUSE: report(s, SERVICE_PAUSED); break;
    case SERVICE_CONTROL_CONTINUE: report(s, SERVICE_RUNNING); break;
    default: report(s, s.status.dwCurrentState, s.status.dwWaitHint); break;
  }
}

template <int I>
void handler(DWORD control) {
  on_control(I, control);
}
template <int... I>
constexpr LPHANDLER_FUNCTION handler_of(int i, std::integer_sequence<int, I...>) {
  LPHANDLER_FUNCTION table[] = {&handler<I>...};
  return table[i];
}

void service_main(DWORD argc, char** argv) {
  int i = 0;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (; i < g_count; ++i)
      if (same_name(g_stubs[i].name, argv[0])) break;
    if (i == g_count) i = 0;  // an own process's one entry, under the service's name
    g_stubs[i].name = argv[0];
    g_stubs[i].stop = false;
  }
  stub& s = g_stubs[i];
  s.p = read_params(s.name);
  std::string args = "{";
  for (DWORD a = 0; a < argc; ++a) args += std::string(a ? "," : "") + "\"" + argv[a] + "\"";
  log_event(s, "main " + args + "}");
  std::string handler_name = s.p.handler_name.empty() ? s.name : s.p.handler_name;
  s.h = RegisterServiceCtrlHandler(handler_name.c_str(),
                                   handler_of(i, std::make_integer_sequence<int, kMaxServices>{}));
  if (s.h == nullptr) {
    log_event(s, "RegisterServiceCtrlHandler failed " + std::to_string(get_last_error()));
    return;
  }
  std::unique_lock<std::mutex> lk(g_mu);
  s.status.dwServiceType = g_count > 1 ? SERVICE_WIN32_SHARE_PROCESS : SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCheckPoint = 1;
  report(s, SERVICE_START_PENDING, 1000);
  if (s.p.running_first) {
    report(s, SERVICE_RUNNING);
    report(s, SERVICE_PAUSED);
    report(s, SERVICE_START_PENDING, 1000);
  }
  // The start's progress: a check point every 200 ms.
  for (uint32_t waited = 0; waited < s.p.start_delay; waited += 200) {
    lk.unlock();
    sleep_ms(std::min<uint32_t>(200, s.p.start_delay - waited));
    lk.lock();
    s.status.dwCheckPoint++;
    report(s, SERVICE_START_PENDING, 1000);
  }
  if (s.p.hang_on_start) {
    lk.unlock();
    hang();
  }
  s.status.dwCheckPoint = 0;
  report(s, SERVICE_RUNNING);
  if (s.p.crash == 1) crash();
  g_cv.wait(lk, [&] { return s.stop; });
  lk.unlock();
  sleep_ms(s.p.stop_delay);
  lk.lock();
  log_event(s, "stopped");
  report(s, SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  g_default_log = qdwin::log_dir() + "/svcstub.log";
  std::vector<SERVICE_TABLE_ENTRY> table;
  for (int i = 1; i < argc && g_count < kMaxServices; ++i) g_stubs[g_count++].name = argv[i];
  if (g_count == 0) g_stubs[g_count++].name = "svcstub";
  for (int i = 0; i < g_count; ++i) table.push_back({g_stubs[i].name.c_str(), service_main});
  table.push_back({nullptr, nullptr});
  if (!StartServiceCtrlDispatcher(table.data())) {
    std::fprintf(stderr, "svcstub: StartServiceCtrlDispatcher failed - GetLastError = %u\n", get_last_error());
    return 1;
  }
  uint32_t code = g_stubs[0].p.exit_code;
  log_line(g_stubs[0].p.log.empty() ? g_default_log : g_stubs[0].p.log,
           "svcstub " + std::to_string(getpid()) + " exit " + std::to_string(code));
  return int(code);
}
