// Trace records of the general library (exceptions, exit records), read back
// from the node's trace buffer, in the build this program links.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qdgl_exc.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "trace_records.h"

namespace {

using trace_test::address_word;
using trace_test::data_word;
using trace_test::session;
using trace_test::set_events;

// A hook is the library's origin combined with a code in bits 16 and up. The three codes below
// mark construction, destruction and the exception report.
constexpr uint32_t kOrigin = QDGL_TRC_ORIGIN;
constexpr uint32_t kConstructed = kOrigin | 0x1E0000u;
constexpr uint32_t kDestroyed = kOrigin | 0x1F0000u;
constexpr uint32_t kException = kOrigin | 0x070000u;

class GlTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this fails, the test body is skipped but TearDown still runs, and then passes on the
    // initial false of was_quiet_.
    ASSERT_TRUE(trace.ok()) << "trcOn failed: " << trace.rc();
    was_quiet_ = exc_t::be_quiet(true);
  }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  bool was_quiet_ = false;
  session trace;
};

TEST_F(GlTraceTest, ExceptionConstructionAndDestruction) {
  // 0x800 selects the construction and destruction records, 0x40 the exception record.
  set_events(0x800u | 0x40u);
  // Filled inside the handler, while the exception object still exists. Leaving the handler
  // destroys the object, and only then are the events switched off, so its destruction is recorded
  // too.
  uint32_t where = 0;
  try {
    throw exc_does_not_exist_t("lib.cpp", 12, "no such thing");
  } catch (const exc_t& e) {
    where = address_word(&e);
  }
  set_events(0);
  // The code is printed twice, in hexadecimal and in decimal: 0x20030022 is 537067554. The
  // construction and exception records carry the same text.
  const std::string text = "no such thing\nfile: lib.cpp; line: 12; error: 0x20030022 = 537067554";
  const auto r = trace.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].hook, kConstructed);
  EXPECT_EQ(r[0].id, 0x14010000u);
  // The object's address is what links the construction record to the destruction record; the
  // exception record between them carries 0.
  EXPECT_EQ(r[0].value, where);
  EXPECT_EQ(r[0].data, text);
  EXPECT_EQ(r[1].hook, kException);
  EXPECT_EQ(r[1].id, 0x14010100u);
  EXPECT_EQ(r[1].value, 0u);
  EXPECT_EQ(r[1].data, text);
  EXPECT_EQ(r[2].hook, kDestroyed);
  EXPECT_EQ(r[2].id, 0x14010000u);
  EXPECT_EQ(r[2].value, where);
  EXPECT_EQ(r[2].data, "");
}

TEST_F(GlTraceTest, CodesAboveTheSignBitPrintAsSignedLong) {
  set_events(0x40u);
  { exc_unmapped_t e("f.cpp", 1, "t", 0xFFFFFFFEu); }
  const auto r = trace.with_hook(kException);
  ASSERT_EQ(r.size(), 1u);
  // As a signed 32-bit number 0xFFFFFFFE is -2; printed unsigned it would be 4294967294.
  EXPECT_EQ(r[0].data, "t\nfile: f.cpp; line: 1; error: 0xfffffffe = -2");
}

TEST_F(GlTraceTest, CopiesWriteOnlyTheirDestruction) {
  set_events(0x800u);
// The copy is the point here; gcc alone warns on a catch by value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
#endif
  try {
    throw exc_timeout_t("f.cpp", 3, "exc_timeout");
  } catch (exc_t e) {  // caught by value: one silent copy
    (void)e;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  set_events(0);
  // One construction against two destructions: the thrown object and the copy in the handler. Code
  // that pairs these records by count must allow for silent copies.
  EXPECT_EQ(trace.with_hook(kConstructed).size(), 1u);
  EXPECT_EQ(trace.with_hook(kDestroyed).size(), 2u);
}

TEST_F(GlTraceTest, EventBitsChooseTheRecords) {
  struct {
    uint32_t events;
    size_t constructed, exception, destroyed;
  } const table[] = {{0, 0, 0, 0}, {0x800u, 1, 0, 1}, {0x40u, 0, 1, 0}, {0x1000u, 0, 0, 0}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.events);
    // Empties the buffer, so that a row does not count the records of the rows before it.
    trcClear(0);
    set_events(c.events);
    { exc_invalid_cast_t e("f.cpp", 1, "exc_invalid_cast"); }
    set_events(0);
    EXPECT_EQ(trace.with_hook(kConstructed).size(), c.constructed);
    EXPECT_EQ(trace.with_hook(kException).size(), c.exception);
    EXPECT_EQ(trace.with_hook(kDestroyed).size(), c.destroyed);
  }
}

TEST_F(GlTraceTest, QuietDoesNotStopTracing) {
  // be_quiet() returns the previous setting, which SetUp has made true. Being quiet holds back the
  // printed text, not the trace.
  EXPECT_TRUE(exc_t::be_quiet(true));
  set_events(0x40u);
  { exc_interrupt_t e("f.cpp", 2, "exc_interrupt"); }
  set_events(0);
  EXPECT_EQ(trace.with_hook(kException).size(), 1u);
}

TEST_F(GlTraceTest, ExitRecords) {
  int object = 0;
  // The second argument becomes the hook's code: 33 is 0x21 and gives 0x210000, 43 is 0x2B and
  // gives 0x2B0000. Without an object the value is 0.
  qdgl_trc_exit(0x140D0300u, 33, 0x1000u);
  qdgl_trc_exit(0x141A0400u, 43, 0x10000u, &object);
  const auto r = trace.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].hook, kOrigin | 0x210000u);
  EXPECT_EQ(r[0].id, 0x140D0300u);
  EXPECT_EQ(r[0].value, 0u);
  EXPECT_EQ(r[0].data, std::string(4, '\0'));
  EXPECT_EQ(r[1].hook, kOrigin | 0x2B0000u);
  EXPECT_EQ(r[1].value, address_word(&object));
  EXPECT_EQ(data_word(r[1]), 0u);
}

// The scope object writes the exit record in its destructor, so a plain return and a throw both
// pass through it.
void scoped_function(const void* self, bool fail) {
  qdgl_trc_scope<0x141A0300u, 33, 0x1000u> scope(self);
  if (fail) throw exc_invalid_state_t("f.cpp", 1, "exc_invalid_state");
}

TEST_F(GlTraceTest, ScopeWritesTheExitOnEveryWayOut) {
  int object = 0;
  // Either of 0x1000 and 0x2000 is enough for the record, and both together still give one, not
  // two. With other bits or none there is no record, whichever way the function ends.
  struct {
    uint32_t events;
    bool fail;
    size_t exits;
  } const table[] = {{0x1000u, false, 1}, {0x2000u, false, 1}, {0x3000u, true, 1},
                     {0x800u, false, 0},  {0, true, 0},        {0x10000u, false, 0}};
  for (const auto& c : table) {
    SCOPED_TRACE(testing::Message() << c.events << " " << c.fail);
    trcClear(0);
    set_events(c.events);
    try {
      scoped_function(&object, c.fail);
    } catch (const exc_t&) {}
    set_events(0);
    const auto r = trace.with_hook(kOrigin | 0x210000u);
    // Has to stop the test on a mismatch, because r[0] is read next.
    ASSERT_EQ(r.size(), c.exits);
    if (c.exits) {
      EXPECT_EQ(r[0].id, 0x141A0300u);
      EXPECT_EQ(r[0].value, address_word(&object));
    }
  }
}

// A program that throws without catching prints the text to its standard
// error and leaves its exception records in the node's trace.
TEST_F(GlTraceTest, ChildThatThrowsLeavesRecordsAndStandardError) {
  set_events(0x800u | 0x40u);
  const std::string err = qdwin::instance_dir() + "/child.err";
  const pid_t child = qdtest::spawn(qdtest::test_bin(QDGL_TEST_CHILD), {"throw", err});
  ASSERT_GT(child, 0);
  const int rc = qdtest::wait_child(child, 20000);
  // Only after the child has ended: it writes its records while these events are on.
  set_events(0);
  EXPECT_EQ(rc, 128 + SIGABRT);  // an uncaught exception ends the program
  // The first 22 characters are the 18 of the exception's text and two line ends of two characters
  // each. What comes after depends on the run-time library and is not compared.
  const std::string text = qdtest::read_file(err);
  // The run-time library's own report of the uncaught exception follows.
  EXPECT_EQ(text.substr(0, 22), "exc_does_not_exist\r\n\r\n");
  const std::string expected =
      "exc_does_not_exist\nfile: test_child.cpp; line: 12; error: 0x20030022 = 537067554";
  // The standard error stream traces its own construction too: count the
  // exception's records only.
  std::vector<trace_test::record> built;
  for (const auto& r : trace.with_hook(kConstructed))
    if (r.id == 0x14010000u) built.push_back(r);
  ASSERT_EQ(built.size(), 1u);
  // The process id shows that the record came from the child, although this process reads it.
  EXPECT_EQ(built[0].pid, static_cast<uint32_t>(child));
  EXPECT_EQ(built[0].data, expected);
  const auto exc = trace.with_hook(kException);
  ASSERT_EQ(exc.size(), 1u);
  EXPECT_EQ(exc[0].pid, static_cast<uint32_t>(child));
  EXPECT_EQ(exc[0].data, expected);
}

}  // namespace
