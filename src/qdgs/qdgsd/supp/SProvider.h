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
// Voting: the group gives the provider the protocol it votes in
// (SetVotingProtocol) and takes it back (ClearVotingProtocol); an n-phase
// notice to a voting participant makes it owe a vote and starts the vote
// time limit of a protocol that has one.  The client's vote, a vote the
// daemon casts on the provider's behalf (VoteForTheProvider, always
// through a zero-delay SDelayedVote job) and the time limit's failure vote
// reach the voting protocol through RegisterVote, RegisterDelayedVote and
// RegisterRemoteVote.
//
// Ownership: the group owns the provider; the client lists it by token.
// The provider owns its copies of the client's deactivate script and
// working directory, its pending time-limit job and the delayed-vote jobs
// it queued (deleted with it).  A vote handed to the provider is the
// provider's until it passes it to the voting protocol, which deletes it;
// the provider keeps no pointer to it (lastVote stays empty).  A vote the
// provider refuses it deletes itself.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>
#include <vector>

#include "DelayedJob.h"
#include "SVSuppMember.h"
#include "SigChildren.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SDelayedVote;
class SGroup;
class SGroupAttributes;
class SSuppContainer;
class STSuppNames;
class STimeLimitVote;
class SExpelThread;
class SSuppNotice;
class SVProtocol;
class SVote;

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
  // failed node or client, cast out); the n-phase and final notices of a
  // provider being expelled go through DeactivateTheProvider.
  void SendMessage(SSuppNotice* notice) override;
  // Checks the client's proposal and submits it to the group; a refused one
  // gets its error, its delayed error and is deleted.
  void HandleProtocolProposalMessage(SProviderId* _pId, SVProtocol* protocol) override;
  // A failure is taken up once: the first of the client's, the node's or
  // the source group's failure (or a failure protocol for the provider)
  // starts the group's failure protocol; later reports only mark the
  // status and vote where a vote is owed.
  // 16 (client failed) marks failed and failure ready, 64 node failed, 32
  // cast out; other reasons change nothing.
  void MarkAsFailed(int _failReason) override;
  // A failure protocol for the provider runs: the first one marks it.
  void RunningYourFailure(int _fReason) override;
  // The client process failed: the provider forgets its client, votes -3
  // (or -12) when it owes a vote and tells the group (unless leaving or
  // being expelled).
  void SupplicantFailed() override;
  // The provider's join was rejected: marked rejected, a failure protocol
  // queued for it meanwhile is cleared, and a conditional provider deletes
  // itself (a member only traces and stays).  The caller must not use the
  // provider afterwards.
  virtual void JoinRejected();
  // The provider's node failed: with needVote the node's vote (-2, or -15
  // when failureHandled and a failure runs already) goes to the voting
  // protocol (the group's executing one when it has none).  TRUE when a
  // vote was cast.
  Boolean NodeFailed(Boolean _needVote, Boolean _failureHandled) override;
  // The providers of the group's source are gone: TRUE when the provider is
  // cast out now (FALSE when it failed otherwise, was rejected, is leaving
  // or is being expelled).
  Boolean SourceProvidersGone() override;
  // TRUE (1) when the group was told of the changed result; a conditional,
  // failed or leaving provider only traces.
  int ChangedResponsivenessResult(int _rc) override;
  // The leave protocol removes the provider: its queued failure and
  // responsiveness protocols go.
  virtual void ProviderLeaving();
  // The expel protocol's steps for an expelled provider; an approved expel
  // deletes the provider (not a conditional one): the caller must not use
  // it afterwards.
  virtual void YouAreBeingExpelled(uint16_t _deactPhase);
  virtual void YourExpelWasRejected();
  virtual void YourExpelWasApproved(SGroup* _oldGroup);

  // ---- Voting ----
  // The provider votes in protocol: it owes a vote (need-vote TRUE, voted
  // FALSE) and its client counts one more voting protocol.  A provider whose
  // node failed, or whose client failed and protocol is its own failure
  // protocol, neither owes nor casts a vote; another failed one votes as
  // failed-but-voting.
  void SetVotingProtocol(SVProtocol* protocol) override;
  // Forgets _prot when it is the voting protocol: the client counts one
  // voting protocol less and a pending time limit is cancelled.
  void ClearVotingProtocol(SVProtocol* _prot) override;
  // The client's vote (_fromClient TRUE) or the time limit's failure vote.
  // Refused (and deleted) when no vote is owed, the provider leaves or is
  // cast out, or the token is not the voting protocol's; else the time
  // limit ends and the vote goes to the voting protocol, which deletes it.
  void RegisterVote(SVote* _vote, Boolean _fromClient) override;
  // A vote the daemon cast for the provider: registered when a vote is
  // still owed, else "casting unwanted delayed vote!" and deleted.
  void RegisterDelayedVote(SVote* _vote) override;
  // A vote the daemon cast as the vote of _node: to the voting protocol,
  // which deletes it (deleted here without one).
  virtual void RegisterRemoteVote(SVote* _vote, NodeNum _node);
  // Casts _val for the provider on _protocol's token (a normal vote for 0
  // or more, a failure vote naming the provider for a negative value); it
  // arrives on a later dispatcher pass through an SDelayedVote job, as the
  // vote of _node when _remote.  Nothing without a protocol.
  virtual void VoteForTheProvider(int _val, SVProtocol* _protocol, Boolean _remote, NodeNum _node);
  // The delayed-vote job is running: the provider no longer holds it.
  void DelayedVoteRan(SDelayedVote* job);
  Boolean IsVotingParticipant() const { return votingParticipant; }
  Boolean IsFailedButVoting() const { return failedButVoting; }
  Boolean NeedsVote() const { return needVote; }
  Boolean HasVoted() const { return voted; }
  SVote* LastVote() const { return lastVote; }
  STimeLimitVote* VoteTimeLimit() const { return voteTimeLimit; }
  int PendingDelayedVotes() const { return static_cast<int>(delayedVotes.size()); }

  // ---- Deactivate script ----
  // An n-phase, approved or rejected notice for the expelled local provider
  // of _expel (an expel protocol): votes for the provider in the phases
  // before, at and after its deactivate phase (running the script at it),
  // and passes only final notices (and those of an expel without script or
  // of a one-phase expel) to the client.  The notice stays the caller's.
  virtual void DeactivateTheProvider(SSuppNotice* _notice, SVProtocol* _expel);
  // Starts the client's deactivate script with the arguments {script,
  // client pid, timeLimit, group name, deactivate flag when given}, in the
  // client's directory with the client's uid and gid (the child's only),
  // and watches it (a SigDeactChild record, an SExpelThread and, for a
  // nonzero timeLimit, an STimeLimitVote giving -10).  No script, a start
  // that fails (the daemon cannot take on the client's identity, the
  // arguments exceed the 1024-byte line, exec fails) or a watcher without
  // thread and without time limit: deactStatus 1 and the vote -7.
  virtual void RunTheDeactivateScript(SVProtocol* _expel, uint16_t deactPhase, uint16_t thisPhase,
                                      uint16_t numPhases, uint16_t timeLimit);
  // The one-phase form: started as (1, 1, 1, 0) and not awaited.
  virtual void RunTheDeactivateScript(SVProtocol* _expel);
  void DeactivateScriptCompleted(int32_t status, int32_t second) override;
  // The script ended with status (main thread, from its record): the watch
  // ends; an awaited script votes Approve for 0, -7 otherwise.
  virtual void DeactivateScriptEnded(int status);
  void PrintOwner(TraceStream& ts) const override;

  // ---- Queries ----
  virtual Boolean IsFailureReady() { return failureReady; }
  Boolean FailureRunning() const { return failureRunning; }
  Boolean FailureProtocolQueued() const { return failureProtocolQueued; }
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
  int DeactExitCode() const { return deactExitCode; }
  SigDeactChild* DeactChild() const { return deactChild; }
  SExpelThread* ExpelThread() const { return expelThread; }

  // ---- Printing ----
  using SVSuppMember::WriteData;
  void WriteData(TraceStream& ts) override;
  using SVSuppMember::WriteShort;
  void WriteShort(TraceStream& ts) override;
  virtual TraceStream& WriteProviderId(TraceStream& ts);
  // "[i/n/(s/c/l)]\tVoted?\tFailed?\tConditional?" row of the voting table.
  virtual TraceStream& WriteVotingRow(TraceStream& ts);

 protected:
  // Copies the client's process id, uid, gid, deactivate script and
  // working directory (a local provider's, at its construction).
  void CopyClientDetails(SSupplicant* sup);

 private:
  // Clears the failure-leave protocol that a failure during the provider's
  // join or expel left in the group's queues; texts names the case.
  struct FailureClearTexts;
  void ClearFailureProtocol(SGroup* group, const FailureClearTexts& texts);
  // The sent, else unsent protocol of type for the provider leaves the
  // queues (an unsent one is destroyed); traced with what.
  void RemoveQueuedProtocol(SGroup* group, int type, const char* what);
  // Ends the pending time limit: deleted unless it is the job that runs.
  void EndVoteTimeLimit();
  // A new time limit for the voting protocol (the old one ends).
  void StartVoteTimeLimit();
  // A vote arrives while the script is watched: the watch is given up
  // (record and watcher deleted, deactStatus 2).
  void AbandonDeactivateScript();
  // The script counts as failed: deactStatus 1 and the vote -7.
  void DeactivateScriptFailed(SVProtocol* _expel);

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
  SigDeactChild* deactChild = nullptr;      // owned until its watcher reports
  SExpelThread* expelThread = nullptr;      // owned
  // Never set: a vote passed on belongs to the protocol.
  SVote* lastVote = nullptr;                // owned
  STimeLimitVote* voteTimeLimit = nullptr;  // owned
  std::vector<SDelayedVote*> delayedVotes;  // owned while queued
  uint32_t clientPid = 0;
  uint32_t clientUid = 0;
  uint32_t clientGid = 0;
  STSuppNames* clientDirectory = nullptr;  // owned
};

// Deletes its member on the next pass of the dispatcher (a zero-delay,
// low-priority job); the member's pointer to the job is cleared first.  A
// member deleted earlier deletes its pending job.
class SDelayedDeleteMember final : public DelayedJob, public SuppCounted<SDelayedDeleteMember> {
 public:
  explicit SDelayedDeleteMember(SVSuppMember* member);
  ~SDelayedDeleteMember() override;
  void main() override;

 private:
  SVSuppMember* member_;
};
