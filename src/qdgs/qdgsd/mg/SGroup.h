// SGroup: the supplicant layer's process group, as the meta-group layer
// sees it.  The meta-group layer keeps one pointer to it per meta-group
// (bound by MGInsertSelf) and calls only these virtual operations, on the
// main thread, never from inside MGInsertSelf.  The supplicant layer owns
// the object; after SelfDeletedCallback, or SelfInsertedCallback with
// goodness false, the meta-group layer uses the pointer no more.
#pragma once

#include "Identifiers.h"
#include "PBContainer.h"

class SGroup {
 public:
  virtual ~SGroup() = default;
  // A supplicant message (SUPP-BCAST or SUPP-MSG); the container stays the
  // caller's.
  virtual void IncomingMessage(PBContainer* container) = 0;
  // The outcome of MGInsertSelf (again after a reset that rejoins).
  virtual void SelfInsertedCallback(int goodness, int groupLeader) = 0;
  // This node left the meta-group; the SGroup destroys itself.
  virtual void SelfDeletedCallback() = 0;
  // This node became the group leader.
  virtual void WeAreGroupLeader() = 0;
  // Another node's insert was committed.
  virtual void MetaGroupInsertDone(NodeNum node) = 0;
  // A node was deleted from the meta-group.
  virtual void MetaGroupDeleteDone(NodeNum node) = 0;
  // The group's supplicant broadcast has gone out.
  virtual void BroadcastSent() = 0;
  // The counts of the status report: providers of the group, and this
  // node's providers and subscribers (0 unless the group keeps them).
  virtual int NumberOfProviders() const { return 0; }
  virtual int NumberOfLocalProviders() const { return 0; }
  virtual int NumberOfLocalSubscribers() const { return 0; }
};
