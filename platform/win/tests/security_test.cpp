// The process token's privileges (held, enabled, withheld) and the binary
// forms of SIDs, ACLs and descriptors, absolute and self-relative.
#include "qdwin/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/security_os.h"

using namespace qdwin;

namespace {

// Enables (or disables) one privilege as the hive tools do; the result of
// AdjustTokenPrivileges and the last error it left.
struct adjust_result {
  bool ok;
  uint32_t error;
};
// Returns both values because a call that grants nothing can still succeed and tell so only
// through the last error. That error is read before close_handle, which could replace it. The
// access parameter lets a case open the token with too few rights.
adjust_result adjust(const char* name, bool enable, uint32_t access = TOKEN_ADJUST_PRIVILEGES) {
  token_handle token = nullptr;
  EXPECT_TRUE(OpenProcessToken(current_process(), access, &token));
  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  EXPECT_TRUE(LookupPrivilegeValue(nullptr, name, &tp.Privileges[0].Luid));
  tp.Privileges[0].Attributes = enable ? uint32_t{SE_PRIVILEGE_ENABLED} : 0u;
  adjust_result r;
  r.ok = AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr);
  r.error = get_last_error();
  EXPECT_TRUE(close_handle(token));
  return r;
}

class Privileges : public ::testing::Test {
 protected:
  qdtest::scoped_os<security_os_calls> os_{security_os, security_reset_os};
};

TEST_F(Privileges, HeldPrivilegesAreDisabledUntilEnabled) {
  LUID luid;
  // Names are matched without regard to case.
  ASSERT_TRUE(LookupPrivilegeValue(nullptr, "serestoreprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 18u);
  EXPECT_FALSE(LookupPrivilegeValue(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(get_last_error(), ERROR_NO_SUCH_PRIVILEGE);
  // A system name other than the local one is not looked up and fails as an unreachable server.
  EXPECT_FALSE(LookupPrivilegeValue("\\\\NODE9", SE_RESTORE_NAME, &luid));
  EXPECT_EQ(get_last_error(), RPC_S_SERVER_UNAVAILABLE);

  // Holding a privilege is not enough: each starts disabled and must be switched on before it
  // counts.
  for (const char* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_SHUTDOWN_NAME, SE_TAKE_OWNERSHIP_NAME})
    EXPECT_FALSE(privilege_enabled(name)) << name;
  adjust_result r = adjust(SE_RESTORE_NAME, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, 0u);
  EXPECT_TRUE(privilege_enabled(SE_RESTORE_NAME));
  EXPECT_EQ(enabled_privileges().load(), uint32_t{PRIVILEGE_RESTORE});
  r = adjust(SE_BACKUP_NAME, true);
  // Enabling a second privilege adds its bit and leaves the first one set.
  EXPECT_EQ(enabled_privileges().load(), uint32_t{PRIVILEGE_RESTORE | PRIVILEGE_BACKUP});

  // Not held: the call succeeds, reports the partial grant, changes nothing.
  r = adjust("SeDebugPrivilege", true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, ERROR_NOT_ALL_ASSIGNED);

  // Disable all, as the privilege reset does.
  token_handle token;
  ASSERT_TRUE(OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES, &token));
  // With the disable-all flag the new state is not read, so it may be null.
  ASSERT_TRUE(AdjustTokenPrivileges(token, true, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(enabled_privileges().load(), 0u);
  EXPECT_TRUE(close_handle(token));
  EXPECT_FALSE(close_handle(token));  // closed: 6, not a crash
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  // The closed handle must be refused here as well, not only by a second close.
  EXPECT_FALSE(AdjustTokenPrivileges(token, true, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(close_handle(token_handle{}));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(Privileges, WithheldAccessAndPreviousState) {
  // Withholds one privilege that the process otherwise holds. Enabling it then ends as for one
  // never held: the call succeeds, the error reports the partial grant, and the privilege stays
  // off.
  os_->held = [](const char* name) { return std::strcmp(name, SE_RESTORE_NAME) != 0; };
  adjust_result r = adjust(SE_RESTORE_NAME, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(privilege_enabled(SE_RESTORE_NAME));

  // A token opened for query alone does not carry the right to adjust, so the call itself fails
  // and nothing is enabled.
  r = adjust(SE_BACKUP_NAME, true, TOKEN_QUERY);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(privilege_enabled(SE_BACKUP_NAME));

  token_handle token;
  ASSERT_TRUE(OpenProcessToken(current_process(), TOKEN_ALL_ACCESS, &token));
  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  ASSERT_TRUE(LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid));
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  TOKEN_PRIVILEGES previous;
  uint32_t length = 0;
  // Four bytes cannot hold the previous state. The size is checked before anything is changed, so
  // the privilege must still be off after the failure.
  EXPECT_FALSE(AdjustTokenPrivileges(token, false, &tp, 4, &previous, &length));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(privilege_enabled(SE_SHUTDOWN_NAME));
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &tp, sizeof previous, &previous, &length));
  EXPECT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Luid.LowPart, 19u);
  // The previous state is the one before the call: attributes 0 for disabled, although the
  // privilege is enabled by now.
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  EXPECT_TRUE(privilege_enabled(SE_SHUTDOWN_NAME));
  EXPECT_TRUE(close_handle(token));
  // A value that is not the current process's handle; no other process can be opened this way.
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<process_handle>(16), TOKEN_QUERY, &token));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

// The switch service's descriptor: owner Administrators, a DACL granting
// the local system and the Administrators all access.
class Descriptor : public ::testing::Test {
 protected:
  // The order matters: the SIDs must exist before the entries that copy them, and the list must be
  // initialised before entries are added. An absolute descriptor keeps pointers to its list and
  // owner, so acl_ must not be resized afterwards and admins_ must live until TearDown.
  void SetUp() override {
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins_));
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0,
                                         0, 0, 0, 0, 0, 0, &system_));
    acl_.resize(64);
    ASSERT_TRUE(InitializeAcl(acl(), 64, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl(), ACL_REVISION, 0x10000000, system_));
    ASSERT_TRUE(AddAccessAllowedAce(acl(), ACL_REVISION, 0x10000000, admins_));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd_, true, acl(), false));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd_, admins_, false));
  }
  void TearDown() override {
    FreeSid(admins_);
    FreeSid(system_);
  }
  ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }
  // Converts in two calls: the first, with no buffer and length 0, must fail and leave the needed
  // size in length; the second fills a buffer of exactly that size.
  std::vector<uint8_t> relative() {
    uint32_t length = 0;
    EXPECT_FALSE(MakeSelfRelativeSD(&sd_, nullptr, &length));
    EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> out(length);
    EXPECT_TRUE(MakeSelfRelativeSD(&sd_, out.data(), &length));
    return out;
  }

  PSID admins_ = nullptr;
  PSID system_ = nullptr;
  std::vector<uint8_t> acl_;
  SECURITY_DESCRIPTOR sd_;
};

TEST_F(Descriptor, SidsAndAcls) {
  // A SID takes 8 bytes plus 4 for each subauthority: two give 16 for the Administrators, one
  // gives 12 for the local system.
  EXPECT_EQ(GetLengthSid(admins_), 16u);
  EXPECT_EQ(GetLengthSid(system_), 12u);
  EXPECT_FALSE(EqualSid(admins_, system_));
  uint8_t copy[16];
  // The destination size is checked against the source's 16 bytes, so 12 is refused rather than
  // filled with a cut SID.
  EXPECT_FALSE(CopySid(12, copy, admins_));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(CopySid(sizeof copy, copy, admins_));
  EXPECT_TRUE(EqualSid(copy, admins_));
  PSID none;
  // A SID made by this call has at most eight subauthorities, so a count of nine is refused.
  EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none));

  EXPECT_TRUE(IsValidAcl(acl()));
  EXPECT_EQ(acl()->AceCount, 2u);
  void* ace;
  // Indexes start at 0, so 1 is the Administrators' entry and 2, below, is past the end. The
  // pointer leads into the list itself and is not a copy to free.
  ASSERT_TRUE(GetAce(acl(), 1, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  // The 8 bytes are the entry's header and its access mask, 4 each; the 16 bytes of the SID
  // follow. SidStart is the first word of that SID, so its address serves as the SID.
  EXPECT_EQ(allowed->Header.AceSize, 8u + 16u);
  EXPECT_TRUE(EqualSid(&allowed->SidStart, admins_));
  EXPECT_FALSE(GetAce(acl(), 2, &ace));
  // 64 bytes: header 8, ACEs 20 and 24; no room for a third of 24.
  EXPECT_FALSE(AddAccessDeniedAce(acl(), ACL_REVISION, 1, admins_));
  EXPECT_EQ(get_last_error(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  ACL small;
  // Four bytes are fewer than the 8 of the list's own header.
  EXPECT_FALSE(InitializeAcl(&small, 4, ACL_REVISION));
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Descriptor, AbsoluteAndSelfRelative) {
  SECURITY_DESCRIPTOR_CONTROL control;
  uint32_t revision;
  ASSERT_TRUE(GetSecurityDescriptorControl(&sd_, &control, &revision));
  EXPECT_EQ(control & SE_SELF_RELATIVE, 0);
  EXPECT_TRUE(IsValidSecurityDescriptor(&sd_));
  const uint32_t length = GetSecurityDescriptorLength(&sd_);

  std::vector<uint8_t> rel = relative();
  // The header takes 20 bytes, the list its full 64 including the unused tail, and the owner 16,
  // which makes 100. There is no group or SACL to add.
  EXPECT_EQ(rel.size(), 20u + 64u + 16u);
  EXPECT_LE(rel.size(), length);  // the callers' buffer of that length holds it
  ASSERT_TRUE(GetSecurityDescriptorControl(rel.data(), &control, &revision));
  // Compared for equality, so the conversion may add only the self-relative flag to the DACL flag
  // already there.
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT);
  EXPECT_TRUE(IsValidSecurityDescriptor(rel.data()));
  EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), rel.size());

  bool present, defaulted;
  ACL* dacl;
  ASSERT_TRUE(GetSecurityDescriptorDacl(rel.data(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  // All 64 bytes are compared, so the unused tail of the list must be carried over too.
  EXPECT_EQ(std::memcmp(dacl, acl(), 64), 0);
  PSID owner;
  ASSERT_TRUE(GetSecurityDescriptorOwner(rel.data(), &owner, &defaulted));
  EXPECT_TRUE(EqualSid(owner, admins_));

  uint32_t n = static_cast<uint32_t>(rel.size());
  std::vector<uint8_t> again(n);
  // Only an absolute descriptor can be converted; one already self-relative is refused even with a
  // buffer large enough.
  EXPECT_FALSE(MakeSelfRelativeSD(rel.data(), again.data(), &n));
  EXPECT_EQ(get_last_error(), ERROR_BAD_DESCRIPTOR_FORMAT);
  // The setters store pointers, which the self-relative form with its offsets cannot take, so they
  // refuse it.
  EXPECT_FALSE(SetSecurityDescriptorDacl(rel.data(), true, nullptr, false));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_SECURITY_DESCR);
  // A revision other than the known one is refused. The steps below go on using sd_, so the failed
  // call must leave it usable.
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd_, 2));
  EXPECT_EQ(get_last_error(), ERROR_UNKNOWN_REVISION);

  // A present null DACL (everyone, everything) survives the conversion.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd_, true, nullptr, false));
  rel = relative();
  ASSERT_TRUE(GetSecurityDescriptorDacl(rel.data(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  // Present but null differs from absent: the flag and the pointer have to be read together.
  EXPECT_EQ(dacl, nullptr);

  // A broken part makes the descriptor invalid.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd_, true, acl(), false));
  // The size falls below the 8 bytes of the list's header. The descriptor points at this same
  // memory, so the damage is seen without setting the DACL again.
  acl()->AclSize = 6;
  EXPECT_FALSE(IsValidSecurityDescriptor(&sd_));
}

TEST_F(Descriptor, PartsForKeySecurity) {
  std::vector<uint8_t> stored = relative();
  std::vector<uint8_t> owner_only;
  // Only the parts asked for are copied: the 20-byte header and the 16-byte owner, 36 in all,
  // without the 64 bytes of the DACL.
  ASSERT_EQ(security_parts(stored.data(), OWNER_SECURITY_INFORMATION, &owner_only), 0u);
  EXPECT_EQ(owner_only.size(), 20u + 16u);

  // A new DACL replaces the old one; the owner stays.
  SECURITY_DESCRIPTOR update;
  // The update carries both a null DACL and a different owner, so the information flags alone
  // decide which of them reaches the result.
  ASSERT_TRUE(InitializeSecurityDescriptor(&update, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&update, true, nullptr, false));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&update, system_, false));
  std::vector<uint8_t> merged;
  ASSERT_EQ(security_replace(stored, DACL_SECURITY_INFORMATION, &update, &merged), 0u);
  bool present, defaulted;
  ACL* dacl;
  PSID owner;
  ASSERT_TRUE(GetSecurityDescriptorDacl(merged.data(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  ASSERT_TRUE(GetSecurityDescriptorOwner(merged.data(), &owner, &defaulted));
  // The update named the local system as owner, but only the DACL was asked for, so the stored
  // owner remains.
  EXPECT_TRUE(EqualSid(owner, admins_));
  // With nothing stored yet the result is built from the update alone, here just its owner.
  ASSERT_EQ(security_replace({}, OWNER_SECURITY_INFORMATION, &update, &merged), 0u);
  ASSERT_TRUE(GetSecurityDescriptorOwner(merged.data(), &owner, &defaulted));
  EXPECT_TRUE(EqualSid(owner, system_));
  // A null descriptor is refused even when no part is asked for.
  EXPECT_EQ(security_parts(nullptr, 0, &merged), ERROR_INVALID_SECURITY_DESCR);
}

}  // namespace
