// The announcement protocol: its two kinds and their summary codes, the
// changing providers (no duplicates, growth, reporting in pieces), the
// notice it sends, its request to the group leader, the impossible
// outcomes, its completion on a node and inside another protocol, and its
// prints and object counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SAnnouncementProtocol.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "supp_announce_support.h"
#include "trace_capture.h"

namespace {

using announcetest::Half;
using announcetest::RecordingSeam;
using announcetest::TestGroup;
using announcetest::Word;

constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3;

SProviderId Id(uint16_t instance, NodeNum node, uint16_t serial = 7) {
  return SProviderId(instance, node, serial, 2, 2);
}

// A protocol of the group that carries a time-limit announcement.
class CarrierProtocol : public SVProtocol {
 public:
  explicit CarrierProtocol(SGroup* group) : SVProtocol(StateValueChange, group, nullptr, nullptr) {
    SetNumberPhases(1);
  }
  int GetRequestType() override { return 5; }
  using SVProtocol::Approved;
};

class AnnouncementTest : public ::testing::Test {
 protected:
  AnnouncementTest() : trace_(kLevels) { group_.SetGL(TRUE); }

  TraceCapture trace_;
  RecordingSeam seam_;
  TestGroup group_;
};

TEST_F(AnnouncementTest, TimeLimitIsApprovedAtOnceAndSendsNothing) {
  SAnnouncementProtocol a(&group_);
  EXPECT_EQ(a.GetType(), TimeLimitAnnouncement);
  EXPECT_EQ(a.GetState(), static_cast<int>(ESVProtocolState::Approved));
  EXPECT_EQ(a.GetSummaryCode(), 0x10);
  EXPECT_EQ(a.GetNumberPhases(), 1);
  EXPECT_EQ(a.GetThisPhase(), 1);
  EXPECT_EQ(a.GetTimeLimit(), 0);
  EXPECT_EQ(a.NumberChanging(), 0);
  EXPECT_EQ(a.Why(), -1);
  EXPECT_FALSE(a.SendsToGL());
  EXPECT_FALSE(a.CanCollide());
  a.SendToGL(FALSE);
  EXPECT_TRUE(seam_.toGL.empty());
  EXPECT_NE(trace_.text().find("Constucted an announcement (time limit exceeded) protocol!"),
            std::string::npos);
}

TEST_F(AnnouncementTest, TimeLimitWithMemberListsItWithReasonFour) {
  auto* member = new SProvider(5, 2, 9, &group_, FALSE, FALSE, 2, 2);
  SAnnouncementProtocol a(&group_, member);
  ASSERT_EQ(a.NumberChanging(), 1);
  EXPECT_EQ(a.ChangingReason(0), 4);
  EXPECT_TRUE(a.ChangingId(0) == *member->GetProviderId());
  EXPECT_TRUE(a.MyAnnouncementProtocol(member->GetProviderId()));
}

// A responsiveness announcement run on the group leader of a one-node
// group: summary code by the client's new result, the notice to the local
// providers, the manager's counts, and the group's token untouched.
TEST_F(AnnouncementTest, ResponsivenessSummaryCodes) {
  struct Case {
    int why;
    int summary;
  };
  for (const Case c : {Case{0, 0x40}, Case{1, 0x100}, Case{7, 0x100}}) {
    SCOPED_TRACE(c.why);
    RecordingSeam seam;
    TestGroup group(TRUE);
    group.SetLocalMembers(1);
    const SProtocolToken before = group.ProtocolToken();
    auto* member = new SProvider(4, 2, 11, &group, FALSE, FALSE, 2, 2);
    {
      SAnnouncementProtocol a(c.why, &group, member);
      EXPECT_EQ(a.GetType(), ResponsivenessAnnouncement);
      EXPECT_TRUE(a.SendsToGL());
      EXPECT_EQ(a.GetState(), static_cast<int>(Unsubmitted));
      ASSERT_EQ(a.NumberChanging(), 1);
      EXPECT_EQ(a.ChangingReason(0), 8);
      EXPECT_EQ(a.GetProposer(), member);
      a.Execute();
      EXPECT_EQ(a.GetSummaryCode(), c.summary);
      EXPECT_TRUE(a.IsCompleted());
      EXPECT_EQ(a.GetProposer(), group.SpecialProvider());
      ASSERT_EQ(seam.noticeTypes.size(), 1u);
      EXPECT_EQ(seam.noticeTypes[0], kNoticeAnnouncement);
      EXPECT_EQ(Word(seam.noticeBodies[0], 8), static_cast<uint32_t>(c.summary));
    }
    EXPECT_TRUE(group.ProtocolToken() == before);
    SProtocolMgr* mgr = group.GetProtocolMgr();
    EXPECT_EQ(mgr->Counter(SProtocolMgr::kTotalExecuted), 1);
    EXPECT_EQ(mgr->Counter(SProtocolMgr::kTotalApproved), 1);
    EXPECT_EQ(mgr->Counter(SProtocolMgr::kAnnouncementExecuted), 1);
    EXPECT_EQ(mgr->Counter(SProtocolMgr::kAnnouncementApproved), 1);
    EXPECT_EQ(mgr->Counter(SProtocolMgr::kAnnouncementRejected), 0);
    EXPECT_EQ(group.delayedRuns, 1);
  }
}

TEST_F(AnnouncementTest, NoLocalMembersNoNotice) {
  SAnnouncementProtocol a(0, &group_, nullptr);
  a.Execute();
  EXPECT_TRUE(a.IsCompleted());
  EXPECT_TRUE(seam_.noticeTypes.empty());
}

TEST_F(AnnouncementTest, AppendingKeepsOneEntryPerProviderAndGrowsBy32) {
  SAnnouncementProtocol a(&group_);
  SProviderId first = Id(1, 2, 5);
  EXPECT_EQ(a.AppendChangingMember(&first), 1);
  EXPECT_EQ(a.AppendChangingMember(&first, 8), 1);
  // A serial of 0 matches any serial.
  SProviderId noSerial = Id(1, 2, 0);
  EXPECT_EQ(a.AppendChangingMember(&noSerial), 1);
  SProviderId otherSerial = Id(1, 2, 9);
  EXPECT_EQ(a.AppendChangingMember(&otherSerial), 2);
  EXPECT_EQ(a.Capacity(), 32);
  for (uint16_t i = 2; a.NumberChanging() < 32; ++i) {
    SProviderId id = Id(100 + i, 3);
    a.AppendChangingMember(&id);
  }
  EXPECT_EQ(a.Capacity(), 32);
  SProviderId last = Id(999, 4);
  EXPECT_EQ(a.AppendChangingMember(&last), 33);
  EXPECT_EQ(a.Capacity(), 64);
  // The entries moved intact.
  EXPECT_TRUE(a.ChangingId(0) == first);
  EXPECT_EQ(a.ChangingReason(0), 4);
  EXPECT_TRUE(a.ChangingId(32) == last);
}

// After three providers went out in one broadcast, the next one carries only
// the two appended since.
TEST_F(AnnouncementTest, ReportsOnlyTheProvidersNotYetReported) {
  SAnnouncementProtocol a(&group_);
  for (uint16_t i = 1; i <= 3; ++i) {
    SProviderId id = Id(i, 2, 2 * i + 1);
    a.AppendChangingMember(&id);
  }
  EXPECT_EQ(a.NumberToReport(), 3);
  std::vector<uint8_t> out(4 + 8 * 5, 0xEE);
  char* end = a.ReportChangingProviders(3, 4, out.data(), FALSE);
  EXPECT_EQ(end - reinterpret_cast<char*>(out.data()), 4 + 8 * 3);
  EXPECT_EQ(Word(out, 0), 3u);
  EXPECT_EQ(a.NumberToReport(), 0);
  for (uint16_t i = 4; i <= 5; ++i) {
    SProviderId id = Id(i, 3, 2 * i + 1);
    a.AppendChangingMember(&id);
  }
  EXPECT_EQ(a.NumberToReport(), 2);
  end = a.ReportChangingProviders(2, 4, out.data(), FALSE);
  EXPECT_EQ(end - reinterpret_cast<char*>(out.data()), 4 + 8 * 2);
  EXPECT_EQ(Word(out, 0), 2u);
  // Daemon form: instance, node, serial, levels.
  EXPECT_EQ(Half(out, 4), 4);
  EXPECT_EQ(Half(out, 6), 3);
  EXPECT_EQ(Half(out, 8), 9);
  EXPECT_EQ(out[10], 2);
  EXPECT_EQ(out[11], 2);
  EXPECT_EQ(Half(out, 12), 5);
  EXPECT_EQ(a.NumberToReport(), 0);
  // Outside reporting, the fill writes them all.
  end = a.FillChangingProviders(5, 4, out.data(), FALSE);
  EXPECT_EQ(Word(out, 0), 5u);
  EXPECT_EQ(trace_.text().find("ERROR: counts"), std::string::npos);
}

TEST_F(AnnouncementTest, CountMismatchIsTracedAndTheRealCountWritten) {
  SAnnouncementProtocol a(&group_);
  SProviderId id = Id(1, 2);
  a.AppendChangingMember(&id);
  std::vector<uint8_t> out(16, 0);
  char* end = a.FillChangingProviders(4, 4, out.data(), TRUE);
  EXPECT_EQ(end - reinterpret_cast<char*>(out.data()), 8);
  EXPECT_EQ(Word(out, 0), 1u);
  EXPECT_NE(trace_.text().find("ERROR: counts(changing/old/report/input)[1/0/1/4]"),
            std::string::npos);
}

// The notice of three providers: 28 bytes, the instance and node of each.
TEST_F(AnnouncementTest, NoticeOfThreeProviders) {
  group_.SetLocalMembers(2);
  SAnnouncementProtocol a(&group_);
  for (uint16_t i = 1; i <= 3; ++i) {
    SProviderId id = Id(10 + i, i, 21);
    a.AppendChangingMember(&id);
  }
  a.ExecutePostBroadcast();
  ASSERT_EQ(seam_.noticeBodies.size(), 1u);
  const std::vector<uint8_t>& b = seam_.noticeBodies[0];
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(Word(b, 0), 6u);
  EXPECT_EQ(Word(b, 4), 0u);
  EXPECT_EQ(Word(b, 8), 0x10u);
  EXPECT_EQ(Word(b, 12), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Half(b, 16 + 4 * i), 11 + i);
    EXPECT_EQ(Half(b, 18 + 4 * i), 1 + i);
  }
  EXPECT_TRUE(a.IsCompleted());
  EXPECT_EQ(a.GetProposer(), group_.SpecialProvider());
}

TEST_F(AnnouncementTest, RequestGoesStickyToTheGroupLeader) {
  auto* member = new SProvider(4, 2, 11, &group_, FALSE, FALSE, 2, 2);
  SAnnouncementProtocol a(0, &group_, member);
  a.SendToGL(FALSE);
  ASSERT_EQ(seam_.toGL.size(), 1u);
  EXPECT_EQ(seam_.toGL[0].type, kAnnouncementRequestMsg);
  EXPECT_TRUE(seam_.toGL[0].flag);
  EXPECT_NE(trace_.text().find("Announcement protocol sending myself to the GL."),
            std::string::npos);
  // A request names one provider; more are reported and sent all the same.
  SProviderId other = Id(8, 3);
  a.AppendChangingMember(&other);
  a.SendToGL(TRUE);
  EXPECT_EQ(seam_.toGL.size(), 2u);
  EXPECT_NE(trace_.text().find("ERROR: Trying to send announcement request but [2] providers - "
                               "too many!"),
            std::string::npos);
}

TEST_F(AnnouncementTest, RejectedOrContinuingOnlyReportsTheImpossible) {
  struct Case {
    int state;
    const char* line;
  };
  for (const Case c :
       {Case{ESVProtocolState::Rejected, "ERROR: cannot have rejected announcement protocol!"},
        Case{ESVProtocolState::Continuing,
             "ERROR: cannot have continuing announcement protocol!"}}) {
    SCOPED_TRACE(c.line);
    trace_.clear();
    group_.SetLocalMembers(1);
    SAnnouncementProtocol a(&group_);
    a.SetState(c.state);
    a.ExecutePostBroadcast();
    EXPECT_NE(trace_.text().find(c.line), std::string::npos);
    EXPECT_FALSE(a.IsCompleted());
    EXPECT_EQ(a.GetState(), c.state);
    EXPECT_TRUE(seam_.noticeTypes.empty());
  }
}

TEST_F(AnnouncementTest, EmptyFromBroadcastIsTheExecutingProtocol) {
  auto* a = new SAnnouncementProtocol(ResponsivenessAnnouncement, &group_);
  EXPECT_EQ(group_.GetProtocolMgr()->GetExecutingProtocol(), a);
  EXPECT_EQ(a->GetProposer(), group_.SpecialProvider());
  EXPECT_FALSE(a->SendsToGL());
  EXPECT_TRUE(a->IsProtocolValid());
  // The manager deletes it.
  const SuppCountPair before = SuppCounted<SAnnouncementProtocol>::Counts();
  group_.GetProtocolMgr()->ClearExecutingProtocol();
  EXPECT_EQ(SuppCounted<SAnnouncementProtocol>::Counts().destructed, before.destructed + 1);
}

// A protocol that carries a time-limit announcement completes it after its
// own outcome: its notice first, then the announcement's.
TEST_F(AnnouncementTest, CarriedAnnouncementRunsAfterItsProtocol) {
  group_.SetLocalMembers(1);
  CarrierProtocol p(&group_);
  auto* a = new SAnnouncementProtocol(&group_);
  SProviderId silent = Id(3, 4);
  a->AppendChangingMember(&silent);
  p.SetAnnouncement(a);
  EXPECT_EQ(p.GetAnnouncement(), a);
  p.Approved();
  ASSERT_EQ(seam_.noticeTypes.size(), 2u);
  EXPECT_EQ(seam_.noticeTypes[0], kNoticeApproved);
  EXPECT_EQ(seam_.noticeTypes[1], kNoticeAnnouncement);
  EXPECT_EQ(Word(seam_.noticeBodies[1], 8), 0x10u);
  EXPECT_EQ(Word(seam_.noticeBodies[1], 12), 1u);
  EXPECT_EQ(Half(seam_.noticeBodies[1], 16), 3);
  EXPECT_EQ(Half(seam_.noticeBodies[1], 18), 4);
  EXPECT_TRUE(a->IsCompleted());
  // The carrier's fill of the time-out section reports the announcement's
  // providers once.
  std::vector<uint8_t> out(12, 0);
  p.FillAnnouncementInfo(1, 4, out.data(), FALSE);
  EXPECT_EQ(Word(out, 0), 1u);
  EXPECT_EQ(a->NumberToReport(), 0);
}

TEST_F(AnnouncementTest, PrintsAndCountsBalance) {
  const SuppCountPair before = SuppCounted<SAnnouncementProtocol>::Counts();
  {
    SAnnouncementProtocol a(&group_);
    trace_.clear();
    a.WriteData(gTraceStream, TRACE_FYI);
    std::string text = trace_.text();
    EXPECT_NE(text.find("SAnnouncementProtocol: SVProtocol:"), std::string::npos);
    EXPECT_NE(text.find("\nChanging providers have been deleted!"), std::string::npos);
    SProviderId id = Id(6, 2, 13);
    a.AppendChangingMember(&id);
    trace_.clear();
    a.WriteData(gTraceStream, TRACE_FYI);
    text = trace_.text();
    EXPECT_NE(text.find("Have[1] members in [32] slots in announcement.\nProviderId[6/2/(13/2/2)]"),
              std::string::npos);
    SAnnouncementProtocol b(1, &group_, nullptr);
  }
  const SuppCountPair after = SuppCounted<SAnnouncementProtocol>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 2u);
  EXPECT_EQ(after.destructed - before.destructed, 2u);
}

// A provider's changed responsiveness becomes an unsent announcement of it
// in its group, and the group runs its protocols: on the group leader of a
// one-node group it is approved at once and the local providers hear of it.
TEST_F(AnnouncementTest, ChangedResponsivenessQueuesAnAnnouncement) {
  group_.SetLocalMembers(1);
  SProvider* member = group_.Member(4, 2, 11);
  group_.ChangedResponsivenessResult(member, member->GetProviderId(), 1);
  EXPECT_EQ(group_.delayedRuns, 1);
  SProtocolMgr* mgr = group_.GetProtocolMgr();
  EXPECT_EQ(mgr->UnsentQueue().Count(), 1);
  // The group leader ships its unsent protocols to itself.
  EXPECT_EQ(mgr->SendToGL(), 1);
  auto* queued = dynamic_cast<SAnnouncementProtocol*>(mgr->GetNextProtocol());
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->GetType(), ResponsivenessAnnouncement);
  EXPECT_EQ(queued->Why(), 1);
  ASSERT_EQ(queued->NumberChanging(), 1);
  EXPECT_TRUE(queued->ChangingId(0) == *member->GetProviderId());
  queued->Execute();
  EXPECT_TRUE(queued->IsCompleted());
  ASSERT_EQ(seam_.noticeBodies.size(), 1u);
  EXPECT_EQ(Word(seam_.noticeBodies[0], 8), 0x100u);
  delete queued;
}

}  // namespace
