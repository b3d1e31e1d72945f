// A group's failover on three real nodes against Pacemaker's failover of a
// Dummy on three nodes, in the same run.
//
// Ours (OursKillToOnline): each repetition a fresh cluster (gscluster up 3
// DIR --wyrs, the product's own waits) with group G1 of one resource
// preferring node 3; once it is online there, kill -9 of node 3 (gscluster
// kill DIR 3 --node: qdccd, every daemon it ran, ntsvcd) to G1 online in a
// survivor's cluster (mscsctl list polled on both survivors).  The clock
// starts just before the kill command starts.  The road is cut at the new
// owner's trace lines (their wall clock, ms):
//   detection: kill to the first survivor's failure callback of group
//     services ("Processing n-phase CB for failure leave": its failure
//     detection, 100 ms x 5 missed beats in the harness, and its failure
//     protocol);
//   ownership: that callback to the GET approved on the new owner;
//   owning:    the approval to OWN sent to the resource-group machine;
//   bring-up:  OWN to the group online in the new owner's cluster.
// The resource-group actions' fixed waits (5000 ms after a state change,
// 3000 ms polls) lie on none of these steps: the bring-up holds none; the
// figure says so and is counted as 0 in the second ratio.
// Pacemaker (PacemakerKillToStarted): Pacemaker 2.1 on Corosync 3, three
// nodes in network namespaces (bench_pacemaker_cluster.h, corosync's
// default token), one ocf:pacemaker:Dummy; kill -9 of every process of the
// node running it to crm_resource --locate on a survivor naming another
// node; the killed node then rejoins (not timed).
// Ratios per repetition: our whole road over Pacemaker's (target <= 1.0);
// our road less detection and fixed waits over Pacemaker's less its token
// time (its detection; target <= 0.5).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_pacemaker_cluster.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "qdtest.h"
#include "wyrs_gscluster.h"

namespace {

constexpr int kWaitMs = 120000;
constexpr double kDetectionConfiguredMs =
    100 * 5;                               // gscluster's heartbeat interval and missed beats
constexpr double kFixedWaitsOnRoadMs = 0;  // the bring-up holds none of them

bench_figures g_figures;
bench_pacemaker_cluster g_pcmk;
bool g_pcmk_up = false;
long g_token_ms = -1;

const char kWhole[] = "ours kill -9 of the owner's node to the group online on a survivor: ms";
const char kDetection[] = "ours detection (kill to the first survivor's failure callback): ms";
const char kOwnership[] = "ours ownership (failure callback to GET approved): ms";
const char kOwning[] = "ours owning (GET approved to OWN): ms";
const char kBringUp[] = "ours bring-up (OWN to online in the cluster): ms";
const char kLessDetection[] = "ours road less detection and fixed waits: ms";
const char kPcmkWhole[] = "pacemaker kill -9 of the Dummy's node to Started elsewhere: ms";
const char kPcmkLessToken[] = "pacemaker road less its token time: ms";

// One repetition of ours; false with the reason in *why.
bool OursOnce(std::string* why) {
  const std::string scratch = bench_scratch_dir("wyrs_failover_bench");
  if (scratch.empty()) return (*why = "no scratch directory"), false;
  bool ok = false;
  {
    wyrs_gscluster c(scratch + "/c");
    if (!c.up(3, wyrs_group_seed("G1", {"R1"}, 3))) {
      *why = c.why();
    } else if (!bench_poll(
                   [&] {
                     return c.online(3, "G1") && c.state(1, "G1") == "monitor_owned_other" &&
                            c.state(2, "G1") == "monitor_owned_other";
                   },
                   100, kWaitMs)) {
      *why = "G1 did not come online on node 3";
    } else {
      const size_t from[3] = {0, c.trace(1).size(), c.trace(2).size()};
      std::string out;
      const double killed = wyrs_wall_ms();
      int owner = 0;
      if (c.gscluster({"kill", c.dir(), "3", "--node"}, &out) != 0) {
        *why = "kill: " + out;
      } else if (!bench_poll(
                     [&] {
                       for (int n = 1; n <= 2; ++n)
                         if (c.online(n, "G1")) owner = n;
                       return owner != 0;
                     },
                     1, kWaitMs)) {
        *why = "G1 did not come online on a survivor";
      } else {
        const double online = wyrs_wall_ms();
        double detected = -1;
        for (int n = 1; n <= 2; ++n) {
          const double at =
              wyrs_trace_line_ms(c.trace(n), "Processing n-phase CB for failure leave", from[n]);
          if (at > 0 && (detected < 0 || at < detected)) detected = at;
        }
        const std::string t = c.trace(owner);
        const double approved =
            wyrs_trace_line_ms(t, "APPROVED GET callback for G1 from node", from[owner]);
        const double own = wyrs_trace_line_ms(t, "Sending event OWN to target rg_G1", from[owner]);
        if (detected < 0 || approved < 0 || own < 0) {
          *why = "the road's trace lines are missing on node " + std::to_string(owner);
        } else {
          const double whole = online - killed;
          g_figures.add(kWhole, whole);
          g_figures.add(kDetection, detected - killed);
          g_figures.add(kOwnership, approved - detected);
          g_figures.add(kOwning, own - approved);
          g_figures.add(kBringUp, online - own);
          g_figures.add(kLessDetection, whole - (detected - killed) - kFixedWaitsOnRoadMs);
          ok = true;
        }
      }
    }
  }
  if (ok) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  } else {
    std::fprintf(stderr, "wyrs_failover_bench: %s (kept %s)\n", why->c_str(), scratch.c_str());
  }
  return ok;
}

void OursKillToOnline(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    if (!OursOnce(&why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(g_figures.values(kWhole).back() / 1e3);
  }
}
BENCHMARK(OursKillToOnline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void PacemakerKillToStarted(benchmark::State& state) {
  if (!g_pcmk_up) {
    bench_baseline_missing(state, "no Pacemaker cluster");
    return;
  }
  for (auto _ : state) {
    int killed = 0;
    const double ms = g_pcmk.kill_to_started_ms(1, &killed);
    if (ms < 0) {
      state.SkipWithError(g_pcmk.why().c_str());
      return;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add(kPcmkWhole, ms);
    g_figures.add(kPcmkLessToken, ms - static_cast<double>(g_token_ms));
    if (!g_pcmk.rejoin(killed)) {
      state.SkipWithError(g_pcmk.why().c_str());
      return;
    }
  }
}
BENCHMARK(PacemakerKillToStarted)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyrs_failover_bench", &argc, argv)) return 1;
  std::string scratch;
  g_pcmk_up = start_pacemaker_reference(g_pcmk, "wyrs_failover_bench_pcmk", 1, &scratch);
  if (g_pcmk_up) {
    g_token_ms = g_pcmk.token_ms();
    std::printf("corosync token in force: %ld ms\n", g_token_ms);
    if (g_token_ms <= 0) {
      bench_note_missing("corosync's token time could not be read");
      g_pcmk_up = false;
    }
  }
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    ratio_reporter::report("group failover kill -9 to online / Pacemaker Dummy kill -9 to started",
                           g_figures.paired(kWhole, kPcmkWhole, false), "<= 1.0");
    ratio_reporter::report(
        "failover less detection and fixed waits / Pacemaker less its token time",
        g_figures.paired(kLessDetection, kPcmkLessToken, false), "<= 0.5");
  });
  bench_cluster_run(reporter);
  g_figures.add("ours failure detection configured (heartbeat interval x missed beats): ms",
                kDetectionConfiguredMs);
  std::printf(
      "ours resource-group actions' fixed waits on the road: %.0f ms (the bring-up holds none)\n",
      kFixedWaitsOnRoadMs);
  if (g_token_ms > 0)
    g_figures.add("corosync token timeout (runtime.config.totem.token): ms", g_token_ms);
  g_figures.report();
  const int status = reporter.finish();
  g_pcmk.stop();
  bench_remove_scratch(scratch);
  return status;
}
