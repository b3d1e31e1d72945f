// SSuppThread: the reader and writer of one connected client.  The client's
// SSupplicant creates it with the accepted session and deletes it when the
// client goes.
//
// Its reader thread reads the client's blocks, one at a time, into a ring of
// three input slots and posts the dispatcher once per block; on the main
// thread HandleInput checks the block and turns a request into an
// SSuppMessage job, then frees the slot.  A fourth block waits in the
// session until a slot is free, so the main thread is never more than three
// blocks behind one client and each client's requests run in the order
// sent.  The reader thread only blocks (slot semaphore, read) and posts.
//
// A block shorter than its 4-byte header or longer than 4 + 65535 bytes is
// dropped with a TRACE_ERROR line and counted (the client stays connected);
// a type outside 1-12 likewise.  A closed session, or a read that fails
// otherwise, ends the reader: its last slot reports the client closed, and
// HandleInput has the supplicant queue its one failure job.  A block begun
// and not completed within kMessageCompleteMs fails the client the same way
// (a client cannot hold its reader, and a slot, with half a message).
//
// Notices never block the main thread.  SendMessage writes a notice at once
// when nothing is queued and the session can take it whole; otherwise the
// notice (or what is left of it) goes to the client's notice queue, which
// the writer thread writes in order as the session takes it.  The queue is
// full at kNoticeQueueBytes: a client whose queue stays full for
// kNoticeQueueSeconds, or whose next notice would take it past
// kNoticeQueueHardBytes, is dropped as a failed client (SSupplicant::Drop):
// its session is closed and its members leave by failure, as a dead
// client's do.  Notices are never left out of a queue that is kept, so a
// client that is not dropped sees every one, in order.
//
//   queue state   event                        to        by
//   ----------    --------------------------   -------   -----------------
//   empty         notice, session has room     empty     SendMessage
//   empty/short   notice, session full         short     SendMessage
//   short         reaches kNoticeQueueBytes    full      SendMessage (watch)
//   full          writer drains below bound    short     WriteLoop
//   full          kNoticeQueueSeconds pass     dropped   SSupplicant::Watch
//   any           past kNoticeQueueHardBytes   dropped   SendMessage
//   any           write fails                  failed    WriteLoop (queue freed)
//
// Threads: constructor, destructor, HandleInput, GetInput, SendMessage,
// QueueFullSince and the printers on the main thread; the reader thread
// touches only its own slot and writeIndex, the writer thread only the queue
// (under its lock).  The destructor shuts the session down, joins both
// threads and then deletes the session, so no thread uses a freed session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "DispatchControl.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "kgs_msg_hdr.h"
#include "qdpl.h"
#include "qdpl_session.h"

class SSupplicant;
class SSuppNotice;

// One block as the reader thread left it for the main thread.
struct SSuppInputSlot {
  kgs_msg_hdr header{0, 0};        // type = first word, length = block length - 4
  qdpl_inmsg inMessage = nullptr;  // null when closed or dropped already
  const uint8_t* data = nullptr;   // the block: 4 header bytes, then the body
  uint32_t blockLength = 0;
  Boolean peerClosed = FALSE;  // the session ended: the client is gone
  Boolean cutShort = FALSE;    // a block begun and not completed in time
};

class SSuppThread : public KgsDescriptor, public SuppCounted<SSuppThread> {
 public:
  static constexpr int kSlots = 3;
  // Largest block a client may send: the header and a 16-bit body.
  static constexpr uint32_t kMaxBlock = 4 + kKgsMaxBody;
  // Reader stack: what the frame's other threads get (trace formatting
  // takes 64 KB of it).
  static constexpr int kStackSize = 0x40000;
  // The writer thread only writes.
  static constexpr int kWriterStackSize = 0x10000;
  // A block begun must be whole within this time.
  static constexpr int kMessageCompleteMs = 5000;
  // The notice queue is full from this many bytes on ...
  static constexpr uint32_t kNoticeQueueBytes = 1024 * 1024;
  // ... and its client is dropped when it stays full this long ...
  static constexpr uint32_t kNoticeQueueSeconds = 10;
  // ... or at once when a notice would take it past this.
  static constexpr uint32_t kNoticeQueueHardBytes = 2 * kNoticeQueueBytes;

  // Takes ownership of session.  Starts the reader thread unless the
  // dispatcher had no free slot for this descriptor (SlotIndex() -1): the
  // session is then shut down and nothing is read.
  SSuppThread(qdpl_session session, SSupplicant* supplicant);
  ~SSuppThread() override;

  // Main thread, once per post: acts on the slot at readIndex and frees it.
  void HandleInput() override;
  // The slot the main thread takes next.
  SSuppInputSlot* GetInput();
  // Sends the notice to the client as one block: the notice type as a
  // u32, then its body; at once when the session can take it, else through
  // the notice queue (see above).  Always 0; a failed write is only traced
  // (the reader notices the closed session).  The notice stays the
  // caller's.
  int SendMessage(SSuppNotice* notice);
  // The dispatcher second at which the queue became full, -1 when it is
  // not full.
  int64_t QueueFullSince();
  // Bytes in the notice queue.
  uint32_t QueuedBytes();
  // Closes the session at once (both threads end; the client sees it
  // closed).  The reader posts the close.
  void Shutdown();

  void WriteData(TraceStream& ts) override;
  void WriteData(TraceStream& ts, TraceLevel level) override;

  SSupplicant* Supplicant() const { return supplicant_; }
  qdpl_session Session() const { return session_; }

  // Blocks dropped by HandleInput since the process started (short, long
  // or of an unknown type).
  static uint32_t DroppedBlocks() { return droppedBlocks_; }

 private:
  struct ThreadArg {
    SSuppThread* descriptor;
    int32_t value;
  };
  // A notice, or what is left of it, waiting for the writer thread.
  struct QueuedNotice {
    qdpl_outmsg out;
    int offset;         // bytes of its block already written
    uint32_t left;      // bytes still to write
  };
  static void ReaderEntry(void* arg);
  static void WriterEntry(void* arg);
  void ReadLoop();
  void WriteLoop();
  void DropBlock(SSuppInputSlot* slot);
  void FreeQueue();  // under queueLock_

  SSupplicant* supplicant_;
  qdpl_thread threadId_ = nullptr;
  qdpl_sem freeSlots_ = nullptr;
  uint16_t writeIndex_ = 0;
  uint16_t readIndex_ = 0;
  SSuppInputSlot slots_[kSlots];
  ThreadArg threadArg_{nullptr, 0};
  qdpl_session session_;
  std::atomic<bool> stopping_{false};
  Boolean filled_[kSlots] = {FALSE, FALSE, FALSE};

  // The notice queue, shared with the writer thread under queueLock_.
  qdpl_thread writerId_ = nullptr;
  ThreadArg writerArg_{nullptr, 0};
  std::mutex queueLock_;
  std::condition_variable queueReady_;
  std::deque<QueuedNotice> queue_;
  uint32_t queuedBytes_ = 0;
  int64_t fullSince_ = -1;
  bool writing_ = false;           // the writer thread is in a write
  qdpl_rc writeFailed_ = QDPL_RC_OK;  // the writer's failed write, not yet traced

  static inline uint32_t droppedBlocks_ = 0;
};

TraceStream& operator<<(TraceStream& ts, SSuppThread& reader);
