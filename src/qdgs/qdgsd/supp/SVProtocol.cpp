// The voting protocol base: the shared skeleton of every protocol, its
// state, errors, notices, broadcasts and printing.
#include "SVProtocol.h"

#include "Identifiers.h"
#include "SAnnouncementProtocol.h"
#include "SDaemonMessage.h"
#include "SGroupAttributes.h"
#include "SNodeTable.h"
#include "SProtocolMgr.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppContainer.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"
#include "STSuppNames.h"
#include "SVSuppMember.h"

// Drives a protocol from its first execution through voting phases to approval or rejection.
// Execute approves a one-phase protocol at once and sends others to Continuing; each step advances
// the token and then broadcasts, or runs ExecutePostBroadcast directly in a group of fewer than
// two nodes. Local votes gather in the vote aggregate until SendVoteToGL passes them on, and
// TallyUpVotes on the GL picks approval, rejection or another phase. The bits in state steer all
// of this, and Continuing can stay set beside Approved or Rejected, so code here tests the two
// outcomes first. The Fill and Write methods serve messages and traces.
const SProtocolToken wildCardProtocolToken(SequenceNum(65000), static_cast<int32_t>(0xFEEDBEEF));

namespace {

// Ties an internal error to its printed text and to the return code sent in a delayed error
// notice. Codes are shared, for example 16 by kOutdatedSequence and kProviderHasPending, so a code
// cannot be mapped back to one error.
struct ErrorRow {
  int error;
  const char* text;
  int returnCode;
};

constexpr const char kUnknownError[] = "Unknown error code!";

constexpr ErrorRow kErrors[] = {
    {kNoError, "No error", 0},
    {kNonexistentGroup, "Nonexistent group", 10},
    {kMismatchedAttributes, "Mismatched attributes", 13},
    {kDuplicateInstance, "Duplicate instance number", 15},
    {kOutdatedSequence, "Outdated sequence number", 16},
    {kNoSourceProvider, "No source provider", 12},
    {kProviderHasPending, "Provider has pending protocol", 16},
    {kProposerNotRecognized, "Proposer not recognized", 6},
    {kUnknownErrorCode, kUnknownError, 11},
    {kProposerDied, "Proposer died", 6},
    {kUnknownProvider, "Unknown provider", 23},
    {kProtocolNotSupported, "Protocol Not Supported", 21},
    {kGroupNameTooLong, "Group name too long", 4},
};

// Returns null for an error without a row; DelayedErrorCode then answers 1 and WriteError prints
// the unknown-error text.
const ErrorRow* FindError(int error) {
  for (const ErrorRow& row : kErrors)
    if (row.error == error) return &row;
  return nullptr;
}

struct StateName {
  int bit;
  const char* name;
};

// In the order they print.
constexpr StateName kStates[] = {
    {Unsubmitted, "Unsubmitted"},
    {Submitted, "Submitted"},
    {Executing, "Executing"},
    {ExecutingPostBroadcast, "ExecutingPostBroadcast"},
    {ExecutingNeedsVotes, "ExecutingNeedsVotes"},
    {ExecutingVoteSubmitted, "ExecutingVoteSubmitted"},
    {ExecutingProvidersLost, "ExecutingProvidersLost"},
    {ESVProtocolState::Continuing, "Continuing"},
    {ESVProtocolState::Approved, "Approved"},
    {ESVProtocolState::Rejected, "Rejected"},
    {Completed, "Completed"},
    {InError, "InError"},
};

// Types without a case, such as ResponsivenessAnnouncement, print the default text.
const char* TypeName(int type) {
  switch (type) {
    case FailureLeave: return "FailureLeave";
    case CastOut: return "CastOut";
    case Merge: return "Merge";
    case SourceStateReflection: return "SourceStateReflection";
    case Join: return "Join";
    case Expel: return "Expel";
    case Leave: return "Leave";
    case StateValueChange: return "StateValueChange";
    case ProviderMessage: return "ProviderMessage";
    case Subscribe: return "Subscribe";
    case GroupInfoRequest: return "GroupInfoRequest";
    default: return "Unknown protocol type!";
  }
}

Boolean WeAreGL(SGroup* group) { return SuppSeam().WeAreGL(group); }

// A group of fewer than two nodes runs its protocols without a broadcast.
bool SingleNode(SGroup* group) {
  // The count is cut to 16 bits and unsigned before the test, so 0 and 1 count as a single node,
  // while a count of -1 would become 65535 and take the broadcast path.
  return static_cast<uint16_t>(SuppSeam().NumberOfNodes(group)) < 2;
}

}  // namespace

// Takes ownership of request, which the destructor deletes. The group and the proposer are only
// pointed to and must outlive their use here.
SVProtocol::SVProtocol(ESVProtocolType _type, SGroup* _group, SVSuppMember* _proposer,
                       SSuppContainer* request)
    : type(_type), group(_group), proposer(_proposer), requestContainer(request) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::SVProtocol(ESVProtocolType type,");
  // Goes through SetProtocolToken so that the vote aggregate starts on the same token as the
  // protocol.
  SetProtocolToken(SuppSeam().GroupProtocolToken(group));
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructed protocol\n";
    // The derived part does not exist yet during base construction, so this prints the base fields
    // only.
    SVProtocol::WriteData(gTraceStream, TRACE_DEBUG);
  }
}

SVProtocol::~SVProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::~SVProtocol()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing protocol";
    WriteState(gTraceStream);
    gTraceStream << endl;
  }
  // A proposed value that was handed to the group is no longer here: ApprovedPostBroadcast sets
  // the pointer to null, so it is not deleted twice.
  delete proposedState;
  delete sourceState;
  delete providerMessage;
  // The sticky container was obtained from daemonMessage, so it is cancelled before that message
  // is deleted below. A failed cancel is logged and destruction goes on.
  if (stickyContainer != nullptr) {
    const int r = SuppSeam().CancelStickyContainer(group, stickyContainer);
    if (r != 0)
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Bad return [" << r
                   << "] canceling sticky submission!" << endl;
  }
  delete daemonMessage;
  delete notice;
  delete requestContainer;
  delete announcement;
}

void SVProtocol::SetAnnouncement(SAnnouncementProtocol* _announcement) {
  // Setting the announcement that is already held must not delete it; a different one replaces and
  // frees the old.
  if (announcement != _announcement) delete announcement;
  announcement = _announcement;
}

// Logs a call that should not have reached the base, or a bad state, and dumps the protocol. It
// returns normally, so the caller carries on with its own fallback.
void SVProtocol::BaseCalled(const char* text) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << endl;
  WriteData(gTraceStream, TRACE_FYI);
}

// The last step of Continuing, Approved and Rejected. With a single node the post-broadcast work
// runs inside this call, so a phase without local voters can go through ContinuingPostBroadcast,
// SendVoteToGL and TallyUpVotes and reach the next phase or the outcome before the first caller
// returns. Callers must therefore have their state and token ready beforehand.
void SVProtocol::PostBroadcastOrSend() {
  if (SingleNode(group)) {
    AddState(ExecutingPostBroadcast);
    ExecutePostBroadcast();
  } else {
    SendProtocolBroadcast();
  }
}

// May be called repeatedly; the state bits decide what a call does. A finished protocol and one
// waiting for votes are left alone, one that has been broadcast does its post-broadcast work, and
// the rest start.
void SVProtocol::Execute() {
  if (IsCompleted()) return;
  // While votes are awaited, RegisterVote moves the protocol on, not this method.
  if (state & ExecutingNeedsVotes) return;
  if (state & ExecutingPostBroadcast) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "In SVProtocol::Execute() - going to ExecutePostBroadcast()!" << endl;
    ExecutePostBroadcast();
    return;
  }
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Attemping to execute a protocol...  Will wonders never cease?" << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
  // Any phase count other than 1, 0 included, takes the voting route.
  if (numPhases != 1) {
    Continuing();
    return;
  }
  if (thisPhase > 1) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "In 1-phase protocol, but executing multiple phases.  In phase[" << thisPhase
                 << "]\n";
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  // Set before Approved, because in a single-node group Approved runs the whole post-broadcast
  // step, notices included, before it returns.
  summaryCode = OnePhaseSummaryCode();
  Approved();
}

// Opens a voting phase. Execute calls it for the first phase and TallyUpVotes for the later ones,
// after it has raised thisPhase.
void SVProtocol::Continuing() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::Continuing(void)");
  AddState(ESVProtocolState::Continuing);
  // The node table is prepared before anything is sent, because with a single node the tally may
  // run inside PostBroadcastOrSend below. It is also prepared on nodes that are not the GL, which
  // return further down.
  if (SNodeTable* table = SuppSeam().GroupNodeTable(group)) table->StartVote();
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Protocol is continuing..." << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  if (!WeAreGL(group)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Cannot deal with continuing protocol if not GL!" << endl;
    return;
  }
  // The group's default vote is loaded in the first phase, and only if none is set. Later phases
  // keep what TallyUpVotes may have put there from a voted default.
  if (thisPhase == 1 && defaultVote == 0) {
    if (const SGroupAttributes* attributes = SuppSeam().GroupAttributes(group))
      defaultVote = attributes->defaultVote;
  }
  // The vote aggregate gets the new token too, so a vote still carrying the previous phase's token
  // is refused by Combine.
  AdvancePhaseToken(1);
  PostBroadcastOrSend();
}

void SVProtocol::Approved() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::Approved(void)");
  AddState(ESVProtocolState::Approved);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Protocol has been approved!" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  if (!WeAreGL(group)) BaseCalled("Should not be here if not GL!");
  // Advances both parts of the token, where a phase step advances only the first.
  // ApprovedPostBroadcast then stores the result as the group's token.
  AdvanceToken(1, 1);
  PostBroadcastOrSend();
}

void SVProtocol::Rejected() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::Rejected(void)");
  AddState(ESVProtocolState::Rejected);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Protocol has been rejected!" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  if (!WeAreGL(group)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Cannot deal with rejected protocol if not GL!"
                 << endl;
    return;
  }
  // A rejection advances the token just as an approval does, so the group's token moves on
  // whichever way the vote went.
  AdvanceToken(1, 1);
  PostBroadcastOrSend();
}

void SVProtocol::SendProtocolBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::SendProtocolBroadcast(void)");
  if (!WeAreGL(group)) BaseCalled("Non-GL node trying to build a broadcast?!?");
  // Set before the message is built, because BuildBroadcast passes state into it. The same bit
  // makes the next Execute go to ExecutePostBroadcast.
  AddState(ExecutingPostBroadcast);
  // TRUE only for a phase that still needs votes. After an approval in a later phase both
  // Continuing and Approved are set, and the result is FALSE.
  const Boolean ackType2 = ((state & ESVProtocolState::Continuing) &&
                            !(state & (ESVProtocolState::Approved | ESVProtocolState::Rejected)))
                               ? TRUE
                               : FALSE;
  if (daemonMessage != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "N-phase protocol, delete protocol daemon message of size [" << broadcastSize
                 << "]" << endl;
    delete daemonMessage;
    daemonMessage = nullptr;
  }
  if (BuildBroadcast() == 0) WriteData(gTraceStream, TRACE_FYI);
  SuppSeam().SendBroadcast(group, daemonMessage, ackType2);
}

// Chooses the message kind from state, collects bits for the optional parts and lets the new
// daemon message build itself from this protocol. The size returned is also kept in broadcastSize.
int SVProtocol::BuildBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::BuildBroadcast(void)");
  broadcastSize = 0;
  int updates = 0;
  int announced = 0;
  // An undecided, non-continuing protocol still gets a message; it carries
  // the one-phase kind.
  ESDaemonMsgType kind = kOnePhaseBcastMsg;
  // Approved and Rejected are tested before Continuing because the Continuing bit from earlier
  // phases is still set when the outcome is known.
  if (state & ESVProtocolState::Approved) {
    kind = numPhases == 1 ? kOnePhaseBcastMsg : kApprovedBcastMsg;
  } else if (state & ESVProtocolState::Rejected) {
    kind = kRejectedBcastMsg;
    if (numPhases == 1) BaseCalled("Trying to build broadcast for rejected 1-phase protocol!");
  } else if (state & ESVProtocolState::Continuing) {
    kind = thisPhase == 1 ? kFirstPhaseBcastMsg : kNPhaseBcastMsg;
  } else {
    BaseCalled("Bad state value trying to build protocol broadcast!");
  }
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kind, group, this, &protocolToken, proposer);
  // A rejection carries no proposed state, provider message or source state. Otherwise the bits
  // add up: a new state together with a provider message gives 0x2 | 0x4 = 0x6.
  if (!(state & ESVProtocolState::Rejected)) {
    if (stateInThisPhase) updates |= 0x2;
    if (hasProviderMessage) updates |= 0x4;
    if (hasSourceState) updates |= 0x8;
  }
  if (announcement != nullptr) {
    // An announcement is marked only when it has something to report; an empty one leaves bit 0x80
    // clear.
    announced = announcement->NumberToReport();
    if (announced > 0) updates |= 0x80;
  }
  broadcastSize = daemonMessage->CreateProtocolBcast(type, updates, state, 0, announced, 0);
  return broadcastSize;
}

// Does this node's part once a phase or an outcome has been broadcast. The outcome methods send
// notices first; failed providers and the late-provider announcement follow, so members hear the
// result before its consequences.
void SVProtocol::ExecutePostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::ExecutePostBroadcast(void)");
  if (IsCompleted()) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Protocol post-broadcast execution, but current protocol completed?" << endl;
    WriteData(gTraceStream, TRACE_FYI);
    return;
  }
  SuppSeam().MergeInserteeNodes(group);
  const bool undecided = !(state & (ESVProtocolState::Approved | ESVProtocolState::Rejected));
  // Passed on locally once, at the first voting phase, and only with numPhases 2.
  // ApprovedPostBroadcast clears it under the same numPhases test.
  if (thisPhase == 1 && (state & ESVProtocolState::Continuing) && undecided && numPhases == 2)
    SuppSeam().SendLocalProtocol(group, this);
  if (state & ESVProtocolState::Approved) {
    ApprovedPostBroadcast();
    if (hadFailures) vote.ReportFailedProviders(group);
    if (announcement != nullptr) announcement->ExecutePostBroadcast();
  } else if (state & ESVProtocolState::Rejected) {
    RejectedPostBroadcast();
    if (hadFailures) vote.ReportFailedProviders(group);
    if (announcement != nullptr) announcement->ExecutePostBroadcast();
  } else if (state & ESVProtocolState::Continuing) {
    ContinuingPostBroadcast();
  } else {
    BaseCalled("Protocol post-broadcast not approved/rejected/continuing??");
  }
  // A provider message belongs to one phase. Pointer and flag are cleared together, so a later
  // notice does not repeat it.
  if (hasProviderMessage) {
    delete providerMessage;
    providerMessage = nullptr;
    hasProviderMessage = FALSE;
  }
}

void SVProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::ApprovedPostBroadcast(void)");
  const Boolean stored = hasProposedState;
  // The value is stored before the notice is built, because BuildNotification asks the group for
  // the length of its current state, which should already be the approved one.
  if (stored) SuppSeam().StoreNewStateValue(group, proposedState, TRUE);
  StoreGroupToken(protocolToken);
  // Without local recipients no notice is built at all, and notice keeps what it held.
  if (NumberLocalRecipients() > 0) {
    BuildNotification();
    SendLocalNotification();
  }
  if (numPhases == 2) SuppSeam().ClearLocalProtocol(group, this);
  // The pointer is kept until now because the notice may still show the value as proposed. It must
  // be cleared afterwards, or the destructor would delete a value the group owns.
  if (stored) {
    // The group owns the value now.
    proposedState = nullptr;
    hasProposedState = FALSE;
  }
  // Marked before the group is asked to establish a delayed protocol, so this one already reads as
  // finished while the next is set up.
  AddState(Completed);
  SuppSeam().EstablishDelayedProtocol(group, 0);
}

// Mirrors the approved case without storing the proposed value, which stays with this protocol and
// is deleted by its destructor.
void SVProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::RejectedPostBroadcast(void)");
  StoreGroupToken(protocolToken);
  if (NumberLocalRecipients() > 0) {
    BuildNotification();
    SendLocalNotification();
  }
  SuppSeam().ClearLocalProtocol(group, this);
  AddState(Completed);
  SuppSeam().EstablishDelayedProtocol(group, 0);
}

void SVProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::ContinuingPostBroadcast(void)");
  AddState(ExecutingNeedsVotes);
  // Empties the aggregate of the previous phase before any vote of this one can arrive.
  vote.ResetForNextPhase();
  // Set before the notices go out, since each accepted answer lowers it in RegisterVote.
  localVotesNeeded = NumberLocalVoters();
  // A node without voters still submits its empty aggregate; the GL counts nodes and would
  // otherwise wait for this one.
  if (localVotesNeeded < 1) {
    SendVoteToGL();
  } else {
    BuildNotification();
    SendLocalNotification();
  }
}

// Builds the notice for the current state, replacing any earlier one. fields says which parts the
// notice carries, changed says what is new, and the length of an absent optional part stays 0.
int SVProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::BuildNotification(void)");
  delete notice;
  notice = nullptr;
  const int request = GetRequestType();
  int fields = KGS_PROTOCOL_TOKEN_FIELD | KGS_PHASE_INFO_FIELD | KGS_PROPOSING_PROVIDER_FIELD |
               KGS_WHAT_CHANGED_FIELD;
  uint32_t changed = 0;
  const int currentLength = SuppSeam().StateValueLength(group);
  int proposedLength = 0;
  int messageLength = 0;
  int sourceLength = 0;
  // A state proposed in this phase is sent with its value (0x4). One proposed in an earlier phase
  // is only flagged (0x8), without the value.
  if (stateInThisPhase) {
    fields |= KGS_PROPOSED_GROUP_STATE_FIELD;
    proposedLength = static_cast<int>(ProposedStateLength());
    changed |= 0x4;
  } else if (hasProposedState) {
    changed |= 0x8;
  }
  if (hasProviderMessage) {
    fields |= KGS_PROVIDER_MESSAGE_FIELD;
    messageLength = static_cast<int>(ProviderMessageLength());
    changed |= 0x10;
  }
  if (hasSourceState) {
    fields |= KGS_SOURCE_GROUP_STATE_FIELD;
    sourceLength = static_cast<int>(SourceStateLength());
    changed |= 0x100;
  }
  // Undecided and not continuing: logged, and the notice goes out as an
  // n-phase one.
  ESSuppNoticeTypes noticeType = kNoticeNPhase;
  if (state & ESVProtocolState::Approved) {
    noticeType = kNoticeApproved;
    NoteApprovedState(hasProposedState, fields, changed);
  } else if (state & ESVProtocolState::Rejected) {
    noticeType = kNoticeRejected;
  } else if (!(state & ESVProtocolState::Continuing)) {
    BaseCalled("Bad protocol state trying to generate notifications!");
  }
  notice = new SSuppNotice(noticeType, this, static_cast<ESSuppRequestTypes>(request));
  notice->CreateProtocolNotification(fields, changed, 0, 0, 0, 0, currentLength, proposedLength,
                                     messageLength, sourceLength);
  return static_cast<int>(notice->BodyLength()) + 4;
}

// Does nothing after the first phase. Pointer and flag are cleared together, so the getters report
// no source state and the destructor does not delete it again.
void SVProtocol::DropFirstPhaseSourceState() {
  if (thisPhase != 1 || !hasSourceState) return;
  delete sourceState;
  sourceState = nullptr;
  hasSourceState = FALSE;
}

// Clears the phase numbers and the time limit before registering this protocol as the executing
// one; a group without a protocol manager is skipped.
void SVProtocol::BecomeExecutingCopy() {
  numPhases = 0;
  thisPhase = 0;
  timeLimit = 0;
  if (SProtocolMgr* mgr = SuppSeam().GroupProtocolMgr(group)) mgr->SetExecutingProtocol(this);
}

void SVProtocol::CountOutcome(int first, Boolean approved) {
  if (SProtocolMgr* mgr = SuppSeam().GroupProtocolMgr(group))
    mgr->CountOutcome(static_cast<SProtocolMgr::ECounter>(first), approved);
}

// Marks the proposed state as the group's current one. Proposed in this phase, 0x4 becomes 0x84,
// keeping the proposal visible; proposed earlier, 0x8 is replaced and becomes 0x80. With neither,
// nothing changes.
void SVProtocol::NoteApprovedState(Boolean storedEarlier, int& fields, uint32_t& changed) {
  if (fields & KGS_PROPOSED_GROUP_STATE_FIELD) {
    changed |= 0x80;
    fields |= KGS_CURRENT_GROUP_STATE_FIELD;
  } else if (storedEarlier) {
    changed = (changed & ~0x8u) | 0x80;
    fields |= KGS_CURRENT_GROUP_STATE_FIELD;
  }
}

// Adds the part of a membership notice that depends on the outcome and sets the notice type.
// Returns FALSE when the protocol is neither approved, rejected nor continuing; the caller decides
// how to report that.
Boolean SVProtocol::MembershipOutcome(Boolean storedEarlier, Boolean rejectShowsProviders,
                                      int& fields, uint32_t& changed,
                                      ESSuppNoticeTypes& noticeType) const {
  noticeType = kNoticeNPhase;
  if (state & ESVProtocolState::Approved) {
    noticeType = kNoticeApproved;
    // Replaces the pending-change bit with the done one: 0x11 becomes 0x30, with the provider
    // message bit 0x10 untouched.
    changed = (changed & ~0x1u) | 0x20;
    fields |= KGS_CURRENT_PROVIDERS_FIELD;
    NoteApprovedState(storedEarlier, fields, changed);
  } else if (state & ESVProtocolState::Rejected) {
    noticeType = kNoticeRejected;
    // The provider list is shown on rejection only if the caller asks for it and somebody voted to
    // reject; other rejections just set 0x40.
    if (rejectShowsProviders && (summaryCode & kExplicitReject)) {
      fields |= KGS_CURRENT_PROVIDERS_FIELD;
      changed |= 0x20;
    } else {
      changed |= 0x40;
    }
  } else if (state & ESVProtocolState::Continuing) {
    changed |= 0x2;
  } else {
    return FALSE;
  }
  return TRUE;
}

// Adds the parts of a change notice to fields, changed and lengths. FALSE means that no provider
// lists belong in this notice, but the message and proposed-state parts added before that test
// remain.
Boolean SVProtocol::NoteChangeNoticeParts(int localChanging, int membershipFields, int& fields,
                                          uint32_t& changed, NoticeLengths& lengths) const {
  if (numPhases == 2) {
    if (hasProviderMessage) {
      fields |= KGS_PROVIDER_MESSAGE_FIELD;
      changed |= 0x10;
      lengths.message = static_cast<int>(ProviderMessageLength());
    }
    if (stateInThisPhase) {
      fields |= KGS_PROPOSED_GROUP_STATE_FIELD;
      changed |= 0x04;
      lengths.proposed = static_cast<int>(ProposedStateLength());
    } else if (hasProposedState) {
      changed |= 0x08;
    }
  }
  const Boolean approved = (state & ESVProtocolState::Approved) ? TRUE : FALSE;
  const Boolean rejected = (state & ESVProtocolState::Rejected) ? TRUE : FALSE;
  // The lists go out in a one-phase protocol, in the first phase, on rejection, and on approval
  // when local providers are changing. A later phase that is still voting returns here.
  if (!(numPhases == 1 || thisPhase == 1 || (localChanging != 0 && approved) || rejected))
    return FALSE;
  fields |= KGS_CURRENT_PROVIDERS_FIELD | KGS_CHANGING_PROVIDERS_FIELD |
            KGS_CURRENT_GROUP_STATE_FIELD | membershipFields;
  // One phase means the change is already done (0x20); the first of several phases means it is
  // pending (0x1). Later phases add neither bit.
  if (numPhases == 1)
    changed |= 0x20;
  else if (thisPhase == 1)
    changed |= 0x01;
  if (hasSourceState) {
    fields |= KGS_SOURCE_GROUP_STATE_FIELD;
    changed |= 0x100;
    lengths.source = static_cast<int>(SourceStateLength());
  }
  return TRUE;
}

// Builds a membership notice in two steps: the optional parts and provider lists first, then the
// outcome through MembershipOutcome. On a bad state it returns 0 and notice stays null, so the
// caller must not count on a notice.
int SVProtocol::BuildMembershipNotice(int firstPhaseFields, Boolean sourceInFirstPhase,
                                      Boolean rejectShowsProviders, int changing, int leaving) {
  delete notice;
  notice = nullptr;
  int fields = KGS_PROTOCOL_TOKEN_FIELD | KGS_PHASE_INFO_FIELD | KGS_PROPOSING_PROVIDER_FIELD |
               KGS_WHAT_CHANGED_FIELD;
  uint32_t changed = 0;
  const Boolean proposedEarlier = (hasProposedState && !stateInThisPhase) ? TRUE : FALSE;
  if (numPhases != 1) {
    if (hasProviderMessage) {
      fields |= KGS_PROVIDER_MESSAGE_FIELD;
      changed |= 0x10;
    }
    if (hasProposedState && stateInThisPhase) {
      fields |= KGS_PROPOSED_GROUP_STATE_FIELD;
      changed |= 0x4;
    } else if (proposedEarlier) {
      changed |= 0x8;
    }
  }
  // The lists are sent where recipients first learn of the change. If the first phase ends in
  // approval, MembershipOutcome later turns the 0x1 set here into 0x20.
  if (numPhases == 1 || thisPhase == 1) {
    fields |= KGS_CURRENT_PROVIDERS_FIELD | KGS_CHANGING_PROVIDERS_FIELD |
              KGS_CURRENT_GROUP_STATE_FIELD | firstPhaseFields;
    changed |= numPhases == 1 ? 0x20 : 0x1;
    if (sourceInFirstPhase && hasSourceState) {
      fields |= KGS_SOURCE_GROUP_STATE_FIELD;
      changed |= 0x100;
    }
  }
  ESSuppNoticeTypes noticeType;
  if (!MembershipOutcome(proposedEarlier, rejectShowsProviders, fields, changed, noticeType)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR: bad protocol state trying to generate notifications!" << endl;
    WriteData(gTraceStream, TRACE_ERROR);
    return 0;
  }
  notice = new SSuppNotice(noticeType, this, static_cast<ESSuppRequestTypes>(GetRequestType()));
  notice->CreateProtocolNotification(
      fields, changed, SuppSeam().NumberOfProviders(group), changing, leaving, 0,
      SuppSeam().StateValueLength(group), static_cast<int>(ProposedStateLength()),
      static_cast<int>(ProviderMessageLength()), static_cast<int>(SourceStateLength()));
  return static_cast<int>(notice->BodyLength()) + 4;
}

void SVProtocol::SendLocalNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::SendLocalNotification(void)");
  SuppSeam().SendLocalNotification(group, notice);
  // Subscribers hear about outcomes, not about voting phases. A rejection reaches them only when
  // it removed providers.
  const Boolean rejectedOut = (state & ESVProtocolState::Rejected) &&
                              !(state & ESVProtocolState::Approved) && RejectionRemovedProviders();
  if ((state & ESVProtocolState::Approved) || rejectedOut)
    SuppSeam().SendSubscriberNotification(group, notice);
}

void SVProtocol::SendToGL(Boolean sendSticky) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::SendToGL(Boolean sendSticky)");
  // Rebuilds the request message first, since the container sent below is taken from it.
  BuildMessage();
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << (sendSticky ? "Protocol sending myself (sticky) to the GL!"
                                : "Protocol sending myself (non-sticky) to the GL!")
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
  // A sticky submission is kept by the broadcast service until it is
  // cancelled: an earlier one of this protocol is cancelled first.
  if (stickyContainer != nullptr) {
    (void)SuppSeam().CancelStickyContainer(group, stickyContainer);
    stickyContainer = nullptr;
  }
  if (daemonMessage == nullptr || daemonMessage->GetContainer() == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Protocol has no request message to send!"
                 << endl;
    return;
  }
  // Remembered so that the next SendToGL or the destructor can cancel the submission.
  if (sendSticky) stickyContainer = daemonMessage->GetContainer();
  SuppSeam().SendToGL(group, daemonMessage, sendSticky ? TRUE : FALSE);
}

int SVProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::BuildMessage(void)");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "In base protocol BuildMessage.  Shouldn't be here." << endl;
  return 0;
}

// Takes a vote from a provider on this node and owns it from here on. Votes are merged into one
// aggregate, and the node reports to the GL once, when the last awaited vote has come in.
void SVProtocol::RegisterVote(SVote* _vote) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::RegisterVote(SVote *vote)");
  if (_vote == nullptr) return;
  if (state & ESVProtocolState::Continuing) {
    // A vote the aggregate refuses does not lower the number still needed.
    if (vote.Combine(_vote)) {
      --localVotesNeeded;
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Applied local vote, need ["
                   << localVotesNeeded << "] more local votes." << endl;
    }
    if (localVotesNeeded == 0) SendVoteToGL();
  } else {
    NotVoting(_vote);
  }
  // The aggregate keeps copies of what it took.
  delete _vote;
}

// Takes the combined vote of another node. It has meaning only on the GL; elsewhere it is logged
// and dropped, and in every case it is deleted here.
void SVProtocol::RegisterVote(SVote* _vote, NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::RegisterVote(SVote *vote, NodeNum node)");
  if (_vote == nullptr) return;
  if (state & ESVProtocolState::Continuing) {
    if (WeAreGL(group)) {
      // A refused vote (wrong token) strikes no node: the phase waits on.
      if (vote.Combine(_vote)) TallyUpVotes(node);
    } else {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Received remote vote on non-GL node?"
                   << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
  } else {
    NotVoting(_vote);
  }
  delete _vote;
}

void SVProtocol::NotVoting(SVote* _vote) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Vote received on non-voting protocol!" << endl;
  if (!gTraceStream.WouldWrite(TRACE_FYI)) return;
  WriteData(gTraceStream, TRACE_FYI);
  _vote->WriteData(gTraceStream, TRACE_FYI);
}

// Strikes a node off the phase's list and, when none is left, decides the phase. Without failures
// the combined vote counts; with failures, lost providers or no voters in a failure protocol, the
// default vote comes in. If neither approved nor rejected ends up set, another phase starts.
void SVProtocol::TallyUpVotes(NodeNum votingNode) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::TallyUpVotes(NodeNum votingNode)");
  SNodeTable* table = SuppSeam().GroupNodeTable(group);
  // The answer is the number of nodes still to vote, or -1 for a node not in the map. A missing
  // table is treated the same way.
  const int left = table != nullptr ? table->RegisterVote(votingNode) : -1;
  if (left == -1) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Vote not registered from node [" << votingNode
                 << "] since not in map." << endl;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "vote received from node[" << votingNode
               << "] need [" << left << "] more votes." << endl;
  if (left > 0) return;

  const int given = vote.GetVote();
  const int votedDefault = vote.GetDefaultVote();
  // Kept in a member because ExecutePostBroadcast uses it later to report the failed providers.
  hadFailures = vote.HasFailures();
  const bool lost = (state & ExecutingProvidersLost) != 0;
  // A failure protocol's phase that nobody voted in (every provider gone,
  // as when their node died with them) is decided by the default vote;
  // else it would go on phase after phase.
  const bool nobodyVoted = (type == FailureLeave || type == CastOut) &&
                           given == SVote::kNoVoteValue && vote.NumberOfVoters() == 0;
  bool approved = false;
  bool rejected = false;
  if (!hadFailures && !lost && !nobodyVoted) {
    if (given == SVote::kApproveVote) {
      // defaultApplied stays set over phases, so an approval that follows a phase settled with the
      // default is not recorded as a plain one.
      if (!defaultApplied) summaryCode |= 0x1;
      approved = true;
    } else if (given == SVote::kRejectVote) {
      summaryCode |= 0x2;
      rejected = true;
    }
  } else {
    defaultApplied = TRUE;
    // A default given by the voters replaces the group's default and stays in force for later
    // phases.
    if (votedDefault != SVote::kNoVoteValue) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Overriding default vote[" << defaultVote
                   << "] with voted default[" << votedDefault << "]" << endl;
      defaultVote = votedDefault;
    }
    // Gathers the reasons for the failure and translates them into summary bits. Lost providers
    // with no failed vote give failed = 0x40, which sets 0x20 in summaryCode.
    uint32_t failed = hadFailures ? vote.GetFailureSummary() : 0;
    if (lost) failed |= 0x40;
    if (failed & (0x10 | 0x40)) summaryCode |= 0x20;
    // Providers that ran out of time are moved into the announcement, which is created on first
    // need and run by ExecutePostBroadcast after the outcome.
    if (failed & 0x4) {
      summaryCode |= 0x10;
      // The late providers are announced to the group after the outcome.
      if (announcement == nullptr) announcement = new SAnnouncementProtocol(group, nullptr);
      vote.MoveTimedOutProviders(announcement);
    }
    if (failed & 0x100) summaryCode |= 0x400;
    if (failed & 0x200) summaryCode |= 0x800;
    // A default of reject wins over any vote, an approval included. If the vote was also a
    // rejection both bits are set, 0x2 | 0x8 = 0xA. Bit 0x4, left by an earlier default approval,
    // is removed.
    if (defaultVote == SVote::kRejectVote) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Overriding vote result[" << given
                   << "] with default[" << defaultVote << "]" << endl;
      if (given == SVote::kRejectVote) summaryCode |= 0x2;
      summaryCode = (summaryCode & ~0x4) | 0x8;
      // With any other default a combined rejection still rejects, and an approval or no vote at
      // all approves with 0x4. Another vote value sets neither flag, so voting goes on.
      rejected = true;
    } else if (given == SVote::kRejectVote) {
      summaryCode = (summaryCode & ~0x4) | 0x2;
      rejected = true;
    } else if (given == SVote::kApproveVote || given == SVote::kNoVoteValue) {
      summaryCode |= 0x4;
      approved = true;
    }
  }

  // The message of the phase just voted on has been delivered.
  delete providerMessage;
  providerMessage = nullptr;
  hasProviderMessage = FALSE;
  // A state value or message that came with the votes is taken over unless the protocol is
  // rejected.
  if (!rejected) {
    if (vote.HasStateValue()) {
      delete proposedState;
      proposedState = vote.TakeStateValue();
      stateInThisPhase = TRUE;
      hasProposedState = TRUE;
    } else {
      // An older proposal is kept with hasProposedState still set, but it no longer counts as new,
      // so notices flag it without sending the value.
      stateInThisPhase = FALSE;
    }
    if (vote.HasProviderMessage()) {
      providerMessage = vote.TakeProviderMessage();
      hasProviderMessage = TRUE;
    }
  }
  // Clears the bits of the finished phase; otherwise Execute would return early or repeat the
  // post-broadcast step. Continuing is not among the cleared bits.
  KeepState(~(ExecutingPostBroadcast | ExecutingNeedsVotes | ExecutingVoteSubmitted));
  if (approved) {
    Approved();
  } else if (rejected) {
    Rejected();
  } else {
    // Raised before Continuing, so the group's default vote is not loaded again and the broadcast
    // uses the n-phase kind.
    ++thisPhase;
    vote.ResetForNextPhase();
    if (thisPhase == 42 && gTraceStream.WouldWrite(TRACE_FYI)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "\nThe answer to Life, the Universe, and Everything, is: ";
      WriteData(gTraceStream, TRACE_FYI);
    }
    Continuing();
  }
}

// Reports this node's part of the vote. On the GL it is tallied directly, since there is nobody to
// send it to. Finding ExecutingVoteSubmitted already set means the vote goes out again to a new
// GL, which is logged and otherwise handled the same.
void SVProtocol::SendVoteToGL() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::SendVoteToGL(void)");
  if (WeAreGL(group)) {
    if (state & ExecutingVoteSubmitted)
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Resubmitting vote results to new GL (us) after GL failure." << endl;
    AddState(ExecutingVoteSubmitted);
    // This node's local votes are in the aggregate already.
    TallyUpVotes(gMyNodeId.nodeNumber);
    return;
  }
  if (state & ExecutingVoteSubmitted)
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Resubmitting vote results to new GL after GL failure." << endl;
  AddState(ExecutingVoteSubmitted);
  vote.SubmitToGL(group, this);
}

// Checks the token only when no earlier error is recorded, so the first error is the one reported.
// A stale token is stored as kOutdatedSequence, so the call can change error and state.
Boolean SVProtocol::IsProtocolValid() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::IsProtocolValid(void)");
  Boolean valid = error == kNoError ? TRUE : FALSE;
  if (valid && group != nullptr && !SuppSeam().TokenIsCurrent(group, protocolToken)) {
    error = kOutdatedSequence;
    valid = FALSE;
  }
  if (!valid) {
    state |= InError;
    if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
      TraceLevelScope keep(gTraceStream);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Protocol is in error with ";
      WriteError(gTraceStream);
      gTraceStream << endl;
    }
  }
  return valid;
}

void SVProtocol::SetError(int _error) {
  state |= InError;
  error = _error;
}

// Ends an invalid protocol. A proposer on this node gets a delayed error notice, then the link to
// the proposer is cut; the group counts the dropped protocol whether or not there was a proposer.
void SVProtocol::ProtocolIsInvalid() {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::ProtocolIsInvalid(void)");
  if (proposer != nullptr) {
    // A proposer that is gone gets no notice unless it was cast out.
    if (proposer->IsLocal() && (proposer->IsCastOut() || !proposer->IsGone())) {
      const int request = GetRequestType();
      delete notice;
      notice = new SSuppNotice(kNoticeDelayedError, this, static_cast<ESSuppRequestTypes>(request));
      notice->CreateDelayedErrorNotification(proposer->GetToken(), DelayedErrorCode(error),
                                             requestContainer);
      proposer->SendMessage(notice);
    }
    DisownProtocol();
  }
  SuppSeam().CountDroppedProtocol(group);
}

void SVProtocol::DisownProtocol() {
  if (proposer == nullptr) return;
  // The member forgets this protocol before our pointer to it is cleared, so neither side refers
  // to the other afterwards.
  proposer->ClearLastProtocol(this);
  proposer = nullptr;
}

// Takes ownership of value and marks it as new in this phase. Passing the value already held does
// not delete it. A null value still sets the flags, which is why the length and fill methods test
// the pointer too.
void SVProtocol::SetProposedState(SStateValue* value) {
  if (proposedState != value) delete proposedState;
  proposedState = value;
  stateInThisPhase = TRUE;
  hasProposedState = TRUE;
}

void SVProtocol::SetSourceState(SStateValue* value) {
  if (sourceState != value) delete sourceState;
  sourceState = value;
  hasSourceState = TRUE;
}

void SVProtocol::SetProviderMessage(SProviderMessage* message) {
  if (providerMessage != message) delete providerMessage;
  providerMessage = message;
  hasProviderMessage = TRUE;
}

void SVProtocol::SetProtocolToken(const SProtocolToken& token) {
  protocolToken = token;
  vote.SetProtocolToken(token);
}

// Keeps the aggregate on the protocol's token, which voting relies on to tell the votes of one
// phase from those of another.
void SVProtocol::AdvancePhaseToken(int n) {
  protocolToken.Advance(n, 0);
  vote.SetProtocolToken(protocolToken);
}

// Leaves the aggregate's token as it is; Approved and Rejected use this when voting is over.
void SVProtocol::AdvanceToken(int n, int16_t m) { protocolToken.Advance(n, m); }

void SVProtocol::StoreGroupToken(const SProtocolToken& token) {
  SuppSeam().SetGroupProtocolToken(group, token);
}

int SVProtocol::AppendChangingMember(SProvider*) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::AppendChangingMember(SProvider *provider)");
  BaseCalled("In base SVProtocol::AppendChangingMember[provider]!  Should not be here.");
  return 0;
}

int SVProtocol::AppendChangingMember(SProvider*, int) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SVProtocol::AppendChangingMember(SProvider *provider, int reason)");
  BaseCalled("In base SVProtocol::AppendChangingMember[provider, reason]!  Should not be here.");
  return 0;
}

SProviderId* SVProtocol::GetProposerId() {
  return proposer != nullptr ? proposer->GetProviderId() : nullptr;
}

// A value proposed in an earlier phase is hidden here although it is still held; only one new in
// this phase is returned.
SStateValue* SVProtocol::GetProposedState() const {
  return stateInThisPhase ? proposedState : nullptr;
}

uint32_t SVProtocol::ProposedStateLength() const {
  return stateInThisPhase && proposedState != nullptr ? proposedState->Length() : 0;
}

SStateValue* SVProtocol::GetSourceState() const { return hasSourceState ? sourceState : nullptr; }

uint32_t SVProtocol::SourceStateLength() const {
  return hasSourceState && sourceState != nullptr ? sourceState->Length() : 0;
}

SProviderMessage* SVProtocol::GetProviderMessage() const {
  return hasProviderMessage ? providerMessage : nullptr;
}

uint32_t SVProtocol::ProviderMessageLength() const {
  return hasProviderMessage && providerMessage != nullptr ? providerMessage->Length() : 0;
}

// The caller gives the flag away, so it is deleted even though the base has no use for it.
void SVProtocol::SetExpelFlag(STSuppNames* flag) {
  BaseCalled("Calling base SetExpelFlag in a non-expel protocol!");
  delete flag;
}

STSuppNames* SVProtocol::GetExpelFlag() {
  BaseCalled("Calling base GetExpelFlag in a non-expel protocol!");
  return nullptr;
}

void SVProtocol::SetExpelPhase(int16_t) {
  BaseCalled("Calling base SetExpelPhase in a non-expel protocol!");
}

int16_t SVProtocol::GetExpelPhase() {
  BaseCalled("Calling base GetExpelPhase in a non-expel protocol!");
  return 0;
}

// Without a group a zero of the given width is packed, so the reader still finds a count, of no
// providers.
char* SVProtocol::FillCurrProviders(int num, int width, void* dest, Boolean shortIds) {
  if (group == nullptr) return PackValue(0, width, dest);
  return SuppSeam().FillCurrProviders(group, num, width, dest, shortIds);
}

char* SVProtocol::FillCurrStateInfo(int width, void* dest) {
  if (group == nullptr) return PackValue(0, width, dest);
  return SuppSeam().FillCurrStateInfo(group, width, dest);
}

// Writes nothing and returns dest unchanged, so what follows is packed at the same place.
char* SVProtocol::FillChangingProviders(int, int, void* dest, Boolean) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::FillChangingProviders(int num,");
  BaseCalled("In base SVProtocol::FillChangingProviders!  Should not be here.");
  return static_cast<char*>(dest);
}

// A responsiveness announcement reports its own providers. Other protocols pass the request to the
// announcement attached to them, and write nothing if there is none.
char* SVProtocol::FillAnnouncementInfo(int num, int width, void* dest, Boolean shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::FillAnnouncementInfo(int num,");
  if (type == ResponsivenessAnnouncement) return FillChangingProviders(num, width, dest, shortIds);
  if (announcement != nullptr)
    return announcement->ReportChangingProviders(num, width, dest, shortIds);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Message wants time out info, but we have none!"
               << endl;
  return static_cast<char*>(dest);
}

char* SVProtocol::FillLeaveInfo(int, void* dest) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::FillLeaveInfo(int num,");
  BaseCalled("In base SVProtocol::FillLeaveInfo!  Should not be here.");
  return static_cast<char*>(dest);
}

char* SVProtocol::FillLeaveInfo(int, int, int, char* dest) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::FillLeaveInfo(int count,");
  BaseCalled("In base SVProtocol::FillLeaveInfo for notifications!  Not good.");
  return dest;
}

char* SVProtocol::FillExpelInfo(int, void* dest) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::FillExpelInfo(int num,");
  BaseCalled("In base SVProtocol::FillExpelInfo!  Should not be here.");
  return static_cast<char*>(dest);
}

// Skips the field under the same conditions in which ProposedStateLength returns 0, so the length
// and the packed data agree.
char* SVProtocol::FillProposedStateInfo(int lengthSize, void* dest) {
  if (!stateInThisPhase || proposedState == nullptr) return static_cast<char*>(dest);
  return proposedState->Pack(lengthSize, dest);
}

char* SVProtocol::FillSourceStateInfo(int lengthSize, void* dest) {
  if (!hasSourceState || sourceState == nullptr) return static_cast<char*>(dest);
  return sourceState->Pack(lengthSize, dest);
}

char* SVProtocol::FillProviderMessageInfo(int lengthSize, void* dest) {
  if (!hasProviderMessage || providerMessage == nullptr) return static_cast<char*>(dest);
  return providerMessage->Pack(lengthSize, dest);
}

int SVProtocol::NumberLocalVoters() { return SuppSeam().NumberOfLocalProviders(group); }

int SVProtocol::NumberLocalProviders() { return SuppSeam().NumberOfLocalProviders(group); }

// Counts members, not just providers, so a node can have nobody to vote and still have somebody to
// notify of the outcome.
int SVProtocol::NumberLocalRecipients() { return SuppSeam().NumberOfLocalMembers(group); }

int SVProtocol::MyFailureProtocol(const SProvider*) { return 0; }

// Looks up the return code for the proposer: kGroupNameTooLong gives 4, and an error without a row
// is logged and gives 1.
int SVProtocol::DelayedErrorCode(int _error) {
  const ErrorRow* row = FindError(_error);
  if (row != nullptr) return row->returnCode;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Strange protocol error condition given building delayed rc notification:"
               << _error << endl;
  return 1;
}

// Translates a leave reason into the code used in notices, for example 8 for kExpelled. An
// unlisted reason is logged and reported as 2, the same as kProcessFailed.
int SVProtocol::LeaveReasonCode(int reason) {
  switch (reason) {
    case kVoluntaryLeave: return 1;
    case kExpelled: return 8;
    case kProcessFailed: return 2;
    case kCastOut: return 16;
    case kNodeFailed: return 4;
    case kAdapterDied: return 0;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Shouldn't be sending these as leave reasons!"
                   << endl;
      return 2;
  }
}

void SVProtocol::NotHereYet(char*) {
  FunctionTrace trace(TRACE_BLOCK, "SVProtocol::NotHereYet(char *protName)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Protocol not yet supported.  Please try again later." << endl;
}

void SVProtocol::WriteType(TraceStream& ts) { ts << " type[" << TypeName(type) << "]"; }

// Several bits can be set at once and are joined with a plus sign: Executing and Continuing print
// as " state[Executing+Continuing]". The error text follows only when InError is set.
void SVProtocol::WriteState(TraceStream& ts) {
  ts << " state[";
  const char* sep = "";
  for (const StateName& s : kStates) {
    if ((state & s.bit) == 0) continue;
    ts << sep << s.name;
    sep = "+";
  }
  ts << "]";
  if (state & InError) WriteError(ts);
}

void SVProtocol::WriteError(TraceStream& ts) {
  const ErrorRow* row = FindError(error);
  ts << " [" << (row != nullptr ? row->text : kUnknownError) << "]";
}

void SVProtocol::WriteChangingProviders(TraceStream&, TraceLevel) {}

void SVProtocol::WriteData(TraceStream& ts) {
  ts << "SVProtocol:";
  WriteState(ts);
  ts << "\n" << protocolToken << "\n";
  if (proposer != nullptr) {
    ts << "[proposer:";
    proposer->WriteShort(ts);
    ts << "]";
  }
  if (group != nullptr) {
    ts << "[group:";
    SuppSeam().WriteGroup(ts, group, kGroupPrintName, 0);
    ts << "]";
  }
  ts << "\nNumber phases[" << numPhases << "] this phase[" << thisPhase << "]\nsummary code["
     << summaryCode << "] time limit[" << timeLimit << "]\n";
  // Prints a proposed value from an earlier phase too, unlike GetProposedState, because the test
  // is on hasProposedState.
  if (hasProposedState && proposedState != nullptr) {
    ts << "Proposed ";
    proposedState->WriteData(ts);
    ts << "\n";
  }
  if (hasProviderMessage && providerMessage != nullptr) {
    providerMessage->WriteData(ts);
    ts << "\n";
  }
  if (hasSourceState && sourceState != nullptr) {
    ts << "Source-";
    sourceState->WriteData(ts);
    ts << "\n";
  }
  ts << "\n";
}

void SVProtocol::WriteData(TraceStream& ts, TraceLevel level) {
  // Restores the stream's level when the method returns, so the caller's own output is not
  // affected.
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

void SVProtocol::WriteLocalVotingData(int detail, TraceStream& ts) {
  const int n = NumberLocalVoters();
  ts << "Local voting data:"
     << "\n";
  if (n != 0) {
    ts << "Local provider count [" << n << "] Number not yet voted [" << localVotesNeeded << "]"
       << (VoteSubmitted() ? "(vote submitted).\n " : "(vote not submitted).\n ");
    vote.WriteVoteValues(ts);
    ts << "\n";
    // The low 16 bits of detail ask for the table of providers; a detail of 0x10000 prints the
    // summary alone.
    if ((detail & 0xFFFF) != 0) {
      ts << "ProviderId\tVoted?\tFailed?\tConditional?\n";
      WriteProviderVotes(ts);
    }
  } else {
    // The dummy vote is the empty one that ContinuingPostBroadcast submits for a node without
    // voters.
    ts << "No local providers to vote."
       << (VoteSubmitted() ? "  Dummy vote submitted." : "  Dummy vote not submitted.") << "\n";
  }
}

void SVProtocol::WriteGlobalVotingData(int detail, TraceStream& ts) {
  // Votes from other nodes are combined on the GL only, so elsewhere there is no global result to
  // print.
  if (!WeAreGL(group)) return;
  ts << "Global voting data:"
     << "\n";
  ts << "Number of nodes in group [" << SuppSeam().NumberOfNodes(group)
     << "] Number not yet voted [" << SuppSeam().NumberOfNodesToVote(group) << "]"
     << "\n";
  vote.WriteVoteValues(ts);
  ts << "\n";
  if ((detail & 0xFFFF) != 0) {
    ts << "Nodes that have voted ";
    SuppSeam().WriteVotedNodes(group, ts, TRUE);
    ts << "Nodes that have not voted ";
    SuppSeam().WriteVotedNodes(group, ts, FALSE);
  }
}

void SVProtocol::WriteProviderVotes(TraceStream& ts) { SuppSeam().WriteLocalProviders(group, ts); }

TraceStream& operator<<(TraceStream& ts, SVProtocol& protocol) {
  protocol.WriteData(ts);
  return ts;
}
