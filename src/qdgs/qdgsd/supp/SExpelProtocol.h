// SExpelProtocol: the protocol (kind Expel) by which one provider of a
// process group asks to expel other providers of the same group.  A client's
// expel request, or another daemon's kExpelRequestMsg, makes it with the
// ids of the providers to expel, its number of phases and time limit, the
// deactivate phase and an optional deactivate flag.  The group leader runs
// it through the voting base; every other daemon of the group builds its
// copy from the group leader's first broadcast.  After that broadcast each
// target is marked as being expelled (its own failures are held back); in
// the deactivate phase the daemon of each local target runs the target's
// deactivate script and votes for it by the script's outcome.  Approved,
// the targets leave the group and are deleted; rejected, they stay and a
// failure held back meanwhile starts.
//
// Ownership: the protocol owns its entry array, its raw ids until they are
// resolved and its deactivate flag (freed with the protocol or when another
// flag replaces it); it does not own the targets (the group does, until an
// approved expel deletes them) nor the group.  The protocol manager owns
// the protocol.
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
class SProtocolToken;
class SProvider;
class SProviderId;
class SSuppContainer;
class STSuppNames;

class SExpelProtocol : public SVProtocol, public SuppCounted<SExpelProtocol> {
 public:
  // The entry array grows by this many entries.
  static constexpr int kSlotIncrement = 32;

  struct SExpelEntry {
    int isLocal;          // the provider has a client on this node
    int reason;           // ESuppFailureReasons: kExpelled
    SProvider* provider;  // not owned
  };

  // A client's expel (container: its request, for delayed errors) or
  // another daemon's expel request (container null).  Takes ids (count
  // entries, new[]; null when count is 0), deactFlag (may be null) and
  // container; the token is copied (the wild-card one when null).  No group
  // and no proposer yet: the proposing provider sets both.
  SExpelProtocol(SProtocolToken* token, uint16_t numPhases, uint16_t timeLimit, uint16_t deactPhase,
                 int count, SProviderId* ids, STSuppNames* deactFlag, SSuppContainer* container);
  // The empty copy a daemon fills from the group leader's broadcast; it
  // becomes the group's executing protocol.
  explicit SExpelProtocol(SGroup* group);
  ~SExpelProtocol() override;

  void Execute() override;
  // The first call marks every target as being expelled; then the base.
  void ExecutePostBroadcast() override;
  // Resolves the raw ids once (error 10 for an id not in the group, 11 for
  // a target of client level 1, stopping at the first that fails), then
  // refuses the expel (11) in a group with any provider of level 1.  FALSE
  // (and InError) when the protocol must not run.
  Boolean IsProtocolValid() override;
  // Reason kExpelled.
  int AppendChangingMember(SProvider* provider) override;
  // Appends a target; the new number of targets.
  int AppendChangingMember(SProvider* provider, int reason) override;
  int NumberChanging() const override { return numTargeted; }
  // Takes flag (null: none); an earlier, different flag is freed.
  void SetExpelFlag(STSuppNames* flag) override;
  STSuppNames* GetExpelFlag() override { return deactFlag; }
  void SetExpelPhase(int16_t phase) override { deactPhase = static_cast<uint16_t>(phase); }
  int16_t GetExpelPhase() override { return static_cast<int16_t>(deactPhase); }
  // A countWidth-byte count (0, 2 or 4: none) and then the targets' ids
  // (the 4-byte client form with shortIds, else the 8-byte daemon form).
  // At most count ids; a count other than the number of targets is traced.
  // The address behind the last id.
  char* FillChangingProviders(int count, int countWidth, void* out, Boolean shortIds) override;
  // Notification form: per target the leave code (8) in codeWidth bytes and
  // a zero in padWidth bytes; at most count entries.  The end.
  char* FillLeaveInfo(int count, int codeWidth, int padWidth, char* out) override;
  // The broadcast's expel section at dest: deactivate phase, flag length and
  // count in 4 bytes each, the 8-byte ids, the flag; each part 4-aligned.
  char* FillExpelInfo(int count, void* dest) override;
  // The deactivate phase in phaseWidth bytes at phaseOut, the flag length
  // in flagLengthWidth bytes at flagLengthOut, the count and ids from
  // countOut (FillChangingProviders), rounded up to 4, then the flag bytes,
  // rounded up to 4.  At most count ids.  The end of what it wrote.
  char* FillExpelInfo(int count, int phaseWidth, char* phaseOut, int flagLengthWidth,
                      char* flagLengthOut, int countWidth, char* countOut, char* unused,
                      int shortIds);
  // The group's local members, plus the local targets once decided.
  int NumberLocalRecipients() override;
  int MyFailureProtocol(const SProvider*) override { return FALSE; }
  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;
  void WriteChangingProviders(TraceStream& ts, TraceLevel level) override;

  // Takes every target out of the group (the last one compacts); the last
  // call's result.
  virtual int RemoveChangingMembersFromGroup();
  // Each target leaves (and deletes itself); a target that proposed the
  // expel disowns the protocol first.  No entry is left afterwards.
  virtual void DeleteFailedMembers();
  // The protocol's notice to each local target (DeactivateTheProvider).
  virtual void NotifyExpelledProviders();
  // TRUE when provider is one of the targets.
  virtual int MyExpelProtocol(const SProvider* provider);

  uint16_t DeactivatePhase() const { return deactPhase; }
  int DeactivateFlagLength() const { return deactFlagLength; }
  int NumberLocalTargeted() const { return numLocalTargeted; }
  int NumberRawTargets() const { return numRawTargets; }
  int NumberSlots() const { return numSlots; }
  const SExpelEntry& Entry(int i) const { return targets[i]; }

 protected:
  int GetRequestType() override { return 4; }
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  void ContinuingPostBroadcast() override;
  // The first or only phase's broadcast with the expel section; later
  // phases and an n-phase protocol's decision are the base's.  Its size.
  int BuildBroadcast() override;
  // The notice for the local members; its length plus 4.
  int BuildNotification() override;
  // The expel request to the group leader.  Its size.
  int BuildMessage() override;

 private:
  // Traces a caller's count other than numTargeted; the number of entries
  // to write (never above count).
  int CheckedCount(int count, const char* text);
  // A post-broadcast step without targets is traced (and carried out).
  void CheckTargets(const char* text, TraceLevel dumpLevel);
  // Frees the raw ids.
  void DropRawTargets();

  int numTargeted = 0;
  int numLocalTargeted = 0;
  int numRawTargets = 0;
  SProviderId* rawTargets = nullptr;  // owned
  uint16_t deactPhase = 0;
  int deactFlagLength = 0;
  STSuppNames* deactFlag = nullptr;  // owned
  int numSlots = 0;
  SExpelEntry* targets = nullptr;  // owned
  Boolean targetsMarked = FALSE;
};
