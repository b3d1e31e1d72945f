// The reference of group communication: Corosync's CPG among three members,
// each a corosync 3 instance in a network namespace of its own with one
// member process of ours (cpg_bench_member) on it, the namespaces joined by
// veth pairs to a bridge in a fourth (cpg_group.h).  Later benchmarks of
// the group services daemon measure their figures in the same way and put
// them beside these.
//
// CpgThroughput/SIZE: member 1 multicasts a burst of agreed-order messages
// of SIZE bytes; the time from its first send to the last delivery at any
// of the three members.  Figure: messages per second.
// CpgLatency/SIZE: member 1 sends one message at a time (each after its own
// delivery of the one before); the other two members' median send-to-
// delivery time.  Figure: microseconds.
// CpgKillToConfchg: kill -9 of member 3's corosync to the configuration
// change that both survivors' members get.  Figure: milliseconds, printed
// with corosync's token timeout (runtime.config.totem.token).  Member 3
// then starts again and rejoins, outside the measured time.
//
// Each figure is printed in the form of bench_ratio.h with target "none"
// (median and spread over the repetitions).  Without root, corosync or the
// member program (libcpg-dev missing at build time) the program says why
// and prints every figure as not measured.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"

namespace {

constexpr int kMembers = 3;

cpg_group g_cpg;
bench_figures g_figures;

// One run of the benchmark's size (its argument) from member 1: the
// sender's first send time and every member's delivery; false (the
// benchmark skipped) on a timeout.
bool measured_run(benchmark::State& state, int count, int window, long long* first,
                  cpg_delivery* got) {
  if (g_cpg.run_burst(static_cast<int>(state.range(0)), count, window, first, got)) return true;
  state.SkipWithError("a run was not delivered within 120 s");
  return false;
}

// Both message sizes, one run per repetition, the time of the run itself.
void one_burst_per_size(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1024)->Iterations(1)->UseManualTime();
}

std::string size_label(int size) { return std::to_string(size) + " B"; }

void CpgThroughput(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int count = 20000;
  double rate = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (!g_cpg.throughput_run(size, count, &seconds)) {
      state.SkipWithError("a run was not delivered within 120 s");
      break;
    }
    state.SetIterationTime(seconds);
    rate = count / seconds;
    g_figures.add("cpg agreed multicast " + size_label(size) + ", 3 members: messages/s", rate);
  }
  state.counters["msgs_per_s"] = rate;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(CpgThroughput)->Apply(one_burst_per_size)->Unit(benchmark::kMillisecond);

void CpgLatency(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int count = 2000;
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    long long first;
    cpg_delivery got[kMembers + 1];
    if (!measured_run(state, count, 1, &first, got)) break;
    p50 = p99 = 0;
    for (int k = 2; k <= kMembers; ++k) {
      p50 += static_cast<double>(got[k].p50) / 1e3 / (kMembers - 1);
      p99 = std::max(p99, static_cast<double>(got[k].p99) / 1e3);
    }
    state.SetIterationTime(static_cast<double>(got[1].last_ns - first) / 1e9 / count);
    g_figures.add("cpg delivery latency " + size_label(size) + ", 3 members: p50 us", p50);
    g_figures.add("cpg delivery latency " + size_label(size) + ", 3 members: p99 us", p99);
  }
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}
BENCHMARK(CpgLatency)->Apply(one_burst_per_size)->Unit(benchmark::kMicrosecond);

void CpgKillToConfchg(benchmark::State& state) {
  double ms = 0;
  for (auto _ : state) {
    ms = g_cpg.kill_to_confchg_ms(kMembers, 60000);
    if (ms < 0) {
      state.SkipWithError("no configuration change on a survivor");
      return;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add("cpg kill -9 to survivors' confchg: ms", ms);
    // The third member comes back for the next repetition (not timed).
    if (!g_cpg.rejoin(kMembers, 60000)) {
      state.SkipWithError("member 3 did not rejoin");
      return;
    }
  }
  state.counters["ms"] = ms;
  state.counters["token_ms"] = static_cast<double>(g_cpg.token_ms());
}
BENCHMARK(CpgKillToConfchg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* const kFigureNames[] = {
    "cpg agreed multicast 100 B, 3 members: messages/s",
    "cpg agreed multicast 1024 B, 3 members: messages/s",
    "cpg delivery latency 100 B, 3 members: p50 us",
    "cpg delivery latency 100 B, 3 members: p99 us",
    "cpg delivery latency 1024 B, 3 members: p50 us",
    "cpg delivery latency 1024 B, 3 members: p99 us",
    "corosync token timeout (runtime.config.totem.token): ms",
    "cpg kill -9 to survivors' confchg: ms",
};

int skip(const std::string& why) {
  std::printf("cpg_bench: skipped: %s\n", why.c_str());
  for (const char* name : kFigureNames) print_ratio_line(name, -1, "none", why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (std::string why = cpg_group::unavailable(); !why.empty()) return skip(why);

  const std::string dir = bench_scratch_dir("cpg_bench");
  std::string error;
  if (dir.empty() || !g_cpg.start(kMembers, dir, &error)) {
    g_cpg.stop();
    return skip("set-up failed: " + error);
  }
  const std::string token = g_cpg.read_token_timeout();
  std::printf("corosync token timeout: %s\n", token.empty() ? "unknown" : token.c_str());
  std::fflush(stdout);
  g_figures.add("corosync token timeout (runtime.config.totem.token): ms",
                static_cast<double>(g_cpg.token_ms()));

  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    g_figures.report();
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_cpg.stop();
  const int status = reporter.finish();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
