// The entry and exit trace front end of the compatibility components, read
// back from the node's trace buffer.
#include "wytr.h"

#include <gtest/gtest.h>

#include <string>

#include "qdgl_build.h"
#include "trace_records.h"

namespace {

using trace_test::address_word;
using trace_test::data_word;
using trace_test::expect_records;
using trace_test::expected_record;
using trace_test::session;
using trace_test::set_events;
using trace_test::word_data;

// Makes trace calls through free functions, points, events, scopes and a traced base class, then
// reads the records back and compares hook, id, value and data bytes. The fixture's session must
// be up first, since a failed SetUp skips the test body. Tests that depend on the event word set
// it themselves and put it back to 0 before they read the records.
class WytrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(trace.ok()) << "trcOn failed: " << trace.rc(); }
  session trace;
};

TEST_F(WytrTest, ExitRecordOfAFunctionWithoutCode) {
  qdgl_trc_exit(0x140D0300u, 33, 0x1000u);
  const auto r = trace.records();
  ASSERT_EQ(r.size(), 1u);
  // Event 33 is 0x21, which reappears in the hook 0x06210000. With no code given, the data is
  // still one word of zeros.
  EXPECT_EQ(r[0].hook, 0x06210000u);
  EXPECT_EQ(r[0].id, 0x140D0300u);
  EXPECT_EQ(r[0].value, 0u);
  EXPECT_EQ(r[0].data, std::string(4, '\0'));
}

TEST_F(WytrTest, PointsAndEvents) {
  int object = 0;
  const wytr_point p{0x140D0300u, 0x06200000u, address_word(&object)};
  p.write();
  p("abc");
  // The extra id bits are or-ed into the point's id: 0x0300 with 0x0105 gives 0x0305, where a sum
  // would give 0x0405.
  p(0x105u, "n=%d", 5);
  p.new_delete(&p, "alloc");
  p.new_delete(7u, &p, "free");
  const wytr_event e{0x062C0000u};
  e(0x141A0400u, "new_handle %s", "h");
  e.new_delete(0x141A0400u, &object, "x");
  expect_records(trace.records(),
                 {
                     {0x06200000u, 0x140D0300u, address_word(&object), ""},
                     {0x06200000u, 0x140D0300u, address_word(&object), "abc"},  // 3 bytes
                     {0x06200000u, 0x140D0305u, address_word(&object), "n=5"},
                     {0x06200000u, 0x140D0300u, address_word(&p), "alloc"},
                     {0x06200000u, 0x140D0307u, address_word(&p), "free"},
                     {0x062C0000u, 0x141A0400u, 0, "new_handle h"},
                     {0x062C0000u, 0x141A0400u, address_word(&object), "x"},
                 });
}

// The error hook needs both a nonzero code and the event bit just above the mask. With mask
// 0x10000 and code 0x20030022, events 0x30000 give 0x060C0000, but events 0x10000 fall back to the
// plain exit hook 0x062B0000.
TEST_F(WytrTest, ExitErrcode) {
  struct {
    uint32_t events, event, mask, code, hook;
  } const table[] = {
      {0x30000u, 43, 0x10000u, 0, 0x062B0000u},
      {0x30000u, 43, 0x10000u, 0x20030022u, 0x060C0000u},
      {0x10000u, 43, 0x10000u, 0x20030022u, 0x062B0000u},
      {0x3000u, 33, 0x1000u, 5, 0x060B0000u},
  };
  int object = 0;
  std::vector<expected_record> want;
  for (const auto& c : table) {
    set_events(c.events);
    wytr_exit_errcode(0x1A020300u, c.event, c.mask, c.code, &object);
    want.push_back({c.hook, 0x1A020300u, address_word(&object), word_data(c.code)});
  }
  set_events(0);
  expect_records(trace.records(), want);
}

uint32_t coded_function(const void* self, uint32_t rc) {
  wytr_scope<0x1A020400u, 43, 0x10000u> scope(self);
  return scope.set_rc(rc);
}

TEST_F(WytrTest, ScopeWithReturnCode) {
  int object = 0;
  struct {
    uint32_t events, rc;
    size_t records;
    uint32_t hook;
  } const table[] = {{0x10000u, 0, 1, 0x062B0000u},
                     {0x30000u, 0x20000002u, 1, 0x060C0000u},
                     {0x20000u, 0x20000002u, 1, 0x060C0000u},
                     {0x1000u, 7, 0, 0},
                     {0, 7, 0, 0}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.events);
    // Old records go first, so the count below belongs to this row alone.
    trcClear(0);
    set_events(c.events);
    EXPECT_EQ(coded_function(&object, c.rc), c.rc);
    set_events(0);
    const auto r = trace.records();
    ASSERT_EQ(r.size(), c.records);
    if (c.records) {
      EXPECT_EQ(r[0].hook, c.hook);
      EXPECT_EQ(r[0].id, 0x1A020400u);
      EXPECT_EQ(data_word(r[0]), c.rc);
    }
  }
}

struct traced : wytr_class<0x061E0000u, 0x800u, 0x140D0000u, traced> {
  traced() = default;
  // Passing an int to the base builds the object without a construction record; its destruction is
  // still recorded.
  explicit traced(int) : wytr_class(0) {}
};

TEST_F(WytrTest, ClassRecords) {
  set_events(0x800u);
  uint32_t where = 0;
  {
    traced a;
    where = address_word(&a);
    traced quiet(1);
    quiet = a;
  }
  set_events(0);
  { traced unseen; }
  const auto r = trace.records();
  // The three records are a's construction, then the destruction of quiet and of a, in reverse
  // order of declaration. The assignment adds none.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].hook, 0x061E0000u);
  EXPECT_EQ(r[0].id, 0x140D0000u);
  EXPECT_EQ(r[0].value, where);
  EXPECT_EQ(r[1].hook, 0x061F0000u);
  EXPECT_EQ(r[2].hook, 0x061F0000u);
  EXPECT_EQ(r[2].value, where);
}

TEST_F(WytrTest, NothingWhenTheEventWordIsZero) {
  set_events(0);
  {
    // The inner block ends all three objects before the buffer is read, so their exits are covered
    // too.
    traced a;
    wytr_scope<1, 43, 0x10000u> s(nullptr);
    qdgl_trc_scope<2, 33, 0x1000u> t;
  }
  EXPECT_TRUE(trace.records().empty());
}

}  // namespace
