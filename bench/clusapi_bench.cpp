// The cluster API library's registry calls on three real daemons against
// etcd 3.4 with three members, in the same run, and against the bare HA
// connection the library sends them over.
//
// Ours: a four-node harness cluster (qdgsd, each node's one-node MSCS),
// wyqd_host on nodes 2 to 4.  Clients are clusapi_shell processes (C over
// clusapi.h): "open", then their calls one after the other.
//   Set: ClusterRegSetValue of 100-byte REG_BINARY values on
//     Groups\g-1 below GetClusterKey (voted); one client of kSequential
//     calls (latency: ms a call, the client's start and open included
//     once), and 16 clients of kEach calls spread over nodes 2 to 4
//     (calls per second, to the last reply).
//   The key is opened once (ClusterRegOpenKey) and held for the calls;
//   the open alone is measured apart (one client, kSequential opens).
//   Query: ClusterRegQueryValue of such a value, the same two ways.
//   Bare: the same requests by wyqdrpc --ha --script (wyqd_ha_rpc_client,
//     no library), one client: the library's cost over it.
//   Open: OpenCluster (and CloseCluster of the one before), one client.
// etcd: three members on 127.0.0.2 to .4 through the v3 HTTP gateway on
// keep-alive connections from this process: put of a 100-byte value and
// the serializable range.  Targets: set latency at most 0.9 of put's, set
// throughput at least 1.1 of put's, library over bare at most 1.05; the
// query against the serializable get and OpenCluster are shown beside.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"

namespace {

constexpr int kNodes = 4;   // the cluster service on nodes 2 to 4
constexpr int kFirst = 2;
constexpr int kServed = 3;
constexpr int kSequential = 100;
constexpr int kClients = 16;
constexpr int kEach = 40;
constexpr int kOpens = 50;
constexpr int kWaitMs = 120000;

uint16_t g_port = 0;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<pid_t> g_hosts;
bench_etcd g_etcd;
bool g_up = false, g_etcd_up = false;
bench_figures g_figures;
int g_runs = 0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hex100() {
  std::string h;
  for (int i = 0; i < 100; ++i) h += "ab";
  return h;
}

// The daemon's port under wyqdrpc's name and the library's default one.
void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_bench", "CLUSAPI_BENCH_GROUP", kNodes);
  const std::string dir = getenv("QD_INSTANCE_DIR");
  FILE* f = fopen((dir + "/services").c_str(), "a");
  if (f) {
    fprintf(f, "wyqd_bench %u/tcp\nwyqdl %u/tcp\n", unsigned(g_port), unsigned(g_port));
    fclose(f);
  }
  mkdir((dir + "/ha").c_str(), 0700);
  const std::string cookie = dir + "/ha/default.cookie";
  qdtest::write_file(cookie, "clusapi-bench-cookie\n");
  chmod(cookie.c_str(), 0600);
}

// A client: clusapi_shell with its calls, or wyqdrpc --ha with a script.
struct client {
  int node;
  std::vector<std::string> lines;
  bool bare = false;
};

// Runs the clients at once; the seconds to the last end, or -1 when one
// failed or did not answer every call with 0.
double run(const std::vector<client>& clients) {
  std::vector<std::string> outs;
  std::vector<pid_t> pids;
  const double t0 = now_s();
  for (const client& c : clients) {
    const std::string base = g_cluster->log_dir(c.node) + "/bench." + std::to_string(++g_runs);
    outs.push_back(base + ".out");
    if (c.bare) {
      std::string text;
      for (const std::string& l : c.lines) text += l + "\n";
      qdtest::write_file(base, text);
      pids.push_back(g_cluster->start_client(
          c.node, qdtest::test_bin("wyqdrpc"),
          {"--ha", "--script", base, "wyqd_bench", g_cluster->address(c.node)}, outs.back()));
    } else {
      std::vector<std::string> args = {"open"};
      args.insert(args.end(), c.lines.begin(), c.lines.end());
      pids.push_back(g_cluster->start_client(c.node, qdtest::test_bin("clusapi_shell"), args,
                                             outs.back()));
    }
  }
  bool ok = true;
  for (pid_t p : pids) ok = ok && p > 0 && qdtest::wait_child(p, kWaitMs) == 0;
  const double seconds = now_s() - t0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string out = qdtest::read_file(outs[i]);
    const int answered = wyqd_test::count(out, clients[i].bare ? "values: 0 " : ": result=0 error=0\n");
    const int asked = static_cast<int>(clients[i].lines.size()) + (clients[i].bare ? 0 : 1);
    if (answered < asked) {
      std::fprintf(stderr, "a client got %d of %d answers 0\n", answered, asked);
      ok = false;
    }
  }
  return ok ? seconds : -1;
}

const std::string kKey = "Tallowmere\\Property\\Groups\\g-1";
// The library's calls on the key held open ("hold"), as a program that
// writes one key often keeps it; the open itself is measured apart.
std::string shell_set(int i) { return "set = V" + std::to_string(i % 8) + " binary " + hex100(); }
std::string shell_get(int i) { return "get = V" + std::to_string(i % 8); }
std::string shell_open(int) { return "hold Groups\\g-1"; }
std::string bare_set(int i) {
  return "0x1020000\tuni:" + kKey + "\tint:0xF003F\tuni:V" + std::to_string(i % 8) + "\tint:3\tbin:" + hex100();
}
std::string bare_get(int i) {
  return "0x20000\tuni:" + kKey + "\tint:0xF003F\tuni:V" + std::to_string(i % 8) + "\tint:200";
}

// count lines of line, after the key's open when line is the library's
// call on the held key.
std::vector<std::string> lines(std::string (*line)(int), int count, int from = 0) {
  std::vector<std::string> out;
  if (line == shell_set || line == shell_get) out.push_back(shell_open(0));
  for (int i = 0; i < count; ++i) out.push_back(line(from + i));
  return out;
}

bool StartOurs() {
  std::vector<std::string> addresses;
  for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  g_port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  gsd_cluster::options o;
  o.nodes = kNodes;
  o.nt_nodes = o.service_manager = o.mscs = true;
  o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
  o.database_rows = rows;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  for (int n = kFirst; n <= kNodes; ++n)
    g_hosts.push_back(g_cluster->start_client(n, qdtest::test_bin("wyqd_host"), {"-cc", "--timestamp", "1"},
                                              g_cluster->log_dir(n) + "/wyqd_host.out"));
  for (int n = kFirst; n <= kNodes; ++n)
    if (!qdtest::wait_until(
            [&] {
              return qdtest::read_file(g_cluster->log_dir(n) + "/wyqd_host.out").find("ready\n") !=
                     std::string::npos;
            },
            kWaitMs)) {
      std::fprintf(stderr, "node %d's cluster service is not ready\n", n);
      return false;
    }
  std::vector<std::string> fixture = {
      wyqd_test::create("Tallowmere", "Property"),
      wyqd_test::set("Tallowmere\\Property", "ClusterName", 1, wyqd_test::sz("BENCH")),
      wyqd_test::create("Tallowmere\\Property", "Groups"),
      wyqd_test::create("Tallowmere\\Property\\Groups", "g-1")};
  for (int i = 0; i < 8; ++i) fixture.push_back(bare_set(i));
  return run({{kFirst, fixture, true}}) > 0;
}

// ---- etcd ------------------------------------------------------------------

enum class etcd_op { put, get_serializable };

std::string etcd_body(etcd_op op, int i) {
  const std::string key = bench_etcd_b64("bench/v" + std::to_string(i % 8));
  if (op == etcd_op::put)
    return "{\"key\":\"" + key + "\",\"value\":\"" + bench_etcd_b64(std::string(100, 'v')) + "\"}";
  return "{\"key\":\"" + key + "\",\"serializable\":true}";
}

double etcd_run(etcd_op op, int clients, int each) {
  return bench_etcd_load(g_etcd, clients, each, op == etcd_op::put ? "/v3/kv/put" : "/v3/kv/range",
                         [op](int i) { return etcd_body(op, i); });
}

bool StartEtcd(std::string* why) {
  std::vector<std::string> addresses;
  for (int n = kFirst; n <= kNodes; ++n) addresses.push_back(gsd_cluster::node_address(1, n));
  return g_etcd.start(
      addresses, [](int m) { return g_cluster->node_dir(m + 1) + "/etcd"; }, why,
      [](int m, const std::string& program, const std::vector<std::string>& args, const std::string&) {
        return g_cluster->start_client(m + 1, program, args, g_cluster->log_dir(m + 1) + "/etcd.log");
      });
}

// ---- the benchmarks ------------------------------------------------------------

// Set (0) or query (1) through the library on a key held open, one client
// and 16; and (2) ClusterRegOpenKey of that key, one client.
void Library(benchmark::State& state) {
  const int what = static_cast<int>(state.range(0));
  const char* label = what == 0 ? "set" : what == 1 ? "query" : "ClusterRegOpenKey";
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  auto line = what == 0 ? shell_set : what == 1 ? shell_get : shell_open;
  for (auto _ : state) {
    const double latency = run({{kFirst, lines(line, kSequential)}});
    double burst = 0;
    if (what != 2) {
      std::vector<client> many;
      for (int c = 0; c < kClients; ++c) many.push_back({kFirst + c % kServed, lines(line, kEach, c)});
      burst = run(many);
    }
    if (latency <= 0 || (what != 2 && burst <= 0)) {
      state.SkipWithError("a call failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    g_figures.add(std::string("library ") + label + ": ms a call", latency * 1000 / kSequential);
    if (what != 2)
      g_figures.add(std::string("library ") + label + ": calls/s (16 clients)", kClients * kEach / burst);
  }
}
BENCHMARK(Library)->ArgName("call")->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same requests on a bare HA connection (wyqdrpc --ha), one client.
void Bare(benchmark::State& state) {
  const bool query = state.range(0) != 0;
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    const double latency = run({{kFirst, lines(query ? bare_get : bare_set, kSequential), true}});
    if (latency <= 0) {
      state.SkipWithError("a request failed");
      return;
    }
    state.SetIterationTime(latency);
    g_figures.add(std::string("bare ") + (query ? "query" : "set") + ": ms a request", latency * 1000 / kSequential);
  }
}
BENCHMARK(Bare)->ArgName("query")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void Open(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> opens(kOpens - 1, "open");
    const double seconds = run({{kFirst, opens}});
    if (seconds <= 0) {
      state.SkipWithError("an open failed");
      return;
    }
    state.SetIterationTime(seconds);
    g_figures.add("library OpenCluster: ms an open", seconds * 1000 / kOpens);
  }
}
BENCHMARK(Open)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void Etcd(benchmark::State& state) {
  const etcd_op op = static_cast<etcd_op>(state.range(0));
  const char* label = op == etcd_op::put ? "put" : "serializable get";
  if (!g_etcd_up) {
    bench_baseline_missing(state, "no etcd reference");
    return;
  }
  for (auto _ : state) {
    const double latency = etcd_run(op, 1, kSequential);
    const double burst = etcd_run(op, kClients, kEach);
    if (latency <= 0 || burst <= 0) {
      state.SkipWithError("an etcd request failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    g_figures.add(std::string("etcd ") + label + ": ms a request", latency * 1000 / kSequential);
    g_figures.add(std::string("etcd ") + label + ": requests/s (16 clients)", kClients * kEach / burst);
  }
}
BENCHMARK(Etcd)->ArgName("op")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("clusapi_bench", &argc, argv)) return 1;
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
        {"set latency / etcd put", "library set: ms a call", "etcd put: ms a request", "<= 0.9"},
        {"set throughput / etcd put", "library set: calls/s (16 clients)", "etcd put: requests/s (16 clients)",
         ">= 1.1"},
        {"set latency / bare HA request", "library set: ms a call", "bare set: ms a request", "<= 1.05"},
        {"query latency / etcd serializable get", "library query: ms a call",
         "etcd serializable get: ms a request", "none, beside"},
        {"query throughput / etcd serializable get", "library query: calls/s (16 clients)",
         "etcd serializable get: requests/s (16 clients)", "none, beside"},
        {"query latency / bare HA request", "library query: ms a call", "bare query: ms a request", "<= 1.05"},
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
