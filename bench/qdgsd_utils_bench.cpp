// Group services daemon foundations: the delayed-job heap against
// std::priority_queue of the same entries, and a trace-stream line against
// snprintf + write of the same text.  After the runs the two ratios are
// printed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <queue>
#include <vector>

#include "DelayedJob.h"
#include "TraceStream.h"
#include "bench_ratio.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kJobs = 100000;

class NopJob : public DelayedJob {
 public:
  explicit NopJob(uint32_t s) : DelayedJob("nop", s, 0, false) {}
  void main() override {}
};

void BM_DelayedJobScheduleAndRun(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration must wind the clock back, because the previous one left it at 3000 and the
    // delays are meant to count from 1000.
    DelayedJob::SetCurrentTime(TimeClass(1000, 0));
    // The multiplier shares no factor with 1000, so the delays come out scattered (0, 919, 838,
    // ...) and each value from 0 to 999 occurs 100 times. The largest product, 99999 * 7919, still
    // fits in an int.
    for (int i = 0; i < kJobs; ++i) new NopJob(static_cast<uint32_t>((i * 7919) % 1000));
    DelayedJob::SetCurrentTime(TimeClass(3000, 0));
    DelayedJob::RunDueJobs();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_DelayedJobScheduleAndRun)->Unit(benchmark::kMillisecond);

// The baseline: the same entries (heap objects with a due time and an id)
// through std::priority_queue, popped and deleted in order.
struct Entry {
  virtual ~Entry() = default;
  virtual void main() {}
  TimeClass due;
  uint16_t id;
};
// std::priority_queue keeps its greatest element on top, so "greater" here means due later: the
// earliest entry surfaces first, and equal due times go by the smaller id.
struct Later {
  bool operator()(const Entry* a, const Entry* b) const {
    if (b->due < a->due) return true;
    if (a->due < b->due) return false;
    return a->id > b->id;
  }
};

void BM_StdPriorityQueueBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::priority_queue<Entry*, std::vector<Entry*>, Later> q;
    uint16_t id = 0;
    TimeClass now(1000, 0);
    for (int i = 0; i < kJobs; ++i) {
      auto* e = new Entry;
      e->due = now;
      e->due += TimeClass(static_cast<uint32_t>((i * 7919) % 1000), 0);
      // The 16-bit id wraps to 0 after 65535, so it repeats within the 100000 entries; it only
      // breaks ties between equal due times.
      e->id = id++;
      q.push(e);
    }
    // The latest due time is 1000 + 999 = 1999, so at 3000 the loop drains the queue and deletes
    // every entry.
    TimeClass later(3000, 0);
    while (!q.empty() && q.top()->due <= later) {
      Entry* e = q.top();
      q.pop();
      e->main();
      delete e;
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_StdPriorityQueueBaseline)->Unit(benchmark::kMillisecond);

void BM_TraceStreamLine(benchmark::State& state) {
  TraceStreamResetForTest();
  gTraceStream.SetGlobalLevel(kDefaultTraceLevel);
  TraceLogConfigure("null", -1, "/dev/null");
  TraceLogOpen(") could not open log file: ");
  int n = 0;
  for (auto _ : state) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Descriptor " << n << " of group " << 42u
                 << " has just been Deregistered!!" << endl;
    ++n;
  }
  TraceStreamResetForTest();
}
BENCHMARK(BM_TraceStreamLine);

void BM_SnprintfWriteBaseline(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int n = 0;
  char buf[4096];
  for (auto _ : state) {
    // The text is far shorter than the buffer, so len is the full line without its terminating
    // null, and exactly that many bytes are written.
    int len = std::snprintf(buf, sizeof buf,
                            " TRACE_ERROR : in main: Descriptor %d of group %u has just been "
                            "Deregistered!!\n",
                            n, 42u);
    benchmark::DoNotOptimize(write(fd, buf, static_cast<size_t>(len)));
    ++n;
  }
  close(fd);
}
BENCHMARK(BM_SnprintfWriteBaseline);

}  // namespace

int main(int argc, char** argv) {
  // The benchmark names are matched as strings, so renaming a function above means changing it
  // here too.
  return bench_ratio_main(argc, argv,
                          {{"delayed-job heap / std::priority_queue", "BM_DelayedJobScheduleAndRun",
                            "BM_StdPriorityQueueBaseline", "none", false},
                           {"trace-stream line / snprintf + write", "BM_TraceStreamLine",
                            "BM_SnprintfWriteBaseline", "none", false}});
}
