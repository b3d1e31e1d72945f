// The leave protocol in a group of this node: a one-phase leave approved at
// once, an n-phase leave of the last provider approved without a vote, the
// leaver as the only local voter, the writers bounded by the caller's count
// and the notices' fields.
#include <cstring>
#include <string>

#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SLeaveProtocol.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SSuppNotice.h"
#include "gtest/gtest.h"
#include "supp_notice_words.h"
#include "trace_capture.h"

namespace {

constexpr NodeNum kOtherNode = 5;

// A group leader's group of this node with its own protocol manager.
class LeaveGroup : public SGroup {
 public:
  explicit LeaveGroup(int16_t phases) : SGroup(nullptr, Name(), TRUE) {
    char field[32] = {};
    std::memcpy(field, "lv1", 3);
    delete attributes;
    attributes = new SGroupAttributes(0, phases, 1, 3, 0, 0, 0, field, nullptr, 1, 148, 2);
    protocolMgr = CreateProtocolMgr();
  }
  SProvider* Remote(uint16_t instance) {
    return new SProvider(kOtherNode, instance, instance, this, FALSE, FALSE, 2, 2);
  }
  SProvider* Local(uint16_t instance) {
    return new SProvider(gMyNodeId.nodeNumber, instance, 1, this, FALSE, FALSE, 2, 2);
  }
  SProtocolMgr& Mgr() { return *protocolMgr; }

 private:
  static SGroupName* Name() {
    static SGroupName kept;
    kept = SGroupName("lv1");
    return &kept;
  }
};

int Destructed() { return static_cast<int>(SuppCounted<SProvider>::Counts().destructed); }

// The leaver proposes its leave and the group leader runs it.
void Leave(LeaveGroup& g, SProvider* leaver, int phases, int code) {
  SProtocolToken token = g.ProtocolToken();
  auto* leave = new SLeaveProtocol(&token, phases, 0, code, nullptr);
  SProviderId id = *leaver->GetProviderId();
  leaver->HandleProtocolProposalMessage(&id, leave);
  g.Mgr().SendToGL();
  SVProtocol* next = g.Mgr().GetNextProtocol();
  ASSERT_EQ(next, leave);
  g.Mgr().ExecuteThisProtocol(next);
}

// Leaves that end at once in a one-node group: a one-phase leave (others
// stay, in order) and the n-phase leave of the last provider (approved
// without a vote).  The leaver is removed and deleted once; the approved
// leave is counted.
TEST(SLeaveProtocol, LeaverIsGoneAfterTheLeave) {
  const struct {
    int16_t phases;
    int others;
  } cases[] = {{1, 2}, {1, 0}, {2, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.phases) + "/" + std::to_string(k.others));
    LeaveGroup g(k.phases);
    SProvider* leaver = g.Local(1);
    for (int i = 0; i < k.others; ++i) g.Local(static_cast<uint16_t>(i + 2));
    const int before = Destructed();
    Leave(g, leaver, k.phases, 77);
    EXPECT_EQ(Destructed() - before, 1);
    EXPECT_EQ(g.NumberOfProviders(), k.others);
    EXPECT_EQ(g.NumberOfLocalProviders(), k.others);
    for (int i = 0; i < k.others; ++i) EXPECT_EQ(g.ProviderAt(i)->GetProviderId()->instance, i + 2);
    EXPECT_EQ(g.Mgr().GetExecutingProtocol(), nullptr);
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kLeaveApproved), 1);
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kLeaveExecuted), 1);
    EXPECT_EQ(g.Mgr().Counter(SProtocolMgr::kTotalApproved), 1);
  }
}

// An n-phase leave's first phase: the leaver is out of the group at once
// (not yet deleted) and only the others vote; a leaver that was this
// node's only local voter sends the node's vote on without waiting.
TEST(SLeaveProtocol, FirstPhaseRemovesTheLeaverAndTheOthersVote) {
  const struct {
    int localOthers;
    int remoteOthers;
    bool voteSent;
  } cases[] = {{2, 0, false}, {1, 1, false}, {0, 2, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.localOthers) + "/" + std::to_string(k.remoteOthers));
    LeaveGroup g(2);
    SProvider* leaver = g.Local(1);
    for (int i = 0; i < k.localOthers; ++i) g.Local(static_cast<uint16_t>(i + 2));
    for (int i = 0; i < k.remoteOthers; ++i) g.Remote(static_cast<uint16_t>(i + 10));
    const int before = Destructed();
    Leave(g, leaver, 2, 5);
    auto* leave = dynamic_cast<SLeaveProtocol*>(g.Mgr().GetExecutingProtocol());
    ASSERT_NE(leave, nullptr);
    // With other nodes the phase waits for its broadcast: deliver it here.
    if (k.remoteOthers > 0) leave->ExecutePostBroadcast();
    EXPECT_TRUE(leave->RemovedFromGroup());
    EXPECT_FALSE(leave->LeaverDeleted());
    EXPECT_EQ(Destructed() - before, 0);
    EXPECT_EQ(g.NumberOfProviders(), k.localOthers + k.remoteOthers);
    EXPECT_EQ(leave->LocalVotesNeeded(), k.localOthers);
    EXPECT_EQ(leave->VoteSubmitted() ? true : false, k.voteSent);
  }
}

class Probe : public SLeaveProtocol {
 public:
  using SLeaveProtocol::BuildNotification;
  using SLeaveProtocol::SLeaveProtocol;
};

// The leave information and the changing providers: one record (reason 1,
// the leave code, the leaver), never more entries than the caller's count.
TEST(SLeaveProtocol, WritersKeepToTheCallersCount) {
  LeaveGroup g(1);
  SProvider* leaver = g.Remote(3);
  Probe p(nullptr, 1, 0, 0x1234, nullptr);
  p.SetGroup(&g);
  p.SetProposer(leaver);
  const struct {
    int num;
    int written;
  } cases[] = {{1, 1}, {0, 0}, {2, 1}, {-1, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.num);
    char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    char* end = p.FillLeaveInfo(k.num, buf);
    EXPECT_EQ(Get32(buf), static_cast<uint32_t>(k.written));
    EXPECT_EQ(end - buf, 4 + 16 * k.written);
    if (k.written) {
      EXPECT_EQ(Get32(buf + 4), 1u);
      EXPECT_EQ(Get32(buf + 8), 0x1234u);
    }
    EXPECT_EQ(static_cast<unsigned char>(buf[4 + 16 * k.written]), 0x5A);
    std::memset(buf, 0x5A, sizeof buf);
    end = p.FillLeaveInfo(k.num, 4, 4, buf);
    EXPECT_EQ(end - buf, 8 * k.written);
    if (k.written) {
      EXPECT_EQ(Get32(buf + 4), 0x1234u);
    }
    std::memset(buf, 0x5A, sizeof buf);
    end = p.FillChangingProviders(k.num, 4, buf, TRUE);
    EXPECT_EQ(Get32(buf), static_cast<uint32_t>(k.written));
    EXPECT_EQ(end - buf, 4 + 4 * k.written);
  }
}

// The notices of a leave: fields and what-changed by phase and outcome.
TEST(SLeaveProtocol, NoticeFieldsByPhaseAndOutcome) {
  const struct {
    int16_t phases;
    int phase;
    int state;
    int summary;
    int type;
    uint32_t fields;
    uint32_t changed;
  } cases[] = {
      {1, 1, ESVProtocolState::Approved, 1, 4, 0x17F, 0x20},
      {2, 1, ESVProtocolState::Continuing, 0, 3, 0x17F, 0x3},
      {2, 2, ESVProtocolState::Approved, 1, 4, 0x01F, 0x20},
      {2, 2, ESVProtocolState::Rejected, 0x2, 5, 0x01F, 0x20},
      {2, 2, ESVProtocolState::Rejected, 0, 5, 0x00F, 0x40},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.phases) + "/" + std::to_string(k.phase) + "/" +
                 std::to_string(k.state) + "/" + std::to_string(k.summary));
    LeaveGroup g(k.phases);
    SProvider* leaver = g.Remote(3);
    g.Remote(4);
    Probe p(nullptr, k.phases, 0, 9, nullptr);
    p.SetGroup(&g);
    p.SetProposer(leaver);
    p.SetThisPhase(k.phase);
    p.SetState(Executing | k.state);
    p.SetSummaryCode(k.summary);
    ASSERT_GT(p.BuildNotification(), 0);
    SSuppNotice* n = p.GetNotice();
    ASSERT_NE(n, nullptr);
    const char* b = reinterpret_cast<const char*>(n->Body());
    EXPECT_EQ(Get32(b), static_cast<uint32_t>(k.type));
    EXPECT_EQ(Get32(b + 8), 3u);  // leave
    EXPECT_EQ(Get32(b + 20), k.fields);
    const char* at = WhatChangedField(b);
    EXPECT_EQ(Get16(at), 8u);
    EXPECT_EQ(Get32(at + 4), k.changed);
  }
}

// Removal and deletion of the leaver happen once, however often asked.
TEST(SLeaveProtocol, RemovalAndDeletionHappenOnce) {
  LeaveGroup g(2);
  SProvider* leaver = g.Remote(1);
  g.Remote(2);
  Probe p(nullptr, 2, 0, 0, nullptr);
  p.SetGroup(&g);
  p.SetProposer(leaver);
  const int before = Destructed();
  p.RemoveChangingMembersFromGroup();
  p.RemoveChangingMembersFromGroup();
  EXPECT_EQ(g.NumberOfProviders(), 1);
  p.DeleteFailedMembers();
  p.DeleteFailedMembers();
  EXPECT_EQ(Destructed() - before, 1);
  EXPECT_TRUE(p.LeaverDeleted());
  EXPECT_EQ(p.GetProposer(), nullptr);
}

}  // namespace
