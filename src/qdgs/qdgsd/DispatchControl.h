// DispatchControl: the group services daemon's main-thread dispatcher, and
// KgsDescriptor, the base of every input source that owns a receiver thread.
//
// All protocol logic runs on the main thread inside MainLoop.  Each pass:
// set the current time, run every due delayed job (high-priority queue first),
// sleep on the dispatch semaphore until the next job is due (at most 600 s)
// or a receiver thread posts, then hand at most one posted input to its
// descriptor's HandleInput, searching the table of descriptors round-robin
// from the slot served last.  When a post ended the sleep, the current time
// is set again first and the jobs due by then run, so a handler sees the
// time its input came (a timer it sets counts from then).  Due jobs
// therefore always run before input.
//
// Receiver threads call only DispatchControl::Post: it counts one pending
// input for the descriptor and posts the semaphore.  The table of 100 slots
// (descriptor, pending count) is the only state they share with the main
// thread, guarded by the dispatch lock, which is never held while a handler
// runs.  A receiver thread must be stopped before its descriptor is
// destroyed; a Post for a descriptor that is no longer registered is ignored.
//
// Threads: Create, Register, Deregister, MainLoop, RunOnePass, AddChild and
// DeleteChild on the main thread; Post on any thread.
//
// Failures: a second Create returns -1; a failed semaphore or lock creation
// returns the platform's result (the dispatcher is then unusable).  A
// registration that finds all 100 slots in use is refused (-1, the slot index
// stays -1, so the descriptor is never served and its posts are ignored).
// Failed lock, unlock and semaphore calls are written to the product log and
// the operation goes on.
#pragma once

#include <cstdint>

#include "TraceStream.h"
#include "qdpl.h"

class KgsDescriptor;
class SigChildrenSet;
class TSigChildren;

constexpr int kDispatchSlots = 100;
// Longest sleep of the loop when no job is queued.
constexpr uint32_t kDispatchMaxWaitSeconds = 600;

class DispatchControl {
 public:
  // Creates the one dispatcher (gDispatchControl).  0; -1 when it exists
  // already; a platform result when the semaphore or lock cannot be made.
  static int Create();

  DispatchControl();
  virtual ~DispatchControl();
  DispatchControl(const DispatchControl&) = delete;
  DispatchControl& operator=(const DispatchControl&) = delete;

  // Sets the daemon's current time (whole seconds) and the log stamp time.
  static void UpdateCurrentTime();

  // Called by the KgsDescriptor constructor and destructor.  Register gives
  // the slot index, or -1 when the table is full.
  int Register(KgsDescriptor* pd);
  void Deregister(KgsDescriptor* pd);
  // One unit of input is ready for pd (any thread).
  void Post(KgsDescriptor* pd);

  // The loop of the main thread; never returns.
  [[noreturn]] void MainLoop();
  // One pass of the loop (tests and benchmarks drive the loop with it).
  // Returns the descriptor that was served, or null.
  KgsDescriptor* RunOnePass();

  // Child-process records (the set never owns them).
  bool AddChild(TSigChildren* child);
  bool DeleteChild(TSigChildren* child);
  SigChildrenSet* Children() const { return children_; }

  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);

  // Introspection for tests.
  int SlotsInUse() const { return slotsInUse_; }
  int RoundRobinPosition() const;
  int PendingFor(int slot);
  KgsDescriptor* DescriptorAt(int slot);

 private:
  void Lock();
  void Unlock();
  KgsDescriptor* TakeOneInput();
  void StopHook();

  struct Slot {
    KgsDescriptor* descriptor;
    int32_t pending;
  };

  SigChildrenSet* children_;
  int32_t stop_;
  int32_t slotsInUse_;
  qdpl_sem sem_;
  qdpl_lock lock_;
  Slot table_[kDispatchSlots];
};

extern DispatchControl* gDispatchControl;

// An input source with a receiver thread.  The constructor registers with
// gDispatchControl (which must exist), the destructor deregisters.
class KgsDescriptor {
 public:
  KgsDescriptor();
  virtual ~KgsDescriptor();
  KgsDescriptor(const KgsDescriptor&) = delete;
  KgsDescriptor& operator=(const KgsDescriptor&) = delete;

  // Takes one posted input and acts on it; main thread, once per post.
  virtual void HandleInput();
  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);

  int SlotIndex() const { return slot_; }

 private:
  friend class DispatchControl;
  int32_t slot_;
};
