// UDP addresses for the benchmarks' sockets on loopback addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

// The IPv4 address dotted:port.
inline sockaddr_in address_of(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(dotted);
  a.sin_port = htons(port);
  return a;
}
