// Test support of the name server's protocols and node events: a fixture
// whose lower layers record the broadcasts of nsGroup and the broadcast
// service's recovery calls.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ns_test_support.h"

namespace nstest {

// A broadcast of nsGroup with its flag and PB type.
struct Bcast : nstest::Sent {
  int ackFlag;
  int pbType;
};

inline std::vector<Bcast>* gBcasts = nullptr;
// The insert body (old count, new count, nodes) the insert phase 1 holds.
inline std::vector<uint16_t> gInsertBody;

inline void Call(const char* c) { nstest::gRec->calls.push_back(c); }

class ProtocolTest : public NameServerTest {
 protected:
  void SetUp() override {
    NameServerTest::SetUp();
    gBcasts = &bcasts;
    gInsertBody.clear();
    gNsLower.mgBcast = [](MGGroup* g, PBContainer* c, int ackFlag, int pbType) {
      const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
      Bcast b;
      b.group = g;
      b.node = 0;
      b.messageType = c->header()->messageType;
      b.payload.assign(p, p + c->payloadLength());
      b.ackFlag = ackFlag;
      b.pbType = pbType;
      gBcasts->push_back(b);
      return 0;
    };
    // The insert phase 1 goes into the recovery cache under the next HWM,
    // as the group leader's broadcast does.
    gNsLower.mgSendInsertP1ToAll = [](MGGroup* g) {
      Call("insertP1ToAll");
      auto* c = new PBContainer(static_cast<int>(2 * gInsertBody.size()));
      if (!gInsertBody.empty()) std::memcpy(c->payload(), gInsertBody.data(), c->payloadLength());
      g->HWM = SequenceNum(static_cast<uint16_t>(g->HWM.value() + 1));
      g->recoveryCache.append(g->HWM, c);
    };
    gNsLower.mgSendCommitToAll = [](MGGroup*) { Call("commitToAll"); };
    gNsLower.mgStartDeleteProtocol = [](MGGroup*) { Call("deleteProtocol"); };
    gNsLower.mgInsertAbort = [](MGGroup*) { Call("insertAbort"); };
    gNsLower.pbsReinit = [] {
      Call("reinit");
      return 0;
    };
    gNsLower.pbsDeleteDomainId = [](const NodeId*) {
      Call("deleteDomainIds");
      return 0;
    };
    gNsLower.pbsRecovered = [](MGGroup*) {
      Call("recovered");
      return 0;
    };
    gNsLower.pbsRecoveredNot = [](MGGroup*) {
      Call("recoveredNot");
      return 0;
    };
    gNsLower.pbsUnget = [](MGGroup*) {
      Call("unget");
      return 0;
    };
    gNsLower.pbsNodeDown = [](MGGroup*, MGNodeInfo* m) {
      gRec->calls.push_back("nodeDown " + std::to_string(m->nodeId.nodeNumber));
      return 0;
    };
    gNsLower.pbsNodeUndown = [](MGGroup*, MGNodeInfo* m) {
      gRec->calls.push_back("nodeUndown " + std::to_string(m->nodeId.nodeNumber));
      return 0;
    };
    gNsLower.pbsCancelBroadcast = [](MGGroup*) {
      Call("cancel");
      return 0;
    };
    ns->nsGroup->HWM = SequenceNum(0);
  }
  void TearDown() override {
    // The recovery cache's containers are the test's.
    PBContainer* c = nullptr;
    SequenceNum s;
    while (ns->nsGroup->recoveryCache.initIteration(s, c)) {
      ns->nsGroup->recoveryCache.endIteration();
      ns->nsGroup->recoveryCache.lookupAndRemove(s, c);
      c->decRef();
    }
    gBcasts = nullptr;
    NameServerTest::TearDown();
  }

  uint32_t DueIn(NsTimer::ENsTimer kind) const {
    NsTimer* t = ns->Timer(kind);
    return t ? (t->DueTime() - currentTime).seconds : 0xFFFFFFFFu;
  }
  int Calls(const std::string& c) const {
    return static_cast<int>(std::count(rec.calls.begin(), rec.calls.end(), c));
  }

  std::vector<Bcast> bcasts;
};

}  // namespace nstest
