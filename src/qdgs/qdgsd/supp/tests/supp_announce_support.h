// Test support for the announcement protocol and the broadcast readers: a
// real group (tables, special provider, protocol manager) whose role and
// local member count the test sets, and a seam that records what the
// protocols send.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "PBContainer.h"
#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupName.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SStateValue.h"
#include "SSuppNotice.h"
#include "SVote.h"
#include "supp_seam_support.h"

namespace announcetest {

// One message handed to a send: its kind, a flag (sticky for a send to
// the group leader, ack type 2 for a broadcast) and the payload bytes.
struct Sent {
  int type;
  Boolean flag;
  std::vector<uint8_t> payload;
};

inline void Keep(std::vector<Sent>& to, SDaemonMessage* m, Boolean flag) {
  Sent s{m != nullptr ? static_cast<int>(m->GetType()) : -1, flag, {}};
  if (m != nullptr && m->GetContainer() != nullptr) {
    const auto* p = reinterpret_cast<const uint8_t*>(m->GetContainer()->payload());
    s.payload.assign(p, p + m->GetContainer()->payloadLength());
  }
  to.push_back(std::move(s));
}

// A real group whose flags, token, drop counts, state value and members
// the test reaches.
class ProbeGroup : public SGroup {
 public:
  using SGroup::SGroup;
  void SetToken(const SProtocolToken& t) { protocolToken = t; }
  using SGroup::ClearFlag;
  using SGroup::Has;
  using SGroup::SetFlag;
  int DroppedDaemonMsg() const { return droppedDaemonMsg; }
  SStateValue* Value() const { return stateValue; }

  // A provider of node that is a member already.
  SProvider* Member(NodeNum node, uint16_t instance, uint16_t serial = 9) {
    return new SProvider(node, instance, serial, this, FALSE, FALSE, 2, 2);
  }
  // Delivers bytes as a container received from node and reads the
  // incoming queue as this group's role says; how many messages were read.
  int Deliver(const std::vector<uint8_t>& bytes, NodeNum from) {
    auto* c = new PBContainer(static_cast<int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(c->payload(), bytes.data(), bytes.size());
    c->setSourceNode(from);
    IncomingMessage(c);
    c->decRef();
    return SDaemonMessage::ReadQueuedMessages(messageQueueHead, weAreGL, FALSE);
  }
};

// A group of this node with its own protocol manager.  Its delayed runs
// are only counted (no job is queued) and what it sends to the group
// leader is kept.
class TestGroup : public ProbeGroup {
 public:
  explicit TestGroup(Boolean gl = FALSE, SGroupAttributes* attrs = nullptr)
      : ProbeGroup(attrs, Name(), gl) {
    protocolMgr = CreateProtocolMgr();
  }
  void EstablishDelayedProtocol(int) override { ++delayedRuns; }
  void SendToGL(SDaemonMessage* m, Boolean sticky) override { Keep(toGL, m, sticky); }
  void SetLocalMembers(int n) { localProviderCount = n; }
  void SetGL(Boolean gl) { weAreGL = gl; }
  int delayedRuns = 0;
  std::vector<Sent> toGL;

 private:
  static SGroupName* Name() {
    static SGroupName kept;
    kept = SGroupName("g1");
    return &kept;
  }
};

// What the protocols send, to the group leader, as a broadcast and to the
// local providers; everything else reaches the real classes.  The seam in
// force while it lives.
class RecordingSeam : public ScopedProductSeam {
 public:
  int nodes = 1;
  std::vector<Sent> toGL, broadcasts;
  std::vector<ESSuppNoticeTypes> noticeTypes;
  std::vector<std::vector<uint8_t>> noticeBodies;

  int NumberOfNodes(SGroup*) override { return nodes; }
  void SendToGL(SGroup*, SDaemonMessage* m, Boolean sticky) override { Keep(toGL, m, sticky); }
  void SendBroadcast(SGroup*, SDaemonMessage* m, Boolean ack2) override {
    Keep(broadcasts, m, ack2);
  }
  void StoreNewStateValue(SGroup* group, SStateValue* value, Boolean reflect) override {
    group->StoreNewStateValue(value, reflect);
  }
  void SendLocalNotification(SGroup*, SSuppNotice* n) override {
    noticeTypes.push_back(n->NoticeType());
    noticeBodies.emplace_back(n->Body(), n->Body() + n->BodyLength());
  }
};

inline uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t Half(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void PutHalf(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutWord(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace announcetest
