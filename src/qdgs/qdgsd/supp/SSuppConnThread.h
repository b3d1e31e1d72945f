// SSuppConnThread: the daemon's client endpoint.  One exists, made by
// SSuppControl::PrepareForSupplicants and kept for the daemon's life.
//
// The constructor opens the qdpl server named by the setting local_comm and
// starts the accept thread, which waits for a client session and posts the
// dispatcher; on the main thread HandleInput makes the session an
// SSupplicant.  One session at a time is handed over: the thread accepts
// the next one only after the main thread has taken the last.  A client that
// arrives while the dispatcher's table of input sources is full has its
// session closed at once (no reader is made for it), and so has a client
// whose user (by its session's credentials) holds kSessionsPerUser
// sessions already, unless it is the daemon's own user: no other user can
// take every slot.
//
// The constructor never fails to its caller: failures are logged, and
// OpenResult() tells whether the endpoint listens.
//
// Threads: constructor, destructor, HandleInput and the printers on the
// main thread; the accept thread only waits, accepts and posts.  The
// destructor shuts the server down, joins the accept thread, then frees
// the server, so no thread accepts on a freed server.
#pragma once

#include <atomic>
#include <cstdint>

#include "DispatchControl.h"
#include "SuppCounts.h"
#include "qdpl.h"
#include "qdpl_session.h"

class SSuppConnThread : public KgsDescriptor, public SuppCounted<SSuppConnThread> {
 public:
  static constexpr int kStackSize = 0x40000;
  // Sessions one user other than the daemon's may hold at once.
  static constexpr int kSessionsPerUser = kDispatchSlots / 4;

  SSuppConnThread();
  ~SSuppConnThread() override;

  // Main thread, once per accepted session.
  void HandleInput() override;
  // "SSuppConnThread".
  void WriteData(TraceStream& ts) override;
  void WriteData(TraceStream& ts, TraceLevel level) override;

  // 0 when the endpoint listens and its accept thread runs; otherwise the
  // code of the step that failed (QDPL_RC_NOT_FOUND for a missing
  // local_comm).
  qdpl_rc OpenResult() const { return openResult_; }
  // Sessions closed at once because the dispatcher's table was full.
  static uint32_t RefusedSessions() { return refusedSessions_; }
  // Accepts that failed (for instance with the descriptor table full); the
  // thread tries again after a pause, the client waiting in the backlog.
  static uint32_t AcceptFailures() { return acceptFailures_.load(); }

 private:
  struct ThreadArg {
    SSuppConnThread* descriptor;
    int32_t value;
  };
  static void AcceptEntry(void* arg);
  void AcceptLoop();

  qdpl_thread threadId_ = nullptr;
  qdpl_sem acceptSem_ = nullptr;
  qdpl_session acceptedSession_ = nullptr;
  ThreadArg threadArg_{nullptr, 0};
  qdpl_server server_ = nullptr;
  qdpl_rc openResult_ = QDPL_RC_OK;
  std::atomic<bool> stopping_{false};

  static inline uint32_t refusedSessions_ = 0;
  static inline std::atomic<uint32_t> acceptFailures_{0};
};

TraceStream& operator<<(TraceStream& ts, SSuppConnThread& endpoint);
