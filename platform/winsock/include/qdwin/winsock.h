// Windows Sockets on POSIX: the TCP calls, host and service lookups and the
// node's own address, as the product's socket code expects them.
//
//  - Failures return SOCKET_ERROR, INVALID_SOCKET, false or 0 as documented
//    and set the calling thread's last error (errors.h) to the Winsock
//    number (10054 reset, 10060 timed out, 10061 refused, ...), as
//    WSAGetLastError() reads it.  Successes leave the last error alone.  A
//    negative handle (INVALID_SOCKET, a closed socket) fails with
//    WSAENOTSOCK.
//  - Sockets are never inherited by child processes (close-on-exec), and
//    sending never raises SIGPIPE: a write to a closed peer fails with
//    WSAECONNRESET instead.
//  - Service names: the product's services file (QD_SERVICES_FILE, else
//    <installation directory>/etc/services) is read first, then the
//    system's; a name that neither knows and that is made only of decimal
//    digits (at most 65535) is that port.  Every node of a test can so have
//    ports of its own.
//  - The node's address: every node of a machine has a loopback address of
//    its own (QD_NODE_ADDRESS, else 127.0.0.1).  The local host's name (what
//    gethostname gives) resolves to it, as a computer's own name resolves to
//    its address.
//  - Host names: the cluster hosts table (qdwin/node.h) first, then the
//    node's own name, then the system's resolver.  gethostname gives the
//    node's name (node_name(), "NODE1").
//
// Threads: every call may be made from any thread; one socket must not be
// closed while another thread still uses it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace qdwin {

using socket_t = int;
constexpr socket_t INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// shutdown() directions.
enum : int { SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2 };

// The product's services file: QD_SERVICES_FILE, else install_dir() +
// "/etc/services".  Lines as in the system's file: "name port/protocol
// [aliases...]", '#' starts a comment.
std::string services_file();

// The port of a service (name or alias), in network byte order, for the
// protocol ("tcp", "udp"; null: any).  false with WSANO_DATA (11004) when
// neither file has it and the name is not a port number.
bool getservbyname(const char* name, const char* protocol, uint16_t* port);

// The node's address as dotted text: QD_NODE_ADDRESS, else "127.0.0.1".
std::string node_address();

// The address of dotted text ("a.b.c.d" and the shorter BSD forms), in
// network byte order; INADDR_NONE when the text is not an address (and for
// "255.255.255.255", which is that same value).
uint32_t inet_addr(const char* text);

// The first IPv4 address of a host, in network byte order: the hosts
// table's address of the name (without case), else node_address() for the
// node's own name (or the system's), else the system's resolver.  false
// with WSAHOST_NOT_FOUND (11001).
bool gethostbyname(const char* name, uint32_t* address);

// The name of the host at an address (network byte order): the hosts
// table's name, else node_name() for node_address(), else the system's
// resolver.  false with WSANO_DATA (11004) when none knows it.
bool gethostbyaddr(uint32_t address, std::string* name);

// Dotted text of an address (network byte order), in a buffer of the
// calling thread that the next call overwrites, as Winsock's.
const char* inet_ntoa(in_addr address);

// The node's name (node_name()), terminated; SOCKET_ERROR with WSAEFAULT
// when it does not fit into size bytes.
int gethostname(char* name, int size);

// A new socket (close-on-exec).
socket_t socket(int family, int type, int protocol);
int closesocket(socket_t s);
int shutdown(socket_t s, int how);
int setsockopt(socket_t s, int level, int option, const void* value, int size);
int bind(socket_t s, const sockaddr_in& address);
int listen(socket_t s, int backlog);
// Waits for a connection; the new socket is close-on-exec.  peer may be null.
socket_t accept(socket_t s, sockaddr_in* peer);
// Connects, blocking until the connection is made or refused.
int connect(socket_t s, const sockaddr_in& address);
// One receive: the number of bytes, 0 when the peer closed (or size is 0).
int recv(socket_t s, void* buffer, int size, int flags);
// One send: the number of bytes taken.
int send(socket_t s, const void* buffer, int size, int flags);
// select() on the one socket for readability or an exceptional condition,
// at most seconds long: 1 ready, 0 timed out (the last error untouched),
// SOCKET_ERROR on failure (WSAEINVAL for negative seconds, WSAENOTSOCK for
// a handle that is not an open socket).
int select_read(socket_t s, long seconds);
// The address a socket is bound to.
bool getsockname(socket_t s, sockaddr_in* address);

}  // namespace qdwin

// ---------------------------------------------------------------------------
// Peers, non-blocking accept and receive, and polled select sets: what a
// single-threaded server (the resource agent) needs to serve many clients
// on one thread without one silent client stopping the others.
namespace qdwin {

// The address of a connected socket's peer.
bool getpeername(socket_t s, sockaddr_in* address);

// The address of a host as a client names it, in network byte order:
// "127.0.0.1" (the product's name for this computer) is the node's own
// address (node_address()), other dotted text is that address, anything
// else a host name (gethostbyname).  This is the one place where the
// product's "this computer" meets the node's address.  false with
// WSAHOST_NOT_FOUND.
bool host_address(const char* host, uint32_t* address);

// Takes a pending connection without waiting: INVALID_SOCKET with
// WSAEWOULDBLOCK when none is pending.  The new socket is close-on-exec and
// non-blocking.  peer may be null.
socket_t accept_nonblocking(socket_t s, sockaddr_in* peer);

// One receive that never waits: the number of bytes, 0 when the peer has
// shut its side, SOCKET_ERROR with WSAEWOULDBLOCK when nothing is there.
int recv_nonblocking(socket_t s, void* buffer, int size);

// Makes a socket blocking (on false) or non-blocking again.
int set_blocking(socket_t s, bool blocking);

// A select set: at most socket_set::capacity sockets, each once.  Polled
// (poll(2)), so socket numbers are not limited by FD_SETSIZE.
struct socket_set {
  static constexpr unsigned capacity = 64;
  unsigned count = 0;
  socket_t sockets[capacity];
};
void set_clear(socket_set* set);
// Adds s unless it is there already or the set is full; false when full.
bool set_add(socket_set* set, socket_t s);
bool set_has(const socket_set& set, socket_t s);

// Waits until a socket of read is readable (or its peer closed), one of
// write writable or one of error has an error condition, at most timeout_ms
// (negative: no limit).  Each set given is left holding only its ready
// sockets.  The number of (socket, set) pairs ready, 0 on time-out,
// SOCKET_ERROR on failure (WSAEINTR when a signal interrupted the wait).
// Null sets are empty.
int select(socket_set* read, socket_set* write, socket_set* error, long timeout_ms);

}  // namespace qdwin
