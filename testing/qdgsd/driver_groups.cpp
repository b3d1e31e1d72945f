// The test driver's meta-group commands (see driver_groups.h).
#include "driver_groups.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <sstream>

#include "DelayedJob.h"
#include "GsdTrace.h"
#include "MGDelayedJobs.h"
#include "MGGroup.h"
#include "MGGroupUser.h"
#include "MGNodeInfo.h"
#include "MGProtocols.h"
#include "PBContainer.h"
#include "PBDomain.h"
#include "driver_ns_double.h"
#include "driver_timing.h"

namespace driver_groups {

// Accepts only a whole decimal word within min..max: "12x" fails because strtol stops at the x.
// The empty word needs its own test, since there the end pointer also sits on a NUL. On failure
// *value is untouched, so a caller's default survives.
bool ToLong(const std::string& word, long min, long max, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *value = v;
  return true;
}

namespace {

// The steady clock does not jump when the system time is set, so differences are reliable; a
// single value means nothing by itself.
long long SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Room for the header that Pump writes: 4 bytes of number, 2 of node and 2 of flag. Anything
// shorter cannot be parsed by IncomingMessage.
constexpr int kMinPayload = 8;
constexpr int kMaxPayload = 16384;
// Bounds the work of one Pump call, so that a long stream does not hold the main thread. What
// remains stays in queued for a later PumpJob or PumpTick.
constexpr int kMaxHandOversPerPump = 4;

class RecordingSGroup;

// What this node did and saw in one group; kept after the group goes.
struct GroupRecord {
  RecordingSGroup* sGroup = nullptr;  // the bound stand-in, or null
  long bcasts = 0;                    // SUPP-BCAST delivered
  long first = -1;
  // Is -1 until the first numbered broadcast. Pump also reads it to choose the number this node
  // sends.
  long next = -1;  // the number expected next
  long duplicates = 0;
  // Counts jumps, not missing numbers: 8 arriving when 5 is expected adds one.
  long gaps = 0;
  long ackHack = 0;   // broadcasts asked for with flag 3 that came with flag 4
  long messages = 0;  // SUPP-MSG delivered
  long sent = 0;      // handed to MGBcast
  long queued = 0;    // still to hand over
  long broadcastSent = 0;
  // Steady-clock microseconds of the last Insert and of the
  // SelfInsertedCallback after it (-1: none yet).
  long long insertCalled = -1;
  long long inserted = -1;
  uint32_t number = 0;  // the next number to send
  int flag = 3;
  int size = kMinPayload;
  std::map<std::string, long> upcalls;
  // Not owning. While it is set, BroadcastSent queues no second job.
  DelayedJob* pump = nullptr;  // the queued pump job
};

// Entries are created on first use and not erased, and a std::map keeps references valid when
// others are added, so a GroupRecord& can be held across calls that touch other groups.
std::map<std::string, GroupRecord> gGroups;
// Gates only the lines for single messages and BroadcastSent, which come once per broadcast; the
// other upcalls are traced regardless.
bool gDeliveryLog = false;

// Copies with memcpy because the payload need not be aligned. The value is in host byte order, as
// Pump wrote it, so sender and receiver must share one byte order.
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint16_t Get16(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Pump(const std::string& name);

// Hands queued broadcasts on at the next dispatcher pass; cancelled with
// the group's jobs.
class PumpJob : public MGDelayedCallback {
 public:
  PumpJob(MGGroup* g, const std::string& name)
      : MGDelayedCallback(g, "DriverBcastPump", 0), name_(name) {
    gGroups[name_].pump = this;
  }
  // Covers a job that is cancelled without running. The comparison matters after run(), when the
  // record may already point at a newer job.
  ~PumpJob() override {
    GroupRecord& r = gGroups[name_];
    if (r.pump == this) r.pump = nullptr;
  }

 protected:
  void run() override {
    // Cleared before pumping, so that a BroadcastSent arriving during Pump can queue the next job.
    gGroups[name_].pump = nullptr;
    Pump(name_);
  }

 private:
  std::string name_;
};

class RecordingSGroup : public MGGroupUser {
 public:
  explicit RecordingSGroup(const std::string& name) : name_(name) {}

  void IncomingMessage(PBContainer* c) override {
    GroupRecord& r = gGroups[name_];
    const PBMessageHeader& h = *c->header();
    const bool bcast = h.messageType == kPB_SUPP_BCAST;
    ++r.upcalls["IncomingMessage"];
    if (!bcast) ++r.messages;
    // A broadcast too short for the header adds to the upcall count but not to bcasts, and leaves
    // the sequence check alone.
    if (!bcast || c->payloadLength() < kMinPayload) {
      if (gDeliveryLog) Line() << "IncomingMessage SUPP-MSG of " << c->payloadLength() << endl;
      return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
    const long number = Get32(p);
    const int from = Get16(p + 4);
    const int asked = Get16(p + 6);
    ++r.bcasts;
    if (r.first < 0) r.first = number;
    // Numbers 5, 6, 6, 9 give first=5, one duplicate for the second 6, one gap for the 9 and
    // next=10. A number below next counts as a duplicate even when it is merely late, and does not
    // move next back.
    if (r.next >= 0 && number < r.next) {
      ++r.duplicates;
    } else {
      if (r.next >= 0 && number > r.next) ++r.gaps;
      r.next = number + 1;
    }
    // The payload carries the flag the sender asked for and the header the one it arrived with, so
    // a change on the way shows up here.
    if (asked == 3 && h.ackFlag == 4) ++r.ackHack;
    driver_timing::Delivered(name_, p, c->payloadLength());
    if (gDeliveryLog)
      Line() << "IncomingMessage SUPP-BCAST " << number << " from " << from << " flag "
             << static_cast<int>(h.ackFlag) << endl;
  }

  void SelfInsertedCallback(int goodness, int groupLeader) override {
    GroupRecord& r = gGroups[name_];
    // Only the first callback after an Insert is timed, as Insert sets the field back to -1.
    if (r.inserted < 0) r.inserted = SteadyUs();
    Upcall("SelfInsertedCallback") << "(" << goodness << "," << groupLeader << ")" << endl;
    // Has to come last: Unbind deletes this object.
    if (!goodness) Unbind();
  }
  void SelfDeletedCallback() override {
    Upcall("SelfDeletedCallback") << endl;
    Unbind();
  }
  void WeAreGroupLeader() override { Upcall("WeAreGroupLeader") << endl; }
  void MetaGroupInsertDone(NodeNum node) override {
    Upcall("MetaGroupInsertDone") << "(" << static_cast<int>(node) << ")" << endl;
  }
  void MetaGroupDeleteDone(NodeNum node) override {
    Upcall("MetaGroupDeleteDone") << "(" << static_cast<int>(node) << ")" << endl;
  }
  void BroadcastSent() override {
    GroupRecord& r = gGroups[name_];
    ++r.upcalls["BroadcastSent"];
    ++r.broadcastSent;
    if (gDeliveryLog) Line() << "BroadcastSent" << endl;
    // Leaves the next hand-over to a job instead of pumping inside the upcall. If the group cannot
    // be found or the allocation fails, the broadcasts stay queued and PumpTick tries again.
    if (r.queued > 0 && r.pump == nullptr)
      if (MGGroup* g = MGGroup::locate(name_.c_str())) new (std::nothrow) PumpJob(g, name_);
  }

 private:
  TraceStream& Line() {
    return gTraceStream << TRACE_LOCATION << TRACE_FYI << "Driver SGroup " << name_.c_str() << ": ";
  }
  // Counts and times the upcall, then returns the open trace line, which the caller finishes with
  // endl.
  TraceStream& Upcall(const char* what) {
    ++gGroups[name_].upcalls[what];
    driver_timing::Upcall(name_, what);
    return Line() << what;
  }
  // The meta-group layer uses this SGroup no more.
  void Unbind() {
    GroupRecord& r = gGroups[name_];
    if (r.sGroup == this) r.sGroup = nullptr;
    r.queued = 0;
    delete this;
  }

  std::string name_;
};

// Hands queued broadcasts to MGBcast while the group's one-place queue is
// free and this node leads the group.
void Pump(const std::string& name) {
  GroupRecord& r = gGroups[name];
  for (int i = 0; i < kMaxHandOversPerPump && r.queued > 0; ++i) {
    // Group and conditions are checked afresh in each round, because the previous MGBcast may have
    // filled the queue place. Returning early loses nothing: queued is unchanged and a later pass
    // goes on from there.
    MGGroup* g = MGGroup::locate(name.c_str());
    if (g == nullptr || r.sGroup == nullptr || g->sGroup != r.sGroup || !g->iAmGL() ||
        g->layer.justCreated || g->layer.deleteSubmitted || g->layer.delayedDelete ||
        g->layer.delayedSupplicantBroadcast != nullptr)
      return;
    // Continues a stream that another node began: having seen broadcasts up to 41, this node has
    // next=42 and sends 42 first, not 0. Receivers that also expect 42 then count neither a
    // duplicate nor a gap.
    if (r.next > static_cast<long>(r.number)) r.number = static_cast<uint32_t>(r.next);
    auto* c = new PBContainer(r.size);
    auto* p = reinterpret_cast<uint8_t*>(c->payload());
    std::memset(p, 0, static_cast<size_t>(r.size));
    const uint16_t from = gMyNodeId.nodeNumber;
    const auto flag = static_cast<uint16_t>(r.flag);
    // Layout read back by IncomingMessage: number in bytes 0-3, sending node in 4-5, requested
    // flag in 6-7. The rest is zero unless MarkPayload writes to it.
    std::memcpy(p, &r.number, sizeof r.number);
    std::memcpy(p + 4, &from, sizeof from);
    std::memcpy(p + 6, &flag, sizeof flag);
    driver_timing::MarkPayload(name, p, r.size);
    // The counters are brought up to date before MGBcast, so an upcall made from within it would
    // find them correct.
    ++r.number;
    ++r.sent;
    --r.queued;
    MGBcast(g, c, r.flag, kPB_SUPP_BCAST);
    // Gives up this function's own reference; the container must not be used here afterwards.
    c->decRef();
  }
}

// Fallback for streams that no BroadcastSent moves on, for instance because Pump found the group
// busy or this node not leading. It re-arms itself after each pass.
class PumpTick : public DelayedJob {
 public:
  PumpTick() : DelayedJob("DriverBcastTick", 1, 0, false) {}
  void main() override {
    for (auto& [name, r] : gGroups)
      if (r.queued > 0) Pump(name);
    Reschedule(TimeClass(1, 0));
  }
};

// Returns null and fills in the reply text when this node does not have the group.
MGGroup* Locate(const std::string& name, std::string* error) {
  MGGroup* g = MGGroup::locate(name.c_str());
  if (g == nullptr) *error = "error no group " + name;
  return g;
}

}  // namespace

std::string Insert(const Args& a) {
  ELookup lookup = kProvider;
  if (a.size() > 2) {
    if (a[2] == "provider") {
      lookup = kProvider;
    } else if (a[2] == "subscriber") {
      lookup = kSubscriber;
    } else if (a[2] == "none") {
      lookup = kNoLookup;
    } else {
      return "error bad lookup " + a[2];
    }
  }
  GroupRecord& r = gGroups[a[1]];
  RecordingSGroup* s = r.sGroup ? r.sGroup : new RecordingSGroup(a[1]);
  // Starts a new measurement before the call, so that insert_us in Upcalls refers to this insert
  // and not to an earlier one.
  r.insertCalled = SteadyUs();
  r.inserted = -1;
  MGGroup* g = MGInsertSelf(a[1].c_str(), lookup, s);
  if (g == nullptr) {
    if (s != r.sGroup) delete s;
    return "error MGInsertSelf returned null";
  }
  r.sGroup = s;
  return "ok";
}

std::string Bcast(const Args& a) {
  long count = 0, flag = 0, size = kMinPayload;
  if (!ToLong(a[2], 1, 1000000, &count) || !ToLong(a[3], 2, 4, &flag) ||
      (a.size() > 4 && !ToLong(a[4], kMinPayload, kMaxPayload, &size)))
    return "error bad numbers";
  std::string error;
  MGGroup* g = Locate(a[1], &error);
  if (g == nullptr) return error;
  GroupRecord& r = gGroups[a[1]];
  if (r.sGroup == nullptr || g->sGroup != r.sGroup) return "error not inserted";
  if (!g->iAmGL()) return "error not the group leader";
  // Flag and size are kept once per group, not per queued broadcast, so new settings would also
  // change the broadcasts still waiting.
  if (r.queued > 0 && (r.flag != flag || r.size != size))
    return "error a stream with other settings is queued";
  r.flag = static_cast<int>(flag);
  r.size = static_cast<int>(size);
  r.queued += count;
  Pump(a[1]);
  // Shows the state after one Pump: on a fresh record, a count of 10 whose first hand-over fills
  // the queue place gives queued=9 sent=1. The sent figure is a running total over all bcast
  // commands for the name.
  return "ok queued=" + std::to_string(r.queued) + " sent=" + std::to_string(r.sent);
}

std::string Leave(const Args& a) {
  std::string error;
  MGGroup* g = Locate(a[1], &error);
  if (g == nullptr) return error;
  // Dropped before the delete, so that no later pump feeds a group that is being left.
  gGroups[a[1]].queued = 0;
  MGDeleteSelf(g);
  return "ok";
}

std::string Delivered(const Args& a) {
  // Uses find, not operator[], so that asking about an unknown name creates no record. The counts
  // can still be read after the group has gone.
  auto it = gGroups.find(a[1]);
  if (it == gGroups.end()) return "error no record of " + a[1];
  const GroupRecord& r = it->second;
  std::ostringstream o;
  o << "ok bcasts=" << r.bcasts << " first=" << r.first << " next=" << r.next
    << " duplicates=" << r.duplicates << " gaps=" << r.gaps << " ackHack=" << r.ackHack
    << " messages=" << r.messages << " sent=" << r.sent << " queued=" << r.queued
    << " broadcastSent=" << r.broadcastSent << " number=" << r.number;
  return o.str();
}

std::string Upcalls(const Args& a) {
  auto it = gGroups.find(a[1]);
  if (it == gGroups.end()) return "error no record of " + a[1];
  // A fixed list keeps the order of the reply constant and shows upcalls that have not happened as
  // 0.
  static const char* const kUpcalls[] = {
      "IncomingMessage",     "SelfInsertedCallback", "SelfDeletedCallback", "WeAreGroupLeader",
      "MetaGroupInsertDone", "MetaGroupDeleteDone",  "BroadcastSent"};
  std::ostringstream o;
  o << "ok";
  for (const char* u : kUpcalls) {
    auto c = it->second.upcalls.find(u);
    o << " " << u << "=" << (c == it->second.upcalls.end() ? 0 : c->second);
  }
  const GroupRecord& r = it->second;
  // Microseconds from Insert to its callback: times of 1000000 and 1250000 give 250000. The value
  // is -1 while no callback has come.
  o << " insert_us=" << (r.inserted >= 0 ? r.inserted - r.insertCalled : -1);
  return o.str();
}

std::string Group(const Args& a) {
  std::string error;
  MGGroup* g = Locate(a[1], &error);
  if (g == nullptr) return error;
  std::ostringstream o;
  MGNodeInfo* gl = g->GL();
  // A group with no known leader is shown as gl=-1.
  o << "ok gid=" << g->gid.groupNumber << "." << g->gid.sequence.value()
    << " gl=" << (gl ? static_cast<int>(gl->nodeId.nodeNumber) : -1) << " members=";
  bool first = true;
  for (MGNodeInfo* m = g->nodeInfoList.initIteration(); m; m = g->nodeInfoList.iterateNext()) {
    o << (first ? "" : ",") << m->nodeId.nodeNumber;
    first = false;
  }
  // Closes the iteration that initIteration opened on the shared list; SeqStart follows the same
  // pairing.
  g->nodeInfoList.endIteration();
  o << " HWM=" << g->HWM.value() << " LWM=" << g->LWM.value()
    << " recoveryCache=" << g->recoveryCache.numberOfElements()
    << " outOfOrderCache=" << g->outOfOrderCache.numberOfElements()
    << " stickyCache=" << g->stickyCache.numberOfElements() << " ackType=" << g->ackType
    << " weAreTheGL=" << g->weAreTheGL << " groupIsInRecovery=" << g->groupIsInRecovery
    << " inRecovery=" << g->layer.inRecovery << " protocol=" << g->protocolInProgress
    << " justCreated=" << g->layer.justCreated
    << " queuedBcast=" << (g->layer.delayedSupplicantBroadcast ? 1 : 0)
    << " jobs=" << g->numberOfJobs();
  return o.str();
}

std::string SeqStart(const Args& a) {
  long v = 0;
  if (!ToLong(a[2], 0, 0xFFFE, &v)) return "error bad sequence number";
  std::string error;
  MGGroup* g = Locate(a[1], &error);
  if (g == nullptr) return error;
  // Renumbering is allowed only when nothing is cached, pending or in recovery, since such
  // broadcasts carry numbers from the old sequence.
  if (g->HWM != g->LWM || g->recoveryCache.numberOfElements() != 0 ||
      g->outOfOrderCache.numberOfElements() != 0 || g->pendingBroadcast != nullptr ||
      g->protocolInProgress != noProtocol)
    return "error the group is not idle";
  const SequenceNum s(static_cast<uint16_t>(v));
  // Changes this node's view alone, so the command has to run on each member for them to agree. A
  // start of 65530, for example, puts the group a few broadcasts below the top of the 16-bit
  // range.
  g->HWM = g->LWM = s;
  for (MGNodeInfo* m = g->nodeInfoList.initIteration(); m; m = g->nodeInfoList.iterateNext())
    m->HWM = s;
  g->nodeInfoList.endIteration();
  return "ok";
}

std::string DeliveryLog(const Args& a) {
  if (a[1] != "on" && a[1] != "off") return "error usage: deliverylog on|off";
  gDeliveryLog = a[1] == "on";
  return "ok";
}

std::string DumpAll(const Args&) {
  MGGroup::dumpAll();
  return "ok";
}

std::string PbsStatus(const Args&) {
  pbs_status();
  return "ok";
}

std::string NsCalls(const Args&) { return "ok " + DriverNsCalls(); }

// The two numbers are the least and most words after the name, as Run checks them. They must match
// what each function reads: Insert uses a[1] unchecked, which its minimum of 1 guarantees, and
// tests the size before a[2].
std::vector<driver_control::Command> Commands() {
  return {
      {"insert", 1, 2, "insert NAME [provider|subscriber|none]", Insert},
      {"bcast", 3, 4, "bcast NAME COUNT FLAG [SIZE]", Bcast},
      {"leave", 1, 1, "leave NAME", Leave},
      {"delivered", 1, 1, "delivered NAME", Delivered},
      {"upcalls", 1, 1, "upcalls NAME", Upcalls},
      {"group", 1, 1, "group NAME", Group},
      {"seqstart", 2, 2, "seqstart NAME SEQUENCE", SeqStart},
      {"deliverylog", 1, 1, "deliverylog on|off", DeliveryLog},
      {"dumpall", 0, 0, "dumpall", DumpAll},
      {"pbsstatus", 0, 0, "pbsstatus", PbsStatus},
      {"nscalls", 0, 0, "nscalls", NsCalls},
      {"query", 1, 2, "query FORM [MASK]", driver_control::Query},
      {"stream", 5, 5, "stream NAME RUN FLAG COUNT SIZE", driver_timing::Stream},
      {"streamstat", 2, 2, "streamstat NAME RUN", driver_timing::StreamStat},
      {"recovery", 1, 2, "recovery NAME [reset]", driver_timing::Recovery},
  };
}

// Each call creates another self-renewing tick, so one call per process is enough.
void Start() { new PumpTick; }  // lives as long as the process

}  // namespace driver_groups
