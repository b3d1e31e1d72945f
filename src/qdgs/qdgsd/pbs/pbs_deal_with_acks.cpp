// pbs_deal_with_acks: the group leader counts one acknowledgement or NACK.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"
#include "PBBroadcast.h"
#include "PBDomain.h"
#include "PBTimers.h"
#include "PBUpcalls.h"

// Counts one member's reply to the pending broadcast and, once no reply is missing or a NACK has
// settled a kPBAnswered one, clears the pending state and reports the outcome according to
// ackType. A null header means there is no message to judge, as when a member failed: it counts as
// a reply but not as a NACK, and a PBDriveMGSent is created instead of making the upcall here.
void pbs_deal_with_acks(MGGroup* group, MGNodeInfo* node, const PBMessageHeader* header) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_deal_with_acks");
  PBContainer* pending = group->pendingBroadcast;
  if (pending == nullptr || node == nullptr || !node->pendingAck) return;
  const SequenceNum pendingSeq(pending->header()->hwm);
  // With the pending broadcast at 12, a reply carrying 11 changes nothing and one carrying 12
  // counts.
  if (header && pendingSeq > SequenceNum(header->hwm)) return;  // an older broadcast's
  // With the flag cleared, a second reply from the same member returns at the top, so the count
  // drops once per member.
  node->pendingAck = 0;
  --group->pendingAckCount;
  if (header && header->messageType == kPB_NACK) {
    group->blackBalled = 1;
    if (!group->isNameServerGroup())
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Node " << node->nodeId.nodeNumber
                   << " NACKed a normal meta-group broadcast" << endl;
  }
  if (!group->groupIsInRecovery && group->pendingAckCount == 0 && group->LWM != group->HWM) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Group " << group->gid
                 << " should be synced up, but LWM=" << group->LWM << ", HWM=" << group->HWM
                 << endl;
    pbs_status();
    pbs_recalc_group_LWM(group);
  }
  // One NACK ends a kPBAnswered broadcast early; the other kinds wait for the count to reach zero.
  const bool finished = group->pendingAckCount <= 0 ||
                        (pending->header()->ackFlag == kPBAnswered && group->blackBalled);
  if (!finished) return;
  delete group->rebroadcastTimer;
  pending->decRef();
  group->pendingBroadcast = nullptr;
  group->pendingAckCount = 0;
  // Kept because ackType is reset before the upcalls that depend on it.
  const int32_t was = group->ackType;
  group->ackType = kNotExpectingAcks;
  if (was == kType4Broadcast) {
    if (header == nullptr) {
      new PBDriveMGSent(group, 4);
      return;
    }
    if (group->sentPending) {
      group->sentPending = 0;
      PBUpcall::Sent(group);
    }
    group->blackBalled ? PBUpcall::Nacked(group) : PBUpcall::Acked(group);
  } else if (was == kAckHack) {
    if (header == nullptr) {
      group->sentPending = 1;
      new PBDriveMGSent(group, 3);
      return;
    }
    group->sentPending = 0;
    PBUpcall::Sent(group);
  }
}
