// Providers: construction, list positions, the notice filter, proposals,
// the deactivate-script report and printing.
#include "SProvider.h"

#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SJoinProtocol.h"
#include "SMemberName.h"
#include "SSuppNotice.h"
#include "SSupplicant.h"
#include "STSuppNames.h"
#include "STimeLimitVote.h"
#include "SVProtocol.h"
#include "SVote.h"

namespace {

constexpr SToken kSpecialToken = -1;
constexpr int kProviderMember = 1;
constexpr int kNPhaseNotice = 3;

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

void SProvider::SupplicantFailed() {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::SupplicantFailed()");
  status |= MemberFailed;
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
  // (A failure protocol queued for the joiner meanwhile is cleared with the
  // failure handling.)
  delete this;
}

Boolean SProvider::NodeFailed(Boolean /*_needVote*/, Boolean /*_failureHandled*/) {
  FunctionTrace trace(TRACE_BLOCK, "SProvider::NodeFailed(Boolean, Boolean)");
  status |= MemberNodeFailed;
  return FALSE;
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
