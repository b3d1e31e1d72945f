// Joins to a process group on one daemon, against Corosync CPG's joins on
// one corosync in the same run.
//
// Ours: a one-node harness cluster whose daemon is qdgsd (log level errors
// only).  The group of each iteration has a fresh name: a client that left
// its group would go through the failure protocol, so the clients stay
// providers of the groups they joined until the daemon ends.
//   GvkJoinLatency: this process is one client of the client library
//     (gvk_init once); an iteration is gvk_join of a one-phase group that
//     does not exist yet, to its approved notification in gvk_dispatch.
//   SuppJoins90/batched, /unbatched: 90 raw clients (supp_client.h, a
//     thread each, connected and introduced before) send their one-phase
//     joins of one new group at once; the time from the first send to the
//     last client's approved notification that lists all 90 providers.
//     Batched: the joins ask the group to batch them.
// CPG: a corosync in a network namespace of its own (its one address
// 127.0.0.1 on the namespace's link) with 90 CPG clients on it, each a
// process of its own with one handle (cpg_join_member):
//   CpgJoinLatency: cpg_join of one client to a new group, to that
//     client's configuration change;
//   CpgJoins90: 90 clients call cpg_join of one new group at once, from
//     the first call to the last client's 90-member configuration change.
//     The clients' handles are made again (not timed) after each
//     iteration, as a handle joins one group.
// Each on two corosync instances: rt:0 in the normal scheduling class, as
// qdgsd runs, and rt:1 with corosync's default round-robin realtime
// priority, which lets it run ahead of every other process on a loaded
// machine.
//
// Ratios against rt:0: the latency ours over CPG's, target at most 1.0;
// joins per second ours over CPG's (CPG's time over ours), batched and
// unbatched, target at least 1.0.  The same against rt:1 without target.
// Without root, corosync or cpg_join_member (libcpg-dev at build time) the
// CPG side is not measured and says why.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "gvk.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "supp_client.h"

namespace {

constexpr int kClients = 90;
constexpr int kWaitMs = 120000;
constexpr uint32_t kApproved = 4;
constexpr uint32_t kCurrentProviders = 0x10;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A fresh group name for each iteration of every benchmark.
std::string NextGroup(const char* prefix) {
  static int serial = 0;
  return std::string(prefix) + std::to_string(++serial);
}

// ---- ours: the daemon and its clients ----------------------------------------

std::unique_ptr<gsd_cluster::cluster> g_cluster;
bool g_gvk = false;  // gvk_init succeeded
std::vector<std::unique_ptr<supp_client::client>> g_raw;

// What the client library's callbacks saw last.
int32_t g_approved_token = -1;
int32_t g_error_code = 0;

void OnApproved(const gvk_approved_notification_t* n) { g_approved_token = n->gs_provider_token; }
void OnError(const gvk_delayed_error_notification_t* n) {
  g_error_code = n->gs_delayed_return_code ? n->gs_delayed_return_code : -1;
}
void OnNPhase(const gvk_n_phase_notification_t*) {}
void OnRejected(const gvk_rejected_notification_t*) {}
void OnAnnouncement(const gvk_announcement_notification_t*) {}

// gvk_join of group one-phase; false with *why set when no approved
// notification of the new token came.
bool GvkJoin(const std::string& group, std::string* why) {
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
                           const_cast<char*>(group.c_str()),
                           nullptr};
  gvk_join_request_t j{
      &a, 1, const_cast<char*>("bench"), OnNPhase, OnApproved, OnRejected, OnAnnouncement, nullptr};
  int32_t token = -1;
  g_approved_token = -1;
  g_error_code = 0;
  if (const int rc = gvk_join(&token, &j); rc != 0) {
    *why = "gvk_join rc=" + std::to_string(rc);
    return false;
  }
  const long long end = NowNs() + kWaitMs * 1000000LL;
  while (g_approved_token != token) {
    if (g_error_code != 0) {
      *why = "delayed error " + std::to_string(g_error_code);
      return false;
    }
    const int rc = gvk_dispatch_timed(1000);
    if ((rc != 0 && rc != GVK_TIMED_OUT) || NowNs() > end) {
      *why = "no approved notification (dispatch rc=" + std::to_string(rc) + ")";
      return false;
    }
  }
  return true;
}

uint32_t Word(const std::string& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The count of current providers in a protocol notice (its type word again,
// six words, then each field of the mask as id, length and data); -1 when
// the notice carries none.
long CurrentProviders(const supp_client::notice& n) {
  const std::string& b = n.body;
  if (b.size() < 28) return -1;
  const uint32_t mask = Word(b, 20);
  size_t at = 28;
  for (uint32_t bit = 1; bit <= kCurrentProviders; bit <<= 1) {
    if (!(mask & bit)) continue;
    if (at + 4 > b.size()) return -1;
    const size_t length =
        static_cast<unsigned char>(b[at + 2]) | static_cast<unsigned char>(b[at + 3]) << 8;
    if (bit == kCurrentProviders) return length >= 4 ? static_cast<long>(Word(b, at + 4)) : -1;
    at += 4 + length;
  }
  return -1;
}

// A one-phase join of group by provider token with instance, batched or not.
std::string JoinBody(uint32_t token, const std::string& group, uint16_t instance, bool batch) {
  std::string body = supp_client::join_body(token, group, instance);
  body.replace(10, 2, supp_client::u16(batch ? GVK_BATCH_JOINS : GVK_NO_BATCHING));
  body.replace(12, 2, supp_client::u16(GVK_ONE_PHASE));
  return body;
}

// Every raw client joins group at once; the seconds from the first send to
// the last client's notice of all kClients providers, or -1.
double JoinRun(const std::string& group, uint32_t token, bool batch) {
  std::atomic<int> ready{0}, done{0};
  std::atomic<bool> go{false};
  std::vector<long long> finished(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      supp_client::client& c = *g_raw[i];
      const std::string body = JoinBody(token, group, static_cast<uint16_t>(i + 1), batch);
      ++ready;
      while (!go) std::this_thread::yield();
      if (!c.send(supp_client::kJoin, body)) return;
      const long long end = NowNs() + kWaitMs * 1000000LL;
      for (supp_client::notice n; NowNs() < end;) {
        const int left = static_cast<int>((end - NowNs()) / 1000000);
        if (!c.read_type(kApproved, &n, std::max(left, 1))) return;
        if (Word(n.body, 4) == token && CurrentProviders(n) == kClients) {
          finished[i] = NowNs();
          ++done;
          return;
        }
      }
    });
  while (ready < kClients) std::this_thread::yield();
  const long long first = NowNs();
  go = true;
  for (auto& t : threads) t.join();
  if (done != kClients) return -1;
  return static_cast<double>(*std::max_element(finished.begin(), finished.end()) - first) / 1e9;
}

bool StartOurs() {
  g_cluster = bench_one_daemon();
  if (!g_cluster) return false;
  bool ok = true;
  g_cluster->as_node(1, [&] {
    gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
    int32_t descriptor = 0;
    g_gvk = gvk_init(&descriptor, 0, &r, nullptr, nullptr, OnError, nullptr) == 0;
    for (int i = 0; i < kClients && ok; ++i) {
      auto c = std::make_unique<supp_client::client>();
      supp_client::init_request init;
      init.pid = static_cast<uint32_t>(getpid());
      init.directory = "/";
      ok = c->ok() && c->send(supp_client::kInit, supp_client::init_body(init));
      g_raw.push_back(std::move(c));
    }
  });
  if (!g_gvk) std::fprintf(stderr, "gvk_init failed\n");
  if (!ok) {
    std::fprintf(stderr, "the daemon's endpoint took no %d clients\n", kClients);
    g_raw.clear();
  }
  // Wait until the daemon serves joins (its domain is formed): the first
  // join of a warm-up group succeeds.
  std::string why;
  const long long end = NowNs() + 240000LL * 1000000LL;
  while (g_gvk && !GvkJoin(NextGroup("warm"), &why)) {
    if (NowNs() > end) {
      std::fprintf(stderr, "the daemon served no join: %s\n", why.c_str());
      g_gvk = false;
    }
    usleep(500000);
  }
  return g_gvk || !g_raw.empty();
}

// ---- CPG: one corosync and a process of handles ---------------------------

class cpg_handles {
 public:
  ~cpg_handles() { stop(); }

  bool start(const std::string& dir, bool realtime, std::string* error) {
    dir_ = dir;
    if (!net_.start_loopback({"127.0.0.1"}, error)) return false;
    if (!write_corosync_config(net_, cpg_group::kGroup, dir_, realtime))
      return fail(error, "no config");
    corosync_ = net_.spawn(1, {cpg_group::kCorosync, "-f", "-c", dir_ + "/corosync.conf"},
                           dir_ + "/corosync.out", true);
    if (corosync_ <= 0) return fail(error, "corosync did not start");
    member_ = std::make_unique<qdtest::line_child>(netns_cluster::exec_program(),
                                                   net_.exec_args(1, {program()}));
    if (!member_->started()) return fail(error, "cpg_join_member did not start");
    net_.adopt(member_->pid());
    std::string line;
    if (!ask("open " + std::to_string(kClients), "opened", &line))
      return fail(error, "the handles did not open: " + line + " (see " + dir_ + ")");
    return true;
  }

  void stop() {
    if (member_) member_->send("quit");
    net_.stop();
    member_.reset();
  }

  // The first k handles join a new group; its seconds, or -1.  The handles
  // are made again afterwards.
  double join(int k) {
    std::string line;
    const unsigned run = ++run_;
    if (!ask("join " + std::to_string(run) + " " + NextGroup("cpg") + " " + std::to_string(k),
             "joined", &line)) {
      std::fprintf(stderr, "cpg_join_member: %s\n", line.c_str());
      return -1;
    }
    unsigned r = 0;
    long long first = 0, last = 0;
    if (std::sscanf(line.c_str(), "joined %u %lld %lld", &r, &first, &last) != 3 || r != run)
      return -1;
    if (!ask("reset", "opened", &line)) return -1;
    return static_cast<double>(last - first) / 1e9;
  }

  static std::string program() { return bench_program_dir() + "/helpers/cpg_join_member"; }

  static std::string unavailable() { return cpg_group::unavailable(program()); }

 private:
  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }
  // Sends command; true when the answer starts with expected (*line: the
  // answer, or what came instead).
  bool ask(const std::string& command, const std::string& expected, std::string* line) {
    line->clear();
    if (!member_ || !member_->send(command)) return false;
    if (member_->next_line(*line, kWaitMs) != qdtest::line_child::got_line) return false;
    return line->rfind(expected, 0) == 0;
  }

  std::string dir_;
  netns_cluster net_;
  pid_t corosync_ = -1;
  std::unique_ptr<qdtest::line_child> member_;
  unsigned run_ = 0;
};

// By state.range(0): 0 normal scheduling, 1 realtime.
std::unique_ptr<cpg_handles> g_cpg[2];

// ---- the benchmarks ----------------------------------------------------------

void GvkJoinLatency(benchmark::State& state) {
  if (!g_gvk) {
    state.SkipWithError("no client of the daemon");
    return;
  }
  for (auto _ : state) {
    const std::string group = NextGroup("lat");
    std::string why;
    const long long start = NowNs();
    if (!GvkJoin(group, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(NowNs() - start) / 1e9);
  }
}
BENCHMARK(GvkJoinLatency)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

void CpgJoinLatency(benchmark::State& state) {
  cpg_handles* cpg = g_cpg[state.range(0)].get();
  if (!cpg) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  for (auto _ : state) {
    const double seconds = cpg->join(1);
    if (seconds <= 0) {
      state.SkipWithError("a CPG join did not complete");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(CpgJoinLatency)
    ->ArgName("rt")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void SuppJoins90(benchmark::State& state) {
  if (g_raw.size() != kClients) {
    state.SkipWithError("no clients");
    return;
  }
  const bool batch = state.range(0) != 0;
  static uint32_t token = 0;
  for (auto _ : state) {
    const double seconds = JoinRun(NextGroup(batch ? "batch" : "single"), ++token, batch);
    if (seconds <= 0) {
      state.SkipWithError("a client's join was not approved with every provider");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(SuppJoins90)
    ->ArgName("batched")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void CpgJoins90(benchmark::State& state) {
  cpg_handles* cpg = g_cpg[state.range(0)].get();
  if (!cpg) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  for (auto _ : state) {
    const double seconds = cpg->join(kClients);
    if (seconds <= 0) {
      state.SkipWithError("the CPG joins did not complete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(CpgJoins90)
    ->ArgName("rt")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const bench_ratio kRatios[] = {
    {"gvk_join latency/cpg_join, one daemon", "GvkJoinLatency/iterations:40/manual_time",
     "CpgJoinLatency/rt:0/iterations:40/manual_time", "<= 1.0", false},
    {"joins/s of 90 clients, batched/cpg", "SuppJoins90/batched:1/iterations:5/manual_time",
     "CpgJoins90/rt:0/iterations:5/manual_time", ">= 1.0", true},
    {"joins/s of 90 clients, unbatched/cpg", "SuppJoins90/batched:0/iterations:5/manual_time",
     "CpgJoins90/rt:0/iterations:5/manual_time", ">= 1.0", true},
    {"gvk_join latency/cpg_join of realtime corosync", "GvkJoinLatency/iterations:40/manual_time",
     "CpgJoinLatency/rt:1/iterations:40/manual_time", "none", false},
    {"joins/s of 90 clients, batched/cpg of realtime corosync",
     "SuppJoins90/batched:1/iterations:5/manual_time", "CpgJoins90/rt:1/iterations:5/manual_time",
     "none", true},
    {"joins/s of 90 clients, unbatched/cpg of realtime corosync",
     "SuppJoins90/batched:0/iterations:5/manual_time", "CpgJoins90/rt:1/iterations:5/manual_time",
     "none", true},
};

}  // namespace

int main(int argc, char** argv) {
  static bench_node node("supp_join_bench");
  if (!node.ok()) return 1;
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (!StartOurs()) std::fprintf(stderr, "our side is not measured\n");
  std::string scratch[2];
  if (std::string why = cpg_handles::unavailable(); !why.empty()) {
    std::printf("CPG reference skipped: %s\n", why.c_str());
  } else {
    for (int rt = 0; rt < 2; ++rt) {
      scratch[rt] = bench_scratch_dir("supp_join_bench_cpg");
      g_cpg[rt] = std::make_unique<cpg_handles>();
      std::string error;
      if (scratch[rt].empty() || !g_cpg[rt]->start(scratch[rt], rt == 1, &error)) {
        std::printf("CPG reference (rt:%d) skipped: set-up failed: %s\n", rt, error.c_str());
        g_cpg[rt].reset();
      }
    }
  }
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({kRatios[0], kRatios[1], kRatios[2], kRatios[3], kRatios[4], kRatios[5]});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_cluster && !g_cluster->sanitizer_reports().empty())
    std::fprintf(stderr, "sanitizer reports of the node:\n%s",
                 g_cluster->sanitizer_reports().c_str());
  for (auto& cpg : g_cpg) cpg.reset();
  // The clients' sessions end after the daemon (a leaving client would go
  // through the failure protocol).
  g_cluster.reset();
  g_raw.clear();
  if (g_gvk) gvk_quit();
  const int status = reporter.finish();
  std::error_code ec;
  for (const std::string& dir : scratch)
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  return status;
}
