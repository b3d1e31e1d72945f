// wyqd_notify_port.h: one notification port of a cluster API client -- its
// owner, registrations, filter entries and queue of changes not yet taken
// -- and the three records it keeps.
//
// Every node keeps a copy of every port; only the voted phases of the
// notification family and the change generators (all run on every node, in
// the same order) change one, so the copies stay equal (wyqd_notify_manager.h).
//
// Registration: one filter entry per change bit of the registration's mask,
// each put at the front (newest first).  Object kinds carry the registration's
// object name; cluster-wide kinds are taken only from a registration without
// an object handle (empty name: any object); CLUSTER_CHANGE_REGISTRY_SUBTREE
// only marks the three registry entries; CLUSTER_CHANGE_HANDLE_CLOSE awaits
// the object handle, or the cluster handle of a port-making registration.
//
// Matching (raise_event f, object R, key K, handle A), entries newest first,
// at most one event per entry whose bit is f:
//   object rule   not registry; name empty or R; A == entry's handle
//                 -> event (name K, object R)
//   subtree rule  registry, subtree; R under the property root; R equal to
//                 or below the entry's name -> name and object: the path
//                 R\K below the entry's name (below the root for an empty
//                 name), without its leading backslash
//   exact rule    registry, no subtree; R under the property root; R equal
//                 to the entry's name or the name empty -> name, object K
// Key paths compare as the registry compares key names: without regard to
// case and by whole components ("G1" is not a prefix of "G10").
//
// Queue: oldest first, at most WYQD_NOTIFY_MAX_EVENTS events; a change
// beyond it is dropped (alike on every node: the queues are equal), traced
// once per port.
//
// Taking (get_event): the front event, waiting up to the time-out for one
// (0xFFFFFFFF without end); the out event's status 0, 258 (time ran out) or
// 6 (the port closed).  close() wakes every waiting getter and waits up to
// 5000 ms for them to leave; the port object itself lives as long as any
// holder of its shared pointer (a getter keeps one), so nothing frees it
// under a getter.
//
// Gets of one port take turns on the serving node: take_turn() is held
// from the wait to the group's outcome (wyqd_notify_server.cpp).
//
// Stream record (the manager's state transfer), values in order: BIN 16
// bytes uuid (memory order), owner (UNI uuid, INT connection), INT number of
// registrations, each (key, filter, object handle, UNI name, cluster
// handle), INT number of events, each (status, key, filter, UNI name, UNI
// object).  Numbers travel as the value form's 32-bit integers.
// The reader rebuilds the filter entries from the registrations; a count
// above the RPC message limit fails the read (WYQD_RC_NOTIFY_READ_FAILED).
//
// Threads: the port lock guards registrations, entries, queue and waiters;
// the manager calls in holding its own lock first (lock order: manager,
// then port), except get_event, which it calls without.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "qdgl_client_id.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdwin/uuid.h"
#include "qdwin/wincluster.h"  // the CLUSTER_CHANGE_ bits

using GUID = qdwin::UUID;


constexpr uint32_t WYQD_RC_NOTIFY_READ_FAILED = 0x20660000u;
constexpr uint32_t WYQD_RC_NOTIFY_WRITE_FAILED = 0x20660001u;
constexpr size_t WYQD_NOTIFY_MAX_EVENTS = 10000;
constexpr uint32_t WYQD_NOTIFY_INFINITE = 0xFFFFFFFFu;

// The key below which the cluster objects' registry keys lie.
const std::wstring& wyqd_notify_property_root();
// Whether path is base or below it, by whole components, without case
// ("" is below every base only when base is "").
bool wyqd_notify_path_under(const std::wstring& path, const std::wstring& base);

// One registration as the client gave it.
struct wyqd_notify_notification {
  uint32_t object_handle = 0;
  std::wstring object_name;
  uint32_t notify_key = 0;
  uint32_t filter = 0;
  uint32_t cluster_handle = 0xFFFFFFFFu;

  wyqd_notify_notification() = default;
  wyqd_notify_notification(uint32_t handle, std::wstring name, uint32_t key, uint32_t filter,
                           uint32_t cluster);
  explicit wyqd_notify_notification(qdgl_input& in);  // throws 0x20660000
  uint32_t stream_out(qdgl_output& out) const;        // throws 0x20660001
};

// One change kind of one registration.
struct wyqd_notify_filter_entry {
  uint32_t notify_key = 0;
  uint32_t filter = 0;
  std::wstring object_name;
  uint32_t object_handle = 0;
  int subtree = 0;
  bool is_registry() const { return filter == 0x10 || filter == 0x20 || filter == 0x40; }
};

// One queued change.
struct wyqd_notification_event {
  uint32_t status = 0;
  uint32_t notify_key = 0;
  uint32_t filter = 0;
  std::wstring name;
  std::wstring object;

  wyqd_notification_event() = default;
  wyqd_notification_event(uint32_t status, uint32_t key, uint32_t filter, std::wstring name,
                          std::wstring object);
  explicit wyqd_notification_event(qdgl_input& in);  // throws 0x20660000
  uint32_t stream_out(qdgl_output& out) const;       // throws 0x20660001
};

class wyqd_notify_port {
 public:
  // A null uuid throws exc_assertion_failed_t "unexpected null pointer".
  wyqd_notify_port(const GUID* uuid, const qdgl_client_id& owner);
  // From a stream record; traces and rethrows on failure.
  explicit wyqd_notify_port(qdgl_input& in);
  ~wyqd_notify_port();
  wyqd_notify_port(const wyqd_notify_port&) = delete;
  wyqd_notify_port& operator=(const wyqd_notify_port&) = delete;

  void set_uuid(const GUID& uuid);
  GUID uuid() const;
  const qdgl_client_id& owner() const { return owner_; }
  // Whether the client is of the owner's process (connection not compared).
  bool owned_by(const qdgl_client_id& client) const;

  uint32_t register_notification(const wyqd_notify_notification& n);
  void raise_event(uint32_t filter, const std::wstring& object, const std::wstring& key,
                   uint32_t handle);
  void put_event(const wyqd_notification_event& e);
  void get_event(uint32_t timeout_ms, wyqd_notification_event& out, int remove);
  uint32_t stream_out(qdgl_output& out);

  // Empties the queue, wakes every waiting getter (status 6) and waits up
  // to 5000 ms for them to leave; later gets answer 6 at once.  Idempotent.
  void close();
  bool closed() const;

  size_t queued() const;
  size_t registrations() const;
  size_t entries() const;
  std::deque<wyqd_notification_event> events() const;  // a copy, oldest first
  // The gets' turn on the serving node: true once taken (waiting up to
  // wait_ms, WYQD_NOTIFY_INFINITE without end); give_turn hands it on.
  bool take_turn(uint32_t wait_ms);
  void give_turn();

 private:
  void add_entry(uint32_t key, uint32_t bit, const std::wstring& name, uint32_t handle, int subtree);

  mutable std::recursive_mutex lock_;
  std::condition_variable_any event_cv_;  // an event queued, or the close
  std::condition_variable_any left_cv_;   // a getter left after the close
  GUID uuid_{};
  qdgl_client_id owner_;
  std::deque<wyqd_notify_notification> registrations_;
  std::deque<wyqd_notify_filter_entry> entries_;
  std::deque<wyqd_notification_event> queue_;
  int waiting_ = 0;
  bool closed_ = false;
  bool dropped_traced_ = false;
  std::mutex turn_lock_;
  std::condition_variable turn_cv_;
  bool turn_taken_ = false;
};
