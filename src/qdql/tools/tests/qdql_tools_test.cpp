// The database tools as their users run them: qdqlsh fed on standard input
// and qdqltidy on files, each a real process of the build, with standard
// output and standard error compared byte for byte.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"

namespace {

struct result {
  int status;
  std::string out;
  std::string err;
};

void spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Runs a program of the build in the instance directory with input on its
// standard input.
result run(const std::string& program, const std::vector<std::string>& args,
           const std::string& input = "") {
  spit("stdin.txt", input);
  const std::string path = qdtest::bin(program);
  const pid_t pid = qdtest::fork_child([&]() -> int {
    const int in = open("stdin.txt", O_RDONLY);
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) return 125;
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    return 126;
  });
  const int status = qdtest::wait_child(pid, 20000);
  return {status, qdtest::read_file("stdout.txt"), qdtest::read_file("stderr.txt")};
}

// An empty database file: no tables, an empty log.
void make_db(const std::string& name) { spit(name, ";\r\n"); }

const std::string usage =
    "Usage: qdqlsh [filename [scope]]\r\n"
    "\tscope may be snapshot, process, computer, or cluster\r\n"
    "\tscope defaults to process\r\n"
    "\tterminate stdin with an empty line\r\n"
    "\teach line in stdin is:\r\n"
    "\t\tSQL statement           (exec against current DB)\r\n"
    "\t\topen   filename [scope] (open another DB)\r\n"
    "\t\tswitch filename|local   (switch to open or local DB)\r\n"
    "\t\tclose  filename         (close DB)\r\n"
    "\t\thelp                    (display this help)\r\n";
const std::string again = "\r\ntry again or type <enter> to exit\r\n";

// Every case works in its own instance directory: file names in the tests
// are relative to it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = getenv("QD_INSTANCE_DIR");
    ASSERT_TRUE(dir && *dir);
    ASSERT_EQ(chdir(dir), 0);
  }
};
using SqlShell = ToolTest;
using TidyTool = ToolTest;

TEST_F(SqlShell, CreatesInsertsAndPrintsAnAlignedTable) {
  make_db("db.cfg");
  result r = run("qdqlsh", {"db.cfg"},
                 "create table t (a integer, b char)\n"
                 "insert into t (a, b) values (7, 'x')\n"
                 "insert into t (a, b) values (1234, 'longer')\r\n"
                 "select * from t\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "> done\r\n> done\r\n> done\r\n> t1:\r\n"
            "   a b      \r\n"
            "----+------+\r\n"
            "   7 x      \r\n"
            "1234 longer \r\n"
            "> bye!");
  EXPECT_EQ(r.err, "");
  // The statements are in the file's log; a new shell sees the rows.
  const std::string file = qdtest::read_file("db.cfg");
  EXPECT_NE(file.find("insert into t (a, b) values (7, 'x');\r\n"), std::string::npos) << file;
  r = run("qdqlsh", {"db.cfg"}, "SELECT a FROM t WHERE a = 7\n");
  EXPECT_EQ(r.out, "> t1:\r\na \r\n-+\r\n7 \r\n> bye!");
  // A name longer than every value sets the width; no rows: the empty form.
  r = run("qdqlsh", {"db.cfg"},
          "create table wide (a_long_name integer)\nselect * from wide\n"
          "insert into wide (a_long_name) values (5)\nselect * from wide\n");
  EXPECT_EQ(r.out,
            "> done\r\n> t1 = <empty table>\r\n> done\r\n> t2:\r\n"
            "a_long_name \r\n-----------+\r\n          5 \r\n> bye!");
}

TEST_F(SqlShell, EmptyInputAndLineKinds) {
  EXPECT_EQ(run("qdqlsh", {}, "\n").out, "> bye!");
  EXPECT_EQ(run("qdqlsh", {}, "").out, "> bye!");
  // help in any case and an unknown word print the usage on standard error.
  for (const char* line : {"help\n", "HELP\n", "Help\n", "list\n"}) {
    result r = run("qdqlsh", {}, line);
    EXPECT_EQ(r.out, "> > bye!") << line;
    EXPECT_EQ(r.err, usage) << line;
  }
}

struct shell_error {
  const char* input;
  const char* err;  // standard error, byte for byte
};

TEST_F(SqlShell, ErrorTextsAreExactAndTheShellGoesOn) {
  make_db("db.cfg");
  make_db("other.cfg");
  const shell_error cases[] = {
      {"close local\n", "cannot close local DB\r\n\r\n"},
      {"close LOCAL\n", "LOCAL does not exist\r\n\r\n"},
      {"close nothing.cfg\n", "nothing.cfg does not exist\r\n\r\n"},
      {"switch nothing.cfg\n", "nothing.cfg has not been opened\r\n\r\n"},
      {"open\n", "\r\nexpected filename\r\nline 1 column 6\r\nbefore: <>\r\n\r\n\r\n"},
      {"open db.cfg sideways\n",
       "\r\nexpected optional scope ('snapshot', 'process', 'computer' or 'cluster')\r\n"
       "line 1 column 22\r\nbefore: <>\r\n\r\n\r\n"},
      {"open db.cfg 'process'\n",
       "\r\nexpected optional scope ('snapshot', 'process', 'computer' or 'cluster')\r\n"
       "line 1 column 23\r\nbefore: <>\r\n\r\n\r\n"},
      {"open db.cfg process more\n",
       "\r\nexpected end of statement\r\nline 1 column 22\r\nbefore: <more>\r\n\r\n\r\n"},
      {"insert into t (a) values (%d)\n",
       "placeholders (%b %d %s %u %x %i) cannot be used in the shell\r\n\r\n"},
  };
  for (const shell_error& c : cases) {
    result r = run("qdqlsh", {}, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, "> " + again + "> bye!") << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  // Closing the current database is refused; after switching it succeeds
  // silently, and a switch back reports that it is not open.
  result r = run("qdqlsh", {},
                 "open db.cfg\nclose db.cfg\nopen other.cfg SNAPSHOT\nswitch local\nclose db.cfg\n"
                 "switch db.cfg\nswitch other.cfg\nselect * from nothing\n");
  EXPECT_EQ(r.out, "> > " + again + "> > > > " + again + "> > " + again + "> bye!");
  EXPECT_NE(r.err.find("cannot close current db; use switch first\r\n\r\n"), std::string::npos);
  EXPECT_NE(r.err.find("db.cfg has not been opened\r\n\r\n"), std::string::npos);
}

TEST_F(SqlShell, StatementsOnOtherLinesAndPlaceholdersInLiterals) {
  make_db("db.cfg");
  // A line of blanks and a line starting with a constant go to exec; a "%d"
  // inside a literal is no placeholder.
  result r =
      run("qdqlsh", {"db.cfg", "process"},
          "create table t (s char)\ninsert into t (s) values ('%d')\nselect * from t\n   \n");
  EXPECT_EQ(r.out.substr(0, 23), "> done\r\n> done\r\n> t1:\r\n");
  EXPECT_NE(r.out.find("%d"), std::string::npos);
  // The last line without a line feed is executed.
  r = run("qdqlsh", {"db.cfg"}, "insert into t (s) values ('z')");
  EXPECT_EQ(r.out, "> done\r\n> bye!");
}

TEST_F(SqlShell, DeeplyNestedStatementsAreRefusedAndTheShellGoesOn) {
  make_db("db.cfg");
  ASSERT_EQ(run("qdqlsh", {"db.cfg"}, "create table t (a integer)\ninsert into t (a) values (1)\n")
                .status,
            0);
  // The bound of the compiler (200 levels) holds; one more and a million
  // are a syntax error, and the next line is served.
  const auto nested = [](const char* head, unsigned depth) {
    return head + std::string(depth, '(') + "a = 1" + std::string(depth, ')') + "\n";
  };
  result r = run("qdqlsh", {"db.cfg"}, nested("select a from t where ", 200));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "> t1:\r\na \r\n-+\r\n1 \r\n> bye!");
  for (const unsigned depth : {201u, 1000000u}) {
    for (const char* head : {"select a from t where ", "delete from t where "}) {
      r = run("qdqlsh", {"db.cfg"}, nested(head, depth) + "select a from t\n");
      EXPECT_EQ(r.status, 0) << depth << head;
      EXPECT_EQ(r.out, "> " + again + "> t1:\r\na \r\n-+\r\n1 \r\n> bye!") << depth << head;
      EXPECT_EQ(r.err.substr(0, 56), "qdql syntax error: statement nested too deeply before: <")
          << depth << head;
    }
  }
}

TEST_F(SqlShell, CommandLineFailuresEndWithStatusOne) {
  result r = run("qdqlsh", {"missing.cfg"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(usage), std::string::npos);
  make_db("db.cfg");
  r = run("qdqlsh", {"db.cfg", "process", "extra"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("expected end of statement"), std::string::npos);
}

TEST_F(TidyTool, TidiesEachFileAndReportsFailures) {
  make_db("a.cfg");
  make_db("b.cfg");
  for (const char* db : {"a.cfg", "b.cfg"})
    ASSERT_EQ(
        run("qdqlsh", {db}, "create table t (a integer)\ninsert into t (a) values (3)\n").status,
        0);
  ASSERT_NE(qdtest::read_file("a.cfg").find("insert into"), std::string::npos);

  result r = run("qdqltidy", {"a.cfg", "missing.cfg", "b.cfg", "b.cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error while cleaning up missing.cfg\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("a.cfg"), std::string::npos);
  for (const char* db : {"a.cfg", "b.cfg"}) {
    const std::string file = qdtest::read_file(db);
    EXPECT_EQ(file.find("insert into"), std::string::npos) << file;  // the log is integrated
    EXPECT_EQ(run("qdqlsh", {db}, "select * from t\n").out, "> t1:\r\na \r\n-+\r\n3 \r\n> bye!");
  }
  EXPECT_EQ(run("qdqltidy", {"a.cfg"}).status, 0);

  r = run("qdqltidy", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.err,
      "Usage: qdqltidy databases\r\n\teach database's log is integrated into the database\r\n");
}

}  // namespace
