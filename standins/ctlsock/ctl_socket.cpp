/*
 * Carries one-line commands and text answers over a local stream socket, one connection per
 * command. The listening side binds the path, then accepts a peer, checks its user and reads its
 * line; the caller then passes the returned descriptor to the answer step, which closes it. The
 * calling side connects, makes the same user check, sends its line and reads until the peer
 * closes. Both sides read through one polling helper with a size limit and a wait limit.
 */
#include "ctl_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"

namespace standin {
namespace {

constexpr int kLineWaitMs = 2000;
constexpr int kAnswerWaitMs = 30000;

// Reads until the end of the peer's data or a newline, within wait_ms.
bool read_text(int fd, std::string* out, size_t limit, int wait_ms, bool until_newline) {
  char buf[512];
  for (int waited = 0; out->size() <= limit;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) {
      waited += 100;
      if (waited >= wait_ms) return false;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of data counts as success, so a last line without a newline is accepted.
    if (n <= 0) return n == 0;
    out->append(buf, static_cast<size_t>(n));
    if (until_newline && out->find('\n') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The old path is unlinked first because bind fails on an existing name.
int ctl_listen(const std::string& path) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  int dirfd = -1;
  if (!qdwin::ntnoded_address(path, addr, dirfd)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the socket file under this mask, so group and others get no access. The mask is
  // process-wide and is put back at once.
  mode_t old = umask(0077);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 16) == 0;
  umask(old);
  if (dirfd >= 0) ::close(dirfd);
  if (!ok && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

int ctl_accept(int listen_fd, std::string* line) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno == EINTR || errno == ECONNABORTED ? -2 : -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  line->clear();
  // The size is checked again because a read can pass the limit and still find a newline: 1000
  // bytes held plus 512 read gives 1512, over 1024.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
      !read_text(fd, line, kMaxCtlLine, kLineWaitMs, true) || line->size() > kMaxCtlLine) {
    ::close(fd);
    return -2;
  }
  size_t nl = line->find('\n');
  if (nl != std::string::npos) line->resize(nl);
  return fd;
}

void ctl_answer(int fd, const std::string& answer) {
  std::string text = answer;
  if (text.empty() || text.back() != '\n') text += '\n';
  qdwin::ntnoded_send_all(fd, text);
  ::close(fd);
}

std::string ctl_call(const std::string& path, const std::string& line, const char* what, std::string* error) {
  sockaddr_un addr{};
  int dirfd = -1;
  if (!qdwin::ntnoded_address(path, addr, dirfd)) {
    *error = "bad control path " + path;
    return "";
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirfd >= 0) ::close(dirfd);
  std::string answer;
  if (!ok) {
    *error = std::string("no ") + what + " answers on " + path + ": " + std::strerror(errno);
  } else {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      *error = "the control socket belongs to another user";
    } else if (!qdwin::ntnoded_send_all(fd, line + "\n") ||
               !read_text(fd, &answer, 1 << 20, kAnswerWaitMs, false)) {
      *error = std::string("no answer from the ") + what;
      // A partial answer is dropped, so a failure returns an empty string.
      answer.clear();
    }
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

}  // namespace standin
