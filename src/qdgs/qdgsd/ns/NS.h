// NS: the daemon's name server object, its view of its domain of daemons:
// whether a name server is known and which daemon it is (domainId), where
// the daemon stands in the election (nsState), which nodes topology
// services reports up, the name server's own meta-group "ZtheNameServerXY"
// (NsMGGroup, whose members are the daemons of the domain), the grovel
// group " theGROVELgroup", the protocol that runs, the election's one-shot
// timers (NsTimer) and the requests that wait for a name server (NsRequestQ).
//
// Also here: the calls that the meta-group layer makes on every daemon
// (Lookup, Update, Delete) and the name server's answers to them (fLookup,
// fUpdate, fDelete against the group table of NsAnchor.h), and the job that
// hands a local lookup answer to the meta-group layer
// (NsLookupResponseCallBack).
//
// One object per process (TheNameServer()); tests may build their own.
// Init is called once by the daemon's start-up after the node number is
// known.  Every operation runs on the daemon's main thread; nothing is
// locked and nothing blocks: waits are delayed jobs of the dispatcher.
// Results are small integers (0 done) as each call states.
#pragma once

#include <cstdint>

#include "Containers.h"
#include "DelayedJob.h"
#include "Identifiers.h"
#include "MGGroup.h"
#include "NodeList.h"
#include "TimeClass.h"
#include "TraceStream.h"
#include "UpperLayers.h"

class NS;
class NsTimer;
class MGNodeInfo;

// The name server's meta-group: members in status kPresumedDown or
// kPotatoe stay in the member list but are invisible through the group's
// virtual operations (the broadcast service, the meta-group layer).
class NsMGGroup : public MGGroup {
 public:
  explicit NsMGGroup(const char* name) : MGGroup(name) {}
  // The first member in joining order that is kUp or kUnDown, or null.
  MGNodeInfo* GL() override;
  MGNodeInfo* initIteration() override;
  MGNodeInfo* iterateNext() override;
  void endIteration() override;
  ~NsMGGroup() override = default;

 private:
  MGNodeInfo* SkipHidden(MGNodeInfo* m);
};

// A request element of the request queue: a delete (and, derived, an
// update) for a group, sent once a name server is known.
class NsDeleteRQE {
 public:
  NsDeleteRQE(const char* name, const GroupId& token) : name(name), token(token) {}
  virtual ~NsDeleteRQE();
  NsDeleteRQE(const NsDeleteRQE&) = delete;
  NsDeleteRQE& operator=(const NsDeleteRQE&) = delete;
  // Sends the request through ns and destroys the element.
  virtual void Send(NS& ns);
  virtual void print(TraceStream& ts) const;

  qdgs_String name;
  GroupId token;
};

class NsUpdateRQE : public NsDeleteRQE {
 public:
  NsUpdateRQE(const char* name, const GroupId& token, SequenceNum seq)
      : NsDeleteRQE(name, token), seqNum(seq) {}
  ~NsUpdateRQE() override;
  void Send(NS& ns) override;
  void print(TraceStream& ts) const override;

  SequenceNum seqNum;
};

// FIFO of request elements; owns those still queued (dropped unsent when
// the queue goes).
class NsRequestQ {
 public:
  NsRequestQ() = default;
  virtual ~NsRequestQ();
  NsRequestQ(const NsRequestQ&) = delete;
  NsRequestQ& operator=(const NsRequestQ&) = delete;
  void Enqueue(NsDeleteRQE* element);
  // The oldest element, taken out (null when empty).
  NsDeleteRQE* Dequeue();
  bool IsEmpty() const { return queue_.numberOfElements() == 0; }
  int32_t Count() const { return queue_.numberOfElements(); }

 private:
  EqualitySequence queue_;
};

// A one-shot timer of the election; at most one per kind, held in the
// owner's slot of its kind from construction to destruction.
class NsTimer : public DelayedJob {
 public:
  enum ENsTimer : int32_t {
    kGrovel = 0,
    kInserting = 1,
    kCoronation = 2,
    kProclaim = 3,
    kDie = 4,
    kUncertain = 5,
    kPendingInsert = 6,
  };
  static constexpr int kKinds = 7;

  NsTimer(NS& owner, ENsTimer kind, uint32_t seconds, uint32_t microseconds);
  ~NsTimer() override;
  void main() override;
  void print(TraceStream& ts) const override;
  ENsTimer kind() const { return kind_; }

 private:
  NS& owner_;
  ENsTimer kind_;
};
TraceStream& operator<<(TraceStream& ts, NsTimer::ENsTimer kind);

// A lookup answer for a meta-group, handed to the meta-group layer on the
// dispatcher's next pass.  The group's layer.lookupResponse points to the
// pending answer: the group's reset or destruction deletes (cancels) it, so
// it never calls back for a group that is gone.  A newer answer for the same
// group replaces an older one that has not run yet.
class NsLookupResponseCallBack : public DelayedJob {
 public:
  NsLookupResponseCallBack(MGGroup* group, NodeNum gl, bool success);
  ~NsLookupResponseCallBack() override;
  void main() override;
  void print(TraceStream& ts) const override;

  MGGroup* group() const { return group_; }
  NodeNum gl() const { return gl_; }
  bool success() const { return rc_; }

 private:
  MGGroup* group_;
  NodeNum gl_;
  bool rc_;
};

// The name server's states.  Every change goes through NS::ChangeState
// (old, new), which runs the old state's exit (Leave in NsElection.cpp) and
// then the new state's entry (Enter there), traced as "Leaving  nsState" and
// "Entering nsState".
//
// Transitions (from, event, to, the function that makes it):
//   (start)            NS::Init                                  Uncertain      NS::Init
//   Uncertain          entry: this node is the lowest up node    Ascend         Enter (NsElection.cpp)
//   Uncertain          entry: another node is lower              Grovel         Enter
//   Grovel             a proclaim or "my leader is" answer       PendingInsert  NsHandleProclaim, NsHandleMyLeaderIs
//   Grovel             the lowest up node changed                Uncertain      NS::PMEvent
//   Ascend             a lower node proclaims                    PendingInsert  NsHandleProclaim
//   Ascend             the lowest up node changed                Uncertain      AscendEvent (NsNodeEvents.cpp)
//   Ascend             coronation timer ends, none lower         Ascending      NS::TryCoronation
//   Ascending          the name server group's broadcast sent    BecomeNS       NS::Sent
//   Ascending          insert aborted and acknowledged           PendingInsert or Uncertain  InsertAbortAcked
//   PendingInsert      the name server's insert phase 1          Inserting      MemberRecord (NsMsg.cpp)
//   PendingInsert      pending-insert timer, or a node event     Uncertain      NS::TimerPopped, NS::PMEvent
//   Inserting          the insert's commit                       Certain        HandleInsertCommit (NsMsg.cpp)
//   Inserting          another proclaim                          PendingInsert  NsHandleProclaim
//   Inserting          inserting timer, or the protocol aborted  Uncertain      InsertingPopped, NsHandleAbort
//   Inserting, Certain the name server died                      RecoverUncertain  NS::PMEvent
//   (any)              a grovel that outranks this node          Uncertain      NsHandleGrovel
//   RecoverUncertain   entry: no crown prince left               Uncertain      EnterRecoverUncertain
//   RecoverUncertain   entry: this node is the crown prince      RecoverAscend  EnterRecoverUncertain
//   RecoverUncertain   entry: another node is crown prince       Kowtow         EnterRecoverUncertain
//   RecoverAscend      recovery timer ends and pbs recovered     RecoverAscending  NS::TryRecoveryCoronation
//   RecoverAscend      a lower crown prince appears              Kowtow         RecoverAscendEvent
//   RecoverAscending   take-over phase 1 acknowledged            BecomeNS       NS::TakeOverPhase1Acked
//   RecoverAscending   take-over aborted and acknowledged        RecoverUncertain  TakeOverAbortAcked
//   Kowtow             the crown prince's take-over phase 1      TakeOver       NsHandleTakeOverPhase1
//   Kowtow             the crown prince proved alive (Velk)      Inserting or Certain  NS::NodeIsVelk
//   Kowtow             the crown prince died or is a Potatoe     RecoverUncertain  KowtowEvent, NS::NodeIsaPotatoe
//   TakeOver           take-over phase 2 (commit)                Certain        NsHandleTakeOverPhase2
//   TakeOver           phase 2 refused, or take-over aborted     RecoverUncertain  NsHandleTakeOverPhase2, NS::AbortTakeOver
class NS : public NameServerSeam {
 public:
  enum ENsState : int32_t {
    kUncertain = 0,
    kGrovel = 1,
    kAscend = 2,
    kPendingInsert = 3,
    kInserting = 4,
    kAscending = 5,
    kCertain = 6,
    kBecomeNS = 7,
    kRecoverUncertain = 8,
    kKowtow = 9,
    kTakeOver = 10,
    kRecoverAscend = 11,
    kRecoverAscending = 12,
  };
  enum ENsProtocol : int32_t {
    kNoProtocol = 0,
    kInsertProtocol = 1,
    kDeleteProtocol = 2,
    kDieProtocol = 3,
    kTakeOverProtocol = 4,
  };
  enum ENsBroadcast : int32_t {
    kNoBcast = 0,
    kInsertPhase1Bcast = 1,
    kCommitBcast = 2,
    kAbortBcast = 3,
    kDeleteBcast = 4,
    kDieBcast = 5,
    kTakeOverPhase1Bcast = 6,
    kTakeOverPhase2Bcast = 7,
    kTakeOverCommitBcast = 8,
  };

  static constexpr const char* kNameServerGroupName = "ZtheNameServerXY";
  static constexpr const char* kGrovelGroupName = " theGROVELgroup";
  // The GL of a local answer that failed.
  static constexpr NodeNum kNoLocalGL = 30000;

  NS();
  // Destroys the request queue (and cancels the object's pending timers).
  ~NS() override;
  NS(const NS&) = delete;
  NS& operator=(const NS&) = delete;

  // Starts the name server: both meta-groups, the broadcast service, the
  // first election state and its 300 s uncertain timer.
  void Init();

  // Topology client (NameServerSeam).
  void SetNumberOfConfiguredNodes(int n) override;
  // Keeps thePMNodeList and lnn in step with the event and reacts to it in
  // every election state; a new node group that disagrees with
  // thePMNodeList becomes the joins and deaths that mend it.  0.
  int PMEvent(const PMNodeList& nodes, EPMEvent kind) override;

  NodeNum LowestUpNode();
  // The only way nsState moves: the exit actions of oldState, then the
  // entry actions of newState.
  void ChangeState(ENsState oldState, ENsState newState);
  void StateChange(bool enter, ENsState oldState, ENsState newState);
  static bool IsSettled(ENsState s) { return s == kCertain || s == kBecomeNS; }
  static bool IsRecovering(ENsState s) { return s >= kRecoverUncertain && s <= kRecoverAscending; }
  bool WeAreTheNS() const;
  NodeNum NSNode() const { return domainId.nodeNumber; }
  // Members of nsGroup in every status.
  int DomainSize();
  // Sends and destroys every queued request, oldest first, then has the
  // meta-group layer ask its outstanding lookups again.
  void SendQueuedRequests();
  // A timer of the object popped.
  void TimerPopped(NsTimer* timer);

  // The meta-group layer's calls.  Lookup: 0 asked or answered, 1 no name
  // server (nothing sent), -1 bad input.  Update and Delete: 0, or the
  // name server's own result when this daemon is the name server.
  int Lookup(MGGroup* group, ELookup type);
  int Update(MGGroup* group);
  int Delete(MGGroup* group);
  int SendUpdate(const char* name, const GroupId& token, SequenceNum seq);
  int SendDelete(const char* name, const GroupId& token);

  // On the name server, against the group table.  fLookup: 0 answered, 1
  // queued, 2 subscriber lookup of an unknown group (or no token left).
  // fUpdate: 0 done, -1 new GL not a member, 1 no such group.  fDelete: 0
  // done, 1 no such group.
  int fLookup(const char* name, NodeNum node, ELookup type, NodeNum& gl, GroupId& token);
  int fUpdate(const char* name, const GroupId& token, NodeNum newGL, SequenceNum seq);
  int fDelete(const char* name, const GroupId& token, NodeNum node);

  // The meta-group layer's callbacks for the broadcasts of nsGroup: one
  // went out (Sent), every member acknowledged it (Acked), a member refused
  // it (Nacked), and the broadcast service finished the recovery of nsGroup
  // (Recovered).
  void Sent();
  void Acked();
  void Nacked();
  void Recovered();
  // The broadcast service's verdicts on a member of nsGroup that it was
  // probing: alive (NodeIsVelk) or alive but unable to take part
  // (NodeIsaPotatoe).  The group argument is not used.
  void NodeIsVelk(MGGroup* group, MGNodeInfo* member);
  void NodeIsaPotatoe(MGGroup* group, MGNodeInfo* member);

  // The coronation checks of kAscend and kRecoverAscend: crown this daemon
  // when the coronation time is over and every up node grovelled (kAscend),
  // or when the broadcast service also finished the recovery of nsGroup
  // (kRecoverAscend).
  void TryCoronation();
  void TryRecoveryCoronation();
  // Creates the timer of the kind with the delay, or moves the existing one
  // to the delay from now; CancelTimer deletes it when it exists.
  void SetTimer(NsTimer::ENsTimer kind, uint32_t seconds, uint32_t microseconds = 0);
  void CancelTimer(NsTimer::ENsTimer kind);

  // The protocols: starts the next one when none runs (die, then delete,
  // then insert); take-over phase 1 ('T', flag 5); the abort of the
  // outstanding insert or take-over phase 1 ('A', flag 4).
  void StartNextProtocol();
  void StartTakeOverPhase1();
  // The member statuses of a recovery: presumed down (the broadcast
  // service stops waiting for it), undown (it came back and is probed until
  // it answers); the crown prince, the first member in list order that is
  // up in thePMNodeList and kUp or kPresumedDown (none: theCP null).
  void PresumeDown(MGNodeInfo* member);
  void UnDown(MGNodeInfo* member);
  void ChooseCP();
  // One line at the level saying what an unsettled daemon waits for
  // (nothing in kUncertain, kCertain, kBecomeNS, kRecoverUncertain).
  void ReportWaiting(int level);
  // Ends a take-over attempt that this daemon followed: its phase 1 leaves
  // the stream, the member (if any) is presumed down, the old domain id is
  // restored, and the daemon returns to kRecoverUncertain.
  void AbortTakeOver(MGNodeInfo* member);
  void NodeFailedDuringTakeOver(MGNodeInfo* member, bool keepMember);
  void SendAbort(ENsBroadcast broadcast);

  // ---- Insert, delete and die protocols; node events ----
  // The die protocol's broadcast ('X', flag 4) and the end of a take-over
  // ('C', flag 3; Sent then completes the take-over).
  void SendDieDomainDie();
  void SendTakeOverCommit();
  // Steps of the take-over that the protocols' callbacks run: every member
  // acknowledged take-over phase 1; the dump-state reports are counted
  // (sends the commit once all are in); the state report.
  void TakeOverPhase1Acked();
  void DumpStateMessages();
  void Dump();
  // The container of the running insert phase 1 with one reference held by
  // the name server until the next protocol starts; null when none.
  PBContainer* theInsertP1Message = nullptr;
  // ---- end of the protocols' block ----
  // ---- Take-over (crown prince and new name server) ----
  // Phase 2: the delete broadcast of the deletion list, kind 9.
  void StartTakeOverPhase2();
  // ---- Status report ----
  // DumpToQueryString writes the state report (Dump) and also copies it
  // into the query string.
  void DumpToQueryString();
  // Appends the daemon's part of the status report to the NUL-terminated
  // text in buffer (capacity bytes), growing it with qdpl_realloc as needed;
  // on a failed allocation the buffer keeps the text before the failing
  // piece (and the product log says why).
  void Display(char*& buffer, int& capacity);

  NsTimer*& TimerSlot(NsTimer::ENsTimer kind) { return timers_[kind]; }
  NsTimer* Timer(NsTimer::ENsTimer kind) const { return timers_[kind]; }
  NsRequestQ& RequestQueue() { return requestQ_; }

  NodeId domainId{0, SequenceNum()};
  bool noNS = true;
  TimeClass processStartTime;
  ENsState nsState = kUncertain;
  bool coronationTimerPopped = false;
  bool gotProclaimWhileAscending = false;
  bool pendingInsertTimerPopped = false;
  bool grovelHastened = false;
  bool insertingTimerPopped = false;
  NsMGGroup* nsGroup = nullptr;
  MGGroup* grovelGroup = nullptr;
  NodeId pendingNS{0, SequenceNum()};
  int32_t pendingDomainSize = 0;
  uint32_t grovelCount = 0;
  SequenceNum pendingSeqNum;
  PMNodeList* theGrovelQ = nullptr;
  PMNodeList thePMNodeList{kMAX_NODES};
  NodeNum lnn = 0;
  uint16_t theNumberOfConfiguredNodes = 0;
  CodeLevel nsCodeLevel;  // kAshmere
  ENsProtocol protocolInProgress = kNoProtocol;
  ENsBroadcast outstandingBroadcast = kNoBcast;
  bool dieDomainDie = false;
  bool inRecovery = false;
  bool pbsHasRecovered = false;
  bool gotTakeOverPhase2Ack = false;
  bool insertInterrupted = false;
  bool unsure = false;
  bool singleNodeEvent = false;
  int32_t dumpStateMessagesNeeded = 0;
  int32_t dumpStateMessagesGotten = 0;
  int32_t unDownNodeCount = 0;
  MGNodeInfo* theCP = nullptr;
  MGNodeInfo* theOldNS = nullptr;
  NodeId previousDomainId{0, SequenceNum()};
  TimeClass hbConnectTime;
  TimeClass firstCertaintyTime;
  bool firstCertaintyTimeSet = false;
  TimeClass epochStartTime;

 private:
  void ReportNotFound(const char* name, const GroupId& token);
  int EnqueueRequest(MGGroup* group, NsDeleteRQE* element);

  NsRequestQ requestQ_;
  NsTimer* timers_[NsTimer::kKinds] = {};
};

// The process's name server object (made on first use).
NS& TheNameServer();

TraceStream& operator<<(TraceStream& ts, NS::ENsState s);
TraceStream& operator<<(TraceStream& ts, NS::ENsProtocol p);
TraceStream& operator<<(TraceStream& ts, NS::ENsBroadcast b);

// The TRACE_ERROR line of a name-server step that this daemon does not run.
void NsNotRunHere(const char* call, NS::ENsState state);
