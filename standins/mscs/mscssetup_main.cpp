// mscssetup CLUSTERNAME [NODEID]: makes this node a one-node cluster.
//
// Writes %SystemRoot%\Cluster\CLUSDB (error 183 when it exists, nothing
// changed): ClusterName; node NODEID (default 1) named as this node; the
// network "Public" (this node's address, Role 3) and its interface; the
// built-in resource types; "Cluster Group" (PersistentState 1) with
// "Cluster IP Address", "Cluster Name" (depending on it) and "Time
// Service"; Quorum Path C:\WINNT\Cluster\MSCS.  Before it the service
// "clussvc" (auto start) with its NodeId.  Exit status: 0 or the Windows
// error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clus_model.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "qdwin/uuid.h"

using namespace qdwin;

namespace {

// Writes registry values below base and keeps the first failure in rc. Once rc is non-zero, key()
// returns null and set() does nothing, so callers make long runs of writes unchecked and read rc
// once at the end.
struct writer {
  HKEY base;
  uint32_t rc = 0;
  // Creates every missing key along the path, or opens the key when it is there already, so
  // callers need no parent keys first. Null means that this or an earlier call failed.
  HKEY key(const std::string& path) {
    HKEY k = nullptr;
    if (rc == 0) rc = RegCreateKeyExA(base, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    return rc == 0 ? k : nullptr;
  }
  void set(const std::string& path, const char* name, uint32_t type, const std::string& data) {
    HKEY k = key(path);
    if (k == nullptr) return;
    rc = RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
    RegCloseKey(k);
  }
  // The stored size includes the ending NUL: "Public" becomes 7 bytes.
  void sz(const std::string& path, const char* name, const std::string& v) {
    set(path, name, REG_SZ, v + std::string(1, '\0'));
  }
  void dw(const std::string& path, const char* name, uint32_t v) {
    set(path, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4));
  }
  // Each string gets its own NUL and the list one more: {"1"} becomes 3 bytes, and an empty list a
  // single NUL.
  void multi(const std::string& path, const char* name, const std::vector<std::string>& v) {
    std::string d;
    for (const std::string& s : v) d += s + std::string(1, '\0');
    set(path, name, REG_MULTI_SZ, d + std::string(1, '\0'));
  }
};

std::string new_id() {
  UUID u;
  std::string s;
  UuidCreate(&u);
  UuidToString(&u, &s);
  return s;
}

// Children go first, because RegDeleteKeyA refuses a key that still has subkeys. A child that
// could not be deleted therefore shows up as the failure of its parent.
uint32_t delete_tree(HKEY base, const std::string& path) {
  for (const std::string& s : mscs::subkey_names(base, path)) delete_tree(base, path + "\\" + s);
  return RegDeleteKeyA(base, path.c_str());
}

// Fills the tree below top, where objects refer to each other by the ids made here. It returns
// nothing: a failed write turns the later ones into no-ops and stays in w.rc for the caller.
void build(writer& w, const std::string& top, const std::string& cluster, const std::string& node_id) {
  std::string node = node_name();
  host_entry self;
  // A node that find_host does not know gets the loopback address, which then serves the network,
  // the interface and the IP address resource alike.
  std::string address = find_host(node, &self) ? self.address : "127.0.0.1";
  w.sz(top, "ClusterName", cluster);
  w.sz(top + "\\Nodes\\" + node_id, "NodeName", node);
  std::string net = new_id(), nic = new_id();
  std::string np = top + "\\Networks\\" + net;
  w.sz(np, "Name", "Public");
  w.dw(np, "Role", ClusterNetworkRoleInternalAndClient);
  w.sz(np, "Address", address);
  w.sz(np, "AddressMask", "255.0.0.0");
  w.dw(np, "Priority", 1);
  std::string ip = top + "\\NetworkInterfaces\\" + nic;
  w.sz(ip, "Name", "Public - " + node);
  w.sz(ip, "Node", node_id);
  w.sz(ip, "Network", net);
  w.sz(ip, "Adapter", "lo");
  w.sz(ip, "Address", address);
  for (const char* type : mscs::kBuiltinTypes) {
    std::string tp = top + "\\ResourceTypes\\" + type;
    w.sz(tp, "Name", type);
    w.sz(tp, "DllName", mscs::kBuiltinDll);
    w.dw(tp, "LooksAlivePollInterval", 5000);
    w.dw(tp, "IsAlivePollInterval", 60000);
    w.key(tp + "\\Parameters");
  }
  // The order matters: the lines after the loop address the IP address resource as rs[0] and the
  // network name as rs[1].
  struct res {
    const char* name;
    const char* type;
    std::string id;
  } rs[3] = {{"Cluster IP Address", "IP Address", new_id()},
             {"Cluster Name", "Network Name", new_id()},
             {"Time Service", "Time Service", new_id()}};
  std::vector<std::string> contains;
  for (res& r : rs) {
    std::string p = top + "\\Resources\\" + r.id;
    w.sz(p, "Name", r.name);
    w.sz(p, "Type", r.type);
    // Starts empty for all three; the network name's list is replaced after the loop, when the
    // parameters are set.
    w.multi(p, "DependsOn", {});
    w.multi(p, "PossibleOwners", {node_id});
    w.dw(p, "PersistentState", 1);
    w.key(p + "\\Parameters");
    contains.push_back(r.id);
  }
  w.sz(top + "\\Resources\\" + rs[0].id + "\\Parameters", "Address", address);
  w.sz(top + "\\Resources\\" + rs[0].id + "\\Parameters", "SubnetMask", "255.0.0.0");
  w.sz(top + "\\Resources\\" + rs[0].id + "\\Parameters", "Network", "Public");
  w.dw(top + "\\Resources\\" + rs[0].id + "\\Parameters", "EnableNetbios", 1);
  // The dependency is held as the other resource's id, not its name.
  w.multi(top + "\\Resources\\" + rs[1].id, "DependsOn", {rs[0].id});
  w.sz(top + "\\Resources\\" + rs[1].id + "\\Parameters", "Name", cluster);
  std::string gp = top + "\\Groups\\" + new_id();
  w.sz(gp, "Name", "Cluster Group");
  w.multi(gp, "Contains", contains);
  w.dw(gp, "PersistentState", 1);
  w.multi(gp, "PreferredOwners", {node_id});
  w.sz(top + "\\Quorum", "Path", "C:\\WINNT\\Cluster\\MSCS");
  // 4u << 20 is 4194304.
  w.dw(top + "\\Quorum", "MaxQuorumLogSize", 4u << 20);
}

uint32_t register_service(const std::string& node_id) {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return get_last_error();
  std::string path = program_path("clussvc");
  SC_HANDLE s = CreateService(scm, "clussvc", "Cluster Server", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  // The error is read before the handles are closed, since those calls may change the last error.
  uint32_t rc = s ? 0 : get_last_error();
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  // An existing service is accepted, so a run that failed after this point can be repeated; NodeId
  // is then written again with the new argument.
  if (rc != 0 && rc != ERROR_SERVICE_EXISTS) return rc;
  writer w{HKEY_LOCAL_MACHINE};
  w.sz("SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters", "NodeId", node_id);
  return w.rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: mscssetup CLUSTERNAME [NODEID]\n");
    return ERROR_INVALID_PARAMETER;
  }
  std::string cluster = argv[1];
  std::string node_id = argc == 3 ? argv[2] : "1";
  // At most five digits keeps atoi in range (up to 99999). "0" and "000" are refused, while "007"
  // passes and is used as typed, giving the key Nodes\007.
  bool digits = !node_id.empty() && node_id.size() <= 5 &&
                node_id.find_first_not_of("0123456789") == std::string::npos && std::atoi(node_id.c_str()) > 0;
  if (cluster.empty() || cluster.size() > MAX_CLUSTERNAME_LENGTH ||
      cluster.find_first_of("\\/") != std::string::npos || !digits) {
    std::fprintf(stderr, "mscssetup: a cluster name of 1 to 15 characters and a node number from 1\n");
    return ERROR_INVALID_PARAMETER;
  }
  // The Windows form goes to the registry call and the messages, the mapped one to stat and
  // make_dirs.
  std::string win_dir = system_root() + "\\Cluster", win_file = win_dir + "\\CLUSDB", file, dir;
  if (map_path(win_file, &file) != 0 || map_path(win_dir, &dir) != 0) {
    std::fprintf(stderr, "mscssetup: cannot map %s\n", win_file.c_str());
    return ERROR_BAD_PATHNAME;
  }
  struct stat st;
  // Checked before register_service, so that a node already set up keeps its NodeId.
  if (::stat(file.c_str(), &st) == 0) {
    std::fprintf(stderr, "mscssetup: %s exists\n", win_file.c_str());
    return ERROR_ALREADY_EXISTS;
  }
  // The service entry first: when the node's manager does not answer,
  // nothing is written and the set-up can run again.
  uint32_t rc = register_service(node_id);
  if (rc != 0) {
    std::fprintf(stderr, "mscssetup: the service clussvc: error %u\n", rc);
    return int(rc);
  }
  make_dirs(dir);
  // RegSaveKeyA needs the backup privilege enabled in the caller.
  enabled_privileges() = enabled_privileges() | PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  // The hive is built under a scratch key first; the process id keeps simultaneous runs apart.
  std::string top = "SOFTWARE\\mscssetup." + std::to_string(::getpid());
  writer w{HKEY_LOCAL_MACHINE};
  HKEY k = w.key(top);
  if (k) RegCloseKey(k);
  build(w, top, cluster, node_id);
  rc = w.rc;
  // Saved only when every write succeeded, so a partly built tree never becomes CLUSDB.
  if (rc == 0) {
    HKEY t = nullptr;
    rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, top.c_str(), 0, KEY_READ, &t);
    if (rc == 0) {
      // Saves the key with everything below it, so what lies under top becomes the root of the
      // hive file.
      rc = RegSaveKeyA(t, win_file.c_str(), nullptr);
      RegCloseKey(t);
    }
  }
  // Runs after a failure too, so that the scratch key does not stay behind. Its own result is not
  // part of the exit status.
  delete_tree(HKEY_LOCAL_MACHINE, top);
  if (rc != 0) std::fprintf(stderr, "mscssetup: failed, error %u\n", rc);
  return int(rc);
}
