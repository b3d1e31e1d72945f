/*
 * Accepts client sessions on a thread of its own and hands them one at a time to the dispatcher,
 * which turns each into an SSupplicant or closes it. The hand-over uses a single field,
 * acceptedSession_, guarded by a semaphore that acts as a token: the accept thread takes it before
 * filling the field, and HandleInput() gives it back after emptying the field. The constructor
 * opens the server and starts the thread, storing a code in openResult_ if a step fails. The
 * destructor stops and joins the thread before it frees what the two sides share.
 */
#include "SSuppConnThread.h"

#include <unistd.h>

#include "GsEnv.h"
#include "GsdTrace.h"
#include "SSupplicant.h"
#include "qdlg.h"

namespace {

constexpr unsigned long kMsgAssertion = 0x03380106;
// Identifier words of the endpoint's trace-buffer records.
constexpr uint32_t kTrConstructor = 0x34020100;
constexpr uint32_t kTrDestructor = 0x34020200;
constexpr uint32_t kTrHandleInput = 0x34020300;
constexpr uint32_t kTrTakeSession = 0x34020400;
constexpr uint32_t kTrWaitSem = 0x34020500;
constexpr uint32_t kTrAccept = 0x34020600;
constexpr uint32_t kTrAcceptLoop = 0x34020700;
constexpr uint32_t kTrWriteData = 0x34020800;
constexpr uint32_t kTrWriteDataLevel = 0x34020900;
// Pause after a failed accept (for instance a full descriptor table) before
// the next try; the waiting client stays in the backlog meanwhile.
constexpr int kAcceptRetryMs = 200;

void LogAssertion(const char* format, qdpl_rc rc) { qdlg_log_write(kMsgAssertion, format, rc); }

}  // namespace

// Each step needs the one before it, so a failure records its code and returns with the later
// steps undone. Nothing is rolled back here: the destructor tests each handle and frees those that
// were created.
SSuppConnThread::SSuppConnThread() {
  GsdFunctionRecord record(kTrConstructor);
  qdpl_rc rc = qdpl_sem_private_new(&acceptSem_);
  if (rc != QDPL_RC_OK) {
    LogAssertion("QDGS Daemon:  assertion:  qdpl_sem_private_new(&sem_token) returned 0x%lx.\n",
                 rc);
    acceptSem_ = nullptr;
    openResult_ = rc;
    return;
  }
  void* name = nullptr;
  if (gs_get_env(&name, "local_comm") != kGsOk || name == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "No local_comm setting: the client endpoint is not opened." << endl;
    openResult_ = QDPL_RC_NOT_FOUND;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "service name is " << static_cast<char*>(name)
               << endl;
  rc = qdpl_server_new(&server_, static_cast<char*>(name), 5, 5, 16384, 16384, 10000, 0, 0);
  // The setting's text was allocated for this caller, and is freed on both the good and the
  // failing path once the server call has used it.
  qdpl_free(name);
  if (rc != QDPL_RC_OK) {
    LogAssertion("QDGS Daemon:  assertion:  qdpl_server_new(&sem_token, ....) returned 0x%lx.\n",
                 rc);
    server_ = nullptr;
    openResult_ = rc;
    return;
  }
  // Puts the first token in, since the field starts out empty. Without it the accept thread would
  // block in its first wait, because HandleInput() posts only after a session has come through.
  rc = qdpl_sem_private_post(acceptSem_);
  if (rc != QDPL_RC_OK)
    LogAssertion("QDGS Daemon:  assertion:  qdpl_sem_private_post(sem_token) returned 0x%lx.\n",
                 rc);
  // The argument lives in the object rather than on the stack because the new thread may read it
  // after this constructor has returned.
  threadArg_ = ThreadArg{this, 0};
  rc = qdpl_thread_new(&threadId_, kStackSize, &threadArg_, &SSuppConnThread::AcceptEntry);
  if (rc != QDPL_RC_OK) {
    threadId_ = nullptr;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to create thread! - qdpl_rc is " << rc << endl;
    LogAssertion("QDGS Daemon:  assertion:  qdpl_thread_new ( .... ) returned 0x%lx.\n", rc);
    openResult_ = rc;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Created thread! - id is "
               << static_cast<const void*>(threadId_) << endl;
}

// The order matters. The stop flag is set first, so that an accept broken off by the shutdown is
// seen as the end and not as a failure to retry. Shutdown wakes a thread blocked in accept, and
// the post wakes one waiting for the field. Only after the join can the session, semaphore and
// server be freed without the thread still using them.
SSuppConnThread::~SSuppConnThread() {
  GsdFunctionRecord record(kTrDestructor);
  if (threadId_ != nullptr) {
    stopping_.store(true);
    if (server_ != nullptr) qdpl_server_shutdown(server_);
    qdpl_sem_private_post(acceptSem_);  // in case it waits for the field
    qdpl_rc rc = qdpl_thread_join(threadId_);
    if (rc != QDPL_RC_OK)
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " deleting thread id "
                   << static_cast<const void*>(threadId_) << endl;
    threadId_ = nullptr;
  }
  // A session accepted but never taken by the main thread.
  if (acceptedSession_ != nullptr) qdpl_session_delete(acceptedSession_);
  acceptedSession_ = nullptr;
  if (acceptSem_ != nullptr) {
    qdpl_rc rc = qdpl_sem_private_delete(acceptSem_);
    if (rc != QDPL_RC_OK)
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " freeing counting sem "
                   << static_cast<const void*>(acceptSem_) << endl;
  }
  if (server_ != nullptr) {
    qdpl_rc rc = qdpl_server_delete(server_);
    if (rc != QDPL_RC_OK)
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << rc << " freeing server object "
                   << static_cast<const void*>(server_) << endl;
  }
}

void SSuppConnThread::AcceptEntry(void* arg) {
  static_cast<ThreadArg*>(arg)->descriptor->AcceptLoop();
}

// Each round takes the token, accepts one session, stores it and posts this object to the
// dispatcher. The field is written without a lock because holding the token means the previous
// session has been taken.
void SSuppConnThread::AcceptLoop() {
  GsdFunctionRecord loop(kTrAcceptLoop);
  bool failing = false;  // log only the first of a run of failed accepts
  for (;;) {
    {
      GsdFunctionRecord wait(kTrWaitSem);
      qdpl_rc rc = qdpl_sem_private_wait(acceptSem_);
      if (rc != QDPL_RC_OK) {
        LogAssertion("QDGS Daemon:  assertion:  qdpl_sem_private_wait(sem_token) returned 0x%lx.\n",
                     rc);
        return;  // without the hand-over token no session can be passed on
      }
    }
    // Retries happen inside this loop, with the token still held. Going back to the semaphore
    // after a failed accept would block for good, as no session was posted and so nobody would
    // return the token.
    for (;;) {
      // Checked after the wait as well, because the destructor's post wakes the thread without the
      // field having been emptied.
      if (stopping_.load()) return;
      GsdFunctionRecord accept(kTrAccept);
      qdpl_session session = nullptr;
      qdpl_rc rc = qdpl_session_server_new(&session, server_);
      if (rc == QDPL_RC_OK) {
        failing = false;
        acceptedSession_ = session;
        break;
      }
      if (stopping_.load() || rc == QDPL_RC_CLOSED) return;
      // Every failure is counted but only the first of a run is logged: three in a row add 3 to
      // the count and write one line. A successful accept ends the run, so the next failure is
      // logged again.
      ++acceptFailures_;
      if (!failing)
        LogAssertion("QDGS Daemon:  assertion:  qdpl_session_server_new( .... ) returned 0x%lx.\n",
                     rc);
      failing = true;
      qdpl_sleep(kAcceptRetryMs);
    }
    gDispatchControl->Post(this);
  }
}

// Runs from the dispatcher after AcceptLoop() has posted this object. It takes the session,
// decides whether to serve it, and finally returns the token.
void SSuppConnThread::HandleInput() {
  GsdFunctionRecord record(kTrHandleInput);
  qdpl_session session;
  {
    GsdFunctionRecord take(kTrTakeSession);
    session = acceptedSession_;
    // Cleared because the session now belongs to this method; otherwise the destructor could
    // delete it a second time.
    acceptedSession_ = nullptr;
  }
  if (session != nullptr) {
    // Preset because the result of the peer call is not checked: if no user id is delivered, the
    // session is counted under kUnknownId.
    unsigned uid = SSupplicant::kUnknownId;
    qdpl_session_peer(session, nullptr, &uid, nullptr);
    // Two separate limits apply: the dispatcher's slots as a whole, and the share of one user.
    // Reaching either is enough to refuse, since both tests use >=.
    const bool full = gDispatchControl->SlotsInUse() >= kDispatchSlots;
    // The daemon's own user (the product's daemons) is not held to a share.
    const bool overShare = uid != static_cast<unsigned>(geteuid()) &&
                           SSupplicant::SessionsOf(uid) >= kSessionsPerUser;
    if (full || overShare) {
      // No slot for its reader: close the session rather than keep a client
      // that could never be served.  The line names the user whose
      // sessions hold the slots.
      ++refusedSessions_;
      int sessions = 0;
      // When the user's share is the reason, the line names that same user; when the slots are
      // full, it names the user with the most sessions, whose count BusiestUser() fills in.
      const uint32_t holder = overShare ? uid : SSupplicant::BusiestUser(&sessions);
      if (overShare) sessions = SSupplicant::SessionsOf(uid);
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "No dispatcher slot for a new client, closing its session: "
                   << static_cast<const void*>(session) << " (uid " << uid << "; uid " << holder
                   << " holds " << sessions << " sessions"
                   << (overShare ? ", its share" : "") << ")" << endl;
      qdpl_session_delete(session);
    } else {
      // The pointer is not kept here: from now on the new object has the session, and this
      // endpoint no longer deletes it.
      new SSupplicant(session);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                   << "Added supplicant on session: " << static_cast<const void*>(session) << endl;
    }
  }
  // Reached on every path, including a refused session or an empty field. Leaving it out on one of
  // them would stop the accept thread for good. Posting last also means the next session is not
  // handed over until this one has been dealt with.
  qdpl_rc rc = qdpl_sem_private_post(acceptSem_);
  if (rc != QDPL_RC_OK)
    LogAssertion("QDGS Daemon:  assertion:  qdpl_sem_private_post(sem_token) returned 0x%lx.\n",
                 rc);
}

void SSuppConnThread::WriteData(TraceStream& ts) {
  GsdFunctionRecord record(kTrWriteData);
  ts << "SSuppConnThread";
}

// The level holds for this output only; the scope object restores the earlier one on return.
void SSuppConnThread::WriteData(TraceStream& ts, TraceLevel level) {
  GsdFunctionRecord record(kTrWriteDataLevel);
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, SSuppConnThread& endpoint) {
  endpoint.WriteData(ts);
  return ts;
}
