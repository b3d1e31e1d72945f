// The procedural interface in computer and cluster scope, over the daemon
// client and the stand-in daemon: the C program, a daemon killed in the
// middle of a call (every daemon-backed handle closed, tables and
// in-process handles kept), an absent daemon, and the diagnostic call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "qdgl_exc.h"
#include "qdql_api.h"
#include "qdql_daemon_client.h"
#include "qdql_daemon_test_node.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr uint32_t kBadHandle = 0x2003000Du;
constexpr uint32_t kServerDied = 0x20030019u;
constexpr uint32_t kNoMore = 0x20040000u;
const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);

using qdql_test::connect_attempts;
using qdql_test::counting_connect;

class ApiDaemonTest : public qdql_test::daemon_fixture {
 protected:
  // Gives 0 when the call stores nothing; the failure is then reported here without ending the
  // calling test.
  unsigned rows_of(qdql_relation* table) {
    unsigned int rows = 0;
    EXPECT_EQ(qdql_table_size(table, &rows), 0u);
    return rows;
  }
};

TEST_F(ApiDaemonTest, CProgramInComputerScope) {
  // The space and the apostrophe in the file name must reach the daemon unchanged. The child's
  // exit status is the number of its failed step, so a mismatch below names the step.
  const pid_t child =
      qdtest::spawn(qdtest::test_bin("qdql_api_c_prog"), {data_ + "/c prog's.cfg", "2"});
  ASSERT_GT(child, 0);
  EXPECT_EQ(qdtest::wait_child(child, 60000), 0);
}

TEST_F(ApiDaemonTest, ClusterScopeHandlesAndActionPerformed) {
  qdql_context* a = nullptr;
  qdql_context* b = nullptr;
  ASSERT_EQ(qdql_database_open(&a, node_->cluster_db().c_str(), kOpen, qdql_cluster_scope), 0u);
  // A second handle on the same database, with a life of its own: closing a below leaves b open
  // until its own close.
  ASSERT_EQ(qdql_database_open(&b, node_->cluster_db().c_str(), kOpen, qdql_cluster_scope), 0u);
  int performed = -1;
  EXPECT_EQ(qdql_database_query_action_performed(b, &performed), 0u);
  // Opening in cluster scope answers 3 here, neither the 1 of a created database nor the 0 of one
  // that was already open.
  EXPECT_EQ(performed, 3);
  qdql_relation* env = nullptr;
  // %i stands for a column name as well as for a table name.
  ASSERT_EQ(qdql_table_new(&env, a, "select %i from %i", "local_comm", "qdql_environment"), 0u);
  qdql_cursor* row = nullptr;
  ASSERT_EQ(qdql_row_iter_new(&row, env), 0u);
  const char* comm = nullptr;
  EXPECT_EQ(qdql_row_iter_get_char(row, "local_comm", &comm), 0u);
  EXPECT_STREQ(comm, "qdqld");
  EXPECT_EQ(qdql_row_iter_next(row, env), kNoMore);
  // The row iterator goes with its table, so it gets no delete of its own.
  EXPECT_EQ(qdql_table_delete(env), 0u);
  // The daemon's own refusals come back with their codes.
  EXPECT_EQ(qdql_database_exec(a, "create table qdql_environment ( x INTEGER )"), 0x20030021u);
  // A select is refused by the statement call in this scope too; rows are read only through a
  // table handle.
  EXPECT_EQ(qdql_database_exec(a, "select * from qdql_environment"), 0x20030016u);
  EXPECT_EQ(qdql_database_close(a), 0u);
  EXPECT_EQ(qdql_database_close(b), 0u);
  EXPECT_EQ(qdql_database_close(b), kBadHandle);
}

TEST_F(ApiDaemonTest, DaemonKilledMidCallClosesEveryDaemonHandle) {
  const std::string path = data_ + "/k.cfg";
  qdql_context* computer = nullptr;
  qdql_context* cluster = nullptr;
  qdql_context* local = nullptr;
  ASSERT_EQ(qdql_database_open(&computer, path.c_str(), kCreate, qdql_computer_scope), 0u);
  ASSERT_EQ(qdql_database_open(&cluster, node_->cluster_db().c_str(), kOpen, qdql_cluster_scope),
            0u);
  ASSERT_EQ(qdql_database_open(&local, (data_ + "/local.cfg").c_str(), kCreate, qdql_process_scope),
            0u);
  ASSERT_EQ(qdql_database_exec(computer, "create table t ( a INTEGER )"), 0u);
  ASSERT_EQ(qdql_database_exec(computer, "insert into t ( a ) values ( %d )", 1), 0u);
  qdql_relation* kept = nullptr;
  // Fetched while the daemon still answers. The handle holds its own row, which is why it can be
  // read after the daemon is dead.
  ASSERT_EQ(qdql_table_new(&kept, computer, "select * from t"), 0u);

  // Stopped, the daemon takes the request and never answers; then it dies.
  ASSERT_TRUE(node_->suspend(5000));
  uint32_t rc = 0;
  // The call blocks until the daemon dies, so it needs its own thread while this one does the
  // killing.
  std::thread call(
      [&] { rc = qdql_database_exec(computer, "insert into t ( a ) values ( %d )", 2); });
  // Waits 200 ms, so that the request is under way before the kill; a kill that came first would
  // test a failed connection instead.
  usleep(200 * 1000);
  node_->kill();
  // rc is written by the other thread, so it may be read only after the join.
  call.join();
  EXPECT_EQ(rc, kServerDied);
  // Every computer- and cluster-scope handle is gone; the rest stays.
  int performed = 0;
  EXPECT_EQ(qdql_database_exec(computer, "insert into t ( a ) values ( 3 )"), kBadHandle);
  EXPECT_EQ(qdql_database_query_action_performed(cluster, &performed), kBadHandle);
  // This handle took no part in the failed call, yet it was closed with the one that did.
  EXPECT_EQ(qdql_database_close(cluster), kBadHandle);
  EXPECT_EQ(qdql_database_exec(local, "create table l ( a INTEGER )"), 0u);
  EXPECT_EQ(rows_of(kept), 1u);
  qdql_cursor* row = nullptr;
  int a = 0;
  ASSERT_EQ(qdql_row_iter_new(&row, kept), 0u);
  EXPECT_EQ(qdql_row_iter_get_i32(row, "a", &a), 0u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(qdql_table_delete(kept), 0u);

  ASSERT_TRUE(node_->start());
  // The old handle value is dead for good, so the restarted daemon needs a new open. kOpen is
  // enough because the file outlived the kill.
  ASSERT_EQ(qdql_database_open(&computer, path.c_str(), kOpen, qdql_computer_scope), 0u);
  ASSERT_EQ(qdql_table_new(&kept, computer, "select * from t"), 0u);
  // Still one row: the first insert was kept, and the one sent to the stopped daemon never took
  // effect.
  EXPECT_EQ(rows_of(kept), 1u);
  EXPECT_EQ(qdql_database_exec(computer, "insert into t ( a ) values ( %d )", 4), 0u);
  EXPECT_EQ(qdql_table_delete(kept), 0u);
  EXPECT_EQ(qdql_database_close(computer), 0u);
  EXPECT_EQ(qdql_database_close(local), 0u);
}

TEST_F(ApiDaemonTest, AbsentDaemonFourAttemptsAndNoHandle) {
  ASSERT_EQ(node_->stop(), 0);
  node_->set_settings({"qdqld", 3, 5});
  os_->connect = counting_connect;
  // The counter is shared by the tests that install counting_connect, so it is set to zero before
  // the call under test.
  connect_attempts = 0;
  qdql_context* db = nullptr;
  EXPECT_EQ(qdql_database_open(&db, (data_ + "/a.cfg").c_str(), kCreate, qdql_computer_scope),
            kServerDied);
  // A failed open leaves the caller's pointer as it was, so there is nothing to close.
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(connect_attempts, 4);
}

TEST_F(ApiDaemonTest, Diagnostic) {
  EXPECT_EQ(qdql_diagnostic(), 0u);
  const std::string info = qdwin::instance_dir() + "/diag/qdql_info.db";
  EXPECT_EQ(access(info.c_str(), R_OK), 0) << info;

  // The daemon gone: the communication failure, and the daemon-backed
  // handles of the process are closed with it.
  qdql_context* computer = nullptr;
  ASSERT_EQ(qdql_database_open(&computer, (data_ + "/d.cfg").c_str(), kCreate, qdql_computer_scope),
            0u);
  // Killed while computer is open, so that the diagnostic call is the first to notice the loss and
  // has a handle to close.
  node_->kill();
  EXPECT_EQ(qdql_diagnostic(), kServerDied);
  EXPECT_EQ(qdql_database_close(computer), kBadHandle);

  // Two settings rows: refused before anything is sent.
  qdql_context* cluster = nullptr;
  // Process scope reads and writes the cluster database without the daemon, which is dead at this
  // point. That is how the second settings row gets in.
  ASSERT_EQ(qdql_database_open(&cluster, node_->cluster_db().c_str(), kOpen, qdql_process_scope),
            0u);
  ASSERT_EQ(qdql_database_exec(cluster, "insert into qdql_environment ( local_comm ) values ( %s )",
                               "other"),
            0u);
  ASSERT_EQ(qdql_database_close(cluster), 0u);
  connect_attempts = 0;
  os_->connect = counting_connect;
  EXPECT_EQ(qdql_diagnostic(), 0x20030000u);
  // No connection was tried. Had the call gone on to the dead daemon, it would have answered
  // kServerDied instead of the code above.
  EXPECT_EQ(connect_attempts, 0);
}

}  // namespace
