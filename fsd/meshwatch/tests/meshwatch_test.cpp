// meshwatch against a node's registry (ntnoded) and service manager
// (ntsvcd): -install's output, log and defaults; a second install's failure
// texts with no value written; /INSTALL's spelling; an unknown option;
// the registry readers and writers; a start through the manager with its
// service log; -remove with its keys.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_trace.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

namespace {

using namespace qdwin;
using namespace fsd;

// Keys count adapters from 0: "Adapter0" here is slot 0 of GetMeshwatchValues and the setters, and
// adapter 1 of GetRegistryFencedState.
constexpr const char* kRequired0 =
    "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter0\\Required";
constexpr const char* kRequired1 =
    "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter1\\Required";
constexpr const char* kOptional1 =
    "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter1\\Optional";
constexpr const char* kEventSource = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MERVOX_VR2_PCI";

// Gives a test its own registry node and service manager, started in that order, and a private
// working directory. Tests drive the real meshwatch binary through run() and check its effects
// through the registry calls, its output and its files.
class MeshwatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = instance_dir();
    ASSERT_FALSE(inst_.empty());
    // Must come before the first registry call below, and the ready file shows when the node is
    // up.
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst_ + "/ntnoded.ready");
    ASSERT_TRUE(registry_->ok());
    // The event-log branch a node's registry holds.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegCloseKey(k);
    // Adapter 1's device, a discovery port of the test's own, quick waits.
    ASSERT_TRUE(make_dirs(inst_ + "/dev") && make_dirs(log_dir()));
    ASSERT_TRUE(qdtest::write_file(inst_ + "/dev/mervoxvr20", ""));
    // The port is picked afresh and written as one line in services-file form, such as "meshwatch
    // 40001/udp".
    ASSERT_TRUE(qdtest::write_file(inst_ + "/services",
                                   "meshwatch " + std::to_string(qdtest::free_port(SOCK_DGRAM)) + "/udp\n"));
    ::setenv("QD_SERVICES_FILE", (inst_ + "/services").c_str(), 1);
    ::setenv("QD_MESHWATCH_TIME_DIVISOR", "100", 1);
    // Spawned only after the setenv calls above, so a service started by the manager can inherit
    // the services file and the shortened waits.
    manager_pid_ = qdtest::spawn(qdtest::bin("ntsvcd"), {inst_ + "/ntsvcd.ready"}, {"QD_SVC_TIME_DIVISOR=30"});
    ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(inst_ + "/ntsvcd.ready"); }, 10000));
    cwd_ = inst_ + "/cwd";
    ASSERT_TRUE(make_dirs(cwd_));
    // Child processes inherit this directory, and meshwatch leaves its MESHWTCH.INS and
    // MESHWTCH.RMV files there, where the tests look for them.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the pid may still be -1; kill(-1, ...) would
    // signal every process the user may signal. The registry outlives the manager, since registry_
    // is released only with the fixture.
    if (manager_pid_ > 0) {
      ::kill(manager_pid_, SIGTERM);
      qdtest::wait_child(manager_pid_, 5000);
    }
  }
  // meshwatch with args: its exit code; out gets what it printed.
  int run(const std::vector<std::string>& args, std::string* out) {
    std::string file = inst_ + "/meshwatch.out";
    int rc = qdtest::run_to_file(qdtest::bin("meshwatch"), "meshwatch", args, file, {}, 10000);
    *out = qdtest::read_file(file);
    return rc;
  }
  // False if the key or the value is missing, or if the value needs more than the four bytes
  // offered in size.
  bool dword(const char* key, const char* name, uint32_t* v) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return false;
    DWORD size = sizeof *v, type = 0;
    bool ok = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v), &size) == 0;
    RegCloseKey(k);
    return ok;
  }
  // Any failure to open counts as absent. The handle is closed at once, so polling with this keeps
  // no key open.
  bool key_exists(const char* key) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
  }
  // A failed ASSERT here marks the test as failed but returns only from this helper; the caller's
  // next line still runs.
  void install() {
    std::string out;
    ASSERT_EQ(run({"-install"}, &out), 0);
    ASSERT_EQ(out, "Mervox VR2 Switch Manager Service installed.\n");
  }

  std::string inst_, cwd_;
  std::unique_ptr<qdtest::held_child> registry_;
  pid_t manager_pid_ = -1;
};

TEST_F(MeshwatchTest, InstallWritesDefaultsAndASecondInstallWritesNothing) {
  install();
  EXPECT_TRUE(qdtest::exists(cwd_ + "/MESHWTCH.INS"));
  MeshwatchValues v[2]{};
  for (int slot = 0; slot < 2; ++slot) {
    ASSERT_EQ(GetMeshwatchValues(slot, &v[slot]), 0) << slot;
    EXPECT_EQ(v[slot].SWITCH_NODE_NUMBER, 0xDEADBEEFu);
    EXPECT_STREQ(v[slot].SWITCH_FABRIC_NAME, "");
    EXPECT_STREQ(v[slot].TOP_FILE, "NODE8CHIP1");
    // INSTALLPATH holds the program's directory without a trailing slash.
    EXPECT_EQ(std::string(v[slot].INSTALLPATH) + "/meshwatch", qdtest::bin("meshwatch"));
    // 7 is not a valid state, so reading 0 afterwards proves the call stored it.
    int fenced = 7;
    // This reader counts adapters from 1, hence slot + 1.
    EXPECT_EQ(GetRegistryFencedState(slot + 1, &fenced), 0);
    EXPECT_EQ(fenced, 0);
  }
  uint32_t x = 0;
  EXPECT_TRUE(dword(kRequired1, "SCAN_PERIOD", &x));
  EXPECT_EQ(x, 120u);
  EXPECT_TRUE(dword(kOptional1, "DEBUG_FLAG", &x));
  EXPECT_EQ(x, 255u);
  EXPECT_TRUE(dword(kEventSource, "TypesSupported", &x));
  EXPECT_EQ(x, 7u);

  // A changed value survives a second install, which fails before writing.
  ASSERT_EQ(SetAdapterFencedState(1, 1), 0);
  ASSERT_EQ(SetFabricName(0, "FAB1"), 0);
  std::string out;
  // A failed install still exits with 0; only the text tells. 0x431 is 1073, ERROR_SERVICE_EXISTS.
  EXPECT_EQ(run({"/INSTALL"}, &out), 0);
  EXPECT_EQ(out, "CreateService failed - The specified service already exists. (0x431)\n"
                 "Error installing Mervox VR2 Switch Manager Service. \n");
  int fenced = 0;
  // Adapter 2 here is the slot 1 fenced above; the default of 0 would show that the second install
  // had rewritten it.
  EXPECT_EQ(GetRegistryFencedState(2, &fenced), 0);
  EXPECT_EQ(fenced, 1);
  ASSERT_EQ(GetMeshwatchValues(0, &v[0]), 0);
  EXPECT_STREQ(v[0].SWITCH_FABRIC_NAME, "FAB1");

  EXPECT_EQ(run({"-foo"}, &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(MeshwatchTest, RegistryReadsAndWrites) {
  install();
  MeshwatchValues v{};
  // 16 characters fit; 17 do not fit the 17-byte read: failure, empty name.
  ASSERT_EQ(SetFabricName(1, "ABCDEFGHIJKLMNOP"), 0);
  EXPECT_EQ(GetMeshwatchValues(1, &v), 0);
  EXPECT_STREQ(v.SWITCH_FABRIC_NAME, "ABCDEFGHIJKLMNOP");
  // The write accepts 17 characters and returns 0; the limit shows only on reading.
  ASSERT_EQ(SetFabricName(1, "ABCDEFGHIJKLMNOPQ"), 0);
  EXPECT_NE(GetMeshwatchValues(1, &v), 0);
  // v still held the 16-character name, so the failing read itself must have cleared it.
  EXPECT_STREQ(v.SWITCH_FABRIC_NAME, "");
  // A missing node number reads as 256 and fails the read.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRequired0, 0, KEY_ALL_ACCESS, &k), 0);
  ASSERT_EQ(RegDeleteValueA(k, "SWITCH_NODE_NUMBER"), 0);
  RegCloseKey(k);
  EXPECT_NE(GetMeshwatchValues(0, &v), 0);
  EXPECT_EQ(v.SWITCH_NODE_NUMBER, 256u);
  // Fenced states: only 0 and 1.
  EXPECT_EQ(SetAdapterFencedState(0, 2), -1);
  int fenced = 5;
  EXPECT_EQ(GetRegistryFencedState(1, &fenced), 0);
  EXPECT_EQ(fenced, 0);
  // A write that cannot be made reports its code (here: no such key).
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter1", 0,
                          KEY_ALL_ACCESS, &k), 0);
  ASSERT_EQ(RegDeleteKeyA(k, "Optional"), 0);
  RegCloseKey(k);
  // 2 is ERROR_FILE_NOT_FOUND, passed through unchanged, whereas -1 above marks a refused
  // argument.
  EXPECT_EQ(SetAdapterFencedState(1, 1), 2);
  EXPECT_EQ(GetRegistryFencedState(2, &fenced), 2);
  EXPECT_EQ(fenced, 0);  // unchanged
}

TEST_F(MeshwatchTest, StartsThroughTheManagerAndIsRemoved) {
  install();
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenService(scm, kServiceName, SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartService(svc, 0, nullptr)) << get_last_error();
  SERVICE_STATUS st{};
  // The state is looked at only when the query succeeded.
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING; }, 5000));
  std::string log = qdtest::read_file(log_dir() + "/MESHWTCH.LOG");
  // The milliseconds are not padded, hence one to three digits.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\. \d{1,3} -  thread = \d+ )"
                                                R"(ServiceStart Mervox Solvane Tarn Switch Service Entered \n)")))
      << log;
  // Windows deletes a service only once its open handles are closed, so these must go before
  // -remove.
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  std::string out;
  ASSERT_EQ(run({"-remove"}, &out), 0);
  // The whole output must match, but the number of dots after the first may vary with the wait.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(Stopping Mervox VR2 Switch Manager Service\.\.*\n)"
                                               R"(Mervox VR2 Switch Manager Service stopped\.\n)"
                                               R"(Mervox VR2 Switch Manager Service removed\.\n)")))
      << out;
  EXPECT_TRUE(qdtest::exists(cwd_ + "/MESHWTCH.RMV"));
  log = qdtest::read_file(log_dir() + "/MESHWTCH.LOG");
  EXPECT_NE(log.find("ServiceExit Switch Service is exiting.  Code = 10 \n"), std::string::npos) << log;
  EXPECT_FALSE(key_exists(kEventSource));
  // The service's own keys may outlast the command briefly, so they are polled, unlike the event
  // source.
  EXPECT_TRUE(qdtest::wait_until([&] { return !key_exists(kRequired0); }, 3000));
  // Removing again: the service is gone.
  ASSERT_EQ(run({"-remove"}, &out), 0);
  // rfind from position 0 tests for a prefix, leaving the system's error text open.
  EXPECT_EQ(out.rfind("OpenService failed - ", 0), 0u) << out;
}

TEST_F(MeshwatchTest, DebugModeStopsOnInterruptAndNeedsEveryRequiredValue) {
  install();
  std::string out_file = inst_ + "/debug.out";
  // Clears any older log, so that "Entered" can come only from this run.
  std::remove((log_dir() + "/MESHWTCH.LOG").c_str());
  // exec replaces the shell, so pid is meshwatch itself and receives the signal and gives the exit
  // code directly.
  pid_t pid = qdtest::spawn("/bin/sh", {"-c", "exec " + qdtest::bin("meshwatch") + " -debug >" + out_file});
  ASSERT_GT(pid, 0);
  // The interrupt waits until the service code has begun; sent sooner, it could end the process
  // before it handles SIGINT.
  EXPECT_TRUE(qdtest::wait_until([&] {
    return qdtest::read_file(log_dir() + "/MESHWTCH.LOG").find("Entered") != std::string::npos;
  }, 5000));
  ::kill(pid, SIGINT);
  // 10 is also the code that the service log reports on a managed stop.
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 10);
  EXPECT_EQ(qdtest::read_file(out_file), "Debugging Mervox VR2 Switch Manager Service.\n"
                                         "Stopping Mervox VR2 Switch Manager Service.\n"
                                         "event 0 signaled \n");
  // Debug mode leaves a file of this name in the working directory, besides the one in log_dir().
  EXPECT_TRUE(qdtest::exists(cwd_ + "/MESHWTCH.LOG"));

  // Adapter 2 without TOP_FILE: exit 1 before any service log.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRequired1, 0, KEY_ALL_ACCESS, &k), 0);
  ASSERT_EQ(RegDeleteValueA(k, "TOP_FILE"), 0);
  RegCloseKey(k);
  // The first run left a log, which would defeat the check for its absence below.
  std::remove((log_dir() + "/MESHWTCH.LOG").c_str());
  std::string out;
  EXPECT_EQ(run({"-debug"}, &out), 1);
  EXPECT_FALSE(qdtest::exists(log_dir() + "/MESHWTCH.LOG"));
}

}  // namespace
