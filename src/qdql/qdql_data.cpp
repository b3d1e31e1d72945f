// The in-memory data model: column infos, cells, rows, tables, the row
// walk, sorting, projection, duplicate removal and the commit timestamp.
// The readers of the text form are in qdql_file.cpp.
#include "qdql_data.h"

#include <time.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "qdgl_value_array.h"
#include "qdql_block_values.h"
#include "qdql_db.h"
#include "qdql_journal.h"

namespace {

const char kCrLf[] = "\r\n";

// The journal of the database a table belongs to, or null.
qdql_db_journal* journal_of(const qdql_table_imp& t) {
  qdql_db* db = t.get_db();
  return db ? db->journal() : nullptr;
}

// A row a view holds is never changed: every change path prepares its
// table first (qdql_table_imp::prepare_change).
void check_own(const qdql_row& row) {
  if (row.is_shared())
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: !row.is_shared()");
}

}  // namespace

// ---- value types and the value text -------------------------------------

const char* cr_value_type_name(cr_value_type type) {
  switch (type) {
    case cr_value_type_null: return "NULL";
    case cr_value_type_boolean: return "BOOLEAN";
    case cr_value_type_integer: return "INTEGER";
    case cr_value_type_char: return "CHAR";
    case cr_value_type_unichar: return "UNICHAR";
    case cr_value_type_binary: return "BINARY";
  }
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

qdgl_output& operator<<(qdgl_output& out, cr_value_type type) {
  return out << cr_value_type_name(type);
}

bool cr_value_type_accepts(cr_value_type type, const qdgl_value& value) {
  if (value.is_null()) return true;
  switch (type) {
    case cr_value_type_boolean: return value.is_bool3();
    case cr_value_type_integer: return value.is_int();
    case cr_value_type_char: return value.is_str();
    case cr_value_type_unichar: return value.is_uni();
    case cr_value_type_binary: return value.is_bin();
    default: return false;
  }
}

void qdql_value_stream_out(qdgl_output& out, const qdgl_value& value) {
  if (value.is_str()) {
    out << qdgl_str_quoted(value.as_str(), '\'');
  } else if (value.is_value_array()) {
    // The general library's display form leaves quotes inside an array's
    // strings undoubled, which would not read back; quote them here.
    const qdgl_value_array& a = value.as_value_array();
    out.put_char('(');
    for (unsigned i = 0; i < a.get_size(); ++i) {
      if (i) out << ", ";
      qdql_value_stream_out(out, a[i]);
    }
    out.put_char(')');
  } else {
    value.stream_out(out);
  }
}

// ---- column infos ------------------------------------------------------

qdql_column_info::qdql_column_info() : type(cr_value_type_null), has_initially(0), has_default(0) {}

qdql_column_info::qdql_column_info(const qdql_name& n, cr_value_type t)
    : name(n), type(t), has_initially(0), has_default(0) {}

qdql_column_info::qdql_column_info(const qdql_name& n, cr_value_type t, unsigned has_def,
                                   const qdgl_value& def, unsigned has_init, const qdgl_value& init)
    : name(n),
      type(t),
      has_initially(has_init),
      initial(init),
      has_default(has_def),
      default_value(def) {}

void qdql_column_info::insert_default_value(qdql_row& row) const {
  if (has_default) row.insert_cell(name, default_value);
}

void qdql_column_info::set_initial_value(qdql_row& row) const {
  if (has_initially) row.update_cell(name, initial);
}

void qdql_column_info::stream_out(qdgl_output& out) const {
  out << "    " << static_cast<const char*>(name) << " " << type;
  if (has_default) {
    out << " DEFAULT ";
    qdql_value_stream_out(out, default_value);
  }
  if (has_initially) {
    out << " INITIALLY ";
    qdql_value_stream_out(out, initial);
  }
}

qdql_table_meta_info::~qdql_table_meta_info() {
  for (qdql_column_info* c : _columns) delete c;
}

void qdql_table_meta_info::add_column_info(qdql_column_info* info) {
  try {
    _columns.push_back(info);
  } catch (...) {
    delete info;
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
}

void qdql_table_meta_info::remove_last_column_info() {
  if (_columns.empty()) return;
  delete _columns.back();
  _columns.pop_back();
}

void qdql_table_meta_info::insert_columns_with_default_values(qdql_row& row) const {
  for (const qdql_column_info* c : _columns) c->insert_default_value(row);
}

void qdql_table_meta_info::init_columns_with_initial_values(qdql_row& row) const {
  for (const qdql_column_info* c : _columns) c->set_initial_value(row);
}

void qdql_table_meta_info::stream_out(qdgl_output& out) const {
  if (_columns.empty()) return;
  out << " (" << kCrLf;
  for (size_t i = 0; i < _columns.size(); ++i) {
    if (i) out << ", " << kCrLf;
    _columns[i]->stream_out(out);
  }
  out << ")";
}

// ---- cell names --------------------------------------------------------

namespace {
// Up to this many names a set is scanned; beyond, it keeps an index.
constexpr size_t kScannedNames = 16;
}  // namespace

qdql_name_set* qdql_name_set::make() {
  qdql_name_set* s = new (std::nothrow) qdql_name_set;
  if (!s) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return s;
}

void qdql_name_set::let_go(qdql_name_set* s) {
  if (s && s->_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

const qdql_name& qdql_name_set::intern(const qdql_name& name) {
  // Names made from one text share their characters, and cells mostly
  // come in the same order row after row: the name after the last one
  // found (after the last name, the first) is tried first, by the address
  // of its characters.
  const char* const chars = name;
  const size_t count = _chars.size();
  const size_t next = _next < count ? _next : 0;
  if (next < count && _chars[next] == chars) return found(next);
  if (count <= kScannedNames) {
    for (size_t i = 0; i < count; ++i)
      if (_chars[i] == chars) return found(i);
    for (size_t i = 0; i < count; ++i)
      if (*_at[i] == name) return found(i);
  } else {
    const auto it = _index.find(std::string_view(chars));
    if (it != _index.end()) return found(it->second);
  }
  try {
    _at.reserve(count + 1);
    _chars.reserve(count + 1);
    _names.push_back(name);
    try {
      if (count + 1 > kScannedNames) {
        if (_index.empty())
          for (size_t i = 0; i < count; ++i) _index.emplace(std::string_view(_chars[i]), i);
        _index.emplace(std::string_view(chars), count);
      }
    } catch (...) {
      _index.clear();
      _names.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  _at.push_back(&_names.back());
  _chars.push_back(static_cast<const char*>(_names.back()));
  return found(count);
}

// ---- cells -------------------------------------------------------------

qdql_cell::qdql_cell(const qdql_name& name, const qdgl_value& value, qdql_row& row)
    : qdgl_cdll_keyed_element_of(row.key_of(name)), _value(value), _row(&row) {
  if (row._cells.find(name)) row._repeats = true;
  attach();
}

qdql_cell::qdql_cell(const qdql_name& name, qdgl_value&& value, qdql_row& row)
    : qdgl_cdll_keyed_element_of(row.key_of(name)), _value(), _row(&row) {
  if (row._cells.find(name)) row._repeats = true;
  _value.swap(value);
  attach();
}

qdql_cell::qdql_cell(qdql_cell_key key, const qdgl_value& value, qdql_row& row, unique_name)
    : qdgl_cdll_keyed_element_of(key), _value(value), _row(&row) {
  attach();
}

qdql_cell::qdql_cell(qdql_cell_key key, qdgl_value&& value, qdql_row& row, unique_name)
    : qdgl_cdll_keyed_element_of(key), _value(), _row(&row) {
  _value.swap(value);
  attach();
}

void qdql_cell::operator delete(qdql_cell* cell, std::destroying_delete_t) {
  qdql_row* row = cell->_row;
  const bool in_row = row->holds(cell);
  cell->~qdql_cell();
  if (in_row)
    row->release(cell);
  else
    ::operator delete(cell);
}

void qdql_cell::attach() {
  try {
    check_own(*_row);
    qdql_db_journal* j = journal_of(_row->get_table());
    if (j) j->reserve(1);
    _row->_plain_values = false;
    _row->cells().push_back(*this);
    if (j) j->record(qdql_db_journal::cell_inserted, this);
  } catch (...) {
    // A member of a union: not destroyed with the failed constructor.
    _value.~qdgl_value();
    throw;
  }
}

void qdql_cell::swap_value(qdgl_value& v) {
  _row->_plain_values = false;
  _value.swap(v);
}

void qdql_cell::set_value(const qdgl_value& value) {
  check_own(*_row);
  qdgl_value copy(value);
  qdql_db_journal* j = journal_of(_row->get_table());
  if (j) {
    j->reserve(1);
    // The journal may outlive a dropped table's blocks: it keeps a copy of
    // a value stored there (made before anything is recorded).
    qdgl_value old;
    if (qdql_block_values::is_block_value(_value))
      old = _value;
    else
      swap_value(old);
    j->record(qdql_db_journal::cell_value, this).old_value.swap(old);
  }
  swap_value(copy);
}

void qdql_cell::stream_out(qdgl_output& out) const {
  out << static_cast<const char*>(get_name()) << " = ";
  qdql_value_stream_out(out, _value);
}

// ---- rows --------------------------------------------------------------

qdql_row::qdql_row(qdql_table_imp& table) : qdql_row(table, 0, false, with_room()) {}

qdql_row::qdql_row(qdql_table_imp& table, unsigned room, bool in_blocks, with_room)
    : _table(&table), _room(room), _in_blocks(in_blocks) {
  if (!in_blocks) _held_names.reset(&table.names());
  qdql_db_journal* j = journal_of(table);
  if (j) j->reserve(1);
  table.rows().push_back(*this);
  if (j) j->record(qdql_db_journal::row_inserted, this);
}

qdql_cell_key qdql_row::key_of(const qdql_name& name) const {
  return qdql_cell_key(_table->names().intern(name));
}

qdql_row::~qdql_row() {
  // The cells in the row's own places are destroyed where they stand,
  // without each giving its place back; a place given back before (a hole)
  // holds no cell, so then every cell goes through the list.  A cell out of
  // the list but kept by the statement journal is left to it.  The cells
  // made on the heap go with the list, then the row's link.  A row whose
  // values need nothing at their end holds all its cells in its own places
  // (a cell added elsewhere would have cleared the mark): nothing there to
  // undo, the list is only emptied.
  if (_plain_values) {
    _cells.forget();
    _used = 0;
    return;
  }
  if (_holes) return;
  for (unsigned i = 0; i < _used; ++i) {
    qdql_cell* c = slot(i);
    if (cell_directory::is_linked(*c)) c->~qdql_cell();
  }
  _used = 0;
}

qdql_row& qdql_row::make(qdql_table_imp& table, unsigned room) {
  static_assert(sizeof(qdql_row) % alignof(qdql_cell) == 0, "cells follow the row");
  const size_t size = sizeof(qdql_row) + size_t{room} * sizeof(qdql_cell);
  const bool in_blocks = table._rows_in_blocks;
  if (in_blocks && !table._blocks) {
    qdql_name_set& names = table.names();
    table._blocks = new (std::nothrow) qdql_table_imp::row_blocks(names);
    if (!table._blocks) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  void* memory = in_blocks ? table._blocks->take(size) : ::operator new(size, std::nothrow);
  if (!memory) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  try {
    return *::new (memory) qdql_row(table, room, in_blocks, with_room());
  } catch (...) {
    if (!in_blocks) ::operator delete(memory);
    throw;
  }
}

void qdql_row::operator delete(qdql_row* row, std::destroying_delete_t) {
  const bool in_blocks = row->_in_blocks;
  row->~qdql_row();
  if (!in_blocks) ::operator delete(row);
}

template <class V>
qdql_cell& qdql_row::append_cell(const qdql_name& name, V&& value) {
  return append_keyed(key_of(name), static_cast<V&&>(value));
}

template <class V>
qdql_cell& qdql_row::append_keyed(qdql_cell_key key, V&& value) {
  if (_used < _room) {
    qdql_cell* cell = ::new (static_cast<void*>(slot(_used)))
        qdql_cell(key, static_cast<V&&>(value), *this, qdql_cell::unique_name());
    ++_used;
    return *cell;
  }
  qdql_cell* cell =
      new (std::nothrow) qdql_cell(key, static_cast<V&&>(value), *this, qdql_cell::unique_name());
  if (!cell) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return *cell;
}


void qdql_row::release(const qdql_cell* c) {
  if (c == slot(_used - 1))
    --_used;
  else
    _holes = true;
}

qdql_cell* qdql_row::find_and_place(const char* name, unsigned& hint) const {
  for (auto it = _cells.begin(); it != _cells.end(); ++it) {
    qdql_cell& c = const_cast<qdql_cell&>(*it);
    if (!same_name(c.get_name(), name)) continue;
    if (holds(&c)) hint = static_cast<unsigned>(&c - slot(0));
    return &c;
  }
  return nullptr;
}

qdql_cell* qdql_row::find_and_place(const qdql_name& name, unsigned& hint) const {
  qdql_cell* c = _cells.find(name);
  if (c && holds(c)) hint = static_cast<unsigned>(c - slot(0));
  return c;
}

void qdql_row::erase() {
  check_own(*this);
  qdql_db_journal* j = journal_of(*_table);
  if (!j) {
    delete this;
    return;
  }
  j->reserve(1);
  ::qdgl_cdll_link* next = qdql_table_imp::row_list::position_of(*this).link()->next();
  qdql_table_imp::row_list::remove(*this);
  j->record(qdql_db_journal::row_erased, this, next);
}

qdql_cell& qdql_row::insert_cell(const qdql_name& name, const qdgl_value& value) {
  if (qdql_cell* c = _cells.find(name)) {
    c->set_value(value);
    return *c;
  }
  return append_cell(name, value);
}

qdql_cell& qdql_row::insert_cell(const qdql_name& name, qdgl_value&& value) {
  if (qdql_cell* c = _cells.find(name)) {
    c->set_value(value);
    return *c;
  }
  return append_cell(name, static_cast<qdgl_value&&>(value));
}

void qdql_row::update_cell(const qdql_name& name, const qdgl_value& value) {
  if (qdql_cell* c = _cells.find(name)) c->set_value(value);
}

qdql_cell& qdql_row::set_cell(const qdql_name& name, const qdgl_value& value) {
  qdql_cell& c = _cells[name];
  c.set_value(value);
  return c;
}

void qdql_row::stream_out(qdgl_output& out) const {
  for (auto it = _cells.begin(); it != _cells.end();) {
    out << "        ";
    it->stream_out(out);
    ++it;
    if (it == _cells.end()) out << ";";
    out << kCrLf;
  }
}

// ---- the row walk ------------------------------------------------------

qdql_row_iter_imp::qdql_row_iter_imp() : _root(nullptr), _table(nullptr), _row(nullptr) {}

qdql_row_iter_imp::qdql_row_iter_imp(qdql_table_imp& root)
    : _root(&root), _table(first_leaf(&root)), _row(nullptr) {
  if (root.is_view() && !root._view->rows.empty()) {
    _table = &root;
    _at = root._view->rows.data();
    _at_end = _at + root._view->rows.size();
    return;
  }
  while (_table != _root && _table->rows().empty()) _table = next_table(_table);
  _row = _table->rows().begin().link();
}

qdql_row_iter_imp::qdql_row_iter_imp(qdql_table_imp& root, unsigned)
    : _root(&root), _table(&root), _row(root.rows().end().link()) {}

qdql_table_imp* qdql_row_iter_imp::first_leaf(qdql_table_imp* t) {
  while (!t->derived().empty()) t = &t->derived().front();
  return t;
}

qdql_table_imp* qdql_row_iter_imp::next_table(qdql_table_imp* t) const {
  qdql_table_imp* base = t->get_base();
  qdql_table_imp* sibling = base->derived().next_of(*t);
  return sibling ? first_leaf(sibling) : base;
}

qdql_row_iter_imp& qdql_row_iter_imp::operator++() {
  if (_at) {
    if (++_at != _at_end) return *this;
    // On to the view's own rows, past the copies of the held rows that a
    // change of the view made in the meantime.
    _at = _at_end = nullptr;
    _row = _root->rows().begin().link();
    while (_row != _root->rows().end().link() && (**this)._view_copy) _row = _row->next();
    return *this;
  }
  _row = _row->next();
  if (_row != _table->rows().end().link() || _table == _root) return *this;
  do {
    _table = next_table(_table);
  } while (_table != _root && _table->rows().empty());
  _row = _table->rows().begin().link();
  return *this;
}

qdql_row_iter_imp qdql_row_iter_imp::operator++(int) {
  qdql_row_iter_imp old = *this;
  ++*this;
  return old;
}

// ---- comparators and name lists --------------------------------------

void qdql_row_comparator::push_back(const qdql_name& name, unsigned ascending) {
  _names.push_back(name);
  _ascending.push_back(ascending);
}

bool qdql_row_comparator::less_or_eq(const qdql_row& a, const qdql_row& b) const {
  for (size_t i = 0; i < _names.size(); ++i) {
    const qdgl_value& va = a.cells()[_names[i]].get_value();
    const qdgl_value& vb = b.cells()[_names[i]].get_value();
    const qdgl_bool3 lt = va < vb;
    const qdgl_bool3 gt = va > vb;
    const bool asc = _ascending[i] != 0;
    if (lt.code() == qdgl_bool3_true) return asc;
    if (gt.code() == qdgl_bool3_true) return !asc;
    if (lt.code() == qdgl_bool3_unknown) {
      // Two nulls are equal here and leave the decision to the next key.
      if (va.is_null() && vb.is_null()) continue;
      if (va.is_null()) return !asc;  // nulls last ascending, first descending
      if (vb.is_null()) return asc;
    }
  }
  return true;
}

bool qdql_row_comparator::equal(const qdql_row& a, const qdql_row& b) const {
  for (const qdql_name& n : _names) {
    const qdgl_value& va = a.cells()[n].get_value();
    const qdgl_value& vb = b.cells()[n].get_value();
    const qdgl_bool3 eq = va == vb;
    if (eq.code() == qdgl_bool3_true) continue;
    if (eq.code() == qdgl_bool3_unknown && va.is_null() && vb.is_null()) continue;
    return false;
  }
  return true;
}

bool qdql_column_names::contains(const qdql_name& name) const {
  for (const qdql_name& n : _names)
    if (n == name) return true;
  return false;
}

// ---- tables ------------------------------------------------------------

qdql_table_imp::qdql_table_imp() : qdql_table_imp(qdql_name()) {}

qdql_table_imp::qdql_table_imp(const qdql_name& name)
    : qdgl_cdll_keyed_element_of<qdql_table_imp, qdql_db, qdql_name>(name),
      _db(nullptr),
      _base(nullptr) {}

qdql_table_imp::qdql_table_imp(const qdql_name& name, qdql_db& db)
    : qdgl_cdll_keyed_element_of<qdql_table_imp, qdql_db, qdql_name>(name, db.tables()),
      _db(&db),
      _base(nullptr) {}

qdql_table_imp::qdql_table_imp(const qdql_name& name, qdql_db& db, qdql_table_imp& base)
    : qdgl_cdll_keyed_element_of<qdql_table_imp, qdql_db, qdql_name>(name, db.tables()),
      qdgl_cdll_element_of<qdql_table_imp, qdql_table_imp>(base.derived()),
      _db(&db),
      _base(&base) {}

qdql_table_imp::~qdql_table_imp() {
  let_go_rows();
  _derived.clear();
  if (_view) {
    // The last holder of a row destroys it, before the blocks that store
    // it are let go of.
    for (qdql_row* r : _view->rows)
      if (r->_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
    for (row_blocks* b : _view->blocks) row_blocks::let_go(b);
    delete _view;
  }
  row_blocks::let_go(_blocks);
  // The meta information goes with the members; the links unlink last.
}

void qdql_table_imp::let_go_rows() {
  while (!_rows.empty()) {
    qdql_row& r = _rows.front();
    if (r._refs.load(std::memory_order_acquire) > 1) {
      row_list::remove(r);
      if (r._refs.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    }
    delete &r;
  }
}

namespace {

// Row blocks are of one size; those of a table that goes are kept for the
// next tables (up to 32 MB in all, process-wide) instead of given back to
// the heap, which would return their pages to the system and have the
// next file read fault them in afresh.  A larger piece (a row of very many
// cells) has an allocation of its own, never kept.  Under AddressSanitizer
// nothing is kept, so that it sees every use of a block after its table.
constexpr size_t kRowBlock = size_t{1} << 16;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kKeptBlocks = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kKeptBlocks = 0;
#else
constexpr size_t kKeptBlocks = (size_t{32} << 20) / kRowBlock;
#endif
#else
constexpr size_t kKeptBlocks = (size_t{32} << 20) / kRowBlock;
#endif

class kept_blocks {
 public:
  // Never destroyed: tables destroyed at exit still give their blocks back.
  static kept_blocks& get() {
    static kept_blocks* const kept = new kept_blocks;
    return *kept;
  }
  // A kept block, or a new one; null without memory.
  void* take() {
    {
      std::lock_guard<std::mutex> hold(_lock);
      if (_count) return _blocks[--_count];
    }
    return ::operator new(kRowBlock, std::nothrow);
  }
  // Keeps what there is room for and frees the rest.
  void give_back(const std::vector<void*>& blocks) {
    size_t i = 0;
    {
      std::lock_guard<std::mutex> hold(_lock);
      for (; i < blocks.size() && _count < kKeptBlocks; ++i) _blocks[_count++] = blocks[i];
    }
    for (; i < blocks.size(); ++i) ::operator delete(blocks[i]);
  }

 private:
  std::mutex _lock;
  size_t _count = 0;
  void* _blocks[kKeptBlocks > 0 ? kKeptBlocks : 1];
};

}  // namespace

qdql_table_imp::row_blocks::~row_blocks() {
  for (qdgl_value_base* k : _texts) qdql_block_values::destroy(k);
  kept_blocks::get().give_back(_blocks);
  for (void* b : _large) ::operator delete(b);
}

qdgl_value qdql_table_imp::row_blocks::make_text(const qdql_name& text) {
  try {
    _texts.reserve(_texts.size() + 1);
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  qdgl_value v = qdql_block_values::make_str(take(qdql_block_values::kind_size), text);
  _texts.push_back(qdql_block_values::kind_of(v));
  return v;
}

void qdql_table_imp::row_blocks::let_go(row_blocks* b) {
  if (b && b->_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

void* qdql_table_imp::row_blocks::take(size_t n) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  n = (n + kAlign - 1) & ~(kAlign - 1);
  if (n > _left) {
    const bool large = n > kRowBlock;
    std::vector<void*>& list = large ? _large : _blocks;
    try {
      list.reserve(list.size() + 1);
    } catch (const std::bad_alloc&) {
      throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    }
    void* b = large ? ::operator new(n, std::nothrow) : kept_blocks::get().take();
    if (!b) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    list.push_back(b);
    if (large) return b;  // the current block goes on
    _next = static_cast<char*>(b);
    _left = kRowBlock;
  }
  void* p = _next;
  _next += n;
  _left -= n;
  return p;
}

void qdql_table_imp::share_row(qdql_row& row) {
  try {
    if (!_view) _view = new row_view;
    row_blocks* blocks = row._in_blocks ? row._table->_blocks : nullptr;
    bool held = !blocks;
    for (row_blocks* b : _view->blocks) held = held || b == blocks;
    if (!held) {
      _view->blocks.push_back(blocks);
      blocks->hold();
    }
    _view->rows.push_back(&row);
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  row._refs.fetch_add(1, std::memory_order_relaxed);
  row._table->_lent = true;
}

void qdql_table_imp::prepare_subtree() {
  if (is_view()) copy_view_rows();
  if (_lent) take_back_rows();
  for (auto d = _derived.begin(); d != _derived.end(); ++d) d->prepare_change();
}

qdql_row& qdql_table_imp::copy_quietly(const qdql_row& source) {
  // The database's open journal is put aside while the copy is made: the
  // copy stays when the statement is undone.
  struct journal_aside {
    qdql_db* db;
    std::unique_ptr<qdql_db_journal> held;
    explicit journal_aside(qdql_db* d) : db(d) {
      if (db) held = std::move(db->_journal);
    }
    ~journal_aside() {
      if (db) db->_journal = std::move(held);
    }
  } aside(_db);
  unsigned room = 0;
  for (auto c = source.cells().begin(); c != source.cells().end(); ++c) ++room;
  qdql_row* row = &qdql_row::make(*this, room);
  try {
    // The same cells in the same order, nothing added.
    row->_repeats = source._repeats;
    for (auto c = source.cells().begin(); c != source.cells().end(); ++c)
      row->append_cell(c->get_name(), c->get_value());
  } catch (...) {
    delete row;
    throw;
  }
  return *row;
}

void qdql_table_imp::take_back_rows() {
  for (qdql_row* r = _rows.empty() ? nullptr : &_rows.front(); r;) {
    qdql_row* next = _rows.next_of(*r);
    if (r->is_shared()) {
      qdql_row& copy = copy_quietly(*r);
      _rows.move_before(copy, *r);
      row_list::remove(*r);
      if (r->_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
    }
    r = next;
  }
  _lent = false;
}

void qdql_table_imp::copy_view_rows() {
  // The copies go before the rows appended to the view; iterators made
  // before walk the held rows, which stay as they are, and then skip them.
  qdql_row* first_own = _rows.empty() ? nullptr : &_rows.front();
  std::vector<qdql_row*> made;
  try {
    made.reserve(_view->rows.size());
    for (qdql_row* r : _view->rows) {
      qdql_row& copy = copy_quietly(*r);
      copy._view_copy = true;
      made.push_back(&copy);
      if (first_own) _rows.move_before(copy, *first_own);
    }
  } catch (...) {
    for (qdql_row* c : made) delete c;
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  _view->active = false;
}

qdql_name_set& qdql_table_imp::names() {
  if (!_names.get()) {
    qdql_name_set* made = qdql_name_set::make();
    _names.reset(made);
    qdql_name_set::let_go(made);  // held once, by _names
  }
  return *_names.get();
}

void qdql_table_imp::attach(qdql_db& db) {
  _db = &db;
  db.tables().push_back(*this);
}

void qdql_table_imp::add_column_info(const qdql_name& name, cr_value_type type) {
  add_column_info(name, type, 0, qdgl_value(), 0, qdgl_value());
}

void qdql_table_imp::add_column_info(const qdql_name& name, cr_value_type type,
                                     unsigned has_default, const qdgl_value& default_value,
                                     unsigned has_initially, const qdgl_value& initial) {
  qdql_column_info* info = new (std::nothrow)
      qdql_column_info(name, type, has_default, default_value, has_initially, initial);
  if (!info) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  qdql_db_journal* j = journal_of(*this);
  if (j) {
    try {
      j->reserve(1);
    } catch (...) {
      delete info;
      throw;
    }
  }
  _meta.add_column_info(info);
  if (j) j->record(qdql_db_journal::column_added, this);
}

void qdql_table_imp::init_columns_with_initial_values() const {
  // Without an INITIALLY column no row changes: the walk is left out.
  bool any = false;
  for (unsigned i = 0; i < _meta.size() && !any; ++i) any = _meta[i].has_initially != 0;
  if (!any) return;
  for (auto it = _rows.begin(); it != _rows.end(); ++it)
    _meta.init_columns_with_initial_values(const_cast<qdql_row&>(*it));
}

qdql_row& qdql_table_imp::insert_row() { return insert_row_copy(nullptr); }

qdql_row& qdql_table_imp::insert_row_copy(const qdql_row& source) {
  return insert_row_copy(&source);
}

qdql_row& qdql_table_imp::insert_row_copy(const qdql_row* source) {
  unsigned room = _meta.size();
  if (source)
    for (auto c = source->cells().begin(); c != source->cells().end(); ++c) ++room;
  qdql_row* row = &qdql_row::make(*this, room);
  try {
    _meta.insert_columns_with_default_values(*row);
    if (source) {
      // Without DEFAULT cells the copy holds exactly the source's names.
      const bool fresh = row->cells().empty();
      if (fresh) row->_repeats = source->_repeats;
      for (auto c = source->cells().begin(); c != source->cells().end(); ++c) {
        if (fresh)
          row->append_cell(c->get_name(), c->get_value());
        else if (!new (std::nothrow) qdql_cell(c->get_name(), c->get_value(), *row))
          throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
      }
    }
  } catch (...) {
    // Under a journal the statement's undo takes the row back.
    if (!journal_of(*this)) delete row;
    throw;
  }
  return *row;
}

void qdql_table_imp::sort(qdql_row_comparator& keys) {
  prepare_change();
  if (keys.empty() || _rows.empty()) return;
  qdql_row* row = _rows.next_of(_rows.front());
  while (row) {
    qdql_row* successor = _rows.next_of(*row);
    for (auto p = _rows.begin(); &*p != row; ++p) {
      if (!keys.less_or_eq(*p, *row)) {
        qdql_db_journal* j = journal_of(*this);
        if (j) {
          j->reserve(1);
          j->record(qdql_db_journal::row_moved, row, row_list::position_of(*row).link()->next());
        }
        _rows.move_before(*row, *p);
        break;
      }
    }
    row = successor;
  }
}

void qdql_table_imp::project(qdql_column_names& names) {
  prepare_change();
  if (names.empty()) return;
  for (auto r = _rows.begin(); r != _rows.end(); ++r) {
    qdql_row::cell_directory& cells = r->cells();
    for (auto c = cells.begin(); c != cells.end();) {
      qdql_cell& cell = *c++;
      if (names.contains(cell.get_name())) continue;
      if (qdql_db_journal* j = journal_of(*this)) {
        j->reserve(1);
        ::qdgl_cdll_link* next = qdql_row::cell_directory::position_of(cell).link()->next();
        qdql_row::cell_directory::remove(cell);
        j->record(qdql_db_journal::cell_erased, &cell, next);
      } else {
        delete &cell;
      }
    }
  }
}

void qdql_table_imp::remove_duplicate_rows() {
  prepare_change();
  if (_rows.empty()) return;
  qdql_row_comparator keys;
  const qdql_row::cell_directory& first = _rows.front().cells();
  for (auto c = first.begin(); c != first.end(); ++c) keys.push_back(c->get_name(), 1);
  for (qdql_row* r = &_rows.front(); r; r = _rows.next_of(*r)) {
    for (qdql_row* s = _rows.next_of(*r); s;) {
      qdql_row* next = _rows.next_of(*s);
      if (keys.equal(*r, *s)) s->erase();
      s = next;
    }
  }
}

unsigned qdql_table_imp::size() {
  unsigned n = 0;
  for (qdql_row_iter_imp it = begin(), e = end(); it != e; ++it) ++n;
  return n;
}

void qdql_table_imp::stream_out(qdgl_output& out) const {
  out << static_cast<const char*>(get_name());
  if (_base) out << " : " << static_cast<const char*>(_base->get_name());
  _meta.stream_out(out);
  out << " {" << kCrLf;
  bool first = true;
  auto write = [&](const qdql_row& r) {
    if (r.cells().empty()) return;  // a row without cells writes nothing
    if (!first) out << kCrLf;
    first = false;
    r.stream_out(out);
  };
  if (is_view())
    for (const qdql_row* r : _view->rows) write(*r);
  for (auto r = _rows.begin(); r != _rows.end(); ++r) write(*r);
  out << "}" << kCrLf << kCrLf;
}

// ---- the commit timestamp ---------------------------------------------

namespace {
std::atomic<long> g_computer_id{-1};
std::atomic<int64_t> g_latest_cluster_time{0};
}  // namespace

qdql_timestamp::qdql_timestamp() : _time(0), _computer_id(-1), _crc(0) {}

qdql_timestamp::qdql_timestamp(int64_t time, long computer_id, long crc)
    : _time(time),
      _computer_id(static_cast<int32_t>(computer_id)),
      _crc(static_cast<int32_t>(crc)) {}

void qdql_timestamp::stream_out(qdgl_output& out) const {
  out << static_cast<long>(_time) << " " << static_cast<long>(_computer_id) << " "
      << static_cast<long>(_crc) << " ";
}

qdgl_output& operator<<(qdgl_output& out, const qdql_timestamp& ts) {
  ts.stream_out(out);
  return out;
}

qdql_timestamp& qdql_timestamp::operator=(int64_t time) {
  _time = time;
  _computer_id = static_cast<int32_t>(get_computer_id());
  return *this;
}

bool qdql_timestamp::operator==(const qdql_timestamp& o) const {
  return _time == o._time && _computer_id == o._computer_id && _crc == o._crc;
}

bool qdql_timestamp::operator<(const qdql_timestamp& o) const {
  return _time < o._time || (_time == o._time && _computer_id < o._computer_id);
}

void qdql_timestamp::set_computer_id(long id) { g_computer_id.store(id); }
long qdql_timestamp::get_computer_id() { return g_computer_id.load(); }

int64_t qdql_timestamp::get_time() {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t latest = g_latest_cluster_time.load();
  return now > latest ? now : latest + 1;
}

void qdql_timestamp::set_time(int64_t t) {
  int64_t cur = g_latest_cluster_time.load();
  while (t > cur && !g_latest_cluster_time.compare_exchange_weak(cur, t)) {}
}

void qdql_timestamp::set_time(const qdql_timestamp& ts) { set_time(ts._time); }
