// The keyed sets under the meta-group indexes: GroupSet (MGGroups by name),
// GroupsInNode (one node's MGNodeInfo records by group number) and
// InsertedGroups (MGGroups by group number).  Each is a HashKeySet of 30
// buckets (by default) with one cursor that locate, remove, first and next
// all move.  The sets never own their elements.
//
// Failures are false or null results: add of a present key, remove of an
// element not held (removal is by identity, so a duplicate kept outside the
// set never takes the held one out) (GroupSet also writes "Group <name> Not found"), first on an
// empty set, next past the end.  Main thread only.
#pragma once

#include "Containers.h"
#include "Identifiers.h"

class MGGroup;
class MGNodeInfo;

class MGKeyedSet {
 public:
  using Property = int (*)(void* element);
  virtual ~MGKeyedSet();
  MGKeyedSet(const MGKeyedSet&) = delete;
  MGKeyedSet& operator=(const MGKeyedSet&) = delete;

  int numberOfElements() const { return set_.numberOfElements(); }
  void endIteration() {}

 protected:
  MGKeyedSet(HashKeySet::CompareElements compareElements, HashKeySet::Hash hash,
             HashKeySet::KeyOf keyOf, HashKeySet::CompareKeys compareKeys, int hashValue);
  bool addElement(void* element) { return set_.add(element); }
  // Removes this element, found by its key; false when it is not held.
  bool removeElement(const void* key, const void* element);
  bool removeAllWith(Property property) { return set_.removeAll(property); }
  void* locateKey(const void* key);
  void* firstElement();
  void* nextElement();

 private:
  HashKeySet set_;
  HashKeySet::Cursor cursor_;
};

class GroupSet : public MGKeyedSet {
 public:
  explicit GroupSet(int hashValue = 30);
  bool add(MGGroup* group) { return addElement(group); }
  bool remove(MGGroup* group);
  bool removeAll(Property groupDeleteProperty) { return removeAllWith(groupDeleteProperty); }
  MGGroup* locate(const char* name) { return static_cast<MGGroup*>(locateKey(name)); }
  MGGroup* first() { return static_cast<MGGroup*>(firstElement()); }
  MGGroup* next() { return static_cast<MGGroup*>(nextElement()); }
  // The bucket of a name: (first byte + second byte) mod buckets.
  static int Hash(const void* name, int buckets);
};

class GroupsInNode : public MGKeyedSet {
 public:
  explicit GroupsInNode(int hashValue = 30);
  bool add(MGNodeInfo* nodeInfo) { return addElement(nodeInfo); }
  bool remove(MGNodeInfo* nodeInfo);
  MGNodeInfo* locate(GroupNum group) { return static_cast<MGNodeInfo*>(locateKey(&group)); }
  MGNodeInfo* first() { return static_cast<MGNodeInfo*>(firstElement()); }
  MGNodeInfo* next() { return static_cast<MGNodeInfo*>(nextElement()); }
};

class InsertedGroups : public MGKeyedSet {
 public:
  explicit InsertedGroups(int hashValue = 30);
  bool add(MGGroup* group) { return addElement(group); }
  bool remove(MGGroup* group);
  bool removeAll(Property groupDeleteProperty) { return removeAllWith(groupDeleteProperty); }
  MGGroup* locate(GroupNum group) { return static_cast<MGGroup*>(locateKey(&group)); }
  MGGroup* first() { return static_cast<MGGroup*>(firstElement()); }
  MGGroup* next() { return static_cast<MGGroup*>(nextElement()); }
};
