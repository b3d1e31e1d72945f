// qdql_class.h: the class interface of the configuration database.
//
// qdql_context     one open database (owns its context implementation)
// qdql_sql_stmt    a statement compiled once, executed many times
// qdql_relation    the result table of a SELECT; while it lives the table
//                  is also a table of the process-local database, so it can
//                  be selected there under the name given by set_name
// qdql_cursor      walks the rows of a relation
// qdql_cell_iter   walks the cells of one row
//
// Statements take the placeholders %b %d %s %u %x %i, filled from the
// variable arguments; a statement is never changed by executing it.
// Scopes 0 and 1 are served in process (qdql_context.h); every other scope
// by the database daemon client (qdql_daemon_client.h).
//
// Failures: exec of a SELECT throws exc_invalid_operation_t ("use 'SELECT'
// only to construct a table") before any argument is read; a relation of a
// statement that is not a SELECT exc_invalid_operation_t ("must use
// 'SELECT' to construct a table"); a cursor's operator[] of a column the
// row does not hold exc_does_not_exist_t (member : "<name>" does not
// exist).  Compile, placeholder and context errors pass through.  Cursors
// and cell iterators must not outlive their relation.  A default-made
// context, cursor or cell iterator may only be destroyed or assigned.
//
// Threads: the classes lock nothing of their own; objects shared between
// threads need the caller's lock.  The first call of local() must not race
// another first call.
#pragma once

#include <stdarg.h>

#include <memory>

#include "qdgl_output.h"
#include "qdgl_value.h"
#include "qdql_context.h"
#include "qdql_data.h"
#include "qdql_pgm.h"

class qdql_sql_stmt {
 public:
  explicit qdql_sql_stmt(const char* text);
  qdql_sql_stmt(const qdql_sql_stmt&) = delete;
  qdql_sql_stmt& operator=(const qdql_sql_stmt&) = delete;
  ~qdql_sql_stmt();
  const qdql_pgm& pgm() const { return *_pgm; }

 private:
  qdql_pgm* _pgm;
};

class qdql_context {
 public:
  qdql_context(const char* name, qdql_action_requested action, qdql_scope_requested scope);
  qdql_context() : _imp(nullptr) {}
  qdql_context(const qdql_context&) = delete;
  qdql_context& operator=(const qdql_context&) = delete;
  ~qdql_context();

  int get_action_performed() const { return _imp->get_action_performed(); }
  void exec(const char* format, ...);
  void exec(const qdql_sql_stmt* stmt, ...);
  void exec_va(const char* format, va_list& args);
  void exec_va(const qdql_sql_stmt* stmt, va_list& args);
  void tidy(unsigned long n) const { _imp->tidy(n); }
  // Writes the database into file ("export" is a C++ keyword).
  void export_db(const char* file) const { _imp->export_db(file); }
  void clone(const char* file) const { _imp->export_db(file); }
  // Copies from over to, replacing an existing to.
  static void import(const char* from, const char* to);
  qdql_timestamp get_timestamp() const { return _imp->get_timestamp(); }
  qdql_scope_requested get_scope_requested() const { return _imp->get_scope_requested(); }
  qdql_context_imp* get_imp() const { return _imp; }
  // The process-local, memory-only database "qdql_context_local".
  static qdql_context& local();

 private:
  qdql_context_imp* _imp;
};

class qdql_cell_iter {
 public:
  using imp = qdgl_cdll_container_of<qdql_cell, qdql_row>::iterator;
  qdql_cell_iter() = default;
  qdql_cell_iter(const qdql_cell_iter& o);
  explicit qdql_cell_iter(const imp& it);
  qdql_cell_iter& operator=(const qdql_cell_iter& o);

  bool operator==(const qdql_cell_iter& o) const { return *_imp == *o._imp; }
  bool operator!=(const qdql_cell_iter& o) const { return !(*this == o); }
  qdql_cell_iter& operator++();
  // The cell's value (read-only: changes go through statements).
  const qdgl_value& operator*() const { return (**_imp).get_value(); }
  const qdgl_value* operator->() const { return &**this; }
  const char* get_name() const { return (**_imp).get_name(); }

 private:
  std::unique_ptr<imp> _imp;
};

class qdql_cursor {
 public:
  qdql_cursor() = default;
  qdql_cursor(const qdql_cursor& o);
  explicit qdql_cursor(const qdql_row_iter_imp& it);
  qdql_cursor& operator=(const qdql_cursor& o);

  bool operator==(const qdql_cursor& o) const { return *_imp == *o._imp; }
  bool operator!=(const qdql_cursor& o) const { return !(*this == o); }
  qdql_cursor& operator++();
  qdql_cell_iter begin();
  qdql_cell_iter end();
  unsigned size() const;
  bool empty() const { return size() == 0; }
  const qdgl_value* operator[](const char* column);
  bool contains(const char* column) const;

 private:
  std::unique_ptr<qdql_row_iter_imp> _imp;
  // The places of the columns read last (qdql_row::find_cell), by the
  // caller's name pointer: a walk that reads the same columns of every row
  // finds each with one comparison.
  struct column_hint {
    const char* column = nullptr;
    unsigned place = 0;
  };
  static constexpr unsigned hint_count = 4;
  column_hint _hints[hint_count];
  unsigned _next_hint = 0;
};

class qdql_relation {
 public:
  enum va_indicator { va };
  qdql_relation(const qdql_context& ctx, const char* format, ...);
  qdql_relation(const qdql_context& ctx, const qdql_sql_stmt* stmt, ...);
  qdql_relation(const qdql_context& ctx, const char* format, va_indicator, va_list& args);
  qdql_relation(const qdql_context& ctx, const qdql_sql_stmt* stmt, va_indicator, va_list& args);
  qdql_relation(const qdql_relation&) = delete;
  qdql_relation& operator=(const qdql_relation&) = delete;
  // Destroys the table (it leaves the process-local database).
  ~qdql_relation();

  void init(const qdql_context& ctx, qdql_pgm& pgm, va_list& args);
  qdql_cursor begin() { return qdql_cursor(_imp->begin()); }
  qdql_cursor end() { return qdql_cursor(_imp->end()); }
  unsigned size() const { return _imp->size(); }
  bool empty() const { return size() == 0; }
  const char* get_name() const { return _imp->get_name(); }
  void set_name(const char* name);
  void stream_out(qdgl_output& out) const { _imp->stream_out(out); }

 private:
  qdql_table_imp* _imp = nullptr;
};
