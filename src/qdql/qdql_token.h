// qdql_token.h: the lexer of the configuration database's SQL dialect.
//
// The vocabulary of SQL statements and of database files alike: the token
// kinds and the keyword table, the token factories that each recognise one
// kind of token, the one shared factory chain of the dialect
// (qdql_token_factory), the token stream that skips white space, numbers
// placeholders and takes tokens back, the syntax-error thrower and the
// readers of one literal value (build_value, build_value_of_type).
//
// Who calls it: the statement compiler (qdql_pgm) reads one statement at a
// time from a token stream; the database file reader reads table
// definitions, rows, literals and the statement log through the same
// stream; the daemon client reads replies with it.
//
// Ownership: tokens are made on the heap; whoever receives one from a
// stream or factory owns it and deletes it.  A token given back with
// return_token belongs to the stream again until it is handed out anew.
// Streams keep references to their input and factory, which must outlive
// them.
//
// Failures (all exceptions of the general library):
//   - a character that starts no token, "%" followed by anything but b, d,
//     s, u, x or i, a quote without its closing quote: exc_invalid_token_t
//     ("Invalid token found near: <...>");
//   - an identifier, integer or binary literal longer than
//     qdql_max_token_length characters: exc_invalid_token_t ("token longer
//     than 254 characters near: <...>"), nothing read beyond it;
//   - end of input where a token is required: exc_unexpected_end_of_input_t
//     ("exc_unexpected_end_of_input");
//   - syntax errors of the literal readers, the compiler and the file
//     readers: exc_invalid_grammar_t through grammar_throw_fnc, whose text
//     is "qdql syntax error: " + message + " before: <" + the next input
//     characters (at most 80; " ...>" when cut, else ">");
//   - integer literals outside the signed 32-bit range are refused by
//     build_value and the compiler with the syntax error "integer literal
//     out of range", and by as_int with exc_range_overflow_t;
//   - allocation failures: exc_not_enough_memory_t ("not enough memory").
// A stream stays usable after a failure; characters consumed by an error
// text are gone from its input.
//
// Threads: the shared factory chain is immutable once built (its first
// use is thread-safe) and serves streams on any number of threads at once.
// A stream and its tokens belong to one thread at a time.
#pragma once

#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qdgl_bits.h"
#include "qdgl_bytes.h"
#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_value.h"
#include "qdql_data.h"

// Token kinds; the numbers are part of the file format's vocabulary.
enum qdql_token_type : int32_t {
  qdql_token_literal_int = 1,
  qdql_token_literal_char = 2,
  qdql_token_literal_uni = 3,
  qdql_token_literal_bin = 4,
  qdql_token_identifier = 5,
  qdql_token_arg_bool = 6,         // %b
  qdql_token_arg_int = 7,          // %d
  qdql_token_arg_char = 8,         // %s
  qdql_token_arg_uni = 9,          // %u
  qdql_token_arg_bin = 10,         // %x
  qdql_token_arg_identifier = 11,  // %i
  qdql_token_asterisk = 12,
  qdql_token_equal = 13,
  qdql_token_not_equal = 14,
  qdql_token_less = 15,
  qdql_token_greater_equal = 16,
  qdql_token_greater = 17,
  qdql_token_less_equal = 18,
  qdql_token_left_paren = 19,
  qdql_token_right_paren = 20,
  qdql_token_left_brace = 21,
  qdql_token_right_brace = 22,
  qdql_token_comma = 23,
  qdql_token_period = 24,
  qdql_token_semicolon = 25,
  qdql_token_colon = 26,
  // Keywords: 27 + their position in qdql_keywords.
  qdql_token_kw_add = 27,
  qdql_token_kw_all,
  qdql_token_kw_alter,
  qdql_token_kw_and,
  qdql_token_kw_as,
  qdql_token_kw_asc,
  qdql_token_kw_assertion,
  qdql_token_kw_avg,
  qdql_token_kw_between,
  qdql_token_kw_binary,
  qdql_token_kw_boolean,
  qdql_token_kw_by,
  qdql_token_kw_cascade,
  qdql_token_kw_char,
  qdql_token_kw_check,
  qdql_token_kw_commit,
  qdql_token_kw_committed,
  qdql_token_kw_constraint,
  qdql_token_kw_count,
  qdql_token_kw_create,
  qdql_token_kw_current,
  qdql_token_kw_database,
  qdql_token_kw_default,
  qdql_token_kw_delete,
  qdql_token_kw_desc,
  qdql_token_kw_distinct,
  qdql_token_kw_domain,
  qdql_token_kw_drop,
  qdql_token_kw_exclusive,
  qdql_token_kw_exists,
  qdql_token_kw_extends,
  qdql_token_kw_false,
  qdql_token_kw_foreign,
  qdql_token_kw_from,
  qdql_token_kw_grant,
  qdql_token_kw_group,
  qdql_token_kw_having,
  qdql_token_kw_in,
  qdql_token_kw_index,
  qdql_token_kw_initially,
  qdql_token_kw_insert,
  qdql_token_kw_integer,
  qdql_token_kw_into,
  qdql_token_kw_is,
  qdql_token_kw_isolation,
  qdql_token_kw_key,
  qdql_token_kw_level,
  qdql_token_kw_like,
  qdql_token_kw_lock,
  qdql_token_kw_max,
  qdql_token_kw_min,
  qdql_token_kw_mode,
  qdql_token_kw_module,
  qdql_token_kw_not,
  qdql_token_kw_notify,
  qdql_token_kw_null,
  qdql_token_kw_of,
  qdql_token_kw_on,
  qdql_token_kw_only,
  qdql_token_kw_or,
  qdql_token_kw_order,
  qdql_token_kw_primary,
  qdql_token_kw_public,
  qdql_token_kw_read,
  qdql_token_kw_references,
  qdql_token_kw_repeatable,
  qdql_token_kw_restrict,
  qdql_token_kw_revoke,
  qdql_token_kw_rollback,
  qdql_token_kw_select,
  qdql_token_kw_serializable,
  qdql_token_kw_set,
  qdql_token_kw_share,
  qdql_token_kw_sum,
  qdql_token_kw_table,
  qdql_token_kw_this,
  qdql_token_kw_to,
  qdql_token_kw_transaction,
  qdql_token_kw_true,
  qdql_token_kw_uncommitted,
  qdql_token_kw_unichar,
  qdql_token_kw_union,
  qdql_token_kw_unique,
  qdql_token_kw_unknown,
  qdql_token_kw_update,
  qdql_token_kw_value,
  qdql_token_kw_values,
  qdql_token_kw_view,
  qdql_token_kw_where,
  qdql_token_kw_with,
  qdql_token_kw_work,
  qdql_token_kw_write,  // 118
};

// One entry of the keyword table: the keyword in upper case and its kind.
struct qdql_keyword {
  const char* text;
  qdql_token_type type;
};
// The keyword table, sorted in ascending byte order of the text, and its
// entry count (92).
extern const qdql_keyword qdql_keywords[];
extern const unsigned qdql_keyword_count;

// The longest identifier, integer or binary literal the lexer accepts.
inline constexpr unsigned qdql_max_token_length = 254;
// The marker of a token without a placeholder number.
inline constexpr unsigned qdql_no_arg_number = 0xFFFF;

class qdql_token {
 public:
  qdql_token(qdql_token_type type, const qdgl_ntarray_of<char, 0>& text);
  // A null text gives the empty text.
  qdql_token(qdql_token_type type, const char* text);
  // The first length characters of text.
  qdql_token(qdql_token_type type, const char* text, unsigned length);
  // A placeholder numbered number, with an empty text.
  qdql_token(qdql_token_type type, unsigned number);

  qdql_token_type get_type() const { return _type; }
  const char* get_text() const { return _text; }
  const qdgl_ntarray_of<char, 0>& get_str() const { return _text; }
  // True for the placeholder kinds 6 to 11.
  bool is_arg() const { return _type >= qdql_token_arg_bool && _type <= qdql_token_arg_identifier; }
  void set_arg_number(unsigned number) { _arg_number = number; }
  // The placeholder number; exc_assertion_failed_t
  // ("assertion failed: _arg_number != 0xFFFF") when there is none.
  unsigned get_arg_number() const;

  // The value type of a literal, placeholder or type keyword;
  // exc_invalid_operation_t ("exc_invalid_operation") for other kinds.
  cr_value_type get_value_type() const;
  // True when an integer literal's value lies outside the signed 32-bit
  // range (the kind is not checked).
  bool int_out_of_range() const;
  // The value of an integer literal as strtol reads its text ("+" and "-"
  // alone are 0); exc_assertion_failed_t for another kind, and
  // exc_range_overflow_t for a value beyond 32 bits.
  int as_int() const;
  // The text as UTF-16.
  qdgl_ntarray_of<unsigned short, 0> as_uni() const;
  // The bytes of a binary literal (two hexadecimal digits each, a last odd
  // digit ignored); exc_assertion_failed_t for another kind.
  qdgl_refcounted_vector_of<unsigned char> as_bin() const;

 private:
  qdql_token_type _type;
  qdgl_ntarray_of<char, 0> _text;
  unsigned _arg_number;
};

// Keyword lookup: the token of the keyword that an identifier spells (in
// any case), the identifier itself being deleted; otherwise the identifier
// unchanged.
qdql_token* qdql_keyword_lookup(qdql_token* identifier);
// The kind of the keyword spelled by the length characters at text (any
// case), or qdql_token_identifier when they spell none.
qdql_token_type qdql_keyword_kind(const char* text, unsigned length);

// --- Factories -------------------------------------------------------------

// Throws exc_invalid_token_t with the text "Invalid token found near: <",
// the next characters of the input (at most 80, consumed; " ..." when
// cut) and ">".
[[noreturn]] void qdql_invalid_token_throw(const char* file, int line, qdgl_input& input);
// Appends the next characters of the input (at most 80, consumed), then
// " ...>" when the limit cut them, else ">": the context of error texts.
void qdql_append_input_context(qdgl_input& input, std::string& text);
// Throws exc_invalid_token_t for a token that exceeds its length limit,
// quoting its first characters.
[[noreturn]] void qdql_token_too_long(const char* file, int line, const char* start);

// A new T; an allocation failure throws exc_not_enough_memory_t.
template <class T, class... A>
T* qdql_new(A&&... args) {
  T* p = new (std::nothrow) T(static_cast<A&&>(args)...);
  if (!p) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return p;
}

// A recogniser of tokens.  new_token returns a new token, or null when the
// next character does not begin a token of its kind; then it leaves the
// input as it found it.  start is called by each stream's constructor.
template <class T>
class token_factory_of {
 public:
  virtual ~token_factory_of() = default;
  virtual T* new_token(qdgl_input& input) = 0;
  virtual void start() {}
};

// Two factories asked in turn.  Built from 2 to 7 factories: the first plus
// a chain of the others (the inner links are owned by the chain).
template <class T>
class token_factory_chain_of : public token_factory_of<T> {
 public:
  token_factory_chain_of(token_factory_of<T>& first, token_factory_of<T>& second)
      : _first(first), _second(second) {}
  template <class... More>
  requires(sizeof...(More) >= 1 && sizeof...(More) <= 5)
      token_factory_chain_of(token_factory_of<T>& first, token_factory_of<T>& second, More&... more)
      : _first(first),
        _inner(qdql_new<token_factory_chain_of<T>>(second, more...)),
        _second(*_inner) {}

  T* new_token(qdgl_input& input) override {
    T* t = _first.new_token(input);
    return t ? t : _second.new_token(input);
  }
  void start() override {
    _first.start();
    _second.start();
  }

 private:
  token_factory_of<T>& _first;
  std::unique_ptr<token_factory_chain_of<T>> _inner;
  token_factory_of<T>& _second;
};

// An inner factory whose tokens pass through a function.
template <class T>
class token_factory_filter_of : public token_factory_of<T> {
 public:
  using filter_fnc = T* (*)(T*);
  token_factory_filter_of(token_factory_of<T>& inner, filter_fnc fnc) : _inner(inner), _fnc(fnc) {}
  T* new_token(qdgl_input& input) override {
    T* t = _inner.new_token(input);
    return t ? _fnc(t) : nullptr;
  }
  void start() override { _inner.start(); }

 private:
  token_factory_of<T>& _inner;
  filter_fnc _fnc;
};

// Collects one character of a first set, then every character of a
// following set, into a token of one kind.  A token longer than max_length
// characters (0: no limit) is refused with the invalid-token error.
template <class T, class K>
class token_factory_generic_of : public token_factory_of<T> {
 public:
  token_factory_generic_of(K kind, const char* first, const char* following,
                           unsigned max_length = 0)
      : _kind(kind), _first(first), _following(following), _max_length(max_length) {}
  T* new_token(qdgl_input& input) override;

 private:
  K _kind;
  qdgl_char_set _first;
  qdgl_char_set _following;
  unsigned _max_length;
};

// A literal between quote characters, a doubled quote standing for one.
template <class T, class K>
class token_factory_strings_of : public token_factory_of<T> {
 public:
  token_factory_strings_of(K kind, char quote) : _kind(kind), _quote(quote) {}
  T* new_token(qdgl_input& input) override;

 private:
  K _kind;
  char _quote;
};

// Operators, punctuation and placeholders.
class qdql_token_operator_factory : public token_factory_of<qdql_token> {
 public:
  qdql_token* new_token(qdgl_input& input) override;
};

// The last link of a chain: rejects whatever reaches it with the
// invalid-token error.
template <class T>
class token_factory_error_of : public token_factory_of<T> {
 public:
  T* new_token(qdgl_input& input) override;
};

// The one shared factory chain of the dialect, built on the first call and
// kept for the life of the process.
token_factory_of<qdql_token>& qdql_token_factory();

// --- Token stream ----------------------------------------------------------

// Tag of the new_token form that requires a token.
enum token_expected_t { token_expected };

template <class T>
class token_stream_of;

template <>
class token_stream_of<qdql_token> {
 public:
  // Skips the characters for which isspace holds; turns the input's
  // end-of-input throwing off; calls factory.start().
  token_stream_of(qdgl_input& input, token_factory_of<qdql_token>& factory);
  token_stream_of(qdgl_input& input, token_factory_of<qdql_token>& factory,
                  const qdgl_char_set& skip);
  token_stream_of(const token_stream_of&) = delete;
  token_stream_of& operator=(const token_stream_of&) = delete;
  // Deletes the tokens still pushed back.
  ~token_stream_of();

  // The next token (a pushed-back one first), or null at the end of input.
  // A placeholder read fresh from the input gets the next number.
  qdql_token* new_token();
  // The same; the end of input throws exc_unexpected_end_of_input_t.
  qdql_token* new_token(token_expected_t);
  // Pushes a token back (the stream owns it again).
  void return_token(qdql_token& token);
  qdgl_input& get_input() { return _input; }
  // The unread text that the input holds at once (see qdgl_input::peek_run)
  // when the stream would read it as the dialect's tokens separated by
  // white space, no token being pushed back; else null.  A reader that
  // knows the tokens a text holds may take them from it with skip_text
  // instead of reading them one by one.
  const char* plain_text() { return _returned.empty() && _plain ? _input.peek_run() : nullptr; }
  void skip_text(size_t n) { _input.skip_run(n); }

 private:
  unsigned _arg_counter;
  bool _plain = false;  // the dialect's factory chain, white space skipped
  qdgl_input& _input;
  token_factory_of<qdql_token>& _factory;
  qdgl_char_set _skip;
  std::vector<qdql_token*> _returned;
};

// The deepest nesting of parentheses that a statement (its compiler) or a
// literal array (build_value) may have.  Each level costs a reader a few
// stack frames; this many fit the smallest thread stack of the product
// (qdgl_min_stack_size) with room to spare, so no input can exhaust one.
inline constexpr unsigned qdql_max_nesting = 200;

// Throws the syntax error described at the top of this header; reads (and
// consumes) up to 80 characters of the stream's input for its context.
[[noreturn]] void grammar_throw_fnc(const char* file, int line, const char* message,
                                    token_stream_of<qdql_token>& stream);

// Reads one literal: a char, unichar or binary string, an integer, FALSE,
// TRUE, UNKNOWN (three-valued booleans), NULL or an array "(" ... ")".
// Arrays nest at most qdql_max_nesting deep; one more is the syntax error
// "arrays nested too deeply", before the reader goes any deeper.
qdgl_value build_value(token_stream_of<qdql_token>& stream);
// The same, checked to be of the type (or NULL).
qdgl_value build_value_of_type(cr_value_type type, token_stream_of<qdql_token>& stream);
// The syntax-error message of a literal that is not of the type: "expected
// BOOLEAN value" ... "expected BINARY value", or for a code outside 1 to 5
// "expected BOOLEAN, INTEGER, CHAR, UNICHAR, BINARY type".
const char* qdql_type_mismatch_message(cr_value_type type);

// --- Template members --------------------------------------------------------

template <class T, class K>
T* token_factory_generic_of<T, K>::new_token(qdgl_input& input) {
  char c = input.get_char();
  if (c == 0 || !_first.contains(c)) {
    input.return_char();
    return nullptr;
  }
  // Tokens are short: collect them in a local buffer and move to the heap
  // only for a longer one (binary literals of large values).
  char local[qdql_max_token_length + 1];
  std::vector<char> spill;
  char* buffer = local;
  unsigned n = 0;
  buffer[n++] = c;
  // What the input holds at once is taken in one step, as the loop below
  // would take it; the loop goes on where the input's run ends.
  if (const char* run = input.peek_run()) {
    unsigned k = 0;
    while (run[k] != 0 && _following.contains(run[k]) && n + k < sizeof(local)) {
      if (_max_length && n + k == _max_length) {
        memcpy(buffer + n, run, k);
        input.skip_run(k + 1);  // the character over the limit is read, as below
        qdql_token_too_long(__FILE__, __LINE__, buffer);
      }
      ++k;
    }
    const char stop = run[k];  // the run is gone once skipped
    memcpy(buffer + n, run, k);
    n += k;
    if (k > 0) input.skip_run(k);
    if (stop != 0 && !_following.contains(stop)) return qdql_new<T>(_kind, buffer, n);
  }
  for (;;) {
    c = input.get_char();
    if (c == 0 || !_following.contains(c)) break;
    if (_max_length && n == _max_length) qdql_token_too_long(__FILE__, __LINE__, buffer);
    if (buffer == local && n == sizeof(local)) {
      spill.assign(local, local + n);
      buffer = nullptr;
    }
    if (buffer == local)
      buffer[n++] = c;
    else
      spill.push_back(c), ++n;
  }
  input.return_char();
  return qdql_new<T>(_kind, buffer ? buffer : spill.data(), n);
}

template <class T, class K>
T* token_factory_strings_of<T, K>::new_token(qdgl_input& input) {
  char c = input.get_char();
  if (c != _quote) {
    input.return_char();
    return nullptr;
  }
  // A literal that the input's run holds whole, without a doubled quote,
  // is taken from the run at once.
  if (const char* run = input.peek_run()) {
    const char* end = run;
    while (*end != 0 && *end != _quote) ++end;
    if (*end == _quote && end[1] != 0 && end[1] != _quote) {
      T* t = qdql_new<T>(_kind, run, static_cast<unsigned>(end - run));
      input.skip_run(static_cast<size_t>(end - run) + 1);
      return t;
    }
  }
  std::string text;  // short texts stay in the string itself
  for (;;) {
    c = input.get_char();
    if (c == 0) qdql_invalid_token_throw(__FILE__, __LINE__, input);
    if (c == _quote) {
      c = input.get_char();
      if (c != _quote) {
        input.return_char();
        break;
      }
    }
    text.push_back(c);
  }
  return qdql_new<T>(_kind, text.data(), static_cast<unsigned>(text.size()));
}

template <class T>
T* token_factory_error_of<T>::new_token(qdgl_input& input) {
  qdql_invalid_token_throw(__FILE__, __LINE__, input);
}
