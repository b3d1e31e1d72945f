// The member list of a meta-group.
#include "MGNodeInfoList.h"

#include "MGGroup.h"
#include "MGGroupList.h"

// ReportLeaving tests this for null, so members can be removed before it is installed. It is
// called while the record still exists; the record is normally deleted soon after, so the receiver
// must not keep the pointer.
void (*gPbsNodeDown)(MGGroup* group, MGNodeInfo* nodeInfo) = nullptr;

namespace {

const char* GroupName(const MGNodeInfo* nodeInfo) {
  return nodeInfo->groupBackPointer ? nodeInfo->groupBackPointer->name.text() : "";
}

// Step 1 of remove and removeProperty: the report of a member leaving.
void ReportLeaving(MGNodeInfo* nodeInfo, bool pbsGroupCreated) {
  // At most one of the three cases applies, in this order: no group is logged as an error, a group
  // awaiting the end of its deletion gets a debug line, and only otherwise can the broadcast
  // service be told.
  MGGroup* group = nodeInfo->groupBackPointer;
  if (group == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "nodeInfo " << nodeInfo << " not in group "
                 << endl;
  } else if (group->layer.awaitingDeleteDone) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "deleting node " << nodeInfo
                 << " after a pbs_delete_group for group " << group->name << endl;
  } else if (pbsGroupCreated) {
    // Matters in the name server's group only. A kPresumedDown member leaving that group is not
    // reported through gPbsNodeDown; the same status in another group is.
    const bool dropped =
        nodeInfo->status == MGNodeInfo::kPotatoe || nodeInfo->status == MGNodeInfo::kPresumedDown;
    if (!(group->isNameServerGroup() && dropped) && gPbsNodeDown) gPbsNodeDown(group, nodeInfo);
  }
}

}  // namespace

MGNodeInfoList::MGNodeInfoList() {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::MGNodeInfoList");
  elements_ = new EqualitySequence;
  cursor_ = new EqualitySequence::Cursor;
}

MGNodeInfoList::~MGNodeInfoList() {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::~MGNodeInfoList");
  // Takes members from the front until none is left. ReportLeaving is not called here, so the end
  // of the whole list sends no gPbsNodeDown reports.
  while (elements_->numberOfElements() > 0) {
    auto* nodeInfo = static_cast<MGNodeInfo*>(elements_->firstElement());
    elements_->removeFirst();
    // The true is vital: with false the index would call this list's remove. The index reads the
    // node number from the record, so the delete must come after.
    MGGroupsInNode::remove(nodeInfo, true);
    delete nodeInfo;
  }
  delete elements_;
  delete cursor_;
}

// Adds the record at the end, which makes the first one appended the group leader. A call from
// outside goes on to the index; a call from MGGroupsInNode::append passes true and stops here.
void MGNodeInfoList::append(MGNodeInfo* nodeInfo, bool beingCalledInternally) {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::append( MGNodeInfo*, ... )");
  auto duplicate = [&] {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Tried to insert the same group twice for one element."
                 << " nodeInfo " << nodeInfo << " already exists in group " << GroupName(nodeInfo)
                 << endl;
  };
  if (elements_->locate(nodeInfo, *cursor_)) {
    duplicate();
  } else {
    elements_->addAsLast(nodeInfo);
    // A running iteration must not go on from a position taken before the change. iterateNext
    // finds the cursor invalid and returns null.
    elements_->invalidate(*cursor_);
  }
  if (!beingCalledInternally && !MGGroupsInNode::append(nodeInfo, true)) duplicate();
}

bool MGNodeInfoList::remove(MGNodeInfo* nodeInfo, bool beingCalledInternally) {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::remove(MGNodeInfo*)");
  // Done first because it reads the record's group and status, and the record is gone by the end
  // of the method.
  ReportLeaving(nodeInfo, pbsGroupCreated != 0);
  if (!elements_->locate(nodeInfo, *cursor_)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Could not find nodeInfo " << nodeInfo
                 << " in group " << GroupName(nodeInfo) << endl;
    return false;
  }
  elements_->removeAt(*cursor_);
  // The index finds its entry through the record, so it must let go before the delete below. A
  // failure there is logged but does not stop the removal.
  if (!beingCalledInternally && !MGGroupsInNode::remove(nodeInfo, true))
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << " nodeInfo " << nodeInfo
                 << " Could not be removed from MGGroupsInNode from group " << GroupName(nodeInfo)
                 << endl;
  // After true the caller's pointer is dead; after the false above the record has not been
  // deleted.
  delete nodeInfo;
  return true;
}

// Callback of removeMultiple, called for one member at a time. It does the work of remove except
// for taking the record out of the sequence, which is left to removeAll.
int MGNodeInfoList::removeProperty(void* element, void* property) {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::removeProperty(MGNodeInfo*, void*)");
  auto* nodeInfo = static_cast<MGNodeInfo*>(element);
  // The test function travels through removeAll as a void pointer and is cast back to its true
  // type here. A result of 0 keeps the member.
  if (!reinterpret_cast<DeleteProperty>(property)(nodeInfo)) return 0;
  MGGroup* group = nodeInfo->groupBackPointer;
  // The method is static, so pbsGroupCreated is reached through the record's own group.
  ReportLeaving(nodeInfo, group != nullptr && group->nodeInfoList.pbsGroupCreated != 0);
  if (!MGGroupsInNode::remove(nodeInfo, true))
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Could not remove nodeInfo " << nodeInfo
                 << " from group " << GroupName(nodeInfo) << endl;
  delete nodeInfo;
  // The record is already deleted, so the sequence must drop its pointer; the nonzero result asks
  // for that.
  return 1;
}

void MGNodeInfoList::removeMultiple(DeleteProperty property) {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::removeMultiple(DeleteProperty)");
  elements_->removeAll(removeProperty, reinterpret_cast<void*>(property));
  // The removals may have taken the member the cursor stood on, so a running iteration ends here.
  elements_->invalidate(*cursor_);
}

// A group name for log lines. The list does not know its group and asks its first member, so an
// empty list needs a fixed text.
const char* MGNodeInfoList::IterationGroupName() const {
  if (elements_->numberOfElements() == 0) return "EmptyGroup";
  return GroupName(static_cast<const MGNodeInfo*>(elements_->firstElement()));
}

MGNodeInfo* MGNodeInfoList::initIteration() {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::initIteration(void)");
  if (iterating_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Multiple iteration attempt in group "
                 << IterationGroupName() << endl;
    return nullptr;
  }
  // Set before the test for members: null for an empty list still leaves the iteration open, and
  // endIteration must follow.
  iterating_ = 1;
  if (!elements_->setToFirst(*cursor_)) return nullptr;
  return static_cast<MGNodeInfo*>(elements_->elementAt(*cursor_));
}

MGNodeInfo* MGNodeInfoList::iterateNext() {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::iterateNext(void)");
  if (!iterating_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Attempt to iterate without initialization in group " << IterationGroupName()
                 << endl;
    return nullptr;
  }
  // Append, removeMultiple and other operations that move the cursor can leave it invalid. Null
  // then means a broken-off walk, not the end of the members, and only the trace line tells the
  // two apart.
  if (!elements_->isValid(*cursor_)) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Invalid cursor in group "
                 << IterationGroupName() << endl;
    return nullptr;
  }
  if (!elements_->setToNext(*cursor_)) return nullptr;
  return static_cast<MGNodeInfo*>(elements_->elementAt(*cursor_));
}

void MGNodeInfoList::endIteration() {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::endIteration( void)");
  if (iterating_) {
    iterating_ = 0;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Attempt to end iteration before iteration started in group "
                 << IterationGroupName() << endl;
  }
}

int MGNodeInfoList::numberOfElements() {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::numberOfElements( void)");
  return elements_->numberOfElements();
}

MGNodeInfo* MGNodeInfoList::firstElementWithProperty(DeleteProperty property) const {
  FunctionTrace trace(TRACE_BLOCK, "MGNodeInfoList::firstElementWithProperty");
  // A local cursor, so this search can run inside an iteration without disturbing it.
  EqualitySequence::Cursor c;
  for (bool more = elements_->setToFirst(c); more; more = elements_->setToNext(c)) {
    auto* nodeInfo = static_cast<MGNodeInfo*>(elements_->elementAt(c));
    if (property(nodeInfo)) return nodeInfo;
  }
  return nullptr;
}

// Accepts any member. Given to firstElementWithProperty it yields the group leader, or null for an
// empty list; given to removeMultiple it clears the list.
int MGNodeInfoList::alwaysTrueProperty(MGNodeInfo*) {
  FunctionTrace trace(TRACE_BLOCK, "alwaysTrueProperty");
  return 1;
}

TraceStream& operator<<(TraceStream& ts, const MGNodeInfoList& list) {
  if (list.elements_->numberOfElements() == 0) return ts << "Nil";
  // The printer walks with the list's cursor (it ends a running iteration).
  for (bool more = list.elements_->setToFirst(*list.cursor_); more;
       more = list.elements_->setToNext(*list.cursor_)) {
    auto* nodeInfo = static_cast<const MGNodeInfo*>(list.elements_->elementAt(*list.cursor_));
    // Members 3 and 7, with the flag set on 3 only, print as " 3[removeOnAbort:1]
    // 7[removeOnAbort:0]".
    ts << " " << nodeInfo->nodeId.nodeNumber
       << "[removeOnAbort:" << static_cast<unsigned>(nodeInfo->removeOnAbort) << "]";
  }
  return ts;
}
