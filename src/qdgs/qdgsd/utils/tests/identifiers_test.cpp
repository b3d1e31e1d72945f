// SequenceNum arithmetic and order across the wrap, identities and their
// printed form, and the daemon's heap string.
#include <sstream>
#include <string>

#include "Identifiers.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Checks sequence numbers that run from 0 to 0xFFFE and then wrap, with 0xFFFF kept as Nil, and
// the identities and heap string built beside them. Tables of cases drive the number tests. Tests
// that look at printed output first create a TraceCapture, which resets the global trace stream
// and sets the level that lets lines through, and then compare the complete captured text, so an
// extra line fails as well as a missing one.
TEST(SequenceNum, Arithmetic) {
  // Results are taken modulo 65535, not 65536, so none lands on Nil: 0xFFFE + 3 = 65537 gives 2,
  // and 1 - 3 = -2 gives 0xFFFD. Moving by 0xFFFF is a full circle. The letters '>' and '<' stand
  // for ++ and --, which ignore n.
  struct Case {
    uint16_t v;
    char op;
    uint16_t n;
    uint16_t expected;
  } cases[] = {
      {0xFFFE, '+', 1, 0},      {0, '-', 1, 0xFFFE}, {0xFFFE, '+', 3, 2},
      {1, '-', 3, 0xFFFD},      {5, '+', 0, 5},      {0x7FFF, '+', 1, 0x8000},
      {0, '+', 0xFFFE, 0xFFFE}, {0, '+', 0xFFFF, 0}, {10, '-', 0xFFFF, 10},
      {3, '>', 0, 4},           {0xFFFE, '>', 0, 0}, {0, '<', 0, 0xFFFE},
      {7, '<', 0, 6},
  };
  for (const Case& c : cases) {
    SequenceNum s(c.v);
    SequenceNum r;
    switch (c.op) {
      case '+': r = s + c.n; break;
      case '-': r = s - c.n; break;
      case '>': r = ++s; break;
      case '<': r = --s; break;
    }
    EXPECT_EQ(r.value(), c.expected) << c.v << c.op << c.n;
    if (c.op == '+' || c.op == '-') {
      EXPECT_EQ(s.value(), c.v);  // operand unchanged
    }
  }
}

TEST(SequenceNum, OrderAcrossTheWrap) {
  const SequenceNum nil;
  // a is greater when the way up from b to a, modulo 65535, is 1 to 0x7FFF steps. From 0xFFFE to 2
  // it is 3 steps, so 2 is greater; from 0 to 0x8000 it is 32768, one too many, so 0 counts as the
  // later one. Nil is below every number tried and not above itself.
  struct Case {
    SequenceNum a, b;
    bool greater;
  } cases[] = {
      {5, 3, true},       {3, 5, false},          {2, 0xFFFE, true},       {0x7FFF, 0, true},
      {0x8000, 0, false}, {0, 0x8000, true},      {0, 0x7FFF, false},      {7, 7, false},
      {0, nil, true},     {0xFFFE, nil, true},    {nil, 0, false},         {nil, nil, false},
      {0, 0xFFFE, true},  {0x7FFE, 0xFFFE, true}, {0x7FFF, 0xFFFE, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a > c.b, c.greater) << c.a.value() << " > " << c.b.value();
  EXPECT_TRUE(nil.isNil());
  EXPECT_EQ(nil, SequenceNum(0xFFFF));
  EXPECT_NE(SequenceNum(1), SequenceNum(2));
}

TEST(SequenceNum, ArithmeticOnNilIsRefusedWithOneLine) {
  struct Case {
    char op;
    const char* line;
  } cases[] = {
      {'>', "SequenceNum::operator++: Incrementing Nil not allowed"},
      {'<', "SequenceNum::operator--: Decrementing Nil not allowed"},
      {'+', "SequenceNum::operator+: Adding to Nil not allowed"},
      {'-', "SequenceNum::operator-: Subtracting from Nil not allowed"},
  };
  for (const Case& c : cases) {
    TraceCapture cap;
    SequenceNum s;
    // Starts as a real number, so the Nil found below must have come from the operator.
    SequenceNum r(1);
    switch (c.op) {
      case '>': r = ++s; break;
      case '<': r = --s; break;
      case '+': r = s + 4; break;
      case '-': r = s - 4; break;
    }
    EXPECT_TRUE(r.isNil());
    EXPECT_TRUE(s.isNil());
    EXPECT_EQ(cap.text(), std::string(" TRACE_ERROR : in main: ") + c.line + "\n");
  }
}

TEST(Identifiers, PrintedForms) {
  TraceCapture cap;
  NodeId n;
  n.nodeNumber = 3;
  n.incarnation = SequenceNum(17);
  GroupId g;
  NodeId fresh;
  // gMyNodeId is a process-wide global; the expected 0.Nil holds only while no test in this
  // process has assigned it.
  gTraceStream << TRACE_ERROR << n << " " << g << " " << fresh << " " << SequenceNum(65534) << " "
               << gMyNodeId << endl;
  EXPECT_EQ(cap.text(), " TRACE_ERROR : in main: 3.17 65535.Nil 0.Nil 65534 0.Nil\n");
  NodeId m = n;
  EXPECT_EQ(m, n);
  m.incarnation = SequenceNum(18);
  EXPECT_NE(m, n);
  GroupId h;
  EXPECT_EQ(g, h);

  std::ostringstream os;
  os << SequenceNum() << "," << SequenceNum(9);
  EXPECT_EQ(os.str(), "Nil,9");
  std::istringstream in("4321");
  SequenceNum r;
  in >> r;
  EXPECT_EQ(r.value(), 4321);
}

TEST(QdgsString, ConstructionAndOperators) {
  qdgs_String blanks(4);
  EXPECT_STREQ(blanks.text(), "    ");
  EXPECT_EQ(blanks.length(), 4);
  qdgs_String ab("ab"), cd("cd");
  qdgs_String abcd = ab + cd;
  EXPECT_STREQ(abcd.text(), "abcd");
  EXPECT_EQ(abcd.length(), 4);
  qdgs_String plus = ab + "xyz";
  EXPECT_STREQ(plus.text(), "abxyz");
  EXPECT_EQ(plus.length(), 5);
  qdgs_String cut("abcdef", 3);
  EXPECT_STREQ(cut.text(), "abc");
  EXPECT_EQ(cut.length(), 3);
  qdgs_String shortText("ab", 5);  // length n, text up to its NUL
  EXPECT_STREQ(shortText.text(), "ab");
  EXPECT_EQ(shortText.length(), 5);
  qdgs_String copy(abcd);
  EXPECT_STREQ(copy.text(), "abcd");
  const qdgs_String& sameCopy = copy;
  copy = sameCopy;  // self-assignment keeps the text
  EXPECT_STREQ(copy.text(), "abcd");
  copy = ab;
  EXPECT_STREQ(copy.text(), "ab");
  EXPECT_EQ(copy.length(), 2);
  EXPECT_TRUE(ab == qdgs_String("ab"));
  EXPECT_TRUE(ab != cd);
  EXPECT_TRUE(ab < cd && cd > ab && ab <= ab && ab >= ab && !(cd <= ab));
  // The lengths differ, 5 against 2, so equality does not look at length().
  EXPECT_TRUE(shortText == ab);  // compared up to the NUL
  TraceCapture cap;
  gTraceStream << TRACE_ERROR << abcd << endl;
  EXPECT_EQ(cap.text(), " TRACE_ERROR : in main: abcd\n");
}

}  // namespace
