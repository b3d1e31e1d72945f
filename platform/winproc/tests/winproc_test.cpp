// Child processes: command-line words, program search, waits and exit codes,
// detached children, descriptors; the standard handles of a daemon.
#include "qdwin/winproc.h"

#include <fcntl.h>
#include <signal.h>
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

// Runs the command line to its end; its exit code, or -1.
long run(const std::string& command_line, uint32_t flags = 0) {
  process_handle h = create_process(command_line.c_str(), flags);
  if (!h) return -1;
  long result = -1;
  uint32_t code = 0;
  if (wait_process(h, 30000) == WAIT_OBJECT_0 && get_exit_code_process(h, &code)) result = code;
  close_process(h);
  return result;
}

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
  EXPECT_TRUE(command_line_words(nullptr).empty());
}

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

TEST(WinProc, ArgumentsAreWordsOfTheLine) {
  const std::string out = instance_dir() + "/argv";
  ASSERT_EQ(run(child() + " argv " + out + " \"x y\" z"), 0);
  EXPECT_EQ(qdtest::read_file(out), child() + "\nargv\n" + out + "\nx y\nz\n");
}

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
  EXPECT_EQ(code, 128u + SIGKILL);
  // Once ended, every wait returns at once.
  EXPECT_EQ(wait_process(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(close_process(h));
}

TEST(WinProc, DetachedChildHasItsOwnSessionAndNoConsole) {
  EXPECT_EQ(run(child() + " session", DETACHED_PROCESS), 0);
  EXPECT_EQ(run(child() + " stdnull", DETACHED_PROCESS), 0);
  EXPECT_EQ(run(child() + " session", DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), 0);
  EXPECT_EQ(run(child() + " session", 0), 1);
  EXPECT_EQ(run(child() + " session", CREATE_NEW_PROCESS_GROUP), 1);
}

TEST(WinProc, NoDescriptorIsInherited) {
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  EXPECT_EQ(run(child() + " fds"), 0);
  EXPECT_EQ(run(child() + " fds", DETACHED_PROCESS), 0);
  close(inheritable);
}

TEST(WinProc, ClosingARunningChildLeavesNoZombie) {
  process_handle h = create_process((child() + " sleep 200").c_str(), DETACHED_PROCESS);
  ASSERT_NE(h, nullptr);
  const pid_t pid = static_cast<pid_t>(process_id(h));
  EXPECT_TRUE(close_process(h));
  // A zombie would still answer kill(pid, 0).
  EXPECT_TRUE(qdtest::wait_until([&] { return kill(pid, 0) != 0; }, 10000));
}

TEST(WinProc, BadHandles) {
  uint32_t code;
  EXPECT_EQ(wait_process(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(get_exit_code_process(nullptr, &code));
  EXPECT_FALSE(close_process(nullptr));
}

TEST(WinProc, DaemonStandardHandles) {
  const std::string log = instance_dir() + "/daemon.log";
  { std::ofstream(log) << "old contents that must go"; }
  pid_t pid = qdtest::fork_child([&] {
    if (!close_std_handles()) return 1;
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
  EXPECT_EQ(qdtest::read_file(log), "to the log");
}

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
