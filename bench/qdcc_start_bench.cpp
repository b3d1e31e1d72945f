// qdccmgr start to its exit on a node of three components (each created,
// registered and ready in turn under the controller) against a start
// script that starts the same three programs in sequence, each awaited by
// its own ready sign.  The stop after each start is not timed.
#include <cstdio>
#include <memory>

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

}  // namespace

int main(int argc, char** argv) {
  bench_node node("qdcc_start_bench");
  if (!node.ok()) return 1;
  g_node = std::make_unique<qdcc_test::qdcc_node>(bench_qdcc_settings());
  std::printf("Pacemaker baseline: not measured (no pacemaker, corosync or resource-agents here)\n");
  const int rc = bench_ratio_main(argc, argv,
                                  {{"qdccmgr start / start script (3 components)",
                                    "BM_qdccmgr_start/min_time:1.000/real_time",
                                    "BM_start_script/min_time:1.000/real_time", "<= 1.10", false}});
  g_node.reset();
  return rc;
}
