// meshwatch's service frame: entry point, start-up, status, stop and exit
// (meshwatch_service.h).
//
// Invariants:
//   1. ServiceExit runs once: a second call ends the process at once with 1.
//   2. In debug mode no status is reported.
//   3. The check-point counter starts at 1 and is never reset.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "fsd/meshwatch_alerts.h"
#include "fsd/meshwatch_link.h"
#include "fsd/meshwatch_os.h"
#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_server.h"
#include "fsd/meshwatch_service.h"
#include "fsd/meshwatch_state.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "qdwin/security.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"

namespace fsd {

namespace {

// Carries the service from registration through start-up to one exit path. ServiceMain registers
// ServiceCtrl, sets up the alert object and calls ServiceStart, whose start_up checks settings,
// rights and adapters, starts the GUI command thread and then sleeps on the stop event. A stop or
// shutdown control reaches ServiceCtrl on its own path, which sets that event through StopService
// and so wakes start_up to call ServiceExit. ServiceExit takes down the adapters found and ends
// the process, so nothing after a call to it runs.
std::atomic<bool> g_debug{false};  // set only by the debug mode

using namespace qdwin;

std::mutex g_stop_lock;
std::condition_variable g_stop_cv;
bool g_stop_event = false;  // the manual-reset stop event

// Guards g_status and the check-point counter, since control handling and the service's own start
// and exit path both report.
std::mutex g_report_lock;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
uint32_t g_check_point = 1;  // invariant 3

constexpr long kCloseSettleMs = 4000;
constexpr long kExitRecordMs = 1000;

std::string user_name() {
  struct passwd pw{}, *found = nullptr;
  char buf[1024];
  // A lookup error, an unknown uid or an entry too large for buf all fall back to the uid in
  // digits.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::to_string(::getuid());
  return std::string(pw.pw_name).substr(0, 256);
}

// The adapter's device, "\\.\mervoxvr2<slot>", opened without sharing.
bool adapter_present(int slot) {
  // For slot 0 meshwatch_path gives instance_dir()/dev/mervoxvr20: slots count from 0, while
  // adapter numbers are slot + 1.
  const std::string device = meshwatch_path("", std::string("\\\\.\\mervoxvr2") + std::to_string(slot));
  fhandle h = create_file(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, false);
  if (!h) return false;
  close_handle(h);
  return true;
}

}  // namespace

void set_debug_mode() { g_debug = true; }

int ReportStatus(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  // The non-zero result lets callers that test for failure carry on in debug mode.
  if (g_debug) return 1;  // invariant 2
  std::lock_guard<std::mutex> hold(g_report_lock);
  g_status.dwCurrentState = state;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwWaitHint = wait_hint;
  // No stop or shutdown is accepted while starting, so neither control is invited before the
  // adapters are set up.
  g_status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  // Only pending states use up a check point: the reports of ServiceMain and start_up carry 1 and
  // 2, RUNNING carries 0, and the next pending report carries 3.
  g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_check_point++;
  return SetServiceStatus(g_status_handle, &g_status);
}

void StopService() {
  std::lock_guard<std::mutex> hold(g_stop_lock);
  // The flag is never cleared, so a stop that comes before start_up waits is not lost.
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
    // The lock is dropped again before ReportStatus, which takes the same non-recursive mutex and
    // would deadlock.
    std::lock_guard<std::mutex> hold(g_report_lock);
    state = g_status.dwCurrentState;
  }
  ReportStatus(state, 0, 0);  // an interrogation just re-reports
}

bool IsAdministrator() {
  PSID admins = nullptr, everyone = nullptr;
  token_handle token = nullptr;
  bool ok = AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                     DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins) &&
            AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                     &everyone) &&
            OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
  SECURITY_DESCRIPTOR sd{};
  ok = ok && InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&sd, true, nullptr, false) && SetSecurityDescriptorOwner(&sd, admins, false);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges can return success without granting the privilege, so the last error
  // must be read right after it, before the clean-up calls below can change it.
  ok = ok && LookupPrivilegeValue(nullptr, SE_TAKE_OWNERSHIP_NAME, &tp.Privileges[0].Luid) &&
       AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr) &&
       get_last_error() != ERROR_NOT_ALL_ASSIGNED;  // a partial grant counts as none
  if (token) close_handle(token);
  if (admins) FreeSid(admins);
  if (everyone) FreeSid(everyone);
  return ok;
}

void ServiceExit(int code) {
  // An exception thrown out of ServiceExit(10) is caught in ServiceStart, whose ServiceExit(8)
  // then ends here with 1 instead of starting the clean-up again.
  if (mw().stopping.exchange(true)) qdwin::exit_process(1);  // invariant 1
  remove_alert_object();  // no alert after the consoles' exit records
  for (int slot = 0; slot < 2; ++slot) {
    if (!mw().adapters[slot].found) continue;
    // The 6000 ms hint covers the two pauses below, 4000 + 1000 ms before scaling, and is renewed
    // for each adapter. Calls given slot + 1 take the adapter number, the others the slot index.
    ReportStatus(SERVICE_STOP_PENDING, 0, 6000);
    ClosePipes(slot + 1);
    ::usleep(static_cast<useconds_t>(scaled_ms(kCloseSettleMs)) * 1000);
    TerminateMeshmgr(slot + 1);
    SendToInterestedParties(abort_record(slot), slot);  // every console learns the service goes
    ::usleep(static_cast<useconds_t>(scaled_ms(kExitRecordMs)) * 1000);
    close_parties(slot);
  }
  ReportStatus(SERVICE_STOP_PENDING, 0, 3000);
  // Must precede close_trace_log, after which TraceMessage writes nothing.
  TraceMessage(9, "ServiceExit", kTraceNumber, nullptr, code);
  close_trace_log();
  ReportStatus(SERVICE_STOPPED, 0, 0);
  qdwin::exit_process(static_cast<uint32_t>(code));  // a 32-bit code any node process can read
}

namespace {

void start_up() {
  const char* F = "ServiceStart";
  MeshwatchValues values[2]{};
  // Both slots must have readable values, even if only one adapter turns out to be present.
  for (int slot = 0; slot < 2; ++slot)
    if (GetMeshwatchValues(slot, &values[slot]) != 0) ServiceExit(1);
  // Codes 1 and 2 are decided before the log is opened here, and 3 means it could not be opened,
  // so these exits are told apart by code alone.
  if (::chdir(values[0].INSTALLPATH) != 0) ServiceExit(2);
  if (!open_trace_log(service_log_path(), true)) ServiceExit(3);
  if (!ReportStatus(SERVICE_START_PENDING, 0, 3000)) ServiceExit(4);
  TraceMessage(1, F, kTraceText, nullptr, 0);
  if (!IsAdministrator()) {
    TraceMessage(2, F, kTraceString, user_name().c_str(), 0);
    ServiceExit(5);
  }
  uint16_t version = 0;
  if (int e = meshwatch_os().wsa_startup(0x0202, &version)) {
    TraceMessage(4, F, kTraceStringNumber, "WSAStartup", e);
    ServiceExit(6);
  }
  // Anything but exactly Winsock 2.2 is refused. Both Winsock failures exit with 6; message 4 or 5
  // in the log tells which it was.
  if (version != 0x0202) {
    TraceMessage(5, F, kTraceText, nullptr, 0);
    ServiceExit(6);
  }
  if (!KillProcess(0, "meshmgr.exe")) {
    TraceMessage(10, F, kTraceStringError, "KillProcess", 0);
    ServiceExit(4);
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (!adapter_present(slot)) continue;
    TraceMessage(15, F, kTraceNumber, nullptr, slot + 1);
    // Set before the parties and pipes are made, so that a failure in either has ServiceExit clean
    // up this slot too.
    mw().adapters[slot].found = true;
    ++mw().found_count;
    if (BuildInterestedParties(slot + 1) != 0) ServiceExit(12);
    if (!CreateMeshmgrPipes(slot + 1)) ServiceExit(11);
  }
  // With no adapter the service still runs if ServiceMain found the alert object active.
  if (mw().found_count == 0 && !mw().enclosure_active) ServiceExit(13);
  try {
    // Detached, so nothing joins it and it lasts until the process ends. A failed thread start
    // throws, and is logged as "_beginthread failed with error 12".
    std::thread(GUI_Commands).detach();
  } catch (...) {
    TraceMessage(4, F, kTraceStringNumber, "_beginthread", 12);
    ServiceExit(7);
  }
  // The one way start_up returns normally; ServiceMain then reports STOPPED and removes the alert
  // object.
  if (!ReportStatus(SERVICE_RUNNING, 0, 0)) return;
  {
    std::unique_lock<std::mutex> hold(g_stop_lock);
    g_stop_cv.wait(hold, [] { return g_stop_event; });
  }
  std::printf("event %d signaled \n", 0);
  // 10 is the code of an ordinary requested stop, not of an error.
  ServiceExit(10);
}

}  // namespace

void ServiceStart(uint32_t, char**) {
  try {
    start_up();
  } catch (...) {
    ServiceExit(8);
  }
}

void ServiceMain(uint32_t argc, char** argv) {
  g_status_handle = RegisterServiceCtrlHandler(kServiceName, ServiceCtrl);
  // Without a handle there is nothing to report a status against.
  if (!g_status_handle) return;
  if (!ReportStatus(SERVICE_START_PENDING, 0, 3000)) {
    ReportStatus(SERVICE_STOPPED, get_last_error(), 0);
    return;
  }
  uint32_t size = sizeof mw().computer_name;
  if (!GetComputerName(mw().computer_name, &size)) mw().computer_name[0] = '\0';
  // The main program's alert object when it made one: one monitor a
  // process, as two would split the driver's events between them.
  mw().enclosure_active = install_alert_object()->active();
  ServiceStart(argc, argv);
  ReportStatus(SERVICE_STOPPED, 0, 0);
  remove_alert_object();
}

}  // namespace fsd
