// The provider-message protocol: construction, its request to the group
// leader and the counts of its outcome.
#include "SPBMProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SProviderMessage.h"

// Carries a provider's message through a group protocol. One constructor makes a proposal from its
// parameters, the other an executing copy for a given group. BuildMessage packs the stored
// message, the phase count and the time limit into the request for the group leader. The two
// post-broadcast steps run the base's step first and then count the outcome with the group's
// protocol manager.
SPBMProtocol::SPBMProtocol(SProtocolToken* protToken, short _numPhases, short _timeLimit,
                           SProviderMessage* message, SSuppContainer* request)
    : SVProtocol(ProviderMessage, nullptr, nullptr, request) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SPBMProtocol::SPBMProtocol(SProtocolToken*, short, short, "
                      "SProviderMessage*, SSuppContainer*)");
  // A null token leaves in place whatever the base constructor set.
  if (protToken) SetProtocolToken(*protToken);
  numPhases = _numPhases;
  thisPhase = 1;
  timeLimit = static_cast<uint16_t>(_timeLimit);
  defaultVote = 0;
  if (message) SetProviderMessage(message);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nConstructed a provider message protocol!"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

SPBMProtocol::SPBMProtocol(SGroup* _group) : SVProtocol(ProviderMessage, _group, nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SPBMProtocol::SPBMProtocol(SGroup*)");
  defaultVote = 0;
  BecomeExecutingCopy();
}

SPBMProtocol::~SPBMProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SPBMProtocol::~SPBMProtocol()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing protocol" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

int SPBMProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SPBMProtocol::BuildMessage()");
  // A repeated build would leak the previous message without this; deleting a null pointer does
  // nothing.
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kPBMRequestMsg, group, this, &protocolToken, proposer);
  // The size is kept in broadcastSize as well as returned.
  broadcastSize =
      daemonMessage->CreatePBMRequest(providerMessage, static_cast<uint16_t>(numPhases), timeLimit);
  return broadcastSize;
}

void SPBMProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SPBMProtocol::ApprovedPostBroadcast()");
  SVProtocol::ApprovedPostBroadcast();
  // Both outcomes pass kPBMExecuted, the first of the three PBM counters; the flag tells approval
  // from rejection.
  CountOutcome(SProtocolMgr::kPBMExecuted, TRUE);
}

void SPBMProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SPBMProtocol::RejectedPostBroadcast()");
  SVProtocol::RejectedPostBroadcast();
  CountOutcome(SProtocolMgr::kPBMExecuted, FALSE);
}

void SPBMProtocol::WriteData(TraceStream& ts) {
  ts << "SPBMProtocol: requested by: ";
  SVProtocol::WriteData(ts);
}
