// The trace command and the reader as programs: words, options, exit codes
// and messages, run with the name daemon control gives the command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "trace_reader.h"

namespace {

// Runs the built qdtrace and qdtrfmt as processes and checks their exit codes, their messages and
// the dumps they leave. run_as sends the output of a run to a file and reads it back into a
// result; dump_listing dumps the live buffer and decodes it with the trace reader. The buffer
// outlives the qdtrace process that turned it on, so a test is a sequence of commands on one
// buffer, and the fixture turns trace off afterwards.
struct result {
  int code;
  std::string out;  // standard output and error together
};

// Runs a program of the build with the given argv[0], output to a file.
result run_as(const std::string& name, const std::string& argv0,
              const std::vector<std::string>& args) {
  // Each run writes to this same file, so the text is copied into the result before another run
  // starts.
  const std::string out = qdwin::instance_dir() + "/out.txt";
  result r;
  r.code = qdtest::run_to_file(qdtest::bin(name), argv0, args, out);
  r.out = qdtest::read_file(out);
  return r;
}

result qdtrace(const std::vector<std::string>& args) {
  return run_as("qdtrace", "qdtrc.exe", args);
}
result qdtrfmt(const std::vector<std::string>& args) { return run_as("qdtrfmt", "qdtrfmt", args); }

std::string path_of(const std::string& name) { return qdwin::instance_dir() + "/" + name; }

// EXPECT is used because ASSERT does not compile in a function that returns a value; after a
// failure the caller still gets a listing, perhaps an empty one. The dump file stays in the
// instance directory and can be read again by name.
trace_cmd::trace_listing dump_listing(const std::string& name = "cmd.dump") {
  trace_cmd::trace_listing l;
  std::vector<uint8_t> img;
  std::string err;
  EXPECT_EQ(qdtrace({"dump", path_of(name)}).code, 0);
  EXPECT_TRUE(trace_cmd::load_file(path_of(name), img, err)) << err;
  EXPECT_TRUE(trace_cmd::read_trace(img, l, err)) << err;
  return l;
}

class TraceCommand : public ::testing::Test {
 protected:
  // No keeper outlives its test.
  void TearDown() override {
    // The keeper's process number is taken from a dump's header, so the dump has to come before
    // "off". Where the dump fails, because trace is already off or the buffer is native or file
    // only, keeper stays -1 and just "off" is run.
    std::string p = path_of("teardown.dump");
    int32_t keeper = -1;
    if (qdtrace({"dump", p}).code == 0) {
      std::vector<uint8_t> img;
      std::string err;
      trace_cmd::trace_listing l;
      if (trace_cmd::load_file(p, img, err)) {
        trace_cmd::read_trace(img, l, err);
        keeper = l.header.keeper_pid;
      }
    }
    qdtrace({"off"});
    // After "off" the keeper gets time to end by itself before it is killed. The test for keeper >
    // 0 is essential: kill with -1 would signal every process this user may signal.
    if (keeper > 0 && !qdtest::wait_until([&] { return !qdwin::process_alive(keeper); }, 10000))
      kill(keeper, SIGKILL);
  }
};

TEST_F(TraceCommand, BadCommandLinesExitWith2) {
  // Among the rows, 300 is above the highest event 255, 5-2 runs backward, -x stops at mask 3,
  // 99999999999 does not fit in 32 bits, and "chg" refuses -l because only "on" takes it.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"on", "-k", "9=1"},
      {"on", "-k", "1=300"},
      {"on", "-k", "1=5-2"},
      {"on", "-k", "1"},
      {"on", "-x", "4=1"},
      {"on", "-m"},
      {"on", "-l"},
      {"on", "-l", "12x"},
      {"on", "-p", "99999999999"},
      {"on", "-f", ""},
      {"chg", "-l", "65536"},
      {"dump"},
      {"dump", "a", "b"},
      {"off", "now"},
      {"clear", "-s"},
  };
  for (const auto& args : cases) {
    result r = qdtrace(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined;
    EXPECT_NE(r.out.find("usage: qdtrace"), std::string::npos) << joined;
  }
  // Nothing was turned on by any of them.
  EXPECT_EQ(qdtrace({"off"}).code, 23);
}

TEST_F(TraceCommand, FailuresGiveTheTraceErrorNumber) {
  result r = qdtrace({"off"});
  EXPECT_EQ(r.code, 23);
  EXPECT_NE(r.out.find("no trace buffer is on"), std::string::npos) << r.out;
  EXPECT_EQ(qdtrace({"clear"}).code, 23);
  EXPECT_EQ(qdtrace({"chg"}).code, 23);
  EXPECT_EQ(qdtrace({"dump", path_of("x")}).code, 23);
  // One byte under the smallest area. The command line itself is well formed, so the refusal comes
  // from trcOn as 36 and not from usage as 2.
  r = qdtrace({"on", "-l", "65535"});
  EXPECT_EQ(r.code, 36);
  EXPECT_NE(r.out.find("invalid request"), std::string::npos) << r.out;
  // The keeper program is present in this run, so 23 from "on" gets the general message. The case
  // below uses an empty bin directory to get the message about the keeper.
  r = qdtrace({"on", "-f", path_of("no/such/dir/t.trc")});
  EXPECT_EQ(r.code, 23);
  EXPECT_NE(r.out.find("no trace buffer is on"), std::string::npos) << r.out;
  // An installation without the keeper: the message names it.
  const std::string install = path_of("nokeeper");
  ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((install + "/bin").c_str(), 0755), 0);
  const std::string out = path_of("nokeeper.out");
  EXPECT_EQ(qdtest::run_to_file(qdtest::bin("qdtrace"), "qdtrc", {"on"}, out, {"QD_INSTALL_DIR=" + install}), 23);
  EXPECT_NE(qdtest::read_file(out).find("the trace keeper " + install + "/bin/qdtrcd was not found"),
            std::string::npos)
      << qdtest::read_file(out);
}

TEST_F(TraceCommand, OnChangeClearDumpOff) {
  ASSERT_EQ(qdtrace({"on", "-l", "200000", "-D", "500", "-k", "1=30-34,11", "-d", "7"}).code, 0);
  // The refused second "on" changes nothing: the dump below still shows the first one's length,
  // data limit and countdown.
  result again = qdtrace({"on"});
  EXPECT_EQ(again.code, 16);
  EXPECT_NE(again.out.find("already on"), std::string::npos) << again.out;
  auto l = dump_listing();
  // 200000 is rounded down to a multiple of 65536: 3 * 65536 = 196608.
  EXPECT_EQ(l.header.length, 196608u);
  EXPECT_EQ(l.header.max_data, 500);
  EXPECT_EQ(l.header.countdown, 7);
  // Narrowing mask 1 gives 2 levels; once all masks are full again, after the "chg" below, the
  // number is 0.
  EXPECT_EQ(l.header.mask_levels, 2u);
  // Event n is bit n % 8 of byte n / 8, so the range 30-34 is split between bytes 3 and 4.
  EXPECT_EQ(l.header.masks[1][4], 0x07);  // 32, 33, 34
  EXPECT_EQ(l.header.masks[1][3], 0xC0);  // 30, 31
  EXPECT_EQ(l.header.masks[1][1], 0x08);  // 11

  ASSERT_EQ(qdtrace({"chg", "-p", "5", "-t", "6", "-c", "7", "-v", "0x80", "-D", "99999"}).code, 0);
  l = dump_listing();
  EXPECT_EQ(l.header.pid_filter, 5);
  EXPECT_EQ(l.header.tid_filter, 6);
  EXPECT_EQ(l.header.cpid_filter, 7);
  EXPECT_EQ(l.header.value_filter, 0x80u);
  EXPECT_EQ(l.header.max_data, 65507);  // clamped
  EXPECT_EQ(l.header.mask_levels, 0u);  // chg's masks are all again

  EXPECT_EQ(qdtrace({"clear"}).code, 0);
  result fmt = qdtrfmt({path_of("cmd.dump")});
  EXPECT_EQ(fmt.code, 0) << fmt.out;
  EXPECT_NE(fmt.out.find("length 196608"), std::string::npos) << fmt.out;
  EXPECT_NE(fmt.out.find("records: 0"), std::string::npos) << fmt.out;
  EXPECT_EQ(qdtrace({"off"}).code, 0);
  EXPECT_EQ(qdtrace({"off"}).code, 23);
}

TEST_F(TraceCommand, FailedDumpLeavesAnExistingFileAlone) {
  ASSERT_EQ(qdtrace({"on", "-f", path_of("t.trc")}).code, 0);
  std::string target = path_of("keep.dump");
  { std::ofstream(target) << "precious"; }
  // The dump fails after its temporary file has been created, so this run tests the removal of
  // that file as well as the untouched target.
  result r = qdtrace({"dump", target});
  EXPECT_EQ(r.code, 36);  // a file-mode buffer has no memory to dump
  EXPECT_EQ(qdtest::read_file(target), "precious");
  DIR* d = opendir(qdwin::instance_dir().c_str());
  ASSERT_NE(d, nullptr);
  // Temporary names are "keep.dump." and six more characters. The ten characters compared include
  // the second dot, so keep.dump itself is not counted.
  int leftovers = 0;
  while (dirent* e = readdir(d)) leftovers += std::strncmp(e->d_name, "keep.dump.", 10) == 0;
  closedir(d);
  EXPECT_EQ(leftovers, 0);
  // The trace file itself reads back.
  result fmt = qdtrfmt({"--check", path_of("t.trc")});
  EXPECT_EQ(fmt.code, 0) << fmt.out;
  // Only the file bit is set, since -f was given without -m.
  EXPECT_NE(fmt.out.find("flags 0x2 (file)"), std::string::npos) << fmt.out;
}

TEST_F(TraceCommand, NativeBufferRefusesDumpAndClear) {
  ASSERT_EQ(qdtrace({"on", "-n"}).code, 0);
  // Dump and clear have no record area to work on here and give 36, while "off" still works.
  EXPECT_EQ(qdtrace({"dump", path_of("n.dump")}).code, 36);
  EXPECT_EQ(qdtrace({"clear"}).code, 36);
  EXPECT_EQ(qdtrace({"off"}).code, 0);
}

TEST_F(TraceCommand, ReaderExitCodes) {
  ASSERT_EQ(qdtrace({"on", "-l", "65536"}).code, 0);
  std::string good = path_of("good.dump");
  ASSERT_EQ(qdtrace({"dump", good}).code, 0);
  result r = qdtrfmt({"--check", good});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("check: forward and backward walks agree"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("header: @TRACE@ 1.00 NT 4.0 80x86"), std::string::npos) << r.out;

  std::string bad = path_of("bad.dump");
  std::string img = qdtest::read_file(good);
  // The record area starts after a header of 3008 bytes. An empty area begins with an 8-byte
  // record made of just its two length words; this changes the low byte of the first from 8 to 5,
  // so the two no longer agree.
  img[3008] = 5;  // the empty first record's length
  { std::ofstream(bad, std::ios::binary) << img; }
  r = qdtrfmt({bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("inconsistent trace: bad length 5"), std::string::npos) << r.out;

  // A file that cannot be read and a bad command line give 2; 1 is kept for a file that was read
  // but is inconsistent.
  EXPECT_EQ(qdtrfmt({path_of("missing")}).code, 2);
  EXPECT_EQ(qdtrfmt({}).code, 2);
  EXPECT_EQ(qdtrfmt({"--bogus", good}).code, 2);
  // Several files: the worst outcome counts.
  EXPECT_EQ(qdtrfmt({good, bad}).code, 1);
}

}  // namespace
