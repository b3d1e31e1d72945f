// The node's grant of privileges behind qdwin/security.h, behind a table
// that tests may replace (a user who lacks SeRestorePrivilege, ...).
//
// Called by AdjustTokenPrivileges on the caller's thread.  Replace entries
// only while no other thread adjusts privileges (tests use
// qdtest::scoped_os); security_reset_os() restores the real calls.
#pragma once

namespace qdwin {

struct security_os_calls {
  // Whether the node's user holds the privilege (a name of
  // LookupPrivilegeValue's table).  Real: SeBackupPrivilege,
  // SeRestorePrivilege, SeShutdownPrivilege and SeTakeOwnershipPrivilege.
  bool (*held)(const char* privilege);
};

security_os_calls& security_os();
void security_reset_os();

}  // namespace qdwin
