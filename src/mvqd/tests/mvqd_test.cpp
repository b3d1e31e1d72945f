// MVQD against the node's real service manager (ntsvcd over ntnoded) and
// real daemon control (qdccmgr, qdccd and test components): the command
// line's exit codes and texts, install and uninstall, the Oracle services'
// dependency edit, a start and stop through the manager, failing starts,
// and the log's rotation.  The manager's limits run divided by 30 and
// MVQD's waits by 10 (its progress period 200 ms).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mvqd.h"
#include "qdcc_node.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/svc.h"

namespace {

using namespace qdwin;
using qdcc_test::qdcc_node;
using qdcc_test::settings;

settings three() {
  settings s;
  s.components = {{"c1", "comp1", 2000, 300}, {"c2", "comp2", 2000, 300}, {"c3", "comp3", 2000, 300}};
  s.startup_timeout = 5000;
  return s;
}

class MvqdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<qdcc_node>(three());
    bin_ = node_->dir() + "/install/bin/";
    std::error_code ec;
    std::filesystem::create_symlink(qdtest::bin("MVQD"), bin_ + "MVQD", ec);
    std::filesystem::remove(bin_ + "qdccmgr", ec);
    std::filesystem::create_symlink(qdtest::bin("qdccmgr"), bin_ + "qdccmgr", ec);
    env_ = node_->env();
    env_.push_back("QD_SVC_TIME_DIVISOR=30");
    env_.push_back("QD_MVQD_TIME_DIVISOR=" + divisor_);
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     node_->dir() + "/ntnoded.ready", env_);
    ASSERT_TRUE(registry_->ok());
    const std::string ready = node_->dir() + "/ntsvcd.ready";
    std::filesystem::remove(ready, ec);
    manager_ = qdtest::spawn(qdtest::bin("ntsvcd"), {ready}, env_);
    ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(ready); }, 10000));
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << get_last_error();
  }
  void TearDown() override {
    if (scm_) CloseServiceHandle(scm_);
    if (manager_ > 0) {
      ::kill(manager_, SIGTERM);
      qdtest::wait_child(manager_, 5000);
    }
    registry_.reset();
    node_.reset();
  }

  // Runs MVQD with args: its exit code, its output into *out.
  int mvqd(const std::vector<std::string>& args, std::string* out = nullptr,
           std::vector<std::string> env = {}) {
    if (env.empty()) env = env_;
    const std::string file = node_->dir() + "/mvqd.out";
    const int rc = qdtest::run_to_file(bin_ + "MVQD", "MVQD", args, file, env, 20000);
    if (out) *out = qdtest::read_file(file);
    return rc;
  }
  std::string log() const { return qdtest::read_file(node_->dir() + "/log/MVQD.log"); }
  QUERY_SERVICE_CONFIG* config(const char* name, std::vector<char>* buf) {
    SC_HANDLE h = OpenService(scm_, name, SERVICE_QUERY_CONFIG);
    if (h == nullptr) return nullptr;
    buf->assign(8192, 0);
    DWORD needed = 0;
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf->data());
    const bool ok = QueryServiceConfig(h, qc, DWORD(buf->size()), &needed);
    CloseServiceHandle(h);
    return ok ? qc : nullptr;
  }
  std::vector<std::string> deps(const char* name) {
    std::vector<char> buf;
    std::vector<std::string> out;
    QUERY_SERVICE_CONFIG* qc = config(name, &buf);
    if (qc == nullptr) return {"?"};
    for (const char* p = qc->lpDependencies; p && *p; p += out.back().size() + 1) out.emplace_back(p);
    return out;
  }
  SERVICE_STATUS status(SC_HANDLE h) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(h, &st)) << get_last_error();
    return st;
  }
  // Installs MVQD to run from the node's bin directory and opens it.
  SC_HANDLE install() {
    std::string out;
    EXPECT_EQ(mvqd({"-install", "-path", bin_}, &out), 0) << out;
    SC_HANDLE h = OpenService(scm_, "MVQD", SERVICE_ALL_ACCESS);
    EXPECT_NE(h, nullptr) << get_last_error();
    return h;
  }
  // Starts the service and follows its states until it runs (accepting
  // stop) or stopped: the check points seen while pending, the status it
  // ended in.
  SERVICE_STATUS start_and_follow(SC_HANDLE h, std::vector<DWORD>* check_points) {
    EXPECT_TRUE(StartService(h, 0, nullptr)) << get_last_error();
    SERVICE_STATUS st{};
    qdtest::wait_until([&] {
      st = status(h);
      if (st.dwCurrentState == SERVICE_START_PENDING &&
          (check_points->empty() || check_points->back() != st.dwCheckPoint))
        check_points->push_back(st.dwCheckPoint);
      // An automatic-start service shows RUNNING (accepting nothing) and
      // PAUSED on its way.
      return st.dwCurrentState == SERVICE_STOPPED ||
             (st.dwCurrentState == SERVICE_RUNNING && st.dwControlsAccepted != 0);
    }, 15000);
    return st;
  }
  void manager_script(const std::string& body) {
    std::error_code ec;
    std::filesystem::remove(bin_ + "qdccmgr", ec);
    ASSERT_TRUE(qdtest::write_file(bin_ + "qdccmgr", "#!/bin/sh\n" + body + "\n"));
    ::chmod((bin_ + "qdccmgr").c_str(), 0700);
  }

  std::string divisor_ = "10";  // MVQD's, in the service manager's environment
  std::unique_ptr<qdcc_node> node_;
  std::string bin_;
  std::vector<std::string> env_;
  std::unique_ptr<qdtest::held_child> registry_;
  pid_t manager_ = -1;
  SC_HANDLE scm_ = nullptr;
};

TEST_F(MvqdTest, CommandLineExitCodes) {
  struct row {
    std::vector<std::string> args;
    int code;
    std::string text;  // in the output
  } rows[] = {
      {{"-help"}, 0, "   Uninstall command invocation should appear as follows:\n\n"},
      {{"-bogus"}, 3, "Main: Invalid command line specified.\nUsage:\n"},
      {{"-install", "-INSTALL"}, 3, "Main: Invalid command line syntax for -install.\n"},
      {{"-uninstall", "x"}, 3, "Main: Uninstall does not accept any parameters. \n"},
      {{"-install", "-user", "bob"}, 3, "Main: Incorrect -user and/or -password syntax. \n"},
      {{"-install", "-user", "bob", "-password"}, 3, "Main: Incorrect -user and/or -password syntax. "},
      {{"-install", "-depsvc"}, 3, "Main: Service Dependencies improperly provided.\n"},
      {{"-install", "-depsvc", "XYZ"}, 3, "Main: Service Dependencies improperly provided.\n"},
      {{"-install", "-depsvc", "OSD", "OSD"}, 3, "Main: Service Dependencies improperly provided."},
      {{"-uninstall"}, 5, "Main: Service MVQD cannot be uninstalled\n"},
      {{"-Install", "-path", "/opt/Program", "Files/x"}, 0,
       "Main: Service MVQD has been installed successfully\n"},
      {{"-install"}, 4, "Main: Service MVQD has not been installed\n"},
  };
  for (const row& r : rows) {
    std::string out;
    EXPECT_EQ(mvqd(r.args, &out), r.code) << r.args[0] << " " << out;
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
  }
  std::vector<char> buf;
  QUERY_SERVICE_CONFIG* qc = config("MVQD", &buf);
  ASSERT_NE(qc, nullptr);
  EXPECT_STREQ(qc->lpBinaryPathName, "\"/opt/Program Files/x/MVQD.EXE\"");
  EXPECT_EQ(qc->dwStartType, SERVICE_DEMAND_START);
  EXPECT_STREQ(qc->lpServiceStartName, "LocalSystem");
  EXPECT_NE(log().find("InstallService: Service already exists. Reason 1073"), std::string::npos);
  std::string out;
  EXPECT_EQ(mvqd({"-uninstall"}, &out), 0) << out;
  EXPECT_NE(out.find("Uninstall is complete\n"), std::string::npos);
  // An account with its password: the account kept, the password nowhere.
  EXPECT_EQ(mvqd({"-install", "-domain", "LAB", "-user", "bob", "-password", "s3cr3t-pw"}, &out), 0);
  qc = config("MVQD", &buf);
  ASSERT_NE(qc, nullptr);
  EXPECT_STREQ(qc->lpServiceStartName, "LAB\\bob");
  EXPECT_EQ(log().find("s3cr3t-pw"), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t-pw"), std::string::npos);
  // No installation directory: exit 1 before anything else.
  EXPECT_EQ(qdtest::run_to_file("/usr/bin/env", "env", {"-u", "QD_INSTALL_DIR", bin_ + "MVQD", "-help"},
                                node_->dir() + "/bare.out", {"QD_INSTANCE_DIR=" + node_->dir()}),
            1);
  EXPECT_NE(qdtest::read_file(node_->dir() + "/bare.out")
                .find("InitSvcEnv: Environment variable QD_INSTALL_DIR has not been set"),
            std::string::npos);
  // From a shell without arguments: the hint, no manager to connect to, 0.
  EXPECT_EQ(mvqd({}, &out), 0);
  EXPECT_EQ(out, "Enter Ctrl-C to terminate MVQD.\n");
  EXPECT_NE(log().find("RunService: Unable to StartServiceCtrlDispatcher, 1063"), std::string::npos);
}

TEST_F(MvqdTest, OracleServicesDependOnIt) {
  const std::string stub = bin_ + "comp1";
  struct svc {
    const char* name;
    const char* deps;
  } svcs[] = {{"OraclePgmServiceORCL", "Other\0"}, {"myoraclepgmserviceB", nullptr}, {"Other", nullptr}};
  for (const svc& s : svcs) {
    SC_HANDLE h = CreateService(scm_, s.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, stub.c_str(), nullptr,
                                nullptr, s.deps, nullptr, nullptr);
    ASSERT_NE(h, nullptr) << s.name << get_last_error();
    CloseServiceHandle(h);
  }
  std::string out;
  ASSERT_EQ(mvqd({"-install", "-depsvc", "osd", "-path", bin_}, &out), 0) << out;
  EXPECT_EQ(deps("OraclePgmServiceORCL"), (std::vector<std::string>{"Other", "MVQD"})) << log();
  EXPECT_EQ(deps("myoraclepgmserviceB"), (std::vector<std::string>{"MVQD"}));
  EXPECT_EQ(deps("Other"), (std::vector<std::string>{}));
  // Installed again after a deletion by other means: MVQD twice, and the
  // removal drops both.
  SC_HANDLE h = OpenService(scm_, "MVQD", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(DeleteService(h));
  CloseServiceHandle(h);
  ASSERT_EQ(mvqd({"-install", "-depsvc", "OSD", "-path", bin_}, &out), 0) << out;
  EXPECT_EQ(deps("myoraclepgmserviceB"), (std::vector<std::string>{"MVQD", "MVQD"}));
  ASSERT_EQ(mvqd({"-uninstall"}, &out), 0) << out;
  EXPECT_EQ(deps("OraclePgmServiceORCL"), (std::vector<std::string>{"Other"}));
  EXPECT_EQ(deps("myoraclepgmserviceB"), (std::vector<std::string>{}));
  EXPECT_NE(log().find("SetOracleSvcDep: Opened service OraclePgmServiceORCL"), std::string::npos);
}

TEST_F(MvqdTest, StartAndStopThroughTheServiceManager) {
  // A daemon manager that takes a while, so that the progress shows.
  manager_script("sleep 0.7\nexec " + qdtest::bin("qdccmgr") + " \"$@\"");
  SC_HANDLE h = install();
  ASSERT_NE(h, nullptr);
  std::vector<DWORD> points;
  SERVICE_STATUS st = start_and_follow(h, &points);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << log();
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_GE(points.size(), 3u) << log();
  for (size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i], points[i - 1]);
  QDCC_CONFIG b;
  ASSERT_TRUE(node_->block(&b));
  EXPECT_EQ(b.state, QDCC_STATE_ALL_RUNNING);
  const uint32_t controller = b.controller_pid;
  EXPECT_EQ(::kill(pid_t(controller), 0), 0);
  EXPECT_NE(log().find("RunClusterCoordinator: Exit code from qdccmgr (0x0)"), std::string::npos);

  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << get_last_error();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(st.dwWaitHint, 720000u);
  ASSERT_TRUE(qdtest::wait_until([&] { return status(h).dwCurrentState == SERVICE_STOPPED; }, 10000))
      << log();
  st = status(h);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_FALSE(node_->block(&b));
  EXPECT_TRUE(qdtest::wait_until([&] { return ::kill(pid_t(controller), 0) != 0; }, 3000));
  EXPECT_NE(log().find("ServiceMain: Wait ended with returned code 0"), std::string::npos);

  // Daemon control already running: "already active" is a start (here of
  // an automatic-start service: RUNNING and PAUSED once, then pending
  // again); the uninstall of the running service stops it (and daemon
  // control) first.
  std::string out;
  ASSERT_EQ(node_->manager({"start"}, &out), 0) << out;
  ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  points.clear();
  st = start_and_follow(h, &points);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << log();
  EXPECT_NE(log().find("qdccmgr daemon already active."), std::string::npos);
  EXPECT_NE(log().find("AreWeAutomatic:  returning 1."), std::string::npos);
  EXPECT_NE(log().find("ServiceMain:  service status set to PAUSED."), std::string::npos);
  CloseServiceHandle(h);
  EXPECT_EQ(mvqd({"-uninstall"}, &out), 0) << out << log();
  EXPECT_NE(out.find("Removing service MVQD...\n"), std::string::npos) << out;
  EXPECT_FALSE(node_->block(&b));
  EXPECT_EQ(OpenService(scm_, "MVQD", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(get_last_error(), uint32_t(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Daemon control stopped from the command line: the service does not go on
// saying it runs.
TEST_F(MvqdTest, AStopFromTheCommandLineEndsTheService) {
  SC_HANDLE h = install();
  ASSERT_NE(h, nullptr);
  std::vector<DWORD> points;
  ASSERT_EQ(start_and_follow(h, &points).dwCurrentState, SERVICE_RUNNING) << log();
  std::string out;
  ASSERT_EQ(node_->manager({"stop"}, &out), 0) << out;
  ASSERT_TRUE(qdtest::wait_until([&] { return status(h).dwCurrentState == SERVICE_STOPPED; }, 5000))
      << log();
  EXPECT_EQ(status(h).dwWin32ExitCode, 0u);
  EXPECT_NE(log().find("ServiceMain: daemon control ended outside the service (qdccmgr stop)"),
            std::string::npos);
  CloseServiceHandle(h);
}

// A stop while the daemon manager's start still waits (a component that
// never reports ready): taken at once, "qdccmgr stop" ends the start and
// the daemons, and the service stops with 0 long before the start's
// time-out; a stop before the start runs is refused while it starts.
TEST_F(MvqdTest, AStopWhileStartingRunsTheStopPath) {
  settings s = three();
  s.startup_timeout = 30000;
  node_->configure(s);
  node_->behave("comp3", "never_ready");
  // The daemon manager's start begins a moment after the service starts.
  manager_script("[ \"$1\" = start ] && sleep 0.5\nexec " + qdtest::bin("qdccmgr") + " \"$@\"");
  SC_HANDLE h = install();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(StartService(h, 0, nullptr)) << get_last_error();
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(get_last_error(), uint32_t(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        st = status(h);
        return st.dwCurrentState == SERVICE_START_PENDING && node_->pid_of("c2") != 0;
      },
      10000))
      << log();
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  const uint32_t c1 = node_->pid_of("c1");
  ASSERT_NE(c1, 0u);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << get_last_error() << log();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(qdtest::wait_until([&] { return status(h).dwCurrentState == SERVICE_STOPPED; }, 10000))
      << log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  st = status(h);
  EXPECT_EQ(st.dwWin32ExitCode, 0u) << log();
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  QDCC_CONFIG b;
  EXPECT_FALSE(node_->block(&b));
  EXPECT_TRUE(qdtest::wait_until([&] { return ::kill(pid_t(c1), 0) != 0; }, 3000));
  const std::string l = log();
  EXPECT_NE(l.find("ServiceMain: Stopped while starting"), std::string::npos) << l;
  EXPECT_NE(l.find("StopService: STOP complete"), std::string::npos) << l;
  EXPECT_EQ(l.find("Cluster Coordinator failed to start"), std::string::npos) << l;
  CloseServiceHandle(h);
}

// MVQD's waits divided by 1000: a hung start gives up after 720 ms.
class MvqdFastTest : public MvqdTest {
 protected:
  MvqdFastTest() { divisor_ = "1000"; }
};

TEST_F(MvqdFastTest, FailingStartsEndWithServiceNotActive) {
  SC_HANDLE h = install();
  ASSERT_NE(h, nullptr);
  struct row {
    std::string script;  // the daemon manager's stand-in
    std::string logged;
  } rows[] = {
      // Any exit code but 0 and 0x20090000 is a failed start.
      {"exit 7", "RunClusterCoordinator: Exit code from qdccmgr (0x7)"},
      // Hung: killed after twice the (divided) start wait, then the
      // emergency stop runs.
      {"[ \"$1\" = stop ] && exit 0\nexec sleep 120", "RunClusterCordinator:  Calling for emergency core stop."},
  };
  for (const row& r : rows) {
    manager_script(r.script);
    std::vector<DWORD> points;
    SERVICE_STATUS st = start_and_follow(h, &points);
    ASSERT_TRUE(qdtest::wait_until([&] { return (st = status(h)).dwCurrentState == SERVICE_STOPPED; },
                                   2000));
    EXPECT_EQ(st.dwWin32ExitCode, 1066u) << r.script;
    EXPECT_EQ(st.dwServiceSpecificExitCode, 1062u) << r.script;
    EXPECT_NE(log().find(r.logged), std::string::npos) << log();
  }
  EXPECT_NE(log().find("RunClusterCoordinator timed out starting once...."), std::string::npos);
  CloseServiceHandle(h);
}

TEST_F(MvqdTest, LogRotation) {
  const std::string dir = node_->dir() + "/log/";
  // Exactly 100000 bytes: not rotated; one more byte: rotated, the older
  // generation moving on.
  ASSERT_TRUE(qdtest::write_file(dir + "MVQD.log", std::string(100000, 'a')));
  EXPECT_EQ(mvqd({"-help"}), 0);
  EXPECT_FALSE(qdtest::exists(dir + "MVQD.1.log"));
  EXPECT_EQ(log().substr(0, 100000), std::string(100000, 'a'));
  ASSERT_TRUE(qdtest::write_file(dir + "MVQD.log", std::string(100001, 'b')));
  ASSERT_TRUE(qdtest::write_file(dir + "MVQD.1.log", "older"));
  EXPECT_EQ(mvqd({"-help"}), 0);
  EXPECT_EQ(qdtest::read_file(dir + "MVQD.1.log"), std::string(100001, 'b'));
  EXPECT_EQ(qdtest::read_file(dir + "MVQD.2.log"), "older");
  EXPECT_NE(log().find("MervoxCoreQuadrelService started"), std::string::npos);
  EXPECT_LT(log().size(), 200u);
  // The older logs stay beside a log in a dotted directory.
  const std::string dotted = qdtest::node_dir("v1.2") + "/MVQD.log";
  ASSERT_TRUE(qdtest::write_file(dotted, "x"));
  mvqd::rotate_log(dotted);
  EXPECT_TRUE(qdtest::exists(qdtest::node_dir("v1.2") + "/MVQD.1.log"));
}

}  // namespace
