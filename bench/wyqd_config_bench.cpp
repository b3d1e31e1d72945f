// The cluster service's configuration changes on three real daemons
// against etcd 3.4 with three members, in the same run.
//
// Ours: a three-node harness cluster (qdgsd, each node's one-node MSCS,
// wyqd_host with daemon control on 127.0.0.N, a test agent standing for
// the resource services engine on each node).  A cycle is
// CreateClusterGroup of a group of its own, then DeleteClusterGroup of it
// (the deletion holds the group at the agent and releases it), each
// voted: every node's MSCS step, then every node's product-subtree step,
// which lays 5 keys and 3 values for a group and takes them out again.
// Clients are wyqdrpc processes on plain connections:
//   Cycle: one client of kCycles cycles one after the other (--script, the
//     deletion naming the uuid the creation answered; latency: ms a cycle,
//     the client's start included once), and kClients clients of kEach
//     cycles each spread over the nodes, every client on groups of its own
//     (cycles per second, to the last end).
//   CachedNodeRead: the node read control 0x1030002 (CLUSCTL_NODE_GET_
//     COMMON_PROPERTIES) for node 2 sent to node 1, answered from node 1's
//     control cache once node 2 has answered it (wyqdrpc --repeat: ms a
//     request, from the first to the last reply).
// Where a cycle's time goes, from node 1's trace during the latency run
// (millisecond stamps, averaged over the cycles): the MSCS step (the
// voters), the subtree step (the workers) and the holds (the deletion's
// phase before its vote less the creation's, which holds nothing: one
// agent round trip, counted twice for the hold and its release).
// etcd: three members on 127.0.0.N, data beside the nodes' hives, the v3
// HTTP gateway on keep-alive connections from this process: a cycle is a
// transaction putting 8 keys of the client's own prefix, then one deleting
// them; the read is a serializable range of one key.
// Ratios: latency ours over etcd's (target at most 0.9), throughput ours
// over etcd's (target at least 1.1).  Without the etcd program the
// reference is not measured and says why.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"

namespace {

constexpr int kNodes = 3;
constexpr int kCycles = 30;
constexpr int kClients = 8;
constexpr int kEach = 10;
constexpr int kReads = 300;
constexpr int kSubtreeItems = 8;  // 5 keys and 3 values a group
constexpr int kWaitMs = 120000;
constexpr const char* kGroupName = "WYQD_CONFIG_BENCH_GROUP";

uint16_t g_port = 0, g_agent_port = 0;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<pid_t> g_hosts, g_agents;
bench_etcd g_etcd;
bool g_up = false, g_etcd_up = false;
bench_figures g_figures;
int g_groups = 0;  // groups named so far (every cycle a new name)

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_bench", kGroupName, kNodes);
  // No wyrs_environment row: the agent's default name, wyrsl.
  const auto kChange = static_cast<qdql_action_requested>(18);
  qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
  c.exec("delete from wyrs_environment where 1=1");
  std::string dir = getenv("QD_INSTANCE_DIR");
  FILE* f = fopen((dir + "/services").c_str(), "a");
  if (f) {
    fprintf(f, "wyqd_bench %u/tcp\nwyrsl %u/tcp\n", unsigned(g_port), unsigned(g_agent_port));
    fclose(f);
  }
  // The agent framework's cookie, which the daemon and the agent share.
  mkdir((dir + "/ha").c_str(), 0700);
  const std::string cookie = dir + "/ha/default.cookie";
  qdtest::write_file(cookie, "config-bench-cookie\n");
  chmod(cookie.c_str(), 0600);
}

// Starts wyqdrpc on node n with args, its output in a file of its own;
// the pid, and the output file in *out.
pid_t start_rpc(int n, const std::vector<std::string>& args, std::string* out) {
  static int runs = 0;
  *out = g_cluster->log_dir(n) + "/wyqdrpc." + std::to_string(++runs);
  return g_cluster->start_client(n, qdtest::test_bin("wyqdrpc"), args, *out);
}

// The replies of a wyqdrpc output whose result is 0.
int zero_replies(const std::string& out) {
  int n = 0;
  for (size_t at = out.find("values: 0"); at != std::string::npos; at = out.find("values: 0", at + 1))
    if (at + 9 < out.size() && (out[at + 9] == ' ' || out[at + 9] == '\n')) ++n;
  return n;
}

// clients wyqdrpc --script processes over the nodes, each running each
// cycles on groups of its own; the seconds to the last end, -1 on a
// failure.
double run_cycles(int clients, int each) {
  std::vector<std::string> files, outs(static_cast<size_t>(clients));
  for (int k = 0; k < clients; ++k) {
    std::string text;
    for (int i = 0; i < each; ++i)
      text += "0x1070000\tuni:BG" + std::to_string(g_groups++) + "\n0x1070006\tuni:@\n";
    files.push_back(g_cluster->log_dir(k % kNodes + 1) + "/cycles." + std::to_string(g_groups));
    qdtest::write_file(files.back(), text);
  }
  const double t0 = now_s();
  std::vector<pid_t> pids;
  for (int k = 0; k < clients; ++k) {
    const int n = k % kNodes + 1;
    pids.push_back(start_rpc(n, {"--script", files[k], "wyqd_bench", g_cluster->address(n)}, &outs[k]));
  }
  bool ok = true;
  for (pid_t p : pids) ok = p > 0 && qdtest::wait_child(p, kWaitMs) == 0 && ok;
  const double seconds = now_s() - t0;
  for (int k = 0; k < clients; ++k) {
    const int got = zero_replies(qdtest::read_file(outs[k]));
    if (got != 2 * each) {
      std::fprintf(stderr, "a client got %d of %d replies 0 (%s)\n", got, 2 * each, outs[k].c_str());
      ok = false;
    }
  }
  return ok ? seconds : -1;
}

const std::string kAll = "int:0xF003F";

// Runs lines (tab-separated words) through wyqdrpc --script on node 1;
// true when every one answered 0.
bool script(const std::vector<std::string>& lines) {
  static int runs = 0;
  const std::string file = g_cluster->log_dir(1) + "/setup." + std::to_string(++runs);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  qdtest::write_file(file, text);
  const pid_t p = g_cluster->start_client(1, qdtest::test_bin("wyqdrpc"),
                                          {"--script", file, "wyqd_bench", g_cluster->address(1)}, file + ".out");
  if (p <= 0 || qdtest::wait_child(p, kWaitMs) != 0) return false;
  const std::string out = qdtest::read_file(file + ".out");
  size_t replies = 0;
  for (size_t at = out.find("reply: 0  "); at != std::string::npos; at = out.find("reply: 0  ", at + 1)) ++replies;
  return replies == lines.size();
}

bool StartOurs() {
  std::vector<std::string> addresses;
  for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  const std::vector<uint16_t> ports = qdtest::free_ports(2, SOCK_STREAM, addresses);
  g_port = ports[0];
  g_agent_port = ports[1];
  gsd_cluster::options o;
  o.nodes = kNodes;
  o.nt_nodes = o.service_manager = o.mscs = true;
  o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
  o.database_rows = rows;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  for (int n = 1; n <= kNodes; ++n) {
    const std::string out = g_cluster->log_dir(n) + "/agent.out";
    g_agents.push_back(g_cluster->start_client(n, qdtest::test_bin("wyqd_test_agent"), {"-t", out, "wyrsl"}, ""));
    g_hosts.push_back(g_cluster->start_client(n, qdtest::test_bin("wyqd_host"), {"-cc", "--timestamp", "1"},
                                              g_cluster->log_dir(n) + "/wyqd_host.out"));
  }
  for (int n = 1; n <= kNodes; ++n) {
    auto has = [&](const std::string& file, const char* what) {
      return qdtest::wait_until(
          [&] { return qdtest::read_file(g_cluster->log_dir(n) + file).find(what) != std::string::npos; }, kWaitMs);
    };
    if (!has("/wyqd_host.out", "ready\n") || !has("/agent.out", "serving")) {
      std::fprintf(stderr, "node %d's cluster service or agent is not ready\n", n);
      return false;
    }
  }
  // The product subtree's keys as the product's setup lays them, and the
  // nodes' keys that the node control names.
  std::vector<std::string> lines;
  for (const auto& [parent, key] : std::vector<std::pair<std::string, std::string>>{
           {"Tallowmere", "Property"}, {"Tallowmere\\Property", "Groups"}, {"Tallowmere\\Property", "Nodes"},
           {"Tallowmere", "List"}, {"Tallowmere\\List", "Groups"}, {"Tallowmere\\List", "GroupNodes"},
           {"Tallowmere\\List", "GroupResources"}})
    lines.push_back(wyqd_test::create(parent, key));
  for (int n = 1; n <= kNodes; ++n) {
    const std::string node = "Tallowmere\\Property\\Nodes\\" + std::to_string(n);
    lines.push_back(wyqd_test::create("Tallowmere\\Property\\Nodes", std::to_string(n)));
    for (const char* value : {"Name", "NodeName"})
      lines.push_back(wyqd_test::set(node, value, 1, wyqd_test::sz("NODE" + std::to_string(n))));
  }
  if (!script(lines)) {
    std::fprintf(stderr, "the product subtree's keys were not laid\n");
    return false;
  }
  return true;
}

// ---- where a cycle's time goes: node 1's trace --------------------------------

// Milliseconds of the day of a trace line ("HH:MM:SS.mmm ..."), -1 if none.
double stamp_ms(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
}

// The phases of each command in text (one client's requests, in order):
// before its vote, the MSCS step, the subtree step; sums in ms by command
// and the commands counted.
struct phases {
  std::map<int, double> before, mscs, subtree;
  std::map<int, int> count;
};

phases phases_of(const std::string& text) {
  phases p;
  int cmd = 0;
  double start = -1, vote = -1, worker = -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const double t = stamp_ms(line);
    if (t < 0) continue;
    if (line.find(" cmd = 1070000 seq") != std::string::npos) {
      cmd = 0x1070000, start = t;
    } else if (line.find(" cmd = 1070006 seq") != std::string::npos) {
      cmd = 0x1070006, start = t;
    } else if (cmd && line.find("Command = 0x") != std::string::npos) {
      vote = t;
      if (start >= 0) p.before[cmd] += t - start;
    } else if (cmd && vote >= 0 && line.find("Voter routine completed") != std::string::npos) {
      p.mscs[cmd] += t - vote;
      vote = -1;
    } else if (cmd && line.find(" cmd = 10700") != std::string::npos && line.find('(') != std::string::npos) {
      worker = t;
    } else if (cmd && worker >= 0 && line.find("Worker routine completed") != std::string::npos) {
      p.subtree[cmd] += t - worker;
      p.count[cmd] += 1;
      worker = -1;
      start = -1;
    }
  }
  return p;
}

// ---- the benchmarks ------------------------------------------------------------

void OursCycle(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  for (auto _ : state) {
    const std::string trace = g_cluster->log_dir(1) + "/wyqd.trc";
    const size_t mark = qdtest::read_file(trace).size();
    const double latency = run_cycles(1, kCycles);
    // The trace's last lines may follow the reply.
    usleep(200000);
    const phases p = phases_of(qdtest::read_file(trace).substr(mark));
    const double burst = run_cycles(kClients, kEach);
    if (latency <= 0 || burst <= 0) {
      state.SkipWithError("a configuration change failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    const double per_cycle = latency * 1000 / kCycles;
    g_figures.add("ours cycle: ms (1 client)", per_cycle);
    g_figures.add("ours cycle: cycles/s (8 clients)", kClients * kEach / burst);
    const int made = p.count.count(0x1070000) ? p.count.at(0x1070000) : 0;
    const int deleted = p.count.count(0x1070006) ? p.count.at(0x1070006) : 0;
    if (made > 0 && deleted > 0) {
      auto mean = [&](const std::map<int, double>& m, int cmd, int n) { return m.count(cmd) ? m.at(cmd) / n : 0; };
      const double mscs = mean(p.mscs, 0x1070000, made) + mean(p.mscs, 0x1070006, deleted);
      const double subtree = mean(p.subtree, 0x1070000, made) + mean(p.subtree, 0x1070006, deleted);
      const double hold = mean(p.before, 0x1070006, deleted) - mean(p.before, 0x1070000, made);
      g_figures.add("ours cycle: share of the holds (%)", 100 * 2 * std::max(hold, 0.0) / per_cycle);
      g_figures.add("ours cycle: share of the MSCS steps (%)", 100 * mscs / per_cycle);
      g_figures.add("ours cycle: share of the subtree steps (%)", 100 * subtree / per_cycle);
    }
  }
}
BENCHMARK(OursCycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void OursCachedNodeRead(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our cluster is not up");
    return;
  }
  const std::vector<std::string> read = {"0x1030002", "uni:2", "uni:", "int:0x4000059", "int:0", "int:1024"};
  std::vector<std::string> args = {"wyqd_bench", g_cluster->address(1)};
  args.insert(args.end(), read.begin(), read.end());
  // The first read is node 2's; then node 1's cache answers.
  std::string out;
  pid_t p = start_rpc(1, args, &out);
  if (p <= 0 || qdtest::wait_child(p, kWaitMs) != 0 || zero_replies(qdtest::read_file(out)) != 1) {
    state.SkipWithError("the node read failed");
    return;
  }
  args.insert(args.begin(), {"--repeat", std::to_string(kReads)});
  for (auto _ : state) {
    p = start_rpc(1, args, &out);
    long long ns = 0;
    int clients = 0, count = 0, failed = -1;
    const bool done = p > 0 && qdtest::wait_child(p, kWaitMs) == 0;
    const std::string text = qdtest::read_file(out);
    const size_t at = text.find("repeated: ");
    if (!done || at == std::string::npos ||
        std::sscanf(text.c_str() + at, "repeated: %d %d %lld %d", &clients, &count, &ns, &failed) != 4 ||
        failed != 0 || ns <= 0) {
      state.SkipWithError("a cached node read failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    g_figures.add("ours cached node read: ms a request", ns / 1e6 / kReads);
  }
}
BENCHMARK(OursCachedNodeRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The transaction bodies of a cycle of client k's group i: the puts, the
// deletes.
std::string txn(int k, int i, bool put) {
  std::string ops;
  for (int j = 0; j < kSubtreeItems; ++j) {
    const std::string key =
        bench_etcd_b64("cfg/c" + std::to_string(k) + "/g" + std::to_string(i) + "/k" + std::to_string(j));
    if (!ops.empty()) ops += ",";
    ops += put ? "{\"requestPut\":{\"key\":\"" + key + "\",\"value\":\"" + bench_etcd_b64("v") + "\"}}"
               : "{\"requestDeleteRange\":{\"key\":\"" + key + "\"}}";
  }
  return "{\"success\":[" + ops + "]}";
}

// clients connections over the members, each of each cycles (or reads when
// read); the seconds to the last, -1 on a failure.
double etcd_run(int clients, int each, bool read) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const double t0 = now_s();
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] {
      const int n = k % kNodes + 1;
      const int fd = bench_etcd_connect(g_etcd.address(n), g_etcd.client_port(n));
      if (fd < 0) {
        ok = false;
        return;
      }
      std::string answer, pending;
      const std::string get = "{\"key\":\"" + bench_etcd_b64("cfg/read") + "\",\"serializable\":true}";
      for (int i = 0; i < each && ok; ++i) {
        if (read) {
          ok = ok && bench_etcd_exchange(fd, "POST", "/v3/kv/range", get, &answer, &pending);
        } else {
          ok = ok && bench_etcd_exchange(fd, "POST", "/v3/kv/txn", txn(k, i, true), &answer, &pending);
          ok = ok && bench_etcd_exchange(fd, "POST", "/v3/kv/txn", txn(k, i, false), &answer, &pending);
        }
      }
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  return ok ? now_s() - t0 : -1;
}

void EtcdCycle(benchmark::State& state) {
  if (!g_etcd_up) {
    bench_baseline_missing(state, "no etcd reference");
    return;
  }
  for (auto _ : state) {
    const double latency = etcd_run(1, kCycles, false);
    const double burst = etcd_run(kClients, kEach, false);
    if (latency <= 0 || burst <= 0) {
      state.SkipWithError("an etcd transaction failed");
      return;
    }
    state.SetIterationTime(latency + burst);
    g_figures.add("etcd cycle: ms (1 client)", latency * 1000 / kCycles);
    g_figures.add("etcd cycle: cycles/s (8 clients)", kClients * kEach / burst);
  }
}
BENCHMARK(EtcdCycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void EtcdSerializableGet(benchmark::State& state) {
  if (!g_etcd_up) {
    bench_baseline_missing(state, "no etcd reference");
    return;
  }
  for (auto _ : state) {
    const double seconds = etcd_run(1, kReads, true);
    if (seconds <= 0) {
      state.SkipWithError("an etcd read failed");
      return;
    }
    state.SetIterationTime(seconds);
    g_figures.add("etcd serializable get: ms a request", seconds * 1000 / kReads);
  }
}
BENCHMARK(EtcdSerializableGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

bool StartEtcd(std::string* why) {
  // The data directories beside the nodes' hives (the same file system).
  return bench_etcd_start_on_nodes(g_etcd, *g_cluster, kNodes, why);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_config_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  std::string why;
  g_etcd_up = g_cluster && StartEtcd(&why);
  if (!g_etcd_up) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    struct comparison {
      std::string name, ours, base;
      const char* target;
      bool inverse;
    };
    const comparison cs[] = {
        {"create+delete group latency / etcd txn put+delete", "ours cycle: ms (1 client)", "etcd cycle: ms (1 client)",
         "<= 0.9", false},
        {"create+delete group throughput / etcd txn put+delete", "ours cycle: cycles/s (8 clients)",
         "etcd cycle: cycles/s (8 clients)", ">= 1.1", false},
        {"cached node read latency / etcd serializable get", "ours cached node read: ms a request",
         "etcd serializable get: ms a request", "<= 0.9", false},
    };
    for (const comparison& c : cs) ratio_reporter::report(c.name, g_figures.paired(c.ours, c.base, c.inverse), c.target);
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_etcd.stop();
  for (pid_t p : g_hosts)
    if (p > 0) kill(p, SIGKILL);
  for (pid_t p : g_agents)
    if (p > 0) kill(p, SIGKILL);
  for (pid_t p : g_hosts)
    if (p > 0) qdtest::wait_child(p, 10000);
  for (pid_t p : g_agents)
    if (p > 0) qdtest::wait_child(p, 10000);
  g_cluster.reset();
  return status;
}
