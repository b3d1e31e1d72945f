// The keyed sets of the meta-group indexes.
#include "GroupSet.h"

#include <cstring>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "TraceStream.h"

namespace {

// Supplies the hash, key and compare functions that let one untyped HashKeySet serve three
// indexes, and the wrapper that runs lookups and walks over it. Elements and keys travel as void
// pointers, and the callbacks cast them without a check, so each derived set must be given only
// its own element type. Keys are not stored apart: they are read out of the element, or out of the
// group it points to, whenever they are needed. A name or group number must therefore stay
// unchanged while its element is in a set.
constexpr uint32_t kIdSet = 0x3510;

// GroupSet: elements are MGGroups, keys their names.
const char* NameOf(const void* group) { return static_cast<const MGGroup*>(group)->name.text(); }
int CompareGroups(const void* a, const void* b) {
  const char* n1 = NameOf(a);
  const char* n2 = NameOf(b);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Group 1 " << n1 << "Group 2 " << n2 << endl;
  return std::strcmp(n1, n2);
}
// The key points into the group's own name, so it is valid only as long as the group is.
const void* GroupKey(const void* group) {
  const char* key = NameOf(group);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Group key is " << key << endl;
  return key;
}
int CompareNames(const void* a, const void* b) {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Group keys are " << static_cast<const char*>(a)
               << "and " << static_cast<const char*>(b) << endl;
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Group-number keys (GroupsInNode, InsertedGroups).
int HashNumber(const void* key, int buckets) {
  // The remainder is taken unsigned, so the bucket is never negative. Group number 95 with 30
  // buckets lands in bucket 5.
  return static_cast<int>(*static_cast<const GroupNum*>(key) % static_cast<unsigned>(buckets));
}
int CompareNumbers(const void* a, const void* b) {
  return static_cast<int>(*static_cast<const GroupNum*>(a)) -
         static_cast<int>(*static_cast<const GroupNum*>(b));
}
// The number belongs to the group and not to the record, so groupBackPointer must be set, and the
// group alive, for as long as the record is held.
const void* NodeInfoGroupNumber(const void* nodeInfo) {
  return &static_cast<const MGNodeInfo*>(nodeInfo)->groupBackPointer->gid.groupNumber;
}
int CompareNodeInfos(const void* a, const void* b) {
  return CompareNumbers(NodeInfoGroupNumber(a), NodeInfoGroupNumber(b));
}
const void* GroupNumberOf(const void* group) {
  return &static_cast<const MGGroup*>(group)->gid.groupNumber;
}
int CompareGroupNumbers(const void* a, const void* b) {
  return CompareNumbers(GroupNumberOf(a), GroupNumberOf(b));
}

}  // namespace

MGKeyedSet::MGKeyedSet(HashKeySet::CompareElements compareElements, HashKeySet::Hash hash,
                       HashKeySet::KeyOf keyOf, HashKeySet::CompareKeys compareKeys, int hashValue)
    : set_(compareElements, hash, keyOf, compareKeys, hashValue) {
  GsdFunctionRecord record(kIdSet, GsdFunctionRecord::kInterface, "int _hashValue = %d", hashValue);
}

MGKeyedSet::~MGKeyedSet() = default;

bool MGKeyedSet::removeElement(const void* key, const void* element) {
  // By identity: another element of the same key (a duplicate record kept
  // outside the index) stays.
  if (!set_.locateElementWithKey(key, cursor_) || set_.elementAt(cursor_) != element) return false;
  return set_.removeAt(cursor_);
}

// A hit leaves the cursor on the element found, so a lookup in the middle of a walk changes where
// nextElement goes on from.
void* MGKeyedSet::locateKey(const void* key) {
  return set_.locateElementWithKey(key, cursor_) ? set_.elementAt(cursor_) : nullptr;
}

void* MGKeyedSet::firstElement() {
  return set_.setToFirst(cursor_) ? set_.elementAt(cursor_) : nullptr;
}

void* MGKeyedSet::nextElement() {
  // The cursor is advanced only from a valid position; without one there is nothing to step from
  // and the walk ends with null.
  if (!set_.isValid(cursor_)) return nullptr;
  return set_.setToNext(cursor_) ? set_.elementAt(cursor_) : nullptr;
}

int GroupSet::Hash(const void* name, int buckets) {
  const auto* n = static_cast<const unsigned char*>(name);
  unsigned first = n[0];
  // The second byte is read only if the first is not the terminator. For a one-letter name it is
  // the terminator itself and adds 0.
  unsigned second = first == 0 ? 0 : n[1];
  // The name "ab" gives 97 + 98 = 195, and 195 mod 30 is bucket 15. "ba" shares that bucket, as
  // does any name starting with "ab", and the name compare tells them apart.
  int bucket = static_cast<int>((first + second) % static_cast<unsigned>(buckets));
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Hashing value is " << bucket << endl;
  return bucket;
}

GroupSet::GroupSet(int hashValue)
    : MGKeyedSet(CompareGroups, Hash, GroupKey, CompareNames, hashValue) {}

bool GroupSet::remove(MGGroup* group) {
  // This also fails when the name is present but belongs to another group object, and the trace
  // line below then reports that case as not found too.
  if (removeElement(group->name.text(), group)) return true;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Group " << group->name << " Not found" << endl;
  return false;
}

GroupsInNode::GroupsInNode(int hashValue)
    : MGKeyedSet(CompareNodeInfos, HashNumber, NodeInfoGroupNumber, CompareNumbers, hashValue) {}

bool GroupsInNode::remove(MGNodeInfo* nodeInfo) {
  return removeElement(NodeInfoGroupNumber(nodeInfo), nodeInfo);
}

InsertedGroups::InsertedGroups(int hashValue)
    : MGKeyedSet(CompareGroupNumbers, HashNumber, GroupNumberOf, CompareNumbers, hashValue) {}

// The key comes from the group's current gid, so the gid must still be the one it was added under.
bool InsertedGroups::remove(MGGroup* group) { return removeElement(GroupNumberOf(group), group); }
