// The calls of the meta-group layer into the name server above it and into
// the broadcast service below it; the meta-group layer only calls them, on
// the main thread.  The containers passed stay the caller's.
//
// The name server is above this layer: it registers its operations
// (MGRegisterNameServer, run by its installation) and MGNameServer's calls
// and NsIncoming forward through that table, so the meta-group library links
// below the name server's.  A call before registration is a start-up fault,
// never a null call: it writes "meta-group layer: <call> before the name
// server registered its calls" to the trace and to standard error and
// aborts.  The broadcast service is below: its calls are direct.
#pragma once

#include "Identifiers.h"
#include "MGGroup.h"
#include "PBContainer.h"
#include "PBDomain.h"

// The name server's operations (in the product the one NS object's
// NS::Lookup, NS::Update, NS::Delete, NS::Sent, NS::Acked, NS::Nacked,
// NS::Recovered, and NsIncoming), every entry set.
struct MGNameServerTable {
  int (*lookup)(MGGroup* group, ELookup lookup) = nullptr;
  int (*update)(MGGroup* group) = nullptr;
  int (*remove)(MGGroup* group) = nullptr;
  void (*sent)() = nullptr;
  void (*acked)() = nullptr;
  void (*nacked)() = nullptr;
  void (*recovered)() = nullptr;
  void (*incoming)(NodeNum source, PBContainer* message) = nullptr;
};
// Installs the table (an empty entry aborts, naming it); a later
// registration replaces it.  Main thread, before the first meta-group.
void MGRegisterNameServer(const MGNameServerTable& table);
// Whether a table is installed.
bool MGNameServerRegistered();
// Back to no table (tests).
void MGClearNameServer();

// The forwards through the registered table.
namespace MGNameServer {
// Asks for the group's token and leader; 0 asked or answered, 1 no name
// server.  The answer comes later as MGLookupCallback.
int Lookup(MGGroup* group, ELookup lookup);
// Reports the group (name, token, HWM) with this node as its leader.
int Update(MGGroup* group);
// Reports that this node left the group.
int Delete(MGGroup* group);
// The broadcast callbacks of the name server's own meta-group.
void Sent();
void Acked();
void Nacked();
void Recovered();
}  // namespace MGNameServer

// Every delivered message of the name server's meta-group (group 0).
void NsIncoming(NodeNum source, PBContainer* message);

// The broadcast service (each returns 0; pbs_broadcast returns 1 when it
// refuses a payload over the limit, numbering nothing).
int pbs_broadcast(MGGroup* group, PBContainer* message, int ackflag, SequenceNum& seqNum);
int pbs_send(MGGroup* group, NodeNum destination, PBContainer* message);
int pbs_submit(MGGroup* group, PBContainer* message);
int pbs_recovered(MGGroup* group);
// Sends the group's pending acknowledgement to its leader now, if it has
// one (before a reset that would drop it).
int pbs_send_pending_ack(MGGroup* group);

// Cancels every unfinished point-to-point send to a node
// (PBPendingMessage::PurgeNode); null until the broadcast service installs
// it.
extern void (*gPbsPurgeNode)(NodeNum node);
