// Recording stand-ins of what the meta-group layer calls: the broadcast
// service, the name server and a supplicant group, plus a fixture that
// gives each test fresh indexes, a trace capture and an empty job queue.
#pragma once

#include <string>
#include <vector>

#include "MGGroup.h"
#include "MGGroupList.h"
#include "MGGroupUser.h"
#include "MGMessages.h"
#include "MGProtocols.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"

// One call the layer made, with the message's kind and type when it had
// one and its payload as 16-bit fields.
struct MGCall {
  std::string what;  // "broadcast", "send", "submit", "recovered", "create", ...
  MGGroup* group = nullptr;
  int node = -1;
  int ackFlag = -1;
  int kind = -1;
  int type = -1;
  std::vector<uint16_t> fields;
};

struct MGRecorder {
  std::vector<MGCall> calls;
  std::vector<std::string> ns;  // "Lookup grp 1", "Update grp", ...
  // What pbs_broadcast gives the message: the group's HWM + 1 (it advances
  // the group's HWM like the service does).
  bool numberBroadcasts = true;
  // pbs_broadcast refuses (a payload over the limit): result 1, no number.
  bool refuseBroadcasts = false;
  int lookupResult = 0;

  std::vector<MGCall> Of(const std::string& what) const;
  int Count(const std::string& what) const { return static_cast<int>(Of(what).size()); }
  void Clear() {
    calls.clear();
    ns.clear();
  }
};
MGRecorder& Recorder();

// A supplicant group that records its seven upcalls as text.
class RecordingSGroup : public MGGroupUser {
 public:
  std::vector<std::string> log;
  bool deleted = false;
  void IncomingMessage(PBContainer* c) override;
  void SelfInsertedCallback(int goodness, int groupLeader) override;
  void SelfDeletedCallback() override;
  void WeAreGroupLeader() override { log.push_back("WeAreGroupLeader"); }
  void MetaGroupInsertDone(NodeNum node) override;
  void MetaGroupDeleteDone(NodeNum node) override;
  void BroadcastSent() override { log.push_back("BroadcastSent"); }
  int Count(const std::string& entry) const;
  std::string Text() const;
};

class MGTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The name server's meta-group with these live members (so a lookup
  // answer naming them is believed).
  MGGroup* NsGroup(std::vector<NodeNum> members);
  // A group of this node as established member or GL: members in order,
  // all committed, broadcast state created.
  MGGroup* Established(const char* name, GroupNum number, std::vector<NodeNum> members);
  static std::vector<NodeNum> Members(MGGroup* g);
  // A received message of this kind and type, with 16-bit fields.
  static PBContainer* Message(MGGroup* g, EMGMessageType kind, EPBMessageType type,
                              std::vector<uint16_t> fields = {});
  // Runs every due job (the clock stays where it is).
  static void RunJobs();
  // Moves the dispatcher clock forward and runs what is due.
  static void Advance(uint32_t seconds);
  bool Traced(const std::string& s) const { return trace_->has(s); }
  std::string TraceText() const { return trace_->text(); }

  FrameTrace* trace_ = nullptr;
  uint32_t now_ = 1000;
};
