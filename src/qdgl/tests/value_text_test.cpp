// The text form of values, in the build this program links: the writers of
// both builds, output_length and the compatibility build's reader.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "qdtest.h"
#include "value_examples.h"

namespace {

using qdgl_examples::array_of;
using qdgl_examples::same;
using qdgl_examples::u16;
using bytes = qdgl_refcounted_vector_of<unsigned char>;

// A sink that keeps every character, NUL included.
class string_sink : public qdgl_output_imp {
 public:
  std::string text;

 private:
  void really_put_char(char c) override { text += c; }
};

std::string written(const qdgl_value& v) {
  string_sink out;
  v.stream_out(out);
  return out.text;
}

class ValueTextTest : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

TEST_F(ValueTextTest, OutputLength) {
  const unsigned char two[] = {1, 2};
  struct {
    const char* name;
    qdgl_value v;
    unsigned want;
  } const table[] = {
      {"null", qdgl_value(), 4},
      {"true", qdgl_value(true), 4},
      {"false", qdgl_value(false), 5},
      {"bool3 true", qdgl_value(qdgl_bool3_true), 4},
      {"bool3 unknown", qdgl_value(qdgl_bool3_unknown), 5},
      {"-12", qdgl_value(-12), 3},
      {"0", qdgl_value(0), 1},
      {"min", qdgl_value(-2147483647 - 1), 11},
      {"abc", qdgl_value("abc"), 3},
      {"it's", qdgl_value("it's"), 4},
      {"uni a\"b", qdgl_value(u16(u"a\"b")), 4},
      {"uni e acute", qdgl_value(u16(u"\u00e9")), 2},
      {"uni euro", qdgl_value(u16(u"\u20ac")), 3},
      {"uni pair", qdgl_value(u16(u"\U0001F600")), 4},
      {"uni lone surrogate", qdgl_value(u16(u"\xd800")), 3},
      {"bin", qdgl_value(bytes(two, 2)), 5},
      {"empty bin", qdgl_value(bytes()), 1},
      {"empty array", array_of({}), 2},
      {"(1, 23)", array_of({qdgl_value(1), qdgl_value(23)}), 7},
      {"(1)", array_of({qdgl_value(1)}), 3},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.output_length(), c.want);
  }
}

#if defined(QDGL_BUILD_CORE)
TEST_F(ValueTextTest, DisplayForm) {
  const unsigned char bin[] = {0x01, 0xAB};
  struct {
    const char* name;
    qdgl_value v;
    std::string want;
  } const table[] = {
      {"int", qdgl_value(5), "5"},
      {"negative", qdgl_value(-12), "-12"},
      {"min", qdgl_value(-2147483647 - 1), "-2147483648"},
      {"str", qdgl_value("it's"), "it's"},
      {"uni", qdgl_value(u16(u"ab")), "\"ab\""},
      {"uni quote", qdgl_value(u16(u"a\"b")), "\"a\"\"b\""},
      {"uni e acute", qdgl_value(u16(u"\u00e9")), "\"\xc3\xa9\""},
      {"bin", qdgl_value(bytes(bin, 2)), "#01ab"},
      {"empty bin", qdgl_value(bytes()), "#"},
      {"null", qdgl_value(), "null"},
      {"true", qdgl_value(true), "true"},
      {"false", qdgl_value(false), "false"},
      {"bool3 true", qdgl_value(qdgl_bool3_true), "true"},
      {"bool3 false", qdgl_value(qdgl_bool3_false), "false"},
      {"bool3 unknown", qdgl_value(qdgl_bool3_unknown), "unknown"},
      {"array", array_of({qdgl_value(1), qdgl_value("a")}), "(1, 'a')"},
      {"str in array", array_of({qdgl_value("it's")}), "('it's')"},
      {"empty array", array_of({}), "()"},
      {"nested", array_of({array_of({qdgl_value(1), qdgl_value(2)}), qdgl_value(3)}),
       "((1, 2), 3)"},
      {"mixed", array_of({qdgl_value(), qdgl_value(u16(u"x")), qdgl_value(bytes(bin, 1))}),
       "(null, \"x\", #01)"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.v), c.want);
  }
  // The six values one after another: nothing between them.
  string_sink out;
  for (const qdgl_value& v : {qdgl_value(5), qdgl_value("it's"), qdgl_value(u16(u"ab")),
                              qdgl_value(bytes(bin, 2)), qdgl_value(), qdgl_value(true)})
    out << v;
  EXPECT_EQ(out.text, "5it's\"ab\"#01abnulltrue");
}

TEST_F(ValueTextTest, CoreAppendDoesNotFlatten) {
  qdgl_value_array a;
  a += qdgl_value(0);
  a += array_of({qdgl_value(1), qdgl_value(2)});
  EXPECT_EQ(written(qdgl_value(a)), "(0, (1, 2))");
}

TEST_F(ValueTextTest, OutputLengthMatchesTheDisplayForm) {
  // Exact for every kind except bool3 unknown, uni (two less) and str
  // elements of arrays (two less each).
  const unsigned char bin[] = {0xFF, 0x00, 0x10};
  const qdgl_value values[] = {
      qdgl_value(),
      qdgl_value(true),
      qdgl_value(false),
      qdgl_value(-7),
      qdgl_value(123),
      qdgl_value("text"),
      qdgl_value(bytes(bin, 3)),
      array_of({qdgl_value(1), array_of({qdgl_value(2)}), qdgl_value(false)})};
  for (const qdgl_value& v : values) EXPECT_EQ(v.output_length(), written(v).size()) << written(v);
  EXPECT_EQ(qdgl_value(qdgl_bool3_unknown).output_length() + 2,
            written(qdgl_value(qdgl_bool3_unknown)).size());
  EXPECT_EQ(qdgl_value(u16(u"a\"b")).output_length() + 2, written(qdgl_value(u16(u"a\"b"))).size());
  EXPECT_EQ(array_of({qdgl_value("ab")}).output_length() + 2,
            written(array_of({qdgl_value("ab")})).size());
}
#endif

#if defined(QDGL_BUILD_COMPAT)

// Reads one value from the text of a string input.
qdgl_value read_one(const char* text) {
  qdgl_input_str in(text);
  qdgl_value v;
  in >> v;
  return v;
}

TEST_F(ValueTextTest, WriterForms) {
  for (const auto& e : qdgl_examples::text_examples()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(written(e.written), e.text);
  }
  EXPECT_EQ(written(array_of({array_of({qdgl_value(1), qdgl_value(2)}), qdgl_value(3)})),
            "((1  , 2  )  , 3  )  ");
  string_sink out;
  out << array_of({qdgl_value(1)}).as_value_array();
  EXPECT_EQ(out.text, "(1  ) ");  // the array kind adds the second blank
}

// Byte strings of many lengths, every byte value among them, write two
// lower-case digits per byte, whole or after a batch's other text.
TEST_F(ValueTextTest, ByteStringsWriteEveryByte) {
  std::vector<unsigned char> all(600);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 7 + i / 256);
  const char* const digits = "0123456789abcdef";
  for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 256, 511, 512, 513, 600}) {
    std::string hex = "#";
    for (int i = 0; i < n; ++i) {
      hex += digits[all[i] >> 4];
      hex += digits[all[i] & 15];
    }
    const std::string tail = qdgl_build_compat ? " " : "";
    const qdgl_value v(bytes(all.data(), n));
    EXPECT_EQ(written(v), hex + tail) << n;
    const std::string in_array = written(array_of({qdgl_value(1), v}));
    EXPECT_NE(in_array.find(hex + tail), std::string::npos) << n;
  }
}

TEST_F(ValueTextTest, ExamplesReadBack) {
  for (const auto& e : qdgl_examples::text_examples()) {
    SCOPED_TRACE(e.name);
    const qdgl_value v = read_one(e.text.c_str());
    EXPECT_TRUE(same(v, e.read)) << written(v);
  }
}

TEST_F(ValueTextTest, SequenceReadsBackValueByValue) {
  const unsigned char bin[] = {0x01, 0xAB};
  const qdgl_value values[] = {qdgl_value(5),          qdgl_value("it's"),
                               qdgl_value(u16(u"ab")), qdgl_value(bytes(bin, 2)),
                               qdgl_value(),           qdgl_value(true)};
  string_sink out;
  for (const qdgl_value& v : values) out << v;
  EXPECT_EQ(out.text, "5  'it''s' \"ab\"  #01ab null true ");
  qdgl_input_str in(out.text.c_str());
  for (const qdgl_value& want : values) {
    qdgl_value v(99);
    in >> v;
    EXPECT_TRUE(same(v, want)) << written(v);
  }
  qdgl_value end;
  in >> end;
  EXPECT_TRUE(end.is_null());
  EXPECT_FALSE(end.is_eoi());  // end of line
  EXPECT_EQ(written(end), std::string(1, '\0'));
  EXPECT_FALSE(in.throw_on_eoi(true));  // the reader turned it off
}

TEST_F(ValueTextTest, MarkersWriteAndReadBack) {
  // End of input writes as the INT -1 and comes back as one.
  qdgl_input_str in("\xff");
  qdgl_value eoi;
  in >> eoi;
  ASSERT_TRUE(eoi.is_eoi());
  EXPECT_TRUE(eoi.is_null());
  EXPECT_EQ(eoi.output_length(), 1u);
  EXPECT_EQ(written(eoi), "-1  ");
  EXPECT_TRUE(same(read_one(written(eoi).c_str()), qdgl_value(-1)));
  // A copy of a marker is the same shared object, and it compares unknown.
  const qdgl_value copy(eoi);
  EXPECT_TRUE(copy.is_eoi());
  EXPECT_EQ((copy == qdgl_value(1)).code(), qdgl_bool3_unknown);
  const qdgl_value eol = read_one("");
  EXPECT_TRUE(eol.is_null());
  EXPECT_FALSE(eol.is_eoi());
  EXPECT_EQ(eol.output_length(), 1u);
}

TEST_F(ValueTextTest, ReaderTokens) {
  const unsigned char ab[] = {0xAB}, abcd[] = {0xAB, 0xCD}, one[] = {0x01};
  struct {
    const char* text;
    qdgl_value want;
  } const table[] = {
      {"-0", qdgl_value(0)},
      {"+7", qdgl_value(7)},
      {"007", qdgl_value(7)},
      {"-2147483648", qdgl_value(-2147483647 - 1)},
      {"2147483647", qdgl_value(2147483647)},
      {"00000000000000000001", qdgl_value(1)},
      {"  \t\r\n\v\f42", qdgl_value(42)},
      {"12,", qdgl_value(12)},
      {"12'x'", qdgl_value(12)},
      {"#abc", qdgl_value(bytes(ab, 1))},
      {"#ABCD", qdgl_value(bytes(abcd, 2))},
      {"# ", qdgl_value(bytes())},
      {"#", qdgl_value(bytes())},
      {"true", qdgl_value(true)},
      {"TRUE", qdgl_value(true)},
      {"True", qdgl_value(true)},
      {"fAlSe", qdgl_value(false)},
      {"unknown", qdgl_value(qdgl_bool3_unknown)},
      {"null", qdgl_value()},
      {"Null", qdgl_value()},
      {"NULL", qdgl_value()},
      {"''", qdgl_value("")},
      {"'a''b'", qdgl_value("a'b")},
      {"'multi\nline'", qdgl_value("multi\nline")},
      {"'\xe9\xff'", qdgl_value("\xe9\xff")},
      {"\"\"", qdgl_value(u16(u""))},
      {"\"\xe2\x82\xac\"", qdgl_value(u16(u"\u20ac"))},
      {"\"q\"\"q\"", qdgl_value(u16(u"q\"q"))},
      {"()", array_of({})},
      {"((1, 2), 3)", array_of({qdgl_value(1), qdgl_value(2), qdgl_value(3)})},
      {"(((1)), (), ((2, 3), 4))",
       array_of({qdgl_value(1), qdgl_value(2), qdgl_value(3), qdgl_value(4)})},
      {"(())", array_of({})},
      {"( 1 ,2 )", array_of({qdgl_value(1), qdgl_value(2)})},
      {"(null, 'a', #01)", array_of({qdgl_value(), qdgl_value("a"), qdgl_value(bytes(one, 1))})},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    const qdgl_value v = read_one(c.text);
    EXPECT_TRUE(same(v, c.want)) << written(v);
  }
}

TEST_F(ValueTextTest, NonHexDigitsInAByteStringGiveNoError) {
  const qdgl_value v = read_one("#zz1g");
  ASSERT_TRUE(v.is_bin());
  EXPECT_EQ(v.as_bin().length(), 2u);
}

TEST_F(ValueTextTest, TheTokenAfterAValueStaysForTheNextRead) {
  qdgl_input_str in("12'x'TRUE)");
  qdgl_value a, b, c;
  in >> a >> b >> c;
  EXPECT_EQ(a.as_int(), 12);
  EXPECT_STREQ(b.as_charp(), "x");
  EXPECT_TRUE(c.as_bool());
  EXPECT_EQ(in.get_char(), ')');
}

struct error_case {
  const char* text;
  const char* message;
  bool context;
  std::string context_text;
};

// The exception text the reader builds for a case.
std::string error_text(const error_case& c) {
  std::string t = std::string("\r\n") + c.message + "\r\n";
  if (c.context) t += "before: <" + c.context_text + "\r\n";
  return t;
}

TEST_F(ValueTextTest, ReaderErrors) {
  const std::string hundred(100, 'x');
  const std::string question_100 = "?" + hundred;
  const error_case table[] = {
      {"'abc", "unterminated string constant (unmatched single quote)", false, ""},
      {"\"abc", "unterminated string constant (unmatched single quote)", false, ""},
      {"'", "unterminated string constant (unmatched single quote)", false, ""},
      {"'it''", "unterminated string constant (unmatched single quote)", false, ""},
      {"+x1", "unrecognized value starting with +|-", true, "1>"},
      {"- 1", "unrecognized value starting with +|-", true, "1>"},
      {"12x3 4", "illegal input", true, "3 4>"},
      {"2147483648", "illegal input", true, ">"},
      {"-2147483649", "illegal input", true, ">"},
      {"4294967296", "illegal input", true, ">"},
      {"4294967297", "illegal input", true, ">"},
      {"99999999999 rest", "illegal input", true, "9 rest>"},
      {"+2147483648", "illegal input", true, ">"},
      {")", "unrecognized input", true, ">"},
      {"%a", "unrecognized input", true, "a>"},
      {"{", "unrecognized input", true, ">"},
      {"( )", "unrecognized input", true, ">"},
      {"(1 2)", "unrecognized input", true, ")>"},
      {"(1,", "unrecognized input", true, ">"},
      {"(1, ", "unrecognized input", true, ">"},
      {"(1", "unrecognized input", true, ">"},
      {"(1,)", "unrecognized input", true, ">"},
      {"TRUE.X", "unrecognized keyword", true, ">"},
      {"TRUE_1 z", "unrecognized keyword", true, " z>"},
      {"nothing", "unrecognized keyword", true, ">"},
      {"?ab", "unrecognized value", true, "ab>"},
      {question_100.c_str(), "unrecognized value", true, std::string(80, 'x') + " ...>"},
      {"!", "unrecognized value", true, ">"},
      {"\x80z", "unrecognized value", true, "z>"},
      {"\x01", "unrecognized value", true, ">"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    qdgl_input_str in(c.text);
    qdgl_value v(5);
    try {
      in >> v;
      ADD_FAILURE() << "no exception, read " << written(v);
    } catch (const exc_invalid_token_t& e) {
      EXPECT_TRUE(c.context);
      EXPECT_EQ(e.text, error_text(c));
      EXPECT_EQ(e.code, 0x20030010u);
    } catch (const exc_unexpected_end_of_input_t& e) {
      EXPECT_FALSE(c.context);
      EXPECT_EQ(e.text, error_text(c));
      EXPECT_EQ(e.code, 0x2003000Bu);
    }
    // The target is a valid value afterwards.
    EXPECT_TRUE(v.is_null());
    v = 1;
    EXPECT_EQ(v.as_int(), 1);
  }
}

TEST_F(ValueTextTest, NestingIsBounded) {
  const unsigned depth = qdgl_value_max_depth;
  const std::string deepest = std::string(depth, '(') + "1" + std::string(depth, ')');
  const qdgl_value v = read_one(deepest.c_str());
  EXPECT_TRUE(same(v, array_of({qdgl_value(1)})));
  const std::string too_deep = std::string(depth + 1, '(') + "1" + std::string(depth + 1, ')');
  try {
    read_one(too_deep.c_str());
    FAIL() << "no exception";
  } catch (const exc_invalid_token_t& e) {
    EXPECT_EQ(std::string(e.text),
              "\r\narrays nested too deeply\r\nbefore: <1" + std::string(79, ')') + " ...>\r\n");
  }
  // A long text of openings ends in the error too, never in a crash.
  const std::string openings(1 << 20, '(');
  EXPECT_THROW(read_one(openings.c_str()), exc_invalid_token_t);
}

TEST_F(ValueTextTest, LongArraysAndStringsRead) {
  // Large tokens read in one pass.
  std::string text = "(";
  for (int i = 0; i < 100000; ++i) text += (i ? ", " : "") + std::to_string(i - 50000);
  text += ")";
  const qdgl_value v = read_one(text.c_str());
  ASSERT_EQ(v.as_value_array().get_size(), 100000u);
  EXPECT_EQ(v.as_value_array()[0].as_int(), -50000);
  EXPECT_EQ(v.as_value_array()[99999].as_int(), 49999);
  const std::string big(1 << 20, 'q');
  EXPECT_EQ(read_one(("'" + big + "'").c_str()).as_str().length(), big.size());
  EXPECT_EQ(read_one(("\"" + big + "\"").c_str()).as_uni().length(), big.size());
  EXPECT_EQ(
      read_one(("#" + big.substr(0, 1000) + std::string(1000, 'a')).c_str()).as_bin().length(),
      1000u);
}

int code(qdgl_bool3 b) { return b.code(); }
constexpr int F = qdgl_bool3_false, T = qdgl_bool3_true;

// Read strings of every length around the size that the reader keeps in
// place behave as constructed ones: text, counted string, order, copies
// that outlive the read value, and a release on another thread.
TEST_F(ValueTextTest, ReadStringsOfEveryLengthBehaveAsConstructedOnes) {
  for (unsigned n : {0u, 1u, 7u, 94u, 95u, 96u, 97u, 200u}) {
    const std::string body(n, 'k');
    qdgl_value read = read_one(("'" + body + "''x'").c_str());
    const std::string text = body + "'x";
    const qdgl_value made(text.c_str());
    ASSERT_TRUE(read.is_str()) << n;
    EXPECT_TRUE(read.is_same_type(made)) << n;
    EXPECT_EQ(std::string(read.as_charp()), text) << n;
    EXPECT_EQ(read.output_length(), text.size()) << n;
    EXPECT_EQ(code(read == made), T) << n;
    EXPECT_EQ(code(made == read), T) << n;
    const qdgl_value longer((text + "y").c_str());
    EXPECT_EQ(code(read < longer), T) << n;
    EXPECT_EQ(code(longer < read), F) << n;
    EXPECT_EQ(code(longer > read), T) << n;
    EXPECT_EQ(written(read), written(made)) << n;
    // The counted string, asked for twice, is one and the same.
    const qdgl_ntarray_of<char, 0>& counted = read.as_str();
    EXPECT_EQ(&counted, &read.as_str()) << n;
    EXPECT_EQ(counted.length(), text.size()) << n;
    qdgl_value copy(read);
    read = 5;
    EXPECT_EQ(std::string(copy.as_charp()), text) << n;
    qdgl_value_array a;
    a += read_one(("'" + body + "'").c_str());
    std::thread([&a] { a = qdgl_value_array(); }).join();
    EXPECT_EQ(a.get_size(), 0u);
  }
  // Signed order of the compatibility build's characters holds for read
  // strings too.
  EXPECT_EQ(code(read_one("'\xE9'") < qdgl_value("a")), T);
  EXPECT_EQ(code(qdgl_value("a") < read_one("'\xE9'")), F);
}

// Quoted texts around the length a value holds in place, a doubled quote
// on either side of that length, read from memory and character by
// character alike; a text whose closing quote ends the input reads too.
TEST_F(ValueTextTest, QuotedTextsAroundTheShortLengthRead) {
  for (unsigned n : {93u, 94u, 95u, 96u}) {
    for (unsigned at : {0u, n / 2, n - 2, n - 1}) {
      std::string body(n, 'q');
      body[at] = '\'';
      std::string doubled;
      for (char c : body) doubled += c == '\'' ? "''" : std::string(1, c);
      const std::string text = "'" + doubled + "' 7";
      qdgl_input_str in(text.c_str());
      qdgl_value v, after;
      in >> v >> after;
      ASSERT_TRUE(v.is_str()) << n << " " << at;
      EXPECT_EQ(std::string(v.as_charp()), body) << n << " " << at;
      EXPECT_EQ(after.as_int(), 7) << n << " " << at;
      EXPECT_EQ(written(v), "'" + doubled + "' ") << n << " " << at;
    }
  }
  EXPECT_STREQ(read_one("'ab''c'").as_charp(), "ab'c");
  EXPECT_STREQ(read_one("  'x'").as_charp(), "x");
}

// Values read one after another reuse the slots of the values they
// replace; every kind keeps its content meanwhile.
TEST_F(ValueTextTest, ReadingManyValuesKeepsEachOne) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += std::to_string(i) + " 'v" + std::to_string(i) + "' #" + (i % 2 ? "0a" : "ff") + " (" +
            std::to_string(-i) + ", 'e') ";
  qdgl_input_str in(text.c_str());
  std::vector<qdgl_value> kept;
  for (int i = 0; i < 3000; ++i) {
    qdgl_value a, b, c, d;
    in >> a >> b >> c >> d;
    ASSERT_EQ(a.as_int(), i);
    ASSERT_EQ(std::string(b.as_charp()), "v" + std::to_string(i));
    ASSERT_EQ(c.as_bin().length(), 1u);
    ASSERT_EQ(c.as_binaryp()[0], i % 2 ? 0x0A : 0xFF);
    ASSERT_EQ(d.as_value_array()[0].as_int(), -i);
    if (i % 100 == 0) {
      kept.push_back(b);
      kept.push_back(d);
    }
  }
  for (size_t j = 0; j < kept.size(); j += 2) {
    EXPECT_EQ(std::string(kept[j].as_charp()), "v" + std::to_string(j / 2 * 100));
    qdgl_value_array expected;
    expected += qdgl_value(-static_cast<int>(j / 2 * 100));
    expected += qdgl_value("e");
    EXPECT_EQ(written(kept[j + 1]), written(qdgl_value(expected))) << j;
  }
}

TEST_F(ValueTextTest, ErrorsCarryTheirPositionThroughACounter) {
  qdgl_input_str text("1\n'two'\n  ?ab");
  qdgl_input_counter in(text);
  qdgl_value v;
  in >> v;
  EXPECT_EQ(in.line(), 2);  // the line feed after 1 was looked at
  in >> v;
  EXPECT_STREQ(v.as_charp(), "two");
  try {
    in >> v;
    FAIL() << "no exception";
  } catch (const exc_invalid_token_t& e) {
    EXPECT_STREQ(e.text, "\r\nunrecognized value\r\nbefore: <ab>\r\n");
  }
  // Line 3; the "?" in column 3, then its context and the end.
  EXPECT_EQ(in.line(), 3);
  EXPECT_EQ(in.column(), 7);
}

// A file holding exactly the bytes given.
std::string file_with(const std::string& name, const std::string& bytes_) {
  const std::string path = qdtest::node_dir("values") + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    fwrite(bytes_.data(), 1, bytes_.size(), f);
    fclose(f);
  }
  return path;
}

TEST_F(ValueTextTest, EndOfFileInput) {
  {
    // An integer that ends with the file: 0xFF is not a delimiter.
    qdgl_input_file in(file_with("int", "12").c_str(), qdgl_file::deny_none);
    qdgl_value v;
    try {
      in >> v;
      FAIL() << "no exception";
    } catch (const exc_invalid_token_t& e) {
      EXPECT_STREQ(e.text, "\r\nillegal input\r\nbefore: <>\r\n");
    }
  }
  EXPECT_EQ(read_one("12").as_int(), 12);  // the same at the end of a string
  {
    qdgl_input_file in(file_with("seq", "7 'a' #0102").c_str(), qdgl_file::deny_none);
    qdgl_value a, b, c, d, e;
    in >> a >> b >> c >> d >> e;
    EXPECT_EQ(a.as_int(), 7);
    EXPECT_STREQ(b.as_charp(), "a");
    EXPECT_EQ(c.as_bin().length(), 2u);
    EXPECT_TRUE(d.is_eoi());
    EXPECT_TRUE(e.is_eoi());  // the end stays the end
  }
  {
    // A NUL inside a string, and the end of the file inside one.
    for (const std::string& content :
         {std::string("'ab\0cd'", 7), std::string("\"ab"), std::string("'ab")}) {
      qdgl_input_file in(file_with("str", content).c_str(), qdgl_file::deny_none);
      qdgl_value v;
      EXPECT_THROW(in >> v, exc_unexpected_end_of_input_t) << content;
    }
  }
  {
    // The byte 0xFF inside a string is a character like any other.
    qdgl_input_file in(file_with("ff", "'\xff' 5 ").c_str(), qdgl_file::deny_none);
    qdgl_value a, b;
    in >> a >> b;
    EXPECT_STREQ(a.as_charp(), "\xff");
    EXPECT_EQ(b.as_int(), 5);
  }
  {
    // An array left open at the end of a file.
    qdgl_input_file in(file_with("open", "(1, ").c_str(), qdgl_file::deny_none);
    qdgl_value v;
    try {
      in >> v;
      FAIL() << "no exception";
    } catch (const exc_invalid_token_t& e) {
      EXPECT_STREQ(e.text, "\r\nunrecognized input\r\nbefore: <>\r\n");
    }
  }
}

// Values written to a file by one process and read by another.
TEST_F(ValueTextTest, ExamplesCrossProcessesThroughAFile) {
  const std::string child = qdtest::test_bin(QDGL_VALUE_CHILD);
  const std::string by_child = qdtest::node_dir("values") + "/by_child.txt";
  const pid_t writer = qdtest::spawn(child, {"write", by_child});
  ASSERT_EQ(qdtest::wait_child(writer, 30000), 0);
  {
    qdgl_input_file in(by_child.c_str(), qdgl_file::deny_write);
    for (const auto& e : qdgl_examples::text_examples()) {
      SCOPED_TRACE(e.name);
      qdgl_value v;
      in >> v;
      EXPECT_TRUE(same(v, e.read)) << written(v);
    }
    qdgl_value eol, eoi;
    in >> eol >> eoi;
    EXPECT_TRUE(eol.is_null());
    EXPECT_FALSE(eol.is_eoi());
    EXPECT_TRUE(eoi.is_eoi());
  }
  // And the other way round: the child checks what this process wrote.
  const std::string by_parent = qdtest::node_dir("values") + "/by_parent.txt";
  {
    qdgl_output_file out(by_parent.c_str(), qdgl_output_file::mode_overwrite);
    for (const auto& e : qdgl_examples::text_examples()) out << e.written;
    out.put_char('\0');
  }
  const pid_t reader = qdtest::spawn(child, {"check", by_parent});
  EXPECT_EQ(qdtest::wait_child(reader, 30000), 0);
}

// An integer reads the same, and leaves the same next character, whether
// its delimiter follows inside the text or the text ends after its digits.
TEST_F(ValueTextTest, IntegersReadTheSameWhateverEndsThem) {
  const struct {
    const char* literal;
    int value;
  } literals[] = {
      {"0", 0}, {"-0", 0}, {"+7", 7}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const auto& l : literals)
    for (const char* after : {"", " ", ")", ",", "'x'", "\t9"}) {
      const std::string text = std::string(l.literal) + after;
      qdgl_input_str in(text.c_str());
      qdgl_value v;
      in >> v;
      ASSERT_TRUE(v.is_int()) << text;
      EXPECT_EQ(v.as_int(), l.value) << text;
      EXPECT_EQ(in.get_char(), after[0]) << text;
    }
  // A literal in an array, its delimiter the array's end.
  const qdgl_value a = read_one("(-12,+3)");
  ASSERT_TRUE(a.is_value_array());
  EXPECT_EQ(a.as_value_array()[0].as_int(), -12);
  EXPECT_EQ(a.as_value_array()[1].as_int(), 3);
}

// Quotes inside a narrow string are doubled wherever they stand, also
// across the writer's internal block of 1024 characters, and read back.
TEST_F(ValueTextTest, QuotesAreDoubledInStringsOfAnyLength) {
  unsigned seed = 7;
  for (unsigned n : {0u, 1u, 2u, 95u, 96u, 511u, 1023u, 1024u, 1025u, 3000u}) {
    std::string body;
    for (unsigned i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      body += (seed >> 16) % 5 == 0 ? '\'' : static_cast<char>('a' + (seed >> 20) % 26);
    }
    std::string doubled;
    for (char c : body) doubled += c == '\'' ? "''" : std::string(1, c);
    const qdgl_value v(body.c_str());
    EXPECT_EQ(written(v), "'" + doubled + "' ") << n;
    qdgl_value_array a;
    a += qdgl_value(1);
    a += v;
    const qdgl_value array(a);
    EXPECT_EQ(written(array), "(1  , '" + doubled + "' )  ") << n;
    EXPECT_EQ(std::string(read_one(written(v).c_str()).as_charp()), body) << n;
  }
}

// A short array read from text changes like any other, an element of its
// own as the operand included, and its elements keep their objects.
// Sources over one text: one character at a time, in runs without a
// measure, and in runs measured at most `limit` characters ahead.
class text_source : public qdgl_input_imp {
 public:
  enum mode { chars, runs, measured };
  text_source(const char* text, mode m, size_t limit = 0) : p_(text), mode_(m), limit_(limit) {}

 private:
  char really_get_char() override { return *p_ ? *p_++ : end_of_input(0); }
  const char* really_peek_run() override { return mode_ != chars && *p_ ? p_ : nullptr; }
  void really_skip_run(size_t n) override { p_ += n; }
  const char* really_peek_measured_run(size_t* known) override {
    *known = 0;
    const char* const run = really_peek_run();
    if (run && mode_ == measured) *known = strnlen(run, limit_);
    return run;
  }
  const char* p_;
  mode mode_;
  size_t limit_;
};

// What reading a text value by value gave: each value's text form and
// kind, then the error (its kind and text) or the end, then whether the
// input's end still throws and the next characters.
std::string read_trace(qdgl_input& in) {
  std::string trace;
  for (int n = 0; n < 2000; ++n) {
    qdgl_value v(7);
    try {
      in >> v;
    } catch (const exc_invalid_token_t& e) {
      trace += "<invalid>" + std::string(e.text) + std::to_string(v.is_null());
      break;
    } catch (const exc_unexpected_end_of_input_t& e) {
      trace += "<end>" + std::string(e.text) + std::to_string(v.is_null());
      break;
    }
    trace += written(v) + "|" + std::to_string(v.is_str()) + std::to_string(v.is_bool()) + "|";
    if (v.is_null() && !v.is_same_type(qdgl_value())) break;  // the text's end
  }
  trace += std::to_string(in.throw_on_eoi(false)) + ":";
  for (int i = 0; i < 3; ++i) trace += std::to_string(static_cast<unsigned char>(in.get_char())) + ",";
  return trace;
}

// The text in a block of exactly its size, so that AddressSanitizer sees a
// read past its 0.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// A string source, whose runs are measured, reads every text (and every
// cut of it) as a source that gives one character at a time does, and as
// sources whose runs are not measured or measured only a little ahead:
// the same values, errors, error texts and characters left.
TEST_F(ValueTextTest, MeasuredRunsReadAsCharacterByCharacter) {
  const std::string deep = std::string(qdgl_value_max_depth, '(') + "1" +
                           std::string(qdgl_value_max_depth, ')');
  const std::string too_deep = "(" + deep + ")";
  const std::string quotes_95 = "'" + std::string(93, 'q') + "''' x";
  const std::string quotes_96 = "'" + std::string(94, 'q') + "''' x";
  std::string long_quoted = "'";
  for (int i = 0; i < 40; ++i) long_quoted += std::string(static_cast<size_t>(i % 19), 'a') + "''";
  long_quoted += "' 1";
  std::vector<std::string> texts = {
      "5  'it''s' \"ab\"  #01ab (1  , 'x' )  TRUE false Unknown null ",
      "-2147483648 2147483647) +0,-0 +12 007 ",
      "2147483648", "-2147483649", "99999999999 rest", "12x3 4", "+x1", "- 1",
      "'abc", "'it''", "'", "''", "'''", "''''", "'a''b'''", "'x'y", "'\xff' \xff", "(1, \xff)",
      "#", "#0", "#0a1", "#0a1\xff", "#zz ", "#0A0b,1", "#00 #ff#1", "\xff",
      ")", "%a", "{", "( )", "(1 2)", "(1,", "(1, ", "(1", "(1,)", "()", "(())", "((),1)",
      "( ( (1 ) , 'x' ) ) 3", "TRUE.X", "TRUE_1 z", "nothing", "?ab", "!", "\x80z", "\x01",
      "\t\n 1\r\n", "\"a''b\" \"\"", "'a\tb' 'c\nd'", deep, too_deep, quotes_95, quotes_96,
      long_quoted, std::string(120, '?'), "(" + std::string(200, '1') + ")",
  };
  for (const qdgl_examples::example& e : qdgl_examples::text_examples()) texts.push_back(e.text);
  // Byte strings of every digit, then one character that is no digit (next
  // to the digits' ranges, a delimiter, a high one) at each place.
  const std::string digits = "0123456789abcdefABCDEF0f9A5a0b1C2d3E4F";
  for (const char odd : {'/', ':', '@', 'G', '`', 'g', '\x80', '\xff', ' ', ')'})
    for (size_t at = 0; at <= digits.size(); ++at)
      texts.push_back("#" + digits.substr(0, at) + odd + digits.substr(at) + " 1");
  for (const std::string& text : texts) {
    // Every cut of a short text; a long one whole.
    const size_t shortest = text.size() < 600 ? 0 : text.size();
    for (size_t cut = text.size() + 1; cut-- > shortest;) {
      const std::string piece = text.substr(0, cut);
      SCOPED_TRACE(testing::Message() << "text '" << piece << "'");
      const auto held = exact_copy(piece);
      text_source slow(held.get(), text_source::chars);
      const std::string expected = read_trace(slow);
      qdgl_input_str str(held.get());
      EXPECT_EQ(read_trace(str), expected);
      text_source unmeasured(held.get(), text_source::runs);
      EXPECT_EQ(read_trace(unmeasured), expected);
      for (size_t limit : {1, 15, 16, 17, 40}) {
        text_source measured(held.get(), text_source::measured, limit);
        EXPECT_EQ(read_trace(measured), expected) << "measured " << limit << " ahead";
      }
    }
  }
}

// A text far longer than one measure of a string source, with values that
// straddle where the measures end, reads as character by character.
TEST_F(ValueTextTest, LongTextsReadAcrossMeasures) {
  std::string text;
  for (int i = 0; text.size() < 70000; ++i) {
    text += std::to_string(i * 7919 % 100000) + " ";
    text += "'" + std::string(static_cast<size_t>(i % 150), 'x') + "''y' ";
    text += "#" + std::string(static_cast<size_t>(2 * (i % 90)), 'a') + " ";
    if (i % 11 == 0) text += "(1, ('" + std::string(static_cast<size_t>(i % 300), 'z') + "'))";
  }
  text += "?oops";
  const auto held = exact_copy(text);
  text_source slow(held.get(), text_source::chars);
  const std::string expected = read_trace(slow);
  EXPECT_NE(expected.find("<invalid>"), std::string::npos);
  qdgl_input_str str(held.get());
  EXPECT_EQ(read_trace(str), expected);
}

TEST_F(ValueTextTest, ReadArraysChangeLikeMadeOnes) {
  qdgl_value v = read_one("(1, 'two', (3, 'four'))");
  ASSERT_TRUE(v.is_value_array());
  const char* two = v.as_value_array()[1].as_charp();
  v += v.as_value_array()[0];
  EXPECT_EQ(v.as_value_array()[1].as_charp(), two);
  v += v;
  v += qdgl_value("five");
  EXPECT_EQ(written(v),
            "(1  , 'two' , 3  , 'four' , 1  , 1  , 'two' , 3  , 'four' , 1  , 'five' )  ");
  v -= v.as_value_array()[0];
  EXPECT_EQ(written(v), "('two' , 3  , 'four' , 'two' , 3  , 'four' , 'five' )  ");
  qdgl_value w = read_one("(1, 2, 1)");
  w -= w.as_value_array()[2];
  EXPECT_EQ(written(w), "(2  )  ");
  qdgl_value x = read_one("(1, 2)");
  x -= read_one("(2, 7)");
  x += read_one("(8)").as_value_array();
  EXPECT_EQ(written(x), "(1  , 8  )  ");
  // Copies, and release on another thread.
  const qdgl_value original = read_one("(9, 'ten')");
  qdgl_value copy(original);
  EXPECT_EQ(written(copy), written(original));
  std::thread([&copy] { copy = qdgl_value(); }).join();
  EXPECT_EQ(written(original), "(9  , 'ten' )  ");
}

#endif

}  // namespace
