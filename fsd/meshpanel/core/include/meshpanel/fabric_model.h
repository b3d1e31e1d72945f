// The console's fabric model records: the node adapters that answered
// discovery (HelloResponse), the latest status of a fabric (FabricMonitor),
// and the descriptors by which views name one element of the model.
//
// Display names ("%s [%d]": computer name and adapter number) identify a
// node adapter everywhere and compare without regard to case.  Protocol
// texts are code page 1252; every accessor here gives UTF-8.
//
// Threads: the console's main thread (the document's lock held).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"

namespace meshpanel {

inline constexpr uint32_t kNone = 0xdeadbeef;  // "no switch node" and the like

// Fabric states (2 and 4 are not used).
enum FabricState : int {
  kUndetermined = 1,
  kNotConfigured = 3,
  kNotActive = 5,
  kActiveNotMonitored = 6,
  kPending = 7,
  kActiveMonitored = 8,
};
// The log name of a state ("" for an unknown value).
const char* StateName(int state);

// Node roles in a status.
enum : uint32_t {
  kRolePrimary = 1,
  kRoleBackup = 2,
  kRoleSecondary = 3,
  kRolePendingFenced = 0x1000,
  kRolePendingUnfenced = 0x1001,
};

// Message types of the message log (3: the trace only).
enum : int { kMsgSent = 0, kMsgComplete = 1, kMsgEventType = 2, kMsgTraceOnly = 3 };

bool SameName(const std::string& a, const std::string& b);  // without regard to case
std::string DisplayName(const std::string& computer, uint32_t adapter);  // "" for ""

class HelloResponse {
 public:
  explicit HelloResponse(const unsigned char packet[fsd::kHelloResponseSize]);
  const unsigned char* packet() const { return raw_; }
  const fsd::HelloResponse& fields() const { return h_; }
  // Replaces the packet (the age stays).
  void SetPacket(const unsigned char packet[fsd::kHelloResponseSize]);
  // Overwrites the fabric field (at most 19 bytes of code page 1252).
  void SetFabricField(const std::string& name);

  std::string DisplayName() const;
  std::string ComputerName() const;
  std::string FabricName() const;
  std::string PrimaryName() const;  // the packet's primary field
  bool IsPrimary() const { return h_.flags & fsd::kHelloPrimary; }
  bool IsConfigured() const { return h_.flags & fsd::kHelloHasSfd; }
  bool IsReachablePrimary() const { return IsPrimary() && h_.fence == 0 && h_.timed == 0; }
  std::string TopologyFileName() const;  // sfd.topologyname + ".TOP"

  int age = 0;

 private:
  unsigned char raw_[fsd::kHelloResponseSize];
  fsd::HelloResponse h_;
};

// Owned hello responses, with the document's pending-command slot.
struct HelloResponseArray {
  std::vector<std::unique_ptr<HelloResponse>> items;
  int pendingSeq = -1;
  int pendingCmd = 0;
  std::string pendingNode;

  HelloResponse* Find(const std::string& display_name) const;
  bool Remove(const std::string& display_name);  // the first of that name
};

class FabricMonitor {
 public:
  void Store(const fsd::MeshmgrResponse& m);
  bool valid() const { return valid_; }
  const fsd::MeshmgrResponse& response() const { return m_; }

  // At most 14 nodes: the entries the console uses.
  int NodeCount() const;
  int32_t Role(int i) const;     // -1 for a bad index
  uint32_t Number(int i) const;  // kNone for a bad index
  uint32_t Fenced(int i) const;  // 0 for a bad index
  std::string NodeName(int i) const;  // display name; "" for a bad index
  std::string PrimaryName() const;
  std::string BackupName() const;
  uint32_t PrimaryNumber() const;
  std::string FabricName() const;
  void Rename(const std::string& name);
  bool FindNode(const std::string& display_name, fsd::NodeEntry* out) const;
  bool LinkStates(unsigned char* buffer, size_t size) const;  // the last 48 bytes
  void MarkPending(int i);
  void ClearPending(int i);

 private:
  fsd::MeshmgrResponse m_;
  bool valid_ = false;
};

class FabricObject;
struct DrawerTopology;
struct BoardTopology;

// Names one element of the model for the views.
struct ItemDescriptor {
  enum : int {
    kRoot = 1,
    kFabricsFolder = 2,
    kFabric = 3,
    kDrawer = 4,
    kBoard = 5,
    kNode = 6,
    kUnassignedFolder = 7,
    kUnassignedNode = 8,
  };
  int type = kRoot;
  void* object = nullptr;
  uintptr_t second = 0;

  void SetRoot() { *this = {}; }
  void SetFabricsFolder() { *this = {kFabricsFolder, nullptr, 0}; }
  void SetFabric(FabricObject* f) { *this = {kFabric, f, 0}; }
  void SetDrawer(FabricObject* f, DrawerTopology* d) { *this = {kDrawer, f, reinterpret_cast<uintptr_t>(d)}; }
  void SetBoard(FabricObject* f, BoardTopology* b) { *this = {kBoard, f, reinterpret_cast<uintptr_t>(b)}; }
  void SetNode(FabricObject* f, uint32_t number) { *this = {kNode, f, number}; }
  void SetUnassignedFolder(HelloResponseArray* l) { *this = {kUnassignedFolder, l, 0}; }
  void SetUnassignedNode(HelloResponseArray* l, HelloResponse* h) {
    *this = {kUnassignedNode, l, reinterpret_cast<uintptr_t>(h)};
  }
  FabricObject* Fabric() const {
    return type >= kFabric && type <= kNode ? static_cast<FabricObject*>(object) : nullptr;
  }
  DrawerTopology* Drawer() const {
    return type == kDrawer ? reinterpret_cast<DrawerTopology*>(second) : nullptr;
  }
  BoardTopology* Board() const {
    return type == kBoard ? reinterpret_cast<BoardTopology*>(second) : nullptr;
  }
  uint32_t NodeNumber() const { return type == kNode ? static_cast<uint32_t>(second) : kNone; }
  HelloResponseArray* Unassigned() const {
    return type == kUnassignedFolder || type == kUnassignedNode ? static_cast<HelloResponseArray*>(object)
                                                                 : nullptr;
  }
  HelloResponse* Hello() const {
    return type == kUnassignedNode ? reinterpret_cast<HelloResponse*>(second) : nullptr;
  }
  bool operator==(const ItemDescriptor& o) const {
    return type == o.type && object == o.object && second == o.second;
  }
};

}  // namespace meshpanel
