// The statement compiler: programs of the grammar rules, syntax errors,
// placeholder values, the statement text and fill_args.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdarg.h>

#include <memory>
#include <string>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_thread.h"
#include "qdql_pgm.h"

namespace {

// The program as text: each word's code, with the constant (5, 6) or the
// placeholder number (7, 8) in parentheses.
std::string render(const qdql_pgm& p) {
  std::string out;
  for (uint32_t w : p.program()) {
    // A word packs two fields: the low 16 bits are the code and the high 16 bits an index that
    // counts only for codes 5 to 8. For example 0x00020006 has code 6 and index 2, and is rendered
    // as the constant at index 2.
    const unsigned code = w & 0xFFFFu, index = w >> 16;
    if (!out.empty()) out += ' ';
    out += std::to_string(code);
    if (code == 5 || code == 6) {
      // Constants are shown by value, not by index, so the expected strings don't depend on the
      // order in which the compiler stores them. A constant that is neither integer nor string
      // comes out as "?".
      const qdgl_value& c = p.constants().at(index);
      out += "(" +
             (c.is_int()   ? std::to_string(c.as_int())
              : c.is_str() ? std::string(c.as_charp())
                           : "?") +
             ")";
    } else if (code == 7 || code == 8) {
      // Placeholders show their number and not their value, so filling in arguments doesn't alter
      // the rendered text.
      out += "(" + std::to_string(index) + ")";
    }
  }
  return out;
}

// Compiles the first statement of text and renders it. The program's constructor does the whole
// compilation by pulling tokens from the stream, so an error leaves here as an exception and fails
// the calling test.
std::string compile(const char* text) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  return render(qdql_pgm(ts));
}

// The text of the exception E that compiling text throws.
template <class E>
std::string compile_error(const char* text) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  try {
    // Constructing the program is the whole trial; the object itself isn't looked at.
    qdql_pgm p(ts);
  } catch (const E& e) {
    // The handler for E has to stand before the one for exc_t, since a base class handler placed
    // first would also catch the derived type. An exception of another kind comes back as marked
    // text, so a table row can expect it or a mismatch can show it.
    return e.text;
  } catch (const exc_t& e) {
    return std::string("<other exception: ") + e.text + ">";
  }
  return "<no exception>";
}

// Builds the full message of a grammar error. The part in brackets is the input still unread when
// the error was raised, so the rejected token itself is missing from it: "foo bar" is refused at
// "foo" and leaves " bar". The default "" fits errors raised at the last token.
std::string syntax(const char* message, const char* rest = "") {
  return std::string("qdql syntax error: ") + message + " before: <" + rest + ">";
}

// fill_args through a variable argument list.
void fill(qdql_pgm* p, ...) {
  // The arguments must follow the order and types of the placeholders, because nothing checks a
  // variable argument list at compile time. The program is passed by pointer since va_start on a
  // reference parameter is undefined.
  va_list ap;
  va_start(ap, p);
  p->fill_args(ap);
  va_end(ap);
}

class Compile : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

// Pins the exact words generated for each statement form. Operands come before the word that uses
// them, so "a = 1" in a condition gives 6(a) 9 5(1) 15. Changing a code or the order in which a
// rule emits its words breaks these rows.
TEST_F(Compile, Programs) {
  struct row {
    const char* text;
    const char* program;
  };
  // The OR/AND/NOT row shows precedence: the words after the last operand run 10 19 17 18, so IS
  // NULL is applied first, then NOT, AND and finally OR. Word order may differ from text order:
  // UPDATE puts its condition, closed by 29, ahead of the assignments, and INSERT pairs each value
  // with its column, as in 5(1) 6(a) 33. DEFAULT and INITIALLY give the same words whichever is
  // written first, with the INITIALLY value in front.
  const row rows[] = {
      {";", ""},
      {"select * from t", "6(t) 21 27 0"},
      {"SELECT DISTINCT FROM t", "23 6(t) 21 27 0"},
      {"SELECT DISTINCT * FROM t;", "23 6(t) 21 27 0"},
      {"SELECT a, * FROM t", "6(a) 26 6(t) 21 27 0"},
      {"SELECT a, b FROM t, u;", "6(a) 26 6(b) 26 6(t) 21 6(u) 21 27 0"},
      {"select * from t where a = 1 OR b = 2 AND NOT c IS NULL",
       "6(t) 21 6(a) 9 5(1) 15 6(b) 9 5(2) 15 6(c) 9 10 19 17 18 22 27 0"},
      {"select * from t where (a = 1)", "6(t) 21 6(a) 9 5(1) 15 22 27 0"},
      {"select * from t where c is not null", "6(t) 21 6(c) 9 10 19 22 27 0"},
      {"select * from t where a < 1 or a <= 2 or a > 3 or a >= 4 or a <> 5",
       "6(t) 21 6(a) 9 5(1) 11 6(a) 9 5(2) 12 18 6(a) 9 5(3) 13 18 6(a) 9 5(4) 14 18 6(a) 9 5(5) "
       "16 18 22 27 0"},
      {"select * from t where 1 = a and ((b = 'x'))",
       "6(t) 21 5(1) 6(a) 9 15 6(b) 9 5(x) 15 17 22 27 0"},
      {"select * from t where a = NULL or a = TRUE or a = FALSE or a = UNKNOWN",
       "6(t) 21 6(a) 9 1 15 6(a) 9 4 15 18 6(a) 9 3 15 18 6(a) 9 2 15 18 22 27 0"},
      {"select a from t order by b desc, c asc, d", "6(a) 26 6(t) 21 6(b) 25 6(c) 24 6(d) 24 27 0"},
      {"select a from t where a = 1 order by b;", "6(a) 26 6(t) 21 6(a) 9 5(1) 15 22 6(b) 24 27 0"},
      {"INSERT INTO t (a, b) VALUES (1, 'x');", "6(t) 20 32 5(1) 6(a) 33 5(x) 6(b) 33 0"},
      {"INSERT INTO %i (a) VALUES (%d);", "8(0) 20 32 7(1) 6(a) 33 0"},
      {"insert into t (a) values (NULL)", "6(t) 20 32 1 6(a) 33 0"},
      {"DELETE FROM t WHERE a = 1;", "6(t) 20 6(a) 9 5(1) 15 28 0"},
      {"UPDATE t SET a = 1, b = %s WHERE c = 2;",
       "6(t) 20 6(c) 9 5(2) 15 29 5(1) 6(a) 30 7(0) 6(b) 30 31 0"},
      {"CREATE TABLE t (a INTEGER DEFAULT 5 INITIALLY 7)", "6(t) 34 6(a) 5(2) 5(7) 5(5) 38 0"},
      {"CREATE TABLE t (a INTEGER INITIALLY 7 DEFAULT 5)", "6(t) 34 6(a) 5(2) 5(7) 5(5) 38 0"},
      {"create table t (a boolean, b integer, c char, d unichar, e binary);",
       "6(t) 34 6(a) 5(1) 35 6(b) 5(2) 35 6(c) 5(3) 35 6(d) 5(4) 35 6(e) 5(5) 35 0"},
      {"create table t (a char default 'x', b char initially 'y', c boolean default NULL)",
       "6(t) 34 6(a) 5(3) 5(x) 36 6(b) 5(3) 5(y) 37 6(c) 5(1) 1 36 0"},
      {"DROP TABLE t;", "6(t) 39 0"},
      {"commit 951300000 -1 0;", "5(951300000) 5(-1) 5(0) 40 0"},
  };
  // The statement is added to the failure output because the rows share one line, and EXPECT lets
  // the remaining rows run after a mismatch.
  for (const row& r : rows) EXPECT_EQ(compile(r.text), r.program) << r.text;
}

// Each row checks both the message and the point where reading stopped. The messages name what
// could still follow at that point, so they shrink as clauses are used up: after DEFAULT only
// INITIALLY is offered, and after both only ',' or ')'.
TEST_F(Compile, SyntaxErrors) {
  struct row {
    const char* text;
    std::string error;
  };
  // In "a == 1" the first "=" is taken as the operator and the second is refused as an operand,
  // which leaves " 1". After the ";" of a SELECT a further ";" is accepted but any other token
  // tried here is not. "COMMIT 1 2" runs out of input before its third number, so it ends with the
  // end-of-input exception, not a grammar error. 4294967296 is 2 to the 32nd, one more than 32
  // bits can hold.
  const row rows[] = {
      {"foo bar", syntax("first token is incorrect", " bar")},
      {"SELECT *, a FROM t", syntax("expected 'FROM'", " a FROM t")},
      {"SELECT a b FROM t", syntax("expected ',' or 'FROM'", " FROM t")},
      {"SELECT a FROM t x", syntax("expected ',', 'WHERE', 'ORDER' or end of statement")},
      {"SELECT a FROM t; x", syntax("expected ';'")},
      {"SELECT a FROM t; ;", "<no exception>"},
      {"SELECT a FROM t WHERE a = 1; x", syntax("expected ';'")},
      {"SELECT a FROM t WHERE a = 1 x", syntax("expected 'ORDER' or end of statement")},
      {"SELECT a FROM t ORDER b", syntax("expected 'BY'")},
      {"SELECT a FROM t ORDER BY b c", syntax("expected 'ASC', 'DESC', ',' or end of statement")},
      {"SELECT 1 FROM t", syntax("expected identifier", " FROM t")},
      {"select * from t where (a) = 1", syntax("expected comparison operator", " = 1")},
      {"select * from t where a == 1", syntax("expected identifier or literal", " 1")},
      {"select * from t where (a = 1 x", syntax("expected ')'")},
      {"select * from t where a is 1", syntax("expected 'NULL' or 'NOT'")},
      {"select * from t where a is not 1", syntax("expected 'NULL'")},
      {"INSERT t (a) VALUES (1)", syntax("expected 'INTO'", " (a) VALUES (1)")},
      {"INSERT INTO t (a, b) VALUES (1)", syntax("expected more values")},
      {"INSERT INTO t (a) VALUES (1, 2)", syntax("expected fewer values", ")")},
      {"INSERT INTO t (a) VALUES (b)", syntax("expected literal", ")")},
      {"INSERT INTO t (a b) VALUES (1)", syntax("expected ',' or ')'", ") VALUES (1)")},
      {"INSERT INTO t (a) (1)", syntax("expected 'VALUES'", "1)")},
      {"INSERT INTO t (1) VALUES (1)", syntax("expected identifier", ")")},
      {"DELETE FROM t;", syntax("expected 'WHERE'")},
      {"DELETE t WHERE a = 1", syntax("expected 'FROM'", " WHERE a = 1")},
      {"UPDATE t SET a = 1;", syntax("expected ',' or 'WHERE'")},
      {"UPDATE t a = 1 WHERE b = 1", syntax("expected 'SET'", " = 1 WHERE b = 1")},
      {"UPDATE t SET a 1 WHERE b = 1", syntax("expected '='", " WHERE b = 1")},
      {"UPDATE t SET a = b WHERE c = 1", syntax("expected literal")},
      {"DROP t", syntax("expected 'TABLE'")},
      {"CREATE t (a INTEGER)", syntax("expected 'TABLE'", " (a INTEGER)")},
      {"CREATE TABLE t ()", syntax("expected identifier")},
      {"CREATE TABLE t (a INT)",
       syntax("expected 'BOOLEAN', 'INTEGER', 'CHAR', 'UNICHAR' or 'BINARY'", ")")},
      {"CREATE TABLE t (a INTEGER b)",
       syntax("expected ',', ')' or 'DEFAULT' or 'INITIALLY'", ")")},
      {"CREATE TABLE t (a INTEGER DEFAULT 1 b)", syntax("expected ',', ')' or 'INITIALLY'", ")")},
      {"CREATE TABLE t (a INTEGER INITIALLY 1 b)", syntax("expected ',', ')' or 'DEFAULT'", ")")},
      {"CREATE TABLE t (a INTEGER INITIALLY 1 DEFAULT 2 b)", syntax("expected ',' or ')'", ")")},
      {"CREATE TABLE t (a INTEGER DEFAULT x)", syntax("expected literal", ")")},
      {"COMMIT 1 2", "<other exception: exc_unexpected_end_of_input>"},
      {"COMMIT 1 2 x", syntax("expected literal")},
      {"INSERT INTO t (a) VALUES (4294967296)", syntax("integer literal out of range", ")")},
  };
  for (const row& r : rows)
    EXPECT_EQ(compile_error<exc_invalid_grammar_t>(r.text), r.error) << r.text;
}

// The type check covers DEFAULT and INITIALLY alike and also placeholders, whose kind is known
// from their letter before an argument is given: %s suits a CHAR column but is refused for INTEGER
// and BINARY. The value has been read by the time it is refused, so only ")" remains.
TEST_F(Compile, DefaultsMustHaveTheColumnsType) {
  struct row {
    const char* text;
    std::string error;
  };
  // The quoting decides the kind of a literal: 'x' is CHAR, "u" is UNICHAR and #00 is BINARY, so
  // 'x' is refused for a UNICHAR column. NULL passes for an INTEGER column, and UNKNOWN counts as
  // a BOOLEAN value.
  const row rows[] = {
      {"CREATE TABLE t (a INTEGER DEFAULT 'x')", syntax("expected INTEGER value", ")")},
      {"CREATE TABLE t (a INTEGER INITIALLY 'x')", syntax("expected INTEGER value", ")")},
      {"CREATE TABLE t (a INTEGER DEFAULT 1 INITIALLY 'x')", syntax("expected INTEGER value", ")")},
      {"CREATE TABLE t (a INTEGER INITIALLY 1 DEFAULT TRUE)",
       syntax("expected INTEGER value", ")")},
      {"CREATE TABLE t (a CHAR DEFAULT 1)", syntax("expected CHAR value", ")")},
      {"CREATE TABLE t (a BOOLEAN DEFAULT 1)", syntax("expected BOOLEAN value", ")")},
      {"CREATE TABLE t (a UNICHAR DEFAULT 'x')", syntax("expected UNICHAR value", ")")},
      {"CREATE TABLE t (a BINARY DEFAULT %s)", syntax("expected BINARY value", ")")},
      {"CREATE TABLE t (a INTEGER DEFAULT %s)", syntax("expected INTEGER value", ")")},
      {"CREATE TABLE t (a INTEGER DEFAULT NULL INITIALLY 3)", "<no exception>"},
      {"CREATE TABLE t (a BOOLEAN DEFAULT UNKNOWN, b BOOLEAN INITIALLY %b)", "<no exception>"},
      {"CREATE TABLE t (a UNICHAR DEFAULT \"u\", b BINARY DEFAULT #00, c CHAR DEFAULT %s)",
       "<no exception>"},
  };
  for (const row& r : rows)
    EXPECT_EQ(compile_error<exc_invalid_grammar_t>(r.text), r.error) << r.text;
}

TEST_F(Compile, NotImplementedAndEnd) {
  // The first keyword settles the outcome: "lock $$$" gives the same exception as a well-formed
  // LOCK, whatever follows.
  for (const char* text : {"ROLLBACK", "ROLLBACK WORK;", "LOCK TABLE t", "lock $$$"})
    EXPECT_EQ(compile_error<exc_not_implemented_t>(text), "exc_not_implemented") << text;
  // Input that stops in the middle of a statement is told apart from wrong input: "DELETE FROM t"
  // ends here, while "DELETE FROM t;" is a syntax error because a ";" stands where WHERE is due.
  // Empty input is an error too, unlike a lone ";".
  for (const char* text : {"DELETE FROM t", "UPDATE t SET a = 1", "SELECT",
                           "INSERT INTO t (a) VALUES (1", "select * from t where a =", ""})
    EXPECT_EQ(compile_error<exc_unexpected_end_of_input_t>(text), "exc_unexpected_end_of_input")
        << text;
}

TEST_F(Compile, StatementTextAndStreamPosition) {
  // INSERT stops after its ";" and leaves the rest in the stream.
  qdgl_input_str in("  INSERT INTO t (a) VALUES (1); more");
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_pgm p(ts);
  // The kept text includes the blanks before the statement and runs through its ";".
  EXPECT_STREQ(p.get_str(), "  INSERT INTO t (a) VALUES (1);");
  // The caller owns the token that new_token returns, hence the unique_ptr.
  std::unique_ptr<qdql_token> rest(ts.new_token());
  // Must be an ASSERT, as the next lines dereference the token.
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->get_type(), qdql_token_identifier);
  EXPECT_STREQ(rest->get_text(), "more");

  // A statement that ends with the input gets one line end per read that
  // met the end.
  qdgl_input_str in2("drop table t");
  token_stream_of<qdql_token> ts2(in2, qdql_token_factory());
  qdql_pgm d(ts2);
  EXPECT_STREQ(d.get_str(), "drop table t\r\n");

  qdgl_input_str in3(";");
  token_stream_of<qdql_token> ts3(in3, qdql_token_factory());
  qdql_pgm e(ts3);
  // A lone ";" gives no words at all, not even the closing 0 that ends the other programs.
  EXPECT_TRUE(e.program().empty());
  EXPECT_FALSE(e.is_select());
  EXPECT_FALSE(e.needs_args());
  EXPECT_STREQ(e.get_str(), ";");

  qdgl_ntarray_of<char, 0> written;
  qdgl_output_str out(written);
  // The stream has been read further since p was compiled, yet p still writes only its own
  // statement, the same text as get_str.
  p.stream_out(out);
  EXPECT_STREQ(static_cast<const char*>(written), "  INSERT INTO t (a) VALUES (1);");
}

TEST_F(Compile, IsSelectAndCopies) {
  qdgl_input_str in("select a from t where b = %d");
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_pgm p(ts);
  EXPECT_TRUE(p.is_select());
  EXPECT_TRUE(p.needs_args());
  // Only the copy is filled, so the checks on p below show that the two share neither text nor
  // argument values.
  qdql_pgm copy(p);
  fill(&copy, 5);
  // Four reads met the end of the input: the condition's two look-aheads,
  // the SELECT's and the end check.
  EXPECT_EQ(std::string(copy.get_str()), "select a from t where b = 5\r\n\r\n\r\n\r\n");
  // The original keeps its placeholder and its marker value.
  EXPECT_EQ(std::string(p.get_str()), "select a from t where b = %d\r\n\r\n\r\n\r\n");
  EXPECT_EQ(p.args()[0].as_int(), -1);
  // The program refers to an argument by number, 7(0) here, and the value lives in args(). Filling
  // therefore changes the text and the arguments but no program word.
  EXPECT_EQ(render(copy), render(p));
}

// Before fill_args each argument holds a marker value that already has the kind its placeholder
// asks for.
TEST_F(Compile, PlaceholderMarkers) {
  qdgl_input_str in("update t set a = %b, b = %d, c = %s, d = %u, e = %x where %i = 1;");
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_pgm p(ts);
  // ASSERT stops the test here if the count is off, since the lines below index up to 5.
  ASSERT_EQ(p.args().size(), 6u);
  EXPECT_EQ(p.args()[0].as_bool3().code(), -1);
  EXPECT_EQ(p.args()[1].as_int(), -1);
  EXPECT_STREQ(p.args()[2].as_charp(), "");
  EXPECT_EQ(p.args()[3].as_unicharp()[0], '?');
  EXPECT_TRUE(p.args()[4].is_bin());
  EXPECT_STREQ(p.args()[5].as_charp(), "");
  // Placeholders are numbered in text order, not program order: %i comes last in the text and so
  // is 8(5), although the condition it belongs to is emitted before the assignments that use 7(0)
  // to 7(4).
  EXPECT_EQ(render(p),
            "6(t) 20 8(5) 9 5(1) 15 29 7(0) 6(a) 30 7(1) 6(b) 30 7(2) 6(c) 30 7(3) 6(d) 30 7(4) "
            "6(e) 30 31 0");
}

TEST_F(Compile, FillArgs) {
  qdgl_input_str in("INSERT INTO %i (a) VALUES (%d);");
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_pgm p(ts);
  fill(&p, "t", 5);
  // An identifier argument goes into the text bare, while a %s value is put in quotes, as the
  // larger statement below shows.
  EXPECT_STREQ(p.get_str(), "INSERT INTO t (a) VALUES (5);");
  EXPECT_STREQ(p.args()[0].as_charp(), "t");
  EXPECT_EQ(p.args()[1].as_int(), 5);

  // Every kind, values holding quotes and percent signs; a "%" inside a
  // literal of the statement is not a placeholder.
  qdgl_input_str in2(
      "update t set a = %b, b = %d, c = %s, d = %u, e = %x, f = '50%d' where %i = '%s' and g = "
      "%s;");
  token_stream_of<qdql_token> ts2(in2, qdql_token_factory());
  qdql_pgm q(ts2);
  // The %u argument carries no length and ends with a zero unit. The %x bytes start with 0x00, so
  // they can't be ended that way and need their length passed.
  static const unsigned short uni[] = {'q', '"', 'u', 0};
  static const unsigned char bytes[] = {0x00, 0xab, 0x7f};
  // Eight arguments fill seven placeholders because %x takes two, the pointer and the length 3.
  // The '50%d' and '%s' literals take none, so "col.x" goes to %i and the final "%s" to the
  // placeholder for g.
  fill(&q, 1, -42, "it's 100%", uni, bytes, 3, "col.x", "%s");
  // Quotes inside a value are doubled to suit its kind of literal: it's becomes 'it''s 100%' and
  // q"u becomes "q""u". The argument "%s" appears as plain text, so inserted values are not
  // scanned for placeholders again.
  EXPECT_STREQ(q.get_str(),
               "update t set a = true, b = -42, c = 'it''s 100%', d = \"q\"\"u\", e = #00ab7f, f = "
               "'50%d' where "
               "col.x = '%s' and g = '%s';");

  qdgl_input_str in3("select * from t where a = %b or a = %b");
  token_stream_of<qdql_token> ts3(in3, qdql_token_factory());
  qdql_pgm r(ts3);
  // %b takes an int with three meanings: 1 gives true, 0 false and -1 unknown.
  fill(&r, 0, -1);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
  // leaves open how many line ends follow the first.
  EXPECT_EQ(std::string(r.get_str()).rfind("select * from t where a = false or a = unknown\r\n", 0),
            0u);
}

// An identifier argument is written into the statement without quotes, so it must be exactly one
// name or it could change what the statement says.
TEST_F(Compile, IdentifierArgumentsMustBeNames) {
  // Keywords are refused in any letter case, and a name has to begin with a letter, so "1a" and
  // "_a" fail. Blanks, quotes, punctuation and line ends are refused inside a name as well.
  const char* bad[] = {"",   "a b", "select", "Table", "1a", "_a", "a;drop table t",
                       "a'", "a--", "t(x)",   "a\r\nb"};
  for (const char* name : bad) {
    qdgl_input_str in("DELETE FROM %i WHERE a = %d;");
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    // Declared outside the try block so that its state can be examined after the exception.
    qdql_pgm p(ts);
    try {
      fill(&p, name, 1);
      ADD_FAILURE() << "accepted: " << name;
    } catch (const exc_invalid_parameter_t& e) {
      EXPECT_STREQ(e.text, "invalid identifier argument");
      EXPECT_EQ(e.code, 0x20000000u);
    }
    // Nothing changed.
    EXPECT_STREQ(p.get_str(), "DELETE FROM %i WHERE a = %d;");
    EXPECT_STREQ(p.args()[0].as_charp(), "");
  }
  // These two lengths mark the limit: a name of 254 characters is accepted and one of 255 is
  // refused.
  const std::string long_name(255, 'n');
  const std::string ok_name(254, 'n');
  for (const std::string* name : {&long_name, &ok_name}) {
    qdgl_input_str in("DROP TABLE %i;");
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_pgm p(ts);
    // Comparing addresses tells which of the two strings this round uses.
    if (name == &ok_name) {
      fill(&p, name->c_str());
      EXPECT_EQ(std::string(p.get_str()), "DROP TABLE " + ok_name + ";");
    } else {
      EXPECT_THROW(fill(&p, name->c_str()), exc_invalid_parameter_t);
    }
  }
  // "selected" passes although it starts with a keyword, since only a whole word counts as one.
  // Digits, "_" and "." are allowed after the first letter.
  for (const char* good : {"t", "T1", "a_b.c", "selected", "x9"}) {
    qdgl_input_str in("DROP TABLE %i;");
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_pgm p(ts);
    fill(&p, good);
    EXPECT_EQ(std::string(p.get_str()), std::string("DROP TABLE ") + good + ";");
  }
}

TEST_F(Compile, StreamCarriesSeveralStatements) {
  // The placeholder counter runs over the stream's whole life.
  qdgl_input_str in("insert into t (a) values (%d); insert into t (a) values (%d);");
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  // The order of these two declarations matters: each constructor takes the next statement from
  // the shared stream.
  qdql_pgm first(ts);
  qdql_pgm second(ts);
  EXPECT_EQ(render(first), "6(t) 20 32 7(0) 6(a) 33 0");
  EXPECT_EQ(render(second), "6(t) 20 32 7(1) 6(a) 33 0");
  EXPECT_STREQ(second.get_str(), " insert into t (a) values (%d);");
  // The second statement has a single placeholder, but its number is 1, so args() must reach index
  // 1 and has two entries.
  EXPECT_EQ(second.args().size(), 2u);
}

// A statement whose condition (or compared expression) is wrapped in depth
// parentheses.
std::string nested_statement(const char* head, unsigned depth, bool in_expression) {
  // With depth 2 the condition form ends in "((a = 1))" and the expression form in "a = ((1))", so
  // the two take different paths through the grammar.
  std::string text = head;
  if (in_expression) text += "a = ";
  text.append(depth, '(');
  text += in_expression ? "1" : "a = 1";
  text.append(depth, ')');
  return text;
}

// Compiles text on a thread with the smallest stack the product gives a
// thread; the text of the syntax error, or "" when it compiled.
std::string compile_on_small_stack(const std::string& text) {
  // Shared with the new thread through a pointer. It lives on this function's stack, so the thread
  // must be joined before the function returns.
  struct job {
    const std::string* text;
    std::string error;
  } work{&text, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, qdgl_min_stack_size);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        job& w = *static_cast<job*>(arg);
        // compile_error turns exc_t exceptions into text within the thread, because an exception
        // that leaves a thread's start function ends the process.
        w.error = compile_error<exc_invalid_grammar_t>(w.text->c_str());
        if (w.error == "<no exception>") w.error.clear();
        return nullptr;
      },
      &work);
  // The attributes are needed only while the thread is created; destroying them doesn't affect a
  // running thread.
  pthread_attr_destroy(&attr);
  // Without a thread there is nothing to join. The text returned matches neither expectation of
  // the nesting test, so a failed start can't pass as a result.
  if (rc != 0) return "<no thread>";
  // Joining also makes the thread's write to work.error visible here, so the read has to come
  // after it.
  pthread_join(thread, nullptr);
  return work.error;
}

TEST_F(Compile, NestingIsBounded) {
  // Only this prefix is compared, because the unread input that follows "<" varies with the depth.
  const std::string too_deep = "qdql syntax error: statement nested too deeply before: <";
  struct {
    const char* head;
    bool in_expression;
  } const shapes[] = {
      {"SELECT * FROM t WHERE ", false},
      {"SELECT * FROM t WHERE ", true},
      {"DELETE FROM t WHERE ", false},
      {"UPDATE t SET a = 2 WHERE ", false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::string(shape.head) + (shape.in_expression ? "expression" : "condition"));
    // At the bound it compiles, on the smallest thread stack.
    EXPECT_EQ(
        compile_on_small_stack(nested_statement(shape.head, qdql_max_nesting, shape.in_expression)),
        "");
    // One past the bound checks the exact limit. A million levels check that the parser stops at
    // the bound and does not recurse on until the small stack is used up.
    for (const unsigned depth : {qdql_max_nesting + 1, 1000000u}) {
      const std::string error =
          compile_on_small_stack(nested_statement(shape.head, depth, shape.in_expression));
      EXPECT_EQ(error.substr(0, too_deep.size()), too_deep) << depth;
    }
  }
  // Parentheses of the condition and of the expression count together.
  std::string mixed = "SELECT * FROM t WHERE ";
  // Neither group alone exceeds the bound, but together they are one past it when the bound is
  // even: for 100 they would be 50 and 51, in total 101. With an odd bound the halves would add up
  // to the bound itself.
  mixed.append(qdql_max_nesting / 2, '(');
  mixed += "a = ";
  mixed.append(qdql_max_nesting / 2 + 1, '(');
  mixed += "1";
  mixed.append(qdql_max_nesting + 1, ')');
  EXPECT_EQ(compile_error<exc_invalid_grammar_t>(mixed.c_str()).substr(0, too_deep.size()),
            too_deep);
  // A failed statement leaves the count as it was: the next one compiles.
  EXPECT_EQ(compile("SELECT * FROM t WHERE ((a = 1))"), compile("SELECT * FROM t WHERE a = 1"));
}

}  // namespace
