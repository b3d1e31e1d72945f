// Child processes: command-line words, program search, waits and exit codes,
// detached children, descriptors; the standard handles of a daemon.
#include "qdwin/winproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

using namespace qdwin;

namespace {

std::string child() { return qdtest::test_bin("qdwinproc_child"); }

// Waits for the child to end and closes it; its exit code, or -1 when it
// did not start.
long finish(process_handle h) {
  // Accepting null here lets run and run_argv pass on the result of a create call unchecked.
  if (!h) return -1;
  // A 64-bit long holds every 32-bit exit code as a positive number, so -1 cannot be mistaken for
  // one. It is also the result when the wait or the query fails.
  long result = -1;
  uint32_t code = 0;
  if (wait_process(h, 30000) == WAIT_OBJECT_0 && get_exit_code_process(h, &code)) result = code;
  close_process(h);
  return result;
}

// A flags value of 0 gives an ordinary child that stays in the caller's session.
long run(const std::string& command_line, uint32_t flags = 0) {
  return finish(create_process(command_line.c_str(), flags));
}

// Backslashes are special only before a quote. An even run gives half as many and the quote then
// opens or closes a quoted part; an odd run gives half, rounded down, and a literal quote. So two
// backslashes and a quote before b c make one backslash and join the words, while three make one
// backslash and a quote.
TEST(WinProc, CommandLineWords) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"\"", {"prog", ""}},
      {"prog a\\b", {"prog", "a\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(command_line_words(c.line), c.words);
  }
  // A null line counts as one without words.
  EXPECT_TRUE(command_line_words(nullptr).empty());
}

// The command line's first word decides the error: no word at all is a bad parameter, and a path
// that names no program, a directory included, is reported as not found.
TEST(WinProc, ProgramsThatCannotStart) {
  const struct {
    const char* line;
    uint32_t error;
  } cases[] = {
      {"", ERROR_INVALID_PARAMETER},
      {"/nonexistent/program", ERROR_FILE_NOT_FOUND},
      {"no_such_program_of_ours arg", ERROR_FILE_NOT_FOUND},
      {"/etc", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared so that an error left by the previous case cannot satisfy the check below.
    set_last_error(0);
    EXPECT_EQ(create_process(c.line, 0), nullptr);
    EXPECT_EQ(get_last_error(), c.error);
  }
}

TEST(WinProc, ExitCodesAndSearch) {
  EXPECT_EQ(run(child() + " exit 7"), 7);
  EXPECT_EQ(run(child() + " exit 0"), 0);
  // A bare name is found beside the running program.
  EXPECT_EQ(run("qdwinproc_child exit 9"), 9);
}

// The child writes its whole argv, one entry a line, so the expected text starts with the program
// path and the mode. The quoted words arrive as one line without their quotes.
TEST(WinProc, ArgumentsAreWordsOfTheLine) {
  const std::string out = instance_dir() + "/argv";
  ASSERT_EQ(run(child() + " argv " + out + " \"x y\" z"), 0);
  EXPECT_EQ(qdtest::read_file(out), child() + "\nargv\n" + out + "\nx y\nz\n");
}

// The child sleeps 20 s, far longer than the two short waits, so both must time out. The SIGKILL
// then bounds the wait without a limit.
TEST(WinProc, TimedWaitAndStillActive) {
  process_handle h = create_process((child() + " sleep 20000").c_str(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(wait_process(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_process(h, 50), WAIT_TIMEOUT);
  uint32_t code = 0;
  ASSERT_TRUE(get_exit_code_process(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  kill(static_cast<pid_t>(process_id(h)), SIGKILL);
  EXPECT_EQ(wait_process(h, -1), WAIT_OBJECT_0);
  ASSERT_TRUE(get_exit_code_process(h, &code));
  // No exit code was given, so the signal supplies it: 128 + 9 = 137.
  EXPECT_EQ(code, 128u + SIGKILL);
  // Once ended, every wait returns at once.
  EXPECT_EQ(wait_process(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(close_process(h));
}

// In session mode the child exits with 0 when its session id equals its own pid. DETACHED_PROCESS
// has to bring that about, alone or with the group flag; the group flag by itself must leave the
// child in the parent's session, hence the 1.
TEST(WinProc, DetachedChildHasItsOwnSessionAndNoConsole) {
  EXPECT_EQ(run(child() + " session", DETACHED_PROCESS), 0);
  EXPECT_EQ(run(child() + " stdnull", DETACHED_PROCESS), 0);
  EXPECT_EQ(run(child() + " session", DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), 0);
  EXPECT_EQ(run(child() + " session", 0), 1);
  EXPECT_EQ(run(child() + " session", CREATE_NEW_PROCESS_GROUP), 1);
}

TEST(WinProc, NoDescriptorIsInherited) {
  // Opened without O_CLOEXEC, so a plain fork and exec would hand it on. It must be 3 or higher,
  // because the child counts only descriptors above 2 and returns that count as its exit code.
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  EXPECT_EQ(run(child() + " fds"), 0);
  EXPECT_EQ(run(child() + " fds", DETACHED_PROCESS), 0);
  close(inheritable);
}

TEST(WinProc, ClosingARunningChildLeavesNoZombie) {
  process_handle h = create_process((child() + " sleep 200").c_str(), DETACHED_PROCESS);
  ASSERT_NE(h, nullptr);
  // Read before the close, because the handle may not be used afterwards.
  const pid_t pid = static_cast<pid_t>(process_id(h));
  EXPECT_TRUE(close_process(h));
  // A zombie would still answer kill(pid, 0).
  EXPECT_TRUE(qdtest::wait_until([&] { return kill(pid, 0) != 0; }, 10000));
}

// Null handles are refused with an error result and must not crash the caller.
TEST(WinProc, BadHandles) {
  uint32_t code;
  EXPECT_EQ(wait_process(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(get_exit_code_process(nullptr, &code));
  EXPECT_FALSE(close_process(nullptr));
}

// Runs in a forked child because it changes the standard descriptors and the directory of the
// whole process. Every step has its own return code, so the status seen by wait_child names the
// step that failed.
TEST(WinProc, DaemonStandardHandles) {
  const std::string log = instance_dir() + "/daemon.log";
  { std::ofstream(log) << "old contents that must go"; }
  pid_t pid = qdtest::fork_child([&] {
    if (!close_std_handles()) return 1;
    // open takes the lowest free number. A result above 2 shows that 0 to 2 are still occupied, so
    // a later file cannot land on a standard descriptor by accident.
    const int later = open(log.c_str(), O_RDONLY);
    if (later <= 2) return 2;
    close(later);
    if (!set_std_error_file(log.c_str())) return 3;
    if (write(2, "to the log", 10) != 10) return 4;
    if (!set_current_directory("/")) return 5;
    char cwd[8];
    if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != "/") return 6;
    if (set_current_directory("/nonexistent/dir")) return 7;
    if (get_last_error() != ERROR_FILE_NOT_FOUND) return 8;
    if (set_std_error_file("/nonexistent/dir/log")) return 9;
    return 0;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
  // The exact match shows that the old contents were truncated and that the failed call for the
  // second log wrote nothing here.
  EXPECT_EQ(qdtest::read_file(log), "to the log");
}

// With 2 closed, opening the log can return 2 itself. A dup2 onto the same number does nothing and
// would leave close-on-exec set, so the flag is checked apart from the write.
TEST(WinProc, StandardErrorFileWhenDescriptorTwoWasClosed) {
  const std::string log = instance_dir() + "/closed.log";
  pid_t pid = qdtest::fork_child([&] {
    close(2);
    if (!set_std_error_file(log.c_str())) return 1;
    if ((fcntl(2, F_GETFD) & FD_CLOEXEC) != 0) return 2;
    return write(2, "x", 1) == 1 ? 0 : 3;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
  EXPECT_EQ(qdtest::read_file(log), "x");
}

}  // namespace

namespace {

// Runs argv to its end; its exit code, or -1 when it did not start.
long run_argv(const std::vector<std::string>& argv, const char* dir = nullptr,
              const process_identity* id = nullptr) {
  return finish(create_process_argv(argv, dir, id, 0));
}

// An empty string stands for a failed getcwd.
std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

// A vector is passed on without parsing: the empty word shows up as an empty line, and quotes and
// backslashes arrive as they are.
TEST(WinProcArgv, ArgumentsArriveOneByOne) {
  const std::string out = instance_dir() + "/argv_vector";
  const std::vector<std::string> argv = {child(), "argv", out, "a b", "", "\"q\"", "x\\y"};
  ASSERT_EQ(run_argv(argv), 0);
  EXPECT_EQ(qdtest::read_file(out), child() + "\nargv\n" + out + "\na b\n\n\"q\"\nx\\y\n");
  // A bare name is searched as for a command line.
  EXPECT_EQ(run_argv({"qdwinproc_child", "exit", "4"}), 4);
}

TEST(WinProcArgv, DirectoryIsTheChildsOnly) {
  const std::string dir = instance_dir() + "/argv_cwd";
  // A directory left by an earlier run is accepted.
  ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true);
  const std::string before = current_dir();
  const std::string out = dir + "/where";
  // The output name is relative, so finding the file in dir shows that the child changed directory
  // before it opened it.
  ASSERT_EQ(run_argv({child(), "where", "where"}, dir.c_str()), 0);
  std::istringstream lines(qdtest::read_file(out));
  std::string cwd;
  std::getline(lines, cwd);
  char real[4096];
  // getcwd reports the path with symbolic links resolved, so the expected path has to be resolved
  // too.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(cwd, real);
  EXPECT_EQ(current_dir(), before);
}

// Without root the test ends after the refusal; the rest needs the right to switch users.
TEST(WinProcArgv, IdentityIsTakenOnlyByRoot) {
  const std::string out = instance_dir() + "/where_own";
  // The caller's own identity needs no rights.
  const process_identity own = {getuid(), getgid()};
  ASSERT_EQ(run_argv({child(), "where", out}, nullptr, &own), 0);
  const process_identity other = {65534, 65534};
  if (geteuid() != 0) {
    set_last_error(0);
    EXPECT_EQ(create_process_argv({child(), "where", out}, nullptr, &other, 0), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    return;
  }
  // The instance directory is the caller's alone: the identity is taken
  // before the directory is entered, so the other user cannot enter it.
  EXPECT_EQ(run_argv({child(), "exit", "0"}, instance_dir().c_str(), &other), -1);
  char open_dir[] = "/tmp/qdargv.XXXXXX";
  ASSERT_NE(mkdtemp(open_dir), nullptr);
  // mkdtemp creates the directory for its owner only; the other user must be able to enter it and
  // create a file.
  chmod(open_dir, 0777);
  const std::string where = std::string(open_dir) + "/where";
  EXPECT_EQ(run_argv({child(), "where", "where"}, open_dir, &other), 0) << get_last_error();
  std::istringstream lines(qdtest::read_file(where));
  std::string cwd, uid, gid;
  std::getline(lines, cwd);
  std::getline(lines, uid);
  std::getline(lines, gid);
  EXPECT_EQ(cwd, open_dir);
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(gid, "65534");
  // The file goes first, since rmdir removes only empty directories.
  unlink(where.c_str());
  rmdir(open_dir);
}

// A directory that cannot be entered must also make the create call itself return null, with the
// error set for the caller, and not surface later as an exit code.
TEST(WinProcArgv, StartsThatFailAreReported) {
  const struct {
    std::vector<std::string> argv;
    const char* dir;
    uint32_t error;  // 0: any error
  } cases[] = {
      {{}, nullptr, ERROR_INVALID_PARAMETER},
      {{""}, nullptr, ERROR_INVALID_PARAMETER},
      {{"/nonexistent/program"}, nullptr, ERROR_FILE_NOT_FOUND},
      {{"no_such_program_of_ours"}, nullptr, ERROR_FILE_NOT_FOUND},
      {{"/etc"}, nullptr, 0},
      {{child(), "exit", "0"}, "/nonexistent/dir", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    // With the error cleared, a nonzero value afterwards can come only from this call.
    set_last_error(0);
    EXPECT_EQ(create_process_argv(c.argv, c.dir, nullptr, 0), nullptr);
    if (c.error)
      EXPECT_EQ(get_last_error(), c.error);
    else
      EXPECT_NE(get_last_error(), 0u);
  }
}

TEST(WinProcArgv, SignalDeathAndDescriptors) {
  process_handle h = create_process_argv({child(), "sleep", "20000"}, nullptr, nullptr, 0);
  ASSERT_NE(h, nullptr);
  // The child installs no handler for SIGTERM, so the default action ends it and the code is 128 +
  // 15 = 143.
  kill(static_cast<pid_t>(process_id(h)), SIGTERM);
  ASSERT_EQ(wait_process(h, -1), WAIT_OBJECT_0);
  uint32_t code = 0;
  ASSERT_TRUE(get_exit_code_process(h, &code));
  EXPECT_EQ(code, 128u + SIGTERM);
  EXPECT_TRUE(close_process(h));
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  EXPECT_EQ(run_argv({child(), "fds"}), 0);
  close(inheritable);
}
