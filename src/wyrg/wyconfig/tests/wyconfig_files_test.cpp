// The tools' files in this test's own instance directory: wyconfig.txt's
// lines (only a line end dropped), its address line, wyschema.txt's words,
// the error log's appended lines; and wyconfig's usage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qdtest.h"
#include "wyconfig_files.h"
#include "wyconfig_run.h"

namespace {

// SetUp only makes the config directory; nothing here empties the log or removes files left by an
// earlier test. Tests that count log lines or expect a file to be missing therefore need an
// instance directory no other test has written to.
class WyconfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QD_INSTANCE_DIR");
    // Checked before the assignment below, because building a std::string from a null pointer is
    // undefined.
    ASSERT_TRUE(base);
    base_ = base;
    // mkdir -p also succeeds when the directory is already there, and the quotes keep a path with
    // spaces in one piece.
    ASSERT_EQ(0, std::system(("mkdir -p '" + base_ + "/config'").c_str()));
  }
  void put(const char* name, const std::string& text) {
    ASSERT_TRUE(qdtest::write_file(base_ + "/config/" + name, text));
  }
  std::string log() { return qdtest::read_file(base_ + "/trc/wyconfig_errors.txt"); }
  std::string base_;
};

TEST_F(WyconfigFiles, ConfigLinesLoseOnlyTheirLineEnd) {
  // One character over the limit: the 98-character case below must be read whole, and this one
  // must be refused with 13.
  const std::string long_line(99, 'x');
  struct {
    const char* what;
    std::string text;
    uint32_t rc;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"LF", "C\n1.2.3.4:255.0.0.0:Public\nnodeA\nnodeB\n", 0, {L"C", L"1.2.3.4:255.0.0.0:Public", L"nodeA", L"nodeB"}},
      {"CR LF, last line without one", "C\r\nA\r\nnodeA\r\nnodeB", 0, {L"C", L"A", L"nodeA", L"nodeB"}},
      {"a lone CR stays", "C\nA\nno\rde\n", 0, {L"C", L"A", L"no\rde"}},
      {"UTF-8", "C\nA\nN\xc3\x96" "DE\n", 0, {L"C", L"A", L"N\u00d6DE"}},
      {"98 characters", "C\nA\n" + std::string(98, 'x') + "\n", 0, {L"C", L"A", std::wstring(98, L'x')}},
      {"99 characters", "C\nA\n" + long_line + "\n", 13, {}},
      {"two lines", "C\nA\n", 13, {}},
      {"not UTF-8", "C\nA\n\xff\n", 13, {}},
  };
  // Every case overwrites the same wyconfig.txt and reads into a fresh vector. The lines are
  // compared only on success, so the test fixes nothing about what a failed read leaves in the
  // vector.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("wyconfig.txt", c.text);
    std::vector<std::wstring> lines;
    EXPECT_EQ(wyconfig_read_config(&lines), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(lines, c.lines);
    }
  }
  // The log is only appended to, so the reports of all cases are still there after the loop and
  // can be looked for together.
  EXPECT_NE(log().find("ErrorCode:13 ErrorMsg:wyconfig.txt: a line is longer than 98 characters"), std::string::npos);
  EXPECT_NE(log().find("ErrorCode:13 ErrorMsg:wyconfig.txt: fewer than three lines"), std::string::npos);

  // With the file gone the reader has to answer 2, the Windows code for a file not found, and not
  // the 13 it gives for bad contents.
  std::remove((base_ + "/config/wyconfig.txt").c_str());
  std::vector<std::wstring> lines;
  EXPECT_EQ(wyconfig_read_config(&lines), 2u);
  EXPECT_NE(log().find("ErrorCode:2 ErrorMsg:unable to open wyconfig.txt file File:"), std::string::npos) << log();
}

TEST_F(WyconfigFiles, AddressLineFields) {
  struct {
    const wchar_t* line;
    wyconfig_address want;
  } cases[] = {
      {L"127.0.0.200:255.0.0.0:Public", {L"127.0.0.200", L"255.0.0.0", L"Public"}},
      {L"127.0.0.200:255.0.0.0:Public:extra", {L"127.0.0.200", L"255.0.0.0", L"Public"}},  // a fourth field is ignored
      {L"127.0.0.200", {L"127.0.0.200", L"", L""}},                                        // no colons
      {L"a::c", {L"a", L"", L"c"}},
      {L"", {L"", L"", L""}},
  };
  // The split has no result code: fields that are not there come back empty, and it is left to the
  // caller to refuse them. In "a::c" the empty middle field is kept, so "c" is still the network
  // and does not move up to the mask.
  for (const auto& c : cases) {
    wyconfig_address a = wyconfig_split_address(c.line);
    EXPECT_EQ(a.address, c.want.address) << wyconfig_to_utf8(c.line);
    EXPECT_EQ(a.mask, c.want.mask) << wyconfig_to_utf8(c.line);
    EXPECT_EQ(a.network, c.want.network) << wyconfig_to_utf8(c.line);
  }
}

TEST_F(WyconfigFiles, SchemaWordsAndItsFailures) {
  std::vector<std::wstring> keys;
  // This must run before the first put, while there is no wyschema.txt yet.
  EXPECT_EQ(wyconfig_read_schema(&keys), 2u);
  EXPECT_NE(log().find("ErrorCode:2 ErrorMsg:Unable to open wyschema.txt file"), std::string::npos) << log();
  // Two spaces, a CR LF, a tab and an empty line stand between and after the words. They must
  // yield exactly three keys, with no empty key and no CR left on the second.
  put("wyschema.txt", "Tallowmere  Tallowmere\\Property\r\n\tTallowmere\\Property\\Quorum\n\n");
  EXPECT_EQ(wyconfig_read_schema(&keys), 0u);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Tallowmere", L"Tallowmere\\Property", L"Tallowmere\\Property\\Quorum"}));
  put("wyschema.txt", "Tallowmere " + std::string(100, 'k') + "\n");
  EXPECT_EQ(wyconfig_read_schema(&keys), 13u);
  // keys still held the three words of the read before, and the file's first word is a good one. A
  // failed read must leave neither behind.
  EXPECT_TRUE(keys.empty());
}

TEST_F(WyconfigFiles, EveryReportIsAppendedAsOneLine) {
  wyconfig_log(5, "first", "/a/b/wyconfig_x.cpp", 7);
  wyconfig_note_started("wyconfig");
  wyconfig_note_completed("wyregistry", 3);
  std::vector<std::string> lines;
  std::string text = log(), line;
  // Split by hand so that text after the last line end stays in line, where the next check would
  // see it.
  for (char ch : text) {
    if (ch != '\n') {
      line.push_back(ch);
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(line, "");  // every report ends its line
  // An ASSERT, since the indexes 0 to 2 below need the three lines to exist.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "ErrorCode:5 ErrorMsg:first File:wyconfig_x.cpp Line:7");
  // Only the beginning is compared, as the line number is that of the call inside
  // wyconfig_files.cpp and shifts when that file is edited. A start is reported with code 0, a
  // completion with the code passed in, here 3.
  EXPECT_EQ(lines[1].rfind("ErrorCode:0 ErrorMsg: wyconfig execution started .......... File:wyconfig_files.cpp Line:", 0), 0u);
  EXPECT_EQ(lines[2].rfind("ErrorCode:3 ErrorMsg: wyregistry execution completed .......... File:", 0), 0u);
}

TEST_F(WyconfigFiles, NoLogPathIsSaidAndTheReportDropped) {
  // Taken before the two variables are unset, because SetUp of any later test in this process
  // asserts QD_INSTANCE_DIR.
  qdtest::env_guard env({"QD_INSTANCE_DIR", "QD_INSTALL_DIR"});
  unsetenv("QD_INSTANCE_DIR");
  unsetenv("QD_INSTALL_DIR");
  testing::internal::CaptureStdout();
  wyconfig_log(1, "dropped", __FILE__, __LINE__);
  std::string out = testing::internal::GetCapturedStdout();
  // The number after the prefix is left open; the test asks only that the failure to find a path
  // is printed and comes first.
  EXPECT_EQ(out.rfind("qdcf_get_name failure, rc = ", 0), 0u) << out;
}

const char kUsage[] =
    "\nUsage: wyconfig <-install> \n"
    "Desc: Installs Tallowmere subtree on all the nodes \n\n"
    "Usage: wyconfig <-install> <clean> \n"
    "Desc: Installs Tallowmere subtree on all the nodes after removing\n"
    "      Groups and Resources from MSCS subtree\n\n"
    "Usage: wyconfig <-restore> <all> \n"
    "Desc: Restores Tallowmere hives on all the machines \n\n"
    "Usage: wyconfig <-restore> node_name \n"
    "Desc: Restores Tallowmere cluster hive on the given node name \n\n"
    "Usage: wyconfig <-uninstall> <all> \n"
    "Desc: Uninstall MSCS hives on all the machines \n\n"
    "Usage: wyconfig <-uninstall> node_name \n"
    "Desc: Uninstall MSCS cluster hive on the given node name \n\n";

TEST_F(WyconfigFiles, AnythingButTheSixCommandLinesIsTheUsage) {
  // Lines such as "-restore x" are left out on purpose of the list: any word there counts as a
  // node name, so they would be carried out.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-install", "extra"}, {"-restore"}, {"-uninstall"}, {"install"}, {"-install", "clean", "x"}, {"-bogus"}};
  for (const auto& args : cases) {
    std::string out;
    // The exit code is -1 seen as an unsigned 32-bit number.
    EXPECT_EQ(wyconfig_run(base_ + "/usage.out", "wyconfig", args, &out), 0xFFFFFFFFu) << args.size();
    EXPECT_EQ(out, kUsage);
  }
  EXPECT_EQ(log(), "");  // a usage runs nothing
}

}  // namespace
