// The driver's timings: the send time written into every datagram of a
// marked broadcast as node messaging takes it, the deliveries' figures and
// the recovery times.
#include "driver_timing.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PBContainer.h"
#include "driver_groups.h"
#include "pbs_prm_os.h"
#include "qdtest_seam.h"

// The driver's broadcast queue, as the timings call it: records the
// arguments and answers as told; and its number parser.
namespace {
std::vector<std::vector<std::string>> gBcasts;
std::string gBcastReply = "ok";
}  // namespace

std::string driver_groups::Bcast(const Args& a) {
  gBcasts.push_back(a);
  return gBcastReply;
}

bool driver_groups::ToLong(const std::string& word, long min, long max, long* value) {
  size_t used = 0;
  try {
    *value = std::stol(word, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == word.size() && *value >= min && *value <= max;
}

namespace {

constexpr int kMarkAt = 16, kSentAt = 24;

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::map<std::string, long long> Values(const std::string& reply) {
  std::map<std::string, long long> v;
  std::istringstream in(reply);
  for (std::string w; in >> w;)
    if (size_t eq = w.find('='); eq != std::string::npos)
      v[w.substr(0, eq)] = std::stoll(w.substr(eq + 1));
  return v;
}

// The datagrams node messaging was handed.
std::vector<std::string> gSent;
int RecordSend(int, const char* data, int length, int, unsigned long) {
  gSent.emplace_back(data, static_cast<size_t>(length));
  return 0;
}
int RecordMcast(const int*, int, const char* data, int length, int, unsigned long) {
  return RecordSend(0, data, length, 0, 0);
}

long long SentStamp(const std::string& datagram) {
  long long t = 0;
  std::memcpy(&t, datagram.data() + kPBHeaderLength + kSentAt, sizeof t);
  return t;
}

class DriverTiming : public ::testing::Test {
 protected:
  DriverTiming() : os_(pbs_prm_os, pbs_prm_reset_os) {
    pbs_prm_os().sendTo = RecordSend;
    pbs_prm_os().mcastTo = RecordMcast;
    driver_timing::Install();
    gSent.clear();
    gBcasts.clear();
    gBcastReply = "ok";
  }

  // A broadcast container of group name with number, marked when a run is on.
  static PBContainer* Broadcast(const std::string& name, uint32_t number, int size = 100) {
    auto* c = new PBContainer(size);
    c->header()->messageType = kPB_SUPP_BCAST;
    auto* p = reinterpret_cast<uint8_t*>(c->payload());
    std::memset(p, 0, static_cast<size_t>(size));
    std::memcpy(p, &number, sizeof number);
    driver_timing::MarkPayload(name, p, size);
    return c;
  }

  qdtest::scoped_os<pbs_prm_os_calls> os_;
};

TEST_F(DriverTiming, StreamQueuesTheBroadcastsAndMarksOnlyWhenTheyWereTaken) {
  EXPECT_EQ(driver_timing::Stream({"stream", "g", "7", "3", "40", "100"}), "ok");
  ASSERT_EQ(gBcasts.size(), 1u);
  EXPECT_EQ(gBcasts[0], (std::vector<std::string>{"bcast", "g", "40", "3", "100"}));
  PBContainer* c = Broadcast("g", 0);
  uint32_t mark = 0;
  std::memcpy(&mark, c->payload() + kMarkAt, sizeof mark);
  EXPECT_NE(mark, 0u);
  c->decRef();

  // Refused: a group without a run marks nothing, one with a run goes on
  // marking with that run.
  gBcastReply = "error no group h";
  EXPECT_EQ(driver_timing::Stream({"stream", "h", "8", "3", "40", "100"}), "error no group h");
  c = Broadcast("h", 0);
  std::memcpy(&mark, c->payload() + kMarkAt, sizeof mark);
  EXPECT_EQ(mark, 0u);
  c->decRef();
  gBcastReply = "error a stream with other settings is queued";
  EXPECT_NE(driver_timing::Stream({"stream", "g", "9", "2", "4", "100"}), "ok");
  c = Broadcast("g", 1);
  uint32_t run = 0;
  std::memcpy(&run, c->payload() + kMarkAt + 4, sizeof run);
  EXPECT_EQ(run, 7u);
  c->decRef();

  // Below the marked size, or a bad run number: refused before any queueing.
  for (const char* size : {"31", "10225", "x"})
    EXPECT_EQ(driver_timing::Stream({"stream", "g", "9", "3", "4", size}), "error bad numbers");
  EXPECT_EQ(driver_timing::Stream({"stream", "g", "0", "3", "4", "100"}), "error bad numbers");
  EXPECT_EQ(gBcasts.size(), 3u);
}

TEST_F(DriverTiming, EveryDatagramOfAMessageCarriesItsFirstSendTime) {
  ASSERT_EQ(driver_timing::Stream({"stream", "g", "11", "2", "2", "100"}), "ok");
  const int nodes[] = {2, 3};
  PBContainer* first = Broadcast("g", 0);
  PBContainer* second = Broadcast("g", 1);
  const long long before = Now();
  pbs_prm_os().mcastTo(nodes, 2, first->wire(), first->wireLength(), 1, 0);
  pbs_prm_os().mcastTo(nodes, 2, second->wire(), second->wireLength(), 2, 0);
  pbs_prm_os().sendTo(3, first->wire(), first->wireLength(), 3, 0);  // a resend
  ASSERT_EQ(gSent.size(), 3u);
  EXPECT_GE(SentStamp(gSent[0]), before);
  EXPECT_GE(SentStamp(gSent[1]), SentStamp(gSent[0]));
  EXPECT_EQ(SentStamp(gSent[2]), SentStamp(gSent[0]));
  // The container itself stays as it was; only the copies are stamped.
  EXPECT_EQ(SentStamp(std::string(first->wire(), first->wireLength())), 0);
  const auto stat = Values(driver_timing::StreamStat({"streamstat", "g", "11"}));
  EXPECT_EQ(stat.at("sent"), 2);
  EXPECT_EQ(stat.at("first_sent"), SentStamp(gSent[0]));

  // Other traffic passes unchanged: an unmarked broadcast, another kind.
  PBContainer* plain = Broadcast("other", 0);
  PBContainer* ack = Broadcast("g", 2);
  ack->header()->messageType = kPB_ACK;
  for (PBContainer* c : {plain, ack}) {
    pbs_prm_os().sendTo(2, c->wire(), c->wireLength(), 4, 0);
    EXPECT_EQ(gSent.back(), std::string(c->wire(), c->wireLength()));
  }
  for (PBContainer* c : {first, second, plain, ack}) c->decRef();
}

TEST_F(DriverTiming, APauseBetweenTwoSendsIsAWait) {
  ASSERT_EQ(driver_timing::Stream({"stream", "g", "12", "3", "3", "100"}), "ok");
  const int nodes[] = {2};
  std::vector<PBContainer*> messages;
  for (uint32_t n : {0u, 1u, 2u}) messages.push_back(Broadcast("g", n));
  // The second goes out twice (its resend counts from its first send), the
  // third only after a pause.
  for (int i : {0, 1, 1})
    pbs_prm_os().mcastTo(nodes, 1, messages[i]->wire(), messages[i]->wireLength(), 1, 0);
  const long long pause = driver_timing::kWaitNs * 3 / 2;
  usleep(static_cast<useconds_t>(pause / 1000));
  pbs_prm_os().mcastTo(nodes, 1, messages[2]->wire(), messages[2]->wireLength(), 1, 0);
  ASSERT_EQ(gSent.size(), 4u);
  const auto stat = Values(driver_timing::StreamStat({"streamstat", "g", "12"}));
  // (A stall of the machine between the first two sends is a wait too.)
  EXPECT_GE(stat.at("waits"), 1);
  EXPECT_GE(stat.at("waited"), SentStamp(gSent[3]) - SentStamp(gSent[1]));
  EXPECT_GE(SentStamp(gSent[3]) - SentStamp(gSent[1]), pause);
  // A run not seen has no waits.
  EXPECT_EQ(Values(driver_timing::StreamStat({"streamstat", "g", "13"})).at("waits"), 0);
  for (PBContainer* c : messages) c->decRef();
}

TEST_F(DriverTiming, DeliveriesGiveTheirCountOrderAndLatencies) {
  // A member: the run seen is the newest one delivered.
  ASSERT_EQ(driver_timing::Stream({"stream", "m", "5", "2", "1", "100"}), "ok");
  std::vector<std::string> datagrams;
  const int nodes[] = {2};
  for (uint32_t n : {0u, 1u, 2u, 4u}) {  // 3 is missing
    PBContainer* c = Broadcast("m", n);
    pbs_prm_os().mcastTo(nodes, 1, c->wire(), c->wireLength(), 1, 0);
    c->decRef();
  }
  // Delivered in a group of another name (as a member's driver sees them),
  // the send times pushed back by 1 to 4 ms.
  long long back = 0;
  for (const std::string& d : gSent) {
    std::string payload = d.substr(kPBHeaderLength);
    long long sent = 0;
    std::memcpy(&sent, payload.data() + kSentAt, sizeof sent);
    sent -= (back += 1000000);
    std::memcpy(payload.data() + kSentAt, &sent, sizeof sent);
    driver_timing::Delivered("member", reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<int>(payload.size()));
  }
  auto stat = Values(driver_timing::StreamStat({"streamstat", "member", "5"}));
  EXPECT_EQ(stat.at("delivered"), 4);
  EXPECT_EQ(stat.at("out_of_order"), 1);
  EXPECT_LE(stat.at("first"), stat.at("last"));
  EXPECT_GE(stat.at("p50"), 2000000);
  EXPECT_LE(stat.at("p50"), stat.at("p90"));
  EXPECT_LE(stat.at("p90"), stat.at("p99"));
  EXPECT_LE(stat.at("p99"), stat.at("max"));
  EXPECT_GE(stat.at("max"), 4000000);
  // Another run's figures are zero; a bad run is refused.
  stat = Values(driver_timing::StreamStat({"streamstat", "member", "6"}));
  EXPECT_EQ(stat.at("delivered"), 0);
  EXPECT_EQ(driver_timing::StreamStat({"streamstat", "member", "-1"}), "error bad run");

  // A payload too short for the mark, or without it, is not counted.
  uint8_t small[24] = {};
  driver_timing::Delivered("member", small, sizeof small);
  std::string unmarked(100, '\0');
  driver_timing::Delivered("member", reinterpret_cast<const uint8_t*>(unmarked.data()), 100);
  EXPECT_EQ(Values(driver_timing::StreamStat({"streamstat", "member", "5"})).at("delivered"), 4);
}

TEST_F(DriverTiming, ARecoveryRunsFromTheDeathReportToTheFirstRecoveryUpcall) {
  // Nothing is timed before a reset.
  driver_timing::Death();
  EXPECT_EQ(driver_timing::Recovery({"recovery", "r"}), "ok death=0 recovered=0 gl=0");

  struct Case {
    std::vector<const char*> upcalls;
    bool recovered;
    int gl;
  };
  const Case cases[] = {
      {{"MetaGroupInsertDone"}, false, 0},
      {{"MetaGroupDeleteDone"}, true, 0},                      // a peon
      {{"MetaGroupDeleteDone", "WeAreGroupLeader"}, true, 1},  // the new leader
      {{"WeAreGroupLeader"}, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver_timing::Recovery({"recovery", "r", "reset"}), "ok");
    driver_timing::Upcall("r", "MetaGroupDeleteDone");  // before the death: not counted
    EXPECT_EQ(Values(driver_timing::Recovery({"recovery", "r"})).at("recovered"), 0);
    driver_timing::Death();
    for (const char* u : c.upcalls) driver_timing::Upcall("r", u);
    const auto v = Values(driver_timing::Recovery({"recovery", "r"}));
    EXPECT_GT(v.at("death"), 0);
    if (c.recovered) {
      EXPECT_GE(v.at("recovered"), v.at("death"));
    } else {
      EXPECT_EQ(v.at("recovered"), 0);
    }
    EXPECT_EQ(v.at("gl"), c.gl);
  }
  EXPECT_EQ(driver_timing::Recovery({"recovery", "r", "now"}),
            "error usage: recovery NAME [reset]");
}

}  // namespace
