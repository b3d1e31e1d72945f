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
//
// After the runs the ratios ours / baseline are printed.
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
#include "bench_ratio.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

namespace {

using namespace qdwin;

pid_t run(const std::string& name, const std::vector<std::string>& args) {
  const std::string program = program_path(name);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(name.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

pid_t start_server(const std::string& name, const std::string& ready) {
  const pid_t pid = run(name, {ready});
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
  return pid;
}

struct node {
  std::string dir;
  pid_t registry = -1, manager = -1;
  SC_HANDLE scm = nullptr, svc = nullptr;
  HCLUSTER cluster = nullptr;
  HKEY cluster_key = nullptr, local_key = nullptr;

  node() {
    const char* t = getenv("TMPDIR");
    dir = std::string(t ? t : "/tmp") + "/mscs_bench." + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/drive/C/WINNT");
    setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
    setenv("SystemRoot", "C:\\WINNT", 1);
    registry = start_server("ntnoded", dir + "/ntnoded.ready");
    manager = start_server("ntsvcd", dir + "/ntsvcd.ready");
    const pid_t setup = run("mscssetup", {"BENCH", "1"});
    int status = 0;
    waitpid(setup, &status, 0);
    scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    svc = scm ? OpenService(scm, "clussvc", SERVICE_ALL_ACCESS) : nullptr;
    const char* args[] = {"-noquorumlogging"};
    if (svc) StartService(svc, 1, args);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cluster && std::chrono::steady_clock::now() < end) {
      cluster = OpenCluster(nullptr);
      if (!cluster) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HKEY root = cluster ? GetClusterKey(cluster, KEY_ALL_ACCESS) : nullptr;
    DWORD disposition = 0;
    if (root) ClusterRegCreateKey(root, L"Bench", 0, KEY_ALL_ACCESS, nullptr, &cluster_key, &disposition);
    if (root) ClusterRegCloseKey(root);
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &local_key, nullptr);
  }
  ~node() {
    if (cluster_key) ClusterRegCloseKey(cluster_key);
    if (cluster) CloseCluster(cluster);
    if (local_key) RegCloseKey(local_key);
    SERVICE_STATUS st;
    if (svc) ControlService(svc, SERVICE_CONTROL_STOP, &st);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (svc && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    for (pid_t p : {manager, registry})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
          {"ClusterRegSetValue / RegSetValueEx", "BM_cluster_reg_set_value/real_time",
           "BM_reg_set_value/real_time", "<= 1.3", false},
          {"registry change to a waiting GetClusterNotify / local socket round trip",
           "BM_notify_wakeup/real_time", "BM_socket_round_trip/real_time", "<= 2", false},
          // What the wake-up adds to the change itself (the registry's write).
          {"registry change to a waiting GetClusterNotify / the same ClusterRegSetValue alone",
           "BM_notify_wakeup/real_time", "BM_cluster_reg_set_value/real_time", "none", false},
      });
}
