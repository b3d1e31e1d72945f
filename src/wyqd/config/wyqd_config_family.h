// wyqd_config_family.h: family 0x07, configuration changes of the cluster's
// objects, voted on and applied on every node.
//
// Road of a request: the server routine (the proposing node) checks it and
// proposes the header and its values; every node's voter applies the
// change to its own MSCS (wyqd_config_voter_api.h) and writes its vote
// message; after approval every node's worker records it in the product
// subtree with its notification (wyqd_config_worker_api.h).
//
//   code       voter reads            vote message after INT rc 0 and the
//                                     header (what the worker reads)
//   0x1070000  name                   name, MSCS id of the new group
//   0x1070001  group, node array      group, node array
//   0x1070002  resource, new group    resource, new group, old group, moved
//   0x1070003  resource, node         resource, node
//   0x1070004  resource, other        resource, other
//   0x1070005  type, display, DLL,    type
//              INT looks, INT is alive
//   0x1070006  group                  group, name
//   0x1070007  group, name, type,     group, id, name
//              INT flags
//   0x1070008  resource               resource, name, group
//   0x1070009  type                   type (2 from MSCS, unknown type: 0)
//   0x107000C  network array          network array
//   0x107000D  group, name            group, name
//   0x107000E  resource, name         resource, name
//   0x107000F  resource, node         resource, node
//   0x1070010  resource, other        resource, other
//   0x1070011  network, name          network, name
//   other      nothing                (INT 0x20650000 alone)
// A non-zero rc is the whole vote message.  0x107000A (the cluster rename)
// is refused by the voter; the worker alone would read name, INT status.
// An argument of the wrong kind throws out of both routines (the n-phase
// handler answers 0x20650001).
//
// Threads: voter and worker on the group callback thread, one notification
// at a time.
#pragma once

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "wyqd_dispatch.h"
#include "wyqd_ha_command.h"

// The server routine: the reply written, the rc returned.
int wyqd_process_config(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
// The family's row of the table.
void wyqd_config_family_install();

// This node's computer id (the group peer's), which the owner-list steps
// are given.
int wyqd_config_local_node();

// The node's result code (also the vote message's first value); the
// family table's voter.
int wyqd_process_config_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
// The subtree step's result; writes nothing.  The family table's worker.
int wyqd_process_config_worker(qdgl_input& in, int command);
