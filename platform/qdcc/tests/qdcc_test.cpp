// The component side of daemon control: status codes in process (with
// faults injected through the seams), SIGTERM shared with the console
// events, and real components under a stand-in controller that reads their
// reports and stops them with SIGTERM.
#include "qdcc.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "qdcc_os.h"
#include "qdpl_session.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"

namespace {

void no_stop() {}

std::atomic<int> g_stops{0};
void count_stop() { ++g_stops; }

std::atomic<int> g_console[3];
void count_console(int kind) {
  if (kind >= 1 && kind <= 2) ++g_console[kind];
}

bool enable_console() {
  return qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, count_console) == QDPL_RC_OK &&
         qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, count_console) == QDPL_RC_OK;
}

// Sends SIGINT and waits for its CTRL-C.  Console events reach their
// handlers in order, so a CTRL-BREAK raised by an earlier SIGTERM has been
// handled by then.
bool flush_console() {
  int want = g_console[QDPL_EXCEPTION_CTRLC] + 1;
  if (kill(getpid(), SIGINT) != 0) return false;
  return qdtest::wait_until([&] { return g_console[QDPL_EXCEPTION_CTRLC] == want; }, 10000);
}

std::string report_file() { return qdwin::instance_dir() + "/qdcc.reports"; }

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Reads lines from fd until count lines came, end of file or timeout_ms.
std::vector<std::string> read_lines(int fd, size_t count, int timeout_ms) {
  std::vector<std::string> lines;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (lines.size() < count) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char c[256];
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  return lines;
}

class QdccInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(QDCC_ENV_READY_FD);
    unsetenv(QDCC_ENV_READY_FILE);
  }
  void TearDown() override {
    qdpl_exception_disable(QDPL_EXCEPTION_CTRLC);
    qdpl_exception_disable(QDPL_EXCEPTION_CTRLBREAK);
    unsetenv(QDCC_ENV_READY_FD);
    unsetenv(QDCC_ENV_READY_FILE);
  }
  void use_file() { setenv(QDCC_ENV_READY_FILE, report_file().c_str(), 1); }
  std::string pid_word() { return std::to_string(getpid()); }
  // Destroyed last: the registration is undone through the real calls.
  struct forget_registration {
    ~forget_registration() { qdcc::reset_for_test(); }
  } forget_;
  qdtest::scoped_os<qdcc_os_calls> os_{qdcc_os, qdcc_reset_os};
};

TEST_F(QdccInProcess, EveryCallFailsOutsideDaemonControl) {
  setenv(QDCC_ENV_READY_FILE, "", 1);  // empty counts as unset
  EXPECT_EQ(qdcc_service_alive(no_stop), QDCC_RC_NOT_CONTROLLED);
  EXPECT_EQ(qdcc_service_ready(), QDCC_RC_INVALID_PARAMETER);  // never registered
  EXPECT_EQ(qdcc_node_shutdown(1), QDCC_RC_NOT_CONTROLLED);
  EXPECT_EQ(qdcc_blue_screen(1), QDCC_RC_NOT_CONTROLLED);
}

TEST_F(QdccInProcess, RegistrationAndReadinessAreReportedOnceEach) {
  use_file();
  EXPECT_EQ(qdcc_service_alive(nullptr), QDCC_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdcc_service_ready(), QDCC_RC_INVALID_PARAMETER);  // before registration
  EXPECT_TRUE(file_lines(report_file()).empty());
  ASSERT_EQ(qdcc_service_alive(no_stop), QDCC_RC_OK);
  EXPECT_EQ(qdcc_service_alive(no_stop), QDCC_RC_INVALID_PARAMETER);
  ASSERT_EQ(qdcc_service_ready(), QDCC_RC_OK);
  EXPECT_EQ(qdcc_service_ready(), QDCC_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdcc_node_shutdown(0), QDCC_RC_OK);
  EXPECT_EQ(qdcc_blue_screen(-1), QDCC_RC_OK);
  std::vector<std::string> want = {"alive " + pid_word(), "ready " + pid_word(),
                                   "node_shutdown " + pid_word() + " 0",
                                   "blue_screen " + pid_word() + " -1"};
  EXPECT_EQ(file_lines(report_file()), want);
}

TEST_F(QdccInProcess, UnusableChannelsFailAndRegisterNothing) {
  int ro[2];
  ASSERT_EQ(pipe(ro), 0);
  struct channel_case {
    const char* fd_text;
    std::string file;
  } cases[] = {
      {"abc", ""},
      {"-1", ""},
      {"12x", ""},
      {"99999999999", ""},
      {"987", ""},    // not open
      {nullptr, ""},  // filled in: the read end of a pipe
      {nullptr, qdwin::instance_dir() + "/no/such/dir/reports"},
  };
  std::string ro_text = std::to_string(ro[0]);
  cases[5].fd_text = ro_text.c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd_text ? c.fd_text : c.file.c_str());
    qdcc::reset_for_test();
    unsetenv(QDCC_ENV_READY_FD);
    unsetenv(QDCC_ENV_READY_FILE);
    if (c.fd_text) setenv(QDCC_ENV_READY_FD, c.fd_text, 1);
    if (!c.file.empty()) setenv(QDCC_ENV_READY_FILE, c.file.c_str(), 1);
    EXPECT_EQ(qdcc_service_alive(no_stop), QDCC_RC_NO_CHANNEL);
    EXPECT_EQ(qdcc_service_ready(), QDCC_RC_INVALID_PARAMETER);
    EXPECT_EQ(qdcc_node_shutdown(1), QDCC_RC_NO_CHANNEL);
  }
  close(ro[0]);
  close(ro[1]);
}

TEST_F(QdccInProcess, DescriptorWinsOverFileAndIsMadeCloseOnExec) {
  use_file();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  setenv(QDCC_ENV_READY_FD, std::to_string(p[1]).c_str(), 1);
  ASSERT_EQ(qdcc_service_alive(no_stop), QDCC_RC_OK);
  EXPECT_EQ(read_lines(p[0], 1, 2000), std::vector<std::string>{"alive " + pid_word()});
  EXPECT_TRUE(file_lines(report_file()).empty());
  EXPECT_NE(fcntl(p[1], F_GETFD) & FD_CLOEXEC, 0);
  close(p[0]);
  // The controller is gone: a failure code, not SIGPIPE.
  EXPECT_EQ(qdcc_service_ready(), QDCC_RC_NO_CHANNEL);
  EXPECT_EQ(qdcc_blue_screen(1), QDCC_RC_NO_CHANNEL);
  close(p[1]);
}

TEST_F(QdccInProcess, InjectedFaultsLeaveNothingRegistered) {
  use_file();
  struct fault_case {
    const char* name;
    void (*inject)(qdcc_os_calls&);
    qdcc_rc want;
  } cases[] = {
      {"thread",
       [](qdcc_os_calls& o) { o.start_thread = [](void (*)(void*), void*) { return false; }; },
       QDCC_RC_NO_THREAD},
      {"handler",
       [](qdcc_os_calls& o) { o.claim_sigterm = [](void (*h)()) { return h == nullptr; }; },
       QDCC_RC_NO_THREAD},
      {"write",
       [](qdcc_os_calls& o) {
         o.write = [](int, const void*, size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       QDCC_RC_NO_CHANNEL},
      {"short write",
       [](qdcc_os_calls& o) { o.write = [](int, const void*, size_t) -> ssize_t { return 1; }; },
       QDCC_RC_NO_CHANNEL},
      {"open", [](qdcc_os_calls& o) { o.open_append = [](const char*) { return -1; }; },
       QDCC_RC_NO_CHANNEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qdcc::reset_for_test();
    c.inject(*os_);
    EXPECT_EQ(qdcc_service_alive(no_stop), c.want);
    EXPECT_EQ(qdcc_service_ready(), QDCC_RC_INVALID_PARAMETER);
    os_.reset();
    // The same registration succeeds once the fault is gone.
    EXPECT_EQ(qdcc_service_alive(no_stop), QDCC_RC_OK);
  }
}

// While registered, SIGTERM runs the stop callback and never the CTRL-BREAK
// handler, whether that was enabled before or after the registration; once
// the registration is gone, SIGTERM is CTRL-BREAK again.
TEST_F(QdccInProcess, WhileRegisteredSigtermIsTheStopRequestInEitherOrder) {
  use_file();
  for (bool console_first : {true, false}) {
    SCOPED_TRACE(console_first ? "console handlers first" : "registration first");
    qdcc::reset_for_test();
    g_stops = 0;
    g_console[1] = g_console[2] = 0;
    if (console_first) {
      ASSERT_TRUE(enable_console());
    }
    ASSERT_EQ(qdcc_service_alive(count_stop), QDCC_RC_OK);
    if (!console_first) {
      ASSERT_TRUE(enable_console());
    }

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(qdtest::wait_until([] { return g_stops == 1; }, 10000));
    ASSERT_TRUE(flush_console());
    EXPECT_EQ(g_console[QDPL_EXCEPTION_CTRLBREAK], 0);

    // A second SIGTERM is absorbed, with or without a CTRL-BREAK handler.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(flush_console());
    EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLBREAK), QDPL_RC_OK);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // still claimed: the process lives on
    ASSERT_TRUE(flush_console());
    EXPECT_EQ(g_console[QDPL_EXCEPTION_CTRLBREAK], 0);
    EXPECT_EQ(g_stops, 1);

    // Unregistered: SIGTERM is CTRL-BREAK.
    ASSERT_TRUE(enable_console());
    qdcc::reset_for_test();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(qdtest::wait_until([] { return g_console[QDPL_EXCEPTION_CTRLBREAK] == 1; }, 10000));
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLC), QDPL_RC_OK);
    EXPECT_EQ(qdpl_exception_disable(QDPL_EXCEPTION_CTRLBREAK), QDPL_RC_OK);
  }
}

// A registration that failed leaves SIGTERM to the CTRL-BREAK handler.
TEST_F(QdccInProcess, WithoutARegistrationSigtermIsCtrlBreak) {
  ASSERT_TRUE(enable_console());
  struct fault_case {
    const char* name;
    void (*setup)(qdcc_os_calls& os);
    qdcc_rc want;
  } cases[] = {
      {"not controlled", [](qdcc_os_calls&) {}, QDCC_RC_NOT_CONTROLLED},
      {"thread",
       [](qdcc_os_calls& os) {
         setenv(QDCC_ENV_READY_FILE, report_file().c_str(), 1);
         os.start_thread = [](void (*)(void*), void*) { return false; };
       },
       QDCC_RC_NO_THREAD},
      {"report after the claim",
       [](qdcc_os_calls& os) {
         setenv(QDCC_ENV_READY_FILE, report_file().c_str(), 1);
         os.open_append = [](const char*) { return -1; };
       },
       QDCC_RC_NO_CHANNEL},
  };
  int breaks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qdcc::reset_for_test();
    os_.reset();
    unsetenv(QDCC_ENV_READY_FILE);
    c.setup(*os_);
    EXPECT_EQ(qdcc_service_alive(count_stop), c.want);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ++breaks;
    EXPECT_TRUE(
        qdtest::wait_until([&] { return g_console[QDPL_EXCEPTION_CTRLBREAK] == breaks; }, 10000));
  }
  ASSERT_TRUE(flush_console());
  EXPECT_EQ(g_stops, 0);
}

// Sends sig to a component that has reported it serves.  ThreadSanitizer
// holds back a signal that lands while a thread is still on its way out of
// an intercepted call (here the report's write), and such a signal was seen
// never to reach the handler.  Under it the signal is sent only once the
// main thread sleeps in its wait, where TSan hands signals on at once.
// Elsewhere it goes at once, in whatever step the component is.
int signal_component(pid_t pid, int sig) {
#if defined(__SANITIZE_THREAD__)
  std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string asleep = std::to_string(SYS_clock_nanosleep) + " ";
  qdtest::wait_until(
      [&] {
        std::ifstream in(syscall_file);
        std::string line;
        std::getline(in, line);
        return line.compare(0, asleep.size(), asleep) == 0;
      },
      10000);
#endif
  return kill(pid, sig);
}

// A stand-in controller: starts qdcc_child with a report pipe.
struct component {
  pid_t pid = -1;
  int reports = -1;

  component(const std::vector<std::string>& args, bool with_channel = true) {
    int p[2];
    if (pipe(p) != 0) return;
    std::vector<std::string> env;
    if (with_channel) env.push_back(std::string(QDCC_ENV_READY_FD) + "=" + std::to_string(p[1]));
    pid = qdtest::spawn(qdtest::test_bin("qdcc_child"), args, env);
    close(p[1]);
    reports = p[0];
  }
  ~component() {
    if (pid > 0) qdtest::wait_child(pid, 10000);
    if (reports >= 0) close(reports);
  }
  std::vector<std::string> lines(size_t count) { return read_lines(reports, count, 10000); }
  int wait() {
    int code = qdtest::wait_child(pid, 10000);
    pid = -1;
    return code;
  }
  std::string word(const char* w) const { return std::string(w) + " " + std::to_string(pid); }
};

TEST(QdccComponent, ReportsAliveAndReadyThenStopsOnSigtermOnItsOwnThread) {
  component c({"serve"});
  ASSERT_GT(c.pid, 0);
  std::vector<std::string> want = {c.word("alive"), c.word("ready")};
  ASSERT_EQ(c.lines(2), want);
  ASSERT_EQ(signal_component(c.pid, SIGTERM), 0);
  EXPECT_EQ(c.wait(), 0);
}

TEST(QdccComponent, ReportsThroughAFileToo) {
  std::string file = report_file();
  pid_t pid = qdtest::spawn(qdtest::test_bin("qdcc_child"), {"serve"},
                            {std::string(QDCC_ENV_READY_FILE) + "=" + file});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return file_lines(file).size() >= 2; }, 10000));
  ASSERT_EQ(signal_component(pid, SIGTERM), 0);
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
  std::vector<std::string> want = {"alive " + std::to_string(pid), "ready " + std::to_string(pid)};
  EXPECT_EQ(file_lines(file), want);
}

TEST(QdccComponent, WithoutDaemonControlTheComponentExitsOne) {
  component c({"serve"}, false);
  EXPECT_EQ(c.wait(), 1);
}

TEST(QdccComponent, ASecondSigtermDuringTheStopIsAbsorbed) {
  for (const char* mode : {"slowstop", "slowconsole"}) {
    SCOPED_TRACE(mode);
    component c({mode});
    ASSERT_EQ(c.lines(2).size(), 2u);
    ASSERT_EQ(signal_component(c.pid, SIGTERM), 0);
    usleep(50 * 1000);
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    // Entered once; neither killed by the second signal nor handed it as
    // CTRL-BREAK (22).
    EXPECT_EQ(c.wait(), 11);
  }
}

TEST(QdccComponent, SigtermStopsTheComponentWhicheverOrderConsoleHandlersCameIn) {
  for (const char* mode : {"console-after", "console-before"}) {
    SCOPED_TRACE(mode);
    component c({mode});
    ASSERT_GT(c.pid, 0);
    std::vector<std::string> want = {c.word("alive"), c.word("ready")};
    ASSERT_EQ(c.lines(2), want);
    ASSERT_EQ(signal_component(c.pid, SIGTERM), 0);
    EXPECT_EQ(c.wait(), 0);  // the stop callback on qdcc's thread, not CTRL-BREAK (22)
  }
}

TEST(QdccComponent, SigintStaysCtrlCUnderDaemonControl) {
  component c({"console-after"});
  ASSERT_EQ(c.lines(2).size(), 2u);
  ASSERT_EQ(signal_component(c.pid, SIGINT), 0);
  EXPECT_EQ(c.wait(), 21);
}

TEST(QdccComponent, WithoutDaemonControlSigtermIsCtrlBreak) {
  int n = 0;
  for (const char* mode : {"console-after", "console-before"}) {
    SCOPED_TRACE(mode);
    std::string armed = qdwin::instance_dir() + "/armed-" + std::to_string(n++);
    component c({mode, armed}, false);
    ASSERT_GT(c.pid, 0);
    struct stat st {};
    ASSERT_TRUE(qdtest::wait_until([&] { return stat(armed.c_str(), &st) == 0; }, 10000));
    ASSERT_EQ(signal_component(c.pid, SIGTERM), 0);
    EXPECT_EQ(c.wait(), 22);
  }
}

TEST(QdccComponent, NodeShutdownAndDumpRequestsReachTheController) {
  component c({"requests"});
  std::vector<std::string> want = {c.word("alive"), c.word("node_shutdown") + " 1",
                                   c.word("blue_screen") + " 1", c.word("blue_screen") + " -1",
                                   c.word("ready")};
  EXPECT_EQ(c.lines(5), want);
  EXPECT_EQ(c.wait(), 0);
}

TEST(QdccComponent, ProgramsTheComponentStartsDoNotHoldTheChannel) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string fd = std::to_string(p[1]);
  pid_t pid = qdtest::spawn(qdtest::test_bin("qdcc_child"), {"spawn", fd},
                            {std::string(QDCC_ENV_READY_FD) + "=" + fd});
  close(p[1]);
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
  close(p[0]);
}

}  // namespace
