// The shell lexer: token kinds and values, keywords, constants, errors with
// their position and context, and the queue of pushed-back tokens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdql_tkn.h"

namespace {

// "kind" or "kind:value" with the value as null, b0/b1, unknown, i<n>,
// s'<text>', u<length>, x<length>.
std::string describe(const qdql_tkn& t) {
  std::string s = std::to_string(t.kind());
  // Other kinds leave the token's value as it was, so printing it could show a value from an
  // earlier token.
  if (t.kind() != qdql_tkn_constant && t.kind() != qdql_tkn_identifier && t.kind() != qdql_tkn_arg)
    return s;
  const qdgl_value& v = t.value();
  s += ":";
  if (v.is_null()) return s + "null";
  if (v.is_bool()) return s + (v.as_bool() ? "b1" : "b0");
  // True and false have returned on the line before, so only the third truth value is left here.
  if (v.is_bool3()) return s + "unknown";
  if (v.is_int()) return s + "i" + std::to_string(v.as_int());
  if (v.is_str()) return s + "s'" + v.as_charp() + "'";
  if (v.is_uni()) return s + "u";
  if (v.is_bin()) return s + "x";
  return s + "?";
}

// Every token of text up to the end, or "!" and the exception's class code.
std::vector<std::string> lex(const char* text) {
  qdgl_input_str in(text);
  qdql_tkn_factory f(in);
  std::vector<std::string> out;
  try {
    // The limit keeps a lexer that never reports the end from hanging the test.
    for (int i = 0; i < 100; ++i) {
      qdql_tkn t;
      t.next(f);
      out.push_back(describe(t));
      // The end token is stored before the loop stops, so a list without errors closes with "0".
      if (t.kind() == qdql_tkn_end) break;
    }
  } catch (const exc_t& e) {
    char code[16];
    snprintf(code, sizeof code, "!%08X", static_cast<unsigned>(e.code));
    // Tokens read before the error stay in the list, and the code takes the place of the closing
    // "0".
    out.push_back(code);
  }
  return out;
}

class ShellLexer : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

struct lex_case {
  const char* text;
  std::vector<std::string> tokens;
};

TEST_F(ShellLexer, TokensOfATable) {
  const std::string bad_token = "!20030010", eoi = "!2003000B";
  // Kinds are written as plain numbers, so renumbering them breaks this table. The character that
  // ends a number is not lost: "12," gives the constant and then the comma. A letter there is an
  // error, and "12a" yields no constant at all. 4294967297 is 2^32 + 1 and wraps to 1.
  const lex_case cases[] = {
      {"select", {"88", "0"}},
      {"Select SELECT", {"88", "88", "0"}},
      {"selects", {"3:s'selects'", "0"}},
      {"add write Insert", {"21", "108", "60", "0"}},
      {"t.col_1", {"3:s't.col_1'", "0"}},
      {". 5 ", {"18", "2:i5", "0"}},
      {".5 ", {"18", "2:i5", "0"}},
      {"null unknown false TRUE", {"2:null", "2:unknown", "2:b0", "2:b1", "0"}},
      {"'it''s'", {"2:s'it's'", "0"}},
      {"'a'b", {"2:s'a'", "3:s'b'", "0"}},
      {"''", {"2:s''", "0"}},
      {"'abc", {eoi}},
      {"12,", {"2:i12", "17", "0"}},
      {"12a", {bad_token}},
      {"-7 ", {"2:i-7", "0"}},
      {"+7 ", {"2:i7", "0"}},
      {"- 7", {bad_token}},
      {"+", {bad_token}},
      {"2147483647 -2147483648 ", {"2:i2147483647", "2:i-2147483648", "0"}},
      {"4294967297 ", {"2:i1", "0"}},  // 32-bit arithmetic, no range check
      {"%d ", {"4:i0", "0"}},
      {"%b,%s)%u(%x=", {"4:b0", "17", "4:s''", "14", "4:u", "13", "4:x", "7", "0"}},
      {"%i ", {"5", "0"}},
      {"%q", {bad_token}},
      {"%dx", {bad_token}},
      {"<> <= >= < = > x", {"8", "12", "10", "9", "7", "11", "3:s'x'", "0"}},
      {"*(){},.;:", {"6", "13", "14", "15", "16", "17", "18", "19", "20", "0"}},
      {"\"", {bad_token}},
      {"!", {bad_token}},
      {"_a", {bad_token}},
      {"\xC3\xA9", {bad_token}},
      {"", {"0"}},
      // The end of the input ends a number or placeholder.
      {"12", {"2:i12", "0"}},
      {"%d", {"4:i0", "0"}},
  };
  for (const lex_case& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << "input: " << c.text;
}

TEST_F(ShellLexer, KeywordTableIsSortedWithConsecutiveKinds) {
  // The 88 keywords take kinds 21 to 108 without gaps, so an index gives the kind: SELECT at 67
  // has 21 + 67 = 88. A keyword added in the middle shifts the kinds after it.
  for (int i = 0; i < 88; ++i) {
    EXPECT_EQ(qdql_tkn_keywords[i].kind, 21 + i);
    if (i > 0) {
      // The std::string on the left makes this compare text, not pointers. Strictly less also
      // rules out duplicates.
      EXPECT_LT(std::string(qdql_tkn_keywords[i - 1].word), qdql_tkn_keywords[i].word);
    }
    // Every keyword lexes to its own kind in lower case too.
    std::string lower = qdql_tkn_keywords[i].word;
    // Right only for the letters A to Z; a digit or underscore in a keyword would become another
    // character.
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    EXPECT_EQ(lex(lower.c_str()).front(), std::to_string(21 + i)) << lower;
  }
  EXPECT_STREQ(qdql_tkn_keywords[0].word, "ADD");
  EXPECT_STREQ(qdql_tkn_keywords[67].word, "SELECT");
}

// One token object is reused here. The comma and the keyword set only the kind, so the 7 remains,
// and callers must check the kind before they use the value.
TEST_F(ShellLexer, UntouchedKindsKeepTheCallersValue) {
  qdgl_input_str in("7 , select");
  qdql_tkn_factory f(in);
  qdql_tkn t;
  t.next(f);
  ASSERT_EQ(t.kind(), qdql_tkn_constant);
  t.next(f);
  EXPECT_EQ(t.kind(), qdql_tkn_comma);
  EXPECT_EQ(t.value().as_int(), 7);
  t.next(f);
  EXPECT_EQ(t.kind(), qdql_tkn_select);
  EXPECT_EQ(t.value().as_int(), 7);
}

TEST_F(ShellLexer, PushedBackTokensComeFirstInOrder) {
  qdgl_input_str in("x y");
  qdql_tkn_factory f(in);
  qdql_tkn a, b, t;
  a.next(f);
  b.next(f);
  // Pushing back empties the caller's token to kind none and a null value. The queue is first in,
  // first out, so x must be pushed before y to come out in the input's order.
  f.push_back(a);
  f.push_back(b);
  EXPECT_EQ(a.kind(), qdql_tkn_none);
  EXPECT_TRUE(a.value().is_null());
  EXPECT_EQ(describe(t.next(f)), "3:s'x'");
  EXPECT_EQ(describe(t.next(f)), "3:s'y'");
  EXPECT_EQ(t.next(f).kind(), qdql_tkn_end);
  // Reading past the end is allowed and gives the end token again.
  EXPECT_EQ(t.next(f).kind(), qdql_tkn_end);
  qdql_tkn u;
  u.swap(t);
  EXPECT_EQ(u.kind(), qdql_tkn_end);
  EXPECT_EQ(t.kind(), qdql_tkn_none);
}

TEST_F(ShellLexer, EmptyAndNonSpaceCharacters) {
  {
    qdgl_input_str in(" \t\r\n ");
    qdql_tkn_factory f(in);
    EXPECT_TRUE(f.empty());
  }
  qdgl_input_str in("  ab");
  qdql_tkn_factory f(in);
  // The call skips the spaces but leaves the 'a', which the next read still returns.
  EXPECT_FALSE(f.empty());
  EXPECT_EQ(f.get_non_space_char(), 'a');
  EXPECT_EQ(f.get_non_space_char(), 'b');
  EXPECT_EQ(f.get_non_space_char(), 0);
}

std::string error_text(const char* input, const char* file = nullptr) {
  qdgl_input_str in(input);
  // Held by pointer because the constructor is chosen at run time; the one with a file name puts
  // that name in the error text.
  std::unique_ptr<qdql_tkn_factory> fp(file ? new qdql_tkn_factory(in, file)
                                            : new qdql_tkn_factory(in));
  qdql_tkn_factory& f = *fp;
  try {
    for (int i = 0; i < 100; ++i) {
      qdql_tkn t;
      if (t.next(f).kind() == qdql_tkn_end) break;
    }
  } catch (const exc_t& e) {
    return e.text;
  }
  return "no error";
}

TEST_F(ShellLexer, ErrorTextsShowPositionAndContext) {
  EXPECT_EQ(error_text("ab\n  !0123456789"),
            "\r\nunrecognized token\r\nline 2 column 4\r\nbefore: <0123456789>\r\n");
  const std::string hundred(100, 'z');
  // At most 80 characters of context are shown, and " ..." marks the cut.
  EXPECT_EQ(error_text(("!" + hundred).c_str()),
            "\r\nunrecognized token\r\nline 1 column 2\r\nbefore: <" + std::string(80, 'z') +
                " ...>\r\n");
  // End-of-input errors have no context line.
  EXPECT_EQ(error_text("'abc"),
            "\r\nunterminated string constant (unmatched single quote)\r\nline 1 column 6\r\n");
  EXPECT_EQ(
      error_text("%dx", "db.cfg"),
      "\r\nunrecognized token starting with %\r\nfile 'db.cfg' line 1 column 4\r\nbefore: <>\r\n");
}

TEST_F(ShellLexer, CallersKindsAndTexts) {
  qdgl_input_str in("open 5");
  qdql_tkn_factory f(in);
  qdql_tkn t;
  t.next(f, qdql_tkn_identifier, "expected a command");
  try {
    // Either of the two kinds would be accepted, but the 5 is a constant, so this throws with the
    // caller's text in the message.
    t.next(f, qdql_tkn_identifier, qdql_tkn_comma, "expected filename");
    FAIL();
  } catch (const exc_invalid_token_t& e) {
    EXPECT_NE(std::string(e.text).find("expected filename"), std::string::npos);
  }
  // At the end the same call is an end-of-input error.
  EXPECT_THROW(f.consume(qdql_tkn_identifier, "expected filename"), exc_unexpected_end_of_input_t);
  EXPECT_THROW(f.throw_exc(qdql_tkn_exc_invalid_grammar, "bad"), exc_invalid_grammar_t);
  // 7 is passed as a type outside the known ones, which must raise an exception of its own class.
  EXPECT_THROW(f.throw_exc(static_cast<qdql_tkn_exc_type>(7), "bad"), exc_should_not_execute_t);
  // The factory stays usable after errors.
  EXPECT_EQ(t.next(f).kind(), qdql_tkn_end);
}

}  // namespace
