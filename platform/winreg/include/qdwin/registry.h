// The node registry: Win32's registry calls, in wide (wchar_t) and narrow
// (UTF-8) forms, as the client of the node's server ntnoded, which keeps the
// keys and values in hive files.
//
// Roots: HKEY_LOCAL_MACHINE (the hives SYSTEM and SOFTWARE and those that
// RegLoadKey mounts), HKEY_USERS (".DEFAULT" and mounted hives) and
// HKEY_CURRENT_USER (the node user's hive).  Nothing is created directly
// below HKEY_LOCAL_MACHINE or HKEY_USERS (5).  SYSTEM\CurrentControlSet is
// SYSTEM\ControlSet001.
//
// Names compare without case and keep their spelling.  Key names are at most
// 255 characters, data 1 MB, keys 512 deep (87 beyond).  REG_SZ,
// REG_EXPAND_SZ and REG_MULTI_SZ are stored as Windows stores them
// (UTF-16LE with terminators) and given in the form's characters; REG_DWORD
// and REG_BINARY and every other type are stored as given.  Sizes are bytes
// of data in the form's characters, counts of names characters: a too small
// buffer gives 234 (ERROR_MORE_DATA) with the size needed (a name's with its
// terminator); a query without a buffer gives 0 and the size.
//
// Errors (returned, as Win32 does, not through the last error): 2 missing,
// 5 denied, 6 bad handle, 87 bad parameter, 259 no more items, 1018 the
// handle's key was deleted, 1016 the hive's commit failed (nothing
// changed), 1314 a privilege not enabled, 53 unknown host, 1722 the
// target node's server does not answer, 161 a file outside the target
// node's tree.
//
// Handles: a handle stays valid while its key lives; a process's handles
// close when it ends.  Any thread may call; calls to one node's server are
// carried one at a time.  A process that forks keeps its handles in the
// parent only.
#pragma once
#include <cstdint>

#include "qdwin/errors.h"    // the error numbers named below
#include "qdwin/security.h"  // the parts of a key's security (OWNER_SECURITY_INFORMATION ...)
#include "qdwin/wintypes.h"  // HKEY, REGSAM, FILETIME, REG_*, KEY_*

namespace qdwin {

// The types and constants shared with C (qdwin/wintypes.h).
using ::HKEY;
using ::LONG;
using ::DWORD;
using ::REGSAM;
using ::BYTE;
using ::FILETIME;
using enum ::qdwin_reg_type;
using enum ::qdwin_reg_option;
using enum ::qdwin_reg_access;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t(0x80000003u));

// Narrow forms: names, classes, paths and string data in UTF-8.
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result);
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, const char* key_class,
                     DWORD options, REGSAM sam, const void* security_attributes, HKEY* result,
                     DWORD* disposition);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
LONG RegDeleteKeyA(HKEY key, const char* subkey);
// name_chars: in, room with the terminator; out, the length without it (on
// 234, the room needed with it).
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved,
                   char* key_class, DWORD* class_chars, FILETIME* last_write);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* size);
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_chars, DWORD* reserved,
                      DWORD* subkeys, DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values,
                      DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security_size,
                      FILETIME* last_write);
// The key's security is kept as it was set (self-relative form), never enforced.
LONG RegGetKeySecurity(HKEY key, DWORD information, void* descriptor, DWORD* size);
LONG RegSetKeySecurity(HKEY key, DWORD information, const void* descriptor);
// Hive calls; file is a Windows path ("C:\...") or an absolute path of the
// target node's tree, mapped as the target node sees it.
LONG RegLoadKeyA(HKEY key, const char* subkey, const char* file);
LONG RegUnLoadKeyA(HKEY key, const char* subkey);
LONG RegSaveKeyA(HKEY key, const char* file, const void* security_attributes);
LONG RegRestoreKeyA(HKEY key, const char* file, DWORD flags);
// machine: "\\HOST" or "HOST" (null, empty or the own name: this node).
LONG RegConnectRegistryA(const char* machine, HKEY key, HKEY* result);

// Wide forms: the same calls with wchar_t text.
LONG RegOpenKeyExW(HKEY key, const wchar_t* subkey, DWORD options, REGSAM sam, HKEY* result);
LONG RegCreateKeyExW(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* key_class,
                     DWORD options, REGSAM sam, const void* security_attributes, HKEY* result,
                     DWORD* disposition);
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
LONG RegDeleteValueW(HKEY key, const wchar_t* name);
LONG RegDeleteKeyW(HKEY key, const wchar_t* subkey);
LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD* reserved,
                   wchar_t* key_class, DWORD* class_chars, FILETIME* last_write);
LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* size);
LONG RegQueryInfoKeyW(HKEY key, wchar_t* key_class, DWORD* class_chars, DWORD* reserved,
                      DWORD* subkeys, DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values,
                      DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security_size,
                      FILETIME* last_write);
LONG RegLoadKeyW(HKEY key, const wchar_t* subkey, const wchar_t* file);
LONG RegUnLoadKeyW(HKEY key, const wchar_t* subkey);
LONG RegSaveKeyW(HKEY key, const wchar_t* file, const void* security_attributes);
LONG RegRestoreKeyW(HKEY key, const wchar_t* file, DWORD flags);
LONG RegConnectRegistryW(const wchar_t* machine, HKEY key, HKEY* result);

}  // namespace qdwin
