// The interface list: the namespace's own through getifaddrs, or the node's
// address alone.
#include "qdwin/wsaioctl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qdwin/errors.h"

namespace qdwin {
namespace {

// Answers the interface list request with an array of INTERFACE_INFO and refuses other codes.
// WSAIoctl checks the handle and the request, fetches the system's list and lets own_namespace
// choose the view: the IPv4 interfaces as the system has them, or one composed entry holding the
// node's address. The helpers only borrow the system's list and copy what they need, so it can be
// freed before the result goes to the caller.
int fail(uint32_t error) {
  set_last_error(error);
  return SOCKET_ERROR;
}

sockaddr_gen gen_of(uint32_t address_net_order) {
  sockaddr_gen g;
  // Zeroing first leaves the port and the unused bytes defined, as the structure is copied whole
  // to the caller.
  std::memset(&g, 0, sizeof g);
  g.AddressIn.sin_family = AF_INET;
  g.AddressIn.sin_addr.s_addr = address_net_order;
  return g;
}

sockaddr_gen gen_of(const struct sockaddr* sa) {
  // A missing address, such as a null netmask, or one of another family becomes 0.0.0.0.
  if (!sa || sa->sa_family != AF_INET) return gen_of(0u);
  return gen_of(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

// Whether the node has a network namespace of its own: one of the named
// namespaces (/run/netns, where the test clusters make theirs) is this
// process's, or an interface other than a loopback one holds the node's
// address.  On the shared machine neither holds: there every node's
// address lies on the loopback interface's network.
bool own_namespace(const struct ifaddrs* list) {
  const uint32_t mine = qdwin::inet_addr(node_address().c_str());
  for (const struct ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK) &&
        reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == mine)
      return true;
  struct stat self;
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  DIR* d = ::opendir("/run/netns");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    // Two names refer to the same namespace when inode and device both agree. The test on the
    // first character skips "." and "..", and flags of 0 follow links.
    if (e->d_name[0] != '.' && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
        st.st_ino == self.st_ino && st.st_dev == self.st_dev)
      found = true;
  }
  ::closedir(d);
  return found;
}

std::vector<INTERFACE_INFO> namespace_interfaces(const struct ifaddrs* list) {
  std::vector<INTERFACE_INFO> out;
  for (const struct ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr. Entries are per address, so an
    // interface with two IPv4 addresses appears twice.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    INTERFACE_INFO info;
    std::memset(&info, 0, sizeof info);
    const unsigned f = i->ifa_flags;
    // The flags are translated one by one into the WS_ values, and system flags without a
    // counterpart here are dropped.
    info.iiFlags = ((f & IFF_UP) ? WS_IFF_UP : 0u) | ((f & IFF_BROADCAST) ? WS_IFF_BROADCAST : 0u) |
                   ((f & IFF_LOOPBACK) ? WS_IFF_LOOPBACK : 0u) |
                   ((f & IFF_POINTOPOINT) ? WS_IFF_POINTTOPOINT : 0u) |
                   ((f & IFF_MULTICAST) ? WS_IFF_MULTICAST : 0u);
    info.iiAddress = gen_of(i->ifa_addr);
    info.iiNetmask = gen_of(i->ifa_netmask);
    // On Linux the broadcast address shares its storage with a point-to-point link's destination,
    // so it is read only when IFF_BROADCAST is set.
    info.iiBroadcastAddress = (f & IFF_BROADCAST) ? gen_of(i->ifa_broadaddr) : gen_of(0u);
    out.push_back(info);
  }
  return out;
}

INTERFACE_INFO node_interface() {
  INTERFACE_INFO info;
  std::memset(&info, 0, sizeof info);
  info.iiFlags = WS_IFF_UP;
  info.iiAddress = gen_of(qdwin::inet_addr(node_address().c_str()));
  info.iiNetmask = gen_of(htonl(0xFF000000u));
  info.iiBroadcastAddress = gen_of(htonl(0x7FFFFFFFu));
  return info;
}

}  // namespace

int WSAIoctl(socket_t s, uint32_t code, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* returned, void* overlapped, void* completion) {
  struct stat st;
  // fstat also catches a descriptor that is open but belongs to a file or a pipe.
  if (s < 0 || ::fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) return fail(WSAENOTSOCK);
  if (code != SIO_GET_INTERFACE_LIST || overlapped || completion) return fail(WSAEINVAL);
  struct ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return fail(wsa_error_from_errno(errno));
  const std::vector<INTERFACE_INFO> list = own_namespace(interfaces)
                                               ? namespace_interfaces(interfaces)
                                               : std::vector<INTERFACE_INFO>{node_interface()};
  ::freeifaddrs(interfaces);
  const size_t bytes = list.size() * sizeof(INTERFACE_INFO);
  // The size is stored before the buffer is checked, so a caller that gets WSAEFAULT for a short
  // buffer learns how many bytes to provide.
  if (returned) *returned = static_cast<uint32_t>(bytes);
  if (!out || out_size < bytes) return fail(WSAEFAULT);
  // An empty list may have a null data pointer, which memcpy must not be given.
  if (bytes) std::memcpy(out, list.data(), bytes);
  return 0;
}

}  // namespace qdwin
