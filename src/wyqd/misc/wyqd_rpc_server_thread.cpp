// wyqd_rpc_server_thread.cpp: accept loop and client worker threads.
#include "wyqd_rpc_server_thread.h"

#include <string>

#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdwin/winsock.h"
#include "wygl_gs_peer.h"
#include "wyqd_dispatch.h"
#include "wyqd_gs_service.h"
#include "wyqd_ha_rpc_server.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_shutdown.h"
#include "wyqd_trace.h"

namespace {

// Listens on the service endpoint and serves each admitted connection on a thread of its own.
// server_thread creates the factory, posts wyqd_rpc_sema and loops over accepts; worker_thread
// does the handshake and calls serve_one until an exception ends the connection. serve_one checks
// a request, enters group commands with the server manager, dispatches, and records the reply. The
// stop flag and the semaphores in wyqd_internal_state tie these threads to wyqd_shutdown.
constexpr unsigned kStack = 1024u * 1024u;
constexpr long kResendWaitMs = 10L * 60L * 1000L;

void serve_one(wyqd_ha_rpc_server& server) {
  wyqd_ha_rpc_server_request request(server, true);
  if (!request.isConnectionOkay()) {
    wyqd_trace("HA RPC Connection from Client Dropped\n");
    // The int is caught by the catch-all in worker_thread, which ends this connection without a
    // shutdown.
    throw 0;
  }
  if (request.is_it_repeated_command()) {
    wyqd_trace("HA RPC Connection is retrying command\n");
    return;
  }
  const wyqd_ha_command& header = request.get_command();
  // A request naming another connection's client id is not served.
  if (!(header.getClientID() == server.client_id())) {
    wyqd_trace("Client ID of the request is not its connection's: cmd 0x%X", header.getCommand());
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_INVALID_PARAMETER);
    // Returning instead of throwing keeps the connection: the client gets the error and may send
    // its next request.
    return;
  }
  bool tracked = wyqd_is_group(header.getCommand()) && header.getFamily() != 0 &&
                 wyqd_ha_server_manager::exists();
  if (tracked && !wyqd_ha_server_manager::getSelf().begin_request(header)) {
    std::string reply;
    // begin_request refused the command because it is already in progress, so this thread waits up
    // to 600000 ms (10 minutes) for that reply. Without one it goes on and dispatches the command
    // itself.
    if (wyqd_ha_server_manager::getSelf().wait_in_progress(header, reply, kResendWaitMs)) {
      wyqd_trace("HA RPC Connection is retrying command\n");
      request.reply_with(reply);
      return;
    }
  }
  try {
    if (wyqd_is_group(header.getCommand())) {
      wyqd_server_dispatch(request, header);
    } else {
      wyqd_trace("_SEMA worker_thread lock then unlock qdgl_gs_lock::lock()");
      // Held across the whole dispatch, whatever the trace text says. Group requests run without
      // it.
      qdgl_sync_monitor hold(qdgl_gs_lock::lock());
      wyqd_server_dispatch(request, header);
    }
  } catch (...) {
    // Each begin_request needs its end_request, also on failure; otherwise the command would stay
    // in progress and re-sends would wait for it. The empty string stands for no reply.
    if (tracked) wyqd_ha_server_manager::getSelf().end_request(header, std::string());
    throw;
  }
  if (tracked) wyqd_ha_server_manager::getSelf().end_request(header, request.reply_bytes());
}

void worker_thread(void* argument) {
  auto* server = static_cast<wyqd_ha_rpc_server*>(argument);
  if (server->handshake()) {
    for (;;) {
      try {
        serve_one(*server);
      } catch (const exc_t& e) {
        wyqd_trace("WYGL exception caught: error = %x(%d)", e.code, static_cast<int>(e.code));
        // A daemon that left the group to start again (late for a vote)
        // fails its clients' requests until it ends: it restarts, the node
        // stays up.
        if (e.code == 0x20000004u && !wyqd_gs_service_leaving())
          wyqd_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_FATAL_RPC);
        break;
      } catch (...) {
        break;
      }
    }
  } else {
    wyqd_trace("Client Dead....\n");
  }
  try {
    delete server;
  } catch (...) {
    wyqd_trace("failed to delete server object");
    wyqd_shutdown(WYQD_SHUTDOWN_FATAL);
  }
}

struct start_args {
  std::string host;
};

void server_thread(void* argument) {
  auto* args = static_cast<start_args*>(argument);
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  // An empty host, which is what a null host_name becomes, means the node's own address. The name
  // is copied because args is deleted next.
  std::string host = args->host.empty() ? qdwin::node_address() : args->host;
  delete args;
  wyqd_trace("hostname = %s", host.c_str());
  qdgl_rpc_server_factory* factory = nullptr;
  try {
    factory = new qdgl_rpc_server_factory(static_cast<const char*>(s.local_comm), host.c_str());
  } catch (...) {
    wyqd_trace("Error detected in creating worker thread");
    // Set before wyqd_shutdown, which then skips its request to this endpoint; this thread could
    // not answer it while inside that call. wyqd_shutdown ends in _exit, so the code below is not
    // reached from here.
    s.rpc_server_stop = true;
    s.rpc_end_sema.post();
    wyqd_shutdown(WYQD_SHUTDOWN_CLIENT_THREAD_FAIL);
  }
  wyqd_trace("_SEMA wyqd_rpc_sema.post()");
  s.wyqd_rpc_sema.post();
  do {
    try {
      auto* server = new wyqd_ha_rpc_server(*factory);
      // Beyond the handshake limits the connection is closed at once,
      // without a thread.
      if (!server->admit_handshake()) {
        delete server;
        // In a do-while loop this goes to the test of rpc_server_stop, so a refused connection can
        // also end the loop.
        continue;
      }
      // From here the worker owns server and deletes it when the connection ends.
      qdgl_pl_thread worker(worker_thread, server, kStack);
      wyqd_trace("worker thread created");
    } catch (...) {
      wyqd_trace("Error detected in creating worker thread");
      s.rpc_server_stop = true;
      s.rpc_end_sema.post();
      wyqd_shutdown(WYQD_SHUTDOWN_CLIENT_THREAD_FAIL);
    }
  } while (!s.rpc_server_stop);
  s.rpc_end_sema.post();
  delete factory;
}

}  // namespace

void wyqd_ha_rpc_server_start(const char* host_name) {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  // The host is copied to the heap because the thread may run after the caller's string is gone;
  // server_thread deletes the copy.
  qdgl_pl_thread thread(server_thread, new start_args{host_name ? host_name : ""}, kStack);
  s.rpc_server_started = true;
}
