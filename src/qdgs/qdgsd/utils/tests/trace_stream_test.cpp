// Trace stream: line form of every level, function entry/exit lines, line
// splitting, query capture, log rotation and write failures.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "Identifiers.h"
#include "gtest/gtest.h"
#include "qdgsd_utils_os.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdtest_seam.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "trace_capture.h"

namespace {

// Drives the global trace stream and checks what reaches the log, the query string and the product
// log. A line is gathered piece by piece and leaves at endl, if its level is in the global mask;
// it then goes to a capture stream, to the opened log file or, before that is opened, to standard
// output. Level, function name, line count, queued jobs and query buffer are all shared global
// state, so the tests reset them through TraceCapture or the log file fixture. A log switch only
// queues its opening dump, and the tests run the job queue to see it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class TraceStreamTest : public ::testing::Test {
 protected:
  // Fixes the time used for stamps, so Stamp() gives the same text when the expected string is
  // built as when the line was written.
  void SetUp() override { DelayedJob::SetStampTime(1700000000); }
};

TEST_F(TraceStreamTest, LineFormOfEachLevel) {
  // Only levels containing TRACE_FYI or TRACE_WEIRD bring a stamp, also when combined with another
  // level. A level outside the global mask writes nothing, which under TRACE_NONE goes for
  // TRACE_EMERG too. The bit 0x800 has no name, so its line begins directly with the colon.
  struct Case {
    TraceLevel global;
    TraceLevel line;
    const char* expected;  // "" when nothing is written; "@" stands for the stamp
  } cases[] = {
      {kDefaultTraceLevel, TRACE_FYI, "@ TRACE_FYI : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_WEIRD, "@ TRACE_WEIRD : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_ERROR, " TRACE_ERROR : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_EMERG, " TRACE_EMERG : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_WARNING, " TRACE_WARNING : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_FSM, " TRACE_FSM : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_FSM_FYI, " TRACE_FSM_FYI : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_DEBUG, ""},
      {kDefaultTraceLevel, TRACE_BLOCK, ""},
      {kDefaultTraceLevel, TRACE_EVENT, ""},
      {kDefaultTraceLevel, TRACE_MEMORY, ""},
      {kDefaultTraceLevel, TRACE_CALLBACK, ""},
      {kDefaultTraceLevel, TRACE_DEBUG2, ""},
      {kDefaultTraceLevel, TRACE_DEBUG3, ""},
      {kDefaultTraceLevel, static_cast<TraceLevel>(0x800), ""},
      {static_cast<TraceLevel>(0x800), static_cast<TraceLevel>(0x800), " : in main: abc\n"},
      {static_cast<TraceLevel>(0xFFFF), TRACE_DEBUG, " TRACE_DEBUG : in main: abc\n"},
      {static_cast<TraceLevel>(0xFFFF), TRACE_DEBUG3, " TRACE_DEBUG3 : in main: abc\n"},
      {static_cast<TraceLevel>(0xFFFF), TRACE_CALLBACK, " TRACE_CALLBACK : in main: abc\n"},
      {kDefaultTraceLevel, TRACE_ERROR | TRACE_FYI, "@ TRACE_ERROR TRACE_FYI : in main: abc\n"},
      {TRACE_NONE, TRACE_EMERG, ""},
  };
  for (const Case& c : cases) {
    TraceCapture cap(c.global);
    // The counter is compared with its value before the write; a suppressed line must not count,
    // or the log would switch too early.
    int32_t before = TraceLogLinesInFile();
    gTraceStream << TRACE_LOCATION << c.line << "abc" << endl;
    std::string expected = c.expected;
    if (!expected.empty() && expected[0] == '@') expected = Stamp() + expected.substr(1);
    EXPECT_EQ(cap.text(), expected) << std::hex << c.line;
    EXPECT_EQ(TraceLogLinesInFile(), before + (expected.empty() ? 0 : 1));
  }
}

TEST_F(TraceStreamTest, StampIsTheDispatcherTimeNotTheWritingMoment) {
  TraceCapture cap;
  DelayedJob::SetStampTime(0);
  gTraceStream << TRACE_FYI << "x" << endl;
  EXPECT_EQ(Stamp().size(), 15u);
  EXPECT_EQ(cap.text().substr(0, 15), std::string(TimeClass::DateString(&currentStampTime)));
}

TEST_F(TraceStreamTest, ValuesOfEveryType) {
  TraceCapture cap;
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int, and the
  // literal would pick the overload for a wider type. A null void pointer prints as 0x0, a null
  // char pointer as (null).
  gTraceStream << TRACE_ERROR << static_cast<short>(-5) << "|" << static_cast<unsigned short>(65535)
               << "|" << -2147483647 - 1 << "|" << 4294967295u << "|" << -9000000000L << "|"
               << 18446744073709551615UL << "|" << 'c' << "|" << static_cast<const void*>(nullptr)
               << "|" << static_cast<const void*>(reinterpret_cast<void*>(0xabc)) << "|"
               << static_cast<const char*>(nullptr) << endl;
  EXPECT_EQ(cap.text(),
            " TRACE_ERROR : in main: -5|65535|-2147483648|4294967295|-9000000000|"
            "18446744073709551615|c|0x0|0xabc|(null)\n");
}

TEST_F(TraceStreamTest, LevelNamesPrinterAndHaAssert) {
  TraceCapture cap;
  gTraceStream << TRACE_ERROR << TraceLevelNames{TRACE_ERROR} << "/"
               << TraceLevelNames{kDefaultTraceLevel} << "/" << TraceLevelNames{TRACE_NONE} << endl;
  EXPECT_EQ(cap.text(),
            " TRACE_ERROR : in main:  TRACE_ERROR :/ TRACE_EMERG TRACE_ERROR TRACE_WEIRD "
            "TRACE_WARNING TRACE_FYI TRACE_FSM TRACE_FSM_FYI :/ :\n");
  cap.clear();
  // Sets a level without ending a line, so that the assertion line, written at TRACE_EMERG, has
  // something to restore. ha_assert reports and returns; it does not test the expression, which it
  // gets as text.
  gTraceStream << TRACE_FYI;
  ha_assert("x > 0", "file.cpp", 12, "Jan  1 2000", "%I%");
  EXPECT_EQ(cap.text(), " TRACE_EMERG : in main: Failed assertion: x > 0.\n");
  EXPECT_EQ(gTraceStream.Location().line, 12);
  EXPECT_STREQ(gTraceStream.Location().version, "Jan  1 2000");
  TraceLevel level;
  gTraceStream.GetLevel(level);
  EXPECT_EQ(level, TRACE_FYI);  // the caller's level survives
}

TEST_F(TraceStreamTest, FunctionEntryAndExitLines) {
  TraceCapture cap(kDefaultTraceLevel | TRACE_BLOCK);
  {
    // Each open FunctionTrace indents its entry and exit lines by one space more and lends its
    // name to the lines written meanwhile. When G() ends, the prefix falls back to F(), and after
    // F() to main. Ordinary lines are not indented.
    FunctionTrace f(TRACE_BLOCK, "F()");
    gTraceStream << TRACE_FYI << "abc" << endl;
    {
      FunctionTrace g(TRACE_BLOCK, "G()");
      gTraceStream << TRACE_ERROR << "inner" << endl;
    }
    gTraceStream << TRACE_ERROR << "back" << endl;
  }
  gTraceStream << TRACE_ERROR << "out" << endl;
  EXPECT_EQ(cap.text(), "Entering: F()\n" + Stamp() + " TRACE_FYI : in F(): abc\n" +
                            " Entering: G()\n TRACE_ERROR : in G(): inner\n Exiting:  G()\n"
                            " TRACE_ERROR : in F(): back\nExiting:  F()\n"
                            " TRACE_ERROR : in main: out\n");
}

TEST_F(TraceStreamTest, FunctionLinesFollowTheirLevel) {
  {
    TraceCapture cap;  // TRACE_BLOCK off: no entry/exit lines, the name still prefixes
    {
      FunctionTrace f(TRACE_BLOCK, "F()");
      gTraceStream << TRACE_ERROR << "x" << endl;
    }
    EXPECT_EQ(cap.text(), " TRACE_ERROR : in F(): x\n");
  }
  {
    TraceCapture cap;  // an FYI function: stamped, no prefix
    { FunctionTrace f(TRACE_FYI, "H()"); }
    EXPECT_EQ(cap.text(), Stamp() + "Entering: H()\n" + Stamp() + "Exiting:  H()\n");
  }
}

TEST_F(TraceStreamTest, RecursionIsReportedAndIndentStopsAt80) {
  TraceCapture cap(kDefaultTraceLevel | TRACE_BLOCK);
  // Both traces get the same pointer. The recursion notice follows the inner entry line, carries a
  // stamp and appears once, although neither entry line is stamped.
  static const char* const kName = "R()";
  {
    FunctionTrace outer(TRACE_BLOCK, kName);
    FunctionTrace inner(TRACE_BLOCK, kName);
  }
  EXPECT_EQ(cap.text(), "Entering: R()\n Entering: R()\n" + Stamp() +
                            "Recursive call to R()\n Exiting:  R()\nExiting:  R()\n");
  cap.clear();
  std::vector<std::string> names;
  // All names are stored before the first c_str() is taken, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (int i = 0; i < 90; ++i) names.push_back("N" + std::to_string(i));
  {
    // The traces live on the heap and are popped from the back, so they end in reverse order as
    // nested calls do; the vector's own destructor gives no such promise.
    std::vector<std::unique_ptr<FunctionTrace>> stack;
    for (auto& n : names) stack.push_back(std::make_unique<FunctionTrace>(TRACE_BLOCK, n.c_str()));
    while (!stack.empty()) stack.pop_back();
  }
  auto lines = Lines(cap.text());
  ASSERT_EQ(lines.size(), 180u);
  EXPECT_EQ(lines[80], std::string(80, ' ') + "Entering: N80");
  EXPECT_EQ(lines[89], std::string(80, ' ') + "Entering: N89");
  EXPECT_EQ(lines[79], std::string(79, ' ') + "Entering: N79");
  EXPECT_EQ(lines[90], std::string(80, ' ') + "Exiting:  N89");
  EXPECT_EQ(lines[179], "Exiting:  N0");
}

TEST_F(TraceStreamTest, LongLinesAreSplitAndOverlongTextIsCut) {
  TraceCapture cap;
  std::string chunk(70, 'x');
  // 7000 characters arrive in pieces of 70 with a single endl at the end, more than one buffer
  // holds, so the stream has to end lines on its own. Each resulting line must repeat the prefix.
  for (int i = 0; i < 100; ++i) gTraceStream << TRACE_ERROR << chunk.c_str();
  gTraceStream << endl;
  auto lines = Lines(cap.text());
  ASSERT_GE(lines.size(), 2u);
  std::string prefix = " TRACE_ERROR : in main: ";
  size_t total = 0;
  for (auto& l : lines) {
    ASSERT_EQ(l.compare(0, prefix.size(), prefix), 0) << l.substr(0, 40);
    EXPECT_LT(l.size() - prefix.size(), 4000u);
    total += l.size() - prefix.size();
  }
  EXPECT_EQ(total, 7000u);  // nothing lost by the split

  cap.clear();
  std::string huge(10000, 'y');
  gTraceStream << TRACE_ERROR << huge.c_str() << "tail" << endl;
  lines = Lines(cap.text());
  ASSERT_EQ(lines.size(), 2u);  // the full buffer is ended before "tail"
  // The entry is cut to the buffer, newline included, and marked.
  const std::string mark = " [cut]";
  // The line has 4095 characters before its newline: 24 of prefix, 4065 of text and 6 of mark.
  EXPECT_EQ(lines[0], prefix + std::string(kTraceLineBufferSize - 1 - prefix.size() - mark.size(),
                                           'y') + mark);
  EXPECT_EQ(lines[1], prefix + "tail");
  EXPECT_EQ(TraceLargestLine(), kTraceLineBufferSize - 1);
}

// An entry of 4096 bytes with its newline is written whole; one byte more
// and it is cut to 4096 bytes, marked and counted; a stamped entry too.
TEST_F(TraceStreamTest, EntriesAreAtMostTheLineBufferLong) {
  TraceCapture cap;
  const std::string prefix = " TRACE_ERROR : in main: ";
  // Room for text once the newline and the 24 characters of prefix are taken off: 4096 - 1 - 24 =
  // 4071.
  const size_t text = kTraceLineBufferSize - 1 - prefix.size();
  // Later checks are relative to this value, so cuts counted earlier do not matter.
  const uint32_t cut = TraceCutLines();
  gTraceStream << TRACE_ERROR << std::string(text, 'a').c_str() << endl;
  EXPECT_EQ(cap.text(), prefix + std::string(text, 'a') + "\n");
  EXPECT_EQ(cap.text().size(), static_cast<size_t>(kTraceLineBufferSize));
  EXPECT_EQ(TraceCutLines(), cut);

  cap.clear();
  gTraceStream << TRACE_ERROR << std::string(text + 1, 'b').c_str() << endl;
  EXPECT_EQ(cap.text().size(), static_cast<size_t>(kTraceLineBufferSize));
  // One character too many costs six of text: 4065 remain, as the mark needs its own room inside
  // the 4096 bytes.
  EXPECT_EQ(cap.text(), prefix + std::string(text - 6, 'b') + " [cut]\n");
  EXPECT_EQ(TraceCutLines(), cut + 1);

  // The stamp of a TRACE_FYI line counts too.
  cap.clear();
  // The same 4071 characters now follow a 15-character stamp and a 22-character prefix, 4109 bytes
  // with the newline, so the entry is cut.
  gTraceStream << TRACE_FYI << std::string(text, 'c').c_str() << endl;
  EXPECT_EQ(cap.text().size(), static_cast<size_t>(kTraceLineBufferSize));
  EXPECT_EQ(cap.text().substr(cap.text().size() - 7), " [cut]\n");
  EXPECT_EQ(TraceCutLines(), cut + 2);
}

TEST_F(TraceStreamTest, TopOfTheLogDump) {
  TraceCapture cap;
  gTraceStream << TRACE_ERROR << "12345" << endl;
  DumpTopOfTheLog();
  // The size reported is that of the text alone, without stamp, prefix or newline: 39 is the
  // length of the "Not yet any" sentence, which the dump itself has just written and which is
  // longer than "12345".
  EXPECT_EQ(cap.text(), " TRACE_ERROR : in main: 12345\n" + Stamp() +
                            " TRACE_FYI : in main: Not yet any supplicant data to display.\n" +
                            Stamp() +
                            " TRACE_FYI : in main: Largest traceStream buffer size so far [39] "
                            "(largest allowed [4096])\n");
  // Static because the hooks are lambdas without captures, which can reach only objects of static
  // lifetime; it is cleared since it outlives a single run of the test.
  static std::vector<int> order;
  order.clear();
  TopOfTheLogHooks hooks;
  hooks.nameServerDump = [] { order.push_back(1); };
  hooks.metaGroupDumpAll = [] { order.push_back(2); };
  // Returning true tells the dump that there was something to show, which suppresses the "Not yet"
  // line.
  hooks.supplicantDisplay = [] {
    order.push_back(3);
    return true;
  };
  SetTopOfTheLogHooks(hooks);
  cap.clear();
  DumpTopOfTheLog();
  // The hooks are global; they are put back before the checks so that no later dump calls these
  // lambdas.
  SetTopOfTheLogHooks(TopOfTheLogHooks{});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cap.text().find("Not yet"), std::string::npos);
}

TEST_F(TraceStreamTest, QueryCaptureLeavesOutBlockLinesAndRestoresTheLevel) {
  TraceCapture cap(kDefaultTraceLevel | TRACE_BLOCK);
  // Must be set before BeginQueryString(), which captures nothing when no query is in progress.
  gQueryInProgress = 1;
  gTraceStream.BeginQueryString();
  // Beginning the query takes TRACE_BLOCK out of the global mask, so Q() leaves no entry or exit
  // line in either output; EndQueryString() puts the old mask back.
  EXPECT_EQ(gTraceStream.GlobalLevel(), kDefaultTraceLevel);
  {
    FunctionTrace f(TRACE_BLOCK, "Q()");
    gTraceStream << TRACE_FYI << "captured" << endl;
    gTraceStream << TRACE_DEBUG << "not enabled" << endl;
  }
  gQueryInProgress = 0;
  gTraceStream.EndQueryString();
  EXPECT_EQ(gTraceStream.GlobalLevel(), kDefaultTraceLevel | TRACE_BLOCK);
  gTraceStream << TRACE_FYI << "after" << endl;
  ASSERT_NE(gQueryString, nullptr);
  // The query gets the bare text, while the log receives the same line with its stamp and prefix.
  EXPECT_STREQ(gQueryString, "captured\n");
  EXPECT_EQ(cap.text(), Stamp() + " TRACE_FYI : in Q(): captured\n" + Stamp() +
                            " TRACE_FYI : in main: after\n");
}

TEST_F(TraceStreamTest, QueryStringGrowsAndIsNotAllocatedWithoutAQuery) {
  TraceCapture cap;
  gTraceStream.BeginQueryString();  // no query in progress: nothing captured
  gTraceStream << TRACE_ERROR << "x" << endl;
  gTraceStream.EndQueryString();
  EXPECT_EQ(gQueryString, nullptr);

  gQueryInProgress = 1;
  gTraceStream.BeginQueryString();
  // Each line has 990 characters plus one or two digits and a newline, 49640 bytes in total, so
  // the buffer has to grow on the way. One further byte is needed for the final NUL.
  std::string line(990, 'q');
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    gTraceStream << TRACE_ERROR << line.c_str() << i << endl;
    expected += line + std::to_string(i) + "\n";
  }
  gTraceStream.EndQueryString();
  gQueryInProgress = 0;
  ASSERT_NE(gQueryString, nullptr);
  EXPECT_EQ(std::string(gQueryString), expected);
  EXPECT_GT(gQueryStringSize, 20000);
  EXPECT_GE(gQueryStringSize, static_cast<int>(expected.size()) + 1);
  // The string outlives EndQueryString(). It is released with qdpl_free and the global set to
  // null, so nothing finds the freed memory.
  qdpl_free(gQueryString);
  gQueryString = nullptr;
}

TEST_F(TraceStreamTest, QueryStringThatCannotGrowDropsTheLine) {
  // Removes the old product log, so that the message found at the end was written by this test.
  std::remove(qdlg_log_path());
  TraceCapture cap;
  gQueryInProgress = 1;
  gTraceStream.BeginQueryString();
  // Gives the query its buffer and first line while growing still works; the failing realloc is
  // installed only afterwards and leaves that buffer valid.
  gTraceStream << TRACE_ERROR << "fits" << endl;
  qdtest::scoped_os os(qdgsd_utils_os, qdgsd_utils_reset_os);
  os->queryRealloc = [](void*, int) -> void* { return nullptr; };
  int32_t lines = TraceLogLinesInFile();
  std::string big(3000, 'b');
  for (int i = 0; i < 10; ++i) gTraceStream << TRACE_ERROR << big.c_str() << endl;
  os.reset();
  gTraceStream.EndQueryString();
  gQueryInProgress = 0;
  // The lines that no longer fit are neither captured, written nor counted.
  int kept = static_cast<int>(Lines(cap.text()).size());
  EXPECT_LT(kept, 11);
  EXPECT_EQ(TraceLogLinesInFile(), lines + kept - 1);
  EXPECT_EQ(Lines(gQueryString).size(), static_cast<size_t>(kept));
  EXPECT_NE(qdtest::read_file(qdlg_log_path())
                .find("QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring."),
            std::string::npos);
  qdpl_free(gQueryString);
  gQueryString = nullptr;
}

TEST_F(TraceStreamTest, NothingIsWrittenAfterTheExitRoutine) {
  TraceCapture cap;
  // After this call even TRACE_EMERG is silent. The reset in the destructor of cap makes the
  // stream usable for the tests that follow.
  traceStreamExitroutine();
  gTraceStream << TRACE_EMERG << "late" << endl;
  EXPECT_EQ(cap.text(), "");
}

TEST_F(TraceStreamTest, LinesBeforeTheLogFileGoToStandardOutput) {
  // Resets by hand instead of using TraceCapture, which would install an output stream and so hide
  // the fallback to standard output.
  TraceStreamResetForTest();
  gTraceStream.SetGlobalLevel(kDefaultTraceLevel);
  testing::internal::CaptureStdout();
  gTraceStream << TRACE_ERROR << "to stdout" << endl;
  std::string out = testing::internal::GetCapturedStdout();
  gTraceStream.SetGlobalLevel(TRACE_NONE);
  EXPECT_EQ(out, " TRACE_ERROR : in main: to stdout\n");
}

class LogFileTest : public TraceStreamTest {
 protected:
  void SetUp() override {
    TraceStreamTest::SetUp();
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(kDefaultTraceLevel);
    DelayedJob::SetCurrentTime(TimeClass(100, 0));
    path_ = qdwin::log_dir() + "/gsd.log";
  }
  // A switch leaves a dump job in the queue. It is deleted here, before the stream is reset, so
  // that it cannot run during another test.
  void TearDown() override {
    TraceCapture::DropAllJobs();
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(TRACE_NONE);
  }
  void Write(int n, const char* tag) {
    for (int i = 0; i < n; ++i) gTraceStream << TRACE_ERROR << tag << i << endl;
  }
  std::string path_;
};

TEST_F(LogFileTest, SwitchesAfterLengthPlusOneLinesAndStartsWithTheDump) {
  TraceLogConfigure("gsd.log;old.log", 3, path_.c_str());
  TraceLogOpen(") could not open log file: ");
  Write(4, "a");  // the 4th line is the 4th of the file: the switch follows it
  EXPECT_EQ(Lines(qdtest::read_file(path_ + ".bak")).size(), 4u);
  EXPECT_EQ(qdtest::read_file(path_), "");
  // The dump is not written during the switch but waits as a low-priority job, which is why the
  // new file is still empty above.
  ASSERT_EQ(DelayedJob::LowPriorityQueue().noElements(), 1u);
  EXPECT_STREQ(DelayedJob::LowPriorityQueue().top()->Name(), "TopOfTheLogCallback");
  DelayedJob::RunDueJobs();  // the dispatcher's next pass
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
  auto lines = Lines(qdtest::read_file(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Not yet any supplicant data to display."), std::string::npos);
  EXPECT_NE(lines[1].find("Largest traceStream buffer size so far"), std::string::npos);

  // The two lines of the dump count towards the length, so two more reach 4, the limit of 3 plus
  // one.
  Write(2, "b");  // file now holds 4 lines again: next switch replaces the .bak
  DelayedJob::RunDueJobs();
  auto bak = Lines(qdtest::read_file(path_ + ".bak"));
  ASSERT_EQ(bak.size(), 4u);
  EXPECT_EQ(bak[3], " TRACE_ERROR : in main: b1");
  EXPECT_EQ(Lines(qdtest::read_file(path_)).size(), 2u);  // the new dump
}

TEST_F(LogFileTest, LengthTableAndNeverSwitching) {
  // The switch comes with line length + 1: 5000 lines stay in a file of length 5000 and the 5001st
  // moves them away. Length 0 switches after each line and -1 not at all. After a switch the file
  // is empty because the queued dump is not run here.
  struct Case {
    int32_t length;
    int written;
    size_t inFile;
    bool bak;
  } cases[] = {
      {5000, 5000, 5000, false}, {5000, 5001, 0, true}, {-1, 6000, 6000, false}, {0, 1, 0, true}};
  for (const Case& c : cases) {
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(kDefaultTraceLevel);
    std::remove(path_.c_str());
    // A .bak left by the previous row would make a row without a switch look as if it had one.
    std::remove((path_ + ".bak").c_str());
    TraceLogConfigure("gsd.log", c.length, path_.c_str());
    TraceLogOpen(") could not open log file: ");
    Write(c.written, "l");
    EXPECT_EQ(Lines(qdtest::read_file(path_)).size(), c.inFile) << c.length << "/" << c.written;
    EXPECT_EQ(Exists(path_ + ".bak"), c.bak) << c.length << "/" << c.written;
    TraceCapture::DropAllJobs();
  }
}

TEST_F(LogFileTest, FirstFileCountsTheLinesWrittenToStandardOutput) {
  testing::internal::CaptureStdout();
  Write(2, "early");
  testing::internal::GetCapturedStdout();
  TraceLogConfigure("gsd.log", 3, path_.c_str());
  TraceLogOpen(") could not open log file: ");
  // The count reaches 4, but the .bak holds only these two lines, since the early ones went to
  // standard output.
  Write(2, "x");  // lines 3 and 4 of the count: the switch follows the 4th
  EXPECT_TRUE(Exists(path_ + ".bak"));
  EXPECT_EQ(Lines(qdtest::read_file(path_ + ".bak")).size(), 2u);
}

TEST_F(LogFileTest, OpenFailureAtStartEndsWithCode3) {
  std::string bad = qdwin::instance_dir() + "/no/such/dir/gsd.log";
  // The statement runs in a child process, so ending with code 3 leaves the test program alive.
  // The empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        TraceLogConfigure("gsd.log", 10, bad.c_str());
        TraceLogOpen(") could not open log file: ");
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(LogFileTest, OpenFailureAtSwitchEndsWithCode3) {
  std::string dir = qdwin::instance_dir() + "/vanishing";
  ASSERT_TRUE(qdwin::make_dirs(dir));
  std::string path = dir + "/gsd.log";
  EXPECT_EXIT(
      {
        gMyNodeId.nodeNumber = 3;
        gMyNodeId.incarnation = SequenceNum(17);
        TraceLogConfigure("gsd.log", 1, path.c_str());
        TraceLogOpen(") could not open log file: ");
        unlink(path.c_str());
        rmdir(dir.c_str());
        Write(2, "z");
      },
      ::testing::ExitedWithCode(3),
      "ERROR 4 We \\(3\\.17\\) could not open new log file: .*gsd\\.log\\.");
}

// A stream buffer that fails while told to.
class FlakyBuf : public std::streambuf {
 public:
  // While set, both write paths report failure, which makes the ostream on top set its badbit. No
  // put area is installed, so every byte passes through overflow() or xsputn() and lands in text
  // at once.
  bool failing = false;
  std::string text;

 protected:
  int overflow(int c) override {
    if (failing) return traits_type::eof();
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failing) return 0;
    text.append(s, static_cast<size_t>(n));
    return n;
  }
};

TEST_F(LogFileTest, FailedWritesAreCountedAndRecoveryIsReported) {
  std::remove(qdlg_log_path());
  FlakyBuf buf;
  std::ostream out(&buf);
  TraceLogSetOutputForTest(&out);
  Write(1, "ok");
  buf.failing = true;
  Write(3, "lost");
  EXPECT_EQ(TraceLogLostLines(), 3);
  buf.failing = false;
  // A failed ostream refuses output until its state is cleared, so this line arrives only because
  // the trace code clears it. The success also reports the three lost lines and sets the counter
  // back to 0.
  Write(1, "back");
  EXPECT_EQ(TraceLogLostLines(), 0);
  // buf and out are locals, so the stream is detached before they go out of scope; TearDown() runs
  // only after that.
  TraceLogSetOutputForTest(nullptr);
  EXPECT_EQ(buf.text, " TRACE_ERROR : in main: ok0\n TRACE_ERROR : in main: back0\n");
  std::string product = qdtest::read_file(qdlg_log_path());
  EXPECT_NE(product.find("ERROR writing to log file"), std::string::npos) << product;
  EXPECT_NE(product.find("Lost 3 lines to log file"), std::string::npos) << product;
  // Reported once for the first lost line, not for every one.
  EXPECT_EQ(product.find("ERROR writing to log file"), product.rfind("ERROR writing to log file"));
}

}  // namespace
