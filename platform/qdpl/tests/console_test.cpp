// Console events: SIGINT and SIGTERM reach the enabled handler on the
// platform layer's thread, once per event; a stop hook takes SIGTERM over
// from CTRL-BREAK while it is set.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "qdpl_session.h"
#include "qdpl_stop.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

std::atomic<int> gCalls[3];
std::atomic<bool> gOnOtherThread{false};
std::thread::id gTestThread;

void Count(int kind) {
  if (kind >= 1 && kind <= 2) ++gCalls[kind];
  if (std::this_thread::get_id() != gTestThread) gOnOtherThread = true;
}

TEST(Console, EachEventCallsTheHandlerOnceOnAnotherThread) {
  gTestThread = std::this_thread::get_id();
  ASSERT_EQ(qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, Count), QDPL_RC_OK);
  ASSERT_EQ(qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, Count), QDPL_RC_OK);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(qdtest::wait_until([&] { return gCalls[1] == i; }, 10000)) << i;
  }
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(qdtest::wait_until([] { return gCalls[2] == 1; }, 10000));
  EXPECT_EQ(gCalls[1], 3);
  EXPECT_TRUE(gOnOtherThread);
  EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLC), QDPL_RC_OK);
  EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLBREAK), QDPL_RC_OK);
  EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLC), QDPL_RC_NOT_FOUND);
}

std::atomic<int> gHookRuns{0};
void CountHook() { ++gHookRuns; }

// Sends SIGINT and waits for its CTRL-C: events reach the handlers in order,
// so a CTRL-BREAK raised before has been handled by then.
bool FlushEvents() {
  int want = gCalls[QDPL_EXCEPTION_CTRLC] + 1;
  if (kill(getpid(), SIGINT) != 0) return false;
  return qdtest::wait_until([&] { return gCalls[QDPL_EXCEPTION_CTRLC] == want; }, 10000);
}

TEST(Console, StopHookTakesSigtermFromCtrlBreakWhicheverCameFirst) {
  gTestThread = std::this_thread::get_id();
  int runs = 0;
  int breaks = 0;
  for (bool hookFirst : {true, false}) {
    SCOPED_TRACE(hookFirst ? "hook first" : "handlers first");
    if (hookFirst) {
      ASSERT_EQ(qdpl_stop_hook_set(CountHook), QDPL_RC_OK);
    }
    ASSERT_EQ(qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, Count), QDPL_RC_OK);
    ASSERT_EQ(qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, Count), QDPL_RC_OK);
    if (!hookFirst) {
      ASSERT_EQ(qdpl_stop_hook_set(CountHook), QDPL_RC_OK);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(kill(getpid(), SIGTERM), 0);
      ++runs;
      ASSERT_TRUE(qdtest::wait_until([&] { return gHookRuns == runs; }, 10000));
    }
    ASSERT_TRUE(FlushEvents());
    EXPECT_EQ(gCalls[QDPL_EXCEPTION_CTRLBREAK], breaks);
    // Without the hook SIGTERM is CTRL-BREAK again.
    ASSERT_EQ(qdpl_stop_hook_set(nullptr), QDPL_RC_OK);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ++breaks;
    EXPECT_TRUE(
        qdtest::wait_until([&] { return gCalls[QDPL_EXCEPTION_CTRLBREAK] == breaks; }, 10000));
    EXPECT_EQ(gHookRuns, runs);
    EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLC), QDPL_RC_OK);
    EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLBREAK), QDPL_RC_OK);
  }
}

TEST(Console, StopHookOutlivesCtrlBreakAndIsNotInheritedByFork) {
  pid_t child = qdtest::spawn(qdtest::test_bin("qdpl_session_peer"), {"hooked"});
  EXPECT_EQ(qdtest::wait_child(child, 10000), 128 + SIGTERM);
}

TEST(Console, BadArgumentsAreRefused) {
  EXPECT_EQ(qdpl_exception_enable(0, Count), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_exception_enable(3, Count), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_exception_enable(1, nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_exception_disable(7), QDPL_RC_INVALID_PARAMETER);
}

TEST(Console, DisabledEventTakesItsDefaultAction) {
  pid_t child = qdtest::spawn(qdtest::test_bin("qdpl_session_peer"), {"disabled"});
  EXPECT_EQ(qdtest::wait_child(child, 10000), 128 + SIGINT);
}

TEST(Console, SignalFromAnotherProcessReachesTheHandler) {
  struct Case {
    int signal;
    int exitCode;
  } cases[] = {{SIGINT, 41}, {SIGTERM, 42}};
  int n = 0;
  for (const Case& c : cases) {
    std::string ready = qdwin::instance_dir() + "/console-ready-" + std::to_string(n++);
    pid_t child = qdtest::spawn(qdtest::test_bin("qdpl_session_peer"), {"console", ready});
    ASSERT_GT(child, 0);
    struct stat st {};
    ASSERT_TRUE(qdtest::wait_until([&] { return stat(ready.c_str(), &st) == 0; }, 10000));
    ASSERT_EQ(kill(child, c.signal), 0);
    EXPECT_EQ(qdtest::wait_child(child, 10000), c.exitCode) << c.signal;
  }
}

}  // namespace
