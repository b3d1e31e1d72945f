// qdgl_socket.h: TCP sockets of the class components.
//
// qdgl_socket_factory is a listening TCP endpoint on the port of a service
// of the services file; qdgl_socket is one connected TCP stream, accepted
// from a factory or connected to a service on a host.  The compatibility
// build adds what a retrying client needs: reconnect to the same service and
// host with a retry counter, and an optional time limit on reads.
//
// Services are named as the services file names them (qdwin/winsock.h: the
// product's file first, then the system's; a name of digits that neither
// file has is that port).  Hosts are dotted addresses or names.
//
// Failures:
//   - constructors, write, close and reconnect throw through
//     exc_t::throw_tcpip_error with the Winsock error: compatibility build
//     exc_unmapped_t whose code is the error (10061 refused, 11004 unknown
//     service, ...); core build exc_comm_failure_t.  A failed constructor
//     leaves nothing open.
//   - read, compatibility build: throws the Winsock error as an unsigned
//     long (10060 when the select wait ran out, 10054 reset, ...); core
//     build: exc_comm_failure_t ("exc_comm_failure"), and so does its write.
//   - read returns 0 when the peer closed the connection (or size is 0).
// The failed call's error is also left as the thread's last socket error.
//
// Threads: one object is used by one thread at a time; the objects have no
// lock.  Reading and writing block the calling thread.
#pragma once

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdwin/winsock.h"

QDGL_NAMESPACE_BEGIN

class qdgl_socket;

// A listening TCP socket.  Binding failures (the port in use: 10048) are
// thrown by the constructor.
class qdgl_socket_factory : qdgl_ban_copy_and_assignment,
                            public qdgl_trc_class<0x140E0000u, qdgl_socket_factory> {
 public:
  // Accepted and not used: the endpoint is always a TCP stream socket.
  enum type { stream = 1 };

  // Listens on the service's port on every local address.
  qdgl_socket_factory(const char* service, type t);
  // Listens on the service's port of the host's address; a null host means
  // every local address.
  qdgl_socket_factory(const char* service, const char* host);
  // Shuts the socket down and closes it.
  ~qdgl_socket_factory();

 private:
  friend class qdgl_socket;
  void listen_on(const char* service, uint32_t address);
  qdwin::socket_t _handle;
};

// One connected TCP stream.
class qdgl_socket : qdgl_ban_copy_and_assignment, public qdgl_trc_class<0x140D0000u, qdgl_socket> {
 public:
  // Waits for the next connection on the factory and takes it.
  explicit qdgl_socket(qdgl_socket_factory& factory);
  // Connects to the service's port on the host.  A null or empty host is
  // the local host: by its name in the compatibility build, the node's
  // address in the core build (both reach this node, qdwin::node_address).
  qdgl_socket(const char* service, const char* host);
  // Closes the socket unless close_socket did.
  ~qdgl_socket();

  // One receive of at most size bytes; 0 when the peer closed.
  unsigned read(void* buffer, unsigned size);
  // One send; the number of bytes taken, which may be fewer than size.
  unsigned write(const void* buffer, unsigned size);
  // Shuts the connection down and closes it.  Closing again does nothing.
  void close_socket();
  // The operating system's socket, for questions about the connection
  // (its peer's owner, qdwin/peer.h); the stream keeps owning it.
  qdwin::socket_t native_handle() const { return _handle; }

#if defined(QDGL_BUILD_COMPAT)
  // Closes and connects again to the kept service and host; counts one
  // retry whether or not the connection is made.  When it fails the socket
  // stays closed (reads and writes fail) until a reconnect succeeds.
  void reconnect();
  // From now on every read waits at most seconds for data first (and
  // throws 10060 when none came).  There is no way to turn it off again.
  void doSelectWait(int seconds);
  int get_retry_count() const { return retry_count_; }
  void reset_retry_counter() { retry_count_ = 0; }
#endif

 private:
  void connect_to(const char* service, const char* host);
  void close_handle();

  qdwin::socket_t _handle;
  bool closed_;
#if defined(QDGL_BUILD_COMPAT)
  // Once doSelectWait was called: waits for data before a read (throws
  // 10060 when none came in time, or the socket error of the wait).
  void wait_before_read();

  qdgl_ntarray_of<char, 0> host_;
  qdgl_ntarray_of<char, 0> service_;
  int retry_count_ = 0;
  bool select_wait_ = false;
  int select_timeout_ = 0;
#endif
};

QDGL_NAMESPACE_END
