// The timers of the broadcast service: delayed jobs (low priority) that
// repeat what may have been lost.  Each group timer serves one MGGroup and
// lives in one field of it: its constructor sets the field (deleting a
// timer of the same kind that ran there, so a new one replaces it), its
// destructor clears it; deleting the timer through that field cancels it.
// A timer that wants to run again reschedules itself in main; none counts
// its runs.  pbs_delete_group deletes every timer of a group.  Main thread
// only.
#pragma once

#include "DelayedJob.h"
#include "MGGroup.h"

void pbs_group_gone(MGGroup* group);

// The delays below divided by gPBTimerDivisor (1, the product's timing; a
// test daemon may set it once before the broadcast service starts, so that
// long randomized runs recover lost broadcasts sooner).  PBDelay gives a
// delay of that many seconds so divided.
extern uint32_t gPBTimerDivisor;
TimeClass PBDelay(uint32_t seconds);

// The field handling every group timer shares.
template <class Self, Self* MGGroup::*Field>
class PBGroupTimer : public DelayedJob {
 public:
  // self: the timer being made (this, as the derived class has it).
  PBGroupTimer(const char* name, TimeClass delay, MGGroup* group, Self* self)
      : DelayedJob(name, delay.seconds, delay.microseconds, false), group_(group), self_(self) {
    gMGGroupGoneHook = pbs_group_gone;
    delete (group_->*Field);
    group_->*Field = self_;
  }
  ~PBGroupTimer() override {
    if (group_ && group_->*Field == self_) group_->*Field = nullptr;
  }

 protected:
  // Leaves the group's field for good (a main whose upcalls may reset or
  // give up the group calls it first); returns the group.
  MGGroup* Leave() {
    MGGroup* group = group_;
    if (group_->*Field == self_) group_->*Field = nullptr;
    group_ = nullptr;
    return group;
  }

  MGGroup* group_;

 private:
  Self* self_;
};

// The group leader broadcast without acknowledgements and was then quiet
// for 30 s: the newest broadcast goes again, acknowledged ("Synced"), to the
// members behind.  Not repeated.
class PBInactivityTimer : public PBGroupTimer<PBInactivityTimer, &MGGroup::inactivityTimer> {
 public:
  explicit PBInactivityTimer(MGGroup* group);
  void main() override;
};

// The outstanding acknowledged broadcast goes again ("Resent") to the
// members that owe an ACK, every 3 s.
class PBRebroadcastTimer : public PBGroupTimer<PBRebroadcastTimer, &MGGroup::rebroadcastTimer> {
 public:
  explicit PBRebroadcastTimer(MGGroup* group);
  void main() override;
};

// A member's submission (pendingType1) is still unanswered: a copy to the
// group leader every 10 s; a refused copy gives the submission up.
class PBRetransmissionTimer
    : public PBGroupTimer<PBRetransmissionTimer, &MGGroup::retransmissionTimer> {
 public:
  explicit PBRetransmissionTimer(MGGroup* group);
  void main() override;
};

// A PING to a returning group leader until it answers: 1 s after the
// first, 1 s apart for the first five, then every 10 s.
class PBRePingTimer : public PBGroupTimer<PBRePingTimer, &MGGroup::rePingTimer> {
 public:
  explicit PBRePingTimer(MGGroup* group);
  void main() override;
  void print(TraceStream& ts) const override;

 private:
  int pings_ = 0;
};

// A member's RECOVER to the new group leader: at once, then every 10 s.
class PBReRecoverTimer : public PBGroupTimer<PBReRecoverTimer, &MGGroup::reRecoverTimer> {
 public:
  explicit PBReRecoverTimer(MGGroup* group);
  void main() override;
};

// A recovering group leader's SOLICIT-RECOVER to every member that has not
// reported, every 10 s.
class PBSolicitRecoverTimer
    : public PBGroupTimer<PBSolicitRecoverTimer, &MGGroup::solicitRecoverTimer> {
 public:
  explicit PBSolicitRecoverTimer(MGGroup* group);
  void main() override;
};

// Reports the end of a recovery (MGRecovered) from the dispatcher, at once;
// outside the name server's group it first clears groupIsInRecovery.  Its
// main leaves the group's field before the report, which may end this
// node's membership (reset or give up the group).
class PBDriveMGRecovered : public PBGroupTimer<PBDriveMGRecovered, &MGGroup::driveMGRecovered> {
 public:
  explicit PBDriveMGRecovered(MGGroup* group);
  ~PBDriveMGRecovered() override;
  void main() override;
};

// Drives node messaging's retransmissions (PrmRetry) every 15 s for the
// life of the daemon; held in redriveTimer.
class PBRedrivePrmTimer : public DelayedJob {
 public:
  PBRedrivePrmTimer();
  ~PBRedrivePrmTimer() override;
  void main() override;
};
extern PBRedrivePrmTimer* redriveTimer;
