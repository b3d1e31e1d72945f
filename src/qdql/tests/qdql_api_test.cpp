// The procedural interface: handles, action flags and scopes, statements,
// tables, iterators, value access, exception conversion, the interface lock
// and the call traces.
#include "qdql_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdql_api_handles.h"
#include "qdtest.h"
#include "trace_records.h"

namespace {

constexpr uint32_t kInvalidParameter = 0x20000000u;
constexpr uint32_t kBadHandle = 0x2003000Du;
constexpr uint32_t kInvalidOperation = 0x20030016u;
constexpr uint32_t kNoMore = 0x20040000u;
constexpr uint32_t kAssertion = 0x20030000u;
constexpr uint32_t kDoesNotExist = 0x20030022u;
constexpr uint32_t kInvalidCast = 0x20030015u;

// Opens a database that exists; a missing file is answered with kDoesNotExist.
const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);

// The text without its commit lines (they carry the time of writing).
std::string without_commits(const std::string& text) {
  std::istringstream in(text);
  std::string line, kept;
  // The prefix is matched at position 0 only, so a line with "commit " further in is kept. Each
  // kept line ends in one newline, so a missing newline at the end of the text makes no
  // difference.
  while (std::getline(in, line))
    if (line.rfind("commit ", 0) != 0) kept += line + "\n";
  return kept;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test runner has to set this variable, because a std::string cannot be assigned from a
    // null pointer.
    dir_ = getenv("QD_INSTANCE_DIR");
    path_ = dir_ + "/api.cfg";
  }
  // A process-scope database with table t (a INTEGER, b CHAR, c BOOLEAN,
  // d UNICHAR, e BINARY) and three rows.
  qdql_context* filled() {
    // The handle belongs to the caller, who must close it. The checks are EXPECT because the
    // ASSERT macros return without a value and cannot be used in a function that returns one.
    qdql_context* db = nullptr;
    EXPECT_EQ(qdql_database_open(&db, path_.c_str(), kCreate, qdql_process_scope), 0u);
    EXPECT_EQ(qdql_database_exec(
                  db, "create table t (a integer, b char, c boolean, d unichar, e binary)"),
              0u);
    // The UNICHAR text ends at its zero unit, while the bytes have a zero in the middle and so
    // need a length.
    static const unsigned short uni[] = {'u', 0x20AC, 0};
    static const unsigned char bytes[] = {1, 0, 255};
    // Five placeholders take six arguments: %x uses two, the pointer and the length 3. %b gets 1
    // for true.
    EXPECT_EQ(qdql_database_exec(db, "insert into t (a, b, c, d, e) values (%d, %s, %b, %u, %x)", 1,
                                 "one", 1, uni, bytes, 3),
              0u);
    // -1 is the third value %b accepts, for an unknown boolean; it reads back as 0.
    EXPECT_EQ(qdql_database_exec(db, "insert into t (a, b, c) values (%d, %s, %b)", 2, "two", -1),
              0u);
    // Row 3 names only a and c, so b, d and e are left without a value.
    EXPECT_EQ(qdql_database_exec(db, "insert into t (a, c) values (%d, %b)", 3, 0), 0u);
    return db;
  }
  // The caller deletes the table. The query is itself the format string with no arguments after
  // it, so it must not contain a placeholder. A failed query yields null, which the calls that
  // follow refuse as a bad handle.
  qdql_relation* select(qdql_context* db, const char* query) {
    qdql_relation* table = nullptr;
    EXPECT_EQ(qdql_table_new(&table, db, query), 0u) << query;
    return table;
  }
  std::string dir_, path_;
};

// --- handles -------------------------------------------------------------------

TEST_F(ApiTest, HandlesThatAreNotLiveAreRefusedAndWriteNothing) {
  qdql_sql_stmt* stmt = nullptr;
  ASSERT_EQ(qdql_stmt_new(&stmt, "insert into t (a) values (%d)"), 0u);
  ASSERT_EQ(qdql_stmt_delete(stmt), 0u);
  EXPECT_EQ(qdql_stmt_delete(stmt), kBadHandle);  // deleted twice

  qdql_context* db = filled();
  qdql_relation* table = select(db, "select * from t");
  // The address of a local variable, for a pointer that no call ever gave out as a handle.
  int never = 0;
  // 7 is no size this table ever has, so a refused call that wrote to its output would show below.
  unsigned int rows = 7;
  // Null, an address that was never a handle, a handle of another type.
  EXPECT_EQ(qdql_table_size(nullptr, &rows), kBadHandle);
  EXPECT_EQ(qdql_table_size(reinterpret_cast<qdql_relation*>(&never), &rows), kBadHandle);
  // This handle is live but names a database, so the lookup has to compare the kind as well as the
  // value.
  EXPECT_EQ(qdql_table_size(reinterpret_cast<qdql_relation*>(db), &rows), kBadHandle);
  EXPECT_EQ(qdql_database_exec(db, "drop table t"), 0u);  // the table handle owns its rows
  EXPECT_EQ(rows, 7u);
  ASSERT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_table_size(table, &rows), kBadHandle);
  EXPECT_EQ(rows, 7u);
  EXPECT_EQ(qdql_table_delete(table), kBadHandle);
  // The statement's slot is used again: the old handle still refers to nothing.
  qdql_sql_stmt* again = nullptr;
  ASSERT_EQ(qdql_stmt_new(&again, "drop table x"), 0u);
  // A stale handle must not come to mean a newer object, so the new statement needs a different
  // handle value even where storage is reused.
  EXPECT_NE(again, stmt);
  // The database is live and only the statement is stale. Were the old handle taken for the new
  // statement, "drop table x" would run and answer kDoesNotExist instead.
  EXPECT_EQ(qdql_database_exec_sql_stmt(db, stmt), kBadHandle);
  EXPECT_EQ(qdql_stmt_delete(stmt), kBadHandle);
  EXPECT_EQ(qdql_stmt_delete(again), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
  EXPECT_EQ(qdql_database_close(db), kBadHandle);
}

TEST_F(ApiTest, NullOutputPointersAndStringsAreInvalidParameters) {
  qdql_context* db = filled();
  EXPECT_EQ(qdql_database_open(nullptr, path_.c_str(), kOpen, qdql_snapshot_scope),
            kInvalidParameter);
  qdql_context* other = nullptr;
  EXPECT_EQ(qdql_database_open(&other, nullptr, kOpen, qdql_snapshot_scope), kInvalidParameter);
  // A refused open leaves the pointer alone, so a caller who starts from null can tell that there
  // is nothing to close.
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(qdql_database_exec(db, nullptr), kInvalidParameter);
  EXPECT_EQ(qdql_stmt_new(nullptr, "drop table t"), kInvalidParameter);
  EXPECT_EQ(qdql_database_query_action_performed(db, nullptr), kInvalidParameter);
  EXPECT_EQ(qdql_database_local(nullptr), kInvalidParameter);
  EXPECT_EQ(qdql_table_new(nullptr, db, "select * from t"), kInvalidParameter);
  EXPECT_EQ(qdql_database_import(nullptr, "x"), kInvalidParameter);
  // The two calls after this need a live table, so that the null argument is the only thing wrong
  // with them.
  qdql_relation* table = select(db, "select * from t");
  EXPECT_EQ(qdql_table_set_name(table, nullptr), kInvalidParameter);
  EXPECT_EQ(qdql_row_iter_new(nullptr, table), kInvalidParameter);
  // The two live handles are db and table.
  EXPECT_EQ(qdql_api::registry::get().live(), 2u);  // nothing was registered by the failures
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

// --- action flags, scopes and opening -------------------------------------------

TEST_F(ApiTest, ActionFlagsAreValidatedBeforeAnythingElse) {
  // Closed at once: what counts is the file left at path_, which the case with flags 18 opens.
  ASSERT_EQ(qdql_database_close(filled()), 0u);
  // Flags that are refused must leave the pointer null, and flags that are accepted must give a
  // handle that closes.
  struct {
    int32_t flags;
    uint32_t rc;
  } const cases[] = {
      {0, kInvalidParameter},
      {2, kInvalidParameter},
      {6, kInvalidParameter},
      {26, kInvalidParameter},
      {64, kInvalidParameter},
      {-18, kInvalidParameter},
      {20, 0},
      {18, 0},
      {13, 0},
      {37, 0},
  };
  for (const auto& c : cases) {
    qdql_context* db = nullptr;
    // Every flag value gets its own file name, such as flags20.cfg, so no case finds a database
    // made by an earlier one. Only 18 is sent to path_, because it needs a file that exists.
    const std::string name = dir_ + "/flags" + std::to_string(c.flags) + ".cfg";
    EXPECT_EQ(qdql_database_open(&db, c.flags == 18 ? path_.c_str() : name.c_str(),
                                 static_cast<qdql_action_requested>(c.flags), qdql_process_scope),
              c.rc)
        << c.flags;
    if (c.rc == 0) {
      EXPECT_EQ(qdql_database_close(db), 0u);
    } else {
      EXPECT_EQ(db, nullptr);
    }
  }
}

TEST_F(ApiTest, OpeningAnOpenDatabaseAgain) {
  // Stays open through the next three opens, which is the condition they are tested under.
  qdql_context* db = filled();
  qdql_context* second = nullptr;
  // The answer is the code that the daemon test gets for creating a table that already exists.
  EXPECT_EQ(qdql_database_open(&second, path_.c_str(), static_cast<qdql_action_requested>(10),
                               qdql_process_scope),
            0x20030021u);
  // The same code that a busy object exception is converted to: this action cannot be done while
  // another handle has the database open.
  EXPECT_EQ(qdql_database_open(&second, path_.c_str(), static_cast<qdql_action_requested>(34),
                               qdql_process_scope),
            0x2003001Eu);
  EXPECT_EQ(second, nullptr);
  // A plain open joins the database that is already open, and so reports 0 as the action
  // performed.
  ASSERT_EQ(qdql_database_open(&second, path_.c_str(), kOpen, qdql_process_scope), 0u);
  int performed = -1;
  EXPECT_EQ(qdql_database_query_action_performed(second, &performed), 0u);
  EXPECT_EQ(performed, 0);
  // One shared database: a row inserted through one handle is read through the other.
  EXPECT_EQ(qdql_database_exec(second, "insert into t (a) values (%d)", 4), 0u);
  // Read through db although the row went in through second, and before either handle is closed.
  qdql_relation* table = select(db, "select * from t where a = 4");
  unsigned int rows = 0;
  EXPECT_EQ(qdql_table_size(table, &rows), 0u);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  // Closing one handle leaves the other usable; db still closes with 0 afterwards.
  EXPECT_EQ(qdql_database_close(second), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);

  qdql_context* created = nullptr;
  const std::string fresh = dir_ + "/fresh.cfg";
  ASSERT_EQ(qdql_database_open(&created, fresh.c_str(), kCreate, qdql_process_scope), 0u);
  EXPECT_EQ(qdql_database_query_action_performed(created, &performed), 0u);
  // 1 means that this call created the database, in contrast to the 0 of the open above.
  EXPECT_EQ(performed, 1);
  EXPECT_EQ(qdql_database_close(created), 0u);
  EXPECT_EQ(
      qdql_database_open(&created, (dir_ + "/missing.cfg").c_str(), kOpen, qdql_process_scope),
      kDoesNotExist);
}

TEST_F(ApiTest, SnapshotRefusesStatementsAndLeavesTheFileAlone) {
  qdql_context* db = filled();
  ASSERT_EQ(qdql_database_close(db), 0u);
  // Taken after the close, when the file has its final content.
  const std::string before = qdtest::read_file(path_);
  ASSERT_EQ(qdql_database_open(&db, path_.c_str(), kOpen, qdql_snapshot_scope), 0u);
  // Refused because of the scope alone: the same statement is accepted in process scope.
  EXPECT_EQ(qdql_database_exec(db, "insert into t (a) values (%d)", 9), kInvalidOperation);
  qdql_relation* table = select(db, "select * from t");
  unsigned int rows = 0;
  EXPECT_EQ(qdql_table_size(table, &rows), 0u);
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
  // Compared byte for byte, and only after the close, so that a write made while closing would be
  // caught too.
  EXPECT_EQ(qdtest::read_file(path_), before);
}

TEST_F(ApiTest, SnapshotThenProcessScopeIsSharedAndAcceptsStatements) {
  qdql_context* db = filled();
  ASSERT_EQ(qdql_database_close(db), 0u);
  qdql_context* snap = nullptr;
  ASSERT_EQ(qdql_database_open(&snap, path_.c_str(), kOpen, qdql_snapshot_scope), 0u);
  ASSERT_EQ(qdql_database_open(&db, path_.c_str(), kOpen, qdql_process_scope), 0u);
  // Given through the snapshot handle, which refuses statements while it is alone. The process
  // scope open on the same path has made the database shared and writable for both handles, so
  // here the order of the two opens matters.
  EXPECT_EQ(qdql_database_exec(snap, "insert into t (a) values (%d)", 5), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
  EXPECT_EQ(qdql_database_close(snap), 0u);
}

// --- statements ------------------------------------------------------------------

TEST_F(ApiTest, ExecuteRefusesSelectAndFillsPlaceholders) {
  qdql_context* db = filled();
  // Refused for being a select, although the table exists and the name fills the placeholder
  // properly.
  EXPECT_EQ(qdql_database_exec(db, "select * from %i", "t"), kInvalidOperation);
  EXPECT_EQ(qdql_database_exec(db, "insert into t (a) values (%b)", 2), kAssertion);  // %b of 2
  // The statement is complete before the last word, so the parser has to read to the end of the
  // text and not stop at the closing bracket.
  EXPECT_EQ(qdql_database_exec(db, "insert into t (a) values (%d) garbage", 1), 0x20030011u);
  EXPECT_EQ(qdql_database_exec(db, "insert into nothere (a) values (1)"), kDoesNotExist);
  // %i takes only a plain name of the dialect.
  EXPECT_EQ(qdql_database_exec(db, "delete from %i where a = 1", "t where 1 = 1 or a"),
            kInvalidParameter);
  // A keyword has the form of a name but is refused all the same.
  EXPECT_EQ(qdql_database_exec(db, "delete from %i where a = 1", "select"), kInvalidParameter);
  EXPECT_EQ(qdql_database_exec(db, "create table s (DIAG_INFO char)"), 0u);
  // Keywords may be written in either case, and the apostrophe must be carried as data; the
  // ordered list below finds "it's" whole.
  EXPECT_EQ(qdql_database_exec(db, "INSERT INTO s ( DIAG_INFO ) VALUES ( %s )", "it's"), 0u);

  qdql_sql_stmt* stmt = nullptr;
  ASSERT_EQ(qdql_stmt_new(&stmt, "insert into s (DIAG_INFO) values (%s)"), 0u);
  EXPECT_EQ(qdql_database_exec_sql_stmt(db, stmt, "first"), 0u);
  // The same prepared statement runs again with a new argument, so the first run must not have
  // used up its placeholder.
  EXPECT_EQ(qdql_database_exec_sql_stmt(db, stmt, "second"), 0u);
  qdql_relation* table = select(db, "select * from s order by DIAG_INFO");
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  std::vector<std::string> seen;
  // Left through kNoMore after three rows. The limit of 10 keeps an iterator that never ends from
  // hanging the test.
  for (int n = 0; n < 10; ++n) {
    const char* v = nullptr;
    EXPECT_EQ(qdql_row_iter_get_char(row, "DIAG_INFO", &v), 0u);
    seen.push_back(v);
    if (qdql_row_iter_next(row, table) == kNoMore) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "it's", "second"}));
  EXPECT_EQ(qdql_table_delete(table), 0u);
  // The statement still has its placeholder: without arguments it would
  // read garbage, so use it as a query only through a table call.
  EXPECT_EQ(qdql_table_new_sql_stmt(&table, db, stmt, "x"), kInvalidOperation);
  qdql_sql_stmt* query = nullptr;
  ASSERT_EQ(qdql_stmt_new(&query, "select * from s where DIAG_INFO = %s"), 0u);
  // The mirror of the refusal above: a prepared select cannot be executed, just as a prepared
  // insert cannot yield a table.
  EXPECT_EQ(qdql_database_exec_sql_stmt(db, query, "x"), kInvalidOperation);
  for (const char* arg : {"first", "second"}) {
    // One row for each argument shows that the second run does not reuse the value of the first.
    ASSERT_EQ(qdql_table_new_sql_stmt(&table, db, query, arg), 0u);
    unsigned int rows = 0;
    EXPECT_EQ(qdql_table_size(table, &rows), 0u);
    EXPECT_EQ(rows, 1u) << arg;
    EXPECT_EQ(qdql_table_delete(table), 0u);
  }
  // The text breaks off where a table name is due, which has its own code; a word that starts no
  // statement gets another one on the next line.
  EXPECT_EQ(qdql_stmt_new(&query, "select * from"), 0x2003000Bu);
  EXPECT_EQ(qdql_stmt_new(&query, "frobnicate"), 0x20030011u);
  EXPECT_EQ(qdql_stmt_delete(stmt), 0u);
  // query still holds the statement from before the two failures, since a failed call does not
  // touch it.
  EXPECT_EQ(qdql_stmt_delete(query), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, ProcessLocalDatabase) {
  qdql_context* local = nullptr;
  qdql_context* again = nullptr;
  ASSERT_EQ(qdql_database_local(&local), 0u);
  ASSERT_EQ(qdql_database_local(&again), 0u);
  // Each call answers with the same handle, so there is one process-local database and no caller
  // owns it.
  EXPECT_EQ(local, again);
  // The close is refused and has no effect: the next call still gets the same handle and it still
  // works.
  EXPECT_EQ(qdql_database_close(local), kInvalidOperation);
  ASSERT_EQ(qdql_database_local(&again), 0u);
  EXPECT_EQ(local, again);
  int performed = -1;
  EXPECT_EQ(qdql_database_query_action_performed(local, &performed), 0u);
  EXPECT_EQ(performed, 1);
}

TEST_F(ApiTest, ExportCloneImportAndTidy) {
  qdql_context* db = filled();
  const std::string a = dir_ + "/a.cfg", b = dir_ + "/b.cfg", to = dir_ + "/to.cfg";
  EXPECT_EQ(qdql_database_tidy(db), 0u);
  EXPECT_EQ(qdql_database_export(db, a.c_str()), 0u);
  EXPECT_EQ(qdql_database_clone(db, b.c_str()), 0u);
  EXPECT_FALSE(qdtest::read_file(a).empty());
  // The two files were written at different moments, so their commit lines may differ; the rest
  // must be equal.
  EXPECT_EQ(without_commits(qdtest::read_file(a)), without_commits(qdtest::read_file(b)));
  { std::ofstream(to) << "old"; }
  // The target already holds other text, which the import has to replace and not extend.
  EXPECT_EQ(qdql_database_import(a.c_str(), to.c_str()), 0u);
  // Compared with the commit lines included, so the import must carry the source over unchanged.
  EXPECT_EQ(qdtest::read_file(to), qdtest::read_file(a));
  { std::ofstream(to) << "old"; }
  EXPECT_EQ(qdql_database_import((dir_ + "/nothere.cfg").c_str(), to.c_str()), kDoesNotExist);
  // A missing source is noticed before the target is touched, so the old content survives.
  EXPECT_EQ(qdtest::read_file(to), "old");
  EXPECT_EQ(qdql_database_close(db), 0u);
}

// --- tables and iterators ---------------------------------------------------------

TEST_F(ApiTest, TablesWithoutRowsAndOfOneRow) {
  qdql_context* db = filled();
  // A select that matches nothing is no error: it gives a live table of size 0, which must be
  // deleted like any other.
  qdql_relation* table = select(db, "select * from t where a = 99");
  unsigned int rows = 7;
  int empty = 7;
  EXPECT_EQ(qdql_table_size(table, &rows), 0u);
  EXPECT_EQ(qdql_table_empty(table, &empty), 0u);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(empty, 1);
  qdql_cursor* row = nullptr;
  // Without a first row there is nothing to point at, so no iterator is made and row keeps its
  // null.
  EXPECT_EQ(qdql_row_iter_new(&row, table), kNoMore);
  EXPECT_EQ(row, nullptr);
  EXPECT_EQ(qdql_table_delete(table), 0u);

  table = select(db, "select * from t where a = 1");
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  const char* b = nullptr;
  // b is fetched now and compared after the iterator has run off the end, to show that the text
  // belongs to the table and not to the position.
  EXPECT_EQ(qdql_row_iter_get_char(row, "b", &b), 0u);
  EXPECT_EQ(qdql_row_iter_next(row, table), kNoMore);
  EXPECT_EQ(qdql_row_iter_next(row, table), kNoMore);  // stays past the end
  int v = 7;
  // Past the end, the readers answer as the move does and store nothing, so v keeps its 7.
  EXPECT_EQ(qdql_row_iter_get_i32(row, "a", &v), kNoMore);
  EXPECT_EQ(v, 7);
  qdql_cell_iter* cell = nullptr;
  EXPECT_EQ(qdql_column_iter_new(&cell, row), kNoMore);
  EXPECT_EQ(cell, nullptr);
  EXPECT_STREQ(b, "one");  // valid until the table goes
  // An iterator past its last row is still a live handle and has to be deleted normally.
  EXPECT_EQ(qdql_row_iter_delete(row), 0u);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  // Only a select yields a table. The update is refused for its kind, while the next line is a
  // proper select that fails on the name.
  EXPECT_EQ(qdql_table_new(&table, db, "update t set a = 5 where a = 1"), kInvalidOperation);
  EXPECT_EQ(qdql_table_new(&table, db, "select * from nothere"), kDoesNotExist);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, RowReadersAndTypes) {
  qdql_context* db = filled();
  qdql_relation* table = select(db, "select * from t order by a");
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  // Row 1: every type.
  int type = -1, v = -1, contains = -1;
  const char* s = nullptr;
  const unsigned short* u = nullptr;
  const unsigned char* bytes = nullptr;
  unsigned int length = 0, cells = 0;
  // The type numbers a caller sees: 1 boolean, 2 integer, 3 char, 4 unichar, 5 binary. A cell that
  // is NULL has type 0.
  struct {
    const char* column;
    int type;
  } const types[] = {{"a", 2}, {"b", 3}, {"c", 1}, {"d", 4}, {"e", 5}};
  for (const auto& t : types) {
    EXPECT_EQ(qdql_row_iter_query_type(row, t.column, &type), 0u);
    EXPECT_EQ(type, t.type) << t.column;
  }
  EXPECT_EQ(qdql_row_iter_get_i32(row, "a", &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(qdql_row_iter_get_bool(row, "c", &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(qdql_row_iter_get_char(row, "b", &s), 0u);
  EXPECT_STREQ(s, "one");
  EXPECT_EQ(qdql_row_iter_get_unichar(row, "d", &u), 0u);
  EXPECT_EQ(u[0], 'u');
  // The euro sign must come back as the one unit that went in, with the terminating zero behind
  // it.
  EXPECT_EQ(u[1], 0x20ACu);
  EXPECT_EQ(u[2], 0u);
  EXPECT_EQ(qdql_row_iter_get_binary(row, "e", &bytes, &length), 0u);
  ASSERT_EQ(length, 3u);
  // Compared by length, because the zero in the middle would end a string comparison after the
  // first byte.
  EXPECT_EQ(memcmp(bytes, "\x01\x00\xFF", 3), 0);
  EXPECT_EQ(qdql_row_iter_size(row, &cells), 0u);
  EXPECT_EQ(cells, 5u);

  // Wrong kinds and missing columns store nothing.
  v = 42;
  EXPECT_EQ(qdql_row_iter_get_i32(row, "b", &v), kInvalidCast);
  // An integer is not converted to a boolean, even though its value here is 1; each reader takes
  // just its own type.
  EXPECT_EQ(qdql_row_iter_get_bool(row, "a", &v), kInvalidCast);
  EXPECT_EQ(qdql_row_iter_get_i32(row, "zz", &v), kDoesNotExist);
  EXPECT_EQ(qdql_row_iter_query_type(row, "zz", &v), kDoesNotExist);
  // s must keep pointing at "one" after this refusal; it is compared again once the iterator has
  // moved.
  EXPECT_EQ(qdql_row_iter_get_char(row, "a", &s), kInvalidCast);
  EXPECT_EQ(v, 42);
  // Asking whether a column exists is no error when it does not. The readers above answer
  // kDoesNotExist for the same name.
  EXPECT_EQ(qdql_row_iter_contains(row, "zz", &contains), 0u);
  EXPECT_EQ(contains, 0);
  EXPECT_EQ(qdql_row_iter_contains(row, "e", &contains), 0u);
  EXPECT_EQ(contains, 1);

  // Row 2: unknown; row 3: false, and a row with fewer cells.
  ASSERT_EQ(qdql_row_iter_next(row, table), 0u);
  EXPECT_EQ(qdql_row_iter_get_bool(row, "c", &v), 0u);
  // Row 2 was inserted with -1, unknown, and reads as 0 just like the false in row 3. The type is
  // 1 in both rows, so these two calls do not tell unknown from false.
  EXPECT_EQ(v, 0);
  EXPECT_EQ(qdql_row_iter_query_type(row, "c", &type), 0u);
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(s, "one");  // still valid after moving
  ASSERT_EQ(qdql_row_iter_next(row, table), 0u);
  EXPECT_EQ(qdql_row_iter_get_bool(row, "c", &v), 0u);
  EXPECT_EQ(v, 0);
  int empty = -1;
  EXPECT_EQ(qdql_row_iter_empty(row, &empty), 0u);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(qdql_row_iter_next(row, table), kNoMore);
  EXPECT_EQ(qdql_row_iter_delete(row), 0u);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, NullCellsHaveTypeZero) {
  qdql_context* db = filled();
  EXPECT_EQ(qdql_database_exec(db, "insert into t (a, b) values (7, NULL)"), 0u);
  qdql_relation* table = select(db, "select * from t where a = 7");
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  int type = -1, v = 5;
  // A column that is present but NULL answers 0 with type 0, whereas a column that is absent gives
  // kDoesNotExist.
  EXPECT_EQ(qdql_row_iter_query_type(row, "b", &type), 0u);
  EXPECT_EQ(type, 0);
  // NULL is no integer either, so no default value is made up and v keeps its 5.
  EXPECT_EQ(qdql_row_iter_get_i32(row, "b", &v), kInvalidCast);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, ColumnIteratorWalksTheCellsInRowOrder) {
  qdql_context* db = filled();
  // The columns are named here so that the order expected below comes from the query.
  qdql_relation* table = select(db, "select a, b, c from t where a = 1");
  qdql_cursor* row = nullptr;
  qdql_cell_iter* cell = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  ASSERT_EQ(qdql_column_iter_new(&cell, row), 0u);
  std::vector<std::string> names;
  std::vector<int> types;
  uint32_t rc = 0;
  // The names are read before each move, so the first cell is counted too. The loop ends when a
  // move gives anything but 0, and the limit of 10 guards against one that never does.
  for (int n = 0; n < 10 && rc == 0; ++n) {
    const char* name = nullptr;
    int type = -1;
    EXPECT_EQ(qdql_column_iter_query_name(cell, &name), 0u);
    EXPECT_EQ(qdql_column_iter_query_type(cell, &type), 0u);
    names.push_back(name);
    types.push_back(type);
    rc = qdql_column_iter_next(cell, row);
  }
  EXPECT_EQ(rc, kNoMore);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // Integer, char and boolean, in step with the names a, b and c.
  EXPECT_EQ(types, (std::vector<int>{2, 3, 1}));
  const char* name = nullptr;
  EXPECT_EQ(qdql_column_iter_query_name(cell, &name), kNoMore);  // past the last cell
  EXPECT_EQ(qdql_column_iter_next(cell, row), kNoMore);
  EXPECT_EQ(qdql_column_iter_delete(cell), 0u);

  // The used iterator stays past its end and cannot be wound back, so a second walk needs a new
  // one, which starts at the first cell again.
  ASSERT_EQ(qdql_column_iter_new(&cell, row), 0u);
  int v = 0;
  const char* s = nullptr;
  EXPECT_EQ(qdql_column_iter_get_i32(cell, &v), 0u);
  EXPECT_EQ(v, 1);
  // A refused read does not move the iterator: the next step still leads from a to b.
  EXPECT_EQ(qdql_column_iter_get_char(cell, &s), kInvalidCast);
  ASSERT_EQ(qdql_column_iter_next(cell, row), 0u);
  EXPECT_EQ(qdql_column_iter_get_char(cell, &s), 0u);
  EXPECT_STREQ(s, "one");
  ASSERT_EQ(qdql_column_iter_next(cell, row), 0u);
  EXPECT_EQ(qdql_column_iter_get_bool(cell, &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(qdql_column_iter_delete(cell), 0u);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, ColumnReadersOfUnicharAndBinary) {
  qdql_context* db = filled();
  qdql_relation* table = select(db, "select d, e from t where a = 1");
  qdql_cursor* row = nullptr;
  qdql_cell_iter* cell = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  ASSERT_EQ(qdql_column_iter_new(&cell, row), 0u);
  const unsigned short* u = nullptr;
  const unsigned char* bytes = nullptr;
  unsigned int length = 0;
  // The first cell is d, a UNICHAR, so the binary reader is refused; after the move the same call
  // succeeds on e.
  EXPECT_EQ(qdql_column_iter_get_binary(cell, &bytes, &length), kInvalidCast);
  EXPECT_EQ(qdql_column_iter_get_unichar(cell, &u), 0u);
  EXPECT_EQ(u[1], 0x20ACu);
  ASSERT_EQ(qdql_column_iter_next(cell, row), 0u);
  EXPECT_EQ(qdql_column_iter_get_binary(cell, &bytes, &length), 0u);
  EXPECT_EQ(length, 3u);
  // The row and column iterators go with the table, so they are not deleted here.
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, IteratorsOfTheWrongParentOrOfAFreedParentAreRefused) {
  qdql_context* db = filled();
  // Both tables come from the same query and hold the same rows, so in the calls below only the
  // parent can be what is wrong.
  qdql_relation* table = select(db, "select * from t");
  qdql_relation* other = select(db, "select * from t");
  qdql_cursor* row = nullptr;
  qdql_cursor* row2 = nullptr;
  qdql_cell_iter* cell = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  ASSERT_EQ(qdql_row_iter_new(&row2, other), 0u);
  // The wrong table or row iterator: refused, nothing moves.
  EXPECT_EQ(qdql_row_iter_next(row, other), kInvalidParameter);
  ASSERT_EQ(qdql_column_iter_new(&cell, row), 0u);
  EXPECT_EQ(qdql_column_iter_next(cell, row2), kInvalidParameter);
  int a = 0;
  // Still on the first row, a = 1, which proves that the refused move did not advance it.
  EXPECT_EQ(qdql_row_iter_get_i32(row, "a", &a), 0u);
  EXPECT_EQ(a, 1);
  // Moving the row iterator frees its column iterators.
  ASSERT_EQ(qdql_row_iter_next(row, table), 0u);
  // row itself is live and is the right parent; it is the column iterator that ended when row
  // moved.
  EXPECT_EQ(qdql_column_iter_next(cell, row), kBadHandle);
  EXPECT_EQ(qdql_column_iter_delete(cell), kBadHandle);
  // Deleting the table frees its iterators with it.
  ASSERT_EQ(qdql_column_iter_new(&cell, row), 0u);
  ASSERT_EQ(qdql_table_delete(table), 0u);
  const char* name = nullptr;
  EXPECT_EQ(qdql_row_iter_get_i32(row, "a", &a), kBadHandle);
  EXPECT_EQ(qdql_row_iter_next(row, table), kBadHandle);
  EXPECT_EQ(qdql_column_iter_query_name(cell, &name), kBadHandle);
  // The refused query stored nothing, so name is still null.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(qdql_column_iter_delete(cell), kBadHandle);
  EXPECT_EQ(qdql_row_iter_delete(row), kBadHandle);
  // The other table and its iterator are untouched; deleting a row
  // iterator frees its column iterators.
  ASSERT_EQ(qdql_column_iter_new(&cell, row2), 0u);
  EXPECT_EQ(qdql_row_iter_delete(row2), 0u);
  EXPECT_EQ(qdql_column_iter_delete(cell), kBadHandle);
  EXPECT_EQ(qdql_table_delete(other), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
  // With the database closed, no handle is left, which shows that the iterators freed along with
  // their parents were also taken out of the registry.
  EXPECT_EQ(qdql_api::registry::get().live(), 0u);
}

TEST_F(ApiTest, TablesOutliveTheirDatabaseAndCanBeNamed) {
  qdql_context* db = filled();
  qdql_relation* table = select(db, "select a, b from t where a < 3");
  // The table was filled when it was made, so it needs nothing from the database from here on.
  ASSERT_EQ(qdql_database_close(db), 0u);
  const char* name = nullptr;
  // A table named like the daemon's error marker is still a table.
  EXPECT_EQ(qdql_table_set_name(table, "exc"), 0u);
  EXPECT_EQ(qdql_table_query_name(table, &name), 0u);
  EXPECT_STREQ(name, "exc");
  qdql_context* local = nullptr;
  ASSERT_EQ(qdql_database_local(&local), 0u);
  qdql_relation* again = select(local, "select * from exc where a = 2");
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, again), 0u);
  const char* b = nullptr;
  EXPECT_EQ(qdql_row_iter_get_char(row, "b", &b), 0u);
  EXPECT_STREQ(b, "two");
  EXPECT_EQ(qdql_table_delete(again), 0u);
  // again came from a select of its own and was deleted on its own; this handle is the one that
  // takes the name "exc" away.
  EXPECT_EQ(qdql_table_delete(table), 0u);
  // Once deleted, the named table has left the process-local database.
  EXPECT_EQ(qdql_table_new(&again, local, "select * from exc"), kDoesNotExist);
}

// Statements on the process-local database while result tables live there:
// only those that would update, delete from or drop a live table's table are
// refused (and change nothing); everything else runs.
struct LocalCase {
  const char* what;
  // Holds exactly one placeholder, as the tests always pass one name with it.
  const char* statement;  // %i: the table it names
  const char* table;
  bool refused;  // while the table handle "held" lives
};

// Two names are used: "held" is the table behind the live handle and "mine" an ordinary one. The
// delete for a = 99 is refused although no row matches, so the decision rests on the kind of
// statement and the table, not on the rows it would touch.
const LocalCase kLocalCases[] = {
    {"delete from the live table", "delete from %i where a = 1", "held", true},
    {"delete matching nothing", "delete from %i where a = 99", "held", true},
    {"update the live table", "update %i set b = 'changed' where a = 1", "held", true},
    {"drop the live table", "drop table %i", "held", true},
    // Appending a row moves and frees none of the rows under the iterators.
    {"insert into the live table", "insert into %i (a, b) values (7, 'seven')", "held", false},
    {"create another table", "create table %i (a integer, b char)", "mine", false},
    {"insert into another table", "insert into %i (a, b) values (1, 'x')", "mine", false},
    {"update another table", "update %i set b = 'y' where a = 1", "mine", false},
    {"delete from another table", "delete from %i where a = 1", "mine", false},
    {"drop another table", "drop table %i", "mine", false},
};

class LocalStatementsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Found by the process-local call; alias_ below reaches the same database by its name, so that
    // both ways in can be tested.
    ASSERT_EQ(qdql_database_local(&local_), 0u);
    // The same database opened by its name.
    ASSERT_EQ(qdql_database_open(&alias_, "qdql_context_local",
                                 static_cast<qdql_action_requested>(19), qdql_process_scope),
              0u);
    db_ = filled();
    table_ = select(db_, "select * from t");
    // This puts the table into the process-local database, where statements can name it. Without
    // it there would be nothing for the check to protect.
    ASSERT_EQ(qdql_table_set_name(table_, "held"), 0u);
    ASSERT_EQ(qdql_row_iter_new(&row_, table_), 0u);
    ASSERT_EQ(qdql_column_iter_new(&cell_, row_), 0u);
    // The pointer is kept for the whole test: statements that run later must not free or move the
    // text it refers to.
    ASSERT_EQ(qdql_row_iter_get_char(row_, "b", &b_), 0u);
  }
  void TearDown() override {
    // A test that deletes the table itself sets table_ to null first. Otherwise this delete also
    // frees row_ and cell_, so neither is deleted separately.
    if (table_) {
      EXPECT_EQ(qdql_table_delete(table_), 0u);
    }
    // Each test must leave a table "mine" behind, or this drop fails.
    EXPECT_EQ(qdql_database_exec(local_, "drop table mine"), 0u);
    EXPECT_EQ(qdql_database_close(alias_), 0u);
    EXPECT_EQ(qdql_database_close(db_), 0u);
    // Only table handles are counted, because the handle of the process-local database cannot be
    // closed and stays live.
    EXPECT_EQ(qdql_api::registry::get().live(qdql_api::k_relation), 0u);
  }
  // The held table as the iterators see it: its size, the first row's b
  // (through the pointer given out before) and the first cell's value.
  void expect_held_unchanged(unsigned rows) {
    // The caller gives the expected size, since inserts into the held table are allowed. cell_ is
    // read too, so this may be called only while row_ is still on its first row: moving row_ frees
    // cell_.
    unsigned size = 0;
    EXPECT_EQ(qdql_table_size(table_, &size), 0u);
    EXPECT_EQ(size, rows);
    EXPECT_STREQ(b_, "one");
    int a = 0;
    EXPECT_EQ(qdql_column_iter_get_i32(cell_, &a), 0u);
    EXPECT_EQ(a, 1);
  }
  qdql_context* local_ = nullptr;
  qdql_context* alias_ = nullptr;
  qdql_context* db_ = nullptr;
  qdql_relation* table_ = nullptr;
  qdql_cursor* row_ = nullptr;
  qdql_cell_iter* cell_ = nullptr;
  const char* b_ = nullptr;
};

TEST_F(LocalStatementsTest, OnlyStatementsThatFreeRowsOfALiveTableAreRefused) {
  // The rows from filled(); each accepted insert into the held table adds one to the expected
  // count.
  unsigned rows = 3;
  // "mine" exists before each statement runs.
  ASSERT_EQ(qdql_database_exec(local_, "create table mine (a integer, b char)"), 0u);
  // Two handles, ten cases and two ways of running make 40 runs. They share the same tables, so
  // each run has to restore what the next one needs.
  for (qdql_context* h : {local_, alias_}) {
    for (const LocalCase& c : kLocalCases) {
      for (bool prepared : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (h == local_ ? ", local handle" : ", opened by name") +
                     (prepared ? ", prepared" : ""));
        const bool create = strncmp(c.statement, "create", 6) == 0;
        const bool drop = strncmp(c.statement, "drop", 4) == 0;
        if (create) {
          // "mine" exists at this point, so it is removed first; otherwise the create would fail
          // because the name is taken and not say anything about the check.
          ASSERT_EQ(qdql_database_exec(h, "drop table mine"), 0u);
        }
        uint32_t rc;
        if (prepared) {
          qdql_sql_stmt* stmt = nullptr;
          ASSERT_EQ(qdql_stmt_new(&stmt, c.statement), 0u);
          // The prepared text does not yet name a table, so the check must be made when the
          // statement runs with its argument, not when it is prepared.
          rc = qdql_database_exec_sql_stmt(h, stmt, c.table);
          EXPECT_EQ(qdql_stmt_delete(stmt), 0u);
        } else {
          rc = qdql_database_exec(h, c.statement, c.table);
        }
        EXPECT_EQ(rc, c.refused ? kInvalidOperation : 0u);
        // The only accepted statement on "held" is the insert. It runs once in each of the four
        // combinations, which takes rows from 3 to 7.
        if (!c.refused && strcmp(c.table, "held") == 0) ++rows;
        if (drop && !c.refused) {
          // Puts "mine" back after an accepted drop, for the cases that follow and for TearDown.
          ASSERT_EQ(qdql_database_exec(h, "create table mine (a integer, b char)"), 0u);
        }
        expect_held_unchanged(rows);
      }
    }
  }
  // The name written into the text refers to the same table.
  EXPECT_EQ(qdql_database_exec(local_, "delete from held where a = 1"), kInvalidOperation);
  // The iterators walk on through every row, the inserted ones last.
  unsigned walked = 1;
  while (qdql_row_iter_next(row_, table_) == 0u) ++walked;
  EXPECT_EQ(walked, rows);
  // A statement on the source database is not one on the local database.
  EXPECT_EQ(qdql_database_exec(db_, "delete from t where a = 1"), 0u);
}

TEST_F(LocalStatementsTest, SelectingTheLiveTableAndCreatingTablesWork) {
  // Reading the held table is allowed, and the result has rows of its own.
  qdql_relation* again = select(local_, "select a, b from held where a = 2");
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, again), 0u);
  const char* b = nullptr;
  EXPECT_EQ(qdql_row_iter_get_char(row, "b", &b), 0u);
  EXPECT_STREQ(b, "two");
  // A second live table: both are held.
  ASSERT_EQ(qdql_table_set_name(again, "second"), 0u);
  EXPECT_EQ(qdql_database_exec(local_, "delete from second where a = 2"), kInvalidOperation);
  EXPECT_EQ(qdql_database_exec(local_, "create table mine (a integer, b char)"), 0u);
  EXPECT_EQ(qdql_database_exec(local_, "insert into mine (a, b) values (%d, %s)", 5, "five"), 0u);
  qdql_relation* mine = select(local_, "select * from mine");
  unsigned size = 0;
  EXPECT_EQ(qdql_table_size(mine, &size), 0u);
  EXPECT_EQ(size, 1u);
  // This deletes only the query's result. The result was never given a name, so the table "mine"
  // stays for TearDown to drop.
  EXPECT_EQ(qdql_table_delete(mine), 0u);
  // A table of the live table's name cannot be made beside it.
  EXPECT_NE(qdql_database_exec(local_, "create table held (a integer)"), 0u);
  EXPECT_EQ(qdql_table_delete(again), 0u);
  // Giving up "second" ends the protection of that table only; "held" still has its handle.
  EXPECT_EQ(qdql_database_exec(local_, "delete from held where a = 2"), kInvalidOperation);
  expect_held_unchanged(3);
}

TEST_F(LocalStatementsTest, TheCheckFollowsTheTablesCurrentName) {
  // The table is now known only by the new name, so the check has to look up the name the handle
  // has now, not the one it was first given.
  ASSERT_EQ(qdql_table_set_name(table_, "renamed"), 0u);
  EXPECT_EQ(qdql_database_exec(local_, "delete from %i where a = 1", "renamed"), kInvalidOperation);
  EXPECT_EQ(qdql_database_exec(local_, "drop table renamed"), kInvalidOperation);
  // No table has the old name any more: the statement runs and finds none.
  EXPECT_EQ(qdql_database_exec(local_, "delete from held where a = 1"), kDoesNotExist);
  EXPECT_EQ(qdql_database_exec(local_, "create table held (a integer, b char)"), 0u);
  // Accepted although a held table once had this name: the table dropped here is a new one with no
  // handle behind it.
  EXPECT_EQ(qdql_database_exec(local_, "drop table held"), 0u);
  // Nothing in this test uses it; TearDown expects to find it.
  EXPECT_EQ(qdql_database_exec(local_, "create table mine (a integer)"), 0u);
  expect_held_unchanged(3);
}

TEST_F(LocalStatementsTest, AfterTheTableHandleIsDeletedTheSameStatementsRun) {
  ASSERT_EQ(qdql_table_delete(table_), 0u);
  // Tells TearDown that the table is already gone; a second delete would be refused as a bad
  // handle.
  table_ = nullptr;
  // The handle took the table with it; a new table of that name is the
  // caller's own.
  EXPECT_EQ(qdql_database_exec(local_, "delete from held where a = 1"), kDoesNotExist);
  ASSERT_EQ(qdql_database_exec(local_, "create table held (a integer, b char)"), 0u);
  ASSERT_EQ(qdql_database_exec(local_, "create table mine (a integer, b char)"), 0u);
  // The cases refused in the other test must now succeed, so the refused field is not looked at.
  for (const LocalCase& c : kLocalCases) {
    // Both tables already exist here, so creating "mine" would fail.
    if (strncmp(c.statement, "create", 6) == 0) continue;
    SCOPED_TRACE(c.what);
    if (strncmp(c.statement, "drop", 4) == 0) {
      EXPECT_EQ(qdql_database_exec(local_, c.statement, c.table), 0u);
      // Later cases still need the dropped table, so it is made again under the same name.
      EXPECT_EQ(qdql_database_exec(local_, "create table %i (a integer, b char)", c.table), 0u);
    } else {
      // Adds a row with a = 1 first, so that updates and deletes have something to act on. The
      // delete for a = 99 matches nothing and must still answer 0.
      EXPECT_EQ(qdql_database_exec(local_, "insert into %i (a, b) values (1, 'one')", c.table), 0u);
      EXPECT_EQ(qdql_database_exec(local_, c.statement, c.table), 0u);
    }
  }
  // This table belongs to no handle, so nobody else removes it; "mine" is left to TearDown.
  EXPECT_EQ(qdql_database_exec(local_, "drop table held"), 0u);
}

// --- the C program ----------------------------------------------------------------

TEST_F(ApiTest, CProgramInProcessScope) {
  // The 1 selects process scope, so the program runs without the daemon. Its exit status is the
  // number of the failed step.
  const pid_t child = qdtest::spawn(qdtest::test_bin("qdql_api_c_prog"), {path_, "1"});
  ASSERT_GT(child, 0);
  EXPECT_EQ(qdtest::wait_child(child, 60000), 0);
}

// --- exception conversion, lock and threads ----------------------------------------

uint32_t converted(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    // The converter is handed no exception object, so it has to be called from inside the handler,
    // while the exception is still the current one. The first argument is the id that the trace
    // records of qdql_database_open carry.
    return qdql_api::exc_to_rc(0x1E030100u, true);
  }
  // Reached only if nothing was thrown; none of the expected codes is 0, so that would fail the
  // test.
  return 0;
}

TEST_F(ApiTest, ExceptionConversion) {
  // Open before the conversions run, so that it can be shown to survive the two that stand for a
  // lost daemon.
  qdql_context* db = filled();
  EXPECT_EQ(converted([] { throw exc_comm_failure_t(__FILE__, __LINE__, "x"); }), 0x20030019u);
  // Has the same code as the failure above, so a caller cannot tell a broken connection from a
  // dead daemon.
  EXPECT_EQ(converted([] { throw exc_server_died_t(__FILE__, __LINE__, "x"); }), 0x20030019u);
  EXPECT_EQ(converted([] { throw exc_object_busy_t(__FILE__, __LINE__, "x"); }), 0x2003001Eu);
  // This type brings its own code, which is passed on unchanged.
  EXPECT_EQ(converted([] { throw exc_unmapped_t(__FILE__, __LINE__, "x", 0x12345u); }), 0x12345u);
  EXPECT_EQ(converted([] { throw std::bad_alloc(); }), 0x20000001u);
  // An exception of no known type still becomes a return code, so that nothing is thrown into a C
  // caller.
  EXPECT_EQ(converted([] { throw 5; }), 0x20030025u);
  // The communication failure leaves in-process handles alone.
  unsigned int rows = 0;
  qdql_relation* table = select(db, "select * from t");
  EXPECT_EQ(qdql_table_size(table, &rows), 0u);
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, AbandonedInterfaceLockGivesOwnerDied) {
  // The thread takes the lock and ends without giving it back. The join makes sure it has ended
  // before the next call asks for the lock.
  std::thread([] { qdql_api::lock().request(); }).join();
  qdql_sql_stmt* stmt = nullptr;
  // The first call after the loss only reports it and does none of its work, so no statement is
  // made.
  EXPECT_EQ(qdql_stmt_new(&stmt, "drop table t"), 0x20030020u);
  EXPECT_EQ(stmt, nullptr);
  // The report is given once: the same call now succeeds, so the lock is usable again.
  ASSERT_EQ(qdql_stmt_new(&stmt, "drop table t"), 0u);
  EXPECT_EQ(qdql_stmt_delete(stmt), 0u);
}

TEST_F(ApiTest, ThreadsShareTheInterface) {
  qdql_context* db = filled();
  // Only the file with table t is needed; each thread opens a handle of its own.
  ASSERT_EQ(qdql_database_close(db), 0u);
  constexpr int kThreads = 8, kRounds = 40;
  // One counter per thread, so no two threads write to the same element and no lock is needed.
  // They are compared after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      qdql_context* mine = nullptr;
      if (qdql_database_open(&mine, path_.c_str(), kOpen, qdql_process_scope) != 0) {
        ++failures[t];
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        // Each key is used once: t = 2 and r = 5 give 1000 + 80 + 5 = 1085, and the range is 1000
        // to 1319. The select below can thus find only this thread's own row.
        if (qdql_database_exec(mine, "insert into t (a) values (%d)", 1000 + t * kRounds + r) != 0)
          ++failures[t];
        qdql_relation* table = nullptr;
        if (qdql_table_new(&table, mine, "select * from t where a = %d", 1000 + t * kRounds + r) !=
            0) {
          ++failures[t];
          // Without a table there is nothing to read or delete, so the round ends here with one
          // failure counted.
          continue;
        }
        qdql_cursor* row = nullptr;
        int a = 0;
        // Evaluated from left to right and stopped at the first failure, so the value is read only
        // from an iterator that exists. The last condition checks that the table has exactly one
        // row.
        if (qdql_row_iter_new(&row, table) != 0 || qdql_row_iter_get_i32(row, "a", &a) != 0 ||
            a != 1000 + t * kRounds + r || qdql_row_iter_next(row, table) != kNoMore)
          ++failures[t];
        if (qdql_table_delete(table) != 0) ++failures[t];
        if (qdql_row_iter_delete(row) != kBadHandle) ++failures[t];  // went with its table
      }
      if (qdql_database_close(mine) != 0) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Opened again after all the threads have closed their handles, so the rows are read as they
  // were stored.
  ASSERT_EQ(qdql_database_open(&db, path_.c_str(), kOpen, qdql_snapshot_scope), 0u);
  qdql_relation* table = select(db, "select * from t where a >= 1000");
  unsigned int rows = 0;
  EXPECT_EQ(qdql_table_size(table, &rows), 0u);
  // 8 threads with 40 rounds each make 320 rows. The three rows from filled() have keys below 1000
  // and are not counted.
  EXPECT_EQ(rows, static_cast<unsigned>(kThreads * kRounds));
  EXPECT_EQ(qdql_table_delete(table), 0u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

// --- traces -------------------------------------------------------------------------

TEST_F(ApiTest, DatabaseOpenWritesEntryCreatedAndExitRecords) {
  trace_test::session trace;
  ASSERT_TRUE(trace.ok()) << trace.rc();
  // Switched on just before the opens and off again before the records are read, so that the
  // closing call at the end adds nothing.
  trace_test::set_events(0x180);
  qdql_context* db = nullptr;
  const std::string name = dir_ + "/traced.cfg";
  ASSERT_EQ(qdql_database_open(&db, name.c_str(), kCreate, qdql_process_scope), 0u);
  qdql_context* bad = nullptr;
  // The path is good and only the flags are wrong, so this open fails in its validation and leaves
  // bad null.
  EXPECT_EQ(qdql_database_open(&bad, name.c_str(), static_cast<qdql_action_requested>(64),
                               qdql_process_scope),
            kInvalidParameter);
  trace_test::set_events(0);
  std::vector<trace_test::record> ours;
  // Other calls may write records too; the id picks out those of the open call.
  for (const auto& r : trace.records())
    if (r.id == 0x1E030100u) ours.push_back(r);
  // Three records from the open that succeeded and two from the one that failed.
  ASSERT_EQ(ours.size(), 5u);
  // The arguments as the records show them: the path, the flags of kCreate as 20 and process scope
  // as 1.
  const std::string text = name + ", 20, 1";
  EXPECT_EQ(ours[0].hook, 0x02160000u);
  EXPECT_EQ(ours[0].value, 0u);
  EXPECT_EQ(ours[0].data, text);
  EXPECT_EQ(ours[1].hook, 0x02140000u);
  // The created record carries the new handle, while the entry record before it has 0 because no
  // handle exists yet.
  EXPECT_EQ(ours[1].value, trace_test::address_word(db));
  EXPECT_EQ(ours[1].data, text);
  EXPECT_EQ(ours[2].hook, 0x02170000u);
  EXPECT_EQ(trace_test::data_word(ours[2]), 0u);
  // The failed open: entry and exit with its code, no created record.
  EXPECT_EQ(ours[3].hook, 0x02160000u);
  EXPECT_EQ(ours[4].hook, 0x02170000u);
  // The exit record holds the same code that the caller received.
  EXPECT_EQ(trace_test::data_word(ours[4]), kInvalidParameter);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

TEST_F(ApiTest, FreedHandlesWriteDeletedRecords) {
  trace_test::session trace;
  ASSERT_TRUE(trace.ok()) << trace.rc();
  qdql_context* db = filled();
  qdql_relation* table = select(db, "select * from t");
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, table), 0u);
  // Switched on only now, so the handles made above leave no records and the list below comes from
  // this one delete.
  trace_test::set_events(0x80);
  ASSERT_EQ(qdql_table_delete(table), 0u);
  trace_test::set_events(0);
  const auto deleted = trace.with_hook(0x02150000u);
  ASSERT_EQ(deleted.size(), 2u);  // the iterator, then the table
  // The iterator is freed before the table it belongs to, and the order of the records shows it.
  // The handles are only compared by value here, as both are dead by now.
  EXPECT_EQ(deleted[0].value, trace_test::address_word(row));
  EXPECT_EQ(deleted[1].value, trace_test::address_word(table));
  EXPECT_EQ(deleted[1].id, 0x1E040300u);
  EXPECT_EQ(qdql_database_close(db), 0u);
}

}  // namespace
