// Node messaging between two nodes on loopback (node 0 on 127.0.0.2 in this
// process, node 1 on 127.0.0.3 in a child), 100-byte messages.
//
// UdpPingPong: the baseline, a plain UDP ping-pong of the same bytes
// between the same addresses: one round trip per iteration.
// QdrmRoundTrip: a reliable message to node 1, which answers with a
// reliable message; the iteration ends when the answer is delivered.
// QdrmDatagramRoundTrip: the same with unreliable datagrams.
// QdrmThroughput: reliable one-way messages per second (node 1 only
// delivers; every message waits for the acknowledgement of the one before,
// as the one-message window asks).
// QdrmRoundTripUnderLoss: QdrmRoundTrip while both nodes drop 1% of the
// datagrams they send, with the real one-second retransmission interval;
// reports the latency distribution (p50, p90, p99, max in microseconds).
//
// Node messaging takes a service given as a number only from 1025 to 32767
// and looks anything else up by name, while the kernel hands out free ports
// above that range: the two nodes' services get names in a services file
// of the run (QD_SERVICES_FILE, which the children inherit).  Every process
// the program starts ends with it, also when the set-up fails.
//
// After the runs the program prints qdrm/ping-pong ratios: the targets are
// a throughput of at least half the ping-pong's and a round trip within
// twice the ping-pong's.  A reliable round trip is a message and its
// acknowledgement (QdrmThroughput's iteration); a request with a reliable
// answer moves four datagrams where the ping-pong moves two.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "bench_udp.h"
#include "qdrm.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"
#include "qdtest.h"

namespace {

constexpr int kBytes = 100;
constexpr const char* kHere = "127.0.0.2";
constexpr const char* kThere = "127.0.0.3";

// ---- Plain UDP -----------------------------------------------------------

int g_udp = -1;
sockaddr_in g_udp_peer;
pid_t g_udp_child = -1;
pid_t g_parent = -1;

// In a child: ends it with the parent, also when the parent is gone already.
void end_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != g_parent) _exit(1);
}

void udp_echo(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = address_of(kThere, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(1);
  char buffer[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    ::sendto(s, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void UdpPingPong(benchmark::State& state) {
  char out[kBytes] = {'p'}, in[2048];
  for (auto _ : state) {
    ::sendto(g_udp, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&g_udp_peer),
             sizeof g_udp_peer);
    if (::recv(g_udp, in, sizeof in, 0) != kBytes) state.SkipWithError("echo lost");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UdpPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- qdrm ------------------------------------------------------------------

// What node 1 does with a message, by its first byte.
constexpr char kEchoReliable = 'E', kEchoDatagram = 'D', kSink = 'S';

long g_acked[2];
int g_current = 0;  // the parent's instance whose callback runs

void count_result(PrmResult r) {
  if (r.rc == 0) ++g_acked[g_current];
}

// Node 1: delivers and answers as the message asks; ends with its parent.
void qdrm_child(const std::string& service, int drop_percent) {
  end_with_parent();
  ::setenv("QD_NODE_ADDRESS", kThere, 1);
  static qdrm_test::static_topology topology(1, qdrm_test::parse_addresses("127.0.0.2,127.0.0.3"));
  static qdrm_test::lossy_net net(qdrm_net_default(), drop_percent, 0, 7);
  qdrm_topology_set(&topology);
  qdrm_net_set(&net);
  PrmSet(1, PRM_UNLIMITED, 0, 0);
  int s = -1;
  if (PrmInit(service.c_str(), count_result, &s) != 0) _exit(1);
  std::vector<char> buffer(70000);
  for (;;) {
    const int r = PrmRecv(s, buffer.data(), static_cast<int>(buffer.size()), 1);
    if (r == PRM_RECV_DELIVERED) {
      const char* data = buffer.data() + PRM_HEADER_SIZE;
      if (data[0] == kEchoReliable) PrmSendTo(0, data, kBytes, 1, 0);
      if (data[0] == kEchoDatagram) PrmSendTo(0, data, kBytes, 1, PRM_OPT_DATAGRAM);
    }
    PrmRetry();
  }
}

struct qdrm_side {
  qdrm_instance* instance = nullptr;  // null: the default instance
  int index = 0;
  int sock = -1;
  pid_t child = -1;
  std::unique_ptr<qdrm_test::static_topology> topology;
  std::unique_ptr<qdrm_test::lossy_net> net;
};
qdrm_side g_side[2];  // 0 lossless, 1 with 1% loss

bool start_side(int index, const std::string& service, int drop_percent) {
  qdrm_side& q = g_side[index];
  q.index = index;
  q.child = ::fork();
  if (q.child == 0) qdrm_child(service, drop_percent);
  if (index != 0) q.instance = qdrm_instance_new();
  qdrm_instance_select(q.instance);
  q.topology = std::make_unique<qdrm_test::static_topology>(
      0, qdrm_test::parse_addresses("127.0.0.2,127.0.0.3"));
  q.net = std::make_unique<qdrm_test::lossy_net>(qdrm_net_default(), drop_percent, 0, 3);
  qdrm_topology_set(q.topology.get());
  qdrm_net_set(q.net.get());
  ::setenv("QD_NODE_ADDRESS", kHere, 1);
  PrmSet(1, PRM_UNLIMITED, 0, 0);
  const int rc = PrmInit(service.c_str(), count_result, &q.sock);
  qdrm_instance_select(nullptr);
  return rc == 0;
}

// Drives side q until pred holds; false after limit_ms.
template <class Pred>
bool drive(qdrm_side& q, char* buffer, int size, Pred pred, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!pred()) {
    const int r = PrmRecv(q.sock, buffer, size, 1);
    if (r == PRM_RECV_DELIVERED) return true;
    if (r == PRM_RECV_TIMEOUT) {
      PrmRetry();
      if (std::chrono::steady_clock::now() > end) return false;
    }
  }
  return true;
}

// One request and its answer; the time in microseconds, or -1.
double round_trip(qdrm_side& q, char kind, unsigned long options, int limit_ms) {
  char out[kBytes];
  std::memset(out, 'x', sizeof out);
  out[0] = kind;
  static std::vector<char> in(70000);
  const auto start = std::chrono::steady_clock::now();
  if (PrmSendTo(1, out, kBytes, 1, options) != 0) return -1;
  const auto end = start + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // Blocking waits, as the ping-pong's: at most the one-second tick.
    const int r = PrmRecv(q.sock, in.data(), static_cast<int>(in.size()), 1);
    if (r == PRM_RECV_DELIVERED) break;
    PrmRetry();
    if (std::chrono::steady_clock::now() > end) return -1;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void select_side(int index) {
  qdrm_instance_select(g_side[index].instance);
  g_current = index;
}

void QdrmRoundTrip(benchmark::State& state) {
  select_side(0);
  for (auto _ : state)
    if (round_trip(g_side[0], kEchoReliable, 0, 10000) < 0) state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QdrmRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void QdrmDatagramRoundTrip(benchmark::State& state) {
  select_side(0);
  for (auto _ : state)
    if (round_trip(g_side[0], kEchoDatagram, PRM_OPT_DATAGRAM, 10000) < 0)
      state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QdrmDatagramRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void QdrmThroughput(benchmark::State& state) {
  select_side(0);
  char out[kBytes];
  std::memset(out, 's', sizeof out);
  out[0] = kSink;
  static std::vector<char> in(70000);
  for (auto _ : state) {
    const long target = g_acked[0] + 1;
    PrmSendTo(1, out, kBytes, 2, 0);
    if (!drive(
            g_side[0], in.data(), static_cast<int>(in.size()), [&] { return g_acked[0] >= target; },
            10000))
      state.SkipWithError("not acknowledged");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QdrmThroughput)->UseRealTime()->Unit(benchmark::kMicrosecond);

void QdrmRoundTripUnderLoss(benchmark::State& state) {
  select_side(1);
  std::vector<double> us;
  for (auto _ : state) {
    const double t = round_trip(g_side[1], kEchoReliable, 0, 20000);
    if (t < 0) state.SkipWithError("no answer");
    us.push_back(t);
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0 : us[static_cast<size_t>(q * (us.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.empty() ? 0 : us.back();
  long slow = 0;
  for (double t : us) slow += t > 500000;
  state.counters["over_0.5s"] = static_cast<double>(slow);
  select_side(0);
}
BENCHMARK(QdrmRoundTripUnderLoss)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The processes and the scratch directory of the run, ended and removed
// when main returns, whichever way.
struct run_scope {
  std::string scratch;
  ~run_scope() {
    for (pid_t p : {g_udp_child, g_side[0].child, g_side[1].child}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  }
};

int main(int argc, char** argv) {
  g_parent = ::getpid();
  run_scope run;
  // Three ports that both addresses can bind; the nodes' two by name.
  const std::vector<uint16_t> ports = qdtest::free_ports(3, SOCK_DGRAM, {kHere, kThere});
  const uint16_t udp_port = ports[0];
  const std::string service[2] = {"qdrm_bench_lossless", "qdrm_bench_lossy"};
  run.scratch = bench_scratch_dir("qdrm_bench");
  const std::string services = run.scratch + "/services";
  // The scratch directory is the nodes' instance directory, with their
  // cluster key.
  if (run.scratch.empty() || ::setenv("QD_INSTANCE_DIR", run.scratch.c_str(), 1) != 0 ||
      !qdtest::write_cluster_key(run.scratch)) {
    std::fprintf(stderr, "qdrm_bench: no instance directory\n");
    return 1;
  }
  if (!qdtest::write_file(services, service[0] + " " + std::to_string(ports[1]) + "/udp\n" +
                                        service[1] + " " + std::to_string(ports[2]) + "/udp\n") ||
      ::setenv("QD_SERVICES_FILE", services.c_str(), 1) != 0) {
    std::fprintf(stderr, "qdrm_bench: no services file\n");
    return 1;
  }

  g_udp_child = ::fork();
  if (g_udp_child == 0) {
    end_with_parent();
    udp_echo(udp_port);
  }
  g_udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in here = address_of(kHere, 0);
  if (::bind(g_udp, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) return 1;
  g_udp_peer = address_of(kThere, udp_port);
  timeval tv{5, 0};
  ::setsockopt(g_udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  for (int i = 0; i < 2; ++i)
    if (!start_side(i, service[i], i == 0 ? 0 : 1)) {
      std::fprintf(stderr, "qdrm_bench: PrmInit of %s failed\n", service[i].c_str());
      return 1;
    }
  ::usleep(100000);  // the children bind their sockets

  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({
        {"request and reliable answer: qdrm / ping-pong", "QdrmRoundTrip/real_time",
         "UdpPingPong/real_time", "none", false},
        {"datagram round trip: qdrm / ping-pong", "QdrmDatagramRoundTrip/real_time",
         "UdpPingPong/real_time", "<= 2", false},
        {"reliable send to its acknowledgement: qdrm / ping-pong", "QdrmThroughput/real_time",
         "UdpPingPong/real_time", "<= 2", false},
        {"throughput: qdrm / ping-pong", "QdrmThroughput/real_time", "UdpPingPong/real_time",
         ">= 0.5", true},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const int status = reporter.finish();
  return status;
}
