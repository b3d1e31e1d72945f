// The state-machine engine in this process, serving as the agent "wyrsl":
//  - getstate against the agent library's own exchange (a word no command
//    has: the framework's default answer), <= 1.5;
//  - an event request until its action starts, against the same exchange
//    plus a thread started and joined, <= 2.0;
//  - events per second through an empty action (queued by the action
//    interface) against a mutex-and-condition queue that starts a thread
//    per event, >= 0.5;
//  - "event -d 1" until its action starts against a 1 s timerfd, <= 1.01.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench_quiet.h"
#include "bench_ratio.h"
#include "bench_tcp.h"
#include "qdwin/library.h"
#include "wyrs_engine.h"
#include "wyrsse_action.h"

namespace {

long (*g_count)() = nullptr;

void write_text(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::exit(1);
  close(fd);
}

// The engine on a node directory of its own, its main loop on a thread,
// with machine b: every GO runs the empty action act_count.
void start_engine() {
  if (!getenv("QD_INSTALL_DIR")) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) std::exit(1);
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    setenv("QD_INSTALL_DIR", dir.substr(0, dir.rfind('/')).c_str(), 1);
  }
  char dir[] = "/tmp/wyrssebench.XXXXXX";
  if (!mkdtemp(dir)) std::exit(1);
  const std::string d = dir;
  mkdir((d + "/ha").c_str(), 0700);
  write_text(d + "/ha/default.cookie", "bench-cookie-0123456789\n", 0600);
  uint16_t port = 0;
  close(listen_loopback(&port));
  write_text(d + "/services", "wyrsl " + std::to_string(port) + "/tcp\n", 0600);
  write_text(d + "/b.smd",
             "beginmachine\n name = b\n library = wyrs_test_actions.dll\n"
             " beginstate\n  name = idle\n  action = waitevent\n  event = GO -> counted\n endstate\n"
             " beginstate\n  name = counted\n  action = act_count\n  event = GO -> counted\n"
             " endstate\nendmachine\n",
             0600);
  setenv("QD_INSTANCE_DIR", dir, 1);
  setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
  setenv("QD_SERVICES_FILE", (d + "/services").c_str(), 1);
  const char* argv[] = {"wyrsse_bench", "wyrsl", nullptr};
  if (InitializeAgentNoServer(2, const_cast<char**>(argv)) != 0 || SM_InitializeCore() != 0 ||
      SM_AddCommands() != 0 || CreateAgentSocket("wyrsl") != 0 ||
      SM_LoadStateMachine((d + "/b.smd").c_str(), nullptr) != 0)
    std::exit(1);
  void* actions = dlopen(qdwin::library_path("wyrs_test_actions.dll").c_str(), RTLD_NOW);
  g_count = actions ? reinterpret_cast<long (*)()>(dlsym(actions, "wyrs_test_actions_count"))
                    : nullptr;
  if (!g_count) std::exit(1);
  std::thread([] { RunMainLoop(); }).detach();
}

// One request; false (the case fails) without a reply or when the agent
// refused it (an event refused never reaches its action).
bool ask(benchmark::State& state, const char* text) {
  AgentReply* r = SendAgentMessage(text, "127.0.0.1", "wyrsl");
  if (!r) {
    state.SkipWithError("no reply");
    return false;
  }
  const bool refused = agent_get32(r->rc) == -1 && agent_get32(r->error) == EACCES;
  free(r);
  if (refused) state.SkipWithError("the agent refused a request (access denied)");
  return !refused;
}

// Polls the action's count every 10 us (a spinning waiter would take a
// processor from the engine's threads), 10 s at most; false (the case
// fails) when the action did not run.
bool wait_count(benchmark::State& state, long target) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_count() < target) {
    if (std::chrono::steady_clock::now() > end) {
      state.SkipWithError("the action did not run within 10 s");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  return true;
}

void BM_GetState(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  for (auto _ : state)
    if (!ask(state, "getstate b")) break;
}
BENCHMARK(BM_GetState)->UseRealTime()->MinTime(1.0);

void BM_AgentExchange(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  for (auto _ : state)
    if (!ask(state, "nosuchcommand")) break;
}
BENCHMARK(BM_AgentExchange)->UseRealTime()->MinTime(1.0);

void BM_EventToAction(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  for (auto _ : state) {
    const long next = g_count() + 1;
    if (!ask(state, "event GO b") || !wait_count(state, next)) break;
  }
}
BENCHMARK(BM_EventToAction)->UseRealTime()->MinTime(1.0);

void BM_ExchangeAndThread(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  for (auto _ : state) {
    if (!ask(state, "nosuchcommand")) break;
    std::thread([] {}).join();
  }
}
BENCHMARK(BM_ExchangeAndThread)->UseRealTime()->MinTime(1.0);

constexpr int kBatch = 200;

void BM_EventsThroughEmptyAction(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  for (auto _ : state) {
    const long target = g_count() + kBatch;
    for (int i = 0; i < kBatch; ++i) SM_ACTQueueEvent("GO", "b", nullptr, 0, 1);
    if (!wait_count(state, target)) break;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EventsThroughEmptyAction)->UseRealTime()->MinTime(1.0);

// The baseline queue: a consumer thread takes each event under the mutex
// and runs it on a thread of its own, started and joined.
void BM_ConditionQueueThreadPerEvent(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  std::mutex lock;
  std::condition_variable ready;
  std::deque<int> queue;
  long done = 0;
  bool stop = false;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      ready.wait(hold, [&] { return stop || !queue.empty(); });
      if (stop) return;
      queue.pop_front();
      hold.unlock();
      std::thread([] {}).join();
      hold.lock();
      ++done;
      ready.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> hold(lock);
    const long target = done + kBatch;
    for (int i = 0; i < kBatch; ++i) queue.push_back(i);
    ready.notify_all();
    ready.wait(hold, [&] { return done >= target; });
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  ready.notify_all();
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ConditionQueueThreadPerEvent)->UseRealTime()->MinTime(1.0);

void BM_DelayedEvent(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  for (auto _ : state) {
    const long next = g_count() + 1;
    if (!ask(state, "event -d 1 GO b") || !wait_count(state, next)) break;
  }
}
BENCHMARK(BM_DelayedEvent)->UseRealTime()->Iterations(3);

void BM_TimerFd(benchmark::State& state) {
  const quiet_stdout quiet;  // the engine writes its trace to standard output
  const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
  for (auto _ : state) {
    itimerspec t{};
    t.it_value.tv_sec = 1;
    timerfd_settime(fd, 0, &t, nullptr);
    uint64_t n = 0;
    ssize_t ignored = read(fd, &n, sizeof n);
    (void)ignored;
  }
  close(fd);
}
BENCHMARK(BM_TimerFd)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  start_engine();
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({
        {"engine getstate / agent exchange", "BM_GetState/min_time:1.000/real_time",
         "BM_AgentExchange/min_time:1.000/real_time", "<= 1.5", false},
        {"event to its action / exchange plus a thread", "BM_EventToAction/min_time:1.000/real_time",
         "BM_ExchangeAndThread/min_time:1.000/real_time", "<= 2.0", false},
        {"events per second through an empty action / queue and a thread per event",
         "BM_EventsThroughEmptyAction/min_time:1.000/real_time",
         "BM_ConditionQueueThreadPerEvent/min_time:1.000/real_time", ">= 0.5", true},
        {"event -d 1 to its action / 1 s timerfd", "BM_DelayedEvent/iterations:3/real_time",
         "BM_TimerFd/iterations:3/real_time", "<= 1.01", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int status = reporter.finish();
  _exit(status);
}
