// Scratch directories for the benchmark programs: a fresh directory under
// TMPDIR (else /tmp), and a node of the program's own when none is set.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "qdtest.h"

// A new directory named after the program; "" when it cannot be made.
inline std::string bench_scratch_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// True once done() holds, asked every every_ms for at most limit_ms of
// real time (a poll that runs commands takes its own time, which counts).
template <class F>
bool bench_poll(F done, int every_ms, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(static_cast<useconds_t>(every_ms) * 1000);
  }
}

// Unless QD_INSTANCE_DIR is set, sets it to a new scratch directory with the
// test cluster's key, which the destructor removes again.
class bench_node {
 public:
  explicit bench_node(const char* name) {
    if (getenv("QD_INSTANCE_DIR")) return;
    made_ = bench_scratch_dir(name);
    // A node of the benchmark's cluster: it has the cluster key.
    ok_ = !made_.empty() && setenv("QD_INSTANCE_DIR", made_.c_str(), 1) == 0 &&
          qdtest::write_cluster_key(made_);
  }
  bench_node(const bench_node&) = delete;
  bench_node& operator=(const bench_node&) = delete;
  ~bench_node() { remove(); }
  // Removes the directory now (for a program that ends with _exit).
  void remove() {
    std::error_code ec;
    if (!made_.empty()) std::filesystem::remove_all(made_, ec);
    made_.clear();
  }
  bool ok() const { return ok_; }

 private:
  std::string made_;
  bool ok_ = true;
};
