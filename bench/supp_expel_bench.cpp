// An expel's round trip on two real daemons, with a deactivate script that
// exits at once, beside the same client's two-phase provider message and
// the CPG reference's agreed-order message, all in the same run.
//
// Ours: a two-node harness cluster of qdgsd on 127.0.0.N.  A raw-frame
// client on node 1 (this process) is the provider of group "bx" (one-phase
// membership), and a gvkwatch client on node 2 stays in it and approves
// every phase.  Each round of SuppExpel another gvkwatch client on node 2
// that names a deactivate script exiting 0 joins as a fresh instance.
//   SuppExpel: the raw client expels it, two-phase with deactivate phase
//     1, and approves its phase (so does the member): the time from the
//     expel request's send to its approved expel notice (meanwhile node 2's
//     daemon ran the script, watched its end and voted for the expelled
//     provider).
//   SuppTwoPhaseMessage: the same client's two-phase provider message of
//     100 bytes, approved by both members: the vote round without the
//     script.
// CPG: cpg_group.h (two corosync instances in network namespaces of their
//   own): CpgMessage: one agreed-order multicast of 100 bytes at a time
//   from member 1 (each after its own delivery of the one before), per
//   message, to the last delivery on both.
// Ratios, reported without target: expel over two-phase message (what the
// script's run adds) and expel over the CPG message.  Without root,
// corosync or libcpg-dev (at build time) the CPG side is not measured and
// says why.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "supp_client.h"

namespace {

using supp_client::client;
using supp_client::u32;

constexpr int kWaitMs = 120000;
constexpr int kCpgMessages = 30;
constexpr const char* kGroup = "bx";
constexpr uint16_t kOurInstance = 1;
constexpr uint32_t kOurToken = 1;
constexpr uint32_t kNPhase = 3;
constexpr uint32_t kApproved = 4;
constexpr uint32_t kExpelRequest = 4;
constexpr uint32_t kMessageRequest = 6;

std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::unique_ptr<client> g_ours;
std::string g_token_field;  // the group token of the last notice (8 bytes)
std::string g_script;
cpg_group g_cpg;
bool g_cpg_up = false;
int g_round = 0;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t Word(const std::string& b, size_t at) {
  if (at + 4 > b.size()) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The group token of a notice whose token field comes first (mask bit 1).
bool KeepToken(const supp_client::notice& n) {
  if (!(Word(n.body, 20) & 0x1) || n.body.size() < 40) return false;
  g_token_field = n.body.substr(32, 8);
  return true;
}

std::string Header(uint32_t phases) {
  return supp_client::proposal_header(kOurToken, static_cast<uint16_t>(Word(g_token_field, 0)),
                                      Word(g_token_field, 4), kOurInstance, 1, phases, 0);
}

// Approves each n-phase notice until the approved notice of request comes;
// false when it did not within kWaitMs.
bool ApproveUntilDone(uint32_t request) {
  const long long end = NowNs() + kWaitMs * 1000000LL;
  while (NowNs() < end) {
    supp_client::notice n;
    if (g_ours->read(&n, 1000) != client::read_result::notice) continue;
    if (n.type == kNPhase) {
      KeepToken(n);
      const std::string vote = supp_client::vote_body(
          kOurToken, static_cast<uint16_t>(Word(g_token_field, 0)), Word(g_token_field, 4), 1, 0);
      if (!g_ours->send(supp_client::kVote, vote)) return false;
    } else if (n.type == kApproved) {
      KeepToken(n);
      if (Word(n.body, 8) == request) return true;
    }
  }
  return false;
}

bool StartOurs() {
  gsd_cluster::options o;
  o.nodes = 2;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  if (!g_cluster->wait_log(1, "qdgsd.log", "and become NS!", kWaitMs) ||
      !g_cluster->wait_log(2, "qdgsd.log", "We have entered the kCertain state!", kWaitMs))
    return false;
  g_script = bench_daemons_dir() + "/deact.sh";
  std::ofstream(g_script) << "#!/bin/sh\nexit 0\n";
  chmod(g_script.c_str(), 0755);
  g_cluster->as_node(1, [] { g_ours = std::make_unique<client>(); });
  supp_client::init_request init;
  init.pid = static_cast<uint32_t>(getpid());
  init.directory = "/";
  std::string join = supp_client::join_body(kOurToken, kGroup, kOurInstance);
  join.replace(12, 2, supp_client::u16(1));  // one-phase membership
  supp_client::notice n;
  if (!g_ours->ok() || !g_ours->send(supp_client::kInit, supp_client::init_body(init)) ||
      !g_ours->send(supp_client::kJoin, join) || !g_ours->read_type(kApproved, &n, kWaitMs) ||
      !KeepToken(n)) {
    std::fprintf(stderr, "node 1's raw client did not join %s\n", kGroup);
    return false;
  }
  // A member on node 2 for the whole run, which approves every phase: the
  // group spans both daemons in every benchmark.
  if (g_cluster->start_client(2, qdtest::bin("gvkwatch"),
                              {"-j", kGroup, "-i", "99", "-p", "1", "-n", "1000000", "-t", "600"},
                              bench_daemons_dir() + "/member.out") <= 0 ||
      !ApproveUntilDone(1)) {
    std::fprintf(stderr, "node 2's member did not join %s\n", kGroup);
    return false;
  }
  return true;
}

void SuppExpel(benchmark::State& state) {
  if (!g_ours) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    // A fresh client to expel, each round.
    const uint16_t instance = static_cast<uint16_t>(100 + ++g_round);
    const std::string out = bench_daemons_dir() + "/victim" + std::to_string(g_round) + ".out";
    const pid_t pid = g_cluster->start_client(2, qdtest::bin("gvkwatch"),
                                              {"-j", kGroup, "-i", std::to_string(instance), "-p",
                                               "1", "-D", g_script, "-n", "100", "-t", "120"},
                                              out);
    if (pid <= 0 || !ApproveUntilDone(1)) {
      state.SkipWithError("the client to expel did not join");
      return;
    }
    const std::string body =
        Header(2) + u32(1) + u32(1) + supp_client::u16(instance) + supp_client::u16(2) + u32(0);
    const long long sent = NowNs();
    if (!g_ours->send(supp_client::kExpel, body) || !ApproveUntilDone(kExpelRequest)) {
      state.SkipWithError("the expel was not approved");
      return;
    }
    state.SetIterationTime(static_cast<double>(NowNs() - sent) / 1e9);
    kill(pid, SIGKILL);
    qdtest::wait_child(pid, kWaitMs);
  }
}
BENCHMARK(SuppExpel)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void SuppTwoPhaseMessage(benchmark::State& state) {
  if (!g_ours) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  const std::string text(100, 'm');
  for (auto _ : state) {
    const std::string body = Header(2) + u32(static_cast<uint32_t>(text.size())) + text;
    const long long sent = NowNs();
    if (!g_ours->send(supp_client::kProviderMessage, body) || !ApproveUntilDone(kMessageRequest)) {
      state.SkipWithError("the provider message was not approved");
      return;
    }
    state.SetIterationTime(static_cast<double>(NowNs() - sent) / 1e9);
  }
}
BENCHMARK(SuppTwoPhaseMessage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void CpgMessage(benchmark::State& state) {
  if (!g_cpg_up) {
    bench_baseline_missing(state, "no CPG reference");
    return;
  }
  for (auto _ : state) {
    long long first = 0, last = 0;
    cpg_delivery got[3];
    if (!g_cpg.run_burst(100, kCpgMessages, 1, &first, got)) {
      state.SkipWithError("a CPG run was not delivered within 120 s");
      return;
    }
    for (int k = 1; k <= 2; ++k) last = std::max(last, got[k].last_ns);
    state.SetIterationTime(static_cast<double>(last - first) / 1e9 / kCpgMessages);
  }
}
BENCHMARK(CpgMessage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("supp_expel_bench", &argc, argv)) return 1;
  if (!StartOurs()) std::fprintf(stderr, "our side is not measured\n");
  std::string scratch;
  g_cpg_up = start_cpg_reference(g_cpg, 2, "supp_expel_bench", &scratch);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({{"expel round trip / two-phase message", "SuppExpel/iterations:10/manual_time",
                     "SuppTwoPhaseMessage/iterations:10/manual_time", "none", false},
                    {"expel round trip / cpg message", "SuppExpel/iterations:10/manual_time",
                     "CpgMessage/iterations:10/manual_time", "none", false}});
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_cpg.stop();
  g_ours.reset();
  g_cluster.reset();
  bench_remove_scratch(scratch);
  return status;
}
