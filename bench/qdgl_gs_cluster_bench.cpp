// Replicated requests of the core wrapper on three real daemons, against
// the same replicated map over Corosync CPG with a member on each of three
// corosync instances, in the same run.
//
// Ours: a three-node harness cluster of qdgsd on 127.0.0.N with one core
// map host (qdgl_gs_host, timer base 1000 ms) on each node.  Node 1's host
// sends kRequests requests "set r<i> v..." of SIZE bytes one after the
// other (a peer carries one request at a time; the group runs one protocol
// at a time), each replicated to the three maps: the first piece proposed
// as a two-phase provider message, every further piece on a continue vote
// (100 B: one vote round; 5 KB: three), the services' replies on their
// votes.
//   GsRequests/SIZE: the time from the first send to the last outcome.
//     Figures: ms a request (latency) and requests per second.
//   GsCollision: the hosts of nodes 1 and 2 send one request each at the
//     same moment; the loser's delayed GVK_COLLIDE makes it wait 10 x the
//     timer base before it proposes again.  Figure: ms until both are done.
// CPG: cpg_group.h (corosync instances in network namespaces of their own,
// the member program delivering each message in agreed order on every
// member; applying it to a map is a step of well under a microsecond):
//   CpgOneByOne/SIZE: kRequests messages, each after the sender's own
//     delivery of the one before (the sender returns on its own delivery):
//     ms a message, and messages per second (CPG's closed loop);
//   CpgStream/SIZE: kCpgMessages as fast as flow control lets, to the last
//     delivery on all three: messages per second.
// Ratios: ms a request ours over CPG one by one (target at most 1.0),
// requests per second ours over CPG one by one, both closed loops (target
// at least 1.0), and beside it over CPG's stream (no target: a flood
// against a closed loop).
// Without root, corosync or libcpg-dev (at build time) the CPG side is not
// measured and says why.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wrapper_host.h"

namespace {

using wrapper_host::Host;

constexpr int kNodes = 3;
constexpr int kRequests = 20;
constexpr int kCpgMessages = 2000;
constexpr int kWaitMs = 120000;
constexpr const char* kGroup = "gsbench";

cpg_group g_cpg;
bool g_cpg_up = false;
bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<std::unique_ptr<Host>> g_hosts;
bool g_up = false;
int g_ids = 0;

std::string SizeLabel(int size) { return size >= 1024 ? "5 KB" : std::to_string(size) + " B"; }

// The cluster up, its domain formed, a host on each node, each host's join
// approved on every host before the next starts.
bool StartOurs() {
  gsd_cluster::options o;
  o.nodes = kNodes;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  if (!g_cluster->wait_log(1, "qdgsd.log", "and become NS!", kWaitMs)) return false;
  for (int n = 2; n <= kNodes; ++n)
    if (!g_cluster->wait_log(n, "qdgsd.log", "We have entered the kCertain state!", kWaitMs))
      return false;
  for (int n = 1; n <= kNodes; ++n) {
    g_hosts.push_back(wrapper_host::Start(*g_cluster, n, "gshost." + std::to_string(n),
                                          "qdgl_gs_host", {kGroup, "1000"}));
    Host& h = *g_hosts.back();
    if (h.pid <= 0 || h.Await("joined", kWaitMs).empty()) {
      std::fprintf(stderr, "node %d's host did not start\n", n);
      return false;
    }
    for (size_t k = 0; k < g_hosts.size(); ++k) {
      const std::string approvals = "count " + std::to_string(g_hosts.size() - k);
      if (!qdtest::wait_until(
              [&] { return g_hosts[k]->Ask("count approved explicit ", "count ") == approvals; },
              kWaitMs)) {
        std::fprintf(stderr, "node %d's join was not approved on node %d\n", n, g_hosts[k]->node);
        return false;
      }
    }
  }
  return true;
}

// The nanoseconds of host h's "repeat" of count requests of size bytes; -1
// when not all were approved in time.
long long Repeat(const Host& h, int count, int size) {
  const std::string id = std::to_string(++g_ids);
  const std::string line =
      h.Ask("repeat " + id + " " + std::to_string(count) + " " + std::to_string(size),
            "repeated " + id, kWaitMs);
  unsigned long approved = 0;
  long long ns = 0;
  if (std::sscanf(line.c_str(), "repeated %*s %lu %lld", &approved, &ns) != 2 ||
      approved != static_cast<unsigned long>(count))
    return -1;
  return ns;
}

void GsRequests(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const std::string name = "ours " + SizeLabel(size);
  for (auto _ : state) {
    const long long ns = Repeat(*g_hosts[0], kRequests, size);
    if (ns <= 0) {
      state.SkipWithError("a request was not approved");
      return;
    }
    const double seconds = static_cast<double>(ns) / 1e9;
    state.SetIterationTime(seconds);
    g_figures.add(name + ": ms a request", seconds * 1000 / kRequests);
    g_figures.add(name + ": requests/s", kRequests / seconds);
  }
}
BENCHMARK(GsRequests)
    ->ArgName("size")
    ->Arg(100)
    ->Arg(5120)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void GsCollision(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    const std::string a = std::to_string(++g_ids), b = std::to_string(++g_ids);
    const long long first = netns_monotonic_ns();
    if (!g_hosts[0]->Send("repeat " + a + " 1 100") ||
        !g_hosts[1]->Send("repeat " + b + " 1 100") ||
        g_hosts[0]->Await("repeated " + a + " 1 ", kWaitMs).empty() ||
        g_hosts[1]->Await("repeated " + b + " 1 ", kWaitMs).empty()) {
      state.SkipWithError("a request of the pair was not approved");
      return;
    }
    const double seconds = static_cast<double>(netns_monotonic_ns() - first) / 1e9;
    state.SetIterationTime(seconds);
    g_figures.add("ours two requests at once: ms until both", seconds * 1000);
  }
}
BENCHMARK(GsCollision)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void CpgRun(benchmark::State& state, int window) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const int count = window ? kRequests : kCpgMessages;
  for (auto _ : state) {
    double seconds = 0;
    if (!g_cpg.throughput_run(size, count, &seconds, window)) {
      state.SkipWithError("a CPG run was not delivered within 120 s");
      return;
    }
    state.SetIterationTime(seconds);
    if (window) {
      g_figures.add("cpg one by one " + SizeLabel(size) + ": ms a message", seconds * 1000 / count);
      g_figures.add("cpg one by one " + SizeLabel(size) + ": messages/s", count / seconds);
    } else
      g_figures.add("cpg stream " + SizeLabel(size) + ": messages/s", count / seconds);
  }
}
void CpgOneByOne(benchmark::State& state) { CpgRun(state, 1); }
void CpgStream(benchmark::State& state) { CpgRun(state, 0); }
void CpgSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("size")->Arg(100)->Arg(5120)->Iterations(5)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(CpgOneByOne)->Apply(CpgSizes);
BENCHMARK(CpgStream)->Apply(CpgSizes);

struct Comparison {
  std::string name, ours, cpg;
  const char* target;
};

std::vector<Comparison> Comparisons() {
  std::vector<Comparison> c;
  for (int size : {100, 5120}) {
    const std::string s = SizeLabel(size);
    c.push_back({"request latency / cpg one by one, " + s, "ours " + s + ": ms a request",
                 "cpg one by one " + s + ": ms a message", "<= 1.0"});
    // Like for like: our closed loop against CPG's closed loop.
    c.push_back({"requests/s (closed loop) / cpg one by one (closed loop), " + s, "ours " + s + ": requests/s",
                 "cpg one by one " + s + ": messages/s", ">= 1.0"});
    // Beside it: our closed loop against CPG's pipelined flood.
    c.push_back({"requests/s (closed loop) / cpg stream (pipelined flood), " + s, "ours " + s + ": requests/s",
                 "cpg stream " + s + ": messages/s", "none"});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("qdgl_gs_cluster_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  std::string scratch;
  g_cpg_up = start_cpg_reference(g_cpg, kNodes, "qdgl_gs_cluster_bench", &scratch);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (const Comparison& c : Comparisons())
      ratio_reporter::report(c.name, g_figures.paired(c.ours, c.cpg, false), c.target);
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_cpg.stop();
  for (auto& h : g_hosts)
    if (h->pid > 0) {
      kill(h->pid, SIGKILL);
      qdtest::wait_child(h->pid, kWaitMs);
    }
  g_hosts.clear();
  g_cluster.reset();
  bench_remove_scratch(scratch);
  return status;
}
