// Feeds arbitrary messages of group 0 to NsIncoming: the first input bytes
// pick the PB message type, the meta-group kind, the source node and the
// name server's state; the rest is the payload.  Every lower-layer call is
// a no-op, so only the name server's own reading is exercised.
#include <cstdint>
#include <cstring>

#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsAnchor.h"
#include "NsLower.h"
#include "NsMsg.h"

namespace {

NS* Setup() {
  NsLower l;
  l.pbsInit = [](MGGroup*) { return 0; };
  l.pbsSend = [](MGGroup*, NodeNum, PBContainer*) { return 0; };
  l.pbsNackThis = [](NodeNum, PBContainer*, EPBNackReason) { return 0; };
  l.pbsJoinDomain = [](MGGroup*, PBContainer*) { return 0; };
  l.mgHandleInsertBcastP1 = [](MGGroup*, PBContainer*) { return 0; };
  l.mgInsertCommit = [](MGGroup*) { return 0; };
  l.mgHandleDeleteBcast = [](MGGroup*, PBContainer*) { return 0; };
  l.mgInsertBcastP1Incarnation = [](NodeIncarnation& out, PBContainer*) { out = SequenceNum(); };
  l.mgLookupCallback = [](MGGroup*, NodeNum, int) {};
  l.exitProcess = [](int) {};
  gNsLower = l;
  gTraceStream.SetGlobalLevel(TRACE_NONE);
  MGGroupsInNode::initialize();
  MGInsertedGroups::initialize();
  gMyNodeId = NodeId{4, SequenceNum(9)};
  auto* ns = new NS;
  ns->Init();
  for (NodeNum n = 0; n < 8; ++n) ns->thePMNodeList.AddNode(n);
  // Members that owe a dump-state report, so that reports are read.
  for (NodeNum n = 0; n < 8; ++n) {
    auto* m = new MGNodeInfo(NodeId{n, SequenceNum(9)});
    m->groupBackPointer = ns->nsGroup;
    ns->nsGroup->nodeInfoList.append(m, false);
  }
  return ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NS* ns = Setup();
  if (size < 4) return 0;
  ns->nsState = static_cast<NS::ENsState>(data[0] % 13);
  ns->noNS = data[0] & 0x80;
  ns->domainId = NodeId{static_cast<NodeNum>(data[1] & 7), SequenceNum(9)};
  // A state is set here without entering it: kAscend's grovel list, which
  // entering kAscend makes and leaving it frees, is made as entering would.
  if (ns->nsState == NS::kAscend && !ns->theGrovelQ) {
    ns->theGrovelQ = new PMNodeList(2048);
    ns->theGrovelQ->AddNode(gMyNodeId.nodeNumber);
  }
  ns->protocolInProgress = static_cast<NS::ENsProtocol>(data[3] % 5);
  ns->outstandingBroadcast = static_cast<NS::ENsBroadcast>((data[3] >> 4) % 9);
  MGNodeInfoList& members = ns->nsGroup->nodeInfoList;
  for (MGNodeInfo* m = members.initIteration(); m; m = members.iterateNext()) m->needDSM = 1;
  members.endIteration();
  auto* c = new PBContainer(static_cast<int>(size - 4));
  std::memcpy(c->payload(), data + 4, size - 4);
  c->header()->messageType = data[2] & 0x0F;
  c->header()->mgMessageType = data[2] >> 4;
  c->header()->setDomain(ns->domainId);
  NsIncoming(*ns, static_cast<NodeNum>(data[1] >> 4), c);
  c->decRef();
  // Keep the group table from growing without bound over a long run.
  uint32_t number = 0;
  for (NsGroup* g = gNsAnchor.NextGroup(1, number); g; g = gNsAnchor.NextGroup(number + 1, number))
    delete g;
  DelayedJob::RunDueJobs();
  return 0;
}
