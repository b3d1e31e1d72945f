// Reading the daemon-control tables: the block's layout and pool, the
// sequences' rules (each a permutation of the components), the recovery
// modes, and every refused configuration.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "qdcc_config.h"
#include "qdcc_misc.h"
#include "qdpl.h"
#include "qdcc_tables.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

using qdcc_test::component_row;
using qdcc_test::tables;

// The fixture pairs a node's computer database with an install directory of stub programs. A test
// describes a configuration as a tables value, read() writes it out and parses it back into a
// record, and the checks then look at the record's block, its pool and its private part.
// QD_INSTALL_DIR must be set before read(), since the program paths are built from it.
class QdccConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = qdwin::instance_dir() + "/install";
    set_install(install_);
  }
  // An install directory whose bin holds the programs the rows name.
  void set_install(const std::string& dir) {
    qdwin::make_dirs(dir + "/bin");
    for (const char* p : {"qdccd", "comp_a", "comp_b", "comp_c"}) make_program(dir, p);
    setenv("QD_INSTALL_DIR", dir.c_str(), 1);
  }
  // Returns void because ASSERT_TRUE needs that. A failed write marks the test as failed but
  // leaves just this function, so the caller's loop goes on.
  static void make_program(const std::string& dir, const std::string& name) {
    ASSERT_TRUE(qdtest::write_file(dir + "/bin/" + name, "#!/bin/sh\n"));
  }
  // Rewrites the tables on each call, so a result depends on the given value alone and not on an
  // earlier case.
  uint32_t read(const tables& t, qdcc_record* r) {
    qdcc_test::write_tables(node_.computer_db(), t);
    return qdcc_read_config(r, node_.computer_db().c_str());
  }
  static std::string pool(const qdcc_record& r, uint32_t offset) {
    const char* s = qdcc_pool_string(r.block, offset);
    // An offset outside the pool gives null, which must not reach std::string. The marker makes
    // the comparison fail with a readable text instead.
    return s ? s : "<outside>";
  }

  qdtest::env_guard env_{"QD_INSTALL_DIR"};
  qdqld_test::test_node node_;
  std::string install_;
};

TEST_F(QdccConfig, ReadsTheTablesIntoTheBlockAndItsPool) {
  tables t;
  // Blanks around an id are trimmed and the empty item between the two commas is dropped, leaving
  // b, a, c. As the components are numbered a=0, b=1, c=2, the start-up order becomes 1, 0, 2.
  t.startup_sequence = " b ,, a,c ";
  qdcc_record r;
  ASSERT_EQ(read(t, &r), 0u);
  const QDCC_CONFIG& b = r.block;
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(b.restart_retry_count, 3);
  EXPECT_EQ(b.restart_time_wait, 100);
  EXPECT_EQ(b.restart_time_span, 60000);
  EXPECT_EQ(b.node_shutdown_seconds, 30u);
  EXPECT_EQ(b.startup_order[0], 1u);
  EXPECT_EQ(b.startup_order[1], 0u);
  EXPECT_EQ(b.startup_order[2], 2u);
  // The orders hold component indexes, not ids: the shut-down sequence runs from c (2) to a (0).
  EXPECT_EQ(b.shutdown_order[0], 2u);
  EXPECT_EQ(b.shutdown_order[2], 0u);
  // The pool in the order written: the three locks, then per component.
  EXPECT_EQ(b.lock_shared_name_offset, 0u);
  EXPECT_LT(b.lock_shared_name_offset, b.lock_shared_daemon_comp_name_offset);
  EXPECT_LT(b.lock_shared_daemon_comp_name_offset, b.lock_shared_daemon_name_offset);
  EXPECT_LT(b.lock_shared_daemon_name_offset, b.components[0].id_offset);
  EXPECT_EQ(pool(r, b.lock_shared_name_offset), r.priv.lock_shared_name);
  EXPECT_NE(r.priv.lock_shared_name.find("qdcc_block_lock"), std::string::npos);
  EXPECT_EQ(pool(r, b.components[1].id_offset), "b");
  const std::string path = install_ + "/bin/comp_b";
  EXPECT_EQ(pool(r, b.components[1].program_offset), path);
  EXPECT_EQ(pool(r, b.components[1].command_line_offset), path + " -cc");
  EXPECT_EQ(pool(r, b.components[1].lock_name_offset), r.priv.component_lock_names[1]);
  EXPECT_EQ(b.components[1].startup_timeout, 5000u);
  EXPECT_EQ(b.components[1].shutdown_timeout, 500u);
  EXPECT_EQ(r.priv.controller_path, install_ + "/bin/qdccd");
  // The mode is kept as text at this stage; qdcc_copy_config turns it into the two flags and is
  // the one to refuse a bad value.
  EXPECT_EQ(r.priv.recovery_mode, "service_restart");
  EXPECT_EQ(r.priv.startup_timeout, 20000);
  EXPECT_FALSE(r.priv.mem_shared_name.empty());
  EXPECT_FALSE(r.priv.sem_shared_daemon_comp_name.empty());
}

TEST_F(QdccConfig, APathWithABlankIsQuotedInItsCommandLine) {
  const std::string spaced = qdwin::instance_dir() + "/in stall";
  set_install(spaced);
  qdcc_record r;
  ASSERT_EQ(read(tables{}, &r), 0u);
  const std::string path = spaced + "/bin/comp_a";
  // Without the quotes the command line would split at the blank in "in stall". Only the path is
  // quoted, and the -cc argument stays outside.
  EXPECT_EQ(pool(r, r.block.components[0].command_line_offset), "\"" + path + "\" -cc");
}

TEST_F(QdccConfig, RecoveryModesSetShutdownAndReboot) {
  struct Case {
    const char* mode;
    uint32_t rc, node_shutdown, reboot;
  } cases[] = {
      {"node_shutdown_and_restart", 0, 1, 1},
      {"service_restart", 0, 0, 0},
      {"node_shutdown", 0, 1, 0},
      {"Service_restart", 0x16, 7, 7},  // unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    tables t;
    t.recovery_mode = c.mode;
    qdcc_record r;
    // Reading succeeds even for "Service_restart", whose capital letter makes it no known mode.
    // The error 0x16 first appears in the copy.
    ASSERT_EQ(read(t, &r), 0u);
    // 7 is a value no mode produces. A known mode must overwrite it with 0 or 1, while the unknown
    // mode lets it through to the shared block, which also shows that the block is copied in spite
    // of the error.
    r.block.node_shutdown = 7;
    r.block.reboot = 7;
    QDCC_CONFIG shared{};
    EXPECT_EQ(qdcc_copy_config(&r, &shared, 1), c.rc);
    EXPECT_EQ(shared.node_shutdown, c.node_shutdown);
    EXPECT_EQ(shared.reboot, c.reboot);
    EXPECT_EQ(std::memcmp(shared.pool, r.block.pool, QDCC_POOL_SIZE), 0);
  }
}

TEST_F(QdccConfig, PartialCopyTakesOnlyTheTimeouts) {
  qdcc_record r;
  ASSERT_EQ(read(tables{}, &r), 0u);
  QDCC_CONFIG shared{};
  shared.state = QDCC_STATE_ALL_RUNNING;
  shared.components[1].pid = 42;
  r.block.components[1].startup_timeout = 7;
  // With 0 as the last argument the shared block keeps its running data: the pid 42 and the state
  // survive, and just the time-outs are replaced.
  EXPECT_EQ(qdcc_copy_config(&r, &shared, 0), 0u);
  EXPECT_EQ(shared.components[1].startup_timeout, 7u);
  EXPECT_EQ(shared.components[2].shutdown_timeout, 500u);
  EXPECT_EQ(shared.components[1].pid, 42u);
  EXPECT_EQ(shared.state, QDCC_STATE_ALL_RUNNING);
  // The shared count stays 0 although component 2 received its time-out, so the copy does not take
  // its number of records from the shared block.
  EXPECT_EQ(shared.count, 0u);
}

TEST_F(QdccConfig, RefusedConfigurations) {
  // Handed to each change function as an argument, because a lambda that captures cannot convert
  // to the plain function pointer in the table.
  const std::string long_id(300, 'x');
  struct Case {
    const char* name;
    void (*change)(tables&, const std::string&);
    uint32_t rc;
  } cases[] = {
      {"empty start-up sequence", [](tables& t, const std::string&) { t.startup_sequence = ""; },
       0x20090002},
      {"only commas", [](tables& t, const std::string&) { t.startup_sequence = ",,,"; }, 0x20090002},
      {"blank-only item", [](tables& t, const std::string&) { t.startup_sequence = "a, ,b,c"; },
       0x20090002},
      {"id in another case", [](tables& t, const std::string&) { t.startup_sequence = "A,b,c"; },
       0x20090002},
      {"unknown id", [](tables& t, const std::string&) { t.startup_sequence = "a,b,d"; }, 0x20090002},
      {"a component left out", [](tables& t, const std::string&) { t.startup_sequence = "a,b"; },
       0x20090002},
      {"a component twice", [](tables& t, const std::string&) { t.startup_sequence = "a,b,c,a"; },
       0x20090002},
      {"shorter shut-down sequence",
       [](tables& t, const std::string&) { t.shutdown_sequence = "c,b"; }, 0x20090002},
      {"repeated id",
       [](tables& t, const std::string&) {
         t.components[2].id = "a";
         // Three items for three components, so the length is right, but the two ids "a" cannot be
         // told apart and the sequence is no permutation.
         t.shutdown_sequence = "a,b,a";
       },
       0x20090002},
      {"no components", [](tables& t, const std::string&) { t.components.clear(); }, 0x20090002},
      {"12 components",
       [](tables& t, const std::string&) {
         // Twelve distinct ids, k0 to k11, with distinct locks and an existing program, each named
         // once in both sequences. That leaves the number of components as the reason for the
         // refusal.
         t.components.clear();
         std::string seq;
         for (int i = 0; i < 12; ++i) {
           const std::string id = "k" + std::to_string(i);
           t.components.push_back({id, "comp_a", "lock_" + id});
           seq += (i ? "," : "") + id;
         }
         t.startup_sequence = t.shutdown_sequence = seq;
       },
       0x20090002},
      {"empty manager table", [](tables& t, const std::string&) { t.mgr_row = false; }, 0x20090002},
      {"empty controller table", [](tables& t, const std::string&) { t.cc_row = false; },
       0x20090002},
      {"empty qdccd table", [](tables& t, const std::string&) { t.ccd_row = false; }, 0x20090002},
      {"names beyond the pool",
       [](tables& t, const std::string& id) {
         // Eleven components, one fewer than in the case above, so that the size of the names
         // decides. The ids have 301 characters, the last one 302, which makes 3312 characters
         // before the ending zeros, paths and command lines are added.
         t.components.clear();
         std::string seq;
         for (int i = 0; i < 11; ++i) {
           const std::string name = id + std::to_string(i);
           t.components.push_back({name, "comp_a", "lock_" + std::to_string(i)});
           seq += (i ? "," : "") + name;
         }
         t.startup_sequence = t.shutdown_sequence = seq;
       },
       0x20090002},
      {"missing program", [](tables& t, const std::string&) { t.components[1].program = "nothere"; },
       0x20090005},
  };
  // Each case starts from fresh default tables, which the other tests read with success, so the
  // refusal comes from the one change. A missing program has its own code, 0x20090005, apart from
  // the general configuration problem.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tables t;
    c.change(t, long_id);
    qdcc_record r;
    EXPECT_EQ(read(t, &r), c.rc);
  }
  qdcc_record r;
  // A database file that does not exist gives the same code as a bad table here, whereas
  // qdcc_get_mem_name answers 0x20090007.
  EXPECT_EQ(qdcc_read_config(&r, (qdwin::instance_dir() + "/config/none.cfg").c_str()),
            0x20090002u);
}

TEST_F(QdccConfig, MemoryNameOfTheBlock) {
  qdcc_test::write_tables(node_.computer_db(), tables{});
  char* name = nullptr;
  ASSERT_EQ(qdcc_get_mem_name(node_.computer_db().c_str(), &name), 0u);
  ASSERT_NE(name, nullptr);
  EXPECT_NE(std::string(name).find("qdcc_mem"), std::string::npos);
  // The name belongs to the caller, who frees it with qdpl_free.
  qdpl_free(name);
  tables empty;
  empty.mgr_row = false;
  qdcc_test::write_tables(node_.computer_db(), empty);
  // A pointer that is neither null nor valid, so the null expected below must have been written by
  // the call. An empty manager table is no error for this function: it returns 0 and no name, so
  // callers have to check both.
  name = reinterpret_cast<char*>(1);
  EXPECT_EQ(qdcc_get_mem_name(node_.computer_db().c_str(), &name), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(qdcc_get_mem_name((qdwin::instance_dir() + "/x.cfg").c_str(), &name), 0x20090007u);
}

TEST(QdccStatus, TextsOfTheTable) {
  EXPECT_EQ(qdcc_status_text(0x2009000b), "Cluster Coordinator does not exist");
  // A code without a text is printed in decimal: 0x20090013 is 537460755. The last case shows that
  // the number is unsigned, as 0xFFFFFFFF gives 4294967295 and not -1.
  EXPECT_EQ(qdcc_status_text(0x20090013), "Unknown error ! (537460755)");
  EXPECT_EQ(qdcc_status_text(0), "Everything OK !");
  EXPECT_EQ(qdcc_status_text(0x16), "Invalid field (recovery_mode) in qdcomputer.cfg file");
  EXPECT_EQ(qdcc_status_text(0xFFFFFFFF), "Unknown error ! (4294967295)");
}

}  // namespace
