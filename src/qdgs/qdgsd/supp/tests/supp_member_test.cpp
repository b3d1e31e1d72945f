// The member base: group and node membership with their refusals, removal
// of a departing provider's protocols, the refusals of non-voting members,
// the status print, the destructor's reports and the vote value mapping.
#include <fstream>
#include <sstream>
#include <string>

#include "DelayedJob.h"
#include "SMemberName.h"
#include "gtest/gtest.h"
#include "qdlg.h"
#include "supp_member_support.h"
#include "trace_capture.h"

namespace {

using suppmbr::GroupSeam;
using suppmbr::TestMember;

// Drives SVSuppMember through TestMember while GroupSeam answers what the member asks of its
// group. Outcomes are read from return values, from the captured trace text and from the calls and
// deletions the seam records. Members created in a test body die before the fixture's seam and
// capture, so the groups they point to outlive them. The vote value test at the end runs without
// the fixture and reads the daemon's log file instead.
constexpr TraceLevel kAll = TRACE_ERROR | TRACE_FYI | TRACE_DEBUG | TRACE_DEBUG3;

// The search resumes one character after each match, so overlapping matches count too: "aaa" holds
// "aa" twice.
size_t Occurrences(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

class SVSuppMemberTest : public ::testing::Test {
 protected:
  bool Has(const std::string& s) const { return capture_.text().find(s) != std::string::npos; }
  // Declared before seam_, so it is built first and destroyed last; anything traced while the seam
  // is torn down still has a capture in place.
  TraceCapture capture_{kAll};
  GroupSeam seam_;
};

TEST_F(SVSuppMemberTest, ConstructionDefaults) {
  // The member gets the same node number as this daemon, yet IsLocal() is expected to be FALSE: a
  // matching node alone does not make a member local.
  gMyNodeId.nodeNumber = 3;
  TestMember m(5, 3, 2, nullptr, new SMemberName("watcher"));
  EXPECT_EQ(m.GetToken(), 5);
  EXPECT_EQ(m.GetMemberType(), 2);
  EXPECT_EQ(m.IsLocal(), FALSE);
  EXPECT_EQ(m.GetNodeNum(), 3);
  EXPECT_EQ(m.GetStatus(), uint32_t{NotIn});
  EXPECT_EQ(m.GetGroupListPosition(), -1);
  EXPECT_EQ(m.GetNodeListPosition(), -1);
  EXPECT_EQ(m.GetConditionalListPosition(), -1);
  EXPECT_EQ(m.IsInNode(), FALSE);
  EXPECT_EQ(m.GetProviderId()->instance, 0xFFFF);
  EXPECT_EQ(m.GetProviderId()->node, 3);
  EXPECT_EQ(m.GetProviderId()->serial, 0);
  EXPECT_EQ(m.SourceProvidersGone(), FALSE);
  EXPECT_EQ(m.ChangedResponsivenessResult(1), 0);
  EXPECT_TRUE(
      Has("\nConstructor: SVSuppMember:  token[5] status[NotIn ] name[SMemberName: "
          "(min/max)length: (1/16)7 value: \nwatcher"));
  // The node id is global to the process, so it goes back to 0 for the tests that follow. A failed
  // EXPECT does not leave the test, so this line is still reached.
  gMyNodeId.nodeNumber = 0;
}

TEST_F(SVSuppMemberTest, GroupMembership) {
  SGroup* g1 = seam_.MakeGroup("g1");
  SGroup* g2 = seam_.MakeGroup("g2");
  TestMember m(1, 2);
  EXPECT_EQ(m.SetGroupListPosition(4), FALSE);
  EXPECT_TRUE(Has("ERROR: [{provider}Member token[1]]"));
  EXPECT_TRUE(Has(" trying to set group list position but sGroup == NULL"));
  EXPECT_EQ(m.AddToGroup(g1, 4), TRUE);
  EXPECT_EQ(m.GetGroupListPosition(), 4);
  EXPECT_TRUE(Has(" added to group name: GroupName[g1/0]"));
  EXPECT_TRUE(Has(" group list position being reordered, to 4from -1"));
  capture_.clear();
  // A refused add must change nothing: the member keeps group g1 and position 4, not g2 and 7.
  EXPECT_EQ(m.AddToGroup(g2, 7), FALSE);
  EXPECT_EQ(m.GetGroupListPosition(), 4);
  EXPECT_TRUE(
      Has("adding to group, but already in group!  Current group name: GroupName[g1/0] "
          "trying to add to group name: GroupName[g2/0]"));
  // The position was set without any group listing the member, so it is put back to -1 before the
  // destructor looks at it.
  m.LeaveLists();
}

TEST_F(SVSuppMemberTest, NodeMembership) {
  TestMember m(1, kNoNode);
  EXPECT_EQ(m.SetNodeListPosition(3), FALSE);
  EXPECT_TRUE(Has(" trying to set node list position but nodeNum == -1"));
  // RemoveFromNode returns the list position the member held: -1 here, where it has no node, and 2
  // further down after AddToNode(6, 2).
  EXPECT_EQ(m.RemoveFromNode(), -1);
  EXPECT_TRUE(Has(" member removed from node, but node pointer is -1!"));
  EXPECT_EQ(m.AddToNode(6, 2), TRUE);
  EXPECT_EQ(m.GetNodeNum(), 6);
  EXPECT_EQ(m.GetNodeListPosition(), 2);
  EXPECT_EQ(m.IsInNode(), TRUE);
  EXPECT_TRUE(Has(" added to node number: 6"));
  EXPECT_TRUE(Has(" node list position set to 2 from -1"));
  // The refusal leaves node 6 and position 2 in place, which the removal below relies on.
  EXPECT_EQ(m.AddToNode(7), FALSE);
  EXPECT_TRUE(Has(" adding to node, but already in node!  Current node number: 6 new node: 7"));
  EXPECT_EQ(m.RemoveFromNode(), 2);
  EXPECT_TRUE(Has(" removed from node number 6"));
  EXPECT_EQ(m.GetNodeNum(), kNoNode);
  EXPECT_EQ(m.IsInNode(), FALSE);
}

TEST_F(SVSuppMemberTest, RemovingFromNoGroupStillResets) {
  TestMember m(2, 1, 2);
  m.SetStatus(MemberIn);
  // Without a group there is no position to return, hence -1, but the status must still drop from
  // MemberIn to NotIn.
  EXPECT_EQ(m.RemoveFromGroup(), -1);
  EXPECT_TRUE(
      Has("Group is NULL, but member [ProviderId[65535/0/(0/2/2)]] being removed from group."));
  EXPECT_TRUE(Has("removed from group named "));
  EXPECT_EQ(m.GetStatus(), uint32_t{NotIn});
  EXPECT_EQ(m.GetGroupListPosition(), -1);
  EXPECT_EQ(seam_.Count("FindAndClearUnsentProtocol"), 0);  // a subscriber has no queue
}

TEST_F(SVSuppMemberTest, ADepartingProviderWithNoProtocols) {
  struct Case {
    Boolean gl;
  } cases[] = {{FALSE}, {TRUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gl);
    capture_.clear();
    seam_.weAreGL = c.gl;
    // A new member and group are made in each round; the member dies at the end of the round,
    // while the seam keeps the group until the test is over.
    TestMember m(3, 1, 1, seam_.MakeGroup("g"));
    m.SetId(SProviderId(9, 1, 21, 2, 2));
    m.SetStatus(MemberIn);
    m.AddToGroup(nullptr);  // already in a group: refused
    EXPECT_EQ(m.SetGroupListPosition(0), TRUE);
    // The return value is the position held before the removal, 0 from the line above, which
    // differs from the -1 of a member in no list.
    EXPECT_EQ(m.RemoveFromGroup(), 0);
    std::string t = capture_.text();
    // Types -1 to 19 are 21 values, and each one gives its own line when neither a sent nor an
    // unsent protocol is queued.
    EXPECT_EQ(Occurrences(t, ") had no queued (sent and unsent) protocol of type "), 21u);
    for (int type = -1; type <= 19; ++type) {
      EXPECT_NE(t.find("Provider being deleted: (ProviderId[9/1/(21/2/2)]) had no queued (sent and "
                       "unsent) protocol of type " +
                       std::to_string(type) + "\n"),
                std::string::npos)
          << type;
    }
    // Only a daemon that leads the group cancels announcement and failure protocols, so these
    // lines appear in the TRUE round alone.
    EXPECT_EQ(Occurrences(t, "Cancelling announcement protocols for [ProviderId[9/1/(21/2/2)]]"),
              c.gl ? 1u : 0u);
    EXPECT_EQ(Occurrences(t, "Cancelling failure protocols for [ProviderId[9/1/(21/2/2)]]"),
              c.gl ? 1u : 0u);
    EXPECT_EQ(m.GetStatus(), uint32_t{NotIn});
  }
  // The seam's call list is not cleared between rounds, so this single call is the total of both.
  EXPECT_EQ(seam_.Count("CancelFailureProtocol"), 1);
  // The detail is the id's instance, 9, then the three int arguments 1, 1 and 0. Being the last
  // recorded call also shows that the failure protocol is cancelled after the announcements.
  EXPECT_EQ(seam_.calls.back().detail, "9:110");
  EXPECT_EQ(seam_.Count("DeleteTransientProtocol"), 0);  // the group finds no such provider
}

TEST_F(SVSuppMemberTest, ADepartingProvidersQueuedProtocolsGo) {
  SVProtocol* unsent = seam_.MakeProtocol();
  // The seam erases a type once it has answered TRUE for it, and likewise hands back the unsent
  // protocol of type 10 only once.
  seam_.sentTypes = {7};
  seam_.unsent = {{10, unsent}};
  seam_.weAreGL = TRUE;
  // Any non-null provider will do: the seam returns it from FindProvider whatever is asked, and
  // that leads the member to call DeleteTransientProtocol.
  seam_.provider = seam_.MakeGroup("provider")->SpecialProvider();
  TestMember m(3, 1, 1, seam_.MakeGroup("g"));
  m.SetId(SProviderId(9, 1, 21, 2, 2));
  m.RemoveFromGroup();
  EXPECT_TRUE(
      Has("Provider being deleted: (ProviderId[9/1/(21/2/2)]) sent protocol of type 7 removed."));
  EXPECT_TRUE(
      Has("Provider being deleted: (ProviderId[9/1/(21/2/2)]) unsent protocol of type 10 at ["));
  EXPECT_TRUE(Has("] removed."));
  EXPECT_FALSE(seam_.Alive(unsent));
  EXPECT_EQ(seam_.Count("DisownProtocol"), 1);
  // The seam records this call only when it finds a protocol, so the count is of hits, not of
  // queries.
  EXPECT_EQ(seam_.Count("FindAndClearUnsentProtocol"), 1);
  for (const auto& call : seam_.calls) {
    if (call.what == "FindAndClearUnsentProtocol") {
      EXPECT_EQ(call.detail, "10/6");
    }
  }
  EXPECT_EQ(seam_.Count("DeleteTransientProtocol"), 1);
  // Of the 21 types asked about, 7 was sent and 10 was unsent, which leaves 19 with nothing
  // queued.
  EXPECT_EQ(Occurrences(capture_.text(), "had no queued"), 19u);
}

TEST_F(SVSuppMemberTest, NonVotingMembersRefuse) {
  TestMember m(4, 1, 2);
  SVote* vote = seam_.MakeVote();
  m.RegisterVote(vote, TRUE);
  EXPECT_TRUE(Has("ERROR: Non-voting member is trying to vote.  Not good news."));
  // Ownership differs between the refusals: a refused vote is destroyed, while the refused delayed
  // vote below stays alive and is freed by the seam's destructor.
  EXPECT_FALSE(seam_.Alive(vote));

  SVote* delayed = seam_.MakeVote();
  m.RegisterDelayedVote(delayed);
  EXPECT_TRUE(Has("ERROR: Non-voting member is trying to delayed vote.  Not good news."));
  EXPECT_TRUE(seam_.Alive(delayed));

  SVProtocol* p = seam_.MakeProtocol();
  // The member takes the proposer's identity it is handed.
  m.HandleProtocolProposalMessage(new SProviderId(*m.GetProviderId()), p);
  EXPECT_TRUE(Has("ERROR: Ineligible member attempting to issue protocol proposal..."));
  EXPECT_FALSE(seam_.Alive(p));

  SVProtocol* q = seam_.MakeProtocol();
  m.SetVotingProtocol(q);
  EXPECT_TRUE(Has("ERROR: Non-voting member is being set up in voting protocl.  Not good news."));
  m.ClearVotingProtocol(q);
  EXPECT_TRUE(Has("ERROR: Non-voting member is clearing voting protocl.  Not good news."));
  // Unlike the refused proposal, a protocol passed to SetVotingProtocol or ClearVotingProtocol is
  // not destroyed, and the member keeps no pointer to it.
  EXPECT_TRUE(seam_.Alive(q));
  EXPECT_EQ(m.GetVotingProtocol(), nullptr);
}

// Status is a set of bits, and each printable bit adds one name: 0x102D has five bits set (0x1000,
// 0x20, 0x8, 0x4, 0x1) and prints five names. IsGone() can be TRUE although nothing is printed, as
// 0x210 shows.
TEST_F(SVSuppMemberTest, StatusFlagsAndTheirPrint) {
  struct Case {
    uint32_t status;
    const char* printed;
    Boolean gone;
  } cases[] = {
      {0x103, "status[NotIn MemberIn MemberFailed ]", TRUE},
      {0x0, "status[]", FALSE},
      {0x210, "status[]", TRUE},  // leaving and node-failed are not printed
      {0x102D, "status[NotIn MemberDissolving MemberExpelled MemberCastOut MemberRejected ]", TRUE},
  };
  TestMember m(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    m.SetStatus(c.status);
    capture_.clear();
    // The angle brackets enclose the print, so extra text before or after the expected status
    // would break the match.
    gTraceStream << TRACE_ERROR << "<";
    m.WriteStatus(gTraceStream);
    gTraceStream << ">" << endl;
    EXPECT_TRUE(Has(std::string("<") + c.printed + ">"));
    EXPECT_EQ(m.IsGone(), c.gone);
  }
  m.SetStatus(NotIn);
  m.MarkAsFailed(0x40);
  EXPECT_EQ(m.IsFailed(), TRUE);
  EXPECT_EQ(m.IsNodeFailed(), FALSE);
  m.RunningYourFailure(16);
}

TEST_F(SVSuppMemberTest, ClearLastProtocol) {
  TestMember m(1, 1);
  m.ClearLastProtocol(nullptr);
  EXPECT_TRUE(Has("Told to clear last protocol request, but I have none!"));
  SVProtocol* p = seam_.MakeProtocol();
  SVProtocol* other = seam_.MakeProtocol();
  m.SetLastRequest(p);
  // A protocol other than the remembered one must leave the last request alone; only the matching
  // pointer clears it.
  m.ClearLastProtocol(other);
  EXPECT_EQ(m.GetLastRequest(), p);
  m.ClearLastProtocol(p);
  EXPECT_EQ(m.GetLastRequest(), nullptr);
}

// The count lives outside the job, so it can still be read after the job is gone.
struct CountingJob : DelayedJob {
  explicit CountingJob(int* deleted) : DelayedJob("CountingJob", 60, 0, false), deleted_(deleted) {}
  ~CountingJob() override { ++*deleted_; }
  int* deleted_;
};

TEST_F(SVSuppMemberTest, TheDestructorReportsAndCleansUp) {
  SuppCountPair names = SuppCounted<SMemberName>::Counts();
  SuppCountPair members = SuppCounted<SVSuppMember>::Counts();
  int deleted = 0;
  {
    auto* m = new TestMember(1, 1, 1, nullptr, new SMemberName("n"));
    // The member owns its pending delayed delete: deleting the member first must also delete the
    // job, exactly once.
    m->SetDelayedDelete(new CountingJob(&deleted));
    delete m;
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(Has("This member had a delayed delete, we beat it to the punch."));
  // This has to come before the second member is deleted, since the capture is not cleared and
  // that deletion traces this very text.
  EXPECT_FALSE(Has("Deleted member still in group"));
  EXPECT_TRUE(Has("SVSuppMember Destructor: SVSuppMember:  token[1]"));

  auto* still = new TestMember(2, 4);
  still->SetNodeListPosition(5);
  delete still;
  EXPECT_TRUE(Has("Deleted member still in group: groupListPosition = -1 nodeListPosition = 5"));
  // Only the first member was given a name, so one name is destroyed against two members.
  EXPECT_EQ(SuppCounted<SMemberName>::Counts().destructed - names.destructed, 1u);
  EXPECT_EQ(SuppCounted<SVSuppMember>::Counts().constructed - members.constructed, 2u);
  EXPECT_EQ(SuppCounted<SVSuppMember>::Counts().destructed - members.destructed, 2u);
}

// Values 0 to 3 map to themselves and others become 0. The result alone cannot tell a real 0 from
// garbage, so the log is checked as well; it shows the value in hex, where -1 reads ffffffff.
TEST(ConvertVoteValue, MapsTheClientValuesAndLogsGarbage) {
  for (int v = 0; v <= 3; ++v) EXPECT_EQ(ConvertVoteValue(v), v);
  EXPECT_EQ(ConvertVoteValue(7), 0);
  EXPECT_EQ(ConvertVoteValue(-1), 0);
  std::ifstream in(qdlg_log_path());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("QDGS Daemon:  Trying to convert vote value,                          "
                           "got garbage, vote = 7"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("vote = ffffffff"), std::string::npos);
}

}  // namespace
