// Settings row and incarnation number against real database files of the
// node: the values handed out, every refusal of a bad table, the increment
// with its edge values, and an update that changed no row.
#include <string>
#include <vector>

#include "GsEnv.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "qdcf.h"
#include "qdgsd_env_os.h"
#include "qdpl.h"

namespace {

// Checks reading the settings row and raising the incarnation number, using real database files.
// WriteNodeDatabases takes the rows of the cluster database first and those of the computer
// database second. gs_get_env_init loads the settings from the cluster file, gs_get_env hands out
// single values by column name, and gs_increment_incarnation_number works on the computer file.
// The loaded settings are shared state, so initialisation comes before the lookups and the fixture
// resets it after each test.
std::string ConfigPath(const char* file) { return InstanceDir() + "/config/" + file; }

// Reads the number straight from the computer database, so a test can compare the file with what
// gs_get_env hands out. Gives -1 if the read fails or the value's type is not 2, as only then is
// the i32 member used.
int StoredIncarnation() {
  _qdcf_value v{};
  std::string db = ConfigPath("qdcomputer.cfg");
  if (qdcf_get(db.c_str(), "qdgs_environment", "incarnation_number", &v) != 0 || v.type != 2)
    return -1;
  return v.value.i32;
}

// The caller owns the buffer that gs_get_env returns, so the text is copied before qdpl_free. A
// failed lookup gives a marker text, which makes the comparison fail with a readable message.
std::string TextOf(const char* key) {
  void* value = nullptr;
  if (gs_get_env(&value, key) != 0) return "<failed>";
  std::string s = static_cast<char*>(value);
  qdpl_free(value);
  return s;
}

// Numbers also come back in a buffer to be freed. A failure gives -1, which none of the tests
// expects as a value.
int IntOf(const char* key) {
  void* value = nullptr;
  if (gs_get_env(&value, key) != 0) return -1;
  int v = *static_cast<int32_t*>(value);
  qdpl_free(value);
  return v;
}

class GsEnvTest : public ::testing::Test {
 protected:
  void TearDown() override { GsEnvResetForTest(); }
  InProcessDatabases databases_;
};

TEST_F(GsEnvTest, TheSettingsRowIsHandedOutByColumnName) {
  GsRow row;
  // The two masks share no bits: the row stores 0x161F, which must come back whole.
  row.logLevel = 0x61F | 0x1000;
  row.logfileLength = 77;
  WriteNodeDatabases({row}, {row});
  ASSERT_EQ(gs_get_env_init(), 0);
  EXPECT_EQ(TextOf("logfile_names"), row.logfileNames);
  EXPECT_EQ(TextOf("remote_comm"), "qdgs_remote");
  EXPECT_EQ(TextOf("local_comm"), "qdgs_local");
  EXPECT_EQ(IntOf("log_level"), 0x61F | 0x1000);
  EXPECT_EQ(IntOf("logfile_length"), 77);
  EXPECT_EQ(IntOf("incarnation_number"), 0);  // set by the increment only
  // A marker address that is never dereferenced; it shows that a failed lookup leaves the caller's
  // pointer alone. The key differs from a real column only in case, so names are matched
  // case-sensitively.
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(gs_get_env(&untouched, "LOG_LEVEL"), kGsUnknownKey);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
  std::string log = ProductLog();
  for (const std::string& s :
       {std::string("QDGS Daemon: cluster_database is ") + ConfigPath("qdcluster.cfg"),
        std::string("QDGS Daemon:  GS Remote Comm is qdgs_remote"),
        std::string("QDGS Daemon:  GS Local Comm is qdgs_local"),
        std::string("QDGS Daemon:  GS Log Length is 77"),
        std::string("QDGS Daemon:  GS_Logfile_names are: ") + row.logfileNames}) {
    EXPECT_NE(log.find(s), std::string::npos) << s;
  }
}

TEST_F(GsEnvTest, BadSettingsTablesStopTheStart) {
  struct Case {
    const char* name;
    std::vector<GsRow> rows;
    bool missingFile;
    const char* message;
  };
  // One row, but without the log_level column, so the row count is right and the failure comes
  // from reading the value.
  GsRow noLevel;
  noLevel.withLogLevel = false;
  std::vector<Case> cases = {
      {"two rows", {GsRow(), GsRow()}, false, "QDGS Daemon:  Number of rows != 1. Exiting"},
      {"empty", {}, false, "QDGS Daemon:  Environment table has zero rows."},
      {"no log_level", {noLevel}, false, "QDGS Daemon:  Error in getting the Log Level,"},
      {"no database", {GsRow()}, true, "QDGS Daemon:  Failed to open "},
  };
  for (const Case& c : cases) {
    WriteNodeDatabases(c.rows, {GsRow()});
    // Removed after both files were written, so only the cluster database is missing.
    if (c.missingFile) std::remove(ConfigPath("qdcluster.cfg").c_str());
    EXPECT_EQ(gs_get_env_init(), kGsDataFailure) << c.name;
    EXPECT_NE(ProductLog().find(c.message), std::string::npos) << c.name;
    void* v = nullptr;
    // A failed start hands out no settings, not even the log level of a row that had one.
    EXPECT_NE(gs_get_env(&v, "log_level"), 0) << c.name;
  }
}

TEST_F(GsEnvTest, TheIncarnationGrowsByOneInTheComputerDatabase) {
  struct Case {
    int stored;
    int expected;
  } cases[] = {
      {41, 42},
      {65535, 65536},  // low 16 bits 0: incarnation 0
      {65534, 65536},  // 65535 would be the Nil incarnation: stepped over
      {0, 1},
  };
  for (const Case& c : cases) {
    GsRow computer;
    computer.incarnation = c.stored;
    // Only the computer database gets the case's number; the cluster database keeps the default
    // row, so the two copies can be told apart.
    WriteNodeDatabases({GsRow()}, {computer});
    ASSERT_EQ(gs_get_env_init(), 0);
    void* value = nullptr;
    ASSERT_EQ(gs_increment_incarnation_number(&value), 0) << c.stored;
    EXPECT_EQ(*static_cast<int32_t*>(value), c.expected);
    qdpl_free(value);
    // The new number must agree in three places: the returned buffer, the file and the later
    // lookup. For 65534 the next number, 65535, has all low 16 bits set, so all three show 65536.
    EXPECT_EQ(StoredIncarnation(), c.expected) << c.stored;
    EXPECT_EQ(IntOf("incarnation_number"), c.expected);
    char hex[64];
    // The log gives the number in hex: 42 appears as 0x2a and 65536 as 0x10000.
    snprintf(hex, sizeof hex, "QDGS Daemon:  GS_incarnation_number is 0x%x", c.expected);
    EXPECT_NE(ProductLog().find(hex), std::string::npos) << hex;
  }
  // The cluster database's copy of the table is left alone.
  _qdcf_value v{};
  ASSERT_EQ(
      qdcf_get(ConfigPath("qdcluster.cfg").c_str(), "qdgs_environment", "incarnation_number", &v),
      0u);
  // The last case took the computer database from 0 to 1, so 41 can only be the cluster database's
  // untouched default.
  EXPECT_EQ(v.value.i32, 41);
}

// An update whose row was changed meanwhile changes no row: a failure.
qdgsd_env_os_calls gReal;
// Plays a second writer that gets in between the read and the update. With b = 41 the row first
// becomes 500, so the statement that follows, which expects 41, matches nothing. The real calls
// sit in a global because a plain function pointer cannot carry state.
uint32_t ExecAfterAnotherWriter(void* db, const char* statement, int a, int b) {
  uint32_t rc = gReal.exec(
      db, "update qdgs_environment set incarnation_number = %d where incarnation_number = %d", 500,
      b);
  if (rc != 0) return rc;
  return gReal.exec(db, statement, a, b);
}
// Touches no database, so the stored number stays at 41.
uint32_t FailingExec(void*, const char*, int, int) { return 0x20040007; }

TEST_F(GsEnvTest, AnUpdateThatChangedNoRowIsAFailure) {
  struct Case {
    const char* name;
    uint32_t (*exec)(void*, const char*, int, int);
    const char* message;
    int storedAfter;
  } cases[] = {
      {"row changed meanwhile", ExecAfterAnotherWriter,
       "QDGS Daemon:  Setting the GS Incarnation Number to 42 changed no row (found 500)", 500},
      {"exec fails", FailingExec, "QDGS Daemon:  Error in setting the GS Incarnation", 41},
  };
  for (const Case& c : cases) {
    WriteNodeDatabases({GsRow()}, {GsRow()});
    ASSERT_EQ(gs_get_env_init(), 0);
    // Filled before the replacement goes in, because the second-writer function calls through it.
    gReal = databases_.calls();
    databases_.os->exec = c.exec;
    // Another marker address: on failure the caller's pointer must stay as it was, and there is no
    // buffer to free.
    void* value = reinterpret_cast<void*>(0x99);
    EXPECT_EQ(gs_increment_incarnation_number(&value), kGsDataFailure) << c.name;
    databases_.Install();
    EXPECT_EQ(value, reinterpret_cast<void*>(0x99)) << c.name;
    EXPECT_NE(ProductLog().find(c.message), std::string::npos) << c.name;
    EXPECT_EQ(StoredIncarnation(), c.storedAfter) << c.name;
    // The number handed out stays at its initial 0; a failed increment must not publish 42.
    EXPECT_EQ(IntOf("incarnation_number"), 0) << c.name;
  }
}

TEST_F(GsEnvTest, TheIncarnationTableMustHaveOneRow) {
  WriteNodeDatabases({GsRow()}, {GsRow(), GsRow()});
  // Succeeds although the computer database has two rows, since the start reads only the cluster
  // database's row.
  ASSERT_EQ(gs_get_env_init(), 0);
  void* value = nullptr;
  EXPECT_EQ(gs_increment_incarnation_number(&value), kGsDataFailure);
  EXPECT_NE(ProductLog().find("QDGS Daemon:  Number of rows != 1. Exiting.  "), std::string::npos);
  // Rewritten without a new start: each increment reads the computer database afresh.
  WriteNodeDatabases({GsRow()}, {});
  EXPECT_EQ(gs_increment_incarnation_number(&value), kGsDataFailure);
  EXPECT_NE(ProductLog().find("QDGS Daemon:  Local table has zero rows."), std::string::npos);
}

TEST_F(GsEnvTest, AMissingDatabaseNameFallsBackToTheDefault) {
  WriteNodeDatabases({GsRow()}, {GsRow()});
  // Both files are in place and valid, so the failure comes from the name lookup alone.
  databases_.os->databaseName = [](int, char**) -> uint32_t { return 0x20000000; };
  EXPECT_EQ(gs_get_env_init(), kGsDataFailure);  // "qdcluster.cfg" is not in the working directory
  EXPECT_NE(ProductLog().find("Cluster Database - defaulting to qdcluster.cfg"), std::string::npos);
}

}  // namespace
