// Votes and their tally: vote combination (values, defaults, values carried,
// failures merged with the worse one winning), the combined vote without
// failures, the group leader's tally as a table of cases (failures, lost
// providers, voted defaults, time-outs, deactivate-script failures), the
// phases that follow one another up to the forty-second, the local and
// remote vote paths; and the provider's voting: the voting protocol, the
// client's vote and a second one, the vote time limit, delayed votes, and
// who deletes a vote.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DelayedJob.h"
#include "PBContainer.h"
#include "SAnnouncementProtocol.h"
#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "SProvider.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppBuilders.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"
#include "STSuppNames.h"
#include "STimeLimitVote.h"
#include "SVProtocol.h"
#include "SVote.h"
#include "supp_client_pair.h"
#include "supp_seam_support.h"
#include "trace_capture.h"

namespace {

// Many checks below search the trace for debug messages, so the captures need the debug levels
// besides the default ones.
constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3;
constexpr NodeNum kOwnNode = 1;
// Sequence 7, phase 3. The tally tests' group starts from sequence 100, so there this token serves
// as one that does not match the running protocol.
const SProtocolToken kToken(SequenceNum(7), 3);

SProviderId Id(uint16_t instance, NodeNum node, uint16_t serial = 1) {
  return SProviderId(instance, node, serial, 2, 2);
}

// One voter's answer, or a node's combined vote.
struct Ballot {
  // The arguments are value, default, number of voters and failures, so {1, 3} is one voter with
  // value 1 and default 3. {0, 0, 0} is a dummy: the vote of a node without voters. One voter is
  // assumed when the count is left out.
  Ballot(int v = SVote::kNoVoteValue, int d = SVote::kNoVoteValue, int n = 1,
         std::vector<std::pair<SProviderId, int>> f = {})
      : value(v), defVote(d), voters(n), failures(std::move(f)) {}
  int value;
  int defVote;
  int voters;
  std::vector<std::pair<SProviderId, int>> failures;
};

// Splits the failure pairs into the two parallel arrays that SVote takes, where entry i of both
// describes the same provider. The arrays live only for this call. Without failures the count is
// 0, and the array pointers carry nothing.
std::unique_ptr<SVote> Make(const SProtocolToken& token, const Ballot& v) {
  std::vector<SProviderId> ids;
  std::vector<int> values;
  for (const auto& f : v.failures) {
    ids.push_back(f.first);
    values.push_back(f.second);
  }
  return std::make_unique<SVote>(token, ids.data(), v.value, v.defVote, values.data(), v.voters,
                                 static_cast<int>(ids.size()), 0, nullptr, 0, nullptr);
}

// ---- Combination -------------------------------------------------------------

struct CombineCase {
  const char* name;
  std::vector<Ballot> votes;
  int value;
  int defVote;
  Boolean defGiven;
};
// Makes gtest show the case's name in its messages instead of the raw bytes of the struct.
void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class CombineTest : public ::testing::TestWithParam<CombineCase> {};

// The aggregate starts with no voters and no value. Values 1, 3, 2 end as 3 in whatever order they
// come. The defaults follow another rule: 3 then 1 ends as 1, as the later one replaces the
// earlier, while 3 then 0 stays 3, since 0 means that no default was given.
TEST_P(CombineTest, GreaterValueWinsAndTheLastDefaultGiven) {
  TraceCapture trace(kLevels);
  const CombineCase& c = GetParam();
  SVote aggregate(kToken, 0, 0, 0, 0, nullptr, 0, nullptr);
  // The temporary vote dies at the end of this statement, so whatever the aggregate needs from it
  // must have been taken by then.
  for (const Ballot& v : c.votes) EXPECT_EQ(aggregate.Combine(Make(kToken, v).get()), TRUE);
  EXPECT_EQ(aggregate.GetVote(), c.value);
  EXPECT_EQ(aggregate.GetDefaultVote(), c.defVote);
  EXPECT_EQ(aggregate.DefaultVoteGiven(), c.defGiven);
  // Each ballot in the table counts one voter, so the sum of voters equals the number of votes
  // combined.
  EXPECT_EQ(aggregate.NumberOfVoters(), static_cast<int>(c.votes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Votes, CombineTest,
    ::testing::Values(CombineCase{"ApproveRejectContinue", {{1}, {3}, {2}}, 3, 0, FALSE},
                      CombineCase{"ContinueApproveReject", {{2}, {1}, {3}}, 3, 0, FALSE},
                      CombineCase{"RejectFirst", {{3}, {2}, {1}}, 3, 0, FALSE},
                      CombineCase{"ApproveContinue", {{1}, {2}}, 2, 0, FALSE},
                      CombineCase{"NoVoteValue", {{0}, {0}}, 0, 0, FALSE},
                      CombineCase{"DefaultRejectThenApprove", {{1, 3}, {1, 1}}, 1, 1, TRUE},
                      CombineCase{"NoDefaultNeverClears", {{1, 3}, {1, 0}}, 1, 3, TRUE}),
    [](const auto& info) { return std::string(info.param.name); });

// The tokens [7/4] and [7/3] differ in the phase alone, and that is enough for a refusal: the 3 is
// not merged and the voter count stays at 1. The wild card token matches any protocol. Its vote
// here has value 0 and no voters, so the count is still 1 after it is accepted.
TEST(Vote, MismatchedTokenIsRefusedUnchangedAndTheWildCardIsTaken) {
  TraceCapture trace(kLevels);
  SVote aggregate(kToken, 1, 0, 1, 0, nullptr, 0, nullptr);
  SVote other(SProtocolToken(SequenceNum(7), 4), 3, 3, 1, 0, nullptr, 0, nullptr);
  EXPECT_EQ(aggregate.Combine(&other), FALSE);
  EXPECT_EQ(aggregate.GetVote(), 1);
  EXPECT_EQ(aggregate.NumberOfVoters(), 1);
  EXPECT_NE(trace.text().find("Mismatched protocol tokens combining votes!\n given "
                              "ProtocolToken[7/4] but we have ProtocolToken[7/3]"),
            std::string::npos);
  SVote wild(wildCardProtocolToken, 0, 0, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(aggregate.Combine(&wild), TRUE);
  EXPECT_NE(trace.text().find("Applying submitted vote value using wild card protocol token."),
            std::string::npos);
  EXPECT_EQ(aggregate.NumberOfVoters(), 1);
  EXPECT_EQ(aggregate.Combine(nullptr), FALSE);
}

// The first vote to bring a state value or a message supplies the aggregate's, and a later vote
// cannot replace it. The inner block destroys the first vote before the values are read, so the
// aggregate cannot merely point into it.
TEST(Vote, ValuesCarriedAreCopiedOnceAndAHeldOneStays) {
  TraceCapture trace(kLevels);
  SVote aggregate(kToken, 0, 0, 0, 0, nullptr, 0, nullptr);
  {
    SVote first(kToken, 1, 0, 1, 3, "abc", 2, "mm");
    EXPECT_EQ(aggregate.Combine(&first), TRUE);
    EXPECT_EQ(first.HasStateValue(), TRUE);  // the other vote keeps its own
  }
  SVote second(kToken, 1, 0, 1, 1, "z", 1, "y");
  EXPECT_EQ(aggregate.Combine(&second), TRUE);
  // Taking a value hands over its ownership, hence the smart pointers.
  std::unique_ptr<SStateValue> state(aggregate.TakeStateValue());
  std::unique_ptr<SProviderMessage> message(aggregate.TakeProviderMessage());
  ASSERT_TRUE(state && message);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(state->Data()), state->Length()), "abc");
  // Length 2 identifies "mm" from the first vote; the second vote's "y" would give 1.
  EXPECT_EQ(message->Length(), 2u);
}

// Three failures start with room for 8. Adding six makes 9, which no longer fits, so the arrays
// grow to the new count plus four: 9 + 4 = 13. A vote that had no arrays follows the same rule
// when it receives one failure: 1 + 4 = 5.
TEST(Vote, FailuresGrowPastTheCapacityByFour) {
  TraceCapture trace(kLevels);
  std::vector<std::pair<SProviderId, int>> three, six;
  for (uint16_t i = 1; i <= 3; ++i) three.push_back({Id(i, 2), SVote::kProviderProcessFailed});
  for (uint16_t i = 4; i <= 9; ++i) six.push_back({Id(i, 3), SVote::kNodeDied});
  auto aggregate = Make(kToken, {0, 0, 3, three});
  EXPECT_EQ(aggregate->FailureCapacity(), 8);
  EXPECT_EQ(aggregate->Combine(Make(kToken, {0, 0, 6, six}).get()), TRUE);
  EXPECT_EQ(aggregate->NumberOfFailures(), 9);
  EXPECT_EQ(aggregate->FailureCapacity(), 13);
  // These bits belong to the vote's own failure summary and must not be read as the protocol's
  // summary code. In the tally tests 0x10 goes with a timed-out voter, and none of the failures
  // here is a time-out.
  EXPECT_EQ(aggregate->GetFailureSummary(), 0x10u | 0x40u);
  // Instances 1 to 3 came first and 4 to 9 were appended, so entry i holds instance i + 1 and the
  // order of arrival is kept.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(aggregate->FailedProvider(i).instance, i + 1);
  EXPECT_EQ(aggregate->FailureVote(8), SVote::kNodeDied);
  // A vote without failures takes some into no arrays at all.
  SVote plain(kToken, 1, 0, 1, 0, nullptr, 0, nullptr);
  EXPECT_EQ(plain.Combine(Make(kToken, {0, 0, 1, {{Id(1, 2), SVote::kTimeLimitExceeded}}}).get()),
            TRUE);
  EXPECT_EQ(plain.NumberOfFailures(), 1);
  EXPECT_EQ(plain.FailureCapacity(), 5);
}

struct WorseCase {
  const char* name;
  int first;
  int second;
  int kept;
};
void PrintTo(const WorseCase& c, std::ostream* os) { *os << c.name; }

class WorseFailureTest : public ::testing::TestWithParam<WorseCase> {};

// Both votes name the same provider, so the second failure must not add an entry. In the cases
// listed the value nearer to zero is kept, whichever comes first: -8 and -2 give -2, also when
// swapped, and -7 holds against -10. The voters are still added up, 1 + 1, although the failures
// merge.
TEST_P(WorseFailureTest, OneEntryPerProviderTheWorseFailureWins) {
  TraceCapture trace(kLevels);
  const WorseCase& c = GetParam();
  auto aggregate = Make(kToken, {0, 0, 1, {{Id(4, 2, 9), c.first}}});
  // Serial 0 stands for any serial of that instance on that node.
  EXPECT_EQ(aggregate->Combine(Make(kToken, {0, 0, 1, {{Id(4, 2, 0), c.second}}}).get()), TRUE);
  ASSERT_EQ(aggregate->NumberOfFailures(), 1);
  EXPECT_EQ(aggregate->FailureVote(0), c.kept);
  EXPECT_EQ(aggregate->NumberOfVoters(), 2);
}

INSTANTIATE_TEST_SUITE_P(Votes, WorseFailureTest,
                         ::testing::Values(WorseCase{"TimeOutThenNodeDied", -8, -2, -2},
                                           WorseCase{"NodeDiedThenTimeOut", -2, -8, -2},
                                           WorseCase{"HandledThenProcessFailed", -15, -3, -3},
                                           WorseCase{"BadExitThenScriptTimeOut", -7, -10, -7}),
                         [](const auto& info) { return std::string(info.param.name); });

// This constructor takes the failures as arrays plus a count, and the count decides. With a count
// of 0 and null arrays the vote must allocate nothing, and an aggregate that combines it must not
// come to report failures either.
TEST(Vote, CombinedVoteWithoutFailuresHoldsNone) {
  TraceCapture trace(kLevels);
  // A submission whose contents say failures (0x9) but count none.
  SVote combined(kToken, nullptr, 1, 0, nullptr, 2, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(combined.HasFailures(), FALSE);
  EXPECT_EQ(combined.FailureCapacity(), 0);
  EXPECT_EQ(combined.NumberOfVoters(), 2);
  SVote aggregate(kToken, 0, 0, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(aggregate.Combine(&combined), TRUE);
  EXPECT_EQ(aggregate.HasFailures(), FALSE);
  EXPECT_NE(trace.text().find("Constucted a combined vote:"), std::string::npos);
}

// ---- The tally -------------------------------------------------------------

// The group leader of a three-node group (nodes 1 to 3), or of this node
// alone: broadcasts are counted, the node table is real.
class TallySeam : public ScopedProductSeam {
 public:
  // Three nodes send a phase through a broadcast, while one node goes straight to the local vote.
  // Since a broadcast is counted and goes nowhere, a test has to play its return itself by calling
  // Execute again, and has to register the votes of the other nodes by hand.
  int nodes = 3;
  SNodeTable* table = nullptr;
  int broadcasts = 0;
  int localNotices = 0;
  int NumberOfNodes(SGroup*) override { return nodes; }
  SNodeTable* GroupNodeTable(SGroup*) override { return table; }
  void SendBroadcast(SGroup*, SDaemonMessage*, Boolean) override { ++broadcasts; }
  void SendLocalNotification(SGroup*, SSuppNotice*) override { ++localNotices; }
};

// A group without tables (the seam gives the node table).
class TallyGroup : public SGroup {
 public:
  // As group leader the protocol tallies the votes here. SetGL(FALSE) turns the same group into an
  // ordinary node, whose votes leave through SendToGL and are recorded.
  TallyGroup() {
    protocolToken = SProtocolToken(SequenceNum(100), 40);
    weAreGL = TRUE;
  }
  void EstablishDelayedProtocol(int) override {}
  void WriteName(TraceStream& ts) override { ts << "g1"; }
  void SetGL(Boolean gl) { weAreGL = gl; }
  // What went to the group leader: each message's kind and payload.
  void SendToGL(SDaemonMessage* m, Boolean sticky) override {
    sentKinds.push_back(m->GetType());
    stickies.push_back(sticky);
    const PBContainer* c = m->GetContainer();
    const auto* p = c ? reinterpret_cast<const uint8_t*>(c->payload()) : nullptr;
    // A message without a container is recorded as an empty payload, so the three vectors keep the
    // same length and one index describes one message in all of them.
    sent.emplace_back(p, p ? p + c->payloadLength() : p);
  }
  // Reads four bytes, least significant first, so the bytes 0B 00 00 00 give 0xB. Building the
  // word from bytes needs no alignment, and at() throws instead of reading past the payload's end.
  uint32_t Word(size_t message, size_t at) const {
    const std::vector<uint8_t>& b = sent.at(message);
    return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
           (static_cast<uint32_t>(b.at(at + 3)) << 24);
  }
  std::vector<int> sentKinds;
  std::vector<Boolean> stickies;
  std::vector<std::vector<uint8_t>> sent;
};

// An n-phase protocol whose local voters the test sets; Continuing counts
// its phases and stops at a bound.
class TallyProtocol : public SVProtocol {
 public:
  // More than one phase makes this a protocol that votes instead of one approved as soon as it
  // runs.
  explicit TallyProtocol(SGroup* group) : SVProtocol(Join, group, nullptr, nullptr) {
    SetNumberPhases(2);
  }
  int GetRequestType() override { return kRequestJoin; }
  int NumberLocalVoters() override { return localVoters; }
  // The counter rises on every call, but beyond maxPhases the base class is no longer called. That
  // ends a chain in which each phase would start the next one.
  void Continuing() override {
    ++continued;
    if (continued <= maxPhases) SVProtocol::Continuing();
  }
  // The token changes from phase to phase, so the tests ask for it again for each vote instead of
  // keeping a copy.
  SProtocolToken Token() { return *GetProtocolToken(); }
  int localVoters = 0;
  int continued = 0;
  int maxPhases = 100;
};

class TallyTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the trace first, so that it records what
  // the others write, then the seam, so that it is in force before the group and the table exist.
  // The table receives the group's address and therefore comes after the group.
  TallyTest() : trace_(kLevels), table_(128, &group_) {
    savedNode_ = gMyNodeId.nodeNumber;
    gMyNodeId.nodeNumber = kOwnNode;
    for (NodeNum n = 1; n <= 3; ++n) table_.AddNode(n);
    seam_.table = &table_;
  }
  // The node number is global to the process, so it must go back to its old value for the tests
  // that follow.
  ~TallyTest() override { gMyNodeId.nodeNumber = savedNode_; }
  bool Logged(const std::string& s) const { return trace_.text().find(s) != std::string::npos; }
  // A node is struck from the map when its vote is accepted. The result 0 can therefore mean that
  // the last node has voted or that no vote map exists.
  int StillToVote() const { return table_.VoteMap() ? table_.VoteMap()->NumberNodes() : 0; }

  TraceCapture trace_;
  TallySeam seam_;
  TallyGroup group_;
  SNodeTable table_;
  NodeNum savedNode_ = 0;
};

enum Outcome { kApproved, kRejected, kAnotherPhase };

struct TallyCase {
  const char* name;
  int defaultVote;  // the protocol's
  bool providersLost;
  std::vector<Ballot> nodeVotes;  // of nodes 1, 2, 3
  Outcome outcome;
  // As the cases show, 0x1 is a plain approval and 0x2 an explicit reject; 0x4 and 0x8 mean that a
  // default of approve or reject decided. 0x10 goes with a voter's time-out, 0x20 with failed or
  // lost providers, and 0x400 and 0x800 with a deactivate script's bad exit and time limit.
  int summary;
};
void PrintTo(const TallyCase& c, std::ostream* os) { *os << c.name; }

// TallyTest already brings in testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TallyTableTest : public TallyTest, public ::testing::WithParamInterface<TallyCase> {};

TEST_P(TallyTableTest, DecidesThePhaseWithItsSummaryCode) {
  const TallyCase& c = GetParam();
  TallyProtocol p(&group_);
  p.SetDefaultVote(c.defaultVote);
  p.Execute();
  ASSERT_TRUE(p.GetState() & ESVProtocolState::Continuing);
  // The loss is reported while phase 1 is open and before the first vote, so the tally that
  // follows the third vote sees it.
  if (c.providersLost) p.SetProvidersLost();
  NodeNum node = 1;
  // The protocol takes ownership of the released vote. The first two votes just strike their nodes
  // from the map; the third empties it and sets off the tally within this same call.
  for (const Ballot& v : c.nodeVotes) p.RegisterVote(Make(p.Token(), v).release(), node++);
  EXPECT_EQ(p.GetSummaryCode(), c.summary);
  switch (c.outcome) {
    case kApproved:
      EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
      EXPECT_FALSE(p.GetState() & ESVProtocolState::Rejected);
      // An approval ends the protocol in the phase it was voted in, so the phase number does not
      // move.
      EXPECT_EQ(p.GetThisPhase(), 1);
      break;
    case kRejected:
      EXPECT_TRUE(p.GetState() & ESVProtocolState::Rejected);
      EXPECT_FALSE(p.GetState() & ESVProtocolState::Approved);
      break;
    case kAnotherPhase:
      EXPECT_EQ(p.IsDecided(), FALSE);
      EXPECT_EQ(p.GetThisPhase(), 2);
      EXPECT_EQ(StillToVote(), 3);  // the next phase's vote is open
      break;
  }
  // The tally's own steps leave no voting flags behind.
  EXPECT_FALSE(p.GetState() & (ExecutingNeedsVotes | ExecutingVoteSubmitted));
  EXPECT_EQ(seam_.broadcasts, 2);  // the phase, then the outcome or the next phase
}

// The provider is on node 2, the node whose ballot reports the failure in the cases below.
const SProviderId kFailed = Id(9, 2);

// A default given by a voter counts only when there are failures: {1, 3} with no failure is
// approved with 0x1, but with a failed process the voted 3 overrides the protocol's 1 and rejects
// with 0x20 | 0x8 = 0x28. An explicit reject adds 0x2, so with a default of reject the sum is
// 0x2A. When the votes say continue, as in ProcessFailedDefaultApproveContinue, the default
// decides nothing and 0x20 stands alone.
INSTANTIATE_TEST_SUITE_P(
    Tally, TallyTableTest,
    ::testing::Values(
        TallyCase{"AllApprove", 1, false, {{1}, {1}, {1}}, kApproved, 0x1},
        TallyCase{"OneRejects", 1, false, {{1}, {3}, {1}}, kRejected, 0x2},
        TallyCase{"AllContinue", 1, false, {{2}, {2}, {2}}, kAnotherPhase, 0},
        TallyCase{"EveryNodeDummy", 1, false, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, kAnotherPhase, 0},
        TallyCase{
            "VotedDefaultRejectWithoutFailures", 1, false, {{1, 3}, {1}, {1}}, kApproved, 0x1},
        TallyCase{"ProcessFailedDefaultReject",
                  3,
                  false,
                  {{1}, {0, 0, 1, {{kFailed, -3}}}, {1}},
                  kRejected,
                  0x20 | 0x8},
        TallyCase{"ProcessFailedDefaultApproveContinue",
                  1,
                  false,
                  {{2}, {0, 0, 1, {{kFailed, -3}}}, {2}},
                  kAnotherPhase,
                  0x20},
        TallyCase{"TimedOutDefaultApprove",
                  1,
                  false,
                  {{1}, {0, 0, 1, {{kFailed, -8}}}, {1}},
                  kApproved,
                  0x10 | 0x4},
        TallyCase{"TimedOutDefaultReject",
                  3,
                  false,
                  {{1}, {0, 0, 1, {{kFailed, -8}}}, {1}},
                  kRejected,
                  0x10 | 0x8},
        TallyCase{"VotedDefaultRejectUnderFailures",
                  1,
                  false,
                  {{1, 3}, {0, 0, 1, {{kFailed, -3}}}, {1}},
                  kRejected,
                  0x20 | 0x8},
        TallyCase{"ExplicitRejectUnderFailures",
                  1,
                  false,
                  {{3}, {0, 0, 1, {{kFailed, -2}}}, {1}},
                  kRejected,
                  0x20 | 0x2},
        TallyCase{"RejectUnderDefaultReject",
                  3,
                  false,
                  {{3}, {0, 0, 1, {{kFailed, -3}}}, {1}},
                  kRejected,
                  0x20 | 0x8 | 0x2},
        TallyCase{"ProvidersLostAllApprove", 1, true, {{1}, {1}, {1}}, kApproved, 0x20 | 0x4},
        TallyCase{"ProvidersLostDefaultReject", 3, true, {{1}, {1}, {1}}, kRejected, 0x20 | 0x8},
        TallyCase{"ProvidersLostNobodyVoted",
                  1,
                  true,
                  {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                  kApproved,
                  0x20 | 0x4},
        TallyCase{"DeactivateScriptBadExit",
                  1,
                  false,
                  {{1}, {0, 0, 1, {{kFailed, -7}}}, {1}},
                  kApproved,
                  0x400 | 0x4},
        TallyCase{"DeactivateScriptTimeLimit",
                  1,
                  false,
                  {{1}, {0, 0, 1, {{kFailed, -10}}}, {1}},
                  kApproved,
                  0x800 | 0x4},
        TallyCase{"FailureHandledStillUnderDefault",
                  1,
                  false,
                  {{1}, {0, 0, 1, {{kFailed, -15}}}, {1}},
                  kApproved,
                  0x4}),
    [](const auto& info) { return std::string(info.param.name); });

// Phase 1 combines continue, a time-out and continue, so phase 2 opens with 0x10 set. The time-out
// then moves to an announcement, which leaves the aggregate without failures. Three approvals in
// phase 2 are therefore not decided by the default: 0x4 is missing, and the code stays 0x10 from
// the phase before.
TEST_F(TallyTest, AfterATimeOutAClearPhaseApprovesWithTheTimeLimitBitOnly) {
  TallyProtocol p(&group_);
  p.SetDefaultVote(1);
  p.Execute();
  p.RegisterVote(Make(p.Token(), {2}).release(), 1);
  p.RegisterVote(Make(p.Token(), {0, 0, 1, {{kFailed, -8}}}).release(), 2);
  p.RegisterVote(Make(p.Token(), {2}).release(), 3);
  EXPECT_EQ(p.GetThisPhase(), 2);
  EXPECT_EQ(p.GetSummaryCode(), 0x10);
  EXPECT_EQ(p.Vote().HasFailures(), FALSE);  // moved out of the aggregate...
  SAnnouncementProtocol* announcement = p.GetAnnouncement();
  ASSERT_NE(announcement, nullptr);  // ... into the time-limit announcement
  EXPECT_EQ(announcement->GetType(), TimeLimitAnnouncement);
  EXPECT_EQ(announcement->NumberChanging(), 1);
  EXPECT_EQ(announcement->MyAnnouncementProtocol(&kFailed), TRUE);
  for (NodeNum n = 1; n <= 3; ++n) p.RegisterVote(Make(p.Token(), {1}).release(), n);
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
  EXPECT_EQ(p.GetSummaryCode(), 0x10);
}

// Unlike a time-out, the loss of providers is not used up by one phase. Phase 1 continues with
// 0x20, and although everyone approves in phase 2, the default still decides and adds 0x4, which
// gives 0x24.
TEST_F(TallyTest, LostProvidersKeepEveryLaterPhaseUnderTheDefault) {
  TallyProtocol p(&group_);
  p.SetDefaultVote(1);
  p.Execute();
  p.SetProvidersLost();
  for (NodeNum n = 1; n <= 3; ++n) p.RegisterVote(Make(p.Token(), {2}).release(), n);
  EXPECT_EQ(p.GetThisPhase(), 2);
  EXPECT_EQ(p.GetSummaryCode(), 0x20);
  for (NodeNum n = 1; n <= 3; ++n) p.RegisterVote(Make(p.Token(), {1}).release(), n);
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
  EXPECT_EQ(p.GetSummaryCode(), 0x20 | 0x4);
}

// One of the three votes carries "s2" and "msg", and the protocol takes both when the phase ends,
// as the lengths 2 and 3 show. In the next phase the votes reject: their "x" is not taken, and the
// message length drops to 0, so the earlier message does not survive either.
TEST_F(TallyTest, ApprovedPhaseTakesTheVotedStateValueAndMessage) {
  TallyProtocol p(&group_);
  p.SetDefaultVote(1);
  p.Execute();
  p.RegisterVote(new SVote(p.Token(), 2, 0, 1, 2, "s2", 3, "msg"), 1);
  p.RegisterVote(Make(p.Token(), {2}).release(), 2);
  p.RegisterVote(Make(p.Token(), {2}).release(), 3);
  EXPECT_EQ(p.ProposedStateLength(), 2u);
  EXPECT_EQ(p.ProviderMessageLength(), 3u);
  // A rejected phase takes neither.
  for (NodeNum n = 1; n <= 3; ++n)
    p.RegisterVote(new SVote(p.Token(), 3, 0, 1, 1, "x", 0, nullptr), n);
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Rejected);
  EXPECT_EQ(p.ProviderMessageLength(), 0u);
}

// Without a single voter there is nothing to approve or reject, so the protocol continues each
// time. Phases 1 to 43 are voted on here, which leaves phase 44 open, within the bound of 44
// continuations. The wild card token fits every phase, so the loop need not ask for the current
// one.
TEST_F(TallyTest, DummyVotesOnlyRunPhaseAfterPhaseToTheFortySecond) {
  TallyProtocol p(&group_);
  p.maxPhases = 44;
  p.Execute();
  for (int phase = 1; phase <= 43 && !p.IsDecided(); ++phase) {
    for (NodeNum n = 1; n <= 3; ++n)
      p.RegisterVote(Make(wildCardProtocolToken, {0, 0, 0}).release(), n);
    EXPECT_EQ(p.GetThisPhase(), phase + 1);
  }
  EXPECT_EQ(p.IsDecided(), FALSE);
  EXPECT_EQ(p.GetSummaryCode(), 0);
  const std::string line = "\nThe answer to Life, the Universe, and Everything, is: ";
  const size_t at = trace_.text().find(line);
  ASSERT_NE(at, std::string::npos);
  // The search starts one character after the first match, so it would find a second copy of the
  // line.
  EXPECT_EQ(trace_.text().find(line, at + 1), std::string::npos);  // once, at phase 42
  EXPECT_NE(trace_.text().find("this phase[42]", at), std::string::npos);
}

// A vote must pass several checks before its node is struck: the protocol has to be voting, the
// token has to match, the node has to be in the map, and this node has to be the leader. The map
// shows the effect of each step: 3 after the wrong token, 2 after node 2's proper vote, and still
// 2 after node 7's vote and after node 3's vote to a non-leader.
TEST_F(TallyTest, WrongTokenStrikesNoNodeAndANonVotingProtocolDropsVotes) {
  TallyProtocol p(&group_);
  p.RegisterVote(Make(p.Token(), {1}).release(), 2);  // not voting yet
  // Without a node argument the vote takes the local path, which has to turn it away just as the
  // remote one does.
  p.RegisterVote(Make(p.Token(), {1}).release());
  EXPECT_TRUE(Logged("Vote received on non-voting protocol!"));
  p.SetDefaultVote(1);
  p.Execute();
  p.RegisterVote(Make(kToken, {3}).release(), 2);
  EXPECT_EQ(StillToVote(), 3);
  EXPECT_EQ(p.Vote().GetVote(), 0);
  p.RegisterVote(Make(p.Token(), {1}).release(), 2);
  EXPECT_EQ(StillToVote(), 2);
  EXPECT_TRUE(Logged("vote received from node[2] need [2] more votes."));
  p.RegisterVote(Make(p.Token(), {1}).release(), 7);  // not in the map: counted as before
  EXPECT_EQ(StillToVote(), 2);
  group_.SetGL(FALSE);
  p.RegisterVote(Make(p.Token(), {1}).release(), 3);
  EXPECT_TRUE(Logged("Received remote vote on non-GL node?"));
  EXPECT_EQ(StillToVote(), 2);
}

TEST_F(TallyTest, WithoutAVoteMapNothingIsCounted) {
  TallyProtocol p(&group_);
  // Setting the flag by hand puts the protocol into its voting state without Execute, so no vote
  // map has been opened.
  p.AddState(ESVProtocolState::Continuing);
  p.RegisterVote(Make(p.Token(), {1}).release(), 2);
  EXPECT_TRUE(Logged("Vote not registered from node [2] since not in map."));
  EXPECT_EQ(p.IsDecided(), FALSE);
}

// With a single node the phase needs no broadcast: Execute opens the local vote and sends one
// local notice. The first vote leaves one voter to go, the vote with a foreign token changes
// nothing, and the last one completes the node's own vote. As leader the node tallies it at once,
// and the protocol is approved and completed within that call.
TEST_F(TallyTest, LocalVotesGoOnWhenTheLastIsInAndTheLeaderTalliesItsOwnNode) {
  seam_.nodes = 1;
  SNodeTable alone(128, &group_);
  alone.AddNode(kOwnNode);
  // The seam answers with this one-node table from here on, so it has to be in place before the
  // protocol executes.
  seam_.table = &alone;
  TallyProtocol p(&group_);
  p.localVoters = 2;
  p.SetDefaultVote(1);
  p.Execute();  // one node: straight to the local vote
  EXPECT_EQ(p.LocalVotesNeeded(), 2);
  EXPECT_EQ(seam_.localNotices, 1);
  p.RegisterVote(Make(p.Token(), {1}).release());
  EXPECT_TRUE(Logged("Applied local vote, need [1] more local votes."));
  p.RegisterVote(Make(kToken, {3}).release());  // another phase's: not counted
  EXPECT_EQ(p.LocalVotesNeeded(), 1);
  p.RegisterVote(Make(p.Token(), {1}).release());
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
  EXPECT_TRUE(p.IsCompleted());
  EXPECT_EQ(p.GetSummaryCode(), 0x1);
  EXPECT_EQ(seam_.broadcasts, 0);
}

// The first SendVoteToGL of phase 2 is an ordinary submission; a second one in the same phase is
// taken as a repeat for a new leader. As an ordinary node it goes out as a message. Once this node
// leads, it is tallied here instead and strikes the node itself, so 3 open votes become 2.
TEST_F(TallyTest, SubmittingAgainIsAResubmission) {
  TallyProtocol p(&group_);
  p.SetDefaultVote(1);
  p.Execute();
  // Phase 1 continues with a failure, which stays for phase 2.
  p.RegisterVote(Make(p.Token(), {2}).release(), 1);
  p.RegisterVote(Make(p.Token(), {0, 0, 1, {{kFailed, -3}}}).release(), 2);
  p.RegisterVote(Make(p.Token(), {2}).release(), 3);
  ASSERT_EQ(p.GetThisPhase(), 2);
  // A failed process stays in the aggregate for the next phase, whereas a time-out moves to an
  // announcement.
  EXPECT_EQ(p.Vote().HasFailures(), TRUE);
  group_.SetGL(FALSE);
  p.SendVoteToGL();
  EXPECT_EQ(p.VoteSubmitted(), TRUE);
  EXPECT_FALSE(Logged("Resubmitting vote results"));
  p.SendVoteToGL();
  EXPECT_TRUE(Logged("Resubmitting vote results to new GL after GL failure."));
  // Without voters the dummy vote goes, failures held or not, not sticky.
  ASSERT_EQ(group_.sent.size(), 2u);
  EXPECT_EQ(group_.sentKinds[0], kVoteSubmissionMsg);
  EXPECT_EQ(group_.stickies[0], FALSE);
  EXPECT_EQ(group_.sent[0].size(), 52u);
  EXPECT_EQ(group_.Word(0, 28), 0u);        // voters
  EXPECT_EQ(group_.Word(0, 32), 0u);        // vote
  EXPECT_EQ(group_.Word(0, 36), 0u);        // default
  EXPECT_EQ(group_.Word(0, 40), 1u);        // contents: the plain vote only
  EXPECT_EQ(group_.Word(0, 44), 0u);        // failures
  EXPECT_EQ(p.Vote().HasFailures(), TRUE);  // the vote keeps its contents
  group_.SetGL(TRUE);
  p.SendVoteToGL();
  EXPECT_TRUE(Logged("Resubmitting vote results to new GL (us) after GL failure."));
  EXPECT_EQ(StillToVote(), 2);  // the leader tallied its own node
}

// The leader's Execute opens the phase, and the second Execute, now as an ordinary node, opens the
// local vote. Nothing is sent after the first of the two voters. After the second a single message
// carries both: the approval, default and state value of one and the time-out of the other.
TEST_F(TallyTest, ANodesVoteWithVotersCarriesItsValuesAndFailures) {
  TallyProtocol p(&group_);
  p.localVoters = 2;
  p.Execute();
  group_.SetGL(FALSE);
  p.Execute();  // the phase's broadcast arrived: the local vote opens
  p.RegisterVote(new SVote(p.Token(), 1, 3, 1, 2, "sv", 0, nullptr));
  p.RegisterVote(Make(p.Token(), {0, 0, 1, {{kFailed, -8}}}).release());
  ASSERT_EQ(group_.sent.size(), 1u);
  EXPECT_EQ(group_.Word(0, 28), 2u);    // voters
  EXPECT_EQ(group_.Word(0, 32), 1u);    // vote
  EXPECT_EQ(group_.Word(0, 36), 3u);    // the default a voter gave
  // 0xB is 1 + 2 + 8, the sum of the three contents bits.
  EXPECT_EQ(group_.Word(0, 40), 0xBu);  // plain, state value, failures
  EXPECT_EQ(group_.Word(0, 44), 1u);
  EXPECT_EQ(group_.Word(0, 48), 2u);  // the state value's length
  // The failure is a negative number sent as an unsigned word, so -8 appears as 0xFFFFFFF8; the
  // cast brings the expected value into the same form.
  EXPECT_EQ(group_.Word(0, 56), static_cast<uint32_t>(SVote::kTimeLimitExceeded));
}

// ---- Provider voting ---------------------------------------------------------

// A local provider of this node with a connected, initialised client.
class VotingProvider : public SProvider {
 public:
  // Setting the client directly skips the normal join. A null client is allowed and gives a
  // provider that has nobody to ask for a vote.
  VotingProvider(SGroup* group, SSupplicant* client)
      : SProvider(kOwnNode, 1, 3, group, TRUE, FALSE, 2, 2) {
    supplicant = client;
  }
  // The tests declare the protocol before the provider, so the provider goes first. It has to
  // leave the vote while the protocol still exists, and before the base class is taken down.
  ~VotingProvider() override {
    if (votingProtocol) ClearVotingProtocol(votingProtocol);
  }
  void SetStatus(uint32_t s) { status = s; }
};

class ProviderVoteTest : public TallyTest {
 protected:
  ProviderVoteTest() {
    client_ = endpoint_.Connect();
    // A constructor cannot use gtest's fatal assertions, so a failed connection is passed over
    // here, and the tests that need the client check it themselves.
    if (client_)
      client_->HandleInitMessage(getpid(), nullptr, nullptr, 0, 0, 2, new STSuppNames("/tmp"));
    // The clock is set by hand, so time limits fall due when a test says so and not with real
    // time.
    DelayedJob::SetCurrentTime(TimeClass(kStart, 0));
  }
  static constexpr uint32_t kStart = 1000;
  // The client is deleted in the destructor's body, which runs before the endpoint member that it
  // was connected through is destroyed.
  ~ProviderVoteTest() override { delete client_; }
  // Opens the protocol's first phase and hands its notice to the provider.
  void Open(TallyProtocol& p, VotingProvider& provider, uint16_t timeLimit, int defaultVote) {
    // The order matters. The first Execute sends the phase's broadcast, which the seam merely
    // counts. The provider then learns of the protocol and owes a vote. The second Execute stands
    // for the broadcast's return and creates the notice, and delivering that notice starts the
    // provider's time limit, if there is one.
    p.SetTimeLimit(timeLimit);
    p.SetDefaultVote(defaultVote);
    p.localVoters = 1;
    p.Execute();
    provider.SetVotingProtocol(&p);
    p.Execute();  // the broadcast came back: the local vote opens
    ASSERT_NE(p.GetNotice(), nullptr);
    provider.SendMessage(p.GetNotice());
  }
  void RunJobsAfter(uint32_t seconds) {
    // Seconds count from kStart and not from the previous call: 1 and then 3 set the clock to 1001
    // and 1003.
    DelayedJob::SetCurrentTime(TimeClass(kStart + seconds, 0));
    DelayedJob::RunDueJobs();
  }
  // Nodes 2 and 3 approve; node 1 is this node, and its vote has to come through the provider.
  void RemoteApprovals(TallyProtocol& p) {
    p.RegisterVote(Make(p.Token(), {1}).release(), 2);
    p.RegisterVote(Make(p.Token(), {1}).release(), 3);
  }

  ClientEndpoint endpoint_;
  SSupplicant* client_ = nullptr;
};

// The inner block destroys protocol and provider before the votes are counted again. Equal numbers
// of constructed and destroyed votes then show that the accepted vote and both refused ones were
// deleted exactly once.
TEST_F(ProviderVoteTest, TheClientsVoteGoesToTheProtocolAndASecondOneIsRefused) {
  ASSERT_NE(client_, nullptr);
  const SuppCountPair before = SuppCounted<SVote>::Counts();
  {
    TallyProtocol p(&group_);
    VotingProvider provider(&group_, client_);
    Open(p, provider, 0, 1);
    EXPECT_EQ(provider.NeedsVote(), TRUE);
    EXPECT_EQ(provider.IsVotingParticipant(), TRUE);
    EXPECT_EQ(provider.VoteTimeLimit(), nullptr);  // no time limit
    EXPECT_TRUE(Logged("Starting voting protocol, supplicant now has [1]."));
    // Another phase's token: refused, the vote still owed.
    provider.RegisterVote(Make(kToken, {1}).release(), TRUE);
    EXPECT_TRUE(Logged("Vote protocol token does not match voting protocol's token."));
    EXPECT_EQ(provider.NeedsVote(), TRUE);
    provider.RegisterVote(Make(p.Token(), {2}).release(), TRUE);
    EXPECT_EQ(provider.HasVoted(), TRUE);
    EXPECT_EQ(provider.LastVote(), nullptr);  // the protocol owns it now
    EXPECT_EQ(p.VoteSubmitted(), TRUE);
    EXPECT_EQ(StillToVote(), 2);
    // The token is still the right one, since nodes 2 and 3 have not voted and phase 1 is open.
    // The vote is refused because the provider no longer owes one.
    provider.RegisterVote(Make(p.Token(), {3}).release(), TRUE);
    EXPECT_TRUE(Logged("Provider trying to vote, but no vote wanted."));
    EXPECT_EQ(p.Vote().GetVote(), 2);  // the second vote changed nothing
    EXPECT_EQ(p.Vote().NumberOfVoters(), 1);
    RemoteApprovals(p);
    EXPECT_EQ(p.GetThisPhase(), 2);  // continue wins
    // Earlier lines are cleared first, so the search sees only what WriteData prints.
    trace_.clear();
    provider.WriteData(gTraceStream, TRACE_FYI);
    EXPECT_EQ(trace_.text().find("lastVote"), std::string::npos);
  }
  const SuppCountPair after = SuppCounted<SVote>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, after.destructed - before.destructed);
}

struct TimeLimitCase {
  const char* name;
  int defaultVote;
  int outcomeBit;
  int summary;
};
void PrintTo(const TimeLimitCase& c, std::ostream* os) { *os << c.name; }

class TimeLimitTest : public ProviderVoteTest,
                      public ::testing::WithParamInterface<TimeLimitCase> {};

// The other nodes approve first, so the silent provider is the last one missing. At 1001 the limit
// of 2 seconds has not passed; at 1003 the job casts a time-out failure, which completes the
// tally. The default then decides: approve gives 0x14 and reject gives 0x18.
TEST_P(TimeLimitTest, ASilentVoterGetsTheTimeLimitFailureVote) {
  ASSERT_NE(client_, nullptr);
  const TimeLimitCase& c = GetParam();
  TallyProtocol p(&group_);
  VotingProvider provider(&group_, client_);
  Open(p, provider, 2, c.defaultVote);
  ASSERT_NE(provider.VoteTimeLimit(), nullptr);
  EXPECT_EQ(provider.VoteTimeLimit()->TimeLimit(), 2);
  RemoteApprovals(p);
  RunJobsAfter(1);
  EXPECT_NE(provider.VoteTimeLimit(), nullptr);  // not yet due
  RunJobsAfter(3);
  EXPECT_EQ(provider.VoteTimeLimit(), nullptr);
  EXPECT_EQ(provider.NeedsVote(), FALSE);
  EXPECT_TRUE(p.GetState() & c.outcomeBit);
  EXPECT_EQ(p.GetSummaryCode(), c.summary);
  EXPECT_TRUE(Logged("Destructing popped STimeLimitVote."));
  // The client's late vote changes nothing.
  provider.RegisterVote(Make(p.Token(), {3}).release(), TRUE);
  EXPECT_TRUE(Logged("Provider trying to vote, but no vote wanted."));
  EXPECT_EQ(p.GetSummaryCode(), c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Provider, TimeLimitTest,
    ::testing::Values(TimeLimitCase{"DefaultApprove", 1, ESVProtocolState::Approved, 0x10 | 0x4},
                      TimeLimitCase{"DefaultReject", 3, ESVProtocolState::Rejected, 0x10 | 0x8}),
    [](const auto& info) { return std::string(info.param.name); });

// An accepted vote cancels the running limit, while a refused one leaves it alone. The continue
// vote outweighs the two approvals, so a second phase opens and its notice starts a second limit,
// which ends with ClearVotingProtocol. At 60 seconds both limits of 30 would be overdue, and
// neither may fire.
TEST_F(ProviderVoteTest, AVoteInTimeCancelsTheTimeLimitAndTheProtocolsEndCancelsAPendingOne) {
  ASSERT_NE(client_, nullptr);
  const SuppCountPair before = SuppCounted<STimeLimitVote>::Counts();
  TallyProtocol p(&group_);
  VotingProvider provider(&group_, client_);
  Open(p, provider, 30, 1);
  ASSERT_NE(provider.VoteTimeLimit(), nullptr);
  // A vote of another token leaves the time limit running.
  provider.RegisterVote(Make(kToken, {2}).release(), TRUE);
  EXPECT_NE(provider.VoteTimeLimit(), nullptr);
  EXPECT_EQ(provider.NeedsVote(), TRUE);
  provider.RegisterVote(Make(p.Token(), {2}).release(), TRUE);
  EXPECT_EQ(provider.VoteTimeLimit(), nullptr);
  RemoteApprovals(p);  // another phase
  provider.SendMessage(p.GetNotice());
  ASSERT_NE(provider.VoteTimeLimit(), nullptr);
  provider.ClearVotingProtocol(&p);
  EXPECT_EQ(provider.VoteTimeLimit(), nullptr);
  EXPECT_TRUE(Logged("Ended voting protocol, supplicant has [0] remaining."));
  RunJobsAfter(60);
  const SuppCountPair after = SuppCounted<STimeLimitVote>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 2u);
  EXPECT_EQ(after.destructed - before.destructed, 2u);
  EXPECT_FALSE(Logged("popped STimeLimitVote"));
}

// The protocol itself has no time limit, so the job made here is the only one that can cast a
// vote. Its last argument marks it as a deactivate script's limit, which changes the failure cast
// and with it the summary code: 0x800 instead of 0x10. With a limit of 1 second it is already due
// at second 1.
TEST_F(ProviderVoteTest, ADeactivateScriptsTimeLimitCastsItsOwnFailure) {
  ASSERT_NE(client_, nullptr);
  TallyProtocol p(&group_);
  VotingProvider provider(&group_, client_);
  Open(p, provider, 0, 1);
  new STimeLimitVote(&provider, &p, 1, TRUE);  // the dispatcher deletes it after its run
  RunJobsAfter(1);
  ASSERT_EQ(p.Vote().NumberOfFailures(), 1);
  EXPECT_EQ(p.Vote().FailureVote(0), SVote::kDeactScriptTimeLimit);
  RemoteApprovals(p);
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
  EXPECT_EQ(p.GetSummaryCode(), 0x800 | 0x4);
}

// VoteForTheProvider only queues the vote, even with no delay, so the client can still answer
// before the jobs run. The queued reject then finds that no vote is owed and is deleted. If it
// were counted, its 3 would outweigh the approval and the phase would be rejected.
TEST_F(ProviderVoteTest, ADelayedVoteAfterTheClientsOwnIsUnwantedAndDropped) {
  ASSERT_NE(client_, nullptr);
  const SuppCountPair before = SuppCounted<SVote>::Counts();
  {
    TallyProtocol p(&group_);
    VotingProvider provider(&group_, client_);
    Open(p, provider, 0, 1);
    provider.VoteForTheProvider(SVote::kRejectVote, &p, FALSE, 0);
    EXPECT_EQ(provider.PendingDelayedVotes(), 1);
    EXPECT_EQ(provider.HasVoted(), FALSE);  // it arrives on a later pass
    provider.RegisterVote(Make(p.Token(), {1}).release(), TRUE);
    RunJobsAfter(0);
    EXPECT_EQ(provider.PendingDelayedVotes(), 0);
    EXPECT_TRUE(Logged("casting unwanted delayed vote!"));
    EXPECT_EQ(p.Vote().GetVote(), 1);  // the client's vote stands
    RemoteApprovals(p);
    EXPECT_TRUE(p.GetState() & ESVProtocolState::Approved);
  }
  const SuppCountPair after = SuppCounted<SVote>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, after.destructed - before.destructed);
}

// A queued failure counts as the provider's vote: it cancels the 30-second limit and strikes this
// node. The second queued vote is registered for node 2, which leaves node 3 alone. When node 3
// approves, the failure puts the phase under the default of 3, so it is rejected with 0x20 | 0x8.
TEST_F(ProviderVoteTest, DelayedFailureAndRemoteVotesReachTheProtocol) {
  ASSERT_NE(client_, nullptr);
  TallyProtocol p(&group_);
  VotingProvider provider(&group_, client_);
  Open(p, provider, 30, 3);
  provider.VoteForTheProvider(SVote::kProviderProcessFailed, &p, FALSE, 0);
  RunJobsAfter(0);
  EXPECT_TRUE(Logged("casting delayed vote!"));
  EXPECT_EQ(provider.VoteTimeLimit(), nullptr);
  ASSERT_EQ(p.Vote().NumberOfFailures(), 1);
  EXPECT_EQ(p.Vote().FailedProvider(0), *provider.GetProviderId());
  // A vote cast as node 2's.
  provider.VoteForTheProvider(SVote::kApproveVote, &p, TRUE, 2);
  RunJobsAfter(0);
  EXPECT_EQ(StillToVote(), 1);
  p.RegisterVote(Make(p.Token(), {1}).release(), 3);
  EXPECT_TRUE(p.GetState() & ESVProtocolState::Rejected);
  EXPECT_EQ(p.GetSummaryCode(), 0x20 | 0x8);
}

// Queued votes refer to their provider, so they must not outlive it. Both are removed when the
// inner block ends, one cast for node 2 and one for this node. Running the jobs afterwards changes
// nothing, and three nodes are still to vote although the phase was open all along.
TEST_F(ProviderVoteTest, AProviderGoneWithAQueuedVoteTakesItAlong) {
  const SuppCountPair votes = SuppCounted<SVote>::Counts();
  const SuppCountPair jobs = SuppCounted<SDelayedVote>::Counts();
  {
    TallyProtocol p(&group_);
    p.Execute();
    {
      VotingProvider provider(&group_, nullptr);
      provider.VoteForTheProvider(SVote::kNodeDied, &p, TRUE, 2);
      provider.VoteForTheProvider(SVote::kApproveVote, &p, FALSE, 0);
      EXPECT_EQ(provider.PendingDelayedVotes(), 2);
    }
    RunJobsAfter(0);
    EXPECT_EQ(StillToVote(), 3);
  }
  EXPECT_EQ(SuppCounted<SDelayedVote>::Counts().destructed - jobs.destructed, 2u);
  EXPECT_EQ(SuppCounted<SVote>::Counts().destructed - votes.destructed,
            SuppCounted<SVote>::Counts().constructed - votes.constructed);
}

// The status a provider has when it receives the protocol decides whether it owes a vote. With a
// failed node it takes no part, but with a failed client it still has a vote to be cast. Clearing
// the protocol twice is tolerated and just logged.
TEST_F(ProviderVoteTest, FailedProvidersAndTheirOwnFailureProtocol) {
  TallyProtocol p(&group_);
  VotingProvider nodeFailed(&group_, nullptr);
  nodeFailed.SetStatus(MemberNodeFailed);
  nodeFailed.SetVotingProtocol(&p);
  EXPECT_EQ(nodeFailed.NeedsVote(), FALSE);
  EXPECT_EQ(nodeFailed.IsVotingParticipant(), FALSE);
  EXPECT_TRUE(Logged("Failed provider getting voting protocol."));
  VotingProvider clientFailed(&group_, nullptr);
  clientFailed.SetStatus(MemberFailed);
  clientFailed.SetVotingProtocol(&p);  // not its own failure protocol
  EXPECT_EQ(clientFailed.NeedsVote(), TRUE);
  EXPECT_EQ(clientFailed.IsFailedButVoting(), TRUE);
  clientFailed.ClearVotingProtocol(&p);
  clientFailed.ClearVotingProtocol(&p);
  EXPECT_TRUE(Logged("Told to clear last voting protocol, but I have none!"));
  // A leaving provider may not vote.
  VotingProvider leaving(&group_, nullptr);
  leaving.SetVotingProtocol(&p);
  // The status changes after the protocol was handed over, so it is RegisterVote itself that has
  // to refuse the vote.
  leaving.SetStatus(MemberLeaving);
  leaving.RegisterVote(Make(p.Token(), {1}).release(), TRUE);
  EXPECT_TRUE(Logged("Provider leaving (or being cast out), not allowed to vote."));
}

// ---- The client's vote request on the product's path ------------------------

TEST(VoteRequest, TheProductsBuilderMakesARealVoteAndItsSeamDestroysIt) {
  TraceCapture trace(kLevels);
  const SuppCountPair before = SuppCounted<SVote>::Counts();
  SVote* vote = SuppBuilders().NewVote(new SProtocolToken(kToken), 2, 3, 1, 2, "st", 0, nullptr);
  ASSERT_NE(vote, nullptr);
  EXPECT_EQ(vote->GetVote(), 2);
  EXPECT_EQ(vote->GetDefaultVote(), 3);
  EXPECT_EQ(vote->NumberOfVoters(), 1);
  EXPECT_EQ(vote->HasStateValue(), TRUE);
  EXPECT_EQ(vote->HasProviderMessage(), FALSE);
  EXPECT_TRUE(vote->GetProtocolToken() == kToken);
  SuppSeam().DestroyVote(vote);
  EXPECT_EQ(SuppCounted<SVote>::Counts().destructed - before.destructed, 1u);
}

}  // namespace
