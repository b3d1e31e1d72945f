// The host-membership group's news of a daemon's death on three real
// daemons, against Corosync CPG's kill-to-configuration-change on three
// corosync instances, in the same run; and the delay of a subscriber's
// notification after a join, beside it.
//
// Ours: a three-node harness cluster of qdgsd on 127.0.0.N whose topology
// stand-in detects a death after corosync's token timeout of the CPG
// group (heartbeat interval 100 ms times the missed beats; corosync's
// default for three members when the CPG side does not run).  A raw client
// of node 1 subscribes to "HostMembership" (every change).
//   HostMbrKill: kill -9 of node 3's daemon and its topology daemon (the
//     node goes, as with corosync's kill) to the arrival of the
//     subscriber's notification of the leave; node 3 then comes back (not
//     timed in this figure) and the time from its daemon's start to the
//     subscriber's notification of its join is printed too.
//   SubscriberJoinDelay: a raw client of node 3 joins a one-phase group
//     of a fresh name that a raw subscriber of node 1 follows (the group's
//     first provider is a raw client of node 2); the time from the join's
//     send to the subscriber's notification of the joiner, and beside it
//     to the joiner's own approved notification.
// CPG (cpg_group.h, corosync instances in network namespaces of their own):
//   CpgKillToConfchg: kill -9 of member 3's corosync to both survivors'
//     configuration change of two members (member 3 then comes back).
// Both sides detect a death after the same time, in two settings, each
// case's argument: 0, corosync's default token (3000 ms + 650 ms a member
// beyond two), and 1000, "token: 1000" in the totem section (corosync
// adds 650 ms a member beyond two to either); ours follows the runtime
// token that corosync-cmapctl reports (corosync also waits its consensus
// time, 1.2 x the token, before it forms the new configuration; ours has
// no such wait).  Each side is started again when a case asks for the
// other setting.
// Ratio per setting: ours over CPG's kill to the survivors' news, per
// repetition, target at most 1.0.  Without root, corosync or libcpg-dev
// (at build time) the CPG side is not measured and says why.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "supp_client.h"

namespace {

constexpr int kNodes = 3;
constexpr int kInterval = 100;  // our topology's heartbeat interval (ms)
constexpr int kWaitMs = 120000;
constexpr uint32_t kApproved = 4;
constexpr uint32_t kSubscription = 7;
constexpr uint32_t kEveryChange = 0xF;

constexpr const char* kOursKill = "ours daemon kill -9 to HostMembership leave: ms";
constexpr long kSettings[] = {0, 1000};  // corosync's default token, token: 1000
constexpr const char* kOursBack = "ours daemon start to HostMembership join: ms";
constexpr const char* kOursJoinSubscriber = "ours join to subscriber's notification: ms";
constexpr const char* kOursJoinApproved = "ours join to joiner's approval: ms";
constexpr const char* kCpgKill = "cpg kill -9 to survivors' confchg: ms";
constexpr const char* kToken = "corosync runtime token timeout: ms";

// The label of a token setting in the figures' and ratios' names.
std::string SettingLabel(long token) {
  return token == 0 ? ", corosync's default token" : ", token: " + std::to_string(token);
}
// Our detection time for corosync's runtime token: whole heartbeats,
// rounded up (never a shorter detection than corosync's).
long OursDetection(long runtime_token_ms) { return (runtime_token_ms + kInterval - 1) / kInterval * kInterval; }
// Corosync's default runtime token for kNodes members.
constexpr long kDefaultRuntimeToken = 3000 + 650 * (kNodes - 2);

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
double MsSince(long long t) { return static_cast<double>(NowNs() - t) / 1e6; }

bench_figures g_figures;
cpg_group g_cpg;
bool g_cpg_up = false;
long g_cpg_setting = -1;  // the token setting the CPG group runs with
long g_ours_setting = -1;  // the one our detection follows
std::string g_scratch;
// The runtime token of each setting, as corosync reports it (the default's
// formula until it has run).
long g_runtime_token[2] = {kDefaultRuntimeToken, 1000 + 650 * (kNodes - 2)};
int SettingIndex(long token) { return token == 0 ? 0 : 1; }
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::unique_ptr<supp_client::client> g_watcher;               // node 1's HostMembership subscriber
std::vector<std::unique_ptr<supp_client::client>> g_clients;  // kept till the daemons end

// A raw client of node n that has sent its init; null when it could not.
std::unique_ptr<supp_client::client> Client(int n) {
  std::unique_ptr<supp_client::client> c;
  g_cluster->as_node(n, [&] { c = std::make_unique<supp_client::client>(); });
  supp_client::init_request init;
  init.pid = static_cast<uint32_t>(getpid());
  init.directory = "/";
  if (!c->ok() || !c->send(supp_client::kInit, supp_client::init_body(init))) return nullptr;
  return c;
}

// c subscribes to group with every change as token; false when its first
// notification did not come.
bool Subscribe(supp_client::client& c, uint32_t token, const std::string& group) {
  supp_client::notice n;
  return c.send(supp_client::kSubscribe, supp_client::u32(token) + supp_client::u32(kEveryChange) +
                                             supp_client::field(group, 32)) &&
         c.read_type(kSubscription, &n, kWaitMs);
}

// A one-phase join of group by token.
bool SendJoin(supp_client::client& c, uint32_t token, const std::string& group) {
  std::string body = supp_client::join_body(token, group, 1);
  body.replace(12, 2, supp_client::u16(1));
  return c.send(supp_client::kJoin, body);
}

bool StartOurs(long token_ms) {
  g_watcher.reset();
  g_clients.clear();
  g_cluster.reset();
  gsd_cluster::options o;
  o.nodes = kNodes;
  o.interval_ms = kInterval;
  // Rounded up: never a shorter detection than corosync's.
  o.missed = static_cast<int>(std::max<long>(1, (token_ms + kInterval - 1) / kInterval));
  o.log_level = 0x3;  // emergencies and errors only
  o.start_timeout_ms = 240000;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  g_cluster->set_restart(kNodes, false);
  // The subscription is served once the daemon's domain is formed: try
  // until its first notification comes.
  const long long end = NowNs() + 240000LL * 1000000LL;
  while (NowNs() < end) {
    g_watcher = Client(1);
    if (g_watcher && Subscribe(*g_watcher, 1, "HostMembership")) return true;
    usleep(500 * 1000);
  }
  std::fprintf(stderr, "no HostMembership subscription was served\n");
  g_watcher.reset();
  return false;
}

// The CPG group with the token setting (started again when it runs with
// the other); false when it is not up.
bool CpgAt(long setting) {
  if (g_cpg_setting == setting) return g_cpg_up;
  g_cpg.stop();
  bench_remove_scratch(g_scratch);
  g_cpg.set_token(setting);
  g_cpg_up = start_cpg_reference(g_cpg, kNodes, "supp_hostmbr_bench", &g_scratch);
  g_cpg_setting = setting;
  if (g_cpg_up && !g_cpg.read_token_timeout().empty() && g_cpg.token_ms() > 0) {
    g_runtime_token[SettingIndex(setting)] = g_cpg.token_ms();
    g_figures.add(kToken + SettingLabel(setting), static_cast<double>(g_cpg.token_ms()));
  }
  return g_cpg_up;
}

// Our cluster detecting a death after the setting's runtime token.
bool OursAt(long setting) {
  if (g_ours_setting == setting) return g_watcher != nullptr;
  const long token = g_runtime_token[SettingIndex(setting)];
  std::printf("setting%s: corosync runtime token %ld ms; our detection %ld ms\n", SettingLabel(setting).c_str(),
              token, OursDetection(token));
  g_ours_setting = setting;
  const bool up = StartOurs(token);
  if (up) g_figures.add("our detection: ms" + SettingLabel(setting), static_cast<double>(OursDetection(token)));
  return up;
}

void HostMbrKill(benchmark::State& state) {
  const long setting = state.range(0);
  if (!OursAt(setting)) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  double ms = 0;
  for (auto _ : state) {
    supp_client::notice n;
    const long long killed = NowNs();
    if (!g_cluster->kill_daemon(kNodes) || !g_cluster->kill_topology(kNodes)) {
      state.SkipWithError("node 3 could not be killed");
      return;
    }
    if (!g_watcher->read_type(kSubscription, &n, kWaitMs)) {
      state.SkipWithError("no notification of node 3's leave");
      return;
    }
    ms = MsSince(killed);
    state.SetIterationTime(ms / 1e3);
    g_figures.add(kOursKill + SettingLabel(setting), ms);
    // Node 3 comes back: its topology first, then its daemon.
    if (!g_cluster->start_topology(kNodes)) {
      state.SkipWithError("node 3's topology did not start again");
      return;
    }
    const long long started = NowNs();
    if (!g_cluster->start_daemon(kNodes, false) ||
        !g_watcher->read_type(kSubscription, &n, kWaitMs)) {
      state.SkipWithError("no notification of node 3's join");
      return;
    }
    g_figures.add(kOursBack + SettingLabel(setting), MsSince(started));
  }
  state.counters["ms"] = ms;
}

void SubscriberJoinDelay(benchmark::State& state) {
  if (!OursAt(g_ours_setting < 0 ? 0 : g_ours_setting)) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  static int serial = 0;
  double ms = 0;
  for (auto _ : state) {
    const std::string group = "hmb" + std::to_string(++serial);
    auto first = Client(2), subscriber = Client(1), joiner = Client(3);
    supp_client::notice n;
    if (!first || !subscriber || !joiner || !SendJoin(*first, 1, group) ||
        !first->read_type(kApproved, &n, kWaitMs) || !Subscribe(*subscriber, 2, group)) {
      state.SkipWithError("the group or its subscriber was not set up");
      return;
    }
    // The joiner's own approval is read beside the subscriber's notice.
    long long approved = 0;
    std::thread reader([&] {
      supp_client::notice a;
      if (joiner->read_type(kApproved, &a, kWaitMs)) approved = NowNs();
    });
    const long long sent = NowNs();
    const bool notified =
        SendJoin(*joiner, 1, group) && subscriber->read_type(kSubscription, &n, kWaitMs);
    const long long seen = NowNs();
    reader.join();
    if (!notified) {
      state.SkipWithError("no notification of the join");
      return;
    }
    ms = static_cast<double>(seen - sent) / 1e6;
    state.SetIterationTime(ms / 1e3);
    g_figures.add(kOursJoinSubscriber, ms);
    if (approved > 0) g_figures.add(kOursJoinApproved, static_cast<double>(approved - sent) / 1e6);
    for (auto* c : {&first, &subscriber, &joiner}) g_clients.push_back(std::move(*c));
  }
  state.counters["ms"] = ms;
}

void CpgKillToConfchg(benchmark::State& state) {
  const long setting = state.range(0);
  if (!CpgAt(setting)) {
    bench_baseline_missing(state, "CPG reference not running");
    return;
  }
  double ms = 0;
  for (auto _ : state) {
    ms = g_cpg.kill_to_confchg_ms(kNodes, kWaitMs);
    if (ms < 0) {
      state.SkipWithError("no configuration change on a survivor");
      return;
    }
    state.SetIterationTime(ms / 1e3);
    g_figures.add(kCpgKill + SettingLabel(setting), ms);
    if (!g_cpg.rejoin(kNodes, kWaitMs)) {
      state.SkipWithError("member 3 did not come back");
      return;
    }
  }
  state.counters["ms"] = ms;
}

// Each setting's CPG case first: its runtime token sets our detection.
void Kills(benchmark::internal::Benchmark* b) {
  b->ArgName("token")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(CpgKillToConfchg)->Apply(Kills)->Arg(kSettings[0]);
BENCHMARK(HostMbrKill)->Apply(Kills)->Arg(kSettings[0]);
BENCHMARK(SubscriberJoinDelay)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CpgKillToConfchg)->Apply(Kills)->Arg(kSettings[1]);
BENCHMARK(HostMbrKill)->Apply(Kills)->Arg(kSettings[1]);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("supp_hostmbr_bench", &argc, argv)) return 1;
  // Each side at corosync's default first: the CPG group's runtime token
  // sets our detection time.  The cases of "token: 1000" start both again.
  CpgAt(0);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (long setting : kSettings) {
      const std::string label = SettingLabel(setting);
      ratio_reporter::report("HostMembership kill -9 to notification / cpg, same detection" + label,
                             g_figures.paired(kOursKill + label, kCpgKill + label, false), "<= 1.0");
    }
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_cpg.stop();
  g_watcher.reset();
  g_clients.clear();
  g_cluster.reset();
  bench_remove_scratch(g_scratch);
  return status;
}
