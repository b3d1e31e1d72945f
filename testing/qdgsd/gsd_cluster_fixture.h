// The GoogleTest fixture over the multi-node harness: one cluster per test
// suite (a suite's cases share it), brought up before the first case and
// torn down after the last; a case that fails copies every node's logs into
// the test's output, and a sanitizer report in a node's standard error
// fails the case.  A cluster in namespace mode where the mode cannot work
// (not root, no ip command), or with link delays where neither netem nor
// wirefilter is there, skips every case with the reason.
// QD_KEEP_LOGS=1 keeps the nodes' logs and databases after the suite.
//
//   struct FiveNodes {
//     static gsd_cluster::options Options() { ...; return o; }
//   };
//   using Membership = GsdClusterFixture<FiveNodes>;
//   TEST_F(Membership, ...) { Cluster().kill_daemon(3); ... }
//
// Threads: the test's thread.
#pragma once

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "gsd_cluster.h"
#include "gtest/gtest.h"

template <typename Config>
class GsdClusterFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gsd_cluster::options o = Config::Options();
    // QD_KEEP_LOGS keeps every node's logs after the suite (long runs).
    if (const char* k = std::getenv("QD_KEEP_LOGS"); k && *k) o.keep_directory = true;
    if (o.netns) skip_ = gsd_cluster::netns_unavailable();
    if (skip_.empty() && o.link_delay_ms > 0) skip_ = gsd_cluster::link_delay_unavailable();
    if (!skip_.empty()) return;
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    up_ = cluster_->up();
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "namespace mode: " << skip_;
    if (!up_) {
      cluster_->dump_logs(std::cout);
      FAIL() << "the cluster did not come up: " << cluster_->error();
    }
  }
  void TearDown() override {
    if (!cluster_) return;
    EXPECT_EQ(cluster_->sanitizer_reports(), "");
    if (HasFailure()) cluster_->dump_logs(std::cout);
  }

  static gsd_cluster::cluster& Cluster() { return *cluster_; }

 private:
  inline static std::unique_ptr<gsd_cluster::cluster> cluster_;
  inline static bool up_ = false;
  inline static std::string skip_;
};
