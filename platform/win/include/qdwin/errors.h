// Windows error numbers and the one table that maps errno onto them.
//
// The product was designed against Win32 and Winsock; its components report
// and test failures by those numbers (2 file not found, 32 sharing violation,
// 10061 connection refused, ...).  Every platform module reports failures
// through this header: set_last_error() with a Windows number, which callers
// read back with get_last_error(), as GetLastError() and WSAGetLastError().
//
// Thread-safe: the last error is per thread.
#pragma once
#include <cstdint>

namespace qdwin {

enum : uint32_t {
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
  ERROR_TIMEOUT = 1460,
  RPC_S_SERVER_UNAVAILABLE = 1722,
  ERROR_NOT_CONNECTED = 2250,
  NERR_InvalidComputer = 2351,
};

// Winsock error numbers.
enum : uint32_t {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAEOPNOTSUPP = 10045,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAHOST_NOT_FOUND = 11001,
  WSANO_DATA = 11004,
};

// Maps an errno value of a file, memory or kernel-object call to the Windows
// error number of the same meaning; ERROR_GEN_FAILURE (31) when there is none.
uint32_t error_from_errno(int e);

// Maps an errno value of a socket call to the Winsock number of the same
// meaning; WSAEINVAL when there is none.
uint32_t wsa_error_from_errno(int e);

// The calling thread's last error, as GetLastError/SetLastError.
uint32_t get_last_error();
void set_last_error(uint32_t error);

// Sets the last error from errno (error_from_errno) and returns it.
uint32_t set_last_error_from_errno();

}  // namespace qdwin
