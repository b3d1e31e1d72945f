// The cluster-mode enabler against a node with its stand-in database
// daemon: readiness after the daemon's event, the tidy rhythm, and the exit
// codes of a stop, a dying daemon and a failed start.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string product_log() { return qdtest::read_file(qdwin::log_dir() + "/qdlg.log"); }

class Enabler : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = getenv("QD_INSTANCE_DIR");
    ASSERT_TRUE(dir && *dir);
    ASSERT_EQ(chdir(dir), 0);
    node_ = std::make_unique<qdqld_test::test_node>();
    set_environment(200, "a", "b");
  }

  // The settings the enabler reads, written before the daemon starts.
  void set_environment(int interval, const char* cluster_prefix, const char* computer_prefix) {
    const auto keep = static_cast<qdql_action_requested>(18);
    {
      qdql_context cluster(node_->cluster_db().c_str(), keep, qdql_process_scope);
      const qdqld_test::node_settings settings;
      cluster.exec("delete from qdql_environment where 1=1");
      cluster.exec(
          "insert into qdql_environment (local_comm, server_connect_retry_count, "
          "server_connect_retry_timeout, "
          "tidy_interval, prefix) values (%s, %d, %d, %d, %s)",
          settings.service.c_str(), settings.retry_count, settings.retry_pause_ms, interval,
          cluster_prefix);
    }
    qdql_context computer(node_->computer_db().c_str(), keep, qdql_process_scope);
    computer.exec("delete from qdql_environment where 1=1");
    computer.exec("insert into qdql_environment (prefix) values (%s)", computer_prefix);
  }

  // Starts qdqlced with args and the daemon-control test double; reports
  // go to the file "reports".
  pid_t start(const std::vector<std::string>& args) {
    return qdtest::spawn(qdtest::bin("qdqlced"), args,
                         qdtest::qdcc_double_env(std::string(getenv("QD_INSTANCE_DIR")) + "/reports"));
  }

  bool reported(const std::string& what) {
    return qdtest::wait_until(
        [&] { return qdtest::read_file("reports").find(what) != std::string::npos; }, 10000);
  }

  std::unique_ptr<qdqld_test::test_node> node_;
};

TEST_F(Enabler, UsageErrorsExitOne) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-CC"}, {"-cc", "extra"}, {"x"}}) {
    EXPECT_EQ(qdtest::wait_child(start(args), 10000), 1) << args[0];
  }
}

TEST_F(Enabler, ByHandSendsClusterAndEnds) {
  ASSERT_TRUE(node_->start());
  EXPECT_EQ(qdtest::wait_child(start({}), 10000), 0);
  EXPECT_EQ(count_of(product_log(), "qdqld: cluster mode on"), 1);
  EXPECT_EQ(count_of(product_log(), "qdqld: tidy_all"), 0);
  EXPECT_EQ(qdtest::read_file("reports"), "");  // never registered with daemon control
}

// A node of another address than 127.0.0.1 (one of several nodes on a
// machine): its daemon listens on the node's own address, where the
// enabler finds it.
TEST_F(Enabler, ReachesTheDaemonOnTheNodesOwnAddress) {
  qdtest::env_guard saved({"QD_NODE_ADDRESS"});
  setenv("QD_NODE_ADDRESS", "127.0.0.2", 1);
  ASSERT_TRUE(node_->start());
  EXPECT_EQ(qdtest::wait_child(start({}), 10000), 0);
  EXPECT_EQ(count_of(product_log(), "qdqld: cluster mode on"), 1);
  node_->kill();  // while the address is the node's
}

TEST_F(Enabler, ReadyThenTidiesAtItsIntervalAndStopsWithZero) {
  ASSERT_TRUE(node_->start());
  const pid_t pid = start({"-cc"});
  ASSERT_TRUE(reported("ready "));
  EXPECT_NE(product_log().find("qdqld: cluster mode on"), std::string::npos);
  // 200 ms: about 25 requests in 5 s (the first at once).
  const int before = count_of(product_log(), "qdqld: tidy_all");
  usleep(5000 * 1000);
  const int during = count_of(product_log(), "qdqld: tidy_all") - before;
  EXPECT_GE(during, 20);
  EXPECT_LE(during, 27);
  ASSERT_EQ(kill(pid, QDCC_DOUBLE_STOP_SIGNAL), 0);
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
}

TEST_F(Enabler, ADyingDaemonEndsTheEnablerWithOneAtOnce) {
  ASSERT_TRUE(node_->start());
  const pid_t pid = start({"-cc"});
  ASSERT_TRUE(reported("ready "));
  node_->kill();
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 1);
}

TEST_F(Enabler, AFailedStartWaitsForTheStopAndExitsTwo) {
  ASSERT_TRUE(node_->start());  // it reads its own settings at start only
  {
    qdql_context cluster(node_->cluster_db().c_str(), static_cast<qdql_action_requested>(18),
                         qdql_process_scope);
    cluster.exec(
        "insert into qdql_environment (local_comm, tidy_interval, prefix) values ('x', 1, 'c')");
  }
  const pid_t pid = start({"-cc"});
  ASSERT_TRUE(reported("alive "));
  // Two rows: the start fails, and the process stays until it is stopped.
  usleep(500 * 1000);
  ASSERT_EQ(kill(pid, 0), 0) << "ended before the stop request";
  ASSERT_EQ(kill(pid, QDCC_DOUBLE_STOP_SIGNAL), 0);
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 2);
  EXPECT_EQ(count_of(product_log(), "qdqld: cluster mode on"), 0);
}

TEST_F(Enabler, WithoutTheDaemonTheStartFailsUntilStopped) {
  // No daemon: its event does not exist, the start fails (2).
  const pid_t failed = start({"-cc"});
  ASSERT_TRUE(reported("alive "));
  usleep(300 * 1000);
  ASSERT_EQ(kill(failed, QDCC_DOUBLE_STOP_SIGNAL), 0);
  // The stop came after the failure: the failure's code stands.
  EXPECT_EQ(qdtest::wait_child(failed, 10000), 2);
}

}  // namespace
