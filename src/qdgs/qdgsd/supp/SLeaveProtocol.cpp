// The leave protocol: removal and destruction of the leaver, its sections
// of broadcasts and notices, and its outcomes.
#include "SLeaveProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"

// Neither group nor proposer is known here, so Leaver() returns null until a proposer has been
// set. Code that runs before that must cope with a leave that has no leaver.
SLeaveProtocol::SLeaveProtocol(SProtocolToken* token, int phases, int _timeLimit, int _leaveCode,
                               SSuppContainer* container)
    : SVProtocol(Leave, nullptr, nullptr, container), leaveCode(_leaveCode) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SLeaveProtocol::SLeaveProtocol(SProtocolToken*, int, int, int, "
                      "SSuppContainer*)");
  SetProtocolToken(token ? *token : wildCardProtocolToken);
  numPhases = static_cast<int16_t>(phases);
  thisPhase = 1;
  timeLimit = static_cast<uint16_t>(_timeLimit);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nConstructed a leave protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG);
}

SLeaveProtocol::SLeaveProtocol(SGroup* _group) : SVProtocol(Leave, _group, nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::SLeaveProtocol(void) :");
  BecomeExecutingCopy();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nConstructed a leave protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG);
}

SLeaveProtocol::~SLeaveProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::~SLeaveProtocol()");
  // A leaver already out of the group belongs to no one else: a protocol
  // ended early takes it along.
  if (removedFromGroup) DeleteFailedMembers();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing leave protocol" << endl;
  WriteData(gTraceStream, TRACE_DEBUG);
}

// The proposer serves as the leaver. The result is null before a proposer is set, after the
// proposer is cleared and once the leaver is destroyed, so callers test it. A leaver already taken
// out of the group stays reachable through removedLeaver even when this returns null.
SProvider* SLeaveProtocol::Leaver() const {
  return leaverDeleted ? nullptr : dynamic_cast<SProvider*>(proposer);
}

// Brings the caller's count into the range 0 to leavingCount. With leavingCount 1, a num of 3
// gives 1, 0 gives 0 and -2 gives 0; each of these mismatches is traced.
int SLeaveProtocol::CheckedCount(int num, const char* text) {
  if (num == leavingCount) return leavingCount;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << leavingCount
               << " but input count == " << num << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  // The caller sized the room by its own count: never write beyond it.
  return num < 0 ? 0 : (num < leavingCount ? num : leavingCount);
}

// ---- Removal of the leaver ---------------------------------------------------

int SLeaveProtocol::RemoveChangingMembersFromGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::RemoveChangingMembersFromGroup()");
  SProvider* leaver = Leaver();
  // A result of 0 can also mean that nothing was done: the leaver was already removed, there is no
  // leaver, or there is no group.
  if (removedFromGroup || !leaver) return 0;
  // The flag and the saved pointer are set before the leaver or the group is called, so a nested
  // call returns at once and the destructor knows it has a leaver to destroy.
  removedFromGroup = TRUE;
  removedLeaver = leaver;
  leaver->ProviderLeaving();
  // The leaver votes no more in this protocol.
  if (leaver->GetVotingProtocol() == this) leaver->SetVotingProtocol(nullptr);
  return group ? group->RemoveRealProvider(leaver, TRUE) : 0;
}

// Does not take the leaver out of the group itself. The approved and rejected steps see to the
// removal first, since the group would otherwise keep a pointer to a destroyed provider.
void SLeaveProtocol::DeleteFailedMembers() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::DeleteFailedMembers()");
  // A disowned protocol still knows the leaver it took out of the group.
  SProvider* leaver = removedLeaver ? removedLeaver : Leaver();
  if (leaverDeleted) return;
  // All links to the leaver are cleared before the delete, so anything that calls back into this
  // protocol meanwhile gets null from Leaver() and a second call returns early. The flag is set
  // even when no leaver was found.
  leaverDeleted = TRUE;
  removedLeaver = nullptr;
  proposer = nullptr;
  if (!leaver) return;
  leaver->ClearLastProtocol(this);
  delete leaver;
}

// ---- Execution ---------------------------------------------------------------

void SLeaveProtocol::Continuing() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::Continuing()");
  // Reached, for example, when the only provider leaves in two phases: delivery of the first phase
  // empties the group, and no vote could then move the protocol on.
  if (group && group->NumberOfProviders() == 0) {
    // Nobody is left to vote: the last provider's leave ends here.
    SVProtocol::Approved();
    return;
  }
  SVProtocol::Continuing();
}

void SLeaveProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::ContinuingPostBroadcast()");
  SProvider* leaver = Leaver();
  // These two values are taken before the base step and the removal, because afterwards the leaver
  // is out of the group and the local voter count may no longer include it.
  const Boolean leaverLocal = (leaver && !removedFromGroup && leaver->IsLocal()) ? TRUE : FALSE;
  const Boolean hadLocalVoters = leaverLocal && NumberLocalVoters() > 0 ? TRUE : FALSE;
  SVProtocol::ContinuingPostBroadcast();
  if (thisPhase != 1) return;
  RemoveChangingMembersFromGroup();
  if (!leaverLocal || !hadLocalVoters) return;
  // The leaver was counted as a voter of this node; it no longer votes.
  if (--localVotesNeeded < 1 && !VoteSubmitted()) SendVoteToGL();
}

// The order matters: a one-phase leaver goes out of the group before the base step, gets its own
// notice after it, and is destroyed last because the notice is sent through it. Without a leaver
// only the base step runs and no outcome is counted.
void SLeaveProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::ApprovedPostBroadcast()");
  SProvider* leaver = Leaver();
  if (!leaver) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR: In approved leave protocol with no leaving member?!?" << endl;
    WriteData(gTraceStream, TRACE_ERROR);
    SVProtocol::ApprovedPostBroadcast();
    return;
  }
  const Boolean onePhase = numPhases == 1 ? TRUE : FALSE;
  if (onePhase) RemoveChangingMembersFromGroup();
  SVProtocol::ApprovedPostBroadcast();
  // The one-phase leaver is no member any more: its own client hears of
  // the outcome directly.
  if (onePhase && leaver->IsLocal() && notice) leaver->SendMessage(notice);
  DeleteFailedMembers();
  CountOutcome(SProtocolMgr::kLeaveExecuted, TRUE);
}

// Here the base step comes before the removal, so a one-phase leaver is still a member while the
// rejection is handled. An n-phase leaver went out in phase one, and the removal below then does
// nothing.
void SLeaveProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::RejectedPostBroadcast()");
  SVProtocol::RejectedPostBroadcast();
  // A rejection keeps no one: a leaver still in the group goes now.
  RemoveChangingMembersFromGroup();
  DeleteFailedMembers();
  CountOutcome(SProtocolMgr::kLeaveExecuted, FALSE);
}

// The answer depends on when it is asked: during the base's rejection step it is TRUE only if an
// earlier phase removed the leaver, because RejectedPostBroadcast() does its own removal
// afterwards.
Boolean SLeaveProtocol::RejectionRemovedProviders() const { return removedFromGroup; }

// ---- Sections, messages and notices -------------------------------------------

char* SLeaveProtocol::FillChangingProviders(int num, int countWidth, void* out, Boolean shortForm) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SLeaveProtocol::FillChangingProviders(int, int, void*, Boolean)");
  int n = CheckedCount(num, "\nERROR: leaving provider count == ");
  SProvider* leaver = Leaver();
  // The count is dropped to 0 before it is packed, so it matches the ids that follow. With a
  // leaver, a 2-byte count and the client form take 6 bytes; a 4-byte count and the daemon form
  // take 12.
  if (!leaver) n = 0;
  char* at = static_cast<char*>(out);
  if (countWidth == 2 || countWidth == 4) at = PackValue(n, countWidth, at);
  if (n > 0) {
    const SProviderId* id = leaver->GetProviderId();
    at = shortForm ? id->PackClientForm(at) : id->PackDaemonForm(at);
  }
  return at;
}

char* SLeaveProtocol::FillLeaveInfo(int num, void* dest) {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::FillLeaveInfo(int, void*)");
  int n = CheckedCount(num, "Leaving provider count == ");
  SProvider* leaver = Leaver();
  if (!leaver) n = 0;
  char* at = static_cast<char*>(dest);
  at = PackValue(n, 4, at);
  if (n > 0) {
    // The inner call packs first, so the reason precedes the leave code. One entry makes 20 bytes
    // in all: count 4, reason 4, code 4, id 8. Without a leaver only the 4-byte count is written.
    at = PackValue(leaveCode, 4, PackValue(kVoluntaryLeave, 4, at));
    at = leaver->GetProviderId()->PackDaemonForm(at);
  }
  return at;
}

char* SLeaveProtocol::FillLeaveInfo(int num, int reasonWidth, int codeWidth, char* dest) {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::FillLeaveInfo(int, int, int, char*)");
  const int n = CheckedCount(num, "\nERROR: leaving provider count == ");
  char* at = dest;
  // Writes neither count nor id and does not look for the leaver, so the caller must pass 0 when
  // there is none. A null dest writes nothing.
  for (int i = 0; at && i < n; ++i) {
    at = PackValue(kVoluntaryLeave, reasonWidth, at);
    at = PackValue(leaveCode, codeWidth, at);
  }
  return at;
}

int SLeaveProtocol::NumberLocalRecipients() {
  int n = group ? group->NumberOfLocalProviders() + group->NumberOfLocalSubscribers() : 0;
  SProvider* leaver = Leaver();
  // Matches the direct send in ApprovedPostBroadcast(): the leaver is out of the group by then, so
  // the group's counts miss it. Two local providers and one subscriber left give 3, plus 1 for the
  // leaver.
  if (leaver && leaver->IsLocal() && (state & ESVProtocolState::Approved) && numPhases == 1) ++n;
  return n;
}

void SLeaveProtocol::WriteChangingProviders(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  if (SProvider* leaver = Leaver()) ts << *leaver->GetProviderId();
}

void SLeaveProtocol::WriteData(TraceStream& ts) {
  ts << "SLeaveProtocol: requested by: ";
  SVProtocol::WriteData(ts);
}

int SLeaveProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::BuildMessage()");
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kLeaveRequestMsg, group, this, &protocolToken, Leaver());
  broadcastSize =
      daemonMessage->CreateLeaveRequest(leaveCode, static_cast<uint16_t>(numPhases), timeLimit);
  return broadcastSize;
}

int SLeaveProtocol::BuildBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::BuildBroadcast()");
  const Boolean firstPhase =
      (numPhases != 1 && thisPhase == 1 && (state & ESVProtocolState::Continuing) && !IsDecided())
          ? TRUE
          : FALSE;
  // In a three-phase leave, phase one while continuing and undecided is built below; phase two, or
  // a decided phase one, goes to the base. A one-phase leave is built below whatever its state.
  if (numPhases != 1 && !firstPhase) return SVProtocol::BuildBroadcast();
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(firstPhase ? kFirstPhaseBcastMsg : kOnePhaseBcastMsg, group,
                                     this, &protocolToken, Leaver());
  broadcastSize = daemonMessage->CreateProtocolBcast(Leave, 0x20, state, leavingCount, 0, 0);
  return broadcastSize;
}

int SLeaveProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SLeaveProtocol::BuildNotification()");
  // Without a leaver the notice is built for 0 changing providers, in step with
  // FillChangingProviders(), which then writes no id.
  const int changing = Leaver() ? leavingCount : 0;
  return BuildMembershipNotice(KGS_LEAVE_INFO_FIELD, FALSE, TRUE, changing, changing);
}
