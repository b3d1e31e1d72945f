// The resource services' view of a node's death on three real nodes
// against Corosync's membership change seen by a CPG client, in the same
// run.
//
// Ours: each repetition a fresh three-node cluster (gscluster up 3 DIR
// --wyrs: the real daemons, each node's wyrsd with the resource actions
// library); kill -9 of node 3 (gscluster kill DIR 3 --node) to the moment
// both survivors have written State 1 for node 3
// (Tallowmere\State\Nodes\3), read from their traces' "Updating Key"
// lines (the wall clock of the machine's processes, milliseconds).  The
// clock starts just before the kill command is started, so the
// command's own start is counted against us.  A fresh cluster each time:
// the harness does not bring a node killed this way back.
// Corosync: three corosync 3 instances with a CPG member each
// (cpg_group.h); kill -9 of member 3's corosync to the configuration
// change on both survivors, then member 3 rejoins (not timed).
// Ratio per repetition: ours over Corosync's (target at most 1.0), with
// its median and spread.  The detection times are not alike: ours is the
// harness's 100 ms x 5 missed beats, Corosync's its token timeout (printed)
// and consensus wait.  The configured wait_for_qdgs_timeout (a
// start-up wait, not part of the figure) is printed apart.
//
// The state batch figure (notify_state_change to the value on every
// node's hive against an etcd put to its watch event) is printed as not
// measured: every node also writes the same interface values itself, so
// the batch's own arrival cannot be told from the hive.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 3;
constexpr int kWaitMs = 60000;
constexpr int kWaitForQdgsMs = 2000;  // wyrs_cluster_rows' wait_for_qdgs_timeout
constexpr int kDetectionMs = 100 * 5;  // gscluster's heartbeat interval and missed beats

cpg_group g_cpg;
bool g_cpg_up = false;
bench_figures g_figures;

double wall_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The wall-clock milliseconds of the first line of a trace (local time
// "YYYY-MM-DD HH:MM:SS.mmm ...") holding what, -1 when none does.
double first_line_ms(const std::string& trace, const std::string& what) {
  const size_t at = trace.find(what);
  if (at == std::string::npos) return -1;
  const size_t begin = trace.rfind('\n', at);
  const std::string line = trace.substr(begin == std::string::npos ? 0 : begin + 1, 23);
  tm t{};
  int ms = 0;
  if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  return static_cast<double>(mktime(&t)) * 1e3 + ms;
}

int gscluster(const std::vector<std::string>& args, const std::string& out) {
  return qdtest::run_to_file(qdtest::bin("gscluster"), "gscluster", args, out, {}, 150000);
}

// One repetition of ours: milliseconds, -1 when not measured.
double OursOnce() {
  const std::string dir = bench_scratch_dir("wyrs_membership_bench");
  if (dir.empty()) return -1;
  const std::string cluster = dir + "/c", out = dir + "/gscluster.out";
  double ms = -1;
  if (gscluster({"up", std::to_string(kNodes), cluster, "--wyrs"}, out) == 0) {
    const std::string line = "Updating Key TALLOWMERE\\State\\Nodes\\3\\ with 1.";
    const double killed = wall_ms();
    if (gscluster({"kill", cluster, "3", "--node"}, out) == 0) {
      double latest = -1;
      qdtest::wait_until(
          [&] {
            latest = 0;
            for (int n = 1; n <= 2; ++n) {
              const double at = first_line_ms(
                  qdtest::read_file(cluster + "/node" + std::to_string(n) + "/log/wyrs_trace.log"), line);
              if (at < 0) return false;
              latest = std::max(latest, at);
            }
            return true;
          },
          kWaitMs);
      if (latest > 0) ms = latest - killed;
    }
    gscluster({"down", cluster}, out);
  } else {
    std::fprintf(stderr, "wyrs_membership_bench: up failed: %s\n", qdtest::read_file(out).c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ms;
}

void OursKillToState(benchmark::State& state) {
  for (auto _ : state) {
    const double ms = OursOnce();
    if (ms <= 0) {
      state.SkipWithError("node 3's state was not written on both survivors");
      return;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add("ours kill -9 to State\\Nodes\\3 = 1 on both survivors: ms", ms);
  }
}
BENCHMARK(OursKillToState)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void CpgKillToConfchg(benchmark::State& state) {
  if (!g_cpg_up) {
    state.SkipWithError("no CPG reference");
    return;
  }
  for (auto _ : state) {
    const double ms = g_cpg.kill_to_confchg_ms(kNodes, kWaitMs);
    if (ms < 0) {
      state.SkipWithError("no configuration change on a survivor");
      return;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add("cpg kill -9 to survivors' confchg: ms", ms);
    if (!g_cpg.rejoin(kNodes, kWaitMs)) {
      state.SkipWithError("member 3 did not rejoin");
      return;
    }
  }
}
BENCHMARK(CpgKillToConfchg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyrs_membership_bench", &argc, argv)) return 1;
  std::string scratch;
  g_cpg_up = start_cpg_reference(g_cpg, kNodes, "wyrs_membership_bench_cpg", &scratch);
  if (g_cpg_up) g_cpg.read_token_timeout();
  ratio_reporter reporter;
  bench_cluster_run(reporter);
  ratio_reporter::report("node death to its State written / corosync membership change",
                         g_figures.paired("ours kill -9 to State\\Nodes\\3 = 1 on both survivors: ms",
                                          "cpg kill -9 to survivors' confchg: ms", false),
                         "<= 1.0");
  print_ratio_line("state batch to every node's hive / etcd put to watch event", -1, "<= 2");
  g_figures.add("wait_for_qdgs_timeout (configured, start-up only): ms", kWaitForQdgsMs);
  g_figures.add("ours failure detection (heartbeat interval x missed beats): ms", kDetectionMs);
  if (g_cpg_up) g_figures.add("corosync token timeout (runtime.config.totem.token): ms",
                              static_cast<double>(g_cpg.token_ms()));
  g_figures.report();
  std::fflush(stdout);
  g_cpg.stop();
  bench_remove_scratch(scratch);
  return 0;
}
