// Daemon-control benchmarks' node and baseline: one node of three test
// components (testing/qdcc) run by daemon control, and the same three
// programs run by a start script instead: started in sequence, each awaited
// by its own ready sign (the component-side test double's "ready <pid>"
// line in a file), as an init script without daemon control would.
//
// One thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_node.h"
#include "qdcc_node.h"
#include "qdtest.h"

// The components' settings: restart_time_wait 0, shut-down time-outs 500 ms.
inline qdcc_test::settings bench_qdcc_settings() {
  qdcc_test::settings s;
  s.components = {{"c1", "comp1", 10000, 500}, {"c2", "comp2", 10000, 500},
                  {"c3", "comp3", 10000, 500}};
  s.restart_time_wait = 0;
  s.restart_time_span = 0;
  s.restart_retry_count = 1000000;
  s.startup_timeout = 10000;
  return s;
}

// The start script: the node's three programs, each started and awaited.
class start_script {
 public:
  explicit start_script(const qdcc_test::qdcc_node& n) : node_(n) {
    ready_ = n.dir() + "/script.ready";
    env_ = n.env();
    const std::vector<std::string> cc = qdtest::qdcc_double_env(ready_);
    env_.insert(env_.end(), cc.begin(), cc.end());
  }
  ~start_script() { stop_all(); }

  // Starts the three in order, each awaited; false when one failed.
  bool start_all() {
    for (const char* p : {"comp1", "comp2", "comp3"})
      if (!start_one(p)) return false;
    return true;
  }
  // Starts program and waits (at most 10 s) for its ready line.
  bool start_one(const std::string& program) {
    const pid_t pid = qdtest::spawn(node_.dir() + "/install/bin/" + program, {"-cc"}, env_);
    if (pid <= 0) return false;
    pids_.push_back(pid);
    const std::string sign = "ready " + std::to_string(pid) + "\n";
    return qdtest::wait_until(
        [&] { return qdtest::read_file(ready_).find(sign) != std::string::npos; }, 10000);
  }
  // kill -9 of every program, each reaped.
  void stop_all() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) qdtest::wait_child(p, 5000);
    pids_.clear();
  }
  const std::vector<pid_t>& pids() const { return pids_; }
  std::vector<pid_t>& pids() { return pids_; }

 private:
  const qdcc_test::qdcc_node& node_;
  std::string ready_;
  std::vector<std::string> env_;
  std::vector<pid_t> pids_;
};
