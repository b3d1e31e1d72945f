// bench_wyqd.h: the cluster service benchmarks' three-node cluster: harness
// nodes of qdgsd (bench_daemons), each with its service manager and one-node
// MSCS, and wyqd_host on every node.  The benchmark's main thread calls it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "gsd_cluster.h"
#include "qdtest.h"

// Starts nodes with the rows of database_rows and wyqd_host -cc --timestamp 1
// on each (their pids in *hosts, log_dir(n)/wyqd_host.out their output):
// the cluster (null when it did not come up), *ready once every host says
// "ready" (wait_ms at most each), else false with the reason on standard
// error.
inline std::unique_ptr<gsd_cluster::cluster> bench_wyqd_cluster(
    int nodes, decltype(gsd_cluster::options::database_rows) database_rows, std::vector<pid_t>* hosts,
    int wait_ms, bool* ready) {
  *ready = false;
  gsd_cluster::options o;
  o.nodes = nodes;
  o.nt_nodes = o.service_manager = o.mscs = true;
  o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
  o.database_rows = std::move(database_rows);
  std::unique_ptr<gsd_cluster::cluster> c = bench_daemons(o);
  if (!c) return nullptr;
  for (int n = 1; n <= nodes; ++n)
    hosts->push_back(c->start_client(n, qdtest::test_bin("wyqd_host"), {"-cc", "--timestamp", "1"},
                                     c->log_dir(n) + "/wyqd_host.out"));
  for (int n = 1; n <= nodes; ++n)
    if (!qdtest::wait_until(
            [&] { return qdtest::read_file(c->log_dir(n) + "/wyqd_host.out").find("ready\n") != std::string::npos; },
            wait_ms)) {
      std::fprintf(stderr, "node %d's cluster service is not ready\n", n);
      return c;
    }
  *ready = true;
  return c;
}
