// Helpers of the file, stream and shared-memory tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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

// A child of this build that holds something until it is killed; ok() once
// it reported ready.
class held_child : public qdtest::held_child {
 public:
  held_child(std::vector<std::string> args, const std::string& ready)
      : qdtest::held_child(child(), std::move(args), ready) {}
};

}  // namespace stream_test
