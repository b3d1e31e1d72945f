// The name server's views of the daemon: the status report text (its
// pieces, the local-group table, a buffer grown exactly at its edge, long
// names, failed allocations), the state report, and the diagnostic
// database written through a real database daemon (created, rewritten
// per section, left alone for sections not asked for; a stopped or hung
// daemon costs the caller a bounded wait and a log line).
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "GsdStart.h"
#include "MGGroupUser.h"
#include "NsReport.h"
#include "ns_test_support.h"
#include "qdcf.h"
#include "qdgsd_utils_os.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdqld_testnode.h"
#include "qdtest_seam.h"

namespace nstest {
namespace {

const std::string kRule(66, '_');

// A process group with the three counts of the report.
class CountedGroup : public MGGroupUser {
 public:
  CountedGroup(int providers, int localProviders, int localSubscribers)
      : p_(providers), lp_(localProviders), ls_(localSubscribers) {}
  void IncomingMessage(PBContainer*) override {}
  void SelfInsertedCallback(int, int) override {}
  void SelfDeletedCallback() override {}
  void WeAreGroupLeader() override {}
  void MetaGroupInsertDone(NodeNum) override {}
  void MetaGroupDeleteDone(NodeNum) override {}
  void BroadcastSent() override {}
  int NumberOfProviders() const override { return p_; }
  int NumberOfLocalProviders() const override { return lp_; }
  int NumberOfLocalSubscribers() const override { return ls_; }

 private:
  int p_, lp_, ls_;
};

class ReportTest : public NameServerTest {
 protected:
  void SetUp() override {
    NameServerTest::SetUp();
    savedName_ = gProgramName;
    gProgramName = const_cast<char*>("qdgsd");
  }
  void TearDown() override {
    for (CountedGroup* g : groups_) delete g;
    groups_.clear();
    gProgramName = savedName_;
    NameServerTest::TearDown();
  }
  MGGroup* Group(const std::string& name, int p, int lp, int ls) {
    auto* g = new MGGroup(name.c_str());
    g->gid = GroupId{static_cast<GroupNum>(10 + groups_.size()), SequenceNum(1)};
    groups_.push_back(new CountedGroup(p, lp, ls));
    g->sGroup = groups_.back();
    return g;
  }
  // The report appended to text in a buffer of the capacity.
  std::string Display(const std::string& text = "", int capacity = 64) {
    if (capacity < static_cast<int>(text.size()) + 1) capacity = static_cast<int>(text.size()) + 1;
    char* buffer = static_cast<char*>(qdpl_malloc(capacity));
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    ns->Display(buffer, capacity);
    lastCapacity = capacity;
    std::string out = buffer;
    EXPECT_LT(out.size(), static_cast<size_t>(capacity));
    qdpl_free(buffer);
    return out;
  }
  static std::string Head(const std::string& domainLine) {
    return "GROUP SERVICES DAEMON INFORMATION\n\nName is qdgsd\n" + domainLine +
           "\nPROCESS GROUP INFORMATION\n\nNumber of Local Groups is ";
  }

  int lastCapacity = 0;

 private:
  std::vector<CountedGroup*> groups_;
  char* savedName_ = nullptr;
};

TEST_F(ReportTest, DisplayNamesTheDomainByState) {
  const std::map<NS::ENsState, std::string> lines = {
      {NS::kCertain, "Domain Established by 2\n"},
      {NS::kBecomeNS, "Domain Established by 2\n"},
      {NS::kRecoverUncertain, "Domain is recovering.\n"},
      {NS::kKowtow, "Domain is recovering.\n"},
      {NS::kTakeOver, "Domain is recovering.\n"},
      {NS::kRecoverAscend, "Domain is recovering.\n"},
      {NS::kRecoverAscending, "Domain is recovering.\n"},
      {NS::kUncertain, "Domain not established.\n"},
      {NS::kGrovel, "Domain not established.\n"},
      {NS::kInserting, "Domain not established.\n"},
  };
  ns->domainId = NodeId{2, SequenceNum(3)};
  for (const auto& [state, line] : lines) {
    SCOPED_TRACE(state);
    ns->nsState = state;
    // No local groups: the count 0, its rule and no column header.
    EXPECT_EQ(Display(), Head(line) + "0\n\n" + kRule + "\n");
  }
}

TEST_F(ReportTest, DisplayListsOnlyGroupsWithLocalMembers) {
  ns->nsState = NS::kCertain;
  ns->domainId = NodeId{2, SequenceNum(3)};
  Group("alpha", 3, 1, 0);
  Group("remoteOnly", 2, 0, 0);
  Group("beta", 4, 0, 2);
  const std::string columns = std::string(19, ' ') +
                              "Number of   Number of local   Number of local\n" + "Group name" +
                              std::string(9, ' ') + "providers   providers" + std::string(9, ' ') +
                              "subscribers\n" + kRule + "\n";
  char a[100], b[100];
  std::snprintf(a, sizeof a, "%-18s %5d   %10d   %16d\n", "alpha", 3, 1, 0);
  std::snprintf(b, sizeof b, "%-18s %5d   %10d   %16d\n", "beta", 4, 0, 2);
  // The groups come in the order of the group collection.
  const std::string out = Display("before|", 8);
  const std::string head =
      "before|" + Head("Domain Established by 2\n") + "2\n\n" + kRule + "\n" + columns;
  EXPECT_EQ(out.substr(0, head.size()), head);
  const std::string rows = out.substr(std::min(head.size(), out.size()));
  EXPECT_TRUE(rows == std::string(a) + b || rows == std::string(b) + a) << rows;
}

// Pieces of any length, and a piece that would fill the buffer to its last
// byte: the buffer grows so that the text and its NUL fit (AddressSanitizer
// reports any write past the end).
TEST_F(ReportTest, DisplayGrowsTheBufferForEveryPieceAndItsNul) {
  ns->nsState = NS::kUncertain;
  const std::string first = "GROUP SERVICES DAEMON INFORMATION\n\nName is qdgsd\n";
  for (int slack = -2; slack <= 2; ++slack) {
    SCOPED_TRACE(slack);
    const std::string text(40, 'x');
    const int capacity = static_cast<int>(text.size() + first.size()) + slack;
    const std::string out = Display(text, capacity);
    EXPECT_EQ(out.substr(0, text.size() + first.size()), text + first);
    // Without room for the NUL the first piece grows the buffer; else the
    // second one does ("Domain not established.\n").
    const int grown = (slack <= 0 ? static_cast<int>(first.size()) : 24) + 1000;
    EXPECT_EQ(lastCapacity, capacity + grown);
  }
  // A program name and a group name far longer than the formats.
  std::string longName(3000, 'n');
  gProgramName = longName.data();
  Group(std::string(700, 'g'), 123456, 7, 99999999);
  const std::string out = Display();
  EXPECT_NE(out.find("Name is " + longName + "\n"), std::string::npos);
  char line[800];
  std::snprintf(line, sizeof line, "%-18s %5d   %10d   %16d\n", std::string(700, 'g').c_str(),
                123456, 7, 99999999);
  EXPECT_NE(out.find(line), std::string::npos);
}

TEST_F(ReportTest, DisplayStopsAtAFailedAllocationKeepingTheText) {
  ns->nsState = NS::kUncertain;
  qdtest::scoped_os<qdgsd_utils_os_calls> os(qdgsd_utils_os, qdgsd_utils_reset_os);
  os->queryRealloc = [](void*, int) -> void* { return nullptr; };
  int capacity = 8;
  char* buffer = static_cast<char*>(qdpl_malloc(capacity));
  std::strcpy(buffer, "keep");
  ns->Display(buffer, capacity);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(capacity, 8);
  qdpl_free(buffer);
  EXPECT_NE(ProductLog().find("QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring."),
            std::string::npos);
}

TEST_F(ReportTest, DumpWritesTheStateLinesAndTheTableOfTheNameServer) {
  ns->nsState = NS::kCertain;
  ns->domainId = NodeId{2, SequenceNum(3)};
  ns->firstCertaintyTimeSet = true;
  ns->firstCertaintyTime = currentTime;
  ns->Dump();
  EXPECT_TRUE(trace.has("We are: 4.9 domaindId = 2.3 noNS = 1 inRecovery = 0 CodeLevel = "));
  EXPECT_TRUE(trace.has("NS::ENsState(6):kCertain protocolInProgress = "));
  EXPECT_TRUE(trace.has("Process started on "));
  EXPECT_TRUE(trace.has("  HB connection took "));
  EXPECT_TRUE(trace.has("Initial NS certainty on "));
  EXPECT_TRUE(trace.has("Our current epoch of certainty started on "));
  EXPECT_TRUE(trace.has("5 UP nodes: 2 3 4 5 6"));
  EXPECT_FALSE(trace.has("Coronation Timer has"));

  BecomeNameServer();
  NodeNum gl = 0;
  GroupId token;
  ASSERT_EQ(ns->fLookup("dumpedGroup", 5, kProvider, gl, token), 0);
  ns->Dump();
  EXPECT_TRUE(trace.has("dumpedGroup"));
  ns->nsState = NS::kAscend;
  ns->Dump();
  EXPECT_TRUE(trace.has("Coronation Timer has NOT popped!  "));
}

// The state report's dates are the wall clock's: the process start as it
// was read, the dispatcher's points in time (seconds since boot) mapped to
// the calendar time they were.
time_t gWall = 0;

TEST_F(ReportTest, DumpDatesAreTheWallClocks) {
  qdtest::scoped_os<qdgsd_utils_os_calls> os(qdgsd_utils_os, qdgsd_utils_reset_os);
  gWall = 1797465447;  // Dec 17 2026
  os->wallSeconds = [] { return gWall; };
  const time_t started = gWall - 90;
  ns->processStartTime = TimeClass(static_cast<uint32_t>(started), 0);
  ns->nsState = NS::kCertain;
  ns->firstCertaintyTimeSet = true;
  ns->firstCertaintyTime = currentTime;
  ns->epochStartTime = currentTime;
  ns->Dump();
  const std::string start = TimeClass::DateString(&started);
  const std::string now = TimeClass::DateString(&gWall);
  EXPECT_TRUE(trace.has("Process started on " + start + ", (0:1:30) ago.")) << trace.text();
  EXPECT_TRUE(trace.has("Initial NS certainty on " + now + ", (0:0:0) ago")) << trace.text();
  EXPECT_TRUE(trace.has("Our current epoch of certainty started on " + now + ", ")) << trace.text();
}

// ---- The diagnostic database -----------------------------------------------

const char* const kTables[] = {"Snapshot_Info", "NameServer_Info", "MetaGroup_Info", "Client_Info",
                               "Group_Info",    "Vote_Info",       "Counts_Info",    "PBS_Info"};

class DiagDatabaseTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    node_ = std::make_unique<qdqld_test::test_node>();
    ASSERT_TRUE(node_->start());
    char* path = nullptr;
    ASSERT_EQ(qdcf_get_name(qdcf_name_diag, "qdgs_info.db", &path), 0u);
    path_ = path;
    qdpl_free(path);
    unlink(path_.c_str());
  }
  void TearDown() override {
    // A writer left waiting on a hung daemon ends once the daemon is gone.
    node_.reset();
    for (int i = 0; i < 600 && RQCSocket::WriterRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(RQCSocket::WriterRunning());
    ReportTest::TearDown();
  }
  // A status query's capture around the call, with the snapshot text.
  void Query(uint32_t mask, uint32_t form, const std::string& snapshot) {
    gQueryInProgress = 1;
    gTraceStream.BeginQueryString();
    if ((form & 1) && gQueryString) std::strcat(gQueryString, snapshot.c_str());
    RQCSocket::OtherReq(*ns, mask, form);
    gQueryInProgress = 0;
    gTraceStream.EndQueryString();
    qdpl_free(gQueryString);
    gQueryString = nullptr;
  }
  // The rows of each table (absent tables are left out).
  std::map<std::string, std::vector<std::string>> Rows() {
    std::map<std::string, std::vector<std::string>> rows;
    qdql_context* db = nullptr;
    // A database that was never written may not exist: no tables.
    if (qdql_database_open(&db, path_.c_str(), static_cast<qdql_action_requested>(18),
                           qdql_computer_scope) != 0)
      return rows;
    for (const char* t : kTables) {
      qdql_relation* table = nullptr;
      if (qdql_table_new(&table, db, "select * from %i", t) != 0) continue;
      auto& list = rows[t];
      qdql_cursor* row = nullptr;
      if (qdql_row_iter_new(&row, table) == 0) {
        do {
          const char* text = nullptr;
          if (qdql_row_iter_get_char(row, "DIAG_INFO", &text) == 0) list.push_back(text);
        } while (qdql_row_iter_next(row, table) == 0);
      }
      qdql_table_delete(table);
    }
    qdql_database_close(db);
    return rows;
  }

  std::unique_ptr<qdqld_test::test_node> node_;
  std::string path_;
};

TEST_F(DiagDatabaseTest, EveryRequestedTableGetsOneRowAndOthersKeepTheirs) {
  BecomeMember();
  Query(0x7F, 1, "the snapshot\nof two lines\n");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& [table, list] : rows) EXPECT_EQ(list.size(), 1u) << table;
  EXPECT_EQ(rows["Snapshot_Info"][0], "the snapshot\nof two lines\n");
  const std::string& nsText = rows["NameServer_Info"][0];
  EXPECT_EQ(nsText.rfind("\nStart of NameServer Query Info:  Time = ", 0), 0u) << nsText;
  EXPECT_NE(nsText.find("We are: 4.9 domaindId = 2.3"), std::string::npos);
  EXPECT_NE(nsText.find("End of NameServer Query Info.  \n"), std::string::npos);
  EXPECT_EQ(nsText.find("MetaGroup Query Info"), std::string::npos);  // one section each
  EXPECT_NE(rows["PBS_Info"][0].find("Start of PBS Query Info"), std::string::npos);
  const std::string client = rows["Client_Info"][0];

  // Fewer sections later: NameServer (long form) only; the rest stays.
  ns->nsState = NS::kKowtow;
  Query(0x80, 0, "");
  auto again = Rows();
  ASSERT_EQ(again.size(), 8u);
  for (const auto& [table, list] : again) EXPECT_EQ(list.size(), 1u) << table;
  EXPECT_NE(again["NameServer_Info"][0].find("kKowtow"), std::string::npos);
  EXPECT_EQ(again["Snapshot_Info"][0], "the snapshot\nof two lines\n");
  EXPECT_EQ(again["Client_Info"][0], client);
  EXPECT_NE(ProductLog().find("diagFileName is " + path_ + "."), std::string::npos);
}

// What each display was asked for; -1 when it was not called.
int64_t gSupplicantsForm = -1;
int64_t gGroupsForm = -1;

// The client and group displays get their long-form bit only when the
// query's mask holds it: bit 0x8 alone is the short group display.
TEST_F(DiagDatabaseTest, DisplaysGetTheLongFormOnlyWhenAskedFor) {
  const NsReportDisplays kept = gNsReportDisplays;
  gNsReportDisplays.supplicants = [](uint32_t bit) { gSupplicantsForm = bit; };
  gNsReportDisplays.groups = [](uint32_t bit) { gGroupsForm = bit; };
  const struct {
    uint32_t mask;
    int64_t supplicants;
    int64_t groups;
  } cases[] = {
      {0x8, -1, 0},       {0x400, -1, 0x400}, {0x408, -1, 0x400},    {0x4, 0, -1},
      {0x200, 0x200, -1}, {0x20C, 0x200, 0},  {0x604, 0x200, 0x400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mask);
    gSupplicantsForm = gGroupsForm = -1;
    Query(k.mask, 0, "");
    EXPECT_EQ(gSupplicantsForm, k.supplicants);
    EXPECT_EQ(gGroupsForm, k.groups);
  }
  gNsReportDisplays = kept;
}

TEST_F(DiagDatabaseTest, NothingAskedForWritesNoTable) {
  Query(0, 0, "");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(DiagDatabaseTest, AStoppedDaemonIsLoggedAndNothingWaitsForIt) {
  ASSERT_EQ(node_->stop(), 0);
  Query(0x01, 1, "snap");
  EXPECT_FALSE(RQCSocket::WriterRunning());
  EXPECT_NE(ProductLog().find("QDGS_D_QDQL_DATABASE_OPEN_FAILURE rc = 20030019"),
            std::string::npos);
}

TEST_F(DiagDatabaseTest, AHungDaemonCostsABoundedWaitAndRefusesTheNextRequest) {
  Query(0x01, 0, "");  // the connection is made
  ASSERT_TRUE(node_->suspend());
  Query(0x01, 1, "snap");
  EXPECT_NE(ProductLog().find("the database daemon did not complete the write of " + path_),
            std::string::npos);
  ASSERT_TRUE(RQCSocket::WriterRunning());
  Query(0x01, 0, "");
  EXPECT_NE(ProductLog().find("the diagnostic database writer of an earlier request has not "
                              "finished"),
            std::string::npos);
}

}  // namespace
}  // namespace nstest
