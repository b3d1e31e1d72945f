// The same statements run against this SQL language and against SQLite
// give the same rows, wherever the two languages agree: integer and char
// columns with NULLs, WHERE with three-valued logic, ORDER BY on non-null
// keys (the two order NULL differently), DISTINCT, joins of two tables,
// UPDATE, DELETE and INSERT.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qdgl_input.h"
#include "qdql_db.h"
#include "qdql_pgm.h"

namespace {

using rows_t = std::vector<std::string>;

// gtest builds a new fixture object for each test, so both databases start empty and changes made
// in one test cannot reach another.
class SqliteCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    both({"CREATE TABLE t (k INTEGER, a INTEGER, b CHAR)", "CREATE TABLE u (k INTEGER, c CHAR)"});
    // Rows 3, 4 and 6 put NULL in a, in b and in both, to exercise three-valued logic. For NOT (a
    // = 1 AND b = 'x'), row 4 has a false first operand, so it is selected although b is NULL; row
    // 3 stays unknown and is left out.
    const char* rows[] = {"(1, 1, 'x')", "(2, 2, 'y')",     "(3, NULL, 'x')", "(4, 3, NULL)",
                          "(5, 1, 'm')", "(6, NULL, NULL)", "(7, 2, 'x')",    "(8, 3, 'zz')"};
    for (const char* r : rows) both({(std::string("INSERT INTO t (k, a, b) VALUES ") + r).c_str()});
    // Key 2 occurs twice and key 9 has no partner in t, so the join on t.k = u.k must give four
    // rows: 1-p, 2-q, 2-r and 5-NULL.
    const char* urows[] = {"(1, 'p')", "(2, 'q')", "(2, 'r')", "(5, NULL)", "(9, 's')"};
    for (const char* r : urows) both({(std::string("INSERT INTO u (k, c) VALUES ") + r).c_str()});
  }
  void TearDown() override { sqlite3_close(lite); }

  // Runs each statement here and in SQLite.
  void both(std::initializer_list<const char*> statements) {
    for (const char* s : statements) {
      run(s);
      char* message = nullptr;
      // ASSERT_EQ leaves only this function: the statements after a failed one are skipped, but
      // the calling test goes on.
      ASSERT_EQ(sqlite3_exec(lite, s, nullptr, nullptr, &message), SQLITE_OK)
          << s << ": " << message;
    }
  }

  std::unique_ptr<qdql_table_imp> run(const char* text) {
    qdgl_input_str in(text);
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_pgm p(ts);
    // The monitor on db is taken before exec and held until the return. The caller owns the table
    // that comes back, and both() drops it at once.
    qdgl_sync_monitor lock(db);
    return std::unique_ptr<qdql_table_imp>(p.exec(db));
  }

  // Our result: the named columns of each row, in the order named.
  rows_t ours(const char* query, const std::vector<const char*>& columns) {
    // The rows and cells read below belong to this table, so it must stay alive for the whole
    // loop.
    auto result = run(query);
    rows_t rows;
    for (auto r = result->begin(); !r.at_end(); ++r) {
      std::string line;
      for (const char* c : columns) {
        const qdql_cell* cell = r->find_cell(c);
        if (!cell) {
          // ADD_FAILURE is used because the ASSERT macros need a function that returns void. The
          // rows gathered so far are returned.
          ADD_FAILURE() << query << ": no column " << c;
          return rows;
        }
        const qdgl_value& v = cell->get_value();
        // Quotes keep the string 'NULL' apart from a NULL and '1' from the integer 1. theirs()
        // must build exactly the same format, as the lines are compared as text.
        line += v.is_null()  ? "NULL"
                : v.is_int() ? std::to_string(v.as_int())
                             : "'" + std::string(v.as_charp()) + "'";
        line += "|";
      }
      rows.push_back(line);
    }
    return rows;
  }

  rows_t theirs(const char* query) {
    sqlite3_stmt* st = nullptr;
    // If the statement does not compile, st stays null, sqlite3_step returns an error instead of
    // SQLITE_ROW, and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(lite, query, -1, &st, nullptr), SQLITE_OK) << query;
    rows_t rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: line += "NULL"; break;
          case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int(st, i)); break;
          default:
            line +=
                "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
        }
        line += "|";
      }
      rows.push_back(line);
    }
    sqlite3_finalize(st);
    return rows;
  }

  struct query {
    const char* text;
    // Must name the whole select list in its order, because theirs() prints every column by
    // position while ours() looks each up by name.
    std::vector<const char*> columns;
    bool ordered;  // the query fixes the row order
  };

  void compare(const query& q) {
    rows_t a = ours(q.text, q.columns), b = theirs(q.text);
    // Sorting both sides removes the row order but keeps duplicates, so a row returned once too
    // often still fails.
    if (!q.ordered) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    EXPECT_EQ(a, b) << q.text;
  }

  qdql_dbms dbms;
  // Refers into dbms, so it must be declared after it: members are initialized in order of
  // declaration.
  qdql_db& db = dbms.insert_db("compare", qdql_process_scope, qdql_db_transient);
  sqlite3* lite = nullptr;

  // Ordered queries sort on keys that leave no ties, else the two sides could differ rightly. With
  // the first rows, ORDER BY a DESC, k ASC gives k = 4, 8, 2, 7, 1, 5.
  const std::vector<query> queries = {
      {"SELECT k, a, b FROM t", {"k", "a", "b"}, false},
      {"SELECT k FROM t WHERE a = 2", {"k"}, false},
      {"SELECT k FROM t WHERE a <> 2", {"k"}, false},
      {"SELECT k FROM t WHERE a = NULL", {"k"}, false},
      {"SELECT k FROM t WHERE a IS NULL", {"k"}, false},
      {"SELECT k FROM t WHERE b IS NOT NULL AND a > 1", {"k"}, false},
      {"SELECT k FROM t WHERE NOT (a = 1)", {"k"}, false},
      {"SELECT k FROM t WHERE a = 1 OR b = 'x'", {"k"}, false},
      {"SELECT k FROM t WHERE NOT (a = 1 OR b = 'x')", {"k"}, false},
      {"SELECT k FROM t WHERE NOT (a = 1 AND b = 'x')", {"k"}, false},
      {"SELECT k FROM t WHERE (a = 1 OR a = 3) AND NOT b IS NULL", {"k"}, false},
      {"SELECT k FROM t WHERE a < 3 OR b >= 'm'", {"k"}, false},
      {"SELECT k FROM t WHERE a <= 2 AND b < 'y'", {"k"}, false},
      {"SELECT k, a FROM t WHERE a IS NOT NULL ORDER BY a DESC, k ASC", {"k", "a"}, true},
      {"SELECT b FROM t WHERE k > 2 ORDER BY k", {"b"}, true},
      {"SELECT DISTINCT a FROM t WHERE a IS NOT NULL", {"a"}, false},
      {"SELECT DISTINCT a, b FROM t", {"a", "b"}, false},
      {"SELECT t.k, u.c FROM t, u WHERE t.k = u.k", {"t.k", "u.c"}, false},
      {"SELECT t.b, u.c FROM t, u WHERE t.k = u.k AND u.c <> 'q' ORDER BY t.k DESC, u.c ASC",
       {"t.b", "u.c"},
       true},
      {"SELECT t.k, u.k FROM t, u WHERE t.a = u.k OR u.c IS NULL", {"t.k", "u.k"}, false},
  };
};

TEST_F(SqliteCompare, Selects) {
  for (const query& q : queries) compare(q);
}

TEST_F(SqliteCompare, ChangesThenSelects) {
  // The first DELETE removes rows 2, 4 and 8; row 3 stays, since its a is NULL and its b is now
  // 'z'. The last UPDATE then changes rows 1, 5 and 9 to (4, 'w'), but not 3 and 6, where NOT (a =
  // 2) is unknown.
  both({"UPDATE t SET b = 'z' WHERE a IS NULL", "DELETE FROM t WHERE a = 3 OR b = 'y'",
        "INSERT INTO t (k, a, b) VALUES (9, 5, NULL)",
        "UPDATE t SET a = 4, b = 'w' WHERE k = 1 OR NOT (a = 2)", "DELETE FROM u WHERE c IS NULL"});
  for (const query& q : queries) compare(q);
  // The condition holds for every row, so the last comparison expects an empty table on both
  // sides.
  both({"DELETE FROM t WHERE 1 = 1"});
  compare({"SELECT k, a, b FROM t", {"k", "a", "b"}, false});
}

}  // namespace
