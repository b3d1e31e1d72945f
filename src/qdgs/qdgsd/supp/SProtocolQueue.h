// SProtocolQueue: the circular array of protocols that a group's protocol
// manager keeps one of per kind of waiting protocol (unsent, sent, failure,
// join, subscribe, announcement).
//
// Append stores at the tail and answers TRUE when the queue has become full
// (tail caught up with head); the owner then grows it at once with Expand, so
// a queue is never left full.  Take and Peek read the oldest protocol.  The
// queue holds pointers only; the protocol manager owns the protocols.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>
#include <memory>

#include "SuppCounts.h"
#include "SuppTypes.h"

class SVProtocol;

class SProtocolQueue : public SuppCounted<SProtocolQueue> {
 public:
  // An empty queue of size slots (size > 0).
  explicit SProtocolQueue(int32_t size);
  SProtocolQueue(const SProtocolQueue&) = delete;
  SProtocolQueue& operator=(const SProtocolQueue&) = delete;

  // Stores protocol at the tail; TRUE when the queue is now full and must be
  // expanded before the next Append.
  Boolean Append(SVProtocol* protocol);
  // The oldest protocol, removed; null when the queue is empty.
  SVProtocol* Take();
  // The oldest protocol, left in place; null when the queue is empty.
  SVProtocol* Peek() const;
  // Grows the array to newSize slots (newSize >= count), moving the protocols
  // in order to slots 0 .. count-1.
  void Expand(int32_t newSize);
  // The protocol at position i from the oldest (0 <= i < count).
  SVProtocol* At(int32_t i) const { return slots[(head + i) % size]; }

  int32_t Count() const { return count; }
  int32_t Size() const { return size; }
  int32_t Head() const { return head; }
  int32_t Tail() const { return tail; }

 private:
  int32_t count = 0;
  int32_t head = 0;
  int32_t tail = 0;
  int32_t size;
  std::unique_ptr<SVProtocol*[]> slots;
};
