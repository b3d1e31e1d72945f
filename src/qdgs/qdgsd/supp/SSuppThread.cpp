/*
 * Moves blocks between one client's session and the main thread, with a thread of its own for each
 * direction. Inbound, ReadLoop fills ring slots and posts the dispatcher, and HandleInput empties
 * them in the same order; the semaphore freeSlots_ counts the slots the reader may still fill.
 * Outbound, SendMessage writes directly while nothing waits and otherwise hands the notice to
 * WriteLoop through a queue guarded by queueLock_. Both loops watch stopping_, which the
 * destructor sets before it shuts the session down, joins the threads and frees what they used.
 */
#include "SSuppThread.h"

#include <cstring>

#include "DelayedJob.h"
#include "SSuppMessage.h"
#include "SSuppNotice.h"
#include "SSupplicant.h"
#include "qdlg.h"

namespace {

// Shared by the qdlg_log_write calls below; the text after it tells the failed calls apart.
constexpr unsigned long kMsgAssertion = 0x03380106;

}  // namespace

// Leaves the object destructible on each path: a thread that was not started has a null id, which
// the destructor takes as nothing to join. The session is kept even after a failed start and is
// deleted in the destructor.
SSuppThread::SSuppThread(qdpl_session session, SSupplicant* supplicant)
    : supplicant_(supplicant), session_(session) {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::SSuppThread");
  qdpl_rc rc = qdpl_sem_private_new(&freeSlots_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_sem_private_new(&sem_token) returned 0x%lx.\n",
                   rc);
    freeSlots_ = nullptr;
  }
  // One token per empty slot, so the reader can fill three slots before it has to wait for
  // HandleInput.
  for (int i = 0; i < kSlots && freeSlots_ != nullptr; ++i) {
    rc = qdpl_sem_private_post(freeSlots_);
    if (rc != QDPL_RC_OK)
      qdlg_log_write(kMsgAssertion,
                     "QDGS Daemon:  assertion:  qdpl_sem_private_post(sem_token) returned 0x%lx.\n",
                     rc);
  }
  // The arguments are members, not locals, because the new threads may read them after this
  // constructor has returned.
  threadArg_ = ThreadArg{this, 0};
  if (SlotIndex() < 0 || freeSlots_ == nullptr) {
    // Not served by the dispatcher (or no ring): reading would only fill
    // slots nobody takes.  The client sees its session closed.
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Client reader not started, no dispatcher slot or no slot semaphore." << endl;
    // Returning here leaves writerId_ null as well, so SendMessage will not queue anything for
    // this client.
    qdpl_session_shutdown(session_);
    return;
  }
  writerArg_ = ThreadArg{this, 1};
  // The reader is tried only once the writer runs, and rc carries the failure of either to the
  // check below. If just the reader fails, the writer stays up, waiting, until the destructor
  // joins it.
  rc = qdpl_thread_new(&writerId_, kWriterStackSize, &writerArg_, &SSuppThread::WriterEntry);
  if (rc != QDPL_RC_OK)
    writerId_ = nullptr;
  else
    rc = qdpl_thread_new(&threadId_, kStackSize, &threadArg_, &SSuppThread::ReaderEntry);
  if (rc != QDPL_RC_OK) {
    threadId_ = nullptr;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to create thread! - qdpl_rc is " << rc << endl;
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_thread_new ( .... ) returned 0x%lx.\n", rc);
    qdpl_session_shutdown(session_);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Created thread! - id is "
               << static_cast<const void*>(threadId_) << endl;
}

SSuppThread::~SSuppThread() {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::~SSuppThread");
  if (writerId_ != nullptr) {
    // The shut-down session ends a write in progress; the flag ends the wait.
    {
      // The flag is set under the lock so that it cannot change between the writer's test of its
      // wait condition and its going to sleep. Otherwise the notify below could come too early and
      // the join would wait forever.
      std::lock_guard<std::mutex> hold(queueLock_);
      stopping_.store(true);
    }
    qdpl_session_shutdown(session_);
    queueReady_.notify_all();
    qdpl_rc rc = qdpl_thread_join(writerId_);
    if (rc != QDPL_RC_OK)
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " deleting thread id "
                   << static_cast<const void*>(writerId_) << endl;
    writerId_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    FreeQueue();
  }
  if (threadId_ != nullptr) {
    // Wake the reader wherever it blocks (read or slot wait), then wait for
    // it: the session and the slots are freed below.
    stopping_.store(true);
    qdpl_session_shutdown(session_);
    // Shutting the session down ends a read, but not a wait for a slot when all three are full.
    // The extra token ends that wait, and ReadLoop tests stopping_ before it touches a slot, so
    // the token does not cause a full slot to be overwritten.
    if (freeSlots_ != nullptr) qdpl_sem_private_post(freeSlots_);
    qdpl_rc rc = qdpl_thread_join(threadId_);
    if (rc != QDPL_RC_OK)
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " deleting thread id "
                   << static_cast<const void*>(threadId_) << endl;
    threadId_ = nullptr;
  }
  // Blocks read but never handled (the client went while the main thread
  // was behind).
  for (int i = 0; i < kSlots; ++i) {
    // The reader has been joined, so filled_ and slots_ can be read here without a lock. Closed
    // and refused blocks have a null inMessage and need no delete.
    if (filled_[i] && slots_[i].inMessage != nullptr) qdpl_inmsg_delete(slots_[i].inMessage);
    slots_[i].inMessage = nullptr;
  }
  if (freeSlots_ != nullptr) {
    qdpl_rc rc = qdpl_sem_private_delete(freeSlots_);
    if (rc != QDPL_RC_OK)
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " freeing counting sem "
                   << static_cast<const void*>(freeSlots_) << endl;
  }
  qdpl_rc rc = qdpl_session_delete(session_);
  if (rc != QDPL_RC_OK)
    gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " freeing session "
                 << static_cast<const void*>(session_) << endl;
}

void SSuppThread::ReaderEntry(void* arg) { static_cast<ThreadArg*>(arg)->descriptor->ReadLoop(); }

void SSuppThread::WriterEntry(void* arg) { static_cast<ThreadArg*>(arg)->descriptor->WriteLoop(); }

// The caller holds queueLock_. Resetting the byte count and fullSince_ together with the queue
// keeps the three in step, so an emptied queue is not taken for a full one.
void SSuppThread::FreeQueue() {
  for (QueuedNotice& q : queue_) qdpl_outmsg_delete(q.out);
  queue_.clear();
  queuedBytes_ = 0;
  fullSince_ = -1;
}

// Holds queueLock_ except during the write itself, so SendMessage can add notices while the
// session is slow. Only this thread pops entries while it runs, so the front entry is still the
// same one after the lock is taken again.
void SSuppThread::WriteLoop() {
  std::unique_lock<std::mutex> hold(queueLock_);
  for (;;) {
    queueReady_.wait(hold, [this] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) return;
    QueuedNotice& front = queue_.front();
    qdpl_outmsg out = front.out;
    // The write resumes where SendMessage's direct attempt stopped, so the client gets the rest of
    // a partly sent block and no byte twice.
    int offset = front.offset;
    writing_ = true;
    hold.unlock();
    qdpl_rc rc = qdpl_write_partial(out, &offset, -1);
    hold.lock();
    writing_ = false;
    // The entry's bytes count against the bound until its write has returned. For example, with
    // 1048612 bytes queued and 72 left in the front entry, the count falls to 1048540, below the
    // bound of 1048576, and fullSince_ is cleared.
    queuedBytes_ -= queue_.front().left;
    queue_.pop_front();
    qdpl_outmsg_delete(out);
    if (rc != QDPL_RC_OK) {
      // The session is gone or unusable: nothing more can reach the client.
      // The main thread traces it; the reader reports the close.
      writeFailed_ = rc;
      // The entry just written has already been popped and deleted, so this frees only those
      // behind it. The loop then goes back to waiting; the thread ends when stopping_ is set.
      FreeQueue();
    } else if (queuedBytes_ < kNoticeQueueBytes) {
      fullSince_ = -1;
    }
  }
}

// Takes the lock because the writer thread may clear the value at the same time.
int64_t SSuppThread::QueueFullSince() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return fullSince_;
}

uint32_t SSuppThread::QueuedBytes() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return queuedBytes_;
}

// Leaves stopping_ unset, unlike the destructor, so the reader still hands its closed slot to the
// main thread and HandleInput learns that the client is gone.
void SSuppThread::Shutdown() { qdpl_session_shutdown(session_); }

// Each pass takes one token, fills the slot at writeIndex_ and posts once, which matches one
// HandleInput call per slot. A pass that ends the session posts too, then leaves the loop.
void SSuppThread::ReadLoop() {
  for (;;) {
    qdpl_rc rc = qdpl_sem_private_wait(freeSlots_);
    if (stopping_.load()) return;
    SSuppInputSlot& slot = slots_[writeIndex_];
    // Clears what the previous block left, so an old flag, length or pointer cannot be read as
    // part of this one.
    slot = SSuppInputSlot{};
    bool ended = false;
    if (rc != QDPL_RC_OK) {
      qdlg_log_write(
          kMsgAssertion,
          "QDGS Daemon:  assertion:  qdpl_sem_private_wait ( sem_token ) returned 0x%lx, "
          "sem_token is %lx.\n",
          rc, reinterpret_cast<unsigned long>(freeSlots_));
      slot.peerClosed = TRUE;  // without its ring the reader cannot go on
      ended = true;
    } else {
      void* data = nullptr;
      int dataLength = 0;
      int blockLength = 0;
      qdpl_inmsg in = nullptr;
      rc = qdpl_read_bounded_block(&in, session_, &data, &dataLength, &blockLength,
                                   kMessageCompleteMs);
      // Tested before rc, because a read ended by the destructor must not be posted as a client
      // close for an object that is going away.
      if (stopping_.load()) {
        if (in != nullptr) qdpl_inmsg_delete(in);
        return;
      }
      if (rc == QDPL_RC_CLOSED) {
        slot.peerClosed = TRUE;
        ended = true;
      } else if (rc == QDPL_RC_TIMEOUT) {
        slot.peerClosed = TRUE;  // half a block: the client has failed
        slot.cutShort = TRUE;
        ended = true;
      } else if (rc != QDPL_RC_OK) {
        qdlg_log_write(kMsgAssertion,
                       "QDGS Daemon:  assertion:  qdpl_read_block ( .... ) returned 0x%lx.\n", rc);
        slot.peerClosed = TRUE;  // a session that cannot be read fails the client
        ended = true;
      } else {
        slot.blockLength = static_cast<uint32_t>(blockLength);
        // The largest accepted block is 65539 bytes, whose body length of 65535 just fits the
        // 16-bit header.length. A block shorter than 4 bytes passes here with a wrapped length (3
        // gives 65535), which is why HandleInput tests blockLength before it uses the header.
        if (slot.blockLength > kMaxBlock) {
          // Refused: free it now, only its length goes to the main thread.
          qdpl_inmsg_delete(in);
        } else {
          slot.inMessage = in;
          slot.data = static_cast<const uint8_t*>(data);
          if (slot.blockLength >= 2)
            slot.header.type = static_cast<uint16_t>(slot.data[0] | (slot.data[1] << 8));
          slot.header.length = static_cast<uint16_t>(slot.blockLength - 4);
        }
      }
    }
    // The slot must be complete before the post, since the main thread may handle it at once.
    filled_[writeIndex_] = TRUE;
    gDispatchControl->Post(this);
    if (ended) return;  // the main thread takes the closed slot
    writeIndex_ = static_cast<uint16_t>((writeIndex_ + 1) % kSlots);
  }
}

// Does not advance readIndex_; HandleInput does that when it has finished with the slot.
SSuppInputSlot* SSuppThread::GetInput() {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::GetInput()");
  return &slots_[readIndex_];
}

// Counts the block first, so droppedBlocks_ includes those for which Diagnose returns false and
// the trace lines are left out.
void SSuppThread::DropBlock(SSuppInputSlot* slot) {
  ++droppedBlocks_;
  if (supplicant_ != nullptr && !supplicant_->Diagnose(slot->blockLength < 4
                                                           ? "Got supplicant block shorter"
                                                           : "Got supplicant block too long",
                                                       static_cast<long>(slot->blockLength)))
    return;
  if (slot->blockLength < 4)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Got supplicant block shorter than its header: length[" << slot->blockLength
                 << "]" << endl;
  else
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got supplicant block too long: length["
                 << slot->blockLength << "] max[" << kMaxBlock << "]" << endl;
  if (supplicant_ != nullptr) supplicant_->WriteData(gTraceStream, TRACE_FYI);
}

void SSuppThread::HandleInput() {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::HandleInput");
  SSuppInputSlot* slot = GetInput();
  // Tested before peerClosed because ReadLoop sets both flags for a block that timed out, and the
  // supplicant is then to be dropped with the specific reason.
  if (slot->cutShort) {
    if (supplicant_ != nullptr)
      supplicant_->Drop("a block it began did not come whole within its time limit");
  } else if (slot->peerClosed) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Supplicant died!" << endl;
    if (supplicant_ != nullptr) supplicant_->ConnectionFailed();
  } else if (slot->blockLength < 4 || slot->blockLength > kMaxBlock) {
    DropBlock(slot);
  } else {
    auto* hdr = new kgs_msg_hdr(slot->header);
    if (SSuppMessage::ValidType(hdr->type)) {
      uint32_t length = hdr->length;
      // The body is copied because slot->data points into inMessage, which is deleted below. A
      // request without a body still gets a one-byte buffer.
      char* body = new char[length > 0 ? length : 1];
      if (length > 0) std::memcpy(body, slot->data + 4, length);
      new SSuppMessage(hdr, length, body, supplicant_, 0, 0, 0);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Read complete supplicant message" << endl;
    } else {
      ++droppedBlocks_;
      if (supplicant_ == nullptr ||
          supplicant_->Diagnose("Got invalid message header", hdr->type, hdr->length)) {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got invalid message header: type["
                     << hdr->type << "] length[" << hdr->length << "]" << endl;
        if (supplicant_ != nullptr) supplicant_->WriteData(gTraceStream, TRACE_FYI);
      }
      // The job was given the header only in the branch above, so here it is still ours to delete.
      delete hdr;
    }
  }
  if (slot->inMessage != nullptr) {
    qdpl_rc rc = qdpl_inmsg_delete(slot->inMessage);
    if (rc != QDPL_RC_OK)
      qdlg_log_write(kMsgAssertion,
                     "QDGS Daemon:  assertion:  qdpl_inmsg_delete ( .... ) returned 0x%lx.\n", rc);
    slot->inMessage = nullptr;
  }
  filled_[readIndex_] = FALSE;
  readIndex_ = static_cast<uint16_t>((readIndex_ + 1) % kSlots);
  // Comes last because the token lets the reader refill a slot at once. When all three were full,
  // writeIndex_ equals the old readIndex_, so the next block goes into the very slot just handled.
  qdpl_rc rc = qdpl_sem_private_post(freeSlots_);
  if (rc != QDPL_RC_OK)
    qdlg_log_write(
        kMsgAssertion,
        "QDGS Daemon:  assertion:  qdpl_sem_private_post ( sem_token ) returned 0x%lx.\n", rc);
}

// Builds the block, tries it on the session without waiting, and queues whatever was not taken.
// Whoever holds out at the end owns it: the queue if the notice was added, otherwise this method,
// which deletes it.
int SSuppThread::SendMessage(SSuppNotice* notice) {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::SendMessage(SSuppNotice *notice)");
  uint32_t length = notice->BodyLength();
  const uint8_t* message = notice->Message();
  const uint8_t* body = notice->Body();
  if (message == nullptr) length = 0;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "SSuppThread::SendMessage session["
                 << static_cast<const void*>(session_) << "] length[" << length << "] addr[";
    // The body as text: printable bytes only, never past its length.
    for (uint32_t i = 0; body != nullptr && i < length && i < 256; ++i) {
      unsigned char c = static_cast<unsigned char>(body[i]);
      gTraceStream << static_cast<char>(c >= 0x20 && c < 0x7F ? c : '.');
    }
    gTraceStream << "]" << endl;
  }
  qdpl_outmsg out = nullptr;
  void* data = nullptr;
  qdpl_rc rc = qdpl_outmsg_new(&out, session_, static_cast<int>(length + 4), &data);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_outmsg_new ( .... ) returned 0x%lx.\n", rc);
    return 0;
  }
  auto* block = static_cast<uint8_t*>(data);
  // The header's type word (the client's numbering), zero-extended.
  uint32_t type = message != nullptr ? static_cast<uint32_t>(message[0] | (message[1] << 8))
                                     : static_cast<uint32_t>(notice->NoticeType());
  // Low byte first, whatever the host's byte order: message bytes 05 01 give type 0x0105 and go
  // out as 05 01 00 00.
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(type >> (8 * i));
  if (length > 0 && body != nullptr) std::memcpy(block + 4, body, length);
  qdpl_outmsg_set_length(out, static_cast<int>(length + 4));
  const uint32_t blockBytes = length + 4 + 8;  // with the session's frame header
  bool nowFull = false;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    int offset = 0;
    // A failure left by WriteLoop is reported once and then cleared. The current notice is not
    // sent; it is deleted below.
    if (writeFailed_ != QDPL_RC_OK) {
      rc = writeFailed_;  // the writer thread's failure, traced here
      writeFailed_ = QDPL_RC_OK;
    } else if (queue_.empty() && !writing_) {
      rc = qdpl_write_partial(out, &offset, 0);
    } else {
      // Not a real timeout: the notice must wait behind those already queued to keep the order, so
      // it takes the same path as one the session had no room for, with offset 0.
      rc = QDPL_RC_TIMEOUT;
    }
    if (rc == QDPL_RC_TIMEOUT) {
      // A 100-byte body makes 112 bytes; if the session took 40 of them, 72 are left to queue.
      const uint32_t left = blockBytes - static_cast<uint32_t>(offset);
      // Without a writer thread nothing would ever drain the queue, so that case counts as
      // overflow too. The client must then be dropped, as part of the block may already have gone
      // out.
      if (queuedBytes_ + left > kNoticeQueueHardBytes || writerId_ == nullptr) {
        overflow = true;
      } else {
        queue_.push_back(QueuedNotice{out, offset, left});
        out = nullptr;
        queuedBytes_ += left;
        // Testing fullSince_ keeps the time at which the queue first became full; later notices
        // neither restart the clock nor report it again. With 1048500 bytes queued, 112 more reach
        // the bound.
        if (queuedBytes_ >= kNoticeQueueBytes && fullSince_ < 0) {
          fullSince_ = static_cast<int64_t>(currentTime.seconds);
          nowFull = true;
        }
      }
      // Having to queue is not an error, so the trace below is skipped.
      rc = QDPL_RC_OK;
    }
  }
  if (out != nullptr) qdpl_outmsg_delete(out);
  // Also called when nothing was queued; the writer then tests its condition again and goes on
  // waiting.
  queueReady_.notify_one();
  if (rc != QDPL_RC_OK)
    gTraceStream << TRACE_LOCATION << "SendMessage failed with rc " << rc << endl;
  // Both calls are made after queueLock_ is released. The mutex is not recursive, so a supplicant
  // that asked for QueueFullSince or QueuedBytes from inside them would otherwise deadlock.
  if (overflow && supplicant_ != nullptr)
    supplicant_->Drop("its notice queue would grow past its bound");
  else if (nowFull && supplicant_ != nullptr)
    supplicant_->NoticeQueueFull();
  return 0;
}

void SSuppThread::WriteData(TraceStream& ts) {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::WriteData(TraceStream& ts)");
  ts << "SSuppThread";
}

// Sets the level first, then leaves the text to the one-argument form.
void SSuppThread::WriteData(TraceStream& ts, TraceLevel level) {
  FunctionTrace ft(TRACE_BLOCK, "SSuppThread::WriteData(TraceStream& ts,");
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

// Writes at the level the stream already has.
TraceStream& operator<<(TraceStream& ts, SSuppThread& reader) {
  reader.WriteData(ts);
  return ts;
}
