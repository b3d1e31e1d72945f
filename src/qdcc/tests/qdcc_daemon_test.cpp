// Daemon control end to end on one node: qdccmgr start, stop and restart,
// the controller qdccd supervising test components (qdcc_test_component)
// through the real component side, its retries, node shutdown and crash
// path, and the manager's probes of what an earlier run left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qdcc_node.h"
#include "qdcc_os.h"
#include "qdtest.h"
#include "qdwin/errors.h"

namespace {

using qdcc_test::component;
using qdcc_test::qdcc_node;
using qdcc_test::settings;

// Exit statuses of the manager as a shell sees its 32-bit codes.
constexpr int kOk = 0, kAlreadyExists = 1, kTimeout = 2, kConfiguration = 2, kUsage = 3,
              kNotFound = 5, kDoesNotExist = 0x0b, kRecoveryMode = 0x16, kEnvNotSet = 0x19;

settings three(int startup_ms = 2000, int shutdown_ms = 300) {
  settings s;
  s.components = {{"c1", "comp1", startup_ms, shutdown_ms},
                  {"c2", "comp2", startup_ms, shutdown_ms},
                  {"c3", "comp3", startup_ms, shutdown_ms}};
  s.startup_timeout = 5000;
  return s;
}

bool alive(uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string stat = qdtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string cmdline(uint32_t pid) {
  std::string s = qdtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

uint32_t state(const qdcc_node& n) {
  QDCC_CONFIG b;
  return n.block(&b) ? b.state : 0xFFFFFFFFu;
}

bool wait_log(const qdcc_node& n, const std::string& text, int timeout_ms, int times = 1) {
  return qdtest::wait_until([&] { return n.count(text) >= times; }, timeout_ms);
}

TEST(QdccManager, UsageAndMissingDatabase) {
  qdcc_node n(three());
  struct row {
    std::vector<std::string> words;
    int status;
    std::string text;
  } rows[] = {
      {{}, kUsage, "Usage: qdccmgr <start | stop | restart>\n"},
      {{"Start"}, kUsage, "Usage: qdccmgr <start | stop | restart>\n"},
      {{"halt"}, kUsage, "Usage: qdccmgr <start | stop | restart>\n"},
  };
  for (const row& r : rows) {
    std::string out;
    EXPECT_EQ(n.manager(r.words, &out), r.status);
    EXPECT_EQ(out, r.text);
  }
  // No meta database: every command, even an unknown word.
  const std::string empty = qdtest::node_dir("empty");
  for (const char* word : {"start", "bogus"}) {
    const std::string out = empty + "/out";
    EXPECT_EQ(qdtest::run_to_file(qdtest::bin("qdccmgr"), "qdccmgr", {word}, out,
                                  {"QD_INSTANCE_DIR=" + empty}),
              kEnvNotSet);
    // Standard output and error together: the database's own note comes first.
    const std::string text = qdtest::read_file(out);
    EXPECT_EQ(text.substr(text.size() > 29 ? text.size() - 29 : 0), "Environment variable not set\n");
    EXPECT_NE(text.find("QD_INSTANCE_DIR names the node's directory"), std::string::npos) << text;
  }
}

// From a plain shell: help without a node, and the installation's variable
// named when the daemons' programs cannot be found.
TEST(QdccManager, HelpAndTheInstallationNamed) {
  qdcc_node n(three());
  const std::string out = qdtest::node_dir("plain") + "/out";
  for (const char* word : {"--help", "-h"}) {
    EXPECT_EQ(qdtest::run_to_file(qdtest::bin("qdccmgr"), "qdccmgr", {word}, out,
                                  {"QD_INSTANCE_DIR=", "QD_INSTALL_DIR="}),
              kOk);
    const std::string text = qdtest::read_file(out);
    EXPECT_EQ(text.rfind("Usage: qdccmgr <start | stop | restart>\n", 0), 0u) << text;
    EXPECT_EQ(text.find("not set"), std::string::npos) << text;
  }
  EXPECT_EQ(qdtest::run_to_file(qdtest::bin("qdccmgr"), "qdccmgr", {"start"}, out,
                                {"QD_INSTANCE_DIR=", "QD_INSTALL_DIR="}),
            kEnvNotSet);
  EXPECT_NE(qdtest::read_file(out).find("neither QD_INSTANCE_DIR"), std::string::npos);
  EXPECT_EQ(qdtest::run_to_file(qdtest::bin("qdccmgr"), "qdccmgr", {"start"}, out,
                                {"QD_INSTANCE_DIR=" + n.dir(), "QD_INSTALL_DIR="}),
            8);
  const std::string text = qdtest::read_file(out);
  EXPECT_NE(text.find("Failed to retrieve configuration name\n"), std::string::npos) << text;
  EXPECT_NE(text.find("QD_INSTALL_DIR is not set"), std::string::npos) << text;
}

TEST(QdccManager, StartStopAndTheirRepeats) {
  qdcc_node n(three());
  std::string out;
  ASSERT_EQ(n.manager({"start"}, &out), kOk) << out << n.log();
  EXPECT_EQ(out, " Start command successfully completed \n");
  QDCC_CONFIG b;
  ASSERT_TRUE(n.block(&b));
  EXPECT_EQ(b.state, QDCC_STATE_ALL_RUNNING);
  EXPECT_TRUE(alive(b.controller_pid));
  std::vector<uint32_t> pids;
  for (const char* id : {"c1", "c2", "c3"}) {
    const uint32_t pid = n.pid_of(id);
    EXPECT_TRUE(alive(pid)) << id;
    pids.push_back(pid);
  }
  EXPECT_EQ(cmdline(pids[0]), n.dir() + "/install/bin/comp1 -cc ");
  EXPECT_EQ(n.manager({"start"}, &out), kAlreadyExists);
  EXPECT_EQ(out, "Cluster Coordinator already exists\n");
  ASSERT_EQ(n.manager({"stop"}, &out), kOk) << n.log();
  EXPECT_EQ(out, " Stop command successfully completed \n");
  EXPECT_EQ(n.count(" QDCC deletes DAEMON PROCESS"), 1);
  EXPECT_FALSE(alive(b.controller_pid));
  for (size_t i = 0; i < pids.size(); ++i) {
    EXPECT_TRUE(qdtest::wait_until([&] { return !alive(pids[i]); }, 2000)) << i;
    EXPECT_EQ(n.steps("comp" + std::to_string(i + 1), "stop").size(), 1u) << i;
  }
  EXPECT_EQ(n.manager({"stop"}, &out), kDoesNotExist);
  EXPECT_EQ(out, "Cluster Coordinator does not exist\n");
  // A restart of a stopped node starts it.
  EXPECT_EQ(n.manager({"restart"}, &out), kOk) << n.log();
  EXPECT_EQ(out, " Restart command successfully completed \n");
  EXPECT_EQ(state(n), QDCC_STATE_ALL_RUNNING);
}

TEST(QdccController, KilledComponentRestartsAll) {
  settings s = three();
  s.restart_time_span = 0;  // a run of a second or more starts the count afresh
  qdcc_node n(s);
  ASSERT_EQ(n.manager({"start"}), kOk) << n.log();
  const uint32_t old[3] = {n.pid_of("c1"), n.pid_of("c2"), n.pid_of("c3")};
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(::kill(static_cast<pid_t>(old[2]), SIGKILL), 0);
  const std::string exit_line = " QDCC PROCESS EXIT c3  prcosess id = " + std::to_string(old[2]);
  ASSERT_TRUE(wait_log(n, exit_line, 5000)) << n.log();
  EXPECT_TRUE(wait_log(n, " QDCC retry counter = 0", 5000)) << n.log();
  EXPECT_TRUE(wait_log(n, " QDCC wait time = 0", 5000)) << n.log();
  EXPECT_GE(n.count("GOING to wait 300 for pid " + std::to_string(old[0]) + " to terminate."), 1);
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        return state(n) == QDCC_STATE_ALL_RUNNING && n.steps("comp1", "ready").size() == 2 &&
               n.steps("comp2", "ready").size() == 2 && n.steps("comp3", "ready").size() == 2;
      },
      8000))
      << n.log();
  const char* ids[] = {"c1", "c2", "c3"};
  for (int i = 0; i < 3; ++i) {
    const uint32_t pid = n.pid_of(ids[i]);
    EXPECT_NE(pid, old[i]);
    EXPECT_TRUE(alive(pid));
  }
}

// What a process's main thread waits in ("" when it runs or is gone).
std::string waits_in(pid_t pid) {
  return qdtest::read_file("/proc/" + std::to_string(pid) + "/wchan");
}

// A manager slow to acknowledge the controller (stopped meanwhile): the
// controller still waits for each component's readiness before it starts
// the next, so a late ready report is never taken for the next one's
// registration (which then found the start moved on past it and ended 4).
TEST(QdccController, EachComponentIsReadyBeforeTheNextStartsWhileTheManagerLags) {
  qdcc_node n(three(3000));
  n.behave("comp1", "ready_delay 300");
  n.behave("comp2", "delay 700");
  const pid_t manager = n.manager_async({"start"});
  ASSERT_GT(manager, 0);
  // Stopped once it has made the controller and waits for it to be up
  // (on a futex, not on the pipe of the controller's exec).
  const std::string children =
      "/proc/" + std::to_string(manager) + "/task/" + std::to_string(manager) + "/children";
  bool stopped = false;
  for (int i = 0; i < 10000 && !stopped; ++i) {
    if (!qdtest::read_file(children).empty() && waits_in(manager).rfind("futex", 0) == 0)
      stopped = ::kill(manager, SIGSTOP) == 0;
    if (!stopped) usleep(500);
  }
  ASSERT_TRUE(stopped);
  const bool all_ready =
      qdtest::wait_until([&] { return n.steps("comp3", "ready").size() == 1; }, 10000);
  ::kill(manager, SIGCONT);
  EXPECT_TRUE(all_ready) << n.log();
  EXPECT_EQ(qdtest::wait_child(manager, 20000), kOk) << n.log();
  for (const char* c : {"comp1", "comp2", "comp3"}) {
    EXPECT_EQ(n.steps(c, "start").size(), 1u) << c << n.log();
    EXPECT_EQ(n.steps(c, "alive").size(), 1u) << c << n.log();
    EXPECT_EQ(n.steps(c, "ready").size(), 1u) << c << n.log();
  }
  EXPECT_EQ(n.count("COMPONENT TIMEOUT"), 0) << n.log();
}

TEST(QdccController, NeverRegisteringComponentExhaustsRetries) {
  settings s = three(300);
  s.restart_retry_count = 3;
  s.startup_timeout = 1500;  // the manager waits on while the controller retries
  qdcc_node n(s);
  n.behave("comp2", "never_register");
  const pid_t first = n.manager_async({"start"});
  ASSERT_TRUE(wait_log(n, " QDCC COMPONENT TIMEOUT c2, timeout value = 300", 5000)) << n.log();
  // A start while the controller retries counts as a success.
  std::string out;
  EXPECT_EQ(n.manager({"start"}, &out), kOk);
  EXPECT_EQ(out, "Retry in progress.\n Start command successfully completed \n");
  EXPECT_EQ(qdtest::wait_child(first, 10000), kTimeout);
  EXPECT_EQ(n.count(" QDCC COMPONENT TIMEOUT c2, timeout value = 300"), 3) << n.log();
  EXPECT_EQ(n.steps("comp2", "start").size(), 3u);
  // The components of every failed attempt were stopped.
  for (uint32_t pid : n.steps("comp1", "start")) EXPECT_FALSE(alive(pid));
  for (uint32_t pid : n.steps("comp2", "start")) EXPECT_FALSE(alive(pid));
}

TEST(QdccController, ComponentFailingBetweenItsReports) {
  struct row {
    std::string behaviour, line;
    int timeout_ms;
  } rows[] = {
      {"never_ready", " QDCC COMPONENT TIMEOUT c1, timeout value = 700", 700},
      // Its end, not the time-out, ends the readiness wait.
      {"exit_between", " QDCC daemon DETECT PROCESS EXIT c1 ", 4000},
  };
  for (const row& r : rows) {
    settings s = three(r.timeout_ms);
    s.restart_retry_count = 0;
    s.startup_timeout = 5000;
    qdcc_node n(s);
    n.behave("comp1", r.behaviour);
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(n.manager({"start"}, &out), kTimeout) << r.behaviour << n.log();
    EXPECT_EQ(out, "Timeout occurred\n");
    EXPECT_EQ(n.count(r.line), 1) << r.behaviour << n.log();
    // Registration plus readiness: never more than twice the time-out
    // (and the shut-down time of what was started).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2 * 700 + 1500));
    n.manager({"stop"});
  }
}

// A component that ends normally (clearing its pid) while a later one is
// still starting fails the attempt all the same.  It ends well inside the
// third one's start, late enough that the daemon holds its process first
// on a loaded machine (one that is gone by then is a time-out instead).
TEST(QdccController, ComponentEndingDuringALaterStart) {
  settings s = three();
  s.restart_retry_count = 0;
  qdcc_node n(s);
  n.behave("comp1", "exit_after 600");
  n.behave("comp3", "delay 1500");
  std::string out;
  EXPECT_EQ(n.manager({"start"}, &out), kTimeout) << n.log();
  EXPECT_EQ(n.count(" QDCC daemon DETECT PROCESS failure "), 1) << n.log();
  EXPECT_EQ(n.count(" QDCC PROCESS EXIT c1  prcosess id = " +
                    std::to_string(n.steps("comp1", "start").at(0))),
            1)
      << n.log();
}

// A component that cannot be created fails the attempt, and what the
// attempt started is stopped before the next one (or the end).
TEST(QdccController, FailedAttemptStopsWhatItStarted) {
  settings s = three();
  s.restart_retry_count = 2;
  qdcc_node n(s);
  n.behave("comp1", "ready_delay 600");
  const pid_t start = n.manager_async({"start"});
  ASSERT_TRUE(qdtest::wait_until([&] { return n.steps("comp1", "alive").size() == 1; }, 5000));
  ::unlink((n.dir() + "/install/bin/comp2").c_str());
  EXPECT_EQ(qdtest::wait_child(start, 10000), kTimeout);
  // Each attempt's comp1 was stopped before the next attempt started one.
  EXPECT_EQ(n.file("components/comp1.log").find("start"), 0u);
  const std::vector<uint32_t> starts = n.steps("comp1", "start"), stops = n.steps("comp1", "stop");
  ASSERT_EQ(starts.size(), 2u) << n.file("components/comp1.log");
  EXPECT_EQ(stops, starts);
  const std::string steps = n.file("components/comp1.log");
  EXPECT_LT(steps.find("stop " + std::to_string(starts[0])),
            steps.find("start " + std::to_string(starts[1])))
      << steps;
  EXPECT_TRUE(n.steps("comp2", "start").empty());
}

TEST(QdccManager, StopKillsAComponentIgnoringIt) {
  qdcc_node n(three());
  n.behave("comp2", "ignore_stop");
  ASSERT_EQ(n.manager({"start"}), kOk) << n.log();
  const uint32_t c2 = n.pid_of("c2");
  std::string out;
  EXPECT_EQ(n.manager({"stop"}, &out), kOk);
  EXPECT_TRUE(qdtest::wait_until([&] { return !alive(c2); }, 2000));
  EXPECT_EQ(n.steps("comp2", "ignored").size(), 1u);
}

// Each component stops once those before it in the shut-down order (here
// comp3, comp2, comp1) have ended, so a daemon stops while the daemons it
// uses still serve; a slow one (comp3, 300 ms) holds the others back.
TEST(QdccManager, StopGoesInTheShutdownOrder) {
  qdcc_node n(three(2000, 2000));
  n.behave("comp3", "stop_delay 300");
  ASSERT_EQ(n.manager({"start"}), kOk) << n.log();
  std::string out;
  EXPECT_EQ(n.manager({"stop"}, &out), kOk) << out;
  const std::string want = "comp3 stop\ncomp3 end\ncomp2 stop\ncomp2 end\ncomp1 stop\ncomp1 end\n";
  EXPECT_TRUE(qdtest::wait_until([&] { return n.file("components/stops.log").size() >= want.size(); }, 5000));
  EXPECT_EQ(n.file("components/stops.log"), want);
}

TEST(QdccManager, StopAfterTheControllerDied) {
  qdcc_node n(three());
  n.behave("comp2", "ignore_stop");
  ASSERT_EQ(n.manager({"start"}), kOk) << n.log();
  QDCC_CONFIG b;
  ASSERT_TRUE(n.block(&b));
  const uint32_t c1 = n.pid_of("c1"), c2 = n.pid_of("c2");
  ASSERT_EQ(::kill(static_cast<pid_t>(b.controller_pid), SIGKILL), 0);
  // The abandoned stop lock stops every component that heeds it.
  EXPECT_TRUE(qdtest::wait_until([&] { return !alive(c1); }, 3000));
  EXPECT_TRUE(alive(c2));
  std::string out;
  EXPECT_EQ(n.manager({"stop"}, &out), kOk) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return !alive(c2); }, 2000));
  EXPECT_NE(n.file("log/qdtrc.log").find("off\n"), std::string::npos);
}

TEST(QdccManager, StopDuringAWaitingStart) {
  qdcc_node n(three());
  n.behave("comp2", "delay 1500");
  const pid_t start = n.manager_async({"start"});
  ASSERT_TRUE(qdtest::wait_until([&] { return n.steps("comp2", "start").size() == 1; }, 5000));
  std::string out;
  EXPECT_EQ(n.manager({"stop"}, &out), kOk) << out;
  EXPECT_EQ(qdtest::wait_child(start, 5000), 128 + SIGKILL);
  // comp2 had not registered: it ends once it finds its controller gone.
  for (const char* p : {"comp1", "comp2"})
    for (uint32_t pid : n.steps(p, "start"))
      EXPECT_TRUE(qdtest::wait_until([&] { return !alive(pid); }, 5000)) << p;
}

TEST(QdccController, NodeShutdownRequests) {
  struct row {
    std::string mode, behaviour;
    std::string reboot;
  } rows[] = {
      {"service_restart", "node_shutdown 0 exit_after 200", "\"reboot\":false"},
      {"node_shutdown_and_restart", "exit_after 200", "\"reboot\":true"},
  };
  for (const row& r : rows) {
    settings s = three();
    s.recovery_mode = r.mode;
    qdcc_node n(s);
    n.behave("comp3", r.behaviour);
    ASSERT_EQ(n.manager({"start"}), kOk) << n.log();
    ASSERT_TRUE(wait_log(n, "Component initiated shutdown complete.", 5000)) << n.log();
    EXPECT_EQ(n.count("Receive node shutdown message "), 1);
    const std::string rec = n.file("log/shutdown.log");
    EXPECT_NE(rec.find("This cluster node is being shut down due to a core service failure"),
              std::string::npos);
    EXPECT_NE(rec.find("\"event\":\"initiate\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"seconds\":30,\"force\":false," + r.reboot), std::string::npos) << rec;
    EXPECT_FALSE(alive(n.pid_of("c1")));
    n.manager({"stop"});
  }
}

TEST(QdccController, BlueScreenSavesTheTraceThenRecovers) {
  for (const std::string names : {"qdcc1.trc;qdcc2.trc", ""}) {
    settings s = three();
    s.trcfile_names = names;
    qdcc_node n(s);
    n.behave("comp2", "blue_screen exit_after 200");
    ::mkdir((n.dir() + "/trc").c_str(), 0700);
    qdtest::write_file(n.dir() + "/trc/qdcc1.trc", "old trace\n");
    ASSERT_EQ(n.manager({"start"}), kOk) << n.log();
    ASSERT_TRUE(wait_log(n, "Traces have been stopped - system will trap now.", 10000))
        << n.log();
    const std::string first = names.empty() ? "crash.trc" : n.dir() + "/trc/qdcc1.trc";
    EXPECT_EQ(n.file("log/qdtrc.log"), "dump " + first + "\noff\n");
    EXPECT_TRUE(qdtest::wait_until([&] { return n.file("log/net.log") == "start crashnt\n"; }, 3000))
        << n.file("log/net.log");
    if (!names.empty()) {
      EXPECT_EQ(n.file("trc/qdcc2.trc"), "old trace\n");
    }
    // Then the usual recovery: the components start again.
    EXPECT_TRUE(qdtest::wait_until([&] { return n.steps("comp1", "ready").size() >= 2; }, 10000))
        << n.log();
    n.behave("comp2", "");
    n.manager({"stop"});
  }
}

TEST(QdccManager, ConfigurationFaults) {
  struct row {
    std::string what;
    int status;
    std::string text;
  } rows[] = {
      {"recovery_mode", kRecoveryMode, "Invalid field (recovery_mode) in qdcomputer.cfg file\n"},
      {"case", kConfiguration, "Configuration problem\n"},
      {"twice", kConfiguration, "Configuration problem\n"},
      {"program", kNotFound, "Configuration service not found\n"},
  };
  qdcc_node n(three());
  for (const row& r : rows) {
    settings s = three();
    if (r.what == "recovery_mode") s.recovery_mode = "Service_restart";
    if (r.what == "case") s.startup_sequence = "c1,C2,c3";
    if (r.what == "twice") s.startup_sequence = "c1,c2,c2";
    if (r.what == "program") s.components[1].program = "missing_program";
    n.configure(s);
    if (r.what == "program") ::unlink((n.dir() + "/install/bin/missing_program").c_str());
    std::string out;
    EXPECT_EQ(n.manager({"start"}, &out), r.status) << r.what;
    EXPECT_NE(out.find(r.text), std::string::npos) << r.what << ": " << out;
    if (r.what == "program") {
      EXPECT_NE(out.find("Failed to locate the component " + n.dir() +
                         "/install/bin/missing_program"),
                std::string::npos)
          << out;
    }
    EXPECT_FALSE(alive(n.pid_of("c1")));
  }
}

TEST(QdccOs, ProofOfAProcessNeedsItsProgram) {
  // A decoy: a live process of another program at the pid is never taken
  // for the record's.
  const pid_t decoy = qdtest::spawn("/bin/sleep", {"5"});
  ASSERT_GT(decoy, 0);
  const int fd = qdcc_os().open_pid(static_cast<uint32_t>(decoy));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return qdcc_os().runs_program(fd, static_cast<uint32_t>(decoy), "/bin/sleep"); }, 2000));
  EXPECT_FALSE(qdcc_os().runs_program(fd, static_cast<uint32_t>(decoy), qdtest::bin("qdccd")));
  EXPECT_TRUE(qdcc_os().kill(fd));
  qdtest::wait_child(decoy, 2000);
  // Ended (and reaped): the descriptor never reaches a process again.
  EXPECT_FALSE(qdcc_os().runs_program(fd, static_cast<uint32_t>(decoy), "/bin/sleep"));
  EXPECT_FALSE(qdcc_os().kill(fd));
  ::close(fd);
  EXPECT_EQ(qdcc_shutdown_message(),
            "This cluster node is being shut down due to a core service failure");
}

TEST(QdccOs, LoadStringHoldsOnlyTheShutdownMessage) {
  char buffer[256];
  const std::string message = qdcc_shutdown_message();
  EXPECT_EQ(qdcc_load_string(1, buffer, sizeof buffer), static_cast<int>(message.size()));
  EXPECT_EQ(buffer, message);
  // Cut to the buffer, as LoadString cuts.
  EXPECT_EQ(qdcc_load_string(1, buffer, 5), 4);
  EXPECT_STREQ(buffer, "This");
  EXPECT_EQ(qdcc_load_string(2, buffer, sizeof buffer), 0);
  EXPECT_EQ(qdwin::get_last_error(), 1814u);
  EXPECT_EQ(qdcc_load_string(1, nullptr, 0), 0);
  EXPECT_EQ(qdwin::get_last_error(), 122u);
}

}  // namespace
