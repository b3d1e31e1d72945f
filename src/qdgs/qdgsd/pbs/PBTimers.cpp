// The timers of the broadcast service.
#include "PBTimers.h"

#include "GsdTrace.h"
#include "MGNodeInfo.h"
#include "PBBroadcast.h"
#include "PBContainer.h"
#include "PBDomain.h"
#include "PBRecovery.h"
#include "PBSend.h"
#include "PBTracking.h"
#include "PBUpcalls.h"
#include "pbs_prm_os.h"

// Sends again what may have been lost: broadcasts, submissions, PINGs and recovery messages. A job
// starts with a delay from PBDelay; when it fires, its main reads the group's present state,
// sends, and calls Reschedule if it is to run again. The inactivity job hands over to the
// rebroadcast job: it turns the newest unacknowledged broadcast into an acknowledged one, stores
// it as pendingBroadcast and starts the timer that resends it. The redrive job belongs to no group
// and is held by the global pointer here.
PBRedrivePrmTimer* redriveTimer = nullptr;
uint32_t gPBTimerDivisor = 1;

// Works in microseconds so that the division keeps fractions of a second: with a divisor of 4, 30
// s becomes 7500000 us, returned as 7 s and 500000 us. The 64-bit product cannot overflow for a
// 32-bit argument, and a divisor of 0 counts as 1.
TimeClass PBDelay(uint32_t seconds) {
  const uint64_t us = uint64_t{seconds} * 1000000u / (gPBTimerDivisor ? gPBTimerDivisor : 1);
  return TimeClass(static_cast<uint32_t>(us / 1000000u), static_cast<uint32_t>(us % 1000000u));
}

namespace {

constexpr uint32_t kInactivitySeconds = 30;
constexpr uint32_t kRebroadcastSeconds = 3;
constexpr uint32_t kRetransmissionSeconds = 10;
constexpr uint32_t kRePingSeconds = 10;
// The first PINGs to a returning leader go 1 s apart: topology reports its
// node up when the node's topology daemon runs again, before its new group
// services daemon listens, so the PING sent at that moment is often lost.
constexpr uint32_t kRePingQuickSeconds = 1;
constexpr int kRePingQuickCount = 5;
constexpr uint32_t kReRecoverSeconds = 10;
constexpr uint32_t kSolicitRecoverSeconds = 10;
constexpr uint32_t kRedriveSeconds = 15;

// While the group has no leader entry the answer is this daemon's own node number.
NodeNum LeaderNode(MGGroup* group) {
  MGNodeInfo* gl = group->GL();
  return gl ? gl->nodeId.nodeNumber : gMyNodeId.nodeNumber;
}

}  // namespace

PBInactivityTimer::PBInactivityTimer(MGGroup* group)
    : PBGroupTimer("PBInactivityTimer", PBDelay(kInactivitySeconds), group, this) {}

void PBInactivityTimer::main() {
  MGGroup* g = group_;
  if (g->LWM == g->HWM) return;
  PBContainer* newest = nullptr;
  if (!g->recoveryCache.lookup(g->HWM, newest)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Message " << g->HWM
                 << " missing from cache of group " << g->gid << " (" << g->name << ")" << endl;
    return;
  }
  // Only a broadcast that asked for no ACK is upgraded here; the error path leaves the group's
  // state untouched.
  if (newest->header()->ackFlag != kPBNoAck) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Message " << g->HWM
                 << " was not a type-3 in group " << g->gid << " (" << g->name << ")" << endl;
    return;
  }
  // Must precede pbs_broadcast, which reads ackFlag to decide whether the members it picks are
  // marked as owing an ACK. Unmarked members would be skipped by the rebroadcast timer.
  newest->header()->ackFlag = kPBAckNow;
  pbs_stamp_header(g, newest, false);
  g->pendingAckCount = pbs_broadcast(g, newest, "Synced", kPBToBehind);
  // The field owns one reference: the former message gives its own back, and newest gains one
  // below.
  if (g->pendingBroadcast) g->pendingBroadcast->decRef();
  g->pendingBroadcast = newest;
  newest->incRef();
  // Set after the send, since pbs_broadcast may itself change ackType. The next numbered broadcast
  // sees this value and cancels the sync.
  g->ackType = kInternalSync;
  new PBRebroadcastTimer(g);
}

PBRebroadcastTimer::PBRebroadcastTimer(MGGroup* group)
    : PBGroupTimer("PBRebroadcastTimer", PBDelay(kRebroadcastSeconds), group, this) {}

void PBRebroadcastTimer::main() {
  if (PBContainer* pending = group_->pendingBroadcast) {
    pbs_stamp_header(group_, pending, true);
    // The targets already owe an ACK and stay marked, so the returned count is dropped and
    // pendingAckCount is left alone.
    pbs_broadcast(group_, pending, "Resent", kPBToOwingAck);
  }
  // Reached even with nothing pending: the job goes on until it is deleted or replaced.
  Reschedule(PBDelay(kRebroadcastSeconds));
}

PBRetransmissionTimer::PBRetransmissionTimer(MGGroup* group)
    : PBGroupTimer("PBRetransmissionTimer", PBDelay(kRetransmissionSeconds), group, this) {}

void PBRetransmissionTimer::main() {
  PBContainer* message = group_->pendingType1;
  MGNodeInfo* gl = group_->GL();
  if (message == nullptr || gl == nullptr) return;  // nothing left to resend
  PBMessageHeader* h = message->header();
  h->setDomain(group_->domainId);
  h->setGroup(group_->gid);
  const NodeNum node = gl->nodeId.nodeNumber;
  // The new tracker takes the older one's place in the group, so a late result of an earlier copy
  // no longer touches it. On refusal the tracker is already deleted when this returns.
  int rc = pbs_send_tracked(node, message, new PBPendingType1(message, group_), kPbsDatagram);
  if (rc != 0) {
    pbs_trace_prm_failure("PrmSentTo()", rc);
    // Drops the group's reference and ends the resending, as no Reschedule follows. The message
    // may be gone after this, so only the success path below prints it.
    message->decRef();
    group_->pendingType1 = nullptr;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << " another copy of "
               << *message << endl;
  Reschedule(PBDelay(kRetransmissionSeconds));
}

PBRePingTimer::PBRePingTimer(MGGroup* group)
    : PBGroupTimer("PBRePingTimer", PBDelay(kRePingQuickSeconds), group, this) {}

void PBRePingTimer::main() {
  FunctionTrace trace(TRACE_BLOCK, "PBRePingTimer::main");
  pbs_send_ARQ(group_, LeaderNode(group_), kPB_PING);
  // Runs 1 to 4 leave pings_ below 5 and wait 1 s; run 5 makes it 5 and waits 10 s. Undivided,
  // PINGs go at 1, 2, 3, 4, 5, 15 and 25 s after construction.
  Reschedule(PBDelay(++pings_ < kRePingQuickCount ? kRePingQuickSeconds : kRePingSeconds));
}

void PBRePingTimer::print(TraceStream& ts) const { ts << "PBRePingTimer"; }

PBReRecoverTimer::PBReRecoverTimer(MGGroup* group)
    : PBGroupTimer("PBReRecoverTimer", TimeClass(), group, this) {}

void PBReRecoverTimer::main() {
  FunctionTrace trace(TRACE_BLOCK, "PBReRecoverTimer::main");
  pbs_send_ARQ(group_, LeaderNode(group_), kPB_RECOVER);
  Reschedule(PBDelay(kReRecoverSeconds));
}

PBSolicitRecoverTimer::PBSolicitRecoverTimer(MGGroup* group)
    : PBGroupTimer("PBSolicitRecoverTimer", PBDelay(kSolicitRecoverSeconds), group, this) {}

void PBSolicitRecoverTimer::main() {
  FunctionTrace trace(TRACE_BLOCK, "PBSolicitRecoverTimer::main");
  bool first = true;
  for (MGNodeInfo* m = group_->initIteration(); m; m = group_->iterateNext()) {
    if (first) {  // this daemon, the recovering leader
      first = false;
      continue;
    }
    // Read afresh on each run, so a member whose flag has been cleared meanwhile is no longer
    // asked.
    if (m->pendingRecover) pbs_solicit_recover(group_, m);
  }
  group_->endIteration();
  Reschedule(PBDelay(kSolicitRecoverSeconds));
}

PBDriveMGRecovered::PBDriveMGRecovered(MGGroup* group)
    : PBGroupTimer("PBDriveMGRecovered", TimeClass(), group, this) {}

PBDriveMGRecovered::~PBDriveMGRecovered() {
  FunctionTrace trace(TRACE_BLOCK, "~PBDriveMGRecovered");
}

void PBDriveMGRecovered::main() {
  // Also nulls group_, so the destructor will not reach into a group that the report may have
  // destroyed.
  MGGroup* group = Leave();
  if (!group->isNameServerGroup()) group->groupIsInRecovery = 0;
  PBUpcall::Recovered(group);
}

PBRedrivePrmTimer::PBRedrivePrmTimer()
    : DelayedJob("PBRedrivePrmTimer", PBDelay(kRedriveSeconds).seconds,
                 PBDelay(kRedriveSeconds).microseconds, false) {
  // The old timer's destructor nulls redriveTimer, so the assignment has to come after the delete.
  delete redriveTimer;
  redriveTimer = this;
}

PBRedrivePrmTimer::~PBRedrivePrmTimer() {
  if (redriveTimer == this) redriveTimer = nullptr;
}

void PBRedrivePrmTimer::main() {
  FunctionTrace trace(TRACE_BLOCK, "PBRedrivePrmTimer::main");
  int rc = pbs_prm_os().retry();
  // A failed retry is only traced; the next one is still scheduled.
  if (rc != 0) pbs_trace_prm_failure("PrmRetry()", rc);
  Reschedule(PBDelay(kRedriveSeconds));
}
