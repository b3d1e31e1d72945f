// Computer and cluster scope end to end: the class interface over the daemon
// client and the stand-in daemon qdqld, a daemon killed in the middle of a
// call and restarted, and a daemon that is absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdql_class.h"
#include "qdql_daemon_client.h"
#include "qdql_daemon_test_node.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

// Runs the class interface through the client against a daemon that the fixture starts for each
// case. Cases create databases in data_ by way of the daemon and check them by reading back,
// reopening or exporting. Others suspend, kill or stop the daemon to see which exception the
// client raises and whether a new context works after a restart. Contexts close their database
// when destroyed, so the inner blocks fix the moment at which it is released.
const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);

using qdql_test::connect_attempts;
using qdql_test::counting_connect;
using DaemonEndToEnd = qdql_test::daemon_fixture;

TEST_F(DaemonEndToEnd, ComputerScopeTablesRowsTidyExport) {
  const std::string db = data_ + "/app.cfg";
  {
    qdql_context ctx(db.c_str(), kCreate, qdql_computer_scope);
    EXPECT_EQ(ctx.get_action_performed(), 1);
    EXPECT_EQ(ctx.get_scope_requested(), qdql_computer_scope);
    ctx.exec("create table people ( id INTEGER, name CHAR )");
    // One statement object serves both rows. The names hold a quote and a run of blanks, which
    // must pass through the request line and the reply unchanged.
    qdql_sql_stmt ins("insert into people ( id, name ) values ( %d, %s )");
    ctx.exec(&ins, 1, "Ann O'Neil");
    ctx.exec(&ins, 2, "Bo  Two blanks");
    qdql_relation rel(ctx, "select * from %i order by id", "people");
    ASSERT_EQ(rel.size(), 2u);
    int n = 0;
    // The bound on n stops a cursor that never reaches end(); the check after the loop then wants
    // exactly two rows.
    for (qdql_cursor c = rel.begin(); c != rel.end() && n < 5; ++c, ++n)
      EXPECT_EQ(c["id"]->as_int(), n + 1);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(rel.begin()["name"]->as_charp(), "Ann O'Neil");
    ctx.tidy(0);
    // The daemon's own failure comes back with its code and the suffix.
    try {
      ctx.exec("create table people ( id INTEGER )");
      FAIL();
    } catch (const exc_already_exists_t& e) {
      EXPECT_NE(std::string(e.text).find(" (FROM QDQLD.EXE)"), std::string::npos) << e.text;
    }
    EXPECT_THROW(ctx.get_timestamp(), exc_should_not_execute_t);
    // An export path with a blank and a quote arrives whole.
    const std::string out = data_ + "/the copy's file.cfg";
    ctx.export_db(out.c_str());
    qdql_context copy(out.c_str(), kOpen, qdql_snapshot_scope);
    qdql_relation r2(copy, "select * from people");
    EXPECT_EQ(r2.size(), 2u);
  }
  // Closed by the daemon, the file holds the rows; reopened it is opened.
  qdql_context again(db.c_str(), kOpen, qdql_computer_scope);
  // 0 stands for an existing database opened, against the 1 for a created one above.
  EXPECT_EQ(again.get_action_performed(), 0);
  qdql_relation rel(again, "select * from people where id = %d", 2);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_STREQ(rel.begin()["name"]->as_charp(), "Bo  Two blanks");
}

TEST_F(DaemonEndToEnd, ClusterScopeSharingAndTheDaemonsRules) {
  qdql_context a(node_->cluster_db().c_str(), kOpen, qdql_cluster_scope);
  EXPECT_EQ(a.get_action_performed(), 0);
  qdql_context b(node_->cluster_db().c_str(), kOpen, qdql_cluster_scope);
  // A second open while a still holds the database in the same scope gives 3 instead of 0.
  EXPECT_EQ(b.get_action_performed(), 3);
  EXPECT_EQ(b.get_scope_requested(), qdql_computer_scope);
  EXPECT_STREQ(static_cast<const char*>(ctx_getenv_str(b, "qdql_environment", "local_comm")),
               "qdqld");
  // Another scope on a held database.
  EXPECT_THROW(qdql_context(node_->cluster_db().c_str(), kOpen, qdql_computer_scope),
               exc_object_busy_t);
  // A missing database: must exist in computer scope, may be created in
  // cluster scope.
  const std::string missing = data_ + "/missing.cfg";
  EXPECT_THROW(qdql_context(missing.c_str(), kOpen, qdql_computer_scope), exc_does_not_exist_t);
  {
    // The same action that just failed in computer scope creates the file in cluster scope. The
    // block closes it again, so the next two failures come from their arguments and not from a
    // held or missing database.
    qdql_context made(missing.c_str(), kOpen, qdql_cluster_scope);
    EXPECT_EQ(made.get_action_performed(), 1);
  }
  // Scopes the daemon does not hold.
  EXPECT_THROW(qdql_context(missing.c_str(), kOpen, static_cast<qdql_scope_requested>(4)),
               exc_invalid_parameter_t);
  EXPECT_THROW(
      qdql_context(missing.c_str(), static_cast<qdql_action_requested>(64), qdql_computer_scope),
      exc_invalid_parameter_t);
}

// The daemon marks an error reply with the token exc, so a table of that name must still come back
// as rows, and a real error in the same context must still throw.
TEST_F(DaemonEndToEnd, TableNamedExc) {
  qdql_context ctx((data_ + "/exc.cfg").c_str(), kCreate, qdql_computer_scope);
  ctx.exec("create table exc ( a INTEGER )");
  ctx.exec("insert into exc ( a ) values ( 1 )");
  qdql_relation rel(ctx, "select * from exc");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel.begin()["a"]->as_int(), 1);
  EXPECT_THROW(qdql_relation(ctx, "select * from nothere"), exc_does_not_exist_t);
}

TEST_F(DaemonEndToEnd, DaemonKilledMidCallThenRestarted) {
  const std::string db = data_ + "/k.cfg";
  auto ctx = std::make_unique<qdql_context>(db.c_str(), kCreate, qdql_computer_scope);
  ctx->exec("create table t ( a INTEGER )");
  ctx->exec("insert into t ( a ) values ( 1 )");
  auto kept = std::make_unique<qdql_relation>(*ctx, "select * from t");

  // Stopped, the daemon takes the request and never answers; then it dies.
  ASSERT_TRUE(node_->suspend());
  // Written by the thread and read after join(), so it needs no atomic. It stays 0 if the call
  // succeeds, which the check below would catch.
  uint32_t code = 0;
  std::thread call([&] {
    try {
      ctx->exec("insert into t ( a ) values ( 2 )");
    } catch (const exc_t& e) {
      code = e.code;
    }
  });
  // Gives the thread time to send its request and block on the reply before the daemon dies; an
  // earlier kill could make the call fail in another way.
  usleep(200 * 1000);
  node_->kill();
  call.join();
  EXPECT_EQ(code, 0x20030027u);  // a communication failure
  EXPECT_THROW(ctx->exec("insert into t ( a ) values ( 3 )"), exc_server_died_t);
  EXPECT_EQ(kept->size(), 1u);  // what was read stays readable
  EXPECT_EQ(kept->begin()["a"]->as_int(), 1);
  ctx.reset();  // closing throws nothing

  ASSERT_TRUE(node_->start());
  qdql_context again(db.c_str(), kOpen, qdql_computer_scope);
  qdql_relation rel(again, "select * from t");
  // Row 1 was stored before the kill. Row 2 went to a stopped daemon and row 3 was refused because
  // the context had lost its connection, so neither was added.
  EXPECT_EQ(rel.size(), 1u);
  again.exec("insert into t ( a ) values ( 4 )");
}

TEST_F(DaemonEndToEnd, AbsentDaemonFourAttempts) {
  ASSERT_EQ(node_->stop(), 0);
  node_->set_settings({"qdqld", 3, 5});
  os_->connect = counting_connect;
  connect_attempts = 0;
  try {
    qdql_context ctx((data_ + "/a.cfg").c_str(), kCreate, qdql_computer_scope);
    FAIL();
  } catch (const exc_t& e) {
    EXPECT_EQ(e.code, 0x20030019u);
  }
  EXPECT_EQ(connect_attempts, 4);
  // Without a daemon a plain send reports a communication failure, where opening a context reports
  // a dead server.
  EXPECT_THROW(qdql_daemon_send("diagnostic", true), exc_comm_failure_t);
}

TEST_F(DaemonEndToEnd, DiagnosticClusterTidyAll) {
  qdql_context ctx((data_ + "/d.cfg").c_str(), kCreate, qdql_computer_scope);
  ctx.exec("create table t ( a INTEGER )");
  qdql_daemon_send("diagnostic", true);
  const std::string info = qdwin::instance_dir() + "/diag/qdql_info.db";
  {
    qdql_context diag(info.c_str(), kOpen, qdql_snapshot_scope);
    qdql_relation rel(diag, "select * from %i", "qdql_config_info");
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_STREQ(rel.begin()["start_mode"]->as_charp(), "standalone");
    EXPECT_EQ(rel.begin()["instance_id"]->as_int(), static_cast<int>(node_->pid()));
    EXPECT_EQ(rel.begin()["qd_instance_dir"]->as_charp(), qdwin::instance_dir());
  }
  qdql_daemon_send("cluster", true);
  qdql_daemon_send("tidy_all", true);
  qdql_daemon_send("diagnostic", false);
  // The info file shows the state at the time of a diagnostic request, so the switch to cluster is
  // looked up after a further one.
  qdql_daemon_send("diagnostic", true);
  {
    qdql_context diag(info.c_str(), kOpen, qdql_snapshot_scope);
    qdql_relation rel(diag, "select * from %i", "qdql_config_info");
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_STREQ(rel.begin()["start_mode"]->as_charp(), "cluster");
  }
  EXPECT_THROW(qdql_daemon_send("bogus", true), exc_invalid_protocol_t);
  // The context opened at the start must still work after these commands, the rejected one
  // included.
  ctx.exec("insert into t ( a ) values ( 1 )");
}

}  // namespace
