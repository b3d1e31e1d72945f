// MGGroupUser: the supplicant layer's process group (SGroup), as the meta-group layer
// sees it.  The meta-group layer keeps one pointer to it per meta-group
// (bound by MGInsertSelf) and calls only these virtual operations, on the
// main thread, never from inside MGInsertSelf.  The supplicant layer owns
// the object; after SelfDeletedCallback, or SelfInsertedCallback with
// goodness false, the meta-group layer uses the pointer no more.
#pragma once

#include <cstring>

#include "Identifiers.h"
#include "PBContainer.h"

class MGGroupUser {
 public:
  virtual ~MGGroupUser() = default;
  // A supplicant message (SUPP-BCAST or SUPP-MSG); the container stays the
  // caller's.
  virtual void IncomingMessage(PBContainer* container) = 0;
  // The outcome of MGInsertSelf (again after a reset that rejoins).
  virtual void SelfInsertedCallback(int goodness, int groupLeader) = 0;
  // This node left the meta-group; the MGGroupUser destroys itself.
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
  // What the notices to clients read of the group (the answers of a group
  // that keeps nothing): the length of its state value; the value packed (its
  // length in width bytes, then the bytes) and its providers (count in width
  // bytes, then each identity, the 4-byte client form when shortIds), each
  // returning the position after what it wrote; whether subscriptions to the
  // group are dissolved.
  virtual int StateValueLength() const { return 0; }
  virtual char* FillCurrStateInfo(int width, void* addr) {
    std::memset(addr, 0, width);
    return static_cast<char*>(addr) + width;
  }
  virtual char* FillCurrProviders(int count, int width, void* addr, int32_t shortIds) {
    std::memset(addr, 0, width);
    return static_cast<char*>(addr) + width;
  }
  virtual int32_t GroupInvalidForSubscriptions() const { return 1; }
};
