// The deactivate-script watcher: the frame's child watcher with the
// daemon's trace lines and its log message on a failed thread start.
#include "SExpelThread.h"

#include "TraceStream.h"
#include "qdlg.h"

namespace {
constexpr unsigned long kMsgAssertion = 0x03380106;
}  // namespace

SExpelThread::SExpelThread(pid_t childPid, qdwin::process_handle processHandle)
    : ChildExitWatcher(childPid, processHandle) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelThread::SExpelThread");
  if (!Started()) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_thread_new ( .... ) returned 0x%lx.\n",
                   static_cast<unsigned long>(StartError()));
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Created thread! - id is "
               << static_cast<unsigned long>(ThreadId()) << endl;
}

SExpelThread::~SExpelThread() { FunctionTrace trace(TRACE_BLOCK, "SExpelThread::~SExpelThread"); }

void SExpelThread::HandleInput() {
  FunctionTrace trace(TRACE_BLOCK, "SExpelThread::HandleInput");
  // May delete this watcher: nothing of it is touched afterwards.
  ChildExitWatcher::HandleInput();
}

void SExpelThread::WriteData(TraceStream& ts) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelThread::WriteData(TraceStream& ts)");
  ts << "SExpelThread";
}

void SExpelThread::WriteData(TraceStream& ts, TraceLevel level) {
  FunctionTrace trace(TRACE_BLOCK, "SExpelThread::WriteData(TraceStream& ts,");
  TraceLevelScope keep(ts);
  ts << level;
  ts << "SExpelThread";
}
