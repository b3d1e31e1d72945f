// qdgl_pipe.h: the shared pipe, a byte stream between two processes of one
// computer (core build).
//
// A ring buffer in a named shared block with two named manual-reset
// semaphores: the consumer semaphore (posted by the writer when data is
// there for the reader) and the producer semaphore (posted by the reader
// when there is room for the writer).  For a pipe named N the objects are
// N "_consumer_sema", N "_producer_sema" and N "_mem".  The pipe is at once
// an input and an output stream; messages on it end with a byte 0.  The
// block also carries an incarnation number, raised each time a creator sets
// the block up, and a flag that marks the serving side as dead.
//
// The creator (action bit 0) sets the block up and clears both semaphores,
// starting a new incarnation; a mere opener changes neither, so a post that
// is pending for the other side is never lost.
//
// Reading takes bytes as soon as they are in the ring; a reader that finds
// the ring empty waits until the writer flushes or fills the ring.  A run
// (peek_run) is a copy of the unread bytes that are in the ring at once, up
// to the next byte 0, which a run never holds; it never waits, and taking
// it (skip_run) moves the reader's index once for the whole run.  A
// writer that finds the ring full waits until the reader has emptied it.
// Each side clears its own semaphore before it tests the ring again and
// waits, so a post between the test and the wait is kept.  A writer that
// finds the ring full, or a reader that finds it empty in the middle of a
// message, first watches the other side's index for some microseconds and
// goes on at once when that moves (a sleep and its wake-up cost far more).  Waits have no
// time limit unless set_wait_check gave the pipe a check to run between
// slices of a wait.
//
// Failures:
//   - creating or opening an object: the exceptions of qdgl_sync.h and
//     qdgl_mem.h (exc_already_exists_t for a create without bit 1 over an
//     existing object; exc_does_not_exist_t when opening a missing one);
//   - a size below 30: exc_assertion_failed_t "assertion failed:
//     buffer_size > 1 + offsetof(qdgl_pipe_imp, buffer[0])";
//   - an opener whose block no creator has set up yet:
//     exc_does_not_exist_t; whose ring does not fit the size it gave:
//     exc_invalid_parameter_t; a block whose fields went bad meanwhile:
//     exc_assertion_failed_t, never a stray access;
//   - a failed semaphore wait: the system error;
//   - "assertion failed: !is_empty()" / "assertion failed: !is_full()":
//     the other side broke the protocol (two readers or two writers).
//
// Threads: one reader and one writer at a time, in any processes; nothing
// is locked.  Users that take turns on one pipe (the local RPC) hand the
// turn over themselves.
#pragma once

#if !defined(QDGL_BUILD_CORE)
#error "qdgl_pipe.h belongs to the core build (link qdgl)"
#endif

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_mem.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"

QDGL_NAMESPACE_BEGIN

// The shared block: little-endian 32-bit fields, then the ring.
struct qdgl_pipe_imp {
  uint32_t incarnation_number;  // raised by 1 by each creator
  uint32_t server_died;         // 1 once a client found the server dead
  uint32_t shared;              // 1: the block is in shared memory
  uint32_t empty_flag;          // 1 after the reader took a byte 0
  uint32_t buffer_size;         // ring size: block size - 28
  uint32_t read_index;          // written by the reader only
  uint32_t write_index;         // written by the writer only
  char buffer[1];
};
static_assert(offsetof(qdgl_pipe_imp, buffer) == 28, "pipe block layout");

class qdgl_pipe_shared : public qdgl_input_imp, public qdgl_output_imp {
 public:
  // Size of the block header before the ring.
  static constexpr unsigned header_size = offsetof(qdgl_pipe_imp, buffer);
  // A check run between slices of a wait; it throws to end the wait.
  using wait_check = void (*)(void* arg);

  // Creates (bit 0 of action; bit 1 also accepts existing objects) or opens
  // the three objects.  A creator sets the block up for size bytes (ring of
  // size - 28) with the next incarnation number and clears the semaphores.
  qdgl_pipe_shared(const qdgl_ntarray_of<char, 0>& name, qdgl_action_indicator action,
                   unsigned size);
  // Closes the block and both semaphores; never throws.
  ~qdgl_pipe_shared() override;

  // Posts the consumer semaphore when the ring holds unread bytes.
  void flush() override;
  // True after the reader took a byte 0 and nothing was written since.
  bool empty() const override;

  void mark_server_died();
  // Clears the mark again: for a server that has taken over the channel
  // after a client of the previous one found that one dead.
  void clear_server_died();
  bool is_server_dead() const;
  unsigned get_incarnation_number() const;

  // For the local RPC, which repairs a channel that a dead client left:
  // whether the ring holds unread bytes, and whether the last byte written
  // is a 0 (a message is complete).
  bool has_unread() const;
  bool last_written_is_end() const;
  // From now on every wait of this pipe lasts at most slice_ms at a time;
  // between slices check(arg) runs (and may throw).  A null check restores
  // waits without limit.
  void set_wait_check(long slice_ms, wait_check check, void* arg);

 private:
  char really_get_char() override;
  const char* really_peek_run() override;
  void really_skip_run(size_t n) override;
  void really_put_char(char c) override;
  void really_put_run(const char* s, size_t n) override;

  // Waits for s (for room, or for bytes), in slices when a check is set.
  void wait_on(qdgl_sync_sema& s, bool for_room);
  // Waits (producer) until the ring has room at write position w; returns
  // the ring's size.
  uint32_t wait_for_room(uint32_t w);
  // Clears the empty flag for a write, before the write is published.
  void mark_written();
  char take(uint32_t r, uint32_t w);

  qdgl_sync_sema_shared consumer_;
  qdgl_sync_sema_shared producer_;
  qdgl_mem_shared mem_;
  qdgl_pipe_imp* block_;
  uint32_t ring_limit_;  // the largest ring the view covers
  long slice_ms_;
  wait_check check_;
  void* check_arg_;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t seen_write_;        // the writer's index as this reader last read it
  uint32_t seen_incarnation_;  // and the incarnation it belongs to
  // The run last copied out of the ring: run_[run_at_, run_end_) are the
  // bytes from read index run_index_ on, in incarnation run_incarnation_.
  std::vector<char> run_;
  size_t run_at_ = 0;
  size_t run_end_ = 0;
  uint32_t run_index_ = 0;
  uint32_t run_incarnation_ = 0;
  bool in_message_ = false;  // the last byte this reader took was not a 0
};

// Writes a dump of the block to standard error: "pipe contents:", the
// shared flag, the ring size, both indices and the unread bytes (bytes
// outside printable ASCII as \xhh).
void trc_pipe_imp(qdgl_pipe_imp* block);

QDGL_NAMESPACE_END
