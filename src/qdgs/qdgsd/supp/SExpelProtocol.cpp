// The expel protocol: its targets and their resolution, the outcomes, its
// sections of messages, broadcasts and notices, and printing.
#include "SExpelProtocol.h"

#include <algorithm>

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SSuppNotice.h"
#include "STSuppNames.h"

namespace {

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
int RoundUp4(int n) { return (n + 3) & ~3; }

// Alignment is counted from start, not from the memory address, so the padding is the same
// wherever the caller's buffer lies. With at 10 bytes past start the result is start + 12.
char* Align4(char* start, char* at) { return start + RoundUp4(static_cast<int>(at - start)); }

}  // namespace

// ---- Construction -----------------------------------------------------------

SExpelProtocol::SExpelProtocol(SProtocolToken* token, uint16_t _numPhases, uint16_t _timeLimit,
                               uint16_t _deactPhase, int count, SProviderId* ids,
                               STSuppNames* _deactFlag, SSuppContainer* container)
    : SVProtocol(Expel, nullptr, nullptr, container) {
  // Builds the protocol from a request, with targets known only as raw ids; IsProtocolValid later
  // turns them into providers. The object takes over both ids, which must come from new[], and the
  // flag. A null ids or a negative count gives zero raw targets.
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::SExpelProtocol(SProtocolToken *_protToken,");
  SetProtocolToken(token ? *token : wildCardProtocolToken);
  numRawTargets = ids ? std::max(count, 0) : 0;
  rawTargets = ids;
  thisPhase = 1;
  numPhases = static_cast<int16_t>(_numPhases);
  timeLimit = _timeLimit;
  deactPhase = _deactPhase;
  SetExpelFlag(_deactFlag);
  defaultVote = 0;
  stateInThisPhase = FALSE;
  hasProposedState = FALSE;
  hasProviderMessage = FALSE;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constucted a expel protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

SExpelProtocol::SExpelProtocol(SGroup* _group) : SVProtocol(Expel, _group, nullptr, nullptr) {
  // Builds the empty copy that a daemon fills from a broadcast: SDaemonMessage::UpdateProtocol
  // sets phases, state and token, and UpdateProtocolExpel adds the targets, the phase and the
  // flag.
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::SExpelProtocol(SGroup *_group) :");
  stateInThisPhase = FALSE;
  hasProposedState = FALSE;
  hasProviderMessage = FALSE;
  BecomeExecutingCopy();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constucted an empty expel protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

SExpelProtocol::~SExpelProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::~SExpelProtocol()");
  // Zeroed before the array is freed, because WriteData below loops over targets up to this count.
  // DropRawTargets does the same for the raw ids.
  numTargeted = 0;
  if (stickyContainer != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Destruct expel protocol ["
                 << static_cast<void*>(this) << "], cancel sticky_submit, container["
                 << static_cast<void*>(stickyContainer) << "]." << endl;
  }
  delete[] targets;
  targets = nullptr;
  DropRawTargets();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing expel protocol" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
  // The protocol owns its flag: it goes last, after the print that shows it.
  delete deactFlag;
  deactFlag = nullptr;
  deactFlagLength = 0;
}

// Pointer and count are reset together, since the printing methods loop up to numRawTargets
// without looking at the pointer.
void SExpelProtocol::DropRawTargets() {
  delete[] rawTargets;
  rawTargets = nullptr;
  numRawTargets = 0;
}

// Takes ownership of the flag and deletes the previous one, unless it is the same object. The
// cached length follows along and is 0 without a flag; the section writers and size calculations
// use it.
void SExpelProtocol::SetExpelFlag(STSuppNames* flag) {
  if (flag != deactFlag) delete deactFlag;
  deactFlag = flag;
  deactFlagLength = flag ? static_cast<int>(flag->Length()) : 0;
}

// ---- Targets -----------------------------------------------------------------

int SExpelProtocol::AppendChangingMember(SProvider* provider) {
  return AppendChangingMember(provider, kExpelled);
}

// Adds one entry and returns the new number of targets; a null provider leaves the number as it
// was. The provider's locality is recorded now, from whether it has a supplicant, and
// numLocalTargeted counts those entries. Duplicates are not looked for.
int SExpelProtocol::AppendChangingMember(SProvider* provider, int reason) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::AppendChangingMember(SProvider *target,");
  if (!provider) return numTargeted;
  // Grows by kSlotIncrement at a time, so numTargeted never exceeds numSlots. The old entries are
  // copied before their array is freed.
  if (numSlots < numTargeted + 1) {
    auto* grown = new SExpelEntry[numSlots + kSlotIncrement];
    if (targets) std::copy(targets, targets + numTargeted, grown);
    delete[] targets;
    targets = grown;
    numSlots += kSlotIncrement;
  }
  SExpelEntry& entry = targets[numTargeted++];
  entry.isLocal = provider->GetSupplicant() != nullptr ? TRUE : FALSE;
  entry.reason = reason;
  entry.provider = provider;
  if (entry.isLocal) ++numLocalTargeted;
  return numTargeted;
}

// Compares pointers, not ids, so a second object with the same id does not match.
int SExpelProtocol::MyExpelProtocol(const SProvider* provider) {
  for (int i = 0; i < numTargeted; ++i)
    if (targets[i].provider == provider) return TRUE;
  return FALSE;
}

int SExpelProtocol::NumberLocalRecipients() {
  int n = group ? group->NumberOfLocalMembers() : 0;
  // Local targets are added on top of the group's local members only once the outcome is decided.
  // With 3 local members and 2 local targets the result is 3 before that and 5 after.
  if (numLocalTargeted != 0 && IsDecided()) n += numLocalTargeted;
  return n;
}

Boolean SExpelProtocol::IsProtocolValid() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::IsProtocolValid(void)");
  Boolean valid = (error == kNoError && SVProtocol::IsProtocolValid()) ? TRUE : FALSE;
  // Raw ids are resolved once, on the first check. The loop stops at the first bad one: if the
  // second of three is unknown, the first is already a target, the third is not looked at, and
  // error is kUnknownProvider. The raw list is dropped in both cases, so a later call relies on
  // the stored error.
  if (valid && numTargeted == 0 && rawTargets) {
    for (int i = 0; i < numRawTargets; ++i) {
      SProvider* provider = group ? group->FindInstance(&rawTargets[i]) : nullptr;
      if (!provider) {
        error = kUnknownProvider;
        break;
      }
      if (provider->GetClientLevel() < 2) {
        error = kProtocolNotSupported;
        break;
      }
      AppendChangingMember(provider);
    }
    DropRawTargets();
  }
  valid = error == kNoError ? TRUE : FALSE;
  // Besides the targets themselves, the group's providers as a whole must pass the check for
  // client level 2; a nonzero answer refuses the protocol.
  if (valid && group && group->CheckProvidersClientLevel(2) != 0) {
    error = kProtocolNotSupported;
    valid = FALSE;
  }
  if (!valid) {
    state |= InError;
    if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
      TraceLevelScope keep(gTraceStream);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Expel protocol is in error with ";
      WriteError(gTraceStream);
      gTraceStream << endl;
    }
  }
  return valid;
}

// ---- Running ------------------------------------------------------------------

void SExpelProtocol::Execute() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::Execute(void)");
  // TRUE only before votes or a post-broadcast step are pending and before completion. It serves
  // just the trace below: expelling everyone, say 4 targets out of 4 providers, is reported but
  // not prevented.
  const Boolean starting =
      (IsCompleted() || (state & (ExecutingNeedsVotes | ExecutingPostBroadcast))) ? FALSE : TRUE;
  if (starting && group && group->NumberOfProviders() == numTargeted) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "In expel protocol, attempting to expel all remaining providers!" << endl;
    group->WriteData(gTraceStream, TRACE_DEBUG3);
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
  // The base runs the post-broadcast step, or the protocol's next step.
  SVProtocol::Execute();
}

void SExpelProtocol::ExecutePostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::ExecutePostBroadcast(void)");
  // Marked once, after the first broadcast: a later phase must not reset
  // the outcome of a script that ran in an earlier one.
  if (!targetsMarked) {
    targetsMarked = TRUE;
    // The providers are told before the base step runs. Once DeleteFailedMembers has been through
    // the entries, their provider pointers are null and the count is 0.
    for (int i = 0; i < numTargeted; ++i) targets[i].provider->YouAreBeingExpelled(deactPhase);
  }
  SVProtocol::ExecutePostBroadcast();
}

// Only reports an empty target list; the caller carries on, and its loops then run zero times.
void SExpelProtocol::CheckTargets(const char* text, TraceLevel dumpLevel) {
  if (numTargeted >= 1) return;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << endl;
  WriteData(gTraceStream, dumpLevel);
}

void SExpelProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::ApprovedPostBroadcast(void)");
  CheckTargets("In approved expel protocol with no changing members.", TRACE_ERROR);
  // The order matters. The targets leave the group first, then the base step runs, then the
  // expelled providers get their notice. DeleteFailedMembers must come after that, because it
  // wipes the pointers and the local count that NotifyExpelledProviders works from.
  RemoveChangingMembersFromGroup();
  SVProtocol::ApprovedPostBroadcast();
  NotifyExpelledProviders();
  DeleteFailedMembers();
  CountOutcome(SProtocolMgr::kExpelExecuted, TRUE);
}

void SExpelProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::RejectedPostBroadcast(void)");
  CheckTargets("In rejected expel protocol with no changing members.", TRACE_FYI);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Rejection of an expel protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
  // The targets stay in the group and in the entries; they are only told that the expel is off.
  for (int i = 0; i < numTargeted; ++i) targets[i].provider->YourExpelWasRejected();
  SVProtocol::RejectedPostBroadcast();
  CountOutcome(SProtocolMgr::kExpelExecuted, FALSE);
}

void SExpelProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::ContinuingPostBroadcast(void)");
  CheckTargets("In continuing failure protocol with no changing members.", TRACE_FYI);
  SVProtocol::ContinuingPostBroadcast();
  DropFirstPhaseSourceState();
}

int SExpelProtocol::RemoveChangingMembersFromGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::RemoveChangingMembersFromGroup()");
  int result = 0;
  // The last argument is TRUE for the final target only, so three targets give FALSE, FALSE, TRUE.
  // The result is that of the last call, or 0 without a group or targets.
  for (int i = 0; group && i < numTargeted; ++i)
    result = group->RemoveRealProvider(targets[i].provider, i == numTargeted - 1 ? TRUE : FALSE);
  return result;
}

void SExpelProtocol::DeleteFailedMembers() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::DeleteFailedMembers()");
  // Kept in a local so that each provider is handed the same group, even if disowning the protocol
  // on the way changes the member.
  SGroup* oldGroup = group;
  for (int i = 0; i < numTargeted; ++i) {
    SProvider* provider = targets[i].provider;
    // Cleared before the provider is told, so that a print during the call skips this entry.
    targets[i].provider = nullptr;
    if (!provider) continue;
    // A provider that expelled itself is also the proposer. The protocol must let go of it before
    // the approval call below, or proposer would be left pointing at it.
    if (proposer == provider) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Provider " << *provider->GetProviderId()
                   << " expelled itself from the group.  Love it!" << endl;
      DisownProtocol();
    }
    provider->YourExpelWasApproved(oldGroup);
  }
  // Nothing may reach the deleted providers through the entries.
  numTargeted = 0;
  numLocalTargeted = 0;
}

void SExpelProtocol::NotifyExpelledProviders() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::NotifyExpelledProviders()");
  const int n = numLocalTargeted;
  if (n == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "No expelled providers to notify." << endl;
    return;
  }
  int done = 0;
  // Stops as soon as the known number of local targets has been served. Without a notice the loop
  // does not run at all, and the mismatch is traced at the end.
  for (int i = 0; i < numTargeted && done < n && notice; ++i) {
    if (!targets[i].isLocal) continue;
    targets[i].provider->DeactivateTheProvider(notice, this);
    ++done;
  }
  if (done == n) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Notified[" << n << "] expelled providers."
                 << endl;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol says [" << n
               << "] expelled providers, but notified[" << done << "]." << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// ---- Sections -------------------------------------------------------------------

int SExpelProtocol::CheckedCount(int count, const char* text) {
  // Callers pass the count they reserved room for. With 3 targets, a count of 5 gives 3 and a
  // count of 2 gives 2; a negative count gives 0.
  if (count == numTargeted) return numTargeted;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << text << numTargeted << "] but input count ["
               << count << "]" << endl;
  WriteData(gTraceStream, TRACE_FYI);
  // The caller sized its room by its own count: never write beyond it.
  return std::max(0, std::min(count, numTargeted));
}

char* SExpelProtocol::FillChangingProviders(int count, int countWidth, void* out,
                                            Boolean shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::FillChangingProviders(int count,");
  const int n = CheckedCount(count, "In Expel, changing provider count [");
  char* at = static_cast<char*>(out);
  // The number written is the checked n, not the caller's count, so it matches the ids that
  // follow. A width other than 2 or 4 leaves the number out and starts with the ids.
  if (countWidth == 2 || countWidth == 4) at = PackValue(n, countWidth, at);
  for (int i = 0; i < n; ++i) {
    const SProviderId* id = targets[i].provider->GetProviderId();
    at = shortIds ? id->PackClientForm(at) : id->PackDaemonForm(at);
  }
  return at;
}

char* SExpelProtocol::FillLeaveInfo(int count, int codeWidth, int padWidth, char* out) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::FillLeaveInfo(int count, int codeWidth,");
  const int n = CheckedCount(count, "In Expel, leaving provider count [");
  char* at = out;
  // Each target gets a reason code followed by a zero field, in the widths the caller chose. A
  // null out writes nothing and comes back as null.
  for (int i = 0; at && i < n; ++i) {
    at = PackValue(LeaveReasonCode(targets[i].reason), codeWidth, at);
    at = PackValue(0, padWidth, at);
  }
  return at;
}

char* SExpelProtocol::FillExpelInfo(int count, void* dest) {
  char* at = static_cast<char*>(dest);
  // The daemon layout in one block: phase at 0, flag length at 4, count at 8 and the ids from 12
  // on. UpdateProtocolExpel reads it back in this order.
  return FillExpelInfo(count, 4, at, 4, at + 4, 4, at + 8, nullptr, FALSE);
}

char* SExpelProtocol::FillExpelInfo(int count, int phaseWidth, char* phaseOut, int flagLengthWidth,
                                    char* flagLengthOut, int countWidth, char* countOut,
                                    char* /*unused*/, int shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::FillExpelInfo(int count,");
  const int n = CheckedCount(count, "In Expel, changing provider count [");
  PackValue(deactPhase, phaseWidth, phaseOut);
  PackValue(deactFlagLength, flagLengthWidth, flagLengthOut);
  char* at = FillChangingProviders(n, countWidth, countOut, shortIds ? TRUE : FALSE);
  // Padding is measured from countOut, so countOut itself has to be aligned within the message. A
  // flag of 5 bytes moves the end on by 8; without a flag nothing follows the padded ids.
  at = Align4(countOut, at);
  if (deactFlag && deactFlagLength > 0) {
    deactFlag->CopyOut(at);
    at = Align4(countOut, at + deactFlagLength);
  }
  return at;
}

// ---- Messages and notices -----------------------------------------------------

int SExpelProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::BuildMessage(void)");
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kExpelRequestMsg, group, this, &protocolToken,
                                     dynamic_cast<SProvider*>(proposer));
  // Holds copies of the ids for the length of the call only, so CreateExpelRequest must be done
  // with them when it returns. At least one element is allocated, also for zero targets.
  auto* ids = new SProviderId[numTargeted > 0 ? numTargeted : 1];
  for (int i = 0; i < numTargeted; ++i) ids[i] = *targets[i].provider->GetProviderId();
  const int size = daemonMessage->CreateExpelRequest(numTargeted, static_cast<uint16_t>(numPhases),
                                                     timeLimit, ids, deactPhase, deactFlag);
  delete[] ids;
  return size;
}

int SExpelProtocol::BuildBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::BuildBroadcast(void)");
  // The targets travel only in the first broadcast, so later phases use the base version, as does
  // a multi-phase protocol decided in phase 1. A one-phase protocol stays here even when decided,
  // because this is its only broadcast.
  if (thisPhase > 1 || (numPhases != 1 && IsDecided())) return SVProtocol::BuildBroadcast();
  broadcastSize = 0;
  const ESDaemonMsgType kind = numPhases != 1 ? kFirstPhaseBcastMsg : kOnePhaseBcastMsg;
  if (gTraceStream.WouldWrite(TRACE_FYI)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Build expel bcast for ";
    if (group) group->WriteName(gTraceStream, TRACE_FYI);
    gTraceStream << ", expellees:";
    WriteChangingProviders(gTraceStream, TRACE_FYI);
    if (group) group->WriteMemberIds(gTraceStream, 1, TRACE_FYI);
    gTraceStream << endl;
  }
  delete daemonMessage;
  daemonMessage =
      new SDaemonMessage(kind, group, this, &protocolToken, dynamic_cast<SProvider*>(proposer));
  broadcastSize =
      daemonMessage->CreateProtocolBcast(type, 0x10, state, numTargeted, 0, deactFlagLength);
  return broadcastSize;
}

int SExpelProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelProtocol::BuildNotification(void)");
  delete notice;
  notice = nullptr;
  int fields = KGS_PROTOCOL_TOKEN_FIELD | KGS_PHASE_INFO_FIELD | KGS_PROPOSING_PROVIDER_FIELD |
               KGS_WHAT_CHANGED_FIELD | KGS_EXPEL_INFO_FIELD;
  uint32_t changed = 0x200;
  int expelInfoLength = 0;
  int leaveEntries = 0;
  const int currentLength = group ? group->StateValueLength() : 0;
  NoticeLengths lengths;
  // Fills in the lengths and may add fields and change bits, which is why the approved branch
  // below tests fields again.
  if (NoteChangeNoticeParts(numLocalTargeted, 0, fields, changed, lengths))
    expelInfoLength = deactFlagLength + 1;
  const Boolean approved = (state & ESVProtocolState::Approved) ? TRUE : FALSE;
  const Boolean rejected = (state & ESVProtocolState::Rejected) ? TRUE : FALSE;
  ESSuppNoticeTypes noticeType = kNoticeNPhase;
  // Approval is tested first. Starting from 0x200 alone, it gives 0x220, or 0x2A0 when a proposed
  // state becomes the current one. Only here are leave entries added, one per target.
  if (approved) {
    noticeType = kNoticeApproved;
    changed = (changed & ~0x01u) | 0x20;
    fields |= KGS_CURRENT_PROVIDERS_FIELD;
    if (fields & KGS_PROPOSED_GROUP_STATE_FIELD) {
      changed |= 0x80;
      fields |= KGS_CURRENT_GROUP_STATE_FIELD;
    } else if (hasProposedState) {
      changed = (changed & ~0x08u) | 0x80;
      fields |= KGS_CURRENT_GROUP_STATE_FIELD;
    }
    fields |= KGS_LEAVE_INFO_FIELD;
    leaveEntries = numTargeted;
    expelInfoLength = deactFlagLength + 1;
  } else if (rejected) {
    noticeType = kNoticeRejected;
    changed |= 0x40;
    expelInfoLength = deactFlagLength + 1;
  } else if (state & ESVProtocolState::Continuing) {
    changed |= 0x02;
  } else {
    // An unexpected state is only reported; the notice is still built, as an n-phase one.
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad protocol state [" << state
                 << "] trying to generate notifications!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  notice = new SSuppNotice(noticeType, this, static_cast<ESSuppRequestTypes>(GetRequestType()));
  notice->CreateProtocolNotification(fields, changed, group ? group->NumberOfProviders() : 0,
                                     numTargeted, leaveEntries, expelInfoLength, currentLength,
                                     lengths.proposed, lengths.message, lengths.source);
  return static_cast<int>(notice->BodyLength()) + 4;
}

// ---- Printing -----------------------------------------------------------------

void SExpelProtocol::WriteChangingProviders(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  // Raw ids and resolved targets are separate lists, and either may be empty. Entries whose
  // provider was cleared by DeleteFailedMembers are skipped.
  for (int i = 0; i < numRawTargets; ++i) ts << rawTargets[i];
  if (numRawTargets > 0) ts << "\n";
  for (int i = 0; i < numTargeted; ++i)
    if (targets[i].provider) ts << *targets[i].provider->GetProviderId();
  if (numTargeted > 0) ts << "\n";
}

void SExpelProtocol::WriteData(TraceStream& ts) {
  ts << "SExpelProtocol: ";
  SVProtocol::WriteData(ts);
  if (numTargeted > 0) {
    ts << "\nHave[" << numTargeted << "] targeted members in [" << numSlots << "] slots, list: \n";
    for (int i = 0; i < numTargeted; ++i)
      if (targets[i].provider) targets[i].provider->WriteShort(ts);
  } else if (numRawTargets > 0) {
    ts << "\nHave[" << numRawTargets << "] (raw) targeted members:\n";
    for (int i = 0; i < numRawTargets; ++i) ts << rawTargets[i];
  } else {
    // This text also appears for a new copy that has no targets yet, and from the destructor,
    // which zeroes both counts before printing.
    ts << "Expelled providers have been deleted!";
  }
  ts << "\n";
  if (deactFlag) {
    ts << "Deactivate flag:";
    deactFlag->WriteValue(ts);
  } else {
    ts << "No deactivate flag given.";
  }
  ts << "\n";
}
