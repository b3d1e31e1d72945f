// The simulated Microsoft cluster's library against its building blocks, in
// the same run, on one node whose ntnoded, ntsvcd and clussvc (set up by
// mscssetup, started with -noquorumlogging) this program starts:
//
//   BM_cluster_reg_set_value  ClusterRegSetValue of one REG_DWORD below the
//                             cluster's root key: library -> clussvc -> the
//                             node's registry and back
//   BM_reg_set_value          RegSetValueEx of the same value below
//                             HKLM\SOFTWARE: library -> ntnoded and back
//   BM_notify_wakeup          a ClusterRegSetValue until another thread's
//                             GetClusterNotify(INFINITE), waiting on a port
//                             registered for the key, has returned with it
//   BM_socket_round_trip      a request and answer over a local stream socket
//                             to another process (one hop, bench_echo.h)
//   BM_sqlite_commit_row/0,1  one SQLite commit of a row, durable (rollback
//                             journal, synchronous=FULL) and in WAL with
//                             synchronous=NORMAL (bench_sqlite.h)
//
// After the runs the ratios ours / baseline are printed.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_echo.h"
#include "bench_mscs.h"
#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

namespace {

using namespace qdwin;

// The node with its clussvc (bench_mscs.h), and a key below the cluster's
// root and one below HKLM\SOFTWARE to set values in.
struct node {
  mscs_bench_node base{"mscs_bench"};
  HCLUSTER& cluster = base.cluster;
  HKEY cluster_key = nullptr, local_key = nullptr;

  node() {
    HKEY root = cluster ? GetClusterKey(cluster, KEY_ALL_ACCESS) : nullptr;
    DWORD disposition = 0;
    if (root) ClusterRegCreateKey(root, L"Bench", 0, KEY_ALL_ACCESS, nullptr, &cluster_key, &disposition);
    if (root) ClusterRegCloseKey(root);
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &local_key, nullptr);
  }
  ~node() {
    if (cluster_key) ClusterRegCloseKey(cluster_key);
    if (local_key) RegCloseKey(local_key);
  }
};

node& the_node() {
  static node n;
  return n;
}

void BM_cluster_reg_set_value(benchmark::State& state) {
  node& n = the_node();
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    if (!n.cluster_key ||
        ClusterRegSetValue(n.cluster_key, L"Value", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) {
      state.SkipWithError("ClusterRegSetValue failed");
      break;
    }
  }
}
BENCHMARK(BM_cluster_reg_set_value)->UseRealTime();

void BM_reg_set_value(benchmark::State& state) {
  node& n = the_node();
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    if (!n.local_key ||
        RegSetValueExA(n.local_key, "Value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) {
      state.SkipWithError("RegSetValueEx failed");
      break;
    }
  }
}
BENCHMARK(BM_reg_set_value)->UseRealTime();

void BM_sqlite_commit_row(benchmark::State& state) {
  the_node();
  bench_sqlite_commit_row(state, qdwin::instance_dir() + "/baseline");
}
BENCHMARK(BM_sqlite_commit_row)->Arg(0)->Arg(1)->UseRealTime();

void BM_notify_wakeup(benchmark::State& state) {
  node& n = the_node();
  HCHANGE port = n.cluster ? CreateClusterNotifyPort(nullptr, n.cluster, 0, 1) : nullptr;
  DWORD rc = port ? RegisterClusterNotify(port, CLUSTER_CHANGE_REGISTRY_VALUE, n.cluster_key, 2)
                  : get_last_error();
  if (rc != 0) {
    state.SkipWithError(((port ? "RegisterClusterNotify: error " : "CreateClusterNotifyPort: error ") +
                         std::to_string(rc)).c_str());
    return;
  }
  sem_t got;
  sem_init(&got, 0, 0);
  std::atomic<bool> failed{false};
  std::thread waiter([&] {
    for (;;) {
      wchar_t name[512];
      DWORD chars = 512, filter = 0;
      DWORD_PTR key = 0;
      DWORD rc = GetClusterNotify(port, &key, &filter, name, &chars, 0xFFFFFFFFu);
      if (rc == ERROR_INVALID_HANDLE) break;
      if (rc != 0) failed = true;
      sem_post(&got);
    }
  });
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    if (ClusterRegSetValue(n.cluster_key, L"Watched", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0 ||
        failed) {
      state.SkipWithError("the change or its event failed");
      break;
    }
    sem_wait(&got);
  }
  CloseClusterNotifyPort(port);
  waiter.join();
  sem_destroy(&got);
}
BENCHMARK(BM_notify_wakeup)->UseRealTime();

// The one-hop baseline: a 24-byte request (the set's size on the wire) and
// an 8-byte answer to an echoing process.
void BM_socket_round_trip(benchmark::State& state) { bench_socket_round_trip(state, 24, 8); }
BENCHMARK(BM_socket_round_trip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  the_node();
  return bench_ratio_main(
      argc, argv,
      {
          // The hop through clussvc over the node's own registry write.
          {"ClusterRegSetValue / RegSetValueEx (both the durable registry write)",
           "BM_cluster_reg_set_value/real_time", "BM_reg_set_value/real_time", "<= 1.3", false},
          {std::string("ClusterRegSetValue / ") + kBenchSqliteDurable, "BM_cluster_reg_set_value/real_time",
           "BM_sqlite_commit_row/0/real_time", "none", false},
          // What a user compares with: a registry write that reaches the
          // disk lazily.
          {std::string("ClusterRegSetValue / ") + kBenchSqliteWal, "BM_cluster_reg_set_value/real_time",
           "BM_sqlite_commit_row/1/real_time", "none", false},
          // The notification's own cost: what the wake-up adds to the
          // change it reports.
          {"registry change to a waiting GetClusterNotify / the same ClusterRegSetValue alone (the wake-up)",
           "BM_notify_wakeup/real_time", "BM_cluster_reg_set_value/real_time", "<= 2", false},
          // The whole of it, the durable write included, against one hop.
          {"registry change to a waiting GetClusterNotify (write and wake-up) / local socket round trip",
           "BM_notify_wakeup/real_time", "BM_socket_round_trip/real_time", "none", false},
      });
}
