// SNodeTable: a process group's members by node, with three node maps: the
// nodes that serve the group (node map), the nodes that came in while the
// group used the insertee map (merged into the node map when the group's
// next protocol execution starts) and, while a vote is open, the nodes that
// still owe their vote (vote map).
//
// The entry array is indexed by node number and grows in steps of 128 nodes.
// An entry exists for every node set in the node map or the insertee map; a
// node is set in at most one of them.  A failed node's entry stays (status
// Deleted) while members remain on it and goes with its last member.
//
// Callers: the group (nodes and members as providers join, leave and fail,
// node and source-provider failures), the voting base (StartVote,
// RegisterVote, MergeInserteeNodes) and the group's broadcast handling
// (UpdateVoteMap).  Main thread of the daemon only; no locking.  Every
// inconsistency is traced and survived; results are counts, -1 or null.
#pragma once

#include <cstdint>
#include <vector>

#include "Identifiers.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SGroup;
class SNodeEntry;
class SNodeMap;
class SProviderId;
class SVSuppMember;

class SNodeTable final : public SuppCounted<SNodeTable> {
 public:
  // Entries for nodes 0 .. highest (none made yet) and the node map.
  SNodeTable(NodeNum highest, SGroup* group);
  SNodeTable(const SNodeTable&) = delete;
  SNodeTable& operator=(const SNodeTable&) = delete;
  // Deletes every entry and the three maps.
  ~SNodeTable();

  // The node's entry; with create, made (or reinserted) and the node set in
  // the maps; null without create when there is none.
  SNodeEntry* FindNodeEntry(NodeNum node, Boolean create);
  // FindNodeEntry(node, TRUE); returns the number of valid nodes.
  int AddNode(NodeNum node);
  // Deletes the node's entry; returns the number of valid nodes.
  int RemoveNode(NodeNum node);
  // Adds the member to the node's entry (made when needed); returns its
  // slot, -1 when it could not be stored.
  SVSuppIndex AddMember(NodeNum node, SVSuppMember* member);
  // Removes the member in that slot; the entry of a failed node goes with
  // its last member.  Returns the member or null.
  SVSuppMember* RemoveMember(NodeNum node, SVSuppIndex index);
  // The member of id on id's node; nodeKnown (when given) receives whether
  // that node has an entry.
  SVSuppMember* FindMember(SProviderId* id, Boolean* nodeKnown = nullptr);
  // The entry's counts, -1 when the node has no entry.
  int NumberProviders(NodeNum node);
  int NumberMembers(NodeNum node);
  // The node failed: its members are told (the entry goes when it has none)
  // and it leaves the maps.  *votingDone becomes TRUE exactly when the node
  // owed the last vote and no member could answer for it: the caller closes
  // the vote.  Returns the number of members told.
  int NodeFailed(NodeNum node, Boolean _needVote, Boolean* votingDone);
  // Tells the node's members; returns how many answered TRUE.
  int SourceProvidersGone(NodeNum node);

  // Opens a vote: the vote map becomes a copy of the node map; returns its
  // count.
  int StartVote();
  // Strikes the node from the vote map; returns the count left (0: every
  // node voted, the vote map is gone), -1 without a vote map.
  int RegisterVote(NodeNum node);
  // Replaces a vote map smaller than the node map by a fresh copy; returns
  // the node map's count (0 without a vote map).
  int UpdateVoteMap();
  // Merges the insertee map into the node map and deletes it; returns the
  // node map's count.
  int MergeInserteeNodes();

  // "[", every node that has voted (in the node map, no longer in the vote
  // map) followed by a blank, "]".
  virtual void WriteVotedNodes(TraceStream& ts);
  // "[", every node of the vote map followed by a blank, "]".
  virtual void WriteUnvotedNodes(TraceStream& ts);

  // "Highest node:" array size " valid nodes:" n "number members:" n
  // "\nNumber array expansions: " n
  void WriteSummary(TraceStream& ts) const;
  // The summary, "Nodes:[", every entry's printout, "]".
  void WriteData(TraceStream& ts) const;
  void WriteData(TraceStream& ts, TraceLevel level) const;

  int NumberValidNodes() const { return numberValidNodes_; }
  int ArraySize() const { return static_cast<int>(entries_.size()); }
  int NumberMembers() const { return numberMembers_; }
  int32_t NumberExpansions() const { return numberExpansions_; }
  SNodeMap* NodeMap() const { return nodeMap_; }
  SNodeMap* InserteeMap() const { return inserteeMap_; }
  SNodeMap* VoteMap() const { return voteMap_; }

  // Internal steps, public for the group's own use.
  void ExpandNodeArray(int newsize);
  void AddNodeToNodeMaps(NodeNum node);
  void RemoveNodeFromNodeMaps(NodeNum node);

 private:
  // The entry without tracing, or null.
  SNodeEntry* Entry(NodeNum node) const;

  SGroup* group_;  // not owned
  int numberValidNodes_ = 0;
  std::vector<SNodeEntry*> entries_;  // owned
  SNodeMap* nodeMap_;                 // owned
  SNodeMap* inserteeMap_ = nullptr;   // owned
  SNodeMap* voteMap_ = nullptr;       // owned
  int32_t numberExpansions_ = 0;
  int numberMembers_ = 0;
};
