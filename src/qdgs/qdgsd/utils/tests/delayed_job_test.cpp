// Time values and delayed jobs: arithmetic and printing, due-time order,
// queue growth, cancelling, rescheduling, and a randomised heap property test.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "qdgsd_utils_os.h"
#include "qdtest_seam.h"
#include "trace_capture.h"

namespace {

// ---- TimeClass ----------------------------------------------------------

TEST(TimeClass, Arithmetic) {
  // Row 1 borrows a second: 5.2 - 3.7 = 1.5. Row 2 would be negative and stops at zero. The last
  // row borrows from a zero fraction: 10 - 0.999999 = 9.000001.
  struct Sub {
    TimeClass a, b, expected;
  } subs[] = {
      {{5, 200000}, {3, 700000}, {1, 500000}},
      {{3, 0}, {5, 0}, {0, 0}},
      {{5, 0}, {5, 0}, {0, 0}},
      {{5, 1}, {5, 0}, {0, 1}},
      {{10, 0}, {0, 999999}, {9, 1}},
  };
  for (const Sub& s : subs) {
    TimeClass r = s.a - s.b;
    EXPECT_EQ(r, s.expected) << s.a.seconds << "." << s.a.microseconds;
  }
  // The fractions carry into the seconds once they reach 1000000: 999999 + 1 gives a full second
  // and 0, and 999999 + 999999 gives one second and 999998.
  struct Add {
    TimeClass a, d, expected;
  } adds[] = {
      {{1, 999999}, {0, 1}, {2, 0}},
      {{1, 500000}, {2, 400000}, {3, 900000}},
      {{0, 999999}, {0, 999999}, {1, 999998}},
  };
  for (const Add& a : adds) {
    TimeClass r = a.a;
    r += a.d;
    EXPECT_EQ(r, a.expected);
  }
}

TEST(TimeClass, ComparisonsAndNil) {
  EXPECT_TRUE(TimeClass(1, 5) < TimeClass(2, 0));
  EXPECT_TRUE(TimeClass(2, 4) < TimeClass(2, 5));
  EXPECT_FALSE(TimeClass(2, 5) < TimeClass(2, 5));
  EXPECT_TRUE(TimeClass(2, 5) <= TimeClass(2, 5));
  EXPECT_FALSE(TimeClass(3, 0) <= TimeClass(2, 999999));
  // NIL is marked by a microseconds value above 1000000. Exactly 1000000 is still an ordinary
  // time, and this is the boundary tested here.
  EXPECT_FALSE(TimeClass(7, 1000000).isNIL());
  EXPECT_TRUE(TimeClass(7, 1000001).isNIL());
  TimeClass t(9, 3);
  // Only the microseconds are overwritten, so the seconds stay at 9 and cannot be used to
  // recognise NIL.
  t.setNIL();
  EXPECT_TRUE(t.isNIL());
  EXPECT_EQ(t.seconds, 9u);
  EXPECT_EQ(t.microseconds, 1000001u);
}

TEST(TimeClass, Printing) {
  // 3725 s is 1 h 2 min 5 s. 90061 s is one day more than 3661 s, and the day part appears only
  // when it is not zero. Microseconds are not printed, so 59.999999 s shows as 59. In the last row
  // 40000 days wrap to 40000 - 65536 = -25536.
  struct Case {
    TimeClass t;
    const char* text;
  } cases[] = {
      {{3725, 0}, "(1:2:5)"},
      {{90061, 0}, "(1d 1:1:1)"},
      {{0, 0}, "(0:0:0)"},
      {{59, 999999}, "(0:0:59)"},
      {{1, 1000001}, "NIL"},
      {{1, 1000000}, "(0:0:1)"},
      {{86400 * 40000u, 0}, "(-25536d 0:0:0)"},  // days as a signed 16-bit number
  };
  for (const Case& c : cases) {
    TraceCapture cap;
    gTraceStream << TRACE_ERROR << c.t << endl;
    EXPECT_EQ(cap.text(), std::string(" TRACE_ERROR : in main: ") + c.text + "\n");
    std::ostringstream os;
    os << c.t;
    EXPECT_EQ(os.str(), c.text);
  }
  // Reading takes two numbers, seconds then microseconds, and replaces both old values of r.
  std::istringstream in("12 345 x");
  TimeClass r(1, 1);
  in >> r;
  EXPECT_EQ(r, TimeClass(12, 345));
  const time_t when = 1700000000;
  EXPECT_EQ(std::string(TimeClass::DateString(&when)).size(), 15u);
}

TEST(TimeClass, MonotonicClockGivesWholeSecondsThatNeverGoBack) {
  TimeClass a = qdgsd_utils_os().monotonicSeconds();
  TimeClass b = qdgsd_utils_os().monotonicSeconds();
  EXPECT_EQ(a.microseconds, 0u);
  // Two reads in a row usually fall into the same second, so equality has to be allowed.
  EXPECT_TRUE(a <= b);
  EXPECT_GT(qdgsd_utils_os().wallSeconds(), 1500000000);
}

// ---- DelayedJob ---------------------------------------------------------

std::vector<std::string> gRuns;

// A job that leaves a record: main appends its name to gRuns, and the destructor counts in
// destroyed, so the tests can check the run order and the deletions without touching a job that is
// gone.
class TestJob : public DelayedJob {
 public:
  TestJob(const char* name, uint32_t s, uint32_t us, bool high, int reschedules = 0)
      : DelayedJob(name, s, us, high), reschedules_(reschedules) {}
  ~TestJob() override { ++destroyed; }
  void main() override {
    gRuns.push_back(Name());
    // The counter is tested before it is lowered. With reschedules = 1 the first run puts the job
    // back 5 seconds later and the second run lets it end.
    if (reschedules_-- > 0) Reschedule(TimeClass(5, 0));
  }
  static int destroyed;

 private:
  int reschedules_;
};
int TestJob::destroyed = 0;

class DelayedJobTest : public ::testing::Test {
 protected:
  // The queues and the clock are shared by the tests in this process, so each test starts by
  // emptying the queues. That comes before the counter is cleared, because a TestJob destroyed
  // afterwards would add to it again.
  void SetUp() override {
    TraceCapture::DropAllJobs();
    gRuns.clear();
    TestJob::destroyed = 0;
    // Setting 1000 alone would not do: if an earlier test left the clock at 1000, the value would
    // not change and the ids would go on counting.
    DelayedJob::SetCurrentTime(TimeClass(999, 0));  // a change: the id counter restarts
    DelayedJob::SetCurrentTime(TimeClass(1000, 0));
  }
  void TearDown() override { TraceCapture::DropAllJobs(); }
};

// Three jobs come due at 110 with the ids 5 (A), 0 (B) and 1 (C). Ties go by id, so B and C run
// before A although A was made first. The pads are due at 150 and stay queued.
TEST_F(DelayedJobTest, SameDueTimeRunsInIdOrderAndIdsRestartWithTime) {
  DelayedJob::SetCurrentTime(TimeClass(100, 0));
  for (int i = 0; i < 5; ++i) new TestJob("pad", 50, 0, false);  // ids 0..4
  auto* a = new TestJob("A", 10, 0, false);                      // id 5, due 110
  EXPECT_EQ(a->JobId(), 5);
  DelayedJob::SetCurrentTime(TimeClass(105, 0));
  auto* b = new TestJob("B", 5, 0, false);  // id 0, due 110
  EXPECT_EQ(b->JobId(), 0);
  DelayedJob::SetCurrentTime(TimeClass(105, 0));  // same value: counter kept
  auto* c = new TestJob("C", 5, 0, false);
  EXPECT_EQ(c->JobId(), 1);
  DelayedJob::SetCurrentTime(TimeClass(110, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(TestJob::destroyed, 3);
}

// Low-early is due at 1001, before both high jobs, so it sets the wait of 1 second. Once the clock
// stands at 1003 all three are due, and the high queue is emptied first, in due order, before the
// low job gets its turn.
TEST_F(DelayedJobTest, HighPriorityJobsRunFirstButWaitTimeCountsBoth) {
  new TestJob("high-late", 3, 0, true);
  new TestJob("low-early", 1, 0, false);
  new TestJob("high-early", 2, 0, true);
  WaitPair pair{-1, -1};
  TimeClass w = DelayedJob::WaitTime(600, 0, &pair);
  EXPECT_EQ(w, TimeClass(1, 0));
  EXPECT_EQ(pair.seconds, 1);
  EXPECT_EQ(pair.microseconds, 0);
  DelayedJob::SetCurrentTime(TimeClass(1003, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"high-early", "high-late", "low-early"}));
  // With both queues empty, the limit passed in (600 s) comes back unchanged.
  w = DelayedJob::WaitTime(600, 0, &pair);
  EXPECT_EQ(w, TimeClass(600, 0));
  EXPECT_EQ(pair.seconds, 600);
}

TEST_F(DelayedJobTest, WaitTimeOfDueAndFractionalJobs) {
  new TestJob("now", 0, 0, false);
  EXPECT_EQ(DelayedJob::WaitTime(600, 0, nullptr), TimeClass(0, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns.size(), 1u);
  new TestJob("later", 2, 500000, true);
  WaitPair pair{};
  DelayedJob::WaitTime(600, 0, &pair);
  // Seconds and microseconds are joined to milliseconds: 2 * 1000 + 500000 / 1000 = 2500.
  EXPECT_EQ(pair.seconds * 1000 + pair.microseconds / 1000, 2500);
  // Overdue jobs give a zero wait.
  DelayedJob::SetCurrentTime(TimeClass(2000, 0));
  // The job was due at 1002.5 and the clock is at 2000. The subtraction stops at zero, so the wait
  // does not wrap to a huge number.
  EXPECT_EQ(DelayedJob::WaitTime(600, 0, nullptr), TimeClass(0, 0));
}

TEST_F(DelayedJobTest, PrintQueuesShowsNilWithoutJobsAndEveryJobOtherwise) {
  {
    TraceCapture cap(TRACE_DEBUG);
    gTraceStream << TRACE_DEBUG;
    DelayedJob::PrintQueues();
    // The fixture's clock of 1000 s prints as 0:16:40. The capacities are read from the queues
    // because they depend on how far earlier tests made them grow.
    EXPECT_EQ(cap.text(),
              " TRACE_DEBUG : in main: currentTime:(0:16:40),nextEventNIL\n"
              "highPriorityQueue: {noElements=0,maxElements=" +
                  std::to_string(DelayedJob::HighPriorityQueue().maxElements()) +
                  "\n}\nlowPriorityQueue: {noElements=0,maxElements=" +
                  std::to_string(DelayedJob::LowPriorityQueue().maxElements()) + "\n}\n");
  }
  new TestJob("J1", 61, 0, false);
  TraceCapture cap(TRACE_DEBUG);
  gTraceStream << TRACE_DEBUG;
  DelayedJob::PrintQueues();
  // nextEvent is a distance from now (61 s, 0:1:1), while the job's own line shows the absolute
  // due time 1061 s, 0:17:41.
  EXPECT_NE(cap.text().find(",nextEvent(0:1:1)"), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("\n  0 --> J1 at (0:17:41)\n}"), std::string::npos) << cap.text();
}

TEST_F(DelayedJobTest, ExecutionAndDestructionLines) {
  TraceCapture cap(TRACE_EVENT);
  new TestJob("E", 0, 0, true);
  DelayedJob::RunDueJobs();
  EXPECT_EQ(cap.text(),
            " TRACE_EVENT : in main: Executing event: E. Current Time: (0:16:40), event time: "
            "(0:16:40)\n TRACE_EVENT : in main: Destroying event: E.\n");
}

// The job is put back from inside its own main, so RunDueJobs must not delete it afterwards. Only
// "other" is destroyed in the first pass, and the pointer job stays usable for the checks.
TEST_F(DelayedJobTest, RescheduleFromMainKeepsTheJobWithANewId) {
  auto* job = new TestJob("again", 0, 0, false, 1);
  new TestJob("other", 0, 0, false);
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"again", "other"}));
  EXPECT_EQ(TestJob::destroyed, 1);
  ASSERT_TRUE(job->IsQueued());
  EXPECT_EQ(job->DueTime(), TimeClass(1005, 0));
  // Ids 0 and 1 went to the two jobs when they were made. The clock has not moved since, so the
  // rescheduled job gets the next one, 2.
  EXPECT_EQ(job->JobId(), 2);
  DelayedJob::SetCurrentTime(TimeClass(1004, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns.size(), 2u);
  DelayedJob::SetCurrentTime(TimeClass(1005, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns.size(), 3u);
  // The second run does not reschedule, so this time the job is deleted as well.
  EXPECT_EQ(TestJob::destroyed, 2);
}

TEST_F(DelayedJobTest, RescheduleOfAQueuedJobMovesIt) {
  TraceCapture cap(TRACE_EVENT);
  auto* a = new TestJob("a", 1, 0, false);
  new TestJob("b", 2, 0, false);
  // The new delay counts from the current time, not from the old due time: 1000 + 3 = 1003. That
  // moves a from before b (1002) to behind it.
  a->Reschedule(TimeClass(3, 0));
  EXPECT_NE(cap.text().find("Rescheduling event: a. Old time: (0:16:41), new time: (0:16:43)"),
            std::string::npos)
      << cap.text();
  DelayedJob::SetCurrentTime(TimeClass(1010, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"b", "a"}));
}

TEST_F(DelayedJobTest, JobsMadeWhileRunningRunInTheSamePassOnlyInADrainingQueue) {
  // Its main makes two jobs due at once, first one for the other queue, then one for its own, so a
  // single pass shows which of the two queues is still being emptied.
  struct Spawner : DelayedJob {
    bool high;
    Spawner(bool h) : DelayedJob("spawner", 0, 0, h), high(h) {}
    void main() override {
      gRuns.push_back("spawner");
      new TestJob(high ? "child-low" : "child-high", 0, 0, !high);
      new TestJob("child-same", 0, 0, high);
    }
  };
  // The high queue has had its turn by the time the low spawner runs, so child-high is left over,
  // while child-same joins the queue being emptied.
  new Spawner(false);  // low job makes a high job: that one waits for the next pass
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"spawner", "child-same"}));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns.back(), "child-high");
  gRuns.clear();
  new Spawner(true);  // high job makes a low job: the low queue drains afterwards
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"spawner", "child-same", "child-low"}));
}

// The high job goes first although it was made last. The third call finds both queues empty and
// does nothing.
TEST_F(DelayedJobTest, RunNextDueJobRunsAtMostOne) {
  new TestJob("l", 0, 0, false);
  new TestJob("h", 0, 0, true);
  DelayedJob::RunNextDueJob();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"h"}));
  DelayedJob::RunNextDueJob();
  DelayedJob::RunNextDueJob();
  EXPECT_EQ(gRuns, (std::vector<std::string>{"h", "l"}));
}

TEST_F(DelayedJobTest, CancellingFromTheMiddleKeepsTheHeap) {
  std::vector<TestJob*> jobs;
  // 7 and 30 share no factor, so (i * 7) % 30 gives each delay from 0 to 29 exactly once, in mixed
  // order. The heap is built from unsorted input and has no ties.
  for (int i = 0; i < 30; ++i) jobs.push_back(new TestJob("j", (i * 7) % 30, 0, false));
  PriorityQueue& q = DelayedJob::LowPriorityQueue();
  // Index 0 holds the job with delay 0, the one due first; the others lie elsewhere in the order.
  // The heap is checked after each deletion, since a later one could hide an earlier disorder.
  for (int i : {3, 17, 0, 29, 11}) {
    delete jobs[i];
    jobs[i] = nullptr;
    EXPECT_TRUE(q.IsHeap());
  }
  EXPECT_EQ(q.noElements(), 25u);
  // A job that is being run is out of its queue; deleting another from its
  // main leaves the queue sound.
  struct Killer : DelayedJob {
    DelayedJob* victim;
    bool wasQueued = true;
    Killer(DelayedJob* v) : DelayedJob("killer", 0, 0, false), victim(v) {}
    void main() override {
      wasQueued = IsQueued();
      delete victim;
      EXPECT_TRUE(DelayedJob::LowPriorityQueue().IsHeap());
    }
  };
  // jobs[20] has delay 140 % 30 = 20, so it is still queued when the killer, due at once, deletes
  // it.
  new Killer(jobs[20]);
  jobs[20] = nullptr;
  DelayedJob::RunDueJobs();
  EXPECT_TRUE(q.IsHeap());
  // 25 jobs plus the killer, less the killer and its victim, leaves 24.
  EXPECT_EQ(q.noElements(), 24u);  // the one job due at once was cancelled before
}

TEST_F(DelayedJobTest, QueueGrowsWithItsMessagesAndWarnsEveryFiftyJobs) {
  TraceCapture cap(TRACE_MEMORY | TRACE_FYI);
  PriorityQueue& q = DelayedJob::HighPriorityQueue();
  // The capacity is read, not assumed, because the queue lives as long as the process and may have
  // grown in an earlier test.
  uint32_t before = q.maxElements();
  // Fills the queue exactly to its capacity, which must not trigger growth yet. The next job is
  // the first that does not fit, and it doubles the capacity.
  for (uint32_t i = 0; i < before; ++i) new TestJob("g", 1, 0, true);
  EXPECT_EQ(cap.text().find("We need more room"), std::string::npos);
  new TestJob("g", 1, 0, true);
  EXPECT_NE(cap.text().find("We need more room in event queue. Going from " +
                            std::to_string(before) + " to " + std::to_string(2 * before)),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(q.maxElements(), 2 * before);
  while (q.noElements() < 50) new TestJob("g", 1, 0, true);
  EXPECT_NE(cap.text().find("We've got 50 events"), std::string::npos);
  EXPECT_EQ(cap.text().find("We've got 51 events"), std::string::npos);
}

void* NoMemory(unsigned long) { return nullptr; }

// The queue is filled to capacity first, so that the next job needs a larger array and meets the
// failing allocator.
TEST_F(DelayedJobTest, FailedGrowthRefusesTheJobAndKeepsTheQueue) {
  TraceCapture cap(TRACE_ERROR);
  PriorityQueue& q = DelayedJob::LowPriorityQueue();
  std::vector<TestJob*> jobs;
  while (q.noElements() < q.maxElements()) jobs.push_back(new TestJob("f", 1, 0, false));
  qdtest::scoped_os os(qdgsd_utils_os, qdgsd_utils_reset_os);
  os->allocateArray = NoMemory;
  // A constructor has no return value to report the failure with. The job exists but is not
  // queued, so no run will delete it and the caller has to.
  auto* refused = new TestJob("refused", 0, 0, false);
  // The real allocator must be back before "next" is made: the queue is still full, so that job
  // needs the growth that has just been refused.
  os.reset();
  EXPECT_FALSE(refused->IsQueued());
  EXPECT_NE(cap.text().find("Malloc failed in delayed job"), std::string::npos);
  EXPECT_TRUE(q.IsHeap());
  EXPECT_EQ(q.noElements(), jobs.size());
  delete refused;  // its owner can still delete it
  auto* next = new TestJob("next", 0, 0, false);
  EXPECT_TRUE(next->IsQueued());
}

// 70000 is more than a 16-bit count can hold (65535). The delays fall from 70000 to 1, so every
// new job is due before the queued ones and has to move up to the top of the heap. The last one is
// due at 1000 + 70000, which is where the clock is set.
TEST_F(DelayedJobTest, QueueHoldsMoreThanSixteenBitsOfJobs) {
  constexpr int kJobs = 70000;
  for (int i = 0; i < kJobs; ++i) new TestJob("many", static_cast<uint32_t>(kJobs - i), 0, false);
  PriorityQueue& q = DelayedJob::LowPriorityQueue();
  EXPECT_EQ(q.noElements(), static_cast<uint32_t>(kJobs));
  EXPECT_GE(q.maxElements(), static_cast<uint32_t>(kJobs));
  EXPECT_TRUE(q.IsHeap());
  DelayedJob::SetCurrentTime(TimeClass(1000 + kJobs, 0));
  DelayedJob::RunDueJobs();
  EXPECT_EQ(gRuns.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(q.noElements(), 0u);
}

TEST_F(DelayedJobTest, IdWrapWithinOneSecondKeepsEveryJob) {
  // More than 65535 jobs in one value of currentTime: ids wrap, order among
  // equal due times is then unspecified, but every job runs once.
  constexpr int kJobs = 65536 + 100;
  // The jobs alternate between the queues, 32818 in each, but draw their ids from one counter.
  // After 65536 jobs it starts again at 0, so the last 100 ids repeat earlier ones.
  for (int i = 0; i < kJobs; ++i) new TestJob("w", 1, 0, i % 2 == 0);
  EXPECT_TRUE(DelayedJob::HighPriorityQueue().IsHeap());
  EXPECT_TRUE(DelayedJob::LowPriorityQueue().IsHeap());
  DelayedJob::SetCurrentTime(TimeClass(1001, 0));
  DelayedJob::RunDueJobs();
  // Counting destructions shows that repeated ids neither lost a job nor kept one alive.
  EXPECT_EQ(TestJob::destroyed, kJobs);
}

TEST_F(DelayedJobTest, BaseMainReportsAndDeletesWithoutReadingInput) {
  TraceCapture cap(TRACE_ERROR);
  // DelayedJob can be made directly, but its own main only reports an error with the job's name.
  // The job still counts as run and leaves the queue.
  new DelayedJob("plain", 0, 0, false);
  DelayedJob::RunDueJobs();
  EXPECT_NE(cap.text().find("This function should never be called"), std::string::npos);
  EXPECT_NE(cap.text().find("plain"), std::string::npos);
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u);
}

// Randomised schedules, deletions and clock steps against a model: every
// pass runs exactly the due jobs of each queue in (due, id) order and the
// heaps stay sound.
struct Record {
  // Due time, id and queue are copied while main runs, because the job is deleted afterwards and
  // can no longer be asked.
  TimeClass due;
  uint16_t id;
  bool high;
};
// The pointer is kept only to be compared with the entries of live. It must not be followed, since
// the job behind it is gone once the pass is over.
std::vector<std::pair<Record, const void*>> gRan;

class PropJob : public DelayedJob {
 public:
  PropJob(uint32_t s, uint32_t us, bool high) : DelayedJob("prop", s, us, high) {}
  void main() override { gRan.push_back({{DueTime(), JobId(), IsHighPriority()}, this}); }
};

TEST_F(DelayedJobTest, RandomSchedulesRunInDueOrder) {
  // The fixed seed makes each run repeat the same operations, so the "op" number in a failure
  // message can be reached again.
  std::mt19937 rng(20240917);
  std::vector<PropJob*> live;
  uint32_t now = 1000;
  // The order the queues promise: due seconds, then microseconds, then id.
  auto key = [](const DelayedJob* j) {
    return std::make_tuple(j->DueTime().seconds, j->DueTime().microseconds, j->JobId());
  };
  for (int op = 0; op < 10000; ++op) {
    unsigned r = rng() % 100;
    // About 55 in 100 steps add a job, 20 delete one, 5 reschedule one and 20 move the clock.
    // While no job is live, the delete and reschedule steps move the clock instead.
    if (r < 55) {
      // Delays lie between 0 and 19.75 s in quarter seconds. So few values make equal due times
      // frequent, which puts the id order to the test.
      live.push_back(new PropJob(rng() % 20, (rng() % 4) * 250000, rng() % 2 == 0));
    } else if (r < 75 && !live.empty()) {
      size_t i = rng() % live.size();
      delete live[i];
      // Order in live does not matter, so the last entry fills the gap instead of shifting the
      // rest.
      live[i] = live.back();
      live.pop_back();
    } else if (r < 80 && !live.empty()) {
      size_t i = rng() % live.size();
      live[i]->Reschedule(TimeClass(rng() % 10, 0));
    } else {
      // A step of 0 is wanted too: the time stays the same, ids go on counting, and jobs made with
      // no delay still come due.
      now += rng() % 3;
      DelayedJob::SetCurrentTime(TimeClass(now, 0));
      // Model: the due jobs of each queue in key order.
      std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> wantHigh, wantLow;
      // The expected lists must be built before the pass, because RunDueJobs deletes the jobs they
      // are read from.
      for (PropJob* j : live) {
        if (j->DueTime() <= currentTime)
          (j->IsHighPriority() ? wantHigh : wantLow).push_back(key(j));
      }
      std::sort(wantHigh.begin(), wantHigh.end());
      std::sort(wantLow.begin(), wantLow.end());
      gRan.clear();
      DelayedJob::RunDueJobs();
      std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> gotHigh, gotLow;
      // Stays true until the first low job is seen. A high job after that fails the assertion, as
      // a pass has to finish the high queue first.
      bool highPhase = true;
      for (auto& [rec, ptr] : gRan) {
        if (!rec.high) highPhase = false;
        ASSERT_TRUE(rec.high == highPhase || !rec.high) << "high job after a low one";
        (rec.high ? gotHigh : gotLow).emplace_back(rec.due.seconds, rec.due.microseconds, rec.id);
        // Removes the finished job by address, so that later steps do not delete or reschedule it
        // again.
        live.erase(std::remove(live.begin(), live.end(), ptr), live.end());
      }
      // Keys are compared, not pointers: ids restart when the clock moves, so two jobs made at
      // different times can share due time and id, and either may run first.
      ASSERT_EQ(gotHigh, wantHigh) << "op " << op;
      ASSERT_EQ(gotLow, wantLow) << "op " << op;
    }
    ASSERT_TRUE(DelayedJob::HighPriorityQueue().IsHeap()) << "op " << op;
    ASSERT_TRUE(DelayedJob::LowPriorityQueue().IsHeap()) << "op " << op;
    // Both queues together must hold exactly the jobs of the model, which shows a job lost or left
    // behind at the step where it happens.
    ASSERT_EQ(
        DelayedJob::HighPriorityQueue().noElements() + DelayedJob::LowPriorityQueue().noElements(),
        live.size());
  }
}

}  // namespace
