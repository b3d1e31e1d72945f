// The fixture of the simulated cluster's multi-node tests: three Windows
// nodes of the harness, each with its own one-node Microsoft cluster
// (mscssetup, clussvc under the node's manager); this process is a client
// on node 1.
#pragma once
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"

class MscsNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    gsd_cluster::options o;
    o.nodes = 3;
    o.nt_nodes = o.service_manager = o.mscs = true;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    setenv("QD_INSTANCE_DIR", cluster_->node_dir(1).c_str(), 1);
    setenv("QD_HOSTS_FILE", (cluster_->directory() + "/hosts").c_str(), 1);
    setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
  }
  void TearDown() override {
    if (cluster_ && HasFailure()) cluster_->dump_logs(std::cerr, 4096);
    if (cluster_) {
      EXPECT_EQ(cluster_->sanitizer_reports(), "");
    }
    cluster_.reset();
  }

  // A program of the build run on node n: its exit code, *out its output.
  int on(int n, const std::string& program, const std::vector<std::string>& args,
         std::string* out = nullptr) {
    const std::string file = cluster_->directory() + "/cmd.out";
    const std::string d = cluster_->node_dir(n);
    const int rc = qdtest::run_to_file(program, program.substr(program.rfind('/') + 1), args, file,
                                       {"QD_INSTANCE_DIR=" + d, "QD_NODE_ADDRESS=" + cluster_->address(n),
                                        "QD_HOSTS_FILE=" + cluster_->directory() + "/hosts",
                                        "SystemRoot=C:\\WINNT"});
    if (out) *out = qdtest::read_file(file);
    return rc;
  }

  std::unique_ptr<gsd_cluster::cluster> cluster_;
};
