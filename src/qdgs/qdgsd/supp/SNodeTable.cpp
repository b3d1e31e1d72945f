// A group's node table: entries by node, the node, insertee and vote maps.
#include "SNodeTable.h"

#include <algorithm>

#include "SNodeEntry.h"
#include "SNodeMap.h"
#include "SProviderId.h"
#include "SSuppSeam.h"
#include "SVSuppMember.h"

namespace {

// A map sized for the entry array (node numbers stop at 0xFFFF).
SNodeMap* NewMapFor(size_t arraySize) {
  // Tracks which nodes serve a group and which members live on each, using an array of owned
  // entries indexed by node number and up to three bit maps. A node enters the table with its
  // first member or an explicit add, and its number goes into the node map or, while the seam asks
  // for it, into an insertee map that is merged later. A vote starts as a copy of the node map and
  // loses one bit for each node that votes. A failed node leaves the node maps at once, but its
  // entry stays until its last member has been removed.
  return new SNodeMap(static_cast<NodeNum>(std::min<size_t>(arraySize, 0xFFFF)));
}

}  // namespace

SNodeTable::SNodeTable(NodeNum highest, SGroup* group) : group_(group) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::SNodeTable(NodeNum highest, SGroup* group)");
  // One more than highest, so that highest itself is a valid index. For highest 100 the array has
  // 101 entries and the node map is rounded up to 128 bits.
  entries_.assign(size_t{highest} + 1, nullptr);
  nodeMap_ = NewMapFor(entries_.size());
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructed the SNodeTable object: ";
    WriteData(gTraceStream);
    gTraceStream << endl;
  }
}

SNodeTable::~SNodeTable() {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::~SNodeTable()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destroying the SNodeTable object:";
    WriteData(gTraceStream);
    gTraceStream << endl;
  }
  // Deleting an entry frees its slot array but not the members, which the table does not own.
  for (SNodeEntry* entry : entries_) delete entry;
  delete nodeMap_;
  delete inserteeMap_;
  delete voteMap_;
}

SNodeEntry* SNodeTable::Entry(NodeNum node) const {
  return node < entries_.size() ? entries_[node] : nullptr;
}

void SNodeTable::ExpandNodeArray(int newsize) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::ExpandNodeArray(NodeNum newsize)");
  if (newsize <= ArraySize()) return;
  entries_.resize(static_cast<size_t>(newsize), nullptr);
  ++numberExpansions_;
}

void SNodeTable::AddNodeToNodeMaps(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::AddNodeToNodeMaps(NodeNum node)");
  // Nodes sent to the insertee map stay out of the node map, and so out of any vote copied from
  // it, until MergeInserteeNodes runs.
  if (!SuppSeam().UseInserteeMap(group_)) {
    nodeMap_->AddNode(node);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Adding node [" << static_cast<unsigned>(node)
               << "] to insertee map." << endl;
  if (inserteeMap_ == nullptr) inserteeMap_ = NewMapFor(entries_.size());
  inserteeMap_->AddNode(node);
}

void SNodeTable::RemoveNodeFromNodeMaps(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::RemoveNodeFromNodeMaps(NodeNum node)");
  // Each map is tested first because SNodeMap::RemoveNode traces a node that is not set. A node
  // already taken out by NodeFailed therefore passes through here silently.
  if (nodeMap_->NodeIsSet(node)) {
    nodeMap_->RemoveNode(node);
  } else if (inserteeMap_ != nullptr && inserteeMap_->NodeIsSet(node)) {
    inserteeMap_->RemoveNode(node);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Removed node [" << static_cast<unsigned>(node)
                 << "] from insertee map." << endl;
  }
}

SNodeEntry* SNodeTable::FindNodeEntry(NodeNum node, Boolean create) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::FindNodeEntry(NodeNum node, Boolean create)");
  if (node >= entries_.size()) {
    if (!create) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Given node[" << static_cast<unsigned>(node)
                   << "] too high and not creating!" << endl;
      return nullptr;
    }
    // The sum is computed as int, so high node numbers do not wrap. Node 300 gives an array of 428
    // entries, which leaves room for the nodes just above it.
    ExpandNodeArray(int{node} + 128);
  }
  SNodeEntry* entry = entries_[node];
  if (entry != nullptr) {
    // A failed node that still has its entry comes back here. NodeFailed took it out of the maps,
    // so it is added again, but the valid node count stays as it is because the entry was never
    // uncounted.
    if (create && entry->NodeReInserted(node)) AddNodeToNodeMaps(node);
    return entry;
  }
  if (!create) return nullptr;
  entry = new SNodeEntry(SNodeEntry::sInitialSlots);
  entries_[node] = entry;
  ++numberValidNodes_;
  AddNodeToNodeMaps(node);
  return entry;
}

int SNodeTable::AddNode(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::AddNode(NodeNum node)");
  FindNodeEntry(node, TRUE);
  return numberValidNodes_;
}

// Drops only the entry and its count; the bit maps are left to the caller. Pointers to the entry
// are invalid afterwards. Removing a node without an entry changes nothing.
int SNodeTable::RemoveNode(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::RemoveNode(NodeNum node)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Removing node[" << static_cast<unsigned>(node)
               << "] from node table." << endl;
  SNodeEntry* entry = Entry(node);
  if (entry != nullptr) {
    delete entry;
    entries_[node] = nullptr;
    --numberValidNodes_;
  }
  return numberValidNodes_;
}

SVSuppIndex SNodeTable::AddMember(NodeNum node, SVSuppMember* member) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::AddMember(NodeNum node, SVSuppMember* member)");
  // With create set the lookup grows the array or makes an entry as needed, so the result is not
  // null. The node stays in the table even if adding the member then fails.
  SNodeEntry* entry = FindNodeEntry(node, TRUE);
  SVSuppIndex slot = entry->AddMember(member);
  if (slot >= 0) ++numberMembers_;
  return slot;
}

SVSuppMember* SNodeTable::RemoveMember(NodeNum node, SVSuppIndex index) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::RemoveMember(NodeNum node, SVSuppIndex index)");
  SNodeEntry* entry = FindNodeEntry(node, FALSE);
  if (entry == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "SNodeTable::RemoveMember, no entry for given node["
                 << static_cast<unsigned>(node) << "]!" << endl;
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_FYI;
    WriteSummary(gTraceStream);
    gTraceStream << endl;
    return nullptr;
  }
  int remaining = 0;
  SVSuppMember* member = entry->RemoveMember(index, &remaining);
  // An empty or out-of-range slot returns null and must not lower the table's total.
  if (member != nullptr) --numberMembers_;
  // The last member leaving a failed node takes the entry with it. An entry that is empty but
  // still Inserted is kept, so the node goes on counting as a valid node.
  if (remaining == 0 && entry->Status() == SNodeEntry::kEntryDeleted) {
    RemoveNode(node);
    RemoveNodeFromNodeMaps(node);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Removed failed node["
                 << static_cast<unsigned>(node) << "] from group." << endl;
  }
  return member;
}

SVSuppMember* SNodeTable::FindMember(SProviderId* id, Boolean* nodeKnown) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::FindMember(SProviderId* id, Boolean* nodeKnown)");
  SNodeEntry* entry = id != nullptr ? Entry(id->node) : nullptr;
  // Lets the caller tell an unknown node from a known node that lacks this member, since both
  // return null. A null id reports the node as unknown.
  if (nodeKnown != nullptr) *nodeKnown = entry != nullptr ? TRUE : FALSE;
  return entry != nullptr ? entry->FindMember(id) : nullptr;
}

int SNodeTable::NumberProviders(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::NumberProviders(NodeNum node)");
  SNodeEntry* entry = Entry(node);
  // -1 means the node has no entry, while 0 means it has one without providers.
  return entry != nullptr ? entry->NumberProviders() : -1;
}

int SNodeTable::NumberMembers(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::NumberMembers(NodeNum node)");
  SNodeEntry* entry = Entry(node);
  return entry != nullptr ? entry->NumberMembers() : -1;
}

int SNodeTable::NodeFailed(NodeNum node, Boolean _needVote, Boolean* votingDone) {
  FunctionTrace trace(
      TRACE_BLOCK, "SNodeTable::NodeFailed(NodeNum node, Boolean _needVote, Boolean* votingDone)");
  Boolean done = FALSE;
  // Read before the entry and the maps are touched, since the steps below may clear the node's
  // vote bit.
  Boolean owesVote = (_needVote && voteMap_ != nullptr && voteMap_->NodeIsSet(node)) ? TRUE : FALSE;
  SNodeEntry* entry = Entry(node);
  if (entry == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "SNodeTable::NodeFailed, no entry for given node["
                 << static_cast<unsigned>(node) << "]." << endl;
    if (owesVote) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "SNodeTable::NodeFailed: no entry for node, and need a vote!" << endl;
    }
    if (votingDone != nullptr) *votingDone = FALSE;
    return 0;
  }
  int told = entry->NodeFailed(owesVote);
  // Nobody was told, so no later member removal would clean up this entry. It is deleted here and
  // must not be used below.
  if (told == 0) RemoveNode(node);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "SNodeTable::NodeFailed, informed[" << told
               << "] members." << endl;
  RemoveNodeFromNodeMaps(node);
  // When members were told, the node's bit stays set and its vote is still expected through
  // RegisterVote. With none told nobody can vote for it, so the bit is cleared here. If the vote
  // map held only this node and a vote was needed, none are left and votingDone becomes TRUE. The
  // emptied map itself is kept.
  if (voteMap_ != nullptr && voteMap_->NodeIsSet(node) && told == 0) {
    int left = voteMap_->RemoveNode(node);
    done = (owesVote && left == 0) ? TRUE : FALSE;
  }
  if (votingDone != nullptr) *votingDone = done;
  return told;
}

int SNodeTable::SourceProvidersGone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::SourceProvidersGone(NodeNum node)");
  SNodeEntry* entry = Entry(node);
  if (entry == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Source providers failed, but we have no providers on node["
                 << static_cast<unsigned>(node) << "]" << endl;
    return 0;
  }
  int told = entry->SourceProvidersGone();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Source providers on node["
               << static_cast<unsigned>(node) << "] failed, told[" << told << "] members." << endl;
  return told;
}

int SNodeTable::StartVote() {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::StartVote()");
  delete voteMap_;
  // Any unfinished vote is dropped, and each node now in the node map owes a vote.
  voteMap_ = new SNodeMap(*nodeMap_);
  int count = voteMap_->NumberNodes();
  // The two can differ because the valid node count covers all entries, including failed nodes
  // that still hold members and nodes waiting in the insertee map. Five entries with one node
  // still in the insertee map give a vote count of 4.
  if (count != numberValidNodes_) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "\nNodetable has " << numberValidNodes_
                 << " nodes vote map has " << count << " nodes!  Assume we're handling failure!"
                 << endl;
  }
  return count;
}

int SNodeTable::RegisterVote(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::RegisterVote(NodeNum node)");
  if (voteMap_ == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Attempting to vote, but no vote map!" << endl;
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_DEBUG3;
    WriteData(gTraceStream);
    gTraceStream << endl;
    return -1;
  }
  // A second vote from the same node finds its bit clear and returns the unchanged count, so it
  // cannot complete the voting early.
  int left = voteMap_->RemoveNode(node);
  if (left == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Voting completed!" << endl;
    // Without a vote map no vote is running: later calls get -1 until StartVote or a new map.
    delete voteMap_;
    voteMap_ = nullptr;
  }
  return left;
}

int SNodeTable::UpdateVoteMap() {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::UpdateVoteMap()");
  if (voteMap_ == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "In UpdateVoteMap(), but no voting map." << endl;
    return 0;
  }
  int v = voteMap_->NumberNodes();
  int m = nodeMap_->NumberNodes();
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Vote map has [" << v << "] node map has [" << m
               << "]" << endl;
  // The replacement is a fresh copy, so all nodes of the node map owe a vote again. With 3 nodes
  // left to vote and 5 in the node map the map is replaced; with 5 and 5 it is kept. The result is
  // the node map's count in both cases.
  if (v < m) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Vote map small [" << v << " < " << m
                 << "] replace it." << endl;
    delete voteMap_;
    voteMap_ = new SNodeMap(*nodeMap_);
  }
  return m;
}

int SNodeTable::MergeInserteeNodes() {
  FunctionTrace trace(TRACE_BLOCK, "SNodeTable::MergeInserteeNodes()");
  if (inserteeMap_ != nullptr) {
    int k = inserteeMap_->NumberNodes();
    // The node map may grow here to the insertee map's size. The insertee map is deleted even when
    // empty, and AddNodeToNodeMaps makes a new one when next needed.
    if (k != 0) nodeMap_->Merge(*inserteeMap_);
    delete inserteeMap_;
    inserteeMap_ = nullptr;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Merged inserteeMap with [" << k
                 << "] nodes into nodeMap." << endl;
  }
  return nodeMap_->NumberNodes();
}

void SNodeTable::WriteVotedNodes(TraceStream& ts) {
  ts << "[";
  if (voteMap_ != nullptr) {
    for (uint32_t n = 0; n < voteMap_->HighestAllowable() && n <= 0xFFFF; ++n) {
      auto node = static_cast<NodeNum>(n);
      // A node has voted when it serves the group but no longer owes a vote. The loop also stops
      // at 0xFFFF, so that the cast to a node number cannot wrap.
      if (nodeMap_->NodeIsSet(node) && !voteMap_->NodeIsSet(node)) ts << n << " ";
    }
  }
  ts << "]";
}

void SNodeTable::WriteUnvotedNodes(TraceStream& ts) {
  ts << "[";
  if (voteMap_ != nullptr) {
    for (uint32_t n = 0; n < voteMap_->TotalBits() && n <= 0xFFFF; ++n) {
      if (voteMap_->NodeIsSet(static_cast<NodeNum>(n))) ts << n << " ";
    }
  }
  ts << "]";
}

void SNodeTable::WriteSummary(TraceStream& ts) const {
  // The first figure is the array size, one above the highest node that can be indexed, and the
  // valid nodes include failed ones that still have an entry.
  ts << "Highest node:" << ArraySize() << " valid nodes:" << numberValidNodes_
     << "number members:" << numberMembers_ << "\nNumber array expansions: " << numberExpansions_;
}

void SNodeTable::WriteData(TraceStream& ts) const {
  WriteSummary(ts);
  ts << "Nodes:[";
  for (SNodeEntry* entry : entries_) {
    if (entry != nullptr) entry->WriteData(ts);
  }
  ts << "]";
}

void SNodeTable::WriteData(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}
