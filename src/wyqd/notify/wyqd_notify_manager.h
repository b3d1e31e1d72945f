// wyqd_notify_manager.h: the cluster service's notification ports, one
// manager per process, the same ports on every node.
//
// Who calls: the notification family (wyqd_notify_family.h) in the voting
// and applying phases of its requests, on every node, one request at a
// time; the waiting get on the client's worker thread; the change
// generators from the request families' phases (every node); client_died
// from the connection table's check; stream_out / reset from the join's
// state transfer; create at start-up, destroy at shutdown; dump_lines from
// the SIGUSR1 status dump.
//
// A port is found by uuid (the first of the list).  Port operations return
// 0 or a code:
//   0x20000000  no such port, or the client's process is not the owner's
//               (every node answers alike: the owner is on every copy)
//   0x20000004  an exception, or no uuid for a new port
//   0x2003000d  the rename found no port under the last created uuid
// A create names no port (a new one, with this node's own uuid until the
// applying phase's set_global_uuid_for_last_created_port) or an existing
// one (its filter added; a CLUSTER_CHANGE_HANDLE_CLOSE bit then adds no
// entry).
//
// Ports are held by shared pointers: a close, a client's death or a reset
// drops the list's pointer and closes the port (waking its getters), and a
// getter's own pointer keeps the object until it leaves.
//
// Every generator traces "Notify <generator> <texts>" (the daemon's trace)
// and offers the change to every port in list order; a name lookup (kinds
// of wyqd_config_uuid_to_name) runs first for the generators that take one
// and an unknown object queues nothing.  Generators never throw.
//
// Locks: the manager lock, then a port's lock; get_event waits without the
// manager lock.  create twice throws exc_already_exists_t, destroy without
// a manager exc_does_not_exist_t, getSelf without one exc_assertion_failed_t
// "unexpected null pointer".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdgl_client_id.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "wyqd_notify_port.h"

// A get's turn on one port of the serving node (wyqd_notify_manager::take_turn).
struct wyqd_notify_turn {
  std::shared_ptr<wyqd_notify_port> port;
  bool held = false;
  wyqd_notify_turn() = default;
  wyqd_notify_turn(const wyqd_notify_turn&) = delete;
  wyqd_notify_turn& operator=(const wyqd_notify_turn&) = delete;
  ~wyqd_notify_turn() {
    if (held) port->give_turn();
  }
};

class wyqd_notify_manager {
 public:
  using uni = qdgl_ntarray_of<unsigned short, 0>;

  static void create();
  // The start-up's older form; the directory is not used (the manager
  // traces to the daemon's trace).
  static void create(const std::string&) { create(); }
  static wyqd_notify_manager& getSelf();
  static void destroy();

  uint32_t CreateClusterNotifyPort(const GUID* port, uint32_t filter, uint32_t key, GUID& out,
                                   const qdgl_client_id& client, uint32_t cluster_handle);
  uint32_t set_global_uuid_for_last_created_port(const GUID& uuid);
  uint32_t RegisterClusterNotify(const GUID& port, uint32_t filter, uint32_t key,
                                 const std::wstring& object_name, uint32_t object_handle,
                                 const qdgl_client_id& client);
  uint32_t get_event(const GUID& port, wyqd_notification_event& out, uint32_t timeout_ms, int remove,
                     const qdgl_client_id& client);
  uint32_t CloseClusterNotifyPort(const GUID& port, const qdgl_client_id& client);
  // Waits up to wait_ms (WYQD_NOTIFY_INFINITE: without end) for the port's
  // turn: 0 (turn held), 258, or 0x20000000 (no port, not the owner's).
  uint32_t take_turn(const GUID& port, const qdgl_client_id& client, uint32_t wait_ms,
                     wyqd_notify_turn* turn);
  void client_died(const qdgl_client_id& id);

  int stream_out(qdgl_output& out);
  int reset(qdgl_input& in);

  // The SIGUSR1 dump: one line per port, "notify port <uuid> owner
  // <uuid>:<connection> registrations <n> queued <m>\n", in list order.
  std::string dump_lines();
  // Tests: the ports in list order (shared pointers).
  std::vector<std::shared_ptr<wyqd_notify_port>> ports();

  void created_group(uni uuid, uni name);
  void deleted_group(uni uuid, uni name);
  void created_resource(uni uuid, uni name, uni group_uuid, uni group_name);
  void deleted_resource(uni uuid, uni name, uni group_uuid, uni group_name);
  void change_cluster_group(const qdgl_value& uuids, const qdgl_value& names, uni old_uuid,
                            uni old_name, uni new_uuid, uni new_name);
  void created_resource_type(uni type, uni name);
  void deleted_resource_type(uni type, uni name);
  void created_netinterface(uni uuid, uni name);
  void deleted_netinterface(uni uuid, uni name);
  void added_node(uni uuid, uni name);
  void evicted_node(uni uuid, uni name);
  void quorum_state(uni uuid, uni name);
  void cluster_state(uni uuid, uni name);
  void resource_state(uni uuid, uni name);
  void group_state(uni uuid, uni name);
  void node_state(uni uuid, uni name);
  void network_state(uni uuid, uni name);
  void netinterface_state(uni uuid, uni name);
  void resource_property(uni uuid, uni name);
  void group_property(uni uuid, uni name);
  void node_property(uni uuid, uni name);
  void network_property(uni uuid, uni name);
  void netinterface_property(uni uuid, uni name);
  void cluster_property(uni object, uni name);
  void closed_handle(uni id, uni name, int handle);
  void registry_name(uni key, uni subkey);
  void registry_attributes(uni key);
  void registry_value(uni key);

 private:
  wyqd_notify_manager() = default;
  ~wyqd_notify_manager();
  std::shared_ptr<wyqd_notify_port> find(const GUID& uuid);  // under lock_
  // One change to every port (the name looked up first when kind != 0 and
  // the name is empty).
  void raise(const char* what, uint32_t bit, const std::wstring& object, std::wstring name, int kind,
             uint32_t handle = 0);
  // Several changes, all of them for one port before the next.
  struct change {
    uint32_t bit;
    std::wstring object, name;
  };
  void raise_all(const std::vector<change>& changes);

  std::recursive_mutex lock_;
  GUID last_created_{};
  std::vector<std::shared_ptr<wyqd_notify_port>> ports_;
};
