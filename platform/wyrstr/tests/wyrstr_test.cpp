#include "wyrstr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> trace_lines() {
  std::ifstream f(wyrs_trace_path());
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(WyrsTrace, AppendsTimeLocationAndTextWithMode0600) {
  wyrs_trace("wyrs_sm:SM_Main", "Service Manager wyrsl starting.\n");
  wyrs_trace(nullptr, nullptr);
  auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY-MM-DD hh:mm:ss.mmm location: text"
  ASSERT_GT(lines[0].size(), 24u);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][19], '.');
  EXPECT_EQ(lines[0].substr(24), "wyrs_sm:SM_Main: Service Manager wyrsl starting.");
  EXPECT_EQ(lines[1].substr(24), ": ");
  struct stat st;
  ASSERT_EQ(stat(wyrs_trace_path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WyrsTrace, LongTextIsCutAndConcurrentEntriesStayWhole) {
  std::string big(10000, 'x');
  wyrs_trace("a:b", big.c_str());
  auto burst = [](const char* tag) {
    for (int i = 0; i < 200; ++i) wyrs_trace(tag, "entry of a writer");
  };
  std::thread a(burst, "t:1"), b(burst, "t:2");
  a.join();
  b.join();
  auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines[0].size(), 4095u);
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(29), "entry of a writer") << lines[i];
}

// Puts a link to an empty file in place of the trace file, writes an entry:
// the entry is dropped, the link's target stays empty.
void expect_a_link_in_place_is_not_followed() {
  const std::string target = std::string(wyrs_trace_path()) + ".target";
  { std::ofstream(target) << ""; }
  ASSERT_EQ(symlink(target.c_str(), wyrs_trace_path()), 0);
  wyrs_trace("a:b", "dropped");
  std::ifstream f(target);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "");
}

TEST(WyrsTrace, ALinkInPlaceOfTheFileIsNotFollowed) { expect_a_link_in_place_is_not_followed(); }

// The process keeps its descriptor on the file and looks at it again a
// second after the last look: a file removed meanwhile is made again, and a
// link put in its place is still not followed.
TEST(WyrsTrace, ARemovedFileIsMadeAgainAndALinkInItsPlaceIsNotFollowed) {
  wyrs_trace("a:b", "first");
  ASSERT_EQ(unlink(wyrs_trace_path()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  wyrs_trace("a:b", "second");
  auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "a:b: second");

  ASSERT_EQ(unlink(wyrs_trace_path()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expect_a_link_in_place_is_not_followed();
}

// A process that moves to another node writes that node's file from then on.
TEST(WyrsTrace, AnotherInstanceDirectoryGetsItsOwnFile) {
  const std::string first = getenv("QD_INSTANCE_DIR");
  wyrs_trace("a:b", "on the first node");
  const std::string second = first + "/second";
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  setenv("QD_INSTANCE_DIR", second.c_str(), 1);
  wyrs_trace("a:b", "on the second node");
  auto lines = trace_lines();
  setenv("QD_INSTANCE_DIR", first.c_str(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "a:b: on the second node");
  lines = trace_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "a:b: on the first node");
}

}  // namespace
