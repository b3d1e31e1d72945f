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
// Errors and inconsistencies are logged and the operation goes on; nothing
// is thrown.  Threads: the daemon's main thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <deque>

#include "DelayedJob.h"
#include "Identifiers.h"
#include "MGGroupUser.h"
#include "SProtocolToken.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class MGGroup;
class SGroup;
class SGroupAttributes;
class SGroupName;
class SNodeTable;
class SProtocolMgr;
class SProvider;
class SStateValue;
class SSubscriber;

// The group's state word: insertion flags in bits 0-7, activity flags in
// bits 8-15.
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

class SGroup : public MGGroupUser, public SuppCounted<SGroup> {
 public:
  // Derived-class construction (the membership groups): attributes and name
  // are copied; makes no protocol manager and does not insert.
  SGroup(SGroupAttributes* attrs, SGroupName* name, Boolean weAreGL);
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
  virtual void ExecutePendingProtocols();
  virtual void StartingProtocol();
  virtual void EndedProtocol();
  // Queues one SDelayedProtocol unless one is pending already.
  virtual void EstablishDelayedProtocol(int seconds);
  // Forgets the pending job; with cancel also deletes it.
  virtual void ClearDelayedProtocol(Boolean cancel);
  SDelayedProtocol* PendingDelayedProtocol() const { return delayedProtocol; }

  // ---- Tokens, priming ----
  virtual Boolean TokenIsCurrent(const SProtocolToken& token);
  virtual Boolean TokenMatches(const SProtocolToken& token);
  virtual void SetProtocolToken(const SProtocolToken& token);
  const SProtocolToken& ProtocolToken() const { return protocolToken; }
  virtual int AddPrimingRequest();
  virtual int TakePrimingRequests();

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

  static int GroupCount() { return groupCount; }

  // ---- What the protocol manager reads and counts ----
  SGroupAttributes* GetAttributes() const { return attributes; }
  SProtocolMgr* GetProtocolMgr() const { return protocolMgr; }
  Boolean IsResendingRequests() const { return Has(kResendingRequests); }
  void ClearResendingRequests() { ClearFlag(kResendingRequests); }
  void CountProtocolReceived() { ++protocolsReceived; }
  // (The refusal itself counts the protocol in the total dropped.)
  void CountDroppedByProtocolMgr() { ++droppedProtMgr; }

 protected:
  // A group that is no group: for stand-ins of tests only (no tables, not
  // registered, never inserted).
  SGroup();

  // The three meta-group events queued until the next run.
  enum ECallbackKind : int32_t {
    kWeAreGroupLeaderMsg = 19,
    kMetaGroupInsertDoneMsg = 20,
    kMetaGroupDeleteMsg = 21,
  };
  struct QueuedCallback {
    ECallbackKind kind;
    NodeNum node;
  };
  // Handles the queued callbacks in order; how many.
  int ReadQueuedCallbacks();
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
  int providerCapacity = 0;
  SProvider** providers = nullptr;
  int localProviderCapacity = 0;
  SProvider** localProviders = nullptr;
  int subscriberCapacity = 0;
  SSubscriber** subscribers = nullptr;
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
  int protocolsReceived = 0;
  int droppedTotal = 0;
  int droppedDaemonMsg = 0;
  int droppedProtMgr = 0;
  std::deque<QueuedCallback> callbacks_;
  bool initialised_ = false;

  static inline int groupCount = 0;
};

TraceStream& operator<<(TraceStream& ts, SGroup& group);
