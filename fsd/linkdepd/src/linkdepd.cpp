// linkdepd: the log, the command line, install and remove, and the two
// services (linkdepd.h).
//
// Invariants:
//   1. A record's status handle and stop event are touched under its lock;
//      ServiceMain clears them after its STOPPED report, so a control that
//      comes later reports nothing.
//   2. The checkpoint counter advances with every pending report and is 0
//      in RUNNING and STOPPED reports.
//   3. A dependency list is written only whole: a list that does not fit
//      kMaxDependencyBytes is refused with 122 before ChangeServiceConfig.
//   4. The service database lock taken for a dependent is released on every
//      path (scoped).
#include "fsd/linkdepd.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/eventlog.h"
#include "qdwin/kobj.h"
#include "qdwin/message.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"
#include "qdwin/winsock.h"
#include "qdwin/wsaioctl.h"

namespace fsd {

using namespace qdwin;

namespace {

constexpr size_t kMaxDependencyBytes = 8192;  // the dependency list's buffer
constexpr const char* kUsage = "Usage :MERVOXVR2IP (-a0 | -a1) (-install | -remove )\n";
constexpr const char* kLinkageKey = "SYSTEM\\CurrentControlSet\\Services\\MERVOXVR2N\\Linkage";
// The trailing backslash lets a service name be appended directly. DeleteRegistryEventLogKeys
// takes it off again to open the parent key, so the two have to change together.
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// ---- the log -----------------------------------------------------------------

std::mutex g_log_lock;
// Stays null until open_log succeeds. Log then writes to standard output alone, so a log directory
// that cannot be written does not stop the program.
FILE* g_log = nullptr;

// Mode "w" empties the log of the previous run. The null test makes a second call in the same
// process do nothing, so it cannot truncate what has been logged since the first.
void open_log() {
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (!g_log) g_log = std::fopen((log_dir() + "/linkdepd.log").c_str(), "w");
}

// One message: standard output, and a line "time - function - message" in
// the log.
[[gnu::format(printf, 2, 3)]] void Log(const char* function, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char stamp[64];
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S - ", &local);
  std::lock_guard<std::mutex> hold(g_log_lock);
  std::fputs(message, stdout);
  std::fflush(stdout);
  if (g_log) {
    std::fprintf(g_log, "%s %s - %s", stamp, function, message);
    std::fflush(g_log);
  }
}

// ---- registry helpers ----------------------------------------------------------

std::string service_key(int adapter) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + linkdepd_service_name(adapter);
}

// The strings of a multi-string ("a\0b\0\0"), of at most size bytes.
std::vector<std::string> split_multi(const char* data, size_t size) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < size && data[i]) {
    size_t n = ::strnlen(data + i, size - i);
    out.emplace_back(data + i, n);
    i += n + 1;
  }
  return out;
}

// The path of the running program, which InstallService registers both as the service's binary and
// as the event message file. On failure the errno value becomes the last error, which the caller
// logs.
bool program_file(std::string* out) {
  char buf[4096];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    set_last_error_from_errno();
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// ---- the per-adapter records -------------------------------------------------------

struct adapter_record {
  std::mutex lock;  // invariant 1
  bool service_mode = false;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};
  handle stop_event = nullptr;
  uint32_t address = 0;
};

// Indexed by the adapter number, 0 or 1.
adapter_record g_adapters[2];
std::mutex g_checkpoint_lock;
// One counter serves both adapters, so the numbers of one service may have gaps but still rise:
// adapter 0 reports 1, adapter 1 reports 2, adapter 0 reports 3. It is not reset when a service
// stops or starts again.
uint32_t g_checkpoint = 1;  // invariant 2

// Stores the new state in the record and sends it to the service manager under one hold of the
// record's lock, so reports from the service thread and the control thread cannot interleave.
// Returns false without a status handle or when the manager refuses the report; ServiceStart gives
// up with code 6 on that. The lock is not recursive, so a caller must not hold it already.
bool ServiceReport(adapter_record& r, uint32_t state, uint32_t exit_code, uint32_t specific,
                   uint32_t wait_hint) {
  const char* fn = "ServiceReport";
  std::lock_guard<std::mutex> hold(r.lock);
  if (!r.service_mode) {
    Log(fn, "SetServiceStatus DEBUG invocation!\n");
    return true;
  }
  if (!r.status_handle) {
    Log(fn, "SetServiceStatus failed - ServiceStatusHandle == 0\n");
    return false;
  }
  r.status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  r.status.dwCurrentState = state;
  r.status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  r.status.dwWin32ExitCode = exit_code;
  r.status.dwServiceSpecificExitCode = specific;
  r.status.dwWaitHint = wait_hint;
  {
    // Taken inside the record's lock. Code that needs both has to keep this order, or the two
    // adapters' threads could deadlock.
    std::lock_guard<std::mutex> count(g_checkpoint_lock);
    r.status.dwCheckPoint =
        (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_checkpoint++;
  }
  if (!SetServiceStatus(r.status_handle, &r.status)) {
    Log(fn, "SetServiceStatus failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return false;
  }
  return true;
}

// Signals under the record's lock, so clear_record cannot close the event between the null test
// and the call. Returns false when the adapter has no event, before InitService has made one or
// after the service has ended.
bool set_stop_event(adapter_record& r) {
  std::lock_guard<std::mutex> hold(r.lock);
  return r.stop_event && set_event(r.stop_event);
}

// Runs on the dispatcher's control thread, so it does no waiting: it reports, sets the event and
// returns, and ServiceStart ends the service on its own thread. A control other than stop and
// shutdown just gets the last state reported again.
void ServiceControl(int n, uint32_t control) {
  const char* fn = "ServiceControl";
  adapter_record& r = g_adapters[n];
  if (control == SERVICE_CONTROL_STOP) {
    Log(fn, "ServiceControl get called with dwCtrlCode = SERVICE_CONTROL_STOP\n");
    // Reported before the event is set, because once the event is set ServiceStart may return and
    // ServiceMain report STOPPED; a STOP_PENDING sent after that would hide the end.
    ServiceReport(r, SERVICE_STOP_PENDING, 0, 0, 3000);
    Log(fn, "Stop service adapter %d\n", n);
    if (!set_stop_event(r)) Log(fn, "SetEvent failed!\n");
  } else if (control == SERVICE_CONTROL_SHUTDOWN) {
    Log(fn, "ServiceControl get called with dwCtrlCode = SERVICE_CONTROL_SHUTDOWN\n");
    if (!set_stop_event(r)) Log(fn, "SetEvent failed!\n");
  }
  uint32_t state, exit_code, specific;
  {
    // The values are copied and the lock dropped before ServiceReport, which takes the same lock
    // itself.
    std::lock_guard<std::mutex> hold(r.lock);
    if (!r.status_handle) return;  // invariant 1: the service has ended
    state = r.status.dwCurrentState;
    exit_code = r.status.dwWin32ExitCode;
    specific = r.status.dwServiceSpecificExitCode;
  }
  ServiceReport(r, state, exit_code, specific, 0);
}

// The control handler gets no context argument, so each adapter needs a function of its own to
// carry its number.
void ServiceControl0(DWORD control) { ServiceControl(0, control); }
void ServiceControl1(DWORD control) { ServiceControl(1, control); }

// ---- the adapter's address --------------------------------------------------------

bool GetVR2IpAddress(int n, uint32_t* address) {
  const char* fn = "GetVR2IpAddress";
  HKEY linkage = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLinkageKey, 0, KEY_READ, &linkage) != 0) {
    Log(fn, "Open registry key (Mervoxvr2nLinkageKey) fails.\n");
    Log(fn, "This probably means that there is no adapter installed.\n");
    return false;
  }
  char bind[2048];
  DWORD size = sizeof bind, type = 0;
  LONG rc = RegQueryValueExA(linkage, "Bind", nullptr, &type, reinterpret_cast<BYTE*>(bind), &size);
  RegCloseKey(linkage);
  if (rc != 0) {
    Log(fn, "QueryValue for (BIND_VALUE) fails.\n");
    return false;
  }
  // An entry of exactly 8 characters would leave an empty service name, so it is refused like a
  // missing one. Example: "\Device\abc1" loses its first 8 characters and gives the key
  // Services\abc1\Parameters\Tcpip.
  const std::vector<std::string> entries = split_multi(bind, size);
  // An entry is the device directory (8 characters) and the adapter's
  // service name.
  if (entries.size() <= static_cast<size_t>(n) || entries[n].size() <= 8) {
    Log(fn, "Cannot found in the registry the entries for the adapter %d.\n", n);
    return false;
  }
  const std::string tcpip =
      "SYSTEM\\CurrentControlSet\\Services\\" + entries[n].substr(8) + "\\Parameters\\Tcpip";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, tcpip.c_str(), 0, KEY_READ, &key) != 0) {
    Log(fn, "Open registry key (TcpIpPath) fails.\n");
    return false;
  }
  char value[32];
  // size still holds the length of the "Bind" data. It has to be set back to the capacity of
  // value, or the second query could write past that smaller buffer.
  size = sizeof value;
  rc = RegQueryValueExA(key, "IPAddress", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  const std::vector<std::string> addresses = rc == 0 ? split_multi(value, size) : std::vector<std::string>{};
  if (addresses.empty()) {
    Log(fn, "QueryValue (TcpIpValue) fails.\n");
    return false;
  }
  *address = qdwin::inet_addr(addresses[0].c_str());
  return true;
}

// Whether the node's interface list has the adapter's address, up.
bool IpEnable(int n) {
  const char* fn = "IpEnable";
  socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    Log(fn, "socket fails");
    return false;
  }
  INTERFACE_INFO list[20];
  uint32_t returned = 0;
  bool up = false;
  if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &returned, nullptr, nullptr) != 0) {
    Log(fn, "WSAIoctol failed - WSAGetLastError - %d\n", static_cast<int>(get_last_error()));
  } else {
    uint32_t address;
    {
      // The address was stored by InitService on this thread, but the record's fields are read and
      // written under its lock throughout the run. Both sides of the comparison below are in
      // network byte order, so no conversion is needed.
      std::lock_guard<std::mutex> hold(g_adapters[n].lock);
      address = g_adapters[n].address;
    }
    for (uint32_t i = 0; i < returned / sizeof(INTERFACE_INFO); ++i)
      if (list[i].iiAddress.AddressIn.sin_addr.s_addr == address && (list[i].iiFlags & WS_IFF_UP))
        up = true;
  }
  qdwin::closesocket(s);
  return up;
}

// ---- the service's run ---------------------------------------------------------------

uint32_t GetStartingTimeout(int n) {
  uint32_t seconds = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (service_key(n) + "\\Parameters").c_str(), 0, KEY_READ, &key) == 0) {
    DWORD size = sizeof seconds, type = 0;
    if (RegQueryValueExA(key, "StartingTimeout", nullptr, &type, reinterpret_cast<BYTE*>(&seconds), &size) != 0 ||
        type != REG_DWORD)
      seconds = 0;
    RegCloseKey(key);
  }
  Log("GetStartingTimeout", "Debug timeout used = %d\n", static_cast<int>(seconds));
  return seconds;
}

// Writes the event under the service's own source name, the one CreateRegistryEventLogKeys
// registers at install. A failure is logged and nothing more; ServiceStart still ends with code 1.
void MyReportEvent(int n, uint32_t seconds) {
  const char* fn = "MyReportEvent";
  event_source source = RegisterEventSource(nullptr, linkdepd_service_name(n).c_str());
  if (!source) {
    Log(fn, "RegisterEventSource failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return;
  }
  const std::string adapter = std::to_string(n), secs = std::to_string(seconds);
  // The order is fixed by the message text in linkdepd_event_text: %1 is the adapter, %2 the
  // seconds. The count 2 passed below must match this array.
  const char* inserts[] = {adapter.c_str(), secs.c_str()};
  if (!ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, kEventAddressNotUp, nullptr, 2, 0, inserts, nullptr))
    Log(fn, "ReportEvent failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
  DeregisterEventSource(source);
}

// Starts the configured command once the service is RUNNING. It returns nothing because a missing
// or failing command does not end the service: dependents wait for the address, not for this
// program.
void InvokeExecutable(int n) {
  const char* fn = "InvokeExecutable";
  char command[2048] = {};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (service_key(n) + "\\Parameters").c_str(), 0, KEY_READ, &key) == 0) {
    // One byte less than the buffer, so a value stored without its NUL is still terminated. A
    // value too long for the buffer makes the query fail and counts as no command.
    DWORD size = sizeof command - 1, type = 0;
    if (RegQueryValueExA(key, "CommandToInvoke", nullptr, &type, reinterpret_cast<BYTE*>(command), &size) != 0 ||
        type != REG_SZ)
      command[0] = 0;
    command[sizeof command - 1] = 0;
    RegCloseKey(key);
  }
  if (!command[0]) {
    Log(fn, "There is no command to invoke!\n");
    return;
  }
  // The command line's words as the run time splits them, no shell.
  process_handle child = create_process(command, 0);
  if (!child) {
    Log(fn, "ShellExecute failed with Buffer = and return = %d\n", static_cast<int>(get_last_error()));
    return;
  }
  close_process(child);  // it runs on and is reaped when it ends
  Log(fn, "Invoke %s successfully!\n", command);
}

// Waits for the address, reports RUNNING, starts the command and then blocks until the stop event.
// The result becomes the service-specific exit code: 0 stopped on request, 1 address not up in
// time, 6 a status report failed, 7 the final wait failed. InitService must have succeeded first,
// since the stop event and the address come from it.
uint32_t ServiceStart(int n) {
  const char* fn = "ServiceStart";
  adapter_record& r = g_adapters[n];
  Log(fn, "ServiceStart for adapter %d.\n", n);
  Log(fn, "Start query the ip address each seconds for adapter %d.\n", n);
  const uint32_t timeout = GetStartingTimeout(n);
  handle stop;
  {
    // A copy of the handle is enough for the whole run, because clear_record closes the event
    // after this function has returned.
    std::lock_guard<std::mutex> hold(r.lock);
    stop = r.stop_event;
  }
  if (!IpEnable(n)) {
    uint32_t seconds = 0;
    for (;;) {
      // Repeated about once a second so that the checkpoint keeps rising. The 4000 ms hint is
      // longer than the one-second wait below, which leaves the manager no reason to take the
      // start for hung.
      if (!ServiceReport(r, SERVICE_START_PENDING, 0, 0, 4000)) {
        Log(fn, "ServiceStart start pending failed.\n");
        return 6;
      }
      // The wait is both the one-second pause and the check for a stop, so a stop during the start
      // is answered at once instead of at the end of the second.
      if (wait(stop, 1000) == WAIT_OBJECT_0) {
        Log(fn, "Service mervoxvr2_ip_%d is stopped before it actually started!\n", n);
        return 0;
      }
      ++seconds;
      // The second that reaches the limit ends the wait without another look at the address. With
      // a timeout of 3 the address is checked after seconds 1 and 2, and second 3 writes the event
      // and returns 1. With 0 the loop goes on until the address is up or a stop comes.
      if (timeout == 0 || seconds < timeout) {
        if (IpEnable(n)) break;
        continue;
      }
      Log(fn, "The ip address of the VR2 adapter %d did not came active after %d seconds.\n", n,
          static_cast<int>(seconds));
      MyReportEvent(n, seconds);
      return 1;
    }
  }
  Log(fn, "Detect an the ip address up!\n");
  if (!ServiceReport(r, SERVICE_RUNNING, 0, 0, 0)) {
    Log(fn, "ServiceStart ServiceReport(SERVICE_RUNNING) failed.\n");
    return 6;
  }
  // Started after the RUNNING report, so a slow process start does not hold up the services
  // waiting for this one.
  InvokeExecutable(n);
  Log(fn, "Wait that mervoxvr2_ip_%d is stopped!\n", n);
  // A stop that came while the address was being checked is not lost: the event is still set, so
  // this wait returns at once.
  if (wait(stop, INFINITE) != WAIT_OBJECT_0) {
    Log(fn, "WaitForSingleObject failed GetLastError = %d!\n", static_cast<int>(get_last_error()));
    return 7;
  }
  Log(fn, "Service mervoxvr2_ip_%d is stopped!\n", n);
  return 0;
}

// The stop event and the address of adapter n (its handler too in service
// mode).
bool InitService(int n) {
  const char* fn = "InitService";
  adapter_record& r = g_adapters[n];
  if (r.service_mode) {
    SERVICE_STATUS_HANDLE h =
        RegisterServiceCtrlHandler(linkdepd_service_name(n).c_str(), n == 0 ? ServiceControl0 : ServiceControl1);
    if (!h) {
      Log(fn, "RegisterServiceCtrlHandler failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
      return false;
    }
    std::lock_guard<std::mutex> hold(r.lock);
    r.status_handle = h;
  }
  // Manual reset and not signalled at first, so a stop stays visible to whichever wait of
  // ServiceStart looks next.
  handle event = create_event(nullptr, true, false);
  if (!event) {
    Log(fn, "Create event failed GetLastError = %d!\n", static_cast<int>(get_last_error()));
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.stop_event = event;
  }
  if (!ServiceReport(r, SERVICE_START_PENDING, 0, 0, 3000)) {
    Log(fn, "ServiceReport( SERVICE_START_PENDING) failed.\n");
    return false;
  }
  // Read once per start: a change of "IPAddress" in the registry counts from the next start of the
  // service.
  uint32_t address = 0;
  if (!GetVR2IpAddress(n, &address)) {
    Log(fn, "GetVr2IpAddress failed.\n");
    return false;
  }
  std::lock_guard<std::mutex> hold(r.lock);
  r.address = address;
  return true;
}

// Ends a run and leaves the record ready for the next start in the same process. Holding the lock
// keeps a control handler from signalling the event while it is being closed. service_mode is left
// alone, since ServiceMain sets it again.
void clear_record(adapter_record& r) {
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.stop_event) close_handle(r.stop_event);
  r.stop_event = nullptr;
  r.status_handle = nullptr;
  r.status = SERVICE_STATUS{};
  r.address = 0;
}

// The entry point of both services. The manager passes the service's name as argv[0], and that
// alone picks the adapter.
void ServiceMain(DWORD argc, char** argv) {
  const char* fn = "ServiceMain";
  if (argc == 0 || !argv || !argv[0]) {
    // No name, so no handler to report through: the code (2) stays here.
    Log(fn, "ServiceMain fails because there is no parameters passed!\n");
    return;
  }
  int n;
  if (::strcasecmp(argv[0], "MERVOXVR2_IP_0") == 0) {
    n = 0;
  } else if (::strcasecmp(argv[0], "MERVOXVR2_IP_1") == 0) {
    n = 1;
  } else {
    Log(fn, "Invalid adapter number\n");  // code 5: no handler of ours to report it
    return;
  }
  adapter_record& r = g_adapters[n];
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.service_mode = true;
  }
  // 3 and 4 tell which adapter's initialisation failed; other values come from ServiceStart.
  uint32_t code;
  if (!InitService(n)) {
    Log(fn, n == 0 ? "InitService for adapter 0 failed.\n" : "InitService for adapter 1 failed.\n");
    code = n == 0 ? 3 : 4;
  } else {
    Log(fn, n == 0 ? "RegisterServiceCtrlHandler for adapter 0\n" : "RegisterServiceCtrlHandler for adapter 1\n");
    code = ServiceStart(n);
  }
  // Example: a timeout gives code 1, reported as exit code 1066 with specific code 1; a normal
  // stop gives 0 and 0. This has to come before clear_record, which drops the status handle; the
  // other way round the manager would not learn that the service ended.
  ServiceReport(r, SERVICE_STOPPED, code ? uint32_t{ERROR_SERVICE_SPECIFIC_ERROR} : 0u, code, 0);
  clear_record(r);
}

// ---- install and remove ------------------------------------------------------------

bool CreateRegistryEventLogKeys(int n, const std::string& path) {
  const char* fn = "CreateRegistryEventLogKeys";
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kEventLogKey + linkdepd_service_name(n)).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != 0) {
    Log(fn, "CRegKey::Create failed with GetLastError = %d\n", static_cast<int>(rc));
    return false;
  }
  const DWORD types = 7;
  rc = RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                      static_cast<DWORD>(path.size() + 1));
  if (rc == 0)
    rc = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  if (rc != 0) {
    Log(fn, "CRegKey::SetValue failed with GetLastError = %d\n", static_cast<int>(rc));
    return false;
  }
  return true;
}

// Failure is logged but not returned: the service itself is already deleted when RemoveService
// calls this.
void DeleteRegistryEventLogKeys(int n) {
  HKEY app = nullptr;
  std::string parent(kEventLogKey);
  parent.pop_back();
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS, &app) != 0) return;
  LONG rc = RegDeleteKeyA(app, linkdepd_service_name(n).c_str());
  RegCloseKey(app);
  if (rc != 0)
    Log("DeleteRegistryEventLogKeys", "RegDeleteKey failed with GetLastError = %d\n", static_cast<int>(rc));
}

// Writes the defaults that InvokeExecutable and GetStartingTimeout read back. It logs as
// InstallService because it is a step of it.
bool create_parameters(int n) {
  const char* fn = "InstallService";
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (service_key(n) + "\\Parameters").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != 0) {
    Log(fn, "CRegKey::Create failed with GetLastError = %d\n", static_cast<int>(rc));
    return false;
  }
  bool ok = true;
  // One byte, just the NUL: an empty command, which InvokeExecutable takes as nothing to start
  // until an administrator fills it in.
  rc = RegSetValueExA(key, "CommandToInvoke", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
  if (rc != 0) {
    Log(fn, "CRegKey::SetValue failed when writing the CommandToInvoke with GetLastError = %d\n",
        static_cast<int>(rc));
    ok = false;
  } else {
    const DWORD seconds = 180;
    rc = RegSetValueExA(key, "StartingTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), sizeof seconds);
    if (rc != 0) {
      Log(fn, "CRegKey::SetValue failed when writing the STARTING_TIMEOUT with GetLastError = %d\n",
          static_cast<int>(rc));
      ok = false;
    }
  }
  RegCloseKey(key);
  return ok;
}

// Creates the service, then its parameters, then its event source. The program's path is
// registered without arguments, and a start without arguments is what sends linkdepd_main to the
// dispatcher.
bool InstallService(int n) {
  const char* fn = "InstallService";
  const std::string name = linkdepd_service_name(n);
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    Log(fn, "OpenSCManager failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return false;
  }
  std::string path;
  if (!program_file(&path)) {
    Log(fn, "GetModuleFileName failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    CloseServiceHandle(manager);
    return false;
  }
  SC_HANDLE service = CreateService(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    if (get_last_error() == ERROR_SERVICE_EXISTS)
      Log(fn, "The service %s already exist!\n", name.c_str());
    else
      Log(fn, "CreateService failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    CloseServiceHandle(manager);
    return false;
  }
  Log(fn, "%s Created!\n", name.c_str());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!create_parameters(n)) {
    Log(fn, "Could not create adapter parameters\n");
    return false;
  }
  return CreateRegistryEventLogKeys(n, path);
}

// The services that depend on service (directly or not), by name.
bool GetAllDependencies(SC_HANDLE service, std::vector<std::string>* out) {
  const char* fn = "GetAllDependencies";
  DWORD needed = 0, count = 0;
  if (EnumDependentServices(service, SERVICE_STATE_ALL, nullptr, 0, &needed, &count)) return true;  // none
  if (get_last_error() != ERROR_MORE_DATA) {
    Log(fn, "EnumDependentServices failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return false;
  }
  // 64-bit elements give the alignment the structures need, and the + 1 covers the rounding down:
  // needed = 100 gives 12 + 1 elements, 104 bytes.
  std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);
  auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS*>(buffer.data());
  if (!EnumDependentServices(service, SERVICE_STATE_ALL, entries, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)),
                             &needed, &count)) {
    Log(fn, "EnumDependentServices failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return false;
  }
  // The names are copied because the entries point into buffer, which is gone after the return.
  for (DWORD i = 0; i < count; ++i) out->emplace_back(entries[i].lpServiceName);
  return true;
}

// Removes name from dependent's dependency list (every entry equal to it
// without case).  False when the list could not be written.
bool DelDependencies(const std::string& name, const std::string& dependent) {
  const char* fn = "DelDependencies";
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    Log(fn, "OpenSCManager failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return false;
  }
  // Held from before the list is read until after it is written, so that another program that
  // takes the lock cannot change the list in between and have its change overwritten.
  SC_LOCK lock = LockServiceDatabase(manager);
  if (!lock) {
    Log(fn, "LockServiceDatabase failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    CloseServiceHandle(manager);
    return false;
  }
  bool ok = false;
  SC_HANDLE service = OpenService(manager, dependent.c_str(), SERVICE_ALL_ACCESS);
  // From here on a failure leaves by break, so the clean-up after the block runs. A return inside
  // would keep the service database locked.
  do {
    if (!service) {
      Log(fn, "OpenService failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
      break;
    }
    DWORD needed = 0;
    // Called for the size alone, so its failure is expected and not checked. If it fails for
    // another reason and needed stays 0, the second call fails on the 8-byte buffer and is logged.
    QueryServiceConfig(service, nullptr, 0, &needed);
    std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer.data());
    if (!QueryServiceConfig(service, config, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &needed)) {
      Log(fn, "QueryServiceConfig failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
      break;
    }
    // The list without name; it must fit the list's buffer whole
    // (invariant 3).
    std::string list;
    bool had = false;
    for (const char* p = config->lpDependencies; p && *p; p += std::strlen(p) + 1) {
      if (::strcasecmp(p, name.c_str()) == 0) {
        had = true;
        continue;
      }
      list.append(p).push_back('\0');
    }
    if (!had) {  // an indirect dependent: its own list does not name us
      ok = true;
      break;
    }
    // The second NUL closes the list. "svcB\0MERVOXVR2_IP_0\0" becomes "svcB\0\0", 6 bytes. If
    // name was the sole entry the list is empty but the pointer is not null, which clears the
    // dependencies; a null pointer would leave them unchanged.
    list.push_back('\0');
    bool written;
    // The size counts the closing NUL: 8192 bytes pass, 8193 are refused. Setting the last error
    // sends the refusal through the same log path as a failed ChangeServiceConfig.
    if (list.size() > kMaxDependencyBytes) {
      set_last_error(ERROR_INSUFFICIENT_BUFFER);
      written = false;
    } else {
      written = ChangeServiceConfig(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, list.c_str(), nullptr, nullptr, nullptr);
    }
    if (!written) {
      if (get_last_error() == ERROR_CIRCULAR_DEPENDENCY)
        Log(fn, "There is a circular dependency between %s and %s .\n", name.c_str(), dependent.c_str());
      else
        Log(fn, "ChangeServiceConfig failed with GetLastError = %d for dep  %s and service %s .\n",
            static_cast<int>(get_last_error()), name.c_str(), dependent.c_str());
      break;
    }
    SERVICE_STATUS status{};
    // The change is already stored at this point; the message just tells the administrator that a
    // dependent still running goes by its old list.
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED)
      Log(fn, "The dependency deleted between %s and %s won't be effective until the service %s is stopped.\n",
          name.c_str(), dependent.c_str(), dependent.c_str());
    Log(fn, "The dependency between %s and %s is now removed.\n", name.c_str(), dependent.c_str());
    ok = true;
  } while (false);
  if (service) CloseServiceHandle(service);
  UnlockServiceDatabase(lock);  // invariant 4
  CloseServiceHandle(manager);
  return ok;
}

// Goes on after a failure, so one dependent that cannot be changed does not keep the others from
// being stripped. The result is still false, and RemoveService then keeps the service; the lists
// already changed stay changed, and a later -remove finds less to do.
bool RemoveAllDependencies(SC_HANDLE service, const std::string& name) {
  std::vector<std::string> dependents;
  if (!GetAllDependencies(service, &dependents)) return false;
  bool ok = true;
  for (const std::string& d : dependents)
    if (!DelDependencies(name, d)) ok = false;
  return ok;
}

bool StopService(SC_HANDLE service, const std::string& name) {
  const char* fn = "StopService";
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);  // a stopped one says 1062
  Log(fn, "Stopping %s.\n", name.c_str());
  bool queried = false;
  // Bounded: a service that stays stop-pending is given 60 s.
  for (int i = 0; i < 120 && (queried = QueryServiceStatus(service, &status)) &&
                  status.dwCurrentState == SERVICE_STOP_PENDING;
       ++i) {
    std::printf(".");
    std::fflush(stdout);
    ::usleep(500 * 1000);
  }
  if (queried && status.dwCurrentState == SERVICE_STOPPED) {
    Log(fn, "%s stopped.\n", name.c_str());
    return true;
  }
  Log(fn, "%s failed to stop.\n", name.c_str());
  return false;
}

// Stop, strip, delete, in that order, and a failed step ends the removal. The service is deleted
// last so that no dependent is left naming a service that is gone, which would keep it from
// starting.
bool RemoveService(int n) {
  const char* fn = "RemoveService";
  const std::string name = linkdepd_service_name(n);
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    Log(fn, "OpenSCManager failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
    return false;
  }
  bool ok = false;
  SC_HANDLE service = OpenService(manager, name.c_str(), SERVICE_ALL_ACCESS);
  do {
    if (!service) {
      if (get_last_error() == ERROR_SERVICE_DOES_NOT_EXIST)
        Log(fn, "The service %s does not exist!\n", name.c_str());
      else
        Log(fn, "OpenService failed - GetLastError = %d\n", static_cast<int>(get_last_error()));
      break;
    }
    if (!StopService(service, name)) break;
    Log(fn, "Deleting all the service that depend on %s.\n", name.c_str());
    if (!RemoveAllDependencies(service, name)) {
      Log(fn, "RemoveAllDependencies failed.\n");
      break;
    }
    if (!DeleteService(service)) {
      Log("DeleteService", "DeleteService for the service %s failed - GetLastError = %d!\n", name.c_str(),
          static_cast<int>(get_last_error()));
      break;
    }
    Log("DeleteService", "%s deleted.\n", name.c_str());
    DeleteRegistryEventLogKeys(n);
    ok = true;
  } while (false);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok;
}

// ---- debug mode and the command line ------------------------------------------------

bool DebugService() {
  const char* fn = "ProcessCommand";
  Log(fn, "Start Debugging speudo service for adapter 0!\n");
  // Ctrl+C and Ctrl+Break (SIGINT, SIGQUIT) set adapter 0's stop event.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  // Blocked before any thread is started, because new threads inherit the mask. The signals then
  // stay pending for sigwait below instead of killing the process, including one that arrives
  // during InitService.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!InitService(0)) {
    Log(fn, "InitService for adapter 0 failed.\n");
    clear_record(g_adapters[0]);
    return false;
  }
  // Detached because it loops for the life of the process and has no end to join. It touches the
  // global record alone, and set_stop_event copes with a record that has no event.
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      Log("_tmain", "Stopping %s.\n", "MERVOXVR2_IP_0");
      set_stop_event(g_adapters[0]);
    }
  }).detach();
  const uint32_t code = ServiceStart(0);
  return code == 0;
}

enum class action { none, install, remove, debug };

// Takes the words in any order and needs one adapter and one action. "-install -A1" gives adapter
// 1 and install; "-a0 -a0" is refused, since a repeated word counts as a conflict even when it
// agrees. The outputs are complete only when the result is true.
bool ParseCommandLine(int argc, char** argv, int* adapter, action* what) {
  const char* fn = "ParseCommandLine";
  *adapter = -1;
  *what = action::none;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    int a = -1;
    action w = action::none;
    if (::strcasecmp(word, "-a0") == 0) a = 0;
    else if (::strcasecmp(word, "-a1") == 0) a = 1;
    else if (::strcasecmp(word, "-install") == 0) w = action::install;
    else if (::strcasecmp(word, "-remove") == 0) w = action::remove;
    else if (::strcasecmp(word, "-debug") == 0) w = action::debug;
    if (a >= 0) {
      if (*adapter >= 0) {
        Log(fn, "Conflictual adapter defined: %s\n", word);
        return false;
      }
      *adapter = a;
    } else if (w != action::none) {
      if (*what != action::none) {
        Log(fn, "Conflictual action defined: %s\n", word);
        return false;
      }
      *what = w;
    } else {
      Log(fn, "Invalid parameter: %s\n", word);
      return false;
    }
  }
  if (*adapter < 0) {
    Log(fn, "You should specify an adapter!\n");
    return false;
  }
  if (*what == action::none) {
    Log(fn, "You should specify an action (-install or -remove)!\n");
    return false;
  }
  return true;
}

bool ProcessCommand(int adapter, action what) {
  switch (what) {
    case action::install: return InstallService(adapter);
    case action::remove: return RemoveService(adapter);
    case action::debug: return DebugService();
    // ParseCommandLine does not let this value through; it is listed so that the switch names
    // every action, and it would end as a failed command.
    case action::none: break;
  }
  return false;
}

int fail_with(int code, const char* message) {
  Log("_tmain", "%s", message);
  // Passed through "%s" so that a percent sign in the text would not be read as a format.
  Log("_tmain", "%s", kUsage);
  return code;
}

}  // namespace

// The name is also the registry key, the event source and the name the manager knows. The literals
// in ServiceMain and in the dispatcher table have to stay the same as what this builds.
std::string linkdepd_service_name(int adapter) { return "MERVOXVR2_IP_" + std::to_string(adapter); }

std::string linkdepd_event_text(uint32_t id, const std::vector<std::string>& inserts) {
  // With inserts "0" and "180" the first line reads "The ip address of the VR2 adapter 0 did not
  // came active after 180 seconds."
  if (id != kEventAddressNotUp) return "";
  return format_message_string(
      "The ip address of the VR2 adapter %1 did not came active after %2 seconds.\r\n"
      "\tPROBABLE CAUSES:\r\n"
      "Node is disconnect or not part of a fabric yet.\r\n"
      "The fabric is offline.\r\n"
      "\tUSER CAUSES:\r\n"
      "Administrator did not configure that node as part of a fabric.\r\n"
      "\tRECOMMENDED ACTIONS:\r\n"
      "Configure or start the fabric where that node is attached to.",
      inserts);
}

int linkdepd_main(int argc, char** argv) {
  // Opened first, so that errors in the command line reach the log file too.
  open_log();
  if (argc <= 1) {
    // Both services share one process, so both are listed whichever of them is installed; the null
    // entry ends the table. The call below returns when the services have ended or when it could
    // not connect to the manager.
    static const SERVICE_TABLE_ENTRY table[] = {
        {"MERVOXVR2_IP_0", ServiceMain}, {"MERVOXVR2_IP_1", ServiceMain}, {nullptr, nullptr}};
    Log("RegisterServiceTableEntry", "Call Service Dispatcher!\n");
    if (!StartServiceCtrlDispatcher(table)) {
      Log("RegisterServiceTableEntry", "StartServiceCtrlDispatcher failed - GetLastError = %d\n",
          static_cast<int>(get_last_error()));
      return 0;
    }
    return 0;
  }
  int adapter = -1;
  action what = action::none;
  if (!ParseCommandLine(argc, argv, &adapter, &what)) return fail_with(4, "ParseCommandLine failed\n");
  if (!ProcessCommand(adapter, what)) return fail_with(5, "ProcessCommand failed\n");
  return 0;
}

}  // namespace fsd
