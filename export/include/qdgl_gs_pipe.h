// qdgl_gs_pipe.h: the message pipes of the core group-services wrapper.
//
// A pipe is the buffer of one peer between a server thread and the wrapper's
// dispatch thread.  Messages are text ended by one NUL.  Outgoing, the pipe
// cuts a message into provider messages of at most 2048 bytes
// (GVK_MAX_PROVIDER_MSG_LENGTH); incoming, it hands the pieces of a message
// to the reader as one character stream.
//   - qdgl_gs_proposal_pipe (proposal peer): the server's own request goes
//     out, its first piece as a new 2-phase provider message sent by the
//     writing thread (GVK_COLLIDE: wait 10 x timer base ms and send again),
//     its later pieces through extract() on the dispatch thread; the outcome
//     text (words, then the attached piece, copied) comes back through it.
//   - qdgl_gs_callback_pipe (callback peer): a request the group delivered
//     is read in place from the attached pieces (not copied; the caller keeps
//     a piece valid until the pipe has used it up); the reply leaves piece by
//     piece through extract().  The one-byte message 0xFF attached as a whole
//     is the abort message: the read that takes it throws
//     exc_unexpected_end_of_input_t ("exc_unexpected_end_of_input").
//
// Two threads use a pipe: the server thread writes and reads (through the
// peer's streams), the dispatch thread calls attach and extract.  Nothing is
// locked: two manual-reset events hand the buffer from one side to the other
// and each side touches the positions only while the other waits.  A reader
// that does not wait may take what shows at once, so a hand-over sets its
// flags before the position or the attached piece that shows it.  Waits have
// no time limit (leaving the group is the way out).
//
// Failed consistency checks are counted as internal logic warnings
// (qdgl_gs_trc.h) and the operation goes on.  gvk_send_message failing with
// anything but GVK_COLLIDE throws the client-interface error
// (exc_t::throw_qdgs_error) in the writing thread.  Event failures throw the
// system error.  Only the core build has this wrapper.
#pragma once

#include <stdint.h>

#include <atomic>

#include "gvk.h"
#include "qdgl_build.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"

QDGL_NAMESPACE_BEGIN

class qdgl_gs_pipe : public qdgl_input_imp, public qdgl_output_imp {
 public:
  // Bytes of one outgoing piece.
  static constexpr unsigned piece_bytes = GVK_MAX_PROVIDER_MSG_LENGTH;
  // Room of one buffer: a whole piece and the words an incoming outcome
  // carries before it (the longest notification header) and its end.
  static constexpr unsigned room_bytes = piece_bytes + 128;

  qdgl_gs_pipe(const qdgl_gs_pipe&) = delete;
  qdgl_gs_pipe& operator=(const qdgl_gs_pipe&) = delete;
  ~qdgl_gs_pipe() override;

  // Set when the reader has taken the end-of-message mark or extract has
  // handed out the last piece; cleared by every write and attach.
  bool empty() const override { return _empty != 0; }
  // The reader has taken everything there is now.
  virtual bool is_empty() const = 0;
  // The next outgoing piece is the first of its message.
  virtual bool is_first() const { return _is_first != 0; }
  // The last byte written (or the message attached) ended a message.
  virtual bool was_eom() const { return _was_eom != 0; }
  // An attached message did not end its message: more pieces are to come.
  virtual bool was_receiving() const { return _was_receiving != 0; }
  virtual bool has_msg() const = 0;
  // Dispatch thread: a received piece (may be null).
  virtual void attach(const gvk_provider_message_t* m) = 0;
  // Dispatch thread: the next outgoing piece (owned by the pipe, valid until
  // the next extract); waits until the writer has handed it over.
  virtual const gvk_provider_message_t* extract() = 0;
  // The current piece holds piece_bytes bytes.
  virtual bool is_full() const { return _next_byte_to_write == piece_bytes; }
  // Switches to the other buffer.
  virtual void flip();

  // Read and write positions of the current buffer (for tests).
  unsigned write_position() const { return _next_byte_to_write; }
  unsigned read_position() const { return _next_byte_to_read; }

 protected:
  qdgl_gs_pipe();

  // The last byte of the current piece is NUL (false when it is empty).
  bool ends_with_nul() const {
    const unsigned w = _next_byte_to_write;
    return w > 0 && body()[w - 1] == '\0';
  }
  char* body() const { return _message.body; }
  // Stores c as steps 2 to 4 of every write.
  void store(char c);
  // The trace texts of extract, per pipe.
  struct extract_texts {
    const char* entry;
    const char* before_wait;
    const char* after_wait;
    const char* post1;
    const char* wait1;
    const char* post2;
  };
  // The reader's wait for the other side's next hand-over (after it found
  // the pipe empty and posted the producer event): returns once the pipe
  // holds something to read.
  void wait_for_text();
  // extract, the same steps in both pipes with their own is_empty.
  const gvk_provider_message_t* extract_piece(const extract_texts& t);
  // A detail trace of the pipe.
  void trace(const char* text) const;

  qdgl_sync_sema_private _consumer_sema;
  qdgl_sync_sema_private _producer_sema;
  // The two sides test these while the other may change them (each then
  // acts only after the hand-over), so they are atomic.
  std::atomic<uint32_t> _empty{0};
  std::atomic<unsigned> _next_byte_to_write{0};
  std::atomic<unsigned> _next_byte_to_read{0};
  std::atomic<uint32_t> _is_first{1};
  std::atomic<uint32_t> _was_eom{1};
  std::atomic<uint32_t> _was_receiving{0};
  struct {
    gvk_provider_message_t gs_message;
    std::atomic<char*> body;  // flipped by either side
  } _message;

 private:
  // Trace id word of the class (0x1506 proposal, 0x1507 callback).
  virtual uint32_t trace_class() const = 0;

  char _buffers[2][room_bytes];
};

class qdgl_gs_proposal_pipe : public qdgl_gs_pipe {
 public:
  // provider_token is the proposal peer's token (read at each send).
  qdgl_gs_proposal_pipe(unsigned long timer_base_ms, int& provider_token);
  ~qdgl_gs_proposal_pipe() override;

  bool is_empty() const override { return _next_byte_to_write == _next_byte_to_read; }
  // Not supported here: one warning, false.
  bool has_msg() const override;
  void attach(const gvk_provider_message_t* m) override;
  const gvk_provider_message_t* extract() override;
  // After the end-of-message mark: sends or hands over the last piece.
  void flush() override;
  // Sends the current piece as a new proposal (writing thread).
  virtual void send_message();
  // Dispatch thread: sends the last proposal again, once the group has
  // refused it with a delayed GVK_COLLIDE (it never began, so its first
  // piece is still as it was sent).  The client library's code.
  int32_t send_again();
  // How long to wait after a collision before proposing again (ms).
  unsigned long collision_wait_ms() const;

 private:
  void really_put_char(char c) override;
  char really_get_char() override;
  uint32_t trace_class() const override { return 0x15060000u; }

  unsigned long _timer_base;
  int& _provider_token;
  // The writer's own: the current text's first piece went out and the rest
  // leaves by extract (set by that send, cleared by the text's flush).
  bool _handing_pieces = false;
};

class qdgl_gs_callback_pipe : public qdgl_gs_pipe {
 public:
  qdgl_gs_callback_pipe();
  ~qdgl_gs_callback_pipe() override;

  bool is_empty() const override;
  bool has_msg() const override {
    const gvk_provider_message_t* m = _in_message;
    return m != nullptr && m->gs_length != 0;
  }
  void attach(const gvk_provider_message_t* m) override;
  const gvk_provider_message_t* extract() override;
  void flush() override;
  // Dispatch thread, after attaching the abort message: waits until the
  // reader has taken it (the reader detaches it before it posts; a post
  // left from before the attach is not taken for it).
  void wait_taken() {
    for (;;) {
      _producer_sema.wait();
      if (_in_message.load() == nullptr) return;
      _producer_sema.reset();
      if (_in_message.load() == nullptr) return;
    }
  }

 private:
  void really_put_char(char c) override;
  char really_get_char() override;
  uint32_t trace_class() const override { return 0x15070000u; }
  // Detaches the piece, then both positions 0 (in that order: the pipe
  // reads as empty only once all is done).
  void restart();
  unsigned attached_length() const {
    const gvk_provider_message_t* m = _in_message;
    return m != nullptr && m->gs_length > 0 ? static_cast<unsigned>(m->gs_length) : 0;
  }

  std::atomic<const gvk_provider_message_t*> _in_message{nullptr};
};

QDGL_NAMESPACE_END
