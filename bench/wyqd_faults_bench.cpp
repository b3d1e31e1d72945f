// wyqd_faults_bench: the write latency of the cluster service while one of
// three members is cut off (a minority partition) and while one is stopped
// (SIGSTOP for 30 s), against etcd 3.4 under the same faults in the same run.
//
// Ours: three Windows nodes under daemon control with the cluster service
// daemon (`gscluster up 3 DIR --wyqd`); a writer (wyqd_writer, voted
// ClusterRegSetValue through the cluster API library) on nodes 1 and 2,
// one write after another with a pause of kPauseMs; the faults are
// `gscluster partition DIR 1,2 3` for kPartitionS seconds, then after a
// settling time kill -STOP of node 3's wyqdd for kStopS seconds.
//
// etcd: three members in network namespaces (netns_cluster, loopback plan),
// a writer thread in member 1's and one in member 2's namespace putting to
// its own member on one keep-alive connection with the same pause; the
// faults are every packet on member 3's link dropped (iptables in its
// namespace) for kPartitionS seconds, then member 3 stopped for kStopS.
//
// Each window's figures are the writes that started in it on nodes 1 and 2:
// acknowledged, failed, the acknowledged ones' latency p50, p99 and the
// longest, and the longest stall (time without an acknowledgement to one
// writer, failed writes and their retries included), in ms.  Ratio
// lines (ours over etcd, target none) for each window's p50, p99 and stall.
// Needs root for the namespaces and /usr/bin/etcd; without them the etcd
// side says why and is not measured.  With --etcd-only only etcd is run.
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_etcd.h"
#include "bench_node.h"
#include "bench_ratio.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "wyqd_nodes.h"

namespace {

constexpr int kNodes = 3;
constexpr int kPauseMs = 20;
constexpr int kBaselineS = 10;
constexpr int kPartitionS = 25;
constexpr int kSettleS = 25;
constexpr int kStopS = 30;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct write_record {
  long long start = 0;    // epoch ms
  long long latency = 0;  // ms
  bool ok = false;
  int writer = 0;         // 1 or 2
};

struct window {
  const char* name;
  long long from = 0, to = 0;  // epoch ms
};

struct figures {
  int acked = 0, failed = 0;
  double p50 = -1, p99 = -1, longest = -1;
  double stall = -1;  // the longest time without an acknowledgement to a writer, ms
};

figures figures_of(const std::vector<write_record>& writes, const window& w) {
  figures f;
  std::vector<long long> l;
  for (const auto& r : writes) {
    if (r.start < w.from || r.start >= w.to) continue;
    if (!r.ok) {
      ++f.failed;
      continue;
    }
    ++f.acked;
    l.push_back(r.latency);
  }
  if (l.empty()) return f;
  std::sort(l.begin(), l.end());
  f.p50 = static_cast<double>(l[l.size() / 2]);
  f.p99 = static_cast<double>(l[std::min(l.size() - 1, l.size() * 99 / 100)]);
  f.longest = static_cast<double>(l.back());
  for (int k = 1; k <= 2; ++k) {
    long long last = w.from;
    for (const auto& r : writes) {
      if (r.writer != k || !r.ok || r.start < w.from || r.start >= w.to) continue;
      f.stall = std::max(f.stall, static_cast<double>(r.start + r.latency - last));
      last = r.start + r.latency;
    }
    f.stall = std::max(f.stall, static_cast<double>(w.to - last));
  }
  return f;
}

void print_figures(const char* side, const window& w, const figures& f) {
  std::printf("%-5s %-18s writes %6d: acknowledged %5d, failed %4d; latency p50 %7.1f ms, p99 %7.1f ms, "
              "longest %7.1f ms; longest stall %7.1f ms\n",
              side, w.name, f.acked + f.failed, f.acked, f.failed, f.p50, f.p99, f.longest, f.stall);
}

// ---- ours ------------------------------------------------------------------

class ours {
 public:
  ours() : dir_(qdwin::instance_dir() + "/faults") {}
  ~ours() {
    if (up_) down();
  }

  bool up() {
    std::string out;
    if (gscluster({"up", std::to_string(kNodes), dir_, "--wyqd"}, &out) != 0) {
      std::fprintf(stderr, "ours: gscluster up failed:\n%s\n", out.c_str());
      return false;
    }
    up_ = true;
    for (int n = 1; n <= kNodes; ++n)
      if (!qdtest::wait_until(
              [&] { return qdtest::read_file(node(n) + "/log/wyqd.trc").find("JOIN completeed successfully!") !=
                           std::string::npos; },
              90000)) {
        std::fprintf(stderr, "ours: node %d's wyqdd did not join\n", n);
        return false;
      }
    return true;
  }
  void down() {
    std::string out;
    gscluster({"down", dir_}, &out);
    up_ = false;
  }

  bool start_writers() {
    unlink((dir_ + "/stop").c_str());
    for (int n = 1; n <= 2; ++n) {
      const std::string out = dir_ + "/w" + std::to_string(n) + ".out";
      writers_[n] = qdtest::spawn(
          "/bin/sh",
          {"-c", "exec \"$0\" \"$@\" > " + out + " 2>&1", qdtest::test_bin("wyqd_writer"),
           "Bench\\n" + std::to_string(n), "20000", "3600", std::to_string(kPauseMs), dir_ + "/stop"},
          env(n));
      if (writers_[n] <= 0) return false;
    }
    return qdtest::wait_until([&] { return !writes().empty(); }, 60000);
  }
  void stop_writers() {
    qdtest::write_file(dir_ + "/stop", "");
    for (int n = 1; n <= 2; ++n)
      if (writers_[n] > 0) qdtest::wait_child(writers_[n], 120000);
  }
  std::vector<write_record> writes() const {
    std::vector<write_record> got;
    for (int n = 1; n <= 2; ++n) {
      std::istringstream in(qdtest::read_file(dir_ + "/w" + std::to_string(n) + ".out"));
      for (std::string line; std::getline(in, line);) {
        long i = 0;
        unsigned long rc = 0;
        write_record r;
        if (sscanf(line.c_str(), "%ld %lu %lld %lld", &i, &rc, &r.start, &r.latency) != 4) continue;
        r.ok = rc == 0;
        r.writer = n;
        got.push_back(r);
      }
    }
    return got;
  }

  bool partition() {
    std::string out;
    return gscluster({"partition", dir_, "1,2", "3"}, &out) == 0;
  }
  bool heal() {
    std::string out;
    return gscluster({"heal", dir_}, &out) == 0;
  }
  pid_t wyqdd(int n) const { return wyqd_node_process(qdtest::bin("wyqdd"), node(n)); }

 private:
  int gscluster(const std::vector<std::string>& args, std::string* out) { return wyqd_gscluster(dir_, args, out); }
  std::string node(int n) const { return dir_ + "/node" + std::to_string(n); }
  std::vector<std::string> env(int n) const { return wyqd_gscluster_env(dir_, n); }

  std::string dir_;
  bool up_ = false;
  pid_t writers_[3] = {};
};

// The windows of one side's run: baseline, the fault, and the stop, each
// fault ended by heal / resume; false when a fault could not be made.
template <typename Partition, typename Heal, typename Stop, typename Resume>
bool run_faults(std::vector<window>* windows, Partition partition, Heal heal, Stop stop, Resume resume) {
  window base{"no fault"}, cut{"minority partition"}, stopped{"one member stopped"};
  base.from = now_ms();
  sleep(kBaselineS);
  base.to = cut.from = now_ms();
  if (!partition()) return false;
  sleep(kPartitionS);
  cut.to = now_ms();
  if (!heal()) return false;
  sleep(kSettleS);
  stopped.from = now_ms();
  if (!stop()) return false;
  sleep(kStopS);
  stopped.to = now_ms();
  resume();
  sleep(kSettleS);
  *windows = {base, cut, stopped};
  return true;
}

// ---- etcd ------------------------------------------------------------------

// Drops (or lets through again) every packet on member k's link.
bool etcd_cut(const netns_cluster& net, int k, bool cut, const std::string& scratch) {
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv{"/usr/sbin/iptables"};
    argv.insert(argv.end(), words.begin(), words.end());
    return qdtest::run_to_file(netns_cluster::exec_program(), "ip", net.exec_args(k, argv),
                               scratch + "/iptables.out", {}, 20000) == 0;
  };
  if (!cut) return run({"-F", "INPUT"}) && run({"-F", "OUTPUT"});
  return run({"-A", "INPUT", "-i", "eth0", "-j", "DROP"}) && run({"-A", "OUTPUT", "-o", "eth0", "-j", "DROP"});
}

bool run_etcd(std::vector<write_record>* writes, std::vector<window>* windows, std::string* why) {
  if (std::string no = netns_cluster::unavailable(); !no.empty()) {
    *why = "no network namespaces: " + no;
    return false;
  }
  const std::string scratch = qdwin::instance_dir() + "/etcd";
  std::filesystem::create_directories(scratch);
  netns_cluster net;
  const std::vector<std::string> addresses = {"127.0.9.1", "127.0.9.2", "127.0.9.3"};
  if (!net.start_loopback(addresses, why)) return false;
  bench_etcd etcd;
  std::vector<pid_t> pids(kNodes + 1, 0);
  // The readiness puts of start go from member 1's namespace, where only
  // its own address is: the ports are chosen out here.  The thread that
  // starts the members lives until they are stopped (a member dies with the
  // thread that forked it).
  const std::vector<uint16_t> ports = qdtest::free_ports(2, SOCK_STREAM, addresses);
  std::atomic<int> started{0};  // 1 serving, -1 not
  std::atomic<bool> stopped{false};
  std::thread keeper([&] {
    netns_cluster::thread_in in(net, 1);
    if (!in.ok()) {
      *why = "cannot enter member 1's namespace";
      started = -1;
      return;
    }
    const bool up = etcd.start(
        addresses, [&](int n) { return scratch + "/m" + std::to_string(n); }, why,
        [&](int n, const std::string& program, const std::vector<std::string>& args, const std::string& log) {
          std::vector<std::string> argv{program};
          argv.insert(argv.end(), args.begin(), args.end());
          return pids[static_cast<size_t>(n)] = net.spawn(n, argv, log, false);
        },
        ports);
    started = up ? 1 : -1;
    while (!stopped) usleep(100 * 1000);
  });
  while (started == 0) usleep(100 * 1000);
  if (started < 0) {
    etcd.stop();
    stopped = true;
    keeper.join();
    return false;
  }

  std::atomic<bool> stop{false};
  std::vector<std::vector<write_record>> each(3);
  std::vector<std::thread> writers;
  for (int m = 1; m <= 2; ++m)
    writers.emplace_back([&, m] {
      netns_cluster::thread_in in(net, m);
      int fd = -1;
      std::string answer, pending;
      for (long i = 1; !stop; ++i) {
        if (fd < 0) {
          fd = bench_etcd_connect(etcd.address(m), etcd.client_port(m));
          pending.clear();
        }
        write_record r;
        r.writer = m;
        r.start = now_ms();
        const std::string body = "{\"key\":\"" + bench_etcd_b64("bench/n" + std::to_string(m) + "/w" +
                                                                 std::to_string(i % 20000)) +
                                 "\",\"value\":\"" + bench_etcd_b64(std::to_string(i)) + "\"}";
        r.ok = fd >= 0 && bench_etcd_exchange(fd, "POST", "/v3/kv/put", body, &answer, &pending);
        r.latency = now_ms() - r.start;
        if (!r.ok && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
        each[static_cast<size_t>(m)].push_back(r);
        usleep(kPauseMs * 1000);
      }
      if (fd >= 0) ::close(fd);
    });
  const bool faulted = run_faults(
      windows, [&] { return etcd_cut(net, 3, true, scratch); }, [&] { return etcd_cut(net, 3, false, scratch); },
      [&] { return kill(pids[3], SIGSTOP) == 0; }, [&] { kill(pids[3], SIGCONT); });
  stop = true;
  for (auto& t : writers) t.join();
  etcd.stop();
  stopped = true;
  keeper.join();
  net.stop();
  for (int m = 1; m <= 2; ++m) writes->insert(writes->end(), each[m].begin(), each[m].end());
  if (!faulted) *why = "a fault could not be made (iptables in member 3's namespace)";
  return faulted;
}

}  // namespace

int main(int argc, char** argv) {
  // --etcd-only: the reference alone (to try it beside a cluster of ours).
  const bool etcd_only = argc > 1 && std::string(argv[1]) == "--etcd-only";
  bench_node node("wyqd_faults_bench");
  if (!node.ok()) return 1;
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<window> our_windows;
  std::vector<write_record> our_writes;
  bool our_measured = false;
  if (!etcd_only) {
    ours o;
    if (o.up() && o.start_writers()) {
      pid_t stopped = 0;
      our_measured = run_faults(
          &our_windows, [&] { return o.partition(); }, [&] { return o.heal(); },
          [&] {
            stopped = o.wyqdd(3);
            return stopped > 0 && kill(stopped, SIGSTOP) == 0;
          },
          [&] { kill(stopped, SIGCONT); });
      o.stop_writers();
      our_writes = o.writes();
    }
  }
  if (!our_measured) std::fprintf(stderr, "our side is not measured\n");

  std::vector<window> etcd_windows;
  std::vector<write_record> etcd_writes;
  std::string why;
  const bool etcd_measured = run_etcd(&etcd_writes, &etcd_windows, &why);
  if (!etcd_measured) std::fprintf(stderr, "etcd is not measured: %s\n", why.c_str());

  std::vector<figures> ours_f, etcd_f;
  for (size_t w = 0; w < 3; ++w) {
    if (our_measured) {
      ours_f.push_back(figures_of(our_writes, our_windows[w]));
      print_figures("ours", our_windows[w], ours_f.back());
    }
    if (etcd_measured) {
      etcd_f.push_back(figures_of(etcd_writes, etcd_windows[w]));
      print_figures("etcd", etcd_windows[w], etcd_f.back());
    }
  }
  const char* names[] = {"no fault", "minority partition", "one member stopped 30 s"};
  for (size_t w = 0; w < 3; ++w) {
    const bool both = our_measured && etcd_measured;
    print_ratio_line(std::string("write p50, ") + names[w],
                     both && etcd_f[w].p50 > 0 && ours_f[w].p50 >= 0 ? ours_f[w].p50 / std::max(etcd_f[w].p50, 1.0) : -1,
                     "none");
    print_ratio_line(std::string("write p99, ") + names[w],
                     both && etcd_f[w].p99 > 0 && ours_f[w].p99 >= 0 ? ours_f[w].p99 / std::max(etcd_f[w].p99, 1.0) : -1,
                     "none");
    print_ratio_line(std::string("longest write stall, ") + names[w],
                     both && etcd_f[w].stall > 0 && ours_f[w].stall >= 0 ? ours_f[w].stall / etcd_f[w].stall : -1,
                     "none");
  }
  return our_measured && etcd_measured ? 0 : 1;
}
