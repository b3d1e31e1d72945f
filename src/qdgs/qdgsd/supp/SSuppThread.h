// SSuppThread: the reader of one connected client.  The client's SSupplicant
// creates it with the accepted session and deletes it when the client goes.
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
// HandleInput has the supplicant queue its one failure job.
//
// Threads: constructor, destructor, HandleInput, GetInput, SendMessage and
// the printers on the main thread; the reader thread touches only its own
// slot and writeIndex.  The destructor shuts the session down, joins the
// reader thread and then deletes the session, so no thread reads a freed
// session.
#pragma once

#include <atomic>
#include <cstdint>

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
};

class SSuppThread : public KgsDescriptor, public SuppCounted<SSuppThread> {
 public:
  static constexpr int kSlots = 3;
  // Largest block a client may send: the header and a 16-bit body.
  static constexpr uint32_t kMaxBlock = 4 + kKgsMaxBody;
  // Reader stack: what the frame's other threads get (trace formatting
  // takes 64 KB of it).
  static constexpr int kStackSize = 0x40000;

  // Takes ownership of session.  Starts the reader thread unless the
  // dispatcher had no free slot for this descriptor (SlotIndex() -1): the
  // session is then shut down and nothing is read.
  SSuppThread(qdpl_session session, SSupplicant* supplicant);
  ~SSuppThread() override;

  // Main thread, once per post: acts on the slot at readIndex and frees it.
  void HandleInput() override;
  // The slot the main thread takes next.
  SSuppInputSlot* GetInput();
  // Writes the notice to the client as one block: the notice type as a
  // u32, then its body.  Always 0; a failed write is only traced (the
  // reader notices the closed session).  The notice stays the caller's.
  int SendMessage(SSuppNotice* notice);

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
  static void ReaderEntry(void* arg);
  void ReadLoop();
  void DropBlock(SSuppInputSlot* slot);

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

  static inline uint32_t droppedBlocks_ = 0;
};

TraceStream& operator<<(TraceStream& ts, SSuppThread& reader);
