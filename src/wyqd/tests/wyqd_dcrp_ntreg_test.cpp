// The replication stream's NT pair and the registry replacement against a
// real node registry (ntnoded) with the cluster hive mounted at
// HKLM\Cluster: the records of a small hive, a replaced registry that
// dumps as its source did, refused streams that write nothing outside
// Cluster, the subtree delete's two modes, the entry and exit lines.
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_fixup.h"
#include "wyqd_dcrp_stream.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"
#include "wytr.h"

using namespace qdwin;

namespace {

class DcrpNt : public ::testing::Test {
 protected:
  // The order matters: the server must be up before a registry call, the directory must exist
  // before the hive file is saved into it, and the privileges must be on before the save and the
  // load, which need backup and restore rights.
  void SetUp() override {
    was_quiet_ = exc_t::be_quiet(true);
    inst_ = instance_dir();
    ASSERT_FALSE(inst_.empty());
    server_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                   inst_ + "/ready");
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(make_dirs(inst_ + "/drive/C/WINNT/Cluster"));
    enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
    // An empty key saved to a file is the way to get a valid empty hive. Loading that file gives
    // each test a Cluster key without values or subkeys.
    HKEY seed = create(L"SOFTWARE\\Seed");
    ASSERT_EQ(0, RegSaveKeyA(seed, "C:\\WINNT\\Cluster\\CLUSDB", nullptr));
    RegCloseKey(seed);
    ASSERT_EQ(0, RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"));
  }
  // The unload comes before the privileges are cleared because it needs the restore right. It also
  // fails while a key below Cluster is still open, so tests close the handles they get from
  // create.
  void TearDown() override {
    RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster");
    enabled_privileges() = 0;
    exc_t::be_quiet(was_quiet_);
  }
  // Opens the key if it exists and otherwise makes it together with its missing parents. The
  // caller owns the handle and must close it.
  HKEY create(const std::wstring& path) {
    HKEY k = nullptr;
    EXPECT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &k, nullptr));
    return k;
  }
  void put(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
           DWORD size) {
    HKEY k = create(path);
    EXPECT_EQ(0, RegSetValueExW(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
  }
  void put_sz(const std::wstring& path, const std::wstring& name, const std::wstring& text,
              DWORD type = REG_SZ) {
    // The stored size counts the terminator: L"n1" goes in as (2 + 1) * sizeof(wchar_t) bytes.
    put(path, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  void put_dword(const std::wstring& path, const std::wstring& name, DWORD v) {
    put(path, name, REG_DWORD, &v, 4);
  }
  // Any open error counts as absent, so a false result does not by itself prove that the key was
  // not found.
  bool exists(const std::wstring& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
  }
  // Gives the subtree as stream text and the stream function's result in *rc. The output object
  // lives in its own block, so it is flushed and gone before the text is read.
  std::string dump(const wchar_t* path, uint32_t* rc) {
    qdgl_ntarray_of<char, 0> text;
    {
      qdgl_output_str out(text);
      *rc = wyqd_dcrp_stream_out_ntreg(path, out);
      out.flush();
    }
    return std::string(static_cast<const char*>(text));
  }
  // Node 1 as the fix-ups around a replacement need it: its NodeId, its
  // cluster name, and the product's property key of the node.
  void this_node() {
    put_sz(L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId", L"1");
    put_sz(L"Cluster", L"ClusterName", L"alpha");
    put_sz(L"Cluster\\Tallowmere\\Property\\Nodes\\1", L"NodeName", L"n1");
    put_sz(L"Cluster\\Nodes\\1", L"NodeName", L"n1");
    for (const wchar_t* k : {L"Cluster\\Resources", L"Cluster\\Networks", L"Cluster\\NetworkInterfaces",
                             L"Cluster\\Tallowmere\\Property\\NetworkInterfaces"})
      RegCloseKey(create(k));
  }
  // Runs the whole replacement, with the stream first and the post-fixup after it, so the result
  // can come from either.
  uint32_t replace(const std::string& text) {
    qdgl_input_str in(text.c_str());
    return wyqd_dcrp_main_util(in);
  }

  bool was_quiet_ = false;
  // Takes the result code of a dump whose text alone is compared.
  uint32_t rc0_ = 0;
  std::string inst_;
  std::unique_ptr<qdtest::held_child> server_;
};

// Shows the record kinds: 0 names the root, 1 enters a subkey, 2 carries a value, 3 leaves a
// subkey and 4 ends the stream. Nodes\1 is two levels down, so two 3 records come before the 4. A
// string is written in quotes and a DWORD as a bare number.
TEST_F(DcrpNt, SmallHiveDumpsAsNineRecords) {
  put_sz(L"Cluster", L"ClusterName", L"alpha");
  put_dword(L"Cluster", L"Flags", 5);
  put_sz(L"Cluster\\Nodes\\1", L"NodeName", L"n1");
  uint32_t rc = 1;
  EXPECT_EQ(
      "0  \"Cluster\"  \r\n2  \"ClusterName\"  \"alpha\"  \r\n2  \"Flags\"  5  \r\n"
      "1  \"Nodes\"  \r\n1  \"1\"  \r\n2  \"NodeName\"  \"n1\"  \r\n3  \r\n3  \r\n4  \r\n",
      dump(L"Cluster", &rc));
  EXPECT_EQ(0u, rc);
}

TEST_F(DcrpNt, ReplacedRegistryDumpsAsItsSource) {
  const std::vector<uint8_t> big(5000, 0x42);
  put(L"Cluster\\T", L"big", REG_BINARY, big.data(), 5000);
  put_sz(L"Cluster\\T", L"", L"default");
  // The text and the type are crossed on purpose: a REG_SZ with a percent variable and a
  // REG_EXPAND_SZ without one. A type guessed from the text would come back wrong for both.
  put_sz(L"Cluster\\T", L"sz", L"%SystemRoot%\\x");
  put_sz(L"Cluster\\T", L"ex", L"plain", REG_EXPAND_SZ);
  // A multi-string with no entries is just one terminator, the shortest data the type can have
  // here.
  const wchar_t empty_multi[1] = {0};
  put(L"Cluster\\T", L"multi", REG_MULTI_SZ, empty_multi, sizeof empty_multi);
  put_dword(L"Cluster\\T\\deep\\er", L"d", 0xFFFFFFFFu);
  // Has to run before the source dump: the replacement keeps only what the stream carries, and the
  // post-fixup then looks for these keys in the new tree.
  this_node();
  uint32_t rc = 1;
  const std::string source = dump(L"Cluster", &rc);
  ASSERT_EQ(0u, rc);
  // The joiner's own registry differs: another key, another value.
  put_dword(L"Cluster\\Stray", L"s", 1);
  put_sz(L"Cluster\\T", L"sz", L"changed");
  ASSERT_EQ(0u, replace(source));
  EXPECT_EQ(source, dump(L"Cluster", &rc));
  EXPECT_FALSE(exists(L"Cluster\\Stray"));
  DWORD type = 0, size = 0;
  // The dump shows both strings as text, so their types are asked for directly. A null data
  // pointer makes the query return type and size alone.
  HKEY k = create(L"Cluster\\T");
  EXPECT_EQ(0, RegQueryValueExW(k, L"sz", nullptr, &type, nullptr, &size));
  EXPECT_EQ(DWORD{REG_SZ}, type);
  EXPECT_EQ(0, RegQueryValueExW(k, L"ex", nullptr, &type, nullptr, &size));
  EXPECT_EQ(DWORD{REG_EXPAND_SZ}, type);
  RegCloseKey(k);
}

TEST_F(DcrpNt, RefusedStreamsFailAndWriteNothingOutsideCluster) {
  // In order: a root outside Cluster, a subkey name holding a backslash, a stream that stops with
  // its key still open, a value before any root, an end record inside an open subkey, and a record
  // kind that does not exist.
  const char* rows[] = {
      "0  \"SYSTEM\\x\"  2  \"v\"  1  4  ",
      "0  \"Cluster\"  1  \"a\\b\"  2  \"v\"  1  3  4  ",
      "0  \"Cluster\"  1  \"k\"  2  \"v\"  1  ",
      "2  \"v\"  1  ",
      "0  \"Cluster\"  1  \"k\"  4  ",
      "0  \"Cluster\"  7  ",
  };
  for (const char* text : rows) {
    // Seeded again for each row, so that a row does not depend on what the one before left in
    // Cluster.
    this_node();
    EXPECT_NE(0u, replace(text)) << text;
    EXPECT_FALSE(exists(L"SYSTEM\\x")) << text;
    EXPECT_FALSE(exists(L"Cluster\\a")) << text;
  }
  this_node();
  // The two codes tell the causes apart: a well-formed stream for a foreign root is a bad
  // parameter, while one that ends inside a key is a failed read.
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, replace("0  \"SYSTEM\\x\"  4  "));
  this_node();
  EXPECT_EQ(WYQD_RC_STATE_READ_FAILED, replace("0  \"Cluster\"  1  \"k\"  "));
  // The post-fixup runs after the stream: an empty tree lacks this node's
  // keys.
  this_node();
  // The root name matches without regard to case, so this stream is accepted. The 2 is the
  // post-fixup's not-found code, not a refusal.
  EXPECT_EQ(2u, replace("0  \"cluster\"  4  "));
}

// Mode 1 removes the key with all below it. Mode 2 removes the subkeys but keeps the key and its
// own values, which is why ClusterName survives at the end. Mode 3 returns 0 and deletes nothing.
// A missing key gives 2 in modes 1 and 2.
TEST_F(DcrpNt, SubtreeDeleteModes) {
  put_sz(L"Cluster", L"ClusterName", L"alpha");
  put_dword(L"Cluster\\A\\B\\C", L"x", 1);
  put_dword(L"Cluster\\D", L"y", 2);
  EXPECT_EQ(0u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\A", 1));
  EXPECT_FALSE(exists(L"Cluster\\A"));
  EXPECT_TRUE(exists(L"Cluster\\D"));
  EXPECT_EQ(2u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\A", 1));
  EXPECT_EQ(2u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\A", 2));
  EXPECT_EQ(0u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\D", 3));
  EXPECT_TRUE(exists(L"Cluster\\D"));
  EXPECT_EQ(0u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster", 2));
  EXPECT_FALSE(exists(L"Cluster\\D"));
  uint32_t rc = 1;
  EXPECT_EQ("0  \"Cluster\"  \r\n2  \"ClusterName\"  \"alpha\"  \r\n4  \r\n", dump(L"Cluster", &rc));
}

TEST_F(DcrpNt, LocalCopyCarriesEveryDepthAndType) {
  const std::vector<uint8_t> big(5000, 0x42);
  put(L"Cluster\\Tallowmere\\Property\\Nodes\\3", L"big", REG_BINARY, big.data(), 5000);
  put_sz(L"Cluster\\Tallowmere\\Property\\Nodes\\3", L"NodeName", L"n3");
  put_dword(L"Cluster\\Tallowmere\\Property\\Nodes\\3\\Sub\\Deep", L"d", 7);
  // Cluster\Nodes does not exist yet, so the copy also has to make the target's parents.
  ASSERT_EQ(0u, wyqd_dcrp_local_copy_ntreg(L"Cluster\\Tallowmere\\Property\\Nodes\\3", L"Cluster\\Nodes\\3"));
  uint32_t rc = 1;
  std::string from = dump(L"Cluster\\Tallowmere\\Property\\Nodes\\3", &rc);
  std::string to = dump(L"Cluster\\Nodes\\3", &rc);
  // Only the first record names the root, and the two roots differ. Cutting each text up to its
  // first line end and putting ROOT there leaves the rest comparable byte for byte.
  from.replace(0, from.find("\r\n"), "ROOT");
  to.replace(0, to.find("\r\n"), "ROOT");
  EXPECT_EQ(from, to);
  // A missing source is noticed before the target is made, so a failed copy leaves no empty key
  // behind.
  EXPECT_EQ(2u, wyqd_dcrp_local_copy_ntreg(L"Cluster\\Missing", L"Cluster\\Nodes\\4"));
  EXPECT_FALSE(exists(L"Cluster\\Nodes\\4"));
}

TEST_F(DcrpNt, ClusterAddressAndNameOutliveAReplacedHive) {
  put_sz(L"Cluster", L"ClusterName", L"node3cluster");
  // The resource ids are arbitrary; the Name value is what marks a resource as the cluster's
  // address or its name.
  put_sz(L"Cluster\\Resources\\r-ip", L"Name", L"Cluster IP Address");
  put_sz(L"Cluster\\Resources\\r-ip\\Parameters", L"Address", L"10.0.0.3");
  put_sz(L"Cluster\\Resources\\r-name", L"Name", L"Cluster Name");
  put_sz(L"Cluster\\Resources\\r-name\\Parameters", L"Name", L"node3cluster");
  std::wstring address, name;
  ASSERT_EQ(0u, wyqd_dcrp_get_values(&address, &name));
  EXPECT_EQ(L"10.0.0.3", address);
  EXPECT_EQ(L"node3cluster", name);
  // The sender's values arrive; this node's go back.
  put_sz(L"Cluster", L"ClusterName", L"node2cluster");
  put_sz(L"Cluster\\Resources\\r-ip\\Parameters", L"Address", L"10.0.0.2");
  put_sz(L"Cluster\\Resources\\r-name\\Parameters", L"Name", L"node2cluster");
  ASSERT_EQ(0u, wyqd_dcrp_set_values(address, name));
  uint32_t rc = 1;
  const std::string tree = dump(L"Cluster", &rc);
  EXPECT_NE(std::string::npos, tree.find("\"ClusterName\"  \"node3cluster\""));
  EXPECT_NE(std::string::npos, tree.find("\"Address\"  \"10.0.0.3\""));
  EXPECT_NE(std::string::npos, tree.find("\"Name\"  \"node3cluster\""));
  // The sender's name stood in two places and its address in a third, so no trace of node2 may be
  // left in the tree.
  EXPECT_EQ(std::string::npos, tree.find("node2"));
  // Without a ClusterName the read fails; without the resources nothing is set.
  ASSERT_EQ(0u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster", 2));
  // Mode 2 keeps the root's own values, so ClusterName has to be deleted by hand to make the read
  // fail.
  HKEY k = create(L"Cluster");
  RegDeleteValueW(k, L"ClusterName");
  RegCloseKey(k);
  EXPECT_EQ(2u, wyqd_dcrp_get_values(&address, &name));
  put_dword(L"Cluster\\Resources\\other", L"x", 1);
  EXPECT_EQ(2u, wyqd_dcrp_set_values(address, name));
}

// This node is 3 and the tree is as a sender left it: MSCS entries for nodes 1 and 2, none for 3.
// The fix-up must leave Nodes and NetworkInterfaces with node 3's entries alone, built from the
// property keys.
TEST_F(DcrpNt, PostFixupKeepsThisNodesEntries) {
  put_sz(L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId", L"3");
  const std::wstring prop = L"Cluster\\Tallowmere\\Property\\";
  for (const wchar_t* n : {L"1", L"2", L"3"}) put_sz(prop + L"Nodes\\" + n, L"NodeName", std::wstring(L"n") + n);
  put_sz(L"Cluster\\Nodes\\1", L"NodeName", L"n1");
  put_sz(L"Cluster\\Nodes\\2", L"NodeName", L"n2");
  struct itf {
    const wchar_t *id, *node, *network;
  };
  for (const itf& i : {itf{L"i1", L"1", L"pn1"}, itf{L"i3", L"3", L"pn1"}, itf{L"i3b", L"3", L"pn2"}}) {
    put_sz(prop + L"NetworkInterfaces\\" + i.id, L"Node", i.node);
    put_sz(prop + L"NetworkInterfaces\\" + i.id, L"Network", i.network);
  }
  put_sz(prop + L"Networks\\pn1", L"Address", L"10.0.0.0");
  put_sz(prop + L"Networks\\pn2", L"Address", L"192.168.0.0");
  put_sz(L"Cluster\\Networks\\m1", L"Address", L"10.0.0.0");
  put_sz(L"Cluster\\Networks\\m9", L"Address", L"172.16.0.0");
  put_sz(L"Cluster\\NetworkInterfaces\\i1", L"Network", L"m1");
  put_sz(L"Cluster", L"ClusterName", L"other");
  // The key exists but is empty, so there is no resource to take the address or name, and the
  // fix-up still returns 0.
  RegCloseKey(create(L"Cluster\\Resources"));
  // The sender's record of its own MSCS cluster on every node's state key
  // (node 2's without one keeps none).
  const std::wstring state = L"Cluster\\Tallowmere\\State\\Nodes\\";
  for (const wchar_t* n : {L"1", L"3"}) put_sz(state + n, L"SubClusterName", L"other");
  put_dword(state + L"2", L"State", 1);
  ASSERT_EQ(0u, wyqd_dcrp_post_fixup(L"10.0.0.3", L"mine"));
  EXPECT_EQ("0  \"Cluster\\Tallowmere\\State\\Nodes\"  \r\n"
            "1  \"1\"  \r\n2  \"SubClusterName\"  \"mine\"  \r\n3  \r\n"
            "1  \"2\"  \r\n2  \"State\"  1  \r\n3  \r\n"
            "1  \"3\"  \r\n2  \"SubClusterName\"  \"mine\"  \r\n3  \r\n4  \r\n",
            dump(L"Cluster\\Tallowmere\\State\\Nodes", &rc0_));
  uint32_t rc = 1;
  EXPECT_EQ("0  \"Cluster\\Nodes\"  \r\n1  \"3\"  \r\n2  \"NodeName\"  \"n3\"  \r\n3  \r\n4  \r\n",
            dump(L"Cluster\\Nodes", &rc));
  EXPECT_EQ(
      "0  \"Cluster\\NetworkInterfaces\"  \r\n"
      "1  \"i3\"  \r\n2  \"Node\"  \"3\"  \r\n2  \"Network\"  \"m1\"  \r\n3  \r\n"
      "1  \"i3b\"  \r\n2  \"Node\"  \"3\"  \r\n2  \"Network\"  \"pn2\"  \r\n3  \r\n4  \r\n",
      dump(L"Cluster\\NetworkInterfaces", &rc));
  // No such resources: ClusterName stays as received.
  EXPECT_NE(std::string::npos, dump(L"Cluster", &rc).find("\"ClusterName\"  \"other\""));
  // Without this node's property key the copy's 2 is the result.
  put_sz(L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId", L"7");
  EXPECT_EQ(2u, wyqd_dcrp_post_fixup(L"", L""));
}

TEST_F(DcrpNt, SaveRestoreAndMount) {
  const std::string clusdb = "C:\\WINNT\\Cluster\\CLUSDB";
  const std::string tmp = inst_ + "/drive/C/WINNT/Cluster/CLUSDB.tmp";
  // The backup goes to the hive's path with .tmp added. RegSaveKey refuses a file that already
  // exists, so a save has to clear an old backup out of the way first.
  ASSERT_TRUE(qdtest::write_file(tmp, "old backup"));
  put_sz(L"Cluster", L"ClusterName", L"saved");
  ASSERT_EQ(0u, wyqd_dcrp_save_cluster_hive(clusdb));
  EXPECT_NE("old backup", qdtest::read_file(tmp));
  put_sz(L"Cluster", L"ClusterName", L"changed");
  // A key added after the save shows that a restore replaces the whole hive and does not merge the
  // backup into it.
  put_dword(L"Cluster\\New", L"n", 1);
  ASSERT_EQ(0u, wyqd_dcrp_restore_cluster_hive(clusdb));
  uint32_t rc = 1;
  EXPECT_EQ("0  \"Cluster\"  \r\n2  \"ClusterName\"  \"saved\"  \r\n4  \r\n", dump(L"Cluster", &rc));
  // A restore without its backup fails, drops the privileges and leaves the
  // hive; a save into a missing directory writes nothing.
  EXPECT_NE(0u, wyqd_dcrp_restore_cluster_hive("C:\\WINNT\\Cluster\\NONE"));
  EXPECT_EQ(0u, enabled_privileges() & PRIVILEGE_RESTORE);
  EXPECT_EQ("0  \"Cluster\"  \r\n2  \"ClusterName\"  \"saved\"  \r\n4  \r\n", dump(L"Cluster", &rc));
  // 3 is the system's path-not-found code.
  EXPECT_EQ(3u, wyqd_dcrp_save_cluster_hive("C:\\WINNT\\NoDir\\CLUSDB"));
  EXPECT_FALSE(qdtest::exists(inst_ + "/drive/C/WINNT/NoDir"));
  // A mounted hive is mounted again; a key held open makes the unmount fail.
  ASSERT_EQ(0u, wyqd_dcrp_load_cluster_hive(clusdb));
  EXPECT_EQ(0u, wyqd_dcrp_load_cluster_hive(clusdb));
  EXPECT_NE(0u, enabled_privileges() & PRIVILEGE_RESTORE);
  // An open handle below Cluster blocks the unload that a repeated mount begins with. Once it is
  // closed the same call works again.
  HKEY held = create(L"Cluster\\Held");
  EXPECT_NE(0u, wyqd_dcrp_load_cluster_hive(clusdb));
  RegCloseKey(held);
  EXPECT_EQ(0u, wyqd_dcrp_load_cluster_hive(clusdb));
  EXPECT_EQ(0u, wyqd_dcrp_reset_privileges());
  EXPECT_EQ(0u, enabled_privileges());
  // The reset cleared the privileges that TearDown needs for its unload.
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
}

TEST_F(DcrpNt, ACutReplacementIsPutBackAtTheNextStart) {
  const std::string clusdb = "C:\\WINNT\\Cluster\\CLUSDB";
  const std::string mark = inst_ + "/drive/C/WINNT/Cluster/CLUSDB.join";
  put_sz(L"Cluster", L"ClusterName", L"before");
  // No mark: nothing to do.
  EXPECT_EQ(0u, wyqd_dcrp_join_recover(clusdb));
  // The backup is saved before the mark is set, so a mark found at start means that there was a
  // complete backup to go back to.
  ASSERT_EQ(0u, wyqd_dcrp_save_cluster_hive(clusdb));
  ASSERT_EQ(0u, wyqd_dcrp_join_mark(clusdb));
  EXPECT_TRUE(qdtest::exists(mark));
  // The replacement got this far when its daemon died.
  ASSERT_EQ(0u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster", 2));
  put_sz(L"Cluster", L"ClusterName", L"half");
  put_dword(L"Cluster\\Half", L"n", 1);
  ASSERT_EQ(0u, wyqd_dcrp_join_recover(clusdb));
  uint32_t rc = 1;
  EXPECT_EQ("0  \"Cluster\"  \r\n2  \"ClusterName\"  \"before\"  \r\n4  \r\n", dump(L"Cluster", &rc));
  EXPECT_FALSE(qdtest::exists(mark));
  // A mark whose backup is gone stays, and the restore's error is the result.
  ASSERT_EQ(0u, wyqd_dcrp_join_mark(clusdb));
  // The removal succeeding also shows that the recovery above left the backup file in place. With
  // it gone, the kept mark lets a later start try again.
  ASSERT_TRUE(std::filesystem::remove(inst_ + "/drive/C/WINNT/Cluster/CLUSDB.tmp"));
  EXPECT_NE(0u, wyqd_dcrp_join_recover(clusdb));
  EXPECT_TRUE(qdtest::exists(mark));
  wyqd_dcrp_join_unmark(clusdb);
  EXPECT_FALSE(qdtest::exists(mark));
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
}

TEST_F(DcrpNt, QuorumLogBackup) {
  // The log is moved into itemp below the quorum directory. Files left in itemp from before are
  // deleted, its subdirectories stay, and directories beside the log are not moved. Without a
  // quolog.log nothing is touched and itemp is not made.
  const std::string q = inst_ + "/drive/C/WINNT/Cluster/MSCS";
  struct row {
    const char* what;
    std::wstring path;
    // itemp_files only switches the setup of itemp on; the loop makes old.tmp and sub by fixed
    // names.
    std::vector<std::string> files, itemp_files;
    uint32_t rc;
    std::vector<std::string> moved, kept_in_q;
  };
  // 22 characters of prefix and 120 of q make 142, without the terminator.
  const std::wstring long_dir = L"C:\\WINNT\\Cluster\\MSCS\\" + std::wstring(120, L'q');
  const std::vector<row> rows = {
      {"no log", L"C:\\WINNT\\Cluster\\MSCS", {"a.dat"}, {}, 0, {}, {"a.dat"}},
      {"log", L"C:\\WINNT\\Cluster\\MSCS", {"quolog.log", "a.dat"}, {"old.tmp", "sub/"}, 0,
       {"quolog.log", "a.dat"}, {"dir/"}},
      {"outside", L"\\\\OTHER\\C$\\x", {"quolog.log"}, {}, 5, {}, {"quolog.log"}},
      {"above", L"C:\\..\\..\\x", {"quolog.log"}, {}, 5, {}, {"quolog.log"}},
  };
  for (const row& r : rows) {
    std::string dir = q;
    make_dirs(dir + "/dir");
    for (const auto& f : r.files) ASSERT_TRUE(qdtest::write_file(dir + "/" + f, "x")) << r.what;
    if (!r.itemp_files.empty()) {
      make_dirs(dir + "/itemp/sub");
      ASSERT_TRUE(qdtest::write_file(dir + "/itemp/old.tmp", "old"));
    }
    put_sz(L"Cluster\\Quorum", L"Path", r.path);
    EXPECT_EQ(r.rc, wyqd_dcrp_quolog_backup()) << r.what;
    for (const auto& f : r.moved) {
      EXPECT_TRUE(qdtest::exists(dir + "/itemp/" + f)) << r.what << " " << f;
      EXPECT_FALSE(qdtest::exists(dir + "/" + f)) << r.what << " " << f;
    }
    for (const auto& f : r.kept_in_q) EXPECT_TRUE(qdtest::exists(dir + "/" + f)) << r.what << " " << f;
    if (!r.itemp_files.empty()) {
      EXPECT_FALSE(qdtest::exists(dir + "/itemp/old.tmp")) << r.what;
      EXPECT_TRUE(qdtest::exists(dir + "/itemp/sub")) << r.what;
    }
    if (r.moved.empty() && r.rc == 0) {
      EXPECT_FALSE(qdtest::exists(dir + "/itemp")) << r.what;
    }
    // The rows share one directory, so it is wiped before the next row sets up its files.
    std::filesystem::remove_all(q);
  }
  // A path of 140 characters is read on the second attempt.
  make_dirs(q + "/" + std::string(120, 'q'));
  ASSERT_TRUE(qdtest::write_file(q + "/" + std::string(120, 'q') + "/quolog.log", "x"));
  put_sz(L"Cluster\\Quorum", L"Path", long_dir);
  EXPECT_EQ(0u, wyqd_dcrp_quolog_backup());
  EXPECT_TRUE(qdtest::exists(q + "/" + std::string(120, 'q') + "/itemp/quolog.log"));
}

// With the entry and exit bits on, each replication function traces its
// entry and its exit with the result, also when it fails.
TEST_F(DcrpNt, EntryAndExitLines) {
  const std::string file = inst_ + "/entry.trc";
  const uint32_t saved = trcevents;
  // The two bits are added to those already set, and the old mask is put back before the checks,
  // so that a failed check does not leave tracing on.
  trcevents = saved | 0x3000u;
  wyqd_trace_open(file);
  EXPECT_EQ(2u, wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\Missing", 1));
  uint32_t rc = 1;
  dump(L"Cluster", &rc);
  // The trace is turned away from the file before the file is read.
  wyqd_trace_open("");
  trcevents = saved;
  const std::string text = qdtest::read_file(file);
  for (const char* line :
       {"Entry wyqd_dcrp_delete_subtree_ntreg\n", "Exit wyqd_dcrp_delete_subtree_ntreg rc = 2\n",
        "Entry wyqd_dcrp_stream_out_ntreg\n", "Exit wyqd_dcrp_stream_out_ntreg rc = 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

}  // namespace

// The stamp goes up from its cache; a replaced or restored hive brings its
// own, which the next increment reads first.
TEST_F(DcrpNt, StampIncrementsFromTheCacheUntilAReplacedHiveBringsItsOwn) {
  // Reads the stored value from the registry and not from the stamp object, so the checks see what
  // an increment wrote.
  auto read = [&] {
    HKEY k = nullptr;
    DWORD v = 0, size = 4;
    EXPECT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Cluster\\Tallowmere", 0, KEY_READ, &k));
    EXPECT_EQ(0, RegQueryValueExW(k, L"TimeStamp", nullptr, nullptr, reinterpret_cast<BYTE*>(&v),
                                  &size));
    RegCloseKey(k);
    return v;
  };
  put_dword(L"Cluster\\Tallowmere", L"TimeStamp", 7);
  wyqd_dcrp_timestamp& stamp = wyqd_dcrp_timestamp::timestamp();
  // The stamp object is shared by the whole process, so its cache is set to a known value first.
  stamp.set(7);
  put_dword(L"Cluster\\Tallowmere", L"TimeStamp", 40);  // behind the cache's back
  // 8 is the cached 7 plus 1; reading the registry first would have given 41.
  stamp.inc(1);
  EXPECT_EQ(8u, read());
  put_dword(L"Cluster\\Tallowmere", L"TimeStamp", 40);  // a replaced hive's own stamp
  // Marks the cache as out of date, so the next increment starts from the stored 40 and writes 41.
  wyqd_dcrp_timestamp_stale();
  stamp.inc(1);
  EXPECT_EQ(41u, read());
  // 41 + 4294967295 is 4294967336, which leaves 40 after taking off 2^32.
  stamp.inc(0xFFFFFFFFu);  // modulo 2^32
  EXPECT_EQ(40u, read());
}
