// ChildExitWatcher: the input source that waits for one child process of the
// daemon to end and hands its exit code to the child's record on the main
// thread.
//
// Made right after the child's record (a TSigChildren), with the process id
// and the process handle, whose ownership passes to the watcher.  Its thread
// waits without a time limit for the process to end, reads the exit code and
// posts the dispatcher.  HandleInput (main thread) looks the process id up in
// the dispatcher's child-process set: a record found gets ChildFinished(exit
// code, 0) and is then deleted; otherwise only a line is written.  The
// record's owner may delete the watcher from inside ChildFinished.
//
// The watcher may be destroyed at any time on the main thread, also while
// the child still runs: its thread then no longer posts, closes the process
// handle when the child has ended, and ends.  Nothing waits for it.
//
// Failures: a watcher whose thread cannot be started writes a TRACE_ERROR
// line and never posts (Started() is false, StartError() the thread
// library's code); its destructor then closes the process handle (the child
// is still reaped).  A failed wait or exit-code read hands on -1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "DispatchControl.h"
#include "qdpl.h"
#include "qdwin/winproc.h"

class ChildExitWatcher : public KgsDescriptor {
 public:
  ChildExitWatcher(pid_t pid, qdwin::process_handle process);
  ~ChildExitWatcher() override;

  void HandleInput() override;
  void WriteData(TraceStream& ts) override;

  pid_t Pid() const { return pid_; }
  bool Started() const { return startError_ == QDPL_RC_OK; }
  qdpl_rc StartError() const { return startError_; }
  // The watcher thread's id as the thread library printed it; 0 without one.
  uintptr_t ThreadId() const { return threadId_; }

  struct Shared;  // state shared with the watcher thread

 private:
  pid_t pid_;
  qdpl_rc startError_ = QDPL_RC_OK;
  uintptr_t threadId_ = 0;
  std::shared_ptr<Shared> shared_;
};
