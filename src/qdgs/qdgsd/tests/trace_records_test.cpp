// The frame's entry and exit records in the shared trace buffer, caught by a
// record writer of this program's own that replaces the trace client's.
#include <stdarg.h>

#include <cstring>
#include <string>
#include <vector>

#include "DispatchControl.h"
#include "GsEnv.h"
#include "PMClient.h"
#include "capture_writer.h"
#include "gtest/gtest.h"
#include "trc.h"

namespace {

using Record = trace_test::captured;
auto& gRecords = trace_test::records;

class TraceRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = trc_shared;
    words_.events = 0x1000 | 0x2000 | 0x10000 | 0x20000;
    trc_shared = &words_;
    gRecords.clear();
  }
  void TearDown() override { trc_shared = saved_; }
  const Record* Find(uint32_t hook, uint32_t id) {
    for (const Record& r : gRecords)
      if (r.hook == hook && r.id == id) return &r;
    return nullptr;
  }
  trc_shared_words words_{};
  trc_shared_words* saved_ = nullptr;
};

TEST_F(TraceRecords, DispatcherEntryAndExit) {
  ASSERT_EQ(DispatchControl::Create(), 0);
  EXPECT_NE(Find(0x02200000, 0x38020200), nullptr);  // Create
  EXPECT_NE(Find(0x02200000, 0x38020100), nullptr);  // constructor
  EXPECT_NE(Find(0x02210000, 0x38020200), nullptr);  // exit of Create
  gRecords.clear();
  KgsDescriptor d;
  gDispatchControl->Post(&d);
  const Record* reg = Find(0x02200000, 0x38020400);
  ASSERT_NE(reg, nullptr);
  char text[64];
  snprintf(text, sizeof text, "KgsDescriptor = %p", static_cast<void*>(&d));
  EXPECT_EQ(reg->data, text);
  const Record* post = Find(0x02200000, 0x38020700);
  ASSERT_NE(post, nullptr);
  snprintf(text, sizeof text, "*pd = %p", static_cast<void*>(&d));
  EXPECT_EQ(post->data, text);
}

TEST_F(TraceRecords, InternalFunctionsCarryTheirResult) {
  void* v = nullptr;
  EXPECT_NE(gs_get_env(&v, "LOG_LEVEL"), 0);  // no settings read: 33
  EXPECT_NE(Find(0x022A0000, 0x38050700), nullptr);
  // An error exit: event 0x2B / 10 + 8, the code as its data.
  const Record* exit = Find(0x020C0000, 0x38050700);
  ASSERT_NE(exit, nullptr);
  ASSERT_EQ(exit->data.size(), 4u);
  uint32_t code;
  std::memcpy(&code, exit->data.data(), 4);
  EXPECT_EQ(code, static_cast<uint32_t>(kGsDataFailure));
}

TEST_F(TraceRecords, TopologyClientNames) {
  EXPECT_STREQ(PMClient::EventName(2), "Hb_Join");
  const Record* r = Find(0x02200000, 0x37010700);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data, "_event = 2");
}

}  // namespace
