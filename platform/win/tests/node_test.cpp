// Node names from the hosts table and the instance directory, and the one
// mapping of Windows paths (drives, administrative shares, the product's
// fixed path), with the escapes it refuses.
#include "qdwin/node.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/node_os.h"

using namespace qdwin;

namespace {

// The temporary stream truncates the file and is closed at the end of the statement, so the code
// under test can read the text at once. A failed write is not reported here; it shows only in
// later expectations.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A local stream socket listening at path (its directory made) while it lives.
struct local_listener {
  // The directory is made first because bind creates the socket file but not the directories above
  // it. The constructor cannot fail the test itself, so a case must check ok_ before it relies on
  // the listener.
  explicit local_listener(const std::string& path) : path_(path) {
    make_dirs(path.substr(0, path.rfind('/')));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  // Closing a Unix socket leaves its file behind, so the name is removed too; otherwise a later
  // bind to the same path would fail.
  ~local_listener() {
    if (fd_ >= 0) ::close(fd_);
    unlink(path_.c_str());
  }
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// A three-node table under the test's instance directory; this process is
// node 1, whose instance directory is the test's own.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = instance_dir();
    n2_ = qdtest::node_dir("node2");
    n3_ = qdtest::node_dir("node3");
    write_file(self_ + "/hostname", "node1\n");
    write_file(n2_ + "/hostname", "NODE2");
    // The table mixes in what read_hosts has to cope with: a comment line, an empty line, a line
    // of only two words, a slash at the end of node 2's directory and a comment after an entry.
    // Three entries are to remain.
    write_file(self_ + "/hosts",
               "# address name instance\n"
               "127.0.0.1 NODE1 " + self_ + "\n"
               "127.0.0.2 node2 " + n2_ + "/\n"
               "\n"
               "bad line\n"
               "127.0.0.3 NODE3 " + n3_ + "  # the third\n");
    setenv("QD_HOSTS_FILE", (self_ + "/hosts").c_str(), 1);
    setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
    // Every server answers unless a case says otherwise.
    os_->server_probe = [](const std::string&) -> uint32_t { return 0; };
  }
  // The variables belong to the whole process, so they are removed here lest a later test read
  // this table. SystemRoot is set only by one case but is cleared after each.
  void TearDown() override {
    unsetenv("QD_HOSTS_FILE");
    unsetenv("QD_NODE_ADDRESS");
    unsetenv("SystemRoot");
  }
  std::string self_, n2_, n3_;
  qdtest::scoped_os<node_os_calls> os_{node_os, node_reset_os};
};

TEST_F(NodeTest, NamesFromTheTableAndTheHostnameFile) {
  std::vector<host_entry> hosts = read_hosts();
  ASSERT_EQ(hosts.size(), 3u);
  // The table gives this directory with a trailing slash; the entry must come back without it, or
  // paths joined to it would not match.
  EXPECT_EQ(hosts[1].instance, n2_);
  EXPECT_EQ(node_name(), "NODE1");
  EXPECT_EQ(node_name_of(n2_), "NODE2");

  host_entry e;
  // A lookup goes by name in any letter case or by address, and the entry keeps the spelling of
  // the table, as "node2" below shows.
  ASSERT_TRUE(find_host("Node3", &e));
  EXPECT_EQ(e.address, "127.0.0.3");
  EXPECT_EQ(e.instance, n3_);
  ASSERT_TRUE(find_host("127.0.0.2", &e));
  EXPECT_EQ(e.name, "node2");
  EXPECT_FALSE(find_host("NODE9", &e));
  // An empty name must match nothing.
  EXPECT_FALSE(find_host("", &e));

  // A long name is cut to 15 characters; no file: the system's name.
  write_file(self_ + "/hostname", "  averyveryverylongnodename \n");
  // The leading blanks go before the cut. Were the cut made first, two of the fifteen characters
  // would be spaces.
  EXPECT_EQ(node_name(), "AVERYVERYVERYLO");
  unlink((self_ + "/hostname").c_str());
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // system's name is cut.
  char system[256] = {};
  ASSERT_EQ(::gethostname(system, sizeof system - 1), 0);
  std::string expected(system);
  // The expectation follows the same steps: the part before the first dot, at most 15 characters,
  // then upper case. Without a dot, find gives npos and substr keeps the whole name.
  expected = expected.substr(0, expected.find('.')).substr(0, 15);
  for (char& c : expected) c = static_cast<char>(toupper(c));
  EXPECT_EQ(node_name(), expected);
}

TEST_F(NodeTest, GetComputerNameSizes) {
  char buffer[16];
  // The size counts the terminating zero on failure but not on success: NODE1 needs 6, so 5 fails
  // and is raised to 6, while a call with 6 succeeds and sets it to 5.
  uint32_t size = 5;
  EXPECT_FALSE(GetComputerName(buffer, &size));
  EXPECT_EQ(get_last_error(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 6u);
  size = 6;
  ASSERT_TRUE(GetComputerName(buffer, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buffer, "NODE1");
  EXPECT_FALSE(GetComputerName(nullptr, &size));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST_F(NodeTest, MapPathTable) {
  struct row {
    const char* path;
    uint32_t rc;
    std::string expected;  // relative to node 1's instance unless absolute
  };
  const std::string& n3 = n3_;
  // In drive paths the letter is raised to upper case, the other parts keep theirs, and "." and
  // doubled separators vanish. ".." may climb to the drive's root but not above it: C:\a\..\b
  // gives drive/C/b, C:\..\etc is refused. The fixed path matches whole components only, so
  // /usr/ha/instancex passes through unchanged.
  const row rows[] = {
      {"C:\\WINNT\\Cluster\\CLUSDB", 0, self_ + "/drive/C/WINNT/Cluster/CLUSDB"},
      {"c:/winnt\\.\\x\\\\y\\", 0, self_ + "/drive/C/winnt/x/y"},
      {"D:", 0, self_ + "/drive/D"},
      {"C:\\a\\..\\b", 0, self_ + "/drive/C/b"},
      {"C:\\..\\etc", ERROR_BAD_PATHNAME, ""},
      {"\\\\NODE3\\C$\\WINNT\\Cluster\\MVQD\\", 0, n3 + "/drive/C/WINNT/Cluster/MVQD"},
      {"\\\\node3\\c$", 0, n3 + "/drive/C"},
      {"\\\\127.0.0.3\\C$\\x", 0, n3 + "/drive/C/x"},
      {"\\\\NODE1\\C$\\x", 0, self_ + "/drive/C/x"},
      {"\\\\NODE3\\C$\\WINNT\\..\\..\\node1", ERROR_BAD_PATHNAME, ""},
      {"\\\\NODE3\\C$\\a\\..\\..", ERROR_BAD_PATHNAME, ""},
      {"\\\\NODE3\\C$\\..\\..\\..\\etc\\passwd", ERROR_BAD_PATHNAME, ""},
      {"\\\\NODE3\\data\\x", ERROR_BAD_NET_NAME, ""},
      {"\\\\NODE3\\", ERROR_BAD_PATHNAME, ""},
      {"\\\\NODE3", ERROR_BAD_PATHNAME, ""},
      {"\\\\NODE9\\C$\\x", ERROR_BAD_NETPATH, ""},
      {"/usr/ha/instance/lib/x.so", 0, self_ + "/ha/lib/x.so"},
      {"/usr/ha/instance", 0, self_ + "/ha"},
      {"/usr/ha/instancex", 0, "/usr/ha/instancex"},
      {"/var/tmp/../x", 0, "/var/tmp/../x"},
      {"rel\\dir\\f", 0, "rel/dir/f"},
      {"", ERROR_BAD_PATHNAME, ""},
  };
  for (const row& r : rows) {
    std::string out = "unchanged";
    EXPECT_EQ(map_path(r.path, &out), r.rc) << r.path;
    // A refused path has no defined output, so the empty strings in the failing rows are not
    // compared.
    if (r.rc == 0) {
      EXPECT_EQ(out, r.expected) << r.path;
    }
  }
}

TEST_F(NodeTest, ShareOfADownNodeAndPathsAsAnotherNodeSeesThem) {
  // Static, so that the lambda below can read it without a capture.
  static std::string down;
  down = node_server_socket(n2_);
  os_->server_probe = [](const std::string& socket) -> uint32_t {
    return socket == down ? uint32_t{ERROR_BAD_NETPATH} : 0u;
  };
  std::string out;
  EXPECT_EQ(map_path("\\\\NODE2\\C$\\x", &out), ERROR_BAD_NETPATH);
  EXPECT_EQ(map_path("\\\\NODE3\\C$\\x", &out), 0u);
  EXPECT_EQ(node_server_probe("NODE2"), ERROR_BAD_NETPATH);
  EXPECT_EQ(node_server_probe("node3"), 0u);
  // A node missing from the table gives the same error as a listed node that does not answer.
  EXPECT_EQ(node_server_probe("NODE9"), ERROR_BAD_NETPATH);
  // Node 2's own server maps its own share and drive paths without a probe.
  EXPECT_EQ(map_path_on(n2_, "\\\\NODE2\\C$\\x", &out), 0u);
  // The probe still reports node 2 as down, so this success shows that the node's own share does
  // not depend on it.
  EXPECT_EQ(out, n2_ + "/drive/C/x");
  EXPECT_EQ(map_path_on(n2_, "C:\\WINNT", &out), 0u);
  EXPECT_EQ(out, n2_ + "/drive/C/WINNT");
}

TEST_F(NodeTest, RealProbeNeedsAListeningServer) {
  // Drops the probe from SetUp that answers for every server, so that the real one tries the
  // socket.
  os_.reset();
  EXPECT_EQ(node_server_probe("NODE3"), ERROR_BAD_NETPATH);
  // Listens at the very path the probe tries for node 3; the only change from the failing call
  // above is this listener.
  local_listener server(node_server_socket(n3_));
  ASSERT_TRUE(server.ok_);
  EXPECT_EQ(node_server_probe("NODE3"), 0u);
}

TEST_F(NodeTest, PathInsideResolvesLinksAndDots) {
  const std::string tree = self_ + "/drive/C";
  ASSERT_TRUE(make_dirs(tree + "/WINNT"));
  // A link inside the tree that leads out of it: comparing the text of the paths would accept
  // /out/passwd, so links have to be resolved.
  ASSERT_EQ(symlink("/etc", (tree + "/out").c_str()), 0);
  // Only WINNT exists here. A path whose last parts have not been created yet must still count as
  // inside.
  EXPECT_TRUE(path_inside(self_, tree + "/WINNT/Cluster/CLUSDB"));
  EXPECT_TRUE(path_inside(self_, self_));
  EXPECT_FALSE(path_inside(self_, tree + "/out/passwd"));
  // The four ".." climb from WINNT to C, to drive, to the instance directory and then to its
  // parent, so x lies outside.
  EXPECT_FALSE(path_inside(self_, tree + "/WINNT/../../../../x"));
  // Shares the directory's leading characters but is a sibling of it; the match must end at a
  // separator.
  EXPECT_FALSE(path_inside(self_, self_ + "x/y"));
  EXPECT_FALSE(path_inside(self_, "/etc/passwd"));
}

TEST_F(NodeTest, SystemRoot) {
  // The default applies while SystemRoot is unset, so this relies on the test's environment not
  // having it.
  EXPECT_EQ(system_root(), "C:\\WINNT");
  setenv("SystemRoot", "C:\\NT", 1);
  EXPECT_EQ(system_root(), "C:\\NT");
}

}  // namespace
