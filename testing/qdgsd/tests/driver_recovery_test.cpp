// Meta-group recovery between real drivers (harness nodes, each with its
// database and topology daemons and the test driver with its name-server
// double): the group leader killed in mid-stream and the survivors'
// recovery, and the insert protocol's queues and aborts.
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

// Kills node n's driver and its topology daemon (the node dies for the
// others); Revive starts both again, the driver as a new incarnation.
bool KillNode(cluster& c, int n) { return c.kill_daemon(n) && c.kill_topology(n); }
bool Revive(cluster& c, int n) { return c.start_topology(n) && c.start_daemon(n); }

// Three drivers in node 3's static domain; "grp" led by node 1.
struct ThreeDrivers {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 3;
    o.daemon = qdtest::test_bin("qdgsd_driver");
    o.daemon_env = {"QDGSD_DRIVER_DOMAIN=3"};
    return o;
  }
};
using LeaderFailure = GsdClusterFixture<ThreeDrivers>;

// kill -9 of the GL while it streams, with node 3 ahead of node 2: node 2
// recovers as GL (asking node 3 for what it lacks), sends one delete
// broadcast, reports to the name server and continues the numbering; the
// killed node, restarted, is inserted again.
TEST_F(LeaderFailure, KilledLeaderMidStreamIsRecoveredWithoutLossOrDuplicate) {
  cluster& c = Cluster();
  const std::string g = "grp";
  ASSERT_TRUE(Insert(c, 1, g, true));
  ASSERT_TRUE(Insert(c, 2, g, false));
  ASSERT_TRUE(Insert(c, 3, g, false));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Members(c, n, g), "1,2,3") << n;

  // A flag-3 stream; node 2 then hears nothing more from node 1.
  ASSERT_NE(Driver(c, 1, "bcast " + g + " 100000 3"), "");
  ASSERT_TRUE(Until([&] { return Delivered(c, 2, g, "bcasts") >= 200; }));
  ASSERT_TRUE(c.set_link(1, 2, gsd_link_fault{.drop = 100}));
  ASSERT_TRUE(Until([&] { return Delivered(c, 3, g, "next") > Delivered(c, 2, g, "next"); }));
  const long updates = NsCalls(c, 2, "Update");
  ASSERT_TRUE(KillNode(c, 1));
  ASSERT_TRUE(c.clear_links());

  ASSERT_TRUE(c.wait_log(2, "qdgsd.log", "grp:Recovered as GL", kLong));
  ASSERT_TRUE(c.wait_log(3, "qdgsd.log", "grp:Recovered as Peon", kLong));
  EXPECT_GE(c.count(3, "qdgsd.log", " RECOVER "), 1);
  EXPECT_GE(c.count(2, "qdgsd.log", " GIME "), 1) << "node 3 was ahead of the new GL";
  ASSERT_TRUE(Until([&] { return NsCalls(c, 2, "Update") > updates; }));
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

  // The killed node comes back as a new incarnation and joins again.
  ASSERT_TRUE(Revive(c, 1));
  for (int n : {2, 3})
    ASSERT_TRUE(
        c.wait_log(1, "qdgsd.log", "node " + std::to_string(n) + " joins the domain", kLong))
        << n;
  ASSERT_TRUE(Insert(c, 1, g, false));
  for (int n : {2, 3})
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log", SGroupLine(g, "MetaGroupInsertDone(1)"), kLong)) << n;
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(Until([&] { return Members(c, n, g) == "2,3,1"; })) << n;
}

}  // namespace
