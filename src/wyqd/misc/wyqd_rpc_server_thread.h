// wyqd_rpc_server_thread.h: the cluster service's endpoint and its threads.
//
// wyqd_ha_rpc_server_start starts the RPC server thread (1 MB stack): it
// listens on the service local_comm on host (null: the node's own
// address; never every address), posts wyqd_rpc_sema, then accepts as long
// as rpc_server_stop is clear (tested after each accept), and gives each
// connection admitted to its handshake (wyqd_ha_rpc_server::
// admit_handshake: within handshake_limit in all and per address; the rest
// are closed at once) a worker thread (1 MB stack).  The accept loop only accepts;
// the worker runs the handshake (a failed one ends that connection alone),
// then its requests: a replay is answered from the record, a group request
// of families 1 to 9 is entered as in progress (a re-send arriving
// meanwhile waits for its reply), requests without the group bit run under
// qdgl_gs_lock::lock(), and the reply as sent is recorded for the replay.
//
// An accept failure (EMFILE among them) posts rpc_end_sema, sets
// rpc_server_stop and calls wyqd_shutdown(65); an exc_t with code
// 0x20000004 while serving calls wyqd_shutdown(0x80000061).
#pragma once

void wyqd_ha_rpc_server_start(const char* host_name);
