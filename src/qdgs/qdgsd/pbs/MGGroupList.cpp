// The meta-group indexes: all groups by name, per node its records by group
// number, per node the groups whose insertion list holds it.
#include "MGGroupList.h"

#include "GsdTrace.h"
#include "MGGroup.h"
#include "qdlg.h"

namespace {

// The MGGroupList methods hand kIdList to GsdFunctionRecord and the MGGroupsInNode methods
// kIdInNode, so the methods of one class share one id.
constexpr uint32_t kIdList = 0x3520;
constexpr uint32_t kIdInNode = 0x3521;

constexpr uint32_t kMsgNodeRange = 0x03350101;
constexpr uint32_t kMsgRemoveMissing = 0x02350000;
constexpr uint32_t kMsgMultipleIterations = 0x02350001;
constexpr uint32_t kMsgNoGroups = 0x00350000;
constexpr uint32_t kMsgNotInitialized = 0x02350002;

// Indexed by node number. A slot is null until the first append for that node, and the set stays
// when its last record leaves, so readers must cope with both a null slot and an empty set.
GroupsInNode* gGroupsInNode[kMAX_NODES];
// One flag per node: walks over two different nodes may overlap, two walks over the same node may
// not. A set flag implies a non-null set in gGroupsInNode, and iterateNext relies on that.
bool gNodeIterating[kMAX_NODES];
InsertedGroups* gInsertedGroups[kMAX_NODES];
// Carries the node number from removeNode to removeProperty, whose signature has room for the
// group only. It has meaning only while removeNode runs.
NodeNum gRemovedNode;

// Guards the table accesses that take a bare node number. The tables have kMAX_NODES slots, so
// kMAX_NODES itself is already out of range and is reported.
bool NodeInRange(NodeNum node) {
  if (node < kMAX_NODES) return true;
  qdlg_log_write(
      kMsgNodeRange,
      "QDGS Daemon:  nodeNum is greater than or equal to kMAX_NODES, \n (nodeNum = %lx), "
      "(kMAX_NODES = %lx).\n",
      static_cast<unsigned long>(node), static_cast<unsigned long>(kMAX_NODES));
  return false;
}

// The same limit as NodeInRange, for callers that hold a record: the number is read from the
// record, and the message says so.
bool NodeInfoInRange(const MGNodeInfo* nodeInfo) {
  if (nodeInfo->nodeId.nodeNumber < kMAX_NODES) return true;
  qdlg_log_write(kMsgNodeRange,
                 "QDGS Daemon:  nodeinfo->nodeNum is greater than or equal to kMAX_NODES, \n "
                 "(nodeinfo->nodeNum = %lx), (kMAX_NODES = %lx).\n",
                 static_cast<unsigned long>(nodeInfo->nodeId.nodeNumber),
                 static_cast<unsigned long>(kMAX_NODES));
  return false;
}

}  // namespace

// ---- All groups -----------------------------------------------------------

MGGroupList& TheMGGroupList() {
  // Built on the first call. Since only the pointer is static, no destructor runs at exit, and
  // code that runs late in the shutdown can still use the list.
  static MGGroupList* list = new MGGroupList;  // lives until exit
  return *list;
}

MGGroupList::MGGroupList() : groups_(new GroupSet(30)) {}

MGGroupList::~MGGroupList() {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "This should only be called on exit" << endl;
  delete groups_;
}

// Looks the name up before adding, so a second group of the same name is refused with false and
// the first stays in place. The group's name must therefore be set before it is inserted.
bool MGGroupList::insert(MGGroup* group) {
  GsdFunctionRecord record(kIdList, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  if (find(group->name.text()) != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Attempt to insert a duplicate copy of group "
                 << group->name << endl;
    return record.Result(false);
  }
  return record.Result(groups_->add(group));
}

// Only takes the group out of the index; the group itself is not deleted here. deleteAll depends
// on this being reached from the group's destructor.
bool MGGroupList::remove(MGGroup* group) {
  GsdFunctionRecord record(kIdList, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  if (!groups_->remove(group)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Attempt to remove group " << group->name
                 << ", could not locate" << endl;
    return record.Result(false);
  }
  return record.Result(true);
}

MGGroup* MGGroupList::find(const char* name) {
  GsdFunctionRecord record(kIdList, GsdFunctionRecord::kInterface, "char *name = %s", name);
  return groups_->locate(name);
}

MGGroup* MGGroupList::initIteration() {
  GsdFunctionRecord record(kIdList);
  if (iterating_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Multiple attempts to iterate" << endl;
    return nullptr;
  }
  // Set before the test for an empty list, so a null return for an empty list still leaves the
  // iteration open. The caller must call endIteration in that case too, or the next initIteration
  // is refused.
  iterating_ = 1;
  if (groups_->numberOfElements() == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "List is empty!" << endl;
    return nullptr;
  }
  return groups_->first();
}

MGGroup* MGGroupList::iterateNext() {
  GsdFunctionRecord record(kIdList);
  // Reaching the end does not clear iterating_; only endIteration does.
  if (iterating_) return groups_->next();
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Must init iteration before iterateNext" << endl;
  return nullptr;
}

void MGGroupList::endIteration() {
  GsdFunctionRecord record(kIdList);
  if (!iterating_)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Cannot end iteration that has not started"
                 << endl;
  // Cleared even after the complaint above, so the list is ready for a new iteration whatever the
  // state was.
  iterating_ = 0;
}

void MGGroupList::deleteAll() {
  GsdFunctionRecord record(kIdList);
  // Each destructor takes its group out of the list.  A group whose removal
  // fails (it is not in the list) would stay first for ever: stop then.
  for (int bound = groups_->numberOfElements(); bound > 0; --bound) {
    // Asks for the first group afresh on each pass, because the delete below changes the set and a
    // kept position would not survive it. With three groups the loop makes at most three passes.
    MGGroup* group = groups_->first();
    if (group == nullptr) break;
    delete group;
  }
}

// ---- Per node: its records by group number --------------------------------

void MGGroupsInNode::initialize() {
  for (NodeNum n = 0; n < kMAX_NODES; ++n) {
    // Deleting a null pointer does nothing, so this works on the first call as well as on a later
    // one. Slot and flag are reset together, which keeps a set flag from ever standing beside a
    // null slot.
    delete gGroupsInNode[n];
    gGroupsInNode[n] = nullptr;
    gNodeIterating[n] = false;
  }
}

// Enters the record under its node and group number. groupBackPointer must be set beforehand,
// since the group number is read through it. A call from outside also appends the record to the
// group's member list; a call from that list passes true and touches the index alone.
bool MGGroupsInNode::append(MGNodeInfo* nodeInfo, bool beingCalledInternally) {
  GsdFunctionRecord record(kIdInNode, GsdFunctionRecord::kInterface, "MGNodeInfo *nodeInfo = %p",
                           static_cast<void*>(nodeInfo));
  if (!NodeInfoInRange(nodeInfo)) return record.Result(false);
  // A reference to the table slot, not a copy of the pointer, so that a set created on the next
  // line is stored in the table.
  GroupsInNode*& set = gGroupsInNode[nodeInfo->nodeId.nodeNumber];
  if (set == nullptr) set = new GroupsInNode(30);
  // The duplicate test comes before either structure is changed: a second record for the same
  // group and node is refused without entering the member list.
  if (set->locate(nodeInfo->groupBackPointer->gid.groupNumber) != nullptr)
    return record.Result(false);
  // The true tells the member list not to call back here; without it the two appends would call
  // each other again.
  if (!beingCalledInternally) nodeInfo->groupBackPointer->nodeInfoList.append(nodeInfo, true);
  return record.Result(set->add(nodeInfo));
}

// Takes the record out of the index first. Only when that worked, and the call came from outside,
// is the member list told as well, so a record missing here leaves the member list untouched.
bool MGGroupsInNode::remove(MGNodeInfo* nodeInfo, bool beingCalledInternally) {
  GsdFunctionRecord record(kIdInNode, GsdFunctionRecord::kInterface, "MGNodeInfo *nodeInfo = %p",
                           static_cast<void*>(nodeInfo));
  if (!NodeInfoInRange(nodeInfo)) return record.Result(false);
  GroupsInNode* set = gGroupsInNode[nodeInfo->nodeId.nodeNumber];
  if (set == nullptr || !set->remove(nodeInfo)) {
    // Needed for the message only. The back pointer may be null on this path, so it is tested
    // before use.
    const void* name =
        nodeInfo->groupBackPointer ? nodeInfo->groupBackPointer->name.text() : nullptr;
    qdlg_log_write(kMsgRemoveMissing,
                   "QDGS Daemon:  Attempt to remove non-existent element (%lx) from group ( %p )\n",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(nodeInfo)), name);
    return record.Result(false);
  }
  // MGNodeInfoList::remove deletes the record it takes out, so after a successful call with
  // beingCalledInternally false the caller's pointer must not be used again.
  if (!beingCalledInternally) nodeInfo->groupBackPointer->nodeInfoList.remove(nodeInfo, true);
  return record.Result(true);
}

MGNodeInfo* MGGroupsInNode::initIteration(NodeNum node) {
  GsdFunctionRecord record(kIdInNode, GsdFunctionRecord::kInterface, "NodeNum node = %u",
                           static_cast<unsigned>(node));
  // A node that never had a record is an ordinary case and returns null without a message, unlike
  // a node whose set has become empty.
  if (!NodeInRange(node) || gGroupsInNode[node] == nullptr) return nullptr;
  if (gNodeIterating[node]) {
    qdlg_log_write(kMsgMultipleIterations,
                   "QDGS Daemon:  Multiple iterations detected. node = %lx\n",
                   static_cast<unsigned long>(node));
    return nullptr;
  }
  if (gGroupsInNode[node]->numberOfElements() == 0) {
    qdlg_log_write(kMsgNoGroups, "QDGS Daemon:  No Groups in node = %lx\n",
                   static_cast<unsigned long>(node));
    return nullptr;
  }
  // Set only once there is a first record to return. After a null return no iteration was opened
  // by this call, so endIteration is not needed, in contrast to MGGroupList::initIteration.
  // Calling it after a refused second attempt would end the walk already running.
  gNodeIterating[node] = true;
  return gGroupsInNode[node]->first();
}

MGNodeInfo* MGGroupsInNode::iterateNext(NodeNum node) {
  GsdFunctionRecord record(kIdInNode, GsdFunctionRecord::kInterface, "NodeNum node = %u",
                           static_cast<unsigned>(node));
  if (!NodeInRange(node)) return nullptr;
  if (!gNodeIterating[node]) {
    qdlg_log_write(kMsgNotInitialized, "QDGS Daemon:  Iteration not initialized.  node = %lx\n",
                   static_cast<unsigned long>(node));
    return nullptr;
  }
  // No null test is needed: the flag checked above is set only after the slot was found non-null,
  // and initialize clears both.
  return gGroupsInNode[node]->next();
}

void MGGroupsInNode::endIteration(NodeNum node) {
  GsdFunctionRecord record(kIdInNode, GsdFunctionRecord::kInterface, "NodeNum node = %u",
                           static_cast<unsigned>(node));
  // Clears the flag without asking whether an iteration was running, so an extra call is harmless.
  if (NodeInRange(node)) gNodeIterating[node] = false;
}

MGNodeInfo* MGGroupsInNode::locate(GroupNum group, NodeNum node, int lookupType) {
  GsdFunctionRecord record(kIdInNode, GsdFunctionRecord::kInterface,
                           "GroupNum group = %u, NodeNum node = %u", static_cast<unsigned>(group),
                           static_cast<unsigned>(node));
  if (!NodeInRange(node) || gGroupsInNode[node] == nullptr) return nullptr;
  MGNodeInfo* nodeInfo = gGroupsInNode[node]->locate(group);
  // With lookupType 1 the record comes back whatever its status. With another value, say 0, a
  // record in kUnDown (2) is still returned, but one in kPresumedDown (1) or kPotatoe (3) gives
  // null, just like an absent one.
  if (nodeInfo == nullptr || lookupType == 1) return nodeInfo;
  return nodeInfo->status == MGNodeInfo::kUp || nodeInfo->status == MGNodeInfo::kUnDown ? nodeInfo
                                                                                        : nullptr;
}

// ---- Per node: the groups whose insertion list holds it -------------------

void MGInsertedGroups::initialize() {
  for (NodeNum n = 0; n < kMAX_NODES; ++n) {
    delete gInsertedGroups[n];
    gInsertedGroups[n] = nullptr;
  }
}

InsertedGroups* MGInsertedGroups::Of(NodeNum node) {
  // Tests the range itself instead of calling NodeInRange, so a number that is too large gives
  // null without a product-log message.
  return node < kMAX_NODES ? gInsertedGroups[node] : nullptr;
}

void MGInsertedGroups::append(MGGroup* group, NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "MGInsertedGroups::append( MGGroup*, NodeNum)");
  if (node >= kMAX_NODES) return;
  // Group number 0 draws a log line only; the append carries on.
  if (group->gid.groupNumber == 0)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << group->name
                 << ":Do not append inserted nodes in NS group" << endl;
  // A reference to the slot, so that the set made on first use stays in the table.
  InsertedGroups*& set = gInsertedGroups[node];
  if (set == nullptr) set = new InsertedGroups(30);
  // The set goes by group number, so a second append of the same group for this node is logged and
  // leaves the set as it was.
  if (set->locate(group->gid.groupNumber) != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Datastructure problem - attempting to append a duplicate copy" << endl;
    return;
  }
  set->add(group);
}

void MGInsertedGroups::remove(MGGroup* group, NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "MGInsertedGroups::remove(MGGroup*, NodeNum)");
  if (node >= kMAX_NODES) return;
  if (group->gid.groupNumber == 0)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << group->name
                 << ":Do not remove inserted nodes in NS group" << endl;
  InsertedGroups* set = gInsertedGroups[node];
  // Null means that nothing has been appended for this node since initialize. A set that exists
  // but lacks the group is reported separately below.
  if (set == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Datastructure problem - Node "
                 << static_cast<unsigned>(node) << " isn't in any insertion list" << endl;
    return;
  }
  if (!set->remove(group))
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Attempt to remove a non-existent element"
                 << endl;
}

// Callback for removeAll in removeNode, called with one group of the node's set. The void pointer
// must be an MGGroup, which holds because append puts nothing else into these sets.
int MGInsertedGroups::removeProperty(void* group) {
  FunctionTrace trace(TRACE_BLOCK, "MGInsertedGroups::removeProperty( MGGroup*, void* )");
  static_cast<MGGroup*>(group)->insertionList.remove(gRemovedNode);
  // Nonzero asks removeAll to drop this group from the node's set, so that the set and the group's
  // insertion list change together.
  return 1;
}

void MGInsertedGroups::removeNode(NodeNum node) {
  if (node >= kMAX_NODES || gInsertedGroups[node] == nullptr) return;
  // Must be set before removeAll starts, as each callback reads it. The node's set itself is kept,
  // so Of later returns an empty set rather than null.
  gRemovedNode = node;
  gInsertedGroups[node]->removeAll(removeProperty);
}
