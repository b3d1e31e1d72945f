// The resource services daemon on a test node (wyrsd -cc with its database
// daemon): start-up from the configuration, the engine's commands, events,
// delayed events, timeouts, cancellation, syncs, deferred answers, loads
// and refusals, and the shutdown through daemon control.  The engine's
// second-based waits run WYRS_TEST_DIVISOR times faster
// (QD_WYRS_TIME_DIVISOR); the same scenarios also run at the product's
// timing (divisor 1).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "qdtest.h"
#include "wyrs_node.h"

#ifndef WYRS_TEST_DIVISOR
#define WYRS_TEST_DIVISOR 10
#endif

namespace {

constexpr int kDivisor = WYRS_TEST_DIVISOR;

using wyrs_test::node_config;
using wyrs_test::reply;
using wyrs_test::wyrs_node;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WyrsNodeTest : public ::testing::Test {
 protected:
  qdtest::env_guard env_{"QD_INSTANCE_DIR", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"};
  uint16_t port_ = qdtest::free_ports(1, SOCK_STREAM, {"127.0.0.2", "127.0.0.3"})[0];
  std::unique_ptr<wyrs_node> node_;

  wyrs_node& start(node_config config = node_config(), bool serving = true) {
    config.time_divisor = kDivisor;
    node_ = std::make_unique<wyrs_node>(2, port_, config);
    EXPECT_TRUE(node_->start(serving)) << node_->trace();
    return *node_;
  }

  // The node with cf_sm, m1 and m2 loaded.
  wyrs_node& start_machines(const node_config& config = node_config()) {
    wyrs_node& n = start(config);
    expect(n.ask("load m1.smd"), 0, 0, "State machine loaded.");
    expect(n.ask("load m2.smd"), 0, 0, "State machine loaded.");
    // A load answers before the machine's thread runs it; until then it
    // counts as stopped (a pause is refused, an unload without -f taken).
    EXPECT_TRUE(reaches("m1", "idle")) << n.trace();
    EXPECT_TRUE(reaches("m2", "rest")) << n.trace();
    return n;
  }

  static void expect(const reply& r, int rc, int error, const std::string& text) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.rc, rc) << r.text;
    EXPECT_EQ(r.error, error) << r.text;
    EXPECT_EQ(r.text, text);
  }

  // Waits until the machine's current state is state.
  bool reaches(const std::string& machine, const std::string& state, int timeout_ms = 5000) {
    return qdtest::wait_until(
        [&] { return node_->ask("getstate " + machine).text == state; }, timeout_ms);
  }

  bool logged(const std::string& what, int timeout_ms = 5000) {
    return node_->wait_for(&wyrs_node::actions, what, timeout_ms);
  }
};

// The scenarios without second-based waits run scaled only.
#define SCALED_ONLY()                                                \
  if (kDivisor == 1) GTEST_SKIP() << "no second-based wait here"

TEST_F(WyrsNodeTest, StartsFromItsConfigurationAndShutsDownInOrder) {
  SCALED_ONLY();
  wyrs_node& n = start();
  const std::string pid = std::to_string(n.pid());
  EXPECT_TRUE(n.wait_for(&wyrs_node::qdcc, "alive " + pid + "\n"));
  EXPECT_TRUE(n.wait_for(&wyrs_node::qdcc, "ready " + pid + "\n")) << n.qdcc();
  for (const char* line :
       {"Agent \"wyrsl\" initialization complete.", "Service Manager wyrsl starting.",
        "Loading new state machine", "cf_sm: Transitioning from state \"[NULL]\" to \"running\"."})
    EXPECT_NE(n.trace().find(line), std::string::npos) << line << "\n" << n.trace();

  expect(n.ask("listsms"), 0, 0, "State machine names written to service trace file.");
  EXPECT_TRUE(n.wait_for(&wyrs_node::trace, "0: \"cf_sm\""));
  expect(n.ask("getstate cf_sm"), 0, 0, "running");
  expect(n.ask("getmajor cf_sm"), 0, 0, "UP");
  expect(n.ask("listsms extra"), -1, 22, "Usage: listsms\n");

  // Node 3 serves the same agent name on its own address only.
  node_config plain;
  plain.with_database = false;
  plain.under_cc = false;
  wyrs_node node3(3, port_, plain);
  node3.set_args({"-t", node3.dir() + "/trc/wyrsl", "wyrsl"});
  ASSERT_TRUE(node3.start()) << node3.trace();
  expect(node3.ask("getstate cf_sm"), -1, 2, "Machine \"cf_sm\" does not exist.");
  expect(n.ask("getstate cf_sm"), 0, 0, "running");

  // The stop request: the delayed events go, cf_sm quiesces, the engine ends.
  expect(n.ask("event -d 30 -I later SHUTDOWN cf_sm"), 0, 0, "Event queued.");
  EXPECT_EQ(n.terminate(), 0);
  EXPECT_NE(n.trace().find("cf_sm: Transitioning from state \"running\" to \"quiesced\"."),
            std::string::npos)
      << n.trace();
  EXPECT_NE(n.wyrs_trace().find("1 delayed events for id \"_ALL_\" deleted."), std::string::npos)
      << n.wyrs_trace();
  EXPECT_EQ(n.qdcc().find("node_shutdown"), std::string::npos) << n.qdcc();
}

TEST_F(WyrsNodeTest, CommandModeAsksForANodeStopWhenShutDown) {
  SCALED_ONLY();
  node_config c;
  c.initial_smd = "";
  wyrs_node& n = start(c);
  EXPECT_NE(n.qdlg().find("Unable to get the initial smd file, using command mode"),
            std::string::npos)
      << n.qdlg();
  expect(n.ask("getstate cf_sm"), -1, 2, "Machine \"cf_sm\" does not exist.");
  const std::string pid = std::to_string(n.pid());
  EXPECT_EQ(n.terminate(), 0);
  EXPECT_NE(n.qdcc().find("node_shutdown " + pid + " 1\n"), std::string::npos) << n.qdcc();
}

TEST_F(WyrsNodeTest, TwoConfigurationRowsEndTheDaemon) {
  SCALED_ONLY();
  node_config c;
  c.two_rows = true;
  wyrs_node& n = start(c, false);
  EXPECT_EQ(n.wait_exit(10000), 1);
  EXPECT_NE(n.qdlg().find("Unable to get configuration information"), std::string::npos)
      << n.qdlg();
  EXPECT_NE(n.qdlg().find("Unable to initialize agent"), std::string::npos) << n.qdlg();
}

TEST_F(WyrsNodeTest, EventsReturnEventsDeliveriesAndEntryLimits) {
  SCALED_ONLY();
  wyrs_node& n = start_machines();
  expect(n.ask("event GO m1 a b"), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("act_return m1 seen GO \"a b\" 1 last=idle AFTER"));
  EXPECT_TRUE(reaches("m1", "after"));

  // A return event goes before the events already queued.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event CHAIN m1"), 0, 0, "Event queued.");
  expect(n.ask("event Q m1"), 0, 0, "Event queued.");
  ASSERT_TRUE(logged("act_ok m1 queued Q"));
  EXPECT_LT(n.actions().find("act_ok m1 chain2 NEXT"), n.actions().find("act_ok m1 queued Q"));

  // deliver -p 5 GO m2 m_missing: m2 gets GO, m_missing is reported.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event DELIVER m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("act_ok m1 delivered DELIVER_INCOMPLETE \"1 m_missing\""));
  EXPECT_TRUE(reaches("m2", "busy"));

  // maxentries = 2 -> overflow: the third entry overflows, the count is 0.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  for (int i = 0; i < 3; ++i) expect(n.ask("event LIMIT m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(reaches("m1", "overflow"));
  expect(n.ask("getcount m1 limited"), 0, 0, "0");
  expect(n.ask("setcount m1 limited 5 extra"), 0, 0,
         "Entry count for machine \"m1\", state \"limited\" set to 5.");
  expect(n.ask("getcount m1 nosuch"), -1, 2,
         "Either machine \"m1\" or state \"nosuch\" does not exist.");

  // Event data is cut to 255 characters; unknown machines are refused.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  const std::string data(300, 'x');
  expect(n.ask("event GO m1 " + data), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("seen GO \"" + std::string(255, 'x') + "\""));
  expect(n.ask("event GO nosuch"), -1, 2, "nosuch: Unknown state machine.\n");
  expect(n.ask("event -I x GO m1"), -1, 22,
         "Usage: event [-d delay [-I delayident]] [-p priority] [-r] event component\n");
  expect(n.ask("getmajor m2"), 0, 0, "WORKING");
  expect(n.ask("dumpsm -s -E m2"), 0, 0, "State machine \"m2\" dumped.");
}

TEST_F(WyrsNodeTest, DelayedEventsArriveAndAreRemovedById) {
  wyrs_node& n = start_machines();
  const auto t0 = std::chrono::steady_clock::now();
  expect(n.ask("event -d 3 -I x TICK m2"), 0, 0, "Event queued.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_TRUE(qdtest::wait_until([&] { return n.ask("getcount m2 rest").text == "2"; }, 5000));
  expect(n.ask("event -d 50 -I w TICK m2"), 0, 0, "Event queued.");
  expect(n.ask("dumpdelevents"), 0, 0, "Delayed events dumped.");
  EXPECT_TRUE(n.wait_for(&wyrs_node::trace, "\tMachine:                   m2 TriggerTime: "));
  expect(n.ask("rmdelayedevent w"), 0, 0, "1 delayed events for id \"w\" deleted.");

  // Two equal delayed events both arrive.
  expect(n.ask("event -d 1 TICK m2"), 0, 0, "Event queued.");
  expect(n.ask("event -d 1 TICK m2"), 0, 0, "Event queued.");
  EXPECT_TRUE(qdtest::wait_until([&] { return n.ask("getcount m2 rest").text == "4"; }, 5000));

  expect(n.ask("event -d 30 -I y TICK m2"), 0, 0, "Event queued.");
  expect(n.ask("event -d 30 -I y TICK m2"), 0, 0, "Event queued.");
  expect(n.ask("rmdelayedevent y"), 0, 0, "1 delayed events for id \"y\" deleted.");
  expect(n.ask("rmdelayedevent y"), 0, 0, "1 delayed events for id \"y\" deleted.");
  expect(n.ask("rmdelayedevent y"), 0, 0, "No delayed events for id \"y\" found in queue.");

  // One of a machine unloaded before it is due never arrives.
  expect(n.ask("load -n m3 m2.smd"), 0, 0, "State machine loaded.");
  // The load answers before the machine's thread runs it; until then it
  // counts as stopped, which an unload without -f takes.
  EXPECT_TRUE(reaches("m3", "rest"));
  expect(n.ask("event -d 1 -I u TICK m3"), 0, 0, "Event queued.");
  expect(n.ask("unload m3"), -1, 22, "Cannot unload machine.");
  expect(n.ask("unload -f m3"), 0, 0, "Machine unloaded.");
  expect(n.ask("event -d 30 -I v TICK m2"), 0, 0, "Event queued.");
  usleep(2000 * 1000 / kDivisor);
  expect(n.ask("rmdelayedevent _ALL_"), 0, 0, "1 delayed events for id \"_ALL_\" deleted.");
  expect(n.ask("getstate m3"), -1, 2, "Machine \"m3\" does not exist.");
  expect(n.ask("getcount m2 rest"), 0, 0, "4");
}

TEST_F(WyrsNodeTest, PauseResumeStopStartAndPurge) {
  SCALED_ONLY();
  wyrs_node& n = start_machines();
  expect(n.ask("pause m2"), 0, 0, "Machine paused.");
  expect(n.ask("pause m2"), -1, 22, "Machine not running - cannot pause.");
  // Events that reach a paused idle machine are consumed without a transition.
  expect(n.ask("event GO m2"), 0, 0, "Event queued.");
  expect(n.ask("unload m1"), -1, 22, "Cannot unload machine.");
  expect(n.ask("resume m2"), 0, 0, "Machine resumed.");
  expect(n.ask("resume m2"), -1, 22, "Machine not paused - cannot resume.");
  expect(n.ask("getstate m2"), 0, 0, "rest");
  expect(n.ask("start m2"), -1, 22, "Machine not stopped - cannot start.");
  expect(n.ask("pause nosuch"), -1, 2, "State machine \"nosuch\" does not exist.");
  expect(n.ask("pause"), -1, 22, "Usage: pause machinename\n");

  // While m1's action runs: _STOP_ (kept), then events in arrival order
  // whatever their priorities; purgequeue leaves only _STOP_.
  expect(n.ask("event NAP m1"), 0, 0, "Event queued.");
  ASSERT_TRUE(logged("act_sleep m1 napping NAP"));
  expect(n.ask("stop m1"), 0, 0, "Machine stop signaled.");
  for (const char* p : {"10", "500", "100"})
    expect(n.ask(std::string("event -p ") + p + " GO m1"), 0, 0, "Event queued.");
  expect(n.ask("dumpevents m1"), 0, 0, "Event queue for \"m1\" dumped.");
  EXPECT_TRUE(n.wait_for(&wyrs_node::trace, "Event:               _STOP_"));
  const std::string t = n.trace();
  const size_t p10 = t.find("Priority:     10 Event:                   GO");
  const size_t p500 = t.find("Priority:    500 Event:                   GO");
  const size_t p100 = t.find("Priority:    100 Event:                   GO");
  EXPECT_TRUE(p10 < p500 && p500 < p100) << t;
  expect(n.ask("purgequeue m1"), 0, 0, "0");
  expect(n.ask("killaction m1"), 0, 0, "Action killed.");
  // The machine leaves napping on _STOP_ and enters its initial state again.
  EXPECT_TRUE(reaches("m1", "idle"));
  EXPECT_EQ(n.actions().find("act_return m1 seen GO"), std::string::npos) << n.actions();
  expect(n.ask("getcount m1 idle"), 0, 0, "2");
}

TEST_F(WyrsNodeTest, TimeoutsKillsAndTerminatingActions) {
  wyrs_node& n = start_machines();
  // The state's time runs out: _TIMEOUT_, the action reads 7 and returns.
  expect(n.ask("event SLOW m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(reaches("m1", "timed_out"));
  EXPECT_TRUE(logged("cancelled m1 7"));

  // killaction: the action reads 5.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event SLOW m1"), 0, 0, "Event queued.");
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return count_of(n.actions(), "act_sleep m1 slow SLOW") == 2; }, 5000));
  expect(n.ask("killaction m1"), 0, 0, "Action killed.");
  EXPECT_TRUE(logged("cancelled m1 5"));

  // An idle state's timeout takes its timeout transition.
  EXPECT_TRUE(reaches("m1", "timed_out"));
  expect(n.ask("event IDLE_TIMEOUT m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(reaches("m1", "t_idle"));

  // wyrs_terminate in an action ends its thread only.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event QUIT m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("act_terminate m1 terminating QUIT"));
  EXPECT_TRUE(reaches("m1", "terminating"));
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(reaches("m1", "idle"));
}

TEST_F(WyrsNodeTest, AnActionIgnoringItsCancellationEndsTheDaemon) {
  node_config c;
  c.cancel_bound_ms = 500;
  wyrs_node& n = start_machines(c);
  expect(n.ask("event STUBBORN m1"), 0, 0, "Event queued.");
  ASSERT_TRUE(logged("act_sleep_ignore m1 stubborn"));
  expect(n.ask("killaction m1"), 0, 0, "Action killed.");
  EXPECT_EQ(n.wait_exit(10000), 1);
  EXPECT_NE(n.qdlg().find("Action \"act_sleep_ignore\" of machine \"m1\" did not end after it "
                          "was cancelled."),
            std::string::npos)
      << n.qdlg();
}

TEST_F(WyrsNodeTest, SyncsAndDeferredAnswers) {
  wyrs_node& n = start_machines();
  expect(n.ask("event GO m2"), 0, 0, "Event queued.");
  expect(n.ask("sync -t 5 m2:busy"), 0, 0, "");
  expect(n.ask("sync -t 1 m2:rest"), 1, 0, "m2");
  expect(n.ask("sync m2"), -1, 22, "Sync entry build error for \"m2\"");
  expect(n.ask("sync -t 1 m2:nosuch"), -1, 2, "Sync entry build error for \"m2\"");
  expect(n.ask("sync -x 1 m2:busy"), -1, 22,
         "Usage: sync [-i interval] [-t timeout] machinename:state [machinename:state]...\n");

  // The builtin sync action.
  expect(n.ask("event SYNC m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("act_ok m1 synced SYNC_COMPLETE \"0 Synchronization complete.\""));

  // deferredevent: the handling action answers.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("deferredevent E m1 x"), 0, 0, "answered x");
  // A plain event whose data starts with a number names no kept request.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event E m1 7 x"), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("answer 7 -1"));
  // event -r answers at once and spends its id.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event -r E m1 y"), 0, 0, "Event queued.");
  EXPECT_TRUE(qdtest::wait_until([&] { return count_of(n.actions(), " -1\n") >= 2; }, 5000))
      << n.actions();
  expect(n.ask("deferredevent E nosuch"), -1, 2, "nosuch: Unknown state machine.\n");
}

TEST_F(WyrsNodeTest, LoadsRefusalsAndAFullTable) {
  SCALED_ONLY();
  wyrs_node& n = start_machines();
  expect(n.ask("load bad_state.smd"), -1, 22, "State machine load failed.");
  EXPECT_NE(n.trace().find("SMDL abort, line 5: Unknown state name."), std::string::npos)
      << n.trace();
  expect(n.ask("getstate bad"), -1, 2, "Machine \"bad\" does not exist.");
  expect(n.ask("load -n a m2.smd"), 0, 0, "State machine loaded.");
  expect(n.ask("load -n b m2.smd"), 0, 0, "State machine loaded.");
  expect(n.ask("load -n a m2.smd"), -1, 17, "State machine load failed.");
  expect(n.ask("getstate b"), 0, 0, "rest");
  expect(n.ask("load /etc/passwd"), -1, 13, "State machine load failed.");
  expect(n.ask("statetrace /tmp/x"), -1, 13,
         "Cannot open SM trace file \"/tmp/x\": Permission denied");
  expect(n.ask("statetrace ../../x"), -1, 13,
         "Cannot open SM trace file \"../../x\": Permission denied");

  // The state trace: one line per transition.
  expect(n.ask("statetrace states.log"), 0, 0, "State machine trace file: \"states.log\"");
  expect(n.ask("event TICK b"), 0, 0, "Event queued.");
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return qdtest::read_file(n.dir() + "/trc/states.log").find(" b TICK rest rest waitevent") !=
               std::string::npos;
      },
      5000));
  expect(n.ask("stopstatetrace"), 0, 0, "State machine trace file closed.");
  expect(n.ask("stopstatetrace"), -1, 2, "State machine trace not active.");

  // 100 machines run; the 257th is refused.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(n.ask("load -n n" + std::to_string(i) + " m2.smd").text, "State machine loaded.");
  expect(n.ask("event GO _ALL_"), 0, 0, "Event queued.");
  EXPECT_TRUE(reaches("n99", "busy"));
  for (int i = 100; i < 251; ++i)
    ASSERT_EQ(n.ask("load -n n" + std::to_string(i) + " m2.smd").text, "State machine loaded.")
        << i;
  expect(n.ask("load -n full m2.smd"), -1, 28, "State machine load failed.");

  // An action unloading its own machine gets its answer; the engine goes on.
  expect(n.ask("event BACK m1"), 0, 0, "Event queued.");
  expect(n.ask("event UNLOAD_ME m1"), 0, 0, "Event queued.");
  EXPECT_TRUE(logged("reply 0 0 Machine unloaded."));
  expect(n.ask("getstate m1"), -1, 2, "Machine \"m1\" does not exist.");
  expect(n.ask("load -n again m2.smd"), 0, 0, "State machine loaded.");
}

}  // namespace
