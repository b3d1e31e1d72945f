// The cluster registry of the cluster service on three real daemons
// against etcd 3.4 with three members, in the same run.
//
// Ours: a three-node harness cluster (qdgsd, each node's one-node MSCS,
// wyqd_host on 127.0.0.N).  Clients are wyqdrpc processes, each sending
// its requests one after the other on one plain connection (--script):
//   SetValue/KIND: voted ClusterRegSetValue of 100-byte REG_BINARY values,
//     below Tallowmere\Property\Groups\<g> (not mirrored) or on
//     Tallowmere\Property itself (mirrored into MSCS's root key as well);
//     one client of kSequential requests (latency: ms a request, the
//     client's start included once), and 16 clients of kEach requests
//     spread over the nodes (requests per second, to the last reply).
//   QueryValue: the direct read of such a value, the same two ways.
// etcd: three members on 127.0.0.N, data directories beside the nodes'
// hives, through the v3 HTTP gateway on keep-alive connections from this
// process: put of a 100-byte value, serializable and linearizable range.
// Ratios: latency ours over etcd's (target at most 0.9), throughput ours
// over etcd's (target at least 1.1).  Without the
// etcd program the reference is not measured and says why.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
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
#include "bench_wyqd.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"

namespace {

constexpr int kNodes = 3;
constexpr int kSequential = 100;
constexpr int kClients = 16;
constexpr int kEach = 40;
constexpr int kWaitMs = 120000;
constexpr const char* kGroupName = "WYQD_BENCH_GROUP";

uint16_t g_port = 0;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<pid_t> g_hosts;
bench_etcd g_etcd;
bool g_up = false, g_etcd_up = false;
bench_figures g_figures;
int g_scripts = 0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hex100() {
  std::string h;
  for (int i = 0; i < 100; ++i) h += "ab";
  return h;
}

void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_bench", kGroupName, kNodes);
  std::string dir = getenv("QD_INSTANCE_DIR");
  FILE* f = fopen((dir + "/services").c_str(), "a");
  if (f) {
    fprintf(f, "wyqd_bench %u/tcp\n", unsigned(g_port));
    fclose(f);
  }
}

// Starts a wyqdrpc --script of lines on node n; its pid.
pid_t start_script(int n, const std::vector<std::string>& lines) {
  const std::string file = g_cluster->log_dir(n) + "/bench." + std::to_string(++g_scripts);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  qdtest::write_file(file, text);
  return g_cluster->start_client(n, qdtest::test_bin("wyqdrpc"),
                                 {"--script", file, "wyqd_bench", g_cluster->address(n)},
                                 file + ".out");
}

// Runs the scripts (node, lines) at once; the seconds to the last end, or
// -1 when one failed or did not answer every request with 0.
double run_scripts(const std::vector<std::pair<int, std::vector<std::string>>>& scripts) {
  const int first = g_scripts + 1;
  const double t0 = now_s();
  std::vector<pid_t> pids;
  for (const auto& s : scripts) pids.push_back(start_script(s.first, s.second));
  bool ok = true;
  for (pid_t p : pids) ok = ok && p > 0 && qdtest::wait_child(p, kWaitMs) == 0;
  const double seconds = now_s() - t0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const int n = scripts[i].first;
    const std::string out =
        qdtest::read_file(g_cluster->log_dir(n) + "/bench." + std::to_string(first + int(i)) + ".out");
    size_t replies = 0;
    for (size_t at = out.find("values: 0 "); at != std::string::npos; at = out.find("values: 0 ", at + 1))
      ++replies;
    if (replies != scripts[i].second.size()) {
      std::fprintf(stderr, "a script got %zu of %zu replies 0\n", replies, scripts[i].second.size());
      ok = false;
    }
  }
  return ok ? seconds : -1;
}

const std::string kAll = "int:0xF003F";
const std::string kProperty = "Tallowmere\\Property";
std::string key_of(bool mirrored) { return mirrored ? kProperty : kProperty + "\\Groups\\g-1"; }

std::string set_line(bool mirrored, int i) {
  return "0x1020000\tuni:" + key_of(mirrored) + "\t" + kAll + "\tuni:V" + std::to_string(i % 8) +
         "\tint:3\tbin:" + hex100();
}
std::string query_line(int i) {
  return "0x20000\tuni:" + key_of(false) + "\tint:0x20019\tuni:V" + std::to_string(i % 8) + "\tint:200";
}

bool StartOurs() {
  std::vector<std::string> addresses;
  for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  g_port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  bool ready = false;
  g_cluster = bench_wyqd_cluster(kNodes, rows, &g_hosts, kWaitMs, &ready);
  if (!ready) return false;
  std::vector<std::string> fixture = {
      "0x1020001\tuni:Tallowmere\t" + kAll + "\tuni:Property\tint:0\t" + kAll + "\tint:0",
      "0x1020001\tuni:" + kProperty + "\t" + kAll + "\tuni:Groups\tint:0\t" + kAll + "\tint:0",
      "0x1020001\tuni:" + kProperty + "\\Groups\t" + kAll + "\tuni:g-1\tint:0\t" + kAll + "\tint:0"};
  for (int i = 0; i < 8; ++i) fixture.push_back(set_line(false, i));
  return run_scripts({{1, fixture}}) > 0;
}

// ---- etcd ------------------------------------------------------------------

enum class etcd_op { put, get_serializable, get_linearizable };

std::string etcd_body(etcd_op op, int i) {
  const std::string key = bench_etcd_b64("bench/v" + std::to_string(i % 8));
  if (op == etcd_op::put) return "{\"key\":\"" + key + "\",\"value\":\"" + bench_etcd_b64(std::string(100, 'v')) + "\"}";
  return "{\"key\":\"" + key + "\"" + (op == etcd_op::get_serializable ? ",\"serializable\":true" : "") + "}";
}

// count requests on one keep-alive connection to member n; false on failure.
bool etcd_client(int n, etcd_op op, int count) {
  const int s = bench_etcd_connect(g_etcd.address(n), g_etcd.client_port(n));
  if (s < 0) return false;
  const char* path = op == etcd_op::put ? "/v3/kv/put" : "/v3/kv/range";
  bool ok = true;
  std::string answer, pending;
  for (int i = 0; i < count && ok; ++i) ok = bench_etcd_exchange(s, "POST", path, etcd_body(op, i), &answer, &pending);
  close(s);
  return ok;
}

// clients at once over the members; seconds to the last, -1 on failure.
double etcd_run(etcd_op op, int clients, int each) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const double t0 = now_s();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      if (!etcd_client(c % kNodes + 1, op, each)) ok = false;
    });
  for (auto& t : threads) t.join();
  return ok ? now_s() - t0 : -1;
}

bool StartEtcd(std::string* why) {
  // The data directories beside the nodes' hives (the same file system).
  return bench_etcd_start_on_nodes(g_etcd, *g_cluster, kNodes, why);
}

// ---- the benchmarks ------------------------------------------------------------

void OursSet(benchmark::State& state) {
  const bool mirrored = state.range(0) != 0;
  const std::string label = mirrored ? "mirrored" : "group key";
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> one;
    for (int i = 0; i < kSequential; ++i) one.push_back(set_line(mirrored, i));
    const double latency = run_scripts({{1, one}});
    std::vector<std::pair<int, std::vector<std::string>>> many;
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::string> lines;
      for (int i = 0; i < kEach; ++i) lines.push_back(set_line(mirrored, i + c));
      many.push_back({c % kNodes + 1, lines});
    }
    const double burst = run_scripts(many);
    if (latency <= 0 || burst <= 0) {
      state.SkipWithError("a voted write failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    g_figures.add("ours set " + label + ": ms a request", latency * 1000 / kSequential);
    g_figures.add("ours set " + label + ": requests/s (16 clients)", kClients * kEach / burst);
  }
}
BENCHMARK(OursSet)->ArgName("mirrored")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void OursQuery(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> one;
    for (int i = 0; i < kSequential * 3; ++i) one.push_back(query_line(i));
    const double latency = run_scripts({{1, one}});
    std::vector<std::pair<int, std::vector<std::string>>> many;
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::string> lines;
      for (int i = 0; i < kEach * 3; ++i) lines.push_back(query_line(i + c));
      many.push_back({c % kNodes + 1, lines});
    }
    const double burst = run_scripts(many);
    if (latency <= 0 || burst <= 0) {
      state.SkipWithError("a read failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    g_figures.add("ours query: ms a request", latency * 1000 / (kSequential * 3));
    g_figures.add("ours query: requests/s (16 clients)", kClients * kEach * 3 / burst);
  }
}
BENCHMARK(OursQuery)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void Etcd(benchmark::State& state) {
  const etcd_op op = static_cast<etcd_op>(state.range(0));
  const char* label = op == etcd_op::put ? "put" : op == etcd_op::get_serializable ? "serializable get"
                                                                                      : "linearizable get";
  if (!g_etcd_up) {
    bench_baseline_missing(state, "no etcd reference");
    return;
  }
  const int times = op == etcd_op::put ? 1 : 3;
  for (auto _ : state) {
    const double latency = etcd_run(op, 1, kSequential * times);
    const double burst = etcd_run(op, kClients, kEach * times);
    if (latency <= 0 || burst <= 0) {
      state.SkipWithError("an etcd request failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    g_figures.add(std::string("etcd ") + label + ": ms a request", latency * 1000 / (kSequential * times));
    g_figures.add(std::string("etcd ") + label + ": requests/s (16 clients)", kClients * kEach * times / burst);
  }
}
BENCHMARK(Etcd)->ArgName("op")->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_registry_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  std::string why;
  g_etcd_up = g_cluster && StartEtcd(&why);
  if (!g_etcd_up) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    struct comparison {
      std::string name, ours, base;
      const char* target;
    };
    const comparison cs[] = {
        {"set latency (group key) / etcd put", "ours set group key: ms a request", "etcd put: ms a request", "<= 0.9"},
        {"set latency (mirrored) / etcd put", "ours set mirrored: ms a request", "etcd put: ms a request", "<= 0.9"},
        {"set throughput (group key) / etcd put", "ours set group key: requests/s (16 clients)",
         "etcd put: requests/s (16 clients)", ">= 1.1"},
        {"set throughput (mirrored) / etcd put", "ours set mirrored: requests/s (16 clients)",
         "etcd put: requests/s (16 clients)", ">= 1.1"},
        {"query latency / etcd serializable get", "ours query: ms a request", "etcd serializable get: ms a request",
         "<= 0.9"},
        {"query throughput / etcd serializable get", "ours query: requests/s (16 clients)",
         "etcd serializable get: requests/s (16 clients)", ">= 1.1"},
    };
    for (const comparison& c : cs)
      ratio_reporter::report(c.name, g_figures.paired(c.ours, c.base, false), c.target);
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
