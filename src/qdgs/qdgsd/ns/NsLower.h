// The calls that the name server makes into the layers below and beside it
// (the broadcast service and the meta-group layer), and the end of the
// process, behind one table that tests replace with recorders.
//
// The daemon's start-up fills the table with the real operations of those
// layers (gNsLower starts with pbs_init and GsdExit only); an entry that is
// still null is not called: the name server writes one TRACE_ERROR line
// naming the missing call and goes on as if the call had failed, so a
// message is dropped, never half sent.  Main thread only.
//
// Container rules are those of the broadcast service: the send calls do
// not take over the caller's reference (the name server drops its own after
// the call); a container handed to a handler stays the caller's.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "PBContainer.h"

class MGGroup;
class MGNodeInfo;

struct NsLower {
  // Starts the broadcast service with the grovel group.
  int (*pbsInit)(MGGroup* grovelGroup) = nullptr;
  // A point-to-point message to one node through the group.
  int (*pbsSend)(MGGroup* group, NodeNum node, PBContainer* message) = nullptr;
  // A message to the group's leader for broadcast.
  int (*pbsSubmit)(MGGroup* group, PBContainer* message) = nullptr;
  // The group leader's broadcast with the acknowledgement flag and PB type.
  int (*mgBcast)(MGGroup* group, PBContainer* message, int ackFlag, int pbMsgType) = nullptr;
  // Refuses a received message with a NACK of the reason.
  int (*pbsNackThis)(NodeNum node, PBContainer* refused, EPBNackReason reason) = nullptr;
  // Joins the domain of a received insert phase 1.
  int (*pbsJoinDomain)(MGGroup* nsGroup, PBContainer* message) = nullptr;
  // The meta-group layer's insert phase 1, commit and delete handling.
  int (*mgHandleInsertBcastP1)(MGGroup* group, PBContainer* message) = nullptr;
  int (*mgInsertCommit)(MGGroup* group) = nullptr;
  int (*mgHandleDeleteBcast)(MGGroup* group, PBContainer* message) = nullptr;
  // This daemon's incarnation as an insert phase 1 lists it (Nil when it is
  // not listed or the lists run past the payload).
  void (*mgInsertBcastP1Incarnation)(NodeIncarnation& out, PBContainer* message) = nullptr;
  // A lookup answer for a meta-group.
  void (*mgLookupCallback)(MGGroup* group, NodeNum gl, int success) = nullptr;
  // Outstanding lookups asked again once a name server is known.
  void (*mgReissueLookups)() = nullptr;
  // Forms the domain of this daemon as its name server; resets the
  // broadcast service's domain.
  int (*pbsFormDomain)(MGGroup* nsGroup, const NodeId* domainId) = nullptr;
  int (*pbsReinit)() = nullptr;
  // Cancels the group leader's outstanding broadcast of the group.
  int (*pbsCancelBroadcast)(MGGroup* group) = nullptr;
  // Abandons the running insert of the group.
  void (*mgInsertAbort)(MGGroup* group) = nullptr;
  // ---- The insert, delete and die protocols and the node events ----
  // The name server's insert phase 1 of its insertion list, the commit, and
  // the delete broadcast of its deletion list.
  void (*mgSendInsertP1ToAll)(MGGroup* group) = nullptr;
  void (*mgSendCommitToAll)(MGGroup* group) = nullptr;
  void (*mgStartDeleteProtocol)(MGGroup* group) = nullptr;
  // Forgets every domain id but the one kept.
  int (*pbsDeleteDomainId)(const NodeId* keep) = nullptr;
  // Ends (or undoes the end of) the group's recovery.
  int (*pbsRecovered)(MGGroup* group) = nullptr;
  int (*pbsRecoveredNot)(MGGroup* group) = nullptr;
  // Withdraws the group's newest broadcast.
  int (*pbsUnget)(MGGroup* group) = nullptr;
  // A member presumed down, and one that came back (probed until it answers).
  int (*pbsNodeDown)(MGGroup* group, MGNodeInfo* member) = nullptr;
  int (*pbsNodeUndown)(MGGroup* group, MGNodeInfo* member) = nullptr;
  // ---- end of the protocols' block ----
  // ---- Take-over ----
  // The broadcast service learns a new domain id (message: the phase 1
  // that announced it, or null).
  int (*pbsNewDomainId)(const NodeId* oldDomain, const NodeId* newDomain,
                        PBContainer* message) = nullptr;
  // The meta-groups learn the new domain id.
  void (*mgDomainChanged)(const NodeId& oldDomain, const NodeId& newDomain) = nullptr;
  // The delete broadcast of the group's deletion list (empties the list).
  PBContainer* (*mgCreateDeleteBcast)(MGGroup* group) = nullptr;
  // Ends the process with an exit status of the name server (10 to 15);
  // a test recorder returns, and the caller then stops handling.
  void (*exitProcess)(int status) = nullptr;
};

extern NsLower gNsLower;

// The TRACE_ERROR line for a call of the table that is not installed.
void NsLowerMissing(const char* call);
