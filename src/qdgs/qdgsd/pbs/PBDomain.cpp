// Domains and the per-group broadcast state.
#include "PBDomain.h"

#include <cstring>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "PBSend.h"
#include "PBTimers.h"
#include "PBTracking.h"

// Keeps the list of known domains, current one at the head, and sets up and tears down the
// broadcast state of the meta-groups entered in them. Forming or joining a domain pushes its
// record first, because pbs_create_group takes the domain id from the head and enters the group
// there. The initial record ends the list and is recognised by its null next pointer; in normal
// operation the loops that drop records stop at it. pbs_init_domains has to run before the
// operations that read the head.
PBDomain* domainList = nullptr;

namespace {

constexpr uint32_t kIdDomain = 0x3610;

// The table starts zeroed, so a group number without a group reads as null. The record is not in
// the list until PushFront links it.
PBDomain* NewDomain(const NodeId& id, uint32_t numGroups) {
  auto* d = new PBDomain;
  d->next = nullptr;
  d->domainId = id;
  d->numGroups = numGroups;
  d->groups = new MGGroup*[numGroups]();
  return d;
}

void DeleteDomain(PBDomain* d) {
  delete[] d->groups;
  delete d;
}

void PushFront(PBDomain* d) {
  d->next = domainList;
  domainList = d;
}

bool IsInitial(const PBDomain* d) { return d->next == nullptr; }

// Takes the pointer by reference and nulls it, so a second release of the same field does nothing.
void ReleaseContainer(PBContainer*& c) {
  if (c) c->decRef();
  c = nullptr;
}

// Step 2 of pbs_create_group and step 4 of pbs_init: a clean broadcast state.
void ClearBroadcastState(MGGroup* g) {
  // Pointers are overwritten here, not freed. Timers and trackers must already be cancelled, as
  // pbs_create_group does, or nothing would lead back to them.
  g->weAreTheGL = g->groupIsInRecovery = g->sentPending = g->blackBalled = 0;
  g->pendingAckCount = g->pendingRecoverCount = g->ackType = 0;
  g->pendingBroadcast = g->pendingType1 = nullptr;
  g->rebroadcastTimer = nullptr;
  g->pendingBroadcastTracker = nullptr;
  g->inactivityTimer = nullptr;
  g->retransmissionTimer = nullptr;
  g->pendingType1Tracker = nullptr;
  g->solicitRecoverTimer = nullptr;
  g->driveMGRecovered = nullptr;
  g->reRecoverTimer = nullptr;
  g->rePingTimer = nullptr;
  g->lazyAck = nullptr;
  g->HWM = SequenceNum();
  g->LWM = SequenceNum();
}

// Copies the group's HWM, so the group's own marks must be set first: in a new group members start
// at 0 on the leader and at Nil elsewhere.
void ClearMemberMarks(MGGroup* g, MGNodeInfo* m) {
  m->HWM = g->HWM;
  m->lastType1 = SequenceNum();
  m->pendingAck = m->pendingRecover = m->lookingForJVennick = 0;
}

// Null for a value outside the enum lets pbs_status print the raw number instead.
const char* AckTypeName(int32_t t) {
  switch (t) {
    case kNotExpectingAcks: return "kNotExpectingAcks";
    case kType4Broadcast: return "kType4Broadcast";
    case kAckHack: return "kAckHack";
    case kInternalSync: return "kInternalSync";
  }
  return nullptr;
}

}  // namespace

void pbs_init_domains(MGGroup* grovel_group) {
  gMGGroupGoneHook = pbs_group_gone;
  // A null group is accepted; the initial record then holds an empty slot.
  if (grovel_group) {
    grovel_group->domainId = NodeId{0xFFFF, SequenceNum()};
    ClearBroadcastState(grovel_group);
  }
  PBDomain* initial = NewDomain(NodeId{0xFFFF, SequenceNum()}, 1);
  initial->groups[0] = grovel_group;
  domainList = initial;
}

PBDomain* pbs_find_domain(const NodeId& id) {
  for (PBDomain* d = domainList; d; d = d->next)
    if (d->domainId == id) return d;
  return nullptr;
}

// Removes the initial record as well, so pbs_init_domains must run again before the list is used.
void pbs_domains_reset_for_test() {
  while (domainList) {
    PBDomain* next = domainList->next;
    DeleteDomain(domainList);
    domainList = next;
  }
}

int pbs_create_group(MGGroup* group) {
  GsdFunctionRecord record(kIdDomain, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  PBDomain* current = domainList;
  group->domainId = current->domainId;
  pbs_cancel_group_jobs(group);  // a group set up again keeps no old job
  ClearBroadcastState(group);
  MGNodeInfo* first = group->initIteration();
  // The first member in iteration order counts as leader, compared by node number alone. A leader
  // starts numbering from 0; any other node, or a group with no members, keeps Nil marks.
  if (first && first->nodeId.nodeNumber == gMyNodeId.nodeNumber) {
    group->weAreTheGL = 1;
    group->LWM = group->HWM = SequenceNum(0);
  }
  // Carries on the iteration opened above, whose first member is already in hand. It runs after
  // the leader test because the marks copy the group's HWM.
  for (MGNodeInfo* m = first; m; m = group->iterateNext()) ClearMemberMarks(group, m);
  group->endIteration();

  const GroupNum n = group->gid.groupNumber;
  if (n >= current->numGroups) {
    // Grows to just fit: group 20 in a 16-entry table gives 21 entries, with 16 to 19 null. Only
    // the current record grows, so tables in the list may differ in length.
    auto** grown = new MGGroup*[n + 1u]();
    std::memcpy(grown, current->groups, current->numGroups * sizeof *grown);
    delete[] current->groups;
    current->groups = grown;
    current->numGroups = n + 1u;
  }
  current->groups[n] = group;
  return record.Result(0);
}

void pbs_group_gone(MGGroup* group) { pbs_delete_group(group); }

void pbs_cancel_group_jobs(MGGroup* group) {
  gMGGroupGoneHook = pbs_group_gone;
  // A job that is not queued is null here, and deleting null does nothing.
  delete group->retransmissionTimer;
  delete group->rebroadcastTimer;
  delete group->inactivityTimer;
  delete group->rePingTimer;
  delete group->reRecoverTimer;
  delete group->solicitRecoverTimer;
  delete group->driveMGRecovered;
  if (PBPendingBroadcast* t = group->pendingBroadcastTracker) {
    t->Detach();
    group->pendingBroadcastTracker = nullptr;
  }
  if (PBPendingType1* t = group->pendingType1Tracker) {
    // The send itself may still finish; the tracker forgets the group.
    t->Detach();
    group->pendingType1Tracker = nullptr;
  }
  // The waiting acknowledgement is dropped unsent, along with its container reference;
  // pbs_send_pending_ack is the call that sends it first. Its destructor reads the group, so the
  // group must still exist.
  delete group->lazyAck;
  group->lazyAck = nullptr;
  // A PBDriveMGSent that is already running has left this field, so a group given up from within
  // its upcalls does not delete the job under the dispatcher.
  delete group->driveMGSent;
  group->driveMGSent = nullptr;
}

int pbs_delete_group(MGGroup* group) {
  GsdFunctionRecord record(kIdDomain, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  // Jobs go first, so that none still names the group while its containers and caches are
  // released.
  pbs_cancel_group_jobs(group);
  ReleaseContainer(group->pendingBroadcast);
  group->sentPending = 0;
  ReleaseContainer(group->pendingType1);
  group->stickyCache.deleteAll();
  group->recoveryCache.removeMultiple(PBMessageCache::ReleaseEntry);
  group->outOfOrderCache.removeMultiple(PBMessageCache::ReleaseEntry);
  const GroupNum n = group->gid.groupNumber;
  // Goes through every record but the initial one, since pbs_new_domain_ID copies tables and one
  // group can sit in several. The bound is tested per record because table sizes differ, and the
  // pointer comparison spares another group that now uses the same number.
  for (PBDomain* d = domainList; d && !IsInitial(d); d = d->next)
    if (n < d->numGroups && d->groups[n] == group) d->groups[n] = nullptr;
  return record.Result(0);
}

int pbs_new_node(MGGroup* group, MGNodeInfo* node) {
  GsdFunctionRecord record(kIdDomain, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  // Covers this node being added as the leader. The marks are set before ClearMemberMarks so that
  // the node's own HWM becomes 0 too.
  if (node->nodeId.nodeNumber == gMyNodeId.nodeNumber && group->GL() == node) {
    group->weAreTheGL = 1;
    group->LWM = group->HWM = SequenceNum(0);
  }
  ClearMemberMarks(group, node);
  // A node added while the leader is recovering the group is waited for as well: with two members
  // outstanding the count becomes 3. Flag and count must change together, and after
  // ClearMemberMarks, which zeroes the flag.
  if (group->weAreTheGL && group->groupIsInRecovery) {
    node->pendingRecover = 1;
    ++group->pendingRecoverCount;
  }
  return record.Result(0);
}

int pbs_form_domain(MGGroup* nsMetaGroup, const NodeId* domainId) {
  GsdFunctionRecord record(kIdDomain);
  PushFront(NewDomain(*domainId, kPBInitialDomainGroups));
  domainEstablished = true;
  pbs_create_group(nsMetaGroup);
  // Set without a test: pbs_create_group does this only when the node is first in the member list,
  // but the node that forms the domain leads it regardless.
  nsMetaGroup->weAreTheGL = 1;
  nsMetaGroup->LWM = nsMetaGroup->HWM = SequenceNum(0);
  return record.Result(0);
}

int pbs_join_domain(MGGroup* nsMetaGroup, PBContainer* announcement) {
  GsdFunctionRecord record(kIdDomain);
  const PBMessageHeader* h = announcement->header();
  PushFront(NewDomain(h->domain(), kPBInitialDomainGroups));
  domainEstablished = true;
  pbs_create_group(nsMetaGroup);
  const SequenceNum hwm(h->hwm);
  nsMetaGroup->HWM = hwm;
  // An announcement numbered 7 gives HWM 7 and LWM 6, leaving it the one message above the low
  // mark. Nil has no predecessor, so both marks are then Nil.
  nsMetaGroup->LWM = hwm.isNil() ? hwm : hwm - 1;
  // The cache keeps the announcement for members that may still ask for it.
  announcement->incRef();
  // The reference taken above is for the cache. When append returns 0 it is given back, and the
  // caller's own reference is not affected.
  if (nsMetaGroup->recoveryCache.append(hwm, announcement) == 0) announcement->decRef();
  // Acknowledge it at once (a lazy acknowledgement due now).
  pbs_send(nsMetaGroup, announcement, 0);
  return record.Result(0);
}

int pbs_new_domain_ID(const NodeId* old_domain, const NodeId* new_domain, PBContainer* container) {
  GsdFunctionRecord record(kIdDomain);
  PBDomain* old = pbs_find_domain(*old_domain);
  if (old == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "pbs_new_domain_ID: domain " << *old_domain
                 << " not known" << endl;
    return record.Result(0);
  }
  PBDomain* d = NewDomain(*new_domain, old->numGroups);
  // Both records now point at the same groups; only the table is duplicated. The sizes match
  // because the new record was made with the old one's count.
  std::memcpy(d->groups, old->groups, old->numGroups * sizeof *d->groups);
  PushFront(d);
  MGGroup* nsMetaGroup = d->numGroups > 0 ? d->groups[0] : nullptr;
  // The new record stays in place even without a name server's group; only the handling of the
  // message is skipped.
  if (container && nsMetaGroup == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "pbs_new_domain_ID: domain " << *old_domain
                 << " holds no name server's group" << endl;
  } else if (container) {
    // The take-over's announcement was delivered unnumbered: it takes its
    // place in the stream here, is kept for members that may ask for it
    // and is acknowledged at once, so that its leader does not resend it.
    container->incRef();
    if (nsMetaGroup->recoveryCache.append(SequenceNum(container->header()->hwm), container) == 0)
      container->decRef();
    nsMetaGroup->HWM = nsMetaGroup->HWM + 1;
    pbs_send(nsMetaGroup, container, 0);
  }
  return record.Result(0);
}

int pbs_delete_domain_ID(const NodeId* keep_this_one) {
  GsdFunctionRecord record(kIdDomain);
  PBDomain* kept = pbs_find_domain(*keep_this_one);
  // The initial record is refused because the second loop below follows kept->next, which is null
  // there.
  if (kept == nullptr || IsInitial(kept)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "pbs_delete_domain_ID: domain "
                 << *keep_this_one << " is no domain to keep" << endl;
    return record.Result(0);
  }
  // Drops the records newer than the kept one, which becomes current. With newest, middle, oldest,
  // initial and middle kept, this loop removes newest and the next one removes oldest.
  while (domainList != kept) {
    PBDomain* next = domainList->next;
    DeleteDomain(domainList);
    domainList = next;
  }
  while (!IsInitial(kept->next)) {
    PBDomain* gone = kept->next;
    kept->next = gone->next;
    DeleteDomain(gone);
  }
  return record.Result(0);
}

int pbs_reinit() {
  GsdFunctionRecord record(kIdDomain);
  if (!domainEstablished) return record.Result(0);
  // Must happen while the current record is still the head. After the loop, slot 0 of the head
  // would be the grovel group, which is not to be torn down.
  if (domainList->numGroups > 0 && domainList->groups[0]) pbs_delete_group(domainList->groups[0]);
  while (!IsInitial(domainList)) {
    PBDomain* next = domainList->next;
    DeleteDomain(domainList);
    domainList = next;
  }
  domainEstablished = false;
  return record.Result(0);
}

// Fills in what follows from the group's state. The ackFlag, messageType and mgMessageType bytes
// are left to the caller, and a caller may overwrite stamped fields afterwards, as PBLazyAck::main
// does with the domain, HWM and LWM of the message it acknowledges.
PBMessageHeader* pbs_stamp_header(MGGroup* group, PBContainer* container, bool leaveSeqNumAlone) {
  PBMessageHeader* h = container->header();
  h->setDomain(group->domainId);
  h->setGroup(group->gid);
  // With leaveSeqNumAlone the HWM already in the header survives, so a message can keep its number
  // while its LWM is brought up to date.
  if (!leaveSeqNumAlone) h->hwm = group->HWM.value();
  h->lwm = group->LWM.value();
  // setCodeLevel changes only the container's member, so the header byte is written separately to
  // keep the two equal.
  container->setCodeLevel(gCodeLevel.Level());
  h->codeLevel = static_cast<uint8_t>(gCodeLevel.Level());
  return h;
}

void pbs_status() {
  gTraceStream.BeginQueryString();
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << g->gid << " " << g->name << ":"
                 << " HWM " << g->HWM << " LWM " << g->LWM << (g->weAreTheGL ? " weAreTheGL " : " ")
                 << (g->groupIsInRecovery ? " groupIsInRecovery " : " ") << endl;
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << (g->pendingBroadcast ? " pendingBroadcast " : " ")
                 << " pendingAckCount=" << g->pendingAckCount << " ";
    if (const char* name = AckTypeName(g->ackType)) {
      gTraceStream << name;
    } else {
      gTraceStream << "UNKNOWN(" << g->ackType << ")";
    }
    gTraceStream << (g->blackBalled ? " blackBalled " : " ")
                 << " pendingRecoverCount=" << g->pendingRecoverCount << endl;
    for (MGNodeInfo* m = g->initIteration(); m; m = g->iterateNext()) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "\t" << static_cast<const MGNodeInfo*>(m)
                   << ": HWM=" << m->HWM << ": lastType1=" << m->lastType1
                   << (m->pendingAck ? " pendingAck " : " ")
                   << (m->pendingRecover ? " pendingRecover " : " ")
                   << (m->lookingForJVennick ? " lookingForJVennick " : " ") << endl;
    }
    g->endIteration();
  }
  MGGroup::endGroupIteration();
  gTraceStream.EndQueryString();
}
