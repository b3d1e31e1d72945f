// The database object and the registry: names, tables, scope, cluster
// index, reference counting, and the statement journal that undoes a
// statement's changes exactly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qdgl_output.h"
#include "qdql_db.h"
#include "qdql_test_util.h"

namespace {

std::string text_of(const qdql_db& db) { return qdql_test::streamed(db); }

// Names come in the order of the database's list, each followed by a space, so derived tables
// appear beside their bases and repeated names show up twice.
std::string table_names(const qdql_db& db) {
  std::string s;
  for (auto it = db.tables().begin(); it != db.tables().end(); ++it)
    s += std::string(it->get_name()) + " ";
  return s;
}

TEST(DbTest, RegistryInsertsAndNames) {
  qdql_dbms dbms;
  // Without the transient flag the database has a file, and its tidy file's name is the database
  // name with a d appended. A transient one has an empty tidy name.
  qdql_db& a = dbms.insert_db("/x/a.cfg", qdql_process_scope);
  qdql_db& b = dbms.insert_db("b", qdql_snapshot_scope, qdql_db_transient);
  EXPECT_EQ(std::string(a.get_name()), "/x/a.cfg");
  EXPECT_EQ(std::string(a.get_tidy_name()), "/x/a.cfgd");
  EXPECT_FALSE(a.is_transient());
  EXPECT_TRUE(b.is_transient());
  EXPECT_TRUE(b.get_tidy_name().empty());
  EXPECT_EQ(&dbms["b"], &b);
  EXPECT_TRUE(dbms.contains("/x/a.cfg"));
  // No name check: a second database of one name is registered too.
  qdql_db& a2 = dbms.insert_db("/x/a.cfg", qdql_process_scope);
  // Lookup by name gives the first one registered. Deleting a database also takes it out of the
  // registry, after which the same name finds a2.
  EXPECT_EQ(&dbms["/x/a.cfg"], &a);
  EXPECT_EQ(dbms.size(), 3u);
  delete &a;
  EXPECT_EQ(&dbms["/x/a.cfg"], &a2);
  // insert_db hands out a database that nobody holds yet: the count starts at 0 and becomes 1 when
  // a counted pointer takes it.
  EXPECT_EQ(a2.ref_count.value(), 0);
  EXPECT_EQ(a2.query_scope(), qdql_process_scope);
  EXPECT_EQ(a2.get_cluster_index(), -1);
  EXPECT_EQ(a2.get_logged_count(), 0u);
  EXPECT_FALSE(a2.has_log());
}

TEST(DbTest, LastReferenceDestroysAndUnregisters) {
  // The registry is declared outside the block because the last pointer, on leaving it, destroys
  // the database and that takes it out of the registry.
  qdql_dbms dbms;
  {
    qdgl_refcounted_pointer_to<qdql_db> first(
        &dbms.insert_db("d", qdql_process_scope, qdql_db_transient));
    {
      qdgl_refcounted_pointer_to<qdql_db> second(&dbms["d"]);
      // The count falls back to 1 when the inner block ends, so the database is still registered
      // after it.
      EXPECT_EQ(second->ref_count.value(), 2);
    }
    EXPECT_TRUE(dbms.contains("d"));
    first->insert_table("t").insert_row().insert_cell("a", 1);
  }
  EXPECT_FALSE(dbms.contains("d"));
  EXPECT_TRUE(dbms.empty());
}

TEST(DbTest, TablesByNameAndDerivedTablesGoWithTheirBase) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("d", qdql_process_scope, qdql_db_transient);
  qdql_table_imp& t1 = db.insert_table("t1");
  EXPECT_EQ(qdql_test::exception_text([&] { db.insert_table("t1"); }), "exc_already_exists");
  EXPECT_THROW(db.insert_table("t1"), exc_already_exists_t);
  qdql_table_imp& t2 = db.insert_table("t2", t1);
  db.insert_table("t3", t2);
  db.insert_table("t1", t1);  // a derived table has no name check
  db.insert_table("u");
  EXPECT_EQ(table_names(db), "t1 t2 t3 t1 u ");
  EXPECT_EQ(t2.get_base(), &t1);
  // derived() holds direct children, here t2 and the second t1. t3 derives from t2 and is not
  // counted.
  EXPECT_EQ(t1.derived().size(), 2u);
  // Two tables now bear the name t1, and lookup gives the one inserted first.
  EXPECT_EQ(&db.tables()["t1"], &t1);
  EXPECT_EQ(qdql_test::exception_text([&] { db.tables()["t9"]; }),
            "member : \"t9\" does not exist");
  // The drop goes down the whole tree: t2, the derived t1 and also t3, which hangs below t2,
  // leaving just u.
  db.drop_table(t1);  // no journal: destroyed at once, derived tables too
  EXPECT_EQ(table_names(db), "u ");

  qdql_table_imp* result = new qdql_table_imp("t7");
  result->insert_row().insert_cell("x", 1);
  // From here on the table belongs to the database, which is why it is made with new and not
  // deleted here.
  db.push_back(*result);
  EXPECT_EQ(result->get_db(), &db);
  EXPECT_EQ(table_names(db), "u t7 ");
  db.delete_members();
  EXPECT_TRUE(db.tables().empty());
}

TEST(DbTest, ScopeClusterIndexAndTimestamp) {
  qdql_dbms dbms;
  qdql_db& snap = dbms.insert_db("s", qdql_snapshot_scope, qdql_db_transient);
  snap.override_scope(qdql_process_scope);
  EXPECT_EQ(snap.query_scope(), qdql_process_scope);
  // The scope can be overridden only while it is still the snapshot scope. The call above changed
  // it to process scope, so a second one fails its assertion.
  EXPECT_EQ(qdql_test::exception_text([&] { snap.override_scope(qdql_cluster_scope); }),
            "assertion failed: _scope == qdql_snapshot_scope");

  // A cluster scope database is restricted while its cluster index is -1, and any index from 0 up
  // lifts that. In the process and computer scopes an index of -1 restricts nothing.
  struct {
    qdql_scope_requested scope;
    long index;
    bool restricted;
  } cases[] = {
      {qdql_cluster_scope, -1, true},   {qdql_cluster_scope, 0, false},
      {qdql_cluster_scope, 5, false},   {qdql_process_scope, -1, false},
      {qdql_computer_scope, -1, false},
  };
  for (const auto& c : cases) {
    qdql_db& db = dbms.insert_db("c", c.scope, qdql_db_transient);
    db.set_cluster_index(c.index);
    EXPECT_EQ(db.get_cluster_index(), c.index);
    EXPECT_EQ(db.is_restricted(), c.restricted) << c.scope << " " << c.index;
    delete &db;
  }

  qdql_timestamp::set_computer_id(4);
  // The reference time comes from get_time and not from the system clock, since set_time may have
  // put the answer ahead of the clock. A new database is stamped with that time, the computer id
  // and 0.
  const int64_t before = qdql_timestamp::get_time();
  qdql_db& db = dbms.insert_db("t", qdql_process_scope, qdql_db_transient);
  EXPECT_GE(db.timestamp().get_seconds(), before);
  EXPECT_EQ(db.timestamp().get_computer(), 4);
  EXPECT_EQ(db.timestamp().get_crc(), 0);
  db.set_timestamp(qdql_timestamp(951300000, 3, 9));
  // get_timestamp returns a copy allocated for the caller, who must delete it.
  qdql_timestamp* copy = db.get_timestamp();
  EXPECT_EQ(*copy, qdql_timestamp(951300000, 3, 9));
  delete copy;
}

// ---- the statement journal --------------------------------------------

// t1 (a INTEGER DEFAULT 1, b CHAR) with three rows, t2 : t1, t3 : t2, u.
void fill(qdql_db& db) {
  qdql_table_imp& t1 = db.insert_table("t1");
  t1.add_column_info("a", cr_value_type_integer, 1, 1, 0, qdgl_value());
  t1.add_column_info("b", cr_value_type_char);
  // insert_row supplies a=1 from the DEFAULT, so the three rows of t1 are a=1 b='x', then a=2
  // without b, then a=1 b='z'.
  t1.insert_row().insert_cell("b", "x");
  t1.insert_row().insert_cell("a", 2);
  t1.insert_row().insert_cell("b", "z");
  qdql_table_imp& t2 = db.insert_table("t2", t1);
  t2.insert_row().insert_cell("a", 10);
  qdql_table_imp& t3 = db.insert_table("t3", t2);
  t3.insert_row().insert_cell("a", 20);
  db.insert_table("u").insert_row().insert_cell("k", "q");
}

// i counts from 0 over the table's own rows, without those of derived tables, and must be below
// the row count. The position is found anew on each call, so after an erase the same i means a
// later row.
qdql_row& row(qdql_db& db, const char* table, int i) {
  auto it = db.tables()[table].rows().begin();
  while (i-- > 0) ++it;
  return *it;
}

struct journal_case {
  const char* title;
  // The change runs twice on one database, first undone and then kept, so it must look up its
  // tables and rows afresh each time and give the same result from the same start.
  std::function<void(qdql_db&)> change;
};

const journal_case kJournalCases[] = {
    {"insert rows with defaults",
     [](qdql_db& db) {
       db.tables()["t1"].insert_row();
       db.tables()["u"].insert_row().insert_cell("k", "n");
     }},
    {"erase first, last and middle rows",
     [](qdql_db& db) {
       // The positions shift as rows go. Position 0 is the first row, position 1 of the two left
       // is the old last row, and position 0 is then the old middle one.
       row(db, "t1", 0).erase();
       row(db, "t1", 1).erase();
       row(db, "t1", 0).erase();
     }},
    {"erase, insert and erase neighbours",
     [](qdql_db& db) {
       // With rows A, B, C: B goes, a new row N is added, then C, A and N go. The undo has to put
       // B back between neighbours that were erased after it, and must not bring back N, which the
       // statement itself added.
       row(db, "t1", 1).erase();
       db.tables()["t1"].insert_row().insert_cell("b", "new");
       row(db, "t1", 1).erase();
       row(db, "t1", 0).erase();
       row(db, "t1", 0).erase();
     }},
    {"erase rows of derived tables through the walk",
     [](qdql_db& db) {
       qdql_table_imp& t1 = db.tables()["t1"];
       for (qdql_row_iter_imp it = t1.begin(); it != t1.end();) {
         qdql_row& r = *it;
         // The iterator steps on before the erase takes its row out of the list. The walk empties
         // t3, then t2, then t1.
         ++it;
         r.erase();
       }
     }},
    {"set, insert and update cells",
     [](qdql_db& db) {
       qdql_table_imp& t1 = db.tables()["t1"];
       for (qdql_row_iter_imp it = t1.begin(); it != t1.end(); ++it) {
         // set_cell throws on a missing cell, but each row that fill puts in these three tables
         // has an a. Only two rows of t1 have a b, and update_cell passes over the others.
         it->set_cell("a", 99);
         it->insert_cell("c", "added");
         it->update_cell("b", qdgl_value());
       }
     }},
    {"create a table with columns and rows",
     [](qdql_db& db) {
       qdql_table_imp& n = db.insert_table("n");
       n.add_column_info("x", cr_value_type_integer, 1, 0, 1, 5);
       n.insert_row().insert_cell("y", 1);
       db.insert_table("n2", n).insert_row();
     }},
    {"add a column to an existing table",
     [](qdql_db& db) { db.tables()["u"].add_column_info("z", cr_value_type_binary); }},
    {"drop a base table with its derived tables",
     [](qdql_db& db) { db.drop_table(db.tables()["t1"]); }},
    {"drop a derived table", [](qdql_db& db) { db.drop_table(db.tables()["t2"]); }},
    {"drop a table whose rows were erased",
     [](qdql_db& db) {
       // The undo has to restore both the table and the row erased from it earlier in the same
       // statement, and t3 too, which goes with t2.
       row(db, "t2", 0).erase();
       db.drop_table(db.tables()["t2"]);
       db.drop_table(db.tables()["u"]);
     }},
    {"create then drop", [](qdql_db& db) { db.drop_table(db.insert_table("tmp")); }},
    {"drop then create the same name",
     [](qdql_db& db) {
       db.drop_table(db.tables()["u"]);
       // The dropped u no longer counts for the name check. The undo must remove this new table
       // and bring back the old one with its k='q'.
       db.insert_table("u").insert_row().insert_cell("k", "again");
     }},
    {"sort, deduplicate and project a database's tables",
     [](qdql_db& db) {
       qdql_table_imp& u = db.tables()["u"];
       u.insert_row().insert_cell("k", "a");
       u.insert_row().insert_cell("k", "q");
       u.insert_row().insert_cell("k", "z");
       qdql_row_comparator keys;
       keys.push_back("k", 0);
       // The key is descending, so q, a, q, z becomes z, q, q, a, and removing duplicates leaves
       // z, q, a. Undoing has to restore the order as well as the row removed.
       u.sort(keys);
       u.remove_duplicate_rows();
       qdql_column_names names;
       names.add("b");
       db.tables()["t1"].project(names);
     }},
    {"commit timestamps",
     [](qdql_db& db) {
       db.set_timestamp(qdql_timestamp(1, 2, 3));
       // Two changes in one statement: the undo must go back to the time before the statement, not
       // to the first of these.
       db.set_timestamp(qdql_timestamp(4, 5, 6));
     }},
};

TEST(DbJournalTest, UndoRestoresTheDatabaseExactly) {
  for (const journal_case& c : kJournalCases) {
    SCOPED_TRACE(c.title);
    qdql_dbms dbms;
    qdql_db& db = dbms.insert_db("j", qdql_process_scope, qdql_db_transient);
    fill(db);
    const std::string before = text_of(db);
    // The timestamp is kept apart because the database's text form does not show it.
    const qdql_timestamp ts_before = db.timestamp();
    db.begin_statement();
    EXPECT_TRUE(db.in_statement());
    c.change(db);
    // The text is taken while the statement is still open, and the second run, once ended, must
    // give the same text. That shows both that ending keeps the changes and that the undo restored
    // the starting state.
    const std::string during = text_of(db);
    db.undo_statement();
    EXPECT_FALSE(db.in_statement());
    EXPECT_EQ(text_of(db), before);
    EXPECT_EQ(db.timestamp(), ts_before);

    // Done again and kept, the change stands (and what it removed is freed).
    db.begin_statement();
    c.change(db);
    db.end_statement();
    EXPECT_EQ(text_of(db), during);
    const std::string title = c.title;
    // These two cases leave the text as it was: one changes just the timestamp, the other drops
    // the table it made. In the rest the text must differ, or comparing it after the undo would
    // show nothing.
    if (title != "commit timestamps" && title != "create then drop") {
      EXPECT_NE(during, before);
    }
  }
}

TEST(DbJournalTest, GuardUndoesUnlessCommitted) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("g", qdql_process_scope, qdql_db_transient);
  fill(db);
  const std::string before = text_of(db);
  try {
    // The guard opens the statement and its destructor undoes it unless commit was called. The
    // throw below leaves the scope without a commit, so both the cell and the new table are taken
    // back.
    qdql_statement_journal journal(db);
    row(db, "u", 0).set_cell("k", "changed");
    db.insert_table("t9");
    throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
  } catch (const exc_invalid_operation_t&) {}
  EXPECT_EQ(text_of(db), before);
  {
    qdql_statement_journal journal(db);
    row(db, "u", 0).set_cell("k", "kept");
    journal.commit();
  }
  EXPECT_NE(text_of(db), before);
  EXPECT_EQ(std::string(row(db, "u", 0).cells()["k"].get_value().as_str()), "kept");
}

TEST(DbJournalTest, OnlyOneJournalAtATimeAndTheDestructorUndoes) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("o", qdql_process_scope, qdql_db_transient);
  fill(db);
  db.end_statement();   // none open: nothing
  db.undo_statement();  // likewise
  db.begin_statement();
  EXPECT_EQ(qdql_test::exception_text([&] { db.begin_statement(); }),
            "assertion failed: !in_statement()");
  // At the delete below, the open statement still holds an erased row and a dropped table, which
  // have to be freed with the database.
  row(db, "t1", 0).erase();
  db.drop_table(db.tables()["u"]);
  delete &db;  // undoes, then frees everything (leak-free under ASan)
  EXPECT_TRUE(dbms.empty());
}

TEST(DbJournalTest, QueryResultsAreNotJournalled) {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("q", qdql_process_scope, qdql_db_transient);
  db.begin_statement();
  // This table belongs to no database, so the statement open on db records nothing about it, and
  // undoing that statement does not bring the erased row back.
  qdql_table_imp result;
  result.insert_row().insert_cell("a", 1);
  result.rows().front().erase();  // destroyed at once
  EXPECT_TRUE(result.rows().empty());
  db.undo_statement();
  EXPECT_TRUE(result.rows().empty());
}

}  // namespace
