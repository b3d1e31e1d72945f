// A fresh node layout end to end: the meta database names the computer and
// cluster databases, both are opened through their configured names and
// used with the class interface (create, insert, select, tidy, export).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdpl.h"
#include "qdql_class.h"
#include "qdtest.h"

namespace {

const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);

// Binary mode keeps the "\r\n" line ends in the test data exactly as given.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// False for a missing path and also for a directory.
bool is_file(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The database path of the scope, or "" (the status goes to rc).
std::string db_name(qdcf_scope_kind scope, uint32_t* rc) {
  // Starts as null so that a failed lookup, which hands nothing out, yields the empty string.
  char* out = nullptr;
  *rc = qdcf_get_db_name(scope, &out);
  std::string s = out ? out : "";
  qdpl_free(out);
  return s;
}

class NodeTest : public ::testing::Test {
 protected:
  // Expects QD_INSTANCE_DIR to name an existing directory without "install" or "node1" in it,
  // since each mkdir has to succeed. That value is read before the variable is redirected to the
  // new node directory.
  void SetUp() override {
    const char* root = getenv("QD_INSTANCE_DIR");
    ASSERT_NE(root, nullptr);
    root_ = root;
    install_ = root_ + "/install";
    inst_ = root_ + "/node1";
    cfg_ = inst_ + "/config";
    ASSERT_EQ(mkdir(install_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inst_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cfg_.c_str(), 0700), 0);
    // The two variables point to different directories, so a path under node1 shows that the
    // instance directory takes precedence over the install directory.
    setenv("QD_INSTALL_DIR", install_.c_str(), 1);
    setenv("QD_INSTANCE_DIR", inst_.c_str(), 1);
    write_file(cfg_ + "/qdmeta.cfg",
               "meta_configuration ( computer_configuration_name CHAR, cluster_configuration_name "
               "CHAR ) {\r\n"
               "        computer_configuration_name = 'qdcomputer.cfg'\r\n"
               "        cluster_configuration_name = 'qdcluster.cfg';\r\n}\r\n;\r\n");
  }
  // As a fixture member it is constructed before SetUp changes the two variables and destroyed
  // after the test has finished.
  qdtest::env_guard env_{"QD_INSTALL_DIR", "QD_INSTANCE_DIR"};
  std::string root_, install_, inst_, cfg_;
};

TEST_F(NodeTest, DbNamesComeFromMetaDatabaseInInstanceDir) {
  char meta[1024];
  ASSERT_EQ(qdcf_get_meta_path(meta), 1);
  EXPECT_EQ(std::string(meta), cfg_ + "/qdmeta.cfg");
  // Set to a nonzero value before each lookup, so the zero expected afterwards must have been
  // written by the call.
  uint32_t rc = 1;
  EXPECT_EQ(db_name(qdcf_scope_computer, &rc), cfg_ + "/qdcomputer.cfg");
  EXPECT_EQ(rc, 0u);
  rc = 1;
  EXPECT_EQ(db_name(qdcf_scope_cluster, &rc), cfg_ + "/qdcluster.cfg");
  EXPECT_EQ(rc, 0u);
}

// The computer database exists with a table already; the cluster database
// is created empty and gets its table from a statement.
TEST_F(NodeTest, BothDatabasesInsertSelectTidyExport) {
  uint32_t rc = 1;
  const std::string computer = db_name(qdcf_scope_computer, &rc);
  ASSERT_EQ(rc, 0u);
  const std::string cluster = db_name(qdcf_scope_cluster, &rc);
  ASSERT_EQ(rc, 0u);
  write_file(computer,
             "node_info ( node_name CHAR, cpus INTEGER ) {\r\n"
             "        node_name = 'n0'\r\n"
             "        cpus = 2;\r\n}\r\n;\r\n");
  // Resolving the configured name must not create the file; the loop below does that with kCreate.
  ASSERT_FALSE(is_file(cluster));

  // The computer database starts with the row n0 written above, the cluster database with none.
  // Later row counts are derived from this number.
  const struct {
    std::string path;
    bool create;
    int already;  // rows before the inserts
  } dbs[] = {{computer, false, 1}, {cluster, true, 0}};
  for (const auto& d : dbs) {
    SCOPED_TRACE(d.path);
    try {
      qdql_context ctx(d.path.c_str(), d.create ? kCreate : kOpen, qdql_process_scope);
      if (d.create) ctx.exec("create table node_info (node_name CHAR, cpus INTEGER)");
      {
        qdql_relation before(ctx, "select * from node_info");
        EXPECT_EQ(before.size(), static_cast<unsigned>(d.already));
      }
      // One statement object is run twice with different values, while the third insert passes its
      // text directly, so both forms of exec are covered.
      qdql_sql_stmt ins("insert into node_info ( node_name, cpus ) values ( %s, %d )");
      ctx.exec(&ins, "n1", 4);
      ctx.exec(&ins, "n2", 8);
      ctx.exec("insert into node_info ( node_name, cpus ) values ( %s, %d )", "n3", 16);
      {
        // The limit of 3 leaves out n0 with its 2 cpus, so both databases give the same three rows
        // although their totals differ.
        qdql_relation rel(ctx, "select * from %i where cpus > %d order by cpus", "node_info", 3);
        ASSERT_EQ(rel.size(), 3u);
        const char* names[] = {"n1", "n2", "n3"};
        const int cpus[] = {4, 8, 16};
        int n = 0;
        // The bound on n ends the loop even if the cursor never reaches the end. The assertion
        // inside stops at a fourth row, before the three-element arrays are read out of range.
        for (qdql_cursor c = rel.begin(); c != rel.end() && n < 10; ++c, ++n) {
          ASSERT_LT(n, 3);
          EXPECT_EQ(c.size(), 2u);
          ASSERT_TRUE(c.contains("node_name"));
          EXPECT_STREQ(c["node_name"]->as_charp(), names[n]);
          EXPECT_EQ(c["cpus"]->as_int(), cpus[n]);
          EXPECT_FALSE(c.contains("missing"));
        }
        EXPECT_EQ(n, 3);
      }
      ctx.tidy(0);
      const std::string out = d.path + ".export";
      ctx.export_db(out.c_str());
      ASSERT_TRUE(is_file(out));
      // The export is opened as a database of its own while the source context is still open, so
      // the two timestamps can be compared directly.
      qdql_context copy(out.c_str(), kOpen, qdql_snapshot_scope);
      EXPECT_EQ(copy.get_timestamp().get_seconds(), ctx.get_timestamp().get_seconds());
      EXPECT_EQ(copy.get_timestamp().get_computer(), ctx.get_timestamp().get_computer());
      qdql_relation all(copy, "select * from node_info");
      // Three rows were added to each: 1 + 3 = 4 for the computer database, 0 + 3 = 3 for the
      // cluster database.
      EXPECT_EQ(all.size(), static_cast<unsigned>(d.already + 3));
    } catch (const exc_t& e) {
      ADD_FAILURE() << "code " << e.code << ": " << e.text;
    }
  }

  // The rows survived in the source files: a later open sees them.
  for (const auto& d : dbs) {
    SCOPED_TRACE(d.path);
    try {
      // The contexts of the first loop ended with their try blocks, so these counts come from a
      // new open and not from a context still in use.
      qdql_context again(d.path.c_str(), kOpen, qdql_snapshot_scope);
      qdql_relation all(again, "select * from node_info");
      EXPECT_EQ(all.size(), static_cast<unsigned>(d.already + 3));
    } catch (const exc_t& e) {
      ADD_FAILURE() << "code " << e.code << ": " << e.text;
    }
  }

  // The computer database's first row through the configuration reader.
  _qdcf_value v{};
  // The reader takes the first row without any ordering, so this also checks that n0 still comes
  // before the inserted rows after tidy.
  ASSERT_EQ(qdcf_get(computer.c_str(), "node_info", "node_name", &v), 0u);
  ASSERT_EQ(v.type, 3);
  EXPECT_STREQ(v.value.str, "n0");
  // The string is the caller's copy and has to be freed here.
  qdpl_free(v.value.str);
}

}  // namespace
