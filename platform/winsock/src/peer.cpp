// peer.cpp: the owner of a TCP connection's peer socket on this machine.
#include "qdwin/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qdwin/peer_os.h"

namespace qdwin {

// Asks NETLINK_SOCK_DIAG for the one TCP socket whose source is peer and
// whose destination is local: the client's end of the connection.
bool tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid) {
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
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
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
    // long enough for its record.
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && h->nlmsg_len <= static_cast<size_t>(n) &&
        h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_src[0] == peer.sin_addr.s_addr &&
          m->id.idiag_dport == local.sin_port && m->id.idiag_dst[0] == local.sin_addr.s_addr) {
        *uid = m->idiag_uid;
        found = true;
      }
    }
  }
  ::close(nl);
  return found;
}

namespace {
const peer_os_calls kDefaults{tcp_peer_uid};
peer_os_calls g_os = kDefaults;
}  // namespace

peer_os_calls& peer_os() { return g_os; }
void peer_reset_os() { g_os = kDefaults; }

peer_owner socket_peer_owner(socket_t s, uid_t* uid) {
  sockaddr_in local{}, peer{};
  socklen_t n = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET)
    return peer_owner::not_local;
  n = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET)
    return peer_owner::not_local;
  uid_t owner = 0;
  if (!peer_os().peer_uid(local, peer, &owner)) return peer_owner::not_local;
  if (uid) *uid = owner;
  return owner == 0 || owner == geteuid() ? peer_owner::trusted : peer_owner::other_user;
}

}  // namespace qdwin
