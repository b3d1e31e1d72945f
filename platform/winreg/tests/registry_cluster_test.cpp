// The node registry on a three-node cluster of the harness (NODE1 to NODE3
// on 127.0.0.1 to .3, each with its ntnoded): remote keys through the
// hosts table, a hive held on node 2, and a hive saved on node 1, copied
// through node 3's administrative share and mounted there.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/file.h"
#include "qdwin/netapi.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/security.h"

namespace {

using namespace qdwin;

// Runs three tests against a fresh three-node cluster, with the test process acting as a client on
// node 1. The fixture starts the nodes and points the environment at node 1; from then on, a
// remote root handle or a `\\NODEn` path picks the machine acted on. Results are checked from a
// second side, by ntreg run as another node or by a forked process. The privilege mask is
// process-wide state, so it is cleared before and after each test.
const BYTE* bytes(const void* p) { return static_cast<const BYTE*>(p); }

// Enables (or, with enable false, disables) one privilege through the token.
void set_privilege(const char* name, bool enable) {
  token_handle token = nullptr;
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = enable ? uint32_t(SE_PRIVILEGE_ENABLED) : 0u;
  ASSERT_TRUE(LookupPrivilegeValue(nullptr, name, &tp.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr));
  close_handle(token);
}

class RegistryCluster : public ::testing::Test {
 protected:
  // The environment is set after the cluster is up because the directories come from the cluster
  // object. A fatal failure here keeps the test body from running.
  void SetUp() override {
    gsd_cluster::options o;
    o.nodes = 3;
    o.nt_nodes = true;
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    // This process is a client on node 1.
    setenv("QD_INSTANCE_DIR", cluster_->node_dir(1).c_str(), 1);
    setenv("QD_HOSTS_FILE", (cluster_->directory() + "/hosts").c_str(), 1);
    setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
    enabled_privileges() = 0;
  }
  void TearDown() override {
    enabled_privileges() = 0;
    cluster_.reset();
  }
  // ntreg on node n: its output and exit code.
  int ntreg(int n, const std::vector<std::string>& args, std::string* out = nullptr) {
    // Every call uses the same output file, so the text is read back before the next run.
    std::string file = cluster_->directory() + "/ntreg.out";
    int rc = qdtest::run_to_file(qdtest::bin("ntreg"), "ntreg", args, file,
                                 {"QD_INSTANCE_DIR=" + cluster_->node_dir(n)});
    if (out) *out = qdtest::read_file(file);
    return rc;
  }
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
  // after a failed connect the test continues with whatever k holds.
  HKEY remote(const char* host) {
    HKEY k = nullptr;
    EXPECT_EQ(RegConnectRegistryA(host, HKEY_LOCAL_MACHINE, &k), 0) << host;
    return k;
  }

  // Names the three variables SetUp changes. Declared before cluster_, it is destroyed after it.
  qdtest::env_guard env_{"QD_INSTANCE_DIR", "QD_HOSTS_FILE", "QD_NODE_ADDRESS"};
  std::unique_ptr<gsd_cluster::cluster> cluster_;
};

TEST_F(RegistryCluster, NodesReachEachOthersRegistriesByName) {
  ASSERT_EQ(ntreg(1, {"add", "\\\\NODE3\\HKLM\\SOFTWARE\\Mervox\\MVQD\\WYQD_Client", "/v", "local_port", "/t",
                      "REG_SZ", "/d", "wyqdl3"}), 0);
  std::string out;
  ASSERT_EQ(ntreg(3, {"query", "HKLM\\software\\MERVOX\\mvqd\\wyqd_client"}, &out), 0);
  EXPECT_NE(out.find("local_port    REG_SZ    wyqdl3"), std::string::npos) << out;

  HKEY node3 = remote("\\\\NODE3");
  HKEY mvqd;
  ASSERT_EQ(RegOpenKeyExA(node3, "SOFTWARE\\Mervox\\MVQD", 0, KEY_READ, &mvqd), 0);
  char name[8];
  // Too little room: WYQD_Client has 11 characters, so 234 comes back with 12, the terminator
  // counted.
  DWORD chars = 4;
  EXPECT_EQ(RegEnumKeyExA(mvqd, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), 234);
  EXPECT_EQ(chars, 12u);
  chars = sizeof name;
  // Index 1 is past the only subkey, so the answer is 259 and the 8-byte buffer does not matter.
  EXPECT_EQ(RegEnumKeyExA(mvqd, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), 259);
  // Refused with 5 because WYQD_Client is still below the key.
  EXPECT_EQ(RegDeleteKeyA(node3, "SOFTWARE\\Mervox\\MVQD"), 5);
  RegCloseKey(mvqd);

  // The servers answer by name; a killed one no longer does.
  SERVER_INFO_100* info = nullptr;
  EXPECT_EQ(NetServerGetInfo("NODE2", 100, reinterpret_cast<void**>(&info)), 0u);
  if (info) NetApiBufferFree(info);
  cluster_->kill_ntnoded(2);
  EXPECT_EQ(NetServerGetInfo("NODE2", 100, reinterpret_cast<void**>(&info)), 53u);
  HKEY k;
  // A known node whose server is down gives 1722; a name outside the cluster gives 53.
  EXPECT_EQ(RegConnectRegistryA("\\\\NODE2", HKEY_LOCAL_MACHINE, &k), 1722);
  EXPECT_EQ(RegConnectRegistryA("\\\\NODE9", HKEY_LOCAL_MACHINE, &k), 53);
  RegCloseKey(node3);
}

TEST_F(RegistryCluster, HiveOfNode2UnloadsOnceItsHolderIsKilled) {
  set_privilege(SE_BACKUP_NAME, true);
  set_privilege(SE_RESTORE_NAME, true);
  HKEY node2 = remote("\\\\NODE2");
  HKEY seed;
  ASSERT_EQ(RegCreateKeyExA(node2, "SOFTWARE\\Seed\\Tallowmere", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &seed,
                            nullptr), 0);
  RegCloseKey(seed);
  // The parent is reopened so that Seed becomes the root of the saved hive; Tallowmere then
  // appears directly below the mount, as Cluster\Tallowmere.
  ASSERT_EQ(RegOpenKeyExA(node2, "SOFTWARE\\Seed", 0, KEY_READ, &seed), 0);
  // Made through the share, because the C: path given to the save below is node 2's own drive.
  ASSERT_TRUE(create_directory("\\\\NODE2\\C$\\WINNT\\Cluster"));
  ASSERT_EQ(RegSaveKeyA(seed, "C:\\WINNT\\Cluster\\CLUSDB", nullptr), 0);
  RegCloseKey(seed);
  ASSERT_EQ(RegLoadKeyA(node2, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"), 0);

  const std::string ready = cluster_->directory() + "/holder.ready";
  // The child makes its own connection and writes the ready file only once it holds the key; if
  // either call fails the file never appears and the wait below times out. It holds on for at most
  // 300 x 0.1 s = 30 s.
  pid_t a = qdtest::fork_child([&] {
    HKEY n2, held;
    if (RegConnectRegistryA("NODE2", HKEY_LOCAL_MACHINE, &n2) != 0) return 1;
    if (RegOpenKeyExA(n2, "Cluster\\Tallowmere", 0, KEY_READ, &held) != 0) return 2;
    qdtest::write_file(ready, "");
    for (int i = 0; i < 300; ++i) usleep(100000);
    return 0;
  });
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(ready); }, 10000));
  EXPECT_EQ(RegUnLoadKeyA(node2, "Cluster"), 5);
  // SIGKILL gives the child no chance to close its key, so the server has to drop the handle
  // itself; that may take a moment, hence the polling.
  kill(a, SIGKILL);
  qdtest::wait_child(a, 10000);
  EXPECT_TRUE(qdtest::wait_until([&] { return RegUnLoadKeyA(node2, "Cluster") == 0; }, 5000));
  // The successful poll already unloaded the hive, so nothing is mounted here: 87.
  EXPECT_EQ(RegUnLoadKeyA(node2, "Cluster"), 87);
  set_privilege(SE_RESTORE_NAME, false);
  EXPECT_EQ(RegLoadKeyA(node2, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"), 1314);
  RegCloseKey(node2);
}

TEST_F(RegistryCluster, SavedTreeCopiedThroughTheShareIsTheSameOnNode3) {
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  HKEY tree;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &tree,
                            nullptr), 0);
  uint32_t dw = 0xFFFFFFFFu;
  std::string bin(5000, '\x5a');
  ASSERT_EQ(RegSetValueExA(tree, "dword", 0, REG_DWORD, bytes(&dw), 4), 0);
  // One zero byte, an empty list.
  ASSERT_EQ(RegSetValueExA(tree, "multi", 0, REG_MULTI_SZ, bytes("\0"), 1), 0);
  ASSERT_EQ(RegSetValueExA(tree, "binary", 0, REG_BINARY, bytes(bin.data()), DWORD(bin.size())), 0);
  ASSERT_EQ(RegSetValueExA(tree, "eight", 0, REG_RESOURCE_LIST, bytes("\x08"), 1), 0);
  // The value Case and the subkey case differ only in letter case, yet both must exist side by
  // side. The size 6 is five letters and the terminator.
  ASSERT_EQ(RegSetValueExA(tree, "Case", 0, REG_SZ, bytes("upper"), 6), 0);
  HKEY lower;
  ASSERT_EQ(RegCreateKeyExA(tree, "case", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &lower, nullptr), 0);
  RegCloseKey(lower);
  RegCloseKey(tree);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_READ, &tree), 0);
  ASSERT_TRUE(create_directory("C:\\WINNT\\Cluster"));
  ASSERT_TRUE(create_directory("C:\\WINNT\\Cluster\\MVQD"));
  ASSERT_EQ(RegSaveKeyA(tree, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", nullptr), 0);
  // A save does not overwrite: the file from the line before gives 183.
  EXPECT_EQ(RegSaveKeyA(tree, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", nullptr), 183);
  RegCloseKey(tree);

  net_resource share;
  share.type = RESOURCETYPE_DISK;
  share.remote_name = "\\\\NODE3\\C$";
  ASSERT_EQ(WNetAddConnection2(&share, nullptr, nullptr, 0), 0u);
  ASSERT_TRUE(create_directory("\\\\NODE3\\C$\\WINNT\\Cluster"));
  ASSERT_TRUE(create_directory("\\\\NODE3\\C$\\WINNT\\Cluster\\MVQD"));
  ASSERT_TRUE(copy_file("C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", "\\\\NODE3\\C$\\WINNT\\Cluster\\MVQD\\Cluster.ID",
                        true));
  // The dots would climb out of the share's root, so the path is refused with 161.
  EXPECT_FALSE(copy_file("C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", "\\\\NODE3\\C$\\..\\..\\escape", true));
  EXPECT_EQ(get_last_error(), 161u);
  HKEY node3 = remote("\\\\NODE3");
  // The C: path is resolved on node 3, so this mounts the copy, not node 1's file.
  ASSERT_EQ(RegLoadKeyA(node3, "Tree", "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID"), 0);
  // The original, mounted on node 1 as well under the same name.
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Tree", "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID"), 0);
  std::string mine, theirs;
  ASSERT_EQ(ntreg(1, {"query", "HKLM\\Tree", "/s"}, &mine), 0);
  ASSERT_EQ(ntreg(3, {"query", "HKLM\\Tree", "/s"}, &theirs), 0);
  // Compared as a bool with 300 characters shown, since the 5000-byte value would flood a failure
  // message.
  EXPECT_TRUE(mine == theirs) << mine.substr(0, 300) << "\n---\n" << theirs.substr(0, 300);
  // Equal outputs could still both be wrong, so two values are checked against known text.
  EXPECT_NE(mine.find("dword    REG_DWORD    0xffffffff"), std::string::npos);
  EXPECT_NE(mine.find("eight    REG_RESOURCE_LIST    08"), std::string::npos);
  EXPECT_EQ(WNetCancelConnection2("\\\\NODE3\\C$", 0, false), 0u);
  RegCloseKey(node3);
}

}  // namespace
