// SExpelThread: the watcher of one running deactivate script.
//
// Made by SProvider::RunTheDeactivateScript right after the script's process
// was started (and after its SigDeactChild record), with the process id and
// the process handle, whose ownership passes to the watcher.  Its thread
// waits for the script to end and posts the watcher; on the main thread
// HandleInput hands the exit code to the script's record, which tells the
// provider (DeactivateScriptEnded), and deletes the record.  The provider
// owns the watcher and may delete it at any time on the main thread, from
// inside that report too: a watcher deleted while its script runs is never
// posted, and its thread still reaps the script when it ends (no zombie).
// A failed wait hands on -1 (a failed script).
//
// Failures: when the thread cannot be created the watcher writes a
// TRACE_ERROR line and the system log message 0x3380106 and never posts
// (Started() is false); the provider then needs its time limit, or gives up.
//
// Main thread of the daemon only (its own thread touches only the state it
// shares with the watcher).
#pragma once

#include "ChildExitWatcher.h"
#include "SuppCounts.h"

class SExpelThread final : public ChildExitWatcher, public SuppCounted<SExpelThread> {
 public:
  SExpelThread(pid_t childPid, qdwin::process_handle processHandle);
  ~SExpelThread() override;

  void HandleInput() override;
  // "SExpelThread".
  void WriteData(TraceStream& ts) override;
  void WriteData(TraceStream& ts, TraceLevel level) override;
};
