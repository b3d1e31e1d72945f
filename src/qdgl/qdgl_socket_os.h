// The socket calls of qdgl_socket and qdgl_socket_factory, behind a table
// that tests may replace to inject faults (failing options, lookups, reads).
//
// Internal to the general library.  Replace entries only while no other
// thread uses a socket; qdgl_socket_reset_os() restores the real calls.
#pragma once

#include <stdint.h>

#include "qdgl_build.h"
#include "qdwin/winsock.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_socket_os_calls {
  bool (*getservbyname)(const char* name, const char* protocol, uint16_t* port);
  uint32_t (*inet_addr)(const char* text);
  bool (*gethostbyname)(const char* name, uint32_t* address);
  int (*gethostname)(char* name, int size);
  qdwin::socket_t (*socket)(int family, int type, int protocol);
  int (*closesocket)(qdwin::socket_t s);
  int (*shutdown)(qdwin::socket_t s, int how);
  int (*setsockopt)(qdwin::socket_t s, int level, int option, const void* value, int size);
  int (*bind)(qdwin::socket_t s, const sockaddr_in& address);
  int (*listen)(qdwin::socket_t s, int backlog);
  qdwin::socket_t (*accept)(qdwin::socket_t s, sockaddr_in* peer);
  int (*connect)(qdwin::socket_t s, const sockaddr_in& address);
  int (*recv)(qdwin::socket_t s, void* buffer, int size, int flags);
  int (*send)(qdwin::socket_t s, const void* buffer, int size, int flags);
  int (*select_read)(qdwin::socket_t s, long seconds);
};

qdgl_socket_os_calls& qdgl_socket_os();
void qdgl_socket_reset_os();

QDGL_NAMESPACE_END
