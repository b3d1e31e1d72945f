// wyqd_connect_family.h: family 0x08, which keeps the server managers of all
// daemons in step about client connections with pings.
//
//   code       proposal          voter                        worker
//   0x1080002  header, client id  records it (established)     nothing
//   0x1080003  header, client id  passes the id on             removes it
//   0x1080004  header             nothing                      nothing
// The voter's message: the result (unsigned), then when 0 the header and,
// for ENDED, the client id.  Any other command: WYQD_RC_INVALID_COMMAND.
//
// Threads: the server routine on the client's worker thread (it waits for
// the group); voter and worker on the group callback thread.
#pragma once

#include "wyqd_dispatch.h"

int wyqd_process_connect(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
int wyqd_process_connect_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_process_connect_worker(qdgl_input& in, int command);
// The family's row of the table.
void wyqd_connect_family_install();
