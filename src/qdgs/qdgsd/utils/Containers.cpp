// EqualitySequence, KeySortedSet and HashKeySet.
#include "Containers.h"

#include <new>

#include "TraceStream.h"

// ---- EqualitySequence ---------------------------------------------------

EqualitySequence::EqualitySequence() : sentinel_{&sentinel_, &sentinel_, nullptr}, count_(0) {}

// The nodes form a ring closed by the embedded sentinel, so the walk ends there and not at null.
// The next pointer is read before the delete, since the node is gone afterwards. In an empty
// sequence sentinel_.next is the sentinel itself and nothing is freed.
EqualitySequence::~EqualitySequence() {
  Node* n = sentinel_.next;
  while (n != &sentinel_) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

bool EqualitySequence::setToFirst(Cursor& c) const {
  if (count_ == 0) {
    c.node = nullptr;
    return false;
  }
  c.node = sentinel_.next;
  return true;
}

bool EqualitySequence::setToNext(Cursor& c) const {
  // From the last node the ring leads back to the sentinel, which carries no element, so the end
  // is reported here and the cursor cleared. A cleared cursor gives false again.
  if (!isValid(c) || c.node->next == &sentinel_) {
    c.node = nullptr;
    return false;
  }
  c.node = c.node->next;
  return true;
}

bool EqualitySequence::addAsPrevious(void* element, Cursor& c) {
  FunctionTrace trace(TRACE_BLOCK, "EqualitySequence::addAsPrevious");
  // A cleared cursor is treated like one on the sentinel: the element goes to the end, because the
  // sentinel's previous is the last node.
  Node* at = c.node ? c.node : &sentinel_;
  Node* n = new (std::nothrow) Node{at, at->previous, element};
  if (n == nullptr) return false;
  // at->previous must still name the old neighbour here; the next statement overwrites it.
  at->previous->next = n;
  at->previous = n;
  c.node = n;
  ++count_;
  return true;
}

bool EqualitySequence::addAsLast(void* element) {
  Cursor c{&sentinel_};
  return addAsPrevious(element, c);
}

bool EqualitySequence::addAsFirst(void* element) {
  // In an empty sequence sentinel_.next is the sentinel, so this then does the same as addAsLast.
  Cursor c{sentinel_.next};
  return addAsPrevious(element, c);
}

void EqualitySequence::removeFirst() {
  Cursor c;
  if (setToFirst(c)) removeAt(c);
}

// Compares the pointers, not what they point to. The sequence accepts the same pointer twice; the
// one nearest the front is found.
bool EqualitySequence::locate(const void* element, Cursor& c) const {
  FunctionTrace trace(TRACE_BLOCK, "EqualitySequence::locate");
  for (Node* n = sentinel_.next; n != &sentinel_; n = n->next) {
    if (n->element == element) {
      c.node = n;
      return true;
    }
  }
  c.node = nullptr;
  return false;
}

void EqualitySequence::removeAt(Cursor& c) {
  FunctionTrace trace(TRACE_BLOCK, "EqualitySequence::removeAt");
  if (!isValid(c)) return;
  Node* n = c.node;
  n->previous->next = n->next;
  n->next->previous = n->previous;
  delete n;
  c.node = nullptr;
  --count_;
}

int32_t EqualitySequence::removeAll(Predicate predicate, void* argument) {
  FunctionTrace trace(TRACE_BLOCK, "EqualitySequence::removeAll");
  int32_t removed = 0;
  Node* n = sentinel_.next;
  while (n != &sentinel_) {
    Node* next = n->next;
    // After the call only the nodes are touched, so the predicate may free the element. It must
    // not unlink this node or the next one, as both are still used below.
    if (predicate(n->element, argument) != 0) {
      n->previous->next = next;
      next->previous = n->previous;
      delete n;
      --count_;
      ++removed;
    }
    n = next;
  }
  return removed;
}

TraceStream& operator<<(TraceStream& ts, const EqualitySequence& s) {
  return ts << "EqualitySequence{numberOfElements=" << s.numberOfElements() << "}";
}

// ---- KeySortedSet -------------------------------------------------------

KeySortedSet::KeySortedSet(CompareKeys compareKeys, KeyOf keyOf)
    : compareKeys_(compareKeys), keyOf_(keyOf) {}

// Ascending order lets the scan stop at the first larger key. With keys 10, 20, 40 held, 30 passes
// 10 and 20 and is linked before 40; a second 20 is refused before a node is allocated. A key
// larger than those held, or an empty set, falls through to addAsLast.
bool KeySortedSet::add(void* element) {
  FunctionTrace trace(TRACE_BLOCK, "KeySortedSet::add");
  const void* key = keyOf_(element);
  Cursor c;
  for (bool more = setToFirst(c); more; more = setToNext(c)) {
    int r = compareKeys_(key, keyOf_(elementAt(c)));
    if (r == 0) return false;
    if (r < 0) return addAsPrevious(element, c);
  }
  return addAsLast(element);
}

bool KeySortedSet::locateElementWithKey(const void* key, Cursor& c) const {
  FunctionTrace trace(TRACE_BLOCK, "KeySortedSet::locateElementWithKey");
  for (bool more = setToFirst(c); more; more = setToNext(c)) {
    if (compareKeys_(key, keyOf_(elementAt(c))) == 0) return true;
  }
  invalidate(c);
  return false;
}

// ---- HashKeySet ---------------------------------------------------------

HashKeySet::HashKeySet(CompareElements compareElements, Hash hash, KeyOf keyOf,
                       CompareKeys compareKeys, int numberOfBuckets)
    : count_(0),
      compareElements_(compareElements),
      hash_(hash),
      keyOf_(keyOf),
      compareKeys_(compareKeys),
      numberOfBuckets_(numberOfBuckets < 1 ? 1 : numberOfBuckets),
      buckets_(new Node*[static_cast<size_t>(numberOfBuckets_)]()) {}

HashKeySet::~HashKeySet() {
  for (int32_t b = 0; b < numberOfBuckets_; ++b) {
    Node* n = buckets_[b];
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  delete[] buckets_;
}

// In C++ the remainder of a negative hash is negative or zero, so it is shifted up: with 5 buckets
// a hash of -7 gives -2 and then bucket 3.
int HashKeySet::bucketOf(const void* key) const {
  int b = hash_(key, numberOfBuckets_) % numberOfBuckets_;
  return b < 0 ? b + numberOfBuckets_ : b;
}

bool HashKeySet::add(void* element) {
  // link addresses the pointer that leads to a node: the bucket head or a predecessor's next.
  // After the loop it addresses the null at the chain's end, so an empty bucket needs no case of
  // its own. Duplicates are looked for in this one bucket, so elements that compare equal must
  // have keys that hash alike.
  Node** link = &buckets_[bucketOf(keyOf_(element))];
  for (; *link; link = &(*link)->next) {
    if (compareElements_((*link)->element, element) == 0) return false;
  }
  Node* n = new (std::nothrow) Node{element, nullptr};
  if (n == nullptr) return false;
  *link = n;
  ++count_;
  return true;
}

bool HashKeySet::remove(const void* element) {
  // The bucket is computed again from the element's key, so a key must not change while its
  // element is held; the search could otherwise run through the wrong chain.
  for (Node** link = &buckets_[bucketOf(keyOf_(element))]; *link; link = &(*link)->next) {
    if (compareElements_((*link)->element, element) == 0) {
      Node* n = *link;
      *link = n->next;
      delete n;
      --count_;
      return true;
    }
  }
  return false;
}

bool HashKeySet::locateElementWithKey(const void* key, Cursor& c) const {
  int b = bucketOf(key);
  Node* previous = nullptr;
  // The predecessor goes into the cursor because the chain is singly linked: removeAt can then
  // unlink the node without walking the bucket again.
  for (Node* n = buckets_[b]; n; previous = n, n = n->next) {
    if (compareKeys_(keyOf_(n->element), key) == 0) {
      c = Cursor{this, b, n, previous, true};
      return true;
    }
  }
  c = Cursor{this, 0, nullptr, nullptr, false};
  return false;
}

bool HashKeySet::removeAt(Cursor& c) {
  if (!c.valid || c.set != this) return false;
  if (c.previous) {
    c.previous->next = c.node->next;
  } else {
    buckets_[c.bucket] = c.node->next;
  }
  delete c.node;
  // The cursor does not move to the successor, so a setToNext on it ends the iteration. To remove
  // several elements in one walk, use removeAll.
  c = Cursor{this, 0, nullptr, nullptr, false};
  --count_;
  return true;
}

bool HashKeySet::removeAll(Predicate predicate) {
  if (count_ == 0) return false;
  for (int32_t b = 0; b < numberOfBuckets_; ++b) {
    Node** link = &buckets_[b];
    while (*link) {
      Node* n = *link;
      // After a removal link stays where it is, since it now leads to the successor; it advances
      // only past a node that is kept.
      if (predicate(n->element) == 1) {
        *link = n->next;
        delete n;
        --count_;
      } else {
        link = &n->next;
      }
    }
  }
  return true;
}

bool HashKeySet::setToFirst(Cursor& c) const {
  c = Cursor{this, 0, nullptr, nullptr, false};
  if (count_ == 0) return false;
  for (int32_t b = 0; b < numberOfBuckets_; ++b) {
    if (buckets_[b]) {
      c = Cursor{this, b, buckets_[b], nullptr, true};
      return true;
    }
  }
  return false;
}

bool HashKeySet::setToNext(Cursor& c) const {
  if (count_ == 0 || !c.valid) {
    c.valid = false;
    return false;
  }
  if (c.node->next) {
    c.previous = c.node;
    c.node = c.node->next;
    return true;
  }
  // The chain is used up, so the walk goes on at the next bucket that holds anything. With chains
  // {A, B}, {} and {C} the order is A, B, C.
  for (int32_t b = c.bucket + 1; b < numberOfBuckets_; ++b) {
    if (buckets_[b]) {
      c = Cursor{this, b, buckets_[b], nullptr, true};
      return true;
    }
  }
  c = Cursor{this, 0, nullptr, nullptr, false};
  return false;
}

TraceStream& operator<<(TraceStream& ts, const HashKeySet& s) {
  return ts << "HashKeySet{numberOfElements=" << s.numberOfElements()
            << ",numberOfBuckets=" << s.numberOfBuckets() << "}";
}
