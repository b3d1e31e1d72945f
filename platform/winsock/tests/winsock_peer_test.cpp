// The owner of a connection's peer through the kernel's socket records: a
// live client, one that closed before it was looked at (its record says
// uid 0 and must not pass for root), a client of an IPv6 socket on an
// IPv4-mapped address, and a client of another uid (a child that drops to
// uid 65534; skipped unless the test runs as root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "qdwin/peer.h"

namespace {

constexpr uid_t kOtherUid = 65534;

struct listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;  // network order
  listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = a.sin_port;
  }
  ~listener() { ::close(fd); }
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A client of family (AF_INET, or AF_INET6 on ::ffff:127.0.0.1).
int connect_to(const listener& l, int family) {
  int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = l.port;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = l.port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    rc = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

struct family_case {
  const char* name;
  int family;
};
const family_case kFamilies[] = {{"IPv4", AF_INET}, {"IPv4-mapped IPv6", AF_INET6}};

TEST(Peer, LiveClientsOfEitherFamilyAreTheirOwners) {
  for (const family_case& f : kFamilies) {
    listener l;
    ASSERT_NE(0, l.port);
    const int c = connect_to(l, f.family);
    ASSERT_GE(c, 0) << f.name;
    // Before the server accepted: the client already finds the server here.
    EXPECT_TRUE(qdwin::socket_peer_on_machine(c)) << f.name;
    const int s = l.accept();
    ASSERT_GE(s, 0);
    uid_t uid = 12345;
    EXPECT_EQ(qdwin::peer_owner::trusted, qdwin::socket_peer_owner(s, &uid)) << f.name;
    EXPECT_EQ(geteuid(), uid) << f.name;
    EXPECT_TRUE(qdwin::socket_peer_on_machine(s)) << f.name;
    ::close(c);
    ::close(s);
  }
}

// The client writes and closes before the server looks: its end is an
// orphan (FIN-WAIT-2, then TIME-WAIT) whose record carries uid 0.
TEST(Peer, AClientThatClosedIsUnknownNotRoot) {
  for (const family_case& f : kFamilies) {
    listener l;
    const int c = connect_to(l, f.family);
    ASSERT_GE(c, 0) << f.name;
    ASSERT_EQ(4, ::send(c, "ping", 4, MSG_NOSIGNAL));
    ::close(c);
    const int s = l.accept();
    ASSERT_GE(s, 0);
    // The record leaves ESTABLISHED once the server's kernel took the FIN.
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    ASSERT_EQ(0, ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &n));
    n = sizeof peer;
    ASSERT_EQ(0, ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n));
    qdwin::peer_record r;
    for (int i = 0; i < 200; ++i) {
      if (qdwin::tcp_peer_record(local, peer, &r) && r.state != TCP_ESTABLISHED) break;
      ::usleep(5000);
    }
    ASSERT_TRUE(qdwin::tcp_peer_record(local, peer, &r)) << f.name;
    EXPECT_NE(TCP_ESTABLISHED, r.state) << f.name;
    EXPECT_EQ(0u, r.inode) << f.name;
    uid_t uid = 12345;
    EXPECT_EQ(qdwin::peer_owner::unknown, qdwin::socket_peer_owner(s, &uid)) << f.name;
    EXPECT_FALSE(qdwin::tcp_peer_uid(local, peer, &uid)) << f.name;
    ::close(s);
  }
}

TEST(Peer, AClientOfAnotherUidIsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  for (const family_case& f : kFamilies) {
    listener l;
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
      const int c = connect_to(l, f.family);
      char b = c >= 0 ? 'y' : 'n';
      if (::write(ready[1], &b, 1) != 1) ::_exit(3);
      ::read(c, &b, 1);  // held open until the server closes
      ::_exit(0);
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(1, ::read(ready[0], &b, 1));
    ::close(ready[0]);
    ASSERT_EQ('y', b) << f.name;
    const int s = l.accept();
    ASSERT_GE(s, 0);
    uid_t uid = 0;
    EXPECT_EQ(qdwin::peer_owner::other_user, qdwin::socket_peer_owner(s, &uid)) << f.name;
    EXPECT_EQ(kOtherUid, uid) << f.name;
    ::close(s);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << f.name;
  }
}

}  // namespace
