// Counted strings: length-first order with embedded NULs, copies, packing,
// both printers and the object counts; the little-endian value writer.
#include <cstring>
#include <memory>
#include <string>

#include "SSuppNotice.h"
#include "STSuppNames.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Checks the counted string STSuppNames and the PackValue writer. Strings are built from a pointer
// and a length, so NULs inside them are data for comparing, while the text printer stops at the
// first one. The packing tests fill their buffers with 0xEE first, so a byte written past the
// expected end shows up.
STSuppNames Bytes(const std::string& s) { return STSuppNames(s.data(), s.size()); }

// Length decides first: "b" sorts before "aa" because 1 is less than 2, although 'b' is greater
// than 'a'. Equal lengths compare as unsigned bytes, so 0x80 sorts after 0x7f; as signed chars the
// order would be reversed.
TEST(STSuppNames, CompareOrdersByLengthThenUnsignedBytes) {
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {"", "", 0},
      {"b", "aa", -1},
      {"aa", "b", 1},
      {"ab", "ac", -1},
      {"ac", "ab", 1},
      {"\x80", "\x7f", 1},
      {"\x7f", "\x80", -1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
      {std::string("a\0b", 3), std::string("a\0b", 3), 0},
      {std::string("\0", 1), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    STSuppNames a = Bytes(c.a), b = Bytes(c.b);
    EXPECT_EQ(a.Compare(b), c.expected);
    EXPECT_EQ(a == b, c.expected == 0 ? TRUE : FALSE);
    EXPECT_EQ(a != b, c.expected == 0 ? FALSE : TRUE);
    // The overloads taking a C string see only the text up to the first NUL, so they can match the
    // expected result only when b holds none.
    if (c.b.find('\0') == std::string::npos) {
      EXPECT_EQ(a.Compare(c.b.c_str()), c.expected);
      EXPECT_EQ(a == c.b.c_str(), c.expected == 0 ? TRUE : FALSE);
      EXPECT_EQ(a != c.b.c_str(), c.expected == 0 ? FALSE : TRUE);
    }
  }
}

TEST(STSuppNames, NullAndEmptyTextAreTheSameEmptyString) {
  STSuppNames fromNull(static_cast<const char*>(nullptr)), fromEmpty("");
  EXPECT_EQ(fromNull.Length(), 0u);
  EXPECT_EQ(fromEmpty.Length(), 0u);
  EXPECT_EQ(fromNull.Data(), nullptr);
  EXPECT_EQ(fromNull.Compare(fromEmpty), 0);
  EXPECT_EQ(fromNull == fromEmpty, TRUE);
  EXPECT_EQ(fromNull.Compare(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(fromNull.NewTextCopy(), nullptr);
  // Starts as a non-null dummy that is never dereferenced, so the null seen afterwards must have
  // been written by NewTextCopy.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(fromEmpty.NewTextCopy(&out), 0u);
  EXPECT_EQ(out, nullptr);
}

TEST(STSuppNames, CopiesOwnTheirBytes) {
  STSuppNames a("ab");
  std::unique_ptr<char[]> text(a.NewTextCopy());
  ASSERT_NE(text, nullptr);
  // Comparing three bytes takes in the terminating NUL that the copy must add.
  EXPECT_EQ(std::memcmp(text.get(), "ab", 3), 0);

  STSuppNames b(a);
  EXPECT_NE(b.Data(), a.Data());
  EXPECT_EQ(b == a, TRUE);
  // Gives b new text to prove that a, from which it was copied, does not share its buffer.
  b = "xyz";
  EXPECT_EQ(a == "ab", TRUE);
  EXPECT_EQ(b == "xyz", TRUE);
  b = a;
  EXPECT_EQ(b == "ab", TRUE);
  EXPECT_NE(b.Data(), a.Data());

  STSuppNames& self = b;
  // Assigning a string to itself must keep the bytes; releasing the old buffer before copying
  // would lose them.
  b = self;
  EXPECT_EQ(b == "ab", TRUE);
  b = STSuppNames("");
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Data(), nullptr);

  char out[4] = {'-', '-', '-', '-'};
  // CopyOut returns the length and adds no terminator, so the last two dashes survive.
  EXPECT_EQ(a.CopyOut(out), 2u);
  EXPECT_EQ(std::memcmp(out, "ab--", 4), 0);
}

TEST(STSuppNames, PackWritesLittleEndianLengthThenBytes) {
  unsigned char buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  STSuppNames abc("abc");
  char* end = abc.Pack(4, buf);
  // Four length bytes plus three text bytes put the returned end at offset 7. The eighth expected
  // byte is still the fill.
  EXPECT_EQ(end, reinterpret_cast<char*>(buf) + 7);
  const unsigned char expected[] = {3, 0, 0, 0, 'a', 'b', 'c', 0xEE};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof expected), 0);

  STSuppNames empty("");
  EXPECT_EQ(empty.Pack(4, buf), reinterpret_cast<char*>(buf) + 4);
  EXPECT_EQ(std::memcmp(buf, "\0\0\0\0", 4), 0);
}

TEST(STSuppNames, PrintersStopAtNulAndShowHex) {
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI;
  // The length line reports all 5 bytes, but the value stops at the NUL after ab.
  Bytes(std::string("ab\0cd", 5)).WriteData(gTraceStream);
  // Bytes are printed in groups of four, so five bytes give 0x01020304 and then 0x05.
  Bytes(std::string("\x01\x02\x03\x04\x05", 5)).WriteHexValue(gTraceStream);
  STSuppNames("").WriteValue(gTraceStream);
  std::string text = capture.text();
  EXPECT_NE(text.find("SuppName: length: 5 value: \nab\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("cd"), std::string::npos) << text;
  EXPECT_NE(text.find(" value:\n0x01020304 0x05 \n"), std::string::npos) << text;
  EXPECT_NE(text.find(".....\n"), std::string::npos) << text;
}

TEST(STSuppNames, WriteDataAtLevelRestoresTheLineLevel) {
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_DEBUG;
  // The line is written at TRACE_FYI, the captured level, and the stream must then be back at the
  // TRACE_DEBUG set before the call.
  STSuppNames("hello").WriteData(gTraceStream, TRACE_FYI);
  TraceLevel after;
  gTraceStream.GetLevel(after);
  EXPECT_EQ(after, TRACE_DEBUG);
  EXPECT_NE(capture.text().find("hello"), std::string::npos);
}

TEST(STSuppNames, EveryConstructionAndDestructionIsCounted) {
  SuppCountPair before = SuppCounted<STSuppNames>::Counts();
  {
    STSuppNames a("x"), b(a), c;
    // Assignment must not change the counts: the three objects a, b and c account for all 3
    // constructions and destructions.
    c = a;
  }
  SuppCountPair after = SuppCounted<STSuppNames>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 3u);
  EXPECT_EQ(after.destructed - before.destructed, 3u);
}

// Sizes below 4 keep only the low bytes: 0x04030201 with size 2 gives 1, 2. Size 0 writes nothing,
// and size 6 pads the four value bytes with two zeros.
TEST(PackValue, WritesTheLowBytesLittleEndian) {
  struct Case {
    int value, size;
    unsigned char bytes[6];
  } cases[] = {
      {0x04030201, 4, {1, 2, 3, 4, 0xEE, 0xEE}},
      {0x04030201, 2, {1, 2, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0x04030201, 1, {1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {-1, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE}},
      {-2, 2, {0xFE, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0x04030201, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0x04030201, 6, {1, 2, 3, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " value " << c.value);
    unsigned char buf[6];
    std::memset(buf, 0xEE, sizeof buf);
    char* end = PackValue(c.value, c.size, buf);
    EXPECT_EQ(end, reinterpret_cast<char*>(buf) + (c.size > 0 ? c.size : 0));
    // The whole buffer is compared, so bytes beyond the requested size must still be 0xEE.
    EXPECT_EQ(std::memcmp(buf, c.bytes, sizeof buf), 0);
  }
}

}  // namespace
