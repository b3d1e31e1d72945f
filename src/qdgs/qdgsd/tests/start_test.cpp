// Start-up: the command line, the code level and the handlers that
// end the daemon.
#include <string>
#include <vector>

#include "CodeLevel.h"
#include "GsdStart.h"
#include "PMClient.h"
#include "fake_topology.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "qdgsd_start_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

// Runs ParseCommandLine on the words in a child: its result, or 100 + the
// exit code when the parse ended the process; 50 + flags when they were set.
int Parse(std::vector<const char*> words) {
  // Parsing can end the process and sets global flags, so each command line runs in its own child
  // and leaves the test process unchanged.
  pid_t pid = qdtest::fork_child([&]() {
    words.insert(words.begin(), "qdgsd");
    std::vector<char*> argv;
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    int rc = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    // The 50 is added only if both flags are set, on top of the parser's own result: "-cc foo -x"
    // gives 50 + 2 = 52.
    if (gUnderDaemonControl && gReportReadyPending) rc += 50;
    return rc;
  });
  int rc = qdtest::wait_child(pid, 10000);
  return rc;
}

TEST(CommandLine, OptionsAndTheirEnds) {
  // An option may start with "-" or "/" and its letters may have either case. A plain word ends
  // the parse with 2, so the "-x" after "foo" is never looked at; a lone "-" or "/" gives 3.
  struct Case {
    std::vector<const char*> words;
    int expected;
  } cases[] = {
      {{"-cc"}, 50},      {{"/Cc"}, 50}, {{"-CC"}, 50}, {{"/cC"}, 50},
      {{"foo", "-x"}, 2}, {{"-"}, 3},    {{"/"}, 3},    {{"-cc", "foo", "-x"}, 52},
      {{nullptr}, 1},     {{"-c"}, 1},   {{"-ccc"}, 1}, {{"-x"}, 1},
      {{"-?"}, 1},        {{"-h"}, 1},   {{"-cx"}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    // A std::string must not be built from a null pointer, so the null word is shown as text.
    for (const char* w : c.words) shown += std::string(w ? w : "(null)") + " ";
    EXPECT_EQ(Parse(c.words), c.expected) << shown;
  }
}

TEST(CodeLevel, NamesAndChanges) {
  FrameTrace trace;
  CodeLevel level;
  EXPECT_EQ(level.Level(), kAshmere);
  EXPECT_EQ(level.SetCodeLevel("Ovalis-2.2"), 1);
  EXPECT_EQ(level.Level(), kFernhollow);
  EXPECT_TRUE(trace.has("Setting CodeLevel to kFernhollow, from kAshmere"));
  // An unknown name returns 0 and leaves the level as it was.
  EXPECT_EQ(level.SetCodeLevel("Ovalis-2.4"), 0);
  EXPECT_EQ(level.Level(), kFernhollow);
  EXPECT_TRUE(
      trace.has("Ovalis-2.4 is an invalid code level.  current code level is: kFernhollow"));
  EXPECT_EQ(level.SetCodeLevel("ovalis-2.3"), 0);  // exact comparison
  trace.clear();
  // Assigning the level already held traces nothing; only a real change does.
  level = kFernhollow;
  EXPECT_EQ(trace.text(), "");
  level = kAshmere;
  EXPECT_TRUE(trace.has("Changing codeLevel from kFernhollow to kAshmere"));
  // A value outside the enumeration prints its number before the text.
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << static_cast<ECodeLevel>(7) << " "
               << kNoCodeLevelSet << endl;
  EXPECT_TRUE(trace.has("7 Undefined ECodeLevel kNoCodeLevelSet"));
}

// The console handler's exit code before and after the first topology
// answer, and the stop callback's.
TEST(Handlers, ExitCodesBeforeAndAfterTheTopologyAnswered) {
  struct Case {
    bool connected;
    bool stopCallback;
    int expected;
  } cases[] = {{false, false, 9}, {true, false, 1}, {false, true, 9}, {true, true, 1}};
  for (const Case& c : cases) {
    // Both handlers end the process, so each case needs a child; 100 would mean that the handler
    // returned.
    pid_t pid = qdtest::fork_child([&]() {
      Dispatcher();
      FakeTopology topology;
      if (c.connected) {
        NodeNum n = 0;
        PMClient::Init(&n);
      }
      if (c.stopCallback) {
        DaemonStopCallback();
      } else {
        ConsoleControlHandler(1);
      }
      return 100;
    });
    EXPECT_EQ(qdtest::wait_child(pid, 10000), c.expected) << c.connected << c.stopCallback;
  }
  EXPECT_NE(
      ProductLog().find("QDGS Daemon:  Not yet connected to tovik, received fatal signal (6)."),
      std::string::npos);
  EXPECT_NE(ProductLog().find("QDPL_EXCEPTION_DISABLE CTRLC CALL FAILED with rc = "),
            std::string::npos);
}

TEST(Handlers, ReadinessIsReportedOnceWhenAsked) {
  // Static, so the lambda can count without a capture.
  static int reports = 0;
  qdtest::scoped_os os(qdgsd_start_os, qdgsd_start_reset_os);
  os->serviceReady = []() -> qdcc_rc {
    ++reports;
    return 0;
  };
  ReportReadyIfPending();
  EXPECT_EQ(reports, 0);
  // The first call reports and clears the flag, so the second finds nothing pending.
  gReportReadyPending = 1;
  ReportReadyIfPending();
  ReportReadyIfPending();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(gReportReadyPending, 0);
}

}  // namespace
