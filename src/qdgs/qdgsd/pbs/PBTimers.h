// The timers of the broadcast service: delayed jobs (low priority) that
// repeat what may have been lost.  Each group timer serves one MGGroup and
// lives in one field of it: its constructor sets the field (deleting a
// timer of the same kind that ran there), its destructor clears it; deleting
// the timer through that field cancels it.  A timer that wants to run again
// reschedules itself in main; none counts its runs.  pbs_delete_group
// deletes every timer of a group.  Main thread only.
#pragma once

#include "DelayedJob.h"

class MGGroup;

// A member's submission (pendingType1) is still unanswered: a copy to the
// group leader every 10 s; a refused copy gives the submission up.
class PBRetransmissionTimer : public DelayedJob {
 public:
  explicit PBRetransmissionTimer(MGGroup* group);
  ~PBRetransmissionTimer() override;
  void main() override;

 private:
  MGGroup* group_;
};
