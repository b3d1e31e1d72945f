// The statement interpreter against an in-memory database: CREATE, INSERT,
// UPDATE, DELETE, DROP, COMMIT and SELECT (joins, WHERE with three-valued
// logic, ORDER BY, DISTINCT), the statement log, atomic statements and
// several threads at once.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdql_db.h"
#include "qdql_pgm.h"
#include "qdql_statement.h"
#include "qdtest.h"
#include "qdwin/file.h"

namespace {

// One row as text: "name=value" per cell, blank-separated, values as the
// database file writes them.
std::string row_text(const qdql_row& row) {
  qdgl_ntarray_of<char, 0> text;
  qdgl_output_str out(text);
  bool first = true;
  for (auto c = row.cells().begin(); c != row.cells().end(); ++c) {
    if (!first) out << " ";
    first = false;
    out << static_cast<const char*>(c->get_name()) << "=";
    qdql_value_stream_out(out, c->get_value());
  }
  return std::string(static_cast<const char*>(text));
}

std::vector<std::string> rows_of(qdql_table_imp& table) {
  std::vector<std::string> rows;
  for (auto r = table.begin(); !r.at_end(); ++r) rows.push_back(row_text(*r));
  return rows;
}

using rows_t = std::vector<std::string>;

class Interp : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }

  // Compiles and runs one statement with its placeholder arguments; returns
  // the SELECT result (null for other statements).
  std::unique_ptr<qdql_table_imp> run(const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    struct end_args {
      va_list& ap;
      ~end_args() { va_end(ap); }
    } end{ap};
    return qdql_run_statement(db, text, ap, &last_text);
  }
  // The rows a SELECT gives.
  rows_t select(const char* text) {
    auto t = run(text);
    EXPECT_TRUE(t) << text;
    return t ? rows_of(*t) : rows_t{};
  }
  // The text of the exception E that running text throws.
  template <class E>
  std::string error(const char* text) {
    try {
      run(text);
    } catch (const E& e) {
      return e.text;
    } catch (const exc_t& e) {
      return std::string("<other: ") + e.text + ">";
    }
    return "<no exception>";
  }
  void run_all(const std::vector<const char*>& statements) {
    for (const char* s : statements) run(s);
  }

  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("interp", qdql_process_scope, qdql_db_transient);
  std::string last_text;
};

TEST_F(Interp, CreateInsertSelect) {
  run_all({"CREATE TABLE t (a INTEGER, b CHAR DEFAULT 'none', c BOOLEAN)",
           "INSERT INTO t (a, b, c) VALUES (1, 'one', TRUE)", "INSERT INTO t (a) VALUES (2)",
           "INSERT INTO t (c, a, a) VALUES (FALSE, 3, 4)",
           "INSERT INTO t (a, b) VALUES (NULL, 'it''s')"});
  EXPECT_EQ(select("SELECT * FROM t"), (rows_t{"b='one' a=1 c=true", "b='none' a=2",
                                               "b='none' c=false a=4", "b='it''s' a=null"}));
  EXPECT_EQ(select("select a from t"), (rows_t{"a=1", "a=2", "a=4", "a=null"}));
  // A field list does not reorder a row's cells.
  EXPECT_EQ(select("select c, a from t where a = 1"), (rows_t{"a=1 c=true"}));
  EXPECT_EQ(select("select a, * from t where a = 2"), (rows_t{"a=2"}));
}

TEST_F(Interp, ResultNamesCount) {
  run("CREATE TABLE t (a INTEGER)");
  auto first = run("SELECT * FROM t");
  auto second = run("SELECT * FROM t WHERE a = 1");
  const std::string n1 = static_cast<const char*>(first->get_name());
  const std::string n2 = static_cast<const char*>(second->get_name());
  ASSERT_EQ(n1[0], 't');
  EXPECT_EQ(std::stoul(n2.substr(1)), std::stoul(n1.substr(1)) + 1);
  EXPECT_TRUE(rows_of(*first).empty());
  EXPECT_EQ(first->get_db(), nullptr);
}

// A row sink that notes what it is given.
struct noted_rows : qdql_row_sink {
  std::string name;
  int begins = 0;
  rows_t rows;
  void begin(const char* n) override {
    name = n;
    ++begins;
  }
  void row(const qdql_row& r) override { rows.push_back(row_text(r)); }
};

// Two tables t (three rows) and u (one row), for the sink and rerun cases.
const std::vector<const char*> kTwoTables = {
    "CREATE TABLE t (a INTEGER, b CHAR)",   "CREATE TABLE u (c INTEGER)",
    "INSERT INTO t (a, b) VALUES (3, 'x')", "INSERT INTO t (a) VALUES (1)",
    "INSERT INTO t (b, a) VALUES ('y', 2)", "INSERT INTO u (c) VALUES (5)"};

// Runs a compiled copy of text with a sink.
std::unique_ptr<qdql_table_imp> run_with_sink(qdql_db& db, const char* text, qdql_row_sink& sink) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> stream(in, qdql_token_factory());
  qdql_pgm pgm(stream);
  qdgl_sync_monitor m(db);
  return std::unique_ptr<qdql_table_imp>(pgm.exec(db, sink));
}

// A result of one table's rows as they are goes to the sink, rows and name
// exactly those the result table gets; any other result is made as a table
// and the sink gets nothing.
TEST_F(Interp, RowsOfAResultAsTheyAreGoToASink) {
  run_all(kTwoTables);
  const struct {
    const char* text;
    bool streamed;
  } cases[] = {
      {"SELECT * FROM t", true},
      {"SELECT * FROM t WHERE a > 1", true},
      {"SELECT * FROM t WHERE a > 9", true},
      {"SELECT a FROM t", false},
      {"SELECT * FROM t ORDER BY a", false},
      {"SELECT DISTINCT * FROM t", false},
      {"SELECT * FROM t, u", false},
  };
  for (const auto& c : cases) {
    noted_rows sink;
    std::unique_ptr<qdql_table_imp> table = run_with_sink(db, c.text, sink);
    std::unique_ptr<qdql_table_imp> expected = run(c.text);
    ASSERT_TRUE(expected) << c.text;
    const std::string next = static_cast<const char*>(expected->get_name());
    EXPECT_EQ(table == nullptr, c.streamed) << c.text;
    if (c.streamed) {
      EXPECT_EQ(sink.begins, 1) << c.text;
      EXPECT_EQ(sink.rows, rows_of(*expected)) << c.text;
      ASSERT_EQ(sink.name[0], 't') << sink.name;
      EXPECT_EQ(std::stoul(next.substr(1)), std::stoul(sink.name.substr(1)) + 1) << c.text;
    } else {
      EXPECT_EQ(sink.begins, 0) << c.text;
      EXPECT_TRUE(sink.rows.empty()) << c.text;
      ASSERT_TRUE(table) << c.text;
      EXPECT_EQ(rows_of(*table), rows_of(*expected)) << c.text;
    }
  }
  // A statement that is no SELECT runs as it would, the sink unused.
  noted_rows sink;
  EXPECT_FALSE(run_with_sink(db, "INSERT INTO u (c) VALUES (6)", sink));
  EXPECT_EQ(sink.begins, 0);
  EXPECT_EQ(select("SELECT * FROM u"), (rows_t{"c=5", "c=6"}));
  // A failing selection throws as without a sink.
  EXPECT_THROW(run_with_sink(db, "SELECT * FROM t WHERE nothere = 1", sink), exc_does_not_exist_t);
}

std::unique_ptr<qdql_pgm> compiled(const char* text) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> stream(in, qdql_token_factory());
  return std::make_unique<qdql_pgm>(stream);
}

// What one run of a program gives: the rows of its result (or of what a
// sink got), or the text of its error.
struct run_outcome {
  rows_t rows;
  std::string error;
  bool operator==(const run_outcome&) const = default;
};
run_outcome outcome_of(qdql_db& db, const qdql_pgm& pgm, bool with_sink = false) {
  run_outcome o;
  try {
    qdgl_sync_monitor m(db);
    noted_rows sink;
    std::unique_ptr<qdql_table_imp> t(with_sink ? pgm.exec(db, sink) : pgm.exec(db));
    o.rows = t ? rows_of(*t) : sink.rows;
  } catch (const exc_t& e) {
    o.error = e.text;
  }
  return o;
}

// A program run again and again gives what a fresh compilation of its
// text gives at each run, and its words stay those it was compiled to:
// the words a run takes out as they act once are the run's own.
TEST_F(Interp, ARunLeavesItsProgramAsItWas) {
  qdql_db& other = dbms.insert_db("interp_fresh", qdql_process_scope, qdql_db_transient);
  for (const char* statement : kTwoTables) {
    run(statement);
    ASSERT_EQ(outcome_of(other, *compiled(statement)).error, "") << statement;
  }
  const struct {
    const char* text;
    bool with_sink;
  } cases[] = {
      {"SELECT * FROM t", false},
      {"SELECT * FROM t", true},
      {"SELECT * FROM t WHERE a = 2", true},
      {"SELECT * FROM t WHERE a = 2 OR b = 'x'", false},
      {"SELECT b, a FROM t WHERE a > 1 ORDER BY a DESC", false},
      {"SELECT DISTINCT b FROM t ORDER BY b", false},
      {"SELECT * FROM t, u WHERE t.a < u.c ORDER BY t.a", false},
      {"SELECT * FROM t WHERE nothere = 1", false},
      {"SELECT * FROM nope", true},
      {"INSERT INTO u (c) VALUES (6)", false},
      {"UPDATE t SET b = 'z' WHERE a = 1", false},
      {"UPDATE t SET b = 'w' WHERE a < 3", false},
      {"DELETE FROM u WHERE c = 6", false},
      {"UPDATE t SET nothere = 1 WHERE a = 1", false},
      {"SELECT * FROM t, u", true},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<qdql_pgm> kept = compiled(c.text);
    const std::vector<uint32_t> words = kept->program();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(outcome_of(db, *kept, c.with_sink),
                outcome_of(other, *compiled(c.text), c.with_sink))
          << c.text << ", run " << i;
      EXPECT_EQ(kept->program(), words) << c.text;
    }
  }
  // Both databases went through the same changes.
  for (const char* table : {"SELECT * FROM t", "SELECT * FROM u"})
    EXPECT_EQ(select(table), outcome_of(other, *compiled(table)).rows) << table;
}

TEST_F(Interp, ThreeValuedConditions) {
  run_all({"CREATE TABLE t (k INTEGER, c INTEGER)", "INSERT INTO t (k, c) VALUES (1, 1)",
           "INSERT INTO t (k, c) VALUES (2, 2)", "INSERT INTO t (k, c) VALUES (3, NULL)"});
  struct row {
    const char* where;
    rows_t keys;
  };
  const row rows[] = {
      {"c = NULL", {}},
      {"c <> NULL", {}},
      {"c IS NULL", {"k=3"}},
      {"c IS NOT NULL", {"k=1", "k=2"}},
      {"NOT (c = 1)", {"k=2"}},
      {"NOT c = 1", {"k=2"}},
      {"(c = 1) OR (1 = 1)", {"k=1", "k=2", "k=3"}},         // UNKNOWN OR TRUE is TRUE
      {"(c = 1) OR (1 = 2)", {"k=1"}},                       // UNKNOWN OR FALSE is UNKNOWN
      {"NOT ((c = 1) AND (1 = 2))", {"k=1", "k=2", "k=3"}},  // UNKNOWN AND FALSE is FALSE
      {"NOT ((c = 1) AND (1 = 1))", {"k=2"}},                // UNKNOWN AND TRUE is UNKNOWN
      {"c < 2", {"k=1"}},
      {"c <= 2", {"k=1", "k=2"}},
      {"c > 1", {"k=2"}},
      {"c >= 1", {"k=1", "k=2"}},
      {"c <> 1", {"k=2"}},
      {"NULL = NULL", {}},
      {"TRUE = TRUE", {"k=1", "k=2", "k=3"}},
      {"UNKNOWN = UNKNOWN", {"k=1", "k=2", "k=3"}},
      {"k = 1 OR k = 2 AND c IS NULL", {"k=1"}},
      {"(k = 1 OR k = 2) AND c = 2", {"k=2"}},
      {"1 = 1", {"k=1", "k=2", "k=3"}},
  };
  for (const row& r : rows) {
    const std::string text = std::string("SELECT k FROM t WHERE ") + r.where;
    EXPECT_EQ(select(text.c_str()), r.keys) << r.where;
  }
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT k FROM t WHERE x = 1"), "COLUMN x does not exist");
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT k FROM t WHERE x IS NULL"),
            "COLUMN x does not exist");
}

// A condition that is one `column = literal` passes the same rows, in the
// same order, as the same comparison evaluated with more around it
// ("(...) AND (1 = 1)"): in a SELECT of one table, of a join (whose working table loses the
// rows that fail), and in UPDATE; a row without the cell fails the same way.
TEST_F(Interp, ColumnEqualsLiteralAsTheWholeCondition) {
  run_all({"CREATE TABLE t (k INTEGER, v CHAR)", "INSERT INTO t (k, v) VALUES (1, 'a')",
           "INSERT INTO t (k, v) VALUES (2, 'b')", "INSERT INTO t (k, v) VALUES (NULL, 'c')",
           "INSERT INTO t (k, v) VALUES (2, NULL)", "INSERT INTO t (v, k) VALUES ('e', 3)",
           "CREATE TABLE u (w INTEGER)", "INSERT INTO u (w) VALUES (10)",
           "INSERT INTO u (w) VALUES (20)"});
  struct query {
    const char* text;
    rows_t rows;
  };
  const query queries[] = {
      {"SELECT * FROM t WHERE k = 2", {"k=2 v='b'", "k=2 v=null"}},
      {"SELECT * FROM t WHERE v = 'c'", {"k=null v='c'"}},
      {"SELECT * FROM t WHERE k = 3", {"v='e' k=3"}},
      {"SELECT * FROM t WHERE k = 'b'", {}},
      {"SELECT * FROM t WHERE k = NULL", {}},
      {"SELECT * FROM t WHERE k = 7", {}},
      {"SELECT v FROM t WHERE k = 1", {"v='a'"}},
      {"SELECT t.k, u.w FROM t, u WHERE u.w = 20",
       {"t.k=1 u.w=20", "t.k=2 u.w=20", "t.k=null u.w=20", "t.k=2 u.w=20", "t.k='x' u.w=20"}},
  };
  for (const query& q : queries) {
    std::string same = q.text;
    const size_t where = same.find("WHERE ") + 6;
    same = same.substr(0, where) + "(" + same.substr(where) + ") AND (1 = 1)";
    const rows_t rows = select(q.text);
    EXPECT_EQ(rows, select(same.c_str())) << q.text;
    if (std::string(q.text).find("t.k") == std::string::npos) {
      EXPECT_EQ(rows, q.rows) << q.text;
    }
  }
  run("UPDATE t SET v = 'two' WHERE k = 2");
  EXPECT_EQ(select("SELECT * FROM t WHERE v = 'two'"), (rows_t{"k=2 v='two'", "k=2 v='two'"}));
  run("CREATE TABLE m (k INTEGER, j INTEGER)");
  run("INSERT INTO m (k) VALUES (1)");
  run("INSERT INTO m (j) VALUES (2)");
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT * FROM m WHERE k = 1"), "COLUMN k does not exist");
  EXPECT_EQ(error<exc_does_not_exist_t>("UPDATE m SET k = 3 WHERE k = 1"),
            "COLUMN k does not exist");
  EXPECT_EQ(select("SELECT * FROM m"), (rows_t{"k=1", "j=2"}))
      << "the failed UPDATE changed nothing";
}

TEST_F(Interp, MixedKinds) {
  run_all({"CREATE TABLE t (a INTEGER)", "INSERT INTO t (a) VALUES (1)"});
  EXPECT_EQ(select("SELECT a FROM t WHERE a = 'x'"), rows_t{});
  EXPECT_EQ(select("SELECT a FROM t WHERE a <> 'x'"), (rows_t{"a=1"}));
  EXPECT_EQ(error<exc_invalid_operation_t>("SELECT a FROM t WHERE a < 'x'"),
            "exc_invalid_operation");
  // A boolean of either kind against a three-valued one compares by number.
  EXPECT_EQ(select("SELECT a FROM t WHERE FALSE < TRUE"), (rows_t{"a=1"}));
}

TEST_F(Interp, EmptyTables) {
  run("CREATE TABLE t (a INTEGER)");
  EXPECT_EQ(select("SELECT * FROM t"), rows_t{});
  // No condition is applied: a missing column is not noticed.
  EXPECT_EQ(select("SELECT * FROM t WHERE nothing = 1 ORDER BY other"), rows_t{});
  const unsigned long logged = db.get_logged_count();
  run("UPDATE t SET a = 1 WHERE nothing = 1");
  run("DELETE FROM t WHERE nothing = 1");
  EXPECT_EQ(db.get_logged_count(), logged + 2);
  EXPECT_EQ(select("SELECT * FROM t"), rows_t{});
}

TEST_F(Interp, JoinOrderAndNames) {
  run_all({"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x INTEGER)",
           "INSERT INTO a (x) VALUES (1)", "INSERT INTO a (x) VALUES (2)",
           "INSERT INTO b (x) VALUES (10)", "INSERT INTO b (x) VALUES (20)"});
  EXPECT_EQ(select("SELECT * FROM a, b"),
            (rows_t{"b.x=10 a.x=1", "b.x=10 a.x=2", "b.x=20 a.x=1", "b.x=20 a.x=2"}));
  EXPECT_EQ(select("SELECT a.x FROM a, b WHERE b.x = 20 ORDER BY a.x DESC"),
            (rows_t{"a.x=2", "a.x=1"}));
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT * FROM a, b WHERE x = 1"),
            "COLUMN x does not exist");
  // The same table twice: the second insertion of a name replaces the first.
  EXPECT_EQ(select("SELECT * FROM a, a"), (rows_t{"a.x=1", "a.x=2", "a.x=1", "a.x=2"}));
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT * FROM a, nope"), "TABLE nope does not exist");
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT * FROM nope"), "TABLE nope does not exist");

  // Three tables: later joins keep the names already qualified.
  run_all({"CREATE TABLE c (y CHAR)", "INSERT INTO c (y) VALUES ('k')"});
  EXPECT_EQ(select("SELECT * FROM a, b, c WHERE a.x = 1 AND b.x = 10"),
            (rows_t{"c.y='k' b.x=10 a.x=1"}));
}

TEST_F(Interp, OrderByAndDistinct) {
  run_all({"CREATE TABLE t (a INTEGER, b CHAR)", "INSERT INTO t (a, b) VALUES (3, 'x')",
           "INSERT INTO t (a, b) VALUES (1, 'y')", "INSERT INTO t (a, b) VALUES (2, 'x')",
           "INSERT INTO t (a, b) VALUES (1, 'x')", "INSERT INTO t (a, b) VALUES (NULL, 'z')"});
  // ORDER BY a column outside the field list sorts, then the column goes.
  EXPECT_EQ(select("SELECT b FROM t ORDER BY a"),
            (rows_t{"b='y'", "b='x'", "b='x'", "b='x'", "b='z'"}));
  EXPECT_EQ(select("SELECT a FROM t ORDER BY a DESC"),
            (rows_t{"a=null", "a=3", "a=2", "a=1", "a=1"}));
  EXPECT_EQ(select("SELECT * FROM t WHERE a IS NOT NULL ORDER BY b DESC, a ASC"),
            (rows_t{"a=1 b='y'", "a=1 b='x'", "a=2 b='x'", "a=3 b='x'"}));
  EXPECT_EQ(select("SELECT DISTINCT b FROM t"), (rows_t{"b='x'", "b='y'", "b='z'"}));
  // DISTINCT over two columns keeps rows differing only in the second.
  EXPECT_EQ(select("SELECT DISTINCT a, b FROM t WHERE a = 1"), (rows_t{"a=1 b='y'", "a=1 b='x'"}));
  EXPECT_EQ(select("SELECT DISTINCT b FROM t ORDER BY a"), (rows_t{"b='y'", "b='x'", "b='z'"}));
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT * FROM t ORDER BY nope"), "exc_does_not_exist");
}

TEST_F(Interp, UpdateAndDelete) {
  run_all({"CREATE TABLE t (a INTEGER, b CHAR)", "INSERT INTO t (a, b) VALUES (1, 'x')",
           "INSERT INTO t (a, b) VALUES (2, 'y')", "INSERT INTO t (a, b) VALUES (3, 'z')"});
  run("UPDATE t SET b = 'w', a = 20 WHERE a = 2");
  EXPECT_EQ(select("SELECT * FROM t"), (rows_t{"a=1 b='x'", "a=20 b='w'", "a=3 b='z'"}));
  run("UPDATE t SET b = NULL WHERE a <> 20");
  EXPECT_EQ(select("SELECT * FROM t"), (rows_t{"a=1 b=null", "a=20 b='w'", "a=3 b=null"}));
  run("DELETE FROM t WHERE b IS NULL");
  EXPECT_EQ(select("SELECT * FROM t"), (rows_t{"a=20 b='w'"}));
  run("DELETE FROM t WHERE 1 = 1");
  EXPECT_EQ(select("SELECT * FROM t"), rows_t{});
  EXPECT_TRUE(db.tables().contains("t"));  // the table stays
  // An update writes the value as given: the column's type is not checked.
  run("INSERT INTO t (a) VALUES (1)");
  run("UPDATE t SET a = 'text' WHERE a = 1");
  EXPECT_EQ(select("SELECT * FROM t"), (rows_t{"a='text'"}));
}

TEST_F(Interp, FailedStatementsChangeNothing) {
  run_all({"CREATE TABLE t (a INTEGER, b CHAR)", "INSERT INTO t (a, b) VALUES (1, 'x')",
           "INSERT INTO t (a, b) VALUES (2, 'y')", "INSERT INTO t (a) VALUES (3)",
           "INSERT INTO t (a, b) VALUES (4, 'w')"});
  const rows_t before = select("SELECT * FROM t");
  const unsigned long logged = db.get_logged_count();
  // The third row lacks b: the update fails half-way, and the rows it had
  // already changed are put back.
  EXPECT_EQ(error<exc_does_not_exist_t>("UPDATE t SET b = 'new' WHERE a > 0"),
            "member : \"b\" does not exist");
  EXPECT_EQ(select("SELECT * FROM t"), before);
  // A delete whose condition fails on a later row.
  run("INSERT INTO t (a, b) VALUES ('s', 's')");
  const rows_t with_s = select("SELECT * FROM t");
  EXPECT_EQ(error<exc_invalid_operation_t>("DELETE FROM t WHERE a < 3"), "exc_invalid_operation");
  EXPECT_EQ(select("SELECT * FROM t"), with_s);
  // CREATE TABLE of an existing name leaves the table untouched.
  EXPECT_EQ(error<exc_already_exists_t>("CREATE TABLE t (z INTEGER)"), "exc_already_exists");
  EXPECT_EQ(select("SELECT * FROM t"), with_s);
  EXPECT_EQ(db.tables()["t"].get_meta_info().size(), 2u);
  // Nothing failed was logged (only the one INSERT above).
  EXPECT_EQ(db.get_logged_count(), logged + 1);
  EXPECT_EQ(error<exc_does_not_exist_t>("INSERT INTO nope (a) VALUES (1)"),
            "TABLE nope does not exist");
  EXPECT_EQ(error<exc_does_not_exist_t>("DROP TABLE t9"), "member : \"t9\" does not exist");
  EXPECT_EQ(db.get_logged_count(), logged + 1);
}

TEST_F(Interp, InsertDefaultsAndDrop) {
  run("CREATE TABLE t (a INTEGER DEFAULT 7, b CHAR INITIALLY 'up', c UNICHAR DEFAULT \"u\" "
      "INITIALLY \"v\")");
  const qdql_table_meta_info& meta = db.tables()["t"].get_meta_info();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0].has_default, 1u);
  EXPECT_EQ(meta[0].default_value.as_int(), 7);
  EXPECT_EQ(meta[0].has_initially, 0u);
  EXPECT_EQ(meta[1].has_default, 0u);
  EXPECT_EQ(meta[1].has_initially, 1u);
  EXPECT_STREQ(meta[1].initial.as_charp(), "up");
  EXPECT_EQ(meta[2].type, cr_value_type_unichar);
  EXPECT_EQ(meta[2].has_default, 1u);
  EXPECT_EQ(meta[2].has_initially, 1u);
  run("INSERT INTO t (b) VALUES ('x')");
  EXPECT_EQ(select("SELECT * FROM t"), (rows_t{"a=7 c=\"u\" b='x'"}));
  run("INSERT INTO t (a) VALUES (8)");
  EXPECT_EQ(select("SELECT a FROM t"), (rows_t{"a=7", "a=8"}));
  run("DROP TABLE t");
  EXPECT_FALSE(db.tables().contains("t"));
  EXPECT_EQ(error<exc_does_not_exist_t>("SELECT * FROM t"), "TABLE t does not exist");
}

TEST_F(Interp, CommitSetsTheTimestamp) {
  const unsigned long logged = db.get_logged_count();
  run("commit 951300000 3 0;");
  EXPECT_EQ(db.timestamp(), qdql_timestamp(951300000, 3, 0));
  run("COMMIT 951300001 4 5");
  EXPECT_EQ(db.timestamp(), qdql_timestamp(951300001, 4, 5));
  EXPECT_EQ(db.get_logged_count(), logged + 2);
  EXPECT_EQ(error<exc_invalid_cast_t>("COMMIT 'x' 1 0"), "exc_invalid_cast");
  EXPECT_EQ(db.timestamp(), qdql_timestamp(951300001, 4, 5));
  EXPECT_EQ(db.get_logged_count(), logged + 2);
  // The empty statement does nothing and logs nothing.
  run(";");
  EXPECT_EQ(db.get_logged_count(), logged + 2);
  // The commit line the contexts log after a tidy.
  run("commit %d %d 0", 951300002, 6);
  EXPECT_EQ(last_text, "commit 951300002 6 0\r\n");
  EXPECT_EQ(db.timestamp(), qdql_timestamp(951300002, 6, 0));
}

TEST_F(Interp, PlaceholdersGiveTheSameRows) {
  run("CREATE TABLE t (name CHAR, n INTEGER, f BOOLEAN, u UNICHAR, x BINARY)");
  static const unsigned short uni[] = {'a', '"', 0x263a, 0};
  static const unsigned char bytes[] = {0x00, 0x25, 0x27};
  run("INSERT INTO %i (name, n, f, u, x) VALUES (%s, %d, %b, %u, %x)", "t", "it's 50% off", -7, 1,
      uni, bytes, 3);
  const std::string logged_form = last_text;
  // The text that was built runs to the same row.
  run(logged_form.c_str());
  const rows_t rows = select("SELECT * FROM t");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0], "name='it''s 50% off' n=-7 f=true u=\"a\"\"\xe2\x98\xba\" x=#002527");
  // Conditions with placeholders select what the written-out form selects.
  run("INSERT INTO t (name, n) VALUES ('100%', 1)");
  EXPECT_EQ(rows_of(*run("SELECT n FROM t WHERE name = %s OR n = %d", "100%", -7)),
            select("SELECT n FROM t WHERE name = '100%' OR n = -7"));
  EXPECT_EQ(rows_of(*run("SELECT n FROM t WHERE name = '%d' OR name = %s", "it's 50% off")),
            select("SELECT n FROM t WHERE name = '%d' OR name = 'it''s 50% off'"));
}

TEST_F(Interp, StatementLog) {
  const std::string path = qdtest::node_dir("log") + "/log.cfg";
  qdql_db& file_db = dbms.insert_db(path.c_str(), qdql_process_scope);
  auto exec = [&](const char* text) {
    qdgl_input_str in(text);
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_pgm p(ts);
    qdgl_sync_monitor lock(file_db);
    delete p.exec(file_db);
  };
  {
    qdgl_sync_monitor lock(file_db);
    file_db.tidy(0);
  }
  auto file_text = [&] { return qdtest::read_file(path); };
  const std::string fresh = file_text();
  exec("CREATE TABLE t (a INTEGER)");
  exec("insert into t (a) values (1);");
  exec("select * from t");
  exec(";");
  EXPECT_EQ(file_text(),
            fresh + "CREATE TABLE t (a INTEGER);\r\ninsert into t (a) values (1);\r\n");

  // A log append that fails undoes the statement; the file is unchanged.
  const std::string before = file_text();
  qdwin::file_seams().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  bool threw = false;
  try {
    exec("insert into t (a) values (2);");
  } catch (const exc_t&) {
    threw = true;
  }
  qdwin::file_seams() = qdwin::default_file_seams();
  EXPECT_TRUE(threw);
  EXPECT_EQ(file_text(), before);
  {
    qdgl_input_str in("select * from t");
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_pgm p(ts);
    qdgl_sync_monitor lock(file_db);
    std::unique_ptr<qdql_table_imp> result(p.exec(file_db));
    EXPECT_EQ(rows_of(*result), (rows_t{"a=1"}));
  }
}

TEST_F(Interp, EightThreads) {
  run("CREATE TABLE t (k INTEGER, v CHAR)");
  constexpr int threads = 8, per_thread = 60;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([this, i] {
      for (int n = 0; n < per_thread; ++n) {
        run("INSERT INTO t (k, v) VALUES (%d, %s)", i * 1000 + n, "v");
        run("UPDATE t SET v = %s WHERE k = %d", "w", i * 1000 + n);
        auto r = run("SELECT k FROM t WHERE k = %d", i * 1000 + n);
        EXPECT_EQ(rows_of(*r).size(), 1u);
        if (n % 2) run("DELETE FROM t WHERE k = %d", i * 1000 + n);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(select("SELECT * FROM t WHERE v = 'w'").size(),
            static_cast<size_t>(threads * per_thread / 2));
  EXPECT_EQ(select("SELECT * FROM t").size(), static_cast<size_t>(threads * per_thread / 2));
}

}  // namespace
