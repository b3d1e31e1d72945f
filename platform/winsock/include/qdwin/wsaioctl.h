// WSAIoctl with SIO_GET_INTERFACE_LIST: the IPv4 interfaces a node has.
//
// A node in a network namespace of its own (the test clusters' namespaces)
// lists that namespace's interfaces with addresses, in the system's order.
// Any other node shares the machine's interfaces with the other nodes, so
// its list is the one interface that is its own: its address
// (node_address(), qdwin/winsock.h), mask 255.0.0.0, broadcast
// 127.255.255.255, up.  Either way no other node's address is listed.
//
// Threads: any thread.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "qdwin/winsock.h"

namespace qdwin {

constexpr uint32_t SIO_GET_INTERFACE_LIST = 0x4004747Fu;

// Interface flags, Windows' values (not Linux's IFF_* of <net/if.h>).
enum : uint32_t {
  WS_IFF_UP = 0x1,
  WS_IFF_BROADCAST = 0x2,
  WS_IFF_LOOPBACK = 0x4,
  WS_IFF_POINTTOPOINT = 0x8,
  WS_IFF_MULTICAST = 0x10,
};

// sockaddr_gen: an address in 24 bytes (an IPv4 one in AddressIn).
union sockaddr_gen {
  sockaddr_in AddressIn;
  uint8_t Raw[24];
};
// INTERFACE_INFO, 76 bytes as on Windows.
struct INTERFACE_INFO {
  uint32_t iiFlags;
  sockaddr_gen iiAddress;
  sockaddr_gen iiBroadcastAddress;
  sockaddr_gen iiNetmask;
};
static_assert(sizeof(INTERFACE_INFO) == 76);

// WSAIoctl: only SIO_GET_INTERFACE_LIST (another code: WSAEINVAL), which
// fills out (out_size bytes) with INTERFACE_INFO entries and *returned with
// the bytes written; 0, or SOCKET_ERROR with WSAEFAULT (10014) when out is
// too small (*returned then the bytes needed), WSAENOTSOCK for a handle
// that is no socket.  overlapped and completion must be null (else
// WSAEINVAL): no overlapped I/O here.
int WSAIoctl(socket_t s, uint32_t code, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* returned, void* overlapped, void* completion);

}  // namespace qdwin
