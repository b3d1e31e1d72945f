// SVProtocol: the abstract base of every protocol by which the providers of
// a process group agree on a change (join, leave, expel, failure leave,
// state value change, provider message, source-state reflection,
// subscription, announcement).  It holds what they share and runs the shared
// skeleton: the trip of a proposal to the group leader (GL), the GL's
// decision for a one-phase protocol, the phases of an n-phase protocol, the
// final broadcast and the completion on every node.  A group whose node
// map holds only this node runs the post-broadcast steps at once, without a
// broadcast.
//
// Ownership: the protocol owns its proposed and source state values, its
// provider message, its request container, the daemon message and notice it
// built last and its announcement; it does not own its group or proposer.
// The protocol manager deletes a protocol when it is completed or dropped.
//
// Errors are logged and answered with FALSE, 0 or null; nothing throws.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "SProtocolToken.h"
#include "SVote.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class PBContainer;
class SAnnouncementProtocol;
class SDaemonMessage;
class SGroup;
class SProvider;
class SProviderId;
class SProviderMessage;
class SStateValue;
class SSuppContainer;
class SSuppNotice;
class STSuppNames;
class SVSuppMember;

enum ESSuppNoticeTypes : int32_t;

enum ESVProtocolType : int32_t {
  FailureLeave = 0,
  CastOut = 1,
  Merge = 3,
  SourceStateReflection = 5,
  Join = 7,
  Expel = 9,
  Leave = 10,
  StateValueChange = 12,
  ProviderMessage = 13,
  Subscribe = 16,
  GroupInfoRequest = 17,
  TimeLimitAnnouncement = 18,
  ResponsivenessAnnouncement = 19,
};

// A protocol's state word: bits added as it goes, never taken back except
// by SetState (a copy of the group leader's word on the members).
//
// Transitions (from, event, to, the function that makes it):
//   (made)                  proposal kept here until sent   Unsubmitted        SProtocolMgr::SaveUnsentProtocol
//   (made), Unsubmitted     sent to the group leader (GL)   Submitted          SProtocolMgr::ShipTheProtocol, SaveSentProtocol
//   Submitted               GL runs it / its broadcast came +Executing         SProtocolMgr::ExecuteThisProtocol
//   (member)                the GL's protocol broadcast     the GL's word      SDaemonMessage::UpdateProtocol (SetState)
//   Executing, 1 phase      GL decides at once              +Approved          SVProtocol::Execute -> Approved
//   Executing, n phases     GL starts a voting phase        +Continuing        SVProtocol::Execute -> Continuing
//   Continuing              every node's votes in (GL)      +Approved/+Rejected or the next phase  SVProtocol::TallyUpVotes
//   Approved/Rejected/Continuing  GL broadcasts the outcome +ExecutingPostBroadcast  SVProtocol::SendProtocolBroadcast
//                           (a one-node group: at once)                        SVProtocol::PostBroadcastOrSend
//   Continuing, post-bcast  the phase's local votes wanted  +ExecutingNeedsVotes  SVProtocol::ContinuingPostBroadcast
//   ExecutingNeedsVotes     this node's votes sent to GL    +ExecutingVoteSubmitted  SVProtocol::SendVoteToGL
//   (member)                a GL's word that carries it     +ExecutingProvidersLost  SDaemonMessage::UpdateProtocol
//                           (no function here sets it; SVProtocol::TallyUpVotes reads it)
//   Approved, post-bcast    notices sent, state stored      +Completed         SVProtocol::ApprovedPostBroadcast
//   Rejected, post-bcast    notices sent                    +Completed         SVProtocol::RejectedPostBroadcast
//   any                     refused (invalid, error code)   +InError           SVProtocol::SetError, ProtocolIsInvalid
// The protocol manager deletes a Completed protocol (SProtocolMgr::EndIfCompleted).
enum ESVProtocolState : int32_t {
  Unsubmitted = 0x1,
  Submitted = 0x2,
  Executing = 0x10,
  Continuing = 0x100,
  ExecutingPostBroadcast = 0x200,
  ExecutingNeedsVotes = 0x400,
  ExecutingVoteSubmitted = 0x800,
  ExecutingProvidersLost = 0x1000,
  Approved = 0x10000,
  Rejected = 0x20000,
  Completed = 0x40000,
  InError = 0x80000,
};

enum ESVProtocolError : int32_t {
  kNoError = 0,
  kNonexistentGroup = 1,
  kMismatchedAttributes = 2,
  kDuplicateInstance = 3,
  kOutdatedSequence = 4,
  kNoSourceProvider = 5,
  kProviderHasPending = 6,
  kProposerNotRecognized = 7,
  kUnknownErrorCode = 8,
  kProposerDied = 9,
  kUnknownProvider = 10,
  kProtocolNotSupported = 11,
  kGroupNameTooLong = 12,
};

class SVProtocol : public SuppCounted<SVProtocol> {
 public:
  // Why a provider leaves or fails; one bit each.
  enum ESuppFailureReasons : int32_t {
    kVoluntaryLeave = 1,
    kExpelled = 2,
    kProcessFailed = 16,
    kCastOut = 32,
    kNodeFailed = 64,
    kAdapterDied = 128,
  };

  // Takes request (may be null).  The token starts as the group's, or the
  // wild-card token without a group.
  SVProtocol(ESVProtocolType type, SGroup* group, SVSuppMember* proposer, SSuppContainer* request);
  virtual ~SVProtocol();
  SVProtocol(const SVProtocol&) = delete;
  SVProtocol& operator=(const SVProtocol&) = delete;

  // GL: runs the protocol's next step (nothing when completed or waiting
  // for votes).  A one-phase protocol is approved at once.
  virtual void Execute();
  // Every node, after the protocol broadcast (or at once in a one-node
  // group): applies, notifies and completes, or starts the local vote.
  virtual void ExecutePostBroadcast();
  // Proposer's node: builds the request message and sends it to the GL.
  virtual void SendToGL(Boolean sendSticky);
  // A local provider's vote, combined into this node's aggregate while the
  // protocol votes (a vote of another phase is not counted); the last
  // local vote sends the aggregate on (SendVoteToGL).  The vote is always
  // deleted here.
  virtual void RegisterVote(SVote* vote);
  // On the group leader, the combined vote of node: combined, then the node
  // is struck from the vote map (a vote of another phase strikes none).
  // The vote is always deleted here.
  virtual void RegisterVote(SVote* vote, NodeNum node);
  // Strikes votingNode from the vote map; once every node has voted,
  // decides the phase from the aggregate (approve, reject or another
  // phase, under the default vote when a provider failed, timed out or was
  // lost) and runs Approved, Rejected or Continuing.
  virtual void TallyUpVotes(NodeNum votingNode);

  virtual void SetGroup(SGroup* _group) { group = _group; }
  virtual void SetState(int _state) { state = _state; }
  // ORs / ANDs the bits in; returns the new state.
  virtual int AddState(int bits) { return state |= bits; }
  virtual int KeepState(int mask) { return state &= mask; }
  // FALSE (and InError, error 4 when outdated) when the protocol must not run.
  virtual Boolean IsProtocolValid();
  virtual int GetError() const { return error; }
  virtual void SetError(int _error);
  // Answers a live local proposer with a delayed-error notice, disowns the
  // protocol and counts it as dropped in the group.  The caller deletes it.
  virtual void ProtocolIsInvalid();
  // Cuts the link to the proposer (its last-protocol pointer included).
  virtual void DisownProtocol();
  virtual int GetType() const { return type; }
  virtual int GetState() const { return state; }
  virtual Boolean IsCompleted() const { return (state & Completed) ? TRUE : FALSE; }
  virtual Boolean IsDecided() const {
    return (state & (ESVProtocolState::Approved | ESVProtocolState::Rejected)) ? TRUE : FALSE;
  }
  // The protocol manager may refuse the proposal as a collision.
  virtual Boolean CanCollide() const { return TRUE; }
  virtual Boolean VoteSubmitted() const { return (state & ExecutingVoteSubmitted) ? TRUE : FALSE; }
  virtual void SetProvidersLost() { state |= ExecutingProvidersLost; }
  // Each takes the value (ownership passes; an earlier one is deleted).
  virtual void SetProposedState(SStateValue* value);
  virtual void SetSourceState(SStateValue* value);
  virtual void SetProviderMessage(SProviderMessage* message);
  virtual void SetProposer(SVSuppMember* _proposer) { proposer = _proposer; }
  // Into the protocol and the aggregate vote.
  virtual void SetProtocolToken(const SProtocolToken& token);
  // Count += n, then the token goes into the aggregate vote.
  virtual void AdvancePhaseToken(int n);
  // Count += n, sequence += m; the aggregate vote keeps its token.
  virtual void AdvanceToken(int n, int16_t m);
  virtual void StoreGroupToken(const SProtocolToken& token);
  virtual void SetDefaultVote(int vote) { defaultVote = vote; }
  virtual void SetSummaryCode(int code) { summaryCode = code; }
  virtual void SetTimeLimit(uint16_t limit) { timeLimit = limit; }
  virtual void SetNumberPhases(int16_t n) { numPhases = n; }
  virtual void SetThisPhase(int n) { thisPhase = n; }
  // Base versions log an error and do nothing (0).
  virtual int AppendChangingMember(SProvider* provider);
  virtual int AppendChangingMember(SProvider* provider, int reason);
  virtual int NumberChanging() const { return 0; }
  virtual SGroup* GetGroup() const { return group; }
  virtual SVSuppMember* GetProposer() const { return proposer; }
  // The proposer's identity; null without a proposer.
  virtual SProviderId* GetProposerId();
  // Null / 0 unless the protocol carries the value.
  virtual SStateValue* GetProposedState() const;
  virtual uint32_t ProposedStateLength() const;
  virtual SStateValue* GetSourceState() const;
  virtual uint32_t SourceStateLength() const;
  virtual SProviderMessage* GetProviderMessage() const;
  virtual uint32_t ProviderMessageLength() const;
  virtual int GetDefaultVote() const { return defaultVote; }
  virtual int GetSummaryCode() const { return summaryCode; }
  virtual uint16_t GetTimeLimit() const { return timeLimit; }
  virtual SProtocolToken* GetProtocolToken() { return &protocolToken; }
  virtual int16_t GetNumberPhases() const { return numPhases; }
  virtual int GetThisPhase() const { return thisPhase; }
  // Expel slots: the base logs (non-expel protocol) and answers 0 / null;
  // SetExpelFlag takes the flag (the base frees it).
  virtual void SetExpelFlag(STSuppNames* flag);
  virtual STSuppNames* GetExpelFlag();
  virtual void SetExpelPhase(int16_t phase);
  virtual int16_t GetExpelPhase();

  // Writers of the sections of notices and broadcasts.  Each writes at dest
  // and returns the position after what it wrote; the base versions of the
  // derived-class writers log an error and return dest unchanged.
  virtual char* FillCurrProviders(int num, int width, void* dest, Boolean shortIds);
  virtual char* FillCurrStateInfo(int width, void* dest);
  virtual char* FillChangingProviders(int num, int width, void* dest, Boolean shortIds);
  virtual char* FillAnnouncementInfo(int num, int width, void* dest, Boolean shortIds);
  // Daemon message form of the leave entries.
  virtual char* FillLeaveInfo(int num, void* dest);
  // Notification form: per entry the leave code in codeWidth bytes and a
  // zero in padWidth bytes.
  virtual char* FillLeaveInfo(int count, int codeWidth, int padWidth, char* dest);
  virtual char* FillExpelInfo(int num, void* dest);
  // Packed values (lengthSize-byte length, then the bytes); dest unchanged
  // when the protocol carries none.
  virtual char* FillProposedStateInfo(int lengthSize, void* dest);
  virtual char* FillSourceStateInfo(int lengthSize, void* dest);
  virtual char* FillProviderMessageInfo(int lengthSize, void* dest);

  virtual int NumberLocalVoters();
  virtual int NumberLocalProviders();
  virtual int NumberLocalRecipients();
  virtual int MyFailureProtocol(const SProvider* provider);
  // Marks this node's vote submitted and sends the aggregate to the group
  // leader (on the group leader: tallies this node).  A second call is a
  // resubmission after a group leader change.
  virtual void SendVoteToGL();

  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);
  virtual void WriteType(TraceStream& ts);
  virtual void WriteState(TraceStream& ts);
  virtual void WriteError(TraceStream& ts);
  virtual void WriteChangingProviders(TraceStream& ts, TraceLevel level);
  virtual void WriteLocalVotingData(int detail, TraceStream& ts);
  virtual void WriteGlobalVotingData(int detail, TraceStream& ts);
  virtual void WriteProviderVotes(TraceStream& ts);

  // The return code of a delayed-error notice for an error (1 and a log
  // line for an unknown one).
  static int DelayedErrorCode(int error);
  // The leave code of the clients' leave information for a reason (2 and a
  // log line for a reason that is no leave reason).
  static int LeaveReasonCode(int reason);
  static void NotHereYet(char* protName);

  const SVote& Vote() const { return vote; }
  SDaemonMessage* GetDaemonMessage() const { return daemonMessage; }
  SSuppNotice* GetNotice() const { return notice; }
  // The time-limit announcement the protocol carries (owned); null when
  // none.  SetAnnouncement takes the new one and deletes an earlier one.
  SAnnouncementProtocol* GetAnnouncement() const { return announcement; }
  void SetAnnouncement(SAnnouncementProtocol* _announcement);
  Boolean HadFailures() const { return hadFailures; }
  int LocalVotesNeeded() const { return localVotesNeeded; }

 protected:
  virtual void Approved();
  virtual void Rejected();
  virtual void Continuing();
  virtual void ApprovedPostBroadcast();
  virtual void RejectedPostBroadcast();
  virtual void ContinuingPostBroadcast();
  virtual void SendProtocolBroadcast();
  // The local members get the notice; the subscribers too when the
  // protocol was approved, or rejected after it took providers out of the
  // group (RejectionRemovedProviders).
  virtual void SendLocalNotification();
  virtual Boolean RejectionRemovedProviders() const { return FALSE; }
  virtual int BuildBroadcast();
  virtual int BuildNotification();
  virtual int BuildMessage();
  // The request kind (ESSuppRequestTypes) that notices about it carry.
  virtual int GetRequestType() = 0;
  virtual int OnePhaseSummaryCode() { return 1; }

  // The summary code's bit of a provider's explicit rejection.
  static constexpr int kExplicitReject = 0x2;
  // An approved value in a notice: the current state shows as changed
  // (0x80) when the notice carries the proposed value or, with
  // storedEarlier, when an earlier phase carried it (its 0x8 gives way).
  static void NoteApprovedState(Boolean storedEarlier, int& fields, uint32_t& changed);
  // A membership change's notice kind by the outcome, with what the outcome
  // adds to its fields and changes: an approval shows the current providers
  // (0x20 in place of 0x1) and the approved value (NoteApprovedState); a
  // rejection 0x40, or the current providers (0x20) when
  // rejectShowsProviders and a provider rejected explicitly; a further
  // phase 0x2.  FALSE (and the n-phase kind) without an outcome.
  Boolean MembershipOutcome(Boolean storedEarlier, Boolean rejectShowsProviders, int& fields,
                            uint32_t& changed, ESSuppNoticeTypes& noticeType) const;
  // The notice of a join or leave step: an n-phase step's provider message
  // and proposed value, the first or only phase's providers, changing
  // providers, current state and firstPhaseFields (with sourceInFirstPhase
  // also the source's state), then the outcome (MembershipOutcome).  Its
  // length plus 4, or 0 (no notice, traced) in a bad state.
  int BuildMembershipNotice(int firstPhaseFields, Boolean sourceInFirstPhase,
                            Boolean rejectShowsProviders, int changing, int leaving);

  // The value lengths a protocol notice carries.
  struct NoticeLengths {
    int proposed = 0;
    int message = 0;
    int source = 0;
  };
  // The parts a failure or expel notice shares: an n-phase protocol's
  // provider message and proposed value, and, in a one-phase protocol, its
  // first phase, a rejection or an approval with localChanging local
  // members changing, the current and changing providers, the current
  // state, membershipFields, the first phase's what-changed bit (0x20
  // one-phase, else 0x1 in phase 1) and the source state.  Whether that
  // membership part is in.
  Boolean NoteChangeNoticeParts(int localChanging, int membershipFields, int& fields,
                                uint32_t& changed, NoticeLengths& lengths) const;

  // The source state went out with the first phase: it is not carried on.
  void DropFirstPhaseSourceState();

  // Logs a call of a derived-class operation on the base and dumps the
  // protocol at TRACE_FYI.
  void BaseCalled(const char* text);
  // The copy of the group leader's running protocol: no phases, phase or
  // time limit yet; it becomes its group's executing protocol.
  void BecomeExecutingCopy();
  // Counts the outcome in the group's protocol manager, when there is one
  // (first: the kind's executed counter, as SProtocolMgr::CountOutcome).
  void CountOutcome(int first, Boolean approved);
  // Post-broadcast or at once, by the number of the group's nodes.
  void PostBroadcastOrSend();
  // Logs a vote that came while the protocol does not vote.
  void NotVoting(SVote* vote);

  int type;
  int state = Unsubmitted;
  int error = kNoError;
  SProtocolToken protocolToken;
  SGroup* group;
  SVSuppMember* proposer;
  int16_t numPhases = -1;
  int thisPhase = 1;
  int summaryCode = 0;
  uint16_t timeLimit = 0;
  int defaultVote = 0;
  Boolean defaultApplied = FALSE;
  int localVotesNeeded = 0;
  SVote vote;
  Boolean hadFailures = FALSE;
  Boolean stateInThisPhase = FALSE;
  Boolean hasProposedState = FALSE;
  SStateValue* proposedState = nullptr;
  Boolean hasSourceState = FALSE;
  SStateValue* sourceState = nullptr;
  Boolean hasProviderMessage = FALSE;
  SProviderMessage* providerMessage = nullptr;
  SSuppContainer* requestContainer;
  int broadcastSize = 0;
  SDaemonMessage* daemonMessage = nullptr;
  PBContainer* stickyContainer = nullptr;
  SSuppNotice* notice = nullptr;
  SAnnouncementProtocol* announcement = nullptr;
};

TraceStream& operator<<(TraceStream& ts, SVProtocol& protocol);

// The token of no group (sequence 65000, count 0xFEEDBEEF): a protocol made
// without a group starts with it, and a vote carrying it combines whatever
// the aggregate's token.
extern const SProtocolToken wildCardProtocolToken;
