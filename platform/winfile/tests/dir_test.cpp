// Directories, searches, Windows and share paths in the file calls, and
// share connections: as the hive tools and the quorum-log backup use them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/node_os.h"

using namespace qdwin;

namespace {

// This process is NODE1 (the test's instance directory); NODE3 is a second
// node directory of the same table.  Every server answers unless a case
// says otherwise.
class DirTest : public ::testing::Test {
 protected:
  // Each hosts line holds an address, a node name and that node's directory, so NODE1 stands for
  // this process's own tree and NODE3 for n3_. Both files are written before QD_HOSTS_FILE is set.
  void SetUp() override {
    n3_ = qdtest::node_dir("node3");
    std::ofstream(instance_dir() + "/hostname") << "NODE1";
    std::ofstream(instance_dir() + "/hosts") << "127.0.0.1 NODE1 " << instance_dir() << "\n"
                                             << "127.0.0.3 NODE3 " << n3_ << "\n";
    setenv("QD_HOSTS_FILE", (instance_dir() + "/hosts").c_str(), 1);
    // A probe that returns 0 counts as a server that answers, so no case depends on a real one.
    // ShareConnections swaps it for a failing probe at its end.
    os_->server_probe = [](const std::string&) -> uint32_t { return 0; };
  }
  // The environment belongs to the whole process, so the variable must go before the next test of
  // this binary runs.
  void TearDown() override { unsetenv("QD_HOSTS_FILE"); }

  // ASSERT_NE returns only from touch, not from the test that called it, so a failed touch is
  // reported but the test goes on. An existing file would be emptied by CREATE_ALWAYS.
  static void touch(const char* windows_path) {
    fhandle h = create_file(windows_path, GENERIC_WRITE, 0, CREATE_ALWAYS, false);
    ASSERT_NE(h, nullptr) << windows_path << " " << get_last_error();
    close_handle(h);
  }
  // Gathers the matches in a set, so cases need not rely on the order in which the directory is
  // read. An empty set comes back when the search does not start.
  static std::set<std::string> names(const char* pattern) {
    std::set<std::string> out;
    find_data d;
    find_handle h = find_first_file(pattern, &d);
    if (!h) return out;
    // find_first_file has already filled d with the first match, so the body must run before
    // find_next_file overwrites it.
    do out.insert(d.file_name);
    while (find_next_file(h, &d));
    EXPECT_EQ(get_last_error(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(find_close(h));
    return out;
  }

  std::string n3_;
  qdtest::scoped_os<node_os_calls> os_{node_os, node_reset_os};
};

TEST_F(DirTest, CreateAndRemoveDirectories) {
  // The C drive's directory does not exist yet, so the parent is missing. make_dirs then supplies
  // the drive root, and creation can go one level at a time.
  EXPECT_FALSE(create_directory("C:\\WINNT\\Cluster"));
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(make_dirs(instance_dir() + "/drive/C"));
  ASSERT_TRUE(create_directory("C:\\WINNT"));
  // The other case and the ".." must both resolve: c:\winnt\..\WINNT\Cluster becomes
  // C:\WINNT\Cluster. The attribute check goes through the Linux path to prove where it landed.
  ASSERT_TRUE(create_directory("c:\\winnt\\..\\WINNT\\Cluster"));
  EXPECT_EQ(get_file_attributes((instance_dir() + "/drive/C/WINNT/Cluster").c_str()),
            FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(create_directory("C:\\WINNT\\Cluster"));
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);

  touch("C:\\WINNT\\Cluster\\CLUSDB");
  EXPECT_FALSE(remove_directory("C:\\WINNT\\Cluster"));
  EXPECT_EQ(get_last_error(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(remove_directory("C:\\WINNT\\Cluster\\CLUSDB"));
  EXPECT_EQ(get_last_error(), ERROR_DIRECTORY);
  ASSERT_TRUE(delete_file("C:\\WINNT\\Cluster\\CLUSDB"));
  EXPECT_TRUE(remove_directory("C:\\WINNT\\Cluster"));
  // A missing last component gives "file not found", a missing parent "path not found". Cluster
  // itself is gone by now, so MVQD below it is the second case.
  EXPECT_FALSE(remove_directory("C:\\WINNT\\Cluster"));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(remove_directory("C:\\WINNT\\Cluster\\MVQD"));
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
}

TEST_F(DirTest, FindFilesByPattern) {
  ASSERT_TRUE(make_dirs(instance_dir() + "/drive/C/WINNT/Cluster/itemp"));
  touch("C:\\WINNT\\Cluster\\CLUSDB");
  touch("C:\\WINNT\\Cluster\\clusdb.tmp");
  touch("C:\\WINNT\\Cluster\\quolog.log");
  touch("C:\\WINNT\\Cluster\\noext");

  // As on Windows, *.* also matches names without a dot, such as noext, and lists the two dot
  // entries.
  EXPECT_EQ(names("C:\\WINNT\\Cluster\\*.*"),
            (std::set<std::string>{".", "..", "CLUSDB", "clusdb.tmp", "quolog.log", "noext", "itemp"}));
  // Matching ignores case, and the star may stand for nothing: CLUSDB* finds both CLUSDB and
  // clusdb.tmp.
  EXPECT_EQ(names("C:\\WINNT\\Cluster\\CLUSDB*"), (std::set<std::string>{"CLUSDB", "clusdb.tmp"}));
  EXPECT_EQ(names("C:\\WINNT\\Cluster\\*.lo?"), (std::set<std::string>{"quolog.log"}));

  find_data d;
  // Without a wildcard the pattern names the directory itself, not its contents, so the first
  // result is also the last.
  find_handle h = find_first_file("C:\\WINNT\\Cluster\\itemp", &d);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(d.attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(find_next_file(h, &d));
  EXPECT_EQ(get_last_error(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(find_close(h));
  EXPECT_FALSE(find_next_file(h, &d));  // closed: 6
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(find_close(h));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);

  // The directory exists but nothing in it matches; in the next search the directory itself is
  // missing, which gives the other error.
  EXPECT_EQ(find_first_file("C:\\WINNT\\Cluster\\*.dll", &d), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(find_first_file("C:\\WINNT\\Missing\\*.*", &d), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(find_close(nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(DirTest, SharePathsReachTheOtherNodesTree) {
  ASSERT_TRUE(make_dirs(instance_dir() + "/drive/C/WINNT/Cluster/MVQD"));
  ASSERT_TRUE(make_dirs(n3_ + "/drive/C/WINNT/Cluster/MVQD"));
  touch("C:\\WINNT\\Cluster\\MVQD\\Cluster.ID");
  ASSERT_TRUE(copy_file("C:\\WINNT\\Cluster\\MVQD\\Cluster.ID",
                        "\\\\NODE3\\C$\\WINNT\\Cluster\\MVQD\\Cluster.ID", true));
  // Checked through NODE3's Linux directory rather than the share, so a copy that landed in
  // NODE1's tree would fail here.
  EXPECT_EQ(get_file_attributes((n3_ + "/drive/C/WINNT/Cluster/MVQD/Cluster.ID").c_str()),
            FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(names("\\\\node3\\c$\\WINNT\\Cluster\\MVQD\\*.*"),
            (std::set<std::string>{".", "..", "Cluster.ID"}));

  // Out of the share, to an unknown node, to another share: refused, nothing made.
  const struct {
    const char* path;
    uint32_t error;
  } refused[] = {
      {"\\\\NODE3\\C$\\..\\..\\node1\\drive\\C\\x", ERROR_BAD_PATHNAME},
      {"\\\\NODE3\\C$\\WINNT\\..\\..\\x", ERROR_BAD_PATHNAME},
      {"\\\\NODE9\\C$\\WINNT\\x", ERROR_BAD_NETPATH},
      {"\\\\NODE3\\ADMIN$\\x", ERROR_BAD_NET_NAME},
  };
  // The second row shows the limit: WINNT and the first ".." cancel out, and the second ".." would
  // climb above C$. Both calls must report the same error for a path, with CREATE_ALWAYS and an
  // overwriting copy, which would otherwise create the target.
  for (const auto& r : refused) {
    EXPECT_EQ(create_file(r.path, GENERIC_WRITE, 0, CREATE_ALWAYS, false), nullptr) << r.path;
    EXPECT_EQ(get_last_error(), r.error) << r.path;
    EXPECT_FALSE(copy_file("C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", r.path, false)) << r.path;
    EXPECT_EQ(get_last_error(), r.error) << r.path;
  }
  EXPECT_NE(access((instance_dir() + "/drive/C/x").c_str(), F_OK), 0);
  EXPECT_NE(access((n3_ + "/x").c_str(), F_OK), 0);
}

TEST_F(DirTest, ShareConnections) {
  net_resource r;
  r.remote_name = "\\\\NODE3\\C$";
  EXPECT_EQ(WNetAddConnection2(&r, nullptr, nullptr, 0), 0u);
  // Connections are counted: two adds need two cancels, and the third cancel finds nothing left.
  // The lower-case name cancels the same connection.
  EXPECT_EQ(WNetAddConnection2(&r, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(WNetCancelConnection2("\\\\node3\\c$", CONNECT_UPDATE_PROFILE, false), 0u);
  EXPECT_EQ(WNetCancelConnection2("\\\\NODE3\\C$", CONNECT_UPDATE_PROFILE, false), 0u);
  EXPECT_EQ(WNetCancelConnection2("\\\\NODE3\\C$", CONNECT_UPDATE_PROFILE, false),
            ERROR_NOT_CONNECTED);
  // The code is returned and also left as the last error.
  EXPECT_EQ(get_last_error(), ERROR_NOT_CONNECTED);

  const struct {
    const char* name;
    uint32_t rc;
  } rows[] = {
      {"\\\\NODE1\\C$", 0},
      {"\\\\NODE9\\C$", ERROR_BAD_NETPATH},
      {"\\\\NODE3\\data", ERROR_BAD_NET_NAME},
      {"\\\\NODE3\\C$\\WINNT", ERROR_BAD_NET_NAME},
      {"\\\\NODE3", ERROR_BAD_NET_NAME},
      {"NODE3\\C$", ERROR_BAD_NET_NAME},
  };
  // The name must be exactly a node and its C$ share: a path below the share, a missing share or
  // missing leading backslashes gives ERROR_BAD_NET_NAME. This process's own node is accepted too.
  for (const auto& row : rows) {
    r.remote_name = row.name;
    EXPECT_EQ(WNetAddConnection2(&r, nullptr, nullptr, 0), row.rc) << row.name;
  }
  // A node whose server does not answer.
  os_->server_probe = [](const std::string&) -> uint32_t { return ERROR_BAD_NETPATH; };
  // The same name connected at the top of the test and was fully cancelled there. Only the probe
  // has changed, so its error must be what comes back.
  r.remote_name = "\\\\NODE3\\C$";
  EXPECT_EQ(WNetAddConnection2(&r, nullptr, nullptr, 0), ERROR_BAD_NETPATH);
  EXPECT_EQ(WNetAddConnection2(nullptr, nullptr, nullptr, 0), ERROR_INVALID_PARAMETER);
}

}  // namespace
