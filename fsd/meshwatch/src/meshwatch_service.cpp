// meshwatch's service frame: entry point, start-up, status, stop and exit
// (meshwatch_service.h).
//
// Invariants:
//   1. ServiceExit runs once: a second call ends the process at once with 1.
//   2. In debug mode no status is reported.
//   3. The check-point counter starts at 1 and is never reset.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_service.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/svc.h"

namespace fsd {

namespace {

std::atomic<bool> g_debug{false};  // set only by the debug mode

using namespace qdwin;

std::atomic<bool> g_stop_flag{false};
std::mutex g_stop_lock;
std::condition_variable g_stop_cv;
bool g_stop_event = false;  // the manual-reset stop event

std::mutex g_status_lock;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
uint32_t g_check_point = 1;  // invariant 3

MeshwatchValues g_values[2];  // the per-adapter records, adapter 1 first

}  // namespace

void set_debug_mode() { g_debug = true; }

int ReportStatus(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  if (g_debug) return 1;  // invariant 2
  std::lock_guard<std::mutex> hold(g_status_lock);
  g_status.dwCurrentState = state;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwWaitHint = wait_hint;
  g_status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_check_point++;
  return SetServiceStatus(g_status_handle, &g_status);
}

void StopService() {
  std::lock_guard<std::mutex> hold(g_stop_lock);
  g_stop_event = true;
  g_stop_cv.notify_all();
}

void ServiceCtrl(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    ReportStatus(SERVICE_STOP_PENDING, 0, 3000);
    StopService();
  } else if (control == SERVICE_CONTROL_SHUTDOWN) {
    StopService();
  }
  uint32_t state;
  {
    std::lock_guard<std::mutex> hold(g_status_lock);
    state = g_status.dwCurrentState;
  }
  ReportStatus(state, 0, 0);  // an interrogation just re-reports
}

void ServiceExit(int code) {
  if (g_stop_flag.exchange(true)) ::_exit(1);  // invariant 1
  // The found adapters' links and their consoles' exit records come with
  // the adapter part of the service; this frame has none to close.
  ReportStatus(SERVICE_STOP_PENDING, 0, 3000);
  TraceMessage(9, "ServiceExit", kTraceNumber, nullptr, code);
  close_trace_log();
  ReportStatus(SERVICE_STOPPED, 0, 0);
  std::fflush(stdout);
  ::_exit(code);
}

// Start-up as far as this frame goes: the registry values, the install
// directory, the service log, the status, the stop event; then the wait.
// Adapter discovery and the switch-manager and console threads are not
// started here (not yet part of the service).
void ServiceStart(uint32_t, char**) {
  for (int slot = 0; slot < 2; ++slot) {
    g_values[slot] = MeshwatchValues{};
    if (GetMeshwatchValues(slot, &g_values[slot]) != 0) ServiceExit(1);
  }
  if (::chdir(g_values[0].INSTALLPATH) != 0) ServiceExit(2);
  if (!open_trace_log(service_log_path(), true)) ServiceExit(3);
  if (!ReportStatus(SERVICE_START_PENDING, 0, 3000)) ServiceExit(4);
  TraceMessage(1, "ServiceStart", kTraceText, nullptr, 0);
  if (!ReportStatus(SERVICE_RUNNING, 0, 0)) return;
  {
    std::unique_lock<std::mutex> hold(g_stop_lock);
    g_stop_cv.wait(hold, [] { return g_stop_event; });
  }
  std::printf("event %d signaled \n", 0);
  ServiceExit(10);
}

void ServiceMain(uint32_t argc, char** argv) {
  g_status_handle = RegisterServiceCtrlHandler(kServiceName, ServiceCtrl);
  if (!g_status_handle) return;
  if (!ReportStatus(SERVICE_START_PENDING, 0, 3000)) {
    ReportStatus(SERVICE_STOPPED, get_last_error(), 0);
    return;
  }
  ServiceStart(argc, argv);
  ReportStatus(SERVICE_STOPPED, 0, 0);
}

}  // namespace fsd
