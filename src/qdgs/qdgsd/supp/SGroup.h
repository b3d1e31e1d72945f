// SGroup: a process group as this daemon keeps it.  One object per group
// that has a member on this node (or that the node must track), holding the
// group's name, attributes, state value and protocol token, its member
// tables, node table, protocol manager and its link to the meta-group (the
// daemons that serve the group; the first live one is the group leader).
//
// The meta-group layer reaches it through MGGroupUser's virtual operations;
// every other caller of the supplicant layer through the operations below.
// Meta-group events never act inside the meta-group layer's call: they are
// queued and handled by ExecutePendingProtocols, which runs only from the
// group's one pending SDelayedProtocol job.
//
// The group owns its providers (every local provider is in both provider
// tables and is deleted once), subscribers, special provider, protocol
// manager, node table, queued daemon messages and waiting joins; its source
// and target groups are only linked.
//
// Errors and inconsistencies are logged and the operation goes on; nothing
// is thrown.  Threads: the daemon's main thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <deque>

#include "DelayedJob.h"
#include "Identifiers.h"
#include "MGGroupUser.h"
#include "SDaemonMessage.h"
#include "SProtocolToken.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class MGGroup;
class SGroup;
class SDaemonMessage;
class SGroupAttributes;
class SGroupName;
class SJoinProtocol;
class SNodeTable;
class SProtocolMgr;
class SProvider;
class SProviderId;
class SReflectionProtocol;
class SStateValue;
class SSuppNotice;
class SVProtocol;
class SVSuppMember;
class SVote;

// The group's state word: insertion flags in bits 0-7, activity flags in
// bits 8-15.
//
// Transitions (from, event, to, the function that makes it):
//   (made)                  InitGroup                         NoStateSet        SGroup::InitGroup
//   NoStateSet              MGInsertSelf asked for the group  InsertPending|NeedsPriming  SGroup::EstablishMetaGroup
//   NoStateSet              a bad or reserved name, no source group, or MGInsertSelf failed
//                                                             NotInserted       SGroup::EstablishMetaGroup
//   NotInserted             a join or subscription arrives    InsertPending     SGroup::JoinTheGroup, KeepSubscriptionUntilReady
//   InsertPending           SelfInsertedCallback, good        Inserted|Idle (GL: -NeedsPriming)  SGroup::SelfInsertedCallback
//   InsertPending           SelfInsertedCallback, failed      NotInserted       SGroup::SelfInsertedCallback
//   InsertPending           insert done (adapter, host groups) Idle             SGroup::HandleMetaGroupInsertDone
//   NeedsPriming            the GL's group information came   -NeedsPriming     SDaemonMessage::HandlePrimeTheGroup, UpdateProtocol
//   NeedsPriming            this node became GL               -NeedsPriming, +ResendingRequests  SGroup::HandleGroupLeadership
//   Idle                    a protocol starts executing       RunningProtocol   SGroup::StartingProtocol
//   RunningProtocol         the protocol ended                Idle              SGroup::EndedProtocol
//   (any)                   a broadcast handed to the service +WaitingForBroadcastSent  SGroup::SendBroadcast
//   WaitingForBroadcastSent the service reports it sent       -WaitingForBroadcastSent  SGroup::BroadcastSent
//   (any)                   a source group's provider failed  +AwaitingSourceGroup  SGroup::ProviderNodeFailed, SourceProvidersGone
//   AwaitingSourceGroup     the source group completed        -AwaitingSourceGroup  SGroup::SourceGroupCompleted
//   ImplicitFailureRejection  the failure broadcast handled   -ImplicitFailureRejection  SDaemonMessage (SDaemonMessageBroadcasts.cpp)
//   DeletePending           the adapter or host group is back -DeletePending    SGroupAdaptMbr, SGroupHostMbr
// A proposal that reaches a group that is NotInserted, InsertPending or
// DeletePending is refused (SGroup::SubmitProtocolProposal).
enum ESGroupState : uint32_t {
  kNoStateSet = 0,
  kInsertPending = 0x01,
  kNotInserted = 0x02,
  kInserted = 0x04,
  kNeedsPriming = 0x10,
  kIdle = 0x0100,
  kRunningProtocol = 0x0200,
  kWaitingForBroadcastSent = 0x0400,
  kDeletePending = 0x0800,
  kResendingRequests = 0x1000,
  kImplicitFailureRejection = 0x2000,
  kAwaitingSourceGroup = 0x4000,
};

// The pending run of the group's ExecutePendingProtocols: a zero-delay,
// low-priority job.  Its group clears its pointer to it when it starts or is
// cancelled (deleting a queued job takes it out of the dispatcher).
class SDelayedProtocol final : public DelayedJob, public SuppCounted<SDelayedProtocol> {
 public:
  SDelayedProtocol(SGroup* group, int seconds);
  ~SDelayedProtocol() override;
  void main() override;

 private:
  SGroup* group_;
  int seconds_;
};

// A recount of a voting protocol's phase once a node that left the
// meta-group owes it no vote: a zero-delay, low-priority job.
class SDelayedVote final : public DelayedJob, public SuppCounted<SDelayedVote> {
 public:
  // The group's recount: member and vote null, flag FALSE; main tallies
  // protocol for node.  A provider's delayed vote: member and vote given
  // (the job owns the vote until it runs), flag TRUE for the vote of node;
  // main hands the vote to the provider.
  SDelayedVote(SVSuppMember* member, SVote* vote, Boolean flag, NodeNum node, int seconds,
               SVProtocol* protocol);
  ~SDelayedVote() override;
  void main() override;

 private:
  SVSuppMember* member_;
  SVote* vote_;
  SVProtocol* protocol_;
  int seconds_;
  Boolean flag_;
  NodeNum node_;
};

// A join that waits for its group: a zero-delay, low-priority job that
// hands the join to the group again.  The group deletes the jobs still
// queued when it goes, and so the job never runs against a destroyed group.
class SDelayedJoinProtocol final : public DelayedJob, public SuppCounted<SDelayedJoinProtocol> {
 public:
  SDelayedJoinProtocol(SGroup* group, SJoinProtocol* join, int seconds);
  ~SDelayedJoinProtocol() override;
  void main() override;
  SJoinProtocol* Join() const { return join_; }

 private:
  SGroup* group_;
  SJoinProtocol* join_;
};

class SGroup : public MGGroupUser, public SuppCounted<SGroup> {
 public:
  // Derived-class construction (the membership groups): attributes and name
  // are copied; makes no protocol manager and does not insert.
  SGroup(SGroupAttributes* attrs, SGroupName* name, Boolean weAreGL);
  // The group of a provider's join when no group of that name is on this
  // node: copies attrs, makes the protocol manager, adds the provider, saves
  // the join as unsent and inserts.
  SGroup(SJoinProtocol* join, SProvider* provider, SGroupAttributes& attrs);
  // The group of a subscription (subscriber null when a target group makes
  // its source group): takes name over, saves the subscription as unsent
  // and inserts.
  SGroup(SVProtocol* subscribe, SVSuppMember* subscriber, SGroupName* name);
  ~SGroup() override;
  SGroup(const SGroup&) = delete;
  SGroup& operator=(const SGroup&) = delete;

  // The common part of construction; the number of groups the registry now
  // holds.
  int InitGroup();

  // ---- Meta-group layer upcalls ----
  void IncomingMessage(PBContainer* container) override;
  void SelfInsertedCallback(int goodness, int groupLeader) override;
  // The group deletes itself.
  void SelfDeletedCallback() override;
  void WeAreGroupLeader() override;
  void MetaGroupInsertDone(NodeNum node) override;
  void MetaGroupDeleteDone(NodeNum node) override;
  void BroadcastSent() override;

  // The handling of the three deferred events, in arrival order.
  virtual void HandleGroupLeadership();
  virtual void HandleMetaGroupDelete(NodeNum node);
  virtual void HandleMetaGroupInsertDone(NodeNum node);

  // ---- Scheduling ----
  // The protocol manager's executing protocol; null when none.
  virtual SVProtocol* ExecutingProtocol();
  virtual void MergeInserteeNodes();
  // Nodes new to the group wait in the insertee map: not group leader, a
  // protocol of more than one phase runs and the group is primed.
  virtual Boolean UseInserteeMap();
  // A request for token may be kept for later: the running protocol is
  // decided and carries that token.
  virtual Boolean AcceptFutureRequests(const SProtocolToken* token);
  virtual void ExecutePendingProtocols();
  virtual void StartingProtocol();
  virtual void EndedProtocol();
  // Queues one SDelayedProtocol unless one is pending already.
  virtual void EstablishDelayedProtocol(int seconds);
  // Forgets the pending job; with cancel also deletes it.
  virtual void ClearDelayedProtocol(Boolean cancel);
  SDelayedProtocol* PendingDelayedProtocol() const { return delayedProtocol; }

  // ---- Sends through the meta-group layer and the broadcast service ----
  // Failures are logged with the return code; nothing is retried here.  A
  // message without a body, or a group without a meta-group, sends nothing
  // (a line at TRACE_ERROR).
  // To the group leader; a sticky one is sent again after a recovery.
  virtual void SendToGL(SDaemonMessage* message, Boolean sticky);
  // The broadcast service's return code.
  virtual int CancelStickyContainer(PBContainer* container);
  // From the group leader to one node.
  virtual void SendMessage(SDaemonMessage* message, NodeNum node);
  // To every daemon of the group (group leader only), acknowledged when
  // ackType; the group then waits for BroadcastSent.
  virtual void SendBroadcast(SDaemonMessage* message, Boolean ackType);

  // ---- Tokens, priming ----
  virtual Boolean TokenIsCurrent(const SProtocolToken& token);
  virtual Boolean TokenMatches(const SProtocolToken& token);
  virtual void SetProtocolToken(const SProtocolToken& token);
  const SProtocolToken& ProtocolToken() const { return protocolToken; }
  virtual int AddPrimingRequest();
  // On the group leader: serves the nodes that asked for the group's
  // information; TRUE when a priming broadcast went out.
  virtual Boolean PrimeThoseWhoNeedIt();
  virtual int TakePrimingRequests();

  // ---- Protocol intake ----
  // Queues a local client's proposal and schedules a run; a group that is
  // not connected to its meta-group queues it with error 6, so that it is
  // refused in its turn and the proposer gets an answer.
  virtual void SubmitProtocolProposal(SVProtocol* protocol);
  // Saves the join as unsent; a Not Inserted group takes the join's
  // attributes and inserts again, an idle one schedules a run.
  virtual void JoinTheGroup(SJoinProtocol* join);
  // Queues an SDelayedJoinProtocol for join, or deletes the join when its
  // proposer is gone; the number of delayed joins.
  virtual int EstablishDelayedJoin(SJoinProtocol* join);
  // Forwarded to the protocol manager (nothing when there is none).
  virtual void FulfillWaitingSubscribers(Boolean execute);
  // A provider's responsiveness changed (result 1: responding): queues a
  // responsiveness announcement of the changer as unsent and schedules a
  // run.
  virtual void ChangedResponsivenessResult(SProvider* changer, SProviderId* id, int result);
  // Takes value as the group's state value (ownership passes); with
  // reflect, each target group gets a reflection of it.  Without providers
  // the group's value stays; the refused one is kept until the next store
  // or the group's end, as the caller may still read it.
  virtual void StoreNewStateValue(SStateValue* value, Boolean reflect);
  // Keeps reflection (owned from now on) as the pending one, replacing an
  // older one; an idle group schedules a run.
  virtual void SubmitReflectionProtocol(SReflectionProtocol* reflection);

  // ---- Member failures ----
  // A local provider's client failed.  The group leader told by the
  // provider's vote does nothing; with cancelJoin (a conditional provider)
  // the group leader cancels the provider's queued join instead (TRUE: the
  // provider is to be deleted by a delayed job); else a failure protocol
  // (reason 16) is queued, as sent when toldGL.
  virtual Boolean ProviderSupplicantFailed(SProvider* provider, Boolean toldGL, Boolean cancelJoin);
  // A provider's node failed: a failure protocol (reason 64), unsent on the
  // group leader, sent elsewhere.
  virtual void ProviderNodeFailed(SProvider* provider);
  // A provider is cast out: a failure protocol (reason 32), unsent.
  virtual void CastMeOut(SProvider* provider);
  // The group leader's side of a failure request: the named providers'
  // failures, in one protocol when the group batches leaves.
  virtual void FailedProviders(int count, int* reasons, SProviderId* ids);

  // ---- State ----
  virtual Boolean IsInsertPending();
  virtual Boolean IsInserted();
  // FALSE when Not Inserted, else TRUE when Needs Priming is clear.
  virtual Boolean IsPrimed();
  virtual Boolean WeAreGL();
  virtual Boolean GroupInvalidForSubscriptions() const override;
  uint32_t State() const { return state; }
  Boolean GlByFailure() const { return glByFailure; }

  // ---- Insertion ----
  // Inserts this daemon into the group's meta-group, or leaves the group
  // Not Inserted when the name is too long for the code level.
  virtual void EstablishMetaGroup();
  virtual Boolean SourceGroupReady();

  // ---- Tables ----
  int NumberOfProviders() const override { return providerCount; }
  int NumberOfLocalProviders() const override { return localProviderCount; }
  int NumberOfLocalSubscribers() const override { return subscriberCount; }
  virtual int NumberOfSubscribers() { return subscriberCount; }
  virtual int NumberOfLocalMembers() { return localProviderCount + subscriberCount; }
  int ProviderCapacity() const { return providerCapacity; }
  int LocalProviderCapacity() const { return localProviderCapacity; }
  virtual int DelayedJoinDone();

  // Appends provider behind the providers (the table grows by 64, or to
  // the batch's need + 64); local ones enter the local table too; one not
  // gone enters the node table.  The new provider count.
  virtual int AppendRealProvider(SProvider* provider, Boolean local, Boolean batch, int batchCount);
  // The first empty local slot (the table grows by 8); the index taken.
  virtual int InsertLocalProvider(SProvider* provider);
  // The same on the subscriber table; the new subscriber count.
  virtual int InsertSubscriber(SVSuppMember* subscriber);
  // Takes the provider at svi (and at localIndex of the local table unless
  // -1) out of the group; compact closes the holes.  The provider, or null
  // for an empty slot (nothing then changes).
  virtual SProvider* RemoveRealProvider(SVSuppIndex svi, SVSuppIndex localIndex, Boolean compact);
  // The same by the provider's positions; the new provider count.
  virtual int RemoveRealProvider(SProvider* provider, Boolean compact);
  // Takes every provider out of the group's tables and the node table and
  // deletes it (the membership groups' members when their meta-group or
  // topology subscription drops them); how many were deleted.
  int DeleteAllProviders();
  // Takes the subscriber at groupIndex out; null for an empty slot.
  virtual SVSuppMember* SubscriberGone(SVSuppIndex groupIndex, SVSuppIndex nodeIndex);
  virtual SVSuppMember* RemoveSubscriber(SVSuppIndex groupIndex, SVSuppIndex nodeIndex);
  virtual void UnsubscribeFromTheGroup(SVSuppIndex groupIndex, SVSuppIndex nodeIndex);
  // TRUE when the subscription can be served at once; else the group keeps
  // it (inserting itself first when not inserted) or sets its error 1.
  virtual Boolean SubscribeToTheGroup(SVProtocol* subscribe);
  // A target group's subscription to its source group ended (ready: served):
  // the source is linked when it was not yet.
  virtual void YourSubscriptionIsFinished(SGroup* srcGroup, Boolean ready);

  // ---- Source and target groups (state reflection) ----
  // The source's table of targets; a target already in it is only traced.
  // The table grows by 8.
  virtual void InsertTargetGroup(SGroup* target);
  // Takes target out of the table (an absent one is only traced); the
  // number of targets left.
  virtual int RemoveTargetGroup(SGroup* target);
  // Links source (a second one replaces the first, traced).
  virtual void InsertSourceGroup(SGroup* source);
  // The source group goes: the link is dropped (the source stays required,
  // so the next set-up looks for it again) and the pending or running
  // reflection forgets it.
  virtual void RemoveSourceGroup();
  // TRUE without a required source; FALSE while it is not established;
  // else by check's bits, each later one deciding: 1 TRUE, 4 the source is
  // insert pending, 2 inserted, 8 primed.
  virtual Boolean SourceGroupReadyForGL(int check);
  // On a target: the source group finished its failure handling; a target
  // awaiting it schedules its run.
  virtual void SourceGroupCompleted();
  // On a target: the source has count (0) providers left on node; this
  // group's members there are told and it awaits the source group.
  virtual void SourceProvidersGone(NodeNum node, int count);
  Boolean SourceEstablished() const { return sourceEstablished; }
  int TargetCount() const { return targetCount; }
  int TargetCapacity() const { return targetCapacity; }
  SGroup* TargetAt(int i) const { return (i >= 0 && i < targetCapacity) ? targets[i] : nullptr; }
  SProvider* ProviderAt(int i) const {
    return (i >= 0 && i < providerCapacity) ? providers[i] : nullptr;
  }
  SProvider* LocalProviderAt(int i) const {
    return (i >= 0 && i < localProviderCapacity) ? localProviders[i] : nullptr;
  }
  SProvider* SpecialProvider() const { return specialProvider; }

  // ---- Look-ups ----
  // The first local provider of that instance; null when none.
  virtual SProvider* FindLocalInstance(uint16_t instance);
  // FindProvider ignoring the serial.
  virtual SProvider* FindInstance(SProviderId* id);
  // Local ids by instance, others through the node table and then the
  // provider table; null when none.
  virtual SProvider* FindProvider(SProviderId* id);
  // How many providers have a client (supplicant) level below level.
  virtual int CheckProvidersClientLevel(unsigned short level);
  virtual int CheckProvidersSuppLevel(unsigned short level);

  // ---- Local fan-outs: each returns the size of the population ----
  virtual int SendLocalNotification(SSuppNotice* notice);
  virtual int SendSubscriberNotification(SSuppNotice* notice);
  virtual int SendLocalProtocol(SVProtocol* protocol);
  virtual int ClearLocalProtocol(SVProtocol* protocol);
  // Writes at addr a count field of width bytes (0, 2 or 4) and then at
  // most count provider ids in table order (4-byte client form when
  // shortIds, else the 8-byte daemon form); the count field holds the
  // number of ids written.  The address behind the last one.
  virtual char* FillCurrProviders(int count, int width, void* addr, Boolean shortIds);

  // ---- Attributes ----
  // With established attributes, whether they equal attrs; else latches a
  // copy of attrs and returns TRUE.
  virtual Boolean CompareAttributes(SGroupAttributes& attrs);
  // The same with the attributes read from a packed record of that level.
  virtual Boolean CompareAttributes(void* packed, unsigned short level);
  // FALSE (attributes kept) while attributes are established and the group
  // has providers; else replaces them from the packed record and returns
  // TRUE.
  virtual Boolean AssignAttributesIfNeeded(void* packed, unsigned short level);
  // Drops the attributes, unless useRunningJoin and a join executes, or
  // unless this daemon is not the group leader and joins are pending.
  virtual void DiscardOldAttributes(Boolean useRunningJoin);
  virtual Boolean GetSourceGroupName(SGroupName& name);
  virtual Boolean BatchLeaves();
  virtual Boolean BatchJoins();
  // FALSE for a group that only its own special provider may enter: the
  // name server's two meta-groups keep their names from client groups.
  virtual Boolean AcceptsMember(SVSuppMember* member);
  virtual Boolean SourceGroupRequired() { return sourceRequired; }
  // May a provider join this group on joiner's node: TRUE without a source
  // group, else when the source group has a provider on that node (a local
  // one for this daemon's node).  FALSE when the source group is missing.
  virtual Boolean SourceTargetJoinCheck(SProviderId* joiner);
  // The source group's current state value, a copy the caller owns; null
  // without an established source group.
  virtual SStateValue* CopySourceStateValue();
  virtual Boolean HasTargetGroups() { return targetCount > 0 ? TRUE : FALSE; }

  // ---- What the providers' proposals and failures ask of the manager ----
  // Forwarded to the protocol manager; a group without one answers as one
  // with nothing queued (null, 0).
  virtual void DeleteTransientProtocol(SVSuppMember* member);
  virtual SVProtocol* FindAndClearUnsentProtocol(SProviderId* id, int type, int flags);
  // The proposer of the sent protocol destroyed, or null.
  virtual SProvider* ClearSentProtocol(SProviderId* id, int type);
  virtual int TransientProtocolCollisions(const SProtocolToken& token);
  virtual SJoinProtocol* CancelJoinProtocol(SProviderId* id, int flags);
  // 1 when the manager handed back a failure protocol, else 0.
  virtual int CancelFailureProtocol(SProviderId* id, int flags, int alsoQueued, int reason);
  virtual int CancelAnnouncementProtocols(SProviderId* id);
  virtual SProvider* FailedProvidersJoinIsRunning(SProviderId* id);

  // ---- State value, nodes ----
  int StateValueLength() const override;
  const SStateValue* StateValue() const { return stateValue; }
  char* FillCurrStateInfo(int width, void* addr) override;
  virtual uint16_t NumberOfNodeEntries();
  virtual int NumberOfNodes();
  virtual int NumberOfNodesToVote();
  virtual void WriteVotedNodes(TraceStream& ts);
  virtual void WriteUnvotedNodes(TraceStream& ts);

  // ---- Names and prints ----
  virtual SGroupName* GroupName();
  virtual Boolean NameIs(const SGroupName& name);
  // A new NUL-terminated copy of the name; the caller frees it (delete[]).
  virtual char* NameText();
  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);
  virtual void WriteName(TraceStream& ts);
  virtual void WriteName(TraceStream& ts, TraceLevel level);
  virtual void WriteState(TraceStream& ts);
  virtual void WriteState(TraceStream& ts, TraceLevel level);
  // Member lists (flags: 1 providers, 2 local providers, 8 subscribers).
  virtual void WriteMembers(TraceStream& ts, int flags);
  virtual void WriteMembers(TraceStream& ts, int flags, TraceLevel level);
  virtual void WriteMemberIds(TraceStream& ts, int flags);
  virtual void WriteMemberIds(TraceStream& ts, int flags, TraceLevel level);
  virtual void WriteLocalProviders(TraceStream& ts);

  // The executing protocol's voting state: its phase and, for an n-phase
  // protocol, its local votes and (on the group leader) the node votes.
  virtual void WriteVotingInfo(int level, TraceStream& ts);
  virtual void WriteVotingInfo(int level, TraceStream& ts, TraceLevel traceLevel);

  static int GroupCount() { return groupCount; }

  // ---- What the protocol manager reads and counts ----
  SGroupAttributes* GetAttributes() const { return attributes; }
  SProtocolMgr* GetProtocolMgr() const { return protocolMgr; }
  SNodeTable* GetNodeTable() const { return nodeTable; }
  Boolean IsResendingRequests() const { return Has(kResendingRequests); }
  void ClearResendingRequests() { ClearFlag(kResendingRequests); }
  void CountProtocolReceived() { ++protocolsReceived; }
  // (The refusal itself counts the protocol in the total dropped.)
  void CountDroppedByProtocolMgr() { ++droppedProtMgr; }
  // Set by an implicitly rejected failure protocol, cleared when failures
  // are batched again.
  Boolean IsImplicitFailureRejection() const { return Has(kImplicitFailureRejection); }
  void SetImplicitFailureRejection(Boolean on) {
    on ? SetFlag(kImplicitFailureRejection) : ClearFlag(kImplicitFailureRejection);
  }
  void ClearAwaitingSourceGroup() { ClearFlag(kAwaitingSourceGroup); }
  SGroup* SourceGroup() const { return sourceGroup; }
  SStateValue* CurrentStateValue() const { return stateValue; }
  // One more protocol dropped in all.
  void CountDroppedProtocol() { ++droppedTotal; }
  int DroppedTotal() const { return droppedTotal; }
  int DroppedByProtocolMgr() const { return droppedProtMgr; }

 protected:
  // A group that is no group: for stand-ins of tests only (no tables, not
  // registered, never inserted).
  SGroup();

  // A new protocol manager for this group.
  virtual SProtocolMgr* CreateProtocolMgr();
  // Links the source group the attributes name: a source found on this
  // daemon is linked at once (and subscribed to until it is inserted), a
  // missing one is made here by a subscription that ends in
  // YourSubscriptionIsFinished.  A name too long for the code level, or
  // the group's own name, leaves no source link.
  virtual void SetupSourceGroup();
  // The index of g in the target table, else -1.
  int FindTargetGroupSlot(SGroup* g) const;
  // The first empty entry of the target table (grown by 8 when full).
  int FindTargetOpenSlot();
  // Takes this group out of its source's target table and drops the link.
  void DropSourceLink();
  // What the group forwards to its protocol manager; a group without one
  // answers as a group with nothing queued.
  // The unsent queue takes protocol.
  virtual void SaveUnsentProtocol(SVProtocol* protocol);
  // Sends the unsent protocols to the group leader; how many.
  virtual int SendUnsentToGL();
  virtual Boolean HaveUnreadyFailures();
  virtual SVProtocol* GetNextProtocol();
  virtual void ExecuteThisProtocol(SVProtocol* protocol);
  virtual void ExecuteCurrent();
  virtual Boolean JoinIsReady();
  // Refuses the subscriptions still waiting (the protocol manager's).
  virtual void RejectUnsentSubscriptions();
  // Reads and handles the incoming queue (the future queue when future);
  // how many messages.
  virtual int ReadQueuedMessages(Boolean future);
  // Broadcasts the group's information to the count nodes that asked.
  virtual void BroadcastGroupInfo(int count);
  // Joins of providers on node cancelled by the protocol manager; sets
  // voteOwed when the node owed a vote to one of them.
  virtual int CancelNodeJoins(NodeNum node, Boolean* voteOwed);
  // What the protocol manager knows of joins: one executes; how many wait.
  virtual Boolean JoinIsExecuting();
  virtual int PendingJoins(Boolean gl);
  // The attributes' print after a latch line at TRACE_DEBUG3.
  void TraceLatch(const char* text);
  // A send needs the message's container and the group's meta-group; a
  // line at TRACE_ERROR when one is missing.
  Boolean CanSend(SDaemonMessage* message);
  // The name is one of the name server's meta-groups.
  Boolean IsReservedName() const;
  // Steps the membership groups (host and adapter membership) share.
  // A subscription to a group that is Not Inserted (it inserts itself
  // first), Insert Pending or Needs Priming is kept until the group is
  // ready: TRUE then.
  Boolean KeepSubscriptionUntilReady(SVProtocol* subscription);
  // A client's join: error 8, queued, refused when it runs.
  void RefuseClientJoin(SJoinProtocol* join);
  // "Routine <cls>::<operation> should never be called." as a failed
  // assertion.
  static void NeverCalledIn(const char* cls, const char* operation);
  void SetFlag(uint32_t flag) { state |= flag; }
  void ClearFlag(uint32_t flag) { state &= ~flag; }
  Boolean Has(uint32_t flag) const { return (state & flag) != 0 ? TRUE : FALSE; }
  NodeNum OwnNode() const;

  uint32_t state = kNoStateSet;
  Boolean weAreGL = FALSE;
  Boolean glByFailure = FALSE;
  int primingRequests = 0;
  int creationType = 2;
  SGroupAttributes* attributes = nullptr;
  SGroupName* groupName = nullptr;
  SProtocolToken protocolToken{SequenceNum(1), 1};
  SStateValue* stateValue = nullptr;
  // A value handed over while the group had no providers (kept for the
  // caller's notices until the next store).
  SStateValue* refusedStateValue = nullptr;
  int providerCapacity = 0;
  SProvider** providers = nullptr;
  int localProviderCapacity = 0;
  SProvider** localProviders = nullptr;
  int subscriberCapacity = 0;
  // Subscribers are members of the subscriber kind.
  SVSuppMember** subscribers = nullptr;
  MGGroup* metaGroup = nullptr;
  Boolean sourceRequired = FALSE;
  Boolean sourceEstablished = FALSE;
  SGroup* sourceGroup = nullptr;
  int targetCount = 0;
  int targetCapacity = 0;
  SGroup** targets = nullptr;
  SProtocolMgr* protocolMgr = nullptr;
  SDelayedProtocol* delayedProtocol = nullptr;
  SNodeTable* nodeTable = nullptr;
  SProvider* specialProvider = nullptr;
  int delayedJoins = 0;
  int providerCount = 0;
  int localProviderCount = 0;
  int subscriberCount = 0;
  int containersReceived = 0;
  int queuedMessages = 0;
  int futureQueued = 0;
  int futureCumulative = 0;
  // The incoming and future daemon message queues (SDaemonMessage keeps
  // them).
  friend class SDaemonMessage;
  SDaemonMessage* messageQueueHead = nullptr;
  SDaemonMessage* messageQueueTail = nullptr;
  SDaemonMessage* futureQueueHead = nullptr;
  SDaemonMessage* futureQueueTail = nullptr;
  int protocolsReceived = 0;
  int droppedTotal = 0;
  int droppedDaemonMsg = 0;
  int droppedProtMgr = 0;
  // The queued SDelayedJoinProtocol jobs, deleted with the group.
  std::deque<SDelayedJoinProtocol*> delayedJoinJobs_;
  friend class SDelayedJoinProtocol;
  bool initialised_ = false;

  static inline int groupCount = 0;
};

TraceStream& operator<<(TraceStream& ts, SGroup& group);
