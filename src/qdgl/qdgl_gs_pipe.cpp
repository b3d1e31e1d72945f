// The proposal and callback pipes of the core group-services wrapper.
#include "qdgl_gs_pipe.h"

#include <string.h>

#include "qdgl_gs_os.h"
#include "qdgl_gs_trc.h"
#include "qdgl_trc_printf.h"
#include "qdpl.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kDetailBit = 0x40000u;
constexpr uint32_t kDetailHook = 0x022C0000u;
constexpr uint32_t kErrorBit = 0x20000u;
constexpr uint32_t kErrorHook = 0x022B0000u;
constexpr uint32_t kObjectBit = 0x800u;
constexpr uint32_t kCreatedHook = 0x021E0000u;
constexpr uint32_t kDestroyedHook = 0x021F0000u;

bool ends_message(const gvk_provider_message_t* m) {
  return m != nullptr && m->gs_length > 0 && m->gs_message[m->gs_length - 1] == '\0';
}

int32_t real_send_message(int32_t token, const gvk_message_request_t* request) {
  return gvk_send_message(token, request);
}
void real_free_name(char* name) { qdpl_free(name); }

const qdgl_gs_os_calls kRealCalls = {
    real_send_message, qdpl_sleep, qdcf_get_name, real_free_name, gvk_init,
    gvk_join,          gvk_leave,  gvk_quit,      gvk_vote,       gvk_dispatch_timed};

}  // namespace

qdgl_gs_os_calls& qdgl_gs_os() {
  static qdgl_gs_os_calls calls = kRealCalls;
  return calls;
}

void qdgl_gs_reset_os() { qdgl_gs_os() = kRealCalls; }

// ---- qdgl_gs_pipe -------------------------------------------------------

qdgl_gs_pipe::qdgl_gs_pipe() : _message{{0, _buffers[0]}, _buffers[0]} {}

qdgl_gs_pipe::~qdgl_gs_pipe() = default;

void qdgl_gs_pipe::trace(const char* text) const {
  if (trcevents & kDetailBit) qdgl_trc_printf(kDetailHook, trace_class(), this, "%s", text);
}

void qdgl_gs_pipe::flip() {
  qdgl_gs_check(!_is_first, "!_is_first");
  _message.body = _message.body.load() == _buffers[0] ? _buffers[1] : _buffers[0];
}

void qdgl_gs_pipe::store(char c) {
  if (!qdgl_gs_check(_next_byte_to_write < room_bytes, "!is_full()")) return;
  if (_next_byte_to_write == 0) _was_eom = 0;
  if (c == '\0') _was_eom = 1;
  const unsigned w = _next_byte_to_write;
  body()[w] = c;
  // The byte and the flag are there before the position says so: the reader
  // may take the byte (and, at the end of a text, mark the pipe empty) at once.
  _empty = 0;
  _next_byte_to_write = w + 1;
}

void qdgl_gs_pipe::wait_for_text() {
  _consumer_sema.wait();
  // A hand-over posts after it shows its piece: a reader that took the piece
  // before the post wakes with nothing to read, and waits on (reset, then
  // test, so that a post after the test is not lost).
  while (is_empty()) {
    _consumer_sema.reset();
    if (!is_empty()) return;
    _consumer_sema.wait();
  }
}

const gvk_provider_message_t* qdgl_gs_pipe::extract_piece(const extract_texts& t) {
  if (_was_receiving) {
    // A delivered request is still arriving: vote without a message once
    // the reader has used up the attached piece.
    trace(t.entry);
    _producer_sema.reset();
    if (!is_empty()) {
      trace(t.before_wait);
      _producer_sema.wait();
    }
    trace(t.after_wait);
    qdgl_gs_check(is_empty(), "is_empty()");
    _message.gs_message.gs_message = body();
    qdgl_gs_check(_next_byte_to_write == 0, "_next_byte_to_write == 0");
    qdgl_gs_check(_next_byte_to_read == 0, "_next_byte_to_read == 0");
    _next_byte_to_write = _next_byte_to_read = 0;
    _message.gs_message.gs_length = 0;
    return &_message.gs_message;
  }
  // Reset before each test, so that a hand-over just after it is not lost;
  // test again after each wake, so that a post meant for an earlier piece
  // hands out nothing.
  for (;;) {
    _consumer_sema.reset();
    if (is_full() || !(is_empty() || !ends_with_nul())) break;
    trace(t.post1);
    _producer_sema.post();
    trace(t.wait1);
    _consumer_sema.wait();
  }
  _consumer_sema.reset();
  _message.gs_message.gs_message = body();
  _message.gs_message.gs_length = static_cast<int32_t>(_next_byte_to_write);
  if (_next_byte_to_write == 1 && _is_first) {
    // Only the end-of-message mark: handed out as an empty message.
    qdgl_gs_check(body()[0] == '\0', "_message.gs_message.gs_message[0] == '\\0'");
    _message.gs_message.gs_length = 0;
  }
  const bool more = _message.gs_message.gs_length > 0 && !ends_message(&_message.gs_message);
  // The writer goes on in the other buffer while this piece is sent: the
  // buffer is switched before the positions say that the piece was taken.
  if (more) flip();
  _next_byte_to_write = 0;
  qdgl_gs_check(_next_byte_to_read == 0, "_next_byte_to_read == 0");
  _next_byte_to_read = 0;
  if (more) {
    trace(t.post2);
    _producer_sema.post();
  } else {
    _empty = 1;
  }
  return &_message.gs_message;
}

// ---- qdgl_gs_proposal_pipe ----------------------------------------------

qdgl_gs_proposal_pipe::qdgl_gs_proposal_pipe(unsigned long timer_base_ms, int& provider_token)
    : _timer_base(timer_base_ms), _provider_token(provider_token) {
  if (trcevents & kObjectBit)
    qdgl_trc_printf(kCreatedHook, trace_class(), this, "%d, %d", static_cast<int>(_timer_base),
                    _provider_token);
}

qdgl_gs_proposal_pipe::~qdgl_gs_proposal_pipe() {
  if (trcevents & kObjectBit) qdgl_trc_write(kDestroyedHook, trace_class(), qdgl_trc_address(this));
}

bool qdgl_gs_proposal_pipe::has_msg() const {
  qdgl_gs_check(false, "(bool(0))");
  return false;
}

void qdgl_gs_proposal_pipe::send_message() {
  _message.gs_message.gs_length = static_cast<int32_t>(_next_byte_to_write);
  _next_byte_to_write = 0;
  qdgl_gs_check(_next_byte_to_read == 0, "_next_byte_to_read == 0");
  _next_byte_to_read = 0;
  _message.gs_message.gs_message = body();
  for (;;) {
    const int32_t rc = send_again();
    if (rc == GVK_OK) return;
    if (rc == GVK_COLLIDE) {
      const int wait_ms = static_cast<int>(collision_wait_ms());
      if (trcevents & kDetailBit)
        qdgl_trc_printf(kDetailHook, trace_class(), this,
                        "send_message, GVK_COLLIDE, to wait %d ms.", wait_ms);
      qdgl_gs_os().sleep(wait_ms);
      continue;
    }
    if (trcevents & kErrorBit)
      qdgl_trc_printf(kErrorHook, trace_class(), this, "gvk_send_message error = %d", rc);
    // Nothing of the message went out: the next one starts afresh, and
    // nothing is left to be read or drained.
    _is_first = 1;
    _empty = 1;
    exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
  }
}

int32_t qdgl_gs_proposal_pipe::send_again() {
  gvk_message_request_t proposal = {};
  proposal.gs_num_phases = GVK_N_PHASES;
  proposal.gs_time_limit =
      static_cast<gvk_time_limit_t>(QDGL_GS_VOTING_PHASE_TIME_LIMIT * (_timer_base / 1000));
  proposal.gs_message = _message.gs_message;
  return qdgl_gs_os().send_message(_provider_token, &proposal);
}

unsigned long qdgl_gs_proposal_pipe::collision_wait_ms() const {
  return static_cast<unsigned long>(QDGL_GS_COLLISION_RETRY_INTERVAL) * _timer_base;
}

void qdgl_gs_proposal_pipe::really_put_char(char c) {
  if (is_full()) {
    if (_is_first) {
      const bool more = !ends_with_nul();
      if (more) _is_first = 0;
      send_message();
      _handing_pieces = more;
      // The sent piece stays untouched while the writer goes on.
      if (more) flip();
    } else {
      _producer_sema.reset();
      const bool more = !ends_with_nul();  // before the dispatch thread takes it
      trace("proposal_pipe, really_pur_char, _consumer_sema.post");
      _consumer_sema.post();
      if (more) {
        trace("proposal_pipe, really_pur_char, _producer_sema.wait");
        _producer_sema.wait();
      }
    }
  }
  qdgl_gs_check(!is_full(), "!is_full()");
  store(c);
}

void qdgl_gs_proposal_pipe::flush() {
  // A text whose first piece went out leaves by extract: the dispatch thread
  // may have taken its last piece already, and the outcome may be coming
  // into the pipe, so this only hands over (never sends what it finds).
  if (_handing_pieces) {
    _handing_pieces = false;
    trace("proposal_pipe, flush, consumer_sema.post");
    _consumer_sema.post();
    return;
  }
  if (is_empty()) return;
  qdgl_gs_check(ends_with_nul(), "_message.body[_next_byte_to_write-1] == '\\0'");
  send_message();
}

char qdgl_gs_proposal_pipe::really_get_char() {
  if (is_empty()) {
    // A piece used up without the end-of-message mark: the next piece of
    // the outcome starts the buffer again, so a long outcome is never cut.
    _consumer_sema.reset();
    if (_next_byte_to_write != 0) _next_byte_to_write = _next_byte_to_read = 0;
    trace("proposal_pipe, really_get_char, producer_sema.post");
    _producer_sema.post();
    if (!is_full() && (is_empty() || !ends_with_nul())) {
      trace("proposal_pipe, really_get_char, consumer_sema.wait");
      wait_for_text();
    }
  }
  if (!qdgl_gs_check(!is_empty(), "!is_empty()")) return '\0';
  const char c = body()[_next_byte_to_read++];
  if (c == '\0') {
    _empty = 1;
    _next_byte_to_write = _next_byte_to_read = 0;
  }
  return c;
}

void qdgl_gs_proposal_pipe::attach(const gvk_provider_message_t* m) {
  // What the reader tests is set before the position shows the piece (as in
  // store).
  if (_is_first) {
    // An incoming outcome: its words are in the body already.
    qdgl_gs_check(_message.gs_message.gs_message == body(),
                  "_message.gs_message.gs_message == _message.body");
    _empty = 0;
    _producer_sema.reset();
    if (m != nullptr && m->gs_length > 0) {
      const unsigned length = static_cast<unsigned>(m->gs_length);
      const unsigned w = _next_byte_to_write;
      const bool fits = qdgl_gs_check(w + length <= room_bytes,
                                      "_next_byte_to_write + in_message->gs_length <= 2048");
      const unsigned n = fits ? length : room_bytes - w;
      memcpy(body() + w, m->gs_message, n);
      if (!fits && n > 0) body()[w + n - 1] = '\0';  // cut, but ended
      if (!fits || m->gs_message[length - 1] == '\0') _was_eom = 1;
      _next_byte_to_write = w + n;
    }
  } else if (!ends_message(m)) {
    return;  // a piece of this member's own message came back
  } else {
    _is_first = 1;  // the own last piece is back
    _empty = 0;
    _producer_sema.reset();
  }
  trace("proposal_pipe, attach, consumer_sema.post");
  _consumer_sema.post();
}

const gvk_provider_message_t* qdgl_gs_proposal_pipe::extract() {
  static constexpr extract_texts texts = {
      "was receiving",
      "proposal pipe, extract, was_receiving, producer_sema.wait",
      "proposal pipe, extract, producer_sema posted, continue . . .",
      "proposal pipe, extract, producer_sema.post 1",
      "proposal pipe, extract, consumer_sema.wait 1",
      "proposal pipe, extract, producer_sema.post 2"};
  return extract_piece(texts);
}

// ---- qdgl_gs_callback_pipe ----------------------------------------------

qdgl_gs_callback_pipe::qdgl_gs_callback_pipe() {}

qdgl_gs_callback_pipe::~qdgl_gs_callback_pipe() = default;

void qdgl_gs_callback_pipe::restart() {
  _in_message = nullptr;
  _next_byte_to_write = 0;
  _next_byte_to_read = 0;
}

bool qdgl_gs_callback_pipe::is_empty() const {
  return _next_byte_to_read == _next_byte_to_write + attached_length();
}

void qdgl_gs_callback_pipe::really_put_char(char c) {
  if (is_full()) {
    // Every piece of a reply leaves through the dispatch thread.
    _producer_sema.reset();
    if (!ends_with_nul()) _is_first = 0;
    trace("callback_pipe, really_put_char, _consumer_sema.post");
    _consumer_sema.post();
    if (!is_empty()) {
      trace("callback_pipe, really_put_char, producer_sema.wait");
      _producer_sema.wait();
    }
  }
  store(c);
}

void qdgl_gs_callback_pipe::flush() {
  // One look at the position: the dispatch thread may take the ended piece
  // (and reset the position) at any time from here on.
  const unsigned w = _next_byte_to_write;
  if (_next_byte_to_read == w + attached_length()) return;
  qdgl_gs_check(w > 0 && body()[w - 1] == '\0', "_message.body[_next_byte_to_write-1] == '\\0'");
  trace("callback_pipe, flush, _consumer_sema.post");
  _consumer_sema.post();
}

char qdgl_gs_callback_pipe::really_get_char() {
  if (is_empty()) {
    _consumer_sema.reset();
    trace("callback_pipe, really_get_char, producer_sema.post");
    _producer_sema.post();
    if (!is_full() && (is_empty() || (_in_message == nullptr && !ends_with_nul()))) {
      trace("callback_pipe, really_get_char, _consumer_sema.wait");
      wait_for_text();
    }
  }
  if (!qdgl_gs_check(!is_empty(), "!is_empty()")) return '\0';
  // The words in the body first, then the attached piece in place.
  const unsigned r = _next_byte_to_read, w = _next_byte_to_write, length = attached_length();
  const char c = r < w ? body()[r] : _in_message.load()->gs_message[r - w];
  // The piece's last byte empties the pipe only once it is detached and the
  // positions are back at 0, so the dispatch thread never sees a used-up
  // piece still attached.
  const bool last_of_piece = length > 0 && r + 1 == w + length;
  if (static_cast<unsigned char>(c) == 0xFF && last_of_piece && length == 1) {
    // The abort message breaks off the text being read; it is used up, and
    // the dispatch thread learns that it was taken.
    _empty = 1;
    restart();
    _producer_sema.post();
    throw exc_unexpected_end_of_input_t(__FILE__, __LINE__, "exc_unexpected_end_of_input");
  }
  if (c == '\0') {
    trace("callback_pipe, really_get_char, get 0, reset");
    _empty = 1;
    restart();
  } else if (last_of_piece) {
    trace("callback_pipe, really_get_char, consumed _in_message, reset");
    restart();
  } else {
    _next_byte_to_read = r + 1;
  }
  return c;
}

void qdgl_gs_callback_pipe::attach(const gvk_provider_message_t* m) {
  const bool last = ends_message(m);
  if (_is_first) {
    // A piece of a delivered request, read in place.
    qdgl_gs_check(_in_message == nullptr, "!_in_message");
    _was_eom = last ? 1 : 0;
    _was_receiving = last ? 0 : 1;
  } else if (!last) {
    return;
  } else {
    _is_first = 1;
    _was_eom = 1;
    _was_receiving = 0;
  }
  // The piece shows last: the reader may read it to its end (and mark the
  // pipe empty, and post that it is used up) the moment it sees it.
  _empty = 0;
  _producer_sema.reset();
  _in_message = m;
  trace("callback_pipe, attach, consumer_sema.post");
  _consumer_sema.post();
}

const gvk_provider_message_t* qdgl_gs_callback_pipe::extract() {
  static constexpr extract_texts texts = {
      "was receiving",
      "callback_pipe, extract, was_receiving, producer_sema.wait",
      "callback_pipe, extract, _producer_sema posted, continue . . .",
      "pipe, extract, producer_sema.post 1",
      "pipe, extract, consumer_sema.wait 1",
      "pipe, extract, producer_sema.post 2"};
  return extract_piece(texts);
}

QDGL_NAMESPACE_END
