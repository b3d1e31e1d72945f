// The default seams: UDP sockets on POSIX with Windows Sockets error
// numbers, the platform layer's clock, and the topology client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qdpl.h"
#include "qdrm_seams.h"
#include "qdwin/errors.h"
#include "qdwin/winsock.h"

namespace {

// The largest UDP payload over IPv4.
constexpr int kMaxUdpDatagram = 65507;

int wsa_error() { return static_cast<int>(qdwin::wsa_error_from_errno(errno)); }

bool all_digits(const char* text) {
  if (!*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

class posix_net final : public qdrm_net {
 public:
  int startup(int* max_datagram) override {
    *max_datagram = kMaxUdpDatagram;
    return 0;
  }
  void cleanup() override {}

  bool service_port(const char* name, uint16_t* port, int* error) override {
    // Windows looks names up only; the socket module would take a number.
    if (all_digits(name) || !qdwin::getservbyname(name, "udp", port)) {
      *error = 11004;  // WSANO_DATA
      return false;
    }
    return true;
  }

  int open(uint16_t port, int* error, int* step) override {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      *error = wsa_error();
      *step = 1;
      return -1;
    }
    // Address reuse in the form that Linux grants only to later binders of
    // the same effective user: with SO_REUSEADDR a process of another user
    // could bind the port as well and take the node's datagrams.
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      *error = wsa_error();
      *step = 2;
      ::close(s);
      return -1;
    }
    // Every node of a machine has an address of its own and all nodes share
    // the port, so a node binds its own address rather than all of them.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      *error = wsa_error();
      *step = 3;
      ::close(s);
      return -1;
    }
    return s;
  }

  void close(int socket) override { ::close(socket); }

  int wait_readable(int socket, int seconds, int* error) override {
    if (seconds < 0) {
      *error = 10022;  // WSAEINVAL
      return -1;
    }
    const long long limit_ms = static_cast<long long>(seconds) * 1000;
    const long long start = now_ms();
    for (;;) {
      int timeout = -1;
      if (seconds != 2147483647) {
        const long long left = limit_ms - (now_ms() - start);
        timeout = left <= 0 ? 0 : static_cast<int>(left > 1000000000 ? 1000000000 : left);
      }
      pollfd p{socket, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r > 0) {
        if (p.revents & POLLNVAL) {
          *error = 10038;  // WSAENOTSOCK
          return -1;
        }
        return 1;
      }
      if (r == 0) {
        if (timeout >= 0 && now_ms() - start >= limit_ms) return 0;
        continue;
      }
      if (errno == EINTR) continue;
      *error = wsa_error();
      return -1;
    }
  }

  int receive(int socket, void* buffer, int size, sockaddr_in* from, int* error) override {
    for (;;) {
      socklen_t len = sizeof *from;
      const ssize_t n = ::recvfrom(socket, buffer, size > 0 ? static_cast<size_t>(size) : 0,
                                   MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &len);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      *error = wsa_error();
      return -1;
    }
  }

  int receive_queued(int socket, void* buffer, int size, sockaddr_in* from, int* error) override {
    for (;;) {
      socklen_t len = sizeof *from;
      const ssize_t n =
          ::recvfrom(socket, buffer, size > 0 ? static_cast<size_t>(size) : 0,
                     MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &len);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      *error = errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : wsa_error();
      return -1;
    }
  }

  int send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) override {
    for (;;) {
      const ssize_t n = ::sendto(socket, buffer, static_cast<size_t>(size), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (n >= 0) return 0;
      if (errno == EINTR) continue;
      *error = wsa_error();
      return -1;
    }
  }

 private:
  static long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

class platform_clock final : public qdrm_clock {
 public:
  void now(int* seconds, int* milliseconds) override {
    *seconds = 0;
    *milliseconds = 0;
    qdpl_query_init_time(seconds, milliseconds);
  }
};

}  // namespace

qdrm_net* qdrm_net_default() {
  static posix_net net;
  return &net;
}

qdrm_clock* qdrm_clock_default() {
  static platform_clock clock;
  return &clock;
}
