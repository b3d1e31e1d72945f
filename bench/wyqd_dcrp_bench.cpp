// The registry replication of the cluster service -- a hive dumped on one
// node and reloaded on another -- against etcd 3.4's snapshot save and
// restore of as many keys, in the same run; beside it a value read through
// the Microsoft cluster API against a direct registry read.
//
// Ours: three harness Windows nodes (registry, service manager, one-node
// MSCS each); nodes 1 and 2 hold their own hives (clussvc stopped, mounted
// by dcrp_tool).  Node 1's Cluster\Bench holds N values of 100 bytes
// (REG_BINARY, 100 a key), laid by a replacement from a made stream.  A
// repetition: "dcrp_tool dump Cluster" on node 1 into a file (the stream
// out), then "dcrp_tool replace" of it on node 2 (wyqd_dcrp_main_util with
// its fix-ups); each phase's time with its process start, and the stream's
// bytes per value.
// etcd: three members on 127.0.0.N holding N keys of 100-byte values (put
// in transactions of 100 through the v3 gateway); a repetition: etcdctl
// snapshot save from member 1, then etcdctl snapshot restore into a new
// data directory.
// Ratio: our dump plus reload over etcd's save plus restore, per N
// (target <= 1.0).
// Reads: wyqd_cluster_value_get of "ClusterName" through msclusapi on node
// 3's running clussvc against RegQueryValueExW on HKLM\Cluster, both in
// one dcrp_tool process on node 3; microseconds a read, no target.
// Its times are bound by the disk's syncs (scripts/bench: lane disk): a
// reload writes one commit a value, and the largest size takes minutes
// (scripts/bench: timeout 3600).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_etcd.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 3;
constexpr int kPerKey = 100;
constexpr int kReads = 2000;

std::unique_ptr<gsd_cluster::cluster> g_cluster;
bench_etcd g_etcd;
bool g_up = false, g_etcd_up = false;
bench_figures g_figures;
std::string g_base;  // node 1's hive without the bench values
int g_seeded = 0;    // values in node 1's Cluster\Bench
int g_loaded = 0;    // keys in etcd
int g_calls = 0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A shell command on node n, dcrp_tool as $T and the node's directory as
// $D; its output, *seconds its time.
std::string Sh(int n, const std::string& command, double* seconds = nullptr) {
  const std::string out = g_cluster->log_dir(n) + "/bench." + std::to_string(++g_calls) + ".out";
  const std::string script =
      "T=" + qdtest::test_bin("dcrp_tool") + "; D=" + g_cluster->node_dir(n) + "; " + command;
  const double t0 = now_s();
  qdtest::wait_child(g_cluster->start_client(n, "/bin/sh", {"-c", script}, out), 600000);
  if (seconds) *seconds = now_s() - t0;
  const std::string text = qdtest::read_file(out);
  ::unlink(out.c_str());
  return text;
}

const char* kOk = "rc 0 (0x00000000)\n";

bool StartOurs() {
  gsd_cluster::options o;
  o.nodes = kNodes;
  o.start_daemons = false;
  o.wait_ready = false;
  o.nt_nodes = o.service_manager = o.mscs = true;
  o.directory = bench_daemons_dir();
  g_cluster = std::make_unique<gsd_cluster::cluster>(o);
  if (!g_cluster->up()) {
    std::fprintf(stderr, "the nodes did not come up: %s\n", g_cluster->error().c_str());
    return false;
  }
  for (int n = 1; n <= 2; ++n) {
    Sh(n, qdtest::bin("ntsc") + " stop clussvc");
    bool mounted = false;
    for (int i = 0; i < 100 && !mounted; ++i) {
      mounted = Sh(n, "$T mount 2>/dev/null") == kOk;
      if (!mounted) usleep(100000);
    }
    if (!mounted) {
      std::fprintf(stderr, "node %d could not mount its hive\n", n);
      return false;
    }
  }
  const std::string seed = g_cluster->node_dir(1) + "/seed.txt";
  qdtest::write_file(seed, "node 1 NODE1 product\nnode 2 NODE2 product\n");
  if (Sh(1, qdtest::test_bin("wyqd_hive_seed") + " " + seed + " && echo seeded") != "seeded\n") return false;
  g_base = Sh(1, "$T dump Cluster 2>/dev/null");
  return g_base.size() > 8;
}

// Node 1's Cluster\Bench with values values: its base hive with the bench
// subtree before the last record, read in by a replacement.
bool SeedOurs(int values) {
  if (g_seeded == values) return true;
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "ab";
  std::string bench = "1  \"Bench\"  \r\n";
  for (int k = 0; k * kPerKey < values; ++k) {
    bench += "1  \"k" + std::to_string(k) + "\"  \r\n";
    for (int v = 0; v < kPerKey && k * kPerKey + v < values; ++v)
      bench += "2  \"v" + std::to_string(v) + "\"  #" + hex + " \r\n";
    bench += "3  \r\n";
  }
  bench += "3  \r\n";
  const size_t end = g_base.rfind("4  \r\n");
  if (end == std::string::npos) return false;
  qdtest::write_file(g_cluster->node_dir(1) + "/seed.stream", g_base.substr(0, end) + bench + g_base.substr(end));
  double seconds = 0;
  if (Sh(1, "$T replace < $D/seed.stream 2>/dev/null", &seconds) != kOk) return false;
  std::fprintf(stderr, "%d values laid in %.3f s\n", values, seconds);
  g_seeded = values;
  return true;
}

void OursDumpReload(benchmark::State& state) {
  const int values = static_cast<int>(state.range(0));
  if (!g_up || !SeedOurs(values)) {
    state.SkipWithError("our nodes are not up or not seeded");
    return;
  }
  const std::string stream = g_cluster->node_dir(1) + "/stream.txt";
  for (auto _ : state) {
    double dump = 0, reload = 0;
    const std::string rc = Sh(1, "$T dump Cluster 2>&1 >$D/stream.txt", &dump);
    if (rc.find("rc 0 ") == std::string::npos) {
      state.SkipWithError("the dump failed");
      return;
    }
    struct stat st {};
    ::stat(stream.c_str(), &st);
    if (Sh(2, "$T replace < " + stream + " 2>/dev/null", &reload) != kOk) {
      state.SkipWithError("the reload failed");
      return;
    }
    state.SetIterationTime(dump + reload);
    std::fprintf(stderr, "%d values: dump %.3f s, reload %.3f s\n", values, dump, reload);
    const std::string n = std::to_string(values);
    g_figures.add("ours " + n + ": dump s", dump);
    g_figures.add("ours " + n + ": reload s", reload);
    g_figures.add("ours " + n + ": dump + reload s", dump + reload);
    g_figures.add("ours " + n + ": stream bytes a value", static_cast<double>(st.st_size) / values);
  }
}
BENCHMARK(OursDumpReload)->ArgName("values")->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- etcd ------------------------------------------------------------------

bool StartEtcd(std::string* why) {
  if (access("/usr/bin/etcdctl", X_OK) != 0) {
    *why = "no /usr/bin/etcdctl (apt-get install etcd-client)";
    return false;
  }
  std::vector<std::string> addresses;
  for (int i = 1; i <= kNodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  return g_etcd.start(
      addresses, [](int n) { return g_cluster->node_dir(n) + "/etcd"; }, why,
      [](int n, const std::string& program, const std::vector<std::string>& args, const std::string&) {
        return g_cluster->start_client(n, program, args, g_cluster->log_dir(n) + "/etcd.log");
      });
}

bool LoadEtcd(int keys) {
  const std::string value = bench_etcd_b64(std::string(100, 'v'));
  const int fd = bench_etcd_connect(g_etcd.address(1), g_etcd.client_port(1));
  if (fd < 0) return false;
  std::string answer, pending;
  bool ok = true;
  for (int k = g_loaded; ok && k < keys; k += 100) {
    std::string body = "{\"success\":[";
    for (int i = k; i < keys && i < k + 100; ++i)
      body += std::string(i > k ? "," : "") + "{\"requestPut\":{\"key\":\"" +
              bench_etcd_b64("bench/k" + std::to_string(i / kPerKey) + "/v" + std::to_string(i % kPerKey)) +
              "\",\"value\":\"" + value + "\"}}";
    body += "]}";
    ok = bench_etcd_exchange(fd, "POST", "/v3/kv/txn", body, &answer, &pending);
  }
  ::close(fd);
  if (ok) g_loaded = keys;
  return ok;
}

// etcdctl with args; its exit status, *seconds its time.
int Etcdctl(const std::vector<std::string>& args, double* seconds) {
  const std::string out = g_cluster->log_dir(1) + "/etcdctl.out";
  const double t0 = now_s();
  const int rc = qdtest::run_to_file("/usr/bin/etcdctl", "etcdctl", args, out, {"ETCDCTL_API=3"}, 600000);
  *seconds = now_s() - t0;
  return rc;
}

void EtcdSaveRestore(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  if (!g_etcd_up || !LoadEtcd(keys)) {
    bench_baseline_missing(state, "etcd is not up or not loaded");
    return;
  }
  const std::string dir = g_cluster->directory() + "/etcd-snapshot";
  for (auto _ : state) {
    Sh(1, "rm -rf '" + dir + "'; mkdir -p '" + dir + "'");
    double save = 0, restore = 0;
    const std::string endpoint = "http://" + g_etcd.address(1) + ":" + std::to_string(g_etcd.client_port(1));
    if (Etcdctl({"--endpoints", endpoint, "snapshot", "save", dir + "/snap.db"}, &save) != 0 ||
        Etcdctl({"snapshot", "restore", dir + "/snap.db", "--data-dir", dir + "/restored"}, &restore) != 0) {
      state.SkipWithError("etcdctl failed");
      return;
    }
    state.SetIterationTime(save + restore);
    const std::string n = std::to_string(keys);
    g_figures.add("etcd " + n + ": snapshot save s", save);
    g_figures.add("etcd " + n + ": snapshot restore s", restore);
    g_figures.add("etcd " + n + ": save + restore s", save + restore);
  }
}
BENCHMARK(EtcdSaveRestore)->ArgName("keys")->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- reads -----------------------------------------------------------------

// kReads reads each way by dcrp_tool on node 3 (its clussvc running the
// hive): microseconds a read.
void Reads(benchmark::State& state) {
  if (!g_up) {
    state.SkipWithError("our nodes are not up");
    return;
  }
  for (auto _ : state) {
    double api = 0, reg = 0, seconds = 0;
    const std::string out = Sh(3, "$T reads " + std::to_string(kReads) + " 2>&1", &seconds);
    const size_t at = out.find("reads api ");
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "reads api %lf reg %lf", &api, &reg) != 2) {
      std::fprintf(stderr, "dcrp_tool reads: %s\n", out.c_str());
      state.SkipWithError("the reads failed");
      return;
    }
    state.SetIterationTime((api + reg) * kReads / 1e6);
    g_figures.add("read through msclusapi: us a read", api);
    g_figures.add("read through RegQueryValueEx: us a read", reg);
  }
}
BENCHMARK(Reads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_dcrp_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  std::string why;
  g_etcd_up = g_cluster && StartEtcd(&why);
  if (!g_etcd_up) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (const char* n : {"1000", "10000", "100000"})
      ratio_reporter::report(std::string("dump + reload / etcd snapshot save + restore, ") + n + " values",
                             g_figures.paired(std::string("ours ") + n + ": dump + reload s",
                                              std::string("etcd ") + n + ": save + restore s", false),
                             "<= 1.0");
    ratio_reporter::report("read through msclusapi / RegQueryValueEx",
                           g_figures.paired("read through msclusapi: us a read", "read through RegQueryValueEx: us a read",
                                            false),
                           "none");
    g_figures.report();
  });
  bench_cluster_run(reporter);
  const int status = reporter.finish();
  g_etcd.stop();
  g_cluster.reset();
  return status;
}
