// Replicated requests of the compatibility group-services wrapper on three
// real daemons, against the same replicated map over Corosync CPG with a
// member on each of three corosync instances, in the same run.
//
// Ours: a three-node harness cluster of qdgsd on 127.0.0.N with one map
// host (wygl_gs_host, started one at a time) per node in one group.  A
// request is a "set" whose value text with its NUL is SIZE bytes: a
// 100-byte text is one piece (the proposal, then one vote round in which
// every member answers "ok" and approves); a 5 KB text is three pieces (the
// proposer votes continue twice with the second and third, then the round
// of the answers), so its time less the 100-byte time is two vote rounds.
//   WyglGsLatency/SIZE: host 1 makes kRequests requests one after the
//     other (each returns on its approval, the host's map applied); the
//     milliseconds a request takes.
//   WyglGsThroughput/SIZE: the three hosts each make kRequests at once;
//     requests per second from the first start to the last return.  A
//     proposal that meets another member's protocol waits inside the
//     wrapper for its end, or is refused by the daemon with the delayed
//     error 16 and proposed again at once; the hosts count the refusals
//     (figure "collisions a request").
// CPG: cpg_group.h, the request multicast in agreed order, applied by each
// member on delivery:
//   CpgLatency/SIZE: member 1 multicasts kRequests messages of SIZE bytes,
//     each after its own delivery of the one before (the sender returns on
//     its own delivery);
//   CpgThroughput/SIZE: the three members each multicast kRequests
//     messages at once, each after its own delivery of the one before (as
//     our hosts make their requests); requests per second from the first
//     send to the last sender's own delivery of its last message;
//   CpgPipelined/SIZE: kCpgMessages from member 1 as fast as flow control
//     lets, to the last delivery on all three (reported, no ratio).
// Ratios: latency ours over CPG's (target at most 1.0), throughput ours
// over CPG's (target at least 1.0).  Without root, corosync or libcpg-dev
// (at build time) the CPG side is not measured and says why.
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

constexpr int kNodes = 3;
constexpr int kRequests = 40;
constexpr int kCpgMessages = 2000;
constexpr int kWaitMs = 120000;
constexpr const char* kGroup = "wybench";
constexpr const char* kRefused = "delayed error code = 16";

cpg_group g_cpg;
bool g_cpg_up = false;
bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<std::unique_ptr<wrapper_host::Host>> g_hosts;
std::vector<std::string> g_traces;
bool g_up = false;

std::string SizeLabel(int size) { return size == 5120 ? "5 KB" : std::to_string(size) + " B"; }

// The cluster up, its domain formed and a host on every node in the group.
bool StartOurs() {
  gsd_cluster::options o;
  o.nodes = kNodes;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  if (!g_cluster->wait_log(1, "qdgsd.log", "and become NS!", kWaitMs)) {
    std::fprintf(stderr, "node 1 did not become the name server\n");
    return false;
  }
  for (int n = 2; n <= kNodes; ++n)
    if (!g_cluster->wait_log(n, "qdgsd.log", "We have entered the kCertain state!", kWaitMs)) {
      std::fprintf(stderr, "node %d did not join the domain\n", n);
      return false;
    }
  for (int n = 1; n <= kNodes; ++n) {
    g_traces.push_back(g_cluster->log_dir(n) + "/wybench.trace");
    g_hosts.push_back(wrapper_host::Start(*g_cluster, n, "wybench", "wygl_gs_host",
                                          {kGroup, std::to_string(n), "1000"},
                                          {"WYGL_GS_HOST_TRACE=" + g_traces.back()}));
    if (g_hosts.back()->Await("ready", kWaitMs) != "ready R R") {
      std::fprintf(stderr, "host %d did not start:\n%s\n", n,
                   qdtest::read_file(g_hosts.back()->out).c_str());
      return false;
    }
  }
  return true;
}

// The refusals the hosts have noted so far.
long Refusals() {
  long n = 0;
  for (const std::string& t : g_traces) {
    const std::string text = qdtest::read_file(t);
    for (size_t at = text.find(kRefused); at != std::string::npos; at = text.find(kRefused, at + 1))
      ++n;
  }
  return n;
}

// Runs kRequests requests of size bytes on each of the first hosts hosts
// at once; the earliest start and the latest end (ns), false when one did
// not complete every request in time.
bool RunHosts(int hosts, int size, long long* first, long long* last) {
  static int ids = 0;
  std::vector<std::string> sent;
  for (int i = 0; i < hosts; ++i) {
    const std::string id = std::to_string(++ids);
    const std::string line =
        "bench " + id + " " + std::to_string(kRequests) + " " + std::to_string(size);
    if (!g_hosts[static_cast<size_t>(i)]->Send(line)) return false;
    sent.push_back(id);
  }
  *first = 0;
  *last = 0;
  for (int i = 0; i < hosts; ++i) {
    const std::string got = g_hosts[static_cast<size_t>(i)]->Await(
        "bench " + sent[static_cast<size_t>(i)] + " ", kWaitMs);
    long ok = 0;
    long long a = 0, b = 0;
    if (std::sscanf(got.c_str(), "bench %*s %ld %lld %lld", &ok, &a, &b) != 3 || ok != kRequests)
      return false;
    *first = *first == 0 ? a : std::min(*first, a);
    *last = std::max(*last, b);
  }
  return true;
}

void WyglGsRun(benchmark::State& state, bool throughput) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const int hosts = throughput ? kNodes : 1;
  const std::string name = "ours " + SizeLabel(size);
  for (auto _ : state) {
    const long refused = Refusals();
    long long first = 0, last = 0;
    if (!RunHosts(hosts, size, &first, &last)) {
      state.SkipWithError("a host did not complete its requests");
      return;
    }
    const double seconds = static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(seconds);
    const int requests = kRequests * hosts;
    if (throughput) {
      g_figures.add(name + ": requests/s", requests / seconds);
      g_figures.add(name + " at once: collisions a request",
                    static_cast<double>(Refusals() - refused) / requests);
    } else {
      g_figures.add(name + ": ms a request", seconds * 1000 / requests);
    }
  }
}
void WyglGsLatency(benchmark::State& state) { WyglGsRun(state, false); }
void WyglGsThroughput(benchmark::State& state) { WyglGsRun(state, true); }

enum class CpgMode { latency, throughput, pipelined };

void CpgRun(benchmark::State& state, CpgMode mode) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const std::string name = "cpg " + SizeLabel(size);
  for (auto _ : state) {
    long long first = 0, last = 0;
    int requests = kRequests;
    bool ok = false;
    if (mode == CpgMode::throughput) {
      ok = g_cpg.run_all_one_by_one(size, kRequests, &first, &last);
      requests = kRequests * kNodes;
    } else {
      if (mode == CpgMode::pipelined) requests = kCpgMessages;
      cpg_delivery got[kNodes + 1];
      ok = g_cpg.run_burst(size, requests, mode == CpgMode::latency ? 1 : 0, &first, got);
      // The latency run ends on the sender's own delivery, the pipelined
      // run on the last delivery anywhere.
      last = got[1].last_ns;
      if (mode == CpgMode::pipelined)
        for (int k = 2; k <= kNodes; ++k) last = std::max(last, got[k].last_ns);
    }
    if (!ok) {
      state.SkipWithError("a CPG run was not delivered within 120 s");
      return;
    }
    const double seconds = static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(seconds);
    if (mode == CpgMode::latency)
      g_figures.add(name + ": ms a request", seconds * 1000 / requests);
    else
      g_figures.add(name + (mode == CpgMode::pipelined ? " pipelined" : "") + ": requests/s",
                    requests / seconds);
  }
}
void CpgLatency(benchmark::State& state) { CpgRun(state, CpgMode::latency); }
void CpgThroughput(benchmark::State& state) { CpgRun(state, CpgMode::throughput); }
void CpgPipelined(benchmark::State& state) { CpgRun(state, CpgMode::pipelined); }

// Every run by request size.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("size")->Arg(100)->Arg(5120)->Iterations(3)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(WyglGsLatency)->Apply(Sizes);
BENCHMARK(WyglGsThroughput)->Apply(Sizes);
BENCHMARK(CpgLatency)->Apply(Sizes);
BENCHMARK(CpgThroughput)->Apply(Sizes);
BENCHMARK(CpgPipelined)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wygl_gs_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  std::string scratch;
  g_cpg_up = start_cpg_reference(g_cpg, kNodes, "wygl_gs_bench", &scratch);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (int size : {100, 5120}) {
      const std::string s = SizeLabel(size);
      ratio_reporter::report(
          "wygl_gs request latency / cpg, " + s,
          g_figures.paired("ours " + s + ": ms a request", "cpg " + s + ": ms a request", false),
          "<= 1.0");
      ratio_reporter::report(
          "wygl_gs requests/s / cpg, " + s,
          g_figures.paired("ours " + s + ": requests/s", "cpg " + s + ": requests/s", false),
          ">= 1.0");
    }
    g_figures.report();
  });
  bench_cluster_run(reporter);
  // Where a 5 KB request's time goes beyond a 100-byte one's: its two
  // further pieces, each a vote round of continue votes (the medians'
  // difference: single runs are too noisy to pair).
  std::vector<double> big = g_figures.values("ours 5 KB: ms a request");
  std::vector<double> small = g_figures.values("ours 100 B: ms a request");
  if (!big.empty() && !small.empty()) {
    std::sort(big.begin(), big.end());
    std::sort(small.begin(), small.end());
    g_figures.add("ours 5 KB less 100 B, two vote rounds: ms (medians)",
                  big[big.size() / 2] - small[small.size() / 2]);
  }
  const int status = reporter.finish();
  g_cpg.stop();
  for (auto& h : g_hosts)
    if (h->Send("quit")) (void)qdtest::wait_child(h->pid, kWaitMs);
  g_hosts.clear();
  g_cluster.reset();
  bench_remove_scratch(scratch);
  return status;
}
