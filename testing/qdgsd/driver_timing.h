// The test driver's timings of broadcast runs and of recoveries, for the
// benchmarks (test code only): the control channel only starts a run and
// reads its figures, every time is taken inside the daemons.
//
// A timed run: "stream NAME RUN FLAG COUNT SIZE" on the group leader
// queues COUNT broadcasts as "bcast" does (driver_groups.h) and marks each
// payload (SIZE at least kMinTimedPayload) after the driver's 16 bytes with
// the mark, the run number and a send time.  The send time is written into
// each datagram of the message as node messaging takes it (the broadcast
// service's send calls are wrapped): the CLOCK_MONOTONIC time of the
// message's first multicast, the same in every resend.  CLOCK_MONOTONIC is
// the one clock that every node of one machine shares, in a network
// namespace or not.
//
// Every node's driver times the deliveries of the newest run it has seen
// in a group: their count, the first and last delivery and the quantiles
// of send-to-delivery time.  "streamstat NAME RUN" answers
//   "ok run= sent= first_sent= delivered= first= last= p50= p90= p99= max=
//    out_of_order= waits= waited="
// (times in nanoseconds; sent, first_sent and the waits on the leader, the
// rest on members; zeros for a run not seen).  A wait is a pause of
// kWaitNs or more between the first sends of two consecutive messages
// (the leader held the next one back): waits counts them, waited is their
// sum.
//
// Recoveries: "recovery NAME reset" forgets the last one; "recovery NAME"
// answers "ok death= recovered= gl=": the time of the first death that the
// topology reported after the reset, the time of this node's first
// WeAreGroupLeader or MetaGroupDeleteDone upcall after it (the new leader's
// MGRecovered runs the delete protocol and ends with WeAreGroupLeader; a
// member's ":Recovered as Peon" comes with MetaGroupDeleteDone), and gl=1
// once WeAreGroupLeader came.
//
// Main thread only, as the driver's commands and upcalls run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace driver_timing {

// Bytes a timed payload needs: the driver's 8 (number, node, flag), 8 kept
// free, the mark, the run number and the send time.
constexpr int kMinTimedPayload = 32;
// The shortest pause between two sends that streamstat counts as a wait.
constexpr long long kWaitNs = 100000000;

// Wraps the broadcast service's send calls; after pbs_init.
void Install();

// The payload of a broadcast the driver is about to hand to MGBcast in
// group name: marked when a timed run of that group is on.
void MarkPayload(const std::string& name, uint8_t* payload, int size);
// A broadcast delivered in group name (its number is the payload's first
// 32 bits).
void Delivered(const std::string& name, const uint8_t* payload, int size);
// An upcall of group name's SGroup (its name as driver_groups logs it).
void Upcall(const std::string& name, const char* what);
// The topology reported nodes dead.
void Death();

std::string Stream(const std::vector<std::string>& a);
std::string StreamStat(const std::vector<std::string>& a);
std::string Recovery(const std::vector<std::string>& a);

}  // namespace driver_timing
