// The benchmarks' cluster of the real daemon: harness nodes (gsd_cluster.h)
// under the program's instance directory whose daemon is qdgsd; on one
// node it logs emergencies and errors only, so that the log does not weigh
// on what is measured; and the start and end that the cluster benchmarks'
// mains share.  One thread (the benchmark's main) calls it.
#pragma once

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "bench_ratio.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

// The directory of the benchmarks' cluster of the real daemon.
inline std::string bench_daemons_dir() { return qdwin::instance_dir() + "/ours"; }

// The cluster of o's nodes of qdgsd under bench_daemons_dir() once it is up
// (its daemons ready); null, with the reason on standard error, when it did
// not come up.
inline std::unique_ptr<gsd_cluster::cluster> bench_daemons(gsd_cluster::options o) {
  o.daemon = qdtest::bin("qdgsd");
  o.directory = bench_daemons_dir();
  auto c = std::make_unique<gsd_cluster::cluster>(o);
  if (!c->up()) {
    std::fprintf(stderr, "the cluster did not come up: %s\n", c->error().c_str());
    return nullptr;
  }
  return c;
}

// The one-node cluster, logging emergencies and errors only.
inline std::unique_ptr<gsd_cluster::cluster> bench_one_daemon() {
  gsd_cluster::options o;
  o.nodes = 1;
  o.log_level = 0x3;  // emergencies and errors only
  return bench_daemons(o);
}

// What a cluster benchmark's main does first: the program's own node (an
// instance directory of its own unless QD_INSTANCE_DIR names one, removed at
// exit), Google Benchmark's flags, and SIGPIPE ignored (a peer killed while
// it is written to).  False: a flag was not understood or no node was made,
// and main returns 1.
inline bool bench_cluster_main(const char* name, int* argc, char** argv) {
  static std::unique_ptr<bench_node> node;
  node = std::make_unique<bench_node>(name);
  if (!node->ok()) return false;
  bench_initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Runs the benchmarks the flags select, reported through reporter.
inline void bench_cluster_run(ratio_reporter& reporter) {
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

// Removes the CPG reference's scratch directory ("" : none was made) once
// its group is stopped.
inline void bench_remove_scratch(const std::string& scratch) {
  std::error_code ec;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
}
