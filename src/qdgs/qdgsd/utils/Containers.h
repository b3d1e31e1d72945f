// Containers of untyped element pointers used by every layer of the daemon.
//
//  - EqualitySequence: circular doubly linked list with an embedded sentinel;
//    elements are found by pointer identity.
//  - KeySortedSet: an EqualitySequence kept in ascending key order, no two
//    equal keys.
//  - HashKeySet: a fixed number of buckets, each a singly linked chain in
//    insertion order; driven by four callbacks.
//
// A container owns its nodes, never its elements.  Cursors belong to their
// users; they stay meaningful while the container is changed only through
// the cursor's own addAsPrevious or removeAt.  Operations answer true/false
// (1/0) and never throw; a node that cannot be allocated makes the add
// return false with the container unchanged.
//
// Main thread only; no locking.
#pragma once

#include <cstdint>

class TraceStream;

class EqualitySequence {
 public:
  struct Node {
    Node* next;
    Node* previous;
    void* element;
  };
  struct Cursor {
    Node* node = nullptr;
  };
  using Predicate = int (*)(void* element, void* argument);

  EqualitySequence();
  // Frees the nodes still held (never the elements).
  ~EqualitySequence();
  EqualitySequence(const EqualitySequence&) = delete;
  EqualitySequence& operator=(const EqualitySequence&) = delete;

  int32_t numberOfElements() const { return count_; }
  bool setToFirst(Cursor& c) const;
  bool setToNext(Cursor& c) const;
  bool isValid(const Cursor& c) const { return c.node != nullptr && c.node != &sentinel_; }
  void invalidate(Cursor& c) const { c.node = nullptr; }
  void* elementAt(const Cursor& c) const { return c.node->element; }

  // Links a new node before the cursor's node (a cursor on the sentinel adds
  // at the end); the cursor then designates the new node.
  bool addAsPrevious(void* element, Cursor& c);
  bool addAsLast(void* element);
  bool addAsFirst(void* element);
  // Need a non-empty sequence.
  void* firstElement() const { return sentinel_.next->element; }
  void removeFirst();

  bool locate(const void* element, Cursor& c) const;
  // Unlinks and frees the (valid) cursor's node and invalidates the cursor.
  void removeAt(Cursor& c);
  // Removes every element for which predicate returns non-zero; the count.
  int32_t removeAll(Predicate predicate, void* argument);

  // A cursor on the sentinel (adds at the end through addAsPrevious).
  Cursor endCursor() { return Cursor{&sentinel_}; }

 private:
  Node sentinel_;
  int32_t count_;
};

class KeySortedSet : public EqualitySequence {
 public:
  using CompareKeys = int (*)(const void* key1, const void* key2);
  using KeyOf = const void* (*)(const void* element);

  KeySortedSet(CompareKeys compareKeys, KeyOf keyOf);
  // false when an element with an equal key is held already.
  bool add(void* element);
  bool locateElementWithKey(const void* key, Cursor& c) const;

 private:
  CompareKeys compareKeys_;
  KeyOf keyOf_;
};

class HashKeySet {
 public:
  struct Node {
    void* element;
    Node* next;
  };
  struct Cursor {
    const HashKeySet* set = nullptr;
    int32_t bucket = 0;
    Node* node = nullptr;
    Node* previous = nullptr;
    bool valid = false;
  };
  using CompareElements = int (*)(const void* element1, const void* element2);
  using Hash = int (*)(const void* key, int numberOfBuckets);
  using KeyOf = const void* (*)(const void* element);
  using CompareKeys = int (*)(const void* key1, const void* key2);
  using Predicate = int (*)(void* element);

  // numberOfBuckets below 1 is taken as 1.  A hash outside 0 to
  // numberOfBuckets - 1 is brought into range (modulo).
  HashKeySet(CompareElements compareElements, Hash hash, KeyOf keyOf, CompareKeys compareKeys,
             int numberOfBuckets);
  ~HashKeySet();
  HashKeySet(const HashKeySet&) = delete;
  HashKeySet& operator=(const HashKeySet&) = delete;

  int32_t numberOfElements() const { return count_; }
  int numberOfBuckets() const { return numberOfBuckets_; }
  bool add(void* element);
  bool remove(const void* element);
  bool locateElementWithKey(const void* key, Cursor& c) const;
  void* elementAt(const Cursor& c) const { return c.node->element; }
  bool isValid(const Cursor& c) const { return c.valid; }
  bool removeAt(Cursor& c);
  // false on an empty set; else removes each element whose predicate
  // returns exactly 1, and true.
  bool removeAll(Predicate predicate);
  bool setToFirst(Cursor& c) const;
  bool setToNext(Cursor& c) const;

 private:
  int bucketOf(const void* key) const;

  int32_t count_;
  CompareElements compareElements_;
  Hash hash_;
  KeyOf keyOf_;
  CompareKeys compareKeys_;
  int32_t numberOfBuckets_;
  Node** buckets_;
};

// "EqualitySequence{numberOfElements=N}" and the like.
TraceStream& operator<<(TraceStream& ts, const EqualitySequence& s);
TraceStream& operator<<(TraceStream& ts, const HashKeySet& s);
