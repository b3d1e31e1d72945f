// MVQD as the service: the service main function, the control handler,
// the daemon manager's runs and the progress thread.
//
// States reported (from, event, to, function):
//   (none)         ServiceMain starts          START_PENDING  service_main
//   START_PENDING  automatic start             RUNNING, PAUSED, START_PENDING  service_main
//   START_PENDING  "qdccmgr start" ended 0 or 0x20090000   RUNNING  service_main
//   START_PENDING  start failed or hung        STOPPED (1066/1062)  terminate_service
//   START_PENDING  stop (1) or shutdown (5) while "qdccmgr start" runs
//                                              STOP_PENDING   stop_service
//   RUNNING        stop (1) or shutdown (5)    STOP_PENDING   stop_service
//   RUNNING        daemon controller ended     STOPPED (0)    service_main
//   STOP_PENDING   "qdccmgr stop" ended        STOPPED (0)    service_main
//   STOP_PENDING   "qdccmgr stop" not started  STOPPED (1066/1062)  terminate_service
//
// Invariants:
//   1. The status record is read and written under g_status_lock only.
//   2. At most one progress thread runs; it ends at once when its cancel
//      event is set, and its deletion sets the event and joins it.
//   3. A start succeeds only when the daemon manager ended with 0 or
//      0x20090000; any other code, a failed creation or a hang ends the
//      service with ERROR_SERVICE_NOT_ACTIVE (1062).
//   4. The service-active mutex is owned by the dispatcher's thread from its
//      creation until the stop path has started "qdccmgr stop".
//   5. Stop and shutdown are accepted while "qdccmgr start" runs, not only
//      once the service runs: a node's own daemon that finds during the
//      start that the node must not join ("net stop MVQD") is heard then.
//      "qdccmgr stop" ends the start command with its daemons; the service
//      then ends as after any stop (0), never reporting RUNNING.  The stop
//      is taken once (g_stop_taken).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mvqd.h"
#include "qdpl.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"

namespace mvqd {
namespace {

using namespace qdwin;

constexpr long kStartWaitMs = 360000;
constexpr long kProgressMs = 2000;
constexpr DWORD kAcceptStopShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
constexpr DWORD kBadEnvironment = 10;  // ERROR_BAD_ENVIRONMENT

std::mutex g_status_lock;  // invariant 1
SERVICE_STATUS g_status{};
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
bool g_stop_taken = false;  // a stop or shutdown control ran the stop path (invariant 5)
handle g_active_mutex = nullptr;
std::string g_bin;  // the daemon manager's directory, with a trailing '/'
// The last daemon manager started: the stop path (dispatcher's thread) sets
// it, the service main thread waits on it.
std::atomic<process_handle> g_manager{nullptr};

long scaled(long ms) { return ms / time_divisor(); }

// The node's daemon controller (qdccd) that a start left running; null
// when none runs.
process_handle find_controller() {
  uint32_t ids[4096];
  uint32_t bytes = 0;
  if (!EnumProcesses(ids, sizeof ids, &bytes)) return nullptr;
  for (uint32_t i = 0; i < bytes / sizeof ids[0]; ++i) {
    process_handle h = open_process(ids[i]);
    if (!h) continue;
    char name[64];
    if (GetModuleBaseName(h, name, sizeof name) && std::strcmp(name, "qdccd.exe") == 0) return h;
    close_process(h);
  }
  return nullptr;
}

bool report_locked() { return SetServiceStatus(g_status_handle, &g_status) != 0; }

bool set_and_report_locked(DWORD state, DWORD controls, DWORD check_point, DWORD wait_hint) {
  g_status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = controls;
  g_status.dwCheckPoint = check_point;
  g_status.dwWaitHint = wait_hint;
  return report_locked();
}

// Sets the record's fields (state, controls, check point, wait hint) and
// reports it.
bool report(DWORD state, DWORD controls, DWORD check_point, DWORD wait_hint) {
  std::lock_guard<std::mutex> g(g_status_lock);
  return set_and_report_locked(state, controls, check_point, wait_hint);
}

bool stop_taken() {
  std::lock_guard<std::mutex> g(g_status_lock);
  return g_stop_taken;
}

// ---- the progress thread (invariant 2) ----------------------------------

struct progress {
  qdpl_thread thread = nullptr;
  handle cancel = nullptr;
};
progress g_progress;
std::mutex g_progress_lock;

void progress_routine(void* arg) {
  handle cancel = static_cast<handle>(arg);
  while (wait(cancel, scaled(kProgressMs)) == WAIT_TIMEOUT) {
    std::lock_guard<std::mutex> g(g_status_lock);
    ++g_status.dwCheckPoint;
    if (!report_locked())
      log("ServiceStatusUpdate: SetServiceStatus failed, %d", int(get_last_error()));
  }
  log("ServiceStatusUpdate: Terminate thread");
}

void progress_stop() {
  std::lock_guard<std::mutex> g(g_progress_lock);
  if (g_progress.thread == nullptr) return;
  set_event(g_progress.cancel);
  const qdpl_rc rc = qdpl_thread_join(g_progress.thread);
  if (rc != 0)
    log("ServiceMain: qdpl_thread_delete service status update thread FAIL, return code = %d",
        int(rc));
  close_handle(g_progress.cancel);
  g_progress = progress{};
}

void progress_start() {
  progress_stop();
  std::lock_guard<std::mutex> g(g_progress_lock);
  g_progress.cancel = create_event(nullptr, true, false);
  const qdpl_rc rc = g_progress.cancel == nullptr
                         ? qdpl_rc(get_last_error())
                         : qdpl_thread_new(&g_progress.thread, 4096, g_progress.cancel,
                                           progress_routine);
  if (rc != 0) {
    log("qdcc_run : qdpl_thread_new error, rc= %d\n ", int(rc));
    if (g_progress.cancel) close_handle(g_progress.cancel);
    g_progress = progress{};
  }
}

// ---- ending the service --------------------------------------------------

void terminate_service(DWORD code) {
  progress_stop();
  log("terminate_service: Terminating service with code %d", int(code));
  {
    std::lock_guard<std::mutex> g(g_status_lock);
    g_status.dwCurrentState = SERVICE_STOPPED;
    g_status.dwControlsAccepted = 0;
    g_status.dwWin32ExitCode = code ? DWORD(ERROR_SERVICE_SPECIFIC_ERROR) : 0;
    g_status.dwServiceSpecificExitCode = code;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    if (!report_locked())
      log("terminate_service: SetServiceStatus failed, %d", int(get_last_error()));
  }
  release_mutex(g_active_mutex);
}

// ---- the daemon manager --------------------------------------------------

process_handle create_manager(const char* word) {
  const std::string cmdline = "\"" + g_bin + "qdccmgr\" " + word;
  log("cmdline = %s", cmdline.c_str());
  return create_process(cmdline.c_str(), CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS);
}

void emergency_stop() {
  log("EmergencyCoreStop:Creating the qdccmgr process to stop during Error.");
  process_handle h = create_manager("stop");
  if (h == nullptr) {
    log("EmergencyCoreStop: Unable to create qdccmgr for KILL (%d).", int(get_last_error()));
    return;
  }
  log("EmergencyCoreStop: Waiting for stop to exit.");
  wait_process(h, scaled(kStartWaitMs));
  log("EmergencyCoreStop: Completed waiting.");
  close_process(h);
}

// Runs "qdccmgr start" (start) to its end, or starts "qdccmgr stop" and
// releases the service-active mutex.  true on success (invariant 3).
bool run_cluster_coordinator(bool start) {
  log("RunClusterCoordinator:  entered ");
  log("RunClusterCoordinator:  Creating the qdccmgr process.");
  process_handle h = create_manager(start ? "start" : "stop");
  if (h == nullptr) {
    log("RunClusterCoordinator: Unable to create qdccmgr process (0x%x)", get_last_error());
    return false;
  }
  log("RunClusterCoordinator - process for qdccmgr is %x", process_id(h));
  if (!start) {
    g_manager = h;
    log("RunClusterCoordinator: Release GlobalServiceMutex for STOP");
    release_mutex(g_active_mutex);
    return true;
  }
  uint32_t w = WAIT_TIMEOUT;
  for (int round = 0; round < 2 && w == WAIT_TIMEOUT; ++round) {
    bool reported = true;
    {
      // Pending, and stoppable while the start runs (invariant 5), unless
      // a stop has been taken: its STOP_PENDING stands.
      std::lock_guard<std::mutex> g(g_status_lock);
      if (!g_stop_taken)
        reported = set_and_report_locked(SERVICE_START_PENDING, kAcceptStopShutdown,
                                         g_status.dwCheckPoint + 1, kStartWaitMs);
    }
    if (!reported) {
      log("RunClusterCoordinator: Failed to set wait hint, %d", int(get_last_error()));
      close_process(h);
      return false;
    }
    w = wait_process(h, scaled(kStartWaitMs));
    if (w == WAIT_TIMEOUT && round == 0) log("RunClusterCoordinator timed out starting once....");
  }
  if (w != WAIT_OBJECT_0 && stop_taken()) {
    // The stop path's "qdccmgr stop" ends the start; not ended by now, it
    // goes.  The stop path stops the daemons.
    terminate_process(h, 1);
    close_process(h);
    return false;
  }
  if (w != WAIT_OBJECT_0) {
    report(SERVICE_STOP_PENDING, 0, 0, 0);
    log("RunClusterCoordinator: Wait failed, %d", int(ERROR_WAIT_TIMEOUT));
    log("RunClusterCoordinator:  terminating qdccmgr process.");
    terminate_process(h, 1);
    close_process(h);
    log("RunClusterCordinator:  Calling for emergency core stop.");
    emergency_stop();
    return false;
  }
  uint32_t code = 0;
  const bool got = get_exit_code_process(h, &code);
  close_process(h);
  if (!got) {
    log("RunClCoord: Unable to get qdccmgr exit code, %d", int(get_last_error()));
    return false;
  }
  if (code == kAlreadyActive)
    log("RunClusterCoordinator: qdccmgr daemon already active.  May not have been started as a service.");
  else
    log("RunClusterCoordinator: Exit code from qdccmgr (0x%x)", code);
  log("RunClusterCoordinator: Normal Exit - on Start");
  return code == 0 || code == kAlreadyActive;
}

// ---- the stop path and the handler (dispatcher's thread) ------------------

void stop_service() {
  {
    std::lock_guard<std::mutex> g(g_status_lock);
    g_status.dwWin32ExitCode = 0;
    g_status.dwServiceSpecificExitCode = 0;
  }
  if (!report(SERVICE_STOP_PENDING, kAcceptStopShutdown, 1, 720000)) {
    log("StopService: Unable to set service status to STOP_PENDING, %d", int(get_last_error()));
    terminate_service(get_last_error());
    return;
  }
  progress_start();
  if (run_cluster_coordinator(false)) {
    log("StopService: STOP complete");
  } else {
    log("StopService: Cluster Coordinator failed to stop");
    terminate_service(ERROR_SERVICE_NOT_ACTIVE);
  }
}

void control_handler(DWORD control) {
  log("ServiceCtrlHandler: controlCode = %d", int(control));
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // Running, or starting with the daemon manager's start under way
    // (invariant 5); once only.
    const DWORD accept = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP : SERVICE_ACCEPT_SHUTDOWN;
    bool take;
    {
      std::lock_guard<std::mutex> g(g_status_lock);
      const DWORD state = g_status.dwCurrentState;
      take = !g_stop_taken && (g_status.dwControlsAccepted & accept) != 0 &&
             (state == SERVICE_RUNNING || state == SERVICE_START_PENDING);
      g_stop_taken = g_stop_taken || take;
    }
    if (take) stop_service();
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    std::lock_guard<std::mutex> g(g_status_lock);
    if (g_status.dwCurrentState != SERVICE_RUNNING) ++g_status.dwCheckPoint;
    log("ServiceCtrlHandler: checkpoint = %d", int(g_status.dwCheckPoint));
    if (!report_locked())
      log("ServiceCtrlHandler: Failed to set service status (0x%x)", get_last_error());
  } else {
    log("ServiceCtrlHandler: Unsupported control code (%d)", int(control));
  }
  log("ServiceCtrlHandle: Control Code processed.");
}

// Whether MVQD is an automatic-start service; -1 after a failure (logged).
int are_we_automatic() {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = scm ? OpenService(scm, "MVQD", SERVICE_QUERY_CONFIG) : nullptr;
  int answer = -1;
  if (svc == nullptr) {
    log("AreWeAutomatic: Failed to open myself (0x%x).", get_last_error());
  } else {
    std::string buf(4096, '\0');
    DWORD needed = 0;
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
    bool ok = QueryServiceConfig(svc, qc, DWORD(buf.size()), &needed);
    if (!ok && get_last_error() == ERROR_INSUFFICIENT_BUFFER) {
      buf.assign(needed, '\0');
      qc = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
      ok = QueryServiceConfig(svc, qc, DWORD(buf.size()), &needed);
      if (!ok) log("AreWeAutomatic: Failed to Query service (0x%x).", get_last_error());
    } else if (!ok) {
      log("AreWeAutomatic: Failed to query service (0x%x).", get_last_error());
    }
    if (ok) answer = qc->dwStartType == SERVICE_AUTO_START ? 1 : 0;
  }
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  if (answer >= 0) log("AreWeAutomatic:  returning %d.", answer);
  return answer;
}

// ---- the service main function (its own thread) ---------------------------

void service_main(DWORD argc, char** /*argv*/) {
  SERVICE_STATUS_HANDLE status_handle = RegisterServiceCtrlHandler("MVQD", control_handler);
  {
    std::lock_guard<std::mutex> g(g_status_lock);  // the handler may report at once
    g_status_handle = status_handle;
  }
  if (status_handle == nullptr) {
    log("ServiceMain: Unable to RegisterServiceCtrlHandler, %d", int(get_last_error()));
    return;
  }
  log("ServiceMain:  argc = %d", int(argc));
  {
    std::lock_guard<std::mutex> g(g_status_lock);
    g_status = SERVICE_STATUS{SERVICE_WIN32_SHARE_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0,
                              DWORD(kStartWaitMs)};
  }
  if (install_dir().empty()) {
    log("ServiceMain: Unable to get QD_INSTALL_DIR, %d", int(kBadEnvironment));
    terminate_service(kBadEnvironment);
    return;
  }
  g_bin = install_dir() + (install_dir().back() == '/' ? "bin/" : "/bin/");
  if (!report(SERVICE_START_PENDING, 0, 0, kStartWaitMs)) {
    log("ServiceMain: Failed to set service status to START_PENDING, %d", int(get_last_error()));
    terminate_service(get_last_error());
    return;
  }
  log("ServiceMain:  service status set to START_PENDING.");
  progress_start();
  const int automatic = are_we_automatic();
  if (automatic < 0) {
    terminate_service(get_last_error() ? get_last_error() : ERROR_SERVICE_NOT_ACTIVE);
    return;
  }
  if (automatic == 1) {
    if (!report(SERVICE_RUNNING, 0, 0, 0)) {
      log("ServiceMain: Failed to set status to START_STARTED, %d", int(get_last_error()));
      terminate_service(get_last_error());
      return;
    }
    log("ServiceMain:  service status set to STARTED.");
    if (!report(SERVICE_PAUSED, 0, 0, 0)) {
      log("ServiceMain: Failed to set service status to START_PAUSED, %d", int(get_last_error()));
      terminate_service(get_last_error());
      return;
    }
    log("ServiceMain:  service status set to PAUSED.");
  }
  const bool started = run_cluster_coordinator(true);
  progress_stop();
  // Daemon control stopped from the command line ("qdccmgr stop") ends its
  // controller without the service's stop: the service then ends too, so
  // that its state stays true.  Found before RUNNING is reported.
  process_handle controller = started ? find_controller() : nullptr;
  // RUNNING, or the failure, unless a stop came while starting (invariant
  // 5); decided under the lock that the handler takes a stop under.
  bool stopping, reported = true;
  {
    std::lock_guard<std::mutex> g(g_status_lock);
    stopping = g_stop_taken;
    if (!stopping && started) reported = set_and_report_locked(SERVICE_RUNNING, kAcceptStopShutdown, 0, 0);
    if (!stopping && !started) g_status.dwControlsAccepted = 0;
  }
  if (!stopping && !started) {
    log("ServiceMain: Cluster Coordinator failed to start");
    terminate_service(ERROR_SERVICE_NOT_ACTIVE);
    return;
  }
  if (!reported) log("ServiceMain: Unable to set service status to RUNNING, %d", int(get_last_error()));
  if (stopping) {
    log("ServiceMain: Stopped while starting");
    if (controller) close_process(controller);
    controller = nullptr;
    progress_start();  // the stop's progress, had the start's end taken it
  }
  log("ServiceMain: Wait for GlobalServiceMutex");
  uint32_t w = WAIT_TIMEOUT;
  while (w == WAIT_TIMEOUT) {
    w = wait(g_active_mutex, controller ? scaled(kProgressMs) : INFINITE);
    if (w == WAIT_TIMEOUT && wait_process(controller, 0) == WAIT_OBJECT_0) {
      close_process(controller);
      controller = find_controller();  // a restart's new one, if it has begun
      if (!controller) {
        log("ServiceMain: daemon control ended outside the service (qdccmgr stop)");
        terminate_service(0);
        return;
      }
    }
  }
  if (controller) close_process(controller);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    log("ServiceMain: Error waiting for GlobalServiceMutex, %d", int(get_last_error()));
    return;
  }
  release_mutex(g_active_mutex);  // taken only to learn that the stop began
  {
    std::lock_guard<std::mutex> g(g_status_lock);
    if (g_status.dwCurrentState == SERVICE_STOPPED) return;  // the stop path already ended it
  }
  process_handle h = g_manager.exchange(nullptr);
  if (wait_process(h, INFINITE) != WAIT_OBJECT_0) {
    log("ServiceMain: Wait failed, %d", int(get_last_error()));
    terminate_process(h, 1);
    close_process(h);
    return;
  }
  progress_stop();
  uint32_t code = 0;
  if (!get_exit_code_process(h, &code)) {
    log("ServiceMain: Unable to get qdccmgr exit code, %d", int(get_last_error()));
    close_process(h);
    return;
  }
  if (code == kAlreadyActive)
    log("ServiceMain: qdccmgr daemons are already active and may have not been started from the service control manager.");
  else
    log("ServiceMain: Return code from qdccmgr, %x", code);
  close_process(h);
  log("ServiceMain: Wait ended with returned code %d", int(code));
  terminate_service(0);
}

}  // namespace

void run_service() {
  g_active_mutex = create_mutex("MervoxServiceActiveMutex", true);
  if (g_active_mutex == nullptr) {
    log("RunService: Unable to create GlobalServiceMutex, %d", int(get_last_error()));
    return;
  }
  static char name[] = "MVQD";
  const SERVICE_TABLE_ENTRY table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table))
    log("RunService: Unable to StartServiceCtrlDispatcher, %d", int(get_last_error()));
}

}  // namespace mvqd
