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
#include "SVProtocol.h"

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
  if (notice->NoticeType() == kNPhaseNotice && votingParticipant) {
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
