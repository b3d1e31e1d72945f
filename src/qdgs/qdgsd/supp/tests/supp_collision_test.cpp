// Proposals against the protocol manager: collisions of sent proposals with
// a starting protocol, the match of the group leader's broadcasts and
// refusals with the local proposals, the cancelling of unsent protocols,
// queued joins and node joins; and the provider-message and state-change
// protocols themselves on a one-node group.
#include <memory>
#include <string>
#include <vector>

#include "SAnnouncementProtocol.h"
#include "SFailureProtocol.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SPBMProtocol.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateProtocol.h"
#include "SStateValue.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Drives the protocol manager of a stand-alone group without any real broadcast. Most tests build
// a MgrGroup, file hand-made proposals in one of the manager's queues or slots, call one operation
// of the manager or group, and then read back the queues, counters and captured trace. Filing a
// proposal hands it to the manager, so a test may delete one only after the manager has given it
// up. Providers from Make stay with the MgrGroup, while those made with new are for tests that put
// them in the group's tables or let a cancelled join delete them.
constexpr NodeNum kOtherNode = 5;
constexpr NodeNum kThirdNode = 6;

// A remote provider whose pending proposal a test sets.
class TestProvider : public SProvider {
 public:
  TestProvider(SGroup* g, uint16_t instance, NodeNum node = kOtherNode)
      : SProvider(node, instance, 1, g, TRUE, FALSE, 2, 2) {}
  // Sets the proposer's link to its pending proposal by hand, since Proposal() links only the
  // other way. Tests then see whether a refusal clears it.
  void SetLastRequest(SVProtocol* protocol) { lastRequest = protocol; }
};

// A group leader's group of its own (no meta-group) with a protocol
// manager, and remote providers that the test owns (none is appended to
// the group): they outlive the protocols that name them.
class MgrGroup : public SGroup {
 public:
  MgrGroup() : SGroup(nullptr, Name(), TRUE) {
    char field[32] = "g1";
    attributes = new SGroupAttributes(0, 1, 1, 0, 0, 0, 0, field, nullptr, 1, 148, 2);
    protocolMgr = CreateProtocolMgr();
  }
  // The manager goes in the destructor body, while kept_ is still whole, so protocols that die
  // with it can still reach their providers. The pointer is then nulled so that nothing run later
  // in the base class sees a deleted manager.
  ~MgrGroup() override {
    delete protocolMgr;
    protocolMgr = nullptr;
  }
  // The returned pointer stays valid when kept_ grows, because the vector moves only the owning
  // pointers and not the providers. The caller must not delete it. Lookups in the group's own
  // tables do not find such a provider.
  TestProvider* Make(uint16_t instance, NodeNum node = kOtherNode) {
    kept_.push_back(std::make_unique<TestProvider>(this, instance, node));
    return kept_.back().get();
  }
  SProtocolMgr& Mgr() { return *GetProtocolMgr(); }
  int DroppedTotal() const { return droppedTotal; }
  int DroppedByMgr() const { return droppedProtMgr; }
  void SetImplicitFailureMode() { SetFlag(kImplicitFailureRejection); }

 private:
  // Static, so that the constructor can call it before the base class exists. One name object
  // serves every MgrGroup in the process, so it must not be changed or deleted by a test.
  static SGroupName* Name() {
    static SGroupName kept("g1");
    return &kept;
  }
  // Destroyed after the destructor body but before the SGroup base, so the providers go after the
  // manager and before the group they point to.
  std::vector<std::unique_ptr<TestProvider>> kept_;
};

// kCurrent equals the token of a new MgrGroup, as OutdatedProposalIsRefused relies on. kOther has
// the same sequence number and differs only in its second part, 7 against 1, which is enough to
// make a proposal outdated or colliding.
const SProtocolToken kCurrent(SequenceNum(1), 1);
const SProtocolToken kOther(SequenceNum(1), 7);

// A proposal of kind by proposer, carrying token.
SVProtocol* Proposal(int kind, SGroup* g, SProvider* proposer, const SProtocolToken& token) {
  SProtocolToken t = token;
  SVProtocol* p = nullptr;
  if (kind == StateValueChange) {
    p = new SStateProtocol(&t, 1, 0, new SStateValue("s"), nullptr);
  } else if (kind == ProviderMessage) {
    p = new SPBMProtocol(&t, 1, 0, new SProviderMessage("m"), nullptr);
  } else {
    p = new SJoinProtocol(proposer, g, FALSE);
    p->SetProtocolToken(token);
  }
  p->SetGroup(g);
  p->SetProposer(proposer);
  return p;
}

// Lists the proposers in queue order, so one comparison checks both which proposals are left and
// that their order was kept.
std::vector<SVSuppMember*> SentProposers(SProtocolMgr& mgr) {
  std::vector<SVSuppMember*> out;
  for (int32_t i = 0; i < mgr.SentQueue().Count(); ++i)
    out.push_back(mgr.SentQueue().At(i)->GetProposer());
  return out;
}

// ---- Collisions --------------------------------------------------------------

TEST(Collisions, SentProposalsWithAnotherTokenAreRefused) {
  // Collision needs both a value proposal and a token other than the current one: a join stays
  // even with kOther. The token member is a reference, so it must name an object that outlives the
  // table, as the two file-level tokens do.
  const struct {
    const char* what;
    int kind;
    const SProtocolToken& token;
    bool collides;
  } cases[] = {
      {"provider message, other token", ProviderMessage, kOther, true},
      {"provider message, same token", ProviderMessage, kCurrent, false},
      {"state change, other token", StateValueChange, kOther, true},
      {"state change, same token", StateValueChange, kCurrent, false},
      {"join, other token", Join, kOther, false},
      {"join, same token", Join, kCurrent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MgrGroup g;
    SProvider* kept = g.Make(1);
    SProvider* tested = g.Make(2);
    // This proposal carries the current token in every case and must survive, which shows that a
    // collision takes out single entries and does not empty the queue.
    g.Mgr().SaveSentProtocol(Proposal(ProviderMessage, &g, kept, kCurrent));
    g.Mgr().SaveSentProtocol(Proposal(c.kind, &g, tested, c.token));
    TraceCapture capture(TRACE_DEBUG);
    // The result is the number of proposals refused. For a provider message with token (1, 7)
    // against (1, 1) it is 1, and both drop counters checked below rise from 0 to 1.
    EXPECT_EQ(g.TransientProtocolCollisions(kCurrent), c.collides ? 1 : 0);
    const std::vector<SVSuppMember*> left = SentProposers(g.Mgr());
    if (c.collides) {
      EXPECT_EQ(left, std::vector<SVSuppMember*>{kept});
      EXPECT_NE(capture.text().find("Colliding a protocol proposal, current "), std::string::npos);
    } else {
      EXPECT_EQ(left, (std::vector<SVSuppMember*>{kept, tested}));
    }
    EXPECT_EQ(g.DroppedTotal(), c.collides ? 1 : 0);
    EXPECT_EQ(g.DroppedByMgr(), c.collides ? 1 : 0);
    // Survivors must be untouched, not just present: their state is still Submitted.
    for (int32_t i = 0; i < g.Mgr().SentQueue().Count(); ++i)
      EXPECT_EQ(g.Mgr().SentQueue().At(i)->GetState(), Submitted);
  }
}

TEST(Collisions, EmptySentQueueRefusesNothing) {
  MgrGroup g;
  TraceCapture capture(TRACE_DEBUG3);
  EXPECT_EQ(g.TransientProtocolCollisions(kCurrent), 0);
  EXPECT_NE(capture.text().find("No sent protocols to refuse as collisions."), std::string::npos);
}

// A refused proposal gives its proposer's last request back, so the
// proposer can propose again.
TEST(Collisions, RefusedProposalFreesItsProposer) {
  MgrGroup g;
  TestProvider* proposer = g.Make(1);
  SVProtocol* proposal = Proposal(ProviderMessage, &g, proposer, kOther);
  proposer->SetLastRequest(proposal);
  g.Mgr().SaveSentProtocol(proposal);
  EXPECT_EQ(g.TransientProtocolCollisions(kCurrent), 1);
  EXPECT_EQ(proposer->GetLastRequest(), nullptr);
}

// ---- Matching broadcasts and refusals with local proposals -------------------

TEST(LocalProtocol, BroadcastFindsTheLocalProposalOfItsKindAndProposer) {
  MgrGroup g;
  SProvider* a = g.Make(1);
  SProvider* b = g.Make(2);
  // The wanted entry is the middle one. The first shares only its proposer and the last only its
  // kind, so a search that compared just one of the two would take the wrong entry.
  g.Mgr().SaveSentProtocol(Proposal(StateValueChange, &g, a, kCurrent));
  g.Mgr().SaveSentProtocol(Proposal(ProviderMessage, &g, a, kCurrent));
  g.Mgr().SaveSentProtocol(Proposal(ProviderMessage, &g, b, kCurrent));
  // The match leaves the sent queue, but what comes back is the proposing provider and not the
  // protocol.
  EXPECT_EQ(g.Mgr().FindLocalProtocol(a->GetProviderId(), ProviderMessage, FALSE, 0), a);
  // The others stay, in their order.
  EXPECT_EQ(SentProposers(g.Mgr()), (std::vector<SVSuppMember*>{a, b}));
  EXPECT_EQ(g.Mgr().SentQueue().At(0)->GetType(), StateValueChange);
  // Found once only.
  TraceCapture capture(TRACE_FYI);
  EXPECT_EQ(g.Mgr().FindLocalProtocol(a->GetProviderId(), ProviderMessage, FALSE, 0), nullptr);
  EXPECT_NE(capture.text().find("in bcast, but no local protocol found."), std::string::npos);
  // Only a missing join raises this mark; a missing provider message must leave it clear.
  EXPECT_FALSE(g.Mgr().ReincarnatedProviderSeen());
}

TEST(LocalProtocol, RefusalEndsTheLocalProposalWithTheGivenError) {
  MgrGroup g;
  TestProvider* a = g.Make(1);
  SVProtocol* proposal = Proposal(StateValueChange, &g, a, kCurrent);
  a->SetLastRequest(proposal);
  g.Mgr().SaveSentProtocol(proposal);
  // TRUE as the third argument treats the match as refused: the proposal leaves the queue, the
  // drop counter rises and the proposer's last request is cleared. The provider is still returned,
  // so null is kept for the case of no match, as the second call shows.
  EXPECT_EQ(
      g.Mgr().FindLocalProtocol(a->GetProviderId(), StateValueChange, TRUE, kOutdatedSequence), a);
  EXPECT_EQ(g.Mgr().SentQueue().Count(), 0);
  EXPECT_EQ(a->GetLastRequest(), nullptr);
  EXPECT_EQ(g.DroppedTotal(), 1);
  TraceCapture capture(TRACE_FYI);
  EXPECT_EQ(
      g.Mgr().FindLocalProtocol(a->GetProviderId(), StateValueChange, TRUE, kOutdatedSequence),
      nullptr);
  EXPECT_NE(capture.text().find("Cannot find local sent protocol that is in error!\npId["),
            std::string::npos);
}

TEST(LocalProtocol, JoinWithoutLocalProposalMarksAReincarnatedProvider) {
  MgrGroup g;
  SProvider* a = g.Make(1);
  TraceCapture capture(TRACE_FYI);
  // The lookup still answers null here, so the mark is the only thing besides the trace that tells
  // this case apart.
  EXPECT_EQ(g.Mgr().FindLocalProtocol(a->GetProviderId(), Join, FALSE, 0), nullptr);
  EXPECT_NE(capture.text().find("Have reincarnated provider id "), std::string::npos);
  EXPECT_TRUE(g.Mgr().ReincarnatedProviderSeen());
}

TEST(LocalProtocol, ImplicitFailureModeFallsBackToTheGroupsProvider) {
  MgrGroup g;
  // Appended to the group's tables, unlike a provider from Make, because the fallback searches
  // there. No proposal is ever sent in this test, so the first lookup gives null and the second,
  // with the mode set, can only get its answer from the group.
  auto* member = new SProvider(kOtherNode, 3, 1, &g, TRUE, FALSE, 2, 2);
  g.AppendRealProvider(member, FALSE, FALSE, 0);
  EXPECT_EQ(g.Mgr().FindLocalProtocol(member->GetProviderId(), ProviderMessage, FALSE, 0), nullptr);
  g.SetImplicitFailureMode();
  EXPECT_EQ(g.Mgr().FindLocalProtocol(member->GetProviderId(), ProviderMessage, FALSE, 0), member);
}

TEST(LocalProtocol, FailureOfAnUnknownProviderFindsNothing) {
  MgrGroup g;
  // Instance 9 belongs to no provider, so both the search for a local protocol and the search in
  // the group fail, and each leaves its own trace text.
  SProviderId absent(9, kOtherNode, 1, 2, 2);
  TraceCapture capture(TRACE_FYI);
  EXPECT_EQ(g.Mgr().FindLocalFailureProtocol(&absent, SVProtocol::kProcessFailed, FailureLeave),
            nullptr);
  const std::string t = capture.text();
  EXPECT_NE(t.find("-no local protocol found."), std::string::npos);
  EXPECT_NE(t.find(" not found in group!"), std::string::npos);
  auto* member = new SProvider(kOtherNode, 3, 1, &g, TRUE, FALSE, 2, 2);
  g.AppendRealProvider(member, FALSE, FALSE, 0);
  // No failure protocol is queued here either. Unlike FindLocalProtocol, this lookup falls back to
  // the group's provider without the implicit failure mode being set.
  EXPECT_EQ(g.Mgr().FindLocalFailureProtocol(member->GetProviderId(), SVProtocol::kProcessFailed,
                                             FailureLeave),
            member);
}

// ---- Cancelling ----------------------------------------------------------------

TEST(Cancel, UnsentProtocolByFlags) {
  // The flags combine as bits: 6 is 4 + 2 and 14 is 8 + 4 + 2. Bit 4 hands the protocol back, 2
  // takes it out of the unsent queue and 8 files it as sent. Flag 1 needs no 2 to remove the
  // entry.
  const struct {
    int flags;
    bool returned;
    int unsentLeft;  // of the two saved
    int sentLeft;
  } cases[] = {
      {1, false, 1, 0},  // destroyed
      {4, true, 2, 0},   // handed back, stays queued
      {6, true, 1, 0},   // handed back and taken out
      {14, true, 1, 1},  // handed back, filed as sent
      {0, false, 2, 0},  // looked at only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    MgrGroup g;
    SProvider* a = g.Make(1);
    SProvider* b = g.Make(2);
    // The proposal of b is filed first, so the search has to pass over an entry of the same kind
    // to reach the one of a.
    g.Mgr().SaveUnsentProtocol(Proposal(ProviderMessage, &g, b, kCurrent));
    g.Mgr().SaveUnsentProtocol(Proposal(ProviderMessage, &g, a, kCurrent));
    // Only flags 6 really gives the protocol to this pointer. With 4 and 14 a queue still holds
    // it, so it is released below; otherwise it would be deleted here and the queue left with a
    // dangling pointer.
    std::unique_ptr<SVProtocol> out(
        g.Mgr().FindAndClearUnsentProtocol(a->GetProviderId(), ProviderMessage, c.flags));
    EXPECT_EQ(out != nullptr, c.returned);
    if (out) {
      EXPECT_EQ(out->GetProposer(), a);
    }
    EXPECT_EQ(g.Mgr().UnsentQueue().Count(), c.unsentLeft);
    EXPECT_EQ(g.Mgr().SentQueue().Count(), c.sentLeft);
    // Still queued, it is not the caller's.
    if (c.unsentLeft == 2 || c.sentLeft == 1) (void)out.release();
    // The kind must match too: with flags 4 and 0 the message of a is still queued, yet a search
    // for its join finds nothing.
    EXPECT_EQ(g.Mgr().FindAndClearUnsentProtocol(a->GetProviderId(), Join, 6), nullptr);
  }
}

TEST(Cancel, JoinerOutOfABatchKeepsTheJoinForTheOthers) {
  MgrGroup g;
  SProvider* a = g.Make(1);
  SProvider* b = g.Make(2);
  auto* batch = new SJoinProtocol(a, &g, FALSE);
  batch->AppendChangingMember(b);
  g.Mgr().AddProtocol(batch, "join", g.Mgr().JoinQueue());
  // A protocol shared by several joiners cannot be handed out whole. A new join with a alone is
  // made for the caller, who owns it, and the queued batch shrinks from two joiners to one.
  std::unique_ptr<SJoinProtocol> alone(g.Mgr().CancelJoinProtocol(a->GetProviderId(), 4));
  ASSERT_NE(alone, nullptr);
  EXPECT_NE(alone.get(), batch);
  EXPECT_EQ(alone->NumberChanging(), 1);
  EXPECT_EQ(alone->Joiner(0), a);
  ASSERT_EQ(g.Mgr().JoinQueue().Count(), 1);
  EXPECT_EQ(batch->NumberChanging(), 1);
  EXPECT_EQ(batch->Joiner(0), b);
  // The only joiner: the join leaves the queue.
  EXPECT_EQ(g.Mgr().CancelJoinProtocol(b->GetProviderId(), 1), nullptr);
  EXPECT_EQ(g.Mgr().JoinQueue().Count(), 0);
  EXPECT_EQ(g.Mgr().CancelJoinProtocol(b->GetProviderId(), 4), nullptr);
}

TEST(Cancel, NodeJoinsLeaveTheQueues) {
  MgrGroup g;
  TraceCapture capture(TRACE_DEBUG3);
  // With nothing queued the call returns 0 and only traces.
  Boolean needVote = TRUE;
  EXPECT_EQ(g.Mgr().CancelNodeJoins(kOtherNode, TRUE, &needVote, TRUE, 0), 0);
  EXPECT_NE(capture.text().find("Node failed, but no join protocols pending to worry about."),
            std::string::npos);
  // The joiners of a queued join are the join's (it deletes the ones it
  // cancels).
  auto* onNode = new SProvider(kOtherNode, 1, 1, &g, TRUE, FALSE, 2, 2);
  auto* elsewhere = new SProvider(kThirdNode, 2, 1, &g, TRUE, FALSE, 2, 2);
  // This join has joiners on nodes 5 and 6. The failure of node 5 must take out only the first, so
  // the join stays queued with one joiner.
  auto* mixed = new SJoinProtocol(onNode, &g, FALSE);
  mixed->AppendChangingMember(elsewhere);
  g.Mgr().AddProtocol(mixed, "join", g.Mgr().JoinQueue());
  // Its only joiner is on the failed node, so the join is left empty and must go from the queue.
  // The next one tests the same in the unsent queue.
  g.Mgr().AddProtocol(
      new SJoinProtocol(new SProvider(kOtherNode, 3, 1, &g, TRUE, FALSE, 2, 2), &g, FALSE), "join",
      g.Mgr().JoinQueue());
  g.Mgr().SaveUnsentProtocol(
      new SJoinProtocol(new SProvider(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2), &g, FALSE));
  // Zero again, although three joiners are cancelled: the result is not a count of them.
  EXPECT_EQ(g.Mgr().CancelNodeJoins(kOtherNode, TRUE, &needVote, TRUE, 0), 0);
  ASSERT_EQ(g.Mgr().JoinQueue().Count(), 1);
  EXPECT_EQ(g.Mgr().JoinQueue().Peek(), mixed);
  EXPECT_EQ(mixed->NumberChanging(), 1);
  EXPECT_EQ(mixed->Joiner(0), elsewhere);
  EXPECT_EQ(g.Mgr().UnsentQueue().Count(), 0);
  // The surviving joiner was never cancelled, so the test deletes it itself. The join goes first,
  // because it still names that provider.
  g.Mgr().DeleteProtocols(g.Mgr().JoinQueue());
  delete elsewhere;
}

TEST(Cancel, TransientProtocolOfAProviderAndTheRunningJoinsJoiner) {
  MgrGroup g;
  SProvider* a = g.Make(1);
  SProvider* b = g.Make(2);
  g.Mgr().SaveTransientProtocol(Proposal(StateValueChange, &g, a, kCurrent));
  // Clearing is by provider: a call for b must leave the proposal of a in place.
  g.Mgr().ClearProvidersTransientProtocol(b);
  EXPECT_NE(g.Mgr().TransientProtocol(), nullptr);
  TraceCapture capture(TRACE_FYI);
  g.DeleteTransientProtocol(a);
  EXPECT_EQ(g.Mgr().TransientProtocol(), nullptr);
  EXPECT_NE(capture.text().find("Deleting provider's ("), std::string::npos);

  EXPECT_EQ(g.FailedProvidersJoinIsRunning(b->GetProviderId()), nullptr);
  // Before this call no protocol runs, so the lookup gives null. Afterwards it matches the
  // joiner's id, giving b for b and still null for a.
  g.Mgr().SetExecutingProtocol(Proposal(Join, &g, b, kCurrent));
  EXPECT_EQ(g.FailedProvidersJoinIsRunning(b->GetProviderId()), b);
  EXPECT_EQ(g.FailedProvidersJoinIsRunning(a->GetProviderId()), nullptr);
  g.Mgr().ClearExecutingProtocol();
}

// A provider taken out of the group (an approved expel, a leave) takes its
// pending proposal on the group leader with it: the group's tables no
// longer hold it by then, and the proposal, run later with an old token,
// would tell its freed proposer of the error.
TEST(Cancel, ARemovedProvidersTransientProposalGoesWithIt) {
  for (int kind : {ProviderMessage, StateValueChange}) {
    for (Boolean local : {TRUE, FALSE}) {
      SCOPED_TRACE(std::to_string(kind) + (local ? " local" : " remote"));
      MgrGroup g;
      // The local variant needs this process's own node number; the remote one uses node 5.
      auto* member =
          new SProvider(local ? gMyNodeId.nodeNumber : kOtherNode, 3, 1, &g, TRUE, FALSE, 2, 2);
      g.AppendRealProvider(member, local, FALSE, 0);
      g.Mgr().SaveTransientProtocol(Proposal(kind, &g, member, kCurrent));
      TraceCapture capture(TRACE_FYI);
      g.RemoveRealProvider(member, TRUE);
      EXPECT_EQ(g.Mgr().TransientProtocol(), nullptr);
      EXPECT_NE(capture.text().find("Deleting provider's ("), std::string::npos);
      // Once removed, the provider is in no table of the group, so the test has to delete it.
      delete member;
      // Asked only after the provider is freed: a proposal left behind would come back here with a
      // dangling proposer.
      EXPECT_EQ(g.Mgr().GetNextProtocol(), nullptr);
    }
  }
}

TEST(Cancel, FailureOutOfABatchKeepsTheFailureForTheOthers) {
  MgrGroup g;
  TestProvider* a = g.Make(1);
  TestProvider* b = g.Make(2);
  auto* batch = new SFailureProtocol(a, SVProtocol::kProcessFailed, &g);
  batch->AppendChangingMember(b, SVProtocol::kProcessFailed);
  g.Mgr().SaveUnsentProtocol(batch);
  TraceCapture capture(TRACE_FYI);
  // As with joins, cancelling one member of a batch makes a new protocol for that member, owned by
  // the caller, and leaves the batch queued with b alone.
  std::unique_ptr<SVProtocol> alone(
      g.Mgr().CancelFailureProtocol(a->GetProviderId(), 4, FALSE, SVProtocol::kNodeFailed));
  ASSERT_NE(alone, nullptr);
  EXPECT_NE(alone.get(), batch);
  EXPECT_EQ(alone->NumberChanging(), 1);
  EXPECT_TRUE(alone->MyFailureProtocol(a));
  EXPECT_NE(
      capture.text().find("Created a new failure to cancel a failure from a batched failure."),
      std::string::npos);
  ASSERT_EQ(g.Mgr().UnsentQueue().Count(), 1);
  EXPECT_EQ(batch->NumberChanging(), 1);
  EXPECT_FALSE(batch->MyFailureProtocol(a));
  // The sole failure of b, filed in the failure queue, is found there only
  // when the queued failures are searched too; flag 1 destroys it.
  g.Mgr().UnsentQueue().Take();
  g.Mgr().AddProtocol(batch, "failure", g.Mgr().FailureQueue());
  // FALSE as the third argument keeps the search out of the failure queue, so the batch is not
  // found and the count stays 1. The same call with TRUE finds and destroys it.
  EXPECT_EQ(g.Mgr().CancelFailureProtocol(b->GetProviderId(), 1, FALSE, 0), nullptr);
  EXPECT_EQ(g.Mgr().FailureQueue().Count(), 1);
  EXPECT_EQ(g.Mgr().CancelFailureProtocol(b->GetProviderId(), 1, TRUE, 0), nullptr);
  EXPECT_EQ(g.Mgr().FailureQueue().Count(), 0);
}

TEST(Cancel, AnnouncementsAboutAProviderLeaveTheQueue) {
  MgrGroup g;
  TestProvider* a = g.Make(1);
  TestProvider* b = g.Make(2);
  g.Mgr().SaveAnnouncementProtocol(new SAnnouncementProtocol(&g, a));
  g.Mgr().SaveAnnouncementProtocol(new SAnnouncementProtocol(&g, b));
  g.Mgr().CancelAnnouncementProtocols(a->GetProviderId());
  ASSERT_EQ(g.Mgr().AnnouncementQueue().Count(), 1);
  // Peek leaves the protocol in the queue, which still owns it, so the test must not delete it.
  auto* left = dynamic_cast<SAnnouncementProtocol*>(g.Mgr().AnnouncementQueue().Peek());
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(left->MyAnnouncementProtocol(b->GetProviderId()));
}

// ---- The provider-message and state-change protocols ---------------------------

TEST(ValueProtocols, ProposalsCarryTheirValueKindAndToken) {
  SProtocolToken token(SequenceNum(3), 9);
  // Two phases and a time limit of 5. A new proposal already stands in phase 1, unlike the
  // broadcast copies below, which start at 0.
  SPBMProtocol message(&token, 2, 5, new SProviderMessage("hello"), nullptr);
  EXPECT_EQ(message.GetType(), ProviderMessage);
  EXPECT_EQ(message.GetNumberPhases(), 2);
  EXPECT_EQ(message.GetThisPhase(), 1);
  EXPECT_EQ(message.GetTimeLimit(), 5);
  EXPECT_EQ(*message.GetProtocolToken(), token);
  EXPECT_EQ(message.ProviderMessageLength(), 5u);
  // A value protocol answers null for the kind of value it does not carry, so callers have to
  // check before use.
  EXPECT_EQ(message.GetProposedState(), nullptr);
  EXPECT_TRUE(message.CanCollide());

  SStateProtocol change(&token, 1, 0, new SStateValue("abc"), nullptr);
  EXPECT_EQ(change.GetType(), StateValueChange);
  EXPECT_EQ(change.ProposedStateLength(), 3u);
  EXPECT_EQ(change.GetProviderMessage(), nullptr);

  // Without a token the proposal takes the wild-card one.
  SPBMProtocol bare(nullptr, 1, 0, nullptr, nullptr);
  EXPECT_EQ(*bare.GetProtocolToken(), wildCardProtocolToken);
  // A null message is allowed and counts as length 0.
  EXPECT_EQ(bare.ProviderMessageLength(), 0u);

  TraceCapture capture(TRACE_FYI);
  message.WriteData(gTraceStream, TRACE_FYI);
  change.WriteData(gTraceStream, TRACE_FYI);
  gTraceStream << endl;
  EXPECT_NE(capture.text().find("SPBMProtocol: requested by: SVProtocol:"), std::string::npos);
  EXPECT_NE(capture.text().find("SStateProtocol: requested by: SVProtocol:"), std::string::npos);
}

TEST(ValueProtocols, BroadcastCopiesBecomeTheExecutingProtocol) {
  MgrGroup g;
  // Constructing from a group alone installs the object as the executing protocol at once, with
  // the group's token and no phases yet. The manager then holds it, so the test never deletes it.
  auto* message = new SPBMProtocol(&g);
  EXPECT_EQ(g.ExecutingProtocol(), message);
  EXPECT_EQ(message->GetNumberPhases(), 0);
  EXPECT_EQ(message->GetThisPhase(), 0);
  EXPECT_EQ(*message->GetProtocolToken(), g.ProtocolToken());
  // A second copy displaces (and destroys) the first.
  auto* change = new SStateProtocol(&g);
  EXPECT_EQ(g.ExecutingProtocol(), change);
  g.Mgr().ClearExecutingProtocol();
}

// One phase on a one-node group: approved at once, counted, and the group
// takes the new state value and the protocol's token.
TEST(ValueProtocols, OnePhaseRunOnOneNode) {
  const struct {
    int kind;
    SProtocolMgr::ECounter approved;
  } cases[] = {
      {ProviderMessage, SProtocolMgr::kPBMApproved},
      {StateValueChange, SProtocolMgr::kStateApproved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    MgrGroup g;
    auto* member = new SProvider(kOtherNode, 1, 1, &g, TRUE, FALSE, 2, 2);
    g.AppendRealProvider(member, FALSE, FALSE, 0);
    // Uses the group's own token, because a proposal with any other would be refused as outdated
    // before it ran.
    SVProtocol* proposal = Proposal(c.kind, &g, member, g.ProtocolToken());
    // The single phase completes inside this call, so proposal is already destroyed when it
    // returns.
    g.Mgr().ExecuteThisProtocol(proposal);
    EXPECT_EQ(g.ExecutingProtocol(), nullptr);  // completed and destroyed
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kTotalApproved), 1);
    EXPECT_EQ(g.Mgr().Counter(c.approved), 1);
    // Relies on the order of ECounter: the entry just before each approved counter must also have
    // risen to 1. Reordering that enumeration would break this check.
    EXPECT_EQ(g.Mgr().Counter(static_cast<SProtocolMgr::ECounter>(c.approved - 1)), 1);
    // Both parts of the token advance with an approved protocol, from (1, 1) to (2, 2).
    EXPECT_EQ(g.ProtocolToken(), SProtocolToken(SequenceNum(2), 2));
    const std::string value(reinterpret_cast<const char*>(g.StateValue()->Data()),
                            g.StateValue()->Length());
    // A provider message leaves the group's initial state value, four zero bytes, as it was. The
    // state change replaces it with the one byte given in Proposal().
    EXPECT_EQ(value, c.kind == StateValueChange ? std::string("s") : std::string(4, '\0'));
  }
}

TEST(ValueProtocols, OutdatedProposalIsRefused) {
  MgrGroup g;
  auto* member = new TestProvider(&g, 1);
  g.AppendRealProvider(member, FALSE, FALSE, 0);
  // Token (1, 7) does not match the group's (1, 1). The proposal must end without being counted as
  // executed, give the proposer its last request back, and leave state value and token alone.
  SVProtocol* proposal = Proposal(StateValueChange, &g, member, kOther);
  member->SetLastRequest(proposal);
  g.Mgr().ExecuteThisProtocol(proposal);
  EXPECT_EQ(member->GetLastRequest(), nullptr);
  EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kTotalExecuted), 0);
  EXPECT_EQ(g.StateValue()->Length(), 4u);
  EXPECT_EQ(g.ProtocolToken(), kCurrent);
}

TEST(ValueProtocols, GroupWithoutProvidersKeepsItsStateValue) {
  MgrGroup g;
  TraceCapture capture(TRACE_FYI);
  g.StoreNewStateValue(new SStateValue("new"), TRUE);
  EXPECT_NE(capture.text().find("Trying to store a new state value, but have no providers."),
            std::string::npos);
  // The length tells the two apart: the initial value has 4 bytes, the rejected "new" only 3.
  EXPECT_EQ(g.StateValue()->Length(), 4u);
}

}  // namespace
