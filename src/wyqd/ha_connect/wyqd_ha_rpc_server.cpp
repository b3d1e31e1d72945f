// wyqd_ha_rpc_server.cpp: accepting, the handshake and replay.
#include "wyqd_ha_rpc_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qdgl_utf.h"
#include "qdwin/peer.h"
#include "wyqd_ha_challenge.h"
#include "qdgl_value.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_trace.h"

namespace {

// The longest a joiner waits for its join's stream: a registry of 100,000
// values takes the oldest member about 90 s to write; a member stopped in
// the middle holds the joiner no longer than this.
constexpr int kJoinStreamWaitSeconds = 600;

// The connections in their handshake, in all and by peer address.
struct handshake_slots {
  std::mutex lock;
  int total = 0;
  std::unordered_map<uint32_t, int> by_address;
  // Refusals are traced at most once a second (a flood must not flood the
  // trace), with the count of those not traced.
  std::chrono::steady_clock::time_point last_trace{};
  unsigned untraced = 0;
};

handshake_slots& slots() {
  static handshake_slots* s = new handshake_slots;
  return *s;
}

// The peer's IPv4 address (network order; an IPv4-mapped IPv6 one too), 0
// when it has none.
uint32_t peer_v4(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr;
  if (a.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&a);
    if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return 0;
    uint32_t v4 = 0;
    std::memcpy(&v4, six->sin6_addr.s6_addr + 12, 4);
    return v4;
  }
  return 0;
}

// Seconds of the handshake's waits (at least 1).
int handshake_seconds() {
  const int ms = wyqd_internal_state::wyqd_state().handshake_timeout;
  return ms >= 1000 ? (ms + 999) / 1000 : 1;
}

}  // namespace

int wyqd_handshakes_in_progress() {
  std::lock_guard<std::mutex> hold(slots().lock);
  return slots().total;
}

wyqd_ha_rpc_server::wyqd_ha_rpc_server(qdgl_rpc_server_factory& factory)
    : qdgl_rpc_server(factory) {}

wyqd_ha_rpc_server::~wyqd_ha_rpc_server() { release_handshake(); }

bool wyqd_ha_rpc_server::admit_handshake() {
  const wyqd_internal_state& st = wyqd_internal_state::wyqd_state();
  peer_ = peer_v4(get_socket().native_handle());
  handshake_slots& g = slots();
  std::lock_guard<std::mutex> hold(g.lock);
  int& here = g.by_address[peer_];
  if (g.total < st.handshake_limit && here < st.handshake_limit_per_address) {
    ++g.total;
    ++here;
    holds_slot_ = true;
    return true;
  }
  const int from_here = here;
  if (here == 0) g.by_address.erase(peer_);
  const auto now = std::chrono::steady_clock::now();
  if (now - g.last_trace >= std::chrono::seconds(1)) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = peer_;
    inet_ntop(AF_INET, &a, text, sizeof text);
    wyqd_trace("Connection refused: %d connections in their handshake (handshake_limit %d), %d from %s "
               "(handshake_limit_per_address %d); %u more refused unlogged\n",
               g.total, st.handshake_limit, from_here, text, st.handshake_limit_per_address, g.untraced);
    g.last_trace = now;
    g.untraced = 0;
  } else {
    ++g.untraced;
  }
  return false;
}

void wyqd_ha_rpc_server::release_handshake() {
  if (!holds_slot_) return;
  holds_slot_ = false;
  handshake_slots& g = slots();
  std::lock_guard<std::mutex> hold(g.lock);
  --g.total;
  auto at = g.by_address.find(peer_);
  if (at != g.by_address.end() && --at->second <= 0) g.by_address.erase(at);
}

bool wyqd_ha_rpc_server::handshake() {
  // Only root and the daemon's own user are served; a peer whose owner
  // the kernel does not vouch for (another host, a closed socket) must
  // prove the cluster key first.  Both the answer and the first request
  // come within the handshake's time-out; later reads wait 4 x T.
  const int wait = wyqd_ha_server_manager::exists()
                       ? wyqd_ha_server_manager::getSelf().getServerPingTimeOut()
                       : 4 * 130;
  const int first_wait = handshake_seconds();
  uid_t uid = 0;
  switch (qdwin::socket_peer_owner(get_socket().native_handle(), &uid)) {
    case qdwin::peer_owner::trusted:
      break;
    case qdwin::peer_owner::other_user:
      wyqd_trace("Connection refused: the client runs as user %u\n", static_cast<unsigned>(uid));
      refused_ = true;
      return false;
    case qdwin::peer_owner::unknown:
      if (!wyqd_challenge_peer(get_socket(), first_wait)) {
        refused_ = true;
        return false;
      }
      break;
  }
  try {
    get_socket().doSelectWait(first_wait);
    wyqd_ha_rpc_server_request first(*this, false);
    if (!first.isConnectionOkay()) {
      refused_ = true;
      return false;
    }
    int cmd = first.get_command().getCommand();
    id_ = first.get_client_id();
    if (cmd != WYQD_CMD_CONNECT_HA && cmd != WYQD_CMD_CONNECT_PLAIN) {
      wyqd_trace("First Command invalid cmd:0x%X Expected:0x%X or 0x%X\n", cmd, WYQD_CMD_CONNECT_HA,
                 WYQD_CMD_CONNECT_PLAIN);
      first.consume_request();
      refused_ = true;
      return false;
    }
    qdgl_value version;
    first >> version;
    if (!version.is_uni()) {
      // No version: this connection ends (the server goes on).
      wyqd_trace("Missing version value\n");
      refused_ = true;
      first.consume_request();
      return false;
    }
    std::string client = static_cast<const char*>(qdgl_uni_to_qdgl_str(version.as_unicharp()));
    if (client == WYQD_HA_RPC_VERSION_TEXT) {
      wyqd_trace("WY Version::%s\n", WYQD_HA_RPC_VERSION_TEXT);
    } else {
      wyqd_trace("ERROR: Version Mismatch: Client:%s and Server:%s\n", client.c_str(),
                 WYQD_HA_RPC_VERSION_TEXT);
    }
    first.consume_request();
    // The first request is in: the slot goes to the next connection.
    first.set_read_wait(wait);
    release_handshake();
    first << 0;
    if (wyqd_family_of(cmd) != 0) {
      ha_ = true;
      wyqd_ha_server_manager& m = wyqd_ha_server_manager::getSelf();
      first << m.getClientPingTimeOut() << m.getClientPingSleepTime() << m.getClientPingRetryLimit();
      m.client_connection_created(first.get_client_id());
    } else {
      first << -1 << -1 << 0;
      // A daemon not yet ready takes its join's stream on a plain
      // connection, and the oldest member sends it whole once it has
      // written it (minutes for a registry of 100,000 values): the wait
      // for it is long.
      if (!wyqd_internal_state::wyqd_state().wyqd_server_ready) first.set_read_wait(kJoinStreamWaitSeconds);
    }
    return true;
  } catch (...) {
    wyqd_trace("Client handshake failed\n");
    refused_ = true;
    return false;
  }
}

wyqd_ha_rpc_server_request::wyqd_ha_rpc_server_request(wyqd_ha_rpc_server& server, bool replay)
    : qdgl_rpc_server_request(server), server_(server) {
  header_ = wyqd_ha_command(static_cast<qdgl_input&>(*this));
  if (!replay || !header_.isConnectionOkay() || header_.getFamily() == 0) return;
  if (!wyqd_ha_server_manager::exists()) return;
  std::string text;
  if (wyqd_ha_server_manager::getSelf().repeated_command(header_, text) && !text.empty()) {
    reply_with(text);
    repeated_ = true;
  }
}

wyqd_ha_rpc_server_request::~wyqd_ha_rpc_server_request() = default;

void wyqd_ha_rpc_server_request::reply_with(const std::string& bytes) {
  consume_request();
  for (char c : bytes) put_char(c);
}

std::string wyqd_ha_rpc_server_request::peer_address() {
  sockaddr_in peer{};
  if (!qdwin::getpeername(socket().native_handle(), &peer)) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

bool wyqd_ha_rpc_server_request::peer_closed() {
  pollfd p{socket().native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string wyqd_ha_rpc_server_request::reply_bytes() const {
  return std::string(get_output_buffer(), static_cast<size_t>(get_output_buffer_length()));
}
