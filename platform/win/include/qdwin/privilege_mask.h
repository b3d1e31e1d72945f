// The process's enabled privileges as one mask: the token calls
// (AdjustTokenPrivileges) set it, the registry library sends it with every
// hive call, and the node's server checks it.  A privilege held but not
// enabled is not in the mask.
//
// Header only: the one mask of the process lives in the inline function's
// static (one copy per process, whichever library includes it).
// Thread-safe.
#pragma once
#include <atomic>
#include <cstdint>

namespace qdwin {

enum : uint32_t {
  PRIVILEGE_BACKUP = 1,          // SeBackupPrivilege
  PRIVILEGE_RESTORE = 2,         // SeRestorePrivilege
  PRIVILEGE_SHUTDOWN = 4,        // SeShutdownPrivilege
  PRIVILEGE_TAKE_OWNERSHIP = 8,  // SeTakeOwnershipPrivilege
};

inline std::atomic<uint32_t>& enabled_privileges() {
  static std::atomic<uint32_t> mask{0};
  return mask;
}

}  // namespace qdwin
