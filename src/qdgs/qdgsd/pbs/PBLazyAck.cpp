// PBLazyAck: a member's deferred acknowledgement to its group leader.
#include "PBAcks.h"

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBDomain.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"
#include "qdlg.h"

namespace {

constexpr uint32_t kMsgAckSendFailed = 0x3360104;

TimeClass Delay(unsigned milliSeconds) {
  return TimeClass(milliSeconds / 1000, (milliSeconds % 1000) * 1000);
}

}  // namespace

PBLazyAck::PBLazyAck(MGGroup* group, PBContainer* container, unsigned milliSeconds)
    : DelayedJob("PBLazyAck", milliSeconds / 1000, (milliSeconds % 1000) * 1000, false),
      group_(group),
      container_(container) {
  gMGGroupGoneHook = pbs_group_gone;
  delete group_->lazyAck;
  group_->lazyAck = this;
  container_->incRef();
}

PBLazyAck::~PBLazyAck() {
  if (group_->lazyAck == this) group_->lazyAck = nullptr;
  container_->decRef();
}

void PBLazyAck::Update(PBContainer* container, unsigned latency) {
  container->incRef();
  container_->decRef();
  container_ = container;
  TimeClass deadline = currentTime;
  deadline += Delay(latency);
  if (DueTime() < deadline) Reschedule(Delay(latency));
}

void PBLazyAck::main() {
  MGNodeInfo* gl = group_->GL();
  if (gl == nullptr) return;
  const NodeNum node = gl->nodeId.nodeNumber;
  auto* ack = new PBContainer(0);
  PBMessageHeader* h = pbs_stamp_header(group_, ack, false);
  const PBMessageHeader& acked = *container_->header();
  h->setDomain(acked.domain());
  h->hwm = acked.hwm;
  h->lwm = acked.lwm;
  h->ackFlag = kPBPlain;
  h->messageType = kPB_ACK;
  h->mgMessageType = acked.mgMessageType;
  // One unnumbered datagram, never retried: a lost ACK is made good by the
  // leader's resend of what it still waits for.  A numbered one would hold
  // every later message to the leader until node messaging's next redrive.
  int rc = pbs_send_tracked(node, ack, new PBPrmTrackingObject(ack), kPbsDatagram);
  if (rc != 0) {
    pbs_trace_prm_failure("PrmSendTo()", rc);
    qdlg_log_write(kMsgAckSendFailed, "QDGS Daemon:  PrmSendTo FAILED with rc = %lx \n",
                   static_cast<unsigned long>(rc));
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << " an ACK in " << *ack
               << endl;
  ack->decRef();
}

int pbs_send_pending_ack(MGGroup* group) {
  DelayedJob* ack = group->lazyAck;  // a PBLazyAck
  if (ack == nullptr) return 0;
  ack->main();
  delete ack;  // clears the group's field
  return 0;
}
