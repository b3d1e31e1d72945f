// The manager's 30 s control limit at its own length, once: a stop whose
// handler never returns gives 1053 no sooner than 30 s after it was sent,
// and the service still runs.  (Every other test divides the limits.)
#include "qdwin/svc.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"

namespace {

using namespace qdwin;

TEST(SvcTiming, AStopThatHangsGives1053AfterThirtySeconds) {
  const std::string inst = instance_dir();
  ASSERT_FALSE(inst.empty());
  qdtest::held_child registry(qdtest::bin("ntnoded"), {}, inst + "/ntnoded.ready");
  ASSERT_TRUE(registry.ok());
  const std::string ready = inst + "/ntsvcd.ready";
  const pid_t manager = qdtest::spawn(qdtest::bin("ntsvcd"), {ready}, {});
  ASSERT_GT(manager, 0);
  // Declared after registry, so it is destroyed first: on a failed ASSERT as on a normal return,
  // the manager is told to end and waited for before the registry's holder goes.
  struct ender {
    pid_t pid;
    ~ender() {
      ::kill(pid, SIGTERM);  // the manager ends its services with it
      qdtest::wait_child(pid, 5000);
    }
  } end_manager{manager};
  // The manager got this path as its argument; until the file appears, OpenSCManager below could
  // fail merely because the manager is still starting.
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(ready); }, 10000));

  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << get_last_error();
  SC_HANDLE s = CreateService(scm, "hang", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              qdtest::test_bin("svcstub").c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  ASSERT_NE(s, nullptr) << get_last_error();
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Services\\hang\\Parameters", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  // Written before StartService, so the setting is in place when the stub starts. A REG_DWORD is
  // four bytes, hence uint32_t.
  const uint32_t one = 1;
  ASSERT_EQ(RegSetValueExA(k, "HangOnStop", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                           sizeof one),
            0);
  RegCloseKey(k);
  ASSERT_TRUE(StartService(s, 0, nullptr)) << get_last_error();
  SERVICE_STATUS st{};
  // The stop must meet a running service: a control sent during the start could be refused at
  // once, with no 30 s wait to measure.
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_RUNNING; }, 10000));

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  const auto waited = std::chrono::steady_clock::now() - sent;
  // Read before the next service call, which may replace the last error.
  EXPECT_EQ(get_last_error(), uint32_t(ERROR_SERVICE_REQUEST_TIMEOUT));
  // A lower bound with 100 ms of slack: 29.95 s passes, 29.8 s fails, and a slow machine that
  // waits longer still passes.
  EXPECT_GE(waited, std::chrono::milliseconds(29900));
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, uint32_t(SERVICE_RUNNING));
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
}

}  // namespace
