// wyqd_dispatch.h: routing a request to its family, by phase.
//
// Families (the command's third byte) and their routines:
//   0x00 internal  server wyqd_process_internal (WY_INTERNALSTOPRPC: no
//                  effect, empty reply; WY_INTERNALSYNCCONFIG: the join)
//   0x01 query     server, voter, worker (closes voted)      query/
//   0x02 registry  server, voter, worker (writes voted)      registry/
//   0x03 control   server, voter, worker (owner performs)   control/
//   0x04 state     server                                    state/
//   0x05 notify    server, voter, worker (the ports)         notify/
//   0x06 action    server (events to the local agent)        action/
//   0x07 config    server, voter, worker (MSCS, then subtree) config/
//   0x08 connect   server, voter, worker (the connection records)
//   0x09 comm      server, voter, worker (state batches)     state/
// Every other family is "invalid command" (WYQD_RC_INVALID_COMMAND) until
// its own routines add their row (wyqd_family_table_set, also the tests'
// seam: the test family at byte 0x0F).
//
// wyqd_server_dispatch: before the daemon is ready every family but 0 is
// answered WYQD_RC_SERVER_NOT_READY alone (the request dropped).
//
// Threads: the table is set before the RPC server starts; dispatch runs
// on the client worker threads (server phase) and the group callback thread
// (voter and worker phases).
#pragma once

#include "qdgl_input.h"
#include "qdgl_rpc.h"
#include "wyqd_ha_command.h"
#include "wyqd_ha_rpc_server.h"

struct wyqd_family_routines {
  int (*server)(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) = nullptr;
  int (*voter)(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) = nullptr;
  int (*worker)(qdgl_input& in, int command) = nullptr;
};

// Replaces a family's row (null routines: the family is unlisted).
void wyqd_family_table_set(int family, const wyqd_family_routines& routines);
const wyqd_family_routines& wyqd_family_table_get(int family);

int wyqd_server_dispatch(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
int wyqd_voter_dispatch(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_worker_dispatch(qdgl_input& in, int command);

int wyqd_process_internal(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
// The join's server routine, a hook the service (above this layer) sets
// before the RPC server starts; unset, WY_INTERNALSYNCCONFIG is an invalid
// command.
extern int (*wyqd_internal_sync_config_routine)(wyqd_ha_rpc_server_request& request);
