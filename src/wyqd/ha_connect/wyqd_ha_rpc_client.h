// wyqd_ha_rpc_client.h: the client end of a connection to the cluster
// service, and one request on it.
//
// A plain connection (ha false) makes the handshake with
// WYQD_CMD_CONNECT_PLAIN and never pings, re-sends or says goodbye.  An HA
// connection shakes hands with WYQD_CMD_CONNECT_HA, takes the server's ping
// time-out T, retry sleep and retry limit, reads with a wait of T seconds,
// pings (WYQD_CMD_PING) at a tick every T seconds when nothing counted was
// answered since the last tick (so every 2 x T when idle), re-sends a
// request whose connection broke (sleep, reconnect, handshake again with
// the same client id, the same request text) up to the retry limit, and
// sends WYQD_CMD_CONNECTION_ENDED when destroyed.  The handshake's flag
// (isInInitialData) is on only while a handshake runs, failed ones
// included, so a resend inside it resends the handshake and every other
// resend starts with one.
//
// Sequence numbers: 1, 2, ... under their own lock, never 0 (past
// 0xFFFFFFFF the next is 1); the handshake, every ping and the goodbye take
// one.
//
// Threads: the caller's thread runs requests one at a time; the process
// timer's thread runs the ping tick.  A request holds the connection's
// (re-entrant) lock from its construction to its end, a resend's handshake
// inside it, and a tick takes the same lock: a ping never runs beside a
// request.  The process timer (qdgl_timer) must exist for HA connections.
//
// Failures: constructors throw when the connection or the handshake fails
// ("Create Connection  Failed rc=%d"); a request whose retries are spent
// throws after "ERROR: All Retires failed...." (reading) or "ERROR: All
// retries failed..." (sending) and marks the server dead.  Pings and the
// goodbye never throw.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qdgl_client_id.h"
#include "qdgl_rpc.h"
#include "wyqd_ha_command.h"

class wyqd_ha_rpc_client : public qdgl_rpc_client {
 public:
  wyqd_ha_rpc_client(const char* service, bool ha);
  wyqd_ha_rpc_client(const char* service, const char* host, bool ha);
  ~wyqd_ha_rpc_client() override;

  void send_initial_data();
  virtual void command_communicated(int command);
  virtual unsigned getSequenceNo();

  bool isInInitialData() const { return in_handshake_; }
  int getRetryLimit() const { return retry_limit_; }
  int getRetrySleep() const { return retry_sleep_; }
  int getPingInterval() const { return ping_interval_; }
  const qdgl_client_id& getClientId() const { return id_; }
  void doNotPing() { ping_enabled_ = false; }
  void pingNow() { ping_enabled_ = true; }
  bool is_ha() const { return ha_; }
  // Sets the next sequence number (tests of the wrap past 0xFFFFFFFF).
  void set_next_sequence(uint32_t next);
  // The values of the handshake's reply, as read.
  int handshake_rc() const { return handshake_rc_; }

  // The timer's tick (public for tests).
  void pingHappened(const int& unused);

 private:
  friend class wyqd_ha_rpc_client_request;
  void start();
  void send_connection_command(int command);

  long ping_entry_ = 0;
  uint32_t next_sequence_ = 1;
  std::mutex sequence_lock_;
  std::mutex idle_lock_;
  bool idle_ = true;
  int ping_interval_ = 130;
  qdgl_client_id id_;
  bool in_handshake_ = true;
  int retry_limit_;
  int retry_sleep_ = 30;
  std::atomic<bool> ping_enabled_{true};
  bool ha_;
  int handshake_rc_ = -1;
  std::recursive_mutex request_lock_;
};

// The connection's request lock, held for a request's life.  A base listed
// before the request's own base, so a request takes it before the client's
// stream lock, in the order the ping takes them.
struct wyqd_ha_request_lock {
  explicit wyqd_ha_request_lock(std::recursive_mutex& m) : hold_(m) {}
  std::unique_lock<std::recursive_mutex> hold_;
};

class wyqd_ha_rpc_client_request : private wyqd_ha_request_lock, public qdgl_rpc_client_request {
 public:
  wyqd_ha_rpc_client_request(int command, wyqd_ha_rpc_client& client);
  ~wyqd_ha_rpc_client_request() override;
  // Sleeps, reconnects, shakes hands again and sends the request again;
  // false when the retries are spent.
  virtual bool resend();
  const wyqd_ha_command& header() const { return header_; }

 protected:
  void fill_buffer() override;
  void really_flush_buffer(const char* data, length_type n) override;

 private:
  wyqd_ha_rpc_client& client_;
  bool outer_;  // not nested in another request of the connection
  int resend_count_ = 0;
  int command_;
  wyqd_ha_command header_;
};
