// wyqd_ha_rpc_server.h: the server end of one client connection and one
// request on it, with the handshake and the replay of stored replies.
//
// Road: the RPC server thread only accepts (the constructor); the
// connection's worker thread runs handshake() and then one
// wyqd_ha_rpc_server_request per request.  So a slow or broken handshake
// holds up that connection alone.
//
// Peers: root or the daemon's user on this machine (the kernel's record of
// the client's live socket, qdwin/peer.h) are served, other users refused;
// a peer whose owner is unknown (another host or namespace, a client that
// closed its socket before it was looked at) must first answer the cluster
// key's challenge (wyqd_ha_challenge.h).
//
// Bounds: the accept loop admits a connection into its handshake only while
// fewer than handshake_limit connections are in theirs, and fewer than
// handshake_limit_per_address from its peer's address
// (wyqd_handshake_admit); the rest are closed at once, so waiting
// connections hold at most that many threads.  The challenge's answer and
// the first request must each come within handshake_timeout; the slot is
// given back once the first request is read (before the connection's
// record is proposed).
//
// Handshake: then read wait 4 x T on the connection; the first header must be
// WYQD_CMD_CONNECT_HA or WYQD_CMD_CONNECT_PLAIN ("First Command invalid
// cmd:0x%X Expected:0x%X or 0x%X", an empty reply, refused); then the
// version (UNI; a mismatch is traced only; a missing version refuses the
// connection); reply INT 0 and the ping settings (T, sleep, retries) with
// HA, after proposing the connection record, or -1 -1 0 plain.
//
// Replay (replay flag on, families 1 to 9): the client's last executed
// group request again (same command and sequence on its client id) is
// answered with the stored reply bytes; the rest of the request is dropped
// first.  A stored empty reply runs the request again.
//
// Threads: a server object and its requests belong to its worker thread.
#pragma once

#include <string>

#include "qdgl_rpc.h"
#include "wyqd_ha_command.h"

// The protocol version both ends send.
inline constexpr const char* WYQD_HA_RPC_VERSION_TEXT = "V1.0 3/13/00 09:10:09";

class wyqd_ha_rpc_server : public qdgl_rpc_server {
 public:
  // Accepts the next connection (blocks).
  explicit wyqd_ha_rpc_server(qdgl_rpc_server_factory& factory);
  ~wyqd_ha_rpc_server() override;
  // Takes a handshake slot for this connection (the accept loop's thread);
  // false, traced, when a limit is reached: the caller closes it.
  bool admit_handshake();
  // Runs the handshake; false (and client refused) when it failed.
  bool handshake();
  bool is_client_dead() const { return refused_; }
  bool is_ha() const { return ha_; }
  // The client id the handshake named; every request must carry it.
  const qdgl_client_id& client_id() const { return id_; }

 private:
  void release_handshake();

  qdgl_client_id id_;
  bool refused_ = false;
  bool ha_ = false;
  bool holds_slot_ = false;
  uint32_t peer_ = 0;  // the peer's IPv4 address (network order), 0 unknown
};

// The handshake slots in use, in all and from one address (tests).
int wyqd_handshakes_in_progress();

class wyqd_ha_rpc_server_request : public qdgl_rpc_server_request {
 public:
  wyqd_ha_rpc_server_request(wyqd_ha_rpc_server& server, bool replay);
  ~wyqd_ha_rpc_server_request() override;

  const wyqd_ha_command& get_command() const { return header_; }
  const qdgl_client_id& get_client_id() const { return header_.getClientID(); }
  bool isConnectionOkay() const { return header_.isConnectionOkay(); }
  bool is_it_repeated_command() const { return repeated_; }
  // Answers with bytes as the reply (replay), the rest of the request
  // dropped first.
  void reply_with(const std::string& bytes);
  // The reply written so far (what the destructor will send, without the
  // terminator).
  std::string reply_bytes() const;
  // From now on every read waits at most seconds for data.
  void set_read_wait(int seconds) { socket().doSelectWait(seconds); }
  // The peer's IPv4 address in dotted form; "" when it cannot be told.
  std::string peer_address();
  // Whether the client closed its end (a long wait's check; never blocks).
  bool peer_closed();

 private:
  wyqd_ha_rpc_server& server_;
  bool repeated_ = false;
  wyqd_ha_command header_;
};
