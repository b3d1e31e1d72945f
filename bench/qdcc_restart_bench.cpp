// kill -9 of a node's third component ("qdgsd") to all three ready again:
// the controller notices the end on its process descriptor, stops the other
// two and starts all three (restart_time_wait 0, shut-down time-outs
// 500 ms), against a supervising start script that waits for the killed
// program, kills the other two and starts the three again in sequence, each
// awaited by its ready sign.  Beside them, a Pacemaker 2.1 node on
// Corosync 3 in a network namespace (bench_pacemaker.h): kill -9 of
// pacemaker-controld to its successor's node online and idle again.
#include <sys/syscall.h>

#include <cstdio>
#include <memory>

#include "bench_pacemaker.h"
#include "bench_qdcc.h"
#include "bench_ratio.h"

namespace {

std::unique_ptr<qdcc_test::qdcc_node> g_node;

void BM_daemon_control_restart(benchmark::State& state) {
  if (g_node->manager({"start"}) != 0) {
    state.SkipWithError("qdccmgr start failed");
    return;
  }
  for (auto _ : state) {
    const size_t ready = g_node->steps("comp3", "ready").size();
    const uint32_t pid = g_node->pid_of("c3");
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!qdtest::wait_until([&] { return g_node->steps("comp3", "ready").size() > ready; }, 10000))
      state.SkipWithError("the components did not come back");
  }
  g_node->manager({"stop"});
}
BENCHMARK(BM_daemon_control_restart)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_script_restart(benchmark::State& state) {
  start_script script(*g_node);
  if (!script.start_all()) {
    state.SkipWithError("the start script failed");
    return;
  }
  for (auto _ : state) {
    const pid_t third = script.pids()[2];
    ::kill(third, SIGKILL);
    // The script notices the end, stops the others and starts all three.
    qdtest::wait_child(third, 10000);
    script.pids().pop_back();
    script.stop_all();
    if (!script.start_all()) state.SkipWithError("the start script failed");
  }
}
BENCHMARK(BM_script_restart)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// kill -9 of pacemaker-controld to the node online and idle again, once a
// repetition (Pacemaker's start before it is not timed).
void BM_pacemaker_restart(benchmark::State& state) {
  if (std::string why = bench_pacemaker::unavailable(); !why.empty()) return bench_baseline_missing(state, why);
  bench_pacemaker pacemaker;
  if (!pacemaker.start(g_node->dir() + "/pacemaker") || pacemaker.start_ms() < 0)
    return bench_baseline_missing(state, "Pacemaker did not start: " + pacemaker.why());
  for (auto _ : state) {
    const double ms = pacemaker.restart_ms();
    if (ms < 0) {
      state.SkipWithError(("Pacemaker's restart: " + pacemaker.why()).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_pacemaker_restart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench_node node("qdcc_restart_bench");
  if (!node.ok()) return 1;
  g_node = std::make_unique<qdcc_test::qdcc_node>(bench_qdcc_settings());
  std::printf("configured waits: restart_time_wait 0 ms, shut-down time-outs 500 ms\n");
  if (std::string why = bench_pacemaker::unavailable(); why.empty())
    std::printf("Pacemaker baseline: %s\n", bench_pacemaker::version().c_str());
  const int rc = bench_ratio_main(
      argc, argv,
      {{"kill -9 to all ready: daemon control / supervising script",
        "BM_daemon_control_restart/min_time:1.000/real_time",
        "BM_script_restart/min_time:1.000/real_time", "none", false},
       {"kill -9 to all ready: daemon control (3 components) / pacemaker-controld to the node online "
        "and idle (Pacemaker on Corosync, one node)",
        "BM_daemon_control_restart/min_time:1.000/real_time",
        "BM_pacemaker_restart/iterations:1/manual_time", "none", false}});
  g_node.reset();
  return rc;
}
