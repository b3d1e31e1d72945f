// Machine threads, transitions, actions and their cancellation, queues,
// delayed events and the monitor.
#include <errno.h>

#include <atomic>
#include <fstream>

#include "qdlg.h"
#include "qdtest_seam.h"
#include "wyrs_engine_internal.h"
#include "wyrsse_os.h"
#include "wyrsse_test_support.h"

namespace {
using wyrsse_test::Engine;
using wyrsse_test::eventually;
using wyrsse_test::recorded;
using wyrsse_test::state_of;
using wyrsse_test::write_smd;

// Every state answers the group's events; each state's action tells what
// it is for.
const char kMachine[] =
    "beginmachine name = m\n"
    "library = wyrsse_test_actions.dll\n"
    "initialstate = idle\n"
    "eventgroup = g\n"
    "  event = A -> a  event = B -> b  event = C -> c  event = RET -> r  event = BACK -> idle\n"
    "  event = NAP -> nap  event = X -> x  event = SLOW -> slow  event = STUBBORN -> stubborn\n"
    "  event = QUIT -> quit  event = LATE -> late  event = PAUSE -> pausing  event = IDLE_T -> idle_t\n"
    "  event = STOPPER -> stopper  event = IGN -> _IGNORE_\n"
    "endeventgroup\n"
    "beginstate name = idle majorstate = M eventgroup = g action = record\nendstate\n"
    "beginstate name = a eventgroup = g action = go RET payload\nendstate\n"
    "beginstate name = b eventgroup = g action = record\nendstate\n"
    "beginstate name = c eventgroup = g action = record\nendstate\n"
    "beginstate name = r eventgroup = g action = record\nendstate\n"
    "beginstate name = late eventgroup = g action = record\nendstate\n"
    "beginstate name = over eventgroup = g action = record\nendstate\n"
    "beginstate name = x maxentries = 2 -> over eventgroup = g action = record\nendstate\n"
    "beginstate name = nap eventgroup = g action = nap 10000\nendstate\n"
    "beginstate name = pausing eventgroup = g action = nap 150\nendstate\n"
    "beginstate name = slow timeout = 2 -> late eventgroup = g action = nap 10000\nendstate\n"
    "beginstate name = stubborn timeout = 1 -> b eventgroup = g action = stubborn 900\nendstate\n"
    "beginstate name = idle_t timeout = 2 -> late eventgroup = g endstate\n"
    "beginstate name = quit eventgroup = g action = quit 3\nendstate\n"
    "beginstate name = stopper eventgroup = g action = stop\nendstate\n"
    "endmachine\n";

// Drives machines loaded from kMachine by events and judges them by the lines their actions
// record, such as "m b B [data] last=a n=1": machine, state, event, data, last state and entry
// count. Machines run on their own threads, so the tests poll with eventually instead of reading
// once.
class Machines : public Engine {
 protected:
  SmMachine* load(const char* name = "m") {
    // The same file is written again for each load; the name passed to the loader, not the one in
    // the text, tells the machines apart.
    const std::string path = write_smd("m.smd", kMachine);
    EXPECT_EQ(SM_LoadStateMachine(path.c_str(), name), 0);
    // The start step is awaited, so that its record line and entry count are settled before a test
    // sends its first event.
    EXPECT_TRUE(eventually([name] { return recorded(std::string(name) + " idle _START_"); }));
    // The step has ended (the context is cleared) once the status is back.
    EXPECT_TRUE(eventually([name] { return SmCurrentActionStatus(FindMachine(name)) == SM_ACTION_INACTIVE; }));
    return FindMachine(name);
  }
  static void put(SmMachine* m, const char* event, const char* data = "", int priority = 100) {
    // The last argument is 1 for an event that a purge may drop and 0 for one it must keep; the 0
    // before it is the delay.
    ASSERT_EQ(SM_EVQPutEvent(m, nullptr, event, data, priority, 0, 1), 0);
  }
  // A state shows as soon as it is entered, while its action may not have begun or may still run.
  // Tests that need the action's result wait for its record as well.
  static bool in_state(const char* machine, const char* state) {
    return eventually([&] { return state_of(machine) == state; });
  }
  static int queued(SmMachine* m) {
    // The machine's thread takes events off this list, so it is walked under the queue's lock.
    std::lock_guard<std::mutex> hold(m->queue_lock);
    int n = 0;
    for (SmQueuedEvent* e = m->queue_head; e; e = e->next) ++n;
    return n;
  }
};

TEST_F(Machines, StartEntersTheInitialStateWithStartAndNoData) {
  load();
  // The first entry has no last state and counts as entry 1.
  EXPECT_TRUE(recorded("m idle _START_ [] last=none n=1"));
  EXPECT_TRUE(eventually([] { return SmCurrentActionStatus(FindMachine("m")) == SM_ACTION_INACTIVE; }));
}

TEST_F(Machines, ArrivalOrderWhateverThePriorityAndReturnEventsFirst) {
  SmMachine* m = load();
  // The nap keeps the machine busy while three events gather; without it A could be taken before B
  // and C are queued, and the order would prove nothing.
  put(m, "NAP");
  ASSERT_TRUE(in_state("m", "nap"));
  // The priorities 10, 500 and 100 neither rise nor fall, so sorting by them in either direction
  // would break the expected order A, B, C.
  put(m, "A", "", 10);
  put(m, "B", "", 500);
  put(m, "C", "", 100);
  SM_KillAction(m);  // the nap ends; the queue goes on in its order
  // C is the last event, so once it is recorded the lines compared below are all there.
  ASSERT_TRUE(eventually([] { return recorded("m c C"); }));
  const std::string r = wyrsse_test::record();
  const size_t a = r.find("m a A"), ret = r.find("m r RET [payload] last=a"), b = r.find("m b B"),
               c = r.find("m c C");
  ASSERT_NE(ret, std::string::npos) << r;
  // The action of state a posts RET while B and C already wait. RET must still come next, which
  // gives a, r, b, c.
  EXPECT_LT(a, ret);
  EXPECT_LT(ret, b);
  EXPECT_LT(b, c);
}

TEST_F(Machines, EntryLimitIgnoredAndUnknownEvents) {
  SmMachine* m = load();
  put(m, "X");
  put(m, "BACK");
  put(m, "X");
  put(m, "BACK");
  // State x allows two entries. The third would exceed that, so the machine goes to "over" with
  // the same event X, and the count of x starts again at 0.
  put(m, "X");  // the third entry goes to the overflow state
  ASSERT_TRUE(in_state("m", "over"));
  EXPECT_EQ(FindState(m, "x")->entry_count, 0);
  EXPECT_TRUE(eventually([] { return recorded("m over X"); }));
  testing::internal::CaptureStderr();
  // IGN is dropped silently and NOPE is reported on stderr. Events are handled in order, so
  // reaching b shows that both have been dealt with before the capture is read.
  put(m, "IGN");
  put(m, "NOPE");
  put(m, "B");
  ASSERT_TRUE(in_state("m", "b"));
  // The last state is still "over", so neither of the two events caused a transition.
  EXPECT_TRUE(eventually([] { return recorded("m b B [] last=over"); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Machine \"m\": unrecognized input (NOPE) for state \"over\""), std::string::npos) << err;
  EXPECT_TRUE(eventually([] { return recorded("m b B [] last=over"); }));
}

TEST_F(Machines, StopLeavesTheStateAndStartComesAgain) {
  SmMachine* m = load();
  // load has already recorded a _START_ line, so it is wiped; otherwise the wait below would
  // succeed before the machine had stopped.
  wyrsse_test::Engine::clear_record();
  put(m, "STOPPER");  // the builtin stop action
  ASSERT_TRUE(eventually([] { return recorded("m idle _START_"); }));
  wyrsse_test::Engine::clear_record();
  put(m, "B");
  ASSERT_TRUE(in_state("m", "b"));
  // Here the stop comes from the queue and not from an action. The new start shows last=none, so a
  // stop also forgets the state the machine was in.
  put(m, kSmStop);
  ASSERT_TRUE(eventually([] { return recorded("m idle _START_ [] last=none"); }));
}

TEST_F(Machines, PurgeKeepsWhatWasQueuedAsKept) {
  SmMachine* m = load();
  // While the nap runs nothing is taken from the queue, so the counts before and after the purge
  // are exact.
  put(m, "NAP");
  ASSERT_TRUE(in_state("m", "nap"));
  put(m, "A");
  // The final 0 marks the event as kept: of the three queued, the purge drops A and B and leaves
  // this one. Its null data is dumped as an empty text.
  ASSERT_EQ(SM_EVQPutEvent(m, nullptr, kSmStop, nullptr, 100, 0, 0), 0);
  put(m, "B");
  EXPECT_EQ(queued(m), 3);
  EXPECT_EQ(PurgeEventQueue(m), 0);
  ASSERT_EQ(queued(m), 1);
  EXPECT_STREQ(m->queue_head->event_name, kSmStop);
  testing::internal::CaptureStdout();
  DumpEventQueue(m);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\tPriority:    100 Event:               _STOP_ Event Data: \"\""), std::string::npos) << out;
}

TEST_F(Machines, PausedIdleConsumesEventsAndAPausedChainWaits) {
  SmMachine* m = load();
  ASSERT_EQ(SM_PauseMachine(m), 0);
  EXPECT_EQ(SM_PauseMachine(m), -1);
  put(m, "A");
  // A paused machine that waits in a state still takes events and throws them away. The queue must
  // be empty before the resume, or A could be taken as a live event after it.
  ASSERT_TRUE(eventually([m] { return queued(m) == 0; }));
  ASSERT_EQ(SM_ResumeMachine(m), 0);
  EXPECT_EQ(SM_ResumeMachine(m), -1);
  put(m, "B");
  ASSERT_TRUE(in_state("m", "b"));
  EXPECT_FALSE(recorded("m a A"));
  // Paused inside a chain: the nap's return event waits for the resume.
  put(m, "PAUSE");
  // The pause has to arrive while the 150 ms action is still running, so it follows directly on
  // the state change.
  ASSERT_TRUE(in_state("m", "pausing"));
  ASSERT_EQ(SM_PauseMachine(m), 0);
  put(m, "C");
  // Twice the length of the nap: the action has ended by now, yet the state has not changed and C
  // is still queued, unlike the event A above that was thrown away.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state_of("m"), "pausing");
  EXPECT_EQ(queued(m), 1);
  ASSERT_EQ(SM_ResumeMachine(m), 0);
  // The last state is "late", so after the resume the nap's own return event was taken first and C
  // second.
  ASSERT_TRUE(eventually([] { return recorded("m c C [] last=late"); }));
}

TEST_F(Machines, AnActionOutOfTimeIsGivenUpAndReturnsByItself) {
  SmMachine* m = load();
  put(m, "SLOW");
  // A second of the machine text lasts 100 ms here, so the timeout of 2 comes after about 200 ms,
  // long before the nap of 10000 ms would end.
  ASSERT_TRUE(in_state("m", "late"));
  EXPECT_TRUE(eventually([] { return recorded("m late _TIMEOUT_ [] last=slow"); }));
  // The given-up action read 7 and returned; its LATE never arrives.
  EXPECT_TRUE(eventually([] { return recorded("m nap status=7"); }));
  EXPECT_TRUE(eventually([] { return SmCountCancelledActions() == 0; }));
  // The state "late" also answers LATE with an entry to itself, so a return event from the
  // given-up action would have made the count 2.
  EXPECT_EQ(FindState(m, "late")->entry_count, 1);
}

TEST_F(Machines, KillActionGivesTheActionUpAndTheMachineStays) {
  SmMachine* m = load();
  put(m, "NAP");
  ASSERT_TRUE(in_state("m", "nap"));
  // The state is visible before its action starts, and a kill with no action running has no
  // effect, so the test waits for the running status first.
  ASSERT_TRUE(eventually([m] { return SmCurrentActionStatus(m) == SM_ACTION_RUNNING; }));
  SM_KillAction(m);
  // The action reads 5 after a kill and 7 after a timeout, which lets it tell the two apart.
  EXPECT_TRUE(eventually([] { return recorded("m nap status=5"); }));
  // A kill brings no event of its own and the return event of the killed action is dropped, so the
  // machine waits in "nap" for the next event.
  EXPECT_EQ(state_of("m"), "nap");
  EXPECT_TRUE(eventually([] { return SmCountCancelledActions() == 0; }));
  // A kill with no action running does not reach the next action.
  SM_KillAction(m);
  put(m, "B");
  EXPECT_TRUE(eventually([] { return recorded("m b B"); }));
}

TEST_F(Machines, AnIdleStateOutOfTimeTakesItsTimeout) {
  SmMachine* m = load();
  // This state has no action, so its timeout of 2 limits the wait for an event and not the run of
  // an action.
  put(m, "IDLE_T");
  ASSERT_TRUE(in_state("m", "idle_t"));
  EXPECT_TRUE(eventually([] { return recorded("m late _TIMEOUT_ [] last=idle_t"); }, 3000));
  put(m, "B");  // it goes on taking events
  EXPECT_TRUE(in_state("m", "b"));
}

std::string product_log() {
  // Opened anew for each call, so lines written since the last call are seen; a log that cannot be
  // opened reads as empty.
  std::ifstream f(qdlg_log_path());
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(Machines, AnActionThatIgnoresItsCancellationEndsTheProcess) {
  SmMachine* m = load();
  testing::internal::CaptureStderr();
  // The action runs for 900 ms whatever it is told. Its timeout of 1 gives it up after 100 ms, and
  // the 400 ms allowed for its return end well before it does.
  put(m, "STUBBORN");
  // Given up after 100 ms; still running 400 ms later.
  ASSERT_TRUE(eventually([] { return wyrsse_test::exit_code == 1; }, 3000));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Action \"stubborn\" of machine \"m\" did not end after it was cancelled."),
            std::string::npos)
      << err;
  // The same message goes to the product log, behind the message number and this process's
  // identifier.
  EXPECT_NE(product_log().find("03780001 " + std::to_string(getpid()) +
                               " Action \"stubborn\" of machine \"m\" did not end after it was cancelled."),
            std::string::npos);
  // The test support catches the exit and notes the code, so the process lives on, and the timeout
  // has taken the machine to b as usual.
  EXPECT_TRUE(in_state("m", "b"));
  // Waits for the stubborn action to return at last, so that its thread does not run on into the
  // next test.
  EXPECT_TRUE(eventually([] { return SmCountCancelledActions() == 0; }, 3000));
}

TEST_F(Machines, AThreadExitInAnActionEndsOnlyTheAction) {
  SmMachine* m = load();
  // The action ends its thread instead of returning. That must not take the machine's thread
  // along, which the transition on B shows.
  put(m, "QUIT");
  ASSERT_TRUE(eventually([] { return recorded("m quit"); }));
  put(m, "B");
  EXPECT_TRUE(in_state("m", "b"));
}

TEST_F(Machines, UnloadDoesNotWaitForTheRunningAction) {
  SmMachine* m = load();
  put(m, "PAUSE");  // a 150 ms action
  ASSERT_TRUE(in_state("m", "pausing"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(SM_UnloadMachine(m), 0);
  // Less than the 150 ms of the action, so the unload cannot have waited for its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(FindMachine("m"), nullptr);
  // The machine has left the table although its thread may still be running, so a second unload
  // finds nothing.
  EXPECT_EQ(SM_UnloadMachine(m), -1);
  EXPECT_EQ(errno, ENOENT);
  // Its thread ends after the action; the monitor frees it.
  EXPECT_TRUE(eventually([] { return SmCountUnloadingMachines() == 0; }));
  // The status is 1, not the 5 of a kill or the 7 of a timeout: an unload lets the running action
  // finish undisturbed.
  EXPECT_TRUE(recorded("m nap status=1"));
  load();  // the name is free again
}

TEST_F(Machines, AHundredMachinesRunAndEndEventsForAll) {
  for (int i = 0; i < 100; ++i) {
    const std::string path = write_smd("m.smd", kMachine);
    // Loaded without waiting for the start, unlike load(), so the B sent to all machines below may
    // be queued before a machine has reached its first state and must not get lost.
    ASSERT_EQ(SM_LoadStateMachine(path.c_str(), ("n" + std::to_string(i)).c_str()), 0);
  }
  ASSERT_EQ(PutEventAll(nullptr, "B", "all", 100, 0, 1), 0);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "n" + std::to_string(i);
    EXPECT_TRUE(eventually([&] { return recorded(name + " b B [all]"); })) << name;
  }
  // The monitor watches them all and tidies every unloaded one.
  for (auto& [slot, m] : SmMachines()) ASSERT_EQ(SM_UnloadMachine(m.get()), 0) << slot;
  EXPECT_TRUE(eventually([] { return SmCountUnloadingMachines() == 0; }));
  // The value -100 stands as long as no exit was asked for: the monitor must not take a hundred
  // ending threads for failures.
  EXPECT_EQ(wyrsse_test::exit_code, -100);
}

TEST_F(Machines, AStateWithoutOverflowStateIsItsOwnOverflow) {
  SmMachine* m = load();
  // State b names no overflow state. The second entry exceeds the limit of 1, so b is entered as
  // its own overflow and its count is back at 0, which the record shows as n=0.
  FindState(m, "b")->max_entries = 1;  // as setmaxentry sets it
  put(m, "B");
  put(m, "B");
  ASSERT_TRUE(eventually([] { return recorded("m b B [] last=b n=0"); }));
  EXPECT_EQ(state_of("m"), "b");
}

TEST_F(Machines, TheStateTraceGetsALinePerTransition) {
  SmMachine* m = load();
  const std::string path = qdwin::instance_dir() + "/states.trace";
  // The result tells whether a trace was open before, hence false here and true when null closes
  // it below. The test does not close the file itself.
  EXPECT_FALSE(SmSetStateTrace(fopen(path.c_str(), "a")));
  EXPECT_TRUE(SmStateTraceOpen());
  put(m, "B");
  ASSERT_TRUE(eventually([] { return recorded("m b B"); }));
  EXPECT_TRUE(SmSetStateTrace(nullptr));
  EXPECT_FALSE(SmStateTraceOpen());
  std::ifstream f(path);
  std::string line;
  // The trace was opened after the start step, so its first line is the transition on B.
  ASSERT_TRUE(std::getline(f, line));
  // "hh:mm:ss  <seconds> m B idle b record"
  ASSERT_GT(line.size(), 10u);
  // Eight characters of time and two blanks make the 10 skipped here. The seconds that follow vary
  // and are passed over up to the next blank, which leaves machine, event, old state, new state
  // and action.
  const std::string rest = line.substr(10);
  EXPECT_EQ(rest.substr(rest.find(' ')), " m B idle b record") << line;
}

TEST_F(Machines, EventDataIsCutTo255Characters) {
  SmMachine* m = load();
  // 300 characters go in and the action sees the first 255.
  put(m, "B", std::string(300, 'd').c_str());
  EXPECT_TRUE(eventually([] { return recorded("m b B [" + std::string(255, 'd') + "]"); }));
}

TEST_F(Machines, DelayedEventsArriveRemoveAndVanishWithTheirMachine) {
  SmMachine* m = load();
  // delay 3 s (300 ms here), identifier x
  ASSERT_EQ(SM_EVQPutEvent(m, "x", "B", "late data", 100, 3, 1), 0);
  EXPECT_EQ(CountDelayedEvents(), 1);
  testing::internal::CaptureStdout();
  DumpDelayedEvents();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\tMachine:                    m TriggerTime: "), std::string::npos) << out;
  // Half of the 300 ms delay: the event must still be waiting.
  run_timers(150);
  EXPECT_FALSE(recorded("m b B"));
  // Brings the total to at least 450 ms, so the event is due. Once delivered it leaves the list,
  // and removing its identifier gives -1 with ENOENT.
  run_timers(300);
  EXPECT_TRUE(eventually([] { return recorded("m b B [late data]"); }));
  EXPECT_EQ(CountDelayedEvents(), 0);
  EXPECT_EQ(RemoveDelayedEvents("x"), -1);
  EXPECT_EQ(errno, ENOENT);

  // Two equal delayed events both arrive.
  wyrsse_test::Engine::clear_record();
  // The two share identifier, event and delay and differ in their data alone, which shows that the
  // second does not replace the first.
  ASSERT_EQ(SM_EVQPutEvent(m, "y", "C", "1", 100, 1, 1), 0);
  ASSERT_EQ(SM_EVQPutEvent(m, "y", "C", "2", 100, 1, 1), 0);
  run_timers(250);
  EXPECT_TRUE(eventually([] { return recorded("m c C [1]") && recorded("m c C [2]"); }));

  // rmdelayedevent of an id removes the first of that id.
  ASSERT_EQ(SM_EVQPutEvent(m, "z", "A", "", 100, 50, 1), 0);
  ASSERT_EQ(SM_EVQPutEvent(m, "z", "A", "", 100, 50, 1), 0);
  EXPECT_EQ(RemoveDelayedEvents("z"), 1);
  EXPECT_EQ(CountDelayedEvents(), 1);

  // One of an unloaded machine never arrives; _ALL_ removes the rest.
  SmMachine* other = load("other");
  ASSERT_EQ(SM_EVQPutEvent(other, "", "B", "", 100, 1, 1), 0);
  // The delayed event outlives the unload in the list and is dropped when it comes due after 100
  // ms. The count of 1 below is the second "z" event.
  ASSERT_EQ(SM_UnloadMachine(other), 0);
  run_timers(250);
  EXPECT_FALSE(recorded("other b B"));
  EXPECT_EQ(CountDelayedEvents(), 1);
  // The result is the number removed. With nothing left the same call is an error, not a count of
  // 0.
  EXPECT_EQ(RemoveDelayedEvents(kSmAll), 1);
  EXPECT_EQ(RemoveDelayedEvents(kSmAll), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Machines, AllMachinesWithNoneLoadedSucceeds) {
  // Events for all machines are put per machine, so with none loaded there is nothing to do and
  // the call succeeds; the delayed form leaves no entry behind either.
  EXPECT_EQ(PutEventAll(nullptr, "E", nullptr, 100, 0, 1), 0);
  EXPECT_EQ(PutEventAll("i", "E", nullptr, 100, 5, 1), 0);
  EXPECT_EQ(CountDelayedEvents(), 0);
}

TEST_F(Machines, TheDumpWritesTheSectionsAskedFor) {
  SmMachine* m = load();
  testing::internal::CaptureStdout();
  // Two sections are asked for. The missing "MACHINE STATUS" below shows that the others are left
  // out.
  DumpMachine(m, SM_DUMP_TABLE | SM_DUMP_EVENTS);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Dumping machine \"m\", Machine address is: 0x"), std::string::npos);
  // The start step accounts for the counts of 1; limits and timeouts that the text does not set
  // appear as 0 with "[NULL]" as their state.
  EXPECT_NE(out.find("STATE TABLE: \n\tNAME: \"idle\"\n\tACTION: \"record\"  EXECCOUNT: 1\n"
                     "\t\tMAJOR STATE: \"M\"\n\t\tENTRY COUNT: 1  ENTRY MAX: 0  STATE: \"[NULL]\"\n"
                     "\t\tTIMEOUT: 0  STATE: \"[NULL]\"\n\tEVENT LIST:\n\t\tGROUP: \"g\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("MACHINE STATUS"), std::string::npos);
  testing::internal::CaptureStdout();
  DumpMachine(m, SM_DUMP_ALL);
  out = testing::internal::GetCapturedStdout();
  // The pieces are searched one by one, so their order is not checked. An ignored event such as
  // IGN has no next state and is shown with "[NULL]".
  for (const char* section : {"MACHINE STATUS: \"Running\"", "THREAD:  STATUS: \"Active\"", "CURRENT STATE: \"idle\"",
                              "LAST STATE: \"[NULL]\"", "ACTION LIBRARIES: \n\tHandle: 0x",
                              "EVENT GROUPS: \n\tNAME: \"g\"\n\tEVENT LIST:\n\t\tNAME: \"A\"  NEXT STATE: \"a\"",
                              "NAME: \"IGN\"  NEXT STATE: \"[NULL]\"",
                              "ACTION CONTEXT:\n\tMACHINE: \"m\"  ACTION STATUS: \"Inactive\"  TERMINATE?: \"[FALSE]\"",
                              "\tACTION ARGS (0):[NONE]"})
    EXPECT_NE(out.find(section), std::string::npos) << section << "\n" << out;
}

// ---- the monitor -------------------------------------------------------------------

uint32_t quick_thread(void*) { return 0; }

// A machine record in the table whose thread has ended with the status given.
SmMachineRef fake_machine(int thread_status) {
  SmMachineRef m = std::make_shared<SmMachine>();
  SmSetMachineName(m.get(), "fake");
  m->thread_status = thread_status;
  m->thread = qdwin::create_thread(0, quick_thread, nullptr, nullptr);
  // Set by hand, as the thread here is a bare function that does not mark its own end the way a
  // machine's thread would have to.
  m->thread_finished = true;
  // The record is filled in before it enters the table under the lock, so the monitor cannot meet
  // it half built.
  std::lock_guard<std::mutex> hold(SmTableLock());
  EXPECT_GE(SmInsertMachine(m), 0);
  return m;
}

TEST_F(Engine, AMachineThreadThatEndsWhileActiveEndsTheProcess) {
  testing::internal::CaptureStderr();
  SmMachineRef m = fake_machine(SM_THREAD_ACTIVE);
  // Makes the monitor look now instead of at its next regular round.
  SmWakeMonitor();
  ASSERT_TRUE(eventually([] { return wyrsse_test::exit_code == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SM Thread Monitor: thread death detected."), std::string::npos) << err;
  EXPECT_NE(err.find("SM Thread Monitor: process exiting."), std::string::npos) << err;
  EXPECT_NE(product_log().find("03780001 " + std::to_string(getpid()) + " SM Thread Monitor failed"),
            std::string::npos);
  // The caught exit leaves the record in the table, so the test takes it out under the lock;
  // otherwise the monitor would find the dead thread again in later tests.
  std::lock_guard<std::mutex> hold(SmTableLock());
  SmRemoveMachine(m.get());
}

TEST_F(Engine, AMachineThreadThatEndedInactiveIsTidiedQuietly) {
  SmMachineRef m = fake_machine(SM_THREAD_INACTIVE);
  SmWakeMonitor();
  ASSERT_TRUE(eventually([&] {
    // Taken anew for each poll and released in between, so the monitor can get the table lock to
    // clear the thread handle.
    std::lock_guard<std::mutex> hold(SmTableLock());
    return m->thread == nullptr;
  }));
  // An ended thread with inactive status is an ordinary end: its handle is cleared and no exit is
  // asked for.
  EXPECT_EQ(wyrsse_test::exit_code, -100);
  std::lock_guard<std::mutex> hold(SmTableLock());
  SmRemoveMachine(m.get());
}

}  // namespace
