// A single-instance daemon for the daemon tests.
//   on      starts the daemon instance and ends (0) once it is ready
//   daemon  the daemon instance (started by "on"): serves until "off"
//   off     asks the running daemon to stop (0); 1 when none runs
// The daemon writes "pid <n>" and, when told to stop, "stopped" to its log
// (the node's log directory, qdgl_test_daemon.log).  With the environment
// variable QDGL_TEST_DAEMON_EXIT=<n> the daemon instance ends with exit
// code n before it reports ready.  A failing "on" prints the exception's
// code and text and ends with 3.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qdgl_process.h"
#include "qdgl_sync.h"
#include "qdwin/node.h"

namespace {
const char kReady[] = "qdgl_test_daemon.ready";
const char kStop[] = "qdgl_test_daemon.stop";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "off") == 0) {
    exc_t::be_quiet(true);
    if (qdgl_process_stop_daemon(kStop)) return 0;
    fprintf(stderr, "not running\n");
    return 1;
  }
  const std::string log = qdwin::log_dir() + "/qdgl_test_daemon.log";
  int launched;
  try {
    launched = qdgl_process_make_daemon(argc, const_cast<const char**>(argv), kReady, log.c_str());
  } catch (const exc_t& e) {
    fprintf(stderr, "failed: 0x%08x %s\n", static_cast<unsigned>(e.code), e.text);
    return 3;
  }
  if (launched == 1) return 0;

  fprintf(stderr, "pid %d\n", static_cast<int>(getpid()));
  fflush(stderr);
  if (const char* code = getenv("QDGL_TEST_DAEMON_EXIT")) return atoi(code);
  qdgl_sync_sema_shared stop(kStop, qdgl_action_create_or_open);
  qdgl_sync_sema_shared ready(kReady, qdgl_action_open);
  ready.post();
  // Bounded, so that a test that lost its daemon does not leave it behind.
  stop.wait(120000);
  fprintf(stderr, "stopped\n");
  return 0;
}
