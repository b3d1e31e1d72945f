// The failure protocol: its entries, batching, cancelling one failure,
// source-group readiness, the outcomes, its messages and notices.
#include "SFailureProtocol.h"

#include <algorithm>

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SStateValue.h"
#include "SSuppNotice.h"

namespace {

constexpr int kCastOutReason = SVProtocol::kCastOut;
// A failure carrying either of these reason bits stays on this daemon: the constructor for a
// failed provider then clears sendToGL, and SendToGL returns without sending.
constexpr int kNotSentReasons = SVProtocol::kNodeFailed | SVProtocol::kCastOut;
constexpr int kRejectVote = 3;

// Rounds up to the next multiple of 4 and leaves multiples as they are: 5 gives 8, 8 gives 8.
int RoundUp4(int n) { return (n + 3) & ~3; }

}  // namespace

// ---- Construction -----------------------------------------------------------

void SFailureProtocol::InitCommon() {
  // Without a required source group there is nothing to wait for, so the flag starts TRUE.
  // Otherwise it starts FALSE until the entries say that they are ready.
  sourceGroupDone = (group && group->SourceGroupRequired()) ? FALSE : TRUE;
  stateInThisPhase = FALSE;
  hasProposedState = FALSE;
  hasProviderMessage = FALSE;
}

// Takes the phases, time limit, default vote and batching bit from the group. With no group or no
// attributes it falls back to one phase, time limit 0, a reject vote and batching allowed.
// batchingAllowed holds the masked bit, 0 or 2, so test it for zero and never compare it with
// TRUE.
void SFailureProtocol::InitFromAttributes() {
  const SGroupAttributes* attributes = group ? group->GetAttributes() : nullptr;
  if (attributes) {
    numPhases = attributes->membershipPhases;
    timeLimit = attributes->membershipTimeLimit;
    defaultVote = attributes->defaultVote;
    batchingAllowed = attributes->batchControl & 2;
  } else {
    numPhases = 1;
    timeLimit = 0;
    defaultVote = kRejectVote;
    batchingAllowed = 2;
  }
}

// Starts a protocol for one failed provider, who is also its proposer. The initialisation must
// come before the append, because AppendChangingMember reads batchingAllowed and then overwrites
// sourceGroupDone with the readiness of this first entry.
SFailureProtocol::SFailureProtocol(SProvider* failed, ESuppFailureReasons reason, SGroup* _group)
    : SVProtocol(FailureLeave, _group, failed, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::SFailureProtocol(SProvider     *member,");
  InitCommon();
  InitFromAttributes();
  AppendChangingMember(failed, reason);
  thisPhase = 1;
  sendToGL = (reason & kNotSentReasons) ? FALSE : TRUE;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constucted a failure protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// Builds a protocol without entries whose proposer is the group's special provider, and makes it
// the executing protocol at once if the group has a manager. Phases, time limit and default vote
// are not taken from the group attributes here; only the batching bit is.
SFailureProtocol::SFailureProtocol(SGroup* _group)
    : SVProtocol(FailureLeave, _group, _group ? _group->SpecialProvider() : nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::SFailureProtocol(SGroup *_group) :");
  InitCommon();
  const SGroupAttributes* attributes = group ? group->GetAttributes() : nullptr;
  batchingAllowed = attributes ? (attributes->batchControl & 2) : 2;
  sendToGL = FALSE;
  if (SProtocolMgr* mgr = group ? group->GetProtocolMgr() : nullptr)
    mgr->SetExecutingProtocol(this);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constucted an empty failure protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// For a protocol of another kind built on this class: it starts without entries, does not go to
// the group leader, and leaves the phases and batching to be set elsewhere.
SFailureProtocol::SFailureProtocol(ESVProtocolType kind, SGroup* _group, SProvider* _proposer)
    : SVProtocol(kind, _group, _proposer, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::SFailureProtocol(ESVProtocolType _type,");
  InitCommon();
  sendToGL = FALSE;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constucted a cast-out/failure protocol!"
               << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// Makes the protocol that runs the same failures again after an implicit rejection. It starts
// again at phase 1 and is not sent to the group leader. The entries point to the same providers as
// the rejected protocol's, so that one must not delete them; the implicit path of
// RejectedPostBroadcast therefore never calls DeleteFailedMembers.
SFailureProtocol::SFailureProtocol(SFailureProtocol* rejected)
    : SVProtocol(FailureLeave, rejected->group, rejected->proposer, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::SFailureProtocol(SFailureProtocol *_failed)");
  numPhases = rejected->numPhases;
  timeLimit = rejected->timeLimit;
  batchingAllowed = rejected->batchingAllowed;
  thisPhase = 1;
  InitCommon();
  const SGroupAttributes* attributes = group ? group->GetAttributes() : nullptr;
  defaultVote = attributes ? attributes->defaultVote : kRejectVote;
  sendToGL = FALSE;
  numFailing = rejected->numFailing;
  numLocalFailing = rejected->numLocalFailing;
  numCastOuts = rejected->numCastOuts;
  numLocalCastOuts = rejected->numLocalCastOuts;
  numSlots = rejected->numSlots;
  if (numSlots > 0) {
    failures = new SFailureEntry[numSlots];
    // Only the first numFailing slots hold entries; the rest of the new array is spare room. The
    // counters copied above already match these entries, so CountEntry is not run again.
    std::copy(rejected->failures, rejected->failures + numFailing, failures);
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Constucted a failure protocol from an implicitly rejected failure protocol!"
               << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

SFailureProtocol::~SFailureProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::~SFailureProtocol()");
  // Cleared first so that the WriteData call at the end does not go through the freed array or to
  // providers that may be gone.
  numFailing = 0;
  if (stickyContainer != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Destruct failure protocol ["
                 << static_cast<void*>(this) << "], cancel sticky_submit, container["
                 << static_cast<void*>(stickyContainer) << "]." << endl;
  }
  delete[] failures;
  failures = nullptr;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing failure protocol" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// ---- Entries ------------------------------------------------------------------

void SFailureProtocol::GrowSlots(int capacity) {
  // Moves the entries to a larger array. Callers pass a capacity above numSlots, and references
  // into the old array are invalid afterwards. The copy is bounded by both the entry count and the
  // old slot count, so it never reads past the old array.
  auto* grown = new SFailureEntry[capacity];
  if (failures) std::copy(failures, failures + std::min(numFailing, numSlots), grown);
  delete[] failures;
  failures = grown;
  numSlots = capacity;
}

// Adds (sign 1) or takes away (sign -1) one entry in the three derived counters; numFailing is
// left to the caller. A local cast-out changes all three, a remote cast-out only numCastOuts. To
// take an entry away, call it while the entry still has the reason and locality it was counted
// with.
void SFailureProtocol::CountEntry(const SFailureEntry& entry, int sign) {
  if (entry.isLocal) numLocalFailing += sign;
  if (entry.reason == kCastOutReason) {
    numCastOuts += sign;
    if (entry.isLocal) numLocalCastOuts += sign;
  }
}

// With no reason given, the provider is recorded as lost with its node.
int SFailureProtocol::AppendChangingMember(SProvider* provider) {
  return AppendChangingMember(provider, kNodeFailed);
}

// Adds one failure and returns the new number of entries; a null provider changes nothing.
// Duplicates are not looked for here, only in BatchTogether.
int SFailureProtocol::AppendChangingMember(SProvider* failed, int reason) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::AppendChangingMember(SProvider *failed,");
  if (!failed) return numFailing;
  const int index = numFailing;
  // Only a second or later entry counts as batching. The refusal is just traced: the entry is
  // still added, so no failure gets lost.
  if (numFailing + 1 > 1 && !batchingAllowed) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Attempting to batch failures but this group doesn't not allow it!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
    failed->WriteData(gTraceStream, TRACE_FYI);
  }
  if (numSlots < numFailing + 1) GrowSlots(numSlots + kSlotIncrement);
  ++numFailing;
  SFailureEntry& entry = failures[index];
  entry.provider = failed;
  entry.reason = reason;
  // A local provider whose client failed has forgotten its client by now:
  // it counts as local all the same, so that it is no voter.
  entry.isLocal = failed->IsLocal();
  CountEntry(entry, 1);
  if (group && group->SourceGroupRequired()) {
    entry.sourceGroupDone = failed->IsFailureReady();
    // The first entry sets the flag for the whole protocol; later ones can only lower it. Ready,
    // not ready, ready therefore ends as FALSE.
    if (index == 0)
      sourceGroupDone = entry.sourceGroupDone;
    else if (!entry.sourceGroupDone)
      sourceGroupDone = FALSE;
  } else {
    entry.sourceGroupDone = TRUE;
    sourceGroupDone = TRUE;
  }
  return numFailing;
}

// Merges the other protocol's failures into this one; the other keeps its own array and is not
// deleted here. A null argument or the protocol itself is ignored, and a missing batching
// permission is only traced.
void SFailureProtocol::BatchTogether(SFailureProtocol* other) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::BatchTogether(SFailureProtocol*)");
  if (!other || other == this) return;
  if (!batchingAllowed || !other->batchingAllowed) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Trying to batch failure protocols but not allowed." << endl;
    WriteData(gTraceStream, TRACE_FYI);
    other->WriteData(gTraceStream, TRACE_FYI);
  }
  const int sum = numFailing + other->numFailing;
  if (numSlots < sum) {
    int capacity = numSlots + kSlotIncrement;
    // One increment may not be enough for a large merge; in that case the capacity becomes the
    // full sum plus one increment, so all the entries fit after a single growth.
    if (capacity <= sum) capacity = sum + kSlotIncrement;
    GrowSlots(capacity);
  }
  const int before = numFailing;
  int count = numFailing;
  // A provider found in both lists keeps its one entry, with the numerically higher reason; others
  // are appended. Lists {A, B} and {B, C} give {A, B, C}. The search covers only the entries
  // present before the merge, so the other list must not name a provider twice.
  for (int i = 0; i < other->numFailing; ++i) {
    const SFailureEntry& theirs = other->failures[i];
    int found = -1;
    for (int j = 0; j < before && found < 0; ++j)
      if (failures[j].provider == theirs.provider) found = j;
    if (found >= 0) {
      if (failures[found].reason < theirs.reason) {
        gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Overwriting provider failure["
                     << failures[found].reason << "with worse failure[" << theirs.reason << "]"
                     << endl;
        failures[found].reason = theirs.reason;
      }
      continue;
    }
    failures[count++] = theirs;
  }
  numFailing = count;
  // Counted afresh because an overwritten reason can turn an existing entry into a cast-out, which
  // adding up the two protocols' counters would miss.
  numLocalFailing = numCastOuts = numLocalCastOuts = 0;
  for (int i = 0; i < numFailing; ++i) CountEntry(failures[i], 1);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Combined failure protocols!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// Takes one provider out of the failure, matched by the value of its id, and returns it. remaining
// gets the number of failures left, or -1 with a null result when the id is null or not found.
SProvider* SFailureProtocol::CancelFailure(SProviderId* id, int* remaining) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::CancelFailure(SProviderId*, int*)");
  int found = -1;
  for (int i = 0; id && i < numFailing && found < 0; ++i)
    if (*failures[i].provider->GetProviderId() == *id) found = i;
  if (found < 0) {
    if (remaining) *remaining = -1;
    return nullptr;
  }
  SProvider* provider = failures[found].provider;
  if (remaining) *remaining = numFailing - 1;
  // The last failure is reported with remaining 0 but its entry stays, so the protocol never
  // becomes empty here; the caller has to act on the 0.
  if (numFailing < 2) return provider;
  CountEntry(failures[found], -1);
  // Closes the gap and keeps the order: with four entries and index 1 cancelled, entries 2 and 3
  // move to 1 and 2. CountEntry had to run before this, since the copy overwrites the cancelled
  // entry.
  std::copy(failures + found + 1, failures + numFailing, failures + found);
  --numFailing;
  // The protocol must not go on in the name of a provider that no longer fails. Entry 0 exists
  // because at least two entries were there before the removal.
  if (proposer == provider) proposer = failures[0].provider;
  return provider;
}

// Once TRUE, the answer is kept and no provider is asked again. Until then each call asks the
// providers whose entry was not ready when it was appended, and stops at the first that is still
// not ready. With no entries the result is TRUE.
int SFailureProtocol::SourceGroupDone() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::SourceGroupDone()");
  if (sourceGroupDone) return TRUE;
  sourceGroupDone = TRUE;
  for (int i = 0; i < numFailing && sourceGroupDone; ++i) {
    if (!failures[i].sourceGroupDone) sourceGroupDone = failures[i].provider->IsFailureReady();
  }
  return sourceGroupDone;
}

int SFailureProtocol::MyFailureProtocol(const SProvider* provider) {
  for (int i = 0; i < numFailing; ++i)
    if (failures[i].provider == provider) return TRUE;
  return FALSE;
}

// Failing providers do not vote: with five local providers, two of them failing, three votes are
// expected here.
int SFailureProtocol::NumberLocalVoters() {
  return (group ? group->NumberOfLocalProviders() : 0) - numLocalFailing;
}

int SFailureProtocol::NumberLocalRecipients() {
  int n = group ? group->NumberOfLocalMembers() : 0;
  // Once the outcome is decided, NotifyCastOutProviders hands the notice to the local cast-outs
  // too, so they count as recipients besides the group's members.
  if (numLocalCastOuts != 0 && (state & (ESVProtocolState::Approved | ESVProtocolState::Rejected)))
    n += numLocalCastOuts;
  return n;
}

// ---- Running ------------------------------------------------------------------

void SFailureProtocol::Execute() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::Execute(void)");
  // Execute can be called again while the protocol runs. A finished protocol, or one waiting for
  // votes, must not start a second time; one in its post-broadcast state goes on from there.
  if (IsCompleted() || (state & ExecutingNeedsVotes)) return;
  if (state & ExecutingPostBroadcast) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "In SFailureProtocol::Execute() - going to ExecutePostBroadcast()!" << endl;
    ExecutePostBroadcast();
    return;
  }
  // If all providers of the group are failing, or nobody is left to vote, more phases have no use.
  // With one phase, BuildBroadcast sends the one-phase message instead of a first-phase one.
  if (group && (group->NumberOfProviders() == numFailing || NoProviderLeftToVote())) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "In failure protocol, no providers left in the group!" << endl;
    group->WriteData(gTraceStream, TRACE_DEBUG3);
    WriteData(gTraceStream, TRACE_DEBUG3);
    numPhases = 1;
  }
  if (group && group->SourceGroupRequired()) {
    SGroup* source = group->SourceGroup();
    const SStateValue* value = source ? source->CurrentStateValue() : nullptr;
    // The source group's state is taken just before the base class starts the protocol, and
    // BuildBroadcast includes it when hasSourceState is set. If the source group has no state, an
    // empty value stands in.
    SetSourceState(value ? new SStateValue(*value) : new SStateValue());
    if (SProtocolMgr* mgr = group->GetProtocolMgr()) mgr->ClearReflectionProtocol();
  }
  SVProtocol::Execute();
}

// Looks at every slot of the group, skipping empty ones, and returns FALSE at the first provider
// that can still vote. The group must not be null; Execute checks that first.
Boolean SFailureProtocol::NoProviderLeftToVote() const {
  // Providers failed in other failure protocols still count in the group,
  // but none of them votes: a further phase would wait for nobody, and a
  // leader alone would go from phase to phase without end.
  for (int i = 0; i < group->ProviderCapacity(); ++i) {
    SProvider* p = group->ProviderAt(i);
    if (p == nullptr) continue;
    const Boolean failed = (p->IsFailed() || p->IsNodeFailed()) ? TRUE : FALSE;
    // A provider marked as failed still counts as a voter while IsFailedButVoting holds.
    if (!failed || p->IsFailedButVoting()) return FALSE;
  }
  return TRUE;
}

void SFailureProtocol::ExecutePostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::ExecutePostBroadcast(void)");
  // From the broadcast on, the special provider stands as proposer in place of a failed one that
  // is to be deleted.
  if (group) proposer = group->SpecialProvider();
  SVProtocol::ExecutePostBroadcast();
}

// Does nothing when sendToGL is FALSE, as for node failures, cast-outs and reruns. The argument is
// ignored: the base is always called with TRUE.
void SFailureProtocol::SendToGL(Boolean /*sendSticky*/) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::SendToGL(Boolean sendSticky)");
  if (!sendToGL) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Failure Protocol sending myself to the GL."
               << endl;
  SVProtocol::SendToGL(TRUE);
}

void SFailureProtocol::CheckEntries(const char* text, TraceLevel dumpLevel) {
  if (numFailing >= 1) return;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << endl;
  WriteData(gTraceStream, dumpLevel);
}

// Counts one finished protocol: the two executed counters go up each time, then those passed in. A
// negative argument means no counter, which is how the approved path fills its third place.
void SFailureProtocol::CountOutcome(int first, int second, int third) {
  SProtocolMgr* mgr = group ? group->GetProtocolMgr() : nullptr;
  if (!mgr) return;
  mgr->Count(SProtocolMgr::kTotalExecuted);
  mgr->Count(SProtocolMgr::kFailureExecuted);
  for (int c : {first, second, third})
    if (c >= 0) mgr->Count(static_cast<SProtocolMgr::ECounter>(c));
}

void SFailureProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::ApprovedPostBroadcast(void)");
  CheckEntries("In approved failure protocol with no changing members.", TRACE_ERROR);
  // The order matters. The providers leave the group before the base class handles the outcome,
  // the cast-outs are notified while their objects still exist, and only then are they deleted.
  RemoveChangingMembersFromGroup();
  SVProtocol::ApprovedPostBroadcast();
  NotifyCastOutProviders();
  DeleteFailedMembers();
  CountOutcome(SProtocolMgr::kTotalApproved, SProtocolMgr::kFailureApproved, -1);
}

void SFailureProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::RejectedPostBroadcast(void)");
  CheckEntries("In rejected failure protocol with no changing members.", TRACE_FYI);
  // A rejection that removes runs the same steps as an approval; only the base call and the
  // counters differ.
  if (RejectionRemoves()) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Explicit rejection of a failure protocol!"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    RemoveChangingMembersFromGroup();
    SVProtocol::RejectedPostBroadcast();
    NotifyCastOutProviders();
    DeleteFailedMembers();
    CountOutcome(SProtocolMgr::kTotalRejected, SProtocolMgr::kFailureRejected,
                 SProtocolMgr::kFailureExplicit);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Implicit rejection of a failure protocol!"
               << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
  SVProtocol::RejectedPostBroadcast();
  // The failed providers stay in the group and run again in the copy.
  auto* copy = new SFailureProtocol(this);
  // The group is not null from here on, because RejectionRemoves returns TRUE without one. The
  // copy goes to the manager before EstablishDelayedProtocol is called; without a manager it is
  // deleted, as nobody else would hold it.
  group->SetImplicitFailureRejection(TRUE);
  if (SProtocolMgr* mgr = group->GetProtocolMgr())
    mgr->SaveUnsentProtocol(copy);
  else
    delete copy;
  group->EstablishDelayedProtocol(0);
  CountOutcome(SProtocolMgr::kTotalRejected, SProtocolMgr::kFailureRejected,
               SProtocolMgr::kFailureImplicit);
}

// Decides whether the failed providers leave despite the rejection: yes if it was explicit, if
// there is no group, or if the group does not batch leaves. Only an implicit rejection in a group
// that batches leaves keeps them for another run.
Boolean SFailureProtocol::RejectionRemoves() const {
  return ((summaryCode & kExplicitReject) || !group || !group->BatchLeaves()) ? TRUE : FALSE;
}

void SFailureProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::ContinuingPostBroadcast(void)");
  CheckEntries("In continuing failure protocol with no changing members.", TRACE_FYI);
  SVProtocol::ContinuingPostBroadcast();
  DropFirstPhaseSourceState();
}

int SFailureProtocol::RemoveChangingMembersFromGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::RemoveChangingMembersFromGroup()");
  int result = 0;
  // Only the last entry passes TRUE. The result is that of the last call, or 0 with no group or no
  // entries.
  for (int i = 0; group && i < numFailing; ++i)
    result = group->RemoveRealProvider(failures[i].provider, i == numFailing - 1 ? TRUE : FALSE);
  return result;
}

void SFailureProtocol::DeleteFailedMembers() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::DeleteFailedMembers()");
  for (int i = 0; i < numFailing; ++i) {
    SProvider* provider = failures[i].provider;
    // Clears the proposer and the entry before the delete, so that neither is left pointing to a
    // destroyed provider.
    if (proposer == provider) proposer = nullptr;
    failures[i].provider = nullptr;
    delete provider;
  }
  // Nothing may reach the deleted providers through the entries (a print
  // of the completed protocol says they were deleted).
  numFailing = 0;
}

void SFailureProtocol::NotifyCastOutProviders() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::NotifyCastOutProviders()");
  const int n = numLocalCastOuts;
  if (n == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "No cast-out providers to notify." << endl;
    return;
  }
  int sent = 0;
  // Sends the notice that is already built to local entries whose reason is exactly the cast-out
  // value. Without a notice nothing is sent, and the difference from numLocalCastOuts is traced
  // below.
  for (int i = 0; i < numFailing && sent < n && notice; ++i) {
    if (!failures[i].isLocal || failures[i].reason != kCastOutReason) continue;
    failures[i].provider->SendMessage(notice);
    ++sent;
  }
  if (sent == n) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Notified[" << n << "] cast-out providers."
                 << endl;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol says [" << n
               << "] cast-out providers, but notified[" << sent << "]." << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// The failed providers leave the group also when a default vote rejected
// the protocol in a group that does not batch leaves: the subscribers hear
// of it as the members do.
Boolean SFailureProtocol::RejectionRemovedProviders() const { return RejectionRemoves(); }

// ---- Messages and notices -----------------------------------------------------

int SFailureProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::BuildMessage(void)");
  // The message of an earlier call is freed first, so building again does not leak it.
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kFailingProviderMsg, group, this, &protocolToken, proposer);
  // At least one element is allocated even with no entries. Both arrays are freed as soon as
  // CreateFailureRequest returns, so they serve only for that call.
  int* reasons = new int[numFailing > 0 ? numFailing : 1];
  auto* ids = new SProviderId[numFailing > 0 ? numFailing : 1];
  for (int i = 0; i < numFailing; ++i) {
    reasons[i] = failures[i].reason;
    ids[i] = *failures[i].provider->GetProviderId();
  }
  const int size = daemonMessage->CreateFailureRequest(numFailing, reasons, ids);
  delete[] reasons;
  delete[] ids;
  return size;
}

int SFailureProtocol::BuildBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::BuildBroadcast(void)");
  const Boolean decided =
      (state & (ESVProtocolState::Approved | ESVProtocolState::Rejected)) ? TRUE : FALSE;
  // Only a first or only phase carries the failure list. The base builds later phases and the
  // decision of an n-phase protocol; a one-phase protocol that is already decided still comes
  // through here, since its single broadcast carries both.
  if (thisPhase > 1 || (numPhases != 1 && decided)) return SVProtocol::BuildBroadcast();
  broadcastSize = 0;
  const int contents = 0x40 | (hasSourceState ? 0x08 : 0);
  const ESDaemonMsgType kind = numPhases != 1 ? kFirstPhaseBcastMsg : kOnePhaseBcastMsg;
  if (gTraceStream.WouldWrite(TRACE_FYI)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Build failure bcast for ";
    if (group) group->WriteName(gTraceStream, TRACE_FYI);
    gTraceStream << ", failures:";
    WriteChangingProviders(gTraceStream, TRACE_FYI);
    if (group) group->WriteMemberIds(gTraceStream, 1, TRACE_FYI);
    gTraceStream << endl;
  }
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kind, group, this, &protocolToken,
                                     group ? group->SpecialProvider() : nullptr);
  broadcastSize = daemonMessage->CreateProtocolBcast(type, contents, state, numFailing, 0, 0);
  return broadcastSize;
}

int SFailureProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::BuildNotification(void)");
  delete notice;
  // Set to null at once, so that notice does not point to the deleted object while the new one is
  // being prepared.
  notice = nullptr;
  int fields = KGS_PROTOCOL_TOKEN_FIELD | KGS_PHASE_INFO_FIELD | KGS_PROPOSING_PROVIDER_FIELD |
               KGS_WHAT_CHANGED_FIELD;
  uint32_t changed = 0;
  const int currentLength = group ? group->StateValueLength() : 0;
  NoticeLengths lengths;
  // The field and change masks are filled in two steps, here and in MembershipOutcome, and both
  // must be done before the notice is created from them.
  NoteChangeNoticeParts(numLocalCastOuts, KGS_LEAVE_INFO_FIELD, fields, changed, lengths);
  ESSuppNoticeTypes noticeType;
  if (!MembershipOutcome(hasProposedState, TRUE, fields, changed, noticeType)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad protocol state [" << state
                 << "] trying to generate notifications!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  notice = new SSuppNotice(noticeType, this, static_cast<ESSuppRequestTypes>(GetRequestType()));
  notice->CreateProtocolNotification(fields, changed, group ? group->NumberOfProviders() : 0,
                                     numFailing, numFailing, 0, currentLength, lengths.proposed,
                                     lengths.message, lengths.source);
  return static_cast<int>(notice->BodyLength()) + 4;
}

// Gives the number of entries that may be written. With five failures, a count of 2 gives 2, a
// count of 8 gives 5 and a negative count gives 0; each mismatch is traced.
int SFailureProtocol::CheckedCount(int count) {
  if (count == numFailing) return numFailing;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Changing provider count == " << numFailing
               << " but input count == " << count << endl;
  WriteData(gTraceStream, TRACE_FYI);
  // The caller sized its room by its own count: never write beyond it.
  return std::max(0, std::min(count, numFailing));
}

char* SFailureProtocol::FillChangingProviders(int count, int countWidth, void* out,
                                              Boolean shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::FillChangingProviders(int count,");
  const int n = CheckedCount(count);
  char* at = static_cast<char*>(out);
  // Only widths 2 and 4 write a count; with any other value the ids start directly at out.
  if (countWidth == 2 || countWidth == 4) at = PackValue(n, countWidth, at);
  for (int i = 0; i < n; ++i) {
    const SProviderId* id = failures[i].provider->GetProviderId();
    at = shortIds ? id->PackClientForm(at) : id->PackDaemonForm(at);
  }
  return at;
}

// Fixed layout: a 4-byte count, then for each failure a 4-byte reason, 4 zero bytes and an 8-byte
// id. Three failures take 4 + 3 * 16 = 52 bytes.
char* SFailureProtocol::FillLeaveInfo(int count, void* dest) {
  char* at = static_cast<char*>(dest);
  return FillLeaveInfo(count, 4, 4, 4, 8, at, at + 4);
}

// Writes the raw reasons with the ids. The count and the entries have separate addresses, and
// either may be null to skip that part. The returned address is the end of the entries and does
// not cover the count.
char* SFailureProtocol::FillLeaveInfo(int count, int countWidth, int reasonWidth, int padWidth,
                                      int idWidth, char* countOut, char* entriesOut) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::FillLeaveInfo(int count, int countWidth,");
  const int n = CheckedCount(count);
  if (countOut && countWidth > 0) PackValue(n, countWidth, countOut);
  char* at = entriesOut;
  for (int i = 0; at && i < n; ++i) {
    at = PackValue(failures[i].reason, reasonWidth, at);
    at = PackValue(0, padWidth, at);
    char* idStart = at;
    failures[i].provider->GetProviderId()->PackDaemonForm(idStart);
    // An id takes at least 8 bytes and its room is rounded up to 4: an idWidth of 4 still advances
    // by 8, one of 10 by 12.
    at = idStart + RoundUp4(std::max(idWidth, 8));
  }
  return at;
}

// Writes translated leave codes without ids. The entries are in the same order as in
// FillChangingProviders, so the two lists can be matched by position.
char* SFailureProtocol::FillLeaveInfo(int count, int codeWidth, int padWidth, char* out) {
  FunctionTrace trace(TRACE_BLOCK, "SFailureProtocol::FillLeaveInfo(int count, int codeWidth,");
  const int n = CheckedCount(count);
  char* at = out;
  for (int i = 0; at && i < n; ++i) {
    at = PackValue(LeaveReasonCode(failures[i].reason), codeWidth, at);
    at = PackValue(0, padWidth, at);
  }
  return at;
}

// ---- Printing -----------------------------------------------------------------

void SFailureProtocol::WriteChangingProviders(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  // Reads the id of each provider, so the providers must still exist. After DeleteFailedMembers
  // the count is 0 and nothing is printed.
  for (int i = 0; i < numFailing; ++i) ts << *failures[i].provider->GetProviderId();
  if (numFailing > 0) ts << "\n";
}

void SFailureProtocol::WriteData(TraceStream& ts) {
  ts << "SFailureProtocol: ";
  SVProtocol::WriteData(ts);
  ts << (batchingAllowed ? "[Batching allowed]\n" : "[Batching NOT allowed]\n");
  // DeleteFailedMembers sets the count to 0, which keeps a later print of the finished protocol
  // away from the deleted providers.
  if (numFailing <= 0) {
    ts << "\nFailing providers have been deleted!";
  } else {
    ts << "\nHave[" << numFailing << "](" << numCastOuts << " cast outs) failing members in ["
       << numSlots << "] slots, list: \n";
    for (int i = 0; i < numFailing; ++i) failures[i].provider->WriteShort(ts);
  }
  ts << "\n";
}
