// Providers: construction, list positions, the notice filter, proposals,
// the deactivate-script report and printing.
#include "SProvider.h"

#include "SExpelThread.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SMemberName.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"
#include "SSupplicant.h"
#include "STSuppNames.h"
#include "STimeLimitVote.h"
#include "SVProtocol.h"
#include "SVote.h"
#include "qdwin/errors.h"
#include "qdwin/winproc.h"

namespace {

constexpr SToken kSpecialToken = -1;
constexpr int kProviderMember = 1;
constexpr int kNPhaseNotice = 3;

// Votes cast on a provider's behalf.
constexpr int kNodeDiedVote = -2;
constexpr int kProcessFailedVote = -3;
constexpr int kSourceLeftVote = -4;
constexpr int kFailedButVoting = -12;
constexpr int kFailureHandledVote = -15;

// A null name stays null; otherwise the caller owns the new copy.
STSuppNames* CopyOf(const STSuppNames* name) { return name ? new STSuppNames(*name) : nullptr; }

}  // namespace

// Builds the provider for a client of this node that asks to join. The id and the client details
// are set before the join protocol is made from this provider. That protocol is kept as
// lastRequest, and while lastRequest is set HandleProtocolProposalMessage turns further proposals
// down with kProviderHasPending.
SProvider::SProvider(SToken st, SMemberName* _name, NodeNum node, SSupplicant* sup,
                     uint16_t instance, unsigned char clientLevel, unsigned char suppLevel,
                     SSuppContainer* request, SGroupAttributes* attributes, SGroup* group,
                     Boolean _conditional)
    : SVSuppMember(st, _name, node, sup, kProviderMember, group, nullptr),
      conditional(_conditional) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SProvider(SToken, SMemberName*, NodeNum, ...)");
  providerId =
      SProviderId(instance, node, SProviderId::DrawSerial(clientLevel), clientLevel, suppLevel);
  CopyClientDetails(sup);
  lastRequest = new SJoinProtocol(this, group, attributes, request);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Local Constructor: ";
  WriteData(gTraceStream);
  gTraceStream << endl;
}

// Keeps the provider's own copies of what RunTheDeactivateScript needs, so that a script can still
// be started after SupplicantFailed has dropped the supplicant. The old names are deleted first,
// which lets the details be copied again. A null supplicant changes nothing.
void SProvider::CopyClientDetails(SSupplicant* sup) {
  if (!sup) return;
  clientPid = sup->GetProcessId();
  clientUid = sup->GetUserId();
  clientGid = sup->GetGroupId();
  delete deactivateScript;
  deactivateScript = CopyOf(sup->GetDeactivateScript());
  delete clientDirectory;
  clientDirectory = CopyOf(sup->GetWorkingDirectory());
}

// Builds a provider from an id that is already known, with token 0, no name and no supplicant,
// even when the node turns out to be this one.
SProvider::SProvider(NodeNum node, uint16_t instance, uint16_t sequence, SGroup* group,
                     Boolean _conditional, Boolean createJoin, unsigned char clientLevel,
                     unsigned char suppLevel)
    : SVSuppMember(0, nullptr, node, nullptr, kProviderMember, group, nullptr),
      conditional(_conditional) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SProvider(NodeNum, ProviderInstance, ...)");
  providerId = SProviderId(instance, node, sequence, clientLevel, suppLevel);
  if (node == gMyNodeId.nodeNumber) {
    local = TRUE;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Being primed with a local provider instance["
                 << providerId << "]" << endl;
  }
  // With createJoin the provider starts with a join protocol pending. Without it, a
  // non-conditional provider goes straight into the group's real list, while a conditional one is
  // put in no list here.
  if (createJoin) {
    lastRequest = new SJoinProtocol(this, group, TRUE);
  } else if (!conditional && group) {
    group->AppendRealProvider(this, local, FALSE, 0);
  }
}

// Builds the group's stand-alone provider, which has no client behind it. Its instance and node
// are both 0xFFFF, the pair that IsSpecial looks for, and failureReady is set from the start.
SProvider::SProvider(SGroup* group)
    : SVSuppMember(kSpecialToken, new SMemberName("KGS Provider"), gMyNodeId.nodeNumber, nullptr,
                   kProviderMember, group, nullptr),
      failureReady(TRUE) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SProvider(SGroup*)");
  providerId = SProviderId(0xFFFF, static_cast<NodeNum>(0xFFFF), 0, 2, 2);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructing 'special' provider, for group:";
  if (group) group->WriteName(gTraceStream);
  WriteData(gTraceStream);
  gTraceStream << endl;
}

SProvider::~SProvider() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::~SProvider()");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructor: ";
  WriteData(gTraceStream);
  gTraceStream << endl;
  // The vote, the script watcher, the time limit and the queued votes go first, while the rest of
  // the provider is still whole, because the jobs among them were given a pointer to it.
  delete lastVote;
  lastVote = nullptr;
  AbandonDeactivateScript();
  EndVoteTimeLimit();
  // A vote still queued for the provider goes with it.
  std::vector<SDelayedVote*> queued;
  // Swapped out first, so that the loop walks its own vector and a DelayedVoteRan call made
  // meanwhile could not disturb it.
  queued.swap(delayedVotes);
  for (SDelayedVote* job : queued) delete job;
  delete deactivateScript;
  deactivateScript = nullptr;
  delete clientDirectory;
  clientDirectory = nullptr;
  constexpr uint32_t kLeavingTheClient = MemberDissolving | MemberExpelled | MemberLeaving |
                                         MemberCastOut | MemberNodeFailed | MemberRejected;
  // The supplicant is told only when one of these status bits explains the departure. JoinRejected
  // and YouAreBeingExpelled set their bits long before the delete for this reason.
  if (local && supplicant && (status & kLeavingTheClient)) {
    // A protocol still held means that ClearVotingProtocol has not run for it, so its Decrement is
    // made here, before the supplicant loses the member.
    if (votingProtocol) supplicant->Decrement(this);
    supplicant->RemoveMember(this);
  }
  if (local && !sGroup && groupListPosition != -1) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << providerId
                 << " sGroup == NULL, during removal, groupListPosition [" << groupListPosition
                 << "] not -1 (nodeListPosition [" << nodeListPosition << "])" << endl;
  }
}

Boolean SProvider::IsSpecial() const {
  return (providerId.instance == 0xFFFF && providerId.node == 0xFFFF) ? TRUE : FALSE;
}

// ---- List positions ---------------------------------------------------------

Boolean SProvider::SetGroupConditionalListPosition(SVSuppIndex svi) {
  // A position that is already set is traced and then overwritten; it does not make the call fail.
  if (conditionalListPosition != -1) {
    WriteData(gTraceStream, TRACE_DEBUG);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << " already have conditional list position, old: " << conditionalListPosition
                 << " new: " << svi << endl;
  }
  conditional = TRUE;
  conditionalListPosition = svi;
  return TRUE;
}

// Taking a place in the real list is what turns a conditional provider into a member: NotIn gives
// way to MemberIn, and the conditional position is dropped so that the provider does not count as
// being in both lists.
Boolean SProvider::SetGroupListPosition(SVSuppIndex svi) {
  status = (status & ~static_cast<uint32_t>(NotIn)) | MemberIn;
  if (conditional) {
    conditional = FALSE;
    conditionalListPosition = -1;
  }
  return SVSuppMember::SetGroupListPosition(svi);
}

Boolean SProvider::SetLocalListPosition(SVSuppIndex svi) {
  if (localListPosition != -1) {
    WriteData(gTraceStream, TRACE_DEBUG3);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << " provider local list position being reordered, old: " << localListPosition
                 << " new: " << svi << endl;
  }
  // A remote provider is refused with FALSE and its position stays as it was. A local one may be
  // given a new position at any time, which is how the list gets reordered.
  if (!local) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: ";
    WriteShort(gTraceStream);
    gTraceStream << " trying to add to local list, but not a local provider!" << endl;
    return FALSE;
  }
  localListPosition = svi;
  return TRUE;
}

// Clears the positions kept at this level before the base class does its own removal, whose result
// is returned. The status bits are not touched here.
SVSuppIndex SProvider::RemoveFromGroup() {
  if (conditional) {
    conditional = FALSE;
    conditionalListPosition = -1;
  }
  localListPosition = -1;
  return SVSuppMember::RemoveFromGroup();
}

// ---- Notices, proposals, failures -------------------------------------------

void SProvider::SendMessage(SSuppNotice* notice) {
  // Decides who answers a notice. A vote is opened first if the notice asks for one. Then the
  // provider's state is tested in a fixed order: node failed, expelled, process failed, cast out.
  // The first match deals with the notice on the client's behalf, and a provider with none of
  // these passes it to its supplicant.
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SendMessage(SSuppNotice*)");
  if (!notice) return;
  if (!local) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Non-local provider trying to send message...  Ignoring." << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    return;
  }
  // Stamped before any branch, so that the notice carries this provider's token and id whichever
  // way it leaves.
  notice->StoreMemberToken(token, providerId);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Sending message to group member:" << endl;
  WriteData(gTraceStream, TRACE_DEBUG);
  // The vote is opened before the failure branches below, because SupplicantFailed and
  // SourceProvidersGone cast a vote only while needVote is set. A participant that gets another
  // kind of notice keeps its flags unchanged.
  const bool owesVote = notice->NoticeType() == kNPhaseNotice && votingParticipant;
  if (owesVote) {
    delete lastVote;
    lastVote = nullptr;
    needVote = TRUE;
    voted = FALSE;
  } else if (!votingParticipant) {
    needVote = FALSE;
  }
  if (Has(MemberNodeFailed)) {
    // Called without asking for a vote: it marks the state and, if no failure is running yet, lets
    // the group start one.
    NodeFailed(FALSE, FALSE);
    return;
  }
  const int kind = notice->NoticeType();
  // Must come before the test for a failed client. SupplicantFailed and SourceProvidersGone both
  // return without voting for an expelled provider, so in the other order the vote owed to the
  // expel would not be cast. Kinds 4 and 5 are the approved and rejected notices.
  if (IsExpelled() && (kind == kNPhaseNotice || kind == 4 || kind == 5)) {
    // The daemon votes for an expelled provider and decides what its
    // client sees.
    DeactivateTheProvider(notice, votingProtocol);
    return;
  }
  if (Has(MemberFailed)) {
    SupplicantFailed();
    return;
  }
  // Only the n-phase notice is held back from a cast-out provider; other kinds go on to its
  // supplicant.
  if (Has(MemberCastOut) && notice->NoticeType() == kNPhaseNotice) {
    SourceProvidersGone();
    return;
  }
  if (supplicant) {
    supplicant->SendNotice(notice);
    // The limit starts once the notice has been handed over, so the client's time does not run
    // earlier. A limit of 0 means that the client may take as long as it likes, and
    // StartVoteTimeLimit needs a voting protocol.
    if (owesVote && votingProtocol && votingProtocol->GetTimeLimit() != 0) StartVoteTimeLimit();
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "Cannot send message as a non-failed local provider has no supplicant." << endl;
}

// Takes over the protocol. It is either kept as lastRequest and submitted to the group, or given
// an error, told that it is invalid and deleted; in the second case the caller's pointer is dead
// on return. The checks run in order and the first that fails picks the error.
void SProvider::HandleProtocolProposalMessage(SProviderId* _pId, SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProvider::HandleProtocolProposalMessage(SProviderId*, SVProtocol*)");
  if (!protocol) return;
  // Set before the checks, so that a refused proposal also knows its proposer and group when
  // ProtocolIsInvalid runs.
  protocol->SetProposer(this);
  protocol->SetGroup(sGroup);
  int error = kNoError;
  if (!_pId || *_pId != providerId) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Dropping protocol proposal: mismatched provider ids, mine:" << providerId
                 << " proposal:";
    if (_pId) gTraceStream << *_pId;
    gTraceStream << endl;
    error = kProposerNotRecognized;
  } else if (lastRequest) {
    // One request at a time: the join protocol made by a constructor counts as well.
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Dropping protocol proposal: this provider has a submitted protocol!" << endl;
    // The token test below is skipped when the provider has no group, since there is then no
    // current token to compare with.
    error = kProviderHasPending;
  } else if (sGroup && !sGroup->TokenIsCurrent(*protocol->GetProtocolToken())) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Dropping protocol proposal: back-level protocol token!" << endl;
    error = kOutdatedSequence;
  } else if (IsCastOut()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Dropping protocol proposal: this provider is being cast out!" << endl;
    // A provider being cast out gets the same error as one with a request pending.
    error = kProviderHasPending;
  }
  if (error != kNoError) {
    // The error has to be in place before ProtocolIsInvalid is called, and the delete has to be
    // last.
    protocol->SetError(error);
    protocol->ProtocolIsInvalid();
    delete protocol;
    return;
  }
  // Recorded before the submission, so that another proposal arriving while the group works on
  // this one is already refused.
  lastRequest = protocol;
  if (sGroup) sGroup->SubmitProtocolProposal(protocol);
}

// ---- Failures and protocol outcomes -----------------------------------------

void SProvider::MarkAsFailed(int _failReason) {
  // Records the reason in the status bits and starts nothing. Several reasons can be set together,
  // and an unknown reason is ignored.
  switch (_failReason) {
    case SVProtocol::kProcessFailed:
      status |= MemberFailed;
      failureReady = TRUE;
      break;
    case SVProtocol::kNodeFailed: status |= MemberNodeFailed; break;
    case SVProtocol::kCastOut: status |= MemberCastOut; break;
    default: break;
  }
}

// Told that a failure protocol for this provider is already under way. Marking the reason and
// setting failureRunning keeps SupplicantFailed, NodeFailed and SourceProvidersGone from asking
// the group for a second one. A repeated call changes nothing.
void SProvider::RunningYourFailure(int _fReason) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::RunningYourFailure(ESuppFailureReasons)");
  if (failureRunning) return;
  switch (_fReason) {
    case SVProtocol::kProcessFailed: status |= MemberFailed; break;
    case SVProtocol::kNodeFailed: status |= MemberNodeFailed; break;
    case SVProtocol::kCastOut: status |= MemberCastOut; break;
    default: break;
  }
  SetFailureRunning();
}

void SProvider::SupplicantFailed() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SupplicantFailed()");
  MarkAsFailed(SVProtocol::kProcessFailed);
  // The pointer is dropped before anything else, so that later notices and voting counts skip the
  // client. The user id, group id and script names stay for the deactivate script.
  supplicant = nullptr;
  clientPid = 0;
  // A leaving provider needs neither a vote nor a failure protocol, so the mark is enough.
  if (IsLeaving()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Provider is leaving, so it's supplicant failure is unimportant." << endl;
    return;
  }
  // Only put off: DeactivateTheProvider casts the votes while the expel runs, and
  // YourExpelWasRejected starts the failure protocol if the expel falls through.
  if (IsExpelled()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Provider being expelled, ignore supplicant failure at this point." << endl;
    return;
  }
  // A local flag that hides the member of the same name. It tells the group below whether this
  // call has queued a vote.
  Boolean voted = FALSE;
  if (needVote) {
    EndVoteTimeLimit();
    Boolean moved = FALSE;
    // The failure was reported earlier and its protocol may still wait in the unsent queue. If it
    // is found there, it is taken out and the vote says so through its value.
    if (failureRunning && failureProtocolQueued) {
      if (SuppSeam().FindAndClearUnsentProtocol(sGroup, &providerId, FailureLeave, 14)) {
        moved = TRUE;
        gTraceStream << TRACE_LOCATION << TRACE_FYI
                     << "Moved failed provider's unsent failure protocol to sent queue" << endl;
      }
      failureProtocolQueued = FALSE;
    }
    // Example: with failedButVoting set and nothing moved, the vote is -12; if the queued protocol
    // was moved, or failedButVoting is not set, it is -3.
    const int vote = (failedButVoting && !moved) ? kFailedButVoting : kProcessFailedVote;
    VoteForTheProvider(vote, votingProtocol, FALSE, 0);
    voted = TRUE;
  }
  if (!failureRunning) {
    if (sGroup && sGroup->ProviderSupplicantFailed(this, voted, conditional)) {
      // Deleted by a job of its own and not here, because this method and its callers are still
      // using the object. One job is enough, hence the test.
      if (!delayedDelete) delayedDelete = new SDelayedDeleteMember(this);
    }
    // Remembered for a later call that does owe a vote, which then looks for the protocol in the
    // unsent queue.
    if (!voted) failureProtocolQueued = TRUE;
  }
  // Comes last because the block above runs only while the flag is still clear.
  SetFailureRunning();
}

// Handles the loss of the provider's node. Returns TRUE when a vote was queued for it. With a
// failure already running and no vote wanted, marking the state is all that happens.
Boolean SProvider::NodeFailed(Boolean _needVote, Boolean _failureHandled) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::NodeFailed(Boolean, Boolean)");
  const Boolean wasRunning = failureRunning;
  MarkAsFailed(SVProtocol::kNodeFailed);
  if (wasRunning && !_needVote) return FALSE;
  Boolean voted = FALSE;
  if (_needVote) {
    // The value depends on how far the failure has come: -2 when it is new, -15 when it was
    // running and has been handled, and 0, meaning no vote, when it is running but not yet
    // handled.
    int vote = 0;
    if (!wasRunning)
      vote = kNodeDiedVote;
    else if (_failureHandled)
      vote = kFailureHandledVote;
    if (vote != 0) {
      // A provider that was not given a voting protocol borrows the one the group is executing,
      // and keeps it as its own.
      if (!votingProtocol && sGroup) votingProtocol = sGroup->ExecutingProtocol();
      // Without any protocol no vote can be built on a protocol's token.
      if (votingProtocol) {
        VoteForTheProvider(vote, votingProtocol, TRUE, nodeNum);
        voted = TRUE;
      }
    }
  }
  // A leaving provider starts no failure protocol, yet the vote above may still have been cast for
  // it.
  if (!wasRunning && !IsLeaving()) {
    if (sGroup) sGroup->ProviderNodeFailed(this);
    SetFailureRunning();
  }
  return voted;
}

Boolean SProvider::SourceProvidersGone() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SourceProvidersGone()");
  // Set even when the method then returns FALSE because another failure, a rejection or a
  // departure already covers the provider.
  failureReady = TRUE;
  if (IsFailed() || IsNodeFailed() || Has(MemberRejected) || IsLeaving()) return FALSE;
  // Marked before the expel test, so that YourExpelWasRejected can find the cast-out later and
  // pass it to the group.
  MarkAsFailed(SVProtocol::kCastOut);
  if (IsExpelled()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Provider being expelled, ignore cast-out at this point." << endl;
    return FALSE;
  }
  // Only a local provider votes here.
  if (local && needVote) {
    EndVoteTimeLimit();
    VoteForTheProvider(kSourceLeftVote, votingProtocol, FALSE, 0);
  }
  if (!failureRunning) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider [" << providerId
                 << "] being cast out." << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
    if (sGroup) sGroup->CastMeOut(this);
    SetFailureRunning();
  }
  return TRUE;
}

// Passes a responsiveness change on to the group unless the provider is conditional, gone or
// leaving; then it is traced and FALSE is returned. The tests run in that order, so a conditional
// provider that has also failed is traced as conditional. TRUE does not prove that a group was
// told, since the provider may have none.
int SProvider::ChangedResponsivenessResult(int _rc) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::ChangedResponsivenessResult(int)");
  const char* text = nullptr;
  TraceLevel level = TRACE_FYI;
  if (conditional) {
    text = "Conditional provider responsiveness changed to [";
  } else if (IsGone()) {
    text = "Failed provider responsiveness changed to [";
    level = TRACE_WEIRD;
  } else if (IsLeaving()) {
    text = "Leaving provider responsiveness changed to [";
  }
  if (text) {
    gTraceStream << TRACE_LOCATION << level << text << (_rc == 1 ? "OK" : "Not OK") << "]" << endl;
    return FALSE;
  }
  if (sGroup) sGroup->ChangedResponsivenessResult(this, &providerId, _rc);
  return TRUE;
}

// Removes one queued protocol of the given type that belongs to this provider. The sent queue is
// tried first and the unsent queue only if nothing was there. An unsent protocol is disowned,
// traced and then destroyed, in that order, as the trace prints its address.
void SProvider::RemoveQueuedProtocol(SGroup* group, int type, const char* what) {
  SSuppSeam& seam = SuppSeam();
  if (seam.ClearSentProtocol(group, &providerId, type)) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Leaving provider's (" << providerId << ") sent "
                 << what << " protocol removed." << endl;
    return;
  }
  SVProtocol* unsent = seam.FindAndClearUnsentProtocol(group, &providerId, type, 6);
  if (!unsent) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Leaving provider (" << providerId
                 << ") had no queued " << what << " protocol." << endl;
    return;
  }
  seam.DisownProtocol(unsent);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Leaving provider's (" << providerId << ") unsent "
               << what << " protocol at [" << static_cast<void*>(unsent) << "] removed." << endl;
  seam.DestroyProtocol(unsent);
}

void SProvider::ProviderLeaving() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::ProviderLeaving()");
  // Set first, because SupplicantFailed, NodeFailed, SourceProvidersGone and RegisterVote all read
  // it to leave a departing provider alone.
  status |= MemberLeaving;
  // In the GL the failure protocol is cancelled through the group; elsewhere it is looked for in
  // the two queues. The responsiveness protocol is removed from the queues in both cases.
  if (sGroup && sGroup->WeAreGL()) {
    SuppSeam().CancelFailureProtocol(sGroup, &providerId, 1, TRUE, 0);
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "As GL, (maybe) deleted failure protocol of leaving remote joiner." << endl;
  } else {
    RemoveQueuedProtocol(sGroup, FailureLeave, "failure");
  }
  RemoveQueuedProtocol(sGroup, ResponsivenessAnnouncement, "responsiveness");
}

// The trace wording that differs between a rejected join and an approved expel. It has no effect
// on what is removed. The prefixes end in an open bracket because the provider id and the closing
// bracket are written after them.
struct SProvider::FailureClearTexts {
  const char* localFailed;   // "Local provider [" id ...
  const char* queuedPrefix;  // "... provider's ("
  const char* noneQueued;    // "... provider (" id ") had no queued failure protocol."
  const char* remoteFailed;  // "Remote provider [" id ...
  const char* glDeleted;
};

// Removes the failure protocol of a provider that failed while its join or expel was running,
// since the end of that protocol takes the provider away anyway. A provider that is not gone has
// none to remove. The group is a parameter because YourExpelWasApproved passes in the old group
// and not the provider's current one.
void SProvider::ClearFailureProtocol(SGroup* group, const FailureClearTexts& t) {
  if (!IsGone()) return;
  SSuppSeam& seam = SuppSeam();
  if (local) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Local provider [" << providerId << "] "
                 << t.localFailed << endl;
    WriteData(gTraceStream, TRACE_FYI);
    // The same order as in RemoveQueuedProtocol: sent first, then unsent.
    if (seam.ClearSentProtocol(group, &providerId, FailureLeave)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << t.queuedPrefix << providerId
                   << ") sent failure protocol removed." << endl;
      return;
    }
    SVProtocol* unsent = seam.FindAndClearUnsentProtocol(group, &providerId, FailureLeave, 6);
    if (!unsent) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << t.noneQueued << providerId
                   << ") had no queued failure protocol." << endl;
      return;
    }
    seam.DisownProtocol(unsent);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << t.queuedPrefix << providerId
                 << ") unsent failure protocol at [" << static_cast<void*>(unsent) << "]  removed."
                 << endl;
    seam.DestroyProtocol(unsent);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Remote provider [" << providerId << "] "
               << t.remoteFailed << endl;
  WriteData(gTraceStream, TRACE_FYI);
  // For a remote provider the GL cancels the protocol. Other nodes look in their own queues, and
  // only after a node failure or a cast-out; a remote process failure alone leaves their queues
  // untouched.
  if (seam.WeAreGL(group)) {
    seam.CancelFailureProtocol(group, &providerId, 1, TRUE, 0);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << t.glDeleted << endl;
  } else if (IsNodeFailed() || IsCastOut()) {
    if (!seam.ClearSentProtocol(group, &providerId, FailureLeave)) {
      seam.FindAndClearUnsentProtocol(group, &providerId, FailureLeave, 1);
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Deleted remote provider's failure protocol from unsent queue." << endl;
    }
  }
}

// Ends a conditional provider whose join was turned down. The provider deletes itself, so the
// caller must not use it afterwards. A provider that is no longer conditional is only marked and
// traced, and lives on.
void SProvider::JoinRejected() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::JoinRejected()");
  // Also read by the destructor, which takes the member off its supplicant because of this bit.
  status |= MemberRejected;
  if (!conditional) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Rejecting the join for a non-conditional provider!" << endl;
    WriteData(gTraceStream, TRACE_ERROR);
    return;
  }
  static const FailureClearTexts kTexts = {
      "failed during it's join protocol!", "Join rejected provider's (", "Join rejected provider (",
      "failed during it's join protocol!",
      "Deleted failure protocol of rejected and failed remote joiner."};
  ClearFailureProtocol(sGroup, kTexts);
  delete this;
}

void SProvider::YouAreBeingExpelled(uint16_t _deactPhase) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::YouAreBeingExpelled(ushort)");
  status |= MemberExpelled;
  // deactStatus follows the script through the expel: -1 while its end is awaited, 0 when it ended
  // well or none was asked for, 1 when it failed, 2 when it was abandoned. A phase of 0 means no
  // script, so the status starts at 0.
  deactStatus = _deactPhase != 0 ? -1 : 0;
  deactExitCode = 0;
}

// Takes back the expel mark and then catches up on a failure that was put off while the expel ran.
// Nothing is left to do for a provider that is not gone or whose failure is already running.
void SProvider::YourExpelWasRejected() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::YourExpelWasRejected()");
  status &= ~static_cast<uint32_t>(MemberExpelled);
  if (!IsGone() || failureRunning) return;
  // A process failure is tested first, so a provider that has both failed and been cast out is
  // reported as failed.
  if (IsFailed()) {
    if (sGroup) (void)sGroup->ProviderSupplicantFailed(this, FALSE, conditional);
  } else if (IsCastOut()) {
    if (sGroup) sGroup->CastMeOut(this);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "After expel rejected, provider node failed.  All should be ok." << endl;
    // Returns before the two flags below are set, since no protocol was asked for here.
    return;
  }
  // Lets a later SupplicantFailed that owes a vote look for this protocol in the unsent queue.
  failureProtocolQueued = TRUE;
  SetFailureRunning();
}

// Ends an expelled provider: its failure protocol is cleared from the group it belonged to and the
// object deletes itself, so the caller must not use it afterwards. A conditional provider is kept.
// A missing expel mark is only traced and does not stop the delete.
void SProvider::YourExpelWasApproved(SGroup* _oldGroup) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::YourExpelWasApproved(SGroup*)");
  if (conditional) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Expelled a conditional provider!" << endl;
    WriteData(gTraceStream, TRACE_ERROR);
    return;
  }
  if (!IsExpelled()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Provider is not marked as being expelled!"
                 << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  static const FailureClearTexts kTexts = {
      "failed during it's approved expel protocol!", "Expelled provider's (", "Expelled provider (",
      "failed during it's expel protocol!",
      "Deleted failure protocol of expelled and failed remote joiner."};
  ClearFailureProtocol(_oldGroup, kTexts);
  delete this;
}

// ---- Delayed delete -----------------------------------------------------------

SDelayedDeleteMember::SDelayedDeleteMember(SVSuppMember* member)
    : DelayedJob("SDelayedDeleteMember", 0, 0, false), member_(member) {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedDeleteMember::SDelayedDeleteMember(SVSuppMember*)");
}

SDelayedDeleteMember::~SDelayedDeleteMember() = default;

void SDelayedDeleteMember::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedDeleteMember::main()");
  if (!member_) return;
  member_->ClearDelayedDelete();
  delete member_;
  // A second run would now stop at the null test above.
  member_ = nullptr;
}

// ---- Voting -----------------------------------------------------------------

void SProvider::SetVotingProtocol(SVProtocol* protocol) {
  // Enters the provider into a protocol's voting. ClearVotingProtocol is the other half, and
  // SendMessage opens the vote anew with each n-phase notice in between.
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SetVotingProtocol(SVProtocol *protocol)");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider being given voting protocol" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  votingProtocol = protocol;
  if (IsGone()) {
    if (gTraceStream.WouldWrite(TRACE_FYI)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Failed provider getting voting protocol."
                   << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
    // A provider whose node is lost, or whose own failure is the subject of the protocol, keeps
    // the pointer but takes no part in the vote, and its supplicant is not counted.
    if (Has(MemberNodeFailed) ||
        (Has(MemberFailed) && protocol != nullptr && protocol->MyFailureProtocol(this))) {
      needVote = FALSE;
      votingParticipant = FALSE;
      return;
    }
    // A gone provider that must still vote in someone else's protocol. SupplicantFailed reads this
    // flag when it chooses between -12 and -3.
    failedButVoting = TRUE;
  }
  if (supplicant) {
    // The supplicant counts its members' running votes; ClearVotingProtocol or the destructor
    // takes this one back.
    const int count = supplicant->Increment(this);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Starting voting protocol, supplicant now has [" << count << "]." << endl;
  }
  voted = FALSE;
  needVote = TRUE;
  votingParticipant = TRUE;
}

void SProvider::ClearVotingProtocol(SVProtocol* _prot) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::ClearVotingProtocol(SVProtocol *_prot)");
  if (!votingProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Told to clear last voting protocol, but I have none!" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
    return;
  }
  // A late call for an earlier protocol must not end the voting in the current one.
  if (_prot != votingProtocol) return;
  // needVote may still be set after this; RegisterVote and RegisterDelayedVote test votingProtocol
  // too, so a late vote is dropped.
  votingProtocol = nullptr;
  // A time limit never outlives the protocol it guards.
  EndVoteTimeLimit();
  if (supplicant) {
    const int count = supplicant->Decrement(this);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Ended voting protocol, supplicant has ["
                 << count << "] remaining." << endl;
  }
}

// The pointer is cleared whether or not the object is deleted, so the method may be called at any
// time and more than once.
void SProvider::EndVoteTimeLimit() {
  if (voteTimeLimit && !voteTimeLimit->Popped()) delete voteTimeLimit;
  voteTimeLimit = nullptr;
}

void SProvider::StartVoteTimeLimit() {
  // A limit left from the previous phase is ended first, so that at most one runs. The caller has
  // checked that votingProtocol is set.
  EndVoteTimeLimit();
  voteTimeLimit = new STimeLimitVote(this, votingProtocol, votingProtocol->GetTimeLimit(), FALSE);
}

// Takes over the vote: it goes to the voting protocol, or it is deleted if refused. A vote is
// accepted only when one is owed, the provider is neither leaving nor being cast out, and the
// vote's token equals that of the voting protocol, which keeps out a vote meant for an earlier
// phase.
void SProvider::RegisterVote(SVote* _vote, Boolean _fromClient) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::RegisterVote(SVote *_vote, Boolean _fromClient)");
  if (!_vote) return;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider [" << providerId << "] casting vote!"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
    _vote->WriteData(gTraceStream, TRACE_DEBUG);
  }
  const char* refusal = nullptr;
  if (!needVote) {
    refusal = "Provider trying to vote, but no vote wanted.";
  } else if (IsLeaving() || IsCastOut()) {
    refusal = "Provider leaving (or being cast out), not allowed to vote.";
    // No vote from this provider will be accepted any more, so there is nothing left to time.
    EndVoteTimeLimit();
  } else if (!votingProtocol || _vote->GetProtocolToken() != *votingProtocol->GetProtocolToken()) {
    refusal = "Vote protocol token does not match voting protocol's token.";
  }
  if (refusal) {
    if (gTraceStream.WouldWrite(TRACE_FYI)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << refusal << endl;
      WriteData(gTraceStream, TRACE_FYI);
      _vote->WriteData(gTraceStream, TRACE_FYI);
      if (votingProtocol) votingProtocol->WriteData(gTraceStream, TRACE_FYI);
    }
    delete _vote;
    return;
  }
  // A vote has arrived, so the script's result is no longer awaited. If a script was running, this
  // leaves deactStatus at 2, and DeactivateTheProvider then votes -10 in later phases.
  AbandonDeactivateScript();
  // The time limit's own job is running when the vote comes from it: it is
  // only forgotten then.
  EndVoteTimeLimit();
  // Both flags change before the protocol gets the vote. If it answered at once with the next
  // phase's notice, SendMessage would open a new vote that must not be overwritten here.
  needVote = FALSE;
  voted = TRUE;
  votingProtocol->RegisterVote(_vote);
}

// The way in for votes that the daemon cast itself. Unlike RegisterVote it does not refuse a
// leaving or cast-out provider: SourceProvidersGone sets the cast-out mark before it casts -4, so
// that vote would otherwise be lost. It too takes over the vote and deletes it when none is owed.
void SProvider::RegisterDelayedVote(SVote* _vote) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::RegisterDelayedVote(SVote *_vote)");
  if (!_vote) return;
  if (needVote && votingProtocol) {
    if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider [" << providerId
                   << "] casting delayed vote!" << endl;
      WriteData(gTraceStream, TRACE_DEBUG);
      _vote->WriteData(gTraceStream, TRACE_DEBUG);
    }
    AbandonDeactivateScript();
    EndVoteTimeLimit();
    needVote = FALSE;
    voted = TRUE;
    votingProtocol->RegisterVote(_vote);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Provider [" << providerId
               << "] casting unwanted delayed vote!" << endl;
  delete _vote;
}

// Hands over a vote cast for another node. needVote, voted and the time limit concern the
// provider's own vote and stay as they are. Without a voting protocol the vote is deleted.
void SProvider::RegisterRemoteVote(SVote* _vote, NodeNum _node) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::RegisterRemoteVote(SVote *_vote, NodeNum _node)");
  if (!_vote) return;
  if (votingProtocol) {
    votingProtocol->RegisterVote(_vote, _node);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Provider [" << providerId
               << "] casting a vote for node [" << _node << "] without a voting protocol!" << endl;
  delete _vote;
}

// Builds a vote on the provider's behalf and queues it as a job instead of registering it at once,
// so callers can finish changing their state first. Without a protocol there is no token to put in
// the vote, and none is cast.
void SProvider::VoteForTheProvider(int _val, SVProtocol* _protocol, Boolean _remote,
                                   NodeNum _node) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProvider::VoteForTheProvider(int _val, SVProtocol *_protocol,");
  if (!_protocol) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Provider [" << providerId
                 << "] given no protocol to vote in; no vote cast." << endl;
    return;
  }
  SVote* vote = nullptr;
  // The sign selects the form: 1 becomes an ordinary vote with that value, while -3 becomes a
  // failure vote that names this provider and carries -3 as the reason.
  if (_val >= 0) {
    vote = new SVote(*_protocol->GetProtocolToken(), _val, SVote::kNoVoteValue, 1, 0, nullptr, 0,
                     nullptr);
  } else {
    SProviderId id = providerId;
    int failure = _val;
    vote = new SVote(*_protocol->GetProtocolToken(), &id, &failure, 1);
  }
  // Listed so that the destructor can delete a job that has not run yet. The node counts only for
  // a remote vote; otherwise kNoNode is passed.
  delayedVotes.push_back(
      new SDelayedVote(this, vote, _remote, _remote ? _node : kNoNode, 0, _protocol));
}

// Takes a job off the list without deleting it. If it stayed there, the destructor would delete a
// job that is already finished.
void SProvider::DelayedVoteRan(SDelayedVote* job) {
  for (auto it = delayedVotes.begin(); it != delayedVotes.end(); ++it) {
    if (*it == job) {
      delayedVotes.erase(it);
      return;
    }
  }
}

// ---- Deactivate script ------------------------------------------------------

void SProvider::DeactivateScriptCompleted(int32_t status_, int32_t /*second*/) {
  DeactivateScriptEnded(status_);
}

namespace {

constexpr int kApproveVote = 1;
constexpr int kContinueVote = 2;
constexpr int kDeactBadExitVote = -7;
constexpr int kDeactTimeLimitVote = -10;
constexpr int kApprovedNotice = 4;
constexpr int kRejectedNotice = 5;
// The script's arguments, blank-separated, fit a line of this many bytes
// with its terminating NUL.
constexpr size_t kDeactLineBytes = 1024;

// Turns a counted name into text, cut at the first NUL: the four bytes a, b, NUL, c give "ab". A
// null or zero-length name gives an empty string.
std::string TextOf(const STSuppNames* name) {
  if (!name || name->Length() == 0) return std::string();
  const char* bytes = reinterpret_cast<const char*>(name->Data());
  std::string text(bytes, name->Length());
  return text.substr(0, text.find('\0'));
}

}  // namespace

// Answers an expel notice in the client's place. Phases before the deactivate phase get a vote to
// continue, the deactivate phase runs the script, and later phases vote by its result. With a
// deactivate phase of 2 out of 3, phase 1 votes 2, phase 2 starts the script, and phase 3 votes 1,
// -7 or -10. The client sees the final notice.
void SProvider::DeactivateTheProvider(SSuppNotice* _notice, SVProtocol* _expel) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProvider::DeactivateTheProvider(SSuppNotice*, SExpelProtocol*)");
  const char* problem = nullptr;
  if (!_expel || _expel->GetType() != Expel) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Given expel protocol ["
                 << static_cast<const void*>(_expel) << "]is NULL, or not an expel protocol!"
                 << endl;
    WriteData(gTraceStream, TRACE_FYI);
    // Only a null protocol ends the call here. The other mismatches are traced and handling goes
    // on.
    if (!_expel) return;
  } else if (!local) {
    problem = "Attempting to deactivate non-local provider!";
  } else if (providerId.clientLevel < 2) {
    problem = "Attempting to deactivate back-level provider!";
  }
  if (problem) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << problem << endl;
    WriteData(gTraceStream, TRACE_FYI);
    _expel->WriteData(gTraceStream, TRACE_FYI);
  }
  if (!_notice) return;
  _notice->StoreMemberToken(token, providerId);
  const uint16_t deactPhase = static_cast<uint16_t>(_expel->GetExpelPhase());
  const uint16_t thisPhase = static_cast<uint16_t>(_expel->GetThisPhase());
  const uint16_t numPhases = static_cast<uint16_t>(_expel->GetNumberPhases());
  const uint16_t timeLimit = _expel->GetTimeLimit();
  const bool final =
      _notice->NoticeType() == kApprovedNotice || _notice->NoticeType() == kRejectedNotice;
  auto toClient = [&] {
    if (supplicant) supplicant->SendNotice(_notice);
  };
  if (deactPhase == 0) {
    if (thisPhase == 1) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "No deactivate script to be executed during this expel protocol." << endl;
    }
    // With no script and two phases the daemon approves by itself. With another number of phases
    // the client gets the notice.
    if (numPhases == 2 && !final) {
      VoteForTheProvider(kApproveVote, _expel, FALSE, 0);
      return;
    }
    toClient();
    return;
  }
  if (numPhases == 1) {
    if (deactPhase != 1) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Have 1-phase expel, but deact phase is ["
                   << deactPhase << "]" << endl;
      WriteData(gTraceStream, TRACE_FYI);
      _expel->WriteData(gTraceStream, TRACE_FYI);
    }
    // A one-phase expel has no later phase to vote in, so the script is started and the notice
    // goes to the client without waiting for its end.
    RunTheDeactivateScript(_expel);
    toClient();
    return;
  }
  if (final) {
    toClient();
    return;
  }
  if (thisPhase < deactPhase) {
    VoteForTheProvider(kContinueVote, _expel, FALSE, 0);
  } else if (thisPhase == deactPhase) {
    RunTheDeactivateScript(_expel, deactPhase, thisPhase, numPhases, timeLimit);
  } else {
    // The default covers an abandoned script (2) and one that is still running (-1).
    int vote = kDeactTimeLimitVote;
    if (deactStatus == 0) {
      vote = kApproveVote;
    } else if (deactStatus == 1) {
      vote = kDeactBadExitVote;
    } else if (deactStatus == -1) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deactivate script still outstanding!" << endl;
    }
    VoteForTheProvider(vote, _expel, FALSE, 0);
  }
}

// The status is kept as well as the vote, so that later phases of the same expel also vote -7.
void SProvider::DeactivateScriptFailed(SVProtocol* _expel) {
  deactStatus = 1;
  deactExitCode = 1;
  VoteForTheProvider(kDeactBadExitVote, _expel, FALSE, 0);
}

// Starts the client's deactivate script under the client's own user and group id and returns
// without waiting. Its end comes back through DeactivateScriptEnded, or the time limit ends the
// wait. If the script cannot be started, DeactivateScriptFailed votes at once.
void SProvider::RunTheDeactivateScript(SVProtocol* _expel, uint16_t deactPhase, uint16_t thisPhase,
                                       uint16_t numPhases, uint16_t timeLimit) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProvider::RunTheDeactivateScript(SExpelProtocol*, ushort, ushort, ushort, "
                      "ushort)");
  if (thisPhase != deactPhase) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Mismatch: thisPhase [" << thisPhase
                 << "] deactPhase [" << deactPhase << "] should not happen." << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  const std::string path = TextOf(deactivateScript);
  if (path.empty()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Non-zero deact phase [" << deactPhase
                 << "] but null path to deactivate script!" << endl;
    DeactivateScriptFailed(_expel);
    return;
  }
  const std::string flag = _expel ? TextOf(_expel->GetExpelFlag()) : std::string();
  // The expel's own group names the script's argument; sGroup serves only when there is no expel
  // protocol.
  SGroup* group = _expel ? _expel->GetGroup() : sGroup;
  const std::string groupName = group ? TextOf(group->GroupName()) : std::string();
  const std::string directory = TextOf(clientDirectory);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deactivating provider [" << providerId << "]"
               << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Preparing to fork deactivate script ["
               << path.c_str() << "] in group [" << groupName.c_str() << "]" << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "DeactPhase/ThisPhase/NumPhases/TimeLimit ["
               << deactPhase << "/" << thisPhase << "/" << numPhases << "/" << timeLimit << "]"
               << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Pid/Uid/Gid/CurrDir [" << clientPid << "/"
               << clientUid << "/" << clientGid << "/" << directory.c_str() << "]" << endl;
  if (flag.empty()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deactivate flag is NULL." << endl;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deactivate flag [" << flag.c_str() << "]"
                 << endl;
  }
  // An argument vector, not a line: the words reach the script as they are.
  // The directory and the client's identity are the child's alone.
  std::vector<std::string> argv = {path, std::to_string(static_cast<int>(clientPid)),
                                   std::to_string(timeLimit), groupName};
  if (!flag.empty()) argv.push_back(flag);
  // Each word counts with one byte for the blank or final NUL after it: "/a", "12", "0" and "g"
  // make 3 + 3 + 2 + 2 = 10.
  size_t lineBytes = 0;
  for (const std::string& word : argv) lineBytes += word.size() + 1;
  qdwin::process_handle process = nullptr;
  // Stays as the reported error when the words are too long and no process is tried.
  uint32_t error = qdwin::ERROR_INVALID_PARAMETER;
  if (lineBytes <= kDeactLineBytes) {
    const qdwin::process_identity identity = {clientUid, clientGid};
    process = qdwin::create_process_argv(argv, directory.empty() ? nullptr : directory.c_str(),
                                         &identity, 0);
    if (!process) error = qdwin::get_last_error();
  }
  if (!process) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "{deact pid [" << clientPid
                 << "]} Could not create [" << path.c_str() << "] error (" << error << ") " << endl;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Error forking deactivate script for provider [" << providerId << "]" << endl;
    DeactivateScriptFailed(_expel);
    return;
  }
  const pid_t pid = static_cast<pid_t>(qdwin::process_id(process));
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Created pid [" << static_cast<int>(pid) << "]"
               << endl;
  deactChild = new SigDeactChild(pid, this);
  expelThread = new SExpelThread(pid, process);
  if (timeLimit != 0) {
    // The script's limit takes the place of any limit already running for the vote.
    EndVoteTimeLimit();
    voteTimeLimit = new STimeLimitVote(this, _expel, timeLimit, TRUE);
  }
  // DeactivateScriptEnded votes only while the status is -1; any other value makes it treat the
  // result as too late.
  deactStatus = -1;
  deactExitCode = 0;
  if (!expelThread->Started() && timeLimit == 0) {
    // Nothing would ever report the script's end, nor end the wait.
    AbandonDeactivateScript();
    // Must follow the abandon, which sets deactStatus to 2; the failure then replaces it with 1.
    DeactivateScriptFailed(_expel);
  }
}

// The one-phase form, run with no time limit. The status is set to 0 afterwards, so that the
// script's end is only traced by DeactivateScriptEnded and casts no vote.
void SProvider::RunTheDeactivateScript(SVProtocol* _expel) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::RunTheDeactivateScript(SExpelProtocol*)");
  RunTheDeactivateScript(_expel, 1, 1, 1, 0);
  deactStatus = 0;
  deactExitCode = 0;
}

void SProvider::AbandonDeactivateScript() {
  // With nothing running, deactStatus keeps its value. This matters after DeactivateScriptEnded:
  // the vote it queued comes back through RegisterDelayedVote, which calls this method, and the
  // script's result must survive for later phases.
  if (!deactChild && !expelThread) return;
  delete deactChild;
  deactChild = nullptr;
  delete expelThread;
  expelThread = nullptr;
  deactStatus = 2;
}

void SProvider::DeactivateScriptEnded(int status_) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::DeactivateScriptEnded(int)");
  // The record goes with the watcher's report, which deletes it.
  deactChild = nullptr;
  // Both pointers are cleared before the vote is queued, so that the abandon made when it is
  // registered finds nothing to do.
  delete expelThread;
  expelThread = nullptr;
  EndVoteTimeLimit();
  if (deactStatus != -1) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deactivate script for [" << providerId
                 << "] completed too late, with status [" << status_ << "]" << endl;
    return;
  }
  deactExitCode = status_;
  // Exit status 0 approves the expel; any other value votes -7.
  if (status_ == 0) {
    deactStatus = 0;
    VoteForTheProvider(kApproveVote, votingProtocol, FALSE, 0);
  } else {
    deactStatus = 1;
    VoteForTheProvider(kDeactBadExitVote, votingProtocol, FALSE, 0);
  }
}

void SProvider::PrintOwner(TraceStream& ts) const { ts << providerId; }

// ---- Printing ---------------------------------------------------------------

void SProvider::WriteData(TraceStream& ts) {
  ts << "SProvider(" << providerId << "conditionalListPosition[" << conditionalListPosition
     << "]\n";
  SVSuppMember::WriteData(ts);
  if (lastVote) ts << " lastVote[" << static_cast<const void*>(lastVote) << "]";
  ts << (votingParticipant ? " [votingParticipant]" : " [NOT votingParticipant]");
  if (reincarnated) ts << " [provider reincarnated]";
  if (amHmProvider) ts << " [AM/HM provider]";
  ts << ")[end SProvider]";
}

void SProvider::WriteShort(TraceStream& ts) {
  ts << "[{provider}Member token[" << token << "] ";
  // The special provider is tested first, so it is printed as such whatever its other state. A
  // local provider without a supplicant is shown as failed.
  if (IsSpecial()) {
    ts << " [kgsProvider] ";
  } else if (!local) {
    ts << " [remote provider] ";
  } else if (!supplicant) {
    ts << " [failed supplicant] ";
  }
  ts << providerId << "]";
}

TraceStream& SProvider::WriteProviderId(TraceStream& ts) { return ts << providerId; }

// Writes one tab-separated row: the id, then whether the vote is in, whether the provider is gone
// and whether it is conditional. The first answer is the reverse of needVote, so a provider that
// owes no vote at all also shows "Yes".
TraceStream& SProvider::WriteVotingRow(TraceStream& ts) {
  ts << "[" << providerId.instance << "/" << providerId.node << "/(" << providerId.serial << "/"
     << static_cast<int>(providerId.clientLevel) << "/" << static_cast<int>(providerId.suppLevel)
     << ")]\t" << (needVote ? "No" : "Yes") << "\t" << (IsGone() ? "Yes" : "No") << "\t"
     << (conditional ? "Yes" : "No");
  return ts;
}
