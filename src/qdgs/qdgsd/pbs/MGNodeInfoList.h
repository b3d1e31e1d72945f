// MGNodeInfoList: the members of one meta-group in joining order; the first
// is the group leader.  The list owns its MGNodeInfo records and keeps the
// per-node index MGGroupsInNode in step with itself (append and remove call
// each other, the callee told by beingCalledInternally not to call back).
//
// While the broadcast service holds the group (pbsGroupCreated), removing a
// member is reported to it through gPbsNodeDown.  Misuse (a duplicate
// append, removing a record not held, a second iteration) is written to the
// log and otherwise ignored.  Main thread only; one iteration at a time,
// and append, remove and the printer move the iteration's cursor.
#pragma once

#include "Containers.h"
#include "MGNodeInfo.h"

class MGGroup;

// The broadcast service's report that a member left a group it holds; null
// until the broadcast service installs it.
extern void (*gPbsNodeDown)(MGGroup* group, MGNodeInfo* nodeInfo);

class MGNodeInfoList {
 public:
  using DeleteProperty = int (*)(MGNodeInfo* nodeInfo);

  MGNodeInfoList();
  virtual ~MGNodeInfoList();
  MGNodeInfoList(const MGNodeInfoList&) = delete;
  MGNodeInfoList& operator=(const MGNodeInfoList&) = delete;

  void append(MGNodeInfo* nodeInfo, bool beingCalledInternally);
  bool remove(MGNodeInfo* nodeInfo, bool beingCalledInternally);
  static int removeProperty(void* nodeInfo, void* property);
  void removeMultiple(DeleteProperty property);
  MGNodeInfo* initIteration();
  MGNodeInfo* iterateNext();
  void endIteration();
  int numberOfElements();
  MGNodeInfo* firstElementWithProperty(DeleteProperty property) const;
  static int alwaysTrueProperty(MGNodeInfo* nodeInfo);

  int32_t pbsGroupCreated = 0;

 private:
  friend TraceStream& operator<<(TraceStream& ts, const MGNodeInfoList& list);
  const char* IterationGroupName() const;

  EqualitySequence* elements_;
  EqualitySequence::Cursor* cursor_;
  int32_t iterating_ = 0;
};

// "Nil", or " <node>[removeOnAbort:<0|1>]" for each member.
TraceStream& operator<<(TraceStream& ts, const MGNodeInfoList& list);
