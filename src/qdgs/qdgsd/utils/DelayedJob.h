// DelayedJob: timers and deferred actions of the group services daemon.
//
// A job is queued from the moment it is constructed, due at currentTime plus
// its delay, in one of two binary heaps (high and low priority).  The
// dispatcher calls RunDueJobs once per pass: every due high-priority job runs,
// then every due low-priority job, each in (due time, job id) order.  A job is
// deleted after its main returns unless it rescheduled itself.  Deleting a
// queued job cancels it.
//
// Job ids come from a 16-bit counter that restarts at 0 whenever currentTime
// changes, so jobs due at the same moment run in the order they were
// scheduled during one value of currentTime.
//
// Threads: the daemon's main thread only; no locks.  A job must not be
// deleted while its own main runs.
#pragma once

#include <cstdint>

#include "TimeClass.h"

class TraceStream;
class DelayedJob;

// The dispatcher's notion of now (monotonic whole seconds) and the calendar
// time that stamps log lines, both set once per dispatcher pass.
extern TimeClass currentTime;
extern time_t currentStampTime;

// The calendar time of a point t of the dispatcher's clock, for dates that
// are printed: the wall clock's now less (currentTime - t).  That clock's
// seconds are no date (they count from the machine's boot); timers keep
// them.  Main thread.
time_t CalendarOf(const TimeClass& t);

// Binary min-heap of job pointers; does not own its jobs.
class PriorityQueue {
 public:
  PriorityQueue();
  ~PriorityQueue();
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  // Adds the job; false (and "Malloc failed in delayed job") when the array
  // cannot grow, the queue then being unchanged.
  bool insert(DelayedJob* job);
  // Removes the job at index i (i below the count).
  void remove(uint32_t i);
  // The job that runs first, or null.
  DelayedJob* top() const { return noElements_ ? elements_[0] : nullptr; }
  uint32_t noElements() const { return noElements_; }
  uint32_t maxElements() const { return maxElements_; }
  DelayedJob* at(uint32_t i) const { return i < noElements_ ? elements_[i] : nullptr; }
  // Heap order holds and every job's heap index names its slot.
  bool IsHeap() const;

 private:
  friend class DelayedJob;
  void siftUp(uint32_t i, DelayedJob* job);
  void place(uint32_t i, DelayedJob* job);

  uint32_t maxElements_;
  DelayedJob** elements_;
  uint32_t noElements_;
};

TraceStream& operator<<(TraceStream& ts, const PriorityQueue& q);

// How long the dispatcher may sleep, as it hands it to its timed wait.
struct WaitPair {
  int32_t seconds;
  int32_t microseconds;
};

class DelayedJob {
 public:
  DelayedJob(const char* name, uint32_t seconds, uint32_t microseconds, bool highPriority);
  virtual ~DelayedJob();
  DelayedJob(const DelayedJob&) = delete;
  DelayedJob& operator=(const DelayedJob&) = delete;

  // The job's action.  The base version only reports that it ran (a job
  // that does not override it is a programming error) and lets the job be
  // deleted.
  virtual void main();
  // Writes the job (the base: its name) without ending the line.
  virtual void print(TraceStream& ts) const;

  // Moves the job to currentTime + delay with a new id; a job that calls it
  // from its own main survives the run.
  void Reschedule(TimeClass delay);

  const TimeClass& DueTime() const { return dueTime_; }
  uint16_t JobId() const { return jobId_; }
  const char* Name() const { return name_; }
  bool IsHighPriority() const;
  bool IsQueued() const;
  // Job order: earlier due time first, then smaller id.
  bool ComesBefore(const DelayedJob& other) const;

  // Sets currentTime; a changed value restarts the job-id counter at 0.
  static void SetCurrentTime(const TimeClass& now);
  // Sets the calendar time of log stamps.
  static void SetStampTime(time_t wallSeconds);
  static void RunDueJobs();
  // Runs at most one due job (high priority first).
  static void RunNextDueJob();
  // Time until the next job is due ((0, 0) when one is due), or the default
  // when no job is queued; the same value goes into out when given.
  static TimeClass WaitTime(uint32_t defaultSeconds, uint32_t defaultMicroseconds, WaitPair* out);
  // One line: current time, time to the next job, both queues.  Written at
  // the level the caller set.
  static void PrintQueues();

  static PriorityQueue& HighPriorityQueue();
  static PriorityQueue& LowPriorityQueue();

 private:
  friend class PriorityQueue;
  static void Execute(DelayedJob* job);
  static DelayedJob* NextJob();
  void TakeOutOfQueue();

  TimeClass dueTime_;
  uint16_t jobId_;
  const char* name_;
  PriorityQueue* queue_;
  uint32_t heapIndex_;
  uint16_t deleteAfterRun_;
};

// Prints the job through its virtual print.
TraceStream& operator<<(TraceStream& ts, const DelayedJob& job);

// The state dump that opens every new log file, run as a job.
class TopOfTheLogCallback : public DelayedJob {
 public:
  TopOfTheLogCallback(uint32_t seconds, uint32_t microseconds, bool highPriority)
      : DelayedJob("TopOfTheLogCallback", seconds, microseconds, highPriority) {}
  void main() override;
};
