// SSuppMessage: one client request as a job of the dispatcher.  The client's
// reader (SSuppThread::HandleInput) makes one per block of a valid type; it
// is due at once in the low-priority queue, so the requests of one client
// run in the order sent.  main decodes the body by the header's type and
// hands the contents to the client's SSupplicant, to a new protocol or vote
// (through SuppBuilders), or answers it here (the status query).
//
// The request kinds and every body's layout: gvk_wire.h, the one
// definition the client library's encoders use too.  A merge (7) is traced
// and dropped.
// A body shorter than its fixed part, or whose counted lengths reach past
// its end, is dropped with a TRACE_ERROR line and counted; the client stays
// connected.  No decoder reads past the body.
//
// The job owns the header and the body: the body is freed by the handler or
// handed on in an SSuppContainer (join, subscribe, proposals).
//
// Main thread only.
#pragma once

#include <cstdint>

#include "DelayedJob.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"
#include "gvk_wire.h"

class SSupplicant;

// The daemon's own parts of the status query, which belong to the name
// server: its report text (appended to the snapshot; it may grow the buffer)
// and its diagnostic dump (written while the trace stream captures).  The
// daemon's start-up installs them; a null part is left out of the answer.
struct SSuppQueryHooks {
  void (*display)(char*& buffer, int& size) = nullptr;
  void (*dump)(uint32_t detailMask, uint32_t detail) = nullptr;
};
extern SSuppQueryHooks gSuppQueryHooks;

class SSuppMessage : public DelayedJob, public SuppCounted<SSuppMessage> {
 public:
  // Takes ownership of hdr (new) and msg (new[], mlen bytes).  Queues the
  // job with the delay sec/usec, high priority when prior is nonzero.  A
  // null or zero argument is logged and the job goes on.
  SSuppMessage(kgs_msg_hdr* hdr, uint32_t mlen, char* msg, SSupplicant* sup, long sec, long usec,
               char prior);
  ~SSuppMessage() override;

  // TRUE for the request kinds 1 to 12.
  static Boolean ValidType(uint16_t mtype);

  void main() override;
  // "SSuppMessage: ", WriteType, " for supplicant:\n", the client.
  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);
  // " type[" name "]" ("Unknown message type?!?" outside 1-11).
  virtual void WriteType(TraceStream& ts);

  void HandleInit();
  void HandleJoin();
  void HandleChangeState();
  void HandleProviderMessage();
  void HandleLeave();
  void HandleExpel();
  void HandleMerge();
  void HandleSubscribe();
  void HandleUnsubscribe();
  void HandleVote();
  void HandleResponsiveness();
  void HandleQuery();

  // Requests dropped as malformed since the process started.
  static uint32_t DroppedRequests() { return droppedRequests_; }

 private:
  // Frees the body (when a handler no longer needs it).
  void FreeBody();
  // The body as the decoders read it; false (and the request dropped with
  // its error line) when need bytes are not all there.
  bool Require(uint64_t need, const char* what);
  uint32_t U32(uint32_t offset) const;
  uint16_t U16(uint32_t offset) const;
  // The proposal handlers' shared part: token, protocol token, provider id,
  // phases, time limit.
  struct Proposal;
  bool ReadProposal(uint64_t fixedPart, const char* what, Proposal& p);
  // A proposal followed by u32 L and L bytes (state change, provider
  // message); length gets L.
  bool ReadCountedProposal(const char* what, Proposal& p, uint32_t& length);
  // The body in a new container, which owns it from now on.
  class SSuppContainer* TakeBody();
  void Propose(Proposal& p, class SVProtocol* protocol);

  SSupplicant* sup_;
  kgs_msg_hdr* hdr_;
  uint32_t mlen_;
  char* msg_;

  static inline uint32_t droppedRequests_ = 0;
};

TraceStream& operator<<(TraceStream& ts, SSuppMessage& message);
