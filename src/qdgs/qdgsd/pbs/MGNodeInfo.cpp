// One daemon in one meta-group.
#include "MGNodeInfo.h"

#include "MGGroup.h"

// A new record starts as kUp with removeOnAbort set and no group. groupBackPointer must be filled
// in before the record goes into MGGroupsInNode, which reads the group number through it.
MGNodeInfo::MGNodeInfo(const NodeId& id) : nodeId(id), removeOnAbort(1), needDSM(0), newNode(0) {}

TraceStream& operator<<(TraceStream& ts, MGNodeInfo::ENsNodeStatus status) {
  switch (status) {
    case MGNodeInfo::kUp: return ts << " kUp";
    case MGNodeInfo::kPresumedDown: return ts << " kPresumedDown";
    case MGNodeInfo::kUnDown: return ts << " kUnDown";
    case MGNodeInfo::kPotatoe: return ts << " kPotatoe";
  }
  // Reached for a value outside the enum: 7 prints " 7 Undefined MGNodeInfo::ENsNodeStatus".
  return ts << " " << static_cast<int>(status) << " Undefined MGNodeInfo::ENsNodeStatus";
}

TraceStream& operator<<(TraceStream& ts, const MGNodeInfo* nodeInfo) {
  if (nodeInfo == nullptr) return ts << "nil";
  const MGGroup* group = nodeInfo->groupBackPointer;
  // A record without a group is printed like one of an ordinary group.
  if (group == nullptr || !group->isNameServerGroup()) return ts << nodeInfo->nodeId.nodeNumber;
  ts << nodeInfo->nodeId << nodeInfo->status;
  if (nodeInfo->needDSM) ts << " needDSM";
  if (nodeInfo->newNode) ts << " newNode";
  return ts;
}
