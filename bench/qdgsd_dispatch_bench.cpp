// Group services daemon dispatcher: the latency from a post on a receiver
// thread to its handler on the main thread (a ping-pong: the receiver posts,
// the handler hands the turn back), and inputs handled per second with five
// posting threads; each against a locked queue woken through an eventfd
// under epoll doing the same.
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DispatchControl.h"
#include "TraceStream.h"
#include "bench_ratio.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kPingPongs = 20000;
constexpr int kThreads = 5;
constexpr int kPostsPerThread = 20000;

// ---- the dispatcher ---------------------------------------------------------

// A descriptor whose receiver thread posts once per turn; the handler gives
// the turn back (as the topology thread's hand-over does).
class PingDescriptor : public KgsDescriptor {
 public:
  PingDescriptor() { sem_init(&turn_, 0, 0); }
  ~PingDescriptor() override { sem_destroy(&turn_); }
  void HandleInput() override {
    ++handled;
    sem_post(&turn_);
  }
  void Receiver(int n) {
    for (int i = 0; i < n; ++i) {
      gDispatchControl->Post(this);
      sem_wait(&turn_);
    }
  }
  long handled = 0;

 private:
  sem_t turn_;
};

class CountDescriptor : public KgsDescriptor {
 public:
  void HandleInput() override { ++handled; }
  long handled = 0;
};

void BM_DispatcherPingPong(benchmark::State& state) {
  if (!gDispatchControl) DispatchControl::Create();
  PingDescriptor d;
  for (auto _ : state) {
    d.handled = 0;
    std::thread receiver([&] { d.Receiver(kPingPongs); });
    while (d.handled < kPingPongs) gDispatchControl->RunOnePass();
    receiver.join();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongs);
}

void BM_DispatcherFiveThreads(benchmark::State& state) {
  if (!gDispatchControl) DispatchControl::Create();
  std::vector<CountDescriptor> sources(kThreads);
  for (auto _ : state) {
    for (auto& s : sources) s.handled = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPostsPerThread; ++i) gDispatchControl->Post(&sources[t]);
      });
    }
    long total = 0;
    while (total < static_cast<long>(kThreads) * kPostsPerThread) {
      if (gDispatchControl->RunOnePass()) ++total;
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPostsPerThread);
}

// ---- the baseline: eventfd + epoll ------------------------------------------

// A locked queue of inputs with one eventfd under epoll: a post queues its
// source and writes the eventfd once (one wake-up per item); the loop waits
// only when it has taken every queued input, reads the eventfd's count and
// takes the queue's inputs in order.
struct EpollLoop {
  int ep = epoll_create1(0);
  int fd = eventfd(0, 0);
  std::mutex lock;
  std::deque<int> queue;
  std::deque<int> taken;
  explicit EpollLoop(int) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  ~EpollLoop() {
    close(fd);
    close(ep);
  }
  void Post(int i) {
    {
      std::lock_guard<std::mutex> g(lock);
      queue.push_back(i);
    }
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
  // Takes one input, waiting when none is queued; its source.
  int TakeOne() {
    if (taken.empty()) {
      epoll_event ev;
      if (epoll_wait(ep, &ev, 1, 600000) != 1) return -1;
      uint64_t v;
      if (read(fd, &v, sizeof v) != sizeof v) return -1;
      std::lock_guard<std::mutex> g(lock);
      taken.swap(queue);
      queue.clear();
    }
    if (taken.empty()) return -1;
    const int s = taken.front();
    taken.pop_front();
    return s;
  }
};

void BM_EpollPingPong(benchmark::State& state) {
  EpollLoop loop(1);
  sem_t turn;
  sem_init(&turn, 0, 0);
  for (auto _ : state) {
    std::thread receiver([&] {
      for (int i = 0; i < kPingPongs; ++i) {
        loop.Post(0);
        sem_wait(&turn);
      }
    });
    for (int handled = 0; handled < kPingPongs;) {
      if (loop.TakeOne() == 0) {
        ++handled;
        sem_post(&turn);
      }
    }
    receiver.join();
  }
  sem_destroy(&turn);
  state.SetItemsProcessed(state.iterations() * kPingPongs);
}

void BM_EpollFiveThreads(benchmark::State& state) {
  EpollLoop loop(kThreads);
  for (auto _ : state) {
    std::vector<long> handled(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPostsPerThread; ++i) loop.Post(t);
      });
    }
    long total = 0;
    while (total < static_cast<long>(kThreads) * kPostsPerThread) {
      int s = loop.TakeOne();
      if (s >= 0) {
        ++handled[s];
        ++total;
      }
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPostsPerThread);
}

BENCHMARK(BM_DispatcherPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EpollPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispatcherFiveThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EpollFiveThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_initialize(&argc, argv);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({
        {"post-to-handler latency: dispatcher / epoll", "BM_DispatcherPingPong/real_time",
         "BM_EpollPingPong/real_time", "<= 2", false},
        {"inputs from 5 threads: dispatcher / epoll", "BM_DispatcherFiveThreads/real_time",
         "BM_EpollFiveThreads/real_time", "<= 2", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int status = reporter.finish();
  return status;
}
