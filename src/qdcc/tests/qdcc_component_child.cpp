// A component under daemon control, for the component side's tests.
//
//   qdcc_component_child serve       registers, reports ready, waits for the
//                                    stop; the callback returns on qdcc's
//                                    watcher thread and the process exits 0
//                                    (3 when it ran on the main thread)
//   qdcc_component_child requests V  registers, asks for a node shutdown and
//                                    a dump (5, then V), reports ready, waits
//                                    for the stop as serve
//   qdcc_component_child exit        registers, reports ready, exits 0
//
// A failed registration exits 11 (not controlled), 12 (no channel) or 13;
// a failed report 14; 4 when no stop came within 20 s.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qdcc.h"

namespace {

std::atomic<int> g_stopped{0};  // 1 on the watcher, 2 on the main thread

void stop() { g_stopped = syscall(SYS_gettid) == getpid() ? 2 : 1; }

int registration(qdcc_rc rc) {
  if (rc == QDCC_RC_NOT_CONTROLLED) return 11;
  if (rc == QDCC_RC_NO_CHANNEL) return 12;
  return 13;
}

int wait_for_stop() {
  for (int i = 0; i < 2000 && g_stopped == 0; ++i) usleep(10 * 1000);
  if (g_stopped == 0) return 4;
  usleep(50 * 1000);  // the watcher sets pid 0 after the callback returned
  return g_stopped == 1 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const qdcc_rc rc = qdcc_service_alive(stop);
  if (rc != QDCC_RC_OK) return registration(rc);
  if (std::strcmp(argv[1], "requests") == 0 && argc == 3) {
    if (qdcc_node_shutdown(1) != QDCC_RC_OK) return 14;
    if (qdcc_blue_screen(5) != QDCC_RC_OK || qdcc_blue_screen(std::atoi(argv[2])) != QDCC_RC_OK)
      return 14;
  }
  if (qdcc_service_ready() != QDCC_RC_OK) return 14;
  if (qdcc_service_ready() != QDCC_RC_INVALID_PARAMETER) return 14;
  if (std::strcmp(argv[1], "exit") == 0) return 0;
  return wait_for_stop();
}
