// One node's members of a group: slots, failures and printing.
#include "SNodeEntry.h"

#include "SProviderId.h"
#include "SVSuppMember.h"

// Keeps the members of one group on one node in a growable array of unowned pointers, along with a
// count of members and a count of those of type 1. Adding a member picks a slot and hands the
// member its index, and removal takes such an index to empty the slot again. The member count
// decides when the array grows, so it must match the number of filled slots. A node failure is
// passed to the members and then marks the entry deleted; the entry can stay in that state while
// members remain, or be reinserted.
SNodeEntry::SNodeEntry(SVSuppIndex initial) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::SNodeEntry(SVSuppIndex initial)");
  slots_.assign(initial > 0 ? static_cast<size_t>(initial) : 0, nullptr);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Created SNodeEntry: ";
    WriteSummary(gTraceStream);
    gTraceStream << endl;
  }
}

SNodeEntry::~SNodeEntry() {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::~SNodeEntry()");
  if (numberMembers_ != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Destructing SNodeEntry which has members!"
                 << endl;
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_FYI;
    WriteSummary(gTraceStream);
    gTraceStream << endl;
  }
}

SVSuppMember* SNodeEntry::Slot(SVSuppIndex index) const {
  if (index < 0 || index >= NumberSlots()) return nullptr;
  return slots_[static_cast<size_t>(index)];
}

// Tries the remembered slot first and scans from 0 only when that one is taken. With 8 full slots
// the array grows to 16, slot 8 is returned and the hint moves to 9. If slot 3 is then emptied,
// the hint becomes 3, the next member gets slot 3 and the hint moves on to 4. Slot 4 is occupied,
// so the following call scans and finds 9.
SVSuppIndex SNodeEntry::FreeSlot() {
  if (numberMembers_ >= NumberSlots()) {
    nextFreeSlot_ = NumberSlots();
    slots_.resize(slots_.size() + static_cast<size_t>(sInitialSlots), nullptr);
    ++numberExpansions_;
  }
  int32_t n = NumberSlots();
  // Still zero when both the array and the growth step are empty; leaving here also keeps the
  // modulo below from dividing by zero.
  if (n == 0) return -1;
  if (nextFreeSlot_ >= 0 && nextFreeSlot_ < n &&
      slots_[static_cast<size_t>(nextFreeSlot_)] == nullptr) {
    SVSuppIndex slot = nextFreeSlot_;
    nextFreeSlot_ = (nextFreeSlot_ + 1) % n;
    return slot;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (slots_[static_cast<size_t>(i)] == nullptr) return i;
  }
  return -1;
}

SVSuppIndex SNodeEntry::AddMember(SVSuppMember* member) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::AddMember(SVSuppMember* member)");
  // A null member never reaches FreeSlot, so a refused call neither grows the array nor moves the
  // hint.
  SVSuppIndex slot = member != nullptr ? FreeSlot() : -1;
  if (slot < 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Could not add member to SNodeEntry!" << endl;
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_FYI;
    if (member != nullptr) member->WriteData(gTraceStream, TRACE_FYI);
    WriteSummary(gTraceStream);
    gTraceStream << endl;
    return -1;
  }
  slots_[static_cast<size_t>(slot)] = member;
  ++numberMembers_;
  if (member->GetMemberType() == 1) ++numberProviders_;
  member->SetNodeListPosition(slot);
  return slot;
}

SVSuppMember* SNodeEntry::RemoveMember(SVSuppIndex index, int* remaining) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::RemoveMember(SVSuppIndex index, int* remaining)");
  SVSuppMember* member = nullptr;
  if (index >= 0 && index < NumberSlots()) {
    // Whether or not the slot held a member, it is empty after this call, so it is a valid hint
    // for the next add.
    nextFreeSlot_ = index;
    member = slots_[static_cast<size_t>(index)];
    if (member != nullptr) {
      slots_[static_cast<size_t>(index)] = nullptr;
      --numberMembers_;
      if (member->GetMemberType() == 1) --numberProviders_;
      // The member is told last, when the slot and both counts already show it as gone.
      member->RemoveFromNode();
    }
  }
  if (remaining != nullptr) *remaining = numberMembers_;
  return member;
}

int SNodeEntry::NodeFailed(Boolean _needVote) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::NodeFailed(Boolean _needVote)");
  int toTell = numberMembers_;
  int told = 0;
  // A member may leave the entry while it is told; the slot array itself
  // stays, so walking it by index stays safe.
  for (size_t i = 0; i < slots_.size() && told < toTell; ++i) {
    SVSuppMember* member = slots_[i];
    if (member == nullptr) continue;
    ++told;
    // With three members of which the second answers TRUE, the third is called with no vote needed
    // but still with last set.
    Boolean last = told == toTell ? TRUE : FALSE;
    if (member->NodeFailed(_needVote, last)) _needVote = FALSE;
  }
  // Set only after the walk: SNodeTable::RemoveMember deletes an empty entry whose status is
  // Deleted, which must not happen while the loop above is using it.
  status_ = kEntryDeleted;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "SNodeEntry::NodeFailed informed[" << told
               << "] members." << endl;
  return told;
}

Boolean SNodeEntry::NodeReInserted(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::NodeReInserted(NodeNum node)");
  if (status_ != kEntryDeleted) return FALSE;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Node [" << static_cast<unsigned>(node)
               << "] being reinserted from delete state." << endl;
  status_ = kEntryInserted;
  return TRUE;
}

int SNodeEntry::SourceProvidersGone() {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::SourceProvidersGone()");
  int informed = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    SVSuppMember* member = slots_[i];
    if (member != nullptr && member->SourceProvidersGone()) ++informed;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "SNodeEntry::SourceProvidersGone informed["
               << informed << "] members." << endl;
  return informed;
}

SVSuppMember* SNodeEntry::FindMember(SProviderId* id) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeEntry::FindMember(SProviderId* id)");
  if (numberMembers_ == 0 || id == nullptr) return nullptr;
  for (SVSuppMember* member : slots_) {
    if (member != nullptr && *member->GetProviderId() == *id) return member;
  }
  return nullptr;
}

void SNodeEntry::WriteSummary(TraceStream& ts) const {
  ts << "# members[" << numberMembers_ << "] # providers[" << numberProviders_ << "] # slots["
     << NumberSlots() << "]\nNumber array expansions[" << numberExpansions_ << "]\n"
     << "node status[" << (status_ == kEntryDeleted ? "Deleted" : "Inserted");
}

void SNodeEntry::WriteData(TraceStream& ts) const {
  WriteSummary(ts);
  ts << " Members:[";
  for (SVSuppMember* member : slots_) {
    if (member != nullptr) member->WriteData(ts);
  }
  ts << "]";
}

void SNodeEntry::WriteData(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}
