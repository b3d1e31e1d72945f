// SNodeEntry: the members of one process group that live on one node, an
// entry of the group's node table.  The slots hold the members (not owned);
// the array starts with 8 slots and grows by 8.
//
// Status is Inserted from construction and Deleted once the node failed; a
// node that comes back is reinserted.  Adding a member tells it its node
// list position; removing it makes it leave the node.
//
// Main thread of the daemon only; no locking.  Wrong calls (an index outside
// the slots, an empty slot) are survived: nothing is removed and null is
// returned.
#pragma once

#include <cstdint>
#include <vector>

#include "Identifiers.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SProviderId;
class SVSuppMember;

class SNodeEntry : public SuppCounted<SNodeEntry> {
 public:
  enum EEntryStatus : int32_t { kEntryInserted = 1, kEntryDeleted = 2 };
  // Slots of a new entry and the step by which it grows (process-wide).
  static inline int32_t sInitialSlots = 8;

  // Status Inserted with initial free slots.
  explicit SNodeEntry(SVSuppIndex initial);
  SNodeEntry(const SNodeEntry&) = delete;
  SNodeEntry& operator=(const SNodeEntry&) = delete;
  // Frees the slots, never the members (a remaining member is traced).
  virtual ~SNodeEntry();

  // Stores the member in a free slot (growing the array when full), counts
  // it and tells it its node list position; returns the slot, or -1 when no
  // slot was found.
  SVSuppIndex AddMember(SVSuppMember* member);
  // Empties the slot and makes the member leave the node; returns it, or
  // null for an index outside the slots or an empty slot.  remaining (when
  // given) receives the number of members left.
  SVSuppMember* RemoveMember(SVSuppIndex index, int* remaining);
  // Tells every member its node failed (the first answer TRUE has cast the
  // node's vote: the rest are told no vote is needed); status Deleted.
  // Returns the number of members told.
  int NodeFailed(Boolean _needVote);
  // A Deleted entry becomes Inserted again: TRUE; otherwise FALSE.
  Boolean NodeReInserted(NodeNum node);
  // Tells every member; returns how many answered TRUE.
  int SourceProvidersGone();
  // The first member whose identity equals id, or null.
  SVSuppMember* FindMember(SProviderId* id);

  int32_t Status() const { return status_; }
  int32_t NumberProviders() const { return numberProviders_; }
  int32_t NumberMembers() const { return numberMembers_; }
  int32_t NumberSlots() const { return static_cast<int32_t>(slots_.size()); }
  int32_t NextFreeSlot() const { return nextFreeSlot_; }
  int32_t NumberExpansions() const { return numberExpansions_; }
  SVSuppMember* Slot(SVSuppIndex index) const;

  // "# members[" n "] # providers[" n "] # slots[" n "]\nNumber array
  // expansions[" n "]\nnode status[" and "Inserted" or "Deleted".
  void WriteSummary(TraceStream& ts) const;
  // The summary, " Members:[", every member's printout, "]".
  virtual void WriteData(TraceStream& ts) const;
  virtual void WriteData(TraceStream& ts, TraceLevel level) const;

 private:
  // The slot for a new member, growing the array when it is full; -1 when
  // none is found.
  SVSuppIndex FreeSlot();

  int32_t status_ = kEntryInserted;
  int32_t numberProviders_ = 0;
  int32_t numberMembers_ = 0;
  int32_t nextFreeSlot_ = 0;
  std::vector<SVSuppMember*> slots_;
  int32_t numberExpansions_ = 0;
};
