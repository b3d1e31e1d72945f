// The calls of the meta-group layer into the name server and into the
// broadcast service below it.  The name server (its one NS object) and the
// broadcast service define them; the meta-group layer only calls them, on
// the main thread.  The containers passed stay the caller's.
#pragma once

#include "Identifiers.h"
#include "MGGroup.h"
#include "PBContainer.h"
#include "PBDomain.h"

// The name server's operations, forwarded to the one NS object
// (NS::Lookup, NS::Update, NS::Delete, NS::Sent, NS::Acked, NS::Nacked,
// NS::Recovered).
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
