// Child processes of the core build and single-instance daemons: command
// lines, modes, waits, failures, and a real daemon started, refused, killed
// and stopped.
#include "qdwin/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "qdgl_process.h"
#include "qdgl_process_os.h"
#include "qdgl_sync.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

namespace {

// These tests start real child processes through the qdgl_process classes and judge them by exit
// code, by the files they write, or by the type and code of the exception thrown. ProcessTest
// quiets the exceptions and guards the replaceable table of system calls; DaemonTest adds the
// killing of a daemon that a test leaves running. A daemon test runs the launcher program to its
// end and then takes the daemon's process id from the daemon's log, since the launcher is a
// different process. Calls that turn the caller itself into a daemon are made in a forked child.
std::string child() { return qdtest::test_bin("qdwinproc_child"); }
std::string daemon_program() { return qdtest::test_bin("qdgl_test_daemon"); }

// The type and code of the exc_t that fn throws.
template <class E>
void expect_exc(const std::function<void()>& fn, uint32_t code) {
  try {
    fn();
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
    // The catch takes the base class, so typeid compares the type really thrown; a class derived
    // from E does not pass for E.
    EXPECT_EQ(typeid(e), typeid(E)) << e.text;
    EXPECT_EQ(e.code, code);
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { was_quiet_ = exc_t::be_quiet(true); }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  // Google Test builds a new fixture for each test, so this guard is new each time too. A test
  // swaps entries through *os_ and can bring the real calls back early with os_.reset().
  qdtest::scoped_os<qdgl_process_os_calls> os_{qdgl_process_os, qdgl_process_reset_os};
  bool was_quiet_ = false;
};

TEST_F(ProcessTest, SyncRunsToTheEnd) {
  qdgl_process_sync p((child() + " exit 7").c_str());
  // No wait() comes first: the constructor has already seen the child end. The async class would
  // throw exc_object_busy_t here while its child runs.
  EXPECT_EQ(p.get_result(), 7u);
  EXPECT_EQ(qdgl_process_sync((child() + " exit 0").c_str()).get_result(), 0u);
}

TEST_F(ProcessTest, ArgumentsAreAppendedUnquoted) {
  const std::string out = qdwin::instance_dir() + "/argv";
  qdgl_process_daemon p(child().c_str(), "argv", out.c_str(), "x y",
                        static_cast<const char*>(nullptr));
  p.wait();
  EXPECT_EQ(p.get_result(), 0u);
  // "x y" arrives as two arguments because the command line is joined with blanks and split again.
  // A blank in the path of the child program or of the instance directory would be split the same
  // way and break this comparison.
  EXPECT_EQ(qdtest::read_file(out), child() + "\nargv\n" + out + "\nx\ny\n");
}

TEST_F(ProcessTest, ANullFirstArgumentGivesTheProgramAlone) {
  // Further arguments are then not read: the child sees no mode (100).
  qdgl_process_daemon p(child().c_str(), nullptr, "exit", "3", static_cast<const char*>(nullptr));
  p.wait();
  EXPECT_EQ(p.get_result(), 100u);
}

TEST_F(ProcessTest, TimedWaitsAndTheBusyResult) {
  qdgl_process_async p((child() + " sleep 400").c_str());
  expect_exc<exc_object_busy_t>([&] { p.get_result(); }, 0x2003001Eu);
  // A timed wait returns 1 when the time runs out and 0 when the child has ended. Running out
  // keeps the child held, so the result stays busy and a later wait() can still collect it.
  EXPECT_EQ(p.wait(0), 1);
  EXPECT_EQ(p.wait(10), 1);
  expect_exc<exc_object_busy_t>([&] { p.get_result(); }, 0x2003001Eu);
  p.wait();
  EXPECT_EQ(p.get_result(), 0u);
  // Collected: nothing is held any more.
  expect_exc<exc_invalid_handle_t>([&] { p.wait(); }, 0x2003000Du);
  qdgl_process_async q((child() + " exit 4").c_str());
  EXPECT_EQ(q.wait(-1), 0);
  EXPECT_EQ(q.get_result(), 4u);
}

TEST_F(ProcessTest, ModesDecideTheConsole) {
  const struct {
    qdgl_process::mode m;
    unsigned session;  // 0: a session of its own
    unsigned stdnull;  // 0: standard handles on /dev/null
  } cases[] = {
      {qdgl_process::daemon_mode, 0, 0},
      {qdgl_process::async_mode, 0, 0},
      {qdgl_process::sync_mode, 1, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.m));
    // This class does not wait by itself, even when given sync_mode: wait() below would throw an
    // invalid handle if the child had been collected already.
    qdgl_process_non_sync s((child() + " session").c_str(), c.m);
    s.wait();
    EXPECT_EQ(s.get_result(), c.session);
    // 99 is not an expected exit code but a mark in the table: for sync_mode just the session is
    // checked, not the standard handles.
    if (c.stdnull == 99) continue;
    qdgl_process_non_sync n((child() + " stdnull").c_str(), c.m);
    n.wait();
    EXPECT_EQ(n.get_result(), c.stdnull);
  }
}

TEST_F(ProcessTest, NoDescriptorIsInherited) {
  const int fd = open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard handle, which a child may rightly have. The descriptor is
  // opened without O_CLOEXEC, so a plain exec would pass it on.
  ASSERT_GE(fd, 3);
  EXPECT_EQ(qdgl_process_sync((child() + " fds").c_str()).get_result(), 0u);
  close(fd);
}

TEST_F(ProcessTest, DestroyingTheObjectLeavesTheChildRunning) {
  const std::string out = qdwin::instance_dir() + "/later";
  { qdgl_process_async p((child() + " argv " + out).c_str()); }
  // With the object gone there is nothing left to wait on, so the file the child writes is the one
  // sign that it went on running.
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return qdtest::read_file(out).find("argv") != std::string::npos; }, 10000));
}

TEST_F(ProcessTest, ChildrenThatCannotStart) {
  // A program that cannot be started is reported by the constructor in the parent, not as an exit
  // code of a child. An absolute path and a bare name give the same exception.
  expect_exc<exc_does_not_exist_t>([] { qdgl_process_async p("/nonexistent/program"); },
                                   0x20030022u);
  expect_exc<exc_does_not_exist_t>([] { qdgl_process_sync p("no_such_program_of_ours"); },
                                   0x20030022u);
  expect_exc<exc_invalid_parameter_t>(
      [] {
        qdgl_process p(child().c_str(), static_cast<qdgl_process::mode>(7),
                       static_cast<const char*>(nullptr));
      },
      0x20000000u);
  expect_exc<exc_invalid_parameter_t>([] { qdgl_process_async p(nullptr); }, 0x20000000u);
  // An object without a child refuses wait() but, as the next lines show, answers get_result()
  // with 0 and not with the busy exception.
  expect_exc<exc_invalid_handle_t>([] { qdgl_process_non_sync().wait(); }, 0x2003000Du);
  qdgl_process nothing;
  EXPECT_EQ(nothing.get_result(), 0u);
}

TEST_F(ProcessTest, WaitFailures) {
  qdgl_process_async p((child() + " sleep 100").c_str());
  auto& os = *os_;
  // The rows fail at three successive steps: the wait call itself, its outcome, and the reading of
  // the exit code after a wait that returned 0 for "ended".
  const struct {
    const char* what;
    uint32_t (*wait)(qdwin::process_handle, long);
    bool (*exit_code)(qdwin::process_handle, uint32_t*);
    bool should_not_execute;  // else the system error (invalid handle)
  } cases[] = {
      {"failed wait",
       [](qdwin::process_handle, long) {
         // The exception expected for this row follows from this last error, so changing the one
         // means changing the other.
         qdwin::set_last_error(qdwin::ERROR_INVALID_HANDLE);
         return static_cast<uint32_t>(qdwin::WAIT_FAILED);
       },
       qdwin::get_exit_code_process, false},
      {"impossible outcome", [](qdwin::process_handle, long) { return 0x80u; },
       qdwin::get_exit_code_process, true},
      {"exit code unreadable", [](qdwin::process_handle, long) { return 0u; },
       [](qdwin::process_handle, uint32_t*) { return false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os.wait_process = c.wait;
    os.get_exit_code_process = c.exit_code;
    if (c.should_not_execute)
      expect_exc<exc_should_not_execute_t>([&] { p.wait(); }, 0x20030004u);
    else
      expect_exc<exc_invalid_handle_t>([&] { p.wait(); }, 0x2003000Du);
    // The child is still held.
    expect_exc<exc_object_busy_t>([&] { p.get_result(); }, 0x2003001Eu);
  }
  // The stubs of the last row would make wait() throw again. With the real calls back, the same
  // child can be collected, so the three failures lost nothing.
  os_.reset();
  p.wait();
  EXPECT_EQ(p.get_result(), 0u);
}

// Daemons.

struct run_result {
  int code;
  std::string err;
};

// Runs the test daemon with one argument, its standard error into a file.
run_result run_daemon(const char* argument, const std::vector<std::string>& env = {}) {
  // The counter gives each run its own error file, so a second launcher does not overwrite the
  // text of the first.
  static int n = 0;
  const std::string err = qdwin::instance_dir() + "/daemon_err." + std::to_string(++n);
  const std::string program = daemon_program();
  std::vector<std::string> settings = env;
  pid_t pid = qdtest::fork_child([&] {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 and 127 mark a failed redirection and a failed exec, apart from the codes 0 to 3 that
    // the tests expect of the daemon program.
    if (fd < 0 || dup2(fd, 2) < 0) return 126;
    // putenv keeps the pointer instead of copying the text, so the strings must live until execl
    // has run; they belong to settings, outside this loop.
    for (const std::string& kv : settings) putenv(const_cast<char*>(kv.c_str()));
    execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
    return 127;
  });
  const int code = qdtest::wait_child(pid, 60000);
  return {code, qdtest::read_file(err)};
}

std::string daemon_log() { return qdwin::log_dir() + "/qdgl_test_daemon.log"; }

// The daemon's process id from its log; 0 when not written yet.
uint32_t daemon_pid() {
  const std::string log = qdtest::read_file(daemon_log());
  // From "pid 1234" the number starts four characters on, and stoul stops at the line end. The
  // daemon flushes this line before it posts ready, so after a successful "on" the id can be read.
  const size_t at = log.find("pid ");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(log.substr(at + 4)));
}

class DaemonTest : public ProcessTest {
 protected:
  void TearDown() override {
    // Never leave a daemon behind.
    const uint32_t pid = daemon_pid();
    // The log outlives its daemon, so the process may be long gone. The test for 0 matters as
    // well: kill with process id 0 would signal the whole process group of the tests.
    if (pid && qdwin::process_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    ProcessTest::TearDown();
  }
};

TEST_F(DaemonTest, OnReportsReadyAndOffStopsIt) {
  const run_result on = run_daemon("on");
  ASSERT_EQ(on.code, 0) << on.err;
  const uint32_t pid = daemon_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(qdwin::process_alive(pid));
  {
    // The inner block closes this handle before the daemon is stopped. Held any longer, it would
    // keep the name alive and the open at the end of the test would succeed.
    qdgl_sync_sema_shared ready("qdgl_test_daemon.ready", qdgl_action_open);
    EXPECT_EQ(ready.wait(0), qdgl_wait_acquired);
  }
  EXPECT_EQ(run_daemon("off").code, 0);
  // The end of "off" is not taken for the end of the daemon, so its process is polled for up to 10
  // s.
  EXPECT_TRUE(qdtest::wait_until([&] { return !qdwin::process_alive(pid); }, 10000));
  EXPECT_NE(qdtest::read_file(daemon_log()).find("stopped"), std::string::npos);
  // The name went with its last holder.
  expect_exc<exc_does_not_exist_t>(
      [] { qdgl_sync_sema_shared ready("qdgl_test_daemon.ready", qdgl_action_open); }, 0x20030022u);
  EXPECT_EQ(run_daemon("off").code, 1);
}

TEST_F(DaemonTest, ASecondOnSaysItIsAlreadyRunning) {
  ASSERT_EQ(run_daemon("on").code, 0);
  const uint32_t pid = daemon_pid();
  ASSERT_NE(pid, 0u);
  const run_result again = run_daemon("on");
  // The test program has no return of 2 on this path, so the launcher is ended inside
  // qdgl_process_make_daemon.
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "Ravelmoor Daemon is already running\r\n\tyou may kill it using " +
                           daemon_program() +
                           " off\r\n\tor using the Task Manager (Ctrl-Alt-Delete T)\r\n");
  // No second instance was started: the first still owns the log.
  EXPECT_EQ(daemon_pid(), pid);
  EXPECT_TRUE(qdwin::process_alive(pid));
  EXPECT_EQ(run_daemon("off").code, 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !qdwin::process_alive(pid); }, 10000));
}

TEST_F(DaemonTest, AfterAKilledDaemonOnWorksAgain) {
  ASSERT_EQ(run_daemon("on").code, 0);
  const uint32_t first = daemon_pid();
  ASSERT_NE(first, 0u);
  kill(static_cast<pid_t>(first), SIGKILL);
  // SIGKILL gives the daemon no chance to clean up. The next "on" must come after its end, or it
  // could be told that a daemon is already running.
  ASSERT_TRUE(qdtest::wait_until([&] { return !qdwin::process_alive(first); }, 10000));
  const run_result on = run_daemon("on");
  ASSERT_EQ(on.code, 0) << on.err;
  const uint32_t second = daemon_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(qdwin::process_alive(second));
  EXPECT_EQ(run_daemon("off").code, 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !qdwin::process_alive(second); }, 10000));
}

TEST_F(DaemonTest, ADaemonThatEndsBeforeItIsReadyFailsTheLauncher) {
  const struct {
    const char* exit;
    const char* reported;
  } cases[] = {
      {"5", "failed: 0x20030024"},  // access denied: exc_permission_denied_t
      {"0", "failed: 0x20030025"},  // no error number: still a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    // The variable is set for the launcher and reaches the daemon by inheritance. The daemon obeys
    // it after logging its pid but before it opens either event.
    const run_result on = run_daemon("on", {std::string("QDGL_TEST_DAEMON_EXIT=") + c.exit});
    EXPECT_EQ(on.code, 3);
    EXPECT_NE(on.err.find(c.reported), std::string::npos) << on.err;
    // The launcher left nothing behind: a new start works.
    expect_exc<exc_does_not_exist_t>(
        [] { qdgl_sync_sema_shared ready("qdgl_test_daemon.ready", qdgl_action_open); },
        0x20030022u);
  }
}

TEST_F(DaemonTest, ArgumentsAreChecked) {
  const char* one[] = {"prog"};
  const char* bogus[] = {"prog", "bogus"};
  const struct {
    int argc;
    const char** argv;
    const char* text;
  } cases[] = {
      {1, one, "assertion failed: argc == 2"},
      {2, bogus, "assertion failed: qdgl_str_compare(argv[1], \"daemon\") == 0"},
  };
  for (const auto& c : cases) {
    try {
      // This runs in the test process itself, which works because both argument lists make it
      // throw; with "daemon" it would redirect the handles of the test program.
      qdgl_process_make_daemon(c.argc, c.argv, "r", "l");
      ADD_FAILURE() << "nothing thrown";
    } catch (const exc_t& e) {
      EXPECT_EQ(typeid(e), typeid(exc_assertion_failed_t));
      EXPECT_STREQ(e.text, c.text);
    }
  }
}

TEST_F(DaemonTest, TheDaemonInstanceDetaches) {
  const std::string log = qdwin::instance_dir() + "/instance.log";
  { std::ofstream(log) << "an old log that must go"; }
  pid_t pid = qdtest::fork_child([&] {
    const char* argv[] = {"prog", "daemon"};
    // 0 tells the caller that it is now the daemon instance; a launcher gets 1. The numbers
    // returned below tell which check failed.
    if (qdgl_process_make_daemon(2, argv, "unused", log.c_str()) != 0) return 1;
    struct stat null_st, st;
    if (stat("/dev/null", &null_st) != 0) return 2;
    for (int fd = 0; fd <= 1; ++fd)
      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) return 3;
    // open takes the lowest free number, so a result above 2 shows that 0, 1 and 2 are all in use.
    const int later = open("/dev/null", O_RDONLY);
    if (later <= 2) return 4;
    char cwd[8];
    if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != "/") return 5;
    // Descriptor 2 must now be the log. The final comparison with exactly "logged" also shows that
    // the old text was cut off.
    if (write(2, "logged", 6) != 6) return 6;
    return 0;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
  EXPECT_EQ(qdtest::read_file(log), "logged");
}

TEST_F(DaemonTest, TheDaemonInstanceReportsItsFailures) {
  const std::string missing = qdwin::instance_dir() + "/no/such/dir/log";
  pid_t pid = qdtest::fork_child([&] {
    const char* argv[] = {"prog", "daemon"};
    // The outcome leaves the child as an exit code: 0 for the expected exception, 1 for none, 2
    // for another one.
    try {
      qdgl_process_make_daemon(2, argv, "unused", missing.c_str());
    } catch (const exc_does_not_exist_t&) {
      return 0;
    } catch (...) {
      return 2;
    }
    return 1;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
}

}  // namespace
