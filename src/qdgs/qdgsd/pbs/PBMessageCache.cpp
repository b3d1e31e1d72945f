// The message cache and the sticky cache of a meta-group.
#include "PBMessageCache.h"

namespace {

// Keeps PBContainer pointers in two collections, each walked with a single member cursor.
// PBMessageCache wraps each pointer in a heap entry with its sequence number, the key by which the
// set sorts and finds it; PBStickyCache lists the pointers themselves in insertion order. An
// iteration runs initIteration, then iterateNext until it yields nothing, then endIteration, with
// iterating_ recording that one is open. Searches by key or by container move the same cursor_, so
// they disturb a walk in progress.
const void* KeyOfEntry(const void* entry) {
  return &static_cast<const PBMessageCacheEntry*>(entry)->seqNum;
}
// The equality test comes first because the last line answers -1 for whatever is not greater: 7
// against 7 gives 0, 7 against 5 gives 1, 5 against 7 gives -1.
int CompareSeqNums(const void* a, const void* b) {
  const auto& x = *static_cast<const SequenceNum*>(a);
  const auto& y = *static_cast<const SequenceNum*>(b);
  if (x == y) return 0;
  return x > y ? 1 : -1;
}

void TraceError(const char* text) { gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << endl; }

}  // namespace

PBMessageCache::PBMessageCache() {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::PBMessageCache");
  set_ = new KeySortedSet(CompareSeqNums, KeyOfEntry);
  cursor_ = new KeySortedSet::Cursor;
}

PBMessageCache::~PBMessageCache() {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::~PBMessageCache");
  // The entries themselves go; their containers are the owner's to release.
  KeySortedSet::Cursor c;
  for (bool more = set_->setToFirst(c); more; more = set_->setToNext(c))
    delete static_cast<PBMessageCacheEntry*>(set_->elementAt(c));
  delete set_;
  delete cursor_;
}

// On success cursor_ stands on the entry, which is how remove, lookup and lookupAndRemove reach it
// without a second search.
bool PBMessageCache::Find(SequenceNum seqNum) {
  return set_->locateElementWithKey(&seqNum, *cursor_);
}

// The first entry wins: with 5 cached, a second append of 5 returns 0 and leaves the new container
// untouched.
int PBMessageCache::append(SequenceNum seqNum, PBContainer* container) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::append");
  if (Find(seqNum)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Message number " << seqNum
                 << " already present in recovery cache" << endl;
    return 0;
  }
  set_->add(new PBMessageCacheEntry{seqNum, container});
  return 1;
}

int PBMessageCache::remove(SequenceNum seqNum) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::remove");
  if (!Find(seqNum)) return 0;
  delete static_cast<PBMessageCacheEntry*>(set_->elementAt(*cursor_));
  set_->removeAt(*cursor_);
  return 1;
}

// Writes container only on a hit and takes no reference for the caller.
int PBMessageCache::lookup(SequenceNum seqNum, PBContainer*& container) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::lookup");
  if (!Find(seqNum)) return 0;
  container = static_cast<PBMessageCacheEntry*>(set_->elementAt(*cursor_))->container;
  return 1;
}

int PBMessageCache::lookupAndRemove(SequenceNum seqNum, PBContainer*& container) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::lookupAndRemove");
  if (!Find(seqNum)) return 0;
  auto* entry = static_cast<PBMessageCacheEntry*>(set_->elementAt(*cursor_));
  container = entry->container;
  delete entry;
  set_->removeAt(*cursor_);
  return 1;
}

// Adapter for removeAll, which carries one untyped argument: removeMultiple sends the Property
// through it as void* and it is cast back here. A nonzero answer takes the entry out of the set.
int PBMessageCache::removeProperty(void* entry, void* property) {
  return reinterpret_cast<Property>(property)(static_cast<PBMessageCacheEntry*>(entry)) != 0;
}

// The nonzero return matters: it makes removeMultiple drop the set's pointer to the entry just
// freed, where 0 would leave it dangling.
int PBMessageCache::ReleaseEntry(PBMessageCacheEntry* entry) {
  if (entry->container) entry->container->decRef();
  delete entry;
  return 1;
}

int PBMessageCache::removeMultiple(Property property) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::removeMultiple");
  int removed = set_->removeAll(removeProperty, reinterpret_cast<void*>(property));
  // cursor_ may stand on an entry that has just gone; once it is invalidated, a following
  // iterateNext stops with a trace line instead of reading it.
  set_->invalidate(*cursor_);
  return removed;
}

int PBMessageCache::initIteration(SequenceNum& seqNum, PBContainer*& container) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::initIteration");
  if (iterating_ == 1) {
    TraceError("Multiple iteration attempt");
    return 0;
  }
  // Set before the empty check, so a 0 for an empty cache still leaves the iteration open; without
  // endIteration the next initIteration is refused.
  iterating_ = 1;
  if (set_->numberOfElements() == 0) return 0;
  if (!set_->setToFirst(*cursor_)) {
    TraceError("Invalid cursor");
    return 0;
  }
  auto* entry = static_cast<PBMessageCacheEntry*>(set_->elementAt(*cursor_));
  seqNum = entry->seqNum;
  container = entry->container;
  return 1;
}

int PBMessageCache::iterateNext(SequenceNum& seqNum, PBContainer*& container) {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::iterateNext");
  if (iterating_ != 1) {
    TraceError("Attempt to iterate without initialization");
    return 0;
  }
  if (!set_->isValid(*cursor_)) {
    TraceError("Invalid cursor");
    return 0;
  }
  // At the end the outputs keep their last values and iterating_ stays 1.
  if (!set_->setToNext(*cursor_)) return 0;
  auto* entry = static_cast<PBMessageCacheEntry*>(set_->elementAt(*cursor_));
  seqNum = entry->seqNum;
  container = entry->container;
  return 1;
}

void PBMessageCache::endIteration() {
  FunctionTrace trace(TRACE_BLOCK, "PBMessageCache::endIteration");
  if (iterating_ == 1) {
    iterating_ = 0;
  } else {
    TraceError("Attempt to end iteration before iteration started in group ");
  }
}

PBStickyCache::PBStickyCache() {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::PBStickyCache");
  list_ = new EqualitySequence;
  cursor_ = new EqualitySequence::Cursor;
}

PBStickyCache::~PBStickyCache() {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::~PBStickyCache");
  deleteAll();
  delete list_;
  delete cursor_;
}

void PBStickyCache::insert(PBContainer* container) {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::insert( PBContainer*)");
  // One reference per insert, with no check for duplicates: a container inserted twice is listed
  // twice and needs two removes.
  container->incRef();
  list_->addAsLast(container);
}

int PBStickyCache::remove(PBContainer* container) {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::remove( PBContainer*)");
  if (!list_->locate(container, *cursor_)) return 0;
  list_->removeAt(*cursor_);
  container->decRef();
  return 1;
}

void PBStickyCache::deleteAll() {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::deleteAll( void)");
  while (list_->numberOfElements() > 0) {
    static_cast<PBContainer*>(list_->firstElement())->decRef();
    list_->removeFirst();
  }
  // An iteration may still be open; the invalid cursor makes its next iterateNext return null.
  list_->invalidate(*cursor_);
}

PBContainer* PBStickyCache::initIteration() {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::initIteration( void)");
  if (iterating_) {
    TraceError("Multiple iteration attempt");
    return nullptr;
  }
  // An empty list leaves the iteration open too, so endIteration is due even after a null from
  // here.
  iterating_ = 1;
  if (list_->numberOfElements() == 0) return nullptr;
  if (!list_->setToFirst(*cursor_)) {
    TraceError("Invalid cursor");
    return nullptr;
  }
  return static_cast<PBContainer*>(list_->elementAt(*cursor_));
}

PBContainer* PBStickyCache::iterateNext() {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::iterateNext( void)");
  if (!iterating_) {
    TraceError("Attempt to iterate without initialization");
    return nullptr;
  }
  if (!list_->isValid(*cursor_)) {
    TraceError("Invalid cursor");
    return nullptr;
  }
  return list_->setToNext(*cursor_) ? static_cast<PBContainer*>(list_->elementAt(*cursor_))
                                    : nullptr;
}

// Unlike the message cache's version, this stays quiet when no iteration is open.
void PBStickyCache::endIteration() {
  FunctionTrace trace(TRACE_BLOCK, "PBStickyCache::endIteration( void)");
  iterating_ = 0;
}
