// Helpers of the file, stream and shared-memory tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdtest.h"

namespace stream_test {

// A file name in the test's own directory.
inline std::string path(const std::string& name) { return qdtest::node_dir("files") + "/" + name; }

// The child program of this build (stream_child.cpp).
inline std::string child() { return qdtest::test_bin(QDGL_STREAM_CHILD); }

// Runs the child to its end; its exit code.
inline int run_child(const std::vector<std::string>& args) {
  return qdtest::wait_child(qdtest::spawn(child(), args), 20000);
}

// A child that holds something until it is killed; ok() once it reported ready.
class held_child {
 public:
  explicit held_child(std::vector<std::string> args, const std::string& ready) {
    ::unlink(ready.c_str());
    args.push_back(ready);
    pid_ = qdtest::spawn(child(), args);
    ok_ = qdtest::wait_until([&] { return qdtest::exists(ready); }, 10000);
  }
  ~held_child() { stop(); }
  held_child(const held_child&) = delete;
  held_child& operator=(const held_child&) = delete;
  bool ok() const { return ok_; }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      qdtest::wait_child(pid_, 10000);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace stream_test
