// qdtrd as a program: started under the daemon-control test double (a
// report pipe and its stop signal), it turns trace on, reports ready, and at the stop
// rotates the trace files, dumps into the newest and turns trace off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdtr_node.h"
#include "qdwin/node.h"

namespace {

using trace_node::default_row;
using trace_node::exists;
using trace_node::logged;
using trace_node::read_file;
using trace_node::with;
using trace_node::without;

// Runs a program of the build on the node at base; its output into out.
int run(const std::string& base, const std::string& program, const std::vector<std::string>& args,
        std::string* out = nullptr) {
  // Output goes through a file in the node directory, which is overwritten or reused by later
  // runs, so a caller that needs the text takes it through out.
  const std::string file = base + "/run.out";
  const std::string command = qdtest::bin(program);
  const int code = qdtest::run_to_file(command, command, args, file, {"QD_INSTANCE_DIR=" + base});
  if (out) *out = read_file(file);
  return code;
}

// Lines from fd until count came, end of file, or 30 s.
std::vector<std::string> read_lines(int fd, size_t count) {
  // Fewer lines than asked come back at end of file or when time is up, so callers must check the
  // result. One read may also bring more lines than count.
  std::vector<std::string> lines;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    // The short wait lets the loop look at the deadline again; a timeout and an interrupted poll
    // are both simply retried.
    if (poll(&p, 1, 100) <= 0) continue;
    char c[256];
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<size_t>(n));
    // Takes out each complete line and leaves the rest for the next read: after "alive 12\nrea"
    // the line "alive 12" is stored and "rea" stays in buf.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
      lines.push_back(buf.substr(0, nl));
  }
  return lines;
}

// Fixture that owns the started qdtrd and the read end of its report pipe. A test calls start_cc,
// waits for both reports with read_lines, and then calls stop for the exit code.
class Qdtrd : public ::testing::Test {
 protected:
  void SetUp() override { base_ = qdwin::instance_dir(); }
  void TearDown() override {
    // Still positive only when a test ended before stop(), for example at a failed ASSERT.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      qdtest::wait_child(pid_, 10000);
    }
    if (reports_ >= 0) close(reports_);
    run(base_, "qdtrace", {"off"});  // no keeper outlives the test
  }
  // Starts qdtrd -cc on the node at base with a report pipe.
  void start_cc() {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<std::string> env = qdtest::qdcc_double_env(base_ + "/reports");
    env.push_back("QD_INSTANCE_DIR=" + base_);
    // The child learns the number of the pipe's write end from its environment; the descriptor
    // itself is inherited.
    env.push_back("QDCC_READY_FD=" + std::to_string(p[1]));
    pid_ = qdtest::spawn(qdtest::bin("qdtrd"), {"-cc"}, env);
    // The parent must drop its copy of the write end. Otherwise the pipe would never reach end of
    // file when qdtrd dies early, and read_lines would wait its full 30 seconds.
    close(p[1]);
    // Stored before the check below, so TearDown closes it even if the start failed.
    reports_ = p[0];
    ASSERT_GT(pid_, 0);
  }
  int stop() {
    EXPECT_EQ(kill(pid_, QDCC_DOUBLE_STOP_SIGNAL), 0);
    int code = qdtest::wait_child(pid_, 60000);
    // The child has been waited for and its number may be used again, so TearDown must not send it
    // a signal.
    pid_ = -1;
    return code;
  }
  std::string trc(const std::string& name) const { return base_ + "/trc/" + name; }
  std::string log() const { return base_ + "/log/qdlg.log"; }
  void write_trc(const std::string& name, const std::string& text) {
    // Fails harmlessly when the directory is already there, so the result is not looked at.
    mkdir((base_ + "/trc").c_str(), 0700);
    trace_node::write_file(trc(name), text);
  }
  // The reader's listing of the dump, with its exit code checked.
  std::string listing(const std::string& name) {
    std::string out;
    // The reader's exit code 0 also tells a real dump from the short texts that write_trc puts
    // into the files.
    EXPECT_EQ(run(base_, "qdtrfmt", {trc(name)}, &out), 0) << out;
    return out;
  }

  std::string base_;
  pid_t pid_ = -1;
  int reports_ = -1;
};

// Follows a whole run with three file names. The rotation works from the oldest name: qdtr3 is
// deleted, qdtr2 becomes qdtr3, then qdtr1 becomes qdtr2. So "three" is lost, "two" and "one" move
// on, and the dump goes into a new qdtr1.
TEST_F(Qdtrd, UnderDaemonControlReportsReadyThenRotatesDumpsAndTurnsTraceOff) {
  trace_node::write_cluster(base_, default_row());
  write_trc("qdtr1.trc", "one");
  write_trc("qdtr2.trc", "two");
  write_trc("qdtr3.trc", "three");
  start_cc();
  std::vector<std::string> want = {"alive " + std::to_string(pid_),
                                   "ready " + std::to_string(pid_)};
  // qdtrd reports ready only after the command that turns trace on has ended, so records can be
  // written from here on.
  ASSERT_EQ(read_lines(reports_, 2), want);
  // Trace is on: a component's records reach the buffer.
  ASSERT_EQ(run(base_, "qdtrdemo", {"trdtest", "3"}), 0);
  EXPECT_EQ(stop(), 0);

  EXPECT_EQ(read_file(trc("qdtr3.trc")), "two");
  EXPECT_EQ(read_file(trc("qdtr2.trc")), "one");
  EXPECT_NE(listing("qdtr1.trc").find("trdtest: record 3 of 3"), std::string::npos);
  EXPECT_EQ(run(base_, "qdtrace", {"off"}), 23);  // already off
  EXPECT_TRUE(logged(0x5A0005, "qdtr_shutdown entered.", log()));
  EXPECT_TRUE(logged(
      0x5A0005,
      "Issuing " + qdtest::bin("qdtrace") + " dump " + trc("qdtr1.trc") + " to dump the trace.",
      log()));
  EXPECT_TRUE(
      logged(0x5A0005, "Executing " + qdtest::bin("qdtrace") + " off to terminate the WTX", log()));
  EXPECT_TRUE(logged(0x5A0005, "WTX has been terminated and qdtrd is terminating.", log()));
}

TEST_F(Qdtrd, ABlankInTheTracePathQuotesTheDumpFile) {
  // Moves the test to another node directory whose path has a blank; TearDown then turns trace off
  // on that node too.
  base_ += "/node one";
  // The options of default_params reach the trace command as they stand.
  trace_node::write_cluster(
      base_, with(default_row("qdtr1.trc;qdtr2.trc"), "default_params", "'on -l 131072'"));
  write_trc("qdtr1.trc", "one");
  start_cc();
  ASSERT_EQ(read_lines(reports_, 2).size(), 2u);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(read_file(trc("qdtr2.trc")), "one");
  // The listing shows the length given with -l, so the words of default_params were split into
  // separate arguments.
  EXPECT_NE(listing("qdtr1.trc").find("length 131072"), std::string::npos);
  EXPECT_TRUE(logged(0x5A0005, "dump \"" + trc("qdtr1.trc") + "\" to dump the trace.", log()));
}

// With a single name there is nothing to rotate; the old content gives way to the dump, and a file
// that is not in the list stays as it was.
TEST_F(Qdtrd, OneTraceFileNameIsNotRotatedButDumpedInto) {
  trace_node::write_cluster(base_, default_row("only.trc"));
  write_trc("only.trc", "old");
  write_trc("other.trc", "kept");
  start_cc();
  ASSERT_EQ(read_lines(reports_, 2).size(), 2u);
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(listing("only.trc").find("records"), std::string::npos);
  EXPECT_EQ(read_file(trc("other.trc")), "kept");
  EXPECT_EQ(run(base_, "qdtrace", {"off"}), 23);
}

// In the first case the rotation starts at the pair bad/name and qdtr3.trc and returns there, so
// qdtr1 is not moved to another name either, and the dump still goes into it. In the second case
// the newest name itself has no path, and qdtrd exits with 1.
TEST_F(Qdtrd, ANameWithoutAPathStopsTheRotation) {
  struct name_case {
    const char* names;
    int exit_code;  // 1: the newest file has no path, nothing is dumped
  } cases[] = {
      {"qdtr1.trc;bad/name;qdtr3.trc", 0},
      {"bad/name;qdtr2.trc", 1},
      {"qdtr1.trc;;qdtr3.trc;", 0},  // empty names are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    trace_node::write_cluster(base_, default_row(c.names));
    write_trc("qdtr1.trc", "one");
    write_trc("qdtr2.trc", "two");
    write_trc("qdtr3.trc", "three");
    start_cc();
    ASSERT_EQ(read_lines(reports_, 2).size(), 2u);
    EXPECT_EQ(stop(), c.exit_code);
    // The next start_cc overwrites reports_, so this round's pipe has to be closed here.
    close(reports_);
    reports_ = -1;
    // Only the list with empty names is rotated: it counts as two names, so qdtr1 goes straight to
    // qdtr3.
    if (std::string(c.names).find(";;") != std::string::npos) {
      EXPECT_EQ(read_file(trc("qdtr3.trc")), "one");  // rotated as "qdtr1.trc;qdtr3.trc"
    } else {
      EXPECT_EQ(read_file(trc("qdtr3.trc")), "three");
      EXPECT_EQ(read_file(trc("qdtr2.trc")), "two");
    }
    if (c.exit_code == 0) {
      EXPECT_NE(listing("qdtr1.trc").find("records"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(trc("qdtr1.trc")), "one");
    }
    // The exit with 1 comes before the "off" command and leaves trace on, which must not carry
    // over to the next round. After the other cases it is already off, so the code is not checked.
    run(base_, "qdtrace", {"off"});
  }
}

TEST_F(Qdtrd, WithoutDashCcItTurnsTraceOnAndEnds) {
  trace_node::write_cluster(base_, default_row());
  EXPECT_EQ(run(base_, "qdtrd", {}), 0);
  // The trace command gives 0 when it turned trace off and 23 when it was off already, so its exit
  // code serves as the test for the state.
  EXPECT_EQ(run(base_, "qdtrace", {"off"}), 0);  // it was on
}

// Started without the variables of the daemon-control double, so the alive report fails. That
// report comes before the settings are read, and so before trace could be turned on.
TEST_F(Qdtrd, UnderDashCcWithoutDaemonControlItEndsWithOneAndTraceStaysOff) {
  trace_node::write_cluster(base_, default_row());
  EXPECT_EQ(run(base_, "qdtrd", {"-cc"}), 1);
  EXPECT_EQ(run(base_, "qdtrace", {"off"}), 23);
}

// Each case stops the start at a later step. The messages match those of qdtr_init, but qdtrd logs
// them under ids of its own, 0x35A0003 to 0x35A0007.
TEST_F(Qdtrd, StartFailuresEndWithOneAndTheirLogEntry) {
  struct start_case {
    const char* title;
    std::vector<trace_node::cell> row;
    bool table, file;
    unsigned long id;
    std::string text;
  } cases[] = {
      {"no database file", default_row(), true, false, 0x35A0003,
       trace_node::cluster_db(base_) + " data base can't be open"},
      {"no table", default_row(), false, true, 0x35A0004, "qdtr_environment table can't be open"},
      {"no trc_exec_name", without(default_row(), "trc_exec_name"), true, true, 0x35A0005,
       "trc_exec_name field can't be read"},
      {"no default_params", without(default_row(), "default_params"), true, true, 0x35A0006,
       "default_params field can't be read"},
      {"no trcfile_names", without(default_row(), "trcfile_names"), true, true, 0x35A0007,
       "trcfile_names field can't be read"},
      {"no such trace command", with(default_row(), "trc_exec_name", "'no_such_trace_command'"),
       true, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    trace_node::write_cluster(base_, c.row, true, c.table);
    if (!c.file) remove(trace_node::cluster_db(base_).c_str());
    EXPECT_EQ(run(base_, "qdtrd", {}), 1);
    // An id of 0 marks the missing trace command: the settings are read without fault, and qdtrd
    // writes no entry of its own when the run fails.
    if (c.id) {
      EXPECT_TRUE(logged(c.id, c.text, log()));
    }
    // 23 shows that the failed start left trace off.
    EXPECT_EQ(run(base_, "qdtrace", {"off"}), 23);
  }
}

}  // namespace
