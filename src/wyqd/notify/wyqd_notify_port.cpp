// wyqd_notify_port.cpp: a notification port's registrations, matching,
// queue, waiting getters and stream record.
#include "wyqd_notify_port.h"

#include <string.h>
#include <wctype.h>

#include <chrono>

#include "qdgl_exc.h"
#include "qdgl_rpc.h"
#include "qdgl_value.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

namespace {

constexpr auto kCloseWait = std::chrono::milliseconds(5000);

// The first base.size() characters of path equal base, without case.
bool starts_ci(const std::wstring& path, const std::wstring& base) {
  if (path.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i)
    if (towupper(static_cast<wint_t>(path[i])) != towupper(static_cast<wint_t>(base[i]))) return false;
  return true;
}

// Numbers travel as the value form's 32-bit integers (bit 31 as the sign).
int i32(uint32_t v) { return static_cast<int>(v); }

// Casting back undoes i32(): 0xFFFFFFFF is written as -1 and read here as 0xFFFFFFFF again.
uint32_t read_u32(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return static_cast<uint32_t>(v.as_int());
}

std::wstring read_text(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  (void)v.as_uni();  // throws unless UNI
  return wyqd_wide(v);
}

// A count from a stream: at most the RPC message limit.
uint32_t read_count(qdgl_input& in) {
  // Checked before the count drives a loop in the port's stream constructor; a count equal to the
  // limit still passes.
  const uint32_t n = read_u32(in);
  if (n > qdgl_rpc_max_message_size())
    exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_NOTIFY_READ_FAILED);
  return n;
}

// Replaces whatever f throws with the one write error, so callers of the records' stream_out never
// see the stream's own exception. Nothing here takes back values f wrote before it failed.
template <class F>
uint32_t write_record(F&& f) {
  try {
    f();
    return 0;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_NOTIFY_WRITE_FAILED);
  }
  return WYQD_RC_NOTIFY_WRITE_FAILED;
}

// Both record constructors read through this. A throw leaves the constructor, so a half-read
// record never comes into being.
template <class F>
void read_record(F&& f) {
  try {
    f();
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_NOTIFY_READ_FAILED);
  }
}

}  // namespace

const std::wstring& wyqd_notify_property_root() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. raise_event also uses its length to cut paths.
  static const std::wstring root = L"Tallowmere\\Property";
  return root;
}

// For base "G1", path "G10" passes the prefix test but has '0' at index 2, so it fails; "G1\X" has
// the backslash there and passes. A base must not end in a backslash: with "G1\" the character
// tested would be 'X'.
bool wyqd_notify_path_under(const std::wstring& path, const std::wstring& base) {
  if (base.empty()) return true;
  if (!starts_ci(path, base)) return false;
  return path.size() == base.size() || path[base.size()] == L'\\';
}

// Handle, name, key, filter, cluster: this order differs from the stream's, and four of the five
// are uint32_t, so swapped arguments would compile.
wyqd_notify_notification::wyqd_notify_notification(uint32_t handle, std::wstring name, uint32_t key,
                                                   uint32_t f, uint32_t cluster)
    : object_handle(handle), object_name(std::move(name)), notify_key(key), filter(f), cluster_handle(cluster) {}

// The reads must keep the exact order of stream_out below; the values carry no field names to tell
// them apart.
wyqd_notify_notification::wyqd_notify_notification(qdgl_input& in) {
  read_record([&] {
    notify_key = read_u32(in);
    filter = read_u32(in);
    object_handle = read_u32(in);
    object_name = read_text(in);
    cluster_handle = read_u32(in);
  });
}

uint32_t wyqd_notify_notification::stream_out(qdgl_output& out) const {
  return write_record([&] {
    out << i32(notify_key) << i32(filter) << i32(object_handle) << wyqd_uni_value(object_name) << i32(cluster_handle);
  });
}

wyqd_notification_event::wyqd_notification_event(uint32_t s, uint32_t key, uint32_t f, std::wstring n,
                                                 std::wstring o)
    : status(s), notify_key(key), filter(f), name(std::move(n)), object(std::move(o)) {}

wyqd_notification_event::wyqd_notification_event(qdgl_input& in) {
  read_record([&] {
    status = read_u32(in);
    notify_key = read_u32(in);
    filter = read_u32(in);
    name = read_text(in);
    object = read_text(in);
  });
}

uint32_t wyqd_notification_event::stream_out(qdgl_output& out) const {
  return write_record([&] {
    out << i32(status) << i32(notify_key) << i32(filter) << wyqd_uni_value(name) << wyqd_uni_value(object);
  });
}

wyqd_notify_port::wyqd_notify_port(const GUID* uuid, const qdgl_client_id& owner) : owner_(owner) {
  if (!uuid) throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  uuid_ = *uuid;
}

// Closed state, waiting getters and the turn are not in the record, so a rebuilt port starts open
// with its turn free.
wyqd_notify_port::wyqd_notify_port(qdgl_input& in) {
  try {
    qdgl_value id;
    in >> id;
    const auto& bytes = id.as_bin();
    // Must precede the memcpy, which reads sizeof(GUID) bytes whatever the value's real length.
    if (bytes.length() != sizeof(GUID))
      exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_NOTIFY_READ_FAILED);
    memcpy(&uuid_, static_cast<const unsigned char*>(bytes), sizeof(GUID));
    owner_ = qdgl_client_id(in);
    const uint32_t n = read_count(in);
    // Replaying the registrations oldest first through register_notification puts the entries back
    // in the same newest-first order as on the port that wrote the record.
    for (uint32_t i = 0; i < n; ++i) register_notification(wyqd_notify_notification(in));
    const uint32_t m = read_count(in);
    // Pushed straight to the queue in recorded order; no getter can be waiting on a port still
    // being built.
    for (uint32_t i = 0; i < m; ++i) queue_.push_back(wyqd_notification_event(in));
  } catch (...) {
    wyqd_trace("In ERROR qdgl_input constructor catch\n");
    throw;
  }
}

// An exception leaving a destructor would end the process, hence the empty catch. The call can
// take as long as close() waits for its getters.
wyqd_notify_port::~wyqd_notify_port() {
  try {
    close();
  } catch (...) {
  }
}

void wyqd_notify_port::set_uuid(const GUID& uuid) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  uuid_ = uuid;
}

GUID wyqd_notify_port::uuid() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return uuid_;
}

// Takes no lock because owner_ is set only while the port is constructed.
bool wyqd_notify_port::owned_by(const qdgl_client_id& client) const {
  return client.get_UUID() == owner_.get_UUID();
}

void wyqd_notify_port::add_entry(uint32_t key, uint32_t bit, const std::wstring& name, uint32_t handle,
                                 int subtree) {
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // At the front, so for one change the newest registration's event is queued ahead of those of
    // older registrations.
    entries_.push_front(wyqd_notify_filter_entry{key, bit, name, handle, subtree});
  } catch (...) {
    wyqd_trace("In catch Filter:0x%X Key:%d ERROR", bit, static_cast<int>(key));
    exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_GENERAL_FAILURE);
  }
}

// Splits the mask into entries of one bit each, because raise_event compares bits for equality. A
// filter of 0x30 plus the subtree bit gives two entries, 0x10 and 0x20, both with subtree 1.
uint32_t wyqd_notify_port::register_notification(const wyqd_notify_notification& r) {
  try {
    const uint32_t h = r.object_handle, k = r.notify_key, m = r.filter;
    const std::wstring& n = r.object_name;
    const int s = (m & CLUSTER_CHANGE_REGISTRY_SUBTREE) ? 1 : 0;
    // Stores handle 0 even when the registration has one, so raise_event matches these entries
    // only for changes raised with handle 0.
    auto named = [&](uint32_t bit) {
      if (m & bit) add_entry(k, bit, n, 0, 0);
    };
    // A registration with an object handle gets no entry for these bits; otherwise the empty name
    // lets the entry match any object.
    auto wide = [&](uint32_t bit) {
      if ((m & bit) && h == 0) add_entry(k, bit, std::wstring(), 0, 0);
    };
    named(0x10000000);
    // These three bits must stay the same as those in is_registry(), which decides the matching
    // rule in raise_event.
    for (uint32_t bit : {0x10u, 0x20u, 0x40u})
      if (m & bit) add_entry(k, bit, n, 0, s);
    wide(0x20000000);
    named(0x1);
    named(0x2);
    wide(0x4);
    for (uint32_t bit : {0x8u, 0x100u, 0x200u}) named(bit);
    wide(0x400);
    for (uint32_t bit : {0x800u, 0x1000u, 0x2000u}) named(bit);
    wide(0x4000);
    named(0x8000);
    for (uint32_t bit : {0x10000u, 0x20000u, 0x100000u, 0x200000u, 0x400000u, 0x800000u, 0x1000000u,
                         0x2000000u, 0x4000000u, 0x8000000u, 0x40000000u})
      wide(bit);
    // The object handle takes precedence. With object handle 0 and cluster handle 7, the entry
    // matches a close raised with handle 7; with cluster handle 0xFFFFFFFF the bit yields no
    // entry.
    if (m & CLUSTER_CHANGE_HANDLE_CLOSE) {
      if (h != 0)
        add_entry(k, CLUSTER_CHANGE_HANDLE_CLOSE, n, h, 0);
      else if (r.cluster_handle != 0xFFFFFFFFu)
        add_entry(k, CLUSTER_CHANGE_HANDLE_CLOSE, n, r.cluster_handle, 0);
    }
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // This list is what stream_out writes and the stream constructor replays, so a registration
    // has to be here to survive a state transfer.
    registrations_.push_back(r);
    return 0;
  } catch (...) {
    wyqd_trace("ERROR catch\n");
    exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_GENERAL_FAILURE);
  }
  return WYQD_RC_GENERAL_FAILURE;
}

// f must be a single bit: a value with several bits joined equals no entry's filter. The lock is
// held across the put_event calls, which lock again, so it has to be recursive.
void wyqd_notify_port::raise_event(uint32_t f, const std::wstring& R, const std::wstring& K, uint32_t A) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  try {
    const std::wstring& root = wyqd_notify_property_root();
    for (const wyqd_notify_filter_entry& e : entries_) {
      if (e.filter != f) continue;
      if (!e.is_registry()) {
        // Object names compare exactly, case included, unlike the registry paths below.
        if ((e.object_name.empty() || e.object_name == R) && A == e.object_handle)
          put_event(wyqd_notification_event(0, e.notify_key, f, K, R));
      } else if (!wyqd_notify_path_under(R, root)) {
        continue;
      } else if (e.subtree) {
        if (!wyqd_notify_path_under(R, e.object_name)) continue;
        // With R "Tallowmere\Property\Groups\G1", K "Color" and entry name
        // "Tallowmere\Property\Groups", the erase leaves "\G1\Color" and the event carries
        // "G1\Color". If R is the entry's own key and K is empty, the event's name is empty.
        std::wstring p = K.empty() ? R : R + L"\\" + K;
        p.erase(0, e.object_name.empty() ? root.size() : e.object_name.size());
        if (!p.empty() && p[0] == L'\\') p.erase(0, 1);
        put_event(wyqd_notification_event(0, e.notify_key, f, p, p));
      } else if (e.object_name.empty() || (wyqd_notify_path_under(R, e.object_name) &&
                                           R.size() == e.object_name.size())) {
        put_event(wyqd_notification_event(0, e.notify_key, f, K, K));
      }
    }
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    throw;
  }
}

// Does nothing on a closed port. Exceptions are traced and end here, so raise_event goes on to its
// remaining entries.
void wyqd_notify_port::put_event(const wyqd_notification_event& e) {
  try {
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      if (closed_) return;
      // Tested before the push: with 9999 events queued one more fits, with 10000 the new one is
      // dropped and the older ones stay.
      if (queue_.size() >= WYQD_NOTIFY_MAX_EVENTS) {
        if (!dropped_traced_) {
          std::string id;
          qdwin::UuidToString(&uuid_, &id);
          wyqd_trace("Notify port %s full: %zu events queued, later ones dropped\n", id.c_str(),
                     queue_.size());
          dropped_traced_ = true;
        }
        return;
      }
      queue_.push_back(e);
    }
    // All getters wake and test the queue again; one that finds it emptied by another keeps
    // waiting. Under raise_event the outer hold keeps them out until all matches are queued.
    event_cv_.notify_all();
  } catch (...) {
    wyqd_trace("In ERROR catch\n");
  }
}

// The caller must not already hold the port lock: the wait releases one level of the recursive
// mutex, and a second level would shut out put_event and close(). On a time-out or close only
// out.status is set.
void wyqd_notify_port::get_event(uint32_t timeout_ms, wyqd_notification_event& out, int remove) {
  std::unique_lock<std::recursive_mutex> hold(lock_);
  try {
    auto take = [&] {
      // Without remove the event stays at the front, so the next call returns the same one.
      out = queue_.front();
      out.status = 0;
      if (remove) queue_.pop_front();
    };
    if (closed_) {
      out.status = 6;
      return;
    }
    // Tested before the time-out, so a call with timeout_ms 0 still gets an event that is already
    // queued.
    if (!queue_.empty()) return take();
    if (timeout_ms == 0) {
      out.status = 258;
      return;
    }
    // Counts only getters that really wait; close() waits for this to return to 0.
    ++waiting_;
    auto ready = [&] { return closed_ || !queue_.empty(); };
    bool woke = true;
    // Kept apart because 0xFFFFFFFF taken as milliseconds would end after about 49.7 days.
    if (timeout_ms == WYQD_NOTIFY_INFINITE)
      event_cv_.wait(hold, ready);
    else
      woke = event_cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), ready);
    --waiting_;
    // Has to come before take(): close() empties the queue, so a getter woken by it would find no
    // front event.
    if (closed_) {
      out.status = 6;
      left_cv_.notify_all();
    } else if (!woke) {
      out.status = 258;
    } else {
      take();
    }
  } catch (...) {
    wyqd_trace("In ERROR catch\n");
    out.status = 6;
  }
}

void wyqd_notify_port::close() {
  std::unique_lock<std::recursive_mutex> hold(lock_);
  // A second call returns at once, without waiting for getters that are still leaving.
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  event_cv_.notify_all();
  // The wait releases the lock, which the getters need in order to wake and count themselves out.
  // Its result is not used: after the limit close() returns anyway.
  left_cv_.wait_for(hold, kCloseWait, [&] { return waiting_ == 0; });
}

bool wyqd_notify_port::closed() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return closed_;
}

// Holds the lock throughout, so each count agrees with the records after it. Unlike the records'
// stream_out, it returns the error code instead of throwing.
uint32_t wyqd_notify_port::stream_out(qdgl_output& out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  try {
    out << qdgl_value(qdgl_refcounted_vector_of<unsigned char>(reinterpret_cast<const unsigned char*>(&uuid_),
                                                               static_cast<int>(sizeof(GUID))));
    // Caught just below, which gives a non-zero return the same trace and code as an exception.
    if (owner_.stream_out(out) != 0) throw WYQD_RC_NOTIFY_WRITE_FAILED;
    out << static_cast<int>(registrations_.size());
    for (const auto& r : registrations_) r.stream_out(out);
    out << static_cast<int>(queue_.size());
    for (const auto& e : queue_) e.stream_out(out);
    return 0;
  } catch (...) {
    wyqd_trace("In ERROR catch\n");
    return WYQD_RC_NOTIFY_WRITE_FAILED;
  }
}

// Uses its own mutex, held only to test and set the flag, so a taken turn does not block
// raise_event or get_event. With wait_ms 0 a free turn is still taken.
bool wyqd_notify_port::take_turn(uint32_t wait_ms) {
  std::unique_lock<std::mutex> hold(turn_lock_);
  auto free = [&] { return !turn_taken_; };
  if (wait_ms == WYQD_NOTIFY_INFINITE)
    turn_cv_.wait(hold, free);
  else if (!turn_cv_.wait_for(hold, std::chrono::milliseconds(wait_ms), free))
    return false;
  turn_taken_ = true;
  return true;
}

// Call only after take_turn returned true; otherwise it would free a turn that another get holds.
// Waking one waiter is enough, since only one can take it.
void wyqd_notify_port::give_turn() {
  {
    std::lock_guard<std::mutex> hold(turn_lock_);
    turn_taken_ = false;
  }
  turn_cv_.notify_one();
}

size_t wyqd_notify_port::queued() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return queue_.size();
}

size_t wyqd_notify_port::registrations() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return registrations_.size();
}

size_t wyqd_notify_port::entries() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return entries_.size();
}

// Copied under the lock, so the caller can walk the result while the port keeps changing.
std::deque<wyqd_notification_event> wyqd_notify_port::events() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return queue_;
}
