// Rows that hold their cells in their own storage: lookups by place hint
// give what the name scan gives, whatever mix of cells in the row's room,
// cells on the heap, removed cells and repeated names a row holds; the
// cursor and the interpreter read the right cells when rows of one table
// hold their columns in different orders; statements undone or kept over
// such rows leave the database as the scan sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdgl_sync.h"
#include "qdql_class.h"
#include "qdql_data.h"
#include "qdql_db.h"

namespace {

// Every row of t looked up for every name, one hint per name kept across
// the rows as a walk keeps it, twice over (the second pass starts from the
// hints the first one left).
void expect_hinted_lookups_agree(qdql_table_imp& t, const std::vector<std::string>& names) {
  std::vector<unsigned> hints(names.size(), 0);
  for (int pass = 0; pass < 2; ++pass) {
    unsigned row_number = 0;
    for (auto r = t.begin(); r != t.end(); ++r, ++row_number) {
      for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(row_number) + ", column " + names[i]);
        EXPECT_EQ(r->find_cell(names[i].c_str(), hints[i]),
                  r->find_cell(qdql_name(names[i].c_str())));
      }
    }
  }
}

TEST(RowCellsTest, HintedLookupsAgreeWithTheScan) {
  qdql_table_imp t("t");
  t.add_column_info("a", cr_value_type_integer);
  t.add_column_info("b", cr_value_type_char);
  // In column order, within the row's room.
  qdql_row& in_order = t.insert_row();
  in_order.insert_cell("a", 1);
  in_order.insert_cell("b", "x");
  // The other order.
  qdql_row& reversed = t.insert_row();
  reversed.insert_cell("b", "y");
  reversed.insert_cell("a", 2);
  // More cells than the room: the rest on the heap.
  qdql_row& wide = t.insert_row();
  for (const char* n : {"c", "a", "d", "b"}) wide.insert_cell(n, n);
  // b third (in a copy, in its third place), then a row holding b in its
  // first and third places: a repeated name through the cell constructor,
  // where the first one counts.
  qdql_row& b_third = t.insert_row();
  for (const char* n : {"a", "c", "b"}) b_third.insert_cell(n, n);
  qdql_row& repeated = t.insert_row();
  repeated.insert_cell("b", "first b");
  new qdql_cell("a", 3, repeated);
  new qdql_cell("b", "second b", repeated);
  // A cell removed before the last one, and the last one removed and added
  // again.
  qdql_row& holes = t.insert_row();
  holes.insert_cell("a", 4);
  holes.insert_cell("b", "z");
  delete holes.find_cell(qdql_name("a"));
  qdql_row& refilled = t.insert_row();
  refilled.insert_cell("a", 5);
  refilled.insert_cell("b", "w");
  delete refilled.find_cell(qdql_name("b"));
  refilled.insert_cell("c", "c again");
  // No cells at all, and a row made with new (no room).
  t.insert_row();
  qdql_row* plain = new qdql_row(t);
  plain->insert_cell("b", "plain");

  expect_hinted_lookups_agree(t, {"a", "b", "c", "d", "zz"});

  // A copy of every row holds the same cells in the same order.
  qdql_table_imp copy("copy");
  for (auto r = t.begin(); r != t.end(); ++r) copy.insert_row_copy(*r);
  std::string original_text, copy_text;
  for (auto r = t.begin(); r != t.end(); ++r)
    for (auto c = r->cells().begin(); c != r->cells().end(); ++c)
      original_text += std::string(c->get_name()) + ";";
  for (auto r = copy.begin(); r != copy.end(); ++r)
    for (auto c = r->cells().begin(); c != r->cells().end(); ++c)
      copy_text += std::string(c->get_name()) + ";";
  EXPECT_EQ(copy_text, original_text);
  expect_hinted_lookups_agree(copy, {"a", "b", "c", "d", "zz"});

  // Projected away, a column is found nowhere; the others still are.
  qdql_column_names keep;
  keep.add("b");
  keep.add("d");
  copy.project(keep);
  expect_hinted_lookups_agree(copy, {"a", "b", "c", "d"});
}

// Through SQL: rows inserted with their columns in different orders, read
// by a cursor and selected by a condition on each column.
TEST(RowCellsTest, CursorAndConditionsReadRowsOfMixedColumnOrders) {
  qdql_context& ctx = qdql_context::local();
  ctx.exec("create table mixed (k INTEGER, v CHAR, n INTEGER)");
  ctx.exec("insert into mixed (k, v, n) values (1, 'one', 10)");
  ctx.exec("insert into mixed (n, k, v) values (20, 2, 'two')");
  ctx.exec("insert into mixed (v, n) values ('three', 30)");
  ctx.exec("insert into mixed (k, v, n, extra) values (4, 'four', 40, 'x')");

  qdql_relation all(ctx, "select * from mixed");
  std::string seen;
  for (qdql_cursor c = all.begin(), e = all.end(); c != e; ++c) {
    const qdgl_value* v = c["v"];
    const qdgl_value* n = c["n"];
    seen += std::string(v->as_charp()) + "=" + std::to_string(n->as_int());
    if (c.contains("k")) seen += "/" + std::to_string(c["k"]->as_int());
    seen += " ";
  }
  EXPECT_EQ(seen, "one=10/1 two=20/2 three=30 four=40/4 ");

  const struct {
    const char* statement;
    const char* values;
  } cases[] = {
      {"select * from mixed where n = 20", "two "},
      {"select * from mixed where v = 'four'", "four "},
      {"select * from mixed where n > 15 and v <> 'three'", "two four "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    qdql_relation rel(ctx, c.statement);
    std::string got;
    for (qdql_cursor r = rel.begin(), e = rel.end(); r != e; ++r)
      got += std::string(r["v"]->as_charp()) + " ";
    EXPECT_EQ(got, c.values);
  }
  // A condition on a column a row lacks fails the statement.
  EXPECT_THROW(qdql_relation(ctx, "select * from mixed where k = 3"), exc_does_not_exist_t);
  qdql_relation one(ctx, "select * from mixed where n = 10");
  qdql_cursor c = one.begin();
  EXPECT_THROW(c["missing"], exc_does_not_exist_t);
  ctx.exec("drop table mixed");
}

// Changes to rows whose cells are in the rows' own storage, undone and
// kept: the database reads back as the changes made it.
TEST(RowCellsTest, JournalUndoAndKeepOverRowStorage) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("j", qdql_process_scope, qdql_db_transient);
  qdql_table_imp& t = db.insert_table("t");
  t.add_column_info("a", cr_value_type_integer);
  t.add_column_info("b", cr_value_type_integer);
  for (int i = 0; i < 3; ++i) {
    qdql_row& r = t.insert_row();
    r.insert_cell("a", i);
    r.insert_cell("b", 10 * i);
  }
  auto text = [&] {
    std::string s;
    for (auto r = t.begin(); r != t.end(); ++r) {
      for (auto c = r->cells().begin(); c != r->cells().end(); ++c)
        s += std::string(c->get_name()) + "=" + std::to_string(c->get_value().as_int()) + " ";
      s += "| ";
    }
    return s;
  };
  const std::string before = text();
  auto change = [&] {
    // Cells removed from the rows' storage, rows erased with the cells
    // they kept, cells added after a removed one and beyond the room.
    qdql_column_names keep;
    keep.add("b");
    t.project(keep);
    t.rows().front().erase();
    qdql_row& r = t.rows().front();
    r.insert_cell("a", 7);
    r.insert_cell("c", 8);
    r.set_cell("b", 9);
  };
  db.begin_statement();
  change();
  const std::string during = text();
  EXPECT_EQ(during, "b=9 a=7 c=8 | b=20 | ");
  db.undo_statement();
  EXPECT_EQ(text(), before);
  unsigned hint = 0;
  for (auto r = t.begin(); r != t.end(); ++r)
    EXPECT_EQ(r->find_cell("a", hint), r->find_cell(qdql_name("a")));

  db.begin_statement();
  change();
  db.end_statement();
  EXPECT_EQ(text(), during);
}

// Rows made in their table's blocks: erased, sorted, undone, kept and
// dropped with their table as rows of their own allocation are, and rows
// made after the blocks are off are allocations of their own.
TEST(RowCellsTest, RowsInTheTablesBlocks) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("blocks", qdql_process_scope, qdql_db_transient);
  qdql_table_imp& t = db.insert_table("t");
  t.add_column_info("a", cr_value_type_integer);
  t.make_rows_in_blocks(true);
  // Enough rows for several blocks, some with cells beyond their room.
  for (int i = 0; i < 3000; ++i) {
    qdql_row& r = t.insert_row();
    r.insert_cell("a", i % 7);
    if (i % 5 == 0) r.insert_cell("s", qdgl_value("extra"));
  }
  t.make_rows_in_blocks(false);
  t.insert_row().insert_cell("a", 100);
  auto sum = [&] {
    long n = 0;
    for (auto r = t.begin(); r != t.end(); ++r)
      n += r->cells()[qdql_name("a")].get_value().as_int();
    return n;
  };
  const long before = sum();
  EXPECT_EQ(t.size(), 3001u);

  db.begin_statement();
  for (auto r = t.begin(); r != t.end();) {
    qdql_row& row = *r;
    ++r;
    if (row.cells()[qdql_name("a")].get_value().as_int() == 3) row.erase();
  }
  qdql_row_comparator keys;
  keys.push_back("a", 0);
  t.sort(keys);
  EXPECT_EQ(t.rows().front().cells()[qdql_name("a")].get_value().as_int(), 100);
  db.undo_statement();
  EXPECT_EQ(sum(), before);
  EXPECT_EQ(t.size(), 3001u);

  db.begin_statement();
  for (auto r = t.begin(); r != t.end();) {
    qdql_row& row = *r;
    ++r;
    if (row.cells()[qdql_name("a")].get_value().as_int() != 6) row.erase();
  }
  db.end_statement();
  EXPECT_EQ(t.size(), 428u);

  // Query results are made in blocks: a join that drops rows, distinct.
  qdql_context& local = qdql_context::local();
  local.exec("create table b ( k INTEGER )");
  for (int i = 0; i < 50; ++i) local.exec("insert into b ( k ) values ( %d )", i % 5);
  qdql_relation joined(local, "select * from b, b where b.k = 2");
  EXPECT_EQ(joined.size(), 500u);
  qdql_relation distinct(local, "select distinct k from b order by k desc");
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(distinct.begin()["k"]->as_int(), 4);
  local.exec("drop table b");

  db.begin_statement();
  db.drop_table(t);
  db.end_statement();
  EXPECT_EQ(db.tables().find(qdql_name("t")), nullptr);
}

// Rows destroyed with their table after every mix of cells: all in their
// places, a place given back before the last, the last given back, cells
// beyond the room, cells a statement removed (kept by its journal) with
// the statement kept or undone before the table goes, and the table
// dropped in that statement.  Each cell's text is destroyed once (the
// sanitizer builds see a double or missing destruction); the tables read
// as the changes left them until they go.
TEST(RowCellsTest, RowsDestroyedWithEveryMixOfTheirCells) {
  enum ending { none, kept, undone, dropped };
  const struct {
    const char* title;
    const char* remove;  // a cell removed outright, or null
    const char* add;     // a cell added afterwards, or null
    const char* keep;    // the one cell a statement's projection keeps, or null
    ending end;
    const char* rows;  // the text of the first row before the table goes
  } cases[] = {
      {"whole", nullptr, nullptr, nullptr, none, "a b c "},
      {"a hole", "b", nullptr, nullptr, none, "a c "},
      {"the last given back", "c", nullptr, nullptr, none, "a b "},
      {"the last given back and taken again", "c", "d", nullptr, none, "a b d "},
      {"beyond the room", nullptr, "e", nullptr, none, "a b c e "},
      {"projected, kept", nullptr, nullptr, "b", kept, "b "},
      {"projected, undone", nullptr, "e", "c", undone, "a b c e "},
      {"projected, the table dropped", nullptr, nullptr, "a", dropped, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    qdql_dbms dbms;
    qdql_db& db = dbms.insert_db("gone", qdql_process_scope, qdql_db_transient);
    qdql_table_imp& t = db.insert_table("t");
    for (const char* n : {"a", "b", "c"}) t.add_column_info(n, cr_value_type_char);
    t.make_rows_in_blocks(true);
    for (int i = 0; i < 3; ++i) {
      qdql_row& r = t.insert_row();
      for (const char* n : {"a", "b", "c"})
        r.insert_cell(n,
                      qdgl_value((std::string(n) + " of a row, long enough for the heap").c_str()));
    }
    for (auto r = t.begin(); r != t.end(); ++r) {
      if (c.remove) delete r->find_cell(qdql_name(c.remove));
      if (c.add) r->insert_cell(c.add, qdgl_value("added, long enough for the heap as well"));
    }
    if (c.keep) {
      qdgl_sync_monitor lock(db);
      db.begin_statement();
      qdql_column_names names;
      names.add(c.keep);
      t.project(names);
      if (c.end == dropped) db.drop_table(t);
      if (c.end == undone)
        db.undo_statement();
      else
        db.end_statement();
    }
    if (c.rows) {
      std::string first;
      for (auto x = t.rows().front().cells().begin(); x != t.rows().front().cells().end(); ++x)
        first += std::string(x->get_name()) + " ";
      EXPECT_EQ(first, c.rows);
    }
    delete &db;
  }
}

}  // namespace
