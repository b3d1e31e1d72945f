// Entry and exit trace records of qdpa's exported operations, caught by a
// record writer of this program's own that replaces the trace client's.
#include <stdarg.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_writer.h"
#include "qdpa.h"
#include "qdpa_test_util.h"
#include "trc.h"

namespace {

// The record writer of capture_writer.h replaces the trace client's (the
// front end calls it through the dynamic linker).
using record = trace_test::captured;
auto& g_records = trace_test::records;

using namespace qdpa_test;

// Points trc_shared at the fixture's own words so that a test picks the active event bits. The
// saved pointer must go back in TearDown, since words_ dies with the fixture.
class QdpaTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = trc_shared;
    // Both bits are needed for full pairs: with 0x2000 alone a failed call writes its exit record
    // but no entry record.
    words_.events = 0x1000 | 0x2000;
    trc_shared = &words_;
    g_records.clear();
  }
  void TearDown() override { trc_shared = saved_; }
  // Gives the four raw bytes of the status in memory order. The explicit length keeps zero bytes,
  // so code(0) is four NULs and not an empty string.
  static std::string code(uint32_t c) { return std::string(reinterpret_cast<char*>(&c), 4); }
  trc_shared_words words_{};
  trc_shared_words* saved_ = nullptr;
};

TEST_F(QdpaTrace, EveryOperationWritesEntryAndExit) {
  const std::string disk = make_disk();
  int ms = 0;
  int result = 0;
  const short list[] = {0};
  struct step {
    const char* what;
    uint32_t id;
    std::function<uint32_t()> call;
    std::string entry_text;  // "*": any text
  };
  // Order matters: init comes first because the calls need an initialised library, and terminate
  // comes last. The entry text of init goes on with a 0x value this table cannot fix, hence "*".
  const step steps[] = {
      {"init", 0x64010100,
       [&] { return qdpa_init(0, 1, disk.c_str(), callback_recorder::callback); }, "*"},
      {"start", 0x64010200, [] { return qdpa_heartbeat_start(); }, ""},
      {"stop", 0x64010300, [] { return qdpa_heartbeat_stop(); }, ""},
      {"interval_get", 0x64010400, [&] { return qdpa_heartbeat_interval_get(&ms); }, ""},
      {"join_get", 0x64010500, [&] { return qdpa_join_timeout_get(&ms); }, ""},
      {"leave_get", 0x64010600, [&] { return qdpa_leave_timeout_get(&ms); }, ""},
      {"interval_set", 0x64010700, [] { return qdpa_heartbeat_interval_set(5); }, ""},
      {"join_set", 0x64010800, [] { return qdpa_join_timeout_set(5); }, ""},
      {"leave_set", 0x64010900, [] { return qdpa_leave_timeout_set(5); }, ""},
      {"node_info_update", 0x64020100, [&] { return qdpa_node_info_update(1, list); }, "1 0"},
      {"membership_check", 0x64020200, [&] { return qdpa_membership_check(1, &result); }, "*"},
      {"cluster_info_update", 0x64020300, [] { return qdpa_cluster_info_update(); },
       "Enter qdpa_cluster_info_update"},
      {"terminate", 0x64010A00, [] { return qdpa_terminate(); }, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Clearing per step makes the count of 2 strict: any further record caught during the call
    // fails the step.
    g_records.clear();
    ASSERT_EQ(s.call(), QDPA_RC_OK);
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].hook, 0x02200000u);
    EXPECT_EQ(g_records[0].id, s.id);
    if (s.entry_text != "*") {
      EXPECT_EQ(g_records[0].data, s.entry_text);
    }
    EXPECT_EQ(g_records[1].hook, 0x02210000u);
    EXPECT_EQ(g_records[1].id, s.id);
    EXPECT_EQ(g_records[1].data, code(0));
  }
}

TEST_F(QdpaTrace, FailedOperationWritesErrorExitWithItsCode) {
  // Relies on no earlier test leaving qdpa initialised, which is why the tests that call qdpa_init
  // end with qdpa_terminate.
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_NOT_INITIALISED);
  ASSERT_EQ(g_records.size(), 2u);
  // 0x21 is 33, 33 / 10 is 3 in whole numbers, and 3 + 8 is 11 or 0x0B, where a successful exit
  // carries 0x21.
  EXPECT_EQ(g_records[1].hook, 0x020B0000u);  // event 0x21 / 10 + 8
  EXPECT_EQ(g_records[1].data, code(QDPA_RC_NOT_INITIALISED));

  // With only the error-exit bit, only the exit record is written.
  words_.events = 0x2000;
  g_records.clear();
  ASSERT_EQ(qdpa_heartbeat_stop(), QDPA_RC_NOT_INITIALISED);
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].hook, 0x020B0000u);
  EXPECT_EQ(g_records[0].id, 0x64010300u);
}

TEST_F(QdpaTrace, NothingIsWrittenWithTraceOff) {
  // trc_shared points at words_, so the change applies to the next call.
  words_.events = 0;
  int ms = 0;
  // A failing call is used because it would write an exit record if the 0x2000 bit were still set.
  EXPECT_EQ(qdpa_join_timeout_get(&ms), QDPA_RC_NOT_INITIALISED);
  EXPECT_TRUE(g_records.empty());
}

TEST_F(QdpaTrace, InitEntryNamesItsArguments) {
  const std::string disk = make_disk();
  ASSERT_EQ(qdpa_init(2, 3, disk.c_str(), callback_recorder::callback), QDPA_RC_OK);
  ASSERT_GE(g_records.size(), 1u);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest open.
  EXPECT_EQ(g_records[0].data.rfind("2 3 0x", 0), 0u) << g_records[0].data;
  ASSERT_EQ(qdpa_heartbeat_interval_set(10), QDPA_RC_OK);
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
}

}  // namespace
