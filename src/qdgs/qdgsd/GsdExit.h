// GsdExit: the one way the group services daemon ends its process, and the
// lock that keeps its trace stream to one writer at a time.
//
// The trace stream has no lock of its own and is written by the main thread
// all the time.  The main thread therefore holds the trace-stream lock while
// it runs (from the start of main, given up only while the dispatcher sleeps
// in its timed wait); a receiver thread that must write a line (the topology
// thread's read failures) takes it first, so its line never interleaves with
// one of the main thread.
//
// GsdExit may be called on any thread (console handlers, daemon control's
// stop thread, a receiver thread, the main thread).  It ends the process once:
// it waits a bounded time for the trace-stream lock (so that the main thread
// is between lines), stops all further logging, flushes standard output and
// every C stream, and ends the process with _exit, so no static destructor
// runs while other threads still use the objects it would destroy.  Log lines
// are flushed when they are written, so nothing written is lost.  A second,
// concurrent caller waits for the first one to end the process.
#pragma once

// Takes the lock; the main thread calls it at the start of main and after
// every wait of the dispatcher.  Returns at once when this thread already
// holds it.
void TraceStreamLockTake();
// Gives the lock back when this thread holds it; otherwise does nothing.
void TraceStreamLockGive();
// Waits at most ms milliseconds for the lock; true when this thread now
// holds it (also when it held it already).
bool TraceStreamLockTakeFor(int ms);
// Whether this thread holds the lock.
bool TraceStreamLockHeld();

// Ends the process with the exit code, as described above.  Never returns.
[[noreturn]] void GsdExit(int code);
