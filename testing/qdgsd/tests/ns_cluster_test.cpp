// Failures of a settled domain between real qdgsd daemons: the name server
// reported dead while alive, the name server killed with a member falsely
// down meanwhile, and a partition healed.  Each case has a cluster of five
// nodes of its own, whose daemons it starts in node order, a second apart,
// so that they grovel, and join the name server's group, in that order.
// A node's death is its daemon gone and its heartbeats stopped.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster_fixture.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 5;
// Formation waits up to its coronation time (20 s), a recovery at least
// 15 s, a groveller up to 60 s between tries: generous for a loaded machine.
constexpr int kSettle = 240000;
constexpr int kEvent = 60000;

const char kCertainLine[] = "We have entered the kCertain state!  Our NameServer is: ";
const char kBecomeNsTail[] = ") have entered the kBecomeNS state, and become NS!";
const char kEntering[] = "Entering nsState NS::ENsState(";

struct FiveDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = kNodes;
    o.daemon = qdtest::bin("qdgsd");
    o.start_daemons = false;  // started one by one, so they join in node order
    o.wait_ready = false;
    return o;
  }
};
struct FalseDownNodes : FiveDaemons {};
// The take-over and partition cases command their daemons: qdgsd with the
// test driver's control channel.
struct TakeOverNodes {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = FiveDaemons::Options();
    o.daemon = qdtest::test_bin("qdgsd_nstest");
    return o;
  }
};
struct PartitionNodes {
  static gsd_cluster::options Options() { return TakeOverNodes::Options(); }
};
using NsFalseDown = GsdClusterFixture<FalseDownNodes>;
using NsTakeOver = GsdClusterFixture<TakeOverNodes>;
using NsPartition = GsdClusterFixture<PartitionNodes>;

// The name server ("N.I") that a daemon's log names last, when the daemon's
// last state change settled it; "" while it is unsettled.
std::string SettledNameServer(const std::string& log) {
  const size_t entering = log.rfind(kEntering);
  if (entering == std::string::npos) return "";
  const std::string state = log.substr(entering + sizeof kEntering - 1, 16);
  if (state.rfind("6):kCertain", 0) == 0) {
    const size_t at = log.rfind(kCertainLine);
    if (at == std::string::npos || at < entering) return "";
    const size_t from = at + sizeof kCertainLine - 1;
    return log.substr(from, log.find_first_of(" \r\n", from) - from);
  }
  if (state.rfind("7):kBecomeNS", 0) == 0) {
    const size_t tail = log.rfind(kBecomeNsTail);
    if (tail == std::string::npos || tail < entering) return "";
    const size_t open = log.rfind("We (", tail);
    if (open == std::string::npos) return "";
    return log.substr(open + 4, tail - open - 4);
  }
  return "";
}

// Waits until the daemon of each node given runs and names the settled
// name server want; what they name at the end: want, or "node=name ..."
// for the ones that differ.
std::string WaitForDomain(gsd_cluster::cluster& c, const std::vector<int>& nodes,
                          const std::string& want, int timeout_ms) {
  std::string seen;
  qdtest::wait_until(
      [&] {
        seen.clear();
        for (int n : nodes) {
          const std::string ns = c.daemon_pid(n) ? SettledNameServer(c.log(n)) : "(down)";
          if (ns != want) seen += std::to_string(n) + "=" + ns + " ";
        }
        return seen.empty();
      },
      timeout_ms);
  return seen.empty() ? want : seen;
}

const std::vector<int> kAll = {1, 2, 3, 4, 5};

std::string State(int number, const char* name) {
  return std::string(kEntering) + std::to_string(number) + "):" + name;
}

// Whether a topology "DOWN:" line of the log names node.
bool ReportedDown(const std::string& log, int node) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("DOWN:");
    if (at == std::string::npos) continue;
    std::istringstream nodes(line.substr(at + 5));
    for (int n; nodes >> n;)
      if (n == node) return true;
  }
  return false;
}

int Count(gsd_cluster::cluster& c, int n, const std::string& text) {
  return c.count(n, "qdgsd.log", text);
}

// One command to node n's daemon; its reply, "" when it failed.
std::string Command(const gsd_cluster::cluster& c, int n, const std::string& text) {
  std::string reply;
  qdgsd_driver::call_result rc = qdgsd_driver::call_result::failed;
  c.as_node(n, [&] {
    rc = qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 30000);
  });
  return rc == qdgsd_driver::call_result::ok && reply.rfind("ok", 0) == 0 ? reply : "";
}

// Inserts node n into group name as a provider and waits until the insert
// is done.
bool Insert(const gsd_cluster::cluster& c, int n, const std::string& name) {
  if (Command(c, n, "insert " + name + " provider").empty()) return false;
  return qdtest::wait_until(
      [&] {
        return Command(c, n, "upcalls " + name).find("SelfInsertedCallback=1") != std::string::npos;
      },
      kEvent);
}

// The members of the name server's group on node n, in list order
// ("n,n,..."), "" when the command failed.
std::string Members(const gsd_cluster::cluster& c, int n) {
  const std::string reply = Command(c, n, "group ZtheNameServerXY");
  const size_t at = reply.find(" members=");
  if (at == std::string::npos) return "";
  const size_t from = at + 9;
  return reply.substr(from, reply.find(' ', from) - from);
}

// The name server's group table as its last state report printed it: one
// "<token> <name>: GL: <node>" (or "noGL") per group.
std::set<std::string> AnchorPrint(const std::string& log) {
  std::set<std::string> groups;
  const size_t report = log.rfind("We are: ");
  if (report == std::string::npos) return groups;
  std::istringstream lines(log.substr(report));
  for (std::string line; std::getline(lines, line);) {
    const size_t seq = line.find(" seqNum: ");
    size_t gl = line.find(": GL: ");
    if (gl == std::string::npos) gl = line.find(": noGL");
    if (seq == std::string::npos || gl == std::string::npos || gl > seq || gl == 0) continue;
    const size_t name = line.rfind(' ', gl - 1);  // "<token> <name>" before it
    if (name == std::string::npos || name == 0) continue;
    const size_t token = line.rfind(' ', name - 1);
    if (token == std::string::npos) continue;
    std::string group = line.substr(token + 1, seq - token - 1);
    while (!group.empty() && group.back() == ' ') group.pop_back();
    groups.insert(group);
  }
  return groups;
}

// Starts the daemons in node order, a second apart, and waits until they
// form one domain; its name server.
std::string FormDomain(gsd_cluster::cluster& c) {
  for (int n = 1; n <= kNodes; ++n) {
    if (!c.start_daemon(n, false)) return "";
    sleep(1);
  }
  for (int n = 1; n <= kNodes; ++n)
    if (!c.wait_ready(n, kSettle)) return "";
  return WaitForDomain(c, kAll, "1.42", kSettle);
}

// The name server's heartbeats stop while it runs on (and again while it is
// stopped): the members presume it dead and start a recovery, node 2 as
// crown prince; when it is reported up again, it is the better crown
// prince, proves alive by PING and the members return to it.
TEST_F(NsFalseDown, NameServerReportedDeadWhileAliveIsMetWithKowtow) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_EQ(FormDomain(c), "1.42");
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "name server stopped" : "name server running");
    const int kowtows = Count(c, 3, State(9, "kKowtow"));
    const int ascends = Count(c, 2, State(11, "kRecoverAscend"));
    const int certain = Count(c, 3, kCertainLine);
    if (stopped) {
      ASSERT_TRUE(c.stop_daemon(1));
    }
    ASSERT_TRUE(c.stop_beats(1));
    ASSERT_TRUE(c.wait_log(3, "qdgsd.log", State(9, "kKowtow"), kEvent, kowtows + 1));
    ASSERT_TRUE(c.wait_log(2, "qdgsd.log", State(11, "kRecoverAscend"), kEvent, ascends + 1));
    ASSERT_TRUE(c.start_beats(1));
    if (stopped) {
      ASSERT_TRUE(c.continue_daemon(1));
    }
    ASSERT_TRUE(c.wait_log(3, "qdgsd.log", kCertainLine, kSettle, certain + 1));
    EXPECT_EQ(WaitForDomain(c, kAll, "1.42", kSettle), "1.42");
    // The members' recoveries ended with the old name server's PING.
    EXPECT_EQ(Count(c, 3, "1.42 kUnDown, NS::ENsState(9):kKowtow"), kowtows + 1);
  }
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_TRUE(c.exits(n).empty()) << n;
    if (n == 1) continue;
    EXPECT_EQ(Count(c, n, kBecomeNsTail), 0) << n;
    EXPECT_EQ(Count(c, n, State(12, "kRecoverAscending")), 0) << n;
    EXPECT_EQ(Count(c, n, " Got a TakeOverPhase1 message I like from "), 0) << n;
  }
  EXPECT_EQ(Count(c, 2, "Bad NS State for NodeIsVelk call!"), 0);
}

// kill -9 of the name server (its node dead), with member 4 stopped and
// reported dead meanwhile: node 2, the first survivor, takes the domain
// over through the three phases; member 4, back before the take-over, is
// undone by PING and kept; the killed daemon, restarted by the supervisor
// with incarnation 43, is inserted once its node is up again.
TEST_F(NsTakeOver, KilledNameServerIsTakenOverByTheCrownPrince) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_EQ(FormDomain(c), "1.42");
  // Groups led by the crown prince and by two members; the name server's
  // state report prints its table.
  ASSERT_TRUE(Insert(c, 3, "g1"));
  ASSERT_TRUE(Insert(c, 4, "g1"));
  ASSERT_TRUE(Insert(c, 5, "g2"));
  ASSERT_TRUE(Insert(c, 2, "g4"));
  ASSERT_NE(Command(c, 1, "query 2 1"), "");
  const std::set<std::string> before = AnchorPrint(c.log(1));
  EXPECT_EQ(before, (std::set<std::string>{"1.1 g1: GL: 3", "2.1 g2: GL: 5", "3.1 g4: GL: 2"}));

  ASSERT_TRUE(c.stop_daemon(4));
  ASSERT_TRUE(c.stop_beats(4));
  c.set_restart(1, true);
  ASSERT_TRUE(c.stop_beats(1));
  ASSERT_TRUE(c.kill_daemon(1));
  ASSERT_TRUE(c.wait_log(2, "qdgsd.log", State(11, "kRecoverAscend"), kEvent));
  // A lookup asked meanwhile waits for the new name server.
  ASSERT_NE(Command(c, 5, "insert g3 provider"), "");
  // Member 4 comes back only once node 2 has seen it die: on a loaded
  // machine its death can otherwise be reported after its beats resumed.
  ASSERT_TRUE(qdtest::wait_until([&] { return ReportedDown(c.log(2), 4); }, kEvent));
  ASSERT_TRUE(c.start_beats(4));
  ASSERT_TRUE(c.continue_daemon(4));

  EXPECT_EQ(WaitForDomain(c, {2, 3, 4, 5}, "2.42", kSettle), "2.42");
  EXPECT_GE(Count(c, 2, "went unDown"), 1);
  EXPECT_EQ(Count(c, 2, State(12, "kRecoverAscending")), 1);
  EXPECT_TRUE(c.wait_log(2, "qdgsd.log", "NS  TakeOver  protocol completed.", kEvent));
  // The dump states rebuilt the table: the same tokens and group leaders,
  // and the queued lookup answered.
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return Command(c, 5, "upcalls g3").find("SelfInsertedCallback=1") != std::string::npos;
      },
      kEvent));
  ASSERT_NE(Command(c, 2, "query 2 1"), "");
  std::set<std::string> after = AnchorPrint(c.log(2));
  EXPECT_EQ(after.erase("4.1 g3: GL: 5"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_NE(Command(c, 3, "query 1").find("Domain Established by 2"), std::string::npos);
  for (int n = 3; n <= kNodes; ++n) {
    EXPECT_EQ(Count(c, n, " Got a TakeOverPhase1 message I like from 2"), 1) << n;
    EXPECT_EQ(Count(c, n, " Got a TakeOverPhase2 message I like from 2.42"), 1) << n;
    EXPECT_EQ(Count(c, n, " Got a TakeOver Commit message I like from 2"), 1) << n;
    EXPECT_EQ(Count(c, n, kBecomeNsTail), 0) << n;
  }

  // Node 1 comes back: its new daemon is inserted into node 2's domain.
  ASSERT_TRUE(qdtest::wait_until([&] { return c.daemon_pid(1) > 0; }, kEvent));
  c.set_restart(1, false);
  ASSERT_TRUE(c.start_beats(1));
  EXPECT_EQ(WaitForDomain(c, kAll, "2.42", kSettle), "2.42");
  EXPECT_EQ(c.exits(1), std::vector<int>{128 + SIGKILL});
  // Proclaimed to, it gave up its own candidacy and grovelled.
  EXPECT_EQ(Count(c, 1, State(3, "kPendingInsert")), 1);
  EXPECT_EQ(Count(c, 1, State(4, "kInserting")), 1);
  EXPECT_GE(Count(c, 2, " Got a Grovel message from node 1 not in my domain."), 1);
  EXPECT_GE(Count(c, 2, " nodeIncarnation = 43"), 1);
  for (int n = 2; n <= kNodes; ++n) EXPECT_TRUE(c.exits(n).empty()) << n;
}

// Partition {1,2} | {3,4,5}: node 1 keeps its domain with node 2, node 3
// takes over the other side; after the heal the bigger domain wins, node
// 1 dissolves its own (exit 10, or 11 when its die timer ends it) and
// node 2 follows (exit 12); both are restarted and join node 3's domain.
TEST_F(NsPartition, PartitionHealsIntoTheBetterDomain) {
  gsd_cluster::cluster& c = Cluster();
  ASSERT_EQ(FormDomain(c), "1.42");
  ASSERT_TRUE(c.partition({{1, 2}, {3, 4, 5}}));
  EXPECT_EQ(WaitForDomain(c, {3, 4, 5}, "3.42", kSettle), "3.42");
  ASSERT_TRUE(c.wait_log(1, "qdgsd.log", "NS  Delete  protocol completed.", kEvent));
  EXPECT_EQ(WaitForDomain(c, {1, 2}, "1.42", kSettle), "1.42");
  ASSERT_TRUE(c.wait_log(3, "qdgsd.log", "NS  TakeOver  protocol completed.", kEvent));
  ASSERT_TRUE(c.heal());

  ASSERT_TRUE(qdtest::wait_until([&] { return c.exits(1).size() == 1 && c.exits(2).size() == 1; },
                                 kSettle));
  EXPECT_EQ(WaitForDomain(c, kAll, "3.42", kSettle), "3.42");
  // One member list, the name server first.
  std::set<std::string> lists;
  for (int n = 1; n <= kNodes; ++n) lists.insert(Members(c, n));
  EXPECT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.begin()->rfind("3,", 0), 0u) << *lists.begin();
  EXPECT_EQ(std::count(lists.begin()->begin(), lists.begin()->end(), ','), kNodes - 1);
  const int nsExit = c.exits(1).back();
  EXPECT_TRUE(nsExit == 10 || nsExit == 11) << nsExit;
  EXPECT_EQ(c.exits(2).back(), 12);
  const std::string old1 = c.log(1, "qdgsd.log.1"), old2 = c.log(2, "qdgsd.log.1");
  EXPECT_NE(old1.find(".  He outranks me, so I'm killing my domain!"), std::string::npos);
  EXPECT_NE(old1.find(nsExit == 10 ? "I successfully dissolved ours, and am exiting to join it!"
                                   : "I attempted to dissolve ours, and am exiting to join it!"),
            std::string::npos);
  EXPECT_NE(old2.find(" Got a DieDomainDie message I \"like\" from "), std::string::npos);
  EXPECT_NE(old2.find("My NS discovered a better domain and dissolved ours. I am exiting to join "
                      "it!"),
            std::string::npos);
  // Node 3 stayed the name server of the better domain throughout.
  EXPECT_EQ(Count(c, 3, "killing my domain"), 0);
  EXPECT_EQ(Count(c, 3, kBecomeNsTail), 1);
  for (int n = 3; n <= kNodes; ++n) EXPECT_TRUE(c.exits(n).empty()) << n;
}

}  // namespace
