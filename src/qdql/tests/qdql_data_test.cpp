// The data model: cells and rows, DEFAULT and INITIALLY values, the row
// walk over derived tables, sorting, equality, duplicate removal,
// projection, the text forms and the commit timestamp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qdgl_output.h"
#include "qdgl_value_array.h"
#include "qdql_data.h"
#include "qdql_db.h"
#include "qdql_test_util.h"

namespace {

// A cell's value in the file's text form.
std::string text_of(const qdgl_value& v) {
  // The output object writes into s, and the std::string returned below is copied from it before s
  // goes out of scope.
  qdgl_ntarray_of<char, 0> s;
  qdgl_output_str out(s);
  qdql_value_stream_out(out, v);
  return static_cast<const char*>(s);
}

using qdql_test::streamed;

// "a=1 b='x'" per row, rows joined by " | ", in the walk's order.
std::string rows_of(qdql_table_imp& t) {
  std::string s;
  // begin() walks the table together with the tables derived from it, so the text of a base table
  // holds their rows too, ahead of its own.
  for (qdql_row_iter_imp it = t.begin(); it != t.end(); ++it) {
    // The separator depends on the text so far, not on a row count, so a leading row without cells
    // leaves no trace in the result. Tests about such rows check size() and cells() instead.
    if (!s.empty()) s += " | ";
    std::string r;
    for (auto c = it->cells().begin(); c != it->cells().end(); ++c) {
      if (!r.empty()) r += " ";
      r += std::string(c->get_name()) + "=" + text_of(c->get_value());
    }
    s += r;
  }
  return s;
}

// Cells go in by insert_cell in list order, so a listed name replaces a DEFAULT cell that
// insert_row already made and a new name goes after it. An empty list gives just what insert_row
// gives. The row belongs to t.
qdql_row& add_row(qdql_table_imp& t,
                  std::initializer_list<std::pair<const char*, qdgl_value>> cells) {
  qdql_row& r = t.insert_row();
  for (const auto& [name, value] : cells) r.insert_cell(name, value);
  return r;
}

TEST(DataTest, InsertCellReplacesUpdateAndSetNeverAdd) {
  qdql_table_imp t("t");
  qdql_row& r = t.insert_row();
  r.insert_cell("a", 1);
  r.insert_cell("b", "x");
  r.insert_cell("a", 2);  // same cell, new value
  // Two cells after three inserts show that the second insert of a found the existing cell, which
  // also kept its place before b.
  EXPECT_EQ(r.cells().size(), 2u);
  EXPECT_EQ(rows_of(t), "a=2 b='x'");
  r.update_cell("c", 5);  // no such cell: nothing
  r.update_cell("b", "y");
  EXPECT_EQ(rows_of(t), "a=2 b='y'");
  // The three calls differ on a missing name: insert_cell adds the cell, update_cell ignores the
  // call, and set_cell throws with the name in its text.
  EXPECT_THROW(r.set_cell("c", 1), exc_does_not_exist_t);
  EXPECT_EQ(qdql_test::exception_text([&] { r.set_cell("c", 1); }),
            "member : \"c\" does not exist");
  // Null is a value like another here: the cell stays in the row and is written as a=null, it is
  // not removed.
  r.set_cell("a", qdgl_value());
  EXPECT_EQ(rows_of(t), "a=null b='y'");
  EXPECT_EQ(r.find_cell("zz"), nullptr);
  EXPECT_EQ(&r.get_table(), &t);
}

TEST(DataTest, DefaultsOnInsertAndInitialValuesOnlyOnExistingCells) {
  qdql_table_imp t("t");
  // After the name and type come two pairs of flag and value, first for DEFAULT and then for
  // INITIALLY. So a has DEFAULT 5 and INITIALLY 0, while s has no DEFAULT and its null there is
  // just a filler.
  t.add_column_info("a", cr_value_type_integer, 1, 5, 1, 0);
  t.add_column_info("b", cr_value_type_char);
  t.add_column_info("s", cr_value_type_char, 0, qdgl_value(), 1, "down");
  EXPECT_TRUE(t.has_meta_info());
  qdql_row& r1 = t.insert_row();
  // A column without a DEFAULT gets no cell at all in a new row, not a null one, so b and s are
  // absent.
  EXPECT_EQ(rows_of(t), "a=5");
  r1.insert_cell("a", 7);  // replaces the DEFAULT cell
  r1.insert_cell("s", "up");
  qdql_row& r2 = t.insert_row();
  r2.insert_cell("b", "q");
  // Before this call the rows are a=7 s='up' and a=5 b='q'. The initial value overwrites explicit
  // values and DEFAULT values alike, and b, having none, keeps 'q'.
  t.init_columns_with_initial_values();
  // INITIALLY sets a and s where the row has them; r2 has no s and keeps none.
  EXPECT_EQ(rows_of(t), "a=0 s='down' | a=0 b='q'");
}

TEST(DataTest, TableWithoutColumnsInsertsEmptyRows) {
  qdql_table_imp t;
  EXPECT_FALSE(t.has_meta_info());
  t.insert_row();
  t.init_columns_with_initial_values();
  // The count and the cell list are checked separately because rows_of gives an empty text both
  // for no rows and for one empty row.
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.rows().front().cells().empty());
}

// Row walks over trees of derived tables: each case names, for every
// table, its base (or "") and its rows' ids.
TEST(DataTest, RowWalkVisitsDerivedTablesFirstInPostOrder) {
  // The ids are unique within a case, so the sequence of ids read back tells exactly which table's
  // rows came when.
  struct table_shape {
    const char* name;
    const char* base;
    std::vector<int> ids;
  };
  struct {
    const char* title;
    std::vector<table_shape> tables;
    const char* root;
    const char* expected;
  } cases[] = {
      {"base with two derived",
       {{"b", "", {1, 2}}, {"d1", "b", {3}}, {"d2", "b", {4, 5}}},
       "b",
       "3 4 5 1 2"},
      {"nested derived first",
       {{"b", "", {1}}, {"d1", "b", {2}}, {"d11", "d1", {3}}, {"d2", "b", {4}}},
       "b",
       "3 2 4 1"},
      {"empty tables skipped",
       {{"b", "", {}}, {"d1", "b", {}}, {"d11", "d1", {1}}, {"d2", "b", {}}, {"d3", "b", {2}}},
       "b",
       "1 2"},
      {"all empty", {{"b", "", {}}, {"d1", "b", {}}}, "b", ""},
      {"walk from a derived table",
       {{"b", "", {1}}, {"d1", "b", {2}}, {"d11", "d1", {3}}},
       "d1",
       "3 2"},
      {"plain table", {{"b", "", {1, 2, 3}}}, "b", "1 2 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    qdql_dbms dbms;
    qdql_db& db = dbms.insert_db("walk", qdql_process_scope, qdql_db_transient);
    // Each base is looked up by name among the tables inserted so far, so a case must list a base
    // before the tables derived from it.
    for (const auto& ts : c.tables) {
      qdql_table_imp& t =
          *ts.base ? db.insert_table(ts.name, db.tables()[ts.base]) : db.insert_table(ts.name);
      for (int id : ts.ids) t.insert_row().insert_cell("id", id);
    }
    qdql_table_imp& root = db.tables()[c.root];
    std::string got;
    // In the nested case d11 hangs below d1, and d1 and d2 below b, so the tables come as d11, d1,
    // d2, b and the ids as 3 2 4 1. Postfix increment and (*it) are used here, where rows_of uses
    // the prefix and arrow forms.
    for (qdql_row_iter_imp it = root.begin(); it != root.end(); it++) {
      if (!got.empty()) got += " ";
      got += std::to_string((*it).cells()["id"].get_value().as_int());
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(root.end().at_end());
  }
}

TEST(DataTest, RowWalkSurvivesRemovalOfARowItPassed) {
  qdql_table_imp t;
  for (int i = 0; i < 4; ++i) t.insert_row().insert_cell("id", i);
  for (qdql_row_iter_imp it = t.begin(); it != t.end();) {
    qdql_row& r = *it;
    // The step must come before the erase: the table belongs to no database, so erase destroys the
    // row at once and an iterator still standing on it could not move on.
    ++it;
    if (r.cells()["id"].get_value().as_int() % 2 == 0) r.erase();
  }
  EXPECT_EQ(rows_of(t), "id=1 | id=3");
}

// One sort key over rows holding id and k (null where the case says so).
TEST(DataTest, SortOnOneKey) {
  const qdgl_value null;
  // expected_ids lists the original positions in sorted order. Keys 3, null, 1, null ascending
  // give 1 (id 2), 3 (id 0), then the nulls in their old order (ids 1 and 3), hence 2 0 1 3. The
  // boolean case shows unknown sorting before false, and false before true.
  struct {
    const char* title;
    std::vector<qdgl_value> keys;
    unsigned ascending;
    std::vector<int> expected_ids;
  } cases[] = {
      // Nulls go last ascending and keep their order among themselves.
      {"ascending with nulls", {3, null, 1, null}, 1, {2, 0, 1, 3}},
      {"descending with nulls", {3, null, 1, null}, 0, {1, 3, 0, 2}},
      {"stable on equal keys", {2, 1, 2, 1}, 1, {1, 3, 0, 2}},
      {"strings", {"b", "a", "c"}, 1, {1, 0, 2}},
      {"booleans", {true, false, qdgl_value(qdgl_bool3_unknown)}, 1, {2, 1, 0}},
      {"already sorted", {1, 2, 3}, 1, {0, 1, 2}},
      {"one row", {7}, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    qdql_table_imp t;
    // The id is the row's insertion position, which makes the order of rows with equal keys
    // visible after the sort.
    for (size_t i = 0; i < c.keys.size(); ++i)
      add_row(t, {{"id", static_cast<int>(i)}, {"k", c.keys[i]}});
    qdql_row_comparator keys;
    keys.push_back("k", c.ascending);
    t.sort(keys);
    std::vector<int> ids;
    for (auto it = t.begin(); it != t.end(); ++it)
      ids.push_back(it->cells()["id"].get_value().as_int());
    EXPECT_EQ(ids, c.expected_ids);
  }
}

// Two nulls in the first key count as a tie, just as two equal values do, so the comparison goes
// on to the second key.
TEST(DataTest, SortOnTwoKeysConsultsTheSecondOnEqualOrNullFirstKeys) {
  const qdgl_value null;
  qdql_table_imp t;
  add_row(t, {{"id", 0}, {"a", null}, {"b", 2}});
  add_row(t, {{"id", 1}, {"a", 1}, {"b", 9}});
  add_row(t, {{"id", 2}, {"a", null}, {"b", 1}});
  add_row(t, {{"id", 3}, {"a", 1}, {"b", 3}});
  qdql_row_comparator keys;
  keys.push_back("a", 1);
  keys.push_back("b", 0);
  t.sort(keys);
  // a ascending (nulls last), then b descending within equal a and within
  // the rows whose a is null.
  EXPECT_EQ(rows_of(t), "id=1 a=1 b=9 | id=3 a=1 b=3 | id=0 a=null b=2 | id=2 a=null b=1");
}

TEST(DataTest, SortAndDistinctFailuresLeaveValidTables) {
  qdql_table_imp t;
  add_row(t, {{"k", 1}});
  // This row has no k cell, and a sort key must exist in the rows compared, so the sort throws.
  // Removing duplicates fails likewise, since the two rows do not have the same columns.
  add_row(t, {{"j", 1}});
  qdql_row_comparator keys;
  keys.push_back("k", 1);
  EXPECT_EQ(qdql_test::exception_text([&] { t.sort(keys); }), "exc_does_not_exist");
  EXPECT_THROW(t.remove_duplicate_rows(), exc_does_not_exist_t);

  qdql_table_imp u;
  add_row(u, {{"k", 1}});
  // An integer and a string have no order between them, so here the cell exists but the comparison
  // itself throws.
  add_row(u, {{"k", "x"}});
  EXPECT_THROW(u.sort(keys), exc_invalid_operation_t);
  EXPECT_EQ(u.size(), 2u);

  qdql_table_imp empty;
  // With no rows there is nothing to compare, so the missing k cell is no error.
  empty.sort(keys);
  qdql_row_comparator none;
  // The rows of u cannot be compared on k, as shown above, so the sort getting through means that
  // it compared nothing.
  u.sort(none);  // no keys: nothing happens
  EXPECT_EQ(rows_of(u), "k=1 | k='x'");
}

TEST(DataTest, EqualityAndDuplicateRemoval) {
  const qdgl_value null;
  qdql_table_imp t;
  add_row(t, {{"a", 1}, {"b", "x"}});
  add_row(t, {{"a", 1}, {"b", "y"}});  // differs in the second column
  add_row(t, {{"a", 1}, {"b", "x"}});  // duplicate of the first
  add_row(t, {{"a", null}, {"b", "x"}});
  add_row(t, {{"a", null}, {"b", "x"}});  // nulls count as equal
  add_row(t, {{"a", true}, {"b", "x"}});
  add_row(t, {{"a", qdgl_value(qdgl_bool3_true)}, {"b", "x"}});  // bool equals bool3
  // Duplicates need not be neighbours: the third row goes although the second stands between it
  // and the first. The earliest of equal rows stays, in its place. Mixing 1, null and true in one
  // column is no error here, and 1 is not equal to true.
  t.remove_duplicate_rows();
  EXPECT_EQ(rows_of(t), "a=1 b='x' | a=1 b='y' | a=null b='x' | a=true b='x'");

  qdql_row_comparator none;
  // Without keys nothing can tell two rows apart, so even a=1 and a=true rows compare as equal.
  EXPECT_TRUE(none.equal(t.rows().front(), t.rows().back()));
  qdql_table_imp empty;
  empty.remove_duplicate_rows();
}

TEST(DataTest, ProjectionKeepsListedCellsInRowOrder) {
  qdql_table_imp t;
  add_row(t, {{"a", 1}, {"b", 2}, {"c", 3}});
  add_row(t, {{"c", 4}, {"d", 5}});
  qdql_column_names none;
  t.project(none);  // empty list: nothing
  EXPECT_EQ(rows_of(t), "a=1 b=2 c=3 | c=4 d=5");
  qdql_column_names names;
  // The names are added as c, a, yet the projected row reads a, c: the list only selects cells and
  // does not reorder them. The second row has no a and gets none.
  names.add("c");
  names.add("a");
  EXPECT_TRUE(names.contains("a"));
  EXPECT_FALSE(names.contains("A"));
  t.project(names);
  EXPECT_EQ(rows_of(t), "a=1 c=3 | c=4");
  qdql_column_names other;
  other.add("zz");
  // No cell is left after this, but both rows stay: projection removes cells, not rows.
  t.project(other);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.rows().front().cells().empty());
}

TEST(DataTest, ValueTextForms) {
  struct {
    qdgl_value value;
    const char* text;
  } cases[] = {
      {qdgl_value(), "null"},
      {qdgl_value(-12), "-12"},
      {qdgl_value(true), "true"},
      {qdgl_value(qdgl_bool3_unknown), "unknown"},
      {qdgl_value("it's"), "'it''s'"},
      {qdgl_value(""), "''"},
      {qdgl_value(qdgl_refcounted_vector_of<unsigned char>(
           reinterpret_cast<const unsigned char*>("\x01\xab"), 2)),
       "#01ab"},
  };
  // Binary values are written as # and two hex digits a byte, so the bytes 0x01 and 0xab give
  // #01ab. A quote inside a string is doubled, which turns it's into 'it''s'.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text);

  // Strings inside arrays are quoted with their quotes doubled too, so that
  // they read back.
  qdgl_value a;
  {
    // Both arrays go out of scope before the text is taken, so a must keep the elements alive by
    // itself, the nested array included.
    qdgl_value_array v;
    qdgl_value_array w;
    w += qdgl_value(qdgl_bool3_true);
    w += qdgl_value();
    v += qdgl_value(1);
    v += qdgl_value("it's");
    v += qdgl_value(w);
    a = v;
  }
  EXPECT_EQ(text_of(a), "(1, 'it''s', (true, null))");
  EXPECT_EQ(text_of(qdgl_value(qdgl_value_array())), "()");
}

TEST(DataTest, TypeNamesAndAcceptance) {
  // The position of each name is the numeric value of its type, so the table has to follow the
  // order of the enumeration.
  const char* names[] = {"NULL", "BOOLEAN", "INTEGER", "CHAR", "UNICHAR", "BINARY"};
  for (int i = 0; i <= 5; ++i)
    EXPECT_STREQ(cr_value_type_name(static_cast<cr_value_type>(i)), names[i]);
  // 6 and -1 lie just outside the range at either end, and both must throw rather than index past
  // the names.
  EXPECT_THROW(cr_value_type_name(static_cast<cr_value_type>(6)), exc_should_not_execute_t);
  EXPECT_EQ(qdql_test::exception_text([] { cr_value_type_name(static_cast<cr_value_type>(-1)); }),
            "exc_should_not_execute");

  // Null fits an INTEGER column, while the string "3" does not: acceptance goes by the value's
  // type and converts nothing.
  EXPECT_TRUE(cr_value_type_accepts(cr_value_type_integer, qdgl_value()));
  EXPECT_TRUE(cr_value_type_accepts(cr_value_type_integer, 3));
  EXPECT_FALSE(cr_value_type_accepts(cr_value_type_integer, "3"));
  EXPECT_TRUE(cr_value_type_accepts(cr_value_type_boolean, qdgl_value(false)));
  EXPECT_TRUE(cr_value_type_accepts(cr_value_type_boolean, qdgl_value(qdgl_bool3_unknown)));
  EXPECT_TRUE(cr_value_type_accepts(cr_value_type_char, "x"));
  EXPECT_FALSE(cr_value_type_accepts(cr_value_type_null, 1));
}

TEST(DataTest, ColumnRowAndTableTextForms) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("text", qdql_process_scope, qdql_db_transient);
  qdql_table_imp& t1 = db.insert_table("t1");
  t1.add_column_info("a", cr_value_type_integer, 1, 1, 0, qdgl_value());
  t1.add_column_info("b", cr_value_type_char);
  t1.add_column_info("c", cr_value_type_char, 1, "x", 1, "it's");
  EXPECT_EQ(streamed(t1.get_meta_info()[2]), "    c CHAR DEFAULT 'x' INITIALLY 'it''s'");
  EXPECT_EQ(streamed(t1.get_meta_info()),
            " (\r\n    a INTEGER DEFAULT 1, \r\n    b CHAR, \r\n"
            "    c CHAR DEFAULT 'x' INITIALLY 'it''s')");
  // The new row starts with the DEFAULT cells of a and c; b has no DEFAULT and is left out of the
  // text.
  qdql_row& r = t1.insert_row();
  EXPECT_EQ(streamed(r), "        a = 1\r\n        c = 'x';\r\n");
  t1.insert_row().cells().clear();  // a row without cells writes nothing
  add_row(t1, {});
  // The b cell is added after the DEFAULT cells, so it is written last although b is the second
  // column. Rows are written in cell order, not column order.
  t1.rows().back().insert_cell("b", "y");
  qdql_table_imp& t2 = db.insert_table("t2", t1);
  EXPECT_EQ(streamed(t1),
            "t1 (\r\n    a INTEGER DEFAULT 1, \r\n    b CHAR, \r\n    c CHAR DEFAULT 'x' INITIALLY "
            "'it''s') {\r\n"
            "        a = 1\r\n        c = 'x';\r\n\r\n        a = 1\r\n        c = 'x'\r\n        "
            "b = 'y';\r\n"
            "}\r\n\r\n");
  EXPECT_EQ(streamed(t2), "t2 : t1 {\r\n}\r\n\r\n");
  // A default column has an empty name and the type NULL: four spaces of indent, no name, and the
  // space before the type make the five spaces.
  EXPECT_EQ(streamed(qdql_column_info()), "     NULL");
}

TEST(DataTest, TimestampOrderAndClock) {
  const qdql_timestamp d;
  EXPECT_EQ(d.get_seconds(), 0);
  EXPECT_EQ(d.get_computer(), -1);
  EXPECT_EQ(d.get_crc(), 0);

  // a and b differ only in the last part. The order looks at the seconds and then the computer, so
  // neither is less than the other, yet equality compares all three parts and tells them apart.
  const qdql_timestamp a(100, 3, 0), b(100, 3, 7), c(100, 4, 0), e(99, 9, 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, qdql_timestamp(100, 3, 0));
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(e < a);
  EXPECT_TRUE(qdql_timestamp(-5, 0, 0) < qdql_timestamp(1, 0, 0));  // signed

  // Beyond 2038 the time keeps its value and its decimal text.
  const qdql_timestamp late(int64_t{4102444800}, 2, 0);
  // The seconds are above 2147483647, so they would not fit a signed 32-bit number. Each part is
  // followed by a space, the last one too.
  EXPECT_EQ(streamed(late), "4102444800 2 0 ");
  qdgl_ntarray_of<char, 0> s;
  qdgl_output_str out(s);
  out << qdql_timestamp(951300000, -1, 0);
  EXPECT_STREQ(s, "951300000 -1 0 ");

  qdql_timestamp::set_computer_id(5);
  EXPECT_EQ(qdql_timestamp::get_computer_id(), 5);
  qdql_timestamp f(1, 1, 9);
  // Assigning a plain time sets the seconds and takes the computer id set above, but leaves the
  // last part alone: (1, 1, 9) becomes (77, 5, 9).
  f = int64_t{77};
  EXPECT_EQ(f, qdql_timestamp(77, 5, 9));

  // A cluster time ahead of the clock: get_time answers past it.
  const int64_t ahead = qdql_timestamp::get_time() + 100000;
  qdql_timestamp::set_time(ahead);
  EXPECT_EQ(qdql_timestamp::get_time(), ahead + 1);
  qdql_timestamp::set_time(ahead - 50);  // older: no change
  EXPECT_EQ(qdql_timestamp::get_time(), ahead + 1);
  qdql_timestamp::set_time(qdql_timestamp(ahead + 10, 0, 0));
  EXPECT_EQ(qdql_timestamp::get_time(), ahead + 11);
}

}  // namespace
