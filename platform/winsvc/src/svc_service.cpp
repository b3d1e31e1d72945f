// The service side of qdwin/svc.h: the dispatcher of a program the manager
// started, on the channel the manager gave it (svc_wire.h, descriptor
// kChannelFd named by kChannelVariable).
//
// Threads: the dispatcher (the caller of StartServiceCtrlDispatcher) reads
// the channel and runs every control handler; each started service's
// ServiceMain runs on a thread of its own; SetServiceStatus may come from
// any thread.  g_lock guards the table and the channel's writes.
//
// A service's states here:
//
//   idle --kStartService--> started --SetServiceStatus(STOPPED)--> stopped
//   stopped --kStartService--> started      (started again in the process)
//
// Invariants:
//   1. The dispatcher returns TRUE once at least one service was started and
//      every started service is stopped (the last STOPPED report wakes it
//      through g_wake).
//   2. A status reaches the manager before the kControlDone of the control
//      whose handler reported it (one channel, in order).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"
#include "qdwin/svc.h"
#include "qdwin/svc_wire.h"

namespace qdwin {

struct service_status_handle_ {};

namespace {

using namespace svc_wire;

struct entry : service_status_handle_ {
  std::string name;
  std::string table_name;  // as the table names it (an own process's entry runs any service)
  LPSERVICE_MAIN_FUNCTION main = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  bool started = false;
  bool stopped = false;
};

std::mutex g_lock;
bool g_running = false;  // a dispatcher runs in this process
int g_channel = -1;
int g_wake[2] = {-1, -1};
std::vector<std::unique_ptr<entry>> g_table;

BOOL fail(uint32_t error) {
  set_last_error(error);
  return FALSE;
}

// Under g_lock.
bool send_locked(uint32_t kind, const std::string& body) {
  return g_channel >= 0 && ntnoded_send_all(g_channel, frame(kind, body));
}

entry* find_locked(const std::string& name) {
  for (auto& e : g_table)
    if (same_name(e->name, name) || same_name(e->table_name, name)) return e.get();
  return nullptr;
}

bool all_stopped_locked() {
  bool any = false;
  for (auto& e : g_table) {
    if (e->started && !e->stopped) return false;
    any = any || e->started;
  }
  return any;
}

// The channel the manager handed down: its descriptor, or -1.
int take_channel() {
  const char* v = std::getenv(kChannelVariable);
  if (v == nullptr || std::strcmp(v, "3") != 0) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(kChannelFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  ::unsetenv(kChannelVariable);  // the service's own children are no services
  ::fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
  return kChannelFd;
}

// Starts name's ServiceMain on a thread of its own with argv.
void start_service(const std::string& name, bool own_process, std::vector<std::string> args) {
  LPSERVICE_MAIN_FUNCTION main = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    entry* e = find_locked(name);
    if (e == nullptr && own_process && g_table.size() == 1) {
      e = g_table[0].get();
      e->name = name;
    }
    if (e == nullptr || (e->started && !e->stopped)) {
      std::string body;
      put_str(body, name);
      put_u32(body, e ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_SERVICE_DOES_NOT_EXIST);
      send_locked(kStartFailed, body);
      return;
    }
    e->started = true;
    e->stopped = false;
    main = e->main;
    args.insert(args.begin(), e->name);
  }
  std::thread([main, args = std::move(args)]() mutable {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    main(DWORD(args.size()), argv.data());
  }).detach();
}

void run_control(uint32_t seq, const std::string& name, uint32_t control) {
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    entry* e = find_locked(name);
    if (e) handler = e->handler;
  }
  if (handler) handler(control);
  std::string body;
  put_u32(body, seq);
  put_u32(body, handler ? 0u : uint32_t(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  std::lock_guard<std::mutex> g(g_lock);
  send_locked(kControlDone, body);
}

// One message from the manager.
void handle_message(uint32_t kind, const std::string& body) {
  reader r(body.data(), body.size());
  if (kind == kStartService) {
    std::string name = r.str();
    bool own_process = r.u32() != 0;
    uint32_t argc = r.u32();
    std::vector<std::string> args;
    for (uint32_t i = 0; r.ok() && i < argc && i < kMaxArguments; ++i) args.push_back(r.str());
    if (r.ok()) start_service(name, own_process, std::move(args));
  } else if (kind == kServiceControl) {
    uint32_t seq = r.u32();
    std::string name = r.str();
    uint32_t control = r.u32();
    if (r.ok()) run_control(seq, name, control);
  }
}

}  // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string hello;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_running) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    int fd = take_channel();
    if (fd < 0) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(set_last_error_from_errno());
    g_running = true;
    g_channel = fd;
    g_table.clear();
    uint32_t n = 0;
    std::string names;
    for (const SERVICE_TABLE_ENTRY* t = table; t->lpServiceName && n < kMaxArguments; ++t, ++n) {
      auto e = std::make_unique<entry>();
      e->name = t->lpServiceName;
      e->table_name = e->name;
      e->main = t->lpServiceProc;
      put_str(names, e->name);
      g_table.push_back(std::move(e));
    }
    put_u32(hello, uint32_t(getpid()));
    put_u32(hello, n);
    hello += names;
    send_locked(kHello, hello);
  }
  std::string buffered;
  bool manager_gone = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (all_stopped_locked()) break;
    }
    pollfd p[2] = {{g_channel, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      char b[64];
      while (::read(g_wake[0], b, sizeof b) > 0) {
      }
    }
    if (!p[0].revents) continue;
    char buf[8192];
    ssize_t n = ::recv(g_channel, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      manager_gone = true;
      break;
    }
    buffered.append(buf, size_t(n));
    uint32_t kind = 0;
    std::string body;
    bool bad = false;
    while (next_message(buffered, &kind, &body, &bad)) handle_message(kind, body);
    if (bad) {
      manager_gone = true;
      break;
    }
  }
  std::lock_guard<std::mutex> g(g_lock);
  ::close(g_channel);
  g_channel = -1;
  for (int& w : g_wake) {
    ::close(w);
    w = -1;
  }
  g_running = false;
  // The table stays (a late SetServiceStatus finds its entry) until the
  // next dispatcher of the process.
  if (manager_gone) return fail(RPC_S_SERVER_UNAVAILABLE);
  set_last_error(0);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> g(g_lock);
  entry* e = name && g_running ? find_locked(name) : nullptr;
  if (e == nullptr || handler == nullptr) {
    set_last_error(name && handler ? uint32_t(ERROR_SERVICE_DOES_NOT_EXIST) : uint32_t(ERROR_INVALID_PARAMETER));
    return nullptr;
  }
  e->handler = handler;
  set_last_error(0);
  return e;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* st) {
  if (st == nullptr || st->dwCurrentState < SERVICE_STOPPED || st->dwCurrentState > SERVICE_PAUSED)
    return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(g_lock);
  entry* e = nullptr;
  for (auto& t : g_table)
    if (t.get() == handle) e = t.get();
  if (e == nullptr) return fail(ERROR_INVALID_HANDLE);
  std::string body;
  put_str(body, e->name);
  const uint32_t words[kStatusWords] = {st->dwServiceType,   st->dwCurrentState,
                                        st->dwControlsAccepted, st->dwWin32ExitCode,
                                        st->dwServiceSpecificExitCode, st->dwCheckPoint,
                                        st->dwWaitHint};
  put_status(body, words);
  if (!send_locked(kStatus, body)) return fail(ERROR_INVALID_HANDLE);
  if (st->dwCurrentState == SERVICE_STOPPED) {
    e->stopped = true;
    if (all_stopped_locked() && g_wake[1] >= 0) {
      char b = 1;
      (void)!::write(g_wake[1], &b, 1);
    }
  }
  set_last_error(0);
  return TRUE;
}

}  // namespace qdwin
