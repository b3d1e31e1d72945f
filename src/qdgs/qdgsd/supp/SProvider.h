// SProvider: the daemon's record of one provider of a process group, a
// member that takes part in the group's protocols and votes in them.  A
// local provider stands for a client process of this node (its
// SSupplicant); a remote one for a provider of another node; each group has
// one special provider that stands for the group itself.
//
// The provider filters the notices its client is to see, checks its
// client's proposals before they go to the group, and owns the record of
// its running deactivate script: SigDeactChild reports the script's end
// through DeactivateScriptOwner, which it forwards to DeactivateScriptEnded.
//
// Ownership: the group owns the provider; the client lists it by token.
// The provider owns its copies of the client's deactivate script and
// working directory.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "SVSuppMember.h"
#include "SigChildren.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SGroup;
class SGroupAttributes;
class SSuppContainer;
class STSuppNames;
class SVProtocol;

class SProvider : public SVSuppMember, public DeactivateScriptOwner, public SuppCounted<SProvider> {
 public:
  // Local provider of a client's join: conditional, with a new join
  // protocol (of the attributes, which it takes, and the client's message
  // container) as its last request.
  SProvider(SToken st, SMemberName* name, NodeNum node, SSupplicant* sup, uint16_t instance,
            unsigned char clientLevel, unsigned char suppLevel, SSuppContainer* request,
            SGroupAttributes* attributes, SGroup* group, Boolean conditional);
  // Provider of another node (or a local one being primed).  With createJoin
  // it gets a join protocol of its own as last request.
  SProvider(NodeNum node, uint16_t instance, uint16_t sequence, SGroup* group, Boolean conditional,
            Boolean createJoin, unsigned char clientLevel, unsigned char suppLevel);
  // The group's special provider: token -1, "KGS Provider", id
  // {-1, -1, 0, 2, 2}, failure ready.
  explicit SProvider(SGroup* group);
  ~SProvider() override;

  // ---- List positions ----
  // Always TRUE; traces a second position.
  virtual Boolean SetGroupConditionalListPosition(SVSuppIndex svi);
  Boolean SetGroupListPosition(SVSuppIndex svi) override;
  // FALSE (nothing changed) for a provider that is not local.
  virtual Boolean SetLocalListPosition(SVSuppIndex svi);
  SVSuppIndex RemoveFromGroup() override;
  virtual SVSuppIndex GetLocalListPosition() { return localListPosition; }
  SVSuppIndex GetConditionalListPosition() override { return conditionalListPosition; }
  Boolean IsConditional() const { return conditional; }

  // ---- Notices, proposals, failures ----
  // Sends notice to the client unless a filter applies (remote provider,
  // failed node or client, cast out).
  void SendMessage(SSuppNotice* notice) override;
  // Checks the client's proposal and submits it to the group; a refused one
  // gets its error, its delayed error and is deleted.
  void HandleProtocolProposalMessage(SProviderId* _pId, SVProtocol* protocol) override;
  void SupplicantFailed() override;
  // The provider's join was rejected: marked rejected, and a conditional
  // provider deletes itself (a member only traces and stays).  The caller
  // must not use the provider afterwards.
  virtual void JoinRejected();
  Boolean NodeFailed(Boolean _needVote, Boolean _failureHandled) override;

  // ---- Deactivate script ----
  void DeactivateScriptCompleted(int32_t status, int32_t second) override;
  // The script's end; its handling comes with the deactivate script run.
  virtual void DeactivateScriptEnded(int status);
  void PrintOwner(TraceStream& ts) const override;

  // ---- Queries ----
  virtual Boolean IsFailureReady() { return failureReady; }
  virtual uint16_t GetInstance() { return providerId.instance; }
  virtual unsigned char GetClientLevel() { return providerId.clientLevel; }
  virtual unsigned char GetSuppLevel() { return providerId.suppLevel; }
  virtual void SetReincarnated() { reincarnated = TRUE; }
  virtual Boolean IsReincarnated() { return reincarnated; }
  virtual void SetAmHmProvider() { amHmProvider = TRUE; }
  virtual Boolean IsAmHmProvider() { return amHmProvider; }
  SSupplicant* GetSupplicant() const { return supplicant; }
  Boolean IsSpecial() const;
  uint32_t ClientPid() const { return clientPid; }
  STSuppNames* DeactivateScript() const { return deactivateScript; }
  STSuppNames* ClientDirectory() const { return clientDirectory; }
  int DeactStatus() const { return deactStatus; }

  // ---- Printing ----
  using SVSuppMember::WriteData;
  void WriteData(TraceStream& ts) override;
  using SVSuppMember::WriteShort;
  void WriteShort(TraceStream& ts) override;
  virtual TraceStream& WriteProviderId(TraceStream& ts);
  // "[i/n/(s/c/l)]\tVoted?\tFailed?\tConditional?" row of the voting table.
  virtual TraceStream& WriteVotingRow(TraceStream& ts);

 private:
  SVSuppIndex localListPosition = -1;
  Boolean conditional = FALSE;
  SVSuppIndex conditionalListPosition = -1;
  Boolean votingParticipant = FALSE;
  Boolean failureProtocolQueued = FALSE;
  Boolean failedButVoting = FALSE;
  Boolean failureReady = FALSE;
  Boolean reincarnated = FALSE;
  Boolean amHmProvider = FALSE;
  int deactStatus = 0;
  int deactExitCode = 0;
  STSuppNames* deactivateScript = nullptr;  // owned
  uint32_t clientPid = 0;
  uint32_t clientUid = 0;
  uint32_t clientGid = 0;
  STSuppNames* clientDirectory = nullptr;  // owned
};
