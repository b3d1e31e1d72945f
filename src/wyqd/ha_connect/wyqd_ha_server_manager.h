// wyqd_ha_server_manager.h: the daemon-wide table of client connections
// with pings, the same on every daemon.
//
// Every daemon adds a connection when the group votes on
// WYQD_CMD_CONNECTION_ESTABLISHED, removes it after WYQD_CMD_CONNECTION_ENDED
// is approved, and records each approved group request of a client with the
// reply as the receiving daemon sent it, so that a re-sent request (same
// command and sequence on the same client id) is answered from the record
// by whichever daemon receives it.  A periodic check every 4 x T seconds
// marks every record and drops (with wyqd_notify_manager::client_died) those
// still marked from the check before; any executed group request of a
// client process clears the marks of all its connections.
//
// In progress: the receiving daemon also enters each client group request
// (families 1 to 9) by (client id, command, sequence) before dispatching it
// (begin_request); a re-send of the same request that arrives meanwhile
// waits in wait_in_progress until end_request hands it the reply sent, so a
// slow request is never run twice.
//
// Stream form (to a joining member): INT T, INT sleep, INT retries, INT n,
// then per record UNI uuid, INT connection, BIN last reply, and the last
// command's header.  Kill marks are not streamed.
//
// Threads: worker threads (replay check, in-progress table), the RPC server
// thread (handshake proposal), the group callback thread (voter, worker,
// command_executed), the timer thread (ping check) and the notification
// family.  One lock guards table and settings, held only for a walk, never
// while the group decides.  Lock order: this manager, then the
// notification manager.  Every public call catches and traces its own
// failures except create, getSelf and the record constructors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "qdgl_client_id.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "wyqd_ha_command.h"

class wyqd_ha_connection {
 public:
  explicit wyqd_ha_connection(const qdgl_client_id& id);
  // Reads the stream form; throws on a malformed record.
  explicit wyqd_ha_connection(qdgl_input& in);

  const qdgl_client_id& getClientID() const { return id_; }
  void setConnectionID(int n) { id_.set_connection_id(n); }
  const wyqd_ha_command& get_last_command() const { return last_command_; }
  const std::string& get_last_response() const { return last_response_; }
  void command_executed(const wyqd_ha_command& cmd, const std::string& reply) {
    last_command_ = cmd;
    last_response_ = reply;
  }
  void killInNextPing() { kill_ = true; }
  void doNotKillInNextPing() { kill_ = false; }
  bool shouldBeKilled() const { return kill_; }
  int stream_out(qdgl_output& out) const;

  bool operator==(const wyqd_ha_connection& o) const { return id_ == o.id_; }
  bool operator!=(const wyqd_ha_connection& o) const { return !(id_ == o.id_); }

 private:
  qdgl_client_id id_;
  wyqd_ha_command last_command_;
  std::string last_response_;
  bool kill_ = false;
};

qdgl_output& operator<<(qdgl_output& out, const wyqd_ha_connection& c);

class wyqd_ha_server_manager {
 public:
  static void create();
  static void destroy();
  static wyqd_ha_server_manager& getSelf();
  static bool exists();

  int getClientPingTimeOut() const { return ping_timeout_; }
  int getClientPingSleepTime() const { return sleep_time_; }
  int getClientPingRetryLimit() const { return retry_limit_; }
  int getServerPingTimeOut() const { return 4 * ping_timeout_; }

  // Proposes WYQD_CMD_CONNECTION_ESTABLISHED for the id; never throws.
  void client_connection_created(const qdgl_client_id& id);
  void client_connection_established(const qdgl_client_id& id);
  void client_connection_ended(const qdgl_client_id& id);
  int command_executed(const wyqd_ha_command& cmd, const std::string& reply);
  bool repeated_command(const wyqd_ha_command& cmd, std::string& reply);
  bool is_this_connection_marked(const qdgl_client_id& id);
  bool has_connection(const qdgl_client_id& id);
  int stream_out(qdgl_output& out);
  int reset(qdgl_input& in);
  // The records' client ids, in order (the daemon's status line).
  std::string describe();

  // In progress (receiving daemon).  begin_request answers false when the
  // same request is already in progress; wait_in_progress then waits (at
  // most ms) for its reply and answers whether one came.
  bool begin_request(const wyqd_ha_command& cmd);
  void end_request(const wyqd_ha_command& cmd, const std::string& reply);
  bool wait_in_progress(const wyqd_ha_command& cmd, std::string& reply, long ms);

  // The ping check (the timer's callback; public for tests).
  void checkForClient(const int& unused);

 private:
  wyqd_ha_server_manager();
  ~wyqd_ha_server_manager();
  void resetTimer();
  std::list<wyqd_ha_connection>::iterator find(const qdgl_client_id& id);

  qdgl_guard lock_;
  std::atomic<long> ping_entry_{0};  // read by the timer thread
  std::list<wyqd_ha_connection> table_;
  int ping_timeout_;
  int sleep_time_;
  int retry_limit_;

  struct in_progress {
    wyqd_ha_command cmd;
    bool done = false;
    std::string reply;
    int waiters = 0;
  };
  std::mutex progress_lock_;
  std::condition_variable progress_cv_;
  std::list<in_progress> progress_;
};
