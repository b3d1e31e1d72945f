// A qdrm_node process of the multi-process tests: node `index` on
// 127.0.0.(index + 2) in an instance directory of its own, commanded through
// its standard input, answering on its standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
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
      : index_(index) {
    const std::string dir = qdtest::node_dir("node" + std::to_string(index));
    const std::string program = qdtest::test_bin("qdrm_node");
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
      ::setenv("QD_NODE_ADDRESS", ("127.0.0." + std::to_string(index + 2)).c_str(), 1);
      ::setenv("QD_SERVICES_FILE", services.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  ~node_process() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      EXPECT_EQ(qdtest::wait_child(pid_, 10000), 0) << "node " << index_;
    }
  }

  void kill9() {
    ::kill(pid_, SIGKILL);
    EXPECT_EQ(qdtest::wait_child(pid_, 10000), 128 + SIGKILL);
    pid_ = -1;
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line that starts with prefix, waiting at most timeout_ms.
  std::string line(const std::string& prefix, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (l.rfind(prefix, 0) == 0) return l;
        ADD_FAILURE() << "node " << index_ << ": " << l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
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
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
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
