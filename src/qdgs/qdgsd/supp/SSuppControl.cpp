// SSuppControl: the registry of clients and groups, start-up and displays.
#include "SSuppControl.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "Identifiers.h"
#include "PBContainer.h"
#include "SGroupAdaptMbr.h"
#include "SGroupHostMbr.h"
#include "SGroupName.h"
#include "SProviderId.h"
#include "SSuppConnThread.h"
#include "SSuppSeam.h"
#include "SSupplicant.h"
#include "SuppCounts.h"
#include "qdlg.h"
#include "qdpl.h"

// The classes counted by DisplayObjectCounts (the counts of a class that
// is not built yet stay 0).
class SAnnouncementProtocol;
class SDaemonMessage;
class SDelayedDeleteMember;
class SDelayedProtocol;
class SDelayedVote;
class STimeLimitVote;
class SResponsiveness;
class SResponseTimer;
class STimeLimitResponse;
class SExpelProtocol;
class SExpelThread;
class SFailureProtocol;
class SGroupAttributes;
class SJoinProtocol;
class SLeaveProtocol;
class SMemberName;
class SNodeEntry;
class SNodeMap;
class SNodeTable;
class SPBMProtocol;
class SProtocolMgr;
class SProtocolQueue;
class SProtocolToken;
class SProvider;
class SProviderMessage;
class SReflectionProtocol;
class SStateProtocol;
class SStateValue;
class SSubscribeProtocol;
class SSubscriber;
class SSuppContainer;
class SSuppFailure;
class SSuppMessage;
class SSuppNotice;
class SSuppThread;
class STSuppNames;
class SVProtocol;
class SVSuppMember;
class SVote;

// Null until CreateSuppControl has stored the registry, and null again once that registry is
// destroyed, so Instance() can return null at both ends of the daemon's life.
SSuppControl* gSuppControl = nullptr;
// Set by the constructor and cleared by the destructor. CreateSuppControl tests it to refuse a
// second registry.
bool SSuppControl::exists_ = false;

namespace {

constexpr unsigned long kMsgMallocFailure = 0x2340001;
constexpr unsigned long kMsgReallocFailure = 0x2340002;

constexpr const char kSnapshotHeading[] = "GROUP SERVICES CLIENT INFORMATION\n\n";
constexpr const char kNoClients[] =
    "GROUP SERVICES CLIENT INFORMATION\n\nNo connected clients.  \n";
constexpr const char kClientCount[] =
    "GROUP SERVICES CLIENT INFORMATION\n\nNumber of clients:  %d\n";
// Carries no newline, because DisplaySnapshot puts several clients on a line and breaks the lines
// itself.
constexpr const char kClientPid[] = "  Local client Process ID:  %d\n";

// Appends piece to the query string, growing it first when the text, the
// piece and the terminating NUL do not fit.  False when it cannot grow.
bool AppendPiece(char*& queryString, unsigned& size, const char* piece) {
  // The text's length is measured afresh on each call, so the string must be null or
  // NUL-terminated on entry. The size is the allocated room, not the text length.
  const size_t used = queryString ? std::strlen(queryString) : 0;
  const size_t length = std::strlen(piece);
  if (!queryString || used + length + 1 > size) {
    // The extra 1000 bytes let many short pieces follow without another reallocation. A null
    // string of size 0 and a piece of 59 characters, for instance, give a block of 1059 bytes.
    const unsigned grown = size + static_cast<unsigned>(length) + 1000;
    // The result goes into a local first, so that on failure the caller's pointer and size stay as
    // they were and the text gathered so far is not lost.
    void* p = qdpl_realloc(queryString, static_cast<int>(grown));
    if (!p) {
      qdlg_log_write(kMsgReallocFailure, "QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring.");
      return false;
    }
    if (!queryString) static_cast<char*>(p)[0] = '\0';
    queryString = static_cast<char*>(p);
    size = grown;
  }
  // The extra byte copies the piece's own NUL, which keeps the string terminated for the strlen of
  // the next call.
  std::memcpy(queryString + used, piece, length + 1);
  return true;
}

// One row of the object counts display.
struct CountRow {
  const char* text;
  SuppCountPair (*counts)();  // null for a heading
  bool keepsLine;             // ends with "]\n" (the log line goes on)
};

// Gives each counted class a plain function of the same signature, so that one table can point to
// them all. The class serves only as a template argument, so a forward declaration is enough.
template <typename T>
SuppCountPair CountsOf() {
  return SuppCounted<T>::Counts();
}

// PBContainer reports its counts through two functions of its own, so this adapter packs them into
// the pair that a table row expects.
SuppCountPair PBContainerCounts() {
  SuppCountPair p;
  p.constructed = PBContainer::Constructed();
  p.destructed = PBContainer::Destroyed();
  return p;
}

// Rows are displayed in this order. A counted row's text ends with the opening bracket, and
// DisplayObjectCounts adds the rest: 5 made and 3 deleted print as "5]/[3]". The last row of each
// section has keepsLine false, so its endl ends the log line there; keep that when adding a row at
// the end of a section.
const CountRow kCountRows[] = {
    {"Client protocols ([constructed]/[destructed]):\n", nullptr, false},
    {"Virtual protocols (SVProtocol) ...... [", CountsOf<SVProtocol>, true},
    {" Joins (SJoinProtocol) .............. [", CountsOf<SJoinProtocol>, true},
    {" Failures (SFailureProtocol) ........ [", CountsOf<SFailureProtocol>, true},
    {" State changes (SStateProtocol) ..... [", CountsOf<SStateProtocol>, true},
    {" Provider bcast msg (SPBMProtocol) .. [", CountsOf<SPBMProtocol>, true},
    {" Voluntary leaves (SLeaveProtocol) .. [", CountsOf<SLeaveProtocol>, true},
    {" Expels (SExpelProtocol) ............ [", CountsOf<SExpelProtocol>, true},
    {" Reflection (SReflectionProtocol) ... [", CountsOf<SReflectionProtocol>, true},
    {" Subscription (SSubscribeProtocol) .. [", CountsOf<SSubscribeProtocol>, false},
    {" Announcement (SAnnouncementProtocol) [", CountsOf<SAnnouncementProtocol>, false},
    {"Other client layer objects ([constructed]/[destructed]):\n", nullptr, false},
    {"Group attributes (SGroupAttributes) . [", CountsOf<SGroupAttributes>, true},
    {"Client \"Names\" (STSuppNames) ........ [", CountsOf<STSuppNames>, true},
    {" State values (SStateValue) ......... [", CountsOf<SStateValue>, true},
    {" Provider msgs (SProviderMessage) ... [", CountsOf<SProviderMessage>, true},
    {" Group names (SGroupName) ........... [", CountsOf<SGroupName>, true},
    {" Member names (SMemberName) ......... [", CountsOf<SMemberName>, false},
    {"Messages from clients (SSuppMessage)  [", CountsOf<SSuppMessage>, false},
    {"Client Msg containers (SSuppContainer)[", CountsOf<SSuppContainer>, false},
    {"Client Notifications (SSuppNotice) .. [", CountsOf<SSuppNotice>, false},
    {"Client votes (SVote) ................ [", CountsOf<SVote>, false},
    {"Messages from daemons (SDaemonMessage)[", CountsOf<SDaemonMessage>, false},
    {"PBS Containers ([constructed]/[destructed]):\n", nullptr, false},
    {"PB Containers (PBContainer) ......... [", PBContainerCounts, false},
    // The layer's other classes made and deleted while the daemon runs, so
    // that every one of them can be seen to balance (the endpoint and the
    // registry live as long as the daemon).
    {"Client connections and members ([constructed]/[destructed]):\n", nullptr, false},
    {"Clients (SSupplicant) ............... [", CountsOf<SSupplicant>, true},
    {"Client readers (SSuppThread) ........ [", CountsOf<SSuppThread>, true},
    {"Client failures (SSuppFailure) ...... [", CountsOf<SSuppFailure>, true},
    {"Protocol tokens (SProtocolToken) .... [", CountsOf<SProtocolToken>, true},
    {"Members (SVSuppMember) .............. [", CountsOf<SVSuppMember>, true},
    {"Node tables (SNodeTable) ............ [", CountsOf<SNodeTable>, true},
    {"Node entries (SNodeEntry) ........... [", CountsOf<SNodeEntry>, true},
    {"Node maps (SNodeMap) ................ [", CountsOf<SNodeMap>, true},
    {"Groups (SGroup) ..................... [", CountsOf<SGroup>, true},
    {" Adapter groups (SGroupAdaptMbr) .... [", CountsOf<SGroupAdaptMbr>, true},
    {" Adapter inserts (SDelayedAMInsertCB) [", CountsOf<SDelayedAMInsertCB>, true},
    {" Host groups (SGroupHostMbr) ........ [", CountsOf<SGroupHostMbr>, true},
    {"Group runs (SDelayedProtocol) ....... [", CountsOf<SDelayedProtocol>, true},
    {"Vote recounts (SDelayedVote) ........ [", CountsOf<SDelayedVote>, true},
    {"Vote time limits (STimeLimitVote) ... [", CountsOf<STimeLimitVote>, true},
    {"Script watchers (SExpelThread) ...... [", CountsOf<SExpelThread>, true},
    {"Ping checkers (SResponsiveness) ..... [", CountsOf<SResponsiveness>, true},
    {"Ping timers (SResponseTimer) ........ [", CountsOf<SResponseTimer>, true},
    {"Ping time limits (STimeLimitResponse) [", CountsOf<STimeLimitResponse>, true},
    {"Protocol managers (SProtocolMgr) .... [", CountsOf<SProtocolMgr>, true},
    {"Protocol queues (SProtocolQueue) .... [", CountsOf<SProtocolQueue>, true},
    {"Member deletes (SDelayedDeleteMember) [", CountsOf<SDelayedDeleteMember>, true},
    {"Providers (SProvider) ............... [", CountsOf<SProvider>, false},
    {"Subscribers (SSubscriber) ........... [", CountsOf<SSubscriber>, false},
};

// Display framing: capture for a query (without function lines), every
// line at TRACE_FYI, the stream's line level restored at the end.  Inside a
// status query that already captures (the diagnostic dump), the query's
// capture goes on as it is: starting it again would record the level it had
// already lowered, and the query's end would then restore that one.
class DisplayScope {
 public:
  // The members are initialized first, so the stream's level is saved before capture starts and
  // before the level is set to TRACE_FYI here.
  DisplayScope() : level_(gTraceStream), ownsCapture_(gQueryInProgress == 0) {
    if (ownsCapture_) gTraceStream.BeginQueryString();
    gTraceStream << TRACE_LOCATION << TRACE_FYI;
  }
  ~DisplayScope() {
    // Capture ends here, before level_ is destroyed and restores the line level. Only the scope
    // that began the capture ends it.
    if (ownsCapture_) gTraceStream.EndQueryString();
  }

 private:
  // Declared first so that it is constructed before, and destroyed after, everything else in the
  // scope.
  TraceLevelScope level_;
  bool ownsCapture_;
};

// A group name from a display request, or the default name when none.
SGroupName* RequestedName(const char* name, int nameLength) {
  // The caller must delete the name. A length of 0 or 1 counts as no name, and DisplayGroups makes
  // the same test to choose between one group and the whole list.
  auto* sgn = new SGroupName();
  if (name && nameLength > 1) *sgn = name;
  return sgn;
}

}  // namespace

// ---- Start-up -----------------------------------------------------------------

uint16_t SSuppControl::SerialSeed(uint16_t node, uint16_t incarnation) {
  // Equals incarnation * (node + 1), cut to 16 bits. Node 3 with incarnation 5 gives 20. The
  // 32-bit unsigned product avoids signed overflow, which two large 16-bit values would cause as
  // int.
  uint16_t counter = static_cast<uint16_t>(static_cast<uint32_t>(incarnation) * node + incarnation);
  // An odd seed is moved up to the next even number: node 2 with incarnation 5 gives 15, which
  // becomes 16. An odd 65535 wraps to 0.
  if (counter & 1) counter = static_cast<uint16_t>(counter + 1);
  return counter;
}

SSuppControl* SSuppControl::Instance() { return gSuppControl; }

// Returns 0 once the registry, the host membership group and the provider serial counter are set
// up. Returns -1 when a registry exists already, and then changes nothing.
int SSuppControl::CreateSuppControl() {
  if (exists_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR: Creating additional SuppControl object!" << endl;
    return -1;
  }
  // Stored before the host membership group is made, so that Instance() already answers during
  // that call.
  gSuppControl = new SSuppControl();
  SuppSeam().CreateHostMembershipGroup();
  SProviderId::SetSerialCounter(SerialSeed(gMyNodeId.nodeNumber, gMyNodeId.incarnation.value()));
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Provider serial counter initialized to ["
               << SProviderId::SerialCounter() << "]" << endl;
  return 0;
}

// Both arrays are value-initialized, so each slot starts as null, which is the mark of a free slot
// throughout this class. A highestGroupSlot_ of 0 is correct for an empty registry too: the scans
// then look at slot 0 and find null.
SSuppControl::SSuppControl()
    : connThread_(nullptr),
      suppArraySize_(kSuppArrayStep),
      suppArray_(new SSupplicant*[kSuppArrayStep]()),
      groupArraySize_(kGroupArrayStep),
      highestGroupSlot_(0),
      groupArray_(new SGroup*[kGroupArrayStep]()),
      clientsConnected_(0),
      clientsCumulative_(0),
      clientRequests_(0),
      hashConflicts_(0),
      groups_(0),
      providers_(0),
      localProviders_(0),
      localSubscribers_(0) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::SSuppControl()");
  if (exists_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR: Creating additional SuppControl object!" << endl;
  }
  exists_ = true;
}

// Tears down in a fixed order: groups, clients, the endpoint, and the arrays last. The arrays must
// outlive the clients, because each client clears its own slot while it is being deleted.
SSuppControl::~SSuppControl() {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::~SSuppControl()");
  if (groups_ > 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR: In SSuppControl destructor, but groups exist" << endl;
    for (int i = 0; i < groupArraySize_; ++i) {
      SGroup* group = groupArray_[i];
      if (!group) continue;
      // The slot is cleared and the count lowered before the group is destroyed, so a lookup made
      // during the destruction cannot return the dying group.
      groupArray_[i] = nullptr;
      --groups_;
      SuppSeam().DestroyGroup(group);
    }
  }
  // Each client takes itself out of its slot (and off the count) as it goes.
  for (int i = 0; i < suppArraySize_; ++i) delete suppArray_[i];
  delete connThread_;
  connThread_ = nullptr;
  delete[] suppArray_;
  delete[] groupArray_;
  suppArray_ = nullptr;
  groupArray_ = nullptr;
  // A registry that is not the current one leaves the global pointer alone.
  if (gSuppControl == this) gSuppControl = nullptr;
  exists_ = false;
}

int SSuppControl::PrepareForSupplicants() {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::PrepareForSupplicants(void)");
  // Makes the endpoint on the first call only; later calls keep the existing one. The 0 returned
  // does not say that the endpoint listens, since its constructor only records a failure for
  // OpenResult().
  if (!connThread_) connThread_ = new SSuppConnThread();
  return 0;
}

// ---- Clients -----------------------------------------------------------------------

int SSuppControl::AddSupplicant(SSupplicant* sup) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::AddSupplicant(SSupplicant *sup)");
  // The client's own hash is its slot number, so filing and lookup are direct array accesses with
  // no search for another place.
  return InsertSupplicant(sup, sup->GetSuppHash());
}

// Returns the number of connected clients after filing, or -1 when the client was not filed. On -1
// the client is neither kept nor deleted, so it stays the caller's concern.
int SSuppControl::InsertSupplicant(SSupplicant* sup, SSuppHash slot) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::InsertSupplicant(SSupplicant *sup,");
  if (slot < 0) {
    // A reader without a dispatcher slot is never filed.
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: Trying to insert supplicant without a descriptor slot: " << slot
                 << endl;
    ++hashConflicts_;
    return -1;
  }
  // ExpandSuppArray leaves the size unchanged when memory runs out, so the size is tested again
  // before the slot is used. That failure is not counted as a hash conflict.
  if (slot >= suppArraySize_) ExpandSuppArray(slot);
  if (slot >= suppArraySize_) return -1;  // could not grow
  if (suppArray_[slot] == nullptr) {
    suppArray_[slot] = sup;
    // The three counters differ: removal lowers the connected count, leaves the cumulative one
    // alone and raises the request count. Two clients added and one removed give 1, 2 and 3.
    ++clientsConnected_;
    ++clientsCumulative_;
    ++clientRequests_;
    return clientsConnected_;
  }
  // An occupied slot keeps its present client, whether it is this same one or another. Both cases
  // are logged with the clients' data and counted as a conflict.
  if (suppArray_[slot] == sup) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: Trying to insert supplicant that's already here!";
    sup->WriteLongData(gTraceStream);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: Trying to insert supplicant over another! New:";
    sup->WriteLongData(gTraceStream);
    suppArray_[slot]->WriteLongData(gTraceStream);
  }
  ++hashConflicts_;
  return -1;
}

SSupplicant* SSuppControl::RemoveSupplicant(SSupplicant* sup) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::RemoveSupplicant(SSupplicant *sup)");
  return RemoveSupplicant(sup->GetSuppHash());
}

// Unfiles the client and returns it without deleting it. A slot out of range or empty is logged
// and gives null, with the counters unchanged.
SSupplicant* SSuppControl::RemoveSupplicant(SSuppHash hash) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::RemoveSupplicant(SSuppHash hash)");
  if (hash < 0 || hash >= suppArraySize_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: Given descriptor out of range trying to remove supplicant: " << hash
                 << " >= " << suppArraySize_ << endl;
    return nullptr;
  }
  SSupplicant* sup = suppArray_[hash];
  if (!sup) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: Given descriptor points to null entry removing supplicant: " << hash
                 << endl;
    return nullptr;
  }
  suppArray_[hash] = nullptr;
  --clientsConnected_;
  ++clientRequests_;
  return sup;
}

// Returns the array size after the attempt, which is the old size when memory ran out. The caller
// compares its slot with the size to learn whether the growth succeeded.
int SSuppControl::ExpandSuppArray(SSuppHash slot) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::ExpandSuppArray(SSuppHash slot)");
  int grown = suppArraySize_ + kSuppArrayStep;
  // One step may not reach the slot. If the step were 100, a size of 100 and slot 250 would give
  // 200, still too small, so the array would grow to 350. Either way the new size is greater than
  // the slot.
  if (slot >= grown) grown = slot + kSuppArrayStep;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nExpanding suppArray from " << suppArraySize_
               << " slots to " << grown << "slots." << endl;
  // The nothrow form reports lack of memory as null, and the old array is still untouched at that
  // point, so the registry goes on working with it.
  auto* array = new (std::nothrow) SSupplicant*[grown]();
  if (!array) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "No memory to expand suppArray." << endl;
    return suppArraySize_;
  }
  // Clients keep their index when copied, which they must, because the index is their hash. The
  // slots beyond the old size are already null.
  for (int i = 0; i < suppArraySize_; ++i) array[i] = suppArray_[i];
  delete[] suppArray_;
  suppArray_ = array;
  suppArraySize_ = grown;
  return suppArraySize_;
}

// Unlike RemoveSupplicant, this treats a slot out of range as simply empty and logs nothing.
SSupplicant* SSuppControl::SupplicantAt(SSuppHash slot) const {
  return slot >= 0 && slot < suppArraySize_ ? suppArray_[slot] : nullptr;
}

// ---- Groups ---------------------------------------------------------------------------

int SSuppControl::AddGroup(SGroup* sg) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::AddGroup(SGroup *sg)");
  const SGroupHash slot = FindGroupSlot(sg);
  // With no slot to be had, the group is not filed and the unchanged count is returned, so a
  // caller can tell failure only by the count not having risen.
  if (slot < 0) return groups_;
  groupArray_[slot] = sg;
  return ++groups_;
}

// For callers that need the group but not its slot.
SGroup* SSuppControl::FindGroup(const SGroupName& sgn) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::FindGroup(const SGroupName& sgn)");
  SGroupHash slot = -1;
  return FindGroup(sgn, slot);
}

// Sets slot to the first group whose name matches, or to -1 with a null result. The scan stops at
// the highest slot ever used and skips the empty slots that removed groups leave behind.
SGroup* SSuppControl::FindGroup(const SGroupName& sgn, SGroupHash& slot) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::FindGroup(const SGroupName& sgn,");
  for (int i = 0; i <= highestGroupSlot_ && i < groupArraySize_; ++i) {
    SGroup* group = groupArray_[i];
    if (group && SuppSeam().GroupNameIs(group, sgn)) {
      slot = i;
      return group;
    }
  }
  slot = -1;
  return nullptr;
}

// Looks for this very object, not for its name. The result is sg whether or not it is filed, so
// only slot tells: -1 means not found. A null sg never matches, although free slots are null too.
SGroup* SSuppControl::FindGroup(SGroup* sg, SGroupHash& slot) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::FindGroup(SGroup     *sg,");
  for (int i = 0; i <= highestGroupSlot_ && i < groupArraySize_; ++i) {
    if (sg && groupArray_[i] == sg) {
      slot = i;
      return sg;
    }
  }
  slot = -1;
  return sg;
}

SGroup* SSuppControl::RemoveGroup(SGroup* sg) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::RemoveGroup(SGroup *sg)");
  SGroupHash slot = -1;
  // Only the slot matters here. If the group is not filed, slot is -1 and ReclaimGroupSlot returns
  // null without logging.
  FindGroup(sg, slot);
  return ReclaimGroupSlot(slot);
}

SGroup* SSuppControl::RemoveGroup(const SGroupName& sgn) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::RemoveGroup(const SGroupName& sgn)");
  SGroupHash slot = -1;
  FindGroup(sgn, slot);
  return ReclaimGroupSlot(slot);
}

// Frees the slot and hands the group back undeleted; deleting it is left to the caller. Clearing
// the slot and lowering the count must go together, because ExpandGroupArray takes the count as
// the number of filled slots.
SGroup* SSuppControl::ReclaimGroupSlot(SGroupHash sgh) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::ReclaimGroupSlot(SGroupHash sgh)");
  if (sgh < 0 || sgh >= groupArraySize_) return nullptr;
  SGroup* group = groupArray_[sgh];
  if (!group) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: Didn't find a group we wanted to remove at slot " << sgh << endl;
    return nullptr;
  }
  // highestGroupSlot_ is not lowered, so later scans still pass this slot and must go on testing
  // for null.
  groupArray_[sgh] = nullptr;
  --groups_;
  return group;
}

SGroupHash SSuppControl::ExpandGroupArray(SGroup* sg) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::ExpandGroupArray(SGroup *sg)");
  (void)sg;
  // Grows only when every slot is taken. The -1 returned here means that a free slot exists, while
  // the -1 after a failed allocation means that none does; FindGroupSlot tells them apart by
  // searching.
  if (groups_ != groupArraySize_) return -1;
  const int grown = groupArraySize_ + kGroupArrayStep;
  auto* array = new (std::nothrow) SGroup*[grown]();
  if (!array) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "No memory to expand the group array." << endl;
    return -1;
  }
  for (int i = 0; i < groupArraySize_; ++i) array[i] = groupArray_[i];
  delete[] groupArray_;
  groupArray_ = array;
  // The old size is the index of the first new slot, so it is saved before the size is replaced. A
  // full array of 50, for example, returns slot 50.
  const SGroupHash first = groupArraySize_;
  groupArraySize_ = grown;
  return first;
}

// Picks the first slot of a newly grown part or else the lowest free one, and returns -1 if there
// is neither. The slot is not reserved: until AddGroup stores the group, another call would give
// the same slot.
SGroupHash SSuppControl::FindGroupSlot(SGroup* sg) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::FindGroupSlot(SGroup *sg)");
  SGroupHash slot = ExpandGroupArray(sg);
  if (slot < 0) {
    for (int i = 0; i < groupArraySize_; ++i) {
      if (!groupArray_[i]) {
        slot = i;
        break;
      }
    }
  }
  // Raised so that the scans in FindGroup and DisplayGroups reach the new group. A slot of -1
  // leaves it unchanged.
  if (slot > highestGroupSlot_) highestGroupSlot_ = slot;
  return slot;
}

SGroup* SSuppControl::GroupAt(SGroupHash slot) const {
  return slot >= 0 && slot < groupArraySize_ ? groupArray_[slot] : nullptr;
}

// ---- Counters -----------------------------------------------------------------------------

int SSuppControl::IncrProviders(int num) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::IncrProviders(int num)");
  // Returns the new total. The number is added as it stands, so a negative one lowers the count;
  // the two functions below work alike.
  return providers_ += num;
}

int SSuppControl::IncrLocalProviders(int num) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::IncrLocalProviders(int num)");
  return localProviders_ += num;
}

int SSuppControl::IncrLocalSubscribers(int num) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::IncrLocalSubscribers(int num)");
  return localSubscribers_ += num;
}

// ---- Displays -------------------------------------------------------------------------------

void SSuppControl::DisplaySnapshot(char*& queryString, unsigned& size) {
  // The buffer holds one formatted line at a time. The sum of all three texts plus 100 exceeds
  // either format with its number filled in, as an int takes at most 11 characters.
  const size_t workSize =
      std::strlen(kNoClients) + std::strlen(kClientCount) + std::strlen(kClientPid) + 100;
  auto* work = static_cast<char*>(qdpl_malloc(static_cast<int>(workSize)));
  if (!work) {
    qdlg_log_write(kMsgMallocFailure, "QDGS Daemon:  QDPL_MALLOC_FAILURE for workbuffer.");
    return;
  }
  std::memset(work, 0, workSize);
  // Without clients a single fixed text is the whole answer, and the work buffer is not used but
  // must still be freed.
  if (clientsConnected_ == 0) {
    AppendPiece(queryString, size, kNoClients);
    qdpl_free(work);
    return;
  }
  std::snprintf(work, workSize, kClientCount, clientsConnected_);
  // Once an append fails, ok stops the loop and the closing newline. The text gathered until then
  // stays in the caller's string.
  bool ok = AppendPiece(queryString, size, work);
  int listed = 0;
  for (int i = 0; ok && i < suppArraySize_; ++i) {
    if (!suppArray_[i]) continue;
    std::memset(work, 0, workSize);
    std::snprintf(work, workSize, kClientPid, static_cast<int>(suppArray_[i]->GetProcessId()));
    ok = AppendPiece(queryString, size, work);
    // Breaks the line after every sixth client listed; empty slots do not count. Eight clients
    // give a line of six and a line of two, the second ended by the newline after the loop.
    // Exactly six leave an empty line at the end.
    if (ok && ++listed % 6 == 0) ok = AppendPiece(queryString, size, "\n");
  }
  if (ok) AppendPiece(queryString, size, "\n");
  qdpl_free(work);
}

void SSuppControl::DisplaySnapshot(char*& queryString, int& size) {
  // A negative size is taken as 0, so the first append allocates. The size is copied back
  // afterwards because the string may have been reallocated larger.
  unsigned u = size < 0 ? 0u : static_cast<unsigned>(size);
  DisplaySnapshot(queryString, u);
  size = static_cast<int>(u);
}

TraceStream& SSuppControl::WriteSupplicantSummary(TraceStream& ts) {
  return ts << "Client Control layer summary:\n"
            << "  Number of clients connected: " << clientsConnected_ << "\n"
            << "  Cumulative number of clients connected: " << clientsCumulative_ << "\n"
            << "  Total number of client requests: " << clientRequests_ << "\n"
            << "  Number of client hash table conflicts: " << hashConflicts_ << "\n";
}

TraceStream& SSuppControl::WriteGroupSummary(TraceStream& ts) {
  // Ends without a newline, so that WriteData can carry on the same line with the provider count.
  // The displays end the line themselves with endl.
  return ts << "  Number of: groups: " << groups_;
}

TraceStream& SSuppControl::WriteData(TraceStream& ts) {
  WriteSupplicantSummary(ts);
  WriteGroupSummary(ts);
  return ts << " providers: " << providers_ << "\n"
            << " local providers: " << localProviders_
            << " local subscribers: " << localSubscribers_ << ")\n";
}

TraceStream& SSuppControl::WriteData(TraceStream& ts, TraceLevel& level) {
  // Puts the stream's previous level back on return, so the requested level holds for this output
  // only.
  TraceLevelScope scope(ts);
  ts << level;
  return WriteData(ts);
}

void SSuppControl::DisplaySupplicantRequest(gvk_query_detail_mask_t _long) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SSuppControl::DisplaySupplicantRequest(gvk_query_detail_mask_t _long)");
  // Must come before the first write, so that the summary is part of the captured answer.
  DisplayScope scope;
  WriteSupplicantSummary(gTraceStream) << endl;
  for (int i = 0; i < suppArraySize_; ++i) {
    SSupplicant* sup = suppArray_[i];
    if (!sup) continue;
    // A nonzero mask of any kind selects the long form; single bits are not looked at.
    if (_long) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "--------------------------------------------------\n";
      sup->WriteLongData(gTraceStream, TRACE_FYI);
    } else {
      sup->WriteData(gTraceStream, TRACE_FYI);
      gTraceStream << TRACE_LOCATION << TRACE_FYI << endl;
    }
  }
}

// Common frame of the group displays: it writes the summary, then calls each for the one named
// group or for every filed group. The slot passed is -1 for a named group and the real index in a
// listing, which lets the callbacks write separator lines only in a listing.
void SSuppControl::DisplayGroups(const char* name, int nameLength,
                                 const std::function<void(SGroup*, SGroupHash)>& each) {
  DisplayScope scope;
  SGroupName* sgn = RequestedName(name, nameLength);
  WriteGroupSummary(gTraceStream) << endl;
  if (name && nameLength > 1) {
    if (SGroup* group = FindGroup(*sgn)) {
      each(group, -1);
    } else {
      gTraceStream << TRACE_FYI << "No data found for group named: " << *sgn << endl;
    }
  } else {
    // Runs in slot order, which need not be the order in which groups were added, since a new
    // group takes the lowest free slot.
    for (int i = 0; i <= highestGroupSlot_ && i < groupArraySize_; ++i) {
      if (!groupArray_[i]) continue;
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Group slot # [" << i << "] ";
      each(groupArray_[i], i);
    }
  }
  delete sgn;
}

void SSuppControl::DisplayGroupsRequest(gvk_query_detail_mask_t _long, const char* name,
                                        int nameLength) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SSuppControl::DisplayGroupsRequest(gvk_query_detail_mask_t  _long,");
  SSuppSeam& seam = SuppSeam();
  // Capturing by reference is sound here because DisplayGroups calls the function only before it
  // returns.
  DisplayGroups(name, nameLength, [&](SGroup* group, SGroupHash slot) {
    if (_long) {
      if (slot >= 0) gTraceStream << "--------------------------------------------------\n";
      seam.WriteGroup(gTraceStream, group, kGroupPrintData, 0);
    } else {
      seam.WriteGroup(gTraceStream, group, kGroupPrintName, 0);
      gTraceStream << " ";
      seam.WriteGroup(gTraceStream, group, kGroupPrintState, 0);
      seam.WriteGroup(gTraceStream, group, kGroupPrintMemberIds, 9);
    }
    gTraceStream << TRACE_FYI << endl;
  });
}

void SSuppControl::DisplayVotingRequest(gvk_query_detail_mask_t flags, const char* name,
                                        int nameLength) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SSuppControl::DisplayVotingRequest(gvk_query_detail_maskt_t  _long,");
  // Only this bit asks for the long form, unlike in DisplayGroupsRequest: flags of 0x801 give 1,
  // while 0x7ff gives 0.
  const int _long = (flags & 0x800) ? 1 : 0;
  SSuppSeam& seam = SuppSeam();
  DisplayGroups(name, nameLength, [&](SGroup* group, SGroupHash slot) {
    seam.WriteGroup(gTraceStream, group, kGroupPrintName, 0);
    gTraceStream << TRACE_FYI << " voting data:" << endl;
    seam.WriteGroup(gTraceStream, group, kGroupPrintVoting, _long);
    // The separator follows each group of a listing, while DisplayGroupsRequest writes it before
    // the group's data.
    if (slot >= 0)
      gTraceStream << TRACE_FYI << "--------------------------------------------------\n";
    gTraceStream << TRACE_FYI << endl;
  });
}

void SSuppControl::DisplayObjectCounts() {
  FunctionTrace trace(TRACE_BLOCK, "SSuppControl::DisplayObjectCounts(void)");
  DisplayScope scope;
  for (const CountRow& row : kCountRows) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << row.text;
    // A heading has no counts function to call, and its text brings its own newline.
    if (!row.counts) continue;
    const SuppCountPair c = row.counts();
    gTraceStream << static_cast<int>(c.constructed) << "]/[" << static_cast<int>(c.destructed);
    // A row that keeps the line ends with a bare newline, so the rows after it join the same log
    // entry until one ends with endl.
    if (row.keepsLine) {
      gTraceStream << "]\n";
    } else {
      gTraceStream << "]" << endl;
    }
  }
}
