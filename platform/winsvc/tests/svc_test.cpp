// The service manager's calls against real managers (ntsvcd over the
// node's ntnoded) and the test service svcstub: starts, stops and their
// codes, dependencies, the database lock, share processes, timeouts and
// crashes, deletion, auto-start, a second node, the bounds of a request.
// The manager's 30 s limits run divided by QD_SVC_TIME_DIVISOR (30: 1 s).
#include "qdwin/svc.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"

namespace {

using namespace qdwin;

// Each manager_child hands this to its manager, so delays in the tests are chosen against a limit
// of 30 / 30 = 1 s: a StartDelay of 1400 ms is over it.
constexpr const char* kDivisor = "QD_SVC_TIME_DIVISOR=30";  // 30 s limits as 1 s

// A manager of a node, ended with SIGTERM (so that it ends its services).
class manager_child {
 public:
  // The ready path serves twice: as the manager's argument and as the file whose appearance says
  // that it is up. env is taken by value, so the divisor is added to a copy and the caller's list
  // can be used again.
  manager_child(const std::string& ready, std::vector<std::string> env) {
    env.push_back(kDivisor);
    pid_ = qdtest::spawn(qdtest::bin("ntsvcd"), {ready}, env);
    // The test of pid_ comes first, so a failed spawn gives false at once and does not spend the
    // 10 s wait.
    ok_ = pid_ > 0 && qdtest::wait_until([&] { return qdtest::exists(ready); }, 10000);
  }
  ~manager_child() {
    // Without this return a pid_ of -1 would make kill signal every process the user may signal,
    // and 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The bounded wait lets the old manager end before the caller goes on, for example to start
    // the next one on the same instance directory.
    qdtest::wait_child(pid_, 5000);
  }
  // False also covers a manager that was spawned but showed no ready file in time; the destructor
  // goes by pid_, so that one is still ended.
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Fixture with one node: a registry process, a manager on top of it and an open manager handle.
// The helpers return error codes as values, so a test can compare a refusal in one line. The
// stub's behaviour is set through the registry before a start and observed through its log
// afterwards.
class SvcTest : public ::testing::Test {
 protected:
  // The order matters: the manager is started only once the registry is up, and the handle is
  // opened only once the manager is ready.
  void SetUp() override {
    inst_ = instance_dir();
    ASSERT_FALSE(inst_.empty());
    stub_ = qdtest::test_bin("svcstub");
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst_ + "/ntnoded.ready");
    ASSERT_TRUE(registry_->ok());
    start_manager();
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << get_last_error();
  }
  // The handle is closed while its manager still runs, and the manager ends before registry_,
  // which goes only with the fixture. scm_ is null when SetUp stopped early or a test closed it
  // itself.
  void TearDown() override {
    if (scm_) CloseServiceHandle(scm_);
    manager_.reset();
  }

  // Each start gets a ready file of its own (ntsvcd.ready.1, then .2), so a file left by an
  // earlier manager cannot pass for the new one's. The new manager is built before the assignment
  // drops the old one, so a restart has to call manager_.reset() first.
  void start_manager() {
    manager_ = std::make_unique<manager_child>(inst_ + "/ntsvcd.ready." + std::to_string(++starts_),
                                               std::vector<std::string>{});
    ASSERT_TRUE(manager_->ok());
  }

  // Without further arguments this gives a demand-start service in its own process that runs the
  // stub. deps is a list ended by two NULs: the literal "A\0" holds one and the compiler adds the
  // other. A failure is recorded but does not end the test, so callers that need the handle check
  // it.
  SC_HANDLE create(const std::string& name, uint32_t type = SERVICE_WIN32_OWN_PROCESS,
                   uint32_t start = SERVICE_DEMAND_START, const char* deps = nullptr,
                   const std::string& path = "") {
    SC_HANDLE h = CreateService(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, type, start,
                                SERVICE_ERROR_NORMAL, (path.empty() ? stub_ : path).c_str(), nullptr,
                                nullptr, deps, nullptr, nullptr);
    EXPECT_NE(h, nullptr) << name << ": " << get_last_error();
    return h;
  }
  // Sets a DWORD of the service's Parameters key.
  void param(const std::string& service, const char* name, uint32_t v) {
    HKEY k = nullptr;
    // Written straight to the registry, not through the manager. The tests do this after create
    // and before start, so the value is in place when the service's process begins.
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr), 0);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), 0);
    RegCloseKey(k);
  }
  // st starts zeroed, so after a failed query the state reads 0, which is no service state and
  // matches no wait. The failure itself is recorded at every call, also inside the polling of
  // wait_state.
  SERVICE_STATUS status(SC_HANDLE h) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(h, &st)) << get_last_error();
    return st;
  }
  // Polls, so a state that lasts only between two polls can be missed; use it for states that
  // stay.
  bool wait_state(SC_HANDLE h, uint32_t state, int ms = 5000) {
    return qdtest::wait_until([&] { return status(h).dwCurrentState == state; }, ms);
  }
  // StartService's result: 0 or the error.
  uint32_t start(SC_HANDLE h, std::vector<const char*> args = {}) {
    // args leaves out the service's name: the dispatcher's start_service puts it in front, so
    // {"a", "b"} reaches ServiceMain as three arguments.
    return StartService(h, DWORD(args.size()), args.data()) ? 0 : get_last_error();
  }
  uint32_t control(SC_HANDLE h, uint32_t c, SERVICE_STATUS* st = nullptr) {
    SERVICE_STATUS local{};
    // ControlService is given a status buffer in either case; local takes the result when the
    // caller does not want it.
    return ControlService(h, c, st ? st : &local) ? 0 : get_last_error();
  }
  // One file for all the stub services of this node, read anew at each call so that polling sees
  // new lines.
  std::string log() { return qdtest::read_file(inst_ + "/log/svcstub.log"); }
  // Matches anywhere in the log, also in lines of an earlier run; where the process matters the
  // text has to include its pid.
  bool logged(const std::string& text, int ms = 5000) {
    return qdtest::wait_until([&] { return log().find(text) != std::string::npos; }, ms);
  }
  // The pid of the process that ran service's ServiceMain (last time).
  pid_t pid_of(const std::string& service) {
    // The newline put before both the log and the name makes the name match only at the start of a
    // line. With the log "one 41 main", key "\none " is found at 0 and the number is read from
    // offset 5, giving 41. rfind takes the latest run. 0 means no line yet, and since kill(0, ...)
    // signals the caller's own group, callers wait for the service to run first.
    std::string l = log(), key = "\n" + service + " ";
    l = "\n" + l;
    size_t at = l.rfind(key);
    return at == std::string::npos ? 0 : std::atoi(l.c_str() + at + key.size());
  }
  bool key_exists(const std::string& service) {
    HKEY k = nullptr;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + service;
    // Any failure to open counts as absent. Looking in the registry shows what is stored,
    // independent of what the manager answers.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
  }

  std::string inst_, stub_;
  // Declared before manager_: members are destroyed in reverse order, so the registry outlasts the
  // manager that uses it.
  std::unique_ptr<qdtest::held_child> registry_;
  std::unique_ptr<manager_child> manager_;
  SC_HANDLE scm_ = nullptr;
  int starts_ = 0;
};

// Walks one service through its whole life and checks the code of each call that does not fit the
// current state.
TEST_F(SvcTest, StartsStopsAndTheirCodes) {
  SC_HANDLE s = create("stub");
  ASSERT_NE(s, nullptr);
  // Differs from the existing name only in case, so it has to collide with it.
  EXPECT_EQ(CreateService(scm_, "STUB", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, 1, stub_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(OpenService(scm_, "nosuch", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(control(s, SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_EQ(start(s, {"a", "b"}), 0u);
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  // The first argument is the service's name, added by the service side; only "a" and "b" came
  // from the caller.
  EXPECT_TRUE(logged("main {\"stub\",\"a\",\"b\"}")) << log();
  EXPECT_EQ(start(s), ERROR_SERVICE_ALREADY_RUNNING);
  // Another handle, another spelling: the same service.
  SC_HANDLE again = OpenService(scm_, "STUB", SERVICE_QUERY_STATUS);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(status(again).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status(again).dwControlsAccepted, uint32_t(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // The service does accept a stop, as the mask above shows; the refusal comes from this handle,
  // which was opened with SERVICE_QUERY_STATUS only.
  EXPECT_EQ(control(again, SERVICE_CONTROL_STOP), ERROR_ACCESS_DENIED);
  // Pause is not in the accepted mask, so it is refused for this service. Shutdown is in the mask
  // and still refused, with another code, because a client may not send it.
  EXPECT_EQ(control(s, SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(control(s, SERVICE_CONTROL_SHUTDOWN), ERROR_INVALID_PARAMETER);

  SERVICE_STATUS st{};
  EXPECT_EQ(control(s, SERVICE_CONTROL_INTERROGATE, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(control(s, SERVICE_CONTROL_STOP, &st), 0u);
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_EQ(status(s).dwWin32ExitCode, 0u);
  EXPECT_EQ(control(s, SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
  // 4 is SERVICE_CONTROL_INTERROGATE: the request reached the handler and was not just answered
  // from the manager's last known status.
  EXPECT_TRUE(logged("control 4")) << log();
  // The process ends after the service's STOPPED report, since that report is what lets the
  // dispatcher return; hence a wait of its own. The pid ties the line to this run.
  EXPECT_TRUE(logged("svcstub " + std::to_string(pid_of("stub")) + " exit 0")) << log();
  EXPECT_TRUE(CloseServiceHandle(again));
  // A closed handle must be recognised as such, not closed twice.
  EXPECT_FALSE(CloseServiceHandle(again));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(s));
}

// Reads a configuration back, changes part of it, then changes another one behind the manager's
// back through the registry.
TEST_F(SvcTest, ConfigurationReadAndChanged) {
  SC_HANDLE a = create("A");
  // The program named here need not exist: B is disabled before the only attempt to start it.
  SC_HANDLE b = CreateService(scm_, "B", "The B", SERVICE_ALL_ACCESS, SERVICE_WIN32_SHARE_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_SEVERE, "C:\\bin\\b.exe -x", nullptr, nullptr,
                              "A\0", "NODE\\svc", "secret");
  ASSERT_NE(b, nullptr) << get_last_error();
  DWORD needed = 0;
  // A call without a buffer fails but reports the size. It exceeds the structure because the
  // strings its pointers refer to lie behind it in the same buffer.
  EXPECT_FALSE(QueryServiceConfig(b, nullptr, 0, &needed));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIG));
  std::vector<char> buf(needed);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
  ASSERT_TRUE(QueryServiceConfig(b, c, needed, &needed)) << get_last_error();
  EXPECT_EQ(c->dwServiceType, uint32_t(SERVICE_WIN32_SHARE_PROCESS));
  EXPECT_EQ(c->dwStartType, uint32_t(SERVICE_AUTO_START));
  EXPECT_EQ(c->dwErrorControl, uint32_t(SERVICE_ERROR_SEVERE));
  EXPECT_STREQ(c->lpBinaryPathName, "C:\\bin\\b.exe -x");
  // Compares three bytes, the A and both NULs, because a plain string comparison would stop at the
  // first NUL and miss the end of the list.
  EXPECT_EQ(std::string(c->lpDependencies, 3), std::string("A\0\0", 3));
  EXPECT_STREQ(c->lpServiceStartName, "NODE\\svc");
  EXPECT_STREQ(c->lpDisplayName, "The B");

  // Only the account is kept, never a password.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\B", 0, KEY_READ, &k), 0);
  for (DWORD i = 0;; ++i) {
    char name[256], data[1024];
    // chars and size go in as capacities and come back as lengths, so they are set again for each
    // value; otherwise a short value would leave too little room for the next.
    DWORD chars = sizeof name, size = sizeof data, type = 0;
    if (RegEnumValueA(k, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != 0) break;
    EXPECT_EQ(std::string(data, size).find("secret"), std::string::npos) << name;
  }
  RegCloseKey(k);

  // SERVICE_NO_CHANGE and nulls keep; the rest is changed.
  ASSERT_TRUE(ChangeServiceConfig(b, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                  nullptr, "", nullptr, nullptr, "Bee"))
      << get_last_error();
  // The old buffer is still large enough: the dependency list has shrunk and "Bee" is shorter than
  // "The B".
  ASSERT_TRUE(QueryServiceConfig(b, c, needed, &needed));
  EXPECT_EQ(c->dwServiceType, uint32_t(SERVICE_WIN32_SHARE_PROCESS));
  EXPECT_EQ(c->dwStartType, uint32_t(SERVICE_DISABLED));
  EXPECT_EQ(c->lpDependencies[0], '\0');
  EXPECT_STREQ(c->lpDisplayName, "Bee");
  EXPECT_EQ(start(b), ERROR_SERVICE_DISABLED);

  // The registry is the record: a value written there directly holds at once.
  EXPECT_FALSE(QueryServiceConfig(a, nullptr, 0, &needed));
  buf.resize(needed);
  // resize may move the storage, so the pointer is taken again.
  c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
  ASSERT_TRUE(QueryServiceConfig(a, c, needed, &needed));
  EXPECT_EQ(c->dwStartType, uint32_t(SERVICE_DEMAND_START));
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\A", 0, KEY_ALL_ACCESS, &k), 0);
  DWORD disabled = SERVICE_DISABLED;
  ASSERT_EQ(RegSetValueExA(k, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disabled), sizeof disabled), 0);
  RegCloseKey(k);
  // No call told the manager of the change, so this code shows that a start reads the Start value
  // from the registry.
  EXPECT_EQ(start(a), ERROR_SERVICE_DISABLED);
  CloseServiceHandle(a);
  CloseServiceHandle(b);
}

// B depends on A throughout; the database lock is tested here too, because its last steps need
// both services stopped and started again.
TEST_F(SvcTest, DependenciesStartFirstAndHoldTheirDependents) {
  SC_HANDLE a = create("A");
  SC_HANDLE b = create("B", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "A\0");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(start(b, {"x"}), 0u);
  // No wait is needed: start(b) returns only after its dependency runs. B itself may still be
  // starting, so the next line does wait.
  EXPECT_EQ(status(a).dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(wait_state(b, SERVICE_RUNNING));
  EXPECT_LT(log().find("A "), log().find("B ")) << log();
  // A cannot be stopped under a running dependent; the same call succeeds further down, once B is
  // stopped.
  EXPECT_EQ(control(a, SERVICE_CONTROL_STOP), ERROR_DEPENDENT_SERVICES_RUNNING);

  // Cycles: through another service, and a service on itself.
  EXPECT_FALSE(ChangeServiceConfig(a, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, "B\0", nullptr, nullptr, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_CIRCULAR_DEPENDENCY);
  EXPECT_EQ(CreateService(scm_, "Self", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, 1, stub_.c_str(), nullptr, nullptr, "Self\0", nullptr, nullptr),
            nullptr);
  EXPECT_EQ(get_last_error(), ERROR_CIRCULAR_DEPENDENCY);

  // A's dependents: 234 and the bytes needed, then the list.
  ENUM_SERVICE_STATUS one[1];
  // returned starts at 7 so that the 0 checked below proves that the call wrote it.
  DWORD needed = 0, returned = 7;
  EXPECT_FALSE(EnumDependentServices(a, SERVICE_STATE_ALL, one, 1, &needed, &returned));
  EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(returned, 0u);
  // The 4 bytes are "B" with its NUL twice, once as service name and once as display name, which
  // is the service name when none was given.
  EXPECT_EQ(needed, sizeof(ENUM_SERVICE_STATUS) + 4);
  std::vector<char> buf(needed);
  auto* list = reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data());
  ASSERT_TRUE(EnumDependentServices(a, SERVICE_ACTIVE, list, needed, &needed, &returned)) << get_last_error();
  ASSERT_EQ(returned, 1u);
  EXPECT_STREQ(list[0].lpServiceName, "B");
  EXPECT_EQ(list[0].ServiceStatus.dwCurrentState, SERVICE_RUNNING);

  // The database lock: one holder; a start meanwhile gives 1055.
  EXPECT_EQ(control(b, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(wait_state(b, SERVICE_STOPPED));
  SC_LOCK lock = LockServiceDatabase(scm_);
  ASSERT_NE(lock, nullptr) << get_last_error();
  // A second connection, so that the lock is contested by another holder and can later be dropped
  // by closing that connection.
  SC_HANDLE other = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  EXPECT_EQ(LockServiceDatabase(other), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_EQ(start(b), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  EXPECT_FALSE(UnlockServiceDatabase(lock));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_SERVICE_LOCK);
  // A lock goes with its holder's connection (the manager sees the close
  // on its own time: the lock is free again within a bounded wait).
  ASSERT_NE(LockServiceDatabase(other), nullptr);
  CloseServiceHandle(other);
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        // Gives the lock back inside the poll; a lock kept here would make the start at the end of
        // the test fail.
        SC_LOCK l = LockServiceDatabase(scm_);
        return l != nullptr && UnlockServiceDatabase(l);
      },
      5000));
  EXPECT_EQ(control(a, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(wait_state(a, SERVICE_STOPPED));
  // Starts A again as well, since both were stopped by now.
  EXPECT_EQ(start(b), 0u);
}

// One dependency that never gets past its start, and one that does not exist.
TEST_F(SvcTest, DependencyFailuresGive1068And1075) {
  SC_HANDLE hang = create("Hang");
  param("Hang", "HangOnStart", 1);
  SC_HANDLE b = create("B", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Hang\0");
  SC_HANDLE c = create("C", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Missing\0");
  ASSERT_TRUE(hang && b && c);
  // The call blocks for the shortened limit while Hang stays pending, then gives up on B without
  // running it.
  EXPECT_EQ(start(b), ERROR_SERVICE_DEPENDENCY_FAIL);
  EXPECT_EQ(status(b).dwCurrentState, SERVICE_STOPPED);
  // Interrogated while it starts: the handler answers, the state stays.
  SERVICE_STATUS st{};
  // The timeout failed only the dependent: Hang itself is neither ended nor marked stopped.
  EXPECT_EQ(status(hang).dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(control(hang, SERVICE_CONTROL_INTERROGATE, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(control(hang, SERVICE_CONTROL_STOP), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The unknown name was accepted when C was created; it is looked up only at the start.
  EXPECT_EQ(start(c), ERROR_SERVICE_DEPENDENCY_DELETED);
}

TEST_F(SvcTest, DependenciesThatStartSlowlyOrRunBriefly) {
  // Longer than the limit, but reporting progress: its dependent starts.
  SC_HANDLE slow = create("slow");
  // 1400 ms against a limit of 1000 ms: a manager that counted from the start and ignored progress
  // would fail the dependent.
  param("slow", "StartDelay", 1400);
  SC_HANDLE after_slow = create("afterslow", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "slow\0");
  EXPECT_EQ(start(after_slow), 0u);
  EXPECT_EQ(status(slow).dwCurrentState, SERVICE_RUNNING);
  // RUNNING and PAUSED at once, then START_PENDING again (as the product's
  // own service reports when it starts automatically): the RUNNING counts.
  SC_HANDLE brief = create("brief");
  param("brief", "RunningFirst", 1);
  // Long enough to tell the cases apart: the dependent's start succeeds while brief is still
  // pending, which the state check below confirms.
  param("brief", "StartDelay", 5000);  // never waited for
  SC_HANDLE after_brief = create("afterbrief", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "brief\0");
  EXPECT_EQ(start(after_brief), 0u);
  EXPECT_TRUE(wait_state(brief, SERVICE_START_PENDING));  // its reports after the brief RUNNING
  EXPECT_TRUE(wait_state(after_brief, SERVICE_RUNNING));
}

// Each row configures one way to end, stops the service and compares what the manager then
// reports; the last part covers a process killed with no stop at all.
TEST_F(SvcTest, HungHandlersCrashesAndExitCodes) {
  struct row {
    const char* name;
    const char* setting;
    uint32_t value;
    uint32_t control_result;  // of the stop
    uint32_t exit_code;       // once stopped
    uint32_t specific;
  };
  // Only "hang" fails the control itself. In "crashonstop" the control succeeds and the crash
  // shows up in the exit code instead.
  const row rows[] = {
      {"hang", "HangOnStop", 1, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 0},
      {"crashonstop", "Crash", 2, 0, ERROR_PROCESS_ABORTED, 0},
      {"specific", "ServiceSpecificExitCode", 7, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7},
      {"win32", "Win32ExitCode", 1064, 0, 1064, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SC_HANDLE s = create(r.name);
    param(r.name, r.setting, r.value);
    ASSERT_EQ(start(s), 0u);
    ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
    EXPECT_EQ(control(s, SERVICE_CONTROL_STOP), r.control_result);
    // A handler that does not return makes the control time out, yet the service still counts as
    // running, so the test has to kill the process to reach STOPPED.
    if (r.control_result != 0) {
      EXPECT_EQ(status(s).dwCurrentState, SERVICE_RUNNING);
      ::kill(pid_of(r.name), SIGKILL);
    }
    ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
    SERVICE_STATUS st = status(s);
    // For a row whose control failed the code comes from the kill above, so its exit_code of 0 is
    // not used; the other rows compare their own value.
    EXPECT_EQ(st.dwWin32ExitCode, r.control_result ? uint32_t(ERROR_PROCESS_ABORTED) : r.exit_code);
    EXPECT_EQ(st.dwServiceSpecificExitCode, r.specific);
    CloseServiceHandle(s);
  }
  // kill -9 of a running service: STOPPED with 1067, and it starts again.
  SC_HANDLE s = create("killed");
  ASSERT_EQ(start(s), 0u);
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  ::kill(pid_of("killed"), SIGKILL);
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_EQ(status(s).dwWin32ExitCode, uint32_t(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(start(s), 0u);
  EXPECT_TRUE(wait_state(s, SERVICE_RUNNING));
}

// Programs that cannot be run, never speak to the manager, or connect but register wrongly; each
// fails at a different point and so with a different result.
TEST_F(SvcTest, ProgramsThatDoNotConnect) {
  // A missing program: 2; "X.exe" runs X when only X exists.
  SC_HANDLE missing = create("missing", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr,
                             inst_ + "/nosuch");
  EXPECT_EQ(start(missing), ERROR_FILE_NOT_FOUND);
  SC_HANDLE exe = create("exe", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, stub_ + ".exe");
  EXPECT_EQ(start(exe), 0u);
  EXPECT_TRUE(wait_state(exe, SERVICE_RUNNING));
  // A program that never connects: 1053 once the limit passed, and it is ended.
  SC_HANDLE sleeper = create("sleeper", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr,
                             "/bin/sleep 30");
  // The sleep of 30 s far outlasts the limit of 1 s. start waits for the program to connect, so
  // the timeout is its own result and the state can be checked at once.
  EXPECT_EQ(start(sleeper), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(status(sleeper).dwCurrentState, SERVICE_STOPPED);
  // A handler registered under a name outside the process's table: 1060,
  // and the service stays as it was (it never reported).
  SC_HANDLE stray = create("stray");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\stray\\Parameters", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  // 6 bytes: the five letters of "other" and the NUL that a REG_SZ value includes.
  ASSERT_EQ(RegSetValueExA(k, "HandlerName", 0, REG_SZ, reinterpret_cast<const BYTE*>("other"), 6), 0);
  RegCloseKey(k);
  // Succeeds because the process connected and its ServiceMain was started; start does not wait
  // for a status report. The handler's name is then not in the dispatcher's table, which gives
  // 1060.
  EXPECT_EQ(start(stray), 0u);
  // The first wait has to come first: pid_of finds a pid only once a line of stray is in the log,
  // and && evaluates from left to right.
  EXPECT_TRUE(logged("stray ") && logged("stray " + std::to_string(pid_of("stray")) +
                                          " RegisterServiceCtrlHandler failed 1060"))
      << log();
  EXPECT_EQ(status(stray).dwCurrentState, SERVICE_START_PENDING);
  // From a shell the stub's dispatcher gets 1063.
  std::string out = inst_ + "/shell.out";
  // Started this way the process has no channel from a manager, so take_channel returns -1 and the
  // dispatcher fails before it runs anything.
  EXPECT_EQ(qdtest::run_to_file(stub_, "svcstub", {}, out), 1);
  EXPECT_NE(qdtest::read_file(out).find("GetLastError = 1063"), std::string::npos) << qdtest::read_file(out);
}

TEST_F(SvcTest, ShareProcessServicesRunInOneProcess) {
  // Both services are created with this same command line, and the second start is expected to
  // land in the process of the first.
  std::string path = stub_ + " one two";
  SC_HANDLE one = create("one", SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, nullptr, path);
  SC_HANDLE two = create("two", SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, nullptr, path);
  ASSERT_EQ(start(one), 0u);
  ASSERT_EQ(start(two), 0u);
  ASSERT_TRUE(wait_state(one, SERVICE_RUNNING));
  ASSERT_TRUE(wait_state(two, SERVICE_RUNNING));
  pid_t pid = pid_of("one");
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid_of("two"), pid);
  EXPECT_EQ(control(one, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(wait_state(one, SERVICE_STOPPED));
  // Signal 0 delivers nothing and only asks whether the process exists. The dispatcher stays
  // because all_stopped_locked is false while one started entry is not stopped.
  EXPECT_EQ(::kill(pid, 0), 0);  // two still runs in it
  EXPECT_EQ(control(two, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(wait_state(two, SERVICE_STOPPED));
  // Only the second stop leaves every started service stopped, so the exit follows that one and
  // not the first.
  EXPECT_TRUE(logged("svcstub " + std::to_string(pid) + " exit 0")) << log();
  EXPECT_EQ(status(one).dwWin32ExitCode, 0u);
  EXPECT_EQ(status(two).dwWin32ExitCode, 0u);
}

// Removal needs two things, a stopped service and no open handle; the test meets them one at a
// time and checks the key after each.
TEST_F(SvcTest, DeletedWhileRunningGoesOnceStoppedAndClosed) {
  SC_HANDLE s = create("doomed");
  param("doomed", "StopDelay", 0);
  ASSERT_EQ(start(s), 0u);
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // Until the removal is done the name stays taken, with a code that differs from the one for an
  // ordinary existing service.
  EXPECT_EQ(CreateService(scm_, "doomed", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, 1, stub_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(key_exists("doomed"));
  EXPECT_EQ(control(s, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(key_exists("doomed"));  // a handle is still open
  CloseServiceHandle(s);
  EXPECT_TRUE(qdtest::wait_until([&] { return !key_exists("doomed"); }, 2000));
  EXPECT_EQ(OpenService(scm_, "doomed", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
  // A stopped service goes with its last handle, its subkeys with it.
  SC_HANDLE t = create("gone");
  // The value itself is not used; writing it creates the Parameters subkey, so the deletion has a
  // tree to remove.
  param("gone", "StartDelay", 1);
  ASSERT_TRUE(DeleteService(t));
  CloseServiceHandle(t);
  EXPECT_FALSE(key_exists("gone"));
  // The name is free again after the removal.
  EXPECT_NE(create("gone"), nullptr);
}

TEST_F(SvcTest, AutoStartServicesStartWithTheManagerAfterTheirDependencies) {
  // The handles are closed at once so that none is left from the manager that is about to be
  // replaced.
  CloseServiceHandle(create("base"));
  CloseServiceHandle(create("Auto", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, "base\0"));
  CloseServiceHandle(create("Off", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED));
  CloseServiceHandle(scm_);
  // Cleared so that TearDown does not close the handle a second time if the restart fails.
  scm_ = nullptr;
  // The old manager must have ended before start_manager spawns the next one on the same registry.
  manager_.reset();
  start_manager();
  scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE a = OpenService(scm_, "auto", SERVICE_ALL_ACCESS);
  SC_HANDLE b = OpenService(scm_, "base", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(wait_state(a, SERVICE_RUNNING));
  EXPECT_EQ(status(b).dwCurrentState, SERVICE_RUNNING);
  // base is demand-start, so it runs only because Auto needs it, and it has to come first.
  EXPECT_LT(log().find("base "), log().find("Auto ")) << log();
  EXPECT_EQ(log().find("Off "), std::string::npos);

  // The list of services: by name, in pieces with the resume handle.
  DWORD needed = 0, returned = 0, resume = 0;
  // Room for exactly one entry per call: the 10 spare bytes hold "Auto" or "base" twice with their
  // NULs (2 x 5), while a second entry would need another structure. Three services thus take
  // three calls, and resume carries the position from one to the next.
  std::vector<char> buf(sizeof(ENUM_SERVICE_STATUS) + 10);
  auto* list = reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data());
  std::vector<std::string> names;
  // Five rounds bound the loop if the list never reports its end.
  for (int i = 0; i < 5; ++i) {
    BOOL ok = EnumServicesStatus(scm_, SERVICE_WIN32, SERVICE_STATE_ALL, list, DWORD(buf.size()), &needed,
                                 &returned, &resume);
    for (DWORD j = 0; j < returned; ++j) names.push_back(list[j].lpServiceName);
    if (ok) break;
    EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
    EXPECT_GT(needed, 0u);
  }
  // The order ignores case: by byte value "base" would come after "Off".
  EXPECT_EQ(names, (std::vector<std::string>{"Auto", "base", "Off"}));
  EXPECT_EQ(resume, 0u);
  ASSERT_FALSE(EnumServicesStatus(scm_, SERVICE_WIN32, SERVICE_INACTIVE, nullptr, 0, &needed, &returned, nullptr));
  // Only Off is inactive, and its name takes 4 bytes with the NUL, stored twice.
  EXPECT_EQ(needed, sizeof(ENUM_SERVICE_STATUS) + 8);
  // Drivers only: none here.
  ASSERT_TRUE(EnumServicesStatus(scm_, SERVICE_DRIVER, SERVICE_STATE_ALL, list, DWORD(buf.size()), &needed,
                                 &returned, nullptr));
  EXPECT_EQ(returned, 0u);
}

// Limits are tried from outside, and for the arguments also from just inside, so that a shifted
// bound shows up.
TEST_F(SvcTest, BadRequestsAreRefused) {
  // One more than the 256 characters that Win32 allows for a service name.
  std::string long_name(257, 'x');
  std::string deps(8200, 'd');
  // This NUL and the one c_str() ends with close the list properly, so it is refused for its
  // length and not its form. deps must outlive rows, which holds only a pointer into it.
  deps += '\0';
  struct row {
    const char* what;
    std::string name;
    const char* deps;
    uint32_t type;
    uint32_t error;
  };
  const row rows[] = {
      {"backslash", "a\\b", nullptr, SERVICE_WIN32_OWN_PROCESS, ERROR_INVALID_NAME},
      {"slash", "a/b", nullptr, SERVICE_WIN32_OWN_PROCESS, ERROR_INVALID_NAME},
      {"empty", "", nullptr, SERVICE_WIN32_OWN_PROCESS, ERROR_INVALID_NAME},
      {"long name", long_name, nullptr, SERVICE_WIN32_OWN_PROCESS, ERROR_INVALID_PARAMETER},
      {"long dependency list", "d", deps.c_str(), SERVICE_WIN32_OWN_PROCESS, ERROR_INVALID_PARAMETER},
      {"driver", "drv", nullptr, SERVICE_KERNEL_DRIVER, ERROR_INVALID_PARAMETER},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(CreateService(scm_, r.name.c_str(), nullptr, SERVICE_ALL_ACCESS, r.type, SERVICE_DEMAND_START, 1,
                            stub_.c_str(), nullptr, nullptr, r.deps, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(get_last_error(), r.error);
  }
  EXPECT_EQ(OpenService(scm_, "a\\b", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME);
  SC_HANDLE s = create("args");
  std::vector<const char*> args(65, "x");
  EXPECT_FALSE(StartService(s, 65, args.data()));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  // 64 arguments are accepted where 65 were refused, which pins the bound.
  EXPECT_EQ(start(s, std::vector<const char*>(64, "y")), 0u);
  EXPECT_TRUE(wait_state(s, SERVICE_RUNNING));
  EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(&args), nullptr));
  SERVICE_STATUS st;
  // The address of a local object was never given out as a handle, so it must be refused as one.
  EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(&args), &st));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSCManager(nullptr, "Other", SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_DATABASE_DOES_NOT_EXIST);
  // Another user, whom the file system refuses the manager's socket: access
  // denied, not an unavailable manager.
  const int other = qdtest::as_user(qdtest::nobody_uid, [] {
    return OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) ? 0 : static_cast<int>(get_last_error());
  });
  if (other != 125) {
    // 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(other, 5);
  }
}

// Clients on several threads at once, each with its own manager handle and
// service, one more interrogating them all meanwhile.
TEST_F(SvcTest, ClientsAtOnce) {
  constexpr int kThreads = 4, kRounds = 4;
  // All services exist before any thread runs, so the clients and the watcher can open them
  // without waiting for each other.
  for (int t = 0; t < kThreads; ++t) CloseServiceHandle(create("par" + std::to_string(t)));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SC_HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      SC_HANDLE s = OpenService(m, ("par" + std::to_string(t)).c_str(), SERVICE_ALL_ACCESS);
      for (int r = 0; r < kRounds && s; ++r) {
        SERVICE_STATUS st{};
        // Writes to the st of the round, so a failed wait can report the last state it saw.
        auto in_state = [&](uint32_t state) {
          return qdtest::wait_until([&] { return QueryServiceStatus(s, &st) && st.dwCurrentState == state; },
                                    10000);
        };
        // The chain below stops at the first step that fails and keeps its text; a round fails
        // with one message and the next round is still tried.
        std::string failed;
        if (!StartService(s, 0, nullptr)) failed = "start " + std::to_string(get_last_error());
        else if (!in_state(SERVICE_RUNNING)) failed = "running " + std::to_string(st.dwCurrentState);
        else if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) failed = "stop " + std::to_string(get_last_error());
        else if (!in_state(SERVICE_STOPPED)) failed = "stopped " + std::to_string(st.dwCurrentState);
        if (!failed.empty()) {
          failures++;
          ADD_FAILURE() << "par" << t << " round " << r << ": " << failed;
        }
      }
      if (!s) failures++;
      CloseServiceHandle(s);
      CloseServiceHandle(m);
    });
  }
  std::thread watcher([&] {
    SC_HANDLE m = OpenSCManager(nullptr, nullptr, GENERIC_READ);
    // done normally ends the loop; the count is a second bound, at 1 ms or more per round. i %
    // kThreads visits the services in turn.
    for (int i = 0; !done && i < 20000; ++i) {
      SC_HANDLE s = OpenService(m, ("par" + std::to_string(i % kThreads)).c_str(), GENERIC_READ);
      SERVICE_STATUS st{};
      uint32_t rc = ControlService(s, SERVICE_CONTROL_INTERROGATE, &st) ? 0 : get_last_error();
      // A service may be stopped or between states when it is asked, so these two codes are normal
      // here; anything else counts as a failure.
      if (rc != 0 && rc != ERROR_SERVICE_NOT_ACTIVE && rc != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) failures++;
      CloseServiceHandle(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseServiceHandle(m);
  });
  // The clients are joined before done is set, so the watcher keeps interrogating for as long as
  // they work.
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
}

// A second node with its registry and manager; a third named but down.
TEST_F(SvcTest, AnotherNodesManagerByName) {
  qdtest::env_guard env{"QD_HOSTS_FILE"};
  std::string node2 = qdtest::node_dir("node2"), node3 = qdtest::node_dir("node3");
  std::string hosts = inst_ + "/hosts";
  // Each line gives an address, a node name and that node's instance directory, so all three nodes
  // can live on one machine.
  ASSERT_TRUE(qdtest::write_file(hosts, "127.0.0.1 NODE1 " + inst_ + "\n127.0.0.2 NODE2 " + node2 +
                                            "\n127.0.0.3 NODE3 " + node3 + "\n"));
  ASSERT_TRUE(qdtest::write_file(inst_ + "/hostname", "NODE1\n"));
  ASSERT_TRUE(qdtest::write_file(node2 + "/hostname", "NODE2\n"));
  // Set in the test process, so its own calls see the list from here on and the children spawned
  // below inherit it.
  setenv("QD_HOSTS_FILE", hosts.c_str(), 1);
  std::vector<std::string> env2{"QD_INSTANCE_DIR=" + node2};
  // Declared before svc2, so it is destroyed after it: the second manager ends while its registry
  // still runs.
  qdtest::held_child reg2(qdtest::bin("ntnoded"), {}, node2 + "/ntnoded.ready", env2);
  ASSERT_TRUE(reg2.ok());
  manager_child svc2(node2 + "/ntsvcd.ready", env2);
  ASSERT_TRUE(svc2.ok());

  SC_HANDLE remote = OpenSCManager("\\\\NODE2", nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(remote, nullptr) << get_last_error();
  SC_HANDLE s = CreateService(remote, "stub", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, 1, stub_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr) << get_last_error();
  const char* args[] = {"a", "b"};
  ASSERT_TRUE(StartService(s, 2, args)) << get_last_error();
  // The name also works without the backslashes and in lower case; the status is then read over
  // this second connection.
  SC_HANDLE by_name = OpenSCManager("node2", nullptr, GENERIC_READ);
  ASSERT_NE(by_name, nullptr);
  SC_HANDLE q = OpenService(by_name, "STUB", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(wait_state(q, SERVICE_RUNNING));
  // It runs on node 2: its log, its registry; node 1 knows no "stub".
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return qdtest::read_file(node2 + "/log/svcstub.log").find("main {\"stub\",\"a\",\"b\"}") !=
                   std::string::npos; },
      5000));
  EXPECT_EQ(OpenService(scm_, "stub", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(control(s, SERVICE_CONTROL_STOP), 0u);
  EXPECT_TRUE(wait_state(q, SERVICE_STOPPED));
  // The own name is this node; unknown: 53; named but down: 1722.
  SC_HANDLE own = OpenSCManager("\\\\node1", nullptr, SC_MANAGER_ALL_ACCESS);
  EXPECT_NE(own, nullptr);
  EXPECT_EQ(OpenSCManager("\\\\NODE9", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_BAD_NETPATH);
  // NODE3 is in the hosts list but nothing was started for it, which tells an unreachable manager
  // from an unknown name.
  EXPECT_EQ(OpenSCManager("NODE3", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), RPC_S_SERVER_UNAVAILABLE);
  // Closed before svc2 goes out of scope, so its manager is still there to take the closes.
  for (SC_HANDLE h : {q, s, by_name, remote, own}) CloseServiceHandle(h);
}

}  // namespace

namespace {

// Four services meet the shutdown in different ways, and the reboot then shows which of them come
// back by themselves.
TEST_F(SvcTest, ShutdownStopsDependentsFirstAndRebootStartsAutoStartAgain) {
  SC_HANDLE a = create("A");
  SC_HANDLE b = create("B", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, "A\0");
  SC_HANDLE deaf = create("Deaf");  // accepts stop only: ended without a word
  param("Deaf", "Accept", SERVICE_ACCEPT_STOP);
  SC_HANDLE hang = create("Hang");  // never returns from its handler: ended after the limit
  param("Hang", "HangOnStop", 1);
  // A is not started here; it runs as B's dependency, which is why the next line waits for it too.
  for (SC_HANDLE h : {b, deaf, hang}) ASSERT_EQ(start(h), 0u);
  for (SC_HANDLE h : {a, b, deaf, hang}) ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
  // Read before the shutdown, because after the reboot pid_of would return the new processes.
  pid_t hang_pid = pid_of("Hang"), deaf_pid = pid_of("Deaf"), a_pid = pid_of("A"), b_pid = pid_of("B");

  ASSERT_TRUE(ServiceManagerShutdown(nullptr, TRUE)) << get_last_error();
  // Read without polling: the shutdown call returns only after the services were told and ended.
  std::string l = log();
  // 5 is SERVICE_CONTROL_SHUTDOWN. The pid keeps a line of the restarted process from matching.
  size_t b5 = l.find("B " + std::to_string(b_pid) + " control 5");
  size_t a5 = l.find("A " + std::to_string(a_pid) + " control 5");
  EXPECT_NE(b5, std::string::npos) << l;
  EXPECT_NE(a5, std::string::npos) << l;
  EXPECT_LT(b5, a5);
  EXPECT_NE(l.find("Hang " + std::to_string(hang_pid) + " control 5"), std::string::npos) << l;
  // No control line of any kind: the shutdown is not sent to a service that does not accept it,
  // and no stop is sent in its place.
  EXPECT_EQ(l.find("Deaf " + std::to_string(deaf_pid) + " control"), std::string::npos) << l;
  // Ended (and reaped by the manager's readers just after).
  EXPECT_TRUE(qdtest::wait_until([&] { return ::kill(hang_pid, 0) != 0 && ::kill(deaf_pid, 0) != 0; }, 2000));
  // The reboot: the auto-start service (after its dependency) runs again, the others do not.
  EXPECT_TRUE(wait_state(b, SERVICE_RUNNING));
  // Needs no wait, since B runs only after A does.
  EXPECT_EQ(status(a).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status(deaf).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status(hang).dwCurrentState, SERVICE_STOPPED);
  // A new pid proves that B was really started again and did not just survive.
  EXPECT_NE(pid_of("B"), b_pid);

  // Without the reboot nothing is started afterwards, so both states can be checked at once.
  ASSERT_TRUE(ServiceManagerShutdown(nullptr, FALSE));
  EXPECT_EQ(status(b).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status(a).dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
