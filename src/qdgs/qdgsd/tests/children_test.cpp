// Child-process records: the set's order, lookup and deletion by identity,
// negative ids, and a real script whose end reaches its record on the main
// thread through the watcher.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildExitWatcher.h"
#include "SigChildren.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "qdtest.h"

namespace {

// Checks how records of child processes enter the dispatcher's set, are found by pid and hear of
// their child's end. Constructing a record enters it in the set and destroying it takes it out, so
// the tests mostly steer the set through object lifetimes. The recording classes append each
// reported status pair to a vector that the tests compare. Where a real process runs, a
// ChildExitWatcher gets its pid and handle, and the end is delivered by pid when the main thread
// runs dispatcher passes.
struct Finished {
  int32_t status;
  int32_t second;
};

// The vector is borrowed and must outlive the record.
class RecordingChild : public TSigChildren {
 public:
  RecordingChild(pid_t pid, std::vector<Finished>* calls) : TSigChildren(pid), calls_(calls) {}
  void ChildFinished(int32_t status, int32_t second) override {
    calls_->push_back({status, second});
  }

 private:
  std::vector<Finished>* calls_;
};

// Holds the watcher as well as the results, so that the callback can destroy the watcher while its
// delivery is still under way.
class RecordingOwner : public DeactivateScriptOwner {
 public:
  void DeactivateScriptCompleted(int32_t status, int32_t second) override {
    calls.push_back({status, second});
    watcher.reset();  // the owner drops its watcher from inside the call
  }
  void PrintOwner(TraceStream& ts) const override { ts << "Provider<test>"; }
  std::vector<Finished> calls;
  std::unique_ptr<ChildExitWatcher> watcher;
};

// The expected order 17, 1, 2 is not ascending by pid; callers must not count on sorted ids.
TEST(ChildRecords, IterationFollowsTheBuckets) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  SigChildrenSet& set = *d.Children();
  std::vector<Finished> calls;
  EXPECT_EQ(set.InitIteration(), nullptr);
  EXPECT_EQ(set.IterateNext(), nullptr);
  RecordingChild a(17, &calls), b(1, &calls), c(2, &calls);
  std::vector<pid_t> seen;
  for (TSigChildren* r = set.InitIteration(); r; r = set.IterateNext()) seen.push_back(r->GetPid());
  set.EndIteration();
  EXPECT_EQ(seen, (std::vector<pid_t>{17, 1, 2}));
  // After EndIteration a further step gives null and does not resume the walk.
  EXPECT_EQ(set.IterateNext(), nullptr);
}

TEST(ChildRecords, LookupDeletionAndRefusals) {
  FrameTrace trace(kDefaultTraceLevel | TRACE_DEBUG);
  DispatchControl& d = Dispatcher();
  SigChildrenSet& set = *d.Children();
  std::vector<Finished> calls;
  {
    // The object is still built for a negative pid, but it never enters the set: the count stays
    // 0.
    RecordingChild neg(-5, &calls);
    EXPECT_TRUE(trace.has("ERORR: given negative process id [-5] in TSigChildren constructor."));
    EXPECT_EQ(set.Locate(-5), nullptr);
    EXPECT_EQ(set.Count(), 0);
  }
  EXPECT_FALSE(set.Delete(static_cast<pid_t>(99)));
  EXPECT_TRUE(trace.has("TSigChildren instance with pid [99] not found."));

  auto first = std::make_unique<RecordingChild>(40, &calls);
  EXPECT_TRUE(trace.has("Created TSigChildren with descriptor: 40"));
  EXPECT_EQ(set.Locate(40), first.get());
  {
    // A second record of the same id is not added, and deleting it leaves
    // the first record's entry in place.
    RecordingChild twin(40, &calls);
    EXPECT_EQ(set.Count(), 1);
  }
  EXPECT_EQ(set.Locate(40), first.get());
  // The constructor already entered this record, so adding it again is refused, just as the twin
  // was.
  EXPECT_FALSE(d.AddChild(first.get()));
  first.reset();
  EXPECT_TRUE(trace.has("Destroying TSigChildren with descriptor: 40"));
  EXPECT_EQ(set.Locate(40), nullptr);

  RecordingChild byId(41, &calls);
  // Deleting by id takes out only the entry. The record lives on the stack and is destroyed later,
  // with no entry left.
  EXPECT_TRUE(set.Delete(static_cast<pid_t>(41)));
  EXPECT_EQ(set.Locate(41), nullptr);
}

TEST(ChildRecords, DeactChildPassesTheStatusToItsOwner) {
  FrameTrace trace;
  Dispatcher();
  RecordingOwner owner;
  auto* child = new SigDeactChild(77, &owner);
  EXPECT_TRUE(
      trace.has("Constructing SigDeactChild for provider Provider<test> with descriptor [77]"));
  // Called directly, without a watcher or a pass; the record does not delete itself here, so the
  // test does.
  child->ChildFinished(6, 0);
  EXPECT_TRUE(trace.has("Deactivate child (pid [77] finished with status [6]"));
  ASSERT_EQ(owner.calls.size(), 1u);
  EXPECT_EQ(owner.calls[0].status, 6);
  delete child;
  EXPECT_EQ(gDispatchControl->Children()->Locate(77), nullptr);
}

TEST(ChildRecords, AScriptThatExitsWithThreeReachesItsRecord) {
  FrameTrace trace;
  Dispatcher();
  std::string script = qdtest::node_dir("scripts") + "/deactivate.sh";
  {
    // The inner block closes the file before it is run: this flushes the text, and Linux can
    // refuse to execute a file that is still open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\nexit 3\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  qdwin::process_handle h = qdwin::create_process(script.c_str(), 0);
  ASSERT_NE(h, nullptr);
  pid_t pid = static_cast<pid_t>(qdwin::process_id(h));
  RecordingOwner owner;
  // The test keeps no pointer to the record. The end is matched by pid, and after delivery the set
  // must no longer hold an entry for it.
  new SigDeactChild(pid, &owner);
  owner.watcher = std::make_unique<ChildExitWatcher>(pid, h);
  ASSERT_TRUE(owner.watcher->Started());
  ASSERT_TRUE(Serve([&]() { return !owner.calls.empty(); }));
  ASSERT_EQ(owner.calls.size(), 1u);
  EXPECT_EQ(owner.calls[0].status, 3);
  EXPECT_EQ(owner.calls[0].second, 0);
  // Null because the callback reset it, which shows that a watcher survives being dropped from
  // inside its own delivery.
  EXPECT_EQ(owner.watcher, nullptr);
  EXPECT_EQ(gDispatchControl->Children()->Locate(pid), nullptr);
  EXPECT_TRUE(trace.has("Calling TSigChildren ["));
  EXPECT_TRUE(trace.has("] for pid [" + std::to_string(pid) + "] with result [3]"));
}

TEST(ChildRecords, AChildWithoutRecordOnlyWritesALine) {
  FrameTrace trace;
  Dispatcher();
  qdwin::process_handle h = qdwin::create_process("/bin/sh -c \"exit 5\"", 0);
  ASSERT_NE(h, nullptr);
  pid_t pid = static_cast<pid_t>(qdwin::process_id(h));
  // Must stay alive until the line is seen, since a dropped watcher delivers nothing.
  ChildExitWatcher watcher(pid, h);
  std::string line = "No TSigChildren for pid [" + std::to_string(pid) + "] with result [5]";
  EXPECT_TRUE(Serve([&]() { return trace.has(line); }));
}

TEST(ChildRecords, AWatcherDroppedWhileItsChildRunsNeverPosts) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  qdwin::process_handle h = qdwin::create_process("/bin/sh -c \"sleep 0.2\"", 0);
  ASSERT_NE(h, nullptr);
  pid_t pid = static_cast<pid_t>(qdwin::process_id(h));
  std::vector<Finished> calls;
  auto* record = new RecordingChild(pid, &calls);
  { ChildExitWatcher watcher(pid, h); }
  // The child sleeps 200 ms, so after 500 ms it should have ended and a stray post would already
  // be queued.
  usleep(500 * 1000);
  CountingDescriptor other;
  // Gives the pass an input to return; with nothing posted it would sleep up to its time limit.
  d.Post(&other);
  EXPECT_EQ(d.RunOnePass(), &other);
  EXPECT_TRUE(calls.empty());
  delete record;
}

}  // namespace
