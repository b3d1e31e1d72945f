// qdql_tkn.h: the shell lexer, a small hand-written lexer beside the SQL
// engine's token factories.
//
// The interactive SQL shell lexes the first word of each input line with it
// to tell what the line is, and the arguments of its own commands; SQL text
// itself goes to the database unchanged.  Unlike the engine's lexer it has
// its own keyword table (88 words, kinds 21 to 108, SELECT is 88), reads
// FALSE, TRUE, UNKNOWN and NULL as constants, and gives each token a
// qdgl_value instead of text.
//
// Reading: qdql_tkn::next fills a caller's token, from the factory's queue
// of pushed-back tokens first (first in, first out), else from the input.
// Kinds whose value is "untouched" (punctuation, keywords, %i, the end)
// leave the caller's token value as it was; read the value only of
// constants, identifiers and placeholders.
//
// Failures: every lexer error goes through throw_exc, whose text is
// "\r\n<text>\r\n[file '<name>' ]line <l> column <c>\r\n" and, except for
// an end-of-input error, "before: <" + up to 80 following characters
// (consumed) + " ...>" or ">" + "\r\n".  End-of-input errors throw
// exc_unexpected_end_of_input_t, invalid tokens exc_invalid_token_t,
// grammar errors (callers' own) exc_invalid_grammar_t.  The factory stays
// usable after an error.
//
// The end of the input ends a number or a placeholder as a delimiter does,
// so "12" alone on a line is the integer 12.
//
// Threads: a factory, its tokens and its input belong to one thread.
#pragma once

#include <stdint.h>

#include <deque>

#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_value.h"

enum qdql_tkn_type : int32_t {
  qdql_tkn_end = 0,
  qdql_tkn_none = 1,
  qdql_tkn_constant = 2,
  qdql_tkn_identifier = 3,
  qdql_tkn_arg = 4,
  qdql_tkn_arg_identifier = 5,
  qdql_tkn_asterisk = 6,
  qdql_tkn_equal = 7,
  qdql_tkn_not_equal = 8,
  qdql_tkn_less = 9,
  qdql_tkn_greater_equal = 10,
  qdql_tkn_greater = 11,
  qdql_tkn_less_equal = 12,
  qdql_tkn_left_paren = 13,
  qdql_tkn_right_paren = 14,
  qdql_tkn_left_brace = 15,
  qdql_tkn_right_brace = 16,
  qdql_tkn_comma = 17,
  qdql_tkn_period = 18,
  qdql_tkn_semicolon = 19,
  qdql_tkn_colon = 20,
  qdql_tkn_keyword_first = 21,
  qdql_tkn_select = 88,
  qdql_tkn_keyword_last = 108,
};

enum qdql_tkn_exc_type : int32_t {
  qdql_tkn_exc_end_of_input = 0,
  qdql_tkn_exc_invalid_token = 1,
  qdql_tkn_exc_invalid_grammar = 2,
};

struct qdql_tkn_keyword {
  const char* word;
  qdql_tkn_type kind;
};
// The 88 keywords, sorted by byte order; entry i has kind 21 + i.
extern const qdql_tkn_keyword qdql_tkn_keywords[88];

class qdql_tkn_factory;

class qdql_tkn {
 public:
  // Kind qdql_tkn_none, the null value.
  qdql_tkn();

  const qdgl_value& value() const { return value_; }
  qdql_tkn_type kind() const { return kind_; }
  void swap(qdql_tkn& other);

  // Reads the next token into this one and returns it.
  qdql_tkn& next(qdql_tkn_factory& f);
  // The same; a token of none of the given kinds goes to throw_exc(token,
  // text).
  qdql_tkn& next(qdql_tkn_factory& f, qdql_tkn_type k1, const char* text);
  qdql_tkn& next(qdql_tkn_factory& f, qdql_tkn_type k1, qdql_tkn_type k2, const char* text);
  qdql_tkn& next(qdql_tkn_factory& f, qdql_tkn_type k1, qdql_tkn_type k2, qdql_tkn_type k3,
                 const char* text);
  qdql_tkn& next(qdql_tkn_factory& f, qdql_tkn_type k1, qdql_tkn_type k2, qdql_tkn_type k3,
                 qdql_tkn_type k4, const char* text);

 private:
  friend class qdql_tkn_factory;
  qdql_tkn& next_of(qdql_tkn_factory& f, const qdql_tkn_type* kinds, int n, const char* text);

  qdgl_value value_;
  qdql_tkn_type kind_;
};

class qdql_tkn_factory {
 public:
  // Counts from line 1, column 1 over in (which must outlive the factory)
  // and turns end-of-input throwing off, so the end reads as character 0.
  explicit qdql_tkn_factory(qdgl_input& in);
  // The same; file is shown in error texts.
  qdql_tkn_factory(qdgl_input& in, const char* file);
  qdql_tkn_factory(const qdql_tkn_factory&) = delete;
  qdql_tkn_factory& operator=(const qdql_tkn_factory&) = delete;

  // Queues t to be read again (after the tokens queued before it); t is
  // left with kind qdql_tkn_none and the null value.
  void push_back(qdql_tkn& t);
  // Reads one token of kind k and discards it (throw_exc on another kind).
  void consume(qdql_tkn_type k, const char* text);
  // Skips white space; true when the input ends there.  The first other
  // character is handed back; queued tokens are not looked at.
  bool empty();
  // The first character that is not white space, consumed (0 at the end).
  char get_non_space_char();
  // The counting input, for callers that read raw characters (file names).
  qdgl_input_counter& input() { return in_; }
  int line() const { return in_.line(); }
  int column() const { return in_.column(); }

  [[noreturn]] void throw_exc(qdql_tkn_exc_type kind, const char* text);
  // End-of-input error for a qdql_tkn_end token, else invalid token.
  [[noreturn]] void throw_exc(const qdql_tkn& t, const char* text);

 private:
  friend class qdql_tkn;
  void init();
  // Lexes one token from the input into t.
  void lex(qdql_tkn& t);
  void lex_word(qdql_tkn& t, char first);
  void lex_number(qdql_tkn& t, char first);
  void lex_string(qdql_tkn& t);
  void lex_placeholder(qdql_tkn& t);
  // Hands back the character after a number or placeholder when it is a
  // delimiter or the end; otherwise the error with that text.
  void expect_delimiter(const char* text);

  qdgl_ntarray_of<char, 0> file_;
  std::deque<qdql_tkn> pending_;
  qdgl_input_counter in_;
};
