// The registry tools on three harness nodes, run on node 1 as a user runs
// them: wyrg_init, wyrg_start, wyrg_stop, wydg_save_hive_remote and, through
// wyrg_call, the save, restore and uninstall procedures.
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
  up(3, 1);  // unscaled: the stops poll once a second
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

}  // namespace
