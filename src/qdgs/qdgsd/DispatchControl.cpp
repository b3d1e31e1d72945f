// The main-thread dispatcher and the base of its input sources.
#include "DispatchControl.h"

#include "DelayedJob.h"
#include "GsdExit.h"
#include "GsdTrace.h"
#include "SigChildren.h"
#include "TimeClass.h"
#include "qdgsd_dispatch_os.h"
#include "qdgsd_utils_os.h"
#include "qdlg.h"

namespace {

// Drives the daemon's main thread: run due jobs, sleep on a semaphore, then serve at most one
// input of one registered descriptor. A posting thread raises the descriptor's pending count under
// the lock and then posts the semaphore; the main thread takes one count off under the same lock
// and calls HandleInput after releasing it. Descriptors enter and leave the slot table through
// their base constructor and destructor, so Create has to run before the first of them is made.
// Platform calls go through a table of functions that can be replaced and reset.
constexpr unsigned long kMsgAssertion = 0x3380106;

// Set by the constructor; the dispatcher lives until the process ends.
bool gConstructed = false;
// Slot index the next search starts at; kept from pass to pass (main thread).
int32_t gRoundRobin = 0;

}  // namespace

qdgsd_dispatch_os_calls& qdgsd_dispatch_os() {
  static qdgsd_dispatch_os_calls calls;
  return calls;
}

void qdgsd_dispatch_reset_os() { qdgsd_dispatch_os() = qdgsd_dispatch_os_calls{}; }

DispatchControl* gDispatchControl = nullptr;

int DispatchControl::Create() {
  GsdFunctionRecord record(0x38020200);
  if (gConstructed) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR - already initialized DispatchControl!"
                 << endl;
    return record.Result(-1);
  }
  // The constructor sets gConstructed, so from here on a further Create returns -1, even when the
  // semaphore or lock below cannot be made.
  gDispatchControl = new DispatchControl();
  UpdateCurrentTime();
  qdpl_rc rc = qdgsd_dispatch_os().semNew(&gDispatchControl->sem_);
  if (rc != QDPL_RC_OK) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to init sem in DispatchControl! - qdpl_rc is "
                 << static_cast<long>(rc) << endl;
    return record.Result(static_cast<int>(rc));
  }
  rc = qdgsd_dispatch_os().lockNew(&gDispatchControl->lock_);
  if (rc != QDPL_RC_OK) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to init mutex in DispatchControl! - qdpl_rc is "
                 << static_cast<long>(rc) << endl;
    return record.Result(static_cast<int>(rc));
  }
  return 0;
}

DispatchControl::DispatchControl()
    : children_(nullptr), stop_(0), slotsInUse_(0), sem_(nullptr), lock_(nullptr), table_{} {
  GsdFunctionRecord record(0x38020100);
  if (gConstructed) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR - already constructed DispatchControl!"
                 << endl;
    return;
  }
  gConstructed = true;
  children_ = new SigChildrenSet(16);
}

DispatchControl::~DispatchControl() {
  GsdFunctionRecord record(0x38020300);
  delete children_;
}

void DispatchControl::UpdateCurrentTime() {
  GsdFunctionRecord record(0x38020600);
  // Jobs are timed by the monotonic clock, which a change of the system date does not move; the
  // wall clock serves only the log stamp. Dropping the microseconds makes the current time advance
  // in steps of a whole second.
  TimeClass now = qdgsd_utils_os().monotonicSeconds();
  now.microseconds = 0;
  DelayedJob::SetCurrentTime(now);
  DelayedJob::SetStampTime(qdgsd_utils_os().wallSeconds());
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Setting global time to:["
                 << static_cast<unsigned long>(now.seconds) << "/"
                 << static_cast<unsigned long>(now.microseconds) << "]" << endl;
  }
}

void DispatchControl::Lock() {
  qdpl_rc rc = qdgsd_dispatch_os().lockReq(lock_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_lock_private_req_block(dispatch_lock) returned "
                   "0x%lx.\n",
                   rc);
  }
}

void DispatchControl::Unlock() {
  qdpl_rc rc = qdgsd_dispatch_os().lockRel(lock_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(
        kMsgAssertion,
        "QDGS Daemon:  assertion:  qdpl_lock_private_rel(dispatch_lock) returned 0x%lx.\n", rc);
  }
}

// Takes the lowest free slot below slotsInUse_ and extends the used range only when there is none.
// With slots 0 to 4 in use and slot 1 freed, the next descriptor gets slot 1 and slotsInUse_ stays
// 5.
int DispatchControl::Register(KgsDescriptor* pd) {
  GsdFunctionRecord record(0x38020400, GsdFunctionRecord::kInterface, "KgsDescriptor = %p",
                           static_cast<void*>(pd));
  Lock();
  int slot = -1;
  for (int i = 0; i < slotsInUse_; ++i) {
    if (table_[i].descriptor == nullptr) {
      slot = i;
      break;
    }
  }
  bool full = false;
  bool warn = false;
  if (slot < 0) {
    if (slotsInUse_ < kDispatchSlots) {
      slot = slotsInUse_++;
      // True only for the registration that takes the last slot: slotsInUse_ has just gone from 99
      // to 100.
      warn = slotsInUse_ == kDispatchSlots;
    } else {
      full = true;
    }
  }
  if (!full) {
    table_[slot].descriptor = pd;
    table_[slot].pending = 0;
    // Written under the lock because Post reads slot_ from other threads.
    pd->slot_ = slot;
  }
  Unlock();
  // The trace lines wait until after Unlock, so a thread in Post is not held up by trace output.
  if (warn) {
    gTraceStream << TRACE_LOCATION << TRACE_WARNING
                 << "Warning: Max communication connections reached!!" << endl;
  }
  if (full) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Descriptor " << static_cast<const void*>(pd)
                 << " refused: all " << kDispatchSlots << " descriptor slots are in use!" << endl;
  }
  return slot;
}

void DispatchControl::Deregister(KgsDescriptor* pd) {
  GsdFunctionRecord record(0x38020500);
  Lock();
  int slot = pd->slot_;
  // The table entry must point back at pd; the index alone proves nothing, as it is -1 after a
  // refused registration or an earlier Deregister.
  bool found = slot >= 0 && slot < slotsInUse_ && table_[slot].descriptor == pd;
  if (found) {
    table_[slot].descriptor = nullptr;
    table_[slot].pending = 0;
    // Shrinks by one slot at most. Freeing slot 3 and then slot 4 of five leaves slotsInUse_ at 4,
    // with slot 3 as a hole that Register fills and the searches skip.
    if (slot == slotsInUse_ - 1) --slotsInUse_;
    pd->slot_ = -1;
  }
  Unlock();
  if (found) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Descriptor " << static_cast<const void*>(pd)
                 << " has just been Deregistered!!" << endl;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Descriptor " << static_cast<const void*>(pd)
                 << " not found!" << endl;
  }
}

void DispatchControl::Post(KgsDescriptor* pd) {
  GsdFunctionRecord record(0x38020700, GsdFunctionRecord::kInterface, "*pd = %p",
                           static_cast<void*>(pd));
  Lock();
  int slot = pd->slot_;
  bool registered = slot >= 0 && slot < slotsInUse_ && table_[slot].descriptor == pd;
  // Counted before the semaphore is posted, so the main thread finds the input when the post wakes
  // it.
  if (registered) ++table_[slot].pending;
  Unlock();
  if (!registered) return;
  qdpl_rc rc = qdgsd_dispatch_os().semPost(sem_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(
        kMsgAssertion,
        "QDGS Daemon:  assertion:  qdpl_sem_private_post(dispatch_sem) returned 0x%lx.\n", rc);
  }
}

// Takes one pending input off the table and returns its descriptor, or null when no slot has one.
// The handler is left to the caller, because the lock is released on return.
KgsDescriptor* DispatchControl::TakeOneInput() {
  Lock();
  KgsDescriptor* winner = nullptr;
  int n = slotsInUse_;
  if (n > 0) {
    // Deregister may have shrunk the range since the last search: a position of 4 with only 3
    // slots left starts again at 0.
    if (gRoundRobin < 0 || gRoundRobin >= n) gRoundRobin = 0;
    int start = gRoundRobin;
    for (int k = 0; k < n; ++k) {
      // Wraps around the used range: with n = 3 and start = 2 the slots are tried in the order 2,
      // 0, 1.
      int i = (start + k) % n;
      Slot& s = table_[i];
      if (s.descriptor != nullptr && s.pending > 0) {
        --s.pending;
        winner = s.descriptor;
        gRoundRobin = i;
        break;
      }
    }
  } else {
    gRoundRobin = 0;
  }
  Unlock();
  return winner;
}

namespace {

// Sets the current time again; whether it moved on.
bool CurrentTimeMoved() {
  // Copied first because UpdateCurrentTime overwrites currentTime. As that time has whole seconds
  // only, a wake within the same second counts as not moved.
  const TimeClass before = currentTime;
  DispatchControl::UpdateCurrentTime();
  return before < currentTime;
}

}  // namespace

KgsDescriptor* DispatchControl::RunOnePass() {
  UpdateCurrentTime();
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG;
    DelayedJob::PrintQueues();
    gTraceStream << TRACE_DEBUG << endl;
  }
  // Runs before WaitTime, so the sleep is worked out from the queues as the due jobs leave them.
  DelayedJob::RunDueJobs();
  WaitPair wait{};
  TimeClass limit = DelayedJob::WaitTime(kDispatchMaxWaitSeconds, 0, &wait);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "\nEntering timedwait(), Time limit is: " << limit << endl;
    gTraceStream << TRACE_DEBUG;
    DelayedJob::PrintQueues();
    gTraceStream << TRACE_DEBUG << endl;
  }
  // For example 2 s and 500000 us give 2500 ms. The longest wait asked for, 600 s, gives 600000 ms
  // and fits an int.
  int ms = wait.seconds * 1000 + wait.microseconds / 1000;
  // Receiver threads may write to the trace stream only while we sleep.
  bool held = TraceStreamLockHeld();
  // The lock is given up only if it was held on entry, and the same flag decides on taking it
  // back, so a caller without the trace lock can also run a pass.
  if (held) TraceStreamLockGive();
  qdpl_rc rc = qdgsd_dispatch_os().semWaitTimed(sem_, ms);
  if (held) TraceStreamLockTake();
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Immediately after qdpl_sem_private_wait_timed, rc = " << static_cast<long>(rc)
                 << endl;
  }
  KgsDescriptor* served = nullptr;
  if (rc != QDPL_RC_OK && rc != QDPL_RC_TIMEOUT) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_sem_private_wait_timed(dispatch_sem, ....) "
                   "returned 0x%lx.\n",
                   rc);
  }
  // A failed wait is treated like a post and still looks for input. After a timeout the jobs that
  // fell due are left to the next pass, which begins by setting the time and running them.
  if (rc != QDPL_RC_TIMEOUT) {
    if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "After timed wait - checking for data"
                   << endl;
    }
    // The wait may have lasted long: the input is handled at the time it
    // came (timers that its handler sets count from then), after the jobs
    // that fell due meanwhile.
    if (CurrentTimeMoved()) DelayedJob::RunDueJobs();
    // Can be null even after a post: Deregister clears a slot's pending count but leaves the
    // semaphore's count as it is.
    served = TakeOneInput();
    // The handler may lead to the deletion of its own descriptor, as with a child watcher, so
    // served must not be dereferenced after this call.
    if (served) served->HandleInput();
  }
  if (stop_) StopHook();
  return served;
}

// Runs when the stop flag is set (nothing in the daemon sets it).
void DispatchControl::StopHook() { GsdFunctionRecord record(0x38020900); }

void DispatchControl::MainLoop() {
  GsdFunctionRecord record(0x38020800);
  for (;;) RunOnePass();
}

bool DispatchControl::AddChild(TSigChildren* child) { return children_->Add(child); }

bool DispatchControl::DeleteChild(TSigChildren* child) { return children_->Delete(child); }

void DispatchControl::WriteData(TraceStream& ts) {
  GsdFunctionRecord record(0x38020A00);
  ts << "Summary information for the DispatchControl object.\n";
  if (!gConstructed) {
    ts << "Ojbect UNINITIALIZED." << endl;
    return;
  }
  ts << "Descriptors:[";
  Lock();
  int n = slotsInUse_;
  // Pointers are copied under the lock and printed after it is released, so posting threads do not
  // wait for the output and a WriteData may itself use the dispatcher.
  KgsDescriptor* copy[kDispatchSlots];
  for (int i = 0; i < n; ++i) copy[i] = table_[i].descriptor;
  Unlock();
  for (int i = 0; i < n; ++i) {
    if (copy[i] == nullptr) continue;
    ts << "\n" << static_cast<const void*>(copy[i]) << ":";
    copy[i]->WriteData(ts);
  }
  ts << "]{end descriptors}" << endl;
}

void DispatchControl::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

int DispatchControl::RoundRobinPosition() const { return gRoundRobin; }

int DispatchControl::PendingFor(int slot) {
  Lock();
  // Checked against the table size, not slotsInUse_: slots beyond the used range are zero from the
  // constructor or cleared by Deregister, so they read as 0.
  int p = slot >= 0 && slot < kDispatchSlots ? table_[slot].pending : 0;
  Unlock();
  return p;
}

KgsDescriptor* DispatchControl::DescriptorAt(int slot) {
  Lock();
  KgsDescriptor* d = slot >= 0 && slot < kDispatchSlots ? table_[slot].descriptor : nullptr;
  Unlock();
  return d;
}

// ---- KgsDescriptor --------------------------------------------------------

KgsDescriptor::KgsDescriptor() : slot_(-1) {
  FunctionTrace trace(TRACE_BLOCK, "KgsDescriptor::KgsDescriptor()");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Created KgsDescriptor" << endl;
  // Without a dispatcher the descriptor stays unregistered with slot_ at -1, and Post would ignore
  // it.
  if (gDispatchControl) gDispatchControl->Register(this);
}

// Runs after the derived destructor, so a derived class must have ended its thread's posts by
// then. Inputs still pending are dropped with the slot.
KgsDescriptor::~KgsDescriptor() {
  FunctionTrace trace(TRACE_BLOCK, "KgsDescriptor::~KgsDescriptor()");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destroying KgsDescriptor " << endl;
  if (gDispatchControl) gDispatchControl->Deregister(this);
}

void KgsDescriptor::HandleInput() {
  FunctionTrace trace(TRACE_BLOCK, "KgsDescriptor::HandleInput()");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "In base class KgsDescriptor::HandleInput(): " << endl;
}

void KgsDescriptor::WriteData(TraceStream& ts) {
  FunctionTrace trace(TRACE_BLOCK, "KgsDescriptor::WriteData(TraceStream& ts)");
  ts << "KgsDescriptor ";
}

void KgsDescriptor::WriteData(TraceStream& ts, TraceLevel level) {
  FunctionTrace trace(TRACE_BLOCK, "KgsDescriptor::WriteData(TraceStream& ts,");
  TraceLevelScope keep(ts);
  ts << level;
  // Calls the virtual one-argument form, so a derived class that overrides only that one is also
  // printed correctly at a given level.
  WriteData(ts);
}
