// The dispatcher: registration and the slot table with its limit, posting
// and the round-robin hand-over, delayed jobs before input, the timed wait,
// platform faults, and five receiver threads posting 10^5 inputs each.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "DispatchControl.h"
#include "GsdExit.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "qdgsd_dispatch_os.h"
#include "qdgsd_utils_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

// Records the timed waits of the loop and answers them with a time-out.
std::vector<int> gWaits;
qdpl_rc RecordWait(qdpl_sem, int ms) {
  gWaits.push_back(ms);
  return QDPL_RC_TIMEOUT;
}

struct WaitSeam {
  qdtest::scoped_os<qdgsd_dispatch_os_calls> os{qdgsd_dispatch_os, qdgsd_dispatch_reset_os};
  WaitSeam() {
    gWaits.clear();
    os->semWaitTimed = RecordWait;
  }
};

class FlagJob : public DelayedJob {
 public:
  FlagJob(uint32_t s, uint32_t us, bool* ran, std::vector<int>* order = nullptr)
      : DelayedJob("FlagJob", s, us, false), ran_(ran), order_(order) {}
  void main() override {
    *ran_ = true;
    if (order_) order_->push_back(-1);
  }

 private:
  bool* ran_;
  std::vector<int>* order_;
};

TEST(Dispatcher, CreateOnceAndSummary) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  EXPECT_EQ(DispatchControl::Create(), -1);
  EXPECT_TRUE(trace.has("ERROR - already initialized DispatchControl!"));
  DispatchControl second;
  EXPECT_TRUE(trace.has("ERROR - already constructed DispatchControl!"));
  CountingDescriptor a(7);
  trace.clear();
  gTraceStream << TRACE_LOCATION << TRACE_FYI;
  d.WriteData(gTraceStream, TRACE_ERROR);
  std::string text = trace.text();
  EXPECT_NE(text.find("Summary information for the DispatchControl object."), std::string::npos);
  EXPECT_NE(text.find("Descriptors:["), std::string::npos);
  EXPECT_NE(text.find(":Counting 7]{end descriptors}"), std::string::npos);
}

TEST(Dispatcher, CreateReportsPlatformFailures) {
  struct Case {
    bool failSem;
    const char* text;
  } cases[] = {{true, "ERROR - unable to init sem in DispatchControl! - qdpl_rc is "},
               {false, "ERROR - unable to init mutex in DispatchControl! - qdpl_rc is "}};
  for (const Case& c : cases) {
    pid_t pid = qdtest::fork_child([&]() {
      FrameTrace trace;
      qdtest::scoped_os os(qdgsd_dispatch_os, qdgsd_dispatch_reset_os);
      if (c.failSem) {
        os->semNew = [](qdpl_sem*) -> qdpl_rc { return QDPL_RC_NO_RESOURCES; };
      } else {
        os->lockNew = [](qdpl_lock*) -> qdpl_rc { return QDPL_RC_NO_RESOURCES; };
      }
      int rc = DispatchControl::Create();
      if (rc != static_cast<int>(QDPL_RC_NO_RESOURCES)) return 1;
      return trace.has(std::string(c.text) +
                       std::to_string(static_cast<long>(QDPL_RC_NO_RESOURCES)))
                 ? 0
                 : 2;
    });
    EXPECT_EQ(qdtest::wait_child(pid, 10000), 0) << c.text;
  }
}

TEST(Dispatcher, SlotsAreReusedAndShrinkOneStep) {
  FrameTrace trace(kDefaultTraceLevel | TRACE_DEBUG);
  DispatchControl& d = Dispatcher();
  auto a = std::make_unique<CountingDescriptor>(0);
  auto b = std::make_unique<CountingDescriptor>(1);
  auto c = std::make_unique<CountingDescriptor>(2);
  EXPECT_EQ(a->SlotIndex(), 0);
  EXPECT_EQ(b->SlotIndex(), 1);
  EXPECT_EQ(c->SlotIndex(), 2);
  EXPECT_EQ(d.SlotsInUse(), 3);
  EXPECT_TRUE(trace.has("Created KgsDescriptor"));
  b.reset();
  EXPECT_EQ(d.SlotsInUse(), 3);
  EXPECT_TRUE(trace.has(" has just been Deregistered!!"));
  auto e = std::make_unique<CountingDescriptor>(3);
  EXPECT_EQ(e->SlotIndex(), 1);  // the free slot below the top
  e.reset();
  c.reset();  // the top slot: shrinks by one step only
  EXPECT_EQ(d.SlotsInUse(), 2);
  a.reset();  // not the top slot (slot 1 is free but counted): no shrink
  EXPECT_EQ(d.SlotsInUse(), 2);
  CountingDescriptor f(4);
  EXPECT_EQ(f.SlotIndex(), 0);
  EXPECT_EQ(d.SlotsInUse(), 2);
}

TEST(Dispatcher, HundredSlotsWarnOnceAndRefuseTheHundredAndFirst) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  std::vector<std::unique_ptr<CountingDescriptor>> all;
  for (int i = 0; i < kDispatchSlots; ++i) all.push_back(std::make_unique<CountingDescriptor>(i));
  EXPECT_EQ(d.SlotsInUse(), kDispatchSlots);
  std::string text = trace.text();
  size_t first = text.find("Warning: Max communication connections reached!!");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Warning: Max communication connections reached!!", first + 1),
            std::string::npos);
  EXPECT_EQ(all.back()->SlotIndex(), kDispatchSlots - 1);

  auto extra = std::make_unique<CountingDescriptor>(100);
  EXPECT_EQ(extra->SlotIndex(), -1);
  EXPECT_TRUE(trace.has("descriptor slots are in use!"));
  EXPECT_EQ(d.SlotsInUse(), kDispatchSlots);
  d.Post(extra.get());  // ignored: never served, never slot -1
  EXPECT_EQ(d.PendingFor(kDispatchSlots - 1), 0);
  for (int i = 0; i < kDispatchSlots; ++i) EXPECT_EQ(d.PendingFor(i), 0);
  extra.reset();  // not found; the table is unchanged
  EXPECT_TRUE(trace.has(" not found!"));
  EXPECT_EQ(d.SlotsInUse(), kDispatchSlots);
  EXPECT_EQ(d.DescriptorAt(kDispatchSlots - 1), all.back().get());

  // A slot given back is taken by the next one.
  all[42].reset();
  CountingDescriptor again(200);
  EXPECT_EQ(again.SlotIndex(), 42);
}

TEST(Dispatcher, RoundRobinFromTheSlotServedLast) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  std::vector<int> order;
  CountingDescriptor s0(0, &order), s1(1, &order), s2(2, &order);
  // Put the position on slot 1.
  d.Post(&s1);
  EXPECT_EQ(d.RunOnePass(), &s1);
  EXPECT_EQ(d.RoundRobinPosition(), 1);
  order.clear();
  d.Post(&s0);
  d.Post(&s1);
  d.Post(&s2);
  for (int i = 0; i < 3; ++i) d.RunOnePass();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));

  // A descriptor that posted several times is served as many times first.
  order.clear();
  d.Post(&s2);
  d.Post(&s1);
  d.Post(&s1);
  d.Post(&s1);
  for (int i = 0; i < 4; ++i) d.RunOnePass();
  EXPECT_EQ(order, (std::vector<int>{1, 1, 1, 2}));
}

TEST(Dispatcher, PostAfterDeregistrationIsNotServed) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  auto gone = std::make_unique<CountingDescriptor>(0);
  CountingDescriptor stays(1);
  d.Post(gone.get());
  gone.reset();                        // between its post and the next pass
  EXPECT_EQ(d.RunOnePass(), nullptr);  // one empty search
  EXPECT_EQ(stays.handled, 0);

  // The top descriptor leaves after it was served: the next search still
  // looks at each remaining slot once.
  auto top = std::make_unique<CountingDescriptor>(2);
  d.Post(top.get());
  EXPECT_EQ(d.RunOnePass(), top.get());
  top.reset();
  d.Post(&stays);
  EXPECT_EQ(d.RunOnePass(), &stays);
  EXPECT_EQ(stays.handled, 1);
}

TEST(Dispatcher, DueJobsRunBeforeInput) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  std::vector<int> order;
  bool ran = false;
  CountingDescriptor s(5, &order);
  new FlagJob(0, 0, &ran, &order);
  d.Post(&s);
  d.RunOnePass();
  EXPECT_EQ(order, (std::vector<int>{-1, 5}));

  // A job scheduled by a handler without delay runs at the start of the
  // next pass, before the loop waits again.
  struct Scheduler : KgsDescriptor {
    bool* ran;
    void HandleInput() override { new FlagJob(0, 0, ran); }
  } sched;
  bool later = false;
  sched.ran = &later;
  d.Post(&sched);
  d.RunOnePass();
  EXPECT_FALSE(later);
  WaitSeam seam;
  d.RunOnePass();
  EXPECT_TRUE(later);
  ASSERT_EQ(gWaits.size(), 1u);
  EXPECT_EQ(gWaits[0], kDispatchMaxWaitSeconds * 1000);  // nothing queued any more
}

TEST(Dispatcher, WaitLimitFollowsTheNextJob) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  WaitSeam seam;
  d.RunOnePass();  // no job: 600 s, nothing served
  bool ran = false;
  auto* job = new FlagJob(2, 500000, &ran);
  EXPECT_EQ(d.RunOnePass(), nullptr);
  ASSERT_EQ(gWaits.size(), 2u);
  EXPECT_EQ(gWaits[0], 600000);
  // Whole-second clock: the job is due in 2.5 s at most, 1.5 s at least.
  EXPECT_LE(gWaits[1], 2500);
  EXPECT_GE(gWaits[1], 1500);
  EXPECT_FALSE(ran);
  delete job;
}

// A clock in milliseconds that the loop's timed wait moves on by the time
// it slept, until a post that comes postAfterMs into the wait.
long long gClockMs = 0;
int gPostAfterMs = 0;
TimeClass FakeClock() { return TimeClass(static_cast<uint32_t>(gClockMs / 1000), 0); }
qdpl_rc WaitOnTheFakeClock(qdpl_sem, int ms) {
  const bool posted = gPostAfterMs < ms;
  gClockMs += posted ? gPostAfterMs : ms;
  return posted ? QDPL_RC_OK : QDPL_RC_TIMEOUT;
}

// An input that comes while the loop sleeps is handled at the time it
// came: a timer that its handler sets is measured from then (not from
// before the sleep, which made it fire early by the time slept), and a job
// that fell due meanwhile runs before it.
TEST(Dispatcher, AnInputIsHandledAtTheTimeItCame) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  qdtest::scoped_os utils(qdgsd_utils_os, qdgsd_utils_reset_os);
  utils->monotonicSeconds = FakeClock;
  qdtest::scoped_os os(qdgsd_dispatch_os, qdgsd_dispatch_reset_os);
  os->semWaitTimed = WaitOnTheFakeClock;
  os->semPost = [](qdpl_sem) -> qdpl_rc { return QDPL_RC_OK; };

  struct Arming : KgsDescriptor {
    std::unique_ptr<FlagJob> timer;
    const bool* jobRan = nullptr;
    bool jobRanFirst = false;
    TimeClass seen;
    bool fired = false;
    void HandleInput() override {
      seen = currentTime;
      jobRanFirst = *jobRan;
      timer = std::make_unique<FlagJob>(20, 0, &fired);  // a coronation-like timer
    }
  } source;
  const struct {
    long long startMs;
    uint32_t jobSeconds;  // a job due this long after the start (0: none)
    int postAfterMs;
  } cases[] = {
      {1000000, 0, 5000},    // idle: the wait is the longest one
      {2000000, 0, 300000},  // five minutes idle
      {3000900, 1, 600},     // the whole-second job falls due during the wait
  };
  for (const auto& c : cases) {
    gClockMs = c.startMs;
    DispatchControl::UpdateCurrentTime();
    bool jobRan = false;
    std::unique_ptr<FlagJob> job;
    if (c.jobSeconds) job = std::make_unique<FlagJob>(c.jobSeconds, 0, &jobRan);
    source.jobRan = &jobRan;
    gPostAfterMs = c.postAfterMs;
    d.Post(&source);
    EXPECT_EQ(d.RunOnePass(), &source) << c.startMs;
    const uint32_t came = static_cast<uint32_t>((c.startMs + c.postAfterMs) / 1000);
    EXPECT_EQ(source.seen.seconds, came) << c.startMs;
    ASSERT_TRUE(source.timer);
    EXPECT_EQ(source.timer->DueTime().seconds, came + 20) << c.startMs;
    EXPECT_EQ(source.jobRanFirst, c.jobSeconds != 0) << c.startMs;
    if (jobRan) (void)job.release();  // deleted after its run
    source.timer.reset();
  }
}

TEST(Dispatcher, DebugLinesOfAPass) {
  FrameTrace trace(kDefaultTraceLevel | TRACE_DEBUG);
  DispatchControl& d = Dispatcher();
  CountingDescriptor s(1);
  d.Post(&s);
  d.RunOnePass();
  for (const char* line : {"Setting global time to:[", "Entering timedwait(), Time limit is: ",
                           "Immediately after qdpl_sem_private_wait_timed, rc = 0",
                           "After timed wait - checking for data"}) {
    EXPECT_TRUE(trace.has(line)) << line;
  }
}

TEST(Dispatcher, PlatformFailuresAreLoggedAndTheLoopGoesOn) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  qdtest::scoped_os os(qdgsd_dispatch_os, qdgsd_dispatch_reset_os);
  os->semWaitTimed = [](qdpl_sem, int) -> qdpl_rc { return QDPL_RC_FAILED; };
  os->semPost = [](qdpl_sem) -> qdpl_rc { return QDPL_RC_FAILED; };
  os->lockRel = [](qdpl_lock l) -> qdpl_rc {
    qdpl_lock_private_rel(l);
    return QDPL_RC_FAILED;
  };
  CountingDescriptor s(1);
  d.Post(&s);
  d.RunOnePass();  // the failed wait still hands over the pending input
  os.reset();
  EXPECT_EQ(s.handled, 1);
  std::string log = ProductLog();
  for (const char* text : {"qdpl_sem_private_wait_timed(dispatch_sem, ....) returned 0x20020000.",
                           "qdpl_sem_private_post(dispatch_sem) returned 0x20020000.",
                           "qdpl_lock_private_rel(dispatch_lock) returned 0x20020000."}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
}

TEST(Dispatcher, TheLoopGivesTheTraceLockUpWhileItWaits) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  TraceStreamLockTake();
  std::atomic<bool> got{false};
  CountingDescriptor s(1);
  std::thread other([&]() {
    got = TraceStreamLockTakeFor(20000);
    if (got) TraceStreamLockGive();
    d.Post(&s);
  });
  d.RunOnePass();  // sleeps until the other thread had the lock and posted
  other.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(TraceStreamLockHeld());
  EXPECT_EQ(s.handled, 1);
  TraceStreamLockGive();
}

// Five receiver threads post 10^5 inputs each; every input is handled once,
// on the main thread, and a job that a handler schedules always runs before
// the next input is handed over.
TEST(Dispatcher, FiveThreadsPostingAHundredThousandEach) {
  FrameTrace trace;
  DispatchControl& d = Dispatcher();
  constexpr int kThreads = 5;
  constexpr int kPosts = 100000;
  struct Checked : CountingDescriptor {
    int* jobPending;
    int jobsLate = 0;
    void HandleInput() override {
      if (*jobPending) ++jobsLate;
      CountingDescriptor::HandleInput();
      if (handled % 1000 == 0) {
        *jobPending = 1;
        new Clear(jobPending);
      }
    }
    struct Clear : DelayedJob {
      int* flag;
      explicit Clear(int* f) : DelayedJob("Clear", 0, 0, true), flag(f) {}
      void main() override { *flag = 0; }
    };
  };
  int jobPending = 0;
  std::vector<std::unique_ptr<Checked>> sources;
  for (int i = 0; i < kThreads; ++i) {
    sources.push_back(std::make_unique<Checked>());
    sources.back()->jobPending = &jobPending;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i]() {
      for (int k = 0; k < kPosts; ++k) d.Post(sources[i].get());
    });
  }
  long total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  long passes = 0;
  while (total < static_cast<long>(kThreads) * kPosts &&
         std::chrono::steady_clock::now() < deadline && passes < 4L * kThreads * kPosts) {
    if (d.RunOnePass()) ++total;
    ++passes;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, static_cast<long>(kThreads) * kPosts);
  for (auto& s : sources) {
    EXPECT_EQ(s->handled, kPosts);
    EXPECT_EQ(s->offMain, 0);
    EXPECT_EQ(s->jobsLate, 0);
    EXPECT_EQ(d.PendingFor(s->SlotIndex()), 0);
  }
}

}  // namespace
