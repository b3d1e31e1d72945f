// Query results that hold their table's rows instead of copies: every way a
// table or the result itself changes while the result lives leaves the
// result's rows, cells, order and the value pointers it gave out as they
// were; and a result read and destroyed on another thread while its table
// changes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_output.h"
#include "qdql_class.h"
#include "qdql_data.h"
#include "qdql_db.h"

namespace {

const auto kCreate = static_cast<qdql_action_requested>(20);
const auto kOpen = static_cast<qdql_action_requested>(18);

std::string rows_of(qdql_relation& rel) {
  std::string s;
  unsigned n = 0;
  for (qdql_cursor c = rel.begin(), e = rel.end(); c != e && n < 1000; ++c, ++n) {
    for (qdql_cell_iter i = c.begin(), ie = c.end(); i != ie; ++i) {
      s += i.get_name();
      s += "=";
      s += i->is_int() ? std::to_string(i->as_int()) : std::string(i->as_str());
      s += " ";
    }
    s += "; ";
  }
  return s;
}

class HeldRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files of their own for each run of a case (--gtest_repeat).
    static int runs = 0;
    dir_ = std::string(getenv("QD_INSTANCE_DIR")) + "/run" + std::to_string(++runs);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  // A process-scope database with table t ( k, v, d DEFAULT 'dflt' ) of
  // rows 3:c, 1:a, 2:b, one row (k = 4) without v.
  std::unique_ptr<qdql_context> make_db(const std::string& name) {
    const std::string file = dir_ + "/" + name + ".cfg";
    auto ctx = std::make_unique<qdql_context>(file.c_str(), kCreate, qdql_process_scope);
    ctx->exec("create table t ( k INTEGER, v CHAR, d CHAR DEFAULT 'dflt' )");
    for (const auto& [k, v] : {std::pair{3, "c"}, std::pair{1, "a"}, std::pair{2, "b"}})
      ctx->exec("insert into t ( k, v ) values ( %d, %s )", k, v);
    ctx->exec("insert into t ( k ) values ( 4 )");
    return ctx;
  }
  std::string dir_;
};

const char kRows[] = "d=dflt k=3 v=c ; d=dflt k=1 v=a ; d=dflt k=2 v=b ; d=dflt k=4 ; ";

// Each change of the source while a result holds its rows: the result,
// a cursor and a value pointer taken before stay as they were, the source
// shows the change (or, undone, nothing), and its rows keep their cells.
TEST_F(HeldRowsTest, EveryChangeOfTheSourceLeavesTheResultAsItWas) {
  struct change_case {
    const char* name;
    const char* statement;  // null: the context is closed
    bool fails;
    const char* after;  // the source's rows after the change (null: not read)
  };
  const change_case cases[] = {
      {"update one row", "update t set v = 'x' where k = 1", false,
       "d=dflt k=3 v=c ; d=dflt k=1 v=x ; d=dflt k=2 v=b ; d=dflt k=4 ; "},
      {"update of a missing cell, undone", "update t set v = 'y' where k > 2", true, kRows},
      {"update failing on a later row, undone", "update t set v = 'z' where v = 'c' or k = 9", true,
       kRows},
      {"delete one row", "delete from t where k = 3", false,
       "d=dflt k=1 v=a ; d=dflt k=2 v=b ; d=dflt k=4 ; "},
      {"delete every row", "delete from t where 1 = 1", false, ""},
      {"insert", "insert into t ( k, v ) values ( 5, 'e' )", false,
       "d=dflt k=3 v=c ; d=dflt k=1 v=a ; d=dflt k=2 v=b ; d=dflt k=4 ; d=dflt k=5 v=e ; "},
      {"drop the table", "drop table t", false, nullptr},
      {"close the context", nullptr, false, nullptr},
  };
  int n = 0;
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = make_db("change" + std::to_string(n++));
    qdql_relation all(*ctx, "select * from t");
    qdql_relation some(*ctx, "select * from t where k < 3");
    qdql_cursor before = all.begin();
    ++before;
    const qdgl_value* v = before["v"];
    ASSERT_EQ(rows_of(all), kRows);
    if (!c.statement)
      ctx.reset();
    else if (c.fails)
      EXPECT_ANY_THROW(ctx->exec(c.statement));
    else
      ctx->exec(c.statement);
    EXPECT_EQ(rows_of(all), kRows);
    EXPECT_EQ(rows_of(some), "d=dflt k=1 v=a ; d=dflt k=2 v=b ; ");
    EXPECT_STREQ(static_cast<const char*>(v->as_str()), "a");
    EXPECT_EQ(before["k"]->as_int(), 1);
    ++before;
    EXPECT_EQ(before["k"]->as_int(), 2);
    if (c.after) {
      qdql_relation now(*ctx, "select * from t");
      EXPECT_EQ(rows_of(now), c.after);
      // A second change finds the rows given over already.
      ctx->exec("update t set v = 'again' where k = 2");
      EXPECT_EQ(rows_of(all), kRows);
    }
  }
}

// Results of a database read from a file (its rows in the table's blocks)
// outlive the database; two results over one table, released in either
// order around a change.
TEST_F(HeldRowsTest, ResultsOutliveTheBlocksOfAClosedDatabase) {
  const std::string file = dir_ + "/blocks.cfg";
  make_db("blocks").reset();
  // The process open tidies the file: the last snapshot reads a table
  // section, then the update of the log.
  for (const qdql_scope_requested scope :
       {qdql_snapshot_scope, qdql_process_scope, qdql_snapshot_scope}) {
    SCOPED_TRACE(scope);
    auto ctx = std::make_unique<qdql_context>(file.c_str(), kOpen, scope);
    auto first = std::make_unique<qdql_relation>(*ctx, "select * from t");
    qdql_relation second(*ctx, "select * from t where k > 1");
    const std::string second_rows = rows_of(second);
    first.reset();
    if (scope == qdql_process_scope) ctx->exec("update t set v = 'q' where k < 4");
    auto third = std::make_unique<qdql_relation>(*ctx, "select * from t");
    const std::string third_rows = rows_of(*third);
    ctx.reset();
    EXPECT_EQ(rows_of(second), second_rows);
    EXPECT_EQ(rows_of(*third), third_rows);
    if (scope == qdql_process_scope) {
      EXPECT_EQ(third_rows, "d=dflt k=3 v=q ; d=dflt k=1 v=q ; d=dflt k=2 v=q ; d=dflt k=4 ; ");
    }
  }
}

// A result changed through the process-local database, where it is a
// table: statements that change rows work on copies and leave cursors and
// value pointers taken before on the rows held; an appended row follows the
// held ones for every cursor; the source is never touched.
TEST_F(HeldRowsTest, ChangingTheResultItselfLeavesItsSourceAlone) {
  auto ctx = make_db("itself");
  qdql_relation rel(*ctx, "select * from t");
  rel.set_name("held_rows_t");
  qdql_context& local = qdql_context::local();
  qdql_cursor before = rel.begin();
  const qdgl_value* v = before["v"];
  local.exec("insert into held_rows_t ( k, v ) values ( 6, 'f' )");
  EXPECT_EQ(rows_of(rel), std::string(kRows) + "k=6 v=f ; ");
  {
    // Selecting from the result copies (its rows are another table's).
    qdql_relation again(local, "select * from held_rows_t where k > 2");
    EXPECT_EQ(rows_of(again), "d=dflt k=3 v=c ; d=dflt k=4 ; k=6 v=f ; ");
  }
  local.exec("update held_rows_t set v = 'w' where k = 3");
  local.exec("delete from held_rows_t where k = 1");
  local.exec("insert into held_rows_t ( k ) values ( 7 )");
  EXPECT_STREQ(static_cast<const char*>(v->as_str()), "c");
  EXPECT_EQ(rows_of(rel), "d=dflt k=3 v=w ; d=dflt k=2 v=b ; d=dflt k=4 ; k=6 v=f ; k=7 ; ");
  // The cursor of before walks the rows held, then the appended ones.
  std::string walked;
  for (unsigned n = 0; before != rel.end() && n < 20; ++before, ++n)
    walked += std::to_string(before["k"]->as_int()) + " ";
  EXPECT_EQ(walked, "3 1 2 4 6 7 ");
  qdql_relation source(*ctx, "select * from t");
  EXPECT_EQ(rows_of(source), kRows);
  qdgl_ntarray_of<char, 0> text;
  qdgl_output_str out(text);
  rel.stream_out(out);
  EXPECT_NE(std::string(static_cast<const char*>(text)).find("v = 'w'"), std::string::npos);
}

// A table derived from another is walked with it: a change of the base
// changes the derived table's rows too, and those held are given over as
// well.  Built on the data model directly.
TEST_F(HeldRowsTest, DerivedTablesGiveTheirHeldRowsOverToo) {
  qdql_context_process_local ctx(qdql_db_name((dir_ + "/derived.cfg").c_str()), kCreate,
                                 qdql_process_scope);
  qdql_db& db = *ctx.get_db();
  qdgl_sync_monitor m(db);
  db.begin_statement();
  qdql_table_imp& base = db.insert_table(qdql_name("b"));
  qdql_table_imp& derived = db.insert_table(qdql_name("d"), base);
  base.insert_row().insert_cell(qdql_name("k"), qdgl_value(1));
  derived.insert_row().insert_cell(qdql_name("k"), qdgl_value(2));
  db.end_statement();
  std::unique_ptr<qdql_table_imp> held(ctx.select("select * from b"));
  ASSERT_EQ(held->size(), 2u);
  const qdgl_value* first = &held->begin()->find_cell(qdql_name("k"))->get_value();
  ctx.exec("update b set k = 9 where 1 = 1");
  EXPECT_EQ(first->as_int(), 2);  // the derived table's row comes first
  std::string ks;
  for (auto r = held->begin(); !r.at_end(); ++r)
    ks += std::to_string(r->find_cell(qdql_name("k"))->get_value().as_int());
  EXPECT_EQ(ks, "21");
  std::unique_ptr<qdql_table_imp> now(ctx.select("select * from b"));
  ks.clear();
  for (auto r = now->begin(); !r.at_end(); ++r)
    ks += std::to_string(r->find_cell(qdql_name("k"))->get_value().as_int());
  EXPECT_EQ(ks, "99");
}

// Results read and destroyed on other threads, without the database lock,
// while the owner thread keeps changing, selecting and finally closing the
// database.
TEST_F(HeldRowsTest, ResultsReadAndReleasedOnOtherThreadsWhileTheTableChanges) {
  auto ctx = make_db("threads");
  for (int i = 10; i < 60; ++i) ctx->exec("insert into t ( k, v ) values ( %d, %s )", i, "r");
  constexpr int kRounds = 40;
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int round = 0; round < kRounds; ++round) {
    auto rel = std::make_shared<qdql_relation>(*ctx, "select * from t where k > 0");
    const std::string expected = rows_of(*rel);
    readers.emplace_back([rel, expected, &bad]() mutable {
      for (int i = 0; i < 3; ++i)
        if (rows_of(*rel) != expected) bad.fetch_add(1);
      rel.reset();
    });
    rel.reset();
    ctx->exec("update t set v = %s where k = %d", "u", 10 + round);
    ctx->exec("delete from t where k = %d", 11 + round);
    ctx->exec("insert into t ( k, v ) values ( %d, %s )", 100 + round, "n");
  }
  ctx.reset();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
