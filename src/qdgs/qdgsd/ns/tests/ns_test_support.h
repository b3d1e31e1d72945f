// Test support of the name server: a recorder in place of the broadcast
// service and the meta-group layer, and a fixture with a started name
// server object of its own.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsAnchor.h"
#include "NsInstall.h"
#include "NsLower.h"
#include "NsMsg.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"

namespace nstest {

// Swaps the name server's table of lower-layer functions for ones that write each call into a
// Recorder, so a test can feed in messages and check what came out. The fixture puts its own
// recorder behind gRec, installs the table, then builds the name server; TearDown undoes this in
// an order that keeps the recorder reachable while groups and jobs go. The recording functions use
// gRec without a check, so they may run only between SetUp and TearDown.
struct Sent {
  MGGroup* group;
  NodeNum node;
  uint8_t messageType;
  std::vector<uint8_t> payload;
  // The bytes are copied rather than read through a cast, since the payload has no alignment for a
  // wider type. A payload under 4 bytes gives 0, which looks the same as a sent kind of 0.
  uint32_t kind() const {
    uint32_t k = 0;
    if (payload.size() >= 4) std::memcpy(&k, payload.data(), 4);
    return k;
  }
  // off counts from the start of the payload, and a read that would cross the end gives 0. With 5
  // bytes, u16(3) takes bytes 3 and 4, while u16(4) returns 0.
  uint16_t u16(size_t off) const {
    uint16_t v = 0;
    if (off + 2 <= payload.size()) std::memcpy(&v, payload.data() + off, 2);
    return v;
  }
  uint32_t u32(size_t off) const {
    uint32_t v = 0;
    if (off + 4 <= payload.size()) std::memcpy(&v, payload.data() + off, 4);
    return v;
  }
  std::string name(size_t off) const {
    return off < payload.size() ? std::string(reinterpret_cast<const char*>(payload.data() + off))
                                : "";
  }
};

struct Callback {
  MGGroup* group;
  NodeNum gl;
  int success;
};

struct Recorder {
  std::vector<Sent> sends;
  std::vector<std::pair<NodeNum, EPBNackReason>> nacks;
  std::vector<Callback> callbacks;
  std::vector<int> exits;
  std::vector<std::string> calls;
  MGGroup* initGroup = nullptr;
  // Handed out by mgInsertBcastP1Incarnation whatever the message holds, so a test sets it before
  // delivering the message.
  NodeIncarnation listedIncarnation;
  // New members the insert handler enters (node, incarnation).
  std::vector<NodeId> insertMembers;
  int reissues = 0;
};

inline Recorder* gRec = nullptr;

// The back pointer is set before the record joins the member list because GroupsInNode reads a
// record's key through it.
inline MGNodeInfo* AddMember(MGGroup* g, NodeNum node, uint16_t inc = 1,
                             MGNodeInfo::ENsNodeStatus status = MGNodeInfo::kUp) {
  auto* m = new MGNodeInfo(NodeId{node, SequenceNum(inc)});
  m->groupBackPointer = g;
  m->status = status;
  g->nodeInfoList.append(m, false);
  return m;
}

inline NsLower RecordingLower() {
  NsLower l;
  l.pbsInit = [](MGGroup* g) {
    gRec->initGroup = g;
    return 0;
  };
  l.pbsSend = [](MGGroup* g, NodeNum node, PBContainer* c) {
    const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
    // The payload is copied out, so the entry stays readable after the sender drops its container.
    gRec->sends.push_back(
        {g, node, c->header()->messageType, std::vector<uint8_t>(p, p + c->payloadLength())});
    return 0;
  };
  l.pbsNackThis = [](NodeNum node, PBContainer*, EPBNackReason reason) {
    gRec->nacks.emplace_back(node, reason);
    return 0;
  };
  l.pbsJoinDomain = [](MGGroup*, PBContainer*) {
    gRec->calls.push_back("join");
    return 0;
  };
  l.mgHandleInsertBcastP1 = [](MGGroup* g, PBContainer*) {
    gRec->calls.push_back("insertP1");
    // The preset members enter the group during the call, with status kUp, so code running after
    // the handler already sees the new membership.
    for (const NodeId& id : gRec->insertMembers)
      AddMember(g, id.nodeNumber, id.incarnation.value());
    return 0;
  };
  l.mgInsertCommit = [](MGGroup*) {
    gRec->calls.push_back("commit");
    return 0;
  };
  l.mgHandleDeleteBcast = [](MGGroup*, PBContainer*) {
    gRec->calls.push_back("delete");
    return 0;
  };
  l.mgInsertBcastP1Incarnation = [](NodeIncarnation& out, PBContainer*) {
    out = gRec->listedIncarnation;
  };
  l.mgLookupCallback = [](MGGroup* g, NodeNum gl, int success) {
    gRec->callbacks.push_back({g, gl, success});
  };
  l.mgReissueLookups = [] { ++gRec->reissues; };
  // Unlike a real exit this returns, so the code after the call goes on running in a test.
  l.exitProcess = [](int status) { gRec->exits.push_back(status); };
  return l;
}

// A started name server on node 4 (incarnation 9), nodes 2..6 up.
class NameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gRec = &rec;
    // Saved before the table is overwritten, so that TearDown can put back what was installed.
    saved_ = gNsLower;
    gNsLower = RecordingLower();
    NsRegisterCalls();
    MGGroupsInNode::initialize();
    MGInsertedGroups::initialize();
    gNsAnchor.Clear();
    gMyNodeId = NodeId{4, SequenceNum(9)};
    ns = std::make_unique<NS>();
    ns->Init();
    for (NodeNum n = 2; n <= 6; ++n) ns->thePMNodeList.AddNode(n);
    // Worked out after nodes 2 to 6 are listed, since an earlier result would not have taken them
    // into account.
    ns->lnn = ns->LowestUpNode();
  }
  void TearDown() override {
    // The groups go first, while the name server and the recorder still exist, because each
    // group's destructor runs gMGGroupGoneHook and deletes its queued jobs.
    MGGroup::deleteAll();
    ns.reset();
    uint32_t number = 0;
    // The walk goes on from the last number found and not from the record, which the loop body has
    // just deleted.
    for (NsGroup* g = gNsAnchor.NextGroup(1, number); g;
         g = gNsAnchor.NextGroup(number + 1, number))
      delete g;
    gNsAnchor.Clear();
    gNsLower = saved_;
    gRec = nullptr;
  }

  // This daemon becomes the name server of domain 4.9.
  void BecomeNameServer() {
    // The fields are written directly and no protocol runs, so the recorder holds no traffic from
    // the change of role.
    ns->noNS = false;
    ns->nsState = NS::kBecomeNS;
    ns->domainId = gMyNodeId;
  }
  // This daemon is a member of domain 2.3.
  void BecomeMember() {
    ns->noNS = false;
    ns->nsState = NS::kCertain;
    ns->domainId = NodeId{2, SequenceNum(3)};
  }

  // A received message of group 0 with the given payload and header.
  static PBContainer* Message(const std::vector<uint8_t>& payload, uint8_t pbType, NodeId domain,
                              uint8_t mgKind = 0) {
    auto* c = new PBContainer(static_cast<int>(payload.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(c->payload(), payload.data(), payload.size());
    c->header()->messageType = pbType;
    c->header()->mgMessageType = mgKind;
    c->header()->setDomain(domain);
    c->header()->groupNumber = 0;
    return c;
  }
  // Hands a message to NsIncoming and drops it.
  void Deliver(NodeNum source, PBContainer* c) {
    // The reference is held until the handler returns, so a handler that keeps the message longer
    // needs a reference of its own.
    NsIncoming(*ns, source, c);
    c->decRef();
  }
  static std::vector<uint8_t> Bytes(const PBContainer* c) {
    const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
    return std::vector<uint8_t>(p, p + c->payloadLength());
  }
  static void RunJobs() { DelayedJob::RunDueJobs(); }

  FrameTrace trace{TRACE_ERROR | TRACE_WEIRD | TRACE_FYI | TRACE_DEBUG};
  Recorder rec;
  std::unique_ptr<NS> ns;

 private:
  NsLower saved_;
};

}  // namespace nstest
