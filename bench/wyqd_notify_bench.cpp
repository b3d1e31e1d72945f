// A notification of the cluster service on three real daemons against an
// etcd 3.4 watch on three members, in the same run.
//
// Ours: a three-node harness cluster (qdgsd, each node's one-node MSCS,
// wyqd_host on 127.0.0.N), driven through the cluster API library by
// wyqd_notify_probe processes.  Node 3's probe opens a notification port
// for registry value changes and waits in GetClusterNotify; node 2's probe
// sets a REG_DWORD below Groups (a key not mirrored into MSCS's) kSamples
// times, kGapMs apart, so that every set finds a get waiting.  A sample: the monotonic clock just before
// ClusterRegSetValue on node 2 to just after GetClusterNotify's return on
// node 3 (one clock for the machine's processes).
// etcd: three members on 127.0.0.N, data beside the nodes' hives; a watch
// of one key on member 3 (POST /v3/watch, read on a thread of its own) and
// puts of it on member 1, as many and as far apart.  A sample: just before
// the put is sent to the watch event's arrival.
// Each iteration's figure is its samples' median (and 90th percentile);
// the ratio ours over etcd's per iteration (target at most 0.9), with its
// median and spread.  Beside them, the median of the voted set's own
// return on node 2, the share of the latency before any notification.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_ratio.h"
#include "bench_wyqd.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"

namespace {

constexpr int kNodes = 3;
constexpr int kSamples = 40;
constexpr int kGapMs = 100;
constexpr int kLeadMs = 300;  // before the first set: the get is waiting
constexpr int kWaitMs = 120000;
constexpr const char* kGroupName = "WYQD_BENCH_GROUP";
constexpr const char* kKey = "Groups\\NotifyBench";  // below the cluster's key

uint16_t g_port = 0;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<pid_t> g_hosts;
bench_etcd g_etcd;
bool g_up = false, g_etcd_up = false;
bench_figures g_figures;
int g_probes = 0;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double median(std::vector<double> v) { return ratio_reporter::median(std::move(v)); }

double percentile90(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_bench", kGroupName, kNodes);
  std::string dir = getenv("QD_INSTANCE_DIR");
  FILE* f = fopen((dir + "/services").c_str(), "a");
  if (f) {
    // wyqdl: the service the cluster API library connects to.
    fprintf(f, "wyqd_bench %u/tcp\nwyqdl %u/tcp\n", unsigned(g_port), unsigned(g_port));
    fclose(f);
  }
}

bool StartOurs() {
  std::vector<std::string> addresses;
  for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  g_port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  bool ready = false;
  g_cluster = bench_wyqd_cluster(kNodes, rows, &g_hosts, kWaitMs, &ready);
  if (!ready) return false;
  // The product's mark in the cluster's registry, which OpenCluster looks
  // for, with the name it reports.
  const std::string property = "Tallowmere\\Property";
  const std::string script = g_cluster->log_dir(1) + "/notify_bench.fixture";
  qdtest::write_file(script, wyqd_test::create("Tallowmere", "Property") + "\n" +
                                 wyqd_test::create(property, "Groups") + "\n" +
                                 wyqd_test::set(property, "ClusterName", 1, wyqd_test::sz("WYCLUSTER")) + "\n");
  const pid_t p = g_cluster->start_client(1, qdtest::test_bin("wyqdrpc"),
                                          {"--script", script, "wyqd_bench", g_cluster->address(1)}, script + ".out");
  const std::string out = p > 0 && qdtest::wait_child(p, kWaitMs) == 0 ? qdtest::read_file(script + ".out") : "";
  int replies = 0;
  for (size_t at = out.find("values: 0 "); at != std::string::npos; at = out.find("values: 0 ", at + 1)) ++replies;
  if (replies != 3) {
    std::fprintf(stderr, "the fixture was not laid: %s\n", out.c_str());
    return false;
  }
  return true;
}

// A wyqd_notify_probe of commands on node n; its pid, its output in *out.
pid_t probe(int n, const std::vector<std::string>& commands, std::string* out) {
  *out = g_cluster->log_dir(n) + "/notify_bench." + std::to_string(++g_probes);
  return g_cluster->start_client(n, qdtest::test_bin("wyqd_notify_probe"), commands, *out);
}

// The clocks of out's lines starting with prefix (their last word, or the
// one before it: back 1) whose result is 0; stops at the first other.
std::vector<int64_t> clocks(const std::string& out, const std::string& prefix, int back = 0) {
  std::vector<int64_t> t;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    if (line.compare(prefix.size(), 2, "0 ") != 0) break;
    size_t at = line.rfind(' ');
    if (back) at = line.rfind(' ', at - 1);
    t.push_back(std::stoll(line.substr(at + 1)));
  }
  return t;
}

// One iteration of ours: the samples' latencies in ms, and in *returns
// the sets' own (the voted write's); empty on failure.
std::vector<double> OursSamples(std::vector<double>* returns) {
  const std::string n = std::to_string(kSamples);
  std::string watch_out, set_out;
  const pid_t watcher = probe(3, {"open", "watch 0x40 7", "timednext " + n + " 30000", "unwatch"}, &watch_out);
  if (watcher <= 0 || !qdtest::wait_until(
                          [&] { return qdtest::read_file(watch_out).find("watch: 0\n") != std::string::npos; },
                          30000)) {
    std::fprintf(stderr, "node 3's port was not made: %s\n", qdtest::read_file(watch_out).c_str());
    if (watcher > 0) kill(watcher, SIGKILL), qdtest::wait_child(watcher, 10000);
    return {};
  }
  const pid_t setter =
      probe(2, {"open", "sleep " + std::to_string(kLeadMs), std::string("timedset ") + kKey + " V " + n + " " +
                                                              std::to_string(kGapMs)},
            &set_out);
  const bool ended = setter > 0 && qdtest::wait_child(setter, kWaitMs) == 0 && qdtest::wait_child(watcher, kWaitMs) == 0;
  if (!ended) kill(watcher, SIGKILL), qdtest::wait_child(watcher, 10000);
  const std::vector<int64_t> sets = clocks(qdtest::read_file(set_out), "timedset: ");
  const std::vector<int64_t> gets = clocks(qdtest::read_file(watch_out), "timednext: ");
  const std::vector<int64_t> set_ends = clocks(qdtest::read_file(set_out), "timedset: ", 1);
  if (!ended || sets.size() != size_t(kSamples) || gets.size() != size_t(kSamples)) {
    std::fprintf(stderr, "a probe failed:\n%s\n%s\n", qdtest::read_file(set_out).c_str(),
                 qdtest::read_file(watch_out).c_str());
    return {};
  }
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    ms.push_back((gets[i] - sets[i]) / 1e6);
    returns->push_back((set_ends[i] - sets[i]) / 1e6);
  }
  if (*std::min_element(ms.begin(), ms.end()) <= 0) {
    std::fprintf(stderr, "a notification came before its set\n");
    return {};
  }
  return ms;
}

// One iteration of etcd's: the same samples of a put and its watch event.
std::vector<double> EtcdSamples() {
  const std::string key = "bench/notify";
  bench_etcd_watch watch;
  if (!watch.start(g_etcd.address(3), g_etcd.client_port(3), key)) return {};
  std::vector<int64_t> events;
  std::atomic<bool> watch_ok{true};
  std::thread reader([&] {
    std::string event;
    for (int i = 0; i < kSamples; ++i) {
      if (!watch.next(&event)) {
        watch_ok = false;
        return;
      }
      events.push_back(now_ns());
    }
  });
  const int fd = bench_etcd_connect(g_etcd.address(1), g_etcd.client_port(1));
  std::vector<int64_t> puts;
  bool ok = fd >= 0;
  usleep(kLeadMs * 1000);
  std::string answer, pending;
  for (int i = 0; i < kSamples && ok; ++i) {
    if (i > 0) usleep(kGapMs * 1000);
    const std::string body = "{\"key\":\"" + bench_etcd_b64(key) + "\",\"value\":\"" +
                             bench_etcd_b64(std::to_string(i + 1)) + "\"}";
    puts.push_back(now_ns());
    ok = bench_etcd_exchange(fd, "POST", "/v3/kv/put", body, &answer, &pending);
  }
  if (fd >= 0) close(fd);
  // A failed put leaves the reader to its 10 s read wait.
  reader.join();
  if (!ok || !watch_ok || events.size() != puts.size()) return {};
  std::vector<double> ms;
  for (size_t i = 0; i < puts.size(); ++i) ms.push_back((events[i] - puts[i]) / 1e6);
  return ms;
}

void Record(benchmark::State& state, const std::string& who, const std::vector<double>& ms) {
  double total = 0;
  for (double m : ms) total += m;
  state.SetIterationTime(total / 1000);
  g_figures.add(who + ": median ms", median(ms));
  g_figures.add(who + ": 90th percentile ms", percentile90(ms));
}

void OursNotify(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    std::vector<double> returns;
    const std::vector<double> ms = OursSamples(&returns);
    if (ms.empty()) {
      state.SkipWithError("a notification was not measured");
      return;
    }
    Record(state, "ours set to notify", ms);
    g_figures.add("ours set's return: median ms", median(returns));
  }
}
BENCHMARK(OursNotify)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void EtcdWatch(benchmark::State& state) {
  if (!g_etcd_up) {
    bench_baseline_missing(state, "no etcd reference");
    return;
  }
  for (auto _ : state) {
    const std::vector<double> ms = EtcdSamples();
    if (ms.empty()) {
      state.SkipWithError("an etcd put or watch failed");
      return;
    }
    Record(state, "etcd put to watch event", ms);
  }
}
BENCHMARK(EtcdWatch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_notify_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  std::string why;
  g_etcd_up = g_cluster && bench_etcd_start_on_nodes(g_etcd, *g_cluster, kNodes, &why);
  if (!g_etcd_up) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    ratio_reporter::report("notify latency (median) / etcd watch",
                           g_figures.paired("ours set to notify: median ms", "etcd put to watch event: median ms", false),
                           "<= 0.9");
    ratio_reporter::report("notify latency (90th percentile) / etcd watch",
                           g_figures.paired("ours set to notify: 90th percentile ms",
                                            "etcd put to watch event: 90th percentile ms", false),
                           "none");
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_etcd.stop();
  for (pid_t p : g_hosts)
    if (p > 0) kill(p, SIGKILL);
  for (pid_t p : g_hosts)
    if (p > 0) qdtest::wait_child(p, 10000);
  g_cluster.reset();
  return status;
}
