// The database object, its statement journal and the registry.  Loading,
// logging and tidying are in qdql_file.cpp.
#include "qdql_db.h"

#include "qdql_file.h"
#include "qdql_journal.h"

// ---- construction ------------------------------------------------------

qdql_db::qdql_db(const qdql_name& name, qdql_dbms& dbms, qdql_scope_requested scope)
    : qdgl_cdll_keyed_element_of<qdql_db, qdql_dbms, qdql_name>(name, dbms) {
  init(scope, false);
}

qdql_db::qdql_db(const qdql_name& name, qdql_dbms& dbms, qdql_scope_requested scope,
                 qdql_db_transient_indicator)
    : qdgl_cdll_keyed_element_of<qdql_db, qdql_dbms, qdql_name>(name, dbms) {
  init(scope, true);
}

qdql_db::qdql_db(const qdql_name& name, qdql_dbms& dbms, token_stream_of<qdql_token>& input,
                 qdql_scope_requested scope)
    : qdgl_cdll_keyed_element_of<qdql_db, qdql_dbms, qdql_name>(name, dbms) {
  // The fields need their start values before load, which runs the logged statements against this
  // object. Called after it, init would overwrite a timestamp set by such a statement.
  init(scope, false);
  // A throw leaves the constructor: the members and the registry link go
  // with it, so nothing stays registered.
  load(input);
}

void qdql_db::init(qdql_scope_requested scope, bool transient) {
  // A transient database keeps the empty name, which is what is_transient() tests and what makes
  // tidy() return before it touches a file.
  if (!transient) _tidy_name = qdql_tidy_file_name(get_key());
  _log_damaged = false;
  _scope = scope;
  // Any negative value means no index; in cluster scope the database counts as restricted until
  // set_cluster_index stores 0 or more.
  _cluster_index = -1;
  _logged_count = 0;
  _timestamp = qdql_timestamp(qdql_timestamp::get_time(), qdql_timestamp::get_computer_id(), 0);
  // 0 stands for no id: tidy() skips its work only for a nonzero id equal to this one, and never
  // stores 0 here.
  _last_tidy_id = 0;
}

qdql_db::~qdql_db() {
  // The undo must come before the tables go, since its entries point into them. It also links
  // dropped tables back in, so that clear() destroys those too.
  if (_journal) undo_statement();
  _tables.clear();
  // The log file closes with its member, without writing anything.
}

// ---- tables ------------------------------------------------------------

qdql_table_imp& qdql_db::insert_table(const qdql_name& name) {
  if (_tables.contains(name)) throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
  // Room for the entry is taken before the table exists, so a failure here leaves the database
  // unchanged.
  if (_journal) _journal->reserve(1);
  qdql_table_imp* t = new (std::nothrow) qdql_table_imp(name, *this);
  if (!t) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  if (_journal) _journal->record(qdql_db_journal::table_inserted, t);
  return *t;
}

qdql_table_imp& qdql_db::insert_table(const qdql_name& name, qdql_table_imp& base) {
  if (_journal) _journal->reserve(1);
  qdql_table_imp* t = new (std::nothrow) qdql_table_imp(name, *this, base);
  if (!t) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  if (_journal) _journal->record(qdql_db_journal::table_inserted, t);
  return *t;
}

namespace {
// The table and every table derived from it, the table first.
void collect_subtree(qdql_table_imp& t, std::vector<qdql_table_imp*>& out) {
  out.push_back(&t);
  // Depth first: if A has the derived tables B and C, and B has D, the order is A, B, D, C.
  for (auto it = t.derived().begin(); it != t.derived().end(); ++it) collect_subtree(*it, out);
}
}  // namespace

void qdql_db::drop_table(qdql_table_imp& table) {
  if (!_journal) {
    delete &table;
    return;
  }
  std::vector<qdql_table_imp*> subtree;
  collect_subtree(table, subtree);
  // One entry per table leaving the directory, plus one for leaving the base and one for the drop
  // itself. A table with two derived tables takes at most 3 + 2 = 5.
  _journal->reserve(subtree.size() + 2);
  if (qdql_table_imp* base = table.get_base()) {
    ::qdgl_cdll_link* next = qdql_table_imp::table_list::position_of(table).link()->next();
    // Only the top table leaves its base's list; the derived ones stay linked below it. It still
    // knows its base afterwards, which undo_statement relies on to put it back.
    qdql_table_imp::table_list::remove(table);
    _journal->record(qdql_db_journal::table_unlinked_base, &table, next);
    (void)base;
  }
  for (qdql_table_imp* t : subtree) {
    ::qdgl_cdll_link* next = table_directory::position_of(*t).link()->next();
    // The successor is read before the removal and after the earlier tables have left. Dropping A
    // and its derived B from A, B, C records A before B, then B before C; undone backwards, B
    // finds C in place and then A finds B.
    table_directory::remove(*t);
    _journal->record(qdql_db_journal::table_unlinked_db, t, next);
  }
  // One entry serves the whole subtree, because deleting the top table destroys the tables derived
  // from it.
  _journal->record(qdql_db_journal::table_dropped, &table);
}

void qdql_db::push_back(qdql_table_imp& table) { table.attach(*this); }

void qdql_db::delete_members() { _tables.clear(); }

// ---- scope and timestamp ----------------------------------------------

void qdql_db::override_scope(qdql_scope_requested scope) {
  // The scope can leave snapshot once; after that every further call throws, even one naming the
  // same scope.
  if (_scope != qdql_snapshot_scope)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: _scope == qdql_snapshot_scope");
  _scope = scope;
}

qdql_timestamp* qdql_db::get_timestamp() const {
  qdql_timestamp* ts = new (std::nothrow) qdql_timestamp(_timestamp);
  if (!ts) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return ts;
}

void qdql_db::set_timestamp(const qdql_timestamp& ts) {
  if (_journal) {
    _journal->reserve(1);
    // Each call keeps the value it replaces. Going from T1 to T2 to T3 records T1 and T2, and the
    // backward undo ends at T1.
    _journal->record(qdql_db_journal::timestamp_set, nullptr).old_timestamp = _timestamp;
  }
  _timestamp = ts;
}

// ---- the statement journal --------------------------------------------

void qdql_db::begin_statement() {
  // Checked before the reset below, which would otherwise discard the open journal's entries and
  // with them the way back.
  if (_journal)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: !in_statement()");
  _journal.reset(new (std::nothrow) qdql_db_journal);
  if (!_journal) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
}

void qdql_db::end_statement() {
  // Taken out of the member first, so that journal() is null during the deletions and they record
  // nothing. Kept insertions, moves and values need no work; their entries simply go with j.
  std::unique_ptr<qdql_db_journal> j = std::move(_journal);
  if (!j) return;
  // Free what the statement removed: rows first (a row may belong to a
  // dropped table, but it is no longer in its list), then the tables.
  for (qdql_db_journal::entry& e : j->entries()) {
    if (e.what == qdql_db_journal::row_erased) delete static_cast<qdql_row*>(e.object);
    if (e.what == qdql_db_journal::cell_erased) delete static_cast<qdql_cell*>(e.object);
  }
  for (qdql_db_journal::entry& e : j->entries())
    if (e.what == qdql_db_journal::table_dropped) delete static_cast<qdql_table_imp*>(e.object);
}

void qdql_db::undo_statement() {
  std::unique_ptr<qdql_db_journal> j = std::move(_journal);
  if (!j) return;
  auto& entries = j->entries();
  // Newest first, because a recorded neighbour or old value fits only the state right after its
  // own change.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    qdql_db_journal::entry& e = *it;
    switch (e.what) {
      case qdql_db_journal::row_inserted: delete static_cast<qdql_row*>(e.object); break;
      case qdql_db_journal::row_erased: {
        qdql_row* row = static_cast<qdql_row*>(e.object);
        row->get_table().rows().insert(qdql_table_imp::row_list::iterator(e.next), *row);
        break;
      }
      case qdql_db_journal::row_moved: {
        qdql_row* row = static_cast<qdql_row*>(e.object);
        // Unlike an erased row, a moved one is still in the list and must leave its present place
        // before it is linked at the old one.
        qdql_table_imp::row_list::remove(*row);
        row->get_table().rows().insert(qdql_table_imp::row_list::iterator(e.next), *row);
        break;
      }
      case qdql_db_journal::cell_inserted: delete static_cast<qdql_cell*>(e.object); break;
      case qdql_db_journal::cell_erased: {
        qdql_cell* cell = static_cast<qdql_cell*>(e.object);
        cell->get_row().cells().insert(qdql_row::cell_directory::iterator(e.next), *cell);
        break;
      }
      case qdql_db_journal::cell_value:
        // The swap leaves the newer value in the entry, which is freed with the journal.
        static_cast<qdql_cell*>(e.object)->swap_value(e.old_value);
        break;
      case qdql_db_journal::column_added:
        // Going backwards, the last column is the one this entry added, as later additions are
        // already gone.
        static_cast<qdql_table_imp*>(e.object)->_meta.remove_last_column_info();
        break;
      case qdql_db_journal::table_inserted: delete static_cast<qdql_table_imp*>(e.object); break;
      case qdql_db_journal::table_unlinked_db:
        _tables.insert(table_directory::iterator(e.next), *static_cast<qdql_table_imp*>(e.object));
        break;
      case qdql_db_journal::table_unlinked_base: {
        qdql_table_imp* t = static_cast<qdql_table_imp*>(e.object);
        t->get_base()->derived().insert(qdql_table_imp::table_list::iterator(e.next), *t);
        break;
      }
      // Nothing to do: the unlinking entries were recorded before this one, so they come next and
      // link the tables back.
      case qdql_db_journal::table_dropped: break;
      case qdql_db_journal::timestamp_set: _timestamp = e.old_timestamp; break;
    }
  }
}

// ---- the registry ------------------------------------------------------

namespace {
// Turns a null from make into the exception; whatever the database's constructor throws passes
// through unchanged. The new object registers itself through its base class, so only a reference
// is returned.
template <class F>
qdql_db& make_db(F make) {
  qdql_db* db = make();
  if (!db) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return *db;
}
}  // namespace

qdql_db& qdql_dbms::insert_db(const qdql_name& name, qdql_scope_requested scope,
                              qdql_db_transient_indicator t) {
  return make_db([&] { return new (std::nothrow) qdql_db(name, *this, scope, t); });
}

qdql_db& qdql_dbms::insert_db(const qdql_name& name, qdql_scope_requested scope) {
  return make_db([&] { return new (std::nothrow) qdql_db(name, *this, scope); });
}

qdql_db& qdql_dbms::insert_db(const qdql_name& name, token_stream_of<qdql_token>& input,
                              qdql_scope_requested scope) {
  return make_db([&] { return new (std::nothrow) qdql_db(name, *this, input, scope); });
}
