// wyqd_dispatch.cpp: the family table and the three dispatchers.
#include "wyqd_dispatch.h"

#include "wyqd_internal_state.h"
#include "wyqd_quorum.h"
#include "wyqd_trace.h"

// Null until the join's routine is hooked in. wyqd_process_internal tests it at each call, so an
// early join request gets the ordinary refusal instead of a call through null.
int (*wyqd_internal_sync_config_routine)(wyqd_ha_rpc_server_request& request) = nullptr;

namespace {
// One row for each value of the family byte, its routines null at first. Nothing locks the table,
// so rows must be set before other threads dispatch.
wyqd_family_routines g_table[256];
}  // namespace

// The mask keeps the index inside the 256 rows: family 0x10F would replace row 0x0F.
void wyqd_family_table_set(int family, const wyqd_family_routines& routines) {
  g_table[family & 0xFF] = routines;
}

const wyqd_family_routines& wyqd_family_table_get(int family) { return g_table[family & 0xFF]; }

int wyqd_process_internal(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  switch (header.getCommand()) {
    case WY_INTERNALSTOPRPC:
      request.consume_request();
      return 0;
    case WY_INTERNALSYNCCONFIG:
      if (wyqd_internal_sync_config_routine) return wyqd_internal_sync_config_routine(request);
      break;
    default:
      break;
  }
  // An unknown command and an unhooked join both end here. Unread arguments are dropped before the
  // code is written as the answer.
  request.consume_request();
  request << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
  return static_cast<int>(WYQD_RC_INVALID_COMMAND);
}

int wyqd_server_dispatch(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  int cmd = header.getCommand();
  int family = header.getFamily();
  wyqd_trace(" cmd = %x seq = %d", cmd, header.getSequenceNo());
  int rc;
  // Family 0 passes before the daemon is ready because the join stream itself arrives as a family
  // 0 command, and a joiner becomes ready only after taking it.
  if (!wyqd_internal_state::wyqd_state().wyqd_server_ready && family != 0) {
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_SERVER_NOT_READY);
    wyqd_trace("(WYQD server not ready) command : %x(%d)", cmd, cmd);
    return static_cast<int>(WYQD_RC_SERVER_NOT_READY);
  }
  if (wyqd_quorum_applies(cmd) && !wyqd_quorum_held()) {
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_NO_QUORUM);
    wyqd_trace("(no quorum) command : %x(%d)", cmd, cmd);
    return static_cast<int>(WYQD_RC_NO_QUORUM);
  }
  if (family == 0) {
    rc = wyqd_process_internal(request, header);
  } else if (g_table[family].server) {
    rc = g_table[family].server(request, header);
  } else {
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    wyqd_trace("invalid command : %x(%d)", cmd, cmd);
    rc = static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  wyqd_trace("command : %x(%d) return code rc = %x(%d)", cmd, cmd, rc, rc);
  return rc;
}

int wyqd_voter_dispatch(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  int family = header.getFamily();
  wyqd_trace("Command = 0x%X", header.getCommand());
  int rc;
  // Family 0 has no voter phase, so it is refused even if row 0 were filled.
  if (family != 0 && g_table[family].voter) {
    rc = g_table[family].voter(in, out, header);
  } else {
    out << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    wyqd_trace("invalid command : %x", header.getCommand());
    rc = static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  wyqd_trace("Voter routine completed with rc = %x(%d)", rc, rc);
  return rc;
}

int wyqd_worker_dispatch(qdgl_input& in, int command) {
  int family = wyqd_family_of(command);
  wyqd_trace("cmd = %x(%d)", command, command);
  int rc;
  // The worker phase has no output to write to: the code returned is the whole result, and the
  // caller decides what a failure means.
  if (family != 0 && g_table[family].worker) {
    rc = g_table[family].worker(in, command);
  } else {
    wyqd_trace("invalid command : %x(%d)", command, command);
    rc = static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  wyqd_trace("Worker routine completed with rc = %x(%d)", rc, rc);
  return rc;
}
