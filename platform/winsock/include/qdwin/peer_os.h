// The kernel lookup behind qdwin/peer.h, behind a table that tests replace
// (a peer of another user, one not found on this machine, a closed one).
// Replace the entry only while no other thread calls it (tests use
// qdtest::scoped_os); peer_reset_os() restores the real call.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "qdwin/peer.h"

namespace qdwin {

struct peer_os_calls {
  // tcp_peer_record's contract (qdwin/peer.h).
  bool (*lookup)(const sockaddr_in& local, const sockaddr_in& peer, peer_record* out);
};

peer_os_calls& peer_os();
void peer_reset_os();

}  // namespace qdwin
