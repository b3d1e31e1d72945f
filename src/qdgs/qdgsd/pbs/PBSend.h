// Point-to-point sends of the broadcast service: a message to a node
// (pbs_send), a submission to the meta-group's group leader for broadcast
// (pbs_submit, pbs_sticky_submit), a NACK of a received message
// (pbs_NACK_this) and a retransmission, recovery or ping request
// (pbs_send_ARQ).
//
// Each send stamps the header from the group's broadcast state and hands the
// wire image to node messaging with a tracking record that holds a reference
// to the container until the library reports the send finished.  The caller
// keeps its own reference and releases it when it no longer needs the
// message.
//
// Every operation returns 0.  A payload over kPBMaxPayloadLength is refused
// with a TRACE_ERROR line: nothing is sent, kept or armed.  A send that the
// library refuses at once is traced and keeps no record (no result will ever
// come for it).  Main thread only.
#pragma once

#include "Identifiers.h"
#include "PBContainer.h"

class MGGroup;

int pbs_send(MGGroup* group, NodeNum destination, PBContainer* message);
// The acknowledgement of a received broadcast: lazily, latency ms from now
// at the latest (nothing on the group leader).
int pbs_send(MGGroup* group, PBContainer* message, int latency);
// At most one submission outstanding per group: a second one is dropped.
int pbs_submit(MGGroup* group, PBContainer* message);
// resend 0 also keeps the message in the group's sticky cache, so that it is
// submitted again after every change of group leader.
int pbs_sticky_submit(MGGroup* group, PBContainer* message, int resend);
int pbs_cancel_sticky_submit(MGGroup* group, PBContainer* message);
int pbs_NACK_this(NodeNum node, PBContainer* refused, EPBNackReason reason);
int pbs_send_ARQ(MGGroup* group, NodeNum node, EPBMessageType type);

// Step shared by the fire-and-forget sends: a PBPendingMessage and
// PrmSendTo with it; "Sent node <n> <container>" (or the NACK form) or the
// failure line.  A refused send's record goes at once.  The result.
int pbs_send_pending(NodeNum node, PBContainer* message, unsigned long options,
                     const char* sentText);
