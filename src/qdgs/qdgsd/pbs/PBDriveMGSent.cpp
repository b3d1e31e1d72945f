// PBDriveMGSent: a broadcast's outcome reported from the dispatcher.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "PBBroadcast.h"
#include "PBDomain.h"
#include "PBUpcalls.h"

namespace {
bool ReportsAcks(int code) { return code == 4 || code == 5; }
}  // namespace

PBDriveMGSent::PBDriveMGSent(MGGroup* group, int code)
    : DelayedJob("PBDriveMGSent", 0, 0, false), group_(group), code_(code) {
  gMGGroupGoneHook = pbs_group_gone;
  if (auto* queued = static_cast<PBDriveMGSent*>(group_->driveMGSent)) {
    if (ReportsAcks(queued->code_) && !ReportsAcks(code_)) code_ = queued->code_;
    delete queued;
  }
  group_->driveMGSent = this;
}

PBDriveMGSent::~PBDriveMGSent() {
  if (group_ && group_->driveMGSent == this) group_->driveMGSent = nullptr;
}

void PBDriveMGSent::main() {
  FunctionTrace trace(TRACE_BLOCK, "PBDriveMGSent::main");
  MGGroup* group = group_;
  // Leave the group first: the upcalls may start the next protocol (whose
  // outcome must not merge into this running job) or give the group up
  // (which must not delete this job under the dispatcher).
  if (group->driveMGSent == this) group->driveMGSent = nullptr;
  group_ = nullptr;
  if (group->sentPending) {
    group->sentPending = 0;
    PBUpcall::Sent(group);
  }
  if (ReportsAcks(code_)) group->blackBalled ? PBUpcall::Nacked(group) : PBUpcall::Acked(group);
}
