// The text RPC over TCP (both builds).
#include "qdgl_rpc.h"

#include <string.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "qdgl_trc_text.h"
#include "qdgl_utf.h"
#include "qdwin/errors.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kIoFill = 0x140C0300u;
#if defined(QDGL_BUILD_COMPAT)
constexpr uint32_t kIoReget = 0x140C0700u;  // compatibility build only
#endif
constexpr uint32_t kServerRequestDtor = 0x14170200u;
constexpr uint32_t kConsumeRequest = 0x14170300u;
constexpr uint32_t kServerFill = 0x14170400u;
constexpr uint32_t kServerFlush = 0x14170500u;
#if defined(QDGL_BUILD_COMPAT)
constexpr uint32_t kClientCtor = 0x14180100u;  // compatibility build only
#endif
constexpr uint32_t kClientRequest = 0x14190100u;
constexpr uint32_t kEndOfRequest = 0x14190300u;
constexpr uint32_t kClientFill = 0x14190400u;
constexpr uint32_t kClientFlush = 0x14190500u;

// Bytes one socket read takes, and the core build's fixed buffers: a read
// fills the emptied input buffer at most, and the output buffer is sent
// whenever it is full.  64 KB pieces keep a message of a few kilobytes to
// one send and one receive a side (512-byte pieces cost a system call and
// a wake-up of the peer per piece, twenty times the round trip of the same
// bytes sent at once), while a long message still streams.
constexpr unsigned kCoreBufferSize = 65536u;
constexpr unsigned kReadSize = qdgl_build_compat ? 16384u : kCoreBufferSize;
constexpr unsigned kDefaultMaxMessage = 64u << 20;

// Detail event of the read traces (event bit 0x4000000).
constexpr qdgl_trc_event kReadDetail{0x4000000u, qdgl_hook(64)};

std::atomic<unsigned> g_max_message{kDefaultMaxMessage};

#if defined(QDGL_BUILD_CORE)
qdgl_rpc_server* const kFreeSlot = reinterpret_cast<qdgl_rpc_server*>(-1);
qdgl_sync_lock_private& sockets_lock() {
  static qdgl_sync_lock_private* lock = new qdgl_sync_lock_private;
  return *lock;
}
#endif

#if defined(QDGL_BUILD_COMPAT)
qdgl_ntarray_of<char, 0> narrow(const unsigned short* host) {
  return host ? qdgl_uni_to_qdgl_str(host) : qdgl_ntarray_of<char, 0>();
}
#endif

// A message too long for the reader ends the read as the socket's own read
// failures do in this build.
#if defined(QDGL_BUILD_CORE)
[[noreturn]] void throw_message_too_long() {
  throw exc_comm_failure_t(__FILE__, __LINE__, "rpc message too long");
}
#else
[[noreturn]] void throw_message_too_long() {
  throw static_cast<unsigned long>(qdwin::WSAECONNABORTED);
}
#endif

// The area that socket reads go to, one per thread and kept: a read is
// copied out of it at once, and allocating it for every read made the
// allocator give the pages back and fault them in again each time.
char* read_area() {
  thread_local std::unique_ptr<char[]> area;
  if (!area) area.reset(new (std::nothrow) char[kReadSize]);
  return area.get();
}

}  // namespace

unsigned qdgl_rpc_max_message_size() { return g_max_message.load(std::memory_order_relaxed); }

void qdgl_rpc_set_max_message_size(unsigned bytes) {
  g_max_message.store(bytes ? bytes : kDefaultMaxMessage, std::memory_order_relaxed);
}

// Factory.

qdgl_rpc_server_factory::qdgl_rpc_server_factory(const char* service, type t)
    : qdgl_socket_factory(
          service, t ? qdgl_socket_factory::stream : static_cast<qdgl_socket_factory::type>(0)) {}

#if defined(QDGL_BUILD_COMPAT)
qdgl_rpc_server_factory::qdgl_rpc_server_factory(const char* service, const char* host)
    : qdgl_socket_factory(service, host) {}

qdgl_rpc_server_factory::qdgl_rpc_server_factory(const char* service, const unsigned short* host)
    : qdgl_socket_factory(service, static_cast<const char*>(narrow(host))) {}
#endif

// Server.

#if defined(QDGL_BUILD_CORE)
std::vector<qdgl_rpc_server*> qdgl_rpc_server::_sockets;
#endif

qdgl_rpc_server::qdgl_rpc_server(qdgl_rpc_server_factory& factory)
    : _is_client_dead(false), _socket(factory) {
  enter_registry();
}

qdgl_rpc_server::~qdgl_rpc_server() {
  leave_registry();
  try {
    _socket.close_socket();
  } catch (...) {}
}

#if defined(QDGL_BUILD_CORE)
void qdgl_rpc_server::enter_registry() {
  qdgl_sync_monitor m(sockets_lock());
  for (slot_ = 0; slot_ < _sockets.size(); ++slot_)
    if (_sockets[slot_] == kFreeSlot) break;
  if (slot_ == _sockets.size())
    _sockets.push_back(this);
  else
    _sockets[slot_] = this;
}

void qdgl_rpc_server::leave_registry() noexcept {
  try {
    qdgl_sync_monitor m(sockets_lock());
    if (slot_ < _sockets.size() && _sockets[slot_] == this) _sockets[slot_] = kFreeSlot;
  } catch (...) {}
}

void qdgl_rpc_server::close_all_connections() {
  qdgl_sync_monitor m(sockets_lock());
  for (qdgl_rpc_server*& s : _sockets) {
    if (s != kFreeSlot) {
      try {
        s->_socket.close_socket();
      } catch (...) {}
    }
    s = kFreeSlot;
  }
}
#else
void qdgl_rpc_server::enter_registry() {}
void qdgl_rpc_server::leave_registry() noexcept {}
#endif

// Client.

#if defined(QDGL_BUILD_COMPAT)
qdgl_rpc_client::qdgl_rpc_client(const char* service)
    : _is_server_dead(false), _socket(service, nullptr) {}

qdgl_rpc_client::qdgl_rpc_client(const char* service, const char* host)
    : _is_server_dead(false), _socket(service, host) {
  QDGL_TRACE(qdgl_trc_entry, kClientCtor, this, "%s, %s", service ? service : "(null)",
             host ? host : "(null)");
}

qdgl_rpc_client::qdgl_rpc_client(const char* service, const unsigned short* host)
    : _is_server_dead(false), _socket(service, static_cast<const char*>(narrow(host))) {
  QDGL_TRACE_POINT(qdgl_trc_entry, kClientCtor, this);
}
#else
qdgl_rpc_client::qdgl_rpc_client(const char* service, const char* host)
    : _is_server_dead(0), _socket(service, host ? host : "127.0.0.1") {}
#endif

qdgl_rpc_client::~qdgl_rpc_client() = default;

// The two streams.

qdgl_rpc_input_output::qdgl_rpc_input_output(qdgl_socket& socket, std::string& pending)
    : qdgl_input_buffer_mixin(qdgl_buffer_capacity{kCoreBufferSize}),
      qdgl_output_buffer_mixin(qdgl_buffer_capacity{kCoreBufferSize}),
      socket_(socket),
      pending_(pending),
      message_bytes_(0) {}

qdgl_rpc_input_output::~qdgl_rpc_input_output() = default;

char qdgl_rpc_input_output::really_get_char() {
  const int c = get_buffered_char();
  if (c >= 0) return static_cast<char>(c);
  if constexpr (qdgl_build_compat) {
    set_end_of_input();
    return 0;
  } else {
    return end_of_input(0);
  }
}

void qdgl_rpc_input_output::really_put_char(char c) { put_buffered_char(c); }

void qdgl_rpc_input_output::really_put_run(const char* s, size_t n) { put_buffered_run(s, n); }

// The unread bytes of the buffer up to the next 0x00 (a message's end is
// taken with get_char); what is not buffered yet is read by get_char.
const char* qdgl_rpc_input_output::really_peek_run() { return peek_buffered_run(); }

void qdgl_rpc_input_output::really_skip_run(size_t n) { skip_buffered(n); }

void qdgl_rpc_input_output::flush() { flush_buffer(); }

void qdgl_rpc_input_output::fill_buffer() {
  // The bytes to give: those kept from an earlier read, else one socket
  // read, taken from the read area itself (only what the reader does not
  // take is kept).
  const bool kept = !pending_.empty();
  const char* from = pending_.data();
  size_t have = pending_.size();
  if (!kept) {
    char* area = read_area();
    if (!area) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    try {
      QDGL_TRACE(kReadDetail, kIoFill, this, "Waiting for Socket Read");
      const unsigned n = socket_.read(area, kReadSize);
      QDGL_TRACE(kReadDetail, kIoFill, this, "After Socket Read:%d", static_cast<int>(n));
      if (n > 0) {
        from = area;
        have = n;
      } else if constexpr (qdgl_build_compat) {
        QDGL_TRACE(qdgl_trc_error, kIoFill, this, "ERROR: Invalid Length=%d in fill buffer.",
                   static_cast<int>(n));
        throw 0;
      }
    } catch (...) {
      QDGL_TRACE(qdgl_trc_error, kIoFill, this, "ERROR: thrown in fill buffer.");
      throw;
    }
  }
  if (have == 0) return;
  // Give the reader no more than the rest of its own message; what follows
  // its 0x00 waits for the next exchange.
  const char* zero = static_cast<const char*>(memchr(from, 0, have));
  size_t give = zero ? static_cast<size_t>(zero - from) + 1 : have;
  const size_t body = zero ? give - 1 : give;
  if (message_bytes_ + body > qdgl_rpc_max_message_size()) {
    QDGL_TRACE(qdgl_trc_error, kIoFill, this, "ERROR: message longer than %u bytes.",
               qdgl_rpc_max_message_size());
    pending_.clear();
    socket_.close_socket();
    throw_message_too_long();
  }
  give = add_data(from, static_cast<unsigned>(give));
  message_bytes_ = (zero && give == body + 1) ? 0 : message_bytes_ + give;
  if (kept) {
    pending_.erase(0, give);
    return;
  }
  try {
    pending_.append(from + give, have - give);
  } catch (const std::bad_alloc&) {
    QDGL_TRACE(qdgl_trc_error, kIoFill, this, "ERROR: thrown in fill buffer.");
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
}

void qdgl_rpc_input_output::really_flush_buffer(const char* data, length_type n) {
  length_type sent = 0;
  while (sent < n)
    sent += static_cast<length_type>(socket_.write(data + sent, static_cast<unsigned>(n - sent)));
}

#if defined(QDGL_BUILD_COMPAT)
void qdgl_rpc_input_output::reget() {
  qdgl_trc_scope<kIoReget, 33, 0x1000> scope(this);
  clear_data();
  pending_.clear();
  message_bytes_ = 0;
  qdgl_rpc_input_output::fill_buffer();
}

void qdgl_rpc_input_output::resend() {
  const char* last = get_last_output_buffer();
  if (last && get_last_output_buffer_length() > 0)
    really_flush_buffer(last, get_last_output_buffer_length());
}
#endif

// Server exchange.

qdgl_rpc_server_request::qdgl_rpc_server_request(qdgl_rpc_server& server)
    : qdgl_rpc_input_output(server._socket, server.pending_), _server(server) {}

qdgl_rpc_server_request::~qdgl_rpc_server_request() {
  qdgl_trc_scope<kServerRequestDtor, 33, 0x1000> scope(this);
  try {
    if (_server._is_client_dead) return;
    if constexpr (qdgl_build_compat)
      QDGL_TRACE(qdgl_trc_detail4, kServerRequestDtor, this, "!_server->_is_client_dead");
    put_char(0);
    flush();
  } catch (...) {
    mark_client_dead(kServerRequestDtor);
    // A destructor cannot pass the failure on; the mark tells the user.
  }
}

void qdgl_rpc_server_request::mark_client_dead(uint32_t trace_id) {
  if constexpr (qdgl_build_compat)
    QDGL_TRACE(qdgl_trc_detail4, trace_id, this, "set _server->_is_client_dead");
  _server._is_client_dead = true;
}

void qdgl_rpc_server_request::consume_request() {
  qdgl_trc_scope<kConsumeRequest, 33, 0x1000> scope(this);
  while (!_server._is_client_dead && !empty()) get_char();
}

void qdgl_rpc_server_request::fill_buffer() {
  qdgl_trc_scope<kServerFill, 33, 0x1000> scope(this);
  try {
    qdgl_rpc_input_output::fill_buffer();
  } catch (...) {
    mark_client_dead(kServerFill);
    throw;
  }
}

void qdgl_rpc_server_request::really_flush_buffer(const char* data, length_type n) {
  qdgl_trc_scope<kServerFlush, 33, 0x1000> scope(this);
  try {
    qdgl_rpc_input_output::really_flush_buffer(data, n);
  } catch (...) {
    mark_client_dead(kServerFlush);
    throw;
  }
}

// Client exchange.

qdgl_rpc_client_request::qdgl_rpc_client_request(qdgl_rpc_client& client)
    : qdgl_rpc_input_output(client._socket, client.pending_), _client(client) {
  QDGL_TRACE(qdgl_trc_detail4, kClientRequest, this, "Creating Client Request");
  qdgl_if_compat([](auto& c) { c._lock.request(); }, _client);
}

qdgl_rpc_client_request::~qdgl_rpc_client_request() {
  try {
    while (!_client.is_server_dead() && !empty()) get_char();
  } catch (...) {}
  qdgl_if_compat(
      [](auto& c) {
        try {
          c._lock.release();
        } catch (...) {}
      },
      _client);
  QDGL_TRACE(qdgl_trc_detail4, kClientRequest, this, "Destroying Client Request");
}

void qdgl_rpc_client_request::mark_server_dead() { _client._is_server_dead = true; }

void qdgl_rpc_client_request::end_of_request() {
  qdgl_trc_scope<kEndOfRequest, 33, 0x1000> scope(this);
  try {
    put_char(0);
    flush();
  } catch (...) {
    if constexpr (qdgl_build_compat) {
      QDGL_TRACE(qdgl_trc_error, kEndOfRequest, this, "ERROR: Exception throw: SERVER DIED");
      mark_server_dead();
    }
    throw;
  }
}

#if defined(QDGL_BUILD_COMPAT)
void qdgl_rpc_client_request::quit_without_wait() { mark_server_dead(); }
#endif

void qdgl_rpc_client_request::fill_buffer() {
  qdgl_trc_scope<kClientFill, 33, 0x1000> scope(this);
  try {
    qdgl_rpc_input_output::fill_buffer();
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kClientFill, this, "ERROR: Catch in Catch Exception: SERVER DIED");
    mark_server_dead();
    throw;
  }
}

void qdgl_rpc_client_request::really_flush_buffer(const char* data, length_type n) {
  qdgl_trc_scope<kClientFlush, 33, 0x1000> scope(this);
  try {
    qdgl_rpc_input_output::really_flush_buffer(data, n);
  } catch (...) {
    QDGL_TRACE(qdgl_trc_detail4, kClientFlush, this, "set _client->_is_server_dead");
    mark_server_dead();
    throw;
  }
}

QDGL_NAMESPACE_END
