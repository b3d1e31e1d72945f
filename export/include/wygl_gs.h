// wygl_gs.h: the message stream and the request, reply and amend streams of
// the compatibility group-services wrapper (library wygl_gs).
//
// A request is text (values in the general library's text form) ended by
// one NUL.  It travels to every member of the group in pieces of at most
// 2048 bytes: the first piece is the provider message of an n-phase
// proposal, every further piece, and every reply, rides on a vote of its
// sender.  qdgl_gs is the message stream of the process's one peer
// (wygl_gs_peer.h): it proposes texts, hands out the outgoing pieces and
// collects the pieces received.  The host writes a request into a
// qdgl_gs_peer_request and calls end_of_request(); the vote function reads
// a request and writes its reply through a qdgl_gs_peer_reply.
//
// Threads: requests run on host threads, one at a time per process (the
// peer's lock); replies, vote(), extract() and copy() run on the peer's
// dispatch thread only.  send() runs under the stream's lock, which the
// dispatch thread holds from the first phase of every protocol to its end.
//
// Failures: send() throws exc_unmapped_t code 16 (GVK_COLLIDE) when the
// proposal cannot be made now, with the client library's code when the
// proposal is refused; end_of_request() turns every failure into
// exc_fatal_t ("exc_fatal"), the loss of the daemon's session while it
// waits included; reading past the end of a text throws
// exc_end_of_input_t (or gives NUL once throwing is off); allocation failure
// throws exc_not_enough_memory_t.
//
// Only the compatibility build has this wrapper.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "gvk.h"
#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_gs_trc.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdgl_value.h"

#if !defined(QDGL_BUILD_COMPAT)
#error "wygl_gs is the compatibility build's wrapper: link wygl_gs (which links wygl)"
#endif

QDGL_NAMESPACE_BEGIN

class qdgl_gs_peer;

// The reply stream's log argument; it has no effect.
enum qdgl_gs_log_mode { QDGL_GS_LOG_NONE = 0, QDGL_GS_LOG_ALL = 1 };

// The wrapper's failure of a request exchange: code 0x20000004.
class exc_fatal_t : public exc_runtime_t {
 public:
  exc_fatal_t(const char* file, int line, const char* text = "exc_fatal")
      : exc_runtime_t(file, line, text, 0x20000004u) {}
};

template <class T>
class qdgl_gs_local_array_of;

// A byte buffer {pointer, length}, not copyable.
template <>
class qdgl_gs_local_array_of<char> : qdgl_ban_copy_and_assignment {
 public:
  // size bytes of 0; 0 gives no buffer.
  explicit qdgl_gs_local_array_of(unsigned size = 0);
  ~qdgl_gs_local_array_of();
  // A copy of n bytes (no buffer when n is 0).
  void assign(const char* data, unsigned n);
  // Nothing when data is null or n is 0; else the old bytes then the n.
  void append(const char* data, unsigned n);
  // n bytes longer (0 filled); nothing when n is 0.
  void enlarge(unsigned n);
  unsigned capacity() const { return length_; }
  operator char*() const { return data_; }

 private:
  void replace(unsigned length, const char* a, unsigned na, const char* b, unsigned nb);
  char* data_;
  unsigned length_;
};

// The received text of a stream: pieces replace or extend it.
class qdgl_gs_input_buffer_mixin : qdgl_ban_copy_and_assignment {
 public:
  explicit qdgl_gs_input_buffer_mixin(unsigned size = 2048);
  virtual ~qdgl_gs_input_buffer_mixin();

  // Called once when a read finds nothing left.
  virtual void fill_buffer() = 0;
  // The next byte (0..255), or -1 when nothing is left after fill_buffer.
  int get_buffered_char();
  // Appending: adds m's bytes and makes the whole text readable again.
  // Otherwise: the text becomes m's bytes, or one NUL when m is absent or
  // empty.  Never fails but for memory.
  void copy(const gvk_provider_message_t* m);
  // Whether the next copy appends.
  void set_appending(bool on) { _appending = on; }
  bool get_appending() const { return _appending; }
  // The text from its start to its end.
  std::string get_input_buffer() const;

 protected:
  // Makes bytes the whole text, unread.
  void load_input(const char* bytes, unsigned n);
  // The unread bytes.
  const char* unread(unsigned& size) const;

 private:
  bool _appending;
  qdgl_gs_local_array_of<char> _buffer;
  unsigned _read;  // offsets into _buffer
  unsigned _end;
};

// The outgoing text of a stream and the pieces already taken from it.
class qdgl_gs_output_buffer_mixin : qdgl_ban_copy_and_assignment {
 public:
  explicit qdgl_gs_output_buffer_mixin(unsigned size);
  virtual ~qdgl_gs_output_buffer_mixin();

  virtual void really_flush_buffer(const char* data, unsigned size) = 0;
  // Stores c; a full buffer first grows by 2048 bytes (and the pieces are
  // taken from the start again).
  void put_buffered_char(char c);
  // really_flush_buffer of the whole text when there is one.
  void flush_buffer();
  std::string get_output_buffer() const;
  const char* get_buffer_ptr() const { return _buffer + _write; }
  const char* get_buffer_end() const { return _buffer + _buffer.capacity(); }
  const char* get_packet_ptr() const { return _buffer + _packet; }

 protected:
  // The text becomes a copy of n bytes, nothing of it taken yet.
  void load_output(const char* text, unsigned n);
  // The next piece of at most 2048 bytes (length 0 when all is taken).
  gvk_provider_message_t take_piece();
  // Marks n bytes as taken.
  void skip_piece(unsigned n) { _packet += n; }
  const char* output_start() const { return _buffer; }
  unsigned output_size() const { return _write; }

 private:
  qdgl_gs_local_array_of<char> _buffer;
  unsigned _write;
  unsigned _packet;
};

// The message stream of the peer.
class qdgl_gs : public qdgl_input_imp,
                public qdgl_gs_input_buffer_mixin,
                public qdgl_output_imp,
                public qdgl_gs_output_buffer_mixin {
 public:
  enum state { JOINING = 0, IDLE = 1, SENDING = 2, VOTING = 3 };
  enum stage { OPEN = 0, HELD = 1 };

  qdgl_gs(unsigned long timer_base_ms, gvk_provider_t& id, int token);
  ~qdgl_gs() override;

  // Proposes size bytes of text (requesting thread).  The stream's lock is
  // free again when it returns or throws.  Throws code 16 when held or
  // while a protocol runs (after it ended), the client's code on refusal,
  // code 3 (GVK_NOT_INITIALIZED) once the stream is closed.
  void send(const char* text, unsigned size);
  // Proposes the one-phase expel of the providers listed (requesting
  // thread), under the same rules and lock as send.
  void expel(const std::vector<int32_t>& providers);
  // The vote time limit of every proposal in seconds; 0 leaves the
  // wrapper's own (QDGL_GS_VOTING_PHASE_TIME_LIMIT timer bases).
  void set_time_limit(uint16_t seconds) { _time_limit.store(seconds); }
  uint16_t get_time_limit() const;
  // Asked by every send before its proposal goes (not by an expel): true
  // holds the proposal back, thrown as code 16 like a protocol running,
  // so that the requester first expels the members a protocol just ended
  // without (set once, before the first send).
  void set_send_gate(std::function<bool()> gate) { _send_gate = std::move(gate); }
  // The session with the daemon is over (dispatch thread): every later
  // send fails, and a send waiting for a protocol's end is released.
  void close();
  // The member's outgoing text becomes a copy of size bytes; nothing sent.
  void vote(const char* text, unsigned size);
  // The next outgoing piece, valid until the next call; length 0 when none.
  gvk_provider_message_t extract();
  // The unread received text (not consumed) and its size.
  const char* read(unsigned& size) const { return unread(size); }
  void flush() override;

  void set_token(int token) { _token.store(token); }
  int get_token() const { return _token.load(); }
  void set_id(const gvk_provider_t& id) { _id.store(id.gs_provider_id); }
  int32_t get_id() const { return _id.load(); }
  int get_node_number() const {
    return static_cast<int16_t>(static_cast<uint32_t>(get_id()) >> 16);
  }
  int get_instance_number() const { return static_cast<int16_t>(get_id() & 0xFFFF); }
  state get_state() const { return static_cast<state>(_state.load()); }
  void set_state(state s) { _state.store(s); }
  stage get_stage() const { return static_cast<stage>(_stage.load()); }
  void set_stage(stage s) { _stage.store(s); }
  // Held by send and by the dispatch thread from phase 1 to a protocol's end.
  qdgl_sync_lock_private& get_lock() { return _lock; }
  // Posted whenever a protocol of the group has ended.
  qdgl_sync_sema_private& get_sema() { return _sema; }

 private:
  char really_get_char() override;
  void fill_buffer() override {}
  void really_put_char(char c) override;
  void really_flush_buffer(const char* data, unsigned size) override;

  qdgl_sync_sema_private _sema;
  qdgl_sync_lock_private _lock;
  // Takes the stream's lock and checks that a proposal may go now; throws
  // (the lock free) like send when not.
  void begin_proposal(uint32_t trace_id, bool gated);
  std::function<bool()> _send_gate;

  unsigned long _timer_base;
  std::atomic<uint16_t> _time_limit{0};
  std::atomic<int> _token;
  std::atomic<int32_t> _id;
  std::atomic<int> _state;
  std::atomic<int> _stage;
  std::atomic<bool> _closed;
  gvk_provider_message_t _message;
};

// Base of the host's streams over the peer's message stream.
class qdgl_gs_peer_input_output : public qdgl_input_imp,
                                  public qdgl_gs_input_buffer_mixin,
                                  public qdgl_output_imp,
                                  public qdgl_gs_output_buffer_mixin {
 public:
  ~qdgl_gs_peer_input_output() override;
  void flush() override { flush_buffer(); }

 protected:
  explicit qdgl_gs_peer_input_output(qdgl_gs_peer& peer);
  // The received text of the peer's message stream becomes this input.
  void take_received();
  // Hands the written text (with a NUL when not empty) to vote().
  void vote_written();

  qdgl_gs_peer& _peer;

 private:
  char really_get_char() override;
  void fill_buffer() override {}
  void really_put_char(char c) override;
  void really_flush_buffer(const char* data, unsigned size) override;
};

// One request of the host: write it, end_of_request(), read the outcome.
class qdgl_gs_peer_request : public qdgl_gs_peer_input_output {
 public:
  explicit qdgl_gs_peer_request(qdgl_gs_peer& peer);
  // Proposes the text, retries collisions and returns once the group ended
  // its protocol; the outcome text is then this stream's input.  Throws
  // exc_fatal_t on every failure (a delayed error other than 16 included),
  // exc_owner_died_t when the peer's lock was abandoned.
  void end_of_request();

 private:
  void fill_buffer() override;
};

// The vote function's view of a request: read it, write the reply.
class qdgl_gs_peer_reply : public qdgl_gs_peer_input_output {
 public:
  // The request just completed becomes this stream's input.
  qdgl_gs_peer_reply(qdgl_gs_peer& peer, qdgl_gs_log_mode mode);
  // Hands the reply to the message stream (it leaves with the next votes).
  ~qdgl_gs_peer_reply() override;
  // Reads and drops the rest of the request.
  void consume_request();
  void log(qdgl_value&) {}
  // Forward to the peer (letters of qdgl_gs_peer::state and ::stage).
  void set_state(char s);
  void set_state(char s, gvk_provider_t& p);
  void set_stage(char s);
  char get_stage() const;
};

// A further text of a request in the extended mode.
class qdgl_gs_peer_amend : public qdgl_gs_peer_input_output {
 public:
  // Throws exc_assertion_failed_t "assertion failed: peer._extended"
  // unless the peer is extended.
  explicit qdgl_gs_peer_amend(qdgl_gs_peer& peer);
  ~qdgl_gs_peer_amend() override;
  // Sends the text (its exceptions pass) and waits for the peer's extend
  // semaphore.
  void end_of_request();
};

QDGL_NAMESPACE_END
