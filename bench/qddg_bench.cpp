// What an administrator waits for: the diagnostics tool's answer, process
// start to exit, against the nearest status tools of a membership daemon,
// in the same run.
//
// Ours: a two-node harness cluster of qdgsd (stand-in database and topology
// daemons, heartbeats every 100 ms, a node dead after 20 missed).  On node 1:
//   QddgQdgs: "qddg qdgs" (connect, query, answer, quit);
//   QddgQdts: "qddg qdts" (the topology summary);
//   beside each, the same client calls in this process (the floor without
//   a process start): GvkQueryInProcess (gvk_init, gvk_query, gvk_dispatch,
//   gvk_quit), HbSummaryInProcess (hb_init's session and configuration, the
//   counts and the walks of the summary, hb_terminate);
//   MonitorDelay: "qddg qdts monitor" runs while node 2's heartbeats stop;
//   the time from a subscriber of this process getting the death event to
//   the tool's printed "Hb_Death" line (node 2's beats start again between
//   repetitions, and the tool's loop is idle again, past its 1 s pause
//   after each event, before the next death).
// The reference: one corosync 3.1 in a network namespace of its own
// (netns_cluster.h) with votequorum: CorosyncQuorumtool ("corosync-quorumtool
// -s") and CorosyncCfgtool ("corosync-cfgtool -s"), each started in the
// namespace and timed to its exit.
// Ratios: QddgQdgs over CorosyncQuorumtool and QddgQdts over CorosyncCfgtool,
// per repetition, target at most 1.0.  Without root or corosync the
// reference is not measured and says why.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "gvk.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdts.h"

namespace {

constexpr int kWaitMs = 30000;
constexpr const char* kQuorumtool = "/usr/sbin/corosync-quorumtool";
constexpr const char* kCfgtool = "/usr/sbin/corosync-cfgtool";

constexpr const char* kQdgs = "qddg qdgs, start to exit: ms";
constexpr const char* kQdts = "qddg qdts, start to exit: ms";
constexpr const char* kQuorum = "corosync-quorumtool -s, start to exit: ms";
constexpr const char* kCfg = "corosync-cfgtool -s, start to exit: ms";
constexpr const char* kGvkFloor = "gvk init/query/dispatch/quit in process: ms";
constexpr const char* kHbFloor = "hb summary calls in process: ms";
constexpr const char* kMonitor = "monitor: subscriber's death event to qddg's line: ms";

// Milliseconds since t (netns_monotonic_ns).
double MsSince(long long t) { return static_cast<double>(netns_monotonic_ns() - t) / 1e6; }

bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
netns_cluster g_net;
bool g_corosync_up = false;
std::string g_scratch;

// Runs "qddg args" on node 1 to its exit; its exit code.
int Qddg(const std::vector<std::string>& args) {
  const pid_t pid = g_cluster->start_client(1, qdtest::bin("qddg"), args, "");
  return pid > 0 ? qdtest::wait_child(pid, kWaitMs) : -1;
}

// Runs a corosync tool in the reference's namespace to its exit; its exit
// code.
int InNamespace(const std::vector<std::string>& argv) {
  const pid_t pid = g_net.spawn(1, argv, g_scratch + "/tool.out", false);
  return pid > 0 ? qdtest::wait_child(pid, kWaitMs) : -1;
}

template <typename F>
void Timed(benchmark::State& state, const char* figure, F run) {
  for (auto _ : state) {
    const long long t = netns_monotonic_ns();
    if (!run()) {
      state.SkipWithError("the command failed");
      return;
    }
    const double ms = MsSince(t);
    state.SetIterationTime(ms / 1e3);
    g_figures.add(figure, ms);
  }
}

void QddgQdgs(benchmark::State& state) {
  if (!g_cluster) return state.SkipWithError("our cluster is not up");
  Timed(state, kQdgs, [] { return Qddg({"qdgs"}) == 0; });
}
BENCHMARK(QddgQdgs)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void CorosyncQuorumtool(benchmark::State& state) {
  if (!g_corosync_up) return bench_baseline_missing(state, "corosync reference not running");
  Timed(state, kQuorum, [] { return InNamespace({kQuorumtool, "-s"}) == 0; });
}
BENCHMARK(CorosyncQuorumtool)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void QddgQdts(benchmark::State& state) {
  if (!g_cluster) return state.SkipWithError("our cluster is not up");
  Timed(state, kQdts, [] { return Qddg({"qdts"}) == 0; });
}
BENCHMARK(QddgQdts)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void CorosyncCfgtool(benchmark::State& state) {
  if (!g_corosync_up) return bench_baseline_missing(state, "corosync reference not running");
  Timed(state, kCfg, [] { return InNamespace({kCfgtool, "-s"}) == 0; });
}
BENCHMARK(CorosyncCfgtool)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void OnQuery(const gvk_query_notification_t*) {}
void OnDelayedError(const gvk_delayed_error_notification_t*) {}

void GvkQueryInProcess(benchmark::State& state) {
  if (!g_cluster) return state.SkipWithError("our cluster is not up");
  Timed(state, kGvkFloor, [] {
    int32_t rc = -1;
    g_cluster->as_node(1, [&] {
      int32_t descriptor = 0;
      gvk_responsiveness_t r;
      memset(&r, 0, sizeof r);
      r.gs_responsiveness_type = GVK_NO_RESPONSIVENESS;
      rc = gvk_init(&descriptor, 0, &r, nullptr, nullptr, OnDelayedError, OnQuery);
    });
    if (rc == 0) rc = gvk_query(1, 1, 0x7F);
    if (rc == 0) rc = gvk_dispatch(1);
    return gvk_quit() == 0 && rc == 0;
  });
}
BENCHMARK(GvkQueryInProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The tool's output through a pipe, each "Hb_Death" line's arrival noted.
struct MonitorTool {
  pid_t pid = -1;
  int fd = -1;
  std::atomic<long long> death_line{0};
  std::atomic<bool> stop{false};
  std::thread reader;
  bool start() {
    int p[2];
    if (pipe(p) != 0) return false;
    const std::string program = qdtest::bin("qddg");
    g_cluster->as_node(1, [&] {
      pid = qdtest::fork_child([&] {
        dup2(p[1], 1);
        close(p[0]);
        execl(program.c_str(), "qddg", "qdts", "monitor", static_cast<char*>(nullptr));
        return 127;
      });
    });
    close(p[1]);
    fd = p[0];
    reader = std::thread([this] {
      std::string pending;
      char buf[4096];
      FILE* copy = std::fopen((bench_daemons_dir() + "/monitor.out").c_str(), "w");
      for (ssize_t n; !stop && (n = read(fd, buf, sizeof buf)) > 0;) {
        if (copy) std::fwrite(buf, 1, static_cast<size_t>(n), copy), std::fflush(copy);
        pending.append(buf, static_cast<size_t>(n));
        if (pending.find("Event:\t1\tHb_Death") != std::string::npos) {
          death_line = netns_monotonic_ns();
          pending.clear();
        } else if (pending.size() > 4096) {
          pending.erase(0, pending.size() - 64);
        }
      }
      if (copy) std::fclose(copy);
    });
    return pid > 0;
  }
  ~MonitorTool() {
    stop = true;
    if (pid > 0) {
      kill(pid, SIGKILL);
      qdtest::wait_child(pid, kWaitMs);
    }
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }
};

// This process's own subscriber's next event of code event (other events
// are passed over); its time, 0 when none came within kWaitMs.
long long NextEvent(int event) {
  const long long end = netns_monotonic_ns() + kWaitMs * 1000000LL;
  while (netns_monotonic_ns() < end) {
    Hb_Timeout t{1, 0};
    Hb_Event e = Hb_No_Event;
    char name[HB_GROUP_NAME_SIZE];
    static Hb_Group group;
    if (hb_get_event_message(&t, &e, name, &group) == HB_SUCCESS && (e & event))
      return netns_monotonic_ns();
  }
  return 0;
}

// Reads what the subscriber has waiting; the last event's code (0: none).
int DrainEvents() {
  int last = 0;
  for (int i = 0; i < 1000; ++i) {
    Hb_Timeout t{0, 200000};
    Hb_Event e = Hb_No_Event;
    char name[HB_GROUP_NAME_SIZE];
    static Hb_Group group;
    if (hb_get_event_message(&t, &e, name, &group) != HB_SUCCESS) break;
    last = e;
  }
  return last;
}

// The subscriber and the tool, made once for every repetition.
std::unique_ptr<MonitorTool> g_tool;

bool StartMonitor() {
  bool subscribed = false;
  g_cluster->as_node(1, [&] {
    Hb_Subscription_Group g;
    memset(&g, 0, sizeof g);
    subscribed = hb_add_all_nodes_to_subscription_group(&g) == HB_SUCCESS &&
                 hb_subscribe("bench nodes", &g, 7) == HB_SUCCESS;
  });
  if (!subscribed || !NextEvent(Hb_New_Group)) return false;
  g_tool = std::make_unique<MonitorTool>();
  if (!g_tool->start()) return false;
  // Its two new groups and the pause after each are over.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return true;
}

void MonitorDelay(benchmark::State& state) {
  if (!g_cluster) return state.SkipWithError("our cluster is not up");
  if (!g_tool && !StartMonitor()) return state.SkipWithError("no subscription or no tool");
  for (auto _ : state) {
    // A death the busy machine made up meanwhile: node 2 back first.
    if (DrainEvents() == Hb_Death) {
      if (!g_cluster->start_beats(2) || !NextEvent(Hb_Join))
        return state.SkipWithError("node 2 did not come back");
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      DrainEvents();
    }
    g_tool->death_line = 0;
    if (!g_cluster->stop_beats(2)) return state.SkipWithError("node 2's beats did not stop");
    const long long seen = NextEvent(Hb_Death);
    if (!seen) return state.SkipWithError("no death event for the subscriber");
    if (!qdtest::wait_until([] { return g_tool->death_line.load() != 0; }, kWaitMs))
      return state.SkipWithError("no death line of the tool");
    const double ms = static_cast<double>(g_tool->death_line.load() - seen) / 1e6;
    state.SetIterationTime(std::max(ms, 0.0) / 1e3);
    // Both hear the event from the daemon: the tool may be first.
    g_figures.add(kMonitor, std::max(ms, 0.001));
    if (!g_cluster->start_beats(2) || !NextEvent(Hb_Join))
      return state.SkipWithError("node 2 did not come back");
    // The join's two events and the tool's pause after each are over
    // before the next death.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  }
}
BENCHMARK(MonitorDelay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// After the monitor: its hb_terminate ends this process's topology session.
// The topology calls of the summary, on a session of their own.
bool HbSummary() {
  bool ok = false;
  g_cluster->as_node(1, [&] { ok = hb_init() == HB_SUCCESS; });
  int count = 0, cursor = 0;
  ok = ok && hb_get_number_of_configured_nodes(&count) == HB_SUCCESS &&
       hb_get_number_of_configured_adapters(&count) == HB_SUCCESS &&
       hb_get_number_of_configured_networks(&count) == HB_SUCCESS;
  short a = 0, node = 0, network = 0;
  for (int rc = hb_get_first_configured_adapter_number(&a, &cursor); ok && rc == HB_SUCCESS;
       rc = hb_get_next_configured_adapter_number(&a, &cursor)) {
    int address = 0;
    char type[HB_ADAPTER_TYPE_SIZE];
    ok = hb_get_adapter_address_by_number(a, &address) == HB_SUCCESS &&
         hb_get_node_number_by_adapter_number(a, &node) == HB_SUCCESS &&
         hb_get_adapter_type_by_number(a, type) == HB_SUCCESS;
  }
  cursor = 0;
  for (int rc = hb_get_first_configured_node_number(&node, &cursor); rc == HB_SUCCESS;
       rc = hb_get_next_configured_node_number(&node, &cursor)) {}
  cursor = 0;
  for (int rc = hb_get_first_configured_network_number(&network, &cursor); ok && rc == HB_SUCCESS;
       rc = hb_get_next_configured_network_number(&network, &cursor)) {
    char name[HB_NETWORK_NAME_SIZE], type[HB_NETWORK_TYPE_SIZE];
    ok = hb_get_network_name_by_number(network, name) == HB_SUCCESS &&
         hb_get_network_type_by_number(network, type) == HB_SUCCESS;
  }
  hb_terminate();
  return ok;
}

void HbSummaryInProcess(benchmark::State& state) {
  if (!g_cluster) return state.SkipWithError("our cluster is not up");
  Timed(state, kHbFloor, HbSummary);
}
BENCHMARK(HbSummaryInProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

bool StartOurs() {
  gsd_cluster::options o;
  o.nodes = 2;
  o.missed = 20;      // 2 s: no false death of a node on a busy machine
  o.log_level = 0x3;  // emergencies and errors only
  o.start_timeout_ms = 120000;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  // The query is answered once the daemon's domain is formed.
  if (qdtest::wait_until([] { return Qddg({"qdgs"}) == 0; }, 60000)) return true;
  std::fprintf(stderr, "qddg qdgs did not succeed on node 1\n");
  g_cluster.reset();
  return false;
}

bool StartCorosync() {
  if (std::string why = netns_cluster::unavailable(); !why.empty()) {
    std::printf("corosync reference skipped: %s\n", why.c_str());
    return false;
  }
  if (access(cpg_group::kCorosync, X_OK) != 0 || access(kQuorumtool, X_OK) != 0) {
    std::printf(
        "corosync reference skipped: corosync is not installed (apt-get install corosync)\n");
    return false;
  }
  g_scratch = bench_scratch_dir("qddg_bench");
  std::string error;
  if (g_scratch.empty() || !g_net.start(1, &error)) {
    std::printf("corosync reference skipped: %s\n", error.c_str());
    return false;
  }
  if (!write_corosync_config(g_net, "qddgbench", g_scratch, false)) return false;
  const std::string conf = g_scratch + "/corosync.conf";
  qdtest::write_file(conf,
                     qdtest::read_file(conf) +
                         "quorum {\n  provider: corosync_votequorum\n  expected_votes: 1\n}\n");
  if (g_net.spawn(1, {cpg_group::kCorosync, "-f", "-c", conf}, g_scratch + "/corosync.out", true) <=
      0)
    return false;
  if (qdtest::wait_until([] { return InNamespace({kQuorumtool, "-s"}) == 0; }, 30000)) return true;
  std::printf("corosync reference skipped: corosync-quorumtool -s did not succeed (see %s)\n",
              g_scratch.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("qddg_bench", &argc, argv)) return 1;
  g_corosync_up = StartCorosync();
  if (!StartOurs()) std::fprintf(stderr, "our side is not measured\n");
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    ratio_reporter::report("qddg qdgs / corosync-quorumtool -s",
                           g_figures.paired(kQdgs, kQuorum, false), "<= 1.0");
    ratio_reporter::report("qddg qdts / corosync-cfgtool -s", g_figures.paired(kQdts, kCfg, false),
                           "<= 1.0");
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_tool.reset();
  g_cluster.reset();
  g_net.stop();
  bench_remove_scratch(g_scratch);
  return status;
}
