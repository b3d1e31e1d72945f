// The core trace front end, read back from the node's trace buffer.
#include "qdtr.h"

#include <gtest/gtest.h>

#include "qdwin/process.h"
#include "trace_records.h"

namespace {

using trace_test::address_word;
using trace_test::expect_records;
using trace_test::expected_record;
using trace_test::record;
using trace_test::session;
using trace_test::set_events;
using trace_test::word_data;

// Fixture with a trace session of its own for each test. If the trace cannot be turned on, the
// fatal check in SetUp keeps the test body from running.
class QdtrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(trace.ok()) << "trcOn failed: " << trace.rc(); }
  session trace;
};

TEST_F(QdtrTest, WriteWithoutDataAndFormatted) {
  qdtr_write(0x02220000u, 0x1E010200u, 77);
  qdtr_formater_local f(qdtr_fun, 0x1E010300u, 0x022C0000u, 5);
  f("abc");
  f("%d-%s", 12, "x");
  const auto r = trace.records();
  // Fatal, because the lines below index the records.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].hook, 0x02220000u);
  EXPECT_EQ(r[0].id, 0x1E010200u);
  EXPECT_EQ(r[0].value, 77u);
  EXPECT_EQ(r[0].data, "");
  EXPECT_EQ(r[0].pid, qdwin::current_process_id());
  // "abc" is 3 bytes of data after the record head, without its NUL.
  EXPECT_EQ(r[1].data, "abc");
  EXPECT_EQ(r[1].hook, 0x022C0000u);
  EXPECT_EQ(r[1].id, 0x1E010300u);
  EXPECT_EQ(r[1].value, 5u);
  EXPECT_EQ(r[2].data, "12-x");
}

// Shows which parts of a record each call replaces. A sub-code fills the low byte of the id, so
// 0x1E010300 with 0x1A7 gives 0x1E0103A7, and new_delete puts the object's address in place of the
// value 9. The global formatter takes its id with each call.
TEST_F(QdtrTest, FormatterVariants) {
  int object = 0;
  qdtr_formater_local f(qdtr_fun, 0x1E010300u, 0x02140000u, 9);
  f(0x1A7u, "sub");  // low byte of the sub-code only
  f.new_delete(&object, "new %d", 1);
  f.new_delete(0x02u, &object, "del");
  qdtr_formater_global g(qdtr_fun, 0x02150000u);
  g(0x1E020000u, "global");
  g.new_delete(0x1E020100u, &object, "gnew");
  expect_records(trace.records(), {
                                      {0x02140000u, 0x1E0103A7u, 9, "sub"},
                                      {0x02140000u, 0x1E010300u, address_word(&object), "new 1"},
                                      {0x02140000u, 0x1E010302u, address_word(&object), "del"},
                                      {0x02150000u, 0x1E020000u, 0, "global"},
                                      {0x02150000u, 0x1E020100u, address_word(&object), "gnew"},
                                  });
}

// The hook depends on the code and on the selected events together. For mask 0x1000, events 0x3000
// also hold 0x2000, and an error then gets the error hook 0x020B0000; with 0x1000 alone the same
// error is written under the ordinary exit hook 0x02210000.
TEST_F(QdtrTest, ExitErrcodeHooks) {
  struct {
    uint32_t events, event, mask, code, hook;
  } const table[] = {
      {0x1000u, 33, 0x1000u, 0, 0x02210000u},              // success
      {0x3000u, 33, 0x1000u, 0x20030022u, 0x020B0000u},    // error exit selected
      {0x1000u, 33, 0x1000u, 0x20030022u, 0x02210000u},    // error bit clear
      {0x30000u, 43, 0x10000u, 0x20000002u, 0x020C0000u},  // group 4
      {0x300u, 23, 0x100u, 0x20000001u, 0x020A0000u},      // group 2
  };
  std::vector<expected_record> want;
  for (const auto& c : table) {
    set_events(c.events);
    qdtr_exit_errcode(0x1E0A0200u, c.event, c.mask, c.code, 0x1234);
    want.push_back({c.hook, 0x1E0A0200u, 0x1234u, word_data(c.code)});
  }
  // Events are switched off before the records are read back.
  set_events(0);
  expect_records(trace.records(), want);
}

// The template arguments give the hook, event bit and id that the test below looks for.
struct traced : qdtr_class<0x021E0000u, 0x800u, 0x1E050000u, traced> {
  traced() = default;
  // Having an argument at all selects the silent base constructor.
  explicit traced(int silent) : qdtr_class(silent) {}
  int payload = 0;
};

TEST_F(QdtrTest, ClassRecordsUnderTheirBit) {
  set_events(0x800u);
  uint32_t where = 0;
  {
    traced a;
    where = address_word(&a);
    // Leaving the scope destroys c, b and a in that order, so the last of the four records is a's.
    traced b(0);  // silent construction; its destruction is still traced
    traced c(a);  // copies write nothing
    c = b;        // nor does assignment
    (void)c;
  }
  set_events(0x1000u);  // another bit: nothing
  { traced d; }
  set_events(0);
  const auto r = trace.records();
  ASSERT_EQ(r.size(), 4u);  // a constructed; c, b, a destroyed
  EXPECT_EQ(r[0].hook, 0x021E0000u);
  EXPECT_EQ(r[0].id, 0x1E050000u);
  EXPECT_EQ(r[0].value, where);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(r[i].hook, 0x021F0000u);
    EXPECT_EQ(r[i].data, "");
  }
  EXPECT_EQ(r[3].value, where);
}

// Uses no fixture, so no session turns the trace on. That trcPtr is still null at the end shows
// that the calls did not attach a buffer either.
TEST(QdtrOff, NothingWrittenWithoutTrace) {
  // No buffer: the writers return quietly.
  qdtr_write(0x02220000u, 1, 2);
  qdtr_formater_local f(qdtr_fun, 1, 0x022C0000u, 0);
  f("x");
  qdtr_exit_errcode(1, 33, 0x1000u, 5, 0);
  EXPECT_EQ(trcPtr, nullptr);
}

}  // namespace
