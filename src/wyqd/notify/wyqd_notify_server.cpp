// wyqd_notify_server.cpp: the notification family on the node that serves
// the client -- create, register and close proposed as they came, the get
// waited for here and its removal proposed -- and GCNPingSender.
#include <chrono>
#include <string>

#include "qdgl_exc.h"
#include "wygl_gs_peer.h"
#include "qdgl_timer.h"
#include "qdgl_value.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_notify_family.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"

namespace {

// Longest single wait in serve_get, and so roughly how late it notices that the client has gone.
constexpr uint32_t kSliceMs = 1000;

// The ping header of a waiting request's client.
wyqd_ha_command ping_header(const qdgl_client_id& client) { return wyqd_ha_command(WYQD_CMD_PING, 0, client); }

bool marked(const qdgl_client_id& client) {
  return wyqd_ha_server_manager::exists() && wyqd_ha_server_manager::getSelf().is_this_connection_marked(client);
}

// Proposes what write() writes after the header and copies the group's
// outcome into the client's reply.
template <class F>
int propose(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header, F&& write) {
  qdgl_gs_peer_request proposal(qdgl_gs_peer::peer());
  proposal << header;
  write(proposal);
  proposal.end_of_request();
  request << proposal;
  // 0 says only that the reply was filled; the group's outcome is inside the reply.
  return 0;
}

int reply(wyqd_ha_rpc_server_request& request, uint32_t rc) {
  request << static_cast<int>(rc);
  return static_cast<int>(rc);
}

// Looks at the front event without removing it, then proposes the removal to the group. The turn
// is held until this function returns, so another get of the same port cannot pick the same event
// in between.
int serve_get(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  const std::wstring port_text = wyqd_read_uni(request);
  const uint32_t wait = static_cast<uint32_t>(wyqd_read_int(request));
  const uint32_t length = static_cast<uint32_t>(wyqd_read_int(request));
  request.consume_request();
  GUID port{};
  const std::string narrow = wyqd_narrow(port_text);
  uint32_t rc = qdwin::UuidFromString(narrow.c_str(), &port);
  // An empty text is refused whatever the conversion returned.
  if (rc != 0 || port_text.empty()) {
    wyqd_trace("ERROR UuidFromString rc=%d\n%s", static_cast<int>(rc), narrow.c_str());
    return reply(request, WYQD_RC_INVALID_PARAMETER);
  }
  const qdgl_client_id& client = header.getClientID();
  const int p = wyqd_ha_server_manager::exists() ? wyqd_ha_server_manager::getSelf().getClientPingTimeOut() : 0;
  std::unique_ptr<GCNPingSender> pinger;
  // The product is compared with a wait in milliseconds: with p at 30, a wait of 45000 starts the
  // periodic pinger, while 20000 gets at most one ping now. The 64-bit cast keeps the product from
  // overflowing.
  if (wait == WYQD_NOTIFY_INFINITE || static_cast<uint64_t>(p) * 1000 < wait)
    pinger = std::make_unique<GCNPingSender>(client);
  else if (marked(client))
    GCNPingSender::send_ping(ping_header(client));

  // Taken before take_turn, so time spent waiting for the turn counts against the client's
  // time-out: of 5000 ms, a turn that took 2000 leaves 3000.
  const auto start = std::chrono::steady_clock::now();
  auto left = [&]() -> uint32_t {
    if (wait == WYQD_NOTIFY_INFINITE) return WYQD_NOTIFY_INFINITE;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The comparison comes first because the unsigned subtraction would wrap once the time is used
    // up.
    return spent >= wait ? 0 : wait - static_cast<uint32_t>(spent);
  };
  wyqd_notify_manager& m = wyqd_notify_manager::getSelf();
  wyqd_notify_turn turn;
  rc = m.take_turn(port, client, wait, &turn);
  wyqd_notification_event event;
  if (rc == 0) {
    // The wait in slices: a client that closed its end ends it.
    for (;;) {
      const uint32_t rest = left();
      const uint32_t slice = rest < kSliceMs ? rest : kSliceMs;
      rc = m.get_event(port, event, slice, 0, client);
      // A 258 is final only when the slice covered all that was left. A wait of 2500 runs as
      // slices of about 1000, 1000 and 500; a wait of 0 polls once. An endless wait never reaches
      // the second condition.
      if (rc != 258 || rest <= kSliceMs) break;
      if (request.peer_closed()) {
        wyqd_trace("Get notify: the client closed its connection; no proposal\n");
        // The same code a closed port gives, so the request ends below without a proposal and the
        // event stays queued.
        rc = 6;
        break;
      }
    }
  }
  uint32_t n = 0;
  if (rc == 0) {
    n = static_cast<uint32_t>(event.name.size());
    // The length must exceed the name: 10 characters need at least 11. With 10 the reply is 234
    // followed by 12, and the event is still queued for another get.
    if (n >= length) rc = 234;
  }
  // The periodic pings are needed only during the wait, so they stop before the reply or the
  // proposal.
  pinger.reset();
  if (rc != 0) {
    request << static_cast<int>(rc);
    if (rc == 234) request << static_cast<int>(n + 2);
    return static_cast<int>(rc);
  }
  // The whole event goes along with the port and the name's length, not just a request to remove
  // whatever is at the front.
  return propose(request, header, [&](qdgl_output& out) {
    out << wyqd_uni_value(port_text) << static_cast<int>(n);
    event.stream_out(out);
  });
}

}  // namespace

GCNPingSender::GCNPingSender(const qdgl_client_id& client) : header_(ping_header(client)) {
  if (marked(client)) send_ping(header_);
  const int p = wyqd_ha_server_manager::getSelf().getClientPingTimeOut();
  // The timer keeps a pointer to this object, so the object must stay in place until the
  // destructor removes the entry. A ping time-out of 0 or less becomes a period of 1.
  entry_ = qdgl_timer::getSelf().add_periodic(
      new qdgl_member_function_callback<GCNPingSender, int>(this, &GCNPingSender::ping), p > 0 ? p : 1);
}

GCNPingSender::~GCNPingSender() {
  try {
    // Without the removal the timer would go on calling ping() on a destroyed object.
    if (entry_ != 0 && !qdgl_timer::getSelf().remove(entry_))
      wyqd_trace("Failed to remove ping alaram:0x%X\n", static_cast<unsigned>(entry_));
  } catch (...) {
  }
}

void GCNPingSender::ping(const int&) {
  wyqd_trace("Ping for a waiting get\n");
  send_ping(header_);
}

// Reads the group's answer, but a failure is only traced: a lost ping neither ends the waiting get
// nor throws into the timer's callback.
void GCNPingSender::send_ping(const wyqd_ha_command& header) {
  try {
    qdgl_gs_peer_request proposal(qdgl_gs_peer::peer());
    proposal << header;
    proposal.end_of_request();
    const int rc = wyqd_read_int(proposal);
    if (rc != 0) wyqd_trace("Ping Failed rc=%d\n", rc);
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

// Each case reads its arguments before consume_request and proposes them in the order read.
// Exceptions become a reply, so the client gets a code instead of no answer.
int wyqd_process_notify(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  try {
    switch (header.getCommand()) {
      case WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT: {
        const std::wstring port = wyqd_read_uni(request);
        // Separate initializers run left to right, so the values are read as filter, key, cluster.
        // As arguments of one function call their order would not be fixed.
        const int filter = wyqd_read_int(request), key = wyqd_read_int(request), cluster = wyqd_read_int(request);
        request.consume_request();
        return propose(request, header, [&](qdgl_output& out) {
          out << wyqd_uni_value(port) << filter << key << cluster;
          // The client's id follows the cluster handle only here; register and close send none
          // after their arguments.
          header.getClientID().stream_out(out);
        });
      }
      case WYQD_CMD_REGISTER_CLUSTER_NOTIFY: {
        const std::wstring port = wyqd_read_uni(request);
        const int filter = wyqd_read_int(request), key = wyqd_read_int(request);
        const std::wstring object = wyqd_read_uni(request);
        const int handle = wyqd_read_int(request);
        request.consume_request();
        return propose(request, header, [&](qdgl_output& out) {
          out << wyqd_uni_value(port) << filter << key << wyqd_uni_value(object) << handle;
        });
      }
      case WYQD_CMD_CLOSE_CLUSTER_NOTIFY_PORT: {
        const std::wstring port = wyqd_read_uni(request);
        request.consume_request();
        return propose(request, header, [&](qdgl_output& out) { out << wyqd_uni_value(port); });
      }
      case WYQD_CMD_GET_CLUSTER_NOTIFY:
        return serve_get(request, header);
      default:
        request.consume_request();
        return reply(request, WYQD_RC_INVALID_COMMAND);
    }
  } catch (const exc_t& e) {
    // An exc_t keeps its own code in the reply; anything else becomes the general failure below.
    wyqd_trace("Catch in Voter ERROR exc rc=%d\n", static_cast<int>(e.code));
    return reply(request, e.code);
  } catch (...) {
    wyqd_trace("ERROR catch\n");
    return reply(request, WYQD_RC_GENERAL_FAILURE);
  }
}

void wyqd_notify_family_install() {
  // The entry is filled by position: the serving node's handler, then the voter's, then the
  // worker's.
  wyqd_family_table_set(WYQD_FAMILY_NOTIFY, {wyqd_process_notify, wyqd_process_notify_voter,
                                             wyqd_process_notify_worker});
}
