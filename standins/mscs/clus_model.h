// The cluster's object model: the objects are the keys of the cluster hive
// (HKLM\Cluster, MSCS's layout), their states live here.
//
//   ClusterName                      the cluster's name (REG_SZ)
//   Nodes\<number>                   NodeName
//   Groups\<uuid>                    Name, Contains, PersistentState, PreferredOwners
//   Resources\<uuid>                 Name, Type, DependsOn, PossibleOwners,
//                                    PersistentState; Parameters (private properties)
//   ResourceTypes\<name>             Name, DllName, LooksAlivePollInterval,
//                                    IsAlivePollInterval; Parameters;
//                                    Characteristics (what the type's DLL
//                                    would report for its resources; 0 when
//                                    absent)
//   Networks\<uuid>                  Name, Role, Address, AddressMask
//   NetworkInterfaces\<uuid>         Name, Node, Network, Adapter, Address
//   Quorum                           Path, Resource, MaxQuorumLogSize
//
// Threads: the connection threads call every operation; one mutex guards
// the states and the hive's writes; a transition with a delay or a DLL's
// resource runs on a thread of its own, taking the mutex at each step; the
// monitors' threads call on_report and on_lost; a restarting thread brings
// the resources of an ended monitor online again.
//
// Resources of a type whose DllName is not kBuiltinDll run in a resource
// monitor (clus_resmon.h): monitor 0, or one of their own when their
// SeparateMonitor is 1.  PendingTimeout (default 180000 ms) and the poll
// intervals are divided by QD_RESMON_TIME_DIVISOR (tests only; default 1).
//
// Invariants:
//   1. An object is one key below its kind's folder; its id is the key's
//      name, its name the value Name (compared without case; the first key
//      in the folder's order wins when two have one name).
//   2. A group with a transition under way (busy) is ClusterGroupPending;
//      every action on it or its resources meanwhile answers 5023.
//   3. A group's resources are exactly its Contains; a resource depends
//      only on resources of its own group, without cycles.
//   4. Every change of the hive made here goes to the quorum log (when it
//      is on) and raises its change on the ports.
//
// Resource states (with the type's delay d; d = 0 answers at once):
//   Offline  --online, d > 0-->  OnlinePending --d passed--> Online  (online)
//   Offline  --online, d = 0-->  Online                                (online)
//   Offline  --online, a DLL's type--> OnlinePending (997), the monitor's
//            report then: Online or Failed                  (online, dll_step)
//   OnlinePending --longer than PendingTimeout--> Failed, the monitor told
//            to Terminate                                          (dll_step)
//   Online   --the monitor's report 4 (IsAlive FALSE)--> Failed   (on_report)
//   Failed   --offline--> Offline, without the monitor             (dll_step)
//   Online, OnlinePending, OfflinePending --its monitor ended--> Failed, and
//            once kRestartDelayMs passed the online again, at most
//            RestartThreshold (3) times in RestartPeriod (900 s)   (on_lost)
//   Online   --offline, d > 0--> OfflinePending --d passed--> Offline  (offline)
//   Online   --fail-->           Failed (and its dependents)          (fail)
//   Failed   --offline-->        Offline                              (offline)
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clus_notify.h"
#include "clus_proplist.h"
#include "clus_resmon.h"
#include "mscs/clus_wire.h"
#include "qdwin/registry.h"

namespace mscs {

// The types whose resources this service runs itself (DllName kBuiltinDll).
extern const char* const kBuiltinTypes[5];
constexpr const char* kBuiltinDll = "clusres.dll";

// The names of the subkeys of base\path, in the registry's order.
std::vector<std::string> subkey_names(qdwin::HKEY base, const std::string& path);

// The folder below the hive's root of an object kind (clus_wire::kind).
const char* folder_of(uint32_t kind);

class cluster_model {
 public:
  // root: the open HKLM\Cluster; quorum_log: the log's file (empty: none).
  cluster_model(qdwin::HKEY root, notify_hub* hub, std::string quorum_log, std::string node_name);
  ~cluster_model();

  // Brings the groups whose PersistentState is 1 online.
  void start();
  // Ends the transitions and takes every resource offline (PersistentState
  // kept); later actions answer 5022.
  void stop();

  // Objects by name (the kind's not-found code) and their names.
  uint32_t open(uint32_t kind, const std::string& name, std::string* id);
  uint32_t name_of(uint32_t kind, const std::string& id, std::string* name);
  bool exists(uint32_t kind, const std::string& id);

  uint32_t information(std::string* cluster_name);
  uint32_t set_cluster_name(const std::string& name);
  uint32_t quorum(std::string* resource_name, std::string* path, uint32_t* max_size);
  uint32_t set_quorum(const std::string& resource, const std::string& path, uint32_t max_size);
  uint32_t set_network_priority(const std::vector<std::string>& networks);
  // Items of an enumeration of the cluster (kind 0) or an object.
  uint32_t enumerate(uint32_t kind, const std::string& id, uint32_t type,
                     std::vector<std::pair<uint32_t, std::string>>* items);

  uint32_t create_group(const std::string& name, std::string* id);
  uint32_t create_resource(const std::string& group, const std::string& name, const std::string& type,
                           uint32_t flags, std::string* id);
  uint32_t create_type(const std::string& name, const std::string& display, const std::string& dll,
                       uint32_t looks_alive, uint32_t is_alive);
  uint32_t remove(uint32_t kind, const std::string& id);
  uint32_t remove_type(const std::string& name);

  // state (signed), owner node, group (resources).
  uint32_t state(uint32_t kind, const std::string& id, int32_t* state, std::string* node,
                 std::string* group);
  uint32_t set_name(uint32_t kind, const std::string& id, const std::string& name);
  uint32_t set_group_nodes(const std::string& group, const std::vector<std::string>& nodes);
  // node: the target node's id, empty for none.
  uint32_t act(uint32_t kind, const std::string& id, uint32_t action, const std::string& node);
  uint32_t change_group(const std::string& resource, const std::string& group);
  uint32_t resource_node(const std::string& resource, const std::string& node, bool add);
  uint32_t dependency(const std::string& resource, const std::string& other, uint32_t how,
                      uint32_t* can);
  uint32_t object_id(uint32_t kind, const std::string& id, std::string* out);
  uint32_t network_name(const std::string& resource, std::string* out);
  uint32_t net_interface(const std::string& node, const std::string& network, std::string* out);
  // A *Control call: kind, the object's id (a type's name), code, input;
  // output (room bytes): *bytes written or needed (234).
  uint32_t control(uint32_t kind, const std::string& id, uint32_t code, const std::string& in,
                   uint32_t room, std::string* out, uint32_t* bytes);
  // The key path (below the root) of an object.
  uint32_t key_path(uint32_t kind, const std::string& id, std::string* path);

  // Registry changes through the interface: made on key (the handle of
  // path), logged and raised.
  uint32_t reg_create(qdwin::HKEY key, const std::string& path, const std::string& subkey, uint32_t options,
                      uint32_t sam, qdwin::HKEY* out, uint32_t* disposition);
  uint32_t reg_delete_key(qdwin::HKEY key, const std::string& path, const std::string& subkey);
  uint32_t reg_set_value(qdwin::HKEY key, const std::string& path, const std::string& name, uint32_t type,
                         const std::string& data);
  uint32_t reg_delete_value(qdwin::HKEY key, const std::string& path, const std::string& name);
  uint32_t reg_set_security(qdwin::HKEY key, const std::string& path, uint32_t information,
                            const std::string& descriptor);

  // Test controls.
  void set_delay(const std::string& type, uint32_t ms);
  void set_fail_start(const std::string& resource, bool on);

  qdwin::HKEY root() const { return root_; }

  // The monitors that run the DLLs' resources; set before start().
  void set_monitors(monitor_host* monitors) { monitors_ = monitors; }
  // A monitor's report of a resource (resmon_wire kReport).
  void on_report(const std::string& id, int32_t state, uint32_t code);
  // Monitor n ended: its resources fail; those that were online or coming
  // online are brought online again.
  void on_lost(uint32_t n, const std::vector<std::string>& ids);
  // The monitor a resource runs in (its process id, 0 for none) and the
  // last state and code it reported; false for a built-in resource.
  bool monitor_info(const std::string& resource, uint32_t* pid, int32_t* state, uint32_t* code);
  // A control of a DLL's resource or type (kind, id as control() takes
  // them) answered by the DLL: true and *rc; false when the cluster's own
  // answer (control()) is to be given.  Called without the mutex.
  bool dll_control(uint32_t kind, const std::string& id, uint32_t code, const std::string& in, uint32_t room,
                   std::string* out, uint32_t* bytes, uint32_t* rc);

  static constexpr uint32_t kDefaultPendingTimeoutMs = 180000;
  static constexpr uint32_t kDefaultLooksAliveMs = 5000;
  static constexpr uint32_t kDefaultIsAliveMs = 60000;
  static constexpr uint32_t kRestartDelayMs = 1000;
  static constexpr uint32_t kDefaultRestartThreshold = 3;
  static constexpr uint32_t kDefaultRestartPeriodMs = 900000;

 private:
  using lock = std::unique_lock<std::mutex>;
  struct step {
    std::string id;
    bool online;
  };
  // Hive helpers (paths below the root).
  std::vector<std::string> subkeys(const std::string& path);
  bool read_value(const std::string& path, const char* name, uint32_t* type, std::string* data);
  std::string get_sz(const std::string& path, const char* name);
  uint32_t get_dw(const std::string& path, const char* name, uint32_t fallback);
  std::vector<std::string> get_multi(const std::string& path, const char* name);
  uint32_t put_value(const std::string& path, const std::string& name, uint32_t type, const std::string& data);
  uint32_t put_sz(const std::string& path, const char* name, const std::string& v);
  uint32_t put_dw(const std::string& path, const char* name, uint32_t v);
  uint32_t put_multi(const std::string& path, const char* name, const std::vector<std::string>& v);
  uint32_t make_key(const std::string& path);
  uint32_t delete_tree(const std::string& path);
  void log_change(const std::string& what);

  std::string find_by_name(uint32_t kind, const std::string& name);
  std::string group_of(const std::string& resource);
  std::string type_of(const std::string& resource);
  uint32_t delay_of(const std::string& type);
  bool builtin(const std::string& type);
  int32_t resource_state(const std::string& id);
  int32_t group_state(const std::string& id);
  void set_resource_state(const std::string& id, int32_t s);
  void refresh_group(const std::string& group);
  std::vector<std::string> dependents(const std::string& id);  // transitive, nearest first
  std::vector<std::string> closure_depends(const std::string& id);  // deps first, id last
  std::vector<std::string> group_order(const std::string& group);  // dependencies first
  uint32_t run(lock& l, const std::string& group, std::vector<step> steps);
  bool do_step(const step& s);
  bool dll_step(lock& l, const step& s);
  void open_on_monitor(const std::string& id);
  void fail_with_dependents(const std::string& id);
  void restart_loop();
  uint32_t scaled(uint32_t ms) const { return ms / divisor_ ? ms / divisor_ : 1; }
  void raise(uint32_t bit, const std::string& name) { hub_->raise(bit, name); }
  uint32_t raise_name_of(uint32_t kind, const std::string& id);
  uint32_t own_node_id();
  std::string own_node();
  uint32_t props_get(const std::string& path, uint32_t room, std::string* out, uint32_t* bytes,
                     bool names_only);
  uint32_t props_set(const std::string& path, const std::string& in);

  qdwin::HKEY root_;
  notify_hub* hub_;
  std::string quorum_log_;
  std::string node_name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, int32_t> resource_states_;
  std::map<std::string, int32_t> group_states_;         // groups without resources
  std::map<std::string, int32_t> raised_group_states_;  // the state last raised
  std::set<std::string> busy_;
  std::map<std::string, uint32_t> delays_;  // folded type name
  std::set<std::string> fail_start_;        // folded resource name
  bool paused_ = false;
  struct transition {
    std::thread thread;
    bool done = false;  // under mu_: its last step is made
  };
  std::vector<std::unique_ptr<transition>> transitions_;
  // DLL resources.
  monitor_host* monitors_ = nullptr;
  uint32_t divisor_ = 1;
  uint32_t next_monitor_ = 1;
  struct dll_resource {
    uint32_t monitor = 0;
    bool open = true;       // false once its monitor ended
    int32_t reported = -1;  // the last state and code reported
    uint32_t code = 0;
  };
  std::map<std::string, dll_resource> on_monitor_;  // folded id: opened on a monitor
  std::map<std::string, int64_t> restart_;          // folded id: when to online it again (steady ms)
  std::map<std::string, std::vector<int64_t>> restarts_;  // folded id: its restarts' times
  // A transition's step waiting for the monitor (folded ids) and the state
  // a report or the monitor's end gave it: the step applies it, so that
  // the last state change and the end of the group's transition are one.
  std::set<std::string> waiting_;
  std::map<std::string, int32_t> results_;
  std::thread restarter_;
};

}  // namespace mscs
