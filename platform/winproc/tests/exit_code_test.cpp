// 32-bit exit codes across processes, processes opened by id, the node's
// process list, command lines and waits on several processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "qdwin/security.h"
#include "qdwin/winproc.h"

using namespace qdwin;

namespace {

// The same path serves as the program to run and as argv[0], so the tests that compare whole
// command lines expect it as the first word.
std::string child() { return qdtest::test_bin("qdwinproc_child"); }

// Puts the child's path in front of args, so args[0] is the mode word that the child switches on.
// A failed start comes back as null, which the callers check before using the handle.
process_handle start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {child()};
  argv.insert(argv.end(), args.begin(), args.end());
  return create_process_argv(argv, nullptr, nullptr, 0);
}

// Uses EXPECT, because gtest's ASSERT macros need a function returning void; after a failed wait
// the caller still gets a number to compare. The handle stays open and is the caller's to close.
uint32_t end_code(process_handle h) {
  uint32_t code = 0;
  EXPECT_EQ(wait_process(h, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(get_exit_code_process(h, &code));
  return code;
}

// Sizes go in and come out in bytes, hence the factor of 4 both ways: 12 bytes returned means 3
// ids. The buffer holds at most 4096 ids.
std::vector<uint32_t> node_processes() {
  std::vector<uint32_t> ids(4096);
  uint32_t got = 0;
  EXPECT_TRUE(EnumProcesses(ids.data(), static_cast<uint32_t>(ids.size() * 4), &got));
  ids.resize(got / 4);
  return ids;
}

// Takes a fresh snapshot on every call, so it can be polled until a process shows up.
bool listed(uint32_t pid) {
  const std::vector<uint32_t> ids = node_processes();
  return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

}  // namespace

// Runs the same code down two paths: a handle must give back all 32 bits, while a plain parent
// sees only the 8 bits of a wait status.
TEST(ExitCode, ThirtyTwoBitCodesReachTheParentAndTheShellSeesTheLowByte) {
  struct row {
    uint32_t code;
    int shell;
  };
  // A nonzero code whose low byte is zero must not look like success, so 256 and 0x20090000 become
  // 1. Otherwise the low byte goes through: 30022 is 0x7546, which gives 0x46, or 70.
  for (const row r : {row{0, 0}, row{3, 3}, row{255, 255}, row{256, 1}, row{0x20090000u, 1},
                      row{30022, 30022 & 0xFF}, row{30037, 30037 & 0xFF}, row{0xFFFFFFFFu, 255}}) {
    const std::string text = std::to_string(r.code);
    process_handle h = start({"exit32", text});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(end_code(h), r.code) << text;
    close_process(h);
    const pid_t pid = qdtest::spawn(child(), {"exit32", text});
    EXPECT_EQ(qdtest::wait_child(pid, 10000), r.shell) << text;
  }
}

// Covers both ways a child can be killed: through terminate_process, where the chosen code must
// survive, and by a bare signal, where only the signal number is known.
TEST(ExitCode, TerminateRecordsItsCodeAndAnEndedProcessRefuses) {
  process_handle h = start({"sleep", "20000"});
  ASSERT_NE(h, nullptr);
  uint32_t code = 0;
  ASSERT_TRUE(get_exit_code_process(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A wait status cannot carry this value; without the record the death by SIGKILL would read as
  // 137.
  ASSERT_TRUE(terminate_process(h, 0xFFFFFFFFu));
  EXPECT_EQ(end_code(h), 0xFFFFFFFFu);
  // The exit code is fixed once the end was seen, so a second terminate must fail and leave the
  // first code in place.
  EXPECT_FALSE(terminate_process(h, 1));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  close_process(h);

  // A kill from elsewhere leaves no record: 128 + the signal.
  h = start({"sleep", "20000"});
  ASSERT_NE(h, nullptr);
  ::kill(static_cast<pid_t>(process_id(h)), SIGKILL);
  EXPECT_EQ(end_code(h), 128u + SIGKILL);
  close_process(h);
  EXPECT_FALSE(terminate_process(nullptr, 1));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

// The process is started by the test helper and then opened by id, so the handle cannot learn the
// code by reaping it. The 300 ms sleep leaves time to open it and poll it while it still runs.
TEST(ExitCode, OpenedProcessReadsItsRecordAndKeepsItsProcess) {
  const pid_t pid = qdtest::spawn(child(), {"exit32", "0x20090000", "300"});
  process_handle h = open_process(static_cast<uint32_t>(pid));
  ASSERT_NE(h, nullptr) << get_last_error();
  EXPECT_EQ(process_id(h), static_cast<uint32_t>(pid));
  EXPECT_EQ(wait_process(h, 0), WAIT_TIMEOUT);
  // This comes before the reaping below, so the handle has to notice the end and read the code
  // while the process is still a zombie.
  EXPECT_EQ(end_code(h), 0x20090000u);
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 1);
  // Reaped and gone: the handle still names the ended process.
  uint32_t code = 0;
  EXPECT_TRUE(get_exit_code_process(h, &code));
  EXPECT_EQ(code, 0x20090000u);
  EXPECT_FALSE(terminate_process(h, 1));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  char name[64];
  EXPECT_EQ(GetModuleBaseName(h, name, sizeof name), 0u);
  close_process(h);

  // The pid was reaped above, so there is nothing left to open.
  EXPECT_EQ(open_process(static_cast<uint32_t>(pid)), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(open_process(0), nullptr);
  // Root may open process 1, so the refusal can be checked only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(open_process(1), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  }
}

// The two observers differ on purpose: the handle reports the requested 30037, while the real
// parent sees a death by SIGKILL, 128 + 9 = 137.
TEST(ExitCode, TerminateThroughAnOpenedHandle) {
  const pid_t pid = qdtest::spawn(child(), {"sleep", "20000"});
  process_handle h = open_process(static_cast<uint32_t>(pid));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(terminate_process(h, 30037));
  EXPECT_EQ(end_code(h), 30037u);
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 128 + SIGKILL);
  close_process(h);
}

TEST(ProcessList, OnlyTheNodesOwnProcessesWithWindowsBaseNames) {
  process_handle mine = start({"sleep", "20000"});
  ASSERT_NE(mine, nullptr);
  // Copied into a string at once, because setenv may invalidate the pointer that getenv returned.
  const std::string own = getenv("QD_INSTANCE_DIR");
  const std::string other = qdtest::node_dir("node2");
  // The child takes its node from the environment it is started with. The old value is put back
  // before the ASSERT, so a failed start cannot leave the test in the other node.
  setenv("QD_INSTANCE_DIR", other.c_str(), 1);
  process_handle theirs = start({"sleep", "20000"});
  setenv("QD_INSTANCE_DIR", own.c_str(), 1);
  ASSERT_NE(theirs, nullptr);

  EXPECT_TRUE(qdtest::wait_until([&] { return listed(process_id(mine)); }, 5000));
  EXPECT_TRUE(listed(current_process_id()));
  EXPECT_FALSE(listed(process_id(theirs)));

  // A kill by base name, as the switch service does at its start: only this
  // node's copy goes.
  for (uint32_t pid : node_processes()) {
    // A process can end between the listing and this call, so a null handle is skipped and is no
    // failure.
    process_handle h = open_process(pid);
    if (!h) continue;
    char name[300];
    if (GetModuleBaseName(h, name, sizeof name) && strcasecmp(name, "QDWINPROC_CHILD.EXE") == 0) {
      EXPECT_TRUE(terminate_process(h, 1));
    }
    close_process(h);
  }
  EXPECT_EQ(end_code(mine), 1u);
  uint32_t code = 0;
  // The 200 ms give a kill that wrongly reached the other node's child time to show.
  EXPECT_EQ(wait_process(theirs, 200), WAIT_TIMEOUT);
  EXPECT_TRUE(get_exit_code_process(theirs, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  terminate_process(theirs, 0);
  end_code(theirs);
  close_process(mine);
  close_process(theirs);

  // Three bytes cannot hold one 4-byte id, yet the call succeeds. Starting got at 99 proves that
  // the zero was written.
  uint32_t one[1], got = 99;
  EXPECT_TRUE(EnumProcesses(one, 3, &got));  // room for none
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(windows_base_name("/opt/bin/meshmgr"), "meshmgr.exe");
  // An existing suffix is kept in its own case and not doubled; the next line drops the mark Linux
  // adds to the path of a deleted program.
  EXPECT_EQ(windows_base_name("/x/Setup.EXE"), "Setup.EXE");
  EXPECT_EQ(windows_base_name("/x/qdccmgr (deleted)"), "qdccmgr.exe");
  char cut[5];
  // Five bytes hold four characters and the terminator; the name is cut and the stored length
  // returned.
  EXPECT_EQ(GetModuleBaseName(current_process(), cut, sizeof cut), 4u);
}

TEST(CommandLine, QuotingRoundTripsThroughTheWords) {
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "-a0"},
      {"C:\\Program Files\\x.exe", "two words", ""},
      {"a\"b", "c\\\"d", "trail\\", "trail space\\ ", "\\\\server\\share"},
      {"tab\there", "new\nline"},
  };
  // Compares words and not text, so the quoting may change as long as parsing undoes it.
  for (const auto& words : cases) {
    const std::string line = quoted_command_line(words);
    EXPECT_EQ(command_line_words(line.c_str()), words) << line;
  }
  EXPECT_EQ(quoted_command_line({"meshmgr", "-a1"}), "meshmgr -a1");
  // Only words that need it are quoted: the final backslash stays single because no quote follows
  // it.
  EXPECT_EQ(quoted_command_line({"a b", "c\"d", "e\\"}), "\"a b\" \"c\\\"d\" e\\");

  const std::string out = instance_dir() + "/cmdline";
  process_handle h = start({"cmdline", out, "with space", "q\"uote"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(end_code(h), 0u);
  close_process(h);
  const std::string line = qdtest::read_file(out);
  EXPECT_EQ(command_line_words(line.c_str()),
            (std::vector<std::string>{child(), "cmdline", out, "with space", "q\"uote"}))
      << line;
}

TEST(WaitMultiple, FirstEndedProcessByIndex) {
  process_handle slow = start({"sleep", "20000"});
  process_handle quick = start({"exit32", "7", "50"});
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(quick, nullptr);
  process_handle both[] = {slow, quick};
  // Relies on the quick child still being in its 50 ms sleep.
  EXPECT_EQ(wait_multiple(2, both, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_multiple(2, both, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(wait_multiple(2, both, INFINITE), WAIT_OBJECT_0 + 1);  // stays signalled
  process_handle only_slow[] = {slow};
  EXPECT_EQ(wait_multiple(1, only_slow, 30), WAIT_TIMEOUT);
  terminate_process(slow, 2);
  EXPECT_EQ(wait_multiple(1, only_slow, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(wait_multiple(0, both, 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  // The null entry fails the whole call, even though the process at index 0 has already ended.
  process_handle with_null[] = {slow, nullptr};
  EXPECT_EQ(wait_multiple(2, with_null, 0), WAIT_FAILED);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  close_process(slow);
  close_process(quick);
}
