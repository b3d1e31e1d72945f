// The caches of a meta-group: PBMessageCache keeps containers by sequence
// number (earliest first in wrap-around order; the recovery cache and the
// out-of-order cache), PBStickyCache keeps the containers this daemon
// submitted sticky to its group leader, in submission order.
//
// References: PBMessageCache::append takes over one reference from the
// caller (not on a refused duplicate); removeMultiple with ReleaseEntry
// gives it back, lookupAndRemove hands it to the caller, remove drops the
// entry without releasing.  The message cache's destructor releases nothing
// (pbs_delete_group empties it first).  PBStickyCache takes its own
// reference on insert and releases it on remove, deleteAll and destruction.
//
// Misuse of an iteration is traced at TRACE_ERROR and otherwise ignored.
// Main thread only; one iteration at a time per cache.
#pragma once

#include "Containers.h"
#include "Identifiers.h"
#include "PBContainer.h"

struct PBMessageCacheEntry {
  SequenceNum seqNum;
  PBContainer* container;
};

class PBMessageCache {
 public:
  using Property = int (*)(PBMessageCacheEntry* entry);

  PBMessageCache();
  virtual ~PBMessageCache();
  PBMessageCache(const PBMessageCache&) = delete;
  PBMessageCache& operator=(const PBMessageCache&) = delete;

  int append(SequenceNum seqNum, PBContainer* container);
  int remove(SequenceNum seqNum);
  int lookup(SequenceNum seqNum, PBContainer*& container);
  int lookupAndRemove(SequenceNum seqNum, PBContainer*& container);
  int removeMultiple(Property property);
  static int removeProperty(void* entry, void* property);
  // Releases the entry's container, frees the entry; true.
  static int ReleaseEntry(PBMessageCacheEntry* entry);

  int initIteration(SequenceNum& seqNum, PBContainer*& container);
  int iterateNext(SequenceNum& seqNum, PBContainer*& container);
  void endIteration();
  int numberOfElements() const { return set_->numberOfElements(); }

 private:
  bool Find(SequenceNum seqNum);
  KeySortedSet* set_;
  KeySortedSet::Cursor* cursor_;
  int iterating_ = 0;
};

class PBStickyCache {
 public:
  PBStickyCache();
  virtual ~PBStickyCache();
  PBStickyCache(const PBStickyCache&) = delete;
  PBStickyCache& operator=(const PBStickyCache&) = delete;

  void insert(PBContainer* container);
  int remove(PBContainer* container);
  void deleteAll();
  PBContainer* initIteration();
  PBContainer* iterateNext();
  void endIteration();
  int numberOfElements() const { return list_->numberOfElements(); }

 private:
  EqualitySequence* list_;
  EqualitySequence::Cursor* cursor_;
  int iterating_ = 0;
};
