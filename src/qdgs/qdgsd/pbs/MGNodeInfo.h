// MGNodeInfo: one daemon in one meta-group, owned by that group's member
// list (MGNodeInfoList), which deletes it when it takes it out.
//
// Main thread only; nothing fails.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "TraceStream.h"

class MGGroup;

class MGNodeInfo {
 public:
  enum ENsNodeStatus : int32_t { kUp = 0, kPresumedDown = 1, kUnDown = 2, kPotatoe = 3 };

  explicit MGNodeInfo(const NodeId& id);
  virtual ~MGNodeInfo() = default;
  MGNodeInfo(const MGNodeInfo&) = delete;
  MGNodeInfo& operator=(const MGNodeInfo&) = delete;

  NodeId nodeId;
  uint32_t removeOnAbort : 1;
  MGGroup* groupBackPointer = nullptr;
  SequenceNum HWM;
  SequenceNum lastType1;
  int32_t pendingAck = 0;
  int32_t pendingRecover = 0;
  int32_t lookingForJVennick = 0;
  ENsNodeStatus status = kUp;
  uint32_t needDSM : 1;
  uint32_t newNode : 1;
};

// "nil" for null; the node number; in the name server's meta-group the
// NodeId, the status and the flags.
TraceStream& operator<<(TraceStream& ts, const MGNodeInfo* nodeInfo);
TraceStream& operator<<(TraceStream& ts, MGNodeInfo::ENsNodeStatus status);
