// Tagged values, in the build this program links.
#include <stdarg.h>
#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_value.h"
#include "value_examples.h"
#if defined(QDGL_BUILD_COMPAT)
#include "trace_records.h"
#endif

namespace {

using qdgl_examples::array_of;
using qdgl_examples::same;
using qdgl_examples::u16;
using bytes = qdgl_refcounted_vector_of<unsigned char>;
using str = qdgl_ntarray_of<char, 0>;
using ustr = qdgl_ntarray_of<unsigned short, 0>;

// The kind object a value points to (its one field).
const void* kind_of(const qdgl_value& v) {
  // kind_of reads the value as one raw pointer, which holds only while qdgl_value has no other
  // field.
  static_assert(sizeof(qdgl_value) == sizeof(void*));
  const void* p;
  // Copying the bytes reads the field without an accessor and without breaking the aliasing rules.
  // The address identifies the kind object only as long as some value keeps that object alive.
  memcpy(&p, &v, sizeof p);
  return p;
}

// Gives the exact code for EXPECT_EQ. Testing the result as a condition would not tell unknown
// from false.
int code(qdgl_bool3 b) { return b.code(); }
constexpr int U = qdgl_bool3_unknown, F = qdgl_bool3_false, T = qdgl_bool3_true;

class ValueTest : public ::testing::Test {
 protected:
  void SetUp() override { exc_t::be_quiet(true); }
};

TEST_F(ValueTest, DefaultIsNullAndComparesUnknown) {
  const qdgl_value n;
  EXPECT_TRUE(n.is_null());
  const qdgl_value others[] = {qdgl_value(), qdgl_value(1), qdgl_value("a"), qdgl_value(true)};
  // Null gives unknown for all six operators against every listed kind and against another null.
  // The order operators do not throw here, as they do for two different kinds that are not null.
  for (const qdgl_value& o : others) {
    // Pairs of pointers run each comparison in both orders without copying the values.
    for (const auto& [a, b] : {std::pair{&n, &o}, std::pair{&o, &n}}) {
      EXPECT_EQ(code(*a == *b), U);
      EXPECT_EQ(code(*a != *b), U);
      EXPECT_EQ(code(*a < *b), U);
      EXPECT_EQ(code(*a > *b), U);
      EXPECT_EQ(code(*a <= *b), U);
      EXPECT_EQ(code(*a >= *b), U);
    }
  }
}

// Which tests answer true, per kind.
TEST_F(ValueTest, TestsPerKind) {
  // Bit i of these masks stands for entry i of got[] below, so the two lists must keep the same
  // order and length. For example, a BOOL wants 2 | 4 = 6, which makes entries 1 and 2 true:
  // is_bool and is_bool3.
  enum {
    null_t = 1,
    bool_t = 2,
    bool3_t = 4,
    int_t = 8,
    charp = 16,
    unicharp = 32,
    binaryp = 64,
    str_t = 128,
    uni_t = 256,
    bin_t = 512,
    array_t = 1024
  };
  const unsigned char b[] = {1};
  struct {
    const char* name;
    qdgl_value v;
    unsigned want;
  } const table[] = {
      {"null", qdgl_value(), null_t},
      {"bool", qdgl_value(false), bool_t | bool3_t},
      {"bool3", qdgl_value(qdgl_bool3_unknown), bool3_t},
      {"int", qdgl_value(0), int_t},
      {"str", qdgl_value("s"), charp | str_t},
      {"uni", qdgl_value(u16(u"s")), unicharp | uni_t},
      {"bin", qdgl_value(bytes(b, 1)), binaryp | bin_t},
      {"array", array_of({}), array_t},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const qdgl_value& v = c.v;
    const bool got[] = {v.is_null(),  v.is_bool(),     v.is_bool3(),      v.is_int(),
                        v.is_charp(), v.is_unicharp(), v.is_binaryp(),    v.is_str(),
                        v.is_uni(),   v.is_bin(),      v.is_value_array()};
    // The bound 11 is the number of mask bits and of entries in got[]; a new test has to be added
    // in all three places.
    for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(got[i], (c.want >> i) & 1u) << "test " << i;
#if defined(QDGL_BUILD_COMPAT)
    // Neither of these tests is true for a listed value; the UNI text "s" has no percent sign,
    // which is_uni_ex looks for.
    EXPECT_FALSE(v.is_eoi());
    EXPECT_FALSE(v.is_uni_ex());
#endif
  }
}

TEST_F(ValueTest, ConversionsOfTheRightKind) {
  EXPECT_TRUE(qdgl_value(true).as_bool());
  EXPECT_FALSE(qdgl_value(false).as_bool());
  EXPECT_EQ(code(qdgl_value(true).as_bool3()), T);
  EXPECT_EQ(code(qdgl_value(false).as_bool3()), F);
  EXPECT_TRUE(qdgl_value(qdgl_bool3_true).as_bool());
  // as_bool folds unknown into false; as_bool3 keeps them apart.
  EXPECT_FALSE(qdgl_value(qdgl_bool3_unknown).as_bool());
  EXPECT_FALSE(qdgl_value(qdgl_bool3_false).as_bool());
  EXPECT_EQ(code(qdgl_value(qdgl_bool3_unknown).as_bool3()), U);
  EXPECT_EQ(qdgl_value(-5).as_int(), -5);
  EXPECT_EQ(static_cast<int>(qdgl_value(6)), 6);

  const str s("abc");
  const qdgl_value vs(s);
  // The pointers are compared, not the characters, so a value that made its own copy of a counted
  // string would fail here.
  EXPECT_EQ(vs.as_charp(), static_cast<const char*>(s));  // shares the text
  EXPECT_STREQ(static_cast<const char*>(vs), "abc");
  EXPECT_EQ(static_cast<const char*>(vs.as_str()), static_cast<const char*>(s));

  const ustr u(u16(u"wide"));
  const qdgl_value vu(u);
  EXPECT_EQ(vu.as_unicharp(), static_cast<const unsigned short*>(u));
  EXPECT_EQ(static_cast<const unsigned short*>(vu), static_cast<const unsigned short*>(u));
  // The length counts units without the closing zero: "wide" gives 4.
  EXPECT_EQ(vu.as_uni().length(), 4u);

  const unsigned char raw[] = {1, 2, 3};
  const bytes b(raw, 3);
  const qdgl_value vb(b);
  EXPECT_EQ(vb.as_binaryp(), static_cast<const unsigned char*>(b));
  EXPECT_EQ(vb.as_bin().length(), 3u);

  const qdgl_value va = array_of({qdgl_value(1), qdgl_value(2)});
  EXPECT_EQ(va.as_value_array().get_size(), 2u);
}

TEST_F(ValueTest, ConversionsOfAWrongKindThrow) {
  const unsigned char raw[] = {1};
  const qdgl_value values[] = {qdgl_value(),
                               qdgl_value(1),
                               qdgl_value("s"),
                               qdgl_value(u16(u"s")),
                               qdgl_value(bytes(raw, 1)),
                               array_of({}),
                               qdgl_value(true)};
  using conv = std::function<void(const qdgl_value&)>;
  // Each conversion is paired with the test that tells whether a value offers it. as_bool is left
  // out because its answer for a wrong kind depends on the build.
  struct {
    const char* name;
    conv call;
    bool (qdgl_value::*offers)() const;
  } const table[] = {
      {"as_bool3", [](const qdgl_value& v) { v.as_bool3(); }, &qdgl_value::is_bool3},
      {"as_int", [](const qdgl_value& v) { v.as_int(); }, &qdgl_value::is_int},
      {"as_charp", [](const qdgl_value& v) { v.as_charp(); }, &qdgl_value::is_str},
      {"as_str", [](const qdgl_value& v) { v.as_str(); }, &qdgl_value::is_str},
      {"as_unicharp", [](const qdgl_value& v) { v.as_unicharp(); }, &qdgl_value::is_uni},
      {"as_uni", [](const qdgl_value& v) { v.as_uni(); }, &qdgl_value::is_uni},
      {"as_binaryp", [](const qdgl_value& v) { v.as_binaryp(); }, &qdgl_value::is_bin},
      {"as_bin", [](const qdgl_value& v) { v.as_bin(); }, &qdgl_value::is_bin},
      {"as_value_array", [](const qdgl_value& v) { v.as_value_array(); },
       &qdgl_value::is_value_array},
  };
  for (const auto& c : table)
    for (const qdgl_value& v : values) {
      // Each of the 9 conversions is offered by exactly one of the 7 values, so 63 - 9 = 54 calls
      // must throw. For as_bool3 the value that offers it is the BOOL.
      if ((v.*c.offers)()) continue;
      SCOPED_TRACE(c.name);
      try {
        c.call(v);
        // ADD_FAILURE lets the loop go on to the other pairs, where FAIL would leave the test at
        // the first one.
        ADD_FAILURE() << "no exception";
      } catch (const exc_invalid_cast_t& e) {
        EXPECT_STREQ(e.text, "exc_invalid_cast");
        EXPECT_EQ(e.code, 0x20030015u);
      }
    }
}

TEST_F(ValueTest, AsBoolOfAWrongKindPerBuild) {
#if defined(QDGL_BUILD_COMPAT)
  // In this build a wrong kind answers false instead of throwing, and that includes the INT 1: a
  // number is not taken as a truth value.
  EXPECT_FALSE(qdgl_value(1).as_bool());
  EXPECT_FALSE(qdgl_value().as_bool());
  EXPECT_FALSE(static_cast<bool>(qdgl_value("x")));
#else
  EXPECT_THROW(qdgl_value(1).as_bool(), exc_invalid_cast_t);
  EXPECT_THROW(qdgl_value().as_bool(), exc_invalid_cast_t);
#endif
  // as_int throws in both builds; the text "5" is not parsed as a number.
  EXPECT_THROW(qdgl_value("5").as_int(), exc_invalid_cast_t);
}

TEST_F(ValueTest, BoolAgainstBool3) {
  EXPECT_EQ(code(qdgl_value(true) == qdgl_value(qdgl_bool3_true)), T);
  EXPECT_EQ(code(qdgl_value(qdgl_bool3_true) == qdgl_value(true)), T);
  // BOOL and BOOL3 compare by their codes, with -1 < 0 < 1. Unknown is ordinary content here,
  // unlike null: false == unknown is false, and unknown == unknown on the next line is true.
  EXPECT_EQ(code(qdgl_value(false) == qdgl_value(qdgl_bool3_unknown)), F);
  EXPECT_EQ(code(qdgl_value(qdgl_bool3_unknown) == qdgl_value(qdgl_bool3_unknown)), T);
  EXPECT_EQ(code(qdgl_value(qdgl_bool3_unknown) < qdgl_value(false)), T);
  EXPECT_EQ(code(qdgl_value(false) < qdgl_value(true)), T);
  EXPECT_EQ(code(qdgl_value(true) < qdgl_value(false)), F);
  EXPECT_EQ(code(qdgl_value(false) < qdgl_value(false)), F);
  EXPECT_EQ(code(qdgl_value(qdgl_bool3_false) < qdgl_value(true)), T);
  EXPECT_EQ(code(qdgl_value(true) <= qdgl_value(qdgl_bool3_true)), T);
  EXPECT_EQ(code(qdgl_value(true) > qdgl_value(qdgl_bool3_unknown)), T);
}

TEST_F(ValueTest, DifferentKinds) {
  // Different kinds are simply unequal, but they have no order, so the order operators below
  // throw. BOOL with BOOL3 is the exception tested above, and a null operand gives unknown.
  EXPECT_EQ(code(qdgl_value(5) == qdgl_value("5")), F);
  EXPECT_EQ(code(qdgl_value(5) != qdgl_value("5")), T);
  EXPECT_EQ(code(qdgl_value(1) == qdgl_value(true)), F);
  try {
    (void)(qdgl_value(5) < qdgl_value("5"));
    FAIL() << "no exception";
  } catch (const exc_invalid_operation_t& e) {
    EXPECT_STREQ(e.text, "exc_invalid_operation");
  }
  EXPECT_THROW((void)(qdgl_value(5) > qdgl_value("5")), exc_invalid_operation_t);
  EXPECT_THROW((void)(qdgl_value(5) <= qdgl_value(true)), exc_invalid_operation_t);
  EXPECT_THROW((void)(qdgl_value("a") >= qdgl_value(u16(u"a"))), exc_invalid_operation_t);
}

TEST_F(ValueTest, OrderOfTheSameKind) {
  // b1 is a prefix of b2 and so orders first. b3 shows that bytes are unsigned: 0xFF is 255 and
  // above 1, while as a signed byte it would be -1 and below it.
  const unsigned char b1[] = {1, 2}, b2[] = {1, 2, 3}, b3[] = {0xFF};
  struct {
    const char* name;
    qdgl_value a, b;
    int less, equal;
  } const table[] = {
      {"-1 < 0", qdgl_value(-1), qdgl_value(0), T, F},
      {"min < -2147483647", qdgl_value(-2147483647 - 1), qdgl_value(-2147483647), T, F},
      {"min < max", qdgl_value(-2147483647 - 1), qdgl_value(2147483647), T, F},
      {"7 = 7", qdgl_value(7), qdgl_value(7), F, T},
      {"ab < abc", qdgl_value("ab"), qdgl_value("abc"), T, F},
      {"b > abc", qdgl_value("b"), qdgl_value("abc"), F, F},
      {"empty str", qdgl_value(""), qdgl_value(""), F, T},
      {"uni order unsigned", qdgl_value(u16(u"a")), qdgl_value(u16(u"\uffff")), T, F},
      {"uni equal", qdgl_value(u16(u"x")), qdgl_value(u16(u"x")), F, T},
      {"bin prefix", qdgl_value(bytes(b1, 2)), qdgl_value(bytes(b2, 3)), T, F},
      {"bin unsigned", qdgl_value(bytes(b1, 2)), qdgl_value(bytes(b3, 1)), T, F},
      {"bin equal", qdgl_value(bytes(b1, 2)), qdgl_value(bytes(b1, 2)), F, T},
      {"array", array_of({qdgl_value(1)}), array_of({qdgl_value(2)}), T, F},
  };
  // Each row gives the results of < and ==; > with the operands exchanged and >= are derived from
  // them. In the row "b > abc" the first character decides before the length does.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(c.a < c.b), c.less);
    EXPECT_EQ(code(c.a == c.b), c.equal);
    EXPECT_EQ(code(c.b > c.a), c.less);
    // No row holds a null, so the comparison is two-valued and >= must be the opposite of <.
    EXPECT_EQ(code(c.a >= c.b), c.less == T ? F : T);
  }
  // The most negative integer orders before every other.
  const qdgl_value min(-2147483647 - 1);
  // A comparison made by subtraction would overflow here: the minimum minus 1 does not fit in an
  // int.
  for (int i : {-2147483647, -1, 0, 1, 2147483647}) EXPECT_EQ(code(min < qdgl_value(i)), T);
}

TEST_F(ValueTest, CharOrderPerBuild) {
  // The cast is needed because 0xE9 does not fit a signed char, and braces refuse a narrowing
  // constant. As a signed byte it is -23, below 'a' (97); as an unsigned byte it is 233, above it.
  const char e9[] = {static_cast<char>(0xE9), 0};
  const qdgl_value high(e9), a("a");
#if defined(QDGL_BUILD_COMPAT)
  EXPECT_EQ(code(high < a), T);  // signed bytes
#else
  EXPECT_EQ(code(high < a), F);  // unsigned bytes
  EXPECT_EQ(code(a < high), T);
#endif
}

TEST_F(ValueTest, SharedObjects) {
  const qdgl_value t(true);
  const qdgl_value c1(t), c2 = t;
  // Null, BOOL and BOOL3 values point to shared kind objects, so copies and separately built
  // values have the same address.
  EXPECT_EQ(kind_of(c1), kind_of(t));
  EXPECT_EQ(kind_of(c2), kind_of(t));
  EXPECT_EQ(kind_of(qdgl_value()), kind_of(qdgl_value()));
  EXPECT_EQ(kind_of(qdgl_value(false)), kind_of(qdgl_value(false)));
  EXPECT_NE(kind_of(qdgl_value(false)), kind_of(qdgl_value(true)));
  EXPECT_EQ(kind_of(qdgl_value(qdgl_bool3_unknown)),
            kind_of(qdgl_value(qdgl_bool3(qdgl_bool3_unknown))));
  // The two compare equal with ==, yet they are different kinds and need separate objects.
  EXPECT_NE(kind_of(qdgl_value(qdgl_bool3_true)), kind_of(qdgl_value(true)));
  const void* shared = kind_of(t);
  { const qdgl_value a(t), b(t), c(t); }
  // The copies in the block above are gone by now. Releasing them must leave the shared object in
  // place for the values that still use it.
  const qdgl_value later(true);
  EXPECT_EQ(kind_of(later), shared);
  EXPECT_TRUE(later.as_bool());
  // Owned kinds: a copy is a new object that shares the text.
  const qdgl_value s("text"), s2(s);
  // For owned kinds only the text is shared: the kind objects differ while the character pointers
  // are the same.
  EXPECT_NE(kind_of(s), kind_of(s2));
  EXPECT_EQ(s.as_charp(), s2.as_charp());
}

TEST_F(ValueTest, SharedObjectsMadeOnceAcrossThreads) {
  // First use of the shared objects from several threads at once.
  std::vector<const void*> seen(8 * 6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &seen] {
      const qdgl_value v[] = {qdgl_value(),
                              qdgl_value(false),
                              qdgl_value(true),
                              qdgl_value(qdgl_bool3_false),
                              qdgl_value(qdgl_bool3_true),
                              qdgl_value(qdgl_bool3_unknown)};
      // Thread t writes only the slots t * 6 to t * 6 + 5, for instance 12 to 17 for thread 2, so
      // no lock is needed.
      for (int i = 0; i < 6; ++i) seen[t * 6 + i] = kind_of(v[i]);
    });
  // The joins must come before the comparison: they make the threads' writes to seen visible here.
  for (auto& th : threads) th.join();
  // Thread 0 filled the first six slots, which serve as the reference for the other seven threads.
  for (int t = 1; t < 8; ++t)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[t * 6 + i], seen[i]);
}

TEST_F(ValueTest, StringsFromPointers) {
  EXPECT_TRUE(qdgl_value("").is_str());
  EXPECT_STREQ(qdgl_value("").as_charp(), "");
  // The cast selects the char constructor, since there are pointer constructors for char and for
  // 16-bit units. A null pointer gives an empty string of that kind, not a null value.
  const qdgl_value n(static_cast<const char*>(nullptr));
  EXPECT_TRUE(n.is_str());
  EXPECT_FALSE(n.is_null());
  EXPECT_STREQ(n.as_charp(), "");
  const qdgl_value w(static_cast<const unsigned short*>(nullptr));
  EXPECT_TRUE(w.is_uni());
  EXPECT_EQ(w.as_uni().length(), 0u);
  // The text is copied.
  char buf[] = "abc";
  const qdgl_value c(buf);
  // Changing the buffer after construction shows that the value does not point into it.
  buf[0] = 'x';
  EXPECT_STREQ(c.as_charp(), "abc");
}

TEST_F(ValueTest, AssignmentOperators) {
  // One value goes through all the assignments, so each of them also has to replace content of the
  // kind before it.
  qdgl_value v;
  v = 3;
  EXPECT_EQ(v.as_int(), 3);
  v = "s";
  EXPECT_STREQ(v.as_charp(), "s");
  v = u16(u"w");
  EXPECT_TRUE(v.is_uni());
  v = true;
  EXPECT_TRUE(v.is_bool());
  v = qdgl_bool3_unknown;
  EXPECT_EQ(code(v.as_bool3()), U);
  v = qdgl_bool3(qdgl_bool3_false);
  EXPECT_EQ(code(v.as_bool3()), F);
  v = str("t");
  EXPECT_TRUE(v.is_str());
  v = ustr(u16(u"u"));
  EXPECT_TRUE(v.is_uni());
  v = bytes();
  EXPECT_TRUE(v.is_bin());
  qdgl_value_array a;
  a += qdgl_value(1);
  v = a;
  EXPECT_TRUE(v.is_value_array());
  // Self-assignment, directly and through its own array.
  qdgl_value& alias = v;
  v = alias;
  EXPECT_TRUE(v.is_value_array());
  // The right side comes out of v itself, so the new content has to be complete before the old
  // array is let go.
  v = v.as_value_array();
  ASSERT_TRUE(v.is_value_array());
  EXPECT_EQ(v.as_value_array()[0].as_int(), 1);
  qdgl_value w(v);
  // Replacing the copy must leave the array in v alone, which the last check confirms.
  w = qdgl_value();
  EXPECT_TRUE(w.is_null());
  EXPECT_EQ(v.as_value_array().get_size(), 1u);
}

TEST_F(ValueTest, InvalidBool3CodesAreRefused) {
  try {
    // The codes accepted are -1, 0 and 1, so 2 is refused.
    qdgl_value v(static_cast<qdgl_bool3_value>(2));
    FAIL() << "no exception";
  } catch (const exc_assertion_failed_t& e) {
    // The text repeats the asserted condition word for word, so rewording that condition changes
    // what is expected here.
    EXPECT_STREQ(e.text,
                 "assertion failed: b == qdgl_bool3(qdgl_bool3_false) || b == "
                 "qdgl_bool3(qdgl_bool3_true) || b == qdgl_bool3(qdgl_bool3_unknown)");
  }
  qdgl_value v(4);
  EXPECT_THROW(v = qdgl_bool3(static_cast<qdgl_bool3_value>(-2)), exc_assertion_failed_t);
  // The code is checked before the old content is replaced, so a refused assignment leaves the INT
  // 4.
  EXPECT_EQ(v.as_int(), 4);
}

TEST_F(ValueTest, SwapExchangesKinds) {
  qdgl_value a(true), b("s");
  // Both addresses are taken before the swap. Finding them exchanged afterwards shows that the
  // kind objects changed owners and were not copied.
  const void* ka = kind_of(a);
  const void* kb = kind_of(b);
  a.swap(b);
  EXPECT_EQ(kind_of(a), kb);
  EXPECT_EQ(kind_of(b), ka);
  EXPECT_TRUE(a.is_str());
  EXPECT_TRUE(b.is_bool());
}

TEST_F(ValueTest, IsSameType) {
  EXPECT_TRUE(qdgl_value(1).is_same_type(qdgl_value(2)));
  EXPECT_FALSE(qdgl_value(1).is_same_type(qdgl_value("1")));
  // The kinds are compared, not the contents: these two are equal under == but are not of the same
  // type.
  EXPECT_FALSE(qdgl_value(true).is_same_type(qdgl_value(qdgl_bool3_true)));
  EXPECT_TRUE(qdgl_value().is_same_type(qdgl_value()));
}

// assign() through a real variable argument list.
void assign_from(qdgl_value& v, int dummy, ...) {
  va_list args;
  // va_start needs the last named parameter, and that may not be a reference. This is why dummy
  // stands between v and the arguments.
  va_start(args, dummy);
  // va_end has to run in the function that called va_start, also when assign() throws, so the
  // exception is caught, the list is ended and the exception goes on.
  try {
    v.assign(args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

TEST_F(ValueTest, AssignFromArguments) {
  // The kind that the value already has tells assign() what to read from the list, so each part
  // below starts with a value of the kind under test.
  qdgl_value i(0);
  assign_from(i, 0, 7);
  EXPECT_EQ(i.as_int(), 7);

  qdgl_value b(false);
  assign_from(b, 0, 1);
  EXPECT_TRUE(b.as_bool());
  try {
    // The low byte is 2, which is neither false nor true, so it is refused and b stays true.
    assign_from(b, 0, 2);
    FAIL() << "no exception";
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: value == false || value == true");
  }
  EXPECT_TRUE(b.as_bool());
  // 0x100 is 256, whose low byte is 0, so the result is false.
  assign_from(b, 0, 0x100);  // only the low byte counts
  EXPECT_FALSE(b.as_bool());

  qdgl_value b3(qdgl_bool3_unknown);
  assign_from(b3, 0, 1);
  EXPECT_EQ(code(b3.as_bool3()), T);
  // The value stays BOOL3 after taking the code 1; it does not turn into a BOOL.
  EXPECT_TRUE(b3.is_bool3() && !b3.is_bool());
  assign_from(b3, 0, -1);
  EXPECT_EQ(code(b3.as_bool3()), U);
  EXPECT_THROW(assign_from(b3, 0, 5), exc_assertion_failed_t);
  EXPECT_EQ(code(b3.as_bool3()), U);

  qdgl_value s("");
  assign_from(s, 0, "hello");
  EXPECT_STREQ(s.as_charp(), "hello");
  qdgl_value u(u16(u"?"));
  assign_from(u, 0, u16(u"wide"));
  EXPECT_EQ(u.as_uni().length(), 4u);

  const unsigned char raw[] = {1, 2, 3, 4};
  // The braces matter: with bytes() this line would declare a function instead of a value.
  qdgl_value bin(bytes{});
  // A BIN takes two arguments, a pointer and a length. Only the first 3 of the 4 bytes are copied.
  assign_from(bin, 0, raw, 3);
  ASSERT_TRUE(bin.is_bin());
  EXPECT_EQ(bin.as_bin().length(), 3u);
  EXPECT_EQ(bin.as_binaryp()[2], 3);
  EXPECT_NE(bin.as_binaryp(), raw);  // copied
  // A negative length is refused before the old bytes are replaced, so the length is still 3.
  EXPECT_THROW(assign_from(bin, 0, raw, -1), exc_invalid_parameter_t);
  EXPECT_EQ(bin.as_bin().length(), 3u);

  qdgl_value n;
  // Null and array values cannot be assigned from arguments. They throw different exceptions, and
  // both keep their kind.
  EXPECT_THROW(assign_from(n, 0, 1), exc_invalid_operation_t);
  EXPECT_TRUE(n.is_null());
  qdgl_value a = array_of({});
  EXPECT_THROW(assign_from(a, 0, 1), exc_invariant_failed_t);
  EXPECT_TRUE(a.is_value_array());
}

#if defined(QDGL_BUILD_COMPAT)
TEST_F(ValueTest, IsUniEx) {
  EXPECT_TRUE(qdgl_value(u16(u"%SystemRoot%\\x")).is_uni_ex());
  // One percent sign is enough; no closing one is required. The last line shows that a STR does
  // not qualify even with one.
  EXPECT_TRUE(qdgl_value(u16(u"%")).is_uni_ex());
  EXPECT_FALSE(qdgl_value(u16(u"abc")).is_uni_ex());
  EXPECT_FALSE(qdgl_value(u16(u"")).is_uni_ex());
  EXPECT_FALSE(qdgl_value("%a").is_uni_ex());
}

std::vector<unsigned char> content(const bytes& b) {
  // The bytes are copied into a standard vector so that a failed comparison can print both sides.
  const unsigned char* p = b;
  return std::vector<unsigned char>(p, p + b.length());
}

TEST_F(ValueTest, AsBytesIsTheMultiString) {
  // Each string is written with its closing zero unit, and one more zero unit ends the list: 2
  // units for "a", 3 for "bc" and 1 at the end make 6 units, or 12 bytes.
  const qdgl_value a = array_of({qdgl_value(u16(u"a")), qdgl_value(u16(u"bc"))});
  EXPECT_EQ(content(a.as_bytes()),
            (std::vector<unsigned char>{0x61, 0, 0, 0, 0x62, 0, 0x63, 0, 0, 0, 0, 0}));
  // An empty array leaves just the zero unit that ends the list, which is 2 bytes.
  EXPECT_EQ(content(array_of({}).as_bytes()), (std::vector<unsigned char>{0, 0}));
  // Units are written low byte first.
  EXPECT_EQ(content(array_of({qdgl_value(u16(u"\u20ac"))}).as_bytes()),
            (std::vector<unsigned char>{0xAC, 0x20, 0, 0, 0, 0}));
  // Every element must be a UNI; the INT makes the whole conversion fail. A UNI outside an array
  // is refused as well.
  EXPECT_THROW(array_of({qdgl_value(u16(u"a")), qdgl_value(1)}).as_bytes(), exc_invalid_cast_t);
  EXPECT_THROW(qdgl_value(u16(u"a")).as_bytes(), exc_invalid_cast_t);
}

TEST_F(ValueTest, MultiStringConstructorIsTheInverse) {
  // The list ends at the first empty string, here at the two zeros in a row, so 'z' is not read.
  const unsigned short m[] = {'a', 0, 'b', 'c', 0, 0, 'z', 0};
  const unsigned short* p = m;
  // Passing the address of the pointer selects the multi-string constructor; the pointer itself
  // would make a single UNI.
  const qdgl_value v(&p);
  EXPECT_EQ(p, m);  // read, not changed
  ASSERT_TRUE(v.is_value_array());
  const qdgl_value_array& a = v.as_value_array();
  ASSERT_EQ(a.get_size(), 2u);
  EXPECT_TRUE(same(a[0], qdgl_value(u16(u"a"))));
  EXPECT_TRUE(same(a[1], qdgl_value(u16(u"bc"))));
  const bytes b = v.as_bytes();
  ASSERT_EQ(b.length(), 12u);
  // as_bytes writes the low byte first, so comparing with the units in memory relies on a
  // little-endian machine. The 12 bytes cover m up to the zero that ends the list.
  EXPECT_EQ(memcmp(static_cast<const unsigned char*>(b), m, 12), 0);

  // The zero at the start is already an empty string, so the list is empty and 'x' is not read. A
  // null text below gives an empty array too.
  const unsigned short empty[] = {0, 'x', 0, 0};
  const unsigned short* pe = empty;
  EXPECT_EQ(qdgl_value(&pe).as_value_array().get_size(), 0u);
  const unsigned short* null_text = nullptr;
  EXPECT_EQ(qdgl_value(&null_text).as_value_array().get_size(), 0u);

  // Bytes back to the multi-string and to the array again.
  const qdgl_value round =
      array_of({qdgl_value(u16(u"one")), qdgl_value(u16(u"\U0001F600")), qdgl_value(u16(u"%x%"))});
  const bytes rb = round.as_bytes();
  // The bytes go into a vector of 16-bit units, two bytes for each, so that the constructor reads
  // properly aligned units.
  std::vector<unsigned short> units(rb.length() / 2);
  memcpy(units.data(), static_cast<const unsigned char*>(rb), rb.length());
  const unsigned short* pu = units.data();
  EXPECT_TRUE(same(qdgl_value(&pu), round));
}

TEST_F(ValueTest, PlusEqualsTurnsAValueIntoAnArray) {
  qdgl_value v(1);
  // A value that is not an array first becomes the single element of a new one, so 1 += 2 gives
  // (1, 2). The array value added next is spread, giving (1, 2, 3, 4).
  v += qdgl_value(2);
  EXPECT_TRUE(same(v, array_of({qdgl_value(1), qdgl_value(2)})));
  qdgl_value_array a34;
  a34 += qdgl_value(3);
  a34 += qdgl_value(4);
  v += qdgl_value(a34);
  EXPECT_TRUE(same(v, array_of({qdgl_value(1), qdgl_value(2), qdgl_value(3), qdgl_value(4)})));

  qdgl_value n;
  // Null is kept as the first element; it does not count as an empty array.
  n += qdgl_value(2);
  EXPECT_TRUE(same(n, array_of({qdgl_value(), qdgl_value(2)})));

  // += of an array keeps its elements unchanged (an array element stays).
  qdgl_value w("s");
  const qdgl_value inner = array_of({qdgl_value(4), qdgl_value(5)});
  qdgl_value_array with_inner;
  with_inner += qdgl_value(3);
  // The null holds a place that the next line overwrites. Appending inner directly would spread it
  // into 4 and 5 in this build.
  with_inner += qdgl_value();
  with_inner[1] = inner;
  w += with_inner;
  EXPECT_TRUE(same(w, array_of({qdgl_value("s"), qdgl_value(3), inner})));

  // Appending a value to itself.
  qdgl_value self(7);
  // The right side is also the target, so its content has to be taken before v turns into an
  // array. The first step gives (7, 7), and the second doubles that to 4 elements.
  self += self;
  EXPECT_TRUE(same(self, array_of({qdgl_value(7), qdgl_value(7)})));
  self += self;
  EXPECT_EQ(self.as_value_array().get_size(), 4u);
}

TEST_F(ValueTest, MinusEquals) {
  qdgl_value one(1);
  try {
    // Removal needs an array on the left. A single value throws, even when the right side equals
    // it or is an empty array, and keeps its content.
    one -= qdgl_value(1);
    FAIL() << "no exception";
  } catch (const exc_should_not_execute_t& e) {
    EXPECT_STREQ(e.text, "exc_should_not_execute");
  }
  EXPECT_EQ(one.as_int(), 1);
  EXPECT_THROW(one -= qdgl_value_array(), exc_should_not_execute_t);

  qdgl_value v = array_of({qdgl_value(1), qdgl_value(2), qdgl_value(3), qdgl_value(2)});
  // Both elements equal to 2 go, which leaves (1, 3).
  v -= qdgl_value(2);
  EXPECT_TRUE(same(v, array_of({qdgl_value(1), qdgl_value(3)})));
  const qdgl_value& same_v = v;  // removing itself, through another name
  v -= same_v;
  // Removing everything leaves an empty array, not a null value.
  EXPECT_TRUE(same(v, array_of({})));
}

TEST_F(ValueTest, WrongKindConversionsAreTraced) {
  trace_test::session trace;
  // The checks below read recorded traces, so the test stops here when the session did not start.
  ASSERT_TRUE(trace.ok());
  // A named value keeps its kind object alive until its address is compared with the traced one.
  const qdgl_value i(5);
  // as_bool answers false for a wrong kind in this build, but the failed conversion is traced like
  // those that throw.
  EXPECT_FALSE(i.as_bool());
  EXPECT_THROW(i.as_charp(), exc_invalid_cast_t);
  EXPECT_THROW(qdgl_value("s").as_value_array(), exc_invalid_cast_t);
  EXPECT_TRUE(qdgl_value(true).as_bool());  // offered: nothing traced
  const auto texts = trace.with_hook(0x062A0000u);
  // Three conversions failed, and their records come in the order of the calls, so the index tells
  // which call each belongs to.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].id, 0x141F0100u);
  EXPECT_EQ(texts[0].data, "object type is INT not BOOL");
  // The record carries the address of the kind object, not that of the value i.
  EXPECT_EQ(texts[0].value, trace_test::address_word(kind_of(i)));
  EXPECT_EQ(texts[1].id, 0x141F0400u);
  EXPECT_EQ(texts[1].data, "object type is INT not STR");
  EXPECT_EQ(texts[2].id, 0x141F0B00u);
  EXPECT_EQ(texts[2].data, "object type is STR not VALUE_ARRAY");
  // Each failed conversion leaves a second record under this hook, with the same ids in the same
  // order.
  const auto exits = trace.with_hook(0x062B0000u);
  ASSERT_EQ(exits.size(), 3u);
  EXPECT_EQ(exits[0].id, 0x141F0100u);
  EXPECT_EQ(exits[1].id, 0x141F0400u);
  EXPECT_EQ(exits[2].id, 0x141F0B00u);
}
#endif

}  // namespace
