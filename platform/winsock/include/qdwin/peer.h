// Who is at the other end of a TCP connection on this machine: the owner
// of the peer's socket, found through the kernel's socket diagnostics.
//
// Daemons call socket_peer_owner() on the thread that serves the
// connection, before they read its first request; clients call it on
// their connection to learn whether the server runs on this machine.
// Thread-safe (one netlink socket per call, waits at most one second).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "qdwin/winsock.h"

namespace qdwin {

// The user owning the TCP socket bound to `peer` and connected to `local`
// (both of this machine and network namespace): true with *uid, false when
// no such socket is found here.
bool tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid);

enum class peer_owner {
  trusted,     // root or this process's user
  other_user,  // another user of this machine (*uid says which)
  not_local,   // no socket of this machine: another host or namespace
};

// The owner of connected socket s's peer, through peer_os().peer_uid.
peer_owner socket_peer_owner(socket_t s, uid_t* uid);

}  // namespace qdwin
