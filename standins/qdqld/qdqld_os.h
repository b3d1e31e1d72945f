// qdqld_os.h: the daemon's seam to the kernel for what it learns about its
// peers.  Tests replace the calls (qdqld_os()) and put the defaults back
// with qdqld_reset_os(), between requests, on the thread that runs them.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

struct qdqld_os_calls {
  // The user owning the TCP socket bound to `peer` and connected to `local`
  // (both of this machine): true with *uid, false when it cannot be found.
  bool (*peer_uid)(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid);
};

qdqld_os_calls& qdqld_os();
void qdqld_reset_os();
