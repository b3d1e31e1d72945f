// SProtocolMgr: the per-group protocol manager through which every change of
// a process group passes.  It keeps the group's waiting protocols in queues
// by kind, chooses on the group leader (GL) the protocol that runs next,
// lets one protocol at a time run, ships the proposals of a daemon that is
// not the GL to the GL and holds them until the GL's broadcast answers
// them, and refuses a state change, provider message, expel or leave that
// cannot wait (delayed error GVK_COLLIDE).
//
// SProtocolMgrHostMbr serves the host-membership group, whose daemons run
// its joins and failures without a GL: it batches consecutive joins and
// consecutive failures of its unsent queue and runs them in order.
//
// Ownership: the manager owns every protocol in its queues and slots and
// destroys the ones it drops; its destructor destroys all that remain.  It
// does not own its group.  A protocol displaced by SetExecutingProtocol is
// destroyed.
//
// Failures are logged and the work goes on; nothing throws.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SProtocolQueue.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SFailureProtocol;
class SGroup;
class SJoinProtocol;
class SProtocol;
class SProvider;
class SProviderId;
class SProtocolToken;
class SVProtocol;

class SProtocolMgr : public SuppCounted<SProtocolMgr> {
 public:
  // The counters, in order.
  enum ECounter : int32_t {
    kTotalExecuted,
    kTotalApproved,
    kTotalRejected,
    kFailureExecuted,
    kFailureApproved,
    kFailureRejected,
    kFailureExplicit,
    kFailureImplicit,
    kJoinExecuted,
    kJoinApproved,
    kJoinRejected,
    kExpelExecuted,
    kExpelApproved,
    kExpelRejected,
    kLeaveExecuted,
    kLeaveApproved,
    kLeaveRejected,
    kStateExecuted,
    kStateApproved,
    kStateRejected,
    kPBMExecuted,
    kPBMApproved,
    kPBMRejected,
    kReflectionExecuted,
    kReflectionApproved,
    kReflectionRejected,
    kSubscriptionExecuted,
    kSubscriptionApproved,
    kSubscriptionRejected,
    kAnnouncementExecuted,
    kAnnouncementApproved,
    kAnnouncementRejected,
    kCounterCount
  };

  // A manager for group; every queue starts with slotIncrement slots and
  // grows by as many (0 means 32).
  SProtocolMgr(SGroup* group, int slotIncrement);
  virtual ~SProtocolMgr();
  SProtocolMgr(const SProtocolMgr&) = delete;
  SProtocolMgr& operator=(const SProtocolMgr&) = delete;

  // ---- Saving ----
  // Replaces the pending source-state reflection (the old one is destroyed).
  virtual void SaveReflectionProtocol(SVProtocol* reflection);
  // Appends a subscription or an announcement to its queue.
  virtual void SaveSubscribeProtocol(SVProtocol* subscription);
  virtual void SaveAnnouncementProtocol(SVProtocol* announcement);
  // Fills the transient slot; when it is taken the protocol is refused with
  // error 6 (its proposer gets GVK_COLLIDE) and destroyed.
  virtual void SaveTransientProtocol(SVProtocol* protocol);
  // Appends to the unsent queue, state Unsubmitted.
  virtual void SaveUnsentProtocol(SVProtocol* protocol);
  // Appends to the sent queue, state Submitted.
  virtual void SaveSentProtocol(SVProtocol* protocol);

  // ---- Running ----
  // The protocol that is to run next, removed from the manager; null when
  // none waits.  Refuses a waiting transient protocol that a failure, join
  // or reflection would overtake.
  virtual SVProtocol* GetNextProtocol();
  // Validates, stamps with the group's token, makes executing and starts
  // protocol (the manager takes it); an invalid one is refused and destroyed.
  virtual void ExecuteThisProtocol(SVProtocol* protocol);
  // Makes a protocol built from the GL's broadcast the executing one; a
  // protocol executing until then is destroyed.
  virtual void SetExecutingProtocol(SVProtocol* protocol);
  // Runs the executing protocol on; clears it once completed.
  virtual void ExecuteCurrent();
  // Ships the unsent protocols (and, after a GL change, the sent ones
  // again); the number shipped.
  virtual int SendToGL();
  // Disowns and destroys the executing protocol.
  virtual void ClearExecutingProtocol();
  // In a group that requires a source group: the oldest queued failure
  // still waits for its source (else the group stops awaiting it).
  virtual Boolean HaveUnreadyFailures();
  // Joins are queued and no failure is.
  virtual Boolean JoinIsReady();
  // Joins waiting: the join queue on the GL, sent joins elsewhere.
  virtual int NumberOfPendingJoins(Boolean gl);
  virtual Boolean ExecutingProtocolIsThisType(int protType);
  virtual void ClearReflectionProtocol();
  virtual SVProtocol* GetExecutingProtocol() { return executingProtocol; }
  virtual void FulfillWaitingSubscribers(Boolean execute);
  // For a group that will not be inserted: each unsent subscription runs
  // (answering its subscriber) and is destroyed, each unsent join goes to
  // the group's delayed joins, anything else is logged and destroyed.
  virtual void RejectUnsentSubscriptions();
  virtual Boolean ReincarnatedProviderSeen() { return reincarnatedProviderSeen; }

  // ---- Matching, collisions and cancelling ----
  // The sent protocol of kind proposed by pId, taken out of the sent queue
  // (the others stay, in order); null when none.
  virtual SVProtocol* FindSentProtocol(SProviderId* pId, int kind);
  // FindSentProtocol, then disowns and destroys it; its proposer, or null.
  virtual SProvider* ClearSentProtocol(SProviderId* pId, int kind);
  // Matches the GL's broadcast (inError FALSE) or refusal (TRUE, with
  // errCode: the proposer gets its delayed error) with the local proposal,
  // which leaves the sent queue and is destroyed.  The proposer; without a
  // local proposal, in implicit failure mode the group's provider of that
  // id; else null (a join's marks a reincarnated provider as seen).
  virtual SProvider* FindLocalProtocol(SProviderId* pId, int kind, Boolean inError, int errCode);
  // Matches a failure broadcast with the local failure (destroyed) and
  // gives the failed provider; null when the group does not know it.
  virtual SProvider* FindLocalFailureProtocol(SProviderId* pId, int reason, int kind);
  // A protocol with token starts: every sent protocol that can collide and
  // carries another token is refused with GVK_COLLIDE (error 4) and
  // destroyed.  How many.
  virtual int TransientProtocolCollisions(const SProtocolToken& token);
  // The unsent protocol of kind proposed by pId.  flags: 1 destroy it
  // (null); else 4 return it, 8 also file it as sent, and unless 2 put it
  // back into the unsent queue.  Null when none.
  virtual SVProtocol* FindAndClearUnsentProtocol(SProviderId* pId, int kind, int flags);
  // Takes pId out of the first queued join that has it.  A join left
  // without joiners leaves the queue (flag 1: destroyed; flag 4: returned);
  // a batch keeps the others and, with flag 4, a new join of pId alone is
  // returned.  Null when no queued join has pId.
  virtual SJoinProtocol* CancelJoinProtocol(SProviderId* pId, int flags);
  // The same for failures (the unsent queue, then with alsoQueued the
  // failure queue); a split-off failure gets reason.
  virtual SVProtocol* CancelFailureProtocol(SProviderId* pId, int flags, Boolean alsoQueued,
                                            int reason);
  // The joiners of node in the executing join are told (why 0 is 64: node
  // failed; 32: source providers gone), which clears *needVote; with gl and
  // cancelQueued they leave the queued and unsent joins.  1 when the
  // executing join lost a joiner, else 0.
  virtual int CancelNodeJoins(NodeNum node, Boolean gl, Boolean* needVote, Boolean cancelQueued,
                              int why);
  // Drops the queued announcements about pId (those pId proposed are
  // destroyed).
  virtual void CancelAnnouncementProtocols(SProviderId* pId);
  // Empties the transient slot when provider proposed its protocol.
  virtual void ClearProvidersTransientProtocol(SProvider* provider);
  // The executing join's joiner with id pId, or null.
  virtual SProvider* FailedProvidersJoinIsRunning(SProviderId* pId);

  // ---- Printing ----
  virtual TraceStream& WriteCounters(TraceStream& ts);
  virtual TraceStream& WriteSummary(TraceStream& ts);
  // The summary at level; the stream's level is restored.
  virtual TraceStream& TraceSummary(TraceStream& ts, TraceLevel level);

  // ---- Queues ----
  // Queues a join, batching it into a queued join when the group batches
  // joins (the merged join is disowned and destroyed); the join count.
  virtual int AddProtocol(SJoinProtocol* join);
  // Queues a failure; when the group batches leaves, every queued failure
  // and the new one fold into one (the one with more entries takes the
  // other, the queued one on a tie; the other is disowned and destroyed)
  // and the group leaves its implicit-rejection mode.  The failure count.
  virtual int AddProtocol(SFailureProtocol* failure);
  // Plain append to queue, expanding it when it became full; its count.
  virtual int AddProtocol(SVProtocol* protocol, const char* queueName, SProtocolQueue& queue);
  // Files protocol by kind (GL) or sends it to the GL and holds it.
  virtual void ShipTheProtocol(SVProtocol* protocol);
  // The oldest of queue, taken (or only peeked at); null when empty.
  virtual SVProtocol* NextProtocol(SProtocolQueue& queue);
  virtual SVProtocol* QueryProtocol(SProtocolQueue& queue);
  // Grows queue by the slot increment, keeping the order.
  virtual void ExpandProtocolQueue(const char* queueName, SProtocolQueue& queue);
  // Disowns and destroys every protocol of queue; how many.
  virtual int DeleteProtocols(SProtocolQueue& queue);
  virtual TraceStream& WriteQueue(TraceStream& ts, const char* title, SProtocolQueue& queue);

  // Adds one to a counter (the protocols count their own outcomes).
  void Count(ECounter counter) { ++counters[counter]; }
  // One executed protocol in all and of its kind (first: the kind's
  // executed counter, followed by its approved and rejected ones), approved
  // or rejected.
  void CountOutcome(ECounter first, Boolean approved) {
    Count(kTotalExecuted);
    Count(approved ? kTotalApproved : kTotalRejected);
    Count(first);
    Count(static_cast<ECounter>(first + (approved ? 1 : 2)));
  }
  int Counter(ECounter counter) const { return counters[counter]; }
  int SlotIncrement() const { return slotIncrement; }
  SGroup* Group() const { return group; }
  SVProtocol* TransientProtocol() const { return transientProtocol; }
  SVProtocol* PendingReflection() const { return reflectionProtocol; }

  SProtocolQueue& UnsentQueue() { return unsentQueue; }
  SProtocolQueue& SentQueue() { return sentQueue; }
  SProtocolQueue& FailureQueue() { return failureQueue; }
  SProtocolQueue& JoinQueue() { return joinQueue; }
  SProtocolQueue& SubscribeQueue() { return subscribeQueue; }
  SProtocolQueue& AnnouncementQueue() { return announcementQueue; }

 protected:
  // Takes the first protocol of kind proposed by pId out of queue; every
  // other one goes back through save, in its order.  Null when none.
  SVProtocol* TakeProposed(SProtocolQueue& queue, void (SProtocolMgr::*save)(SVProtocol*),
                           SProviderId* pId, int kind);
  // Disowns protocol and destroys it.
  static void DisownAndDestroy(SVProtocol* protocol);
  // Refuses protocol with error 6 (GVK_COLLIDE), counts it dropped and
  // destroys it.
  void RefuseColliding(SVProtocol* protocol);
  // Ships protocol when valid (counting it in shipped), else refuses and
  // destroys it.
  void ShipOrRefuse(SVProtocol* protocol, int& shipped);
  // Logs wrongState with the summary and the protocol unless protocol is in
  // expectedState.
  void ReportWrongState(SVProtocol* protocol, int expectedState, const char* wrongState);
  // Takes count protocols of queue and ships or refuses each.
  void ShipQueued(SProtocolQueue& queue, int count, int expectedState, const char* wrongState,
                  int& shipped);
  // Logs text, the summary and protocol, and destroys protocol.
  void RejectOther(SVProtocol* protocol, const char* text);
  // Clears the executing protocol and ends the group's protocol when it
  // has completed.
  void EndIfCompleted();

  SGroup* group;
  Boolean reincarnatedProviderSeen = FALSE;
  int32_t slotIncrement;
  SProtocolQueue unsentQueue;
  SProtocolQueue sentQueue;
  SProtocolQueue failureQueue;
  SProtocolQueue joinQueue;
  SProtocolQueue subscribeQueue;
  SProtocolQueue announcementQueue;
  SVProtocol* reflectionProtocol = nullptr;
  SVProtocol* executingProtocol = nullptr;
  SVProtocol* transientProtocol = nullptr;
  int32_t counters[kCounterCount] = {};
};

class SProtocolMgrHostMbr : public SProtocolMgr {
 public:
  // The host-membership group's manager (slot increment 128).
  explicit SProtocolMgrHostMbr(SGroup* group);
  ~SProtocolMgrHostMbr() override = default;

  // The oldest runnable protocol (sent queue); null when none.
  SVProtocol* GetNextProtocol() override;
  // Turns the unsent queue into runnable protocols, consecutive joins and
  // consecutive failures each folded into one; how many.
  int SendToGL() override;
  // Each waiting subscription of the subscribe queue runs and is
  // destroyed; anything else there is logged and destroyed.
  void RejectUnsentSubscriptions() override;
};
