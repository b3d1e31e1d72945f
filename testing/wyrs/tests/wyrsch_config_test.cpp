// The configuration holder's settings read through the node's database
// daemon: defaults column by column, the rows a table must have, the
// computer id, the definition directory, readiness and the panic stop.
// A row of the agent name alone is read as the agent name and defaults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "wyrsch.h"

namespace {

const auto kExisting = static_cast<qdql_action_requested>(18);

class Holder : public ::testing::Test {
 protected:
  qdtest::env_guard env_{"QD_SERVICES_FILE", "QDCC_READY_FILE", "QDCC_READY_FD"};
  qdqld_test::test_node db_;

  // Rows of wyrs_environment (each a column list and its values, the
  // values already in SQL form), of qd_computer, then the daemon.
  void start(const std::vector<std::pair<std::string, std::string>>& rows, bool computer = true) {
    {
      qdql_context cluster(db_.cluster_db().c_str(), kExisting, qdql_process_scope);
      for (const auto& [columns, values] : rows)
        cluster.exec(("insert into wyrs_environment ( " + columns + " ) values ( " + values + " )")
                         .c_str());
      cluster.exec("insert into qd_topology ( computer_id ) values ( 1 )");
      cluster.exec("insert into qd_topology ( computer_id ) values ( 2 )");
      cluster.exec("insert into qd_topology ( computer_id ) values ( 2 )");
      qdql_context c(db_.computer_db().c_str(), kExisting, qdql_process_scope);
      if (computer) c.exec("insert into qd_computer ( id ) values ( 4 )");
      c.exec("insert into wyrs_environment ( state ) values ( 'down' )");
    }
    ASSERT_TRUE(db_.start());
  }
};

TEST_F(Holder, UnreadableAndNegativeValuesTakeTheirOwnDefaults) {
  start({{"agent_name, qdpa_partition_name, qdpa_hb_interval, shutdown_timeout_cl_sm, "
          "qdpa_join_timeout, panic",
          "'svc', 'PhysicalDrive2', -5, 1234, -1, TRUE"}});
  ASSERT_EQ(wyrs_get_config(), 0u);
  EXPECT_EQ(get_qdpa_hb_interval(), 1000);
  EXPECT_EQ(get_qdpa_join_timeout(), 10000);
  EXPECT_EQ(get_qdpa_leave_timeout(), 60000);
  EXPECT_EQ(get_shutdown_timeout_go_sm(), 90000);
  EXPECT_EQ(get_shutdown_timeout_cl_sm(), 1234);
  EXPECT_EQ(get_shutdown_timeout_gs_sm(), 10000);
  EXPECT_EQ(get_shutdown_timeout_rg_sm(), 30000);
  EXPECT_EQ(get_cfg_wait_for_gs_time(), 10000);
  EXPECT_STREQ(get_wygs_group_name(), "WYRSGS_GROUP");
  EXPECT_STREQ(get_qdpa_partition_name(), "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(get_use_qdpa_partition(), 0);
  EXPECT_EQ(get_panic(), 1);
  EXPECT_EQ(get_number_of_configured_nodes(), 2);

  EXPECT_EQ(ReadComputerId(), 0u);
  EXPECT_EQ(get_computer_id(), 4);
  EXPECT_EQ(std::string(wyrs_get_smd_directory()), qdwin::instance_dir() + "/smd/");
  // Not under daemon control: readiness is nothing to report.
  EXPECT_EQ(set_agent_ready(), 0);

  ASSERT_EQ(wyrs_set_config(), 0u);
  qdql_context c(db_.computer_db().c_str(), kExisting, qdql_process_scope);
  qdql_relation state(c, "select state from wyrs_environment");
  qdql_cursor row = state.begin();
  ASSERT_TRUE(row != state.end());
  EXPECT_STREQ((*row["state"]).as_charp(), "up");
}

TEST_F(Holder, TableRowsAndTheFatalSettings) {
  const std::string row = "'a', 'P'";
  start({{"agent_name, qdpa_partition_name", row}, {"agent_name, qdpa_partition_name", row}},
        false);
  EXPECT_EQ(wyrs_get_config(), 0x20000000u);
  // qd_computer without rows: the computer id stays 1.
  EXPECT_EQ(ReadComputerId(), 0x20040000u);
  EXPECT_EQ(get_computer_id(), 1);
  const std::string log = qdtest::read_file(qdwin::log_dir() + "/qdlg.log");
  EXPECT_NE(log.find("Too many rows in table"), std::string::npos) << log;
}

TEST_F(Holder, AMissingPartitionNameFailsTheConfiguration) {
  start({{"agent_name, debug_flags", "'a', '0-99.1'"}});
  EXPECT_NE(wyrs_get_config(), 0u);
  const std::string log = qdtest::read_file(qdwin::log_dir() + "/qdlg.log");
  EXPECT_NE(log.find("Unable to get qdpa partition name"), std::string::npos) << log;
}

TEST_F(Holder, PanicStopsTheNodeOrTheProcess) {
  start({{"agent_name, qdpa_partition_name, panic", "'a', 'P', FALSE"}});
  ASSERT_EQ(wyrs_get_config(), 0u);
  const std::string reports = qdwin::instance_dir() + "/qdcc";
  setenv("QDCC_READY_FILE", reports.c_str(), 1);
  // Kind 1 without the panic setting: a node stop, and the caller goes on.
  pid_t child = qdtest::fork_child([] {
    wyrs_panic(1, "test panic");
    return 7;
  });
  EXPECT_EQ(qdtest::wait_child(child, 10000), 7);
  EXPECT_NE(qdtest::read_file(reports).find("node_shutdown " + std::to_string(child) + " 1\n"),
            std::string::npos)
      << qdtest::read_file(reports);
  // Any other kind ends the process with exit code 1.
  child = qdtest::fork_child([] {
    wyrs_panic(2, "test panic");
    return 7;
  });
  EXPECT_EQ(qdtest::wait_child(child, 10000), 1);
  EXPECT_NE(qdtest::read_file(qdwin::log_dir() + "/qdlg.log").find("test panic"), std::string::npos);
}

}  // namespace
