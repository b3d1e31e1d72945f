// The reference of group communication: Corosync's CPG among three members,
// each a corosync 3 instance in a network namespace of its own with one
// member process of ours (cpg_bench_member) on it, the namespaces joined by
// veth pairs to a bridge in a fourth (netns_cluster.h).  Later benchmarks of
// the group services daemon measure their figures in the same way and put
// them beside these.
//
// CpgThroughput/SIZE: member 1 multicasts a burst of agreed-order messages
// of SIZE bytes; the time from its first send to the last delivery at any
// of the three members.  Figure: messages per second.
// CpgLatency/SIZE: member 1 sends one message at a time (each after its own
// delivery of the one before); the other two members' median send-to-
// delivery time.  Figure: microseconds.
// CpgKillToConfchg: kill -9 of member 3's corosync to the configuration
// change that both survivors' members get.  Figure: milliseconds, printed
// with corosync's token timeout (runtime.config.totem.token).  Member 3
// then starts again and rejoins, outside the measured time.
//
// Each figure is printed in the form of bench_ratio.h with target "none"
// (median and spread over the repetitions).  Without root, corosync or the
// member program (libcpg-dev missing at build time) the program says why
// and prints every figure as not measured.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "netns_cluster.h"
#include "qdtest.h"

namespace {

constexpr int kMembers = 3;
constexpr const char* kCorosync = "/usr/sbin/corosync";
constexpr const char* kCmapctl = "/usr/sbin/corosync-cmapctl";
constexpr const char* kGroup = "qdbench";

std::string g_dir;      // scratch: one directory per member
std::string g_program;  // cpg_bench_member
netns_cluster g_net;
pid_t g_corosync[kMembers + 1];
std::unique_ptr<qdtest::line_child> g_member[kMembers + 1];
std::vector<std::string> g_lines[kMembers + 1];  // lines read, not yet taken
unsigned g_run = 0;
long g_token_ms = -1;

// Figures per repetition, by the name of their line.
std::map<std::string, std::vector<double>> g_figures;
std::vector<std::string> g_order;

void add_figure(const std::string& name, double value) {
  if (g_figures.find(name) == g_figures.end()) g_order.push_back(name);
  g_figures[name].push_back(value);
}

std::string member_dir(int k) { return g_dir + "/member" + std::to_string(k); }

bool write_config(int k) {
  std::ostringstream c;
  c << "totem {\n  version: 2\n  cluster_name: " << kGroup
    << "\n  crypto_cipher: none\n  crypto_hash: none\n}\n"
    << "logging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n  logfile: "
    << member_dir(k) << "/corosync.log\n  timestamp: on\n}\n"
    << "system {\n  state_dir: " << member_dir(k) << "\n}\n"
    << "nodelist {\n";
  for (int n = 1; n <= kMembers; ++n)
    c << "  node {\n    nodeid: " << n << "\n    ring0_addr: " << g_net.address(n) << "\n  }\n";
  c << "}\n";
  return qdtest::write_file(member_dir(k) + "/corosync.conf", c.str());
}

bool start_corosync(int k) {
  g_corosync[k] = g_net.spawn(k, {kCorosync, "-f", "-c", member_dir(k) + "/corosync.conf"},
                              member_dir(k) + "/corosync.out", true);
  return g_corosync[k] > 0;
}

bool start_member(int k) {
  g_lines[k].clear();
  g_member[k] = std::make_unique<qdtest::line_child>(
      netns_cluster::exec_program(),
      g_net.exec_args(k, {g_program, kGroup, std::to_string(kMembers)}));
  if (!g_member[k]->started()) return false;
  g_net.adopt(g_member[k]->pid());
  return true;
}

// The first line of member k that starts with prefix and satisfies ok,
// reading for at most timeout_ms; other lines stay for later waits.
bool wait_line(int k, const std::string& prefix, int timeout_ms, std::string* out,
               bool (*ok)(const std::string&) = nullptr) {
  const long long end = netns_monotonic_ns() + timeout_ms * 1000000LL;
  for (;;) {
    auto& lines = g_lines[k];
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if (it->compare(0, prefix.size(), prefix) == 0 && (!ok || ok(*it))) {
        *out = *it;
        lines.erase(it);
        return true;
      }
    const long long left = (end - netns_monotonic_ns()) / 1000000;
    if (left <= 0 || !g_member[k]) return false;
    std::string line;
    if (g_member[k]->next_line(line, static_cast<int>(left)) != qdtest::line_child::got_line)
      return false;
    lines.push_back(line);
  }
}

// The count of members in a "confchg T MEMBERS LEFT JOINED" line.
int confchg_members(const std::string& line) {
  long long t = 0;
  int members = 0;
  return std::sscanf(line.c_str(), "confchg %lld %d", &t, &members) == 2 ? members : -1;
}

bool has_all(const std::string& line) { return confchg_members(line) == kMembers; }
bool lost_one(const std::string& line) { return confchg_members(line) == kMembers - 1; }

long long confchg_time(const std::string& line) {
  long long t = 0;
  return std::sscanf(line.c_str(), "confchg %lld", &t) == 1 ? t : -1;
}

// Members 1 to kMembers all in the group.
bool all_ready(int timeout_ms) {
  std::string line;
  for (int k = 1; k <= kMembers; ++k)
    if (!wait_line(k, "ready", timeout_ms, &line)) return false;
  return true;
}

std::string read_token_timeout() {
  const std::string out = g_dir + "/token.txt";
  std::vector<std::string> args =
      g_net.exec_args(1, {kCmapctl, "-g", "runtime.config.totem.token"});
  if (qdtest::run_to_file(netns_cluster::exec_program(), "ip", args, out, {}, 20000) != 0)
    return "";
  std::string text = qdtest::read_file(out);
  const size_t eq = text.rfind("= ");
  if (eq == std::string::npos) return "";
  g_token_ms = std::atol(text.c_str() + eq + 2);
  return text.substr(0, text.find('\n'));
}

struct delivery {
  long long last_ns = 0, p50 = 0, p99 = 0, max = 0, count = 0;
};

bool run_burst(int size, int count, int window, long long* first, delivery* got);

// One run of the benchmark's size (its argument) from member 1: the
// sender's first send time and every member's delivery; false (the
// benchmark skipped) on a timeout.
bool measured_run(benchmark::State& state, int count, int window, long long* first, delivery* got) {
  if (run_burst(static_cast<int>(state.range(0)), count, window, first, got)) return true;
  state.SkipWithError("a run was not delivered within 120 s");
  return false;
}

// One run of count messages of size bytes from member 1 with window.
bool run_burst(int size, int count, int window, long long* first, delivery* got) {
  const unsigned run = ++g_run;
  *first = 0;
  for (int k = 1; k <= kMembers; ++k) g_lines[k].clear();
  if (!g_member[1]->send("send " + std::to_string(run) + " " + std::to_string(size) + " " +
                         std::to_string(count) + " " + std::to_string(window)))
    return false;
  std::string line;
  if (!wait_line(1, "sent", 120000, &line)) return false;
  unsigned r = 0;
  long long last = 0;
  if (std::sscanf(line.c_str(), "sent %u %lld %lld", &r, first, &last) != 3 || r != run)
    return false;
  for (int k = 1; k <= kMembers; ++k) {
    if (!wait_line(k, "delivered " + std::to_string(run) + " ", 120000, &line)) return false;
    unsigned from = 0;
    delivery& d = got[k];
    if (std::sscanf(line.c_str(), "delivered %u %u %lld %lld %lld %lld %lld", &r, &from, &d.count,
                    &d.last_ns, &d.p50, &d.p99, &d.max) != 7 ||
        d.count != count)
      return false;
  }
  return true;
}

// Both message sizes, one run per repetition, the time of the run itself.
void one_burst_per_size(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1024)->Iterations(1)->UseManualTime();
}

std::string size_label(int size) { return std::to_string(size) + " B"; }

void CpgThroughput(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int count = 20000;
  double rate = 0;
  for (auto _ : state) {
    long long first;
    delivery got[kMembers + 1];
    if (!measured_run(state, count, 0, &first, got)) break;
    long long last = 0;
    for (int k = 1; k <= kMembers; ++k) last = std::max(last, got[k].last_ns);
    const double seconds = static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(seconds);
    rate = count / seconds;
    add_figure("cpg agreed multicast " + size_label(size) + ", 3 members: messages/s", rate);
  }
  state.counters["msgs_per_s"] = rate;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(CpgThroughput)->Apply(one_burst_per_size)->Unit(benchmark::kMillisecond);

void CpgLatency(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int count = 2000;
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    long long first;
    delivery got[kMembers + 1];
    if (!measured_run(state, count, 1, &first, got)) break;
    p50 = p99 = 0;
    for (int k = 2; k <= kMembers; ++k) {
      p50 += static_cast<double>(got[k].p50) / 1e3 / (kMembers - 1);
      p99 = std::max(p99, static_cast<double>(got[k].p99) / 1e3);
    }
    state.SetIterationTime(static_cast<double>(got[1].last_ns - first) / 1e9 / count);
    add_figure("cpg delivery latency " + size_label(size) + ", 3 members: p50 us", p50);
    add_figure("cpg delivery latency " + size_label(size) + ", 3 members: p99 us", p99);
  }
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}
BENCHMARK(CpgLatency)->Apply(one_burst_per_size)->Unit(benchmark::kMicrosecond);

void CpgKillToConfchg(benchmark::State& state) {
  double ms = 0;
  for (auto _ : state) {
    for (int k = 1; k <= kMembers; ++k) g_lines[k].clear();
    const long long killed = g_net.kill9(g_corosync[kMembers]);
    long long seen = 0;
    std::string line;
    for (int k = 1; k < kMembers; ++k) {
      if (!wait_line(k, "confchg", 60000, &line, lost_one)) {
        state.SkipWithError("no configuration change on a survivor");
        return;
      }
      seen = std::max(seen, confchg_time(line));
    }
    ms = static_cast<double>(seen - killed) / 1e6;
    state.SetIterationTime(ms / 1e3);
    add_figure("cpg kill -9 to survivors' confchg: ms", ms);
    // The third member comes back for the next repetition (not timed).
    g_net.kill9(g_member[kMembers]->pid());
    g_member[kMembers].reset();
    if (!start_corosync(kMembers) || !start_member(kMembers) ||
        !wait_line(kMembers, "ready", 60000, &line)) {
      state.SkipWithError("member 3 did not rejoin");
      return;
    }
    for (int k = 1; k < kMembers; ++k)
      if (!wait_line(k, "confchg", 60000, &line, has_all)) {
        state.SkipWithError("member 3 did not rejoin");
        return;
      }
  }
  state.counters["ms"] = ms;
  state.counters["token_ms"] = static_cast<double>(g_token_ms);
}
BENCHMARK(CpgKillToConfchg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* const kFigureNames[] = {
    "cpg agreed multicast 100 B, 3 members: messages/s",
    "cpg agreed multicast 1024 B, 3 members: messages/s",
    "cpg delivery latency 100 B, 3 members: p50 us",
    "cpg delivery latency 100 B, 3 members: p99 us",
    "cpg delivery latency 1024 B, 3 members: p50 us",
    "cpg delivery latency 1024 B, 3 members: p99 us",
    "corosync token timeout (runtime.config.totem.token): ms",
    "cpg kill -9 to survivors' confchg: ms",
};

int skip(const std::string& why) {
  std::printf("cpg_bench: skipped: %s\n", why.c_str());
  for (const char* name : kFigureNames) print_ratio_line(name, -1, "none");
  return 0;
}

std::string own_directory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (std::string why = netns_cluster::unavailable(); !why.empty()) return skip(why);
  if (access(kCorosync, X_OK) != 0)
    return skip("corosync is not installed (apt-get install corosync libcpg-dev)");
  g_program = own_directory() + "/helpers/cpg_bench_member";
  if (access(g_program.c_str(), X_OK) != 0)
    return skip("no cpg_bench_member (libcpg-dev was missing when the benchmarks were built)");

  g_dir = bench_scratch_dir("cpg_bench");
  std::string error;
  if (g_dir.empty() || !g_net.start(kMembers, &error)) return skip("set-up failed: " + error);
  for (int k = 1; k <= kMembers; ++k) {
    std::error_code made;
    std::filesystem::create_directories(member_dir(k), made);
    if (!write_config(k) || !start_corosync(k)) return skip("corosync did not start");
  }
  for (int k = 1; k <= kMembers; ++k)
    if (!start_member(k)) return skip("a member did not start");
  if (!all_ready(60000)) {
    g_net.stop();
    return skip("the three members did not form the group (see " + g_dir + ")");
  }
  const std::string token = read_token_timeout();
  std::printf("corosync token timeout: %s\n", token.empty() ? "unknown" : token.c_str());
  std::fflush(stdout);
  add_figure("corosync token timeout (runtime.config.totem.token): ms",
             static_cast<double>(g_token_ms));

  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int k = 1; k <= kMembers; ++k)
    if (g_member[k]) g_member[k]->send("quit");
  g_net.stop();
  for (const std::string& name : g_order) ratio_reporter::report(name, g_figures[name], "none");
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
