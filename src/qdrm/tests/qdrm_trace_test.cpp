// qdrm's trace records, caught by a record writer of this program's own that
// replaces the trace client's: entry and exit records of the interface and
// of the engine steps, and failure texts.
#include <stdarg.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_writer.h"
#include "qdrm.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"
#include "qdtest_seam.h"
#include "trc.h"

namespace {

using record = trace_test::captured;
auto& g_records = trace_test::records;

void ignore(PrmResult) {}

class Trace : public ::testing::Test {
 protected:
  // Points the trace client at this fixture's own words, whose event bits start at zero. Clearing
  // the records after PrmInit leaves each test with only what it caused itself.
  void SetUp() override {
    saved_ = trc_shared;
    trc_shared = &words_;
    int s = -1;
    ASSERT_EQ(PrmInit("5000", ignore, &s), 0);
    g_records.clear();
  }
  // The old pointer must return before words_ is destroyed, or trc_shared would dangle.
  void TearDown() override { trc_shared = saved_; }
  // The record data of a status code: its four bytes in host order, so code(-1) is four 0xFF
  // bytes.
  static std::string code(int c) { return std::string(reinterpret_cast<char*>(&c), 4); }
  bool has(uint32_t hook, uint32_t id, const std::string& data) const {
    for (const record& r : g_records)
      if (r.hook == hook && r.id == id && r.data == data) return true;
    return false;
  }

  trc_shared_words words_{};
  trc_shared_words* saved_ = nullptr;
  qdrm_test::fake_hub hub_;
  qdrm_test::fake_net net_{hub_, qdrm_test::ip("127.0.0.2")};
  qdrm_test::static_topology topology_{
      0, {{qdrm_test::ip("127.0.0.2")}, {qdrm_test::ip("127.0.0.3")}}};
  qdrm_test::manual_clock clock_;
  // The scoped seams are declared after the objects they point to, so they are destroyed before
  // them.
  qdtest::scoped_seam<qdrm_net> use_net_{qdrm_net_set, &net_};
  qdtest::scoped_seam<qdrm_topology> use_topology_{qdrm_topology_set, &topology_};
  qdtest::scoped_seam<qdrm_clock> use_clock_{qdrm_clock_set, &clock_};
};

TEST_F(Trace, InterfaceEntryAndExitRecords) {
  // 0x1000 switches on entry and exit records; 0x2000, twice that mask, lets a failing call use
  // the error exit hook.
  words_.events = 0x1000 | 0x2000;
  EXPECT_EQ(PrmSet(1, 2147483647, 2049840000, 1), 0);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].hook, 0x02200000u);
  EXPECT_EQ(g_records[0].id, 0x2A010300u);
  EXPECT_EQ(g_records[0].data, "1 2147483647 2049840000 1");
  EXPECT_EQ(g_records[1].hook, 0x02210000u);
  EXPECT_EQ(g_records[1].data, code(0));

  g_records.clear();
  // Node 0 is this node itself, so the send is refused. With exit event 33 and a non-zero code, 33
  // / 10 + 8 = 11, which gives hook 0x020B0000 in place of 0x02210000.
  EXPECT_EQ(PrmSendTo(0, "x", 1, 7, 0), -1);
  EXPECT_TRUE(has(0x02200000u, 0x2A010400u, "0 1 7 0"));
  EXPECT_TRUE(has(0x020B0000u, 0x2A010400u, code(-1)));  // error exit
  EXPECT_EQ(PrmWaiting(), 0);
}

TEST_F(Trace, FailureTextsAndEngineSteps) {
  words_.events = 0x02;
  EXPECT_EQ(PrmSendTo(0, "x", 1, 7, 0), -1);
  EXPECT_TRUE(has(0x02020000u, 0x2A010400u, "Cannot send to self 0"));
  g_records.clear();
  // The hub numbers its sockets from 100, so 12345 cannot be the one PrmInit opened.
  EXPECT_EQ(PrmRecv(12345, nullptr, 0, 0), -1);
  EXPECT_TRUE(has(0x02020000u, 0x2A010600u, "Sockets on the receive do not match"));

  words_.events = 0x10000;
  g_records.clear();
  // No socket is bound at node 1's address, so the hub discards the datagram, yet the send
  // succeeds and its completion is traced within the same call.
  EXPECT_EQ(PrmSendTo(1, "x", 1, 8, PRM_OPT_DATAGRAM), 0);
  EXPECT_TRUE(has(0x022A0000u, 0x2A020500u, ""));  // send step entry
  EXPECT_TRUE(has(0x022B0000u, 0x2A020500u, code(0)));
  EXPECT_TRUE(has(0x022A0000u, 0x2A020800u, ""));  // completion of the datagram

  // Nothing is written with the bits clear.
  words_.events = 0;
  g_records.clear();
  EXPECT_EQ(PrmSendTo(0, "x", 1, 7, 0), -1);
  EXPECT_TRUE(g_records.empty());
}

}  // namespace
