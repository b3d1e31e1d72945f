// Counted strings, the counting pointer, the interlocked counter and the
// marker bases, in the build this program links.
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "qdgl_ntarray.h"

namespace {

using str = qdgl_ntarray_of<char, 0>;
using ustr = qdgl_ntarray_of<unsigned short, 0>;

// The text goes through a const char*, so it ends at the first 0 element. A string holding an
// embedded 0 comes back shortened here, and a test that cares about one has to compare the raw
// data instead.
std::string s(const str& v) { return static_cast<const char*>(v); }

TEST(NtarrayTest, NullAndEmpty) {
  str a(static_cast<const char*>(nullptr));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.length(), 0u);
  // A string made from null still hands out a readable pointer to a terminator, so callers can
  // pass the data on without a null test.
  ASSERT_NE(static_cast<const char*>(a), nullptr);
  EXPECT_EQ(static_cast<const char*>(a)[0], '\0');
  str b;
  EXPECT_TRUE(b.empty());
  str c(nullptr, 0);
  EXPECT_TRUE(c.empty());
}

TEST(NtarrayTest, ConstructionWithACount) {
  struct {
    const char* from;
    unsigned n;
    // The count is an upper limit, not a promise about the source: {"ab", 5} stops at the
    // terminator and gives length 2, while {"abcdef", 3} cuts after three.
    const char* want;
  } const table[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 0, ""}, {"", 4, ""}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.from);
    str v(c.from, c.n);
    EXPECT_EQ(s(v), c.want);
    EXPECT_EQ(v.length(), strlen(c.want));
  }
}

TEST(NtarrayTest, Substring) {
  const str v("abcdef");
  struct {
    // The count is clipped to what follows start: 4 and 10 on six elements leave "ef". A start
    // equal to the length, as in {6, 1}, is allowed and gives an empty string.
    unsigned start, n;
    const char* want;
  } const table[] = {{2, 3, "cde"}, {4, 10, "ef"}, {6, 1, ""}, {0, 6, "abcdef"}, {0, 0, ""}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(s(v.substring(c.start, c.n)), c.want);
  }
}

TEST(NtarrayTest, Minus) {
  str v("abcdef");
  EXPECT_EQ(s(v - 2), "abcd");
  EXPECT_EQ(s(v - 0), "abcdef");
  EXPECT_TRUE((v - 6).empty());
  // The binary minus above left v whole, so one element comes off "abcdef" here. The compound form
  // changes v and also yields the new value, which is why w matches it.
  str w = v -= 1;
  EXPECT_EQ(s(v), "abcde");
  EXPECT_EQ(s(w), "abcde");
}

TEST(NtarrayTest, AppendingMakesNewRepresentations) {
  str v("ab");
  const str before = v;
  const str result = v += "cd";
  EXPECT_EQ(s(v), "abcd");
  EXPECT_EQ(s(result), "abcd");
  EXPECT_EQ(s(before), "ab");  // the old text lives on in the copy
  // Appending must not write into data that another string shares, so the longer text has to sit
  // at a new address.
  EXPECT_NE(static_cast<const char*>(result), static_cast<const char*>(before));
  v += 'e';
  v += str("fg");
  EXPECT_EQ(s(v), "abcdefg");
  EXPECT_EQ(s(str("x") + str("y") + "z" + 'w'), "xyzw");
  // A null operand appends nothing, just as null constructs an empty string.
  EXPECT_EQ(s(str("x") + static_cast<const char*>(nullptr)), "x");
}

TEST(NtarrayTest, AppendingTheTerminatorElement) {
  const str v("abc");
  const str w = v + '\0';
  // The added 0 is stored, but length() still reports 3 because it counts up to the first 0. Only
  // the memcmp over five bytes shows both zeros.
  EXPECT_EQ(w.length(), 3u);
  const char* d = w;
  EXPECT_EQ(memcmp(d, "abc\0\0", 5), 0);  // an extra 0 before the terminator
}

TEST(NtarrayTest, SharingAndSelfAssignment) {
  str a("shared");
  str b = a;
  // Equal addresses, not just equal texts, show that copying shares one representation.
  EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
  const str& same_b = b;  // self-assignment through another name
  b = same_b;
  EXPECT_EQ(s(b), "shared");
  a = static_cast<const char*>(a);  // from its own data: copied before letting go
  EXPECT_EQ(s(a), "shared");
  // Assigning from a raw pointer builds a separate representation even when the text is the same,
  // so a no longer shares with b.
  EXPECT_NE(static_cast<const char*>(a), static_cast<const char*>(b));
  a = "other";
  EXPECT_EQ(s(b), "shared");
}

TEST(NtarrayTest, CompareAndRelations) {
  struct {
    const char* a;
    const char* b;
    // The sign of a compared with b. Each row drives six operators, so they must agree with one
    // another; a prefix such as "ab" orders before "abc".
    int sign;
  } const table[] = {{"ab", "abc", -1}, {"abc", "ab", 1},  {"", "", 0},
                     {"abc", "abc", 0}, {"abd", "abc", 1}, {"", "a", -1}};
  for (const auto& c : table) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    const str v(c.a);
    EXPECT_EQ(v == c.b, c.sign == 0);
    EXPECT_EQ(v != c.b, c.sign != 0);
    EXPECT_EQ(v < c.b, c.sign < 0);
    EXPECT_EQ(v <= c.b, c.sign <= 0);
    EXPECT_EQ(v > c.b, c.sign > 0);
    EXPECT_EQ(v >= c.b, c.sign >= 0);
  }
  EXPECT_TRUE(str("abc") == str("abc"));
}

TEST(NtarrayTest, CharOrderDependsOnTheBuild) {
  // As a signed char this byte is -23, below 'a' at 97; as an unsigned one it is 233, above it.
  const str high("\xE9");
  // Compatibility build: signed bytes, 0xE9 orders first; core: unsigned.
  EXPECT_EQ(high < "a", qdgl_build_compat);
  EXPECT_EQ(high > "a", qdgl_build_core);
  // UTF-16 elements compare unsigned in both builds.
  const unsigned short hi[] = {0xFFFF, 0}, lo[] = {0x0041, 0};
  // With signed 16-bit elements 0xFFFF would be -1 and order below 0x0041, so this line fails if
  // the comparison loses its unsignedness.
  EXPECT_TRUE(ustr(hi) > lo);
}

TEST(NtarrayTest, Find) {
  const str v("abcabc");
  EXPECT_EQ(v.find('c', 0), 2);
  EXPECT_EQ(v.find('c', 3), 2);  // the match at index 5, counted from 3
  EXPECT_EQ(v.find('a', 0), 0);
  EXPECT_EQ(v.find('z', 0), -1);
  EXPECT_EQ(v.find('a', 6), -1);  // start at the terminator
}

TEST(NtarrayTest, UnicodeStrings) {
  const unsigned short text[] = {'h', 0x00E9, 'l', 'l', 'o', 0};
  ustr u(text);
  EXPECT_EQ(u.length(), 5u);
  EXPECT_EQ(u.substring(1, 2).length(), 2u);
  // The vector is a temporary that lives until the end of the full expression, so its data stays
  // valid during the comparison.
  EXPECT_TRUE((u.substring(1, 1) == std::vector<unsigned short>{0x00E9, 0}.data()));
  const ustr longer = u + static_cast<unsigned short>('!');
  EXPECT_EQ(longer.length(), 6u);
#if defined(QDGL_BUILD_CORE)
  EXPECT_EQ(u.find(0x00E9, 0), 1);
  // The match sits at index 3, where the search starts, so the relative result is 0.
  EXPECT_EQ(u.find('l', 3), 0);
#endif
}

// find() of the UTF-16 instance exists in the core build only.
template <class S, class E>
concept finds = requires(const S& v, E c) {
  // Tests whether the call compiles at all, so a find() absent from an instance yields false
  // rather than a build error.
  v.find(c, 0u);
};
static_assert(finds<str, char>);
static_assert(finds<ustr, unsigned short> == qdgl_build_core);

// Marker bases.
struct no_copy : qdgl_ban_copy {};
struct no_assign : qdgl_ban_assignment {};
struct neither : qdgl_ban_copy_and_assignment {};
// Each marker must block only its own operation: a type barred from copy construction can still be
// assigned, and the other way round.
static_assert(!std::is_copy_constructible_v<no_copy> && std::is_copy_assignable_v<no_copy>);
static_assert(std::is_copy_constructible_v<no_assign> && !std::is_copy_assignable_v<no_assign>);
static_assert(!std::is_copy_constructible_v<neither> && !std::is_copy_assignable_v<neither>);
// An empty base normally adds no size to the class that derives from it.
static_assert(std::is_empty_v<qdgl_ban_copy_and_assignment>);

// A counted object that tells when it is deleted.
struct counted {
  // The count lives in the object itself and starts at 0; the first pointer to take the object
  // raises it to 1.
  qdgl_sync_value ref_count;
  // Points outside the object, so the tally can still be read once the object has been deleted.
  std::atomic<int>* deletions;
  explicit counted(std::atomic<int>* d) : deletions(d) {}
  ~counted() { ++*deletions; }
};

TEST(RefcountedPointerTest, CountsAndDeletesAtZero) {
  std::atomic<int> deletions{0};
  counted* raw = new counted(&deletions);
  EXPECT_EQ(raw->ref_count.value(), 0);
  {
    // From here the pointers own the object. When a goes out of scope the count drops from 1 to 0
    // and the object is deleted, so raw must not be used after this block.
    qdgl_refcounted_pointer_to<counted> a(raw);
    EXPECT_EQ(raw->ref_count.value(), 1);
    qdgl_refcounted_pointer_to<counted> b(a);
    EXPECT_EQ(raw->ref_count.value(), 2);
    const qdgl_refcounted_pointer_to<counted>& same_b = b;
    b = same_b;  // self-assignment keeps the object
    EXPECT_EQ(raw->ref_count.value(), 2);
    b = nullptr;
    EXPECT_EQ(raw->ref_count.value(), 1);
    EXPECT_EQ(a->deletions, &deletions);
    EXPECT_EQ(static_cast<counted*>(a), raw);
    const qdgl_refcounted_pointer_to<counted>& same_a = a;
    // Here a is the only holder. An assignment that released the old object before taking the new
    // one would reach 0 and delete the object it is about to keep.
    a = same_a;
    EXPECT_EQ(deletions.load(), 0);
  }
  EXPECT_EQ(deletions.load(), 1);
  qdgl_refcounted_pointer_to<counted> empty;
  EXPECT_EQ(static_cast<counted*>(empty), nullptr);
}

TEST(RefcountedPointerTest, ThreadsCopyingOneObject) {
  std::atomic<int> deletions{0};
  qdgl_refcounted_pointer_to<counted> root(new counted(&deletions));
  const str text("shared between threads");
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      // Both threads raise and lower the same count here, and do the same to the shared text
      // below. A lost update would leave the final count off 1 or delete the object early.
      qdgl_refcounted_pointer_to<counted> copy(root);
      qdgl_refcounted_pointer_to<counted> other;
      other = copy;
      str t = text;
      str u(t);
      t = u;
      ASSERT_EQ(u.length(), 22u);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(root->ref_count.value(), 1);  // back at its start
  EXPECT_EQ(deletions.load(), 0);         // nothing freed early
  EXPECT_EQ(s(text), "shared between threads");
}

TEST(SyncValueTest, Operations) {
  qdgl_sync_value v;
  EXPECT_EQ(v.value(), 0);
  EXPECT_EQ(v.increment(), 1);
  EXPECT_EQ(v.decrement(), 0);
  EXPECT_EQ(v.decrement(), -1);
  // swap returns the value it replaced, whereas increment and decrement return the new one.
  EXPECT_EQ(v.swap(41), -1);
  EXPECT_EQ(v.value(), 41);
  qdgl_sync_value w(0x7FFFFFFF);
  EXPECT_EQ(w.increment(), -2147483647L - 1);  // 32-bit wrap
#if defined(QDGL_BUILD_COMPAT)
  EXPECT_EQ(v.add(9), 50);
  EXPECT_EQ(v.add(-60), -10);
  qdgl_sync_value five(5);
  // The expected value comes first and the replacement second; the result is the value found. With
  // 5 found 9 is stored, while the mismatch below returns 4 and stores nothing.
  EXPECT_EQ(five.compare_and_swap(5, 9), 5);
  EXPECT_EQ(five.value(), 9);
  qdgl_sync_value four(4);
  EXPECT_EQ(four.compare_and_swap(5, 9), 4);
  EXPECT_EQ(four.value(), 4);
#endif
}

#if defined(QDGL_BUILD_CORE)
TEST(StrZeroTest, ZeroesExactlyNBytes) {
  unsigned char b[8];
  memset(b, 0xAB, sizeof b);
  // Clears b[1] to b[5]; the untouched bytes on both sides would reveal a write that starts early
  // or runs on.
  qdgl_str_zero(b + 1, 5);
  const unsigned char want[8] = {0xAB, 0, 0, 0, 0, 0, 0xAB, 0xAB};
  EXPECT_EQ(memcmp(b, want, 8), 0);
  qdgl_str_zero(b, 0);
  EXPECT_EQ(b[0], 0xAB);
}
#endif

}  // namespace
