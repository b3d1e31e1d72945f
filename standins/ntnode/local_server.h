// What the node's servers (ntnoded, ntsvcd) share to serve their local
// socket: the listening socket and the signals that stop them.  Called by
// the server's main thread at its start.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qdwin/ntnoded_endpoint.h"

namespace ntnode {

// Listens on the local stream socket path (a stale one replaced), closed to
// every other user (mode 0600): its descriptor, or -1 after a line on
// standard error naming program and path.
inline int listen_local(const std::string& path, const char* program) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  int dirfd = -1;
  int fd = -1;
  if (qdwin::ntnoded_address(path, addr, dirfd)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old = umask(0077);
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    if (dirfd >= 0) ::close(dirfd);
    if (!bound || ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) std::fprintf(stderr, "%s: cannot listen on %s\n", program, path.c_str());
  return fd;
}

// SIGTERM and SIGINT run handler (which asks the server to stop); a peer
// gone while it is written to is an error of that write, not a signal.
inline void on_stop_signals(void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace ntnode
