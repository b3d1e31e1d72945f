// The harness's daemon-control mode (gsd_cluster.h, options::daemon_control):
// each node's tables, its start and stop by qdccmgr, and its processes as
// the node's daemon-control block names them.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "gsd_cluster.h"
#include "netns_cluster.h"
#include "qdcc_os.h"
#include "qdcc_tables.h"
#include "qdql_class.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/svc.h"

namespace gsd_cluster {

namespace {

constexpr int kTidyIntervalMs = 60000;

// The node's components, in start-up order: database, its cluster
// enabler (the database daemon in cluster mode, tidied), topology, daemon
// (and the cluster service and resource services daemons).
qdcc_test::settings node_settings(const options& o) {
  qdcc_test::settings s;
  const std::string daemon = std::filesystem::path(o.daemon).filename().string();
  s.components = {{"qdqld", "qdqld", o.start_timeout_ms, 1000},
                  {"qdqlced", "qdqlced", o.start_timeout_ms, 1000},
                  {"qdtsd", "qdtsd", o.start_timeout_ms, 1000},
                  {"qdgsd", daemon, o.start_timeout_ms, 1000}};
  if (!o.cluster_service.empty())
    s.components.push_back({"wyqdd", std::filesystem::path(o.cluster_service).filename().string(),
                            o.start_timeout_ms, o.cluster_service_shutdown_ms});
  if (!o.cluster_service.empty() && !o.resource_services.empty())
    s.components.push_back({"wyrsd", std::filesystem::path(o.resource_services).filename().string(),
                            o.start_timeout_ms, o.resource_services_shutdown_ms});
  s.restart_retry_count = 3;
  s.restart_time_wait = 0;
  s.restart_time_span = 0;  // a run of a second or more starts the count afresh
  // The manager's second wait lasts until all of them run.
  s.startup_timeout = static_cast<int>(s.components.size()) * o.start_timeout_ms;
  s.trcfile_names = "qdgsd1.trc;qdgsd2.trc";
  return s;
}

}  // namespace

pid_t cluster::cc_manager_start(int n, const std::string& word) const {
  const std::string path = log_dir(n) + "/qdccmgr.out";
  ::unlink(path.c_str());
  // In namespace mode the node's programs start inside its namespace.
  auto inside = net_ ? std::make_unique<netns_cluster::thread_in>(*net_, n) : nullptr;
  if (inside && !inside->ok()) return -1;
  return spawn(qdtest::bin("qdccmgr"), {word}, node_env(n), path, log_dir(n) + "/qdccmgr.stderr");
}

int cluster::cc_manager_end(int n, const std::string& word, pid_t pid, std::string* out) const {
  // The manager waits for each of its controller's two reports.
  const int status = pid > 0 ? qdtest::wait_child(pid, 6 * opts_.start_timeout_ms + 10000) : -1;
  const std::string text = qdtest::read_file(log_dir(n) + "/qdccmgr.out");
  if (out) *out = text;
  note(n, "qdccmgr " + word + ": status " + std::to_string(status) + ": " + text);
  return status;
}

int cluster::cc_manager(int n, const std::string& word, std::string* out) const {
  return cc_manager_end(n, word, cc_manager_start(n, word), out);
}

bool cluster::cc_up() {
  const std::string daemon = std::filesystem::path(opts_.daemon).filename().string();
  if (opts_.daemon.empty() || qdtest::bin(daemon) != opts_.daemon)
    return fail("daemon control runs programs of the build's bin only, not " + opts_.daemon);
  if (!opts_.daemon_args.empty()) return fail("daemon control runs each daemon with -cc only");
  if (!opts_.cluster_service.empty() &&
      qdtest::bin(std::filesystem::path(opts_.cluster_service).filename().string()) != opts_.cluster_service)
    return fail("daemon control runs programs of the build's bin only, not " + opts_.cluster_service);
  if (!opts_.resource_services.empty() &&
      qdtest::bin(std::filesystem::path(opts_.resource_services).filename().string()) != opts_.resource_services)
    return fail("daemon control runs programs of the build's bin only, not " + opts_.resource_services);
  const qdcc_test::settings s = node_settings(opts_);
  for (int i = 1; i <= size(); ++i) {
    std::string why;
    as_node(i, [&] {
      try {
        qdcc_test::write_tables(node_dir(i) + "/config/qdcomputer.cfg",
                                node_dir(i) + "/config/qdcluster.cfg", s);
        // qdqlced tidies every database of the node once a minute, not at
        // the test nodes' pace; it reads the prefix of the node's databases
        // from both.
        const auto kChange = static_cast<qdql_action_requested>(18);
        qdql_context cluster_db((node_dir(i) + "/config/qdcluster.cfg").c_str(), kChange, qdql_process_scope);
        cluster_db.exec("update qdql_environment set tidy_interval = %d where 1 = 1", kTidyIntervalMs);
        qdql_context computer_db((node_dir(i) + "/config/qdcomputer.cfg").c_str(), kChange, qdql_process_scope);
        computer_db.exec("delete from qdql_environment where 1 = 1");
        computer_db.exec("insert into qdql_environment ( prefix ) values ( %s )", ("node" + std::to_string(i)).c_str());
      } catch (const std::exception& e) {
        why = e.what();
      }
    });
    if (!why.empty()) return fail("node " + std::to_string(i) + ": daemon-control tables: " + why);
  }
  if (!opts_.start_daemons) return true;
  if (opts_.mvqd_service) return cc_service_up();
  return start_all_nodes();
}

bool cluster::start_all_nodes() {
  if (!opts_.daemon_control || opts_.mvqd_service)
    return fail("start_all_nodes: for daemon control without the service MVQD");
  // All at once: a node's qdgsd is ready once the domain has formed.
  std::vector<pid_t> managers;
  for (int i = 1; i <= size(); ++i) managers.push_back(cc_manager_start(i, "start"));
  bool ok = true;
  for (int i = 1; i <= size(); ++i) {
    std::string out;
    if (cc_manager_end(i, "start", managers[static_cast<size_t>(i - 1)], &out) != 0 && ok)
      ok = fail("node " + std::to_string(i) + ": qdccmgr start: " + out);
  }
  return ok;
}

void cluster::cc_down() {
  for (int i = 1; i <= size(); ++i) {
    if (opts_.mvqd_service) cc_service_down(i);
    cc_manager(i, "stop", nullptr);
    // Whatever the stop left (a node whose control failed) ends as well.
    QDCC_CONFIG b;
    bool have = false;
    as_node(i, [&] { have = qdcc_test::read_block(&b); });
    if (!have) continue;
    auto end = [](uint32_t pid, const char* program) {
      const int fd = qdcc_os().open_pid(pid);
      if (fd >= 0 && program && qdcc_os().runs_program(fd, pid, program)) qdcc_os().kill(fd);
      if (fd >= 0) ::close(fd);
    };
    end(b.controller_pid, qdtest::bin("qdccd").c_str());
    for (uint32_t k = 0; k < b.count && k < QDCC_MAX_COMPONENTS; ++k)
      end(b.components[k].pid, qdcc_pool_string(b, b.components[k].program_offset));
  }
}

pid_t cluster::cc_pid(int n, const std::string& id) const {
  QDCC_CONFIG b;
  bool have = false;
  as_node(n, [&] { have = qdcc_test::read_block(&b); });
  if (!have) return 0;
  // The controller itself is named by its program.
  const uint32_t pid = id == "qdccd" ? b.controller_pid : qdcc_test::component_pid(b, id);
  return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : 0;
}

std::vector<std::string> cluster::component_ids() const {
  std::vector<std::string> ids;
  if (opts_.daemon_control)
    for (const auto& c : node_settings(opts_).components) ids.push_back(c.id);
  return ids;
}

pid_t cluster::component_pid(int n, const std::string& id) const {
  return opts_.daemon_control ? cc_pid(n, id) : 0;
}

int cluster::cc_start_ms() const {
  return static_cast<int>(node_settings(opts_).components.size()) * opts_.start_timeout_ms;
}

bool cluster::cc_kill_node(int n) {
  QDCC_CONFIG b;
  bool have = false;
  as_node(n, [&] { have = qdcc_test::read_block(&b); });
  if (!have) return true;  // never started: nothing runs
  std::vector<int> ended;
  auto end = [&](uint32_t pid, const std::string& program) {
    if (pid == 0) return;
    const int fd = qdcc_os().open_pid(pid);
    if (fd < 0) return;
    if (qdcc_os().runs_program(fd, pid, program)) {
      qdcc_os().kill(fd);
      ended.push_back(fd);
    } else {
      ::close(fd);
    }
  };
  end(b.controller_pid, qdtest::bin("qdccd"));
  for (uint32_t k = 0; k < b.count && k < QDCC_MAX_COMPONENTS; ++k)
    end(b.components[k].pid, qdcc_pool_string(b, b.components[k].program_offset));
  // A component that the controller was starting when it died has its pid
  // in the block by now or never runs: the controller is gone.
  bool ok = true;
  for (int fd : ended) {
    // The descriptor becomes readable when its process has ended.
    struct pollfd p = {fd, POLLIN, 0};
    ok = ::poll(&p, 1, 10000) == 1 && ok;
    ::close(fd);
  }
  return ok;
}

bool cluster::cc_ready(int n) const {
  QDCC_CONFIG b;
  bool have = false;
  as_node(n, [&] { have = qdcc_test::read_block(&b); });
  return have && b.state == QDCC_STATE_ALL_RUNNING && cc_pid(n, "qdgsd") > 0;
}

namespace {

// The node's service MVQD, opened through its service manager (null: not
// there); the caller closes both handles.
qdwin::SC_HANDLE open_mvqd(qdwin::SC_HANDLE* scm) {
  *scm = qdwin::OpenSCManager(nullptr, nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
  return *scm ? qdwin::OpenService(*scm, "MVQD", qdwin::SERVICE_ALL_ACCESS) : nullptr;
}

void close_mvqd(qdwin::SC_HANDLE scm, qdwin::SC_HANDLE svc) {
  if (svc) qdwin::CloseServiceHandle(svc);
  if (scm) qdwin::CloseServiceHandle(scm);
}

}  // namespace

bool cluster::cc_service_install(int n) {
  const std::string mvqd = qdtest::bin("MVQD");
  const std::string bin = std::filesystem::path(mvqd).parent_path().string();
  // Installed as the product installs itself; a rerun finds it there (4).
  const std::string out = log_dir(n) + "/mvqd.out";
  const int status = qdtest::wait_child(spawn(mvqd, {"-install", "-path", bin}, node_env(n), out, out), 20000);
  note(n, "MVQD -install: status " + std::to_string(status));
  if (status != 0 && status != 4)
    return fail("node " + std::to_string(n) + ": MVQD -install: " + qdtest::read_file(out));
  return true;
}

bool cluster::cc_service_wait(int n) {
  qdwin::SC_HANDLE scm = nullptr, svc = nullptr;
  as_node(n, [&] { svc = open_mvqd(&scm); });
  qdwin::SERVICE_STATUS st{};
  qdtest::wait_until([&] {
    return !qdwin::QueryServiceStatus(svc, &st) || st.dwCurrentState != qdwin::SERVICE_START_PENDING;
  }, 6 * opts_.start_timeout_ms + 10000);
  note(n, "MVQD: state " + std::to_string(st.dwCurrentState) + ", exit codes " +
              std::to_string(st.dwWin32ExitCode) + "/" + std::to_string(st.dwServiceSpecificExitCode));
  close_mvqd(scm, svc);
  if (st.dwCurrentState != qdwin::SERVICE_RUNNING)
    return fail("node " + std::to_string(n) + ": MVQD did not reach RUNNING (see " + log_dir(n) + "/MVQD.log)");
  return true;
}

bool cluster::cc_service_start(int n, bool wait) {
  if (!cc_service_install(n)) return false;
  qdwin::SC_HANDLE scm = nullptr, svc = nullptr;
  bool ok = true;
  as_node(n, [&] {
    svc = open_mvqd(&scm);
    if (svc == nullptr || !qdwin::StartService(svc, 0, nullptr))
      ok = fail("node " + std::to_string(n) + ": MVQD did not start (" + std::to_string(qdwin::get_last_error()) +
                ")");
  });
  close_mvqd(scm, svc);
  return ok && (!wait || cc_service_wait(n));
}

bool cluster::cc_service_up() {
  for (int i = 1; i <= size(); ++i)
    if (!start_ntsvcd(i)) return fail("node " + std::to_string(i) + ": ntsvcd did not start");
  for (int i = 1; i <= size(); ++i)
    if (!cc_service_install(i)) return false;
  // All at once, as qdccmgr start runs on every node.
  std::vector<std::pair<qdwin::SC_HANDLE, qdwin::SC_HANDLE>> services;
  bool ok = true;
  for (int i = 1; i <= size(); ++i) {
    qdwin::SC_HANDLE scm = nullptr, svc = nullptr;
    as_node(i, [&] {
      svc = open_mvqd(&scm);
      if (svc == nullptr || !qdwin::StartService(svc, 0, nullptr))
        ok = ok && fail("node " + std::to_string(i) + ": MVQD did not start (" +
                        std::to_string(qdwin::get_last_error()) + ")");
    });
    services.emplace_back(scm, svc);
  }
  for (auto& [scm, svc] : services) close_mvqd(scm, svc);
  for (int i = 1; ok && i <= size(); ++i) ok = cc_service_wait(i);
  return ok;
}

void cluster::cc_service_down(int n) {
  qdwin::SC_HANDLE scm = nullptr, svc = nullptr;
  as_node(n, [&] { svc = open_mvqd(&scm); });
  qdwin::SERVICE_STATUS st{};
  if (svc && qdwin::ControlService(svc, qdwin::SERVICE_CONTROL_STOP, &st))
    qdtest::wait_until([&] {
      return !qdwin::QueryServiceStatus(svc, &st) || st.dwCurrentState == qdwin::SERVICE_STOPPED;
    }, 6 * opts_.start_timeout_ms + 10000);
  close_mvqd(scm, svc);
}

}  // namespace gsd_cluster
