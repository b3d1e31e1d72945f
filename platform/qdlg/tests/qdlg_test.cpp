/*
 * Checks the product log by writing entries and reading the file back as lines. The tests cover
 * the form of an entry, concurrent writers and the cutting of long text. Each counts the lines of
 * the whole log, so it needs an empty one at its start.
 */
#include "qdlg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qdtest.h"

namespace {

std::vector<std::string> log_lines() {
  std::ifstream f(qdlg_log_path());
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(Qdlg, OneLinePerEntryWithIdAndText) {
  qdlg_log_write(0x35A0000, "%s data base can't be open\n", "qdcluster.cfg");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 035a0000 "), std::string::npos);
  EXPECT_NE(lines[0].find("qdcluster.cfg data base can't be open"), std::string::npos);
  // The 'n' of "open": the text's own line end was folded away.
  EXPECT_EQ(lines[0].back(), 'n');
}

TEST(Qdlg, ConcurrentWritersOfThreadsAndProcessesNeverInterleave) {
  auto burst = [](int tag) {
    for (int i = 0; i < 200; ++i) qdlg_log_write(0x380002, "writer %d entry %d %s", tag, i, "tail");
  };
  // Forked before the threads start, so the child cannot inherit a mutex held by one of them.
  pid_t child = qdtest::fork_child([&] {
    burst(9);
    return 0;
  });
  std::thread a(burst, 1), b(burst, 2);
  a.join();
  b.join();
  ASSERT_EQ(qdtest::wait_child(child, 10000), 0);
  auto lines = log_lines();
  // Three writers of 200 entries each.
  ASSERT_EQ(lines.size(), 600u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - 4), "tail") << l;
}

TEST(Qdlg, OverlongTextIsCutToOneLine) {
  std::string big(10000, 'x');
  qdlg_log_write(1, "%s", big.c_str());
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 4500u);
}

}  // namespace
