// The test driver's meta-group commands: this node inserts itself into a
// meta-group (MGInsertSelf) with a recording stand-in for the supplicant
// layer's SGroup, broadcasts numbered messages through MGBcast, leaves
// (MGDeleteSelf), and reports what it delivered and the group's state.
//
// The recording SGroup writes each upcall to the log as one line
// "Driver SGroup <name>: <upcall>", with these texts:
//   SelfInsertedCallback(<goodness>,<groupLeader>)   SelfDeletedCallback
//   WeAreGroupLeader   MetaGroupInsertDone(<node>)   MetaGroupDeleteDone(<node>)
//   BroadcastSent and IncomingMessage <kind> <number> from <node> flag <f>
// (the last two only while "deliverylog on"; they are always counted).
//
// A broadcast's payload (SIZE bytes, at least 8) begins with its number
// (32 bits), the broadcasting node (16 bits) and the flag asked for (16
// bits), little-endian (driver_timing.h marks the bytes after them for
// timed runs).  Numbers go on from the highest one this node
// sent or delivered in the group, so a new group leader continues the stream. Every member checks
// each delivered broadcast: its number must be the one after the last (else a duplicate when lower,
// a gap when higher); it also counts the broadcasts asked for with flag 3 that came with flag 4.
//
// A supplicant may have one broadcast queued while another goes out, so
// "bcast" only queues COUNT messages here; they are handed to MGBcast one
// at a time whenever the group's one-place queue is free (after each
// BroadcastSent and once a second), while this node is the group's leader.
//
// Every function runs on the main thread and answers "ok ..." or
// "error ...".
#pragma once

#include <string>
#include <vector>

#include "driver_control.h"

namespace driver_groups {

using Args = std::vector<std::string>;

// The word as a number in [min, max]; false (value untouched) otherwise.
bool ToLong(const std::string& word, long min, long max, long* value);

// insert NAME [provider|subscriber|none]
std::string Insert(const Args& a);
// bcast NAME COUNT FLAG [SIZE]: FLAG 2, 3 or 4; SIZE 8 (default) to 16384
// (sizes above the broadcast limit are handed on, for the service to refuse).
std::string Bcast(const Args& a);
// leave NAME
std::string Leave(const Args& a);
// delivered NAME: "ok bcasts= first= next= duplicates= gaps= ackHack=
// messages= sent= queued= broadcastSent= number="
std::string Delivered(const Args& a);
// upcalls NAME: "ok" and "<upcall>=<count>" for the seven upcalls, then
// "insert_us=" the microseconds from the last insert to its
// SelfInsertedCallback (-1 while none came).
std::string Upcalls(const Args& a);
// group NAME: "ok gid= gl= members=<n,n,...> HWM= LWM= recoveryCache=
// outOfOrderCache= stickyCache= ackType=<EPBAckType value> weAreTheGL= groupIsInRecovery=
// inRecovery= protocol= justCreated= queuedBcast= jobs="
std::string Group(const Args& a);
// seqstart NAME V: an idle group's HWM, LWM and member marks set to V (on
// every node of the group, before a stream; test use only).
std::string SeqStart(const Args& a);
// deliverylog on|off
std::string DeliveryLog(const Args& a);
// dumpall: MGGroup::dumpAll into the log.
std::string DumpAll(const Args& a);
// pbsstatus: pbs_status into the log.
std::string PbsStatus(const Args& a);
// nscalls: the name-server double's counts (driver_ns_double.h).
std::string NsCalls(const Args& a);

// The rows both test programs serve: the meta-group commands above, the
// status query (driver_control.h) and the timed runs (driver_timing.h).
std::vector<driver_control::Command> Commands();

// Starts the once-a-second broadcast pump; at start-up.
void Start();

}  // namespace driver_groups
