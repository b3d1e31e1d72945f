/*
 * Models a cluster whose configuration lives in the registry below root_ and whose resource, group
 * and pause states live in memory. Requests enter through methods that take mu_, then use helpers
 * that expect it held to look up ids, write values and raise notifications. State changes become
 * ordered lists of steps: run() carries them out on the spot or on a transition thread, where
 * dll_step() waits for a monitor's answer, delivered by on_report() or on_lost(). A lost monitor
 * can also queue a restart for restart_loop(). start() launches that loop and brings persistent
 * groups online; stop() joins the threads and then marks the groups' resources offline.
 */
#include "clus_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "mscs/resmon_wire.h"
#include "qdwin/cluster.h"
#include "qdwin/svc.h"  // ERROR_CIRCULAR_DEPENDENCY
#include "qdwin/uuid.h"

namespace mscs {

using namespace qdwin;
namespace w = clus_wire;

// control() and network_name() compare against "Physical Disk" and "Network Name" as literals, so
// the spelling of those entries has to agree with them.
const char* const kBuiltinTypes[5] = {"IP Address", "Network Name", "Time Service", "Physical Disk",
                                      "Local Quorum"};

// The empty string stands for a kind without a folder, the cluster itself among them; exists()
// tests for it and refuses such kinds.
const char* folder_of(uint32_t kind) {
  switch (kind) {
    case w::kResource: return "Resources";
    case w::kGroup: return "Groups";
    case w::kNetwork: return "Networks";
    case w::kNetInterface: return "NetworkInterfaces";
    case w::kNode: return "Nodes";
    case w::kResourceType: return "ResourceTypes";
    default: return "";
  }
}

namespace {

// The code open(), name_of() and key_path() return for an id or name that does not resolve. Many
// other methods answer ERROR_INVALID_HANDLE for a bad id instead, so the two are not
// interchangeable.
uint32_t not_found_code(uint32_t kind) {
  switch (kind) {
    case w::kResource: return ERROR_RESOURCE_NOT_FOUND;
    case w::kGroup: return ERROR_GROUP_NOT_FOUND;
    case w::kNetwork: return ERROR_CLUSTER_NETWORK_NOT_FOUND;
    case w::kNetInterface: return ERROR_CLUSTER_NETINTERFACE_NOT_FOUND;
    case w::kNode: return ERROR_CLUSTER_NODE_NOT_FOUND;
    case w::kResourceType: return ERROR_RESOURCE_TYPE_NOT_FOUND;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// The notification bit raised when a property or the name of an object of this kind changes; a
// kind not listed falls back to the cluster's bit.
uint32_t property_bit(uint32_t kind) {
  switch (kind) {
    case w::kResource: return CLUSTER_CHANGE_RESOURCE_PROPERTY;
    case w::kGroup: return CLUSTER_CHANGE_GROUP_PROPERTY;
    case w::kNetwork: return CLUSTER_CHANGE_NETWORK_PROPERTY;
    case w::kNetInterface: return CLUSTER_CHANGE_NETINTERFACE_PROPERTY;
    case w::kNode: return CLUSTER_CHANGE_NODE_PROPERTY;
    case w::kResourceType: return CLUSTER_CHANGE_RESOURCE_TYPE_PROPERTY;
    default: return CLUSTER_CHANGE_CLUSTER_PROPERTY;
  }
}

// An empty side adds no backslash, so the cluster's own path "" can be joined like another:
// join("", "Groups") is "Groups", join("Groups", "x") is "Groups\x".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

bool pending(int32_t s) { return s == ClusterResourceOnlinePending || s == ClusterResourceOfflinePending; }

// The four bytes in host order, the layout get_dw() copies back with memcpy.
std::string dword_bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// How a value's data reads in the quorum log: text quoted, else hex.
std::string hex(const std::string& data);
// wide tells how text was stored: true for data written through the W calls, false for what
// put_value() writes through the A calls. A wrong flag would garble the log line but not the
// stored value.
std::string shown(uint32_t type, const std::string& data, bool wide) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return hex(data);
  std::string text = wide ? utf8_of_wide(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t))
                          : std::string(data.c_str());
  return "\"" + text + "\"";
}

// Two lower-case digits for a byte, high half first: the bytes 0x1f 0x00 read "1f00".
std::string hex(const std::string& data) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}


}  // namespace

cluster_model::cluster_model(HKEY root, notify_hub* hub, std::string quorum_log, std::string node_name)
    : root_(root), hub_(hub), quorum_log_(std::move(quorum_log)), node_name_(std::move(node_name)) {
  // strtoul gives 0 for text that is no number, so such text, like a value outside 1 to 10000,
  // leaves divisor_ at its initial value.
  if (const char* d = std::getenv("QD_RESMON_TIME_DIVISOR")) {
    unsigned long v = std::strtoul(d, nullptr, 10);
    if (v >= 1 && v <= 10000) divisor_ = uint32_t(v);
  }
}

cluster_model::~cluster_model() { stop(); }

// ---- hive helpers ------------------------------------------------------------

std::vector<std::string> subkey_names(HKEY base, const std::string& path) {
  // The names are collected in full before the caller acts on them. delete_tree() relies on this,
  // since deleting keys during an enumeration by index would shift the keys still to come. A key
  // that cannot be opened yields an empty list, the same as a key without subkeys.
  std::vector<std::string> out;
  HKEY k = nullptr;
  if (RegOpenKeyExA(base, path.c_str(), 0, KEY_READ, &k) != 0) return out;
  for (DWORD i = 0; i < 100000; ++i) {
    char name[512];
    // In: the room in name with its terminator. Out: the length without it, which is why the
    // string is built from the count. It is set anew in each round because the call overwrites it.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    out.emplace_back(name, chars);
  }
  RegCloseKey(k);
  return out;
}

std::vector<std::string> cluster_model::subkeys(const std::string& path) { return subkey_names(root_, path); }

// Asks first for the size and type, then for the data, and cuts the buffer to the size the second
// call reports. On false the outputs may be untouched or half filled, so callers must test the
// result before using them.
bool cluster_model::read_value(const std::string& path, const char* name, uint32_t* type, std::string* data) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root_, path.c_str(), 0, KEY_READ, &k) != 0) return false;
  DWORD size = 0, t = 0;
  bool ok = false;
  if (RegQueryValueExA(k, name, nullptr, &t, nullptr, &size) == 0) {
    data->assign(size, '\0');
    ok = RegQueryValueExA(k, name, nullptr, &t, reinterpret_cast<BYTE*>(data->data()), &size) == 0;
    data->resize(size);
    *type = t;
  }
  RegCloseKey(k);
  return ok;
}

// Strips the terminators stored with the text. A missing key, a missing value, another type and an
// empty text all give "", so callers cannot tell them apart.
std::string cluster_model::get_sz(const std::string& path, const char* name) {
  uint32_t t = 0;
  std::string d;
  if (!read_value(path, name, &t, &d) || (t != REG_SZ && t != REG_EXPAND_SZ)) return {};
  while (!d.empty() && d.back() == '\0') d.pop_back();
  return d;
}

// fallback covers a missing value, another type and data that is not four bytes long. A stored 0
// is returned as 0, not replaced by fallback.
uint32_t cluster_model::get_dw(const std::string& path, const char* name, uint32_t fallback) {
  uint32_t t = 0, v = 0;
  std::string d;
  if (!read_value(path, name, &t, &d) || t != REG_DWORD || d.size() != 4) return fallback;
  std::memcpy(&v, d.data(), 4);
  return v;
}

// Reads a list and accepts a plain REG_SZ as a list of one entry. Anything missing or of another
// type gives an empty list.
std::vector<std::string> cluster_model::get_multi(const std::string& path, const char* name) {
  uint32_t t = 0;
  std::string d;
  std::vector<std::string> out;
  if (!read_value(path, name, &t, &d)) return out;
  if (t == REG_SZ) {
    while (!d.empty() && d.back() == '\0') d.pop_back();
    if (!d.empty()) out.push_back(d);
    return out;
  }
  if (t != REG_MULTI_SZ) return out;
  size_t at = 0;
  // The first empty string ends the list. For "a\0b\0\0" the entries start at 0 and 2, and at 4
  // the next terminator is found at once, which breaks the loop with {"a", "b"}. The npos case
  // accepts a last entry without a terminator.
  while (at < d.size()) {
    size_t end = d.find('\0', at);
    if (end == std::string::npos) end = d.size();
    if (end == at) break;
    out.push_back(d.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Appends one line: milliseconds since the epoch, a space, the text. With no path configured
// nothing is written, and a log that cannot be opened does not fail the change it describes, as
// callers log after the registry call succeeded.
void cluster_model::log_change(const std::string& what) {
  if (quorum_log_.empty()) return;
  int fd = ::open(quorum_log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = std::to_string(ms) + " " + what + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The key must exist already: it is opened, not created, so create methods call make_key() first.
// data goes in byte for byte, terminators included, and the change is logged only once it is
// stored.
uint32_t cluster_model::put_value(const std::string& path, const std::string& name, uint32_t type,
                                  const std::string& data) {
  HKEY k = nullptr;
  uint32_t rc = RegOpenKeyExA(root_, path.c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc != 0) return rc;
  rc = RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
  RegCloseKey(k);
  if (rc == 0) log_change("set " + path + " " + name + " " + std::to_string(type) + " " + shown(type, data, false));
  return rc;
}

// The terminator is part of the stored data, as the registry counts it in a REG_SZ's size;
// get_sz() takes it off again.
uint32_t cluster_model::put_sz(const std::string& path, const char* name, const std::string& v) {
  return put_value(path, name, REG_SZ, v + std::string(1, '\0'));
}

uint32_t cluster_model::put_dw(const std::string& path, const char* name, uint32_t v) {
  return put_value(path, name, REG_DWORD, dword_bytes(v));
}

// Each entry gets a terminator and one more ends the list: {"a", "b"} becomes the five bytes
// "a\0b\0\0". An empty list is stored as a single terminator, which get_multi() reads back as
// empty.
uint32_t cluster_model::put_multi(const std::string& path, const char* name, const std::vector<std::string>& v) {
  std::string d;
  for (const std::string& s : v) d += s + std::string(1, '\0');
  d += std::string(1, '\0');
  return put_value(path, name, REG_MULTI_SZ, d);
}

// Also succeeds, and logs "create", when the key is there already, because RegCreateKeyEx opens an
// existing key.
uint32_t cluster_model::make_key(const std::string& path) {
  HKEY k = nullptr;
  uint32_t rc = RegCreateKeyExA(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != 0) return rc;
  RegCloseKey(k);
  log_change("create " + path);
  return 0;
}

// Works from the leaves up because RegDeleteKey refuses a key that still has subkeys. The log
// therefore names Resources\x\Parameters before Resources\x. A failure below stops the walk and
// leaves the parents in place.
uint32_t cluster_model::delete_tree(const std::string& path) {
  for (const std::string& sub : subkeys(path)) {
    uint32_t rc = delete_tree(join(path, sub));
    if (rc != 0) return rc;
  }
  uint32_t rc = RegDeleteKeyA(root_, path.c_str());
  if (rc == 0) log_change("delete " + path);
  return rc;
}

// ---- objects ----------------------------------------------------------------

std::string cluster_model::find_by_name(uint32_t kind, const std::string& name) {
  // Names are compared folded, and what comes back is the id, meaning the key's name as stored.
  // Resource types are known by their key name; other kinds have an id as key name and keep their
  // visible name in a value. No match gives "".
  std::string folded = fold(name);
  const char* folder = folder_of(kind);
  if (kind == w::kResourceType) {
    for (const std::string& id : subkeys(folder))
      if (fold(id) == folded) return id;
    return {};
  }
  const char* value = kind == w::kNode ? "NodeName" : "Name";
  for (const std::string& id : subkeys(folder))
    if (fold(get_sz(join(folder, id), value)) == folded) return id;
  return {};
}

bool cluster_model::exists(uint32_t kind, const std::string& id) {
  // The id becomes part of a path, so three things are refused first: an empty id, which would
  // open the folder itself, a backslash, which would reach a deeper key such as x\Parameters, and
  // a kind without a folder, which would look below the root.
  if (id.empty() || id.find('\\') != std::string::npos || *folder_of(kind) == 0) return false;
  HKEY k = nullptr;
  if (RegOpenKeyExA(root_, join(folder_of(kind), id).c_str(), 0, KEY_READ, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

uint32_t cluster_model::open(uint32_t kind, const std::string& name, std::string* id) {
  lock l(mu_);
  *id = find_by_name(kind, name);
  return id->empty() ? not_found_code(kind) : 0;
}

// Takes no lock, unlike open() and key_path(), because enumerate() and control() call it while
// they hold mu_. For a resource type the id is the name and is returned without a check that it
// exists.
uint32_t cluster_model::name_of(uint32_t kind, const std::string& id, std::string* name) {
  if (kind == w::kResourceType) {
    *name = id;
    return 0;
  }
  if (kind == w::kCluster) {
    *name = get_sz("", "ClusterName");
    return 0;
  }
  if (!exists(kind, id)) return not_found_code(kind);
  *name = get_sz(join(folder_of(kind), id), kind == w::kNode ? "NodeName" : "Name");
  return 0;
}

// Gives the path below root_, where the cluster is the root itself and so the empty path. A type
// may be given in any case; the path returned carries the spelling of its key.
uint32_t cluster_model::key_path(uint32_t kind, const std::string& id, std::string* path) {
  lock l(mu_);
  if (kind == w::kCluster) {
    path->clear();
    return 0;
  }
  if (kind == w::kResourceType) {
    std::string found = find_by_name(kind, id);
    if (found.empty()) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    *path = join(folder_of(kind), found);
    return 0;
  }
  if (!exists(kind, id)) return not_found_code(kind);
  *path = join(folder_of(kind), id);
  return 0;
}

// Membership is recorded only in the groups' Contains lists, so finding a resource's group means
// searching them. "" means that no group lists it.
std::string cluster_model::group_of(const std::string& resource) {
  for (const std::string& g : subkeys("Groups"))
    for (const std::string& r : get_multi(join("Groups", g), "Contains"))
      if (fold(r) == fold(resource)) return g;
  return {};
}

std::string cluster_model::type_of(const std::string& resource) {
  return get_sz(join("Resources", resource), "Type");
}

// Keyed by the folded type name, as set_delay() stores it. 0, also given for a type without an
// entry, lets a built-in resource's step finish without waiting.
uint32_t cluster_model::delay_of(const std::string& type) {
  auto it = delays_.find(fold(type));
  return it == delays_.end() ? 0 : it->second;
}

// A type counts as built in when its DllName is kBuiltinDll. An unknown type gives false and so
// takes the monitor path in run().
bool cluster_model::builtin(const std::string& type) {
  std::string id = find_by_name(w::kResourceType, type);
  return !id.empty() && fold(get_sz(join("ResourceTypes", id), "DllName")) == fold(kBuiltinDll);
}

// Node keys are named by number, hence atoi on the key's name. When no node bears node_name_ the
// first one stands in, and 0 means there are no nodes; own_node() follows the same choice and must
// stay in step with it.
uint32_t cluster_model::own_node_id() {
  std::vector<std::string> nodes = subkeys("Nodes");
  for (const std::string& n : nodes)
    if (fold(get_sz(join("Nodes", n), "NodeName")) == fold(node_name_)) return uint32_t(std::atoi(n.c_str()));
  return nodes.empty() ? 0 : uint32_t(std::atoi(nodes[0].c_str()));
}

std::string cluster_model::own_node() {
  std::vector<std::string> nodes = subkeys("Nodes");
  for (const std::string& n : nodes)
    if (fold(get_sz(join("Nodes", n), "NodeName")) == fold(node_name_)) return n;
  return nodes.empty() ? std::string() : nodes[0];
}

// ---- states ----------------------------------------------------------------

int32_t cluster_model::resource_state(const std::string& id) {
  // States are kept in memory only, so a resource that has not been touched since the model was
  // built reads as Offline.
  auto it = resource_states_.find(fold(id));
  return it == resource_states_.end() ? ClusterResourceOffline : it->second;
}

void cluster_model::set_resource_state(const std::string& id, int32_t s) {
  // A new entry starts as Offline, so that setting an unknown resource to Offline counts as no
  // change and raises nothing. Repeating the current state is silent too.
  int32_t& cur = resource_states_.try_emplace(fold(id), ClusterResourceOffline).first->second;
  if (cur == s) return;
  cur = s;
  raise(CLUSTER_CHANGE_RESOURCE_STATE, get_sz(join("Resources", id), "Name"));
}

int32_t cluster_model::group_state(const std::string& id) {
  // While a transition runs the group is Pending whatever its resources say, which hides the mix
  // of states between two steps.
  if (busy_.count(fold(id))) return ClusterGroupPending;
  std::vector<std::string> rs = get_multi(join("Groups", id), "Contains");
  // A group without resources has nothing to derive a state from, so the last online or offline
  // request is remembered in group_states_.
  if (rs.empty()) {
    auto it = group_states_.find(fold(id));
    return it == group_states_.end() ? ClusterGroupOffline : it->second;
  }
  int online = 0, failed = 0, other = 0;
  for (const std::string& r : rs) {
    int32_t s = resource_state(r);
    if (s == ClusterResourceOnline) ++online;
    else if (s == ClusterResourceFailed) ++failed;
    else if (pending(s)) return ClusterGroupPending;
    else ++other;
  }
  // Online takes every resource online. Failed and Offline are given only when none is online, and
  // a failure outweighs resources that are offline. With three resources, online, failed and
  // offline gives PartialOnline, while failed, offline and offline gives Failed.
  if (online == int(rs.size())) return ClusterGroupOnline;
  if (online == 0 && failed > 0) return ClusterGroupFailed;
  if (online == 0) return ClusterGroupOffline;
  return ClusterGroupPartialOnline;
}

// Raises the group's state change when its state is not the one last raised.
void cluster_model::refresh_group(const std::string& group) {
  // The first call for a group without an entry raises an event whatever the state. create_group()
  // records Offline beforehand, so a new group does not announce a state change it never had.
  int32_t s = group_state(group);
  auto it = raised_group_states_.find(fold(group));
  if (it != raised_group_states_.end() && it->second == s) return;
  raised_group_states_[fold(group)] = s;
  raise(CLUSTER_CHANGE_GROUP_STATE, get_sz(join("Groups", group), "Name"));
}

// Collects what depends on id, directly or through others, by searching the DependsOn lists
// backwards. If a depends on b and b on c, dependents(c) is b, a. The test against out keeps a
// resource reached by two ways from being listed twice.
std::vector<std::string> cluster_model::dependents(const std::string& id) {
  std::vector<std::string> out, todo{id};
  std::vector<std::string> all = subkeys("Resources");
  while (!todo.empty()) {
    std::string cur = todo.back();
    todo.pop_back();
    for (const std::string& r : all) {
      if (std::find(out.begin(), out.end(), r) != out.end()) continue;
      for (const std::string& d : get_multi(join("Resources", r), "DependsOn"))
        if (fold(d) == fold(cur)) {
          out.push_back(r);
          todo.push_back(r);
          break;
        }
    }
  }
  return out;
}

std::vector<std::string> cluster_model::closure_depends(const std::string& id) {
  std::vector<std::string> out;
  // Each resource goes on the stack twice: unexpanded to queue its dependencies, then expanded to
  // be written out after them. If a depends on b and b on c, the result is c, b, a, with id itself
  // last. Callers use this as the order for going online.
  std::vector<std::pair<std::string, bool>> stack{{id, false}};
  std::set<std::string> seen;
  while (!stack.empty() && stack.size() < 10000) {
    auto [cur, expanded] = stack.back();
    stack.pop_back();
    if (expanded) {
      if (std::find(out.begin(), out.end(), cur) == out.end()) out.push_back(cur);
      continue;
    }
    // A resource seen before is not expanded again, so shared dependencies appear once and a cycle
    // in the stored lists cannot keep the walk going.
    if (!seen.insert(fold(cur)).second) continue;
    stack.push_back({cur, true});
    for (const std::string& d : get_multi(join("Resources", cur), "DependsOn")) stack.push_back({d, false});
  }
  return out;
}

// Joins the dependency orders of the group's resources and keeps the first place of each, so a
// dependency stands before what needs it. start() and act() walk it forwards for online; act() and
// stop() walk it backwards for offline.
std::vector<std::string> cluster_model::group_order(const std::string& group) {
  std::vector<std::string> out;
  for (const std::string& r : get_multi(join("Groups", group), "Contains"))
    for (const std::string& d : closure_depends(r))
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  return out;
}

// One resource's change; false when an online failed.  Under mu_.
bool cluster_model::do_step(const step& s) {
  // Going offline cannot fail here. Going online fails for a resource whose name is in
  // fail_start_, which holds names rather than ids, hence the lookup of Name.
  if (!s.online) {
    set_resource_state(s.id, ClusterResourceOffline);
    return true;
  }
  std::string type = type_of(s.id);
  if (!builtin(type) || fail_start_.count(fold(get_sz(join("Resources", s.id), "Name")))) {
    set_resource_state(s.id, ClusterResourceFailed);
    return false;
  }
  set_resource_state(s.id, ClusterResourceOnline);
  return true;
}

// Carries out the steps on the group: at once when no step has a delay,
// else on a transition thread (997).  Under mu_ (l).
uint32_t cluster_model::run(lock& l, const std::string& group, std::vector<step> steps) {
  // The sum matters only as zero or not zero. It decides with dll whether the caller gets a final
  // answer now or ERROR_IO_PENDING.
  uint32_t total = 0;
  bool dll = false;
  for (const step& s : steps) {
    total += delay_of(type_of(s.id));
    dll = dll || !builtin(type_of(s.id));
  }
  if (total == 0 && !dll) {
    uint32_t rc = 0;
    // The first failure ends the list, since later steps may depend on the failed one. The group
    // is refreshed once afterwards, so listeners hear of the state it ends in and not of the
    // states in between.
    for (const step& s : steps)
      if (!do_step(s)) {
        rc = ERROR_RESMON_ONLINE_FAILED;
        break;
      }
    refresh_group(group);
    return rc;
  }
  // Threads of transitions that ended are joined here (each exits right
  // after setting done).
  for (auto it = transitions_.begin(); it != transitions_.end();) {
    // done is set by a thread that holds mu_ and read here under mu_. Once it reads true the
    // thread has given the lock up, so joining it while holding mu_ waits only for its exit and
    // cannot deadlock.
    if ((*it)->done) {
      (*it)->thread.join();
      it = transitions_.erase(it);
    } else {
      ++it;
    }
  }
  // From here until the thread erases it, act(), create_resource(), remove() and change_group()
  // refuse to work on this group, and restart_loop() puts its restarts off.
  busy_.insert(fold(group));
  // A DLL's resource is pending from its request on.
  if (!builtin(type_of(steps[0].id)) && (steps[0].online || resource_state(steps[0].id) != ClusterResourceFailed))
    set_resource_state(steps[0].id, steps[0].online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending);
  // Announces Pending before the caller gets its answer; the thread refreshes again at the end.
  refresh_group(group);
  auto t = std::make_unique<transition>();
  // The thread needs a plain pointer to set done after ownership has moved into transitions_. The
  // object outlives the thread because both run() and stop() join before they destroy it.
  transition* self = t.get();
  t->thread = std::thread([this, group, steps, self] {
    // The caller still holds mu_, so the thread blocks here until the request has released it. The
    // steps are captured by value because they are used after run() has returned.
    lock tl(mu_);
    for (const step& s : steps) {
      if (stopping_) break;
      if (!builtin(type_of(s.id))) {
        // A false result means a failure, a stop or a deleted resource; the remaining steps are
        // dropped in each case.
        if (!dll_step(tl, s)) break;
        continue;
      }
      uint32_t d = delay_of(type_of(s.id));
      if (d > 0) {
        set_resource_state(s.id, s.online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending);
        // The wait releases mu_, so other requests can run and read the pending state meanwhile.
        // The predicate ends it early when stop() is called.
        cv_.wait_for(tl, std::chrono::milliseconds(d), [&] { return stopping_; });
      }
      if (!do_step(s)) break;
    }
    // busy_ has to be cleared before the refresh, as group_state() answers Pending for as long as
    // the group is in it. done comes last, after which the thread touches nothing of the
    // transition.
    busy_.erase(fold(group));
    refresh_group(group);
    self->done = true;
    cv_.notify_all();
  });
  transitions_.push_back(std::move(t));
  (void)l;
  // The outcome of the steps is not returned to anyone; callers follow it through the state
  // notifications or by asking for the state.
  return ERROR_IO_PENDING;
}

// ---- service ----------------------------------------------------------------

void cluster_model::start() {
  lock l(mu_);
  // Without monitors there is nothing to restart, so no thread is made. The joinable test matters
  // because assigning to a std::thread that still runs would terminate the process.
  if (monitors_ && !restarter_.joinable()) restarter_ = std::thread([this] { restart_loop(); });
  for (const std::string& g : subkeys("Groups")) {
    refresh_group(g);
    // PersistentState is 1 after the last request for the group was Online or Move, as act()
    // records it, so a new start brings back what was meant to be running.
    if (get_dw(join("Groups", g), "PersistentState", 0) != 1) continue;
    std::vector<step> steps;
    for (const std::string& r : group_order(g)) steps.push_back({r, true});
    // With no steps run() does nothing but refresh the group, so the remembered state of an empty
    // group has to be set first.
    if (steps.empty()) group_states_[fold(g)] = ClusterGroupOnline;
    run(l, g, steps);
  }
}

void cluster_model::stop() {
  std::vector<std::unique_ptr<transition>> running;
  {
    lock l(mu_);
    // Makes a repeated call return at once, such as the destructor's after an explicit stop().
    if (stopping_ && transitions_.empty()) return;
    stopping_ = true;
    cv_.notify_all();
    // The transitions are moved out so they can be joined without mu_. Their threads need the lock
    // to get out of a wait and to finish, so joining them while holding it would deadlock.
    running.swap(transitions_);
  }
  for (auto& t : running) t->thread.join();
  if (restarter_.joinable()) restarter_.join();
  // With the threads gone nothing else advances a step. Resources are marked offline in reverse
  // order, dependents ahead of what they depend on. PersistentState is left alone, so the next
  // start() restores the groups.
  lock l(mu_);
  for (const std::string& g : subkeys("Groups")) {
    std::vector<std::string> order = group_order(g);
    for (auto it = order.rbegin(); it != order.rend(); ++it) set_resource_state(*it, ClusterResourceOffline);
    refresh_group(g);
  }
}

uint32_t cluster_model::information(std::string* cluster_name) {
  lock l(mu_);
  *cluster_name = get_sz("", "ClusterName");
  return 0;
}

uint32_t cluster_model::set_cluster_name(const std::string& name) {
  lock l(mu_);
  if (name.empty() || name.size() > MAX_CLUSTERNAME_LENGTH) return ERROR_INVALID_PARAMETER;
  uint32_t rc = put_sz("", "ClusterName", name);
  if (rc == 0) raise(CLUSTER_CHANGE_CLUSTER_PROPERTY, name);
  return rc;
}

// An unset quorum resource gives an empty name, and an unset size gives 4 << 20, or 4194304.
uint32_t cluster_model::quorum(std::string* resource_name, std::string* path, uint32_t* max_size) {
  lock l(mu_);
  std::string r = get_sz("Quorum", "Resource");
  *resource_name = r.empty() ? std::string() : get_sz(join("Resources", r), "Name");
  *path = get_sz("Quorum", "Path");
  *max_size = get_dw("Quorum", "MaxQuorumLogSize", 4u << 20);
  return 0;
}

// resource is an id, while the notification carries its name. An empty path or a max_size of 0
// leaves the stored value as it is.
uint32_t cluster_model::set_quorum(const std::string& resource, const std::string& path, uint32_t max_size) {
  lock l(mu_);
  if (!exists(w::kResource, resource)) return ERROR_RESOURCE_NOT_FOUND;
  uint32_t rc = put_sz("Quorum", "Resource", resource);
  if (rc == 0 && !path.empty()) rc = put_sz("Quorum", "Path", path);
  if (rc == 0 && max_size != 0) rc = put_dw("Quorum", "MaxQuorumLogSize", max_size);
  if (rc == 0) raise(CLUSTER_CHANGE_QUORUM_STATE, get_sz(join("Resources", resource), "Name"));
  return rc;
}

uint32_t cluster_model::set_network_priority(const std::vector<std::string>& networks) {
  lock l(mu_);
  // Every network is checked before the list is written, so a refusal changes nothing. An id that
  // does not exist reads as role 0, which matches neither accepted role and is refused too.
  for (const std::string& n : networks) {
    uint32_t role = get_dw(join("Networks", n), "Role", 0);
    if (role != ClusterNetworkRoleInternalUse && role != ClusterNetworkRoleInternalAndClient)
      return ERROR_INVALID_PARAMETER;
  }
  uint32_t rc = put_multi("", "NetworkPriorities", networks);
  if (rc == 0) raise(CLUSTER_CHANGE_CLUSTER_PROPERTY, get_sz("", "ClusterName"));
  return rc;
}

// type is a mask of the enumeration bits for this kind, and several may be set at once. Each item
// carries the single bit it was found under, so the caller can tell the sorts apart. Bits that do
// not apply to the kind add nothing.
uint32_t cluster_model::enumerate(uint32_t kind, const std::string& id, uint32_t type,
                                  std::vector<std::pair<uint32_t, std::string>>* items) {
  lock l(mu_);
  items->clear();
  // Turns ids into names and leaves out those that no longer resolve, such as an owner whose node
  // key is gone.
  auto names = [&](uint32_t k, const std::vector<std::string>& ids, uint32_t item) {
    for (const std::string& i : ids) {
      std::string n;
      if (name_of(k, i, &n) == 0) items->push_back({item, n});
    }
  };
  if (kind == w::kCluster) {
    const uint32_t kinds[6][2] = {{CLUSTER_ENUM_NODE, w::kNode}, {CLUSTER_ENUM_RESTYPE, w::kResourceType},
                                  {CLUSTER_ENUM_RESOURCE, w::kResource}, {CLUSTER_ENUM_GROUP, w::kGroup},
                                  {CLUSTER_ENUM_NETWORK, w::kNetwork},
                                  {CLUSTER_ENUM_NETINTERFACE, w::kNetInterface}};
    for (const auto& k : kinds)
      if (type & k[0]) names(k[1], subkeys(folder_of(k[1])), k[0]);
    if (type & CLUSTER_ENUM_INTERNAL_NETWORK) {
      std::vector<std::string> internal;
      std::vector<std::string> prio = get_multi("", "NetworkPriorities");
      // The stored priority order is kept; with no stored order all networks are taken as
      // enumerated. The role is tested as a bit, so InternalUse (1) and InternalAndClient (3) pass
      // and ClientAccess (2) does not.
      for (const std::string& n : prio.empty() ? subkeys("Networks") : prio) {
        uint32_t role = get_dw(join("Networks", n), "Role", 0);
        if (role & ClusterNetworkRoleInternalUse) internal.push_back(n);
      }
      names(w::kNetwork, internal, CLUSTER_ENUM_INTERNAL_NETWORK);
    }
    return 0;
  }
  if (!exists(kind, id)) return ERROR_INVALID_HANDLE;
  std::string path = join(folder_of(kind), id);
  // An interface names its network and its node by id in two values, so one search serves both
  // kinds when told which value to compare.
  auto interfaces_where = [&](const char* value) {
    std::vector<std::string> out;
    for (const std::string& i : subkeys("NetworkInterfaces"))
      if (fold(get_sz(join("NetworkInterfaces", i), value)) == fold(id)) out.push_back(i);
    return out;
  };
  switch (kind) {
    case w::kGroup:
      if (type & CLUSTER_GROUP_ENUM_CONTAINS) names(w::kResource, get_multi(path, "Contains"), CLUSTER_GROUP_ENUM_CONTAINS);
      if (type & CLUSTER_GROUP_ENUM_NODES) names(w::kNode, get_multi(path, "PreferredOwners"), CLUSTER_GROUP_ENUM_NODES);
      break;
    case w::kResource: {
      if (type & CLUSTER_RESOURCE_ENUM_DEPENDS) names(w::kResource, get_multi(path, "DependsOn"), CLUSTER_RESOURCE_ENUM_DEPENDS);
      if (type & CLUSTER_RESOURCE_ENUM_PROVIDES) {
        // Direct dependents only, in contrast to dependents(), which follows the chain to its end.
        std::vector<std::string> direct;
        for (const std::string& r : subkeys("Resources"))
          for (const std::string& d : get_multi(join("Resources", r), "DependsOn"))
            if (fold(d) == fold(id)) direct.push_back(r);
        names(w::kResource, direct, CLUSTER_RESOURCE_ENUM_PROVIDES);
      }
      if (type & CLUSTER_RESOURCE_ENUM_NODES) {
        // An empty list of owners means that the resource may run on every node, so all nodes are
        // given.
        std::vector<std::string> owners = get_multi(path, "PossibleOwners");
        names(w::kNode, owners.empty() ? subkeys("Nodes") : owners, CLUSTER_RESOURCE_ENUM_NODES);
      }
      break;
    }
    case w::kNetwork:
      if (type & CLUSTER_NETWORK_ENUM_NETINTERFACES)
        names(w::kNetInterface, interfaces_where("Network"), CLUSTER_NETWORK_ENUM_NETINTERFACES);
      break;
    case w::kNode:
      if (type & CLUSTER_NODE_ENUM_NETINTERFACES)
        names(w::kNetInterface, interfaces_where("Node"), CLUSTER_NODE_ENUM_NETINTERFACES);
      break;
    default: return ERROR_INVALID_HANDLE;
  }
  return 0;
}

// ---- create and delete ----------------------------------------------------------

uint32_t cluster_model::create_group(const std::string& name, std::string* id) {
  // Names are unique among groups, compared folded. The id is a fresh UUID that names the key, so
  // a later rename changes a value and leaves references in place. If a write fails, the partly
  // built key is removed again.
  lock l(mu_);
  if (stopping_) return ERROR_CLUSTER_SHUTTING_DOWN;
  if (name.empty() || name.size() > w::kMaxName) return ERROR_INVALID_PARAMETER;
  if (!find_by_name(w::kGroup, name).empty()) return ERROR_OBJECT_ALREADY_EXISTS;
  UUID u;
  UuidCreate(&u);
  UuidToString(&u, id);
  std::string path = join("Groups", *id);
  uint32_t rc = make_key(path);
  if (rc == 0) rc = put_sz(path, "Name", name);
  if (rc == 0) rc = put_multi(path, "Contains", {});
  if (rc == 0) rc = put_dw(path, "PersistentState", 0);
  if (rc == 0) rc = put_multi(path, "PreferredOwners", {own_node()});
  if (rc != 0) {
    delete_tree(path);
    return rc;
  }
  // Recorded as if already raised: the group begins offline, and listeners get the added event
  // without a state change beside it.
  raised_group_states_[fold(*id)] = ClusterGroupOffline;
  raise(CLUSTER_CHANGE_GROUP_ADDED, name);
  return 0;
}

uint32_t cluster_model::create_resource(const std::string& group, const std::string& name,
                                        const std::string& type, uint32_t flags, std::string* id) {
  // group is an id, type a name. The name must be unique among the resources of all groups, and a
  // group in transition is refused because its list of steps was fixed when the transition began.
  lock l(mu_);
  if (stopping_) return ERROR_CLUSTER_SHUTTING_DOWN;
  if (name.empty() || name.size() > w::kMaxName) return ERROR_INVALID_PARAMETER;
  if (!exists(w::kGroup, group)) return ERROR_GROUP_NOT_FOUND;
  if (busy_.count(fold(group))) return ERROR_INVALID_STATE;
  if (!find_by_name(w::kResource, name).empty()) return ERROR_OBJECT_ALREADY_EXISTS;
  std::string type_id = find_by_name(w::kResourceType, type);
  if (type_id.empty()) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  UUID u;
  UuidCreate(&u);
  UuidToString(&u, id);
  std::string path = join("Resources", *id);
  uint32_t rc = make_key(path);
  if (rc == 0) rc = put_sz(path, "Name", name);
  // Stores the type's spelling as its key has it, not as the caller wrote it. dll_step(),
  // builtin() and control() later find the type through this value.
  if (rc == 0) rc = put_sz(path, "Type", type_id);
  if (rc == 0) rc = put_multi(path, "DependsOn", {});
  // No PossibleOwners: as in MSCS, a resource without it may run on every
  // node of the cluster.
  if (rc == 0) rc = put_dw(path, "PersistentState", 0);
  if (rc == 0) rc = put_dw(path, "SeparateMonitor", flags & CLUSTER_RESOURCE_SEPARATE_MONITOR);
  if (rc == 0) rc = make_key(join(path, "Parameters"));
  // The group's list is written last, so it does not name a resource whose key is unfinished.
  // Should that write fail, the key is deleted and the old list still holds.
  std::vector<std::string> contains = get_multi(join("Groups", group), "Contains");
  contains.push_back(*id);
  if (rc == 0) rc = put_multi(join("Groups", group), "Contains", contains);
  if (rc != 0) {
    delete_tree(path);
    return rc;
  }
  resource_states_[fold(*id)] = ClusterResourceOffline;
  raise(CLUSTER_CHANGE_RESOURCE_ADDED, name);
  refresh_group(group);
  return 0;
}

// The name becomes the key's name and thereby the type's id, which is why a backslash is refused.
// display goes into the Name value and falls back to name when empty.
uint32_t cluster_model::create_type(const std::string& name, const std::string& display, const std::string& dll,
                                    uint32_t looks_alive, uint32_t is_alive) {
  lock l(mu_);
  if (name.empty() || name.size() > w::kMaxName || name.find('\\') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  if (!find_by_name(w::kResourceType, name).empty()) return ERROR_OBJECT_ALREADY_EXISTS;
  std::string path = join("ResourceTypes", name);
  uint32_t rc = make_key(path);
  if (rc == 0) rc = put_sz(path, "Name", display.empty() ? name : display);
  if (rc == 0) rc = put_sz(path, "DllName", dll);
  if (rc == 0) rc = put_dw(path, "LooksAlivePollInterval", looks_alive);
  if (rc == 0) rc = put_dw(path, "IsAlivePollInterval", is_alive);
  if (rc == 0) rc = make_key(join(path, "Parameters"));
  if (rc != 0) {
    delete_tree(path);
    return rc;
  }
  raise(CLUSTER_CHANGE_RESOURCE_TYPE_ADDED, name);
  return 0;
}

// Removes groups and resources; another existing kind gets ERROR_INVALID_HANDLE. The name is read
// at the start because the notification needs it after the key is gone.
uint32_t cluster_model::remove(uint32_t kind, const std::string& id) {
  lock l(mu_);
  if (!exists(kind, id)) return ERROR_INVALID_HANDLE;
  std::string name = get_sz(join(folder_of(kind), id), "Name");
  if (kind == w::kGroup) {
    // An empty group remembered as online must be taken offline first, and a group that still
    // lists resources is refused even when it is offline.
    if (group_state(id) != ClusterGroupOffline) return ERROR_INVALID_STATE;
    if (!get_multi(join("Groups", id), "Contains").empty()) return ERROR_DIR_NOT_EMPTY;
    uint32_t rc = delete_tree(join("Groups", id));
    if (rc != 0) return rc;
    group_states_.erase(fold(id));
    raised_group_states_.erase(fold(id));
    raise(CLUSTER_CHANGE_GROUP_DELETED, name);
    return 0;
  }
  if (kind != w::kResource) return ERROR_INVALID_HANDLE;
  int32_t s = resource_state(id);
  std::string group = group_of(id);
  // That leaves Offline and Failed as the states a resource may be deleted in, and only while its
  // group has no transition.
  if (s == ClusterResourceOnline || pending(s) || busy_.count(fold(group))) return ERROR_RESOURCE_ONLINE;
  if (!dependents(id).empty()) return ERROR_DEPENDENT_RESOURCE_EXISTS;
  if (!group.empty()) {
    // The resource leaves the group's list before its key is deleted, so the list never points at
    // a missing key.
    std::vector<std::string> contains = get_multi(join("Groups", group), "Contains");
    contains.erase(std::remove_if(contains.begin(), contains.end(),
                                  [&](const std::string& r) { return fold(r) == fold(id); }),
                   contains.end());
    uint32_t rc = put_multi(join("Groups", group), "Contains", contains);
    if (rc != 0) return rc;
  }
  uint32_t rc = delete_tree(join("Resources", id));
  if (rc != 0) return rc;
  // Everything kept in memory under this id goes too. The monitor is told to close the resource,
  // and a queued restart is dropped so that restart_loop() does not come back to it.
  auto on = on_monitor_.find(fold(id));
  if (on != on_monitor_.end()) {
    if (monitors_ && on->second.open) monitors_->send(on->second.monitor, resmon_wire::kClose, id);
    on_monitor_.erase(on);
  }
  restart_.erase(fold(id));
  restarts_.erase(fold(id));
  resource_states_.erase(fold(id));
  raise(CLUSTER_CHANGE_RESOURCE_DELETED, name);
  if (!group.empty()) refresh_group(group);
  return 0;
}

uint32_t cluster_model::remove_type(const std::string& name) {
  lock l(mu_);
  std::string id = find_by_name(w::kResourceType, name);
  if (id.empty()) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  // A type in use cannot go: its resources find their DLL and their default intervals through its
  // key.
  for (const std::string& r : subkeys("Resources"))
    if (fold(type_of(r)) == fold(id)) return ERROR_DIR_NOT_EMPTY;
  uint32_t rc = delete_tree(join("ResourceTypes", id));
  if (rc == 0) raise(CLUSTER_CHANGE_RESOURCE_TYPE_DELETED, id);
  return rc;
}

// ---- states and names ------------------------------------------------------------

uint32_t cluster_model::state(uint32_t kind, const std::string& id, int32_t* st, std::string* node,
                              std::string* group) {
  lock l(mu_);
  node->clear();
  group->clear();
  *st = -1;
  if (!exists(kind, id)) return ERROR_INVALID_HANDLE;
  switch (kind) {
    case w::kResource: {
      *st = resource_state(id);
      *node = node_name_;
      std::string g = group_of(id);
      if (!g.empty()) *group = get_sz(join("Groups", g), "Name");
      return 0;
    }
    case w::kGroup:
      *st = group_state(id);
      *node = node_name_;
      return 0;
    case w::kNode:
      *st = fold(get_sz(join("Nodes", id), "NodeName")) == fold(node_name_)
                ? (paused_ ? ClusterNodePaused : ClusterNodeUp)
                : ClusterNodeDown;
      return 0;
    case w::kNetwork: *st = ClusterNetworkUp; return 0;
    case w::kNetInterface: *st = ClusterNetInterfaceUp; return 0;
    default: return ERROR_INVALID_HANDLE;
  }
}

uint32_t cluster_model::set_name(uint32_t kind, const std::string& id, const std::string& name) {
  lock l(mu_);
  if (kind != w::kGroup && kind != w::kResource && kind != w::kNetwork) return ERROR_INVALID_HANDLE;
  if (name.empty() || name.size() > w::kMaxName) return ERROR_INVALID_PARAMETER;
  if (!exists(kind, id)) return ERROR_INVALID_HANDLE;
  std::string other = find_by_name(kind, name);
  // Finding the object itself is allowed, so a name can be changed in case alone, "web" to "Web"
  // for instance.
  if (!other.empty() && fold(other) != fold(id)) return ERROR_OBJECT_ALREADY_EXISTS;
  uint32_t rc = put_sz(join(folder_of(kind), id), "Name", name);
  if (rc == 0) raise(property_bit(kind), name);
  return rc;
}

// The ids are stored as given; enumerate() later skips those that are no node.
uint32_t cluster_model::set_group_nodes(const std::string& group, const std::vector<std::string>& nodes) {
  lock l(mu_);
  if (!exists(w::kGroup, group)) return ERROR_INVALID_HANDLE;
  uint32_t rc = put_multi(join("Groups", group), "PreferredOwners", nodes);
  if (rc == 0) raise(CLUSTER_CHANGE_GROUP_PROPERTY, get_sz(join("Groups", group), "Name"));
  return rc;
}

// Turns an action into steps for run(). 0 means done or nothing to do, ERROR_IO_PENDING means a
// transition thread is working on it, and another code is a refusal or a failed online.
uint32_t cluster_model::act(uint32_t kind, const std::string& id, uint32_t action, const std::string& node) {
  lock l(mu_);
  if (stopping_) return ERROR_CLUSTER_SHUTTING_DOWN;
  if (!exists(kind, id)) return ERROR_INVALID_HANDLE;
  if (kind == w::kNode) {
    switch (action) {
      case w::kPause:
      case w::kResume: {
        bool own = fold(id) == fold(own_node());
        if (!own) return ERROR_HOST_NODE_NOT_AVAILABLE;
        bool want = action == w::kPause;
        // Pausing a paused node succeeds without a second event. The flag is kept in memory and
        // not in the registry.
        if (paused_ != want) {
          paused_ = want;
          raise(CLUSTER_CHANGE_NODE_STATE, get_sz(join("Nodes", id), "NodeName"));
        }
        return 0;
      }
      case w::kEvict: return ERROR_NOT_SUPPORTED;
      default: return ERROR_INVALID_FUNCTION;
    }
  }
  std::string group = kind == w::kGroup ? id : group_of(id);
  if (busy_.count(fold(group))) return ERROR_INVALID_STATE;
  // The own node is the only one accepted as a target, given by id. Move therefore shares the
  // Online branch: there is nowhere else to go, and it brings the group online here.
  if (!node.empty() && fold(node) != fold(own_node())) return ERROR_CLUSTER_NODE_NOT_FOUND;
  std::vector<step> steps;
  if (kind == w::kGroup) {
    std::vector<std::string> order = group_order(id);
    std::string path = join("Groups", id);
    switch (action) {
      case w::kOnline:
      case w::kMove: {
        // The wish is stored before a step runs, so it holds for the next start() even if an
        // online fails now. The test first avoids a needless write and log line.
        if (get_dw(path, "PersistentState", 0) != 1) put_dw(path, "PersistentState", 1);
        // Resources that are online already are left out. For the order c, b, a with c online the
        // steps are b, a; if all are online there are none and the call returns 0.
        for (const std::string& r : order)
          if (resource_state(r) != ClusterResourceOnline) steps.push_back({r, true});
        if (order.empty()) {
          group_states_[fold(id)] = ClusterGroupOnline;
          refresh_group(id);
        }
        break;
      }
      case w::kOffline: {
        if (get_dw(path, "PersistentState", 0) != 0) put_dw(path, "PersistentState", 0);
        // The reverse of the online order. Failed resources are included, since an offline request
        // is what clears the failed state.
        for (auto it = order.rbegin(); it != order.rend(); ++it)
          if (resource_state(*it) != ClusterResourceOffline) steps.push_back({*it, false});
        if (order.empty()) {
          group_states_[fold(id)] = ClusterGroupOffline;
          refresh_group(id);
        }
        break;
      }
      default: return ERROR_INVALID_FUNCTION;
    }
    return steps.empty() ? 0 : run(l, id, steps);
  }
  if (kind != w::kResource) return ERROR_INVALID_HANDLE;
  switch (action) {
    case w::kOnline:
      // The closure ends with id itself, so what it depends on is brought online first.
      for (const std::string& r : closure_depends(id))
        if (resource_state(r) != ClusterResourceOnline) steps.push_back({r, true});
      break;
    case w::kOffline: {
      // What depends on id has to go first. If a depends on b and b on id, dependents() gives b, a
      // and the reverse walk gives the steps a, b, id.
      std::vector<std::string> deps = dependents(id);
      for (auto it = deps.rbegin(); it != deps.rend(); ++it)
        if (resource_state(*it) != ClusterResourceOffline) steps.push_back({*it, false});
      if (resource_state(id) != ClusterResourceOffline) steps.push_back({id, false});
      break;
    }
    case w::kFail: {
      // Fails the resource in place, without steps or a thread. Dependents that were online fail
      // with it, while offline ones keep their state.
      if (resource_state(id) != ClusterResourceOnline) return ERROR_INVALID_STATE;
      set_resource_state(id, ClusterResourceFailed);
      for (const std::string& d : dependents(id))
        if (resource_state(d) == ClusterResourceOnline) set_resource_state(d, ClusterResourceFailed);
      refresh_group(group);
      return 0;
    }
    default: return ERROR_INVALID_FUNCTION;
  }
  return steps.empty() ? 0 : run(l, group, steps);
}

uint32_t cluster_model::change_group(const std::string& resource, const std::string& group) {
  lock l(mu_);
  if (!exists(w::kResource, resource) || !exists(w::kGroup, group)) return ERROR_INVALID_HANDLE;
  std::string from = group_of(resource);
  // A resource already in the target group is no error and raises nothing.
  if (fold(from) == fold(group)) return 0;
  if (busy_.count(fold(from)) || busy_.count(fold(group))) return ERROR_INVALID_STATE;
  // Every resource joined to it by dependencies, either way.
  std::vector<std::string> moving{resource};
  // The list grows while it is walked, hence the index: push_back would invalidate an iterator. If
  // a and c both depend on b, moving a first adds b, and the round for b adds c. They move
  // together because dependency() allows links only within one group.
  for (size_t i = 0; i < moving.size() && i < 10000; ++i) {
    std::vector<std::string> next = get_multi(join("Resources", moving[i]), "DependsOn");
    for (const std::string& r : subkeys("Resources"))
      for (const std::string& d : get_multi(join("Resources", r), "DependsOn"))
        if (fold(d) == fold(moving[i])) next.push_back(r);
    for (const std::string& n : next) {
      bool have = false;
      for (const std::string& m : moving) have = have || fold(m) == fold(n);
      if (!have) moving.push_back(n);
    }
  }
  auto in_moving = [&](const std::string& r) {
    for (const std::string& m : moving)
      if (fold(m) == fold(r)) return true;
    return false;
  };
  // left is what stays behind in the old group, in its old order; the moved resources go to the
  // end of the new group's list.
  std::vector<std::string> left, joined = get_multi(join("Groups", group), "Contains");
  if (!from.empty())
    for (const std::string& r : get_multi(join("Groups", from), "Contains"))
      if (!in_moving(r)) left.push_back(r);
  for (const std::string& m : moving) joined.push_back(m);
  // A resource that no group listed has no old list to rewrite, and the refresh of the old group
  // below is skipped likewise.
  uint32_t rc = from.empty() ? 0 : put_multi(join("Groups", from), "Contains", left);
  if (rc == 0) rc = put_multi(join("Groups", group), "Contains", joined);
  if (rc != 0) return rc;
  for (const std::string& m : moving) raise(CLUSTER_CHANGE_RESOURCE_PROPERTY, get_sz(join("Resources", m), "Name"));
  if (!from.empty()) {
    raise(CLUSTER_CHANGE_GROUP_PROPERTY, get_sz(join("Groups", from), "Name"));
    refresh_group(from);
  }
  raise(CLUSTER_CHANGE_GROUP_PROPERTY, get_sz(join("Groups", group), "Name"));
  refresh_group(group);
  return 0;
}

uint32_t cluster_model::resource_node(const std::string& resource, const std::string& node, bool add) {
  lock l(mu_);
  if (!exists(w::kResource, resource) || !exists(w::kNode, node)) return ERROR_INVALID_HANDLE;
  std::string path = join("Resources", resource);
  std::vector<std::string> owners = get_multi(path, "PossibleOwners");
  // The implied list is written out before it is edited. With nodes 1 and 2 and nothing stored,
  // removing 2 stores {1}, and adding 1 is answered as already present.
  if (owners.empty()) owners = subkeys("Nodes");  // none named: every node
  auto it = std::find_if(owners.begin(), owners.end(), [&](const std::string& o) { return fold(o) == fold(node); });
  if (add) {
    if (it != owners.end()) return ERROR_OBJECT_ALREADY_EXISTS;
    owners.push_back(node);
  } else {
    if (it == owners.end()) return ERROR_NOT_FOUND;
    owners.erase(it);
  }
  uint32_t rc = put_multi(path, "PossibleOwners", owners);
  if (rc == 0) raise(CLUSTER_CHANGE_RESOURCE_PROPERTY, get_sz(path, "Name"));
  return rc;
}

// how selects the action: 2 asks whether other may depend on resource and answers in can, 1 makes
// resource depend on other, and another value removes that dependency.
uint32_t cluster_model::dependency(const std::string& resource, const std::string& other, uint32_t how,
                                   uint32_t* can) {
  lock l(mu_);
  if (!exists(w::kResource, resource) || !exists(w::kResource, other)) return ERROR_INVALID_HANDLE;
  std::string path = join("Resources", resource);
  std::vector<std::string> deps = get_multi(path, "DependsOn");
  auto it = std::find_if(deps.begin(), deps.end(), [&](const std::string& d) { return fold(d) == fold(other); });
  bool same_group = fold(group_of(resource)) == fold(group_of(other));
  // other depending (transitively) on resource would close a cycle.
  bool cycle = fold(resource) == fold(other);
  // closure_depends(other) holds other and all it depends on. If b depends on a, asking for a to
  // depend on b finds a in the closure of b and is refused as circular.
  for (const std::string& d : closure_depends(other)) cycle = cycle || fold(d) == fold(resource);
  if (how == 2) {
    // CanResourceBeDependent(resource, dependent = other).
    bool back = false;
    // The question runs the other way round from the add case: other would be the dependent, so a
    // cycle exists when resource already depends on other.
    for (const std::string& d : closure_depends(resource)) back = back || fold(d) == fold(other);
    *can = same_group && !back && fold(resource) != fold(other);
    return 0;
  }
  if (how == 1) {
    // An existing link is reported as such before group and cycle are looked at, so repeating a
    // request gives the same answer each time.
    if (it != deps.end()) return ERROR_DEPENDENCY_ALREADY_EXISTS;
    if (!same_group) return ERROR_INVALID_PARAMETER;
    if (cycle) return ERROR_CIRCULAR_DEPENDENCY;
    deps.push_back(other);
  } else {
    if (it == deps.end()) return ERROR_DEPENDENCY_NOT_FOUND;
    deps.erase(it);
  }
  uint32_t rc = put_multi(path, "DependsOn", deps);
  if (rc == 0) raise(CLUSTER_CHANGE_RESOURCE_PROPERTY, get_sz(path, "Name"));
  return rc;
}

uint32_t cluster_model::object_id(uint32_t kind, const std::string& id, std::string* out) {
  lock l(mu_);
  if (!exists(kind, id)) return ERROR_INVALID_HANDLE;
  *out = id;
  return 0;
}

// Walks the closure with dependencies first and takes the first Network Name resource that has a
// non-empty Name among its parameters. That private value is returned, not the resource's own
// name.
uint32_t cluster_model::network_name(const std::string& resource, std::string* out) {
  lock l(mu_);
  if (!exists(w::kResource, resource)) return ERROR_INVALID_HANDLE;
  // The Network Name resource this one depends on, or is.
  for (const std::string& r : closure_depends(resource))
    if (fold(type_of(r)) == fold("Network Name")) {
      *out = get_sz(join(join("Resources", r), "Parameters"), "Name");
      if (!out->empty()) return 0;
    }
  return ERROR_DEPENDENCY_NOT_FOUND;
}

// Takes the names of a node and a network, resolves both to ids because interfaces refer to ids,
// and returns the name of the interface joining them.
uint32_t cluster_model::net_interface(const std::string& node, const std::string& network, std::string* out) {
  lock l(mu_);
  std::string n = find_by_name(w::kNode, node);
  if (n.empty()) return ERROR_CLUSTER_NODE_NOT_FOUND;
  std::string net = find_by_name(w::kNetwork, network);
  if (net.empty()) return ERROR_CLUSTER_NETWORK_NOT_FOUND;
  for (const std::string& i : subkeys("NetworkInterfaces")) {
    std::string p = join("NetworkInterfaces", i);
    if (fold(get_sz(p, "Node")) == fold(n) && fold(get_sz(p, "Network")) == fold(net)) {
      *out = get_sz(p, "Name");
      return 0;
    }
  }
  return ERROR_CLUSTER_NETINTERFACE_NOT_FOUND;
}

// ---- controls ----------------------------------------------------------------

// A key's values as a property list (names_only: their names as one
// MULTI_SZ value list, as the enumerations give them).
uint32_t cluster_model::props_get(const std::string& path, uint32_t room, std::string* out, uint32_t* bytes,
                                  bool names_only) {
  HKEY k = nullptr;
  uint32_t rc = RegOpenKeyExA(root_, path.c_str(), 0, KEY_READ, &k);
  // A missing key reads as an empty list and not as an error, so an object that has no Parameters
  // key still answers.
  if (rc == ERROR_FILE_NOT_FOUND) {
    k = nullptr;
  } else if (rc != 0) {
    return rc;
  }
  std::vector<property> props;
  for (DWORD i = 0; k != nullptr && i < 100000; ++i) {
    wchar_t name[512];
    // The first call fetches only the sizes and overwrites chars with the name's length, so chars
    // is set back to the buffer's size before the second call fetches the data.
    DWORD chars = 512, type = 0, size = 0;
    if (RegEnumValueW(k, i, name, &chars, nullptr, &type, nullptr, &size) != 0) break;
    std::string data(size, '\0');
    chars = 512;
    if (RegEnumValueW(k, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != 0) break;
    data.resize(size);
    props.push_back({utf8_of_wide(name, chars), type, data});
  }
  if (k) RegCloseKey(k);
  if (names_only) {
    std::string list;
    for (const property& p : props) list += wide_bytes(p.name);
    list += std::string(sizeof(wchar_t), '\0');
    *out = std::move(list);
  } else {
    *out = proplist_build(props);
  }
  *bytes = uint32_t(out->size());
  // bytes already holds the full size, so the caller can come back with enough room; out is
  // emptied so no partial list is handed over.
  if (out->size() > room) {
    out->clear();
    return ERROR_MORE_DATA;
  }
  return 0;
}

// The list is parsed in full before the key is touched, so a malformed one changes nothing. The
// key is created if missing, which lets private properties be set on an object without Parameters.
// Values are stored with the W call, and text in them is wide.
uint32_t cluster_model::props_set(const std::string& path, const std::string& in) {
  std::vector<property> props;
  uint32_t rc = proplist_parse(in, &props);
  if (rc != 0) return rc;
  HKEY k = nullptr;
  rc = RegCreateKeyExA(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != 0) return rc;
  for (const property& p : props) {
    std::string wname = wide_bytes(p.name);
    rc = RegSetValueExW(k, reinterpret_cast<const wchar_t*>(wname.data()), 0, p.type,
                        reinterpret_cast<const BYTE*>(p.data.data()), DWORD(p.data.size()));
    if (rc != 0) break;
    log_change("set " + path + " " + p.name + " " + std::to_string(p.type) + " " + shown(p.type, p.data, true));
  }
  RegCloseKey(k);
  return rc;
}

uint32_t cluster_model::control(uint32_t kind, const std::string& id, uint32_t code, const std::string& in,
                                uint32_t room, std::string* out, uint32_t* bytes) {
  lock l(mu_);
  out->clear();
  *bytes = 0;
  // Indexed by kind, so the order must follow the kind numbers; 0 fills the place below kResource.
  // The object part of the code must match: a group's code sent to a resource is refused.
  static const uint32_t objects[7] = {0, CLUS_OBJECT_RESOURCE, CLUS_OBJECT_GROUP, CLUS_OBJECT_NETWORK,
                                      CLUS_OBJECT_NETINTERFACE, CLUS_OBJECT_NODE, CLUS_OBJECT_RESOURCE_TYPE};
  if (kind < w::kResource || kind > w::kResourceType || clusctl_object(code) != objects[kind])
    return ERROR_INVALID_FUNCTION;
  // A type may be given in any case and is replaced by its key's spelling; for the other kinds id
  // is the key name already.
  std::string key_id = kind == w::kResourceType ? find_by_name(kind, id) : id;
  if (key_id.empty() || !exists(kind, key_id))
    return kind == w::kResourceType ? uint32_t(ERROR_RESOURCE_TYPE_NOT_FOUND) : uint32_t(ERROR_INVALID_HANDLE);
  std::string path = join(folder_of(kind), key_id);
  std::string name;
  name_of(kind, key_id, &name);
  // Sets the size before it tests the room. CLCTL_GET_FLAGS with room 0 returns ERROR_MORE_DATA
  // with bytes at 4 and out empty, and a second call with room 4 gets the data.
  auto give = [&](const std::string& data) -> uint32_t {
    *bytes = uint32_t(data.size());
    if (data.size() > room) return ERROR_MORE_DATA;
    *out = data;
    return 0;
  };
  uint32_t op = clusctl_operation(code);
  bool disk = kind == w::kResource && fold(type_of(key_id)) == fold("Physical Disk");
  switch (op) {
    case CLCTL_GET_NAME: return give(wide_bytes(name));
    case CLCTL_GET_ID: return give(wide_bytes(key_id));
    case CLCTL_GET_RESOURCE_TYPE:
      if (kind != w::kResource) return ERROR_INVALID_FUNCTION;
      return give(wide_bytes(type_of(key_id)));
    case CLCTL_GET_NODE:
      if (kind != w::kNetInterface) return ERROR_INVALID_FUNCTION;
      // The interface stores the node's id; the caller gets the node's name, and likewise the
      // network's name in the next case.
      return give(wide_bytes(get_sz(join("Nodes", get_sz(path, "Node")), "NodeName")));
    case CLCTL_GET_NETWORK:
      if (kind != w::kNetInterface) return ERROR_INVALID_FUNCTION;
      return give(wide_bytes(get_sz(join("Networks", get_sz(path, "Network")), "Name")));
    case CLCTL_GET_CHARACTERISTICS:
      if (kind == w::kResource) return give(dword_bytes(get_dw(join("ResourceTypes", type_of(key_id)), "Characteristics", 0)));
      return give(dword_bytes(0));
    case CLCTL_GET_FLAGS: return give(dword_bytes(0));
    // Read-only properties are not kept apart, so both codes return the same list of the key's
    // values.
    case CLCTL_GET_COMMON_PROPERTIES:
    case CLCTL_GET_RO_COMMON_PROPERTIES: return props_get(path, room, out, bytes, false);
    case CLCTL_GET_PRIVATE_PROPERTIES:
    case CLCTL_GET_RO_PRIVATE_PROPERTIES: return props_get(join(path, "Parameters"), room, out, bytes, false);
    case CLCTL_ENUM_COMMON_PROPERTIES: return props_get(path, room, out, bytes, true);
    case CLCTL_ENUM_PRIVATE_PROPERTIES: return props_get(join(path, "Parameters"), room, out, bytes, true);
    // Validation checks that the list can be parsed, not what the values mean, and stores nothing.
    case CLCTL_VALIDATE_COMMON_PROPERTIES:
    case CLCTL_VALIDATE_PRIVATE_PROPERTIES: {
      std::vector<property> props;
      return proplist_parse(in, &props);
    }
    case CLCTL_SET_COMMON_PROPERTIES:
    case CLCTL_SET_PRIVATE_PROPERTIES: {
      bool priv = op == CLCTL_SET_PRIVATE_PROPERTIES;
      std::string target = priv ? join(path, "Parameters") : path;
      if (!priv) {
        // A new Name must stay unique among its kind.
        std::vector<property> props;
        uint32_t rc = proplist_parse(in, &props);
        if (rc != 0) return rc;
        // Only common properties can carry the object's Name. Resource types are left out because
        // their key name, not this value, identifies them. An object may be given its own name
        // again.
        for (const property& p : props)
          if (fold(p.name) == "name" && kind != w::kResourceType) {
            std::string v = utf8_of_wide(reinterpret_cast<const wchar_t*>(p.data.data()), p.data.size() / sizeof(wchar_t));
            std::string other = find_by_name(kind, v);
            if (!other.empty() && fold(other) != fold(key_id)) return ERROR_OBJECT_ALREADY_EXISTS;
          }
      }
      uint32_t rc = props_set(target, in);
      if (rc != 0) return rc;
      // Read again because the list may have changed Name, and the event should carry the new one.
      name_of(kind, key_id, &name);
      raise(property_bit(kind), name);
      // The values are stored and the event raised; this code tells the caller that a resource
      // already online does not take all of them until it is next brought online.
      if (priv && kind == w::kResource && resource_state(key_id) == ClusterResourceOnline)
        return ERROR_RESOURCE_PROPERTIES_STORED;
      return 0;
    }
    case CLCTL_STORAGE_GET_DISK_INFO:
    case CLCTL_STORAGE_IS_PATH_VALID:
      if (!disk) return ERROR_INVALID_FUNCTION;
      // A lone end mark is an empty value list, so there is no disk data to give. The path
      // question is answered with plain success.
      return op == CLCTL_STORAGE_GET_DISK_INFO ? give(dword_bytes(CLUSPROP_SYNTAX_ENDMARK)) : 0;
    case CLCTL_STORAGE_GET_AVAILABLE_DISKS:
      if (kind != w::kResourceType || fold(key_id) != fold("Physical Disk")) return ERROR_INVALID_FUNCTION;
      return give(dword_bytes(CLUSPROP_SYNTAX_ENDMARK));
    case CLCTL_GET_REQUIRED_DEPENDENCIES:
    case CLCTL_GET_CLASS_INFO:
    case CLCTL_GET_REGISTRY_CHECKPOINTS:
    case CLCTL_GET_LOADBAL_PROCESS_LIST: return give(dword_bytes(CLUSPROP_SYNTAX_ENDMARK));
    default: return ERROR_INVALID_FUNCTION;
  }
}

// ---- registry through the interface ---------------------------------------------------

uint32_t cluster_model::reg_create(HKEY key, const std::string& path, const std::string& subkey, uint32_t options,
                                   uint32_t sam, HKEY* out, uint32_t* disposition) {
  lock l(mu_);
  DWORD disp = 0;
  uint32_t rc = RegCreateKeyExA(key, subkey.c_str(), 0, nullptr, options, sam, nullptr, out, &disp);
  if (rc != 0) return rc;
  *disposition = disp;
  if (disp == REG_CREATED_NEW_KEY) {
    std::string full = join(path, subkey);
    log_change("create " + full);
    raise(CLUSTER_CHANGE_REGISTRY_NAME, full);
  }
  return 0;
}

// Deletes a single key and fails if it has subkeys; unlike delete_tree() it does not go down by
// itself.
uint32_t cluster_model::reg_delete_key(HKEY key, const std::string& path, const std::string& subkey) {
  lock l(mu_);
  uint32_t rc = RegDeleteKeyA(key, subkey.c_str());
  if (rc != 0) return rc;
  std::string full = join(path, subkey);
  log_change("delete " + full);
  raise(CLUSTER_CHANGE_REGISTRY_NAME, full);
  return 0;
}

// Works with the W call, so text in data is expected wide, and shown() is told so for the log. The
// event names the key's path and not the value.
uint32_t cluster_model::reg_set_value(HKEY key, const std::string& path, const std::string& name, uint32_t type,
                                      const std::string& data) {
  lock l(mu_);
  std::string wname = wide_bytes(name);
  uint32_t rc = RegSetValueExW(key, reinterpret_cast<const wchar_t*>(wname.data()), 0, type,
                               reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
  if (rc != 0) return rc;
  log_change("set " + path + " " + name + " " + std::to_string(type) + " " + shown(type, data, true));
  raise(CLUSTER_CHANGE_REGISTRY_VALUE, path);
  return 0;
}

uint32_t cluster_model::reg_delete_value(HKEY key, const std::string& path, const std::string& name) {
  lock l(mu_);
  uint32_t rc = RegDeleteValueA(key, name.c_str());
  if (rc != 0) return rc;
  log_change("unset " + path + " " + name);
  raise(CLUSTER_CHANGE_REGISTRY_VALUE, path);
  return 0;
}

// The log line says that the security of the key changed, without the descriptor itself.
uint32_t cluster_model::reg_set_security(HKEY key, const std::string& path, uint32_t information,
                                         const std::string& descriptor) {
  lock l(mu_);
  uint32_t rc = RegSetKeySecurity(key, information, descriptor.data());
  if (rc != 0) return rc;
  log_change("security " + path);
  raise(CLUSTER_CHANGE_REGISTRY_ATTRIBUTES, path);
  return 0;
}

// ---- resources of the DLLs ------------------------------------------------------

namespace {

// The steady clock does not jump when the system time is set, so restart delays and periods keep
// their length.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Opens the resource on its monitor unless it is open there.  Under mu_.
void cluster_model::open_on_monitor(const std::string& id) {
  auto known = on_monitor_.find(fold(id));
  if (known != on_monitor_.end() && known->second.open) return;
  std::string path = join("Resources", id);
  std::string type = type_of(id);
  std::string type_path = join("ResourceTypes", find_by_name(w::kResourceType, type));
  dll_resource d;
  if (known != on_monitor_.end()) d = known->second;  // its last report kept
  d.open = true;
  // A resource that asks for a separate monitor gets a new number each time it is opened; the
  // others share monitor 0.
  d.monitor = get_dw(path, "SeparateMonitor", 0) == 1 ? next_monitor_++ : 0;
  on_monitor_[fold(id)] = d;
  // A resource's own interval, else its type's (0 is the default).
  uint32_t looks = get_dw(path, "LooksAlivePollInterval", get_dw(type_path, "LooksAlivePollInterval", 0));
  uint32_t is = get_dw(path, "IsAlivePollInterval", get_dw(type_path, "IsAlivePollInterval", 0));
  if (looks == 0) looks = kDefaultLooksAliveMs;
  if (is == 0) is = kDefaultIsAliveMs;
  std::string more;
  // The order of these fields is part of the message: name, type, DLL and the two intervals, which
  // the reader has to take in the same order.
  w::put_str(more, get_sz(path, "Name"));
  w::put_str(more, type);
  w::put_str(more, get_sz(type_path, "DllName"));
  w::put_u32(more, scaled(looks));
  w::put_u32(more, scaled(is));
  monitors_->send(d.monitor, resmon_wire::kOpen, id, more);
}

// One resource of a DLL brought online or offline through its monitor:
// pending until the monitor reports the end or PendingTimeout passes (the
// monitor then told to Terminate, the resource failed).  false when it did
// not reach the state asked for.  Under mu_ (l).
bool cluster_model::dll_step(lock& l, const step& s) {
  if (!s.online && resource_state(s.id) == ClusterResourceFailed) {
    // A failed resource has nothing of its DLL's to take offline.
    set_resource_state(s.id, ClusterResourceOffline);
    return true;
  }
  // Without monitors a DLL's resource cannot run, so either request ends in Failed.
  if (monitors_ == nullptr) {
    set_resource_state(s.id, ClusterResourceFailed);
    return false;
  }
  open_on_monitor(s.id);
  const int32_t pend = s.online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending;
  const int32_t want = s.online ? ClusterResourceOnline : ClusterResourceOffline;
  set_resource_state(s.id, pend);
  refresh_group(group_of(s.id));
  const uint32_t monitor = on_monitor_[fold(s.id)].monitor;
  monitors_->send(monitor, s.online ? resmon_wire::kOnline : resmon_wire::kOffline, s.id);
  uint32_t timeout = scaled(get_dw(join("Resources", s.id), "PendingTimeout", kDefaultPendingTimeoutMs));
  const std::string f = fold(s.id);
  // Drops a result left from an earlier step and then marks the id as awaited. Doing this after
  // the send loses nothing: mu_ has been held throughout, and on_report() needs it to deliver.
  results_.erase(f);
  waiting_.insert(f);
  // The wait gives up mu_, which lets on_report() and on_lost() store a result. It also ends on
  // stop or once the resource is gone, so after it returns both must be checked before the state
  // is touched.
  bool ended = cv_.wait_for(l, std::chrono::milliseconds(timeout),
                            [&] { return stopping_ || results_.count(f) || !exists(w::kResource, s.id); });
  waiting_.erase(f);
  auto result = results_.find(f);
  int32_t got = result == results_.end() ? pend : result->second;
  if (result != results_.end()) results_.erase(result);
  if (stopping_ || !exists(w::kResource, s.id)) return false;
  // With stop and deletion ruled out above, ended means that a result came in. A failure takes the
  // online dependents along, in the offline direction as well.
  if (ended) {
    if (got == ClusterResourceFailed) fail_with_dependents(s.id);
    else set_resource_state(s.id, got);
  } else {
    log_change("pending timeout " + s.id);
    auto on = on_monitor_.find(fold(s.id));
    // Looked up again, because the lock was released during the wait and the entry may have
    // changed or gone.
    if (on != on_monitor_.end()) monitors_->send(on->second.monitor, resmon_wire::kTerminate, s.id);
    fail_with_dependents(s.id);
    return false;
  }
  return got == want;
}

// Fails a resource and the online resources that depend on it.  Under mu_.
void cluster_model::fail_with_dependents(const std::string& id) {
  // The resource fails first and then its online dependents; the group is refreshed after both, so
  // one group event covers them.
  set_resource_state(id, ClusterResourceFailed);
  for (const std::string& d : dependents(id))
    if (resource_state(d) == ClusterResourceOnline) set_resource_state(d, ClusterResourceFailed);
  refresh_group(group_of(id));
}

void cluster_model::on_report(const std::string& id, int32_t state, uint32_t code) {
  lock l(mu_);
  auto on = on_monitor_.find(fold(id));
  // Reports for a resource that is closed, lost with its monitor or deleted are dropped.
  if (on == on_monitor_.end() || !on->second.open || !exists(w::kResource, id)) return;
  // Kept even when the state is not taken over below, as monitor_info() shows the monitor's last
  // word.
  on->second.reported = state;
  on->second.code = code;
  int32_t cur = resource_state(id);
  // A report counts only if it fits what is going on: the end of a pending request, or a failure
  // while online. An Online that arrives after the timeout finds the resource Failed and is
  // ignored, so it cannot undo that result.
  bool takes = (cur == ClusterResourceOnlinePending && (state == ClusterResourceOnline || state == ClusterResourceFailed)) ||
               (cur == ClusterResourceOfflinePending && (state == ClusterResourceOffline || state == ClusterResourceFailed)) ||
               (cur == ClusterResourceOnline && state == ClusterResourceFailed);
  if (!takes) return;
  if (waiting_.count(fold(id))) {
    results_[fold(id)] = state;  // the waiting step applies it
  } else if (state == ClusterResourceFailed) {
    fail_with_dependents(id);
  } else {
    set_resource_state(id, state);
  }
  cv_.notify_all();
}

// Called with the number of the monitor that ended and the ids it held. A resource opened
// elsewhere since then is skipped by the test of the number.
void cluster_model::on_lost(uint32_t n, const std::vector<std::string>& ids) {
  lock l(mu_);
  if (stopping_) return;
  for (const std::string& id : ids) {
    auto on = on_monitor_.find(fold(id));
    if (on == on_monitor_.end() || on->second.monitor != n || !on->second.open) continue;
    // Marks it closed so that the next online opens it again, on a new monitor if it asks for a
    // separate one.
    on->second.open = false;
    if (!exists(w::kResource, id)) continue;
    int32_t cur = resource_state(id);
    if (cur != ClusterResourceOnline && !pending(cur)) continue;
    // A resource on its way offline was not meant to run any more, so no restart is queued for it,
    // though it still ends up Failed.
    if (cur != ClusterResourceOfflinePending) {
      // At most RestartThreshold restarts within RestartPeriod: a DLL
      // that takes its monitor down at each online stays failed.
      std::vector<int64_t>& times = restarts_[fold(id)];
      int64_t now = steady_ms();
      int64_t period = scaled(get_dw(join("Resources", id), "RestartPeriod", kDefaultRestartPeriodMs));
      // Times older than the period are dropped before counting. With a threshold of 3, the fourth
      // loss within a period finds three times left, 3 < 3 is false, and the resource stays
      // failed.
      times.erase(std::remove_if(times.begin(), times.end(), [&](int64_t t) { return now - t > period; }),
                  times.end());
      if (times.size() < get_dw(join("Resources", id), "RestartThreshold", kDefaultRestartThreshold)) {
        times.push_back(now);
        restart_[fold(id)] = now + scaled(kRestartDelayMs);
      }
    }
    log_change("monitor ended " + id);
    // A step waiting in dll_step() gets the failure as its result and applies it itself; otherwise
    // it is applied here.
    if (waiting_.count(fold(id))) results_[fold(id)] = ClusterResourceFailed;
    else fail_with_dependents(id);
  }
  cv_.notify_all();
}

// Brings the resources of ended monitors online again once their delay
// passed and their group has no transition under way.
void cluster_model::restart_loop() {
  lock l(mu_);
  while (!stopping_) {
    // Sleeps until the earliest restart, 60 seconds at most. At time 1000 an entry due at 5000
    // gives a wait of 4000 ms, while one overdue but held up by a busy group gives 1010, so it is
    // tried again in 10 ms instead of spinning.
    int64_t now = steady_ms(), next = now + 60000;
    std::string due;
    for (const auto& [id, at] : restart_) {
      if (at <= now && !busy_.count(fold(group_of(id)))) {
        due = id;
        break;
      }
      next = std::min(next, std::max(at, now + 10));
    }
    if (due.empty()) {
      // No predicate: any notification, be it a new restart, a finished transition or a stop,
      // wakes the loop to look again.
      cv_.wait_for(l, std::chrono::milliseconds(next - now));
      continue;
    }
    // Taken off before the checks, so that a skipped restart is not found again. Only a resource
    // still failed is restarted, since a request may have brought it online or offline during the
    // delay.
    restart_.erase(due);
    if (!exists(w::kResource, due) || resource_state(due) != ClusterResourceFailed) continue;
    std::vector<step> steps;
    // Dependencies that are not online are brought up too, ahead of the resource, as for an online
    // request in act().
    for (const std::string& r : closure_depends(due))
      if (resource_state(r) != ClusterResourceOnline) steps.push_back({r, true});
    if (!steps.empty()) run(l, group_of(due), steps);
  }
}

// false means there is no such resource or it is built in. true with pid 0 and state -1 means it
// has not been opened on a monitor; pid 0 with another state is the last report of one that is
// closed now.
bool cluster_model::monitor_info(const std::string& resource, uint32_t* pid, int32_t* state, uint32_t* code) {
  lock l(mu_);
  *pid = 0;
  *state = -1;
  *code = 0;
  if (!exists(w::kResource, resource) || builtin(type_of(resource))) return false;
  auto on = on_monitor_.find(fold(resource));
  if (on == on_monitor_.end()) return true;
  *pid = monitors_ && on->second.open ? monitors_->pid_of(on->second.monitor) : 0;
  *state = on->second.reported;
  *code = on->second.code;
  return true;
}

// Offers a control to the DLL. false means the DLL side gives no answer and rc is not set, so the
// caller must not read it; true passes the DLL's status in rc.
bool cluster_model::dll_control(uint32_t kind, const std::string& id, uint32_t code, const std::string& in,
                                uint32_t room, std::string* out, uint32_t* bytes, uint32_t* rc) {
  uint32_t n = 0;
  std::string target = id;
  {
    // mu_ covers only the lookup and is released before the monitor is asked, so reports and other
    // requests can go on while the DLL works.
    lock l(mu_);
    if (monitors_ == nullptr) return false;
    if (kind == w::kResource) {
      auto on = on_monitor_.find(fold(id));
      if (on == on_monitor_.end() || !on->second.open) return false;
      n = on->second.monitor;
    } else if (kind == w::kResourceType) {
      // Type controls go to monitor 0, where n stays, under the key's own spelling of the type.
      target = find_by_name(w::kResourceType, id);
      if (target.empty() || builtin(target)) return false;
    } else {
      return false;
    }
  }
  uint32_t status = monitors_->control(n, target, kind == w::kResourceType, code, in, room, out, bytes);
  // A DLL answers this for a code it does not handle, which is turned into "not answered".
  if (status == ERROR_INVALID_FUNCTION) return false;
  *rc = status;
  return true;
}

// Read afresh at each step, so a change during a transition affects the steps still to come; 0
// takes the delay away.
void cluster_model::set_delay(const std::string& type, uint32_t ms) {
  lock l(mu_);
  delays_[fold(type)] = ms;
}

// Takes the resource's name, not its id, and is looked at when a built-in resource goes online in
// do_step(). Resources of DLLs go through dll_step() and are not affected.
void cluster_model::set_fail_start(const std::string& resource, bool on) {
  lock l(mu_);
  if (on) fail_start_.insert(fold(resource));
  else fail_start_.erase(fold(resource));
}

}  // namespace mscs
