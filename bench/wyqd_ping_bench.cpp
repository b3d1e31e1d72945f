// The cluster service's voted request floor, WYQD_CMD_PING over HA
// connections, against etcd 3.4's put on three members in the same run.
//
// Ours: three harness nodes (gsd_cluster.h) of the real qdgsd, each with its
// service manager and one-node Microsoft cluster, and the cluster service's
// test daemon wyqd_host on each (node 1's registry holds 1000 extra keys and
// wins the bidding).  The client is wyqdrpc --repeat on node 1: every ping
// is a group proposal that the three daemons vote on and record.
//   PingLatency: one HA connection, kLatencyPings pings one after the other:
//     ms a ping.
//   PingThroughput: kClients HA connections on threads of their own, each
//     kThroughputPings pings: pings per second.
//   Join (beside the ratios, no target): a fourth node's wyqd_host from
//     its start to "ready": the join protocol with the oldest member's
//     stream of a registry of 1000 keys.
// etcd: three members (/usr/bin/etcd, Debian's etcd-server) on 127.0.0.21
// to 23, their data in the program's directory; the clients talk to member
// 1 through its v3 HTTP gateway (POST /v3/kv/put) over keep-alive
// connections, one per client thread, the same counts as ours.
// Ratios: ms a ping over ms an etcd put (target at most 0.9), pings per
// second over puts per second (target at least 1.1).  Without etcd the
// reference is not measured and says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_nodes.h"

namespace {

constexpr int kNodes = 4;  // three serve; the fourth joins
constexpr int kLatencyPings = 200;
constexpr int kClients = 16;
constexpr int kThroughputPings = 50;
constexpr int kWaitMs = 120000;
constexpr int kEtcdFirstAddress = 21;

bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
wyqd_node_settings g_settings;
pid_t g_hosts[kNodes + 1] = {};
bool g_up = false;
int g_runs = 0;

bench_etcd g_etcd;
bool g_etcd_up = false;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- ours --------------------------------------------------------------------

std::string HostOut(int n) { return g_cluster->log_dir(n) + "/wyqd_host.out"; }

// Every host lays the product's keys of the hosts' nodes, which a joiner's
// fix-up of the registry it is sent needs.
pid_t StartHost(int n, std::vector<std::string> args) {
  args.push_back("--seed-hosts");
  return g_cluster->start_client(n, qdtest::test_bin("wyqd_host"), args, HostOut(n));
}

bool HostReady(int n, int ms) {
  return qdtest::wait_until(
      [&] { return qdtest::read_file(HostOut(n)).find("ready\n") != std::string::npos; }, ms);
}

bool StartOurs() {
  g_settings.service = "wyqd_bench";
  g_settings.group = "WYQD_BENCH_GROUP";
  g_settings.ha_ping_timeout_ms = 10000;
  gsd_cluster::options o = wyqd_node_options(kNodes, g_settings);
  o.log_level = 0x3;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  g_hosts[1] = StartHost(1, {"--no-test-family", "--timestamp", "9", "--keys", "1000"});
  for (int n = 2; n <= 3; ++n) g_hosts[n] = StartHost(n, {"--no-test-family", "--timestamp", "7"});
  for (int n = 1; n <= 3; ++n)
    if (g_hosts[n] <= 0 || !HostReady(n, kWaitMs)) {
      std::fprintf(stderr, "node %d's cluster service did not become ready\n", n);
      return false;
    }
  return true;
}

// wyqdrpc --repeat on node 1: the seconds of clients x count pings; -1 on
// a failure.
double Pings(int clients, int count) {
  const std::string out = g_cluster->log_dir(1) + "/wyqdrpc." + std::to_string(++g_runs);
  pid_t p = g_cluster->start_client(
      1, qdtest::test_bin("wyqdrpc"),
      {"--ha", "--repeat", std::to_string(count), "--clients", std::to_string(clients),
       g_settings.service, g_cluster->address(1), "0x1080004"},
      out);
  if (p <= 0 || qdtest::wait_child(p, kWaitMs) != 0) return -1;
  int k = 0, c = 0, failed = 0;
  long long ns = 0;
  if (std::sscanf(qdtest::read_file(out).c_str(), "repeated: %d %d %lld %d", &k, &c, &ns, &failed) != 4 ||
      failed != 0 || ns <= 0)
    return -1;
  return static_cast<double>(ns) / 1e9;
}

void PingLatency(benchmark::State& state) {
  if (!g_up) return state.SkipWithError("our cluster is not up");
  for (auto _ : state) {
    const double s = Pings(1, kLatencyPings);
    if (s <= 0) return state.SkipWithError("a ping failed");
    state.SetIterationTime(s);
    g_figures.add("ours: ms a ping", s * 1000 / kLatencyPings);
  }
}
BENCHMARK(PingLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void PingThroughput(benchmark::State& state) {
  if (!g_up) return state.SkipWithError("our cluster is not up");
  for (auto _ : state) {
    const double s = Pings(kClients, kThroughputPings);
    if (s <= 0) return state.SkipWithError("a ping failed");
    state.SetIterationTime(s);
    g_figures.add("ours: pings/s, 16 clients", kClients * kThroughputPings / s);
  }
}
BENCHMARK(PingThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The fourth node joins and leaves again (SIGTERM) at each repetition.
void Join(benchmark::State& state) {
  if (!g_up) return state.SkipWithError("our cluster is not up");
  for (auto _ : state) {
    std::remove(HostOut(4).c_str());
    const auto start = std::chrono::steady_clock::now();
    g_hosts[4] = StartHost(4, {"--no-test-family"});
    if (g_hosts[4] <= 0 || !HostReady(4, kWaitMs)) return state.SkipWithError("node 4 did not join");
    const double s = Seconds(start);
    state.SetIterationTime(s);
    g_figures.add("ours: ms a join, hive of 1000 keys", s * 1000);
    kill(g_hosts[4], SIGTERM);
    qdtest::wait_child(g_hosts[4], kWaitMs);
    g_hosts[4] = 0;
    // The others back to serving before the next measurement.
    qdtest::wait_until([] { return Pings(1, 1) > 0; }, 30000);
  }
}
BENCHMARK(Join)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- etcd ----------------------------------------------------------------------

// clients connections to member 1, each count puts one after the other;
// the seconds, -1 on a failure.
double Puts(int clients, int count) {
  std::vector<int> fds(static_cast<size_t>(clients), -1);
  for (int& fd : fds)
    if ((fd = bench_etcd_connect(g_etcd.address(1), g_etcd.client_port(1))) < 0) return -1;
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      std::string answer, pending;
      // key "bench" and value "ping", base64.
      const std::string body = "{\"key\":\"YmVuY2g=\",\"value\":\"cGluZw==\"}";
      for (int n = 0; n < count; ++n)
        if (!bench_etcd_exchange(fds[static_cast<size_t>(k)], "POST", "/v3/kv/put", body, &answer, &pending))
          ++failed;
    });
  }
  for (auto& t : threads) t.join();
  const double s = Seconds(start);
  for (int fd : fds) ::close(fd);
  return failed == 0 ? s : -1;
}

void EtcdLatency(benchmark::State& state) {
  if (!g_etcd_up) return bench_baseline_missing(state, "no etcd reference");
  for (auto _ : state) {
    const double s = Puts(1, kLatencyPings);
    if (s <= 0) return state.SkipWithError("a put failed");
    state.SetIterationTime(s);
    g_figures.add("etcd: ms a put", s * 1000 / kLatencyPings);
  }
}
BENCHMARK(EtcdLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void EtcdThroughput(benchmark::State& state) {
  if (!g_etcd_up) return bench_baseline_missing(state, "no etcd reference");
  for (auto _ : state) {
    const double s = Puts(kClients, kThroughputPings);
    if (s <= 0) return state.SkipWithError("a put failed");
    state.SetIterationTime(s);
    g_figures.add("etcd: puts/s, 16 clients", kClients * kThroughputPings / s);
  }
}
BENCHMARK(EtcdThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_ping_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  const std::string etcd_dir = qdwin::instance_dir() + "/etcd";
  std::error_code ec;
  std::filesystem::create_directories(etcd_dir, ec);
  std::vector<std::string> etcd_addresses;
  for (int i = 1; i <= 3; ++i) etcd_addresses.push_back(gsd_cluster::node_address(kEtcdFirstAddress, i));
  std::string why;
  g_etcd_up = g_etcd.start(
      etcd_addresses, [&](int n) { return etcd_dir + "/m" + std::to_string(n); }, &why);
  if (!g_etcd_up) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    ratio_reporter::report("ping latency / etcd put", g_figures.paired("ours: ms a ping", "etcd: ms a put", false),
                           "<= 0.9");
    ratio_reporter::report("pings/s / etcd puts/s, 16 clients",
                           g_figures.paired("ours: pings/s, 16 clients", "etcd: puts/s, 16 clients", false), ">= 1.1");
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_etcd.stop();
  for (pid_t p : g_hosts)
    if (p > 0) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, 10000);
    }
  g_cluster.reset();
  return status;
}
