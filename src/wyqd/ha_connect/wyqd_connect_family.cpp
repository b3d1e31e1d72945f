// wyqd_connect_family.cpp: connection records by vote.
#include "wyqd_connect_family.h"

#include "qdgl_exc.h"
#include "qdgl_utf.h"
#include "wygl_gs_peer.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_trace.h"

namespace {
// The returned std::string copies the converted text, so the temporary that holds the conversion
// may go at the end of the statement.
std::string uuid_text(const qdgl_client_id& id) {
  return static_cast<const char*>(qdgl_uni_to_qdgl_str(id.get_UUID().c_str()));
}
}  // namespace

// Takes only ENDED and PING. ESTABLISHED is refused here although the voter and the worker know
// it, so a request through this routine cannot have a connection recorded.
int wyqd_process_connect(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  int cmd = header.getCommand();
  if (cmd != WYQD_CMD_CONNECTION_ENDED && cmd != WYQD_CMD_PING) {
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  request.consume_request();
  qdgl_gs_peer_request proposal(qdgl_gs_peer::peer());
  proposal << header;
  // The id goes out a second time, after the one inside the header, because voter and worker read
  // it as the command's argument.
  if (cmd == WYQD_CMD_CONNECTION_ENDED) header.getClientID().stream_out(proposal);
  proposal.end_of_request();
  // The group's answer reaches the client through the stream; the 0 returned below does not depend
  // on it.
  request << proposal;
  return 0;
}

int wyqd_process_connect_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  int cmd = header.getCommand();
  switch (cmd) {
    case WYQD_CMD_CONNECTION_ESTABLISHED: {
      int rc = 0;
      // The id is read inside the try, so a malformed one also becomes a result code in the
      // voter's message.
      try {
        qdgl_client_id id(in);
        wyqd_trace("Connection Established Client ID:%d UUID:%s\n", id.get_connection_id(),
                   uuid_text(id).c_str());
        wyqd_ha_server_manager::getSelf().client_connection_established(id);
      } catch (const exc_t& e) {
        rc = static_cast<int>(e.code);
        wyqd_trace("Catch in Voter ERROR exc rc=%d\n", rc);
      } catch (...) {
        rc = static_cast<int>(WYQD_RC_GENERAL_FAILURE);
        wyqd_trace("ERROR catch\n");
      }
      // The step through uint32_t stops sign extension where unsigned long has 64 bits: -1 goes
      // out as 0xFFFFFFFF.
      out << static_cast<unsigned long>(static_cast<uint32_t>(rc));
      if (rc == 0) out << header;
      return rc;
    }
    case WYQD_CMD_CONNECTION_ENDED: {
      // Read before anything is written: an id that cannot be read throws with out still
      // untouched.
      qdgl_client_id id(in);
      out << 0ul << header;
      id.stream_out(out);
      return 0;
    }
    case WYQD_CMD_PING:
      out << 0ul << header;
      return 0;
    default:
      out << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
      return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
}

// Expects in to stand at the arguments, past the header. ESTABLISHED has no work here because the
// voter has already recorded the client.
int wyqd_process_connect_worker(qdgl_input& in, int command) {
  switch (command) {
    case WYQD_CMD_CONNECTION_ESTABLISHED:
    case WYQD_CMD_PING:
      return 0;
    case WYQD_CMD_CONNECTION_ENDED:
      // Failures become the return value, so neither a bad id nor a failing removal throws out of
      // the worker.
      try {
        qdgl_client_id id(in);
        wyqd_trace("Connection Ended for Client ID:%d UUID:%s\n", id.get_connection_id(),
                   uuid_text(id).c_str());
        wyqd_ha_server_manager::getSelf().client_connection_ended(id);
        return 0;
      } catch (const exc_t& e) {
        wyqd_trace("Catch in Worker ERROR exc rc=%d\n", static_cast<int>(e.code));
        return static_cast<int>(e.code);
      } catch (...) {
        wyqd_trace("ERROR catch\n");
        return static_cast<int>(WYQD_RC_GENERAL_FAILURE);
      }
    default:
      return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
}

void wyqd_connect_family_install() {
  // The order in the braces is server routine, voter, worker.
  wyqd_family_table_set(WYQD_FAMILY_CONNECT, {wyqd_process_connect, wyqd_process_connect_voter,
                                              wyqd_process_connect_worker});
}
