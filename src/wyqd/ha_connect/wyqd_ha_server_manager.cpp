// wyqd_ha_server_manager.cpp: the connection table, replay records, ping
// check and in-progress requests.
#include "wyqd_ha_server_manager.h"

#include <chrono>

#include "qdgl_callback.h"
#include "qdgl_exc.h"
#include "qdgl_timer.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "wygl_gs_peer.h"
#include "wyqd_internal_state.h"
#include "wyqd_trace.h"
#include "wyqd_upcalls.h"

namespace {
// Set by create() and cleared by destroy() with no lock, so neither may run while another thread
// can still reach the manager through getSelf().
wyqd_ha_server_manager* g_self = nullptr;

std::string uuid_text(const qdgl_client_id& id) {
  return static_cast<const char*>(qdgl_uni_to_qdgl_str(id.get_UUID().c_str()));
}

// Holds a qdgl_guard for a scope.
class guard_hold {
 public:
  // Scoped, so an exception leaves the critical region during unwinding; the catch blocks below
  // run and trace without the lock.
  explicit guard_hold(qdgl_guard& g) : g_(g) { g_.enterCriticalRegion(); }
  ~guard_hold() { g_.leaveCriticalRegion(); }
  guard_hold(const guard_hold&) = delete;
  guard_hold& operator=(const guard_hold&) = delete;

 private:
  qdgl_guard& g_;
};
}  // namespace

// An id without a UUID throws before the record enters the table; client_connection_established()
// traces that and the table stays as it was.
wyqd_ha_connection::wyqd_ha_connection(const qdgl_client_id& id) : id_(id) {
  if (id.get_UUID().empty()) {
    wyqd_trace("In ERROR catch\n");
    throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  }
}

// Reads in the order stream_out() writes: id, reply bytes, command header. The kill mark starts
// false, so a restored record survives the first ping check.
wyqd_ha_connection::wyqd_ha_connection(qdgl_input& in) {
  try {
    id_ = qdgl_client_id(in);
    qdgl_value bytes;
    in >> bytes;
    const auto& b = bytes.as_bin();
    // The length is passed explicitly, so a reply containing zero bytes is restored whole.
    last_response_.assign(reinterpret_cast<const char*>(static_cast<const unsigned char*>(b)),
                          b.length());
    last_command_ = wyqd_ha_command(in);
    // A bad header shows only as a flag, so it is turned into an exception here; otherwise reset()
    // would accept the record.
    if (!last_command_.isConnectionOkay()) {
      wyqd_trace("Reading lastCommand FAILED\n");
      throw exc_invalid_state_t(__FILE__, __LINE__, "exc_invalid_state");
    }
  } catch (...) {
    wyqd_trace("In ERROR qdgl_input constructor catch\n");
    throw;
  }
}

int wyqd_ha_connection::stream_out(qdgl_output& out) const {
  try {
    id_.stream_out(out);
    qdgl_refcounted_vector_of<unsigned char> bytes(
        reinterpret_cast<const unsigned char*>(last_response_.data()),
        static_cast<int>(last_response_.size()));
    out << qdgl_value(bytes) << last_command_;
    return 0;
  } catch (...) {
    wyqd_trace("In ERROR catch\n");
    return static_cast<int>(WYQD_RC_STATE_WRITE_FAILED);
  }
}

qdgl_output& operator<<(qdgl_output& out, const wyqd_ha_connection& c) {
  int rc = c.stream_out(out);
  // Throws the plain int code, not an exception object; the manager's stream_out() catches it with
  // catch (...).
  if (rc != 0) throw rc;
  return out;
}

wyqd_ha_server_manager::wyqd_ha_server_manager() {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  ping_timeout_ = s.ha_ping_timeout;
  sleep_time_ = s.ha_sleep_before_retry;
  retry_limit_ = s.ha_max_retries;
  // The settings must be set before this, since the period is computed from ping_timeout_: T = 130
  // gives 520. The callback holds a raw this, so the entry has to be removed before the object
  // goes.
  ping_entry_ = qdgl_timer::getSelf().add_periodic(
      new qdgl_member_function_callback<wyqd_ha_server_manager, int>(
          this, &wyqd_ha_server_manager::checkForClient),
      getServerPingTimeOut());
}

wyqd_ha_server_manager::~wyqd_ha_server_manager() {
  try {
    if (ping_entry_ != 0 && !qdgl_timer::getSelf().remove(ping_entry_))
      wyqd_trace("Failed to remove ping alaram:0x%lX\n", ping_entry_.load());
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
  ping_entry_ = 0;
}

void wyqd_ha_server_manager::create() {
  try {
    // A second create() throws and leaves the existing manager in place. destroy() without a
    // manager only traces.
    if (g_self) throw exc_already_exists_t("wyqd_ha_server_manager", __LINE__, "exc_already_exists");
    g_self = new wyqd_ha_server_manager();
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    throw;
  }
}

void wyqd_ha_server_manager::destroy() {
  try {
    if (!g_self) throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
    delete g_self;
    g_self = nullptr;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

wyqd_ha_server_manager& wyqd_ha_server_manager::getSelf() {
  // Code that may run without a manager asks exists() first, as the handshake and the request
  // constructor do.
  if (!g_self) throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  return *g_self;
}

bool wyqd_ha_server_manager::exists() { return g_self != nullptr; }

// The caller must hold lock_ and keep it for as long as it uses the iterator, because the ping
// check and client_connection_ended() erase records.
std::list<wyqd_ha_connection>::iterator wyqd_ha_server_manager::find(const qdgl_client_id& id) {
  for (auto it = table_.begin(); it != table_.end(); ++it)
    if (it->getClientID() == id) return it;
  return table_.end();
}

// Leaves the local table alone; the record is added by client_connection_established(). No lock is
// held while waiting for the group's answer, since the threads applying group decisions need
// lock_. A failure is only traced, so the handshake goes on.
void wyqd_ha_server_manager::client_connection_created(const qdgl_client_id& id) {
  try {
    qdgl_gs_peer_request request(qdgl_gs_peer::peer());
    request << wyqd_ha_command(WYQD_CMD_CONNECTION_ESTABLISHED, 0, id);
    id.stream_out(request);
    request.end_of_request();
    qdgl_value rc;
    request >> rc;
    if (!rc.is_int() || rc.as_int() != 0)
      wyqd_trace("ERROR: Connection Create Peer FAILED rc=%d\n", rc.is_int() ? rc.as_int() : -1);
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

void wyqd_ha_server_manager::client_connection_established(const qdgl_client_id& id) {
  try {
    guard_hold hold(lock_);
    // A reconnecting client keeps its record, with the last command and reply needed to answer a
    // re-send. A kill mark is kept as well; only command_executed() clears it.
    if (find(id) == table_.end()) {
      table_.emplace_back(id);
    } else {
      wyqd_trace("Reconnection established for Client ID:%d UUID:%s\n", id.get_connection_id(),
                 uuid_text(id).c_str());
    }
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

void wyqd_ha_server_manager::client_connection_ended(const qdgl_client_id& id) {
  try {
    guard_hold hold(lock_);
    table_.remove_if([&](const wyqd_ha_connection& c) { return c.getClientID() == id; });
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

int wyqd_ha_server_manager::command_executed(const wyqd_ha_command& cmd, const std::string& reply) {
  try {
    guard_hold hold(lock_);
    int rc = 0;
    auto it = find(cmd.getClientID());
    if (it != table_.end()) {
      // The connection family's own requests (the reconnection's
      // handshake, pings) must not replace the request a reconnecting
      // client is about to send again.
      if (cmd.getFamily() != 0x08) it->command_executed(cmd, reply);
    } else {
      wyqd_trace("ERROR: Connection Not Found\n");
      rc = static_cast<int>(WYQD_RC_CONNECTION_NOT_FOUND);
    }
    // Compares the UUID alone, so a command on connection 1 of a client also clears the mark on
    // its connection 2. This runs even when the command's own connection was not found.
    for (auto& c : table_)
      if (c.getClientID().get_UUID() == cmd.getClientID().get_UUID()) c.doNotKillInNextPing();
    return rc;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return static_cast<int>(WYQD_RC_GENERAL_FAILURE);
  }
}

bool wyqd_ha_server_manager::repeated_command(const wyqd_ha_command& cmd, std::string& reply) {
  try {
    guard_hold hold(lock_);
    auto it = find(cmd.getClientID());
    if (it == table_.end()) {
      wyqd_trace("ERROR: Cannot find the Connection object\n");
      return false;
    }
    const wyqd_ha_command& last = it->get_last_command();
    if (!(last == cmd)) return false;
    wyqd_trace("Equal to last Cmd:%d Seg:%d Last Cmd:%d: Seq%d\n", cmd.getCommand(),
               cmd.getSequenceNo(), last.getCommand(), last.getSequenceNo());
    // Copied under the lock, so the caller's reply stays valid if the record is replaced or erased
    // afterwards.
    reply = it->get_last_response();
    return true;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return false;
  }
}

bool wyqd_ha_server_manager::is_this_connection_marked(const qdgl_client_id& id) {
  try {
    guard_hold hold(lock_);
    auto it = find(id);
    if (it == table_.end()) {
      wyqd_trace("ERROR: Cannot find the Connection object\n");
      return false;
    }
    return it->shouldBeKilled();
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return false;
  }
}

bool wyqd_ha_server_manager::has_connection(const qdgl_client_id& id) {
  guard_hold hold(lock_);
  return find(id) != table_.end();
}

// Gives uuid:connection pairs separated by single spaces, such as "A:1 B:2"; an empty table gives
// an empty string.
std::string wyqd_ha_server_manager::describe() {
  guard_hold hold(lock_);
  std::string text;
  for (const auto& c : table_) {
    if (!text.empty()) text += ' ';
    text += uuid_text(c.getClientID()) + ":" + std::to_string(c.getClientID().get_connection_id());
  }
  return text;
}

// A silent client is marked by one check and dropped by the next. With T = 130 and checks 520
// seconds apart, that is between 520 and 1040 seconds after its last executed command.
void wyqd_ha_server_manager::checkForClient(const int&) {
  // Zero until the constructor has stored the timer entry; a tick arriving before that does
  // nothing.
  if (ping_entry_ == 0) return;
  try {
    guard_hold hold(lock_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->shouldBeKilled()) {
        // The inner try keeps one failing upcall from stopping the walk; the record is erased
        // either way. The upcall runs with lock_ held, so it must not wait for a thread that needs
        // this lock.
        try {
          wyqd_upcall_client_died(it->getClientID());
        } catch (...) {
          wyqd_trace("In ERROR catch\n");
        }
        it = table_.erase(it);
      } else {
        it->killInNextPing();
        ++it;
      }
    }
  } catch (...) {
    wyqd_trace("In ERROR catch\n");
  }
}

int wyqd_ha_server_manager::stream_out(qdgl_output& out) {
  try {
    guard_hold hold(lock_);
    // reset() reads these four integers in the same order and uses the count to know how many
    // records follow, so both must change together.
    out << ping_timeout_ << sleep_time_ << retry_limit_ << static_cast<int>(table_.size());
    for (const auto& c : table_) out << c;
    return 0;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return static_cast<int>(WYQD_RC_STATE_WRITE_FAILED);
  }
}

// Nothing is rolled back: a malformed record leaves the new settings and the records read before
// it, and the non-zero return is the caller's only sign. A negative count is rejected before
// anything is changed.
int wyqd_ha_server_manager::reset(qdgl_input& in) {
  int old_timeout = ping_timeout_;
  try {
    {
      guard_hold hold(lock_);
      qdgl_value t, s, r, n;
      in >> t >> s >> r >> n;
      int count = n.as_int();
      if (count < 0) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
      ping_timeout_ = t.as_int();
      sleep_time_ = s.as_int();
      retry_limit_ = r.as_int();
      table_.clear();
      for (int i = 0; i < count; ++i) table_.emplace_back(in);
    }
    // The period depends on T alone, so other settings need no new timer entry. lock_ is already
    // released here, so a ping check waiting for it can finish.
    if (ping_timeout_ != old_timeout) resetTimer();
    return 0;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return static_cast<int>(WYQD_RC_STATE_READ_FAILED);
  }
}

void wyqd_ha_server_manager::resetTimer() {
  // Throws instead of adding a second entry, which would run the check twice per period and drop
  // clients too early. reset() reports this as a read failure.
  if (!qdgl_timer::getSelf().remove(ping_entry_)) {
    wyqd_trace("Failed to remove ping alarm:0x%lX\n", ping_entry_.load());
    throw exc_invalid_state_t(__FILE__, __LINE__, "exc_invalid_state");
  }
  ping_entry_ = qdgl_timer::getSelf().add_periodic(
      new qdgl_member_function_callback<wyqd_ha_server_manager, int>(
          this, &wyqd_ha_server_manager::checkForClient),
      getServerPingTimeOut());
}

namespace {
// The client id is compared explicitly because requests of all clients share one list;
// repeated_command() has already picked the record by id.
bool same_request(const wyqd_ha_command& a, const wyqd_ha_command& b) {
  return a == b && a.getClientID() == b.getClientID();
}
}  // namespace

// Each true must be paired with end_request(), or the entry stays and every re-send is refused.
// Finished entries kept for their waiters do not count as in progress.
bool wyqd_ha_server_manager::begin_request(const wyqd_ha_command& cmd) {
  std::lock_guard<std::mutex> hold(progress_lock_);
  for (const auto& p : progress_)
    if (!p.done && same_request(p.cmd, cmd)) return false;
  in_progress entry;
  entry.cmd = cmd;
  progress_.push_back(entry);
  return true;
}

// The record is updated before the entry is finished, so a re-send that no longer finds the entry
// can find the final reply in the record. The two locks are taken one after the other, never
// nested.
void wyqd_ha_server_manager::end_request(const wyqd_ha_command& cmd, const std::string& reply) {
  {
    // The reply as sent replaces the group's outcome in the record.
    guard_hold hold(lock_);
    auto it = find(cmd.getClientID());
    // Skipped when the record holds another command, so a late reply cannot overwrite a newer
    // request's.
    if (it != table_.end() && it->get_last_command() == cmd) it->command_executed(cmd, reply);
  }
  std::lock_guard<std::mutex> hold(progress_lock_);
  for (auto it = progress_.begin(); it != progress_.end(); ++it) {
    if (it->done || !same_request(it->cmd, cmd)) continue;
    if (it->waiters == 0) {
      progress_.erase(it);
    } else {
      it->done = true;
      it->reply = reply;
    }
    break;
  }
  // Waiters for different requests share this condition variable, so all are woken and each checks
  // its own entry.
  progress_cv_.notify_all();
}

bool wyqd_ha_server_manager::wait_in_progress(const wyqd_ha_command& cmd, std::string& reply,
                                              long ms) {
  std::unique_lock<std::mutex> hold(progress_lock_);
  // Finished entries match too, so a re-send arriving while others still collect the reply gets it
  // at once.
  auto match = [&]() {
    for (auto it = progress_.begin(); it != progress_.end(); ++it)
      if (same_request(it->cmd, cmd)) return it;
    return progress_.end();
  };
  auto it = match();
  // No entry gives the same false as a time-out; the request may have ended just before, with
  // nobody waiting.
  if (it == progress_.end()) return false;
  // The count keeps end_request() from erasing the entry, so the iterator stays valid while the
  // wait releases the lock.
  ++it->waiters;
  progress_cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return it->done; });
  bool done = it->done;
  if (done) reply = it->reply;
  // The last waiter removes a finished entry: with two, the first lowers the count to 1 and the
  // second erases. After a time-out the unfinished entry is left for end_request().
  if (--it->waiters == 0 && it->done) progress_.erase(it);
  return done;
}
