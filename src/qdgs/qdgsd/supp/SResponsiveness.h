// SResponsiveness: the ping checks of one client that asked for them.
//
// Every interval seconds the daemon sends the client one responsiveness
// notice carrying the check's token; the client answers with that token and
// the result of its responsiveness callback (1: responsive).  A missing
// answer within the time limit counts as result 0.  Whenever the result
// changes, every member of the client is told (SSupplicant::
// ChangedResponsivenessStatus), so a provider's group announces it.  A check
// falls due while a provider of the client votes is skipped and counts as
// good.  The next check is scheduled one interval after the previous one
// ended (answer, time-out or skip), so checks never overlap; interval 0
// means no check is ever made, time limit 0 that an outstanding check waits
// for its answer for ever.
//
// Ownership: the client (SSupplicant) owns its checker; the checker owns
// its two jobs (SResponseTimer, STimeLimitResponse) and its notice, and
// deleting it cancels the jobs still queued.  It takes the token of every
// answer handed to it.
//
// Threads: the daemon's main thread only (the jobs run on the dispatcher);
// nothing locks.
#pragma once

#include <cstdint>

#include "DelayedJob.h"
#include "SProtocolToken.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SResponseTimer;
class SSuppNotice;
class SSupplicant;
class STimeLimitResponse;

class SResponsiveness final : public SuppCounted<SResponsiveness> {
 public:
  // Queues the first check one interval from now and builds the notice.
  SResponsiveness(SSupplicant* sup, int32_t type, uint32_t interval, uint16_t responseTimeLimit,
                  int32_t counterLocation, int32_t counterLength);
  ~SResponsiveness();
  SResponsiveness(const SResponsiveness&) = delete;
  SResponsiveness& operator=(const SResponsiveness&) = delete;

  // One check (the response timer's job): sends the notice and starts the
  // time limit, or, while a provider of the client votes, skips the check
  // and schedules the next one.
  virtual void DoResponsivenessCheck();
  virtual TraceStream& WriteData(TraceStream& ts) const;
  virtual TraceStream& WriteData(TraceStream& ts, TraceLevel level) const;
  virtual TraceStream& WriteType(TraceStream& ts) const;

  // The client's answer; takes _pTok.  An answer whose token is not the
  // current check's is dropped ("Received old responsivesness message.")
  // and changes nothing.  Otherwise the check ends: the token advances,
  // the result is counted and, when it differs from the last one, the
  // client's members are told; the next check is scheduled.
  void HandleResponsivenessMessage(SProtocolToken* _pTok, int rc);
  // The time limit ran out (the time-limit job): the check ends with
  // result 0 and counts as late.
  void HandleResponsivenessMessage();

  // A new response timer due in interval seconds; null for interval 0.
  SResponseTimer* QueueResponseTimer();
  // A new time-limit job due in responseTimeLimit seconds; null for 0.
  STimeLimitResponse* QueueTimeLimit();

  const SProtocolToken& GetToken() const { return token; }
  SResponseTimer* GetResponseTimer() const { return responseTimer; }
  STimeLimitResponse* GetTimeLimitJob() const { return timeLimitJob; }
  int32_t ChecksDone() const { return checksDone; }
  int32_t ChecksBypassed() const { return checksBypassed; }
  int32_t LastResponse() const { return lastResponse; }
  Boolean Changed() const { return changed; }
  int32_t Good() const { return good; }
  int32_t Bad() const { return bad; }
  int32_t Late() const { return late; }

 private:
  // Some provider of the client votes in a protocol now.
  Boolean SupplicantIsVoting() const;

  SSupplicant* supplicant;  // not owned
  SProtocolToken token;
  SResponseTimer* responseTimer;
  STimeLimitResponse* timeLimitJob;
  int32_t type;
  uint32_t interval;
  uint16_t responseTimeLimit;
  int32_t counterLocation;
  int32_t counterLength;
  SSuppNotice* notice;
  int32_t checksDone;
  int32_t checksBypassed;
  Boolean timedOut;
  int32_t lastResponse;
  Boolean changed;
  int32_t good;
  int32_t bad;
  int32_t late;
};

// The job that starts a client's next check: low priority, due interval
// seconds after it was made.  Owned by its checker.
class SResponseTimer final : public DelayedJob, public SuppCounted<SResponseTimer> {
 public:
  SResponseTimer(SResponsiveness* responsiveness, uint32_t interval);
  void main() override;
  void print(TraceStream& ts) const override;

 private:
  SResponsiveness* responsiveness;  // not owned
  uint32_t interval;
};

// The job that ends the wait for a client's answer: due responseTimeLimit
// seconds after it was made.  Owned by its checker.
class STimeLimitResponse final : public DelayedJob, public SuppCounted<STimeLimitResponse> {
 public:
  STimeLimitResponse(SResponsiveness* responsiveness, uint16_t timeLimit);
  void main() override;
  void print(TraceStream& ts) const override;

 private:
  SResponsiveness* responsiveness;  // not owned
  uint16_t timeLimit;
};
