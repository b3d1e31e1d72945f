// Contexts and the class interface over a fresh node layout.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdql_class.h"
#include "qdql_tables.h"
#include "qdtest.h"

namespace {

const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = getenv("QD_INSTANCE_DIR");
    db_ = dir_ + "/qdcluster.cfg";
    qdql_context ctx(db_.c_str(), kCreate, qdql_process_scope);
    qdql_tables_create(ctx, qdql_config_cluster);
    ctx.exec("insert into qdgs_environment ( local_comm, log_level ) values ( %s, %d )", "gs", 7);
  }
  std::string dir_, db_;
};

TEST_F(ContextTest, InsertSelectTidyExport) {
  qdql_context ctx(db_.c_str(), kOpen, qdql_process_scope);
  EXPECT_EQ(ctx.get_action_performed(), 0);
  qdql_sql_stmt ins("insert into qd_topology ( computer_id, network_name ) values ( %d, %s )");
  ctx.exec(&ins, 1, "net1");
  ctx.exec(&ins, 2, "net2");
  qdql_relation rel(ctx, "select * from %i order by computer_id", "qd_topology");
  ASSERT_EQ(rel.size(), 2u);
  int n = 0;
  for (qdql_cursor c = rel.begin(); c != rel.end() && n < 10; ++c, ++n) {
    EXPECT_EQ(c["computer_id"]->as_int(), n + 1);
    EXPECT_FALSE(c.contains("ip_address"));
    EXPECT_THROW(c["ip_address"], exc_does_not_exist_t);
  }
  EXPECT_EQ(n, 2);
  EXPECT_THROW(ctx.exec("select * from qd_topology"), exc_invalid_operation_t);
  EXPECT_THROW(qdql_relation(ctx, "delete from qd_topology where 1=1"), exc_invalid_operation_t);
  ctx.tidy(0);
  const std::string out = dir_ + "/export.cfg";
  ctx.export_db(out.c_str());
  qdql_context copy(out.c_str(), kOpen, qdql_snapshot_scope);
  EXPECT_EQ(copy.get_timestamp().get_seconds(), ctx.get_timestamp().get_seconds());
  EXPECT_EQ(copy.get_timestamp().get_computer(), ctx.get_timestamp().get_computer());
  qdql_relation r2(copy, "select * from qd_topology");
  EXPECT_EQ(r2.size(), 2u);
}

// A compiled SELECT run again and again with other arguments gives what the
// same SELECT given as text gives, and is itself never changed.
TEST_F(ContextTest, CompiledSelectGivesWhatItsTextGives) {
  qdql_context ctx(db_.c_str(), kOpen, qdql_process_scope);
  qdql_sql_stmt ins("insert into qd_topology ( computer_id, network_name ) values ( %d, %s )");
  for (int i = 1; i <= 6; ++i) ctx.exec(&ins, i, i % 2 ? "it's odd" : "even 50%");
  qdql_sql_stmt sel(
      "select network_name, computer_id from %i where network_name = %s "
      "and computer_id > %d order by computer_id desc");
  const std::string compiled_text = sel.pgm().get_str();
  const auto rows = [](qdql_relation& rel) {
    std::string s;
    int n = 0;
    for (qdql_cursor c = rel.begin(); c != rel.end() && n < 10; ++c, ++n)
      s += std::to_string(c["computer_id"]->as_int()) + ":" +
           static_cast<const char*>(c["network_name"]->as_str()) + " ";
    return s;
  };
  struct {
    const char* name;
    int above;
    const char* text;
  } cases[] = {{"it's odd", 0, "5:it's odd 3:it's odd 1:it's odd "},
               {"even 50%", 2, "6:even 50% 4:even 50% "},
               {"none", 0, ""}};
  for (const auto& c : cases) {
    qdql_relation compiled(ctx, &sel, "qd_topology", c.name, c.above);
    qdql_relation text(ctx,
                       "select network_name, computer_id from %i where network_name = %s "
                       "and computer_id > %d order by computer_id desc",
                       "qd_topology", c.name, c.above);
    EXPECT_EQ(rows(compiled), c.text) << c.name;
    EXPECT_EQ(rows(text), c.text) << c.name;
  }
  EXPECT_EQ(std::string(sel.pgm().get_str()), compiled_text);
  EXPECT_THROW(qdql_relation(ctx, &sel, "no_such_table", "x", 0), exc_does_not_exist_t);
}

TEST_F(ContextTest, SnapshotNeverWritesAndIsPromoted) {
  const std::string before = qdtest::read_file(db_);
  {
    qdql_context snap(db_.c_str(), kOpen, qdql_snapshot_scope);
    EXPECT_THROW(snap.exec("delete from qdgs_environment where 1=1"), exc_invalid_operation_t);
    EXPECT_EQ(qdtest::read_file(db_), before);
    qdql_context proc(db_.c_str(), kOpen, qdql_process_scope);
    EXPECT_EQ(snap.get_scope_requested(), qdql_process_scope);
    snap.exec("delete from qdgs_environment where 1=1");
    qdql_relation r(proc, "select * from qdgs_environment");
    EXPECT_TRUE(r.empty());
  }
  {
    qdql_context proc(db_.c_str(), kOpen, qdql_process_scope);
    EXPECT_THROW(
        qdql_context(db_.c_str(), static_cast<qdql_action_requested>(34), qdql_process_scope),
        exc_object_busy_t);
    EXPECT_THROW(
        qdql_context(db_.c_str(), static_cast<qdql_action_requested>(12), qdql_process_scope),
        exc_already_exists_t);
  }
}

TEST_F(ContextTest, ActionFlags) {
  const struct {
    int flags;
    bool valid;
  } cases[] = {{18, true},  {13, true},  {20, true},  {34, true},  {22, false},
               {50, false}, {64, false}, {-1, false}, {16, false}, {6 + 16, false}};
  for (const auto& c : cases) EXPECT_EQ(qdql_action_valid(c.flags), c.valid) << c.flags;
  const std::string missing = dir_ + "/missing.cfg";
  EXPECT_THROW(qdql_context(missing.c_str(), kOpen, qdql_process_scope), exc_does_not_exist_t);
  EXPECT_THROW(
      qdql_context(missing.c_str(), static_cast<qdql_action_requested>(22), qdql_process_scope),
      exc_invalid_parameter_t);
  qdql_context t("tmp", static_cast<qdql_action_requested>(13), qdql_process_scope);
  EXPECT_THROW(qdql_context("tmp", static_cast<qdql_action_requested>(13), qdql_process_scope),
               exc_already_exists_t);
}

TEST_F(ContextTest, SecondProcessGetsSharingError) {
  const std::string path = db_;
  auto open_in_child = [path] {
    try {
      qdql_context other(path.c_str(), kOpen, qdql_process_scope);
      return 0;
    } catch (const exc_t& e) {
      return e.code == 32u ? 32 : 2;
    }
  };
  {
    qdql_context proc(db_.c_str(), kOpen, qdql_process_scope);
    EXPECT_EQ(qdtest::wait_child(qdtest::fork_child(open_in_child), 20000), 32);
  }
  // Once the first holder has closed it, the second process opens it.
  EXPECT_EQ(qdtest::wait_child(qdtest::fork_child(open_in_child), 20000), 0);
}

TEST_F(ContextTest, DamagedFileNamedAndUntouched) {
  const std::string bad = dir_ + "/bad.cfg";
  const char* texts[] = {
      "t ( a INTEGER ) {\r\n        a = 1",                  // truncated table section
      "t ( a INTEGER ) {\r\n        a = 'x;\r\n}\r\n;\r\n",  // bad literal
  };
  for (const char* text : texts) {
    { std::ofstream(bad, std::ios::binary) << text; }
    try {
      qdql_context c(bad.c_str(), kOpen, qdql_process_scope);
      ADD_FAILURE() << text;
    } catch (const exc_t& e) {
      EXPECT_NE(std::string(e.text).find("bad.cfg"), std::string::npos) << e.text;
    }
    EXPECT_EQ(qdtest::read_file(bad), text);
  }
}

// Attaching by cluster index: the first registered database with that
// index is shared, nothing is tidied or logged.
TEST_F(ContextTest, AttachByClusterIndex) {
  const auto assertion_text = [](long index) {
    try {
      qdql_context_process_local c(index);
    } catch (const exc_assertion_failed_t& e) {
      return std::string(e.text);
    }
    return std::string("no exception");
  };
  EXPECT_EQ(assertion_text(QDQL_CLUSTER_INDEX_NULL),
            "assertion failed: index != QDQL_CLUSTER_INDEX_NULL");
  EXPECT_EQ(assertion_text(42), "assertion failed: dbiter != dbms.end()");

  const std::string other = dir_ + "/other.cfg";
  qdql_context_process_local first(qdql_db_name(other.c_str()), kCreate, qdql_process_scope);
  qdql_context_process_local main(qdql_db_name(db_.c_str()), kOpen, qdql_process_scope);
  first.set_cluster_index(7);
  main.set_cluster_index(42);
  const std::string before = qdtest::read_file(db_);
  {
    qdql_context_process_local attached(42);
    EXPECT_EQ(attached.get_db(), main.get_db());
    EXPECT_EQ(attached.get_action_performed(), 3);
    EXPECT_EQ(attached.get_action_requested(), kOpen);
    EXPECT_EQ(attached.get_cluster_index(), 42);
    EXPECT_EQ(attached.get_refcount(), 2);
    EXPECT_TRUE(main.is_shared());
    EXPECT_EQ(attached.context_timestamp(), main.get_timestamp());
    EXPECT_EQ(qdtest::read_file(db_), before);  // attaching writes nothing
    attached.exec("insert into qd_topology ( computer_id, network_name ) values ( 5, 'n5' )");
    std::unique_ptr<qdql_table_imp> seen(main.select("select * from qd_topology"));
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_EQ(qdql_context_process_local(7).get_db(), first.get_db());
  }
  EXPECT_EQ(main.get_refcount(), 1);
  EXPECT_FALSE(main.is_shared());
}

// exec with a timestamp: no scope check; the commit line carries the
// timestamp's time and computer id, and crc 0.
TEST_F(ContextTest, ExecWithTimestamp) {
  const char insert[] = "insert into qd_topology ( computer_id, network_name ) values ( 9, 'n9' )";
  {
    const std::string before = qdtest::read_file(db_);
    qdql_context_process_local snap(qdql_db_name(db_.c_str()), kOpen, qdql_snapshot_scope);
    qdql_timestamp ts(951300000, 3, 0);
    EXPECT_NO_THROW(snap.exec(insert, ts));
    EXPECT_EQ(qdtest::read_file(db_), before);  // a snapshot has no log to write
  }
  const struct {
    int64_t time;
    long computer;
    long crc;
  } cases[] = {{951300000, 3, 0}, {951300100, -1, 77}};
  for (const auto& c : cases) {
    {
      qdql_context_process_local ctx(qdql_db_name(db_.c_str()), kOpen, qdql_process_scope);
      qdql_timestamp ts(c.time, c.computer, c.crc);
      ctx.exec(insert, ts);
      EXPECT_EQ(ctx.context_timestamp(), ts);
      const qdql_timestamp db_ts = ctx.get_timestamp();
      EXPECT_EQ(db_ts.get_seconds(), c.time);
      EXPECT_EQ(db_ts.get_computer(), c.computer);
      EXPECT_EQ(db_ts.get_crc(), 0);
      const std::string line =
          "commit " + std::to_string(c.time) + " " + std::to_string(c.computer) + " 0;\r\n";
      const std::string text = qdtest::read_file(db_);
      ASSERT_GE(text.size(), line.size());
      EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
    }
    // The log replayed on reading gives the same timestamp.
    qdql_context_process_local again(qdql_db_name(db_.c_str()), kOpen, qdql_snapshot_scope);
    EXPECT_EQ(again.get_timestamp().get_seconds(), c.time);
    EXPECT_EQ(again.get_timestamp().get_computer(), c.computer);
  }
}

// The last line of a helper's output.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Two processes race to hold one database in process scope, at every moment
// of each other's open and tidy: each one that loses says so with the sharing
// error naming the file, never with a vanished file or a bare name.
TEST_F(ContextTest, SecondProcessWriterGetsTheSharingError) {
  const std::string db = dir_ + "/race.cfg";
  {
    qdql_context ctx(db.c_str(), kCreate, qdql_process_scope);
    ctx.exec("create table t ( n integer )");
  }
  const std::string held = "opener: error 32: database file " + db +
                           " is held by another process (error 32, sharing violation)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int rounds = 0, losses = 0;
  for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    int rc[2] = {-1, -1};
    std::string out[2];
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i) {
      out[i] = dir_ + "/opener" + std::to_string(i) + ".out";
      both.emplace_back([&, i] {
        rc[i] = qdtest::run_to_file(qdtest::test_bin("qdql_test_opener"), "qdql_test_opener",
                                    {db, std::to_string(5 + 10 * (rounds % 4))}, out[i], {}, 30000);
      });
    }
    for (auto& t : both) t.join();
    for (int i = 0; i < 2; ++i) {
      const std::string line = last_line(qdtest::read_file(out[i]));
      if (rc[i] == 0) {
        EXPECT_EQ(line, "opener: done") << "round " << rounds;
      } else {
        ++losses;
        EXPECT_EQ(rc[i], 1) << "round " << rounds;
        EXPECT_EQ(line, held) << "round " << rounds;
      }
    }
  }
  EXPECT_GT(losses, 0);
  RecordProperty("rounds", rounds);
  RecordProperty("losses", losses);
  // The database is still whole and can be opened.
  qdql_context ctx(db.c_str(), kOpen, qdql_process_scope);
  qdql_relation rel(ctx, "select * from t");
  EXPECT_GT(rel.size(), 0u);
}

// A relation is the table of its moment: whatever the database does after
// the select, the relation shows the same rows with the same cells in the
// same order, until it is destroyed.
TEST_F(ContextTest, RelationKeepsItsRowsAcrossChanges) {
  struct change_case {
    const char* name;
    const char* statement;  // run on the source after the select; null: close the context
  };
  const change_case cases[] = {
      {"update every row", "update t set v = 'changed' where 1 = 1"},
      {"delete some rows", "delete from t where k > 1"},
      {"delete every row", "delete from t where 1 = 1"},
      {"insert a row", "insert into t ( k, v ) values ( 99, 'new' )"},
      {"drop the table", "drop table t"},
      {"close the context", nullptr},
  };
  const auto rows_of = [](qdql_relation& rel) {
    std::string s;
    for (qdql_cursor c = rel.begin(), e = rel.end(); c != e; ++c)
      s +=
          std::to_string(c["k"]->as_int()) + ":" + static_cast<const char*>(c["v"]->as_str()) + " ";
    return s;
  };
  const std::string expected = "3:c 1:a 2:b ";
  int n = 0;
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/keep" + std::to_string(n++) + ".cfg";
    auto ctx = std::make_unique<qdql_context>(file.c_str(), kCreate, qdql_process_scope);
    ctx->exec("create table t ( k INTEGER, v CHAR )");
    for (const auto& [k, v] : {std::pair{3, "c"}, std::pair{1, "a"}, std::pair{2, "b"}})
      ctx->exec("insert into t ( k, v ) values ( %d, %s )", k, v);
    qdql_relation all(*ctx, "select * from t");
    qdql_sql_stmt compiled("select * from t where k > 0");
    qdql_relation filtered(*ctx, &compiled);
    // A cursor taken before the change goes on over the rows of the moment.
    qdql_cursor before = all.begin();
    if (c.statement)
      ctx->exec(c.statement);
    else
      ctx.reset();
    EXPECT_EQ(rows_of(all), expected);
    EXPECT_EQ(rows_of(filtered), expected);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(before["k"]->as_int(), 3);
    ++before;
    EXPECT_EQ(static_cast<const char*>(before["v"]->as_str()), std::string("a"));
    // A select after the change sees the change.
    if (ctx && c.statement && std::string(c.statement).rfind("drop", 0) != 0) {
      qdql_relation now(*ctx, "select * from t");
      EXPECT_NE(rows_of(now), expected);
    }
  }
}

// Processes that read the database in snapshot scope beside one that opens
// it again and again in process scope, each open tidying the file (removed,
// and the tidy file moved over it): no reader loses the database, no tidy
// fails for a reader, and the file is whole afterwards.
TEST_F(ContextTest, SnapshotReadersBesideTidyingOpens) {
  constexpr int kReaders = 6;
  for (const bool with_holder : {false, true}) {
    std::vector<std::string> roles;
    if (with_holder) roles.push_back("holder");
    for (int r = 0; r < kReaders; ++r) roles.push_back("reader");
    std::vector<int> rc(roles.size(), -1);
    std::vector<std::string> out(roles.size());
    std::vector<std::thread> all;
    for (size_t i = 0; i < roles.size(); ++i) {
      out[i] = dir_ + "/sharer" + std::to_string(i) + ".out";
      all.emplace_back([&, i] {
        rc[i] = qdtest::run_to_file(qdtest::test_bin("qdql_test_sharer"), "qdql_test_sharer",
                                    {roles[i], db_, "300"}, out[i], {}, 120000);
      });
    }
    for (auto& t : all) t.join();
    for (size_t i = 0; i < roles.size(); ++i)
      EXPECT_EQ(rc[i], 0) << roles[i] << ": " << last_line(qdtest::read_file(out[i]));
    qdql_context after(db_.c_str(), kOpen, qdql_snapshot_scope);
    EXPECT_EQ(qdql_relation(after, "select * from qdgs_environment").size(), 1u);
    EXPECT_FALSE(qdgl_file::exists((db_ + "d").c_str()));
  }
}

// A tidy file that its process left without moving it (it ended between the
// removal and the move) is still what a snapshot reads; a database that
// neither file holds is missing.
TEST_F(ContextTest, SnapshotReadsALeftTidyFile) {
  const std::string tidy = db_ + "d";
  ASSERT_EQ(rename(db_.c_str(), tidy.c_str()), 0);
  {
    qdql_context snap(db_.c_str(), kOpen, qdql_snapshot_scope);
    EXPECT_EQ(qdql_relation(snap, "select * from qdgs_environment").size(), 1u);
  }
  EXPECT_TRUE(qdgl_file::exists(tidy.c_str()));
  EXPECT_FALSE(qdgl_file::exists(db_.c_str()));
  const std::string missing = dir_ + "/missing.cfg";
  EXPECT_THROW(qdql_context(missing.c_str(), kOpen, qdql_snapshot_scope), exc_does_not_exist_t);
}

}  // namespace
