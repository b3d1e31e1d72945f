// Send-tracking objects and the tracker of a submission.
#include "PBTracking.h"

#include "GsdTrace.h"
#include "MGGroup.h"
#include "PBDomain.h"
#include "PBUpcalls.h"
#include "pbs_prm_os.h"

// Ties a container reference to a send whose outcome matters to a group. pbs_send_tracked starts
// the send under the tracker's handle, and the tracker deletes itself when the result comes. The
// two derived trackers also occupy a slot in their group, where a newer one detaches and replaces
// the older.
PBPrmTrackingObject::PBPrmTrackingObject(PBContainer* container) : container_(container) {
  container_->incRef();
}

PBPrmTrackingObject::~PBPrmTrackingObject() {
  // A queued result job goes with the base; a send still in the library is
  // withdrawn.
  if (StatusJob() == nullptr && inLibrary_) {
    int rc = pbs_prm_os().purge(Handle());
    if (rc != 0) pbs_trace_prm_failure("PrmPurge()", rc);
  }
  container_->decRef();
}

void PBPrmTrackingObject::PrmResultIs(const PrmResult&) {
  // The status job is already unlinked here, so this flag alone keeps the destructor from purging
  // a finished send.
  inLibrary_ = false;
  delete this;
}

PBPendingType1::PBPendingType1(PBContainer* container, MGGroup* group)
    : PBPrmTrackingObject(container), group_(group) {
  FunctionTrace trace(TRACE_BLOCK, "PBPendingType1::PBPendingType1");
  gMGGroupGoneHook = pbs_group_gone;
  if (group_->pendingType1Tracker) group_->pendingType1Tracker->Detach();
  group_->pendingType1Tracker = this;
}

PBPendingType1::~PBPendingType1() {
  FunctionTrace trace(TRACE_BLOCK, "PBPendingType1::~PBPendingType1");
  if (group_ && group_->pendingType1Tracker == this) group_->pendingType1Tracker = nullptr;
}

PBPendingBroadcast::PBPendingBroadcast(PBContainer* container, MGGroup* group)
    : PBPrmTrackingObject(container), group_(group) {
  gMGGroupGoneHook = pbs_group_gone;
  if (group_->pendingBroadcastTracker) group_->pendingBroadcastTracker->Detach();
  group_->pendingBroadcastTracker = this;
}

PBPendingBroadcast::~PBPendingBroadcast() {
  if (group_ == nullptr || group_->pendingBroadcastTracker != this) return;
  // Slot and sentPending are cleared before the upcall, so code run from Sent finds this broadcast
  // finished. The base destructor releases the container only afterwards.
  group_->pendingBroadcastTracker = nullptr;
  if (group_->sentPending && group_->ackType != kAckHack) {
    group_->sentPending = 0;
    PBUpcall::Sent(group_);
  }
}

int pbs_send_tracked(NodeNum node, PBContainer* container, PBPrmTrackingObject* tracker,
                     unsigned long options) {
  int rc = pbs_prm_os().sendTo(node, container->wire(), container->wireLength(), tracker->Handle(),
                               options);
  if (rc != 0) {
    // Must precede the delete, whose destructor decides whether to purge. After a nonzero rc the
    // caller's tracker pointer is dead.
    tracker->MarkRefused();
    delete tracker;
  }
  return rc;
}
