// Start-up of the broadcast service, its receiver thread and the path of
// node-messaging results back onto the main thread.
#include "PBThread.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "GsEnv.h"
#include "GsdExit.h"
#include "GsdTrace.h"
#include "PBDomain.h"
#include "PBReceive.h"
#include "PBTimers.h"
#include "PBUpcalls.h"
#include "qdlg.h"

bool domainEstablished = false;
PBContainer* nextReceiveContainer = nullptr;
MGGroup* grovelGroup = nullptr;
int prmSocket = -1;
PBThread* theReceiver = nullptr;

namespace {

// Ids of the records in the shared trace buffer.
constexpr uint32_t kIdPbsInit = 0x3601;
constexpr uint32_t kIdPrmStatus = 0x3602;

// Product-log message ids of the receiver.
constexpr uint32_t kMsgSemNew = 0x3360105;
constexpr uint32_t kMsgSemPost = 0x3360106;
constexpr uint32_t kMsgThreadNew = 0x3360107;
constexpr uint32_t kMsgSemWait = 0x3360108;
constexpr uint32_t kMsgRecvInternal = 0x3360109;

constexpr int kReceiverStack = 0x40000;

// The ordering layer; a sender outside the node tables is nothing a daemon
// sent (no table is touched).
int Inhale(int node, PBContainer* container) {
  if (node < 0 || node >= static_cast<int>(kMAX_NODES)) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Dropped message from node " << node
                 << " beyond the node tables" << endl;
    return 0;
  }
  return pbs_inhale_input_message(static_cast<NodeNum>(node), container);
}

// Handles of the records waiting for a send's result.
std::unordered_map<int32_t, PBPrmResultTarget*>& Targets() {
  static std::unordered_map<int32_t, PBPrmResultTarget*> targets;
  return targets;
}
int32_t gNextHandle = 0;

void TracePrmFailure(const char* call, int rc) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << call << " failed with rc = " << rc
               << ", PrmErrno = " << PrmErrno << "(" << PrmStrerror(PrmErrno) << ")" << endl;
}

}  // namespace

PBInputHandler gPbsInputHandler = Inhale;

int pbs_init(MGGroup* grovel_group) {
  GsdFunctionRecord record(kIdPbsInit, GsdFunctionRecord::kInterface, "MGGroup *grovel_group = %p",
                           static_cast<void*>(grovel_group));
  FunctionTrace trace(TRACE_BLOCK, "pbs_init");
  if (!pbs_upcalls_registered()) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "pbs_init: the meta-group layer has registered no upcalls" << endl;
    GsdExit(kPbsExitNoMessaging);
  }
  domainEstablished = false;
  nextReceiveContainer = new PBContainer(kPBMaxPayloadLength);
  grovelGroup = grovel_group;
  pbs_init_domains(grovel_group);

  void* value = nullptr;
  int rc = gs_get_env(&value, "remote_comm");
  if (rc != kGsOk || value == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "pbs_init: no remote_comm setting for daemon-to-daemon messaging, rc = " << rc
                 << endl;
    GsdExit(kPbsExitNoMessaging);
  }
  const char* serviceName = static_cast<const char*>(value);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "serviceName is " << serviceName << endl;

  rc = PrmInit(serviceName, pbs_prm_callback, &prmSocket);
  if (rc != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "PrmInit(" << serviceName
                 << ") failed with rc = " << rc << ", PrmErrno = " << PrmErrno << "("
                 << PrmStrerror(PrmErrno) << "): " << PrmInitFailure() << endl;
    qdpl_free(value);
    GsdExit(kPbsExitNoMessaging);
  }
  qdpl_free(value);

  rc = PrmSet(1, 0x7FFFFFFF, 0x7A2E1380, 1);
  if (rc != 0) TracePrmFailure("PrmSet()", rc);

  theReceiver = new PBThread;
  new PBRedrivePrmTimer;
  return record.Result(0);
}

// ---- Receiver -----------------------------------------------------------

PBThread::PBThread() {
  // The thread's wait: the socket, armed for one readiness at a time, and
  // the stop descriptor.  Re-arming the socket is the wake of the thread:
  // the kernel ends the thread's wait when a datagram is there, so the
  // thread is not switched in merely to start waiting again.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  waitFd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.fd = stopFd_;
  if (waitFd_ < 0 || stopFd_ < 0 || epoll_ctl(waitFd_, EPOLL_CTL_ADD, stopFd_, &stop) != 0)
    qdlg_log_write(kMsgSemNew, "QDGS Daemon:  QDGS_D_QDPL_SEM_PRIVATE_NEW_FAILED with rc = %lx \n",
                   static_cast<unsigned long>(errno));
  // Armed once, so that the thread starts by waiting for a datagram.
  Arm(EPOLL_CTL_ADD);
  qdpl_rc rc = qdpl_thread_new(&thread_, kReceiverStack, this, Body);
  if (rc != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to create thread! - qdpl_rc is "
                 << static_cast<unsigned long>(rc) << endl;
    qdlg_log_write(kMsgThreadNew, "QDGS Daemon:  QDGS_D_QDPL_THREAD_NEW_FAILED with rc = %lx \n",
                   static_cast<unsigned long>(rc));
    thread_ = nullptr;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Created thread! - id is "
               << static_cast<const void*>(thread_) << endl;
}

PBThread::~PBThread() {
  stop_.store(true);
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(stopFd_, &one, sizeof one);
    (void)n;
  }
  if (thread_) {
    qdpl_rc rc = qdpl_thread_join(thread_);
    if (rc != 0)
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Error " << static_cast<unsigned long>(rc)
                   << " deleting thread id " << static_cast<const void*>(thread_) << endl;
  }
  if (waitFd_ >= 0) close(waitFd_);
  if (stopFd_ >= 0) close(stopFd_);
  PrmTerm();
}

// Waits until the node-messaging socket is readable (the library's wait-only
// receive, here with the stop descriptor beside it), posts the dispatcher
// and waits again; the socket counts again only once HandleInput re-armed it.
void PBThread::Body(void* arg) {
  auto* self = static_cast<PBThread*>(arg);
  for (;;) {
    epoll_event events[2];
    const int n = epoll_wait(self->waitFd_, events, 2, -1);
    if (self->stop_.load()) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      qdlg_log_write(kMsgSemWait,
                     "QDGS Daemon:  QDGS_D_QDPL_SEM_PRIVATE_WAIT_FAILED with rc = %lx \n",
                     static_cast<unsigned long>(errno));
      // No wait to make: wait for the stop rather than spin.
      pollfd stopOnly = {self->stopFd_, POLLIN, 0};
      poll(&stopOnly, 1, -1);
      return;
    }
    for (int i = 0; i < n; ++i)
      if (events[i].data.fd == prmSocket) gDispatchControl->Post(self);
  }
}

void PBThread::Arm(int op) {
  epoll_event ready{};
  ready.events = EPOLLIN | EPOLLONESHOT;
  ready.data.fd = prmSocket;
  if (waitFd_ < 0 || epoll_ctl(waitFd_, op, prmSocket, &ready) != 0)
    qdlg_log_write(kMsgSemPost,
                   "QDGS Daemon:  QDGS_D_QDPL_SEM_PRIVATE_POST_FAILED with rc = %lx \n",
                   static_cast<unsigned long>(errno));
}

void PBThread::Wake() { Arm(EPOLL_CTL_MOD); }

void PBThread::ReadDatagram() {
  status_ = kNothing;
  container_ = nextReceiveContainer;
  int rc = PrmRecv(prmSocket, buffer_, kPBReceiveBufferLength, 0x7FFFFFFF);
  std::printf("PrmRecv rc = %d\n", rc);
  switch (rc) {
    case PRM_RECV_DELIVERED: {
      PrmMsgHeader prm;
      std::memcpy(&prm, buffer_, sizeof prm);
      sourceNode_ = prm.src;
      // The library has checked the length against the bytes received; a
      // message without a whole header or longer than the container is
      // nothing a daemon sent.
      int32_t payloadLength = prm.length - kPBHeaderLength;
      if (prm.length < kPBHeaderLength || !container_->setPayloadLength(payloadLength)) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Dropped message of data length "
                     << prm.length << " from node " << sourceNode_ << endl;
        return;
      }
      std::memcpy(container_->wire(), buffer_ + kPBPrmHeaderLength, prm.length);
      status_ = kData;
      return;
    }
    case PRM_RECV_CONSUMED: status_ = kControl; return;
    case PRM_E_INTERNAL:
      qdlg_log_write(kMsgRecvInternal,
                     "QDGS Daemon:  QDGS_D_PRMRECV_FAILED_WITH_INTERNAL_ERROR \n");
      [[fallthrough]];
    case PRM_RECV_BAD:
      if (PrmErrno == PRM_E_BAD_MESSAGE) return;
      [[fallthrough]];
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "PrmRecvFrom() failed with rc = " << rc
                   << ", PrmErrno = " << PrmErrno << endl;
      return;
  }
}

void PBThread::HandleInput() {
  FunctionTrace trace(TRACE_BLOCK, "PBThread::HandleInput");
  ReceiveOne();
  // A datagram that is queued already (an acknowledgement and the answer
  // behind it) is posted for the next pass here, without the thread's wake
  // and post: the socket stays disarmed, so the thread still never waits
  // while a read is due and one datagram is read per post.
  if (PrmRecv(prmSocket, nullptr, 0, 0) == PRM_RECV_READY)
    gDispatchControl->Post(this);
  else
    Wake();
}

void PBThread::ReceiveOne() {
  ReadDatagram();
  if (status_ == kData) {
    // The container's printer is not run for a line that would be dropped.
    if (gTraceStream.WouldWrite(TRACE_FYI))
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Node " << sourceNode_ << " sent us "
                   << *container_ << endl;
    if (gPbsInputHandler(sourceNode_, container_) == 1)
      nextReceiveContainer = new PBContainer(kPBMaxPayloadLength);
  } else if (status_ == kControl) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Control msg in PBThread" << endl;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Invalid buffer in PBThread" << endl;
  }
}

void PBThread::WriteData(TraceStream& ts) { ts << "PBThread"; }

void PBThread::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope saved(ts);
  ts << level;
  WriteData(ts);
}

// ---- Send results -------------------------------------------------------

void pbs_prm_callback(PrmResult result) {
  if (result.rc != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "PRM reported result with RC = " << result.rc
                 << ", Errno = " << result.error << "(" << std::strerror(result.error) << ")"
                 << ", Node = " << result.node << ", ApplHandle = " << result.applHandle
                 << ", UseCnt = " << result.useCnt << endl;
  }
  if (result.useCnt == 0) new PBPrmStatus(result);
}

PBPrmResultTarget::PBPrmResultTarget() {
  auto& targets = Targets();
  do {
    gNextHandle = gNextHandle == INT32_MAX ? 1 : gNextHandle + 1;
  } while (targets.count(gNextHandle) != 0);
  handle_ = gNextHandle;
  targets[handle_] = this;
}

PBPrmResultTarget::~PBPrmResultTarget() {
  Targets().erase(handle_);
  delete statusJob_;
}

PBPrmResultTarget* PBPrmResultTarget::Of(int32_t handle) {
  auto& targets = Targets();
  auto it = targets.find(handle);
  return it == targets.end() ? nullptr : it->second;
}

int PBPrmResultTarget::Count() { return static_cast<int>(Targets().size()); }

PBPrmStatus::PBPrmStatus(const PrmResult& result)
    : DelayedJob("PBPrmStatus", 0, 0, false), result_(result) {
  GsdFunctionRecord record(kIdPrmStatus, GsdFunctionRecord::kInterface, "PrmResult_t result = %lx",
                           static_cast<unsigned long>(static_cast<uint32_t>(result.applHandle)));
  if (PBPrmResultTarget* target = PBPrmResultTarget::Of(result_.applHandle)) {
    delete target->statusJob_;  // an earlier final result of the same send
    target->statusJob_ = this;
  }
}

PBPrmStatus::~PBPrmStatus() {
  if (PBPrmResultTarget* target = PBPrmResultTarget::Of(result_.applHandle))
    if (target->statusJob_ == this) target->statusJob_ = nullptr;
}

void PBPrmStatus::main() {
  if (PBPrmResultTarget* target = PBPrmResultTarget::Of(result_.applHandle)) {
    if (target->statusJob_ == this) {
      target->statusJob_ = nullptr;
      target->PrmResultIs(result_);
    }
  }
}
