// SNodeMap: a bit map of node numbers, used by a group's node table for the
// nodes that serve the group, the nodes that came in while the map was
// frozen and the nodes that still owe their vote.
//
// Node n is bit n mod 32 of word n div 32.  Nodes 0 .. highest allowable - 1
// may be set; the highest allowable is a multiple of 32.  Adding a node at or
// above it grows the map: to the old total bits + 128 when that covers the
// node, else to the node + 32, rounded up to a multiple of 32.  The kept
// count of nodes set is checked against the bits by NumberNodes.
//
// Main thread of the daemon only; no locking.  Wrong calls (clearing a node
// that is not set or lies beyond the map) are traced and change nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "Identifiers.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SNodeMap : public SuppCounted<SNodeMap> {
 public:
  // An empty map for nodes below highnode rounded up to a multiple of 32.
  explicit SNodeMap(NodeNum highnode);
  // Deep copies, counters included.
  explicit SNodeMap(const SNodeMap* other);
  SNodeMap(const SNodeMap& other);
  SNodeMap& operator=(const SNodeMap&) = delete;
  virtual ~SNodeMap();

  // Sets the node (growing the map first when needed); returns the number
  // of nodes set afterwards.
  int AddNode(NodeNum node);
  // Clears the node; returns the number of nodes set afterwards.
  int RemoveNode(NodeNum node);
  // The kept count of nodes set (the bits are recounted and a difference is
  // traced).
  int NumberNodes() const;
  // Whether the node is set (FALSE beyond the map).
  Boolean NodeIsSet(NodeNum node) const;
  // Sets every node of other.
  void Merge(const SNodeMap& other);

  uint32_t HighestAllowable() const { return highestAllowable_; }
  uint32_t TotalBits() const { return totalBits_; }
  uint32_t WordCount() const { return static_cast<uint32_t>(words_.size()); }
  int32_t NumberExpansions() const { return numberExpansions_; }
  const uint32_t* Words() const { return words_.data(); }

  // "Highest allowable:" n " number valid:" n "\nNumber array expansions: "
  // n " words: " n " total bits:" n
  void WriteHeader(TraceStream& ts) const;
  // " Bits set[" and each node set followed by a blank, "]".
  void WriteBits(TraceStream& ts) const;
  // Both, then end of line.
  virtual void WriteData(TraceStream& ts) const;
  virtual void WriteData(TraceStream& ts, TraceLevel level) const;

 private:
  // Grows the map so that nodes below newHighest may be set.
  void Resize(uint32_t newHighest);
  // Grows the map for node by the expansion rule.
  void Expand(NodeNum node);

  // Kept wider than the wire's 16 bits so that every node number fits.
  uint32_t highestAllowable_;
  uint32_t numberValid_ = 0;
  std::vector<uint32_t> words_;
  uint32_t totalBits_;
  int32_t numberExpansions_ = 0;
};
