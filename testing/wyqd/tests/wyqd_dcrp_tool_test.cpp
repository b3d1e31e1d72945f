// The replication functions through dcrp_tool on three harness Windows
// nodes (registry, service manager, each its one-node MSCS with clussvc
// running the hive), their hives laid by the hive seeder: a replaced
// registry and its fix-ups, refused streams and the restored backup, the
// hive files, the quorum log set-aside, the time stamp, the persistent
// state and recovery status resets, the cluster API's copy and delete,
// and the stream's edge cases.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 3;

class DcrpTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gsd_cluster::options o;
    o.nodes = kNodes;
    o.start_daemons = false;
    o.wait_ready = false;
    o.nt_nodes = o.service_manager = o.mscs = true;
    cluster_ = new gsd_cluster::cluster(o);
    up_ = cluster_->up();
    if (!up_) error_ = cluster_->error();
    // Each node's hive mounted by this node's tools, as the daemon holds
    // it while clussvc is down (a restore needs the mount's owner).
    for (int n = 1; up_ && n <= kNodes; ++n) {
      Sh(n, qdtest::bin("ntsc") + " stop clussvc");
      qdtest::wait_until([&] { return !C().clussvc_serves(n); }, 10000);
      // clussvc unmounts as it stops, after its stop is reported.
      std::string mounted;
      up_ = qdtest::wait_until([&] { return (mounted = Tool(n, "mount")) == "rc 0 (0x00000000)\n"; }, 10000);
      if (!up_) error_ = "node " + std::to_string(n) + ": mount: " + mounted;
    }
  }
  static void TearDownTestSuite() {
    if (cluster_) cluster_->down();
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(up_) << error_; }
  void TearDown() override {
    if (HasFailure()) cluster_->dump_logs(std::cerr, 4096);
  }

  static gsd_cluster::cluster& C() { return *cluster_; }
  // A shell command on node n (dcrp_tool as "T", the seeder as "S",
  // the node's directory as "$D"); its standard output and error.
  static std::string Sh(int n, const std::string& command) {
    static int calls = 0;
    const std::string out = C().log_dir(n) + "/sh." + std::to_string(++calls) + ".out";
    const std::string script = "T=" + qdtest::test_bin("dcrp_tool") + "; S=" + qdtest::test_bin("wyqd_hive_seed") +
                               "; D=" + C().node_dir(n) + "; " + command;
    pid_t p = C().start_client(n, "/bin/sh", {"-c", script}, out);
    EXPECT_GE(qdtest::wait_child(p, 30000), 0) << command;
    return qdtest::read_file(out);
  }
  static std::string Tool(int n, const std::string& args) { return Sh(n, "$T " + args + " 2>/dev/null"); }
  // The seeder on node n with description text.
  static std::string Seed(int n, const std::string& text) {
    const std::string file = C().node_dir(n) + "/seed.txt";
    EXPECT_TRUE(qdtest::write_file(file, text));
    return Sh(n, "$S $D/seed.txt && echo seeded");
  }
  // The stream of HKLM\path on node n (records only).
  static std::string Dump(int n, const std::string& path) {
    return Sh(n, "$T dump '" + path + "' 2>/dev/null");
  }
  static std::string File(int n, const std::string& relative) {
    return C().node_dir(n) + "/" + relative;
  }

  static gsd_cluster::cluster* cluster_;
  static bool up_;
  static std::string error_;
};

gsd_cluster::cluster* DcrpTool::cluster_ = nullptr;
bool DcrpTool::up_ = false;
std::string DcrpTool::error_;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Equal texts, or where they first differ.
::testing::AssertionResult Same(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at < 80 ? 0 : at - 80;
  return ::testing::AssertionFailure() << "differ at " << at << ":\n  " << a.substr(from, 200) << "\n  "
                                       << b.substr(from, 200);
}

TEST_F(DcrpTool, SmallHiveDumpsAsNineRecords) {
  ASSERT_EQ("seeded\n", Seed(1, "value Ex ClusterName sz alpha\nvalue Ex Flags dword 5\n"
                                "value Ex\\Nodes\\1 NodeName sz n1\n"
                                "value Ex\\Nodes\\1 bin binary 0aff\nvalue Ex\\Nodes\\1 all dword 0xFFFFFFFF\n"));
  EXPECT_EQ(
      "0  \"Cluster\\Ex\"  \r\n2  \"ClusterName\"  \"alpha\"  \r\n2  \"Flags\"  5  \r\n"
      "1  \"Nodes\"  \r\n1  \"1\"  \r\n2  \"NodeName\"  \"n1\"  \r\n2  \"bin\"  #0aff \r\n2  \"all\"  -1  \r\n"
      "3  \r\n3  \r\n4  \r\n",
      Dump(1, "Cluster\\Ex"));
  EXPECT_TRUE(has(Sh(1, "$T dump Cluster\\\\Ex 2>&1 >/dev/null"), "rc 0 (0x00000000)"));
}


// Node 2's dump replacing node 3's registry: every type comes back with
// its bytes; this node's own keys and values are fixed up; the time stamp
// raised after the replacement counts from the one received.
TEST_F(DcrpTool, ReplacedRegistryKeepsTypesAndThisNodesOwnKeys) {
  const std::string big(10000, 'b');  // 5000 bytes of 0xbb
  ASSERT_EQ("seeded\n", Seed(2, "cluster alpha\nstamp 9\n"
                                "node 1 NODE1 product\nnode 2 NODE2 product\nnode 3 NODE3 product\n"
                                "network net-a 10.0.0.0 product\nnetwork mnet 10.0.0.0 mscs\n"
                                "network net-b 10.9.0.0 product\n"
                                "interface if-1 1 net-a 10.0.0.1 product\ninterface if-2 2 net-a 10.0.0.2 product\n"
                                "interface if-3 3 net-a 10.0.0.3 product\ninterface if-3b 3 net-b 10.9.0.3 product\n"
                                "value T multi multi -\nvalue T - sz default\nvalue T big binary " + big + "\n"
                                "value T sz sz %SystemRoot%\\x\nvalue T ex expand plain\n"
                                "value T d dword 0xFFFFFFFF\nvalue T wide sz a\xF0\x9F\x98\x80z\n"
                                "value T\\deep\\er list multi one|two\n"));
  ASSERT_EQ("seeded\n", Seed(3, "cluster beta\nstamp 5\nnode 3 NODE3 product\nvalue Stray s dword 1\n"));
  const std::string stream = Dump(2, "Cluster");
  ASSERT_TRUE(has(stream, "\"TimeStamp\"  9  ")) << stream.substr(0, 400);
  ASSERT_TRUE(qdtest::write_file(File(3, "stream.txt"), stream));
  // One process: the stamp cached (5), the replacement (9), inc 1 (10).
  EXPECT_EQ("stamp 5\nrc 0 (0x00000000)\nstamp 10\n",
            Tool(3, "stamp get + replace + stamp inc 1 < $D/stream.txt"));
  EXPECT_TRUE(Same(Dump(2, "Cluster\\T"), Dump(3, "Cluster\\T")));
  EXPECT_TRUE(has(Dump(3, "Cluster\\T"), "\"sz\"  ")) ;
  EXPECT_TRUE(has(Dump(3, "Cluster\\Tallowmere"), "\"TimeStamp\"  10  "));
  EXPECT_FALSE(has(Dump(3, "Cluster"), "Stray"));
  // Only this node in MSCS's node list, from its product key.
  EXPECT_EQ("0  \"Cluster\\Nodes\"  \r\n1  \"3\"  \r\n2  \"NodeName\"  \"NODE3\"  \r\n2  \"NodeId\"  \"3\"  \r\n"
            "3  \r\n4  \r\n",
            Dump(3, "Cluster\\Nodes"));
  // Its own cluster name and address in the received resources.
  const std::string cluster = Dump(3, "Cluster");
  EXPECT_TRUE(has(cluster, "2  \"ClusterName\"  \"beta\"  \r\n1  ")) << cluster.substr(0, 200);
  const std::string resources = Dump(3, "Cluster\\Resources");
  EXPECT_TRUE(has(resources, "\"Address\"  \"127.0.0.3\"")) << resources;
  EXPECT_FALSE(has(resources, "127.0.0.2")) << resources;
  EXPECT_TRUE(has(resources, "\"Name\"  \"beta\"")) << resources;
  EXPECT_FALSE(has(resources, "alpha")) << resources;
  // Its interfaces only, each naming the MSCS network of its address
  // (unchanged without one).
  const std::string interfaces = Dump(3, "Cluster\\NetworkInterfaces");
  EXPECT_EQ(
      "0  \"Cluster\\NetworkInterfaces\"  \r\n"
      "1  \"if-3\"  \r\n2  \"Name\"  \"interface if-3\"  \r\n2  \"Node\"  \"3\"  \r\n2  \"Network\"  \"mnet\"  \r\n"
      "2  \"Address\"  \"10.0.0.3\"  \r\n3  \r\n"
      "1  \"if-3b\"  \r\n2  \"Name\"  \"interface if-3b\"  \r\n2  \"Node\"  \"3\"  \r\n2  \"Network\"  \"net-b\"  \r\n"
      "2  \"Address\"  \"10.9.0.3\"  \r\n3  \r\n4  \r\n",
      interfaces);
  // Node 2's networks and groups arrive as they were.
  EXPECT_TRUE(Same(Dump(2, "Cluster\\Networks"), Dump(3, "Cluster\\Networks")));
  EXPECT_TRUE(Same(Dump(2, "Cluster\\Groups"), Dump(3, "Cluster\\Groups")));
}

// Refused streams fail with their texts and codes, write nothing outside
// Cluster, and the saved hive comes back whole.
TEST_F(DcrpTool, RefusedStreamsFailAndRestoreGivesTheHiveBack) {
  ASSERT_EQ("seeded\n", Seed(1, "node 1 NODE1 product\nvalue Keep k sz kept\n"));
  const std::string before = Dump(1, "Cluster");
  ASSERT_TRUE(has(before, "kept"));
  ASSERT_EQ("rc 0 (0x00000000)\n", Tool(1, "save"));
  const struct {
    const char* stream;
    const char* expected;
  } rows[] = {
      {"2  \"v\"  1  ", "assertion failed: value.as_int() == WYQD_DCRP_ROOT"},
      {"0  \"Cluster\"  1  \"k\"  4  ", "assertion failed: depth == 0"},
      {"0  \"Cluster\"  7  ", "exc_should_not_execute"},
      {"0  \"Cluster\"  3  ", "rc "},  // end of subkeys at the top
      {"0  \"Cluster\"  1  \"k\"  2  \"v\"  1  ", "rc 543555584 (0x20660000)"},
      {"0  \"SYSTEM\\x\"  2  \"v\"  1  4  ", "rc 536870912 (0x20000000)"},
      {"0  \"Cluster\"  1  \"a\\b\"  3  4  ", "rc 536870912 (0x20000000)"},
      {"0  \"Cluster\"  1  \"\"  3  4  ", "rc 536870912 (0x20000000)"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(qdtest::write_file(File(1, "bad.txt"), row.stream));
    const std::string out = Sh(1, "$T replace < $D/bad.txt 2>&1");
    EXPECT_TRUE(has(out, row.expected)) << row.stream << "\n" << out;
    EXPECT_FALSE(has(out, "rc 0 ")) << row.stream << "\n" << out;
    EXPECT_TRUE(has(Sh(1, "$T dump 'SYSTEM\\x' 2>&1 >/dev/null"), "rc 2 ")) << row.stream;
    EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "restore"));
    EXPECT_TRUE(Same(before, Dump(1, "Cluster"))) << row.stream;
  }
  // Two trees in one stream: both are read.
  ASSERT_TRUE(qdtest::write_file(File(1, "two.txt"), "0  \"Cluster\"  1  \"First\"  3  4  \r\n" + before));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "replace < $D/two.txt"));
  EXPECT_TRUE(has(Dump(1, "Cluster"), "\"First\""));
  EXPECT_TRUE(has(Dump(1, "Cluster"), "kept"));
}

// Writer limits: types outside 1-4 and 7, names of 99/100/120 characters,
// an empty key.
TEST_F(DcrpTool, WriterLimits) {
  const std::string n99(99, 'n'), n100(100, 'n'), n120(120, 'n');
  ASSERT_EQ("seeded\n", Seed(1, "key Empty\nvalue N99 " + n99 + " dword 1\nvalue N100 " + n100 +
                                    " dword 1\nvalue N120 " + n120 + " dword 1\n"
                                    "value T0 t type0 00\nvalue T8 t type8 00\n"));
  EXPECT_EQ("0  \"Cluster\\Empty\"  \r\n4  \r\n", Dump(1, "Cluster\\Empty"));
  EXPECT_TRUE(has(Dump(1, "Cluster\\N99"), "\"" + n99 + "\"  1  "));
  EXPECT_TRUE(has(Sh(1, "$T dump Cluster\\\\N99 2>&1 >/dev/null"), "rc 0 "));
  EXPECT_TRUE(has(Sh(1, "$T dump Cluster\\\\N100 2>&1 >/dev/null"), "rc 234 "));
  EXPECT_TRUE(has(Sh(1, "$T dump Cluster\\\\N120 2>&1 >/dev/null"), "rc 234 "));
  // The records before the refused value are out already; no end record.
  for (const char* key : {"Cluster\\\\T0", "Cluster\\\\T8"}) {
    const std::string out = Tool(1, std::string("dump ") + key);
    EXPECT_TRUE(has(out, "exception: exc_not_implemented\n")) << out;
    EXPECT_FALSE(has(out, "4  \r\n")) << out;
  }
}

// The hive files: save over an old backup, into a missing directory; a
// restore without a backup; a mount while mounted and while another
// process holds a key.
TEST_F(DcrpTool, SaveRestoreAndMount) {
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "save"));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "save"));
  EXPECT_TRUE(qdtest::exists(File(1, "drive/C/WINNT/Cluster/CLUSDB.tmp")));
  EXPECT_EQ("rc 3 (0x00000003)\n", Tool(1, "save 'C:\\Missing\\CLUSDB'"));
  const std::string before = Dump(1, "Cluster");
  EXPECT_NE("rc 0 (0x00000000)\n", Tool(1, "restore 'C:\\WINNT\\Cluster\\NONE'"));
  EXPECT_TRUE(Same(before, Dump(1, "Cluster")));
  // A mounted hive is mounted again.
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "mount"));
  EXPECT_TRUE(Same(before, Dump(1, "Cluster")));
  const std::string held = C().log_dir(1) + "/hold.out";
  pid_t holder = C().start_client(1, qdtest::test_bin("dcrp_tool"), {"hold", "Cluster\\Nodes", "20000"}, held);
  ASSERT_TRUE(qdtest::wait_until([&] { return has(qdtest::read_file(held), "held"); }, 10000));
  const std::string refused = Tool(1, "mount");
  EXPECT_NE("rc 0 (0x00000000)\n", refused);
  EXPECT_EQ(refused, Tool(1, "unmount"));
  EXPECT_TRUE(Same(before, Dump(1, "Cluster")));
  kill(holder, SIGKILL);
  qdtest::wait_child(holder, 10000);
}

// The time stamp: inc wraps, peek without TimeStamp asserts, an unmount
// after the instance read and wrote it.
TEST_F(DcrpTool, TimeStamp) {
  ASSERT_EQ("seeded\n", Seed(1, "stamp 0xFFFFFFFF\n"));
  EXPECT_EQ("stamp 0\nstamp 0\n", Tool(1, "stamp inc 1 + stamp peek"));
  EXPECT_EQ("stamp 0\n", Tool(1, "stamp peek").substr(0, 8));
  ASSERT_EQ("seeded\n", Seed(1, "stamp 41\n"));
  EXPECT_EQ("stamp 42\nrc 0 (0x00000000)\nrc 0 (0x00000000)\n", Tool(1, "stamp inc 1 + unmount + mount"));
  ASSERT_EQ("seeded\n", Seed(1, "value Tallowmere Other dword 1\n"));
  Sh(1, "$T deltree Cluster\\\\Tallowmere; true");
  EXPECT_EQ("exception: assertion failed: rc1 == ERROR_SUCCESS && hKey\n", Tool(1, "stamp peek"));
  ASSERT_EQ("seeded\n", Seed(1, "delete Tallowmere\\State\n"));
  Sh(1, qdtest::bin("ntreg") + " delete 'HKLM\\Cluster\\Tallowmere' /v TimeStamp /f");
  EXPECT_EQ("exception: assertion failed: rc2 == ERROR_SUCCESS\n", Tool(1, "stamp peek"));
}

// The persistent-state reset: product groups and resources found in
// MSCS's keys by name, a "Contains" over 1200 bytes read again, a product
// group without an MSCS namesake ends the reset with the open's error.
TEST_F(DcrpTool, PersistentStateOfTheProductsGroupsAndResources) {
  std::string fillers;
  for (int i = 0; i < 10; ++i) fillers += "f-" + std::string(34, static_cast<char>('0' + i)) + ",";
  ASSERT_EQ("seeded\n", Seed(1, "group g-1 Alpha r-1,r-2 product\ngroup mg-1 Alpha mscs\n"
                                "group g-2 Beta " + fillers + "r-3 product\ngroup g-2 Beta mscs\n"
                                "resource r-1 Res1 product\nresource mr-1 Res1 mscs\nresource r-2 Res2\n"
                                "resource r-3 Res3 product\nresource mr-3 Res3 mscs\n"));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "persist"));
  for (const char* key : {"Groups\\mg-1", "Groups\\g-2", "Resources\\mr-1", "Resources\\r-2", "Resources\\mr-3"})
    EXPECT_TRUE(has(Dump(1, std::string("Cluster\\") + key), "2  \"PersistentState\"  0  ")) << key;
  // MSCS's own group is no product group.
  const std::string groups = Dump(1, "Cluster\\Groups");
  EXPECT_TRUE(has(groups, "\"Cluster Group\"  \r\n2  \"Contains\"")) << groups.substr(0, 300);
  EXPECT_TRUE(has(groups, "2  \"PersistentState\"  1  ")) << groups.substr(0, 300);
  ASSERT_EQ("seeded\n", Seed(1, "group g-0 Gamma product\n"));
  EXPECT_EQ("rc 2 (0x00000002)\n", Tool(1, "persist"));
}

// The quorum log set-aside through the tool: a table of quorum paths.
TEST_F(DcrpTool, QuorumLogSetAside) {
  const std::string q = File(1, "drive/C/WINNT/Cluster/MSCS");
  const std::string deep(140 - 22, 'q');  // "C:\WINNT\Cluster\MSCS\" + deep: 140 characters
  const struct {
    const char* what;
    std::string path, dir;  // the Windows path; its directory below q
    bool log;
    const char* rc;
  } rows[] = {
      {"no log", "C:\\WINNT\\Cluster\\MSCS", "", false, "rc 0 "},
      {"log", "C:\\WINNT\\Cluster\\MSCS", "", true, "rc 0 "},
      {"140 characters", "C:\\WINNT\\Cluster\\MSCS\\" + deep, "/" + deep, true, "rc 0 "},
      {"outside", "C:\\..\\..\\x", "", true, "rc 5 "},
  };
  for (const auto& row : rows) {
    const std::string dir = q + row.dir;
    Sh(1, "mkdir -p '" + dir + "/sub' '" + dir + "/itemp/old'");
    ASSERT_TRUE(qdtest::write_file(dir + "/a.dat", "a")) << row.what;
    ASSERT_TRUE(qdtest::write_file(dir + "/itemp/old.tmp", "old"));
    if (row.log) {
      ASSERT_TRUE(qdtest::write_file(dir + "/quolog.log", "log"));
    }
    ASSERT_EQ("seeded\n", Seed(1, "value Quorum Path sz " + row.path + "\n")) << row.what;
    const std::string out = Sh(1, "$T quolog 2>&1");
    EXPECT_TRUE(has(out, row.rc)) << row.what << "\n" << out;
    const bool moved = row.log && std::string(row.rc) == "rc 0 ";
    EXPECT_EQ(moved, qdtest::exists(dir + "/itemp/a.dat")) << row.what;
    EXPECT_EQ(moved, qdtest::exists(dir + "/itemp/quolog.log")) << row.what;
    EXPECT_EQ(!moved, qdtest::exists(dir + "/a.dat")) << row.what;
    EXPECT_EQ(!moved, qdtest::exists(dir + "/itemp/old.tmp")) << row.what;
    EXPECT_TRUE(qdtest::exists(dir + "/sub")) << row.what;
    if (moved) {
      EXPECT_TRUE(has(out, "delete ")) << row.what << "\n" << out;
    }
    Sh(1, "rm -rf '" + q + "'");
  }
}

// Subtree deletes of the node registry: mode 2 on Cluster keeps its
// values, mode 1 deletes the subtree and is refused the hive's root, a
// missing subtree gives 2.
TEST_F(DcrpTool, SubtreeDeleteModes) {
  ASSERT_EQ("seeded\n", Seed(1, "value A\\B\\C x dword 1\n"));
  EXPECT_EQ("rc 2 (0x00000002)\n", Tool(1, "deltree Cluster\\\\Missing"));
  EXPECT_EQ("rc 2 (0x00000002)\n", Tool(1, "deltree Cluster\\\\Missing 2"));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "deltree Cluster\\\\A 1"));
  EXPECT_FALSE(has(Dump(1, "Cluster"), "\"A\""));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "deltree Cluster 2"));
  EXPECT_EQ("0  \"Cluster\"  \r\n2  \"ClusterName\"  \"CLUSTER1\"  \r\n4  \r\n", Dump(1, "Cluster"));
  // Mode 1 on Cluster, a mounted hive's root: the key itself is refused
  // and stays with its values.
  ASSERT_EQ("seeded\n", Seed(1, "value A\\B x dword 1\n"));
  EXPECT_EQ("rc 5 (0x00000005)\n", Tool(1, "deltree Cluster 1"));
  EXPECT_EQ("0  \"Cluster\"  \r\n2  \"ClusterName\"  \"CLUSTER1\"  \r\n4  \r\n", Dump(1, "Cluster"));
}

// Through the cluster API on the running clussvc: the recovery status,
// the hive helpers' copy and the subtree delete.
TEST_F(DcrpTool, ThroughTheClusterApi) {
  ASSERT_EQ("seeded\n", Seed(1, "group g-1 A product\ngroup g-2 B product\nresource r-1 R1 product\n"
                                "resource r-2 R2 product\nresource r-3 R3 product\nnode 1 NODE1 product\n"
                                "network n-1 10.0.0.0 product\ninterface i-1 1 n-1 10.0.0.1 product\n"
                                "value Tallowmere\\State\\Groups\\g-1 State dword 4\n"
                                "value Src " + std::string(120, 'v') + " binary " + std::string(10000, 'c') + "\n"
                                "value Src\\Deep\\Er x sz deep\n"));
  EXPECT_TRUE(has(Sh(1, qdtest::bin("ntsc") + " start clussvc"), "clussvc"));
  ASSERT_TRUE(qdtest::wait_until([&] { return C().clussvc_serves(1); }, 20000));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "status-init Tallowmere\\\\State"));
  const struct {
    const char* key;
    const char* values;
  } rows[] = {
      {"Groups\\g-1", "2  \"State\"  1  \r\n2  \"Node\"  \"-1\"  \r\n2  \"Recache\"  1  \r\n"},
      {"Groups\\g-2", "2  \"State\"  1  \r\n2  \"Node\"  \"-1\"  \r\n2  \"Recache\"  1  \r\n"},
      {"Resources\\r-3", "2  \"State\"  3  \r\n2  \"Node\"  \"-1\"  \r\n2  \"Group\"  \"\"  \r\n"},
      {"Nodes\\1", "2  \"State\"  1  \r\n2  \"SubClusterName\"  \"CLUSTER1\"  \r\n"},
      {"Networks\\n-1", "2  \"State\"  3  \r\n"},
      {"NetworkInterfaces\\i-1", "2  \"State\"  0  \r\n"},
  };
  for (const auto& row : rows) {
    const std::string got = Dump(1, std::string("Cluster\\Tallowmere\\State\\") + row.key);
    EXPECT_TRUE(has(got, row.values)) << row.key << "\n" << got;
  }
  ASSERT_EQ("seeded\n", Seed(1, "delete Tallowmere\\State\\Networks\n"));
  EXPECT_EQ("rc 2 (0x00000002)\n", Tool(1, "status-init Tallowmere\\\\State"));
  // A 5000-byte value under a 120-character name, at every depth.
  ASSERT_EQ("seeded\n", Seed(1, "key Dst\n"));
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "copy -c Src Dst"));
  EXPECT_TRUE(Same(Dump(1, "Cluster\\Src").substr(16), Dump(1, "Cluster\\Dst").substr(16)));
  // A three-level delete; a missing subtree gives 2.
  EXPECT_EQ("rc 0 (0x00000000)\n", Tool(1, "deltree -c Src"));
  EXPECT_FALSE(has(Dump(1, "Cluster"), "\"Src\""));
  EXPECT_EQ("rc 2 (0x00000002)\n", Tool(1, "deltree -c Src"));
}

}  // namespace
