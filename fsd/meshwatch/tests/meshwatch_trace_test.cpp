// The trace log: line heads and kinds, the missing message, the dump of a
// switch-manager message (bounded entries), FormatSystemError, rotation of
// the service log past 3000000 bytes; the enclosure alerts' texts.
#include "fsd/meshwatch_trace.h"

#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/fsd_protocol.h"
#include "fsd/meshwatch_alerts.h"
#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/winproc.h"

namespace {

using namespace fsd;

// Checks the trace log and the alert texts by running the real functions and comparing what comes
// out. The trace tests open a log, write to it with TraceMessage and read the whole file back, so
// each line must have reached the file by the time the call returns. SetUp has to open the log
// before a test writes, and TearDown closes it. The alert tests need no log: they format hand-made
// blocks, or let a ServiceProcessor subclass record the blocks its handlers build.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = qdwin::instance_dir() + "/trace_test.log";
    // A fatal assertion, so a log that can't be opened ends the test before its body runs.
    ASSERT_TRUE(open_trace_log(path_, false));
  }
  void TearDown() override { close_trace_log(); }
  std::string text() { return qdtest::read_file(path_); }
  std::string path_;
};

TEST_F(TraceTest, LinesByKind) {
  // Each case gives the arguments of one call and the text its line must contain; s is null where
  // the kind takes no string, and n is 0 where it takes no number.
  struct { int number, kind; const char* s; long n; const char* want; } cases[] = {
      {1, kTraceText, nullptr, 0, "ServiceStart Mervox Solvane Tarn Switch Service Entered \n"},
      {3, kTraceString, "\\\\.\\pipe\\ToMeshwatch0", 0,
       "ServiceStart Communication pipe \\\\.\\pipe\\ToMeshwatch0 created successfully. \n"},
      {13, kTraceNumber, nullptr, 6745, "ServiceStart Receiving on port 6745. \n"},
      {16, kTraceStringNumber, "TOP_FILE", 2, "ServiceStart Failed creating key TOP_FILE with return code 2 \n"},
      {26, kTraceStringNumber, "FENCE", 2, "ServiceStart Sent FENCE command to Switch Manager for adapter 2 \n"},
      // Kind 4 fills in its own order, whatever the text's conversions are.
      {53, kTraceNumberString, "x", 7, "ServiceStart The Switch Manager for adapter 7 has terminated.  "
                                       "The exit code was x. \n"},
      {24, kTraceText, nullptr, 0, "ServiceStart Message not found \n"},
  };
  for (auto& c : cases) {
    TraceMessage(c.number, "ServiceStart", c.kind, c.s, c.n);
    std::string t = text();
    // Date, time, one to three digits of milliseconds and the thread number vary from run to run,
    // so the head is matched by pattern and the rest as fixed text.
    std::string head = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\. \d{1,3} -  thread = \d+ )";
    // The log grows with each case, so only its last line is taken. The search starts at size - 2
    // to step over the final newline; with no earlier newline the line starts at 0.
    std::string line = t.substr(t.rfind("\n", t.size() - 2) == std::string::npos ? 0 : t.rfind("\n", t.size() - 2) + 1);
    EXPECT_TRUE(std::regex_search(line, std::regex("^" + head))) << line;
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
}

TEST_F(TraceTest, ErrorKindEndsWithSystemText) {
  // The call below passes 0 as its number, so the 2 in the expected "(0x2)" can only come from
  // this last-error value.
  qdwin::set_last_error(2);
  TraceMessage(10, "CreateMeshmgrPipes", kTraceStringError, "CreateNamedPipe", 0);
  EXPECT_NE(text().find("CreateMeshmgrPipes CreateNamedPipe failed.  The system cannot find the file "
                        "specified. (0x2) \n"),
            std::string::npos)
      << text();
  // The text for error 2 doesn't fit in 20 bytes, and the result must then be empty, not cut
  // short. The buffer starts as "x" so that returning it unchanged would fail.
  char small[20] = "x";
  qdwin::set_last_error(2);
  EXPECT_STREQ(FormatSystemError(2, small, sizeof small), "");
  char none[64] = "x";
  // A code with no system text gives an empty string too, even with room to spare.
  EXPECT_STREQ(FormatSystemError(0xFFFFFF0u, none, sizeof none), "");
}

TEST_F(TraceTest, DumpBoundsItsEntries) {
  MeshmgrResponse r;
  r.command = 6;
  r.msgtype = 1;
  std::strcpy(r.switchfabric_name, "FAB1");
  r.node_count = 0;
  TraceMessage(0, nullptr, kTraceDump, &r, 0);
  std::string t = text();
  // Position 0 shows that a dump line carries no date and thread head, unlike the other kinds.
  EXPECT_EQ(t.find("Resonse from meshmgr - command = NOCOMMAND \n"), 0u) << t;
  EXPECT_NE(t.find("                     switch fabric name = FAB1 \n"), std::string::npos);
  // With node_count 0 the dump must list no entry at all, although the array always holds 15.
  EXPECT_EQ(t.find("nodename"), std::string::npos);
  r.node_count = 99;  // beyond the 15 entries the message holds
  std::strcpy(r.nodes[0].name, "NODE1");
  r.nodes[0].fenced = 1;
  r.nodes[0].externalIP = 0x7F000002;
  r.nodes[0].switchIP = 0x0A000001;
  TraceMessage(0, nullptr, kTraceDump, &r, 0);
  t = text();
  EXPECT_NE(t.find("                        nodename = NODE1  fenced  external = 127.0.0.2  internal = 10.0.0.1 \n"),
            std::string::npos) << t;
  size_t lines = 0;
  // Stepping one past each match makes the next search find the following entry. The first dump
  // added none, so the whole count belongs to the second: 99 bounded to 15.
  for (size_t at = 0; (at = t.find("nodename = ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 15u);
}

TEST(TraceRotation, ServiceLogMovesToLastPastTheLimit) {
  std::string log = service_log_path(), last = log + ".last";
  // An existing .last file with known content shows that rotation replaces it; the loop below runs
  // until that content is gone.
  qdtest::write_file(last, "older");
  ASSERT_TRUE(open_trace_log(log, true));
  std::string big(280, 'x');
  int calls = 0;
  // About 300 bytes a line: the limit falls after some 10000 calls.
  while (!qdtest::exists(last) || qdtest::read_file(last) == "older") {
    TraceMessage(4, "Test", kTraceStringNumber, big.c_str(), calls);
    // Ends the test if rotation never happens, at about twice the calls it should need.
    ASSERT_LT(++calls, 20000);
  }
  struct stat st{};
  ASSERT_EQ(::stat(last.c_str(), &st), 0);
  EXPECT_GT(st.st_size, kTraceRotateBytes);
  // The line that crosses the limit goes into the old log, which therefore ends above the limit by
  // less than one line of about 300 bytes.
  EXPECT_LT(st.st_size, kTraceRotateBytes + 400);
  // Empty right after the rotating call, so rotation follows the write and doesn't wait for the
  // next message.
  EXPECT_EQ(qdtest::read_file(log), "");  // a new, empty log
  TraceMessage(1, "Test", kTraceText, nullptr, 0);
  EXPECT_NE(qdtest::read_file(log).find("Entered"), std::string::npos);
  close_trace_log();
}

}  // namespace

// The alert texts of the string table with their inserts, the not-found
// text, the alert program's command line, and the handlers' blocks (an
// unknown serial: an empty name).
namespace {

// Overrides the delivery step, so the handlers run as usual but their alerts are kept in call
// order instead of being sent on.
struct captured : fsd::ServiceProcessor {
  struct call {
    std::string name, serial;
    int type;
    char severity;
    fsd::AlertArgs block;
  };
  std::vector<call> calls;
  void FormatedAlert(const char* name, const char* serial, int type, char severity,
                     const fsd::AlertArgs& block) override {
    calls.push_back({name, serial, type, severity, block});
  }
};

// Copies the text without a NUL and relies on the zeroed value field to end it. The text may be at
// most 32 bytes; at exactly 32 the field has no NUL.
fsd::MessageArg text_arg(const char* s) {
  fsd::MessageArg a;
  a.kind = fsd::kInsertText;
  std::memcpy(a.value, s, std::strlen(s));
  return a;
}

}  // namespace

TEST(AlertTexts, InsertsNotFoundTextAndCommandLine) {
  fsd::AlertArgs b;
  b.id = fsd::kAlertFan;
  b.argc = 4;
  b.args[0] = text_arg("SW1");
  b.args[1] = text_arg("123");
  b.args[2].kind = fsd::kInsertNumber;
  const int32_t two = 2;
  std::memcpy(b.args[2].value, &two, 4);
  b.args[3].kind = fsd::kInsertCharacter;
  b.args[3].value[0] = 'B';
  EXPECT_EQ(ServiceProcessor::AlertMessageText(b),
            "Mervox Solvane Tarn Switch SW1 with serial number 123 has a failure in fan 2 on side B.");
  b.args[0] = text_arg("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");  // 32 bytes, no NUL
  // The prefix has 27 characters with its space, the name 32 and the next space 1, which makes 60:
  // the reader must stop at the field's end.
  EXPECT_EQ(ServiceProcessor::AlertMessageText(b).substr(0, 60),
            "Mervox Solvane Tarn Switch ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 ");
  const char* not_found = "The description for message id (%d) could not be found or as an invalid parameter.";
  char want[160];
  // Fewer arguments than the text has specifiers must give the not-found text, never a partly
  // filled one.
  b.argc = 3;  // four specifiers
  std::snprintf(want, sizeof want, not_found, 5001);
  EXPECT_EQ(ServiceProcessor::AlertMessageText(b), want);
  b.id = 4999;
  std::snprintf(want, sizeof want, not_found, 4999);
  EXPECT_EQ(ServiceProcessor::AlertMessageText(b), want);

  // Quotes inside the text are dropped, as they would end the quoted /T: word early; type 3 is
  // padded to 0003.
  EXPECT_EQ(ServiceProcessor::AlertCommandLine("a \"b\" c", '1', 3),
            "tollbell.exe /T:\"a b c\" /APP:Wardmont  /SEV:1 /TYPE:DEVFLT /ATYPE:0003");
  // A text ending in a backslash stays one word with its backslash.
  const std::string line = ServiceProcessor::AlertCommandLine("x\\", '2', 5);
  const std::vector<std::string> words = qdwin::command_line_words(line.c_str());
  ASSERT_EQ(words.size(), 6u) << line;
  EXPECT_EQ(words[1], "/T:x\\");
  EXPECT_EQ(words[3], "/SEV:2");
}

TEST(AlertTexts, HandlersBuildTheirBlocks) {
  captured sp;  // no enclosure: every serial unknown
  sp.OnPowerSupplyFailure("9", 2);
  sp.OnFanFailure("9", 1, 0);
  sp.OnBoardTemperature("9", 0);
  // Zeroed first, so the three bytes copied into each field are followed by a NUL.
  sp::SPDeviceStatus lost{};
  std::memcpy(lost.name, "SW7", 3);
  std::memcpy(lost.serial, "777", 3);
  sp.OnDeviceLost(lost);
  sp.OnDeviceFound("9");
  // Fatal, because the loop below indexes five recorded calls.
  ASSERT_EQ(sp.calls.size(), 5u);
  struct want {
    uint32_t id;
    int type;
    char severity;
    uint32_t count;
    std::string text;
  };
  // The handlers turn numbers into letters differently: supply 2 reads 1B, fan side 0 reads B, but
  // board 0 reads A.
  const want wants[] = {
      {5000, 1, '1', 3, "Mervox Solvane Tarn Switch  with serial number 9 has a failure in power supply 1B."},
      {5001, 2, '2', 4, "Mervox Solvane Tarn Switch  with serial number 9 has a failure in fan 1 on side B."},
      {5003, 4, '1', 3,
       "Mervox Solvane Tarn Switch  with serial number 9 has exceeded maximum recommended temperature on board A."},
      {5004, 5, '2', 2, "Mervox Solvane Tarn Switch SW7 with serial number 777 is no longer responding."},
      {5005, 6, '6', 2, "Mervox Solvane Tarn Switch  with serial number 9 has been found."},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sp.calls[i].block.id, wants[i].id) << i;
    EXPECT_EQ(sp.calls[i].type, wants[i].type) << i;
    EXPECT_EQ(sp.calls[i].severity, wants[i].severity) << i;
    EXPECT_EQ(sp.calls[i].block.argc, wants[i].count) << i;
    EXPECT_EQ(ServiceProcessor::AlertMessageText(sp.calls[i].block), wants[i].text) << i;
  }
  // A lost device brings its name in the status record, so it is named even though its serial is
  // unknown.
  EXPECT_EQ(sp.calls[3].name, "SW7");
}
