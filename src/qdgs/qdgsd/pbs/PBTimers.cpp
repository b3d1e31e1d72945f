// The timers of the broadcast service.
#include "PBTimers.h"

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBContainer.h"
#include "PBDomain.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

namespace {

constexpr uint32_t kRetransmissionSeconds = 10;

}  // namespace

PBRetransmissionTimer::PBRetransmissionTimer(MGGroup* group)
    : DelayedJob("PBRetransmissionTimer", kRetransmissionSeconds, 0, false), group_(group) {
  gMGGroupGoneHook = pbs_group_gone;
  delete group_->retransmissionTimer;
  group_->retransmissionTimer = this;
}

PBRetransmissionTimer::~PBRetransmissionTimer() {
  if (group_->retransmissionTimer == this) group_->retransmissionTimer = nullptr;
}

void PBRetransmissionTimer::main() {
  PBContainer* message = group_->pendingType1;
  MGNodeInfo* gl = group_->GL();
  if (message == nullptr || gl == nullptr) return;  // nothing left to resend
  PBMessageHeader* h = message->header();
  h->setDomain(group_->domainId);
  h->setGroup(group_->gid);
  const NodeNum node = gl->nodeId.nodeNumber;
  int rc = pbs_send_tracked(node, message, new PBPendingType1(message, group_), kPbsDatagram);
  if (rc != 0) {
    pbs_trace_prm_failure("PrmSentTo()", rc);
    message->decRef();
    group_->pendingType1 = nullptr;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << " another copy of "
               << *message << endl;
  Reschedule(TimeClass(kRetransmissionSeconds, 0));
}
