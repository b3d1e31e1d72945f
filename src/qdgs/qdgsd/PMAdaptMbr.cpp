// Adapter-membership subscriptions and their events.
#include "PMAdaptMbr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GsdTrace.h"
#include "PMClient.h"
#include "qdgsd_topology_os.h"
#include "qdpl.h"

namespace {
// The default hook knows no kinds, so an object built with it keeps both type texts empty, matches
// no network in Subscribe and ends up invalid.
const AdaptMbrKind* NoKinds(int) { return nullptr; }
// Caps the adapters kept from one event; adapters that are refused do not count towards it.
constexpr size_t kMaxCollected = HB_MAX_ADAPTERS;
}  // namespace

// The constructor reads this hook once per object, so it has to be set before the first group of a
// known kind is built.
const AdaptMbrKind* (*gAdaptMbrKindOf)(int) = NoKinds;

// Registers with PMClient, looks up the kind's type texts, subscribes and then tells the group the
// outcome. The order matters: Subscribe compares against networkType_, and the group's callback is
// scheduled with the finished valid_.
PMAdaptMbr::PMAdaptMbr(AdaptMbrGroup* group, short kind, const char* name)
    : group_(group),
      kind_(kind),
      name_(name ? name : ""),
      index_(-1),
      count_(0),
      slots_(kInitialSlots, nullptr),
      valid_(0) {
  GsdFunctionRecord record(0x37020200, GsdFunctionRecord::kInterface,
                           "*_sGroup = %p, _num = %x, *_name = %p", static_cast<void*>(group),
                           static_cast<unsigned>(kind), static_cast<const void*>(name));
  // The slot number is kept because the destructor needs it to leave PMClient's array again.
  index_ = PMClient::AddAdaptMbr(this);
  if (const AdaptMbrKind* k = gAdaptMbrKindOf(kind)) {
    networkType_ = k->networkType ? k->networkType : "";
    adapterType_ = k->adapterType ? k->adapterType : "";
  }
  // Valid means that at least one subscription was made here; networks added by a later Subscribe
  // do not change the flag. Being called from the constructor, this runs the class's own
  // Subscribe, not an override.
  valid_ = Subscribe() > 0 ? 1 : 0;
  if (group_) group_->ScheduleSelfInsertedCallback(valid_);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "PMAdaptMbr Constructed" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

// Leaves PMClient's array first, so that no event is routed here while the subscriptions are being
// taken down. The group must still exist or have been detached, because the debug dump at the end
// calls into it.
PMAdaptMbr::~PMAdaptMbr() {
  GsdFunctionRecord record(0x37020300);
  PMClient::RemoveAdaptMbr(index_);
  for (Subscription*& s : slots_) {
    if (s == nullptr) continue;
    // A failed unsubscribe is only traced; the local record is freed either way.
    if (qdgsd_topology_os().unsubscribe(s->name.c_str()) != HB_SUCCESS) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "hb_unsubscribe() failed, PMAdaptMbr name ["
                   << s->name.c_str() << "] error [" << qdgsd_topology_os().getErrno() << "]"
                   << endl;
    }
    delete s;
    s = nullptr;
  }
  slots_.clear();
  count_ = 0;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "PMAdaptMbr destructor" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

// The caller owns the copy, which has room for the terminating zero. The result is null when the
// allocation fails.
char* PMAdaptMbr::GetName() {
  char* copy = static_cast<char*>(qdpl_malloc(static_cast<int>(name_.size() + 1)));
  if (copy) std::memcpy(copy, name_.c_str(), name_.size() + 1);
  return copy;
}

// Null for a slot that is out of range or empty. The text belongs to the subscription, so the
// pointer must not be kept beyond its life.
const char* PMAdaptMbr::SubscriptionName(int slot) const {
  if (slot < 0 || slot >= static_cast<int>(slots_.size()) || slots_[slot] == nullptr)
    return nullptr;
  return slots_[slot]->name.c_str();
}

std::string PMAdaptMbr::NetworkName(short netNum) {
  GsdFunctionRecord record(0x37020100, GsdFunctionRecord::kInterface, "_netNum = %x",
                           static_cast<unsigned>(netNum));
  // One byte longer than the name size and zero-filled, so the text stays terminated even when the
  // name uses its full length.
  char name[HB_NETWORK_NAME_SIZE + 1] = {};
  if (qdgsd_topology_os().getNetworkNameByNumber(netNum, name) != HB_SUCCESS) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "hb_get_network_name_by_number() failed, netnum [" << netNum << "] error ["
                 << qdgsd_topology_os().getErrno() << "]" << endl;
    return "";
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "hb network number [" << netNum << "] and name ["
               << name << "]" << endl;
  return name;
}

// Walks the configured networks and uses the network number as the slot index, so a filled slot
// means the network is already subscribed. That makes repeated calls harmless: PMClient calls this
// again after each configuration message, and only networks with an empty slot are added.
int PMAdaptMbr::Subscribe() {
  GsdFunctionRecord record(0x37020500);
  int added = 0;
  short n = -1;
  // Holds the position of the walk between the first and next calls, so it must stay untouched in
  // the loop.
  int cursor = 0;
  bool more = qdgsd_topology_os().getFirstConfiguredNetworkNumber(&n, &cursor) == HB_SUCCESS;
  while (more) {
    char type[HB_NETWORK_TYPE_SIZE + 1] = {};
    if (qdgsd_topology_os().getNetworkTypeByNumber(n, type) != HB_SUCCESS) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "hb_get_network_type_by_number() failed, error ["
                   << qdgsd_topology_os().getErrno() << "] for hb network number [" << n << "]"
                   << endl;
    } else {
      if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
        gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "hb network number [" << n
                     << "] and type [" << type << "]" << endl;
      }
      // The empty text has to be ruled out separately, since strstr finds an empty string in every
      // text and the object would subscribe to all networks.
      bool matches = !networkType_.empty() && std::strstr(type, networkType_.c_str()) != nullptr;
      // Grows the table with some room to spare: network 20 with 16 slots gives 28 slots, so 20 to
      // 27 fit without another resize.
      if (matches && n >= 0 && n >= static_cast<short>(slots_.size()))
        slots_.resize(n + 8, nullptr);
      if (matches && n >= 0 && slots_[n] == nullptr) {
        char subName[64];
        // Network type "ether" and number 3 give "ether3". Events come back under this name, and
        // FindSubscription maps it to the slot.
        std::snprintf(subName, sizeof subName, "%s%d", networkType_.c_str(), static_cast<int>(n));
        subName[HB_GROUP_NAME_SIZE - 1] = '\0';  // a subscription name has at most 31 characters
        // needInitial starts at 1, so HandleEvent drops joins and deaths until the first
        // Hb_New_Group has come.
        auto* s = new Subscription{{}, n, 1, subName};
        slots_[n] = s;
        ++count_;
        bool failed = false;
        qdgsd_topology_os().emptySubscriptionGroup(&s->group);
        if (qdgsd_topology_os().addNetworkToSubscriptionGroup(&s->group, n) != HB_SUCCESS) {
          gTraceStream << TRACE_LOCATION << TRACE_ERROR
                       << "hb_add_network_to_subscription_group() failed, netnum [" << kind_
                       << "] net type [" << type << "error [" << qdgsd_topology_os().getErrno()
                       << "]" << endl;
          failed = true;
        } else if (qdgsd_topology_os().subscribe(s->name.c_str(), &s->group, 7) != HB_SUCCESS) {
          gTraceStream << TRACE_LOCATION << TRACE_ERROR
                       << "hb_subscribe() failed, PMAdaptMbr name [" << s->name.c_str()
                       << "] error [" << qdgsd_topology_os().getErrno() << "]" << endl;
          failed = true;
        }
        // Takes back the slot and the count, so count_ stays equal to the number of filled slots
        // and a later Subscribe finds the slot empty and can try again. The walk ends here, and
        // the networks already added stay subscribed.
        if (failed) {
          delete s;
          slots_[n] = nullptr;
          --count_;
          break;
        }
        ++added;
      }
    }
    more = qdgsd_topology_os().getNextConfiguredNetworkNumber(&n, &cursor) == HB_SUCCESS;
  }
  return added;
}

// A linear search over the slots, skipping empty ones. The result is the index that HandleEvent
// expects.
int PMAdaptMbr::FindSubscription(const char* name) {
  GsdFunctionRecord record(0x37020600);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] && slots_[i]->name == name) return static_cast<int>(i);
  }
  return -1;
}

// Takes the adapter's type text apart into the kind's adapter type and a decimal number: with
// adapter type "en", "en12" gives 12. Since negative numbers are refused, -1 is free to mean
// failure.
int PMAdaptMbr::AdapterInstance(short adapter) {
  GsdFunctionRecord record(0x37020700, GsdFunctionRecord::kInterface, "_adNum = %x",
                           static_cast<unsigned>(adapter));
  char type[HB_ADAPTER_TYPE_SIZE + 1] = {};
  if (qdgsd_topology_os().getAdapterTypeByNumber(adapter, type) != HB_SUCCESS) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Cannot get adapter type for adapter number ["
                 << adapter << "]." << endl;
    return -1;
  }
  // An empty adapter type is refused explicitly, because a comparison over zero characters would
  // accept every adapter.
  if (adapterType_.empty() || std::strncmp(type, adapterType_.c_str(), adapterType_.size()) != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Expected adapter type ["
                 << adapterType_.c_str() << "] but got [" << type << "]" << endl;
    return -1;
  }
  const char* digits = type + adapterType_.size();
  char* end = nullptr;
  long instance = std::strtol(digits, &end, 10);
  // With adapter type "en" this refuses "en" (no digits), "en1x" (text left over) and "en-1"
  // (negative).
  if (end == digits || *end != '\0' || instance < 0) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Expected adapter type ["
                 << adapterType_.c_str() << "] but got [" << type << "]" << endl;
    return -1;
  }
  return static_cast<int>(instance);
}

// Turns the event's adapter group into instance and node pairs, in the order the library delivers
// them. Adapters without a usable instance are traced and left out, so the result can be empty
// although the event carried adapters.
std::vector<PMAdaptMbr::Collected> PMAdaptMbr::CollectAdapters(Hb_Group* group,
                                                               const Subscription& s) {
  std::vector<Collected> out;
  Hb_Adapter_Id id{};
  bool more = qdgsd_topology_os().getFirstAdapter(group, &id) == HB_SUCCESS;
  while (more && out.size() < kMaxCollected) {
    short node = -1;
    qdgsd_topology_os().getNodeNumberByAdapterNumber(id.adapter, &node);
    int instance = AdapterInstance(id.adapter);
    if (instance == -1) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Received unknown adapter [" << id.adapter
                   << "] for PMAdaptMbr name [" << s.name.c_str() << "] from tovik." << endl;
    } else {
      out.push_back({instance, static_cast<NodeNum>(node)});
    }
    more = qdgsd_topology_os().getNextAdapter(group, &id) == HB_SUCCESS;
  }
  return out;
}

void PMAdaptMbr::WriteAdapters(const std::vector<Collected>& adapters) {
  // Tested once up front, so the list is not walked when the level is off.
  if (!gTraceStream.WouldWrite(TRACE_FYI)) return;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Adapters(instance/node)[";
  // Instances 0 and 1 on nodes 1 and 2 print as "0/1 1/2 ".
  for (const Collected& a : adapters) {
    gTraceStream << static_cast<int>(a.instance) << "/" << static_cast<unsigned>(a.node) << " ";
  }
  gTraceStream << "]" << endl;
}

// Each subscription passes through two states: waiting for its initial membership, then following
// changes. The index is the slot found by FindSubscription, and one that no longer names a
// subscription is ignored.
void PMAdaptMbr::HandleEvent(int event, Hb_Group* group, int index) {
  GsdFunctionRecord record(0x37020400, GsdFunctionRecord::kInterface, "_hbEvent = %x",
                           static_cast<unsigned>(event));
  if (index < 0 || index >= static_cast<int>(slots_.size()) || slots_[index] == nullptr) return;
  Subscription& s = *slots_[index];
  const char* name = s.name.c_str();
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "An AMEvent for group [" << name << "] of type ["
               << PMClient::EventName(event) << "]." << endl;
  // A join or death before the initial membership is dropped; there is no membership yet for it to
  // change.
  if (s.needInitial && event != Hb_New_Group) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Need initial event for group [" << name << "]."
                 << endl;
    return;
  }
  if (s.needInitial) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Receiving initial event for group [" << name
                 << "]." << endl;
    // Cleared before the adapters are looked at, so an empty initial membership also counts as
    // received.
    s.needInitial = 0;
    std::vector<Collected> adapters = CollectAdapters(group, s);
    if (adapters.empty()) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Received initial Hb_New_Group with NO adapters." << endl;
      // The group is told even when there is nothing to insert, so that it learns the initial
      // membership is complete.
      if (group_) group_->MetaGroupInsertDone();
      return;
    }
    for (const Collected& a : adapters) {
      if (group_) group_->MetaGroupInsertDone(a.node, a.instance);
    }
    WriteAdapters(adapters);
    return;
  }
  // Later full memberships change nothing; from here on the group follows joins and deaths.
  if (event == Hb_New_Group) {
    if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Have new_group event for group [" << name
                   << "] already have initial." << endl;
    }
    return;
  }
  // An unknown event is traced but not dropped here: its adapters are still collected and written
  // to the trace, without a call on the group.
  if (event != Hb_Join && event != Hb_Death) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Received unknown event [" << event
                 << "] for PMAdaptMbr name [" << name << "] from tovik." << endl;
  }
  std::vector<Collected> adapters = CollectAdapters(group, s);
  // The deaths go out as one call with two parallel arrays, where reasons[i] belongs to
  // providers[i]. Without usable adapters no call is made.
  if (event == Hb_Death && !adapters.empty()) {
    int count = static_cast<int>(adapters.size());
    int* reasons = new int[count];
    auto* providers = new SProviderId[count];
    for (int i = 0; i < count; ++i) {
      reasons[i] = kDeadAdapterReason;
      providers[i] =
          SProviderId(static_cast<unsigned short>(adapters[i].instance), adapters[i].node, 0, 2, 2);
    }
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Reporting adapter deaths for [" << count
                 << "] adapters." << endl;
    // The arrays are freed right after this call, so the group must copy whatever it wants to
    // keep.
    if (group_) group_->FailedProviders(count, reasons, providers);
    delete[] reasons;
    delete[] providers;
  } else if (event == Hb_Join) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Reported adapter joins for ["
                 << static_cast<int>(adapters.size()) << "] adapters." << endl;
    for (const Collected& a : adapters) {
      if (group_) group_->MetaGroupInsertDone(a.node, a.instance);
    }
  }
  WriteAdapters(adapters);
}

// Writes at the stream's current level and prints one row per filled slot, so the row numbers can
// have gaps.
void PMAdaptMbr::WriteData(TraceStream& ts) {
  ts << "PMAdaptMbr [[" << (valid_ ? "Valid" : "Invalid") << "] index [" << index_ << "]]" << endl;
  ts << " Network name/num/type/adapt_type [" << name_.c_str() << "/" << kind_ << "/"
     << networkType_.c_str() << "/" << adapterType_.c_str() << "]" << endl;
  ts << " Hb Net count (slots) [" << count_ << " (" << static_cast<int>(slots_.size()) << ")]"
     << endl;
  ts << "  Sub Index   NetNum   NeedInitial   Subscription Name" << endl;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Subscription* s = slots_[i];
    if (s == nullptr) continue;
    ts << "       " << static_cast<int>(i) << "        " << s->netNum << "      "
       << (s->needInitial ? "NeedInitial" : "HaveInitial") << "   " << s->name.c_str() << endl;
  }
  ts << endl;
  // Null after DetachGroup, or when the object was built without a group.
  if (group_) {
    group_->WriteGroup(ts);
  } else {
    ts << "supp group gone." << endl;
  }
  ts << endl;
}

void PMAdaptMbr::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, PMAdaptMbr& p) {
  ts << TRACE_LOCATION;
  p.WriteData(ts);
  return ts;
}
