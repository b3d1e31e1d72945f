// TCP sockets: listening factories and connected streams (both builds).
#include "qdgl_socket.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

#include "qdgl_socket_os.h"
#include "qdgl_trc_text.h"
#include "qdwin/errors.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kSocketCtor = 0x140D0100u;
constexpr uint32_t kSocketDtor = 0x140D0200u;
constexpr uint32_t kServiceLookup = 0x140D0300u;
constexpr uint32_t kHostLookup = 0x140D0400u;
constexpr uint32_t kClose = 0x140D0B00u;
#if defined(QDGL_BUILD_COMPAT)
constexpr uint32_t kReconnect = 0x140D0C00u;  // compatibility build only
#endif
constexpr uint32_t kRead = 0x140D0D00u;
constexpr uint32_t kWrite = 0x140D0E00u;
constexpr uint32_t kFactoryCtor = 0x140E0100u;
constexpr uint32_t kFactoryDtor = 0x140E0200u;

// Backlog of a listening socket.
constexpr int kBacklog = qdgl_build_compat ? 0x7FFFFFFF : 5;

qdgl_socket_os_calls real_calls() {
  return {qdwin::getservbyname, qdwin::inet_addr,   qdwin::gethostbyname, qdwin::gethostname,
          qdwin::socket,        qdwin::closesocket, qdwin::shutdown,      qdwin::setsockopt,
          qdwin::bind,          qdwin::listen,      qdwin::accept,        qdwin::connect,
          qdwin::recv,          qdwin::send,        qdwin::select_read};
}

// A failed call that left no error number is still a failure.
uint32_t last_socket_error() {
  const uint32_t e = qdwin::get_last_error();
  return e ? e : qdwin::WSAEINVAL;
}

[[noreturn]] void raise_socket_error(const char* file, int line, uint32_t error) {
  qdwin::set_last_error(error);
  exc_t::throw_tcpip_error(file, line, error);
  throw exc_should_not_execute_t(file, line, "exc_should_not_execute");
}

[[noreturn]] void raise_last_socket_error(const char* file, int line) {
  raise_socket_error(file, line, last_socket_error());
}

// A failed receive (error trace under the socket's read id) and a failed
// send: the compatibility build throws the socket error, the core build its
// communication failure.
#if defined(QDGL_BUILD_COMPAT)
[[noreturn]] void raise_read_error(const void* object) {
  const uint32_t error = last_socket_error();
  char text[512];
  QDGL_TRACE(qdgl_trc_error, kRead, object, "ERROR Socket Recv rc=%d\n%s", static_cast<int>(error),
             qdgl_error_text(error, text, sizeof text));
  qdwin::set_last_error(error);
  throw static_cast<unsigned long>(error);
}
[[noreturn]] void raise_write_error(uint32_t error) {
  raise_socket_error(__FILE__, __LINE__, error);
}
#else
[[noreturn]] void raise_read_error(const void* object) {
  const uint32_t error = last_socket_error();
  QDGL_TRACE(qdgl_trc_error, kRead, object, "ERROR Socket Recv rc=%d\n", static_cast<int>(error));
  qdwin::set_last_error(error);
  throw exc_comm_failure_t(__FILE__, __LINE__, "exc_comm_failure");
}
[[noreturn]] void raise_write_error(uint32_t) {
  throw exc_comm_failure_t(__FILE__, __LINE__, "exc_comm_failure");
}
#endif

// Port of a service, in network byte order.
uint16_t service_port(const char* service) {
  QDGL_TRACE(qdgl_trc_entry, kServiceLookup, nullptr,
             qdgl_build_compat ? "Service Name:%s" : "service name = %s\n",
             service ? service : "(null)");
  qdgl_trc_scope<kServiceLookup, 33, 0x1000> scope;
  uint16_t port = 0;
  if (!qdgl_socket_os().getservbyname(service, nullptr, &port))
    raise_last_socket_error(__FILE__, __LINE__);
  return port;
}

// Address of a host, in network byte order: dotted digits as they are,
// anything else (INADDR_NONE, "255.255.255.255", included) through a name
// lookup.
uint32_t host_address(const char* host) {
  QDGL_TRACE(qdgl_trc_entry, kHostLookup, nullptr, "Host Name:%s", host ? host : "(null)");
  qdgl_trc_scope<kHostLookup, 33, 0x1000> scope;
  uint32_t address = qdgl_socket_os().inet_addr(host);
  if (address != INADDR_NONE) return address;
  if (!qdgl_socket_os().gethostbyname(host, &address)) raise_last_socket_error(__FILE__, __LINE__);
  return address;
}

sockaddr_in make_address(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = address;
  return a;
}

// The compatibility build's connections leave from this node's address, so
// that a daemon's peer can tell which node speaks; a destination of the
// other kind (loopback or not) than the node's address, or a failed bind,
// leaves the choice to the system.
void bind_node_address(qdwin::socket_t s, uint32_t destination) {
  const uint32_t node = qdgl_socket_os().inet_addr(qdwin::node_address().c_str());
  if (node == INADDR_NONE) return;
  auto loopback = [](uint32_t a) { return (ntohl(a) >> 24) == 127; };
  if (loopback(node) != loopback(destination)) return;
  if (qdgl_socket_os().bind(s, make_address(node, 0)) != 0)
    QDGL_TRACE(qdgl_trc_detail4, kSocketCtor, nullptr, "bind to the node's address failed rc=%d",
               static_cast<int>(last_socket_error()));
}

// Sets a 4-byte integer option of 1; on failure traces, closes the new
// socket and throws the error.
void set_option(qdwin::socket_t s, int option) {
  const int one = 1;
  if (qdgl_socket_os().setsockopt(s, SOL_SOCKET, option, &one, sizeof one) == 0) return;
  const uint32_t error = last_socket_error();
  char text[512];
  QDGL_TRACE(qdgl_trc_error, kSocketCtor, nullptr, "ERROR in setsockopt failure rc=%d\n%s",
             static_cast<int>(error), qdgl_error_text(error, text, sizeof text));
  qdgl_socket_os().closesocket(s);
  raise_socket_error(__FILE__, __LINE__, error);
}

// Sends a short piece at once instead of holding it back until the peer
// has acknowledged the previous one: a long message goes in several writes,
// and waiting for a delayed acknowledgement would add tens of milliseconds
// to the exchange.  Only the timing of segments changes, never the bytes,
// so a failure is ignored; it is not one of the options that the socket
// calls report.
void send_without_delay(qdwin::socket_t s) {
  const int one = 1;
  qdwin::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Shuts down (compatibility build only) and closes a socket; the result of
// closesocket.
int shut_and_close(qdwin::socket_t s) {
  if (qdgl_build_compat) qdgl_socket_os().shutdown(s, qdwin::SD_BOTH);
  return qdgl_socket_os().closesocket(s);
}

// A bind, listen or connect of a new socket failed: traces the error with
// format ("... rc=%d\n"), closes the socket and throws the error.
[[noreturn]] void fail_new_socket(qdwin::socket_t s, uint32_t id, const void* object,
                                  const char* format) {
  const uint32_t error = last_socket_error();
  QDGL_TRACE(qdgl_trc_error, id, object, format, static_cast<int>(error));
  shut_and_close(s);
  raise_socket_error(__FILE__, __LINE__, error);
}

}  // namespace

qdgl_socket_os_calls& qdgl_socket_os() {
  static qdgl_socket_os_calls calls = real_calls();
  return calls;
}

void qdgl_socket_reset_os() { qdgl_socket_os() = real_calls(); }

// Factories.

qdgl_socket_factory::qdgl_socket_factory(const char* service, type t)
    : _handle(qdwin::INVALID_SOCKET) {
  QDGL_TRACE(qdgl_trc_entry, kFactoryCtor, this, "%s, %d", service ? service : "(null)",
             static_cast<int>(t));
  qdgl_trc_scope<kFactoryCtor, 33, 0x1000> scope(this);
  listen_on(service, htonl(INADDR_ANY));
}

qdgl_socket_factory::qdgl_socket_factory(const char* service, const char* host)
    : _handle(qdwin::INVALID_SOCKET) {
  QDGL_TRACE(qdgl_trc_entry, kFactoryCtor, this, "%s, %s", service ? service : "(null)",
             host ? host : "(null)");
  qdgl_trc_scope<kFactoryCtor, 33, 0x1000> scope(this);
  listen_on(service, host ? host_address(host) : htonl(INADDR_ANY));
}

// The names are looked up before the socket exists, so a failed lookup
// leaves nothing open.  Both builds set SO_REUSEADDR: on this platform it
// only lets a restarted server bind while connections of its predecessor
// linger in TIME_WAIT, which Windows allows without the option.
void qdgl_socket_factory::listen_on(const char* service, uint32_t address) {
  const uint16_t port = service_port(service);
  const qdwin::socket_t s = qdgl_socket_os().socket(AF_INET, SOCK_STREAM, 0);
  if (s == qdwin::INVALID_SOCKET) raise_last_socket_error(__FILE__, __LINE__);
  set_option(s, SO_REUSEADDR);
  if (qdgl_socket_os().bind(s, make_address(address, port)) != 0)
    fail_new_socket(s, kFactoryCtor, this, "ERROR bind failure rc=%d\n");
  if (qdgl_socket_os().listen(s, kBacklog) != 0)
    fail_new_socket(s, kFactoryCtor, this, "ERROR listen failure rc=%d\n");
  _handle = s;
  QDGL_TRACE(qdgl_trc_detail4, kFactoryCtor, this, "socket handle(Socket Factory) = 0x%x",
             static_cast<unsigned>(s));
}

qdgl_socket_factory::~qdgl_socket_factory() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kFactoryDtor, this);
  qdgl_trc_scope<kFactoryDtor, 33, 0x1000> scope(this);
  if (_handle == qdwin::INVALID_SOCKET) return;
  const int rc = shut_and_close(_handle);
  QDGL_TRACE(qdgl_trc_detail3, kFactoryDtor, this, "close(_handle:0x%x) = rc == %d",
             static_cast<unsigned>(_handle), rc);
}

// Connected sockets.

qdgl_socket::qdgl_socket(qdgl_socket_factory& factory)
    : _handle(qdwin::INVALID_SOCKET), closed_(false) {
  QDGL_TRACE(qdgl_trc_entry, kSocketCtor, this, "%p", static_cast<void*>(&factory));
  qdgl_trc_scope<kSocketCtor, 33, 0x1000> scope(this);
  sockaddr_in peer;
  const qdwin::socket_t s =
      qdgl_socket_os().accept(factory._handle, qdgl_build_compat ? &peer : nullptr);
  QDGL_TRACE(qdgl_trc_detail4, kSocketCtor, this, "socket handle = 0x%x", static_cast<unsigned>(s));
  if (s == qdwin::INVALID_SOCKET) raise_last_socket_error(__FILE__, __LINE__);
  if (qdgl_build_compat) set_option(s, SO_KEEPALIVE);
  send_without_delay(s);
  _handle = s;
}

// The compatibility build keeps the names for reconnect and takes an empty
// host as this computer's name; the core build takes it as this node's
// address.
#if defined(QDGL_BUILD_COMPAT)
qdgl_socket::qdgl_socket(const char* service, const char* host)
    : _handle(qdwin::INVALID_SOCKET), closed_(false), host_(host), service_(service) {
  QDGL_TRACE(qdgl_trc_entry, kSocketCtor, this, "%s, %s", service ? service : "(null)",
             host ? host : "(null)");
  qdgl_trc_scope<kSocketCtor, 33, 0x1000> scope(this);
  if (!host || !*host) {
    char name[255];
    if (qdgl_socket_os().gethostname(name, sizeof name) != 0)
      raise_last_socket_error(__FILE__, __LINE__);
    host_ = name;
  }
  connect_to(service_, host_);
}
#else
qdgl_socket::qdgl_socket(const char* service, const char* host)
    : _handle(qdwin::INVALID_SOCKET), closed_(false) {
  QDGL_TRACE(qdgl_trc_entry, kSocketCtor, this, "%s, %s", service ? service : "(null)",
             host ? host : "(null)");
  qdgl_trc_scope<kSocketCtor, 33, 0x1000> scope(this);
  const std::string node = qdwin::node_address();
  connect_to(service, host && *host ? host : node.c_str());
}
#endif

// Looks the names up first, so a failed lookup leaves nothing open.  The
// compatibility build asks for keep-alive probes; the core build sets
// SO_REUSEADDR.  A failed connect throws its own error (10061 refused ...).
void qdgl_socket::connect_to(const char* service, const char* host) {
  const uint16_t port = service_port(service);
  const uint32_t address = host_address(host);
  const qdwin::socket_t s = qdgl_socket_os().socket(AF_INET, SOCK_STREAM, 0);
  if (s == qdwin::INVALID_SOCKET) raise_last_socket_error(__FILE__, __LINE__);
  QDGL_TRACE(qdgl_trc_detail4, kSocketCtor, this, "socket handle = 0x%x", static_cast<unsigned>(s));
  set_option(s, qdgl_build_compat ? SO_KEEPALIVE : SO_REUSEADDR);
  if (qdgl_build_compat) bind_node_address(s, address);
  if (qdgl_socket_os().connect(s, make_address(address, port)) != 0)
    fail_new_socket(s, kSocketCtor, this, "ERROR connect failure rc=%d\n");
  send_without_delay(s);
  _handle = s;
  closed_ = false;
}

void qdgl_socket::close_handle() {
  const int rc = shut_and_close(_handle);
  QDGL_TRACE(qdgl_trc_detail3, kClose, this, "close(_handle:0x%x) = rc == %d",
             static_cast<unsigned>(_handle), rc);
  _handle = qdwin::INVALID_SOCKET;
  closed_ = true;
}

qdgl_socket::~qdgl_socket() {
  if (closed_ || _handle == qdwin::INVALID_SOCKET) return;
  QDGL_TRACE(qdgl_trc_entry, kSocketDtor, this, "Handle:0x%X", static_cast<unsigned>(_handle));
  qdgl_trc_scope<kSocketDtor, 33, 0x1000> scope(this);
  close_handle();
}

void qdgl_socket::close_socket() {
  QDGL_TRACE(qdgl_trc_entry, kClose, this, "Handle:0x%X", static_cast<unsigned>(_handle));
  qdgl_trc_scope<kClose, 33, 0x1000> scope(this);
  // A second close would close whatever descriptor took the number since.
  if (closed_ || _handle == qdwin::INVALID_SOCKET) {
    closed_ = true;
    return;
  }
  close_handle();
}

unsigned qdgl_socket::read(void* buffer, unsigned size) {
  QDGL_TRACE_POINT(qdgl_trc_entry, kRead, this);
  qdgl_trc_scope<kRead, 33, 0x1000> scope(this);
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  qdgl_if_compat([](auto& s) { s.wait_before_read(); }, *this);
  const int n = qdgl_socket_os().recv(_handle, buffer, want, 0);
  if (n < 0) raise_read_error(this);
  return static_cast<unsigned>(n);
}

unsigned qdgl_socket::write(const void* buffer, unsigned size) {
  QDGL_TRACE_POINT(qdgl_trc_entry, kWrite, this);
  qdgl_trc_scope<kWrite, 33, 0x1000> scope(this);
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int n = qdgl_socket_os().send(_handle, buffer, want, 0);
  if (n < 0) {
    const uint32_t error = last_socket_error();
    char text[512];
    QDGL_TRACE(qdgl_trc_error, kWrite, this, "ERROR Socket(0x%X) write rc=%d\n%s",
               static_cast<unsigned>(_handle), static_cast<int>(error),
               qdgl_error_text(error, text, sizeof text));
    qdwin::set_last_error(error);
    raise_write_error(error);
  }
  return static_cast<unsigned>(n);
}

#if defined(QDGL_BUILD_COMPAT)
void qdgl_socket::wait_before_read() {
  if (!select_wait_) return;
  const int r = qdgl_socket_os().select_read(_handle, select_timeout_);
  if (r != 1) {
    // A time-out sets no socket error of its own: report it as one.
    const uint32_t error = r == 0 ? qdwin::WSAETIMEDOUT : last_socket_error();
    char text[512];
    QDGL_TRACE(qdgl_trc_error, kRead, this, "ERROR Socket(0x%X) Select selcRC=%d(0x%X)rc=%d\n%s",
               static_cast<unsigned>(_handle), r, static_cast<unsigned>(r), static_cast<int>(error),
               qdgl_error_text(error, text, sizeof text));
    qdwin::set_last_error(error);
    throw static_cast<unsigned long>(error);
  }
}

void qdgl_socket::reconnect() {
  QDGL_TRACE_POINT(qdgl_trc_entry, kReconnect, this);
  qdgl_trc_scope<kReconnect, 33, 0x1000> scope(this);
  close_socket();
  ++retry_count_;
  connect_to(service_, host_);
}

void qdgl_socket::doSelectWait(int seconds) {
  select_wait_ = true;
  select_timeout_ = seconds;
}
#endif

QDGL_NAMESPACE_END
