// The records that follow the broadcast service's sends until the node-
// messaging library reports them finished.
//
// PBPendingMessage: one fire-and-forget send (pbs_send, pbs_sticky_submit,
// pbs_NACK_this), kept in its destination node's list, deleted when its
// result job runs or when the node is purged (PurgeNode).
// PBPrmTrackingObject: a send whose end a caller wants to see (retransmitted
// copies, pbs_send_ARQ, recovery messages); PrmResultIs deletes it; deleting
// it earlier cancels the send (PrmPurge) or its queued result job.
// PBPendingBroadcast: likewise for a group leader's multicast.
// PBPendingType1: the tracker of a member's submission to its group leader,
// registered in the group's pendingType1Tracker.  Only the newest tracker of
// a group is registered: a newer one detaches the older, which then touches
// the group no more (its result may still come after the group is gone).
//
// Each record holds one reference to its container.  A send that the
// library refuses at once keeps no record: the sender deletes it at once
// (MarkRefused first, so that nothing is purged).  Main thread only.
#pragma once

#include <cstdint>
#include <list>

#include "Identifiers.h"
#include "PBContainer.h"
#include "PBThread.h"

class MGGroup;

class PBPendingMessage : public PBPrmResultTarget {
 public:
  PBPendingMessage(NodeNum node, PBContainer* container);
  ~PBPendingMessage() override;
  // The final result: the record goes.
  void PrmResultIs(const PrmResult& result) override;

  NodeNum Node() const { return node_; }
  PBContainer* Container() const { return container_; }

  // Withdraws every send to the node that the library still holds and
  // deletes all its records (with their queued result jobs).
  static void PurgeNode(NodeNum node);
  // Records alive, in all nodes' lists / in one node's list.
  static int Count();
  static int CountFor(NodeNum node);

 private:
  PBContainer* container_;
  NodeNum node_;
  // The node's list and this record's place in it (null beyond the table).
  std::list<PBPendingMessage*>* list_ = nullptr;
  std::list<PBPendingMessage*>::iterator place_;
};

class PBPrmTrackingObject : public PBPrmResultTarget {
 public:
  explicit PBPrmTrackingObject(PBContainer* container);
  ~PBPrmTrackingObject() override;
  // The final result: the object goes (the derived destructor runs).
  void PrmResultIs(const PrmResult& result) override;

  // The library refused the send: nothing to purge.
  void MarkRefused() { inLibrary_ = false; }
  bool InLibrary() const { return inLibrary_; }
  PBContainer* Container() const { return container_; }

 private:
  PBContainer* container_;
  bool inLibrary_ = true;
};

class PBPendingType1 : public PBPrmTrackingObject {
 public:
  PBPendingType1(PBContainer* container, MGGroup* group);
  ~PBPendingType1() override;
  // The group while this is its registered tracker, else null.
  MGGroup* Group() const { return group_; }
  // The group forgets this tracker (a newer one replaced it, or the group
  // goes): the tracker lives on until its result, touching no group.
  void Detach() { group_ = nullptr; }

 private:
  MGGroup* group_;
};

// The tracker of a group leader's multicast, registered in the group's
// pendingBroadcastTracker (a newer one detaches the older).  While
// registered, its end reports MGSent when sentPending is set and ackType is
// not kAckHack.
class PBPendingBroadcast : public PBPrmTrackingObject {
 public:
  PBPendingBroadcast(PBContainer* container, MGGroup* group);
  ~PBPendingBroadcast() override;
  MGGroup* Group() const { return group_; }
  void Detach() { group_ = nullptr; }

 private:
  MGGroup* group_;
};

// Sends a wire image with a fresh tracker and returns the library's result;
// a refused send's tracker is deleted at once (it is null then).
int pbs_send_tracked(NodeNum node, PBContainer* container, PBPrmTrackingObject* tracker,
                     unsigned long options);
