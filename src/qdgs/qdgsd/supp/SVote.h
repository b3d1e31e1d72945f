// SVote: the unit of voting in an n-phase protocol.  One vote holds the
// answer of one provider to one phase, a failure report for one or more
// providers, or the combination of many of them; every voting protocol
// embeds one as the aggregate of the current phase and resets it at the
// start of each phase.
//
// Ownership: the vote owns its state value, provider message and failure
// arrays.  TakeStateValue and TakeProviderMessage hand theirs to the caller.
// A vote handed to a protocol's RegisterVote belongs to the protocol from
// then on; Combine copies what the aggregate keeps.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SAnnouncementProtocol;
class SGroup;
class SProviderMessage;
class SStateValue;
class SVProtocol;

class SVote final : public SuppCounted<SVote> {
 public:
  // Non-negative values are votes; negative ones failure votes, each
  // setting a bit of the failure summary.  The greater value wins a slot.
  enum ESuppVoteValue : int32_t {
    kNoVoteValue = 0,
    kApproveVote = 1,
    kContinueVote = 2,
    kRejectVote = 3,
    kNodeDied = -2,
    kProviderProcessFailed = -3,
    kSourceProviderLeft = -4,
    kDeactScriptBadExit = -7,
    kTimeLimitExceeded = -8,
    kDeactScriptTimeLimit = -10,
    kFailedButVoting = -12,
    kFailureHandled = -15,
  };
  static constexpr int kMinFailureCapacity = 8;

  // Empty vote: everything 0, FALSE or null.
  SVote();
  // One provider's (or many combined) vote: the token, the vote, the default
  // it asks for, the number of voters and the optional state value and
  // provider message (copied when the length is above 0 and bytes are given).
  SVote(const SProtocolToken& token, int theVote, int defVote, int numVoters, unsigned stateLen,
        const char* state, unsigned pbmLen, const char* pbm);
  // Failure vote for numFailures providers (their ids and failure votes,
  // copied); numVoters is numFailures.
  SVote(const SProtocolToken& token, SProviderId* failedProvs, int* failureVotes, int numFailures);
  // A node's combined vote: the normal part as above, then the failures
  // when numFailures is above 0 (else none).
  SVote(const SProtocolToken& token, SProviderId* failedProvs, int theVote, int defVote,
        int* failureVotes, int numVoters, int numFailures, unsigned stateLen, const char* state,
        unsigned pbmLen, const char* pbm);
  ~SVote();
  SVote(const SVote&) = delete;
  SVote& operator=(const SVote&) = delete;

  // Stores the vote and default vote, replaces the state value and provider
  // message (none for a 0 length or null bytes) and empties the failures.
  void SetVote(int theVote, int defVote, unsigned stateLen, const char* state, unsigned pbmLen,
               const char* pbm);
  // Replaces the failures by copies of the given ones (capacity at least 8).
  // An unknown failure value is logged to the system log and kept without a
  // summary bit.
  void SetFailures(SProviderId* failedProvs, int* failureVotes, int numFailures);
  // Merges other into this aggregate (other is not changed and stays the
  // caller's): voters add up, the greater vote value wins, the last
  // non-zero default wins, a missing state value or provider message is
  // copied, failures are merged (one entry per provider, the greater
  // failure vote wins).  FALSE, and nothing changed, when other's token is
  // neither this vote's nor the wild-card token.
  Boolean Combine(SVote* other);
  // On a node that is not the group leader: sends this node's aggregate for
  // protocol to the group leader in a vote submission (the dummy vote when
  // it has no voters).  The vote keeps its contents.
  void SubmitToGL(SGroup* group, SVProtocol* protocol);
  // Start of a phase: vote, given default and voters become 0, the state
  // value and provider message go, time-outs are dropped (other failures
  // stay: they accumulate over the phases).
  void ResetForNextPhase();
  // Drops the kTimeLimitExceeded failures (handing each to announcement
  // when there is one) and clears summary bit 0x4; nothing unless that bit
  // is set.
  void MoveTimedOutProviders(SAnnouncementProtocol* announcement);
  // Reports the kProviderProcessFailed providers to the group (reason 16),
  // in order; nothing when there are none.
  void ReportFailedProviders(SGroup* group);

  // Ownership passes to the caller; the vote is left without it.
  SStateValue* TakeStateValue();
  SProviderMessage* TakeProviderMessage();

  int GetVote() const { return theVote; }
  int GetDefaultVote() const { return defVote; }
  Boolean DefaultVoteGiven() const { return defVoteGiven; }
  int NumberOfVoters() const { return numVoters; }
  int NumberOfFailures() const { return numFailures; }
  int FailureCapacity() const { return failureCapacity; }
  // The index-th failure (0 <= index < NumberOfFailures()).
  int FailureVote(int index) const { return failureVotes[index]; }
  const SProviderId& FailedProvider(int index) const { return failedProvs[index]; }
  Boolean HasFailures() const { return numFailures > 0 ? TRUE : FALSE; }
  uint32_t GetFailureSummary() const { return failureSummary; }
  Boolean HasStateValue() const { return hasState; }
  Boolean HasProviderMessage() const { return hasPbm; }
  const SProtocolToken& GetProtocolToken() const { return protocolToken; }
  void SetProtocolToken(const SProtocolToken& token) { protocolToken = token; }

  // The failure summary bit of a failure vote (0 for kFailureHandled and
  // for values outside the table); known is FALSE for the latter.
  static uint32_t FailureBit(int value, Boolean* known);
  // The printed name of a vote value ("Unknown vote?!?" outside the table).
  static const char* VoteValueName(int value);

  // "SVote:", token, voters, the two values, the state value and provider
  // message when present.  Failure entries are not printed.
  virtual void WriteData(TraceStream& ts) const;
  virtual void WriteData(TraceStream& ts, TraceLevel level) const;
  // label "[" name "]".
  virtual void WriteVoteValue(TraceStream& ts, int value, const char* label) const;
  virtual void WriteVoteValues(TraceStream& ts) const;

 private:
  void ClearFailures();
  void ClearValues();
  // Both failure arrays become capacity entries long, the first count
  // entries copied over.
  void GrowFailures(int capacity, int count);

  SProtocolToken protocolToken{SequenceNum(), -1};
  int theVote = kNoVoteValue;
  int defVote = kNoVoteValue;
  Boolean defVoteGiven = FALSE;
  int numVoters = 0;
  int numFailures = 0;
  uint32_t failureSummary = 0;
  int failureCapacity = 0;
  int* failureVotes = nullptr;         // owned
  SProviderId* failedProvs = nullptr;  // owned
  Boolean hasState = FALSE;
  SStateValue* state = nullptr;  // owned
  Boolean hasPbm = FALSE;
  SProviderMessage* pbm = nullptr;  // owned
};

TraceStream& operator<<(TraceStream& ts, const SVote& vote);
