// The process token's privileges and the binary forms of SIDs, ACLs and
// security descriptors.
#include "qdwin/security.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/security_os.h"

namespace qdwin {

// Keeps one process-wide mask of enabled privileges behind token handles, and builds, checks and
// converts SIDs, ACLs and security descriptors in their binary layouts. A handle is valid while it
// is in g_tokens, which OpenProcessToken fills and close_handle empties; the mask belongs to no
// single token, so a change through one shows through all. Descriptors of either form are first
// read into a parts view, and checking, sizing, filtering and writing then work on that view.
// relative_size and write_relative must agree on the layout, because buffers are sized by the one
// and filled by the other.
struct token_object {
  uint32_t access;
};

namespace {

// Joins a name and a LUID to a bit of the shared mask. The functions here search the table in
// order, by name without regard to case or by LUID.
struct privilege {
  const char* name;
  uint32_t luid;
  uint32_t mask_bit;  // its bit in enabled_privileges(), 0 when never held
};

// The privileges of the system, with their Windows LUIDs.
constexpr privilege kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2, 0},
    {"SeAssignPrimaryTokenPrivilege", 3, 0},
    {"SeLockMemoryPrivilege", 4, 0},
    {"SeIncreaseQuotaPrivilege", 5, 0},
    {"SeMachineAccountPrivilege", 6, 0},
    {"SeTcbPrivilege", 7, 0},
    {"SeSecurityPrivilege", 8, 0},
    {"SeTakeOwnershipPrivilege", 9, PRIVILEGE_TAKE_OWNERSHIP},
    {"SeLoadDriverPrivilege", 10, 0},
    {"SeSystemProfilePrivilege", 11, 0},
    {"SeSystemtimePrivilege", 12, 0},
    {"SeProfileSingleProcessPrivilege", 13, 0},
    {"SeIncreaseBasePriorityPrivilege", 14, 0},
    {"SeCreatePagefilePrivilege", 15, 0},
    {"SeCreatePermanentPrivilege", 16, 0},
    {"SeBackupPrivilege", 17, PRIVILEGE_BACKUP},
    {"SeRestorePrivilege", 18, PRIVILEGE_RESTORE},
    {"SeShutdownPrivilege", 19, PRIVILEGE_SHUTDOWN},
    {"SeDebugPrivilege", 20, 0},
    {"SeAuditPrivilege", 21, 0},
    {"SeSystemEnvironmentPrivilege", 22, 0},
    {"SeChangeNotifyPrivilege", 23, 0},
    {"SeRemoteShutdownPrivilege", 24, 0},
};

// A privilege counts as held when it has a mask bit; names not in the table are not held.
bool real_held(const char* name) {
  for (const privilege& p : kPrivileges)
    if (strcasecmp(p.name, name) == 0) return p.mask_bit != 0;
  return false;
}

const security_os_calls kRealCalls = {real_held};
security_os_calls g_os = kRealCalls;

// An all-ones marker that is only compared here; it points at no object and must not be
// dereferenced.
process_object* const kCurrentProcess = reinterpret_cast<process_object*>(~uintptr_t{0});

const privilege* by_luid(const LUID& luid) {
  // The table's LUIDs fit in the low half, so a high part other than 0 matches none of them.
  if (luid.HighPart != 0) return nullptr;
  for (const privilege& p : kPrivileges)
    if (p.luid == luid.LowPart) return &p;
  return nullptr;
}

// Returns false so that a check can set the error and leave in one statement.
bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

// The tokens open now, so that a closed handle is known without reading it.
std::mutex g_tokens_mutex;
std::set<const token_object*> g_tokens;

// Looks only at the pointer's value, so a stale handle can be tested without touching freed
// memory.
bool valid_token(token_handle t) {
  std::lock_guard<std::mutex> lock(g_tokens_mutex);
  return t && g_tokens.count(t) != 0;
}

}  // namespace

security_os_calls& security_os() { return g_os; }
void security_reset_os() { g_os = kRealCalls; }

process_handle current_process() { return kCurrentProcess; }

bool OpenProcessToken(process_handle process, uint32_t access, token_handle* token) {
  if (!token) return fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  if (process != kCurrentProcess) return fail(ERROR_ACCESS_DENIED);
  // The access asked for is only recorded here; AdjustTokenPrivileges tests it later.
  token_object* t = new (std::nothrow) token_object{access};
  if (!t) return fail(ERROR_NOT_ENOUGH_MEMORY);
  {
    std::lock_guard<std::mutex> lock(g_tokens_mutex);
    g_tokens.insert(t);
  }
  *token = t;
  set_last_error(0);
  return true;
}

bool close_handle(token_handle token) {
  {
    std::lock_guard<std::mutex> lock(g_tokens_mutex);
    // Lookup and removal are one step under the lock, so of two closes of the same handle only one
    // reaches the delete.
    if (!token || g_tokens.erase(token) == 0) return fail(ERROR_INVALID_HANDLE);
  }
  delete token;
  return true;
}

bool LookupPrivilegeValue(const char* system, const char* name, LUID* luid) {
  if (!name || !luid) return fail(ERROR_INVALID_PARAMETER);
  if (system && *system) {
    std::string host = system;
    if (host.compare(0, 2, "\\\\") == 0) host.erase(0, 2);
    // Only whether the host is known matters; the LUID comes from the same table for each host.
    if (!find_host(host, nullptr)) return fail(RPC_S_SERVER_UNAVAILABLE);
  }
  for (const privilege& p : kPrivileges) {
    if (strcasecmp(p.name, name) == 0) {
      luid->LowPart = p.luid;
      luid->HighPart = 0;
      return true;
    }
  }
  return fail(ERROR_NO_SUCH_PRIVILEGE);
}

bool AdjustTokenPrivileges(token_handle token, bool disable_all, const TOKEN_PRIVILEGES* new_state,
                           uint32_t buffer_length, TOKEN_PRIVILEGES* previous,
                           uint32_t* return_length) {
  if (!valid_token(token)) return fail(ERROR_INVALID_HANDLE);
  if (!(token->access & TOKEN_ADJUST_PRIVILEGES)) return fail(ERROR_ACCESS_DENIED);
  if (!disable_all && !new_state) return fail(ERROR_INVALID_PARAMETER);
  std::atomic<uint32_t>& enabled = enabled_privileges();
  // One snapshot serves both the change computed below and the earlier state reported in previous.
  const uint32_t before = enabled.load();

  // What the call changes: held privileges only.
  uint32_t set_bits = 0, clear_bits = 0;
  bool all_assigned = true;
  if (disable_all) {
    clear_bits = before;
  } else {
    for (uint32_t i = 0; i < new_state->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& e = new_state->Privileges[i];
      const privilege* p = by_luid(e.Luid);
      // An entry that is unknown or not held is skipped and the others still take effect. The call
      // then returns true with ERROR_NOT_ALL_ASSIGNED, so a caller must read the last error as
      // well.
      if (!p || !p->mask_bit || !g_os.held(p->name)) {
        all_assigned = false;
        continue;
      }
      if (e.Attributes & SE_PRIVILEGE_ENABLED)
        set_bits |= p->mask_bit;
      else
        clear_bits |= p->mask_bit;
    }
  }
  // Clearing goes last, so a privilege listed both on and off ends off. With before 01, set 10 and
  // clear 01 the new state is 10, and the XOR gives 11: both bits changed.
  const uint32_t changed = ((before | set_bits) & ~clear_bits) ^ before;

  if (previous || return_length) {
    uint32_t count = 0;
    for (const privilege& p : kPrivileges)
      if (p.mask_bit & changed) ++count;
    // Room for at least one entry is asked for, so counts of 0 and 1 need the same size.
    const uint32_t need = static_cast<uint32_t>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                (count ? count : 1) * sizeof(LUID_AND_ATTRIBUTES));
    if (return_length) *return_length = need;
    if (previous) {
      // This exit comes before the mask is touched, so the caller can repeat the call with a
      // larger buffer and nothing has changed meanwhile.
      if (buffer_length < need) return fail(ERROR_INSUFFICIENT_BUFFER);
      previous->PrivilegeCount = count;
      uint32_t i = 0;
      for (const privilege& p : kPrivileges) {
        if (!(p.mask_bit & changed)) continue;
        previous->Privileges[i].Luid = LUID{p.luid, 0};
        // The attribute is the state before the call, so passing previous back as new_state undoes
        // the change.
        previous->Privileges[i].Attributes = (before & p.mask_bit) ? uint32_t{SE_PRIVILEGE_ENABLED} : 0u;
        ++i;
      }
    }
  }
  // Same order as in the formula for changed: set, then clear. The atomic operations touch only
  // the named bits and leave the others as they are at that moment.
  enabled.fetch_or(set_bits);
  enabled.fetch_and(~clear_bits);
  set_last_error(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

bool privilege_enabled(const char* name) {
  if (!name) return false;
  for (const privilege& p : kPrivileges)
    if (strcasecmp(p.name, name) == 0) return (enabled_privileges().load() & p.mask_bit) != 0;
  return false;
}

// ---- SIDs ----------------------------------------------------------------------

bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count,
                              uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                              uint32_t s5, uint32_t s6, uint32_t s7, PSID* sid) {
  if (!sid) return fail(ERROR_INVALID_PARAMETER);
  *sid = nullptr;
  if (!authority || count == 0 || count > SID_MAX_SUB_AUTHORITIES)
    return fail(ERROR_INVALID_PARAMETER);
  // 8 bytes of fixed fields and 4 for each sub-authority: two of them make 16 bytes.
  SID* s = static_cast<SID*>(std::calloc(1, 8 + 4u * count));
  if (!s) return fail(ERROR_NOT_ENOUGH_MEMORY);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = count;
  s->IdentifierAuthority = *authority;
  const uint32_t subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Only the first count values are copied; the block has no room for the others.
  std::memcpy(s->SubAuthority, subs, 4u * count);
  *sid = s;
  return true;
}

// Returns null so that a caller can clear its pointer in the same statement.
void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Looks at the revision and the count only. The length of the buffer is unknown here, so the
// caller must supply memory that holds the whole SID.
bool IsValidSid(const void* sid) {
  const SID* s = static_cast<const SID*>(sid);
  return s && s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Gives 0 for null or an invalid SID; relative_size and write_relative rely on that for an absent
// owner or group.
uint32_t GetLengthSid(const void* sid) {
  return IsValidSid(sid) ? 8u + 4u * static_cast<const SID*>(sid)->SubAuthorityCount : 0u;
}

bool EqualSid(const void* a, const void* b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return fail(ERROR_INVALID_SID);
  const uint32_t n = GetLengthSid(a);
  // Clearing the error lets a caller tell the two kinds of false apart: 0 means different SIDs,
  // ERROR_INVALID_SID means that no comparison was made.
  set_last_error(0);
  return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

bool CopySid(uint32_t length, void* dest, const void* src) {
  if (!IsValidSid(src)) return fail(ERROR_INVALID_SID);
  const uint32_t n = GetLengthSid(src);
  if (!dest || length < n) return fail(ERROR_INSUFFICIENT_BUFFER);
  // memmove allows source and destination to overlap.
  std::memmove(dest, src, n);
  return true;
}

// ---- ACLs ----------------------------------------------------------------------

bool InitializeAcl(ACL* acl, uint32_t length, uint32_t revision) {
  if (!acl || length < sizeof(ACL)) return fail(ERROR_INSUFFICIENT_BUFFER);
  // AclSize is a 16-bit field, so a longer list could not record its own length.
  if (length > 0xFFFF || length % 4 != 0 || revision != ACL_REVISION)
    return fail(ERROR_INVALID_PARAMETER);
  // Only the header is cleared. The bytes behind it keep their content, which does not matter
  // while AceCount is 0.
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = static_cast<uint16_t>(length);
  return true;
}

namespace {

// The bytes the ACEs of a valid list take; 0 when the list is broken.
uint32_t aces_end(const ACL* acl) {
  // Starting behind the header makes an empty valid list return sizeof(ACL), which leaves 0 free
  // to mean broken.
  uint32_t at = sizeof(ACL);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(acl);
  for (uint32_t i = 0; i < acl->AceCount; ++i) {
    // The header must fit before it is read.
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return 0;
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    // The lower bound makes each step move forward; the upper bound keeps the entry inside the
    // list.
    if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > acl->AclSize) return 0;
    at += h.AceSize;
  }
  return at;
}

bool add_ace(ACL* acl, uint8_t type, uint32_t revision, uint32_t mask, PSID sid) {
  // IsValidAcl has walked the entries, so aces_end below cannot return 0.
  if (!IsValidAcl(acl) || revision != ACL_REVISION) return fail(ERROR_INVALID_ACL);
  if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
  // New entries go at the end, so list order is call order; a denied entry is not moved ahead of
  // allowed ones.
  const uint32_t at = aces_end(acl);
  const uint32_t sid_length = GetLengthSid(sid);
  // The SID starts where SidStart lies, behind the header and the mask. A SID of 16 bytes makes an
  // entry of 24.
  const uint32_t size = static_cast<uint32_t>(offsetof(ACCESS_ALLOWED_ACE, SidStart)) + sid_length;
  if (at + size > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  uint8_t* ace = reinterpret_cast<uint8_t*>(acl) + at;
  // Allowed and denied entries share one layout and differ only in this type byte.
  ACE_HEADER h{type, 0, static_cast<uint16_t>(size)};
  std::memcpy(ace, &h, sizeof h);
  std::memcpy(ace + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof mask);
  std::memcpy(ace + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sid_length);
  // The count goes up last, once the bytes of the entry are in place.
  ++acl->AceCount;
  return true;
}

}  // namespace

bool AddAccessAllowedAce(ACL* acl, uint32_t revision, uint32_t mask, PSID sid) {
  return add_ace(acl, ACCESS_ALLOWED_ACE_TYPE, revision, mask, sid);
}

bool AddAccessDeniedAce(ACL* acl, uint32_t revision, uint32_t mask, PSID sid) {
  return add_ace(acl, ACCESS_DENIED_ACE_TYPE, revision, mask, sid);
}

bool GetAce(const ACL* acl, uint32_t index, void** ace) {
  // The validity check has proved each AceSize, so the walk below needs no bounds tests of its
  // own.
  if (!IsValidAcl(acl) || !ace || index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
  uint32_t at = sizeof(ACL);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(acl);
  for (uint32_t i = 0; i < index; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    at += h.AceSize;
  }
  *ace = const_cast<uint8_t*>(base + at);
  return true;
}

bool IsValidAcl(const ACL* acl) {
  // Lists with revisions up to 4 are accepted for reading, though add_ace takes only ACL_REVISION
  // as its argument.
  return acl && acl->AclRevision >= ACL_REVISION && acl->AclRevision <= 4 &&
         acl->AclSize >= sizeof(ACL) && acl->AclSize % 4 == 0 && aces_end(acl) != 0;
}

// ---- Security descriptors ------------------------------------------------------

namespace {

// A descriptor's parts, whichever its form.
struct parts {
  SECURITY_DESCRIPTOR_CONTROL control;
  // These pointers lead into the descriptor read or to what it refers to. A parts value owns
  // nothing and must not outlive them.
  const void* owner;
  const void* group;
  const ACL* sacl;
  const ACL* dacl;
};

bool read_parts(const void* sd, parts* out) {
  if (!sd) return false;
  const uint8_t* base = static_cast<const uint8_t*>(sd);
  if (base[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  SECURITY_DESCRIPTOR_CONTROL control;
  // Revision and control lie at the same place in both forms, so they can be read before the form
  // is known. memcpy avoids any need for alignment.
  std::memcpy(&control, base + 2, sizeof control);
  out->control = control;
  if (control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE r;
    std::memcpy(&r, sd, sizeof r);
    // In the self-relative form an offset of 0 means that the part is absent.
    auto at = [&](uint32_t offset) -> const void* { return offset ? base + offset : nullptr; };
    out->owner = at(r.Owner);
    out->group = at(r.Group);
    out->sacl = static_cast<const ACL*>(at(r.Sacl));
    out->dacl = static_cast<const ACL*>(at(r.Dacl));
  } else {
    const SECURITY_DESCRIPTOR* a = static_cast<const SECURITY_DESCRIPTOR*>(sd);
    out->owner = a->Owner;
    out->group = a->Group;
    out->sacl = a->Sacl;
    out->dacl = a->Dacl;
  }
  // The present bit decides, not the pointer. A list can still be present and null, and the
  // control bits tell that from an absent one.
  if (!(out->control & SE_SACL_PRESENT)) out->sacl = nullptr;
  if (!(out->control & SE_DACL_PRESENT)) out->dacl = nullptr;
  return true;
}

bool parts_valid(const parts& p) {
  // Absent parts pass; only those that are there are checked.
  return (!p.owner || IsValidSid(p.owner)) && (!p.group || IsValidSid(p.group)) &&
         (!p.sacl || IsValidAcl(p.sacl)) && (!p.dacl || IsValidAcl(p.dacl));
}

uint32_t relative_size(const parts& p) {
  // A list counts with its whole AclSize, unused room included, because write_relative copies that
  // many bytes.
  return static_cast<uint32_t>(sizeof(SECURITY_DESCRIPTOR_RELATIVE)) + GetLengthSid(p.owner) +
         GetLengthSid(p.group) + (p.sacl ? p.sacl->AclSize : 0u) + (p.dacl ? p.dacl->AclSize : 0u);
}

// Writes the self-relative form of p (relative_size(p) bytes) at out.
void write_relative(const parts& p, uint8_t* out) {
  SECURITY_DESCRIPTOR_RELATIVE r{};
  r.Revision = SECURITY_DESCRIPTOR_REVISION;
  r.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(p.control | SE_SELF_RELATIVE);
  uint32_t at = sizeof r;
  // An absent part writes nothing and leaves its offset at 0, which read_parts turns back into
  // null.
  auto put = [&](const void* part, uint32_t n, uint32_t* offset) {
    if (!part) return;
    std::memcpy(out + at, part, n);
    *offset = at;
    at += n;
  };
  // Parts are packed without gaps. With a 20-byte header, no SACL, a DACL of 32 bytes and an owner
  // of 16, the DACL lies at 20, the owner at 52 and the group at 68.
  put(p.sacl, p.sacl ? p.sacl->AclSize : 0, &r.Sacl);
  put(p.dacl, p.dacl ? p.dacl->AclSize : 0, &r.Dacl);
  put(p.owner, GetLengthSid(p.owner), &r.Owner);
  put(p.group, GetLengthSid(p.group), &r.Group);
  // The header is written last because its offsets are known only after the parts are placed.
  std::memcpy(out, &r, sizeof r);
}

// The setters store pointers, which only the absolute form can hold, so a self-relative descriptor
// is refused.
SECURITY_DESCRIPTOR* absolute(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (!a || a->Revision != SECURITY_DESCRIPTOR_REVISION || (a->Control & SE_SELF_RELATIVE)) {
    set_last_error(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return a;
}

void set_flag(SECURITY_DESCRIPTOR* a, uint16_t flag, bool on) {
  a->Control = static_cast<uint16_t>(on ? (a->Control | flag) : (a->Control & ~flag));
}

}  // namespace

bool InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, uint32_t revision) {
  if (!sd) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  // All zero means the absolute form with every part absent.
  std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return true;
}

bool SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, bool present, ACL* dacl, bool defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a) return false;
  // The pointer is stored, not copied, so the list must live as long as the descriptor. A null
  // list with present true is kept as present.
  a->Dacl = present ? dacl : nullptr;
  set_flag(a, SE_DACL_PRESENT, present);
  // Without a list the defaulted bit is dropped as well, so no stale bit is left.
  set_flag(a, SE_DACL_DEFAULTED, present && defaulted);
  return true;
}

bool SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, bool present, ACL* sacl, bool defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a) return false;
  a->Sacl = present ? sacl : nullptr;
  set_flag(a, SE_SACL_PRESENT, present);
  set_flag(a, SE_SACL_DEFAULTED, present && defaulted);
  return true;
}

bool SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, bool defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a) return false;
  // Also stored by pointer; null takes the owner away.
  a->Owner = owner;
  set_flag(a, SE_OWNER_DEFAULTED, defaulted);
  return true;
}

bool SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, bool defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a) return false;
  a->Group = group;
  set_flag(a, SE_GROUP_DEFAULTED, defaulted);
  return true;
}

bool GetSecurityDescriptorDacl(const void* sd, bool* present, ACL** dacl, bool* defaulted) {
  parts p;
  if (!present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  // When the list is absent, read_parts has already made p.dacl null, whatever the descriptor
  // holds there.
  if (!read_parts(sd, &p)) return fail(ERROR_INVALID_SECURITY_DESCR);
  *present = (p.control & SE_DACL_PRESENT) != 0;
  *dacl = const_cast<ACL*>(p.dacl);
  *defaulted = (p.control & SE_DACL_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorOwner(const void* sd, PSID* owner, bool* defaulted) {
  parts p;
  if (!owner || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  if (!read_parts(sd, &p)) return fail(ERROR_INVALID_SECURITY_DESCR);
  *owner = const_cast<void*>(p.owner);
  *defaulted = (p.control & SE_OWNER_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorGroup(const void* sd, PSID* group, bool* defaulted) {
  parts p;
  if (!group || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  if (!read_parts(sd, &p)) return fail(ERROR_INVALID_SECURITY_DESCR);
  *group = const_cast<void*>(p.group);
  *defaulted = (p.control & SE_GROUP_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorControl(const void* sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  uint32_t* revision) {
  parts p;
  if (!control || !revision) return fail(ERROR_INVALID_PARAMETER);
  if (!read_parts(sd, &p)) return fail(ERROR_INVALID_SECURITY_DESCR);
  *control = p.control;
  *revision = SECURITY_DESCRIPTOR_REVISION;
  return true;
}

bool IsValidSecurityDescriptor(const void* sd) {
  parts p;
  // Validity covers the revision and each part that is present; absent parts do not make a
  // descriptor invalid.
  if (!read_parts(sd, &p) || !parts_valid(p)) return fail(ERROR_INVALID_SECURITY_DESCR);
  return true;
}

uint32_t GetSecurityDescriptorLength(const void* sd) {
  parts p;
  // 0 stands for a descriptor that cannot be read; the last error is not set.
  if (!read_parts(sd, &p)) return 0;
  const uint32_t relative = relative_size(p);
  if (p.control & SE_SELF_RELATIVE) return relative;
  // The parts take the same room in both forms, so only the header size is exchanged.
  return relative - static_cast<uint32_t>(sizeof(SECURITY_DESCRIPTOR_RELATIVE)) +
         static_cast<uint32_t>(sizeof(SECURITY_DESCRIPTOR));
}

bool MakeSelfRelativeSD(const void* absolute_sd, void* relative, uint32_t* length) {
  parts p;
  if (!length) return fail(ERROR_INVALID_PARAMETER);
  if (!read_parts(absolute_sd, &p) || !parts_valid(p)) return fail(ERROR_INVALID_SECURITY_DESCR);
  if (p.control & SE_SELF_RELATIVE) return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  const uint32_t need = relative_size(p);
  // A null buffer or one that is too small yields the size needed, so a caller can ask first and
  // then call again.
  if (!relative || *length < need) {
    *length = need;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  write_relative(p, static_cast<uint8_t*>(relative));
  *length = need;
  return true;
}

namespace {

// The parts of p that information names; the others absent.
parts only(parts p, uint32_t information) {
  // p is a copy, so the caller's view keeps all its parts.
  if (!(information & OWNER_SECURITY_INFORMATION)) {
    p.owner = nullptr;
    p.control &= static_cast<uint16_t>(~SE_OWNER_DEFAULTED);
  }
  if (!(information & GROUP_SECURITY_INFORMATION)) {
    p.group = nullptr;
    p.control &= static_cast<uint16_t>(~SE_GROUP_DEFAULTED);
  }
  if (!(information & SACL_SECURITY_INFORMATION)) {
    p.sacl = nullptr;
    // The bits must go with the pointer: a present bit left behind would turn an absent list into
    // a present null one.
    p.control &= static_cast<uint16_t>(~(SE_SACL_PRESENT | SE_SACL_DEFAULTED));
  }
  if (!(information & DACL_SECURITY_INFORMATION)) {
    p.dacl = nullptr;
    p.control &= static_cast<uint16_t>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  }
  return p;
}

void to_bytes(const parts& p, std::vector<uint8_t>* out) {
  // The size must be exact, since write_relative does no bounds check.
  out->assign(relative_size(p), 0);
  write_relative(p, out->data());
}

}  // namespace

uint32_t security_parts(const void* sd, uint32_t information, std::vector<uint8_t>* out) {
  parts p;
  if (!out || !read_parts(sd, &p) || !parts_valid(p)) return ERROR_INVALID_SECURITY_DESCR;
  // Parts not asked for are left out, so the result can be as small as a bare header.
  to_bytes(only(p, information), out);
  return ERROR_SUCCESS;
}

uint32_t security_replace(const std::vector<uint8_t>& old, uint32_t information, const void* update,
                          std::vector<uint8_t>* out) {
  parts u;
  if (!out || !read_parts(update, &u) || !parts_valid(u)) return ERROR_INVALID_SECURITY_DESCR;
  parts o{SECURITY_DESCRIPTOR_REVISION, nullptr, nullptr, nullptr, nullptr};
  o.control = 0;
  // An empty old stands for no descriptor, and then nothing is kept from it.
  if (!old.empty()) {
    if (old.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !read_parts(old.data(), &o) ||
        !parts_valid(o))
      return ERROR_INVALID_SECURITY_DESCR;
  }
  // The complement within the four part bits: if only the DACL bit, 4, is given, 0xB keeps owner,
  // group and SACL.
  const parts keep = only(o, ~information & 0xF);
  const parts take = only(u, information);
  // Each part can come from one side only, so the order of choice does not matter. A part that is
  // named but absent in update disappears from the result. The form bit is dropped here and set
  // again by write_relative.
  parts merged{static_cast<uint16_t>((keep.control | take.control) & ~SE_SELF_RELATIVE),
               keep.owner ? keep.owner : take.owner, keep.group ? keep.group : take.group,
               keep.sacl ? keep.sacl : take.sacl, keep.dacl ? keep.dacl : take.dacl};
  // merged still points into old and update, so out must not be the vector passed as old: assign
  // would overwrite the source before it is copied.
  to_bytes(merged, out);
  return ERROR_SUCCESS;
}

}  // namespace qdwin
