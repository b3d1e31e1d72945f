// The meta-group record, its protocol flags and the dump of all groups.
#include "MGGroup.h"

#include "GsdTrace.h"
#include "MGGroupList.h"
#include "PBContainer.h"
#include "qdlg.h"

namespace {

// Implements the life of a group record and the teardown of the jobs and messages that hang on it.
// Construction enters the group in the global list; destruction runs the service's hook, leaves
// the list, cancels the linked jobs, and then lets the MGLayer member clean up the jobs it owns.
// Delayed jobs are chained through links of their own, so the group can find and cancel them
// without knowing their types. The static operations pass through to the global list, and dumpAll
// walks it for the trace.
constexpr uint32_t kIdGroup = 0x3530;
constexpr uint32_t kIdLayer = 0x3531;

constexpr uint32_t kMsgDelayedDelete = 0x02350003;
constexpr uint32_t kMsgSupplicantPending = 0x02350004;
constexpr uint32_t kMsgRestartQueued = 0x02350005;

void ReportDelayedDelete() {
  qdlg_log_write(kMsgDelayedDelete, "QDGS Daemon:  :delayedDelete should be 0.\n");
}

}  // namespace

TraceStream& operator<<(TraceStream& ts, ELookup lookup) {
  switch (lookup) {
    case kNoLookup: return ts << "kNoLookup";
    case kProvider: return ts << "kProvider";
    case kSubscriber: return ts << "kSubscriber";
  }
  // The enum has a 32-bit base and can hold values outside its three names; such a value is traced
  // as its number.
  return ts << static_cast<int>(lookup) << " Undefined ELookup";
}

DelayedSupplicantBroadcast::~DelayedSupplicantBroadcast() {
  if (message) message->decRef();
}

// ---- MGLayer ----------------------------------------------------------------

MGLayer::MGLayer()
    : justCreated(0),
      inRecovery(0),
      deleteSubmitted(0),
      awaitingDeleteDone(0),
      outstandingLookup(0),
      resendLookupOnGLFailure(0),
      performLookupAfterDelete(0) {
  // The pointer members are already null from their initializers, so this first reset finds no job
  // to delete or report. It does raise justCreated and resendLookupOnGLFailure to 1.
  reset();
}

void MGLayer::reset() {
  GsdFunctionRecord record(kIdLayer);
  // A group going back to its start should have no delete pending, so one found here is dropped
  // and reported, and the reset carries on.
  if (delayedDelete) {
    delete delayedDelete;
    delayedDelete = nullptr;
    ReportDelayedDelete();
  }
  justCreated = 1;
  resendLookupOnGLFailure = 1;
  inRecovery = 0;
  deleteSubmitted = 0;
  awaitingDeleteDone = 0;
  outstandingLookup = 0;
  performLookupAfterDelete = 0;
  delayedSupplicantBroadcast = nullptr;
  state = 0;
  lastUpdateSeqNum = SequenceNum(0);
  CancelLookupResponse();
  if (restartJoinProtocol) {
    // The job's destructor clears the field (a plain job leaves it).
    delete restartJoinProtocol;
    restartJoinProtocol = nullptr;
  }
}

// Runs after the body of the group's destructor, when cancelJobs has already dealt with the other
// linked jobs. What is still pending here is first reported to the product log and then deleted.
MGLayer::~MGLayer() {
  GsdFunctionRecord record(kIdLayer);
  if (delayedSupplicantBroadcast) {
    qdlg_log_write(kMsgSupplicantPending,
                   "QDGS Daemon:  Group deleted while a supplicant                           "
                   "protocol is pending.  \n");
    delete delayedSupplicantBroadcast;
  }
  if (delayedDelete) {
    ReportDelayedDelete();
    delete delayedDelete;
    delayedDelete = nullptr;
  }
  if (restartJoinProtocol) {
    qdlg_log_write(kMsgRestartQueued,
                   "QDGS Daemon:  Shouldn't have a restart protocol                          "
                   "queued when the group is "
                   "being deleted.\n");
    delete restartJoinProtocol;
  }
  CancelLookupResponse();
}

void MGLayer::CancelLookupResponse() {
  // The job clears the field itself when it goes.
  delete lookupResponse;
  // Covers a job that does not clear the field, so a second call finds null and deletes nothing.
  lookupResponse = nullptr;
}

TraceStream& operator<<(TraceStream& ts, const MGLayer& l) {
  ts << "MGLayer {"
     << "\n  justCreated=" << static_cast<unsigned>(l.justCreated)
     << "\n  inRecovery=" << static_cast<unsigned>(l.inRecovery)
     << "\n  deleteSubmitted=" << static_cast<unsigned>(l.deleteSubmitted)
     << "\n  awaitingDeleteDone=" << static_cast<unsigned>(l.awaitingDeleteDone)
     << "\n  outstandingLookup=" << static_cast<unsigned>(l.outstandingLookup)
     << "\n  resendLookupOnGLFailure=" << static_cast<unsigned>(l.resendLookupOnGLFailure)
     << "\n  performLookupAfterDelete=" << static_cast<unsigned>(l.performLookupAfterDelete)
     << "\n  lastLookup=" << l.lastLookup << "\n  delayedSupplicantBroadcast=";
  if (l.delayedSupplicantBroadcast == nullptr) {
    ts << "NULL";
  } else {
    ts << "{\n    message=";
    if (l.delayedSupplicantBroadcast->message) ts << *l.delayedSupplicantBroadcast->message;
    ts << "{\n    ackFlag=" << l.delayedSupplicantBroadcast->ackFlag;
  }
  if (l.delayedDelete) {
    ts << "\n  DelayedDelete = " << *l.delayedDelete;
  } else {
    ts << "\n  No delayedDelete";
  }
  if (l.restartJoinProtocol) {
    ts << "\n restartJoinProtocol = " << *l.restartJoinProtocol;
  } else {
    ts << "\n  No restartJoinProtocol";
  }
  return ts << "\n  state=" << static_cast<unsigned>(l.state) << "\n}";
}

// ---- MGGroup ----------------------------------------------------------------

MGGroup::MGGroup(const char* groupName) : name(groupName) {
  GsdFunctionRecord record(kIdGroup, GsdFunctionRecord::kInterface, "char *groupName = %s",
                           groupName);
  // Done in the body, when the name and all other members are built, because the list finds groups
  // by name.
  TheMGGroupList().insert(this);
}

void (*gMGGroupGoneHook)(MGGroup* group) = nullptr;

MGGroup::~MGGroup() {
  GsdFunctionRecord record(kIdGroup, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(this));
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Deleting MGGroup " << name << endl;
  // The hook sees the group while it is still listed and its jobs are still linked.
  if (gMGGroupGoneHook) gMGGroupGoneHook(this);
  TheMGGroupList().remove(this);
  // Leaves delayedDelete and restartJoinProtocol alone; the destructor of layer handles those two
  // once this body has ended.
  cancelJobs();
  delete lazyAck;
  lazyAck = nullptr;
  delete driveMGSent;
  driveMGSent = nullptr;
}

MGNodeInfo* MGGroup::GL() {
  GsdFunctionRecord record(kIdGroup);
  // The property accepts every member it is asked about, so the first one offered is the leader.
  // The result is null when there is none.
  return nodeInfoList.firstElementWithProperty(MGNodeInfoList::alwaysTrueProperty);
}

MGNodeInfo* MGGroup::initIteration() { return nodeInfoList.initIteration(); }
MGNodeInfo* MGGroup::iterateNext() { return nodeInfoList.iterateNext(); }
void MGGroup::endIteration() { nodeInfoList.endIteration(); }

bool MGGroup::iAmGL() {
  GsdFunctionRecord record(kIdGroup);
  MGNodeInfo* gl = GL();
  // A group without a leader gives false. The incarnation is not compared, so on daemon 4.9 a
  // leader record of 4.8 still counts as this node.
  return record.Result(gl != nullptr && gl->nodeId.nodeNumber == gMyNodeId.nodeNumber);
}

void MGGroup::release() {
  GsdFunctionRecord record(kIdGroup, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(this));
  // The count starts at 1, so one release without a further reference deletes the group. No member
  // may be touched after this statement.
  if (--refCount == 0) delete this;
}

void MGGroup::deleteAll() { TheMGGroupList().deleteAll(); }
MGGroup* MGGroup::initGroupIteration() { return TheMGGroupList().initIteration(); }
MGGroup* MGGroup::iterateNextGroup() { return TheMGGroupList().iterateNext(); }
void MGGroup::endGroupIteration() { TheMGGroupList().endIteration(); }
MGGroup* MGGroup::locate(const char* groupName) { return TheMGGroupList().find(groupName); }
int MGGroup::numberOfGroups() { return TheMGGroupList().numberOfElements(); }

void MGGroup::dumpAll() {
  GsdFunctionRecord record(kIdGroup);
  gTraceStream.BeginQueryString();
  // This takes up the single walk over all groups, so dumpAll must not be called from inside
  // another such walk.
  for (MGGroup* g = initGroupIteration(); g != nullptr; g = iterateNextGroup()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << g->gid << " " << g->name << ":";
    // lastLookup is shown only while a lookup is outstanding, since otherwise it says nothing
    // about the present.
    if (g->layer.outstandingLookup) gTraceStream << " outstandingLookup " << g->layer.lastLookup;
    // The member list's own walk: every member, whatever its status.
    for (MGNodeInfo* m = g->nodeInfoList.initIteration(); m != nullptr;
         m = g->nodeInfoList.iterateNext()) {
      // Members of group 0 are traced with their full node id, those of other groups by node
      // number alone.
      if (g->isNameServerGroup()) {
        gTraceStream << " " << m->nodeId;
      } else {
        gTraceStream << " " << m->nodeId.nodeNumber;
      }
    }
    g->nodeInfoList.endIteration();
    gTraceStream << endl;
  }
  endGroupIteration();
  gTraceStream.EndQueryString();
}

// ---- job registry -----------------------------------------------------------

void MGGroup::linkJob(MGGroupJobLink* link) {
  // New links go in at the head. The link must not be in a list already, as its old neighbours
  // would be lost here.
  link->prev = nullptr;
  link->next = jobs_;
  if (jobs_) jobs_->prev = link;
  jobs_ = link;
}

void MGGroup::unlinkJob(MGGroupJobLink* link) {
  if (link->prev) {
    // A link without a predecessor is either the head or not linked at all, and the test against
    // jobs_ tells the two apart. With A then B in the list, removing A makes B the head and clears
    // B's prev.
    link->prev->next = link->next;
  } else if (jobs_ == link) {
    jobs_ = link->next;
  }
  if (link->next) link->next->prev = link->prev;
  // With both pointers cleared, unlinking the same link again changes nothing.
  link->prev = link->next = nullptr;
}

void MGGroup::cancelJobs() {
  MGGroupJobLink* link = jobs_;
  while (link) {
    // Fetched first, because unlinkJob clears link->next and deleting the job may take the link
    // with it.
    MGGroupJobLink* next = link->next;
    if (link->job != layer.delayedDelete && link->job != layer.restartJoinProtocol) {
      unlinkJob(link);
      // The job loses its group pointer before it is deleted or left to finish, so it cannot reach
      // the group afterwards.
      if (link->groupField) *link->groupField = nullptr;
      // A running job is deleted by the dispatcher after its main.
      if (!link->running) delete link->job;
    }
    link = next;
  }
}

// Counts every linked job, including the two that cancelJobs spares, so the result need not be 0
// after a cancel.
int MGGroup::numberOfJobs() const {
  int n = 0;
  for (MGGroupJobLink* link = jobs_; link; link = link->next) ++n;
  return n;
}
