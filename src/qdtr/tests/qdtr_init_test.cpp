// Trace settings from qdtr_environment (the trace key and the trace
// command's path) and the runs of the trace command.
#include "qdtr_init.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qdcf.h"
#include "qdpl.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdtr_init_os.h"
#include "qdtr_node.h"
#include "qdwin/node.h"

namespace {

using trace_node::cell;
using trace_node::default_row;
using trace_node::logged;
using trace_node::with;
using trace_node::without;

// Fixture for the settings read. Each test begins with QDTRCKEY holding a marker value, so a test
// can tell a key that was left alone from one that was set. The os_ member gives access to the
// table of platform calls, where a test can put a failing replacement.
class TraceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = qdwin::instance_dir();
    setenv("QDTRCKEY", "untouched", 1);
  }
  void TearDown() override {
    // The environment belongs to the process and outlasts the test, so both variables are taken
    // out for the next one.
    unsetenv("QDTRCKEY");
    unsetenv("QDTR_CHILD_EXIT");
  }
  static std::string key() {
    const char* k = getenv("QDTRCKEY");
    // The text "<unset>" keeps a missing variable apart from an empty one, and avoids building a
    // string from null.
    return k ? k : "<unset>";
  }
  // Asks configuration access for the node's own name of a key, so the expected value follows the
  // node instead of being written out here. The handed-out string is copied before it is freed. A
  // failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  static std::string object_name(const char* name) {
    char* out = nullptr;
    EXPECT_EQ(qdcf_get_name(qdcf_name_trc_key, name, &out), 0u);
    std::string s = out ? out : "";
    qdpl_free(out);
    return s;
  }
  qdtest::scoped_os<qdtr_init_os_calls> os_{qdtr_init_os, qdtr_init_reset_os};
  std::string base_;
};

// One round for each value of private_trace_buffer: false and unknown must give envkey as it
// stands, true the kernel-object name.
TEST_F(TraceSettings, InitSetsTheKeyAsPrivateTraceBufferSays) {
  struct key_case {
    const char* literal;
    std::string want;
  } cases[] = {
      {"FALSE", "MVXTRC"},
      {"UNKNOWN", "MVXTRC"},  // read as false
      {"TRUE", object_name("MVXTRC")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    trace_node::write_cluster(base_, with(default_row(), "private_trace_buffer", c.literal));
    // Without this reset the UNKNOWN round would find MVXTRC left by the FALSE round and pass even
    // if qdtr_init set nothing.
    setenv("QDTRCKEY", "untouched", 1);
    EXPECT_EQ(qdtr_init(), 0u);
    EXPECT_EQ(key(), c.want);
  }
  // Shows that the TRUE round can fail: were both names equal, it could not tell the two branches
  // apart.
  EXPECT_NE(object_name("MVXTRC"), "MVXTRC");
}

TEST_F(TraceSettings, ExecNameGivesTheProgramOfTheInstallation) {
  trace_node::write_cluster(base_, default_row());
  char* path = nullptr;
  ASSERT_EQ(qdtr_init_exec_name(path), 0u);
  // Must stop the test here, since the next line builds a string from the pointer.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), qdwin::program_path("qdtrace"));
  qdpl_free(path);
}

// Breaks one step of the read per case and checks the status, the log entry and that neither
// output was touched: path stays null and QDTRCKEY keeps its marker.
TEST_F(TraceSettings, UnreadableSettingsFailLogTheStepAndKeepTheKey) {
  struct failure_case {
    const char* title;
    std::vector<cell> row;
    // What the cluster database has in this case: a row in the table, the table itself, and the
    // database file.
    bool rows, table, file;
    unsigned long log_id;
    std::string log_text;
  } cases[] = {
      {"no database file", default_row(), true, true, false, 0x35A0000,
       trace_node::cluster_db(base_) + " data base can't be open"},
      {"no table", default_row(), true, false, true, 0x35A0001,
       "qdtr_environment table can't be open"},
      {"no row", default_row(), false, true, true, 0x35A0008, "envkey field can't be read"},
      {"no envkey", without(default_row(), "envkey"), true, true, true, 0x35A0008,
       "envkey field can't be read"},
      {"integer envkey", with(default_row(), "envkey", "7"), true, true, true, 0x35A0008,
       "envkey field can't be read"},
      {"no trc_exec_name", without(default_row(), "trc_exec_name"), true, true, true, 0x35A0009,
       "trc_exec_name field can't be read"},
      {"no private_trace_buffer", without(default_row(), "private_trace_buffer"), true, true, true,
       0x35A000A, "private_trace_buffer field can't be read"},
      {"text private_trace_buffer", with(default_row(), "private_trace_buffer", "'yes'"), true,
       true, true, 0x35A000A, "private_trace_buffer field can't be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    trace_node::write_cluster(base_, c.row, c.rows, c.table);
    // The database is written first and only its file removed, so its path can still be looked up.
    // The failure then comes from opening it, not from configuration access as in the next test.
    if (!c.file) remove(trace_node::cluster_db(base_).c_str());
    char* path = nullptr;
    EXPECT_EQ(qdtr_init_exec_name(path), QDTR_RC_SETTINGS);
    EXPECT_EQ(path, nullptr);
    // qdtr_init must fail in the same way as the call that also asks for the path; the log is
    // searched after both calls.
    EXPECT_EQ(qdtr_init(), QDTR_RC_SETTINGS);
    EXPECT_TRUE(logged(c.log_id, c.log_text));
    EXPECT_EQ(key(), "untouched");
  }
}

// Goes through failures after or outside the reading of columns, in the order of the work: finding
// the database, naming the key, setting the key, naming the program.
TEST_F(TraceSettings, KeyAndPathFailuresGiveTheirCodes) {
  // Without a meta database, configuration access's own code.
  EXPECT_EQ(qdtr_init(), 0x20030022u);
  EXPECT_EQ(key(), "untouched");
  // An empty key has no kernel-object name.
  trace_node::write_cluster(
      base_, with(with(default_row(), "envkey", "''"), "private_trace_buffer", "TRUE"));
  // This code is handed through from configuration access; it has the same number as
  // QDTR_RC_INVALID, but no command line is involved.
  EXPECT_EQ(qdtr_init(), 0x20000000u);
  EXPECT_EQ(key(), "untouched");
  // The environment refuses the key.
  trace_node::write_cluster(base_, default_row());
  // The table holds plain function pointers, so a replacement lambda must not capture. It keeps
  // setenv's contract: -1 with errno set.
  os_->set_env = [](const char*, const char*) {
    errno = ENOMEM;
    return -1;
  };
  EXPECT_EQ(qdtr_init(), QDTR_RC_SETTINGS);
  // The real setenv has to be back before the last step, which expects the key to be set.
  os_.reset();
  // A program name that leaves the bin directory.
  trace_node::write_cluster(base_, with(default_row(), "trc_exec_name", "'../qdtrace'"));
  char* path = nullptr;
  EXPECT_EQ(qdtr_init_exec_name(path), 0x20000000u);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(key(), "MVXTRC");  // the key was set before the path failed
}

// Runs a small child program in place of the trace command; the child records the arguments it
// got, which shows how the command line was split into words.
class TraceCommandRun : public TraceSettings {
 protected:
  // Gives the arguments recorded since the last call, one per line, and removes the file. The
  // child appends, so without the removal a second run would show the words of the first as well.
  std::vector<std::string> args() {
    std::vector<std::string> lines;
    std::string text = trace_node::read_file(base_ + "/args.txt");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    remove((base_ + "/args.txt").c_str());
    return lines;
  }
  std::string child_ = qdtest::test_bin("qdtr_args_child");
};

TEST_F(TraceCommandRun, RunsTheProgramWithTheWordsAndGivesItsExitCode) {
  // Reaches the child through the inherited environment.
  setenv("QDTR_CHILD_EXIT", "7", 1);
  uint32_t code = 0;
  // The quoted part arrives as one argument with its blank kept and its quotes gone, so the child
  // sees three words after the program name.
  ASSERT_EQ(qdtr_process_new(child_.c_str(), "dump \"/a dir/t.trc\" -x", code), 0u);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(args(), (std::vector<std::string>{"dump", "/a dir/t.trc", "-x"}));
  unsetenv("QDTR_CHILD_EXIT");
  // With the variable unset the child exits with 0, so code must change from 7 to 0; this also
  // covers a run with creation flags.
  ASSERT_EQ(qdtr_run_command(child_.c_str(), "off", qdwin::DETACHED_PROCESS, code), 0u);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(args(), std::vector<std::string>{"off"});
}

TEST_F(TraceCommandRun, TheCommandLineHoldsAtMost1023Characters) {
  // "qdtrc.exe " and the parameters: 10 + 1013 fit, 10 + 1014 do not.
  uint32_t code = 99;
  std::string fits(1013, 'p');
  ASSERT_EQ(qdtr_process_new(child_.c_str(), fits.c_str(), code), 0u);
  EXPECT_EQ(args(), std::vector<std::string>{fits});
  // The run above stored the child's 0, so the marker is set again to show that the refused call
  // leaves code alone.
  code = 99;
  std::string too_long(1014, 'p');
  EXPECT_EQ(qdtr_process_new(child_.c_str(), too_long.c_str(), code), QDTR_RC_INVALID);
  EXPECT_EQ(code, 99u);
  // args() removed the file after the first run, so its absence shows that no child was started.
  EXPECT_FALSE(trace_node::exists(base_ + "/args.txt"));
  EXPECT_EQ(qdtr_process_new(nullptr, "off", code), QDTR_RC_INVALID);
  EXPECT_EQ(qdtr_process_new(child_.c_str(), nullptr, code), QDTR_RC_INVALID);
}

// Covers failures before the child runs and after it was started; each must give the same status
// and leave code at 99.
TEST_F(TraceCommandRun, FailuresToRunGive2009000CAndNoExitCode) {
  struct run_case {
    const char* title;
    std::string program;
    // Puts a failing call into the table; null where the program name alone makes the start fail.
    void (*inject)(qdtr_init_os_calls&);
  } cases[] = {
      {"missing program", base_ + "/no-such-program", nullptr},
      {"quote in the name", base_ + "/a\"b", nullptr},
      {"empty name", "", nullptr},
      {"wait fails", child_,
       [](qdtr_init_os_calls& c) {
         c.wait_process = [](qdwin::process_handle, long) -> uint32_t {
           return qdwin::WAIT_FAILED;
         };
       }},
      {"exit code fails", child_,
       [](qdtr_init_os_calls& c) {
         c.get_exit_code = [](qdwin::process_handle h, uint32_t*) {
           // Waits for the real child before reporting failure, so it has ended when the case
           // does.
           qdwin::wait_process(h, -1);
           return false;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Made anew in each round, so a call replaced for one case does not reach the next.
    qdtest::scoped_os os(qdtr_init_os, qdtr_init_reset_os);
    if (c.inject) c.inject(*os);
    uint32_t code = 99;
    EXPECT_EQ(qdtr_process_new(c.program.c_str(), "on", code), QDTR_RC_PROCESS);
    EXPECT_EQ(code, 99u);
  }
}

}  // namespace
