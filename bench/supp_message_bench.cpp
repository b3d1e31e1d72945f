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
//     round.  Each message's own time too (send to this process's approved
//     notification): the median is the broadcast (and vote round), the
//     slowest shows a wait for the members' acknowledgements.  Where a
//     run's time goes: its waits (messages of 100 ms or more), their count
//     a run, the mean wait and the run's time outside them.
//   SuppClientKill: a gvkwatch client on node 3 joins, is killed with
//     kill -9; the time from the signal to node 1's approved failure-leave
//     notification.
//   SuppDaemonKill: kill -9 of node 3's daemon and topology daemon (our
//     topology's detection set to corosync's token timeout) to the
//     survivors' approved failure-leave notification of node 3's watcher
//     (this process's and node 2's watcher's, the later of the two); node
//     3 then comes back and its watcher joins again (not timed).
// CPG: cpg_group.h (corosync instances in network namespaces of their own):
//   CpgMulticast/SIZE: agreed-order multicast of kCpgMessages from member 1
//     as fast as flow control lets, to the last delivery on all three;
//   CpgMulticastOneByOne/SIZE: the same, each message after the sender's
//     own delivery of the one before;
//   CpgMemberKill: kill -9 of member 3's process to both survivors'
//     configuration change of two members (the member then starts again);
//   CpgCorosyncKill: kill -9 of member 3's corosync to both survivors'
//     configuration change of two members (corosync and the member then
//     start again).
// Ratios: messages per second ours over CPG's (one-phase target at least
// 1.0, two-phase reported), kill to notification ours over CPG's, for a
// client and for a node (target at most 1.0).  Without root, corosync or
// libcpg-dev (at build time) the CPG side is not measured and says why.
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
constexpr int kVictimNode = 3;  // the node whose daemon the daemon kill ends
// corosync's token timeout for three nodes when it cannot be read (its
// default: 3000 ms and 650 ms for each node above two).
constexpr long kDefaultTokenMs = 3650;
constexpr int kHeartbeatMs = 100;  // our topology's heartbeat interval

cpg_group g_cpg;
bool g_cpg_up = false;
bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
bool g_joined = false;
int32_t g_token = -1;
std::string g_out[kNodes + 1];     // nodes 2 and 3: their gvkwatch's output
pid_t g_watcher[kNodes + 1] = {};  // nodes 2 and 3: their gvkwatch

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
constexpr const char* kApprovedFailureLeave = "approved token=0 protocol=2 ";

// A gvkwatch member of the group on node n as instance, its output in out.
pid_t StartWatcher(int n, const std::string& out, int instance = 1) {
  return g_cluster->start_client(n, qdtest::bin("gvkwatch"),
                                 {"-j", kGroup, "-i", std::to_string(instance), "-p", "1", "-v",
                                  "approve", "-n", "1000000", "-t", "600"},
                                 out);
}

// Node n's watcher started again (its output file kept) and joined.
bool WatcherJoins(int n) {
  const int joins = g_joins;
  g_watcher[n] = StartWatcher(n, g_out[n]);
  return g_watcher[n] > 0 && DispatchUntil([joins] { return g_joins > joins; });
}

// The cluster up with our topology's detection at detect_ms, its domain
// formed, this process joined as node 1's provider and a watcher on nodes
// 2 and 3 in the group.
bool StartOurs(long detect_ms) {
  gsd_cluster::options o;
  o.nodes = kNodes;
  o.interval_ms = kHeartbeatMs;
  // Rounded up: never a shorter detection than corosync's.
  o.missed = std::max(1, static_cast<int>((detect_ms + kHeartbeatMs - 1) / kHeartbeatMs));
  std::printf("our topology's detection time %d ms (%d x %d ms)\n", o.interval_ms * o.missed,
              o.missed, o.interval_ms);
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
    if (!WatcherJoins(n)) {
      std::fprintf(stderr, "node %d's watcher did not join\n", n);
      return false;
    }
  }
  g_joined = true;
  return true;
}

// The split of a run of seconds by its waits: the messages (ms each) of
// 100 ms or more.
void AddWaits(const std::string& name, const std::vector<double>& each, double seconds) {
  int waits = 0;
  double waited = 0;
  for (double ms : each)
    if (ms >= 100) {
      ++waits;
      waited += ms;
    }
  if (waits == 0) return;
  g_figures.add(name + ": waits of 100 ms or more a run", waits);
  g_figures.add(name + ": ms a wait", waited / waits);
  g_figures.add(name + ": ms of the run outside the waits", seconds * 1e3 - waited);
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
    std::vector<double> each;  // ms from a send to its approved notification here
    const long long first = NowNs();
    for (int i = 0; i < kMessages; ++i) {
      const int want = g_approved_messages + 1;
      const long long sent = NowNs();
      gvk_message_request_t m{two ? GVK_N_PHASES : GVK_ONE_PHASE, 0, {size, text.data()}};
      if (gvk_send_message(g_token, &m) != 0 ||
          !DispatchUntil([want] { return g_approved_messages >= want; })) {
        state.SkipWithError("a provider message was not approved");
        return;
      }
      each.push_back(static_cast<double>(NowNs() - sent) / 1e6);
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
    g_figures.add(name + ": ms a message, median", ratio_reporter::median(each));
    g_figures.add(name + ": ms a message, slowest", *std::max_element(each.begin(), each.end()));
    AddWaits(name, each, seconds);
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
      std::fprintf(
          stderr, "the victim's output (error %d):\n%s\n", g_error_code,
          qdtest::read_file(bench_daemons_dir() + "/victim" + std::to_string(serial) + ".out")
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

constexpr const char* kCertain = "We have entered the kCertain state!";

bool Why(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

// Node n back after the kill of its daemon and topology daemon: the
// topology daemon first (the survivors see the node join), then the daemon
// until it is in the domain, then its watcher in the group.
bool NodeBack(int n, std::string* why) {
  const std::string joined = "node " + std::to_string(n) + " joined";
  int seen[kNodes + 1] = {};
  for (int m = 1; m <= kNodes; ++m)
    if (m != n) seen[m] = g_cluster->count(m, "qdtsd.log", joined);
  if (!g_cluster->start_topology(n)) return Why(why, "its topology daemon did not start");
  for (int m = 1; m <= kNodes; ++m)
    if (m != n && !g_cluster->wait_log(m, "qdtsd.log", joined, kWaitMs, seen[m] + 1))
      return Why(why, "node " + std::to_string(m) + "'s topology did not see it join");
  if (!g_cluster->start_daemon(n)) return Why(why, "its daemon did not start");
  // Its start began a new log.
  if (!g_cluster->wait_log(n, "qdgsd.log", kCertain, kWaitMs))
    return Why(why, "its daemon did not enter the domain");
  // The old watcher ended with its daemon's session.
  qdtest::wait_child(g_watcher[n], kWaitMs);
  return WatcherJoins(n) || Why(why, "its watcher did not join the group");
}

void SuppDaemonKill(benchmark::State& state) {
  if (!g_joined) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    const int leaves = g_failure_leaves;
    const int leaves2 = CountLines(2, kApprovedFailureLeave);
    const long long killed = NowNs();
    if (!g_cluster->kill_daemon(kVictimNode) || !g_cluster->kill_topology(kVictimNode)) {
      state.SkipWithError("node 3 could not be killed");
      return;
    }
    // This process's notification and node 2's watcher's line, whichever
    // comes first; both within kWaitMs.
    long long here = 0, there = 0;
    uintmax_t size2 = 0;  // node 2's output is read again only once it grew
    const long long end = killed + kWaitMs * 1000000LL;
    while ((here == 0 || there == 0) && NowNs() < end) {
      const int rc = gvk_dispatch_timed(2);
      if (rc != 0 && rc != GVK_TIMED_OUT) break;
      if (here == 0 && g_failure_leaves > leaves) here = NowNs();
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(g_out[2], ec);
      if (there != 0 || ec || size == size2) continue;
      size2 = size;
      if (CountLines(2, kApprovedFailureLeave) > leaves2) there = NowNs();
    }
    if (here == 0 || there == 0) {
      state.SkipWithError("no failure leave of node 3's provider on a survivor");
      return;
    }
    const double seconds = static_cast<double>(std::max(here, there) - killed) / 1e9;
    state.SetIterationTime(seconds);
    g_figures.add("ours daemon kill -9 to failure leave: ms", seconds * 1000);
    if (std::string why; !NodeBack(kVictimNode, &why)) {
      state.SkipWithError(("node 3 did not come back: " + why).c_str());
      return;
    }
  }
}
BENCHMARK(SuppDaemonKill)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void CpgRun(benchmark::State& state, int window) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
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
bool ThreeMembers(const std::string& line) { return cpg_group::confchg_members(line) == 3; }

// The time by which both survivors (members 1 and 2) reported a
// configuration change of members members stamped at t or later; -1 when
// one did not within kWaitMs.
long long SurvivorsChanged(int members, long long t) {
  long long last = 0;
  std::string line;
  for (int k = 1; k <= 2; ++k) {
    long long at = -1;
    for (int guard = 0; guard < 100 && at < t; ++guard) {
      if (!g_cpg.wait_line(k, "confchg", kWaitMs, &line, members == 2 ? TwoMembers : ThreeMembers))
        return -1;
      at = cpg_group::confchg_time(line);
    }
    if (at < t) return -1;
    last = std::max(last, at);
  }
  return last;
}

// One kill of member 3 (kill_member or kill_corosync of g_cpg) to the
// survivors' configuration change, as figure; false (the state told why)
// when the change did not come.
bool CpgKill(benchmark::State& state, long long (cpg_group::*kill)(int), const char* figure) {
  g_cpg.clear_lines();
  const long long killed = (g_cpg.*kill)(3);
  const long long last = SurvivorsChanged(2, killed);
  if (last < 0) {
    state.SkipWithError("no configuration change of the survivors");
    return false;
  }
  const double seconds = static_cast<double>(last - killed) / 1e9;
  state.SetIterationTime(seconds);
  g_figures.add(figure, seconds * 1000);
  return true;
}

void CpgMemberKill(benchmark::State& state) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  for (auto _ : state) {
    if (!CpgKill(state, &cpg_group::kill_member, "cpg member kill -9 to configuration change: ms"))
      return;
    if (!g_cpg.restart_member(3)) {
      state.SkipWithError("member 3 did not come back");
      return;
    }
  }
}
BENCHMARK(CpgMemberKill)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void CpgCorosyncKill(benchmark::State& state) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  for (auto _ : state) {
    if (!CpgKill(state, &cpg_group::kill_corosync,
                 "cpg corosync kill -9 to configuration change: ms"))
      return;
    // Back in the ring and the group on both survivors (not timed).
    const long long back = NowNs();
    if (!g_cpg.restart(3) || SurvivorsChanged(3, back) < 0) {
      state.SkipWithError("member 3's corosync did not come back");
      return;
    }
  }
}
BENCHMARK(CpgCorosyncKill)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  c.push_back({"daemon kill -9 to notification / cpg corosync kill",
               "ours daemon kill -9 to failure leave: ms",
               "cpg corosync kill -9 to configuration change: ms", "<= 1.0", false});
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("supp_message_bench", &argc, argv)) return 1;
  // CPG first: our topology detects a death after its token timeout.
  std::string scratch;
  long token_ms = -1;
  g_cpg_up = start_cpg_reference(g_cpg, kNodes, "supp_message_bench", &scratch);
  if (g_cpg_up && !g_cpg.read_token_timeout().empty()) token_ms = g_cpg.token_ms();
  if (token_ms <= 0) token_ms = kDefaultTokenMs;
  std::printf("corosync token timeout %ld ms\n", token_ms);
  if (!StartOurs(token_ms)) std::fprintf(stderr, "our side is not measured\n");
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (const Comparison& c : Comparisons())
      ratio_reporter::report(c.name, g_figures.paired(c.ours, c.cpg, c.inverse), c.target);
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_cpg.stop();
  // The watchers' sessions end with the daemons.
  g_cluster.reset();
  gvk_quit();
  bench_remove_scratch(scratch);
  return status;
}
