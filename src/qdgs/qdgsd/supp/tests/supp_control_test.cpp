// The registry: the serial seed, start-up, the client and group arrays, the
// snapshot text, the displays and the object counts.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProviderId.h"
#include "SSuppContainer.h"
#include "SSuppControl.h"
#include "SSuppThread.h"
#include "STSuppNames.h"
#include "SVSuppMember.h"
#include "gtest/gtest.h"
#include "qdpl.h"
#include "supp_client_pair.h"
#include "supp_client_seam.h"
#include "trace_capture.h"

namespace {

using suppclient::ClientSeam;

// Each row fits (node + 1) * incarnation cut to 16 bits, with an odd result raised by one: 7/9
// gives 63 + 9 = 72, 2/5 gives 15 and then 16, and 1/0x8000 gives 0x10000, which leaves 0.
TEST(SSuppControlSeed, TableOfNodesAndIncarnations) {
  struct Case {
    uint16_t node, incarnation, seed;
  } cases[] = {
      {3, 5, 20},           // 15 + 5, even already
      {2, 5, 16},           // 15 is made even
      {0, 0, 0},            //
      {1, 0x8000, 0},       // the product wraps to 0
      {0xFFFF, 1, 0},       // 0xFFFF + 1 wraps
      {1, 0x7FFF, 0xFFFE},  // 0xFFFE stays
      {7, 9, 72},           //
      {0, 3, 4},            // node 0: the incarnation, made even
  };
  // A failed expectation does not stop the loop, so one run reports every row that differs, each
  // with its node and incarnation.
  for (const Case& c : cases)
    EXPECT_EQ(SSuppControl::SerialSeed(c.node, c.incarnation), c.seed)
        << c.node << "/" << c.incarnation;
}

// A registry of its own for each test, with the client seam and a client
// endpoint.
class SSuppControlTest : public ::testing::Test {
 protected:
  // The order counts. The capture has to be open before the registry logs its start-up, and the
  // seam has to be in place because creating the registry calls CreateHostMembershipGroup on it.
  // The node id is set before CreateSuppControl too, since the serial seed is taken from it: 3 * 5
  // + 5 = 20.
  void SetUp() override {
    trace_ = std::make_unique<TraceCapture>(kAllButBlock);
    seam_ = std::make_unique<ClientSeam>();
    savedId_ = gMyNodeId;
    gMyNodeId.nodeNumber = 3;
    gMyNodeId.incarnation = SequenceNum(5);
    // A fatal failure here skips the test body, but TearDown still runs; control_ is then null and
    // deleting it does nothing.
    ASSERT_EQ(SSuppControl::CreateSuppControl(), 0);
    control_ = SSuppControl::Instance();
    ASSERT_NE(control_, nullptr);
  }
  // Clients go before the registry: its destructor deletes the clients still filed, so the other
  // order would delete them twice. A test that deletes the registry itself must set control_ to
  // null. The seam outlives the registry because the destructor still destroys groups through it.
  void TearDown() override {
    for (SSupplicant* s : clients_) delete s;
    delete control_;
    seam_.reset();
    trace_.reset();
    gMyNodeId = savedId_;
  }
  // Connects a client, which also files it in the registry, and keeps it in clients_ for TearDown.
  // With init false the client stays connected without its init message. That message carries this
  // process's own pid, so all initialized clients show the same pid in the snapshot.
  SSupplicant* Client(bool init = true) {
    SSupplicant* s = endpoint_.Connect();
    EXPECT_NE(s, nullptr);
    if (s && init) s->HandleInitMessage(getpid(), nullptr, nullptr, 0, 0, 2, new STSuppNames(""));
    clients_.push_back(s);
    return s;
  }
  // The pointer leaves clients_ before the delete, or TearDown would delete the client a second
  // time.
  void Drop(SSupplicant* s) {
    std::erase(clients_, s);
    delete s;
  }
  // DisplaySnapshot appends to the string already in the buffer, so the buffer is zeroed to start
  // as an empty string. The call may replace it by a larger one and changes q and size to match,
  // which is why the final q is the one read and freed.
  std::string Snapshot(unsigned size = 64) {
    char* q = static_cast<char*>(qdpl_malloc(static_cast<int>(size)));
    std::memset(q, 0, size);
    control_->DisplaySnapshot(q, size);
    std::string s(q);
    qdpl_free(q);
    return s;
  }
  // Searches the text captured since the last clear, so a test that must know which call logged a
  // line clears the capture just before that call.
  bool Logged(const std::string& s) const { return trace_->text().find(s) != std::string::npos; }

  ClientEndpoint endpoint_;
  std::unique_ptr<TraceCapture> trace_;
  std::unique_ptr<ClientSeam> seam_;
  NodeId savedId_;
  SSuppControl* control_ = nullptr;
  // The clients TearDown must delete. The registry holds the same pointers, so this list has to be
  // emptied before the registry's destructor is left to delete them.
  std::vector<SSupplicant*> clients_;
};

TEST_F(SSuppControlTest, StartUpSeedsTheCounterAndMakesTheHostMembershipGroup) {
  EXPECT_EQ(SProviderId::SerialCounter(), 20);
  EXPECT_TRUE(Logged("Provider serial counter initialized to [20]"));
  EXPECT_EQ(seam_->Count("CreateHostMembershipGroup"), 1);
  // A second creation is refused with -1 and leaves the first registry, and its one host
  // membership group, as they were.
  EXPECT_EQ(SSuppControl::CreateSuppControl(), -1);
  EXPECT_TRUE(Logged("ERROR: Creating additional SuppControl object!"));
  EXPECT_EQ(SSuppControl::Instance(), control_);
  EXPECT_EQ(seam_->Count("CreateHostMembershipGroup"), 1);
}

TEST_F(SSuppControlTest, SnapshotWithNoClient) {
  EXPECT_EQ(Snapshot(), "GROUP SERVICES CLIENT INFORMATION\n\nNo connected clients.  \n");
}

TEST_F(SSuppControlTest, SnapshotWithOneClientAndTheSeventhOnANewBlock) {
  Client();
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(Snapshot(),
            "GROUP SERVICES CLIENT INFORMATION\n\nNumber of clients:  1\n"
            "  Local client Process ID:  " +
                pid + "\n\n");
  for (int i = 0; i < 6; ++i) Client();
  std::string expected = "GROUP SERVICES CLIENT INFORMATION\n\nNumber of clients:  7\n";
  for (int i = 0; i < 7; ++i) {
    expected += "  Local client Process ID:  " + pid + "\n";
    // A blank line follows the sixth client and another closes the list, so seven clients give six
    // lines, a blank, one line and a blank.
    if (i == 5) expected += "\n";
  }
  expected += "\n";
  EXPECT_EQ(Snapshot(), expected);
  // Gone clients leave the snapshot.
  while (!clients_.empty()) Drop(clients_.back());
  EXPECT_EQ(Snapshot(), "GROUP SERVICES CLIENT INFORMATION\n\nNo connected clients.  \n");
}

// A query string that is exactly full, or shorter than a piece, grows.
TEST_F(SSuppControlTest, SnapshotGrowsAFullQueryString) {
  const std::string head = "0123456789";
  // Ten characters and the terminator fill all 11 bytes, so nothing can be appended without
  // growing.
  unsigned size = static_cast<unsigned>(head.size() + 1);
  char* q = static_cast<char*>(qdpl_malloc(static_cast<int>(size)));
  std::memcpy(q, head.c_str(), size);
  control_->DisplaySnapshot(q, size);
  const std::string piece = "GROUP SERVICES CLIENT INFORMATION\n\nNo connected clients.  \n";
  EXPECT_EQ(std::string(q), head + piece);
  // The new size is the old one plus the text plus 1000 spare bytes: 11 + 59 + 1000 = 1070.
  EXPECT_EQ(size, head.size() + 1 + piece.size() + 1000);
  qdpl_free(q);
}

TEST_F(SSuppControlTest, ClientArrayGrowsAndRefusesConflicts) {
  SSupplicant* s = Client();
  const int slot = s->GetSuppHash();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(control_->SupplicantAt(slot), s);
  EXPECT_EQ(control_->ClientsConnected(), 1);
  // The same client again.
  EXPECT_EQ(control_->InsertSupplicant(s, slot), -1);
  EXPECT_EQ(control_->HashConflicts(), 1);
  EXPECT_EQ(control_->ClientsConnected(), 1);
  EXPECT_TRUE(Logged("\nERROR: Trying to insert supplicant that's already here!"));
  // Slot 70 of 64 grows to 128; 200 of 128 grows to 264.
  EXPECT_EQ(control_->InsertSupplicant(s, 70), 2);
  // Adding 64 slots is enough for slot 70: 64 + 64 = 128. For slot 200 below, 128 + 64 = 192 would
  // be too small, and the result is 200 + 64 = 264.
  EXPECT_EQ(control_->SuppArraySize(), 128);
  EXPECT_TRUE(Logged("\nExpanding suppArray from 64 slots to 128slots."));
  // The client was filed under two slots; taking it out of slot 70 leaves it under its own slot
  // alone.
  EXPECT_EQ(control_->RemoveSupplicant(70), s);
  EXPECT_EQ(control_->ExpandSuppArray(200), 264);
  // A slot no reader can have is never filed.
  EXPECT_EQ(control_->InsertSupplicant(s, -1), -1);
  // Removal by an empty or out-of-range slot changes nothing.
  const int requests = control_->ClientRequests();
  // Slot 99 lies inside the 264 slots but is empty, 264 is the first slot past the end, and -1
  // lies below the start. Each returns null.
  EXPECT_EQ(control_->RemoveSupplicant(99), nullptr);
  EXPECT_TRUE(Logged("\nERROR: Given descriptor points to null entry removing supplicant: 99"));
  EXPECT_EQ(control_->RemoveSupplicant(264), nullptr);
  EXPECT_TRUE(
      Logged("\nERROR: Given descriptor out of range trying to remove supplicant: 264 >= 264"));
  EXPECT_EQ(control_->RemoveSupplicant(-1), nullptr);
  EXPECT_EQ(control_->ClientRequests(), requests);
  EXPECT_EQ(control_->ClientsConnected(), 1);
  // The insertion at slot 70 counted as a second connection here, and its removal did not take
  // that back.
  EXPECT_EQ(control_->ClientsCumulative(), 2);
}

// A client's join and subscription are handed the group this daemon keeps
// under the requested name.
TEST_F(SSuppControlTest, JoinsAndSubscriptionsFindTheirGroupByName) {
  // This group is filed first, so a look-up that returned the first group without comparing names
  // would fail the g1 checks.
  control_->AddGroup(seam_->MakeGroup("other"));
  control_->AddGroup(seam_->MakeGroup("g1"));
  SSupplicant* s = Client();
  char name[32] = "g1";
  s->HandleJoinMessage(1, 0, new SMemberName("p"),
                       new SGroupAttributes(0, 1, 0, 0, 0, 0, 0, name, nullptr, 1, 148, 2),
                       new SSuppContainer(0, nullptr));
  s->HandleSubscribeMessage(2, 1, new SMemberName("s"), new SGroupName("g1"),
                            new SSuppContainer(0, nullptr));
  // No group is filed under this name. The subscriber is still created, and the seam records its
  // group as (unknown).
  s->HandleSubscribeMessage(3, 1, new SMemberName("s"), new SGroupName("none"),
                            new SSuppContainer(0, nullptr));
  std::vector<std::string> details;
  for (const auto& c : seam_->calls)
    if (c.what == "CreateProvider" || c.what == "CreateSubscriber") details.push_back(c.detail);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_NE(details[0].find("group=g1"), std::string::npos) << details[0];
  EXPECT_NE(details[1].find("group=g1"), std::string::npos) << details[1];
  EXPECT_NE(details[2].find("group=(unknown)"), std::string::npos) << details[2];
}

TEST_F(SSuppControlTest, GroupSlotsGrowAndAreReused) {
  std::vector<SGroup*> groups;
  const int existing = control_->GroupCount();  // none: the seam files no group
  for (int i = 0; i < 65; ++i) {
    groups.push_back(seam_->MakeGroup("group" + std::to_string(i)));
    control_->AddGroup(groups.back());
  }
  EXPECT_EQ(control_->GroupCount(), existing + 65);
  // The 65th group needs slot 64, one past the first 64 slots, so the array has grown by then.
  EXPECT_EQ(control_->GroupArraySize(), 128);
  EXPECT_EQ(control_->GroupAt(64), groups[64]);
  // FindGroup writes the slot in both outcomes: 12 for the group it finds, and -1 for a name it
  // does not.
  SGroupHash slot = -1;
  EXPECT_EQ(control_->FindGroup(SGroupName("group12"), slot), groups[12]);
  EXPECT_EQ(slot, 12);
  EXPECT_EQ(control_->FindGroup(SGroupName("nosuch"), slot), nullptr);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(control_->RemoveGroup(groups[12]), groups[12]);
  EXPECT_EQ(control_->GroupAt(12), nullptr);
  // RemoveGroup has already emptied the slot, so there is nothing to reclaim: the result is null
  // and the miss is logged.
  EXPECT_EQ(control_->ReclaimGroupSlot(12), nullptr);
  EXPECT_TRUE(Logged("\nERROR: Didn't find a group we wanted to remove at slot 12"));
  SGroup* next = seam_->MakeGroup("next");
  control_->AddGroup(next);
  // The freed slot 12 is taken again before the unused slots above 64.
  EXPECT_EQ(control_->GroupAt(12), next);
  EXPECT_EQ(control_->HighestGroupSlot(), 64);
  EXPECT_EQ(control_->RemoveGroup(SGroupName("group64")), groups[64]);
  EXPECT_EQ(control_->HighestGroupSlot(), 64);  // never lowered
  // The destructor deletes the groups still filed.
  delete control_;
  control_ = nullptr;
  EXPECT_TRUE(Logged("ERROR: In SSuppControl destructor, but groups exist"));
  // 65 groups and "next" were added and two were removed: 65 + 1 - 2 = 64. A removed group is no
  // longer the registry's to delete.
  EXPECT_EQ(seam_->Count("DestroyGroup"), 64);
}

// The registry's end deletes the clients still filed; each leaves its slot.
TEST_F(SSuppControlTest, DestructorDeletesTheClientsStillFiled) {
  Client();
  Client(false);
  const int live = SSupplicant::LiveCount();
  clients_.clear();  // the registry owns them now
  delete control_;
  control_ = nullptr;
  EXPECT_EQ(SSupplicant::LiveCount(), live - 2);
  // Deleting a client also takes it out of its slot. If the destructor emptied the slot first,
  // that removal would find a null entry and log this text.
  EXPECT_FALSE(Logged("points to null entry"));
  // CreateSuppControl refuses while a registry exists, so the instance has to be null again before
  // the next SetUp.
  EXPECT_EQ(SSuppControl::Instance(), nullptr);
}

TEST_F(SSuppControlTest, DisplaysWriteTheSummaryAndEachClient) {
  Client();
  // Drops the start-up and connection text, so the matches below come from the display.
  trace_->clear();
  control_->DisplaySupplicantRequest(0x200);
  EXPECT_TRUE(
      Logged("Client Control layer summary:\n  Number of clients connected: 1\n"
             "  Cumulative number of clients connected: 1\n"
             "  Total number of client requests: 1\n"
             "  Number of client hash table conflicts: 0\n"));
  EXPECT_TRUE(Logged("--------------------------------------------------\n"));
  EXPECT_TRUE(Logged(" Client initialized: pid: " + std::to_string(getpid())));
  SGroup* g = seam_->MakeGroup("shown");
  control_->AddGroup(g);
  trace_->clear();
  control_->DisplayGroupsRequest(0, nullptr, 0);
  EXPECT_TRUE(Logged("  Number of: groups: 1"));
  EXPECT_TRUE(
      Logged("Group slot # [0] GroupName[shown/0] GroupState[shown/0]GroupMemberIds[shown/9]"));
  trace_->clear();
  control_->DisplayGroupsRequest(0, "absent", 7);
  EXPECT_TRUE(Logged("No data found for group named: "));
  trace_->clear();
  control_->DisplayVotingRequest(0x800, nullptr, 0);
  EXPECT_TRUE(Logged("Group slot # [0] GroupName[shown/0] voting data:"));
  EXPECT_TRUE(Logged("GroupVoting[shown/1]"));
}

// A display run inside a status query's capture (the diagnostic dump) leaves
// the capture and the global level to the query: after it the query's own
// end restores the level it started from, function lines included.
TEST_F(SSuppControlTest, DisplaysInsideAQueryKeepTheQuerysLevel) {
  // Block tracing is on here, unlike in the fixture's level, so function lines would reach the
  // captured text if a display put this level back inside the query.
  const TraceLevel level = static_cast<TraceLevel>(kAllButBlock | TRACE_BLOCK);
  gTraceStream.SetGlobalLevel(level);
  gQueryInProgress = 1;
  gTraceStream.BeginQueryString();
  control_->DisplayObjectCounts();
  control_->DisplaySupplicantRequest(0);
  EXPECT_NE(gQueryString, nullptr);
  const std::string captured = gQueryString ? gQueryString : "";
  gQueryInProgress = 0;
  gTraceStream.EndQueryString();
  // The captured text is left to the test to free. The pointer is global, so it is set to null to
  // keep freed memory from being read later.
  qdpl_free(gQueryString);
  gQueryString = nullptr;
  EXPECT_EQ(gTraceStream.GlobalLevel(), level);
  EXPECT_NE(captured.find("PB Containers (PBContainer) ......... ["), std::string::npos);
  EXPECT_NE(captured.find("Client Control layer summary:"), std::string::npos);
  EXPECT_EQ(captured.find("Entering: "), std::string::npos);
}

TEST_F(SSuppControlTest, ObjectCountsShowEveryRow) {
  control_->DisplayObjectCounts();
  for (const char* row :
       {"Client protocols ([constructed]/[destructed]):\n",
        "Virtual protocols (SVProtocol) ...... [", " Announcement (SAnnouncementProtocol) [",
        "Client \"Names\" (STSuppNames) ........ [", " Member names (SMemberName) ......... [",
        "Client Msg containers (SSuppContainer)[", "Messages from daemons (SDaemonMessage)[",
        "PB Containers (PBContainer) ......... ["})
    EXPECT_TRUE(Logged(row)) << row;
  // "]\n" rows keep the log line open; the others end it.
  EXPECT_TRUE(Logged("Virtual protocols (SVProtocol) ...... [0]/[0]\n Joins (SJoinProtocol)"));
  EXPECT_TRUE(Logged(" Subscription (SSubscribeProtocol) .. [0]/[0]\n"));
  EXPECT_FALSE(Logged(" Subscription (SSubscribeProtocol) .. [0]/[0]\n Announcement"));
}

// A client with a provider and a subscriber, created and deleted, leaves
// every counted class of the layer balanced.
TEST_F(SSuppControlTest, ObjectCountsBalanceAfterCreateAndDelete) {
  // The counts are static per class, so a lambda without captures, which converts to a plain
  // function pointer, is enough to reach each one.
  struct Pair {
    const char* name;
    SuppCountPair (*counts)();
  } pairs[] = {
      {"STSuppNames", [] { return SuppCounted<STSuppNames>::Counts(); }},
      {"SGroupName", [] { return SuppCounted<SGroupName>::Counts(); }},
      {"SMemberName", [] { return SuppCounted<SMemberName>::Counts(); }},
      {"SGroupAttributes", [] { return SuppCounted<SGroupAttributes>::Counts(); }},
      {"SSuppContainer", [] { return SuppCounted<SSuppContainer>::Counts(); }},
      {"SVSuppMember", [] { return SuppCounted<SVSuppMember>::Counts(); }},
      {"SSupplicant", [] { return SuppCounted<SSupplicant>::Counts(); }},
      {"SSuppThread", [] { return SuppCounted<SSuppThread>::Counts(); }},
  };
  // Both counts are made signed before the subtraction, so more destructions than constructions
  // give a negative number instead of wrapping.
  auto live = [](const Pair& p) {
    const SuppCountPair c = p.counts();
    return static_cast<int64_t>(c.constructed) - static_cast<int64_t>(c.destructed);
  };
  // The comparison is with the state at the start and not with zero, because the process may
  // already hold live objects of these classes.
  std::vector<int64_t> before;
  for (const Pair& p : pairs) before.push_back(live(p));
  {
    // The counts are compared after this block, when both the client and seam2 are gone, so a
    // counted object that either failed to release would show up.
    auto seam2 = std::make_unique<ClientSeam>();
    SSupplicant* s = Client();
    char name[32] = "counted";
    s->HandleJoinMessage(1, 0, new SMemberName("p"),
                         new SGroupAttributes(0, 1, 0, 0, 0, 0, 0, name, nullptr, 1, 148, 2),
                         new SSuppContainer(0, nullptr));
    s->HandleSubscribeMessage(2, 1, new SMemberName("s"), new SGroupName("counted"),
                              new SSuppContainer(0, nullptr));
    Drop(s);
  }
  for (size_t i = 0; i < std::size(pairs); ++i)
    EXPECT_EQ(live(pairs[i]), before[i]) << pairs[i].name;
}

}  // namespace
