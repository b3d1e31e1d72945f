// meshtext: a table of alert lines of every class with their texts,
// severities and results; the lines it refuses; the doubling of a full
// text buffer; the test program's output.
#include "meshtext.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/node.h"

namespace {

// The text is empty both for a null pointer and for an empty message, so has_text keeps the two
// apart.
struct outcome {
  int result;
  int severity;
  std::string text;
  bool has_text;
};

// Takes the line by value because the library upper-cases it in place; the caller's copy stays as
// written for the failure messages. Severity starts at -1, outside the range 0 to 3, so a call
// that leaves it unset fails the comparison.
outcome run(std::string line) {
  int length = static_cast<int>(line.size());
  char* text = nullptr;
  int severity = -1;
  outcome o;
  o.result = processTarrowAlert(line.data(), &length, &text, &severity);
  o.severity = severity;
  o.has_text = text != nullptr;
  if (text) {
    o.text = text;
    // The library replaces the line's length with the text's, not counting the NUL, so the two
    // must agree. With no text the length is not looked at.
    EXPECT_EQ(static_cast<size_t>(length), o.text.size()) << line;
  }
  freeBuffer(text);
  return o;
}

// "TT LL<frame>CC NAME" with L and the checksum worked out.
std::string line(const char* type, unsigned cls, const std::vector<unsigned>& data, const char* name = "SW1") {
  // Room for the longest piece written here: a blank, two hex digits and the NUL.
  char two[4];
  std::string s = type;
  // L counts the class, the data and the checksum, hence the 2: three data bytes give 05.
  snprintf(two, sizeof two, " %02X", static_cast<unsigned>(data.size() + 2));
  s += two;
  unsigned sum = cls;
  snprintf(two, sizeof two, "%02X", cls);
  s += two;
  for (unsigned d : data) {
    snprintf(two, sizeof two, "%02X", d);
    s += two;
    sum += d;
  }
  // The checksum brings the sum of class, data and checksum to a multiple of 256; L stays out of
  // it. Class 05 with data 00 04 00 sums to 09, which gives F7, as in the hand-written row below.
  // The outer mask turns 100 into 00 when the sum is already a multiple of 256.
  snprintf(two, sizeof two, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return s + two + " " + name;
}

// The two blanks at the end belong to the header: the message follows them directly. SW1 is also
// the name line() uses by default.
const std::string kHeader = "Mervox Solvane Tarn Switch SW1.  ";

TEST(Meshtext, TextsOfEveryClass) {
  struct row {
    std::string line;
    int result;
    int severity;
    std::string text;  // after the header
  };
  const std::string off = "The switch enclosure is powered off.  SwitchBoard A is powered off.  SwitchBoard B is powered off.  ";
  // 4000 RPM is sent as 0F A0, high byte first. The row that uses this text sets failure bit 0x08,
  // so fan 2B gets a failure sentence in place of a speed.
  const std::string speeds = "Fan 1A is currently reporting a speed of 4000 RPM.  Fan 2A is currently reporting a speed "
                             "of 4000 RPM.  Fan 1B is currently reporting a speed of 4000 RPM.  ";
  // Some lines are written out by hand so that the checksum rule is also tested without line(). In
  // the temperature rows the first data byte marks warm and the second hot: 0x05 is ambient and
  // board B, 0x03 ambient and board A. The row ending in FA is one off the right checksum FB, and
  // shows that a bad checksum gives result 0 with severity 2.
  const std::vector<row> rows = {
      {"02 0505000000FB SW1", 0, 1, off},
      {"02 0505000400F7 SW1", 0, 1, off},  // 1B failed, enclosure off: not reported
      {"02 0505000401F6 SW1", 0, 3,
       "The switch enclosure is powered on.  SwitchBoard A is powered off.  SwitchBoard B is powered off.  "
       "Power Supply 1B has failed.  "},
      {line("02", 0x05, {0x00, 0x03, 0x07}), 0, 3,
       "The switch enclosure is powered on.  SwitchBoard A is powered on.  SwitchBoard B is powered on.  "
       "Power Supply 1A has failed.  Power Supply 2A has failed.  "},
      {line("02", 0x06, {0x1F, 0x1F, 0x1F, 0x1F}), 0, 1, "A power supply status packet was received."},
      {line("02", 0x0E, {0x00, 0x00, 25, 30, 31}), 0, 1,
       "Ambient Box Temperature: 25.  Switchboard A temperature:  30.  Switchboard B temperature:  31.  "},
      {line("02", 0x0E, {0x05, 0x00, 44, 30, 45}), 0, 2,
       "Ambient Box Temperature: 44.  This is WARM.  (42-48 deg Celcius).  Switchboard A temperature:  30.  "
       "Switchboard B temperature:  45.  This is WARM ( 42-48 deg Celcius).  "},
      {line("02", 0x0E, {0x00, 0x03, 50, 51, 30}), 0, 3,
       "Ambient Box Temperature: 50.  This  is HOT.  (> 48 deg. Celcius).  SwitchBoard A temperature:  51.  "
       "This is HOT.  (> 48 degrees Celcius).  Switchboard B temperature:  30.  "},
      {line("02", 0x0F, {0x08, 0x00, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0, 0x00, 0x00}), 0, 3,
       speeds + "Fan 2B has failed.  "},
      {line("02", 0x55, {0x00, 0x00, 0x00}), 0, 0, "A system status packet was received."},
      {line("02", 0x55, {0x01, 0x00, 0x00}), 0, 1, "The service processor has successfully completed its self test."},
      {line("02", 0x55, {0x41, 0x00, 0x00}), 0, 3, "Error detected during service processor self test."},
      {line("02", 0xC1, {0x00, 0x08, 0x00, 0x00}), 0, 0, "A command completion information packet was received."},
      // Refusals after the header.
      {"02 0505000000FA SW1", 0, 2, "Received an alert with a bad checksum."},
      {line("02", 0x55, {0x01, 0x00}), 105, 3, "Unknown application error formatting this alert."},
      {line("02", 0xC1, {0x00}), 105, 3, "Unknown application error formatting this alert."},
      {line("02", 0x05, {0x00, 0x00}), 104, 2, "Unknown or invalid alert received."},
      {line("02", 0x33, {0x00}), 104, 2, "Unknown or invalid alert received."},
      {"02 00 SW1", 104, 2, "Unknown or invalid alert received."},
  };
  for (const row& r : rows) {
    const outcome o = run(r.line);
    EXPECT_EQ(o.result, r.result) << r.line;
    EXPECT_EQ(o.severity, r.severity) << r.line;
    EXPECT_EQ(o.text, kHeader + r.text) << r.line;
  }
}

TEST(Meshtext, LinesItRefuses) {
  struct row {
    std::string line;
    int result;
    int severity;
    const char* text;  // null: none
  };
  // These texts come without the header, unlike the refusals in the table above. The name
  // ABCDEFGHIJKLMNOPQ has 17 characters, one too many, and yields no text at all. The line with 0C
  // announces 12 frame bytes but carries two.
  const std::vector<row> rows = {
      {"01 0505000000FB SW1", 123, 1, "Unsupported Secondary Device type."},
      {"02 0505000000FB ABCDEFGHIJKLMNOPQ", 103, 0, nullptr},
      // Shorter than L announces, a non-hex digit, nothing at all.
      {"02 0C0F00", 104, 2, "Unknown or invalid alert received."},
      {"02 05050000G0FB SW1", 104, 2, "Unknown or invalid alert received."},
      {"", 104, 2, "Unknown or invalid alert received."},
  };
  for (const row& r : rows) {
    const outcome o = run(r.line);
    EXPECT_EQ(o.result, r.result) << r.line;
    EXPECT_EQ(o.severity, r.severity) << r.line;
    // Checked apart from the text, since a null text would otherwise pass for an empty one.
    EXPECT_EQ(o.has_text, r.text != nullptr) << r.line;
    if (r.text) {
      EXPECT_EQ(o.text, r.text) << r.line;
    }
  }
  // A 16-character name is whole.
  EXPECT_EQ(run("02 0505000000FB ABCDEFGHIJKLMNOP").text.substr(0, 44),
            "Mervox Solvane Tarn Switch ABCDEFGHIJKLMNOP.");

  // Only the given length is read: the name ends there.
  std::string s = "02 0505000000FB SW1XYZ";
  // 19 characters end right after SW1: 2 for the type, a blank, 12 frame digits, a blank and 3 for
  // the name. If XYZ were read, the header's "SW1." would not match.
  int length = 19;
  char* text = nullptr;
  int severity = 0;
  ASSERT_EQ(processTarrowAlert(s.data(), &length, &text, &severity), 0);
  EXPECT_EQ(std::string(text).substr(0, kHeader.size()), kHeader);
  freeBuffer(text);

  // A missing pointer: 114, nothing touched.
  char in[] = "02 0505000000fb sw1";
  // 7 is no valid severity and the line is in lower case, so a write to either before the pointers
  // are checked would show.
  int len = 19, sev = 7;
  char* out = nullptr;
  EXPECT_EQ(processTarrowAlert(nullptr, &len, &out, &sev), 114);
  EXPECT_EQ(processTarrowAlert(in, nullptr, &out, &sev), 114);
  EXPECT_EQ(processTarrowAlert(in, &len, nullptr, &sev), 114);
  EXPECT_EQ(processTarrowAlert(in, &len, &out, nullptr), 114);
  EXPECT_EQ(len, 19);
  EXPECT_EQ(sev, 7);
  EXPECT_STREQ(in, "02 0505000000fb sw1");
  // The input is upper-cased in place.
  ASSERT_EQ(processTarrowAlert(in, &len, &out, &sev), 0);
  EXPECT_STREQ(in, "02 0505000000FB SW1");
  EXPECT_EQ(std::string(out).substr(0, kHeader.size()), kHeader);
  freeBuffer(out);
  freeBuffer(nullptr);
}

TEST(Meshtext, AFullBufferIsDoubled) {
  const std::string fans = line("02", 0x0F, {0x00, 0x00, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0});
  const outcome whole = run(fans);
  ASSERT_EQ(whole.result, 0);
  // Makes sure that even the largest start size below, 200, is too small and has to grow.
  ASSERT_GT(whole.text.size(), 200u);
  for (size_t start : {16, 40, 100, 200}) {
    meshtextSetStartSize(start);
    const outcome o = run(fans);
    EXPECT_EQ(o.result, 0) << start;
    EXPECT_EQ(o.text, whole.text) << start;
    // Device type 01 fits 16 bytes only after doubling too.
    EXPECT_EQ(run("01 0505000000FB SW1").text, "Unsupported Secondary Device type.") << start;
  }
  // The start size outlasts a call, so later tests in this process would otherwise run with 200.
  // The loop has no ASSERT that could leave before this line.
  meshtextSetStartSize(512);
}

TEST(Meshtext, TheTestProgramPrintsResultSeverityAndText) {
  const std::string file = qdwin::instance_dir() + "/feed.out";
  ASSERT_EQ(qdtest::run_to_file(qdtest::test_bin("meshtext_feed"), "meshtext_feed",
                                {"02 0505000401F6 SW1", "01 0505000000FB SW1"}, file), 0);
  // 161 is the 33 characters of the header, 37 for the enclosure, 31 for each of the two boards
  // and 29 for the supply, trailing blanks included.
  EXPECT_EQ(qdtest::read_file(file),
            "result 0 severity 3 length 161\n" + kHeader +
                "The switch enclosure is powered on.  SwitchBoard A is powered off.  SwitchBoard B is powered off.  "
                "Power Supply 1B has failed.  \n"
                "result 123 severity 1 length 34\nUnsupported Secondary Device type.\n");
}

}  // namespace
