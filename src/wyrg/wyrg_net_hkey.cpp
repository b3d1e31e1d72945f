// One node's registry root with the cluster hive operations.
#include <string>

#include "wyrg_internal.h"

using namespace qdwin;

namespace {

// Runs the cluster hive steps for one node through its registry root key, and removes a directory
// by path. The local form holds the predefined HKEY_LOCAL_MACHINE; the remote form fills the same
// fields, _hkey and _host, from a registry connection, so the inherited operations serve both. The
// save, load, unload and backup work sits in free functions, and the methods add the trace records
// around them. Outcomes come back as error codes, 0 for success, while the constructors and
// destructors only trace their failures.
uint32_t hid(uint32_t ff) { return wyrg_id(WYRG_U_HKEY, ff); }

// An error record of a failed primitive.
uint32_t failed(uint32_t id, const char* what, uint32_t rc) {
  // Zero passes through without a record, so callers can wrap a primitive's result directly in
  // their return statement.
  if (rc != 0) wyrg_trace(WYRG_ERROR, id, "%s rc = %x(%d)", what, rc, rc);
  return rc;
}

}  // namespace

// The host gets the UNC prefix, so "node1" is kept as "\\node1"; a null host leaves the prefix
// alone.
wyrg_net_hkey::wyrg_net_hkey(const wchar_t* host) : _hkey(HKEY_LOCAL_MACHINE), _host(L"\\\\") {
  _host += host ? host : L"";
  wyrg_fn fn(hid(0x01), "host = %S", _host.c_str());
}

// Leaves the handle null for wyrg_net_hkey_remote, whose constructor sets both fields itself.
wyrg_net_hkey::wyrg_net_hkey() : _hkey(nullptr) {}

// Closes nothing: the local handle is a predefined root, and the remote destructor has already
// closed its own key when this one runs.
wyrg_net_hkey::~wyrg_net_hkey() { wyrg_fn fn(hid(0x02)); }

uint32_t wyrg_net_hkey::save_cluster_hive(const wchar_t* remote_path, const wchar_t* local_path, mode m) {
  wyrg_fn fn(hid(0x03), "pathname = %S local_pathname = %S, mode = %d", remote_path, local_path, m);
  return failed(fn.id(), "wyrg_save_cluster_hive", wyrg_save_cluster_hive(_hkey, remote_path, local_path, m));
}

uint32_t wyrg_net_hkey::load_cluster_hive(const wchar_t* remote_path, const wchar_t* local_path) {
  wyrg_fn fn(hid(0x04), "remote_pathname = %S local_pathname = %S", remote_path, local_path);
  return failed(fn.id(), "wyrg_load_cluster_hive", wyrg_load_cluster_hive(_hkey, remote_path, local_path));
}

uint32_t wyrg_net_hkey::unload_cluster_hive() {
  wyrg_fn fn(hid(0x05));
  return failed(fn.id(), "wyrg_unload_cluster_hive", wyrg_unload_cluster_hive(_hkey));
}

// Copies a hive by way of the registry: load the source, save it to the destination files, unload
// it, then load the destination. On success the destination hive is the one left loaded. The first
// step that fails ends the sequence and its code is returned.
uint32_t wyrg_net_hkey::restore_cluster_hive(const wchar_t* dest_remote, const wchar_t* dest_local,
                                             const wchar_t* source_remote, const wchar_t* source_local,
                                             mode m) {
  wyrg_fn fn(hid(0x06), "%S %S %S %S mode = %d", dest_remote, dest_local, source_remote,
             source_local, m);
  uint32_t rc = wyrg_load_cluster_hive(_hkey, source_remote, source_local);
  if (rc != 0) {
    failed(fn.id(), "wyrg_load_cluster_hive", rc);
    wyrg_trace(WYRG_PROGRESS, fn.id(), "Check whether %S exists", source_local);
    return rc;
  }
  if ((rc = wyrg_save_cluster_hive(_hkey, dest_remote, dest_local, m)) != 0)
    return failed(fn.id(), "wyrg_save_cluster_hive", rc);
  // The source has to leave the registry before the destination copy is loaded in its place.
  if ((rc = wyrg_unload_cluster_hive(_hkey)) != 0) return failed(fn.id(), "wyrg_unload_cluster_hive", rc);
  return failed(fn.id(), "wyrg_load_cluster_hive", wyrg_load_cluster_hive(_hkey, dest_remote, dest_local));
}

// The backup primitive gets only the path, not the key. A loaded hive is unloaded first and is not
// loaded again here, so a caller that still needs it must load it afterwards.
uint32_t wyrg_net_hkey::backup_cluster_hive(const wchar_t* path) {
  wyrg_fn fn(hid(0x07), "pathname = %S", path);
  if (is_hive_loaded()) {
    const uint32_t rc = wyrg_unload_cluster_hive(_hkey);
    if (rc != 0) return failed(fn.id(), "wyrg_unload_cluster_hive", rc);
  }
  return failed(fn.id(), "wyrg_backup_cluster_hive", wyrg_backup_cluster_hive(path, wyrg_backup_all));
}

// Probes by opening the Cluster key under the root. The test is the open itself, so a refusal for
// lack of KEY_ALL_ACCESS rights also reads as not loaded.
bool wyrg_net_hkey::is_hive_loaded() const {
  wyrg_fn fn(hid(0x09));
  HKEY k = nullptr;
  if (wyrg_os().RegOpenKeyExW(_hkey, L"Cluster", 0, KEY_ALL_ACCESS, &k) == 0 && k) {
    wyrg_os().RegCloseKey(k);
    return true;
  }
  wyrg_trace(WYRG_SUMMARY, fn.id(), "Cluster hive on node %S not loaded yet", _host.c_str());
  return false;
}

HKEY wyrg_net_hkey::get_hkey() const { return _hkey; }

// Copies the name of the only subkey of Cluster\Nodes into the NodeId value of the ClusSvc
// parameters. The hive must be loaded, otherwise the first open fails and its code is returned.
uint32_t wyrg_net_hkey::reset_node_id() {
  wyrg_fn fn(hid(0x0A));
  wyrg_os_calls& os = wyrg_os();
  const wchar_t* nodes_path = L"Cluster\\Nodes";
  HKEY k = nullptr;
  uint32_t rc = static_cast<uint32_t>(os.RegOpenKeyExW(_hkey, nodes_path, 0, KEY_ALL_ACCESS, &k));
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, fn.id(), "RegOpenKeyEx(%S). failed rc = %x(%d)", nodes_path, rc, rc);
    return rc;
  }
  std::wstring id;
  DWORD count = 0;
  for (DWORD i = 0;; ++i) {
    wchar_t name[260] = {};
    // RegEnumKeyExW overwrites this with the length of the name it found, so the full buffer size
    // has to be set again on each round.
    DWORD chars = 260;
    const LONG e = os.RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) {
      // Exactly one node is what a one-node cluster's hive holds; none or
      // several leave NodeId as it is.
      rc = count == 1 ? 0 : WYRG_RC_MORE_THAN_ONE_NODE;
      if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "more than one node, not supported  rc = %x(%d)", rc, rc);
      break;
    }
    if (e != 0) {
      rc = static_cast<uint32_t>(e);
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegEnumKeyEx() failed rc = %x(%d)", rc, rc);
      break;
    }
    // Only the first name is kept; later ones are counted and traced. With subkeys "1" and "2" the
    // count ends at 2, and the value is not written.
    if (count++ == 0) {
      id = name;
      wyrg_trace(WYRG_DETAIL, fn.id(), "NodeID = %S", name);
    } else {
      wyrg_trace(WYRG_DETAIL, fn.id(), "extra NodeID = %S", name);
    }
  }
  // The key is closed on every way out of the loop, before rc is looked at. A failed close is
  // traced but does not replace rc.
  if (const LONG c = os.RegCloseKey(k); c != 0)
    wyrg_trace(WYRG_DETAIL, fn.id(), "RegCloseKey(). failed rc = %x(%d)", c, c);
  if (rc != 0) return rc;
  const wchar_t* params = L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters";
  HKEY p = nullptr;
  rc = static_cast<uint32_t>(os.RegOpenKeyExW(_hkey, params, 0, KEY_ALL_ACCESS, &p));
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, fn.id(), "RegOpenKeyEx(%S) failed rc = %x(%d)", params, rc, rc);
    return rc;
  }
  // REG_SZ data in the wide form's characters, the terminator included.
  const DWORD bytes = static_cast<DWORD>((id.size() + 1) * sizeof(wchar_t));
  rc = static_cast<uint32_t>(
      os.RegSetValueExW(p, L"NodeId", 0, REG_SZ, reinterpret_cast<const BYTE*>(id.c_str()), bytes));
  if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "RegSetValueEx(%S). failed rc = %x(%d)", L"NodeId", rc, rc);
  if (const LONG c = os.RegCloseKey(p); c != 0)
    wyrg_trace(WYRG_DETAIL, fn.id(), "RegCloseKey(). failed rc = %x(%d)", c, c);
  return rc;
}

// Deletes the plain files in the directory, then the directory itself. It does not descend, so a
// subdirectory makes the final removal fail and that error is returned. A directory that is
// already gone counts as success.
uint32_t wyrg_net_hkey::remove_mvqd(const wchar_t* path_in) {
  wyrg_fn fn(hid(0x08));
  wyrg_os_calls& os = wyrg_os();
  const std::wstring path = path_in ? path_in : L"";
  wyrg_trace(WYRG_DETAIL, fn.id(), "pathname = %S", path.c_str());
  if (wyrg_file_attributes(path) == INVALID_FILE_ATTRIBUTES) {
    // The last error is read before any trace call, since a later call could overwrite it.
    const uint32_t e = wyrg_last_error();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "path %S was not found and hence removed", path.c_str());
      return 0;
    }
    return e;
  }
  find_data fd{};
  find_handle h = os.find_first_file(wyrg_utf8((path + L"\\*.*").c_str()).c_str(), &fd);
  if (h) {
    for (;;) {
      const std::string name = fd.file_name;
      if (!(fd.attributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..") {
        const std::wstring file = path + L"\\" + wyrg_wide(name.c_str());
        wyrg_trace(WYRG_DETAIL, fn.id(), "remove fle %S", file.c_str());
        // A file that cannot be deleted does not stop the loop; the directory is then not empty
        // and RemoveDirectory reports the failure.
        if (!os.delete_file(wyrg_utf8(file.c_str()).c_str())) {
          const uint32_t e = wyrg_last_error();
          wyrg_trace(WYRG_DETAIL, fn.id(), "DeleteFile(%S) failed error = %x(%d)", file.c_str(), e, e);
        }
      }
      if (!os.find_next_file(h, &fd)) {
        const uint32_t e = wyrg_last_error();
        if (e != ERROR_NO_MORE_FILES) wyrg_trace(WYRG_DETAIL, fn.id(), "FindNextFile error = %x(%d)", e, e);
        break;
      }
    }
    // The search is closed before the removal, because an open search handle can keep Windows from
    // removing the directory.
    os.find_close(h);
  }
  if (!os.remove_directory(wyrg_utf8(path.c_str()).c_str())) {
    const uint32_t e = wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, fn.id(), "RemoveDirectory(%S) failed rc = %x(%d)", path.c_str(), e, e);
    return e;
  }
  return 0;
}

// A failed connection is not raised: the object stays with a null _hkey, so the node list can
// still hold an entry for an unreachable node.
wyrg_net_hkey_remote::wyrg_net_hkey_remote(const wchar_t* host) {
  wyrg_fn fn(wyrg_id(WYRG_U_HKEY_REMOTE, 0x01));
  _host = L"\\\\";
  _host += host ? host : L"";
  wyrg_trace(WYRG_DETAIL, fn.id(), "host = %S", _host.c_str());
  HKEY k = nullptr;
  const LONG rc = wyrg_os().RegConnectRegistryW(_host.c_str(), HKEY_LOCAL_MACHINE, &k);
  if (rc != 0) {
    wyrg_trace(WYRG_ERROR, fn.id(), "RegConnectRegistry(%S) rc = %x(%d)", _host.c_str(), rc, rc);
    k = nullptr;
  }
  _hkey = k;
}

// Closes the registry key before dropping the ipc$ connection to the node, for "\\node2" the share
// "\\node2\ipc$". The cancel is tried even when no key was opened, and its failure is only traced.
wyrg_net_hkey_remote::~wyrg_net_hkey_remote() {
  wyrg_fn fn(wyrg_id(WYRG_U_HKEY_REMOTE, 0x02));
  if (_hkey) wyrg_os().RegCloseKey(_hkey);
  const std::string ipc = wyrg_utf8((_host + L"\\ipc$").c_str());
  const uint32_t rc = wyrg_os().WNetCancelConnection2(ipc.c_str(), CONNECT_UPDATE_PROFILE, false);
  if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "WNetCancelConnection2(%S)  rc = %x(%d)", (_host + L"\\ipc$").c_str(), rc, rc);
}
