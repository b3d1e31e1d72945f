// FabricObject: the console's belief about one switch fabric -- its state
// machine, its hello responses, its topology, the one command it awaits
// and what it does with answers and events.
//
// States: 1 undetermined, 3 not configured, 5 not active, 6 active not
// monitored, 7 pending, 8 active monitored.  MakeTransition(t) is the only
// way the state changes; a combination marked "-" keeps the state and is
// traced all the same, "=" keeps it.
//
//   t   fired by (function)                       1   3   5   6   7   8
//   1   no configured node left (AddHello, Age)   3   -   3   3   -   -
//   2   a configured hello arrives (AddHello)     -   5   -   -   -   -
//   3   status query sent (SendGetFabricStatus)   7   7   7   7   -   7
//   4   query 10 answer, primary 1 (StatusAnswer) -   -   -   -   6   -
//   5   query 10/11 answer, not 1 (StatusAnswer)  =   -   -   -   5   -
//   6   query failed or unsent (Recover, Send..)  =   =   =   5   5   5
//   7   administrator configured (Configure)      =   5   =   =   -   -
//   8   start sent (Start)                        7   -   7   -   -   7
//   9   start answered (OnGetFabricStatusResp.)   -   -   -   -   8   -
//  10   failed start from 5 (RecoverCommand)      -   -   -   -   5   -
//  11   monitor sent (StartMonitor)               -   -   -   7   -   -
//  12   monitor answer, primary != 0 (OnGet...)   -   -   -   -   8   -
//  13   monitor answer, primary 0, or recovery    -   -   -   -   5   -
//  14   stop sent (Stop)                          -   -   -   -   -   7
//  15   stop answered; primary gone in 6; ev. 10  5   -   =   5   5   5
//  16   failed stop (RecoverCommand)              -   -   -   -   1   -
//  17   quiesce sent (Stop)                       -   -   -   -   -   7
//  18   quiesce answered (OnStopResponse)         -   -   -   -   5   -
//  19   failed quiesce (RecoverCommand)           -   -   -   -   1   -
//  20   failed restart from 8 (RecoverCommand)    -   -   -   -   8   -
//  21   primary lost (OnEvent)                    5   =   =   5   5   5
//  22   failed start from 1 (RecoverCommand)      -   -   -   -   1   -
//  23   query 11 answer, primary 1 (StatusAnswer) -   -   -   -   8   -
//
// Pending command kinds: 1 Fence, 2 UnFence, 3 Stop, 4 Quiesce, 5/6/7
// StartFabric from state 5/8/1, 8 Monitor (or GetFabricStatus in its
// place), 9 ConfigureFabricName (the document's), 10 status query after a
// new primary or a failure, 11 refresh of a monitored fabric.
//
// Result codes: 0 nothing, 1 primary unreachable, 2 start failed, 3 stop
// failed, 4 fence failed, 5 unfence failed, 15 unknown event, 16 contact
// with a known primary lost.
//
// Threads: the main thread, under the document's lock.
#pragma once

#include <cstdint>
#include <string>

#include "fsd/fsd_protocol.h"
#include "meshpanel/fabric_model.h"
#include "meshpanel/fabric_topology.h"

namespace meshpanel {

class CFabricDoc;

// The client operations a fabric sends through: each returns the request's
// sequence number (above 0) or 0 and less when nothing was sent.  The
// product's forwards to AgentAPI; tests record.
class FabricClient {
 public:
  virtual ~FabricClient() = default;
  virtual int StartFabric(uint16_t port, uint32_t address, int primary, int adapter, const fsd::Sfd* sfd,
                          const char* backup_name, int backup_adapter, int primary_port) = 0;
  virtual int Monitor(int start, uint16_t port, uint32_t address, int adapter) = 0;
  virtual int GetFabricStatus(uint16_t port, uint32_t address, int adapter) = 0;
  virtual int ConfigureFabricName(uint16_t port, uint32_t address, const char* name, int adapter) = 0;
  virtual int StopFabric(uint16_t port, uint32_t address, int adapter) = 0;
  virtual int QuiesceFabric(uint16_t port, uint32_t address, int adapter) = 0;
  virtual int Fence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count) = 0;
  virtual int UnFence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count) = 0;
};
// The client that goes through AgentAPI.
FabricClient* AgentClient();

// The state after transition t from state s, and whether the pair is expected.
int TransitionTarget(int t, int s, bool* expected = nullptr);

class FabricObject {
 public:
  FabricObject(CFabricDoc* doc, const std::string& name);

  std::string name;
  int state = kNotConfigured;
  int statusSeen = 0;
  std::string startFabricName;
  std::string startPrimary;
  std::string startBackup;
  uint32_t startSwitchNode = kNone;
  int pendingSeq = -1;
  int pendingCmd = 0;
  FabricMonitor status;
  CFabricDoc* doc;
  HelloResponseArray helloResponses;
  int topologyChanged = 0;
  FabricTopology topology;

  void MakeTransition(int t);
  std::string DisplayName() const;  // the status's fabric name in state 8, else name

  // Hello responses.
  void AddHelloResponse(const unsigned char packet[fsd::kHelloResponseSize]);
  int RemoveHelloResponse(const std::string& display_name);
  HelloResponse* FindHelloResponse(const std::string& display_name) const;
  HelloResponse* PrimaryHello() const;
  HelloResponse* ConfigurationHello() const;
  bool NoConfiguredNode() const;
  int AgeHelloResponses();
  bool BelongsTo(const HelloResponse& h) const;
  int StatusNodeByName(const std::string& display_name) const;
  int StatusNodeByNumber(uint32_t number) const;
  bool Configure(const std::string& file, const std::vector<std::string>& boards,
                 const std::vector<int>& numbers, int keep_state);
  bool ConfigureWithHelloReponse(HelloResponse* h);

  // Commands.
  int SetPendingCmd(int seq, int kind);
  void ClearPending();
  void StartMonitor();
  int Start();
  int Stop(int mode);
  int FenceNode(const uint32_t* nodes, int count);
  int UnFenceNode(const uint32_t* nodes, int count);
  int SendGetFabricStatus(HelloResponse* hello, int kind);
  int Refresh();
  void EndMonitoring();
  void ClearStartParameters();

  // Answers and events.
  int OnCommandComplete(const fsd::FsdResponse& r);
  bool ValidResponseId(const fsd::FsdResponse& r);
  int RecoverCommand(const fsd::FsdResponse& r);
  int OnStopResponse(const fsd::FsdResponse& r);
  int OnStatusQueryResponse(const fsd::FsdResponse& r, int query);
  int OnGetFabricStatusResponse(const fsd::FsdResponse& r);
  void RenameFabric(const std::string& new_name);
  int OnEvent(const fsd::MeshmgrResponse& record);

 private:
  HelloResponse* StatusPrimaryHello() const;  // by the status's primary name
  void Log(uint32_t id, const char* source, int kind, const std::string& text, int64_t number, int type,
           int seq);
  int LostPrimary();
  int SendFence(bool fence, const uint32_t* nodes, int count);

  int answer_kind_ = -1;  // the pending kind of the answer being handled
};

// The command name of a pending kind ("" for none).
std::string PendingName(int kind);

}  // namespace meshpanel
