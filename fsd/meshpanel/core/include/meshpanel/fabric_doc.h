// CFabricDoc: the console's one document.  It owns every FabricObject and
// the nodes of no known fabric, turns each discovery answer into the right
// fabric, dispatches command answers and events, ages silent nodes out,
// writes every message to the trace and the message log, and reports
// result codes in message boxes.  Views follow it through DocumentObserver.
//
// Road of a hello response: kMsgHelloQueued -> OnHelloResponse (DequeueHello)
// -> removed from its old fabric -> unassigned, or AddHelloResponse of the
// fabric of its name (created on first sight) -> hints 3/5/7 -> monitoring
// starts when the selected fabric is in state 6.
//
// Threads: the main thread; the lock is recursive (a 60 s wait bound).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"
#include "meshpanel/fabric_object.h"
#include "meshpanel/main_window.h"

namespace meshpanel {

// One entry of the message log.
struct CMessage {
  std::string fabric;
  std::string text;  // "%y/%m/%d %H:%M:%S - " and the message
  int type = 0;      // 0 sent, 1 complete, 2 event
  int seq = -1;
};

// View update hints.
enum : int {
  kHintSelection = 2,
  kHintFabricCreated = 3,
  kHintFabricDeleting = 4,
  kHintFabricChanged = 5,
  kHintMessage = 6,
  kHintUnassigned = 7,
};

// A view of the document: hint with an ItemDescriptor (2, 3, 4, 5, 7) or a
// CMessage (6); the pointers live only during the call.
class DocumentObserver {
 public:
  virtual ~DocumentObserver() = default;
  virtual void OnUpdate(int hint, const ItemDescriptor* item, const CMessage* message) = 0;
};

class CFabricDoc {
 public:
  // window: the main-window seam (EndBusy, WakeDiscovery, boxes); client:
  // where commands go (AgentClient() in the product).
  CFabricDoc(MainWindow* window, FabricClient* client);
  ~CFabricDoc();

  void AddObserver(DocumentObserver* o);
  void RemoveObserver(DocumentObserver* o);

  MainWindow* window() const { return window_; }
  FabricClient* client() const { return client_; }

  bool Lock(const char* file, int line);
  void UnLock(const char* file, int line);

  // The message function.
  void Message(uint32_t id, const char* source, int kind, const std::string& text, int64_t number,
               const std::string& fabric, int type, int seq);

  // Entry points of the main window.
  // One queued response (DequeueHello): 1 taken, 0 an invalid one (a
  // completion code other than 0), -1 none queued.
  int OnHelloResponse();
  int OnHelloPacket(const unsigned char packet[fsd::kHelloResponseSize]);
  int CleanUpHelloResponse();
  int OnCommandComplete(const unsigned char response[fsd::kFsdResponseSize]);
  int OnEvent(const unsigned char record[fsd::kFabricEventRecordSize]);

  FabricObject* CreateFabric(const HelloResponse& h);
  void DelFabric(FabricObject* f);
  void UpdateFabric(FabricObject* f);  // hint 5, or deleted when it has no hello response
  FabricObject* FindFabric(const std::string& display_name) const;
  FabricObject* FindFabricBySeq(int seq) const;

  void SetSelection(const ItemDescriptor& d);
  const ItemDescriptor& Selection() const { return selection_; }
  bool RefreshSelection();
  void EndMonitoringAll();

  int Start(FabricObject* f);
  int Stop(FabricObject* f, int mode);
  int Fence(FabricObject* f, const uint32_t* nodes, int count);
  int UnFence(FabricObject* f, const uint32_t* nodes, int count);
  int AssignFabricName(const std::string& node, const std::string& new_name);

  // The topologies offered for a configuration (ListTopologies); a file
  // whose signature differs from its name is left out and logged as an
  // event (61381).
  std::vector<TopologyEntry> Topologies();

  // Shows the box of a result code (0 and 17: none).
  void ReportResult(int code, const std::string& fabric = {}, const std::string& primary = {});
  // The text of a result code's box ("" for 0 and 17).
  static std::string ResultText(int code, const std::string& fabric, const std::string& primary);

  const std::vector<std::unique_ptr<FabricObject>>& fabrics() const { return fabrics_; }
  HelloResponseArray& unassigned() { return unassigned_; }
  bool trace_dumps = false;  // the TRACE setting

 private:
  void Hint(int hint, const ItemDescriptor* item, const CMessage* message);
  void HintFabric(int hint, FabricObject* f);
  void HintUnassigned();
  void DumpHello(const HelloResponse& h);
  bool Alive(FabricObject* f) const;

  MainWindow* window_;
  FabricClient* client_;
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<FabricObject>> fabrics_;
  ItemDescriptor selection_;
  HelloResponseArray unassigned_;
  std::vector<DocumentObserver*> observers_;
};

}  // namespace meshpanel
