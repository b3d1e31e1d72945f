// The agent protocol: cookies, the keyed authenticator with its replay
// window, the transport helpers and the client call.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>
#include <string>

#include "qdwin/node.h"
#include "wyrsagent.h"
#include "wyrsagent_os.h"

// ---- seam ---------------------------------------------------------------------

namespace {

int64_t real_wall_seconds() { return static_cast<int64_t>(::time(nullptr)); }

int64_t real_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool real_random_bytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

int real_poll(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

wyrsagent_os_calls real_calls() {
  return wyrsagent_os_calls{
      qdwin::socket,      qdwin::closesocket,   qdwin::setsockopt, qdwin::bind,
      qdwin::listen,      qdwin::accept_nonblocking, qdwin::connect, qdwin::recv,
      qdwin::recv_nonblocking, qdwin::send,     qdwin::getsockname, qdwin::getpeername,
      real_poll,          real_wall_seconds,    real_monotonic_ms, real_random_bytes,
  };
}

}  // namespace

wyrsagent_os_calls& wyrsagent_os() {
  static wyrsagent_os_calls calls = real_calls();
  return calls;
}

void wyrsagent_reset_os() { wyrsagent_os() = real_calls(); }

// ---- cookies ------------------------------------------------------------------

namespace {

// The product's fixed directory of agent files, "/usr/ha/instance".
std::string agent_home() {
  std::string out;
  if (qdwin::map_path("/usr/ha/instance", &out) != 0) return "/usr/ha/instance";
  return out;
}

// What a cookie file was when it was last read, and its cookie: a client
// that sends many requests reads the file again only when it changed.
struct cookie_seen {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
  std::string cookie;
};
std::mutex g_seen_lock;
std::map<std::string, cookie_seen> g_seen;

bool same_file(const struct stat& st, const cookie_seen& c) {
  return st.st_dev == c.dev && st.st_ino == c.ino && st.st_size == c.size &&
         st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec &&
         st.st_ctim.tv_sec == c.ctime.tv_sec && st.st_ctim.tv_nsec == c.ctime.tv_nsec;
}

char* read_cookie_file_now(const std::string& path);

// Reads the first line of a cookie file under the rules of the header.
char* read_cookie_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    errno = EACCES;  // a link, another user's file, or one open to others
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    auto it = g_seen.find(path);
    if (it != g_seen.end() && same_file(st, it->second)) {
      char* r = strdup(it->second.cookie.c_str());
      if (!r) errno = ENOMEM;
      return r;
    }
  }
  char* r = read_cookie_file_now(path);
  if (r) {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    if (g_seen.size() > 64) g_seen.clear();
    g_seen[path] = cookie_seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, r};
  }
  return r;
}

char* read_cookie_file_now(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) errno = EACCES;  // a link in place of the file
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  char line[256];
  size_t n = 0;
  while (n < sizeof line) {
    const ssize_t r = ::read(fd, line + n, sizeof line - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (memchr(line + n, '\n', static_cast<size_t>(r))) {
      n += static_cast<size_t>(r);
      break;
    }
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  if (n == 0) {  // an empty file has no first line
    errno = ENOENT;
    return nullptr;
  }
  size_t end = 0;
  while (end < n && line[end] != '\n') ++end;
  if (end > static_cast<size_t>(kAgentMaxCookie)) end = kAgentMaxCookie;
  std::string cookie(line, end);
  while (!cookie.empty() && strchr("\r\n\t ", cookie.back())) cookie.pop_back();
  OPENSSL_cleanse(line, sizeof line);
  char* r = strdup(cookie.c_str());
  OPENSSL_cleanse(cookie.data(), cookie.size());
  if (!r) errno = ENOMEM;
  return r;
}

// The agent's cookie, else the node's default; null with EACCES or ENOENT.
char* resolve_cookie(const char* agent_name) {
  char* c = ReadCookieFile(agent_name);
  if (c || errno == EACCES) return c;
  if (DebugFlag(37, 10)) fputs("No cookie found.  Using default cookie.\n", stderr);
  c = read_cookie_path(DefaultCookieFile());
  if (!c && errno != EACCES) errno = ENOENT;
  return c;
}

void free_secret(char* s) {
  if (!s) return;
  OPENSSL_cleanse(s, strlen(s));
  free(s);
}

std::mutex g_cookie_lock;
// The wall-clock second the agent loaded its cookie (its start); 0 before.
std::atomic<int64_t> g_agent_started{0};
char* g_agent_cookie = nullptr;

}  // namespace

std::string AgentCookieFile(const char* agent_name) {
  if (!agent_name || !*agent_name) return ".cookie";
  return agent_home() + "/" + agent_name + "/.cookie";
}

std::string DefaultCookieFile() { return agent_home() + "/default.cookie"; }

char* ReadCookieFile(const char* agent_name) { return read_cookie_path(AgentCookieFile(agent_name)); }

char* GetAgentCookie(const char* agent_name) {
  char* c = resolve_cookie(agent_name);
  if (!c) {
    const int e = errno;
    fprintf(stderr, "Cannot access cookie for %s: \"%s\"\n", agent_name ? agent_name : "",
            strerror(e));
    errno = e;
  }
  return c;
}

int LoadAgentCookie(const char* agent_name) {
  std::lock_guard<std::mutex> hold(g_cookie_lock);
  if (g_agent_cookie) return 0;
  g_agent_cookie = resolve_cookie(agent_name);
  if (!g_agent_cookie) return -1;
  // The agent starts now: the nonces it saw before a restart are gone, so
  // none stamped earlier is accepted (CheckAuthenticator).
  g_agent_started.store(wyrsagent_os().wall_seconds());
  return 0;
}

// The agent's own cookie (LoadAgentCookie), for the framework.
const char* agent_own_cookie() {
  std::lock_guard<std::mutex> hold(g_cookie_lock);
  return g_agent_cookie;
}

// ---- authenticator --------------------------------------------------------------

namespace {

// SHA-256, fetched once for the process (a fetch per request costs more
// than the digest itself).
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

// HMAC-SHA-256 (RFC 2104) of a || b || c under a key of at most 64 bytes.
bool hmac_sha256(const unsigned char* key, size_t key_length, const unsigned char* a,
                 size_t a_length, const unsigned char* b, const unsigned char* c, size_t c_length,
                 unsigned char* out, unsigned int* out_length) {
  constexpr size_t kBlock = 64;
  if (key_length > kBlock) return false;
  unsigned char pad[kBlock];
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int inner_length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>((i < key_length ? key[i] : 0) ^ 0x36);
  ok = ok && EVP_DigestInit_ex(ctx, sha256(), nullptr) && EVP_DigestUpdate(ctx, pad, kBlock) &&
       EVP_DigestUpdate(ctx, a, a_length) && EVP_DigestUpdate(ctx, b, kNonceSize) &&
       EVP_DigestUpdate(ctx, c, c_length) && EVP_DigestFinal_ex(ctx, inner, &inner_length);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>((i < key_length ? key[i] : 0) ^ 0x5c);
  ok = ok && EVP_DigestInit_ex(ctx, sha256(), nullptr) && EVP_DigestUpdate(ctx, pad, kBlock) &&
       EVP_DigestUpdate(ctx, inner, inner_length) && EVP_DigestFinal_ex(ctx, out, out_length);
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

}  // namespace

unsigned char* ComputeAuthenticator(const char* text, const char* cookie, const char* command,
                                    const unsigned char nonce[kNonceSize]) {
  if (!text || !*text || !cookie || !*cookie || !nonce) {
    errno = EINVAL;
    return nullptr;
  }
  size_t key_length = strlen(cookie);
  if (key_length > static_cast<size_t>(kAgentMaxCookie)) key_length = kAgentMaxCookie;
  const char* cmd = command ? command : "";
  size_t cmd_length = strnlen(cmd, kAgentMaxText);
  // The MAC's message: text, nonce, command (its bytes before the NUL).
  const size_t text_length = strlen(text);
  if (text_length > 512) {
    errno = EINVAL;
    return nullptr;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  const bool ok = hmac_sha256(reinterpret_cast<const unsigned char*>(cookie), key_length,
                              reinterpret_cast<const unsigned char*>(text), text_length, nonce,
                              reinterpret_cast<const unsigned char*>(cmd), cmd_length, mac,
                              &mac_length);
  if (!ok || mac_length < static_cast<unsigned>(kMacSize)) {
    errno = EINVAL;
    return nullptr;
  }
  unsigned char* a = static_cast<unsigned char*>(calloc(1, kAuthenticatorSize));
  if (!a) return nullptr;
  agent_put32(a, kKeyedAuthenticator);
  memcpy(a + kNonceOffset, nonce, kNonceSize);
  memcpy(a + kMacOffset, mac, kMacSize);
  OPENSSL_cleanse(mac, sizeof mac);
  return a;
}

namespace {

std::string port_text(const char* name, int port) { return std::string(name) + std::to_string(port); }

// Nonces accepted within the window, by their time, each with the client's
// port: the authenticator covers the port, so a replay comes from the same
// port, and two clients whose random halves meet in the same second (one
// in some 4 billion, met within seconds at thousands of requests a second)
// are not taken for a replay.  Bounded: a nonce older than the window can
// never be accepted again, so those are dropped; a full table refuses
// further requests rather than forgetting a live nonce.
// At most a million nonces (some 48 MB): more than 30 000 requests a second.
constexpr int64_t kWindowSeconds = 30;
constexpr size_t kMaxNonces = size_t{1} << 20;
struct seen_nonce {
  uint64_t nonce;
  int port;
  bool operator==(const seen_nonce& o) const { return nonce == o.nonce && port == o.port; }
};
struct seen_nonce_hash {
  size_t operator()(const seen_nonce& k) const {
    return std::hash<uint64_t>()(k.nonce ^ (static_cast<uint64_t>(k.port) * 0x9E3779B97F4A7C15ull));
  }
};
std::mutex g_nonce_lock;
std::deque<std::pair<int64_t, seen_nonce>> g_nonces_by_time;  // in the order accepted
std::unordered_set<seen_nonce, seen_nonce_hash> g_nonces;

}  // namespace

unsigned char* MakeAuthenticator(qdwin::socket_t s, const char* cookie, const char* agent_name,
                                 const char* command) {
  if (!cookie || !*cookie || !agent_name || !*agent_name) {
    errno = EINVAL;
    return nullptr;
  }
  const int port = GetLocalPort(s);
  if (port < 0) {
    errno = EINVAL;
    return nullptr;
  }
  unsigned char nonce[kNonceSize];
  agent_put32(nonce, static_cast<int32_t>(static_cast<uint32_t>(wyrsagent_os().wall_seconds())));
  if (!wyrsagent_os().random_bytes(nonce + 4, 4)) {
    errno = EINVAL;
    return nullptr;
  }
  return ComputeAuthenticator(port_text(agent_name, port).c_str(), cookie, command, nonce);
}

int CheckAuthenticator(qdwin::socket_t s, const char* cookie, const unsigned char* request) {
  if (!cookie || !request) return -1;
  const int port = GetPeerPort(s);
  if (port < 0) return -1;
  if (!*cookie) return 0;  // an empty cookie makes no authenticator: deny
  if (agent_get32(request) != kKeyedAuthenticator) return 0;
  const unsigned char* nonce = request + kNonceOffset;
  const int64_t sent = static_cast<int64_t>(static_cast<uint32_t>(agent_get32(nonce)));
  const int64_t now = wyrsagent_os().wall_seconds();
  if (sent < now - kWindowSeconds || sent > now + kWindowSeconds) return 0;
  // Stamped before this agent started: a request recorded from an earlier
  // run, whose nonce this run never saw.
  if (sent < g_agent_started.load()) return 0;
  const char* name = GetAgentName();
  if (!name || !*name) return -1;
  char command[kAgentTextSize];
  memcpy(command, request + kAuthenticatorSize, kAgentMaxText);
  command[kAgentMaxText] = 0;
  unsigned char* expected = ComputeAuthenticator(port_text(name, port).c_str(), cookie, command, nonce);
  if (!expected) return -1;
  const bool match = CRYPTO_memcmp(expected + kMacOffset, request + kMacOffset, kMacSize) == 0;
  free(expected);
  if (!match) return 0;
  seen_nonce key{0, port};
  memcpy(&key.nonce, nonce, sizeof key.nonce);
  std::lock_guard<std::mutex> hold(g_nonce_lock);
  // Entries leave in the order accepted once the clock has passed their
  // window (a nonce's own time may lie up to the window in the future).
  while (!g_nonces_by_time.empty() &&
         g_nonces_by_time.front().first < now - 2 * kWindowSeconds) {
    g_nonces.erase(g_nonces_by_time.front().second);
    g_nonces_by_time.pop_front();
  }
  if (g_nonces.count(key)) return 0;
  if (g_nonces.size() >= kMaxNonces) {
    fprintf(stderr, "CheckAuthenticator(): too many requests in the replay window.\n");
    return 0;
  }
  g_nonces.insert(key);
  g_nonces_by_time.emplace_back(now, key);
  return 1;
}

// ---- transport ------------------------------------------------------------------

void StartWinsock() {}  // sockets need no start-up here

int AgentPort(const char* agent_name) {
  if (!agent_name || !*agent_name) {
    fprintf(stderr, "No %s service on this host\n", agent_name ? agent_name : "");
    return -1;
  }
  if (agent_name[0] >= '0' && agent_name[0] <= '9') {
    long port = 0;
    for (const char* p = agent_name; *p >= '0' && *p <= '9' && port <= 65535; ++p)
      port = port * 10 + (*p - '0');
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
  } else {
    // The services file is read again only when it changed.
    static std::mutex lock;
    static std::map<std::string, std::pair<struct timespec, int>> seen;
    const std::string file = qdwin::services_file();
    struct stat st;
    const bool known = ::stat(file.c_str(), &st) == 0;
    const std::string key = file + '\n' + agent_name;
    if (known) {
      std::lock_guard<std::mutex> hold(lock);
      auto it = seen.find(key);
      if (it != seen.end() && it->second.first.tv_sec == st.st_mtim.tv_sec &&
          it->second.first.tv_nsec == st.st_mtim.tv_nsec)
        return it->second.second;
    }
    uint16_t net = 0;
    if (qdwin::getservbyname(agent_name, "tcp", &net)) {
      if (known) {
        std::lock_guard<std::mutex> hold(lock);
        if (seen.size() > 64) seen.clear();
        seen[key] = {st.st_mtim, ntohs(net)};
      }
      return ntohs(net);
    }
  }
  fprintf(stderr, "No %s service on this host\n", agent_name);
  return -1;
}

int GetLocalPort(qdwin::socket_t s) {
  sockaddr_in a{};
  if (!wyrsagent_os().getsockname(s, &a)) return -1;
  return ntohs(a.sin_port);
}

int GetPeerPort(qdwin::socket_t s) {
  sockaddr_in a{};
  if (!wyrsagent_os().getpeername(s, &a)) return -1;
  return ntohs(a.sin_port);
}

int GetPeerHostName(qdwin::socket_t s, char* name, int size) {
  sockaddr_in a{};
  if (!name || size <= 0 || !wyrsagent_os().getpeername(s, &a)) return -1;
  std::string host;
  if (!qdwin::gethostbyaddr(a.sin_addr.s_addr, &host)) host = qdwin::inet_ntoa(a.sin_addr);
  snprintf(name, static_cast<size_t>(size), "%s", host.c_str());
  return 0;
}

int ReceiveAll(qdwin::socket_t s, void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const int r = wyrsagent_os().recv(s, static_cast<char*>(buffer) + got, n - got, 0);
    if (r < 0) return r;
    if (r == 0) break;
    got += r;
  }
  return got;
}

int SendAll(qdwin::socket_t s, const void* data, int n) {
  int sent = 0;
  while (sent < n) {
    const int r = wyrsagent_os().send(s, static_cast<const char*>(data) + sent, n - sent, 0);
    if (r < 0) {
      printf("write error %d\n", r);
      return r;
    }
    sent += r;
  }
  return sent;
}

int WaitForConnection(qdwin::socket_t s, const timeval* wait) {
  qdwin::socket_set w;
  qdwin::set_add(&w, s);
  const long ms = wait ? wait->tv_sec * 1000 + wait->tv_usec / 1000 : -1;
  const int r = qdwin::select(nullptr, &w, nullptr, ms);
  if (r < 0) {
    fprintf(stderr, "WaitForConnection(): select() error, \"%s\"\n", strerror(errno));
    return -1;
  }
  if (r == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    errno = error ? error : errno;
    return -1;
  }
  return 0;
}

int MakeServerConnection(qdwin::socket_t s, const sockaddr_in& address, const timeval* wait) {
  if (!wait) {
    if (wyrsagent_os().connect(s, address) == 0) return 0;
    fprintf(stderr, "MakeServerConnection(): connect error, \"%s\"\n", strerror(errno));
    return -1;
  }
  qdwin::set_blocking(s, false);
  const int r = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int e = errno;
  int result = 0;
  if (r != 0 && e != EINPROGRESS) {
    fprintf(stderr, "MakeServerConnection(): connect error, \"%s\"\n", strerror(e));
    result = -1;
  } else if (r != 0) {
    result = WaitForConnection(s, wait);
  }
  qdwin::set_blocking(s, true);
  return result;
}

qdwin::socket_t ConnectToAgent(const char* host, const char* service, const timeval* wait) {
  StartWinsock();
  uint32_t address = 0;
  if (!qdwin::host_address(host, &address)) {
    fprintf(stderr, "%s: Unknown host.\n", host ? host : "");
    return qdwin::INVALID_SOCKET;
  }
  const int port = AgentPort(service);
  if (port < 0) return qdwin::INVALID_SOCKET;
  const qdwin::socket_t s = wyrsagent_os().socket(AF_INET, SOCK_STREAM, 0);
  if (s == qdwin::INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = address;
  if (MakeServerConnection(s, a, wait) != 0) {
    wyrsagent_os().closesocket(s);
    return qdwin::INVALID_SOCKET;
  }
  return s;
}

// ---- client ---------------------------------------------------------------------

AgentReply* SendAgentMessage(const char* text, const char* host, const char* agent_name) {
  return SendAgentMessageWithin(text, host, agent_name, 0);
}

AgentReply* SendAgentMessageWithin(const char* text, const char* host, const char* agent_name, int limit_ms) {
  if (!text || strlen(text) > static_cast<size_t>(kAgentMaxText) || !agent_name) {
    errno = EINVAL;
    return nullptr;
  }
  char* cookie = GetAgentCookie(agent_name);
  if (!cookie) return nullptr;
  AgentRequest* request = static_cast<AgentRequest*>(calloc(1, sizeof(AgentRequest)));
  if (!request) {
    free_secret(cookie);
    return nullptr;
  }
  memcpy(request->text, text, strlen(text));
  AgentReply* reply = nullptr;
  timeval limit{limit_ms / 1000, (limit_ms % 1000) * 1000};
  const qdwin::socket_t s = ConnectToAgent(host, agent_name, limit_ms > 0 ? &limit : nullptr);
  // Each send and receive waits at most the limit: an agent that does not
  // answer (stopped, not dead) gives no reply.
  if (s != qdwin::INVALID_SOCKET && limit_ms > 0 &&
      (wyrsagent_os().setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
       wyrsagent_os().setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0))
    fprintf(stderr, "SendAgentMessage(): setsockopt() error, \"%s\"\n", strerror(errno));
  if (s != qdwin::INVALID_SOCKET) {
    unsigned char* a = MakeAuthenticator(s, cookie, agent_name, text);
    if (!a) {
      fprintf(stderr, "Cookie creation error: %s\n", strerror(errno));
    } else {
      memcpy(request->authenticator, a, kAuthenticatorSize);
      free(a);
      if (SendAll(s, request, kAgentRequestSize) != kAgentRequestSize) {
        printf("WriteSock error\n");
      } else {
        reply = static_cast<AgentReply*>(calloc(1, sizeof(AgentReply)));
        const int got = reply ? ReceiveAll(s, reply, kAgentReplySize) : -1;
        if (got <= 0) {
          printf("ReadMessage(): ReadSock() error, status is %d. socket is %d\n", got, s);
          free(reply);
          reply = nullptr;
        } else {
          reply->text[kAgentMaxText] = 0;  // a reply text always ends
        }
      }
    }
    wyrsagent_os().closesocket(s);
  }
  free_secret(cookie);
  free(request);
  return reply;
}
