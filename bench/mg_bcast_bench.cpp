// The group leader's broadcast to a meta-group against Corosync CPG's
// agreed-order multicast, both run the same way: every node in a network
// namespace of its own, the namespaces joined by veth pairs to a bridge
// (ours: the harness's namespace mode, gsd_cluster.h; CPG: cpg_group.h).
//
// Ours: three nodes of the group services test driver (qdgsd_driver), each
// inserted into the meta-group "grp" (node 1 first: it leads).  A run is
// started with the driver command "stream" on the group leader, which
// broadcasts the run's messages through MGBcast inside the daemon, each
// stamped with its send time (CLOCK_MONOTONIC, which every namespace
// shares), and each member's driver times its deliveries ("streamstat");
// the control channel only starts and reads the runs.
//
// MgStream/SIZE (flag 3) and MgAcked/SIZE (flag 2) against CpgThroughput/
// SIZE: the time from the first send to the last delivery on any member;
// figure messages per second; ratio ours over CPG's (the stream's target
// at least 1.0, the acknowledged case reported).
// Where a run's time goes: the group leader's waits (a pause of 100 ms or
// more between the sends of two consecutive messages, streamstat's
// waits), their count a run, the mean wait and the run's time outside
// them.
// MgAcked/SIZE against CpgLatency/SIZE: one message at a time (ours: the
// next goes out after the group leader's acknowledgement, as the protocol
// holds; CPG's after its own delivery); the members' p50 and p99 send-to-
// delivery time over as many messages on both sides (kAckedCount, under
// loss kAckedLossCount); ratio ours over CPG's (target at most 1.0).  The *Loss
// variants do the same with 1% of the UDP datagrams dropped on every
// node's link (iptables, the same rule for both) and print the
// distribution (p50, p90, p99, max).
// MgRecovery/NODES (3 and 5): kill -9 of the group leader's daemon and
// topology daemon, then the time from the first survivor's topology report
// of its death to the last survivor's recovery (the new leader's
// MGRecovered, the other members' ":Recovered as Peon"); printed, no
// target (the detection time belongs to the topology).  The killed node
// then comes back and inserts itself again (not timed).
//
// Needs root, corosync, libcpg-dev (at build time) and iptables; without
// them the program says why and prints every line as not measured.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_driver.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "driver_client.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr int kMembers = 3;
constexpr const char* kGroup = "grp";
constexpr double kLoss = 0.01;
constexpr int kRunTimeoutMs = 120000;
// Our runs are short: a member acknowledges lazily (500 ms, on the
// dispatcher's clock of whole seconds), which paces acknowledged
// broadcasts to about one a second and a stream to a few a second
// (every fifth is acknowledged).
constexpr int kStreamCount = 40;
constexpr int kAckedCount = 15;
constexpr int kAckedLossCount = 40;  // enough datagrams for a loss or two

cpg_group g_cpg;
bench_figures g_figures;
std::string g_scratch;

// The label of a payload size in the figures' names.
std::string size_label(int size) { return size == 1024 ? "1 KB" : std::to_string(size) + " B"; }

// ---- our nodes ---------------------------------------------------------------

// A cluster of drivers in namespace mode, all inserted into kGroup.
class mg_nodes {
 public:
  // Starts nodes drivers and inserts each into the group (node 1 first).
  bool start(int nodes, const std::string& name, std::string* error) {
    gsd_cluster::options o;
    o.nodes = nodes;
    o.daemon = qdtest::test_bin("qdgsd_driver");
    o.directory = qdwin::instance_dir() + "/" + name;
    o.netns = true;
    // The name-server double's static domain, formed by node 1.
    o.daemon_env = {"QDGSD_DRIVER_DOMAIN=1"};
    c_ = std::make_unique<gsd_cluster::cluster>(o);
    if (!c_->up()) return fail(error, "the cluster did not come up: " + c_->error());
    for (int n = 1; n <= nodes; ++n)
      for (int m = 1; m <= nodes; ++m)
        if (m != n && !c_->wait_log(n, "qdtsd.log", "node " + std::to_string(m) + " joined", 60000))
          return fail(error,
                      "node " + std::to_string(n) + " did not see node " + std::to_string(m));
    for (int n = 1; n <= nodes; ++n)
      if (!insert(n)) return fail(error, "node " + std::to_string(n) + " was not inserted");
    gl_ = 1;
    return true;
  }

  void stop() { c_.reset(); }
  bool up() const { return c_ != nullptr; }
  int size() const { return c_ ? c_->size() : 0; }
  int gl() const { return gl_; }
  gsd_cluster::cluster& cluster() { return *c_; }

  // One control command to node n's driver; the reply, "" when it failed.
  std::string driver(int n, const std::string& text) const { return driver_command(*c_, n, text); }

  // Node n's driver inserts itself into the group; true once it is in.
  bool insert(int n) {
    if (driver(n, std::string("insert ") + kGroup).empty()) return false;
    return wait_value(n, std::string("upcalls ") + kGroup, "SelfInsertedCallback", 1, 60000);
  }

  // Polls node n's command until the reply's value key reaches at least
  // want (every 10 ms, at most timeout_ms); the last reply in *last.
  bool wait_value(int n, const std::string& command, const std::string& key, long long want,
                  int timeout_ms, std::map<std::string, long long>* last = nullptr) const {
    return driver_wait_value(*c_, n, command, key, want, timeout_ms, last);
  }

  // The group leader's timed run ("stream") of count messages of bytes
  // each with flag; false when it was not delivered whole and in order
  // within the time.  *first: the first send; got: each member's figures
  // (by node); *sender_figures: the leader's streamstat.
  bool run(int flag, int bytes, int count, long long* first,
           std::map<int, std::map<std::string, long long>>* got,
           std::map<std::string, long long>* sender_figures = nullptr) {
    const unsigned run = ++run_;
    std::ostringstream cmd;
    cmd << "stream " << kGroup << " " << run << " " << flag << " " << count << " " << bytes;
    if (driver(gl_, cmd.str()).empty()) return false;
    const std::string stat = std::string("streamstat ") + kGroup + " " + std::to_string(run);
    std::map<std::string, long long> sender;
    if (!wait_value(gl_, stat, "sent", count, kRunTimeoutMs, &sender)) return false;
    *first = sender["first_sent"];
    if (sender_figures) *sender_figures = sender;
    got->clear();
    for (int n = 1; n <= size(); ++n) {
      if (n == gl_) continue;
      if (!wait_value(n, stat, "delivered", count, kRunTimeoutMs, &(*got)[n])) return false;
      if ((*got)[n]["delivered"] != count || (*got)[n]["out_of_order"] != 0) return false;
    }
    return true;
  }

  // kill -9 of the group leader (its daemon and topology daemon), the
  // survivors' recovery, the killed node back in the group.  *ms: from
  // the first survivor's report of the death to the last survivor's
  // recovery.
  bool recover(double* ms, std::string* error) {
    const int dead = gl_;
    for (int n = 1; n <= size(); ++n)
      if (n != dead && driver(n, std::string("recovery ") + kGroup + " reset").empty())
        return fail(error, "a survivor's driver does not answer");
    if (!c_->kill_daemon(dead) || !c_->kill_topology(dead))
      return fail(error, "the group leader could not be killed");
    long long death = 0, recovered = 0;
    int next_gl = 0;
    for (int n = 1; n <= size(); ++n) {
      if (n == dead) continue;
      std::map<std::string, long long> v;
      if (!wait_value(n, std::string("recovery ") + kGroup, "recovered", 1, 60000, &v))
        return fail(error, "node " + std::to_string(n) + " did not recover");
      death = death == 0 ? v["death"] : std::min(death, v["death"]);
      recovered = std::max(recovered, v["recovered"]);
      if (v["gl"] == 1) next_gl = n;
    }
    if (next_gl == 0) return fail(error, "no survivor became the group leader");
    *ms = static_cast<double>(recovered - death) / 1e6;
    gl_ = next_gl;
    // Back: its topology daemon first, so that the survivors see it join,
    // then its daemon; the driver asks to be inserted once the survivors'
    // name-server doubles have taken it into the domain again.
    const std::string joined = "node " + std::to_string(dead) + " joined";
    const std::string rejoined = "Name-server double: node " + std::to_string(dead) + " joins";
    std::map<int, std::pair<int, int>> seen;
    for (int n = 1; n <= size(); ++n)
      if (n != dead)
        seen[n] = {c_->count(n, "qdtsd.log", joined), c_->count(n, "qdgsd.log", rejoined)};
    if (!c_->start_topology(dead)) return fail(error, "the killed node's topology did not start");
    for (auto& [n, times] : seen)
      if (!c_->wait_log(n, "qdtsd.log", joined, 60000, times.first + 1))
        return fail(error, "the killed node did not join again");
    if (!c_->restart_daemon(dead)) return fail(error, "the killed node's daemon did not start");
    for (auto& [n, times] : seen)
      if (!c_->wait_log(n, "qdgsd.log", rejoined, 60000, times.second + 1))
        return fail(error, "the survivors did not take the killed node into the domain again");
    // The new daemon (its start began a new log) asks only once its own
    // name-server double has every survivor up: a lookup that names a
    // group leader it holds dead is asked again at once, without end.
    for (auto& [n, times] : seen)
      if (!c_->wait_log(dead, "qdgsd.log",
                        "Name-server double: node " + std::to_string(n) + " joins", 60000))
        return fail(error, "the killed node's daemon did not see node " + std::to_string(n));
    if (!insert(dead)) return fail(error, "the killed node was not inserted again");
    return true;
  }

 private:
  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  std::unique_ptr<gsd_cluster::cluster> c_;
  int gl_ = 1;
  unsigned run_ = 0;
};

mg_nodes g_mg;

// ---- the benchmarks ------------------------------------------------------

// Both sizes, one run per repetition, the time of the run itself.
void per_size(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1024)->Iterations(1)->UseManualTime();
}

bool needs(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

// A CPG run of the benchmark's size; its figures (nanoseconds).
bool cpg_run(benchmark::State& state, int count, int window, long long* first, cpg_delivery* got) {
  if (g_cpg.run_burst(static_cast<int>(state.range(0)), count, window, first, got)) return true;
  state.SkipWithError("a CPG run was not delivered within 120 s");
  return false;
}

void CpgThroughput(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int count = 20000;
  for (auto _ : state) {
    double seconds = 0;
    if (!g_cpg.throughput_run(size, count, &seconds)) {
      state.SkipWithError("a CPG run was not delivered within 120 s");
      break;
    }
    state.SetIterationTime(seconds);
    g_figures.add("cpg agreed multicast " + size_label(size) + ": messages/s", count / seconds);
  }
}

// The latency figures of the members: p50 the mean of their medians, the
// other quantiles the highest.
void add_latency(const std::string& prefix, const std::vector<std::map<std::string, long long>>& m,
                 bool distribution) {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
  for (const auto& v : m) {
    p50 += static_cast<double>(v.at("p50")) / 1e3 / static_cast<double>(m.size());
    p90 = std::max(p90, static_cast<double>(v.at("p90")) / 1e3);
    p99 = std::max(p99, static_cast<double>(v.at("p99")) / 1e3);
    max = std::max(max, static_cast<double>(v.at("max")) / 1e3);
  }
  g_figures.add(prefix + ": p50 us", p50);
  if (distribution) g_figures.add(prefix + ": p90 us", p90);
  g_figures.add(prefix + ": p99 us", p99);
  if (distribution) g_figures.add(prefix + ": max us", max);
}

void cpg_latency(benchmark::State& state, const std::string& suffix, int count, bool distribution) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long long first;
    cpg_delivery got[kMembers + 1];
    if (!cpg_run(state, count, 1, &first, got)) break;
    std::vector<std::map<std::string, long long>> m;
    for (int k = 2; k <= kMembers; ++k)
      m.push_back(
          {{"p50", got[k].p50}, {"p90", got[k].p90}, {"p99", got[k].p99}, {"max", got[k].max}});
    state.SetIterationTime(static_cast<double>(got[1].last_ns - first) / 1e9 / count);
    add_latency("cpg delivery latency " + size_label(size) + suffix, m, distribution);
  }
}

// The split of a run of seconds by the group leader's waits (its
// streamstat figures).
void add_waits(const std::string& name, std::map<std::string, long long>& sender, double seconds) {
  const long long waits = sender["waits"];
  if (waits <= 0) return;
  g_figures.add(name + ": waits of 100 ms or more a run", static_cast<double>(waits));
  const double waited_ms = static_cast<double>(sender["waited"]) / 1e6;
  g_figures.add(name + ": ms a wait", waited_ms / static_cast<double>(waits));
  g_figures.add(name + ": ms of the run outside the waits", seconds * 1e3 - waited_ms);
}

// Our runs of the benchmark's size with flag: messages per second (from
// the first send to the last delivery on any member) unless what is empty;
// with latency the latency figures, their names ending in suffix.
void mg_runs(benchmark::State& state, int flag, int count, const std::string& what, bool latency,
             const std::string& suffix, bool distribution) {
  const int size = static_cast<int>(state.range(0));
  if (!needs(state, g_mg.up(), "no cluster of ours")) return;
  for (auto _ : state) {
    long long first = 0, last = 0;
    std::map<int, std::map<std::string, long long>> got;
    std::map<std::string, long long> sender;
    if (!g_mg.run(flag, size, count, &first, &got, &sender)) {
      state.SkipWithError("a run was not delivered whole and in order within 120 s");
      break;
    }
    std::vector<std::map<std::string, long long>> m;
    for (auto& [node, v] : got) {
      m.push_back(v);
      last = std::max(last, v["last"]);
    }
    const double seconds = static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(seconds);
    if (!what.empty()) {
      const std::string name = "mg " + what + " " + size_label(size);
      g_figures.add(name + ": messages/s", count / seconds);
      add_waits(name, sender, seconds);
    }
    if (latency)
      add_latency("mg acknowledged delivery latency " + size_label(size) + suffix, m, distribution);
  }
}

void MgStream(benchmark::State& state) {
  mg_runs(state, 3, kStreamCount, "stream (flag 3)", false, "", false);
}
// Acknowledged broadcasts go one at a time (the next after the group
// leader's acknowledgement): the run gives the latency too.
void MgAcked(benchmark::State& state) {
  mg_runs(state, 2, kAckedCount, "acknowledged (flag 2)", true, "", false);
}

// As many messages as ours, so that the percentiles compare like for like.
void CpgLatency(benchmark::State& state) { cpg_latency(state, "", kAckedCount, false); }

// The loss on every node's link of both clusters for the benchmark's time.
class scoped_loss {
 public:
  explicit scoped_loss(benchmark::State& state) : state_(state) {
    ok_ = netns_udp_loss_all(g_cpg.net(), kLoss, g_scratch) &&
          (!g_mg.up() || netns_udp_loss_all(*g_mg.cluster().namespaces(), kLoss, g_scratch));
    if (!ok_) bench_baseline_missing(state_, "iptables could not set the loss (apt-get install iptables)");
  }
  ~scoped_loss() {
    std::printf("mg_bcast_bench: 1%% loss dropped %lld datagrams on CPG's links",
                netns_udp_dropped_all(g_cpg.net(), g_scratch));
    if (g_mg.up())
      std::printf(", %lld on ours", netns_udp_dropped_all(*g_mg.cluster().namespaces(), g_scratch));
    std::printf("\n");
    netns_udp_loss_all(g_cpg.net(), 0, g_scratch);
    if (g_mg.up()) netns_udp_loss_all(*g_mg.cluster().namespaces(), 0, g_scratch);
  }
  bool ok() const { return ok_; }

 private:
  benchmark::State& state_;
  bool ok_ = false;
};

const char* const kLossSuffix = " under 1% loss";

void CpgLatencyLoss(benchmark::State& state) {
  scoped_loss loss(state);
  if (loss.ok()) cpg_latency(state, kLossSuffix, kAckedLossCount, true);
}
void MgAckedLoss(benchmark::State& state) {
  scoped_loss loss(state);
  if (loss.ok()) mg_runs(state, 2, kAckedLossCount, "", true, kLossSuffix, true);
}

void MgRecovery(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  mg_nodes five;
  mg_nodes* c = &g_mg;
  if (nodes != kMembers) {
    std::string error;
    if (!five.start(nodes, "mg" + std::to_string(nodes), &error)) {
      state.SkipWithError(("no cluster of " + std::to_string(nodes) + ": " + error).c_str());
      return;
    }
    c = &five;
  }
  if (!needs(state, c->up(), "no cluster of ours")) return;
  for (auto _ : state) {
    double ms = 0;
    std::string error;
    if (!c->recover(&ms, &error)) {
      c->cluster().dump_logs(std::cerr, 16384);
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add("mg GL death report to recovered, " + std::to_string(nodes) + " nodes: ms", ms);
  }
}

BENCHMARK(CpgThroughput)->Apply(per_size)->Unit(benchmark::kMillisecond);
BENCHMARK(MgStream)->Apply(per_size)->Unit(benchmark::kMillisecond);
BENCHMARK(MgAcked)->Apply(per_size)->Unit(benchmark::kMillisecond);
BENCHMARK(CpgLatency)->Apply(per_size)->Unit(benchmark::kMicrosecond);
BENCHMARK(CpgLatencyLoss)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MgAckedLoss)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MgRecovery)
    ->Arg(3)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the report ----------------------------------------------------------

struct comparison {
  std::string name, ours, cpg;
  const char* target;
  bool inverse;
};

std::vector<comparison> comparisons() {
  std::vector<comparison> c;
  for (int size : {100, 1024}) {
    const std::string s = size_label(size);
    const std::string cpg = "cpg agreed multicast " + s + ": messages/s";
    c.push_back({"mg stream flag 3 / cpg messages/s, " + s,
                 "mg stream (flag 3) " + s + ": messages/s", cpg, ">= 1.0", false});
    c.push_back({"mg acknowledged flag 2 / cpg messages/s, " + s,
                 "mg acknowledged (flag 2) " + s + ": messages/s", cpg, "none", false});
  }
  for (const std::string& suffix : {std::string(), std::string(kLossSuffix)})
    for (int size : {100, 1024}) {
      if (!suffix.empty() && size != 100) continue;
      const std::string s = size_label(size) + suffix;
      for (const char* q : {"p50", "p99"})
        c.push_back({"mg acknowledged / cpg delivery latency " + std::string(q) + ", " + s,
                     "mg acknowledged delivery latency " + s + ": " + q + " us",
                     "cpg delivery latency " + s + ": " + q + " us", "<= 1.0", false});
    }
  return c;
}

// Every line the program prints, measured or not.
void report() {
  for (const comparison& c : comparisons())
    ratio_reporter::report(c.name, g_figures.paired(c.ours, c.cpg, c.inverse), c.target);
  g_figures.report();
}

int skip(const std::string& why) {
  std::printf("mg_bcast_bench: skipped: %s\n", why.c_str());
  for (const comparison& c : comparisons()) print_ratio_line(c.name, -1, c.target);
  for (int nodes : {3, 5})
    print_ratio_line("mg GL death report to recovered, " + std::to_string(nodes) + " nodes: ms", -1,
                     "none");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so that it goes after the objects that the nodes' processes
  // and sessions leave to the end of the program.
  static bench_node node("mg_bcast_bench");
  if (!node.ok()) return 1;
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (std::string why = cpg_group::unavailable(); !why.empty()) return skip(why);
  if (std::string why = gsd_cluster::netns_unavailable(); !why.empty()) return skip(why);
  if (access("/usr/sbin/iptables", X_OK) != 0)
    return skip("iptables is not installed (apt-get install iptables)");

  g_scratch = bench_scratch_dir("mg_bcast_bench");
  std::string error;
  if (g_scratch.empty() || !g_cpg.start(kMembers, g_scratch, &error)) {
    g_cpg.stop();
    return skip("CPG set-up failed: " + error);
  }
  std::printf("mg_bcast_bench: both clusters with each node in a network namespace of its own\n");
  {
    const gsd_cluster::options o;
    std::printf("mg_bcast_bench: our topology's detection time %d ms (%d x %d ms)\n",
                o.interval_ms * o.missed, o.missed, o.interval_ms);
  }
  if (!g_mg.start(kMembers, "mg3", &error)) {
    std::fprintf(stderr, "mg_bcast_bench: our cluster: %s\n", error.c_str());
    if (g_mg.up()) g_mg.cluster().dump_logs(std::cerr, 8192);
    g_mg.stop();
  }

  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    report();
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The figures first, so that nothing in the teardown can take them.
  const int status = reporter.finish();
  if (g_mg.up() && !g_mg.cluster().sanitizer_reports().empty())
    std::fprintf(stderr, "sanitizer reports of the nodes:\n%s",
                 g_mg.cluster().sanitizer_reports().c_str());
  g_mg.stop();
  g_cpg.stop();
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
  return status;
}
