// pbs_inhale_input_message: checks, orders and hands up one received
// message.
#include <cstring>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"
#include "PBBroadcast.h"
#include "PBDomain.h"
#include "PBReceive.h"
#include "PBRecovery.h"
#include "PBSend.h"
#include "PBThread.h"
#include "PBTimers.h"
#include "PBTracking.h"
#include "PBUpcalls.h"
#include "pbs_prm_os.h"

// Takes a received message through code-level, domain, group and sequence-window checks and then
// dispatches it on its type. Broadcasts are put in order by number: the next one is delivered and
// pulls held-back successors after it, a repeat of the newest is normally acknowledged again, and
// one past a gap is held while an ARQ asks for the rest. Directed messages and ACKs feed the water
// marks and pbs_deal_with_acks, and the retransmission requests are served from the recovery
// cache. While the group is in recovery, RECOVER reports are counted down until the leader can
// declare the group recovered.
uint32_t gPbsDirectedWhileType1Pending = 0;
// Raised once for each message that SequenceWordsInWindow turns away before a handler sees it.
uint32_t gPbsRefusedSequenceWords = 0;

namespace {

constexpr uint32_t kIdInhale = 0x3641;
// A flag-3 stream is acknowledged (lazily) once this far ahead of the LWM.
constexpr uint16_t kType3AckDistance = 3;
// Handed to pbs_send for acknowledgements that may wait; those wanted at once pass 0.
constexpr int kLazyLatencyMs = 500;
// How far a daemon of a group can be ahead of another: a group leader turns
// its fifth unacknowledged broadcast past the LWM into an acknowledged one
// and waits for every member, a new leader may lack what the old one had
// sent, and the name server withdraws a broadcast or two when it abandons a
// protocol step.  Generous beside those few, far below the wrap-around
// range: a word further ahead was never sent.
constexpr uint16_t kSequenceWindow = 64;

// A range test, so it holds only while the broadcast flags stay consecutive from kPBAckLazy to
// kPBAnswered.
bool IsBroadcastFlag(uint8_t f) { return f >= kPBAckLazy && f <= kPBAnswered; }

// True when the flag asks for an acknowledgement or the type is a request. Where the domain, group
// or leader does not match, this decides between a NACK and silence: a kPBNoAck broadcast, for
// example, is dropped without a reply.
bool Nackable(const PBMessageHeader& h) {
  if (h.ackFlag == kPBAckLazy || h.ackFlag == kPBAckNow || h.ackFlag == kPBAnswered) return true;
  switch (h.messageType) {
    case kPB_GIME:
    case kPB_PING:
    case kPB_RECOVER:
    case kPB_ARQ:
    case kPB_SOLICIT_RECOVER: return true;
  }
  return false;
}

// The types that may be handed up before a domain is established; protocol messages such as ACK
// and ARQ are not among them.
bool IsTraffic(uint8_t type) {
  return type == kPB_MG_BCAST || type == kPB_SUPP_BCAST || type == kPB_MG_MSG ||
         type == kPB_SUPP_MSG;
}

// The result of locate() counts only if its back pointer names this very group; otherwise the
// group's own list decides. Null means that the sender is not a member.
MGNodeInfo* SenderRecord(MGGroup* group, NodeNum sender) {
  MGNodeInfo* found = MGGroupsInNode::locate(group->gid.groupNumber, sender, 1);
  if (found && found->groupBackPointer == group) return found;
  // Group number 0 names two groups: look in this one's own list.
  found = nullptr;
  for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext())
    if (m->nodeId.nodeNumber == sender) found = m;
  group->endIteration();
  return found;
}

// The hook is optional: if it is unset, the member's return goes unreported. Answered() calls this
// after clearing the member's flag.
void NodeIsVelk(MGGroup* group, MGNodeInfo* member) {
  if (gPbsNameServerHooks.nodeIsVelk) gPbsNameServerHooks.nodeIsVelk(group, member);
}

// Counterpart of NodeIsVelk for a member that refused with ImAPotatoe or UnknownDomain; Nack()
// calls it after pbs_node_down has adjusted the group.
void NodeIsaPotatoe(MGGroup* group, MGNodeInfo* member) {
  if (gPbsNameServerHooks.nodeIsaPotatoe) gPbsNameServerHooks.nodeIsaPotatoe(group, member);
}

// The member answered: it is alive.
void Answered(MGGroup* group, MGNodeInfo* record, bool senderIsGL) {
  // The flag is cleared before the hook runs, so a repeated answer returns here and the member is
  // reported once.
  if (!record->lookingForJVennick) return;
  record->lookingForJVennick = 0;
  // pbs_node_undown starts the ping timer for the leader, so an ordinary member's answer must
  // leave it running.
  if (senderIsGL) delete group->rePingTimer;
  NodeIsVelk(group, record);
}

// Steps 12.1 to 12.4: resends what the requester lacks from the cache.
void ServeRetransmission(MGGroup* group, NodeNum sender, MGNodeInfo* record, PBContainer* request) {
  const PBMessageHeader& h = *request->header();
  if (record == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received ARQ from node " << sender
                 << " that's not in group G=" << group->gid << ", so I'm ignoring him" << endl;
    return;
  }
  const SequenceNum hwm(h.hwm);
  // A member that reports no message at all has nothing older to ask for:
  // a joiner whose insertion the leader counted but that never reached it
  // (the leader died first).  It is sent the newest, as any Nil report is;
  // ignored, a new leader's recovery waited for it for ever.
  if (!hwm.isNil() && record->HWM > hwm) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received ARQ from node " << sender
                 << " with an HWM (" << hwm << ") less than last reported HWM (" << record->HWM
                 << "), so I'm ignoring him" << endl;
    return;
  }
  // Without an HWM there is no newest broadcast to resend.
  if (group->HWM.isNil()) return;
  // With the group's HWM at 20, a requester at 16 that lists 18 is sent 17, 19 and 20, while one
  // that reports Nil is sent only 20.
  SequenceNum n = hwm.isNil() ? group->HWM : hwm + 1;
  // This is only traced. The numbers are still looked up, and those no longer in the cache are
  // passed over one by one.
  if (!(n > group->LWM))
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received ARQ from node " << sender
                 << " that's hopelessly out-of-date" << endl;
  // The held list: u16 numbers while whole ones remain (an odd byte is none).
  const int listed = request->payloadLength() / 2;
  int next = 0;
  // The payload need not be aligned for a uint16_t, so each number is copied out; its bytes are
  // taken as they lie, without swapping.
  auto listedAt = [&](int i) {
    uint16_t v;
    std::memcpy(&v, request->payload() + 2 * i, sizeof v);
    return SequenceNum(v);
  };
  // Sequence numbers wrap and so have no largest value; the guard bounds the walk whatever the
  // comparison yields.
  for (int guard = 0; guard < 0xFFFF; ++guard, n = n + 1) {
    if (n > group->HWM) break;
    while (next < listed && n > listedAt(next)) ++next;
    // The list must be in ascending order, because the cursor never moves back: with 19 listed
    // before 18, number 18 is not recognised and is sent again.
    if (next < listed && listedAt(next) == n) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "ARQ: supposedly has sn=[" << n << "]"
                   << endl;
      ++next;
      continue;
    }
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "ARQ: needs sn=[" << n << "]" << endl;
    PBContainer* copy = nullptr;
    if (!group->recoveryCache.lookup(n, copy)) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Message " << n
                   << " missing from recovery cache" << endl;
      // One missing entry does not end the walk; the later numbers are still tried.
      continue;
    }
    pbs_stamp_header(group, copy, true);
    int rc = pbs_send_tracked(sender, copy, new PBPrmTrackingObject(copy), kPbsDatagram);
    if (rc != 0) {
      pbs_trace_prm_failure("PrmSendTo()", rc);
    } else {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << sender
                   << " a replacement copy of " << *copy << endl;
    }
  }
}

// Step 8: an in-order broadcast, then every held-back one that follows it.
int Deliver(MGGroup* group, NodeNum sender, PBContainer* message) {
  // Each round delivers one message and then looks for its successor in the out-of-order cache.
  // With the HWM at 7 and 9 and 10 held back, the arrival of 8 delivers 8, 9 and 10 in one call.
  for (int guard = 0; guard < 0xFFFF; ++guard) {
    PBMessageHeader& h = *message->header();
    // An answered broadcast is handed up without being cached and without raising the HWM here, so
    // the search for held-back successors is skipped as well.
    if (h.ackFlag == kPBAnswered) {
      PBUpcall::Incoming(group, sender, message);
      message->decRef();
      return 1;
    }
    // The cache needs a reference of its own, since the one passed in is released after the
    // upcall. If the append fails, the extra one is given back.
    message->incRef();
    if (!group->recoveryCache.append(h.hwm, message)) message->decRef();
    // Raised before pbs_send and the upcall, so that both work with a group that already counts
    // this message as held.
    group->HWM = group->HWM + 1;
    if (PBContainer* pending = group->pendingType1) {
      // A higher-numbered broadcast can stand as the answer to this daemon's own pending type-1
      // message. If that was sent at 30, a kPB_SUPP_BCAST numbered 31 settles it; a kPB_MG_BCAST
      // numbered 31 does so only when the pending message is a kPB_MG_MSG.
      const bool answered =
          SequenceNum(h.hwm) > SequenceNum(pending->header()->hwm) &&
          (h.messageType == kPB_SUPP_BCAST || pending->header()->messageType == kPB_MG_MSG);
      if (answered) {
        pending->decRef();
        group->pendingType1 = nullptr;
        delete group->retransmissionTimer;
        delete group->pendingType1Tracker;
      }
    }
    if (h.ackFlag == kPBAckLazy) {
      pbs_send(group, message, kLazyLatencyMs);
    } else if (h.ackFlag == kPBAckNow) {
      pbs_send(group, message, 0);
    } else if (pbs_seq_distance(group->HWM, group->LWM) >= kType3AckDistance) {
      // With the LWM at 10, broadcasts 11 and 12 are not acknowledged here; 13 makes the distance
      // three and is.
      pbs_send(group, message, kLazyLatencyMs);
    }
    if (group->groupIsInRecovery && group->weAreTheGL) {
      // Recover() accepts a member only when its HWM equals the leader's, which has just moved, so
      // the solicit timer is made due at once.
      pbs_recovered__NOT(group);
      if (group->solicitRecoverTimer) group->solicitRecoverTimer->Reschedule(TimeClass(0, 0));
    }
    PBUpcall::Incoming(group, sender, message);
    message->decRef();
    if (group->groupIsInRecovery && !group->weAreTheGL) new PBReRecoverTimer(group);
    PBContainer* held = nullptr;
    if (!group->outOfOrderCache.lookupAndRemove(group->HWM + 1, held)) return 1;
    // The reference the cache held passes to the loop, which releases it after the upcall like
    // that of the first message.
    message = held;
  }
  return 1;
}

// Admits a broadcast and sorts it by its place relative to the HWM. With the HWM at 20, number 19
// is dropped, 20 is a duplicate, 21 is delivered and 22 is held back behind an ARQ.
int Broadcast(MGGroup* group, NodeNum sender, MGNodeInfo* record, bool senderIsGL,
              PBContainer* message) {
  const PBMessageHeader& h = *message->header();
  if (!IsBroadcastFlag(h.ackFlag)) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received broadcast with unknown ACK flag"
                 << endl;
    pbs_NACK_this(sender, message, UnknownACKFlag);
    return 0;
  }
  // A sender other than the leader is accepted in two cases: this daemon is itself a leader in
  // recovery, still gathering what the others hold, or it has no HWM yet.
  if (!senderIsGL && !(group->groupIsInRecovery && group->weAreTheGL) && !group->HWM.isNil()) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received broadcast from non-GL node "
                 << sender << endl;
    if (Nackable(h) && group->isNameServerGroup()) pbs_NACK_this(sender, message, NotGroupLeader);
    return 0;
  }
  // A member that has yet to prove itself alive is treated like a stranger until
  // lookingForJVennick is cleared, for instance by Answered().
  if (record == nullptr || record->lookingForJVennick) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received broadcast from non-member node "
                 << sender << endl;
    return 0;
  }
  const SequenceNum seq(h.hwm);
  if (seq.isNil()) return 0;  // no broadcast carries Nil
  if (group->HWM.isNil()) {
    // The first broadcast seen sets the starting point: for number 40 both marks become 39, so 40
    // is the next in order and is delivered.
    group->HWM = group->LWM = seq - 1;
  } else {
    pbs_absorb_water_marks(group, record, message, senderIsGL);
  }
  if (group->HWM > seq) return 0;  // an old copy
  if (seq == group->HWM) {
    switch (h.ackFlag) {
      case kPBAckLazy:
        // Outside recovery, a repeat that arrives while a type-1 message is pending is not
        // acknowledged; the retransmission timer is made due at once instead.
        if (group->pendingType1 && !group->groupIsInRecovery) {
          if (group->retransmissionTimer) group->retransmissionTimer->Reschedule(TimeClass(0, 0));
          return 0;
        }
        break;
      case kPBAnswered:
        if (group->HWM > group->LWM) {
          PBContainer* cached = nullptr;
          if (group->recoveryCache.lookup(group->HWM, cached)) {
            // A repeated number must carry the same content as the cached broadcast, otherwise it
            // is refused with NameServerNack. The lengths are compared first, so that memcmp does
            // not read past the shorter payload.
            const bool same =
                cached->payloadLength() == message->payloadLength() &&
                std::memcmp(cached->wire(), message->wire(), 14) == 0 &&
                std::memcmp(cached->payload(), message->payload(), message->payloadLength()) == 0;
            if (!same) {
              gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                           << "Duplicate nackable bcast that is not duplicate" << endl;
              pbs_NACK_this(sender, message, NameServerNack);
              return 0;
            }
          }
        }
        break;
      case kPBNoAck:
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received duplicate type-3 broadcast"
                     << endl;
        return 0;
    }
    // The message is already held, so nothing is handed up again; only the acknowledgement is
    // repeated, without delay, in case the earlier one was lost.
    pbs_send(group, message, 0);
    message->decRef();
    return 1;
  }
  if (seq > group->HWM + 1) {  // a gap
    // Sent before the cache is searched, so that a further copy of a message already held back
    // asks again for the missing ones.
    pbs_send_ARQ(group, sender, kPB_ARQ);
    PBContainer* held = nullptr;
    if (group->outOfOrderCache.lookup(seq, held)) return 0;
    // A successful append takes over the caller's reference, hence the 1 without a decRef;
    // Deliver() releases it when the gap has closed.
    if (!group->outOfOrderCache.append(seq, message)) return 0;
    return 1;
  }
  return Deliver(group, sender, message);
}

// Handles a message addressed to this daemon alone. It also serves as an acknowledgement, so the
// water marks and the pending count are brought up to date before the upcall, and that holds even
// for a type-1 message then discarded as a duplicate.
int Directed(MGGroup* group, NodeNum sender, MGNodeInfo* record, PBContainer* message) {
  const PBMessageHeader& h = *message->header();
  if (record && record->lookingForJVennick) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Ignored message from undown node " << sender
                 << endl;
    return 0;
  }
  pbs_absorb_water_marks(group, record, message, record != nullptr && record == group->GL());
  pbs_deal_with_acks(group, record, &h);
  if (PBContainer* pending = group->pendingType1) {
    if (h.messageType == kPB_SUPP_MSG && pending->header()->messageType == kPB_SUPP_MSG &&
        !(SequenceNum(pending->header()->hwm) > SequenceNum(h.hwm))) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Have pending type-1, received directed supp message, no action." << endl;
      ++gPbsDirectedWhileType1Pending;
    }
  }
  if (h.ackFlag == kPBSubmitted && record) {
    // lastType1 is the highest submitted number taken from this member: after 5, a repeated 5 or a
    // late 4 is dropped and 6 is handed up.
    if (!(SequenceNum(h.hwm) > record->lastType1)) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Old or duplicate type-1 message discarded"
                   << endl;
      return 0;
    }
    record->lastType1 = SequenceNum(h.hwm);
  }
  PBUpcall::Incoming(group, sender, message);
  message->decRef();
  return 1;
}

// Sorts a refusal by the reason in the first four payload bytes; a shorter payload leaves the
// preset value. A sender without the domain may be treated as failed, two reasons from the leader
// during recovery end in the Nacked upcall, and everything else goes to pbs_deal_with_acks as an
// ordinary NACK.
int Nack(MGGroup* group, MGNodeInfo* record, bool senderIsGL, PBContainer* message) {
  const PBMessageHeader& h = *message->header();
  uint32_t reason = 0xFFFFFFFF;
  if (message->payloadLength() >= 4) std::memcpy(&reason, message->payload(), sizeof reason);
  if (record && group->weAreTheGL) {
    const SequenceNum old = record->HWM;
    // A member that refuses must not hold the LWM back, so the leader counts it as up to date.
    // Recalculating is needed only if it may have been the lowest, that is, if it stood at the LWM
    // or had reported nothing.
    record->HWM = group->HWM;
    if (!group->groupIsInRecovery && (old == group->LWM || old.isNil()))
      pbs_recalc_group_LWM(group);
  }
  if (reason == ImAPotatoe || reason == UnknownDomain) {
    // The null header settles the member's outstanding reply without setting blackBalled, as for a
    // failed member.
    pbs_deal_with_acks(group, record, nullptr);
    if (record && group->isNameServerGroup() &&
        (group->weAreTheGL || record->lookingForJVennick || group->groupIsInRecovery)) {
      record->lookingForJVennick = 0;
      if (senderIsGL) delete group->rePingTimer;
      pbs_node_down(group, record);
      NodeIsaPotatoe(group, record);
    }
    return 0;
  }
  // A leader that does not know the group cannot complete its recovery, so the refusal is reported
  // instead of waiting on.
  if (reason == UnknownGroup && group->groupIsInRecovery && senderIsGL) {
    PBUpcall::Nacked(group);
    return 0;
  }
  // A joiner whose insertion died with the old leader before the new one
  // heard of it: the new leader refuses its RECOVER as a stranger's, and
  // waiting would repeat that for ever.  It starts its join again.
  if (reason == YoureNotInMyGroup && group->groupIsInRecovery && senderIsGL &&
      group->layer.justCreated) {
    PBUpcall::Nacked(group);
    return 0;
  }
  pbs_deal_with_acks(group, record, &h);
  return 0;
}

// Takes a member's report of what it holds; outside recovery it is served like an ARQ. During
// recovery the report counts only at equal HWMs. With the leader at 50, a member at 48 is sent 49
// and 50 unless it lists them and stays pending, one at 52 is asked by GIME for what the leader
// lacks, and one at 50 lowers the count.
int Recover(MGGroup* group, NodeNum sender, MGNodeInfo* record, bool senderIsGL,
            PBContainer* message) {
  if (!group->weAreTheGL) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Discarded a seemingly spurious RECOVER message" << endl;
    return 0;
  }
  if (!group->groupIsInRecovery) {
    if (record == nullptr) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Received a RECOVER message from a node not in our group" << endl;
      pbs_NACK_this(sender, message, YoureNotInMyGroup);
      return 0;
    }
    ServeRetransmission(group, sender, record, message);
    return 0;
  }
  // Without the flag test, a repeated report would lower the count twice and end the recovery with
  // another member still missing.
  if (record == nullptr || !record->pendingRecover) return 0;
  const SequenceNum hwm(message->header()->hwm);
  if (hwm.isNil() || group->HWM > hwm) {
    ServeRetransmission(group, sender, record, message);
    return 0;
  }
  if (hwm > group->HWM) {
    pbs_send_ARQ(group, sender, kPB_GIME);
    return 0;
  }
  Answered(group, record, senderIsGL);
  pbs_absorb_water_marks(group, record, message, false);
  record->pendingRecover = 0;
  if (--group->pendingRecoverCount > 0) return 0;
  group->pendingRecoverCount = 0;
  // The name server's group keeps its recovery flag and its LWM at this point; other groups leave
  // recovery before the Recovered upcall.
  if (!group->isNameServerGroup()) {
    group->groupIsInRecovery = 0;
    pbs_recalc_group_LWM(group);
  }
  delete group->solicitRecoverTimer;
  // Messages still held back lie beyond a gap that the recovery did not fill, so they are dropped
  // before the group is reported as recovered.
  pbs_empty_out_of_order(group);
  PBUpcall::Recovered(group);
  return 0;
}

// Whether the sequence words of a message are within what its sender can
// have sent.  On the leader a member's HWM is what it holds of the leader's
// own broadcasts: never ahead of them outside recovery (the name server's
// group excepted, see kSequenceWindow).  On a member the leader's HWM and
// LWM lie at most the window ahead of what this member holds.  A group
// without numbers yet (a joiner) takes whatever comes first.
bool SequenceWordsInWindow(MGGroup* group, MGNodeInfo* record, bool senderIsGL,
                           const PBMessageHeader& h) {
  switch (h.messageType) {
    case kPB_MG_BCAST:
    case kPB_SUPP_BCAST:
    case kPB_ACK:
    case kPB_MG_MSG:
    case kPB_SUPP_MSG:
    case kPB_NACK:
    case kPB_RECOVER: break;
    default: return true;  // the others' words change nothing
  }
  if (record == nullptr || group->HWM.isNil()) return true;
  const SequenceNum hwm(h.hwm);
  const SequenceNum lwm(h.lwm);
  if (group->weAreTheGL) {
    const bool slack = group->groupIsInRecovery || group->isNameServerGroup();
    // With the HWM at 100, a member may claim at most 100 normally and 164 with the slack. A Nil
    // word claims nothing and passes.
    const SequenceNum limit = group->HWM + (slack ? kSequenceWindow : 0);
    return hwm.isNil() || !(hwm > limit);
  }
  if (!senderIsGL) return true;  // a member's words are not used here
  const SequenceNum limit = group->HWM + kSequenceWindow;
  return (hwm.isNil() || !(hwm > limit)) && (lwm.isNil() || !(lwm > limit));
}

}  // namespace

// Entry point for one received message. The checks run from the outside in, as each needs the
// result of the one before: the domain gives the group, the group gives the sender's record. No
// water mark or pending count changes before the sequence words are accepted. Returns 1 when the
// reference passed in has been used up, and 0 when it is still the caller's to release.
int pbs_inhale_input_message(NodeNum sender, PBContainer* message) {
  GsdFunctionRecord record(kIdInhale, GsdFunctionRecord::kInterface, "node = %lx",
                           static_cast<unsigned long>(sender));
  const PBMessageHeader& h = *message->header();
  if (h.codeLevel != kFernhollow && h.codeLevel != kAshmere) {
    pbs_NACK_this(sender, message, UnknownCodeLevel);
    return record.Result(0);
  }
  message->setCodeLevel(static_cast<ECodeLevel>(h.codeLevel));
  message->setSourceNode(sender);

  if (!domainEstablished) {
    // Without an established domain, traffic for group 0 is still handed up if domainList has that
    // group. This path keeps no order and updates no water marks.
    if (h.groupNumber == 0 && IsTraffic(h.messageType) && domainList && domainList->numGroups > 0 &&
        domainList->groups[0]) {
      PBUpcall::Incoming(domainList->groups[0], sender, message);
      message->decRef();
      return record.Result(1);
    }
    // An ACK or NACK gets no reply here; otherwise two daemons without a domain would go on
    // refusing each other's refusals.
    if (h.messageType != kPB_ACK && h.messageType != kPB_NACK)
      pbs_NACK_this(sender, message, ImAPotatoe);
    return record.Result(0);
  }

  PBDomain* domain = pbs_find_domain(h.domain());
  if (domain == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Input message received with unknown domain-ID (" << h.domain() << ")" << endl;
    if (Nackable(h)) pbs_NACK_this(sender, message, UnknownDomain);
    return record.Result(0);
  }
  // The number is checked against numGroups before it is used as an index. The full gid is
  // compared as well, because the slot may hold a different group with the same number.
  MGGroup* group = h.groupNumber < domain->numGroups ? domain->groups[h.groupNumber] : nullptr;
  if (group == nullptr || group->gid != h.group()) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Input message received with unknown group-ID (" << h.group() << ")" << endl;
    if (Nackable(h)) pbs_NACK_this(sender, message, UnknownGroup);
    return record.Result(0);
  }
  MGNodeInfo* from = SenderRecord(group, sender);
  // Without the null test, a stranger would pass for the leader whenever GL() is null too.
  const bool senderIsGL = from != nullptr && from == group->GL();
  if (!SequenceWordsInWindow(group, from, senderIsGL, h)) {
    ++gPbsRefusedSequenceWords;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Refused " << *message << " from node "
                 << sender << ": its sequence numbers lie beyond what it can have sent in group "
                 << group->gid << " (HWM " << group->HWM << ", LWM " << group->LWM << ")" << endl;
    return record.Result(0);
  }

  switch (h.messageType) {
    case kPB_MG_BCAST:
    case kPB_SUPP_BCAST: return record.Result(Broadcast(group, sender, from, senderIsGL, message));
    case kPB_ACK:
      pbs_absorb_water_marks(group, from, message, senderIsGL);
      pbs_deal_with_acks(group, from, &h);
      return record.Result(0);
    case kPB_SUPP_MSG:
      // A domainNode of 0xFFFF lets a sender outside the group through; Directed() then runs with
      // a null record.
      if (from == nullptr && h.domainNode != 0xFFFF) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Ignored message from node " << sender
                     << " who isn't in the group" << endl;
        return record.Result(0);
      }
      [[fallthrough]];
    case kPB_MG_MSG: return record.Result(Directed(group, sender, from, message));
    case kPB_ARQ:
      // This is only traced; the request is served from this daemon's cache all the same.
      if (!group->weAreTheGL)
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                     << "Received a Selective ARQ and we are not the GL" << endl;
      [[fallthrough]];
    case kPB_GIME: ServeRetransmission(group, sender, from, message); return record.Result(0);
    case kPB_NACK: return record.Result(Nack(group, from, senderIsGL, message));
    case kPB_RECOVER: return record.Result(Recover(group, sender, from, senderIsGL, message));
    case kPB_SOLICIT_RECOVER:
      if (senderIsGL) {
        if (group->groupIsInRecovery) {
          // During recovery the answer is left to the timer; outside it, a RECOVER is sent
          // directly.
          new PBReRecoverTimer(group);
        } else {
          gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                       << "and I thought the group was already recovered..." << endl;
          pbs_send_ARQ(group, sender, kPB_RECOVER);
        }
      } else if (!group->isNameServerGroup()) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Node " << sender
                     << " isn't the GL, but I'll humor him" << endl;
        pbs_send_ARQ(group, sender, kPB_RECOVER);
      } else {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Node " << sender
                     << " isn't the NS, so I won't send a RECOVER" << endl;
      }
      return record.Result(0);
    case kPB_PING:
      if (group->isNameServerGroup()) {
        pbs_send_ARQ(group, sender, kPB_PING_RSP);
      } else {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Node " << sender
                     << " pinged us on a group other than the NSMG" << endl;
      }
      return record.Result(0);
    case kPB_PING_RSP:
      if (!group->isNameServerGroup()) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Node " << sender
                     << " responded to a ping on a group other than the NSMG" << endl;
      } else if (from) {
        Answered(group, from, senderIsGL);
      }
      return record.Result(0);
  }
  gTraceStream << TRACE_LOCATION << TRACE_WEIRD
               << "Input message received with unknown message type:" << h.messageType << endl;
  pbs_NACK_this(sender, message, UnknownMessageType);
  return record.Result(0);
}
