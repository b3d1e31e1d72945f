// The take-over of a domain after its name server failed: the crown
// prince's phase 1 acknowledgement, phase 2 and the dump-state count that
// holds back the commit; the members' handlers of phase 1, phase 2, the
// commit and the dump-state reports (also malformed ones); the abort and
// the dissolution of a domain.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CodeLevel.h"
#include "ns_test_support.h"

namespace nstest {
namespace {

// A broadcast of nsGroup (the payload readers of Sent).
struct Bcast : Sent {
  int ackFlag;
  int pbType;
  uint8_t mgKind;
};

// Collects what the name server code hands to the replaced lower-layer functions, in call order.
// SetUp assigns a fresh record, so counts and vectors start from nothing in each case of a looped
// test too.
struct TakeOverRecord {
  std::vector<Bcast> bcasts;
  std::vector<std::vector<uint8_t>> submits;
  // Each pair is the old domain id, then the new one; domainChanges uses the same order.
  std::vector<std::pair<NodeId, NodeId>> newDomains;
  std::vector<NodeId> keptDomains;
  int recovered = 0;
  int ungets = 0;
  int insertAborts = 0;
  std::vector<std::pair<NodeId, NodeId>> domainChanges;
  std::vector<NodeNum> deleted;  // what the phase 2 broadcast listed
};
// The replacement functions capture nothing, so they reach the running test's record through this
// pointer. It is set only between SetUp and TearDown; a replacement called outside that span would
// dereference null.
TakeOverRecord* gTo = nullptr;

// Copies the bytes out, so a test can inspect them later without relying on how long the container
// lives.
std::vector<uint8_t> PayloadOf(const PBContainer* c) {
  const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
  return std::vector<uint8_t>(p, p + c->payloadLength());
}

// Writes in host byte order at any offset, aligned or not, and grows the vector with zero bytes
// when needed. Put16(p, 12, 1) on an 8-byte vector gives 14 bytes, with 8 to 11 zero.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  if (v.size() < at + 2) v.resize(at + 2);
  std::memcpy(v.data() + at, &x, 2);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  std::memcpy(v.data() + at, &x, 4);
}

class TakeOverTest : public NameServerTest {
 protected:
  // Looped tests call TearDown and SetUp by hand between cases. The fixture object is then the
  // same one, so rec, to and members have to be reset here and not left to their initializers.
  void SetUp() override {
    NameServerTest::SetUp();
    rec = Recorder{};
    to = TakeOverRecord{};
    members.clear();
    gTo = &to;
    // Nothing is delivered and nothing is acknowledged: a recorded broadcast stays outstanding
    // until the test calls ns->Acked() itself. That is what lets a test place the acknowledgement
    // before or after the reports.
    gNsLower.mgBcast = [](MGGroup*, PBContainer* c, int ack, int type) {
      Bcast b;
      b.group = nullptr;
      b.node = 0;
      b.messageType = c->header()->messageType;
      b.payload = PayloadOf(c);
      b.ackFlag = ack;
      b.pbType = type;
      b.mgKind = c->header()->mgMessageType;
      gTo->bcasts.push_back(b);
      return 0;
    };
    gNsLower.pbsSubmit = [](MGGroup*, PBContainer* c) {
      gTo->submits.push_back(PayloadOf(c));
      return 0;
    };
    gNsLower.pbsNewDomainId = [](const NodeId* o, const NodeId* n, PBContainer*) {
      gTo->newDomains.emplace_back(*o, *n);
      return 0;
    };
    gNsLower.pbsDeleteDomainId = [](const NodeId* keep) {
      gTo->keptDomains.push_back(*keep);
      return 0;
    };
    gNsLower.pbsRecovered = [](MGGroup*) {
      ++gTo->recovered;
      return 0;
    };
    gNsLower.pbsUnget = [](MGGroup*) {
      ++gTo->ungets;
      return 0;
    };
    gNsLower.mgInsertAbort = [](MGGroup*) { ++gTo->insertAborts; };
    gNsLower.mgDomainChanged = [](const NodeId& o, const NodeId& n) {
      gTo->domainChanges.emplace_back(o, n);
    };
    // The delete broadcast of the deletion list, as the meta-group layer
    // builds it (leader, count, nodes), emptying the list.
    gNsLower.mgCreateDeleteBcast = [](MGGroup* g) {
      // Counted before the loop, because removeFirst empties the list. For nodes 2 and 6 the count
      // is 2 and the payload has 8 bytes: leader, 2, 2, 6.
      const int n = g->deletionList.numberOfElements();
      auto* c = new PBContainer(4 + 2 * n);
      std::vector<uint8_t> body;
      Put16(body, 0, gMyNodeId.nodeNumber);
      Put16(body, 2, static_cast<uint16_t>(n));
      NodeId id;
      for (int i = 0; g->deletionList.removeFirst(id); ++i) {
        Put16(body, 4 + 2 * i, id.nodeNumber);
        gTo->deleted.push_back(id.nodeNumber);
      }
      // Fits exactly as long as the loop removed n nodes: the last Put16 then ended at byte 4 + 2
      // * n, the size the container was made with.
      std::memcpy(c->payload(), body.data(), body.size());
      c->header()->messageType = kPB_MG_BCAST;
      // The list is built as a plain delete broadcast. The take-over has to change this kind to
      // kTakeOverBcastP2 before sending, and the first test checks that it did.
      c->header()->mgMessageType = MGLayer::kDeleteBcast;
      return c;
    };
  }
  // gTo is cleared last, so that a replacement function reached during the base teardown would
  // still find its record.
  void TearDown() override {
    NameServerTest::TearDown();
    gTo = nullptr;
  }

  // A process group of this daemon with token g.s, leader `leader`.
  MGGroup* OwnGroup(const char* name, GroupNum number, uint16_t seq, NodeNum leader, uint16_t hwm) {
    auto* g = new MGGroup(name);
    g->gid = GroupId{number, SequenceNum(seq)};
    g->HWM = SequenceNum(hwm);
    AddMember(g, leader);
    // This daemon is added separately only when another node leads, so it is never in the list
    // twice. Incarnation 9 matches its node id 4.9.
    if (leader != gMyNodeId.nodeNumber) AddMember(g, gMyNodeId.nodeNumber, 9);
    return g;
  }

  // The crown prince (this node 4.9) of the failed domain 2.3 with members
  // 2 (the failed name server), 4, 5 and 6, running phase 1.
  void CrownPrinceInPhase1(const std::vector<std::pair<NodeNum, MGNodeInfo::ENsNodeStatus>>& ms) {
    // The returned records are kept so that tests can let a given node fail later. Entries of
    // nodes that phase 2 removes must not be used after TakeOverPhase1Acked.
    for (const auto& [node, status] : ms)
      members[node] = AddMember(ns->nsGroup, node, node == 4 ? 9 : 1, status);
    // The state is set directly instead of being reached through the recovery, so no phase 1
    // broadcast is recorded and to.bcasts[0] is the phase 2 broadcast.
    ns->domainId = NodeId{2, SequenceNum(3)};
    ns->nsState = NS::kRecoverAscending;
    ns->inRecovery = true;
    ns->protocolInProgress = NS::kTakeOverProtocol;
    ns->outstandingBroadcast = NS::kTakeOverPhase1Bcast;
  }
  // A member (this node 4.9) of domain 2.3 waiting for crown prince 3.1.
  void MemberInKowtow() {
    // Node 2 has incarnation 3, the same as in the domain id 2.3 set below. theCP has to be 3.1,
    // because an incoming phase 1 is accepted or refused by comparing its sender with it.
    AddMember(ns->nsGroup, 2, 3, MGNodeInfo::kPresumedDown);
    ns->theCP = AddMember(ns->nsGroup, 3, 1);
    AddMember(ns->nsGroup, 4, 9);
    AddMember(ns->nsGroup, 5, 1);
    ns->domainId = NodeId{2, SequenceNum(3)};
    ns->nsState = NS::kKowtow;
    ns->inRecovery = true;
  }

  // The sender's id goes in twice, at offsets 4 and 8, and the rest up to the fixed length stays
  // zero. The sender is independent of the node that delivers the message, which makes relayed
  // messages possible: source 5 with sender 3.1.
  static std::vector<uint8_t> PhaseOne(NodeId sender) {
    std::vector<uint8_t> p(NsMsg::kTakeOverPhase1Length, 0);
    Put32(p, 0, NsMsg::kTakeOverPhase1);
    Put16(p, 4, sender.nodeNumber);
    Put16(p, 6, sender.incarnation.value());
    Put16(p, 8, sender.nodeNumber);
    Put16(p, 10, sender.incarnation.value());
    return p;
  }
  // Unlike the other messages this one has no leading 32-bit kind; the receiver tells it by the
  // mgKind in the header. PhaseTwo(3, {2, 4}) gives the four 16-bit values 3, 2, 2, 4.
  static std::vector<uint8_t> PhaseTwo(NodeNum leader, const std::vector<NodeNum>& gone) {
    std::vector<uint8_t> p;
    Put16(p, 0, leader);
    Put16(p, 2, static_cast<uint16_t>(gone.size()));
    for (size_t i = 0; i < gone.size(); ++i) Put16(p, 4 + 2 * i, gone[i]);
    return p;
  }
  struct DumpEntry {
    GroupNum number;
    uint16_t seq;
    uint16_t hwm;
    bool gl;
    std::string name;
  };
  // A current-form dump state of the entries.
  static std::vector<uint8_t> DumpState(const std::vector<DumpEntry>& es) {
    std::vector<uint8_t> p;
    Put32(p, 0, NsMsg::kDumpState);
    Put16(p, 4, static_cast<uint16_t>(es.size()));
    // Offsets inside the message count from byte 4, just after the kind. So 8 means byte 12, where
    // the first entry starts, and 0 means there is no entry.
    Put16(p, 6, es.empty() ? 0 : 8);
    // Makes the header 12 bytes long even when the report has no entries.
    Put32(p, 8, 0);
    // The names follow the last entry. With the two entries g7 and g8 they start at offset 8 + 24
    // = 32, which is byte 36; g7 and its NUL take 3 bytes, so g8 is at offset 35.
    size_t name = 8 + 12 * es.size();
    for (size_t i = 0; i < es.size(); ++i) {
      const size_t e = 12 + 12 * i;
      Put16(p, e, es[i].number);
      Put16(p, e + 2, es[i].seq);
      Put16(p, e + 4, es[i].hwm);
      Put16(p, e + 6, es[i].gl ? 1 : 0);
      Put16(p, e + 8, static_cast<uint16_t>(name));
      // The entries form a chain: the first of two points to offset 20, byte 24, which is where e
      // puts the second. The last one holds 0.
      Put16(p, e + 10, i + 1 < es.size() ? static_cast<uint16_t>(8 + 12 * (i + 1)) : 0);
      // The zero fill supplies the NUL that the copy below leaves out. A single entry g7 gives 4 +
      // 20 + 2 + 1 = 27 bytes in all.
      p.resize(4 + name + es[i].name.size() + 1, 0);
      std::memcpy(p.data() + 4 + name, es[i].name.c_str(), es[i].name.size());
      name += es[i].name.size() + 1;
    }
    return p;
  }
  void DeliverMsg(NodeNum source, const std::vector<uint8_t>& payload, uint8_t pbType,
                  NodeId domain, uint8_t mgKind = 0) {
    Deliver(source, Message(payload, pbType, domain, mgKind));
  }
  // Every member acknowledged phase 2 (the outstanding broadcast).
  void PhaseTwoAcked() {
    ASSERT_EQ(ns->outstandingBroadcast, NS::kTakeOverPhase2Bcast);
    ns->Acked();
  }
  // Counts over the whole record instead of looking at the last broadcast, so a commit sent twice
  // shows up as 2.
  int CommitsSent() const {
    int n = 0;
    for (const Bcast& b : to.bcasts) n += b.kind() == NsMsg::kTakeOverCommit ? 1 : 0;
    return n;
  }

  TakeOverRecord to;
  std::map<NodeNum, MGNodeInfo*> members;
};

// ---- The crown prince ------------------------------------------------------

TEST_F(TakeOverTest, PhaseOneAckMakesTheCrownPrinceTheNameServerAndStartsPhaseTwo) {
  OwnGroup("alpha", 3, 1, 4, 7);  // this daemon leads
  OwnGroup("beta", 5, 2, 5, 11);  // node 5 leads
  CrownPrinceInPhase1({{2, MGNodeInfo::kPresumedDown},
                       {4, MGNodeInfo::kUp},
                       {5, MGNodeInfo::kUp},
                       {6, MGNodeInfo::kPotatoe}});
  // Points at a record that the take-over removes. The pointer must be cleared with it, or it
  // would be left dangling.
  ns->theOldNS = members[2];
  ns->TakeOverPhase1Acked();

  EXPECT_EQ(ns->nsState, NS::kBecomeNS);
  EXPECT_EQ(ns->domainId, gMyNodeId);
  EXPECT_EQ(ns->previousDomainId, (NodeId{2, SequenceNum(3)}));
  EXPECT_FALSE(ns->inRecovery);
  EXPECT_EQ(ns->theOldNS, nullptr);  // its record is gone
  EXPECT_EQ(ns->nsGroup->nodeInfoList.numberOfElements(), 2);
  EXPECT_EQ(ns->dumpStateMessagesNeeded, 2);  // this daemon and node 5
  // The daemon's own groups are merged directly, with no message, so its own report already counts
  // when phase 2 starts.
  EXPECT_EQ(ns->dumpStateMessagesGotten, 1);
  ASSERT_EQ(to.newDomains.size(), 1u);
  EXPECT_EQ(to.newDomains[0].second, gMyNodeId);
  ASSERT_EQ(to.domainChanges.size(), 1u);
  EXPECT_EQ(to.domainChanges[0].first, (NodeId{2, SequenceNum(3)}));
  // Phase 2: the failed members listed, kind 9, flag 2, MG-BCAST.
  ASSERT_EQ(to.bcasts.size(), 1u);
  EXPECT_EQ(to.bcasts[0].mgKind, MGLayer::kTakeOverBcastP2);
  EXPECT_EQ(to.bcasts[0].ackFlag, 2);
  EXPECT_EQ(to.bcasts[0].pbType, kPB_MG_BCAST);
  // Every node whose status is not kUp is listed, the kPotatoe one as well as the failed name
  // server. That leaves 4 and 5 in the group.
  EXPECT_EQ(to.deleted, (std::vector<NodeNum>{2, 6}));
  EXPECT_EQ(ns->outstandingBroadcast, NS::kTakeOverPhase2Bcast);
  // Its own groups are in the table, with their leaders.
  NsGroup* alpha = gNsAnchor.Lookup("alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->gid, (GroupId{3, SequenceNum(1)}));
  EXPECT_EQ(alpha->GL, 4);
  EXPECT_TRUE(ns->noNS);  // until the commit
}

// Reports, failures and the phase 2 acknowledgement in every order: the
// commit goes out once, at the first moment both conditions hold.
TEST_F(TakeOverTest, CommitWaitsForEveryNeededReportAndThePhaseTwoAck) {
  enum Step { kAck, kReport5, kReport6, kFail5, kFail6 };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t commitAfter;  // index of the step after which the commit is out
  };
  // The fourth case guards the bookkeeping. Three reports are needed and one is there; node 6
  // reports, making two, and then fails. If only the needed count dropped to two, the
  // acknowledgement at index 2 would release the commit without node 5's groups. It must wait for
  // index 3.
  const std::vector<Case> cases = {
      {"reports then ack", {kReport5, kReport6, kAck}, 2},
      {"ack then reports", {kAck, kReport5, kReport6}, 2},
      {"member fails before reporting", {kAck, kReport5, kFail6}, 2},
      {"member fails after reporting", {kReport6, kFail6, kAck, kReport5}, 3},
      {"both fail", {kFail5, kAck, kFail6}, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The test framework runs these only around the whole test, so each case renews the daemon's
    // state itself.
    TearDown();
    SetUp();
    CrownPrinceInPhase1({{2, MGNodeInfo::kPresumedDown},
                         {4, MGNodeInfo::kUp},
                         {5, MGNodeInfo::kUp},
                         {6, MGNodeInfo::kUp}});
    ns->TakeOverPhase1Acked();
    ASSERT_EQ(ns->dumpStateMessagesNeeded, 3);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      switch (tc.steps[i]) {
        case kAck: PhaseTwoAcked(); break;
        case kReport5:
          DeliverMsg(5, DumpState({{7, 1, 3, true, "g7"}}), kPB_SUPP_MSG, gMyNodeId);
          break;
        // An empty report counts as much as one with groups: what matters is that the member has
        // answered.
        case kReport6: DeliverMsg(6, DumpState({}), kPB_SUPP_MSG, gMyNodeId); break;
        case kFail5: ns->NodeFailedDuringTakeOver(members[5], false); break;
        case kFail6: ns->NodeFailedDuringTakeOver(members[6], false); break;
      }
      // Checked after every step, so a commit that is early, late or repeated fails at the step
      // that caused it.
      EXPECT_EQ(CommitsSent(), i >= tc.commitAfter ? 1 : 0) << "after step " << i;
    }
    EXPECT_EQ(ns->outstandingBroadcast, NS::kTakeOverCommitBcast);
    EXPECT_FALSE(ns->noNS);
    EXPECT_EQ(rec.reissues, 1);
    EXPECT_EQ(to.recovered, 1);
  }
}

TEST_F(TakeOverTest, CrownPrinceAloneCommitsRightAfterThePhaseTwoAck) {
  CrownPrinceInPhase1({{2, MGNodeInfo::kPresumedDown}, {4, MGNodeInfo::kUp}});
  ns->TakeOverPhase1Acked();
  // The daemon's own report already meets the count, so the acknowledgement alone holds back the
  // commit.
  EXPECT_EQ(ns->dumpStateMessagesNeeded, 1);
  EXPECT_EQ(CommitsSent(), 0);
  PhaseTwoAcked();
  ASSERT_EQ(CommitsSent(), 1);
  const Bcast& commit = to.bcasts.back();
  EXPECT_EQ(commit.ackFlag, 3);
  EXPECT_EQ(commit.pbType, kPB_SUPP_BCAST);
  EXPECT_EQ(commit.payload.size(), static_cast<size_t>(NsMsg::kTakeOverCommitLength));
}

TEST_F(TakeOverTest, ADissolvingNameServerSendsTheCommitButServesNoRequests) {
  CrownPrinceInPhase1({{4, MGNodeInfo::kUp}});
  // Set before phase 1 is acknowledged, so the flag is in force for the whole of phase 2. The
  // commit still goes out to end the protocol, but noNS stays set and the queued requests are not
  // reissued.
  ns->dieDomainDie = true;
  ns->TakeOverPhase1Acked();
  PhaseTwoAcked();
  EXPECT_EQ(CommitsSent(), 1);
  EXPECT_TRUE(ns->noNS);
  EXPECT_EQ(rec.reissues, 0);
}

// Unwanted reports change nothing; reports that would read past their
// payload are refused whole.
TEST_F(TakeOverTest, DumpStateReportsAreTakenOnlyWhenExpectedAndWellFormed) {
  CrownPrinceInPhase1({{4, MGNodeInfo::kUp}, {5, MGNodeInfo::kUp}, {6, MGNodeInfo::kUp}});
  ns->TakeOverPhase1Acked();
  auto good = DumpState({{7, 1, 3, true, "g7"}, {8, 2, 4, false, "g8"}});
  std::vector<uint8_t> nameWithoutNul = good;
  // The first entry, g7, stays well formed here. Finding no g7 afterwards shows that the whole
  // report is checked before anything of it is merged.
  nameWithoutNul.pop_back();  // the last name's NUL
  std::vector<uint8_t> entryOutside = good;
  // The first entry starts at byte 12 and keeps its next offset 10 bytes in, hence byte 22. The
  // name offset changed below is 8 bytes in, at byte 20.
  Put16(entryOutside, 4 + 8 + 10, 0x7000);  // first entry's next offset
  std::vector<uint8_t> countPast = DumpState({{7, 1, 3, true, "g7"}});
  // The payload has 27 bytes, while 500 entries would need 6000.
  Put16(countPast, 4, 500);
  std::vector<uint8_t> nameOutside = DumpState({{7, 1, 3, true, "g7"}});
  Put16(nameOutside, 4 + 8 + 8, 0xFFF0);
  struct Case {
    const char* name;
    NodeNum source;
    std::vector<uint8_t> payload;
    NodeId domain;
  };
  const std::vector<Case> refused = {
      {"name without NUL", 5, nameWithoutNul, gMyNodeId},
      {"next entry outside", 5, entryOutside, gMyNodeId},
      {"count past payload", 5, countPast, gMyNodeId},
      {"name offset outside", 5, nameOutside, gMyNodeId},
      {"other domain", 5, good, NodeId{2, SequenceNum(3)}},
      {"not a member", 3, good, gMyNodeId},
      {"too short", 5, std::vector<uint8_t>(good.begin(), good.begin() + 6), gMyNodeId},
  };
  // All cases share one set-up on purpose: a refused report must not use up node 5's turn, or the
  // good report after the loop would no longer be counted.
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.name);
    DeliverMsg(tc.source, tc.payload, kPB_SUPP_MSG, tc.domain);
    EXPECT_EQ(ns->dumpStateMessagesGotten, 1);
    EXPECT_EQ(gNsAnchor.Lookup("g7"), nullptr);
  }
  DeliverMsg(5, good, kPB_SUPP_MSG, gMyNodeId);
  EXPECT_EQ(ns->dumpStateMessagesGotten, 2);
  ASSERT_NE(gNsAnchor.Lookup("g7"), nullptr);
  // The leader is the reporting node itself, because the entry for g7 has its gl flag set. The one
  // for g8 does not, so only its presence is checked.
  EXPECT_EQ(gNsAnchor.Lookup("g7")->GL, 5);
  ASSERT_NE(gNsAnchor.Lookup("g8"), nullptr);
  // The same member's second report is not counted.
  DeliverMsg(5, good, kPB_SUPP_MSG, gMyNodeId);
  EXPECT_EQ(ns->dumpStateMessagesGotten, 2);
}

// Entries whose token the table never hands out are dropped one by one;
// the report still counts and the good entries are merged.
TEST_F(TakeOverTest, DumpStateEntriesWithTokensOutsideTheTableAreDropped) {
  CrownPrinceInPhase1({{4, MGNodeInfo::kUp}, {5, MGNodeInfo::kUp}});
  ns->TakeOverPhase1Acked();
  DeliverMsg(5,
             DumpState({{0, 1, 3, true, "zero"},
                        {0xFFFF, 1, 3, true, "nil"},
                        {65521, 1, 3, true, "above"},
                        {12, 0xFFFF, 3, true, "nilSeq"},
                        {13, 2, 0xFFFF, false, "good"}}),
             kPB_SUPP_MSG, gMyNodeId);
  EXPECT_EQ(ns->dumpStateMessagesGotten, 2);
  for (const char* name : {"zero", "nil", "above", "nilSeq"})
    EXPECT_EQ(gNsAnchor.Lookup(name), nullptr) << name;
  ASSERT_NE(gNsAnchor.Lookup("good"), nullptr);
  // This entry was sent with an HWM of 0xFFFF and is still merged, while the same value as the
  // token's sequence number gets an entry dropped.
  EXPECT_EQ(gNsAnchor.Lookup("good")->gid, (GroupId{13, SequenceNum(2)}));
}

// A report of more groups than one message carries is not sent.
TEST_F(TakeOverTest, ADumpStateTooLargeForOneMessageIsNotSent) {
  // Enough to overflow for any limit: the entries take 12 bytes each, which leaves less than 12
  // bytes free, and the 12-byte header and the names come on top.
  const int groups = kPBMaxPayloadLength / 12;
  for (int i = 0; i < groups; ++i)
    OwnGroup(("group" + std::to_string(i)).c_str(), static_cast<GroupNum>(i + 1), 1, 4, 1);
  NsSendDumpState(*ns);
  EXPECT_TRUE(to.submits.empty());
  EXPECT_TRUE(trace.has("more than one message carries"));
}

TEST_F(TakeOverTest, AVersionOneReportIsMerged) {
  CrownPrinceInPhase1({{4, MGNodeInfo::kUp}, {5, MGNodeInfo::kUp}});
  ns->TakeOverPhase1Acked();
  std::vector<uint8_t> p;
  Put32(p, 0, NsMsg::kDumpStateV1);
  Put16(p, 4, 5);
  Put16(p, 6, 1);
  Put16(p, 12, 1);
  // A 14-byte header and one fixed record of 24 bytes, 38 in all. The zero fill also provides the
  // NUL at byte 34, right after the 16 name bytes copied to 18 to 33.
  p.resize(14 + 24, 0);
  Put16(p, 14, 9);
  Put16(p, 16, 4);
  std::memcpy(p.data() + 18, "veryLongNameOfSixteenPlus", 16);  // cut to 16, NUL at 17th
  p[14 + 21] = 1;
  Put16(p, 14 + 22, 6);
  DeliverMsg(5, p, kPB_SUPP_MSG, gMyNodeId);
  EXPECT_EQ(ns->dumpStateMessagesGotten, 2);
  NsGroup* g = gNsAnchor.Lookup("veryLongNameOfSi");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gid, (GroupId{9, SequenceNum(4)}));
  EXPECT_EQ(g->GL, 5);
  // A count past the payload is refused.
  std::vector<uint8_t> past = p;
  // Three records would need 14 + 72 = 86 bytes, but only 38 are there.
  Put16(past, 12, 3);
  members[6] = AddMember(ns->nsGroup, 6, 1);
  // Node 6 was added after phase 2 began, so it is marked by hand as still owing a report.
  // Otherwise the message could be refused as unexpected and the count check would go untested.
  members[6]->needDSM = 1;
  DeliverMsg(6, past, kPB_SUPP_MSG, gMyNodeId);
  EXPECT_EQ(ns->dumpStateMessagesGotten, 2);
}

// ---- Members ---------------------------------------------------------------

TEST_F(TakeOverTest, PhaseOneFromTheCrownPrinceIsTakenOthersAreRefused) {
  struct Case {
    const char* name;
    NodeNum source;
    NodeId sender;
    NodeId domain;
    NS::ENsState state;
    bool cpUnDown;
    NS::ENsState after;
    std::vector<std::pair<NodeNum, EPBNackReason>> nacks;
  };
  const NodeId d{2, SequenceNum(3)};
  const NodeId cp{3, SequenceNum(1)};
  const std::vector<Case> cases = {
      {"from the crown prince", 3, cp, d, NS::kKowtow, false, NS::kTakeOver, {}},
      {"relayed by another node", 5, cp, d, NS::kKowtow, false, NS::kTakeOver, {}},
      {"another domain",
       3,
       cp,
       NodeId{6, SequenceNum(1)},
       NS::kKowtow,
       false,
       NS::kKowtow,
       {{3, UnknownDomain}}},
      {"sender not the crown prince",
       5,
       NodeId{5, SequenceNum(1)},
       d,
       NS::kKowtow,
       false,
       NS::kKowtow,
       {{5, UnknownDomain}}},
      {"while grovelling", 3, cp, d, NS::kGrovel, false, NS::kGrovel, {{3, ImAPotatoe}}},
      {"my own, unfitting", 4, gMyNodeId, d, NS::kKowtow, false, NS::kKowtow, {}},
      {"crown prince in doubt", 3, cp, d, NS::kKowtow, true, NS::kKowtow, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    MemberInKowtow();
    ns->nsState = tc.state;
    if (tc.cpUnDown) ns->theCP->status = MGNodeInfo::kUnDown;
    DeliverMsg(tc.source, PhaseOne(tc.sender), kPB_SUPP_BCAST, tc.domain);
    EXPECT_EQ(ns->nsState, tc.after);
    // Compared in full, so the two silent cases, the daemon's own message and a crown prince in
    // doubt, also prove that no refusal was sent.
    EXPECT_EQ(rec.nacks, tc.nacks);
    if (tc.after == NS::kTakeOver) {
      // Phase 1 only notes the coming name server; the member's domainId changes with phase 2.
      EXPECT_EQ(ns->pendingNS, cp);
      EXPECT_EQ(ns->protocolInProgress, NS::kTakeOverProtocol);
      EXPECT_EQ(ns->outstandingBroadcast, NS::kTakeOverPhase1Bcast);
      ASSERT_EQ(to.newDomains.size(), 1u);
      EXPECT_EQ(to.newDomains[0].second, cp);
    } else {
      EXPECT_TRUE(to.newDomains.empty());
    }
  }
}

TEST_F(TakeOverTest, PhaseTwoFromTheNewNameServerMakesTheMemberCertainAndReport) {
  MemberInKowtow();
  OwnGroup("alpha", 3, 1, 3, 7);
  const NodeId cp{3, SequenceNum(1)};
  // Phase 1 still travels in the old domain 2.3, whereas phase 2 and the commit below carry the
  // new domain 3.1.
  DeliverMsg(3, PhaseOne(cp), kPB_SUPP_BCAST, NodeId{2, SequenceNum(3)});
  ASSERT_EQ(ns->nsState, NS::kTakeOver);
  DeliverMsg(3, PhaseTwo(3, {2}), kPB_MG_BCAST, cp, MGLayer::kTakeOverBcastP2);
  EXPECT_EQ(ns->nsState, NS::kCertain);
  EXPECT_EQ(ns->domainId, cp);
  EXPECT_EQ(ns->previousDomainId, (NodeId{2, SequenceNum(3)}));
  EXPECT_EQ(ns->outstandingBroadcast, NS::kTakeOverPhase2Bcast);
  EXPECT_EQ(to.recovered, 1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"delete"}));
  // Every remaining member is up again.
  MGNodeInfoList& list = ns->nsGroup->nodeInfoList;
  for (MGNodeInfo* m = list.initIteration(); m; m = list.iterateNext())
    EXPECT_EQ(m->status, MGNodeInfo::kUp);
  list.endIteration();
  // The report: one entry, alpha, led by node 3, HWM 7.
  ASSERT_EQ(to.submits.size(), 1u);
  const std::vector<uint8_t>& r = to.submits[0];
  uint16_t n, first, number, flags, nameAt, next, seq;
  std::memcpy(&n, r.data() + 4, 2);
  std::memcpy(&first, r.data() + 6, 2);
  std::memcpy(&number, r.data() + 12, 2);
  // Despite the variable's name this is the HWM, 4 bytes into the entry at byte 12. The token's
  // sequence number at byte 14 is not read.
  std::memcpy(&seq, r.data() + 16, 2);
  std::memcpy(&flags, r.data() + 18, 2);
  std::memcpy(&nameAt, r.data() + 20, 2);
  std::memcpy(&next, r.data() + 22, 2);
  EXPECT_EQ(r.size(), 12u + 12u + 6u);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(first, 8);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(seq, 7);
  // No leader flag, because node 3 leads alpha and this daemon is only a member.
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(next, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 4 + nameAt), "alpha");

  // The commit ends the protocol and serves the queued requests.
  std::vector<uint8_t> commit(NsMsg::kTakeOverCommitLength, 0);
  Put32(commit, 0, NsMsg::kTakeOverCommit);
  DeliverMsg(3, commit, kPB_SUPP_BCAST, cp);
  EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kNoBcast);
  EXPECT_FALSE(ns->noNS);
  EXPECT_EQ(to.keptDomains, (std::vector<NodeId>{cp}));
  EXPECT_EQ(rec.reissues, 1);
}

TEST_F(TakeOverTest, PhaseTwoRelayedOrListingThisDaemonOrUnexpected) {
  const NodeId cp{3, SequenceNum(1)};
  struct Case {
    const char* name;
    NodeNum source;
    std::vector<NodeNum> gone;
    bool inTakeOver;
    NS::ENsState after;
    std::vector<int> exits;
    size_t submits;
  };
  const std::vector<Case> cases = {
      // To kRecoverUncertain, whose entry finds the crown prince again.
      {"relayed", 5, {2}, true, NS::kKowtow, {}, 0},
      {"lists me", 3, {2, 4}, true, NS::kTakeOver, {14}, 0},
      {"not in take-over", 3, {2}, false, NS::kKowtow, {}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    MemberInKowtow();
    if (tc.inTakeOver) DeliverMsg(3, PhaseOne(cp), kPB_SUPP_BCAST, NodeId{2, SequenceNum(3)});
    DeliverMsg(tc.source, PhaseTwo(3, tc.gone), kPB_MG_BCAST, cp, MGLayer::kTakeOverBcastP2);
    EXPECT_EQ(ns->nsState, tc.after);
    EXPECT_EQ(rec.exits, tc.exits);
    EXPECT_EQ(to.submits.size(), tc.submits);
    // The relayed message still moves the member into the new domain although it ends in kKowtow.
    // The one that lists this daemon does not: it leads to exit 14, which is only recorded here,
    // so the state stays kTakeOver.
    EXPECT_EQ(ns->domainId == cp, tc.exits.empty() && tc.inTakeOver);
  }
  // A node list that runs past the payload is refused.
  TearDown();
  SetUp();
  MemberInKowtow();
  DeliverMsg(3, PhaseOne(cp), kPB_SUPP_BCAST, NodeId{2, SequenceNum(3)});
  std::vector<uint8_t> p = PhaseTwo(3, {2});
  // Forty nodes would need 4 + 80 bytes, and the payload has 6.
  Put16(p, 2, 40);
  DeliverMsg(3, p, kPB_MG_BCAST, cp, MGLayer::kTakeOverBcastP2);
  EXPECT_EQ(ns->nsState, NS::kTakeOver);
}

TEST_F(TakeOverTest, CommitInKowtowPrunesDomainsButKeepsNoNS) {
  MemberInKowtow();
  ns->protocolInProgress = NS::kTakeOverProtocol;
  ns->outstandingBroadcast = NS::kTakeOverPhase2Bcast;
  std::vector<uint8_t> commit(NsMsg::kTakeOverCommitLength, 0);
  Put32(commit, 0, NsMsg::kTakeOverCommit);
  DeliverMsg(3, commit, kPB_SUPP_BCAST, NodeId{6, SequenceNum(1)});  // another domain
  EXPECT_EQ(ns->protocolInProgress, NS::kTakeOverProtocol);
  DeliverMsg(3, commit, kPB_SUPP_BCAST, ns->domainId);
  EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
  // The commit ends the protocol, but a member in kKowtow has no name server to turn to, so its
  // requests stay queued.
  EXPECT_TRUE(ns->noNS);
  EXPECT_EQ(to.keptDomains.size(), 1u);
  EXPECT_EQ(rec.reissues, 0);
}

// ---- Abort and dissolution -------------------------------------------------

TEST_F(TakeOverTest, AbortsOfAnInsertOrATakeOver) {
  struct Case {
    const char* name;
    NS::ENsState state;
    NS::ENsProtocol protocol;
    uint32_t aborted;
    NS::ENsState after;
    int insertAborts;
    int ungets;
    size_t nacks;
  };
  // An insert abort depends on the protocol alone and is taken in kCertain too, while a take-over
  // abort also needs the state kTakeOver. An abort that does not fit is answered with one nack and
  // changes nothing.
  const std::vector<Case> cases = {
      // Back to kUncertain, which grovels to node 2; leaving kInserting
      // abandons the meta-group's insert.
      {"insert while inserting", NS::kInserting, NS::kInsertProtocol, 'I', NS::kGrovel, 1, 0, 0},
      {"insert while certain", NS::kCertain, NS::kInsertProtocol, 'I', NS::kCertain, 1, 0, 0},
      {"insert without one", NS::kCertain, NS::kNoProtocol, 'I', NS::kCertain, 0, 0, 1},
      // Withdrawn twice (here and by the aborted take-over), then back to
      // kRecoverUncertain, which without a crown prince starts over.
      {"take-over", NS::kTakeOver, NS::kTakeOverProtocol, 'T', NS::kGrovel, 1, 2, 0},
      {"take-over while certain", NS::kCertain, NS::kTakeOverProtocol, 'T', NS::kCertain, 0, 0, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    BecomeMember();
    ns->nsState = tc.state;
    ns->protocolInProgress = tc.protocol;
    std::vector<uint8_t> p(NsMsg::kAbortLength, 0);
    Put32(p, 0, NsMsg::kAbort);
    Put32(p, 4, tc.aborted);
    DeliverMsg(2, p, kPB_SUPP_BCAST, ns->domainId);
    EXPECT_EQ(ns->nsState, tc.after);
    EXPECT_EQ(to.insertAborts, tc.insertAborts);
    EXPECT_EQ(to.ungets, tc.ungets);
    EXPECT_EQ(rec.nacks.size(), tc.nacks);
    if (tc.aborted == 'I' && tc.nacks == 0) {
      EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
    }
  }
}

TEST_F(TakeOverTest, DieDomainDieOfTheOwnDomainEndsTheMemberAfterHalfASecond) {
  BecomeMember();
  std::vector<uint8_t> p(NsMsg::kDieDomainDieLength, 0);
  Put32(p, 0, NsMsg::kDieDomainDie);
  DeliverMsg(2, p, kPB_SUPP_BCAST, NodeId{6, SequenceNum(1)});  // another domain
  EXPECT_EQ(ns->Timer(NsTimer::kDie), nullptr);
  // Needed because the domain id now matches: only the state keeps the message from starting the
  // timer.
  ns->nsState = NS::kGrovel;  // not in a domain
  DeliverMsg(2, p, kPB_SUPP_BCAST, ns->domainId);
  EXPECT_EQ(ns->Timer(NsTimer::kDie), nullptr);
  ns->nsState = NS::kCertain;
  DeliverMsg(2, p, kPB_SUPP_BCAST, ns->domainId);
  ASSERT_NE(ns->Timer(NsTimer::kDie), nullptr);
  EXPECT_TRUE(rec.exits.empty());
  TimeClass now = currentTime;
  now += TimeClass(1, 0);
  // Moves the clock one second on, past the half-second delay, without waiting. The time has to be
  // set before RunJobs, or the job would not be due yet.
  DelayedJob::SetCurrentTime(now);
  RunJobs();
  EXPECT_EQ(rec.exits, (std::vector<int>{12}));
}

}  // namespace
}  // namespace nstest
