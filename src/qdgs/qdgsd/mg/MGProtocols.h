// The meta-group protocols: lookup and the two-phase insert, the group
// leader's protocol sequencer, group reset, the delete protocol, the
// dispatch of delivered messages, the supplicant broadcast queue, the
// broadcast service's callbacks, group-leader failure and domain change.
//
// Free functions over MGGroup records, all on the daemon's main thread:
// called by the supplicant layer (MGInsertSelf, MGBcast, MGDeleteSelf), the
// name server (MGLookupCallback, MGNodeDown, MGDomainChanged, ...), the
// broadcast service (MGIncoming, MGSent, MGAcked, MGNacked, MGRecovered) and
// the meta-group jobs.  Nothing throws; inconsistencies are traced and the
// operation goes on unless stated.  Results reach the supplicant layer only
// through MGGroupUser's virtual operations.
#pragma once

#include "Identifiers.h"
#include "MGGroup.h"
#include "PBContainer.h"

class MGGroupUser;

// protocolInProgress values.
enum EMGProtocol : int32_t {
  noProtocol = 0,
  supplicantBcast = 1,
  unackedMGBcast = 2,
  insertP1 = 3,
  kAckedDelete = 4,
  ackedSupplicantBcast = 5,
};

// The names of the two groups with group number 0.
constexpr const char* kNameServerGroupName = "ZtheNameServerXY";
constexpr const char* kGrovelGroupName = " theGROVELgroup";

// ---- lookup and insert ----
// The group's meta-group, or null when memory is exhausted or when the
// name server's meta-group or the grovel group is already bound to another
// MGGroupUser.  The outcome comes later through MGGroupUser::SelfInsertedCallback.
MGGroup* MGInsertSelf(const char* groupName, ELookup lookup, MGGroupUser* sGroup);
void MGLookup(MGGroup* group, ELookup lookup);
void MGLookupCallback(MGGroup* group, NodeNum gl, int successFlag);
void MGHandleInsertRequest(MGGroup* group, NodeNum source, PBContainer* message);
void MGRunNextProtocol(MGGroup* group);
bool MGCanStartProtocol(MGGroup* group);
bool MGCheckGL(MGGroup* group);
void MGSendInsertP1ToAll(MGGroup* group);
// source: the node the phase one came from (a new leader passes a dead
// leader's phase one on when a joiner missed it); not used in the name
// server's group.
void MGHandleInsertBcastP1(MGGroup* group, PBContainer* message, NodeNum source);
void MGSendCommitToAll(MGGroup* group);
void MGHandleInsertCommit(MGGroup* group);
void MGInsertCommit(MGGroup* group);
void MGHandleInsertAbort(MGGroup* group);
void MGInsertAbort(MGGroup* group);
void MGResetGroup(MGGroup* group, bool performLookup);
// Null when memory is exhausted.
MGNodeInfo* MGCreateMGNodeInfo(MGGroup* group, const NodeId& nodeId);
// The GL's broadcast; the releasing form gives back the caller's reference.
void MGBroadcast(MGGroup* group, PBContainer* container, int ackFlag);
void MGBroadcastAndRelease(MGGroup* group, PBContainer* container, int ackFlag);
void MGSubmit(MGGroup* group, PBContainer* container);
void MGSendTo(MGGroup* group, NodeNum node, PBContainer* container);
void MGUpdateNameServer(MGGroup* group, SequenceNum number);

// ---- delete ----
void MGNodeDown(NodeNum node);
bool MGRemoveNode(MGGroup* group, MGNodeInfo* entry);
void MGStartDeleteProtocol(MGGroup* group);
void MGHandleDeleteRequest(MGGroup* group, NodeNum source, PBContainer* message);
void MGHandleDeleteBcast(MGGroup* group, PBContainer* message);
bool MGAckedDeleteDone(MGGroup* group);
int MGRemoveDeletedNode(MGNodeInfo* entry);
void MGHandleDeleteDone(MGGroup* group, NodeNum source, PBContainer* message);
// Destroys the group (and its MGGroupUser) unless reinsertGroup.
void MGSelfDeleted(MGGroup* group, bool reinsertGroup);
void MGSubmitDeleteRequest(MGGroup* group);
void MGDeleteSelf(MGGroup* group);

// ---- dispatch, broadcast callbacks, domain change ----
void MGIncoming(MGGroup* group, NodeNum source, PBContainer* message);
void MGHandleBroadcast(MGGroup* group, PBContainer* message, NodeNum source);
void MGHandleMessage(MGGroup* group, NodeNum source, PBContainer* message);
// The message stays the caller's.
void MGBcast(MGGroup* group, PBContainer* message, int ackFlag, EPBMessageType pbMsgType);
void MGSent(MGGroup* group);
void MGAcked(MGGroup* group);
void MGNacked(MGGroup* group);
void MGRecovered(MGGroup* group);
void MGDomainChanged(const NodeId& oldDomain, const NodeId& newDomain);
// Registers MGIncoming, MGSent, MGAcked, MGNacked and MGRecovered as the
// broadcast service's upcalls (PBUpcalls.h); run once before pbs_init by
// whoever installs the layers (the name server's installation, the test
// driver).
void MGRegisterUpcalls();
void MGReissueLookups();
