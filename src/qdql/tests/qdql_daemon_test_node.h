// Helpers shared by the tests that run against the stand-in database
// daemon: a fixture whose node's daemon is running, and a connect seam that
// counts the client's connection attempts.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qdgl_exc.h"
#include "qdql_daemon_client.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace qdql_test {

inline std::atomic<int> connect_attempts{0};
// The real connect (set by daemon_fixture).
inline qdgl_rpc_client* (*real_connect)(const char* service) = nullptr;

// The real connect, counted in connect_attempts.
inline qdgl_rpc_client* counting_connect(const char* service) {
  ++connect_attempts;
  return real_connect(service);
}

// A node whose daemon serves, and a data directory for the test's files;
// the client's connection and seams are reset after each case.
class daemon_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    real_connect = os_.real().connect;
    node_ = std::make_unique<qdqld_test::test_node>();
    ASSERT_TRUE(node_->start());
    data_ = qdtest::node_dir("config/data");
  }
  void TearDown() override { qdql_daemon_disconnect(); }
  qdtest::scoped_os<qdql_daemon_os_calls> os_{qdql_daemon_os, qdql_daemon_reset_os};
  std::unique_ptr<qdqld_test::test_node> node_;
  std::string data_;
};

}  // namespace qdql_test
