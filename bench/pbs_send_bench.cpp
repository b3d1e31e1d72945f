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
// An iteration's time (manual time) is the batch's time as the daemons
// stamp it with the machine's monotonic clock: from the sender's first
// send call (the driver's "send" answer, the probe's "sending" line) to
// the receiver's last delivery (the driver's "received" lastAt, the
// probe's last "recv" line), so that neither the two ways of handing over
// the command (a control message, a command file read every 20 ms) nor the
// polling is measured.  The bench polls the receiver every millisecond
// until the batch is in (the driver's "received" counts, the probe's log);
// the time from the command to the poll that saw the last message is shown
// as the counter "to_last_ms".  A batch that loses, repeats or reorders a
// message ends the benchmark with an error.  Target: pbs_send within 1.2
// times the baseline's time.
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
constexpr auto kPoll = std::chrono::milliseconds(1);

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
  long long last_at = 0;  // when the latest container came (microseconds)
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
    if (key == "lastAt") f.last_at = std::strtoll(w.c_str() + eq + 1, nullptr, 10);
  }
  return f;
}

// ---- the probe cluster ----

// Reads a node's probe log on from where the last look ended.
class probe_log {
 public:
  explicit probe_log(int node) : node_(node) {}

  // Counts the whole lines that begin with prefix since the last look and
  // keeps the time (at=) of the last one; false when the log shows a
  // message out of order.
  bool look(const std::string& prefix, long* count, long long* last_at) {
    std::ifstream in(g_rm->log_dir(node_) + "/probe.log", std::ios::binary);
    if (!in) return true;
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ = in.tellg();
      if (line.rfind(prefix, 0) == 0) {
        ++*count;
        const size_t at = line.find(" at=");
        if (at != std::string::npos) *last_at = std::strtoll(line.c_str() + at + 4, nullptr, 10);
      }
      if (line.rfind("order ", 0) == 0) return false;
    }
    return true;
  }

 private:
  int node_;
  std::streamoff offset_ = 0;
};

probe_log g_probe_log(kReceiver), g_probe_sender_log(kSender);
long g_probe_received = 0, g_probe_batches = 0;
long long g_probe_last_at = 0, g_probe_sent_at = 0;

// ---- the measurement ----

// One batch: issues its command, polls the receiver until the batch is in
// and sets the iteration's time from the daemons' stamps (first, last in
// microseconds).  An error message, "" when all arrived.
template <typename Start, typename Poll, typename Stamps>
std::string measure_batch(benchmark::State& state, double* to_last_ms, Start start, Poll poll,
                          Stamps stamps) {
  long seen = 0;
  const auto t0 = clock_type::now();
  if (!start()) return "the send command failed";
  while (seen < kBatch) {
    if (!poll(&seen)) return "a message arrived out of order";
    if (seen > kBatch) return "more messages arrived than were sent";
    if (seen == kBatch) break;
    if (clock_type::now() - t0 > std::chrono::milliseconds(kBatchTimeoutMs))
      return "only " + std::to_string(seen) + " of " + std::to_string(kBatch) + " arrived";
    std::this_thread::sleep_for(kPoll);
  }
  *to_last_ms += std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  long long first = 0, last = 0;
  if (!stamps(&first, &last) || first <= 0 || last <= first)
    return "the daemons did not stamp the batch";
  state.SetIterationTime(static_cast<double>(last - first) / 1e6);
  return "";
}

// Every iteration: begin() notes where the receiver stands (an error
// message, "" when it could), then one batch.  Stops at the first error.
template <typename Begin, typename Start, typename Poll, typename Stamps>
void run_batches(benchmark::State& state, Begin begin, Start start, Poll poll, Stamps stamps) {
  double to_last_ms = 0;
  for (auto _ : state) {
    std::string error = begin();
    if (error.empty()) error = measure_batch(state, &to_last_ms, start, poll, stamps);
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
  stream_figures before, now;
  long long sent_at = 0;
  run_batches(
      state,
      [&]() -> std::string {
        before = received_from_sender();
        return before.ok ? "" : "node 3's driver does not answer";
      },
      [&] {
        const std::string reply = driver(kSender, command);
        const size_t at = reply.find(" at=");
        sent_at = at == std::string::npos ? 0 : std::strtoll(reply.c_str() + at + 4, nullptr, 10);
        return !reply.empty();
      },
      [&](long* seen) {
        now = received_from_sender();
        if (now.out_of_order != before.out_of_order) return false;
        *seen = now.containers - before.containers;
        return true;
      },
      [&](long long* first, long long* last) {
        *first = sent_at;
        *last = now.last_at;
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
  const std::string received = "recv " + std::to_string(kSender) + " ";
  const std::string sending = "sending " + std::to_string(kReceiver) + " ";
  long before = 0, batches_before = 0;
  run_batches(
      state,
      [&]() -> std::string {
        if (!g_probe_log.look(received, &g_probe_received, &g_probe_last_at))
          return "a message arrived out of order";
        g_probe_sender_log.look(sending, &g_probe_batches, &g_probe_sent_at);
        before = g_probe_received;
        batches_before = g_probe_batches;
        return "";
      },
      [&] {
        std::ofstream out(commands, std::ios::app);
        out << command;
        out.flush();
        return static_cast<bool>(out);
      },
      [&](long* seen) {
        const bool in_order = g_probe_log.look(received, &g_probe_received, &g_probe_last_at);
        *seen = g_probe_received - before;
        return in_order;
      },
      [&](long long* first, long long* last) {
        g_probe_sender_log.look(sending, &g_probe_batches, &g_probe_sent_at);
        *first = g_probe_sent_at;
        *last = g_probe_last_at;
        return g_probe_batches == batches_before + 1;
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
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({kRatios[0], kRatios[1]});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A sanitized build's reports from the nodes, before the clusters
  // take their directories away.
  for (const auto* c : {g_pbs.get(), g_rm.get()})
    if (c && !c->sanitizer_reports().empty())
      std::fprintf(stderr, "sanitizer reports of the nodes:\n%s", c->sanitizer_reports().c_str());
  g_pbs.reset();
  g_rm.reset();
  const int status = reporter.finish();
  return status;
}
