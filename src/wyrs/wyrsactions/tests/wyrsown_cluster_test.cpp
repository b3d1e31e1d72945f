// Group ownership on three nodes of the real daemons (gscluster up 3 DIR
// --wyrs, QD_WYRS_SEED laying on every hive groups G1, G2 (two resources)
// and G3 with PreferredOwners {1}, {2}, {3}, PersistentState 1, and G4
// whose two resources have PossibleOwners {1} and {2}): each group online
// in its autohome node's one-node cluster, every hive recording the owner,
// G4 owned by none; node 1 killed, G1 online on node 2 (the walk from last
// owner 1); resources of G2 failed in node 2's cluster, the group failure
// sent to the cluster machine for one of RestartAction 2, not for one of 0;
// node 3 stopped by daemon control, G3 online on node 2.  Fixed waits are
// divided by 10.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "wyrs_cluster_client.h"

namespace {

using ownership_cluster = wyrs_cluster_client;

const char kSeed[] =
    "resource R1 R1\n"
    "resource R2a R2a\n"
    "resource R2b R2b\n"
    "resource R3 R3\n"
    "resource R4a R4a\n"
    "resource R4b R4b\n"
    "group G1 G1 R1\n"
    "group G2 G2 R2a,R2b\n"
    "group G3 G3 R3\n"
    "group G4 G4 R4a,R4b\n"
    "value Tallowmere\\Property\\Resources\\R4a PossibleOwners multi 1\n"
    "value Tallowmere\\Property\\Resources\\R4b PossibleOwners multi 2\n"
    "value Resources\\R2b RestartAction dword 0\n";

std::string seed_text() {
  std::string text = kSeed;
  for (const char* r : {"R1", "R2a", "R2b", "R3", "R4a", "R4b"}) {
    text += std::string("value Resources\\") + r + " Type sz Time Service\n";
    text += std::string("value Tallowmere\\Property\\Resources\\") + r + " PersistentState dword 1\n";
  }
  for (int k = 1; k <= 3; ++k) {
    const std::string g = "G" + std::to_string(k);
    text += "value Tallowmere\\Property\\Groups\\" + g + " PreferredOwners multi " + std::to_string(k) + "\n";
    text += "value Tallowmere\\Property\\Groups\\" + g + " PersistentState dword 1\n";
  }
  return text;
}

std::string node_of(const ownership_cluster& c, int n, const std::string& g) {
  return c.value(n, "State\\Groups\\" + g, "Node");
}

TEST(OwnershipCluster, AutohomeOwnersAFailoverAFailedResourceAndAStop) {
  setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
  const std::string seed = qdwin::instance_dir() + "/groups.seed";
  qdtest::write_file(seed, seed_text());
  setenv("QD_WYRS_SEED", seed.c_str(), 1);
  ownership_cluster c(qdwin::instance_dir() + "/own");
  std::string out;
  ASSERT_EQ(c.run(0, "gscluster", {"up", "3", c.dir(), "--wyrs"}, &out, 150000), 0) << out;

  // Each group online in its autohome node's cluster, recorded on every
  // hive; every group machine in one monitor state.
  for (int k = 1; k <= 3; ++k) {
    const std::string g = "G" + std::to_string(k);
    EXPECT_TRUE(qdtest::wait_until([&] { return c.online(k, g); }, 60000))
        << g << ": " << c.group_line(k, g) << "\n"
        << c.trace(k);
    for (int n = 1; n <= 3; ++n) {
      EXPECT_TRUE(qdtest::wait_until([&] { return node_of(c, n, g) == "REG_SZ    " + std::to_string(k); }, 10000))
          << g << " " << n;
      EXPECT_EQ(c.value(n, "State\\Groups\\" + g, "LastOwner"), "REG_SZ    " + std::to_string(k)) << g << " " << n;
      EXPECT_EQ(c.value(n, "State\\Groups\\" + g, "OwnershipRoute"), "REG_DWORD    0x1") << g << " " << n;
      EXPECT_NE(c.agent(n, "getstate " + g).find(n == k ? "text=monitor_owned\n" : "text=monitor_owned_other"),
                std::string::npos)
          << g << " " << n << " " << c.agent(n, "getstate " + g);
      if (n != k) {
        EXPECT_FALSE(c.online(n, g)) << g << " " << n;
      }
    }
  }

  // G4's resources have no possible owner in common: no node gets it, the
  // first of its synced nodes waits in monitor_unowned_lnn.
  int lnn = 0;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(c.trace(n).find("Resources for G4 are mutually exclusive"), std::string::npos) << n;
    const std::string state = c.agent(n, "getstate G4");
    if (state.find("text=monitor_unowned_lnn") != std::string::npos) {
      ++lnn;
    } else {
      EXPECT_NE(state.find("text=monitor_unowned\n"), std::string::npos) << n << " " << state;
    }
    EXPECT_FALSE(c.online(n, "G4")) << n;
    EXPECT_EQ(c.trace(n).find("proposing state change: GET G4"), std::string::npos) << n;
  }
  EXPECT_EQ(lnn, 1);

  // Node 1 killed: G1 online on node 2 (the walk from last owner 1),
  // recorded on nodes 2 and 3, its failover count untouched.
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir(), "1", "--node"}, &out), 0) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(2, "G1"); }, 60000)) << c.trace(2);
  for (int n = 2; n <= 3; ++n) {
    EXPECT_TRUE(qdtest::wait_until([&] { return node_of(c, n, "G1") == "REG_SZ    2"; }, 10000)) << n;
    EXPECT_EQ(c.value(n, "State\\Groups\\G1", "FailCount"), "") << n;
    // Written by node 2 through its cluster registry connection, whose
    // requests break at node 1's death and go again on a new connection.
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return c.value(n, "State\\Groups\\G1", "LastOwner") == "REG_SZ    2"; }, 10000))
        << n << " " << c.value(n, "State\\Groups\\G1", "LastOwner");
  }
  EXPECT_FALSE(c.online(3, "G1"));

  // Resources of G2 failed in node 2's cluster: R2b (RestartAction 0)
  // sends nothing, the group partly online; R2a (RestartAction absent, 2)
  // has the cluster machine hear the group failed.
  const std::string failed_g2 = "Sending event LOCAL_GROUP_FAILED to wyrsclsm with parms 0 G2.";
  ASSERT_EQ(c.run(2, "mscsctl", {"fail", "R2b"}, &out), 0) << out;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return c.trace(2).find("RestartAction for R2b is 0.") != std::string::npos; }, 20000));
  usleep(1000000);  // what the failure would send comes within it
  EXPECT_EQ(c.trace(2).find(failed_g2), std::string::npos);
  ASSERT_EQ(c.run(2, "mscsctl", {"fail", "R2a"}, &out), 0) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return c.trace(2).find(failed_g2) != std::string::npos; }, 20000));

  // Node 3 stopped by daemon control: G3 offline there, online on node 2.
  EXPECT_EQ(c.run(3, "qdccmgr", {"stop"}, &out, 90000), 0) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(2, "G3"); }, 60000)) << c.trace(2) << c.trace(3);
  EXPECT_FALSE(c.online(3, "G3"));
  // Its own release may end after the others took the group (its group
  // services went at the same stop).
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return c.trace(3).find("wyrsgout_issue_group_resource_offline_notifications: Group is G3.") !=
               std::string::npos;
      },
      10000))
      << c.trace(3);

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

}  // namespace
