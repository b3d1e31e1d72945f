// SFailureProtocol: the protocol (kind FailureLeave, or CastOut) that takes
// failed providers out of a process group.  One is made when a provider's
// client process fails (reason 16), its node fails (64), it is cast out
// because its source group's providers are gone (32), or another daemon
// reports failures to the group leader.  It runs through the voting base:
// the failing node sends it to the group leader (not for node failures and
// cast-outs), the group leader broadcasts it, the surviving local providers
// vote when the group has n-phase membership, and it ends.  Approved or
// explicitly rejected, the failed providers leave the group and are deleted;
// an implicit rejection (no explicit reject, leaves batched) queues a fresh
// copy instead.  In a group that batches leaves one protocol carries several
// failed providers.
//
// Ownership: the protocol owns its entry array, not the failed providers
// (the group owns them until DeleteFailedMembers deletes them) nor the group.
//
// Errors are traced and the operation goes on; nothing throws.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "SVProtocol.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SGroup;
class SProvider;
class SProviderId;

class SFailureProtocol : public SVProtocol, public SuppCounted<SFailureProtocol> {
 public:
  // The entry array grows by this many entries.
  static constexpr int kSlotIncrement = 32;

  struct SFailureEntry {
    int isLocal;          // the provider is a client of this node
    int sourceGroupDone;  // the provider's own source-group state
    int reason;           // ESuppFailureReasons, one bit
    SProvider* provider;  // not owned until DeleteFailedMembers
  };

  // The failure of one provider for reason; phases, time limit, default
  // vote and batching from the group's attributes (1, 0, reject and
  // batching without).  Not sent to the group leader for a node failure or
  // a cast-out.
  SFailureProtocol(SProvider* failed, ESuppFailureReasons reason, SGroup* group);
  // The empty protocol a daemon builds from the group leader's broadcast;
  // it becomes the group's executing protocol.
  explicit SFailureProtocol(SGroup* group);
  // An empty protocol of kind (FailureLeave or CastOut).
  SFailureProtocol(ESVProtocolType kind, SGroup* group, SProvider* proposer);
  // The copy queued after an implicit rejection: the same entries, phase 1.
  explicit SFailureProtocol(SFailureProtocol* rejected);
  ~SFailureProtocol() override;

  void Execute() override;
  // The proposer becomes the group's special provider, then the base step.
  void ExecutePostBroadcast() override;
  // Only when the protocol is to be sent: the base send, sticky.
  void SendToGL(Boolean sendSticky) override;
  Boolean IsProtocolValid() override { return TRUE; }
  Boolean CanCollide() const override { return FALSE; }
  // A node failure (reason 64).
  int AppendChangingMember(SProvider* provider) override;
  // Appends an entry (a second one in a group that does not batch is traced
  // and appended all the same); the new number of entries.
  int AppendChangingMember(SProvider* provider, int reason) override;
  int NumberChanging() const override { return numFailing; }
  // A countWidth-byte count (0, 2 or 4) and then the failed providers' ids
  // (4-byte client form with shortIds, else the 8-byte daemon form).  At
  // most count ids are written and the count field holds the number
  // written; a count other than the number of entries is traced.  The
  // address behind the last id.
  char* FillChangingProviders(int count, int countWidth, void* out, Boolean shortIds) override;
  // The broadcast's leave entries: a 4-byte count at dest, then 16 bytes
  // per entry (the form below with widths 4, 4, 4, 8).
  char* FillLeaveInfo(int count, void* dest) override;
  // The leave entries of a daemon message: the count in countWidth bytes at
  // countOut; from entriesOut per entry the reason in reasonWidth bytes, a
  // zero in padWidth bytes and the 8-byte id, the next entry idWidth bytes
  // after the id's start rounded up to a multiple of 4.  At most count
  // entries; the count field holds the number written.  The end.
  char* FillLeaveInfo(int count, int countWidth, int reasonWidth, int padWidth, int idWidth,
                      char* countOut, char* entriesOut);
  // The notification form: per entry the leave code in codeWidth bytes and
  // a zero in padWidth bytes; at most count entries.  The end.
  char* FillLeaveInfo(int count, int codeWidth, int padWidth, char* out) override;
  int NumberLocalVoters() override;
  int NumberLocalRecipients() override;
  int MyFailureProtocol(const SProvider* provider) override;
  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;
  void WriteChangingProviders(TraceStream& ts, TraceLevel level) override;

  virtual void SetSendToGL(int send) { sendToGL = send; }
  // Takes other's entries (a provider in both keeps the larger reason);
  // other is left unchanged, its owner deletes it.
  virtual void BatchTogether(SFailureProtocol* other);
  // Takes every failed provider out of the group; the last call's result.
  virtual int RemoveChangingMembersFromGroup();
  // Deletes every failed provider; no entry is left to reach them.
  virtual void DeleteFailedMembers();
  // The notice to each local cast-out provider.
  virtual void NotifyCastOutProviders();
  // Takes the provider of id out (not the last entry: a single entry stays
  // and the caller disposes of the protocol).  The provider found or null;
  // remaining is the number of entries less one, -1 when id is absent.
  virtual SProvider* CancelFailure(SProviderId* id, int* remaining);
  // TRUE once no failed provider still waits for its source group.
  virtual int SourceGroupDone();

  int BatchingAllowed() const { return batchingAllowed; }
  int SendsToGL() const { return sendToGL; }
  int NumberLocalFailing() const { return numLocalFailing; }
  int NumberCastOuts() const { return numCastOuts; }
  int NumberLocalCastOuts() const { return numLocalCastOuts; }
  int NumberSlots() const { return numSlots; }
  const SFailureEntry& Entry(int i) const { return failures[i]; }

 protected:
  // 7 (cast out) with a cast-out entry, else 2 (failure leave).
  int GetRequestType() override { return numCastOuts != 0 ? 7 : 2; }
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  void ContinuingPostBroadcast() override;
  // A rejection takes the failed providers out of the group (an explicit
  // one, or any in a group that does not batch leaves): the subscribers
  // hear of it too.
  Boolean RejectionRemovedProviders() const override;
  // The first or only phase's broadcast with the failures; later phases
  // and an n-phase protocol's decision are the base's.  The message size.
  int BuildBroadcast() override;
  // The notice for the local members; its length plus 4.
  int BuildNotification() override;
  // The failure request to the group leader.  The message size.
  int BuildMessage() override;

 private:
  void InitCommon();
  void InitFromAttributes();
  // Grows the array to capacity entries, keeping the first numFailing.
  void GrowSlots(int capacity);
  void CountEntry(const SFailureEntry& entry, int sign);
  // Traces a caller's count other than numFailing; the number of entries
  // to write.
  int CheckedCount(int count);
  void CountOutcome(int first, int second, int third);
  // A post-broadcast step without entries is traced (and carried out).
  void CheckEntries(const char* text, TraceLevel dumpLevel);
  // A rejection removes the failed providers: explicit (summary bit 0x2),
  // or in a group that does not batch leaves.
  Boolean RejectionRemoves() const;
  // Every provider of the group has failed (its client or its node), none
  // failed but voting: no phase can get a vote.
  Boolean NoProviderLeftToVote() const;

  int batchingAllowed = 2;
  int sendToGL = FALSE;
  int sourceGroupDone = TRUE;
  int numFailing = 0;
  int numLocalFailing = 0;
  int numCastOuts = 0;
  int numLocalCastOuts = 0;
  int numSlots = 0;
  SFailureEntry* failures = nullptr;  // owned
};
