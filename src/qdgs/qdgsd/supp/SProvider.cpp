// Providers: construction, list positions, the notice filter, proposals,
// the deactivate-script report and printing.
#include "SProvider.h"

#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SJoinProtocol.h"
#include "SMemberName.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"
#include "SSupplicant.h"
#include "STSuppNames.h"
#include "STimeLimitVote.h"
#include "SVProtocol.h"
#include "SVote.h"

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

STSuppNames* CopyOf(const STSuppNames* name) { return name ? new STSuppNames(*name) : nullptr; }

}  // namespace

SProvider::SProvider(SToken st, SMemberName* _name, NodeNum node, SSupplicant* sup,
                     uint16_t instance, unsigned char clientLevel, unsigned char suppLevel,
                     SSuppContainer* request, SGroupAttributes* attributes, SGroup* group,
                     Boolean _conditional)
    : SVSuppMember(st, _name, node, sup, kProviderMember, group, nullptr),
      conditional(_conditional) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SProvider(SToken, SMemberName*, NodeNum, ...)");
  providerId =
      SProviderId(instance, node, SProviderId::DrawSerial(clientLevel), clientLevel, suppLevel);
  if (sup) {
    clientPid = sup->GetProcessId();
    clientUid = sup->GetUserId();
    clientGid = sup->GetGroupId();
    deactivateScript = CopyOf(sup->GetDeactivateScript());
    clientDirectory = CopyOf(sup->GetWorkingDirectory());
  }
  lastRequest = new SJoinProtocol(this, group, attributes, request);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Local Constructor: ";
  WriteData(gTraceStream);
  gTraceStream << endl;
}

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
  if (createJoin) {
    lastRequest = new SJoinProtocol(this, group, TRUE);
  } else if (!conditional && group) {
    group->AppendRealProvider(this, local, FALSE, 0);
  }
}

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
  delete lastVote;
  lastVote = nullptr;
  EndVoteTimeLimit();
  // A vote still queued for the provider goes with it.
  std::vector<SDelayedVote*> queued;
  queued.swap(delayedVotes);
  for (SDelayedVote* job : queued) delete job;
  delete deactivateScript;
  deactivateScript = nullptr;
  delete clientDirectory;
  clientDirectory = nullptr;
  constexpr uint32_t kLeavingTheClient = MemberDissolving | MemberExpelled | MemberLeaving |
                                         MemberCastOut | MemberNodeFailed | MemberRejected;
  if (local && supplicant && (status & kLeavingTheClient)) {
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
  if (!local) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: ";
    WriteShort(gTraceStream);
    gTraceStream << " trying to add to local list, but not a local provider!" << endl;
    return FALSE;
  }
  localListPosition = svi;
  return TRUE;
}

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
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SendMessage(SSuppNotice*)");
  if (!notice) return;
  if (!local) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Non-local provider trying to send message...  Ignoring." << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    return;
  }
  notice->StoreMemberToken(token, providerId);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Sending message to group member:" << endl;
  WriteData(gTraceStream, TRACE_DEBUG);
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
    NodeFailed(FALSE, FALSE);
    return;
  }
  if (Has(MemberFailed)) {
    SupplicantFailed();
    return;
  }
  if (Has(MemberCastOut) && notice->NoticeType() == kNPhaseNotice) {
    SourceProvidersGone();
    return;
  }
  if (supplicant) {
    supplicant->SendNotice(notice);
    if (owesVote && votingProtocol && votingProtocol->GetTimeLimit() != 0) StartVoteTimeLimit();
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "Cannot send message as a non-failed local provider has no supplicant." << endl;
}

void SProvider::HandleProtocolProposalMessage(SProviderId* _pId, SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProvider::HandleProtocolProposalMessage(SProviderId*, SVProtocol*)");
  if (!protocol) return;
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
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Dropping protocol proposal: this provider has a submitted protocol!" << endl;
    error = kProviderHasPending;
  } else if (sGroup && !sGroup->TokenIsCurrent(*protocol->GetProtocolToken())) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Dropping protocol proposal: back-level protocol token!" << endl;
    error = kOutdatedSequence;
  } else if (IsCastOut()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Dropping protocol proposal: this provider is being cast out!" << endl;
    error = kProviderHasPending;
  }
  if (error != kNoError) {
    protocol->SetError(error);
    protocol->ProtocolIsInvalid();
    delete protocol;
    return;
  }
  lastRequest = protocol;
  if (sGroup) sGroup->SubmitProtocolProposal(protocol);
}

// ---- Failures and protocol outcomes -----------------------------------------

void SProvider::MarkAsFailed(int _failReason) {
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
  supplicant = nullptr;
  clientPid = 0;
  if (IsLeaving()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Provider is leaving, so it's supplicant failure is unimportant." << endl;
    return;
  }
  if (IsExpelled()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Provider being expelled, ignore supplicant failure at this point." << endl;
    return;
  }
  Boolean voted = FALSE;
  if (needVote) {
    EndVoteTimeLimit();
    Boolean moved = FALSE;
    if (failureRunning && failureProtocolQueued) {
      if (SuppSeam().FindAndClearUnsentProtocol(sGroup, &providerId, FailureLeave, 14)) {
        moved = TRUE;
        gTraceStream << TRACE_LOCATION << TRACE_FYI
                     << "Moved failed provider's unsent failure protocol to sent queue" << endl;
      }
      failureProtocolQueued = FALSE;
    }
    const int vote = (failedButVoting && !moved) ? kFailedButVoting : kProcessFailedVote;
    VoteForTheProvider(vote, votingProtocol, FALSE, 0);
    voted = TRUE;
  }
  if (!failureRunning) {
    if (sGroup && sGroup->ProviderSupplicantFailed(this, voted, conditional)) {
      if (!delayedDelete) delayedDelete = new SDelayedDeleteMember(this);
    }
    if (!voted) failureProtocolQueued = TRUE;
  }
  SetFailureRunning();
}

Boolean SProvider::NodeFailed(Boolean _needVote, Boolean _failureHandled) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::NodeFailed(Boolean, Boolean)");
  const Boolean wasRunning = failureRunning;
  MarkAsFailed(SVProtocol::kNodeFailed);
  if (wasRunning && !_needVote) return FALSE;
  Boolean voted = FALSE;
  if (_needVote) {
    int vote = 0;
    if (!wasRunning)
      vote = kNodeDiedVote;
    else if (_failureHandled)
      vote = kFailureHandledVote;
    if (vote != 0) {
      if (!votingProtocol && sGroup) votingProtocol = sGroup->ExecutingProtocol();
      // Without any protocol no vote can be built on a protocol's token.
      if (votingProtocol) {
        VoteForTheProvider(vote, votingProtocol, TRUE, nodeNum);
        voted = TRUE;
      }
    }
  }
  if (!wasRunning && !IsLeaving()) {
    if (sGroup) sGroup->ProviderNodeFailed(this);
    SetFailureRunning();
  }
  return voted;
}

Boolean SProvider::SourceProvidersGone() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SourceProvidersGone()");
  failureReady = TRUE;
  if (IsFailed() || IsNodeFailed() || Has(MemberRejected) || IsLeaving()) return FALSE;
  MarkAsFailed(SVProtocol::kCastOut);
  if (IsExpelled()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Provider being expelled, ignore cast-out at this point." << endl;
    return FALSE;
  }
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
  status |= MemberLeaving;
  if (sGroup && sGroup->WeAreGL()) {
    SuppSeam().CancelFailureProtocol(sGroup, &providerId, 1, TRUE, 0);
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "As GL, (maybe) deleted failure protocol of leaving remote joiner." << endl;
  } else {
    RemoveQueuedProtocol(sGroup, FailureLeave, "failure");
  }
  RemoveQueuedProtocol(sGroup, ResponsivenessAnnouncement, "responsiveness");
}

struct SProvider::FailureClearTexts {
  const char* localFailed;   // "Local provider [" id ...
  const char* queuedPrefix;  // "... provider's ("
  const char* noneQueued;    // "... provider (" id ") had no queued failure protocol."
  const char* remoteFailed;  // "Remote provider [" id ...
  const char* glDeleted;
};

void SProvider::ClearFailureProtocol(SGroup* group, const FailureClearTexts& t) {
  if (!IsGone()) return;
  SSuppSeam& seam = SuppSeam();
  if (local) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Local provider [" << providerId << "] "
                 << t.localFailed << endl;
    WriteData(gTraceStream, TRACE_FYI);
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

void SProvider::JoinRejected() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::JoinRejected()");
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
  deactStatus = _deactPhase != 0 ? -1 : 0;
  deactExitCode = 0;
}

void SProvider::YourExpelWasRejected() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::YourExpelWasRejected()");
  status &= ~static_cast<uint32_t>(MemberExpelled);
  if (!IsGone() || failureRunning) return;
  if (IsFailed()) {
    if (sGroup) (void)sGroup->ProviderSupplicantFailed(this, FALSE, conditional);
  } else if (IsCastOut()) {
    if (sGroup) sGroup->CastMeOut(this);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "After expel rejected, provider node failed.  All should be ok." << endl;
    return;
  }
  failureProtocolQueued = TRUE;
  SetFailureRunning();
}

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
  member_ = nullptr;
}

// ---- Voting -----------------------------------------------------------------

void SProvider::SetVotingProtocol(SVProtocol* protocol) {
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
    if (Has(MemberNodeFailed) ||
        (Has(MemberFailed) && protocol != nullptr && protocol->MyFailureProtocol(this))) {
      needVote = FALSE;
      votingParticipant = FALSE;
      return;
    }
    failedButVoting = TRUE;
  }
  if (supplicant) {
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
  if (_prot != votingProtocol) return;
  votingProtocol = nullptr;
  // A time limit never outlives the protocol it guards.
  EndVoteTimeLimit();
  if (supplicant) {
    const int count = supplicant->Decrement(this);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Ended voting protocol, supplicant has ["
                 << count << "] remaining." << endl;
  }
}

void SProvider::EndVoteTimeLimit() {
  if (voteTimeLimit && !voteTimeLimit->Popped()) delete voteTimeLimit;
  voteTimeLimit = nullptr;
}

void SProvider::StartVoteTimeLimit() {
  EndVoteTimeLimit();
  voteTimeLimit = new STimeLimitVote(this, votingProtocol, votingProtocol->GetTimeLimit(), FALSE);
}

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
  // The time limit's own job is running when the vote comes from it: it is
  // only forgotten then.
  EndVoteTimeLimit();
  needVote = FALSE;
  voted = TRUE;
  votingProtocol->RegisterVote(_vote);
}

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
  if (_val >= 0) {
    vote = new SVote(*_protocol->GetProtocolToken(), _val, SVote::kNoVoteValue, 1, 0, nullptr, 0,
                     nullptr);
  } else {
    SProviderId id = providerId;
    int failure = _val;
    vote = new SVote(*_protocol->GetProtocolToken(), &id, &failure, 1);
  }
  delayedVotes.push_back(
      new SDelayedVote(this, vote, _remote, _remote ? _node : kNoNode, 0, _protocol));
}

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

void SProvider::DeactivateScriptEnded(int status_) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::DeactivateScriptEnded(int)");
  deactExitCode = status_;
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

TraceStream& SProvider::WriteVotingRow(TraceStream& ts) {
  ts << "[" << providerId.instance << "/" << providerId.node << "/(" << providerId.serial << "/"
     << static_cast<int>(providerId.clientLevel) << "/" << static_cast<int>(providerId.suppLevel)
     << ")]\t" << (needVote ? "No" : "Yes") << "\t" << (IsGone() ? "Yes" : "No") << "\t"
     << (conditional ? "Yes" : "No");
  return ts;
}
