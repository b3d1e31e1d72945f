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

  Boolean BatchingAllowed() const { return batchingAllowed; }
  int LocalChangingCount() const { return localChangingCount; }
  int ChangersRemovedCount() const { return changersRemovedCount; }
  int32_t SlotCapacity() const { return slotCapacity; }
  SProvider* Joiner(int i) const { return slots[i].provider; }
  SGroupAttributes* GetAttributes() const { return attributes; }

 protected:
  int GetRequestType() override { return 1; }

 private:
  struct ChangingSlot {
    SSupplicant* client;  // non-null exactly for a local joiner
    SProvider* provider;
  };

  void InitFromAttributes();
  void GrowSlots(int32_t capacity);
  void RemoveSlot(int i);

  SProvider* requester = nullptr;
  Boolean batchingAllowed = TRUE;
  SGroupAttributes* attributes = nullptr;  // owned
  int32_t changingCount = 0;
  int32_t localChangingCount = 0;
  int32_t changersRemovedCount = 0;
  int32_t slotCapacity = 0;
  std::vector<ChangingSlot> slots;
};
