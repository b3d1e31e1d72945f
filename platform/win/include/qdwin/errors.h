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

#include "qdwin/wintypes.h"  // the error numbers, GetLastError/SetLastError

namespace qdwin {

// The general error numbers (qdwin/wintypes.h, shared with C).
using enum ::qdwin_error_number;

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
