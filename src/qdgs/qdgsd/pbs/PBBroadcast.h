// The group leader's broadcast: pbs_broadcast numbers a message with the
// group's next HWM, keeps it in the recovery cache and multicasts it to the
// other members; pbs_cancel_broadcast forgets an outstanding acknowledged
// broadcast; pbs_unget withdraws the newest one.  The meta-group layer
// learns the outcome through MGSent, MGAcked and MGNacked, from the
// PBDriveMGSent job, the multicast's tracker or the acknowledgement path.
//
// Main thread only.  pbs_broadcast returns 0; a payload over
// kPBMaxPayloadLength is refused with a TRACE_ERROR line, never numbered,
// and the result is then 1 (seqNum Nil).  The resend overload returns the
// number of destinations.  pbs_cancel_broadcast and pbs_unget return 0.
#pragma once

#include "DelayedJob.h"
#include "Identifiers.h"
#include "PBContainer.h"

class MGGroup;

// Which members a resend goes to.
enum EPBToWhom : int { kPBToAll = 0, kPBToOwingAck = 1, kPBToBehind = 2 };

int pbs_broadcast(MGGroup* group, PBContainer* message, int ackflag, SequenceNum& seqNum);
int pbs_broadcast(MGGroup* group, PBContainer* message, const char* verb, int toWhom);
int pbs_cancel_broadcast(MGGroup* group);
int pbs_unget(MGGroup* group);

// Number of steps from `from` up to `to` in wrap-around order; 0 when `to`
// is not later or either is Nil.
uint16_t pbs_seq_distance(SequenceNum to, SequenceNum from);

// Reports a broadcast's outcome from the dispatcher: MGSent when sentPending
// is set, then for code 4 or 5 MGNacked (blackBalled) or MGAcked.  Held in
// the group's driveMGSent; a second one queued for the group merges into it
// (the stronger code stays).  Deleted with the group while queued; once its
// main runs it is the group's no more, so the reports may end the group or
// queue the next outcome as a job of its own.
class PBDriveMGSent : public DelayedJob {
 public:
  PBDriveMGSent(MGGroup* group, int code);
  ~PBDriveMGSent() override;
  void main() override;
  int Code() const { return code_; }

 private:
  MGGroup* group_;
  int code_;
};
