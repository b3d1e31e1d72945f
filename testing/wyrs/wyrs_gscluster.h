// A resource services cluster for tests and benchmarks: gscluster up N DIR
// --wyrs (the real daemons, each node's wyrsd with the resource actions
// library) with a seed of groups laid on every hive (QD_WYRS_SEED), by
// default with the product's own waits (no time divisor); commands run in
// a node's environment as a user runs them there; the wall-clock times of
// the resource services' trace lines; a node's wyrsd and its resident
// memory.  One thread.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "qdtest.h"
#include "wyqd_nodes.h"

class wyrs_gscluster {
 public:
  explicit wyrs_gscluster(std::string dir) : dir_(std::move(dir)) {}
  ~wyrs_gscluster() { down(); }
  wyrs_gscluster(const wyrs_gscluster&) = delete;
  wyrs_gscluster& operator=(const wyrs_gscluster&) = delete;

  // Up with the seed's lines on every hive (more: further options of
  // gscluster up); false with why().
  bool up(int nodes, const std::string& seed_lines, const std::vector<std::string>& more = {}) {
    const std::string seed = dir_ + ".seed";
    if (!qdtest::write_file(seed, seed_lines)) return fail("cannot write " + seed);
    setenv("QD_WYRS_SEED", seed.c_str(), 1);
    unsetenv("QD_WYRS_TIME_DIVISOR");
    unsetenv("QD_WYRS_LOCAL_CLOCK");
    std::string out;
    std::vector<std::string> args = {"up", std::to_string(nodes), dir_, "--wyrs"};
    args.insert(args.end(), more.begin(), more.end());
    if (gscluster(args, &out, 600000) != 0) return fail("up: " + out);
    up_ = true;
    return true;
  }
  void down() {
    if (!up_) return;
    std::string out;
    gscluster({"down", dir_}, &out, 300000);
    up_ = false;
  }

  // gscluster with args: its exit code and output.
  int gscluster(const std::vector<std::string>& args, std::string* out,
                int timeout_ms = 150000) const {
    return run(0, "gscluster", args, out, timeout_ms);
  }

  // Runs program in node n (0: outside the nodes): its exit code and output.
  int run(int n, const std::string& program, const std::vector<std::string>& args, std::string* out,
          int timeout_ms = 60000) const {
    const std::string file = dir_ + ".command" + std::to_string(n) + ".out";
    std::string path = qdtest::bin(program);
    if (!qdtest::exists(path)) path = qdtest::test_bin(program);
    const std::vector<std::string> env =
        n ? wyqd_gscluster_env(dir_, n) : std::vector<std::string>{};
    const int rc = qdtest::run_to_file(path, program, args, file, env, timeout_ms);
    *out = qdtest::read_file(file);
    return rc;
  }

  // Node n's cluster list (mscsctl list).
  std::string cluster_list(int n) const {
    std::string out;
    run(n, "mscsctl", {"list"}, &out, 20000);
    return out;
  }
  bool online(int n, const std::string& g) const {
    return cluster_list(n).find("group " + g + " online") != std::string::npos;
  }
  // getstate of machine g on node n ("" when it cannot be read).
  std::string state(int n, const std::string& g) const {
    std::string out;
    run(n, "wyrs_agent_send", {"wyrsl", "getstate " + g}, &out, 20000);
    const size_t at = out.find("text=");
    return at == std::string::npos ? "" : out.substr(at + 5, out.find('\n', at) - at - 5);
  }

  std::string trace(int n) const {
    return qdtest::read_file(dir_ + "/node" + std::to_string(n) + "/log/wyrs_trace.log");
  }

  // The pid of node n's wyrsd, 0 when none runs.
  pid_t wyrsd_pid(int n) const {
    std::error_code ec;
    const std::string exe = std::filesystem::canonical(qdtest::bin("wyrsd"), ec).string();
    return wyqd_node_process(exe, dir_ + "/node" + std::to_string(n));
  }
  // VmRSS of node n's wyrsd in KiB, -1 when unknown.
  long wyrsd_rss_kib(int n) const {
    const pid_t pid = wyrsd_pid(n);
    if (pid <= 0) return -1;
    const std::string status = qdtest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
  }

  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  std::string dir_;
  std::string why_;
  bool up_ = false;
};

// CLOCK_REALTIME in milliseconds, the clock of the trace lines.
inline double wyrs_wall_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The wall-clock milliseconds of the first line of a trace (local time
// "YYYY-MM-DD HH:MM:SS.mmm ...") at or after offset that holds what, -1
// when none does.
inline double wyrs_trace_line_ms(const std::string& trace, const std::string& what,
                                 size_t offset = 0) {
  const size_t at = trace.find(what, offset);
  if (at == std::string::npos) return -1;
  const size_t begin = trace.rfind('\n', at);
  const std::string line = trace.substr(begin == std::string::npos ? 0 : begin + 1, 23);
  tm t{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  return static_cast<double>(mktime(&t)) * 1e3 + ms;
}

// Seed lines of group g of Time Service resources (persistent state 1)
// preferring node home, persistent state 1.
inline std::string wyrs_group_seed(const std::string& g, const std::vector<std::string>& resources,
                                   int home) {
  std::string text, contains;
  for (const std::string& r : resources) {
    text += "resource " + r + " " + r + "\n";
    text += "value Resources\\" + r + " Type sz Time Service\n";
    text += "value Tallowmere\\Property\\Resources\\" + r + " PersistentState dword 1\n";
    contains += (contains.empty() ? "" : ",") + r;
  }
  text += "group " + g + " " + g + " " + contains + "\n";
  text += "value Tallowmere\\Property\\Groups\\" + g + " PreferredOwners multi " +
          std::to_string(home) + "\n";
  return text + "value Tallowmere\\Property\\Groups\\" + g + " PersistentState dword 1\n";
}
