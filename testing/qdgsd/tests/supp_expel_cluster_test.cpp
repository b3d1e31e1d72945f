// Expels on two real daemons: a raw-frame client on node 1 expels a client
// of another user on node 2 in an n-phase expel whose deactivate phase runs
// the expelled client's deactivate script on node 2.  The script writes its
// arguments, uid and working directory; its outcome is the expelled
// provider's vote (exit 0 approve, exit 3 -7, a script that outlives the
// time limit -10, no script -7), seen in the expel's summary code.  A
// client that dies while being expelled has its failure held back until
// the expel is rejected.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_client::u32;
using supp_cluster::Id;
using supp_cluster::kApproved;
using supp_cluster::kEvent;
using supp_cluster::kNPhase;
using supp_cluster::kRejected;
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;

using namespace supp_cluster::wire;
constexpr uint32_t kBadExitSummary = 0x400;
constexpr uint32_t kTimeLimitSummary = 0x800;
constexpr int kExpelledNode = 2;
constexpr char kCopyBuilt[] = "GL told us to create an expel protocol!";

// What the expelled client's process ends with.
constexpr int kNoRoot = 125;
constexpr int kOutcomeBase = 10;  // + the final notice's type

// The script's first lines: its arguments one a line, its uid and its
// directory, into "out" in the directory it runs in.
constexpr char kRecord[] =
    "{ for a in \"$0\" \"$@\"; do echo \"$a\"; done; id -u; pwd; } > \"$PWD/out.tmp\"; "
    "mv \"$PWD/out.tmp\" \"$PWD/out\"";

struct TwoDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(2); }
};

std::string Cwd(pid_t pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class ExpelCluster : public supp_cluster::RawClientCluster<TwoDaemons> {
 protected:
  void SetUp() override {
    RawClientCluster::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    char dir[] = "/tmp/qdexpel.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir_.c_str(), 0777);
    supp_cluster::LetGroupThrough(C().node_dir(kExpelledNode) + "/run");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      const std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir_;
    }
    RawClientCluster::TearDown();
  }

  // Writes the deactivate script (its record, then body) into the client's
  // directory.
  std::string Script(const std::string& body) const {
    const std::string path = dir_ + "/deact.sh";
    std::ofstream(path) << "#!/bin/sh\n" << kRecord << "\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // A client of user nobody on node 2 that names script (none when empty)
  // and the test's directory, joins group as instance and waits for the
  // expel's final notice; its process id, or -1.
  pid_t StartExpellee(const std::string& script, const std::string& group,
                      uint16_t instance) const {
    pid_t child = -1;
    const std::string dir = dir_;
    C().as_node(kExpelledNode, [&] {
      child = qdtest::fork_child([&]() -> int {
        if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(qdtest::nobody_uid) != 0)
          return kNoRoot;
        client c;
        supp_client::init_request init;
        init.pid = 1;  // the session's pid counts, not this one
        init.script = script;
        init.directory = dir;
        std::string join = supp_client::join_body(1, group, instance);
        join.replace(12, 2, supp_client::u16(1));  // one-phase membership
        if (!c.ok() || !c.send(supp_client::kInit, supp_client::init_body(init)) ||
            !c.send(supp_client::kJoin, join))
          return 2;
        supp_client::notice n;
        if (!c.read_type(kApproved, &n, kEvent)) return 3;
        std::ofstream(dir + "/joined") << "joined\n";
        for (int i = 0; i < 400; ++i) {
          if (c.read(&n, 500) == client::read_result::notice &&
              (n.type == kApproved || n.type == kRejected) && Word(n.body, 8) == kExpelRequest)
            return kOutcomeBase + static_cast<int>(n.type);
        }
        return 4;
      });
    });
    return child;
  }

  // The expel by provider token/instance of node 1 of the provider
  // (instance, 2), n-phase with the time limit, deactivate phase 1 and
  // flag, under the group token of notice n.
  static bool Expel(client* c, uint32_t token, uint16_t proposer, const ProtocolNotice& n,
                    uint16_t target, uint32_t timeLimit, const std::string& flag) {
    const std::string f = n.Field(kTokenField);
    std::string body = supp_client::proposal_header(token, static_cast<uint16_t>(Word(f, 0)),
                                                    Word(f, 4), proposer, 1, 2, timeLimit) +
                       u32(1) + u32(1) + Id(target, kExpelledNode) +
                       u32(static_cast<uint32_t>(flag.size())) + flag;
    return c->send(supp_client::kExpel, body);
  }

  // Votes first in the expel's first n-phase notice and vote in each later
  // one until its final notice comes to c; false when none came.
  static bool Outcome(client* c, uint32_t token, uint32_t first, uint32_t vote,
                      ProtocolNotice* out) {
    for (int i = 0, phases = 0; i < 8; ++i) {
      supp_client::notice n;
      if (c->read(&n, 2 * kEvent) != client::read_result::notice) return false;
      if (n.type == kNPhase) {
        if (!supp_cluster::VoteOn(*c, token, n, phases++ == 0 ? first : vote)) return false;
        continue;
      }
      if ((n.type == kApproved || n.type == kRejected) && Word(n.body, 8) == kExpelRequest)
        return supp_cluster::Decode(n, out);
    }
    return false;
  }

  std::string dir_;
};

struct ScriptCase {
  const char* name;
  const char* body;  // null: the client names no script
  uint32_t timeLimit;
  uint32_t summaryBit;         // 0: none of the script's failure bits
  uint32_t firstVote;          // the expelling client's vote in the first phase
  bool expelledFirst = false;  // the client to expel joins first
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ExpelScriptCluster : public ExpelCluster, public ::testing::WithParamInterface<ScriptCase> {};

// The script's arguments arrive one by one (the flag "a b" as one), it runs
// as the client's user in the client's directory, the daemon's own
// directory stays; its outcome is the expelled provider's vote, which the
// expel's summary code shows; the expelled provider leaves the group and
// its client gets the approved notice.
TEST_P(ExpelScriptCluster, TheScriptsOutcomeIsTheExpelledProvidersVote) {
  const ScriptCase& k = GetParam();
  static uint16_t round = 0;
  ++round;
  const std::string group = "ex" + std::to_string(round);
  const uint16_t expeller = static_cast<uint16_t>(10 * round + 1);
  const uint16_t expelled = static_cast<uint16_t>(10 * round + 2);
  ProtocolNotice joined, seen, outcome;
  const std::string script = k.body ? Script(k.body) : "";
  const std::string daemonDir = Cwd(C().daemon_pid(kExpelledNode));
  client* a = nullptr;
  pid_t child = -1;
  if (k.expelledFirst) {
    // The expelled client's node leads the group: the expel request
    // travels to it and it runs the expel itself.
    child = StartExpellee(script, group, expelled);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(
        qdtest::wait_until([&] { return !qdtest::read_file(dir_ + "/joined").empty(); }, kEvent))
        << "the client to expel did not join";
    a = Joined(group, expeller, 1, &seen);
    ASSERT_NE(a, nullptr);
  } else {
    a = Joined(group, expeller, 1, &joined);
    ASSERT_NE(a, nullptr);
    child = StartExpellee(script, group, expelled);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Next(a, kApproved, &seen)) << "no approved join of the client to expel";
  }
  // The node that does not lead builds its copy from the group leader's
  // broadcast.
  const int copyNode = k.expelledFirst ? 1 : kExpelledNode;
  const int copies = C().count(copyNode, "qdgsd.log", kCopyBuilt);
  ASSERT_TRUE(Expel(a, 1, expeller, seen, expelled, k.timeLimit, "a b"));
  ASSERT_TRUE(Outcome(a, 1, k.firstVote, kVoteApprove, &outcome)) << "the expel did not end";
  const int rc = qdtest::wait_child(child, 2 * kEvent);
  if (rc == kNoRoot) GTEST_SKIP() << "needs root to take another user";

  // The group's default vote approves: the expel ends approved, the
  // script's failures show in the summary code.
  EXPECT_EQ(rc, kOutcomeBase + static_cast<int>(kApproved));
  EXPECT_EQ(outcome.summary & (kBadExitSummary | kTimeLimitSummary), k.summaryBit);
  EXPECT_EQ(outcome.Providers(kCurrentProviders), std::vector<std::string>{Id(expeller, 1)});
  // Approved in its first phase the notice names the expelled provider
  // (after a later phase only its own node's notice would).
  if (k.firstVote == kVoteApprove) {
    EXPECT_EQ(outcome.Providers(kChangingProviders),
              std::vector<std::string>{Id(expelled, kExpelledNode)});
  }
  EXPECT_EQ(Word(outcome.Field(kLeaveInfo), 0), 1u);
  EXPECT_EQ(Word(outcome.Field(kLeaveInfo), 4), 8u);  // leave code of an expel
  EXPECT_EQ(Cwd(C().daemon_pid(kExpelledNode)), daemonDir);
  EXPECT_TRUE(C().wait_log(copyNode, "qdgsd.log", kCopyBuilt, kEvent, copies + 1));
  if (!k.body) return;

  const std::string out = dir_ + "/out";
  ASSERT_TRUE(qdtest::wait_until([&] { return !qdtest::read_file(out).empty(); }, kEvent));
  EXPECT_EQ(qdtest::read_file(out), script + "\n" + std::to_string(child) + "\n" +
                                        std::to_string(k.timeLimit) + "\n" + group + "\na b\n" +
                                        std::to_string(qdtest::nobody_uid) + "\n" + dir_ + "\n");
  if (k.summaryBit != kTimeLimitSummary) return;
  // The script that outlived the time limit ends later, and is reaped.
  const std::string pidFile = dir_ + "/pid";
  ASSERT_TRUE(qdtest::wait_until([&] { return !qdtest::read_file(pidFile).empty(); }, kEvent));
  const pid_t script_pid = static_cast<pid_t>(std::atoi(qdtest::read_file(pidFile).c_str()));
  ASSERT_GT(script_pid, 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return kill(script_pid, 0) != 0; }, kEvent))
      << "the script is still there (a zombie?)";
}

INSTANTIATE_TEST_SUITE_P(
    Expel, ExpelScriptCluster,
    ::testing::Values(
        ScriptCase{"ExitZeroApproves", "exit 0", 30, 0, kVoteApprove},
        ScriptCase{"ExitThreeIsABadExit", "exit 3", 30, kBadExitSummary, kVoteApprove},
        // The phase after the script's votes by its outcome again.
        ScriptCase{"ALaterPhaseVotesByTheScriptsExit", "exit 0", 30, 0, kVoteContinue},
        ScriptCase{"ALaterPhaseRepeatsTheBadExit", "exit 3", 30, kBadExitSummary, kVoteContinue},
        ScriptCase{"ASleepingScriptGetsTheTimeLimit", "echo $$ > \"$PWD/pid\"\nsleep 8", 2,
                   kTimeLimitSummary, kVoteApprove},
        ScriptCase{"NoScriptIsABadExit", nullptr, 30, kBadExitSummary, kVoteApprove},
        ScriptCase{"TheExpelledClientsNodeLeads", "exit 0", 30, 0, kVoteApprove, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that dies while being expelled: its failure is held back while
// the expel runs and taken up once the expel is rejected, when a failure
// leave takes its provider out of the group.
TEST_F(ExpelCluster, AClientDyingWhileExpelledFailsOnceTheExpelIsRejected) {
  const std::string group = "exdie";
  const uint16_t expeller = 91;
  const uint16_t expelled = 92;
  ProtocolNotice joined, seen, outcome, failure;
  client* a = Joined(group, expeller, 1, &joined);
  ASSERT_NE(a, nullptr);
  const pid_t child = StartExpellee(Script("exit 0"), group, expelled);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Next(a, kApproved, &seen)) << "no approved join of the client to expel";
  const char kHeldBack[] = "Provider being expelled, ignore supplicant failure at this point.";
  const int heldBack = C().count(kExpelledNode, "qdgsd.log", kHeldBack);
  ASSERT_TRUE(Expel(a, 1, expeller, seen, expelled, 30, ""));
  supp_client::notice phase;
  ASSERT_TRUE(a->read_type(kNPhase, &phase, 2 * kEvent)) << "no phase of the expel";
  // The expelled provider's vote is in once its script ended.
  ASSERT_TRUE(
      qdtest::wait_until([&] { return !qdtest::read_file(dir_ + "/out").empty(); }, kEvent));
  kill(child, SIGKILL);
  const int rc = qdtest::wait_child(child, kEvent);
  if (rc == kNoRoot) GTEST_SKIP() << "needs root to take another user";
  ASSERT_TRUE(C().wait_log(kExpelledNode, "qdgsd.log", kHeldBack, kEvent, heldBack + 1));
  ASSERT_TRUE(supp_cluster::VoteOn(*a, 1, phase, kVoteReject));
  ASSERT_TRUE(Outcome(a, 1, kVoteReject, kVoteReject, &outcome)) << "the expel did not end";
  EXPECT_EQ(Word(phase.body, 0), kNPhase);
  EXPECT_EQ(outcome.request, kExpelRequest);
  ASSERT_TRUE(Next(a, kApproved, &failure)) << "the held-back failure did not run";
  EXPECT_EQ(failure.request, kFailureLeaveRequest);
  EXPECT_EQ(failure.Providers(kChangingProviders),
            std::vector<std::string>{Id(expelled, kExpelledNode)});
  EXPECT_EQ(failure.Providers(kCurrentProviders), std::vector<std::string>{Id(expeller, 1)});
}

}  // namespace
