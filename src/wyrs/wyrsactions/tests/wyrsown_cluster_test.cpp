// Group ownership on three nodes of the real daemons (gscluster up 3 DIR
// --wyrs, QD_WYRS_SEED laying on every hive groups G1, G2 (two resources)
// and G3 with PreferredOwners {1}, {2}, {3}, PersistentState 1, and G4
// whose two resources have PossibleOwners {1} and {2}): each group online
// in its autohome node's one-node cluster, every hive recording the owner,
// G4 owned by none; node 1 killed, G1 online on node 2 (the walk from last
// owner 1); resources of G2 failed in node 2's cluster, the group failure
// sent to the cluster machine for one of RestartAction 2, not for one of 0;
// node 3 stopped by daemon control, G3 online on node 2.  Then the
// failback rules across a killed and restarted node, two GETs of one group
// at once, and the release of a group whose resources were left Failed,
// each on a cluster of its own.  Fixed waits are divided by 10.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdtest_exits.h"
#include "wyrs_cluster_client.h"
#include "wyrs_gscluster.h"

namespace {

// The cluster client and the events and states of the group machines.
class ownership_cluster : public wyrs_cluster_client {
 public:
  using wyrs_cluster_client::wyrs_cluster_client;

  // Sends event with data to group g's machine on node n.
  void event(int n, const std::string& g, const std::string& event, const std::string& data) const {
    agent(n, "event " + event + " " + g + " " + data);
  }
  // True once g's machine on node n rests in state (getstate's text).
  bool in_state(int n, const std::string& g, const std::string& state) const {
    return agent(n, "getstate " + g).find("text=" + state + "\n") != std::string::npos;
  }
};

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
    text +=
        std::string("value Tallowmere\\Property\\Resources\\") + r + " PersistentState dword 1\n";
  }
  for (int k = 1; k <= 3; ++k) {
    const std::string g = "G" + std::to_string(k);
    text += "value Tallowmere\\Property\\Groups\\" + g + " PreferredOwners multi " +
            std::to_string(k) + "\n";
    text += "value Tallowmere\\Property\\Groups\\" + g + " PersistentState dword 1\n";
  }
  return text;
}

std::string node_of(const ownership_cluster& c, int n, const std::string& g) {
  return c.value(n, "State\\Groups\\" + g, "Node");
}

TEST(OwnershipCluster, AutohomeOwnersAFailoverAFailedResourceAndAStop) {
  setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
  unsetenv("QD_WYRS_LOCAL_CLOCK");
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
      EXPECT_TRUE(qdtest::wait_until(
          [&] { return node_of(c, n, g) == "REG_SZ    " + std::to_string(k); }, 10000))
          << g << " " << n;
      EXPECT_EQ(c.value(n, "State\\Groups\\" + g, "LastOwner"), "REG_SZ    " + std::to_string(k))
          << g << " " << n;
      EXPECT_EQ(c.value(n, "State\\Groups\\" + g, "OwnershipRoute"), "REG_DWORD    0x1")
          << g << " " << n;
      EXPECT_NE(c.agent(n, "getstate " + g)
                    .find(n == k ? "text=monitor_owned\n" : "text=monitor_owned_other"),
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
    EXPECT_TRUE(qdtest::wait_until([&] { return node_of(c, n, "G1") == "REG_SZ    2"; }, 10000))
        << n;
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
  EXPECT_TRUE(
      qdtest::wait_until([&] { return c.trace(2).find(failed_g2) != std::string::npos; }, 20000));

  // Node 3 stopped by daemon control: G3 offline there, online on node 2;
  // its wyrsd ends by itself with exit code 0 (the kernel's word).
  std::error_code ec;
  const pid_t three =
      wyqd_node_process(std::filesystem::canonical(qdtest::bin("wyrsd"), ec).string(), c.node_dir(3));
  EXPECT_NE(three, 0);
  qdtest::exit_watch exits({three});
  EXPECT_EQ(c.run(3, "qdccmgr", {"stop"}, &out, 90000), 0) << out;
  if (exits.ok())
    EXPECT_EQ(qdtest::exit_watch::text(exits.wait(three, 30000)), "exit 0");
  else
    std::fprintf(stderr, "wyrsd's exit status not read: %s\n", exits.why_not().c_str());
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(2, "G3"); }, 60000))
      << c.trace(2) << c.trace(3);
  EXPECT_FALSE(c.online(3, "G3"));
  // Its own release may end after the others took the group (its group
  // services went at the same stop).
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return c.trace(3).find(
                   "wyrsgout_issue_group_resource_offline_notifications: Group is G3.") !=
               std::string::npos;
      },
      10000))
      << c.trace(3);

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

std::string group_seed(const std::string& g, const std::vector<std::string>& resources, int home,
                       const std::string& extra = "") {
  return wyrs_group_seed(g, resources, home) + extra;
}

// Starts the cluster of dir under seed, the nodes' clocks standing at
// clock ("" : the real one).
void up_with(const ownership_cluster& c, const std::string& seed_lines, const std::string& clock) {
  setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
  const std::string seed = qdwin::instance_dir() + "/groups.seed";
  qdtest::write_file(seed, seed_lines);
  setenv("QD_WYRS_SEED", seed.c_str(), 1);
  if (clock.empty())
    unsetenv("QD_WYRS_LOCAL_CLOCK");
  else
    setenv("QD_WYRS_LOCAL_CLOCK", clock.c_str(), 1);
  std::string out;
  ASSERT_EQ(c.run(0, "gscluster", {"up", "3", c.dir(), "--wyrs"}, &out, 150000), 0) << out;
}

// True once pred holds, polled every 100 ms for ms of real time (each
// poll runs the nodes' commands, which take their own time).
bool within(int ms, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(100000);
  }
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The lines of node n's wyrsd output that dumpdelevents wrote, after it
// asked for them.
std::string delayed_events(const ownership_cluster& c, int n) {
  const std::string file = c.dir() + "/node" + std::to_string(n) + "/trc/wyrsl.trc";
  const size_t before = qdtest::read_file(file).size();
  c.agent(n, "dumpdelevents");
  std::string dump;
  within(10000, [&] {
    const std::string text = qdtest::read_file(file);
    const size_t at = text.find("Delayed events queue:", before);
    if (at == std::string::npos ||
        (text.find("DELAYED EVENT DUMP COMPLETE.", at) == std::string::npos &&
         text.find("NO EVENTS QUEUED.", at) == std::string::npos))
      return false;
    dump = text.substr(at);
    return true;
  });
  return dump;
}

// Three groups preferring node 1 and failed over to node 2 by its death:
// G1 (AutoFailbackType 0) stays there when node 1 comes back, G5
// (AutoFailbackType 1, no window) moves back at once, G6 (window 22 to 6,
// every node's clock at 21:30) is left for a failback that node 1 schedules
// 1800 s ahead, once: node 3's restart later schedules none.
TEST(OwnershipCluster, FailbackByTypeAndWindowAcrossARestartedNode) {
  ownership_cluster c(qdwin::instance_dir() + "/fb");
  up_with(c,
          group_seed("G1", {"R1"}, 1) +
              group_seed("G5", {"R5"}, 1, "value Groups\\G5 AutoFailbackType dword 1\n") +
              group_seed("G6", {"R6"}, 1,
                         "value Groups\\G6 AutoFailbackType dword 1\n"
                         "value Groups\\G6 FailBackWindowStart dword 22\n"
                         "value Groups\\G6 FailBackWindowEnd dword 6\n"),
          "21:30");
  if (HasFatalFailure()) return;
  const std::vector<std::string> groups = {"G1", "G5", "G6"};
  for (const std::string& g : groups)
    ASSERT_TRUE(within(60000, [&] { return c.online(1, g); })) << g << "\n" << c.trace(1);

  std::string out;
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir(), "1", "--node"}, &out), 0) << out;
  for (const std::string& g : groups) {
    ASSERT_TRUE(within(60000, [&] { return c.online(2, g); })) << g << "\n" << c.trace(2);
    EXPECT_TRUE(within(10000, [&] {
      return c.value(2, "State\\Groups\\" + g, "LastOwner") == "REG_SZ    2";
    })) << g;
  }

  // Node 1 back: G5 fails back at once, the others stay.
  ASSERT_EQ(c.run(0, "gscluster", {"restart", c.dir(), "1"}, &out, 120000), 0) << out;
  EXPECT_TRUE(within(60000, [&] { return c.online(1, "G5"); })) << c.trace(2) << c.trace(1);
  EXPECT_NE(c.trace(2).find("Autohome should own - time to move NOW."), std::string::npos);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(within(10000, [&] { return node_of(c, n, "G5") == "REG_SZ    1"; })) << n;
    EXPECT_TRUE(within(
        10000, [&] { return c.value(n, "State\\Groups\\G5", "LastOwner") == "REG_SZ    1"; }))
        << n << " " << c.value(n, "State\\Groups\\G5", "LastOwner");
  }
  EXPECT_FALSE(c.online(2, "G5"));
  // Node 1 has rested in monitor_owned_other for G1 and G6 after its
  // decisions; neither moved.
  for (const std::string g : {"G1", "G6"}) {
    EXPECT_TRUE(within(20000, [&] { return c.in_state(1, g, "monitor_owned_other"); }))
        << g << " " << c.agent(1, "getstate " + g);
    EXPECT_TRUE(c.online(2, g)) << g;
    EXPECT_FALSE(c.online(1, g)) << g;
    EXPECT_TRUE(c.in_state(2, g, "monitor_owned")) << g;
  }
  const std::string delayed = "Autohome should own - Delayed failback in 1800 s.";
  EXPECT_EQ(count_of(c.trace(1), delayed), 1u) << c.trace(1);
  const std::string entry = "Event:     LOCAL_GROUP_MOVE Event Data: \"0 G6 1 delayed_failback\"";
  std::string dump = delayed_events(c, 1);
  EXPECT_EQ(count_of(dump, "Machine:             wyrsclsm"), 1u) << dump;
  EXPECT_EQ(count_of(dump, entry), 1u) << dump;

  // Node 3 killed and back: node 1 looks at G6 again, schedules nothing.
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir(), "3", "--node"}, &out), 0) << out;
  ASSERT_EQ(c.run(0, "gscluster", {"restart", c.dir(), "3"}, &out, 120000), 0) << out;
  for (const std::string& g : groups)
    EXPECT_TRUE(within(60000, [&] { return c.in_state(3, g, "monitor_owned_other"); }))
        << g << " " << c.agent(3, "getstate " + g);
  EXPECT_TRUE(
      within(10000, [&] { return count_of(c.trace(1), "Current owner 2 has state = 0.") > 0; }));
  usleep(1000000);  // node 1's machines take node 3's arrival within it
  EXPECT_EQ(count_of(c.trace(1), delayed), 1u);
  dump = delayed_events(c, 1);
  EXPECT_EQ(count_of(dump, entry), 1u) << dump;
  EXPECT_TRUE(c.online(2, "G6"));

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

// G7 on node 3 moved with a request that names node 1 to nodes 1 and 3
// and node 2 to node 2: both targets propose GET at once, and within
// seconds the group has one owner, every other machine resting beside it.
// Then G2's resources are left Failed in its owner's cluster (RestartAction
// 0, so nothing restarts them): the group fails over, and its release on
// the owner is not held by them.
TEST(OwnershipCluster, TwoGetsAtOnceAndTheReleaseOfFailedResources) {
  ownership_cluster c(qdwin::instance_dir() + "/gets");
  up_with(c,
          group_seed("G7", {"R7"}, 3) + group_seed("G2", {"R2a", "R2b"}, 2,
                                                   "value Resources\\R2a RestartAction dword 0\n"
                                                   "value Resources\\R2b RestartAction dword 0\n"),
          "");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(within(60000, [&] { return c.online(3, "G7"); })) << c.trace(3);
  ASSERT_TRUE(within(60000, [&] { return c.online(2, "G2"); })) << c.trace(2);
  for (int n = 1; n <= 2; ++n)
    ASSERT_TRUE(within(20000, [&] { return c.in_state(n, "G7", "monitor_owned_other"); })) << n;

  const size_t from[3] = {0, c.trace(1).size(), c.trace(2).size()};
  const auto moved = std::chrono::steady_clock::now();
  c.event(1, "G7", "GROUP_MOVE", "1 move7");
  c.event(2, "G7", "GROUP_MOVE", "2 move7");
  c.event(3, "G7", "GROUP_MOVE", "1 move7");
  // Node 3 gives the group up, both targets propose GET.
  EXPECT_TRUE(within(20000,
                     [&] {
                       for (int n = 1; n <= 2; ++n)
                         if (c.trace(n).find("proposing state change: GET G7", from[n]) ==
                             std::string::npos)
                           return false;
                       return true;
                     }))
      << c.trace(1) << c.trace(2);
  // Whichever node ends up with it (the colliding GETs may both be
  // refused, the rules then give it to one node), it is online there alone
  // and every machine rests.
  int owner = 0;
  EXPECT_TRUE(
      within(30000,
             [&] {
               owner = 0;
               int online = 0;
               for (int n = 1; n <= 3; ++n)
                 if (c.online(n, "G7")) ++online, owner = n;
               if (online != 1) return false;
               for (int n = 1; n <= 3; ++n)
                 if (!c.in_state(n, "G7", n == owner ? "monitor_owned" : "monitor_owned_other"))
                   return false;
               return true;
             }))
      << c.trace(1) << c.trace(2);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count();
  std::printf("two GETs at once: one owner (node %d) after %.1f s\n", owner, seconds);
  for (int n = 1; n <= 3 && owner; ++n)
    EXPECT_TRUE(within(10000, [&] {
      return node_of(c, n, "G7") == "REG_SZ    " + std::to_string(owner);
    })) << n;

  // G2's resources Failed on node 2 (RestartAction 0: nothing restarts
  // them): the failed group goes to the cluster machine, which fails it
  // over at once; node 2 releases it with both resources Failed, and it
  // comes online on another node.
  std::string out;
  const auto failed = std::chrono::steady_clock::now();
  for (const char* r : {"R2a", "R2b"}) {
    ASSERT_EQ(c.run(2, "mscsctl", {"fail", r}, &out), 0) << out;
    EXPECT_TRUE(within(20000, [&] {
      return c.trace(2).find(std::string("RestartAction for ") + r + " is 0.") != std::string::npos;
    })) << r;
  }
  int taker = 0;
  EXPECT_TRUE(within(30000, [&] {
    for (int n : {1, 3})
      if (c.online(n, "G2")) taker = n;
    return taker != 0 && c.in_state(2, "G2", "monitor_owned_other");
  })) << c.trace(2);
  std::printf("failed resources to their group online on node %d: %.1f s\n", taker,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count());
  EXPECT_NE(c.trace(2).find("Sending event LOCAL_GROUP_FAILED to wyrsclsm with parms 0 G2."),
            std::string::npos);
  EXPECT_NE(c.trace(2).find("wyrsrgsm_release_ownership: OfflineClusterGroup(G2) returned"),
            std::string::npos);
  EXPECT_EQ(c.trace(2).find("is still not offline"), std::string::npos);
  EXPECT_EQ(c.trace(2).find("still not offline after"), std::string::npos);
  EXPECT_FALSE(c.online(2, "G2"));

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

}  // namespace
