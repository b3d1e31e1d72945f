// peer.cpp: the owner of a TCP connection's peer socket on this machine.
#include "qdwin/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "qdwin/peer_os.h"

namespace qdwin {

namespace {

// An IPv4 address as the four words of its IPv4-mapped IPv6 form.
void mapped(uint32_t v4, __be32 out[4]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = htonl(0xFFFFu);
  out[3] = v4;
}

// Whether a record's address (of its family) is the IPv4 address v4.
bool same_address(uint8_t family, const __be32 words[4], uint32_t v4) {
  if (family == AF_INET) return words[0] == v4;
  if (family != AF_INET6) return false;
  __be32 m[4];
  mapped(v4, m);
  return std::memcmp(words, m, sizeof m) == 0;
}

// Asks NETLINK_SOCK_DIAG, in one family, for the one TCP socket whose
// source is peer and whose destination is local: the client's end.
bool ask(uint8_t family, const sockaddr_in& local, const sockaddr_in& peer, peer_record* out) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  const timeval limit{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  if (family == AF_INET) {
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  } else {
    mapped(peer.sin_addr.s_addr, query.request.id.idiag_src);
    mapped(local.sin_addr.s_addr, query.request.id.idiag_dst);
  }
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    // The answer is the first message: whole, of the diagnosis type and
    // long enough for its record, naming the asked-for ends.
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && h->nlmsg_len <= static_cast<size_t>(n) &&
        h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == local.sin_port &&
          same_address(m->idiag_family, m->id.idiag_src, peer.sin_addr.s_addr) &&
          same_address(m->idiag_family, m->id.idiag_dst, local.sin_addr.s_addr)) {
        out->uid = m->idiag_uid;
        out->state = m->idiag_state;
        out->inode = m->idiag_inode;
        found = true;
      }
    }
  }
  ::close(nl);
  return found;
}

const peer_os_calls kDefaults{tcp_peer_record};
peer_os_calls g_os = kDefaults;

// A connected socket's ends as IPv4 addresses (an AF_INET6 socket's only
// when both are IPv4-mapped); false for anything else.
bool ends_of(socket_t s, sockaddr_in* local, sockaddr_in* peer) {
  for (int i = 0; i < 2; ++i) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    const int rc = i == 0 ? ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n)
                          : ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &n);
    if (rc != 0) return false;
    sockaddr_in* to = i == 0 ? local : peer;
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    if (a.ss_family == AF_INET) {
      *to = *reinterpret_cast<const sockaddr_in*>(&a);
    } else if (a.ss_family == AF_INET6) {
      const auto* six = reinterpret_cast<const sockaddr_in6*>(&a);
      if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return false;
      to->sin_port = six->sin6_port;
      std::memcpy(&to->sin_addr.s_addr, six->sin6_addr.s6_addr + 12, 4);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool tcp_peer_record(const sockaddr_in& local, const sockaddr_in& peer, peer_record* out) {
  // A client of an IPv6 socket on a mapped address is found in the other
  // family's table.
  return ask(AF_INET, local, peer, out) || ask(AF_INET6, local, peer, out);
}

bool tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid) {
  peer_record r;
  if (!tcp_peer_record(local, peer, &r) || r.state != TCP_ESTABLISHED || r.inode == 0) return false;
  *uid = r.uid;
  return true;
}

peer_os_calls& peer_os() { return g_os; }
void peer_reset_os() { g_os = kDefaults; }

peer_owner socket_peer_owner(socket_t s, uid_t* uid) {
  sockaddr_in local{}, peer{};
  if (!ends_of(s, &local, &peer)) return peer_owner::unknown;
  peer_record r;
  // Only a socket a process still holds, in the state of a live client,
  // has an owner the kernel vouches for (a TIME-WAIT record says uid 0).
  if (!peer_os().lookup(local, peer, &r) || r.state != TCP_ESTABLISHED || r.inode == 0)
    return peer_owner::unknown;
  if (uid) *uid = r.uid;
  return r.uid == 0 || r.uid == geteuid() ? peer_owner::trusted : peer_owner::other_user;
}

bool socket_peer_on_machine(socket_t s) {
  sockaddr_in local{}, peer{};
  peer_record r;
  return ends_of(s, &local, &peer) && peer_os().lookup(local, peer, &r);
}

}  // namespace qdwin
