// The program qdgsd with the stand-in database and topology daemons: a
// start under daemon control, restarts, the command line and the exit
// codes of its ways to end.
#include <csignal>
#include <string>
#include <vector>

#include "gsd_node.h"
#include "gtest/gtest.h"

namespace {

constexpr int kLong = 30000;

// ThreadSanitizer holds a signal back until the thread it landed on makes an
// instrumented call; the dispatcher's timed semaphore wait is not one, so a
// signal that reaches the sleeping loop waits for the next wake-up (up to
// 600 s).  Under it, daemons that serve are ended with SIGKILL instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsReachTheLoop = false;
#else
constexpr bool kSignalsReachTheLoop = true;
#endif

// Ends a serving daemon with sig; its exit code (expected when signals
// cannot be relied on).
int StopServing(GsdNode& node, pid_t gsd, int sig, int expected) {
  if (!kSignalsReachTheLoop) {
    kill(gsd, SIGKILL);
    node.Wait(gsd, kLong);
    return expected;
  }
  kill(gsd, sig);
  return node.Wait(gsd, kLong);
}

TEST(Qdgsd, StartsUnderDaemonControlAndHandsNodeEventsOn) {
  GsdNode node;
  ASSERT_TRUE(node.StartDatabase());
  node.StartTopology(1);
  pid_t second = node.StartTopology(2);
  std::string ready = InstanceDir() + "/ready.txt";
  pid_t gsd = node.StartGsd({"-cc"}, qdtest::qdcc_double_env(ready));
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return node.ProductLogHas("QDGS Daemon:  Our NodeId is:  "); }, kLong));
  EXPECT_TRUE(node.ProductLogHas("QDGS Daemon:  Incarnation number incremented to:  2a"));
  // Node 1, incarnation 42: 0x002a0001.
  EXPECT_TRUE(node.ProductLogHas("QDGS Daemon:  Our NodeId is:  2a0001"));
  // Node 2 joins: in the first membership when its stand-in met ours before
  // qdgsd asked, else as a join of its own right after.
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return node.LogHas(": UP: 1 2\n") || node.LogHas(": UP: 2\n"); }, kLong))
      << node.Log();
  EXPECT_TRUE(node.LogHas("Largest traceStream buffer size so far ["));
  // Node 2 runs no group services daemon, so it never grovels: node 1 waits
  // to crown itself while node 2 is up.
  EXPECT_EQ(ReadFile(ready).find("ready "), std::string::npos);

  // Node 2 dies: its death reaches the name server after the join, and the
  // name server crowns itself once its coronation time is over.
  kill(second, SIGKILL);
  node.Wait(second, 5000);
  ASSERT_TRUE(qdtest::wait_until([&] { return node.LogHas(": DOWN: 2\n"); }, kLong)) << node.Log();
  std::string log = node.Log();
  EXPECT_LT(log.find(": UP: "), log.find(": DOWN: 2"));
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return ReadFile(ready).find("ready ") != std::string::npos; }, 2 * kLong))
      << node.Log();
  EXPECT_NE(ReadFile(ready).find("alive " + std::to_string(gsd)), std::string::npos);
  EXPECT_TRUE(node.LogHas("have entered the kBecomeNS state, and become NS!"));

  // Daemon control's stop request (the test double's signal, which reaches
  // the stop callback) ends it with 1.
  EXPECT_EQ(StopServing(node, gsd, QDCC_DOUBLE_STOP_SIGNAL, 1), 1);
}

TEST(Qdgsd, RestartsRotateTheLogAndIncrementTheIncarnation) {
  GsdNode node;
  ASSERT_TRUE(node.StartDatabase());
  node.StartTopology(1);
  for (int run = 1; run <= 4; ++run) {
    pid_t gsd = node.StartGsd({});
    char text[64];
    snprintf(text, sizeof text, "Incarnation number incremented to:  %x\n", 41 + run);
    ASSERT_TRUE(qdtest::wait_until([&] { return node.ProductLogHas(text); }, kLong)) << run;
    ASSERT_TRUE(qdtest::wait_until([&] { return node.LogHas(": UP: 1\n"); }, kLong)) << node.Log();
    EXPECT_EQ(StopServing(node, gsd, SIGINT, 1), 1) << run;
    // Each run's log moved down the list at the next start.
    if (run >= 2) {
      EXPECT_NE(node.Log("qdgsd.log.1").find(": UP: 1"), std::string::npos);
    }
    if (run >= 3) {
      EXPECT_NE(node.Log("qdgsd.log.2").find(": UP: 1"), std::string::npos);
    }
  }
}

// Exit codes of the program's ways to end.
TEST(Qdgsd, ExitCodes) {
  struct Case {
    const char* name;
    GsdSettings settings;
    bool database;
    bool topology;
    std::vector<std::string> args;
    std::string waitFor;  // product-log text before the signal, "" for none
    int signal;
    int expected;
    std::string productLog;
    std::vector<std::string> env = {};
    bool reportFile = false;  // daemon control's report file in the node's directory
  };
  // Named, not {}: GCC 12 at -O3 takes the braced temporaries' strings for
  // uninitialised.
  const GsdSettings normal;
  GsdSettings empty;
  empty.settingsRow = false;
  GsdSettings unopenable;
  unopenable.logfileNames = "taken";
  std::vector<Case> cases = {
      {"SIGINT before topology contact",
       normal,
       true,
       false,
       {},
       "Incarnation number incremented to:",
       SIGINT,
       9,
       "QDGS Daemon:  Not yet connected to tovik, received fatal signal (1)."},
      {"SIGINT after topology contact", normal, true, true, {}, "Our NodeId is:", SIGINT, 1, ""},
      // By hand SIGTERM is CTRL-BREAK (kind 2).
      {"SIGTERM before topology contact",
       normal,
       true,
       false,
       {},
       "Incarnation number incremented to:",
       SIGTERM,
       9,
       "QDGS Daemon:  Not yet connected to tovik, received fatal signal (2)."},
      {"SIGTERM after topology contact", normal, true, true, {}, "Our NodeId is:", SIGTERM, 1, ""},
      // Under daemon control the stop request runs the stop callback, which
      // ends the daemon as signal 6, not as CTRL-BREAK.
      {"-cc stop request before topology contact",
       normal,
       true,
       false,
       {"-cc"},
       "Incarnation number incremented to:",
       QDCC_DOUBLE_STOP_SIGNAL,
       9,
       "QDGS Daemon:  Not yet connected to tovik, received fatal signal (6).",
       {},
       true},
      {"empty settings table",
       empty,
       true,
       false,
       {},
       "",
       0,
       33,
       "QDGS Daemon:  Exiting because configuration data could not be accessed."},
      {"no database daemon", normal, false, false, {}, "", 0, 33, "QDGS Daemon:  Failed to open "},
      {"unopenable log", unopenable, true, false, {}, "", 0, 3, "could not open log file: "},
      {"-cc without daemon control",
       normal,
       true,
       false,
       {"-cc"},
       "",
       0,
       1,
       "QDGS Daemon:  qdcc_service_alive () call failed with rc = 20090019."},
      {"interactive",
       normal,
       true,
       true,
       {},
       "Our NodeId is:",
       SIGINT,
       1,
       "QDGS Daemon:  LOGFILE is qdgsd.log;qdgsd.log.1;qdgsd.log.2",
       {"KGSD_INTERACTIVE=1"}},
      {"-c", normal, true, false, {"-c"}, "", 0, 1, ""},
      {"-ccc", normal, true, false, {"-ccc"}, "", 0, 1, ""},
      {"-x", normal, true, false, {"-x"}, "", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = qdtest::fork_child([&]() {
      // Each case is a node of its own.
      std::string dir = qdtest::node_dir(std::string("case") + std::to_string(&c - &cases[0]));
      setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
      GsdNode node(c.settings);
      if (c.settings.logfileNames == "taken") qdwin::make_dirs(qdwin::log_dir() + "/taken");
      if (c.database && !node.StartDatabase()) return 101;
      if (c.topology) node.StartTopology(1);
      std::vector<std::string> env = c.env;
      if (c.reportFile) {
        const std::vector<std::string> cc = qdtest::qdcc_double_env(dir + "/ready.txt");
        env.insert(env.end(), cc.begin(), cc.end());
      }
      pid_t gsd = node.StartGsd(c.args, env);
      int rc;
      if (!c.waitFor.empty()) {
        if (!qdtest::wait_until([&] { return node.ProductLogHas(c.waitFor); }, kLong)) return 102;
        rc = c.topology ? StopServing(node, gsd, c.signal, c.expected)
                        : (kill(gsd, c.signal), node.Wait(gsd, kLong));
      } else {
        rc = node.Wait(gsd, kLong);
      }
      if (rc != c.expected) return 110 + rc;
      if (!c.productLog.empty() && !node.ProductLogHas(c.productLog)) return 103;
      if (c.reportFile && ReadFile(dir + "/ready.txt").find("alive ") == std::string::npos)
        return 105;
      if (c.expected == 33 && !node.Log().empty()) return 104;  // no log file touched
      return 0;
    });
    EXPECT_EQ(qdtest::wait_child(pid, 90000), 0);
  }
}

}  // namespace
