/* The Windows types, for C (C11) and C++: the one definition of the base
 * types, handles, time and security records, the registry's types and
 * constants and the general error numbers that the cluster interface's C
 * header (clusapi.h) and the platform's C++ headers share.  The C++ headers
 * (qdwin/errors.h, qdwin/registry.h, qdwin/security.h) take these names into
 * namespace qdwin with using-declarations, so that qdwin::DWORD and DWORD,
 * qdwin::ERROR_MORE_DATA and ERROR_MORE_DATA are one entity each.
 *
 * WCHAR is the platform's wide character, wchar_t (4 bytes on Linux): the
 * node registry, the cluster service and both cluster libraries speak it,
 * and C programs write L"..." texts.  Texts that keep Windows's 2-byte
 * layout on the wire or in a record are char16_t (UTF-16) where declared.
 *
 * GetLastError/SetLastError: the calling thread's last error, the one that
 * qdwin::get_last_error/set_last_error read and write (C linkage).
 */
#ifndef QDWIN_WINTYPES_H
#define QDWIN_WINTYPES_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
#define QDWIN_ENUM(name, type) enum name : type
extern "C" {
#else
#define QDWIN_ENUM(name, type) enum name
#endif

/* Calling convention: the platform's own. */
#define WINAPI

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t LONG;
typedef int BOOL;
typedef wchar_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef uintptr_t DWORD_PTR;
typedef void* LPVOID;
typedef void* HANDLE;
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* A time as Windows counts it: 100 ns units since 1601, in two halves. */
typedef struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

/* ---- security ------------------------------------------------------------ */
typedef DWORD SECURITY_INFORMATION;
typedef void* PSECURITY_DESCRIPTOR;
/* Which parts a security call reads or writes. */
QDWIN_ENUM(qdwin_security_information, uint32_t){
    OWNER_SECURITY_INFORMATION = 1,
    GROUP_SECURITY_INFORMATION = 2,
    DACL_SECURITY_INFORMATION = 4,
    SACL_SECURITY_INFORMATION = 8,
};
/* CreateFile's, RegCreateKeyEx's and ClusterRegCreateKey's attributes. */
typedef struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  PSECURITY_DESCRIPTOR lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* ---- registry ------------------------------------------------------------ */
typedef struct reg_key_* HKEY;
typedef uint32_t REGSAM;
QDWIN_ENUM(qdwin_reg_type, DWORD){
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_DWORD_BIG_ENDIAN = 5,
    REG_LINK = 6,
    REG_MULTI_SZ = 7,
    REG_RESOURCE_LIST = 8,
    REG_QWORD = 11,
};
QDWIN_ENUM(qdwin_reg_option, DWORD){
    REG_OPTION_NON_VOLATILE = 0,
    REG_OPTION_BACKUP_RESTORE = 4,
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
    REG_FORCE_RESTORE = 8,
};
QDWIN_ENUM(qdwin_reg_access, REGSAM){
    KEY_QUERY_VALUE = 0x1,
    KEY_SET_VALUE = 0x2,
    KEY_CREATE_SUB_KEY = 0x4,
    KEY_ENUMERATE_SUB_KEYS = 0x8,
    KEY_READ = 0x20019,
    KEY_WRITE = 0x20006,
    KEY_ALL_ACCESS = 0xF003F,
};

/* ---- the general error numbers ------------------------------------------- */
QDWIN_ENUM(qdwin_error_number, uint32_t){
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_NOT_SAME_DEVICE = 17,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_NO_MORE_FILES = 18,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_DUP_NAME = 52,
    ERROR_BAD_NETPATH = 53,
    ERROR_BAD_NET_NAME = 67,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_SEM_OWNER_DIED = 105,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_INVALID_LEVEL = 124,
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_PROC_NOT_FOUND = 127,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_BUSY = 170,
    ERROR_BAD_PATHNAME = 161,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_BAD_EXE_FORMAT = 193,
    ERROR_ENVVAR_NOT_FOUND = 203,
    ERROR_DIRECTORY = 267,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_MORE_DATA = 234,
    ERROR_WAIT_TIMEOUT = 258,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_NOT_OWNER = 288,
    ERROR_TOO_MANY_POSTS = 298,
    ERROR_MR_MID_NOT_FOUND = 317,
    ERROR_REGISTRY_IO_FAILED = 1016,
    ERROR_KEY_DELETED = 1018,
    ERROR_IO_DEVICE = 1117,
    ERROR_NOT_FOUND = 1168,
    ERROR_NOT_ALL_ASSIGNED = 1300,
    ERROR_UNKNOWN_REVISION = 1305,
    ERROR_NO_SUCH_PRIVILEGE = 1313,
    ERROR_PRIVILEGE_NOT_HELD = 1314,
    ERROR_INVALID_ACL = 1336,
    ERROR_INVALID_SID = 1337,
    ERROR_INVALID_SECURITY_DESCR = 1338,
    ERROR_ALLOTTED_SPACE_EXCEEDED = 1344,
    ERROR_BAD_DESCRIPTOR_FORMAT = 1361,
    ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
    ERROR_TIMEOUT = 1460,
    RPC_S_SERVER_UNAVAILABLE = 1722,
    ERROR_NOT_CONNECTED = 2250,
    NERR_InvalidComputer = 2351,
};

/* The calling thread's last error. */
DWORD GetLastError(void);
void SetLastError(DWORD error);

#ifdef __cplusplus
}
#endif

#endif /* QDWIN_WINTYPES_H */
