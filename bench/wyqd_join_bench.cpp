// A fourth cluster service daemon's join against a fourth etcd 3.4 member's,
// with hives of 1k, 10k and 100k values, in the same run; and beside them,
// kill -9 of the fourth to its being ready again.
//
// Ours, per size N: four harness nodes (gsd_cluster.h) of the real qdgsd,
// each with its service manager and one-node MSCS; wyqd_host on nodes 1-3
// (node 1 restores N keys of one value each from a saved hive, written in
// one transaction, as a cluster's registry comes back from its backup, and
// wins the bidding).  A join:
// node 4's wyqd_host from its start to "ready" (the join protocol with the
// oldest member's stream of the registry).  Then kill -9 of node 4's host
// and its restart at once: the kill to "ready" again.  Then SIGTERM, and
// the three serve a ping before the next iteration.
// etcd, per size N: three members on 127.0.0.21 to 23 (fresh data), N puts
// of keys bench/k<i>; a join: POST /v3/cluster/member/add of a fourth on
// 127.0.0.24, its start with --initial-cluster-state existing, to its
// first answer of a serializable range of the last key carrying its value.
// Then kill -9 and restart on the same data: the kill to that answer again.
// Then member remove, and the fourth's data removed.
// The run takes long (the largest size's joins, minutes each):
// scripts/bench: timeout 4500.  Its times are bound by the disk's syncs
// (scripts/bench: lane disk).
// Ratios per iteration: our join over etcd's (target at most 0.9 at each
// size), kill -9 to ready over etcd's (no target).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_hive.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_nodes.h"

namespace {

constexpr int kNodes = 4;  // three serve; the fourth joins
// Each size's joins, one repetition (a join of the largest takes minutes:
// scripts/bench's runs give the spread).
constexpr int kIterations = 3;
constexpr int kLargeIterations = 1;
constexpr int kLoaders = 8;  // etcd's puts of the keys, on as many connections
constexpr int kEtcdFirstAddress = 21;

bench_figures g_figures;
int g_runs = 0;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The saved hive of keys keys below node 1's tree: key k<i> with its value
// "Data" "value of key <i>", as etcd's keys hold; "" when it failed.
std::string WriteKeysFile(const std::string& dir, long keys) {
  const std::string path = dir + "/bench-keys-" + std::to_string(keys) + ".hiv";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  bench_hive_file file(path);
  for (long k = 0; k < keys; ++k)
    file.text_value(file.key(1, "k" + std::to_string(k)), "Data", "value of key " + std::to_string(k));
  return file.commit() ? path : "";
}

// Waits for a size's laying or a join: two minutes and 20 ms a key (the
// joiner writes what it streams in one commit a key, some 5 ms alone on
// the disk).
int WaitMs(long keys) { return 120000 + static_cast<int>(keys * 20); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// ---- ours --------------------------------------------------------------------

std::unique_ptr<gsd_cluster::cluster> g_cluster;
wyqd_node_settings g_settings;
pid_t g_hosts[kNodes + 1] = {};
long g_keys = -1;  // the size the cluster holds; -1: none is up

std::string HostOut(int n) { return g_cluster->log_dir(n) + "/wyqd_host.out"; }

pid_t StartHost(int n, const std::vector<std::string>& args) {
  return g_cluster->start_client(n, qdtest::test_bin("wyqd_host"), args, HostOut(n));
}

bool HostReady(int n, int ms) {
  return qdtest::wait_until([&] { return qdtest::read_file(HostOut(n)).find("ready\n") != std::string::npos; },
                            ms);
}

void StopHost(int n, int signal) {
  if (g_hosts[n] <= 0) return;
  kill(g_hosts[n], signal);
  qdtest::wait_child(g_hosts[n], 60000);
  g_hosts[n] = 0;
}

void StopOurs() {
  for (int n = kNodes; n >= 1; --n) StopHost(n, SIGKILL);
  g_cluster.reset();
  g_keys = -1;
}

// A fresh cluster whose node 1 holds keys keys, nodes 1-3 ready.
bool StartOurs(long keys) {
  StopOurs();
  g_settings.service = "wyqd_bench";
  g_settings.group = "WYQD_BENCH_GROUP";
  g_settings.ha_ping_timeout_ms = 10000;
  gsd_cluster::options o = wyqd_node_options(kNodes, g_settings);
  o.log_level = 0x3;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  // Node 1 first, so that the others find its keys when they join.
  const std::string file = WriteKeysFile(g_cluster->node_dir(1), keys);
  if (file.empty()) {
    std::fprintf(stderr, "the saved hive of %ld keys could not be written\n", keys);
    return false;
  }
  g_hosts[1] = StartHost(1, {"--no-test-family", "--seed-hosts", "--timestamp", "9", "--keys-file", file});
  if (g_hosts[1] <= 0 || !HostReady(1, WaitMs(keys))) {
    std::fprintf(stderr, "node 1's cluster service did not become ready\n");
    return false;
  }
  for (int n = 2; n <= 3; ++n) g_hosts[n] = StartHost(n, {"--no-test-family", "--seed-hosts", "--timestamp", "7"});
  for (int n = 2; n <= 3; ++n)
    if (g_hosts[n] <= 0 || !HostReady(n, WaitMs(keys))) {
      std::fprintf(stderr, "node %d's cluster service did not become ready\n", n);
      return false;
    }
  g_keys = keys;
  return true;
}

// One voted ping through node 1: true when it was answered.
bool Ping() {
  const std::string out = g_cluster->log_dir(1) + "/wyqdrpc." + std::to_string(++g_runs);
  const pid_t p = g_cluster->start_client(
      1, qdtest::test_bin("wyqdrpc"),
      {"--ha", "--repeat", "1", "--clients", "1", g_settings.service, g_cluster->address(1), "0x1080004"}, out);
  if (p <= 0 || qdtest::wait_child(p, 60000) != 0) return false;
  int k = 0, c = 0, failed = 0;
  long long ns = 0;
  return std::sscanf(qdtest::read_file(out).c_str(), "repeated: %d %d %lld %d", &k, &c, &ns, &failed) == 4 &&
         failed == 0;
}

void OursJoin(benchmark::State& state) {
  const long keys = state.range(0);
  if (g_keys != keys && !StartOurs(keys)) return state.SkipWithError("our cluster is not up");
  const std::string size = std::to_string(keys);
  for (auto _ : state) {
    std::remove(HostOut(4).c_str());
    const auto start = std::chrono::steady_clock::now();
    g_hosts[4] = StartHost(4, {"--no-test-family"});
    if (g_hosts[4] <= 0 || !HostReady(4, WaitMs(keys))) return state.SkipWithError("node 4 did not join");
    const double s = Seconds(start);
    state.SetIterationTime(s);
    g_figures.add("ours: ms a join, " + size + " values", s * 1000);

    std::remove(HostOut(4).c_str());
    const auto killed = std::chrono::steady_clock::now();
    StopHost(4, SIGKILL);
    g_hosts[4] = StartHost(4, {"--no-test-family"});
    if (g_hosts[4] <= 0 || !HostReady(4, WaitMs(keys)))
      return state.SkipWithError("node 4 did not join again after kill -9");
    g_figures.add("ours: ms kill -9 to ready, " + size + " values", Seconds(killed) * 1000);

    StopHost(4, SIGTERM);
    // The others back to serving before the next measurement.
    qdtest::wait_until([] { return Ping(); }, 60000);
  }
}
BENCHMARK(OursJoin)->Apply(Sizes)->Arg(1000)->Arg(10000)->Iterations(kIterations);
BENCHMARK(OursJoin)->Apply(Sizes)->Arg(100000)->Iterations(kLargeIterations);

// ---- etcd ----------------------------------------------------------------------

std::unique_ptr<bench_etcd> g_etcd;
long g_etcd_keys = -1;
pid_t g_fourth = 0;

std::string EtcdDir() { return qdwin::instance_dir() + "/etcd"; }
std::string EtcdAddress(int n) { return gsd_cluster::node_address(kEtcdFirstAddress, n); }
std::string PeerUrl(int n) { return "http://" + EtcdAddress(n) + ":" + std::to_string(g_etcd->peer_port()); }
std::string EtcdKey(long i) { return "bench/k" + std::to_string(i); }

void StopFourth(int signal) {
  if (g_fourth <= 0) return;
  kill(g_fourth, signal);
  qdtest::wait_child(g_fourth, 60000);
  g_fourth = 0;
}

// keys puts on kLoaders connections to the members in turn.
bool EtcdLoad(long keys) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < kLoaders; ++c)
    threads.emplace_back([&, c] {
      const int member = c % 3 + 1;
      const int fd = bench_etcd_connect(g_etcd->address(member), g_etcd->client_port(member));
      if (fd < 0) {
        ok = false;
        return;
      }
      std::string answer, pending;
      for (long i = c; i < keys && ok; i += kLoaders) {
        const std::string body = "{\"key\":\"" + bench_etcd_b64(EtcdKey(i)) + "\",\"value\":\"" +
                                 bench_etcd_b64("value of key " + std::to_string(i)) + "\"}";
        if (!bench_etcd_exchange(fd, "POST", "/v3/kv/put", body, &answer, &pending)) ok = false;
      }
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  return ok;
}

// Fresh members holding keys keys.
bool StartEtcd(long keys, std::string* why) {
  StopFourth(SIGKILL);
  if (g_etcd) g_etcd->stop();
  g_etcd = std::make_unique<bench_etcd>();
  g_etcd_keys = -1;
  std::error_code ec;
  std::filesystem::remove_all(EtcdDir(), ec);
  std::filesystem::create_directories(EtcdDir(), ec);
  const std::vector<std::string> addresses = {EtcdAddress(1), EtcdAddress(2), EtcdAddress(3)};
  if (!g_etcd->start(addresses, [&](int n) { return EtcdDir() + "/m" + std::to_string(n); }, why)) return false;
  if (!EtcdLoad(keys)) {
    *why = "the keys were not put";
    return false;
  }
  g_etcd_keys = keys;
  return true;
}

pid_t StartFourth() {
  std::string initial;
  for (int n = 1; n <= 4; ++n) initial += (n > 1 ? "," : "") + std::string("m") + std::to_string(n) + "=" + PeerUrl(n);
  const std::string data = EtcdDir() + "/m4";
  const std::string client = "http://" + EtcdAddress(4) + ":" + std::to_string(g_etcd->client_port(4));
  return gsd_cluster::spawn("/usr/bin/etcd",
                            {"--name", "m4", "--data-dir", data, "--listen-client-urls", client,
                             "--advertise-client-urls", client, "--listen-peer-urls", PeerUrl(4),
                             "--initial-advertise-peer-urls", PeerUrl(4), "--initial-cluster", initial,
                             "--initial-cluster-state", "existing", "--initial-cluster-token", "wyqd-bench",
                             "--log-level", "error"},
                            {"PATH=/usr/bin:/bin", "HOME=" + data}, "", data + ".log");
}

// The fourth answers a serializable range of the last key with its value.
bool FourthServes(long keys) {
  const int fd = bench_etcd_connect(EtcdAddress(4), g_etcd->client_port(4));
  if (fd < 0) return false;
  std::string answer, pending;
  const std::string body =
      "{\"key\":\"" + bench_etcd_b64(EtcdKey(keys - 1)) + "\",\"serializable\":true}";
  const bool ok = bench_etcd_exchange(fd, "POST", "/v3/kv/range", body, &answer, &pending) &&
                  answer.find(bench_etcd_b64("value of key " + std::to_string(keys - 1))) != std::string::npos;
  ::close(fd);
  return ok;
}

// The member id in a member/add answer ("member":{"ID":"..."), "" if none.
std::string MemberId(const std::string& answer) {
  const size_t member = answer.find("\"member\"");
  const size_t at = member == std::string::npos ? member : answer.find("\"ID\":\"", member);
  if (at == std::string::npos) return "";
  const size_t end = answer.find('"', at + 6);
  return end == std::string::npos ? "" : answer.substr(at + 6, end - at - 6);
}

void EtcdJoin(benchmark::State& state) {
  const long keys = state.range(0);
  std::string why = "no etcd reference";
  if (g_etcd_keys != keys && !StartEtcd(keys, &why)) {
    std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
    return bench_baseline_missing(state, "no etcd reference");
  }
  const std::string size = std::to_string(keys);
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove_all(EtcdDir() + "/m4", ec);
    std::string answer;
    // etcd refuses a member change for a while after the last one (its
    // strict reconfiguration check): retried, timed from the accepted add.
    auto start = std::chrono::steady_clock::now();
    const bool added = qdtest::wait_until(
        [&] {
          start = std::chrono::steady_clock::now();
          return g_etcd->request(1, "/v3/cluster/member/add", "{\"peerURLs\":[\"" + PeerUrl(4) + "\"]}", &answer);
        },
        60000);
    if (!added) {
      std::fprintf(stderr, "member add: %s\n", answer.c_str());
      return state.SkipWithError("member add failed");
    }
    const std::string id = MemberId(answer);
    g_fourth = StartFourth();
    if (g_fourth <= 0 || !qdtest::wait_until([&] { return FourthServes(keys); }, WaitMs(keys)))
      return state.SkipWithError("the fourth member did not serve");
    const double s = Seconds(start);
    state.SetIterationTime(s);
    g_figures.add("etcd: ms a join, " + size + " values", s * 1000);

    const auto killed = std::chrono::steady_clock::now();
    StopFourth(SIGKILL);
    g_fourth = StartFourth();
    if (g_fourth <= 0 || !qdtest::wait_until([&] { return FourthServes(keys); }, WaitMs(keys)))
      return state.SkipWithError("the fourth member did not serve after kill -9");
    g_figures.add("etcd: ms kill -9 to ready, " + size + " values", Seconds(killed) * 1000);

    if (id.empty() || !g_etcd->request(1, "/v3/cluster/member/remove", "{\"ID\":\"" + id + "\"}", &answer))
      return state.SkipWithError("member remove failed");
    StopFourth(SIGTERM);
  }
}
BENCHMARK(EtcdJoin)->Apply(Sizes)->Arg(1000)->Arg(10000)->Iterations(kIterations);
BENCHMARK(EtcdJoin)->Apply(Sizes)->Arg(100000)->Iterations(kLargeIterations);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_join_bench", &argc, argv)) return 1;
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (const char* size : {"1000", "10000", "100000"}) {
      const std::string s = std::string(size) + " values";
      ratio_reporter::report("join / etcd member join, " + s,
                             g_figures.paired("ours: ms a join, " + s, "etcd: ms a join, " + s, false), "<= 0.9");
      ratio_reporter::report("kill -9 to ready / etcd's, " + s,
                             g_figures.paired("ours: ms kill -9 to ready, " + s, "etcd: ms kill -9 to ready, " + s,
                                              false),
                             "none");
    }
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  StopFourth(SIGKILL);
  if (g_etcd) g_etcd->stop();
  StopOurs();
  return status;
}
