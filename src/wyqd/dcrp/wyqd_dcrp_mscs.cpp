// wyqd_dcrp_mscs.cpp: MSCS start, stop, running and aliveness tests, the
// bring-up and the monitor thread (wyqd_dcrp_mscs.h).
#include "wyqd_dcrp_mscs.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdwin/svc.h"
#include "qdwin/winsock.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_mscs_os.h"
#include "wyqd_internal_state.h"
#include "wyqd_ms_api.h"
#include "wyqd_shutdown_codes.h"
#include "wyqd_trace.h"
#include "wyqd_upcalls.h"

using namespace qdwin;

namespace {

constexpr uint32_t kErrors = 0x8u;
constexpr uint32_t kDetail = 0x40000u;
constexpr uint32_t kEntry = 0x1000u;
constexpr uint32_t kThreadEntry = 0x10000u;
constexpr int kPollMs = 1000;
constexpr int kStopPolls = 30;
// At 1000 ms a poll, a start may take about 180 s and a stop about 30 s before either counts as
// timed out.
constexpr int kStartPolls = 180;
constexpr int kAliveAttempts = 60;
constexpr uint32_t kRequestTimeout = 1053;  // ERROR_SERVICE_REQUEST_TIMEOUT
constexpr uint32_t kNotActive = 1062;       // ERROR_SERVICE_NOT_ACTIVE
// Stands for a start that threw; the bring-up only compares it with 0.
constexpr uint32_t kStartFailed = 0x20000004u;
constexpr const char* kService = "clussvc";

// Entry and exit records of one operation.
struct traced {
  // Kept as a pointer, not copied, so the text must outlive the object; the callers here pass
  // literals.
  const char* name;
  uint32_t trace_class;
  traced(const char* n, uint32_t c = kEntry) : name(n), trace_class(c) {
    wyqd_trace_point(trace_class, name, true);
  }
  ~traced() { wyqd_trace_point(trace_class, name, false); }
};

// Parsed once, on the first call. "20" gives 20; "20x" leaves text after the number, and "0" and
// "1001" are out of range, so these give 1.
int divisor() {
  static const int d = [] {
    const char* v = getenv("QD_WYQD_TIME_DIVISOR");
    if (!v) return 1;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return end != v && *end == 0 && n >= 1 && n <= 1000 ? static_cast<int>(n) : 1;
  }();
  return d;
}

// Integer division: with the largest divisor a 1000 ms poll still sleeps 1 ms, while a wait
// shorter than the divisor becomes 0.
void default_sleep(int ms) { qdgl_sleep(ms / divisor()); }

wyqd_dcrp_mscs_os_calls g_os{default_sleep};

void poll_sleep() { wyqd_dcrp_mscs_os().sleep(kPollMs); }

// The format must take the error twice, first as %x and then as %d: 1053 comes out as 41d(1053).
void trace_rc(const char* format, uint32_t rc) {
  wyqd_trace_in(kDetail, format, rc, static_cast<int>(rc));
}

// The manager and clussvc; on failure the Win32 error, traced, with what
// was opened closed.  A service handle of this platform lives on its
// manager handle's connection, so the manager handle stays open until
// close_clussvc (Windows lets it go at once).
uint32_t open_clussvc(SC_HANDLE* manager, SC_HANDLE* service) {
  *manager = OpenSCManager(nullptr, nullptr,
                           static_cast<DWORD>(GENERIC_WRITE) | static_cast<DWORD>(SC_MANAGER_ALL_ACCESS));
  if (!*manager) {
    uint32_t rc = get_last_error();
    trace_rc("Failed to open a connection to SCManager rc = %x(%d)", rc);
    return rc;
  }
  *service = OpenService(*manager, kService, SERVICE_ALL_ACCESS);
  if (*service) return 0;
  // Saved before the manager is closed, since that call can set the last error itself.
  uint32_t rc = get_last_error();
  CloseServiceHandle(*manager);
  *manager = nullptr;
  trace_rc("Failed to open a handle of MSCS Service rc = %x(%d)", rc);
  return rc;
}

// The service goes first, because its handle depends on the manager's connection.
void close_clussvc(SC_HANDLE manager, SC_HANDLE service) {
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// open_clussvc, then the service's status; on a failure nothing stays open.
uint32_t open_clussvc_status(SC_HANDLE* manager, SC_HANDLE* service, SERVICE_STATUS* status) {
  uint32_t rc = open_clussvc(manager, service);
  if (rc != 0) return rc;
  if (QueryServiceStatus(*service, status)) return 0;
  rc = get_last_error();
  close_clussvc(*manager, *service);
  trace_rc("Failed to get status info. of MSCS Service rc = %x(%d)", rc);
  return rc;
}

// Changes the start type alone; the other settings are passed as "no change" or null. A failure is
// only traced, so callers carry on.
void set_demand_start(SC_HANDLE service) {
  if (!ChangeServiceConfig(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    trace_rc("Failed to change service option rc = %x(%d)", get_last_error());
}

// Polls up to count times for want; a failing query leaves the last
// status in force.  The state last seen.
DWORD poll_for(SC_HANDLE service, DWORD want, int count, SERVICE_STATUS* status) {
  // The query comes before the sleep, so a state already reached costs no wait. If it is never
  // reached, 30 polls mean 30 queries and 30 sleeps.
  for (int i = 0; i < count; ++i) {
    // Queried into a local, so that a failed call cannot disturb *status. The caller must fill
    // *status beforehand, as it is the answer when every query fails.
    SERVICE_STATUS now{};
    if (QueryServiceStatus(service, &now)) *status = now;
    if (status->dwCurrentState == want) break;
    poll_sleep();
  }
  return status->dwCurrentState;
}

// Null gives an empty string, and each character from 0x80 up becomes one '?', so the result is
// plain ASCII.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
  return s;
}

// The host's name, widened; false when it cannot be read.
bool host_name(std::wstring* name) {
  char buffer[260] = {};
  if (qdwin::gethostname(buffer, static_cast<int>(sizeof buffer)) != 0) return false;
  // A name that fills the buffer may come back without its terminator, and strlen below needs one.
  buffer[sizeof buffer - 1] = 0;
  name->assign(buffer, buffer + strlen(buffer));
  return !name->empty();
}

// Root key open and close, cluster close; with traces for the retried
// test.  The error of the first failing step, 0 when none failed.
uint32_t probe_cluster(HCLUSTER cluster, bool trace) {
  // Keeps the first error: a later failure to close the cluster is traced but does not replace it.
  uint32_t failed = 0;
  HKEY key = wy_MSGetClusterKey(cluster, KEY_ALL_ACCESS);
  if (!key) {
    failed = get_last_error();
    // 0 would read as success to the callers, so a failed call that left no error is reported as
    // 1062.
    if (failed == 0) failed = kNotActive;
    if (trace) trace_rc("rc = %x(%d) wy_MSGetClusterKey() failed.", failed);
  } else {
    // The registry-style calls return their error directly, so the last error is not consulted
    // here.
    LONG rc = wy_MSClusterRegCloseKey(key);
    if (rc != 0) {
      failed = static_cast<uint32_t>(rc);
      if (trace) trace_rc("rc = %x(%d) wy_MSClusterRegCloseKey() failed.", failed);
    }
  }
  // Runs even when the root key could not be had. The handle is used up here, so callers must not
  // touch it afterwards.
  if (!wy_MSCloseCluster(cluster)) {
    uint32_t rc = get_last_error();
    if (rc == 0) rc = kNotActive;
    if (trace) trace_rc("rc = %x(%d) wy_MSCloseCluster() failed.", rc);
    if (failed == 0) failed = rc;
  }
  return failed;
}

// These are function pointers that may still be null; both aliveness tests check the four they use
// before calling through them.
bool bound() {
  return wy_MSOpenCluster && wy_MSGetClusterKey && wy_MSClusterRegCloseKey && wy_MSCloseCluster;
}

void monitor(void* argument) {
  traced t("wyqd_dcrp_mscs_monitor", kThreadEntry);
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  // Copied once at the thread's start, so a later change of the interval has no effect on a
  // running monitor.
  const int interval = *static_cast<const int32_t*>(argument);
  wyqd_trace_in(kDetail, "wyqd_is_mscs_alive_internal = %d ms", interval);
  s.mscs_monitor_sema.reset();
  while (!s.mscs_monitor_stop_get()) {
    // The interval in slices, so that a shutdown waiting for this thread
    // waits at most one slice.
    for (int slept = 0; slept < interval && !s.mscs_monitor_stop_get(); slept += 100)
      qdgl_sleep(interval - slept < 100 ? interval - slept : 100);
    // The slices also end early on a stop request; without this second look, an MSCS being stopped
    // on purpose would be tested and reported as failed.
    if (s.mscs_monitor_stop_get()) break;
    uint32_t rc = wyqd_dcrp_is_mscs_alive_1();
    if (rc != 0) {
      wyqd_trace_in(kErrors, "MSCS aliveness failure! rc = %x(%d)", rc, static_cast<int>(rc));
      // The flag and both posts precede the upcall, so that anyone waiting for the monitor or for
      // MSCS is released even if the upcall does not return to the posts after the loop.
      s.mscs_monitor_stop_set(true);
      s.mscs_monitor_sema.post();
      s.mscs_stopped_sema.post();
      wyqd_upcall_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_MSCS_ALIVE_FAIL);
    }
  }
  s.mscs_monitor_sema.post();
  s.mscs_stopped_sema.post();
}

}  // namespace

wyqd_dcrp_mscs_os_calls& wyqd_dcrp_mscs_os() { return g_os; }
void wyqd_dcrp_mscs_reset_os() { g_os = wyqd_dcrp_mscs_os_calls{default_sleep}; }

// The start holds this through up to 30 stop polls and 180 start polls, about three and a half
// minutes; a timed mutex lets other users limit their wait.
std::timed_mutex& wyqd_dcrp_hive_lock() {
  static std::timed_mutex lock;
  return lock;
}

uint32_t wyqd_dcrp_mscs_start(const wchar_t* extra) {
  traced t("wyqd_dcrp_mscs_start");
  // No stream of the hive runs while it is away.
  std::lock_guard<std::timed_mutex> hive(wyqd_dcrp_hive_lock());
  const std::string extra_text = narrow(extra);
  // Points into extra_text, which therefore has to live until StartService has been called.
  const char* argv[2] = {"-noquorumlogging", extra_text.c_str()};
  // Without extra only the first argument is passed, so the empty second string does not reach the
  // service.
  const DWORD argc = extra ? 2 : 1;
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  // MSCS mounts the hive itself.  A clussvc started meanwhile by someone
  // else holds the hive already: the unload is then refused, and the stop
  // below (which unmounts it) stands in for it.
  uint32_t unload = wyqd_dcrp_unload_cluster_hive();
  if (unload == 0) s.hive_loaded = false;
  SC_HANDLE manager = nullptr, service = nullptr;
  if (unload != 0) {
    bool running = false;
    // A refused unload is tolerated only if MSCS is known to be running. If it is not, or the test
    // itself fails, the unload's own error goes back to the caller.
    if (wyqd_dcrp_is_mscs_running(&running) != 0 || !running) {
      trace_rc("Cluster hive cannot be unloaded rc = %x(%d)", unload);
      return unload;
    }
    wyqd_trace_in(kDetail, "Cluster hive held by a running MSCS");
  }
  SERVICE_STATUS status{};
  uint32_t rc = open_clussvc_status(&manager, &service, &status);
  if (rc != 0) return rc;
  if (status.dwCurrentState == SERVICE_RUNNING) {
    wyqd_trace_in(kDetail, "MSCS already running; it is to be terminated");
    SERVICE_STATUS after{};
    // The result is not needed: the polls below decide by the state the service reaches, whoever
    // stopped it.
    ControlService(service, SERVICE_CONTROL_STOP, &after);
    poll_for(service, SERVICE_STOPPED, kStopPolls, &status);
    set_demand_start(service);
    if (status.dwCurrentState != SERVICE_STOPPED) {
      close_clussvc(manager, service);
      wyqd_trace_in(kDetail, "MSCS failed to STOP");
      return kRequestTimeout;
    }
    // Cleared only once the stop is confirmed, because until then MSCS still has the hive mounted.
    if (unload != 0) s.hive_loaded = false;
  } else if (unload != 0) {
    // Stopped between the test and now: the hive is still ours to unload.
    rc = wyqd_dcrp_unload_cluster_hive();
    if (rc != 0) {
      close_clussvc(manager, service);
      trace_rc("Cluster hive cannot be unloaded rc = %x(%d)", rc);
      return rc;
    }
    s.hive_loaded = false;
  }
  // Started as a demand-start service whether or not it ran before (the
  // daemon starts it; the node's boot must not).
  set_demand_start(service);
  // The outcome is judged by the polled state, not by this call's result. If RUNNING is seen at
  // the fifth query, four sleeps have passed.
  StartService(service, argc, argv);
  poll_for(service, SERVICE_RUNNING, kStartPolls, &status);
  close_clussvc(manager, service);
  if (status.dwCurrentState == SERVICE_RUNNING) {
    wyqd_trace_in(kDetail, "MSCS started successfuly");
    return 0;
  }
  wyqd_trace_in(kDetail, "MSCS failed to start");
  return kRequestTimeout;
}

uint32_t wyqd_dcrp_mscs_stop() {
  traced t("wyqd_dcrp_mscs_stop");
  SC_HANDLE manager = nullptr, service = nullptr;
  SERVICE_STATUS status{};
  uint32_t rc = open_clussvc_status(&manager, &service, &status);
  if (rc != 0) return rc;
  // Any state but STOPPED gets the stop control, a pending one included.
  if (status.dwCurrentState != SERVICE_STOPPED) {
    wyqd_trace_in(kDetail, "To call ControlService");
    SERVICE_STATUS after{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &after)) {
      rc = get_last_error();
      close_clussvc(manager, service);
      trace_rc("Failed to stop MSCS Service rc = %x(%d)", rc);
      return rc;
    }
    // The status returned with the control becomes the starting point, so failing queries fall
    // back on it and not on the state before the stop.
    status = after;
    poll_for(service, SERVICE_STOPPED, kStopPolls, &status);
  }
  close_clussvc(manager, service);
  if (status.dwCurrentState == SERVICE_STOPPED) {
    wyqd_trace_in(kDetail, "MSCS stopped successfully");
    return 0;
  }
  wyqd_trace_in(kDetail, "MSCS failed to STOP");
  return kRequestTimeout;
}

uint32_t wyqd_dcrp_is_mscs_running(bool* running) {
  traced t("wyqd_dcrp_is_mscs_running");
  *running = false;
  SC_HANDLE manager = nullptr, service = nullptr;
  SERVICE_STATUS status{};
  uint32_t rc = open_clussvc_status(&manager, &service, &status);
  if (rc != 0) return rc;
  if (status.dwCurrentState == SERVICE_RUNNING) {
    *running = true;
    // Has a side effect: a running MSCS is set to demand start even by this mere test, so that the
    // node's next boot does not start it.
    set_demand_start(service);
  }
  close_clussvc(manager, service);
  return 0;
}

uint32_t wyqd_dcrp_is_mscs_alive() {
  traced t("wyqd_dcrp_is_mscs_alive");
  if (!bound()) return kNotActive;
  HCLUSTER cluster = nullptr;
  std::wstring name;
  for (int attempt = 0; attempt < kAliveAttempts && !cluster; ++attempt) {
    // An unreadable host name ends the test at once; only a failed open is retried.
    if (!host_name(&name)) return kNotActive;
    cluster = wy_MSOpenCluster(name.c_str());
    if (!cluster) {
      uint32_t rc = get_last_error();
      wyqd_trace_in(kDetail, "wy_MSOpenCluster(%ls) returned NULL rc = %x(%d)", name.c_str(), rc,
                    static_cast<int>(rc));
    }
    // Runs after a successful open too, so the probe comes one poll later: a cluster opened at the
    // third attempt has cost three sleeps.
    poll_sleep();
  }
  if (!cluster) {
    uint32_t rc = get_last_error();
    wyqd_trace_in(kDetail, "rc = %x(%d) wy_MSOpenCluster(%ls) failed.", rc, static_cast<int>(rc),
                  name.c_str());
    return kNotActive;
  }
  wyqd_trace_in(kDetail, "wy_MSOpenCluster(%ls) successful.", name.c_str());
  // The probe's detailed error is only traced; the caller sees 0 or 1062.
  return probe_cluster(cluster, true) == 0 ? 0 : kNotActive;
}

// A single attempt with the real error handed back, which the monitor traces before it shuts the
// node down.
uint32_t wyqd_dcrp_is_mscs_alive_1() {
  traced t("wyqd_dcrp_is_mscs_alive_1");
  if (!bound()) return wyqd_ms_api_null(__FILE__, __LINE__);
  std::wstring name;
  if (!host_name(&name)) {
    uint32_t rc = get_last_error();
    return rc != 0 ? rc : kNotActive;
  }
  HCLUSTER cluster = wy_MSOpenCluster(name.c_str());
  if (!cluster) {
    uint32_t rc = get_last_error();
    return rc != 0 ? rc : kNotActive;
  }
  return probe_cluster(cluster, false);
}

uint32_t wyqd_dcrp_mscs_bring_up() {
  traced t("wyqd_dcrp_mscs_bring_up");
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  s.starting_mscs_set(true);
  uint32_t rc = 0;
  // An exception is turned into an error code, so that it leads to the same shutdown as a failed
  // start.
  try {
    rc = wyqd_dcrp_mscs_start(nullptr);
  } catch (...) {
    rc = kStartFailed;
  }
  if (rc != 0) {
    wyqd_trace_in(kErrors, "Failed to start MSCS");
    wyqd_upcall_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_MSCS_START_FAIL);
  }
  // Must precede the aliveness test, which gives 1062 without retrying while one of its function
  // pointers is null.
  if (wyqd_dll_init() != 0) {
    wyqd_trace_in(kErrors, "Failed to initialize WYQD DLL");
    wyqd_upcall_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_DLL_INIT_FAIL);
  }
  if (wyqd_dcrp_is_mscs_alive() != 0) {
    wyqd_trace_in(kErrors, "Failed to start MSCS completely");
    wyqd_upcall_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_MSCS_ALIVE_FAIL);
  }
  // Reset before the thread exists, since the monitor posts it when it ends and a later reset
  // could wipe out that post.
  s.mscs_stopped_sema.reset();
  {
    // The argument lies in the daemon's state and not on this stack, so it stays valid after this
    // function returns. The thread object goes at the end of the block while the monitor runs on.
    qdgl_pl_thread monitor_thread(monitor, &s.is_mscs_alive_interval, 1024u * 1024u);
  }
  s.started_mscs_set(true);
  return 0;
}

bool wyqd_dcrp_task_list_get() { return false; }

// False means only that nothing was looked at, not that no process is left.
bool wyqd_dcrp_is_mscs_process_running() { return wyqd_dcrp_task_list_get(); }
