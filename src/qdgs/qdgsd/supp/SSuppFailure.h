// SSuppFailure: the job that deletes a client whose session has closed.
// SSupplicant::ConnectionFailed queues one per client (due at once, low
// priority); when it runs it writes "Supplicant failed, and is being
// deleted." with the client and deletes the SSupplicant, whose destructor
// tells the client's members and deletes its reader and session.
//
// Main thread only.  The dispatcher deletes the job after main.
#pragma once

#include "DelayedJob.h"
#include "SuppCounts.h"
#include "TraceStream.h"

class SSupplicant;

class SSuppFailure : public DelayedJob, public SuppCounted<SSuppFailure> {
 public:
  explicit SSuppFailure(SSupplicant* supplicant);
  ~SSuppFailure() override;

  void main() override;
  // "SSuppFailure: for supplicant:\n" and the client.
  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);

  SSupplicant* Supplicant() const { return supplicant_; }

 private:
  SSupplicant* supplicant_;
};

TraceStream& operator<<(TraceStream& ts, SSuppFailure& job);
