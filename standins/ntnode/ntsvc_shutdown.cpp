// The service manager's part in a system shutdown (ntsvc_shutdown.h).
#include "ntsvc_shutdown.h"

#include <cstdlib>
#include <cstring>

#include "qdwin/errors.h"
#include "qdwin/shutdown.h"

namespace ntnode {
namespace {

// Waits in one polling loop for the node's shutdown request to fall due, then has the host stop
// the services before it marks the request complete. Progress is kept in locals, while clock,
// sleep, log and stop flag come from the host.
constexpr int kPollMs = 100;

}  // namespace

bool shutdowns_carried_out() {
  const char* v = std::getenv("QD_SVC_SHUTDOWNS");
  return v && std::strcmp(v, "1") == 0;
}

int shutdown_watch(shutdown_host& host, const std::string& instance) {
  bool reported = false;
  while (!host.stopping()) {
    qdwin::shutdown_request r;
    if (!qdwin::shutdown_pending(instance, &r)) {
      if (qdwin::get_last_error() != 0 && !reported) {
        host.log("shutdown: the request log cannot be read (error " +
                 std::to_string(qdwin::get_last_error()) + ")");
        // Kept for the whole watch, or a lasting read error would add a line about every 100 ms.
        reported = true;
      }
    } else if (host.now_ms() >= r.due_ms) {
      host.log("shutdown: request " + std::to_string(r.id) + " due (" +
               (r.reboot ? "reboot" : "power off") + "): \"" + r.message + "\"");
      host.shut_down_services();
      if (!qdwin::shutdown_complete(instance, r.id))
        host.log("shutdown: request " + std::to_string(r.id) + " was withdrawn meanwhile");
      // Also reached when the request was withdrawn, as the services are down by now.
      return r.reboot ? 3 : 0;
    }
    host.pause_ms(kPollMs);
  }
  return -1;
}

}  // namespace ntnode
