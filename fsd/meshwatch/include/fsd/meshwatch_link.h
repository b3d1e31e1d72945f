// The switch-manager side of the switch service: per adapter one link (two
// message-mode pipes, the meshmgr process, one I/O thread, the response /
// ack / connected events), the five request writers with their sequence
// numbers, the synchronous status query, and the supervision that restarts
// a switch manager (or tells the consoles that contact is lost).
//
// Adapters are numbered 1 and 2 (slots 0 and 1).  Pipes:
// "\\.\pipe\ToMeshwatch<slot>" (inbound: meshmgr writes 984-byte messages) and
// "\\.\pipe\FromMeshwatch<slot>" (outbound: 136-byte requests).
//
// Who calls what: start-up makes the links (CreateMeshmgrPipes); the
// command server thread runs the writers, Equery and GetMeshmgrResponse;
// the I/O threads and the ageing thread call RestartMeshmgr; the exit path
// ClosePipes and TerminateMeshmgr.
//
// A link's I/O thread (MeshmgrIOThread), states and transitions:
//   connecting --both pipes connected--> serving        (MeshmgrIOThread)
//   serving --COMMAND, a command waits--> handing over   (signals response)
//   handing over --ack (GetMeshmgrResponse)--> serving
//   handing over --the command stopped waiting--> serving (answer dropped, 27)
//   serving --COMMAND, no command waits--> serving       (dropped, message 27)
//   serving --ABORT or broken pipe--> restart asked      (RestartMeshmgr)
//   restart asked --switch manager still runs--> serving or connecting
//   restart asked --a new link was made--> ended         (the new link's thread serves)
//   restart asked --not restarted--> ended               (message 11)
//   any --its link closed, or the service stops--> ended (ClosePipes, ServiceExit)
//   serving --read fails otherwise--> ended              (message 10)
// No thread is ever terminated: ClosePipes from another thread marks the
// link closed, wakes its thread (a client end of a pipe that still waits
// for its connection; the outbound pipe closed, so meshmgr lets go of the
// inbound one) and waits a bounded time for it to end before closing the
// handles it used.
//
// Invariants:
//   1. One restart per adapter at a time: a caller that meets a restart in
//      progress waits, then finds the new link and returns 1.
//   2. The request counter of an adapter is never reset: 1, 2, ...,
//      0x7FFFFFFF, 1, ...; a failed write has used its number.
//   3. A COMMAND answer is handed only to a command that waits for one.
//   4. Each reader of the registry values uses its own record.
#pragma once
#include <cstdint>

#include "fsd/fsd_protocol.h"
#include "qdwin/kobj.h"

namespace fsd {

// Exit codes of a switch manager that supervision knows.
inline constexpr uint32_t kMeshmgrLostContact = 30022;
inline constexpr uint32_t kMeshmgrRestartNow = 30037;
inline constexpr uint32_t kRestartWindowMs = 100000;

// --- Request writers: the new seq, or a negative ecode. ---
int StartCluster(const char* fabricname, const char* backupname, uint32_t primary, int adapter,
                 const char* topologyname, uint16_t backupadapter, uint16_t primaryport);
int Quiesce(uint32_t stop, int adapter);
int FenceNodes(int adapter, uint32_t count, const uint32_t* nodes);
int UnfenceNodes(int adapter, uint32_t count, const uint32_t* nodes);
int GetClusterStatus(int adapter);

// The next value of a request counter (invariant 2).
uint32_t next_seq(uint32_t counter);

// --- The link ---
// Creates the adapter's link and starts its meshmgr and I/O thread: the
// response event, or null (traced; the caller decides).
qdwin::handle CreateMeshmgrPipes(int adapter);
// Closes the adapter's link (other adapters ignored); the process is left.
void ClosePipes(int adapter);
// 0 a message was copied, 1 none pending, -1 bad adapter or no I/O thread.
int GetMeshmgrResponse(int adapter, MeshmgrResponse* out);
// Synchronous GETCLUSTERSTATUS: 0 with the answer in *out, else -1.
int Equery(int adapter, MeshmgrResponse* out);
// What the command server waits on: the adapter's response event; a wait
// of at most ms (scaled already): WAIT_OBJECT_0, WAIT_TIMEOUT, or
// WAIT_FAILED when the adapter has no link.
uint32_t wait_response(int adapter, long ms);
// A command waits (true) or stopped waiting (false) for an answer of the
// adapter (invariant 3).
void set_waiting(int adapter, bool waiting);
// Whether the adapter's link has an inbound pipe.
bool has_inbound(int adapter);

// --- Supervision ---
// slot 0 or 1; reason 1 (ABORT), 109 (broken pipe), 130 (no heartbeat).
// Nonzero when the switch manager runs (alive, or restarted and linked).
int RestartMeshmgr(int slot, int reason);
// Terminates the adapter's switch manager if it runs; forgets its handle.
void TerminateMeshmgr(int adapter);
// Terminates the node's processes whose module is name (ignoring case):
// 1 when all matching ones ended (or none ran), 0 on a failure.
int KillProcess(int ignored, const char* name);
// Whether the adapter's switch manager runs (exit code 259).
bool meshmgr_running(int slot);
// The heartbeat-seen flag of a slot: set by HEARTBEAT, taken by the watch.
bool take_heartbeat(int slot);
// Whether at least window ms passed from last to now (unsigned, wrapping).
inline bool restart_due(uint32_t now, uint32_t last, uint32_t window) {
  return static_cast<uint32_t>(now - last) >= window;
}
// The lost-contact or exit record of a slot (ABORT, NOCOMMAND), primary
// and primary_name from the status buffer, fabric name and node index
// from the registry.
MeshmgrResponse abort_record(int slot);

}  // namespace fsd
