// wyqd_notify_manager.cpp: the port list, the port operations by uuid, the
// state stream section and the change generators.
#include "wyqd_notify_manager.h"

#include <chrono>

#include "qdgl_exc.h"
#include "qdgl_rpc.h"
#include "qdgl_value_array.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_util.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"
#include "wyqd_upcalls.h"
#include "wyut.h"

namespace {
// g_self_lock covers the pointer only, not the object. getSelf hands out a reference after
// releasing it, so users of the manager must have finished before destroy runs.
wyqd_notify_manager* g_self = nullptr;
std::mutex g_self_lock;

constexpr uint32_t kNoLastCreated = 0x2003000du;

std::string text_of(const GUID& g) {
  std::string s;
  qdwin::UuidToString(&g, &s);
  return s;
}

bool same(const GUID& a, const GUID& b) { return qdwin::UuidCompare(&a, &b, nullptr) == 0; }

std::string utf8(const std::wstring& w) { return wyqd_narrow(w); }

// The generator's trace line: "Notify <what> <text>..." (and the number
// when it is not 0).
void note(const char* what, std::initializer_list<std::wstring> texts, int number = 0) {
  std::string line = std::string("Notify ") + what;
  for (const std::wstring& t : texts) line += " " + utf8(t);
  if (number != 0) line += " " + std::to_string(number);
  wyqd_trace("%s\n", line.c_str());
}
}  // namespace

void wyqd_notify_manager::create() {
  std::lock_guard<std::mutex> hold(g_self_lock);
  if (g_self) throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
  g_self = new wyqd_notify_manager();
}

wyqd_notify_manager& wyqd_notify_manager::getSelf() {
  std::lock_guard<std::mutex> hold(g_self_lock);
  if (!g_self) throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  return *g_self;
}

void wyqd_notify_manager::destroy() {
  wyqd_notify_manager* m;
  {
    std::lock_guard<std::mutex> hold(g_self_lock);
    if (!g_self) throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
    m = g_self;
    // The pointer is cleared under the lock and the object deleted after it, so closing the ports
    // does not hold up getSelf, which throws from here on.
    g_self = nullptr;
  }
  delete m;
}

wyqd_notify_manager::~wyqd_notify_manager() {
  // An exception leaving a destructor would end the process, so a failure while closing ports is
  // only traced.
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto& p : ports_) p->close();
    ports_.clear();
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

// Linear search in list order. The shared pointer returned keeps the port usable after the caller
// has released lock_.
std::shared_ptr<wyqd_notify_port> wyqd_notify_manager::find(const GUID& uuid) {
  for (auto& p : ports_)
    if (same(p->uuid(), uuid)) return p;
  return nullptr;
}

uint32_t wyqd_notify_manager::CreateClusterNotifyPort(const GUID* port, uint32_t filter, uint32_t key,
                                                      GUID& out, const qdgl_client_id& client,
                                                      uint32_t cluster_handle) {
  wyqd_trace("PortHandle=%p Filter=0x%X Key=%d ClusterAddress=0x%X", static_cast<const void*>(port), filter,
             static_cast<int>(key), cluster_handle);
  try {
    if (!port) {
      GUID id{};
      uint32_t rc = qdwin::UuidCreate(&id);
      if (rc != 0) {
        wyqd_trace("UUID Create ERROR rc=%d\n", static_cast<int>(rc));
        return WYQD_RC_GENERAL_FAILURE;
      }
      auto made = std::make_shared<wyqd_notify_port>(&id, client);
      // The new port gets its first registration before it enters the list, so a refused
      // registration leaves ports_, last_created_ and out untouched, and no generator sees a port
      // without a filter.
      rc = made->register_notification(wyqd_notify_notification(0, L"", key, filter, cluster_handle));
      if (rc != 0) return rc;
      std::lock_guard<std::recursive_mutex> hold(lock_);
      ports_.push_back(made);
      out = id;
      // Remembers the uuid under which set_global_uuid_for_last_created_port will look for this
      // port. There is one such slot, so the rename must come before the next create.
      last_created_ = id;
      return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto p = find(*port);
    if (!p || !p->owned_by(client)) {
      wyqd_trace("Cannot find handle in PortList\n");
      return WYQD_RC_INVALID_PARAMETER;
    }
    // The caller's cluster_handle is used only for a new port; here 0xFFFFFFFF goes in its place,
    // as in RegisterClusterNotify.
    uint32_t rc = p->register_notification(wyqd_notify_notification(0, L"", key, filter, 0xFFFFFFFFu));
    if (rc == 0) {
      out = *port;
      // Set for an existing port too, so that the rename following this create finds this port and
      // not the one created before it.
      last_created_ = *port;
    }
    return rc;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return WYQD_RC_GENERAL_FAILURE;
  }
}

uint32_t wyqd_notify_manager::set_global_uuid_for_last_created_port(const GUID& uuid) {
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // last_created_ keeps the old uuid after the rename, so this is meant to be called once per
    // successful create. A second call looks for a uuid that the port no longer bears.
    auto p = find(last_created_);
    if (!p) {
      wyqd_trace("Cannot find last created port\n");
      return kNoLastCreated;
    }
    p->set_uuid(uuid);
    return 0;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return WYQD_RC_GENERAL_FAILURE;
  }
}

uint32_t wyqd_notify_manager::RegisterClusterNotify(const GUID& port, uint32_t filter, uint32_t key,
                                                    const std::wstring& object_name, uint32_t object_handle,
                                                    const qdgl_client_id& client) {
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto p = find(port);
    // A missing port and a foreign owner get the same answer, so a client cannot tell from the
    // code which of the two it was.
    if (!p || !p->owned_by(client)) {
      wyqd_trace("Cannot find local handle\n");
      return WYQD_RC_INVALID_PARAMETER;
    }
    return p->register_notification(
        wyqd_notify_notification(object_handle, object_name, key, filter, 0xFFFFFFFFu));
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return WYQD_RC_GENERAL_FAILURE;
  }
}

uint32_t wyqd_notify_manager::get_event(const GUID& port, wyqd_notification_event& out, uint32_t timeout_ms,
                                        int remove, const qdgl_client_id& client) {
  try {
    std::shared_ptr<wyqd_notify_port> p;
    {
      // The lock covers the lookup only. The generators need lock_ to queue an event, so a getter
      // that kept it while waiting would block the very event it waits for.
      std::lock_guard<std::recursive_mutex> hold(lock_);
      p = find(port);
    }
    if (!p || !p->owned_by(client)) {
      wyqd_trace("Cannot find local handle\n");
      return WYQD_RC_INVALID_PARAMETER;
    }
    p->get_event(timeout_ms, out, remove);
    // The port reports its outcome in the event's status field, so the return value and out.status
    // agree whenever the port was found and nothing was thrown.
    return out.status;
  } catch (...) {
    wyqd_trace(" In catch ERROR\n");
    return WYQD_RC_GENERAL_FAILURE;
  }
}

uint32_t wyqd_notify_manager::take_turn(const GUID& port, const qdgl_client_id& client, uint32_t wait_ms,
                                        wyqd_notify_turn* turn) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The pointer is kept in the turn itself, so its destructor can give the turn back even when
    // the port has left the list meanwhile.
    turn->port = find(port);
  }
  if (!turn->port || !turn->port->owned_by(client)) {
    // Drops the reference to a port of another owner, so that a refused turn does not prolong that
    // port's life.
    turn->port.reset();
    wyqd_trace("Cannot find local handle\n");
    return WYQD_RC_INVALID_PARAMETER;
  }
  // held stays false here, so the destructor gives back no turn that was never taken. It must be
  // set only after take_turn has succeeded.
  if (!turn->port->take_turn(wait_ms)) return 258;
  turn->held = true;
  return 0;
}

uint32_t wyqd_notify_manager::CloseClusterNotifyPort(const GUID& port, const qdgl_client_id& client) {
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto it = ports_.begin(); it != ports_.end(); ++it) {
      if (!same((*it)->uuid(), port)) continue;
      // The uuid has matched but the owner has not, so the search ends and the caller gets the
      // answer for an unknown port.
      if (!(*it)->owned_by(client)) break;
      // The list may hold the last reference, so this copy keeps the port alive across the erase
      // for the close call. The iterator is not used after the erase.
      std::shared_ptr<wyqd_notify_port> p = *it;
      ports_.erase(it);
      p->close();
      return 0;
    }
    wyqd_trace("Cannot find local handle\n");
    return WYQD_RC_INVALID_PARAMETER;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return WYQD_RC_GENERAL_FAILURE;
  }
}

void wyqd_notify_manager::client_died(const qdgl_client_id& id) {
  note("client_died", {wyqd_wide(id.get_UUID().c_str())}, id.get_connection_id());
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A client may own several ports, so the loop goes through the whole list. erase returns the
    // next position, which is why only the other branch advances the iterator.
    for (auto it = ports_.begin(); it != ports_.end();) {
      if ((*it)->owned_by(id)) {
        std::shared_ptr<wyqd_notify_port> p = *it;
        wyqd_trace("Notify port %s closed: its client died\n", text_of(p->uuid()).c_str());
        it = ports_.erase(it);
        p->close();
      } else {
        ++it;
      }
    }
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    // Unlike the change generators, which only trace a failure, this hands it on as an error.
    // Ports closed before the failure stay closed and out of the list.
    exc_t::throw_w32_error(__FILE__, __LINE__, WYQD_RC_GENERAL_FAILURE);
  }
}

int wyqd_notify_manager::stream_out(qdgl_output& out) {
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The count goes first because reset reads it to know how many ports follow. lock_ is held to
    // the end so that the count and the ports written agree.
    out << static_cast<int>(ports_.size());
    for (auto& p : ports_)
      if (p->stream_out(out) != 0) throw WYQD_RC_NOTIFY_WRITE_FAILED;
    return 0;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return static_cast<int>(WYQD_RC_NOTIFY_WRITE_FAILED);
  }
}

int wyqd_notify_manager::reset(qdgl_input& in) {
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Closing comes before clearing because a waiting getter holds its own pointer: dropping only
    // the list's pointer would leave it waiting on a port that no generator reaches any more.
    for (auto& p : ports_) p->close();
    ports_.clear();
    qdgl_value count;
    in >> count;
    const uint32_t n = static_cast<uint32_t>(count.as_int());
    // Bounds the count before any port is built from it. A negative count is caught as well, since
    // -1 becomes 4294967295 as unsigned. By now the old ports are gone, so a failed reset does not
    // bring them back.
    if (n > qdgl_rpc_max_message_size()) throw WYQD_RC_NOTIFY_READ_FAILED;
    // Each port reads its own part of the stream in its constructor, so the ports must be built in
    // the order in which stream_out wrote them.
    for (uint32_t i = 0; i < n; ++i) ports_.push_back(std::make_shared<wyqd_notify_port>(in));
    return 0;
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return static_cast<int>(WYQD_RC_NOTIFY_READ_FAILED);
  }
}

std::string wyqd_notify_manager::dump_lines() {
  std::string s;
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto& p : ports_) {
      s += "notify port " + text_of(p->uuid()) + " owner " + utf8(wyqd_wide(p->owner().get_UUID().c_str())) +
           ":" + std::to_string(p->owner().get_connection_id()) + " registrations " +
           std::to_string(p->registrations()) + " queued " + std::to_string(p->queued()) + "\n";
    }
  } catch (...) {
    // The lines built before the failure are still returned, so a dump can be shorter than the
    // port list.
    wyqd_trace("In catch ERROR\n");
  }
  return s;
}

std::vector<std::shared_ptr<wyqd_notify_port>> wyqd_notify_manager::ports() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Returns a copy of the list, so the caller can go through it without lock_ while ports come and
  // go.
  return ports_;
}

void wyqd_notify_manager::raise(const char* what, uint32_t bit, const std::wstring& object, std::wstring name,
                                int kind, uint32_t handle) {
  try {
    // kind has three uses: above 0 it is the object kind for a name lookup, 0 means the name is
    // taken as given, and below 0 the change has no name, so only the object is traced.
    if (kind >= 0)
      note(what, {object, name});
    else
      note(what, {object});
    if (kind < 0) kind = 0;
    // The lookup runs before lock_ is taken, so port operations do not wait for it. A name that
    // was passed in is used without a lookup.
    if (name.empty() && kind != 0 && wyqd_config_uuid_to_name(object, kind, &name) != 0) return;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto& p : ports_) p->raise_event(bit, object, name, handle);
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

void wyqd_notify_manager::raise_all(const std::vector<change>& changes) {
  try {
    // One hold of the lock spans the whole batch, so no other generator's change can land between
    // these in a port's queue.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto& p : ports_)
      for (const change& c : changes) p->raise_event(c.bit, c.object, c.name, 0);
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

namespace {
std::wstring w(const wyqd_notify_manager::uni& u) { return wyqd_wide(u); }
}  // namespace

void wyqd_notify_manager::created_group(uni u, uni n) {
  raise("created_group", CLUSTER_CHANGE_GROUP_ADDED, w(u), w(n), 0);
}
void wyqd_notify_manager::deleted_group(uni u, uni n) {
  raise("deleted_group", CLUSTER_CHANGE_GROUP_DELETED, w(u), w(n), 0);
}
void wyqd_notify_manager::created_resource(uni u, uni n, uni gu, uni gn) {
  note("created_resource", {w(u), w(n), w(gu), w(gn)});
  // The group's property change is queued ahead of the added resource; deleted_resource uses the
  // opposite order, the resource first and then its group. Clients receive the events in this
  // order.
  raise_all({{CLUSTER_CHANGE_GROUP_PROPERTY, w(gu), w(gn)}, {CLUSTER_CHANGE_RESOURCE_ADDED, w(u), w(n)}});
}
void wyqd_notify_manager::deleted_resource(uni u, uni n, uni gu, uni gn) {
  note("deleted_resource", {w(u), w(n), w(gu), w(gn)});
  raise_all({{CLUSTER_CHANGE_RESOURCE_DELETED, w(u), w(n)}, {CLUSTER_CHANGE_GROUP_PROPERTY, w(gu), w(gn)}});
}
void wyqd_notify_manager::change_cluster_group(const qdgl_value& uuids, const qdgl_value& names, uni ou,
                                               uni on, uni nu, uni nn) {
  note("change_cluster_group", {w(ou), w(on), w(nu), w(nn)});
  try {
    const qdgl_value_array& ids = uuids.as_value_array();
    const qdgl_value_array& ns = names.as_value_array();
    // The two arrays are parallel: entry i of one is the uuid and entry i of the other the name of
    // the same resource. The check comes before anything is raised, so a mismatch queues no event
    // at all.
    if (ids.get_size() != ns.get_size())
      throw exc_assertion_failed_t(__FILE__, __LINE__,
                                   "assertion failed: resUUIDArray.get_size() == resNameArray.get_size()");
    std::vector<change> changes;
    for (unsigned i = 0; i < ids.get_size(); ++i)
      changes.push_back({CLUSTER_CHANGE_RESOURCE_STATE, wyqd_wide(ids[i]), wyqd_wide(ns[i])});
    // The resources come first, then the old group, then the new one. Moving three resources
    // therefore offers each port 3 + 2 = 5 changes.
    changes.push_back({CLUSTER_CHANGE_GROUP_PROPERTY, w(ou), w(on)});
    changes.push_back({CLUSTER_CHANGE_GROUP_PROPERTY, w(nu), w(nn)});
    raise_all(changes);
  } catch (const exc_t& e) {
    // Nothing is passed on to the caller. This handler exists to trace the exception's code, which
    // the general one below cannot do.
    wyqd_trace("Catch ERROR exc rc=0x%X\n", e.code);
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}
void wyqd_notify_manager::created_resource_type(uni t, uni n) {
  raise("created_resource_type", CLUSTER_CHANGE_RESOURCE_TYPE_ADDED, w(t), w(n), 0);
}
void wyqd_notify_manager::deleted_resource_type(uni t, uni n) {
  raise("deleted_resource_type", CLUSTER_CHANGE_RESOURCE_TYPE_DELETED, w(t), w(n), 0);
}
void wyqd_notify_manager::created_netinterface(uni u, uni n) {
  raise("created_netinterface", CLUSTER_CHANGE_NETINTERFACE_ADDED, w(u), w(n), 0);
}
void wyqd_notify_manager::deleted_netinterface(uni u, uni n) {
  raise("deleted_netinterface", CLUSTER_CHANGE_NETINTERFACE_DELETED, w(u), w(n), 0);
}
void wyqd_notify_manager::added_node(uni u, uni n) { raise("added_node", CLUSTER_CHANGE_NODE_ADDED, w(u), w(n), 0); }
void wyqd_notify_manager::evicted_node(uni u, uni n) {
  raise("evicted_node", CLUSTER_CHANGE_NODE_DELETED, w(u), w(n), 0);
}
// Kind 0 here and in cluster_state: an empty name is passed to the ports as it is, without a
// lookup.
void wyqd_notify_manager::quorum_state(uni u, uni n) {
  raise("quorum_state", CLUSTER_CHANGE_QUORUM_STATE, w(u), w(n), 0);
}
void wyqd_notify_manager::cluster_state(uni u, uni n) {
  raise("cluster_state", CLUSTER_CHANGE_CLUSTER_STATE, w(u), w(n), 0);
}
// From here to netinterface_property the generators pass an object kind, so a caller that knows
// only the uuid may leave the name empty and have raise look it up.
void wyqd_notify_manager::resource_state(uni u, uni n) {
  raise("resource_state", CLUSTER_CHANGE_RESOURCE_STATE, w(u), w(n), WYUT_CLUSTER_RESOURCE);
}
void wyqd_notify_manager::group_state(uni u, uni n) {
  raise("group_state", CLUSTER_CHANGE_GROUP_STATE, w(u), w(n), WYUT_CLUSTER_GROUP);
}
void wyqd_notify_manager::node_state(uni u, uni n) {
  raise("node_state", CLUSTER_CHANGE_NODE_STATE, w(u), w(n), WYUT_CLUSTER_NODE);
}
void wyqd_notify_manager::network_state(uni u, uni n) {
  raise("network_state", CLUSTER_CHANGE_NETWORK_STATE, w(u), w(n), WYUT_CLUSTER_NETWORK);
}
void wyqd_notify_manager::netinterface_state(uni u, uni n) {
  raise("netinterface_state", CLUSTER_CHANGE_NETINTERFACE_STATE, w(u), w(n), WYUT_CLUSTER_NETINTERFACE);
}
void wyqd_notify_manager::resource_property(uni u, uni n) {
  raise("resource_property", CLUSTER_CHANGE_RESOURCE_PROPERTY, w(u), w(n), WYUT_CLUSTER_RESOURCE);
}
void wyqd_notify_manager::group_property(uni u, uni n) {
  raise("group_property", CLUSTER_CHANGE_GROUP_PROPERTY, w(u), w(n), WYUT_CLUSTER_GROUP);
}
void wyqd_notify_manager::node_property(uni u, uni n) {
  raise("node_property", CLUSTER_CHANGE_NODE_PROPERTY, w(u), w(n), WYUT_CLUSTER_NODE);
}
void wyqd_notify_manager::network_property(uni u, uni n) {
  raise("network_property", CLUSTER_CHANGE_NETWORK_PROPERTY, w(u), w(n), WYUT_CLUSTER_NETWORK);
}
void wyqd_notify_manager::netinterface_property(uni u, uni n) {
  raise("netinterface_property", CLUSTER_CHANGE_NETINTERFACE_PROPERTY, w(u), w(n), WYUT_CLUSTER_NETINTERFACE);
}
// Back to kind 0: the name is not looked up, even when it is empty.
void wyqd_notify_manager::cluster_property(uni o, uni n) {
  raise("cluster_property", CLUSTER_CHANGE_CLUSTER_PROPERTY, w(o), w(n), 0);
}
void wyqd_notify_manager::closed_handle(uni i, uni n, int h) {
  // raise would trace the texts without the handle number, so this generator traces and offers the
  // event itself. The name is used as given.
  note("closed_handle", {w(i), w(n)}, h);
  try {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto& p : ports_) p->raise_event(CLUSTER_CHANGE_HANDLE_CLOSE, w(i), w(n), static_cast<uint32_t>(h));
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}
// The subkey travels in the event's name field, next to the key as the object.
void wyqd_notify_manager::registry_name(uni k, uni s) {
  raise("registry_name", CLUSTER_CHANGE_REGISTRY_NAME, w(k), w(s), 0);
}
void wyqd_notify_manager::registry_attributes(uni k) {
  // Kind -1 keeps the empty name out of the trace line; raise then treats it as 0, so no lookup is
  // tried for a registry key.
  raise("registry_attributes", CLUSTER_CHANGE_REGISTRY_ATTRIBUTES, w(k), L"", -1);
}
void wyqd_notify_manager::registry_value(uni k) {
  raise("registry_value", CLUSTER_CHANGE_REGISTRY_VALUE, w(k), L"", -1);
}

namespace {

// The server manager's ping check reports a dropped client through this.
void client_died_upcall(const qdgl_client_id& id) { wyqd_notify_manager::getSelf().client_died(id); }

// The registering call returns nothing, so the comma expression supplies the true that initialises
// the constant. The manager itself need not exist yet, because getSelf is called only when a
// client's death is reported; without a manager at that moment it throws.
const bool g_client_died_registered =
    (wyqd_upcalls_register_client_died(client_died_upcall), true);

}  // namespace
