// qdccmgr start to its exit on a node of three components (each created,
// registered and ready in turn under the controller) against a start
// script that starts the same three programs in sequence, each awaited by
// its own ready sign.  The stop after each start is not timed.
// Beside them, a Pacemaker 2.1 node on Corosync 3 in a network namespace
// (bench_pacemaker.h): pacemakerd started to the node online in crm_mon.
#include <cstdio>
#include <memory>

#include "bench_pacemaker.h"
#include "bench_qdcc.h"
#include "bench_ratio.h"

namespace {

std::unique_ptr<qdcc_test::qdcc_node> g_node;

void BM_qdccmgr_start(benchmark::State& state) {
  for (auto _ : state) {
    if (g_node->manager({"start"}) != 0) state.SkipWithError("qdccmgr start failed");
    state.PauseTiming();
    g_node->manager({"stop"});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_qdccmgr_start)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_start_script(benchmark::State& state) {
  start_script script(*g_node);
  for (auto _ : state) {
    if (!script.start_all()) state.SkipWithError("the start script failed");
    state.PauseTiming();
    script.stop_all();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_start_script)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// pacemakerd to the node online, once a repetition (some 20 s: its
// controller's election waits); the stop is not timed.
void BM_pacemaker_start(benchmark::State& state) {
  if (std::string why = bench_pacemaker::unavailable(); !why.empty()) return bench_baseline_missing(state, why);
  bench_pacemaker pacemaker;
  if (!pacemaker.start(g_node->dir() + "/pacemaker"))
    return bench_baseline_missing(state, "Pacemaker did not start: " + pacemaker.why());
  for (auto _ : state) {
    const double ms = pacemaker.start_ms();
    if (ms < 0) return bench_baseline_missing(state, "Pacemaker did not start: " + pacemaker.why());
    state.SetIterationTime(ms / 1000);
    pacemaker.stop_pacemaker();
  }
}
BENCHMARK(BM_pacemaker_start)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench_node node("qdcc_start_bench");
  if (!node.ok()) return 1;
  g_node = std::make_unique<qdcc_test::qdcc_node>(bench_qdcc_settings());
  if (std::string why = bench_pacemaker::unavailable(); why.empty())
    std::printf("Pacemaker baseline: %s\n", bench_pacemaker::version().c_str());
  const int rc = bench_ratio_main(argc, argv,
                                  {{"qdccmgr start / start script (3 components)",
                                    "BM_qdccmgr_start/min_time:1.000/real_time",
                                    "BM_start_script/min_time:1.000/real_time", "<= 1.10", false},
                                   {"qdccmgr start (3 components) / pacemakerd to the node online in crm_mon "
                                    "(Pacemaker on Corosync, one node)",
                                    "BM_qdccmgr_start/min_time:1.000/real_time",
                                    "BM_pacemaker_start/iterations:1/manual_time", "none", false}});
  g_node.reset();
  return rc;
}
