// The meta-group indexes: MGGroupList (every MGGroup by name, one global
// instance), MGGroupsInNode (per node number, its MGNodeInfo records by
// group number) and MGInsertedGroups (per node number, the groups whose
// insertion list holds it).
//
// Node numbers run below kMAX_NODES; MGGroupsInNode reports a larger one to
// the product log (0x03350101) and touches no table; MGInsertedGroups
// ignores one.  Misuse is reported (log lines or product-log messages) and
// returns the failure value.  Main thread only; one iteration at a time over
// all groups and per node.
#pragma once

#include "GroupSet.h"
#include "Identifiers.h"

class MGGroup;
class MGNodeInfo;

class MGGroupList {
 public:
  MGGroupList();
  ~MGGroupList();
  MGGroupList(const MGGroupList&) = delete;
  MGGroupList& operator=(const MGGroupList&) = delete;

  bool insert(MGGroup* group);
  bool remove(MGGroup* group);
  MGGroup* find(const char* name);
  int numberOfElements() const { return groups_->numberOfElements(); }
  MGGroup* initIteration();
  MGGroup* iterateNext();
  void endIteration();
  void deleteAll();

 private:
  GroupSet* groups_;
  int32_t iterating_ = 0;
};

// The daemon's list of all groups.
MGGroupList& TheMGGroupList();

class MGGroupsInNode {
 public:
  static void initialize();
  static bool append(MGNodeInfo* nodeInfo, bool beingCalledInternally);
  static bool remove(MGNodeInfo* nodeInfo, bool beingCalledInternally);
  static MGNodeInfo* initIteration(NodeNum node);
  static MGNodeInfo* iterateNext(NodeNum node);
  static void endIteration(NodeNum node);
  // lookupType 1: whatever the status; otherwise only kUp and kUnDown.
  static MGNodeInfo* locate(GroupNum group, NodeNum node, int lookupType);
};

class MGInsertedGroups {
 public:
  static void initialize();
  static void append(MGGroup* group, NodeNum node);
  static void remove(MGGroup* group, NodeNum node);
  // Takes the node off the insertion list of every group it waits in.
  static void removeNode(NodeNum node);
  static int removeProperty(void* group);
  // The groups a node waits in (null until its first append).
  static InsertedGroups* Of(NodeNum node);
};
