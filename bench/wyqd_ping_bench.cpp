// The cluster service's voted request floor, WYQD_CMD_PING over HA
// connections, against etcd 3.4's put on three members in the same run.
//
// Ours: three harness nodes (gsd_cluster.h) of the real qdgsd, each with its
// service manager and one-node Microsoft cluster, and the cluster service's
// test daemon wyqd_host on each (node 1's registry holds 1000 extra keys and
// wins the bidding).  The client is wyqdrpc --repeat on node 1: every ping
// is a group proposal that the three daemons vote on and record.
//   PingLatency: one HA connection, kLatencyPings pings one after the other:
//     ms a ping.
//   PingThroughput: kClients HA connections on threads of their own, each
//     kThroughputPings pings: pings per second.
//   Join (beside the ratios, no target): a fourth node's wyqd_host from
//     its start to "ready": the join protocol with the oldest member's
//     stream of a registry of 1000 keys.
// etcd: three members (/usr/bin/etcd, Debian's etcd-server) on 127.0.0.21
// to 23, their data in the program's directory; the clients talk to member
// 1 through its v3 HTTP gateway (POST /v3/kv/put) over keep-alive
// connections, one per client thread, the same counts as ours.
// Ratios: ms a ping over ms an etcd put (target at most 0.9), pings per
// second over puts per second (target at least 1.1).  Without etcd the
// reference is not measured and says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_nodes.h"

namespace {

constexpr int kNodes = 4;  // three serve; the fourth joins
constexpr int kLatencyPings = 200;
constexpr int kClients = 16;
constexpr int kThroughputPings = 50;
constexpr int kWaitMs = 120000;
constexpr int kEtcdFirstAddress = 21;

bench_figures g_figures;
std::unique_ptr<gsd_cluster::cluster> g_cluster;
wyqd_node_settings g_settings;
pid_t g_hosts[kNodes + 1] = {};
bool g_up = false;
int g_runs = 0;

std::vector<pid_t> g_etcd;
std::string g_etcd_address;
uint16_t g_etcd_port = 0;
bool g_etcd_up = false;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- ours --------------------------------------------------------------------

std::string HostOut(int n) { return g_cluster->log_dir(n) + "/wyqd_host.out"; }

pid_t StartHost(int n, const std::vector<std::string>& args) {
  return g_cluster->start_client(n, qdtest::test_bin("wyqd_host"), args, HostOut(n));
}

bool HostReady(int n, int ms) {
  return qdtest::wait_until(
      [&] { return qdtest::read_file(HostOut(n)).find("ready\n") != std::string::npos; }, ms);
}

bool StartOurs() {
  g_settings.service = "wyqd_bench";
  g_settings.group = "WYQD_BENCH_GROUP";
  g_settings.ha_ping_timeout_ms = 10000;
  gsd_cluster::options o = wyqd_node_options(kNodes, g_settings);
  o.log_level = 0x3;
  g_cluster = bench_daemons(o);
  if (!g_cluster) return false;
  g_hosts[1] = StartHost(1, {"--no-test-family", "--timestamp", "9", "--keys", "1000"});
  for (int n = 2; n <= 3; ++n) g_hosts[n] = StartHost(n, {"--no-test-family", "--timestamp", "7"});
  for (int n = 1; n <= 3; ++n)
    if (g_hosts[n] <= 0 || !HostReady(n, kWaitMs)) {
      std::fprintf(stderr, "node %d's cluster service did not become ready\n", n);
      return false;
    }
  return true;
}

// wyqdrpc --repeat on node 1: the seconds of clients x count pings; -1 on
// a failure.
double Pings(int clients, int count) {
  const std::string out = g_cluster->log_dir(1) + "/wyqdrpc." + std::to_string(++g_runs);
  pid_t p = g_cluster->start_client(
      1, qdtest::test_bin("wyqdrpc"),
      {"--ha", "--repeat", std::to_string(count), "--clients", std::to_string(clients),
       g_settings.service, g_cluster->address(1), "0x1080004"},
      out);
  if (p <= 0 || qdtest::wait_child(p, kWaitMs) != 0) return -1;
  int k = 0, c = 0, failed = 0;
  long long ns = 0;
  if (std::sscanf(qdtest::read_file(out).c_str(), "repeated: %d %d %lld %d", &k, &c, &ns, &failed) != 4 ||
      failed != 0 || ns <= 0)
    return -1;
  return static_cast<double>(ns) / 1e9;
}

void PingLatency(benchmark::State& state) {
  if (!g_up) return state.SkipWithError("our cluster is not up");
  for (auto _ : state) {
    const double s = Pings(1, kLatencyPings);
    if (s <= 0) return state.SkipWithError("a ping failed");
    state.SetIterationTime(s);
    g_figures.add("ours: ms a ping", s * 1000 / kLatencyPings);
  }
}
BENCHMARK(PingLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void PingThroughput(benchmark::State& state) {
  if (!g_up) return state.SkipWithError("our cluster is not up");
  for (auto _ : state) {
    const double s = Pings(kClients, kThroughputPings);
    if (s <= 0) return state.SkipWithError("a ping failed");
    state.SetIterationTime(s);
    g_figures.add("ours: pings/s, 16 clients", kClients * kThroughputPings / s);
  }
}
BENCHMARK(PingThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The fourth node joins and leaves again (SIGTERM) at each repetition.
void Join(benchmark::State& state) {
  if (!g_up) return state.SkipWithError("our cluster is not up");
  for (auto _ : state) {
    std::remove(HostOut(4).c_str());
    const auto start = std::chrono::steady_clock::now();
    g_hosts[4] = StartHost(4, {"--no-test-family"});
    if (g_hosts[4] <= 0 || !HostReady(4, kWaitMs)) return state.SkipWithError("node 4 did not join");
    const double s = Seconds(start);
    state.SetIterationTime(s);
    g_figures.add("ours: ms a join, hive of 1000 keys", s * 1000);
    kill(g_hosts[4], SIGTERM);
    qdtest::wait_child(g_hosts[4], kWaitMs);
    g_hosts[4] = 0;
    // The others back to serving before the next measurement.
    qdtest::wait_until([] { return Pings(1, 1) > 0; }, 30000);
  }
}
BENCHMARK(Join)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- etcd ----------------------------------------------------------------------

bool Connect(const std::string& address, uint16_t port, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (*fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(*fd);
    return false;
  }
  timeval wait{10, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return true;
}

// One HTTP/1.1 exchange on a keep-alive connection: true for a 200 answer
// (its body in *body).
bool Http(int fd, const std::string& method, const std::string& path, const std::string& body,
          std::string* answer, std::string* pending) {
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: etcd\r\nConnection: keep-alive\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t k = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  std::string& in = *pending;
  char buffer[4096];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
    if (k <= 0) return false;
    in.append(buffer, static_cast<size_t>(k));
  }
  const std::string head = in.substr(0, head_end);
  size_t length = 0;
  const size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  while (in.size() < head_end + 4 + length) {
    ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
    if (k <= 0) return false;
    in.append(buffer, static_cast<size_t>(k));
  }
  *answer = in.substr(head_end + 4, length);
  in.erase(0, head_end + 4 + length);
  return head.rfind("HTTP/1.1 200", 0) == 0;
}

bool StartEtcd(const std::string& dir) {
  if (access("/usr/bin/etcd", X_OK) != 0) {
    std::fprintf(stderr, "no /usr/bin/etcd (apt-get install etcd-server): the reference is not measured\n");
    return false;
  }
  std::vector<std::string> addresses;
  for (int i = 1; i <= 3; ++i) addresses.push_back(gsd_cluster::node_address(kEtcdFirstAddress, i));
  const std::vector<uint16_t> ports = qdtest::free_ports(6, SOCK_STREAM, addresses);
  const std::vector<uint16_t> client_ports(ports.begin(), ports.begin() + 3);
  const std::vector<uint16_t> peer_ports(ports.begin() + 3, ports.end());
  std::string members;
  for (int i = 0; i < 3; ++i)
    members += (i ? "," : "") + std::string("m") + std::to_string(i + 1) + "=http://" + addresses[i] + ":" +
               std::to_string(peer_ports[i]);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "m" + std::to_string(i + 1);
    const std::string client = "http://" + addresses[i] + ":" + std::to_string(client_ports[i]);
    const std::string peer = "http://" + addresses[i] + ":" + std::to_string(peer_ports[i]);
    pid_t p = gsd_cluster::spawn("/usr/bin/etcd",
                                 {"--name", name, "--data-dir", dir + "/" + name,
                                  "--listen-client-urls", client, "--advertise-client-urls", client,
                                  "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                                  "--initial-cluster", members, "--initial-cluster-state", "new",
                                  "--initial-cluster-token", "wyqd-bench", "--log-level", "error"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + dir}, "", dir + "/" + name + ".err");
    if (p <= 0) return false;
    g_etcd.push_back(p);
  }
  g_etcd_address = addresses[0];
  g_etcd_port = client_ports[0];
  // Up once a put through member 1 succeeds.
  return qdtest::wait_until(
      [] {
        int fd = -1;
        if (!Connect(g_etcd_address, g_etcd_port, &fd)) return false;
        std::string answer, pending;
        bool ok = Http(fd, "POST", "/v3/kv/put", "{\"key\":\"dXA=\",\"value\":\"dXA=\"}", &answer, &pending);
        ::close(fd);
        return ok;
      },
      60000);
}

// clients connections to member 1, each count puts one after the other;
// the seconds, -1 on a failure.
double Puts(int clients, int count) {
  std::vector<int> fds(static_cast<size_t>(clients), -1);
  for (int& fd : fds)
    if (!Connect(g_etcd_address, g_etcd_port, &fd)) return -1;
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      std::string answer, pending;
      // key "bench" and value "ping", base64.
      const std::string body = "{\"key\":\"YmVuY2g=\",\"value\":\"cGluZw==\"}";
      for (int n = 0; n < count; ++n)
        if (!Http(fds[static_cast<size_t>(k)], "POST", "/v3/kv/put", body, &answer, &pending)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  const double s = Seconds(start);
  for (int fd : fds) ::close(fd);
  return failed == 0 ? s : -1;
}

void EtcdLatency(benchmark::State& state) {
  if (!g_etcd_up) return state.SkipWithError("no etcd reference");
  for (auto _ : state) {
    const double s = Puts(1, kLatencyPings);
    if (s <= 0) return state.SkipWithError("a put failed");
    state.SetIterationTime(s);
    g_figures.add("etcd: ms a put", s * 1000 / kLatencyPings);
  }
}
BENCHMARK(EtcdLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void EtcdThroughput(benchmark::State& state) {
  if (!g_etcd_up) return state.SkipWithError("no etcd reference");
  for (auto _ : state) {
    const double s = Puts(kClients, kThroughputPings);
    if (s <= 0) return state.SkipWithError("a put failed");
    state.SetIterationTime(s);
    g_figures.add("etcd: puts/s, 16 clients", kClients * kThroughputPings / s);
  }
}
BENCHMARK(EtcdThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyqd_ping_bench", &argc, argv)) return 1;
  g_up = StartOurs();
  if (!g_up) std::fprintf(stderr, "our side is not measured\n");
  const std::string etcd_dir = qdwin::instance_dir() + "/etcd";
  std::error_code ec;
  std::filesystem::create_directories(etcd_dir, ec);
  g_etcd_up = StartEtcd(etcd_dir);
  ratio_reporter reporter;
  bench_cluster_run(reporter);
  ratio_reporter::report("ping latency / etcd put", g_figures.paired("ours: ms a ping", "etcd: ms a put", false),
                         "<= 0.9");
  ratio_reporter::report("pings/s / etcd puts/s, 16 clients",
                         g_figures.paired("ours: pings/s, 16 clients", "etcd: puts/s, 16 clients", false), ">= 1.1");
  g_figures.report();
  std::fflush(stdout);
  for (pid_t p : g_etcd) {
    kill(p, SIGTERM);
    qdtest::wait_child(p, 10000);
  }
  for (pid_t p : g_hosts)
    if (p > 0) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, 10000);
    }
  g_cluster.reset();
  return 0;
}
