// The calls of the broadcast service into the layers above it.
//
// The meta-group layer defines the MG operations (every delivered message of
// a meta-group, and on the group leader the results of its broadcasts and
// of its recovery); they are called on the main thread, never while the
// service is inside a multicast call.  The container handed to MGIncoming
// stays the caller's.
//
// The name server learns through two hooks which members of its meta-group
// proved alive (NodeIsVelk) or must be dropped (NodeIsaPotatoe); it installs
// them at its initialisation; until then the service calls nothing there.
#pragma once

#include "Identifiers.h"

class MGGroup;
class MGNodeInfo;
class PBContainer;

void MGIncoming(MGGroup* group, NodeNum source, PBContainer* message);
void MGSent(MGGroup* group);
void MGAcked(MGGroup* group);
void MGNacked(MGGroup* group);
void MGRecovered(MGGroup* group);

struct PBNameServerHooks {
  void (*nodeIsVelk)(MGGroup* group, MGNodeInfo* member) = nullptr;
  void (*nodeIsaPotatoe)(MGGroup* group, MGNodeInfo* member) = nullptr;
};
extern PBNameServerHooks gPbsNameServerHooks;
