// The seams through which the daemon's frame reaches the layers above it
// (name server, groups, providers, client connections).  Each layer installs
// its implementation at start-up; until one is installed the frame calls
// nothing there.  All calls are made on the main thread.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "NodeList.h"
#include "TraceStream.h"
#include "SProviderId.h"

// Kind of a node-membership event handed to the name server.
enum EPMEvent : int32_t {
  kPMNodesJoined = 0,   // Hb_Join (and the first Hb_New_Group)
  kPMNodesDied = 1,     // Hb_Death
  kPMNewNodeGroup = 2,  // Hb_New_Group after the first event
};

// What the frame hands the name server.
class NameServerSeam {
 public:
  virtual ~NameServerSeam() = default;
  // A node-membership event; nodes holds the nodes it names (for the first
  // event and for kind 2 the whole membership).
  virtual int PMEvent(const PMNodeList& nodes, EPMEvent kind) = 0;
  virtual void SetNumberOfConfiguredNodes(int count) = 0;
};
extern NameServerSeam* gNameServerSeam;

// The adapter-membership group that owns a PMAdaptMbr.
class AdaptMbrGroup {
 public:
  virtual ~AdaptMbrGroup() = default;
  // The adapter (node, instance) becomes a member.
  virtual void MetaGroupInsertDone(NodeNum node, int32_t instance) = 0;
  // The initial membership is empty.
  virtual void MetaGroupInsertDone() = 0;
  // Failure handling for count (> 0) providers; the arrays are the caller's.
  virtual void FailedProviders(int count, int reasons[], SProviderId providers[]) = 0;
  // Schedules the group's delayed self-inserted callback with the flag.
  virtual void ScheduleSelfInsertedCallback(int valid) = 0;
  // The group's own printer.
  virtual void WriteGroup(TraceStream& ts) = 0;
};

// One line of the adapter-membership kind table (kinds 0 to 6).
struct AdaptMbrKind {
  const char* groupName;
  const char* networkType;
  const char* adapterType;
};
// The kind table of the group layer; null for a kind it does not know.
extern const AdaptMbrKind* (*gAdaptMbrKindOf)(int kind);

// The state dumps of the upper layers at the top of every log file, and the
// start-up steps they own.  A null member is skipped.
struct UpperLayerStart {
  // Creates the supplicant layer with the host-membership group.
  void (*createSuppControl)() = nullptr;
  // Initialises the name server (which starts the reliable broadcast).
  void (*initNameServer)() = nullptr;
  // Opens the client endpoint; a negative result ends the daemon with its
  // negation.
  int (*prepareForSupplicants)() = nullptr;
};
