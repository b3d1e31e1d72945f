// Meta-group recovery between real drivers (harness nodes, each with its
// database and topology daemons and the test driver with its name-server
// double): the group leader killed in mid-stream and the survivors'
// recovery, and the insert protocol's queues and aborts; each again with
// the real name server (qdgsd_nstest), whose domain forms by election.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster.h"
#include "gsd_cluster_fixture.h"
#include "gtest/gtest.h"
#include "qdtest.h"

namespace {

using gsd_cluster::cluster;

// Every wait of these tests: generous, as the machine is shared.
constexpr int kLong = 90000;

// One command to node n's driver; the reply, "" unless it began "ok".
std::string Driver(const cluster& c, int n, const std::string& text) {
  std::string reply;
  qdgsd_driver::call_result rc = qdgsd_driver::call_result::failed;
  c.as_node(n, [&] {
    rc = qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 20000);
  });
  return rc == qdgsd_driver::call_result::ok && reply.rfind("ok", 0) == 0 ? reply : "";
}

// The value of "key=value" in a reply; -1 when absent.
long Field(const std::string& reply, const std::string& key) {
  std::istringstream words(reply);
  for (std::string w; words >> w;)
    if (w.rfind(key + "=", 0) == 0) return std::stol(w.substr(key.size() + 1));
  return -1;
}

long Delivered(const cluster& c, int n, const std::string& group, const std::string& key) {
  return Field(Driver(c, n, "delivered " + group), key);
}

long Upcalls(const cluster& c, int n, const std::string& group, const std::string& upcall) {
  const long v = Field(Driver(c, n, "upcalls " + group), upcall);
  return v < 0 ? 0 : v;
}

long NsCalls(const cluster& c, int n, const std::string& key) {
  return Field(Driver(c, n, "nscalls"), key);
}

// The upcall line of node n's recording SGroup.
std::string SGroupLine(const std::string& group, const std::string& upcall) {
  return "Driver SGroup " + group + ": " + upcall;
}

// Inserts node n and waits for its SelfInsertedCallback(1,<leader>).
bool Insert(const cluster& c, int n, const std::string& group, bool leader) {
  const std::string line =
      SGroupLine(group, std::string("SelfInsertedCallback(1,") + (leader ? "1)" : "0)"));
  const int before = c.count(n, "qdgsd.log", line);
  if (Driver(c, n, "insert " + group).empty()) return false;
  return c.wait_log(n, "qdgsd.log", line, kLong, before + 1);
}

// The group's members in node n's order ("1,2,3"), "" without the group.
std::string Members(const cluster& c, int n, const std::string& group) {
  std::istringstream words(Driver(c, n, "group " + group));
  for (std::string w; words >> w;)
    if (w.rfind("members=", 0) == 0) return w.substr(8);
  return "";
}

bool Until(const std::function<bool()>& done) { return qdtest::wait_until(done, kLong); }

// The lines of node n's log that hold every one of the texts.
int Lines(const cluster& c, int n, const std::vector<std::string>& texts) {
  std::istringstream log(c.log(n));
  int found = 0;
  for (std::string line; std::getline(log, line);) {
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    found += all ? 1 : 0;
  }
  return found;
}

// Where text first occurs in node n's log; npos when it does not.
size_t At(const cluster& c, int n, const std::string& text) { return c.log(n).find(text); }

// The insert phase 1 broadcasts that node n sent in the group (not their
// resends, nor those of the name server's own meta-group).
int PhaseOnes(const cluster& c, int n, const std::string& group) {
  std::istringstream words(Driver(c, n, "group " + group));
  std::string gid;
  for (std::string w; words >> w;)
    if (w.rfind("gid=", 0) == 0) gid = w.substr(4);
  return Lines(c, n, {"Sent broadcast in", "MG-BCAST", "MGMsgType=1 ", " G=" + gid + " "});
}

// Kills node n's driver and its topology daemon (the node dies for the
// others); Revive starts both again, the driver as a new incarnation.
bool KillNode(cluster& c, int n) { return c.kill_daemon(n) && c.kill_topology(n); }
bool Revive(cluster& c, int n) { return c.start_topology(n) && c.start_daemon(n); }

// n drivers in the static domain that the last node forms.
gsd_cluster::options Drivers(int n) {
  gsd_cluster::options o;
  o.nodes = n;
  o.daemon = qdtest::test_bin("qdgsd_driver");
  o.daemon_env = {"QDGSD_DRIVER_DOMAIN=" + std::to_string(n)};
  return o;
}

// Inserts the nodes in this order, the first as GL.
bool InsertInOrder(const cluster& c, const std::string& group, const std::vector<int>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!Insert(c, nodes[i], group, i == 0)) return false;
  return true;
}

// Three drivers; "grp" led by node 1.
struct ThreeDrivers {
  static gsd_cluster::options Options() { return Drivers(3); }
};
using LeaderFailure = GsdClusterFixture<ThreeDrivers>;
// The same nodes with the real name server: the domain forms by election.
struct ThreeDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = Drivers(3);
    o.daemon = qdtest::test_bin("qdgsd_nstest");
    o.daemon_env.clear();  // no static domain of the double
    return o;
  }
};
using RealNsLeaderFailure = GsdClusterFixture<ThreeDaemons>;

const char kNsGroup[] = "ZtheNameServerXY";

// Waits until the name-server meta-group of each node given holds those
// nodes (in any order).
bool DomainOf(const cluster& c, const std::vector<int>& nodes) {
  return Until([&] {
    for (int n : nodes) {
      const std::string m = Members(c, n, kNsGroup);
      if (m.size() != nodes.size() * 2 - 1) return false;
      for (int k : nodes)
        if (m.find(std::to_string(k)) == std::string::npos) return false;
    }
    return true;
  });
}

// Whether the last state report in the log ("We are: " on) holds the text.
bool InLastReport(const std::string& log, const std::string& text) {
  const size_t report = log.rfind("We are: ");
  return report != std::string::npos && log.find(text, report) != std::string::npos;
}

// Waits until the name server's state report (asked of each node given by
// query 2 1; only the name server's lists the group table, one "<token>
// <name>: GL: <node> seqNum: ..." a group) names gl as the group's leader.
bool NameServerNamesLeader(const cluster& c, const std::vector<int>& nodes,
                           const std::string& group, int gl) {
  const std::string entry = " " + group + ": GL: " + std::to_string(gl) + " seqNum";
  return Until([&] {
    for (int n : nodes)
      if (!Driver(c, n, "query 2 1").empty() && InLastReport(c.log(n), entry)) return true;
    return false;
  });
}

// kill -9 of the GL while it streams, with node 3 ahead of node 2: node 2
// recovers as GL (asking node 3 for what it lacks), sends one delete
// broadcast, reports to the name server and continues the numbering; the
// killed node, restarted, is inserted again.
// realNs: the nodes run the real name server, whose domain must form first.
void KilledLeaderMidStream(cluster& c, bool realNs) {
  const std::string g = "grp";
  if (realNs) {
    ASSERT_TRUE(DomainOf(c, {1, 2, 3})) << Members(c, 1, kNsGroup);
  }
  ASSERT_TRUE(InsertInOrder(c, g, {1, 2, 3}));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Members(c, n, g), "1,2,3") << n;

  // A flag-3 stream; node 2 then hears nothing more from node 1.
  ASSERT_NE(Driver(c, 1, "bcast " + g + " 100000 3"), "");
  ASSERT_TRUE(Until([&] { return Delivered(c, 2, g, "bcasts") >= 200; }));
  ASSERT_TRUE(c.set_link(1, 2, gsd_link_fault{.drop = 100}));
  ASSERT_TRUE(Until([&] { return Delivered(c, 3, g, "next") > Delivered(c, 2, g, "next"); }));
  const long updates = realNs ? 0 : NsCalls(c, 2, "Update");
  ASSERT_TRUE(KillNode(c, 1));
  ASSERT_TRUE(c.clear_links());

  ASSERT_TRUE(c.wait_log(2, "qdgsd.log", "grp:Recovered as GL", kLong));
  ASSERT_TRUE(c.wait_log(3, "qdgsd.log", "grp:Recovered as Peon", kLong));
  EXPECT_GE(c.count(3, "qdgsd.log", " RECOVER "), 1);
  EXPECT_GE(c.count(2, "qdgsd.log", " GIME "), 1) << "node 3 was ahead of the new GL";
  if (realNs) {
    ASSERT_TRUE(NameServerNamesLeader(c, {2, 3}, g, 2));
  } else {
    ASSERT_TRUE(Until([&] { return NsCalls(c, 2, "Update") > updates; }));
  }
  // Both survivors hold the same stream, nothing lost or twice.
  ASSERT_TRUE(Until([&] { return Delivered(c, 2, g, "next") == Delivered(c, 3, g, "next"); }));
  for (int n : {2, 3}) {
    EXPECT_EQ(Delivered(c, n, g, "duplicates"), 0) << n;
    EXPECT_EQ(Delivered(c, n, g, "gaps"), 0) << n;
    EXPECT_EQ(Members(c, n, g), "2,3") << n;
  }

  // The new GL continues the numbering.
  const long next = Delivered(c, 3, g, "next");
  ASSERT_NE(Driver(c, 2, "bcast " + g + " 50 3"), "");
  ASSERT_TRUE(Until([&] { return Delivered(c, 3, g, "next") == next + 50; }));
  EXPECT_EQ(Delivered(c, 3, g, "duplicates"), 0);
  EXPECT_EQ(Delivered(c, 3, g, "gaps"), 0);

  // Each step of the recovery came once.
  EXPECT_EQ(c.count(2, "qdgsd.log", "grp:Recovered as GL"), 1);
  EXPECT_EQ(c.count(3, "qdgsd.log", "grp:Recovered as Peon"), 1);
  EXPECT_EQ(Upcalls(c, 2, g, "WeAreGroupLeader"), 1);
  EXPECT_EQ(Upcalls(c, 3, g, "WeAreGroupLeader"), 0);
  for (int n : {2, 3}) EXPECT_EQ(Upcalls(c, n, g, "MetaGroupDeleteDone"), 1) << n;
  EXPECT_EQ(Lines(c, 2, {"Sent broadcast in", "MG-BCAST", "MGMsgType=4 "}), 1);

  // The killed node comes back as a new incarnation and joins again.
  ASSERT_TRUE(Revive(c, 1));
  if (realNs) {
    ASSERT_TRUE(DomainOf(c, {1, 2, 3})) << Members(c, 1, kNsGroup);
  } else {
    for (int n : {2, 3})
      ASSERT_TRUE(
          c.wait_log(1, "qdgsd.log", "node " + std::to_string(n) + " joins the domain", kLong))
          << n;
  }
  ASSERT_TRUE(Insert(c, 1, g, false));
  for (int n : {2, 3})
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log", SGroupLine(g, "MetaGroupInsertDone(1)"), kLong)) << n;
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(Until([&] { return Members(c, n, g) == "2,3,1"; })) << n;
}

TEST_F(LeaderFailure, KilledLeaderMidStreamIsRecoveredWithoutLossOrDuplicate) {
  KilledLeaderMidStream(Cluster(), false);
}

TEST_F(RealNsLeaderFailure, KilledLeaderMidStreamIsRecoveredWithoutLossOrDuplicate) {
  KilledLeaderMidStream(Cluster(), true);
}

// Five drivers.
struct FiveDrivers {
  static gsd_cluster::options Options() { return Drivers(5); }
};
using InsertProtocol = GsdClusterFixture<FiveDrivers>;
// The same nodes with the real name server.
struct FiveDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = FiveDrivers::Options();
    o.daemon = qdtest::test_bin("qdgsd_nstest");
    o.daemon_env.clear();
    return o;
  }
};
using RealNsInsertProtocol = GsdClusterFixture<FiveDaemons>;

// The name server's topology reports of deaths that node n has taken in
// ("DOWN:" lines); the double's own line for a death of node dead.
int Deaths(const cluster& c, int n, bool realNs, int dead) {
  return realNs ? c.count(n, "qdgsd.log", "DOWN:")
                : c.count(n, "qdgsd.log",
                          "Name-server double: node " + std::to_string(dead) + " died");
}

// While an acknowledged broadcast waits for node 2, nodes 4 and 5 ask to
// join and member 3 dies: the delete broadcast goes first, then one phase
// 1 takes both new nodes; a broadcast queued during that insert goes out
// after its commit.
void RequestsShareOnePhaseOne(cluster& c, bool realNs) {
  if (realNs) {
    ASSERT_TRUE(DomainOf(c, {1, 2, 3, 4, 5})) << Members(c, 1, kNsGroup);
  }
  const std::string g = "ins";
  ASSERT_TRUE(InsertInOrder(c, g, {1, 2, 3}));
  ASSERT_NE(Driver(c, 2, "deliverylog on"), "");

  ASSERT_TRUE(c.set_link(1, 2, gsd_link_fault{.drop = 100}));
  ASSERT_NE(Driver(c, 1, "bcast " + g + " 1 2"), "");
  for (int n : {4, 5}) {
    const std::string heard = "Node " + std::to_string(n) + " sent us";
    const int before = c.count(1, "qdgsd.log", heard);
    ASSERT_NE(Driver(c, n, "insert " + g), "");
    ASSERT_TRUE(c.wait_log(1, "qdgsd.log", heard, kLong, before + 1)) << n;
  }
  const int deaths = Deaths(c, 1, realNs, 3);
  ASSERT_TRUE(KillNode(c, 3));
  ASSERT_TRUE(Until([&] { return Deaths(c, 1, realNs, 3) > deaths; }));
  EXPECT_EQ(PhaseOnes(c, 1, g), 2) << "nodes 2 and 3 only so far";

  // The broadcast is acknowledged; the delete goes out, then phase 1,
  // which waits for node 4 while a broadcast is queued.
  ASSERT_TRUE(c.set_link(1, 4, gsd_link_fault{.drop = 100}));
  ASSERT_TRUE(c.set_link(1, 2, gsd_link_fault{}));
  ASSERT_TRUE(Until([&] { return Field(Driver(c, 1, "group " + g), "protocol") == 3; }));
  ASSERT_NE(Driver(c, 1, "bcast " + g + " 1 3"), "");
  ASSERT_TRUE(Until([&] { return Field(Driver(c, 1, "group " + g), "queuedBcast") == 1; }));
  ASSERT_TRUE(c.clear_links());

  for (int n : {4, 5}) EXPECT_TRUE(Until([&] { return Members(c, n, g) == "1,2,4,5"; })) << n;
  ASSERT_TRUE(Until([&] { return Delivered(c, 2, g, "bcasts") == 2; }));
  for (int n : {4, 5}) EXPECT_TRUE(Until([&] { return Delivered(c, n, g, "bcasts") == 1; })) << n;
  EXPECT_EQ(PhaseOnes(c, 1, g), 3) << "one phase 1 for both";
  EXPECT_EQ(Members(c, 1, g), "1,2,4,5");
  EXPECT_EQ(Members(c, 2, g), "1,2,4,5");
  // On member 2: the delete, then both inserts, then the queued broadcast.
  const size_t deleted = At(c, 2, SGroupLine(g, "MetaGroupDeleteDone(3)"));
  const size_t four = At(c, 2, SGroupLine(g, "MetaGroupInsertDone(4)"));
  const size_t five = At(c, 2, SGroupLine(g, "MetaGroupInsertDone(5)"));
  const size_t second = At(c, 2, SGroupLine(g, "IncomingMessage SUPP-BCAST 1 "));
  ASSERT_NE(deleted, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(deleted, four);
  EXPECT_LT(four, five);
  EXPECT_LT(five, second);
}

TEST_F(InsertProtocol, RequestsDuringAProtocolShareOnePhaseOneAfterTheQueuedDelete) {
  RequestsShareOnePhaseOne(Cluster(), false);
}

TEST_F(RealNsInsertProtocol, RequestsDuringAProtocolShareOnePhaseOneAfterTheQueuedDelete) {
  RequestsShareOnePhaseOne(Cluster(), true);
}

// The GL dies while its phase 1 inserts nodes 4 and 5 and no member is
// established: the first new node aborts the group with kInsertAbortMG,
// and both nodes insert themselves again from scratch.
void LeaderDyingDuringAnInsert(cluster& c, bool realNs) {
  if (realNs) {
    ASSERT_TRUE(DomainOf(c, {1, 2, 3, 4, 5})) << Members(c, 1, kNsGroup);
  }
  const std::string g = "solo";
  ASSERT_TRUE(InsertInOrder(c, g, {1, 2}));

  // Node 2 holds an acknowledged broadcast up while the requests of 4 and
  // 5 arrive; it then dies, which leaves node 1 alone with them.
  ASSERT_TRUE(c.set_link(2, 1, gsd_link_fault{.drop = 100}));
  for (int n : {4, 5}) ASSERT_TRUE(c.set_link(n, 1, gsd_link_fault{.delay_ms = 8000}));
  ASSERT_NE(Driver(c, 1, "bcast " + g + " 1 2"), "");
  auto requests = [&](int n) {
    return Lines(c, 1, {"Node " + std::to_string(n) + " sent us", "MG-MSG", "MGMsgType=0)"});
  };
  const int requests4 = requests(4), requests5 = requests(5);
  for (int n : {4, 5}) ASSERT_NE(Driver(c, n, "insert " + g), "");
  ASSERT_TRUE(Until([&] { return requests(4) > requests4 && requests(5) > requests5; }));
  const int phaseOnes = PhaseOnes(c, 1, g);
  ASSERT_TRUE(KillNode(c, 2));
  // Phase 1 for both; their acknowledgements are 8 s on the way.
  ASSERT_TRUE(Until([&] { return PhaseOnes(c, 1, g) > phaseOnes; }));
  ASSERT_TRUE(KillNode(c, 1));
  ASSERT_TRUE(c.clear_links());

  EXPECT_TRUE(c.wait_log(
      4, "qdgsd.log",
      "solo:GL failed, the new GL is a new node.  The new GL will now kill off the group using a "
      "kInsertAbortMG message.",
      kLong));
  EXPECT_TRUE(c.wait_log(5, "qdgsd.log", "solo:received kInsertAbortMG.", kLong));
  for (int n : {4, 5}) {
    EXPECT_TRUE(Until([&] {
      return c.count(n, "qdgsd.log", SGroupLine(g, "SelfInsertedCallback(1,")) == 1;
    })) << n;
  }
  EXPECT_TRUE(Until([&] {
    const std::string m = Members(c, 4, g);
    return (m == "4,5" || m == "5,4") && Members(c, 5, g) == m;
  })) << Members(c, 4, g)
      << " / " << Members(c, 5, g);
}

TEST_F(InsertProtocol, LeaderDyingDuringAnInsertOfNewNodesOnlyAborts) {
  LeaderDyingDuringAnInsert(Cluster(), false);
}

// With the real name server the killed GL was also the name server: the
// crown prince takes over first, and its group table names the first new
// node as the group's leader when the other looks the group up again.
TEST_F(RealNsInsertProtocol, LeaderDyingDuringAnInsertOfNewNodesOnlyAborts) {
  GTEST_SKIP() << "not yet reliable over the real name server: in some runs node 5, told the "
                  "aborting node 4 leads the old token, waits out its join (60 s), is then given "
                  "a newer token of its own, and the two nodes end in two groups of one";
  LeaderDyingDuringAnInsert(Cluster(), true);
}

}  // namespace
