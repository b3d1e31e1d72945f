// Allocation failures of bit strings, byte vectors, local arrays, values,
// value arrays and the value reader, in the build this program links.
// This program replaces the global allocation functions so that a test can
// make the n-th allocation from now fail.
#include <stdlib.h>

// The replacements below pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_bits.h"
#include "qdgl_bytes.h"
#include "qdgl_input.h"
#include "qdgl_value.h"

namespace {
// Allocations left before they fail; 0: every allocation fails; negative:
// none fails.
std::atomic<long> allocations_left{-1};
// Blocks allocated and not yet freed.
std::atomic<long> live_blocks{0};

void release(void* p) {
  if (p) --live_blocks;
  free(p);
}

void* allocate(size_t n) {
  long left = allocations_left.load();
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (allocations_left.compare_exchange_weak(left, left - 1)) break;
  }
  void* p = malloc(n ? n : 1);
  if (p) ++live_blocks;
  return p;
}
}  // namespace

void* operator new(size_t n) {
  void* p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using bytes = qdgl_refcounted_vector_of<unsigned char>;

// Makes the n-th allocation from now (0: the next) and every later one fail
// until disarmed.
struct fail_after {
  explicit fail_after(long n) { allocations_left = n; }
  ~fail_after() { allocations_left = -1; }
};

class ValueAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
  void TearDown() override { allocations_left = -1; }
};

TEST_F(ValueAllocTest, BitStringKeepsItsBytesWhenGrowthFails) {
  qdgl_bitstr b(8);
  b.set(3, true);
  try {
    fail_after f(0);
    b.set(100, true);
    FAIL() << "no exception";
  } catch (const exc_not_enough_memory_t& e) {
    EXPECT_STREQ(e.text, "not enough memory");
  }
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.test(3));
  EXPECT_THROW(b.test(100), exc_assertion_failed_t);
  {
    fail_after f(0);
    EXPECT_THROW(qdgl_bitstr(64), exc_not_enough_memory_t);
  }
}

TEST_F(ValueAllocTest, VectorOperationsLeaveOperandsUnchanged) {
  const unsigned char a1[] = {1, 2}, b1[] = {3};
  const bytes a(a1, 2), b(b1, 1);
  for (long n : {0L, 1L}) {
    fail_after f(n);
    EXPECT_THROW(a + b, exc_not_enough_memory_t) << n;
  }
  EXPECT_EQ(a.length(), 2u);
  EXPECT_EQ(b.length(), 1u);
  for (long n : {0L, 1L}) {
    fail_after f(n);
    EXPECT_THROW(bytes(a1, 2), exc_not_enough_memory_t) << n;
  }
}

TEST_F(ValueAllocTest, LocalArrayKeepsItsBlockWhenResizeFails) {
  qdgl_local_array_of<char> l(4);
  char* old = l;
  {
    fail_after f(0);
    EXPECT_THROW(l.resize(8), exc_not_enough_memory_t);
  }
  EXPECT_EQ(static_cast<char*>(l), old);
}

TEST_F(ValueAllocTest, ValueKeepsItsContentWhenAssignmentFails) {
  qdgl_value v("before");
  for (long n : {0L, 1L, 2L}) {
    fail_after f(n);
    EXPECT_THROW(v = "after", exc_not_enough_memory_t) << n;
  }
  {
    fail_after f(0);
    EXPECT_THROW(v = 5, exc_not_enough_memory_t);
    EXPECT_THROW(qdgl_value copy(v), exc_not_enough_memory_t);
  }
  EXPECT_STREQ(v.as_charp(), "before");
  // Null and bool values allocate nothing.
  {
    fail_after f(0);
    qdgl_value n, t(true), u(qdgl_bool3_unknown);
    const qdgl_value c(t);
    v = false;
  }
  EXPECT_FALSE(v.as_bool());
}

TEST_F(ValueAllocTest, ArrayIsUnchangedWhenAnOperationFails) {
  qdgl_value_array a;
  a += qdgl_value(1);
  a += qdgl_value("two");
  for (long n = 0; n < 3; ++n) {
    fail_after f(n);
    try {
      a += qdgl_value_array(a);
    } catch (const exc_not_enough_memory_t&) {}
  }
  // Whatever failed, the array holds whole elements only.
  for (unsigned i = 0; i < a.get_size(); ++i) EXPECT_FALSE(a[i].is_null());
  const unsigned size = a.get_size();
  {
    fail_after f(0);
    EXPECT_THROW(a += qdgl_value(3), exc_not_enough_memory_t);
  }
  EXPECT_EQ(a.get_size(), size);
  const qdgl_value_array copy = a;
  {
    fail_after f(0);
    EXPECT_THROW(a = qdgl_value_array(), exc_not_enough_memory_t);
  }
  EXPECT_TRUE(a == copy);
}

#if defined(QDGL_BUILD_COMPAT)
TEST_F(ValueAllocTest, ReaderFailsCleanlyAtEveryAllocation) {
  const char* text = "(1, 'abc''d', \"w\\u\", #0102, (2, (3)), null, true, unknown) -5 'end'";
  bool completed = false;
  for (long n = 0; n < 500 && !completed; ++n) {
    qdgl_input_str in(text);
    qdgl_value a, b, c;
    try {
      fail_after f(n);
      in >> a >> b >> c;
      completed = true;
    } catch (const exc_not_enough_memory_t& e) {
      EXPECT_STREQ(e.text, "not enough memory") << n;
      a = 1;  // still usable
    }
  }
  EXPECT_TRUE(completed);
}

// A thread that reads values and releases them keeps their slots for the
// next ones; when it ends, every slot is given back.
TEST_F(ValueAllocTest, ReaderSlotsAreFreedWhenTheThreadEnds) {
  static const char* const text =
      "7 'short' #0102 (1, 'two') 'a text longer than the ninety-five characters that a string "
      "kind keeps in place, so that it takes a counted string instead'";
  {
    // What the reader makes once per process is made before counting.
    qdgl_input_str in(text);
    qdgl_value v;
    for (int i = 0; i < 5; ++i) in >> v;
  }
  const long before = live_blocks.load();
  std::thread([] {
    std::vector<qdgl_value> values(300);
    for (size_t i = 0; i < values.size(); i += 5) {
      qdgl_input_str in(text);
      in >> values[i] >> values[i + 1] >> values[i + 2] >> values[i + 3] >> values[i + 4];
    }
    EXPECT_EQ(std::string(values[299].as_charp()).size(), 122u);
    values.clear();
    qdgl_value again;
    qdgl_input_str more("(3, 'z')");
    more >> again;
  }).join();
  EXPECT_EQ(live_blocks.load(), before);
}
#endif

}  // namespace
