// The interface list: a node's own address on the shared machine, the
// namespace's interfaces in a namespace of its own.
#include "qdwin/wsaioctl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qdtest.h"
#include "qdwin/errors.h"

using namespace qdwin;

namespace {

// Reads the address as IPv4 whatever its family field says. The text is copied into the returned
// string before buf goes out of scope.
std::string text_of(const sockaddr_gen& g) {
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &g.AddressIn.sin_addr, buf, sizeof buf);
}

}  // namespace

TEST(InterfaceList, SharedMachineListsTheNodesAddressOnly) {
  // With a loopback node address the list is a single record made from that address, and the
  // machine's other interfaces stay out of it.
  setenv("QD_NODE_ADDRESS", "127.0.0.5", 1);
  const socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  INTERFACE_INFO list[20];
  uint32_t got = 0;
  ASSERT_EQ(
      WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &got, nullptr, nullptr),
      0);
  // The result is a count of bytes, not of records.
  ASSERT_EQ(got, sizeof(INTERFACE_INFO));
  EXPECT_EQ(text_of(list[0].iiAddress), "127.0.0.5");
  EXPECT_EQ(text_of(list[0].iiNetmask), "255.0.0.0");
  EXPECT_EQ(text_of(list[0].iiBroadcastAddress), "127.255.255.255");
  EXPECT_EQ(list[0].iiFlags, uint32_t{WS_IFF_UP});

  // 75 bytes cannot hold even one record, so the call fails, and got must equal the size of one.
  EXPECT_EQ(WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, 75, &got, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEFAULT);
  EXPECT_EQ(got, sizeof(INTERFACE_INFO));
  EXPECT_EQ(WSAIoctl(s, 0x12345678, nullptr, 0, list, sizeof list, &got, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEINVAL);
  EXPECT_EQ(WSAIoctl(0 - 1, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &got, nullptr,
                     nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAENOTSOCK);
  qdwin::closesocket(s);
  unsetenv("QD_NODE_ADDRESS");
}

TEST(InterfaceList, OwnNamespaceListsItsInterfaces) {
  // unshare moves only the calling process to a new network namespace, so a child does it and the
  // test process keeps its own. The child reports through its exit code: 77 and 78 mean the setup
  // was not possible, 12 to 15 name the check that failed.
  const pid_t child = qdtest::fork_child([] {
    if (::unshare(CLONE_NEWNET) != 0) return 77;  // not allowed here
    if (std::system("ip link set lo up && ip link add qdw0 type veth peer name qdw1 && "
                    "ip addr add 10.217.9.5/24 brd + dev qdw0 && ip link set qdw0 up") != 0)
      return 78;
    setenv("QD_NODE_ADDRESS", "10.217.9.5", 1);
    const socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
    INTERFACE_INFO list[20];
    uint32_t got = 0;
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &got, nullptr,
                 nullptr) != 0)
      return 12;
    // Only lo and qdw0 count; the peer qdw1 is given no address and is not brought up.
    if (got != 2 * sizeof(INTERFACE_INFO)) return 13;
    if (text_of(list[0].iiAddress) != "127.0.0.1" ||
        list[0].iiFlags != (WS_IFF_UP | WS_IFF_LOOPBACK))
      return 14;
    // The flags are tested bit by bit here, so further ones may be set, whereas lo above must have
    // exactly its two.
    if (text_of(list[1].iiAddress) != "10.217.9.5" ||
        text_of(list[1].iiNetmask) != "255.255.255.0" ||
        text_of(list[1].iiBroadcastAddress) != "10.217.9.255" || !(list[1].iiFlags & WS_IFF_UP) ||
        !(list[1].iiFlags & WS_IFF_BROADCAST))
      return 15;
    return 0;
  });
  const int rc = qdtest::wait_child(child, 10000);
  if (rc == 77 || rc == 78) GTEST_SKIP() << "no network namespace with a dummy interface here";
  EXPECT_EQ(rc, 0);
}
