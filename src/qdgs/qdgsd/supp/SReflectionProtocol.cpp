// The source-state reflection protocol: construction and submission, its
// run on the target group's leader and the counts of its outcome.
#include "SReflectionProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SStateValue.h"

// Carries a source group's new state value into a target group, with SVProtocol running the
// protocol steps. The first constructor sets phases and time limit, copies the value and submits
// the protocol to the target; the second makes the executing copy for a group. Execute settles the
// number of phases before the base runs, and the post-broadcast methods let the base finish its
// step before they count the outcome or drop the source value. The source group and the proposer
// are plain links, which SourceGroupGone cuts together.
SReflectionProtocol::SReflectionProtocol(SGroup* target, SGroup* source, SProvider* sourceProvider,
                                         SStateValue* value)
    : SVProtocol(SourceStateReflection, target, sourceProvider, nullptr), sourceGroup(source) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SReflectionProtocol::SReflectionProtocol(SGroup*, SGroup*, SProvider*, "
                      "SStateValue*)");
  const SGroupAttributes* attributes = target ? target->GetAttributes() : nullptr;
  // Without a target or without attributes the reflection falls back to one phase and time limit
  // 0.
  numPhases = attributes ? attributes->reflectionPhases : 1;
  timeLimit = attributes ? attributes->reflectionTimeLimit : 0;
  thisPhase = 1;
  // The copy lets the caller keep its value, while this protocol can drop its own after the first
  // phase.
  if (value) SetSourceState(new SStateValue(*value));
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nConstructed a state change protocol!"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  // The target owns the protocol from here on.
  if (target) target->SubmitReflectionProtocol(this);
}

// No source is known for such a copy: sourceGroup keeps its null default and the proposer is null.
SReflectionProtocol::SReflectionProtocol(SGroup* _group)
    : SVProtocol(SourceStateReflection, _group, nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::SReflectionProtocol(SGroup*)");
  BecomeExecutingCopy();
}

SReflectionProtocol::~SReflectionProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::~SReflectionProtocol()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing reflection protocol" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

void SReflectionProtocol::Execute() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::Execute()");
  // Either state bit means that the protocol is already under way, and its number of phases must
  // then stay as it is.
  const Boolean started =
      (state & (ESVProtocolState::Continuing | ExecutingPostBroadcast)) ? TRUE : FALSE;
  // With no providers there is nobody to vote, so 3 phases become 1; with one provider, or once
  // started, the 3 stay.
  if (!started && group && group->NumberOfProviders() == 0 && numPhases != 1) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "In reflection protocol, no group providers, forcing to 1-phase." << endl;
    numPhases = 1;
  }
  SVProtocol::Execute();
}

void SReflectionProtocol::SendToGL(Boolean) {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::SendToGL(Boolean)");
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Reflection protocols aren't sent to the GL."
               << endl;
}

// Unlike SourceGroupGone, this leaves sourceGroup set.
void SReflectionProtocol::DisownProtocol() { proposer = nullptr; }

void SReflectionProtocol::SourceGroupGone() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::SourceGroupGone()");
  // Neither object is owned here, so the pointers are cleared and nothing is deleted.
  sourceGroup = nullptr;
  proposer = nullptr;
}

void SReflectionProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::ApprovedPostBroadcast()");
  SVProtocol::ApprovedPostBroadcast();
  // Approval and rejection count under the same kind, kReflectionExecuted; the flag tells them
  // apart.
  CountOutcome(SProtocolMgr::kReflectionExecuted, TRUE);
}

void SReflectionProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::RejectedPostBroadcast()");
  SVProtocol::RejectedPostBroadcast();
  CountOutcome(SProtocolMgr::kReflectionExecuted, FALSE);
}

void SReflectionProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::ContinuingPostBroadcast()");
  SVProtocol::ContinuingPostBroadcast();
  // The drop comes after the base's step, so this class keeps the source value in place until that
  // step has returned.
  DropFirstPhaseSourceState();
}

int SReflectionProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SReflectionProtocol::BuildMessage()");
  // A repeated build replaces the earlier message, so pointers to the old one die here; on the
  // first build a null pointer makes the delete a no-op.
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kSourceReflectionMsg, group, this, &protocolToken, proposer);
  broadcastSize =
      daemonMessage->CreateStateRequest(sourceState, static_cast<uint16_t>(numPhases), timeLimit);
  return broadcastSize;
}

void SReflectionProtocol::WriteData(TraceStream& ts) {
  ts << "SReflectionProtocol: requested by: ";
  SVProtocol::WriteData(ts);
}
