// Deactivate scripts of expelled providers, with real scripts: the
// arguments, directory and identity the script gets, the votes its outcome
// gives (exit 0 approves, another exit -7, the time limit -10), the
// watcher given up or deleted while the script runs (no zombie left), a
// failed wait, starts that fail, and the votes of the phases around the
// deactivate phase.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildExitWatcher.h"
#include "SExpelThread.h"
#include "SGroupName.h"
#include "SNodeTable.h"
#include "SProvider.h"
#include "SSuppNotice.h"
#include "STSuppNames.h"
#include "SVProtocol.h"
#include "SVote.h"
#include "SigChildren.h"
#include "frame_test_support.h"
#include "qdgsd_child_wait_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "supp_client_pair.h"
#include "supp_seam_support.h"
#include "trace_capture.h"

namespace {

// Each test runs one expel through a fixed sequence. Client writes the script and connects the
// client, Open brings a TestExpel to the point where its notice reaches the provider, and
// RunTheDeactivateScript or DeactivateTheProvider starts the work. ServeFor then pumps the
// dispatcher until the protocol has its vote, which the test compares with the provider's status,
// watcher and child. The seam swallows broadcasts and local notifications, so results are read
// from these objects, the captured trace and the files the script writes. The dispatcher, its
// child table and gMyNodeId are shared by the whole process.
constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG;
constexpr NodeNum kOwnNode = 1;
constexpr uint32_t kNobody = 65534;

class DeactSeam : public ScopedProductSeam {
 public:
  SNodeTable* table = nullptr;
  // Matches the two nodes the fixture adds to table_.
  int NumberOfNodes(SGroup*) override { return 2; }
  SNodeTable* GroupNodeTable(SGroup*) override { return table; }
  void SendBroadcast(SGroup*, SDaemonMessage*, Boolean) override {}
  void SendLocalNotification(SGroup*, SSuppNotice*) override {}
};

class DeactGroup : public SGroup {
 public:
  DeactGroup() {
    // The base has already allocated a name, so it is freed before being replaced. The new name is
    // the third argument the script is expected to print.
    delete groupName;
    groupName = new SGroupName("dsc_grp");
    protocolToken = SProtocolToken(SequenceNum(100), 40);
    weAreGL = TRUE;
  }
  // The stand-in group's base leaves the name it was given to its maker.
  ~DeactGroup() override {
    delete groupName;
    groupName = nullptr;
  }
  void EstablishDelayedProtocol(int) override {}
  void SendToGL(SDaemonMessage*, Boolean) override {}
};

// An n-phase expel with a deactivate phase and flag of the test's choice.
class TestExpel : public SVProtocol {
 public:
  TestExpel(SGroup* group, int16_t deactPhase, const char* flag)
      : SVProtocol(Expel, group, nullptr, nullptr), phase(deactPhase) {
    SetNumberPhases(2);
    // With a null flag expelFlag stays null, which the provider logs as "Deactivate flag is
    // NULL."; the destructor frees a flag made here.
    if (flag) expelFlag = new STSuppNames(flag);
  }
  ~TestExpel() override { delete expelFlag; }
  int GetRequestType() override { return kRequestJoin; }
  // One local voter, so the expelled provider's vote is the only one a test has to bring about.
  int NumberLocalVoters() override { return 1; }
  int16_t GetExpelPhase() override { return phase; }
  STSuppNames* GetExpelFlag() override { return expelFlag; }
  int16_t phase;
  STSuppNames* expelFlag = nullptr;
};

class ExpelledProvider : public SProvider {
 public:
  ExpelledProvider(SGroup* group, SSupplicant* client)
      : SProvider(kOwnNode, 1, 3, group, TRUE, FALSE, 2, 2) {
    supplicant = client;
    CopyClientDetails(client);
  }
  ~ExpelledProvider() override {
    // A provider deleted while its script still runs has not voted and still holds the protocol,
    // so that link is cut before the base destructor runs.
    if (votingProtocol) ClearVotingProtocol(votingProtocol);
  }
};

std::string CurrentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Signal 0 only probes. A zombie still has its pid and the probe succeeds, so true means the child
// was reaped and not merely that it ended. The wait is at most 20 seconds.
bool Gone(pid_t pid) {
  return qdtest::wait_until([&] { return kill(pid, 0) != 0; }, 20000);
}

// Dispatcher passes until pred holds, at most 20 s.
bool ServeFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops after 200 passes or at the deadline, whichever comes first. The clock is read only
  // between passes, so a pass that blocks can overrun the deadline by its own length.
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (pred()) return true;
    gDispatchControl->RunOnePass();
  }
  // The last pass may have fulfilled the condition, so it is tested once more before giving up.
  return pred();
}

class DeactivateTest : public ::testing::Test {
 protected:
  DeactivateTest() : trace_(kLevels), table_(128, &group_) {
    savedNode_ = gMyNodeId.nodeNumber;
    // The node number is a process global; the destructor puts the saved value back for the tests
    // that follow.
    gMyNodeId.nodeNumber = kOwnNode;
    table_.AddNode(1);
    table_.AddNode(2);
    seam_.table = &table_;
    // A directory every user may enter and write: the client's.
    char dir[] = "/tmp/qddeact.XXXXXX";
    // If mkdtemp fails, dir_ stays empty and the destructor skips its rm command.
    if (mkdtemp(dir)) dir_ = dir;
    // mkdtemp creates the directory with mode 0700, which would keep out a script that runs under
    // another uid.
    chmod(dir_.c_str(), 0777);
    // When the tests run as root the client names 65534 as its uid and gid; otherwise it names the
    // process's own ids.
    uid_ = geteuid() == 0 ? kNobody : geteuid();
    // Bounds each dispatcher pass to a second, whatever else is queued.
    tick_ = new TickJob();
    gid_ = geteuid() == 0 ? kNobody : getegid();
  }
  ~DeactivateTest() override {
    // Only a failed test prints its trace, and only the last 6000 characters, where the outcome is
    // found.
    if (HasFailure()) {
      const std::string t = trace_.text();
      std::cerr << t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
    }
    delete tick_;
    delete client_;
    gMyNodeId.nodeNumber = savedNode_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  // A script in the client's directory with body; the client names it.
  void Client(const std::string& body, bool withScript = true) {
    // The file is written even when withScript is false; the client then just passes a null path.
    // The NoScript case therefore tests a missing name, not a missing file.
    const std::string script = dir_ + "/deact.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << body << "\n";
    }
    chmod(script.c_str(), 0755);
    client_ = endpoint_.Connect();
    // A failed ASSERT returns from this helper only, so the calling test goes on.
    ASSERT_NE(client_, nullptr);
    client_->HandleInitMessage(4242, nullptr,
                               withScript ? new STSuppNames(script.c_str()) : nullptr, uid_, gid_,
                               2, new STSuppNames(dir_.c_str()));
  }
  // Opens the expel's vote for the provider.
  void Open(TestExpel& p, ExpelledProvider& provider, uint16_t timeLimit) {
    // The limit and default vote are set before the first Execute, and the provider is tied to the
    // protocol between the two calls. The notice is required only after the second. A time limit
    // of 0 means none.
    p.SetTimeLimit(timeLimit);
    p.SetDefaultVote(1);
    p.Execute();
    provider.SetVotingProtocol(&p);
    p.Execute();
    ASSERT_NE(p.GetNotice(), nullptr);
    provider.SendMessage(p.GetNotice());
  }
  // Searches all that was captured since the fixture was built, so a negative check covers the
  // whole test up to that point.
  bool Logged(const std::string& s) const { return trace_.text().find(s) != std::string::npos; }
  static bool Voted(const SVProtocol& p) { return p.VoteSubmitted() == TRUE; }

  // Member order matters: trace_ is built first and destroyed last, so it covers the other
  // members' whole life, and group_ precedes table_, which is given its address.
  TraceCapture trace_;
  DeactSeam seam_;
  DeactGroup group_;
  SNodeTable table_;
  ClientEndpoint endpoint_;
  SSupplicant* client_ = nullptr;
  NodeNum savedNode_ = 0;
  std::string dir_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  TickJob* tick_ = nullptr;
};

struct ExitCase {
  const char* name;
  int exitCode;
  // Not looked at when failureVote is nonzero.
  int vote;         // the provider's vote, when no failure
  int failureVote;  // the failure vote, else 0
  // The values the tests see are -1 while the script runs, 0 after exit 0, 1 after a bad exit, a
  // failed wait or a failed start, and 2 after the time limit.
  int deactStatus;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class DeactivateExitTest : public DeactivateTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(DeactivateExitTest, TheScriptsExitGivesTheVote) {
  const ExitCase& c = GetParam();
  // The script writes $0, each argument, its uid and its directory, one per line. The quoted "$@"
  // keeps the flag "a b" on a single line. The file is complete before the exit that brings the
  // vote, so it can be read once the vote is in.
  Client("{ for a in \"$0\" \"$@\"; do echo \"$a\"; done; id -u; pwd; } > \"$PWD/out\"\nexit " +
         std::to_string(c.exitCode));
  const std::string before = CurrentDir();
  // The counters run on across tests, so only the differences from this snapshot are compared.
  const SuppCountPair watchers = SuppCounted<SExpelThread>::Counts();
  TestExpel p(&group_, 1, "a b");
  ExpelledProvider provider(&group_, client_);
  Open(p, provider, 30);
  provider.RunTheDeactivateScript(&p, 1, 1, 2, 30);
  ASSERT_NE(provider.ExpelThread(), nullptr);
  EXPECT_EQ(provider.DeactStatus(), -1);
  EXPECT_NE(provider.VoteTimeLimit(), nullptr);
  // ServeFor gives up after about 20 seconds, before the script's limit of 30, so a vote seen here
  // comes from the exit and not from the limit.
  ASSERT_TRUE(ServeFor([&] { return Voted(p); }));
  EXPECT_EQ(provider.DeactStatus(), c.deactStatus);
  EXPECT_EQ(provider.DeactExitCode(), c.exitCode);
  EXPECT_EQ(provider.ExpelThread(), nullptr);
  EXPECT_EQ(provider.VoteTimeLimit(), nullptr);
  // A bad exit is recorded as a failure and not as an ordinary vote: exit 3 gives one failure of
  // -7, while exit 0 gives no failure and an approving vote.
  if (c.failureVote) {
    ASSERT_EQ(p.Vote().NumberOfFailures(), 1);
    EXPECT_EQ(p.Vote().FailureVote(0), c.failureVote);
  } else {
    EXPECT_EQ(p.Vote().NumberOfFailures(), 0);
    EXPECT_EQ(p.Vote().GetVote(), c.vote);
  }
  // One argument each, the flag with its blank; the client's credential pid
  // and uid (the session's, not what the client claimed) and directory; the
  // daemon's own directory unchanged.
  EXPECT_EQ(qdtest::read_file(dir_ + "/out"),
            dir_ + "/deact.sh\n" + std::to_string(client_->GetProcessId()) +
                "\n30\ndsc_grp\na b\n" + std::to_string(client_->GetUserId()) + "\n" + dir_ + "\n");
  EXPECT_EQ(CurrentDir(), before);
  EXPECT_TRUE(Logged("Deactivate flag [a b]"));
  EXPECT_TRUE(Logged("Created thread! - id is "));
  const SuppCountPair after = SuppCounted<SExpelThread>::Counts();
  EXPECT_EQ(after.constructed - watchers.constructed, 1u);
  EXPECT_EQ(after.destructed - watchers.destructed, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Deactivate, DeactivateExitTest,
    ::testing::Values(ExitCase{"ExitZeroApproves", 0, SVote::kApproveVote, 0, 0},
                      ExitCase{"ExitThreeIsABadExit", 3, 0, SVote::kDeactScriptBadExit, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeactivateTest, ASleepingScriptGetsTheTimeLimitAndLeavesNoZombie) {
  // Three seconds outlast the limit of one, yet the script still ends well within the 20 seconds
  // that Gone waits.
  Client("sleep 3");
  TestExpel p(&group_, 1, nullptr);
  ExpelledProvider provider(&group_, client_);
  Open(p, provider, 1);
  provider.RunTheDeactivateScript(&p, 1, 1, 2, 1);
  ASSERT_NE(provider.DeactChild(), nullptr);
  // The pid is kept now because DeactChild is null once the script has been given up.
  const pid_t pid = provider.DeactChild()->GetPid();
  ASSERT_TRUE(ServeFor([&] { return Voted(p); }));
  ASSERT_EQ(p.Vote().NumberOfFailures(), 1);
  EXPECT_EQ(p.Vote().FailureVote(0), SVote::kDeactScriptTimeLimit);
  EXPECT_EQ(provider.DeactStatus(), 2);
  EXPECT_EQ(provider.ExpelThread(), nullptr);
  EXPECT_EQ(provider.DeactChild(), nullptr);
  // The child table has forgotten the pid although the script is still asleep, so the later
  // reaping does not depend on this entry.
  EXPECT_EQ(gDispatchControl->Children()->Locate(pid), nullptr);
  EXPECT_TRUE(Logged("Deactivate flag is NULL."));
  // The script ends later: reaped, never reported.
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(Logged("finished with status"));
  // A later phase finds the script given up: -10 again.
  EXPECT_EQ(provider.DeactStatus(), 2);
}

TEST_F(DeactivateTest, AProviderDeletedWhileItsScriptRunsTakesTheWatchAlong) {
  Client("sleep 1");
  const SuppCountPair watchers = SuppCounted<SExpelThread>::Counts();
  pid_t pid = 0;
  {
    // The inner scope destroys the provider first and then the protocol, about a second before the
    // script ends.
    TestExpel p(&group_, 1, nullptr);
    ExpelledProvider provider(&group_, client_);
    Open(p, provider, 0);
    provider.RunTheDeactivateScript(&p, 1, 1, 2, 0);
    ASSERT_NE(provider.DeactChild(), nullptr);
    pid = provider.DeactChild()->GetPid();
    EXPECT_EQ(provider.VoteTimeLimit(), nullptr);  // no time limit
  }
  EXPECT_EQ(gDispatchControl->Children()->Locate(pid), nullptr);
  const SuppCountPair after = SuppCounted<SExpelThread>::Counts();
  // Compares constructions with destructions, so the check is that no watcher is left over,
  // however many were made.
  EXPECT_EQ(after.constructed - watchers.constructed, after.destructed - watchers.destructed);
  EXPECT_TRUE(Gone(pid));
  // Nothing is posted for the deleted watcher.
  CountingDescriptor other;
  gDispatchControl->Post(&other);
  // The pass must return this descriptor; a job left behind by the deleted watcher would show up
  // here instead.
  EXPECT_EQ(gDispatchControl->RunOnePass(), &other);
  EXPECT_FALSE(Logged("Calling TSigChildren"));
  EXPECT_FALSE(Logged("No TSigChildren"));
}

// Does the real wait and then reports failure, so only the result is false and no child is left
// behind.
uint32_t FailedWait(qdwin::process_handle h, long ms) {
  qdwin::wait_process(h, ms);  // the script is still reaped
  return qdwin::WAIT_FAILED;
}

TEST_F(DeactivateTest, AFailedWaitIsABadExit) {
  Client("exit 0");
  qdgsd_child_wait_os_calls calls;
  calls.waitProcess = FailedWait;
  // Installed before the script starts, so that the wait for it already goes through FailedWait.
  // The script exits 0 and has no time limit, so the bad exit can come only from the failed wait.
  qdtest::scoped_os<qdgsd_child_wait_os_calls> seam(qdgsd_child_wait_os, qdgsd_child_wait_reset_os,
                                                    calls);
  TestExpel p(&group_, 1, nullptr);
  ExpelledProvider provider(&group_, client_);
  Open(p, provider, 0);
  provider.RunTheDeactivateScript(&p, 1, 1, 2, 0);
  ASSERT_TRUE(ServeFor([&] { return Voted(p); }));
  ASSERT_EQ(p.Vote().NumberOfFailures(), 1);
  EXPECT_EQ(p.Vote().FailureVote(0), SVote::kDeactScriptBadExit);
  EXPECT_EQ(provider.DeactStatus(), 1);
  EXPECT_EQ(provider.ExpelThread(), nullptr);
}

struct StartCase {
  const char* name;
  bool withScript;
  size_t flagBytes;  // a flag of this many bytes (0: none)
  const char* logged;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DeactivateStartTest : public DeactivateTest,
                            public ::testing::WithParamInterface<StartCase> {};

TEST_P(DeactivateStartTest, AScriptThatCannotStartIsABadExitAtOnce) {
  const StartCase& c = GetParam();
  // The script would leave a file named ran, whose absence at the end shows that it never started.
  Client("touch \"$PWD/ran\"", c.withScript);
  const std::string flag(c.flagBytes, 'f');
  TestExpel p(&group_, 1, c.flagBytes ? flag.c_str() : nullptr);
  ExpelledProvider provider(&group_, client_);
  Open(p, provider, 30);
  provider.RunTheDeactivateScript(&p, 1, 1, 2, 30);
  // The status is set by the time the call returns, with no dispatcher pass in between; the vote
  // is awaited separately below.
  EXPECT_EQ(provider.DeactStatus(), 1);
  EXPECT_EQ(provider.ExpelThread(), nullptr);
  EXPECT_TRUE(Logged(c.logged));
  ASSERT_TRUE(ServeFor([&] { return Voted(p); }));
  ASSERT_EQ(p.Vote().NumberOfFailures(), 1);
  EXPECT_EQ(p.Vote().FailureVote(0), SVote::kDeactScriptBadExit);
  EXPECT_NE(access((dir_ + "/ran").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Deactivate, DeactivateStartTest,
                         ::testing::Values(StartCase{"NoScript", false, 0,
                                                     "but null path to deactivate script!"},
                                           StartCase{"ArgumentsBeyondTheLine", true, 1000,
                                                     "Error forking deactivate script"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The deactivate phase is 2, so the script's body never runs here: the first call comes in phase
// 1, too early, and the second in phase 3, too late.
TEST_F(DeactivateTest, PhasesAroundTheDeactivatePhase) {
  Client("sleep 2");
  TestExpel p(&group_, 2, nullptr);
  ExpelledProvider provider(&group_, client_);
  Open(p, provider, 0);
  provider.YouAreBeingExpelled(2);
  SSuppNotice* notice = p.GetNotice();
  // Phase 1, before the deactivate phase: Continue, the client sees nothing.
  provider.DeactivateTheProvider(notice, &p);
  ASSERT_TRUE(ServeFor([&] { return Voted(p); }));
  EXPECT_EQ(p.Vote().GetVote(), SVote::kContinueVote);
  EXPECT_EQ(provider.DeactChild(), nullptr);
  // A later phase while the script is still expected: -10.
  TestExpel later(&group_, 2, nullptr);
  later.SetThisPhase(3);
  Open(later, provider, 0);
  // Set again after Open's two Execute calls, so that the provider surely sees phase 3, past the
  // deactivate phase 2.
  later.SetThisPhase(3);
  provider.DeactivateTheProvider(later.GetNotice(), &later);
  EXPECT_TRUE(Logged("Deactivate script still outstanding!"));
  ASSERT_TRUE(ServeFor([&] { return Voted(later); }));
  ASSERT_EQ(later.Vote().NumberOfFailures(), 1);
  // No child was ever started, yet the vote is the time limit's, because the provider still counts
  // the script as outstanding.
  EXPECT_EQ(later.Vote().FailureVote(0), SVote::kDeactScriptTimeLimit);
}

}  // namespace
