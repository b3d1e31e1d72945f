// Datagrams with Winsock's results: round trips on the node's address,
// datagrams cut by a short buffer, broadcast permission, sends with no road;
// and a broadcast between nodes in network namespaces of their own (the
// loopback plan), which needs root and skips with the reason otherwise.
#include "qdwin/winsock_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netns_cluster.h"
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

// From the node's address, so that an allowed broadcast stays on loopback.
TEST(WinsockUdp, BroadcastNeedsThePermission) {
  udp sender(node_address());
  const sockaddr_in all = address_of("255.255.255.255", 9);
  const char byte = 'x';
  set_last_error(0);
  EXPECT_EQ(qdwin::sendto(sender.s, &byte, 1, 0, all), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAEACCES));
  const int on = 1;
  ASSERT_EQ(qdwin::setsockopt(sender.s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  // Allowed now; from a loopback address it goes out on loopback.
  EXPECT_EQ(qdwin::sendto(sender.s, &byte, 1, 0, all), 1) << get_last_error();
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

// A datagram to 255.255.255.255 from one node's address reaches the sockets
// bound to the port on every node.
TEST(WinsockUdpNetns, ABroadcastReachesEveryNodesPort) {
  if (const std::string why = netns_cluster::unavailable(); !why.empty())
    GTEST_SKIP() << "namespaces: " << why;
  netns_cluster net;
  std::string error;
  ASSERT_TRUE(net.start_loopback({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, &error)) << error;
  const uint16_t port = 6745;  // each namespace has its ports to itself

  // A receiver on every node, bound to all of the node's addresses.
  std::vector<socket_t> receivers;
  for (int k = 1; k <= net.members(); ++k) {
    netns_cluster::thread_in in(net, k);
    ASSERT_TRUE(in.ok());
    const socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    const int on = 1;
    ASSERT_EQ(qdwin::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(qdwin::bind(s, address_of("0.0.0.0", port)), 0);
    receivers.push_back(s);
  }

  socket_t sender = INVALID_SOCKET;
  {
    netns_cluster::thread_in in(net, 1);
    ASSERT_TRUE(in.ok());
    sender = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(qdwin::bind(sender, address_of(net.address(1), 0)), 0);
    const int on = 1;
    ASSERT_EQ(qdwin::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    const unsigned char hello[12] = {1, 0, 12, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0};
    ASSERT_EQ(qdwin::sendto(sender, hello, sizeof hello, 0, address_of("255.255.255.255", port)),
              12)
        << get_last_error();
    // Another network is beyond every node's road.
    set_last_error(0);
    EXPECT_EQ(qdwin::sendto(sender, hello, 1, 0, address_of("192.0.2.1", port)), SOCKET_ERROR);
    EXPECT_EQ(get_last_error(), static_cast<uint32_t>(WSAENETUNREACH));
  }

  // The other nodes get it from node 1's address.
  for (int k = 2; k <= net.members(); ++k) {
    const socket_t s = receivers[static_cast<size_t>(k - 1)];
    ASSERT_EQ(select_read(s, 5), 1) << "node " << k;
    unsigned char in[364];
    sockaddr_in from{};
    ASSERT_EQ(qdwin::recvfrom(s, in, sizeof in, 0, &from), 12) << "node " << k;
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(from.sin_addr.s_addr, ::inet_addr(net.address(1).c_str())) << "node " << k;
  }
  for (socket_t s : receivers) qdwin::closesocket(s);
  qdwin::closesocket(sender);
  net.stop();
}

}  // namespace
