// Trace client costs, each against a baseline measured in the same run:
//   - a trace point whose event bit is off, against an empty call of a
//     function that is not inlined;
//   - one record written by one process, against locking and unlocking an
//     uncontended process-shared pthread mutex plus copying the record;
//   - four processes writing at once, against four processes doing the
//     baseline's work on one shared pthread mutex.
//
// The program runs on a node of its own: it re-executes itself with
// QD_INSTANCE_DIR set to a fresh directory, turns trace on there (starting
// the keeper from the installation's bin directory), and turns it off and
// removes the directory at the end.  After the runs the three ratios are
// printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "qdwin/process.h"
#include "trc.h"

namespace {

constexpr uint32_t kHook = 0x02200000;
constexpr uint32_t kId = 0x01000001;
constexpr int kData = 16;  // caller's data per record, after the 16-byte head
constexpr uint32_t kRecordBytes = TRC_RECORD_OVERHEAD + TRC_RECORD_HEAD + kData;
constexpr uint32_t kOffBit = 0x20000000;  // no event code sets it
constexpr int kContenders = 4;
constexpr int kPerContender = 50000;
const char kPayload[kData + 1] = "0123456789abcdef";

__attribute__((noinline)) void empty_function(uint32_t v) {
  asm volatile("" : : "r"(v) : "memory");
}

// The baseline's shared state: a process-shared mutex and a ring of records.
struct shared_ring {
  pthread_mutex_t m;
  uint32_t pos;
  unsigned char ring[1 << 20];
};

std::string g_ring_name;
shared_ring* g_ring = nullptr;

shared_ring* map_ring(bool create) {
  int fd = shm_open(g_ring_name.c_str(), O_RDWR | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(shared_ring)) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(shared_ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* r = static_cast<shared_ring*>(p);
  if (create) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&r->m, &a);
    pthread_mutexattr_destroy(&a);
  }
  return r;
}

inline void baseline_record(shared_ring* r, uint32_t value) {
  unsigned char rec[kRecordBytes];
  uint32_t words[8] = {kRecordBytes, kHook, kId, value, 0, 0, 0, 0};
  pthread_mutex_lock(&r->m);
  std::memcpy(rec, words, sizeof words);
  std::memcpy(rec + sizeof words, kPayload, kData);
  if (r->pos + kRecordBytes + 4 > sizeof r->ring) r->pos = 0;
  std::memcpy(r->ring + r->pos, rec, kRecordBytes);
  r->pos += kRecordBytes;
  pthread_mutex_unlock(&r->m);
}

void BM_EmptyFunctionCall(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) empty_function(v++);
}
BENCHMARK(BM_EmptyFunctionCall);

void BM_TracePointOff(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) {
    if (trcevents & kOffBit) trcwriterec(kHook, kId, v, kData, kPayload, 0);
    ++v;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TracePointOff);

void BM_BaselineMutexAndCopy(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) baseline_record(g_ring, v++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMutexAndCopy);

void BM_TraceRecord(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) trcwriterec(kHook, kId, v++, kData, kPayload, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceRecord);

std::string g_self;

// Runs kContenders helpers of this program in the given mode at once and
// returns the seconds until the last one ended (0 on failure).
double run_contenders(const char* mode) {
  std::vector<pid_t> pids;
  std::string count = std::to_string(kPerContender);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kContenders; ++i) {
    pid_t p = fork();
    if (p == 0) {
      execl(g_self.c_str(), g_self.c_str(), mode, count.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(p);
  }
  bool ok = true;
  for (pid_t p : pids) {
    int status = 0;
    ok &= waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return ok ? d.count() : 0;
}

void contend(benchmark::State& state, const char* mode) {
  for (auto _ : state) {
    double s = run_contenders(mode);
    if (s == 0) {
      state.SkipWithError("a helper process failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kContenders * kPerContender);
}

void BM_FourProcessesBaseline(benchmark::State& state) { contend(state, "--baseline-writer"); }
BENCHMARK(BM_FourProcessesBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FourProcessesTracing(benchmark::State& state) { contend(state, "--trace-writer"); }
BENCHMARK(BM_FourProcessesTracing)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Helper modes: write n records and end.
int helper(const std::string& mode, int n) {
  if (mode == "--trace-writer") {
    for (int i = 0; i < n; ++i)
      trcwriterec(kHook, kId, static_cast<uint32_t>(i), kData, kPayload, 0);
    return trcPtr ? 0 : 1;
  }
  shared_ring* r = map_ring(false);
  if (!r) return 1;
  for (int i = 0; i < n; ++i) baseline_record(r, static_cast<uint32_t>(i));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  g_self = self;

  const char* node = std::getenv("QD_TRACE_BENCH_NODE");
  if (!node) {
    // A node of our own; the shared words are mapped when the trace library
    // loads, so the instance directory must be set before this program starts.
    char dir[] = "/tmp/qdtrbench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("QD_INSTANCE_DIR", dir, 1);
    setenv("QD_TRACE_BENCH_NODE", dir, 1);
    execv(g_self.c_str(), argv);
    return 1;
  }
  g_ring_name = "/qdtrbench." + std::to_string(std::hash<std::string>{}(node)&0xFFFFFF);
  if (argc == 3 && std::strncmp(argv[1], "--", 2) == 0 && std::strstr(argv[1], "-writer"))
    return helper(argv[1], std::atoi(argv[2]));

  g_ring = map_ring(true);
  if (!g_ring) {
    std::fprintf(stderr, "trace_bench: cannot create the baseline's shared memory\n");
    return 1;
  }
  uint8_t all[6][32];
  std::memset(all, 0xFF, sizeof all);
  if (trcOn(0, all, -1, -1, -1, 0, 0, 0, TRC_MAX_DATA_LIMIT, TRC_FLAG_MEMORY, all, nullptr,
            4 << 20) != 0) {
    std::fprintf(stderr, "trace_bench: trace on failed (trcErrno %d)\n", trcErrno);
    shm_unlink(g_ring_name.c_str());
    return 1;
  }
  int32_t keeper = trcPtr->keeper_pid;

  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({
        {"trace point, event off / empty call", "BM_TracePointOff", "BM_EmptyFunctionCall", "none",
         false},
        {"one trace record / shared mutex + copy", "BM_TraceRecord", "BM_BaselineMutexAndCopy",
         "none", false},
        {"4 processes: tracing / shared mutex + copy",
         "BM_FourProcessesTracing/iterations:3/manual_time",
         "BM_FourProcessesBaseline/iterations:3/manual_time", "none", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int status = reporter.finish();

  trcOff(0);
  for (int i = 0; i < 1000 && qdwin::process_alive(static_cast<uint32_t>(keeper)); ++i)
    usleep(10000);
  shm_unlink(g_ring_name.c_str());
  std::error_code ec;
  std::filesystem::remove_all(node, ec);
  return status;
}
