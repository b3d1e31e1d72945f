// Failover of the name server between three real qdgsd daemons (the
// multi-node harness, gsd_cluster.h) against Corosync CPG's kill -9 to
// configuration change, measured by cpg_bench in the same run.  The
// topology stand-in's detection (interval_ms x missed of qdtsd.conf) is set
// to corosync's token timeout as cpg_bench reports it.
//
// NsFailover: kill -9 of the name server's node (its daemon and its
// topology daemon) to "NS  TakeOver  protocol completed." on the crown
// prince.  Each run is split into detection (to the first survivor's entry
// into kRecoverUncertain), the fixed wait (the recovery coronation timer
// that the crown prince sets, printed as set) and the time after the
// detection (the coronation wait and the protocol rounds together: the
// timer runs on the dispatcher's clock, which may stand a little behind
// when the timer is set, so the two are not split by subtraction).  The killed node then starts
// again and rejoins, outside the measured time. NsMemberDeletion: kill -9 of a member's node to "NS
// Delete  protocol completed." on the name server.
//
// Ratios: each run over CPG's median kill-to-confchg (target <= 1.0); the
// parts are printed as figures (target none).  Without root, corosync or
// the CPG member program, the baseline is not measured and neither is any
// ratio; the own figures are printed all the same.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr int kNodes = 3;
constexpr int kWaitMs = 180000;

std::unique_ptr<gsd_cluster::cluster> g_cluster;
int g_ns = 1;  // the node of the current name server
double g_cpg_ms = -1;
double g_token_ms = -1;
std::vector<double> g_failover, g_detection, g_fixed, g_rounds, g_deletion;

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string own_directory() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

// The figure of a "ratio: NAME = X" line of cpg_bench's output, -1 if none.
double figure(const std::string& out, const std::string& name) {
  const size_t at = out.find("ratio: " + name + " = ");
  if (at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + name.size() + 10);
}

void run_cpg_baseline(int repetitions) {
  const std::string command = own_directory() + "/cpg_bench --benchmark_filter=CpgKillToConfchg" +
                              " --benchmark_repetitions=" + std::to_string(repetitions) + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return;
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  g_cpg_ms = figure(out, "cpg kill -9 to survivors' confchg: ms");
  g_token_ms = figure(out, "corosync token timeout (runtime.config.totem.token): ms");
  if (g_cpg_ms <= 0) std::printf("ns_failover_bench: no CPG baseline:\n%s\n", out.c_str());
}

bool start_cluster() {
  gsd_cluster::options o;
  o.nodes = kNodes;
  o.daemon = qdtest::bin("qdgsd");
  o.directory = qdwin::instance_dir() + "/ns";
  o.interval_ms = 100;
  o.missed = g_token_ms > 0 ? static_cast<int>(g_token_ms / o.interval_ms + 0.5) : 5;
  std::printf("ns_failover_bench: detection %d ms (interval_ms %d x missed %d)\n",
              o.interval_ms * o.missed, o.interval_ms, o.missed);
  g_cluster = std::make_unique<gsd_cluster::cluster>(o);
  if (!g_cluster->up()) {
    std::fprintf(stderr, "ns_failover_bench: no cluster: %s\n", g_cluster->error().c_str());
    g_cluster.reset();
    return false;
  }
  return g_cluster->wait_log(1, "qdgsd.log", "and become NS!", kWaitMs);
}

// The last coronation time node n set, in ms (-1 when none).
double coronation_ms(int n) {
  const std::string log = g_cluster->log(n);
  const std::string text = "setting the coronation timer to ";
  const size_t at = log.rfind(text);
  return at == std::string::npos ? -1 : 1000.0 * std::atof(log.c_str() + at + text.size());
}

// Kills node n (daemon and topology daemon), then watches the survivors:
// the first one to log detect_text in detect_file gives the detection
// time, the first one to log done_text (in qdgsd.log) once more the end,
// and is returned in *who.  Times in ms from the kill.
bool kill_and_wait(benchmark::State& state, int n, const std::string& detect_file,
                   const std::string& detect_text, const std::string& done_text, double* detected,
                   double* done, int* who) {
  gsd_cluster::cluster& c = *g_cluster;
  std::vector<int> survivors, detects, dones;
  for (int s = 1; s <= kNodes; ++s)
    if (s != n) {
      survivors.push_back(s);
      detects.push_back(c.count(s, detect_file, detect_text));
      dones.push_back(c.count(s, "qdgsd.log", done_text));
    }
  const double t0 = now_ms();
  if (!c.kill_daemon(n) || !c.kill_topology(n)) {
    state.SkipWithError("the node could not be killed");
    return false;
  }
  *detected = -1;
  while (now_ms() - t0 < kWaitMs) {
    for (size_t i = 0; i < survivors.size(); ++i) {
      if (*detected < 0 && c.count(survivors[i], detect_file, detect_text) > detects[i])
        *detected = now_ms() - t0;
      if (c.count(survivors[i], "qdgsd.log", done_text) > dones[i]) {
        *done = now_ms() - t0;
        *who = survivors[i];
        if (*detected < 0) *detected = *done;
        return true;
      }
    }
    usleep(10000);
  }
  state.SkipWithError("the protocol did not complete");
  return false;
}

// Node n comes back and is a member again.
bool restart(benchmark::State& state, int n) {
  gsd_cluster::cluster& c = *g_cluster;
  if (!c.start_topology(n) || !c.start_daemon(n, false) || !c.wait_ready(n, kWaitMs)) {
    state.SkipWithError("the killed node did not come back");
    return false;
  }
  return true;
}

void NsFailover(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_cluster) {
      state.SkipWithError("no cluster");
      return;
    }
    const int killed = g_ns;
    double detected = 0, done = 0;
    int cp = 0;  // the crown prince, who takes over
    if (!kill_and_wait(state, killed, "qdgsd.log",
                       "Entering nsState NS::ENsState(8):kRecoverUncertain",
                       "NS  TakeOver  protocol completed.", &detected, &done, &cp))
      return;
    const double fixed = coronation_ms(cp);
    state.SetIterationTime(done / 1000.0);
    state.counters["detection_ms"] = detected;
    state.counters["fixed_ms"] = fixed;
    state.counters["after_detection_ms"] = done - detected;
    g_failover.push_back(done);
    g_detection.push_back(detected);
    g_fixed.push_back(fixed);
    g_rounds.push_back(done - detected);
    g_ns = cp;
    state.PauseTiming();
    restart(state, killed);
    state.ResumeTiming();
  }
}
BENCHMARK(NsFailover)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void NsMemberDeletion(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_cluster) {
      state.SkipWithError("no cluster");
      return;
    }
    const int member = g_ns == kNodes ? kNodes - 1 : kNodes;
    double detected = 0, done = 0;
    int who = 0;
    if (!kill_and_wait(state, member, "qdtsd.log", "node " + std::to_string(member) + " died",
                       "NS  Delete  protocol completed.", &detected, &done, &who))
      return;
    state.SetIterationTime(done / 1000.0);
    state.counters["detection_ms"] = detected;
    g_deletion.push_back(done);
    state.PauseTiming();
    restart(state, member);
    state.ResumeTiming();
  }
}
BENCHMARK(NsMemberDeletion)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<double> over_cpg(const std::vector<double>& ours) {
  std::vector<double> r;
  for (double v : ours) r.push_back(g_cpg_ms > 0 ? v / g_cpg_ms : -1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  static bench_node node("ns_failover_bench");
  if (!node.ok()) return 1;
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  run_cpg_baseline(3);
  start_cluster();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_cluster && !g_cluster->sanitizer_reports().empty())
    std::fprintf(stderr, "sanitizer reports:\n%s", g_cluster->sanitizer_reports().c_str());
  g_cluster.reset();
  ratio_reporter::report("name-server failover, 3 nodes / cpg kill-to-confchg",
                         over_cpg(g_failover), "<= 1.0");
  ratio_reporter::report("member deletion, 3 nodes / cpg kill-to-confchg", over_cpg(g_deletion),
                         "<= 1.0");
  ratio_reporter::report("name-server failover, 3 nodes: detection ms", g_detection, "none");
  ratio_reporter::report("name-server failover, 3 nodes: coronation timer set ms", g_fixed, "none");
  ratio_reporter::report(
      "name-server failover, 3 nodes: after detection (coronation wait and protocol rounds) ms",
      g_rounds, "none");
  ratio_reporter::report("cpg kill-to-confchg (baseline) ms", {g_cpg_ms}, "none");
  return 0;
}
