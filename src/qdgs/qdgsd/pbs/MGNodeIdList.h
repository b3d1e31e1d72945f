// MGNodeIdList: a list of daemon identities (NodeIds) in ascending
// node-number order, at most one per node number.  Every meta-group keeps
// two: the daemons whose insert waits at the group leader and those whose
// deletion waits.  The list owns copies of the NodeIds it is given.
//
// add never fails: for a node already held it keeps the newer incarnation
// (SequenceNum order; Nil is never newer), reporting to the product log only
// when a Nil incarnation is replaced.  remove, removeFirst and incarnation
// report an absent node or an empty list by false and change nothing.
//
// Main thread only; the list's one cursor assumes that no two of its
// operations interleave.
#pragma once

#include <cstdint>

#include "Containers.h"
#include "Identifiers.h"
#include "TraceStream.h"

class MGNodeIdList {
 public:
  MGNodeIdList();
  ~MGNodeIdList();
  MGNodeIdList(const MGNodeIdList&) = delete;
  MGNodeIdList& operator=(const MGNodeIdList&) = delete;

  // Enters the node or updates its incarnation; true.
  bool add(const NodeId& nodeId);
  // Takes the node out; false when absent.
  bool remove(NodeNum nodeNum);
  // Takes out the node with the lowest number into nodeId; false (nodeId
  // unchanged) when the list is empty.
  bool removeFirst(NodeId& nodeId);
  // The incarnation held for the node; false (argument unchanged) when absent.
  bool incarnation(NodeNum nodeNum, NodeIncarnation& incarnation);
  int numberOfElements() const { return set_->numberOfElements(); }

 private:
  friend TraceStream& operator<<(TraceStream& ts, const MGNodeIdList& list);
  KeySortedSet* set_;
  KeySortedSet::Cursor* cursor_;
};

// "Nil" for an empty list, else " n.i" for each node in order.
TraceStream& operator<<(TraceStream& ts, const MGNodeIdList& list);
