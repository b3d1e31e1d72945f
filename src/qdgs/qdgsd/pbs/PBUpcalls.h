// The calls of the broadcast service into the layers above it.
//
// The meta-group layer registers its entry points (every delivered message
// of a meta-group, and on the group leader the results of its broadcasts and
// of its recovery) with pbs_register_upcalls before the service starts
// (MGRegisterUpcalls, run by the daemon's installation of its layers); the
// service reaches them only through the PBUpcall calls below, so its library
// links below the meta-group layer's.  They are called on the main thread,
// never while the service is inside a multicast call.  The container handed
// to PBUpcall::Incoming stays the caller's.
//
// A table used before registration is a start-up fault, never a null call:
// pbs_init ends the daemon (GsdExit with kPbsExitNoMessaging) with the line
// "pbs_init: the meta-group layer has registered no upcalls", and a PBUpcall
// call made without a table (a program that never starts the service)
// writes "broadcast service: <call> before the meta-group layer registered
// its upcalls" to the trace and to standard error and aborts.
//
// The name server learns through two hooks which members of its meta-group
// proved alive (NodeIsVelk) or must be dropped (NodeIsaPotatoe); it installs
// them at its initialisation; until then the service calls nothing there.
#pragma once

#include "Identifiers.h"

class MGGroup;
class MGNodeInfo;
class PBContainer;

// The meta-group layer's entry points (MGIncoming, MGSent, MGAcked,
// MGNacked, MGRecovered).
struct PBMetaGroupUpcalls {
  void (*incoming)(MGGroup* group, NodeNum source, PBContainer* message) = nullptr;
  void (*sent)(MGGroup* group) = nullptr;
  void (*acked)(MGGroup* group) = nullptr;
  void (*nacked)(MGGroup* group) = nullptr;
  void (*recovered)(MGGroup* group) = nullptr;
};
// Installs the table (every entry set, or the call aborts naming the first
// empty one); a later registration replaces it.  Main thread, before
// pbs_init.
void pbs_register_upcalls(const PBMetaGroupUpcalls& upcalls);
// Whether a table is installed.
bool pbs_upcalls_registered();
// Back to no table (tests).
void pbs_clear_upcalls();

namespace PBUpcall {
void Incoming(MGGroup* group, NodeNum source, PBContainer* message);
void Sent(MGGroup* group);
void Acked(MGGroup* group);
void Nacked(MGGroup* group);
void Recovered(MGGroup* group);
}  // namespace PBUpcall

struct PBNameServerHooks {
  void (*nodeIsVelk)(MGGroup* group, MGNodeInfo* member) = nullptr;
  void (*nodeIsaPotatoe)(MGGroup* group, MGNodeInfo* member) = nullptr;
};
extern PBNameServerHooks gPbsNameServerHooks;
