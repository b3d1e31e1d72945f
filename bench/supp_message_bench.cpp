// Provider messages and client failures of a process group with providers
// on three real daemons, against Corosync CPG with a member on each of
// three corosync instances, in the same run.
//
// Ours: a three-node harness cluster of qdgsd on 127.0.0.N.  This process
// is the group's provider on node 1 (a client of the client library); a
// gvkwatch client on each of nodes 2 and 3 joins the group too and
// approves every n-phase notification.
//   SuppMessage/SIZE/phases:1 and /phases:2: node 1's provider sends
//     kMessages provider messages of SIZE bytes one after the other (the
//     next once its approved notification of the last came: a provider has
//     one protocol of its own at a time), each one-phase or two-phase (this
//     process approves its own n-phase notifications); the time from the
//     first send to the last approved notification on all three (nodes 2
//     and 3: their output files).  Figures: messages per second, and the
//     milliseconds a message takes; two-phase minus one-phase is the vote
//     round.
//   SuppClientKill: a gvkwatch client on node 3 joins, is killed with
//     kill -9; the time from the signal to node 1's approved failure-leave
//     notification.
// CPG: cpg_group.h (corosync instances in network namespaces of their own):
//   CpgMulticast/SIZE: agreed-order multicast of kCpgMessages from member 1
//     as fast as flow control lets, to the last delivery on all three;
//   CpgMulticastOneByOne/SIZE: the same, each message after the sender's
//     own delivery of the one before;
//   CpgMemberKill: kill -9 of member 3's process to both survivors'
//     configuration change of two members (the member then starts again).
// Ratios: messages per second ours over CPG's (one-phase target at least
// 1.0, two-phase reported), kill to notification ours over CPG's (target
// at most 1.0).  Without root, corosync or libcpg-dev (at build time) the
// CPG side is not measured and says why.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "gvk.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 3;
constexpr int kMessages = 30;
constexpr int kCpgMessages = 2000;
constexpr int kWaitMs = 120000;
constexpr const char* kGroup = "bm";

cpg_group g_cpg;
bool g_cpg_up = false;
bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
bool g_joined = false;
int32_t g_token = -1;
std::string g_out[kNodes + 1];  // nodes 2 and 3: their gvkwatch's output

// What the client library's callbacks saw.
int g_approved_messages = 0;
int g_failure_leaves = 0;
int g_joins = 0;
int32_t g_error_code = 0;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string SizeLabel(int size) { return size == 2048 ? "2 KB" : std::to_string(size) + " B"; }

void OnApproved(const gvk_approved_notification_t* n) {
  if (n->gs_provider_token != g_token) return;
  if (n->gs_protocol_type == GVK_PROVIDER_MESSAGE) ++g_approved_messages;
  if (n->gs_protocol_type == GVK_FAILURE_LEAVE) ++g_failure_leaves;
  if (n->gs_protocol_type == GVK_JOIN) ++g_joins;
}
void OnNPhase(const gvk_n_phase_notification_t* n) {
  gvk_vote(n->gs_provider_token, GVK_VOTE_APPROVE, nullptr, nullptr, 0);
}
void OnRejected(const gvk_rejected_notification_t*) { g_error_code = -2; }
void OnAnnouncement(const gvk_announcement_notification_t*) {}
void OnError(const gvk_delayed_error_notification_t* n) {
  g_error_code = n->gs_delayed_return_code ? n->gs_delayed_return_code : -1;
}

// Dispatches until done() holds; false on an error, a lost daemon or after
// kWaitMs.
template <typename Done>
bool DispatchUntil(Done done) {
  const long long end = NowNs() + kWaitMs * 1000000LL;
  while (!done()) {
    if (g_error_code != 0 || NowNs() > end) return false;
    const int rc = gvk_dispatch_timed(1000);
    if (rc != 0 && rc != GVK_TIMED_OUT) return false;
  }
  return true;
}

// The count of lines of node n's gvkwatch output that start with prefix.
int CountLines(int n, const std::string& prefix) {
  const std::string text = qdtest::read_file(g_out[n]);
  int count = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

constexpr const char* kApprovedMessage = "approved token=0 protocol=6 ";

// A gvkwatch member of the group on node n as instance, its output in out.
pid_t StartWatcher(int n, const std::string& out, int instance = 1) {
  return g_cluster->start_client(n, qdtest::bin("gvkwatch"),
                                 {"-j", kGroup, "-i", std::to_string(instance), "-p", "1", "-v",
                                  "approve", "-n", "1000000", "-t", "600"},
                                 out);
}

// The cluster up, its domain formed, this process joined as node 1's
// provider and a watcher on nodes 2 and 3 in the group.
bool StartOurs() {
  gsd_cluster::options o;
  o.nodes = kNodes;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  if (!g_cluster->wait_log(1, "qdgsd.log", "and become NS!", kWaitMs)) return false;
  for (int n = 2; n <= kNodes; ++n)
    if (!g_cluster->wait_log(n, "qdgsd.log", "We have entered the kCertain state!", kWaitMs))
      return false;
  bool ok = false;
  g_cluster->as_node(1, [&] {
    gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
    int32_t descriptor = 0;
    ok = gvk_init(&descriptor, 0, &r, nullptr, nullptr, OnError, nullptr) == 0;
  });
  if (!ok) {
    std::fprintf(stderr, "gvk_init failed\n");
    return false;
  }
  gvk_group_attributes_t a{1,
                           40,
                           2,
                           GVK_NO_BATCHING,
                           GVK_ONE_PHASE,
                           GVK_ONE_PHASE,
                           GVK_VOTE_APPROVE,
                           GVK_MERGE_DISSOLVE,
                           0,
                           0,
                           const_cast<char*>(kGroup),
                           nullptr};
  gvk_join_request_t j{
      &a, 1, const_cast<char*>("bench"), OnNPhase, OnApproved, OnRejected, OnAnnouncement, nullptr};
  if (gvk_join(&g_token, &j) != 0 || !DispatchUntil([] { return g_joins >= 1; })) {
    std::fprintf(stderr, "the join of node 1's provider was not approved\n");
    return false;
  }
  for (int n = 2; n <= kNodes; ++n) {
    g_out[n] = bench_daemons_dir() + "/watch" + std::to_string(n) + ".out";
    if (StartWatcher(n, g_out[n]) <= 0 || !DispatchUntil([n] { return g_joins >= n; })) {
      std::fprintf(stderr, "node %d's watcher did not join\n", n);
      return false;
    }
  }
  g_joined = true;
  return true;
}

void SuppMessage(benchmark::State& state) {
  if (!g_joined) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const bool two = state.range(1) == 2;
  std::string text(static_cast<size_t>(size), 'm');
  const std::string name =
      std::string("ours ") + (two ? "two" : "one") + "-phase " + SizeLabel(size);
  for (auto _ : state) {
    int before[kNodes + 1] = {};
    for (int n = 2; n <= kNodes; ++n) before[n] = CountLines(n, kApprovedMessage);
    const long long first = NowNs();
    for (int i = 0; i < kMessages; ++i) {
      const int want = g_approved_messages + 1;
      gvk_message_request_t m{two ? GVK_N_PHASES : GVK_ONE_PHASE, 0, {size, text.data()}};
      if (gvk_send_message(g_token, &m) != 0 ||
          !DispatchUntil([want] { return g_approved_messages >= want; })) {
        state.SkipWithError("a provider message was not approved");
        return;
      }
    }
    // The others' notifications: their output files, polled.
    const long long end = NowNs() + kWaitMs * 1000000LL;
    for (int n = 2; n <= kNodes; ++n)
      while (CountLines(n, kApprovedMessage) < before[n] + kMessages) {
        if (NowNs() > end) {
          state.SkipWithError("a watcher did not see every message");
          return;
        }
        usleep(1000);
      }
    const double seconds = static_cast<double>(NowNs() - first) / 1e9;
    state.SetIterationTime(seconds);
    g_figures.add(name + ": messages/s", kMessages / seconds);
    g_figures.add(name + ": ms a message", seconds * 1000 / kMessages);
  }
}
BENCHMARK(SuppMessage)
    ->ArgNames({"size", "phases"})
    ->Args({100, 1})
    ->Args({100, 2})
    ->Args({2048, 1})
    ->Args({2048, 2})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void SuppClientKill(benchmark::State& state) {
  if (!g_joined) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  int serial = 0;
  for (auto _ : state) {
    const int joins = g_joins;
    // A fresh instance each round: node 3's watcher holds instance 1.
    ++serial;
    const pid_t pid = StartWatcher(
        3, bench_daemons_dir() + "/victim" + std::to_string(serial) + ".out", 100 + serial);
    if (pid <= 0 || !DispatchUntil([joins] { return g_joins > joins; })) {
      std::fprintf(stderr, "the victim's output (error %d):\n%s\n", g_error_code,
                   qdtest::read_file(bench_daemons_dir() + "/victim" +
                                     std::to_string(serial) + ".out")
                       .c_str());
      state.SkipWithError("the victim did not join");
      return;
    }
    const int leaves = g_failure_leaves;
    const long long killed = NowNs();
    kill(pid, SIGKILL);
    if (!DispatchUntil([leaves] { return g_failure_leaves > leaves; })) {
      state.SkipWithError("no failure leave of the killed client");
      return;
    }
    const double seconds = static_cast<double>(NowNs() - killed) / 1e9;
    qdtest::wait_child(pid, kWaitMs);
    state.SetIterationTime(seconds);
    g_figures.add("ours client kill -9 to failure leave: ms", seconds * 1000);
  }
}
BENCHMARK(SuppClientKill)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void CpgRun(benchmark::State& state, int window) {
  if (!g_cpg_up) {
    state.SkipWithError("no CPG reference");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const int count = window ? kMessages : kCpgMessages;
  for (auto _ : state) {
    long long first = 0, last = 0;
    cpg_delivery got[kNodes + 1];
    if (!g_cpg.run_burst(size, count, window, &first, got)) {
      state.SkipWithError("a CPG run was not delivered within 120 s");
      return;
    }
    for (int k = 1; k <= kNodes; ++k) last = std::max(last, got[k].last_ns);
    const double seconds = static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(seconds);
    g_figures.add(
        std::string("cpg ") + (window ? "one by one " : "") + SizeLabel(size) + ": messages/s",
        count / seconds);
  }
}
void CpgMulticast(benchmark::State& state) { CpgRun(state, 0); }
void CpgMulticastOneByOne(benchmark::State& state) { CpgRun(state, 1); }
// Both CPG runs by message size.
void CpgSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("size")->Arg(100)->Arg(2048)->Iterations(5)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(CpgMulticast)->Apply(CpgSizes);
BENCHMARK(CpgMulticastOneByOne)->Apply(CpgSizes);

bool TwoMembers(const std::string& line) { return cpg_group::confchg_members(line) == 2; }

void CpgMemberKill(benchmark::State& state) {
  if (!g_cpg_up) {
    state.SkipWithError("no CPG reference");
    return;
  }
  for (auto _ : state) {
    g_cpg.clear_lines();
    const long long killed = g_cpg.kill_member(3);
    long long last = 0;
    std::string line;
    for (int k = 1; k <= 2; ++k) {
      if (!g_cpg.wait_line(k, "confchg", kWaitMs, &line, TwoMembers)) {
        state.SkipWithError("no configuration change of the survivors");
        return;
      }
      last = std::max(last, cpg_group::confchg_time(line));
    }
    const double seconds = static_cast<double>(last - killed) / 1e9;
    state.SetIterationTime(seconds);
    g_figures.add("cpg member kill -9 to configuration change: ms", seconds * 1000);
    if (!g_cpg.restart_member(3)) {
      state.SkipWithError("member 3 did not come back");
      return;
    }
  }
}
BENCHMARK(CpgMemberKill)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Comparison {
  std::string name, ours, cpg;
  const char* target;
  bool inverse;
};

std::vector<Comparison> Comparisons() {
  std::vector<Comparison> c;
  for (int size : {100, 2048}) {
    const std::string s = SizeLabel(size);
    c.push_back({"one-phase messages/s / cpg, " + s, "ours one-phase " + s + ": messages/s",
                 "cpg " + s + ": messages/s", ">= 1.0", false});
    c.push_back({"two-phase messages/s / cpg, " + s, "ours two-phase " + s + ": messages/s",
                 "cpg " + s + ": messages/s", "none", false});
    c.push_back({"one-phase messages/s / cpg one by one, " + s,
                 "ours one-phase " + s + ": messages/s", "cpg one by one " + s + ": messages/s",
                 "none", false});
  }
  c.push_back({"client kill -9 to notification / cpg", "ours client kill -9 to failure leave: ms",
               "cpg member kill -9 to configuration change: ms", "<= 1.0", false});
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  static bench_node node("supp_message_bench");
  if (!node.ok()) return 1;
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (!StartOurs()) std::fprintf(stderr, "our side is not measured\n");
  std::string scratch;
  if (std::string why = cpg_group::unavailable(); !why.empty()) {
    std::printf("CPG reference skipped: %s\n", why.c_str());
  } else {
    scratch = bench_scratch_dir("supp_message_bench");
    std::string error;
    g_cpg_up = !scratch.empty() && g_cpg.start(kNodes, scratch, &error);
    if (!g_cpg_up) std::printf("CPG reference skipped: set-up failed: %s\n", error.c_str());
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Comparison& c : Comparisons())
    ratio_reporter::report(c.name, g_figures.paired(c.ours, c.cpg, c.inverse), c.target);
  g_figures.report();
  std::fflush(stdout);
  g_cpg.stop();
  // The watchers' sessions end with the daemons.
  g_cluster.reset();
  gvk_quit();
  std::error_code ec;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  return 0;
}
