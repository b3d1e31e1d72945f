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

namespace qdql_test {

inline std::atomic<int> connect_attempts{0};

// The default connect, counted in connect_attempts.
inline qdgl_rpc_client* counting_connect(const char* service) {
  ++connect_attempts;
  return qdql_daemon_default_seams().connect(service);
}

// A node whose daemon serves, and a data directory for the test's files;
// the client's connection and seams are reset after each case.
class daemon_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    node_ = std::make_unique<qdqld_test::test_node>();
    ASSERT_TRUE(node_->start());
    data_ = qdtest::node_dir("config/data");
  }
  void TearDown() override {
    qdql_daemon_disconnect();
    qdql_daemon_set_seams(qdql_daemon_default_seams());
  }
  std::unique_ptr<qdqld_test::test_node> node_;
  std::string data_;
};

}  // namespace qdql_test
