// Bit strings, character sets and environment access, in the build this
// program links.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "qdgl_bits.h"

namespace {

// Checks that bit strings work in whole bytes: reading past the last byte throws, while setting or
// resetting a bit past it grows the string with zero bytes. Character sets are tested as strings
// of 256 bits, indexed by the unsigned value of a char. Environment lookup is checked last. The
// fixture silences exception text, because several tests provoke exceptions, and does not put the
// setting back.
class BitsTest : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

TEST_F(BitsTest, SizeIsTakenUpToWholeBytes) {
  struct {
    unsigned bits, bytes;
  } const table[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {256, 32}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.bits);
    qdgl_bitstr b(c.bits);
    EXPECT_EQ(b.size(), c.bytes);
    // Every bit of the last byte can be read, not just those asked for. With 9 bits there are 2
    // bytes, so 0 to 15 read false and 16 throws. With 0 bits the loop is empty and even bit 0
    // throws.
    for (unsigned i = 0; i < 8 * c.bytes; ++i) EXPECT_FALSE(b.test(i));
    EXPECT_THROW(b.test(8 * c.bytes), exc_assertion_failed_t);
  }
}

TEST_F(BitsTest, TestBeyondTheSizeThrowsAndDoesNotGrow) {
  qdgl_bitstr b(9);
  // Bit 15 lies in byte 1, within the size of 2. Bit 16 would lie in byte 2.
  EXPECT_FALSE(b.test(15));
  try {
    b.test(16);
    FAIL() << "no exception";
  } catch (const exc_assertion_failed_t& e) {
    // The text quotes the failed expression, so renaming a variable in that assertion breaks this
    // check.
    EXPECT_STREQ(e.text, "assertion failed: byte_num < _size");
  }
  EXPECT_EQ(b.size(), 2u);
}

TEST_F(BitsTest, EmptyStringGrowsOnSet) {
  qdgl_bitstr b(0);
  EXPECT_THROW(b.test(0), exc_assertion_failed_t);
  b.set(0, true);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.test(0));
  for (unsigned i = 1; i < 8; ++i) EXPECT_FALSE(b.test(i));
}

TEST_F(BitsTest, GrowthKeepsOldBytesAndZeroesNewOnes) {
  qdgl_bitstr b(8);
  b.set(0, true);
  b.set(7, true);
  // Bit 20 lies in byte 2, so the size goes from 1 to 3. Byte 1 is added on the way and must be
  // zero too.
  b.set(20, true);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(b.test(0));
  EXPECT_TRUE(b.test(7));
  for (unsigned i = 1; i < 7; ++i) EXPECT_FALSE(b.test(i));
  for (unsigned i = 8; i < 24; ++i) EXPECT_EQ(b.test(i), i == 20) << i;
}

TEST_F(BitsTest, ResetGrowsWithZeroBytes) {
  qdgl_bitstr b(8);
  // Without an argument, set() fills the bytes that exist at this moment; those added later stay
  // zero.
  b.set();
  // Clearing a bit grows the string just as setting one does: bit 40 lies in byte 5, hence 6
  // bytes.
  b.reset(40);
  EXPECT_EQ(b.size(), 6u);
  for (unsigned i = 0; i < 8; ++i) EXPECT_TRUE(b.test(i));
  for (unsigned i = 8; i < 48; ++i) EXPECT_FALSE(b.test(i)) << i;
}

TEST_F(BitsTest, SetAllResetAllAndSingleBits) {
  qdgl_bitstr b(20);
  b.set();
  // 20 bits take 3 bytes, and set() fills them whole, including bits 20 to 23.
  for (unsigned i = 0; i < 24; ++i) EXPECT_TRUE(b.test(i));
  b.set(3, false);
  EXPECT_FALSE(b.test(3));
  EXPECT_TRUE(b.test(2));
  b.reset();
  for (unsigned i = 0; i < 24; ++i) EXPECT_FALSE(b.test(i));
  b.set(13, true);
  EXPECT_TRUE(b.test(13));
  b.reset(13);
  EXPECT_FALSE(b.test(13));
}

TEST_F(BitsTest, CopyIsIndependent) {
  qdgl_bitstr a(16);
  a.set(5, true);
  qdgl_bitstr b(a);
  b.set(6, true);
  // Bit 100 lies in byte 12, so b grows to 13 bytes while a keeps its 2.
  b.set(100, true);
  EXPECT_TRUE(b.test(5));
  EXPECT_FALSE(a.test(6));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 13u);
}

TEST_F(BitsTest, CharSetMembers) {
  qdgl_char_set s;
  // Runs through all 256 char values, whether char is signed or not on the platform.
  for (int c = -128; c < 128; ++c) EXPECT_FALSE(s.contains(static_cast<char>(c)));
  s.add('a');
  EXPECT_TRUE(s.contains('a'));
  EXPECT_FALSE(s.contains('b'));
  const char e9 = static_cast<char>(0xE9);
  s.add(e9);
  EXPECT_TRUE(s.contains(e9));
  // The set has its 256 bits from the start, so adding a high character does not grow it.
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(s.test(0xE9));  // a negative char names the byte 0xE9
  s.del('a');
  EXPECT_FALSE(s.contains('a'));
  s.add('\0');
  EXPECT_TRUE(s.contains('\0'));
  // This clears the set; it does not ask whether the set is empty.
  s.empty();
  for (int c = -128; c < 128; ++c) EXPECT_FALSE(s.contains(static_cast<char>(c)));
  const qdgl_char_set copy(s);
  EXPECT_FALSE(copy.contains(e9));
}

#if defined(QDGL_BUILD_CORE)
// With one argument the set holds the characters of the text. With a second it holds all
// characters outside the text, and that argument alone decides whether NUL belongs. A null text
// counts as empty, so (nullptr, true) holds everything.
TEST_F(BitsTest, CharSetFromStrings) {
  const qdgl_char_set ab("ab");
  const qdgl_char_set not_ab("ab", false);
  const qdgl_char_set all(nullptr, true);
  const qdgl_char_set none(nullptr);
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    SCOPED_TRACE(c);
    EXPECT_EQ(ab.contains(ch), ch == 'a' || ch == 'b');
    EXPECT_EQ(not_ab.contains(ch), ch != 'a' && ch != 'b' && ch != '\0');
    EXPECT_TRUE(all.contains(ch));
    EXPECT_FALSE(none.contains(ch));
  }
  // nul decides the NUL character whatever the text held.
  EXPECT_TRUE(qdgl_char_set("x", true).contains('\0'));
  EXPECT_FALSE(qdgl_char_set("x", true).contains('x'));

  qdgl_char_set s;
  s.add("xyz");
  s.del("y");
  EXPECT_TRUE(s.contains('x'));
  EXPECT_FALSE(s.contains('y'));
  EXPECT_TRUE(s.contains('z'));
  s.add(static_cast<const char*>(nullptr));  // adds nothing
  EXPECT_FALSE(s.contains('\0'));
}
#endif

TEST_F(BitsTest, EnvGet) {
  // Removes a value that may have been inherited from the environment of the test run.
  unsetenv("QDGL_BITS_TEST_UNSET");
  EXPECT_EQ(qdgl_env_get("QDGL_BITS_TEST_UNSET"), nullptr);
  setenv("QDGL_BITS_TEST_SET", "v1", 1);
  ASSERT_NE(qdgl_env_get("QDGL_BITS_TEST_SET"), nullptr);
  EXPECT_STREQ(qdgl_env_get("QDGL_BITS_TEST_SET"), "v1");
}

}  // namespace
