// SJoinProtocol: the protocol (kind Join) that makes one or more joining
// providers members of a process group.  It keeps the joiners in join
// order, takes the joiners of a later join into itself while both wait in
// the group leader's join queue (batching), and gives joiners up when their
// client or node fails.
//
// Ownership: the protocol owns its attributes and its slot array, not the
// joiners (the group owns providers) nor the requester.
//
// Errors are traced and answered with FALSE, 0 or null; nothing throws.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>
#include <vector>

#include "SVProtocol.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SGroup;
class SGroupAttributes;
class SProvider;
class SProviderId;
class SSuppContainer;
class SSupplicant;

class SJoinProtocol : public SVProtocol, public SuppCounted<SJoinProtocol> {
 public:
  // The slot array grows by this many slots.
  static constexpr int32_t kSlotIncrement = 32;

  // A client's join: takes attributes and the client's message container;
  // member is requester and first joiner.  A client's join of a reserved
  // group name carries error 8.
  SJoinProtocol(SProvider* member, SGroup* group, SGroupAttributes* attributes,
                SSuppContainer* container);
  // A join for a provider of a daemon message, or for a joiner cancelled out
  // of a batch: a copy of the group's attributes; member is requester and
  // first joiner.
  SJoinProtocol(SProvider* member, SGroup* group, Boolean hand);
  // An empty join to be filled from a broadcast: no requester, no
  // attributes, batching allowed; it becomes the group's executing protocol.
  explicit SJoinProtocol(SGroup* group);
  // A membership group's join of one of its providers: requester is the
  // group's special provider.
  SJoinProtocol(SGroup* group, SProvider* requester, SProvider* member);
  ~SJoinProtocol() override;

  // Group leader: nothing when completed or waiting for votes; after the
  // broadcast, the post-broadcast steps; else the base step (a one-phase
  // join is approved at once).
  void Execute() override;
  // Every node: local joiners of an n-phase join's first phase become its
  // voters; then the approved, rejected or continuing step.
  void ExecutePostBroadcast() override;
  // The join's checks, stopping at the first failure: an error already set;
  // (not for the group's special provider:) requester failed (9), names too
  // long (12), requester not admitted (8), instance already in the group
  // (3), attributes differing from the group's (2).  FALSE sets InError.
  Boolean IsProtocolValid() override;
  // Refuses the join: a local, live requester gets its delayed error, the
  // protocol is disowned and every joiner is rejected.  The caller deletes.
  void ProtocolIsInvalid() override;

  // A join always travels to the group leader as a sticky submission.
  void SendToGL(Boolean sticky) override;
  // Cuts the requester's link to this protocol; requester and proposer null.
  void DisownProtocol() override;
  // A join is never refused as a collision.
  Boolean CanCollide() const override { return FALSE; }
  // Appends a joiner (the array grows by 32 when full); the changing count.
  int AppendChangingMember(SProvider* provider) override;
  // Joins take no failed providers: traces and answers 0.
  int AppendChangingMember(SProvider* provider, int reason) override;
  int NumberChanging() const override { return changingCount; }
  // Writes min(num, changing count) joiners after a countWidth-byte count
  // (0, 2 or 4; the count written is the number of entries that follow):
  // 4-byte client form when shortForm, else the 8-byte daemon form.
  char* FillChangingProviders(int num, int countWidth, void* out, Boolean shortForm) override;
  int NumberLocalVoters() override;
  int NumberLocalRecipients() override;
  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;
  void WriteChangingProviders(TraceStream& ts, TraceLevel level) override;

  // Sets requester and proposer together.
  virtual void SetRequester(SProvider* provider);
  SProvider* GetRequester() const { return requester; }
  // Takes the joiners of join (this one left unchanged and FALSE when either
  // does not batch, or when a joiner of join is here already: join then
  // stops batching, so that it runs alone).
  virtual Boolean BatchTogether(SJoinProtocol* join);
  // The joiner whose identity equals id, or null.
  virtual SProvider* FindJoiner(SProviderId* id);
  // Takes the joiner id out of a batch (a single joiner stays: the caller
  // disposes of the protocol); remaining is the changing count less one, or
  // -1 when no joiner matches.  The joiner found, or null.
  virtual SProvider* CancelJoiner(SProviderId* id, int* remaining);
  // Joiners of node, in slot order: with inform each is told of the failure
  // (reason 64 node failed, 32 source providers gone); with cancel each is
  // taken out and destroyed, and a join left without joiners destroys
  // itself (the scan ends there).  remaining is the changing count less one
  // at the last joiner found, or -1.  The last joiner found (not to be used
  // after a cancel), or null.
  virtual SProvider* CancelJoiner(NodeNum node, int* remaining, Boolean cancel, Boolean inform,
                                  Boolean _needVote, int reason);
  // Every joiner is told its join was rejected; no requester, no joiners
  // left.  A group left without providers discards its attributes.
  virtual void RemoveRejectedJoiners();
  // The joiners become the group's members, in slot order.
  virtual void MakeChangingProvidersReal();

  Boolean BatchingAllowed() const { return batchingAllowed; }
  int LocalChangingCount() const { return localChangingCount; }
  int ChangersRemovedCount() const { return changersRemovedCount; }
  int32_t SlotCapacity() const { return static_cast<int32_t>(slots.size()); }
  SProvider* Joiner(int i) const { return slots[i].provider; }
  SGroupAttributes* GetAttributes() const { return attributes; }

 protected:
  int GetRequestType() override { return 1; }
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  void ContinuingPostBroadcast() override;
  // The base's fan-out; local joiners of an undecided or rejected join get
  // the notice too (they are no members yet).
  void SendLocalNotification() override;
  // A one-phase join's, or an n-phase join's first phase broadcast, with the
  // whole membership; later phases are the base's.  The message size.
  int BuildBroadcast() override;
  // The notice for the local receivers of this step; its length plus 4,
  // or 0 (no notice) in a bad state.
  int BuildNotification() override;
  // The join request to the group leader.  The message size.
  int BuildMessage() override;

 private:
  struct ChangingSlot {
    SSupplicant* client;  // non-null exactly for a local joiner
    SProvider* provider;
  };

  void InitFromAttributes();
  // A client's join enters its group, or makes the group when there is
  // none on this node (the group files itself).
  void HandToTheGroup(SProvider* member);
  void GrowSlots(int32_t capacity);
  void RemoveSlot(int i);
  // When removed was the requester, the first joiner left takes its place.
  void ReplaceRemovedRequester(SProvider* removed);
  // TRUE with joiners; else traces error and the protocol.
  Boolean HaveJoiners(const char* error);
  // Counts one executed and one decided join.
  void CountOutcome(int decided);
  void ServeWaitingSubscribers();

  SProvider* requester = nullptr;
  Boolean batchingAllowed = TRUE;
  SGroupAttributes* attributes = nullptr;  // owned
  int32_t changingCount = 0;
  int32_t localChangingCount = 0;
  int32_t changersRemovedCount = 0;
  std::vector<ChangingSlot> slots;
};
