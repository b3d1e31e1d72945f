// Shared-disk heartbeat and partition arbitration.
//
// DeathToResult: time from a node's death (the survivor records its new
// view) to the survivor's arbitration result, by interval and retry count;
// the dead node never moves to the new generation, so the check runs all its
// passes (expected about 2 x interval x (retries + 1)).
// HeartbeatWrite against RawDsyncPwrite: one heartbeat write of the library
// (lock, counter, one sector through the page buffer) and a bare O_DSYNC
// pwrite of one sector of the same file, in the same run.
//
// After the runs the program prints the mean and the largest ratio of the
// measured time to the expected one over all settings of DeathToResult, and
// the ratio HeartbeatWrite / RawDsyncPwrite.
//
// Runs in QD_INSTANCE_DIR, or in a temporary directory made for the run.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "qdpa.h"
#include "qdpa_blocks.h"
#include "qdwin/node.h"

namespace {

constexpr int kSector = 512;
std::string g_disk;

void callback(uint32_t) {}

void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void write_sector(uint32_t sector, const unsigned char* bytes) {
  int fd = ::open(g_disk.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (::pwrite(fd, bytes, kSector, static_cast<off_t>(sector) * kSector) != kSector) std::abort();
  ::close(fd);
}

// Cluster {0, 1, 2} of generation 4; node 1 has moved to 5 seeing {0, 1};
// node 2 is dead with its last block of generation 4.
void lay_out_failure() {
  unsigned char s[kSector] = {};
  put_le32(s, 4);
  s[4] = s[5] = s[6] = 1;
  write_sector(33, s);
  std::memset(s, 0, sizeof s);
  put_le32(s, 9);
  put_le32(s + 4, 5);
  s[8] = s[9] = 1;
  write_sector(68, s);
  std::memset(s, 0, sizeof s);
  put_le32(s, 9);
  put_le32(s + 4, 4);
  s[8] = s[9] = s[10] = 1;
  write_sector(69, s);
}

bool init_node0() { return qdpa_init(0, 3, g_disk.c_str(), callback) == QDPA_RC_OK; }

void DeathToResult(benchmark::State& state) {
  const int interval = static_cast<int>(state.range(0));
  const int retries = static_cast<int>(state.range(1));
  if (!init_node0()) {
    state.SkipWithError("qdpa_init failed");
    return;
  }
  qdpa_heartbeat_interval_set(interval);
  qdpa_leave_timeout_set(2 * interval * retries + 1);
  lay_out_failure();
  const short view[] = {0, 1};
  int result = 0;
  for (auto _ : state) {
    qdpa_node_info_update(2, view);
    qdpa_membership_check(1, &result);
  }
  state.counters["expected_ms"] = 2.0 * interval * (retries + 1);
  state.counters["won"] = result;
  qdpa_heartbeat_interval_set(1);
  qdpa_terminate();
}
constexpr int kIntervals[] = {10, 50, 100};
constexpr int kRetries[] = {0, 1, 2, 4};
BENCHMARK(DeathToResult)
    ->ArgNames({"interval_ms", "retries"})
    ->ArgsProduct({{std::begin(kIntervals), std::end(kIntervals)},
                   {std::begin(kRetries), std::end(kRetries)}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void HeartbeatWrite(benchmark::State& state) {
  if (!init_node0()) {
    state.SkipWithError("qdpa_init failed");
    return;
  }
  qdpa_disk disk = OpenQdpaDisk();
  for (auto _ : state) {
    qdpl_lock_private_req_block(cdb.lock);
    ++htbtNIBp->counter;
    int ok = WriteNIB(disk, htbtNIBp, 0);
    qdpl_lock_private_rel(cdb.lock);
    if (!ok) state.SkipWithError("WriteNIB failed");
  }
  close_handle(disk);
  qdpa_heartbeat_interval_set(1);
  qdpa_terminate();
}
BENCHMARK(HeartbeatWrite)->Unit(benchmark::kMicrosecond);

void RawDsyncPwrite(benchmark::State& state) {
  int fd = ::open(g_disk.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  void* page = std::aligned_alloc(4096, 4096);
  std::memset(page, 0, 4096);
  for (auto _ : state) {
    ++*static_cast<uint32_t*>(page);
    if (::pwrite(fd, page, kSector, 70 * kSector) != kSector) state.SkipWithError("pwrite failed");
  }
  std::free(page);
  ::close(fd);
}
BENCHMARK(RawDsyncPwrite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const bench_node node("qdpa_bench");
  if (!node.ok()) return 1;
  g_disk = qdwin::instance_dir() + "/qdpa_bench.disk";
  int fd = ::open(g_disk.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 128 * kSector) != 0) return 1;
  ::close(fd);

  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({{"heartbeat write / raw O_DSYNC pwrite", "HeartbeatWrite", "RawDsyncPwrite",
                     "none", false}});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Measured over expected death-to-result times (both in milliseconds).
  double sum = 0, largest = 0;
  int settings = 0;
  for (int interval : kIntervals)
    for (int retries : kRetries) {
      const auto t =
          reporter.times.find("DeathToResult/interval_ms:" + std::to_string(interval) +
                              "/retries:" + std::to_string(retries) + "/iterations:3/real_time");
      if (t == reporter.times.end()) continue;
      const double r = ratio_reporter::median(t->second) / (2.0 * interval * (retries + 1));
      sum += r;
      largest = std::max(largest, r);
      ++settings;
    }
  print_ratio_line("death to result / 2 x interval x (retries + 1), mean",
                   settings == std::size(kIntervals) * std::size(kRetries) ? sum / settings : -1,
                   "none");
  print_ratio_line("death to result / 2 x interval x (retries + 1), largest",
                   settings == std::size(kIntervals) * std::size(kRetries) ? largest : -1, "none");
  const int status = reporter.finish();

  ::unlink(g_disk.c_str());
  return status;
}
