// The daemon's topology client: start-up, the event receiver thread and the
// hand-over of events to the name server and the adapter groups.
#include "PMClient.h"

#include <cstring>

#include "GsdExit.h"
#include "GsdTrace.h"
#include "NodeList.h"
#include "PMAdaptMbr.h"
#include "UpperLayers.h"
#include "qdgsd_topology_os.h"
#include "qdlg.h"

namespace {

constexpr unsigned long kMsgAssertion = 0x3380106;
// Together with kAttemptsPerMinute this makes a minute: 20 waits of 3000 ms are 60 seconds.
// Changing one without the other makes the minutes reported by Init wrong.
constexpr int kRetryMs = 3000;
constexpr int kAttemptsPerMinute = 20;
constexpr int kThreadStack = 0x40000;
const char kConfigGroup[] = "Hb_Config_Group";

// Spaces the reports out as the outage lasts: minutes 1, 30, 90, 180, 300, then every 120 minutes
// (420, 540 and so on).
int NextReportMinute(int minute) {
  switch (minute) {
    case 1: return 30;
    case 30: return 90;
    case 90: return 180;
    case 180: return 300;
    default: return minute + 120;
  }
}

// Fits ThreadMain to the one-argument form handed to qdpl_thread_new; the argument is the PMThread
// itself.
void ReceiverThread(void* argument) {
  PMThread::ThreadMain(static_cast<PMThread*>(argument), nullptr);
}

// When the query fails, the name server is not called and so keeps the number it was given before.
void PassNumberOfConfiguredNodes() {
  int count = 0;
  if (qdgsd_topology_os().getNumberOfConfiguredNodes(&count) != HB_SUCCESS) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "hb_get_number_of_configured_nodes() after new config failed: "
                 << " hb_errno[" << qdgsd_topology_os().getErrno() << "] - change nothing" << endl;
    return;
  }
  if (gNameServerSeam) gNameServerSeam->SetNumberOfConfiguredNodes(count);
}

// The event being handled (large: kept off the stack).
PMEventBuffer gHandled;

}  // namespace

// The table is created on first use and returned by reference, so callers can replace single
// entries and later calls see the change.
qdgsd_topology_os_calls& qdgsd_topology_os() {
  static qdgsd_topology_os_calls calls;
  return calls;
}

// Assigns a freshly built table, which undoes every replaced entry at once.
void qdgsd_topology_reset_os() { qdgsd_topology_os() = qdgsd_topology_os_calls{}; }
NameServerSeam* gNameServerSeam = nullptr;

PMAdaptMbr** PMClient::array_ = nullptr;
int PMClient::numSlots_ = 0;
int PMClient::slotsInUse_ = 0;
int PMClient::pmConfiguredNetworks_ = 0;
Hb_Subscription_Group PMClient::nodeSubscription_{};
int PMClient::initialNodeEvent_ = 0;
std::atomic<int> PMClient::notYetConnected_{1};
PMThread* PMClient::thread_ = nullptr;
// Blocks until the topology library answers, then subscribes to node events, sizes the adapter
// array and passes on the node count. The receiver thread comes last, so what its events rely on
// is in place. A failure after the connection is made is not retried.
void PMClient::Init(NodeNum* node) {
  GsdFunctionRecord record(0x37010100, GsdFunctionRecord::kInterface, "*NodeNumber = %x",
                           static_cast<unsigned>(*node));
  short number = 0;
  int attempts = 0;
  int nextReport = 1;
  int rc;
  while ((rc = qdgsd_topology_os().getMyNodeNumber(&number)) != HB_SUCCESS) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Fatal failure connecting to tovik subsystem, rc[" << rc << "] hb_errno["
                 << qdgsd_topology_os().getErrno() << "]" << endl;
    int minutes = attempts / kAttemptsPerMinute;
    // The division gives the same minute for 20 attempts in a row; moving nextReport on at the
    // first of them keeps it to one report. Attempt 20 gives minute 1, and the next report is due
    // at attempt 600.
    if (attempts != 0 && minutes == nextReport) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "No heartbeat connection for [" << minutes
                   << "] minute" << (minutes == 1 ? "." : "s.") << "  Please check tovik subsystem."
                   << endl;
      nextReport = NextReportMinute(nextReport);
    }
    ++attempts;
    // Let other threads write (and a stop request end the process) meanwhile.
    bool held = TraceStreamLockHeld();
    // The lock is given up only if this thread holds it, and the same flag decides whether it is
    // taken back after the wait.
    if (held) TraceStreamLockGive();
    qdgsd_topology_os().sleep(kRetryMs);
    if (held) TraceStreamLockTake();
  }
  *node = static_cast<NodeNum>(number);
  // Cleared as soon as the node number is known, before the subscriptions are made.
  notYetConnected_ = 0;

  qdgsd_topology_os().emptySubscriptionGroup(&nodeSubscription_);
  qdgsd_topology_os().addAllNodesToSubscriptionGroup(&nodeSubscription_);
  qdgsd_topology_os().subscribe(kNodeSubscription, &nodeSubscription_, 7);

  int networks = 0;
  if (qdgsd_topology_os().getNumberOfConfiguredNetworks(&networks) != HB_SUCCESS) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "hb_get_number_of_configured_networks() failed: "
                 << " hb_errno[" << qdgsd_topology_os().getErrno() << "]" << endl;
    // With zero networks the array starts without usable slots, and the first AddAdaptMbr enlarges
    // it to 8.
    networks = 0;
  }
  pmConfiguredNetworks_ = networks;
  ResizeAdaptMbrArray(networks);

  int count = 0;
  if (qdgsd_topology_os().getNumberOfConfiguredNodes(&count) == HB_SUCCESS) {
    if (gNameServerSeam) gNameServerSeam->SetNumberOfConfiguredNodes(count);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "hb_get_number_of_configured_nodes() after new config failed: "
                 << " hb_errno[" << qdgsd_topology_os().getErrno() << "] - change nothing" << endl;
  }
  thread_ = new PMThread();
}

// The result is a string literal, so the caller must not free it. An unknown event is traced and
// still gets a printable text.
const char* PMClient::EventName(int event) {
  GsdFunctionRecord record(0x37010700, GsdFunctionRecord::kInterface, "_event = %x",
                           static_cast<unsigned>(event));
  switch (event) {
    case Hb_Death: return "Hb_Death";
    case Hb_Join: return "Hb_Join";
    case Hb_New_Group: return "Hb_New_Group";
    default:
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Unknown hearbeat event [" << event << "]."
                   << endl;
      return "Unknown heartbeat event??";
  }
}

int PMClient::NumberOfConfiguredNetworks() {
  GsdFunctionRecord record(0x37010800, GsdFunctionRecord::kInterface, "pmConfiguredNetworks = %x",
                           static_cast<unsigned>(pmConfiguredNetworks_));
  return pmConfiguredNetworks_;
}

// Routes an event by its group name: the configuration group, an adapter subscription or the node
// subscription. The buffer must hold a complete PMEventBuffer. The event is copied into gHandled,
// a single shared object, so two calls must not overlap.
void PMClient::HandleEvent(void* buffer) {
  GsdFunctionRecord record(0x37010200, GsdFunctionRecord::kInterface, "*input_buffer = %p", buffer);
  std::memcpy(&gHandled, buffer, sizeof gHandled);
  char name[HB_GROUP_NAME_SIZE + 1];
  std::memcpy(name, gHandled.groupName, HB_GROUP_NAME_SIZE);
  // The copied name may fill its field without a terminator, and the comparisons below need one.
  name[HB_GROUP_NAME_SIZE] = '\0';
  Hb_Event event = gHandled.event;
  Hb_Group* group = &gHandled.group;
  PMNodeList nodes(kMAX_NODES);

  if (std::strcmp(name, kConfigGroup) == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "New tovik configuration message ["
                 << kConfigGroup << "] arrived!" << endl;
    int networks = 0;
    if (qdgsd_topology_os().getNumberOfConfiguredNetworks(&networks) != HB_SUCCESS) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "hb_get_number_of_configured_networks() after new config failed: "
                   << " hb_errno[" << qdgsd_topology_os().getErrno() << "] - change nothing"
                   << endl;
    } else if (networks != pmConfiguredNetworks_) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Had [" << pmConfiguredNetworks_
                   << "] configured networks, now have [" << networks << "]" << endl;
      pmConfiguredNetworks_ = networks;
    }
    // Done even when the number of networks is unchanged or could not be read, since one network
    // may have replaced another. Networks already subscribed are skipped by Subscribe.
    ResubscribeAdaptMbrs();
    PassNumberOfConfiguredNodes();
    return;
  }

  if (std::strcmp(name, kNodeSubscription) != 0) {
    for (int i = 0; i < numSlots_; ++i) {
      PMAdaptMbr* p = array_[i];
      if (p == nullptr) continue;
      // The first object that knows the name gets the event, and the search ends there.
      int index = p->FindSubscription(name);
      if (index != -1) {
        p->HandleEvent(event, group, index);
        return;
      }
    }
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Heartbeat event for non-existent group ["
                 << name << "]." << endl;
    return;
  }

  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "PMClient received node subscription event ["
                 << EventName(event) << "] from heartbeat." << endl;
  }
  short node = -1;
  // The walk keeps its position in node itself: each call receives the last number and replaces
  // it.
  if (qdgsd_topology_os().getFirstNode(group, &node) == HB_SUCCESS) {
    do {
      // Negative numbers are left out before the cast, which would turn -1 into node 65535.
      if (node >= 0) nodes.AddNode(static_cast<uint16_t>(node));
    } while (qdgsd_topology_os().getNextNode(group, &node) == HB_SUCCESS);
  }
  // Node events before the first Hb_New_Group are traced and dropped. That first one is passed on
  // as nodes joined, so the name server starts from a full set; a later Hb_New_Group goes out as
  // kPMNewNodeGroup instead.
  if (!initialNodeEvent_) {
    if (event != Hb_New_Group) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got " << static_cast<int>(event)
                   << ", not Hb_New_Group." << endl;
      return;
    }
    initialNodeEvent_ = 1;
    if (gNameServerSeam) gNameServerSeam->PMEvent(nodes, kPMNodesJoined);
    return;
  }
  EPMEvent kind;
  switch (event) {
    case Hb_Join: kind = kPMNodesJoined; break;
    case Hb_Death: kind = kPMNodesDied; break;
    case Hb_New_Group: kind = kPMNewNodeGroup; break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got " << static_cast<int>(event)
                   << ", not Hb_Join or Hb_Death or Hb_New_Group." << endl;
      return;
  }
  if (gNameServerSeam) gNameServerSeam->PMEvent(nodes, kind);
}

// Stores the object in the first free slot and returns its index, which stays valid when the array
// grows because entries keep their positions. The array does not own the object.
int PMClient::AddAdaptMbr(PMAdaptMbr* p) {
  GsdFunctionRecord record(0x37010300, GsdFunctionRecord::kInterface, "*_pmAdapt = %p",
                           static_cast<void*>(p));
  // slotsInUse_ counts the filled slots, so a smaller count than numSlots_ guarantees that the
  // search below finds a free one. With 8 of 8 in use the array grows to 16.
  if (slotsInUse_ >= numSlots_) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Expand pmAdaptMbrArray from [" << numSlots_
                 << "] to [" << slotsInUse_ + 8 << "]" << endl;
    ResizeAdaptMbrArray(slotsInUse_ + 8);
  }
  int i = 0;
  while (i < numSlots_ && array_[i] != nullptr) ++i;
  array_[i] = p;
  ++slotsInUse_;
  return i;
}

// Empties the slot for reuse and returns what it held, without deleting it: the object's own
// destructor is a caller. A bad index or an empty slot yields null and leaves the count alone.
PMAdaptMbr* PMClient::RemoveAdaptMbr(int index) {
  GsdFunctionRecord record(0x37010400, GsdFunctionRecord::kInterface, "_index = %x",
                           static_cast<unsigned>(index));
  if (index < 0 || index >= numSlots_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad index [" << index
                 << "] clearing PMAdaptMbr array!" << endl;
    return nullptr;
  }
  PMAdaptMbr* p = array_[index];
  if (p != nullptr) {
    array_[index] = nullptr;
    --slotsInUse_;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Found NULL pmAdaptMbr pointer in pmAdaptMbrArray slot [" << index << "]"
                 << endl;
  }
  return p;
}

void PMClient::ResizeAdaptMbrArray(int numSlots) {
  GsdFunctionRecord record(0x37010500, GsdFunctionRecord::kInterface, "_numSlots = %x",
                           static_cast<unsigned>(numSlots));
  if (numSlots < 0) numSlots = 0;
  // The trailing parentheses set the new slots to null, which the free-slot search depends on. At
  // least one element is allocated, but numSlots_ still records the requested size.
  auto** next = new PMAdaptMbr*[numSlots > 0 ? numSlots : 1]();
  for (int i = 0; i < numSlots && i < numSlots_; ++i) next[i] = array_[i];
  delete[] array_;
  array_ = next;
  numSlots_ = numSlots;
}

// Empty slots are normal here, as RemoveAdaptMbr leaves gaps.
void PMClient::ResubscribeAdaptMbrs() {
  GsdFunctionRecord record(0x37010600);
  for (int i = 0; i < numSlots_; ++i) {
    if (array_[i]) array_[i]->Subscribe();
  }
}

// The thread is deleted first, which joins the receiver before the state is cleared. The
// registered PMAdaptMbr objects are not deleted, only forgotten.
void PMClient::ResetForTest() {
  delete thread_;
  thread_ = nullptr;
  delete[] array_;
  array_ = nullptr;
  numSlots_ = 0;
  slotsInUse_ = 0;
  pmConfiguredNetworks_ = 0;
  initialNodeEvent_ = 0;
  notYetConnected_ = 1;
}

// ---- PMThread ---------------------------------------------------------------

PMThread::PMThread()
    : thread_(nullptr), turn_(nullptr), buffer_{}, stopping_(false), badRead_(false) {
  GsdFunctionRecord record(0x37040100);
  // The semaphore is the turn to use buffer_: the receiver takes it before reading, and
  // HandleInput gives it back after the event was handled. Without it no thread is started, so the
  // destructor has nothing to join.
  qdpl_rc rc = qdpl_sem_private_new(&turn_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(
        kMsgAssertion,
        "QDGS Daemon:  assertion:  qdpl_sem_private_new ( &sem_token ) returned 0x%lx.\n", rc);
    return;
  }
  // Gives the receiver its first turn; without this post it would wait forever, since further
  // turns come only after an event or a bad read.
  rc = qdpl_sem_private_post(turn_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(
        kMsgAssertion,
        "QDGS Daemon:  assertion:  qdpl_sem_private_post ( sem_token ) returned 0x%lx.\n", rc);
  }
  rc = qdpl_thread_new(&thread_, kThreadStack, this, ReceiverThread);
  if (rc != QDPL_RC_OK) {
    // Null tells the destructor that there is no thread to join.
    thread_ = nullptr;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR - unable to create thread! - qdpl_rc is " << static_cast<long>(rc)
                 << endl;
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_thread_new ( . ) returned 0x%lx.\n", rc);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Created thread! - id is "
               << static_cast<const void*>(thread_) << endl;
}

void PMThread::RequestStop() {
  // The exchange lets only the first request through, so the destructor can call this again
  // without a second post. The flag is set before the post, so the woken receiver sees it.
  if (stopping_.exchange(true)) return;
  if (turn_) qdpl_sem_private_post(turn_);
}

// The semaphore is deleted only after the join, because the receiver uses it until it ends. The
// post wakes a receiver waiting for its turn; one inside a read is joined once that read returns.
PMThread::~PMThread() {
  GsdFunctionRecord record(0x37040200);
  RequestStop();
  if (thread_) {
    qdpl_rc rc = qdpl_thread_join(thread_);
    if (rc != QDPL_RC_OK) {
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << static_cast<long>(rc)
                   << " deleting thread id " << static_cast<const void*>(thread_) << endl;
    }
  }
  if (turn_) {
    qdpl_rc rc = qdpl_sem_private_delete(turn_);
    if (rc != QDPL_RC_OK) {
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Error " << static_cast<long>(rc)
                   << " freeing counting sem " << static_cast<const void*>(turn_) << endl;
    }
  }
}

PMEventBuffer* PMThread::Buffer() {
  GsdFunctionRecord record(0x37040400);
  return &buffer_;
}

PMEventBuffer* PMThread::WaitForTurn() {
  GsdFunctionRecord record(0x37040500);
  qdpl_rc rc = qdpl_sem_private_wait(turn_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_sem_private_wait (sem_token) returned 0x%lx.\n",
                   rc);
  }
  return &buffer_;
}

// Tolerates one failed read; a second in a row ends the process. A successful read in between
// clears badRead_, so failures far apart do not add up.
bool PMThread::ReadEvent(PMEventBuffer* b) {
  GsdFunctionRecord record(0x37040600);
  int rc = qdgsd_topology_os().getEventMessage(nullptr, &b->event, b->groupName, &b->group);
  if (rc == HB_SUCCESS) {
    badRead_ = false;
    return true;
  }
  // A read that fails while stopping is not counted or traced.
  if (stopping_) return false;
  int error = qdgsd_topology_os().getErrno();
  // This runs on the receiver thread, so the trace stream is locked before writing.
  TraceStreamLockTake();
  if (!badRead_) {
    badRead_ = true;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << " Bad return code [" << rc
                 << "] from heartbeat connection."
                 << " hb_errno = " << error << endl;
    TraceStreamLockGive();
    return false;
  }
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << " Repeated bad return code [" << rc
               << "] from heartbeat connection."
               << " hb_errno = " << error << " Exiting!" << endl;
  // Must not return: no return statement follows in this bool function.
  GsdExit(4);
}

// One round is one turn: wait, read an event into buffer_, post it to the dispatcher. The next
// wait then blocks until HandleInput gives the turn back, so at most one event is outstanding and
// buffer_ is not overwritten meanwhile.
void PMThread::ThreadMain(PMThread* self, void*) {
  GsdFunctionRecord record(0x37040700, GsdFunctionRecord::kInterface, "*pv = %p",
                           static_cast<void*>(self));
  for (;;) {
    PMEventBuffer* b = self->WaitForTurn();
    // Tested after the wait because RequestStop's post also ends it, and again after the read, so
    // an event that arrives during the stop is not posted.
    if (self->stopping_) return;
    bool read = self->ReadEvent(b);
    if (self->stopping_) return;
    if (read) {
      gDispatchControl->Post(self);
    } else {
      // Nothing to hand over: the buffer still holds the previous event.
      qdpl_sem_private_post(self->turn_);
    }
  }
}

// The other half of the hand-over. The turn goes back after HandleEvent has returned, since from
// then on the receiver may overwrite buffer_. Called without a posted event, it would add a second
// turn and break that rule.
void PMThread::HandleInput() {
  GsdFunctionRecord record(0x37040300);
  PMClient::HandleEvent(&buffer_);
  qdpl_rc rc = qdpl_sem_private_post(turn_);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kMsgAssertion,
                   "QDGS Daemon:  assertion:  qdpl_sem_private_post (sem_token) returned 0x%lx.\n",
                   rc);
  }
}

void PMThread::WriteData(TraceStream& ts) { ts << "PMThread"; }

void PMThread::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, PMThread& thread) {
  ts << TRACE_LOCATION;
  thread.WriteData(ts);
  return ts;
}
