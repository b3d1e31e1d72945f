// Shared byte vectors and local arrays, in the build this program links.
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qdgl_bytes.h"
#include "qdgl_value.h"

namespace {

using bytes = qdgl_refcounted_vector_of<unsigned char>;

// The count is passed along, so a 0 byte is data and not an end. An empty list has no first
// element to take the address of, so null goes in instead.
bytes of(std::initializer_list<unsigned char> b) {
  return bytes(b.size() ? &*b.begin() : nullptr, static_cast<int>(b.size()));
}
// Copies the bytes out for comparison. An empty vector may give a null pointer, which is fine here
// because nothing is added to it and the range is empty.
std::vector<unsigned char> content(const bytes& v) {
  const unsigned char* p = v;
  return std::vector<unsigned char>(p, p + v.length());
}

class BytesTest : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

TEST_F(BytesTest, HoldsZeroBytes) {
  const bytes v = of({0x00, 0x41, 0x00});
  EXPECT_EQ(v.length(), 3u);
  EXPECT_EQ(content(v), (std::vector<unsigned char>{0x00, 0x41, 0x00}));
}

TEST_F(BytesTest, EmptyVectors) {
  const bytes d;
  EXPECT_EQ(d.length(), 0u);
  // A default vector gives null, while one built from a real pointer with count 0 does not. Both
  // compare equal, so emptiness must be judged by length() and not by the pointer.
  EXPECT_EQ(static_cast<const unsigned char*>(d), nullptr);
  const unsigned char x = 7;
  const bytes z(&x, 0);
  EXPECT_EQ(z.length(), 0u);
  EXPECT_NE(static_cast<const unsigned char*>(z), nullptr);
  EXPECT_EQ(bytes::compare(&d, &z), 0);
  EXPECT_EQ(bytes::compare(&z, &d), 0);
  const bytes n(nullptr, 0);
  EXPECT_EQ(n.length(), 0u);
}

TEST_F(BytesTest, BadCountsAreRefused) {
  const unsigned char x[2] = {1, 2};
  EXPECT_THROW(bytes(x, -1), exc_invalid_parameter_t);
  // Null is refused only together with a positive count; null with 0 makes an empty vector, as
  // above.
  EXPECT_THROW(bytes(nullptr, 3), exc_invalid_parameter_t);
}

TEST_F(BytesTest, Compare) {
  // The first differing byte decides before length does, so {1, 3} comes after {1, 2, 3}. With no
  // difference the shorter vector comes first. Bytes compare unsigned, which puts 0xFF after 0x01
  // and 0x7F before 0x80. Results are exactly -1, 0 or 1.
  struct {
    bytes a, b;
    int want;
  } const table[] = {
      {of({1, 2}), of({1, 2, 3}), -1}, {of({1, 3}), of({1, 2, 3}), 1}, {of({0xFF}), of({0x01}), 1},
      {of({1, 2}), of({1, 2}), 0},     {of({1, 2, 3}), of({1, 2}), 1}, {of({0x7F}), of({0x80}), -1},
      {bytes(), of({0}), -1},
  };
  for (const auto& c : table) {
    EXPECT_EQ(bytes::compare(&c.a, &c.b), c.want);
    EXPECT_EQ(bytes::compare(&c.b, &c.a), -c.want);
  }
}

TEST_F(BytesTest, FindCountsFromStart) {
  const bytes v = of({0x0A, 0x0B, 0x0A});
  // The result counts from start, not from the beginning: 0x0A searched from 1 stands at index 2
  // and gives 1. A start at or past the length finds nothing and gives -1.
  struct {
    unsigned char c;
    unsigned start;
    int want;
  } const table[] = {{0x0A, 0, 0}, {0x0A, 1, 1},  {0x0C, 0, -1}, {0x0B, 1, 0},
                     {0x0A, 2, 0}, {0x0B, 2, -1}, {0x0A, 3, -1}, {0x0A, 4, -1}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(v.find(c.c, c.start), c.want);
  }
  EXPECT_EQ(bytes().find(0, 0), -1);
  // A 0 byte is found like any other.
  EXPECT_EQ(of({1, 0, 2}).find(0, 0), 1);
}

TEST_F(BytesTest, ConcatenationLeavesOperandsUnchanged) {
  const bytes a = of({1});
  const bytes b = of({2, 3});
  const bytes c = a + b;
  EXPECT_EQ(content(c), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(content(a), (std::vector<unsigned char>{1}));
  EXPECT_EQ(content(b), (std::vector<unsigned char>{2, 3}));
  EXPECT_EQ((bytes() + bytes()).length(), 0u);
  EXPECT_EQ(content(bytes() + b), content(b));
}

TEST_F(BytesTest, CopiesShareTheRepresentation) {
  // Keeps the address of the bytes, to show that copies point to the same block.
  const unsigned char* data;
  bytes copy;
  {
    const bytes v = of({9, 8, 7});
    data = v;
    copy = v;
    const bytes second(v);
    EXPECT_EQ(static_cast<const unsigned char*>(second), data);
  }
  // Both v and second are gone by now, so copy alone must be keeping the block alive.
  EXPECT_EQ(static_cast<const unsigned char*>(copy), data);
  EXPECT_EQ(content(copy), (std::vector<unsigned char>{9, 8, 7}));
  const bytes& alias = copy;
  // Letting go of the old block before taking hold of the new one would free the bytes here if
  // copy were their last holder.
  copy = alias;  // self-assignment keeps the bytes
  EXPECT_EQ(content(copy), (std::vector<unsigned char>{9, 8, 7}));
}

TEST_F(BytesTest, CopiesOnManyThreads) {
  const bytes v = of({1, 2, 3, 4});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&v] {
      // Each round takes two references and gives them back, 160000 in all over the four threads.
      // A lost update of the count could free the block while v still uses it.
      for (int i = 0; i < 20000; ++i) {
        bytes c(v);
        bytes d = c;
        if (d.length() != 4) abort();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(content(v), (std::vector<unsigned char>{1, 2, 3, 4}));
}

TEST_F(BytesTest, LocalArray) {
  qdgl_local_array_of<char> none;
  EXPECT_EQ(static_cast<char*>(none), nullptr);
  qdgl_local_array_of<unsigned char> a(4);
  for (unsigned i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(a[3], 3);
  EXPECT_EQ(a[2], 2);
  unsigned char* p = new unsigned char[2];
  // The array takes the block over and frees it later, so the test never deletes p. The assignment
  // itself yields the pointer.
  EXPECT_EQ(a = p, p);
  EXPECT_EQ(static_cast<unsigned char*>(a), p);
  EXPECT_EQ(a = p, p);  // the same block again is kept, not freed
  // The array gets a new block, so p must not be used after this.
  a.resize(8);
  EXPECT_NE(static_cast<unsigned char*>(a), nullptr);
  qdgl_local_array_of<unsigned char> b(1);
  unsigned char* pa = a;
  unsigned char* pb = b;
  // Only the blocks change hands; the pointers taken before stay valid under the other owner.
  a.swap(b);
  EXPECT_EQ(static_cast<unsigned char*>(a), pb);
  EXPECT_EQ(static_cast<unsigned char*>(b), pa);
}

TEST_F(BytesTest, LocalArrayOfValues) {
  qdgl_local_array_of<qdgl_value> a(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(a[i].is_null());
  a[0] = 5;
  a[1] = "text";
  // Resizing does not carry elements over. Both places that remain hold fresh null values, not 5
  // and "text".
  a.resize(2);
  EXPECT_TRUE(a[0].is_null());
  EXPECT_TRUE(a[1].is_null());
}

// The counted string's substring and find at the bounds of the text, as the
// byte vector's find is tested above.
TEST_F(BytesTest, CountedStringBounds) {
  using str = qdgl_ntarray_of<char, 0>;
  const str s("abc");
  // A start equal to the length is allowed and gives an empty string. A count that runs past the
  // end is cut, so (2, 5) gives just "c".
  EXPECT_STREQ(static_cast<const char*>(s.substring(3, 5)), "");
  EXPECT_STREQ(static_cast<const char*>(s.substring(2, 5)), "c");
  EXPECT_STREQ(static_cast<const char*>(s.substring(0, 0)), "");
  EXPECT_STREQ(static_cast<const char*>(s.substring(0, 3)), "abc");
  // Here too the result counts from start: 'c' stands at index 2, which gives 0.
  EXPECT_EQ(s.find('c', 2), 0);
  EXPECT_EQ(s.find('c', 3), -1);
  EXPECT_EQ(s.find('a', 1), -1);
  EXPECT_EQ(str().find('a', 0), -1);
}

// The array owns its block, so a member-wise copy would have two owners free it.
static_assert(!std::is_copy_constructible_v<qdgl_local_array_of<char>>);
static_assert(!std::is_copy_assignable_v<qdgl_local_array_of<char>>);

}  // namespace
