// The switch service's event path against a raw UDP loop, in the same run:
//
//   BM_event_to_20       one NODECHANGE of the switch manager stand-in
//                        (asked for over its control socket), read by
//                        meshwatch's I/O thread and sent to 20 registered
//                        consoles, until the last has it
//   BM_alert_to_20       one fan failure of the simulated enclosure (asked
//                        for over the driver stand-in's control socket),
//                        read by the enclosure monitor and sent as an
//                        alert record to the same 20 consoles
//   BM_raw_udp_to_20     one socket sending 264 bytes to 20 receivers in
//                        turn, until the last has it
//
// Ratios: ours / baseline, target <= 1.5 for the events; the alerts'
// reported beside (no target: the driver's event path is simulated).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_switch.h"
#include "bench_udp.h"
#include "ctl_socket.h"
#include "fsd/fsd_protocol.h"
#include "meshmgr_ctl.h"

namespace {

constexpr int kReceivers = 20;
switch_bench_node* g_node = nullptr;

struct receivers {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  receivers() {
    for (int i = 0; i < kReceivers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = address_of(kSwitchConsole, 0);
      socklen_t len = sizeof a;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds.push_back(fd);
      ports.push_back(ntohs(a.sin_port));
    }
  }
  ~receivers() {
    for (int fd : fds) ::close(fd);
  }
  // Reads one datagram on each receiver (the last one is the last sent).
  bool take_all() {
    char buf[2048];
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1 || ::recv(fd, buf, sizeof buf, 0) <= 0) return false;
    }
    return true;
  }
};

bool monitor(uint16_t eventport) {
  fsd::FsdRequest r;
  r.type = fsd::kMonitor;
  r.adapter = 1;
  r.eventport = eventport;
  unsigned char out[fsd::kFsdRequestSize];
  fsd::encode_fsd_request(r, out);
  return switch_exchange(g_node->command_port(), out, sizeof out);
}

// One set of consoles for every run: a table holds 20 registrations.
receivers* consoles() {
  static receivers rx;
  static const bool registered = [] {
    bool ok = true;
    for (uint16_t p : rx.ports) ok = monitor(p) && ok;
    return ok;
  }();
  return registered ? &rx : nullptr;
}

void BM_event_to_20(benchmark::State& state) {
  receivers* c = consoles();
  if (!c) {
    state.SkipWithError("Monitor failed");
    return;
  }
  receivers& rx = *c;
  const std::string saved = qdwin::instance_dir();
  setenv("QD_INSTANCE_DIR", g_node->node().instance().c_str(), 1);
  std::string error;
  for (auto _ : state) {
    const std::string answer = meshmgr::ctl_call(0, "message NODECHANGE", &error);
    if (answer.rfind("ok", 0) != 0) {
      state.SkipWithError(("the switch manager refused: " + answer + error).c_str());
      break;
    }
    if (!rx.take_all()) {
      state.SkipWithError("an event did not reach every console");
      break;
    }
  }
  setenv("QD_INSTANCE_DIR", saved.c_str(), 1);
}
BENCHMARK(BM_event_to_20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_alert_to_20(benchmark::State& state) {
  receivers* c = consoles();
  if (!c) {
    state.SkipWithError("Monitor failed");
    return;
  }
  const std::string socket = g_node->node().instance() + "/run/encldrv.ctl";
  std::string error;
  auto driver = [&](const char* line) {
    return standin::ctl_call(socket, line, "service-processor driver", &error).rfind("ok", 0) == 0;
  };
  for (auto _ : state) {
    if (!driver("fan 123 1A failed")) {
      state.SkipWithError(("the driver refused: " + error).c_str());
      break;
    }
    if (!c->take_all()) {
      state.SkipWithError("an alert did not reach every console");
      break;
    }
    state.PauseTiming();
    driver("fan 123 1A good");  // no alert: the next failure is one again
    state.ResumeTiming();
  }
}
BENCHMARK(BM_alert_to_20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_raw_udp_to_20(benchmark::State& state) {
  receivers rx;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me = address_of(kSwitchNode, 0);
  ::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
  unsigned char record[fsd::kFabricEventRecordSize] = {};
  for (auto _ : state) {
    for (uint16_t p : rx.ports) {
      sockaddr_in to = address_of(kSwitchConsole, p);
      ::sendto(s, record, sizeof record, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (!rx.take_all()) state.SkipWithError("lost");
  }
  ::close(s);
}
BENCHMARK(BM_raw_udp_to_20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  switch_bench_node node({"plug SW1 123"});
  g_node = &node;
  return bench_ratio_main(argc, argv,
                          {{"fsd event to 20 consoles / raw UDP to 20", "BM_event_to_20/real_time",
                            "BM_raw_udp_to_20/real_time", "<= 1.5", false},
                           {"enclosure alert to 20 consoles / raw UDP to 20", "BM_alert_to_20/real_time",
                            "BM_raw_udp_to_20/real_time", "none", false}});
}
