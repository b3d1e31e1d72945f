// The registry tools on three harness nodes, run on node 1 as a user runs
// them: wyrg_init, wyrg_start, wyrg_stop, wydg_save_hive_remote and, through
// wyrg_call, the save, restore and uninstall procedures.
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "wyrg_nodes.h"

namespace {

constexpr unsigned long kStopped = qdwin::SERVICE_STOPPED, kRunning = qdwin::SERVICE_RUNNING;
const char kClusdb[] = "C:\\WINNT\\Cluster\\CLUSDB";
const char kOrg[] = "C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG";

class WyrgCluster : public WyrgNodes {};

// wyrg_init twice: the first run (MSCS running) keeps the hive as MSCS left
// it, the second (MSCS stopped) mounts a fresh copy of it.
TEST_F(WyrgCluster, InitPreparesEveryNodeAndAgainMountsAFreshCopy) {
  up();
  std::vector<std::string> before(4);
  for (int n = 1; n <= 3; ++n) {
    before[n] = tree(n, "Cluster");
    ASSERT_NE(before[n], "");
    ASSERT_TRUE(exists(n, "C:\\WINNT\\Cluster\\MSCS\\quolog.log")) << n;
  }
  std::string out;
  EXPECT_EQ(tool("wyrg_init", {}, &out), 0) << out;
  EXPECT_EQ(out, "wyrg_init Successful!\n");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(state(n, "clussvc"), kStopped);
    EXPECT_EQ(start_type(n, "clussvc"), 3u);
    EXPECT_EQ(file_tree(n, kOrg), before[n]);
    EXPECT_TRUE(exists(n, "C:\\WINNT\\Cluster\\MSCS\\backup\\quolog.log"));
    EXPECT_FALSE(exists(n, "C:\\WINNT\\Cluster\\MSCS\\quolog.log"));
    EXPECT_TRUE(mounted(n));
  }
  // Again, MSCS stopped: Cluster.ORG stays, the former CLUSDB goes to the
  // backup directory, the mounted hive is a fresh copy of Cluster.ORG.
  set_sz(2, "Cluster", "Changed", "yes");
  EXPECT_EQ(tool("wyrg_init", {}, &out), 0) << out;
  EXPECT_EQ(out, "wyrg_init Successful!\n");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file_tree(n, kOrg), before[n]);
    EXPECT_TRUE(exists(n, "C:\\WINNT\\Cluster\\backup\\CLUSDB"));
    EXPECT_TRUE(mounted(n));
    EXPECT_EQ(tree(n, "Cluster"), before[n]);
  }
}

const char kParams[] = "SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters";
const char kStubParams[] = "SYSTEM\\CurrentControlSet\\Services\\MVQD\\Parameters";

std::string usage(const std::string& p) {
  return "Usage: " + p + " <service> [optionally a specific node name]\n\t Example 1) " + p +
         " clussvc\n\t Example 2) " + p + " clussvc node1\n\t Example 3) " + p + " MVQD\n\t Example 4) " + p +
         " MVQD node1\n\t Other NT services are not supported!\n";
}

// wyrg_start and wyrg_stop on every node and on one; a node whose manager
// does not answer; the usages; the product's service and its time-out.
TEST_F(WyrgCluster, StartAndStopOnEveryNodeAndOnOne) {
  up(3, 10);  // polls of 100 ms: the hanging start and stop would take 10 s unscaled
  ASSERT_EQ(tool("wyrg_init", {}), 0);
  std::string out;
  EXPECT_EQ(tool("wyrg_start", {"CLUSSVC"}, &out), 0) << out;
  EXPECT_EQ(out, "wyrg_start Successful!\n");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(state(n, "clussvc"), kRunning) << n;
    EXPECT_NE(cluster_->log(n, "cluster.log").find("started with arguments: clussvc -noquorumlogging"),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(tool("wyrg_stop", {"clussvc", "NODE2"}, &out), 0) << out;
  EXPECT_EQ(out, "wyrg_stop Successful!\n");
  EXPECT_EQ(state(1, "clussvc"), kRunning);
  EXPECT_EQ(state(2, "clussvc"), kStopped);
  EXPECT_EQ(state(3, "clussvc"), kRunning);

  // Usages: another service, too many words.
  EXPECT_EQ(tool("wyrg_stop", {"spooler"}, &out), -1);
  EXPECT_EQ(out, usage("wyrg_stop"));
  EXPECT_EQ(tool("wyrg_start", {"clussvc", "a", "b"}, &out), -1);
  EXPECT_EQ(out, usage("wyrg_start"));

  // The product's service on one node; then hanging at start elsewhere: the
  // all-node start gives up after its time-out (five polls).
  EXPECT_EQ(tool("wyrg_start", {"MVQD", "NODE2"}, &out), 0) << out;
  EXPECT_EQ(state(2, "MVQD"), kRunning);
  EXPECT_EQ(state(1, "MVQD"), kStopped);
  set_sz(1, kStubParams, "Unused", "");  // the key exists for the stub's settings
  for (int n : {1, 3}) {
    qdwin::HKEY k = nullptr;
    ASSERT_EQ(qdwin::RegCreateKeyExA(root(n), kStubParams, 0, nullptr, 0, qdwin::KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    const qdwin::DWORD one = 1;
    ASSERT_EQ(qdwin::RegSetValueExA(k, "HangOnStart", 0, qdwin::REG_DWORD, reinterpret_cast<const qdwin::BYTE*>(&one), 4), 0);
    qdwin::RegCloseKey(k);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call({"start", "MVQD", "5", "0"}, &out), 1053) << out;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 5 * 1000 / divisor_);
  EXPECT_EQ(state(1, "MVQD"), qdwin::SERVICE_START_PENDING);
  EXPECT_EQ(state(2, "MVQD"), kRunning);
  // A stop while it still starts waits for the start to settle: it never
  // does, so the stop fails rather than report a service that runs on.
  EXPECT_EQ(call({"stop", "MVQD", "5", "0", "NODE1"}, &out), 1053) << out;
  EXPECT_EQ(state(1, "MVQD"), qdwin::SERVICE_START_PENDING);

  // Node 3's manager gone: its start fails with 1722, the others start.
  cluster_->kill_ntsvcd(3);
  EXPECT_EQ(tool("wyrg_start", {"clussvc"}, &out), 1722) << out;
  EXPECT_EQ(out, "wyrg_start failed rc = 6ba(1722)\n");
  EXPECT_EQ(state(1, "clussvc"), kRunning);
  EXPECT_EQ(state(2, "clussvc"), kRunning);
}

// wydg_save_hive_remote: a running node's hive saved and saved again, an
// unknown node, a node without a mounted hive, the usage.
TEST_F(WyrgCluster, SaveHiveRemote) {
  up();
  const char kInfo[] = "C:\\WINNT\\Cluster\\MVQD\\Cluster.Info";
  std::string out;
  EXPECT_EQ(tool("wydg_save_hive_remote", {"NODE2"}, &out), 0) << out;
  EXPECT_EQ(out, "Save hive for NODE2 Successful!\n");
  EXPECT_EQ(file_tree(2, kInfo), tree(2, "Cluster"));
  EXPECT_FALSE(exists(1, kInfo));
  set_sz(2, "Cluster", "Later", "1");
  EXPECT_EQ(tool("wydg_save_hive_remote", {"NODE2"}, &out), 0) << out;
  const std::string again = file_tree(2, kInfo);
  EXPECT_EQ(again, tree(2, "Cluster"));
  EXPECT_NE(again.find("Later"), std::string::npos);

  EXPECT_EQ(tool("wydg_save_hive_remote", {"NODE9"}, &out), 0x20650001);
  EXPECT_EQ(out, "Save hive Failed rc = 20650001(543490049)\n");
  ASSERT_EQ(tool("wyrg_stop", {"clussvc", "NODE2"}), 0);
  EXPECT_EQ(tool("wydg_save_hive_remote", {"NODE2"}, &out), 2);
  EXPECT_EQ(out, "Save hive Failed rc = 2(2)\n");
  EXPECT_EQ(tool("wydg_save_hive_remote", {}, &out), -1);
  EXPECT_EQ(out, "Usage: wydg_save_hive_remote [specific node name]\n\t Example) wydg_save_hive_remote HostName\n");
}

// Uninstall after an initialisation hands every node back to MSCS; a second
// run fails at its first load.
TEST_F(WyrgCluster, UninstallHandsEveryNodeBack) {
  up();
  std::vector<std::string> before(4);
  for (int n = 1; n <= 3; ++n) before[n] = tree(n, "Cluster");
  ASSERT_EQ(tool("wyrg_init", {}), 0);
  for (int n = 1; n <= 3; ++n) set_sz(n, kParams, "NodeId", "9");
  std::string out;
  EXPECT_EQ(call({"uninstall"}, &out), 0) << out;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file_tree(n, kClusdb), before[n]);
    EXPECT_EQ(sz(n, kParams, "NodeId"), std::to_string(n));
    EXPECT_FALSE(mounted(n));
    EXPECT_FALSE(exists(n, "C:\\WINNT\\Cluster\\MVQD"));
    EXPECT_TRUE(exists(n, "C:\\WINNT\\Cluster\\MSCS\\backup\\quolog.log"));
    EXPECT_TRUE(exists(n, "C:\\WINNT\\Cluster\\backup\\CLUSDB"));
    EXPECT_EQ(state(n, "clussvc"), kStopped);
  }
  EXPECT_EQ(call({"uninstall"}, &out), 2) << out;
}

// A node lacking Cluster.ORG: the uninstall fails before any file moves.
TEST_F(WyrgCluster, UninstallWithoutAKeptHiveMovesNothing) {
  up();
  const std::string before = tree(1, "Cluster");
  ASSERT_EQ(tool("wyrg_init", {}), 0);
  ASSERT_EQ(unlink(path(2, kOrg).c_str()), 0);
  std::string out;
  const long rc = call({"uninstall"}, &out);
  EXPECT_TRUE(rc == 2 || rc == 3) << out;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(exists(n, kClusdb));
    EXPECT_FALSE(exists(n, "C:\\WINNT\\Cluster\\backup\\CLUSDB"));
    EXPECT_EQ(mounted(n), n == 1);
  }
  EXPECT_EQ(tree(1, "Cluster"), before);  // node 1's Cluster.ORG
}

// A node identifier that cannot be reset (the kept hive of node 2 lists two
// nodes): every node is still handed back, and the reset's code is the
// result.
TEST_F(WyrgCluster, UninstallReportsAFailedResetAndRestoresEveryNode) {
  up();
  set_sz(2, "Cluster\\Nodes\\7", "NodeName", "GHOST");
  std::vector<std::string> before(4);
  for (int n = 1; n <= 3; ++n) before[n] = tree(n, "Cluster");
  ASSERT_EQ(tool("wyrg_init", {}), 0);
  for (int n = 1; n <= 3; ++n) set_sz(n, kParams, "NodeId", "9");
  std::string out;
  EXPECT_EQ(call({"uninstall"}, &out), 999991) << out;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file_tree(n, kClusdb), before[n]);
    EXPECT_EQ(sz(n, kParams, "NodeId"), n == 2 ? "9" : std::to_string(n));
    EXPECT_FALSE(exists(n, "C:\\WINNT\\Cluster\\MVQD"));
    EXPECT_FALSE(mounted(n));
  }
}

// Restore makes the product's saved hive every node's CLUSDB; an unknown
// node stops nothing.
TEST_F(WyrgCluster, RestoreMountsTheSavedHive) {
  up();
  ASSERT_EQ(tool("wyrg_init", {}), 0);
  std::string out;
  ASSERT_EQ(call({"save", "Cluster", "1"}, &out), 0) << out;
  set_sz(2, "Cluster", "Added", "x");
  ASSERT_EQ(tool("wyrg_start", {"MVQD", "NODE3"}), 0);
  EXPECT_EQ(call({"restore"}, &out), 0) << out;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::string t = tree(n, "Cluster");
    EXPECT_EQ(t, file_tree(n, "C:\\WINNT\\Cluster\\MVQD\\Cluster"));
    EXPECT_EQ(t.find("Added"), std::string::npos);
    EXPECT_EQ(state(n, "MVQD"), kStopped);
    EXPECT_EQ(state(n, "clussvc"), kStopped);
  }
  ASSERT_EQ(tool("wyrg_start", {"clussvc", "NODE1"}), 0);
  EXPECT_NE(call({"restore", "NODE9"}, &out), 0) << out;
  EXPECT_EQ(state(1, "clussvc"), kRunning);
}

// A stop that never completes on node 3: its failure is the result, and
// nothing is saved or moved there; nodes 1 and 2 are prepared.
TEST_F(WyrgCluster, InitKeepsANodeWhoseStopFails) {
  up(3, 100);  // 360 polls of 10 ms
  ASSERT_EQ(tool("wyrg_stop", {"clussvc", "NODE3"}), 0);
  std::ofstream(cluster_->node_dir(3) + "/clussvc.test") << "stop_never_completes\n";
  ASSERT_EQ(tool("wyrg_start", {"clussvc", "NODE3"}), 0);
  std::string out;
  EXPECT_EQ(tool("wyrg_init", {}, &out), 1053) << out;
  EXPECT_EQ(out, "wyrg_init failed rc = 41d(1053)\n");
  EXPECT_FALSE(exists(3, kOrg));
  EXPECT_TRUE(exists(3, "C:\\WINNT\\Cluster\\MSCS\\quolog.log"));
  EXPECT_FALSE(exists(3, "C:\\WINNT\\Cluster\\MSCS\\backup"));
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(exists(n, kOrg));
    EXPECT_TRUE(exists(n, "C:\\WINNT\\Cluster\\MSCS\\backup\\quolog.log"));
    EXPECT_TRUE(mounted(n));
  }
}

// The one-node procedures: node 3 restored from its saved hive and node 2
// uninstalled, the other nodes as they were; "." is node 1 itself.
TEST_F(WyrgCluster, RestoreAndUninstallOfOneNode) {
  up();
  const std::string before2 = tree(2, "Cluster");
  ASSERT_EQ(tool("wyrg_init", {}), 0);
  std::string out;
  ASSERT_EQ(call({"save", "Cluster", "1"}, &out), 0) << out;
  set_sz(3, "Cluster", "Added", "x");
  set_sz(1, "Cluster", "Kept", "y");
  ASSERT_EQ(tool("wyrg_start", {"MVQD", "NODE3"}), 0);
  EXPECT_EQ(call({"restore", "NODE3"}, &out), 0) << out;
  EXPECT_EQ(state(3, "MVQD"), kStopped);
  EXPECT_EQ(tree(3, "Cluster").find("Added"), std::string::npos);
  EXPECT_EQ(tree(3, "Cluster"), file_tree(3, "C:\\WINNT\\Cluster\\MVQD\\Cluster"));
  EXPECT_NE(tree(1, "Cluster").find("Kept"), std::string::npos);  // node 1 untouched

  set_sz(2, kParams, "NodeId", "9");
  EXPECT_EQ(call({"uninstall", "NODE2"}, &out), 0) << out;
  EXPECT_EQ(file_tree(2, kClusdb), before2);
  EXPECT_EQ(sz(2, kParams, "NodeId"), "2");
  EXPECT_FALSE(mounted(2));
  EXPECT_FALSE(exists(2, "C:\\WINNT\\Cluster\\MVQD"));
  for (int n : {1, 3}) {
    EXPECT_TRUE(exists(n, kOrg)) << n;
    EXPECT_TRUE(mounted(n)) << n;
  }
  const long again = call({"uninstall", "NODE2"}, &out);  // its Cluster.ORG is gone with MVQD
  EXPECT_TRUE(again == 2 || again == 3) << out;
  EXPECT_EQ(call({"restore", "."}, &out), 0) << out;
  EXPECT_EQ(tree(1, "Cluster").find("Kept"), std::string::npos);
}

}  // namespace
