// The cluster requests on three nodes of the real daemons (gscluster up 3
// DIR --wyrs, QD_WYRS_SEED laying on every hive the groups G1 (R1,
// PossibleOwners {1,2}), G2 (R2a, R2b) and G3 (R3) with PreferredOwners
// {1}, {2}, {3}): an administrator's calls through clusapi_shell, answered
// by the cluster machine of the node where they arrive once every node has
// done its part.  Fixed waits are divided by 10 (by 2 where a fault must
// land inside one; whole in one test).
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdwin/node.h"
#include "wyrs_cluster_client.h"

namespace {

// The shared client and the calls of an administrator through
// clusapi_shell.
class request_cluster : public wyrs_cluster_client {
 public:
  using wyrs_cluster_client::wyrs_cluster_client;

  // One call of clusapi_shell on node n: the last call's "NAME: result=R
  // error=E", without the code's text.
  std::string call(int n, const std::string& line, int timeout_ms = 60000) const {
    std::string out;
    run(n, "clusapi_shell", {"open", line}, &out, timeout_ms);
    const size_t at = out.rfind("result=");
    if (at == std::string::npos) return "(no result) " + out;
    const size_t start = out.rfind('\n', at) + 1;
    const std::string last = out.substr(start, out.find('\n', at) - start);
    return last.substr(0, last.find(" ("));
  }

  bool offline(int n, const std::string& g) const {
    return group_line(n, g).find(" offline") != std::string::npos;
  }
  bool resource_is(int n, const std::string& r, const std::string& state) const {
    return group_line(n, r, "resource").find(" " + state) != std::string::npos;
  }
  bool resting(int n, const std::string& g) const {
    return agent(n, "getstate " + g).find("text=monitor_") != std::string::npos;
  }
  bool traced(int n, const std::string& text, int ms = 10000) const {
    return qdtest::wait_until([&] { return trace(n).find(text) != std::string::npos; }, ms);
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string seed_text() {
  std::string text =
      "resource R1 R1\n"
      "resource R2a R2a\n"
      "resource R2b R2b\n"
      "resource R3 R3\n"
      "group G1 G1 R1\n"
      "group G2 G2 R2a,R2b\n"
      "group G3 G3 R3\n"
      "key Tallowmere\\List\\GroupNodes\n"
      "key Tallowmere\\List\\GroupResources\n"
      "value Tallowmere\\Property\\Resources\\R1 PossibleOwners multi 1|2\n"
      "value Groups\\G2 FailoverThreshold dword 1\n";
  for (const char* r : {"R1", "R2a", "R2b", "R3"}) {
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

// Starts the three nodes (fixed waits divided by divisor), each group
// online on its autohome node and resting in a monitor state everywhere.
void start(request_cluster& c, const char* name, const char* divisor = "10") {
  setenv("QD_WYRS_TIME_DIVISOR", divisor, 1);
  const std::string seed = qdwin::instance_dir() + "/" + name + ".seed";
  qdtest::write_file(seed, seed_text());
  setenv("QD_WYRS_SEED", seed.c_str(), 1);
  std::string out;
  ASSERT_EQ(c.run(0, "gscluster", {"up", "3", c.dir(), "--wyrs"}, &out, 150000), 0) << out;
  for (int k = 1; k <= 3; ++k) {
    const std::string g = "G" + std::to_string(k);
    ASSERT_TRUE(qdtest::wait_until([&] { return c.online(k, g); }, 60000)) << g << "\n"
                                                                           << c.trace(k);
    for (int n = 1; n <= 3; ++n)
      ASSERT_TRUE(qdtest::wait_until([&] { return c.resting(n, g); }, 20000)) << g << " " << n;
  }
}

const char kOk[] = "result=0 error=0";

// A move refused while a resource of the group is pending, while an online
// goes on; a move to a node that is no possible owner; a move that answers
// once the target owns the group; an explicit owner that stays when the
// group's autohome node comes back.
TEST(RequestCluster, MovesAnsweredOnceTheTargetOwnsTheGroupAndAnExplicitOwnerStays) {
  request_cluster c(qdwin::instance_dir() + "/req-move");
  ASSERT_NO_FATAL_FAILURE(start(c, "move"));
  std::string out;

  // R1 online-pending for 3 s in node 1's cluster: a move is refused 5023,
  // the online goes on.
  ASSERT_EQ(c.run(1, "mscsctl", {"delay", "Time Service", "3000"}, &out), 0) << out;
  c.call(1, "offline G1");
  ASSERT_TRUE(qdtest::wait_until([&] { return c.offline(1, "G1") && c.resting(1, "G1"); }, 20000))
      << c.group_line(1, "G1");
  std::string online;
  std::thread bring([&] { online = c.call(1, "online G1"); });
  EXPECT_TRUE(qdtest::wait_until([&] { return c.resource_is(1, "R1", "online-pending"); }, 5000));
  EXPECT_EQ(c.call(1, "move G1 NODE2"), "MoveClusterGroup: result=5023 error=5023");
  bring.join();
  EXPECT_EQ(online.find("result=5023"), std::string::npos) << online;
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(1, "G1"); }, 10000))
      << c.group_line(1, "G1");
  ASSERT_EQ(c.run(1, "mscsctl", {"delay", "Time Service", "0"}, &out), 0) << out;
  ASSERT_TRUE(qdtest::wait_until([&] { return c.resting(1, "G1"); }, 10000));

  // Node 3 is no possible owner of R1.
  EXPECT_EQ(c.call(1, "online G1 NODE3"), "OnlineClusterGroup: result=5042 error=5042");

  // The move answers once node 2 owns G1, recorded on every hive.
  EXPECT_EQ(c.call(1, "move G1 NODE2"), std::string("MoveClusterGroup: ") + kOk);
  EXPECT_TRUE(c.online(2, "G1")) << c.group_line(2, "G1");
  EXPECT_FALSE(c.online(1, "G1"));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return c.value(n, "State\\Groups\\G1", "Node") == "REG_SZ    2"; }, 5000))
        << n;
    EXPECT_EQ(c.value(n, "State\\Groups\\G1", "OwnershipRoute"), "REG_DWORD    0x2") << n;
  }

  // G3 moved from its autohome node 3, which is then killed and restarted:
  // G3 stays with its explicit owner.  (Node 3, not node 1: a restarted
  // first name server does not rejoin yet.)
  EXPECT_EQ(c.call(1, "move G3 NODE2"), std::string("MoveClusterGroup: ") + kOk);
  ASSERT_TRUE(c.online(2, "G3"));
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir(), "3", "--node"}, &out), 0) << out;
  const size_t mark = c.trace(2).size();
  ASSERT_EQ(c.run(0, "gscluster", {"restart", c.dir(), "3"}, &out, 90000), 0) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return c.resting(3, "G3"); }, 30000))
      << c.agent(3, "getstate G3");
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return c.trace(2).find("Explicit owner - no change.", mark) != std::string::npos; },
      20000));
  EXPECT_TRUE(c.online(2, "G3"));
  EXPECT_FALSE(c.online(3, "G3"));
  EXPECT_EQ(c.value(3, "State\\Groups\\G3", "Node"), "REG_SZ    2");

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

// Pause and resume of a node, a group control under the group's lock, a
// new group, the mended answers and a provider message for a machine it
// is not for.
TEST(RequestCluster, PauseResumeLockCreateAndTheMendedAnswers) {
  request_cluster c(qdwin::instance_dir() + "/req-pause");
  ASSERT_NO_FATAL_FAILURE(start(c, "pause"));
  std::string out;

  // Pause: every hive records node 2 paused; a move to it is refused.
  EXPECT_EQ(c.call(1, "pause NODE2"), std::string("PauseClusterNode: ") + kOk);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(c.value(n, "Property\\Nodes\\2", "Paused"), "REG_DWORD    0x1") << n;
    EXPECT_EQ(c.value(n, "State\\Nodes\\2", "State"), "REG_DWORD    0x2") << n;
  }
  EXPECT_EQ(c.call(1, "move G3 NODE2"), "MoveClusterGroup: result=70 error=70");
  // Resume: Paused gone, State 0; node 2 alone resumes itself in MSCS.
  EXPECT_EQ(c.call(1, "resume NODE2"), std::string("ResumeClusterNode: ") + kOk);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(c.value(n, "Property\\Nodes\\2", "Paused"), "") << n;
    EXPECT_EQ(c.value(n, "State\\Nodes\\2", "State"), "REG_DWORD    0x0") << n;
  }
  EXPECT_TRUE(c.traced(2, "Resuming this node (2) in MSCS"));
  EXPECT_EQ(c.trace(1).find("Resuming this node"), std::string::npos);
  EXPECT_EQ(c.trace(3).find("Resuming this node"), std::string::npos);
  EXPECT_EQ(c.call(1, "resume NODE1"), "ResumeClusterNode: result=5058 error=5058");

  // A group control holds G1's lock on every node and frees it after.
  EXPECT_EQ(c.call(1, "control group G1 FailoverThreshold 5"),
            std::string("ClusterGroupControl: ") + kOk);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(c.traced(n, "Entry G1 is unlocked")) << n;
  }
  // A new group: every node loads its machine; the call returns once it rests.
  const size_t mark = c.trace(1).size();
  EXPECT_EQ(c.call(1, "group create G5"), std::string("CreateClusterGroup: ") + kOk);
  const std::string t = c.trace(1);
  const std::string said = "Creating state machine ";
  const size_t at = t.find(said, mark);
  ASSERT_NE(at, std::string::npos);
  const std::string g5 =
      t.substr(at + said.size(), t.find(' ', at + said.size()) - at - said.size());
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(qdtest::wait_until([&] { return c.resting(n, g5); }, n == 1 ? 100 : 10000))
        << n << " " << g5 << " " << c.agent(n, "getstate " + g5);
  }
  // Mended: an unlock of an unknown command is answered 1, not left waiting.
  EXPECT_NE(c.agent(1, "deferredevent LOCAL_GROUP_UNLOCK wyrsclsm 17235973 0 G1 ")
                .find("rc=1 errno=1 text=Unsupported function"),
            std::string::npos);

  // A pause of a dead node: 5050; a move to it: 70.
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir(), "2", "--node"}, &out), 0) << out;
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return c.value(1, "State\\Nodes\\2", "State") == "REG_DWORD    0x1"; }, 10000));
  EXPECT_EQ(c.call(1, "pause NODE2"), "PauseClusterNode: result=5050 error=5050");
  EXPECT_EQ(c.call(1, "move G1 NODE2"), "MoveClusterGroup: result=70 error=70");

  // Mended: a member's provider message "SHUTDOWN cf_sm" reaches no machine.
  ASSERT_EQ(c.run(3, "wyrssm_test_provider", {"9", "WYRSGS_GROUP", "SHUTDOWN cf_sm", "--message"},
                  &out, 60000),
            0)
      << out;
  for (int n : {1, 3}) {
    EXPECT_TRUE(c.traced(n, "Warning - unexpected event SHUTDOWN for group cf_sm!")) << n;
    EXPECT_NE(c.agent(n, "getstate cf_sm").find("text=running"), std::string::npos) << n;
  }

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

// A resource of G2 (RestartAction 2, FailoverThreshold 1) failed on node
// 2: G2 online on the next node with its failure counted; failed again
// there within the period: it stays, and a reset is scheduled for the
// cluster machine.  Then a node's failure during the owner's 5000 ms wait.
TEST(RequestCluster, AFailedResourceFailsOverOnceAndANodeKilledDuringTheOwnersWait) {
  request_cluster c(qdwin::instance_dir() + "/req-fail");
  // The owner's wait after its online work is 2.5 s: node 2's death is
  // seen by node 3 before it ends.
  ASSERT_NO_FATAL_FAILURE(start(c, "fail", "2"));
  std::string out;
  ASSERT_EQ(c.run(2, "mscsctl", {"fail", "R2a"}, &out), 0) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(3, "G2"); }, 30000))
      << c.trace(2) << c.trace(3);
  EXPECT_FALSE(c.online(2, "G2"));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return c.value(n, "State\\Groups\\G2", "Node") == "REG_SZ    3"; }, 10000))
        << n;
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return c.value(n, "State\\Groups\\G2", "OwnershipRoute") == "REG_DWORD    0x1"; },
        10000))
        << n << " " << c.value(n, "State\\Groups\\G2", "OwnershipRoute");
    const std::string fails = c.value(n, "State\\Groups\\G2", "FailCount");
    EXPECT_TRUE(fails == "REG_DWORD    0x1" || fails == "REG_SZ    1") << n << " " << fails;
  }
  ASSERT_TRUE(qdtest::wait_until([&] { return c.resting(3, "G2"); }, 10000));

  // Within the period the threshold holds it on node 3.
  ASSERT_EQ(c.run(3, "mscsctl", {"fail", "R2a"}, &out), 0) << out;
  EXPECT_TRUE(c.traced(3, "LOCAL_GROUP_RESET", 20000)) << c.trace(3);
  usleep(2000000);  // what a failover would do comes within it
  EXPECT_FALSE(c.online(2, "G2"));
  EXPECT_FALSE(c.online(1, "G2"));
  EXPECT_EQ(c.value(1, "State\\Groups\\G2", "Node"), "REG_SZ    3");
  EXPECT_NE(c.agent(3, "dumpdelevents").find("Delayed events dumped."), std::string::npos);
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        const std::string dump = qdtest::read_file(c.dir() + "/node3/trc/wyrsl.trc");
        const size_t at = dump.rfind("Delayed events queue:");
        return at != std::string::npos &&
               count(dump.substr(at), "Event:    LOCAL_GROUP_RESET") == 1 &&
               dump.find("wyrsclsm", at) != std::string::npos;
      },
      5000))
      << qdtest::read_file(c.dir() + "/node3/trc/wyrsl.trc");

  // An online from node 3 while node 1 owns G1: node 2 killed during node
  // 1's wait after its online work fails the request once, 5023; node 1's
  // RC after the wait is only traced on node 3.
  c.call(1, "offline G1");
  ASSERT_TRUE(qdtest::wait_until([&] { return c.offline(1, "G1") && c.resting(1, "G1"); }, 20000));
  const size_t before = c.trace(1).size();
  std::string online;
  std::thread bring([&] { online = c.call(3, "online G1"); });
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return c.trace(1).find("Executing action \"wyrsrgsm_bring_online", before) !=
               std::string::npos;
      },
      10000));
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir(), "2", "--node"}, &out), 0) << out;
  const auto killed = std::chrono::steady_clock::now();
  bring.join();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(online, "OnlineClusterGroup: result=5023 error=5023")
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered - killed).count()
      << " ms after the kill";
  EXPECT_TRUE(c.traced(3, "RC instance"));
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(1, "G1"); }, 10000));
  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

// At the real fixed waits: an offline and an online of a group are
// answered after their 5000 ms wait (the cluster API's connection waits
// long enough, not reset 10054), a move at once.
TEST(RequestCluster, RequestsThroughTheWholeFixedWaitAreAnswered) {
  request_cluster c(qdwin::instance_dir() + "/req-wait");
  ASSERT_NO_FATAL_FAILURE(start(c, "wait", "1"));
  std::string out;
  for (const char* line : {"offline G1", "online G1"}) {
    const auto begun = std::chrono::steady_clock::now();
    const std::string reply = c.call(1, line);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
    EXPECT_NE(reply.find(kOk), std::string::npos) << line << ": " << reply;
    EXPECT_GE(ms, 5000) << line;
  }
  EXPECT_EQ(c.call(1, "move G1 NODE2"), std::string("MoveClusterGroup: ") + kOk);
  EXPECT_TRUE(qdtest::wait_until([&] { return c.online(2, "G1"); }, 20000));
  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

}  // namespace
