// Windows Sockets datagrams on POSIX: sendto and recvfrom with Winsock's
// results, for the switch tools' discovery and event datagrams.
//
//  - Broadcast: a send to 255.255.255.255 (or any broadcast address) needs
//    SO_BROADCAST on the socket, else it fails with WSAEACCES (10013).
//  - A send that has no road to its destination fails with WSAENETUNREACH
//    (10051) or WSAEHOSTUNREACH (10065).  A socket bound to a loopback
//    address (a node's 127.0.0.N) reaches only loopback destinations: a
//    send from it elsewhere fails with WSAENETUNREACH, as on Windows (the
//    system's own answer there is "invalid argument").
//  - A datagram longer than the receive buffer: its first size bytes are in
//    the buffer, the rest is lost, and the call fails with WSAEMSGSIZE
//    (10040), as Winsock's recvfrom does.
//  - Interrupted calls are restarted; sends never raise SIGPIPE.
//
// Threads: any thread; as for the other socket calls (qdwin/winsock.h).
#pragma once

#include <netinet/in.h>

#include "qdwin/winsock.h"

namespace qdwin {

// One datagram to the address: the number of bytes sent, else SOCKET_ERROR
// with the Winsock number (WSAEFAULT for a null buffer or negative size).
int sendto(socket_t s, const void* buffer, int size, int flags, const sockaddr_in& to);

// One datagram: its length, the sender's address in *from (may be null).
// SOCKET_ERROR with WSAEMSGSIZE when it did not fit (buffer filled).
int recvfrom(socket_t s, void* buffer, int size, int flags, sockaddr_in* from);

}  // namespace qdwin
