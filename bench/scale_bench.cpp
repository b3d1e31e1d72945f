// How the group services' costs grow with the number of nodes, beside
// Corosync 3 at the same N in the same run.
//
// Ours (BM_ours/N): N hosts as `gscluster up N DIR --gs-only --hosts` lays them (each
// node a network namespace, host name and veth of its own on a bridge; qdqld,
// qdtsd and qdgsd under daemon control), detection 100 ms x 5 beats.  A
// repetition measures
//   - the start: "qdccmgr start" on every node at once (the nodes laid out
//     and in their namespaces before) to every daemon's ready report, which
//     qdgsd makes once it is in its domain (certain), checked by a status
//     query on the first and the last node;
//   - idle CPU per node over kIdleSeconds, every process in the node's
//     namespace (schedstat of each thread), and memory per node (Pss);
//   - a whole node killed (kill -9 of every process of the last node) to
//     every survivor's group services logging it down ("DOWN: n");
//   - its boot to its ready report and every survivor logging it up.
// Corosync (BM_corosync/N): one corosync 3 per namespace (addresses
// 127.0.2.k on the loopback plan, a bridge between), token 500 ms with no
// per-node growth (token_coefficient 0), so both sides detect a death after
// the same 500 ms; its start to every member's log holding the full
// membership, idle CPU and Pss per node, a kill -9 to every survivor's
// "Members left", and its return to every survivor's "Members joined".
//
// Each side prints its figures per N (median and spread of the
// repetitions), the growth of each (N over 3 nodes) and ours over
// Corosync's.  Root only (namespaces); Corosync's figures are not measured
// where it is not installed.  The N values are the benchmarks' arguments:
// --benchmark_filter='/(3|9|17)/' runs those alone.
// scripts/bench: timeout 3000
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "netns_cluster.h"
#include "qdtest.h"

namespace {

constexpr int kNodes[] = {3, 9, 17, 31, 64};
constexpr int kIdleSeconds = 10;
constexpr int kSettleMs = 3000;
constexpr int kWaitMs = 120000;
constexpr int kTokenMs = 500;  // ours: interval 100 ms x 5 missed beats
constexpr const char* kCorosync = "/usr/sbin/corosync";

bench_figures g_figures;
std::string g_scratch;

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// CPU time of every thread of the processes, in nanoseconds.
long long cpu_ns(const std::vector<pid_t>& pids) {
  long long total = 0;
  for (pid_t p : pids) {
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(t.path() / "schedstat");
      long long ns = 0;
      if (in >> ns) total += ns;
    }
  }
  return total;
}

// Proportional set size of the processes, in kB.
long long pss_kb(const std::vector<pid_t>& pids) {
  long long total = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::stoll(line.substr(4));
  }
  return total;
}

// Every process in the members' namespaces (the bridge's left out).
std::vector<pid_t> member_processes(const netns_cluster& net) {
  const auto inodes = net.namespace_inodes();
  std::vector<pid_t> out;
  for (size_t i = 1; i < inodes.size(); ++i) {
    const auto in = netns_cluster::processes_in(inodes[i]);
    out.insert(out.end(), in.begin(), in.end());
  }
  return out;
}

// Idle CPU per node in s a minute and memory per node in MB.
void idle_figures(const netns_cluster& net, int nodes, const std::string& side) {
  const auto pids = member_processes(net);
  const long long before = cpu_ns(pids);
  sleep_ms(kIdleSeconds * 1000);
  const long long after = cpu_ns(pids);
  const std::string n = std::to_string(nodes);
  g_figures.add(side + " idle CPU per node at " + n + " nodes, s a minute",
                static_cast<double>(after - before) / 1e9 * 60.0 / kIdleSeconds / nodes);
  g_figures.add(side + " memory per node at " + n + " nodes, MB",
                static_cast<double>(pss_kb(pids)) / 1024.0 / nodes);
}

// Polls until done(n) holds for every n of nodes but skip (bounded); the
// milliseconds since t0, -1 when the wait ran out.
double wait_all(int nodes, int skip, steady::time_point t0, const std::function<bool(int)>& done) {
  std::vector<bool> seen(static_cast<size_t>(nodes) + 1, false);
  for (;;) {
    bool all = true;
    for (int n = 1; n <= nodes; ++n) {
      if (n == skip || seen[static_cast<size_t>(n)]) continue;
      seen[static_cast<size_t>(n)] = done(n);
      all = all && seen[static_cast<size_t>(n)];
    }
    if (all) return ms_since(t0);
    if (ms_since(t0) > kWaitMs) return -1;
    sleep_ms(5);
  }
}

// ---- ours ------------------------------------------------------------------

bool certain(const gsd_cluster::cluster& c, int n) {
  const std::string out = c.log_dir(n) + "/bench-query.out";
  unlink(out.c_str());
  const pid_t pid = c.start_client(n, qdtest::bin("gvkwatch"), {"-q", "1", "-t", "2"}, out);
  return pid > 0 && qdtest::wait_child(pid, 10000) == 0 &&
         qdtest::read_file(out).find("Domain Established by ") != std::string::npos;
}

void BM_ours(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::string n = std::to_string(nodes);
  for (auto _ : state) {
    gsd_cluster::options o;
    o.nodes = nodes;
    o.daemon = qdtest::bin("qdgsd");
    o.daemon_control = true;
    o.netns = o.hosts = true;
    o.start_timeout_ms = kWaitMs;
    o.directory = g_scratch + "/ours" + n;
    o.start_daemons = false;  // laid out and in their namespaces first, not timed
    gsd_cluster::cluster c(o);
    if (!c.up()) return state.SkipWithError(("the cluster was not laid out: " + c.error()).c_str());
    const auto t0 = steady::now();
    if (!c.start_all_nodes())
      return state.SkipWithError(("the cluster did not start: " + c.error()).c_str());
    const double start_ms = ms_since(t0);
    if (!certain(c, 1) || !certain(c, nodes))
      return state.SkipWithError("a node is not certain after its ready report");
    state.SetIterationTime(start_ms / 1000);
    g_figures.add("ours start to every node certain at " + n + " nodes, s", start_ms / 1000);
    sleep_ms(kSettleMs);
    idle_figures(*c.namespaces(), nodes, "ours");

    const int victim = nodes;
    const std::string down = "in main: DOWN: " + std::to_string(victim),
                      up = "in main: UP: " + std::to_string(victim);
    std::vector<int> ups(static_cast<size_t>(nodes) + 1);
    for (int s = 1; s < nodes; ++s) ups[static_cast<size_t>(s)] = c.count(s, "qdgsd.log", up);
    const auto t_kill = steady::now();
    if (!c.kill_node(victim)) return state.SkipWithError("the node was not killed");
    const double down_ms =
        wait_all(nodes, victim, t_kill, [&](int s) { return c.count(s, "qdgsd.log", down) > 0; });
    if (down_ms < 0) return state.SkipWithError("a survivor never saw the node die");
    g_figures.add("ours whole-node kill to every survivor's view at " + n + " nodes, ms", down_ms);
    const auto t_boot = steady::now();
    if (!c.restart_node(victim)) return state.SkipWithError("the node did not come back");
    const double back_ms = wait_all(nodes, victim, t_boot, [&](int s) {
      return c.count(s, "qdgsd.log", up) > ups[static_cast<size_t>(s)];
    });
    if (back_ms < 0) return state.SkipWithError("a survivor never saw the node back");
    g_figures.add("ours node boot to every survivor's view at " + n + " nodes, ms", back_ms);
    c.down();
  }
}

// ---- Corosync ----------------------------------------------------------------

std::string corosync_config(const netns_cluster& net, const std::string& dir) {
  std::ostringstream c;
  c << "totem {\n  version: 2\n  cluster_name: qdscale\n  crypto_cipher: none\n"
    << "  crypto_hash: none\n  token: " << kTokenMs << "\n  token_coefficient: 0\n}\n"
    << "logging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n  logfile: " << dir
    << "/corosync.log\n  timestamp: on\n}\n"
    << "system {\n  state_dir: " << dir << "\n  sched_rr: no\n}\n"
    << "nodelist {\n";
  for (int k = 1; k <= net.members(); ++k)
    c << "  node {\n    nodeid: " << k << "\n    ring0_addr: " << net.address(k) << "\n  }\n";
  c << "}\n";
  return c.str();
}

int occurrences(const std::string& path, const std::string& text) {
  const std::string s = qdtest::read_file(path);
  int count = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++count;
  return count;
}

void BM_corosync(benchmark::State& state) {
  if (access(kCorosync, X_OK) != 0)
    return bench_baseline_missing(state, "corosync is not installed (apt-get install corosync)");
  const int nodes = static_cast<int>(state.range(0));
  const std::string n = std::to_string(nodes);
  for (auto _ : state) {
    netns_cluster net;
    std::vector<std::string> addresses;
    for (int k = 1; k <= nodes; ++k) addresses.push_back("127.0.2." + std::to_string(k));
    std::string error;
    if (!net.start_loopback(addresses, &error)) return state.SkipWithError(error.c_str());
    const std::string top = g_scratch + "/corosync" + n;
    std::vector<std::string> dirs(static_cast<size_t>(nodes) + 1);
    std::vector<pid_t> pids(static_cast<size_t>(nodes) + 1);
    auto start = [&](int k) {
      return net.spawn(k, {kCorosync, "-f", "-c", dirs[static_cast<size_t>(k)] + "/corosync.conf"},
                       dirs[static_cast<size_t>(k)] + "/stderr", true);
    };
    for (int k = 1; k <= nodes; ++k) {
      dirs[static_cast<size_t>(k)] = top + "/" + std::to_string(k);
      std::filesystem::create_directories(dirs[static_cast<size_t>(k)]);
      if (!qdtest::write_file(dirs[static_cast<size_t>(k)] + "/corosync.conf",
                              corosync_config(net, dirs[static_cast<size_t>(k)])))
        return state.SkipWithError("cannot write corosync.conf");
    }
    auto log = [&](int k) { return dirs[static_cast<size_t>(k)] + "/corosync.log"; };
    const auto t0 = steady::now();
    for (int k = 1; k <= nodes; ++k)
      if ((pids[static_cast<size_t>(k)] = start(k)) <= 0)
        return state.SkipWithError("corosync did not start");
    const std::string full = "Sync members[" + n + "]:";
    const double start_ms =
        wait_all(nodes, 0, t0, [&](int k) { return occurrences(log(k), full) > 0; });
    if (start_ms < 0) return state.SkipWithError("corosync never formed the full membership");
    state.SetIterationTime(start_ms / 1000);
    g_figures.add("corosync start to the full membership at " + n + " nodes, s", start_ms / 1000);
    sleep_ms(kSettleMs);
    idle_figures(net, nodes, "corosync");

    const int victim = nodes;
    const std::string left = "Members left: ", joined = "Members joined: ";
    auto names = [&](const std::string& path, const std::string& what) {
      // Lines "... Members left: 3 5": whether the victim is among them.
      std::istringstream lines(qdtest::read_file(path));
      int count = 0;
      for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(what);
        if (at == std::string::npos) continue;
        std::istringstream ids(line.substr(at + what.size()));
        for (int id; ids >> id;) count += id == victim;
      }
      return count;
    };
    std::vector<int> joins(static_cast<size_t>(nodes) + 1);
    for (int s = 1; s < nodes; ++s) joins[static_cast<size_t>(s)] = names(log(s), joined);
    const auto t_kill = steady::now();
    net.kill9(pids[static_cast<size_t>(victim)]);
    const double down_ms =
        wait_all(nodes, victim, t_kill, [&](int s) { return names(log(s), left) > 0; });
    if (down_ms < 0) return state.SkipWithError("a corosync never saw the member leave");
    g_figures.add("corosync kill to every survivor's membership at " + n + " nodes, ms", down_ms);
    const auto t_back = steady::now();
    if ((pids[static_cast<size_t>(victim)] = start(victim)) <= 0)
      return state.SkipWithError("corosync did not start again");
    const double back_ms = wait_all(nodes, victim, t_back, [&](int s) {
      return names(log(s), joined) > joins[static_cast<size_t>(s)];
    });
    if (back_ms < 0) return state.SkipWithError("a corosync never saw the member back");
    g_figures.add("corosync return to every survivor's membership at " + n + " nodes, ms", back_ms);
    net.stop();
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
}

void Nodes(benchmark::internal::Benchmark* b) {
  for (int n : kNodes) b->Arg(n);
}
BENCHMARK(BM_ours)->Apply(Nodes)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_corosync)->Apply(Nodes)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

std::string figure(const std::string& side, const std::string& what, int n,
                   const std::string& unit) {
  return side + " " + what + " at " + std::to_string(n) + " nodes, " + unit;
}

void report_all() {
  struct measure {
    const char* ours;
    const char* corosync;
    const char* unit;
    const char* target;  // ours at 64 over ours at 3, or ours over Corosync's
  };
  const measure measures[] = {
      {"start to every node certain", "start to the full membership", "s", "none"},
      {"idle CPU per node", "idle CPU per node", "s a minute", "<= 1.0"},
      {"memory per node", "memory per node", "MB", "none"},
      {"whole-node kill to every survivor's view", "kill to every survivor's membership", "ms",
       "<= 1.0"},
      {"node boot to every survivor's view", "return to every survivor's membership", "ms", "none"},
  };
  for (const measure& m : measures)
    for (int n : kNodes) {
      const std::string ours = figure("ours", m.ours, n, m.unit),
                        theirs = figure("corosync", m.corosync, n, m.unit);
      if (g_figures.values(ours).empty()) continue;
      if (n != 3) {
        const auto base = g_figures.values(figure("ours", m.ours, 3, m.unit)),
                   at = g_figures.values(ours);
        std::vector<double> g;
        for (size_t i = 0; i < std::min(base.size(), at.size()); ++i)
          g.push_back(base[i] > 0 ? at[i] / base[i] : -1);
        const bool idle = std::string(m.ours) == "idle CPU per node";
        ratio_reporter::report(
            "ours " + std::string(m.ours) + " growth, " + std::to_string(n) + " nodes / 3", g,
            idle && n == 64 ? "<= 1.5" : "none");
      }
      if (!g_figures.values(theirs).empty())
        ratio_reporter::report(
            "ours " + std::string(m.ours) + " / corosync's at " + std::to_string(n) + " nodes",
            g_figures.paired(ours, theirs, false), m.target);
    }
  g_figures.report();
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = netns_cluster::unavailable(); !why.empty()) {
    std::fprintf(stderr, "scale_bench: %s\n", why.c_str());
    return 1;
  }
  if (!bench_cluster_main("scale_bench", &argc, argv)) return 1;
  // Daemon control runs the nodes' programs from the build's tree.
  setenv("QD_INSTALL_DIR",
         std::filesystem::path(qdtest::bin("qdgsd")).parent_path().parent_path().c_str(), 0);
  g_scratch = bench_scratch_dir("scale_bench");
  if (g_scratch.empty()) return 1;
  ratio_reporter reporter;
  reporter.each_case([](const ratio_reporter&) { report_all(); });
  bench_cluster_run(reporter);
  report_all();
  const int status = reporter.finish();
  bench_remove_scratch(g_scratch);
  return status;
}
