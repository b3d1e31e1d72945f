// The names of cells, kept once per table: rows and the views holding them
// read their cells' names after the table and its database are gone (on
// the owner's thread and on others), whether the rows were made in the
// table's blocks or on the heap; lookups find every name whatever the
// number of names a table has and however the caller spells them; undone
// statements that added tables, columns and cells, or removed cells, leave
// the names that remain readable.  The names here are made at run time and
// die with their callers' copies, so that only the table keeps them (the
// sanitizer builds see a name read after it went).  Rows read from a
// table's text, whose values need nothing at their end, let go of every
// value that a later change gave them (the leak checker sees one kept).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_sync.h"
#include "qdql_data.h"
#include "qdql_db.h"
#include "qdql_token.h"

namespace {

// A name of its own allocation, shared with no other text.
qdql_name fresh(const std::string& s) { return qdql_name(s.c_str()); }

// The row's cells as "name=value " in their order (integers and texts).
std::string cells_of(const qdql_row& r) {
  std::string s;
  for (auto c = r.cells().begin(); c != r.cells().end(); ++c) {
    s += static_cast<const char*>(c->get_name());
    s += "=";
    const qdgl_value& v = c->get_value();
    s += v.is_int() ? std::to_string(v.as_int()) : std::string(v.as_str());
    s += " ";
  }
  return s;
}

std::string rows_of(qdql_table_imp& t) {
  std::string s;
  unsigned n = 0;
  for (auto r = t.begin(); !r.at_end() && n < 1000; ++r, ++n) s += cells_of(*r) + "; ";
  return s;
}

// Rows of t with cells named col<i>-<tag> (made and let go of here), one
// of them only in the first row.
void fill(qdql_table_imp& t, const std::string& tag, int rows) {
  for (int r = 0; r < rows; ++r) {
    qdql_row& row = t.insert_row();
    for (int i = 0; i < 3; ++i) row.insert_cell(fresh("col" + std::to_string(i) + "-" + tag), r + i);
    if (r == 0) row.insert_cell(fresh("only-" + tag), qdgl_value("first"));
  }
}

// Each way a table goes while a view holds its rows: its rows in blocks or
// on the heap; the table dropped by a kept statement, or its database
// destroyed; the view then read and destroyed on this thread or another.
TEST(CellNamesTest, HeldRowsReadTheirNamesAfterTheTableAndDatabaseWent) {
  struct go_case {
    const char* name;
    bool in_blocks;
    bool drop_table;  // else the database is destroyed
    bool other_thread;
  };
  const go_case cases[] = {
      {"blocks, dropped", true, true, false},    {"heap, dropped", false, true, false},
      {"blocks, closed", true, false, false},    {"heap, closed", false, false, false},
      {"blocks, closed, thread", true, false, true},
      {"heap, dropped, thread", false, true, true},
  };
  for (const go_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dbms = std::make_unique<qdql_dbms>();
    qdql_db& db = dbms->insert_db(fresh("names"), qdql_process_scope, qdql_db_transient);
    auto view = std::make_unique<qdql_table_imp>();
    std::string expected;
    {
      qdgl_sync_monitor m(db);
      qdql_table_imp& t = db.insert_table(fresh("t"));
      t.make_rows_in_blocks(c.in_blocks);
      fill(t, c.name, 5);
      t.make_rows_in_blocks(false);
      expected = rows_of(t);
      for (auto r = t.begin(); !r.at_end(); ++r) view->share_row(*r);
      if (c.drop_table) {
        db.begin_statement();
        db.drop_table(t);
        db.end_statement();
        EXPECT_EQ(db.tables().find(fresh("t")), nullptr);
      }
    }
    if (!c.drop_table) dbms.reset();
    std::string read;
    if (c.other_thread) {
      std::thread reader([&] {
        read = rows_of(*view);
        view.reset();
      });
      reader.join();
    } else {
      read = rows_of(*view);
      view.reset();
    }
    EXPECT_EQ(read, expected);
    EXPECT_NE(read.find("only-"), std::string::npos);
  }
}

// Views read and destroyed on other threads while the owner, holding the
// database, changes the table (its held rows given over first) and then
// drops it: the last holder of the names, on whichever thread, frees them.
TEST(CellNamesTest, ViewsOnOtherThreadsWhileTheTableChangesAndGoes) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db(fresh("threads"), qdql_process_scope, qdql_db_transient);
  qdql_table_imp* t;
  {
    qdgl_sync_monitor m(db);
    t = &db.insert_table(fresh("t"));
    t->make_rows_in_blocks(true);
    fill(*t, "blocks", 20);
    t->make_rows_in_blocks(false);
    fill(*t, "heap", 20);
  }
  constexpr int kViews = 8;
  std::vector<std::thread> readers;
  int bad = 0;
  std::vector<int> bad_of(kViews, 0);
  for (int v = 0; v < kViews; ++v) {
    auto view = std::make_shared<qdql_table_imp>();
    std::string expected;
    {
      qdgl_sync_monitor m(db);
      for (auto r = t->begin(); !r.at_end(); ++r) view->share_row(*r);
      expected = rows_of(*t);
    }
    readers.emplace_back([view, expected, &bad_of, v]() mutable {
      for (int i = 0; i < 3; ++i)
        if (rows_of(*view) != expected) ++bad_of[v];
      view.reset();
    });
    view.reset();
    qdgl_sync_monitor m(db);
    db.begin_statement();
    t->prepare_change();
    t->rows().front().insert_cell(fresh("added" + std::to_string(v)), v);
    t->rows().back().set_cell(fresh("col0-heap"), qdgl_value(-v));
    db.end_statement();
  }
  {
    qdgl_sync_monitor m(db);
    db.begin_statement();
    db.drop_table(*t);
    db.end_statement();
  }
  for (std::thread& r : readers) r.join();
  for (int b : bad_of) bad += b;
  EXPECT_EQ(bad, 0);
}

// Lookups of every name of rows with few and with many names (past what a
// scan of the names serves), in the order made and reversed, by texts of
// their own allocation: each finds its cell, and cells of one name in
// different rows share one kept name.
TEST(CellNamesTest, EveryNameFoundWhateverTheirNumberAndOrder) {
  for (const int count : {3, 16, 17, 40}) {
    SCOPED_TRACE(count);
    qdql_table_imp t(fresh("wide"));
    for (int order = 0; order < 2; ++order) {
      qdql_row& row = t.insert_row();
      for (int k = 0; k < count; ++k) {
        const int i = order == 0 ? k : count - 1 - k;
        row.insert_cell(fresh("n" + std::to_string(i)), i);
      }
    }
    qdql_row& first = t.rows().front();
    qdql_row& second = t.rows().back();
    for (int i = 0; i < count; ++i) {
      const std::string n = "n" + std::to_string(i);
      const qdql_cell* a = first.find_cell(fresh(n));
      const qdql_cell* b = second.find_cell(fresh(n));
      unsigned hint = 0;
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(a->get_value().as_int(), i);
      EXPECT_EQ(b->get_value().as_int(), i);
      EXPECT_EQ(first.find_cell(n.c_str(), hint), a);
      EXPECT_EQ(&first.cells()[n.c_str()], a);
      EXPECT_EQ(static_cast<const char*>(a->get_name()), static_cast<const char*>(b->get_name()));
    }
    EXPECT_EQ(first.find_cell(fresh("n" + std::to_string(count))), nullptr);
    // A repeated name through insert_cell keeps one cell.
    first.insert_cell(fresh("n0"), 99);
    EXPECT_EQ(first.cells().size(), static_cast<size_t>(count));
    EXPECT_EQ(first.find_cell(fresh("n0"))->get_value().as_int(), 99);
  }
}

// Statements undone or kept that added a table with columns and cells of
// new names, or removed cells (a projection) of rows a view held: the
// names of what stays are read as before, by the table and by the view.
TEST(CellNamesTest, UndoneAndKeptStatementsLeaveTheNamesThatStay) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db(fresh("undo"), qdql_process_scope, qdql_db_transient);
  qdgl_sync_monitor m(db);
  qdql_table_imp& t = db.insert_table(fresh("t"));
  t.make_rows_in_blocks(true);
  fill(t, "t", 4);
  t.make_rows_in_blocks(false);
  const std::string before = rows_of(t);

  // A new table with columns and rows, undone.
  db.begin_statement();
  qdql_table_imp& u = db.insert_table(fresh("u"));
  u.add_column_info(fresh("c1"), cr_value_type_integer);
  u.add_column_info(fresh("c2"), cr_value_type_char, 1, qdgl_value("d"), 0, qdgl_value());
  u.insert_row().insert_cell(fresh("c1"), 1);
  t.rows().front().insert_cell(fresh("new"), 5);
  db.undo_statement();
  EXPECT_EQ(db.tables().find(fresh("u")), nullptr);
  EXPECT_EQ(rows_of(t), before);

  // A projection over held rows, undone, then kept.
  qdql_table_imp view;
  for (auto r = t.begin(); !r.at_end(); ++r) view.share_row(*r);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    db.begin_statement();
    qdql_column_names names;
    names.add(fresh("col1-t"));
    t.project(names);
    EXPECT_EQ(rows_of(t), "col1-t=1 ; col1-t=2 ; col1-t=3 ; col1-t=4 ; ");
    if (keep)
      db.end_statement();
    else
      db.undo_statement();
    EXPECT_EQ(rows_of(view), before);
  }
  EXPECT_EQ(rows_of(t), "col1-t=1 ; col1-t=2 ; col1-t=3 ; col1-t=4 ; ");
  db.begin_statement();
  db.drop_table(t);
  db.end_statement();
  EXPECT_EQ(rows_of(view), before);
}

// Each change of a row read from a table's text, kept or undone, then the
// table destroyed with its database: the values the change brought in are
// heap texts, which must be let go of with their cells; cells a projection
// removed go once, with the statement or the table; the values read show
// what the change and its undo left.
TEST(CellNamesTest, ChangedRowsReadFromTextLetGoOfTheirNewValues) {
  const char kBody[] =
      "(\r\n    k INTEGER, \r\n    v CHAR) {\r\n"
      "        k = 1\r\n        v = 'one';\r\n\r\n"
      "        k = 2\r\n        v = 'two'\r\n        flag = TRUE;\r\n}\r\n";
  const std::string heap_text(64, 'h');
  struct change_case {
    const char* name;
    int change;  // 0: set a cell, 1: add a cell, 2: set and add, 3: keep only k
    bool undo;
    const char* after;
  };
  const change_case cases[] = {
      {"set, kept", 0, false, "k=1 v=hh ; k=2 v=two flag=1 ; "},
      {"set, undone", 0, true, "k=1 v=one ; k=2 v=two flag=1 ; "},
      {"added, kept", 1, false, "k=1 v=one w=hh ; k=2 v=two flag=1 ; "},
      {"added, undone", 1, true, "k=1 v=one ; k=2 v=two flag=1 ; "},
      {"set and added, kept", 2, false, "k=1 v=hh w=hh ; k=2 v=two flag=1 ; "},
      {"projected, kept", 3, false, "k=1 ; k=2 ; "},
      {"projected, undone", 3, true, "k=1 v=one ; k=2 v=two flag=1 ; "},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dbms = std::make_unique<qdql_dbms>();
    qdql_db& db = dbms->insert_db(fresh("text"), qdql_process_scope, qdql_db_transient);
    qdgl_sync_monitor m(db);
    qdgl_input_str in(kBody);
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_table_imp& t = *new qdql_table_imp(fresh("t"), db, ts);
    qdql_row& first = t.rows().front();
    db.begin_statement();
    if (c.change == 0 || c.change == 2) first.set_cell(fresh("v"), qdgl_value(heap_text.c_str()));
    if (c.change == 1 || c.change == 2) first.insert_cell(fresh("w"), qdgl_value(heap_text.c_str()));
    if (c.change == 3) {
      qdql_column_names keep;
      keep.add(fresh("k"));
      t.project(keep);
    }
    if (c.undo)
      db.undo_statement();
    else
      db.end_statement();
    std::string read;
    for (auto r = t.begin(); !r.at_end(); ++r) {
      for (auto x = r->cells().begin(); x != r->cells().end(); ++x) {
        const qdgl_value& v = x->get_value();
        read += std::string(x->get_name()) + "=";
        read += v.is_int()    ? std::to_string(v.as_int())
                : v.is_bool3() ? std::to_string(v.as_bool3().code())
                : std::string(v.as_str()) == heap_text ? std::string("hh")
                                                       : std::string(v.as_str());
        read += " ";
      }
      read += "; ";
    }
    EXPECT_EQ(read, c.after);
  }
}

}  // namespace
