// Where a node's server ntnoded (registry, and the node's other Windows
// services) listens: one local stream socket in the node's run directory.
// Both the server and its clients (the registry library, the node lookups
// that ask whether a node's server answers) take the path from here.
//
// Header only, so that any platform module can reach a node's server
// without linking the registry library.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qdwin/node.h"

namespace qdwin {

// The socket of the server of the node whose instance directory is
// instance_dir (without a trailing '/'): the node layer's one definition.
inline std::string ntnoded_socket_path(const std::string& instance_dir) {
  return node_server_socket(instance_dir);
}

// Fills addr for the socket path; a path too long for sun_path is reached
// through a descriptor of its directory, returned in dirfd (-1 when none)
// for the caller to close after bind or connect.  False when it cannot.
inline bool ntnoded_address(const std::string& path, sockaddr_un& addr, int& dirfd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirfd = -1;
  std::string target = path;
  if (target.size() >= sizeof addr.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    dirfd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    target = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
    if (target.size() >= sizeof addr.sun_path) {
      close(dirfd);
      dirfd = -1;
      return false;
    }
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  return true;
}

// A connected stream socket to the server's socket at path (close-on-exec),
// or -1 with *error: errno of the failed step; EACCES or EPERM mean the
// file system refused this user (the caller says 5, access denied, not
// that the server is unavailable).
inline int ntnoded_connect(const std::string& path, int* error) {
  sockaddr_un addr{};
  int dirfd = -1;
  errno = ENAMETOOLONG;
  if (!ntnoded_address(path, addr, dirfd)) {
    *error = errno;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  *error = ok ? 0 : errno;
  if (dirfd >= 0) close(dirfd);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

// Whether a failed ntnoded_connect was refused for permission.
inline bool ntnoded_denied(int error) { return error == EACCES || error == EPERM; }

// Sends all of s on the stream socket fd (no SIGPIPE); false when the peer
// is gone or the socket's send timeout passed.
inline bool ntnoded_send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

}  // namespace qdwin
