// The class interface: statements, contexts, relations, cursors and cell
// iterators over the context implementations and the data model.
#include "qdql_class.h"

#include <new>

#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdgl_input.h"
#include "qdql_daemon_client.h"

namespace {

template <class T, class... A>
T* make(A&&... a) {
  // The cast forwards each argument as std::forward would. nothrow covers only the allocation:
  // what the constructor of T throws passes through, and the language then gives the memory back.
  T* p = new (std::nothrow) T(static_cast<A&&>(a)...);
  if (!p) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return p;
}

// va_list copies that are always ended, also when filling throws.
struct va_copy_guard {
  va_list list;
  // Takes the list by reference because va_list is an array type on some platforms and would decay
  // to a pointer as a plain parameter.
  explicit va_copy_guard(va_list& from) { va_copy(list, from); }
  ~va_copy_guard() { va_end(list); }
};

// A program compiled from text, to be filled and run once.
std::unique_ptr<qdql_pgm> compile(const char* text) {
  // The input and the token stream are locals that end with this call, so the program has to be
  // complete when its constructor returns.
  qdgl_input_str in(text);
  token_stream_of<qdql_token> stream(in, qdql_token_factory());
  return std::unique_ptr<qdql_pgm>(make<qdql_pgm>(stream));
}

// Fills a program that is not a SELECT and runs it in the context.
void exec_filled(qdql_context_imp& ctx, qdql_pgm& pgm, va_list& args) {
  // Refused before any argument is read; qdql_relation::init makes the opposite test, so each kind
  // of statement has one way in.
  if (pgm.is_select())
    throw exc_invalid_operation_t(__FILE__, __LINE__, "use 'SELECT' only to construct a table");
  // Reading arguments uses up a va_list. Filling from a copy leaves the caller's list for the
  // caller to end.
  va_copy_guard list(args);
  pgm.fill_args(list.list);
  ctx.exec(pgm);
}

}  // namespace

// --- qdql_sql_stmt -----------------------------------------------------------

qdql_sql_stmt::qdql_sql_stmt(const char* text) : _pgm(compile(text).release()) {}

// The constructor released the program from its unique_ptr, so this object is its only owner and
// must delete it.
qdql_sql_stmt::~qdql_sql_stmt() { delete _pgm; }

// --- qdql_context --------------------------------------------------------------

qdql_context::qdql_context(const char* name, qdql_action_requested action,
                           qdql_scope_requested scope)
    : _imp(nullptr) {
  // Snapshot and process scopes stay inside this process; every other scope value gets the
  // computer-local implementation.
  if (scope == qdql_snapshot_scope || scope == qdql_process_scope)
    _imp = make<qdql_context_process_local>(qdql_db_name(name), action, scope);
  else
    _imp = make<qdql_context_computer_local>(qdql_db_name(name), action, scope);
}

qdql_context::~qdql_context() { delete _imp; }

void qdql_context::exec(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    exec_va(format, args);
  } catch (...) {
    // va_end must be called in the function that called va_start, so the exception is caught here,
    // the list ended, and the exception passed on.
    va_end(args);
    throw;
  }
  va_end(args);
}

void qdql_context::exec(const qdql_sql_stmt* stmt, ...) {
  va_list args;
  va_start(args, stmt);
  try {
    exec_va(stmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

// The unique_ptr returned by compile is a temporary that lives until the end of the full
// expression, so the program outlasts its own run.
void qdql_context::exec_va(const char* format, va_list& args) {
  // Compiled once and run itself: no copy of a program used only here.
  exec_filled(*_imp, *compile(format), args);
}

// Filling writes arguments into a program, so a copy is filled and the statement stays as
// compiled, ready for another run with other arguments.
void qdql_context::exec_va(const qdql_sql_stmt* stmt, va_list& args) {
  qdql_pgm copy(stmt->pgm());
  exec_filled(*_imp, copy, args);
}

void qdql_context::import(const char* from, const char* to) {
  qdgl_file::copy(from, to, qdgl_file::force);
}

qdql_context& qdql_context::local() {
  // A function-local static: the first caller constructs it, and the language makes other threads
  // wait until that is done. Each relation links its table into this context.
  static qdql_context the_local("qdql_context_local", static_cast<qdql_action_requested>(13),
                                qdql_process_scope);
  return the_local;
}

// --- qdql_relation -------------------------------------------------------------

qdql_relation::qdql_relation(const qdql_context& ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    init(ctx, *compile(format), args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

qdql_relation::qdql_relation(const qdql_context& ctx, const qdql_sql_stmt* stmt, ...) {
  va_list args;
  va_start(args, stmt);
  try {
    qdql_pgm copy(stmt->pgm());
    init(ctx, copy, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

// The va_indicator tag keeps this overload apart from the variadic one, which would otherwise take
// a va_list as just another argument. The caller keeps the list and must end it.
qdql_relation::qdql_relation(const qdql_context& ctx, const char* format, va_indicator,
                             va_list& args) {
  init(ctx, *compile(format), args);
}

qdql_relation::qdql_relation(const qdql_context& ctx, const qdql_sql_stmt* stmt, va_indicator,
                             va_list& args) {
  qdql_pgm copy(stmt->pgm());
  init(ctx, copy, args);
}

void qdql_relation::init(const qdql_context& ctx, qdql_pgm& pgm, va_list& args) {
  if (!pgm.is_select())
    throw exc_invalid_operation_t(__FILE__, __LINE__, "must use 'SELECT' to construct a table");
  {
    // The inner block ends the copied list as soon as the program is filled, before the query
    // runs.
    va_copy_guard list(args);
    pgm.fill_args(list.list);
  }
  // The unique_ptr owns the table until the last line. If push_back throws, the relation's
  // destructor does not run, as construction has not finished, and this pointer frees the table.
  std::unique_ptr<qdql_table_imp> table(ctx.get_imp()->select(pgm));
  if (!table) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: _imp");
  qdql_context::local().get_imp()->push_back(*table);
  _imp = table.release();
}

qdql_relation::~qdql_relation() {
  // The table is linked into the process-local database: unlink it under
  // that database's lock.
  qdql_db* db = qdql_context::local().get_imp()->get_db();
  // Held until the function returns, so it covers the whole deletion. The caller must not use the
  // relation from another thread meanwhile.
  qdgl_sync_monitor m(*db);
  delete _imp;
}

void qdql_relation::set_name(const char* name) {
  qdql_db* db = qdql_context::local().get_imp()->get_db();
  // The table is an entry of the process-local database, so its name changes under the same lock
  // as its unlinking.
  qdgl_sync_monitor m(*db);
  _imp->set_name(qdql_name(name));
}

// --- qdql_cursor ---------------------------------------------------------------

qdql_cursor::qdql_cursor(const qdql_cursor& o)
    : _imp(o._imp ? make<qdql_row_iter_imp>(*o._imp) : nullptr) {}

qdql_cursor::qdql_cursor(const qdql_row_iter_imp& it) : _imp(make<qdql_row_iter_imp>(it)) {}

qdql_cursor& qdql_cursor::operator=(const qdql_cursor& o) {
  if (this == &o) return *this;
  // The copy is made before anything changes, so running out of memory leaves this cursor as it
  // was. After the swap, fresh holds the old iterator and frees it. The column hints are not
  // copied.
  std::unique_ptr<qdql_row_iter_imp> fresh(o._imp ? make<qdql_row_iter_imp>(*o._imp) : nullptr);
  _imp.swap(fresh);
  return *this;
}

// Makes no end test: the caller compares with the relation's end() and must not advance or read
// the cursor once it is there.
qdql_cursor& qdql_cursor::operator++() {
  ++*_imp;
  return *this;
}

// The first star reaches the row iterator and the second its current row, so the cursor must stand
// on a row. The result walks that row's cells only, and its end is the end() of the same row.
qdql_cell_iter qdql_cursor::begin() { return qdql_cell_iter((**_imp).cells().begin()); }
qdql_cell_iter qdql_cursor::end() { return qdql_cell_iter((**_imp).cells().end()); }

unsigned qdql_cursor::size() const { return static_cast<unsigned>((**_imp).cells().size()); }

const qdgl_value* qdql_cursor::operator[](const char* column) {
  // Compared in place: a name made for the lookup would cost two
  // allocations per cell read.  Only a missing column makes one, for the
  // directory's error.
  qdql_row& row = **_imp;
  const char* wanted = column ? column : "";
  column_hint* hint = nullptr;
  for (column_hint& h : _hints)
    if (h.column == wanted) hint = &h;
  // No remembered entry has this column, so the one at _next_hint is overwritten and the index
  // moves on, returning to 0 after hint_count - 1. Reading more than hint_count columns in turn
  // keeps replacing entries.
  if (!hint) {
    hint = &_hints[_next_hint];
    _next_hint = (_next_hint + 1) % hint_count;
    *hint = column_hint{wanted, 0};
  }
  // The result points into the cell and is not a copy, so it is good only as long as the row keeps
  // that cell.
  if (const qdql_cell* cell = row.find_cell(wanted, hint->place)) return &cell->get_value();
  return &row.cells()[qdql_name(column)].get_value();
}

// Unlike operator[], this makes a qdql_name for each call and leaves the hints alone.
bool qdql_cursor::contains(const char* column) const {
  return (**_imp).cells().contains(qdql_name(column));
}

// --- qdql_cell_iter ------------------------------------------------------------

qdql_cell_iter::qdql_cell_iter(const qdql_cell_iter& o)
    : _imp(o._imp ? make<imp>(*o._imp) : nullptr) {}

qdql_cell_iter::qdql_cell_iter(const imp& it) : _imp(make<imp>(it)) {}

qdql_cell_iter& qdql_cell_iter::operator=(const qdql_cell_iter& o) {
  if (this == &o) return *this;
  // Copies first and swaps afterwards, as the cursor's assignment does, so a failed allocation
  // changes nothing.
  std::unique_ptr<imp> fresh(o._imp ? make<imp>(*o._imp) : nullptr);
  _imp.swap(fresh);
  return *this;
}

// Moves without an end test; qdql_column_iter_next compares with the row's end() after each step
// and stops there.
qdql_cell_iter& qdql_cell_iter::operator++() {
  ++*_imp;
  return *this;
}
