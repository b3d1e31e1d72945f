// A daemon-control component for tests: run as "<path> -cc", it registers
// with daemon control, reports ready and runs until its stop signal, each
// step as its behaviour file says.  Its behaviour comes from its own name
// (the base name it was started as, a link of the test's install):
// $QD_INSTANCE_DIR/components/<name>, words separated by blanks:
//
//   delay N          sleep N ms before registering
//   ready_delay N    sleep N ms between registration and readiness
//   never_register   never registers (and runs on)
//   never_ready      registers, never reports ready
//   exit_between     registers, then ends (exit code 3) before readiness
//   exit_after N     ends (exit code 3) N ms after readiness
//   blue_screen      asks for a crash dump after readiness (with exit_after)
//   node_shutdown R  asks for a node shutdown (reboot R) after readiness
//                    (and exit_after's pause), then ends
//   ignore_stop      the stop signal is noted and otherwise ignored
//   stop_delay N     at the stop signal sleeps N ms before it ends
//
// Each step is appended to $QD_INSTANCE_DIR/components/<name>.log as
// "<step> <pid>" (start, alive, ready, stop, ignored, exit); the stops of
// all components go to components/stops.log too, as "<name> stop" when
// the signal came and "<name> end" just before the process ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qdcc.h"

namespace {

std::string g_log, g_stops, g_name;
bool g_ignore_stop = false;
long g_stop_delay = 0;

void note(const char* step) {
  std::ofstream f(g_log, std::ios::app);
  f << step << ' ' << ::getpid() << '\n';
}

void pause_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void on_stop() {
  if (g_ignore_stop) {
    note("ignored");
    return;
  }
  note("stop");
  std::ofstream(g_stops, std::ios::app) << g_name << " stop\n";
  pause_ms(g_stop_delay);
  std::ofstream(g_stops, std::ios::app) << g_name << " end\n";
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* inst = std::getenv("QD_INSTANCE_DIR");
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash ? slash + 1 : argv[0];
  const std::string dir = std::string(inst ? inst : ".") + "/components/";
  g_log = dir + name + ".log";
  g_stops = dir + "stops.log";
  g_name = name;
  long delay = 0, ready_delay = 0, exit_after = -1;
  int node_shutdown = -1;
  bool never_register = false, never_ready = false, exit_between = false, blue = false;
  std::ifstream conf(dir + name);
  std::string w;
  while (conf >> w) {
    if (w == "delay") conf >> delay;
    else if (w == "ready_delay") conf >> ready_delay;
    else if (w == "exit_after") conf >> exit_after;
    else if (w == "node_shutdown") conf >> node_shutdown;
    else if (w == "never_register") never_register = true;
    else if (w == "never_ready") never_ready = true;
    else if (w == "exit_between") exit_between = true;
    else if (w == "blue_screen") blue = true;
    else if (w == "ignore_stop") g_ignore_stop = true;
    else if (w == "stop_delay") conf >> g_stop_delay;
  }
  note("start");
  if (argc < 2 || std::strcmp(argv[1], "-cc") != 0) return 2;
  pause_ms(delay);
  if (never_register) {
    for (;;) pause_ms(1000);
  }
  if (qdcc_service_alive(on_stop) != 0) return 4;
  note("alive");
  if (exit_between) {
    note("exit");
    return 3;
  }
  pause_ms(ready_delay);
  if (!never_ready) {
    if (qdcc_service_ready() != 0) return 5;
    note("ready");
  }
  if (blue) qdcc_blue_screen(1);
  if (node_shutdown >= 0) {
    pause_ms(exit_after);
    qdcc_node_shutdown(node_shutdown);
    note("exit");
    return 3;
  }
  if (exit_after >= 0) {
    pause_ms(exit_after);
    note("exit");
    return 3;
  }
  for (;;) pause_ms(1000);
}
