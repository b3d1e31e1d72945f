// Member names: trailing NULs, the default name, the 16-byte cut, the
// assignments, the printer and the object counts.
#include <cstring>
#include <string>

#include "SMemberName.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Checks how SMemberName turns caller text into the stored name of 1 to 16 bytes, through
// constructors, assignments and the printer. The stored bytes are compared as a std::string built
// with an explicit length, so embedded NULs count in the comparison. A zero-length value reads
// back as "" without touching its data pointer.
std::string Bytes(const STSuppNames& n) {
  return n.Length() ? std::string(reinterpret_cast<const char*>(n.Data()), n.Length()) : "";
}

// Four NULs fall back to the default name, yet a single NUL byte is kept as it is, because
// trimming stops at the minimum length of 1.
TEST(SMemberName, FromAClientMessage) {
  struct Case {
    std::string in;
    std::string stored;
  } cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},        // 20 bytes: the first 16
      {std::string("abc\0\0\0\0\0", 8), "abc"},            // trailing NULs dropped
      {std::string("\0\0\0\0", 4), "noNameGiven"},         // all NUL
      {"", "noNameGiven"},                                 // empty
      {std::string("\0", 1), std::string("\0", 1)},        // one byte stays
      {std::string("a\0b\0", 4), std::string("a\0b", 3)},  // embedded NUL kept
      {"exactlysixteen16", "exactlysixteen16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    SMemberName name(c.in.data(), static_cast<unsigned>(c.in.size()));
    EXPECT_EQ(Bytes(name), c.stored);
    EXPECT_EQ(name.MinLength(), 1u);
    EXPECT_EQ(name.MaxLength(), 16u);
    EXPECT_EQ(name.IsDefaultName(), c.stored == "noNameGiven" ? TRUE : FALSE);
  }
}

TEST(SMemberName, FromCStrings) {
  EXPECT_EQ(Bytes(SMemberName()), "noNameGiven");
  EXPECT_EQ(Bytes(SMemberName(static_cast<const char*>(nullptr))), "noNameGiven");
  EXPECT_EQ(Bytes(SMemberName("")), "noNameGiven");
  EXPECT_EQ(Bytes(SMemberName("worker")), "worker");
  char text[] = "a-very-long-member-name";
  EXPECT_EQ(Bytes(SMemberName(text)), "a-very-long-memb");
  EXPECT_EQ(Bytes(SMemberName(nullptr, 5)), "noNameGiven");
}

TEST(SMemberName, Assignments) {
  SMemberName a("first");
  a = "";
  EXPECT_TRUE(a.IsDefaultName());
  a = "0123456789abcdefXYZ";
  EXPECT_EQ(Bytes(a), "0123456789abcdef");
  SMemberName b("second");
  a = b;
  EXPECT_EQ(Bytes(a), "second");
  a = a;
  EXPECT_EQ(Bytes(a), "second");
  // 30 is the whole literal without its terminator, so plain itself is not cut; the cut to 16
  // happens in the assignment below.
  STSuppNames plain("plain-name-longer-than-sixteen", 30);
  STSuppNames& base = a;
  base = plain;  // through the base: the bounds still apply
  EXPECT_EQ(Bytes(a), "plain-name-longe");
  base = STSuppNames();
  EXPECT_TRUE(a.IsDefaultName());
  SMemberName c(b);
  EXPECT_EQ(Bytes(c), "second");
  EXPECT_EQ(c == b, TRUE);
}

TEST(SMemberName, Printer) {
  TraceCapture capture(TRACE_FYI);
  SMemberName name;
  gTraceStream << TRACE_FYI;
  name.WriteData(gTraceStream);
  // The 11 after the bounds is the length of noNameGiven, the name a default-constructed object
  // holds.
  EXPECT_NE(capture.text().find("SMemberName: (min/max)length: (1/16)11 value: \nnoNameGiven\n"),
            std::string::npos)
      << capture.text();
}

TEST(SMemberName, ObjectCountsBothPairs) {
  SuppCountPair names = SuppCounted<SMemberName>::Counts();
  SuppCountPair strings = SuppCounted<STSuppNames>::Counts();
  {
    SMemberName a("x");
    SMemberName b(a);
  }
  // Both objects have left the inner scope by now. Each SMemberName contains an STSuppNames base,
  // so one object raises both pairs of counters. The counters run for the whole process, hence the
  // differences.
  EXPECT_EQ(SuppCounted<SMemberName>::Counts().constructed - names.constructed, 2u);
  EXPECT_EQ(SuppCounted<SMemberName>::Counts().destructed - names.destructed, 2u);
  EXPECT_EQ(SuppCounted<STSuppNames>::Counts().constructed - strings.constructed, 2u);
  EXPECT_EQ(SuppCounted<STSuppNames>::Counts().destructed - strings.destructed, 2u);
}

}  // namespace
