// Datagram calls with Winsock's results over the POSIX socket interface.
#include "qdwin/winsock_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "qdwin/errors.h"

namespace qdwin {
namespace {

bool loopback(uint32_t address_net) { return (ntohl(address_net) >> 24) == 127; }

// The system refuses a loopback-bound socket's send to another network
// with EINVAL; Winsock says the network is unreachable.
uint32_t send_error(socket_t s, int e, const sockaddr_in& to) {
  if (e == EINVAL && to.sin_family == AF_INET && !loopback(to.sin_addr.s_addr)) {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
        own.sin_family == AF_INET && loopback(own.sin_addr.s_addr))
      return WSAENETUNREACH;
  }
  return wsa_error_from_errno(e);
}

// A handle that is no socket, or a buffer that is none: the call's error set.
bool bad_call(socket_t s, const void* buffer, int size) {
  if (s < 0) {
    set_last_error(WSAENOTSOCK);
    return true;
  }
  if ((!buffer && size > 0) || size < 0) {
    set_last_error(WSAEFAULT);
    return true;
  }
  return false;
}

}  // namespace

int sendto(socket_t s, const void* buffer, int size, int flags, const sockaddr_in& to) {
  if (bad_call(s, buffer, size)) return SOCKET_ERROR;
  for (;;) {
    const ssize_t n = ::sendto(s, buffer, static_cast<size_t>(size), flags | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    set_last_error(send_error(s, errno, to));
    return SOCKET_ERROR;
  }
}

int recvfrom(socket_t s, void* buffer, int size, int flags, sockaddr_in* from) {
  if (bad_call(s, buffer, size)) return SOCKET_ERROR;
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    // MSG_TRUNC: the datagram's whole length, so that a cut one is known.
    const ssize_t n = ::recvfrom(s, buffer, static_cast<size_t>(size), flags | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error(wsa_error_from_errno(errno));
      return SOCKET_ERROR;
    }
    if (from) *from = peer;
    if (n > size) {
      set_last_error(WSAEMSGSIZE);
      return SOCKET_ERROR;
    }
    return static_cast<int>(n);
  }
}

}  // namespace qdwin
