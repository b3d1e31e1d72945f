// The SQL lexer: token kinds and texts, keywords, placeholders, the token
// stream, literal readers and the syntax-error text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_input.h"
#include "qdql_token.h"

namespace {

// Flattens the lexer's tokens into plain records and compares whole lists of them with expected
// ones. lex and lex_error run each text through two kinds of input, so the tests built on them
// also check that both give the same result. The value tests skip the flattening and hand a fresh
// token stream to build_value or build_value_of_type. Failures are compared by text, and a syntax
// error quotes the input not yet read. Each helper makes its own stream, because placeholder
// numbers run on within one.
struct lexed {
  int type;
  std::string text;
  unsigned arg;  // qdql_no_arg_number when none
  bool operator==(const lexed&) const = default;
};

// gtest finds this operator when a comparison fails and prints the tokens readably instead of as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const lexed& t) {
  return os << "{" << t.type << ", \"" << t.text << "\", " << t.arg << "}";
}

constexpr unsigned none = qdql_no_arg_number;

// Every token the input gives.
std::vector<lexed> lex_from(qdgl_input& in) {
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  std::vector<lexed> out;
  // The bound keeps a stream that never reports its end from hanging the test; an input of more
  // than 1000 tokens would be cut without notice.
  for (int i = 0; i < 1000; ++i) {
    // new_token hands over ownership and gives null at the end of input, so each token is freed
    // here once its fields are copied.
    std::unique_ptr<qdql_token> t(ts.new_token());
    if (!t) break;
    // get_arg_number throws for a token without a number, so is_arg has to be asked first.
    const unsigned arg = t->is_arg() ? t->get_arg_number() : none;
    out.push_back({t->get_type(), t->get_text(), arg});
  }
  return out;
}

// Every token of text.  The text is lexed twice: from a string input,
// whose runs the lexer takes at once, and through a counting input, which
// gives one character at a time; both must agree.
std::vector<lexed> lex(const char* text) {
  qdgl_input_str in(text);
  const std::vector<lexed> fast = lex_from(in);
  qdgl_input_str raw(text);
  qdgl_input_counter slow(raw);
  // A mismatch is reported but does not stop the test; the caller still gets the string input's
  // tokens to compare.
  EXPECT_EQ(lex_from(slow), fast) << text;
  return fast;
}

// Catches only E: an exception of another type passes through and fails the test. The marker
// returned when nothing is thrown lets a caller compare strings in both cases.
template <class E>
std::string error_of(qdgl_input& in) {
  try {
    lex_from(in);
  } catch (const E& e) {
    return e.text;
  }
  return "<no exception>";
}

// The text of the exception that lexing the whole of text throws (the same
// from both kinds of input).
template <class E>
std::string lex_error(const char* text) {
  qdgl_input_str in(text);
  const std::string fast = error_of<E>(in);
  qdgl_input_str raw(text);
  qdgl_input_counter slow(raw);
  EXPECT_EQ(error_of<E>(slow), fast) << text;
  return fast;
}

class Lex : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

TEST_F(Lex, KeywordTableIsSortedAndNumbered) {
  // Fatal on a mismatch, because the checks below index the table up to entry 91.
  ASSERT_EQ(qdql_keyword_count, 92u);
  for (unsigned i = 0; i < qdql_keyword_count; ++i) {
    // A keyword's type is its place in the table plus 27, so ADD is 27 and WRITE is 118. Inserting
    // a keyword shifts the type of every later one, and with it the literal numbers in these
    // tests.
    EXPECT_EQ(qdql_keywords[i].type, static_cast<qdql_token_type>(27 + i)) << qdql_keywords[i].text;
    if (i) {
      // Strictly less, so a repeated keyword fails as well as a misplaced one.
      EXPECT_LT(std::string(qdql_keywords[i - 1].text), std::string(qdql_keywords[i].text));
    }
  }
  EXPECT_STREQ(qdql_keywords[0].text, "ADD");
  EXPECT_STREQ(qdql_keywords[91].text, "WRITE");
  // Every keyword is found, in any case.
  for (unsigned i = 0; i < qdql_keyword_count; ++i) {
    std::string lower = qdql_keywords[i].text;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // A keyword token carries its type alone; its text is empty whatever the spelling in the
    // input.
    EXPECT_EQ(lex(lower.c_str()), (std::vector<lexed>{{27 + static_cast<int>(i), "", none}}));
  }
}

TEST_F(Lex, Tokens) {
  struct row {
    const char* input;
    std::vector<lexed> tokens;
  };
  // The longest match wins: Select1 is one identifier, not a keyword and a number. A sign joins
  // only a digit directly after it, so --5 gives a lone - and then -5. Binary digits are lower
  // case, so #ABC ends after # and ABC becomes an identifier. Placeholders are numbered by their
  // order among placeholders: in "%d, %s, %d" the commas do not count and the numbers are 0, 1, 2.
  const std::vector<row> rows = {
      {"select", {{96, "", none}}},
      {"Select", {{96, "", none}}},
      {"SELECT", {{96, "", none}}},
      {"Select1", {{5, "Select1", none}}},
      {"t.col", {{5, "t.col", none}}},
      {"a_b9", {{5, "a_b9", none}}},
      {"1a", {{1, "1", none}, {5, "a", none}}},
      {"<>", {{14, "", none}}},
      {"< >", {{15, "", none}, {17, "", none}}},
      {"<=", {{18, "", none}}},
      {">=", {{16, "", none}}},
      {">", {{17, "", none}}},
      {"<", {{15, "", none}}},
      {"=", {{13, "", none}}},
      {"( ) { } , . ; : *",
       {{19, "", none},
        {20, "", none},
        {21, "", none},
        {22, "", none},
        {23, "", none},
        {24, "", none},
        {25, "", none},
        {26, "", none},
        {12, "", none}}},
      {"-", {{1, "-", none}}},
      {"+", {{1, "+", none}}},
      {"-0", {{1, "-0", none}}},
      {"- 5", {{1, "-", none}, {1, "5", none}}},
      {"--5", {{1, "-", none}, {1, "-5", none}}},
      {"'it''s'", {{2, "it's", none}}},
      {"''", {{2, "", none}}},
      {"'a' 'b'", {{2, "a", none}, {2, "b", none}}},
      {"\"say \"\"hi\"\"\"", {{3, "say \"hi\"", none}}},
      {"#", {{4, "#", none}}},
      {"#abc", {{4, "#abc", none}}},
      {"#ABC", {{4, "#", none}, {5, "ABC", none}}},
      {"%b %d %s %u %x %i",
       {{6, "", 0}, {7, "", 1}, {8, "", 2}, {9, "", 3}, {10, "", 4}, {11, "", 5}}},
      {"%d, %s, %d", {{7, "", 0}, {23, "", none}, {8, "", 1}, {23, "", none}, {7, "", 2}}},
      {" \t\r\n\v\f a \r\n", {{5, "a", none}}},
      {"", {}},
      {"   \r\n ", {}},
  };
  for (const row& r : rows) EXPECT_EQ(lex(r.input), r.tokens) << "input: " << r.input;
}

TEST_F(Lex, InvalidTokens) {
  struct row {
    const char* input;
    const char* text;
  };
  // The quoted context starts where reading stopped. Blanks before the bad character are gone, as
  // in <$b>; a % is already taken, as in <q rest>; an unclosed string has been read to the end in
  // search of its quote, which leaves <>.
  const row rows[] = {
      {"_a", "Invalid token found near: <_a>"},
      {"a $b", "Invalid token found near: <$b>"},
      {"?", "Invalid token found near: <?>"},
      {"!x", "Invalid token found near: <!x>"},
      {"&", "Invalid token found near: <&>"},
      {"[1]", "Invalid token found near: <[1]>"},
      {"%q rest", "Invalid token found near: <q rest>"},
      {"%", "Invalid token found near: <>"},
      {"'abc", "Invalid token found near: <>"},
      {"\"abc", "Invalid token found near: <>"},
  };
  for (const row& r : rows) EXPECT_EQ(lex_error<exc_invalid_token_t>(r.input), r.text) << r.input;
  // The context is cut at 80 characters.
  const std::string long_text = "$" + std::string(100, 'x');
  // The $ is the first of the 80 characters, so 79 of the 100 x remain and " ..." marks the cut.
  EXPECT_EQ(lex_error<exc_invalid_token_t>(long_text.c_str()),
            "Invalid token found near: <$" + std::string(79, 'x') + " ...>");
}

TEST_F(Lex, LongTokens) {
  // Identifiers and integers are limited to 254 characters; longer ones are
  // refused, never written past the lexer's buffer.
  const std::string ident254 = "a" + std::string(253, 'b');
  // One a and 253 b make exactly 254 characters, the longest identifier accepted.
  EXPECT_EQ(lex(ident254.c_str()), (std::vector<lexed>{{5, ident254, none}}));
  const std::string ident255 = ident254 + "c";
  // Here the context is the start of the token itself, its first 60 characters, and not the input
  // after it.
  EXPECT_EQ(lex_error<exc_invalid_token_t>((ident255 + " x").c_str()),
            "token longer than 254 characters near: <" + ident255.substr(0, 60) + " ...>");
  const std::string ident1000 = std::string(1000, 'z');
  // The fixed part of the message up to < has 40 characters; the 41st shows that the context
  // begins with the token.
  EXPECT_EQ(lex_error<exc_invalid_token_t>(ident1000.c_str()).substr(0, 41),
            "token longer than 254 characters near: <z");
  const std::string digits(300, '7');
  EXPECT_NE(lex_error<exc_invalid_token_t>(digits.c_str()), "<no exception>");

  // Binary literals carry stored values and take any length.
  std::string bin = "#";
  for (int i = 0; i < 600; ++i) bin += "0123456789abcdef"[i % 16];
  const auto tokens = lex(bin.c_str());
  // Fatal, since the next check reads tokens[0].
  ASSERT_EQ(tokens.size(), 1u);
  // The text keeps its leading #, 601 characters in all, whereas a string token loses its quotes.
  EXPECT_EQ(tokens[0].text, bin);

  // Char strings are not limited either.
  const std::string str = "'" + std::string(5000, 's') + "'";
  EXPECT_EQ(lex(str.c_str()), (std::vector<lexed>{{2, std::string(5000, 's'), none}}));
}

TEST_F(Lex, TokenValues) {
  struct row {
    const char* text;
    int value;
  };
  // These tokens are built directly from a kind and a text, without the lexer. A sign with no
  // digits reads as 0. The lowest int is written as -2147483647 - 1 because 2147483648 alone does
  // not fit an int.
  const row rows[] = {{"0", 0},
                      {"-", 0},
                      {"+", 0},
                      {"-0", 0},
                      {"+17", 17},
                      {"-17", -17},
                      {"2147483647", 2147483647},
                      {"-2147483648", -2147483647 - 1},
                      {"007", 7}};
  for (const row& r : rows)
    EXPECT_EQ(qdql_token(qdql_token_literal_int, r.text).as_int(), r.value) << r.text;

  // One past each end of the int range, and a number too large for 64 bits as well, so a reader
  // that merely widens its sum would still be caught.
  for (const char* big : {"2147483648", "-2147483649", "99999999999999999999"}) {
    qdql_token t(qdql_token_literal_int, big);
    EXPECT_TRUE(t.int_out_of_range()) << big;
    EXPECT_THROW(t.as_int(), exc_range_overflow_t) << big;
  }
  try {
    qdql_token(qdql_token_identifier, "x").as_int();
    // Reached only if as_int returned; FAIL then ends the whole test, not just this block.
    FAIL();
  } catch (const exc_assertion_failed_t& e) {
    // The message holds the source text of the asserted condition, so rewording that condition or
    // renaming _type changes what is expected here.
    EXPECT_STREQ(e.text, "assertion failed: _type == qdql_token_literal_int");
  }

  const auto bytes = qdql_token(qdql_token_literal_bin, "#ab01F").as_bin();
  ASSERT_EQ(bytes.length(), 2u);  // the odd last digit is ignored
  EXPECT_EQ(bytes[0], 0xab);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(qdql_token(qdql_token_literal_bin, "#").as_bin().length(), 0u);
  try {
    qdql_token(qdql_token_literal_int, "1").as_bin();
    FAIL();
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: _type == qdql_token_literal_bin");
  }

  // The text is UTF-8 and the result 16-bit units: c3 a9 gives (3 << 6) + 0x29 = 0xe9, so three
  // bytes become two units and a closing zero.
  const auto uni = qdql_token(qdql_token_literal_uni, "a\xc3\xa9").as_uni();
  const unsigned short* u = uni;
  EXPECT_EQ(u[0], 'a');
  EXPECT_EQ(u[1], 0xe9);
  EXPECT_EQ(u[2], 0);

  try {
    qdql_token(qdql_token_literal_int, "1").get_arg_number();
    FAIL();
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: _arg_number != 0xFFFF");
  }
}

TEST_F(Lex, ValueTypes) {
  struct row {
    qdql_token_type kind;
    cr_value_type type;
  };
  const row rows[] = {
      {qdql_token_literal_int, cr_value_type_integer},
      {qdql_token_arg_int, cr_value_type_integer},
      {qdql_token_kw_integer, cr_value_type_integer},
      {qdql_token_literal_char, cr_value_type_char},
      {qdql_token_identifier, cr_value_type_char},
      {qdql_token_arg_char, cr_value_type_char},
      {qdql_token_arg_identifier, cr_value_type_char},
      {qdql_token_kw_char, cr_value_type_char},
      {qdql_token_literal_uni, cr_value_type_unichar},
      {qdql_token_arg_uni, cr_value_type_unichar},
      {qdql_token_kw_unichar, cr_value_type_unichar},
      {qdql_token_literal_bin, cr_value_type_binary},
      {qdql_token_arg_bin, cr_value_type_binary},
      {qdql_token_kw_binary, cr_value_type_binary},
      {qdql_token_arg_bool, cr_value_type_boolean},
      {qdql_token_kw_boolean, cr_value_type_boolean},
      {qdql_token_kw_false, cr_value_type_boolean},
      {qdql_token_kw_true, cr_value_type_boolean},
      {qdql_token_kw_unknown, cr_value_type_boolean},
      {qdql_token_kw_null, cr_value_type_null},
  };
  // The text is empty for every kind, so the value type must come from the kind alone.
  for (const row& r : rows) EXPECT_EQ(qdql_token(r.kind, "").get_value_type(), r.type) << r.kind;
  for (qdql_token_type k : {qdql_token_comma, qdql_token_kw_select, qdql_token_asterisk}) {
    try {
      qdql_token(k, "").get_value_type();
      FAIL() << k;
    } catch (const exc_invalid_operation_t& e) {
      EXPECT_STREQ(e.text, "exc_invalid_operation");
    }
  }
}

TEST_F(Lex, StreamPushBackAndNumbering) {
  qdgl_input_str in("%d %s");
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_token* a = ts.new_token();
  EXPECT_EQ(a->get_arg_number(), 0u);
  // The stream owns the token again from here until it gives it out; deleting it meanwhile would
  // free it twice.
  ts.return_token(*a);
  qdql_token* again = ts.new_token();
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->get_arg_number(), 0u);  // a pushed-back placeholder keeps its number
  // Frees a as well, since both names point to the same token.
  delete again;
  std::unique_ptr<qdql_token> b(ts.new_token());
  EXPECT_EQ(b->get_arg_number(), 1u);
  EXPECT_EQ(ts.new_token(), nullptr);
  // Asking again after the end keeps giving null; only the token_expected form below turns the end
  // into an exception.
  EXPECT_EQ(ts.new_token(), nullptr);
  try {
    ts.new_token(token_expected);
    FAIL();
  } catch (const exc_unexpected_end_of_input_t& e) {
    EXPECT_STREQ(e.text, "exc_unexpected_end_of_input");
    EXPECT_EQ(e.code, 0x2003000Bu);
  }
  // A second stream numbers from 0 again; a token left pushed back is freed
  // by the stream.
  qdgl_input_str in2("%x");
  token_stream_of<qdql_token> ts2(in2, qdql_token_factory());
  qdql_token* c = ts2.new_token();
  EXPECT_EQ(c->get_arg_number(), 0u);
  ts2.return_token(*c);
}

// Reads one value from the start of text and does not look at what follows it. Exceptions pass to
// the caller.
qdgl_value value_of(const char* text) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  return build_value(ts);
}

// A negative type selects build_value; any other is cast to cr_value_type for build_value_of_type.
// The value itself is dropped, as only the failure text matters.
template <class E>
std::string value_error(const char* text, int type = -1) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  try {
    if (type < 0)
      build_value(ts);
    else
      build_value_of_type(static_cast<cr_value_type>(type), ts);
  } catch (const E& e) {
    return e.text;
  }
  return "<no exception>";
}

TEST_F(Lex, BuildValue) {
  EXPECT_TRUE(value_of("NULL").is_null());
  EXPECT_EQ(value_of("42").as_int(), 42);
  EXPECT_EQ(value_of("-7").as_int(), -7);
  EXPECT_STREQ(value_of("'it''s'").as_charp(), "it's");
  EXPECT_EQ(value_of("TRUE").as_bool3().code(), 1);
  EXPECT_EQ(value_of("false").as_bool3().code(), 0);
  // The codes are 1 for true, 0 for false and -1 for unknown; unknown is a boolean value and
  // distinct from NULL, as the next check shows.
  EXPECT_EQ(value_of("Unknown").as_bool3().code(), -1);
  EXPECT_FALSE(value_of("unknown").is_null());
  EXPECT_TRUE(value_of("\"u\"").is_uni());
  EXPECT_EQ(value_of("#0aff").as_bin().length(), 2u);

  const qdgl_value empty = value_of("()");
  ASSERT_TRUE(empty.is_value_array());
  EXPECT_EQ(empty.as_value_array().get_size(), 0u);
  const qdgl_value nested = value_of("(1, 'a', (TRUE, NULL))");
  ASSERT_TRUE(nested.is_value_array());
  const qdgl_value_array& a = nested.as_value_array();
  ASSERT_EQ(a.get_size(), 3u);
  EXPECT_EQ(a[0].as_int(), 1);
  EXPECT_STREQ(a[1].as_charp(), "a");
  ASSERT_TRUE(a[2].is_value_array());
  EXPECT_EQ(a[2].as_value_array().get_size(), 2u);
  EXPECT_TRUE(a[2].as_value_array()[1].is_null());

  // The 2 is taken before it is found to be neither ',' nor ')', so only the closing parenthesis
  // is left to quote.
  EXPECT_EQ(value_error<exc_invalid_grammar_t>("(1 2)"),
            "qdql syntax error: expected ',' or ')' before: <)>");
  EXPECT_EQ(
      value_error<exc_invalid_grammar_t>("%d"),
      std::string(
          "qdql syntax error: expected NULL, FALSE, TRUE, UNKNOWN, integer, unichar, binary string "
          "in single quotes or array enclosed in parenthesis before: <>")
          .substr(0, 159));
  // The number is taken whole and then refused, so the context begins with the blank after it.
  EXPECT_EQ(value_error<exc_invalid_grammar_t>("2147483648 x"),
            "qdql syntax error: integer literal out of range before: < x>");
  EXPECT_EQ(value_error<exc_unexpected_end_of_input_t>(""), "exc_unexpected_end_of_input");
  EXPECT_EQ(value_error<exc_unexpected_end_of_input_t>("(1,"), "exc_unexpected_end_of_input");

  // Arrays nest up to the value library's bound, and no deeper.
  const auto nested_arrays = [](unsigned depth) {
    // Depth 2 gives ((1)).
    return std::string(depth, '(') + "1" + std::string(depth, ')');
  };
  EXPECT_TRUE(value_of(nested_arrays(qdql_max_nesting).c_str()).is_value_array());
  // The first 50 characters end with "before", which leaves out the context, different for each
  // depth.
  for (const unsigned depth : {qdql_max_nesting + 1, 1000000u})
    EXPECT_EQ(value_error<exc_invalid_grammar_t>(nested_arrays(depth).c_str()).substr(0, 50),
              "qdql syntax error: arrays nested too deeply before")
        << depth;
}

TEST_F(Lex, BuildValueOfType) {
  struct row {
    // In these rows 1 is boolean, 2 integer, 3 char, 4 unichar and 5 binary. 0 and 6 are refused
    // whatever the value, and the empty context shows that the token was taken before the refusal.
    int type;
    const char* input;
    const char* error;  // null: accepted
  };
  const row rows[] = {
      {2, "NULL", nullptr},
      {2, "17", nullptr},
      {2, "'17'", "qdql syntax error: expected INTEGER value before: <>"},
      {1, "TRUE", nullptr},
      {1, "UNKNOWN", nullptr},
      {1, "1", "qdql syntax error: expected BOOLEAN value before: <>"},
      {3, "'x'", nullptr},
      {3, "\"x\"", "qdql syntax error: expected CHAR value before: <>"},
      {4, "\"x\"", nullptr},
      {4, "'x'", "qdql syntax error: expected UNICHAR value before: <>"},
      {5, "#00", nullptr},
      {5, "NULL", nullptr},
      {5, "0", "qdql syntax error: expected BINARY value before: <>"},
      {0, "NULL",
       "qdql syntax error: expected BOOLEAN, INTEGER, CHAR, UNICHAR, BINARY type before: <>"},
      {6, "1",
       "qdql syntax error: expected BOOLEAN, INTEGER, CHAR, UNICHAR, BINARY type before: <>"},
  };
  for (const row& r : rows)
    EXPECT_EQ(value_error<exc_invalid_grammar_t>(r.input, r.type),
              r.error ? r.error : "<no exception>")
        << r.type << " " << r.input;
}

TEST_F(Lex, GrammarErrorContext) {
  auto error_with_rest = [](const std::string& rest) {
    qdgl_input_str in(rest.c_str());
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    try {
      // No token has been taken from the stream, so the whole of rest is the context.
      grammar_throw_fnc(__FILE__, __LINE__, "m", ts);
    } catch (const exc_invalid_grammar_t& e) {
      EXPECT_EQ(e.code, 0x20030011u);
      return std::string(e.text);
    }
    // Reached only if nothing was thrown; an empty string matches none of the expected texts.
    return std::string();
  };
  EXPECT_EQ(error_with_rest("abc"), "qdql syntax error: m before: <abc>");
  EXPECT_EQ(error_with_rest(""), "qdql syntax error: m before: <>");
  const std::string hundred(100, 'r');
  EXPECT_EQ(error_with_rest(hundred),
            "qdql syntax error: m before: <" + std::string(80, 'r') + " ...>");
  EXPECT_EQ(error_with_rest(std::string(79, 'r')),
            "qdql syntax error: m before: <" + std::string(79, 'r') + ">");
}

TEST_F(Lex, SharedFactoryServesThreads) {
  // One chain for every stream; lexing on several threads at once.
  EXPECT_EQ(&qdql_token_factory(), &qdql_token_factory());
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<int> counts(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&counts, i] {
      for (int n = 0; n < 200; ++n)
        counts[i] += static_cast<int>(lex("select a, b from t where a <> 'x%';").size());
    });
  // Joining comes before the counts are read, and a thread still joinable when destroyed would end
  // the program.
  for (auto& t : threads) t.join();
  // The statement has 11 tokens: select, a, the comma, b, from, t, where, a, <>, the string and
  // the semicolon. The % inside quotes is plain text, not a placeholder.
  for (int c : counts) EXPECT_EQ(c, 200 * 11);
}

}  // namespace
