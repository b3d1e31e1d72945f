// wyqd_relay: a TCP relay for the cluster service's tests.
//
//   wyqd_relay LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT FAMILY
//
// Relays every connection to the target.  The first request (a message up
// to its NUL) whose command code has the family byte FAMILY is relayed,
// its reply is taken from the target and dropped, and both connections of
// that pair are closed: the client loses the reply of a request the daemon
// carried out.  Later requests and connections are relayed unchanged.
// Prints "listening" once it accepts, "cut" when it cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_cut_done{false};
int g_family = 0;
sockaddr_in g_target{};

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void pair(int client) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(server, reinterpret_cast<sockaddr*>(&g_target), sizeof g_target) != 0) {
    close(client);
    close(server);
    return;
  }
  std::string pending;  // the client's bytes of the current message
  bool cutting = false;
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, 60000) <= 0) break;
    if (fds[0].revents) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!send_all(server, buf, static_cast<size_t>(n))) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != 0) {
          pending.push_back(buf[i]);
          continue;
        }
        long command = strtol(pending.c_str(), nullptr, 10);
        if (!g_cut_done && ((command >> 16) & 0xFF) == g_family) cutting = !g_cut_done.exchange(true);
        pending.clear();
      }
    }
    if (fds[1].revents) {
      ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (cutting) {
        printf("cut\n");
        fflush(stdout);
        break;
      }
      if (!send_all(client, buf, static_cast<size_t>(n))) break;
    }
  }
  close(client);
  close(server);
}

sockaddr_in address(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: wyqd_relay LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT FAMILY\n");
    return 2;
  }
  sockaddr_in listen_at = address(argv[1], argv[2]);
  g_target = address(argv[3], argv[4]);
  g_family = static_cast<int>(strtol(argv[5], nullptr, 0));
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(l, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) != 0 || listen(l, 16) != 0) {
    perror("wyqd_relay");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(pair, c).detach();
  }
}
