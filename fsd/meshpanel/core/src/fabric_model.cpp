// The fabric model records.
#include "meshpanel/fabric_model.h"

#include <strings.h>

#include <cstring>

#include "meshpanel/texts.h"

namespace meshpanel {

const char* StateName(int state) {
  switch (state) {
    case kUndetermined: return "Undetermine";
    case kNotConfigured: return "Not Configure";
    case kNotActive: return "Not Active";
    case kActiveNotMonitored: return "Active Not Monitored";
    case kPending: return "Pending";
    case kActiveMonitored: return "Active Monitored";
    default: return "";
  }
}

// Case does not count: "Node1" equals "NODE1". The length test comes first, so different lengths
// never match.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string DisplayName(const std::string& computer, uint32_t adapter) {
  // Without a computer name there is no display name, not even the adapter number.
  // OnCommandComplete skips such entries.
  if (computer.empty()) return {};
  return FormatId(61251, {computer, static_cast<int64_t>(adapter)});
}

// --- HelloResponse -------------------------------------------------------------

HelloResponse::HelloResponse(const unsigned char packet[fsd::kHelloResponseSize]) { SetPacket(packet); }

// Keeps the raw bytes and the decoded fields together. Decoding reads the own copy, so the
// caller's buffer is not needed afterwards.
void HelloResponse::SetPacket(const unsigned char packet[fsd::kHelloResponseSize]) {
  std::memcpy(raw_, packet, sizeof raw_);
  fsd::decode_hello_response(raw_, sizeof raw_, &h_);
}

// The name is written into both the decoded record and the raw packet, where the field starts at
// byte 48; changing one alone would make them disagree. The buffer starts as zeros, so no part of
// a longer old name is left behind.
void HelloResponse::SetFabricField(const std::string& name) {
  char field[fsd::kComputerNameSize] = {};
  ToAnsi(kProtocolCodePage, name, field, sizeof field);
  std::memcpy(h_.fabric, field, sizeof field);
  std::memcpy(raw_ + 48, field, sizeof field);
}

std::string HelloResponse::ComputerName() const { return FromAnsi(fsd::text_of(h_.computername)); }
// The qualifier is needed: inside the class the member of the same name hides the free function.
std::string HelloResponse::DisplayName() const { return meshpanel::DisplayName(ComputerName(), h_.number); }
std::string HelloResponse::FabricName() const { return FromAnsi(fsd::text_of(h_.fabric)); }
std::string HelloResponse::PrimaryName() const { return FromAnsi(fsd::text_of(h_.primary)); }
std::string HelloResponse::TopologyFileName() const {
  return FromAnsi(fsd::text_of(h_.sfd.topologyname)) + ".TOP";
}

// The array keeps ownership; the pointer is good until the entry is removed.
HelloResponse* HelloResponseArray::Find(const std::string& name) const {
  for (const auto& h : items)
    if (SameName(h->DisplayName(), name)) return h.get();
  return nullptr;
}

bool HelloResponseArray::Remove(const std::string& name) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (SameName((*it)->DisplayName(), name)) {
      // Returns at once, since erase makes the iterator invalid. Only the first match goes.
      items.erase(it);
      return true;
    }
  }
  return false;
}

// --- FabricMonitor ---------------------------------------------------------------

void FabricMonitor::Store(const fsd::MeshmgrResponse& m) {
  m_ = m;
  valid_ = true;
}

// The console reads the entries 0 to 13 only, whatever node_count says.
int FabricMonitor::NodeCount() const {
  if (!valid_) return 0;
  // Compared as unsigned before the cast, so a huge count is cut to the limit and cannot turn
  // negative. A count of 20 gives 14.
  return m_.node_count > static_cast<uint32_t>(fsd::kMaxRequestNodes) ? fsd::kMaxRequestNodes
                                                                       : static_cast<int>(m_.node_count);
}

// Before the first Store the count is 0, so this and the getters below return their fallback for
// any index: -1, kNone, 0 or an empty name.
int32_t FabricMonitor::Role(int i) const {
  return i < 0 || i >= NodeCount() ? -1 : static_cast<int32_t>(m_.nodes[i].type);
}
uint32_t FabricMonitor::Number(int i) const { return i < 0 || i >= NodeCount() ? kNone : m_.nodes[i].number; }
uint32_t FabricMonitor::Fenced(int i) const { return i < 0 || i >= NodeCount() ? 0 : m_.nodes[i].fenced; }
std::string FabricMonitor::NodeName(int i) const {
  if (i < 0 || i >= NodeCount()) return {};
  return DisplayName(FromAnsi(fsd::text_of(m_.nodes[i].name)), m_.nodes[i].adapternum);
}

std::string FabricMonitor::PrimaryName() const {
  // The first entry with the role wins; the backup and the number lookups below work the same way.
  for (int i = 0; i < NodeCount(); ++i)
    if (Role(i) == static_cast<int32_t>(kRolePrimary)) return NodeName(i);
  return {};
}
std::string FabricMonitor::BackupName() const {
  for (int i = 0; i < NodeCount(); ++i)
    if (Role(i) == static_cast<int32_t>(kRoleBackup)) return NodeName(i);
  return {};
}
uint32_t FabricMonitor::PrimaryNumber() const {
  for (int i = 0; i < NodeCount(); ++i)
    if (Role(i) == static_cast<int32_t>(kRolePrimary)) return Number(i);
  return kNone;
}
std::string FabricMonitor::FabricName() const {
  return valid_ ? FromAnsi(fsd::text_of(m_.switchfabric_name)) : std::string();
}
// Changes only the stored status; the next Store overwrites it with the name in the new record.
void FabricMonitor::Rename(const std::string& name) {
  char field[fsd::kNameFieldSize] = {};
  ToAnsi(kProtocolCodePage, name, field, sizeof field);
  std::memcpy(m_.switchfabric_name, field, sizeof field);
}
bool FabricMonitor::FindNode(const std::string& name, fsd::NodeEntry* out) const {
  for (int i = 0; i < NodeCount(); ++i) {
    if (SameName(NodeName(i), name)) {
      // The caller may pass null just to ask whether the node is listed. Without a match, out
      // keeps its old content.
      if (out) *out = m_.nodes[i];
      return true;
    }
  }
  return false;
}
// The stored record is encoded back to its wire form, and bytes 936 to 983 are copied from it. A
// buffer under 48 bytes is refused; in a larger one the rest stays untouched.
bool FabricMonitor::LinkStates(unsigned char* buffer, size_t size) const {
  if (!valid_ || !buffer || size < 48) return false;
  unsigned char all[fsd::kMeshmgrResponseSize];
  fsd::encode_meshmgr_response(m_, all);
  std::memcpy(buffer, all + 936, 48);
  return true;
}
// The pending role replaces the current one and records whether the node was fenced at that
// moment.
void FabricMonitor::MarkPending(int i) {
  if (i < 0 || i >= NodeCount()) return;
  m_.nodes[i].type = m_.nodes[i].fenced ? kRolePendingFenced : kRolePendingUnfenced;
}
// The role held before MarkPending is not kept, so a pending node becomes secondary; entries with
// other roles are left alone.
void FabricMonitor::ClearPending(int i) {
  if (i < 0 || i >= NodeCount()) return;
  if (m_.nodes[i].type == kRolePendingFenced || m_.nodes[i].type == kRolePendingUnfenced)
    m_.nodes[i].type = kRoleSecondary;
}

}  // namespace meshpanel
