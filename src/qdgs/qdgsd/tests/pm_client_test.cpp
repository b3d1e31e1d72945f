// The daemon's topology client: waiting for the topology services with its
// minute reports, the node subscription, node events through the receiver
// thread to the name server seam, failed reads, configuration changes and
// the table of adapter-membership objects.
#include <csignal>
#include <string>
#include <vector>

#include "GsdExit.h"
#include "PMAdaptMbr.h"
#include "PMClient.h"
#include "fake_topology.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "qdtest.h"

namespace {

// Collects the waits, in milliseconds, that the client asks for. RecordSleep returns at once, so
// long retry loops take no real time. The list is global and outlives a fixture, hence the clear
// in SetUp.
std::vector<int> gSleeps;
void RecordSleep(int ms) { gSleeps.push_back(ms); }

class PMClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceStreamLockTake();  // as the daemon's main thread does
    Dispatcher();
    gSleeps.clear();
    topology_.os->sleep = RecordSleep;
  }
  // The order counts: the receiver thread is asked to stop before its source of events is closed,
  // and PMClient's static state is reset after that. Tests that never call Init have no thread,
  // hence the null check. The lock taken in SetUp is given back last.
  void TearDown() override {
    if (PMThread* t = PMClient::Thread()) t->RequestStop();
    topology_.Close();
    PMClient::ResetForTest();
    TraceStreamLockGive();
  }
  // Counts matches by moving on one character after each hit, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  FrameTrace trace_{kDefaultTraceLevel | TRACE_DEBUG};
  FakeTopology topology_;
  RecordingNameServer ns_;
};

TEST_F(PMClientTest, WaitsForTheTopologyServicesThenSubscribes) {
  // Three attempts fail and the fourth connects. Each failure is followed by one wait of 3000 ms
  // and the success by none, so exactly three waits are recorded.
  topology_.connectFailures = 3;
  topology_.myNode = 5;
  topology_.networks = {{0, "ether", "net0"}, {1, "token", "net1"}};
  EXPECT_TRUE(PMClient::NotYetConnected());
  // Starting from 0 proves that the 5 was written by Init.
  NodeNum node = 0;
  PMClient::Init(&node);
  EXPECT_EQ(node, 5);
  EXPECT_FALSE(PMClient::NotYetConnected());
  EXPECT_EQ(gSleeps, (std::vector<int>{3000, 3000, 3000}));
  EXPECT_EQ(Count(trace_.text(), "Fatal failure connecting to tovik subsystem, rc[3] hb_errno[27]"),
            3u);
  ASSERT_FALSE(topology_.subscribed.empty());
  // The node subscription comes first, ahead of any other. Its mask 7 covers deaths, joins and new
  // groups (1 + 2 + 4).
  EXPECT_EQ(topology_.subscribed[0], (std::pair<std::string, unsigned>{"govikd_pm_client", 7}));
  EXPECT_EQ(PMClient::NumberOfConfiguredNetworks(), 2);
  // The table of adapter-membership objects starts with one slot per configured network, here 2.
  EXPECT_EQ(PMClient::AdaptMbrSlots(), 2);
  // Init also passes the number of configured nodes to the name server; 4 is what the fake reports
  // when a test sets no other value.
  EXPECT_EQ(ns_.configured, (std::vector<int>{4}));
  ASSERT_NE(PMClient::Thread(), nullptr);
  EXPECT_TRUE(PMClient::Thread()->ThreadStarted());
  EXPECT_TRUE(trace_.has("Created thread! - id is "));
}

TEST_F(PMClientTest, MinuteReportsWhileTheTopologyServicesStayAway) {
  // Twenty waits of 3 s make a minute, so 2000 failures stand for 100 minutes.
  topology_.connectFailures = 100 * 20;  // 100 minutes of attempts every 3 s
  NodeNum node = 0;
  PMClient::Init(&node);
  std::string text = trace_.text();
  EXPECT_EQ(Count(text, "Fatal failure connecting to tovik subsystem"), 2000u);
  // Every failed attempt is traced, but the minute report appears only three times: at minutes 1,
  // 30 and 90. The text uses the singular for 1.
  EXPECT_EQ(Count(text, "No heartbeat connection for ["), 3u);
  EXPECT_TRUE(trace_.has("No heartbeat connection for [1] minute.  Please check tovik subsystem."));
  EXPECT_TRUE(
      trace_.has("No heartbeat connection for [30] minutes.  Please check tovik subsystem."));
  EXPECT_TRUE(
      trace_.has("No heartbeat connection for [90] minutes.  Please check tovik subsystem."));
}

TEST_F(PMClientTest, NodeEventsReachTheNameServerInOrder) {
  NodeNum node = 0;
  PMClient::Init(&node);
  using E = FakeTopology;
  topology_.Push(E::NodeEvent(Hb_Join, {1}));  // a join as the first node event: dropped
  // The first Hb_New_Group is handed on as joined nodes, because the name server knows none yet.
  // The later one with {1, 3} arrives as kPMNewNodeGroup instead.
  topology_.Push(E::NodeEvent(Hb_New_Group, {1, 2}));
  topology_.Push(E::NodeEvent(Hb_Join, {3}));
  topology_.Push(E::NodeEvent(Hb_Death, {2}));
  topology_.Push(E::NodeEvent(Hb_New_Group, {1, 3}));
  // The value 8 matches no known event. It is read and traced but hands nothing on, so six reads
  // lead to four name server events.
  topology_.Push(E::NodeEvent(static_cast<Hb_Event>(8), {1}));
  ASSERT_TRUE(Serve([&] { return topology_.Reads() == 6 && ns_.events.size() == 4; }));
  // The read count can reach 6 before the last event has been handled, so its trace line needs a
  // wait of its own.
  ASSERT_TRUE(Serve([&] { return trace_.has("not Hb_Join or Hb_Death or Hb_New_Group."); }));
  EXPECT_TRUE(trace_.has("Got 2, not Hb_New_Group."));
  EXPECT_TRUE(trace_.has("Got 8, not Hb_Join or Hb_Death or Hb_New_Group."));
  ASSERT_EQ(ns_.events.size(), 4u);
  EXPECT_EQ(ns_.events[0].kind, kPMNodesJoined);
  EXPECT_EQ(ns_.events[0].nodes, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(ns_.events[1].kind, kPMNodesJoined);
  EXPECT_EQ(ns_.events[1].nodes, (std::vector<uint16_t>{3}));
  EXPECT_EQ(ns_.events[2].kind, kPMNodesDied);
  EXPECT_EQ(ns_.events[2].nodes, (std::vector<uint16_t>{2}));
  EXPECT_EQ(ns_.events[3].kind, kPMNewNodeGroup);
  EXPECT_TRUE(PMClient::HadInitialNodeEvent());
  EXPECT_TRUE(trace_.has("PMClient received node subscription event [Hb_Death] from heartbeat."));
}

TEST_F(PMClientTest, AFailedReadPostsNothingAndASingleOneIsSurvived) {
  NodeNum node = 0;
  PMClient::Init(&node);
  using E = FakeTopology;
  topology_.Push(E::NodeEvent(Hb_New_Group, {1}));
  // A good read stands between the two bad ones, so there are never two failures in a row, which
  // would end the process as the next test shows.
  topology_.Push(E::BadRead());
  topology_.Push(E::NodeEvent(Hb_Death, {1}));
  topology_.Push(E::BadRead());
  topology_.Push(E::NodeEvent(Hb_Join, {1}));
  ASSERT_TRUE(Serve([&] { return ns_.events.size() == 3; }));
  // Nothing was handed over for the failed reads: no event came twice.
  EXPECT_EQ(ns_.events[0].kind, kPMNodesJoined);
  EXPECT_EQ(ns_.events[1].kind, kPMNodesDied);
  EXPECT_EQ(ns_.events[2].kind, kPMNodesJoined);
  EXPECT_EQ(Count(trace_.text(), " Bad return code [3] from heartbeat connection. hb_errno = 10"),
            2u);
  ASSERT_TRUE(Serve([&] { return topology_.Reads() == 5; }));
  // A few more dispatcher passes give a late duplicate the chance to show up before the count is
  // checked again.
  for (int i = 0; i < 3; ++i) {
    TickJob::Ensure();
    gDispatchControl->RunOnePass();
  }
  EXPECT_EQ(ns_.events.size(), 3u);
}

TEST_F(PMClientTest, TwoFailedReadsInARowEndTheDaemonWithFour) {
  // The daemon's end is a process exit, so it has to happen in a child. Init runs there as well,
  // because a thread started before the fork would not exist in the child. If the loop runs out,
  // the child returns 0, which cannot be mistaken for the expected 4.
  pid_t pid = qdtest::fork_child([&]() {
    TraceStreamLockTake();
    NodeNum node = 0;
    PMClient::Init(&node);
    topology_.Push(FakeTopology::BadRead());
    topology_.Push(FakeTopology::BadRead());
    for (int i = 0; i < 100; ++i) {
      TickJob::Ensure();
      gDispatchControl->RunOnePass();
    }
    return 0;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 30000), 4);
}

TEST_F(PMClientTest, AdapterEventsOfUnknownSubscriptionsAndConfigurationChanges) {
  topology_.networks = {{0, "ether", "net0"}};
  NodeNum node = 0;
  PMClient::Init(&node);
  PMEventBuffer buffer{};
  buffer.event = Hb_Join;
  std::strcpy(buffer.groupName, "nobody7");
  // An event whose group name matches no subscription is traced and dropped.
  PMClient::HandleEvent(&buffer);
  EXPECT_TRUE(trace_.has("Heartbeat event for non-existent group [nobody7]."));

  topology_.networks.push_back({1, "ether", "net1"});
  topology_.configuredNodes = 6;
  // The group name alone selects the configuration path; the buffer still carries Hb_Join. The
  // client then asks the topology again, which is why both counts were changed beforehand.
  std::strcpy(buffer.groupName, "Hb_Config_Group");
  PMClient::HandleEvent(&buffer);
  EXPECT_TRUE(trace_.has("New tovik configuration message [Hb_Config_Group] arrived!"));
  EXPECT_TRUE(trace_.has("Had [1] configured networks, now have [2]"));
  EXPECT_EQ(PMClient::NumberOfConfiguredNetworks(), 2);
  // The 4 dates from Init and the 6 from the configuration message.
  EXPECT_EQ(ns_.configured, (std::vector<int>{4, 6}));

  // When the new query fails, the old count stays in force instead of falling to 0.
  topology_.networksResult = 3;
  PMClient::HandleEvent(&buffer);
  EXPECT_TRUE(
      trace_.has("hb_get_number_of_configured_networks() after new config failed: "
                 " hb_errno[10] - change nothing"));
  EXPECT_EQ(PMClient::NumberOfConfiguredNetworks(), 2);
}

TEST_F(PMClientTest, TheAdaptMbrTableGrowsByEight) {
  NodeNum node = 0;
  PMClient::Init(&node);  // no networks: no slots
  EXPECT_EQ(PMClient::AdaptMbrSlots(), 0);
  // These pointers are never dereferenced; the table only stores and returns them. They must not
  // be null, since null marks a free slot.
  std::vector<PMAdaptMbr*> fake(9, reinterpret_cast<PMAdaptMbr*>(0x10));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(PMClient::AddAdaptMbr(fake[i]), i);
  EXPECT_EQ(PMClient::AdaptMbrSlots(), 8);
  // The ninth object finds all 8 slots taken, so the table grows to 16 and the object gets index
  // 8.
  EXPECT_EQ(PMClient::AddAdaptMbr(fake[8]), 8);
  EXPECT_EQ(PMClient::AdaptMbrSlots(), 16);
  EXPECT_TRUE(trace_.has("Expand pmAdaptMbrArray from [8] to [16]"));
  EXPECT_EQ(PMClient::RemoveAdaptMbr(20), nullptr);
  EXPECT_TRUE(trace_.has("Bad index [20] clearing PMAdaptMbr array!"));
  // Removing returns the stored pointer and empties the slot, so a second call on the same slot
  // yields null. An index past the end, such as 20 of 16, yields null too.
  EXPECT_EQ(PMClient::RemoveAdaptMbr(3), fake[3]);
  EXPECT_EQ(PMClient::RemoveAdaptMbr(3), nullptr);
  EXPECT_TRUE(trace_.has("Found NULL pmAdaptMbr pointer in pmAdaptMbrArray slot [3]"));
  // Nine were added and one removed, which leaves 8 in use.
  EXPECT_EQ(PMClient::AdaptMbrSlotsInUse(), 8);
  // Empties the table so that no made-up pointer is left when TearDown resets PMClient. Slots that
  // are already free just return null.
  for (int i = 0; i < 16; ++i) PMClient::RemoveAdaptMbr(i);
}

TEST_F(PMClientTest, EventNames) {
  struct Case {
    int event;
    const char* name;
  } cases[] = {
      {1, "Hb_Death"}, {2, "Hb_Join"}, {4, "Hb_New_Group"}, {3, "Unknown heartbeat event??"}};
  for (const Case& c : cases) EXPECT_STREQ(PMClient::EventName(c.event), c.name);
  EXPECT_TRUE(trace_.has("Unknown hearbeat event [3]."));
}

}  // namespace
