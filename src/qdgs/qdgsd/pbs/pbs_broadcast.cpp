// pbs_broadcast: the group leader's numbered broadcast, and its (re)send to
// a chosen set of members.
#include <vector>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"
#include "PBBroadcast.h"
#include "PBDomain.h"
#include "PBTimers.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

namespace {

// Numbers a leader's message, multicasts it and sets up what follows it. The overload with seqNum
// advances HWM, chooses the acknowledgement mode and calls the other one, which picks the targets,
// marks who owes an ACK and sends. Afterwards the message goes into the recovery cache, and either
// the rebroadcast or the inactivity timer is started. The timers call the inner overload directly
// to resend under the old number.
constexpr uint32_t kIdBroadcast = 0x3630;
// An unacknowledged stream is sent acknowledged once this far ahead of LWM.
constexpr uint16_t kAckHackDistance = 5;

bool IsAcked(int flag) { return flag == kPBAckLazy || flag == kPBAckNow || flag == kPBAnswered; }

// The multicast; false when node messaging refused it (its tracker is gone).
bool Multicast(MGGroup* group, PBContainer* message, const std::vector<int>& nodes) {
  // The tracker outlives this call on success and is deleted when its result arrives.
  auto* tracker = new PBPendingBroadcast(message, group);
  int rc = pbs_prm_os().mcastTo(nodes.data(), static_cast<int>(nodes.size()), message->wire(),
                                message->wireLength(), tracker->Handle(), kPbsDatagram);
  if (rc == 0) return true;
  pbs_trace_prm_failure("PrmMcastTo()", rc);
  tracker->MarkRefused();
  // Detached, the destructor no longer knows the group, so the group's pointer is cleared by hand
  // before the delete.
  tracker->Detach();  // no result will come: it reports nothing
  group->pendingBroadcastTracker = nullptr;
  delete tracker;
  return false;
}

// Carries a refusal from the inner overload to the numbered one, because the returned count of
// targets is the same either way. It is reset by each inner call, so it must be read right after.
bool gLastMulticastRefused = false;

}  // namespace

// Counts steps in a cycle of 0xFFFF numbers: 12 from 7 gives 5, and 2 from 65533 gives 4 if
// SequenceNum ranks 2 as the later. Nil marks, or a target that is not ahead, give 0.
uint16_t pbs_seq_distance(SequenceNum to, SequenceNum from) {
  if (to.isNil() || from.isNil() || !(to > from)) return 0;
  return static_cast<uint16_t>((uint32_t{to.value()} + 0xFFFF - from.value()) % 0xFFFF);
}

int pbs_broadcast(MGGroup* group, PBContainer* message, const char* verb, int toWhom) {
  GsdFunctionRecord record(kIdBroadcast, GsdFunctionRecord::kInterface, "toWhom = %lx",
                           static_cast<unsigned long>(toWhom));
  gLastMulticastRefused = false;
  PBMessageHeader* h = message->header();
  bool acked = IsAcked(h->ackFlag);
  std::vector<int> nodes;
  bool first = true;
  for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext()) {
    if (first) {  // the GL itself
      first = false;
      continue;
    }
    const bool to = toWhom == kPBToAll || (toWhom == kPBToBehind && group->HWM > m->HWM) ||
                    (toWhom == kPBToOwingAck && m->pendingAck);
    if (!to) continue;
    nodes.push_back(m->nodeId.nodeNumber);
    // Written for chosen members only; the others keep their flag. It is set before the multicast,
    // so even a refused one leaves the targets marked for the rebroadcast timer.
    m->pendingAck = acked;
  }
  group->endIteration();

  if (nodes.empty()) {
    // Alone in the group: every broadcast up to HWM is complete.
    group->LWM = group->LWM + 1;
    // With LWM 5 and HWM 8, LWM is now 6; the loop releases 6 and 7 and stops at 8.
    if (group->LWM != group->HWM) {
      if (!(group->isNameServerGroup() && group->groupIsInRecovery))
        gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Group " << group->gid
                     << " has no other nodes, but LWM=" << group->LWM << ", HWM=" << group->HWM
                     << (group->groupIsInRecovery ? ", groupIsInRecovery" : "") << endl;
      for (int guard = 0; group->HWM > group->LWM && guard < 0xFFFF; ++guard) {
        pbs_release_cached(group, group->LWM);
        group->LWM = group->LWM + 1;
      }
    }
    // The forced acknowledgement is taken back, as nobody is there to give it, and the broadcast
    // is reported as type 3.
    if (group->ackType == kAckHack) {
      h->ackFlag = kPBNoAck;
      acked = false;
    }
    group->sentPending = 1;
    // Reported by a job, since upcalls must not run inside a multicast call.
    new PBDriveMGSent(group, acked ? 4 : 3);
    group->ackType = kNotExpectingAcks;
    return record.Result(0);
  }
  gLastMulticastRefused = !Multicast(group, message, nodes);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << verb << " broadcast in " << *message << endl;
  return record.Result(static_cast<int>(nodes.size()));
}

int pbs_broadcast(MGGroup* group, PBContainer* message, int ackflag, SequenceNum& seqNum) {
  GsdFunctionRecord record(kIdBroadcast, GsdFunctionRecord::kInterface, "ackflag = %lx",
                           static_cast<unsigned long>(ackflag));
  // Checked before HWM moves, so a rejected message uses up no sequence number.
  if (!pbs_payload_fits(message, "pbs_broadcast")) {
    seqNum = SequenceNum();
    return record.Result(1);
  }
  bool acked = IsAcked(ackflag);
  if (group->ackType == kInternalSync) pbs_cancel_broadcast(group);
  group->HWM = group->HWM.isNil() ? SequenceNum(0) : group->HWM + 1;
  seqNum = group->HWM;
  PBMessageHeader* h = pbs_stamp_header(group, message, false);
  h->ackFlag = static_cast<uint8_t>(ackflag);
  group->ackType = acked ? kType4Broadcast : kNotExpectingAcks;
  // With LWM 10, message 14 is 4 ahead and goes unacknowledged; message 15 is 5 ahead and asks for
  // ACKs. A nil LWM gives distance 0 and never forces this.
  if (!acked && pbs_seq_distance(group->HWM, group->LWM) >= kAckHackDistance) {
    acked = true;
    h->ackFlag = kPBAckNow;
    group->ackType = kAckHack;
  }
  const int count = pbs_broadcast(group, message, "Sent", kPBToAll);
  // With no targets the inner overload has already arranged the report, and nothing is cached or
  // timed.
  if (count == 0) return record.Result(0);
  const bool refused = gLastMulticastRefused;
  // This reference is the cache's; it is given back if the append fails.
  message->incRef();
  if (!group->recoveryCache.append(group->HWM, message)) message->decRef();
  group->sentPending = 1;
  if (acked) {
    if (group->pendingBroadcast) group->pendingBroadcast->decRef();
    group->pendingBroadcast = message;
    message->incRef();
    group->pendingAckCount = count;
    group->blackBalled = 0;
    // Replaces any earlier rebroadcast timer, so the 3 s start anew. It also covers a refused
    // multicast, by sending again to the marked members.
    new PBRebroadcastTimer(group);
    delete group->inactivityTimer;
  } else {
    // Each unacknowledged broadcast replaces the timer, so the quiet period counts from the latest
    // one.
    if (!group->groupIsInRecovery) new PBInactivityTimer(group);
    // A refused multicast has no tracker to report it: the members repair
    // the gap by ARQ, and the meta-group layer still learns it went.
    if (refused) new PBDriveMGSent(group, 3);
  }
  return record.Result(0);
}
