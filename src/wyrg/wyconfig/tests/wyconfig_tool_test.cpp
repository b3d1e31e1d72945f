// The programs wyconfig, wyregistry and wy_nodeid_sync on three harness
// nodes (the registry library's fixture: clussvc running, "MVQD"
// registered), run on node 1 with node 1's wyconfig.txt naming NODE3,
// NODE1, NODE2 and NODE3's cluster holding G1 with R1, _Mervox_a and
// _Mervox_b.  Hives are read by mounting each node's saved file under its
// HKLM\Cluster.
#include <fstream>

#include "wyconfig_expect.h"
#include "wyconfig_fixture.h"
#include "wyrg_nodes.h"

using namespace qdwin;

namespace {

// Runs the built programs as child processes and judges them by exit code, exact standard output,
// error log, service states and the files they leave on the nodes. Each test starts from the hive
// trees taken in SetUp, runs one or more tools, then mounts the saved product files below each
// node's root and reads them through hives. A mount needs the Cluster key free, so clussvc has to
// be stopped first, and each mount is undone before the next tool or service starts.
const char* const kParameters = "SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters";

class WyconfigTool : public WyconfigNodes {
 protected:
  void SetUp() override {
    WyconfigNodes::SetUp();
    if (HasFatalFailure()) return;
    // Taken after the base set-up, so that G1 and its resources are part of NODE3's tree, and
    // before any tool has run; the uninstall test compares against it.
    for (int n = 1; n <= 3; ++n) before_[n] = tree(n, "Cluster");
  }

  // Node n's product file mounted as HKLM\Cluster (nothing mounted there).
  void mount(int n, const char* file) {
    // The same path names a different file on each node, since the load goes through that node's
    // own registry root.
    std::string p = std::string("C:\\WINNT\\Cluster\\MVQD\\") + file;
    // A failed assert leaves only this helper; the calling test goes on with nothing mounted on
    // that node.
    ASSERT_EQ(0, RegLoadKeyA(root(n), "Cluster", p.c_str())) << n << " " << p;
  }
  void unmount(int n) { EXPECT_EQ(0, RegUnLoadKeyA(root(n), "Cluster")) << n; }
  void mount_all(const char* file) {
    for (int n = 1; n <= 3; ++n) mount(n, file);
  }
  void unmount_all() {
    for (int n = 1; n <= 3; ++n) unmount(n);
  }

  // What every run of -install leaves: the services, the numbering, the
  // three files, the Microsoft parts and the product subtree.
  void expect_installed() {
    static const int place[4] = {0, 2, 3, 1};  // NODE3 1, NODE1 2, NODE2 3
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      // The install starts the clusters for the registry build and stops them again, so a stopped
      // service is the right end state.
      EXPECT_EQ(state(n, "clussvc"), SERVICE_STOPPED);
      EXPECT_EQ(start_type(n, "clussvc"), SERVICE_DEMAND_START);
      std::string log = qdtest::read_file(cluster_->log_dir(n) + "/cluster.log");
      // The log gathers a line for each start, so the search runs from the end to find the latest
      // one. The text is then cut at the line end, which makes an extra argument fail the
      // comparison.
      size_t last = log.rfind("started with arguments:");
      ASSERT_NE(last, std::string::npos);
      EXPECT_EQ(log.substr(last, log.find('\n', last) - last), "started with arguments: clussvc -noquorumlogging");
      EXPECT_EQ(sz(n, kParameters, "NodeId"), std::to_string(place[n]));
      for (const char* f : {"Cluster.ORG", "Cluster", "Cluster.ID"})
        EXPECT_TRUE(exists(n, std::string("C:\\WINNT\\Cluster\\MVQD\\") + f)) << f;
      // Must hold before mount_all below, which loads the files under this very key.
      EXPECT_FALSE(mounted(n));
    }
    // Cluster.ID is the hive as saved after the renumbering and before the registry build: new
    // node ids everywhere, but no product subtree yet.
    mount_all("Cluster.ID");
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      const std::wstring id = std::to_wstring(place[n]);
      EXPECT_EQ(hives.keys(n, L"Cluster\\Nodes"), std::vector<std::wstring>{id});
      EXPECT_EQ(hives.sz(n, L"Cluster\\Nodes\\" + id, L"NodeName"), L"NODE" + std::to_wstring(n));
      for (const std::wstring& g : hives.keys(n, L"Cluster\\Groups"))
        if (hives.value(n, L"Cluster\\Groups\\" + g, L"PreferredOwners").type != 0) {
          EXPECT_EQ(hives.multi(n, L"Cluster\\Groups\\" + g, L"PreferredOwners"), std::vector<std::wstring>{id});
        }
      for (const std::wstring& i : hives.keys(n, L"Cluster\\NetworkInterfaces"))
        EXPECT_EQ(hives.sz(n, L"Cluster\\NetworkInterfaces\\" + i, L"Node"), id);
      EXPECT_FALSE(hives.exists(n, L"Cluster\\Tallowmere"));
    }
    unmount_all();
    // The file Cluster is the final state, with the Microsoft product group and the product
    // subtree in it.
    mount_all("Cluster");
    for (int n = 1; n <= 3; ++n) expect_product_group(hives, n, 0);
    expect_subtree(hives);
    const std::wstring wy = hives.id_of(3, L"Groups", L"WYClusterGroup");
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(hives.dw(n, L"Cluster\\Tallowmere\\Property\\Groups\\" + wy, L"PersistentState"), 1) << n;
    unmount_all();
  }

  // Indexed by node number 1 to 3; slot 0 stays unused.
  std::string before_[4];
};

// The clean-up lines follow the order of wyconfig.txt, not the node numbers. The text is compared
// whole, so the blank before each line end counts, and it is the same with and without the clean
// argument.
const char kInstallOutput[] =
    "starting ...wyrg_init_hive \n"
    "starting ...wyut_cleanup_hive(on node NODE3) \n"
    "starting ...wyut_cleanup_hive(on node NODE1) \n"
    "starting ...wyut_cleanup_hive(on node NODE2) \n"
    "starting ...wyut_nodeid_sync_func \n"
    "starting ...wyrg_mscs_start \n"
    "starting ...wyregistry_func \n"
    "starting ...wyrg_mscs_stop \n"
    "Tallowmere Configuration Completed Successfully\n";

// The second run spells its arguments in capitals, where other tests use small letters, so this
// also covers that their case does not matter.
TEST_F(WyconfigTool, InstallBuildsEveryNodeAndAgainWithCleanUp) {
  std::string out;
  ASSERT_EQ(0u, run("wyconfig", {"-install"}, &out)) << out << error_log();
  EXPECT_EQ(out, kInstallOutput);
  expect_installed();
  std::string log = error_log();
  EXPECT_NE(log.find("ErrorCode:0 ErrorMsg: wyconfig execution started .......... File:"), std::string::npos) << log;
  EXPECT_NE(log.find("ErrorCode:0 ErrorMsg: wyconfig execution completed .......... File:"), std::string::npos);
  std::string org[4];
  for (int n = 1; n <= 3; ++n) org[n] = file_tree(n, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG");
  EXPECT_EQ(org[1], before_[1]);  // the hive as MSCS had it

  ASSERT_EQ(0u, run("wyconfig", {"-INSTALL", "CLEAN"}, &out)) << out << error_log();
  EXPECT_EQ(out, kInstallOutput);
  expect_installed();
  // The first run has already renumbered the nodes, so an equal Cluster.ORG shows that the second
  // run did not replace it with a changed hive.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(file_tree(n, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG"), org[n]) << n;
  std::string again = error_log();
  // The earlier log must be an exact prefix of the later one.
  EXPECT_EQ(again.compare(0, log.size(), log), 0);  // appended
  size_t first = again.find(" wyconfig execution started");
  EXPECT_NE(again.find(" wyconfig execution started", first + 1), std::string::npos);
}

TEST_F(WyconfigTool, CleanInstallAndWyregistryWhileTheMicrosoftClustersRun) {
  std::string out;
  ASSERT_EQ(0u, run("wyconfig", {"-install"}, &out)) << out << error_log();
  mount(3, "Cluster");
  // Identifiers are noted while the names still resolve; once the entries are deleted, a search by
  // name could no longer find them.
  const std::wstring old_wy = hives.id_of(3, L"Groups", L"WYClusterGroup");
  std::vector<std::wstring> old_wy_resources = hives.multi(3, L"Cluster\\Groups\\" + old_wy, L"Contains");
  const std::wstring hidden_a = hives.id_of(3, L"Resources", L"_Mervox_a");
  // The running cluster service keeps its live hive under the same key, so the file has to be out
  // of the way before clussvc starts.
  unmount(3);
  ASSERT_FALSE(old_wy.empty());

  // The clean-up under wyconfig runs with clussvc stopped on every node.
  ASSERT_EQ(0u, run("wyrg_start", {"clussvc"}, &out)) << out;
  ASSERT_EQ(0u, run("wyconfig", {"-install", "clean"}, &out)) << out << error_log();
  EXPECT_EQ(out, kInstallOutput);
  mount(3, "Cluster");
  // id_of gives an empty string when no entry has the name, so these checks mean that the entry is
  // gone.
  EXPECT_EQ(hives.id_of(3, L"Groups", L"G1"), L"");
  EXPECT_EQ(hives.id_of(3, L"Resources", L"R1"), L"");
  // The group's hidden resources went with it.
  EXPECT_EQ(hives.id_of(3, L"Resources", L"_Mervox_a"), L"");
  EXPECT_FALSE(hives.exists(3, L"Cluster\\Resources\\" + hidden_a));
  const std::wstring wy = hives.id_of(3, L"Groups", L"WYClusterGroup");
  // The name exists again, but under a new identifier; the resources of the old group must not
  // linger under theirs.
  EXPECT_NE(wy, old_wy);
  for (const std::wstring& r : old_wy_resources) EXPECT_FALSE(hives.exists(3, L"Cluster\\Resources\\" + r));
  unmount(3);

  // wyregistry prints no start step of its own, unlike the install, so the test brings the
  // clusters up first and stops them afterwards to mount the files.
  ASSERT_EQ(0u, run("wyrg_start", {"clussvc"}, &out)) << out;
  ASSERT_EQ(0u, run("wyregistry", {}, &out)) << out << error_log();
  EXPECT_EQ(out, "starting ...wyut_cleanup_hive(on node NODE3) \n"
                 "starting ...wyut_cleanup_hive(on node NODE1) \n"
                 "starting ...wyut_cleanup_hive(on node NODE2) \n"
                 "Tallowmere Registry Creation Completed Successfully\n");
  std::string log = error_log();
  EXPECT_NE(log.find("ErrorMsg: wyregistry execution started .........."), std::string::npos);
  EXPECT_NE(log.find("ErrorMsg: wyregistry execution completed .........."), std::string::npos);
  ASSERT_EQ(0u, run("wyrg_stop", {"clussvc"}, &out)) << out;
  mount_all("Cluster");
  for (int n = 1; n <= 3; ++n) expect_product_group(hives, n, 1);
  // Number 3 belongs to NODE2, the last in the list, and every node's subtree must name it, not
  // just NODE2's own.
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(hives.exists(n, L"Cluster\\Tallowmere\\Property\\Nodes\\3")) << n;
  unmount_all();
}

TEST_F(WyconfigTool, RestoreAndUninstall) {
  std::string out;
  ASSERT_EQ(0u, run("wyconfig", {"-install"}, &out)) << out << error_log();
  ASSERT_EQ(0u, run("wyconfig", {"-restore", "all"}, &out)) << out << error_log();
  EXPECT_EQ(out, "starting ...wyrg_restore_hive \nTallowmere Configuration Completed Successfully\n");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // After the restore the live key and the saved product file must hold the same tree.
    EXPECT_EQ(tree(n, "Cluster"), file_tree(n, "C:\\WINNT\\Cluster\\MVQD\\Cluster"));
    EXPECT_EQ(state(n, "clussvc"), SERVICE_STOPPED);
    EXPECT_EQ(state(n, "MVQD"), SERVICE_STOPPED);
  }
  // Naming one node takes a different step from all, as the printed line shows.
  ASSERT_EQ(0u, run("wyconfig", {"-restore", "NODE2"}, &out)) << out << error_log();
  EXPECT_EQ(out, "starting ...wyrg_restore_hive_on_node \nTallowmere Configuration Completed Successfully\n");

  ASSERT_EQ(0u, run("wyconfig", {"-uninstall", "all"}, &out)) << out << error_log();
  EXPECT_EQ(out, "starting ...wyrg_uninstall \nTallowmere Configuration Completed Successfully\n");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Uninstalling brings back the hive as it was before the first tool ran, and the next check
    // the original ids: NODE3 is 3 again, not 1.
    EXPECT_EQ(file_tree(n, "C:\\WINNT\\Cluster\\CLUSDB"), before_[n]);
    EXPECT_EQ(sz(n, kParameters, "NodeId"), std::to_string(n));
    EXPECT_FALSE(mounted(n));
    EXPECT_FALSE(exists(n, "C:\\WINNT\\Cluster\\MVQD"));
  }
  // Starting clussvc by hand shows that the service still runs on what the uninstall left behind.
  ASSERT_EQ(0, on(1, qdtest::bin("ntsc"), {"start", "clussvc"}));
  EXPECT_TRUE(wait_state(1, "clussvc", SERVICE_RUNNING));
  // With the product directory already removed, a repeated uninstall must report code 2 both as
  // exit code and in the log.
  EXPECT_EQ(2u, run("wyconfig", {"-uninstall", "all"}, &out));
  EXPECT_EQ(out, "starting ...wyrg_uninstall \nTallowmere Configuration  failed\n");
  EXPECT_NE(error_log().find("ErrorCode:2 ErrorMsg:wyrg_uninstall() failed"), std::string::npos) << error_log();
}

TEST_F(WyconfigTool, AFailedInitEndsTheInstallBeforeAnyNodeIsRenumbered) {
  // NODE1's product directory is a file: its hive cannot be prepared.
  ASSERT_TRUE(qdtest::write_file(path(1, "C:\\WINNT\\Cluster\\MVQD"), "not a directory"));
  std::string out;
  EXPECT_EQ(3u, run("wyconfig", {"-install"}, &out)) << out << error_log();
  // Only the first step is printed: the failure stops the run before the clean-up and the
  // renumbering.
  EXPECT_EQ(out, "starting ...wyrg_init_hive \nTallowmere Configuration  failed\n");
  EXPECT_NE(error_log().find("ErrorMsg:wyrg_init_hive() failed"), std::string::npos) << error_log();
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(sz(n, kParameters, "NodeId"), std::to_string(n));
    // The failed run may leave a hive mounted or not; the content is checked only where there is
    // one.
    if (mounted(n)) {
      EXPECT_EQ(hives.keys(n, L"Cluster\\Nodes"), std::vector<std::wstring>{std::to_wstring(n)});
      EXPECT_FALSE(hives.exists(n, L"Cluster\\Tallowmere"));
    }
  }
}

TEST_F(WyconfigTool, NodeIdSyncFailsOnTwoNodeKeysAndKeepsThatNode) {
  std::string out;
  // A second node key in NODE3's CLUSDB (the live hive: its clussvc runs).
  set_sz(3, "Cluster\\Nodes\\9", "NodeName", "NINE");
  // The code is above 255, so the test relies on wyconfig_run handing back all 32 bits.
  EXPECT_EQ(999991u, run("wy_nodeid_sync", {}, &out)) << out << error_log();
  EXPECT_EQ(out, "wy_nodeid_sync Failure\n");
  std::vector<std::wstring> nodes3 = hives.keys(3, L"Cluster\\Nodes");
  std::sort(nodes3.begin(), nodes3.end());
  EXPECT_EQ(nodes3, (std::vector<std::wstring>{L"3", L"9"}));
  EXPECT_EQ(sz(3, kParameters, "NodeId"), "3");
  EXPECT_EQ(hives.keys(1, L"Cluster\\Nodes"), std::vector<std::wstring>{L"2"});
  EXPECT_EQ(hives.keys(2, L"Cluster\\Nodes"), std::vector<std::wstring>{L"3"});
  EXPECT_EQ(sz(1, kParameters, "NodeId"), "2");
  std::string log = error_log();
  EXPECT_NE(log.find("ErrorCode:999991 ErrorMsg:more than one node, not supported"), std::string::npos) << log;
  EXPECT_NE(log.find("ErrorCode:999991 ErrorMsg:wyut_nodeid_sync() failed."), std::string::npos) << log;

  // Without it (taken out of the hive that each run prepares again).
  HKEY r = root(3);
  // Loaded under a key of its own, so the edit goes into the saved file and not into whatever is
  // mounted as Cluster.
  ASSERT_EQ(0, RegLoadKeyA(r, "WYCHECK", "C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG"));
  HKEY nodes = nullptr;
  ASSERT_EQ(0, RegOpenKeyExA(r, "WYCHECK\\Nodes", 0, KEY_ALL_ACCESS, &nodes));
  EXPECT_EQ(0, RegDeleteKeyA(nodes, "9"));
  // An open handle into the hive would make the unload below fail.
  RegCloseKey(nodes);
  ASSERT_EQ(0, RegUnLoadKeyA(r, "WYCHECK"));
  EXPECT_EQ(0u, run("wy_nodeid_sync", {}, &out)) << out << error_log();
  EXPECT_EQ(out, "wy_nodeid_sync Success\n");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(exists(n, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID")) << n;
    EXPECT_FALSE(mounted(n)) << n;
  }
  // With the extra key gone, NODE3 gets its place in the list at last.
  EXPECT_EQ(sz(3, kParameters, "NodeId"), "1");
}

}  // namespace
