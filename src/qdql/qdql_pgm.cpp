// The statement compiler: one SQL statement read from a token stream,
// compiled by recursive descent into postfix operation words, and the
// placeholder values with the rewriting of the statement text.
#include <ctype.h>
#include <string.h>

#include <string>

#include "qdql_pgm.h"

// Collects the characters written to it; the statement text while the
// input echoes into it, and the rewritten text of fill_args.
class qdql_pgm::text_echo : public qdgl_output_imp {
 public:
  // While a statement compiles, next reads the last two characters here to locate a placeholder.
  // The constructor turns the whole string into _str once the parse has succeeded, and fill_args
  // does the same with its own instance.
  std::string text;

 private:
  void really_put_char(char c) override { text += c; }
};

// The lock is created on first use and this function never deletes it, so it does not depend on
// the order in which static objects are built and destroyed. Both constructors take it.
qdgl_sync_lock_private& qdql_pgm::_lock() {
  static qdgl_sync_lock_private* const lock = qdql_new<qdgl_sync_lock_private>();
  return *lock;
}

unsigned long qdql_pgm::result_counter = 0;

namespace {

// A name may be written out or given by a placeholder, so each grammar position that takes a table
// or column name accepts either kind.
bool is_identifier(const qdql_token& t) {
  return t.get_type() == qdql_token_identifier || t.get_type() == qdql_token_arg_identifier;
}

// The two range tests rely on the order of the enumerators: those from literal_int to literal_bin
// and from arg_bool to arg_bin must stay contiguous, with nothing but literals between them. Truth
// values and NULL arrive as keywords and are listed one by one.
bool is_literal(const qdql_token& t) {
  const qdql_token_type k = t.get_type();
  return (k >= qdql_token_literal_int && k <= qdql_token_literal_bin) ||
         (k >= qdql_token_arg_bool && k <= qdql_token_arg_bin) || k == qdql_token_kw_false ||
         k == qdql_token_kw_null || k == qdql_token_kw_true || k == qdql_token_kw_unknown;
}

bool is_type_kw(const qdql_token& t) {
  const qdql_token_type k = t.get_type();
  return k == qdql_token_kw_binary || k == qdql_token_kw_boolean || k == qdql_token_kw_char ||
         k == qdql_token_kw_integer || k == qdql_token_kw_unichar;
}

// A null token means the input has ended. It matches no kind, so callers can test an optional
// token without checking it first.
bool is(const qdql_token* t, qdql_token_type kind) { return t && t->get_type() == kind; }

// The value whose kind tells fill_args what a placeholder takes.
qdgl_value placeholder_marker(cr_value_type type) {
  // A zero-terminated string of 16-bit units. Only the kind of the value made from it matters,
  // since fill_args assigns the real argument over the marker.
  static const unsigned short question[] = {'?', 0};
  switch (type) {
    case cr_value_type_boolean: return qdgl_value(qdgl_bool3_unknown);
    case cr_value_type_integer: return qdgl_value(-1);
    case cr_value_type_char: return qdgl_value("");
    case cr_value_type_unichar: return qdgl_value(question);
    case cr_value_type_binary: return qdgl_value(qdgl_refcounted_vector_of<unsigned char>());
    default: throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
  }
}

// Whether text is one identifier of the dialect that is no keyword.
bool is_plain_identifier(const char* text) {
  const unsigned n = static_cast<unsigned>(strlen(text));
  // The length test comes first, so text[0] is read only for non-empty text. "t1.a_b" passes the
  // character tests; "", "1a" and "a b" do not.
  if (n == 0 || n > qdql_max_token_length || !isalpha(static_cast<unsigned char>(text[0])))
    return false;
  for (unsigned i = 1; i < n; ++i) {
    // The ctype functions are defined only for unsigned char values and EOF, so a negative plain
    // char must be converted before the call.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(isalnum(c) || c == '_' || c == '.')) return false;
  }
  // A keyword has the shape of a name but would be read back as a different token, so a word such
  // as SELECT is refused here.
  return qdql_keyword_kind(text, n) == qdql_token_identifier;
}

}  // namespace

// --- Construction --------------------------------------------------------------

qdql_pgm::qdql_pgm(stream_t& ts) : _echo(nullptr) {
  // Held until the constructor returns or throws, so only one statement in the process compiles at
  // a time.
  qdgl_sync_monitor monitor(_lock());
  text_echo echo;
  qdgl_input& input = ts.get_input();
  // _echo points to a local object and is valid only while this constructor runs. Both ways out
  // reset it and stop the input from echoing before the object dies.
  _echo = &echo;
  input.echo_to(echo);
  try {
    // Input with no token at all throws exc_unexpected_end_of_input_t here, whereas a lone ";" is
    // a valid statement.
    token_ptr first = next(ts, token_expected);
    switch (first->get_type()) {
      case qdql_token_kw_commit: parse_commit(ts); break;
      case qdql_token_kw_create: parse_create(ts); break;
      case qdql_token_kw_delete: parse_delete(ts); break;
      case qdql_token_kw_drop: parse_drop(ts); break;
      case qdql_token_kw_insert: parse_insert(ts); break;
      case qdql_token_kw_lock: parse_lock(ts); break;
      case qdql_token_kw_rollback: parse_rollback(ts); break;
      case qdql_token_kw_select: parse_select(ts); break;
      case qdql_token_kw_update: parse_update(ts); break;
      case qdql_token_semicolon: break;  // the empty statement: no words at all
      default: grammar_throw_fnc(__FILE__, __LINE__, "first token is incorrect", ts);
    }
  } catch (...) {
    // The input outlives this constructor, so it must stop writing to echo before the exception
    // leaves the scope and destroys it.
    input.halt_echo();
    _echo = nullptr;
    throw;
  }
  input.halt_echo();
  _echo = nullptr;
  _str = qdgl_ntarray_of<char, 0>(echo.text.data(), static_cast<unsigned>(echo.text.size()));
}

// The copy takes the argument values and the placeholder positions along with the text, so it can
// be filled independently of the source. _echo starts out null because it belongs to a running
// compile, not to the finished program.
qdql_pgm::qdql_pgm(const qdql_pgm& other)
    : _args(other._args),
      _constants(other._constants),
      _str(other._str),
      _arg_positions(other._arg_positions),
      _echo(nullptr) {
  qdgl_sync_monitor monitor(_lock());
  _program = other._program;
}

// Frees only this program's own storage, which no other program shares, so
// the process-wide lock is not needed here.
qdql_pgm::~qdql_pgm() = default;

// Only parse_select emits pgm_from, and a compiled SELECT names at least one table, so one such
// word identifies the statement. The mask drops the index held in the upper 16 bits.
bool qdql_pgm::is_select() const {
  for (uint32_t w : _program)
    if ((w & 0xFFFFu) == pgm_from) return true;
  return false;
}

void qdql_pgm::stream_out(qdgl_output& out) const { out << static_cast<const char*>(_str); }

// --- Placeholders --------------------------------------------------------------

void qdql_pgm::fill_args(va_list& args) {
  // Work on copies so that a failure leaves the program as it was.
  std::vector<qdgl_value> values = _args;
  // Each value still holds the marker set by append_it, and its kind tells assign what to take
  // from the list. Arguments are consumed in the order of their numbers, and the caller's va_list
  // advances because it is passed by reference.
  for (qdgl_value& v : values) v.assign(args);

  const char* text = _str;
  const size_t length = strlen(text);
  text_echo out;
  // p is the first character of the old text not yet copied. Each round copies up to the
  // placeholder, skips its two characters and appends the value. With "b = %s" and the value it's,
  // at is 4, "b = " is copied, p becomes 6 and the result is b = 'it''s'.
  size_t p = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t at = i < _arg_positions.size() ? _arg_positions[i] : no_position;
    // The copying works only if the placeholders lie in the text in the order of their numbers
    // without overlapping. A number whose position was never recorded, or a position that no
    // longer points at a "%", ends the call before the program is changed.
    if (at == no_position || at < p || at + 2 > length || text[at] != '%')
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: placeholder position");
    out.text.append(text + p, at - p);
    p = at + 2;
    const qdgl_value& v = values[i];
    switch (text[at + 1]) {
      case 's':
        out.text += '\'';
        for (const char* c = v.as_charp(); *c; ++c) {
          // A quote inside the value is doubled, so it reads back as a character of the literal
          // and does not end it.
          if (*c == '\'') out.text += '\'';
          out.text += *c;
        }
        out.text += '\'';
        break;
      case 'i':
        // The name goes into the text as it stands, so it must read back as
        // exactly one name.
        if (!is_plain_identifier(v.as_charp()))
          throw exc_invalid_parameter_t(__FILE__, __LINE__, "invalid identifier argument");
        out.text += v.as_charp();
        break;
      default: v.stream_out(out); break;
    }
  }
  out.text.append(text + p, length - p);
  _str = qdgl_ntarray_of<char, 0>(out.text.data(), static_cast<unsigned>(out.text.size()));
  // The swap comes last because it cannot throw: if building the new text fails, both the old text
  // and the old arguments are still in place. From here on the pgm_arg words index real values
  // instead of markers.
  _args.swap(values);
}

// --- Token reading ---------------------------------------------------------------

qdql_pgm::token_ptr qdql_pgm::next(stream_t& ts) {
  // Null at the end of the input. Tokens handed back with return_token also come through here
  // again, which is why the position below is recorded only once per number.
  token_ptr t(ts.new_token());
  if (t && t->is_arg() && _echo) {
    // A placeholder read fresh from the input has just been echoed: its two
    // characters end the text so far.
    const unsigned n = t->get_arg_number();
    // Numbers skipped by the resize get no_position, so fill_args can tell that their place in the
    // text is unknown.
    if (n >= _arg_positions.size()) _arg_positions.resize(n + 1, no_position);
    const std::string& text = _echo->text;
    // On a second reading of a pushed-back placeholder the text may already have grown past it, so
    // the first position must stand. For text ending in "b = %s" with a size of 6, the recorded
    // position is 4.
    if (_arg_positions[n] == no_position && text.size() >= 2 && text[text.size() - 2] == '%')
      _arg_positions[n] = static_cast<uint32_t>(text.size() - 2);
  }
  return t;
}

// Used wherever the grammar needs another token, so the result is never null and callers may
// dereference it at once.
qdql_pgm::token_ptr qdql_pgm::next(stream_t& ts, token_expected_t) {
  token_ptr t = next(ts);
  if (!t) throw exc_unexpected_end_of_input_t(__FILE__, __LINE__, "exc_unexpected_end_of_input");
  return t;
}

// Consumes the token and emits no word. End of input raises a different exception from a token of
// the wrong kind.
void qdql_pgm::expect(stream_t& ts, qdql_token_type kind, const char* message) {
  token_ptr t = next(ts, token_expected);
  if (t->get_type() != kind) grammar_throw_fnc(__FILE__, __LINE__, message, ts);
}

// --- Statements ------------------------------------------------------------------

void qdql_pgm::parse_select(stream_t& ts) {
  // Words follow the order of the clauses: SELECT a FROM t, u WHERE a = 1 gives a, select_column,
  // t, from, u, from, then the condition and where, select_end and end. Each operand precedes the
  // code that takes it.
  token_ptr t = next(ts, token_expected);
  bool fields = true;
  if (is(t.get(), qdql_token_kw_distinct)) {
    append_opcode(pgm_distinct);
    t = next(ts, token_expected);
    if (is(t.get(), qdql_token_kw_from)) fields = false;  // SELECT DISTINCT FROM t: all columns
  }
  while (fields) {
    if (is(t.get(), qdql_token_asterisk)) {
      t = next(ts, token_expected);
      if (!is(t.get(), qdql_token_kw_from))
        grammar_throw_fnc(__FILE__, __LINE__, "expected 'FROM'", ts);
      // The asterisk leaves no word behind, just like the form without a column list above.
      break;
    }
    append_identifier(ts, *t);
    append_opcode(pgm_select_column);
    t = next(ts, token_expected);
    if (is(t.get(), qdql_token_kw_from)) break;
    if (!is(t.get(), qdql_token_comma))
      grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or 'FROM'", ts);
    t = next(ts, token_expected);
  }

  // The tables.
  for (;;) {
    parse_name(ts, pgm_from);
    // From here on the statement may simply end, so t can be null and the tests below allow for
    // that.
    t = next(ts);
    if (!is(t.get(), qdql_token_comma)) break;
  }
  if (is(t.get(), qdql_token_kw_where)) {
    parse_search_condition(ts);
    append_opcode(pgm_where);
    t = next(ts);
    if (t && !is(t.get(), qdql_token_kw_order) && !is(t.get(), qdql_token_semicolon))
      grammar_throw_fnc(__FILE__, __LINE__, "expected 'ORDER' or end of statement", ts);
  } else if (t && !is(t.get(), qdql_token_kw_order) && !is(t.get(), qdql_token_semicolon)) {
    grammar_throw_fnc(__FILE__, __LINE__, "expected ',', 'WHERE', 'ORDER' or end of statement", ts);
  }
  if (is(t.get(), qdql_token_kw_order)) {
    expect(ts, qdql_token_kw_by, "expected 'BY'");
    for (;;) {
      token_ptr column = next(ts, token_expected);
      append_identifier(ts, *column);
      t = next(ts);
      if (is(t.get(), qdql_token_kw_desc)) {
        append_opcode(pgm_order_desc);
        t = next(ts);
      } else {
        // Ascending is the default, so the code is emitted before looking for ASC, which is merely
        // skipped.
        append_opcode(pgm_order_asc);
        if (is(t.get(), qdql_token_kw_asc)) t = next(ts);
      }
      if (!t || is(t.get(), qdql_token_semicolon)) break;
      if (!is(t.get(), qdql_token_comma))
        grammar_throw_fnc(__FILE__, __LINE__, "expected 'ASC', 'DESC', ',' or end of statement",
                          ts);
    }
  }
  // A ";" read above belongs to the SELECT; the end check looks past it.
  append_opcode(pgm_select_end);
  parse_end_of_program(ts);
}

void qdql_pgm::parse_insert(stream_t& ts) {
  expect(ts, qdql_token_kw_into, "expected 'INTO'");
  parse_name(ts, pgm_table);
  append_opcode(pgm_insert);
  expect(ts, qdql_token_left_paren, "expected '('");
  // The column tokens are kept until their values have been read, because each value is emitted
  // ahead of its column. INSERT INTO t (a, b) VALUES (1, 2) gives t, table, insert, 1, a,
  // insert_value, 2, b, insert_value, end.
  std::vector<token_ptr> columns;
  for (;;) {
    columns.push_back(next(ts, token_expected));
    token_ptr t = next(ts, token_expected);
    if (is(t.get(), qdql_token_right_paren)) break;
    if (!is(t.get(), qdql_token_comma))
      grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or ')'", ts);
  }
  expect(ts, qdql_token_kw_values, "expected 'VALUES'");
  expect(ts, qdql_token_left_paren, "expected '('");
  for (size_t i = 0;; ++i) {
    token_ptr value = next(ts, token_expected);
    // Must come before columns[i] is used below. Together with the test after ")" it ensures that
    // there are exactly as many values as columns.
    if (i >= columns.size()) grammar_throw_fnc(__FILE__, __LINE__, "expected fewer values", ts);
    append_literal(ts, *value);
    append_identifier(ts, *columns[i]);
    append_opcode(pgm_insert_value);
    token_ptr t = next(ts, token_expected);
    if (is(t.get(), qdql_token_right_paren)) {
      if (i + 1 < columns.size()) grammar_throw_fnc(__FILE__, __LINE__, "expected more values", ts);
      break;
    }
    if (!is(t.get(), qdql_token_comma))
      grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or ')'", ts);
  }
  parse_end_of_program(ts);
}

void qdql_pgm::parse_delete(stream_t& ts) {
  expect(ts, qdql_token_kw_from, "expected 'FROM'");
  parse_name(ts, pgm_table);
  expect(ts, qdql_token_kw_where, "expected 'WHERE'");
  parse_search_condition(ts);
  append_opcode(pgm_delete_where);
  parse_end_of_program(ts);
}

void qdql_pgm::parse_update(stream_t& ts) {
  parse_name(ts, pgm_table);
  expect(ts, qdql_token_kw_set, "expected 'SET'");
  // The assignments are held back because the program needs the condition first. UPDATE t SET a =
  // 1 WHERE b = 2 gives t, table, b, column_value, 2, eq, update_where, 1, a, set, update_end,
  // end. Placeholders in SET keep their own numbers, so emitting them late does not change which
  // argument they take.
  std::vector<std::pair<token_ptr, token_ptr>> assignments;  // column, value
  for (;;) {
    token_ptr column = next(ts, token_expected);
    expect(ts, qdql_token_equal, "expected '='");
    token_ptr value = next(ts, token_expected);
    assignments.emplace_back(std::move(column), std::move(value));
    token_ptr t = next(ts, token_expected);
    if (is(t.get(), qdql_token_kw_where)) break;
    if (!is(t.get(), qdql_token_comma))
      grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or 'WHERE'", ts);
  }
  parse_search_condition(ts);
  append_opcode(pgm_update_where);
  for (auto& [column, value] : assignments) {
    append_literal(ts, *value);
    append_identifier(ts, *column);
    append_opcode(pgm_set);
  }
  append_opcode(pgm_update_end);
  parse_end_of_program(ts);
}

void qdql_pgm::parse_create(stream_t& ts) {
  expect(ts, qdql_token_kw_table, "expected 'TABLE'");
  parse_name(ts, pgm_create_table);
  expect(ts, qdql_token_left_paren, "expected '('");
  bool more = true;
  while (more) {
    token_ptr column = next(ts, token_expected);
    append_identifier(ts, *column);
    token_ptr type = next(ts, token_expected);
    // The type goes into the program as an integer constant, between the column's name and any
    // literals of its clauses. The column code that closes the group tells which literals precede
    // it.
    append_type_kw(ts, *type);
    token_ptr t = next(ts, token_expected);
    switch (t->get_type()) {
      case qdql_token_comma:
      case qdql_token_right_paren:
        append_opcode(pgm_column);
        more = t->get_type() == qdql_token_comma;
        break;
      case qdql_token_kw_initially: more = parse_initially(ts, *column, *type); break;
      case qdql_token_kw_default: more = parse_default(ts, *column, *type); break;
      default:
        grammar_throw_fnc(__FILE__, __LINE__, "expected ',', ')' or 'DEFAULT' or 'INITIALLY'", ts);
    }
  }
  parse_end_of_program(ts);
}

// After INITIALLY: the initial literal, then "," or ")", or DEFAULT and the
// default literal.  Returns whether a "," followed.
bool qdql_pgm::parse_initially(stream_t& ts, const qdql_token& name, const qdql_token& type) {
  token_ptr initial = next(ts, token_expected);
  check_column_literal(ts, *initial, type);
  append_literal(ts, *initial);
  token_ptr t = next(ts, token_expected);
  if (is(t.get(), qdql_token_comma) || is(t.get(), qdql_token_right_paren)) {
    append_opcode(pgm_column_initially);
    return t->get_type() == qdql_token_comma;
  }
  if (!is(t.get(), qdql_token_kw_default))
    grammar_throw_fnc(__FILE__, __LINE__, "expected ',', ')' or 'DEFAULT'", ts);
  token_ptr def = next(ts, token_expected);
  check_column_literal(ts, *def, type);
  append_literal(ts, *def);
  append_opcode(pgm_column_initially_default);
  return parse_column_end(ts);
}

// After DEFAULT: the default literal, then "," or ")", or INITIALLY and the
// initial literal (which the program holds before the default).
bool qdql_pgm::parse_default(stream_t& ts, const qdql_token& name, const qdql_token& type) {
  // The default is checked now but not emitted until the next token is known: if INITIALLY
  // follows, the initial literal must go first. DEFAULT 5 INITIALLY 1 therefore gives 1, 5,
  // column_initially_default, the same words as INITIALLY 1 DEFAULT 5.
  token_ptr def = next(ts, token_expected);
  check_column_literal(ts, *def, type);
  token_ptr t = next(ts, token_expected);
  if (is(t.get(), qdql_token_comma) || is(t.get(), qdql_token_right_paren)) {
    append_literal(ts, *def);
    append_opcode(pgm_column_default);
    return t->get_type() == qdql_token_comma;
  }
  if (!is(t.get(), qdql_token_kw_initially))
    grammar_throw_fnc(__FILE__, __LINE__, "expected ',', ')' or 'INITIALLY'", ts);
  token_ptr initial = next(ts, token_expected);
  check_column_literal(ts, *initial, type);
  append_literal(ts, *initial);
  append_literal(ts, *def);
  append_opcode(pgm_column_initially_default);
  return parse_column_end(ts);
}

// The "," (true) or ")" (false) after a column with both clauses.
bool qdql_pgm::parse_column_end(stream_t& ts) {
  token_ptr t = next(ts, token_expected);
  if (!is(t.get(), qdql_token_comma) && !is(t.get(), qdql_token_right_paren))
    grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or ')'", ts);
  return t->get_type() == qdql_token_comma;
}

void qdql_pgm::parse_drop(stream_t& ts) {
  expect(ts, qdql_token_kw_table, "expected 'TABLE'");
  parse_name(ts, pgm_drop_table);
  parse_end_of_program(ts);
}

void qdql_pgm::parse_commit(stream_t& ts) {
  // COMMIT takes exactly three literals with no commas between them; append_literal accepts any
  // kind, placeholders included.
  for (int i = 0; i < 3; ++i) {
    token_ptr literal = next(ts, token_expected);
    append_literal(ts, *literal);
  }
  append_opcode(pgm_commit);
  parse_end_of_program(ts);
}

void qdql_pgm::parse_rollback(stream_t&) {
  throw exc_not_implemented_t(__FILE__, __LINE__, "exc_not_implemented");
}

void qdql_pgm::parse_lock(stream_t&) {
  throw exc_not_implemented_t(__FILE__, __LINE__, "exc_not_implemented");
}

// A table or column name, then the code that takes it.
void qdql_pgm::parse_name(stream_t& ts, pgm_opcode code) {
  token_ptr name = next(ts, token_expected);
  append_identifier(ts, *name);
  append_opcode(code);
}

void qdql_pgm::parse_end_of_program(stream_t& ts) {
  token_ptr t = next(ts);
  if (t && t->get_type() != qdql_token_semicolon)
    grammar_throw_fnc(__FILE__, __LINE__, "expected ';'", ts);
  append_opcode(pgm_end);
}

// --- Conditions ------------------------------------------------------------------

class qdql_pgm::nesting {
 public:
  nesting(qdql_pgm& pgm, stream_t& ts) : pgm_(pgm) {
    // The test precedes the increment: if it throws, the destructor does not run and the count
    // stays right. Parentheses in conditions and in expressions share this one count, which bounds
    // the recursion of the parser.
    if (pgm_._depth >= qdql_max_nesting)
      grammar_throw_fnc(__FILE__, __LINE__, "statement nested too deeply", ts);
    ++pgm_._depth;
  }
  nesting(const nesting&) = delete;
  nesting& operator=(const nesting&) = delete;
  ~nesting() { --pgm_._depth; }

 private:
  qdql_pgm& pgm_;
};

// operand {op operand}, each further operand followed by the code; the
// token that ends the chain is pushed back.
void qdql_pgm::parse_chain(stream_t& ts, qdql_token_type op, pgm_opcode code,
                           void (qdql_pgm::*operand)(stream_t&)) {
  (this->*operand)(ts);
  // Emitting the code after each further operand makes the chain group to the left: a OR b OR c
  // becomes a, b, or, c, or.
  for (;;) {
    token_ptr t = next(ts);
    if (!is(t.get(), op)) {
      // The token that ends the chain belongs to the caller, for example ")" or ORDER. release
      // gives up ownership, so the stream holds the token from then on.
      if (t) ts.return_token(*t.release());
      return;
    }
    (this->*operand)(ts);
    append_opcode(code);
  }
}

void qdql_pgm::parse_search_condition(stream_t& ts) {
  parse_chain(ts, qdql_token_kw_or, pgm_or, &qdql_pgm::parse_boolean_term);
}

void qdql_pgm::parse_boolean_term(stream_t& ts) {
  parse_chain(ts, qdql_token_kw_and, pgm_and, &qdql_pgm::parse_boolean_factor);
}

void qdql_pgm::parse_boolean_factor(stream_t& ts) {
  token_ptr t = next(ts, token_expected);
  if (is(t.get(), qdql_token_kw_not)) {
    // NOT binds to the next primary only, so NOT a = 1 AND b = 2 negates just the first
    // comparison. A second NOT directly after the first is not accepted.
    parse_boolean_primary(ts);
    append_opcode(pgm_not);
    return;
  }
  ts.return_token(*t.release());
  parse_boolean_primary(ts);
}

void qdql_pgm::parse_boolean_primary(stream_t& ts) {
  token_ptr t = next(ts, token_expected);
  // A "(" at this point opens a whole condition, so a parenthesised operand is possible only to
  // the right of the comparison operator, as in a = (1).
  if (is(t.get(), qdql_token_left_paren)) {
    const nesting level(*this, ts);
    parse_search_condition(ts);
    expect(ts, qdql_token_right_paren, "expected ')'");
    return;
  }
  ts.return_token(*t.release());
  parse_predicate(ts);
}

void qdql_pgm::parse_predicate(stream_t& ts) {
  // Two tokens of look-ahead are needed because both kinds of predicate can begin with a name;
  // only the second token, IS or something else, decides.
  token_ptr first = next(ts, token_expected);
  token_ptr second = next(ts, token_expected);
  const bool null_test = is(second.get(), qdql_token_kw_is);
  // The second token goes back before the first, so that the first is the next one read.
  ts.return_token(*second.release());
  ts.return_token(*first.release());
  if (null_test)
    parse_null_predicate(ts);
  else
    parse_comparison_predicate(ts);
}

void qdql_pgm::parse_null_predicate(stream_t& ts) {
  token_ptr column = next(ts, token_expected);
  append_identifier(ts, *column);
  append_opcode(pgm_column_value);
  expect(ts, qdql_token_kw_is, "expected 'IS'");
  token_ptr t = next(ts, token_expected);
  if (is(t.get(), qdql_token_kw_null)) {
    append_opcode(pgm_is_null);
    return;
  }
  if (!is(t.get(), qdql_token_kw_not))
    grammar_throw_fnc(__FILE__, __LINE__, "expected 'NULL' or 'NOT'", ts);
  expect(ts, qdql_token_kw_null, "expected 'NULL'");
  // There is no separate code for IS NOT NULL: it is the null test followed by a negation.
  append_opcode(pgm_is_null);
  append_opcode(pgm_not);
}

void qdql_pgm::parse_comparison_predicate(stream_t& ts) {
  parse_expression(ts);
  token_ptr op = next(ts, token_expected);
  pgm_opcode code;
  switch (op->get_type()) {
    case qdql_token_equal: code = pgm_eq; break;
    case qdql_token_not_equal: code = pgm_ne; break;
    case qdql_token_less: code = pgm_lt; break;
    case qdql_token_greater_equal: code = pgm_ge; break;
    case qdql_token_greater: code = pgm_gt; break;
    case qdql_token_less_equal: code = pgm_le; break;
    // code has no initial value, so this branch must not fall through to the use below.
    default: grammar_throw_fnc(__FILE__, __LINE__, "expected comparison operator", ts);
  }
  parse_expression(ts);
  // The operator is emitted after both operands: a < 5 gives a, column_value, 5, lt.
  append_opcode(code);
}

void qdql_pgm::parse_expression(stream_t& ts) { parse_term(ts); }
void qdql_pgm::parse_term(stream_t& ts) { parse_factor(ts); }
void qdql_pgm::parse_factor(stream_t& ts) { parse_primary(ts); }

void qdql_pgm::parse_primary(stream_t& ts) {
  token_ptr t = next(ts, token_expected);
  if (is(t.get(), qdql_token_left_paren)) {
    const nesting level(*this, ts);
    parse_expression(ts);
    expect(ts, qdql_token_right_paren, "expected ')'");
    return;
  }
  append_identifier_or_literal(ts, *t);
  // In an expression a name means the column's value in a row, so it needs this extra word; a
  // literal is complete by itself.
  if (is_identifier(*t)) append_opcode(pgm_column_value);
}

// --- Emitters --------------------------------------------------------------------

void qdql_pgm::append_identifier(stream_t& ts, const qdql_token& t) {
  if (!is_identifier(t)) grammar_throw_fnc(__FILE__, __LINE__, "expected identifier", ts);
  append_it(ts, t);
}

void qdql_pgm::append_literal(stream_t& ts, const qdql_token& t) {
  if (!is_literal(t)) grammar_throw_fnc(__FILE__, __LINE__, "expected literal", ts);
  append_it(ts, t);
}

void qdql_pgm::append_identifier_or_literal(stream_t& ts, const qdql_token& t) {
  if (!is_identifier(t) && !is_literal(t))
    grammar_throw_fnc(__FILE__, __LINE__, "expected identifier or literal", ts);
  append_it(ts, t);
}

void qdql_pgm::append_type_kw(stream_t& ts, const qdql_token& t) {
  if (!is_type_kw(t))
    grammar_throw_fnc(__FILE__, __LINE__,
                      "expected 'BOOLEAN', 'INTEGER', 'CHAR', 'UNICHAR' or 'BINARY'", ts);
  append_it(ts, t);
}

void qdql_pgm::check_column_literal(stream_t& ts, const qdql_token& literal,
                                    const qdql_token& type) {
  if (!is_literal(literal)) grammar_throw_fnc(__FILE__, __LINE__, "expected literal", ts);
  // The file keeps DEFAULT and INITIALLY values only of the column's type.
  const cr_value_type column_type = type.get_value_type();
  // NULL fits a column of any type; any other literal, or the type a placeholder stands for, must
  // match the column's type exactly, with no conversion.
  const cr_value_type literal_type = literal.get_value_type();
  if (literal_type != cr_value_type_null && literal_type != column_type)
    grammar_throw_fnc(__FILE__, __LINE__, qdql_type_mismatch_message(column_type), ts);
}

void qdql_pgm::append_opcode(pgm_opcode code, unsigned index) {
  // A word holds the code in its lower 16 bits and an index in the upper 16. Index 3 gives
  // 0x00030000 | code. The callers that pass an index keep it at or below 0xFFFF, otherwise its
  // upper bits would be lost.
  _program.push_back(static_cast<uint32_t>(index) << 16 | code);
}

// Type keywords map to pgm_literal because append_it stores their type as a constant. Operators
// and other keywords are refused: the append functions filter them out before they get here.
qdql_pgm::pgm_opcode qdql_pgm::map_token_type_to_opcode(qdql_token_type type) {
  switch (type) {
    case qdql_token_literal_int:
    case qdql_token_literal_char:
    case qdql_token_literal_uni:
    case qdql_token_literal_bin:
    case qdql_token_kw_binary:
    case qdql_token_kw_boolean:
    case qdql_token_kw_char:
    case qdql_token_kw_integer:
    case qdql_token_kw_unichar: return pgm_literal;
    case qdql_token_identifier: return pgm_identifier;
    case qdql_token_arg_bool:
    case qdql_token_arg_int:
    case qdql_token_arg_char:
    case qdql_token_arg_uni:
    case qdql_token_arg_bin: return pgm_arg;
    case qdql_token_arg_identifier: return pgm_arg_identifier;
    case qdql_token_kw_null: return pgm_null;
    case qdql_token_kw_unknown: return pgm_unknown;
    case qdql_token_kw_false: return pgm_false;
    case qdql_token_kw_true: return pgm_true;
    default: throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
  }
}

void qdql_pgm::append_it(stream_t& ts, const qdql_token& t) {
  const pgm_opcode code = map_token_type_to_opcode(t.get_type());
  if (t.is_arg()) {
    const unsigned n = t.get_arg_number();
    // The index must fit the upper half of a word. Testing it first also keeps n + 1 below from
    // wrapping around.
    if (n > 0xFFFFu) grammar_throw_fnc(__FILE__, __LINE__, "statement too long", ts);
    if (_args.size() < n + 1) _args.resize(n + 1);
    // Until fill_args runs, the slot holds only a marker for the type expected. It is found by the
    // placeholder's number, not by the order of emission.
    _args[n] = placeholder_marker(t.get_value_type());
    append_opcode(code, n);
    return;
  }
  // Relies on the codes from pgm_null to pgm_true being contiguous. These four values are fully
  // described by their code and take no slot among the constants.
  if (code >= pgm_null && code <= pgm_true) {
    append_opcode(code);
    return;
  }
  // The new constant's index is the size before it is added. Equal constants are not merged, so a
  // name used twice takes two slots, and a statement can hold at most 65536.
  const size_t c = _constants.size();
  if (c > 0xFFFFu) grammar_throw_fnc(__FILE__, __LINE__, "statement too long", ts);
  if (is_type_kw(t)) {
    _constants.emplace_back(static_cast<int>(t.get_value_type()));
  } else {
    switch (t.get_value_type()) {
      case cr_value_type_integer:
        // Checked here rather than on reading the token, so the error is raised only for a literal
        // that is actually compiled, and before as_int is called.
        if (t.int_out_of_range())
          grammar_throw_fnc(__FILE__, __LINE__, "integer literal out of range", ts);
        _constants.emplace_back(t.as_int());
        break;
      case cr_value_type_char: _constants.emplace_back(t.get_str()); break;
      case cr_value_type_unichar: _constants.emplace_back(t.as_uni()); break;
      case cr_value_type_binary: _constants.emplace_back(t.as_bin()); break;
      default: grammar_throw_fnc(__FILE__, __LINE__, "expected literal", ts);
    }
  }
  // Emitted only after the constant has been stored, so the index in the word refers to an
  // existing entry.
  append_opcode(code, static_cast<unsigned>(c));
}
