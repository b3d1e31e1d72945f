// The switch console's protocol client (AgentAPI) against raw exchanges of
// the same bytes, in the same run, with switch services (meshwatch with its
// switch manager stand-in, one adapter each) on 127.0.0.2 to 127.0.0.17,
// each in a network namespace of its own, and the console at 127.0.0.18 in
// another (testing/netns, loopback plan): the broadcasts are real.
//
//   BM_client_discovery/N  WakeDiscovery to the N-th response dequeued on
//                          the main thread (the broadcaster's cycle: the
//                          interface list, one broadcast out of the
//                          console's interface, the receiver thread, the
//                          hello queue, the posted message)
//   BM_raw_discovery/N     the same 12 bytes broadcast out of the same
//                          interface, N responses read
//   BM_client_monitor      Monitor through the client to its completion
//                          handled on the main thread (a connection and a
//                          thread per command)
//   BM_raw_monitor         a connect, the same 376 bytes out, 1004 in, close
//   BM_client_status,      GetFabricStatus the same two ways (the service
//   BM_raw_status          asks the switch manager stand-in through its
//                          pipes)
//
// Ratios: ours / baseline; discovery <= 1.1 at 4 and 16 nodes, Monitor
// <= 1.2, GetFabricStatus without target.  The client's cycle waits 100 ms
// after each send; an iteration pauses the clock until that cycle is over,
// so that each WakeDiscovery finds the broadcaster waiting; its counters
// split an iteration at the broadcast (wake_to_send_us, send_to_last_us).
// Needs root (network namespaces); says why and measures nothing otherwise.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "bench_ratio.h"
#include "bench_udp.h"
#include "fsd/fsd_protocol.h"
#include "fsd_node.h"
#include "meshpanel/agent_api.h"
#include "meshpanel/meshpanel_os.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/kobj.h"
#include "qdwin/winsock_udp.h"

namespace {

using namespace meshpanel;
using Clock = std::chrono::steady_clock;

constexpr int kMaxNodes = 16;
constexpr int kConsoleMember = kMaxNodes + 1;
constexpr const char* kConsole = "127.0.0.18";
constexpr int kWaitMs = 5000;  // bound of every wait of an iteration

// The main window of the benchmark: the protocol client's posts and sends
// queued for the main thread, which pumps them while an iteration waits.
// Events are not measured: send() drops them at once.
class bench_window final : public MainWindow {
 public:
  explicit bench_window(qdwin::handle wake) : wake_(wake) {}

  void post(unsigned msg) override {
    std::lock_guard<std::mutex> g(lock_);
    posted_.push_back(msg);
    changed_.notify_all();
  }
  void send(unsigned msg, const void* data, size_t size) override {
    if (msg != kMsgCommandComplete) return;
    std::unique_lock<std::mutex> g(lock_);
    const uint64_t mine = ++sent_;
    sends_.push_back({data, size});
    changed_.notify_all();
    changed_.wait(g, [&] { return handled_ >= mine; });
  }
  void set_timer(unsigned, unsigned) override {}
  void kill_timer(unsigned) override {}
  void EndBusy() override {}
  void WakeDiscovery() override { qdwin::set_event(wake_); }
  int MessageBox(const std::string&, const std::string&, int) override { return kIdOk; }

  // Main thread: handles what arrives until done() holds (true) or ms pass
  // or the client reports a fatal failure (false).
  bool pump_until(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(lock_);
    while (!done()) {
      if (!changed_.wait_until(g, end, [&] { return !posted_.empty() || !sends_.empty(); })) return false;
      while (!posted_.empty()) {
        const unsigned msg = posted_.front();
        posted_.pop_front();
        if (msg == kMsgDiscoveryFailed || msg == kMsgEventSocketLost) return false;
        if (msg == kMsgHelloQueued) {
          unsigned char h[fsd::kHelloResponseSize];
          while (DequeueHello(h) == 0) {
            fsd::HelloResponse r;
            fsd::decode_hello_response(h, sizeof h, &r);
            hellos_[std::string(fsd::text_of(r.computername))] = r;
            ++dequeued_;
          }
        }
      }
      while (!sends_.empty()) {
        fsd::FsdResponse r;
        fsd::decode_fsd_response(sends_.front().first, sends_.front().second, &r);
        sends_.pop_front();
        completed_[r.Seq] = r.status;
        ++handled_;
        changed_.notify_all();
      }
    }
    return true;
  }

  // Main thread, inside pump_until's done() or between pumps.
  uint64_t dequeued() const { return dequeued_; }
  bool completed(uint32_t seq, uint32_t* status) const {
    auto it = completed_.find(seq);
    if (it == completed_.end()) return false;
    *status = it->second;
    return true;
  }
  std::map<std::string, fsd::HelloResponse> hellos() {
    std::lock_guard<std::mutex> g(lock_);
    return hellos_;
  }

 private:
  qdwin::handle wake_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<unsigned> posted_;
  std::deque<std::pair<const void*, size_t>> sends_;
  uint64_t sent_ = 0, handled_ = 0, dequeued_ = 0;
  std::map<uint32_t, uint32_t> completed_;
  std::map<std::string, fsd::HelloResponse> hellos_;
};

// The broadcaster's send to the console itself closes the sends of a
// cycle; its time tells when the cycle's last 100 ms wait ends.
std::atomic<long long> g_self_sends{0};
std::atomic<long long> g_self_sent_ns{0};
std::atomic<long long> g_broadcast_ns{0};  // the cycle's broadcast, for the counters
int (*g_real_sendto)(qdwin::socket_t, const void*, int, int, const sockaddr_in&) = nullptr;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int counting_sendto(qdwin::socket_t s, const void* buffer, int size, int flags, const sockaddr_in& to) {
  if (to.sin_addr.s_addr == INADDR_BROADCAST) g_broadcast_ns = now_ns();
  const int r = g_real_sendto(s, buffer, size, flags, to);
  if (to.sin_addr.s_addr == ::inet_addr(kConsole)) {
    g_self_sent_ns = now_ns();
    ++g_self_sends;
  }
  return r;
}

// The cluster: services on members 1 to kMaxNodes (started as asked), the
// console's namespace kConsoleMember.
class bench_fabric {
 public:
  bool start(std::string* why) {
    std::vector<std::string> addresses;
    for (int k = 1; k <= kConsoleMember; ++k) addresses.push_back(k == kConsoleMember ? kConsole : address(k));
    if (!cluster_.start_loopback_with_localhost(addresses, why)) return false;
    for (int k = 1; k <= kMaxNodes; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "node%02d", k + 1);
      nodes_.push_back(std::make_unique<fsdtest::switch_node>(name, address(k), fsdtest::switch_node_options{1, "", 1000}));
      const fsdtest::switch_node& n = *nodes_.back();
      registries_.push_back(std::make_unique<qdtest::held_child>(
          qdtest::bin("ntnoded"), std::vector<std::string>{}, n.instance() + "/ntnoded.ready", n.env()));
      if (!registries_.back()->ok()) return *why = "ntnoded of " + n.name() + " did not start", false;
      if (std::string failed = n.install_service(0, "F" + std::to_string(k)); !failed.empty())
        return *why = n.name() + ": " + failed, false;
    }
    services_.assign(kMaxNodes, -1);
    return true;
  }
  // Services 1 to count run, the others not; false when one did not start.
  bool ensure(int count) {
    for (int k = kMaxNodes; k > count; --k)
      if (services_[k - 1] > 0) {
        ::kill(services_[k - 1], SIGINT);  // the debug mode's Ctrl+C ends the switch manager too
        qdtest::wait_child(services_[k - 1], 20000);
        services_[k - 1] = -1;
      }
    for (int k = 1; k <= count; ++k) {
      if (services_[k - 1] > 0) continue;
      const fsdtest::switch_node& n = *nodes_[k - 1];
      const std::string log = n.instance() + "/log/MESHWTCH.LOG";
      const size_t before = fsdtest::occurrences(qdtest::read_file(log), "Receiving on port");
      services_[k - 1] = cluster_.spawn(k, n.service_argv(100), n.instance() + "/meshwatch.out", false);
      if (services_[k - 1] <= 0) return false;
      started_.push_back({k, before});
    }
    // Started side by side; each has said that it serves.
    for (auto [k, before] : started_) {
      const std::string log = nodes_[k - 1]->instance() + "/log/MESHWTCH.LOG";
      if (!qdtest::wait_until(
              [&] { return fsdtest::occurrences(qdtest::read_file(log), "Receiving on port") > before; }, 30000))
        return false;
    }
    started_.clear();
    running_ = count;
    return true;
  }
  int running() const { return running_; }
  netns_cluster& cluster() { return cluster_; }

 private:
  static std::string address(int k) { return "127.0.0." + std::to_string(k + 1); }
  netns_cluster cluster_;
  std::vector<std::unique_ptr<fsdtest::switch_node>> nodes_;
  std::vector<std::unique_ptr<qdtest::held_child>> registries_;
  std::vector<pid_t> services_;
  std::vector<std::pair<int, size_t>> started_;
  int running_ = 0;
};

bench_fabric* g_fabric = nullptr;
bench_window* g_window = nullptr;
qdwin::handle g_wake = nullptr;
bool g_discovering = false;

// Waits (clock paused by the caller) until the broadcaster's cycle that
// made self-send number after is over and it waits on the wake event.
bool wait_cycle_end(long long after) {
  if (!qdtest::wait_until([&] { return g_self_sends.load() > after; }, kWaitMs)) return false;
  const long long quiet = g_self_sent_ns.load() + 150'000'000LL;  // its 100 ms wait, the socket closed
  while (now_ns() < quiet) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

// The services of count nodes, and the client discovering (once).
bool ready(benchmark::State& state, int count) {
  if (!g_fabric->ensure(count)) {
    state.SkipWithError("the switch services did not start");
    return false;
  }
  if (!g_discovering) {
    g_discovering = true;
    const long long sends = g_self_sends;
    const uint64_t before = g_window->dequeued();
    if (Discover(g_window, {}, {}, 180, 3, g_wake) != 0 ||
        !g_window->pump_until([&] { return g_window->dequeued() >= before + static_cast<uint64_t>(count); }, kWaitMs) ||
        !wait_cycle_end(sends)) {
      state.SkipWithError("the client's discovery did not start");
      return false;
    }
  }
  g_window->pump_until([] { return false; }, 50);  // late answers of earlier cycles
  return true;
}

void BM_client_discovery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!ready(state, n)) return;
  double to_send_us = 0, to_last_us = 0;
  for (auto _ : state) {
    const long long sends = g_self_sends;
    const uint64_t want = g_window->dequeued() + static_cast<uint64_t>(n);
    const long long woken = now_ns();
    g_window->WakeDiscovery();
    if (!g_window->pump_until([&] { return g_window->dequeued() >= want; }, kWaitMs)) {
      state.SkipWithError("responses missing");
      break;
    }
    const long long last = now_ns();
    state.PauseTiming();
    to_send_us += static_cast<double>(g_broadcast_ns - woken) / 1000;
    to_last_us += static_cast<double>(last - g_broadcast_ns) / 1000;
    const bool over = wait_cycle_end(sends);
    g_window->pump_until([] { return false; }, 1);
    state.ResumeTiming();
    if (!over) {
      state.SkipWithError("the cycle did not end");
      break;
    }
  }
  // Where the time goes: the wake-up to the broadcast, and on to the last
  // response dequeued (means per iteration, microseconds).
  state.counters["wake_to_send_us"] = benchmark::Counter(to_send_us, benchmark::Counter::kAvgIterations);
  state.counters["send_to_last_us"] = benchmark::Counter(to_last_us, benchmark::Counter::kAvgIterations);
}

void BM_raw_discovery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!ready(state, n)) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me = address_of(kConsole, 0);
  socklen_t len = sizeof me;
  int on = 1;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    state.SkipWithError("no socket");
    if (fd >= 0) ::close(fd);
    return;
  }
  fsd::HelloRequest req;
  req.port = ntohs(me.sin_port);
  unsigned char out[fsd::kHelloRequestSize];
  fsd::encode_hello_request(req, out);
  const sockaddr_in to = address_of("255.255.255.255", fsd::kDefaultDiscoveryPort);
  for (auto _ : state) {
    ::sendto(fd, out, sizeof out, MSG_DONTROUTE, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    int got = 0;
    unsigned char in[fsd::kHelloResponseSize];
    pollfd p{fd, POLLIN, 0};
    while (got < n && ::poll(&p, 1, kWaitMs) == 1)
      if (::recv(fd, in, sizeof in, 0) == static_cast<ssize_t>(sizeof in) && in[0] == fsd::kHelloResponseId) ++got;
    if (got < n) {
      state.SkipWithError("responses missing");
      break;
    }
  }
  ::close(fd);
}

// Node02's response: where its commands go.
bool first_node(benchmark::State& state, fsd::HelloResponse* h) {
  if (!ready(state, g_fabric->running() ? g_fabric->running() : 1)) return false;
  auto hellos = g_window->hellos();
  auto it = hellos.find("NODE02");
  if (it == hellos.end()) it = hellos.find("node02");
  if (it == hellos.end()) {
    state.SkipWithError("no response of node02");
    return false;
  }
  *h = it->second;
  return true;
}

void client_command(benchmark::State& state, const std::function<int(const fsd::HelloResponse&)>& issue) {
  fsd::HelloResponse h;
  if (!first_node(state, &h)) return;
  for (auto _ : state) {
    const int seq = issue(h);
    uint32_t status = 99;
    if (seq <= 0 || !g_window->pump_until([&] { return g_window->completed(static_cast<uint32_t>(seq), &status); },
                                          kWaitMs) ||
        status != fsd::kStatusSuccess) {
      state.SkipWithError("the command failed");
      break;
    }
  }
}

void raw_command(benchmark::State& state, uint16_t type) {
  fsd::HelloResponse h;
  if (!first_node(state, &h)) return;
  fsd::FsdRequest r;
  r.type = type;
  r.adapter = static_cast<uint16_t>(h.number);
  r.eventport = EventPort();
  unsigned char out[fsd::kFsdRequestSize];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(h.exaddr);
  to.sin_port = htons(h.port);
  for (auto _ : state) {
    ++r.Seq;
    fsd::encode_fsd_request(r, out);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = address_of(kConsole, 0);
    size_t got = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, out, sizeof out, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof out)) {
      unsigned char in[fsd::kFsdResponseSize];
      for (ssize_t n; got < sizeof in && (n = ::recv(fd, in + got, sizeof in - got, 0)) > 0;)
        got += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got != fsd::kFsdResponseSize) {
      state.SkipWithError("no answer");
      break;
    }
  }
}

void BM_client_monitor(benchmark::State& state) {
  client_command(state, [](const fsd::HelloResponse& h) {
    return Monitor(1, h.port, h.exaddr, static_cast<int>(h.number));
  });
}
void BM_raw_monitor(benchmark::State& state) { raw_command(state, fsd::kMonitor); }
void BM_client_status(benchmark::State& state) {
  client_command(state, [](const fsd::HelloResponse& h) {
    return GetFabricStatus(h.port, h.exaddr, static_cast<int>(h.number));
  });
}
void BM_raw_status(benchmark::State& state) { raw_command(state, fsd::kGetFabricStatus); }

// Registered one by one, so that they run in this order: the services of 4
// nodes, then of 16.
BENCHMARK(BM_client_discovery)->Arg(4)->Iterations(25)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_discovery)->Arg(4)->Iterations(25)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_client_discovery)->Arg(16)->Iterations(25)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_discovery)->Arg(16)->Iterations(25)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_client_monitor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_monitor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_client_status)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_status)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::initializer_list<bench_ratio> ratios = {
      {"console discovery, 4 nodes / raw broadcast exchange", "BM_client_discovery/4/iterations:25/real_time",
       "BM_raw_discovery/4/iterations:25/real_time", "<= 1.1", false},
      {"console discovery, 16 nodes / raw broadcast exchange", "BM_client_discovery/16/iterations:25/real_time",
       "BM_raw_discovery/16/iterations:25/real_time", "<= 1.1", false},
      {"console Monitor round trip / raw Monitor exchange", "BM_client_monitor/real_time", "BM_raw_monitor/real_time",
       "<= 1.2", false},
      {"console GetFabricStatus round trip / raw GetFabricStatus exchange", "BM_client_status/real_time",
       "BM_raw_status/real_time", "none", false}};
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) { reporter.print(ratios); });
  if (std::string why = netns_cluster::unavailable(); !why.empty()) {
    std::printf("meshpanel_client_bench: network namespaces: %s; nothing measured\n", why.c_str());
    bench_note_missing("network namespaces: " + why);
    return reporter.finish();
  }
  bench_node scratch("meshpanel_client_bench");
  const std::string console = qdtest::node_dir("node01");
  bench_fabric fabric;
  std::string why;
  if (!scratch.ok() || !fabric.start(&why)) {
    std::fprintf(stderr, "meshpanel_client_bench: %s\n", why.c_str());
    return 1;
  }
  g_fabric = &fabric;
  // The console: this process's main thread in its namespace (the client's
  // threads start from it and stay there), its trace file in its folder.
  setenv("QD_NODE_ADDRESS", kConsole, 1);
  if (::chdir(console.c_str()) != 0) return 1;
  g_wake = qdwin::create_event(nullptr, false, false);
  g_window = new bench_window(g_wake);  // never destroyed: the client's workers may outlive main
  g_real_sendto = meshpanel_os().sendto;
  meshpanel_os().sendto = counting_sendto;
  {
    netns_cluster::thread_in inside(fabric.cluster(), kConsoleMember);
    if (!inside.ok()) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    EndDiscover();
  }
  benchmark::Shutdown();
  const int status = reporter.finish();
  fabric.cluster().stop();
  return status;
}
