// A qdrm_node process of the multi-process tests: node `index` on
// 127.0.0.(index + 2) in an instance directory of its own, commanded through
// its standard input, answering on its standard output.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"

namespace qdrm_test {

using stats = std::map<std::string, long>;

class node_process {
 public:
  // args: the program's arguments after its name.
  node_process(int index, const std::string& services, const std::vector<std::string>& args)
      : index_(index),
        child_(qdtest::test_bin("qdrm_node"), args,
               {"QD_INSTANCE_DIR=" + qdtest::node_dir("node" + std::to_string(index)),
                "QD_NODE_ADDRESS=127.0.0." + std::to_string(index + 2),
                "QD_SERVICES_FILE=" + services}) {}

  ~node_process() {
    child_.close_input();
    if (!killed_ && child_.pid() > 0) {
      EXPECT_EQ(qdtest::wait_child(child_.pid(), 10000), 0) << "node " << index_;
    }
  }

  void kill9() {
    ::kill(child_.pid(), SIGKILL);
    EXPECT_EQ(qdtest::wait_child(child_.pid(), 10000), 128 + SIGKILL);
    killed_ = true;
  }

  void send(const std::string& line) { ASSERT_TRUE(child_.send(line)); }

  // The next line that starts with prefix, waiting at most timeout_ms.
  std::string line(const std::string& prefix, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      std::string l;
      if (child_.next_line(l, static_cast<int>(left > 0 ? left : 0)) !=
          qdtest::line_child::got_line)
        return "";
      if (l.rfind(prefix, 0) == 0) return l;
      ADD_FAILURE() << "node " << index_ << ": " << l;
    }
  }

  bool ready() { return line("ready") == "ready " + std::to_string(index_); }

  stats get_stats() {
    send("stats");
    stats s;
    std::istringstream words(line("stats "));
    std::string w;
    words >> w;
    while (words >> w) {
      const size_t eq = w.find('=');
      if (eq != std::string::npos) s[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
    }
    return s;
  }

 private:
  int index_;
  qdtest::line_child child_;
  bool killed_ = false;
};

// Polls the statistics of every node until done(all) holds (at most
// limit_ms, 10 polls a second); *last gets the last poll.
template <size_t N>
bool wait_for_stats(std::unique_ptr<node_process> (&nodes)[N],
                    const std::function<bool(const std::vector<stats>&)>& done, int limit_ms,
                    std::vector<stats>* last) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (int round = 0; round < 100000; ++round) {
    last->clear();
    for (auto& n : nodes) last->push_back(n->get_stats());
    if (done(*last)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(100000);
  }
  return false;
}

}  // namespace qdrm_test
