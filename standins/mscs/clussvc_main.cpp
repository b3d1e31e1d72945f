// clussvc: the node's cluster service, run by the node's service manager
// as the service "clussvc" (SERVICE_WIN32_OWN_PROCESS).
//
//   start   mounts %SystemRoot%\Cluster\CLUSDB at HKLM\Cluster (a mount
//           left by an instance that was killed, held by nobody, is
//           unmounted first; refused, another process holds a key of the
//           mounted hive: STOPPED with 1066 and the refusal as its
//           service-specific code); the quorum
//           log is quolog.log in the directory of Quorum\Path (a path of
//           this node's tree only) unless the
//           start argument "-noquorumlogging" is given; the groups whose
//           PersistentState is 1 go online; serves the cluster library on
//           clussvc.sock of the node's run directory; starts resource
//           monitors (resrcmon, resmon.sock) as the DLLs' resources need
//           them; RUNNING.
//   stop    (stop or shutdown) ends the server, takes the resources
//           offline (PersistentState kept), closes its keys and unmounts the
//           hive; an unmount refused (another process holds a key of the
//           hive) goes to the cluster log (log/cluster.log) and the hive
//           stays mounted; STOPPED.
//
// Test modes (for the cluster service daemon's tests), read at each start
// from the node's file "clussvc.test" (instance directory; one word a line,
// a number after it): "start_delay_ms N" stays START_PENDING N ms before
// the mount; "stop_never_completes" answers a stop with STOP_PENDING for
// good (the hive stays mounted); "die_after_ms N" ends the process (exit
// 3) N ms after RUNNING.  The cluster log gets the process id and the
// argument vector of every start.
//
// States: STOPPED -start-> START_PENDING -mounted, served-> RUNNING
//         -stop/shutdown-> STOP_PENDING -unmounted or refused-> STOPPED;
//         START_PENDING -mount refused-> STOPPED (1066).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "clus_model.h"
#include "clus_notify.h"
#include "clus_server.h"
#include "mscs/clus_wire.h"
#include "mscs/resmon_wire.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

using namespace qdwin;

namespace {

constexpr const char* kService = "clussvc";

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};

void cluster_log(const std::string& line) {
  std::string path = log_dir() + "/cluster.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

void report(uint32_t state, uint32_t win32 = 0, uint32_t specific = 0, uint32_t wait_hint = 0) {
  std::lock_guard<std::mutex> l(g_mu);
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = win32;
  g_status.dwServiceSpecificExitCode = specific;
  g_status.dwWaitHint = wait_hint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++g_status.dwCheckPoint;
  else g_status.dwCheckPoint = 0;
  SetServiceStatus(g_handle, &g_status);
}

void handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    std::lock_guard<std::mutex> l(g_mu);
    g_stop = true;
    g_cv.notify_all();
  }
  if (control == SERVICE_CONTROL_INTERROGATE) {
    std::lock_guard<std::mutex> l(g_mu);
    SetServiceStatus(g_handle, &g_status);
  }
}

struct test_modes {
  long start_delay_ms = 0;
  bool stop_never_completes = false;
  long die_after_ms = -1;
};

test_modes read_test_modes() {
  test_modes m;
  std::ifstream in(instance_dir() + "/clussvc.test");
  std::string word;
  for (int lines = 0; lines < 100 && in >> word; ++lines) {
    long n = 0;
    if (word == "stop_never_completes") m.stop_never_completes = true;
    else if (word == "start_delay_ms" && in >> n) m.start_delay_ms = n < 0 ? 0 : n;
    else if (word == "die_after_ms" && in >> n) m.die_after_ms = n;
  }
  return m;
}

// The quorum log's file, from Quorum\Path as this node maps it.
std::string quorum_log(HKEY root) {
  HKEY q = nullptr;
  if (RegOpenKeyExA(root, "Quorum", 0, KEY_READ, &q) != 0) return {};
  char buf[1024];
  DWORD type = 0, size = sizeof buf - 1;
  uint32_t rc = RegQueryValueExA(q, "Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(q);
  if (rc != 0 || type != REG_SZ) return {};
  buf[size] = 0;
  std::string dir;
  if (map_path(buf, &dir) != 0) return {};
  // The hive's value never names a file outside this node's tree.
  if (!path_inside(instance_dir(), dir)) {
    cluster_log("clussvc: Quorum Path " + std::string(buf) + " lies outside the node; no quorum log");
    return {};
  }
  make_dirs(dir);
  return dir + "/quolog.log";
}

void service_main(DWORD argc, char** argv) {
  g_handle = RegisterServiceCtrlHandler(kService, handler);
  if (g_handle == nullptr) return;
  bool quorum_logging = true;
  std::string words;
  for (DWORD i = 0; i < argc; ++i) words += std::string(i ? " " : "") + argv[i];
  for (DWORD i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-noquorumlogging") == 0) quorum_logging = false;
  cluster_log("clussvc: pid " + std::to_string(::getpid()) + " started with arguments: " + words);
  const test_modes modes = read_test_modes();
  report(SERVICE_START_PENDING, 0, 0, 5000);
  if (modes.start_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(modes.start_delay_ms));

  enabled_privileges() = enabled_privileges() | PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  std::string hive = system_root() + "\\Cluster\\CLUSDB";
  uint32_t rc = RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", hive.c_str());
  if (rc == ERROR_ACCESS_DENIED && RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster") == 0) {
    // Left mounted by an instance that ended without its stop, and held by
    // nobody: mounted afresh.
    cluster_log("clussvc: HKLM\\Cluster was left mounted; mounted again");
    rc = RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", hive.c_str());
  }
  if (rc != 0) {
    cluster_log("clussvc: cannot mount " + hive + " at HKLM\\Cluster, error " + std::to_string(rc));
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, rc);
    return;
  }
  HKEY root = nullptr;
  rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &root);
  if (rc != 0) {
    RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster");
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, rc);
    return;
  }
  std::string qlog = quorum_logging ? quorum_log(root) : std::string();
  {
    mscs::notify_hub hub;
    mscs::cluster_model model(root, &hub, qlog, node_name());
    mscs::clus_server server(&model, &hub);
    mscs::monitor_host monitors;
    mscs::monitor_host::events ev;
    ev.report = [&model](const std::string& id, int32_t state, uint32_t code) { model.on_report(id, state, code); };
    ev.lost = [&model](uint32_t n, const std::vector<std::string>& ids) {
      cluster_log("clussvc: resource monitor " + std::to_string(n) + " ended; its resources failed");
      model.on_lost(n, ids);
    };
    model.set_monitors(&monitors);
    rc = monitors.start(run_dir() + "/" + mscs::resmon_wire::kSocketName, ev);
    if (rc == 0) rc = server.start(run_dir() + "/" + mscs::clus_wire::kSocketName);
    if (rc == 0) {
      model.start();
      cluster_log("clussvc: running" + std::string(qlog.empty() ? " without quorum log" : ", quorum log " + qlog));
      report(SERVICE_RUNNING);
      if (modes.die_after_ms >= 0)
        std::thread([ms = modes.die_after_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          cluster_log("clussvc: test mode die_after_ms: ending");
          ::_exit(3);
        }).detach();
      std::unique_lock<std::mutex> l(g_mu);
      g_cv.wait(l, [] { return g_stop; });
    }
    report(SERVICE_STOP_PENDING, 0, 0, 10000);
    if (modes.stop_never_completes) {
      cluster_log("clussvc: test mode stop_never_completes: STOP_PENDING for good");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    server.stop();
    monitors.stop();
    model.stop();
  }
  RegCloseKey(root);
  uint32_t unload = RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster");
  if (unload != 0)
    cluster_log("clussvc: RegUnLoadKey(HKLM\\Cluster) refused, error " + std::to_string(unload) +
                ": another process holds a key of the hive; it stays mounted");
  else
    cluster_log("clussvc: stopped, HKLM\\Cluster unmounted");
  if (rc != 0) report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, rc);
  else report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRY table[] = {{kService, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) {
    std::fprintf(stderr, "clussvc: StartServiceCtrlDispatcher failed - GetLastError = %u\n", get_last_error());
    return 1;
  }
  return 0;
}
