// The meta-group messages: the ten kinds (header byte 14, MGLayer::
// EMGMessageType), the function that makes their containers, the builders
// of the kinds with a body and the checks that receivers run.
//
// Bodies (after the 16-byte header, 16-bit little-endian fields):
//   insert (kInsertBcastP1): oldCount, newCount, the old members in list
//     order, the new nodes ascending, and in the name server's meta-group
//     the new nodes' incarnations;
//   delete (kDeleteBcast, kTakeOverBcastP2): the group leader once the
//     listed nodes are gone, count, the listed nodes ascending;
//   group dump (kGroupDumpMessage): 12 bytes left to the sender, n, then
//     n entries of 24 bytes (group number, sequence, 17-byte name with its
//     NUL, GL byte, HWM).
//
// Builders return the one reference they hold, or null when the container
// cannot be made (also when the body would exceed the transport's payload
// limit, with a TRACE_ERROR line).  Checks return false after their
// message and never read past the payload.  Main thread only.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "MGGroup.h"
#include "PBContainer.h"

using EMGMessageType = MGLayer::EMGMessageType;

// A new container of that payload length, kind in byte 14, type in 13.
PBContainer* MGCreateMessage(int payloadLength, EMGMessageType kind, EPBMessageType pbType);
// Header byte 13 of the container (a dummy byte after the check's report
// for a missing container).
uint8_t& MGPBMsgType(PBContainer* container);
// false (with "PBContainer:Failed basic sanity check") for a missing
// container.
bool sanityCheck(const PBContainer* container);
// Payload length and broadcast type as expected.
bool MGMessageSanity(const PBContainer* container, int expectedLength, EPBMessageType expectedType);

PBContainer* MGCreateInsertRequest();
PBContainer* MGCreateInsertCommit();
PBContainer* MGCreateInsertAbort();
PBContainer* MGCreateDeleteRequest();
PBContainer* MGCreateDeleteDone();
PBContainer* MGCreateIAmNotGL();
// The GL's phase 1: empties the insertion list into the member list.
PBContainer* MGCreateInsertBcastP1(MGGroup* group);
// The GL's delete broadcast: empties the deletion list and carries out the
// GL's part of the deletion.
PBContainer* MGCreateDeleteBcast(MGGroup* group);
PBContainer* MGCreateGroupDumpMessage();

// The length of an insert body for these counts in this group number.
int MGInsertBodyLength(int oldCount, int newCount, GroupNum groupNumber);
bool MGInsertBcastP1Sanity(const PBContainer* container);
// This daemon's incarnation among the new nodes of an insert of the name
// server's meta-group; Nil when it is not listed.
void MGInsertBcastP1Incarnation(NodeIncarnation& out, const PBContainer* container);
bool MGDeleteBcastSanity(const PBContainer* container);
bool MGGroupDumpSanity(const PBContainer* container);

// 16-bit body fields.
uint16_t MGGetField(const PBContainer* container, int offset);
void MGSetField(PBContainer* container, int offset, uint16_t value);

TraceStream& operator<<(TraceStream& ts, MGLayer::EMGMessageType kind);
