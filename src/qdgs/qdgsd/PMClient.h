// PMClient: the group services daemon's side of the topology services.
//
// At start-up Init waits until the topology services answer, stores this
// node's number, subscribes to the membership of all configured nodes under
// "govikd_pm_client" and starts PMThread, the input source whose receiver
// thread reads topology events.  On the main thread HandleEvent turns each
// event into calls into the daemon: node events go to the name server seam
// (the first accepted one, always a Hb_New_Group, as a join of all its
// nodes), adapter events to the PMAdaptMbr that owns the subscription, and a
// configuration change renews the adapter subscriptions and passes the new
// number of configured nodes on.  PMClient also keeps the table of every
// PMAdaptMbr of the daemon.
//
// The receiver thread and the main thread take turns over the one event
// buffer under a turn semaphore.  A failed read is reported once (under the
// trace-stream lock, so its line never mixes with the main thread's) and
// nothing is posted for it; a second failed read in a row ends the daemon
// with exit code 4.
//
// Threads: everything but the receiver thread's loop runs on the main
// thread.  NotYetConnected may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "DispatchControl.h"
#include "Identifiers.h"
#include "qdts.h"

class PMAdaptMbr;

// The buffer the receiver thread fills and the main thread handles.
struct PMEventBuffer {
  Hb_Event event;
  char groupName[HB_GROUP_NAME_SIZE];
  Hb_Group group;
};

class PMThread : public KgsDescriptor {
 public:
  // Registers with the dispatcher and starts the receiver thread.
  PMThread();
  // Stops and joins the receiver thread: only once the event source lets
  // its read return (tests; the daemon never destroys it).
  ~PMThread() override;

  void HandleInput() override;
  void WriteData(TraceStream& ts) override;
  void WriteData(TraceStream& ts, TraceLevel level) override;

  // Makes the receiver thread end once its current read returns (and
  // without reporting that read).
  void RequestStop();

  PMEventBuffer* Buffer();
  bool ThreadStarted() const { return thread_ != nullptr; }

  static void ThreadMain(PMThread* self, void* unused);

 private:
  PMEventBuffer* WaitForTurn();
  // true when an event was read into the buffer.
  bool ReadEvent(PMEventBuffer* buffer);

  qdpl_thread thread_;
  qdpl_sem turn_;
  PMEventBuffer buffer_;
  std::atomic<bool> stopping_;
  bool badRead_;
};

TraceStream& operator<<(TraceStream& ts, PMThread& thread);

class PMClient {
 public:
  static constexpr const char* kNodeSubscription = "govikd_pm_client";

  // Blocks until the node number is known and stores it in *node.
  static void Init(NodeNum* node);
  static void HandleEvent(void* buffer);

  static int AddAdaptMbr(PMAdaptMbr* p);
  static PMAdaptMbr* RemoveAdaptMbr(int index);
  static void ResizeAdaptMbrArray(int numSlots);
  static void ResubscribeAdaptMbrs();
  static const char* EventName(int event);
  static int NumberOfConfiguredNetworks();

  // 1 until Init has obtained the node number.
  static bool NotYetConnected() { return notYetConnected_.load() != 0; }

  // Introspection and set-up for tests.
  static int AdaptMbrSlots() { return numSlots_; }
  static int AdaptMbrSlotsInUse() { return slotsInUse_; }
  static PMAdaptMbr* AdaptMbrAt(int i) { return i >= 0 && i < numSlots_ ? array_[i] : nullptr; }
  static PMThread* Thread() { return thread_; }
  static bool HadInitialNodeEvent() { return initialNodeEvent_ != 0; }
  // Back to the state of a fresh process (the thread, if any, is destroyed).
  static void ResetForTest();

 private:
  static PMAdaptMbr** array_;
  static int numSlots_;
  static int slotsInUse_;
  static int pmConfiguredNetworks_;
  static Hb_Subscription_Group nodeSubscription_;
  static int initialNodeEvent_;
  static std::atomic<int> notYetConnected_;
  static PMThread* thread_;
};
