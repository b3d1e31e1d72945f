// wyqd_dcrp.cpp: hive save/restore, the registry stream, MSCS
// control and the join driver.
#include "wyqd_dcrp.h"

#include <string.h>
#include <strings.h>
#include <wchar.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdgl_value.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/security.h"
#include "qdwin/svc.h"
#include "wygl_gs_peer.h"
#include "wyqd_dcrp_fixup.h"
#include "wyqd_dcrp_stream.h"
#include "wyqd_ha_command.h"
#include "wyqd_internal_state.h"
#include "wyqd_ms_api.h"
#include "wyqd_shutdown_codes.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {


// Saves, restores, mounts and unmounts the registry hive at HKLM\Cluster, and sets old quorum log
// files aside. Save and restore share one backup file, the hive's path plus ".tmp", so a restore
// brings back the last save. The join functions keep a mark file on disk during a replacement; a
// later recovery that finds the mark restores that backup, so a good save has to exist before the
// mark is set. The hive calls need a process privilege, which a small class enables for them.
// Errors come back as Win32 codes, with 0 for success.
std::string backup_of(const std::string& path) { return path + ".tmp"; }

}  // namespace

uint32_t wyqd_dcrp_reg_value_get(const char* path, uint32_t access, const char* name,
                                 uint32_t* type, void* buffer, uint32_t* size) {
  // The caller sets *size to the buffer's capacity in bytes. If the key cannot be opened, *size
  // and *type keep their old values.
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &key);
  if (rc != 0) return static_cast<uint32_t>(rc);
  DWORD t = 0, s = *size;
  rc = RegQueryValueExA(key, name, nullptr, &t, static_cast<BYTE*>(buffer), &s);
  RegCloseKey(key);
  // Filled in even when the query fails: with 234 (ERROR_MORE_DATA) the size is what the value
  // needs, and wyqd_dcrp_quolog_backup uses it to read again.
  if (type) *type = t;
  *size = s;
  return static_cast<uint32_t>(rc);
}

uint32_t wyqd_dcrp_stream_out_ntreg(const char* root, qdgl_output& out) {
  // Tested before strlen, which cannot take null. Each byte then becomes one wide character, which
  // gives the right path for plain ASCII names.
  if (!root) return WYQD_RC_INVALID_PARAMETER;
  return wyqd_dcrp_stream_out_ntreg(std::wstring(root, root + strlen(root)).c_str(), out);
}

namespace {

// The process token with one privilege enabled; disable() drops them all
// (the failing hive calls' clean-up).
class privileged {
 public:
  // Does not throw on failure; the caller must look at rc() before making a call that needs the
  // privilege.
  explicit privileged(const char* privilege) {
    if (!OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES, &token_)) {
      rc_ = get_last_error();
      wyqd_trace("OpenProcessToken failed rc = %x(%d)", rc_, static_cast<int>(rc_));
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    if (!LookupPrivilegeValue(nullptr, privilege, &tp.Privileges[0].Luid)) {
      rc_ = get_last_error();
      wyqd_trace("LookupPrivilegeValue failed rc = %x(%d)", rc_, static_cast<int>(rc_));
      return;
    }
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token_, false, &tp, 0, nullptr, nullptr)) {
      rc_ = get_last_error();
      wyqd_trace("AdjustTokenPrivileges failed rc = %x(%d)", rc_, static_cast<int>(rc_));
    }
  }
  // Closes the handle only. The privilege belongs to the process token and stays enabled until
  // disable() or wyqd_dcrp_reset_privileges withdraws it.
  ~privileged() {
    if (token_) close_handle(token_);
  }
  // A copy would close the same token handle twice.
  privileged(const privileged&) = delete;
  privileged& operator=(const privileged&) = delete;
  uint32_t rc() const { return rc_; }
  void disable() {
    // The true argument disables every privilege of the process token, including those enabled
    // elsewhere, and makes the null new state acceptable.
    if (token_) AdjustTokenPrivileges(token_, true, nullptr, 0, nullptr, nullptr);
  }

 private:
  token_handle token_ = nullptr;
  uint32_t rc_ = 0;
};

// "Cluster" opened with backup semantics for a save or a restore.
uint32_t open_for_backup(privileged& p, HKEY* key) {
  DWORD how = 0;
  // With this option Windows ignores the access mask, hence the 0, and relies on the backup or
  // restore privilege instead. The privileged object must therefore exist first.
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, nullptr, REG_OPTION_BACKUP_RESTORE, 0,
                            nullptr, key, &how);
  if (rc != 0) {
    wyqd_trace("RegCreateKeyEx failed rc = %x(%d)", rc, static_cast<int>(rc));
    // Withdrawn here, so both callers can simply return the error.
    p.disable();
  }
  return static_cast<uint32_t>(rc);
}

}  // namespace

uint32_t wyqd_dcrp_save_cluster_hive(const std::string& path) {
  privileged p(SE_BACKUP_NAME);
  if (p.rc() != 0) return p.rc();
  HKEY key = nullptr;
  uint32_t rc = open_for_backup(p, &key);
  if (rc != 0) return rc;
  const std::string backup = backup_of(path);
  // RegSaveKey refuses to overwrite a file, so the backup's name has to be free first. Not finding
  // the file is the good case; any other error stays in rc and skips the save.
  if (get_file_attributes(backup.c_str()) == INVALID_FILE_ATTRIBUTES) {
    rc = get_last_error();
    if (rc == ERROR_FILE_NOT_FOUND) rc = 0;
  } else {
    // An older backup goes first; when it cannot, it stays and the save fails.
    wyqd_trace("%s already existed", backup.c_str());
    if (!delete_file(backup.c_str())) {
      rc = get_last_error();
      wyqd_trace("DeleteFile(%s) failed rc = %x(%d)", backup.c_str(), rc, static_cast<int>(rc));
      RegCloseKey(key);
      p.disable();
      return rc;
    }
  }
  if (rc == 0) {
    rc = static_cast<uint32_t>(RegSaveKeyA(key, backup.c_str(), nullptr));
    if (rc != 0) {
      wyqd_trace("RegSaveKey failed rc = %x(%d)", rc, static_cast<int>(rc));
      p.disable();
    }
  }
  RegCloseKey(key);
  return rc;
}

uint32_t wyqd_dcrp_restore_cluster_hive(const std::string& path) {
  privileged p(SE_RESTORE_NAME);
  if (p.rc() != 0) return p.rc();
  HKEY key = nullptr;
  uint32_t rc = open_for_backup(p, &key);
  if (rc != 0) return rc;
  const std::string backup = backup_of(path);
  // The restore replaces everything under the key, the stored time stamp included. This comes
  // before the attempt, so it also holds when the restore fails.
  wyqd_dcrp_timestamp_stale();
  // Without a force flag the restore fails while handles are open on keys below "Cluster".
  rc = static_cast<uint32_t>(RegRestoreKeyA(key, backup.c_str(), 0));
  if (rc != 0) {
    wyqd_trace("RegRestoreKey(%s) failed rc = %x(%d)", backup.c_str(), rc, static_cast<int>(rc));
    p.disable();
  }
  RegCloseKey(key);
  return rc;
}

// The mark of a replacement in progress: "<hive>.join" beside the backup.
std::string join_mark_of(const std::string& path) { return path + ".join"; }

uint32_t wyqd_dcrp_join_mark(const std::string& path) {
  const std::string mark = join_mark_of(path);
  // The file's existence is the whole message, so it stays empty, and a mark left from before is
  // simply created anew.
  fhandle h = create_file(mark.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, false);
  if (h == nullptr) {
    const uint32_t rc = get_last_error();
    wyqd_trace("CreateFile(%s) failed rc = %x(%d)", mark.c_str(), rc, static_cast<int>(rc));
    return rc;
  }
  // The mark has to be on disk before the hive is touched, or a crash could leave a half-replaced
  // hive with nothing to show it. The caller should go on only after a result of 0.
  const bool flushed = flush_file_buffers(h);
  close_handle(h);
  return flushed ? 0 : get_last_error();
}

void wyqd_dcrp_join_unmark(const std::string& path) {
  const std::string mark = join_mark_of(path);
  // A missing mark is fine. Another failure is only traced, and the mark that remains makes the
  // next recovery restore the backup again.
  if (!delete_file(mark.c_str()) && get_last_error() != ERROR_FILE_NOT_FOUND)
    wyqd_trace("DeleteFile(%s) failed rc = %x(%d)", mark.c_str(), get_last_error(),
               static_cast<int>(get_last_error()));
}

uint32_t wyqd_dcrp_join_recover(const std::string& path) {
  // No mark means no replacement was cut short, so the hive is left as it is.
  if (get_file_attributes(join_mark_of(path).c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  wyqd_trace("A replacement of the Cluster hive was cut short: it is put back from %s",
             backup_of(path).c_str());
  const uint32_t rc = wyqd_dcrp_restore_cluster_hive(path);
  // The mark goes only after a successful restore; after a failed one it stays, and the next call
  // tries again.
  if (rc == 0) wyqd_dcrp_join_unmark(path);
  return rc;
}

// Withdraws what a successful save, restore or load leaves enabled, since those functions call
// disable() only on their error paths.
uint32_t wyqd_dcrp_reset_privileges() {
  token_handle token = nullptr;
  if (!OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    uint32_t rc = get_last_error();
    wyqd_trace("OpenProcessToken failed rc = %x(%d)", rc, static_cast<int>(rc));
    return rc;
  }
  uint32_t rc = 0;
  if (!AdjustTokenPrivileges(token, true, nullptr, 0, nullptr, nullptr)) {
    rc = get_last_error();
    wyqd_trace("AdjustTokenPrivileges failed rc = %x(%d)", rc, static_cast<int>(rc));
  }
  close_handle(token);
  return rc;
}

uint32_t wyqd_dcrp_load_cluster_hive(const std::string& path) {
  HKEY key = nullptr;
  LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &key);
  if (open == 0) {
    // Mounted already: unmounted first, so the file given is the one mounted.
    wyqd_trace("Cluster hive already loaded");
    // This handle would itself keep the hive busy and make the unload fail.
    RegCloseKey(key);
    uint32_t rc = wyqd_dcrp_unload_cluster_hive();
    if (rc != 0) {
      wyqd_trace("Cluster hive cannot be unloaded rc = %x(%d)", rc, static_cast<int>(rc));
      return rc;
    }
  } else {
    wyqd_trace("RegOpenKeyEx(Cluster) rc = %x(%d)", open, static_cast<int>(open));
    wyqd_trace("Proceed to load Cluster hive . . .");
  }
  // Enabled only after the unload above, because wyqd_dcrp_unload_cluster_hive ends by disabling
  // all privileges of the process.
  privileged p(SE_RESTORE_NAME);
  if (p.rc() != 0) return p.rc();
  uint32_t rc = static_cast<uint32_t>(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", path.c_str()));
  if (rc != 0) {
    wyqd_trace("RegLoadKey failed rc = %x(%d)", rc, static_cast<int>(rc));
    p.disable();
  }
  return rc;
}

uint32_t wyqd_dcrp_unload_cluster_hive() {
  privileged p(SE_RESTORE_NAME);
  if (p.rc() != 0) return p.rc();
  uint32_t rc = static_cast<uint32_t>(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"));
  if (rc != 0) wyqd_trace("RegUnLoadKey failed rc = %x(%d)", rc, static_cast<int>(rc));
  // Runs after success too, unlike in the load, so a caller holding other enabled privileges loses
  // them here.
  p.disable();
  return rc;
}

namespace {

// Whether a Windows path maps into this node's own tree (not another
// node's share, not above the drive).
bool inside_node_tree(const std::string& windows_path) {
  std::string mapped;
  if (map_path(windows_path, &mapped) != 0) return false;
  // The closing slash matters: without it a root ending in "node1" would also accept a path under
  // "node10".
  const std::string root = instance_dir() + "/";
  if (mapped.compare(0, root.size(), root) != 0) return false;
  // The prefix test alone would accept "<root>/../other", so ".." is refused as a component in the
  // middle and at the end.
  return mapped.find("/../") == std::string::npos && mapped.find("/..", mapped.size() - 3) == std::string::npos;
}

// Each entry of pattern's search but "." and ".." (names without case), to f.
template <class F>
void for_each_entry(const std::string& pattern, F f) {
  find_data d{};
  find_handle h = find_first_file(pattern.c_str(), &d);
  if (!h) return;
  // The bound keeps a search that never reports its end from looping for ever.
  for (int n = 0; n < 1000000; ++n) {
    if (strcasecmp(d.file_name, ".") != 0 && strcasecmp(d.file_name, "..") != 0) f(d);
    if (!find_next_file(h, &d)) {
      uint32_t e = get_last_error();
      if (e != ERROR_NO_MORE_FILES) wyqd_trace("FindNextFile error = %x(%d)", e, static_cast<int>(e));
      break;
    }
  }
  find_close(h);
}

}  // namespace

uint32_t wyqd_dcrp_quolog_backup() {
  std::string quorum;
  try {
    // Room for 127 characters and the terminator (256 bytes of UTF-16);
    // a longer path is read again at the size reported.
    std::vector<char> buffer(128, 0);
    uint32_t type = 0, size = static_cast<uint32_t>(buffer.size());
    uint32_t rc = wyqd_dcrp_reg_value_get("Cluster\\Quorum", KEY_READ, "Path", &type, buffer.data(), &size);
    // 234 means the path did not fit, and size now holds the bytes needed. For a value of 200
    // bytes the buffer becomes 201, the extra zero serving as terminator.
    if (rc == 234) {
      wyqd_trace("MSCS Quorum buffer size too small");
      buffer.assign(size + 1, 0);
      size = static_cast<uint32_t>(buffer.size());
      rc = wyqd_dcrp_reg_value_get("Cluster\\Quorum", KEY_READ, "Path", &type, buffer.data(), &size);
      if (rc != 0)
        wyqd_trace("MSCS Quorum reread still unsuccessful rc = %x(%d)", rc, static_cast<int>(rc));
    }
    if (rc != 0) {
      wyqd_trace("MSCS Quorum path read error rc = %x(%d)", rc, static_cast<int>(rc));
      wyqd_trace("failed to retrieve MSCS Quorum path");
      return rc;
    }
    // A registry string may be stored without its terminator, so the length is limited to the
    // buffer.
    quorum.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
  } catch (...) {
    wyqd_trace("failed to retrieve MSCS Quorum path");
    return WYQD_RC_INTERNAL_ERROR;
  }
  wyqd_trace("MSCS Quorum path is %s", quorum.c_str());
  // The path comes from the replicated hive: files are deleted and moved
  // only inside this node's own tree.
  if (!inside_node_tree(quorum) || !inside_node_tree(quorum + "\\itemp")) {
    wyqd_trace("MSCS Quorum path %s is outside the node", quorum.c_str());
    return ERROR_ACCESS_DENIED;
  }
  // Without quolog.log there is nothing to set aside: the result is 0 and other files in the
  // folder stay put.
  if (get_file_attributes((quorum + "\\quolog.log").c_str()) == INVALID_FILE_ATTRIBUTES) {
    uint32_t e = get_last_error();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : e;
  }
  const std::string itemp = quorum + "\\itemp";
  if (get_file_attributes(itemp.c_str()) == INVALID_FILE_ATTRIBUTES) {
    uint32_t e = get_last_error();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return e;
    if (!create_directory(itemp.c_str())) {
      e = get_last_error();
      wyqd_trace("CreateDirectory(%s, NULL) error = %x(%d)", itemp.c_str(), e, static_cast<int>(e));
      return e;
    }
  } else {
    // Emptied first because the moves below do not replace an existing file. A file that cannot be
    // deleted is only traced, and a move to the same name then fails.
    for_each_entry(itemp + "\\*.*", [&](const find_data& d) {
      const std::string old = itemp + "\\" + d.file_name;
      wyqd_trace("delete %s", old.c_str());
      if (!delete_file(old.c_str())) {
        uint32_t e = get_last_error();
        wyqd_trace("delete %s error = %x(%d)", old.c_str(), e, static_cast<int>(e));
      }
    });
  }
  for_each_entry(quorum + "\\*.*", [&](const find_data& d) {
    // Skipping directories also keeps itemp from being moved into itself.
    if (d.attributes & FILE_ATTRIBUTE_DIRECTORY) return;
    const std::string from = quorum + "\\" + d.file_name, to = itemp + "\\" + d.file_name;
    wyqd_trace("move %s to .\\itemp\\", from.c_str());
    // A file that cannot be moved is traced and left in place; the others still follow, and the
    // function returns 0.
    if (!move_file(from.c_str(), to.c_str(), 0)) {
      uint32_t e = get_last_error();
      wyqd_trace("MoveFile(%s, %s) error = %x(%d)", from.c_str(), to.c_str(), e, static_cast<int>(e));
    }
  });
  return 0;
}
