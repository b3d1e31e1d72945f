// Client failures end to end: gvkwatch clients of real qdgsd daemons (the
// name-server test daemon) join groups, some are killed with kill -9 (also
// a raw-frame client process holding several providers), and the
// survivors see the dead leave through the failure protocol (request 2).
// On a one-node domain the group's meta-group has a single node and runs
// the protocol without a broadcast; the daemon's object counts show every
// failed provider deleted once and every failure protocol gone.  On a
// three-node domain a failure travels to the group leader and back to
// every node.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_cluster::Initialize;
using supp_cluster::kEvent;
using supp_cluster::Word;

constexpr int kNode = 1;
const char kFailuresRow[] = " Failures (SFailureProtocol) ........ [";
const char kProvidersRow[] = "Providers (SProvider) ............... [";

struct OneDaemon {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(1); }
};
struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

// The provider id of instance on the node as gvkwatch prints it.
std::string IdOf(int instance, int node = kNode) { return supp_cluster::IdOf(instance, node); }

// A raw client's one-phase join that batches failure leaves, with the
// attributes gvkwatch -p 1 -l gives.
std::string OnePhaseBatchingLeaves(uint32_t token, const std::string& group, uint16_t instance) {
  constexpr size_t kBatchAt = 10, kPhasesAt = 12;
  std::string body = supp_client::join_body(token, group, instance);
  body.replace(kBatchAt, 2, supp_client::u16(2));
  body.replace(kPhasesAt, 2, supp_client::u16(1));
  return body;
}

// A gvkwatch member of a group and where its output goes.
struct Member {
  pid_t pid = -1;
  std::string file;
  std::string id;  // its provider id as gvkwatch prints it
};

template <typename Config>
class FailureClusterOf : public supp_cluster::DomainCluster<Config> {
 protected:
  using supp_cluster::DomainCluster<Config>::C;
  static std::string Command(const std::string& text, int node = kNode) {
    return supp_cluster::Command(C(), node, text);
  }
  static int Count(const std::string& text, int node = kNode) {
    return C().count(node, "qdgsd.log", text);
  }

  // Starts a member of group with instance (one-phase unless phases is
  // "n", its failure leaves batched when asked) once the previous client is
  // initialised, and waits for its join's approval.  False when it did not
  // get there.
  static bool Join(const std::string& group, int instance, bool batchLeaves, Member* m,
                   const char* phases = "1", int node = kNode,
                   const std::vector<std::string>& more = {}) {
    static int runs = 0;
    m->file = C().log_dir(node) + "/failure." + std::to_string(++runs) + ".out";
    m->id = IdOf(instance, node);
    std::vector<std::string> args = {
        "-j", group, "-i", std::to_string(instance), "-p", phases, "-n", "1000", "-t", "600"};
    if (batchLeaves) args.push_back("-l");
    args.insert(args.end(), more.begin(), more.end());
    if (!supp_cluster::StartWatch(C(), node, args, m->file, &m->pid)) return false;
    return qdtest::wait_until(
        [&] { return !FailureLines(qdtest::read_file(m->file), "protocol=1 ", m->id).empty(); },
        kEvent);
  }

  // The approved lines of out for protocol (request) that name id among
  // their changing providers.
  static std::vector<std::string> FailureLines(const std::string& out, const std::string& protocol,
                                               const std::string& id) {
    std::vector<std::string> lines;
    for (const std::string& line : supp_cluster::Lines(out, "approved ", {protocol})) {
      const size_t changing = line.find(" changing=[");
      if (changing != std::string::npos && line.find(id, changing) != std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }
  // The failure-leave lines of a survivor's output.
  static std::vector<std::string> Leaves(const Member& m) {
    return FailureLines(qdtest::read_file(m.file), "protocol=2 ", "");
  }

  // The constructed and destructed counts of an object-count row, as the
  // daemon writes them into its log after a fresh count display.
  static bool ObjectCounts(const char* row, long* made, long* gone) {
    const int shown = Count(kFailuresRow);
    if (Command("query 2 32").empty()) return false;
    if (!C().wait_log(kNode, "qdgsd.log", kFailuresRow, kEvent, shown + 1)) return false;
    const std::string log = C().log(kNode);
    const size_t at = log.rfind(row);
    if (at == std::string::npos) return false;
    const char* p = log.c_str() + at + std::string(row).size();
    char* end = nullptr;
    *made = std::strtol(p, &end, 10);
    if (!end || std::string(end).rfind("]/[", 0) != 0) return false;
    *gone = std::strtol(end + 3, nullptr, 10);
    return true;
  }

  // Providers constructed and not destructed; -1 when not shown.
  static long LiveProviders() {
    long made = 0, gone = 0;
    return ObjectCounts(kProvidersRow, &made, &gone) ? made - gone : -1;
  }
  // Every failure protocol made is gone again.
  static void ExpectFailuresBalanced() {
    long made = 0, gone = 0;
    ASSERT_TRUE(ObjectCounts(kFailuresRow, &made, &gone));
    EXPECT_GE(made, 1);
    EXPECT_EQ(made, gone);
  }
  // The survivor's failure-leave lines once the first came (none when none
  // came in time).
  static std::vector<std::string> AwaitLeaves(const Member& survivor) {
    (void)qdtest::wait_until([&] { return !Leaves(survivor).empty(); }, kEvent);
    return Leaves(survivor);
  }

  static void Kill(const Member& m) { kill(m.pid, SIGKILL); }
  static void Reap(const Member& m) {
    EXPECT_EQ(qdtest::wait_child(m.pid, kEvent), 128 + SIGKILL) << qdtest::read_file(m.file);
  }
};

using FailureCluster = FailureClusterOf<OneDaemon>;
using FailureAcrossNodes = FailureClusterOf<ThreeDaemons>;

// Three clients in g1; one killed with kill -9: the two others get the
// failure-leave notification naming it, with themselves as the current
// providers, and the dead provider is deleted.  Once all are killed, a new
// client joins the group alone.
TEST_F(FailureCluster, KilledClientLeavesThroughTheFailureProtocol) {
  Member m[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Join("g1", i + 1, false, &m[i])) << i;
  const long live = LiveProviders();
  ASSERT_GT(live, 0);

  Kill(m[2]);
  Reap(m[2]);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string> leaves = AwaitLeaves(m[i]);
    ASSERT_EQ(leaves.size(), 1u) << qdtest::read_file(m[i].file);
    const std::string& line = leaves.front();
    EXPECT_NE(line.find(" summary=0x1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" changing=[" + m[2].id + "]"), std::string::npos) << line;
    EXPECT_NE(line.find(" current=[" + m[0].id + " " + m[1].id + "]"), std::string::npos) << line;
  }
  EXPECT_EQ(LiveProviders(), live - 1);
  ExpectFailuresBalanced();
  // The survivors go too; their group is left without providers.
  for (int i = 0; i < 2; ++i) Kill(m[i]);
  for (int i = 0; i < 2; ++i) Reap(m[i]);
  EXPECT_TRUE(qdtest::wait_until([&] { return LiveProviders() == live - 3; }, kEvent));
  // The group left without providers takes a new one, alone.
  Member again;
  ASSERT_TRUE(Join("g1", 4, false, &again));
  EXPECT_FALSE(
      FailureLines(qdtest::read_file(again.file), "current=[" + again.id + "] ", again.id).empty())
      << qdtest::read_file(again.file);
  Kill(again);
  Reap(again);
}

// Three clients in g3, whose membership changes take n phases; one killed:
// the two others vote on its failure (an n-phase notification of request
// 2), and then its approval names it.
TEST_F(FailureCluster, NPhaseFailureIsVotedOnByTheSurvivors) {
  Member m[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Join("g3", i + 1, false, &m[i], "n")) << i;
  const long live = LiveProviders();
  Kill(m[2]);
  Reap(m[2]);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string> leaves = AwaitLeaves(m[i]);
    const std::string out = qdtest::read_file(m[i].file);
    ASSERT_EQ(leaves.size(), 1u) << out;
    EXPECT_NE(leaves.front().find(" changing=[" + m[2].id + "]"), std::string::npos) << out;
    // The n-phase notice of the failure, the survivor's vote, the outcome.
    size_t asked = out.find("\nn-phase ");
    while (asked != std::string::npos &&
           out.substr(asked, out.find('\n', asked + 1) - asked).find(" protocol=2 ") ==
               std::string::npos)
      asked = out.find("\nn-phase ", asked + 1);
    ASSERT_NE(asked, std::string::npos) << out;
    const size_t vote = out.find("\nvote 1 rc=0", asked);
    EXPECT_LT(vote, out.find(leaves.front())) << out;
  }
  EXPECT_EQ(LiveProviders(), live - 1);
  ExpectFailuresBalanced();
  for (int i = 0; i < 2; ++i) Kill(m[i]);
  for (int i = 0; i < 2; ++i) Reap(m[i]);
}

// A raw client's n-phase join under default reject, with the attributes
// gvkwatch -p n -d reject gives.
std::string NPhaseRejectingJoin(uint32_t token, const std::string& group, uint16_t instance) {
  constexpr size_t kDefaultVoteAt = 16;
  std::string body = supp_client::join_body(token, group, instance);
  body.replace(kDefaultVoteAt, 2, supp_client::u16(3));
  return body;
}

// Three members of g9 (n phases, default reject); the third proposes an
// n-phase provider message, and the second, a client process that votes on
// joins only, is killed with kill -9 while the message waits for its vote:
// the others see the message rejected with 0x20 (providers lost) and 0x8
// (default reject), then the killed one's failure leave.
TEST_F(FailureCluster, VoterKilledMidProtocolIsRejectedThenLeaves) {
  const std::vector<std::string> rejecting = {"-d", "reject"};
  Member a;
  ASSERT_TRUE(Join("g9", 1, false, &a, "n", kNode, rejecting));
  Member b;
  b.id = IdOf(2);
  C().as_node(kNode, [&] {
    b.pid = qdtest::fork_child([]() -> int {
      supp_client::client c;
      if (!Initialize(c)) return 3;
      if (!c.send(supp_client::kJoin, NPhaseRejectingJoin(1, "g9", 2))) return 4;
      // Approves every join, stays silent on everything else.
      for (int i = 0; i < 1200; ++i) {
        supp_client::notice n;
        if (!c.read_type(3, &n, 500)) continue;
        if (Word(n.body, 8) == 1) (void)supp_cluster::VoteOn(c, 1, n, 1);
      }
      return 0;
    });
  });
  ASSERT_GT(b.pid, 0);
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return !FailureLines(qdtest::read_file(a.file), "protocol=1 ", b.id).empty(); },
      kEvent))
      << qdtest::read_file(a.file);
  Member c;
  ASSERT_TRUE(Join("g9", 3, false, &c, "n", kNode, {"-d", "reject", "-m", "hello", "-P", "n"}));
  // The message waits for the silent voter.
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        const std::string out = qdtest::read_file(a.file);
        return out.find("n-phase ", out.find("changing=[" + c.id + "]")) != std::string::npos &&
               out.find("message=\"hello\"") != std::string::npos;
      },
      kEvent))
      << qdtest::read_file(a.file);
  kill(b.pid, SIGKILL);
  EXPECT_EQ(qdtest::wait_child(b.pid, kEvent), 128 + SIGKILL);
  for (const Member* m : {&a, &c}) {
    SCOPED_TRACE(m->id);
    const std::vector<std::string> leaves = AwaitLeaves(*m);
    const std::string out = qdtest::read_file(m->file);
    ASSERT_EQ(leaves.size(), 1u) << out;
    EXPECT_NE(leaves.front().find(" changing=[" + b.id + "]"), std::string::npos) << out;
    const size_t rejected = out.find("\nrejected ");
    ASSERT_NE(rejected, std::string::npos) << out;
    const std::string line = out.substr(rejected + 1, out.find('\n', rejected + 1) - rejected - 1);
    EXPECT_NE(line.find(" summary=0x28 "), std::string::npos) << line;
    EXPECT_LT(rejected, out.find(leaves.front())) << out;
  }
  for (const Member* m : {&a, &c}) Kill(*m);
  for (const Member* m : {&a, &c}) Reap(*m);
}

// Two clients in g2, which batches leaves, and a third client process
// holding three more providers of g2 on one session: kill -9 of that
// process fails the three together, and the two survivors get one failure
// notification with the three as changing providers.
TEST_F(FailureCluster, ThreeProvidersKilledAtOnceLeaveInOneNotification) {
  Member m[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Join("g2", i + 1, true, &m[i])) << i;
  const long live = LiveProviders();
  ASSERT_GT(live, 0);

  Member held[3];
  for (int i = 0; i < 3; ++i) held[i].id = IdOf(i + 3);
  pid_t child = -1;
  C().as_node(kNode, [&] {
    child = qdtest::fork_child([]() -> int {
      supp_client::client c;
      if (!Initialize(c)) return 3;
      for (uint16_t i = 3; i <= 5; ++i)
        if (!c.send(supp_client::kJoin, OnePhaseBatchingLeaves(i, "g2", i))) return 4;
      // Held until killed; the notices are read so that none waits.
      for (int i = 0; i < 1200; ++i) {
        supp_client::notice n;
        (void)c.read_type(4, &n, 500);
      }
      return 0;
    });
  });
  ASSERT_GT(child, 0);
  // Each of the three joins reaches the survivors.
  for (const Member& h : held)
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return !FailureLines(qdtest::read_file(m[0].file), "protocol=1 ", h.id).empty(); },
        kEvent))
        << h.id << qdtest::read_file(m[0].file);

  kill(child, SIGKILL);
  EXPECT_EQ(qdtest::wait_child(child, kEvent), 128 + SIGKILL);
  const std::string killed = held[0].id + " " + held[1].id + " " + held[2].id;
  for (const Member& survivor : m) {
    SCOPED_TRACE(survivor.id);
    const std::vector<std::string> leaves = AwaitLeaves(survivor);
    ASSERT_EQ(leaves.size(), 1u) << qdtest::read_file(survivor.file);
    EXPECT_NE(leaves.front().find(" changing=[" + killed + "]"), std::string::npos)
        << leaves.front();
    EXPECT_NE(leaves.front().find(" current=[" + m[0].id + " " + m[1].id + "]"), std::string::npos)
        << leaves.front();
  }
  EXPECT_EQ(LiveProviders(), live);
  ExpectFailuresBalanced();

  // Three client processes of g2 killed while the daemon is held: their
  // failures may reach the group apart, but each leaves once, none is lost.
  Member more[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Join("g2", i + 6, true, &more[i])) << i;
  ASSERT_TRUE(C().stop_daemon(kNode));
  for (const Member& x : more) Kill(x);
  for (const Member& x : more) Reap(x);
  ASSERT_TRUE(C().continue_daemon(kNode));
  for (const Member& x : more) {
    SCOPED_TRACE(x.id);
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return !FailureLines(qdtest::read_file(m[0].file), "protocol=2 ", x.id).empty(); },
        kEvent))
        << qdtest::read_file(m[0].file);
    EXPECT_EQ(FailureLines(qdtest::read_file(m[0].file), "protocol=2 ", x.id).size(), 1u);
  }
  EXPECT_EQ(LiveProviders(), live);
  for (const Member& survivor : m) Kill(survivor);
  for (const Member& survivor : m) Reap(survivor);
}

// One client of g7 on each of three nodes (node 1's first, so node 1 leads
// the group).  Node 2's client killed: its daemon sends the failure to the
// group leader, whose broadcast reaches every node, and the clients of
// nodes 1 and 3 see it leave.  Then node 1's (the group leader's) client
// killed: node 3's client sees it leave.
TEST_F(FailureAcrossNodes, KilledClientsLeaveOnEveryNode) {
  Member m[3];
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(Join("g7", 1, false, &m[n - 1], "1", n)) << n;
  // Every client has seen the three joins.
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return !FailureLines(qdtest::read_file(m[0].file), "protocol=1 ", m[2].id).empty(); },
      kEvent))
      << qdtest::read_file(m[0].file);

  Kill(m[1]);
  Reap(m[1]);
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    const std::vector<std::string> leaves = AwaitLeaves(m[i]);
    ASSERT_EQ(leaves.size(), 1u) << qdtest::read_file(m[i].file);
    EXPECT_NE(leaves.front().find(" changing=[" + m[1].id + "]"), std::string::npos)
        << leaves.front();
    EXPECT_NE(leaves.front().find(" current=[" + m[0].id + " " + m[2].id + "]"), std::string::npos)
        << leaves.front();
  }

  Kill(m[0]);
  Reap(m[0]);
  ASSERT_TRUE(qdtest::wait_until([&] { return Leaves(m[2]).size() == 2; }, kEvent))
      << qdtest::read_file(m[2].file);
  const std::string last = Leaves(m[2]).back();
  EXPECT_NE(last.find(" changing=[" + m[0].id + "]"), std::string::npos) << last;
  EXPECT_NE(last.find(" current=[" + m[2].id + "]"), std::string::npos) << last;
  Kill(m[2]);
  Reap(m[2]);
}

}  // namespace
