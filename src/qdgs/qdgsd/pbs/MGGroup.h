// MGGroup: this daemon's record of one meta-group (the daemons that serve
// one process group, the first live member its group leader), with its
// protocol flags (MGLayer) and the broadcast service's per-group state.
//
// Every MGGroup enters the global MGGroupList on construction (a duplicate
// name is refused by the list and the record stays outside it) and leaves
// it on destruction.  The rest of the daemon reaches the groups through the
// static operations below.  A record is deleted by release() when its
// reference count drops to 0, through its virtual destructor by the delete
// protocols, or all at once by deleteAll.
//
// Main thread only; nothing is locked; one iteration over all groups at a
// time.  Pending jobs found where none should be are deleted and reported
// to the product log (0x02350003 to 0x02350005).
#pragma once

#include <cstdint>

#include "DelayedJob.h"
#include "Identifiers.h"
#include "MGNodeIdList.h"
#include "MGNodeInfoList.h"
#include "PBMessageCache.h"
#include "TraceStream.h"

class MGGroupUser;
class PBContainer;
class PBRebroadcastTimer;
class PBPendingBroadcast;
class PBInactivityTimer;
class PBRetransmissionTimer;
class PBPendingType1;
class PBSolicitRecoverTimer;
class PBDriveMGRecovered;
class PBReRecoverTimer;
class PBRePingTimer;

// Called by every MGGroup's destructor, first: the broadcast service installs
// its teardown here, so that no timer, job or tracker of the service is left
// pointing at a destroyed group.  Null until the service is used.
extern void (*gMGGroupGoneHook)(MGGroup* group);

// The lookup type of a meta-group lookup.
enum ELookup : int32_t { kNoLookup = 0, kProvider = 1, kSubscriber = 2 };
TraceStream& operator<<(TraceStream& ts, ELookup lookup);

// A supplicant broadcast queued until the running protocol ends; holds a
// reference to its container.
struct DelayedSupplicantBroadcast {
  PBContainer* message;
  int32_t ackFlag;
  ~DelayedSupplicantBroadcast();
};

struct MGLayer {
  // The meta-group message kind (header byte 14); fixed on the wire.
  enum EMGMessageType : uint8_t {
    kInsertRequest = 0,
    kInsertBcastP1 = 1,
    kInsertCommit = 2,
    kInsertAbortMG = 3,
    kDeleteBcast = 4,
    kDeleteRequest = 5,
    kDeleteDone = 6,
    kGroupDumpMessage = 7,
    kIAmNotGL = 8,
    kTakeOverBcastP2 = 9,
  };

  MGLayer();
  ~MGLayer();
  MGLayer(const MGLayer&) = delete;
  MGLayer& operator=(const MGLayer&) = delete;
  // Back to the start of a group's life (see the flags' values there).
  void reset();
  // Deletes the pending lookup answer, if any.
  void CancelLookupResponse();

  uint32_t justCreated : 1;
  uint32_t inRecovery : 1;
  uint32_t deleteSubmitted : 1;
  uint32_t awaitingDeleteDone : 1;
  uint32_t outstandingLookup : 1;
  uint32_t resendLookupOnGLFailure : 1;
  uint32_t performLookupAfterDelete : 1;
  ELookup lastLookup = kNoLookup;
  DelayedSupplicantBroadcast* delayedSupplicantBroadcast = nullptr;
  uint16_t state = 0;
  DelayedJob* delayedDelete = nullptr;
  DelayedJob* restartJoinProtocol = nullptr;
  // The name server's pending lookup answer for the group; cancelled when
  // the group is reset or destroyed.
  DelayedJob* lookupResponse = nullptr;
  SequenceNum lastUpdateSeqNum;
};

// "MGLayer {\n  justCreated=1 ... \n}" without a line end.
TraceStream& operator<<(TraceStream& ts, const MGLayer& layer);

// A delayed job that acts on one group links itself here, so that the
// group can cancel it when it is reset or destroyed: a queued job is
// deleted, a job whose main is running is only made inert (its group
// pointer, groupField, becomes null).
struct MGGroupJobLink {
  DelayedJob* job = nullptr;
  MGGroup** groupField = nullptr;
  bool running = false;
  MGGroupJobLink* prev = nullptr;
  MGGroupJobLink* next = nullptr;
};

class MGGroup {
 public:
  explicit MGGroup(const char* groupName);
  virtual MGNodeInfo* GL();
  virtual MGNodeInfo* initIteration();
  virtual MGNodeInfo* iterateNext();
  virtual void endIteration();
  virtual ~MGGroup();
  MGGroup(const MGGroup&) = delete;
  MGGroup& operator=(const MGGroup&) = delete;

  // GL() is this node (node number only).
  bool iAmGL();
  void release();
  bool isNameServerGroup() const { return gid.groupNumber == 0; }

  static void deleteAll();
  static MGGroup* initGroupIteration();
  static MGGroup* iterateNextGroup();
  static void endGroupIteration();
  static MGGroup* locate(const char* name);
  static int numberOfGroups();
  // One TRACE_FYI line per group: "<gid> <name>:[ outstandingLookup <type>]"
  // and " <member>" for each member.
  static void dumpAll();

  // The job registry (see MGGroupJobLink).  cancelJobs spares the two jobs
  // the MGLayer owns (delayedDelete, restartJoinProtocol).
  void linkJob(MGGroupJobLink* link);
  void unlinkJob(MGGroupJobLink* link);
  void cancelJobs();
  int numberOfJobs() const;

  qdgs_String name;
  MGGroupUser* sGroup = nullptr;
  // Head of the job registry; declared before layer, whose destructor
  // deletes the two jobs it owns, which unlink themselves here.
  MGGroupJobLink* jobs_ = nullptr;
  MGLayer layer;
  NodeId domainId;
  GroupId gid;
  MGNodeInfoList nodeInfoList;
  int32_t refCount = 1;

  // The broadcast service's state of the group (set when it creates it).
  int32_t weAreTheGL = 0;
  int32_t groupIsInRecovery = 0;
  int32_t sentPending = 0;
  PBContainer* pendingBroadcast = nullptr;
  int32_t pendingAckCount = 0;
  int32_t blackBalled = 0;
  PBRebroadcastTimer* rebroadcastTimer = nullptr;
  PBPendingBroadcast* pendingBroadcastTracker = nullptr;
  int32_t ackType = 0;
  PBInactivityTimer* inactivityTimer = nullptr;
  PBContainer* pendingType1 = nullptr;
  PBRetransmissionTimer* retransmissionTimer = nullptr;
  PBPendingType1* pendingType1Tracker = nullptr;
  PBStickyCache stickyCache;
  int32_t pendingRecoverCount = 0;
  PBSolicitRecoverTimer* solicitRecoverTimer = nullptr;
  PBDriveMGRecovered* driveMGRecovered = nullptr;
  PBReRecoverTimer* reRecoverTimer = nullptr;
  PBRePingTimer* rePingTimer = nullptr;
  DelayedJob* lazyAck = nullptr;
  // The queued PBDriveMGSent job, or null.
  DelayedJob* driveMGSent = nullptr;
  SequenceNum HWM;
  SequenceNum LWM;
  PBMessageCache recoveryCache;
  PBMessageCache outOfOrderCache;

  MGNodeIdList insertionList;
  MGNodeIdList deletionList;
  int32_t protocolInProgress = 0;
};
