// The benchmarks' cluster of the real daemon: harness nodes (gsd_cluster.h)
// under the program's instance directory whose daemon is qdgsd; on one
// node it logs emergencies and errors only, so that the log does not weigh
// on what is measured.  One thread (the benchmark's main) calls it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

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
