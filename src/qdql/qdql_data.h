// qdql_data.h: the in-memory data model of the configuration database.
//
// A database (qdql_db, qdql_db.h) is a directory of named tables; a table
// (qdql_table_imp) is a list of rows, a list of the tables derived from it
// and the optional meta information of its columns; a row (qdql_row) is a
// directory of named cells; a cell (qdql_cell) holds one qdgl_value.  Rows of
// one table need not have the same cells, and a cell may name a column that
// the meta information does not list.  Names compare byte for byte; a
// cell's name is one its table keeps once for all its cells
// (qdql_name_set), which lives as long as any row that uses it.  A row
// made by its table holds its first cells in its own allocation (one block
// per row); `delete` of a cell is still how a cell is destroyed.
//
// The SQL interpreter works directly on these objects; the result of a
// SELECT is a qdql_table_imp made without a database, which the caller
// owns.  A result that is a table's own rows in table order holds those
// rows themselves instead of copies (a view, share_row): each row counts
// its holders (its table while it is in the table's list, and each view),
// atomically, so that a view may be read and destroyed on any thread.  A
// table never changes a row that a view holds: before a statement changes
// a table (prepare_change) every held row is replaced in the table's list
// by a copy and left to its views, and a table destroyed leaves its held
// rows (and the blocks that store them) to its views; the last holder
// destroys the row.  A view that is itself changed first makes copies of
// its rows in its own list.  Row walks (qdql_row_iter_imp) visit the rows of every table derived
// from the root first (post-order, in creation order), then the root's own.
//
// Changing a database's data and the statement journal.  While a statement
// journal is open on a database (qdql_db::begin_statement, qdql_db.h), every
// change made through the calls below to a table of that database is
// recorded so that qdql_db::undo_statement can put the database back as it
// was before the statement: rows inserted (insert_row, the qdql_row
// constructors), rows removed (qdql_row::erase — use it, never `delete`, for
// a row of a database's table), cells added or given a new value
// (insert_cell, update_cell, set_cell, the qdql_cell constructor), columns
// added (add_column_info), tables created and dropped (qdql_db::insert_table,
// qdql_db::drop_table), rows moved by sort, cells removed by project, rows
// removed by remove_duplicate_rows, and the commit timestamp
// (qdql_db::set_timestamp).  Tables made without a database (query results)
// are never journalled.
//
// Text form.  stream_out writes the exact layout of the database file
// (every line ends with CR LF); the readers (the token-stream constructors
// and parse*) read it back through the SQL tokenizer and throw its syntax
// errors (exc_invalid_grammar_t, "qdql syntax error: ..."), or
// exc_unexpected_end_of_input_t when the text ends inside a definition.
//
// Failures: allocation failures throw exc_not_enough_memory_t ("not enough
// memory"); a missing cell named by a sort or equality key throws
// exc_does_not_exist_t ("exc_does_not_exist"); comparing two values of
// kinds that cannot be ordered throws exc_invalid_operation_t.  A failed
// operation leaves the object valid; a failing sort or duplicate removal
// leaves the rows moved or removed so far as they are.
//
// Threads: nothing here locks.  Every object of a database is used under
// that database's lock (qdql_db is itself the lock).  The static members of
// qdql_timestamp are atomic, since databases with different locks share
// them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "qdql_list.h"

// The SQL tokenizer (the SQL language's own headers).
class qdql_token;
template <class T>
class token_stream_of;

class qdql_db;
class qdql_row;
class qdql_table_imp;

// A table, column or database name.
using qdql_name = qdgl_ntarray_of<char, 0>;

// The type of a column or of a literal.
enum cr_value_type : int32_t {
  cr_value_type_null = 0,     // "NULL" (only printed; no column has it)
  cr_value_type_boolean = 1,  // "BOOLEAN": three-valued boolean
  cr_value_type_integer = 2,  // "INTEGER": signed 32-bit integer
  cr_value_type_char = 3,     // "CHAR": narrow string
  cr_value_type_unichar = 4,  // "UNICHAR": UTF-16 string
  cr_value_type_binary = 5,   // "BINARY": byte string
};

// The type name of the database text ("NULL" ... "BINARY"); a code outside
// 0 to 5 throws exc_should_not_execute_t ("exc_should_not_execute").
const char* cr_value_type_name(cr_value_type type);
qdgl_output& operator<<(qdgl_output& out, cr_value_type type);

// Whether a value may be stored as a literal of a column of that type: null
// always; BOOLEAN takes bool and bool3, INTEGER int, CHAR str, UNICHAR uni,
// BINARY bin.  Type 0 or an unknown code accepts only null.
bool cr_value_type_accepts(cr_value_type type, const qdgl_value& value);

// Writes a value as the database file holds it, a form the SQL tokenizer
// reads back as the same literal: a char string between single quotes with
// every quote doubled, an array as "(" elements separated by ", " ")" with
// its char strings quoted the same way, every other kind in the general
// library's core text form (null, true, false, unknown, decimal integers,
// "..." for unichar strings, #hex for byte strings).
void qdql_value_stream_out(qdgl_output& out, const qdgl_value& value);

// One column of a table's meta information.
class qdql_column_info {
 public:
  // Empty name, type 0, no DEFAULT, no INITIALLY.
  qdql_column_info();
  qdql_column_info(const qdql_name& name, cr_value_type type);
  qdql_column_info(const qdql_name& name, cr_value_type type, unsigned has_default,
                   const qdgl_value& default_value, unsigned has_initially,
                   const qdgl_value& initial);

  // With a DEFAULT value: row.insert_cell(name, default).
  void insert_default_value(qdql_row& row) const;
  // With an INITIALLY value: row.update_cell(name, initial) (only a cell the
  // row has is changed).
  void set_initial_value(qdql_row& row) const;
  // Four blanks, name, blank, type name, then " DEFAULT " value and
  // " INITIALLY " value when present.
  void stream_out(qdgl_output& out) const;

  qdql_name name;
  cr_value_type type;
  unsigned has_initially;
  qdgl_value initial;  // meaningful when has_initially is set
  unsigned has_default;
  qdgl_value default_value;  // meaningful when has_default is set
};

// The column list of a table, in the order the columns were added; owns the
// column infos.  Names may repeat.
class qdql_table_meta_info : qdgl_ban_copy_and_assignment {
 public:
  qdql_table_meta_info() = default;
  ~qdql_table_meta_info();

  bool has_column_info() const { return !_columns.empty(); }
  unsigned size() const { return static_cast<unsigned>(_columns.size()); }
  const qdql_column_info& operator[](unsigned i) const { return *_columns[i]; }
  // Appends the column and takes ownership of it (also when it throws).
  void add_column_info(qdql_column_info* info);
  // Destroys the last column (undo of add_column_info).
  void remove_last_column_info();
  // insert_default_value of every column, in order.
  void insert_columns_with_default_values(qdql_row& row) const;
  // set_initial_value of every column, in order.
  void init_columns_with_initial_values(qdql_row& row) const;
  // " (" CRLF, the columns separated by ", " CRLF, then ")"; nothing when
  // there is no column.
  void stream_out(qdgl_output& out) const;

 private:
  std::vector<qdql_column_info*> _columns;
};

// The cell names of one table, each kept once: a cell refers to its name
// here instead of holding a counted name of its own, so that making,
// copying and destroying a cell counts nothing.  A name once taken stays
// until the set goes (the set grows with the distinct names the table's
// cells ever had).  Counted: the table holds it, and so does each of its
// row blocks and each row of its that is a heap allocation (rows outlive
// their table in views), the last one frees it.
//
// Threads: intern only under the lock of the table's database (or by the
// one owner of a table made without one).  The names handed out never
// move or change, so they may be read on any thread that may read the
// cell; hold and let_go are atomic.
class qdql_name_set : qdgl_ban_copy_and_assignment {
 public:
  // With one holder (the caller); throws exc_not_enough_memory_t.
  static qdql_name_set* make();
  void hold() { _refs.fetch_add(1, std::memory_order_relaxed); }
  // Frees the set when s was the last holder; s may be null.
  static void let_go(qdql_name_set* s);

  // The set's name of the same characters as name, taken into the set
  // when there is none (a copy sharing name's characters).  The reference
  // stays valid as long as the set.  Throws exc_not_enough_memory_t
  // (nothing taken).
  const qdql_name& intern(const qdql_name& name);

  // One hold of a set for as long as the holder lives.
  class ref {
   public:
    ref() = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ~ref() {
      if (_set) let_go(_set);  // most rows hold none: no call for them
    }
    // Holds s (may be null) and lets go of the set held before.
    void reset(qdql_name_set* s) {
      if (s) s->hold();
      let_go(_set);
      _set = s;
    }
    qdql_name_set* get() const { return _set; }

   private:
    qdql_name_set* _set = nullptr;
  };

 private:
  qdql_name_set() = default;
  ~qdql_name_set() = default;
  const qdql_name& found(size_t i) {
    _next = i + 1;
    return *_at[i];
  }

  std::atomic<uint32_t> _refs{1};
  std::deque<qdql_name> _names;  // in the order taken; push_back moves none
  // By place: each name, and its characters (scanned by address).
  std::vector<const qdql_name*> _at;
  std::vector<const char*> _chars;
  size_t _next = 0;  // where the next name wanted usually is
  // The places of the names by their characters, once there are more
  // than a scan suits.
  std::unordered_map<std::string_view, size_t> _index;
};

// A cell's name: a name of the set of the cell's table, or (for a
// lookup only) any name the caller keeps alive during the call.  Copies
// count nothing.
class qdql_cell_key {
  struct kept_name {
    std::optional<qdql_name> name;
  };

 public:
  qdql_cell_key(const qdql_name& name) : _name(&name) {}  // NOLINT: a lookup key
  // A lookup key of a 0-terminated name: the name is made in keep, which
  // lives until the end of the caller's full expression.
  qdql_cell_key(const char* name, kept_name&& keep = {})  // NOLINT: a lookup key
      : _name(&keep.name.emplace(name)) {}
  const qdql_name& name() const { return *_name; }
  operator const char*() const { return *_name; }
  bool operator==(const qdql_cell_key& o) const { return *_name == *o._name; }

 private:
  const qdql_name* _name;
};

// One cell: its link in the row's cell directory, its column name (the key,
// a name of its table's name set) and its value.
class qdql_cell : public qdgl_cdll_keyed_element_of<qdql_cell, qdql_row, qdql_cell_key> {
 public:
  // Appends a new cell to the row (journalled).  Prefer row.insert_cell,
  // which keeps one cell per name.
  qdql_cell(const qdql_name& name, const qdgl_value& value, qdql_row& row);
  // The same, taking the value over instead of copying it (value is left
  // null).
  qdql_cell(const qdql_name& name, qdgl_value&& value, qdql_row& row);
  qdql_cell(const qdql_cell&) = delete;
  qdql_cell& operator=(const qdql_cell&) = delete;
  // Unlinks the cell (its value is let go of unless the row's values
  // need nothing at their end, see qdql_row).
  ~qdql_cell();

  const qdql_name& get_name() const { return get_key().name(); }
  const qdgl_value& get_value() const { return _value; }
  qdql_row& get_row() const { return *_row; }
  // Gives the cell a copy of value (journalled).
  void set_value(const qdgl_value& value);

  // name " = " value.
  void stream_out(qdgl_output& out) const;

  // Destroys the cell and frees it: a cell made in its row's own storage
  // (qdql_row) gives its place back to the row, any other goes to the heap
  // it came from.
  static void operator delete(qdql_cell* cell, std::destroying_delete_t);
  // Frees a heap cell whose constructor threw (new (std::nothrow)).
  static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

 private:
  friend class qdql_db;
  friend class qdql_row;
  // The same without the check for a cell of the same name: the caller
  // knows there is none.
  // key is a name of the set of the row's table.
  struct unique_name {};
  qdql_cell(qdql_cell_key key, const qdgl_value& value, qdql_row& row, unique_name);
  qdql_cell(qdql_cell_key key, qdgl_value&& value, qdql_row& row, unique_name);
  // The same with the value made in its place by make() (a qdgl_value).
  struct made_value {};
  template <class F>
  qdql_cell(qdql_cell_key key, F&& make, qdql_row& row, unique_name, made_value)
      : qdgl_cdll_keyed_element_of(key), _value(make()), _row(&row) {
    attach();
  }
  // A cell's key always names the set's own name: never given another.
  using qdgl_cdll_keyed_element_of::set_key;
  // Links the cell into its row (journalled); on a failure the value is
  // let go of (the constructor then throws).
  void attach();
  // Gives the cell v's value and v the cell's old one.
  void swap_value(qdgl_value& v);
  // Destroyed by hand (see the destructor).
  union {
    qdgl_value _value;
  };
  qdql_row* _row;
};

// One row: its link in its table's row list and its cells.
class qdql_row : public qdgl_cdll_element_of<qdql_row, qdql_table_imp> {
 public:
  using cell_directory = qdgl_cdll_directory_of<qdql_cell, qdql_row, qdql_cell_key>;

  // An empty row appended to the table (journalled).  No DEFAULT values are
  // added here; qdql_table_imp::insert_row adds them.
  explicit qdql_row(qdql_table_imp& table);
  // A row read from its text form: cells name "=" literal, up to ";" (no
  // DEFAULT values).  A repeated name keeps the last value.
  qdql_row(qdql_table_imp& table, token_stream_of<qdql_token>& input);
  qdql_row(const qdql_row&) = delete;
  qdql_row& operator=(const qdql_row&) = delete;
  // Destroys the cells and unlinks the row.  For a row of a database's
  // table use erase(), which the statement journal can undo.
  ~qdql_row();

  // Takes the row out of its table.  Without an open statement journal on
  // the table's database the row is destroyed at once; with one it is kept
  // by the journal until the statement ends (and put back where it was when
  // the statement is undone).  Either way the caller must not use the row
  // afterwards.  Advance row iterators past the row first.
  void erase();

  // The cell of that name gets the value; without one a new cell is
  // appended.  Returns the cell.
  qdql_cell& insert_cell(const qdql_name& name, const qdgl_value& value);
  // The same, taking a new cell's value over (value is then left null).
  qdql_cell& insert_cell(const qdql_name& name, qdgl_value&& value);
  // The cell of that name, if any, gets the value; nothing is added.
  void update_cell(const qdql_name& name, const qdgl_value& value);
  // The cell of that name gets the value; without one throws
  // exc_does_not_exist_t: member : "<name>" does not exist.
  qdql_cell& set_cell(const qdql_name& name, const qdgl_value& value);
  // The cell of that name, or null.
  qdql_cell* find_cell(const qdql_name& name) const { return _cells.find(name); }
  // The same for a 0-terminated name (null is not allowed), trying the
  // cell at the place *hint first: the rows of one table hold their cells
  // in the same places, so a hint kept by the caller from one row to the
  // next finds a cell with one comparison.  *hint is updated to the place
  // of the cell found.  The result is always that of find_cell.
  qdql_cell* find_cell(const char* name, unsigned& hint) const {
    const qdql_cell* c = hinted(hint);
    if (c && same_name(c->get_name(), name)) return const_cast<qdql_cell*>(c);
    return find_and_place(name, hint);
  }
  qdql_cell* find_cell(const qdql_name& name, unsigned& hint) const {
    const qdql_cell* c = hinted(hint);
    if (c && (static_cast<const char*>(c->get_name()) == static_cast<const char*>(name) ||
              c->get_name() == name))
      return const_cast<qdql_cell*>(c);
    return find_and_place(name, hint);
  }

  cell_directory& cells() { return _cells; }
  const cell_directory& cells() const { return _cells; }
  // The table that made the row (for a row a view holds, possibly no
  // longer there).
  qdql_table_imp& get_table() const { return *_table; }
  // Whether a view holds the row besides its table.
  bool is_shared() const { return _refs.load(std::memory_order_acquire) > 1; }

  // Each cell on its own line after eight blanks, the last followed by
  // ";"; each line ends with CRLF.  A row without cells writes nothing.
  void stream_out(qdgl_output& out) const;

  // Rows made by the table (insert_row, the file reader, query results)
  // carry room for their first cells in the same allocation, cells laid
  // out one after another in the order they were added (for a table with
  // meta information, its column order).  A row made with new has none.
  // A row made in its table's blocks (see qdql_table_imp::row_blocks) is
  // only destroyed here; the blocks free its storage with the table.
  static void operator delete(qdql_row* row, std::destroying_delete_t);
  // Frees a heap row whose constructor threw.
  static void operator delete(void* p) { ::operator delete(p); }

 private:
  friend class qdql_db;
  friend class qdql_cell;
  friend class qdql_table_imp;
  friend class qdql_row_iter_imp;
  struct with_room {};
  // A row in the table's blocks does not hold the table's name set (the
  // blocks do).
  qdql_row(qdql_table_imp& table, unsigned room, bool in_blocks, with_room);
  // A new row appended to the table (journalled) with room for that many
  // cells; in the table's blocks while the table makes its rows there.
  static qdql_row& make(qdql_table_imp& table, unsigned room);
  // Reads the cells of the text form (see the token-stream constructor).
  void read_cells(token_stream_of<qdql_token>& input);
  // Appends a cell of a name the row does not hold yet (journalled), in
  // the row's own storage while there is room.
  template <class V>
  qdql_cell& append_cell(const qdql_name& name, V&& value);
  // The same for a key of the set of the row's table.
  template <class V>
  qdql_cell& append_keyed(qdql_cell_key key, V&& value);
  // The same with the value made in the cell by make() (a qdgl_value), in
  // a place of the row's own storage (the row must have room left: else
  // throws exc_assertion_failed_t).
  template <class F>
  qdql_cell& append_made(qdql_cell_key key, F&& make);
  // The name of the set of the row's table for name (see intern).
  qdql_cell_key key_of(const qdql_name& name) const;
  // The storage of the cell at place i (i < _room).
  qdql_cell* slot(unsigned i) const {
    return reinterpret_cast<qdql_cell*>(const_cast<qdql_row*>(this) + 1) + i;
  }
  bool holds(const qdql_cell* c) const {
    // Compared as addresses: c may be a heap cell, unrelated to the row.
    const uintptr_t at = reinterpret_cast<uintptr_t>(c);
    return at >= reinterpret_cast<uintptr_t>(slot(0)) &&
           at < reinterpret_cast<uintptr_t>(slot(_room));
  }
  // The row's own storage gives the place of a cell back.
  void release(const qdql_cell* c);
  // The cell at the place hint when it is there to be taken for the first
  // cell of its name: no place was given back before the last used one, no
  // name repeats, and the cell is in the row's list.  Else null.
  const qdql_cell* hinted(unsigned hint) const {
    if (_holes || _repeats || hint >= _used) return nullptr;
    const qdql_cell* c = slot(hint);
    return cell_directory::is_linked(*c) ? c : nullptr;
  }
  static bool same_name(const char* a, const char* b) {
    if (a == b) return true;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
  }
  // The scans behind find_cell: they set hint to the place of the cell
  // found when it is in the row's own storage.
  qdql_cell* find_and_place(const char* name, unsigned& hint) const;
  qdql_cell* find_and_place(const qdql_name& name, unsigned& hint) const;

  qdql_table_imp* _table;
  // Places in the row's own storage, places used (in order; a cell given
  // back from the last one frees it again), whether a place before the
  // last used one was given back, whether two cells may share a name.
  // Declared before the cells: destroying the cells still reads them.
  unsigned _room = 0;
  unsigned _used = 0;
  bool _holes = false;
  bool _repeats = false;
  bool _in_blocks = false;  // the storage belongs to the table's blocks
  bool _view_copy = false;  // a view's copy of a row it held
  // Every cell's value is of a kind whose end does nothing (made in the
  // table's blocks, a boolean or null), so the cells are destroyed without
  // letting go of their values: set by the file reader for a row it made
  // whole, cleared by anything that adds a cell or changes a value.
  bool _plain_values = false;
  // Holders: the table while the row is in its list, plus each view.
  std::atomic<uint32_t> _refs{1};
  // The set of the cells' names, for a row on the heap (the blocks hold it
  // for theirs); let go of after the cells.
  qdql_name_set::ref _held_names;
  cell_directory _cells;
};

// Iterator over the rows of a table and of all tables derived from it:
// the derived tables' subtrees first (post-order, in creation order), then
// the table's own rows; over a view, the rows it holds, then its own rows
// (appended to it).  Two iterators are equal when they stand on the same
// row.  An iterator stays valid when a row it has moved past is removed;
// one made over a view walks the rows the view held, also after a change
// of the view made copies of them, and then the rows appended to it.
class qdql_row_iter_imp {
 public:
  // All null.
  qdql_row_iter_imp();
  // The first row of the walk (end() when there is none).
  explicit qdql_row_iter_imp(qdql_table_imp& root);
  // The end of the walk.
  qdql_row_iter_imp(qdql_table_imp& root, unsigned);
  qdql_row_iter_imp(const qdql_row_iter_imp&) = default;
  qdql_row_iter_imp& operator=(const qdql_row_iter_imp&) = default;

  bool operator==(const qdql_row_iter_imp& o) const { return _row == o._row && _at == o._at; }
  bool operator!=(const qdql_row_iter_imp& o) const { return !(*this == o); }
  qdql_row& operator*() const {
    if (_at) return **_at;
    return *qdgl_cdll_container_of<qdql_row, qdql_table_imp>::iterator(_row);
  }
  qdql_row* operator->() const { return &**this; }
  qdql_row_iter_imp& operator++();
  qdql_row_iter_imp operator++(int);

  // Whether the iterator stands past the last row.
  inline bool at_end() const;
  qdql_table_imp* get_table() const { return _table; }

 private:
  void settle();
  static qdql_table_imp* first_leaf(qdql_table_imp* t);
  qdql_table_imp* next_table(qdql_table_imp* t) const;

  qdql_table_imp* _root;
  qdql_table_imp* _table;
  qdgl_cdll_link* _row;  // a row's link in _table's list, or its sentinel
  // Over a view: the place in its row list (then _row is null), and the
  // list's end.
  qdql_row* const* _at = nullptr;
  qdql_row* const* _at_end = nullptr;
};

// ORDER BY keys: column names with a direction (non-zero ascending).
class qdql_row_comparator {
 public:
  void push_back(const qdql_name& name, unsigned ascending);
  bool empty() const { return _names.empty(); }
  unsigned size() const { return static_cast<unsigned>(_names.size()); }
  const qdql_name& name(unsigned i) const { return _names[i]; }
  unsigned ascending(unsigned i) const { return _ascending[i]; }

  // Whether a may stand before b.  Per key in order: ascending, a < b
  // true gives true, a > b true gives false; a null in a only gives false,
  // a null in b only gives true (nulls last); descending the reverse (nulls
  // first); equal values, and two nulls, go on to the next key.  All keys
  // equal: true.  A row without the key's cell throws exc_does_not_exist_t
  // ("exc_does_not_exist").
  bool less_or_eq(const qdql_row& a, const qdql_row& b) const;
  // True without keys; otherwise every key's values compare equal, or both
  // are null.
  bool equal(const qdql_row& a, const qdql_row& b) const;

 private:
  std::vector<qdql_name> _names;
  std::vector<unsigned> _ascending;
};

// The projection list of a SELECT.
class qdql_column_names {
 public:
  void add(const qdql_name& name) { _names.push_back(name); }
  bool contains(const qdql_name& name) const;
  bool empty() const { return _names.empty(); }
  unsigned size() const { return static_cast<unsigned>(_names.size()); }
  const qdql_name& operator[](unsigned i) const { return _names[i]; }

 private:
  std::vector<qdql_name> _names;
};

// A table: its link and name in its database's directory (a table made
// without a database is in no directory), its rows, the tables derived from
// it, its link in its base table's list of derived tables and its column
// meta information.  A derived table does not inherit its base's columns.
class qdql_table_imp : public qdgl_cdll_keyed_element_of<qdql_table_imp, qdql_db, qdql_name>,
                       public qdgl_cdll_element_of<qdql_table_imp, qdql_table_imp> {
 public:
  using row_list = qdgl_cdll_container_of<qdql_row, qdql_table_imp>;
  using table_list = qdgl_cdll_container_of<qdql_table_imp, qdql_table_imp>;

  // Without a database (query results): empty name, or the given one.
  qdql_table_imp();
  explicit qdql_table_imp(const qdql_name& name);
  // Appended to the database's tables (not journalled: use
  // qdql_db::insert_table for the statement journal), and with a base to
  // the base's derived tables.
  qdql_table_imp(const qdql_name& name, qdql_db& db);
  qdql_table_imp(const qdql_name& name, qdql_db& db, qdql_table_imp& base);
  // The same, then the body is read from its text form (parse).
  qdql_table_imp(const qdql_name& name, qdql_db& db, token_stream_of<qdql_token>& input);
  qdql_table_imp(const qdql_name& name, qdql_db& db, qdql_table_imp& base,
                 token_stream_of<qdql_token>& input);
  qdql_table_imp(const qdql_table_imp&) = delete;
  qdql_table_imp& operator=(const qdql_table_imp&) = delete;
  // Destroys the rows, then the derived tables (recursively), then the meta
  // information, then unlinks the table from its base and its database.
  ~qdql_table_imp();

  const qdql_name& get_name() const { return get_key(); }
  void set_name(const qdql_name& name) { set_key(name); }
  qdql_db* get_db() const { return _db; }
  qdql_table_imp* get_base() const { return _base; }
  row_list& rows() { return _rows; }
  const row_list& rows() const { return _rows; }
  table_list& derived() { return _derived; }
  const table_list& derived() const { return _derived; }
  const qdql_table_meta_info& get_meta_info() const { return _meta; }

  // Append a column description (journalled).
  void add_column_info(const qdql_name& name, cr_value_type type);
  void add_column_info(const qdql_name& name, cr_value_type type, unsigned has_default,
                       const qdgl_value& default_value, unsigned has_initially,
                       const qdgl_value& initial);
  bool has_meta_info() const { return _meta.has_column_info(); }
  // Every INITIALLY column is set in every own row that has its cell.
  void init_columns_with_initial_values() const;

  // Appends an empty row holding the DEFAULT value of every column that has
  // one; returns it.
  qdql_row& insert_row();
  // The same, then a copy of every cell of source in its order (as
  // insert_cell would add them); returns the new row.
  qdql_row& insert_row_copy(const qdql_row& source);

  // Stable insertion sort of the own rows by the keys; nothing without keys
  // or rows.
  void sort(qdql_row_comparator& keys);
  // Destroys in every own row each cell whose name is not listed; nothing
  // for an empty list.
  void project(qdql_column_names& names);
  // Keys = the cell names of the first row, all ascending; every later row
  // equal to an earlier one is destroyed.
  void remove_duplicate_rows();

  // The row walk over this table and its derived tables.
  qdql_row_iter_imp begin() { return qdql_row_iter_imp(*this); }
  qdql_row_iter_imp end() { return qdql_row_iter_imp(*this, 0); }
  // Number of rows of the walk.
  unsigned size();

  // Appends row, a row of a table of the database whose lock the caller
  // holds (not of a view), to this table's view of rows: the row itself is
  // held, not copied.  Only for a table made without a database that has
  // no rows of its own yet.  Rows appended later (insert_row) are the
  // view's own and follow the held ones.  Throws exc_not_enough_memory_t
  // (nothing held).
  void share_row(qdql_row& row);
  // Whether the table's rows are a view's (share_row).
  bool is_view() const { return _view && _view->active; }
  // Called before a statement changes rows of the table or of a table
  // derived from it (appending rows needs none), while it holds no row of
  // them: a view makes copies of the held rows at the front of its own
  // list and walks that list from then on; a table whose rows a view holds
  // replaces each held row by a copy in the same place.  Neither is journalled (the rows stay
  // what they were).  Throws exc_not_enough_memory_t (rows copied so far
  // stay copied).
  void prepare_change() {
    if (_lent || _view || !_derived.empty()) prepare_subtree();
  }

  // Readers of the text form (the database file).  parse: "(" column list
  // then "{", or "{"; rows up to "}".  parse_meta_info: the column list after
  // its "("; parse_initially / parse_default: a column's tail after the
  // keyword; each returns whether the list goes on (a "," was read).
  void parse(token_stream_of<qdql_token>& input);
  // A result table read from its text (a name, then what parse reads) at
  // once without tokens, when the name is an identifier and the text holds
  // no more than columns of a name and a type, and cells of unsigned
  // integers of up to nine digits, texts in single quotes without a quote
  // inside, NULL, TRUE, FALSE or UNKNOWN.  Null for a text of another form
  // (the tokens then read it; they also tell its errors); a new table that
  // the caller owns otherwise.  Throws only for want of memory.
  static qdql_table_imp* read_plain(const char* text);
  void parse_meta_info(token_stream_of<qdql_token>& input);
  // read_plain's body after the name, in one pass: true having read it;
  // false when the text is of another form, the table then holding part of
  // it (read_plain drops it).
  bool parse_plain(const char* body);
  bool parse_initially(token_stream_of<qdql_token>& input, const qdql_name& name,
                       cr_value_type type);
  bool parse_default(token_stream_of<qdql_token>& input, const qdql_name& name, cr_value_type type);

  // name [" : " base] [column list] " {" CRLF rows (an empty line between
  // two) "}" CRLF CRLF.
  void stream_out(qdgl_output& out) const;

  // While on, the rows the table makes take their storage from blocks the
  // table keeps and frees when it is destroyed (a removed row's storage
  // stays until then; up to 32 MB of freed blocks are kept process-wide
  // for later tables, see row_blocks): for rows made in one go, as a file section's or a
  // query result's, which then cost no allocation each.  Off again, rows
  // are single allocations as before.  Off when made.
  void make_rows_in_blocks(bool on) { _rows_in_blocks = on; }

 private:
  friend class qdql_db;
  friend class qdql_row;
  void attach(qdql_db& db);
  qdql_row& insert_row_copy(const qdql_row* source);
  // The texts that the rows of one table section share: cell names and
  // recent char literals (texts are immutable, sharing one is invisible).
  struct shared_texts;
  // What read_plain_row took: nothing, a row, or the "}" ending the rows.
  enum plain_result { plain_none, plain_row, plain_end };
  // parse's reader of one row (or of the "}") straight from the stream's
  // text, when the text holds it in the plain form: cells of an
  // identifier, "=" and an integer of up to nine digits (a "-" before
  // them allowed), a char literal without a quote inside, NULL, TRUE,
  // FALSE or UNKNOWN, up to ";".  The row is the one the tokens would
  // read; anything else takes nothing and answers plain_none (the tokens
  // then read it and tell its errors).
  plain_result read_plain_row(token_stream_of<qdql_token>& in, shared_texts& texts);

  // Storage for rows, handed out in order from blocks of 64 KB (a larger
  // piece is an allocation of its own).  Counted: the table holds it, and
  // so does each view that holds a row stored there; the last one frees
  // it.  Freed blocks are kept, process-wide and up to 32 MB in all, for
  // the blocks of tables read later (their pages stay mapped, so a file
  // read again does not fault them in afresh); the rest go to the heap, as
  // all do under AddressSanitizer.
  class row_blocks : qdgl_ban_copy_and_assignment {
   public:
    // Holding the table's name set (its rows' cells name it) until the
    // blocks go.
    explicit row_blocks(qdql_name_set& names) { _names.reset(&names); }
    ~row_blocks();
    // n bytes aligned for a row; throws exc_not_enough_memory_t.
    void* take(size_t n);
    void hold() { _refs.fetch_add(1, std::memory_order_relaxed); }
    // A text value made in the blocks (qdql_block_values.h), its kind
    // object destroyed with them; throws exc_not_enough_memory_t (nothing
    // made then).
    qdgl_value make_text(const qdql_name& text);
    // Frees the blocks when b was the last holder; b may be null.
    static void let_go(row_blocks* b);

   private:
    std::atomic<uint32_t> _refs{1};
    std::vector<void*> _blocks;  // of the one block size (kept when freed)
    std::vector<void*> _large;   // pieces larger than a block
    std::vector<qdgl_value_base*> _texts;
    char* _next = nullptr;
    size_t _left = 0;
    qdql_name_set::ref _names;
  };

  // The rows of other tables that a view holds, and their blocks.  Once
  // the view has copied them into its own list it is no longer active but
  // keeps holding them (iterators and values handed out still read them).
  struct row_view {
    std::vector<qdql_row*> rows;
    std::vector<row_blocks*> blocks;
    bool active = true;
  };

  // Lets go of every own row (a row a view holds stays for it).
  void let_go_rows();
  // prepare_change of this table and every table derived from it.
  void prepare_subtree();
  // Replaces each own row a view holds by a copy in its place.
  void take_back_rows();
  // Copies the held rows to the front of the own list and ends the view.
  void copy_view_rows();
  // A copy of source appended to the own list, not journalled.
  qdql_row& copy_quietly(const qdql_row& source);
  friend class qdql_row_iter_imp;
  // The name set, made at its first use; throws exc_not_enough_memory_t.
  qdql_name_set& names();

  // The set of the names of the cells of the own rows, made with the first
  // (see qdql_name_set); let go of last.
  qdql_name_set::ref _names;
  qdql_db* _db;
  // Made with the first row stored in blocks; let go of after the rows.
  row_blocks* _blocks = nullptr;
  bool _rows_in_blocks = false;
  bool _lent = false;  // a view may hold some of the own rows
  row_view* _view = nullptr;
  row_list _rows;
  table_list _derived;
  qdql_table_imp* _base;
  qdql_table_meta_info _meta;
};

// The commit timestamp of a database: time (seconds since 1970 UTC; kept
// in 64 bits, written as its decimal number), computer id and crc.
class qdql_timestamp {
 public:
  // Time 0, computer id -1, crc 0.
  qdql_timestamp();
  qdql_timestamp(int64_t time, long computer_id, long crc);
  // Reads three integer tokens: time, computer id, crc.  A missing or
  // non-integer token throws the syntax error "expected timestamp",
  // "expected computer id" or "expected crc"; a computer id or crc beyond 32
  // bits is a syntax error as well.
  explicit qdql_timestamp(token_stream_of<qdql_token>& input);
  void stream_in(token_stream_of<qdql_token>& input);
  // Time, computer id and crc as decimal integers, each followed by a blank.
  void stream_out(qdgl_output& out) const;

  // Sets the time and takes the process's computer id; crc unchanged.
  qdql_timestamp& operator=(int64_t time);
  bool operator==(const qdql_timestamp& o) const;
  bool operator!=(const qdql_timestamp& o) const { return !(*this == o); }
  // Time smaller, or equal times and computer id smaller (signed); crc does
  // not take part.
  bool operator<(const qdql_timestamp& o) const;

  int64_t get_seconds() const { return _time; }
  long get_computer() const { return _computer_id; }
  long get_crc() const { return _crc; }

  // The process's computer id (initially -1).
  static void set_computer_id(long id);
  static long get_computer_id();
  // The clock's current time, or the greatest commit time seen plus one
  // when the clock is not ahead of it.
  static int64_t get_time();
  // Raises the greatest commit time seen to t (never lowers it).
  static void set_time(int64_t t);
  static void set_time(const qdql_timestamp& ts);

 private:
  int64_t _time;
  int32_t _computer_id;
  int32_t _crc;
};

qdgl_output& operator<<(qdgl_output& out, const qdql_timestamp& ts);

inline qdql_cell::~qdql_cell() {
  if (!_row->_plain_values) _value.~qdgl_value();
}

template <class F>
qdql_cell& qdql_row::append_made(qdql_cell_key key, F&& make) {
  if (_used >= _room)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: _used < _room");
  qdql_cell* cell = ::new (static_cast<void*>(slot(_used)))
      qdql_cell(key, static_cast<F&&>(make), *this, qdql_cell::unique_name(),
                qdql_cell::made_value());
  ++_used;
  return *cell;
}

inline bool qdql_row_iter_imp::at_end() const {
  // Over a view's held rows _row is null: the walk ends in the own list.
  return _table == _root && _row == _root->rows().end().link();
}
