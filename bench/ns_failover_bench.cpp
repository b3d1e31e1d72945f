// The name server's failover, domain formation and lookup round trip.
// Failover and formation in the real group services daemon (qdgsd) against
// Corosync CPG's kill-to-configuration-change, both with every node in a
// network namespace of its own, the namespaces joined by veth pairs to a
// bridge (ours: the harness's namespace mode, gsd_cluster.h; CPG:
// cpg_group.h).
//
// CpgKillToConfchg/N (3 and 5 members): kill -9 of member N's corosync to
// the configuration change on every survivor; corosync's token timeout of
// the group is printed beside it.
// NsFailover/N (3 and 5 nodes): each repetition lays out a fresh cluster
// of qdgsd daemons whose topology stand-in detects a death after the same
// time as corosync's token timeout (interval_ms x missed of qdtsd.conf),
// then:
//   - domain formation: from the start of the first daemon (every topology
//     daemon already sees every node) to every node settled (kBecomeNS on
//     one, kCertain on the others);
//   - member death: kill -9 of the highest member's daemon and topology
//     daemon to the name server's "NS  Delete  protocol completed." (its
//     deletion from the name server's meta-group); the member then comes
//     back and is inserted again (not timed);
//   - name-server death: kill -9 of the name server's daemon and topology
//     daemon to the new name server's kBecomeNS and to every survivor
//     settled (a survivor that does not settle within 60 s of the new name
//     server leaves that figure not measured and is counted).
// Each death is split into detection (kill to the first survivor's "DOWN:
// <node>"), fixed waits (the recovery coronation timer, from "setting the
// coronation timer" to its pop) and protocol rounds (the rest).
//
// The daemons' own log stamps have a resolution of a second and are those
// of the last dispatcher pass, so the times here are those at which this
// program reads each line from the logs, which it polls every 2 ms while
// it waits (CLOCK_MONOTONIC, shared by every namespace).
//
// NsLookupRoundTrip against UdpPingPong: three nodes of the test driver
// with the daemon's real name server (qdgsd_nstest); 200 provider
// inserts of new groups on a member, each timed by the driver from
// MGInsertSelf (NS::Lookup to the name server) to the SelfInsertedCallback
// that MGLookupCallback hands up at once (the member becomes the new
// group's GL), median; against the median of 1000 UDP round trips of 16
// bytes between the same member and the name server's node.
// UdpPingPongAfterIdle: 200 of those round trips, each after 1 ms of idle
// time as between two lookups, printed only: the cost of waking idle
// threads (and processors) on this machine, which the lookup pays at each
// of its hand-overs and the back-to-back ping-pong does not.
//
// Ratios: our time over CPG's kill-to-confchg of the same size and
// repetition, target at most 1.0; the lookup over the ping-pong, target at
// most 3.  Needs root and corosync (libcpg-dev at
// build time); without them the program says why and prints every line as
// not measured.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_driver.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "bench_udp.h"
#include "cpg_group.h"
#include "gsd_cluster.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr int kInterval = 100;  // our topology's heartbeat interval (ms)
constexpr int kWaitMs = 60000;  // every wait for a protocol's step
constexpr const char* kSettledNS = "Entering nsState NS::ENsState(7):kBecomeNS";
constexpr const char* kSettledMember = "Entering nsState NS::ENsState(6):kCertain";
constexpr const char* kCoronationSet = "setting the coronation timer to";
constexpr const char* kCoronationPop = "NsTimer popped: NsTimer::ENsTimer(2):kCoronation";
constexpr const char* kDeleted = "NS  Delete  protocol completed.";

bench_figures g_figures;
std::string g_scratch;
std::map<int, long> g_token_ms;  // corosync's token timeout by member count

std::string nodes_label(int n) { return std::to_string(n) + " nodes"; }

// The sanitizer reports of a cluster's nodes, if any, to standard error.
void report_sanitizers(const gsd_cluster::cluster* c) {
  if (c == nullptr) return;
  if (const std::string r = c->sanitizer_reports(); !r.empty())
    std::fprintf(stderr, "sanitizer reports of the nodes:\n%s", r.c_str());
}

// ---- the daemons' log lines, stamped as they are read ----------------------

// Reads every node's qdgsd.log on from where it stopped and stamps each
// whole line with the time it was read.  One thread uses it.
class log_tail {
 public:
  explicit log_tail(const gsd_cluster::cluster& c)
      : c_(c), offset_(c.size() + 1, 0), partial_(c.size() + 1), lines_(c.size() + 1) {}

  // Reads what the logs gained since the last poll.
  void poll() {
    for (int n = 1; n <= c_.size(); ++n) read(n);
  }

  // Lines of node n read so far (an index for find and wait).
  size_t mark(int n) const { return lines_[n].size(); }

  // The stamp of the first line of node n at or after index from that
  // contains text; -1 when there is none within timeout_ms.
  long long wait(int n, const std::string& text, size_t from, int timeout_ms) {
    const long long end = netns_monotonic_ns() + timeout_ms * 1000000LL;
    for (;;) {
      poll();
      for (size_t i = from; i < lines_[n].size(); ++i)
        if (lines_[n][i].second.find(text) != std::string::npos) return lines_[n][i].first;
      if (netns_monotonic_ns() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Node n's daemon is about to start again: its old log goes (the daemon
  // truncates the file when it opens it), reading starts again from the
  // beginning of the new one.  The mark of the new one's first line.
  size_t restart(int n) {
    read(n);
    std::error_code ec;
    std::filesystem::remove(path(n), ec);
    offset_[n] = 0;
    partial_[n].clear();
    return mark(n);
  }

 private:
  std::string path(int n) const { return c_.log_dir(n) + "/qdgsd.log"; }

  void read(int n) {
    std::ifstream in(path(n), std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const long long size = static_cast<long long>(in.tellg());
    if (size <= offset_[n]) return;
    in.seekg(offset_[n]);
    std::string chunk(static_cast<size_t>(size - offset_[n]), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset_[n] += static_cast<long long>(chunk.size());
    const long long now = netns_monotonic_ns();
    std::string& rest = partial_[n];
    rest += chunk;
    size_t start = 0;
    for (size_t nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1)
      lines_[n].emplace_back(now, rest.substr(start, nl - start));
    rest.erase(0, start);
  }

  const gsd_cluster::cluster& c_;
  std::vector<long long> offset_;
  std::vector<std::string> partial_;
  std::vector<std::vector<std::pair<long long, std::string>>> lines_;
};

// ---- our cluster -------------------------------------------------------------

// One death's times (ms from the kill): the first survivor's report, the
// coronation timer's wait (0 when none ran) and the end.
struct death_times {
  double detection = -1, fixed = 0, total = -1;
};

class ns_cluster {
 public:
  // Lays out nodes nodes (topology detection detect_ms), starts every
  // daemon once every topology daemon sees every node; *formation_ms:
  // from the first start to every node settled.
  bool start(int nodes, int detect_ms, double* formation_ms, std::string* error) {
    gsd_cluster::options o;
    o.nodes = nodes;
    o.daemon = qdtest::bin("qdgsd");
    o.directory = qdwin::instance_dir() + "/ns" + std::to_string(nodes);
    o.netns = true;
    o.interval_ms = kInterval;
    o.missed = std::max(1, detect_ms / kInterval);
    o.start_daemons = false;
    c_ = std::make_unique<gsd_cluster::cluster>(o);
    if (!c_->up()) return fail(error, "the cluster did not come up: " + c_->error());
    for (int n = 1; n <= nodes; ++n)
      for (int m = 1; m <= nodes; ++m)
        if (m != n &&
            !c_->wait_log(n, "qdtsd.log", "node " + std::to_string(m) + " joined", kWaitMs))
          return fail(error,
                      "node " + std::to_string(n) + " did not see node " + std::to_string(m));
    tail_ = std::make_unique<log_tail>(*c_);
    const long long first = netns_monotonic_ns();
    for (int n = 1; n <= nodes; ++n)
      if (!c_->start_daemon(n, false)) return fail(error, "a daemon did not start");
    long long settled = 0;
    ns_ = 0;
    for (int n = 1; n <= nodes; ++n) {
      const long long t = settle_time(n, 0);
      if (t < 0) return fail(error, "node " + std::to_string(n) + " did not settle");
      settled = std::max(settled, t);
    }
    if (ns_ == 0) return fail(error, "no node became the name server");
    alive_.assign(nodes + 1, true);
    *formation_ms = static_cast<double>(settled - first) / 1e6;
    return true;
  }

  void stop() {
    tail_.reset();
    report_sanitizers(c_.get());
    c_.reset();
  }
  int size() const { return c_ ? c_->size() : 0; }

  // kill -9 of member (not the name server): to the name server's end of
  // the delete protocol; then the member comes back and settles again.
  bool kill_member(int member, death_times* d, std::string* error) {
    const size_t from = tail_->mark(ns_);
    const long long killed = kill_node(member);
    if (killed < 0) return fail(error, "the member could not be killed");
    const long long down = tail_->wait(ns_, "DOWN: " + std::to_string(member), from, kWaitMs);
    const long long deleted = tail_->wait(ns_, kDeleted, from, kWaitMs);
    if (down < 0 || deleted < 0) return fail(error, "the name server did not delete the member");
    d->detection = ms(down - killed);
    d->total = ms(deleted - killed);
    return back(member, error);
  }

  // kill -9 of the name server: to its successor's kBecomeNS (*to_ns) and
  // to every survivor settled (d->total stays -1 when one did not settle;
  // *unsettled counts them).
  bool kill_ns(death_times* d, double* to_ns, int* unsettled, std::string* error) {
    const int dead = ns_;
    std::map<int, size_t> from;
    for (int n = 1; n <= size(); ++n)
      if (n != dead && alive_[n]) from[n] = tail_->mark(n);
    const long long killed = kill_node(dead);
    if (killed < 0) return fail(error, "the name server could not be killed");
    long long down = -1, set = -1, pop = -1;
    for (auto& [n, i] : from) {
      const long long t = tail_->wait(n, "DOWN: " + std::to_string(dead), i, kWaitMs);
      if (t < 0) return fail(error, "node " + std::to_string(n) + " did not see the death");
      down = down < 0 ? t : std::min(down, t);
    }
    // The crown prince may be another survivor than the first.
    long long ns_at = -1;
    ns_ = 0;
    const long long end = netns_monotonic_ns() + kWaitMs * 1000000LL;
    while (ns_ == 0 && netns_monotonic_ns() < end)
      for (auto& [n, i] : from)
        if (const long long t = tail_->wait(n, kSettledNS, i, 5); t >= 0) {
          ns_ = n;
          ns_at = t;
          set = tail_->wait(n, kCoronationSet, i, 0);
          pop = tail_->wait(n, kCoronationPop, i, 0);
          break;
        }
    if (ns_ == 0) return fail(error, "no survivor became the name server");
    long long all = ns_at;
    *unsettled = 0;
    for (auto& [n, i] : from) {
      if (n == ns_) continue;
      const long long left = (ns_at - netns_monotonic_ns()) / 1000000 + kWaitMs;
      const long long t = tail_->wait(n, kSettledMember, i, static_cast<int>(std::max(0LL, left)));
      if (t < 0)
        ++*unsettled;
      else
        all = std::max(all, t);
    }
    d->detection = ms(down - killed);
    d->fixed = set >= 0 && pop >= 0 ? ms(pop - set) : 0;
    d->total = *unsettled == 0 ? ms(all - killed) : -1;
    *to_ns = ms(ns_at - killed);
    return true;
  }

  // The highest node that is not the name server.
  int member() const {
    for (int n = size(); n >= 1; --n)
      if (n != ns_ && alive_[n]) return n;
    return 0;
  }

 private:
  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }
  static double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

  // When node n (reading from index from) settled; notes the name server.
  long long settle_time(int n, size_t from) {
    const long long end = netns_monotonic_ns() + kWaitMs * 1000000LL;
    while (netns_monotonic_ns() < end) {
      if (long long t = tail_->wait(n, kSettledNS, from, 0); t >= 0) {
        ns_ = n;
        return t;
      }
      if (long long t = tail_->wait(n, kSettledMember, from, 20); t >= 0) return t;
    }
    return -1;
  }

  // kill -9 of node n's daemon and topology daemon; the time just before.
  long long kill_node(int n) {
    tail_->poll();
    const long long t = netns_monotonic_ns();
    if (!c_->kill_daemon(n) || !c_->kill_topology(n)) return -1;
    alive_[n] = false;
    return t;
  }

  // Node n comes back: its topology daemon first (every survivor sees it
  // join), then its daemon, until it settled again.
  bool back(int n, std::string* error) {
    const std::string joined = "node " + std::to_string(n) + " joined";
    std::map<int, int> seen;
    for (int m = 1; m <= size(); ++m)
      if (m != n && alive_[m]) seen[m] = c_->count(m, "qdtsd.log", joined);
    if (!c_->start_topology(n)) return fail(error, "the killed node's topology did not start");
    for (auto& [m, times] : seen)
      if (!c_->wait_log(m, "qdtsd.log", joined, kWaitMs, times + 1))
        return fail(error, "the killed node did not join again");
    const size_t from = tail_->restart(n);
    if (!c_->start_daemon(n, false)) return fail(error, "the killed node did not start again");
    if (tail_->wait(n, kSettledMember, from, kWaitMs) < 0)
      return fail(error, "the killed node did not settle again");
    alive_[n] = true;
    return true;
  }

  std::unique_ptr<gsd_cluster::cluster> c_;
  std::unique_ptr<log_tail> tail_;
  std::vector<bool> alive_;
  int ns_ = 0;
};

// ---- the lookup round trip ------------------------------------------------

// Three nodes of the test driver built with the daemon's real name server
// (qdgsd_nstest), for the lookup round trip of a member and a raw UDP
// ping-pong between the same two nodes.
class lookup_nodes {
 public:
  bool start(std::string* error) {
    gsd_cluster::options o;
    o.nodes = 3;
    o.daemon = qdtest::test_bin("qdgsd_nstest");
    o.directory = qdwin::instance_dir() + "/lookup";
    o.netns = true;
    c_ = std::make_unique<gsd_cluster::cluster>(o);
    if (!c_->up()) return fail(error, "the cluster did not come up: " + c_->error());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (ns_ == 0 && std::chrono::steady_clock::now() < end) {
      for (int n = 1; n <= 3; ++n)
        if (c_->count(n, "qdgsd.log", kSettledNS) > 0) ns_ = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ns_ == 0) return fail(error, "no node became the name server");
    member_ = ns_ == 1 ? 2 : 1;
    // Every member settled, so that no insert of the name server's
    // meta-group runs beside the lookups.
    for (int n = 1; n <= 3; ++n)
      if (n != ns_ && !c_->wait_log(n, "qdgsd.log", kSettledMember, kWaitMs))
        return fail(error, "node " + std::to_string(n) + " did not settle");
    return true;
  }
  void stop() {
    report_sanitizers(c_.get());
    c_.reset();
  }
  bool up() const { return c_ != nullptr; }

  // count provider inserts of new groups on the member, each answered by
  // the name server's lookup (the group's GL is then the member itself, so
  // MGLookupCallback hands SelfInsertedCallback up at once); the driver's
  // own time from MGInsertSelf to that upcall, median in *us.
  bool lookups(int count, double* us, std::string* error) {
    std::vector<double> t;
    for (int i = 0; i < count; ++i) {
      const std::string name = "lk" + std::to_string(++groups_);
      if (driver_command(*c_, member_, "insert " + name + " provider").empty())
        return fail(error, "the member's driver refused an insert");
      // The driver's commands run on the daemon's main thread: the first
      // poll waits until the answer is in, so that it does not queue ahead
      // of the answer it measures.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::map<std::string, long long> v;
      if (!driver_wait_value(*c_, member_, "upcalls " + name, "insert_us", 0, 10000, &v, 1))
        return fail(error, "no lookup answer within 10 s");
      t.push_back(static_cast<double>(v["insert_us"]));
    }
    *us = ratio_reporter::median(t);
    return true;
  }

  // count UDP round trips of 16 bytes from the member to an echo on the
  // name server's node, median in *us; with gap_us, each after that much
  // idle time (the pace of the lookups, whose driver is polled every
  // millisecond), so that both sides wake from idle as the daemons do.
  bool ping(int count, double* us, std::string* error, int gap_us = 0) {
    const int echo = socket_in(ns_), client = socket_in(member_);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    const bool ready =
        echo >= 0 && client >= 0 && getsockname(echo, reinterpret_cast<sockaddr*>(&to), &len) == 0;
    bool ok = ready;
    std::atomic<bool> done{false};
    std::thread echoer([&done, echo, ready] {
      char buf[64];
      pollfd p{echo, POLLIN, 0};
      while (ready && !done)
        if (poll(&p, 1, 100) == 1) {
          sockaddr_in from{};
          socklen_t n = sizeof from;
          const ssize_t got =
              recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
          if (got > 0)
            sendto(echo, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    });
    std::vector<double> t;
    char buf[16] = {};
    for (int i = 0; ok && i < count; ++i) {
      if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      const long long start = netns_monotonic_ns();
      pollfd p{client, POLLIN, 0};
      ok = sendto(client, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(sizeof buf) &&
           poll(&p, 1, 1000) == 1 &&
           recv(client, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
      t.push_back(static_cast<double>(netns_monotonic_ns() - start) / 1e3);
    }
    done = true;
    echoer.join();
    if (echo >= 0) close(echo);
    if (client >= 0) close(client);
    if (!ok) return fail(error, "a UDP round trip failed");
    *us = ratio_reporter::median(t);
    return true;
  }

 private:
  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  // A UDP socket of node n's namespace bound to its address (any port).
  int socket_in(int n) const {
    netns_cluster::thread_in in(*c_->namespaces(), n);
    if (!in.ok()) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = address_of(c_->address(n).c_str(), 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  std::unique_ptr<gsd_cluster::cluster> c_;
  int ns_ = 0, member_ = 0, groups_ = 0;
};

lookup_nodes g_lookup;
std::string g_lookup_error;

constexpr const char* kLookupFigure =
    "ns lookup round trip (NS::Lookup to MGLookupCallback), member to name server: median us";
constexpr const char* kPingFigure = "udp ping-pong, member to name server's node: median us";
constexpr const char* kIdlePingFigure =
    "udp ping-pong after 1 ms idle (the lookups' pace), member to name server's node: median us";

// The lookup cluster, started on first use.
bool lookup_up(benchmark::State& state) {
  if (!g_lookup.up() && g_lookup_error.empty() && !g_lookup.start(&g_lookup_error)) g_lookup.stop();
  if (!g_lookup.up()) state.SkipWithError(("no lookup cluster: " + g_lookup_error).c_str());
  return g_lookup.up();
}

void NsLookupRoundTrip(benchmark::State& state) {
  if (!lookup_up(state)) return;
  for (auto _ : state) {
    double us = 0;
    std::string error;
    if (!g_lookup.lookups(200, &us, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(us / 1e6);
    g_figures.add(kLookupFigure, us);
  }
}

// count round trips of the ping-pong, each after gap_us of idle time, as
// the figure's value.
void ping_figure(benchmark::State& state, int count, int gap_us, const char* figure) {
  if (!lookup_up(state)) return;
  for (auto _ : state) {
    double us = 0;
    std::string error;
    if (!g_lookup.ping(count, &us, &error, gap_us)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(us / 1e6);
    g_figures.add(figure, us);
  }
}

void UdpPingPong(benchmark::State& state) { ping_figure(state, 1000, 0, kPingFigure); }

// Printed beside the ratio: the part of the lookup's time that is the
// machine's wake-up from idle rather than the daemons' work.
void UdpPingPongAfterIdle(benchmark::State& state) {
  ping_figure(state, 200, 1000, kIdlePingFigure);
}

// ---- the benchmarks ------------------------------------------------------

std::unique_ptr<cpg_group> g_cpg;

// The CPG group of members, started when the one running has another size.
cpg_group* cpg_of(int members, std::string* error) {
  std::unique_ptr<cpg_group>& group = g_cpg;
  if (group && group->members() == members) return group.get();
  group.reset();
  auto g = std::make_unique<cpg_group>();
  const std::string dir = g_scratch + "/cpg" + std::to_string(members);
  if (!g->start(members, dir, error)) return nullptr;
  g->read_token_timeout();
  g_token_ms[members] = g->token_ms();
  group = std::move(g);
  return group.get();
}

// corosync's token timeout for members (its default when the group never
// ran: 3000 ms and 650 ms for each member above two).
long token_of(int members) {
  auto it = g_token_ms.find(members);
  return it != g_token_ms.end() && it->second > 0 ? it->second : 3000 + 650 * (members - 2);
}

// The next configuration change on member k that satisfies ok.
template <typename Pred>
bool wait_confchg(cpg_group& g, int k, std::string* line, Pred ok) {
  const long long end = netns_monotonic_ns() + kWaitMs * 1000000LL;
  while (netns_monotonic_ns() < end) {
    if (!g.wait_line(k, "confchg", kWaitMs, line)) return false;
    if (ok(*line)) return true;
  }
  return false;
}

void CpgKillToConfchg(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  std::string error;
  cpg_group* g = cpg_of(members, &error);
  if (!g) {
    state.SkipWithError(("no CPG group: " + error).c_str());
    return;
  }
  auto lost_one = [members](const std::string& line) {
    return cpg_group::confchg_members(line) == members - 1;
  };
  auto has_all = [members](const std::string& line) {
    return cpg_group::confchg_members(line) == members;
  };
  for (auto _ : state) {
    g->clear_lines();
    const long long killed = g->kill_corosync(members);
    long long seen = 0;
    std::string line;
    for (int k = 1; k < members; ++k) {
      if (!wait_confchg(*g, k, &line, lost_one)) {
        state.SkipWithError("no configuration change on a survivor");
        return;
      }
      seen = std::max(seen, cpg_group::confchg_time(line));
    }
    const double ms = static_cast<double>(seen - killed) / 1e6;
    state.SetIterationTime(ms / 1e3);
    g_figures.add("cpg kill -9 to survivors' confchg, " + nodes_label(members) + ": ms", ms);
    g_figures.add("corosync token timeout, " + nodes_label(members) + ": ms",
                  static_cast<double>(g->token_ms()));
    // The member comes back for the next repetition (not timed).
    if (!g->restart(members)) {
      state.SkipWithError("the killed member did not rejoin");
      return;
    }
    for (int k = 1; k < members; ++k)
      if (!wait_confchg(*g, k, &line, has_all)) {
        state.SkipWithError("the killed member did not rejoin");
        return;
      }
  }
}

// A death's figures; fixed waits only where a timer ran.  Protocol rounds
// of 0.01 ms: the lines came in the same read of the log (below the 2 ms
// of a poll).
void add_death(const std::string& name, const death_times& d, bool timed) {
  std::printf(
      "run: %s: detection %.1f ms, fixed waits %.1f ms, protocol rounds %.1f ms, total "
      "%.1f ms\n",
      name.c_str(), d.detection, d.fixed, d.total > 0 ? d.total - d.detection - d.fixed : -1.0,
      d.total);
  std::fflush(stdout);
  g_figures.add(name + ": ms", d.total);
  g_figures.add(name + ", detection: ms", d.detection);
  if (timed) g_figures.add(name + ", fixed waits (coronation timer): ms", d.fixed);
  g_figures.add(name + ", protocol rounds: ms",
                d.total > 0 ? std::max(0.01, d.total - d.detection - d.fixed) : -1);
}

std::string member_death(int n) {
  return "ns kill -9 of a member to its deletion, " + nodes_label(n);
}
std::string successor_death(int n) {
  return "ns kill -9 of the name server to its successor's kBecomeNS, " + nodes_label(n);
}
std::string ns_death(int n) {
  return "ns kill -9 of the name server to every survivor settled, " + nodes_label(n);
}

void NsFailover(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ns_cluster c;
    std::string error;
    double formation = 0, to_ns = -1;
    death_times member, ns;
    int unsettled = 0;
    bool ok = c.start(nodes, static_cast<int>(token_of(nodes)), &formation, &error);
    if (ok) {
      g_figures.add("ns domain formation, " + nodes_label(nodes) + ": ms", formation);
      ok = c.kill_member(c.member(), &member, &error);
    }
    if (ok) {
      add_death(member_death(nodes), member, false);
      ok = c.kill_ns(&ns, &to_ns, &unsettled, &error);
    }
    c.stop();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    add_death(ns_death(nodes), ns, true);
    death_times successor = ns;
    successor.total = to_ns;
    add_death(successor_death(nodes), successor, true);
    g_figures.add(
        "ns survivors settled (the new name server included), " + nodes_label(nodes) + ": count",
        nodes - 1 - unsettled);
    state.SetIterationTime(to_ns / 1e3);
  }
}

BENCHMARK(NsLookupRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(UdpPingPong)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(UdpPingPongAfterIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CpgKillToConfchg)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NsFailover)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CpgKillToConfchg)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NsFailover)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the report ----------------------------------------------------------

struct comparison {
  std::string name, ours, base;
  const char* target;
};

std::vector<comparison> comparisons() {
  std::vector<comparison> c;
  c.push_back({"ns lookup round trip / udp ping-pong, member to name server", kLookupFigure,
               kPingFigure, "<= 3"});
  for (int n : {3, 5}) {
    const std::string cpg = "cpg kill -9 to survivors' confchg, " + nodes_label(n) + ": ms";
    c.push_back({"ns name-server failover / cpg kill-to-confchg, " + nodes_label(n),
                 ns_death(n) + ": ms", cpg, "<= 1.0"});
    c.push_back({"ns new name server (kBecomeNS) / cpg kill-to-confchg, " + nodes_label(n),
                 successor_death(n) + ": ms", cpg, "<= 1.0"});
    c.push_back({"ns member deletion / cpg kill-to-confchg, " + nodes_label(n),
                 member_death(n) + ": ms", cpg, "<= 1.0"});
  }
  return c;
}

void report() {
  for (const comparison& c : comparisons())
    ratio_reporter::report(c.name, g_figures.paired(c.ours, c.base, false), c.target);
  g_figures.report();
}

int skip(const std::string& why) {
  std::printf("ns_failover_bench: skipped: %s\n", why.c_str());
  for (const comparison& c : comparisons()) print_ratio_line(c.name, -1, c.target);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so that it goes after the objects that the nodes' processes
  // leave to the end of the program.
  static bench_node node("ns_failover_bench");
  if (!node.ok()) return 1;
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  std::string why = cpg_group::unavailable();
  if (why.empty()) why = gsd_cluster::netns_unavailable();
  if (!why.empty()) return skip(why);
  g_scratch = bench_scratch_dir("ns_failover_bench");
  if (g_scratch.empty()) return skip("no scratch directory");
  std::printf(
      "ns_failover_bench: both clusters with each node in a network namespace of its own;"
      " our topology detects a death after corosync's token timeout\n");
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    report();
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_cpg.reset();
  g_lookup.stop();
  const int status = reporter.finish();
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
  return status;
}
