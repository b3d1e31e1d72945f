// Windows Sockets calls over the POSIX socket interface.
#include "qdwin/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qdwin/errors.h"
#include "qdwin/node.h"

namespace qdwin {
namespace {

// Carries out the blocking socket calls and the host and service lookups through POSIX calls,
// giving Winsock's results. A failure stores a WSA code through set_last_error and returns
// SOCKET_ERROR, INVALID_SOCKET or false. Socket calls refuse a negative handle before asking the
// system, and waits that a signal interrupts are taken up again, so callers do not see EINTR from
// them. Lookups try the node's own files and settings first and the system's databases after them.
// fail_from_errno reads errno, so it has to run before any other call can change it.
int fail_from_errno() {
  set_last_error(wsa_error_from_errno(errno));
  return SOCKET_ERROR;
}

// A handle that no socket call can take (a closed socket's INVALID_SOCKET).
bool not_a_socket(socket_t s) {
  if (s >= 0) return false;
  set_last_error(WSAENOTSOCK);
  return true;
}

bool same_protocol(const std::string& entry, const char* protocol) {
  // A null or empty protocol accepts every entry. Otherwise the sizes must agree first, which
  // keeps protocol[i] inside its text below; "TCP" then matches "tcp".
  if (!protocol || !*protocol) return true;
  if (entry.size() != std::strlen(protocol)) return false;
  for (size_t i = 0; i < entry.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(entry[i])) !=
        std::tolower(static_cast<unsigned char>(protocol[i])))
      return false;
  return true;
}

// "1234" -> 1234; -1 when the text is not a decimal port number.
long decimal_port(const std::string& text) {
  // Five characters at most keep v at or below 99999, so the sum cannot overflow. "65535" passes,
  // "65536" gives -1, and a sign or a space is refused.
  if (text.empty() || text.size() > 5) return -1;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : -1;
}

// Looks name up in one services file; the port in host order or -1.
long port_from_file(const std::string& path, const char* name, const char* protocol) {
  std::ifstream in(path);
  // A file that cannot be opened counts as one without the service, so getservbyname goes on to
  // the system's database.
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string service, port_proto;
    // Blank lines, comment-only lines and lines with a single word fail here and are skipped.
    if (!(words >> service >> port_proto)) continue;
    const size_t slash = port_proto.find('/');
    if (slash == std::string::npos) continue;
    const long port = decimal_port(port_proto.substr(0, slash));
    if (port < 0 || !same_protocol(port_proto.substr(slash + 1), protocol)) continue;
    bool match = service == name;
    // The stream already stands behind the port field, so the words left are aliases: for "http
    // 80/tcp www" the name "www" gives 80. Service names and aliases compare with case, unlike the
    // protocol, and the first matching line wins.
    for (std::string alias; !match && words >> alias;) match = alias == name;
    if (match) return port;
  }
  return -1;
}

long port_from_system(const char* name, const char* protocol) {
  struct servent entry;
  struct servent* found = nullptr;
  char buffer[4096];
  // A missing service is reported by a null found with a zero result, so both are tested. An empty
  // protocol becomes null, which lets any protocol match.
  if (getservbyname_r(name, protocol && *protocol ? protocol : nullptr, &entry, buffer,
                      sizeof buffer, &found) != 0 ||
      !found)
    return -1;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string system_host_name() {
  char buffer[256];
  if (::gethostname(buffer, sizeof buffer) != 0) return std::string();
  // A name cut to the buffer's size may come back without its terminator.
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}

// Waits until a connect that a signal interrupted has completed.
int finish_interrupted_connect(socket_t s) {
  for (;;) {
    // The interrupted connect goes on in the kernel, and a second connect would not report its
    // outcome. The socket turns writable when the attempt ends, well or badly, and SO_ERROR then
    // tells which.
    struct pollfd p = {s, POLLOUT, 0};
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_from_errno();
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail_from_errno();
    if (error == 0) return 0;
    // SO_ERROR hands the failure over as a value, so it is put into errno for fail_from_errno to
    // translate.
    errno = error;
    return fail_from_errno();
  }
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 500000000 ns give 2500. The monotonic clock does not jump when the system's time is
  // set, so deadlines built on it hold.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string services_file() {
  const char* v = std::getenv("QD_SERVICES_FILE");
  // An empty variable counts as unset and leaves the file under install_dir().
  if (v && *v) return v;
  return install_dir() + "/etc/services";
}

bool getservbyname(const char* name, const char* protocol, uint16_t* port) {
  if (!name || !*name) {
    set_last_error(WSANO_DATA);
    return false;
  }
  // The node's file overrides the system's database. Digits are read as a port only when neither
  // knows them as a name, so "8080" normally ends at decimal_port.
  long found = port_from_file(services_file(), name, protocol);
  if (found < 0) found = port_from_system(name, protocol);
  if (found < 0) found = decimal_port(name);
  if (found < 0) {
    set_last_error(WSANO_DATA);
    return false;
  }
  *port = htons(static_cast<uint16_t>(found));
  return true;
}

std::string node_address() {
  const char* v = std::getenv("QD_NODE_ADDRESS");
  return v && *v ? std::string(v) : std::string("127.0.0.1");
}

uint32_t inet_addr(const char* text) { return text ? ::inet_addr(text) : INADDR_NONE; }

bool gethostbyname(const char* name, uint32_t* address) {
  if (!name || !*name) {
    set_last_error(WSAHOST_NOT_FOUND);
    return false;
  }
  for (const host_entry& e : read_hosts()) {
    if (!same_name(e.name, name)) continue;
    const uint32_t a = ::inet_addr(e.address.c_str());
    // An entry whose address does not parse ends the search of the hosts list; the node's own name
    // and the resolver are still tried.
    if (a == INADDR_NONE) break;
    *address = a;
    return true;
  }
  // Either the node's name or the machine's host name stands for node_address(). An address that
  // does not parse falls through to the resolver.
  if (same_name(node_name(), name) || system_host_name() == name) {
    const uint32_t a = ::inet_addr(node_address().c_str());
    if (a != INADDR_NONE) {
      *address = a;
      return true;
    }
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Only IPv4 results are asked for, which is what makes reading ai_addr as a sockaddr_in valid
  // further down.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) {
    set_last_error(WSAHOST_NOT_FOUND);
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return true;
}

bool gethostbyaddr(uint32_t address, std::string* name) {
  in_addr a;
  a.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (!name || !::inet_ntop(AF_INET, &a, text, sizeof text)) {
    set_last_error(WSAEFAULT);
    return false;
  }
  for (host_entry& e : read_hosts()) {
    // Addresses are compared as text, so an entry matches only when written in the plain dotted
    // form inet_ntop produces.
    if (e.address == text) {
      *name = std::move(e.name);
      return true;
    }
  }
  if (node_address() == text) {
    *name = node_name();
    return true;
  }
  sockaddr_in from;
  std::memset(&from, 0, sizeof from);
  from.sin_family = AF_INET;
  from.sin_addr = a;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise its digits would come back as if
  // they were the name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&from), sizeof from, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0) {
    set_last_error(WSANO_DATA);
    return false;
  }
  *name = host;
  return true;
}

const char* inet_ntoa(in_addr address) {
  // Each thread has one buffer, so the returned text lasts until the same thread calls again. Two
  // results used in one expression would show the same address.
  thread_local char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &address, text, sizeof text)) text[0] = 0;
  return text;
}

int gethostname(char* name, int size) {
  const std::string host = node_name();
  // The terminator counts too: a name of 9 characters needs a size of 10. A name that does not fit
  // is refused whole, never cut.
  if (!name || size <= 0 || host.size() + 1 > static_cast<size_t>(size)) {
    set_last_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

socket_t socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC keeps the descriptor from passing to programs this process executes.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    fail_from_errno();
    return INVALID_SOCKET;
  }
  return s;
}

int closesocket(socket_t s) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  // The descriptor is gone after close even when it reports EINTR.
  if (::close(s) != 0 && errno != EINTR) return fail_from_errno();
  return 0;
}

int shutdown(socket_t s, int how) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  // A value outside the range also maps to SHUT_RDWR here, but the check below returns before mode
  // is used.
  const int mode = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  if (how < SD_RECEIVE || how > SD_BOTH) {
    set_last_error(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return ::shutdown(s, mode) == 0 ? 0 : fail_from_errno();
}

int setsockopt(socket_t s, int level, int option, const void* value, int size) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  // A negative size would turn into a huge unsigned length in the cast below.
  if (size < 0) {
    set_last_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  return ::setsockopt(s, level, option, value, static_cast<socklen_t>(size)) == 0
             ? 0
             : fail_from_errno();
}

int bind(socket_t s, const sockaddr_in& address) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  return ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             ? 0
             : fail_from_errno();
}

int listen(socket_t s, int backlog) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  return ::listen(s, backlog) == 0 ? 0 : fail_from_errno();
}

socket_t accept(socket_t s, sockaddr_in* peer) {
  if (not_a_socket(s)) return INVALID_SOCKET;
  for (;;) {
    sockaddr_in a;
    socklen_t size = sizeof a;
    const int r = ::accept4(s, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
    if (r >= 0) {
      // The peer is written only on success, so a failed accept leaves the caller's structure
      // alone.
      if (peer) *peer = a;
      return r;
    }
    if (errno == EINTR) continue;
    fail_from_errno();
    return INVALID_SOCKET;
  }
}

int connect(socket_t s, const sockaddr_in& address) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // An interrupted attempt is still under way, so it is waited for and not started again.
  if (errno == EINTR) return finish_interrupted_connect(s);
  return fail_from_errno();
}

int recv(socket_t s, void* buffer, int size, int flags) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  if (size < 0) {
    set_last_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (;;) {
    const ssize_t n = ::recv(s, buffer, static_cast<size_t>(size), flags);
    // Zero is a result, not an error: on a stream with a nonzero size it means that the peer has
    // finished sending.
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return fail_from_errno();
  }
}

int send(socket_t s, const void* buffer, int size, int flags) {
  if (not_a_socket(s)) return SOCKET_ERROR;
  if (size < 0) {
    set_last_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE, which ends the
    // process by default. The count returned may be less than size, and the caller sends the rest.
    const ssize_t n = ::send(s, buffer, static_cast<size_t>(size), flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return fail_from_errno();
  }
}

int select_read(socket_t s, long seconds) {
  if (seconds < 0) {
    set_last_error(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (not_a_socket(s)) return SOCKET_ERROR;
  // F_GETFD fails on a descriptor that is not open, so a closed handle is reported before any
  // waiting.
  if (::fcntl(s, F_GETFD) < 0) {
    set_last_error(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // A fixed deadline keeps signals from stretching the wait: with 5 seconds asked and an
  // interruption after 2000 ms, the next poll gets 3000.
  const int64_t deadline = monotonic_ms() + static_cast<int64_t>(seconds) * 1000;
  for (;;) {
    const int64_t left = deadline - monotonic_ms();
    struct pollfd p = {s, POLLIN | POLLPRI, 0};
    const int r =
        ::poll(&p, 1, left > 0 ? static_cast<int>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_from_errno();
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
      set_last_error(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    // Hang-ups and socket errors count as readable too, since a following recv returns at once and
    // reports them.
    return 1;
  }
}

bool getsockname(socket_t s, sockaddr_in* address) {
  if (not_a_socket(s)) return false;
  socklen_t size = sizeof *address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(address), &size) == 0) return true;
  fail_from_errno();
  return false;
}

}  // namespace qdwin
