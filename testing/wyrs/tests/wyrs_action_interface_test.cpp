// The engine's exported action interface in one process (the engine core
// without its agent socket): the context readers and writers, queueing from
// an action's side and sync lists over loaded machines.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qdtest.h"
#include "qdwin/node.h"
#include "wyrs_engine.h"
#include "wyrs_sync.h"
#include "wyrsse_action.h"

namespace {

// Drives the engine's action functions directly from the test process, with one real machine, m2,
// running on its own thread. The fixture starts a new core for each test, loads m2 and waits until
// it rests, and the tests then call the functions as an action would. A GO event moves m2 from
// rest to busy, but queueing returns before the transition, so results are polled through state_of
// or awaited by a sync. A machine that is not loaded, or has no state yet, reads as "[NULL]".
std::string state_of(const char* machine) {
  SmMachineRef m = FindMachineRef(machine);
  SmState* s = m ? m->current_state.load() : nullptr;
  return s ? s->name : "[NULL]";
}

class ActionInterface : public ::testing::Test {
 protected:
  // Set before the first core starts. Second-based waits are divided by ten, so a 5 s sync
  // time-out lasts about 500 ms.
  static void SetUpTestSuite() { setenv("QD_WYRS_TIME_DIVISOR", "10", 1); }
  void SetUp() override {
    ASSERT_EQ(CreateCallbackTables(), 0);
    ASSERT_EQ(SM_InitializeCore(), 0);
    const std::string path = qdwin::instance_dir() + "/m2.smd";
    ASSERT_TRUE(qdtest::write_file(path, qdtest::read_file(std::string(WYRS_SMD_DIR) + "/m2.smd")));
    ASSERT_EQ(SM_LoadStateMachine(path.c_str(), nullptr), 0);
    // The load returns before the machine's thread has entered the initial state. Without this
    // wait a test could still see "[NULL]", or queue GO too early.
    ASSERT_TRUE(qdtest::wait_until([] { return state_of("m2") == "rest"; }, 5000));
  }
  // Ending the core after each test lets one test leave m2 busy, or unload it, without changing
  // where the next begins.
  void TearDown() override { SM_ShutdownCore(); }
};

TEST_F(ActionInterface, EveryCallWithoutItsContextOrListFailsWithEinval) {
  // Each lambda checks its function's own failure value: null for those returning pointers, -1 for
  // those returning numbers.
  const std::function<bool()> calls[] = {
      [] { return SM_ACTGetSMName(nullptr) == nullptr; },
      [] { return SM_ACTGetArgCount(nullptr) == -1; },
      [] { return SM_ACTGetArgs(nullptr) == nullptr; },
      [] { return SM_ACTGetCurStateName(nullptr) == nullptr; },
      [] { return SM_ACTGetMajorStateName(nullptr) == nullptr; },
      [] { return SM_ACTGetCurStateEntryCount(nullptr) == -1; },
      [] { return SM_ACTGetLastStateName(nullptr) == nullptr; },
      [] { return SM_ACTGetEventName(nullptr) == nullptr; },
      [] { return SM_ACTGetEventData(nullptr) == nullptr; },
      [] { return SM_ACTGetReturnEvent(nullptr) == nullptr; },
      [] { return SM_ACTGetReturnData(nullptr) == nullptr; },
      [] { return SM_ACTGetActionState(nullptr) == -1; },
      [] { return SM_ACTSetReturnEvent(nullptr, "E") == -1; },
      [] { return SM_ACTSetReturnData(nullptr, "d") == -1; },
      [] { return SM_ACTSetActionState(nullptr, 1) == -1; },
      [] { return SM_ACTSendDeferredReply(nullptr, 1, 0, 0, "x") == -1; },
      [] { return SM_ACTDeleteSyncHandle(nullptr) == -1; },
      [] { return SM_ACTAddSyncEntry(nullptr, "m2", "rest") == -1; },
      [] { return SM_ACTNextSyncEntry(nullptr, nullptr) == nullptr; },
      [] { return SM_ACTGetSyncTargetMachine(nullptr) == nullptr; },
      [] { return SM_ACTGetSyncTargetState(nullptr) == nullptr; },
      [] { return SM_ACTCountSyncEntries(nullptr) == -1; },
      [] { return SM_ACTIsSynchronized(nullptr) == -1; },
      [] { return SM_ACTSync(nullptr, 1, 1) == -1; },
      [] { return SM_ACTSyncAny(nullptr, 1, 1) == -1; },
  };
  int i = 0;
  for (const auto& call : calls) {
    // Cleared for each call, so that EINVAL left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_TRUE(call()) << "call " << i;
    EXPECT_EQ(errno, EINVAL) << "call " << i;
    ++i;
  }
}

TEST_F(ActionInterface, WritersCutTheirTextsAndNullClears) {
  // A zeroed context is enough here: these writers and readers work without a running action.
  SmActionContext ctx{};
  ASSERT_EQ(SM_ACTSetReturnData(&ctx, std::string(300, 'd').c_str()), 0);
  EXPECT_EQ(std::string(SM_ACTGetReturnData(&ctx)), std::string(255, 'd'));
  // The event name has a shorter limit than the data: of 300 characters 250 remain, against 255
  // above.
  ASSERT_EQ(SM_ACTSetReturnEvent(&ctx, std::string(300, 'E').c_str()), 0);
  EXPECT_EQ(std::string(SM_ACTGetReturnEvent(&ctx)), std::string(250, 'E'));
  ASSERT_EQ(SM_ACTSetReturnEvent(&ctx, nullptr), 0);
  EXPECT_STREQ(SM_ACTGetReturnEvent(&ctx), "");
  ASSERT_EQ(SM_ACTSetActionState(&ctx, 42), 0);
  EXPECT_EQ(SM_ACTGetActionState(&ctx), 42);
  // An id that no deferred request holds sends nothing.
  EXPECT_EQ(SM_ACTSendDeferredReply(&ctx, 7, 0, 0, "x"), -1);
}

TEST_F(ActionInterface, QueueEventReachesLoadedMachinesOnly) {
  errno = 0;
  EXPECT_EQ(SM_ACTQueueEvent("GO", "nosuch", nullptr, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // The 0 only says that the event was queued; the transition is awaited below.
  EXPECT_EQ(SM_ACTQueueEvent("GO", "_ALL_", nullptr, 0, 1), 0);
  EXPECT_TRUE(qdtest::wait_until([] { return state_of("m2") == "busy"; }, 5000));
}

TEST_F(ActionInterface, SyncListsMarkTheEntriesReached) {
  SmSyncList* empty = SM_ACTCreateSyncHandle();
  ASSERT_NE(empty, nullptr);
  // Sync returns the number of entries not reached, so an empty list gives 0 at once. SyncAny
  // needs one entry reached and fails.
  EXPECT_EQ(SM_ACTSync(empty, 1, 1), 0);
  EXPECT_EQ(SM_ACTSyncAny(empty, 1, 1), -1);
  EXPECT_EQ(SM_ACTDeleteSyncHandle(empty), 0);

  SmSyncList* list = SM_ACTCreateSyncHandle();
  errno = 0;
  EXPECT_EQ(SM_ACTAddSyncEntry(list, "m2", "nosuch"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(SM_ACTAddSyncEntry(list, "nosuch", "rest"), -1);
  // A refused entry leaves the list as it was.
  EXPECT_EQ(SM_ACTCountSyncEntries(list), 0);
  ASSERT_EQ(SM_ACTAddSyncEntry(list, "m2", "rest"), 0);
  // m2 can never be in both states at once, so this list completes only if marks outlast the state
  // that earned them.
  ASSERT_EQ(SM_ACTAddSyncEntry(list, "m2", "busy"), 0);
  EXPECT_EQ(SM_ACTCountSyncEntries(list), 2);

  // One of two reached when the time runs out.
  EXPECT_EQ(SM_ACTSync(list, 1, 1), 1);
  // Null asks for the first entry, an entry for its successor; after the last comes null.
  SmSyncEntry* first = SM_ACTNextSyncEntry(list, nullptr);
  SmSyncEntry* second = SM_ACTNextSyncEntry(list, first);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(SM_ACTNextSyncEntry(list, second), nullptr);
  EXPECT_STREQ(SM_ACTGetSyncTargetMachine(first), "m2");
  EXPECT_STREQ(SM_ACTGetSyncTargetState(second), "busy");
  EXPECT_EQ(SM_ACTIsSynchronized(first), 1);
  EXPECT_EQ(SM_ACTIsSynchronized(second), 0);
  EXPECT_EQ(SM_ACTSyncAny(list, 1, 1), 1);

  // A mark stays for the call: m2 leaves rest for busy while it waits.
  std::thread mover([] {
    // The delay lets the sync begin while m2 still rests, so that rest is marked before GO moves
    // it on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SM_ACTQueueEvent("GO", "m2", nullptr, 0, 1);
  });
  EXPECT_EQ(SM_ACTSync(list, 5, 1), 0);
  mover.join();
  EXPECT_EQ(SyncUnsynchronizedNames(list), "");

  // A machine unloaded under a SyncAny.
  SmMachine* m = FindMachine("m2");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(SM_UnloadMachine(m), 0);
  SmSyncList* gone = SM_ACTCreateSyncHandle();
  EXPECT_EQ(SM_ACTAddSyncEntry(gone, "m2", "rest"), -1);
  EXPECT_EQ(SM_ACTSyncAny(list, 1, 1), -1);
  EXPECT_EQ(errno, ENOENT);
  SM_ACTDeleteSyncHandle(gone);
  SM_ACTDeleteSyncHandle(list);
}

// A wait for a state ends when the machine reaches it, not at the next poll
// (here 5 s scaled): the waiters are woken once the state is set.
TEST_F(ActionInterface, ASyncEndsWhenTheStateIsReachedNotAtThePoll) {
  SmSyncList* list = SM_ACTCreateSyncHandle();
  ASSERT_EQ(SM_ACTAddSyncEntry(list, "m2", "busy"), 0);
  std::thread mover([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SM_ACTQueueEvent("GO", "m2", nullptr, 0, 1);
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(SM_ACTSync(list, 0, 50), 0);
  // Taken before the join, so that only the sync is measured.
  const auto took = std::chrono::steady_clock::now() - begin;
  mover.join();
  // GO is sent after about 50 ms, while the poll interval is 50 / 10 = 5 s. Half of that leaves
  // room for a slow host, yet fails a wait that ends only at the poll.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  SM_ACTDeleteSyncHandle(list);
}

}  // namespace
