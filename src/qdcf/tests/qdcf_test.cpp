// Configuration access: names of every kind, failures, and the database
// names read from the meta database.
#include "qdcf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "qdpl.h"
#include "qdtest.h"

namespace {

// Returns the name as a string and frees the library's buffer, so the tests never free it
// themselves. A call that leaves the pointer null gives an empty string, and the status goes out
// through rc.
std::string name_of(qdcf_name_kind kind, const char* name, uint32_t* rc) {
  char* out = nullptr;
  *rc = qdcf_get_name(kind, name, &out);
  std::string s = out ? out : "";
  qdpl_free(out);
  return s;
}

// A path that stat cannot read counts as no directory, so a missing one gives false rather than an
// error.
bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each test starts with only QD_INSTALL_DIR set, to the cluster directory under the root; a test
// that needs the instance directory sets it itself. env_ is built with the fixture, so before
// SetUp changes either variable.
class QdcfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root must be read before unsetenv below removes the variable. It has to be set when the
    // test starts, since a std::string cannot be assigned a null pointer.
    root_ = getenv("QD_INSTANCE_DIR");
    install_ = root_ + "/cluster";
    inst_ = root_ + "/inst1";
    mkdir(install_.c_str(), 0700);
    mkdir(inst_.c_str(), 0700);
    setenv("QD_INSTALL_DIR", install_.c_str(), 1);
    unsetenv("QD_INSTANCE_DIR");
  }
  qdtest::env_guard env_{"QD_INSTALL_DIR", "QD_INSTANCE_DIR"};
  std::string root_, install_, inst_;
};

TEST_F(QdcfTest, EveryKindWithInstallDirOnly) {
  // Builds the expected object name by turning every slash into a dot and dropping the leading
  // one: an install directory /t/cluster gives t.cluster.config.MERVOX_KVX_QD_demo_sema.
  std::string dotted = install_ + ".config.MERVOX_KVX_QD_demo_sema";
  for (char& c : dotted) c = c == '/' ? '.' : c;
  dotted.erase(0, 1);
  const struct {
    qdcf_name_kind kind;
    std::string want;
    // A directory the call is expected to have made, since SetUp makes only its parent; empty
    // where nothing is checked.
    std::string dir;
  } cases[] = {
      {qdcf_name_object, dotted, ""},
      {qdcf_name_log, install_ + "/log/demo_sema", install_ + "/log"},
      {qdcf_name_exe, install_ + "/bin/demo_sema", ""},
      {qdcf_name_trc, install_ + "/trc/demo_sema", install_ + "/trc"},
      {qdcf_name_trc_key, dotted, ""},
      {qdcf_name_config, install_ + "/config/", ""},
      {qdcf_name_diag, install_ + "/diag/demo_sema", install_ + "/diag"},
  };
  for (const auto& c : cases) {
    uint32_t rc;
    EXPECT_EQ(name_of(c.kind, "demo_sema", &rc), c.want) << c.kind;
    EXPECT_EQ(rc, 0u);
    if (!c.dir.empty()) {
      EXPECT_TRUE(is_dir(c.dir)) << c.dir;
    }
  }
}

TEST_F(QdcfTest, InstanceDirWinsExceptForPrograms) {
  setenv("QD_INSTANCE_DIR", inst_.c_str(), 1);
  uint32_t rc;
  EXPECT_EQ(name_of(qdcf_name_log, "x", &rc), inst_ + "/log/x");
  EXPECT_EQ(name_of(qdcf_name_exe, "x", &rc), install_ + "/bin/x");
  // The name holds one backslash, which must become a dot just as the slashes of the base path do.
  // Only the tail is compared, because the front depends on the root.
  const std::string obj = name_of(qdcf_name_object, "a\\b", &rc);
  EXPECT_EQ(obj.find('/'), std::string::npos);
  EXPECT_EQ(obj.find('\\'), std::string::npos);
  EXPECT_NE(obj.find("inst1.config.MERVOX_KVX_QD_a.b"), std::string::npos);
  // An empty instance directory counts as unset.
  setenv("QD_INSTANCE_DIR", "", 1);
  EXPECT_EQ(name_of(qdcf_name_log, "x", &rc), install_ + "/log/x");
}

TEST_F(QdcfTest, FailureStatuses) {
  // The two lengths lie on either side of the name limit. The strings must outlive the table
  // below, which keeps only their c_str() pointers.
  const std::string n1024(1024, 'a'), n1025(1025, 'a');
  uint32_t rc;
  const struct {
    qdcf_name_kind kind;
    const char* name;
    uint32_t want;
  } cases[] = {
      {static_cast<qdcf_name_kind>(0), "x", 0x20000000u},
      {static_cast<qdcf_name_kind>(8), "x", 0x20000000u},
      {qdcf_name_log, "", 0x20000000u},
      {qdcf_name_config, "", 0x20000000u},
      {qdcf_name_log, n1025.c_str(), 0x20000000u},
      // Accepted name length, but the result does not fit 1024 bytes.
      {qdcf_name_log, n1024.c_str(), 0x20000000u},
      // Names reaching outside their directory.
      {qdcf_name_trc, "..\\smd", 0x20000000u},
      {qdcf_name_trc, "..\\smd\\x", 0x20000000u},
      {qdcf_name_log, "..\\smd\\", 0x20000000u},
      {qdcf_name_log, "../x", 0x20000000u},
      {qdcf_name_diag, "a/b", 0x20000000u},
      {qdcf_name_exe, "../x", 0x20000000u},
  };
  for (const auto& c : cases) {
    // A marker that is never dereferenced. Unlike null, it also shows up a failing call that
    // clears the output.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(qdcf_get_name(c.kind, c.name, &out), c.want) << c.kind << " " << strlen(c.name);
    EXPECT_EQ(out, reinterpret_cast<char*>(1));  // untouched
  }
  // The one name beside the trace directory: the definition directory.
  EXPECT_EQ(name_of(qdcf_name_trc, "..\\smd\\", &rc), install_ + "/smd/");
  EXPECT_EQ(rc, 0u);
  // Kind 6 ignores the name once it is valid: 1024 characters are fine.
  EXPECT_EQ(name_of(qdcf_name_config, n1024.c_str(), &rc), install_ + "/config/");
  EXPECT_EQ(rc, 0u);
  // No base directory at all.
  unsetenv("QD_INSTALL_DIR");
  // Shared by the three failing calls that follow, so the null check after them covers all three.
  char* out = nullptr;
  EXPECT_EQ(qdcf_get_name(qdcf_name_log, "x", &out), 0x20000000u);
  EXPECT_EQ(qdcf_get_name(qdcf_name_exe, "x", &out), 0x20040000u);
  EXPECT_EQ(qdcf_get_db_name(qdcf_scope_cluster, &out), 0x20000000u);
  EXPECT_EQ(out, nullptr);
  char buf[1024];
  // Here 0 means failure, unlike the status calls above, where 0 is success.
  EXPECT_EQ(qdcf_get_meta_path(buf), 0);
}

TEST_F(QdcfTest, BaseDirectoryLength) {
  // With its terminator the first path exactly fills the 1024-byte buffer; the second is one byte
  // too long for it.
  const std::string b1023 = "/" + std::string(1022, 'b'), b1024 = "/" + std::string(1023, 'b');
  char buf[1024];
  setenv("QD_INSTALL_DIR", b1023.c_str(), 1);
  EXPECT_EQ(qdcf_getenv("QD_INSTALL_DIR", 1, buf), 1);
  char* out = nullptr;
  // The base itself is readable, but 1023 characters plus the 6 of "/log/x" make 1029.
  EXPECT_EQ(qdcf_get_name(qdcf_name_log, "x", &out), 0x20000000u);  // result too long
  setenv("QD_INSTALL_DIR", b1024.c_str(), 1);
  EXPECT_EQ(qdcf_getenv("QD_INSTALL_DIR", 1, buf), 0);
  EXPECT_EQ(qdcf_get_name(qdcf_name_log, "x", &out), 0x20000000u);
  EXPECT_EQ(out, nullptr);
}

// Binary mode keeps the CR LF pairs as given. Opening truncates, so a second call replaces the old
// text, and the stream is closed on return, before the library reads the file.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

TEST_F(QdcfTest, DbNamesFromMetaDatabase) {
  const std::string cfg = install_ + "/config";
  mkdir(cfg.c_str(), 0700);
  char* out = nullptr;
  EXPECT_NE(qdcf_get_db_name(qdcf_scope_cluster, &out), 0u);  // no meta database
  // Two rows with different names: the checks below pass only if the first row is the one used.
  write_file(cfg + "/qdmeta.cfg",
             "meta_configuration ( computer_configuration_name CHAR, cluster_configuration_name "
             "CHAR ) {\r\n"
             "        computer_configuration_name = 'qdcomputer.cfg'\r\n"
             "        cluster_configuration_name = 'qdcluster.cfg';\r\n\r\n"
             "        computer_configuration_name = 'second.cfg'\r\n"
             "        cluster_configuration_name = 'second.cfg';\r\n}\r\n;\r\n");
  // ASSERT rather than EXPECT, because after a failure the string below would be built from an
  // unset pointer.
  ASSERT_EQ(qdcf_get_db_name(qdcf_scope_computer, &out), 0u);
  EXPECT_EQ(std::string(out), cfg + "/qdcomputer.cfg");
  qdpl_free(out);
  ASSERT_EQ(qdcf_get_db_name(qdcf_scope_cluster, &out), 0u);
  EXPECT_EQ(std::string(out), cfg + "/qdcluster.cfg");
  qdpl_free(out);
  // Cleared after the free, so that the null checks further down can tell whether a failing call
  // stored something.
  out = nullptr;
  EXPECT_EQ(qdcf_get_db_name(static_cast<qdcf_scope_kind>(3), &out), 0x20000000u);
  EXPECT_EQ(out, nullptr);

  const std::string meta = cfg + "/qdmeta.cfg";
  _qdcf_value v{};
  // A column word that is not a plain name and an empty table name get the invalid-argument
  // status; for an unknown table any nonzero status will do.
  EXPECT_EQ(qdcf_get(meta.c_str(), "meta_configuration", "x; drop table y", &v), 0x20000000u);
  EXPECT_EQ(qdcf_get(meta.c_str(), "", "a", &v), 0x20000000u);
  EXPECT_NE(qdcf_get(meta.c_str(), "no_such_table", "a", &v), 0u);

  // An integer, a null, a path-like name.
  write_file(meta,
             "meta_configuration {\r\n        computer_configuration_name = 5\r\n"
             "        cluster_configuration_name = NULL;\r\n}\r\n;\r\n");
  // The integer cannot serve as a database name, yet the plain read on the next line delivers it
  // with type 2.
  EXPECT_EQ(qdcf_get_db_name(qdcf_scope_computer, &out), 0x20040000u);
  EXPECT_EQ(qdcf_get(meta.c_str(), "meta_configuration", "computer_configuration_name", &v), 0u);
  EXPECT_EQ(v.type, 2);
  EXPECT_EQ(v.value.i32, 5);
  EXPECT_EQ(qdcf_get(meta.c_str(), "meta_configuration", "cluster_configuration_name", &v),
            0x20040000u);
  // The integer read before left type 2 in v, so the failing read must itself have set 0.
  EXPECT_EQ(v.type, 0);
  write_file(
      meta,
      "meta_configuration {\r\n        cluster_configuration_name = '../x.cfg';\r\n}\r\n;\r\n");
  // The stored name is checked like a caller's: one that leads out of the config directory is
  // refused.
  EXPECT_EQ(qdcf_get_db_name(qdcf_scope_cluster, &out), 0x20000000u);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
