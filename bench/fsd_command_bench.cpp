// The switch service's command path against a raw TCP exchange of the same
// sizes and connections, in the same run:
//
//   BM_get_fabric_status   a new connection to meshwatch, a 376-byte
//                          GetFabricStatus, its 1004-byte answer (through
//                          the switch manager stand-in's pipes and back),
//                          the connection closed
//   BM_raw_tcp_exchange    a new connection to a server thread that reads
//                          376 bytes, answers 1004 and closes
//
// Ratio: ours / baseline, target <= 1.5.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "bench_switch.h"
#include "bench_udp.h"
#include "fsd/fsd_protocol.h"

namespace {

switch_bench_node* g_node = nullptr;

void BM_get_fabric_status(benchmark::State& state) {
  fsd::FsdRequest r;
  r.type = fsd::kGetFabricStatus;
  r.adapter = 1;
  unsigned char out[fsd::kFsdRequestSize];
  for (auto _ : state) {
    ++r.Seq;
    fsd::encode_fsd_request(r, out);
    if (!switch_exchange(g_node->command_port(), out, sizeof out)) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_get_fabric_status)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_raw_tcp_exchange(benchmark::State& state) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = address_of(kSwitchNode, 0);
  socklen_t len = sizeof a;
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 16);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      const int c = ::accept(ls, nullptr, nullptr);
      if (c < 0) break;
      char in[fsd::kFsdRequestSize];
      size_t got = 0;
      for (ssize_t n; got < sizeof in && (n = ::recv(c, in + got, sizeof in - got, 0)) > 0;) got += static_cast<size_t>(n);
      char answer[fsd::kFsdResponseSize] = {};
      ::send(c, answer, sizeof answer, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  unsigned char out[fsd::kFsdRequestSize] = {};
  for (auto _ : state)
    if (!switch_exchange(ntohs(a.sin_port), out, sizeof out)) state.SkipWithError("no answer");
  done = true;
  ::shutdown(ls, SHUT_RDWR);
  server.join();
  ::close(ls);
}
BENCHMARK(BM_raw_tcp_exchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  switch_bench_node node;
  g_node = &node;
  return bench_ratio_main(argc, argv,
                          {{"fsd GetFabricStatus round trip / raw TCP exchange", "BM_get_fabric_status/real_time",
                            "BM_raw_tcp_exchange/real_time", "<= 1.5", false}});
}
