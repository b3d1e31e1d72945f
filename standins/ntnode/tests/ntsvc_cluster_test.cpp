// The service managers of a three-node cluster of the harness (NODE1 to
// NODE3, each with its ntnoded and ntsvcd), driven by ntsc and net and by
// the client calls from node 1: remote services, their errors, hangs and
// crashes, dependencies, the database lock, share-process services, a
// node's boot and a shutdown carried out.  The manager's limits run 20
// times faster (QD_SVC_TIME_DIVISOR=20): 30 s is 1.5 s here, 20 s 1 s.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/file.h"
#include "qdwin/pipe.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/shutdown.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"

namespace {

using namespace qdwin;

constexpr int kWaitMs = 10000;
const char kStub[] = "C:\\bin\\svcstub.exe";

class ServicesCluster : public ::testing::Test {
 protected:
  void up(bool shutdowns = false) {
    gsd_cluster::options o;
    o.nodes = 3;
    o.nt_nodes = o.service_manager = true;
    o.carry_shutdowns = shutdowns;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=20"};
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    // Each node's C:\bin\svcstub is the test stub; the ImagePath names it
    // "svcstub.exe".
    for (int n = 1; n <= 3; ++n) {
      const std::string bin = cluster_->node_dir(n) + "/drive/C/bin";
      ASSERT_TRUE(make_dirs(bin));
      ASSERT_EQ(symlink(qdtest::test_bin("svcstub").c_str(), (bin + "/svcstub").c_str()), 0);
    }
    // This process is a client on node 1.
    setenv("QD_INSTANCE_DIR", cluster_->node_dir(1).c_str(), 1);
    setenv("QD_HOSTS_FILE", (cluster_->directory() + "/hosts").c_str(), 1);
    setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
  }
  void TearDown() override {
    enabled_privileges() = 0;
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
    if (cluster_ && HasFailure()) cluster_->dump_logs(std::cerr, 4096);
    if (cluster_) {
      EXPECT_EQ(cluster_->sanitizer_reports(), "");
    }
    cluster_.reset();
  }

  // A program of the build run on node n: its exit code, *out its output.
  int on(int n, const std::string& program, const std::vector<std::string>& args,
         std::string* out = nullptr) {
    const std::string file = cluster_->directory() + "/cmd.out";
    const int rc = qdtest::run_to_file(program, program.substr(program.rfind('/') + 1), args, file,
                                       {"QD_INSTANCE_DIR=" + cluster_->node_dir(n),
                                        "QD_NODE_ADDRESS=" + cluster_->address(n)});
    if (out) *out = qdtest::read_file(file);
    return rc;
  }
  int ntsc(int n, const std::vector<std::string>& args, std::string* out = nullptr) {
    return on(n, qdtest::bin("ntsc"), args, out);
  }
  int net(int n, const std::vector<std::string>& args, std::string* out = nullptr) {
    return on(n, qdtest::bin("net"), args, out);
  }
  // Creates service name on node n (ntsc from node 1) with the options given.
  void create(int n, const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"\\\\NODE" + std::to_string(n), "create", name, "binPath=",
                                     kStub};
    args.insert(args.end(), options.begin(), options.end());
    std::string out;
    ASSERT_EQ(ntsc(1, args, &out), 0) << out;
    EXPECT_EQ(out, "[SC] CreateService SUCCESS\n");
  }
  // One DWORD of service name's Parameters key on node n.
  void parameter(int n, const std::string& name, const std::string& value, uint32_t data) {
    std::string out;
    ASSERT_EQ(on(1, qdtest::bin("ntreg"),
                 {"add",
                  "\\\\NODE" + std::to_string(n) +
                      "\\HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Parameters",
                  "/v", value, "/t", "REG_DWORD", "/d", std::to_string(data)},
                 &out),
              0)
        << out;
  }
  // A service of node n opened from node 1 with every right.
  SC_HANDLE open(int n, const std::string& name) {
    SC_HANDLE m = OpenSCManager(("NODE" + std::to_string(n)).c_str(), nullptr,
                                SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(m, nullptr) << get_last_error();
    if (!m) return nullptr;
    handles_.push_back(m);
    SC_HANDLE s = OpenService(m, name.c_str(), SERVICE_ALL_ACCESS);
    EXPECT_NE(s, nullptr) << name << ": " << get_last_error();
    if (s) handles_.push_back(s);
    return s;
  }
  // Waits until the service is in state; its last status in *st.
  bool wait_state(SC_HANDLE s, DWORD state, SERVICE_STATUS* st = nullptr) {
    SERVICE_STATUS local{};
    SERVICE_STATUS* out = st ? st : &local;
    return qdtest::wait_until(
        [&] { return QueryServiceStatus(s, out) && out->dwCurrentState == state; }, kWaitMs);
  }
  std::string stub_log(int n) { return qdtest::read_file(cluster_->log_dir(n) + "/svcstub.log"); }
  bool wait_stub_log(int n, const std::string& text, int times = 1) {
    return cluster_->wait_log(n, "svcstub.log", text, kWaitMs, times);
  }
  // The pid of the stub log's last line "<service> <pid> main ..." on node n.
  pid_t main_pid(int n, const std::string& service) {
    pid_t pid = 0;
    std::istringstream in(stub_log(n));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string name, what;
      long id = 0;
      if (words >> name >> id >> what && name == service && what == "main") pid = pid_t(id);
    }
    return pid;
  }

  qdtest::env_guard env_{"QD_INSTANCE_DIR", "QD_HOSTS_FILE", "QD_NODE_ADDRESS"};
  std::unique_ptr<gsd_cluster::cluster> cluster_;
  std::vector<SC_HANDLE> handles_;
};

TEST_F(ServicesCluster, NodeOneRunsAServiceOnNodeTwo) {
  up();
  std::string out;
  create(2, "stub");
  ASSERT_EQ(ntsc(1, {"\\\\NODE2", "start", "stub", "a", "b"}, &out), 0) << out;
  EXPECT_NE(out.find("SERVICE_NAME: stub\n"), std::string::npos) << out;
  ASSERT_TRUE(wait_stub_log(2, "main {\"stub\",\"a\",\"b\"}")) << stub_log(2);
  SC_HANDLE s = open(2, "stub");
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING, &st)) << st.dwCurrentState;
  ASSERT_EQ(ntsc(1, {"\\\\NODE2", "query", "stub"}, &out), 0) << out;
  EXPECT_NE(out.find("        STATE              : 4  RUNNING\n"), std::string::npos) << out;

  EXPECT_FALSE(StartService(s, 0, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "start", "stub"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] StartService FAILED 1056:\n\n", 0), 0u) << out;
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "create", "stub", "binPath=", kStub}, &out), 1);
  EXPECT_EQ(out,
            "[SC] CreateService FAILED 1073:\n\nThe specified service already exists.\n\n");
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "query", "nosuch"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] OpenService FAILED 1060:", 0), 0u) << out;

  // Node 1's process list holds node 1's processes only: node 2's stub is
  // not in it, and a kill by base name on node 1 leaves it running.
  uint32_t ids[4096];
  uint32_t bytes = 0;
  ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
  const pid_t stub_pid = main_pid(2, "stub");
  ASSERT_GT(stub_pid, 0) << stub_log(2);
  for (uint32_t i = 0; i < bytes / sizeof ids[0]; ++i) {
    EXPECT_NE(pid_t(ids[i]), stub_pid);
    process_handle p = open_process(ids[i]);
    if (!p) continue;
    char name[256] = {};
    if (GetModuleBaseName(p, name, sizeof name) > 0 && std::string(name) == "svcstub.exe")
      terminate_process(p, 1);
    close_process(p);
  }
  EXPECT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << get_last_error();
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "stop", "stub"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] ControlService FAILED 1062:", 0), 0u) << out;

  // net on node 2, each call a line of its net.log.
  EXPECT_EQ(net(2, {"start", "stub"}, &out), 0);
  EXPECT_EQ(out,
            "The stub service is starting.\nThe stub service was started successfully.\n\n");
  EXPECT_EQ(net(2, {"start", "stub"}, &out), 2);
  EXPECT_NE(out.find("The requested service has already been started."), std::string::npos);
  // Deleted while it runs: marked (a second delete gives 1072), gone once
  // it is stopped and its last handle closed.
  ASSERT_EQ(ntsc(1, {"\\\\NODE2", "delete", "stub"}, &out), 0) << out;
  EXPECT_EQ(out, "[SC] DeleteService SUCCESS\n");
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "delete", "stub"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] DeleteService FAILED 1072:", 0), 0u) << out;
  EXPECT_EQ(net(2, {"stop", "stub"}, &out), 0);
  EXPECT_EQ(out,
            "The stub service is stopping.\nThe stub service was stopped successfully.\n\n");
  std::erase(handles_, s);
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(qdtest::wait_until([&] { return ntsc(1, {"\\\\NODE2", "qc", "stub"}, &out) == 1; },
                                 kWaitMs))
      << out;
  EXPECT_EQ(out.rfind("[SC] OpenService FAILED 1060:", 0), 0u) << out;
  EXPECT_EQ(net(2, {"stop", "nosuch"}, &out), 2);
  EXPECT_NE(out.find("The service name is invalid."), std::string::npos) << out;
  EXPECT_EQ(qdtest::read_file(cluster_->log_dir(2) + "/net.log"),
            "start stub\nstart stub\nstop stub\nstop nosuch\n");
  // The manager recorded each run and stop in node 2's event log.
  const std::string events = qdtest::read_file(cluster_->log_dir(2) + "/eventlog.jsonl");
  EXPECT_EQ(cluster_->count(2, "eventlog.jsonl",
                            "\"source\":\"Service Control Manager\",\"type\":4,\"category\":0,"
                            "\"id\":\"0x40001B7C\",\"inserts\":[\"stub\",\"running\"]"),
            2)
      << events;
  EXPECT_EQ(cluster_->count(2, "eventlog.jsonl", "\"inserts\":[\"stub\",\"stopped\"]"), 2) << events;
}

TEST_F(ServicesCluster, APipeIsItsNodesOwn) {
  up();
  // Node 1 (this process) serves "\\.\pipe\shared"; a client of node 1
  // finds it, one of node 2 finds no such pipe.
  fhandle server = CreateNamedPipe("\\\\.\\pipe\\shared", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, nullptr) << get_last_error();
  auto open_on = [&](int n) {
    const std::string dir = cluster_->node_dir(n);
    const pid_t child = qdtest::fork_child([dir] {
      setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
      fhandle c = create_file("\\\\.\\pipe\\shared", GENERIC_READ | GENERIC_WRITE, 0,
                              OPEN_EXISTING, false);
      return c ? 0 : int(get_last_error());
    });
    return qdtest::wait_child(child, kWaitMs);
  };
  EXPECT_EQ(open_on(2), int(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(open_on(1), 0);
  close_handle(server);
}

TEST_F(ServicesCluster, AHangingStopTimesOutAndAKilledServiceStops) {
  up();
  create(3, "hang");
  parameter(3, "hang", "HangOnStop", 1);
  create(3, "victim");
  SC_HANDLE hang = open(3, "hang"), victim = open(3, "victim");
  ASSERT_TRUE(hang && victim);
  ASSERT_TRUE(StartService(hang, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(StartService(victim, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(wait_state(hang, SERVICE_RUNNING));
  ASSERT_TRUE(wait_state(victim, SERVICE_RUNNING));

  SERVICE_STATUS st{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ControlService(hang, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_REQUEST_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1400));  // 30 s scaled
  EXPECT_LT(waited, std::chrono::milliseconds(8000));

  const pid_t pid = main_pid(3, "victim");
  ASSERT_GT(pid, 0) << stub_log(3);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_state(victim, SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_PROCESS_ABORTED));
}

TEST_F(ServicesCluster, DependenciesAndTheDatabaseLock) {
  up();
  std::string out;
  create(2, "A");
  create(2, "B", {"depend=", "A"});
  SC_HANDLE a = open(2, "A"), b = open(2, "B");
  ASSERT_TRUE(a && b);
  // Starting B starts A first.
  ASSERT_EQ(ntsc(1, {"\\\\NODE2", "start", "B"}, &out), 0) << out;
  ASSERT_TRUE(wait_state(a, SERVICE_RUNNING));
  ASSERT_TRUE(wait_state(b, SERVICE_RUNNING));
  const std::string log = stub_log(2);
  ASSERT_NE(log.find("A "), std::string::npos) << log;
  EXPECT_LT(log.find("A "), log.find("B ")) << log;

  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "stop", "A"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] ControlService FAILED 1051:", 0), 0u) << out;
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "config", "A", "depend=", "B"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] ChangeServiceConfig FAILED 1059:", 0), 0u) << out;
  EXPECT_EQ(ntsc(1, {"\\\\NODE2", "enumdepend", "A", "1"}, &out), 1);
  EXPECT_EQ(out.rfind("[SC] EnumDependentServices FAILED 234:", 0), 0u) << out;
  const size_t need = out.find("need ");
  ASSERT_NE(need, std::string::npos) << out;
  EXPECT_GT(std::atoi(out.c_str() + need + 5), 1) << out;
  ASSERT_EQ(ntsc(1, {"\\\\NODE2", "enumdepend", "A"}, &out), 0) << out;
  EXPECT_NE(out.find("Enum: entriesRead = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SERVICE_NAME: B\n"), std::string::npos) << out;
  ASSERT_EQ(ntsc(1, {"\\\\NODE2", "qc", "B"}, &out), 0) << out;
  EXPECT_NE(out.find("        DEPENDENCIES       : A\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        START_TYPE         : 3   DEMAND_START\n"), std::string::npos) << out;

  // net stop A, answered Y: B first, then A.
  EXPECT_EQ(net(2, {"stop", "A", "/y"}, &out), 0) << out;
  EXPECT_NE(out.find("The following services are dependent on the A service."),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("The B service was stopped successfully."),
            out.find("The A service was stopped successfully."))
      << out;

  // With the database locked (ntsc lock on node 2), a start gives 1055.
  const std::string ready = cluster_->directory() + "/locked";
  const pid_t holder = cluster_->start_client(2, qdtest::bin("ntsc"), {"lock", ready}, "");
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(ready); }, kWaitMs));
  EXPECT_FALSE(StartService(a, 0, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_DATABASE_LOCKED);
  kill(holder, SIGKILL);
  qdtest::wait_child(holder, kWaitMs);
  // The lock goes with its holder.
  EXPECT_TRUE(qdtest::wait_until([&] { return StartService(a, 0, nullptr) != FALSE; }, kWaitMs))
      << get_last_error();
}

TEST_F(ServicesCluster, ShareProcessServicesRunInOneProcess) {
  up();
  const std::string image = std::string(kStub) + " S1 S2";
  create(3, "S1", {"type=", "share", "binPath=", image});
  create(3, "S2", {"type=", "share", "binPath=", image});
  SC_HANDLE s1 = open(3, "S1"), s2 = open(3, "S2");
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(StartService(s1, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(StartService(s2, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(wait_state(s1, SERVICE_RUNNING));
  ASSERT_TRUE(wait_state(s2, SERVICE_RUNNING));
  const pid_t p1 = main_pid(3, "S1"), p2 = main_pid(3, "S2");
  EXPECT_GT(p1, 0);
  EXPECT_EQ(p1, p2) << stub_log(3);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s1, SERVICE_CONTROL_STOP, &st)) << get_last_error();
  ASSERT_TRUE(ControlService(s2, SERVICE_CONTROL_STOP, &st)) << get_last_error();
  // Both stopped: the dispatcher returned and the process ended with 0.
  EXPECT_TRUE(wait_stub_log(3, "svcstub " + std::to_string(p1) + " exit 0")) << stub_log(3);

  // Run from a shell, the dispatcher cannot connect.
  std::string out;
  EXPECT_EQ(on(3, qdtest::test_bin("svcstub"), {}, &out), 1);
  EXPECT_NE(out.find("1063"), std::string::npos) << out;
}

TEST_F(ServicesCluster, AutoStartServicesStartAgainAtBootAfterTheirDependency) {
  up();
  create(3, "base", {"start=", "auto"});
  create(3, "top", {"start=", "auto", "depend=", "base"});
  cluster_->note(3, "before the boot");
  ASSERT_TRUE(cluster_->restart_node(3));
  SC_HANDLE base = open(3, "base"), top = open(3, "top");
  ASSERT_TRUE(base && top);
  ASSERT_TRUE(wait_state(base, SERVICE_RUNNING));
  ASSERT_TRUE(wait_state(top, SERVICE_RUNNING));
  const std::string log = stub_log(3);
  EXPECT_LT(log.find("base "), log.find("top ")) << log;
  std::string out;
  ASSERT_EQ(ntsc(1, {"\\\\NODE3", "query"}, &out), 0) << out;
  EXPECT_NE(out.find("SERVICE_NAME: base\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SERVICE_NAME: top\n"), std::string::npos) << out;
}

TEST_F(ServicesCluster, AShutdownWithRebootStopsTheServicesAndBootsTheNode) {
  up(true);
  create(3, "keeper", {"start=", "auto"});
  create(3, "plain");
  parameter(3, "plain", "Accept", SERVICE_ACCEPT_STOP);
  create(3, "stuck");
  parameter(3, "stuck", "HangOnStop", 1);
  SC_HANDLE keeper = open(3, "keeper"), plain = open(3, "plain"), stuck = open(3, "stuck");
  ASSERT_TRUE(keeper && plain && stuck);
  for (SC_HANDLE s : {keeper, plain, stuck}) {
    ASSERT_TRUE(StartService(s, 0, nullptr)) << get_last_error();
    ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  }
  const pid_t before = main_pid(3, "keeper"), stuck_pid = main_pid(3, "stuck");

  enabled_privileges() = 0;
  EXPECT_FALSE(InitiateSystemShutdown("NODE3", "down", 2, false, true));
  EXPECT_EQ(get_last_error(), ERROR_PRIVILEGE_NOT_HELD);
  enabled_privileges() = PRIVILEGE_SHUTDOWN;
  ASSERT_TRUE(InitiateSystemShutdown("NODE3", "down", 2, false, true)) << get_last_error();
  enabled_privileges() = 0;
  EXPECT_NE(qdtest::read_file(cluster_->log_dir(3) + "/shutdown.log").find("\"message\":\"down\""),
            std::string::npos);

  // The service that accepts shutdown gets control 5, the other does not;
  // the node boots and its auto-start service runs again.
  ASSERT_TRUE(wait_stub_log(3, "keeper " + std::to_string(before) + " control 5")) << stub_log(3);
  ASSERT_TRUE(qdtest::wait_until([&] { return cluster_->shutdowns(3) == 1; }, kWaitMs));
  ASSERT_TRUE(wait_stub_log(3, "main {\"keeper\"}", 2)) << stub_log(3);
  EXPECT_EQ(stub_log(3).find("plain " + std::to_string(main_pid(3, "plain")) + " control 5"),
            std::string::npos);
  // The one that hangs in its handler got its 20 s (scaled) and was ended.
  EXPECT_NE(stub_log(3).find("stuck " + std::to_string(stuck_pid) + " control 5"),
            std::string::npos);
  const std::string stat = qdtest::read_file("/proc/" + std::to_string(stuck_pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  // Handles of the old manager are gone with it: open again.
  SC_HANDLE again = open(3, "keeper");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(wait_state(again, SERVICE_RUNNING));
  EXPECT_NE(main_pid(3, "keeper"), before);
  qdwin::shutdown_request r;
  EXPECT_FALSE(shutdown_pending(cluster_->node_dir(3), &r));
}

}  // namespace
