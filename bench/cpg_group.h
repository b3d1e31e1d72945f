// Corosync's CPG as the benchmarks' reference of group communication: N
// corosync 3 instances, each in a network namespace of its own with one
// member process of ours (cpg_bench_member, its line protocol described
// there) on it, the namespaces joined by veth pairs to a bridge in another
// (netns_cluster.h).  cpg_bench measures it alone; the group services
// benchmarks start one beside their own cluster and put their figures next
// to its figures of the same run.
//
// Also the pieces those programs share: figures kept per repetition and
// printed in the form of bench_ratio.h, the directory of the running
// program, and random loss of UDP datagrams on a namespace's link.
//
// One thread (the benchmark's) uses a cpg_group.  Every wait is bounded;
// a call that fails returns false (or -1) and leaves the group as it is.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench_node.h"
#include "bench_ratio.h"
#include "netns_cluster.h"
#include "qdtest.h"

// ---- figures ---------------------------------------------------------------

// Figures of a program, one value per repetition, by the name of their
// line, in the order first added.
class bench_figures {
 public:
  void add(const std::string& name, double value) {
    if (values_.find(name) == values_.end()) order_.push_back(name);
    values_[name].push_back(value);
  }
  // The values of name, empty when none was added.
  std::vector<double> values(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<double>() : it->second;
  }
  // Per repetition: the figure ours over the figure base (inverse: base
  // over ours), -1 where either is not positive.
  std::vector<double> paired(const std::string& ours, const std::string& base, bool inverse) const {
    const std::vector<double> a = values(ours), b = values(base);
    std::vector<double> out;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      out.push_back(a[i] > 0 && b[i] > 0 ? (inverse ? b[i] / a[i] : a[i] / b[i]) : -1);
    return out;
  }
  // Prints every figure's line with target "none" (ratio_reporter::report).
  void report() const {
    for (const std::string& name : order_) ratio_reporter::report(name, values(name), "none");
  }

 private:
  std::map<std::string, std::vector<double>> values_;
  std::vector<std::string> order_;
};

// The directory of the running program ("." when it cannot be read).
inline std::string bench_program_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

// ---- loss on a namespace's link --------------------------------------------

// Drops each UDP datagram that arrives on member k's link (its eth0) with
// the given probability (0 removes the rule), through iptables' statistic
// match in the member's namespace: the same for every program that runs
// there, whatever its own transport.  False when iptables failed or is
// missing (apt-get install iptables).
inline bool netns_udp_loss(const netns_cluster& net, int k, double probability,
                           const std::string& scratch_dir) {
  const std::string out = scratch_dir + "/iptables.out";
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv{"/usr/sbin/iptables"};
    argv.insert(argv.end(), words.begin(), words.end());
    return qdtest::run_to_file(netns_cluster::exec_program(), "ip", net.exec_args(k, argv), out, {},
                               20000) == 0;
  };
  if (!run({"-F", "INPUT"})) return false;
  if (probability <= 0) return true;
  char p[32];
  std::snprintf(p, sizeof p, "%.4f", probability);
  return run({"-A", "INPUT", "-i", "eth0", "-p", "udp", "-m", "statistic", "--mode", "random",
              "--probability", p, "-j", "DROP"});
}

// The same on every member.
inline bool netns_udp_loss_all(const netns_cluster& net, double probability,
                               const std::string& scratch_dir) {
  for (int k = 1; k <= net.members(); ++k)
    if (!netns_udp_loss(net, k, probability, scratch_dir)) return false;
  return true;
}

// The datagrams the loss rules of every member dropped so far (their
// packet counters); -1 when iptables could not be read.
inline long long netns_udp_dropped_all(const netns_cluster& net, const std::string& scratch_dir) {
  const std::string out = scratch_dir + "/iptables.out";
  long long dropped = 0;
  for (int k = 1; k <= net.members(); ++k) {
    const std::vector<std::string> argv{"/usr/sbin/iptables", "-L", "INPUT", "-v", "-x", "-n"};
    if (qdtest::run_to_file(netns_cluster::exec_program(), "ip", net.exec_args(k, argv), out, {},
                            20000) != 0)
      return -1;
    std::istringstream lines(qdtest::read_file(out));
    for (std::string line; std::getline(lines, line);) {
      long long packets = 0;
      char target[16] = {};
      if (std::sscanf(line.c_str(), " %lld %*s %15s", &packets, target) == 2 &&
          std::string(target) == "DROP")
        dropped += packets;
    }
  }
  return dropped;
}

// ---- corosync's configuration ----------------------------------------------

// Writes dir/corosync.conf for a corosync whose ring holds every member of
// net (node id k at member k's address), without crypto, logging into
// dir/corosync.log and keeping its state in dir; false when it could not.
// Without realtime corosync keeps the normal scheduling class instead of
// its default round-robin realtime priority.
inline bool write_corosync_config(const netns_cluster& net, const std::string& cluster_name,
                                  const std::string& dir, bool realtime = true, long token_ms = 0) {
  std::ostringstream c;
  c << "totem {\n  version: 2\n  cluster_name: " << cluster_name
    << "\n  crypto_cipher: none\n  crypto_hash: none\n";
  if (token_ms > 0) c << "  token: " << token_ms << "\n";
  c << "}\n"
    << "logging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n  logfile: " << dir
    << "/corosync.log\n  timestamp: on\n}\n"
    << "system {\n  state_dir: " << dir << (realtime ? "" : "\n  sched_rr: no") << "\n}\n"
    << "nodelist {\n";
  for (int n = 1; n <= net.members(); ++n)
    c << "  node {\n    nodeid: " << n << "\n    ring0_addr: " << net.address(n) << "\n  }\n";
  c << "}\n";
  return qdtest::write_file(dir + "/corosync.conf", c.str());
}

// ---- the CPG group -------------------------------------------------------

// One member's "delivered" line of a run: messages, the CLOCK_MONOTONIC
// time of the last one, and the latencies (nanoseconds) of those another
// member sent.
struct cpg_delivery {
  long long last_ns = 0, p50 = 0, p99 = 0, max = 0, count = 0, p90 = 0;
};

class cpg_group {
 public:
  static constexpr const char* kCorosync = "/usr/sbin/corosync";
  static constexpr const char* kCmapctl = "/usr/sbin/corosync-cmapctl";
  static constexpr const char* kGroup = "qdbench";
  static constexpr int kMaxMembers = 8;

  cpg_group() = default;
  cpg_group(const cpg_group&) = delete;
  cpg_group& operator=(const cpg_group&) = delete;
  ~cpg_group() { stop(); }

  // The member program beside the running benchmark program.
  static std::string member_program() { return bench_program_dir() + "/helpers/cpg_bench_member"; }

  // Why a group cannot run here ("" when it can): no root or ip command,
  // no corosync, no member program (libcpg-dev missing at build time).
  static std::string unavailable() { return unavailable(member_program()); }
  // The same for corosync with program as its member.
  static std::string unavailable(const std::string& program) {
    if (std::string why = netns_cluster::unavailable(); !why.empty()) return why;
    if (access(kCorosync, X_OK) != 0)
      return "corosync is not installed (apt-get install corosync libcpg-dev)";
    if (access(program.c_str(), X_OK) != 0)
      return "no " + program.substr(program.rfind('/') + 1) +
             " (libcpg-dev was missing when the benchmarks were built)";
    return "";
  }

  // Starts members (2 to kMaxMembers) corosync instances under dir (one
  // directory each) and a member on each; true once all are in the group.
  bool start(int members, const std::string& dir, std::string* error) {
    dir_ = dir;
    members_ = members;
    if (members < 2 || members > kMaxMembers) return fail(error, "bad member count");
    if (!net_.start(members, error)) return false;
    for (int k = 1; k <= members_; ++k) {
      std::error_code made;
      std::filesystem::create_directories(member_dir(k), made);
      if (!write_config(k) || !start_corosync(k)) return fail(error, "corosync did not start");
    }
    for (int k = 1; k <= members_; ++k)
      if (!start_member(k)) return fail(error, "a member did not start");
    std::string line;
    for (int k = 1; k <= members_; ++k)
      if (!wait_line(k, "ready", 60000, &line))
        return fail(error, "the members did not form the group (see " + dir_ + ")");
    return true;
  }

  // Ends the members and corosync, removes the namespaces.
  void stop() {
    for (int k = 1; k <= members_; ++k)
      if (member_[k]) member_[k]->send("quit");
    net_.stop();
    for (auto& m : member_) m.reset();
  }

  int members() const { return members_; }
  const netns_cluster& net() const { return net_; }
  pid_t corosync_pid(int k) const { return corosync_[k]; }

  // Forgets the lines read so far.
  void clear_lines() {
    for (auto& l : lines_) l.clear();
  }

  // The first line of member k that starts with prefix and satisfies ok,
  // reading for at most timeout_ms; other lines stay for later waits.
  bool wait_line(int k, const std::string& prefix, int timeout_ms, std::string* out,
                 const std::function<bool(const std::string&)>& ok = nullptr) {
    const long long end = netns_monotonic_ns() + timeout_ms * 1000000LL;
    for (;;) {
      auto& lines = lines_[k];
      for (auto it = lines.begin(); it != lines.end(); ++it)
        if (it->compare(0, prefix.size(), prefix) == 0 && (!ok || ok(*it))) {
          *out = *it;
          lines.erase(it);
          return true;
        }
      const long long left = (end - netns_monotonic_ns()) / 1000000;
      if (left <= 0 || !member_[k]) return false;
      std::string line;
      if (member_[k]->next_line(line, static_cast<int>(left)) != qdtest::line_child::got_line)
        return false;
      lines.push_back(line);
    }
  }

  // One run of count messages of size bytes from member 1 with window (0:
  // as fast as flow control lets, 1: each after the own delivery of the one
  // before): the sender's first send time and each member's delivery
  // (got[1] to got[members]).  False when a reply did not come within
  // 120 s or did not add up.
  bool run_burst(int size, int count, int window, long long* first, cpg_delivery* got) {
    const unsigned run = ++run_;
    *first = 0;
    clear_lines();
    if (!member_[1]->send("send " + std::to_string(run) + " " + std::to_string(size) + " " +
                          std::to_string(count) + " " + std::to_string(window)))
      return false;
    std::string line;
    if (!wait_line(1, "sent", 120000, &line)) return false;
    unsigned r = 0;
    long long last = 0;
    if (std::sscanf(line.c_str(), "sent %u %lld %lld", &r, first, &last) != 3 || r != run)
      return false;
    for (int k = 1; k <= members_; ++k) {
      if (!wait_line(k, "delivered " + std::to_string(run) + " ", 120000, &line)) return false;
      unsigned from = 0;
      cpg_delivery& d = got[k];
      if (std::sscanf(line.c_str(), "delivered %u %u %lld %lld %lld %lld %lld %lld", &r, &from,
                      &d.count, &d.last_ns, &d.p50, &d.p99, &d.max, &d.p90) != 8 ||
          d.count != count)
        return false;
    }
    return true;
  }

  // Every member multicasts count messages of size bytes at the same time,
  // each after its own delivery of the one before: the earliest first send
  // and the latest own delivery of a sender's last message.  False when a
  // reply did not come within 120 s.
  bool run_all_one_by_one(int size, int count, long long* first, long long* last) {
    std::vector<unsigned> runs(static_cast<size_t>(members_ + 1));
    clear_lines();
    for (int k = 1; k <= members_; ++k) {
      runs[k] = ++run_;
      if (!member_[k]->send("send " + std::to_string(runs[k]) + " " + std::to_string(size) + " " +
                            std::to_string(count) + " 1"))
        return false;
    }
    *first = 0;
    *last = 0;
    for (int k = 1; k <= members_; ++k) {
      std::string line;
      unsigned r = 0;
      long long a = 0, b = 0;
      if (!wait_line(k, "sent " + std::to_string(runs[k]) + " ", 120000, &line) ||
          std::sscanf(line.c_str(), "sent %u %lld %lld", &r, &a, &b) != 3)
        return false;
      // The sender's own "delivered" line of its run: its last delivery.
      unsigned from = 0;
      long long received = 0, t = 0;
      if (!wait_line(k, "delivered " + std::to_string(runs[k]) + " ", 120000, &line) ||
          std::sscanf(line.c_str(), "delivered %u %u %lld %lld", &r, &from, &received, &t) != 4)
        return false;
      *first = *first == 0 ? a : std::min(*first, a);
      *last = std::max(*last, t);
    }
    return true;
  }

  // A run as fast as flow control lets (window 1: one by one, as
  // run_burst): the seconds from the first send to the last delivery at
  // any member; false as run_burst.
  bool throughput_run(int size, int count, double* seconds, int window = 0) {
    long long first = 0, last = 0;
    cpg_delivery got[kMaxMembers + 1];
    if (!run_burst(size, count, window, &first, got)) return false;
    for (int k = 1; k <= members_; ++k) last = std::max(last, got[k].last_ns);
    *seconds = static_cast<double>(last - first) / 1e9;
    return true;
  }

  // kill -9 of member k's corosync; the time just before the signal.
  long long kill_corosync(int k) { return net_.kill9(corosync_[k]); }

  // kill -9 of member k's process (its corosync stays); the time just
  // before the signal.
  long long kill_member(int k) { return net_.kill9(member_[k]->pid()); }
  // A new member k once kill_member's has gone; true once it is in the
  // group again.
  bool restart_member(int k) {
    member_[k].reset();
    std::string line;
    return start_member(k) && wait_line(k, "ready", 60000, &line);
  }

  // Member k (its corosync killed) comes back: its member ends, corosync
  // and a new member start; true once the new member is in the group.
  bool restart(int k) {
    if (member_[k]) net_.kill9(member_[k]->pid());
    member_[k].reset();
    std::string line;
    return start_corosync(k) && start_member(k) && wait_line(k, "ready", 60000, &line);
  }

  // kill -9 of member k's corosync to the configuration change without it
  // on every other member: the milliseconds to the latest of them, -1 when
  // one did not come within timeout_ms.
  double kill_to_confchg_ms(int k, int timeout_ms) {
    clear_lines();
    const long long killed = kill_corosync(k);
    const int left = members_ - 1;
    long long last = 0;
    std::string line;
    for (int m = 1; m <= members_; ++m) {
      if (m == k) continue;
      if (!wait_line(m, "confchg", timeout_ms, &line,
                     [left](const std::string& l) { return confchg_members(l) == left; }))
        return -1;
      last = std::max(last, confchg_time(line));
    }
    return static_cast<double>(last - killed) / 1e6;
  }
  // Member k, its corosync killed, comes back (restart); true once every
  // member's configuration change has all members again.
  bool rejoin(int k, int timeout_ms) {
    if (!restart(k)) return false;
    const int all = members_;
    std::string line;
    for (int m = 1; m <= members_; ++m) {
      if (m == k) continue;
      if (!wait_line(m, "confchg", timeout_ms, &line,
                     [all](const std::string& l) { return confchg_members(l) == all; }))
        return false;
    }
    return true;
  }

  // corosync's token timeout as corosync-cmapctl prints it on member 1
  // ("" when unknown); token_ms() its milliseconds (-1 when unknown).
  std::string read_token_timeout() {
    const std::string out = dir_ + "/token.txt";
    std::vector<std::string> args =
        net_.exec_args(1, {kCmapctl, "-g", "runtime.config.totem.token"});
    if (qdtest::run_to_file(netns_cluster::exec_program(), "ip", args, out, {}, 20000) != 0)
      return "";
    std::string text = qdtest::read_file(out);
    const size_t eq = text.rfind("= ");
    if (eq == std::string::npos) return "";
    token_ms_ = std::atol(text.c_str() + eq + 2);
    return text.substr(0, text.find('\n'));
  }
  long token_ms() const { return token_ms_; }
  // The "token:" of the totem section the next start() writes (0: none,
  // corosync's default).
  void set_token(long ms) { token_setting_ = ms; }

  // The member count of a "confchg T MEMBERS LEFT JOINED" line (-1 when the
  // line is none) and its time.
  static int confchg_members(const std::string& line) {
    long long t = 0;
    int members = 0;
    return std::sscanf(line.c_str(), "confchg %lld %d", &t, &members) == 2 ? members : -1;
  }
  static long long confchg_time(const std::string& line) {
    long long t = 0;
    return std::sscanf(line.c_str(), "confchg %lld", &t) == 1 ? t : -1;
  }

 private:
  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  std::string member_dir(int k) const { return dir_ + "/member" + std::to_string(k); }

  bool write_config(int k) { return write_corosync_config(net_, kGroup, member_dir(k), true, token_setting_); }

  bool start_corosync(int k) {
    corosync_[k] = net_.spawn(k, {kCorosync, "-f", "-c", member_dir(k) + "/corosync.conf"},
                              member_dir(k) + "/corosync.out", true);
    return corosync_[k] > 0;
  }

  bool start_member(int k) {
    lines_[k].clear();
    member_[k] = std::make_unique<qdtest::line_child>(
        netns_cluster::exec_program(),
        net_.exec_args(k, {member_program(), kGroup, std::to_string(members_)}));
    if (!member_[k]->started()) return false;
    net_.adopt(member_[k]->pid());
    return true;
  }

  std::string dir_;
  int members_ = 0;
  netns_cluster net_;
  pid_t corosync_[kMaxMembers + 1] = {};
  std::unique_ptr<qdtest::line_child> member_[kMaxMembers + 1];
  std::vector<std::string> lines_[kMaxMembers + 1];  // lines read, not yet taken
  unsigned run_ = 0;
  long token_ms_ = -1;
  long token_setting_ = 0;
};

// Starts g with members members as the CPG reference of the benchmark
// program name, in a scratch directory of its own (*scratch; "" when none
// was made); prints why when it cannot run or did not start.  True once
// the group is up.
inline bool start_cpg_reference(cpg_group& g, int members, const char* name, std::string* scratch) {
  scratch->clear();
  if (std::string why = cpg_group::unavailable(); !why.empty()) {
    std::printf("CPG reference skipped: %s\n", why.c_str());
    bench_note_missing("CPG reference: " + why);
    return false;
  }
  *scratch = bench_scratch_dir(name);
  std::string error;
  const bool up = !scratch->empty() && g.start(members, *scratch, &error);
  if (!up) {
    std::printf("CPG reference skipped: set-up failed: %s\n", error.c_str());
    bench_note_missing("CPG reference did not start: " + error);
  }
  return up;
}
