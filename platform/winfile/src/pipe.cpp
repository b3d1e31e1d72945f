// Named pipes over local SOCK_SEQPACKET sockets: one socket file per pipe
// name in the node's run directory, one listening socket and accepting
// thread per name in the serving process, one connection per instance.
//
// Opening (client and accepting thread):
//   client: connect; check the server is this user; send its access (one
//           byte: 1 read, 2 write); wait for the answer
//   accepting thread: accept; check the client is this user; read the
//           access; under the listener's lock answer 'A' (the pipe's
//           direction forbids that access), 'N' (no listening instance:
//           the client fails with 231) or 'Y' and the pipe's type, and hand
//           the connection to the first listening instance (connected)
// Invariants:
//  1. An instance's state and descriptor change only under its listener's
//     lock; an instance holds a descriptor exactly while connected.
//  2. A client is answered 'Y' only once an instance has taken it, so the
//     client's first write always has a reader.
//  3. No message is ever empty on the wire: a 0-byte read result is the
//     peer's end.
//  4. The listener (socket file, thread) lives while it has instances; the
//     last instance's close stops the thread and removes the socket file.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "file_object.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/pipe.h"

namespace qdwin {

namespace {

constexpr size_t kMaxName = 64;
constexpr int kHelloTimeoutMs = 2000;   // a connecting client must say its access
constexpr int kAnswerTimeoutMs = 5000;  // the server's accepting thread answers
constexpr char kYes = 'Y', kBusy = 'N', kDenied = 'A';

struct listener;

}  // namespace

struct pipe_end {
  enum state_t { listening, connected, disconnected };
  bool server = false;
  bool message_type = false;
  bool message_read = false;
  std::shared_ptr<listener> owner;  // server ends
  state_t state = listening;        // server ends, under owner->m
  std::vector<char> rest;           // what is left of a message read in part
  std::vector<char> spill;          // room for the part a read's buffer cannot hold
  size_t rest_at = 0;
};

namespace {

struct listener {
  std::string key;  // the lower-case name
  std::string path;
  uint32_t open_mode = 0;
  uint32_t pipe_mode = 0;
  uint32_t max_instances = 0;
  int fd = -1;
  std::mutex m;
  std::condition_variable cv;
  std::vector<file_object*> instances;
  bool closing = false;
  std::thread acceptor;
};

std::mutex g_registry_mutex;
std::map<std::string, std::shared_ptr<listener>> g_registry;  // by key

bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

// The lower-case name of "\\.\pipe\NAME", or "" when path is no pipe name.
std::string pipe_key(const char* path) {
  static const char kPrefix[] = "\\\\.\\pipe\\";
  const size_t n = sizeof kPrefix - 1;
  if (!path || strncasecmp(path, kPrefix, n) != 0) return std::string();
  std::string key(path + n);
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > kMaxName || key == "." || key == "..") return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return c > 0x20 && c < 0x7F && c != '/' && c != '\\'; });
}

std::string pipe_dir() { return run_dir() + "/pipe"; }

// Calls op (bind or connect) with the address of the socket file path; a
// path too long for an address goes through the directory's descriptor.
int with_address(const std::string& path, int fd,
                 int (*op)(int, const struct sockaddr*, socklen_t)) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  int dirfd = -1;
  std::string where = path;
  if (where.size() >= sizeof addr.sun_path) {
    const size_t slash = path.rfind('/');
    dirfd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    where = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
  }
  std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
  const int rc = op(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  if (dirfd >= 0) ::close(dirfd);
  errno = e;
  return rc;
}

bool peer_is_us(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void set_receive_timeout(int fd, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const void* buf, size_t n) {
  ssize_t w;
  while ((w = ::send(fd, buf, n, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
  return w == static_cast<ssize_t>(n);
}

// The answer to one connecting client; hands it to an instance on 'Y'.
void admit(listener* l, int c) {
  set_receive_timeout(c, kHelloTimeoutMs);
  char access = 0;
  ssize_t r;
  while ((r = ::recv(c, &access, 1, 0)) < 0 && errno == EINTR) {}
  if (r != 1) {
    ::close(c);
    return;
  }
  set_receive_timeout(c, 0);
  std::lock_guard<std::mutex> lock(l->m);
  char answer[2] = {kBusy, static_cast<char>(l->pipe_mode & PIPE_TYPE_MESSAGE ? 1 : 0)};
  if (((access & 1) && !(l->open_mode & PIPE_ACCESS_OUTBOUND)) ||
      ((access & 2) && !(l->open_mode & PIPE_ACCESS_INBOUND)))
    answer[0] = kDenied;
  file_object* free_instance = nullptr;
  if (answer[0] != kDenied && !l->closing)
    for (file_object* h : l->instances)
      if (h->pipe->state == pipe_end::listening) {
        free_instance = h;
        break;
      }
  if (free_instance) answer[0] = kYes;
  if (!send_all(c, answer, sizeof answer) || !free_instance) {
    ::close(c);
    return;
  }
  free_instance->fd = c;
  free_instance->pipe->state = pipe_end::connected;
  l->cv.notify_all();
}

void accept_loop(listener* l) {
  for (;;) {
    const int c = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      {
        std::lock_guard<std::mutex> lock(l->m);
        if (l->closing) return;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(10000);  // out of descriptors for now: the client waits
        continue;
      }
      return;
    }
    if (!peer_is_us(c)) {
      ::close(c);
      continue;
    }
    admit(l, c);
  }
}

// Binds and listens on the name's socket file; 0 or the Windows error.
uint32_t open_listener(listener* l) {
  if (!make_dirs(pipe_dir())) return ERROR_PATH_NOT_FOUND;
  l->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return error_from_errno(errno);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (with_address(l->path, l->fd, ::bind) == 0) {
      ::chmod(l->path.c_str(), 0600);
      if (::listen(l->fd, 16) == 0) return 0;
      break;
    }
    if (errno != EADDRINUSE) break;
    // Somebody serves it, or a server died and left its socket file.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool served = probe >= 0 && with_address(l->path, probe, ::connect) == 0;
    if (probe >= 0) ::close(probe);
    if (served) {
      ::close(l->fd);
      l->fd = -1;
      return ERROR_PIPE_BUSY;
    }
    ::unlink(l->path.c_str());
  }
  const uint32_t e = error_from_errno(errno);
  ::close(l->fd);
  l->fd = -1;
  return e;
}

void close_listener(const std::shared_ptr<listener>& l) {
  {
    std::lock_guard<std::mutex> lock(l->m);
    l->closing = true;
  }
  ::shutdown(l->fd, SHUT_RDWR);
  if (l->acceptor.joinable()) l->acceptor.join();
  ::unlink(l->path.c_str());
  ::close(l->fd);
}

bool is_server(fhandle h) { return h && h->pipe && h->pipe->server; }

// Read and write checks of a server instance's state.
bool server_ready(file_object* h) {
  if (!h->pipe->server) return true;
  std::lock_guard<std::mutex> lock(h->pipe->owner->m);
  if (h->pipe->state == pipe_end::listening) return fail(ERROR_PIPE_LISTENING);
  if (h->pipe->state == pipe_end::disconnected) return fail(ERROR_PIPE_NOT_CONNECTED);
  return true;
}

bool broken() { return fail(ERROR_BROKEN_PIPE); }

bool peer_gone_errno(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN; }

// Hands out what is left of a message read in part.
bool read_rest(pipe_end* p, void* buf, uint32_t n, uint32_t* done) {
  const size_t left = p->rest.size() - p->rest_at;
  const size_t k = std::min<size_t>(n, left);
  std::memcpy(buf, p->rest.data() + p->rest_at, k);
  p->rest_at += k;
  if (done) *done = static_cast<uint32_t>(k);
  if (p->rest_at < p->rest.size()) return p->message_read ? fail(ERROR_MORE_DATA) : true;
  p->rest.clear();
  p->rest_at = 0;
  return true;
}

}  // namespace

namespace pipes {

bool is_pipe_name(const char* path) { return path && strncasecmp(path, "\\\\.\\pipe\\", 9) == 0; }

file_object* open_client(const char* path, uint32_t access) {
  const std::string key = pipe_key(path);
  if (!valid_key(key)) {
    set_last_error(ERROR_INVALID_NAME);
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  uint32_t error = 0;
  char answer[2] = {0, 0};
  if (with_address(pipe_dir() + "/" + key, fd, ::connect) != 0) {
    error = errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR
                ? uint32_t{ERROR_FILE_NOT_FOUND}
                : error_from_errno(errno);
  } else if (!peer_is_us(fd)) {
    error = ERROR_ACCESS_DENIED;
  } else {
    const char hello =
        static_cast<char>(((access & GENERIC_READ) ? 1 : 0) | ((access & GENERIC_WRITE) ? 2 : 0));
    set_receive_timeout(fd, kAnswerTimeoutMs);
    ssize_t r = -1;
    if (send_all(fd, &hello, 1))
      while ((r = ::recv(fd, answer, sizeof answer, 0)) < 0 && errno == EINTR) {}
    set_receive_timeout(fd, 0);
    if (r != 2 || answer[0] == kBusy)
      error = ERROR_PIPE_BUSY;
    else if (answer[0] == kDenied)
      error = ERROR_ACCESS_DENIED;
    else if (answer[0] != kYes)
      error = ERROR_PIPE_BUSY;
  }
  pipe_end* end = error ? nullptr : new (std::nothrow) pipe_end;
  file_object* h =
      end ? new (std::nothrow) file_object{fd, access, false, true, nullptr, end} : nullptr;
  if (!h) {
    delete end;
    ::close(fd);
    set_last_error(error ? error : uint32_t{ERROR_NOT_ENOUGH_MEMORY});
    return nullptr;
  }
  end->message_type = answer[1] == 1;
  set_last_error(0);
  return h;
}

bool read(file_object* h, void* buf, uint32_t n, uint32_t* done) {
  pipe_end* p = h->pipe;
  if (!server_ready(h)) return false;
  if (!p->rest.empty()) return read_rest(p, buf, n, done);
  // One call takes the whole message: what the buffer cannot hold lands in
  // the end's spill room (as long as the longest message a write sends).
  if (p->spill.size() < MAX_PIPE_MESSAGE) p->spill.resize(MAX_PIPE_MESSAGE);
  struct iovec parts[2] = {{buf, n}, {p->spill.data(), p->spill.size()}};
  struct msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  ssize_t r;
  while ((r = ::recvmsg(h->fd, &m, 0)) < 0 && errno == EINTR) {}
  if (r < 0) return peer_gone_errno(errno) ? broken() : fail(error_from_errno(errno));
  if (r == 0) return broken();
  if (static_cast<size_t>(r) <= n) {
    if (done) *done = static_cast<uint32_t>(r);
    return true;
  }
  p->rest.assign(p->spill.data(), p->spill.data() + (static_cast<size_t>(r) - n));
  p->rest_at = 0;
  if (done) *done = n;
  return p->message_read ? fail(ERROR_MORE_DATA) : true;
}

bool write(file_object* h, const void* buf, uint32_t n, uint32_t* done) {
  if (n > MAX_PIPE_MESSAGE) return fail(ERROR_INVALID_PARAMETER);
  if (!server_ready(h)) return false;
  if (n == 0) return true;
  if (!send_all(h->fd, buf, n))
    return peer_gone_errno(errno) ? broken() : fail(error_from_errno(errno));
  if (done) *done = n;
  return true;
}

void close(file_object* h) {
  pipe_end* p = h->pipe;
  if (p->server) {
    std::shared_ptr<listener> l = p->owner;
    bool last = false;
    {
      std::lock_guard<std::mutex> registry(g_registry_mutex);
      {
        std::lock_guard<std::mutex> lock(l->m);
        if (h->fd >= 0) ::close(h->fd);
        l->instances.erase(std::remove(l->instances.begin(), l->instances.end(), h),
                           l->instances.end());
        last = l->instances.empty();
      }
      if (last) g_registry.erase(l->key);
    }
    if (last) close_listener(l);
  } else {
    ::close(h->fd);
  }
  delete p;
  delete h;
}

}  // namespace pipes

fhandle CreateNamedPipe(const char* name, uint32_t open_mode, uint32_t pipe_mode,
                        uint32_t max_instances, uint32_t out_buffer_size, uint32_t in_buffer_size,
                        uint32_t default_timeout_ms, const void* security) {
  const std::string key = pipe_key(name);
  if (!valid_key(key)) {
    set_last_error(ERROR_INVALID_NAME);
    return nullptr;
  }
  const bool message_read = pipe_mode & PIPE_READMODE_MESSAGE;
  if (open_mode < PIPE_ACCESS_INBOUND || open_mode > PIPE_ACCESS_DUPLEX ||
      (pipe_mode & ~uint32_t{PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}) != 0 ||
      (message_read && !(pipe_mode & PIPE_TYPE_MESSAGE)) || max_instances == 0 ||
      max_instances > PIPE_UNLIMITED_INSTANCES) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* end = new (std::nothrow) pipe_end;
  const uint32_t access = ((open_mode & PIPE_ACCESS_INBOUND) ? GENERIC_READ : 0u) |
                          ((open_mode & PIPE_ACCESS_OUTBOUND) ? GENERIC_WRITE : 0u);
  auto* h = end ? new (std::nothrow) file_object{-1, access, false, true, nullptr, end} : nullptr;
  if (!h) {
    delete end;
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  end->server = true;
  end->message_type = pipe_mode & PIPE_TYPE_MESSAGE;
  end->message_read = message_read;
  std::lock_guard<std::mutex> registry(g_registry_mutex);
  auto it = g_registry.find(key);
  std::shared_ptr<listener> l;
  uint32_t error = 0;
  if (it != g_registry.end()) {
    l = it->second;
    std::lock_guard<std::mutex> lock(l->m);
    if (l->open_mode != open_mode)
      error = ERROR_ACCESS_DENIED;
    else if (l->instances.size() >= l->max_instances)
      error = ERROR_PIPE_BUSY;
    else {
      end->owner = l;
      l->instances.push_back(h);
    }
  } else {
    l = std::make_shared<listener>();
    l->key = key;
    l->path = pipe_dir() + "/" + key;
    l->open_mode = open_mode;
    l->pipe_mode = pipe_mode;
    l->max_instances = max_instances;
    end->owner = l;
    l->instances.push_back(h);  // before the accepting thread starts: it reads them
    error = open_listener(l.get());
    if (!error) {
      try {
        l->acceptor = std::thread(accept_loop, l.get());
      } catch (...) {
        ::unlink(l->path.c_str());
        ::close(l->fd);
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    if (!error) g_registry[key] = l;
  }
  if (error) {
    delete end;
    delete h;
    set_last_error(error);
    return nullptr;
  }
  set_last_error(0);
  return h;
}

bool ConnectNamedPipe(fhandle pipe) {
  if (!is_server(pipe)) return fail(ERROR_INVALID_HANDLE);
  pipe_end* p = pipe->pipe;
  std::unique_lock<std::mutex> lock(p->owner->m);
  if (p->state == pipe_end::connected) {
    struct pollfd pfd = {pipe->fd, POLLRDHUP, 0};
    const bool gone = ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    return fail(gone ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
  }
  p->state = pipe_end::listening;
  p->owner->cv.wait(lock, [p] { return p->state != pipe_end::listening; });
  set_last_error(0);
  return true;
}

bool DisconnectNamedPipe(fhandle pipe) {
  if (!is_server(pipe)) return fail(ERROR_INVALID_HANDLE);
  pipe_end* p = pipe->pipe;
  std::lock_guard<std::mutex> lock(p->owner->m);
  if (pipe->fd >= 0) ::close(pipe->fd);
  pipe->fd = -1;
  p->rest.clear();
  p->rest_at = 0;
  p->state = pipe_end::disconnected;
  return true;
}

bool SetNamedPipeHandleState(fhandle pipe, const uint32_t* mode, const uint32_t* max_collection,
                             const uint32_t* collect_timeout) {
  if (!pipe || !pipe->pipe) return fail(ERROR_INVALID_HANDLE);
  if (max_collection || collect_timeout) return fail(ERROR_INVALID_PARAMETER);
  if (!mode) return true;
  if ((*mode & ~uint32_t{PIPE_READMODE_MESSAGE}) != 0) return fail(ERROR_INVALID_PARAMETER);
  const bool message_read = *mode & PIPE_READMODE_MESSAGE;
  if (message_read && !pipe->pipe->message_type) return fail(ERROR_INVALID_PARAMETER);
  pipe->pipe->message_read = message_read;
  return true;
}

}  // namespace qdwin
