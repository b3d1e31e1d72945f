// wyqd_ha_rpc_client.cpp: handshake, sequence numbers, pings and resends.
#include "wyqd_ha_rpc_client.h"

#include "qdgl_callback.h"
#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdgl_timer.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "wyqd_ha_challenge.h"
#include "wyqd_ha_rpc_server.h"
#include "wyqd_trace.h"

namespace {
std::string uuid_text(const qdgl_client_id& id) {
  return static_cast<const char*>(qdgl_uni_to_qdgl_str(id.get_UUID().c_str()));
}
// Number of request objects alive on this thread. A handshake made inside a resend finds 1, so it
// is not the outer request, and its end does not turn the pings back on while the outer one still
// runs.
thread_local int t_request_depth = 0;
// How long a client waits for a remote server's challenge.
constexpr int kChallengeWaitSeconds = 30;
}  // namespace

// The retry limit starts at 2 for HA, so that even the first handshake can be re-sent before the
// server has given its own limit.
wyqd_ha_rpc_client::wyqd_ha_rpc_client(const char* service, bool ha)
    : qdgl_rpc_client(service), id_(qdgl_client_id::getClientID()), retry_limit_(ha ? 2 : 0),
      ha_(ha) {
  wyqd_trace("ServiceName:%s HA:%d Client ID:%d UUID:%s\n", service, ha ? 1 : 0,
             id_.get_connection_id(), uuid_text(id_).c_str());
  start();
}

wyqd_ha_rpc_client::wyqd_ha_rpc_client(const char* service, const char* host, bool ha)
    : qdgl_rpc_client(service, host), id_(qdgl_client_id::getClientID()),
      retry_limit_(ha ? 2 : 0), ha_(ha) {
  wyqd_trace("ServiceName:%s HostName:%s HA:%d Client ID:%d UUID:%s\n", service, host,
             ha ? 1 : 0, id_.get_connection_id(), uuid_text(id_).c_str());
  start();
}

// The order matters: the connection id is set before a request copies the id into its header, the
// challenge is answered before the first RPC bytes, and the timer comes last because its period is
// in the handshake's reply.
void wyqd_ha_rpc_client::start() {
  try {
    id_.set_connection_id(qdgl_client_id::getConnectionID());
    wyqd_answer_challenge(get_socket(), kChallengeWaitSeconds);
    send_initial_data();
    if (ha_) {
      ping_entry_ = qdgl_timer::getSelf().add_periodic(
          new qdgl_member_function_callback<wyqd_ha_rpc_client, int>(
              this, &wyqd_ha_rpc_client::pingHappened),
          ping_interval_);
    }
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    throw;
  }
}

// A request of the connection family without arguments; a result other
// than 0 is traced.
void wyqd_ha_rpc_client::send_connection_command(int command) {
  wyqd_ha_rpc_client_request r(command, *this);
  r.end_of_request();
  qdgl_value rc;
  r >> rc;
  // A failed ping or goodbye is only traced; -1 stands for a result that is not an integer.
  if (!rc.is_int() || rc.as_int() != 0) wyqd_trace("Ping Failed rc=%d\n", rc.is_int() ? rc.as_int() : -1);
}

// The timer entry holds a pointer to this object, so it is removed before anything else. The catch
// keeps exceptions inside, as one leaving a destructor ends the process.
wyqd_ha_rpc_client::~wyqd_ha_rpc_client() {
  try {
    if (ping_entry_ != 0 && !qdgl_timer::getSelf().remove(ping_entry_))
      wyqd_trace("Failed to remove ping alaram:0x%lX\n", ping_entry_);
    ping_entry_ = 0;
    if (ha_ && !is_server_dead()) {
      send_connection_command(WYQD_CMD_CONNECTION_ENDED);
    }
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

void wyqd_ha_rpc_client::send_initial_data() {
  // While this is on, a broken handshake request that calls resend() does not start another
  // handshake inside itself.
  in_handshake_ = true;
  // However the handshake ends, it is over: after one whose connection
  // broke past its retries, the next resend must shake hands again, not
  // send its request as the new connection's first command.
  struct handshake_end {
    bool& in;
    ~handshake_end() { in = false; }
  } end{in_handshake_};
  int first = ha_ ? WYQD_CMD_CONNECT_HA : WYQD_CMD_CONNECT_PLAIN;
  // The first reply is awaited with the default of 130; the wait is set again below, once the
  // server's value is known.
  if (ha_) get_socket().doSelectWait(ping_interval_);
  {
    wyqd_ha_rpc_client_request r(first, *this);
    qdgl_ntarray_of<char, 0> version(WYQD_HA_RPC_VERSION_TEXT);
    r << qdgl_value(qdgl_str_to_qdgl_uni(version));
    r.end_of_request();
    qdgl_value rc, interval, sleep, retries;
    r >> rc;
    handshake_rc_ = rc.is_int() ? rc.as_int() : -1;
    if (!rc.is_int() || rc.as_int() != 0) {
      wyqd_trace("Create Connection  Failed rc=%d\n", handshake_rc_);
      throw exc_invalid_protocol_t(__FILE__, __LINE__, "exc_invalid_protocol");
    }
    // Read only after a result of 0. They replace the starting values: interval 130, sleep 30, and
    // a limit of 2 or 0.
    r >> interval >> sleep >> retries;
    ping_interval_ = interval.as_int();
    retry_sleep_ = sleep.as_int();
    retry_limit_ = retries.as_int();
  }
  if (ha_) get_socket().doSelectWait(ping_interval_);
}

// Counts an answered command as traffic when it has the group bit and bits 17 and 18 are clear.
// Ping, 0x1080004, counts; a group command of family 06 does not, since 0x60000 is set in it.
void wyqd_ha_rpc_client::command_communicated(int command) {
  if ((command & WYQD_CMD_GROUP) && (command & 0x60000) == 0) {
    std::lock_guard<std::mutex> hold(idle_lock_);
    idle_ = false;
  }
}

unsigned wyqd_ha_rpc_client::getSequenceNo() {
  std::lock_guard<std::mutex> hold(sequence_lock_);
  uint32_t n = next_sequence_++;
  // After 0xFFFFFFFF the increment wraps to 0, which is replaced by 1.
  if (next_sequence_ == 0) next_sequence_ = 1;
  return n;
}

void wyqd_ha_rpc_client::set_next_sequence(uint32_t next) {
  std::lock_guard<std::mutex> hold(sequence_lock_);
  next_sequence_ = next == 0 ? 1 : next;
}

void wyqd_ha_rpc_client::pingHappened(const int&) {
  try {
    // The connection's lock first: a request in progress ends before the
    // tick looks at it.
    std::unique_lock<std::recursive_mutex> hold(request_lock_, std::try_to_lock);
    // The tick does not wait: if another thread has a request running, it returns and leaves idle_
    // as it was. ping_enabled_ is tested as well because the recursive lock would let in a thread
    // that already holds it.
    if (!hold.owns_lock() || !ping_enabled_) return;
    bool was_idle;
    {
      std::lock_guard<std::mutex> idle(idle_lock_);
      was_idle = idle_;
      idle_ = true;
    }
    // The answer to a ping clears idle_ itself. So after a ping at one tick, the next tick only
    // sets idle_ again and the one after it pings: with an interval of 130, every 260 seconds.
    if (!was_idle || is_server_dead()) return;
    send_connection_command(WYQD_CMD_PING);
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

wyqd_ha_rpc_client_request::wyqd_ha_rpc_client_request(int command, wyqd_ha_rpc_client& client)
    : wyqd_ha_request_lock(client.request_lock_), qdgl_rpc_client_request(client), client_(client),
      outer_(t_request_depth++ == 0), command_(command) {
  if (outer_) client_.doNotPing();
  wyqd_trace("Command:0x%X", command);
  // The sequence number is drawn once per request object, after the base has taken the
  // connection's lock.
  header_ = wyqd_ha_command(command, static_cast<int>(client_.getSequenceNo()), client_.getClientId());
  *this << header_;
}

// The lock is a base and is released after this body, so a tick on another thread still cannot get
// in when pings are turned on here.
wyqd_ha_rpc_client_request::~wyqd_ha_rpc_client_request() {
  --t_request_depth;
  if (outer_) client_.pingNow();
}

// With a limit of 2 this makes one read and at most two more, each after a successful resend().
// With 0, the first failure ends the loop.
void wyqd_ha_rpc_client_request::fill_buffer() {
  try {
    // A reply slower than the read wait is asked for again, up to the
    // retry limit's number of re-sends: a re-send of a request still in
    // progress waits on the daemon for its reply.
    for (int sent = 0;; ++sent) {
      try {
        if (sent == 0) {
          qdgl_rpc_input_output::fill_buffer();
        } else {
          reget();
        }
        client_.command_communicated(command_);
        resend_count_ = 0;
        return;
      } catch (...) {
      }
      if (sent >= client_.getRetryLimit() || !resend()) break;
    }
    wyqd_trace("ERROR: All Retires failed....");
    // Thrown inside the outer try on purpose of control flow: the catch below closes the client
    // with quit_without_wait() and passes the exception on.
    throw exc_t(__FILE__, __LINE__, "all retries failed", 10054);
  } catch (...) {
    wyqd_trace("ERROR: Catch in Catch Exception: SERVER DIED");
    quit_without_wait();
    throw;
  }
}

void wyqd_ha_rpc_client_request::really_flush_buffer(const char* data, length_type n) {
  try {
    try {
      qdgl_rpc_input_output::really_flush_buffer(data, n);
      resend_count_ = 0;
      return;
    } catch (...) {
    }
    // One call is enough, since resend() loops over the tries itself, and its success means that
    // the request has gone out on the new connection.
    if (resend()) return;
    wyqd_trace("ERROR: All retries failed...");
    throw exc_t(__FILE__, __LINE__, "all retries failed", 10054);
  } catch (...) {
    wyqd_trace("ERROR: Catch in Catch Exception: SERVER DIED");
    quit_without_wait();
    throw;
  }
}

// The count lives in the request and is reset only by a success, so failed tries add up across
// calls. The limit is read on each pass because a new handshake may change it.
bool wyqd_ha_rpc_client_request::resend() {
  while (resend_count_ < client_.getRetryLimit()) {
    ++resend_count_;
    try {
      qdgl_sleep(client_.getRetrySleep() * 1000);
      client_.get_socket().reconnect();
      // A reconnected socket is a new connection to the server: challenge first, then the
      // handshake, then the request.
      wyqd_answer_challenge(client_.get_socket(), kChallengeWaitSeconds);
      // During a handshake the request being re-sent is the handshake itself.
      if (!client_.isInInitialData()) client_.send_initial_data();
      qdgl_rpc_input_output::resend();
      resend_count_ = 0;
      return true;
    } catch (...) {
      wyqd_trace("Resend Failed Retry Limit:%d", resend_count_);
    }
  }
  wyqd_trace("Cannot try to Resend Limit:%d", resend_count_);
  return false;
}
