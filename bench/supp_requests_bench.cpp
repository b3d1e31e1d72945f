// The daemon's client connections: requests per second from 50 clients
// through the readers and the dispatcher to their decoded jobs, and the
// status query's round trip with 50 clients connected; each against an
// epoll server in this process that reads and decodes the same requests on
// the same kind of sessions (qdpl sessions of a server of its own).
//
// Ours: a one-node harness cluster whose daemon is qdgsd (log level
// errors only, so that refusals are not written).  Every client sends its
// init first.  In one iteration of the request run each of the 50 clients
// (a thread each) writes 200 votes and a status query (detail 1) back to
// back; its reader holds three of them read ahead in its slots and the
// session keeps the rest (the client's write waits while the session is
// full), so that each client keeps its three requests in flight at the
// reader.  The query's answer comes after every vote of its client was
// decoded (one client's requests run in the order sent), so the iteration
// ends when the last client has its answer.  The votes name a member token
// that the client does not have: decoded, made into a vote and refused.
//
// The baseline's one thread waits in epoll on the 50 sessions; for every
// request it copies the header and the body (as the readers do), decodes
// the vote into an object of its own and frees it, and answers a query
// with a text as long as the daemon's snapshot.
//
// The query round trip: one client's query (detail 1) and its answer while
// the 49 others stay connected, against the same at the baseline.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "benchmark/benchmark.h"
#include "gsd_cluster.h"
#include "qdpl.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "supp_client.h"

namespace {

using supp_client::client;

constexpr int kClients = 50;
constexpr int kVotes = 200;  // per client and iteration
constexpr int kWait = 60000;

std::unique_ptr<gsd_cluster::cluster> g_cluster;
std::vector<std::unique_ptr<client>> g_ours, g_base;
std::string g_snapshot;  // the daemon's answer text, as long as the baseline's

std::string Vote(int i) {
  // token 5: in the member list, no member there
  return supp_client::vote_body(5, 0, static_cast<uint32_t>(i), 1, 0);
}

// Every client writes its votes and a query; true when every answer came.
bool RequestRun(std::vector<std::unique_ptr<client>>& clients) {
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&, cl = c.get()] {
      for (int i = 0; i < kVotes; ++i)
        if (!cl->send(supp_client::kVote, Vote(i))) return;
      if (!cl->send(supp_client::kQuery, supp_client::query_body(1))) return;
      supp_client::notice n;
      if (cl->read_type(1, &n, kWait)) ++answered;
    });
  for (auto& t : threads) t.join();
  return answered == static_cast<int>(clients.size());
}

bool QueryOnce(client& c) {
  supp_client::notice n;
  return c.send(supp_client::kQuery, supp_client::query_body(1)) && c.read_type(1, &n, kWait);
}

// ---- the baseline: one epoll thread over the sessions -----------------------

// The descriptors of this process.
std::set<int> Descriptors() {
  std::set<int> fds;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0) fds.insert(fd);
  }
  return fds;
}

// A vote as the baseline decodes it.
struct decoded_vote {
  uint32_t token, number, value, default_value;
  uint16_t sequence;
  std::string state, message;
};

uint32_t Word(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class epoll_server {
 public:
  bool Open(const std::string& name) {
    if (qdpl_server_new(&server_, name.c_str(), 5, 5, 16384, 16384, 10000, 0, 0) != 0) return false;
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_;
    return ep_ >= 0 && stop_ >= 0 && epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev) == 0;
  }
  // Takes the session a client has just connected; its socket is the one
  // descriptor the accept adds (no other thread opens any meanwhile).
  bool Accept() {
    const std::set<int> before = Descriptors();
    qdpl_session s = nullptr;
    if (qdpl_session_server_new(&s, server_) != 0) return false;
    int fd = -1;
    for (int d : Descriptors())
      if (!before.count(d)) fd = d;
    if (fd < 0) return false;
    sessions_[fd] = s;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  ~epoll_server() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      if (write(stop_, &one, sizeof one) != sizeof one) {}
      thread_.join();
    }
    for (auto& [fd, s] : sessions_) qdpl_session_delete(s);
    if (server_) qdpl_server_delete(server_);
    if (ep_ >= 0) close(ep_);
    if (stop_ >= 0) close(stop_);
  }

 private:
  void Loop() {
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(ep_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == stop_) return;
        Drain(sessions_[events[i].data.fd]);
      }
    }
  }
  // Reads every whole request that has arrived on the session.
  void Drain(qdpl_session s) {
    for (;;) {
      qdpl_inmsg in = nullptr;
      void* data = nullptr;
      int length = 0;
      if (qdpl_read_timed_block(&in, s, &data, &length, nullptr, 0) != 0) return;
      Handle(s, static_cast<const unsigned char*>(data), length);
      qdpl_inmsg_delete(in);
    }
  }
  void Handle(qdpl_session s, const unsigned char* block, int length) {
    if (length < 4) return;
    auto* header = static_cast<unsigned char*>(qdpl_malloc(4));
    std::memcpy(header, block, 4);
    const uint16_t type = static_cast<uint16_t>(header[0] | header[1] << 8);
    const uint32_t body_length = static_cast<uint32_t>(length - 4);
    auto* body = static_cast<unsigned char*>(qdpl_malloc(static_cast<int>(body_length) + 1));
    std::memcpy(body, block + 4, body_length);
    if (type == supp_client::kVote && body_length >= 32) {
      const uint32_t ls = Word(body + 24);
      if (ls <= body_length - 32) {
        const uint32_t lp = Word(body + 28 + ls);
        if (lp <= body_length - 32 - ls) {
          auto* v = new decoded_vote{Word(body),
                                     Word(body + 8),
                                     Word(body + 16),
                                     Word(body + 20),
                                     static_cast<uint16_t>(body[4] | body[5] << 8),
                                     std::string(reinterpret_cast<char*>(body) + 28, ls),
                                     std::string(reinterpret_cast<char*>(body) + 32 + ls, lp)};
          benchmark::DoNotOptimize(v->token);
          delete v;
        }
      }
    } else if (type == supp_client::kQuery && body_length >= 12 && (Word(body) & 1)) {
      Answer(s, Word(body), Word(body + 4), Word(body + 8));
    }
    qdpl_free(body);
    qdpl_free(header);
  }
  // A query notice of the daemon's snapshot's length.
  void Answer(qdpl_session s, uint32_t detail, uint32_t target, uint32_t mask) {
    const int body = static_cast<int>(g_snapshot.size()) + 25;
    qdpl_outmsg out = nullptr;
    void* data = nullptr;
    if (qdpl_outmsg_new(&out, s, body + 4, &data) != 0) return;
    auto* p = static_cast<char*>(data);
    std::memset(p, 0, static_cast<size_t>(body) + 4);
    const uint32_t words[] = {1, 1, detail, target, mask, 0};
    std::memcpy(p, words, sizeof words);
    std::memcpy(p + 24, g_snapshot.data(), g_snapshot.size());
    qdpl_write_block(out);
    qdpl_outmsg_delete(out);
  }

  qdpl_server server_ = nullptr;
  int ep_ = -1, stop_ = -1;
  std::map<int, qdpl_session> sessions_;
  std::thread thread_;
};

std::unique_ptr<epoll_server> g_server;

// ---- set-up -----------------------------------------------------------------

bool StartOurs() {
  g_cluster = bench_one_daemon();
  if (!g_cluster) return false;
  bool ok = true;
  g_cluster->as_node(1, [&] {
    for (int i = 0; i < kClients && ok; ++i) {
      auto c = std::make_unique<client>();
      supp_client::init_request init;
      init.pid = static_cast<uint32_t>(getpid());
      ok = c->ok() && c->send(supp_client::kInit, supp_client::init_body(init));
      g_ours.push_back(std::move(c));
    }
  });
  if (!ok) {
    std::fprintf(stderr, "the daemon's endpoint took no %d clients\n", kClients);
    return false;
  }
  supp_client::notice n;
  if (!g_ours[0]->send(supp_client::kQuery, supp_client::query_body(1)) ||
      !g_ours[0]->read_type(1, &n, kWait)) {
    std::fprintf(stderr, "the daemon answered no query\n");
    return false;
  }
  g_snapshot = supp_client::query_text(n);
  return true;
}

bool StartBase() {
  g_server = std::make_unique<epoll_server>();
  const std::string name = "supp_bench_" + std::to_string(getpid());
  if (!g_server->Open(name)) return false;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<client>(name);
    if (!c->ok() || !g_server->Accept()) return false;
    g_base.push_back(std::move(c));
  }
  g_server->Start();
  return true;
}

void Requests(benchmark::State& state, std::vector<std::unique_ptr<client>>& clients) {
  if (clients.size() != kClients) {
    state.SkipWithError("no clients");
    return;
  }
  for (auto _ : state)
    if (!RequestRun(clients)) {
      state.SkipWithError("an answer did not come");
      return;
    }
  state.SetItemsProcessed(state.iterations() * kClients * (kVotes + 1));
}

void Query(benchmark::State& state, std::vector<std::unique_ptr<client>>& clients) {
  if (clients.size() != kClients) {
    state.SkipWithError("no clients");
    return;
  }
  for (auto _ : state)
    if (!QueryOnce(*clients[0])) {
      state.SkipWithError("an answer did not come");
      return;
    }
}

void BM_DaemonRequests(benchmark::State& state) { Requests(state, g_ours); }
void BM_EpollRequests(benchmark::State& state) { Requests(state, g_base); }
void BM_DaemonQuery(benchmark::State& state) { Query(state, g_ours); }
void BM_EpollQuery(benchmark::State& state) { Query(state, g_base); }

BENCHMARK(BM_DaemonRequests)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpollRequests)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonQuery)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EpollQuery)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

const bench_ratio kRatios[] = {
    {"supp requests/epoll, 50 clients", "BM_DaemonRequests/iterations:20/real_time",
     "BM_EpollRequests/iterations:20/real_time", "<= 2", false},
    {"supp query round trip/epoll, 50 clients", "BM_DaemonQuery/iterations:500/real_time",
     "BM_EpollQuery/iterations:500/real_time", "none", false},
};

}  // namespace

int main(int argc, char** argv) {
  static bench_node node("supp_requests_bench");
  if (!node.ok()) return 1;
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!StartOurs()) g_ours.clear();
  if (!StartBase()) {
    std::fprintf(stderr, "the baseline's server did not start\n");
    g_base.clear();
  }
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({kRatios[0], kRatios[1]});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_cluster && !g_cluster->sanitizer_reports().empty())
    std::fprintf(stderr, "sanitizer reports of the node:\n%s",
                 g_cluster->sanitizer_reports().c_str());
  g_ours.clear();
  g_base.clear();
  g_server.reset();
  g_cluster.reset();
  const int status = reporter.finish();
  return status;
}
