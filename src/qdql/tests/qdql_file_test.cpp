// The database text file and its statement log: the exact layout in both
// directions, loading with replay, the table section's errors, the log
// append (also when it fails), tidying and its recovery, truncated logs,
// a writer killed part-way, and several threads on one database.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_file.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdlg.h"
#include "qdql_db.h"
#include "qdql_file.h"
#include "qdql_pgm.h"
#include "qdql_test_util.h"
#include "qdql_token.h"
#include "qdtest.h"
#include "qdwin/file.h"

namespace {

using stream_t = token_stream_of<qdql_token>;

const char kExample[] =
    "t1 (\r\n"
    "    a INTEGER DEFAULT 1, \r\n"
    "    b CHAR) {\r\n"
    "        a = 1\r\n"
    "        b = 'x';\r\n"
    "\r\n"
    "        a = 2;\r\n"
    "}\r\n"
    "\r\n"
    ";\r\n"
    "commit 951300000 -1 0;\r\n";

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(getenv("QDQL_TEST_LOUD") == nullptr);
    dir_ = qdtest::node_dir("config");
    path_ = dir_ + "/t.cfg";
    // Each case starts without the files an earlier case of this process left.
    ::unlink(path_.c_str());
    ::unlink((path_ + "d").c_str());
  }
  void TearDown() override { qdwin::file_seams() = qdwin::default_file_seams(); }

  // Reads the file (or text) into a new database of the registry.
  qdql_db& load(const std::string& path, const std::string& name) {
    qdgl_input_file in(path.c_str(), qdgl_file::deny_write);
    stream_t ts(in, qdql_token_factory());
    return dbms_.insert_db(name.c_str(), ts, qdql_process_scope);
  }
  qdql_db& load() { return load(path_, path_); }
  qdql_db& load_text(const std::string& text) {
    qdgl_input_str in(text.c_str());
    stream_t ts(in, qdql_token_factory());
    return dbms_.insert_db(path_.c_str(), ts, qdql_process_scope);
  }
  // Opens the file as a process-scope context does: read, tidy, commit.
  qdql_db& open() {
    qdql_db& db = load();
    db.tidy(0);
    commit(db);
    return db;
  }

  static std::unique_ptr<qdql_table_imp> exec(qdql_db& db, const std::string& sql) {
    qdgl_sync_monitor lock(db);
    qdgl_input_str in(sql.c_str());
    stream_t ts(in, qdql_token_factory());
    qdql_pgm pgm(ts);
    return std::unique_ptr<qdql_table_imp>(pgm.exec(db));
  }
  static void commit(qdql_db& db) {
    const qdql_timestamp ts(qdql_timestamp::get_time(), qdql_timestamp::get_computer_id(), 0);
    exec(db, "commit " + std::to_string(ts.get_seconds()) + " " +
                 std::to_string(ts.get_computer()) + " 0");
  }

  static std::string text_of(const qdql_db& db) { return qdql_test::streamed(db); }

  std::string dir_;
  std::string path_;
  qdql_dbms dbms_;
};

TEST_F(FileTest, ExampleFileLoadsAndTidiesBackByteForByte) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = load();
  EXPECT_EQ(db.timestamp(), qdql_timestamp(951300000, -1, 0));
  EXPECT_EQ(db.get_logged_count(), 1u);
  qdql_table_imp& t1 = db.tables()["t1"];
  ASSERT_EQ(t1.get_meta_info().size(), 2u);
  EXPECT_EQ(t1.size(), 2u);
  EXPECT_EQ(t1.rows().back().cells()["a"].get_value().as_int(), 2);
  db.tidy(0);
  EXPECT_EQ(qdtest::read_file(path_),
            std::string(kExample, sizeof kExample - 1 - strlen("commit 951300000 -1 0;\r\n")));
  EXPECT_FALSE(qdtest::exists(path_ + "d"));
  exec(db, "commit 951300000 -1 0");
  EXPECT_EQ(qdtest::read_file(path_), kExample);
}

TEST_F(FileTest, EveryChangeAppendsItsStatementAndCommitLine) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  const std::string start = qdtest::read_file(path_);
  exec(db, "insert into t1 (b) values ('it''s; 50%')");
  commit(db);
  exec(db, "  update t1 set b = 'y' where a = 1;  ");
  EXPECT_EQ(exec(db, "select * from t1")->size(), 3u);  // a SELECT is not logged
  exec(db, ";");                                        // the empty statement writes nothing
  const std::string log = qdtest::read_file(path_).substr(start.size());
  const std::string commit_prefix = "commit " + std::to_string(db.timestamp().get_seconds());
  EXPECT_EQ(log.substr(0, log.find(commit_prefix)),
            "insert into t1 (b) values ('it''s; 50%');\r\n");
  EXPECT_NE(log.find(" 0;\r\nupdate t1 set b = 'y' where a = 1;\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_EQ(db.get_logged_count(), 4u);  // the opening commit, insert, commit, update

  // A failing statement changes nothing and logs nothing.
  EXPECT_THROW(exec(db, "update t1 set zz = 1 where a = 1"), exc_does_not_exist_t);
  EXPECT_EQ(qdtest::read_file(path_).size(), start.size() + log.size());
  qdql_dbms other;
  qdgl_input_file in(path_.c_str(), qdgl_file::deny_none);
  stream_t ts(in, qdql_token_factory());
  qdql_db& again = other.insert_db(path_.c_str(), ts, qdql_snapshot_scope);
  EXPECT_EQ(text_of(again), text_of(db));
}

TEST_F(FileTest, ReplayingTheLogIntoAnEmptyDatabaseGivesIdenticalTables) {
  qdtest::write_file(path_, ";\r\n");
  qdql_db& db = open();
  const char* statements[] = {
      "create table t (a INTEGER DEFAULT 5, b CHAR, c UNICHAR, d BINARY, e BOOLEAN)",
      "create table u (k CHAR)",
      "insert into t (b, c, d, e) values ('x''y', \"wide \"\"q\"\"\", #00ff, TRUE)",
      "insert into t (a, b) values (-7, 'two')",
      "insert into t (a, e) values (3, UNKNOWN)",
      "insert into u (k) values ('k1')",
      "insert into u (k) values ('k2')",
      "update t set e = FALSE where a = 3",
      "delete from u where k = 'k1'",
      "create table gone (x INTEGER)",
      "insert into gone (x) values (1)",
      "drop table gone",
  };
  for (const char* s : statements) {
    exec(db, s);
    commit(db);
  }
  const std::string memory = text_of(db);
  const qdql_timestamp ts = db.timestamp();
  {
    qdql_dbms other;
    qdgl_input_file in(path_.c_str(), qdgl_file::deny_none);
    stream_t stream(in, qdql_token_factory());
    qdql_db& replayed = other.insert_db(path_.c_str(), stream, qdql_snapshot_scope);
    EXPECT_EQ(text_of(replayed), memory);
    EXPECT_EQ(replayed.timestamp(), ts);  // the last commit line wins
  }

  // And the tidied file reads back as the same tables.  (A tidy cannot
  // replace a file that a reader holds open.)
  db.tidy(0);
  qdql_dbms third;
  qdgl_input_file in3(path_.c_str(), qdgl_file::deny_none);
  stream_t stream3(in3, qdql_token_factory());
  EXPECT_EQ(text_of(third.insert_db(path_.c_str(), stream3, qdql_snapshot_scope)), memory);
}

// Table sections and logs that load, with what they load to.
TEST_F(FileTest, TableSectionsThatLoad) {
  struct {
    const char* title;
    const char* file;
    const char* tidied;
  } cases[] = {
      {"just the semicolon", ";", ";\r\n"},
      {"column list with trailing comma, INITIALLY before DEFAULT",
       "t ( a INTEGER INITIALLY 0 DEFAULT 5, b CHAR, ) { a = 3 ; b = 'q'; } ;",
       "t (\r\n    a INTEGER DEFAULT 5 INITIALLY 0, \r\n    b CHAR) {\r\n        a = 0;\r\n\r\n    "
       "    b = 'q';\r\n"
       "}\r\n\r\n;\r\n"},
      {"empty column list and lower-case keywords",
       "t () { a = null b = true c = false d = unknown; } ;",
       "t {\r\n        a = null\r\n        b = true\r\n        c = false\r\n        d = "
       "unknown;\r\n}\r\n\r\n;\r\n"},
      {"values of every kind",
       "t { s = 'it''s' u = \"x\"\"y\" b = #01ab n = -2147483648 r = (1, 'a', (TRUE, NULL)); } ;",
       "t {\r\n        s = 'it''s'\r\n        u = \"x\"\"y\"\r\n        b = #01ab\r\n        n = "
       "-2147483648\r\n"
       "        r = (1, 'a', (true, null));\r\n}\r\n\r\n;\r\n"},
      {"repeated cell keeps the last value", "t { a = 1 a = 2; } ;",
       "t {\r\n        a = 2;\r\n}\r\n\r\n;\r\n"},
      {"derived tables after their base", "b {} d : b { x = 1; } e:d{} ;",
       "b {\r\n}\r\n\r\nd : b {\r\n        x = 1;\r\n}\r\n\r\ne : d {\r\n}\r\n\r\n;\r\n"},
      {"a second table of one name", "t { a = 1; } t { a = 2; } ;",
       "t {\r\n        a = 1;\r\n}\r\n\r\nt {\r\n        a = 2;\r\n}\r\n\r\n;\r\n"},
      {"INITIALLY wins over the log, rows without the cell keep none",
       "t ( s CHAR INITIALLY 'down' ) { s = 'up' x = 1; x = 2; } ; update t set s = 'up' where x = "
       "1; "
       "insert into t (s) values ('up');",
       "t (\r\n    s CHAR INITIALLY 'down') {\r\n        s = 'down'\r\n        x = 1;\r\n\r\n"
       "        x = 2;\r\n\r\n        s = 'down';\r\n}\r\n\r\n;\r\n"},
      {"empty statements in the log", "t {} ; ; ;; insert into t (a) values (1);;",
       "t {\r\n        a = 1;\r\n}\r\n\r\n;\r\n"},
      {"a statement with ';' inside a string", "t {} ; insert into t (a) values ('x;y');",
       "t {\r\n        a = 'x;y';\r\n}\r\n\r\n;\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    qdql_db& db = load_text(c.file);
    EXPECT_EQ(text_of(db), c.tidied);
    delete &db;
  }
}

TEST_F(FileTest, DamagedFilesFailWithTheirErrorAndRegisterNothing) {
  struct {
    const char* file;
    const char* text;  // the exception text, or its beginning for syntax errors
  } cases[] = {
      {"", "exc_unexpected_end_of_input"},
      {"t { a = 1; }", "exc_unexpected_end_of_input"},
      {"t2 : t1 {} t1 {} ;", "member : \"t1\" does not exist"},
      {"1 {} ;", "qdql syntax error: expected table identifier before: <"},
      {"key {} ;", "qdql syntax error: expected table identifier"},
      {"t ; ", "qdql syntax error: expected ':' or '(' or '{'"},
      {"t : 5 {} ;", "qdql syntax error: expected table identifier"},
      {"t ( a FOO ) {} ;",
       "qdql syntax error: expected 'BOOLEAN', 'INTEGER', 'CHAR', 'UNICHAR' or 'BINARY'"},
      {"t ( 1 ) {} ;", "qdql syntax error: expected column name"},
      {"t ( a INTEGER x ) {} ;",
       "qdql syntax error: expected ',', ')' or 'DEFAULT' or 'INITIALLY'"},
      {"t ( a INTEGER DEFAULT 'x' ) {} ;", "qdql syntax error: expected INTEGER value"},
      {"t ( a INTEGER DEFAULT 1 x ) {} ;", "qdql syntax error: expected ',', ')' or 'INITIALLY'"},
      {"t ( a INTEGER INITIALLY 1 x ) {} ;", "qdql syntax error: expected ',', ')' or 'DEFAULT'"},
      {"t ( a INTEGER DEFAULT 1 INITIALLY 2 x ) {} ;", "qdql syntax error: expected ',' or ')'"},
      {"t ( a CHAR INITIALLY 2 ) {} ;", "qdql syntax error: expected CHAR value"},
      {"t ( ) x", "qdql syntax error: expected '{'"},
      {"t x", "qdql syntax error: expected ':' or '(' or '{'"},
      {"t = {}", "qdql syntax error: expected ':' or '(' or '{'"},
      {"t { a 1; } ;", "qdql syntax error: expected '='"},
      {"t { 1 = 2; } ;", "qdql syntax error: expected column identifier"},
      {"t { a = ; } ;", "qdql syntax error: expected NULL, FALSE, TRUE, UNKNOWN"},
      {"t {} ; select * from t;", "qdql syntax error: SELECT statements should not be in the log"},
      {"t {} ; insert into t (a) values (%d);",
       "qdql syntax error: logged statements should not require arguments"},
      {"; insert into nosuch (a) values (1);", "TABLE nosuch does not exist"},
      {"; garbage here;", "qdql syntax error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = qdql_test::exception_text([&] { load_text(c.file); });
    EXPECT_EQ(text.substr(0, strlen(c.text)), c.text);
    EXPECT_TRUE(dbms_.empty());
  }
}

TEST_F(FileTest, UnterminatedLastStatementIsReportedNotExecuted) {
  struct {
    const char* log;
    const char* reported;  // in the product log, or "" for nothing
    int rows;
  } cases[] = {
      {"insert into t (a) values (1);\r\ndelete from t where a = 1", "delete from t where a = 1",
       1},
      {"insert into t (a) values (1);\r\ndelete from t", "delete from t", 1},
      {"insert into t (a) values (1);\r\ninsert into t (a) values ('x;",
       "insert into t (a) values ('x;", 1},
      {"insert into t (a) values (1);\r\n   \r\n", "", 1},
      {"insert into t (a) values (1);\r\ninsert into t (a) values (2);", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string before = qdtest::read_file(qdlg_log_path());
    qdql_db& db = load_text(std::string("t {} ;\r\n") + c.log);
    EXPECT_EQ(db.tables()["t"].size(), static_cast<unsigned>(c.rows));
    const std::string added = qdtest::read_file(qdlg_log_path()).substr(before.size());
    if (*c.reported) {
      EXPECT_NE(added.find("unterminated statement"), std::string::npos) << added;
      EXPECT_NE(added.find(c.reported), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
    delete &db;
  }
}

// Every cut of the log inside or between statements loads as the
// database after the statements that the cut left whole.
TEST_F(FileTest, TruncatedLogsLoadToAPrefixOfWholeStatements) {
  qdtest::write_file(
      path_, "t (a INTEGER, b CHAR) {\r\n        a = 1;\r\n\r\n        a = 2;\r\n}\r\n\r\n;\r\n");
  const char* statements[] = {
      "delete from t where a = 1",
      "insert into t (a, b) values (10, 'semi;colon')",
      "update t set b = 'it''s' where a = 10",
      "insert into t (a, b) values (-1, 'x')",
      "delete from t where a = 2",
      "update t set a = 1 where b = 'x'",
      "insert into t (b) values ('\"dq\"')",
  };
  std::vector<std::string> states;
  std::string log_start;
  {
    qdql_db& db = open();
    log_start = qdtest::read_file(path_);
    states.push_back(text_of(db));
    for (const char* s : statements) {
      exec(db, s);
      states.push_back(text_of(db));
    }
    delete &db;
  }
  const std::string whole = qdtest::read_file(path_);
  const size_t section = whole.find("\r\n;\r\n") + 5;
  ASSERT_LT(section, log_start.size());
  // Ends of the whole statements of the log: the offset after each ";".
  std::vector<size_t> ends;
  for (size_t p = log_start.size(); p < whole.size(); ++p) {
    // No string literal here holds ";" CR LF, so each one ends a statement.
    size_t e = whole.find(";\r\n", p);
    if (e == std::string::npos) break;
    ends.push_back(e + 1);
    p = e;
  }
  ASSERT_EQ(ends.size(), std::size(statements));
  for (size_t cut = section; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    qdtest::write_file(path_, whole.substr(0, cut));
    size_t whole_statements = 0;
    while (whole_statements < ends.size() && ends[whole_statements] <= cut) ++whole_statements;
    qdql_db* db = nullptr;
    ASSERT_NO_THROW(db = &load());
    EXPECT_EQ(text_of(*db), cut < log_start.size() ? states[0] : states[whole_statements]);
    delete db;
  }
}

TEST_F(FileTest, TidyRewritesOncePerIdAndKeepsTheFileAlwaysWhole) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  db.tidy(7);
  EXPECT_EQ(db.get_last_tidy_id(), 7u);
  EXPECT_EQ(db.get_logged_count(), 0u);
  // A change that is not logged shows in the file only when it is rewritten.
  db.tables()["t1"].insert_row().insert_cell("b", "new");
  const std::string after_first = qdtest::read_file(path_);
  db.tidy(7);
  EXPECT_EQ(qdtest::read_file(path_), after_first);
  db.tidy(0);
  EXPECT_NE(qdtest::read_file(path_), after_first);
  EXPECT_EQ(qdtest::read_file(path_), text_of(db));
  EXPECT_FALSE(qdtest::exists(path_ + "d"));

  // A transient database never touches a file.
  qdql_db& mem = dbms_.insert_db((path_ + "x").c_str(), qdql_process_scope, qdql_db_transient);
  mem.tidy(0);
  EXPECT_FALSE(qdtest::exists(path_ + "x"));
  EXPECT_FALSE(qdtest::exists(path_ + "xd"));
}

// A tidy replaces the database file in one step: at no moment of it does a
// look (another process's open) find the file missing, so no opener takes
// the database as gone and no second tidy removes the file the first moved.
TEST_F(FileTest, TidyNeverLeavesTheDatabaseWithoutItsFile) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  std::atomic<bool> done{false};
  std::atomic<int> looks{0}, missing{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st;
      if (::stat(path_.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  for (int i = 0; i < 40; ++i) {
    exec(db, "insert into t1 (a) values (" + std::to_string(i) + ")");
    db.tidy(0);
  }
  done = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(qdtest::read_file(path_), text_of(db));
  EXPECT_FALSE(qdtest::exists(path_ + "d"));
}

TEST_F(FileTest, DatabaseLeftWithOnlyItsTidyFileIsRecovered) {
  // A tidy file left alone (F removed, say by hand or by a crash of an
  // earlier tidy, before the move): it is read as the database.
  qdtest::write_file(path_ + "d", "t { a = 1; }\r\n\r\n;\r\n");
  ASSERT_FALSE(qdtest::exists(path_));
  qdql_db& db = load(path_ + "d", path_);
  EXPECT_EQ(std::string(db.get_tidy_name()), path_ + "d");
  db.tidy(0);
  EXPECT_TRUE(qdtest::exists(path_));
  EXPECT_FALSE(qdtest::exists(path_ + "d"));
  exec(db, "insert into t (a) values (2)");
  delete &db;
  EXPECT_EQ(load().tables()["t"].size(), 2u);
}

TEST_F(FileTest, StreamInReplacesTheTables) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = load();
  qdgl_input_str in("u { x = 1; } ; insert into u (x) values (2);");
  stream_t ts(in, qdql_token_factory());
  db.stream_in(ts);
  EXPECT_EQ(text_of(db), "u {\r\n        x = 1;\r\n}\r\n\r\n;\r\n");  // no log part
}

TEST_F(FileTest, TheOpenLogRefusesASecondWriter) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  EXPECT_TRUE(db.has_log());
  EXPECT_THROW(qdgl_file(path_.c_str(), qdgl_file::action_open_existing, qdgl_file::access_write,
                         qdgl_file::deny_none),
               exc_t);
  // Readers that allow writers may read it.
  qdgl_file reader(path_.c_str(), qdgl_file::action_open_existing, qdgl_file::access_read,
                   qdgl_file::deny_none);
  delete &db;
  qdgl_file writer(path_.c_str(), qdgl_file::action_open_existing, qdgl_file::access_write,
                   qdgl_file::deny_none);
}

// ---- failing appends --------------------------------------------------

// A write seam for descriptors above 2: appends get `budget` more bytes
// through, then fail with ENOSPC, as a full disk does; overwriting bytes
// the file already has passes, unless g_overwrite_fails.  And an fsync
// seam that fails when told.
std::atomic<long> g_write_budget{-1};
std::atomic<bool> g_overwrite_fails{false};
std::atomic<int> g_fsync_failures{0};

ssize_t limited_write(int fd, const void* buf, size_t n) {
  long budget = g_write_budget.load();
  if (fd <= 2 || budget < 0) return ::write(fd, buf, n);
  struct stat st;
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) == 0 && here >= 0 && here + static_cast<off_t>(n) <= st.st_size) {
    if (!g_overwrite_fails) return ::write(fd, buf, n);
    errno = EIO;
    return -1;
  }
  if (budget == 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t k = n < static_cast<size_t>(budget) ? n : static_cast<size_t>(budget);
  const ssize_t w = ::write(fd, buf, k);
  if (w > 0) g_write_budget -= w;
  return w;
}

int failing_fsync(int fd) {
  if (fd > 2 && g_fsync_failures.load() > 0) {
    --g_fsync_failures;
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST_F(FileTest, FailedAppendUndoesTheStatementAndLeavesTheFileReadable) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  qdwin::file_seams().write = limited_write;
  qdwin::file_seams().fsync = failing_fsync;
  const std::string memory = text_of(db);
  struct {
    const char* title;
    long write_budget;
    int fsync_failures;
  } faults[] = {
      {"disk full after part of the line", 9, 0},
      {"disk full at once", 0, 0},
      {"sync fails", -1, 1},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.title);
    g_write_budget = f.write_budget;
    g_fsync_failures = f.fsync_failures;
    EXPECT_THROW(exec(db, "delete from t1 where a = 1"), exc_t);
    g_write_budget = -1;
    g_fsync_failures = 0;
    EXPECT_EQ(text_of(db), memory);  // the statement was undone
  }
  // The next statement appends cleanly after the blanked bytes.
  exec(db, "insert into t1 (a) values (9)");
  const std::string now = text_of(db);
  delete &db;
  qdwin::file_seams() = qdwin::default_file_seams();
  EXPECT_EQ(text_of(load()), now);
}

TEST_F(FileTest, LogThatCannotBeRepairedRefusesChangesUntilTidied) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  qdwin::file_seams().write = limited_write;
  g_write_budget = 4;  // part of the append gets through, and its repair fails
  g_overwrite_fails = true;
  EXPECT_THROW(exec(db, "insert into t1 (a) values (5)"), exc_t);
  g_write_budget = -1;
  g_overwrite_fails = false;
  EXPECT_EQ(qdql_test::exception_text([&] { exec(db, "insert into t1 (a) values (6)"); }),
            "exc_invalid_state");
  EXPECT_EQ(db.tables()["t1"].size(), 2u);
  db.tidy(0);  // rewrites the file from memory
  exec(db, "insert into t1 (a) values (7)");
  const std::string now = text_of(db);
  delete &db;
  EXPECT_EQ(text_of(load()), now);
}

TEST_F(FileTest, FailedTidyKeepsAppendingToTheOldFile) {
  qdtest::write_file(path_, kExample);
  qdql_db& db = open();
  exec(db, "insert into t1 (a) values (3)");
  qdwin::file_seams().write = limited_write;
  g_write_budget = 20;  // the tidy file cannot be written
  EXPECT_THROW(db.tidy(0), exc_t);
  g_write_budget = -1;
  EXPECT_TRUE(db.has_log());
  exec(db, "insert into t1 (a) values (4)");
  const std::string now = text_of(db);
  delete &db;
  EXPECT_EQ(text_of(load()), now);  // F was never touched by the failed tidy
}

// ---- a writer killed part-way -----------------------------------------

TEST_F(FileTest, KilledWriterLeavesAPrefixOfItsChanges) {
  qdtest::write_file(path_, "t (n INTEGER) {\r\n}\r\n\r\n;\r\n");
  const int kChanges = 1000;
  const pid_t child =
      qdtest::spawn(qdtest::test_bin("qdql_test_writer"), {path_, std::to_string(kChanges)});
  // Kill it once a good part of the changes is in the file (or let it end).
  qdtest::wait_until([&] { return qdtest::read_file(path_).size() > 8000; }, 20000);
  kill(child, SIGKILL);
  qdtest::wait_child(child, 10000);
  qdql_db& db = load();
  qdql_table_imp& t = db.tables()["t"];
  int expected = 0;
  for (auto it = t.begin(); it != t.end(); ++it)
    EXPECT_EQ(it->cells()["n"].get_value().as_int(), expected++);
  EXPECT_GT(expected, 0);
  EXPECT_LE(expected, kChanges);
  RecordProperty("rows_after_kill", expected);
}

// ---- threads -------------------------------------------------------------

TEST_F(FileTest, EightThreadsRunStatementsOnOneDatabase) {
  qdtest::write_file(path_, "t (th INTEGER, n INTEGER, s CHAR DEFAULT 'new') {\r\n}\r\n\r\n;\r\n");
  qdql_db& db = open();
  const int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      const std::string me = std::to_string(th);
      for (int i = 0; i < kRounds; ++i) {
        try {
          exec(db, "insert into t (th, n) values (" + me + ", " + std::to_string(i) + ")");
          exec(db, "update t set s = 'seen' where th = " + me + " and n = " + std::to_string(i));
          if (i % 4 == 3)
            exec(db, "delete from t where th = " + me + " and n = " + std::to_string(i - 1));
          std::unique_ptr<qdql_table_imp> r =
              exec(db, "select n from t where th = " + me + " order by n desc");
          if (r->size() == 0) ++failures;
          if (i % 10 == 0) {
            qdgl_sync_monitor lock(db);
            commit(db);
          }
        } catch (const exc_t&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.tables()["t"].size(), static_cast<unsigned>(kThreads * (kRounds - kRounds / 4)));
  const std::string now = text_of(db);
  delete &db;
  EXPECT_EQ(text_of(load()), now);
}

}  // namespace

namespace {

// The table's text form, or "error: <text>" when reading it failed.
std::string table_text(qdql_table_imp& table) {
  qdgl_ntarray_of<char, 0> text;
  {
    qdgl_output_str out(text);
    table.stream_out(out);
    out.flush();
  }
  return std::string(text);
}

// A result table read by the tokens, as its name then its body.
std::string read_by_tokens(const char* text) {
  try {
    qdgl_input_str in(text);
    token_stream_of<qdql_token> tokens(in, qdql_token_factory());
    std::unique_ptr<qdql_token> name(tokens.new_token(token_expected));
    qdql_table_imp table(name->get_str());
    table.parse(tokens);
    return table_text(table);
  } catch (const exc_t& e) {
    return std::string("error: ") + e.text;
  }
}

}  // namespace

// The reader without tokens gives the tables the tokens give, name, columns,
// rows and cells alike, for every text it takes; it leaves every other text
// (and every damaged one) to the tokens.
TEST(PlainTableText, ReadsWhatTheTokensReadOrLeavesIt) {
  const struct {
    const char* text;
    bool plain;
  } cases[] = {
      {"t ( id INTEGER, name CHAR ) {\r\n        id = 1;\r\n        name = 'one';\r\n}\r\n", true},
      {"r ( a INTEGER ) {\r\n a = 5;\r\n}\r\n", true},
      {"r ( a INTEGER ) { a = 5 b = 'x'; a = 0; b = NULL ; }", true},
      {"r { }", true},
      {"r{}", false},
      {"Big.Name_2 ( f BOOLEAN, u UNICHAR, y BINARY ) { f = true u = null; f = Unknown; f = FALSE; "
       "}",
       true},
      {"r ( a INTEGER, a CHAR ) { a = 999999999; a = ''  ; }", true},
      {"r ( a INTEGER ) { b = 'not a column'; }", true},
      {"w ( a INTEGER, b CHAR, c INTEGER ) { c = 3 a = 1 b = 'x'; b = 'y' a = 2; a = 4 a = 5; }",
       true},
      // Left to the tokens: other kinds, longer numbers, signs, quotes.
      {"r ( a INTEGER ) { a = -5; }", false},
      {"r ( a INTEGER ) { a = 1234567890; }", false},
      {"r ( a INTEGER ) { a = 99999999999; }", false},
      {"r ( a INTEGER ) { a = 007; }", false},
      {"r ( a CHAR ) { a = 'it''s'; }", false},
      {"r ( a UNICHAR ) { a = \"u\"; }", false},
      {"r ( a BINARY ) { a = #0a; }", false},
      {"r ( a INTEGER ) { a = ( 1, 2 ); }", false},
      {"r ( a INTEGER DEFAULT 3 ) { a = 1; }", false},
      {"r ( a INTEGER INITIALLY 3 ) { }", false},
      {"r ( ) { }", false},
      {"r ( a INTEGER ) { a = 1;}", false},
      {"r\t(\va INTEGER\f)\n{\r\n  a = 1;\t}\r\n", true},
      // Signs inside a text are no cells of their row.
      {"r { a = 'x = y; z'; b = '=;'; c = 3 d = ';' e = 5; }", true},
      // Rows read before the text turns out not plain are dropped with it.
      {"r ( a INTEGER, b CHAR ) { a = 1; b = 'x'; a = 2 b = 'y'; a = 3; b = 'it''s'; }", false},
      {"r { a = 1; b = 'x'; a = 2; from = 3; }", false},
      {"r { a = 1; From = 3; }", false},
      // More names than the reader keeps from one text to the next.
      {"r { a1 = 1 a2 = 2 a3 = 3 a4 = 4 a5 = 5 a6 = 6 a7 = 7 a8 = 8 a9 = 9 b1 = 1 b2 = 2 b3 = 3 "
       "b4 = 4 b5 = 5 b6 = 6 b7 = 7 b8 = 8 b9 = 9 c1 = 1 c2 = 2; c2 = 0 a1 = 0; }",
       true},
      // Damaged: the tokens tell the error.
      {"r ( a INTEGER ) { a = 1; ", false},
      {"r ( a INTEGER ) { a = 1 }", false},
      {"r ( a INTEGER ) { ; }", false},
      {"r ( a INTEGER ) { a 1; }", false},
      {"r ( a FLOAT ) { }", false},
      {"r ( select INTEGER ) { }", false},
      {"r ( a INTEGER ) { select = 1; }", false},
      {"r ( a INTEGER ) { a = abc; }", false},
      {"r ( a INTEGER ) { a = 'open", false},
      {"r ( a INTEGER ) { a = 5.5; }", false},
      {"r ( a INTEGER", false},
      {"select { }", false},
      {"'r' { }", false},
      {"", false},
  };
  // Twice: the second time the reader knows the names from before.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      std::unique_ptr<qdql_table_imp> plain(qdql_table_imp::read_plain(c.text));
      EXPECT_EQ(plain != nullptr, c.plain) << c.text;
      if (plain) {
        EXPECT_EQ(table_text(*plain), read_by_tokens(c.text)) << c.text;
      }
    }
  }
}

namespace {

// A database text read into a new database, as the text or the error it
// gives.  by_tokens reads it through a stream that takes every row token by
// token (a stream with its own white-space set never hands out its text).
std::string load_read(const std::string& text, bool by_tokens) {
  qdql_dbms dbms;
  qdgl_input_str in(text.c_str());
  const qdgl_char_set white(" \t\n\v\f\r");
  std::unique_ptr<stream_t> ts(by_tokens ? new stream_t(in, qdql_token_factory(), white)
                                         : new stream_t(in, qdql_token_factory()));
  std::string result;
  try {
    qdql_db& db = dbms.insert_db("rows", *ts, qdql_process_scope);
    result = qdql_test::streamed(db);
    delete &db;
  } catch (const exc_t& e) {
    result = std::string("error: ") + e.text;
  }
  return result;
}

}  // namespace

// A file's rows read straight from its text give the database, and the
// errors, that reading them token by token gives: plain rows, rows of other
// forms among them, and damaged rows alike.
TEST(FileRowsText, ReadAsTheTokensReadThem) {
  exc_t::be_quiet(getenv("QDQL_TEST_LOUD") == nullptr);
  const char* const cases[] = {
      "t ( k INTEGER, v CHAR ) {\r\n        k = 1\r\n        v = 'one';\r\n\r\n"
      "        k = 2\r\n        v = 'two';\r\n}\r\n\r\n;\r\n",
      "t { a = 1; b = 'x'; a = 2 b = 'y'; } ;",
      "t ( a INTEGER ) { a = -5; a = 0; a = -0; a = 999999999; a = -999999999; } ;",
      "t ( a INTEGER ) { a = 1234567890; a = 2147483647; a = -2147483648; } ;",
      "t ( a INTEGER ) { a = 2147483648; } ;",
      "t ( a INTEGER ) { a = 007 b = 0012; } ;",
      "t { a = null b = TRUE c = False d = unknown; } ;",
      "t { a = '' b = 'it''s' c = 'x'; d = ''''; } ;",
      "t { a = 'x''; } ;",
      "t { u = \"x\" b = #0a r = (1, 'a'); n = 5; } ;",
      "t ( a INTEGER DEFAULT 3, b CHAR INITIALLY 'i' ) { a = 1; b = 'q'; c = 2; } ;",
      "t ( a INTEGER, a CHAR ) { a = 1 a = 'x'; } ;",
      "t { a = 1 a = 2 a = 3; } ;",
      "t { a.b = 1 c_d = 2 E9 = 3; } ;",
      "t { a=1;b='x';c=null;}d:t{e=5;} ;",
      "t { a = 12abc = 3; } ;",
      "t { a = 'x'y = 2; } ;",
      "t { a = +5; a = -; a = +; } ;",
      "t { a = 1 - 2; } ;",
      "t { a = 1 }",
      "t { a = 1; ",
      "t { a = 1",
      "t { a = 'open",
      "t { a = 'end'",
      "t { ; } ;",
      "t { a 1; } ;",
      "t { 1 = 2; } ;",
      "t { select = 1; } ;",
      "t { Null = 1; } ;",
      "t { a = abc; } ;",
      "t { a = select; } ;",
      "t { a = 5.5; } ;",
      "t { a = 5 ;; } ;",
      "t { a = 5; } } ;",
      "t ( k INTEGER ) {\v\f k\t=\r\n7\n;\n} ;",
      "t { a = 1; } ; insert into t (a) values (2);",
      "t ( k INTEGER ) { k = 1; k = 2; } ; delete from t where k = 1;",
  };
  for (const char* text : cases) {
    EXPECT_EQ(load_read(text, false), load_read(text, true)) << text;
  }
  // Long texts: many cells, long names and texts.
  std::string wide = "t {";
  for (int i = 0; i < 80; ++i) wide += " c" + std::to_string(i) + " = " + std::to_string(i);
  wide += "; } ;";
  const std::string long_name(254, 'n');
  const std::string too_long(255, 'n');
  for (const std::string& text :
       {wide, "t { " + long_name + " = 1; } ;", "t { " + too_long + " = 1; } ;",
        "t { a = '" + std::string(5000, 'x') + "'; } ;"}) {
    EXPECT_EQ(load_read(text, false), load_read(text, true)) << text.substr(0, 40);
  }
}

// The values of a file's rows keep their objects in the rows' blocks,
// shared by the cells of one value: they read as any value does, copies of
// them outlive the table, a change of one cell leaves the others sharing
// its value alone, a change within a statement is undone to the value
// read, and a statement that changes a cell and then drops its table frees
// everything once (the sanitizer builds see a use after the blocks go).
TEST(FileRowsText, ReadValuesLiveWithTheirTable) {
  exc_t::be_quiet(getenv("QDQL_TEST_LOUD") == nullptr);
  const char text[] =
      "t ( k INTEGER, v CHAR ) {\r\n        k = 1\r\n        v = 'one';\r\n\r\n"
      "        k = 2\r\n        v = 'two';\r\n}\r\n\r\n;\r\n";
  auto read = [&](qdql_dbms& dbms) -> qdql_db& {
    qdgl_input_str in(text);
    stream_t ts(in, qdql_token_factory());
    return dbms.insert_db("rows", ts, qdql_process_scope);
  };
  auto first_row = [](qdql_db& db) -> qdql_row& { return db.tables().front().rows().front(); };
  const qdql_name k("k"), v("v");
  // A statement opened and both cells of the first row given new values.
  auto change_first_row = [&](qdql_db& db) {
    db.begin_statement();
    first_row(db).find_cell(k)->set_value(qdgl_value(7));
    first_row(db).find_cell(v)->set_value(qdgl_value("seven"));
  };

  // Read, compared and copied; the copies outlive the database.
  qdgl_value number, word;
  {
    qdql_dbms dbms;
    qdql_db& db = read(dbms);
    qdql_row& row = first_row(db);
    EXPECT_EQ(row.find_cell(k)->get_value().as_int(), 1);
    EXPECT_STREQ(row.find_cell(v)->get_value().as_charp(), "one");
    EXPECT_TRUE((row.find_cell(v)->get_value() == qdgl_value("one")).as_bool());
    number = row.find_cell(k)->get_value();
    word = row.find_cell(v)->get_value();
    delete &db;
  }
  EXPECT_EQ(number.as_int(), 1);
  EXPECT_STREQ(word.as_charp(), "one");

  // Changed within a statement, then undone: the value read is back.
  {
    qdql_dbms dbms;
    qdql_db& db = read(dbms);
    qdgl_sync_monitor lock(db);
    change_first_row(db);
    db.undo_statement();
    EXPECT_EQ(first_row(db).find_cell(k)->get_value().as_int(), 1);
    EXPECT_STREQ(first_row(db).find_cell(v)->get_value().as_charp(), "one");
    EXPECT_NE(qdql_test::streamed(db).find("k = 1\r\n        v = 'one';"), std::string::npos);
  }

  // Rows of the same values: a change of one row's cells leaves the others'
  // as they were, rows removed one by one leave the rest readable.
  {
    qdql_dbms dbms;
    qdgl_input_str in(
        "s ( k INTEGER, v CHAR ) { k = 5 v = 'same'; k = 5 v = 'same'; k = 5 v = 'same'; } ;");
    stream_t ts(in, qdql_token_factory());
    qdql_db& db = dbms.insert_db("same", ts, qdql_process_scope);
    qdgl_sync_monitor lock(db);
    qdql_table_imp& table = db.tables().front();
    table.rows().front().find_cell(k)->set_value(qdgl_value(6));
    table.rows().front().find_cell(v)->set_value(qdgl_value("other"));
    table.rows().back().erase();
    EXPECT_EQ(qdql_test::streamed(db),
              "s (\r\n    k INTEGER, \r\n    v CHAR) {\r\n        k = 6\r\n        v = 'other';\r\n"
              "\r\n        k = 5\r\n        v = 'same';\r\n}\r\n\r\n;\r\n");
  }

  // Changed, then the table dropped in the same statement, then ended.
  {
    qdql_dbms dbms;
    qdql_db& db = read(dbms);
    qdgl_sync_monitor lock(db);
    change_first_row(db);
    db.drop_table(db.tables().front());
    db.end_statement();
    EXPECT_TRUE(db.tables().empty());
  }
}

namespace {

// The read seam of the file text tests: reads of at most g_read_most bytes
// (0: as asked), and before the first read g_grow_by bytes appended to the
// file through a handle of its own, as a writer's log append would.
std::atomic<size_t> g_read_most{0};
std::atomic<size_t> g_grow_by{0};
std::string g_grow_path;
ssize_t growing_read(int fd, void* buf, size_t n) {
  if (fd > 2) {
    if (const size_t grow = g_grow_by.exchange(0)) {
      std::ofstream f(g_grow_path, std::ios::binary | std::ios::app);
      f << std::string(grow, 'g');
    }
    const size_t most = g_read_most.load();
    if (most && n > most) n = most;
  }
  return ::read(fd, buf, n);
}

// The run an input offers the readers at once, and every character it
// gives up to its end, which must be the same text.
std::string all_of(qdgl_input& in) {
  const char* run = in.peek_run();
  const std::string at_once = run ? run : "";  // none for an empty text
  in.throw_on_eoi(false);
  std::string s;
  for (char c; (c = in.get_char()) != 0;) s += c;
  EXPECT_EQ(s, at_once);
  return s;
}

}  // namespace

// A database file's text is read whole from the file's position on, in
// one buffer of its size: files of no byte, of one, about the size of the
// reads, larger ones, read in short pieces, grown while they are read, and
// one with a 0 byte inside, where the readers stop.
TEST_F(FileTest, FileTextHoldsTheWholeFileFromItsPosition) {
  const struct {
    const char* title;
    size_t size;
    long at;      // where the file stands when the text is read
    size_t most;  // the most one read gives
    size_t grow;  // appended before the first read
  } cases[] = {
      {"empty", 0, 0, 0, 0},
      {"one byte", 1, 0, 0, 0},
      {"a read's size less one", 65535, 0, 0, 0},
      {"a read's size", 65536, 0, 0, 0},
      {"a read's size and one", 65537, 0, 0, 0},
      {"large", 300000, 0, 0, 0},
      {"from the middle", 300000, 123457, 0, 0},
      {"at its end", 1000, 1000, 0, 0},
      {"short reads", 5000, 0, 7, 0},
      {"grown by a byte", 2000, 0, 0, 1},
      {"grown by more than a read", 2000, 0, 0, 200000},
      {"grown, read in short pieces", 3000, 10, 999, 70000},
  };
  g_grow_path = path_;
  qdwin::file_seams().read = growing_read;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string bytes(c.size, 'x');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
    ASSERT_TRUE(qdtest::write_file(path_, bytes));
    qdgl_file file(path_.c_str(), qdgl_file::action_open_existing, qdgl_file::access_read,
                   qdgl_file::deny_none);
    file.seek(c.at, qdgl_file::seek_begin);
    g_read_most = c.most;
    g_grow_by = c.grow;
    qdql_file_text text(file);
    g_read_most = 0;
    EXPECT_EQ(all_of(text.input()),
              bytes.substr(static_cast<size_t>(c.at)) + std::string(c.grow, 'g'));
  }
  qdwin::file_seams() = qdwin::default_file_seams();
  ASSERT_TRUE(qdtest::write_file(path_, std::string("before\0after", 12)));
  qdgl_file file(path_.c_str(), qdgl_file::action_open_existing, qdgl_file::access_read,
                 qdgl_file::deny_none);
  qdql_file_text text(file);
  EXPECT_EQ(all_of(text.input()), "before");
}

namespace {

// A table section in the layout tidying writes: t ( k, v ) with rows of
// k from first on and texts of word, then a table w of `wide` columns and
// one row holding them all.
std::string section(int rows, int first, const std::string& word, int wide) {
  std::string s = "t (\r\n    k INTEGER, \r\n    v CHAR) {\r\n";
  for (int r = 0; r < rows; ++r) {
    if (r) s += "\r\n";
    s += "        k = " + std::to_string(first + r) + "\r\n        v = '" + word +
         std::to_string(r % 7) + "';\r\n";
  }
  s += "}\r\n\r\nw (\r\n";
  for (int c = 0; c < wide; ++c)
    s += "    c" + std::to_string(c) + " INTEGER" + (c + 1 == wide ? ") {" : ", ") + "\r\n";
  for (int c = 0; c < wide; ++c)
    s += "        c" + std::to_string(c) + " = " + std::to_string(first + c) +
         (c + 1 == wide ? ";" : "") + "\r\n";
  return s + "}\r\n\r\n;\r\n";
}

// Text form of large objects (a counted string grows a character at a
// time).
class string_output : public qdgl_output_imp {
 public:
  std::string text;

 private:
  void really_put_char(char c) override { text += c; }
  void really_put_run(const char* s, size_t n) override { text.append(s, n); }
};
template <class T>
std::string large_text(const T& object) {
  string_output out;
  object.stream_out(out);
  return out.text;
}

}  // namespace

// Tables read after others went are stored in the blocks those left: each
// reads as its own text, results that still hold the rows of a database
// that went read them as they were, and a row larger than a block (of
// thousands of cells) reads whole beside them.
TEST_F(FileTest, TablesReadAfterOthersWentReadTheirOwnRows) {
  std::vector<std::unique_ptr<qdql_table_imp>> held;
  std::vector<std::string> held_text;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string text =
        section(2000 + 500 * round, round * 100000, "r" + std::to_string(round), 1800);
    qdgl_input_str in(text.c_str());
    stream_t ts(in, qdql_token_factory());
    qdql_db& db = dbms_.insert_db(("db" + std::to_string(round)).c_str(), ts, qdql_process_scope);
    EXPECT_EQ(large_text(db), text);
    // The first two rounds' results outlive their databases.
    if (round < 2) {
      held.push_back(exec(db, "select * from t"));
      held_text.push_back(large_text(*held.back()));
    }
    delete &db;
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(large_text(*held[i]), held_text[i]) << i;
    if (round == 2) {
      held.erase(held.begin());
      held_text.erase(held_text.begin());
    }
  }
}

// Cells of a row in any order of the columns, names that share their first
// characters or their length with a column's, and names of no column: the
// row read straight from the text is the one the tokens read.
TEST(FileRowsText, CellsInAnyColumnOrderReadAsTheTokensReadThem) {
  exc_t::be_quiet(getenv("QDQL_TEST_LOUD") == nullptr);
  const char* const cases[] = {
      "t ( a INTEGER, b INTEGER, c INTEGER ) { c = 3 a = 1 b = 2; b = 5 c = 6 a = 4; } ;",
      "t ( a INTEGER, b INTEGER, c INTEGER ) { c = 1; b = 2; a = 3; a = 4 c = 5; } ;",
      "t ( ab INTEGER, a INTEGER, abc INTEGER ) { a = 1 abc = 2 ab = 3; abc = 4 a = 5; } ;",
      "t ( x INTEGER, y INTEGER ) { y = 1 z = 2 x = 3; z = 4; x = 5 y = 6; } ;",
      "t ( k INTEGER, K INTEGER, kk INTEGER ) { kk = 1 K = 2 k = 3; K = 4 kk = 5; } ;",
      "t ( v CHAR ) { w = 'b' v = 'a'; v = 'a' w = 'b'; } ;",
  };
  for (const char* text : cases) {
    EXPECT_EQ(load_read(text, false), load_read(text, true)) << text;
  }
}
