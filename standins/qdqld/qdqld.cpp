// qdqld: the configuration database daemon of a node (a stand-in).
//
//   qdqld on          starts the daemon instance and ends (0) once it serves;
//                     2 with a message when one already runs
//   qdqld daemon      the daemon instance (started by "on"); its standard
//                     error is the node's log file "qdqld.log"
//   qdqld off         asks the running instance to stop (0); 1 when none runs
//   qdqld foreground  serves in the foreground until SIGTERM, SIGINT or "off";
//                     writes "ready" to standard output once it serves
//   qdqld -cc         under daemon control: serves in the foreground,
//                     registers (qdcc.h), reports ready once it serves, and
//                     ends on daemon control's stop (or as foreground); 1
//                     when it cannot register
//
// The service name is local_comm of the cluster database's qdql_environment
// row, its port from the product's services file; the daemon listens on the
// node's own address only.  Each connection is one session of requests
// (qdqld_serve.h), each message framed by one 0x00 byte as the text RPC
// frames it; a request above qdqld::max_request bytes ends its connection,
// and so does a request that has not come whole, or a reply that the client
// has not taken, within QDQLD_REQUEST_TIMEOUT_MS (default 30000) ms.  At
// most 256 clients are served at once; when every place is taken, a new
// client takes the place of the one silent longest, once that one has been
// silent for the same time; else it is closed.  Only root and the daemon's
// own user are served (qdqld_access.h).
// Stopping waits for the request being served, then ends the process: every
// change was already written to its database's log.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdcc.h"
#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdgl_process.h"
#include "qdgl_sync.h"
#include "qdpl.h"
#include "qdql_class.h"
#include "qdql_daemon_client.h"
#include "qdqld_access.h"
#include "qdqld_serve.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

const char kReady[] = "qdqld.ready";
const char kStop[] = "qdqld.stop";
constexpr size_t kMaxConnections = 256;
// Refused connections being told so at once; more are closed unanswered.
constexpr int kMaxRefusing = 16;
// Reply storage a connection keeps between its requests, at most.
constexpr size_t kKeptReply = 64u << 10;

std::atomic<bool> g_signalled{false};  // lock-free: safe in a signal handler
std::atomic<int> g_refusing{0};

void on_signal(int) { g_signalled.store(true); }

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The time a request may take to arrive whole, and a reply to be taken:
// QDQLD_REQUEST_TIMEOUT_MS, else 30 s.
int64_t request_limit_ms() {
  static const int64_t limit = [] {
    const char* text = getenv("QDQLD_REQUEST_TIMEOUT_MS");
    const long long v = text ? atoll(text) : 0;
    return v > 0 && v <= 3600000 ? static_cast<int64_t>(v) : int64_t{30000};
  }();
  return limit;
}

// A client connection: its socket and when the client last sent anything.
struct connection {
  qdwin::socket_t s;
  std::atomic<int64_t> last_heard;
  // The receive time limit last given to the socket (-1: none yet); used
  // by the connection's own thread only, so that a request costs no
  // system call to set the limit it already has.
  int64_t receive_limit_ms = -1;
};

std::mutex g_connections_lock;
// The connections being served, guarded by g_connections_lock.
std::vector<std::shared_ptr<connection>> g_connections;

// Makes room for one more connection: true when there is room, after
// ending the connection idle longest when every place is taken and one of
// them has been silent for the request limit.
bool make_room() {
  std::lock_guard<std::mutex> hold(g_connections_lock);
  if (g_connections.size() < kMaxConnections) return true;
  const int64_t idle_before = now_ms() - request_limit_ms();
  auto oldest = g_connections.end();
  for (auto it = g_connections.begin(); it != g_connections.end(); ++it)
    if ((*it)->last_heard.load() < idle_before &&
        (oldest == g_connections.end() || (*it)->last_heard.load() < (*oldest)->last_heard.load()))
      oldest = it;
  if (oldest == g_connections.end()) return false;
  // Its thread sees the end of its input and closes the socket.
  qdwin::shutdown((*oldest)->s, qdwin::SD_BOTH);
  g_connections.erase(oldest);
  return true;
}

void forget(const std::shared_ptr<connection>& c) {
  std::lock_guard<std::mutex> hold(g_connections_lock);
  for (auto it = g_connections.begin(); it != g_connections.end(); ++it)
    if (*it == c) {
      g_connections.erase(it);
      return;
    }
}

void set_timeout(qdwin::socket_t s, int option, int64_t ms) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  qdwin::setsockopt(s, SOL_SOCKET, option, &t, sizeof t);
}

// One message up to its 0x00 into message; false when the connection ended
// or failed, when the message is longer than qdqld::max_request, or when it
// has not come whole within the request limit of its first byte.  Waiting
// for a message to begin has no limit.
bool read_message(connection& c, std::string& pending, std::string& message) {
  int64_t deadline = pending.empty() ? 0 : now_ms() + request_limit_ms();
  for (;;) {
    const size_t zero = pending.find('\0');
    if (zero != std::string::npos) {
      message.assign(pending, 0, zero);
      pending.erase(0, zero + 1);
      return true;
    }
    // The message and its 0x00 fit max_request + 1 bytes: no byte more is
    // taken for it.
    if (pending.size() > qdqld::max_request) return false;
    int64_t wait = 0;  // for ever
    if (deadline != 0) {
      wait = deadline - now_ms();
      if (wait <= 0) return false;
    }
    if (wait != c.receive_limit_ms) {
      set_timeout(c.s, SO_RCVTIMEO, wait);
      c.receive_limit_ms = wait;
    }
    char buf[4096];
    const size_t room = qdqld::max_request + 1 - pending.size();
    const int n = qdwin::recv(c.s, buf, static_cast<int>(room < sizeof buf ? room : sizeof buf), 0);
    if (n <= 0) return false;
    const int64_t now = now_ms();
    c.last_heard.store(now);
    if (deadline == 0) deadline = now + request_limit_ms();
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Sends data whole within the request limit; false when the connection
// failed or the client did not take it in time.  The socket's send time
// limit is the request limit (set_send_limit, once per connection).
bool send_all(qdwin::socket_t s, const std::string& data) {
  const int64_t deadline = now_ms() + request_limit_ms();
  size_t sent = 0;
  while (sent < data.size()) {
    // The first send is made at once; later ones only within the limit.
    if (sent > 0 && now_ms() > deadline) return false;
    const size_t chunk = data.size() - sent > (1u << 16) ? (1u << 16) : data.size() - sent;
    const int n = qdwin::send(s, data.data() + sent, static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void set_send_limit(qdwin::socket_t s) { set_timeout(s, SO_SNDTIMEO, request_limit_ms()); }

void serve_connection(std::shared_ptr<connection> c) {
  set_send_limit(c->s);
  {
    qdqld::session session;
    // Kept for the connection: a request costs no allocation of them.
    std::string pending, request, reply;
    while (read_message(*c, pending, request)) {
      session.serve(request, reply);
      reply.push_back('\0');
      if (!send_all(c->s, reply)) break;
      // A long reply's storage is not kept for the connection's life.
      if (reply.capacity() > kKeptReply) std::string().swap(reply);
    }
  }
  forget(c);
  qdwin::shutdown(c->s, qdwin::SD_BOTH);
  qdwin::closesocket(c->s);
}

// Tells a refused client why (the reply to its first request) and closes.
void refuse_connection(qdwin::socket_t s, std::string refusal) {
  set_send_limit(s);
  send_all(s, qdqld::error_reply(exc_permission_denied_t(__FILE__, __LINE__, refusal.c_str())) +
                  std::string(1, '\0'));
  // What the client sent is read (a little, briefly) before the close, so
  // that the close does not reset the connection before the client has
  // read the refusal.
  qdwin::shutdown(s, qdwin::SD_SEND);
  set_timeout(s, SO_RCVTIMEO, 200);
  char buf[4096];
  for (int i = 0; i < 16; ++i)
    if (qdwin::recv(s, buf, sizeof buf, 0) <= 0) break;
  qdwin::closesocket(s);
  --g_refusing;
}

void accept_loop(qdwin::socket_t listener) {
  for (;;) {
    const qdwin::socket_t s = qdwin::accept(listener, nullptr);
    if (s == qdwin::INVALID_SOCKET) {
      qdpl_sleep(10);
      continue;
    }
    const std::string refusal = qdqld::peer_refusal(s);
    if (!refusal.empty()) {
      fprintf(stderr, "%s\n", refusal.c_str());
      fflush(stderr);
      if (g_refusing.load() >= kMaxRefusing) {
        qdwin::closesocket(s);
        continue;
      }
      ++g_refusing;
      std::thread(refuse_connection, s, refusal).detach();
      continue;
    }
    if (!make_room()) {
      qdwin::closesocket(s);
      continue;
    }
    auto c = std::make_shared<connection>();
    c->s = s;
    c->last_heard.store(now_ms());
    {
      std::lock_guard<std::mutex> hold(g_connections_lock);
      g_connections.push_back(c);
    }
    std::thread(serve_connection, c).detach();
  }
}

// The service name of the daemon's endpoint, from the cluster database.
std::string service_name() {
  char* path = nullptr;
  const uint32_t rc = qdcf_get_db_name(qdcf_scope_cluster, &path);
  if (rc != 0) exc_t::throw_qdgs_error(__FILE__, __LINE__, rc);
  std::string copy(path);
  qdpl_free(path);
  qdql_context ctx(copy.c_str(), static_cast<qdql_action_requested>(18), qdql_snapshot_scope);
  return std::string(
      static_cast<const char*>(ctx_getenv_str(ctx, "qdql_environment", "local_comm")));
}

qdwin::socket_t listen_on(const std::string& service) {
  uint16_t port = 0;
  if (!qdwin::getservbyname(service.c_str(), "tcp", &port)) {
    fprintf(stderr, "qdqld: unknown service %s\n", service.c_str());
    return qdwin::INVALID_SOCKET;
  }
  const qdwin::socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  if (s == qdwin::INVALID_SOCKET) return s;
  const int on = 1;
  qdwin::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = port;
  address.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
  if (qdwin::bind(s, address) != 0 || qdwin::listen(s, 64) != 0) {
    fprintf(stderr, "qdqld: cannot listen on %s (%s), error %u\n", service.c_str(),
            qdwin::node_address().c_str(), static_cast<unsigned>(qdwin::get_last_error()));
    qdwin::closesocket(s);
    return qdwin::INVALID_SOCKET;
  }
  return s;
}

std::string now_text() {
  const time_t t = time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Daemon control's stop: as SIGTERM.
void on_stop() { g_signalled.store(true); }

int serve(bool foreground, bool under_control = false) {
  exc_t::be_quiet(true);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (under_control) {
    const qdcc_rc rc = qdcc_service_alive(on_stop);
    if (rc != QDCC_RC_OK) {
      fprintf(stderr, "qdqld: qdcc_service_alive failed (0x%x)\n", static_cast<unsigned>(rc));
      return 1;
    }
  }
  try {
    qdgl_sync_sema_shared stop(kStop, qdgl_action_create_or_open);
    stop.reset();
    const std::string service = service_name();
    const qdwin::socket_t listener = listen_on(service);
    if (listener == qdwin::INVALID_SOCKET) return 1;
    qdqld::set_start_time(now_text());
    // The cluster-mode enabler waits on this event after its "cluster"
    // request; it exists while the daemon runs.
    char* enabler_name = nullptr;
    const uint32_t rc = qdcf_get_name(qdcf_name_object, "qdql_enabler_sema", &enabler_name);
    if (rc != 0) exc_t::throw_qdgs_error(__FILE__, __LINE__, rc);
    const std::string enabler_object = enabler_name;
    qdpl_free(enabler_name);
    qdgl_sync_sema_shared enabler(enabler_object.c_str(), qdgl_action_create_or_open);
    qdqld::set_enabler(&enabler);
    std::thread(accept_loop, listener).detach();
    // Held while the daemon runs: a later "on" finds it and refuses.
    qdgl_sync_sema_shared ready(kReady, foreground ? qdgl_action_create_or_open : qdgl_action_open);
    ready.post();
    fprintf(stderr, "qdqld %d serves %s on %s\n", static_cast<int>(getpid()), service.c_str(),
            qdwin::node_address().c_str());
    fflush(stderr);
    if (under_control) {
      const qdcc_rc rc = qdcc_service_ready();
      if (rc != QDCC_RC_OK) {
        fprintf(stderr, "qdqld: qdcc_service_ready failed (0x%x)\n", static_cast<unsigned>(rc));
        return 1;
      }
    } else if (foreground) {
      printf("ready\n");
      fflush(stdout);
    }
    while (!g_signalled.load() && stop.wait(100) != qdgl_wait_acquired) {}
    // The event goes with this scope: no request may post it from now on
    // (this waits for the request being served).
    qdqld::set_enabler(nullptr);
  } catch (const exc_t& e) {
    fprintf(stderr, "qdqld: 0x%08x %s\n", static_cast<unsigned>(e.code), e.text);
    return 1;
  }
  // Let the request being served end, then stop at once: the sessions'
  // threads are never joined.
  qdqld::stop_serving();
  fprintf(stderr, "qdqld stopped\n");
  fflush(stderr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "off") == 0) {
    exc_t::be_quiet(true);
    if (qdgl_process_stop_daemon(kStop)) return 0;
    fprintf(stderr, "qdqld is not running\n");
    return 1;
  }
  if (argc == 2 && strcmp(argv[1], "foreground") == 0) return serve(true);
  if (argc == 2 && strcmp(argv[1], "-cc") == 0) return serve(true, true);
  if (argc != 2 || (strcmp(argv[1], "on") != 0 && strcmp(argv[1], "daemon") != 0)) {
    fprintf(stderr, "usage: qdqld on | daemon | off | foreground | -cc\n");
    return 1;
  }
  const std::string log = qdwin::log_dir() + "/qdqld.log";
  try {
    if (qdgl_process_make_daemon(argc, const_cast<const char**>(argv), kReady, log.c_str()) == 1)
      return 0;
  } catch (const exc_t& e) {
    fprintf(stderr, "qdqld: 0x%08x %s\n", static_cast<unsigned>(e.code), e.text);
    return 1;
  }
  return serve(false);
}
