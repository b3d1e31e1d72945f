// Log file set-up: rotation of older files, the fresh log, refused names and
// a log that cannot be opened (exit code 3).
#include <sys/stat.h>

#include <string>
#include <vector>

#include "GsEnv.h"
#include "LogFile.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

std::string LogPath(const std::string& name) { return qdwin::log_dir() + "/" + name; }
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST(LogFileNames, PlainNamesOnly) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"qdgsd.log", true}, {"a.b.c", true}, {"", false},      {"..", false},
               {"a..b", false},     {"x/y", false},  {"..\\x", false}, {"/abs", false}};
  for (const Case& c : cases) EXPECT_EQ(LogFileNameAcceptable(c.name), c.ok) << c.name;
  EXPECT_EQ(SplitLogFileNames("a;;b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitLogFileNames("a"), (std::vector<std::string>{"a"}));
}

TEST(LogFileRotation, FilesMoveDownTheList) {
  struct Case {
    std::string names;
    std::vector<std::string> before;                         // files that exist, content = name
    std::vector<std::pair<std::string, std::string>> after;  // file, content ("" = absent)
  };
  std::vector<Case> cases = {
      {"a;b;c",
       {"a", "a.bak", "b", "b.bak", "c", "c.bak"},
       {{"a", ""}, {"a.bak", ""}, {"b", "a"}, {"b.bak", "a.bak"}, {"c", "b"}, {"c.bak", "b.bak"}}},
      {"A;B", {"A", "A.bak", "B", "B.bak"}, {{"A", ""}, {"B", "A"}, {"B.bak", "A.bak"}}},
      {"one", {"one"}, {{"one", "one"}}},
      // An empty name ends the rotation: nothing above it moves.
      {"p;;q", {"p", "q"}, {{"p", "p"}, {"q", "q"}}},
      // A name with ".." is never resolved; nothing moves.
      {"r;..;s", {"r", "s"}, {{"r", "r"}, {"s", "s"}}},
  };
  for (const Case& c : cases) {
    for (const std::string& f : c.before) WriteFile(LogPath(f), f);
    EXPECT_EQ(RotateLogFiles(c.names.c_str()), 0) << c.names;
    for (const auto& [file, content] : c.after) {
      if (content.empty()) {
        EXPECT_FALSE(Exists(LogPath(file))) << c.names << " " << file;
      } else {
        EXPECT_EQ(ReadFile(LogPath(file)), content) << c.names << " " << file;
      }
    }
  }
  EXPECT_FALSE(Exists(qdwin::log_dir() + "/../..bak"));
}

// Runs OpenLogFile in a child with the given names; its exit code (0 when
// it returned).
int OpenInChild(const std::string& names) {
  InProcessDatabases databases;
  GsRow row;
  row.logfileNames = names;
  row.logfileLength = 3;
  WriteNodeDatabases({row}, {row});
  pid_t pid = qdtest::fork_child([&]() {
    if (gs_get_env_init() != 0) return 50;
    gTraceStream.SetGlobalLevel(kDefaultTraceLevel);
    OpenLogFile();
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "first line of the log" << endl;
    return 0;
  });
  return qdtest::wait_child(pid, 20000);
}

TEST(OpenLogFile, OpensTheFirstNameAfterRotating) {
  WriteFile(LogPath("gsd.log"), "old run\n");
  ASSERT_EQ(OpenInChild("gsd.log;gsd.log.1"), 0);
  EXPECT_EQ(ReadFile(LogPath("gsd.log.1")), "old run\n");
  std::string log = ReadFile(LogPath("gsd.log"));
  EXPECT_NE(log.find("first line of the log"), std::string::npos);
  EXPECT_EQ(log.find("old run"), std::string::npos);
}

TEST(OpenLogFile, BadNamesAndUnopenableLogsEndWithThree) {
  ASSERT_TRUE(qdwin::make_dirs(LogPath("taken")));  // a directory cannot be opened as a file
  struct Case {
    const char* names;
    const char* why;
  } cases[] = {{"taken", "unopenable"},
               {"../escape", "parent directory"},
               {";;x", "empty first"},
               {"sub/x", "separator"}};
  for (const Case& c : cases) {
    EXPECT_EQ(OpenInChild(c.names), 3) << c.why;
  }
  EXPECT_FALSE(Exists(InstanceDir() + "/escape"));
  EXPECT_NE(ProductLog().find("could not open log file: "), std::string::npos);
}

}  // namespace
