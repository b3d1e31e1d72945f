// meshwatch's command line: the dispatcher, install, remove and debug
// (meshwatch_service.h).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fsd/meshwatch_alerts.h"
#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_service.h"
#include "fsd/meshwatch_state.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/svc.h"

namespace fsd {

namespace {

using namespace qdwin;

// Runs the program from its command line. A first argument starting with - or / selects a one-shot
// mode that opens its own log, does its work, prints the results and leaves through _exit with
// code 0; otherwise the service dispatcher runs until the service stops. The alert object is
// created before either road and removed after it. Failures are printed through error_text, which
// renders the last error.
std::string error_text() {
  char text[256];
  return FormatSystemError(get_last_error(), text, sizeof text);
}

// The code must become the last error first, because FormatSystemError adds the last error in
// parentheses to the text.
std::string error_text(long code) {
  set_last_error(static_cast<uint32_t>(code));
  return error_text();
}

bool same_word(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

// The program's full path (GetModuleFileName of the module).
bool program_path(std::string* out) {
  char buf[512];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink neither terminates the text nor reports truncation, so a result that fills all 511
  // bytes counts as too long (code 122); the longest path accepted is 510 bytes.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf - 1)) {
    set_last_error(n <= 0 ? error_from_errno(errno) : 122);
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

void CmdInstallService() {
  // Both adapters get these same starting values; SWITCH_FABRIC_NAME stays empty through the zero
  // initialisation.
  MeshwatchValues values{};
  values.SWITCH_NODE_NUMBER = 0xDEADBEEF;
  values.SCAN_PERIOD = 120;
  std::strcpy(values.TOP_FILE, "NODE8CHIP1");
  std::string path;
  if (!program_path(&path)) {
    std::printf("Unable to install %s - %s\n", kDisplayName, error_text().c_str());
    return;
  }
  bool ok = true;
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = nullptr;
  // Runs once; a break skips to the shared report and the closing of the handles at the end.
  do {
    if (!manager) {
      std::printf("OpenSCManager failed - %s\n", error_text().c_str());
      ok = false;
      break;
    }
    // Comes before the registry writes, so a failed CreateService leaves the settings untouched.
    service = CreateService(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                            SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
      std::printf("CreateService failed - %s\n", error_text().c_str());
      ok = false;
      break;
    }
    // The directory of the program is the install directory.
    std::string dir = path.substr(0, path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\"));
    // For /a/bin/meshwatch the directory is /a/bin; snprintf cuts it to the 127 characters the
    // record holds.
    std::snprintf(values.INSTALLPATH, sizeof values.INSTALLPATH, "%s", dir.c_str());
    long rc = CreateMeshwatchKeys(values.INSTALLPATH);
    if (rc != 0) {
      std::printf("CreateMeshwatchKeys() failed - %s\n", error_text(rc).c_str());
      ok = false;
      break;
    }
    std::string message_file = dir + "\\meshmgr.exe";
    if ((rc = CreateRegistryEventLogKeys(message_file.c_str())) != 0) {
      std::printf("CreateRegistryEventLogKeys() failed- %s\n", error_text(rc).c_str());
      ok = false;
      break;
    }
    // Failures here clear ok without a break, so all six writes are tried and each failure is
    // printed.
    for (int slot = 0; slot < 2; ++slot) {
      if ((rc = SetAdapterFencedState(slot, 0)) != 0) {
        std::printf("Attempt to set an initial value of NOT_FENCED during install, failed- %s\n",
                    error_text(rc).c_str());
        ok = false;
      }
      if ((rc = SetDebugFlag(slot, 255)) != 0) {
        std::printf("Attempt to set an initial value of 255 for the debug flag failed - %s \n",
                    error_text(rc).c_str());
        ok = false;
      }
      if ((rc = setNoRecoveryModeInRegistry(slot, 0)) != 0) {
        std::printf("Attempt to set an Initial Value of 0 for the NoRecMode flag failed - %s \n",
                    error_text(rc).c_str());
        ok = false;
      }
    }
    // Entered only while ok holds: a failed optional write above skips the required values of both
    // adapters, and a failure on slot 0 skips slot 1.
    for (int slot = 0; slot < 2 && ok; ++slot) {
      char failed[64] = {};
      if ((rc = SetMeshwatchValues(slot, values, failed)) != 0) {
        std::printf("SetFsdReqRegValues() failed attempting to set key- %s\n", failed);
        std::printf("The error was %s.\n", error_text(rc).c_str());
        ok = false;
      }
    }
    // A failure of the optional values above still lets the required ones be
    // written, but the install then reports an error.
  } while (false);
  if (ok)
    std::printf("%s installed.\n", kDisplayName);
  else
    std::printf("Error installing %s. \n", kDisplayName);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
}

void CmdRemoveService() {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", error_text().c_str());
    return;
  }
  SC_HANDLE service = OpenService(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (!service) {
    std::printf("OpenService failed - %s\n", error_text().c_str());
    CloseServiceHandle(manager);
    return;
  }
  SERVICE_STATUS status{};
  // A refused stop, as for a service that is not running, skips the wait and goes straight on to
  // the deletion.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping %s.", kDisplayName);
    std::fflush(stdout);
    ::usleep(1000 * 1000);
    // Bounded: a service that stays stop pending is given 60 more seconds.
    for (int i = 0; i < 60 && QueryServiceStatus(service, &status) &&
                    status.dwCurrentState == SERVICE_STOP_PENDING; ++i) {
      std::printf(".");
      std::fflush(stdout);
      ::usleep(1000 * 1000);
    }
    // status holds the last answer received. Not stopping in time is only reported; the deletion
    // below is still tried.
    if (status.dwCurrentState == SERVICE_STOPPED)
      std::printf("\n%s stopped.\n", kDisplayName);
    else
      std::printf("\n%s failed to stop.\n", kDisplayName);
  }
  if (DeleteRegistryEventLogKeys() != 0) std::printf("Failed to delete Event Log keys\n");
  if (!DeleteService(service))
    std::printf("DeleteService failed - %s\n", error_text().c_str());
  else
    std::printf("%s removed.\n", kDisplayName);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

void CmdDebugService(int argc, char** argv) {
  std::printf("Debugging %s.\n", kDisplayName);
  std::fflush(stdout);
  // ConsoleCtrl: Ctrl+C and Ctrl+Break (SIGINT, SIGQUIT) stop the service.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  // Blocked before the threads below are made, because new threads inherit the mask: the signals
  // then stay pending for sigwait instead of ending the process through another thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // set is captured by copy, since the detached thread may outlive this frame. The loop asks for a
  // stop again on each further signal.
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      std::printf("Stopping %s.\n", kDisplayName);
      std::fflush(stdout);
      StopService();
    }
  }).detach();
  ServiceStart(static_cast<uint32_t>(argc), argv);
}

int meshwatch_main(int argc, char** argv) {
  static const SERVICE_TABLE_ENTRY table[] = {
      {kServiceName, [](DWORD c, char** v) { ServiceMain(c, v); }}, {nullptr, nullptr}};
  ServiceProcessor* alerts = install_alert_object();  // lives until the program returns
  // An empty first argument has neither sign and so goes to the dispatcher.
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char* word = argv[1] + 1;
    uint32_t size = sizeof mw().computer_name;
    if (!GetComputerName(mw().computer_name, &size)) mw().computer_name[0] = '\0';
    mw().enclosure_active = alerts->active();
    if (same_word(word, "install")) {
      open_trace_log("MESHWTCH.INS", false);
      CmdInstallService();
    } else if (same_word(word, "remove")) {
      open_trace_log("MESHWTCH.RMV", false);
      CmdRemoveService();
    } else if (same_word(word, "debug")) {
      // Set before ServiceStart, which here runs without a dispatcher to take status reports.
      set_debug_mode();
      open_trace_log("MESHWTCH.LOG", false);
      CmdDebugService(argc, argv);
    }
    // _exit flushes no stdio buffers and runs no destructors, so the flush and the removal of the
    // alert object are done by hand. An unknown option arrives here with no mode run.
    std::fflush(stdout);
    remove_alert_object();
    ::_exit(0);
  }
  StartServiceCtrlDispatcher(table);
  // ServiceExit reports STOPPED, which ends the dispatcher, before it ends
  // the process with its own code: returning here would race it (exit code
  // 0, the globals destroyed under the exit path).
  for (int i = 0; i < 600 && mw().stopping; ++i) ::usleep(100 * 1000);
  // Reached at once when no stop is under way, else after at most 600 x 100 ms = 60 s of waiting
  // for ServiceExit to end the process.
  remove_alert_object();
  return 0;
}

}  // namespace fsd
