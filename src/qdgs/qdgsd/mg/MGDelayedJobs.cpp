// The meta-group layer's delayed jobs.
#include <new>

#include "MGDelayedJobs.h"

#include "MGGroupUser.h"
#include "MGProtocols.h"
#include "MGTrace.h"

namespace {
// Carries out steps of a group's lookup, update, join and delete handling that were put off to a
// later turn of the main thread. The base class joins the job to its group's registry, and main
// calls the subclass's run only while the group pointer is set. Two of the jobs are also recorded
// in the group's layer, and their destructors clear that pointer again.
constexpr uint32_t kIdJobs = 0x3533;
}  // namespace

MGDelayedCallback::MGDelayedCallback(MGGroup* g, const char* name, int delaySeconds)
    : DelayedJob(name, static_cast<uint32_t>(delaySeconds), 0, false), group(g) {
  // The link holds the addresses of this job and of its group pointer, which is how the group can
  // reach and clear them. The job must therefore stay at one address while linked.
  link_.job = this;
  link_.groupField = &group;
  if (group) group->linkJob(&link_);
}

MGDelayedCallback::~MGDelayedCallback() { detach(); }

// Unlinking needs the group, so the pointer is cleared last. A second call finds null and does
// nothing, which lets the destructor call this after an earlier detach.
void MGDelayedCallback::detach() {
  if (group) group->unlinkJob(&link_);
  group = nullptr;
}

void MGDelayedCallback::main() {
  if (group == nullptr) {
    runInert();
    return;
  }
  // The flag marks the job as inside its own main, so a reset of the group makes it inert instead
  // of deleting it while run is still on the stack.
  link_.running = true;
  run();
  link_.running = false;
}

void MGDelayedCallback::reschedule(int seconds, int microseconds) {
  GsdFunctionRecord record(kIdJobs);
  Reschedule(TimeClass(static_cast<uint32_t>(seconds), static_cast<uint32_t>(microseconds)));
}

void MGDelayedLookupCallback::run() {
  GsdFunctionRecord record(kIdJobs);
  MGGroup* g = group;
  if (g->sGroup == nullptr) return;
  if (g->isNameServerGroup()) {
    const bool committed = !g->layer.justCreated;
    g->sGroup->SelfInsertedCallback(committed, false);
    // The callback may have reset or destroyed the group, so the member, which is then null, is
    // tested again. The local g must not be used after the callback.
    if (group && !committed) group->sGroup = nullptr;
  } else {
    g->sGroup->SelfInsertedCallback(true, g->iAmGL());
  }
}

void MGDelayedLookup::run() { MGLookup(group, group->layer.lastLookup); }

void MGDelayedUpdate::run() { MGUpdateNameServer(group, SequenceNum(0)); }

void MGDelayedDeleteProtocol::run() {
  GsdFunctionRecord record(kIdJobs);
  // The state may have changed since the job was queued, so the test is repeated now.
  if (MGCanStartProtocol(group)) MGStartDeleteProtocol(group);
}

void MGDelayedRestartJoinProtocol::run() {
  GsdFunctionRecord record(kIdJobs);
  MG_GROUP_LINE(TRACE_WEIRD, group)
      << ":A join request didn't go through in time.  Attempting to resubmit it." << endl;
  if (!(group->layer.justCreated && group->protocolInProgress == noProtocol)) {
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":MY(justCreated) should be 1 and protocolInProgress(" << group->protocolInProgress
        << ") should be noProtocol." << endl;
    // Returning without reschedule ends the retries.
    return;
  }
  group->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
  if (new (std::nothrow) MGDelayedLookup(group) == nullptr)
    MG_LINE(TRACE_ERROR) << "Could not create MGDelayedLookup" << endl;
  reschedule(60, 0);
}

MGDelayedRestartJoinProtocol::~MGDelayedRestartJoinProtocol() {
  GsdFunctionRecord record(kIdJobs);
  if (group == nullptr) {
    MG_LINE(TRACE_ERROR) << ":group == NULL in MGDelayedRestartJoinProtocol destructor" << endl;
  } else if (group->layer.restartJoinProtocol == nullptr) {
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":datastructure inconsistency.  group should point to restartJoinProtocol" << endl;
  } else if (group->layer.restartJoinProtocol == this) {
    // This runs before the base destructor detaches, so group is still set and its pointer to this
    // job can be cleared.
    group->layer.restartJoinProtocol = nullptr;
  }
}

MGDelayedSelfDelete::MGDelayedSelfDelete(MGGroup* g)
    : MGDelayedCallback(g, "MGDelayedSelfDelete", 25) {
  GsdFunctionRecord record(kIdJobs);
  if (group == nullptr) return;
  if (group->layer.delayedDelete == nullptr) {
    group->layer.delayedDelete = this;
  } else {
    MG_LINE(TRACE_ERROR) << ":group already has a delayed delete" << endl;
    // The second job becomes inert and the first stays the group's delayedDelete. When its time
    // comes it only reaches runInert.
    detach();
  }
}

MGDelayedSelfDelete::~MGDelayedSelfDelete() {
  GsdFunctionRecord record(kIdJobs);
  if (group == nullptr) return;
  if (group->layer.delayedDelete == this) {
    group->layer.delayedDelete = nullptr;
  } else {
    MG_LINE(TRACE_ERROR) << ":group should have a pointer to this object" << endl;
  }
}

void MGDelayedSelfDelete::run() {
  GsdFunctionRecord record(kIdJobs);
  MGSubmitDeleteRequest(group);
}

void MGDelayedSelfDelete::runInert() {
  GsdFunctionRecord record(kIdJobs);
  MG_LINE(TRACE_ERROR) << ":group == NULL in main" << endl;
}
