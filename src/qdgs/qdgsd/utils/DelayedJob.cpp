// Delayed jobs: the two job heaps, scheduling, cancelling and running.
#include "DelayedJob.h"

#include <cstdlib>
#include <cstring>

#include "TraceStream.h"
#include "qdgsd_utils_os.h"

// Keeps timed jobs in two array heaps and runs them when their due time is reached. A job enters
// its heap on construction; the run methods take a due job off the top and hand it to Execute,
// which calls its main and deletes it unless main called Reschedule. Both heaps, the id counter
// and currentTime are shared by all jobs, and due times are measured against currentTime, so
// SetCurrentTime has to be called before the run methods can see that time has passed.
TimeClass currentTime;
time_t currentStampTime = 0;

namespace {

constexpr uint32_t kInitialCapacity = 10;
// Cannot be a real index: insert limits the capacity to 0xFFFFFFFE, so IsQueued answers false for
// a job that has not been placed.
constexpr uint32_t kNotQueued = 0xFFFFFFFFu;

uint16_t gJobIdCounter = 0;

PriorityQueue highPriorityQueue;
PriorityQueue lowPriorityQueue;

// top() gives null for an empty heap, so the null test is what ends the run loops.
bool IsDue(const DelayedJob* job) { return job != nullptr && job->DueTime() <= currentTime; }

}  // namespace

// ---- PriorityQueue ------------------------------------------------------

PriorityQueue::PriorityQueue()
    : maxElements_(kInitialCapacity), elements_(nullptr), noElements_(0) {
  elements_ =
      static_cast<DelayedJob**>(qdgsd_utils_os().allocateArray(sizeof(DelayedJob*) * maxElements_));
  // With capacity 0 the first insert finds the array full and tries again to allocate the initial
  // 10 slots.
  if (elements_ == nullptr) maxElements_ = 0;
}

PriorityQueue::~PriorityQueue() {
  // The array must therefore come from the malloc family. Jobs still queued are not deleted.
  std::free(elements_);
  TraceLevelScope scope(gTraceStream);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "~PriorityQueue:This should execute only at exit time" << endl;
}

void PriorityQueue::place(uint32_t i, DelayedJob* job) {
  elements_[i] = job;
  job->heapIndex_ = i;
}

// Slot i is treated as a hole: later-running parents move down into it and the job is written
// once, at the end. The old content of slot i is not read, so insert can pass a slot that has not
// been filled yet.
void PriorityQueue::siftUp(uint32_t i, DelayedJob* job) {
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (!job->ComesBefore(*elements_[parent])) break;
    place(i, elements_[parent]);
    i = parent;
  }
  place(i, job);
}

bool PriorityQueue::insert(DelayedJob* job) {
  TraceLevelScope scope(gTraceStream);
  if (noElements_ == maxElements_) {
    // Capacity and count are 32-bit: doubling never wraps before the array
    // size itself would overflow, which is refused.
    uint64_t grown = maxElements_ == 0 ? kInitialCapacity : uint64_t{maxElements_} * 2;
    if (grown > 0xFFFFFFFEu) grown = 0xFFFFFFFEu;
    gTraceStream << TRACE_LOCATION << TRACE_MEMORY
                 << "We need more room in event queue. Going from " << maxElements_ << " to "
                 << static_cast<unsigned long>(grown) << endl;
    // Growth goes 10, 20, 40 and so on. A null here means that the limit is reached or the
    // allocation failed; the old array is released only after the copy, so a refusal leaves the
    // queue as it was.
    void* fresh = grown > maxElements_ ? qdgsd_utils_os().allocateArray(sizeof(DelayedJob*) * grown)
                                       : nullptr;
    if (fresh == nullptr) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Malloc failed in delayed job" << endl;
      return false;
    }
    if (noElements_) std::memcpy(fresh, elements_, sizeof(DelayedJob*) * noElements_);
    std::free(elements_);
    elements_ = static_cast<DelayedJob**>(fresh);
    maxElements_ = static_cast<uint32_t>(grown);
  }
  uint32_t i = noElements_++;
  siftUp(i, job);
  if (noElements_ >= 50 && noElements_ % 50 == 0)
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "We've got " << noElements_ << " events" << endl;
  return true;
}

void PriorityQueue::remove(uint32_t i) {
  if (i >= noElements_) return;
  --noElements_;
  if (i == noElements_) return;  // the last slot itself
  DelayedJob* last = elements_[noElements_];
  // The last job may come from another branch and belong above slot i. With due times 1, 10, 2,
  // 11, 12, 3, 4, removing index 3 (the 11) moves in the 4, whose new parent is 10, so it has to
  // rise to index 1. Otherwise it can only sink, as the loop below does.
  if (i > 0 && last->ComesBefore(*elements_[(i - 1) / 2])) {
    siftUp(i, last);
    return;
  }
  for (;;) {
    uint32_t left = 2 * i + 1;
    if (left >= noElements_) break;
    uint32_t right = left + 1;
    // The earlier of the two children moves up, since it becomes the parent of the other one.
    uint32_t child =
        (right < noElements_ && elements_[right]->ComesBefore(*elements_[left])) ? right : left;
    if (!elements_[child]->ComesBefore(*last)) break;
    place(i, elements_[child]);
    i = child;
  }
  place(i, last);
}

bool PriorityQueue::IsHeap() const {
  for (uint32_t i = 0; i < noElements_; ++i) {
    if (elements_[i]->heapIndex_ != i || elements_[i]->queue_ != this) return false;
    if (i > 0 && elements_[i]->ComesBefore(*elements_[(i - 1) / 2])) return false;
  }
  return true;
}

TraceStream& operator<<(TraceStream& ts, const PriorityQueue& q) {
  ts << "{noElements=" << q.noElements() << ",maxElements=" << q.maxElements();
  for (uint32_t i = 0; i < q.noElements(); ++i) {
    const DelayedJob* job = q.at(i);
    ts << "\n  " << i << " --> " << *job << " at " << job->DueTime();
  }
  return ts << "\n}";
}

// ---- DelayedJob ---------------------------------------------------------

DelayedJob::DelayedJob(const char* name, uint32_t seconds, uint32_t microseconds, bool highPriority)
    : dueTime_(currentTime),
      jobId_(gJobIdCounter++),
      name_(name),
      queue_(highPriority ? &highPriorityQueue : &lowPriorityQueue),
      heapIndex_(kNotQueued),
      deleteAfterRun_(0) {
  // Due time and id must be final before insert, which compares them to find the slot.
  dueTime_ += TimeClass(seconds, microseconds);
  queue_->insert(this);
}

DelayedJob::~DelayedJob() {
  if (gTraceStream.WouldWrite(TRACE_EVENT)) {
    TraceLevelScope scope(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_EVENT << "Destroying event: ";
    // The derived part of the job is already destroyed here, so the base's print, which writes the
    // name, is called directly.
    DelayedJob::print(gTraceStream);
    gTraceStream << "." << endl;
  }
  TakeOutOfQueue();
}

bool DelayedJob::IsHighPriority() const { return queue_ == &highPriorityQueue; }

// Removal does not reset heapIndex_, so the index alone proves nothing: the slot must be below the
// count and still hold this very job.
bool DelayedJob::IsQueued() const {
  return heapIndex_ < queue_->noElements_ && queue_->elements_[heapIndex_] == this;
}

bool DelayedJob::ComesBefore(const DelayedJob& other) const {
  if (dueTime_ < other.dueTime_) return true;
  if (other.dueTime_ < dueTime_) return false;
  return jobId_ < other.jobId_;
}

void DelayedJob::TakeOutOfQueue() {
  if (IsQueued()) queue_->remove(heapIndex_);
}

void DelayedJob::Reschedule(TimeClass delay) {
  // Must come before dueTime_ and jobId_ change, as a changed key inside the heap would break its
  // order. The new time counts from currentTime, not from the old due time: a job due at 100 that
  // runs at 103 and asks for 5 seconds is next due at 108.
  TakeOutOfQueue();
  TimeClass due = currentTime;
  due += delay;
  if (gTraceStream.WouldWrite(TRACE_EVENT)) {
    TraceLevelScope scope(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_EVENT << "Rescheduling event: " << *this
                 << ". Old time: " << dueTime_ << ", new time: " << due << endl;
  }
  dueTime_ = due;
  jobId_ = gJobIdCounter++;
  queue_->insert(this);
  deleteAfterRun_ = 0;
}

void DelayedJob::main() {
  // A job that does not override main has nothing to do: it is reported and
  // deleted after the run (it never waits for an operator's answer).
  TraceLevelScope scope(gTraceStream);
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "DelayedJob::main: This function should never be called; event " << *this
               << " is dropped." << endl;
}

void DelayedJob::print(TraceStream& ts) const { ts << name_; }

TraceStream& operator<<(TraceStream& ts, const DelayedJob& job) {
  job.print(ts);
  return ts;
}

void DelayedJob::SetCurrentTime(const TimeClass& now) {
  // An unchanged time must not restart the ids, or later jobs would overtake earlier ones due at
  // the same moment. Across a change that can happen: id 7 queued at 10 with delay 5 and id 0
  // queued at 12 with delay 3 are both due at 15, and id 0 runs first.
  if (now == currentTime) return;
  currentTime = now;
  gJobIdCounter = 0;
}

void DelayedJob::SetStampTime(time_t wallSeconds) { currentStampTime = wallSeconds; }

time_t CalendarOf(const TimeClass& t) {
  // If currentTime is 500 and t is 480, the result is the wall clock less 20 seconds; microseconds
  // are dropped.
  return qdgsd_utils_os().wallSeconds() - static_cast<time_t>((currentTime - t).seconds);
}

void DelayedJob::Execute(DelayedJob* job) {
  if (gTraceStream.WouldWrite(TRACE_EVENT)) {
    TraceLevelScope scope(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_EVENT << "Executing event: " << *job
                 << ". Current Time: " << currentTime << ", event time: " << job->dueTime_ << endl;
  }
  // Set before main so that a Reschedule inside main can clear it. The callers have already taken
  // the job off the heap, so Reschedule does not queue it twice.
  job->deleteAfterRun_ = 1;
  job->main();
  if (job->deleteAfterRun_) delete job;
}

void DelayedJob::RunDueJobs() {
  // The top is read afresh each time because a job may queue or cancel others. A job rescheduled
  // with no delay is due at once and runs again in this same loop.
  while (IsDue(highPriorityQueue.top())) {
    DelayedJob* job = highPriorityQueue.top();
    highPriorityQueue.remove(0);
    Execute(job);
  }
  while (IsDue(lowPriorityQueue.top())) {
    DelayedJob* job = lowPriorityQueue.top();
    lowPriorityQueue.remove(0);
    Execute(job);
  }
}

void DelayedJob::RunNextDueJob() {
  // The high-priority heap is looked at again on each call, so a high-priority job that has become
  // due goes ahead of the remaining low-priority ones. RunDueJobs does not go back to it once it
  // has started on the low heap.
  PriorityQueue* q = IsDue(highPriorityQueue.top())  ? &highPriorityQueue
                     : IsDue(lowPriorityQueue.top()) ? &lowPriorityQueue
                                                     : nullptr;
  if (q == nullptr) return;
  DelayedJob* job = q->top();
  q->remove(0);
  Execute(job);
}

DelayedJob* DelayedJob::NextJob() {
  DelayedJob* high = highPriorityQueue.top();
  DelayedJob* low = lowPriorityQueue.top();
  // Priority plays no part here except in a full tie: the earlier job of the two tops decides how
  // long to wait.
  if (low && (!high || low->ComesBefore(*high))) return low;
  return high;
}

TimeClass DelayedJob::WaitTime(uint32_t defaultSeconds, uint32_t defaultMicroseconds,
                               WaitPair* out) {
  DelayedJob* next = NextJob();
  TimeClass wait =
      next ? next->dueTime_ - currentTime : TimeClass(defaultSeconds, defaultMicroseconds);
  if (out) {
    out->seconds = static_cast<int32_t>(wait.seconds);
    out->microseconds = static_cast<int32_t>(wait.microseconds);
  }
  return wait;
}

void DelayedJob::PrintQueues() {
  TimeClass next;
  if (DelayedJob* job = NextJob()) {
    next = job->dueTime_ - currentTime;
  } else {
    // With both queues empty there is no next time, so NIL is printed in its place.
    next.setNIL();
  }
  gTraceStream << "currentTime:" << currentTime << ",nextEvent" << next
               << "\nhighPriorityQueue: " << highPriorityQueue
               << "\nlowPriorityQueue: " << lowPriorityQueue << endl;
}

PriorityQueue& DelayedJob::HighPriorityQueue() { return highPriorityQueue; }
PriorityQueue& DelayedJob::LowPriorityQueue() { return lowPriorityQueue; }
