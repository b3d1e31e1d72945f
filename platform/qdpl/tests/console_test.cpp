// Console events: SIGINT and SIGTERM reach the enabled handler on the
// platform layer's thread, once per event.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "qdpl_session.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

// Indexed by event kind, 1 or 2; element 0 stays unused. Atomic because the handler's thread
// counts while the test thread polls.
std::atomic<int> gCalls[3];
std::atomic<bool> gOnOtherThread{false};
std::thread::id gTestThread;

// Handler for both events. The range check keeps an unexpected kind from writing outside gCalls.
void Count(int kind) {
  if (kind >= 1 && kind <= 2) ++gCalls[kind];
  if (std::this_thread::get_id() != gTestThread) gOnOtherThread = true;
}

TEST(Console, EachEventCallsTheHandlerOnceOnAnotherThread) {
  // Set before the handlers are enabled, because Count reads this plain variable from another
  // thread.
  gTestThread = std::this_thread::get_id();
  ASSERT_EQ(qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, Count), QDPL_RC_OK);
  ASSERT_EQ(qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, Count), QDPL_RC_OK);
  // Each signal is awaited before the next is sent: standard signals of one kind that are still
  // pending merge, so three in a row could arrive as one.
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
  // Disabling an event that is no longer enabled is reported, not ignored.
  EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLC), QDPL_RC_NOT_FOUND);
}

// Kinds outside 1 and 2 are refused on both calls, and so is a null handler.
TEST(Console, BadArgumentsAreRefused) {
  EXPECT_EQ(qdpl_exception_enable(0, Count), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_exception_enable(3, Count), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_exception_enable(1, nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_exception_disable(7), QDPL_RC_INVALID_PARAMETER);
}

TEST(Console, DisabledEventTakesItsDefaultAction) {
  pid_t child = qdtest::spawn(qdtest::test_bin("qdpl_session_peer"), {"disabled"});
  // 128 + SIGINT is how wait_child shows a death by that signal; the peer would exit with 3 if it
  // survived, so disabling must restore the default action.
  EXPECT_EQ(qdtest::wait_child(child, 10000), 128 + SIGINT);
}

TEST(Console, SignalFromAnotherProcessReachesTheHandler) {
  // The peer's handler exits with 40 plus the kind, so 41 and 42 also prove that each signal
  // arrives as its own kind.
  struct Case {
    int signal;
    int exitCode;
  } cases[] = {{SIGINT, 41}, {SIGTERM, 42}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own file name, so the second one cannot mistake the first child's file for
    // its own.
    std::string ready = qdwin::instance_dir() + "/console-ready-" + std::to_string(n++);
    pid_t child = qdtest::spawn(qdtest::test_bin("qdpl_session_peer"), {"console", ready});
    ASSERT_GT(child, 0);
    struct stat st {};
    // The peer creates this file only after enabling both handlers. A signal sent earlier could
    // kill it by the default action.
    ASSERT_TRUE(qdtest::wait_until([&] { return stat(ready.c_str(), &st) == 0; }, 10000));
    ASSERT_EQ(kill(child, c.signal), 0);
    EXPECT_EQ(qdtest::wait_child(child, 10000), c.exitCode) << c.signal;
  }
}

}  // namespace
