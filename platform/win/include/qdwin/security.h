// Windows security as the product uses it: the process token's privileges,
// SIDs, ACLs and security descriptors.
//
// Privileges.  The node's user (the one Linux user the cluster runs as)
// holds SeBackupPrivilege, SeRestorePrivilege, SeShutdownPrivilege and
// SeTakeOwnershipPrivilege, each disabled until the process enables it;
// it holds no other privilege.  The state is per process: every token
// handle of the process is a view of one set, which enabled_privileges()
// (qdwin/privilege_mask.h) publishes for the registry library to send
// with each hive call.  The security_os seam withholds privileges.
//
// Descriptors.  The binary forms are Windows': a SID (revision 1, up to 8
// sub-authorities), an ACL (revision 2) of ACEs (header, mask, SID), and a
// descriptor either absolute (pointers to its parts) or self-relative (the
// parts after a 20-byte header, at offsets; control bit SE_SELF_RELATIVE,
// 0x8000), as registry key security stores and sends it.  Nothing here
// enforces access: key security is kept, never checked.
//
// Failures return false (or null, 0) and set the last error (errors.h).
// Thread-safe: the privilege set is atomic; descriptors are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qdwin/wintypes.h"  // SECURITY_ATTRIBUTES, SECURITY_INFORMATION

namespace qdwin {

// ---- Tokens and privileges ---------------------------------------------------

struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  uint32_t Attributes;
};
// PrivilegeCount entries follow one another, as in Windows.
struct TOKEN_PRIVILEGES {
  uint32_t PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

enum : uint32_t {
  SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x1,
  SE_PRIVILEGE_ENABLED = 0x2,
  SE_PRIVILEGE_REMOVED = 0x4,
};
enum : uint32_t {
  TOKEN_QUERY = 0x8,
  TOKEN_ADJUST_PRIVILEGES = 0x20,
  TOKEN_ALL_ACCESS = 0xF01FF,
};

inline constexpr const char* SE_BACKUP_NAME = "SeBackupPrivilege";
inline constexpr const char* SE_RESTORE_NAME = "SeRestorePrivilege";
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";
inline constexpr const char* SE_TAKE_OWNERSHIP_NAME = "SeTakeOwnershipPrivilege";

struct process_object;  // the process handles of qdwin/winproc.h
using process_handle = process_object*;
struct token_object;
using token_handle = token_object*;

// The calling process (a pseudo handle: never closed).
process_handle current_process();

// OpenProcessToken: a token of the calling process with the access asked
// (TOKEN_* bits).  Another process's handle: ERROR_ACCESS_DENIED.
bool OpenProcessToken(process_handle process, uint32_t access, token_handle* token);
// Closes a token handle (null or closed: ERROR_INVALID_HANDLE).
bool close_handle(token_handle token);

// LookupPrivilegeValue: the LUID of a privilege name (without case) on a
// system (null, empty or a node of the hosts table: all nodes have the
// same values); ERROR_NO_SUCH_PRIVILEGE (1313) for an unknown name,
// RPC_S_SERVER_UNAVAILABLE (1722) for an unknown system.
bool LookupPrivilegeValue(const char* system, const char* name, LUID* luid);

// AdjustTokenPrivileges.  disable_all: every privilege disabled, new_state
// ignored.  Else each entry of new_state is enabled (SE_PRIVILEGE_ENABLED)
// or disabled; a privilege the user does not hold is left alone.  The
// call then succeeds with the last error ERROR_NOT_ALL_ASSIGNED (1300), as
// Windows reports a partial grant; otherwise the last error is 0.  With
// previous (buffer_length bytes) the earlier state of each changed
// privilege is written there (*return_length its size; too small: 122 and
// nothing changed).  Without TOKEN_ADJUST_PRIVILEGES access:
// ERROR_ACCESS_DENIED.
bool AdjustTokenPrivileges(token_handle token, bool disable_all, const TOKEN_PRIVILEGES* new_state,
                           uint32_t buffer_length, TOKEN_PRIVILEGES* previous,
                           uint32_t* return_length);

// Whether the process has the privilege of that name enabled now.
bool privilege_enabled(const char* name);

// ---- SIDs ------------------------------------------------------------------------

struct SID_IDENTIFIER_AUTHORITY {
  uint8_t Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
enum : uint32_t {
  SECURITY_WORLD_RID = 0,
  SECURITY_LOCAL_SYSTEM_RID = 18,
  SECURITY_BUILTIN_DOMAIN_RID = 32,
  DOMAIN_ALIAS_RID_ADMINS = 544,
};
constexpr uint8_t SID_REVISION = 1;
constexpr uint8_t SID_MAX_SUB_AUTHORITIES = 8;

struct SID {
  uint8_t Revision;
  uint8_t SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  uint32_t SubAuthority[1];  // SubAuthorityCount of them
};
using PSID = void*;

// A new SID of count (1 to 8) sub-authorities; free it with FreeSid.
bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count,
                              uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                              uint32_t s5, uint32_t s6, uint32_t s7, PSID* sid);
// Frees a SID of AllocateAndInitializeSid; returns null.
void* FreeSid(PSID sid);
bool IsValidSid(const void* sid);
// Bytes of a valid SID (8 + 4 per sub-authority); 0 for an invalid one.
uint32_t GetLengthSid(const void* sid);
bool EqualSid(const void* a, const void* b);
// Copies src into dest of length bytes; ERROR_INSUFFICIENT_BUFFER (122).
bool CopySid(uint32_t length, void* dest, const void* src);

// ---- ACLs ------------------------------------------------------------------------

constexpr uint8_t ACL_REVISION = 2;
struct ACL {
  uint8_t AclRevision;
  uint8_t Sbz1;
  uint16_t AclSize;  // bytes of the whole list, header included
  uint16_t AceCount;
  uint16_t Sbz2;
};
enum : uint8_t { ACCESS_ALLOWED_ACE_TYPE = 0, ACCESS_DENIED_ACE_TYPE = 1 };
struct ACE_HEADER {
  uint8_t AceType;
  uint8_t AceFlags;
  uint16_t AceSize;
};
// The SID follows the mask, its first word being SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  uint32_t Mask;
  uint32_t SidStart;
};

// InitializeAcl: an empty list of length bytes (at least 8, at most 65535,
// a multiple of 4), revision 2; else ERROR_INSUFFICIENT_BUFFER or 87.
bool InitializeAcl(ACL* acl, uint32_t length, uint32_t revision);
// Appends an ACE granting (denying) mask to sid; ERROR_ALLOTTED_SPACE_EXCEEDED
// (1344) when the list has no room, ERROR_INVALID_SID (1337), ERROR_INVALID_ACL
// (1336).
bool AddAccessAllowedAce(ACL* acl, uint32_t revision, uint32_t mask, PSID sid);
bool AddAccessDeniedAce(ACL* acl, uint32_t revision, uint32_t mask, PSID sid);
// The ACE at index; ERROR_INVALID_PARAMETER beyond the count.
bool GetAce(const ACL* acl, uint32_t index, void** ace);
bool IsValidAcl(const ACL* acl);

// ---- Security descriptors -----------------------------------------------------

constexpr uint32_t SECURITY_DESCRIPTOR_REVISION = 1;
using SECURITY_DESCRIPTOR_CONTROL = uint16_t;
enum : uint16_t {
  SE_OWNER_DEFAULTED = 0x0001,
  SE_GROUP_DEFAULTED = 0x0002,
  SE_DACL_PRESENT = 0x0004,
  SE_DACL_DEFAULTED = 0x0008,
  SE_SACL_PRESENT = 0x0010,
  SE_SACL_DEFAULTED = 0x0020,
  SE_SELF_RELATIVE = 0x8000,
};
// Which parts a registry security call reads or writes (qdwin/wintypes.h).
using enum ::qdwin_security_information;
using ::SECURITY_INFORMATION;

// The absolute form: the parts lie elsewhere, the caller's.
struct SECURITY_DESCRIPTOR {
  uint8_t Revision;
  uint8_t Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};
// The self-relative form's header: offsets from its start, 0 for none.
struct SECURITY_DESCRIPTOR_RELATIVE {
  uint8_t Revision;
  uint8_t Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  uint32_t Owner;
  uint32_t Group;
  uint32_t Sacl;
  uint32_t Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
constexpr size_t SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
// CreateFile's, RegCreateKeyEx's and RegSaveKey's security attributes
// (qdwin/wintypes.h, shared with C).
using ::PSECURITY_DESCRIPTOR;
using ::SECURITY_ATTRIBUTES;
using ::LPSECURITY_ATTRIBUTES;

// An empty absolute descriptor; a revision other than 1: ERROR_UNKNOWN_REVISION (1305).
bool InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, uint32_t revision);
// The parts of an absolute descriptor (a self-relative one:
// ERROR_INVALID_SECURITY_DESCR, 1338).  present false drops the DACL; a
// present null DACL grants everyone everything.
bool SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, bool present, ACL* dacl, bool defaulted);
bool SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, bool present, ACL* sacl, bool defaulted);
bool SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, bool defaulted);
bool SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, bool defaulted);
// The parts of either form.
bool GetSecurityDescriptorDacl(const void* sd, bool* present, ACL** dacl, bool* defaulted);
bool GetSecurityDescriptorOwner(const void* sd, PSID* owner, bool* defaulted);
bool GetSecurityDescriptorGroup(const void* sd, PSID* group, bool* defaulted);
bool GetSecurityDescriptorControl(const void* sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  uint32_t* revision);
// Revision 1 and every part present valid.
bool IsValidSecurityDescriptor(const void* sd);
// Bytes of the descriptor with its parts: for the self-relative form its
// whole size, for the absolute form at least its self-relative size.
uint32_t GetSecurityDescriptorLength(const void* sd);
// MakeSelfRelativeSD: the self-relative copy of an absolute descriptor into
// *length bytes; too small: ERROR_INSUFFICIENT_BUFFER (122) with *length the
// size needed; a self-relative source: ERROR_BAD_DESCRIPTOR_FORMAT (1361).
bool MakeSelfRelativeSD(const void* absolute, void* relative, uint32_t* length);

// For the registry server: the self-relative bytes of a descriptor (either
// form) holding only the parts named by information (the others absent).
// 1338 for an invalid descriptor.
uint32_t security_parts(const void* sd, uint32_t information, std::vector<uint8_t>* out);
// The self-relative bytes of old (self-relative bytes, or empty for none)
// with the parts named by information taken from update (either form).
uint32_t security_replace(const std::vector<uint8_t>& old, uint32_t information, const void* update,
                          std::vector<uint8_t>* out);

}  // namespace qdwin
