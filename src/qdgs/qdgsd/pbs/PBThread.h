// The broadcast service's start-up (pbs_init), its receiver PBThread and the
// node-messaging result path (pbs_prm_callback, PBPrmStatus).
//
// pbs_init runs once on the main thread at start-up, called by the name
// server's initialisation.  It opens node messaging on the service that the
// setting "remote_comm" names and starts the receiver.  A daemon without
// daemon-to-daemon messaging cannot take part in its domain: when
// "remote_comm" cannot be read or PrmInit fails, the failure is traced and
// the daemon ends through GsdExit with kPbsExitNoMessaging, so that daemon
// control restarts it.  So it does, before anything else, when the
// meta-group layer has registered no upcalls (PBUpcalls.h).
//
// PBThread is an input source of the dispatcher.  Its thread only waits
// until the node-messaging socket is readable and posts the dispatcher; the
// datagram is read and handled on the main thread in HandleInput.  The wait
// counts the socket once per wake: HandleInput wakes the thread when it is
// done by re-arming the socket in the thread's wait (an epoll set with a
// one-shot socket entry), so exactly one datagram is read per post and the
// thread runs only when a datagram is there.  When another datagram is
// queued already once one is handled, HandleInput posts the dispatcher
// itself and leaves the socket disarmed (the thread's wait would end at once
// only to post the same); the thread is re-armed when the socket is empty.
// Failures of the wait's set-up,
// of the re-arming and of the wait itself are written to the product log
// under the messages of the wake semaphore's creation, post and wait.  The
// destructor stops the thread (a flag and an eventfd in the same wait) and
// joins it.
//
// pbs_prm_callback runs inside node-messaging calls on the main thread and
// only queues a PBPrmStatus job for a send's final result; the job hands the
// result to the send's tracking record (PBPrmResultTarget) when that still
// exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "DelayedJob.h"
#include "DispatchControl.h"
#include "PBContainer.h"
#include "qdpl.h"
#include "qdrm.h"

class MGGroup;
class PBPrmStatus;

// Exit status of a daemon that has no daemon-to-daemon messaging (1, 3, 4,
// 5, 9, 33 and the name server's 10 to 15 are taken).
constexpr int kPbsExitNoMessaging = 16;

// Module state of the broadcast service.
extern bool domainEstablished;
extern PBContainer* nextReceiveContainer;
extern MGGroup* grovelGroup;
extern int prmSocket;
class PBThread;
extern PBThread* theReceiver;

// Starts the service; 0.  Ends the process (see above) when node messaging
// cannot be opened.
int pbs_init(MGGroup* grovel_group);

// Where the receiver hands every data message (node, container): 1 when the
// handler kept the container (or freed it), 0 when it may be reused for the
// next read.  The default is pbs_inhale_input_message (a sender outside the
// node tables is dropped); tests may put a recorder here.
using PBInputHandler = int (*)(int node, PBContainer* container);
extern PBInputHandler gPbsInputHandler;

// The result callback given to PrmInit.
void pbs_prm_callback(PrmResult result);

class PBThread : public KgsDescriptor {
 public:
  // Last read: nothing usable, a data message, a control message.
  enum EStatus { kNothing = 0, kData = 1, kControl = 2 };

  PBThread();
  ~PBThread() override;
  void HandleInput() override;
  // HandleInput's work without the hand-over to the thread: reads one
  // datagram (waiting for it) and hands a data message up.  Main thread;
  // HandleInput and the receive benchmark call it.
  void ReceiveOne();
  void WriteData(TraceStream& ts) override;
  void WriteData(TraceStream& ts, TraceLevel level) override;

  int Status() const { return status_; }
  int SourceNode() const { return sourceNode_; }

 private:
  static void Body(void* self);
  void ReadDatagram();
  // Arms the socket in the thread's wait for one readiness (op: add or
  // modify); Wake re-arms it after a read.
  void Arm(int op);
  void Wake();

  qdpl_thread thread_ = nullptr;
  int waitFd_ = -1;  // the thread's epoll set: the socket and stopFd_
  int stopFd_ = -1;
  std::atomic<bool> stop_{false};
  int sourceNode_ = 0;
  PBContainer* container_ = nullptr;
  int status_ = kNothing;
  char buffer_[kPBReceiveBufferLength];
};

// A record that waits for the result of a send of the service (a pending
// message or a tracking object).  Its handle is the application handle
// given to the send; the result reaches PrmResultIs on the main thread
// through a PBPrmStatus job.  Destroying the record before that cancels the
// job.
class PBPrmResultTarget {
 public:
  PBPrmResultTarget();
  virtual ~PBPrmResultTarget();
  PBPrmResultTarget(const PBPrmResultTarget&) = delete;
  PBPrmResultTarget& operator=(const PBPrmResultTarget&) = delete;

  virtual void PrmResultIs(const PrmResult& result) = 0;

  int32_t Handle() const { return handle_; }
  PBPrmStatus* StatusJob() const { return statusJob_; }

  // The live record of a handle, or null.
  static PBPrmResultTarget* Of(int32_t handle);
  // Records alive (each holds a handle).
  static int Count();

 private:
  friend class PBPrmStatus;
  int32_t handle_;
  PBPrmStatus* statusJob_ = nullptr;
};

class PBPrmStatus : public DelayedJob {
 public:
  explicit PBPrmStatus(const PrmResult& result);
  ~PBPrmStatus() override;
  void main() override;

  const PrmResult& Result() const { return result_; }

 private:
  PrmResult result_;
};
