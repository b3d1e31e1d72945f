// The state-change protocol: construction, its request to the group
// leader and the counts of its outcome.
#include "SStateProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SStateValue.h"

// Puts a proposed state value to a group's vote, with SVProtocol running the protocol steps. The
// first constructor takes over a proposal that has no group or proposer yet; the second makes the
// executing copy for a group. BuildMessage packs the proposal for the group leader, and the two
// post-broadcast methods let the base finish before they count the outcome.
SStateProtocol::SStateProtocol(SProtocolToken* protToken, short _numPhases, short _timeLimit,
                               SStateValue* newState, SSuppContainer* request)
    : SVProtocol(StateValueChange, nullptr, nullptr, request) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SStateProtocol::SStateProtocol(SProtocolToken*, short, short, "
                      "SStateValue*, SSuppContainer*)");
  if (protToken) SetProtocolToken(*protToken);
  numPhases = _numPhases;
  thisPhase = 1;
  // The signed value is converted to 16 unsigned bits: 30 stays 30, while -1 would become 65535.
  timeLimit = static_cast<uint16_t>(_timeLimit);
  defaultVote = 0;
  // The value is taken over without a copy, so the caller must not delete it afterwards.
  if (newState) SetProposedState(newState);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nConstructed a state change protocol!"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

SStateProtocol::SStateProtocol(SGroup* _group)
    : SVProtocol(StateValueChange, _group, nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SStateProtocol::SStateProtocol(SGroup*)");
  // Set before BecomeExecutingCopy, so the group gets its executing protocol with the default vote
  // in place.
  defaultVote = 0;
  BecomeExecutingCopy();
}

SStateProtocol::~SStateProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SStateProtocol::~SStateProtocol()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing protocol" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

int SStateProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SStateProtocol::BuildMessage()");
  // Frees the message of an earlier build; a pointer to it must not be used after this call.
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kStateRequestMsg, group, this, &protocolToken, proposer);
  broadcastSize =
      daemonMessage->CreateStateRequest(proposedState, static_cast<uint16_t>(numPhases), timeLimit);
  return broadcastSize;
}

void SStateProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SStateProtocol::ApprovedPostBroadcast()");
  SVProtocol::ApprovedPostBroadcast();
  // Counted once the base's final step is done; a rejection uses the same kind with FALSE.
  CountOutcome(SProtocolMgr::kStateExecuted, TRUE);
}

void SStateProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SStateProtocol::RejectedPostBroadcast()");
  SVProtocol::RejectedPostBroadcast();
  CountOutcome(SProtocolMgr::kStateExecuted, FALSE);
}

void SStateProtocol::WriteData(TraceStream& ts) {
  ts << "SStateProtocol: requested by: ";
  SVProtocol::WriteData(ts);
}
