// The benchmarks' one-node cluster of the real daemon: a harness node
// (gsd_cluster.h) under the program's instance directory whose daemon is
// qdgsd, logging emergencies and errors only, so that the log does not
// weigh on what is measured.  One thread (the benchmark's main) calls it.
#pragma once

#include <cstdio>
#include <memory>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

// The cluster once it is up (its daemon ready); null, with the reason on
// standard error, when it did not come up.
inline std::unique_ptr<gsd_cluster::cluster> bench_one_daemon() {
  gsd_cluster::options o;
  o.nodes = 1;
  o.daemon = qdtest::bin("qdgsd");
  o.directory = qdwin::instance_dir() + "/ours";
  o.log_level = 0x3;  // emergencies and errors only
  auto c = std::make_unique<gsd_cluster::cluster>(o);
  if (!c->up()) {
    std::fprintf(stderr, "the cluster did not come up: %s\n", c->error().c_str());
    return nullptr;
  }
  return c;
}
