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
// State batches, on the same cluster before the kill: wyrs_batch_probe on
// node 1 hands the resource state manager kBatchSamples batches of one
// record, kBatchGapMs apart, each an interface state that the cluster
// service stores (voted: every node's cluster service writes it into its
// hive); a sample runs from notify_state_change to the moment every node's
// hive, read through its registry server, holds the value.  No node's
// resource services write that value themselves meanwhile.
// etcd 3.4: three members on 127.0.0.1-3 (started once), a watch of one
// key on every member and puts of it on member 1, as many and as far
// apart, right after ours in the same repetition (the machine's load alike);
// a sample from just before the put to the event on the last of the three
// watches.  Each repetition's figure is its samples' median; the ratio ours
// over etcd's per repetition (target at most 2).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr int kNodes = 3;
constexpr int kWaitMs = 60000;
constexpr int kWaitForQdgsMs = 2000;  // wyrs_cluster_rows' wait_for_qdgs_timeout
constexpr int kDetectionMs = 100 * 5;  // gscluster's heartbeat interval and missed beats

constexpr int kBatchSamples = 20;
constexpr int kBatchGapMs = 100;

cpg_group g_cpg;
bool g_cpg_up = false;
bench_etcd g_etcd;
bool g_etcd_up = false;
bench_figures g_figures;

const char kOursBatch[] = "ours state batch to every node's hive: median ms";
const char kEtcdBatch[] = "etcd put to its watch event on every member: median ms";

int64_t mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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

// The environment of node n of the cluster in dir for a program run there.
std::vector<std::string> node_env(const std::string& dir, int n) {
  const std::string node = dir + "/node" + std::to_string(n);
  return {"QD_INSTANCE_DIR=" + node, "QD_NODE_ADDRESS=127.0.0." + std::to_string(n),
          "QD_SERVICES_FILE=" + node + "/services", "QD_HOSTS_FILE=" + dir + "/hosts", "SystemRoot=C:\\WINNT",
          // The helper's own directory is not the installation.
          "QD_INSTALL_DIR=" + qdwin::install_dir()};
}

// The state batches' samples on the cluster in dir, their median in ms
// (-1 when the probe failed).
double OursBatches(const std::string& cluster, const std::string& out) {
  const std::string probe = bench_program_dir() + "/helpers/wyrs_batch_probe";
  const int rc = qdtest::run_to_file(probe, "wyrs_batch_probe",
                                     {std::to_string(kNodes), std::to_string(kBatchSamples), std::to_string(kBatchGapMs)},
                                     out, node_env(cluster, 1), 120000);
  std::vector<double> ms;
  std::istringstream in(qdtest::read_file(out));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("batch: ", 0) == 0) ms.push_back(std::atof(line.c_str() + 7));
  if (rc != 0 || ms.size() != static_cast<size_t>(kBatchSamples)) {
    bench_fail("ours state batch: wyrs_batch_probe exit " + std::to_string(rc) + ": " + qdtest::read_file(out));
    return -1;
  }
  return ratio_reporter::median(ms);
}

double EtcdOnce(int round);

// One repetition of ours: milliseconds, -1 when not measured; the state
// batches' median in *batch_ms and then etcd's in *etcd_ms (-1 when not
// measured).
double OursOnce(int round, double* batch_ms, double* etcd_ms) {
  *batch_ms = *etcd_ms = -1;
  const std::string dir = bench_scratch_dir("wyrs_membership_bench");
  if (dir.empty()) return -1;
  const std::string cluster = dir + "/c", out = dir + "/gscluster.out";
  double ms = -1;
  if (gscluster({"up", std::to_string(kNodes), cluster, "--wyrs"}, out) == 0) {
    *batch_ms = OursBatches(cluster, dir + "/probe.out");
    if (g_etcd_up) {
      *etcd_ms = EtcdOnce(round);
      if (*etcd_ms <= 0) bench_fail("etcd put to watch event: a put or a watch failed");
    }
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
  static int round = 0;
  for (auto _ : state) {
    double batch_ms = -1, etcd_ms = -1;
    const double ms = OursOnce(++round, &batch_ms, &etcd_ms);
    g_figures.add(kOursBatch, batch_ms);
    if (g_etcd_up) g_figures.add(kEtcdBatch, etcd_ms);
    if (ms <= 0) {
      state.SkipWithError("node 3's state was not written on both survivors");
      return;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add("ours kill -9 to State\\Nodes\\3 = 1 on both survivors: ms", ms);
  }
}
BENCHMARK(OursKillToState)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One repetition of etcd's: the median of the samples in ms, -1 when a put
// or a watch failed.
double EtcdOnce(int round) {
  const std::string key = "wyrs_batch_" + std::to_string(round);
  std::vector<std::unique_ptr<bench_etcd_watch>> watches;
  for (int m = 1; m <= kNodes; ++m) {
    watches.push_back(std::make_unique<bench_etcd_watch>());
    if (!watches.back()->start(g_etcd.address(m), g_etcd.client_port(m), key)) return -1;
  }
  // Each watch's event times, read on a thread of its own.
  std::vector<std::vector<int64_t>> events(kNodes);
  std::atomic<bool> ok{true};
  std::vector<std::thread> readers;
  for (int m = 0; m < kNodes; ++m)
    readers.emplace_back([&, m] {
      for (int i = 0; i < kBatchSamples && ok; ++i) {
        std::string event;
        if (!watches[static_cast<size_t>(m)]->next(&event)) {
          ok = false;
          return;
        }
        events[static_cast<size_t>(m)].push_back(mono_ns());
      }
    });
  const int fd = bench_etcd_connect(g_etcd.address(1), g_etcd.client_port(1));
  std::vector<int64_t> puts;
  std::string answer, pending;
  for (int i = 0; i < kBatchSamples && ok && fd >= 0; ++i) {
    const std::string body = "{\"key\":\"" + bench_etcd_b64(key) + "\",\"value\":\"" +
                             bench_etcd_b64(std::to_string(1 + i % 2)) + "\"}";
    puts.push_back(mono_ns());
    if (!bench_etcd_exchange(fd, "POST", "/v3/kv/put", body, &answer, &pending)) ok = false;
    usleep(kBatchGapMs * 1000);
  }
  if (fd >= 0) ::close(fd);
  if (!ok) watches.clear();  // the readers' reads end with their connections
  for (auto& t : readers) t.join();
  std::vector<double> ms;
  for (size_t i = 0; ok && i < puts.size(); ++i) {
    int64_t last = 0;
    for (const auto& e : events) {
      if (i >= e.size()) return -1;
      last = std::max(last, e[i]);
    }
    ms.push_back(static_cast<double>(last - puts[i]) / 1e6);
  }
  return ok && ms.size() == static_cast<size_t>(kBatchSamples) ? ratio_reporter::median(ms) : -1;
}


void CpgKillToConfchg(benchmark::State& state) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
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
  const std::string etcd_dir = bench_scratch_dir("wyrs_membership_bench_etcd");
  std::string why;
  g_etcd_up = !etcd_dir.empty() &&
              g_etcd.start({"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                           [&](int n) { return etcd_dir + "/m" + std::to_string(n); }, &why);
  if (!g_etcd_up) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    ratio_reporter::report("node death to its State written / corosync membership change",
                           g_figures.paired("ours kill -9 to State\\Nodes\\3 = 1 on both survivors: ms",
                                            "cpg kill -9 to survivors' confchg: ms", false),
                           "<= 1.0");
    ratio_reporter::report("state batch to every node's hive / etcd put to watch event",
                           g_figures.paired(kOursBatch, kEtcdBatch, false), "<= 2");
  });
  bench_cluster_run(reporter);
  g_figures.add("wait_for_qdgs_timeout (configured, start-up only): ms", kWaitForQdgsMs);
  g_figures.add("ours failure detection (heartbeat interval x missed beats): ms", kDetectionMs);
  if (g_cpg_up) g_figures.add("corosync token timeout (runtime.config.totem.token): ms",
                              static_cast<double>(g_cpg.token_ms()));
  g_figures.report();
  const int status = reporter.finish();
  g_cpg.stop();
  g_etcd.stop();
  bench_remove_scratch(scratch);
  bench_remove_scratch(etcd_dir);
  return status;
}
