// Test support for the announcement protocol and the broadcast readers: a
// real group (tables, special provider, protocol manager) whose role and
// local member count the test sets, and a seam that records what the
// protocols send.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PBContainer.h"
#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupName.h"
#include "SProtocolMgr.h"
#include "SSuppNotice.h"
#include "SVote.h"
#include "supp_double.h"

namespace announcetest {

// A group of this node with its own protocol manager.  Its delayed runs
// are only counted (no job is queued).
class TestGroup : public SGroup {
 public:
  explicit TestGroup(Boolean gl = FALSE) : SGroup(nullptr, Name(), gl) {
    protocolMgr = CreateProtocolMgr();
  }
  void EstablishDelayedProtocol(int) override { ++delayedRuns; }
  void SetLocalMembers(int n) { localProviderCount = n; }
  void SetGL(Boolean gl) { weAreGL = gl; }
  void SetToken(const SProtocolToken& t) { protocolToken = t; }
  using SGroup::ClearFlag;
  using SGroup::SetFlag;
  int DroppedTotal() const { return droppedTotal; }

  int delayedRuns = 0;

 private:
  static SGroupName* Name() {
    static SGroupName kept;
    kept = SGroupName("g1");
    return &kept;
  }
};

// One message a protocol handed to the seam.
struct Sent {
  int type;
  Boolean flag;  // sticky for a send to the group leader, ack type 2 for a broadcast
  std::vector<uint8_t> payload;
};

// What the protocols send, to the group leader, as a broadcast and to the
// local providers.
class RecordingSeam : public suppdouble::SuppDouble {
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
  void SendLocalNotification(SGroup*, SSuppNotice* n) override {
    noticeTypes.push_back(n->NoticeType());
    noticeBodies.emplace_back(n->Body(), n->Body() + n->BodyLength());
  }

 private:
  static void Keep(std::vector<Sent>& to, SDaemonMessage* m, Boolean flag) {
    Sent s{m != nullptr ? static_cast<int>(m->GetType()) : -1, flag, {}};
    if (m != nullptr && m->GetContainer() != nullptr) {
      const auto* p = reinterpret_cast<const uint8_t*>(m->GetContainer()->payload());
      s.payload.assign(p, p + m->GetContainer()->payloadLength());
    }
    to.push_back(std::move(s));
  }
};

inline uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t Half(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace announcetest
