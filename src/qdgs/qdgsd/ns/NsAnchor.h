// The name server's group table: group tokens (NsAnchor), the record of one
// process group of the domain (NsGroup), its member-node set (NsIPS) and its
// queue of waiting lookups (NsLookupQ); and fDumpState, which merges one
// group entry that a daemon reports during a take-over.
//
// A token is a GroupId: group number g lives in slot g - 1; the slot's
// incarnation is never reset when the slot is freed, so a number handed out
// again carries a later incarnation and every holder of the old token finds
// it invalid.  Group numbers run from 1 to 65520 (the table grows in steps
// of 16 and its size is 16 bits wide); 0 names the name server's own
// meta-group and 0xFFFF is Nil, neither is ever handed out or installed.
//
// Every daemon has the one global table (gNsAnchor), but only the name
// server's handling writes to it.  Main thread only; nothing is locked.
// Results: 0 done, -1 refused (with a TRACE_ERROR line); lookups give null
// for an absent or stale token.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "MGGroup.h"
#include "TraceStream.h"

class NsGroup;

class NsAnchor {
 public:
  static constexpr uint16_t kGrowStep = 16;
  // The largest slot count (the largest multiple of 16 that fits 16 bits).
  static constexpr uint32_t kMaxSlots = 65520;

  NsAnchor() = default;
  // Frees the slot array only, never the groups.
  ~NsAnchor();
  NsAnchor(const NsAnchor&) = delete;
  NsAnchor& operator=(const NsAnchor&) = delete;

  // Gives the group a new token in the lowest free slot (growing by 16 when
  // none is free): 0.  With every one of the 65520 slots taken it writes
  // "ran out of tokens!", leaves the token Nil and returns -1.
  int Insert(NsGroup* group, GroupId& token);
  // Installs the group at the given token, growing the table to cover it:
  // 0.  A group number of 0, 0xFFFF or above 65520, or a Nil incarnation, is
  // refused with a TRACE_ERROR line and -1.
  int InsertAt(NsGroup* group, const GroupId& token);
  // Frees a valid token's slot (the incarnation stays): 0, or -1 and
  // "bad token ".
  int Remove(const GroupId& token);
  // The first group in slot order with exactly this name, or null.
  NsGroup* Lookup(const char* name) const;
  // The group of a valid token, or null with the "invalid token: " line.
  NsGroup* Lookup(const GroupId& token) const;
  // The slot's group for numbers 1 to max, whatever the incarnation.
  NsGroup* Get(GroupNum number) const;
  // Advance (or step back) the incarnation of the token's slot and copy it
  // into the token; the group number must be 1 to max.
  void NewIncarnation(GroupId& token);
  void PreviousIncarnation(GroupId& token);
  // NsGroup::RemoveNode(node, false) on every group, in slot order.
  void DeleteNode(NodeNum node);
  // NsGroup::Print of every group, in slot order.
  void Print() const;

  uint32_t max() const { return max_; }
  SequenceNum IncarnationAt(GroupNum number) const {
    return number >= 1 && number <= max_ ? nsa_[number - 1].incarnationNumber : SequenceNum();
  }
  // Iteration over the taken slots: the group at the lowest number not
  // below `from` (1-based), and that number in `number`; null past the end.
  NsGroup* NextGroup(uint32_t from, uint32_t& number) const;
  // Back to an empty table of 0 slots (tests and start-up).
  void Clear();

 private:
  struct Slot {
    SequenceNum incarnationNumber{0};
    NsGroup* nsGroup = nullptr;
  };
  void Grow(uint32_t newMax);

  uint16_t max_ = 0;
  Slot* nsa_ = nullptr;
};

extern NsAnchor gNsAnchor;

// The daemons that serve a group, in no defined order; callers keep
// duplicates out with In before Insert.
class NsIPS {
 public:
  NsIPS();
  ~NsIPS();
  NsIPS(const NsIPS&) = delete;
  NsIPS& operator=(const NsIPS&) = delete;

  int Insert(NodeNum node);
  // 0 (also for an absent node), or -1 on an empty set.
  int Remove(NodeNum node);
  int In(NodeNum node) const;
  bool IsEmpty() const { return n_ == 0; }
  int32_t Count() const { return n_; }
  int32_t Capacity() const { return max_; }
  NodeNum At(int32_t i) const { return nodes_[i]; }

 private:
  int32_t n_ = 0;
  int32_t max_ = 16;
  NodeNum* nodes_;
};
// " <node>" for each member, in array order.
TraceStream& operator<<(TraceStream& ts, const NsIPS& ips);

// The waiting lookups of a group, oldest first; owns its entries.
class NsLookupQ {
 public:
  NsLookupQ();
  ~NsLookupQ();
  NsLookupQ(const NsLookupQ&) = delete;
  NsLookupQ& operator=(const NsLookupQ&) = delete;

  // Appends; the same node and type queued already stays in its place (a
  // subscriber lookup moves to the tail).  0.
  int Enqueue(NodeNum node, ELookup type);
  // The oldest entry: 0, or -1 on an empty queue.
  int Dequeue(NodeNum& node, ELookup& type);
  // Drops every entry of the node.  0.
  int DeleteNode(NodeNum node);
  bool IsEmpty() const { return head_.next == &head_; }
  int32_t Count() const;

 private:
  friend TraceStream& operator<<(TraceStream& ts, const NsLookupQ& q);
  struct Entry {
    Entry* next;
    Entry* previous;
    NodeNum node;
    ELookup lkupTyp;
  };
  static void Unlink(Entry* e);
  void LinkAtTail(Entry* e);
  Entry head_;
};
// " <node>P", " <node>s" or " <node>?<type>" per entry.
TraceStream& operator<<(TraceStream& ts, const NsLookupQ& q);

// A process group known to the name server.  Made on the heap by one of the
// constructors (which enter it in gNsAnchor) and destroyed only by
// RemoveNode, when its node set is empty and no lookup waits.
class NsGroup {
 public:
  // A new group with a new token (no leader, empty sets).  When the table
  // is full the token stays Nil and registered() is false.
  NsGroup(const char* name, NodeNum asker);
  // A group installed at the given token; registered() is false when the
  // token was refused.
  NsGroup(const char* name, const GroupId& token);
  virtual ~NsGroup();
  NsGroup(const NsGroup&) = delete;
  NsGroup& operator=(const NsGroup&) = delete;

  bool registered() const { return registered_; }

  // The lookup of a node on the name server: 0 answered (GL and token
  // written), 1 queued.
  int Lookup(NodeNum node, ELookup type, NodeNum& gl, GroupId& token);
  // Installs newGL with seq when it is a member and seq is not behind: 0;
  // -1 when newGL is not a member.
  int Update(NodeNum newGL, SequenceNum seq);
  // The node leaves the group (and, unless keepLookups, the queue); the
  // group may be destroyed: the caller must not use it afterwards.  0.
  int RemoveNode(NodeNum node, bool keepLookups);
  // Answers the queued lookups, stopping after the first success when asked.
  void ServeLookupQ(bool stopAtFirstAnswer);
  // One TRACE_FYI line: token, name, leader, seqNum, nodes and queue.
  void Print() const;

  qdgs_String name;
  GroupId gid{0xFFFF, SequenceNum()};
  NodeNum GL = 0;
  uint32_t noGL : 1;
  SequenceNum seqNum;
  NsIPS theIPS;
  NsLookupQ lookupQ;

 private:
  bool registered_ = false;
};

// Merges a group entry that `node` reported in its dump state.
void fDumpState(NodeNum node, const char* name, const GroupId& token, bool iAmGL,
                SequenceNum seqNum);

// How the name server hands a lookup answer to a node (set by the name
// server object; tests record it).  rc is the success flag.
using NsDeliverAnswer = void (*)(NodeNum node, const char* name, ELookup type, NodeNum gl,
                                 const GroupId& token, bool success);
extern NsDeliverAnswer gNsDeliverAnswer;
