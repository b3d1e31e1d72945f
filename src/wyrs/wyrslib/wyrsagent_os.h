// The socket calls, clock and random source of the agent library, behind
// one table that tests may replace (qdtest::scoped_os) to shift the clock
// or inject failures.  Replace entries only while no other thread uses the
// library; wyrsagent_reset_os() puts the real calls back.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "qdwin/winsock.h"

struct wyrsagent_os_calls {
  qdwin::socket_t (*socket)(int family, int type, int protocol);
  int (*closesocket)(qdwin::socket_t s);
  int (*setsockopt)(qdwin::socket_t s, int level, int option, const void* value, int size);
  int (*bind)(qdwin::socket_t s, const sockaddr_in& address);
  int (*listen)(qdwin::socket_t s, int backlog);
  qdwin::socket_t (*accept_nonblocking)(qdwin::socket_t s, sockaddr_in* peer);
  int (*connect)(qdwin::socket_t s, const sockaddr_in& address);
  int (*recv)(qdwin::socket_t s, void* buffer, int size, int flags);
  int (*recv_nonblocking)(qdwin::socket_t s, void* buffer, int size);
  int (*send)(qdwin::socket_t s, const void* buffer, int size, int flags);
  bool (*getsockname)(qdwin::socket_t s, sockaddr_in* address);
  bool (*getpeername)(qdwin::socket_t s, sockaddr_in* address);
  // The main loop's wait (poll(2) semantics).
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  // Seconds since 1970: the nonces' time and the replay window.
  int64_t (*wall_seconds)();
  // Milliseconds of a clock that never goes back: timers and time-outs.
  int64_t (*monotonic_ms)();
  // n random bytes; false when the system has none to give.
  bool (*random_bytes)(unsigned char* out, size_t n);
};

wyrsagent_os_calls& wyrsagent_os();
void wyrsagent_reset_os();
