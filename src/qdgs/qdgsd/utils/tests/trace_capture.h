// Test helper: sends the trace stream's output into a string for the
// lifetime of the object, at a chosen global level, and leaves no jobs.
#pragma once

#include <sstream>
#include <string>

#include "DelayedJob.h"
#include "TraceStream.h"

struct TraceCapture {
  std::ostringstream out;

  explicit TraceCapture(TraceLevel level = kDefaultTraceLevel) {
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(level);
    TraceLogSetOutputForTest(&out);
  }
  ~TraceCapture() {
    DropAllJobs();
    TraceLogSetOutputForTest(nullptr);
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(TRACE_NONE);
  }
  std::string text() const { return out.str(); }
  void clear() { out.str(""); }

  // Deletes every queued job (cancelling them).
  static void DropAllJobs() {
    for (PriorityQueue* q : {&DelayedJob::HighPriorityQueue(), &DelayedJob::LowPriorityQueue()}) {
      while (DelayedJob* job = q->top()) delete job;
    }
  }
};

// The 15-character stamp of lines written now.
inline std::string Stamp() { return TimeClass::DateString(&currentStampTime); }
