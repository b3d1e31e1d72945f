// Point-to-point throughput of the broadcast service between real processes
// on loopback: node 2 (127.0.0.2) sends a batch of messages to node 3
// (127.0.0.3), against node messaging carrying the same bytes.
//
// Two clusters of three nodes from the multi-node harness (gsd_cluster.h),
// each node with its database daemon and topology daemon:
// PbsSend/SIZE: the group services test driver (qdgsd_driver) on every
// node, a meta-group record "g1" of nodes 2 and 3 on both; node 2's driver
// is told "send g1 3 200 SIZE" (200 pbs_send calls of a SIZE-byte payload
// after the 16-byte PB header) over its control channel.
// PrmSendTo/SIZE: the baseline, the harness's qdrm probe (gsd_rm_probe) on
// every node; node 2's probe is told "send 3 200 SIZE+16" through its
// command file (200 PrmSendTo calls of the same bytes).
//
// An iteration's time (manual time) runs from the first message of the
// batch seen on node 3 to the last one, polled the same way on both sides
// (every 200 microseconds: the driver's "received" counts, the probe's
// "recv 2" lines): the two ways of handing over the command (a control
// message, a command file read every 20 ms) are not what is compared.  The
// time from the command to the last message is shown as the counter
// "to_last_ms".  A batch that loses, repeats or reorders a message ends
// the benchmark with an error.  Target: pbs_send within 1.2 times the
// baseline's time.
//
// With --netns (or QD_BENCH_NETNS=1) both clusters run in the harness's
// namespace mode: each node in a network namespace of its own, on the same
// addresses, the namespaces joined by veth pairs to a bridge, as the
// cluster references run.  It needs root; without, the run says why and
// measures nothing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "driver_client.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr int kSender = 2;
constexpr int kReceiver = 3;
constexpr int kBatch = 200;
constexpr int kPbHeader = 16;
constexpr int kBatchTimeoutMs = 30000;
constexpr auto kPoll = std::chrono::microseconds(200);

using clock_type = std::chrono::steady_clock;

std::unique_ptr<gsd_cluster::cluster> g_pbs, g_rm;
bool g_netns = false;  // the nodes in network namespaces

// Takes --netns off the command line; true when it or QD_BENCH_NETNS=1
// asks for the namespace mode.
bool namespace_mode_asked(int* argc, char** argv) {
  const char* env = getenv("QD_BENCH_NETNS");
  bool asked = env && std::string(env) == "1";
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::string(argv[i]) == "--netns")
      asked = true;
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  argv[kept] = nullptr;
  return asked;
}

bool joined(const gsd_cluster::cluster& c) {
  for (int n : {kSender, kReceiver}) {
    const int other = n == kSender ? kReceiver : kSender;
    if (!c.wait_log(n, "qdtsd.log", "node " + std::to_string(other) + " joined", 60000))
      return false;
  }
  return true;
}

std::unique_ptr<gsd_cluster::cluster> start_cluster(const std::string& name,
                                                    const std::string& daemon) {
  gsd_cluster::options o;
  o.nodes = 3;
  o.daemon = daemon;
  o.directory = qdwin::instance_dir() + "/" + name;
  o.netns = g_netns;
  auto c = std::make_unique<gsd_cluster::cluster>(o);
  if (!c->up()) {
    std::fprintf(stderr, "%s: the cluster did not come up: %s\n", name.c_str(), c->error().c_str());
    return nullptr;
  }
  if (!joined(*c)) {
    std::fprintf(stderr, "%s: nodes 2 and 3 did not see each other\n", name.c_str());
    return nullptr;
  }
  return c;
}

// ---- the driver cluster ----

// One control command to node n's driver; the reply, "" when it failed.
std::string driver(int n, const std::string& text) {
  qdtest::env_guard saved({"QD_INSTANCE_DIR", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"});
  setenv("QD_INSTANCE_DIR", g_pbs->node_dir(n).c_str(), 1);
  setenv("QD_NODE_ADDRESS", g_pbs->address(n).c_str(), 1);
  setenv("QD_SERVICES_FILE", (g_pbs->node_dir(n) + "/services").c_str(), 1);
  std::string reply;
  if (qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 10000) !=
          qdgsd_driver::call_result::ok ||
      reply.rfind("ok", 0) != 0)
    return "";
  return reply;
}

// The receiver's figures of the stream from the sender.
struct stream_figures {
  bool ok = false;
  long containers = 0;
  long out_of_order = 0;
};

stream_figures received_from_sender() {
  stream_figures f;
  const std::string reply = driver(kReceiver, "received");
  if (reply.empty()) return f;
  f.ok = true;
  std::istringstream words(reply);
  bool ours = false;
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = w.substr(0, eq);
    const long value = std::strtol(w.c_str() + eq + 1, nullptr, 10);
    if (key == "from") ours = value == kSender;
    if (!ours) continue;
    if (key == "containers") f.containers = value;
    if (key == "outOfOrder") f.out_of_order = value;
  }
  return f;
}

// ---- the probe cluster ----

// Reads node 3's probe log on from where the last look ended.
class probe_log {
 public:
  // Counts the whole lines of messages from the sender since the last
  // look; false when the log shows a message out of order.
  bool look(long* received) {
    std::ifstream in(g_rm->log_dir(kReceiver) + "/probe.log", std::ios::binary);
    if (!in) return true;
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ = in.tellg();
      if (line.rfind("recv " + std::to_string(kSender) + " ", 0) == 0) ++*received;
      if (line.rfind("order ", 0) == 0) return false;
    }
    return true;
  }

 private:
  std::streamoff offset_ = 0;
};

probe_log g_probe_log;
long g_probe_received = 0;

// ---- the measurement ----

// One batch: issues its command and polls the receiver until the batch is
// in; sets the iteration's time.  An error message, "" when all arrived.
template <typename Start, typename Poll>
std::string measure_batch(benchmark::State& state, double* to_last_ms, Start start, Poll poll) {
  long seen = 0;
  const auto t0 = clock_type::now();
  if (!start()) return "the send command failed";
  clock_type::time_point first{}, last{};
  while (seen < kBatch) {
    long now_seen = seen;
    if (!poll(&now_seen)) return "a message arrived out of order";
    const auto t = clock_type::now();
    if (now_seen > seen && seen == 0) first = t;
    if (now_seen > kBatch) return "more messages arrived than were sent";
    seen = now_seen;
    if (seen == kBatch) {
      last = t;
      break;
    }
    if (t - t0 > std::chrono::milliseconds(kBatchTimeoutMs))
      return "only " + std::to_string(seen) + " of " + std::to_string(kBatch) + " arrived";
    std::this_thread::sleep_for(kPoll);
  }
  state.SetIterationTime(std::chrono::duration<double>(last - first).count());
  *to_last_ms += std::chrono::duration<double, std::milli>(last - t0).count();
  return "";
}

// Every iteration: begin() notes where the receiver stands (an error
// message, "" when it could), then one batch.  Stops at the first error.
template <typename Begin, typename Start, typename Poll>
void run_batches(benchmark::State& state, Begin begin, Start start, Poll poll) {
  double to_last_ms = 0;
  for (auto _ : state) {
    std::string error = begin();
    if (error.empty()) error = measure_batch(state, &to_last_ms, start, poll);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["to_last_ms"] = benchmark::Counter(to_last_ms / state.iterations());
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}

void BM_PbsSend(benchmark::State& state) {
  if (!g_pbs) {
    state.SkipWithError("no driver cluster");
    return;
  }
  const std::string command = "send g1 " + std::to_string(kReceiver) + " " +
                              std::to_string(kBatch) + " " + std::to_string(state.range(0));
  stream_figures before;
  run_batches(
      state,
      [&]() -> std::string {
        before = received_from_sender();
        return before.ok ? "" : "node 3's driver does not answer";
      },
      [&] { return !driver(kSender, command).empty(); },
      [&](long* seen) {
        const stream_figures now = received_from_sender();
        if (now.out_of_order != before.out_of_order) return false;
        *seen = now.containers - before.containers;
        return true;
      });
}

void BM_PrmSendTo(benchmark::State& state) {
  if (!g_rm) {
    state.SkipWithError("no probe cluster");
    return;
  }
  const std::string command = "send " + std::to_string(kReceiver) + " " + std::to_string(kBatch) +
                              " " + std::to_string(state.range(0) + kPbHeader) + "\n";
  const std::string commands = g_rm->node_dir(kSender) + "/probe.cmd";
  long before = 0;
  run_batches(
      state,
      [&]() -> std::string {
        if (!g_probe_log.look(&g_probe_received)) return "a message arrived out of order";
        before = g_probe_received;
        return "";
      },
      [&] {
        std::ofstream out(commands, std::ios::app);
        out << command;
        out.flush();
        return static_cast<bool>(out);
      },
      [&](long* seen) {
        const bool in_order = g_probe_log.look(&g_probe_received);
        *seen = g_probe_received - before;
        return in_order;
      });
}

const bench_ratio kRatios[] = {
    {"pbs_send/PrmSendTo 200 x 100 B", "BM_PbsSend/100/iterations:10/manual_time",
     "BM_PrmSendTo/100/iterations:10/manual_time", "<= 1.2", false},
    {"pbs_send/PrmSendTo 200 x 1 KB", "BM_PbsSend/1024/iterations:10/manual_time",
     "BM_PrmSendTo/1024/iterations:10/manual_time", "<= 1.2", false},
};

BENCHMARK(BM_PbsSend)
    ->Arg(100)
    ->Arg(1024)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrmSendTo)
    ->Arg(100)
    ->Arg(1024)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Static, so that it goes after the objects that the node's processes
  // and sessions leave to the end of the program: they take locks in the
  // instance directory until then.
  static bench_node node("pbs_send_bench");
  if (!node.ok()) return 1;
  g_netns = namespace_mode_asked(&argc, argv);
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (g_netns) {
    if (const std::string why = gsd_cluster::netns_unavailable(); !why.empty()) {
      std::printf("pbs_send_bench: namespace mode skipped: %s\n", why.c_str());
      for (const bench_ratio& r : kRatios) print_ratio_line(r.name, -1, r.target);
      return 0;
    }
    std::printf("pbs_send_bench: each node in a network namespace of its own\n");
  }
  g_pbs = start_cluster("pbs", qdtest::test_bin("qdgsd_driver"));
  g_rm = start_cluster("rm", qdtest::test_bin("gsd_rm_probe"));
  if (g_pbs)
    for (int n : {kSender, kReceiver})
      if (driver(n, "create g1 1 2 3").empty()) {
        std::fprintf(stderr, "node %d's driver did not make the group\n", n);
        g_pbs.reset();
        break;
      }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A sanitized build's reports from the nodes, before the clusters
  // take their directories away.
  for (const auto* c : {g_pbs.get(), g_rm.get()})
    if (c && !c->sanitizer_reports().empty())
      std::fprintf(stderr, "sanitizer reports of the nodes:\n%s", c->sanitizer_reports().c_str());
  g_pbs.reset();
  g_rm.reset();
  reporter.print({kRatios[0], kRatios[1]});
  return 0;
}
