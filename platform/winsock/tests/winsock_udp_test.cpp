// Datagrams with Winsock's results: round trips on the node's address,
// datagrams cut by a short buffer, broadcast permission, sends with no road.
#include "qdwin/winsock_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/winsock.h"

using namespace qdwin;

namespace {

sockaddr_in address_of(const std::string& dotted, uint16_t port_host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_host);
  a.sin_addr.s_addr = ::inet_addr(dotted.c_str());
  return a;
}

// A datagram socket bound to an address (port 0: a free one), closed at the end.
struct udp {
  socket_t s = INVALID_SOCKET;
  sockaddr_in at{};
  explicit udp(const std::string& dotted) {
    s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(qdwin::bind(s, address_of(dotted, 0)), 0);
    EXPECT_TRUE(qdwin::getsockname(s, &at));
  }
  ~udp() { qdwin::closesocket(s); }
};

TEST(WinsockUdp, DatagramsCarryTheirBytesAndSender) {
  udp receiver(node_address()), sender(node_address());
  std::vector<unsigned char> out(364);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(qdwin::sendto(sender.s, out.data(), 364, 0, receiver.at), 364);
  ASSERT_EQ(select_read(receiver.s, 5), 1);
  unsigned char in[1024];
  sockaddr_in from{};
  ASSERT_EQ(qdwin::recvfrom(receiver.s, in, sizeof in, 0, &from), 364);
  EXPECT_EQ(0, memcmp(in, out.data(), 364));
  EXPECT_EQ(from.sin_addr.s_addr, sender.at.sin_addr.s_addr);
  EXPECT_EQ(from.sin_port, sender.at.sin_port);
  // An empty datagram is one too.
  ASSERT_EQ(qdwin::sendto(sender.s, in, 0, 0, receiver.at), 0);
  ASSERT_EQ(select_read(receiver.s, 5), 1);
  EXPECT_EQ(qdwin::recvfrom(receiver.s, in, sizeof in, 0, nullptr), 0);
}

// A datagram longer than the buffer: its head in the buffer, WSAEMSGSIZE,
// the rest gone; the next datagram comes whole.
TEST(WinsockUdp, ADatagramCutByTheBufferFailsWithMsgSize) {
  udp receiver(node_address()), sender(node_address());
  std::vector<unsigned char> big(983, 0x5A), small(12, 0x11);
  big[0] = 1;
  ASSERT_EQ(qdwin::sendto(sender.s, big.data(), 983, 0, receiver.at), 983);
  ASSERT_EQ(qdwin::sendto(sender.s, small.data(), 12, 0, receiver.at), 12);
  ASSERT_EQ(select_read(receiver.s, 5), 1);
  unsigned char in[364] = {};
  sockaddr_in from{};
  set_last_error(0);
  EXPECT_EQ(qdwin::recvfrom(receiver.s, in, sizeof in, 0, &from), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAEMSGSIZE));
  EXPECT_EQ(in[0], 1);
  EXPECT_EQ(in[363], 0x5A);
  EXPECT_EQ(from.sin_port, sender.at.sin_port);
  ASSERT_EQ(select_read(receiver.s, 5), 1);
  EXPECT_EQ(qdwin::recvfrom(receiver.s, in, sizeof in, 0, &from), 12);
  EXPECT_EQ(in[0], 0x11);
}

TEST(WinsockUdp, BroadcastNeedsThePermission) {
  udp sender("0.0.0.0");
  const sockaddr_in all = address_of("255.255.255.255", 9);
  const char byte = 'x';
  set_last_error(0);
  EXPECT_EQ(qdwin::sendto(sender.s, &byte, 1, 0, all), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAEACCES));
  const int on = 1;
  ASSERT_EQ(qdwin::setsockopt(sender.s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  // Allowed now: sent, or refused only for want of a road on this machine.
  set_last_error(0);
  const int r = qdwin::sendto(sender.s, &byte, 1, 0, all);
  if (r == SOCKET_ERROR) {
    EXPECT_NE(get_last_error(), static_cast<uint32_t>(WSAEACCES));
  } else {
    EXPECT_EQ(r, 1);
  }
}

// A node's loopback-bound socket reaches only loopback addresses.
TEST(WinsockUdp, ASendWithNoRoadFailsWithNetUnreachable) {
  udp sender(node_address()), receiver(node_address());
  const char byte = 'x';
  for (const char* far : {"192.0.2.1", "10.255.255.1", "198.51.100.7"}) {
    set_last_error(0);
    EXPECT_EQ(qdwin::sendto(sender.s, &byte, 1, 0, address_of(far, 9)), SOCKET_ERROR) << far;
    EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAENETUNREACH)) << far;
  }
  EXPECT_EQ(qdwin::sendto(sender.s, &byte, 1, 0, receiver.at), 1);  // still usable
}

TEST(WinsockUdp, BadArguments) {
  udp u(node_address());
  char buf[4];
  sockaddr_in to = u.at;
  set_last_error(0);
  EXPECT_EQ(qdwin::sendto(u.s, buf, -1, 0, to), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAEFAULT));
  set_last_error(0);
  EXPECT_EQ(qdwin::recvfrom(u.s, nullptr, 4, 0, nullptr), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAEFAULT));
  set_last_error(0);
  EXPECT_EQ(qdwin::sendto(INVALID_SOCKET, buf, 1, 0, to), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAENOTSOCK));
  set_last_error(0);
  EXPECT_EQ(qdwin::recvfrom(INVALID_SOCKET, buf, 1, 0, nullptr), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAENOTSOCK));
}

}  // namespace
