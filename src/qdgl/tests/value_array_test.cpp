// Value arrays and three-valued logic, in the build this program links.
#include <gtest/gtest.h>

#include "qdgl_value.h"
#include "value_examples.h"

namespace {

using qdgl_examples::array_of;
using qdgl_examples::same;

// The codes behind these names are -1 for unknown, 0 for false and 1 for true, as Bool3Conversions
// checks.
constexpr qdgl_bool3_value U = qdgl_bool3_unknown, F = qdgl_bool3_false, T = qdgl_bool3_true;

// Built through array_of, so an element that is itself an array stays one nested element in both
// builds. The result is returned by value because the array is read out of a temporary that ends
// with this statement.
qdgl_value_array arr(std::initializer_list<qdgl_value> e) { return array_of(e).as_value_array(); }

class ValueArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

TEST_F(ValueArrayTest, AndOrNot) {
  struct {
    // The nine rows are the full product of the three codes, so each operator is tried with its
    // operands in both orders. Unknown gives way to false under && and to true under ||; otherwise
    // it stays unknown.
    qdgl_bool3_value a, b, and_, or_;
  } const table[] = {
      {U, U, U, U}, {U, F, F, U}, {U, T, U, T}, {F, U, F, U}, {F, F, F, F},
      {F, T, F, T}, {T, U, U, T}, {T, F, F, T}, {T, T, T, T},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    // These are overloaded operators, so both operands are evaluated; there is no short circuit as
    // with bool.
    EXPECT_EQ((qdgl_bool3(c.a) && qdgl_bool3(c.b)).code(), c.and_);
    EXPECT_EQ((qdgl_bool3(c.a) || qdgl_bool3(c.b)).code(), c.or_);
  }
  EXPECT_EQ((!qdgl_bool3(U)).code(), U);
  EXPECT_EQ((!qdgl_bool3(F)).code(), T);
  EXPECT_EQ((!qdgl_bool3(T)).code(), F);
  // A code outside the three is taken as unknown, never read past the table.
  const qdgl_bool3 odd(static_cast<qdgl_bool3_value>(7));
  // True is neutral for && and false for ||, so each result shows what the code 7 was taken for:
  // the rows (U, T) and (U, F) both give U.
  EXPECT_EQ((odd && qdgl_bool3(T)).code(), U);
  EXPECT_EQ((odd || qdgl_bool3(F)).code(), U);
}

TEST_F(ValueArrayTest, Bool3Conversions) {
  // Only true converts to a non-null pointer, which makes unknown behave like false in a
  // condition.
  EXPECT_NE(static_cast<void*>(qdgl_bool3(true)), nullptr);
  EXPECT_EQ(static_cast<void*>(qdgl_bool3(false)), nullptr);
  EXPECT_EQ(static_cast<void*>(qdgl_bool3(U)), nullptr);
  EXPECT_FALSE(qdgl_bool3(U).as_bool());
  EXPECT_TRUE(qdgl_bool3(T).as_bool());
  EXPECT_EQ(qdgl_bool3(true).code(), 1);
  EXPECT_EQ(qdgl_bool3(false).code(), 0);
  qdgl_bool3 b(T);
  b = U;
  EXPECT_EQ(b.code(), -1);
  const qdgl_bool3 c(b);
  EXPECT_TRUE(c == qdgl_bool3(U));
  // In a condition only true takes the branch.
  int taken = 0;
  // The steps 1, 10 and 100 let the sum tell which branches ran. Comparing null with 1 gives
  // unknown, and its negation is unknown too, so neither of the last two branches is taken and the
  // sum stays 1.
  if (qdgl_value(1) == qdgl_value(1)) ++taken;
  if (qdgl_value() == qdgl_value(1)) taken += 10;
  if (!(qdgl_value() == qdgl_value(1))) taken += 100;
  EXPECT_EQ(taken, 1);
}

TEST_F(ValueArrayTest, AppendPerBuild) {
  qdgl_value_array a = arr({qdgl_value(0)});
  // The right side is one value that holds an array. The compatibility build spreads its elements,
  // giving size 3; the other build appends it as a single element, giving size 2.
  a += array_of({qdgl_value(1), qdgl_value(2)});
#if defined(QDGL_BUILD_COMPAT)
  EXPECT_TRUE(same(qdgl_value(a), array_of({qdgl_value(0), qdgl_value(1), qdgl_value(2)})));
  // One level only: (3, (4, 5)) contributes 3 and the array (4, 5).
  const qdgl_value inner = array_of({qdgl_value(4), qdgl_value(5)});
  a += array_of({qdgl_value(3), inner});
  ASSERT_EQ(a.get_size(), 5u);
  EXPECT_TRUE(same(a[4], inner));
  // += of an array appends its elements unchanged.
  qdgl_value_array b;
  // Here the right side is a qdgl_value_array, not a value holding one. Its nested array arrives
  // as one element, so the size is 2.
  b += arr({qdgl_value(7), inner});
  ASSERT_EQ(b.get_size(), 2u);
  EXPECT_TRUE(same(b[1], inner));
#else
  ASSERT_EQ(a.get_size(), 2u);
  EXPECT_TRUE(same(a[1], array_of({qdgl_value(1), qdgl_value(2)})));
#endif
}

TEST_F(ValueArrayTest, AppendToItself) {
  qdgl_value_array a = arr({qdgl_value(1), qdgl_value("x")});
  const qdgl_value& first = a[0];
  // The argument refers to storage inside a, so an append that moved the elements before reading
  // it would read a stale reference.
  a += first;  // an element of the array itself
  ASSERT_EQ(a.get_size(), 3u);
  EXPECT_EQ(a[2].as_int(), 1);
#if defined(QDGL_BUILD_COMPAT)
  // The array is (1, 'x', 1) here and becomes (1, 'x', 1, 1, 'x', 1), so index 4 is the second
  // 'x'. The append has to stop at the old size, not at the growing one.
  a += a;
  ASSERT_EQ(a.get_size(), 6u);
  EXPECT_STREQ(a[4].as_charp(), "x");
#endif
}

#if defined(QDGL_BUILD_COMPAT)
TEST_F(ValueArrayTest, Remove) {
  // The value 2 occurs twice, so the rows show that removal takes out each equal element, not just
  // the first, and keeps the order of the rest.
  const qdgl_value_array base = arr({qdgl_value(1), qdgl_value(2), qdgl_value(3), qdgl_value(2)});
  struct {
    const char* name;
    qdgl_value remove;
    qdgl_value want;
  } const table[] = {
      {"the value 2", qdgl_value(2), array_of({qdgl_value(1), qdgl_value(3)})},
      {"the array (1, 3)", array_of({qdgl_value(1), qdgl_value(3)}),
       array_of({qdgl_value(2), qdgl_value(2)})},
      {"nothing equal", qdgl_value(9), qdgl_value(base)},
      {"null", qdgl_value(), qdgl_value(base)},
      {"a string", qdgl_value("2"), qdgl_value(base)},
      {"everything", array_of({qdgl_value(1), qdgl_value(2), qdgl_value(3)}), array_of({})},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, because -= changes the array in place and some rows expect base
    // back unchanged.
    qdgl_value_array a = base;
    a -= c.remove;
    EXPECT_TRUE(same(qdgl_value(a), c.want));
  }
  qdgl_value_array one = arr({qdgl_value(1)});
  one -= qdgl_value("1");
  EXPECT_EQ(one.get_size(), 1u);
  qdgl_value_array with_null = arr({qdgl_value(), qdgl_value(1)});
  // Null against null compares as unknown, which is no match, so only the 1 goes.
  with_null -= arr({qdgl_value(), qdgl_value(1)});
  ASSERT_EQ(with_null.get_size(), 1u);
  EXPECT_TRUE(with_null[0].is_null());  // null elements are never removed
  qdgl_value_array self = base;
  // This local name hides the helper same() for the rest of the test, so the result is checked by
  // its size.
  const qdgl_value_array& same = self;  // removing itself, through another name
  self -= same;
  EXPECT_EQ(self.get_size(), 0u);
}
#endif

TEST_F(ValueArrayTest, Equality) {
  EXPECT_TRUE(arr({qdgl_value(1), qdgl_value(2)}) == arr({qdgl_value(1), qdgl_value(2)}));
  // Null against 7 is unknown, and array equality treats that as no difference. Tests that must
  // tell null from 7 use same() instead.
  EXPECT_TRUE(arr({qdgl_value(1), qdgl_value()}) == arr({qdgl_value(1), qdgl_value(7)}));
  EXPECT_FALSE(arr({qdgl_value(1), qdgl_value(2)}) ==
               arr({qdgl_value(1), qdgl_value(2), qdgl_value(3)}));
  EXPECT_FALSE(arr({qdgl_value(1)}) == arr({qdgl_value("1")}));  // never throws
  EXPECT_TRUE(arr({}) == arr({}));
  EXPECT_EQ((array_of({qdgl_value(1)}) == array_of({qdgl_value(1)})).code(), T);
}

TEST_F(ValueArrayTest, Order) {
  struct {
    const char* name;
    qdgl_value_array a, b;
    bool want;
  } const table[] = {
      {"(1, 2) < (1, 2, 3)", arr({qdgl_value(1), qdgl_value(2)}),
       arr({qdgl_value(1), qdgl_value(2), qdgl_value(3)}), true},
      {"(1, 2, 3) < (1, 2)", arr({qdgl_value(1), qdgl_value(2), qdgl_value(3)}),
       arr({qdgl_value(1), qdgl_value(2)}), false},
      {"(1, 3) < (1, 2, 3)", arr({qdgl_value(1), qdgl_value(3)}),
       arr({qdgl_value(1), qdgl_value(2), qdgl_value(3)}), false},
      {"(1, 2) < (1, 2)", arr({qdgl_value(1), qdgl_value(2)}), arr({qdgl_value(1), qdgl_value(2)}),
       false},
      {"() < (1)", arr({}), arr({qdgl_value(1)}), true},
      {"(null, 1) < (5, 2)", arr({qdgl_value(), qdgl_value(1)}),
       arr({qdgl_value(5), qdgl_value(2)}), true},
  };
  // The first pair of elements that differs decides: (1, 3) is not below (1, 2, 3) because 3 > 2
  // at index 1. Length counts only when one array is a prefix of the other. A null pair is
  // undecided and passed over, so (null, 1) < (5, 2) rests on 1 < 2.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a < c.b, c.want);
  }
  // Ordering an INT against a STR throws, although == on the same elements just answers false.
  EXPECT_THROW((void)(arr({qdgl_value(1)}) < arr({qdgl_value("a")})), exc_invalid_operation_t);
}

TEST_F(ValueArrayTest, IndexAndSize) {
  qdgl_value_array a = arr({qdgl_value(1), qdgl_value(2)});
  EXPECT_EQ(a.get_size(), 2u);
  EXPECT_EQ(a[1].as_int(), 2);
  a[1] = "b";
  EXPECT_STREQ(a[1].as_charp(), "b");
  try {
    // With two elements, index 2 is the first one out of range.
    a[2];
    FAIL() << "no exception";
  } catch (const exc_domain_overflow_t& e) {
    EXPECT_STREQ(e.text, "exc_domain_overflow");
  }
  const qdgl_value_array& c = a;
  EXPECT_THROW(c[2], exc_domain_overflow_t);
  EXPECT_THROW(qdgl_value_array()[0], exc_domain_overflow_t);
}

TEST_F(ValueArrayTest, Contains) {
  EXPECT_TRUE(arr({qdgl_value(1), qdgl_value(2)}).contains(qdgl_value(2)));
  EXPECT_FALSE(arr({qdgl_value(1), qdgl_value(2)}).contains(qdgl_value(3)));
  // Membership needs a comparison that is true, and null against null is unknown.
  EXPECT_FALSE(arr({qdgl_value()}).contains(qdgl_value()));
  EXPECT_FALSE(arr({qdgl_value(1)}).contains(qdgl_value("1")));
  // BOOL and BOOL3 are different kinds but compare with each other, so this one is found.
  EXPECT_TRUE(arr({qdgl_value(true)}).contains(qdgl_value(qdgl_bool3_true)));
}

TEST_F(ValueArrayTest, CopyAndAssignment) {
  qdgl_value_array a = arr({qdgl_value(1), qdgl_value("s")});
  qdgl_value_array b(a);
  b[0] = 5;
  EXPECT_EQ(a[0].as_int(), 1);
  qdgl_value_array c;
  c = a;
  EXPECT_TRUE(c == a);
  c = arr({});
  EXPECT_EQ(c.get_size(), 0u);
  const qdgl_value_array& alias = a;
  // Assignment from itself must not drop the elements before they have been copied.
  a = alias;
  EXPECT_EQ(a.get_size(), 2u);
  // A copy of an array value copies every element.
  const qdgl_value v(a);
  // v was built before this change, so it still holds the old element.
  a[1] = 9;
  EXPECT_STREQ(v.as_value_array()[1].as_charp(), "s");
}

}  // namespace
