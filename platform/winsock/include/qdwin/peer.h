// Who is at the other end of a TCP connection on this machine: the owner
// of the peer's socket, found through the kernel's socket diagnostics.
//
// The kernel's answer is trusted only where it cannot be forged: an
// ESTABLISHED socket with an inode (a socket some process still holds) is
// owned by the user that made it.  A closed client's end (FIN-WAIT,
// TIME-WAIT: the kernel reports uid 0 and no inode for it), no record, or
// an address of another family proves nothing: such a peer is unknown and
// must prove itself like a peer of another host.  A client of an IPv6
// socket on an IPv4-mapped address (::ffff:a.b.c.d) is found as well.
//
// Daemons call socket_peer_owner() on the thread that serves the
// connection, before they read its first request; clients call
// socket_peer_on_machine() on their connection to learn whether the
// server runs on this machine (a server's accepted socket may still lack
// its inode, so any record of it counts there).
// Thread-safe (one netlink socket per call, waits at most one second).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "qdwin/winsock.h"

namespace qdwin {

// The kernel's record of the TCP socket bound to a peer address and
// connected to a local one.
struct peer_record {
  uid_t uid = 0;
  uint8_t state = 0;   // TCP state (1 ESTABLISHED, 6 TIME_WAIT, ...)
  uint32_t inode = 0;  // 0: no process holds the socket any more
};

// The record of the socket bound to `peer` and connected to `local` (both
// of this machine and network namespace; an AF_INET6 socket on the mapped
// addresses counts): true with *out, false when there is none here.
bool tcp_peer_record(const sockaddr_in& local, const sockaddr_in& peer, peer_record* out);

// The user owning that socket, only when the record proves it (ESTABLISHED
// with an inode): true with *uid; false when not found or not provable.
bool tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid);

enum class peer_owner {
  trusted,     // root or this process's user, proven by the kernel
  other_user,  // another user of this machine (*uid says which)
  unknown,     // nothing proven: another host or namespace, a closed
               // client, another address family
};

// The owner of connected socket s's peer, through peer_os().lookup.
peer_owner socket_peer_owner(socket_t s, uid_t* uid);

// Whether connected socket s's peer has any socket record on this machine
// (the client's question: will the server challenge me?).
bool socket_peer_on_machine(socket_t s);

}  // namespace qdwin
