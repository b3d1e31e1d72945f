// The compatibility wrapper's message stream and the host's request, reply
// and amend streams.
#include "wygl_gs.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <new>

#include "wygl_gs_peer.h"
#include "wygl_gs_trc.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr unsigned kPiece = GVK_MAX_PROVIDER_MSG_LENGTH;
// How often (10 ms each) a proposal waits for a time-limit announcement
// that may follow a protocol's outcome.
constexpr int kAnnouncementWaits = 50;

// The process-wide empty piece.
char g_no_bytes[1] = {0};

gvk_provider_message_t empty_piece() { return {0, g_no_bytes}; }

// The time limit of a proposal in seconds (16 bits on the wire).
uint16_t phase_limit(unsigned long timer_base_ms) {
  return static_cast<uint16_t>(QDGL_GS_VOTING_PHASE_TIME_LIMIT * (timer_base_ms / 1000));
}

}  // namespace

// ---------------------------------------------------------------- buffers

qdgl_gs_local_array_of<char>::qdgl_gs_local_array_of(unsigned size) : data_(nullptr), length_(0) {
  replace(size, nullptr, 0, nullptr, 0);
}

qdgl_gs_local_array_of<char>::~qdgl_gs_local_array_of() { delete[] data_; }

// A new buffer of length bytes: a's bytes, then b's, then zeros.
void qdgl_gs_local_array_of<char>::replace(unsigned length, const char* a, unsigned na,
                                           const char* b, unsigned nb) {
  char* fresh = nullptr;
  if (length > 0) {
    fresh = new (std::nothrow) char[length]();
    if (fresh == nullptr) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    if (na > 0) memcpy(fresh, a, na);
    if (nb > 0) memcpy(fresh + na, b, nb);
  }
  delete[] data_;
  data_ = fresh;
  length_ = length;
}

void qdgl_gs_local_array_of<char>::assign(const char* data, unsigned n) {
  replace(n, data, data != nullptr ? n : 0, nullptr, 0);
}

void qdgl_gs_local_array_of<char>::append(const char* data, unsigned n) {
  if (data == nullptr || n == 0) return;
  replace(length_ + n, data_, length_, data, n);
}

void qdgl_gs_local_array_of<char>::enlarge(unsigned n) {
  if (n == 0) return;
  replace(length_ + n, data_, length_, nullptr, 0);
}

qdgl_gs_input_buffer_mixin::qdgl_gs_input_buffer_mixin(unsigned size)
    : _appending(false), _buffer(size), _read(0), _end(0) {}

qdgl_gs_input_buffer_mixin::~qdgl_gs_input_buffer_mixin() = default;

int qdgl_gs_input_buffer_mixin::get_buffered_char() {
  if (_read == _end) fill_buffer();
  if (_read == _end) return -1;
  return static_cast<unsigned char>(_buffer[_read++]);
}

void qdgl_gs_input_buffer_mixin::copy(const gvk_provider_message_t* m) {
  const bool has_bytes = m != nullptr && m->gs_message != nullptr && m->gs_length > 0;
  const unsigned n = has_bytes ? static_cast<unsigned>(m->gs_length) : 0;
  if (_appending) {
    // Only the collected text counts; the buffer may be longer than that.
    qdgl_gs_local_array_of<char> whole(_end + n);
    if (_end > 0) memcpy(whole, _buffer, _end);
    if (n > 0) memcpy(whole + _end, m->gs_message, n);
    _buffer.assign(whole, _end + n);
    _end += n;
  } else if (has_bytes) {
    _buffer.assign(m->gs_message, n);
    _end = n;
  } else {
    _buffer.assign("", 1);
    _end = 1;
  }
  _read = 0;
}

void qdgl_gs_input_buffer_mixin::load_input(const char* bytes, unsigned n) {
  _buffer.assign(bytes, n);
  _read = 0;
  _end = n;
}

const char* qdgl_gs_input_buffer_mixin::unread(unsigned& size) const {
  size = _end - _read;
  return _buffer + _read;
}

std::string qdgl_gs_input_buffer_mixin::get_input_buffer() const {
  return _end > 0 ? std::string(_buffer, _end) : std::string();
}

qdgl_gs_output_buffer_mixin::qdgl_gs_output_buffer_mixin(unsigned size)
    : _buffer(size), _write(0), _packet(0) {}

qdgl_gs_output_buffer_mixin::~qdgl_gs_output_buffer_mixin() = default;

void qdgl_gs_output_buffer_mixin::put_buffered_char(char c) {
  if (_write == _buffer.capacity()) {
    _buffer.enlarge(kPiece);
    _packet = 0;
  }
  _buffer[_write++] = c;
}

void qdgl_gs_output_buffer_mixin::flush_buffer() {
  if (_write > 0) really_flush_buffer(_buffer, _write);
}

std::string qdgl_gs_output_buffer_mixin::get_output_buffer() const {
  return _write > 0 ? std::string(_buffer, _write) : std::string();
}

void qdgl_gs_output_buffer_mixin::load_output(const char* text, unsigned n) {
  if (text == static_cast<const char*>(_buffer)) {
    // The text is this buffer already (a flush of the stream's own text).
    _write = std::min(n, _buffer.capacity());
  } else {
    _buffer.assign(text, n);
    _write = n;
  }
  _packet = 0;
}

gvk_provider_message_t qdgl_gs_output_buffer_mixin::take_piece() {
  if (_packet >= _write) return empty_piece();
  const unsigned n = std::min(_write - _packet, kPiece);
  gvk_provider_message_t m{static_cast<int32_t>(n), _buffer + _packet};
  _packet += n;
  return m;
}

// --------------------------------------------------------- message stream

qdgl_gs::qdgl_gs(unsigned long timer_base_ms, gvk_provider_t& id, int token)
    : qdgl_gs_input_buffer_mixin(kPiece),
      qdgl_gs_output_buffer_mixin(kPiece),
      _timer_base(timer_base_ms),
      _token(token),
      _id(id.gs_provider_id),
      _state(JOINING),
      _stage(OPEN),
      _closed(false),
      _message(empty_piece()) {}

qdgl_gs::~qdgl_gs() = default;

void qdgl_gs::send(const char* text, unsigned size) {
  wygs_trace(wygs_entry, wygs_id_gs | 0x0100, "msg = :%.*s:, size = %u", static_cast<int>(size),
             text, size);
  wygs_trace(wygs_detail, wygs_id_gs | 0x0100, "_SEMA qdgl_gs::send _lock.request()");
  _lock.request();
  try {
    load_output(text, size);
  } catch (...) {
    _lock.release();
    throw;
  }
  if (size == 0) {
    _lock.release();
    return;
  }
  really_flush_buffer(output_start(), size);
}

uint16_t qdgl_gs::get_time_limit() const {
  const uint16_t set = _time_limit.load();
  return set > 0 ? set : phase_limit(_timer_base);
}

// The stream's lock is held on entry; it stays held when a proposal may go
// now, and is free when this throws.
void qdgl_gs::begin_proposal(uint32_t id, bool gated) {
  wygs_trace(wygs_detail, id, "_SEMA qdgl_gs::really_flush_buffer _sema.reset()");
  _sema.reset();
  // Tested after the reset: a close before it is seen here, one after it
  // releases the wait below.
  if (_closed.load()) {
    _lock.release();
    exc_t::throw_qdgs_error(__FILE__, __LINE__, GVK_NOT_INITIALIZED);
  }
  if (get_stage() == HELD) {
    wygs_trace(wygs_info, id, "WYQD group cannot process client requests right now");
    _lock.release();
    exc_t::throw_qdgs_error(__FILE__, __LINE__, GVK_COLLIDE);
  }
  if (get_state() != IDLE) {
    wygs_trace(wygs_detail, id, "A collision will most likely occur if proceed");
    _lock.release();
    wygs_trace(wygs_detail, id, "_SEMA qdgl_gs::really_flush_buffer _sema.wait()");
    _sema.wait();
    exc_t::throw_qdgs_error(__FILE__, __LINE__, GVK_COLLIDE);
  }
  // A send that waited for this stream's lock behind a protocol that ended
  // without some members: their expel goes first.
  if (gated && _send_gate && _send_gate()) {
    wygs_trace(wygs_detail, id, "an expel goes first");
    _lock.release();
    exc_t::throw_qdgs_error(__FILE__, __LINE__, GVK_COLLIDE);
  }
}

// Proposes the first piece; the stream's lock is held on entry and free on
// every way out.
void qdgl_gs::really_flush_buffer(const char* data, unsigned size) {
  const uint32_t id = wygs_id_gs | 0x0200;
  wygs_trace(wygs_detail, id, "buffer = :%.*s:, size = %u", static_cast<int>(size), data, size);
  const unsigned first = std::min(size, kPiece);
  gvk_message_request_t proposal{};
  proposal.gs_num_phases = GVK_N_PHASES;
  proposal.gs_time_limit = get_time_limit();
  proposal.gs_message.gs_length = static_cast<int32_t>(first);
  proposal.gs_message.gs_message = const_cast<char*>(data);
  skip_piece(first);
  begin_proposal(id, true);
  const int32_t rc = gvk_send_message(get_token(), &proposal);
  wygs_trace(wygs_detail, id, "_SEMA qdgl_gs::really_flush_buffer _lock.release()");
  _lock.release();
  if (rc == GVK_COLLIDE) wygs_trace(wygs_detail, id, "qdgl_gs gvk_send_message GVK_COLLIDE");
  exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
}

void qdgl_gs::expel(const std::vector<int32_t>& providers) {
  const uint32_t id = wygs_id_gs | 0x0400;
  std::vector<gvk_provider_t> ids;
  for (int32_t p : providers) ids.push_back(gvk_provider_t{p});
  gvk_expel_request_t request{};
  request.gs_num_phases = GVK_ONE_PHASE;
  request.gs_time_limit = get_time_limit();
  request.gs_expel_list.gs_count = static_cast<uint32_t>(ids.size());
  request.gs_expel_list.gs_providers = ids.data();
  request.gs_deactivate_phase = 0;
  request.gs_deactivate_flag = nullptr;
  wygs_trace(wygs_info, id, "expel of %u providers", request.gs_expel_list.gs_count);
  _lock.request();
  begin_proposal(id, false);
  const int32_t rc = gvk_expel(get_token(), &request);
  _lock.release();
  exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
}

void qdgl_gs::close() {
  _closed.store(true);
  _sema.post();
}

void qdgl_gs::vote(const char* text, unsigned size) { load_output(text, size); }

gvk_provider_message_t qdgl_gs::extract() {
  _message = take_piece();
  return _message;
}

void qdgl_gs::flush() {
  wygs_trace(wygs_entry, wygs_id_gs | 0x0300, "flush");
  flush_buffer();
}

char qdgl_gs::really_get_char() {
  const int c = get_buffered_char();
  if (c < 0) return end_of_input();
  return static_cast<char>(c);
}

void qdgl_gs::really_put_char(char c) { put_buffered_char(c); }

// ------------------------------------------------------------ host streams

qdgl_gs_peer_input_output::qdgl_gs_peer_input_output(qdgl_gs_peer& peer)
    : qdgl_gs_input_buffer_mixin(kPiece), qdgl_gs_output_buffer_mixin(0), _peer(peer) {}

qdgl_gs_peer_input_output::~qdgl_gs_peer_input_output() = default;

void qdgl_gs_peer_input_output::take_received() {
  unsigned size = 0;
  const char* text = _peer.get_gs().read(size);
  load_input(text, size);
}

void qdgl_gs_peer_input_output::vote_written() {
  if (output_size() > 0) put_buffered_char('\0');
  _peer.get_gs().vote(output_start(), output_size());
}

char qdgl_gs_peer_input_output::really_get_char() {
  const int c = get_buffered_char();
  if (c < 0) return end_of_input();
  return static_cast<char>(c);
}

void qdgl_gs_peer_input_output::really_put_char(char c) { put_buffered_char(c); }

void qdgl_gs_peer_input_output::really_flush_buffer(const char* data, unsigned size) {
  _peer.get_gs().send(data, size);
}

qdgl_gs_peer_request::qdgl_gs_peer_request(qdgl_gs_peer& peer) : qdgl_gs_peer_input_output(peer) {}

// The outcome is taken once, in end_of_request, before the dispatch thread
// goes on: a later notification cannot replace it.
void qdgl_gs_peer_request::fill_buffer() {}

// With the peer's lock held (see the header); the caller posts _sema_gs.
void qdgl_gs_peer::run_protocol(uint32_t id, const std::function<void()>& propose, bool request) {
  int recovery = 0;
  bool retry_after_expel = false;
  for (;;) {
    // An expel asked for while this request waited goes first.
    if (request) expel_pending();
    _delayed_error.store(false);
    _sema_peer.reset();
    _timed_out.store(false);
    for (;;) {
      wygs_trace(wygs_detail, id, "_SEMA end_of_request _peer._sema_startup.reset()");
      _sema_startup.reset();
      try {
        propose();
        break;
      } catch (const exc_t& e) {
        if (e.code != GVK_COLLIDE) throw;
        if (get_stage() == HOLD) {
          wygs_trace(wygs_detail, id, "_SEMA end_of_request _peer._sema_startup.wait()");
          _sema_startup.wait();
        }
        if (request && has_expel_pending()) {
          retry_after_expel = true;
          break;
        }
      }
    }
    if (retry_after_expel) {
      retry_after_expel = false;
      continue;
    }
    wygs_trace(wygs_detail, id, "_SEMA end_of_request _peer._sema_peer.wait()");
    _sema_peer.wait();
    // Woken by the end of the session: no outcome will come.
    if (_ended.load()) exc_t::throw_qdgs_error(__FILE__, __LINE__, GVK_NOT_INITIALIZED);
    if (!_delayed_error.load()) return;
    ++recovery;
    wygs_trace(wygs_detail, id, "delayed error %d recovery", recovery);
    // A collision is proposed again; any other refusal is final.
    if (_delayed_code.load() != GVK_COLLIDE) throw exc_fatal_t(__FILE__, __LINE__);
  }
}

void qdgl_gs_peer_request::end_of_request() {
  const uint32_t id = wygs_id_stream | 0x0100;
  qdgl_gs_peer& peer = _peer;
  wygs_trace(wygs_detail, id, "_SEMA qdgl_gs_peer_request _peer._lock request and release");
  qdgl_sync_monitor hold(peer._lock);
  try {
    put_char('\0');
    peer.run_protocol(id, [this] { flush(); }, true);
    // Woken by a time-out of this member: there is no outcome to read, and
    // the protocol's outcome, when it comes, finds no request waiting.
    if (peer._timed_out.load())
      peer._abandoned.store(true);
    else
      take_received();
    wygs_trace(wygs_detail, id, "_SEMA qdgl_gs_peer_request _peer._sema_gs.post()");
    peer._sema_gs.post();
    wygs_trace(wygs_detail, id, "_SEMA qdgl_gs_peer_request _peer.lock.release()");
  } catch (const exc_fatal_t&) {
    throw;
  } catch (const exc_t& e) {
    wygs_trace(wygs_error, id, "Exception thrown error = %x(%d)", static_cast<unsigned>(e.code),
               static_cast<int>(e.code));
    throw exc_fatal_t(__FILE__, __LINE__);
  } catch (...) {
    wygs_trace(wygs_error, id, "Exception caught in main body!");
    throw exc_fatal_t(__FILE__, __LINE__);
  }
}

bool qdgl_gs_peer::has_expel_pending() {
  std::lock_guard<std::mutex> g(_expel_mutex);
  return !_expel_pending.empty() || _announcement_due.load();
}

void qdgl_gs_peer::request_expel(const std::vector<int32_t>& providers) {
  std::lock_guard<std::mutex> g(_expel_mutex);
  for (int32_t p : providers)
    if (std::find(_expel_pending.begin(), _expel_pending.end(), p) == _expel_pending.end())
      _expel_pending.push_back(p);
}

int qdgl_gs_peer::expel(const std::vector<int32_t>& providers) {
  if (providers.empty() || _gs == nullptr) return 0;
  request_expel(providers);
  qdgl_sync_monitor hold(_lock);
  expel_pending();
  return _expel_rc.load();
}

// With _lock held: the expel asked for, before any request of this process.
void qdgl_gs_peer::expel_pending() {
  const uint32_t id = wygs_id_stream | 0x0400;
  // A protocol that ended past its time limit: its announcement (who was
  // late) follows its outcome at once; the next proposal waits for it.
  for (int i = 0; i < kAnnouncementWaits && _announcement_due.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  _announcement_due.store(false);  // one that never came is not waited for again
  std::vector<int32_t> providers;
  {
    std::lock_guard<std::mutex> g(_expel_mutex);
    providers.swap(_expel_pending);
  }
  if (providers.empty()) return;
  try {
    run_protocol(id, [this, &providers] { _gs->expel(providers); }, false);
    if (_timed_out.load()) _abandoned.store(true);
    _sema_gs.post();
    wygs_trace(wygs_info, id, "expel of %u providers ended", static_cast<unsigned>(providers.size()));
    _expel_rc.store(0);
  } catch (const exc_t& e) {
    wygs_trace(wygs_error, id, "expel failed: %x", static_cast<unsigned>(e.code));
    _expel_rc.store(static_cast<int>(e.code));
  } catch (...) {
    wygs_trace(wygs_error, id, "expel failed");
    _expel_rc.store(-1);
  }
}

qdgl_gs_peer_reply::qdgl_gs_peer_reply(qdgl_gs_peer& peer, qdgl_gs_log_mode)
    : qdgl_gs_peer_input_output(peer) {
  take_received();
}

qdgl_gs_peer_reply::~qdgl_gs_peer_reply() {
  try {
    vote_written();
  } catch (...) {
    // Out of memory: the member's votes carry no reply.
  }
}

void qdgl_gs_peer_reply::consume_request() {
  const bool was = throw_on_eoi(false);
  while (!empty()) get_char();
  throw_on_eoi(was);
}

void qdgl_gs_peer_reply::set_state(char s) { _peer.set_state(static_cast<qdgl_gs_peer::state>(s)); }
void qdgl_gs_peer_reply::set_state(char s, gvk_provider_t& p) {
  _peer.set_state(static_cast<qdgl_gs_peer::state>(s), p);
}
void qdgl_gs_peer_reply::set_stage(char s) { _peer.set_stage(static_cast<qdgl_gs_peer::stage>(s)); }
char qdgl_gs_peer_reply::get_stage() const { return _peer.get_stage(); }

qdgl_gs_peer_amend::qdgl_gs_peer_amend(qdgl_gs_peer& peer) : qdgl_gs_peer_input_output(peer) {
  if (!peer.is_n_phase())
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: peer._extended");
}

qdgl_gs_peer_amend::~qdgl_gs_peer_amend() {
  try {
    vote_written();
  } catch (...) {}
}

void qdgl_gs_peer_amend::end_of_request() {
  const uint32_t id = wygs_id_stream | 0x0300;
  put_char('\0');
  wygs_trace(wygs_detail, id, "_SEMA end_of_amend _peer._sema_extend.reset()");
  _peer._sema_extend.reset();
  flush();
  wygs_trace(wygs_detail, id, "_SEMA end_of_amend _peer._sema_extend.wait()");
  _peer._sema_extend.wait();
}

QDGL_NAMESPACE_END
