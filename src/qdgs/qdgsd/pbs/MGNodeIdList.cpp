// Node-id lists of the meta-groups.
#include "MGNodeIdList.h"

#include "GsdTrace.h"
#include "qdlg.h"

namespace {

constexpr uint32_t kIdAdd = 0x3501;
constexpr uint32_t kIdRemove = 0x3502;
constexpr uint32_t kIdRemoveFirst = 0x3503;
constexpr uint32_t kIdIncarnation = 0x3504;
constexpr uint32_t kIdConstruct = 0x3505;
constexpr uint32_t kIdDestruct = 0x3506;

constexpr uint32_t kMsgNilReplaced = 0x02350006;

// The key of a record is the record; keys compare by node number.
const void* KeyOfRecord(const void* element) { return element; }
// Negative, zero or positive as the first number is lower, equal or higher: nodes 3 and 7 give -4,
// which puts 3 first. The incarnation plays no part, so two NodeIds of one node count as equal.
int CompareNodeNumbers(const void* a, const void* b) {
  return static_cast<int>(static_cast<const NodeId*>(a)->nodeNumber) -
         static_cast<int>(static_cast<const NodeId*>(b)->nodeNumber);
}

// Packs a NodeId into one number for log lines: the incarnation in the upper half, the node number
// in the lower. Incarnation 2 of node 5 gives 0x00020005.
uint32_t AsNumber(const NodeId& id) {
  return (static_cast<uint32_t>(id.incarnation.value()) << 16) | id.nodeNumber;
}

}  // namespace

MGNodeIdList::MGNodeIdList() {
  GsdFunctionRecord record(kIdConstruct);
  set_ = new KeySortedSet(CompareNodeNumbers, KeyOfRecord);
  cursor_ = new KeySortedSet::Cursor;
}

MGNodeIdList::~MGNodeIdList() {
  GsdFunctionRecord record(kIdDestruct);
  KeySortedSet::Cursor c;
  // The set holds plain pointers to copies made by add, so the copies are deleted one by one
  // before the set itself goes.
  for (bool more = set_->setToFirst(c); more; more = set_->setToNext(c))
    delete static_cast<NodeId*>(set_->elementAt(c));
  delete set_;
  delete cursor_;
}

bool MGNodeIdList::add(const NodeId& nodeId) {
  GsdFunctionRecord record(kIdAdd, GsdFunctionRecord::kInterface, "NodeId nodeId = %lx",
                           static_cast<unsigned long>(AsNumber(nodeId)));
  // On a hit the cursor is left at the held entry, which the code below reads; on a miss a copy is
  // entered, so the caller keeps its own NodeId.
  if (!set_->locateElementWithKey(&nodeId, *cursor_)) {
    set_->add(new NodeId(nodeId));
    return record.Result(true);
  }
  auto* held = static_cast<NodeId*>(set_->elementAt(*cursor_));
  // Held incarnation 3 and given 4 becomes 4; given 3 or 2, the entry stays as it is and the
  // result is still true.
  if (nodeId.incarnation > held->incarnation) {
    if (held->incarnation.isNil())
      qdlg_log_write(kMsgNilReplaced,
                     "QDGS Daemon:  Being asked to replace a node                              "
                     "with no incarnation, nodeId = %lx.\n",
                     static_cast<unsigned long>(AsNumber(nodeId)));
    // Changed in place: the order depends on the node number alone, so the entry keeps its
    // position in the set.
    held->incarnation = nodeId.incarnation;
  }
  return record.Result(true);
}

bool MGNodeIdList::remove(NodeNum nodeNum) {
  GsdFunctionRecord record(kIdRemove, GsdFunctionRecord::kInterface, "NodeNum nodeNum = %u",
                           static_cast<unsigned>(nodeNum));
  // A search key only. The comparison ignores the incarnation, so a default one finds the node
  // whatever incarnation is held.
  const NodeId key{nodeNum, SequenceNum()};
  if (!set_->locateElementWithKey(&key, *cursor_)) return record.Result(false);
  delete static_cast<NodeId*>(set_->elementAt(*cursor_));
  set_->removeAt(*cursor_);
  return record.Result(true);
}

bool MGNodeIdList::removeFirst(NodeId& nodeId) {
  GsdFunctionRecord record(kIdRemoveFirst);
  if (!set_->setToFirst(*cursor_)) return record.Result(false);
  auto* first = static_cast<NodeId*>(set_->elementAt(*cursor_));
  // Copied out before the delete below frees the entry. On an empty list the method has already
  // returned, so the caller's value is unchanged.
  nodeId = *first;
  delete first;
  set_->removeAt(*cursor_);
  return record.Result(true);
}

bool MGNodeIdList::incarnation(NodeNum nodeNum, NodeIncarnation& incarnation) {
  GsdFunctionRecord record(kIdIncarnation, GsdFunctionRecord::kInterface, "NodeNum nodeNum = %u",
                           static_cast<unsigned>(nodeNum));
  const NodeId key{nodeNum, SequenceNum()};
  if (!set_->locateElementWithKey(&key, *cursor_)) return record.Result(false);
  // Copies the held value out, so a later add or remove does not affect what the caller received.
  incarnation = static_cast<NodeId*>(set_->elementAt(*cursor_))->incarnation;
  return record.Result(true);
}

TraceStream& operator<<(TraceStream& ts, const MGNodeIdList& list) {
  if (list.numberOfElements() == 0) return ts << "Nil";
  // A cursor of its own, so that printing leaves the list's shared cursor_ where it was.
  KeySortedSet::Cursor c;
  for (bool more = list.set_->setToFirst(c); more; more = list.set_->setToNext(c))
    ts << " " << *static_cast<const NodeId*>(list.set_->elementAt(c));
  return ts;
}
