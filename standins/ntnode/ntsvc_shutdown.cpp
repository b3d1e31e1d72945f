// The service manager's part in a system shutdown (ntsvc_shutdown.h).
#include "ntsvc_shutdown.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "qdwin/errors.h"
#include "qdwin/shutdown.h"

namespace ntnode {
namespace {

constexpr int kPollMs = 100;
constexpr uint32_t kAcceptShutdown = 0x4;  // SERVICE_ACCEPT_SHUTDOWN

std::string folded(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

long divisor() {
  if (const char* d = std::getenv("QD_SVC_TIME_DIVISOR")) {
    char* end = nullptr;
    const long v = std::strtol(d, &end, 10);
    if (end != d && *end == '\0' && v >= 1 && v <= 1000) return v;
  }
  return 1;
}

}  // namespace

bool shutdowns_carried_out() {
  const char* v = std::getenv("QD_SVC_SHUTDOWNS");
  return v && std::strcmp(v, "1") == 0;
}

int shutdown_wait_ms() { return int(20000 / divisor()); }

std::vector<std::string> shutdown_order(const std::vector<shutdown_host::running_service>& running) {
  // Names compare without case; the running ones by folded name.
  std::map<std::string, const shutdown_host::running_service*> by_name;
  for (const auto& s : running) by_name[folded(s.name)] = &s;
  // dependents[x]: the running services that name x among their dependencies.
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& s : running)
    for (const auto& d : s.depends_on)
      if (by_name.count(folded(d))) dependents[folded(d)].push_back(folded(s.name));
  std::vector<std::string> order;
  std::set<std::string> placed, visiting;
  // Depth-first: a service after its dependents; a cycle (the manager
  // refuses them, but a registry edited by hand may hold one) is cut where
  // it closes.  Depth is bounded by the number of services.
  std::function<void(const std::string&)> place = [&](const std::string& f) {
    if (placed.count(f) || visiting.count(f)) return;
    visiting.insert(f);
    auto deps = dependents[f];
    std::sort(deps.begin(), deps.end());
    for (const auto& d : deps) place(d);
    visiting.erase(f);
    placed.insert(f);
    order.push_back(by_name[f]->name);
  };
  for (const auto& [f, s] : by_name) place(f);
  return order;
}

void carry_out_shutdown(shutdown_host& host, int wait_ms) {
  const auto running = host.running();
  std::map<std::string, uint32_t> accepted;
  for (const auto& s : running) accepted[s.name] = s.accepted;
  for (const auto& name : shutdown_order(running)) {
    if (!(accepted[name] & kAcceptShutdown) || host.stopped(name)) continue;
    const uint32_t rc = host.send_shutdown(name);
    host.log("shutdown: control 5 to " + name + (rc ? " failed with " + std::to_string(rc) : ""));
    if (rc) continue;
    int waited = 0;
    while (!host.stopped(name) && waited < wait_ms) {
      host.pause_ms(kPollMs);
      waited += kPollMs;
    }
    if (!host.stopped(name)) host.log("shutdown: " + name + " did not stop in time");
  }
  host.end_processes();
}

int shutdown_watch(shutdown_host& host, const std::string& instance) {
  bool reported = false;
  while (!host.stopping()) {
    qdwin::shutdown_request r;
    if (!qdwin::shutdown_pending(instance, &r)) {
      if (qdwin::get_last_error() != 0 && !reported) {
        host.log("shutdown: the request log cannot be read (error " +
                 std::to_string(qdwin::get_last_error()) + ")");
        reported = true;
      }
    } else if (host.now_ms() >= r.due_ms) {
      host.log("shutdown: request " + std::to_string(r.id) + " due (" +
               (r.reboot ? "reboot" : "power off") + "): \"" + r.message + "\"");
      carry_out_shutdown(host, shutdown_wait_ms());
      if (!qdwin::shutdown_complete(instance, r.id))
        host.log("shutdown: request " + std::to_string(r.id) + " was withdrawn meanwhile");
      return r.reboot ? 3 : 0;
    }
    host.pause_ms(kPollMs);
  }
  return -1;
}

}  // namespace ntnode
