// qdql_pgm.h: one compiled SQL statement of the configuration database.
//
// The constructor reads one statement from a token stream (qdql_token.h)
// and compiles it into a statement program: a list of 32-bit operation
// words in postfix order (the operation code in the low 16 bits, for codes
// 5 to 8 an index into the constants or the placeholder values in the high
// 16 bits), a table of constant values, a table of placeholder values and
// the statement's text as the input delivered it.  exec runs the program
// on one in-memory database (a stack machine; see qdql_interp.cpp).
//
// Who calls it: the database library only.  Its in-process context
// compiles a statement given as text, fills its placeholders from a
// variable argument list (fill_args) and runs it with exec while it holds
// the database's lock; a precompiled statement is copied and the copy
// filled and run (or its text, get_str, sent to the database daemon); the
// database file reader compiles and runs every statement of the statement
// log.  A run leaves the program as it was: a compiled statement runs
// again as often as it is needed, without a copy (the daemon keeps its
// clients' frequent statements so).
//
// Contracts:
//   - qdql_pgm(stream): compiles the next statement of the stream, leaving
//     the stream just after it.  Syntax errors throw exc_invalid_grammar_t
//     ("qdql syntax error: <message> before: <input>"), the input ending
//     inside the statement exc_unexpected_end_of_input_t, invalid
//     characters exc_invalid_token_t, ROLLBACK and LOCK
//     exc_not_implemented_t ("exc_not_implemented").  A DEFAULT or
//     INITIALLY literal that is not of its column's type (or NULL) is the
//     syntax error "expected <TYPE> value"; a statement with more than
//     65535 constants or placeholders is the syntax error "statement too
//     long".  Parentheses nest at most qdql_max_nesting deep (in a search
//     condition and in an expression together); one more is the syntax
//     error "statement nested too deeply", raised before the parser goes
//     any deeper, so that no input can exhaust a thread's stack.  On
//     failure no program exists.
//   - fill_args(args): takes one argument per placeholder, in number order,
//     from the variable argument list (%b an int -1/0/1, %d an int, %s and
//     %i a const char*, %u a const unsigned short*, %x a const unsigned
//     char* then an int count) and writes each value's literal form into the
//     text at its placeholder's own place (a "%" inside a literal is never
//     taken for one).  An %i argument must be a single identifier (a letter,
//     then letters, digits, "_" and ".", at most 254 characters) that is no
//     keyword, else exc_invalid_parameter_t ("invalid identifier argument")
//     and nothing is changed.  Called at most once per program.
//   - exec(db): runs the program; returns the result table of a SELECT (the
//     caller owns and deletes it) or null.  Every statement is atomic: when
//     it fails, whatever it changed in db is undone, and it is not logged.
//     A statement that is not a SELECT has its text appended to db's
//     statement log (db.log) after it has run; when that append fails the
//     statement is undone as well and the error propagates.  Errors are
//     exceptions (see qdql_interp.cpp for the interpreter's own texts).
//   - Copies are independent; the copy constructor copies the words, both
//     value tables and the text.
//
// Threads: the process-wide lock _lock() serialises compiling, copying,
// destroying and running of every program of the process.  exec's caller
// holds db's lock first (lock order: database, then _lock).  A program
// object itself belongs to one thread at a time.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdgl_value.h"
#include "qdql_token.h"

class qdql_db;
class qdql_row;
class qdql_table_imp;

// Takes the rows of a SELECT's result one at a time as they are found
// (qdql_pgm::exec with a sink).  Called with the database's lock and the
// programs' lock held: it may not run statements.
class qdql_row_sink {
 public:
  virtual ~qdql_row_sink() = default;
  // The result's name ("t" and the process's count of results), once,
  // before its first row; valid for the call.
  virtual void begin(const char* name) = 0;
  // The next row of the result, in the result's order; valid for the call.
  virtual void row(const qdql_row& row) = 0;
};

class qdql_pgm {
 public:
  enum pgm_opcode : uint16_t {
    pgm_end = 0,
    pgm_null = 1,
    pgm_unknown = 2,
    pgm_false = 3,
    pgm_true = 4,
    pgm_literal = 5,
    pgm_identifier = 6,
    pgm_arg = 7,
    pgm_arg_identifier = 8,
    pgm_column_value = 9,
    pgm_is_null = 10,
    pgm_lt = 11,
    pgm_le = 12,
    pgm_gt = 13,
    pgm_ge = 14,
    pgm_eq = 15,
    pgm_ne = 16,
    pgm_and = 17,
    pgm_or = 18,
    pgm_not = 19,
    pgm_table = 20,
    pgm_from = 21,
    pgm_where = 22,
    pgm_distinct = 23,
    pgm_order_asc = 24,
    pgm_order_desc = 25,
    pgm_select_column = 26,
    pgm_select_end = 27,
    pgm_delete_where = 28,
    pgm_update_where = 29,
    pgm_set = 30,
    pgm_update_end = 31,
    pgm_insert = 32,
    pgm_insert_value = 33,
    pgm_create_table = 34,
    pgm_column = 35,
    pgm_column_default = 36,
    pgm_column_initially = 37,
    pgm_column_initially_default = 38,
    pgm_drop_table = 39,
    pgm_commit = 40,
  };

  explicit qdql_pgm(token_stream_of<qdql_token>& stream);
  qdql_pgm(const qdql_pgm& other);
  qdql_pgm& operator=(const qdql_pgm&) = delete;
  ~qdql_pgm();

  // Whether the statement has placeholders.
  bool needs_args() const { return !_args.empty(); }
  void fill_args(va_list& args);
  // Whether the statement is a SELECT (its program holds pgm_from).
  bool is_select() const;
  bool is_ok(qdql_db&) const { return true; }
  void stream_out(qdgl_output& out) const;
  const char* get_str() const { return _str; }

  qdql_table_imp* exec(qdql_db& db) const;
  // The same, but a SELECT whose result holds the rows of one table as
  // they are (one table that is no view, no ORDER BY, DISTINCT or column
  // list) makes no result table: its name and rows go to sink, exactly
  // those the result would hold in its order, and null is returned.  Any
  // other statement runs as exec(db) and gives sink nothing.  When it
  // throws, what sink got is no result.
  qdql_table_imp* exec(qdql_db& db, qdql_row_sink& sink) const;

  // The program words, constants and placeholder values (for tests and
  // diagnostics).
  const std::vector<uint32_t>& program() const { return _program; }
  const std::vector<qdgl_value>& constants() const { return _constants; }
  const std::vector<qdgl_value>& args() const { return _args; }

 private:
  using stream_t = token_stream_of<qdql_token>;
  using token_ptr = std::unique_ptr<qdql_token>;
  class text_echo;

  // exec's body; sink may be null.
  qdql_table_imp* run(qdql_db& db, qdql_row_sink* sink) const;

  // Token reads that note where each placeholder stands in the text.
  token_ptr next(stream_t& ts);
  token_ptr next(stream_t& ts, token_expected_t);
  // Reads a token that must be of the kind, else the syntax error message.
  void expect(stream_t& ts, qdql_token_type kind, const char* message);

  void parse_select(stream_t& ts);
  void parse_insert(stream_t& ts);
  void parse_delete(stream_t& ts);
  void parse_update(stream_t& ts);
  void parse_create(stream_t& ts);
  bool parse_initially(stream_t& ts, const qdql_token& name, const qdql_token& type);
  bool parse_default(stream_t& ts, const qdql_token& name, const qdql_token& type);
  bool parse_column_end(stream_t& ts);
  void parse_drop(stream_t& ts);
  void parse_commit(stream_t& ts);
  void parse_rollback(stream_t& ts);
  void parse_lock(stream_t& ts);
  void parse_chain(stream_t& ts, qdql_token_type op, pgm_opcode code,
                   void (qdql_pgm::*operand)(stream_t&));
  void parse_search_condition(stream_t& ts);
  void parse_boolean_term(stream_t& ts);
  void parse_boolean_factor(stream_t& ts);
  void parse_boolean_primary(stream_t& ts);
  void parse_predicate(stream_t& ts);
  void parse_null_predicate(stream_t& ts);
  void parse_comparison_predicate(stream_t& ts);
  void parse_expression(stream_t& ts);
  void parse_term(stream_t& ts);
  void parse_factor(stream_t& ts);
  void parse_primary(stream_t& ts);
  // Counts one more level of parentheses for the length of a block.
  class nesting;
  void parse_name(stream_t& ts, pgm_opcode code);
  void parse_end_of_program(stream_t& ts);

  void append_identifier(stream_t& ts, const qdql_token& t);
  void append_literal(stream_t& ts, const qdql_token& t);
  void append_identifier_or_literal(stream_t& ts, const qdql_token& t);
  void append_type_kw(stream_t& ts, const qdql_token& t);
  // A DEFAULT or INITIALLY literal: the literal check, then its type
  // against the column's type keyword.
  void check_column_literal(stream_t& ts, const qdql_token& literal, const qdql_token& type);
  void append_it(stream_t& ts, const qdql_token& t);
  void append_opcode(pgm_opcode code, unsigned index = 0);
  static pgm_opcode map_token_type_to_opcode(qdql_token_type type);

  std::vector<uint32_t> _program;
  std::vector<qdgl_value> _args;
  std::vector<qdgl_value> _constants;
  qdgl_ntarray_of<char, 0> _str;
  // Offset in _str of each placeholder's "%", by placeholder number
  // (no_position for a number this statement does not use).
  std::vector<uint32_t> _arg_positions;
  // The text while compiling.
  text_echo* _echo;
  // Parentheses open around the part being compiled.
  unsigned _depth = 0;

  static constexpr uint32_t no_position = 0xFFFFFFFFu;

  // The process-wide lock that serialises compiling, copying, destroying
  // and running; made on first use and never destroyed.
  static qdgl_sync_lock_private& _lock();
  // Numbers the SELECT results of the process (t1, t2, ...); under _lock.
  static unsigned long result_counter;
};
