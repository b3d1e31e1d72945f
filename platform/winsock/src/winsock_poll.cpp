// Peers, non-blocking accept and receive, the node's "this computer"
// address and the polled select sets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/winsock.h"

namespace qdwin {
namespace {

// Provides accept and receive calls that do not wait, a host lookup that sends the loopback
// address to the node's own, and a select built on poll. Socket sets are arrays with a count:
// set_add fills them, and select takes them as requests and rewrites them in place with the ready
// sockets, so they must be filled again before the next call. Failures leave a WSA code behind, as
// in the blocking calls.
int fail_errno() {
  set_last_error(wsa_error_from_errno(errno));
  return SOCKET_ERROR;
}

bool bad_handle(socket_t s) {
  if (s >= 0) return false;
  set_last_error(WSAENOTSOCK);
  return true;
}

// The product's name for this computer.
constexpr const char* kThisComputer = "127.0.0.1";

}  // namespace

bool getpeername(socket_t s, sockaddr_in* address) {
  if (bad_handle(s)) return false;
  socklen_t size = sizeof *address;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(address), &size) == 0) return true;
  fail_errno();
  return false;
}

bool host_address(const char* host, uint32_t* address) {
  if (!host || !*host) {
    set_last_error(WSAHOST_NOT_FOUND);
    return false;
  }
  const char* text = std::strcmp(host, kThisComputer) == 0 ? nullptr : host;
  // This string owns the characters text may point to, so it has to live until the lookup below is
  // done.
  const std::string node = text ? std::string() : node_address();
  if (!text) text = node.c_str();
  struct in_addr a;
  // Numeric text, short forms such as "127.1" included, is settled here without a name lookup.
  if (::inet_aton(text, &a) != 0) {
    *address = a.s_addr;
    return true;
  }
  return gethostbyname(text, address);
}

socket_t accept_nonblocking(socket_t s, sockaddr_in* peer) {
  if (bad_handle(s)) return INVALID_SOCKET;
  for (;;) {
    sockaddr_in a;
    socklen_t size = sizeof a;
    // The listening socket may block; the flags make this accept not wait.
    const int flags = ::fcntl(s, F_GETFL);
    // O_NONBLOCK belongs to the open socket and is not taken back here, so later accepts on it do
    // not wait either.
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    // SOCK_NONBLOCK makes the new connection non-blocking as well; set_blocking can change that
    // afterwards.
    const int r =
        ::accept4(s, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (r >= 0) {
      if (peer) *peer = a;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNABORTED) continue;  // a client gone before we took it
    fail_errno();
    return INVALID_SOCKET;
  }
}

int recv_nonblocking(socket_t s, void* buffer, int size) {
  if (bad_handle(s)) return SOCKET_ERROR;
  if (size < 0) {
    set_last_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (;;) {
    // MSG_DONTWAIT applies to this call alone and leaves the socket's own mode as it was.
    const ssize_t n = ::recv(s, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return fail_errno();
  }
}

int set_blocking(socket_t s, bool blocking) {
  if (bad_handle(s)) return SOCKET_ERROR;
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return fail_errno();
  // Only the O_NONBLOCK bit changes; the other status flags are written back as read.
  const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (want != flags && ::fcntl(s, F_SETFL, want) != 0) return fail_errno();
  return 0;
}

void set_clear(socket_set* set) { set->count = 0; }

bool set_has(const socket_set& set, socket_t s) {
  for (unsigned i = 0; i < set.count; ++i)
    if (set.sockets[i] == s) return true;
  return false;
}

bool set_add(socket_set* set, socket_t s) {
  // A socket already present succeeds even in a full set; false means that there was no room for a
  // new one.
  if (set_has(*set, s)) return true;
  if (set->count >= socket_set::capacity) return false;
  set->sockets[set->count++] = s;
  return true;
}

int select(socket_set* read, socket_set* write, socket_set* error, long timeout_ms) {
  socket_set* sets[3] = {read, write, error};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  std::vector<pollfd> polls;
  std::vector<int> which;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (unsigned i = 0; i < sets[k]->count; ++i) {
      polls.push_back(pollfd{sets[k]->sockets[i], events[k], 0});
      // which runs parallel to polls and remembers the set each entry came from. A socket in two
      // sets has two entries.
      which.push_back(k);
    }
  }
  // A negative timeout waits without limit, zero only looks, and values beyond an int are capped.
  const int r = ::poll(polls.data(), polls.size(),
                       timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF
                                                                                       : timeout_ms));
  if (r < 0) return fail_errno();
  // The sets are emptied only after poll succeeded, so a failure leaves them as passed. polls
  // holds its own copies of the handles.
  for (int k = 0; k < 3; ++k)
    if (sets[k]) sets[k]->count = 0;
  int ready = 0;
  for (size_t i = 0; i < polls.size(); ++i) {
    const short got = polls[i].revents;
    if (got & POLLNVAL) continue;
    const int k = which[i];
    // A closed peer or a failed socket reads (and reports its error) at once.
    const bool hit = k == 0   ? (got & (POLLIN | POLLHUP | POLLERR)) != 0
                     : k == 1 ? (got & (POLLOUT | POLLERR | POLLHUP)) != 0
                              : (got & (POLLPRI | POLLERR)) != 0;
    if (!hit) continue;
    // No set can overflow here, since it gets back at most the entries it gave.
    sets[k]->sockets[sets[k]->count++] = polls[i].fd;
    ++ready;
  }
  // Entries are counted, not sockets: one that is ready to read and to write adds 2.
  return ready;
}

}  // namespace qdwin
