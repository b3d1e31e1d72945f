// The test support's free ports and environment guard.
#include "qdtest.h"
#include "qdtest_exits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace {

// Whether a socket of type can bind address:port now.
bool can_bind(int type, const char* address, uint16_t port) {
  // No address reuse is asked for, so the bind fails while another socket holds the port. Closing
  // the socket lets the port go again for the next check.
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ::inet_addr(address);
  const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(FreePorts, DifferentAndFreeOnEveryAddress) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const std::vector<uint16_t> ports = qdtest::free_ports(4, type, {"127.0.0.2", "127.0.0.3"});
    ASSERT_EQ(ports.size(), 4u);
    // The set drops duplicates, so its size is 4 only if all four ports differ.
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 4u);
    for (uint16_t p : ports) {
      EXPECT_NE(p, 0);
      EXPECT_TRUE(can_bind(type, "127.0.0.2", p)) << p;
      EXPECT_TRUE(can_bind(type, "127.0.0.3", p)) << p;
    }
  }
}

TEST(FreePorts, OnTheNodesOwnAddress) {
  // Made before setenv, so that it notes the value from before the change.
  qdtest::env_guard env{"QD_NODE_ADDRESS"};
  setenv("QD_NODE_ADDRESS", "127.0.0.4", 1);
  const uint16_t p = qdtest::free_port(SOCK_STREAM);
  EXPECT_NE(p, 0);
  EXPECT_TRUE(can_bind(SOCK_STREAM, "127.0.0.4", p));
}

TEST(FreePorts, NoAddressOrABadOneThrows) {
  EXPECT_THROW(qdtest::free_ports(1, SOCK_STREAM, {}), std::runtime_error);
  EXPECT_THROW(qdtest::free_port(SOCK_STREAM, "not-an-address"), std::runtime_error);
}

TEST(EnvGuard, PutsBackSetAndUnsetVariables) {
  setenv("QDTEST_SET", "before", 1);
  unsetenv("QDTEST_UNSET");
  {
    qdtest::env_guard guard{"QDTEST_SET", "QDTEST_UNSET"};
    setenv("QDTEST_SET", "changed", 1);
    setenv("QDTEST_UNSET", "now set", 1);
  }
  ASSERT_NE(getenv("QDTEST_SET"), nullptr);
  EXPECT_STREQ(getenv("QDTEST_SET"), "before");
  EXPECT_EQ(getenv("QDTEST_UNSET"), nullptr);
  {
    // The opposite case to the block above: the variable is set when noted and gone at the end, so
    // the guard has to create it again.
    qdtest::env_guard guard{"QDTEST_SET"};
    unsetenv("QDTEST_SET");
  }
  ASSERT_NE(getenv("QDTEST_SET"), nullptr);
  EXPECT_STREQ(getenv("QDTEST_SET"), "before");
  // No guard covers this variable here, so the test removes it itself.
  unsetenv("QDTEST_SET");
}

// The kernel's word on a process's end, read by a watcher that is not its
// parent's waitpid: an exit code, a kill; a pid not watched stays unknown.
TEST(ExitWatch, ReadsTheExitStatusOfAWatchedProcess) {
  struct row {
    std::function<int()> body;
    bool exited;
    int code;  // the exit code, or the signal
  } rows[] = {
      {[] { usleep(300000); return 7; }, true, 7},
      {[] { usleep(300000); ::raise(SIGKILL); return 0; }, false, SIGKILL},
  };
  for (const row& r : rows) {
    const pid_t pid = qdtest::fork_child(r.body);
    ASSERT_GT(pid, 0);
    // Each body sleeps 300 ms first, which gives the watch time to subscribe before the child
    // ends.
    qdtest::exit_watch w({pid});
    if (!w.ok()) {
      // The skip leaves the test at once, so the child is reaped before it.
      qdtest::wait_child(pid, 5000);
      GTEST_SKIP() << w.why_not();
    }
    const int st = w.wait(pid, 5000);
    // This pid is not in the watch's map, so the lookup gives -1 without waiting out the 10 ms.
    EXPECT_EQ(w.wait(pid + 100000, 10), -1);
    ASSERT_NE(st, -1);
    EXPECT_EQ(WIFEXITED(st), r.exited);
    EXPECT_EQ(r.exited ? WEXITSTATUS(st) : WTERMSIG(st), r.code);
    EXPECT_EQ(qdtest::exit_watch::text(st), (r.exited ? "exit " : "signal ") + std::to_string(r.code));
    // The watch only observes; the child stays a zombie, its pid not reusable, until it is reaped
    // here.
    qdtest::wait_child(pid, 5000);
  }
}

}  // namespace
