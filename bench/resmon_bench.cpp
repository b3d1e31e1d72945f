// The resource monitor against the cluster's own resources and against the
// DLL's calls made in one process, in the same run, on one node whose
// ntnoded, ntsvcd and clussvc (bench_mscs.h) this program starts:
//
//   BM_dll_online          OnlineClusterResource of a resdll_probe resource
//                          that comes online at once, until the 0x100
//                          notification after which it reads online (its
//                          offline untimed): library -> clussvc -> resrcmon
//                          -> the DLL and back to the port
//   BM_builtin_online      the same for a built-in "IP Address" resource
//                          without delay (clussvc alone)
//   BM_monitor_is_alive    the monitor's CPU time (its utime and stime) for
//                          10,000 IsAlive polls of an online probe resource
//                          (IsAlivePollInterval 1 ms)
//   BM_in_process_is_alive the thread CPU time of 10,000 IsAlive calls of the
//                          same DLL loaded into this process, at the same
//                          pace (one a millisecond, sleeping between)
//
// After the runs the ratios ours / baseline are printed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_mscs.h"
#include "bench_ratio.h"
#include "qdtest.h"
#include "qdwin/library.h"
#include "qdwin/resapi.h"

namespace {

using namespace qdwin;

constexpr int kPolls = 10000;

mscs_bench_node& the_node() {
  static mscs_bench_node n("resmon_bench");
  return n;
}

int32_t state_of(HRESOURCE r) { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr); }

// Waits (at most 10 s) for a 0x100 event of name after which r is in state s.
bool event_until(HCHANGE port, HRESOURCE r, const std::wstring& name, int32_t s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    wchar_t buf[64];
    DWORD chars = 64, filter = 0;
    DWORD_PTR key = 0;
    if (GetClusterNotify(port, &key, &filter, buf, &chars, 1000) != 0) continue;
    if (std::wstring(buf, chars) == name && state_of(r) == s) return true;
  }
  return false;
}

// A resource in a group of its own, made by the first repetition.
struct resource_of {
  HGROUP group = nullptr;
  HRESOURCE res = nullptr;
  resource_of(const wchar_t* group_name, const wchar_t* name, const wchar_t* type) {
    HCLUSTER c = the_node().cluster;
    group = c ? CreateClusterGroup(c, group_name) : nullptr;
    if (c && !group) group = OpenClusterGroup(c, group_name);
    res = group ? CreateClusterResource(group, name, type, 0) : nullptr;
    if (group && !res) res = OpenClusterResource(c, name);
    if (!res) std::fprintf(stderr, "resmon_bench: resource %ls: error %u\n", name, get_last_error());
  }
  ~resource_of() {
    if (res) CloseClusterResource(res);
    if (group) CloseClusterGroup(group);
  }
};

void online_to_event(benchmark::State& state, const wchar_t* name, const wchar_t* type) {
  mscs_bench_node& n = the_node();
  if (n.cluster == nullptr) {
    state.SkipWithError("no cluster");
    return;
  }
  CreateClusterResourceType(n.cluster, L"probebench", L"probebench", L"resdll_probe.dll", 3600000, 3600000);
  resource_of r((std::wstring(L"G") + name).c_str(), name, type);
  HCHANGE port = CreateClusterNotifyPort(nullptr, n.cluster, CLUSTER_CHANGE_RESOURCE_STATE, 1);
  if (!r.res || !port) {
    state.SkipWithError("no resource or port");
    return;
  }
  for (auto _ : state) {
    DWORD rc = OnlineClusterResource(r.res);
    if ((rc != 0 && rc != ERROR_IO_PENDING) || !event_until(port, r.res, name, ClusterResourceOnline)) {
      std::fprintf(stderr, "resmon_bench: online %u, state %d\n", rc, state_of(r.res));
      state.SkipWithError("the online or its event failed");
      break;
    }
    state.PauseTiming();
    OfflineClusterResource(r.res);
    for (int i = 0; i < 1000 && state_of(r.res) != ClusterResourceOffline; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wchar_t buf[64];
    DWORD chars = 64, filter = 0;
    DWORD_PTR key = 0;
    while (GetClusterNotify(port, &key, &filter, buf, &chars, 0) == 0) chars = 64;
    state.ResumeTiming();
  }
  CloseClusterNotifyPort(port);
}

void BM_dll_online(benchmark::State& state) { online_to_event(state, L"D", L"probebench"); }
BENCHMARK(BM_dll_online)->UseRealTime();
void BM_builtin_online(benchmark::State& state) { online_to_event(state, L"B", L"IP Address"); }
BENCHMARK(BM_builtin_online)->UseRealTime();

// The node's resource monitor: its process id (0 when none).
uint32_t monitor_pid() {
  const std::string want = "QD_INSTANCE_DIR=" + the_node().dir + std::string(1, '\0');
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = qdtest::read_file("/proc/" + pid + "/cmdline");
    if (cmd.rfind("resrcmon", 0) == 0 && qdtest::read_file("/proc/" + pid + "/environ").find(want) != std::string::npos)
      return uint32_t(std::stoul(pid));
  }
  return 0;
}

// A process's CPU time (user and system) in seconds.
double cpu_seconds(uint32_t pid) {
  std::string stat = qdtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  if (std::sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

off_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_monitor_is_alive(benchmark::State& state) {
  mscs_bench_node& n = the_node();
  CreateClusterResourceType(n.cluster, L"probepoll", L"probepoll", L"resdll_probe.dll", 3600000, 1);
  resource_of r(L"GQ", L"Q", L"probepoll");
  DWORD rc = r.res ? OnlineClusterResource(r.res) : ERROR_INVALID_HANDLE;
  for (int i = 0; i < 5000 && state_of(r.res) != ClusterResourceOnline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t pid = monitor_pid();
  if ((rc != 0 && rc != ERROR_IO_PENDING) || state_of(r.res) != ClusterResourceOnline || pid == 0) {
    state.SkipWithError("no online resource in a monitor");
    return;
  }
  const std::string log = n.dir + "/log/resdll_probe.log";
  const off_t line = off_t(std::string("Q IsAlive\n").size());
  for (auto _ : state) {
    off_t from = file_size(log);
    double cpu = cpu_seconds(pid);
    while (file_size(log) - from < kPolls * line) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.SetIterationTime(cpu_seconds(pid) - cpu);
  }
  OfflineClusterResource(r.res);
  for (int i = 0; i < 5000 && state_of(r.res) != ClusterResourceOffline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_monitor_is_alive)->UseManualTime()->Iterations(1);

DWORD no_status(RESOURCE_HANDLE, RESOURCE_STATUS*) { return 0; }
void no_log(RESOURCE_HANDLE, LOG_LEVEL, LPCWSTR, ...) {}

void BM_in_process_is_alive(benchmark::State& state) {
  mscs_bench_node& n = the_node();
  resource_of r(L"GL", L"L", L"probepoll");
  hmodule m = load_library("resdll_probe.dll");
  auto startup = m ? reinterpret_cast<PSTARTUP_ROUTINE>(get_proc_address(m, "Startup")) : nullptr;
  CLRES_FUNCTION_TABLE* table = nullptr;
  HKEY key = r.res ? GetClusterResourceKey(r.res, KEY_ALL_ACCESS) : nullptr;
  if (!startup || !key || startup(L"probepoll", 0x100, 0x100, no_status, no_log, &table) != 0) {
    state.SkipWithError("the DLL or the resource's key");
    return;
  }
  RESID id = table->V1Functions.Open(L"L", key, nullptr);
  for (auto _ : state) {
    timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPolls; ++i) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      benchmark::DoNotOptimize(table->V1Functions.IsAlive(id));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    state.SetIterationTime(double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9);
  }
  table->V1Functions.Close(id);
  ClusterRegCloseKey(key);
  (void)n;
}
BENCHMARK(BM_in_process_is_alive)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  the_node();
  return bench_ratio_main(
      argc, argv,
      {
          {"OnlineClusterResource to its notification: probe DLL / built-in", "BM_dll_online/real_time",
           "BM_builtin_online/real_time", "<= 1.5", false},
          {"CPU of 10,000 IsAlive polls: resrcmon / the calls in one process",
           "BM_monitor_is_alive/iterations:1/manual_time", "BM_in_process_is_alive/iterations:1/manual_time",
           "<= 2", false},
      });
}
