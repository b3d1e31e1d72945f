// The hive primitives: the key Cluster under one registry root (the local
// HKEY_LOCAL_MACHINE or a remote one) and the backup moves of one directory.
#include <string>

#include "wygb.h"
#include "wyrg_internal.h"

using namespace qdwin;

namespace {

// Mounts, saves, restores and unmounts a hive at this one key name, so a root carries at most one
// cluster hive and a load has to unmount the previous one first. The registry calls that need a
// privilege run after a privilege guard has enabled it, and the operations return a Win32 code
// with 0 for success. Loading and saving take two paths: the remote one is used here for file
// checks and deletion, the local one goes to the registry that owns the root. The backup works on
// directories alone and touches no registry key.
constexpr const wchar_t* kHive = L"Cluster";

// Numbers 0x01 to 0x07 are taken here and 0x09 to 0x0E in wyrg_hive_ops.cpp under the same
// WYRG_U_FREE; a new function needs a free one to keep its id distinct.
uint32_t fid(uint32_t ff) { return wyrg_id(WYRG_U_FREE, ff); }

// The process token with one privilege enabled for the scope of an
// operation; the token closes on leaving, the privilege stays enabled.
class privilege {
 public:
  // A failure is kept in rc_ rather than thrown, so callers test rc() before the first registry
  // call that needs the privilege. When the lookup or the adjustment fails, the token is already
  // open and the destructor still closes it.
  privilege(uint32_t id, const char* name) {
    wyrg_os_calls& os = wyrg_os();
    if (!os.OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES, &token_)) {
      rc_ = wyrg_last_error();
      token_ = nullptr;
      wyrg_trace(WYRG_DETAIL, id, "OpenProcessToken failed rc = %x(%d)", rc_, rc_);
      return;
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    if (!os.LookupPrivilegeValue(nullptr, name, &tp.Privileges[0].Luid)) {
      rc_ = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, id, "LookupPrivilegeValue failed rc = %x(%d)", rc_, rc_);
      return;
    }
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // With null for the previous state, TOKEN_ADJUST_PRIVILEGES is enough access, and there is no
    // old state to put back later. The token belongs to the process, so the change reaches its
    // other threads as well.
    if (!os.AdjustTokenPrivileges(token_, false, &tp, 0, nullptr, nullptr)) {
      rc_ = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, id, "AdjustTokenPrivileges failed rc = %x(%d)", rc_, rc_);
    }
  }
  ~privilege() {
    if (token_) wyrg_os().close_token(token_);
  }
  privilege(const privilege&) = delete;
  privilege& operator=(const privilege&) = delete;
  uint32_t rc() const { return rc_; }

 private:
  token_handle token_ = nullptr;
  uint32_t rc_ = 0;
};

// A registry key closed on leaving.
struct key_holder {
  HKEY k = nullptr;
  ~key_holder() {
    if (k) wyrg_os().RegCloseKey(k);
  }
};

std::string narrow(const std::wstring& w) { return wyrg_utf8(w.c_str()); }

// Makes directory b when it is missing: 0 or the error.
uint32_t make_backup_dir(uint32_t id, const std::wstring& b) {
  wyrg_os_calls& os = wyrg_os();
  if (wyrg_file_attributes(b) != INVALID_FILE_ATTRIBUTES) return 0;
  // Read before any tracing, since another system call may overwrite the last error.
  const uint32_t e = wyrg_last_error();
  // Both not-found codes lead on to creation. CreateDirectory makes one level only, so the
  // directory above b must exist.
  if (e != ERROR_PATH_NOT_FOUND && e != ERROR_FILE_NOT_FOUND) {
    wyrg_trace(WYRG_DETAIL, id, "GetFileAttributes(%S) failed rc = %x(%d)", b.c_str(), e, e);
    return e;
  }
  if (!os.create_directory(narrow(b).c_str())) {
    const uint32_t c = wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, id, "CreateDirectory(%S, NULL) error = %x(%d)", b.c_str(), c, c);
    return c;
  }
  return 0;
}

// Moves every file (no directory) of dir matching pattern into b.  Failed
// moves are traced only.
void move_files(uint32_t id, const std::wstring& dir, const std::wstring& pattern,
                const std::wstring& b) {
  wyrg_os_calls& os = wyrg_os();
  find_data fd{};
  find_handle h = os.find_first_file(narrow(dir + L"\\" + pattern).c_str(), &fd);
  if (!h) return;  // nothing matches (or the directory went away meanwhile)
  for (;;) {
    const std::string name = fd.file_name;
    // The pattern *.* also finds the subdirectory backup; the attribute test keeps it from being
    // moved into itself.
    if (!(fd.attributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..") {
      const std::wstring wname = wyrg_wide(name.c_str());
      const std::wstring from = dir + L"\\" + wname, to = b + L"\\" + wname;
      wyrg_trace(WYRG_DETAIL, id, "move %S to .\\backup\\", from.c_str());
      // The loop goes on after a failed move, so one file in use does not hold back the others.
      if (!os.move_file(narrow(from).c_str(), narrow(to).c_str(), 0)) {
        const uint32_t e = wyrg_last_error();
        wyrg_trace(WYRG_DETAIL, id, "MoveFile(%S, %S) error = %x(%d)", from.c_str(), to.c_str(), e, e);
      }
    }
    if (!os.find_next_file(h, &fd)) {
      // The normal end of the listing also arrives as a failure, with ERROR_NO_MORE_FILES. Another
      // code is traced and ends the loop too; files moved so far stay in b.
      const uint32_t e = wyrg_last_error();
      if (e != ERROR_NO_MORE_FILES) wyrg_trace(WYRG_DETAIL, id, "FindNextFile error = %x(%d)", e, e);
      break;
    }
  }
  os.find_close(h);
}

}  // namespace

// Probes by opening the key with full access. The answer is true only when that open succeeds, so
// a refused access reads as not loaded, and the probe's own handle is closed before returning.
bool wyrg_is_cluster_hive_loaded(HKEY root) {
  wyrg_fn fn(fid(0x01));
  HKEY k = nullptr;
  const LONG rc = wyrg_os().RegOpenKeyExW(root, kHive, 0, KEY_ALL_ACCESS, &k);
  if (rc == 0 && k) {
    wyrg_os().RegCloseKey(k);
    wyrg_trace(WYRG_DETAIL, fn.id(), "Cluster hive already loaded");
    return true;
  }
  wyrg_trace(WYRG_DETAIL, fn.id(), "RegOpenKeyEx(Cluster) rc = %x(%d)", rc, rc);
  return false;
}

uint32_t wyrg_unload_cluster_hive(HKEY root) {
  wyrg_fn fn(fid(0x03));
  uint32_t rc = 0;
  try {
    privilege p(fn.id(), "SeRestorePrivilege");
    if (p.rc() != 0) return p.rc();
    // Pending changes go to disk while the hive is still mounted; if that fails, the hive stays
    // mounted.
    rc = static_cast<uint32_t>(wyrg_os().RegFlushKey(root));
    if (rc != 0) return rc;
    rc = static_cast<uint32_t>(wyrg_os().RegUnLoadKeyW(root, kHive));
    if (rc != 0) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegUnLoadKey failed rc = %x(%d)", rc, rc);
      // The message text is looked up and converted only when detail tracing is on.
      if (trcevents & WYRG_DETAIL.mask) {
        const std::wstring text = wyrg_wide(static_cast<const unsigned short*>(error_message(rc)));
        wyrg_trace(WYRG_DETAIL, fn.id(), "  ERROR: %S (parameter: %S)", text.c_str(), kHive);
      }
      // RegUnLoadKey gives this code when Cluster is not a mounted hive. Counting it as success
      // lets a caller unload without asking first.
      if (rc == ERROR_INVALID_PARAMETER) rc = 0;
    }
    return rc;
  } catch (...) {
    return wyrg_caught(fn.id(), rc);
  }
}

// Replaces whatever is mounted at Cluster by the given file. Once the old hive is unloaded nothing
// brings it back: if RegLoadKey then fails, the root is left without a cluster hive.
uint32_t wyrg_load_cluster_hive(HKEY root, const wchar_t* remote_path, const wchar_t* local_path) {
  wyrg_fn fn(fid(0x02));
  try {
    // The file first: a missing one leaves a mounted hive mounted.
    wyrg_trace(WYRG_DETAIL, fn.id(), "Does %S exist?", remote_path);
    if (wyrg_file_attributes(remote_path) == INVALID_FILE_ATTRIBUTES) {
      const uint32_t e = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, fn.id(), "GetFileAttributes(%S) falied rc = %x(%d)", remote_path, e, e);
      return e;
    }
    HKEY k = nullptr;
    if (wyrg_os().RegOpenKeyExW(root, kHive, 0, KEY_ALL_ACCESS, &k) == 0 && k) {
      // The probe handle has to go before the unload, because RegUnLoadKey refuses a hive with
      // open keys.
      wyrg_os().RegCloseKey(k);
      const uint32_t rc = wyrg_unload_cluster_hive(root);
      if (rc != 0) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Cluster hive cannot be unloaded rc = %x(%d)", rc, rc);
        return rc;
      }
    } else {
      wyrg_trace(WYRG_DETAIL, fn.id(), "Proceed to load Cluster hive . . .");
    }
    privilege p(fn.id(), "SeRestorePrivilege");
    if (p.rc() != 0) return p.rc();
    // For a remote root the registry resolves the file name on its own machine, hence the local
    // path here and the remote path in the check above.
    const uint32_t rc = static_cast<uint32_t>(wyrg_os().RegLoadKeyW(root, kHive, local_path));
    if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "RegLoadKey(%S) failed rc = %x(%d)", local_path, rc, rc);
    return rc;
  } catch (...) {
    return wyrg_caught(fn.id(), 0);
  }
}

// Writes the mounted hive to a file in one of two ways. A missing file is written in either mode;
// for an existing one keep_existing returns 0 and leaves it untouched, while the other mode
// deletes it and saves anew.
uint32_t wyrg_save_cluster_hive(HKEY root, const wchar_t* remote_path, const wchar_t* local_path,
                                wyrg_net_hkey::mode m) {
  wyrg_fn fn(fid(0x04));
  try {
    wyrg_os_calls& os = wyrg_os();
    privilege p(fn.id(), "SeBackupPrivilege");
    if (p.rc() != 0) return p.rc();
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, 1};
    key_holder key;
    // REG_OPTION_BACKUP_RESTORE opens the key on the strength of the backup privilege, whatever
    // access is asked for, so the guard must come first.
    uint32_t rc = static_cast<uint32_t>(os.RegCreateKeyExW(root, kHive, 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                                                           KEY_ALL_ACCESS, &sa, &key.k, nullptr));
    if (rc != 0) {
      // After a failed call the handle value means nothing; clearing it keeps key_holder from
      // closing it.
      key.k = nullptr;
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegCreateKeyEx(Cluster) failed rc = %x(%d)", rc, rc);
      return rc;
    }
    rc = static_cast<uint32_t>(os.RegFlushKey(root));
    if (rc != 0) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegFlushKey(HKEY_LOCAL_MACHINE) failed rc = %x(%d)", rc, rc);
      return rc;
    }
    if (wyrg_file_attributes(remote_path) == INVALID_FILE_ATTRIBUTES) {
      const uint32_t e = wyrg_last_error();
      // Only a file known to be absent may be written straight away. Any other error, such as a
      // refused access, ends the save before anything is written.
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return e;
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegFlushKey(Cluster) . . .");
      os.RegFlushKey(key.k);
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegSaveKey(%S) . . .", local_path);
      rc = static_cast<uint32_t>(os.RegSaveKeyW(key.k, local_path, &sa));
      if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "RegSaveKey(%S) failed rc = %x(%d)", local_path, rc, rc);
      return rc;
    }
    wyrg_trace(WYRG_DETAIL, fn.id(), "%S already existed", remote_path);
    if (m == wyrg_net_hkey::keep_existing) return 0;
    // RegSaveKey fails when its target exists, so the old file has to go first.
    if (!os.delete_file(wyrg_utf8(remote_path).c_str())) {
      const uint32_t e = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, fn.id(), "DeleteFile(%S) failed rc = %x(%d)", remote_path, e, e);
      return e;
    }
    wyrg_trace(WYRG_DETAIL, fn.id(), "Over writen %S", remote_path);
    rc = static_cast<uint32_t>(os.RegFlushKey(key.k));
    if (rc != 0) return rc;
    rc = static_cast<uint32_t>(os.RegSaveKeyW(key.k, local_path, &sa));
    if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "RegSaveKey failed rc = %x(%d)", rc, rc);
    return rc;
  } catch (...) {
    return wyrg_caught(fn.id(), 0);
  }
}

// Copies the file's contents over the key Cluster, in contrast to wyrg_load_cluster_hive, which
// mounts the file itself. Later changes to the key therefore do not reach the file.
uint32_t wyrg_restore_cluster_hive(HKEY root, const wchar_t* file) {
  wyrg_fn fn(fid(0x05));
  try {
    privilege p(fn.id(), "SeRestorePrivilege");
    if (p.rc() != 0) return p.rc();
    key_holder key;
    uint32_t rc = static_cast<uint32_t>(
        wyrg_os().RegCreateKeyExW(root, kHive, 0, nullptr, REG_OPTION_BACKUP_RESTORE, 0, nullptr, &key.k, nullptr));
    if (rc != 0) {
      key.k = nullptr;
      wyrg_trace(WYRG_DETAIL, fn.id(), "RegCreateKeyEx failed rc = %x(%d)", rc, rc);
      return rc;
    }
    rc = static_cast<uint32_t>(wyrg_os().RegRestoreKeyW(key.k, file, 0));
    if (rc != 0) wyrg_trace(WYRG_DETAIL, fn.id(), "RegRestoreKey(%S) failed rc = %x(%d)", file, rc, rc);
    return rc;
  } catch (...) {
    return wyrg_caught(fn.id(), 0);
  }
}

// Moves files away rather than copying them, so their old places are empty afterwards. The parent
// directory is handled only after the first directory's backup exists; a failure there leaves the
// first moves in place.
uint32_t wyrg_backup_cluster_hive(const wchar_t* path_in, wyrg_backup_mode m) {
  wyrg_fn fn(fid(0x06));
  uint32_t rc = 0;
  try {
    const std::wstring path = path_in ? path_in : L"";
    wyrg_trace(WYRG_DETAIL, fn.id(), "path = %S", path.c_str());
    wyrg_trace(WYRG_PROGRESS, fn.id(), "%s",
               m == wyrg_backup_quorum_only ? "Backup quolum.log and *.tmp" : "Backup CLUSDB, quolum.log and *.tmp");
    if (wyrg_file_attributes(path) == INVALID_FILE_ATTRIBUTES) {
      rc = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, fn.id(), "GetFileAttributes(%S) failed rc = %x(%d)", path.c_str(), rc, rc);
      return rc;
    }
    const std::wstring b = path + L"\\backup";
    if ((rc = make_backup_dir(fn.id(), b)) != 0) return rc;
    // Runs in both modes and takes every plain file of path, not just the names in the progress
    // text.
    move_files(fn.id(), path, L"*.*", b);
    if (m == wyrg_backup_all) {
      // For C:\\Cluster\\MSCS the last separator is at index 10, so the parent is C:\\Cluster and
      // its CLUSDB* files go to C:\\Cluster\\backup. Without a separator, path serves as its own
      // parent.
      const size_t cut = path.rfind(L'\\');
      std::wstring parent = cut == std::wstring::npos ? path : path.substr(0, cut);
      if (parent.size() >= 260) parent.resize(259);
      wyrg_trace(WYRG_DETAIL, fn.id(), "cluster path = %S", parent.c_str());
      const std::wstring pb = parent + L"\\backup";
      if ((rc = make_backup_dir(fn.id(), pb)) != 0) return rc;
      move_files(fn.id(), parent, L"CLUSDB*", pb);
    }
    return 0;
  } catch (...) {
    return wyrg_caught(fn.id(), rc);
  }
}

uint32_t wyrg_reset_privileges() {
  wyrg_fn fn(fid(0x07));
  wyrg_os_calls& os = wyrg_os();
  token_handle t = nullptr;
  if (!os.OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES, &t)) {
    const uint32_t e = wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, fn.id(), "OpenProcessToken failed rc = %x(%d)", e, e);
    return e;
  }
  uint32_t rc = 0;
  // With the disable-all flag set, the new state is ignored and every privilege of the process
  // token is disabled, including those the guards left enabled. Do not call it while a hive
  // operation runs on another thread.
  if (!os.AdjustTokenPrivileges(t, true, nullptr, 0, nullptr, nullptr)) {
    rc = wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, fn.id(), "AdjustTokenPrivileges failed rc = %x(%d)", rc, rc);
  }
  os.close_token(t);
  return rc;
}
