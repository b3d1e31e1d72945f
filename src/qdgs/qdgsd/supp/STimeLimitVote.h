// STimeLimitVote: the vote time limit of one provider in one voting
// protocol.  A low-priority job due timeLimit seconds after it is made; when
// it runs before the provider voted, it casts a failure vote for the
// provider ("Time limit exceeded", or "Deact script time limit" when it
// guards a deactivate script) through the provider's RegisterVote.
//
// Ownership: the provider owns the job and deletes it when the awaited vote
// comes first (deleting a queued job cancels it); the job owns nothing.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include "DelayedJob.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SProvider;
class SVProtocol;

class STimeLimitVote final : public DelayedJob, public SuppCounted<STimeLimitVote> {
 public:
  STimeLimitVote(SProvider* provider, SVProtocol* protocol, long timeLimit, Boolean deactScript);
  ~STimeLimitVote() override;
  STimeLimitVote(const STimeLimitVote&) = delete;
  STimeLimitVote& operator=(const STimeLimitVote&) = delete;

  // Builds the failure vote on the protocol's token and registers it with
  // the provider; nothing when the provider no longer votes in protocol.
  void main() override;
  void print(TraceStream& ts) const override;

  // The job has run (its main was called).
  Boolean Popped() const { return popped; }
  Boolean GuardsDeactivateScript() const { return deactScript; }
  SVProtocol* Protocol() const { return protocol; }
  long TimeLimit() const { return timeLimit; }

 private:
  void Trace(const char* text) const;

  SProvider* provider;   // not owned
  SVProtocol* protocol;  // not owned
  long timeLimit;
  Boolean popped = FALSE;
  Boolean deactScript;
};
