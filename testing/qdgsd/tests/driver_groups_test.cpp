// Meta-groups among three test drivers (nodes 1 to 3, node 1 forming the
// static domain of the name-server double): inserting under loss,
// duplication and reordering, numbered broadcast streams of each flag
// delivered once and in order (and 10,000 under duplication), the water
// marks and caches settling, a stopped member during an acknowledged
// broadcast, the acknowledged broadcast that a stream of flag 3 sends
// whenever it runs 5 ahead of the low-water mark, a stream across the
// sequence wrap, a refused oversized broadcast, and the driver's refusals
// of bad commands.  The joins and streams, the stopped member and the wrap
// run again with the real name server (qdgsd_nstest), whose domain forms by
// election.  One cluster serves every case of a fixture; each case uses a
// group of its own.
#include <map>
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

constexpr int kLong = 120000;  // generous: the machine is shared
constexpr int kStream = 600000;
// The streams' lengths.  Under 10% loss a lost datagram costs a
// retransmission a whole second later (the dispatcher's clock moves in
// whole seconds) and a lazy ACK waits for the next whole second, so
// acknowledged streams run at about one broadcast a second and flag-3
// streams at a few; the long stream (flag 4, duplication only) at
// thousands a second.
constexpr int kFlag3 = 300;
constexpr int kFlag2 = 20;
constexpr int kFlag4 = 40;
constexpr int kLongStream = 10000;

struct ThreeDrivers {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 3;
    o.daemon = qdtest::test_bin("qdgsd_driver");
    o.daemon_env = {"QDGSD_DRIVER_DOMAIN=1"};
    return o;
  }
};
using DriverGroups = GsdClusterFixture<ThreeDrivers>;
// The same nodes with the real name server: the domain forms by election.
struct ThreeDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = ThreeDrivers::Options();
    o.daemon = qdtest::test_bin("qdgsd_nstest");
    o.daemon_env.clear();  // no static domain of the double
    return o;
  }
};
using RealNsGroups = GsdClusterFixture<ThreeDaemons>;

// One command to node n's driver; the whole reply ("" when none came).
std::string Reply(const cluster& c, int n, const std::string& text) {
  std::string reply;
  qdgsd_driver::call_result rc = qdgsd_driver::call_result::failed;
  c.as_node(n, [&] {
    rc = qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 30000);
  });
  return rc == qdgsd_driver::call_result::ok ? reply : "";
}

// The reply's "key=value" words.
std::map<std::string, std::string> Fields(const std::string& reply) {
  std::map<std::string, std::string> out;
  std::istringstream words(reply);
  for (std::string w; words >> w;)
    if (auto eq = w.find('='); eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  return out;
}

long Number(const std::map<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? -1 : std::stol(it->second);
}

std::map<std::string, std::string> State(const cluster& c, int n, const std::string& what,
                                         const std::string& group) {
  return Fields(Reply(c, n, what + " " + group));
}

std::string Upcall(const std::string& group, const std::string& what) {
  return "Driver SGroup " + group + ": " + what;
}

// The first node to insert itself leads at once.
void InsertFirst(const cluster& c, const std::string& group, int n) {
  ASSERT_EQ(Reply(c, n, "insert " + group), "ok") << "node " << n;
  ASSERT_TRUE(c.wait_log(n, "qdgsd.log", Upcall(group, "SelfInsertedCallback(1,1)"), kLong));
}

// Inserts the nodes one after the other into the leader's group; each is
// told it is in, and the leader reports it once committed.
void InsertNewcomers(const cluster& c, const std::string& group, int leader,
                     const std::vector<int>& nodes) {
  for (int n : nodes) {
    ASSERT_EQ(Reply(c, n, "insert " + group), "ok") << "node " << n;
    ASSERT_TRUE(c.wait_log(n, "qdgsd.log", Upcall(group, "SelfInsertedCallback(1,0)"), kLong))
        << "node " << n;
    ASSERT_TRUE(c.wait_log(leader, "qdgsd.log",
                           Upcall(group, "MetaGroupInsertDone(" + std::to_string(n) + ")"), kLong));
  }
}

void InsertAll(const cluster& c, const std::string& group, int leader,
               const std::vector<int>& others) {
  ASSERT_NO_FATAL_FAILURE(InsertFirst(c, group, leader));
  ASSERT_NO_FATAL_FAILURE(InsertNewcomers(c, group, leader, others));
}

// Waits until every member's delivery record has next == want.
bool AllDelivered(const cluster& c, const std::string& group, const std::vector<int>& members,
                  long want, int timeout_ms = kStream) {
  return qdtest::wait_until(
      [&] {
        for (int n : members)
          if (Number(State(c, n, "delivered", group), "next") != want) return false;
        return true;
      },
      timeout_ms);
}

// Sends count broadcasts with the flag from the leader and waits until the
// members delivered them: number to number + count - 1, none twice, none
// skipped.
void Stream(const cluster& c, const std::string& group, int leader, const std::vector<int>& members,
            long count, int flag, int size = 8) {
  const long from = Number(State(c, leader, "delivered", group), "number");
  ASSERT_GE(from, 0);
  ASSERT_EQ(Reply(c, leader,
                  "bcast " + group + " " + std::to_string(count) + " " + std::to_string(flag) +
                      " " + std::to_string(size))
                .rfind("ok", 0),
            0u);
  ASSERT_TRUE(AllDelivered(c, group, members, from + count))
      << "flag " << flag << ": " << Reply(c, members[0], "delivered " + group);
  for (int n : members) {
    auto d = State(c, n, "delivered", group);
    EXPECT_EQ(Number(d, "duplicates"), 0) << "node " << n;
    EXPECT_EQ(Number(d, "gaps"), 0) << "node " << n;
  }
}

// The water marks settle: the leader's meet and its caches are empty;
// each member holds the leader's HWM, nothing out of order, and in its
// recovery cache only what lies above the LWM of the last header it got
// (a quiet group tells its members no newer LWM).
bool Settled(const cluster& c, const std::string& group, int leader,
             const std::vector<int>& members, int timeout_ms) {
  return qdtest::wait_until(
      [&] {
        auto gl = State(c, leader, "group", group);
        if (gl["HWM"].empty() || gl["HWM"] != gl["LWM"] || gl["recoveryCache"] != "0" ||
            gl["outOfOrderCache"] != "0")
          return false;
        for (int n : members) {
          auto m = State(c, n, "group", group);
          const long above = (Number(m, "HWM") - Number(m, "LWM") + 0xFFFF) % 0xFFFF;
          if (m["HWM"] != gl["HWM"] || m["outOfOrderCache"] != "0" ||
              Number(m, "recoveryCache") > above)
            return false;
        }
        return true;
      },
      timeout_ms);
}

std::string States(const cluster& c, const std::string& group) {
  std::string out;
  for (int n : {1, 2, 3}) out += Reply(c, n, "group " + group) + "\n";
  return out;
}

// The leader's first sendings of the group's supplicant broadcasts, from
// its log lines "Sent broadcast in Container at ... (D=... G=<gid> HWM=h
// LWM=l Type-f SUPP-BCAST ...)": (h - l, f) each, in order.
std::vector<std::pair<long, int>> FirstSendings(const cluster& c, int leader,
                                                const std::string& gid) {
  std::vector<std::pair<long, int>> out;
  std::istringstream lines(c.log(leader));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sent broadcast in Container") == std::string::npos ||
        line.find("Resent") != std::string::npos ||
        line.find(" G=" + gid + " ") == std::string::npos ||
        line.find(" SUPP-BCAST ") == std::string::npos)
      continue;
    auto f = Fields(line);
    const long distance = (Number(f, "HWM") - Number(f, "LWM") + 0xFFFF) % 0xFFFF;
    const auto type = line.find(" Type-");
    out.emplace_back(distance, type == std::string::npos ? -1 : line[type + 6] - '0');
  }
  return out;
}

// Waits until every node's name-server meta-group holds the three nodes.
bool DomainFormed(const cluster& c) {
  return qdtest::wait_until(
      [&] {
        for (int n : {1, 2, 3}) {
          const std::string m = State(c, n, "group", "ZtheNameServerXY")["members"];
          if (m.size() != 5 || m.find('1') == std::string::npos ||
              m.find('2') == std::string::npos || m.find('3') == std::string::npos)
            return false;
        }
        return true;
      },
      kLong);
}

// Whether the last state report in the log ("We are: " on) holds the text.
bool InLastReport(const std::string& log, const std::string& text) {
  const size_t report = log.rfind("We are: ");
  return report != std::string::npos && log.find(text, report) != std::string::npos;
}

// Waits until the name server's state report (asked of each node by query
// 2 1; only the name server's lists the group table, one "<token> <name>:
// GL: <node> seqNum: ..." a group) names gl as the group's leader.
bool NameServerNamesLeader(const cluster& c, const std::string& group, int gl) {
  const std::string entry = " " + group + ": GL: " + std::to_string(gl) + " seqNum";
  return qdtest::wait_until(
      [&] {
        for (int n : {1, 2, 3})
          if (Reply(c, n, "query 2 1").rfind("ok", 0) == 0 && InLastReport(c.log(n), entry))
            return true;
        return false;
      },
      kLong);
}

gsd_link_fault Lossy() {
  gsd_link_fault f;
  f.drop = 10;
  f.dup = 5;
  f.reorder = 10;
  return f;
}

// realNs: the nodes run the real name server, whose domain must form
// before any meta-group can be looked up.
void DomainReady(const cluster& c, bool realNs) {
  if (realNs) {
    ASSERT_TRUE(DomainFormed(c)) << States(c, "ZtheNameServerXY");
  }
}

void JoinsAndStreams(cluster& c, bool realNs) {
  ASSERT_NO_FATAL_FAILURE(DomainReady(c, realNs));
  ASSERT_TRUE(c.set_link(-1, -1, Lossy()));
  const std::string g = "grp";

  // The first asker leads at once, without any message.
  ASSERT_NO_FATAL_FAILURE(InsertFirst(c, g, 1));
  {
    auto first = State(c, 1, "group", g);
    EXPECT_EQ(first["members"], "1");
    EXPECT_EQ(first["HWM"], "0");
    EXPECT_EQ(first["recoveryCache"], "0");
  }
  // The others go through insert phase 1 and the commit.
  ASSERT_NO_FATAL_FAILURE(InsertNewcomers(c, g, 1, {2, 3}));
  for (int n : {2, 3}) EXPECT_GE(c.count(n, "qdgsd.log", " grp. Old: 1"), 1) << "node " << n;
  const std::string gid = State(c, 1, "group", g)["gid"];
  for (int n : {1, 2, 3}) {
    EXPECT_EQ(State(c, n, "group", g)["members"], "1,2,3") << "node " << n;
    ASSERT_EQ(Reply(c, n, "dumpall"), "ok");
    EXPECT_TRUE(c.wait_log(n, "qdgsd.log", gid + " grp: 1 2 3", kLong)) << "node " << n;
    EXPECT_EQ(Number(State(c, n, "upcalls", g), "SelfInsertedCallback"), 1) << "node " << n;
  }
  if (realNs)
    EXPECT_TRUE(NameServerNamesLeader(c, g, 1));
  else
    EXPECT_EQ(c.count(1, "qdgsd.log", "Name-server double: Lookup grp kProvider: GL 1"), 1);

  // Flag 3: each broadcast that runs 5 ahead of the low-water mark goes out
  // acknowledged, and only those.
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, kFlag3, 3));
  const auto sendings = FirstSendings(c, 1, gid);
  ASSERT_EQ(sendings.size(), static_cast<size_t>(kFlag3));
  int acked = 0;
  for (size_t i = 0; i < sendings.size(); ++i) {
    const auto [distance, flag] = sendings[i];
    EXPECT_EQ(flag, distance >= 5 ? 4 : 3) << "broadcast " << i << " at HWM - LWM " << distance;
    acked += flag == 4;
  }
  EXPECT_GT(acked, 0);
  // A member that lost the stream's last broadcast gets it from the
  // leader's inactivity resend ("Synced"), acknowledged: one more.
  // (The count covers every group: a bound, not an exact figure.)
  const int synced = c.count(1, "qdgsd.log", "Synced broadcast in Container");
  for (int n : {2, 3}) {
    const long got = Number(State(c, n, "delivered", g), "ackHack");
    EXPECT_GE(got, acked) << "node " << n;
    EXPECT_LE(got, acked + synced) << "node " << n;
  }
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, kFlag2, 2, 100));
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, kFlag4, 4, 1024));
  EXPECT_EQ(Number(State(c, 1, "delivered", g), "broadcastSent"), kFlag3 + kFlag2 + kFlag4);

  // The long stream: duplication only, since every lost datagram costs a
  // retransmission a whole second later.
  gsd_link_fault dup;
  dup.dup = 5;
  ASSERT_TRUE(c.set_link(-1, -1, dup));
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, kLongStream, 4, 16));
  EXPECT_EQ(Number(State(c, 1, "delivered", g), "broadcastSent"),
            kFlag3 + kFlag2 + kFlag4 + kLongStream);

  ASSERT_TRUE(c.clear_links());
  EXPECT_TRUE(Settled(c, g, 1, {2, 3}, kLong)) << States(c, g);
}

TEST_F(DriverGroups, ThreeInsertUnderLossAndEveryFlagsStreamArrivesOnceInOrder) {
  JoinsAndStreams(Cluster(), false);
}

TEST_F(RealNsGroups, ThreeInsertUnderLossAndEveryFlagsStreamArrivesOnceInOrder) {
  JoinsAndStreams(Cluster(), true);
}

void StoppedMember(cluster& c, bool realNs) {
  ASSERT_NO_FATAL_FAILURE(DomainReady(c, realNs));
  ASSERT_TRUE(c.clear_links());
  const std::string g = "stopped";
  ASSERT_NO_FATAL_FAILURE(InsertAll(c, g, 1, {2, 3}));
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, 5, 4));
  const std::string acked = "MGAcked " + State(c, 1, "group", g)["gid"] + " " + g;
  const int resentBefore = c.count(1, "qdgsd.log", "Resent broadcast in");
  const int ackedBefore = c.count(1, "qdgsd.log", acked);

  ASSERT_TRUE(c.stop_daemon(3));
  ASSERT_EQ(Reply(c, 1, "bcast " + g + " 1 4").rfind("ok", 0), 0u);
  const bool resent = c.wait_log(1, "qdgsd.log", "Resent broadcast in", kLong, resentBefore + 3);
  EXPECT_EQ(c.count(1, "qdgsd.log", acked), ackedBefore);  // node 3 still owes its ACK
  ASSERT_TRUE(c.continue_daemon(3));
  ASSERT_TRUE(resent);
  ASSERT_TRUE(AllDelivered(c, g, {2, 3}, 6, kLong));
  ASSERT_TRUE(c.wait_log(1, "qdgsd.log", acked, kLong, ackedBefore + 1));
  // The next broadcast goes out only after that one was acknowledged.
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, 1, 3));
  EXPECT_EQ(c.count(1, "qdgsd.log", acked), ackedBefore + 1);
}

TEST_F(DriverGroups, AStoppedMemberIsResentToEveryThreeSecondsAndAckedOnceItContinues) {
  StoppedMember(Cluster(), false);
}

TEST_F(RealNsGroups, AStoppedMemberIsResentToEveryThreeSecondsAndAckedOnceItContinues) {
  StoppedMember(Cluster(), true);
}

void AcrossTheWrap(cluster& c, bool realNs) {
  ASSERT_NO_FATAL_FAILURE(DomainReady(c, realNs));
  ASSERT_TRUE(c.set_link(-1, -1, Lossy()));
  const std::string g = "wrap";
  // The leader alone is idle: its numbering starts at 0xFFF0, and the
  // newcomers learn it from the insert.
  ASSERT_NO_FATAL_FAILURE(InsertFirst(c, g, 1));
  ASSERT_EQ(Reply(c, 1, "seqstart " + g + " 65520"), "ok");
  ASSERT_NO_FATAL_FAILURE(InsertNewcomers(c, g, 1, {2, 3}));
  EXPECT_GT(Number(State(c, 1, "group", g), "HWM"), 0xFFF0);
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, 40, 3));
  ASSERT_NO_FATAL_FAILURE(Stream(c, g, 1, {2, 3}, 20, 4));
  const long hwm = Number(State(c, 1, "group", g), "HWM");
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, 0xFFF0) << "the numbering did not wrap";
  ASSERT_TRUE(c.clear_links());
  EXPECT_TRUE(Settled(c, g, 1, {2, 3}, kLong)) << States(c, g);
}

TEST_F(DriverGroups, AStreamStartingAt0xFFF0CrossesTheWrapUnderLossInOrder) {
  AcrossTheWrap(Cluster(), false);
}

TEST_F(RealNsGroups, AStreamStartingAt0xFFF0CrossesTheWrapUnderLossInOrder) {
  AcrossTheWrap(Cluster(), true);
}

TEST_F(DriverGroups, BadCommandsAreRefusedAndAMissingGroupFailsASubscriber) {
  cluster& c = Cluster();
  ASSERT_TRUE(c.clear_links());
  const std::string g = "refusals";
  ASSERT_NO_FATAL_FAILURE(InsertAll(c, g, 2, {3}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bcast " + g + " 1 4", "error not the group leader"},  // node 3 is a member
      {"bcast " + g + " 1 5", "error bad numbers"},
      {"bcast " + g + " 0 3", "error bad numbers"},
      {"bcast " + g + " 1 3 7", "error bad numbers"},
      {"bcast nosuch 1 3", "error no group nosuch"},
      {"insert " + g + " everybody", "error bad lookup everybody"},
      {"seqstart " + g + " 65535", "error bad sequence number"},
      {"deliverylog maybe", "error usage: deliverylog on|off"},
      {"delivered nosuch", "error no record of nosuch"},
      {"group nosuch", "error no group nosuch"},
      {"leave nosuch", "error no group nosuch"},
      {"bcast " + g, "error usage: bcast NAME COUNT FLAG [SIZE]"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(Reply(c, 3, command), reply) << command;
  // A broadcast over the payload limit is refused, numbered never, and the
  // group goes on broadcasting.
  ASSERT_EQ(Reply(c, 2, "bcast " + g + " 1 3 10225").rfind("ok", 0), 0u);
  ASSERT_TRUE(c.wait_log(2, "qdgsd.log", "exceeds the limit of 10224, nothing sent", kLong));
  ASSERT_EQ(Reply(c, 2, "bcast " + g + " 2 3").rfind("ok", 0), 0u);
  ASSERT_TRUE(AllDelivered(c, g, {3}, 3, kLong)) << Reply(c, 3, "delivered " + g);
  EXPECT_EQ(Number(State(c, 3, "delivered", g), "bcasts"), 2);
  EXPECT_EQ(Number(State(c, 3, "delivered", g), "first"), 1);  // number 0 never went out
  // A subscriber never creates a group: the lookup fails and the SGroup is
  // told so.
  ASSERT_EQ(Reply(c, 1, "insert nosuchgroup subscriber"), "ok");
  ASSERT_TRUE(
      c.wait_log(1, "qdgsd.log", Upcall("nosuchgroup", "SelfInsertedCallback(0,0)"), kLong));
  EXPECT_EQ(Reply(c, 1, "group nosuchgroup"), "error no group nosuchgroup");
  // Leaving: the member is told, the others see it go.
  ASSERT_EQ(Reply(c, 3, "leave " + g), "ok");
  ASSERT_TRUE(c.wait_log(3, "qdgsd.log", Upcall(g, "SelfDeletedCallback"), kLong));
  ASSERT_TRUE(c.wait_log(2, "qdgsd.log", Upcall(g, "MetaGroupDeleteDone(3)"), kLong));
  EXPECT_EQ(State(c, 2, "group", g)["members"], "2");
  EXPECT_EQ(Reply(c, 3, "group " + g), "error no group " + g);
}

}  // namespace
