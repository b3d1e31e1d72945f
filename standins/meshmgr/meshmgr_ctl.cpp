/*
 * Binds the shared control-socket calls to one switch manager slot: it turns the slot into a
 * socket path under the run directory and passes everything else through, so server and client
 * agree on where to meet.
 */
#include "meshmgr_ctl.h"

#include "ctl_socket.h"
#include "qdwin/node.h"

namespace meshmgr {

std::string ctl_path(int slot) { return qdwin::run_dir() + "/meshmgr-a" + std::to_string(slot) + ".ctl"; }
std::string noconnect_path(int slot) {
  return qdwin::run_dir() + "/meshmgr-a" + std::to_string(slot) + ".noconnect";
}

int ctl_listen(int slot) { return standin::ctl_listen(ctl_path(slot)); }
int ctl_accept(int listen_fd, std::string* line) { return standin::ctl_accept(listen_fd, line); }
void ctl_answer(int fd, const std::string& answer) { standin::ctl_answer(fd, answer); }

std::string ctl_call(int slot, const std::string& line, std::string* error) {
  return standin::ctl_call(ctl_path(slot), line, "switch manager", error);
}

}  // namespace meshmgr
