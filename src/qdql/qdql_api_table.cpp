// The procedural interface: tables, row and column iterators, value access
// and the daemon's diagnostic report.
#include <new>

#include "qdql_api_handles.h"

#if __has_include("qdql_daemon_client.h")
#include "qdql_daemon_client.h"
// Defined only where the build can find the client header; qdql_diagnostic tests it at compile
// time to choose between sending the request and throwing exc_not_implemented_t.
#define QDQL_API_HAVE_DAEMON_CLIENT 1
#endif

using namespace qdql_api;

namespace {

// An ordinary result, returned and not thrown, so it does not pass through exc_to_rc. It reports
// an empty table or row as well as an iterator at its end, and the caller's output is then left as
// it was.
constexpr uint32_t kNoMore = QDQL_NO_MORE;

// The value-type code of a value, or -1 for a kind without one.
int type_code(const qdgl_value& v) {
  if (v.is_null()) return cr_value_type_null;
  if (v.is_int()) return cr_value_type_integer;
  // Two-valued and three-valued booleans share one code, so a caller sees a single boolean type;
  // read() folds them in the same way.
  if (v.is_bool() || v.is_bool3()) return cr_value_type_boolean;
  if (v.is_charp()) return cr_value_type_char;
  if (v.is_unicharp()) return cr_value_type_unichar;
  if (v.is_binaryp()) return cr_value_type_binary;
  // read_type takes a negative number as the sign of failure, so a code added here must not be
  // negative.
  return -1;
}

// The readers shared by row and column iterators.  Each converts first and
// stores afterwards, so a failed conversion stores nothing.
uint32_t read_type(const qdgl_value& v, int* type) {
  const int code = type_code(v);
  // This return comes before the test of the output pointer: a value without a code gives
  // QDGL_RC_OUT_OF_RANGE even when type is null.
  if (code < 0) return QDGL_RC_OUT_OF_RANGE;
  *out(type) = code;
  return 0;
}

// kind tells the two int readers apart, since both store through an int pointer. Anything but
// cr_value_type_integer takes the boolean branch, which stores exactly 1 or 0.
uint32_t read(const qdgl_value& v, int* value, cr_value_type kind) {
  // A null pointer is refused before the conversion, so it is reported as an invalid parameter
  // whatever the value holds.
  out(value);
  int result;
  if (kind == cr_value_type_integer)
    result = v.as_int();
  else
    result = v.is_bool() ? (v.as_bool() ? 1 : 0) : (v.as_bool3().as_bool() ? 1 : 0);
  *value = result;
  return 0;
}

// Stores the pointer that as_charp returns and copies no text itself, so the caller gets nothing
// to free.
uint32_t read(const qdgl_value& v, const char** value) {
  out(value);
  *value = v.as_charp();
  return 0;
}

uint32_t read(const qdgl_value& v, const unsigned short** value) {
  out(value);
  *value = v.as_unicharp();
  return 0;
}

uint32_t read(const qdgl_value& v, const unsigned char** bytes, unsigned int* length) {
  // Both pointers are tested before either is written: a null length leaves *bytes untouched.
  out(bytes);
  out(length);
  // One conversion serves both outputs, so the pointer and the length describe the same vector.
  const qdgl_refcounted_vector_of<unsigned char>& b = v.as_bin();
  *bytes = b;
  *length = b.length();
  return 0;
}

// --- row iterators ---

// The row iterator of a live handle that stands on a row, or null past the
// last row.
qdql_cursor* on_row(qdql_cursor* row) {
  // The handle is a token and is never dereferenced; check() looks it up and throws when it is not
  // live. A null result therefore has one meaning here, the end of the rows.
  slot& s = check(row);
  return s.at_end ? nullptr : &object<qdql_cursor>(s);
}

// Runs reader on the named column's value of the current row.
template <class Reader>
uint32_t row_read(uint32_t id, qdql_cursor* row, const char* column, Reader&& reader) {
  // Written before the lock is taken and before the handle is checked, so the record also appears
  // for calls that fail. The handle is printed as a number only, and str() makes a null column
  // printable.
  if (trcevents & 0x100) trace_entry(id, "%p, %s", static_cast<void*>(row), str(column));
  return run(id, [&]() -> uint32_t {
    // The order fixes which failure wins: a dead handle, then a null column, then the end of the
    // rows. The output pointer is tested last, by the reader, so a finished iterator answers
    // kNoMore even for a null output.
    qdql_cursor* cur = on_row(row);
    const char* name = text(column);
    if (!cur) return kNoMore;
    // The first star reaches the cursor and the second the value its operator[] points to. An
    // error thrown for a missing column is turned into a status code by run().
    return reader(*(*cur)[name]);
  });
}

// --- column iterators ---

qdql_cell_iter* on_cell(qdql_cell_iter* cell) {
  // Only the cell iterator's own flag matters. The row's need not be looked at, because moving the
  // row frees its column iterators and check() then refuses the old token.
  slot& s = check(cell);
  return s.at_end ? nullptr : &object<qdql_cell_iter>(s);
}

template <class Reader>
uint32_t cell_read(uint32_t id, qdql_cell_iter* cell, Reader&& reader) {
  // As in row_read, but an iterator already stands on one value, so there is no column name to
  // trace or to check.
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(cell));
  return run(id, [&]() -> uint32_t {
    qdql_cell_iter* it = on_cell(cell);
    if (!it) return kNoMore;
    return reader(*it);
  });
}

// Runs f on the table of a live handle.
template <class F>
uint32_t table_call(uint32_t id, qdql_relation* table, F&& f) {
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(table));
  // check() runs inside the body, under the interface lock, so a dead table handle comes back as a
  // status code and f is not called.
  return run(id, [&]() -> uint32_t { return f(object<qdql_relation>(check(table))); });
}

}  // namespace

// --- tables --------------------------------------------------------------------

uint32_t qdql_table_new(qdql_relation** table, qdql_context* db, const char* format, ...) {
  constexpr uint32_t id = 0x1E040100u;
  if (trcevents & 0x100) trace_entry(id, "%p, %s", static_cast<void*>(db), str(format));
  // The list is started here and not in the body, because va_start must stand in the function that
  // has the variable arguments. The lambdas use it by reference.
  va_list args;
  va_start(args, format);
  // run() converts what the body throws, so control comes back here and va_end below is reached
  // after a failure too.
  const uint32_t rc = run(id, [&] {
    const qdql_context& ctx = object<qdql_context>(check(db));
    const char* f = text(format);
    // Parent 0 makes the table independent of the context handle: freeing db does not free the
    // table. out(table) is evaluated before create() starts, so a null output is refused before
    // the query is run.
    create(
        out(table), 0, id,
        [&] { return new (std::nothrow) qdql_relation(ctx, f, qdql_relation::va, args); }, "%p, %s",
        static_cast<void*>(db), f);
    return 0u;
  });
  va_end(args);
  return rc;
}

// The same as qdql_table_new with a statement compiled beforehand. The relation fills a copy of
// the statement's program, so one statement handle can build many tables with different arguments,
// and freeing it later does not affect them.
uint32_t qdql_table_new_sql_stmt(qdql_relation** table, qdql_context* db, const qdql_sql_stmt* stmt,
                                 ...) {
  constexpr uint32_t id = 0x1E040200u;
  if (trcevents & 0x100)
    trace_entry(id, "%p, %p", static_cast<void*>(db), static_cast<const void*>(stmt));
  va_list args;
  va_start(args, stmt);
  const uint32_t rc = run(id, [&] {
    const qdql_context& ctx = object<qdql_context>(check(db));
    // Checked after the context, so when both handles are dead it is the context that raises the
    // error.
    const qdql_sql_stmt& s = object<qdql_sql_stmt>(check(stmt));
    create(
        out(table), 0, id,
        [&] { return new (std::nothrow) qdql_relation(ctx, &s, qdql_relation::va, args); },
        "%p, %p", static_cast<void*>(db), static_cast<const void*>(stmt));
    return 0u;
  });
  va_end(args);
  return rc;
}

uint32_t qdql_table_delete(qdql_relation* table) {
  constexpr uint32_t id = 0x1E040300u;
  return table_call(id, table, [&](qdql_relation&) {
    // Freeing the table's slot first frees its row iterators, and through them their column
    // iterators. The relation passed to this body is gone afterwards and must not be used.
    destroy(token_of(table), id);
    return 0u;
  });
}

uint32_t qdql_table_size(qdql_relation* table, unsigned int* rows) {
  return table_call(0x1E040400u, table, [&](qdql_relation& rel) {
    *out(rows) = rel.size();
    return 0u;
  });
}

uint32_t qdql_table_empty(qdql_relation* table, int* empty) {
  return table_call(0x1E040500u, table, [&](qdql_relation& rel) {
    *out(empty) = rel.empty() ? 1 : 0;
    return 0u;
  });
}

// The pointer comes from the table and is not copied here; a caller should not count on it after
// the table is renamed or deleted.
uint32_t qdql_table_query_name(qdql_relation* table, const char** name) {
  return table_call(0x1E040600u, table, [&](qdql_relation& rel) {
    *out(name) = rel.get_name();
    return 0u;
  });
}

// Does not use table_call, because the entry record also carries the name.
uint32_t qdql_table_set_name(qdql_relation* table, const char* name) {
  constexpr uint32_t id = 0x1E040700u;
  if (trcevents & 0x100) trace_entry(id, "%p, %s", static_cast<void*>(table), str(name));
  return run(id, [&] {
    qdql_relation& rel = object<qdql_relation>(check(table));
    // set_name takes the lock of the process-local database while the interface lock is held. Code
    // that needs both must take them in this order to avoid a deadlock.
    rel.set_name(text(name));
    return 0u;
  });
}

// --- row iterators -------------------------------------------------------------

uint32_t qdql_row_iter_new(qdql_cursor** row, qdql_relation* table) {
  constexpr uint32_t id = 0x1E050100u;
  return table_call(id, table, [&](qdql_relation& rel) {
    out(row);
    // No handle is made for an empty table, so a new row iterator always starts on a row and
    // at_end can start as false.
    if (rel.empty()) return kNoMore;
    // The table's token becomes the parent: deleting the table frees this iterator, and
    // qdql_row_iter_next uses the token to recognise the right table.
    create(
        row, token_of(table), id, [&] { return new (std::nothrow) qdql_cursor(rel.begin()); }, "%p",
        static_cast<void*>(table));
    return 0u;
  });
}

uint32_t qdql_row_iter_delete(qdql_cursor* row) {
  constexpr uint32_t id = 0x1E050200u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(row));
  return run(id, [&] {
    // Throws for a dead or foreign token, so destroy() is reached only with a live row iterator.
    // Its column iterators are freed with it.
    check(row);
    destroy(token_of(row), id);
    return 0u;
  });
}

// With two rows, a new iterator stands on the first; one call returns 0 on the second row, the
// next returns kNoMore and sets at_end, and further calls return kNoMore without moving.
uint32_t qdql_row_iter_next(qdql_cursor* row, qdql_relation* table) {
  constexpr uint32_t id = 0x1E050300u;
  if (trcevents & 0x100)
    trace_entry(id, "%p, %p", static_cast<void*>(row), static_cast<void*>(table));
  return run(id, [&]() -> uint32_t {
    slot& s = check(row);
    qdql_relation& rel = object<qdql_relation>(check(table));
    // Moving with another table would never meet that table's end.
    if (s.parent != token_of(table))
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
    // Tested before the increment, since an iterator that has reached the end must not be advanced
    // again.
    if (s.at_end) return kNoMore;
    // Column iterators stand on the row being left: they go with it.
    registry::get().free_children(token_of(row), id);
    qdql_cursor& cur = object<qdql_cursor>(s);
    ++cur;
    if (cur == rel.end()) {
      // The handle stays live at the end: reads answer kNoMore, and it still has to be deleted,
      // alone or together with its table.
      s.at_end = true;
      return kNoMore;
    }
    return 0u;
  });
}

uint32_t qdql_row_iter_size(qdql_cursor* row, unsigned int* cells) {
  constexpr uint32_t id = 0x1E050400u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(row));
  return run(id, [&]() -> uint32_t {
    qdql_cursor* cur = on_row(row);
    // Tested before the end of the rows, unlike in the value readers: a null output is an invalid
    // parameter here even on a finished iterator.
    out(cells);
    if (!cur) return kNoMore;
    *cells = cur->size();
    return 0u;
  });
}

uint32_t qdql_row_iter_empty(qdql_cursor* row, int* empty) {
  constexpr uint32_t id = 0x1E050500u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(row));
  return run(id, [&]() -> uint32_t {
    qdql_cursor* cur = on_row(row);
    out(empty);
    if (!cur) return kNoMore;
    *empty = cur->empty() ? 1 : 0;
    return 0u;
  });
}

// A missing column is a normal answer here, 0 in *contains with status 0, so callers can ask
// before using a getter that would fail.
uint32_t qdql_row_iter_contains(qdql_cursor* row, const char* column, int* contains) {
  constexpr uint32_t id = 0x1E050600u;
  if (trcevents & 0x100) trace_entry(id, "%p, %s", static_cast<void*>(row), str(column));
  return run(id, [&]() -> uint32_t {
    qdql_cursor* cur = on_row(row);
    const char* name = text(column);
    out(contains);
    if (!cur) return kNoMore;
    *contains = cur->contains(name) ? 1 : 0;
    return 0u;
  });
}

uint32_t qdql_row_iter_query_type(qdql_cursor* row, const char* column, int* type) {
  return row_read(0x1E050700u, row, column,
                  [&](const qdgl_value& v) { return read_type(v, type); });
}

uint32_t qdql_row_iter_get_i32(qdql_cursor* row, const char* column, int* value) {
  return row_read(0x1E050800u, row, column,
                  [&](const qdgl_value& v) { return read(v, value, cr_value_type_integer); });
}

// A three-valued boolean is accepted as well and is reduced to 1 or 0.
uint32_t qdql_row_iter_get_bool(qdql_cursor* row, const char* column, int* value) {
  return row_read(0x1E050900u, row, column,
                  [&](const qdgl_value& v) { return read(v, value, cr_value_type_boolean); });
}

uint32_t qdql_row_iter_get_char(qdql_cursor* row, const char* column, const char** value) {
  return row_read(0x1E050A00u, row, column, [&](const qdgl_value& v) { return read(v, value); });
}

uint32_t qdql_row_iter_get_unichar(qdql_cursor* row, const char* column,
                                   const unsigned short** value) {
  return row_read(0x1E050B00u, row, column, [&](const qdgl_value& v) { return read(v, value); });
}

uint32_t qdql_row_iter_get_binary(qdql_cursor* row, const char* column, const unsigned char** bytes,
                                  unsigned int* length) {
  return row_read(0x1E050C00u, row, column,
                  [&](const qdgl_value& v) { return read(v, bytes, length); });
}

// --- column iterators ----------------------------------------------------------

uint32_t qdql_column_iter_new(qdql_cell_iter** cell, qdql_cursor* row) {
  constexpr uint32_t id = 0x1E060100u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(row));
  return run(id, [&]() -> uint32_t {
    qdql_cursor* cur = on_row(row);
    out(cell);
    // A row past the end and a row without cells give the same answer, and no handle is made. The
    // null test must come first, as it guards the call to empty().
    if (!cur || cur->empty()) return kNoMore;
    // With the row's token as parent, the column iterator is freed when the row moves on, is
    // deleted, or goes with its table.
    create(
        cell, token_of(row), id, [&] { return new (std::nothrow) qdql_cell_iter(cur->begin()); },
        "%p", static_cast<void*>(row));
    return 0u;
  });
}

uint32_t qdql_column_iter_delete(qdql_cell_iter* cell) {
  constexpr uint32_t id = 0x1E060200u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(cell));
  return run(id, [&] {
    check(cell);
    destroy(token_of(cell), id);
    return 0u;
  });
}

// Works as qdql_row_iter_next one level down: with three cells, two calls return 0 and the third
// returns kNoMore.
uint32_t qdql_column_iter_next(qdql_cell_iter* cell, qdql_cursor* row) {
  constexpr uint32_t id = 0x1E060300u;
  if (trcevents & 0x100)
    trace_entry(id, "%p, %p", static_cast<void*>(cell), static_cast<void*>(row));
  return run(id, [&]() -> uint32_t {
    slot& s = check(cell);
    qdql_cursor& cur = object<qdql_cursor>(check(row));
    // A matching parent also shows that the row has not moved since this iterator was made,
    // because a move would have freed it. cur.end() below therefore belongs to the row being
    // walked; the end of another row would never compare equal.
    if (s.parent != token_of(row))
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
    if (s.at_end) return kNoMore;
    qdql_cell_iter& it = object<qdql_cell_iter>(s);
    ++it;
    if (it == cur.end()) {
      s.at_end = true;
      return kNoMore;
    }
    return 0u;
  });
}

uint32_t qdql_column_iter_query_type(qdql_cell_iter* cell, int* type) {
  return cell_read(0x1E060400u, cell, [&](qdql_cell_iter& it) { return read_type(*it, type); });
}

uint32_t qdql_column_iter_get_i32(qdql_cell_iter* cell, int* value) {
  return cell_read(0x1E060500u, cell,
                   [&](qdql_cell_iter& it) { return read(*it, value, cr_value_type_integer); });
}

uint32_t qdql_column_iter_get_bool(qdql_cell_iter* cell, int* value) {
  return cell_read(0x1E060600u, cell,
                   [&](qdql_cell_iter& it) { return read(*it, value, cr_value_type_boolean); });
}

uint32_t qdql_column_iter_get_char(qdql_cell_iter* cell, const char** value) {
  return cell_read(0x1E060700u, cell, [&](qdql_cell_iter& it) { return read(*it, value); });
}

// Hands out the pointer from get_name without a copy; past the last cell *name is not written.
uint32_t qdql_column_iter_query_name(qdql_cell_iter* cell, const char** name) {
  return cell_read(0x1E060800u, cell, [&](qdql_cell_iter& it) {
    *out(name) = it.get_name();
    return 0u;
  });
}

uint32_t qdql_column_iter_get_unichar(qdql_cell_iter* cell, const unsigned short** value) {
  return cell_read(0x1E060900u, cell, [&](qdql_cell_iter& it) { return read(*it, value); });
}

uint32_t qdql_column_iter_get_binary(qdql_cell_iter* cell, const unsigned char** bytes,
                                     unsigned int* length) {
  return cell_read(0x1E060A00u, cell, [&](qdql_cell_iter& it) { return read(*it, bytes, length); });
}

// --- diagnostic ----------------------------------------------------------------

uint32_t qdql_diagnostic(void) {
  constexpr uint32_t id = 0x1E010100u;
  // Uses the overload without a format, since the call has no arguments to record.
  if (trcevents & 0x100) trace_entry(id);
  return run(id, [&] {
#ifdef QDQL_API_HAVE_DAEMON_CLIENT
    // A connection of its own; the reply's first token is read and dropped.
    qdql_daemon_send("diagnostic", true);
#else
    // run() turns this into the status code, so callers see an error code and no exception. The
    // return below still gives the lambda its result type.
    throw exc_not_implemented_t(__FILE__, __LINE__, "exc_not_implemented");
#endif
    return 0u;
  });
}
