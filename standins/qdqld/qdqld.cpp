// qdqld: the configuration database daemon of a node (a stand-in).
//
//   qdqld on          starts the daemon instance and ends (0) once it serves;
//                     2 with a message when one already runs
//   qdqld daemon      the daemon instance (started by "on"); its standard
//                     error is the node's log file "qdqld.log"
//   qdqld off         asks the running instance to stop (0); 1 when none runs
//   qdqld foreground  serves in the foreground until SIGTERM, SIGINT or "off";
//                     writes "ready" to standard output once it serves
//
// The service name is local_comm of the cluster database's qdql_environment
// row, its port from the product's services file; the daemon listens on the
// node's own address only.  Each connection is one session of requests
// (qdqld_serve.h), each message framed by one 0x00 byte as the text RPC
// frames it; a request above qdqld::max_request bytes ends its connection.
// Stopping waits for the request being served, then ends the process: every
// change was already written to its database's log.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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
constexpr int kMaxConnections = 256;

std::atomic<bool> g_signalled{false};  // lock-free: safe in a signal handler
std::atomic<int> g_connections{0};

void on_signal(int) { g_signalled.store(true); }

// One message up to its 0x00 into message; false when the connection ended,
// failed or sent more than the bound.
bool read_message(qdwin::socket_t s, std::string& pending, std::string& message) {
  for (;;) {
    const size_t zero = pending.find('\0');
    if (zero != std::string::npos) {
      message.assign(pending, 0, zero);
      pending.erase(0, zero + 1);
      return true;
    }
    if (pending.size() > qdqld::max_request) return false;
    char buf[4096];
    const int n = qdwin::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

bool send_all(qdwin::socket_t s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t chunk = data.size() - sent > (1u << 20) ? (1u << 20) : data.size() - sent;
    const int n = qdwin::send(s, data.data() + sent, static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void serve_connection(qdwin::socket_t s) {
  const std::string refusal = qdqld::peer_refusal(s);
  if (!refusal.empty()) {
    fprintf(stderr, "%s\n", refusal.c_str());
    fflush(stderr);
    // The client reads the refusal as the reply to its first request.
    send_all(s, qdqld::error_reply(exc_permission_denied_t(__FILE__, __LINE__, refusal.c_str())) +
                    std::string(1, '\0'));
    // What the client sent is read (a little, briefly) before the close, so
    // that the close does not reset the connection before the client has
    // read the refusal.
    qdwin::shutdown(s, qdwin::SD_SEND);
    char buf[4096];
    for (int i = 0; i < 16 && qdwin::select_read(s, 1) == 1; ++i)
      if (qdwin::recv(s, buf, sizeof buf, 0) <= 0) break;
  } else {
    qdqld::session session;
    std::string pending, request;
    while (read_message(s, pending, request)) {
      std::string reply = session.serve(request);
      reply.push_back('\0');
      if (!send_all(s, reply)) break;
    }
  }
  qdwin::shutdown(s, qdwin::SD_BOTH);
  qdwin::closesocket(s);
  --g_connections;
}

void accept_loop(qdwin::socket_t listener) {
  for (;;) {
    const qdwin::socket_t s = qdwin::accept(listener, nullptr);
    if (s == qdwin::INVALID_SOCKET) {
      qdpl_sleep(10);
      continue;
    }
    if (g_connections.load() >= kMaxConnections) {
      qdwin::closesocket(s);
      continue;
    }
    ++g_connections;
    std::thread(serve_connection, s).detach();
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

int serve(bool foreground) {
  exc_t::be_quiet(true);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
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
    if (foreground) {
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
    try {
      qdgl_sync_sema_shared stop(kStop, qdgl_action_open);
      stop.post();
      return 0;
    } catch (const exc_t&) {
      fprintf(stderr, "qdqld is not running\n");
      return 1;
    }
  }
  if (argc == 2 && strcmp(argv[1], "foreground") == 0) return serve(true);
  if (argc != 2 || (strcmp(argv[1], "on") != 0 && strcmp(argv[1], "daemon") != 0)) {
    fprintf(stderr, "usage: qdqld on | daemon | off | foreground\n");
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
