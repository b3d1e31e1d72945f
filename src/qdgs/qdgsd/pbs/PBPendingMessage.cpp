// Records of fire-and-forget sends, listed per destination node.
#include "PBTracking.h"

#include <array>
#include <list>

#include "GsdTrace.h"
#include "pbs_prm_os.h"

namespace {

// Keeps a heap record per send, holding a reference to its container until the send's result
// arrives or PurgeNode drops the node's records. Each record remembers its list and its place
// there, so it can unlink itself when deleted. Lists are created on a node's first send.
constexpr uint32_t kIdPending = 0x3620;

using NodeList = std::list<PBPendingMessage*>;
std::array<NodeList*, kMAX_NODES>& Lists() {
  static std::array<NodeList*, kMAX_NODES> lists{};
  return lists;
}
int gPendingCount = 0;

}  // namespace

PBPendingMessage::PBPendingMessage(NodeNum node, PBContainer* container)
    : container_(container), node_(node) {
  GsdFunctionRecord record(kIdPending, GsdFunctionRecord::kInternal, "_nodeNum = %lx",
                           static_cast<unsigned long>(node));
  container_->incRef();
  ++gPendingCount;
  // Such a record joins no list: Count includes it, but CountFor and PurgeNode never see it, and
  // only its result ends it.
  if (node >= kMAX_NODES) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Pending message for node " << node
                 << " beyond the node table" << endl;
    return;
  }
  NodeList*& list = Lists()[node];
  if (list == nullptr) list = new NodeList;
  list_ = list;
  place_ = list->insert(list->end(), this);
}

PBPendingMessage::~PBPendingMessage() {
  // Out of the list it was put in, unless PurgeNode took that list away.
  if (list_ != nullptr && Lists()[node_] == list_) list_->erase(place_);
  --gPendingCount;
  container_->decRef();
}

// PBPrmStatus::main has already cleared statusJob_, so the base destructor does not delete the job
// that is still running.
void PBPendingMessage::PrmResultIs(const PrmResult&) { delete this; }

void PBPendingMessage::PurgeNode(NodeNum node) {
  GsdFunctionRecord record(kIdPending, GsdFunctionRecord::kInterface, "nodeNume = %lx",
                           static_cast<unsigned long>(node));
  if (node >= kMAX_NODES) return;
  NodeList*& list = Lists()[node];
  if (list == nullptr) return;
  NodeList* taken = list;
  list = nullptr;  // the records' destructors find no list to edit
  for (PBPendingMessage* m : *taken) {
    // Without a queued job no final result has come, so the send is withdrawn by handle. With one,
    // the base destructor deletes the job. A failed purge is only traced.
    if (m->StatusJob() == nullptr) {
      int rc = pbs_prm_os().purge(m->Handle());
      if (rc != 0) pbs_trace_prm_failure("PrmPurge()", rc);
    }
    delete m;
  }
  delete taken;
}

int PBPendingMessage::Count() { return gPendingCount; }

int PBPendingMessage::CountFor(NodeNum node) {
  if (node >= kMAX_NODES || Lists()[node] == nullptr) return 0;
  return static_cast<int>(Lists()[node]->size());
}
