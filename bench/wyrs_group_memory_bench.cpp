// wyrsd's resident memory per group against Pacemaker's controller and
// executor per Dummy, three nodes each, in the same run.
//
// Ours (OursMemory/N, N = 0, 10, 100, 120): each repetition a fresh
// cluster (gscluster up 3 DIR --wyrs) whose hives hold N groups of one
// Time Service resource each, preferring nodes 1, 2, 3 in turn; once all
// N resources are online (each owner's resource watch traces its
// cluster's Online, "The state of the resource R<k> is 2."; mscsctl list
// of a hundred groups and more takes too long to poll) and 3 s have passed, the
// VmRSS of the three nodes' wyrsd, added up.  Its time is the start to all
// groups online (printed, not compared).  500 groups do not fit: one
// node's engine holds 256 machines, two per group and four of its own, so
// 126 groups at most; that ratio is printed as not measured, with why.
// Pacemaker (PacemakerMemory/N, N = 0, 10, 100, 120, 500): one cluster of three nodes in network
// namespaces (bench_pacemaker_cluster.h) whose resources are set to N
// ocf:pacemaker:Dummy primitives (10 s monitors); once all are Started and
// 3 s have passed, the VmRSS of the three nodes' pacemaker-controld and
// pacemaker-execd, added up.
// Per group: (RSS at N - RSS at 0) / N, each repetition against the same
// repetition's 0; ratio ours per group over Pacemaker's per Dummy (no
// target: it is printed beside).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_pacemaker_cluster.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "qdtest.h"
#include "wyrs_gscluster.h"

namespace {

constexpr int kSettleMs = 3000;
// Ours to 120 groups: one node's engine holds 256 machines, two per group
// and four of the node's own, so 126 groups at most.
const int kPoints[] = {10, 100, 120, 500};
constexpr int kOursMostGroups = (256 - 4) / 2;

bench_figures g_figures;
bench_pacemaker_cluster g_pcmk;
bool g_pcmk_up = false;

// The points 0 and kPoints up to most, one iteration each, timed by hand.
void memory_points(benchmark::internal::Benchmark* b, int most) {
  b->Arg(0);
  for (int n : kPoints)
    if (n <= most) b->Arg(n);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
void ours_points(benchmark::internal::Benchmark* b) { memory_points(b, kOursMostGroups); }
void pacemaker_points(benchmark::internal::Benchmark* b) { memory_points(b, 1 << 20); }

std::string ours_name(int n) {
  return "ours wyrsd VmRSS of 3 nodes, " + std::to_string(n) + " groups: KiB";
}
std::string pcmk_name(int n) {
  return "pacemaker controld + execd VmRSS of 3 nodes, " + std::to_string(n) + " Dummies: KiB";
}

// The distinct resources a node's trace saw Online in its cluster.
int online_resources(const std::string& trace) {
  std::set<std::string> seen;
  const std::string mark = "The state of the resource ";
  for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
    const size_t name = at + mark.size(), end = trace.find(" is ", name);
    if (end != std::string::npos && trace.compare(end, 6, " is 2.") == 0)
      seen.insert(trace.substr(name, end - name));
  }
  return static_cast<int>(seen.size());
}

void OursMemory(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string scratch = bench_scratch_dir("wyrs_group_memory_bench");
    if (scratch.empty()) {
      state.SkipWithError("no scratch directory");
      return;
    }
    std::string seed, why;
    for (int g = 1; g <= groups; ++g)
      seed += wyrs_group_seed("G" + std::to_string(g), {"R" + std::to_string(g)}, (g - 1) % 3 + 1);
    double started_ms = -1;
    long rss = 0;
    {
      wyrs_gscluster c(scratch + "/c");
      const double begun = wyrs_wall_ms();
      if (!c.up(3, seed, {"--start-timeout", "300"})) {
        why = c.why();
      } else if (!bench_poll(
                     [&] {
                       int online = 0;
                       for (int n = 1; n <= 3; ++n) online += online_resources(c.trace(n));
                       return online >= groups;
                     },
                     500, 600000)) {
        why = "not every group came online";
      } else {
        started_ms = wyrs_wall_ms() - begun;
        usleep(kSettleMs * 1000);
        for (int n = 1; n <= 3 && rss >= 0; ++n) {
          const long r = c.wyrsd_rss_kib(n);
          rss = r < 0 ? -1 : rss + r;
        }
        if (rss < 0) why = "a node's wyrsd was not found";
      }
    }
    std::error_code ec;
    if (!why.empty()) {
      std::fprintf(stderr, "wyrs_group_memory_bench: %s (kept %s)\n", why.c_str(), scratch.c_str());
      state.SkipWithError(why.c_str());
      return;
    }
    std::filesystem::remove_all(scratch, ec);
    state.SetIterationTime(started_ms / 1e3);
    g_figures.add(ours_name(groups), static_cast<double>(rss));
    g_figures.add("ours start to " + std::to_string(groups) + " groups online: ms", started_ms);
  }
}
BENCHMARK(OursMemory)->Apply(ours_points);

void PacemakerMemory(benchmark::State& state) {
  if (!g_pcmk_up) {
    bench_baseline_missing(state, "no Pacemaker cluster");
    return;
  }
  const int dummies = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double begun = wyrs_wall_ms();
    if (dummies > 0 && !g_pcmk.add_dummies(dummies, 1)) {  // dummy1 .. dummy<dummies>
      state.SkipWithError(g_pcmk.why().c_str());
      return;
    }
    const double started_ms = wyrs_wall_ms() - begun;
    usleep(kSettleMs * 1000);
    long rss = 0;
    for (int k = 1; k <= bench_pacemaker_cluster::kNodes && rss >= 0; ++k)
      for (const char* comm : {"pacemaker-contr", "pacemaker-execd"}) {
        const long r = g_pcmk.rss_kib(k, comm);
        rss = (r < 0 || rss < 0) ? -1 : rss + r;
      }
    if (rss < 0) {
      state.SkipWithError("a node's pacemaker-controld or pacemaker-execd was not found");
      return;
    }
    state.SetIterationTime(started_ms > 0 ? started_ms / 1e3 : 1e-3);
    g_figures.add(pcmk_name(dummies), static_cast<double>(rss));
  }
}
BENCHMARK(PacemakerMemory)->Apply(pacemaker_points);

// (figure at n - figure at 0) / n per repetition, -1 where either is missing.
std::vector<double> per_unit(const std::vector<double>& at_n, const std::vector<double>& at_0,
                             int n) {
  std::vector<double> out;
  for (size_t i = 0; i < std::min(at_n.size(), at_0.size()); ++i)
    out.push_back(at_n[i] > 0 && at_0[i] > 0 ? (at_n[i] - at_0[i]) / n : -1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyrs_group_memory_bench", &argc, argv)) return 1;
  std::string scratch;
  g_pcmk_up = start_pacemaker_reference(g_pcmk, "wyrs_group_memory_bench_pcmk", 0, &scratch);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (int n : kPoints) {
      const std::vector<double> ours =
          per_unit(g_figures.values(ours_name(n)), g_figures.values(ours_name(0)), n);
      const std::vector<double> pcmk =
          per_unit(g_figures.values(pcmk_name(n)), g_figures.values(pcmk_name(0)), n);
      std::vector<double> ratio;
      for (size_t i = 0; i < std::min(ours.size(), pcmk.size()); ++i)
        ratio.push_back(ours[i] > 0 && pcmk[i] > 0 ? ours[i] / pcmk[i] : -1);
      const std::string name =
          "wyrsd KiB per group / Pacemaker controld+execd KiB per Dummy, " + std::to_string(n);
      bench_outcome& o = bench_outcomes();
      if (n > kOursMostGroups) {  // printed once, at the end
        if (o.final_pass && o.printed.insert(name).second)
          print_ratio_line(name, -1, "none",
                           "one node's engine holds 256 machines, two per group: at most " +
                               std::to_string(kOursMostGroups) + " groups");
        continue;
      }
      ratio_reporter::report(name, ratio, "none");
    }
  });
  bench_cluster_run(reporter);
  for (int n : kPoints) {
    for (double v : per_unit(g_figures.values(ours_name(n)), g_figures.values(ours_name(0)), n))
      g_figures.add("ours wyrsd KiB per group, " + std::to_string(n) + " groups (over 0)", v);
    for (double v : per_unit(g_figures.values(pcmk_name(n)), g_figures.values(pcmk_name(0)), n))
      g_figures.add(
          "pacemaker controld+execd KiB per Dummy, " + std::to_string(n) + " Dummies (over 0)", v);
  }
  g_figures.report();
  const int status = reporter.finish();
  g_pcmk.stop();
  bench_remove_scratch(scratch);
  return status;
}
