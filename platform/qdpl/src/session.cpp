// Local sessions of the platform layer: AF_UNIX SOCK_SEQPACKET sockets in the
// node's run directory.
//
// A message travels as a sequence of packets (so its size is not bounded by
// the socket buffer): the first packet opens with a frame header {total
// length, magic}, the others carry the rest of the bytes.  Only one thread
// writes a session at a time, so the packets of two messages never mix.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qdpl_session.h"
#include "qdwin/node.h"
#include "session_sys.h"

namespace qdpl_sys {
SessionSys session_sys = {::sendmsg, ::recvmsg, std::malloc, std::free};
}  // namespace qdpl_sys

using qdpl_sys::kFrameHeaderBytes;
using qdpl_sys::kPacketBytes;
using qdpl_sys::session_sys;

struct qdpl_server_s {
  int fd;
  std::atomic<bool> stopped;
  std::string path;
  dev_t dev;
  ino_t ino;
};

struct qdpl_session_struct {
  int fd;
  bool accepted;  // server side: peer credentials are known
  bool broken;    // the peer sent something that is not a message
  ucred peer;
};

struct qdpl_outmsg_s {
  qdpl_session session;
  int size;
  int length;
  unsigned char* frame;  // header followed by the data
};

struct qdpl_inmsg_s {
  int length;
  unsigned char* data;
};

namespace {

constexpr uint32_t kFrameMagic = 0x51445031;  // "QDP1"
constexpr size_t kMaxName = 200;

bool ValidName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  size_t n = std::strlen(name);
  if (n > kMaxName || std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string EndpointPath(const char* name) { return qdwin::run_dir() + "/qdpl-" + name + ".sock"; }

// Fills addr for path; a path too long for sun_path is reached through the
// descriptor of its directory (dirfd, to be closed by the caller).
bool MakeAddress(const std::string& path, sockaddr_un& addr, int& dirfd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirfd = -1;
  std::string target = path;
  if (target.size() >= sizeof addr.sun_path) {
    size_t slash = path.rfind('/');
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

qdpl_rc RcFromErrno(int e) {
  switch (e) {
    case ENOMEM:
    case ENOBUFS: return QDPL_RC_NO_MEMORY;
    case EMFILE:
    case ENFILE: return QDPL_RC_NO_RESOURCES;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return QDPL_RC_CLOSED;
    default: return QDPL_RC_FAILED;
  }
}

// Connects a fresh socket to path; 0 and the descriptor, or the errno.
int ConnectTo(const std::string& path, int& fd) {
  sockaddr_un addr;
  int dirfd;
  if (!MakeAddress(path, addr, dirfd)) return ENAMETOOLONG;
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int e = 0;
  if (fd < 0) {
    e = errno;
  } else {
    int r;
    do r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      e = errno;
      close(fd);
      fd = -1;
    }
  }
  if (dirfd >= 0) close(dirfd);
  return e;
}

qdpl_session NewSession(int fd, bool accepted) {
  auto* s = new (std::nothrow) qdpl_session_struct{};
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->accepted = accepted;
  s->broken = false;
  if (accepted) {
    socklen_t len = sizeof s->peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &s->peer, &len) != 0) s->accepted = false;
  }
  return s;
}

// Sends one packet of the buffers given; retries interrupted calls.
qdpl_rc SendPacket(int fd, iovec* iov, int count) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t n = session_sys.send_msg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0) return QDPL_RC_OK;
    if (errno != EINTR) return RcFromErrno(errno);
  }
}

// Receives one packet into buf; its length, 0 when the peer closed, or -1
// with errno.  *truncated tells whether the packet was longer than buf.
ssize_t RecvPacket(int fd, iovec* iov, int count, int flags, bool* truncated) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t n = session_sys.recv_msg(fd, &m, flags);
    if (n >= 0) {
      *truncated = (m.msg_flags & MSG_TRUNC) != 0;
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Waits until a packet can be read; QDPL_RC_TIMEOUT when none came in ms.
qdpl_rc WaitReadable(int fd, int ms) {
  if (ms < 0) return QDPL_RC_OK;
  int64_t deadline = NowMs() + ms;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return QDPL_RC_OK;  // data, hang-up or error: the read tells
    if (r == 0) return QDPL_RC_TIMEOUT;
    if (errno != EINTR) return RcFromErrno(errno);
  }
}

// Waits until the socket can take a packet; QDPL_RC_TIMEOUT when it could
// not within ms (a negative limit waits without end).
qdpl_rc WaitWritable(int fd, int ms) {
  int64_t deadline = ms < 0 ? 0 : NowMs() + ms;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int64_t left = ms < 0 ? -1 : deadline - NowMs();
    if (ms >= 0 && left < 0) left = 0;
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return QDPL_RC_OK;  // room, hang-up or error: the send tells
    if (r == 0) return QDPL_RC_TIMEOUT;
    if (errno != EINTR) return RcFromErrno(errno);
  }
}

qdpl_rc ReadMessage(qdpl_inmsg* msg, qdpl_session s, void** data, int* length, int* block_length,
                    int ms, int complete_ms = -1) {
  if (msg == nullptr || s == nullptr) return QDPL_RC_INVALID_PARAMETER;
  *msg = nullptr;
  if (s->broken) return QDPL_RC_FAILED;
  qdpl_rc rc = WaitReadable(s->fd, ms);
  if (rc != QDPL_RC_OK) return rc;

  // Look at the frame header without taking the packet.
  uint32_t header[2];
  iovec hv{header, sizeof header};
  bool truncated = false;
  ssize_t n = RecvPacket(s->fd, &hv, 1, MSG_PEEK, &truncated);
  if (n == 0) return QDPL_RC_CLOSED;
  if (n < 0) return RcFromErrno(errno);
  if (static_cast<size_t>(n) < sizeof header || header[1] != kFrameMagic ||
      header[0] > static_cast<uint32_t>(QDPL_MSG_MAX)) {
    // Not one of ours: take the packet away and refuse the session.
    char sink;
    iovec sv{&sink, 1};
    RecvPacket(s->fd, &sv, 1, 0, &truncated);
    s->broken = true;
    return QDPL_RC_FAILED;
  }
  size_t total = header[0];
  auto* in = static_cast<qdpl_inmsg_s*>(session_sys.alloc(sizeof(qdpl_inmsg_s) + total + 1));
  if (in == nullptr) return QDPL_RC_NO_MEMORY;  // the packet stays for a later read
  in->length = static_cast<int>(total);
  in->data = reinterpret_cast<unsigned char*>(in + 1);

  size_t got = 0;
  bool first = true;
  const int64_t complete_by = complete_ms < 0 ? 0 : NowMs() + complete_ms;
  while (first || got < total) {
    if (!first && complete_ms >= 0) {
      // A message begun must be completed in time: a sender that stops
      // half way leaves the session unusable.
      int64_t left = complete_by - NowMs();
      rc = WaitReadable(s->fd, static_cast<int>(left < 0 ? 0 : left));
      if (rc != QDPL_RC_OK) {
        session_sys.release(in);
        s->broken = true;
        return rc;
      }
    }
    iovec iov[2];
    int count = 0;
    if (first) iov[count++] = iovec{header, sizeof header};
    size_t room = total - got;
    size_t cap = kPacketBytes - (first ? kFrameHeaderBytes : 0);
    iov[count++] = iovec{in->data + got, room < cap ? room : cap};
    n = RecvPacket(s->fd, iov, count, 0, &truncated);
    if (n <= 0 || truncated) {
      int e = errno;
      session_sys.release(in);
      if (n == 0) return QDPL_RC_CLOSED;
      s->broken = true;
      return n < 0 ? RcFromErrno(e) : QDPL_RC_FAILED;
    }
    got += static_cast<size_t>(n) - (first ? kFrameHeaderBytes : 0);
    first = false;
  }
  in->data[total] = 0;
  *msg = in;
  if (data) *data = in->data;
  if (length) *length = in->length;
  if (block_length) *block_length = in->length;
  return QDPL_RC_OK;
}

}  // namespace

extern "C" {

qdpl_rc qdpl_server_new(qdpl_server* server, const char* name, int, int, int, int, int, int, int) {
  if (server == nullptr || !ValidName(name)) return QDPL_RC_INVALID_PARAMETER;
  std::string path = EndpointPath(name);

  // Creation of one name is serialised across processes by a lock file, so
  // that the stale-endpoint test below cannot race another creator.
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return RcFromErrno(errno);
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {}

  qdpl_rc rc = QDPL_RC_OK;
  int probe = -1;
  int e = ConnectTo(path, probe);
  if (e == 0) {
    close(probe);
    rc = QDPL_RC_EXISTS;  // a live server answers there
  } else if (e == ECONNREFUSED) {
    unlink(path.c_str());  // left by a server that died
  }

  int fd = -1;
  bool bound = false;
  struct stat st {};
  if (rc == QDPL_RC_OK) {
    sockaddr_un addr;
    int dirfd;
    if (!MakeAddress(path, addr, dirfd)) {
      rc = QDPL_RC_INVALID_PARAMETER;
    } else {
      fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        rc = errno == EADDRINUSE ? QDPL_RC_EXISTS : RcFromErrno(errno);
      } else {
        bound = true;
        if (chmod(path.c_str(), 0660) != 0 || listen(fd, 64) != 0 || stat(path.c_str(), &st) != 0)
          rc = RcFromErrno(errno);
      }
      if (dirfd >= 0) close(dirfd);
    }
  }
  if (rc == QDPL_RC_OK) {
    auto* srv = new (std::nothrow) qdpl_server_s{fd, false, path, st.st_dev, st.st_ino};
    if (srv == nullptr) {
      rc = QDPL_RC_NO_MEMORY;
    } else {
      *server = srv;
    }
  }
  if (rc != QDPL_RC_OK && fd >= 0) {
    if (bound) unlink(path.c_str());  // still ours: the lock file is held
    close(fd);
  }
  close(lock);
  return rc;
}

qdpl_rc qdpl_server_delete(qdpl_server server) {
  if (server == nullptr) return QDPL_RC_INVALID_PARAMETER;
  // Remove the endpoint only while it is still ours (a later server of the
  // same name may have taken over a stale one).
  struct stat st {};
  if (stat(server->path.c_str(), &st) == 0 && st.st_dev == server->dev && st.st_ino == server->ino)
    unlink(server->path.c_str());
  shutdown(server->fd, SHUT_RDWR);
  close(server->fd);
  delete server;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_session_server_new(qdpl_session* session, qdpl_server server) {
  if (session == nullptr || server == nullptr) return QDPL_RC_INVALID_PARAMETER;
  int fd;
  do fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && (errno == EINTR || errno == ECONNABORTED) && !server->stopped.load());
  if (server->stopped.load()) {
    if (fd >= 0) close(fd);  // came in while the server was being stopped
    return QDPL_RC_CLOSED;
  }
  if (fd < 0) return RcFromErrno(errno);
  qdpl_session s = NewSession(fd, true);
  if (s == nullptr) {
    close(fd);
    return QDPL_RC_NO_MEMORY;
  }
  *session = s;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_server_shutdown(qdpl_server server) {
  if (server == nullptr) return QDPL_RC_INVALID_PARAMETER;
  // The flag first: an accept that the shutdown wakes must see it.
  server->stopped.store(true);
  shutdown(server->fd, SHUT_RDWR);
  return QDPL_RC_OK;
}

qdpl_rc qdpl_session_client_new(qdpl_session* session, const char* name, int, int, int) {
  if (session == nullptr || !ValidName(name)) return QDPL_RC_INVALID_PARAMETER;
  int fd = -1;
  int e = ConnectTo(EndpointPath(name), fd);
  if (e == ENOENT || e == ECONNREFUSED) return QDPL_RC_NOT_FOUND;
  if (e != 0) return RcFromErrno(e);
  qdpl_session s = NewSession(fd, false);
  if (s == nullptr) {
    close(fd);
    return QDPL_RC_NO_MEMORY;
  }
  *session = s;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_session_delete(qdpl_session session) {
  if (session == nullptr) return QDPL_RC_INVALID_PARAMETER;
  shutdown(session->fd, SHUT_RDWR);
  close(session->fd);
  delete session;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_session_shutdown(qdpl_session session) {
  if (session == nullptr) return QDPL_RC_INVALID_PARAMETER;
  shutdown(session->fd, SHUT_RDWR);
  return QDPL_RC_OK;
}

qdpl_rc qdpl_session_peer(qdpl_session session, int* pid, unsigned* uid, unsigned* gid) {
  if (session == nullptr) return QDPL_RC_INVALID_PARAMETER;
  if (!session->accepted) return QDPL_RC_NOT_FOUND;
  if (pid) *pid = session->peer.pid;
  if (uid) *uid = session->peer.uid;
  if (gid) *gid = session->peer.gid;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_outmsg_new(qdpl_outmsg* msg, qdpl_session session, int size, void** data) {
  if (msg == nullptr || session == nullptr || size < 0 || size > QDPL_MSG_MAX)
    return QDPL_RC_INVALID_PARAMETER;
  size_t bytes = sizeof(qdpl_outmsg_s) + kFrameHeaderBytes + static_cast<size_t>(size);
  auto* m = static_cast<qdpl_outmsg_s*>(session_sys.alloc(bytes));
  if (m == nullptr) return QDPL_RC_NO_MEMORY;
  m->session = session;
  m->size = size;
  m->length = size;
  m->frame = reinterpret_cast<unsigned char*>(m + 1);
  std::memset(m->frame + kFrameHeaderBytes, 0, static_cast<size_t>(size));
  *msg = m;
  if (data) *data = m->frame + kFrameHeaderBytes;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_outmsg_set_length(qdpl_outmsg msg, int length) {
  if (msg == nullptr || length < 0 || length > msg->size) return QDPL_RC_INVALID_PARAMETER;
  msg->length = length;
  return QDPL_RC_OK;
}

qdpl_rc qdpl_write_block(qdpl_outmsg msg) {
  if (msg == nullptr) return QDPL_RC_INVALID_PARAMETER;
  uint32_t header[2] = {static_cast<uint32_t>(msg->length), kFrameMagic};
  std::memcpy(msg->frame, header, sizeof header);
  size_t total = kFrameHeaderBytes + static_cast<size_t>(msg->length);
  size_t sent = 0;
  while (sent < total) {
    size_t n = total - sent < kPacketBytes ? total - sent : kPacketBytes;
    iovec iov{msg->frame + sent, n};
    qdpl_rc rc = SendPacket(msg->session->fd, &iov, 1);
    if (rc != QDPL_RC_OK) return rc;
    sent += n;
  }
  return QDPL_RC_OK;
}

qdpl_rc qdpl_write_partial(qdpl_outmsg msg, int* offset, int ms) {
  if (msg == nullptr || offset == nullptr || *offset < 0) return QDPL_RC_INVALID_PARAMETER;
  size_t total = kFrameHeaderBytes + static_cast<size_t>(msg->length);
  size_t sent = static_cast<size_t>(*offset);
  if (sent > total) return QDPL_RC_INVALID_PARAMETER;
  if (sent == 0) {
    uint32_t header[2] = {static_cast<uint32_t>(msg->length), kFrameMagic};
    std::memcpy(msg->frame, header, sizeof header);
  }
  int64_t deadline = ms < 0 ? 0 : NowMs() + ms;
  while (sent < total) {
    size_t n = total - sent < kPacketBytes ? total - sent : kPacketBytes;
    iovec iov{msg->frame + sent, n};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // A packet goes whole or not at all (a sequenced-packet socket).
    ssize_t r = session_sys.send_msg(msg->session->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      sent += n;
      *offset = static_cast<int>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return RcFromErrno(errno);
    int left = ms < 0 ? -1 : static_cast<int>(deadline - NowMs());
    if (ms >= 0 && left <= 0) return QDPL_RC_TIMEOUT;
    qdpl_rc rc = WaitWritable(msg->session->fd, left);
    if (rc != QDPL_RC_OK) return rc;
  }
  return QDPL_RC_OK;
}

qdpl_rc qdpl_outmsg_delete(qdpl_outmsg msg) {
  if (msg == nullptr) return QDPL_RC_INVALID_PARAMETER;
  session_sys.release(msg);
  return QDPL_RC_OK;
}

qdpl_rc qdpl_read_block(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                        int* block_length) {
  return ReadMessage(msg, session, data, length, block_length, -1);
}

qdpl_rc qdpl_read_timed_block(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                              int* block_length, int ms) {
  return ReadMessage(msg, session, data, length, block_length, ms);
}

qdpl_rc qdpl_read_bounded_block(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                                int* block_length, int complete_ms) {
  if (complete_ms < 0) return QDPL_RC_INVALID_PARAMETER;
  return ReadMessage(msg, session, data, length, block_length, -1, complete_ms);
}

qdpl_rc qdpl_inmsg_delete(qdpl_inmsg msg) {
  if (msg == nullptr) return QDPL_RC_INVALID_PARAMETER;
  session_sys.release(msg);
  return QDPL_RC_OK;
}

}  // extern "C"
